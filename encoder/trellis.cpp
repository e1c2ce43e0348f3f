/* trellis.cpp: the trellis quantiser, which picks a block's levels by distortion plus CABAC bits. */
#include <utility>

#include "common/common.h"
#include "encoder/bitcount.h"
#include "encoder/cabac_tables.h"
#include "encoder/trellis.h"

/* 453 / 286 / 181 by the parity of the two frequencies (8.8). */
const uint16_t ovra_dct4_weight[16] = {
    453, 286, 453, 286, 286, 181, 286, 181, 453, 286, 453, 286, 286, 181, 286, 181,
};

/* (p[h] * p[v] + 128) >> 8 with p = 256, 241, 324, 241, 256, 241, 324, 241. */
const uint16_t ovra_dct8_weight[64] = {
    256, 241, 324, 241, 256, 241, 324, 241,
    241, 227, 305, 227, 241, 227, 305, 227,
    324, 305, 410, 305, 324, 305, 410, 305,
    241, 227, 305, 227, 241, 227, 305, 227,
    256, 241, 324, 241, 256, 241, 324, 241,
    241, 227, 305, 227, 241, 227, 305, 227,
    324, 305, 410, 305, 324, 305, 410, 305,
    241, 227, 305, 227, 241, 227, 305, 227,
};

