/* cabac.h: CABAC coder */
#ifndef OVRA_COMMON_CABAC_H
#define OVRA_COMMON_CABAC_H

#include <stdint.h>

typedef struct ovra_cabac_t { int i_low; } ovra_cabac_t;

#endif
