/*
 * macroblock.cpp: encoding and reconstruction of the decided macroblock.
 *
 * The analysis leaves its choice in h->mb (type, partition, transform size,
 * modes, vectors, QP); ovra_mb_encode forms the prediction, transforms,
 * quantises and decimates the residual, reconstructs the macroblock in the
 * reconstruction buffer and leaves the levels (h->residual), the non-zero
 * flags (cache) and the coded-block patterns for the syntax writers.
 *
 * Non-zero flags are 0 or 1 per 4x4 block in the cache; the DC flags of
 * luma, Cb and Cr are at cache positions 44, 45 and 46.
 */
#include "common/common.h"
#include "common/rectangle.h"
#include "encoder/analyse.h"
#include "encoder/macroblock.h"
#include "encoder/trellis.h"

namespace {

enum
{
    NNZ_LUMA_DC = 44,
    NNZ_CHROMA_DC = 45, /* + plane (0 Cb, 1 Cr) */
};

/* Where the DC of luma 4x4 block i (block order) goes in the raster-ordered
 * DC array: row * 4 + column. */
const uint8_t luma_dc_pos[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

/* Column and row of luma 4x4 block i, in 4x4 units. */
const uint8_t block_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
// Both tables follow the block order, quadrant by quadrant: block 6 is at column 2, row 1, which
// agrees with luma_dc_pos[6] = 1 * 4 + 2.
const uint8_t block_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

inline uint8_t *nnz_of(ovra_encoder_t *h) { return h->mb.cache.non_zero_count; }

/* The four flags of 8x8 quadrant q. */
inline void set_nnz_8x8(ovra_encoder_t *h, int q, int v)
{
    // Two neighbouring flags are written with one 16-bit store, so v must be 0 or 1; 1 becomes
    // 0x0101. Block 4 * q is the quadrant's top-left one, and the second store covers the row of
    // blocks below it.
    uint8_t *p = &nnz_of(h)[OVRA_CACHE_INDEX[4 * q]];
    uint16_t w = (uint16_t)(v * 0x0101);
    ovra_store16(p, w);
    ovra_store16(p + OVRA_CACHE_STRIDE, w);
}

// Quadrant 3 lies 8 columns right and 8 rows down. The encode and reconstruction buffers have
// their own strides, so an offset is valid only for its own buffer.
inline int fenc_offset8(int q) { return 8 * (q & 1) + 8 * (q >> 1) * OVRA_MB_ENC_STRIDE; }
inline int fdec_offset8(int q) { return 8 * (q & 1) + 8 * (q >> 1) * OVRA_MB_REC_STRIDE; }

/* ---- quantisation of one block ----------------------------------------- */

/* Every lossy block is quantised here: by the trellis when b_trellis is
 * set (it needs the list, QP, category, intra and chroma flags, and the
 * block index for the psychovisual term), else by the deadzone quantiser.
 * The DC forms take the multiplier of position 0 halved and its bias
 * doubled. */
inline int quant_4x4(ovra_encoder_t *h, int16_t dct[16], int i_qp, int i_list, int i_cat, int b_intra, int b_chroma,
                     int idx)
{
    if (h->mb.b_trellis)
        return ovra_trellis_quant_4x4(h, dct, i_list, i_qp, i_cat, b_intra, b_chroma, idx);
    return h->quant.quant_4x4(dct, h->quant4_mf[i_list][i_qp], h->quant4_bias[i_list][i_qp]);
}

// The result is stored as a flag through set_nnz_8x8, which relies on it being 0 or 1.
inline int quant_8x8(ovra_encoder_t *h, int16_t dct[64], int i_qp, int i_list, int b_intra, int idx)
{
    if (h->mb.b_trellis)
        return ovra_trellis_quant_8x8(h, dct, i_list, i_qp, b_intra, idx);
    return h->quant.quant_8x8(dct, h->quant8_mf[i_list][i_qp], h->quant8_bias[i_list][i_qp]);
}

// A separate luma DC exists only in intra 16x16 macroblocks, hence the fixed list 0 and the intra
// flag of 1 for the trellis.
inline int quant_luma_dc(ovra_encoder_t *h, int16_t dct[16], int i_qp)
{
    if (h->mb.b_trellis)
        return ovra_trellis_quant_dc(h, dct, 0, i_qp, BLOCK_LUMA_DC, 1, 0);
    return h->quant.quant_4x4_dc(dct, h->quant4_mf[0][i_qp][0] >> 1, h->quant4_bias[0][i_qp][0] << 1);
}

// b_inter must be exactly 0 or 1, because it is added to 2 to choose between the intra and inter
// chroma lists.
inline int quant_chroma_dc(ovra_encoder_t *h, int16_t dct[4], int i_qp, int b_inter)
{
    const int i_list = 2 + b_inter;
    if (h->mb.b_trellis)
        return ovra_trellis_quant_dc(h, dct, i_list, i_qp, BLOCK_CHROMA_DC, !b_inter, 1);
    return h->quant.quant_2x2_dc(dct, h->quant4_mf[i_list][i_qp][0] >> 1, h->quant4_bias[i_list][i_qp][0] << 1);
}

/* ---- chroma DC ---------------------------------------------------------- */

/* The four dequantised DC values of a plane, in block order (top-left,
 * top-right, bottom-left, bottom-right), from the levels d0..d3 (DC, the
 * top-minus-bottom term, the left-minus-right term, the diagonal term). */
inline void chroma_dc_dequant(const int16_t d[4], int m, int16_t out[4])
{
    // A lone DC level of 2 with m = 160 gives (2 * 160) >> 5 = 10 in all four blocks. These values
    // still carry the 6 fraction bits that the inverse transform shifts out.
    out[0] = (int16_t)(((d[0] + d[1] + d[2] + d[3]) * m) >> 5);
    out[1] = (int16_t)(((d[0] + d[1] - d[2] - d[3]) * m) >> 5);
    out[2] = (int16_t)(((d[0] - d[1] + d[2] - d[3]) * m) >> 5);
    out[3] = (int16_t)(((d[0] - d[1] - d[2] + d[3]) * m) >> 5);
}

// The table has one multiplier per QP remainder, and the scale doubles every 6 QP steps: QP 27
// takes entry 3 shifted left by 4.
inline int chroma_dc_scale(ovra_encoder_t *h, int i_list, int i_qp)
{
    return h->dequant4_mf[i_list][i_qp % 6][0] << (i_qp / 6);
}

/* What each block's DC-only reconstruction adds, shifted by 6, for the
 * given levels. */
inline void chroma_dc_rounded(const int16_t d[4], int m, int out[4])
{
    static const int8_t sign[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, 1, -1}, {1, -1, -1, 1}};
    for (int k = 0; k < 4; k++)
    {
        int c = sign[k][0] * d[0] + sign[k][1] * d[1] + sign[k][2] * d[2] + sign[k][3] * d[3];
        // The 32 rounds to nearest: a scaled value of 31 gives 63 >> 6 = 0, while 32 gives 1. Two
        // sets of levels are interchangeable when all four results agree.
        int16_t o = (int16_t)(((c * m) >> 5) + 32);
        out[k] = o >> 6;
    }
}

} // namespace

