/* predict.h: intra predictors */
#ifndef OVRA_COMMON_PREDICT_H
#define OVRA_COMMON_PREDICT_H

#include <stdint.h>

typedef struct ovra_predict_functions_t { void *unused; } ovra_predict_functions_t;

#endif
