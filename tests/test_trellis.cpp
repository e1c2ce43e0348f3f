/*
 * The trellis quantiser against the cost it minimises: the levels it
 * picks, costed bin by bin in the coder's context states, must beat plain
 * rounding and come close to the best choice an exhaustive search finds;
 * and the edge cases of empty blocks, dropped lone levels, long levels and
 * the psychovisual term.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/common.h"
#include "encoder/analyse.h"
#include "encoder/bitcount.h"
#include "encoder/cabac_tables.h"
#include "encoder/trellis.h"

namespace {

struct Encoder
{
    ovra_encoder_t *h = nullptr;
    explicit Encoder(int b_field = 0)
    {
        ovra_param_t p;
        ovra_param_default(&p);
        p.i_width = 64;
        p.i_height = 64;
        p.i_threads = 1; p.rc.i_rc_method = OVRA_RC_CQP; p.rc.i_qp_constant = 26; p.i_log_level = OVRA_LOG_NONE;
        p.b_interlaced = b_field;
        h = ovra_encoder_open(&p);
        EXPECT_TRUE(h);
        ovra_cabac_context_init(&h->cabac, OVRA_SLICE_TYPE_P, 26, 0);
        h->mb.b_interlaced = b_field;
        h->mb.i_psy_trellis = 0;
    }
    ~Encoder() { ovra_encoder_close(h); }
    void set_qp(int qp)
    {
        const int cqp = h->chroma_qp_table[qp];
        h->mb.i_trellis_lambda2[0][0] = ovra_trellis_lambda2[0][qp];
        h->mb.i_trellis_lambda2[0][1] = ovra_trellis_lambda2[1][qp];
        h->mb.i_trellis_lambda2[1][0] = ovra_trellis_lambda2[0][cqp];
        h->mb.i_trellis_lambda2[1][1] = ovra_trellis_lambda2[1][cqp];
    }
};

/* What one block kind looks like to the cost model. */
struct Kind
{
    const char *name;
    int i_cat;
    int n;          /* coefficients */
    int first;      /* first coded scan position */
    int b_dc;
    int i_list;
    int b_intra;
    int b_chroma;
};

const Kind kinds[] = {
    {"luma 4x4 inter", BLOCK_LUMA_4x4, 16, 0, 0, 1, 0, 0},
    {"luma 4x4 intra", BLOCK_LUMA_4x4, 16, 0, 0, 0, 1, 0},
    {"luma AC", BLOCK_LUMA_AC, 16, 1, 0, 0, 1, 0},
    {"chroma AC", BLOCK_CHROMA_AC, 16, 1, 0, 3, 0, 1},
    {"luma DC", BLOCK_LUMA_DC, 16, 0, 1, 0, 1, 0},
    {"chroma DC", BLOCK_CHROMA_DC, 4, 0, 1, 2, 1, 1},
    {"luma 8x8 inter", BLOCK_LUMA_8x8, 64, 0, 0, 1, 0, 0},
    {"luma 8x8 intra", BLOCK_LUMA_8x8, 64, 0, 0, 0, 1, 0},
};

struct Model
{
    ovra_encoder_t *h;
    const Kind &k;
    int qp;
    int b_field;

    const uint8_t *scan() const
    {
        static const uint8_t dc2x2[4] = {0, 1, 2, 3};
        if (k.i_cat == BLOCK_CHROMA_DC)
            return dc2x2;
        return k.n == 64 ? ovra_scan_order_8x8[b_field] : ovra_scan_order_4x4[b_field];
    }
    int mf(int p) const
    {
        return k.n == 64 ? h->quant8_mf[k.i_list][qp][p] : k.b_dc ? h->quant4_mf[k.i_list][qp][0] >> 1
                                                                  : h->quant4_mf[k.i_list][qp][p];
    }
    int step(int p) const
    {
        return k.n == 64 ? h->unquant8_mf[k.i_list][qp][p] : k.b_dc ? h->unquant4_mf[k.i_list][qp][0] << 1
                                                                    : h->unquant4_mf[k.i_list][qp][p];
    }
    int weight(int i) const
    {
        return k.b_dc ? 256 : k.n == 64 ? ovra_scan_weights_8x8[b_field][i] : ovra_scan_weights_4x4[b_field][i];
    }
    int64_t lambda() const { return h->mb.i_trellis_lambda2[k.n == 64 ? 0 : k.b_chroma][k.b_intra]; }

