/*
 * bitcount.h: bit-counting forms of the macroblock writers, the CABAC
 * rate-distortion tables and the rate-distortion cost of one 8x8 partition.
 *
 * CABAC counting runs on a private coder copy: the counter f8_bits_encoded
 * and the 460 context states (the 464 bytes from f8_bits_encoded on, copied
 * with ovra_cabac_copy_counter).  Every context-coded bin adds its cost in
 * 1/256 bit and moves the copy's state on; bypass bins add 256.  Nothing is
 * written, and the copy's byte pointers are never read.
 *
 * CAVLC counting adds code lengths to the bit writer's i_bits_encoded.  The
 * CAVLC counting forms store each counted block's coefficient count into the
 * non-zero cache as the writer does; the CABAC ones store each counted mvd
 * into the mvd cache, because later blocks of the same count read them.
 */
#ifndef OVRA_ENCODER_BITCOUNT_H
#define OVRA_ENCODER_BITCOUNT_H

#include "common/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- CABAC rate-distortion tables -------------------------------------- */

/* [n][s], n = 0..14: cost (1/256 bit) of n - 1 bins 1 (none for n <= 1)
 * followed, for 1 <= n <= 13, by one bin 0, all in one context starting in
 * state s, plus 256 for a bypass bin (the sign); and the state after them. */
extern uint16_t rd_prefix_cost[15][128];
extern uint8_t rd_prefix_state[15][128];
/* Five bins 1 in one context from state s, plus 256; the state after. */
extern uint16_t rd_five_ones_cost[128];
extern uint8_t rd_five_ones_state[128];

/* Fills the tables above; the first call does the work, later calls
 * return at once.  Safe from several threads. */
void ovra_rd_init_tables(void);

/* Starts a count: copies the counter and the context states of src into
 * dst (the rest of dst is left undefined). */
void ovra_cabac_copy_counter(ovra_encoder_t *h, ovra_cabac_t *dst, const ovra_cabac_t *src);

/* ---- CABAC counting: each adds to cb->f8_bits_encoded ------------------- */

/* The whole macroblock after mb_skip_flag, as ovra_cabac_write_mb codes it
 * (no I_PCM).  An empty I_16X16 counts QP delta 0 and keeps i_qp. */
void ovra_cabac_size_mb(ovra_encoder_t *h, ovra_cabac_t *cb);
/* ref_idx of list i_list at 4x4 block idx. */
void ovra_cabac_size_ref(ovra_encoder_t *h, ovra_cabac_t *cb, int i_list, int idx);
/* The mvd of the partition at block idx of width i_width (4x4 blocks);
 * returns min(|mvd y|, 33) << 8 | min(|mvd x|, 33), which the caller stores
 * into the mvd cache over the partition as the writer does. */
int  ovra_cabac_size_mvd(ovra_encoder_t *h, ovra_cabac_t *cb, int i_list, int idx, int i_width);
/* One residual block of category 0..4 without its coded_block_flag. */
void ovra_cabac_size_residual(ovra_encoder_t *h, ovra_cabac_t *cb, int i_cat, const int16_t *l);
/* One 8x8 luma residual block (it has no coded_block_flag). */
void ovra_cabac_size_residual_8x8(ovra_encoder_t *h, ovra_cabac_t *cb, const int16_t *l);
/* coded_block_flag of block idx (cache block number 0..23) and, when it is
 * coded, its residual l, as the writer codes it for an intra or an inter
 * macroblock. */
void ovra_cabac_size_cbf_residual(ovra_encoder_t *h, ovra_cabac_t *cb, int i_cat, int idx,
                                  const int16_t *l, int b_intra);
/* An intra 4x4/8x8 prediction mode against its predicted mode (standard
 * codes 0..8). */
void ovra_cabac_size_intra_mode(ovra_cabac_t *cb, int i_pred, int i_mode);
/* The four luma bins of coded_block_pattern. */
void ovra_cabac_size_cbp_luma(ovra_encoder_t *h, ovra_cabac_t *cb);
/* intra_chroma_pred_mode, the chroma bins of coded_block_pattern and the
 * chroma residual (DC, and AC when i_cbp_chroma is 2) as the writer codes
 * them for an intra macroblock. */
void ovra_cabac_size_chroma_intra(ovra_encoder_t *h, ovra_cabac_t *cb);
/* The partition of size i_pixel (PIXEL_16x8, PIXEL_8x16 or PIXEL_8x8) that
 * holds 8x8 block i8: its mvds (stored into the mvd cache), for P_8X8 the
 * sub_mb_type of i8, then per 8x8 its luma and its two chroma AC blocks. */
void ovra_cabac_size_partition(ovra_encoder_t *h, ovra_cabac_t *cb, int i8, int i_pixel);

/* ---- CAVLC counting: each adds to h->out.bit_writer.i_bits_encoded ------ */

/* Sets the counter to 0 and counts the whole macroblock (no I_PCM, no
 * mb_skip_run). */
void ovra_cavlc_size_mb(ovra_encoder_t *h);
/* Counts from 0 the bits of the partition of size i_pixel holding 8x8 i8
 * (mvds, P sub_mb_type, luma and chroma AC of its 8x8s) and returns them. */
int  ovra_cavlc_size_partition(ovra_encoder_t *h, int i8, int i_pixel);
/* One residual block with at least one coefficient, coded with nC table
 * class i_class (0..3 by nC, 4 chroma DC); returns its coefficient count. */
int  ovra_cavlc_size_residual(ovra_encoder_t *h, int i_cat, const int16_t *l, int i_class);
/* The luma of 8x8 blocks first..last whose cbp bit is set, counts stored. */
void ovra_cavlc_size_luma8x8(ovra_encoder_t *h, int i_first, int i_last);
/* se(mvd x) and se(mvd y) of the partition at block idx. */
void ovra_cavlc_size_mvd(ovra_encoder_t *h, int i_list, int idx, int i_width);
/* nC table class (0..3) of 4x4 block idx (cache block number 0..23). */
int  ovra_cavlc_nc_class(ovra_encoder_t *h, int idx);
/* Length of the coeff_token of an empty block of class 0..4. */
int  ovra_cavlc_size_empty(int i_class);
/* Length of ue(v) of the coded_block_pattern code of cbp (chroma << 4 |
 * luma) for an intra 4x4/8x8 (b_intra) or an inter macroblock. */
int  ovra_cavlc_size_cbp(int b_intra, int i_cbp);
/* intra_chroma_pred_mode and the chroma residual of an intra macroblock
 * (DC, and AC when i_cbp_chroma is 2; counts stored); no cbp. */
void ovra_cavlc_size_chroma_intra(ovra_encoder_t *h);

/* ---- rate-distortion cost of one 8x8 partition ------------------------- */

/* Encodes the 8x8 partition of P_8X8 that starts at 4x4 block i4 with its
 * chroma and returns (distortion << 8) + bits * lambda2 (distortion: luma
 * SSD plus psy term plus weighted chroma SSD). */
uint64_t ovra_rd_cost_8x8(ovra_encoder_t *h, int i_lambda2, int i4);

#ifdef __cplusplus
}
#endif

#endif