/* Lowers chroma DC levels toward zero as long as the reconstruction stays
 * the same; 0 when nothing is left to code. */
static int chroma_dc_optimise(ovra_encoder_t *h, int16_t d[4], int i_list, int i_qp)
{
    const int m = chroma_dc_scale(h, i_list, i_qp);
    // Above 2048 a single level step moves each block by more than 64, a whole sample value, so no
    // level can be lowered unnoticed. Returning 1 here assumes that the caller passes at least one
    // non-zero level, which both callers check first.
    if (m > 2048)
        return 1;

    int ref[4];
    chroma_dc_rounded(d, m, ref);
    // The DC of the whole plane rounds to no change in any block, so none of it needs coding.
    if (!(ref[0] | ref[1] | ref[2] | ref[3]))
        return 0;

    int b_kept = 0;
    // Goes from the last non-zero level down to the DC and moves each toward zero until a result
    // would change. With m = 512 and levels {3, 0, 0, 0} the result is 1 in each block; level 2
    // still gives (32 + 32) >> 6 = 1, but level 1 gives 48 >> 6 = 0, so 2 is kept.
    for (int i = h->quant.coeff_last[BLOCK_CHROMA_DC](d); i >= 0; i--)
    {
        if (!d[i])
            continue;
        const int step = d[i] > 0 ? -1 : 1;
        while (d[i])
        {
            int16_t before = d[i];
            d[i] = (int16_t)(d[i] + step);
            int cur[4];
            chroma_dc_rounded(d, m, cur);
            if (cur[0] != ref[0] || cur[1] != ref[1] || cur[2] != ref[2] || cur[3] != ref[3])
            {
                d[i] = before;
                b_kept = 1;
                break;
            }
        }
    }
    return b_kept;
}

/* Stores a plane's DC levels in coding order (d0, d2, d1, d3). */
static inline void chroma_dc_store(ovra_encoder_t *h, int ch, const int16_t d[4])
{
    // The middle two change places because the levels are held with the top-minus-bottom term
    // first, while coding order puts the left-minus-right term first.
    int16_t *o = h->residual.chroma_dc[ch];
    o[0] = d[0];
    o[1] = d[2];
    o[2] = d[1];
    o[3] = d[3];
}

// Expects the prediction of both chroma planes in p_rec and adds the residual to it; i_qp is the
// chroma QP. Each plane ends with nothing coded, DC only, or AC with optional DC. On the full path
// i_cbp_chroma only notes whether AC was found, and the last lines turn that note into the final
// 0, 1 or 2.
void ovra_mb_encode_chroma(ovra_encoder_t *h, int b_inter, int i_qp)
{
    ovra_mb_t *mb = &h->mb;
    uint8_t *nnz = nnz_of(h);
    const int i_list = 2 + b_inter;
    const int b_decimate = b_inter && mb->b_dct_decimate;

    mb->i_cbp_chroma = 0;

    /* Weak inter chroma: code at most the DC of each plane. */
    if (b_decimate && i_qp >= (mb->b_trellis ? 12 : 18))
    {
        // The threshold follows lambda squared, so at a coarser QP more residual counts as weak.
        // If both planes together score below four times the threshold, AC is given up without
        // being transformed.
        const int thresh = (ovra_qp_lambda2[i_qp] + 32) >> 6;
        uint32_t ssd[2];
        int score = h->pixel.var_diff_8x8(mb->p_enc[1], OVRA_MB_ENC_STRIDE, mb->p_rec[1], OVRA_MB_REC_STRIDE, &ssd[0]);
        score += h->pixel.var_diff_8x8(mb->p_enc[2], OVRA_MB_ENC_STRIDE, mb->p_rec[2], OVRA_MB_REC_STRIDE, &ssd[1]);
        if (score < 4 * thresh)
        {
            // Entries 16 to 23 are the AC blocks of both planes. They are cleared here because
            // this path returns before the code that would otherwise set them, and old flags would
            // remain.
            for (int i = 16; i < 24; i++)
                nnz[OVRA_CACHE_INDEX[i]] = 0;
            nnz[NNZ_CHROMA_DC] = nnz[NNZ_CHROMA_DC + 1] = 0;
            for (int ch = 0; ch < 2; ch++)
            {
                // A plane whose own error is within the threshold keeps its plain prediction; its
                // DC flag is already 0.
                if (ssd[ch] <= (uint32_t)thresh)
                    continue;
                OVRA_ALIGNED_16(int16_t dct2x2[4]);
                // This call delivers the four DC terms already combined, while the full path below
                // has to combine the DC coefficients of the blocks itself.
                h->dct.sub8x8_dct_dc(dct2x2, mb->p_enc[1 + ch], mb->p_rec[1 + ch]);
                if (!quant_chroma_dc(h, dct2x2, i_qp, b_inter))
                    continue;
                if (!chroma_dc_optimise(h, dct2x2, i_list, i_qp))
                    continue;
                nnz[NNZ_CHROMA_DC + ch] = 1;
                chroma_dc_store(h, ch, dct2x2);
                OVRA_ALIGNED_16(int16_t dc[4]);
                chroma_dc_dequant(dct2x2, chroma_dc_scale(h, i_list, i_qp), dc);
                h->dct.add8x8_idct_dc(mb->p_rec[1 + ch], dc);
                mb->i_cbp_chroma = 1;
            }
            return;
        }
    }

    for (int ch = 0; ch < 2; ch++)
    {
        uint8_t *p_src = mb->p_enc[1 + ch];
        uint8_t *p_dst = mb->p_rec[1 + ch];
        const int i_first = 16 + 4 * ch;

        if (mb->b_lossless)
        {
            int b_dc = 0;
            for (int i = 0; i < 4; i++)
            {
                const int oe = 4 * (i & 1) + 4 * (i >> 1) * OVRA_MB_ENC_STRIDE;
                const int od = 4 * (i & 1) + 4 * (i >> 1) * OVRA_MB_REC_STRIDE;
                // The DC goes straight to chroma_dc[ch][i] in block order; with no 2x2 transform
                // on this path, the reordering of chroma_dc_store does not apply.
                int nz = h->zigzag.sub_4x4ac(h->residual.block4x4[i_first + i], p_src + oe, p_dst + od,
                                             &h->residual.chroma_dc[ch][i]);
                nnz[OVRA_CACHE_INDEX[i_first + i]] = (uint8_t)nz;
                mb->i_cbp_chroma |= nz;
                b_dc |= h->residual.chroma_dc[ch][i] != 0;
            }
            nnz[NNZ_CHROMA_DC + ch] = (uint8_t)b_dc;
            continue;
        }

        OVRA_ALIGNED_16(int16_t dct4x4[4][16]);
        OVRA_ALIGNED_16(int16_t dct2x2[4]);
        h->dct.sub8x8_dct(dct4x4, p_src, p_dst);
        // The four block DCs go through a 2x2 transform and are coded apart from the AC: 10, 10,
        // 2, 2 become 24, 16, 0, 0. Position 0 of each block is then zeroed, so that the AC
        // quantiser does not code the same values again.
        const int b0 = dct4x4[0][0], b1 = dct4x4[1][0], b2 = dct4x4[2][0], b3 = dct4x4[3][0];
        dct2x2[0] = (int16_t)(b0 + b1 + b2 + b3);
        dct2x2[1] = (int16_t)(b0 + b1 - b2 - b3);
        dct2x2[2] = (int16_t)(b0 - b1 + b2 - b3);
        dct2x2[3] = (int16_t)(b0 - b1 - b2 + b3);
        for (int i = 0; i < 4; i++)
            dct4x4[i][0] = 0;

        int i_score = 0;
        int b_ac = 0;
        for (int i = 0; i < 4; i++)
        {
            int nz = quant_4x4(h, dct4x4[i], i_qp, i_list, BLOCK_CHROMA_AC, !b_inter, 1, 0);
            nnz[OVRA_CACHE_INDEX[i_first + i]] = (uint8_t)nz;
            if (nz)
            {
                b_ac = 1;
                // The levels must be scanned out before dequant_4x4, which overwrites them in
                // place.
                h->zigzag.scan_4x4(h->residual.block4x4[i_first + i], dct4x4[i]);
                h->quant.dequant_4x4(dct4x4[i], h->dequant4_mf[i_list], i_qp);
                if (b_decimate)
                    i_score += h->quant.decimate_score15(h->residual.block4x4[i_first + i]);
            }
        }

        int nz_dc = quant_chroma_dc(h, dct2x2, i_qp, b_inter);
        nnz[NNZ_CHROMA_DC + ch] = (uint8_t)nz_dc;

        // AC is dropped if there is none, or if decimation is on and the four blocks of the plane
        // score below 7 together. Levels already scanned may remain in h->residual, but with their
        // flags cleared they do not count as coded.
        if ((b_decimate && i_score < 7) || !b_ac)
        {
            for (int i = 0; i < 4; i++)
                nnz[OVRA_CACHE_INDEX[i_first + i]] = 0;
            if (!nz_dc)
                continue;
            // The level reduction is used only on DC-only paths, because it compares
            // reconstructions made from the DC alone, with no AC added.
            if (!chroma_dc_optimise(h, dct2x2, i_list, i_qp))
            {
                nnz[NNZ_CHROMA_DC + ch] = 0;
                continue;
            }
            chroma_dc_store(h, ch, dct2x2);
            OVRA_ALIGNED_16(int16_t dc[4]);
            chroma_dc_dequant(dct2x2, chroma_dc_scale(h, i_list, i_qp), dc);
            h->dct.add8x8_idct_dc(p_dst, dc);
        }
        else
        {
            mb->i_cbp_chroma = 1;
            if (nz_dc)
            {
                chroma_dc_store(h, ch, dct2x2);
                OVRA_ALIGNED_16(int16_t dc[4]);
                chroma_dc_dequant(dct2x2, chroma_dc_scale(h, i_list, i_qp), dc);
                // Puts the dequantised DC where zeros were written earlier, so that one inverse
                // transform adds DC and AC together. Without DC levels the zeros stay.
                for (int i = 0; i < 4; i++)
                    dct4x4[i][0] = dc[i];
            }
            h->dct.add8x8_idct(p_dst, dct4x4);
        }
    }

    // AC in either plane gives 2 for both, and DC without AC gives 1. This runs after both planes
    // because one pattern value covers them.
    if (mb->i_cbp_chroma)
        mb->i_cbp_chroma = 2;
    else if (nnz[NNZ_CHROMA_DC] | nnz[NNZ_CHROMA_DC + 1])
        mb->i_cbp_chroma = 1;
}

