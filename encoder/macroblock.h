/*
 * macroblock.h: the macroblock coder's entry points that the slice writer
 * and the frame pipeline call: encoding and reconstruction of the decided
 * macroblock, the macroblock-layer syntax writers and noise reduction; and
 * the block and partition encoders that the analysis and the
 * rate-distortion code call on parts of a macroblock.
 */
#ifndef OVRA_ENCODER_MACROBLOCK_H
#define OVRA_ENCODER_MACROBLOCK_H

#include "common/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Encodes and reconstructs the current macroblock as mb describes it. */
void ovra_mb_encode(ovra_encoder_t *h);

/* Block and partition encoders; the prediction is already in the
 * reconstruction buffer unless stated otherwise. */
void ovra_mb_encode_i4x4(ovra_encoder_t *h, int idx, int i_qp);
void ovra_mb_encode_i8x8(ovra_encoder_t *h, int idx, int i_qp);
void ovra_mb_encode_p4x4(ovra_encoder_t *h, int idx);
/* motion-compensates unless b_mc_done, then encodes the 8x8 partition with
 * its two chroma 4x4 blocks */
void ovra_mb_encode_p8x8(ovra_encoder_t *h, int i8);
/* both chroma planes against the prediction in the reconstruction buffer */
void ovra_mb_encode_chroma(ovra_encoder_t *h, int b_inter, int i_qp);

/* Intra predictions of a lossless macroblock: vertical and horizontal
 * predict from the source, the other modes as usual. */
void ovra_mb_predict_lossless_16x16(ovra_encoder_t *h, int i_mode);
void ovra_mb_predict_lossless_8x8(ovra_encoder_t *h, uint8_t *p_dst, int idx, int i_mode,
                                  const uint8_t edge[OVRA_PRED_8x8_EDGE_SIZE]);
void ovra_mb_predict_lossless_4x4(ovra_encoder_t *h, uint8_t *p_dst, int idx, int i_mode);
void ovra_mb_predict_lossless_chroma(ovra_encoder_t *h, int i_mode);

/* CABAC: mb_skip_flag, then the rest of a macroblock into the coder. */
void ovra_cabac_write_skip(ovra_encoder_t *h, int b_skip);
void ovra_cabac_write_mb(ovra_encoder_t *h, ovra_cabac_t *cb);

/* CAVLC: the macroblock at the bit writer's position. */
void ovra_cavlc_write_mb(ovra_encoder_t *h);

/* Whether the macroblock codes no residual at its skip prediction (P: built
 * here from the skip vector; B: the direct prediction already in place);
 * on 1 the prediction is left in place and marked done. */
int  ovra_mb_probe_skip(ovra_encoder_t *h, int b_bidir);

/* Turns the frame's denoising sums into new offsets. */
void ovra_mb_noise_reduction_update(ovra_encoder_t *h);

#ifdef __cplusplus
}
#endif

#endif
