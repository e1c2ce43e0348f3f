/*
 * The luma and chroma intra searches of one macroblock: which modes they may
 * try when constrained intra hides inter neighbours, and what a repeated
 * search leaves behind.
 */
#include "test_macroblock_fixture.h"

#include <set>

#include "encoder/analyse.h"
#include "encoder/macroblock.h"

namespace {

/* Macroblock positions around (1, 1), the one searched. */
enum { TOPLEFT_MB = 0, TOP_MB = 1, TOPRIGHT_MB = 2, LEFT_MB = 3 };

struct IntraSearch : ::testing::Test
{
    std::unique_ptr<mbtest::Context> ctx;
    ovra_encoder_t *h = nullptr;
    ovra_mb_analysis_t a{};

    ~IntraSearch() override
    {
        if (h)
            ovra_cqm_delete(h);
    }

    /* A P slice of 3x3 macroblocks; inter_mbs lists the neighbours of
     * (1, 1) that are coded inter (the others are I_16X16). */
    void make(int b_constrained, std::set<int> inter_mbs)
    {
        mbtest::Settings s;
        s.b_constrained_intra = b_constrained;
        if (h)
            ovra_cqm_delete(h);     /* the matrices of an earlier make() */
        ctx = std::make_unique<mbtest::Context>(s);
        h = ctx->h;
        h->param.analyse.inter = OVRA_ANALYSE_I4X4 | OVRA_ANALYSE_I8X8;
        ASSERT_EQ(mbtest::init_flat_coding(h), 0);
        for (int i = 0; i < 7; i++)
            h->pixel.mb_cmp[i] = h->pixel.satd[i];
        ovra_predict_16x16_init(0, h->predict.predict_16x16);
        ovra_predict_8x8c_init(0, h->predict.predict_8x8c);
        ovra_predict_8x8_init(0, h->predict.predict_8x8, &h->predict.predict_8x8_filter);
        ovra_predict_4x4_init(0, h->predict.predict_4x4);
        h->param.i_log_level = OVRA_LOG_NONE;
        ctx->start_slice(OVRA_SLICE_TYPE_P, {ctx->new_frame(-2, true, 3)});
        h->sh.i_num_ref_idx_l0_active = 1;

        ovra_mb_t *mb = &h->mb;
        const int n = mb->i_mb_count;
        memset(mb->mb_cbp, 0, sizeof(*mb->mb_cbp) * n);
        memset(mb->mb_nnz, 0, sizeof(*mb->mb_nnz) * n);
        memset(mb->mb_transform_8x8, 0, n);
        memset(mb->mb_mvd[0], 0, sizeof(*mb->mb_mvd[0]) * n);
        memset(mb->mb_mvd[1], 0, sizeof(*mb->mb_mvd[1]) * n);
        memset(mb->mb_chroma_pred_mode, 0, n);
        for (int xy = 0; xy < n; xy++)
        {
            const int b_inter = inter_mbs.count(xy) > 0;
            mb->mb_types[xy] = (int8_t)(b_inter ? OVRA_MB_P_L0 : OVRA_MB_I_16X16);
            /* as the cache save leaves them */
            memset(mb->mb_intra_modes[xy], b_inter && b_constrained ? -1 : PRED_4x4_DC, 8);
        }
        ovra_mb_cache_load(h, 1, 1);
        mb->b_lossless = 0;
        mb->i_subpel_refine = 7;
        mb->i_intra_reuse = 0;
        mb->b_trellis = 0;
        mb->b_noise_reduction = 0;

        a = {};
        a.i_rd_level = 0;
        analyse_set_qp(h, &a, 26);
        reset_costs();
    }

    void reset_costs()
    {
        a.i_cost_i16x16 = a.i_cost_i8x8 = a.i_cost_i4x4 = a.i_cost_chroma = OVRA_COST_MAX;
    }

