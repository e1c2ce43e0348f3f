/* Noise-reduction offsets and the quick skip test of a macroblock. */
#include <gtest/gtest.h>

#include <memory>

#include "common/common.h"
#include "encoder/macroblock.h"
#include "ovra.h"

namespace {

struct FreeDeleter
{
    void operator()(ovra_encoder_t *h) const { free(h); }
};
using Bare = std::unique_ptr<ovra_encoder_t, FreeDeleter>;

Bare bare_context(int i_nr)
{
    Bare h((ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t)));
    h->param.analyse.i_nr = i_nr;
    return h;
}

TEST(NoiseReduction, OffsetsFollowTheSums)
{
    Bare h = bare_context(500);
    /* 4x4: position 1 with a large sum, position 5 with none */
    h->nr_count[0] = 1000;
    h->nr_sum[0][1] = 40000;
    h->nr_sum[0][5] = 0;
    /* 8x8: position 18 (weight 656) */
    h->nr_count[1] = 64;
    h->nr_sum[1][18] = 3000;
    ovra_mb_noise_reduction_update(h.get());

    /* (nr * count + sum / 2) / (sum * weight / 256 + 1) */
    EXPECT_EQ(h->nr_offset[0][1], (500u * 1000 + 20000) / (40000u * 320 / 256 + 1));
    /* a position that never saw a coefficient: divisor 1, low 16 bits */
    EXPECT_EQ(h->nr_offset[0][5], (uint16_t)(500u * 1000));
    EXPECT_EQ(h->nr_offset[1][18], (500u * 64 + 1500) / (3000u * 656 / 256 + 1));
    /* nothing halved below the limits */
    EXPECT_EQ(h->nr_count[0], 1000u);
    EXPECT_EQ(h->nr_sum[0][1], 40000u);
}

TEST(NoiseReduction, CountsAreHalvedOnlyPastTheirLimits)
{
    const struct
    {
        int cat;
        uint32_t count, count_after, sum_after;
    } cases[] = {
        {0, 1u << 18, 1u << 18, 1001},
        {0, (1u << 18) + 1, 1u << 17, 500},
        {1, 1u << 16, 1u << 16, 1001},
        {1, (1u << 16) + 3, (1u << 15) + 1, 500},
    };
    for (const auto &c : cases)
    {
        Bare h = bare_context(100);
        h->nr_count[c.cat] = c.count;
        h->nr_sum[c.cat][3] = 1001;
        ovra_mb_noise_reduction_update(h.get());
        EXPECT_EQ(h->nr_count[c.cat], c.count_after) << c.cat << " " << c.count;
        EXPECT_EQ(h->nr_sum[c.cat][3], c.sum_after) << c.cat << " " << c.count;
    }
}

TEST(NoiseReduction, OffNeverMovesTheOffsets)
{
    Bare h = bare_context(0);
    h->nr_count[0] = 4096;
    h->nr_sum[0][7] = 12345;
    ovra_mb_noise_reduction_update(h.get());
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(h->nr_offset[0][i], 0) << i;
}

/* With slice threads every thread's context denoises with offsets from the
 * statistics of its own band. */
TEST(ThreadNoiseReduction, EverySliceThreadRenewsItsOffsets)
{
    /* three slice threads need 192 rows */
    const int w = 48, hgt = 192;
    ovra_param_t p;
    ovra_param_default(&p);
    p.i_width = w;
    p.i_height = hgt;
    p.i_threads = 3;
    p.b_sliced_threads = 1;
    p.i_bframes = 0;
    p.rc.i_rc_method = OVRA_RC_CQP;
    p.rc.i_qp_constant = 20;
    p.analyse.i_nr = 1000;
    p.i_log_level = OVRA_LOG_NONE;
    ovra_encoder_t *h = ovra_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    ovra_picture_t pic, out;
    ASSERT_EQ(ovra_picture_alloc(&pic, OVRA_CSP_I420, w, hgt), 0);
    ovra_nal_t *nal;
    int i_nal;
    for (int n = 0; n < 4; n++)
    {
        /* a textured picture moving by one sample a frame */
        for (int y = 0; y < hgt; y++)
            for (int x = 0; x < w; x++)
                pic.img.plane[0][x + y * pic.img.i_stride[0]] = (uint8_t)((x + n) * 37 ^ y * 11);
        for (int pl = 1; pl < 3; pl++)
            memset(pic.img.plane[pl], 128, (size_t)pic.img.i_stride[pl] * hgt / 2);
        pic.i_pts = n;
        pic.i_type = n ? OVRA_TYPE_P : OVRA_TYPE_AUTO;
        ASSERT_GE(ovra_encoder_encode(h, &nal, &i_nal, &pic, &out), 0);
    }
    while (ovra_encoder_delayed_frames(h))
        ASSERT_GE(ovra_encoder_encode(h, &nal, &i_nal, nullptr, &out), 0);
    for (int t = 0; t < 3; t++)
    {
        EXPECT_GT(h->thread[t]->nr_count[0] + h->thread[t]->nr_count[1], 0u) << "thread " << t;
        int b_any = 0;
        for (int i = 1; i < 64; i++)
            b_any |= h->thread[t]->nr_offset[0][i % 16] | h->thread[t]->nr_offset[1][i];
        EXPECT_TRUE(b_any) << "thread " << t << " never renewed its offsets";
    }
    ovra_picture_clean(&pic);
    ovra_encoder_close(h);
}

