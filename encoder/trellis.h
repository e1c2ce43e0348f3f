/*
 * trellis.h: the trellis quantiser of the macroblock coder (CABAC only).
 *
 * Each form takes transform coefficients (transposed layout) and chooses
 * for every coefficient its rounded level or one less, by distortion plus
 * lambda times the CABAC bits of the block in the coder's current context
 * states.  A result of 1 leaves the chosen levels in place of the
 * coefficients; 0 means the block has no level (the 4x4 form then zeroes
 * it, the others leave it as it was).  The list and QP select the quantiser
 * rows; the block index selects the source transform of the psychovisual
 * trellis (src_dct4 / src_dct8).
 */
#ifndef OVRA_ENCODER_TRELLIS_H
#define OVRA_ENCODER_TRELLIS_H

#include "common/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* i_cat: BLOCK_LUMA_4x4, BLOCK_LUMA_AC or BLOCK_CHROMA_AC (the AC forms
 * leave coefficient 0 alone). */
int ovra_trellis_quant_4x4(ovra_encoder_t *h, int16_t dct[16], int i_list, int i_qp, int i_cat, int b_intra,
                           int b_chroma, int idx);
int ovra_trellis_quant_8x8(ovra_encoder_t *h, int16_t dct[64], int i_list, int i_qp, int b_intra, int idx);
/* i_cat: BLOCK_LUMA_DC (16 values) or BLOCK_CHROMA_DC (4 values). */
int ovra_trellis_quant_dc(ovra_encoder_t *h, int16_t *dct, int i_list, int i_qp, int i_cat, int b_intra,
                          int b_chroma);

/* Psychovisual weights of the coefficient positions (8.8, transposed
 * layout). */
extern const uint16_t ovra_dct4_weight[16];
extern const uint16_t ovra_dct8_weight[64];

#ifdef __cplusplus
}
#endif

#endif
