/* set.h: SPS, PPS, SEI and level checks */
#ifndef OVRA_ENCODER_SET_H
#define OVRA_ENCODER_SET_H

#include <stdint.h>

typedef struct ovra_sps_t { int i_id; } ovra_sps_t;
#include <stdint.h>

typedef struct ovra_pps_t { int i_id; } ovra_pps_t;

#endif