/* ---- intra blocks ------------------------------------------------------- */

void ovra_mb_encode_i4x4(ovra_encoder_t *h, int idx, int i_qp)
{
    ovra_mb_t *mb = &h->mb;
    uint8_t *p_src = mb->p_enc[0] + ovra_block_fenc_offset[idx];
    // p_dst must hold the prediction on entry and holds the reconstruction on return. Later blocks
    // are predicted from it, so blocks have to be encoded in index order.
    uint8_t *p_dst = mb->p_rec[0] + ovra_block_fdec_offset[idx];
    uint8_t *nnz = &nnz_of(h)[OVRA_CACHE_INDEX[idx]];

    if (mb->b_lossless)
    {
        int nz = h->zigzag.sub_4x4(h->residual.block4x4[idx], p_src, p_dst);
        *nnz = (uint8_t)nz;
        // idx >> 2 is the 8x8 quadrant, so block 13 sets bit 3. Bits are only added here, which
        // means the caller has to clear i_cbp_luma before the first block.
        mb->i_cbp_luma |= nz << (idx >> 2);
        return;
    }

    OVRA_ALIGNED_16(int16_t dct4x4[16]);
    h->dct.sub4x4_dct(dct4x4, p_src, p_dst);
    int nz = quant_4x4(h, dct4x4, i_qp, 0, BLOCK_LUMA_4x4, 1, 0, idx);
    *nnz = (uint8_t)nz;
    // With no level left, the prediction in p_dst already is the reconstruction.
    if (nz)
    {
        mb->i_cbp_luma |= 1 << (idx >> 2);
        h->zigzag.scan_4x4(h->residual.block4x4[idx], dct4x4);
        h->quant.dequant_4x4(dct4x4, h->dequant4_mf[0], i_qp);
        h->dct.add4x4_idct(p_dst, dct4x4);
    }
}

// Works like ovra_mb_encode_i4x4 on one 8x8 quadrant: prediction in, reconstruction out, and at
// most one bit added to an i_cbp_luma that was cleared beforehand. All four 4x4 flags of the
// quadrant take the result of the single transform.
void ovra_mb_encode_i8x8(ovra_encoder_t *h, int idx, int i_qp)
{
    ovra_mb_t *mb = &h->mb;
    uint8_t *p_src = mb->p_enc[0] + fenc_offset8(idx);
    uint8_t *p_dst = mb->p_rec[0] + fdec_offset8(idx);

    if (mb->b_lossless)
    {
        int nz = h->zigzag.sub_8x8(h->residual.luma8x8[idx], p_src, p_dst);
        set_nnz_8x8(h, idx, nz);
        mb->i_cbp_luma |= nz << idx;
        return;
    }

    OVRA_ALIGNED_16(int16_t dct8x8[64]);
    h->dct.sub8x8_dct8(dct8x8, p_src, p_dst);
    int nz = quant_8x8(h, dct8x8, i_qp, 0, 1, idx);
    set_nnz_8x8(h, idx, nz);
    if (nz)
    {
        mb->i_cbp_luma |= 1 << idx;
        h->zigzag.scan_8x8(h->residual.luma8x8[idx], dct8x8);
        h->quant.dequant_8x8(dct8x8, h->dequant8_mf[0], i_qp);
        h->dct.add8x8_idct8(p_dst, dct8x8);
    }
}