namespace {

/* A path of the search: its score, the last entry of its levels in the
 * level tree, and its own copy of the ten coeff_abs_level_minus1 states. */
struct trellis_node_t
{
    int64_t score;
    int level_idx;
    uint8_t cabac_state[10];
};

/* The levels of all paths share one tree: each entry holds a magnitude and
 * the entry of the coefficient after it in scan order (0, the root, ends a
 * chain).  A coefficient adds at most 16 entries, the last significant one
 * at most 2, so 64 coefficients fit. */
struct trellis_level_t
{
    uint16_t abs_level;
    uint16_t next;
};

constexpr int64_t SCORE_UNREACHABLE = (int64_t)1 << 50;
constexpr int LEVEL_TREE_SIZE = 1024;

/* What differs between the block kinds. */
struct trellis_block_t
{
    int16_t *dct;               /* in: coefficients, out: levels (transposed layout) */
    const uint16_t *quant_mf;   /* multiplier by layout position */
    const int *unquant_mf;      /* reconstruction step (8.8) by layout position */
    const int32_t *weight;      /* distortion weight by scan position */
    const uint8_t *scan;        /* layout position of each scan position */
    int i_cat;
    int i_first;                /* 1 for the AC-only blocks */
    int i_count;
    int b_dc;
    int64_t lambda2;
    const int16_t *psy_orig;    /* source transform for the psychovisual term, or null */
    const uint16_t *psy_weight;
    int i_psy_trellis;
};

int trellis_run(ovra_encoder_t *h, const trellis_block_t &b)
{
    const int b_field = h->mb.b_interlaced;
    const uint8_t *S = h->cabac.state;
    const int b_8x8 = b.i_cat == BLOCK_LUMA_8x8;
    const int ctx_sig = ovra_cabac_significant_offset[b_field][b.i_cat];
    const int ctx_last = ovra_cabac_last_offset[b_field][b.i_cat];
    const int ctx_level = ovra_cabac_level_offset[b.i_cat];
    int16_t *dct = b.dct;

    /* The coefficients round to nearest, with no deadzone, so the last
     * significant position is the last one whose rounded level is not 0. */
    int i_last = -1;
    for (int i = b.i_count - 1; i >= b.i_first; i--)
    {
        const int p = b.scan[i];
        if ((uint32_t)((int64_t)dct[p] * b.quant_mf[p] + 32767) >= 65536u)
        {
            i_last = i;
            break;
        }
    }
    if (i_last < 0)
        return 0;

    int abs_coef[64];
    int8_t sign[64];
    for (int i = b.i_first; i <= i_last; i++)
    {
        const int c = dct[b.scan[i]];
        abs_coef[i] = c < 0 ? -c : c;
        sign[i] = c < 0 ? -1 : 1;
    }

    trellis_node_t nodes[2][8];
    trellis_node_t *prev = nodes[0], *cur = nodes[1];
    trellis_level_t tree[LEVEL_TREE_SIZE];
    int i_levels = 1;
    tree[0] = {0, 0};
    cur[0].score = 0;
    cur[0].level_idx = 0;
    memcpy(cur[0].cabac_state, &S[ctx_level], 10);
    for (int j = 1; j < 8; j++)
        cur[j].score = SCORE_UNREACHABLE;

    for (int i = i_last; i >= b.i_first; i--)
    {
        const int p = b.scan[i];
        const int q = (int)(((uint32_t)abs_coef[i] * b.quant_mf[p] + 32768) >> 16);
        /* the final position of a block codes neither flag, and its
         * rounded level is never 0 */
        const int b_final = i == b.i_count - 1;
        const int sig_ctx =
            b_final ? 0 : ctx_sig + (b_8x8 ? ovra_cabac_significant_8x8[b_field][i] : i - b.i_first);

        if (!q)
        {
            /* Zero on every path: only paths that already hold a level
             * pay its significance flag; the distortion is the same on
             * all of them. */
            const uint64_t c0 = ((uint64_t)ovra_cabac_entropy[S[sig_ctx]][0] * (uint64_t)b.lambda2) >> 4;
            for (int j = 1; j < 8; j++)
                if (cur[j].score < SCORE_UNREACHABLE)
                {
                    tree[i_levels] = {0, (uint16_t)cur[j].level_idx};
                    cur[j].level_idx = i_levels++;
                    cur[j].score += (int64_t)c0;
                }
            continue;
        }

        std::swap(prev, cur);
        for (int j = 0; j < 8; j++)
            cur[j].score = SCORE_UNREACHABLE;

        uint32_t sig0 = 0, sig1 = 0, last0 = 0, last1 = 0;
        if (!b_final)
        {
            const int last_ctx = ctx_last + (b_8x8 ? ovra_cabac_last_8x8[i] : i - b.i_first);
            sig0 = ovra_cabac_entropy[S[sig_ctx]][0];
            sig1 = ovra_cabac_entropy[S[sig_ctx]][1];
            last0 = ovra_cabac_entropy[S[last_ctx]][0];
            last1 = ovra_cabac_entropy[S[last_ctx]][1];
        }

        for (int l = q; l >= q - 1; l--)
        {
            const int r = (int)(((int64_t)b.unquant_mf[p] * l + 128) >> 8);
            const int d = abs_coef[i] - r;
            int64_t dist = (int64_t)d * d * b.weight[i];
            if (b.psy_orig && i > 0)
            {
                /* reward the energy the reconstructed block keeps */
                const int rec = b.psy_orig[p] - dct[p] + sign[i] * r;
                dist -= (int64_t)b.psy_weight[p] * b.i_psy_trellis * (rec < 0 ? -rec : rec);
            }

            for (int j = 0; j < 8; j++)
            {
                if (prev[j].score >= SCORE_UNREACHABLE)
                    continue;
                trellis_node_t n = prev[j];
                int k = j;
                if (l > 0 || j > 0)
                {
                    uint32_t bits = l > 0 ? sig1 : sig0;
                    if (l > 0)
                    {
                        bits += j == 0 ? last1 : last0;
                        const int prefix = OVRA_MIN(l - 1, 14);
                        uint8_t *st = &n.cabac_state[ovra_cabac_level1_ctx[j]];
                        bits += ovra_cabac_entropy[*st][prefix > 0];
                        *st = ovra_cabac_transition[*st][prefix > 0];
                        if (prefix > 0)
                        {
                            st = &n.cabac_state[ovra_cabac_levelgt1_ctx[j]];
                            bits += rd_prefix_cost[prefix][*st];
                            *st = rd_prefix_state[prefix][*st];
                            if (l >= 15)
                                bits += 256 * ovra_bs_size_ue((uint32_t)(l - 15));
                            k = ovra_cabac_level_transition[1][j];
                        }
                        else
                        {
                            bits += 256; /* the sign */
                            k = ovra_cabac_level_transition[0][j];
                        }
                    }
                    n.score += (int64_t)(((uint64_t)bits * (uint64_t)b.lambda2) >> 4);
                }
                if (j == 0 && i == 0 && !b.b_dc)
                {
                    /* a block whose only level is its DC reconstructs it
                     * rounded to a multiple of 16 */
                    const int e = dct[p] - ((sign[i] * r + 8) & ~15);
                    n.score += (int64_t)e * e * b.weight[0];
                }
                else
                    n.score += dist;
                if (n.score < cur[k].score)
                {
                    tree[i_levels] = {(uint16_t)l, (uint16_t)n.level_idx};
                    n.level_idx = i_levels++;
                    cur[k] = n;
                }
            }
        }
    }

    int best = 0;
    for (int j = 1; j < 8; j++)
        if (cur[j].score < cur[best].score)
            best = j;
    if (best == 0)
        return 0;

    int i = b.i_first;
    for (int t = cur[best].level_idx; t; t = tree[t].next, i++)
        dct[b.scan[i]] = (int16_t)(tree[t].abs_level * sign[i]);
    for (; i < b.i_count; i++)
        dct[b.scan[i]] = 0;
    return 1;
}

} // namespace

