/* mc.h: motion compensation */
#ifndef OVRA_COMMON_MC_H
#define OVRA_COMMON_MC_H

#include <stdint.h>

typedef struct ovra_mc_functions_t { void *unused; } ovra_mc_functions_t;

#endif