// Codes the luma DC and AC separately: the 16 DC coefficients get a second 4x4 transform and their
// own flag, while AC is marked as coded for the whole macroblock or not at all, so i_cbp_luma ends
// as 0 or 15. It expects the 16x16 prediction in p_rec and i_cbp_luma at 0.
static void mb_encode_i16x16(ovra_encoder_t *h, int i_qp)
{
    ovra_mb_t *mb = &h->mb;
    uint8_t *p_src = mb->p_enc[0];
    uint8_t *p_dst = mb->p_rec[0];
    uint8_t *nnz = nnz_of(h);
    OVRA_ALIGNED_16(int16_t dct4x4[16][16]);
    OVRA_ALIGNED_16(int16_t dct_dc4x4[16]);

    if (mb->b_lossless)
    {
        int b_dc = 0;
        for (int i = 0; i < 16; i++)
        {
            // This index is column * 4 + row, the transpose of luma_dc_pos. There is no dct4x4dc
            // step on the lossless path, and scan_4x4 gets the array just as it is filled here.
            int16_t *dc = &dct_dc4x4[4 * block_x[i] + block_y[i]];
            int nz = h->zigzag.sub_4x4ac(h->residual.block4x4[i], p_src + ovra_block_fenc_offset[i],
                                         p_dst + ovra_block_fdec_offset[i], dc);
            nnz[OVRA_CACHE_INDEX[i]] = (uint8_t)nz;
            mb->i_cbp_luma |= nz;
            b_dc |= *dc != 0;
        }
        // The loop leaves 0 or 1, and the product turns a single block with AC into a pattern with
        // all four quadrants set.
        mb->i_cbp_luma *= 15;
        nnz[NNZ_LUMA_DC] = (uint8_t)b_dc;
        h->zigzag.scan_4x4(h->residual.luma_dc, dct_dc4x4);
        return;
    }

    // Starting at 9 switches decimation off: the score is then never below 6, so neither the
    // scoring in the loop nor the test after it takes effect.
    int i_decimate_score = mb->b_dct_decimate ? 0 : 9;
    h->dct.sub16x16_dct(dct4x4, p_src, p_dst);
    for (int i = 0; i < 16; i++)
    {
        // The DC is moved out before quantisation, so the flag and the score of each block
        // describe its AC alone.
        dct_dc4x4[luma_dc_pos[i]] = dct4x4[i][0];
        dct4x4[i][0] = 0;
        int nz = quant_4x4(h, dct4x4[i], i_qp, 0, BLOCK_LUMA_AC, 1, 0, i);
        nnz[OVRA_CACHE_INDEX[i]] = (uint8_t)nz;
        if (nz)
        {
            h->zigzag.scan_4x4(h->residual.block4x4[i], dct4x4[i]);
            h->quant.dequant_4x4(dct4x4[i], h->dequant4_mf[0], i_qp);
            // Once the score reaches 6 the AC is kept whatever follows, so further blocks need no
            // scoring.
            if (i_decimate_score < 6)
                i_decimate_score += h->quant.decimate_score15(h->residual.block4x4[i]);
            mb->i_cbp_luma = 15;
        }
    }

    /* Too little AC to be worth coding: keep only the DC. */
    if (i_decimate_score < 6)
    {
        mb->i_cbp_luma = 0;
        for (int i = 0; i < 16; i++)
            nnz[OVRA_CACHE_INDEX[i]] = 0;
    }

    h->dct.dct4x4dc(dct_dc4x4);
    int nz_dc = quant_luma_dc(h, dct_dc4x4, i_qp);
    nnz[NNZ_LUMA_DC] = (uint8_t)nz_dc;
    if (nz_dc)
    {
        // The order is fixed because one array is reused: the levels are scanned out first, then
        // inverse-transformed and dequantised in place.
        h->zigzag.scan_4x4(h->residual.luma_dc, dct_dc4x4);
        h->dct.idct4x4dc(dct_dc4x4);
        h->quant.dequant_4x4_dc(dct_dc4x4, h->dequant4_mf[0], i_qp);
    }

    // With AC, the DC values return to position 0 of each block for a full inverse transform; if
    // nz_dc is 0 those positions still hold zeros. With DC alone the DC-only transform is enough,
    // and with neither the prediction stands.
    if (mb->i_cbp_luma)
    {
        if (nz_dc)
            for (int i = 0; i < 16; i++)
                dct4x4[i][0] = dct_dc4x4[luma_dc_pos[i]];
        h->dct.add16x16_idct(p_dst, dct4x4);
    }
    else if (nz_dc)
        h->dct.add16x16_idct_dc(p_dst, dct_dc4x4);
}

/* ---- inter luma --------------------------------------------------------- */