int ovra_trellis_quant_4x4(ovra_encoder_t *h, int16_t dct[16], int i_list, int i_qp, int i_cat, int b_intra,
                           int b_chroma, int idx)
{
    const int b_field = h->mb.b_interlaced;
    const int b_psy = h->mb.i_psy_trellis && i_cat != BLOCK_CHROMA_AC;
    trellis_block_t b;
    b.dct = dct;
    b.quant_mf = h->quant4_mf[i_list][i_qp];
    b.unquant_mf = h->unquant4_mf[i_list][i_qp];
    b.weight = ovra_scan_weights_4x4[b_field];
    b.scan = ovra_scan_order_4x4[b_field];
    b.i_cat = i_cat;
    b.i_first = i_cat == BLOCK_LUMA_AC || i_cat == BLOCK_CHROMA_AC;
    b.i_count = 16;
    b.b_dc = 0;
    b.lambda2 = h->mb.i_trellis_lambda2[b_chroma][b_intra];
    b.psy_orig = b_psy ? h->mb.src_dct4[idx] : nullptr;
    b.psy_weight = ovra_dct4_weight;
    b.i_psy_trellis = h->mb.i_psy_trellis;
    if (trellis_run(h, b))
        return 1;
    memset(dct, 0, 16 * sizeof(int16_t));
    return 0;
}

int ovra_trellis_quant_8x8(ovra_encoder_t *h, int16_t dct[64], int i_list, int i_qp, int b_intra, int idx)
{
    const int b_field = h->mb.b_interlaced;
    trellis_block_t b;
    b.dct = dct;
    b.quant_mf = h->quant8_mf[i_list][i_qp];
    b.unquant_mf = h->unquant8_mf[i_list][i_qp];
    b.weight = ovra_scan_weights_8x8[b_field];
    b.scan = ovra_scan_order_8x8[b_field];
    b.i_cat = BLOCK_LUMA_8x8;
    b.i_first = 0;
    b.i_count = 64;
    b.b_dc = 0;
    b.lambda2 = h->mb.i_trellis_lambda2[0][b_intra];
    b.psy_orig = h->mb.i_psy_trellis ? h->mb.src_dct8[idx] : nullptr;
    b.psy_weight = ovra_dct8_weight;
    b.i_psy_trellis = h->mb.i_psy_trellis;
    return trellis_run(h, b);
}

int ovra_trellis_quant_dc(ovra_encoder_t *h, int16_t *dct, int i_list, int i_qp, int i_cat, int b_intra,
                          int b_chroma)
{
    static const uint8_t chroma_dc_scan[4] = {0, 1, 2, 3};
    const int b_field = h->mb.b_interlaced;
    /* the DC forms quantise every value with the multiplier of position 0
     * halved and reconstruct it with the step doubled */
    uint16_t quant_mf[16];
    int unquant_mf[16];
    int32_t weight[16];
    for (int i = 0; i < 16; i++)
    {
        quant_mf[i] = (uint16_t)(h->quant4_mf[i_list][i_qp][0] >> 1);
        unquant_mf[i] = h->unquant4_mf[i_list][i_qp][0] << 1;
        weight[i] = 256;
    }
    trellis_block_t b;
    b.dct = dct;
    b.quant_mf = quant_mf;
    b.unquant_mf = unquant_mf;
    b.weight = weight;
    b.scan = i_cat == BLOCK_CHROMA_DC ? chroma_dc_scan : ovra_scan_order_4x4[b_field];
    b.i_cat = i_cat;
    b.i_first = 0;
    b.i_count = i_cat == BLOCK_CHROMA_DC ? 4 : 16;
    b.b_dc = 1;
    b.lambda2 = h->mb.i_trellis_lambda2[b_chroma][b_intra];
    b.psy_orig = nullptr;
    b.psy_weight = nullptr;
    b.i_psy_trellis = 0;
    return trellis_run(h, b);
}
