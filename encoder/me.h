/*
 * me.h: the motion search of one partition against one reference.
 *
 * The search record ovra_me_t, which the macroblock analysis and the
 * lookahead fill and keep by value, and the integer-pel search with its
 * sub-pel refinements.
 */
#ifndef OVRA_ENCODER_ME_H
#define OVRA_ENCODER_ME_H

#include "common/common.h"

/* One search of one partition against one reference.  The caller fills
 * every input member; the search writes mv, cost and cost_mv. */
typedef struct ovra_me_t
{
    /* input */
    int i_block;                    /* PIXEL_16x16 .. PIXEL_4x4 */
    const uint16_t *p_mv_cost;      /* MV cost table, centre = difference 0 */
    int i_ref_cost;                 /* reference-index cost (added by the analysis) */
    int i_ref;                      /* reference index in its list */
    const ovra_weight_t *weight;    /* Y, U, V weights of the reference */

    uint8_t *p_ref[6];              /* full-pel, three half-pel luma planes, U, V */
    uint8_t *p_ref_weighted;        /* luma plane of the integer search */
    uint8_t *p_src[3];              /* source block, stride OVRA_MB_ENC_STRIDE */
    uint16_t *p_integral;           /* 8x8 sums, then the 4x4 sums */
    int i_stride[2];                /* luma, chroma */

    OVRA_ALIGNED_4(int16_t mvp[2]); /* predicted vector */

    /* output */
    int cost_mv;                    /* MV cost of mv */
    int cost;                       /* metric + cost_mv */
    OVRA_ALIGNED_4(int16_t mv[2]);
} __attribute__((aligned(16))) ovra_me_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Integer-pel search from the predictor and the candidates, followed by the
 * sub-pel refinement of the level; p_halfpel_thresh may be none. */
void ovra_me_search(ovra_encoder_t *h, ovra_me_t *m, int16_t (*mvc)[2], int i_mvc, int *p_halfpel_thresh);

/* Sub-pel refinement of a partition chosen by the analysis. */
void ovra_me_refine_qpel(ovra_encoder_t *h, ovra_me_t *m);

/* Refinement of a weighted duplicate of a reference from the vector found
 * on the reference itself (m->mv set by the caller). */
void ovra_me_refine_qpel_dupe_ref(ovra_encoder_t *h, ovra_me_t *m, int *p_halfpel_thresh);

#ifdef __cplusplus
}
#endif

#endif