    /* Bits (1/256) of levels in scan order, bin by bin in the coder's
     * states as the writer codes them. */
    int64_t bits(const std::vector<int> &lev) const
    {
        uint8_t st[OVRA_CABAC_CONTEXTS];
        memcpy(st, h->cabac.state, sizeof(st));
        int64_t c = 0;
        auto bin = [&](int ctx, int b) {
            c += ovra_cabac_entropy[st[ctx]][b];
            st[ctx] = ovra_cabac_transition[st[ctx]][b];
        };
        const int sig = ovra_cabac_significant_offset[b_field][k.i_cat];
        const int last = ovra_cabac_last_offset[b_field][k.i_cat];
        const int lvl = ovra_cabac_level_offset[k.i_cat];
        int i_last = -1;
        for (int i = k.first; i < k.n; i++)
            if (lev[i])
                i_last = i;
        if (i_last < 0)
            return 0;
        for (int i = k.first; i < k.n - 1; i++)
        {
            const int si = k.n == 64 ? ovra_cabac_significant_8x8[b_field][i] : i - k.first;
            const int li = k.n == 64 ? ovra_cabac_last_8x8[i] : i - k.first;
            bin(sig + si, lev[i] != 0);
            if (lev[i])
            {
                bin(last + li, i == i_last);
                if (i == i_last)
                    break;
            }
        }
        int node = 0;
        for (int i = i_last; i >= k.first; i--)
        {
            const int a = abs(lev[i]);
            if (!a)
                continue;
            if (a > 1)
            {
                bin(lvl + ovra_cabac_level1_ctx[node], 1);
                const int ctx = lvl + ovra_cabac_levelgt1_ctx[node];
                for (int j = 1; j < OVRA_MIN(a - 1, 14); j++)
                    bin(ctx, 1);
                if (a - 1 < 14)
                    bin(ctx, 0);
                else
                    c += 256 * ovra_bs_size_ue(a - 15);
                node = ovra_cabac_level_transition[1][node];
            }
            else
            {
                bin(lvl + ovra_cabac_level1_ctx[node], 0);
                node = ovra_cabac_level_transition[0][node];
            }
            c += 256;
        }
        return c;
    }

    /* Weighted squared error of the reconstruction plus lambda times the
     * bits, in the trellis' units. */
    int64_t cost(const std::vector<int> &coef, const std::vector<int> &lev) const
    {
        const uint8_t *sc = scan();
        int64_t d = 0;
        for (int i = k.first; i < k.n; i++)
        {
            const int p = sc[i];
            const int r = (int)(((int64_t)step(p) * abs(lev[i]) + 128) >> 8);
            const int e = abs(coef[i]) - r;
            d += (int64_t)e * e * weight(i);
        }
        return d + ((bits(lev) * lambda()) >> 4);
    }

    int run(int16_t *dct) const
    {
        if (k.b_dc)
            return ovra_trellis_quant_dc(h, dct, k.i_list, qp, k.i_cat, k.b_intra, k.b_chroma);
        if (k.n == 64)
            return ovra_trellis_quant_8x8(h, dct, k.i_list, qp, k.b_intra, 0);
        return ovra_trellis_quant_4x4(h, dct, k.i_list, qp, k.i_cat, k.b_intra, k.b_chroma, 0);
    }
};

/* A block of transform coefficients that falls off with frequency, as
 * residuals do. */
std::vector<int16_t> random_block(std::mt19937 &rng, const Model &m, int amp)
{
    std::vector<int16_t> dct(m.k.n, 0);
    const uint8_t *sc = m.scan();
    for (int i = m.k.first; i < m.k.n; i++)
    {
        const int a = amp * 4 / (4 + i);
        int v = (int)(rng() % (2 * a + 1)) - a;
        if (rng() % 3 == 0)
            v = 0;
        dct[sc[i]] = (int16_t)v;
    }
    return dct;
}

