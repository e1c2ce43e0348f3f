/* pixel.h: pixel metrics */
#ifndef OVRA_COMMON_PIXEL_H
#define OVRA_COMMON_PIXEL_H

#include <stdint.h>

typedef struct ovra_pixel_functions_t { void *unused; } ovra_pixel_functions_t;

#endif
