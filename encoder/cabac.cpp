/*
 * cabac.cpp: the CABAC macroblock-layer writer and its bit-counting forms,
 * both instances of the syntax templates of cabac_syntax.h.
 */
#include "common/common.h"
#include "encoder/bitcount.h"
#include "encoder/cabac_syntax.h"
#include "encoder/macroblock.h"

using namespace ovra_cabac_syntax;

// Codes mb_skip_flag. Its context is 11 in a P slice and 24 otherwise, plus one for each of the
// left and top neighbours that is available and not skipped. A negative type marks an unavailable
// neighbour, which adds nothing. In a P slice with a coded left neighbour and no top one, the bin
// goes to context 12.
void ovra_cabac_write_skip(ovra_encoder_t *h, int b_skip)
{
    ovra_mb_t *mb = &h->mb;
    int inc = 0;
    if (mb->i_mb_type_left >= 0 && !OVRA_MB_IS_SKIP(mb->i_mb_type_left))
        inc++;
    if (mb->i_mb_type_top >= 0 && !OVRA_MB_IS_SKIP(mb->i_mb_type_top))
        inc++;
    ovra_cabac_encode_decision(&h->cabac, (h->sh.i_type == OVRA_SLICE_TYPE_P ? 11 : 24) + inc, b_skip);
}

void ovra_cabac_write_mb(ovra_encoder_t *h, ovra_cabac_t *cb)
{
    cabac_write_mb_body<cabac_writer>(h, cb);
}

/* ---- counting forms --------------------------------------------------------- */

void ovra_cabac_size_mb(ovra_encoder_t *h, ovra_cabac_t *cb)
{
    cabac_write_mb_body<cabac_counter>(h, cb);
}

void ovra_cabac_size_ref(ovra_encoder_t *h, ovra_cabac_t *cb, int i_list, int idx)
{
    cabac_write_ref<cabac_counter>(h, cb, i_list, idx);
}

int ovra_cabac_size_mvd(ovra_encoder_t *h, ovra_cabac_t *cb, int i_list, int idx, int i_width)
{
    return cabac_write_mvd<cabac_counter>(h, cb, i_list, idx, i_width);
}

void ovra_cabac_size_residual(ovra_encoder_t *h, ovra_cabac_t *cb, int i_cat, const int16_t *l)
{
    // The residual is counted without its coded_block_flag, so the block must hold a nonzero
    // coefficient: the pass starts from the level at the last one.
    cabac_size_residual_merged(h, cb, i_cat, l);
}

void ovra_cabac_size_residual_8x8(ovra_encoder_t *h, ovra_cabac_t *cb, const int16_t *l)
{
    // An 8x8 luma block shares the merged pass but takes its map contexts from tables by scan
    // position.
    cabac_size_residual_merged(h, cb, BLOCK_LUMA_8x8, l);
}

void ovra_cabac_size_cbf_residual(ovra_encoder_t *h, ovra_cabac_t *cb, int i_cat, int idx, const int16_t *l,
                                  int b_intra)
{
    cabac_write_block<cabac_counter>(h, cb, i_cat, idx, l, b_intra);
}

void ovra_cabac_size_intra_mode(ovra_cabac_t *cb, int i_pred, int i_mode)
{
    cabac_write_intra4x4_pred_mode<cabac_counter>(cb, i_pred, i_mode);
}

void ovra_cabac_size_cbp_luma(ovra_encoder_t *h, ovra_cabac_t *cb)
{
    cabac_write_cbp_luma<cabac_counter>(h, cb);
}

void ovra_cabac_size_chroma_intra(ovra_encoder_t *h, ovra_cabac_t *cb)
{
    cabac_write_intra_chroma_pred_mode<cabac_counter>(h, cb);
    cabac_write_cbp_chroma<cabac_counter>(h, cb);
    // With i_cbp_chroma 0 neither DC flag is coded. Otherwise the two DC blocks use cbp bits 9 and
    // 10 and cache positions 45 and 46, and the value 2 adds the eight AC blocks. AC pointers
    // start one coefficient in, past the DC value.
    if (h->mb.i_cbp_chroma)
    {
        cabac_write_dc_block<cabac_counter>(h, cb, BLOCK_CHROMA_DC, 9, 45, h->residual.chroma_dc[0], 1);
        cabac_write_dc_block<cabac_counter>(h, cb, BLOCK_CHROMA_DC, 10, 46, h->residual.chroma_dc[1], 1);
        if (h->mb.i_cbp_chroma == 2)
            for (int i = 16; i < 24; i++)
                cabac_write_block<cabac_counter>(h, cb, BLOCK_CHROMA_AC, i, h->residual.block4x4[i] + 1, 1);
    }
}

void ovra_cabac_size_partition(ovra_encoder_t *h, ovra_cabac_t *cb, int i8, int i_pixel)
{
    cabac_size_partition<cabac_counter>(h, cb, i8, i_pixel);
}