TEST(Trellis, BeatsRoundingAndNearlyMatchesExhaustiveSearch)
{
    for (int b_field = 0; b_field < 2; b_field++)
    {
        Encoder e(b_field);
        std::mt19937 rng(1234 + b_field);
        for (const Kind &k : kinds)
            for (int qp : {12, 26, 38})
            {
                e.set_qp(qp);
                Model m{e.h, k, qp, b_field};
                int i_exhaustive = 0;
                for (int t = 0; t < 60; t++)
                {
                    const int amp = (int)(rng() % 4 + 1) * m.step(0) / 256 + 1;
                    std::vector<int16_t> dct = random_block(rng, m, amp);
                    std::vector<int> coef(k.n), round(k.n), got(k.n, 0);
                    const uint8_t *sc = m.scan();
                    for (int i = 0; i < k.n; i++)
                    {
                        coef[i] = dct[sc[i]];
                        const int q = (int)(((uint32_t)abs(coef[i]) * m.mf(sc[i]) + 32768) >> 16);
                        round[i] = i < k.first ? 0 : coef[i] < 0 ? -q : q;
                    }
                    std::vector<int16_t> out = dct;
                    const int nz = m.run(out.data());
                    if (nz)
                        for (int i = k.first; i < k.n; i++)
                        {
                            got[i] = out[sc[i]];
                            /* only the rounded level or one less, with the sign kept */
                            const int q = abs(round[i]);
                            EXPECT_TRUE(got[i] == 0 || abs(got[i]) == q || abs(got[i]) == q - 1)
                                << k.name << " qp " << qp << " pos " << i;
                            EXPECT_TRUE(got[i] == 0 || (got[i] < 0) == (coef[i] < 0)) << k.name;
                        }
                    else if (k.n == 16 && !k.b_dc)
                        EXPECT_EQ(out, std::vector<int16_t>(16, 0)) << k.name << ": empty 4x4 is zeroed";
                    else
                        EXPECT_EQ(out, dct) << k.name << ": empty block is left alone";
                    if (k.first)
                    {
                        EXPECT_EQ(out[0], dct[0]) << k.name << ": the AC forms leave the DC alone";
                    }

                    /* A full block whose only level is its DC reconstructs
                     * that DC rounded, which the trellis costs as such and
                     * this model does not: compare blocks with AC levels. */
                    auto dc_only = [&](const std::vector<int> &l) {
                        if (k.first || k.b_dc || !l[0])
                            return false;
                        for (int i = 1; i < k.n; i++)
                            if (l[i])
                                return false;
                        return true;
                    };
                    if (dc_only(got) || dc_only(round))
                        continue;
                    const int64_t c_got = m.cost(coef, got), c_round = m.cost(coef, round);
                    EXPECT_LE(c_got, c_round + c_round / 100) << k.name << " qp " << qp;

                    std::vector<int> pos;
                    for (int i = k.first; i < k.n; i++)
                        if (round[i])
                            pos.push_back(i);
                    if (pos.size() > 10)
                        continue;
                    int64_t best = INT64_MAX;
                    for (unsigned mask = 0; mask < (1u << pos.size()); mask++)
                    {
                        std::vector<int> cand = round;
                        for (size_t j = 0; j < pos.size(); j++)
                            if (mask & (1u << j))
                                cand[pos[j]] += cand[pos[j]] > 0 ? -1 : 1;
                        if (!dc_only(cand))
                            best = std::min(best, m.cost(coef, cand));
                    }
                    /* the paths merge by context class, so the search may
                     * miss the optimum by a little */
                    EXPECT_LE(c_got, best + best / 50 + 1) << k.name << " qp " << qp;
                    i_exhaustive++;
                }
                EXPECT_GT(i_exhaustive, 10) << k.name;
            }
    }
}

