/*
 * analyse.cpp: the macroblock analysis.
 *
 * ovra_mb_analyse decides how the current macroblock is coded and leaves the
 * decision in h->mb; it never writes bits.  This file holds the frame of the
 * decision (QP, lambdas, vector limits, fast-intra and intra-refresh rules,
 * the intra-only path and the common end), the intra mode search, and the
 * cost tables every decision reads: lambda by QP and the motion-vector and
 * reference-index costs built at open.
 *
 * Costs of the searches are a block metric (SAD or SATD, chosen at open)
 * plus lambda times the bits of the choice; a candidate replaces the best
 * only when it is strictly cheaper.
 */
#include <pthread.h>

#include "common/common.h"
#include "common/rectangle.h"
#include "encoder/analyse.h"
#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"
#include "encoder/me.h"
#include "encoder/rdo.h"

/* ---- lambda tables --------------------------------------------------------- */

/* 2^((qp - 12) / 6), rounded, at least 1 */
const uint8_t ovra_qp_lambda[52] = {
    1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,
    2,  2,  2,  2,  3,  3,  3,  4,  4,  4,  5,  6,  6,  7,  8,  9,
    10, 11, 13, 14, 16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57,
    64, 72, 81, 91,
};

/* floor(256 * 0.9 * 2^((qp - 12) / 3)) */
const int32_t ovra_qp_lambda2[52] = {
    14,      18,      22,      28,      36,      45,      57,      72,      91,      115,     145,
    182,     230,     290,     365,     460,     580,     731,     921,     1161,    1462,    1843,
    2322,    2925,    3686,    4644,    5851,    7372,    9289,    11703,   14745,   18578,   23407,
    29491,   37156,   46814,   58982,   74313,   93628,   117964,  148626,  187257,  235929,  297252,
    374514,  471859,  594505,  749029,  943718,  1189010, 1498059, 1887436,
};

// Both rows double about every three QP steps: row 0 holds 740 at QP 12 and 1480 at QP 15.
// analyse_set_qp copies row r into i_trellis_lambda2[x][r], where x is 0 for the luma QP and 1 for
// the chroma QP.
const int32_t ovra_trellis_lambda2[2][52] = {
    {46,      58,      73,      92,      117,     147,     185,     233,     294,     370,     466,
     587,     740,     932,     1174,    1480,    1864,    2349,    2959,    3728,    4697,    5918,
     7457,    9395,    11837,   14914,   18790,   23674,   29828,   37581,   47349,   59656,   75163,
     94699,   119313,  150326,  189399,  238627,  300652,  378798,  477255,  601304,  757596,  954511,
     1202608, 1515192, 1909022, 2405217, 3030384, 3818045, 4810435, 6060769},
    {27,      34,      43,      54,      68,      86,      108,     136,     172,     216,     273,
     343,     433,     545,     687,     865,     1090,    1374,    1731,    2180,    2747,    3461,
     4361,    5494,    6922,    8721,    10988,   13844,   17442,   21976,   27688,   34885,   43953,
     55377,   69771,   87906,   110755,  139543,  175813,  221511,  279087,  351627,  443023,  558174,
     703255,  886046,  1116348, 1406511, 1772093, 2232697, 2813022, 3544186},
};

/* floor(256 * 2^((i - 12) / 3)); the last entry is held at 65535 */
const uint16_t ovra_chroma_ssd_weight[37] = {
    16,    20,    25,    32,    40,    50,    64,    80,    101,   128,   161,   203,   256,
    322,   406,   512,   645,   812,   1024,  1290,  1625,  2048,  2580,  3250,  4096,  5160,
    6501,  8192,  10321, 13003, 16384, 20642, 26007, 32768, 41285, 52015, 65535,
};

/* ---- motion-vector and reference cost tables ------------------------------- */

/* Reference-index costs: lambda times the bits of the index, none with
 * one active reference, one bit with two, ue(v) bits with more.  Built by
 * the compiler: encoders on any thread read it at once and no one writes. */
struct ref_cost_table_t
{
    // Indexed by lambda (0 to 91, the largest value in ovra_qp_lambda), by the class of the active
    // reference count, and by reference index 0 to 32.
    uint16_t t[92][3][33];
};
static constexpr ref_cost_table_t build_ref_cost_table()
{
    ref_cost_table_t c{};
    for (int lambda = 0; lambda < 92; lambda++)
        for (int r = 0; r < 33; r++)
        {
            // For r = 3, v runs 4, 2 and the bits go 1, 3, 5. The longest code, for r = 32, has 11
            // bits, so the largest cost is 91 * 11 = 1001 and fits 16 bits.
            int bits = 1; /* ue(v) of r: 2 floor(log2(r + 1)) + 1 */
            for (int v = r + 1; v > 1; v >>= 1)
                bits += 2;
            c.t[lambda][0][r] = 0;
            c.t[lambda][1][r] = (uint16_t)lambda;
            c.t[lambda][2][r] = (uint16_t)(lambda * bits);
        }
    return c;
}
static constexpr ref_cost_table_t ref_costs = build_ref_cost_table();
// Exposes the table as an array of [3][33] blocks, so callers index it as [lambda][class][ref].
const uint16_t (*const ovra_ref_cost_table)[3][33] = ref_costs.t;

/* Quarter-pel component differences -16384 .. 16384 and full-pel values
 * -4096 .. 4096 (the last never written). */
#define MV_COST_RANGE 16384
// The quarter-pel range divided by 4.
#define MV_COST_FPEL_RANGE 4096

// Builds the vector cost tables for the lambda of one QP; returns 0, or -1 when memory runs out.
// Tables are keyed by lambda, not QP, so QPs that share a lambda share a table: QP 0 to 15 all use
// lambda 1.
int ovra_analyse_init_costs(ovra_encoder_t *h, int qp)
{
    const int lambda = ovra_qp_lambda[qp];
    if (h->mv_cost_tables[lambda])
        return 0;

    uint16_t *p = (uint16_t *)ovra_malloc((2 * MV_COST_RANGE + 1) * sizeof(uint16_t));
    if (!p)
        return -1;
    // The stored pointer addresses the middle of the allocation, so negative differences index it
    // directly. ovra_analyse_free_costs must subtract the same offset again.
    uint16_t *cost = p + MV_COST_RANGE;
    // Stored before the remaining work, so ovra_analyse_free_costs finds it even if a later
    // allocation fails.
    h->mv_cost_tables[lambda] = cost;

    /* cost(d) = (2 log2(|d| + 1) + 0.718 + (d != 0)) * lambda + 0.5, in
     * single precision and in this order, truncated */
    for (int k = 0; k <= MV_COST_RANGE; k++)
    {
        float t;
        if (k == 0)
        {
            t = 0.718f;
            t = t * (float)lambda;
            t = t + 0.5f;
        }
        else
        {
            // With lambda 4, d = 1 gives (2 + 0.718 + 1) * 4 + 0.5 = 15.37, stored as 15, and d =
            // 0 gives 3.37, stored as 3. Reordering these float steps could change the truncated
            // result and with it mode decisions.
            float g = log2f((float)(k + 1));
            t = g + g;
            t = t + 0.718f;
            t = t + 1.0f;
            t = t * (float)lambda;
            t = t + 0.5f;
        }
        // The cost depends on |d| alone, so one pass fills both halves.
        cost[k] = cost[-k] = (uint16_t)(int)t;
    }

    // Only the two exhaustive searches get the full-pel tables.
    if ((h->param.analyse.i_me == OVRA_ME_ESA || h->param.analyse.i_me == OVRA_ME_TESA) &&
        !h->mv_cost_fpel_tables[lambda][0])
    {
        // One table per quarter-pel remainder j: f[i] = cost[4 * i + j], so i = 2 with j = 3 reads
        // cost[11]. A full-pel search can then look up its cost by whole samples.
        for (int j = 0; j < 4; j++)
        {
            uint16_t *f = (uint16_t *)ovra_malloc((2 * MV_COST_FPEL_RANGE + 1) * sizeof(uint16_t));
            if (!f)
                return -1;
            f += MV_COST_FPEL_RANGE;
            h->mv_cost_fpel_tables[lambda][j] = f;
            // The upper end is excluded because 4 * 4096 + j would run past cost for j above 0;
            // the last index read is 4 * 4095 + 3 = 16383.
            for (int i = -MV_COST_FPEL_RANGE; i < MV_COST_FPEL_RANGE; i++)
                f[i] = cost[4 * i + j];
        }
    }
    return 0;
}

void ovra_analyse_free_costs(ovra_encoder_t *h)
{
    for (int i = 0; i < 92; i++)
    {
        // Steps back from the centre to the address that ovra_malloc returned.
        if (h->mv_cost_tables[i])
            ovra_free(h->mv_cost_tables[i] - MV_COST_RANGE);
        // Remainder 0 is allocated first, so an empty first slot means there are none. The inner
        // test covers a set cut short by a failed allocation.
        if (h->mv_cost_fpel_tables[i][0])
            for (int j = 0; j < 4; j++)
                if (h->mv_cost_fpel_tables[i][j])
                    ovra_free(h->mv_cost_fpel_tables[i][j] - MV_COST_FPEL_RANGE);
    }
}

/* ---- per-macroblock set-up ---------------------------------------------------- */

void analyse_set_qp(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i_qp)
{
    ovra_mb_t *mb = &h->mb;
    const int i_chroma_qp = h->chroma_qp_table[i_qp];

    // The QP is kept twice: analyse_qp_rd later moves mb->i_qp, while a->i_qp and the lambdas stay
    // at the value set here.
    a->i_qp = mb->i_qp = i_qp;
    mb->i_chroma_qp = i_chroma_qp;
    a->i_lambda = ovra_qp_lambda[i_qp];
    a->i_lambda2 = ovra_qp_lambda2[i_qp];

    // Governs trellis during the analysis itself; analyse_end sets the flag again for the final
    // coding.
    mb->b_trellis = h->param.analyse.i_trellis > 1 && a->i_rd_level > 0;
    if (h->param.analyse.i_trellis)
    {
        // First index: 0 for the luma QP, 1 for the chroma QP. Second index: the row of the table.
        mb->i_trellis_lambda2[0][0] = ovra_trellis_lambda2[0][i_qp];
        mb->i_trellis_lambda2[0][1] = ovra_trellis_lambda2[1][i_qp];
        mb->i_trellis_lambda2[1][0] = ovra_trellis_lambda2[0][i_chroma_qp];
        mb->i_trellis_lambda2[1][1] = ovra_trellis_lambda2[1][i_chroma_qp];
    }
    mb->i_psy_rd_lambda = a->i_lambda;
    // Equal luma and chroma QPs read entry 12, which is 256, the same neutral weight as without
    // psy. A chroma QP 6 lower reads entry 18, 1024, or four times the weight. The QP difference
    // must stay within -12 to 24.
    mb->i_chroma_ssd_weight = h->param.analyse.b_psy ? ovra_chroma_ssd_weight[i_qp - i_chroma_qp + 12] : 256;
}

// Needs a->i_lambda from analyse_set_qp and tables already built for that lambda by
// ovra_analyse_init_costs.
void analyse_select_cost_tables(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    const int i_active[2] = {h->sh.i_num_ref_idx_l0_active, h->sh.i_num_ref_idx_l1_active};
    a->p_mv_cost = h->mv_cost_tables[a->i_lambda];
    // Maps the active count to the table class: 0 or 1 reference gives class 0, two give 1, three
    // or more give 2.
    for (int l = 0; l < 2; l++)
        a->p_ref_cost[l] = ovra_ref_cost_table[a->i_lambda][ovra_clip3(i_active[l] - 1, 0, 2)];
}