static void mb_encode_inter_luma(ovra_encoder_t *h)
{
    // Expects the motion-compensated prediction in p_rec and i_cbp_luma at 0. With decimation,
    // nothing is added to p_rec until the score of the whole macroblock is known, because an
    // inverse transform already added could not simply be taken back.
    ovra_mb_t *mb = &h->mb;
    uint8_t *p_src = mb->p_enc[0];
    uint8_t *p_dst = mb->p_rec[0];
    uint8_t *nnz = nnz_of(h);
    const int i_qp = mb->i_qp;

    if (mb->b_lossless)
    {
        if (mb->b_transform_8x8)
            for (int q = 0; q < 4; q++)
            {
                int nz = h->zigzag.sub_8x8(h->residual.luma8x8[q], p_src + fenc_offset8(q), p_dst + fdec_offset8(q));
                set_nnz_8x8(h, q, nz);
                mb->i_cbp_luma |= nz << q;
            }
        else
            for (int i = 0; i < 16; i++)
            {
                int nz = h->zigzag.sub_4x4(h->residual.block4x4[i], p_src + ovra_block_fenc_offset[i],
                                           p_dst + ovra_block_fdec_offset[i]);
                nnz[OVRA_CACHE_INDEX[i]] = (uint8_t)nz;
                mb->i_cbp_luma |= nz << (i >> 2);
            }
        return;
    }

    if (mb->b_transform_8x8)
    {
        OVRA_ALIGNED_16(int16_t dct8x8[4][64]);
        // The trellis already weighs levels against their bits, so its 8x8 result is not decimated
        // again. The 4x4 path further down decimates in both cases.
        const int b_decimate = mb->b_dct_decimate && !mb->b_trellis;
        int i_total = 0;
        h->dct.sub16x16_dct8(dct8x8, p_src, p_dst);
        // Counts the blocks handed to denoise_dct: four 8x8 blocks under index 1 here, sixteen 4x4
        // blocks under index 0 below.
        if (mb->b_noise_reduction)
            h->nr_count[1] += 4;
        for (int q = 0; q < 4; q++)
        {
            // Denoising changes the coefficients, so it has to come before they are quantised.
            if (mb->b_noise_reduction)
                h->quant.denoise_dct(dct8x8[q], h->nr_sum[1], h->nr_offset[1], 64);
            if (quant_8x8(h, dct8x8[q], i_qp, 1, 0, q))
            {
                h->zigzag.scan_8x8(h->residual.luma8x8[q], dct8x8[q]);
                if (b_decimate)
                {
                    int i_score = h->quant.decimate_score64(h->residual.luma8x8[q]);
                    i_total += i_score;
                    // A quadrant needs a score of 4 and the whole macroblock a total of 6. Scores
                    // of 5, 0, 0, 0 set bit 0 here, but the total of 5 then clears the pattern
                    // after the loop.
                    if (i_score >= 4)
                        mb->i_cbp_luma |= 1 << q;
                }
                else
                    mb->i_cbp_luma |= 1 << q;
            }
        }
        // Nothing has been added to p_dst so far, so returning here leaves the prediction as the
        // reconstruction.
        if (b_decimate && i_total < 6)
        {
            mb->i_cbp_luma = 0;
            for (int q = 0; q < 4; q++)
                set_nnz_8x8(h, q, 0);
            return;
        }
        // The flags are written from the final pattern, not from the quantiser's result, so a
        // quadrant that fell below its limit gets flags of 0 although its levels were scanned.
        for (int q = 0; q < 4; q++)
        {
            if (mb->i_cbp_luma & (1 << q))
            {
                h->quant.dequant_8x8(dct8x8[q], h->dequant8_mf[1], i_qp);
                h->dct.add8x8_idct8(p_dst + fdec_offset8(q), dct8x8[q]);
                set_nnz_8x8(h, q, 1);
            }
            else
                set_nnz_8x8(h, q, 0);
        }
        return;
    }

    OVRA_ALIGNED_16(int16_t dct4x4[16][16]);
    const int b_decimate = mb->b_dct_decimate;
    int i_total = 0;
    h->dct.sub16x16_dct(dct4x4, p_src, p_dst);
    if (mb->b_noise_reduction)
        h->nr_count[0] += 16;
    for (int q = 0; q < 4; q++)
    {
        int i_score = 0;
        int b_any = 0;
        for (int i = 4 * q; i < 4 * q + 4; i++)
        {
            if (mb->b_noise_reduction)
                h->quant.denoise_dct(dct4x4[i], h->nr_sum[0], h->nr_offset[0], 16);
            int nz = quant_4x4(h, dct4x4[i], i_qp, 1, BLOCK_LUMA_4x4, 0, 0, i);
            nnz[OVRA_CACHE_INDEX[i]] = (uint8_t)nz;
            if (nz)
            {
                b_any = 1;
                h->zigzag.scan_4x4(h->residual.block4x4[i], dct4x4[i]);
                h->quant.dequant_4x4(dct4x4[i], h->dequant4_mf[1], i_qp);
                // Scoring stops at 6 because that is enough both for the quadrant's limit of 4 and
                // for the macroblock's limit of 6.
                if (b_decimate && i_score < 6)
                    i_score += h->quant.decimate_score16(h->residual.block4x4[i]);
            }
        }
        i_total += i_score;
        if (b_decimate)
        {
            // Only the flags and the pattern bit are settled here; the inverse transform waits for
            // the total over all four quadrants.
            if (i_score < 4)
                set_nnz_8x8(h, q, 0);
            else
                mb->i_cbp_luma |= 1 << q;
        }
        else if (b_any)
        {
            // Without decimation nothing can cancel this quadrant later, so it is reconstructed at
            // once.
            h->dct.add8x8_idct(p_dst + fdec_offset8(q), &dct4x4[4 * q]);
            mb->i_cbp_luma |= 1 << q;
        }
    }
    if (b_decimate)
    {
        // A total of 6 does not mean that something is coded: two quadrants scoring 3 each pass
        // this test, yet neither has its bit set, so the loop below adds nothing.
        if (i_total < 6)
        {
            mb->i_cbp_luma = 0;
            for (int q = 0; q < 4; q++)
                set_nnz_8x8(h, q, 0);
        }
        else
            for (int q = 0; q < 4; q++)
                if (mb->i_cbp_luma & (1 << q))
                    h->dct.add8x8_idct(p_dst + fdec_offset8(q), &dct4x4[4 * q]);
    }
}

/* ---- partition encoders of the rate-distortion code ---------------------- */

void ovra_mb_encode_p4x4(ovra_encoder_t *h, int idx)
{
    // Handles one inter 4x4 block whose prediction is already in p_rec. It updates the block's
    // levels, flag and reconstruction but neither decimates nor touches i_cbp_luma, unlike
    // ovra_mb_encode_p8x8.
    ovra_mb_t *mb = &h->mb;
    uint8_t *p_src = mb->p_enc[0] + ovra_block_fenc_offset[idx];
    uint8_t *p_dst = mb->p_rec[0] + ovra_block_fdec_offset[idx];
    uint8_t *nnz = &nnz_of(h)[OVRA_CACHE_INDEX[idx]];

    if (mb->b_lossless)
    {
        *nnz = (uint8_t)h->zigzag.sub_4x4(h->residual.block4x4[idx], p_src, p_dst);
        return;
    }
    OVRA_ALIGNED_16(int16_t dct4x4[16]);
    h->dct.sub4x4_dct(dct4x4, p_src, p_dst);
    int nz = quant_4x4(h, dct4x4, mb->i_qp, 1, BLOCK_LUMA_4x4, 0, 0, idx);
    *nnz = (uint8_t)nz;
    if (nz)
    {
        h->zigzag.scan_4x4(h->residual.block4x4[idx], dct4x4);
        h->quant.dequant_4x4(dct4x4, h->dequant4_mf[1], mb->i_qp);
        h->dct.add4x4_idct(p_dst, dct4x4);
    }
}

