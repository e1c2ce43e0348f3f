/* dct.h: transforms and scans */
#ifndef OVRA_COMMON_DCT_H
#define OVRA_COMMON_DCT_H

#include <stdint.h>

typedef struct ovra_dct_functions_t { void *unused; } ovra_dct_functions_t;
#include <stdint.h>

typedef struct ovra_zigzag_functions_t { void *unused; } ovra_zigzag_functions_t;

#endif