TEST(Trellis, EmptyBlocksAndDroppedLoneLevels)
{
    Encoder e;
    e.set_qp(30);
    ovra_encoder_t *h = e.h;

    /* everything rounds to zero */
    int16_t d4[16];
    for (int i = 0; i < 16; i++)
        d4[i] = (int16_t)(i & 1 ? 1 : -1);
    EXPECT_EQ(ovra_trellis_quant_4x4(h, d4, 1, 30, BLOCK_LUMA_4x4, 0, 0, 0), 0);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(d4[i], 0);
    int16_t d8[64], d8_in[64];
    for (int i = 0; i < 64; i++)
        d8[i] = d8_in[i] = (int16_t)(i % 3 - 1);
    EXPECT_EQ(ovra_trellis_quant_8x8(h, d8, 1, 30, 0, 0), 0);
    EXPECT_EQ(memcmp(d8, d8_in, sizeof(d8)), 0);

    /* a lone high-frequency coefficient just past rounding to 1 costs more
     * bits than the distortion it saves */
    const int p = ovra_scan_order_4x4[0][14];
    const int m = h->quant4_mf[1][30][p];
    memset(d4, 0, sizeof(d4));
    d4[p] = (int16_t)((32768 + m - 1) / m);
    ASSERT_EQ(((uint32_t)d4[p] * m + 32768) >> 16, 1u);
    EXPECT_EQ(ovra_trellis_quant_4x4(h, d4, 1, 30, BLOCK_LUMA_4x4, 0, 0, 0), 0);

    /* but a large one stays, at its rounded level or one less */
    memset(d4, 0, sizeof(d4));
    d4[p] = (int16_t)(-20 * 65536 / m);
    const int q = (int)(((uint32_t)-d4[p] * m + 32768) >> 16);
    EXPECT_EQ(ovra_trellis_quant_4x4(h, d4, 1, 30, BLOCK_LUMA_4x4, 0, 0, 0), 1);
    EXPECT_TRUE(d4[p] == -q || d4[p] == -(q - 1)) << d4[p] << " " << q;
}

TEST(Trellis, LongLevelsKeepTheirValue)
{
    /* levels far past the unary prefix (15 and more, and 270 and more with
     * the long Exp-Golomb form) come out at their rounded value or one less */
    Encoder e;
    e.set_qp(4);
    ovra_encoder_t *h = e.h;
    for (int target : {14, 15, 16, 100, 269, 270, 271, 2000})
    {
        int16_t d[16] = {0};
        const int p = ovra_scan_order_4x4[0][3];
        const int m = h->quant4_mf[0][4][p];
        d[p] = (int16_t)(((int64_t)target << 16) / m);
        const int q = (int)(((uint32_t)d[p] * m + 32768) >> 16);
        ASSERT_GE(q, target - 1);
        ASSERT_EQ(ovra_trellis_quant_4x4(h, d, 0, 4, BLOCK_LUMA_4x4, 1, 0, 0), 1);
        EXPECT_TRUE(d[p] == q || d[p] == q - 1) << target << ": " << d[p];
        for (int i = 0; i < 16; i++)
            EXPECT_TRUE(i == p || d[i] == 0) << i;
    }
}

TEST(Trellis, PsychovisualTermSparesDcFormsAndChroma)
{
    Encoder e;
    e.set_qp(26);
    ovra_encoder_t *h = e.h;
    std::mt19937 rng(99);
    /* a source transform far from the residual: the term would pull every
     * level it touches */
    for (int b = 0; b < 16; b++)
        for (int i = 0; i < 16; i++)
            h->mb.src_dct4[b][i] = (int16_t)(rng() % 4001 - 2000);
    for (int b = 0; b < 4; b++)
        for (int i = 0; i < 64; i++)
            h->mb.src_dct8[b][i] = (int16_t)(rng() % 8001 - 4000);

    int changed_luma = 0;
    for (int t = 0; t < 200; t++)
    {
        int16_t blk[16], dc[16], cdc[4];
        for (int i = 0; i < 16; i++)
        {
            blk[i] = (int16_t)(rng() % 201 - 100);
            dc[i] = (int16_t)(rng() % 401 - 200);
        }
        for (int i = 0; i < 4; i++)
            cdc[i] = (int16_t)(rng() % 401 - 200);
        int16_t blk_on[16], blk_off[16], ac_on[16], ac_off[16], dc_on[16], dc_off[16], cdc_on[4], cdc_off[4];
        for (int psy : {0, 640})
        {
            h->mb.i_psy_trellis = psy;
            int16_t *o_blk = psy ? blk_on : blk_off, *o_ac = psy ? ac_on : ac_off;
            int16_t *o_dc = psy ? dc_on : dc_off, *o_cdc = psy ? cdc_on : cdc_off;
            memcpy(o_blk, blk, sizeof(blk));
            ovra_trellis_quant_4x4(h, o_blk, 1, 26, BLOCK_LUMA_4x4, 0, 0, t & 15);
            memcpy(o_ac, blk, sizeof(blk));
            o_ac[0] = 0;
            ovra_trellis_quant_4x4(h, o_ac, 3, 26, BLOCK_CHROMA_AC, 0, 1, 0);
            memcpy(o_dc, dc, sizeof(dc));
            ovra_trellis_quant_dc(h, o_dc, 0, 26, BLOCK_LUMA_DC, 1, 0);
            memcpy(o_cdc, cdc, sizeof(cdc));
            ovra_trellis_quant_dc(h, o_cdc, 2, 26, BLOCK_CHROMA_DC, 1, 1);
        }
        changed_luma += memcmp(blk_on, blk_off, sizeof(blk_on)) != 0;
        EXPECT_EQ(memcmp(ac_on, ac_off, sizeof(ac_on)), 0);
        EXPECT_EQ(memcmp(dc_on, dc_off, sizeof(dc_on)), 0);
        EXPECT_EQ(memcmp(cdc_on, cdc_off, sizeof(cdc_on)), 0);
    }
    /* and it does act on luma blocks */
    EXPECT_GT(changed_luma, 0);
}