// Codes luma quadrant i8 together with the 4x4 block at the same place in each chroma plane, so
// that a partition can be tried without the rest of the macroblock. Chroma DC is left out, and
// only the quadrant's own bit in i_cbp_luma changes.
void ovra_mb_encode_p8x8(ovra_encoder_t *h, int i8)
{
    ovra_mb_t *mb = &h->mb;
    uint8_t *p_src = mb->p_enc[0] + fenc_offset8(i8);
    uint8_t *p_dst = mb->p_rec[0] + fdec_offset8(i8);
    uint8_t *nnz = nnz_of(h);
    const int i_qp = mb->i_qp;
    int b_keep = 0;

    // When b_mc_done is set, the prediction is taken to be in p_rec already.
    if (!mb->b_mc_done)
        ovra_mb_mc_8x8(h, i8);

    if (mb->b_lossless)
    {
        if (mb->b_transform_8x8)
        {
            b_keep = h->zigzag.sub_8x8(h->residual.luma8x8[i8], p_src, p_dst);
            set_nnz_8x8(h, i8, b_keep);
        }
        else
            for (int i = 4 * i8; i < 4 * i8 + 4; i++)
            {
                int nz = h->zigzag.sub_4x4(h->residual.block4x4[i], mb->p_enc[0] + ovra_block_fenc_offset[i],
                                           mb->p_rec[0] + ovra_block_fdec_offset[i]);
                nnz[OVRA_CACHE_INDEX[i]] = (uint8_t)nz;
                b_keep |= nz;
            }
        for (int ch = 0; ch < 2; ch++)
        {
            const int oe = 4 * (i8 & 1) + 4 * (i8 >> 1) * OVRA_MB_ENC_STRIDE;
            const int od = 4 * (i8 & 1) + 4 * (i8 >> 1) * OVRA_MB_REC_STRIDE;
            const int i_blk = 16 + 4 * ch + i8;
            // sub_4x4ac needs a place for the DC; the value is not used afterwards.
            int16_t dc;
            nnz[OVRA_CACHE_INDEX[i_blk]] = (uint8_t)h->zigzag.sub_4x4ac(h->residual.block4x4[i_blk],
                                                                        mb->p_enc[1 + ch] + oe,
                                                                        mb->p_rec[1 + ch] + od, &dc);
        }
    }
    else
    {
        if (mb->b_transform_8x8)
        {
            OVRA_ALIGNED_16(int16_t dct8x8[64]);
            h->dct.sub8x8_dct8(dct8x8, p_src, p_dst);
            if (quant_8x8(h, dct8x8, i_qp, 1, 0, i8))
            {
                h->zigzag.scan_8x8(h->residual.luma8x8[i8], dct8x8);
                // The limit of 4 is the per-quadrant one of mb_encode_inter_luma. The total of 6
                // over the macroblock cannot be tested from a single quadrant.
                if (mb->b_dct_decimate && !mb->b_trellis)
                    b_keep = h->quant.decimate_score64(h->residual.luma8x8[i8]) >= 4;
                else
                    b_keep = 1;
                if (b_keep)
                {
                    h->quant.dequant_8x8(dct8x8, h->dequant8_mf[1], i_qp);
                    h->dct.add8x8_idct8(p_dst, dct8x8);
                }
            }
            set_nnz_8x8(h, i8, b_keep);
        }
        else
        {
            OVRA_ALIGNED_16(int16_t dct4x4[4][16]);
            int i_score = 0;
            int b_any = 0;
            h->dct.sub8x8_dct(dct4x4, p_src, p_dst);
            for (int k = 0; k < 4; k++)
            {
                const int i = 4 * i8 + k;
                int nz = quant_4x4(h, dct4x4[k], i_qp, 1, BLOCK_LUMA_4x4, 0, 0, i);
                nnz[OVRA_CACHE_INDEX[i]] = (uint8_t)nz;
                if (nz)
                {
                    b_any = 1;
                    h->zigzag.scan_4x4(h->residual.block4x4[i], dct4x4[k]);
                    h->quant.dequant_4x4(dct4x4[k], h->dequant4_mf[1], i_qp);
                    if (mb->b_dct_decimate)
                        i_score += h->quant.decimate_score16(h->residual.block4x4[i]);
                }
            }
            // b_any is tested as well because without decimation the score stays 0 and says
            // nothing about whether levels exist.
            b_keep = b_any && (!mb->b_dct_decimate || i_score >= 4);
            if (b_keep)
                h->dct.add8x8_idct(p_dst, dct4x4);
            else
                set_nnz_8x8(h, i8, 0);
        }

        const int i_cqp = mb->i_chroma_qp;
        for (int ch = 0; ch < 2; ch++)
        {
            const int oe = 4 * (i8 & 1) + 4 * (i8 >> 1) * OVRA_MB_ENC_STRIDE;
            const int od = 4 * (i8 & 1) + 4 * (i8 >> 1) * OVRA_MB_REC_STRIDE;
            const int i_blk = 16 + 4 * ch + i8;
            OVRA_ALIGNED_16(int16_t dct4x4[16]);
            h->dct.sub4x4_dct(dct4x4, mb->p_enc[1 + ch] + oe, mb->p_rec[1 + ch] + od);
            // Coding the DC would take the 2x2 transform over all four blocks of the plane, and
            // only one of them is handled here, so just the AC is quantised.
            dct4x4[0] = 0;
            int nz = quant_4x4(h, dct4x4, i_cqp, 3, BLOCK_CHROMA_AC, 0, 1, 0);
            nnz[OVRA_CACHE_INDEX[i_blk]] = (uint8_t)nz;
            if (nz)
            {
                h->zigzag.scan_4x4(h->residual.block4x4[i_blk], dct4x4);
                h->quant.dequant_4x4(dct4x4, h->dequant4_mf[3], i_cqp);
                h->dct.add4x4_idct(mb->p_rec[1 + ch] + od, dct4x4);
            }
        }
    }

    // Replaces bit i8 and keeps the others, so a quadrant can be encoded repeatedly: with i8 = 2
    // and b_keep = 0, pattern 15 becomes 11.
    mb->i_cbp_luma = (mb->i_cbp_luma & ~(1 << i8)) | (b_keep << i8);
    // Set whatever the chroma flags say, so the AC blocks count as present even when all of them
    // are zero.
    mb->i_cbp_chroma = 2;
}

/* ---- lossless predictors ------------------------------------------------- */

/* In a lossless macroblock the reconstruction equals the source, so the
 * vertical and horizontal modes predict each sample from the source sample
 * above or to the left: the source plane shifted by one row or column. */

void ovra_mb_predict_lossless_16x16(ovra_encoder_t *h, int i_mode)
{
    // The copies start one row above or one column left of the macroblock, so they read from the
    // picture plane and not from p_enc. A shift by one column breaks the source alignment, which
    // is why the horizontal mode uses the unaligned copy.
    ovra_mb_t *mb = &h->mb;
    const int stride = mb->i_pic_stride[0];
    if (i_mode == PRED_16x16_V)
        h->mc.copy[PIXEL_16x16](mb->p_rec[0], OVRA_MB_REC_STRIDE, mb->p_enc_plane[0] - stride, stride, 16);
    else if (i_mode == PRED_16x16_H)
        h->mc.copy_16x16_unaligned(mb->p_rec[0], OVRA_MB_REC_STRIDE, mb->p_enc_plane[0] - 1, stride, 16);
    else
        h->predict.predict_16x16[i_mode](mb->p_rec[0]);
}

