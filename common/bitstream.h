/* bitstream.h: bit writer */
#ifndef OVRA_COMMON_BITSTREAM_H
#define OVRA_COMMON_BITSTREAM_H

#include <stdint.h>

typedef struct ovra_bitstream_t { uint8_t *p_start, *p, *p_end; } ovra_bitstream_t;

#endif
