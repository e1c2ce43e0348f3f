/*
 * weightp.h: explicit weights of P frames from the half-resolution planes.
 */
#ifndef OVRA_ENCODER_WEIGHTP_H
#define OVRA_ENCODER_WEIGHTP_H

#include "common/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Luma sum and variance of the frame's picture (i_luma_sum, i_luma_ssd). */
void ovra_slicetype_plane_stats(ovra_encoder_t *h, ovra_frame_t *frame);

/* Decides fenc's luma weight against ref (fenc->weights[0][0]); in the
 * lookahead (b_lookahead) one offset is tried and the weighted lowres
 * reference is left in fenc->weighted_luma[0] for the search. */
void ovra_slicetype_weights_analyse(ovra_encoder_t *h, ovra_frame_t *fenc, ovra_frame_t *ref, int b_lookahead);

/* The lowres reference as fenc's lowres vectors predict it, built into
 * buffer (a padded lowres plane), or ref's own plane when fenc has no
 * vectors against it yet. */
uint8_t *ovra_slicetype_weight_ref_build(ovra_encoder_t *h, ovra_frame_t *fenc, ovra_frame_t *ref, uint8_t *buffer);

/* The score of a weight (none: w null) against that reference. */
unsigned ovra_slicetype_weight_cost(ovra_encoder_t *h, ovra_frame_t *fenc, const uint8_t *plane,
                                    const ovra_weight_t *w);

#ifdef __cplusplus
}
#endif

#endif
