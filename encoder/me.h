/*
 * me.h: motion search and sub-pel refinement.
 *
 * One search of one partition against one reference is an ovra_me_t: the
 * caller fills the inputs (block size, cost table, reference planes, source,
 * strides, predicted vector), ovra_me_search finds the full-pel vector of
 * least cost by the method of the macroblock layer and refines it to
 * quarter pels by the sub-pel level; the refinements below run after the
 * partition choice.  Costs are a block metric plus lambda times the bits of
 * the vector, read from the cost table; a candidate replaces the best only
 * when strictly cheaper.  Nothing here allocates or locks.
 */
#ifndef OVRA_ENCODER_ME_H
#define OVRA_ENCODER_ME_H

#include "common/common.h"

/* Full pels by which the integer search window (mv_min_fpel, mv_max_fpel)
 * sits inside the sub-pel limits (mv_min_spel, mv_max_spel).  A search
 * always measures the zero vector and the clipped predictor, takes its
 * first steps around them without a range test, and the half-pel
 * refinement takes none at all: the margin keeps all of that within the
 * sub-pel limits as long as the window holds the zero vector, that is as
 * long as no sub-pel limit lies nearer to zero than this. */
#define OVRA_ME_FPEL_MARGIN 6

/* One motion search of one partition against one reference; copied whole
 * by value (the analysis keeps one per partition, list and reference). */
typedef struct ovra_me_t
{
    /* inputs */
    int32_t i_block;                /* ovra_pixel_size_t, PIXEL_16x16 .. PIXEL_4x4 */
    const uint16_t *p_mv_cost;      /* MV cost table of the lambda, at difference 0 */
    int32_t i_ref_cost;             /* reference-index cost; the search ignores it */
    int32_t i_ref;                  /* index in its list (odd: other field parity) */
    const ovra_weight_t *weight;    /* Y, U, V weights; no kernels = not weighted */
    uint8_t *p_ref[6];              /* full-pel, H, V, C half-pel luma, U, V at the block */
    uint8_t *p_ref_weighted;        /* luma plane of the integer search */
    uint8_t *p_src[3];              /* source Y, U, V in the encode buffer (stride 16) */
    uint16_t *p_integral;           /* 8x8 block sums at the block (exhaustive search) */
    int32_t i_stride[2];            /* luma, chroma plane strides */
    OVRA_ALIGNED_4(int16_t mvp[2]); /* predicted vector, quarter pels */

    /* outputs */
    int32_t cost_mv;                /* MV cost of mv */
    int32_t cost;                   /* metric + MV cost of mv */
    OVRA_ALIGNED_4(int16_t mv[2]);  /* best vector, quarter pels */
} __attribute__((aligned(16))) ovra_me_t;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- tables ---------------------------------------------------------------- */

/* Sub-pel steps by level 0..10: [0] half-pel and [1] quarter-pel steps after
 * the partition choice, [2] half-pel and [3] quarter-pel steps in the search. */
extern const uint8_t ovra_subpel_iterations[11][4];
/* Full-pel hexagon offsets (x, y), the first two repeated after the six so
 * that three consecutive entries read across the wrap. */
extern const int8_t ovra_hex_points[8][2];
/* Direction d + 1 (d from -1 to 6) back into 0..5. */
extern const int8_t ovra_hex_wrap[8];
/* (0,0), then the four edge neighbours and the four corners. */
extern const int8_t ovra_square_points[9][2];
/* Joint offsets of a bi-predicted pair (list-0 x, y, list-1 x, y). */
extern const int8_t ovra_bidir_offsets[33][4];
/* Block-size shift of the size-scaled thresholds of the uneven
 * multi-hexagon search, and its range multipliers in quarters. */
extern const uint8_t ovra_block_size_shift[7];
extern const uint8_t ovra_umh_range_mul[4][4];
/* The 16-point hexagon ring of the uneven multi-hexagon search. */
extern const int8_t ovra_umh_hex_points[16][2];

/* ---- searches ---------------------------------------------------------------- */

/* Integer search by h->mb.i_me_method from the predictor and the i_mvc
 * candidates (quarter pels), then sub-pel refinement by
 * h->mb.i_subpel_refine.  p_halfpel_thresh: a threshold shared by the
 * searches of one partition over its references, or NULL.  Writes mv, cost
 * and cost_mv. */
void ovra_me_search(ovra_encoder_t *h, ovra_me_t *m, int16_t (*mvc)[2], int i_mvc, int *p_halfpel_thresh);

/* Refinement of a chosen partition (the level's after-choice steps); takes
 * i_ref_cost out of cost first for 8x8 and larger blocks. */
void ovra_me_refine_qpel(ovra_encoder_t *h, ovra_me_t *m);

/* Refinement of a weighted duplicate of a reference; mv holds the vector
 * found on the reference it duplicates. */
void ovra_me_refine_qpel_dupe_ref(ovra_encoder_t *h, ovra_me_t *m, int *p_halfpel_thresh);

/* Joint quarter-pel refinement of the two vectors of a bi-predicted
 * partition by the decision metric of their average (i_weight: implicit
 * weight of the list-0 prediction, 32 = plain average).  Writes only mv. */
void ovra_me_refine_bidir_satd(ovra_encoder_t *h, ovra_me_t *m0, ovra_me_t *m1, int i_weight);

/* Rate-distortion refinements: the same joint refinement judged by the RD
 * cost of the 16x16 (i8 0) or of 8x8 quadrant i8, and the single-list
 * refinement of the partition whose first 4x4 block is i4.  Both leave the
 * partition's prediction in the reconstruction buffer and the cache's
 * vectors and vector differences consistent with the result. */
void ovra_me_refine_bidir_rd(ovra_encoder_t *h, ovra_me_t *m0, ovra_me_t *m1, int i_weight, int i8,
                             int i_lambda2);
void ovra_me_refine_qpel_rd(ovra_encoder_t *h, ovra_me_t *m, int i_lambda2, int i4, int i_list);

#ifdef __cplusplus
}
#endif

#endif