/* A 16x16 block of zero samples at the reconstruction stride: the
 * prediction against which the source's own transforms are taken. */
OVRA_ALIGNED_16(static const uint8_t zero_block[16 * OVRA_MB_REC_STRIDE]) = {0};

void analyse_clear_src_caches(ovra_encoder_t *h, int b_satd)
{
    ovra_mb_t *mb = &h->mb;
    // Covers trellis level 2, where the analysis may run trellis itself. For level 1 analyse_end
    // takes the transform, once the block size is settled.
    if (h->param.analyse.i_trellis == 2 && mb->i_psy_trellis)
    {
        // When the 8x8 transform is enabled the decision may still go either way, so the source is
        // transformed at both sizes.
        if (h->param.analyse.b_8x8dct)
        {
            h->dct.sub16x16_dct8(mb->src_dct8, mb->p_enc[0], zero_block);
            h->dct.sub16x16_dct(mb->src_dct4, mb->p_enc[0], zero_block);
        }
        else if (mb->b_transform_8x8)
            h->dct.sub16x16_dct8(mb->src_dct8, mb->p_enc[0], zero_block);
        else
            h->dct.sub16x16_dct(mb->src_dct4, mb->p_enc[0], zero_block);
    }
    if (mb->i_psy_rd)
    {
        // The caches live in h->mb and would otherwise carry over the previous macroblock's
        // values. The SATD part is cleared on request; the intra-only path asks for it from RD
        // level 2.
        memset(mb->src_hadamard_cache, 0, sizeof(mb->src_hadamard_cache));
        if (b_satd)
            memset(mb->src_satd_cache, 0, sizeof(mb->src_satd_cache));
    }
}

/* ---- intra mode search ---------------------------------------------------------- */

namespace {

/* Candidate lists by neighbour class: 0 left, top and top-left (full list),
 * 1 left and top, 2 top only, 3 left only, 4 none; each ends with -1. */
const int8_t i16x16_modes[5][5] = {
    {PRED_16x16_V, PRED_16x16_H, PRED_16x16_DC, PRED_16x16_P, -1},
    {PRED_16x16_V, PRED_16x16_H, PRED_16x16_DC, -1},
    {PRED_16x16_DC_TOP, PRED_16x16_V, -1},
    {PRED_16x16_DC_LEFT, PRED_16x16_H, -1},
    {PRED_16x16_DC_128, -1},
};
// Order matters: analyse_intra measures the first three entries of classes 0 and 1 in one call and
// resumes at index 3. It recognises those classes by their six or more modes. The same lists serve
// 8x8 blocks.
const int8_t i4x4_modes[5][10] = {
    {PRED_4x4_DC, PRED_4x4_H, PRED_4x4_V, PRED_4x4_DDL, PRED_4x4_DDR, PRED_4x4_VR, PRED_4x4_HD, PRED_4x4_VL,
     PRED_4x4_HU, -1},
    {PRED_4x4_DC, PRED_4x4_H, PRED_4x4_V, PRED_4x4_DDL, PRED_4x4_VL, PRED_4x4_HU, -1},
    {PRED_4x4_DC_TOP, PRED_4x4_V, PRED_4x4_DDL, PRED_4x4_VL, -1},
    {PRED_4x4_DC_LEFT, PRED_4x4_H, PRED_4x4_HU, -1},
    {PRED_4x4_DC_128, -1},
};
// Class 4 alone has a single mode; analyse_intra_rd_refine tests list[1] to see that there is
// nothing to choose from.
const int8_t chroma_modes[5][5] = {
    {PRED_CHROMA_V, PRED_CHROMA_H, PRED_CHROMA_DC, PRED_CHROMA_P, -1},
    {PRED_CHROMA_V, PRED_CHROMA_H, PRED_CHROMA_DC, -1},
    {PRED_CHROMA_DC_TOP, PRED_CHROMA_V, -1},
    {PRED_CHROMA_DC_LEFT, PRED_CHROMA_H, -1},
    {PRED_CHROMA_DC_128, -1},
};

/* Bits of each mode's ue() code (the DC variants code as DC). */
const uint8_t i16x16_mode_bits[7] = {1, 3, 3, 5, 3, 3, 3};
const uint8_t chroma_mode_bits[7] = {3, 3, 1, 5, 1, 1, 1};

/* Early-exit factors by sub-pel refinement level. */
const uint8_t fast_intra_factor_16x16[11] = {2, 2, 2, 3, 3, 4, 4, 4, 4, 4, 4};
// In quarters of the inter cost, whereas the 16x16 factors are in halves: 4 here means 1.0 times
// and 6 means 1.5 times, while 4 in the table above means 2.0 times.
const uint8_t intra_factor_8x8[11] = {4, 4, 4, 5, 5, 5, 6, 6, 6, 6, 6};

/* Extrapolation of an 8x8 search that stopped after block 0, 1 or 2. */
const int16_t i8x8_extrapolate[3] = {1024, 512, 341};

/* The full list needs all three edges: under constrained intra an intra
 * top-left block says nothing about an inter left or top neighbour. */
inline int neighbour_class(int i_neighbour)
{
    // With left and top present but not top-left the result is 1, which drops the modes that need
    // the corner. A lone top-left neighbour counts as none and gives 4.
    const int lt = i_neighbour & (OVRA_MB_LEFT | OVRA_MB_TOP);
    if (lt == (OVRA_MB_LEFT | OVRA_MB_TOP))
        return (i_neighbour & OVRA_MB_TOPLEFT) ? 0 : 1;
    return lt == OVRA_MB_TOP ? 2 : lt == OVRA_MB_LEFT ? 3 : 4;
}

/* The standard's code of a 4x4/8x8 mode: the DC variants are DC. */
inline int pred4x4_code(int m) { return m < 0 ? -1 : m > 8 ? PRED_4x4_DC : m; }

/* The predicted 4x4/8x8 mode of a block from its left and top neighbours
 * in the cache; DC when either is unavailable. */
inline int predicted_mode(ovra_encoder_t *h, int idx)
{
    // The smaller code of the two neighbours wins, and an unavailable one reads as -1, which makes
    // the minimum negative. Codes 1 and 4 predict 1; -1 and 4 predict DC. The cache must already
    // hold the modes chosen for earlier blocks of this macroblock.
    const int8_t *modes = h->mb.cache.intra4x4_pred_mode;
    const int pos = OVRA_CACHE_INDEX[idx];
    const int m = OVRA_MIN(pred4x4_code(modes[pos - 1]), pred4x4_code(modes[pos - OVRA_CACHE_STRIDE]));
    return m < 0 ? PRED_4x4_DC : m;
}

// Quarter 3 lies at 8 + 8 * stride. The source and the reconstruction use different strides, hence
// two functions.
inline int fenc_offset8(int q) { return 8 * (q & 1) + 8 * (q >> 1) * OVRA_MB_ENC_STRIDE; }
inline int fdec_offset8(int q) { return 8 * (q & 1) + 8 * (q >> 1) * OVRA_MB_REC_STRIDE; }

inline int intra_partition_allowed(ovra_encoder_t *h, unsigned int flag)
{
    if (flag == OVRA_ANALYSE_I8X8 && !h->pps->b_transform_8x8_mode)
        return 0;
    const unsigned int flags = h->sh.i_type == OVRA_SLICE_TYPE_I ? h->param.analyse.intra : h->param.analyse.inter;
    return (flags & flag) != 0;
}

// Writes the prediction into the reconstruction plane, from which the callers then measure it; it
// overwrites what was there.
void predict_16x16(ovra_encoder_t *h, int i_mode)
{
    if (h->mb.b_lossless)
        ovra_mb_predict_lossless_16x16(h, i_mode);
    else
        h->predict.predict_16x16[i_mode](h->mb.p_rec[0]);
}

// Both chroma planes take the same mode, since one mode is coded for the pair.
void predict_chroma(ovra_encoder_t *h, int i_mode)
{
    if (h->mb.b_lossless)
        ovra_mb_predict_lossless_chroma(h, i_mode);
    else
    {
        h->predict.predict_8x8c[i_mode](h->mb.p_rec[1]);
        h->predict.predict_8x8c[i_mode](h->mb.p_rec[2]);
    }
}

// edge must come from predict_8x8_filter for this same block; the lossy predictors read their
// neighbours from it and not from the picture.
void predict_8x8(ovra_encoder_t *h, uint8_t *p_dst, int idx, int i_mode, const uint8_t *edge)
{
    if (h->mb.b_lossless)
        ovra_mb_predict_lossless_8x8(h, p_dst, idx, i_mode, edge);
    else
        h->predict.predict_8x8[i_mode](p_dst, edge);
}

// The lossy predictors read neighbouring samples around p_dst, so fill_topright_4x4 has to run
// first.
void predict_4x4(ovra_encoder_t *h, uint8_t *p_dst, int idx, int i_mode)
{
    if (h->mb.b_lossless)
        ovra_mb_predict_lossless_4x4(h, p_dst, idx, i_mode);
    else
        h->predict.predict_4x4[i_mode](p_dst);
}

/* The samples right of a 4x4 block's top edge, where the top-right block
 * is not available: four copies of the last top sample. */
inline void fill_topright_4x4(ovra_encoder_t *h, uint8_t *p_dst, int idx)
{
    // A top sample of 0x80 becomes 0x80808080. With no top block nothing is written, because the
    // lists for those classes hold no mode that reads above the block.
    if ((h->mb.i_neighbour4[idx] & (OVRA_MB_TOP | OVRA_MB_TOPRIGHT)) == OVRA_MB_TOP)
        ovra_store32(p_dst + 4 - OVRA_MB_REC_STRIDE, p_dst[3 - OVRA_MB_REC_STRIDE] * 0x01010101u);
}

inline void set_cache_mode_8x8(ovra_encoder_t *h, int idx, int i_mode)
{
    // Index 4 * idx is the first 4x4 block of the quarter. All four entries are written, so a
    // neighbour finds the mode whichever 4x4 position it looks at.
    int8_t *p = &h->mb.cache.intra4x4_pred_mode[OVRA_CACHE_INDEX[4 * idx]];
    p[0] = p[1] = p[OVRA_CACHE_STRIDE] = p[OVRA_CACHE_STRIDE + 1] = (int8_t)i_mode;
}

/* What the encoder may reuse when the searched type is chosen: the luma
 * reconstruction, the luma non-zero flags, the cbp and (reuse level 2) the
 * levels of all blocks but the last. */
void save_for_reuse(ovra_encoder_t *h, uint8_t *pixels, uint32_t nnz[4], int *cbp, void *coeffs,
                    const void *levels, size_t i_level_bytes)
{
    ovra_mb_t *mb = &h->mb;
    // The search does not code its last block, so that block's area holds merely the prediction
    // tried last.
    h->mc.copy[PIXEL_16x16](pixels, 16, mb->p_rec[0], OVRA_MB_REC_STRIDE, 16);
    // Copies one row of four luma flags at a time; the cache is wider than the macroblock, hence
    // the stride.
    for (int y = 0; y < 4; y++)
        nnz[y] = ovra_load32(&mb->cache.non_zero_count[12 + OVRA_CACHE_STRIDE * y]);
    *cbp = mb->i_cbp_luma;
    if (mb->i_intra_reuse == 2)
        h->mc.memcpy_aligned(coeffs, levels, i_level_bytes);
}

} // namespace

