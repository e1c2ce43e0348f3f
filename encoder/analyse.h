/*
 * analyse.h: the macroblock analysis.
 *
 * The frame pipeline calls the decision of one macroblock, the cost tables
 * built at open and the weighting of reference rows.  The rest of this header is for the analysis steps
 * themselves: the per-macroblock analysis record, the lambda tables and the
 * steps that the decisions of the different slice types share.
 */
#ifndef OVRA_ENCODER_ANALYSE_H
#define OVRA_ENCODER_ANALYSE_H

#include "common/common.h"
#include "encoder/me.h"

/* Bits of an I_PCM macroblock as the decision costs it. */
#define OVRA_PCM_BITS 3088

/* The motion records and costs of one reference list (l0, l1 of the
 * analysis record).  A motion record holds the best search over the
 * references tried for its partition. */
typedef struct ovra_mb_analysis_list_t
{
    int i_rd16x16;              /* RD cost of this list's 16x16 */
    ovra_me_t me16x16;          /* best 16x16 over the list's references */
    ovra_me_t bi16x16;          /* the 16x16 of the bi-predicted 16x16 */
    int i_cost8x8;              /* P: cost of P_8x8 */

    /* per reference: [0] the 16x16 vector, [1..4] the four 8x8 vectors */
    OVRA_ALIGNED_4(int16_t mvc[32][5][2]);
    ovra_me_t me8x8[4];         /* raster order */

    int i_cost4x4[4];           /* P: four 4x4 per 8x8 */
    ovra_me_t me4x4[4][4];
    int i_cost8x4[4];           /* P: two 8x4 per 8x8 */
    ovra_me_t me8x4[4][2];
    int i_cost4x8[4];           /* P: two 4x8 per 8x8 */
    ovra_me_t me4x8[4][2];

    int i_cost16x8;             /* top, bottom */
    ovra_me_t me16x8[2];
    int i_cost8x16;             /* left, right */
    ovra_me_t me8x16[2];
} ovra_mb_analysis_list_t;

/* The analysis record of one macroblock; it lives on the stack of
 * ovra_mb_analyse for one call.  A cost holding OVRA_COST_MAX was not
 * evaluated or is not allowed. */
typedef struct ovra_mb_analysis_t
{
    int i_lambda;           /* ovra_qp_lambda[i_qp] */
    int i_lambda2;          /* ovra_qp_lambda2[i_qp], 8.8 */
    int i_qp;
    const uint16_t *p_mv_cost;      /* centre of the MV cost table of i_lambda */
    const uint16_t *p_ref_cost[2];  /* reference-index cost row per list */

    int i_rd_level;         /* 0 none, 1 RD mode decision, 2 RD refinement, 3 QP-RD */
    int b_fast_intra;
    int b_force_intra;
    int b_try_skip;

    int i_cost_i16x16;
    int i_cost_i16x16_mode[7];
    int i_mode_i16x16;

    int i_cost_i8x8;
    int i_cbp_i8x8;
    int i_cost_i8x8_mode[12][4];
    int i_mode_i8x8[4];

    int i_cost_i4x4;
    int i_mode_i4x4[16];

    int i_cost_pcm;

    int i_cost_chroma;
    int i_cost_chroma_mode[7];
    int i_mode_chroma;

    ovra_mb_analysis_list_t l0;
    ovra_mb_analysis_list_t l1;     /* B only */

    /* B decision (i_satd8x8 and the estimates serve P too) */
    int i_cost_bi16x16;
    int i_cost_direct16x16;
    int i_cost_bi8x8;
    int i_cost_direct8x8[4];
    int i_satd8x8[3][4];
    int i_cost_est16x8[2];
    int i_cost_est8x16[2];
    int i_cost_bi16x8;
    int i_cost_bi8x16;
    int i_rd_bi16x16;
    int i_rd_direct16x16;
    int i_rd_bi16x8;
    int i_rd_bi8x16;
    int i_rd_bi8x8;
    int i_part16x8[2];
    int i_part8x16[2];
    int i_type16x8;
    int i_type8x16;
    int b_direct_ok;
} __attribute__((aligned(16))) ovra_mb_analysis_t;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- tables ---------------------------------------------------------- */

