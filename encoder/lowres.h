/*
 * lowres.h: cost estimates on the half-resolution planes and the macroblock tree.
 *
 * A triple (p0, p1, b) names frames[b], the frame whose cost is wanted, and
 * its past and future references frames[p0] and frames[p1]: p0 = p1 = b is
 * the intra cost, p1 = b a P cost, p0 < b < p1 a B cost.  frames is the
 * decision's array: element 0 the last anchor, then the queued frames.
 * Costs are cached in the frames and shared by the frame-type decision,
 * the macroblock tree, the VBV plan and rate control.
 */
#ifndef OVRA_ENCODER_LOWRES_H
#define OVRA_ENCODER_LOWRES_H

#include "common/common.h"
#include "encoder/analyse.h"

#ifdef __cplusplus
extern "C" {
#endif

/* log2(x) for x > 0 from a 128-entry table (about 5 decimals). */
float ovra_log2(uint32_t x);
/* 2^(-x/6) in 8.8 fixed point: 0xFFFF below about -48, 0 above about +48. */
uint16_t ovra_exp2fix8(float x);

/* Number of macroblocks of the scoring area: the inner macroblocks, or all
 * of them when the frame is less than 3 macroblocks wide or high. */
int ovra_slicetype_scored_mbs(const ovra_encoder_t *h);
static inline int ovra_slicetype_in_scoring_area(const ovra_encoder_t *h, int x, int y)
{
    const int w = h->mb.i_mb_width, ht = h->mb.i_mb_height;
    return w < 3 || ht < 3 || (x > 0 && x < w - 1 && y > 0 && y < ht - 1);
}

/* The analysis record of the half-resolution search (QP 12, lambda 1); also
 * sets the search method and sub-pel level of the context's macroblock
 * layer, which only the lookahead's context uses between frames. */
void ovra_slicetype_lowres_me_init(ovra_encoder_t *h, ovra_mb_analysis_t *a);

/* The cached cost of a triple; with b_intra_penalty the cost is raised by
 * the share of intra blocks (not stored). */
int ovra_slicetype_frame_cost(ovra_encoder_t *h, ovra_mb_analysis_t *a, ovra_frame_t **frames, int p0, int p1, int b,
                              int b_intra_penalty);

/* The cost of the macroblock at h->mb.i_mb_x, i_mb_y of frames[b]. */
void ovra_slicetype_lowres_mb_cost(ovra_encoder_t *h, ovra_mb_analysis_t *a, ovra_frame_t **frames, int p0, int p1,
                                   int b, int dist_scale_factor, const int do_search[2], const ovra_weight_t *w);

/* The cost the VBV plan uses: the frame cost, AQ-weighted or with the
 * macroblock-tree offsets applied when adaptive quantisation is on. */
int ovra_slicetype_vbv_frame_cost(ovra_encoder_t *h, ovra_mb_analysis_t *a, ovra_frame_t **frames, int p0, int p1,
                                  int b);

/* The cost of a computed triple with the frame's QP offsets applied; also
 * refills the triple's row costs. */
int ovra_slicetype_mbtree_cost_recalc(ovra_encoder_t *h, ovra_frame_t **frames, int p0, int p1, int b);

/* Macroblock tree: hands what frames[b] inherits from its references on to
 * them, and turns a frame's inherited amounts into QP offsets. */
void ovra_slicetype_mbtree_propagate(ovra_encoder_t *h, ovra_frame_t **frames, int p0, int p1, int b,
                                     int b_referenced);
void ovra_slicetype_mbtree_finish(ovra_encoder_t *h, ovra_frame_t *frame, int i_ref0_distance);
/* The whole pass over frames[0 .. num_frames] (the types there are B or P). */
void ovra_slicetype_mbtree(ovra_encoder_t *h, ovra_mb_analysis_t *a, ovra_frame_t **frames, int num_frames,
                           int b_keyframe);

/* The lookahead cost of h->fenc, the frame about to be coded, for rate
 * control; points the input and reconstruction frames' row costs at the
 * costs of the triple it was coded as. */
int ovra_slicetype_rc_frame_cost(ovra_encoder_t *h);

#ifdef __cplusplus
}
#endif

#endif