// Searches 16x16, then 8x8, then 4x4 and leaves modes and costs in a. i_satd_inter is the best
// inter cost and drives the early exits; OVRA_COST_MAX says there is none. A size that is skipped
// or abandoned keeps OVRA_COST_MAX. The reconstruction area serves as scratch space and is
// overwritten.
void analyse_intra(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i_satd_inter)
{
    ovra_mb_t *mb = &h->mb;
    const int lambda = a->i_lambda;
    const int b_b_slice = h->sh.i_type == OVRA_SLICE_TYPE_B;
    // The three-mode comparisons make their own predictions, which are not the lossless ones, so
    // lossless goes through the one-by-one loop.
    const int b_x3 = !mb->b_lossless;
    // Keeps the level within the 11 entries of the early-exit tables.
    const int i_subpel = ovra_clip3(mb->i_subpel_refine, 0, 10);
    uint8_t *p_src = mb->p_enc[0];
    uint8_t *p_dst = mb->p_rec[0];

    /* A macroblock may be searched twice (intra refresh, the thread-range
     * recovery): what this search skips must not keep the last one's cost. */
    a->i_cost_i8x8 = a->i_cost_i4x4 = OVRA_COST_MAX;

    /* ---- 16x16 ---- */
    for (int i = 0; i < 7; i++)
        a->i_cost_i16x16_mode[i] = OVRA_COST_MAX;
    {
        const int i_class = neighbour_class(mb->i_neighbour_intra);
        const int8_t *list = i16x16_modes[i_class];
        // The combined call measures V, H and DC in that order; plane is not part of it and is
        // predicted and measured separately.
        if (b_x3 && i_class == 0 && h->pixel.intra_mb_cmp_x3_16x16)
        {
            int satd[3];
            h->pixel.intra_mb_cmp_x3_16x16(p_src, p_dst, satd);
            a->i_cost_i16x16_mode[PRED_16x16_V] = satd[0] + lambda * i16x16_mode_bits[PRED_16x16_V];
            a->i_cost_i16x16_mode[PRED_16x16_H] = satd[1] + lambda * i16x16_mode_bits[PRED_16x16_H];
            a->i_cost_i16x16_mode[PRED_16x16_DC] = satd[2] + lambda * i16x16_mode_bits[PRED_16x16_DC];
            predict_16x16(h, PRED_16x16_P);
            a->i_cost_i16x16_mode[PRED_16x16_P] =
                h->pixel.mb_cmp[PIXEL_16x16](p_src, OVRA_MB_ENC_STRIDE, p_dst, OVRA_MB_REC_STRIDE) +
                lambda * i16x16_mode_bits[PRED_16x16_P];
        }
        else
            for (const int8_t *m = list; *m >= 0; m++)
            {
                predict_16x16(h, *m);
                a->i_cost_i16x16_mode[*m] =
                    h->pixel.mb_cmp[PIXEL_16x16](p_src, OVRA_MB_ENC_STRIDE, p_dst, OVRA_MB_REC_STRIDE) +
                    lambda * i16x16_mode_bits[*m];
            }
        a->i_cost_i16x16 = OVRA_COST_MAX;
        // The comparison is strict, so on a tie the mode listed first stays.
        for (const int8_t *m = list; *m >= 0; m++)
            if (a->i_cost_i16x16_mode[*m] < a->i_cost_i16x16)
            {
                a->i_cost_i16x16 = a->i_cost_i16x16_mode[*m];
                a->i_mode_i16x16 = *m;
            }
        // Intra types cost nine more bits in a B slice. The amount is the same for each mode, so
        // it is added after the choice; the 8x8 and 4x4 costs start with it too.
        if (b_b_slice)
            a->i_cost_i16x16 += 9 * lambda;
    }

    // With factor 4 and an inter cost of 1000, a 16x16 cost above 2000 ends the search, and the
    // smaller sizes keep OVRA_COST_MAX. The product is taken in 64 bits because the inter cost may
    // be OVRA_COST_MAX.
    if (a->b_fast_intra &&
        a->i_cost_i16x16 > (int)(((int64_t)fast_intra_factor_16x16[i_subpel] * i_satd_inter) >> 1))
        return;

    /* ---- 8x8 ---- */
    if (intra_partition_allowed(h, OVRA_ANALYSE_I8X8))
    {
        OVRA_ALIGNED_16(uint8_t edge[48]);
        // If the macroblock metric is SATD, 8x8 blocks are measured with the 8x8 form of it,
        // matching the transform they would use; otherwise the plain metric applies.
        const int b_satd8 = h->pixel.mb_cmp[PIXEL_16x16] == h->pixel.satd[PIXEL_16x16];
        const ovra_pixel_cmp_t cmp8 = b_satd8 ? h->pixel.satd8[PIXEL_8x8] : h->pixel.mb_cmp[PIXEL_8x8];
        // With RD the full cost is wanted for the later comparison, so nothing cuts the search
        // short. Without RD it may stop once it cannot beat the best type so far.
        const int i_thresh = a->i_rd_level > 0 ? OVRA_COST_MAX : OVRA_MIN(a->i_cost_i16x16, i_satd_inter);
        // Mode bits are split up: one bit per block is prepaid here, three are added per block
        // below, and the predicted mode gets those three back. With lambda 4 and a SATD of 100, a
        // block adds 100 for the predicted mode and 112 for another.
        int64_t i_cost = 4 * lambda + (b_b_slice ? 9 * lambda : 0);
        int idx;

        // Modes that are not tried must read as OVRA_COST_MAX, because analyse_intra_rd_refine
        // picks its candidates from this array.
        for (int m = 0; m < 12; m++)
            for (int k = 0; k < 4; k++)
                a->i_cost_i8x8_mode[m][k] = OVRA_COST_MAX;
        // Starts empty so that after the loop it describes the blocks coded here, not an earlier
        // trial.
        mb->i_cbp_luma = 0;
        for (idx = 0;; idx++)
        {
            uint8_t *p_src_by = p_src + fenc_offset8(idx);
            uint8_t *p_dst_by = p_dst + fdec_offset8(idx);
            // Depends on set_cache_mode_8x8 having stored the modes of the earlier quarters.
            const int i_pred = predicted_mode(h, 4 * idx);
            const int8_t *list = i4x4_modes[neighbour_class(mb->i_neighbour8[idx])];
            int i_best = OVRA_COST_MAX;

            // The filtered edge is the same for all modes of the block, so it is made once, before
            // the loop.
            h->predict.predict_8x8_filter(p_dst_by, edge, mb->i_neighbour8[idx],
                                          OVRA_PRED_FILTER_LEFT | OVRA_PRED_FILTER_TOP | OVRA_PRED_FILTER_TOPRIGHT);
            for (const int8_t *m = list; *m >= 0; m++)
            {
                // A negative best means the predicted mode fitted to within its three-bit bonus,
                // which is good enough below RD level 2. From level 2 the loop goes on, since the
                // refinement needs a cost for each mode.
                if (i_best < 0 && a->i_rd_level < 2)
                    break;
                predict_8x8(h, p_dst_by, idx, *m, edge);
                int i_satd = cmp8(p_src_by, OVRA_MB_ENC_STRIDE, p_dst_by, OVRA_MB_REC_STRIDE);
                if (pred4x4_code(*m) == i_pred)
                    i_satd -= 3 * lambda;
                // Stores the full price, one bit for the predicted mode and four for another,
                // without the offsets used in the running sum.
                a->i_cost_i8x8_mode[*m][idx] = i_satd + 4 * lambda;
                if (i_satd < i_best)
                {
                    i_best = i_satd;
                    a->i_mode_i8x8[idx] = *m;
                }
            }
            i_cost += i_best + 3 * lambda;
            // Quarter 3 leaves before being coded, since nothing in this search predicts from it.
            // Leaving with a smaller idx marks the search as incomplete.
            if (idx == 3 || i_cost > i_thresh)
                break;

            /* code this block so that the next one predicts from it */
            predict_8x8(h, p_dst_by, idx, a->i_mode_i8x8[idx], edge);
            ovra_mb_encode_i8x8(h, idx, a->i_qp);
            set_cache_mode_8x8(h, idx, a->i_mode_i8x8[idx]);
        }

        // Reached with idx 3 even when the total passed the threshold, as the cost is then
        // complete and can be kept.
        if (idx == 3)
        {
            a->i_cost_i8x8 = (int)i_cost;
            a->i_cbp_i8x8 = mb->i_cbp_luma;
            if (mb->i_intra_reuse)
                save_for_reuse(h, mb->saved_i8x8_pixels, mb->saved_i8x8_nnz, &mb->saved_i8x8_cbp,
                               mb->saved_i8x8_coeffs, h->residual.luma8x8, sizeof(mb->saved_i8x8_coeffs));
        }
        else
            i_cost = (i_cost * i8x8_extrapolate[idx]) >> 8;

        // An unfinished total was scaled up to four blocks: 500 after block 0 becomes 500 * 1024
        // >> 8 = 2000. With factor 5 and an inter cost of 1000, 4x4 is skipped when the better
        // intra figure exceeds 1250. The estimate stays local, and a->i_cost_i8x8 remains
        // OVRA_COST_MAX.
        if (OVRA_MIN(i_cost, (int64_t)a->i_cost_i16x16) > (((int64_t)intra_factor_8x8[i_subpel] * i_satd_inter) >> 2))
            return;
    }

    /* ---- 4x4 ---- */
    if (intra_partition_allowed(h, OVRA_ANALYSE_I4X4))
    {
        int64_t i_thresh = OVRA_MIN3(a->i_cost_i8x8, a->i_cost_i16x16, i_satd_inter);
        // SATD and RD may rank the types differently, so RD allows some slack: a best cost of 800
        // gives a threshold of 1000, or 900 with fast intra.
        if (a->i_rd_level > 0)
            i_thresh = (10 - a->b_fast_intra) * i_thresh / 8;
        // One prepaid mode bit for each of the 16 blocks, plus a fixed 24 lambda against this
        // type.
        int64_t i_cost = 40 * lambda + (b_b_slice ? 9 * lambda : 0);
        const int b_x3_4x4 = b_x3 && h->pixel.intra_mb_cmp_x3_4x4;

        mb->i_cbp_luma = 0;
        for (int idx = 0; idx < 16; idx++)
        {
            uint8_t *p_src_by = p_src + ovra_block_fenc_offset[idx];
            uint8_t *p_dst_by = p_dst + ovra_block_fdec_offset[idx];
            const int i_pred = predicted_mode(h, idx);
            const int8_t *list = i4x4_modes[neighbour_class(mb->i_neighbour4[idx])];
            int i_count = 0;
            while (list[i_count] >= 0)
                i_count++;
            int i_best = OVRA_COST_MAX;
            // A valid default, so a mode is defined even if no candidate improves on the initial
            // best.
            int i_mode = list[0];
            int i_first = 0;
            int b_done = 0;

            fill_topright_4x4(h, p_dst_by, idx);

            // Six or more modes means that both left and top are available, which the combined
            // call relies on.
            if (b_x3_4x4 && i_count >= 6)
            {
                /* the list starts DC, H, V */
                int satd[3];
                h->pixel.intra_mb_cmp_x3_4x4(p_src_by, p_dst_by, satd);
                // satd is ordered V, H, DC, while the list starts DC, H, V; the bonus has to
                // follow the order of satd.
                if (i_pred == PRED_4x4_V)
                    satd[0] -= 3 * lambda;
                else if (i_pred == PRED_4x4_H)
                    satd[1] -= 3 * lambda;
                else if (i_pred == PRED_4x4_DC)
                    satd[2] -= 3 * lambda;
                // Compares in list order, so ties fall to DC, then H, then V, just as they would
                // in the loop below.
                i_best = satd[2];
                i_mode = PRED_4x4_DC;
                if (satd[1] < i_best)
                {
                    i_best = satd[1];
                    i_mode = PRED_4x4_H;
                }
                if (satd[0] < i_best)
                {
                    i_best = satd[0];
                    i_mode = PRED_4x4_V;
                }
                // A cost of zero or less ends the search for this block without trying the
                // directional modes.
                b_done = i_best <= 0;
                i_first = 3;
            }
            if (!b_done)
                for (int i = i_first; i < i_count; i++)
                {
                    const int m = list[i];
                    predict_4x4(h, p_dst_by, idx, m);
                    int i_satd = h->pixel.mb_cmp[PIXEL_4x4](p_src_by, OVRA_MB_ENC_STRIDE, p_dst_by, OVRA_MB_REC_STRIDE);
                    if (pred4x4_code(m) == i_pred)
                    {
                        i_satd -= 3 * lambda;
                        // A predicted mode within its bonus is taken at once, without a comparison
                        // with the best so far.
                        if (i_satd <= 0)
                        {
                            i_best = i_satd;
                            i_mode = m;
                            break;
                        }
                    }
                    if (i_satd < i_best)
                    {
                        i_best = i_satd;
                        i_mode = m;
                    }
                }
            a->i_mode_i4x4[idx] = i_mode;

            i_cost += i_best + 3 * lambda;
            // Gives up as soon as the partial sum is too dear. After block 15 the sum is complete,
            // so it is kept whatever its size.
            if (i_cost > i_thresh && idx < 15)
            {
                a->i_cost_i4x4 = OVRA_COST_MAX;
                return;
            }
            // The area holds the last mode tried, so the winner is predicted again and coded
            // before the next block reads its samples and its mode. Block 15 has no successor and
            // is left uncoded.
            if (idx < 15)
            {
                predict_4x4(h, p_dst_by, idx, i_mode);
                ovra_mb_encode_i4x4(h, idx, a->i_qp);
                mb->cache.intra4x4_pred_mode[OVRA_CACHE_INDEX[idx]] = (int8_t)i_mode;
            }
        }

        // Narrows the 64-bit sum to int without letting it pass OVRA_COST_MAX, which marks a type
        // as unavailable.
        a->i_cost_i4x4 = (int)OVRA_MIN(i_cost, (int64_t)OVRA_COST_MAX);
        if (mb->i_intra_reuse)
            save_for_reuse(h, mb->saved_i4x4_pixels, mb->saved_i4x4_nnz, &mb->saved_i4x4_cbp,
                           mb->saved_i4x4_coeffs, h->residual.block4x4, sizeof(mb->saved_i4x4_coeffs));
    }
}