    /* Luma and chroma samples of the reconstruction around the macroblock
     * and of the source inside it, from (plane, x, y) with x or y = -1 on
     * the edges. */
    template <class F>
    void fill(F sample)
    {
        ovra_mb_t *mb = &h->mb;
        for (int p = 0; p < 3; p++)
        {
            const int n = p ? 8 : 16;
            uint8_t *rec = mb->p_rec[p];
            for (int x = -1; x < n + (p ? 4 : 8); x++)
                rec[x - OVRA_MB_REC_STRIDE] = sample(p, OVRA_MIN(x, n - 1), -1);
            for (int y = 0; y < n; y++)
            {
                rec[y * OVRA_MB_REC_STRIDE - 1] = sample(p, -1, y);
                for (int x = 0; x < n; x++)
                    mb->p_enc[p][x + y * OVRA_MB_ENC_STRIDE] = sample(p, x, y);
            }
        }
    }
};

const std::set<int> top_only_4x4 = {PRED_4x4_DC_TOP, PRED_4x4_V, PRED_4x4_DDL, PRED_4x4_VL};
const std::set<int> left_only_4x4 = {PRED_4x4_DC_LEFT, PRED_4x4_H, PRED_4x4_HU};
const std::set<int> no_corner_4x4 = {PRED_4x4_DC, PRED_4x4_H, PRED_4x4_V, PRED_4x4_DDL, PRED_4x4_VL, PRED_4x4_HU};

TEST_F(IntraSearch, ConstrainedIntraTriesOnlyModesOfIntraNeighbours)
{
    /* Each source is what the forbidden neighbour's samples predict
     * perfectly (rows of the left column, columns of the top row, ...),
     * so a mode reading them would win if it were tried. */
    struct Case
    {
        const char *name;
        std::set<int> inter;            /* inter neighbours of (1, 1) */
        int i_neighbour_intra;
        std::set<int> modes16, modes4, chroma;
        int (*sample)(int p, int x, int y);
    };
    const Case cases[] = {
        {"left inter, top and top-left intra", {LEFT_MB}, OVRA_MB_TOP | OVRA_MB_TOPLEFT | OVRA_MB_TOPRIGHT,
         {PRED_16x16_DC_TOP, PRED_16x16_V}, top_only_4x4, {PRED_CHROMA_DC_TOP, PRED_CHROMA_V},
         [](int, int, int y) { return y < 0 ? 128 : 20 + 13 * y; }},
        {"top inter, left and top-left intra", {TOP_MB, TOPRIGHT_MB}, OVRA_MB_LEFT | OVRA_MB_TOPLEFT,
         {PRED_16x16_DC_LEFT, PRED_16x16_H}, left_only_4x4, {PRED_CHROMA_DC_LEFT, PRED_CHROMA_H},
         [](int, int x, int) { return x < 0 ? 128 : 20 + 13 * x; }},
        {"top-left inter, left and top intra", {TOPLEFT_MB}, OVRA_MB_LEFT | OVRA_MB_TOP | OVRA_MB_TOPRIGHT,
         {PRED_16x16_V, PRED_16x16_H, PRED_16x16_DC}, no_corner_4x4,
         {PRED_CHROMA_V, PRED_CHROMA_H, PRED_CHROMA_DC},
         /* a diagonal ramp continued through the corner */
         [](int, int x, int y) { return 40 + 9 * ((x - y + 16) % 16); }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        make(1, c.inter);
        ASSERT_EQ(h->mb.i_neighbour_intra, c.i_neighbour_intra);
        fill(c.sample);
        analyse_intra(h, &a, OVRA_COST_MAX);
        analyse_intra_chroma(h, &a);

        for (int m = 0; m < 7; m++)
            EXPECT_EQ(a.i_cost_i16x16_mode[m] < OVRA_COST_MAX, c.modes16.count(m) > 0) << "16x16 mode " << m;
        EXPECT_TRUE(c.modes16.count(a.i_mode_i16x16)) << a.i_mode_i16x16;
        for (int m = 0; m < 12; m++)
            EXPECT_EQ(a.i_cost_i8x8_mode[m][0] < OVRA_COST_MAX, c.modes4.count(m) > 0) << "8x8 mode " << m;
        EXPECT_TRUE(c.modes4.count(a.i_mode_i8x8[0])) << a.i_mode_i8x8[0];
        /* the 4x4 search always reaches its first block */
        EXPECT_TRUE(c.modes4.count(a.i_mode_i4x4[0])) << a.i_mode_i4x4[0];
        for (int m = 0; m < 7; m++)
            EXPECT_EQ(a.i_cost_chroma_mode[m] < OVRA_COST_MAX, c.chroma.count(m) > 0) << "chroma mode " << m;
        EXPECT_TRUE(c.chroma.count(h->mb.i_chroma_pred_mode)) << h->mb.i_chroma_pred_mode;
    }
}

TEST_F(IntraSearch, WithoutConstrainedIntraInterNeighboursAreUsed)
{
    make(0, {LEFT_MB, TOP_MB});
    ASSERT_EQ(h->mb.i_neighbour_intra, OVRA_MB_LEFT | OVRA_MB_TOP | OVRA_MB_TOPLEFT | OVRA_MB_TOPRIGHT);
    fill([](int, int x, int y) { return x < 0 || y < 0 ? 128 : 20 + 13 * y; });
    analyse_intra(h, &a, OVRA_COST_MAX);
    for (int m = 0; m < 4; m++)
        EXPECT_LT(a.i_cost_i16x16_mode[m], OVRA_COST_MAX) << m;
    EXPECT_EQ(a.i_cost_i16x16_mode[PRED_16x16_DC_TOP], OVRA_COST_MAX);
}

TEST_F(IntraSearch, A8x8SearchThatStopsEarlyLeavesNoCostOfAnEarlierSearch)
{
    /* Intra refresh searches a macroblock twice; the second 8x8 search
     * stops after its first block, and the first one's cost must not stand
     * for a mix of both searches' modes. */
    make(0, {});
    uint32_t v = 7;
    fill([&](int, int, int) { return (uint8_t)((v = v * 1103515245u + 12345u) >> 24); });
    a.i_rd_level = 1;   /* no threshold: all four blocks */
    analyse_intra(h, &a, OVRA_COST_MAX);
    ASSERT_LT(a.i_cost_i8x8, OVRA_COST_MAX);
    const int i_first_i4x4 = a.i_cost_i4x4;

    a.i_rd_level = 0;   /* the threshold is now the inter cost */
    analyse_intra(h, &a, 1);
    EXPECT_EQ(a.i_cost_i8x8, OVRA_COST_MAX);
    /* and the 4x4 search, skipped after that, leaves no cost either */
    EXPECT_LT(i_first_i4x4, OVRA_COST_MAX);
    EXPECT_EQ(a.i_cost_i4x4, OVRA_COST_MAX);
}

} // namespace
