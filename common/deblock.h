/* deblock.h: deblocking kernels */
#ifndef OVRA_COMMON_DEBLOCK_H
#define OVRA_COMMON_DEBLOCK_H

#include <stdint.h>

typedef struct ovra_deblock_functions_t { void *unused; } ovra_deblock_functions_t;

#endif