// Chooses one chroma mode for both planes, by the same metric as luma plus mode bits, and stores
// it in a and in h->mb.
void analyse_intra_chroma(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    // Chroma does not depend on the luma type, so one search per macroblock is enough.
    // analyse_update_cache calls in here for each intra type, and after the first search the calls
    // return here.
    if (a->i_cost_chroma < OVRA_COST_MAX)
        return;

    const int lambda = a->i_lambda;
    const int i_class = neighbour_class(mb->i_neighbour_intra);
    const int8_t *list = chroma_modes[i_class];
    const ovra_pixel_cmp_t cmp = h->pixel.mb_cmp[PIXEL_8x8];
    auto measure = [&]() {
        return cmp(mb->p_enc[1], OVRA_MB_ENC_STRIDE, mb->p_rec[1], OVRA_MB_REC_STRIDE) +
               cmp(mb->p_enc[2], OVRA_MB_ENC_STRIDE, mb->p_rec[2], OVRA_MB_REC_STRIDE);
    };

    for (int i = 0; i < 7; i++)
        a->i_cost_chroma_mode[i] = OVRA_COST_MAX;

    if (!mb->b_lossless && i_class == 0 && h->pixel.intra_mb_cmp_x3_8x8c)
    {
        int satdu[3], satdv[3];
        h->pixel.intra_mb_cmp_x3_8x8c(mb->p_enc[1], mb->p_rec[1], satdu);
        h->pixel.intra_mb_cmp_x3_8x8c(mb->p_enc[2], mb->p_rec[2], satdv);
        // The chroma comparison returns DC, H, V, unlike the 16x16 one with V, H, DC; swapping the
        // indices would silently charge costs to the wrong modes.
        a->i_cost_chroma_mode[PRED_CHROMA_DC] = satdu[0] + satdv[0] + lambda * chroma_mode_bits[PRED_CHROMA_DC];
        a->i_cost_chroma_mode[PRED_CHROMA_H] = satdu[1] + satdv[1] + lambda * chroma_mode_bits[PRED_CHROMA_H];
        a->i_cost_chroma_mode[PRED_CHROMA_V] = satdu[2] + satdv[2] + lambda * chroma_mode_bits[PRED_CHROMA_V];
        predict_chroma(h, PRED_CHROMA_P);
        a->i_cost_chroma_mode[PRED_CHROMA_P] = measure() + lambda * chroma_mode_bits[PRED_CHROMA_P];
    }
    else
        for (const int8_t *m = list; *m >= 0; m++)
        {
            predict_chroma(h, *m);
            a->i_cost_chroma_mode[*m] = measure() + lambda * chroma_mode_bits[*m];
        }

    // Starts from the OVRA_COST_MAX that the entry test guarantees, so the first cheaper mode is
    // taken.
    for (const int8_t *m = list; *m >= 0; m++)
        if (a->i_cost_chroma_mode[*m] < a->i_cost_chroma)
        {
            a->i_cost_chroma = a->i_cost_chroma_mode[*m];
            a->i_mode_chroma = *m;
        }
    mb->i_chroma_pred_mode = a->i_mode_chroma;
}

/* ---- RD refinement of the intra modes ---------------------------------------------------- */

void analyse_intra_rd_refine(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    const int i_lambda2 = a->i_lambda2;
    uint8_t *nnz = mb->cache.non_zero_count;

    /* the encoder may no longer reuse the analysis' blocks */
    mb->i_intra_reuse = 0;

    if (mb->i_type == OVRA_MB_I_16X16)
    {
        // The SATD costs per mode pick the candidates and RD decides. An old mode at 800 admits
        // others up to 900.
        const int i_old = a->i_mode_i16x16;
        const int i_thresh = a->i_cost_i16x16_mode[i_old] * 9 / 8;
        // analyse_intra_rd has already replaced this with an RD cost, so it can be compared with
        // rd_cost_mb.
        int i_best = a->i_cost_i16x16;
        for (const int8_t *m = i16x16_modes[neighbour_class(mb->i_neighbour_intra)]; *m >= 0; m++)
            if (*m != i_old && a->i_cost_i16x16_mode[*m] <= i_thresh)
            {
                // After the loop this holds the last mode tried, not the winner;
                // analyse_update_cache restores it from a->i_mode_i16x16 at the end of the
                // analysis.
                mb->i_i16x16_mode = *m;
                const int i_cost = rd_cost_mb(h, i_lambda2);
                if (i_cost < i_best)
                {
                    i_best = i_cost;
                    a->i_mode_i16x16 = *m;
                }
            }
    }

    /* Chroma: the current mode's reconstruction and residual are those of
     * the last RD cost; once a candidate leaves no chroma residual, the
     * later ones are costed from their prediction alone. */
    {
        const int8_t *list = chroma_modes[neighbour_class(mb->i_neighbour_intra)];
        const int i_thresh = a->i_cost_chroma * 5 / 4;
        // The longest list has four modes and the current one is left out, so at most three
        // entries are used.
        int8_t cand[4];
        int i_cand = 0;
        if (list[1] >= 0)
            for (const int8_t *m = list; *m >= 0; m++)
                if (*m != a->i_mode_chroma && a->i_cost_chroma_mode[*m] < i_thresh)
                    cand[i_cand++] = *m;
        if (i_cand)
        {
            // Chroma is quantised at its own QP, so its rate is weighed by the lambda of that QP.
            const int i_lambda2c = ovra_qp_lambda2[mb->i_chroma_qp];
            // Costing a candidate changes i_cbp_chroma, so the winner's value is carried along and
            // written back after the loop.
            int i_best_cbp = mb->i_cbp_chroma;
            uint64_t i_best = rd_cost_chroma_intra(h, i_lambda2c, a->i_mode_chroma, 0);
            for (int i = 0; i < i_cand; i++)
            {
                predict_chroma(h, cand[i]);
                const uint64_t i_cost = rd_cost_chroma_intra(h, i_lambda2c, cand[i], mb->i_cbp_chroma != 0);
                if (i_cost < i_best)
                {
                    i_best = i_cost;
                    a->i_mode_chroma = cand[i];
                    i_best_cbp = mb->i_cbp_chroma;
                }
            }
            mb->i_chroma_pred_mode = a->i_mode_chroma;
            mb->i_cbp_chroma = i_best_cbp;
        }
    }

    if (mb->i_type == OVRA_MB_I_4X4)
    {
        // Blocks go in coding order and each is settled before the next, which predicts from its
        // samples. Here all listed modes are costed, with no SATD threshold.
        for (int idx = 0; idx < 16; idx++)
        {
            uint8_t *p_dst = mb->p_rec[0] + ovra_block_fdec_offset[idx];
            uint8_t *p_nnz = &nnz[OVRA_CACHE_INDEX[idx]];
            uint64_t i_best = (uint64_t)1 << 60;
            uint32_t rows[4] = {0, 0, 0, 0};
            uint8_t i_nnz = 0;

            fill_topright_4x4(h, p_dst, idx);
            for (const int8_t *m = i4x4_modes[neighbour_class(mb->i_neighbour4[idx])]; *m >= 0; m++)
            {
                predict_4x4(h, p_dst, idx, *m);
                const uint64_t i_cost = rd_cost_i4x4(h, i_lambda2, idx, *m);
                if (i_cost < i_best)
                {
                    i_best = i_cost;
                    a->i_mode_i4x4[idx] = *m;
                    // Keeps the winner's 4x4 reconstruction, one 32-bit word per row, and its
                    // non-zero flag, as the next trial overwrites both.
                    for (int y = 0; y < 4; y++)
                        rows[y] = ovra_load32(p_dst + y * OVRA_MB_REC_STRIDE);
                    i_nnz = *p_nnz;
                }
            }
            /* the last candidate tried need not be the best */
            for (int y = 0; y < 4; y++)
                ovra_store32(p_dst + y * OVRA_MB_REC_STRIDE, rows[y]);
            *p_nnz = i_nnz;
            mb->cache.intra4x4_pred_mode[OVRA_CACHE_INDEX[idx]] = (int8_t)a->i_mode_i4x4[idx];
        }
    }
    else if (mb->i_type == OVRA_MB_I_8X8)
    {
        OVRA_ALIGNED_16(uint8_t edge[48]);
        for (int idx = 0; idx < 4; idx++)
        {
            uint8_t *p_dst = mb->p_rec[0] + fdec_offset8(idx);
            uint8_t *p_nnz = &nnz[OVRA_CACHE_INDEX[4 * idx]];
            // The current mode passes its own threshold, so at least one candidate is costed. A
            // cost of 800 admits modes up to 1100.
            const int i_thresh = a->i_cost_i8x8_mode[a->i_mode_i8x8[idx]][idx] * 11 / 8;
            uint64_t i_best = (uint64_t)1 << 60;
            int i_best_cbp = a->i_cbp_i8x8;
            uint8_t bottom[8] = {0}, right[7] = {0};
            uint16_t nnz_rows[2] = {0, 0};

            h->predict.predict_8x8_filter(p_dst, edge, mb->i_neighbour8[idx],
                                          OVRA_PRED_FILTER_LEFT | OVRA_PRED_FILTER_TOP | OVRA_PRED_FILTER_TOPRIGHT);
            for (const int8_t *m = i4x4_modes[neighbour_class(mb->i_neighbour8[idx])]; *m >= 0; m++)
            {
                if (a->i_cost_i8x8_mode[*m][idx] > i_thresh)
                    continue;
                predict_8x8(h, p_dst, idx, *m, edge);
                // Costing a block alters the cbp, so each trial starts again from the value left
                // by the blocks settled so far.
                mb->i_cbp_luma = a->i_cbp_i8x8;
                const uint64_t i_cost = rd_cost_i8x8(h, i_lambda2, idx, *m);
                if (i_cost < i_best)
                {
                    i_best = i_cost;
                    a->i_mode_i8x8[idx] = *m;
                    i_best_cbp = mb->i_cbp_luma;
                    /* only the edges later blocks predict from */
                    memcpy(bottom, p_dst + 7 * OVRA_MB_REC_STRIDE, 8);
                    // Only the left quarters have a neighbour to their right inside the
                    // macroblock. Seven samples are enough, because the eighth of the column is in
                    // the bottom row.
                    if (!(idx & 1))
                        for (int y = 0; y < 7; y++)
                            right[y] = p_dst[7 + y * OVRA_MB_REC_STRIDE];
                    // The quarter's four flags lie in two cache rows, two bytes in each.
                    nnz_rows[0] = ovra_load16(p_nnz);
                    nnz_rows[1] = ovra_load16(p_nnz + OVRA_CACHE_STRIDE);
                }
            }
            // Passes the winner's cbp on as the starting point of the next quarter.
            a->i_cbp_i8x8 = i_best_cbp;
            memcpy(p_dst + 7 * OVRA_MB_REC_STRIDE, bottom, 8);
            if (!(idx & 1))
                for (int y = 0; y < 7; y++)
                    p_dst[7 + y * OVRA_MB_REC_STRIDE] = right[y];
            ovra_store16(p_nnz, nnz_rows[0]);
            ovra_store16(p_nnz + OVRA_CACHE_STRIDE, nnz_rows[1]);
            set_cache_mode_8x8(h, idx, a->i_mode_i8x8[idx]);
        }
    }
}