/* The 8x8 predictors work from the filtered edge, and so does the decoder's
 * sample-wise prediction of a lossless block: only the first row (vertical)
 * or column (horizontal) comes from the edge, every later one from the
 * source sample before it. */
void ovra_mb_predict_lossless_8x8(ovra_encoder_t *h, uint8_t *p_dst, int idx, int i_mode,
                                  const uint8_t edge[OVRA_PRED_8x8_EDGE_SIZE])
{
    ovra_mb_t *mb = &h->mb;
    const int stride = mb->i_pic_stride[0];
    const uint8_t *p_src = mb->p_enc_plane[0] + 8 * (idx & 1) + 8 * (idx >> 1) * stride;
    // Run for each mode: for vertical and horizontal it supplies the first row or column and the
    // rest is overwritten below; for the other modes its output is the final prediction.
    h->predict.predict_8x8[i_mode](p_dst, edge);
    if (i_mode == PRED_4x4_V)
    {
        for (int y = 1; y < 8; y++)
            memcpy(p_dst + y * OVRA_MB_REC_STRIDE, p_src + (y - 1) * stride, 8);
    }
    else if (i_mode == PRED_4x4_H)
    {
        // Column x takes source column x - 1, so 7 samples per row are copied and column 0 keeps
        // the value predicted from the edge.
        for (int y = 0; y < 8; y++)
            memcpy(p_dst + y * OVRA_MB_REC_STRIDE + 1, p_src + y * stride, 7);
    }
}

void ovra_mb_predict_lossless_4x4(ovra_encoder_t *h, uint8_t *p_dst, int idx, int i_mode)
{
    ovra_mb_t *mb = &h->mb;
    const int stride = mb->i_pic_stride[0];
    // 4x4 prediction uses no filtered edge, so the first row or column can come from the shifted
    // source as well and one copy covers the whole block.
    const uint8_t *p_src = mb->p_enc_plane[0] + 4 * block_x[idx] + 4 * block_y[idx] * stride;
    if (i_mode == PRED_4x4_V)
        h->mc.copy[PIXEL_4x4](p_dst, OVRA_MB_REC_STRIDE, p_src - stride, stride, 4);
    else if (i_mode == PRED_4x4_H)
        h->mc.copy[PIXEL_4x4](p_dst, OVRA_MB_REC_STRIDE, p_src - 1, stride, 4);
    else
        h->predict.predict_4x4[i_mode](p_dst);
}

void ovra_mb_predict_lossless_chroma(ovra_encoder_t *h, int i_mode)
{
    ovra_mb_t *mb = &h->mb;
    for (int p = 1; p < 3; p++)
    {
        const int stride = mb->i_pic_stride[p];
        if (i_mode == PRED_CHROMA_V)
            h->mc.copy[PIXEL_8x8](mb->p_rec[p], OVRA_MB_REC_STRIDE, mb->p_enc_plane[p] - stride, stride, 8);
        else if (i_mode == PRED_CHROMA_H)
            h->mc.copy[PIXEL_8x8](mb->p_rec[p], OVRA_MB_REC_STRIDE, mb->p_enc_plane[p] - 1, stride, 8);
        else
            h->predict.predict_8x8c[i_mode](mb->p_rec[p]);
    }
}

/* ---- the whole macroblock ------------------------------------------------ */

/* The edge parts each 8x8 mode reads (OVRA_PRED_FILTER_*). */
static const uint8_t pred8x8_edges[12] = {2, 1, 3, 6, 11, 11, 11, 6, 1, 1, 2, 0};

/* Puts back what the intra analysis saved of all but the last block (see
 * i_intra_reuse). */
static void restore_from_analysis(ovra_encoder_t *h, const uint8_t *pixels, const uint32_t nnz[4], int cbp,
                                  void *levels, const void *coeffs, size_t i_level_bytes)
{
    ovra_mb_t *mb = &h->mb;
    // Copies back all 256 luma samples. The last block among them is not final; the caller
    // predicts and encodes it again afterwards, starting at index 3 for 8x8 or 15 for 4x4.
    h->mc.copy[PIXEL_16x16](mb->p_rec[0], OVRA_MB_REC_STRIDE, pixels, 16, 16);
    for (int y = 0; y < 4; y++)
        ovra_store32(&mb->cache.non_zero_count[12 + OVRA_CACHE_STRIDE * y], nnz[y]);
    mb->i_cbp_luma = cbp;
    // With any other reuse value the levels in h->residual are taken to be still those of the
    // analysis and are left alone.
    if (mb->i_intra_reuse == 2)
        h->mc.memcpy_aligned(levels, coeffs, i_level_bytes);
}

// Without residual the prediction in p_rec is the reconstruction, so only the records need
// clearing. The memset covers the whole flag array and with it the DC flags, so nothing of the
// previous macroblock remains.
static void mb_encode_skip(ovra_encoder_t *h)
{
    ovra_mb_t *mb = &h->mb;
    mb->i_cbp_luma = 0;
    mb->i_cbp_chroma = 0;
    memset(mb->cache.non_zero_count, 0, sizeof(mb->cache.non_zero_count));
    mb->mb_cbp[mb->i_mb_xy] = 0;
}