TEST(Trellis, LargeProductsDoNotOverflow)
{
    Encoder e;
    ovra_encoder_t *h = e.h;
    e.set_qp(51);

    /* The psychovisual product of weight, strength and reconstructed
     * coefficient: at full strength it passes 2^31 for a level whose
     * reconstruction reaches 13924.  Wrapped to 32 bits the reward turns
     * into a penalty and the level would fall to one less. */
    {
        h->mb.i_psy_trellis = 640; /* strength 10 */
        const int p = ovra_scan_order_8x8[0][1];
        const int m = h->quant8_mf[0][51][p];
        const int u = h->unquant8_mf[0][51][p];
        int16_t d[64] = {0};
        d[p] = (int16_t)((3 << 16) / m);
        const int q = (int)(((uint32_t)d[p] * m + 32768) >> 16);
        ASSERT_GE(q, 2);
        const int r_q = (u * q + 128) >> 8, r_q1 = (u * (q - 1) + 128) >> 8;
        const int64_t f = (int64_t)ovra_dct8_weight[p] * 640;
        const int orig = (int)(INT32_MAX / f) + 10 + d[p] - r_q;
        ASSERT_GT(f * (orig - d[p] + r_q), (int64_t)INT32_MAX);
        ASSERT_LT(f * (orig - d[p] + r_q1), (int64_t)INT32_MAX);
        memset(h->mb.src_dct8, 0, sizeof(h->mb.src_dct8));
        h->mb.src_dct8[0][p] = (int16_t)orig;
        ASSERT_EQ(ovra_trellis_quant_8x8(h, d, 0, 51, 1, 0), 1);
        EXPECT_EQ(d[p], q);
        h->mb.i_psy_trellis = 0;
    }

    /* The cost of a zero's significance flag, bin cost times the top QP's
     * lambda, passes 2^32 in an unlikely state; wrapped it would make the
     * fifteen zeros below a lone last level nearly free and keep the level. */
    {
        const int sig = ovra_cabac_significant_offset[0][BLOCK_LUMA_4x4];
        const int p = ovra_scan_order_4x4[0][15];
        const int u = h->unquant4_mf[1][51][p];
        for (int state : {1, 126})
        {
            for (int i = 0; i < 15; i++)
                h->cabac.state[sig + i] = (uint8_t)state;
            int16_t d[16] = {0};
            d[p] = (int16_t)((u + 128) >> 8);
            ASSERT_EQ(((uint32_t)d[p] * h->quant4_mf[1][51][p] + 32768) >> 16, 1u);
            ASSERT_EQ((uint64_t)ovra_cabac_entropy[state][0] * h->mb.i_trellis_lambda2[0][0] > UINT32_MAX, state == 126);
            EXPECT_EQ(ovra_trellis_quant_4x4(h, d, 1, 51, BLOCK_LUMA_4x4, 0, 0, 0), state == 1) << state;
        }
    }
}

} // namespace
