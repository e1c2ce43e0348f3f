/*
 * analyse.h: the macroblock analysis.
 *
 * The frame pipeline calls the decision of one macroblock, the cost tables
 * built at open, the CABAC rate-distortion tables and the weighting of
 * reference rows.  The rest of this header is for the analysis steps
 * themselves: the per-macroblock analysis record, the lambda tables and the
 * steps that the decisions of the different slice types share.
 */
#ifndef OVRA_ENCODER_ANALYSE_H
#define OVRA_ENCODER_ANALYSE_H

#include "common/common.h"

/* Bits of an I_PCM macroblock as the decision costs it. */
#define OVRA_PCM_BITS 3088

/* The analysis record of one macroblock; it lives on the stack of
 * ovra_mb_analyse for one call.  A cost holding OVRA_COST_MAX was not
 * evaluated or is not allowed.  The list-0/list-1 motion records of the
 * inter decisions join this record together with the motion search. */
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

    /* B decision */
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
 * index; process-wide, written under a lock at open */
extern uint16_t ovra_ref_cost_table[92][3][33];

/* ---- entry points of the frame pipeline ------------------------------- */

/* Decides the current macroblock (QP, type, partitions, vectors). */
void ovra_mb_analyse(ovra_encoder_t *h);

/* Motion-vector and reference cost tables of the lambda of a QP. */
int  ovra_analyse_init_costs(ovra_encoder_t *h, int qp);
void ovra_analyse_free_costs(ovra_encoder_t *h);

/* Process-wide CABAC rate-distortion tables. */
void ovra_rd_init_tables(void);

/* Weights the list-0 reference rows up to the given luma line. */
void ovra_analyse_weight_ref_rows(ovra_encoder_t *h, int i_end);

/* ---- steps shared by the decisions ------------------------------------ */

void analyse_set_qp(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i_qp);
void analyse_select_cost_tables(ovra_encoder_t *h, ovra_mb_analysis_t *a);
void analyse_clear_src_caches(ovra_encoder_t *h, int b_satd);
void analyse_update_cache(ovra_encoder_t *h, ovra_mb_analysis_t *a);

/* Intra mode search: luma (bounded by the best inter cost so far,
 * OVRA_COST_MAX when there is none) and chroma (once per macroblock). */
void analyse_intra(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i_satd_inter);
void analyse_intra_chroma(ovra_encoder_t *h, ovra_mb_analysis_t *a);

#ifdef __cplusplus
}
#endif

#endif
