/* macroblock.h: macroblock layer */
#ifndef OVRA_COMMON_MACROBLOCK_H
#define OVRA_COMMON_MACROBLOCK_H

#include <stdint.h>

typedef struct ovra_mb_t { int i_mb_count; } ovra_mb_t;

#endif
