/* quant.h: quantisation kernels */
#ifndef OVRA_COMMON_QUANT_H
#define OVRA_COMMON_QUANT_H

#include <stdint.h>

typedef struct ovra_quant_functions_t { void *unused; } ovra_quant_functions_t;

#endif