/* ---- cache update ----------------------------------------------------------------- */

void analyse_update_cache(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    ovra_mb_cache_t *c = &mb->cache;

    // Copies the decision from a into the cache of h->mb, where the RD cost, motion compensation
    // and coding steps take it from. It must run again after the type or its vectors change.
    switch (mb->i_type)
    {
    case OVRA_MB_I_4X4:
        for (int i = 0; i < 16; i++)
            c->intra4x4_pred_mode[OVRA_CACHE_INDEX[i]] = (int8_t)a->i_mode_i4x4[i];
        analyse_intra_chroma(h, a);
        break;
    case OVRA_MB_I_8X8:
        for (int i = 0; i < 4; i++)
            set_cache_mode_8x8(h, i, a->i_mode_i8x8[i]);
        analyse_intra_chroma(h, a);
        break;
    case OVRA_MB_I_16X16:
        mb->i_i16x16_mode = a->i_mode_i16x16;
        analyse_intra_chroma(h, a);
        break;
    case OVRA_MB_I_PCM:
        break;
    // A skip uses reference 0 and the predicted skip vector for the whole macroblock.
    case OVRA_MB_P_SKIP:
        mb->i_partition = OVRA_PART_16X16;
        ovra_fill_rectangle(&c->ref[0][OVRA_CACHE_INDEX[0]], 4, 4, 1, 0);
        ovra_fill_rectangle(&c->mv[0][OVRA_CACHE_INDEX[0]], 4, 4, 4, ovra_mv_load(c->pskip_mv));
        break;
    case OVRA_MB_P_L0:
        switch (mb->i_partition)
        {
        case OVRA_PART_16X16:
            // The sizes are in 4x4 blocks: 4 by 4 covers the macroblock. References take one byte
            // per block and vectors four, two 16-bit components.
            ovra_fill_rectangle(&c->ref[0][OVRA_CACHE_INDEX[0]], 4, 4, 1, (uint8_t)a->l0.me16x16.i_ref);
            ovra_fill_rectangle(&c->mv[0][OVRA_CACHE_INDEX[0]], 4, 4, 4, ovra_mv_load(a->l0.me16x16.mv));
            break;
        case OVRA_PART_16X8:
            // 4x4 block 8 opens the lower half, so 8 * i is the first block of half i.
            for (int i = 0; i < 2; i++)
            {
                ovra_fill_rectangle(&c->ref[0][OVRA_CACHE_INDEX[8 * i]], 4, 2, 1, (uint8_t)a->l0.me16x8[i].i_ref);
                ovra_fill_rectangle(&c->mv[0][OVRA_CACHE_INDEX[8 * i]], 4, 2, 4, ovra_mv_load(a->l0.me16x8[i].mv));
            }
            break;
        case OVRA_PART_8X16:
            // 4x4 block 4 opens the right half, so 4 * i is the first block of half i.
            for (int i = 0; i < 2; i++)
            {
                ovra_fill_rectangle(&c->ref[0][OVRA_CACHE_INDEX[4 * i]], 2, 4, 1, (uint8_t)a->l0.me8x16[i].i_ref);
                ovra_fill_rectangle(&c->mv[0][OVRA_CACHE_INDEX[4 * i]], 2, 4, 4, ovra_mv_load(a->l0.me8x16[i].mv));
            }
            break;
        default:
            ovra_log(h, OVRA_LOG_ERROR, "internal error P_L0 and partition=%d\n", mb->i_partition);
            break;
        }
        break;
    case OVRA_MB_P_8X8:
        for (int k = 0; k < 4; k++)
            analyse_cache_p8x8(h, a, k);
        break;
    case OVRA_MB_B_DIRECT:
    case OVRA_MB_B_SKIP:
        // Direct prediction may differ by quarter, so references and vectors of both lists are
        // filled in 2 by 2 blocks from the values prepared in the cache.
        mb->i_partition = c->direct_partition;
        for (int i8 = 0; i8 < 4; i8++)
        {
            const int pos = OVRA_CACHE_INDEX[4 * i8];
            for (int l = 0; l < 2; l++)
            {
                ovra_fill_rectangle(&c->ref[l][pos], 2, 2, 1, (uint8_t)c->direct_ref[l][i8]);
                ovra_fill_rectangle(&c->mv[l][pos], 2, 2, 4, ovra_mv_load(c->direct_mv[l][i8]));
            }
        }
        break;
    default:
        // The remaining types belong to B slices; a false return means that function did not
        // recognise the type either.
        if (!analyse_update_cache_b(h, a))
            ovra_log(h, OVRA_LOG_ERROR, "internal error (invalid MB type)\n");
        break;
    }
}

/* ---- frame-thread row check -------------------------------------------------------- */

/* With frame threads a vector must not reach reference rows that their
 * thread has not finished.  The row limits (analyse_mv_limits) bound every
 * search, predicted, skip and direct vector by i_mv_max_thread, in the
 * macroblock's own units (field rows and field vectors for a field
 * macroblock), so this only catches what slipped past them.  It runs on
 * the final decision, never on the candidates that the RD steps try, and
 * compares with the row's limit, not with what the reference threads have
 * finished by now, so it does not make the stream depend on thread timing.
 * Such a macroblock becomes intra 16x16; the caller updates the cache for
 * the new type.  Returns whether it did. */
static int analyse_thread_check(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    ovra_mb_cache_t *c = &mb->cache;
    // A single frame thread has no rows to wait for, and intra macroblocks read no reference
    // frame.
    if (h->i_thread_frames <= 1 || OVRA_MB_IS_INTRA(mb->i_type))
        return 0;

    // The upper bound evaluates to 1 in B slices and 0 otherwise, so list 1 is looked at only
    // where it exists.
    for (int l = 0; l <= (h->sh.i_type == OVRA_SLICE_TYPE_B); l++)
        for (int i = 0; i < 16; i++)
        {
            const int i_cache = OVRA_CACHE_INDEX[i];
            const int i_ref = c->ref[l][i_cache];
            const int i_mvy = c->mv[l][i_cache][1];
            // A negative reference means this block does not use the list, and its vector is then
            // irrelevant.
            if (i_ref < 0 || i_mvy <= mb->i_mv_max_thread)
                continue;

            ovra_log(h, OVRA_LOG_WARNING, "internal error (MV out of thread range)\n");
            ovra_log(h, OVRA_LOG_DEBUG, "mb type: %d \n", mb->i_type);
            ovra_log(h, OVRA_LOG_DEBUG, "mv: l%dr%d (%d,%d) \n", l, i_ref, c->mv[l][i_cache][0], i_mvy);
            ovra_log(h, OVRA_LOG_DEBUG, "limit: %d \n", mb->mv_max_spel[1]);
            ovra_log(h, OVRA_LOG_DEBUG, "mb_xy: %d,%d \n", mb->i_mb_x, mb->i_mb_y);
            ovra_log(h, OVRA_LOG_DEBUG, "thread limit: %d \n", mb->i_mv_max_thread);
            ovra_log(h, OVRA_LOG_WARNING, "recovering by using intra mode\n");

            /* Only what is read before the cache save needs resetting: the
             * coder predicts an intra macroblock afresh and reads none of
             * its partition, references, vectors or vector differences,
             * and the cache save writes an intra macroblock's for the
             * deblocking and the neighbours.  The 8x8 transform flag of the
             * inter decision is read by the end of the analysis (the
             * trellis's source transform) before the coder clears it. */
            analyse_intra(h, a, OVRA_COST_MAX);
            // Takes 16x16 without comparing costs, because that search runs first and has a mode
            // for any set of neighbours.
            mb->i_type = OVRA_MB_I_16X16;
            mb->b_transform_8x8 = 0;
            return 1;
        }
    return 0;
}

/* ---- motion-vector limits ------------------------------------------------------------ */