/* The probe on a prediction already in the reconstruction buffer (the B
 * form), on a context of a real encoder at QP 12: there a flat difference
 * of 1 over a 4x4 luma block quantises to one DC level of 1, which the
 * decimation scores 3. */
class SkipProbe : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ovra_param_t p;
        ovra_param_default(&p);
        p.i_width = 48;
        p.i_height = 32;
        p.i_threads = 1;
        p.rc.i_rc_method = OVRA_RC_CQP;
        p.rc.i_qp_constant = 12;
        p.i_log_level = OVRA_LOG_NONE;
        h = ovra_encoder_open(&p);
        ASSERT_NE(h, nullptr);
        h->sh.i_type = OVRA_SLICE_TYPE_B;
        ovra_mb_thread_init(h);
        h->mb.i_qp = 12;
        h->mb.i_chroma_qp = h->chroma_qp_table[12];
        h->mb.b_lossless = 0;
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < (p ? 8 : 16); y++)
                for (int x = 0; x < (p ? 8 : 16); x++)
                {
                    h->mb.p_enc[p][x + y * OVRA_MB_ENC_STRIDE] = (uint8_t)(90 + 3 * x + 2 * y + 7 * p);
                    h->mb.p_rec[p][x + y * OVRA_MB_REC_STRIDE] = (uint8_t)(90 + 3 * x + 2 * y + 7 * p);
                }
    }
    void TearDown() override
    {
        if (h)
            ovra_encoder_close(h);
    }
    /* adds d to the prediction of a 4x4 block of plane p at (x, y) */
    void offset_block(int p, int x, int y, int d)
    {
        for (int j = 0; j < 4; j++)
            for (int i = 0; i < 4; i++)
                h->mb.p_rec[p][x + i + (y + j) * OVRA_MB_REC_STRIDE] += (uint8_t)d;
    }
    int probe()
    {
        h->mb.b_mc_done = 0;
        return ovra_mb_probe_skip(h, 1);
    }
    ovra_encoder_t *h = nullptr;
};

TEST_F(SkipProbe, ThePredictionItselfIsASkipAndStaysDone)
{
    EXPECT_EQ(probe(), 1);
    EXPECT_EQ(h->mb.b_mc_done, 1);
}

TEST_F(SkipProbe, LumaDecimationTotalOfSixCodesTheMacroblock)
{
    offset_block(0, 0, 0, 1); /* score 3 */
    EXPECT_EQ(probe(), 1);
    offset_block(0, 12, 12, -1); /* another 3, in the last quadrant: total 6 */
    EXPECT_EQ(probe(), 0);
    EXPECT_EQ(h->mb.b_mc_done, 0);
}

TEST_F(SkipProbe, LumaLevelAboveOneCodesTheMacroblock)
{
    offset_block(0, 4, 8, 3);
    EXPECT_EQ(probe(), 0);
}

TEST_F(SkipProbe, ChromaBelowTheThresholdIsNotTransformed)
{
    /* one sample off by 1: an SSD of 1 lies below the threshold */
    h->mb.p_rec[1][3 + 5 * OVRA_MB_REC_STRIDE] += 1;
    EXPECT_EQ(probe(), 1);
    /* a flat offset over the whole plane leaves a chroma DC level */
    for (int y = 0; y < 8; y += 4)
        for (int x = 0; x < 8; x += 4)
            offset_block(2, x, y, 2);
    EXPECT_EQ(probe(), 0);
}

} // namespace
