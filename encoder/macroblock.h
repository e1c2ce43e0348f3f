/*
 * macroblock.h: the macroblock coder's entry points that the slice writer
 * and the frame pipeline call: encoding and reconstruction of the decided
 * macroblock, the macroblock-layer syntax writers and noise reduction.
 */
#ifndef OVRA_ENCODER_MACROBLOCK_H
#define OVRA_ENCODER_MACROBLOCK_H

#include "common/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Encodes and reconstructs the current macroblock as mb describes it. */
void ovra_mb_encode(ovra_encoder_t *h);

/* CABAC: mb_skip_flag, then the rest of a macroblock into the coder. */
void ovra_cabac_write_skip(ovra_encoder_t *h, int b_skip);
void ovra_cabac_write_mb(ovra_encoder_t *h, ovra_cabac_t *cb);

/* CAVLC: the macroblock at the bit writer's position. */
void ovra_cavlc_write_mb(ovra_encoder_t *h);

/* Turns the frame's denoising sums into new offsets. */
void ovra_mb_noise_reduction_update(ovra_encoder_t *h);

#ifdef __cplusplus
}
#endif

#endif
