/*
 * rdo.h: rate-distortion costs of candidates of the current macroblock.
 *
 * Each cost encodes and reconstructs the candidate as the macroblock layer
 * describes it, measures its distortion against the source (SSD, plus a
 * psychovisual term on luma when psy-RD is on, plus chroma SSD weighted by
 * the macroblock's chroma weight) and counts its bits with the counting
 * forms of the entropy writers, which leave the real coder untouched.
 *
 * Scales: rd_cost_mb (and ovra_rd_cost_part of a 16x16 partition) is in
 * distortion units, D + lambda2 * bits; the partition, intra block and
 * chroma costs are (D << 8) + lambda2 * bits, in 1/256 distortion units.
 * lambda2 is the 8.8 lambda of ovra_qp_lambda2.  Compare a cost only with
 * costs of the same operation and size.
 *
 * Every operation leaves the reconstruction, the levels, the non-zero
 * flags and the cbp of what it encoded in the macroblock layer.
 */
#ifndef OVRA_ENCODER_RDO_H
#define OVRA_ENCODER_RDO_H

#include "common/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Distortion of the block of size i_pixel at (x, y) of plane p (pixels of
 * that plane): SSD, plus on luma with psy-RD the difference between the
 * source's and the reconstruction's AC energies (the source's cached per
 * block position for the macroblock). */
int rd_ssd_plane_psy(ovra_encoder_t *h, int i_pixel, int p, int x, int y);

/* The macroblock as decided in h->mb; i_type and the transform size are
 * restored afterwards (the encode may turn a candidate into a skip). */
int rd_cost_mb(ovra_encoder_t *h, int i_lambda2);

/* The partition of size i_pixel (PIXEL_16x16 .. PIXEL_4x4) holding 4x4
 * block i4, whose motion is already in the cache (and whose prediction is
 * in the reconstruction buffer when b_mc_done is set). */
uint64_t ovra_rd_cost_part(ovra_encoder_t *h, int i_lambda2, int i4, int i_pixel);

/* Intra 4x4 block i4 and 8x8 block i8 in i_mode, whose prediction the
 * caller has written into the reconstruction buffer. */
uint64_t rd_cost_i4x4(ovra_encoder_t *h, int i_lambda2, int i4, int i_mode);
uint64_t rd_cost_i8x8(ovra_encoder_t *h, int i_lambda2, int i8, int i_mode);

/* Chroma intra prediction i_mode, predicted by the caller into both chroma
 * planes; with b_encode 0 the residual, reconstruction and cbp already
 * there are costed as they stand.  i_lambda2 is the chroma QP's. */
uint64_t rd_cost_chroma_intra(ovra_encoder_t *h, int i_lambda2, int i_mode, int b_encode);

#ifdef __cplusplus
}
#endif

#endif