// Predicts and encodes luma, then chroma, then records the pattern in mb_cbp, and last decides
// whether the result is really a skip. The type can change here both from skip to coded and from
// coded to skip, so code that follows must read i_type again.
void ovra_mb_encode(ovra_encoder_t *h)
{
    ovra_mb_t *mb = &h->mb;
    uint8_t *nnz = nnz_of(h);
    const int i_qp = mb->i_qp;
    int b_force_no_skip = 0;

    mb->i_cbp_luma = 0;
    // Within this code only intra 16x16 and the skip path write the luma DC flag. Cleared here, a
    // flag from an earlier macroblock cannot reach mb_cbp.
    nnz[NNZ_LUMA_DC] = 0;

    if (mb->i_type == OVRA_MB_I_PCM)
    {
        // I_PCM carries the samples themselves, so the source is the reconstruction and no
        // residual is formed.
        h->mc.copy[PIXEL_16x16](mb->p_rec[0], OVRA_MB_REC_STRIDE, mb->p_enc[0], OVRA_MB_ENC_STRIDE, 16);
        h->mc.copy[PIXEL_8x8](mb->p_rec[1], OVRA_MB_REC_STRIDE, mb->p_enc[1], OVRA_MB_ENC_STRIDE, 8);
        h->mc.copy[PIXEL_8x8](mb->p_rec[2], OVRA_MB_REC_STRIDE, mb->p_enc[2], OVRA_MB_ENC_STRIDE, 8);
        return;
    }

    /* A field pair whose two macroblocks are both skipped takes its field
     * flag from its neighbours; the pair below a slice's first macroblock
     * has none, so it must not be skipped there. */
    if (h->sh.b_mbaff && mb->i_mb_xy == h->sh.i_first_mb + mb->i_mb_stride &&
        OVRA_MB_IS_SKIP(mb->mb_types[h->sh.i_first_mb]))
    {
        // Also stops the end of this function from turning the type back into a skip when nothing
        // is coded.
        b_force_no_skip = 1;
        if (mb->i_type == OVRA_MB_P_SKIP)
            mb->i_type = OVRA_MB_P_L0;
        else if (mb->i_type == OVRA_MB_B_SKIP)
            mb->i_type = OVRA_MB_B_DIRECT;
    }

    if (mb->i_type == OVRA_MB_P_SKIP)
    {
        if (!mb->b_mc_done)
            ovra_mb_mc_list0(h, 0, 0, 4, 4);
        mb_encode_skip(h);
        return;
    }
    if (mb->i_type == OVRA_MB_B_SKIP)
    {
        if (!mb->b_mc_done)
            ovra_mb_mc(h);
        mb_encode_skip(h);
        return;
    }

    if (mb->i_type == OVRA_MB_I_16X16)
    {
        mb->b_transform_8x8 = 0;
        if (mb->b_lossless)
            ovra_mb_predict_lossless_16x16(h, mb->i_i16x16_mode);
        else
            h->predict.predict_16x16[mb->i_i16x16_mode](mb->p_rec[0]);
        mb_encode_i16x16(h, i_qp);
    }
    else if (mb->i_type == OVRA_MB_I_8X8)
    {
        OVRA_ALIGNED_16(uint8_t edge[48]);
        int i_first = 0;
        mb->b_transform_8x8 = 1;
        if (mb->i_intra_reuse)
        {
            restore_from_analysis(h, mb->saved_i8x8_pixels, mb->saved_i8x8_nnz, mb->saved_i8x8_cbp,
                                  h->residual.luma8x8, mb->saved_i8x8_coeffs, sizeof(mb->saved_i8x8_coeffs));
            i_first = 3;
        }
        // Each block is encoded before the next one is predicted, because the prediction reads
        // reconstructed neighbours inside the same macroblock.
        for (int i = i_first; i < 4; i++)
        {
            uint8_t *p_dst = mb->p_rec[0] + fdec_offset8(i);
            // Modes are cached per 4x4 block, and the top-left block of the quadrant stands for
            // the whole 8x8 block.
            const int i_mode = mb->cache.intra4x4_pred_mode[OVRA_CACHE_INDEX[4 * i]];
            h->predict.predict_8x8_filter(p_dst, edge, mb->i_neighbour8[i], pred8x8_edges[i_mode]);
            if (mb->b_lossless)
                ovra_mb_predict_lossless_8x8(h, p_dst, i, i_mode, edge);
            else
                h->predict.predict_8x8[i_mode](p_dst, edge);
            ovra_mb_encode_i8x8(h, i, i_qp);
        }
    }
    else if (mb->i_type == OVRA_MB_I_4X4)
    {
        int i_first = 0;
        mb->b_transform_8x8 = 0;
        if (mb->i_intra_reuse)
        {
            restore_from_analysis(h, mb->saved_i4x4_pixels, mb->saved_i4x4_nnz, mb->saved_i4x4_cbp,
                                  h->residual.block4x4, mb->saved_i4x4_coeffs, sizeof(mb->saved_i4x4_coeffs));
            i_first = 15;
        }
        for (int i = i_first; i < 16; i++)
        {
            uint8_t *p_dst = mb->p_rec[0] + ovra_block_fdec_offset[i];
            const int i_mode = mb->cache.intra4x4_pred_mode[OVRA_CACHE_INDEX[i]];
            /* no top-right: the predictors read four copies of the last top sample */
            if ((mb->i_neighbour4[i] & (OVRA_MB_TOP | OVRA_MB_TOPRIGHT)) == OVRA_MB_TOP)
                ovra_store32(p_dst + 4 - OVRA_MB_REC_STRIDE, p_dst[3 - OVRA_MB_REC_STRIDE] * 0x01010101u);
            if (mb->b_lossless)
                ovra_mb_predict_lossless_4x4(h, p_dst, i, i_mode);
            else
                h->predict.predict_4x4[i_mode](p_dst);
            ovra_mb_encode_i4x4(h, i, i_qp);
        }
    }
    else
    {
        if (!mb->b_mc_done)
            ovra_mb_mc(h);
        mb_encode_inter_luma(h);
    }

    const int b_intra = OVRA_MB_IS_INTRA(mb->i_type);
    // Only intra chroma is predicted here; for inter types the motion compensation above has to
    // leave the chroma prediction in p_rec too.
    if (b_intra)
    {
        if (mb->b_lossless)
            ovra_mb_predict_lossless_chroma(h, mb->i_chroma_pred_mode);
        else
        {
            h->predict.predict_8x8c[mb->i_chroma_pred_mode](mb->p_rec[1]);
            h->predict.predict_8x8c[mb->i_chroma_pred_mode](mb->p_rec[2]);
        }
    }
    // The negation yields exactly 0 or 1, which the chroma code needs because it adds this
    // argument to a list index.
    ovra_mb_encode_chroma(h, !b_intra, mb->i_chroma_qp);

    // With CABAC the DC flags go into bits 8 to 10. Luma pattern 15, chroma pattern 2 and DC flags
    // for luma and Cb give 15 + 32 + 3 * 256 = 815.
    int i_dc = 0;
    if (h->param.b_cabac)
        i_dc = nnz[NNZ_LUMA_DC] | nnz[NNZ_CHROMA_DC] << 1 | nnz[NNZ_CHROMA_DC + 1] << 2;
    mb->mb_cbp[mb->i_mb_xy] = (int16_t)(mb->i_cbp_luma | mb->i_cbp_chroma << 4 | i_dc << 8);

    /* Nothing coded at the skip prediction: code it as a skip. */
    if (!b_force_no_skip && !mb->i_cbp_luma && !mb->i_cbp_chroma)
    {
        // A P skip carries no partition, reference or vector, so the macroblock must match what a
        // decoder infers: 16x16, reference 0 and the skip vector. Direct mode already derives its
        // motion, so for it an empty pattern is enough.
        if (mb->i_type == OVRA_MB_P_L0 && mb->i_partition == OVRA_PART_16X16 &&
            ovra_mv_load(mb->cache.mv[0][OVRA_CACHE_INDEX[0]]) == ovra_mv_load(mb->cache.pskip_mv) &&
            mb->cache.ref[0][OVRA_CACHE_INDEX[0]] == 0)
            mb->i_type = OVRA_MB_P_SKIP;
        else if (mb->i_type == OVRA_MB_B_DIRECT)
            mb->i_type = OVRA_MB_B_SKIP;
    }
}