static void analyse_mv_limits(ovra_encoder_t *h)
{
    ovra_mb_t *mb = &h->mb;
    // Vector limits are in quarter samples, while the range parameter is in whole ones.
    const int F = 4 * h->param.analyse.i_mv_range;
    const int W = mb->i_mb_width;

    // A macroblock is 64 quarter samples wide, so vectors may reach 24 samples outside the
    // picture: in column 0 the minimum is -96, and in the last column the maximum is 64 + 32 = 96.
    mb->mv_min[0] = -64 * mb->i_mb_x - 96;
    mb->mv_max[0] = 64 * (W - mb->i_mb_x) + 32;
    mb->mv_min_spel[0] = OVRA_MAX(mb->mv_min[0], -F);
    mb->mv_max_spel[0] = OVRA_MIN(mb->mv_max[0], F - 1);
    if (h->sh.i_type == OVRA_SLICE_TYPE_P && h->param.b_intra_refresh && h->i_ref0 > 0)
    {
        // Keeps vectors within the columns that reference 0 has refreshed, less 12 quarter
        // samples, three whole ones, for the interpolation filter. With last column 10 and
        // macroblock column 6 the limit is 640 - 12 - 384 = 244, or 61 samples. It applies left of
        // the current refresh band, where unrefreshed samples would undo the refresh.
        const int m = 64 * h->ref_list0[0]->i_refresh_last_col - 12 - 64 * mb->i_mb_x;
        if (m > 0 && mb->i_mb_x < h->fdec->i_refresh_first_col)
            mb->mv_max_spel[0] = OVRA_MIN(mb->mv_max_spel[0], m);
    }
    // Full-pel limits stay inside the sub-pel ones by a margin, leaving room for refinement around
    // the best full-pel position.
    mb->mv_min_fpel[0] = (mb->mv_min_spel[0] >> 2) + OVRA_ME_FPEL_MARGIN;
    mb->mv_max_fpel[0] = (mb->mv_max_spel[0] >> 2) - OVRA_ME_FPEL_MARGIN;

    if (mb->i_mb_x != 0)
        return;

    /* the vertical limits hold for the whole row */
    const int b_mbaff = h->sh.b_mbaff;
    // With MBAFF rows are counted in macroblock pairs, so both members of a pair get the same
    // limits.
    const int y = mb->i_mb_y >> b_mbaff;
    const int Hr = mb->i_mb_height >> b_mbaff;
    int R = F;

    if (h->i_thread_frames > 1)
    {
        const int pix_y = 16 * (mb->i_mb_y | mb->b_interlaced);
        // The row that each reference must have finished before this row is searched; the wait
        // below blocks until then.
        const int target = pix_y + h->param.analyse.i_mv_range_thread;
        for (int l = h->sh.i_type == OVRA_SLICE_TYPE_B ? 1 : 0; l >= 0; l--)
        {
            const int n = l ? h->i_ref1 : h->i_ref0;
            ovra_frame_t **list = l ? h->ref_list1 : h->ref_list0;
            for (int i = 0; i < n; i++)
            {
                // A list entry may stand for another frame through source, and it is that frame's
                // progress that counts.
                ovra_frame_t *f = list[i]->source ? list[i]->source : list[i];
                const int i_done = ovra_frame_wait_lines(f, target);
                // R ends up as the fewest finished rows below this macroblock over all references.
                R = OVRA_MIN(R, i_done - pix_y);
            }
        }
        // How far the other threads happen to be varies between runs, so deterministic mode uses
        // the fixed range. The waits above were made for that range, so those rows are there.
        if (h->param.b_deterministic)
            R = h->param.analyse.i_mv_range_thread;
        // A field macroblock counts every second row, so the distance halves.
        if (mb->b_interlaced)
            R >>= 1;
        mb->i_mv_max_thread = 4 * R - mb->i_mv_thread_test_cut;
        // Comes after R is known, because the searches may read weighted rows down to that limit.
        ovra_analyse_weight_ref_rows(h, pix_y + R);
    }

    mb->mv_min[1] = -64 * y - 96;
    mb->mv_max[1] = 64 * (Hr - y) + 32;
    mb->mv_min_spel[1] = OVRA_MAX(mb->mv_min[1], -F);
    // Without frame threads R equals F, so the last term has no effect.
    mb->mv_max_spel[1] = OVRA_MIN3(mb->mv_max[1], F - 1, 4 * R);
    mb->mv_min_fpel[1] = (mb->mv_min_spel[1] >> 2) + OVRA_ME_FPEL_MARGIN;
    mb->mv_max_fpel[1] = (mb->mv_max_spel[1] >> 2) - OVRA_ME_FPEL_MARGIN;
}

void ovra_analyse_weight_ref_rows(ovra_encoder_t *h, int i_end)
{
    // Finds the first weighted reference; if there is none, no weighted rows are needed.
    int j = 0;
    while (j < h->i_ref0 && !h->sh.weight[j][0].weightfn)
        j++;
    if (j >= h->i_ref0)
        return;

    ovra_frame_t *ref = h->ref_list0[j];
    const int P = 32 << h->param.b_interlaced;
    // Rows are counted from the top of the padding, P rows above the picture. With i_end 100 and P
    // 32 the count is 148, which ends before picture row 116; the cap is the picture plus padding
    // on both sides.
    const int i_new = OVRA_MIN(i_end + 16 + P, ref->i_lines[0] + 2 * P);
    const int i_done = h->fenc->i_weighted_lines;
    // One counter serves all weighted references, so the loop below must bring each of them to the
    // same row.
    h->fenc->i_weighted_lines = i_new;
    if (i_new == i_done)
        return;

    const int stride = ref->i_stride[0];
    // Starts at the first row not yet done and 32 samples left of the picture; the width of 64
    // extra samples covers both side margins.
    const ptrdiff_t offset = (ptrdiff_t)(i_done - P) * stride - 32;
    for (int k = j; k < h->i_ref0; k++)
        if (h->sh.weight[k][0].weightfn)
            ovra_weight_plane(h, h->fenc->weighted_luma[k] + offset, stride, ref->plane[0] + offset, stride,
                              ref->i_width[0] + 64, i_new - i_done, &h->sh.weight[k][0]);
}

/* ---- the decision ---------------------------------------------------------------------- */

/* The 8x8 transform by type: 0 never, 1 allowed, 2 only when every
 * sub-partition is 8x8. */
static const uint8_t transform_8x8_allowed[OVRA_MB_TYPE_COUNT] = {0, 0, 0, 0, 1, 2, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0};

static int transform_8x8_ok(ovra_encoder_t *h)
{
    const int t = transform_8x8_allowed[h->mb.i_type];
    // Reads the four one-byte sub-partition codes in a single comparison.
    if (t == 2)
        return ovra_load32(h->mb.i_sub_partition) == 0x03030303u; /* all OVRA_SUB_L0_8X8 */
    return t;
}

/* ---- rate-distortion steps ------------------------------------------------------------ */

void analyse_intra_rd(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i_thresh)
{
    // Replaces the SATD costs of the types within i_thresh by RD costs and rules out the others
    // with OVRA_COST_MAX, so that the caller does not compare the two scales. mb->i_type is left
    // at the last type tried, so the caller has to set it.
    ovra_mb_t *mb = &h->mb;
    if (a->i_cost_i16x16 <= i_thresh)
    {
        // rd_cost_mb prices whatever h->mb describes, so the type and the cache have to be in
        // place first.
        mb->i_type = OVRA_MB_I_16X16;
        analyse_update_cache(h, a);
        a->i_cost_i16x16 = rd_cost_mb(h, a->i_lambda2);
    }
    else
        a->i_cost_i16x16 = OVRA_COST_MAX;

    // The second test matters when i_thresh is itself OVRA_COST_MAX: a type whose search was
    // abandoned has no complete set of modes to code.
    if (a->i_cost_i4x4 <= i_thresh && a->i_cost_i4x4 < OVRA_COST_MAX)
    {
        mb->i_type = OVRA_MB_I_4X4;
        analyse_update_cache(h, a);
        a->i_cost_i4x4 = rd_cost_mb(h, a->i_lambda2);
    }
    else
        a->i_cost_i4x4 = OVRA_COST_MAX;

    if (a->i_cost_i8x8 <= i_thresh && a->i_cost_i8x8 < OVRA_COST_MAX)
    {
        mb->i_type = OVRA_MB_I_8X8;
        analyse_update_cache(h, a);
        a->i_cost_i8x8 = rd_cost_mb(h, a->i_lambda2);
        // Keeps the cbp of this trial, from which the 8x8 refinement starts.
        a->i_cbp_i8x8 = mb->i_cbp_luma;
    }
    else
        a->i_cost_i8x8 = OVRA_COST_MAX;
}

void analyse_transform_rd(ovra_encoder_t *h, ovra_mb_analysis_t *a, int *i_satd, int *i_rd)
{
    ovra_mb_t *mb = &h->mb;
    // Leaves both costs alone when the stream or the partitioning does not permit the 8x8
    // transform.
    if (!h->param.analyse.b_8x8dct || !h->pps->b_transform_8x8_mode || !transform_8x8_ok(h))
        return;

    analyse_update_cache(h, a);
    // Tries the size not currently chosen; the flag is flipped back below if that proves dearer.
    mb->b_transform_8x8 ^= 1;
    const int i_rd8 = rd_cost_mb(h, a->i_lambda2);
    // The SATD cost is scaled by the same ratio, so that later SATD thresholds see the gain: 1000
    // with RD falling from 400 to 300 becomes 750.
    if (*i_rd >= i_rd8)
    {
        /* a tie keeps the flipped size */
        if (*i_rd > 0)
            *i_satd = (int)((int64_t)*i_satd * i_rd8 / *i_rd);
        *i_rd = i_rd8;
    }
    else
        mb->b_transform_8x8 ^= 1;
}

