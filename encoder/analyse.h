/*
 * analyse.h: the macroblock analysis's entry points that the frame pipeline
 * calls: the decision of one macroblock, the cost tables built at open, the
 * CABAC rate-distortion tables and the weighting of reference rows.
 */
#ifndef OVRA_ENCODER_ANALYSE_H
#define OVRA_ENCODER_ANALYSE_H

#include "common/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Decides the current macroblock (QP, type, partitions, vectors). */
void ovra_mb_analyse(ovra_encoder_t *h);

/* Motion-vector and reference cost tables of the lambda of a QP. */
int  ovra_analyse_init_costs(ovra_encoder_t *h, int qp);
void ovra_analyse_free_costs(ovra_encoder_t *h);

/* Process-wide CABAC rate-distortion tables. */
void ovra_rd_init_tables(void);

/* Weights the list-0 reference rows up to the given luma line. */
void ovra_analyse_weight_ref_rows(ovra_encoder_t *h, int i_end);

#ifdef __cplusplus
}
#endif

#endif