/* lambda for SAD/SATD decisions and lambda2 (8.8) for SSD decisions, by QP */
extern const uint8_t ovra_qp_lambda[52];
extern const int32_t ovra_qp_lambda2[52];
/* trellis lambda2 by QP: [0] inter, [1] intra */
extern const int32_t ovra_trellis_lambda2[2][52];
/* chroma SSD weight (8.8) by QP - chroma QP + 12 */
extern const uint16_t ovra_chroma_ssd_weight[37];
/* reference-index costs by lambda, row (1, 2, 3+ active references) and
 * index; a constant table */
extern const uint16_t (*const ovra_ref_cost_table)[3][33];

/* ---- entry points of the frame pipeline ------------------------------- */

/* Decides the current macroblock (QP, type, partitions, vectors). */
void ovra_mb_analyse(ovra_encoder_t *h);

/* Motion-vector and reference cost tables of the lambda of a QP. */
int  ovra_analyse_init_costs(ovra_encoder_t *h, int qp);
void ovra_analyse_free_costs(ovra_encoder_t *h);

/* Weights the list-0 reference rows up to the given luma line. */
void ovra_analyse_weight_ref_rows(ovra_encoder_t *h, int i_end);

/* ---- steps shared by the decisions ------------------------------------ */

void analyse_set_qp(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i_qp);
void analyse_select_cost_tables(ovra_encoder_t *h, ovra_mb_analysis_t *a);
void analyse_clear_src_caches(ovra_encoder_t *h, int b_satd);
void analyse_update_cache(ovra_encoder_t *h, ovra_mb_analysis_t *a);

/* The P decision: leaves its choice in h->mb and says how the analysis
 * goes on. */
enum
{
    OVRA_ANALYSE_P_END = 0,   /* the common end of the analysis */
    OVRA_ANALYSE_P_DONE = 1,  /* decided as a skip: nothing more to do */
    OVRA_ANALYSE_P_INTRA = 2, /* code the macroblock through the intra-only path */
};
int analyse_p(ovra_encoder_t *h, ovra_mb_analysis_t *a);
/* The list-0 reference and vectors of 8x8 block k by its sub-partition. */
void analyse_cache_p8x8(ovra_encoder_t *h, ovra_mb_analysis_t *a, int k);

/* The B decision, answering as the P decision does (never the intra path). */
int analyse_b(ovra_encoder_t *h, ovra_mb_analysis_t *a);
/* The cache of the B_8x8 and the B list-combination types; 0 for any other
 * type. */
int analyse_update_cache_b(ovra_encoder_t *h, ovra_mb_analysis_t *a);
/* Half i of the chosen 16x8 or 8x16 into the cache; b_mvd also clears the
 * vector differences of a list the half does not use. */
void analyse_cache_b16x8(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i, int b_mvd);
void analyse_cache_b8x16(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i, int b_mvd);

/* Intra mode search: luma (bounded by the best inter cost so far,
 * OVRA_COST_MAX when there is none) and chroma (once per macroblock). */
void analyse_intra(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i_satd_inter);
void analyse_intra_chroma(ovra_encoder_t *h, ovra_mb_analysis_t *a);

/* Rate-distortion steps (RD level 1 and up): the RD costs of the intra
 * types whose estimate is at most i_thresh (the others become
 * OVRA_COST_MAX); the RD refinement of the chosen intra type's modes and of
 * the chroma mode (level 2); the RD test of the other transform size, which
 * may flip it and scales *i_satd by the RD gain; the QP search of the
 * finished decision (level 3). */
void analyse_intra_rd(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i_thresh);
void analyse_intra_rd_refine(ovra_encoder_t *h, ovra_mb_analysis_t *a);
void analyse_transform_rd(ovra_encoder_t *h, ovra_mb_analysis_t *a, int *i_satd, int *i_rd);
void analyse_qp_rd(ovra_encoder_t *h, ovra_mb_analysis_t *a);
/* The RD refinement of the decision (RD level 2), after the type and
 * partition are chosen: intra types refine their modes, inter types their
 * vectors by RD cost; i_cost is the RD cost of the chosen candidate. */
void analyse_rd_refine(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i_cost);

#ifdef __cplusplus
}
#endif

#endif