void analyse_rd_refine(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i_cost)
{
    ovra_mb_t *mb = &h->mb;
    ovra_mb_cache_t *c = &mb->cache;
    const int i_lambda2 = a->i_lambda2;
    const int i_type = mb->i_type;

    if (OVRA_MB_IS_INTRA(i_type))
    {
        // I_PCM has no prediction mode to refine.
        if (i_type != OVRA_MB_I_PCM)
            analyse_intra_rd_refine(h, a);
        return;
    }
    // The refinements work on the cache, so it must first show the chosen partition and vectors.
    analyse_update_cache(h, a);

    if (i_type == OVRA_MB_P_L0)
    {
        if (mb->i_partition == OVRA_PART_16X16)
        {
            ovra_fill_rectangle(&c->ref[0][OVRA_CACHE_INDEX[0]], 4, 4, 1, (uint8_t)a->l0.me16x16.i_ref);
            // Swaps the SATD cost of the search for the known RD cost, which puts the starting
            // point on the scale of the refinement.
            a->l0.me16x16.cost = i_cost;
            ovra_me_refine_qpel_rd(h, &a->l0.me16x16, i_lambda2, 0, 0);
        }
        else if (mb->i_partition == OVRA_PART_16X8)
        {
            // Multiplying by 0x01010101 writes the code into all four one-byte entries.
            ovra_store32(mb->i_sub_partition, 0x01010101u * OVRA_SUB_L0_8X8);
            ovra_fill_rectangle(&c->ref[0][OVRA_CACHE_INDEX[0]], 4, 2, 1, (uint8_t)a->l0.me16x8[0].i_ref);
            ovra_fill_rectangle(&c->ref[0][OVRA_CACHE_INDEX[8]], 4, 2, 1, (uint8_t)a->l0.me16x8[1].i_ref);
            ovra_me_refine_qpel_rd(h, &a->l0.me16x8[0], i_lambda2, 0, 0);
            // The last two arguments are the first 4x4 block of the part and the list: block 8
            // starts the lower half, and 0 is list 0.
            ovra_me_refine_qpel_rd(h, &a->l0.me16x8[1], i_lambda2, 8, 0);
        }
        else if (mb->i_partition == OVRA_PART_8X16)
        {
            ovra_store32(mb->i_sub_partition, 0x01010101u * OVRA_SUB_L0_8X8);
            ovra_fill_rectangle(&c->ref[0][OVRA_CACHE_INDEX[0]], 2, 4, 1, (uint8_t)a->l0.me8x16[0].i_ref);
            ovra_fill_rectangle(&c->ref[0][OVRA_CACHE_INDEX[4]], 2, 4, 1, (uint8_t)a->l0.me8x16[1].i_ref);
            ovra_me_refine_qpel_rd(h, &a->l0.me8x16[0], i_lambda2, 0, 0);
            ovra_me_refine_qpel_rd(h, &a->l0.me8x16[1], i_lambda2, 4, 0);
        }
    }
    else if (i_type == OVRA_MB_P_8X8)
    {
        for (int k = 0; k < 4; k++)
            switch (mb->i_sub_partition[k])
            {
            case OVRA_SUB_L0_8X8:
                ovra_me_refine_qpel_rd(h, &a->l0.me8x8[k], i_lambda2, 4 * k, 0);
                break;
            case OVRA_SUB_L0_8X4:
                ovra_me_refine_qpel_rd(h, &a->l0.me8x4[k][0], i_lambda2, 4 * k, 0);
                // Within a quarter the second 8x4 part starts at its third 4x4 block; for 4x8
                // below it is the second.
                ovra_me_refine_qpel_rd(h, &a->l0.me8x4[k][1], i_lambda2, 4 * k + 2, 0);
                break;
            case OVRA_SUB_L0_4X8:
                ovra_me_refine_qpel_rd(h, &a->l0.me4x8[k][0], i_lambda2, 4 * k, 0);
                ovra_me_refine_qpel_rd(h, &a->l0.me4x8[k][1], i_lambda2, 4 * k + 1, 0);
                break;
            case OVRA_SUB_L0_4X4:
                for (int j = 0; j < 4; j++)
                    ovra_me_refine_qpel_rd(h, &a->l0.me4x4[k][j], i_lambda2, 4 * k + j, 0);
                break;
            default:
                break;
            }
    }
    else if (i_type >= OVRA_MB_B_L0_L0 && i_type <= OVRA_MB_B_8X8)
    {
        // The weight of a bidirectional pair depends on both references, so it is looked up from
        // the two vectors being refined.
        auto weight = [&](const ovra_me_t &m0, const ovra_me_t &m1) { return mb->bipred_weight[m0.i_ref][m1.i_ref]; };
        /* the lists a half's sub-partition code uses: 0 list 0, 1 list 1, 2 both */
        auto pred_of = [](int s) { return s == OVRA_SUB_L0_8X8 ? 0 : s == OVRA_SUB_L1_8X8 ? 1 : 2; };
        if (i_type == OVRA_MB_B_8X8)
        {
            for (int k = 0; k < 4; k++)
            {
                // A quarter with another code, such as direct, matches no branch and keeps its
                // vectors.
                const int s = mb->i_sub_partition[k];
                if (s == OVRA_SUB_L0_8X8)
                    ovra_me_refine_qpel_rd(h, &a->l0.me8x8[k], i_lambda2, 4 * k, 0);
                else if (s == OVRA_SUB_L1_8X8)
                    ovra_me_refine_qpel_rd(h, &a->l1.me8x8[k], i_lambda2, 4 * k, 1);
                else if (s == OVRA_SUB_BI_8X8)
                    ovra_me_refine_bidir_rd(h, &a->l0.me8x8[k], &a->l1.me8x8[k],
                                            weight(a->l0.me8x8[k], a->l1.me8x8[k]), k, i_lambda2);
            }
        }
        else if (mb->i_partition == OVRA_PART_16X16)
        {
            if (i_type == OVRA_MB_B_L0_L0)
            {
                a->l0.me16x16.cost = i_cost;
                ovra_me_refine_qpel_rd(h, &a->l0.me16x16, i_lambda2, 0, 0);
            }
            else if (i_type == OVRA_MB_B_L1_L1)
            {
                a->l1.me16x16.cost = i_cost;
                ovra_me_refine_qpel_rd(h, &a->l1.me16x16, i_lambda2, 0, 1);
            }
            else if (i_type == OVRA_MB_B_BI_BI)
                ovra_me_refine_bidir_rd(h, &a->l0.bi16x16, &a->l1.bi16x16, weight(a->l0.bi16x16, a->l1.bi16x16), 0,
                                        i_lambda2);
        }
        else if (mb->i_partition == OVRA_PART_16X8)
        {
            for (int i = 0; i < 2; i++)
            {
                // The upper half covers quarters 0 and 1, the lower 2 and 3.
                mb->i_sub_partition[2 * i] = mb->i_sub_partition[2 * i + 1] = (uint8_t)a->i_part16x8[i];
                // A code that is neither pure list 0 nor pure list 1 counts as bidirectional.
                const int i_pred = pred_of(a->i_part16x8[i]);
                if (i_pred == 0)
                    ovra_me_refine_qpel_rd(h, &a->l0.me16x8[i], i_lambda2, 8 * i, 0);
                else if (i_pred == 1)
                    ovra_me_refine_qpel_rd(h, &a->l1.me16x8[i], i_lambda2, 8 * i, 1);
                else
                    ovra_me_refine_bidir_rd(h, &a->l0.me16x8[i], &a->l1.me16x8[i],
                                            weight(a->l0.me16x8[i], a->l1.me16x8[i]), 2 * i, i_lambda2);
            }
        }
        else if (mb->i_partition == OVRA_PART_8X16)
        {
            for (int i = 0; i < 2; i++)
            {
                // The left half covers quarters 0 and 2, the right 1 and 3.
                mb->i_sub_partition[i] = mb->i_sub_partition[i + 2] = (uint8_t)a->i_part8x16[i];
                const int i_pred = pred_of(a->i_part8x16[i]);
                if (i_pred == 0)
                    ovra_me_refine_qpel_rd(h, &a->l0.me8x16[i], i_lambda2, 4 * i, 0);
                else if (i_pred == 1)
                    ovra_me_refine_qpel_rd(h, &a->l1.me8x16[i], i_lambda2, 4 * i, 1);
                else
                    ovra_me_refine_bidir_rd(h, &a->l0.me8x16[i], &a->l1.me8x16[i],
                                            weight(a->l0.me8x16[i], a->l1.me8x16[i]), i, i_lambda2);
            }
        }
    }
}

/* Searches a better QP for the finished decision: up (only when something
 * is coded) and down from the analysis QP, each direction stopping after
 * more than f steps that are no cheaper than the step before, then the
 * previous macroblock's QP.  Every cost uses the analysis lambda. */
void analyse_qp_rd(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    const int i_qp_min = h->param.rc.i_qp_min, i_qp_max = h->param.rc.i_qp_max;
    // Moves the QPs in h->mb and leaves the lambdas alone, so that costs at different QPs remain
    // comparable.
    auto set_qp = [&](int qp) {
        mb->i_qp = qp;
        mb->i_chroma_qp = h->chroma_qp_table[qp];
    };
    auto rd = [&]() { return rd_cost_mb(h, a->i_lambda2); };

    const int i_orig = mb->i_qp;
    const int i_last = mb->i_last_qp;
    int i_best_qp = i_orig;
    const int i_orig_cost = rd();
    int i_best_cost = i_orig_cost;
    // Read right after the cost at the original QP, since each later trial replaces the entry.
    const int i_orig_cbp = mb->mb_cbp[mb->i_mb_xy];
    int b_last_tried = 0;

    static const int dirs_coded[2] = {1, -1}, dir_empty[1] = {-1};
    // With no residual left, a higher QP has nothing more to remove, so only the way down is
    // tried.
    const int *dirs = i_orig_cbp ? dirs_coded : dir_empty;
    const int i_dirs = i_orig_cbp ? 2 : 1;
    for (int di = 0; di < i_dirs; di++)
    {
        const int d = dirs[di];
        // f is 0 to 2: one extra failure is tolerated with psy RD, and one more when the previous
        // macroblock's QP lies in this direction.
        const int f = (mb->i_psy_rd != 0) + ((d < 0 && i_last < i_orig) || (d > 0 && i_last > i_orig));
        int i_failures = 0;
        int i_prev_cost = i_orig_cost;
        int i_known_qp = -1, i_known_cost = OVRA_COST_MAX;
        set_qp(i_orig);

        if (d < 0 && !i_orig_cbp)
        {
            /* try first the lowest QP the failures could reach: if the
             * residual stays empty there, there is nothing to find below */
            const int qp = OVRA_MAX(i_orig - f - 1, i_qp_min);
            // With original QP 30 and f = 1 this tries QP 28 first.
            set_qp(qp);
            i_known_cost = rd();
            if (!mb->mb_cbp[mb->i_mb_xy])
            {
                // The previous QP lies above the tried one, so it counts as covered and is not
                // costed again at the end.
                if (i_last > qp)
                    b_last_tried = 1;
                continue;
            }
            i_known_qp = qp;
            set_qp(i_orig);
        }

        for (int qp = i_orig + d; qp >= i_qp_min && qp <= i_qp_max; qp += d)
        {
            set_qp(qp);
            if (qp == i_last)
                b_last_tried = 1;
            int i_cost;
            if (qp == i_known_qp)
                i_cost = i_known_cost;
            else
            {
                i_cost = rd();
                if (i_cost < i_best_cost)
                {
                    i_best_cost = i_cost;
                    i_best_qp = qp;
                }
            }
            // Compares with the step before, not with the best, and a cheaper step resets the
            // count. With f = 0 the first step that is no cheaper ends the direction.
            i_failures = i_cost < i_prev_cost ? 0 : i_failures + 1;
            i_prev_cost = i_cost;
            if (i_failures > f)
                break;
            // Once the residual has vanished, raising the QP further changes nothing.
            if (d > 0 && !mb->mb_cbp[mb->i_mb_xy])
                break;
        }
    }

    if (!b_last_tried)
    {
        // Repeating the previous macroblock's QP makes the coded QP difference zero, so it is
        // worth a try even outside the range walked.
        set_qp(i_last);
        const int i_cost = rd();
        if (i_cost < i_best_cost)
        {
            i_best_cost = i_cost;
            i_best_qp = i_last;
        }
    }
    // Trials leave h->mb at the last QP tried, so the winner is set explicitly.
    set_qp(i_best_qp);

    // The better transform size may change with the QP, so it is tested once more; the flipped
    // size stays on a tie.
    if (i_best_qp != i_orig && h->param.analyse.b_8x8dct && h->pps->b_transform_8x8_mode && transform_8x8_ok(h))
    {
        mb->b_transform_8x8 ^= 1;
        if (rd() > i_best_cost)
            mb->b_transform_8x8 ^= 1;
    }
}

static void analyse_end(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    analyse_update_cache(h, a);
    // The check may turn the macroblock into intra 16x16, and the cache then has to be filled
    // again for the new type.
    if (analyse_thread_check(h, a))
        analyse_update_cache(h, a);
    // Taken after the thread check, which can change a skip into an intra type.
    const int b_skip = OVRA_MB_IS_SKIP(mb->i_type);

    /* two halves that ended with the same motion are one 16x16 */
    if (a->i_rd_level >= 2 && mb->i_partition != OVRA_PART_16X16)
    {
        // Picks the list when one list predicts the whole macroblock; mixed, bidirectional and 8x8
        // types give -1 and are left as they are.
        const int l = mb->i_type == OVRA_MB_P_L0 || mb->i_type == OVRA_MB_B_L0_L0 ? 0
                      : mb->i_type == OVRA_MB_B_L1_L1                              ? 1
                                                                                   : -1;
        const ovra_mb_cache_t *c = &mb->cache;
        const int i0 = OVRA_CACHE_INDEX[0], i12 = OVRA_CACHE_INDEX[12];
        // Blocks 0 and 12 lie in opposite corner quarters, so one comparison covers 16x8 as well
        // as 8x16.
        if (l >= 0 && ovra_mv_load(c->mv[l][i0]) == ovra_mv_load(c->mv[l][i12]) && c->ref[l][i0] == c->ref[l][i12])
            mb->i_partition = OVRA_PART_16X16;
    }

    /* the QP search; an I_PCM macroblock has no QP to search */
    if (a->i_rd_level == 3 && !b_skip && mb->i_type != OVRA_MB_I_PCM)
        analyse_qp_rd(h, a);

    // Without RD nothing has chosen the transform size yet, so the two SATD forms on the actual
    // inter prediction decide. Intra types do not pass transform_8x8_ok.
    if (a->i_rd_level == 0 && h->pps->b_transform_8x8_mode && !mb->b_lossless && transform_8x8_ok(h))
    {
        ovra_mb_mc(h);
        const int i_c8 = h->pixel.satd8[PIXEL_16x16](mb->p_enc[0], OVRA_MB_ENC_STRIDE, mb->p_rec[0], OVRA_MB_REC_STRIDE);
        const int i_c4 = h->pixel.satd[PIXEL_16x16](mb->p_enc[0], OVRA_MB_ENC_STRIDE, mb->p_rec[0], OVRA_MB_REC_STRIDE);
        // Records that the reconstruction area already holds the inter prediction.
        mb->b_mc_done = 1;
        // A tie keeps the 4x4 transform.
        mb->b_transform_8x8 = i_c8 < i_c4;
    }

    // From here on the flags describe the final coding: trellis also at level 1, and noise
    // reduction, which was off during the analysis.
    mb->b_trellis = h->param.analyse.i_trellis;
    mb->b_noise_reduction = h->param.analyse.i_nr != 0;
    // The counterpart of analyse_clear_src_caches for trellis level 1; the transform size is now
    // fixed, so one size is enough.
    if (!b_skip && mb->i_psy_trellis && h->param.analyse.i_trellis == 1)
    {
        if (mb->b_transform_8x8)
            h->dct.sub16x16_dct8(mb->src_dct8, mb->p_enc[0], zero_block);
        else
            h->dct.sub16x16_dct(mb->src_dct4, mb->p_enc[0], zero_block);
    }
    // Blocks coded during the search had neither level-1 trellis nor noise reduction, so they
    // would differ from the final coding and must not be reused.
    if (mb->b_trellis == 1 || mb->b_noise_reduction)
        mb->i_intra_reuse = 0;
}

/* Intra only: the I-slice path and P macroblocks that must be intra. */
static void analyse_intra_only(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;

    if (a->i_rd_level > 0)
        analyse_clear_src_caches(h, a->i_rd_level >= 2);
    // OVRA_COST_MAX stands for no inter candidate.
    analyse_intra(h, a, OVRA_COST_MAX);
    if (a->i_rd_level > 0)
        analyse_intra_rd(h, a, OVRA_COST_MAX);

    // Strict comparisons keep 16x16 on a tie, then 4x4 before 8x8.
    int i_cost = a->i_cost_i16x16;
    mb->i_type = OVRA_MB_I_16X16;
    if (a->i_cost_i4x4 < i_cost)
    {
        i_cost = a->i_cost_i4x4;
        mb->i_type = OVRA_MB_I_4X4;
    }
    if (a->i_cost_i8x8 < i_cost)
    {
        i_cost = a->i_cost_i8x8;
        mb->i_type = OVRA_MB_I_8X8;
    }
    // i_cost is not lowered here; analyse_rd_refine returns at once for I_PCM, so the old value
    // goes unused.
    if (a->i_cost_pcm < i_cost)
        mb->i_type = OVRA_MB_I_PCM;
    if (a->i_rd_level >= 2)
        analyse_rd_refine(h, a, i_cost);

    analyse_end(h, a);
}

void ovra_mb_analyse(ovra_encoder_t *h)
{
    ovra_mb_t *mb = &h->mb;
    OVRA_ALIGNED_16(ovra_mb_analysis_t analysis);
    ovra_mb_analysis_t *a = &analysis;
    const int i_slice = h->sh.i_type;

    /* 1. QP */
    mb->i_qp = ovra_ratecontrol_frame_qp(h);
    if (h->param.rc.i_aq_mode)
    {
        ovra_ratecontrol_mb_qp(h);
        // A QP one step from the previous macroblock's is not worth coding a difference, so 27
        // after 26 becomes 26. From sub-pel level 10 the QP search weighs that itself.
        if (h->param.analyse.i_subme < 10 && abs(mb->i_qp - mb->i_last_qp) == 1)
            mb->i_qp = mb->i_last_qp;
    }

    /* 2. RD level: B slices need one sub-pel level more */
    {
        const int i_subme = h->param.analyse.i_subme;
        const int s = i_subme - (i_slice == OVRA_SLICE_TYPE_B);
        a->i_rd_level = (s >= 6) + (s >= 8) + (i_subme >= 10);
    }

    /* 3. */
    analyse_set_qp(h, a, mb->i_qp);
    mb->b_transform_8x8 = 0;
    mb->b_noise_reduction = 0;
    // These also act as markers: the chroma search runs only while its cost is OVRA_COST_MAX, and
    // unsearched intra types cannot win.
    a->i_cost_i16x16 = a->i_cost_i8x8 = a->i_cost_i4x4 = a->i_cost_chroma = OVRA_COST_MAX;
    // I_PCM has a fixed size and no distortion, so its RD cost is lambda times bits, rounded from
    // 8 fractional bits. Without RD it could not be compared with SATD costs, so it is excluded
    // there, as it is with psy RD.
    a->i_cost_pcm = a->i_rd_level > 0 && !mb->i_psy_rd
                        ? (int)(((int64_t)a->i_lambda2 * OVRA_PCM_BITS + 128) >> 8)
                        : OVRA_COST_MAX;
    a->b_fast_intra = 0;
    a->b_force_intra = 0;
    a->b_try_skip = 0;
    // Level 2 also keeps the levels of the blocks, level 1 just pixels, flags and cbp. Without RD,
    // reuse is possible only if neither trellis nor noise reduction will change the final coding.
    if (mb->b_lossless)
        mb->i_intra_reuse = 0;
    else if (a->i_rd_level > 0)
        mb->i_intra_reuse = 2;
    else
        mb->i_intra_reuse = !h->param.analyse.i_trellis && !h->param.analyse.i_nr;

    /* 4. vector limits; no inter candidate evaluated yet */
    if (i_slice != OVRA_SLICE_TYPE_I)
    {
        // Must precede the searches in analyse_p and analyse_b, which have to respect these
        // limits.
        analyse_mv_limits(h);
        a->l0.me16x16.cost = a->l0.i_rd16x16 = a->l0.i_cost8x8 = a->l0.i_cost16x8 = a->l0.i_cost8x16 =
            OVRA_COST_MAX;
        if (i_slice == OVRA_SLICE_TYPE_B)
        {
            a->l1.me16x16.cost = a->l1.i_rd16x16 = a->l1.i_cost8x8 = a->l1.i_cost16x8 = a->l1.i_cost8x16 =
                OVRA_COST_MAX;
            a->i_cost_bi16x16 = a->i_cost_direct16x16 = a->i_cost_bi8x8 = OVRA_COST_MAX;
            for (int i = 0; i < 4; i++)
                a->i_cost_direct8x8[i] = OVRA_COST_MAX;
            a->i_cost_bi16x8 = a->i_cost_bi8x16 = OVRA_COST_MAX;
            a->i_rd_bi16x16 = a->i_rd_direct16x16 = a->i_rd_bi16x8 = a->i_rd_bi8x16 = a->i_rd_bi8x8 = OVRA_COST_MAX;
        }
        else if (h->param.analyse.inter & OVRA_ANALYSE_P4X4)
            for (int i = 0; i < 4; i++)
                a->l0.i_cost4x4[i] = a->l0.i_cost8x4[i] = a->l0.i_cost4x8[i] = OVRA_COST_MAX;
    }

    /* 5. fast intra */
    if (i_slice != OVRA_SLICE_TYPE_I && mb->i_mb_xy - h->sh.i_first_mb > 4)
    {
        // At the lowest refinement levels speed decides and the neighbourhood is not examined.
        if (mb->i_subpel_refine <= 2)
            a->b_fast_intra = 1;
        else
        {
            const int *count = h->stats.frame_stats.i_mb_count;
            const int i_intra = count[OVRA_MB_I_4X4] + count[OVRA_MB_I_8X8] + count[OVRA_MB_I_16X16];
            const int nt[4] = {mb->i_mb_type_left, mb->i_mb_type_top, mb->i_mb_type_topleft, mb->i_mb_type_topright};
            int b_intra_near = 0;
            // The intra types form one contiguous range of type values, which this test relies on.
            for (int i = 0; i < 4; i++)
                b_intra_near |= nt[i] >= OVRA_MB_I_4X4 && nt[i] <= OVRA_MB_I_PCM;
            // The macroblock at the same place in the first reference also counts as a neighbour.
            if (i_slice == OVRA_SLICE_TYPE_P && h->i_ref0 > 0)
                b_intra_near |= OVRA_MB_IS_INTRA(h->ref_list0[0]->mb_types[mb->i_mb_xy]);
            // Also requires that at most a third of the macroblocks so far were intra: with 30
            // done, 10 intra still allow the fast path and 11 do not.
            a->b_fast_intra = !b_intra_near && mb->i_mb_xy - h->sh.i_first_mb >= 3 * i_intra;
        }
    }

    /* 6. intra refresh */
    mb->b_mc_done = 0;
    if (i_slice == OVRA_SLICE_TYPE_P && h->param.b_intra_refresh && h->fdec->i_refresh_first_col <= mb->i_mb_x &&
        mb->i_mb_x <= h->fdec->i_refresh_last_col)
    {
        // Columns being refreshed must be coded intra, so the early exits against the inter cost
        // are switched off.
        a->b_force_intra = 1;
        a->b_fast_intra = 0;
    }

    /* 7. by slice type */
    if (i_slice != OVRA_SLICE_TYPE_I)
    {
        // The return value tells how much is left to do: nothing, the whole intra path, or just
        // the common end.
        switch (i_slice == OVRA_SLICE_TYPE_P ? analyse_p(h, a) : analyse_b(h, a))
        {
        case OVRA_ANALYSE_P_DONE:
            /* a skip decided early: its cache is final already, unless the
             * check recodes it, and then the end updates it */
            if (analyse_thread_check(h, a))
                analyse_end(h, a);
            return;
        case OVRA_ANALYSE_P_INTRA:
            analyse_intra_only(h, a);
            return;
        default:
            analyse_end(h, a);
            return;
        }
    }
    analyse_intra_only(h, a);
}
