/*
 * The fixed rules of the motion search that a picture without texture
 * makes visible (every metric 0, so the MV costs alone decide), the shared
 * half-pel threshold, chroma in the refinement cost, and the search on an
 * explicitly weighted reference.
 */
#include "test_me_fixture.h"

namespace {

using metest::Bench;
using metest::Block;
using metest::blocks;

ovra_me_t flat_search(Bench &b, int i_pixel, int mvpx, int mvpy, int16_t (*mvc)[2], int i_mvc)
{
    const Block &blk = blocks[i_pixel];
    b.set_limits(blk.px / 16, blk.py / 16);
    b.make_source(blk.px, blk.py, ovra_pixel_size[i_pixel][0], ovra_pixel_size[i_pixel][1], 0, 0);
    ovra_me_t m = b.record(i_pixel, blk.px, blk.py, mvpx, mvpy);
    ovra_me_search(b.h, &m, mvc, i_mvc, nullptr);
    return m;
}

/* Below level 3 the search starts at the rounded predictor without its MV
 * cost; nothing strictly cheaper exists on a flat picture, so the result is
 * the rounded predictor with its MV cost added back. */
TEST(MotionSearchRules, LowLevelsKeepTheRoundedPredictor)
{
    for (int me : {OVRA_ME_DIA, OVRA_ME_HEX, OVRA_ME_UMH, OVRA_ME_ESA})
        for (int subme : {0, 1})
        {
            Bench b(0, me, subme);
            b.fill_flat(100);
            int16_t mvc[2][2] = {{0, 0}, {-9, 14}};
            ovra_me_t m = flat_search(b, PIXEL_16x16, 7, -5, mvc, 2);
            EXPECT_EQ(m.mv[0], 8) << "me " << me << " subme " << subme;
            EXPECT_EQ(m.mv[1], -4) << "me " << me << " subme " << subme;
            EXPECT_EQ(m.cost_mv, Bench::mv_cost(m, 8, -4));
            EXPECT_EQ(m.cost, m.cost_mv);
        }
}

/* From level 3 the predictor is measured at its own quarter-pel position,
 * but only when there are candidates: with an empty list the search starts
 * at (0, 0) and never reports the predictor's fraction. */
TEST(MotionSearchRules, SubpelPredictorNeedsCandidates)
{
    for (int me : {OVRA_ME_DIA, OVRA_ME_HEX})
        for (int subme : {3, 4})
        {
            Bench b(0, me, subme);
            b.fill_flat(100);
            int16_t mvc[1][2] = {{1, 1}};
            ovra_me_t with = flat_search(b, PIXEL_16x16, 7, -5, mvc, 1);
            EXPECT_EQ(with.mv[0], 7);
            EXPECT_EQ(with.mv[1], -5);
            ovra_me_t without = flat_search(b, PIXEL_16x16, 7, -5, nullptr, 0);
            EXPECT_FALSE(without.mv[0] == 7 && without.mv[1] == -5) << "me " << me << " subme " << subme;
            /* the integer search walked to the rounded predictor (2, -1);
             * one half-pel step at most follows */
            EXPECT_LE(abs(without.mv[0] - 8) + abs(without.mv[1] + 4), 2);
        }
}

/* The search range bounds the walk: the diamond makes at most r moves, the
 * hexagon (r >> 1) - 1 half-hexagon steps after its first ring, then its
 * square.  The MV costs (lambda 25) pull the search from (0, 0), where level
 * 3 starts without candidates, towards a predictor 12 pels to the right;
 * one half-pel step follows. */
TEST(MotionSearchRules, RangeBoundsTheWalk)
{
    struct Case
    {
        int me, range;
        int mvx;
    };
    const Case cases[] = {
        {OVRA_ME_DIA, 3, 14},  {OVRA_ME_DIA, 4, 18},  {OVRA_ME_DIA, 16, 48},
        {OVRA_ME_HEX, 3, 14},  /* ring to 2, no half hexagon, square to 3 */
        {OVRA_ME_HEX, 4, 22},  /* ring to 2, one half hexagon to 4, square to 5 */
        {OVRA_ME_HEX, 16, 48},
    };
    for (const Case &c : cases)
    {
        Bench b(0, c.me, 3, 40, c.range);
        b.fill_flat(90);
        const Block &blk = blocks[0];
        b.set_limits(blk.px / 16, blk.py / 16);
        b.make_source(blk.px, blk.py, 16, 16, 0, 0);
        ovra_me_t m = b.record(PIXEL_16x16, blk.px, blk.py, 48, 0, 40);
        ovra_me_search(b.h, &m, nullptr, 0, nullptr);
        EXPECT_EQ(m.mv[0], c.mvx) << "me " << c.me << " range " << c.range;
        EXPECT_EQ(m.mv[1], 0);
    }
}

/* The shared threshold after the half-pel step: (7 * cost) >> 3 above it
 * returns at once with the cost and vector but the old MV cost; between it
 * and the cost goes on and keeps it; below it becomes the cost. */
TEST(MotionSearchRules, HalfPelThreshold)
{
    Bench b(0, OVRA_ME_HEX, 7);
    const Block &blk = blocks[0];
    b.set_limits(blk.px / 16, blk.py / 16);
    b.make_source(blk.px, blk.py, 16, 16, 14, -6);
    /* re-measure of a given vector: the weighted-duplicate refinement makes
     * no half-pel step, so its cost at the threshold test is known */
    ovra_me_t m0 = b.record(PIXEL_16x16, blk.px, blk.py, 0, 0);
    OVRA_ALIGNED_16(uint8_t pred[256]);
    b.predict(m0, 12, -8, pred, 16);
    const int c = b.h->pixel.satd[PIXEL_16x16](m0.p_src[0], 16, pred, 16) + Bench::mv_cost(m0, 12, -8);
    ASSERT_GT(c, 16);
    struct Case
    {
        int thresh;
        bool b_early;
        int thresh_after;
    };
    const Case cases[] = {
        {((7 * c) >> 3) - 1, true, ((7 * c) >> 3) - 1},
        {(7 * c) >> 3, false, (7 * c) >> 3},
        {c + 100, false, c},
    };
    for (const Case &k : cases)
    {
        ovra_me_t m = m0;
        m.mv[0] = 12;
        m.mv[1] = -8;
        m.cost_mv = -1;
        int thresh = k.thresh;
        ovra_me_refine_qpel_dupe_ref(b.h, &m, &thresh);
        EXPECT_EQ(thresh, k.thresh_after);
        if (k.b_early)
        {
            EXPECT_EQ(m.cost, c);
            EXPECT_EQ(m.mv[0], 12);
            EXPECT_EQ(m.mv[1], -8);
            EXPECT_EQ(m.cost_mv, -1);
        }
        else
        {
            /* two quarter-pel steps towards (14, -6) */
            EXPECT_LT(m.cost, c);
            EXPECT_EQ(m.cost_mv, Bench::mv_cost(m, m.mv[0], m.mv[1]));
        }
    }
}

/* With chroma in the search, the cost of 8x8 and larger blocks from level
 * 2 on adds the chroma decision metric of both planes at the vector (with
 * the field offset for a reference of the other parity); smaller blocks
 * stay luma only. */
TEST(MotionSearchRules, ChromaCountsForLargeBlocks)
{
    struct Field
    {
        int b_interlaced, i_ref, mb_y_odd;
        int offset;
    };
    const Field fields[] = {{0, 1, 0, 0}, {1, 0, 0, 0}, {1, 1, 0, -2}, {1, 1, 1, 2}};
    for (const Field &f : fields)
        for (const Block &blk : blocks)
        {
            Bench b(0, OVRA_ME_HEX, 7);
            b.h->mb.b_chroma_me = 1;
            b.h->mb.b_interlaced = f.b_interlaced;
            const int bw = ovra_pixel_size[blk.i_pixel][0], bh = ovra_pixel_size[blk.i_pixel][1];
            b.set_limits(blk.px / 16, blk.py / 16);
            b.h->mb.i_mb_y = 2 + f.mb_y_odd;
            /* luma matches at (13, -7); chroma does not match anywhere */
            b.make_source(blk.px, blk.py, bw, bh, 13, -7);
            for (int i = 0; i < 8; i++)
                for (int j = 0; j < 16; j++)
                    b.enc_buf[(16 + i) * 16 + j] = (uint8_t)(17 * i + 29 * j);
            ovra_me_t m = b.record(blk.i_pixel, blk.px, blk.py, 13, -7);
            m.i_ref = f.i_ref;
            ovra_me_search(b.h, &m, nullptr, 0, nullptr);

            OVRA_ALIGNED_16(uint8_t pred[256]);
            b.predict(m, m.mv[0], m.mv[1], pred, 16);
            int expect = b.h->pixel.satd[blk.i_pixel](m.p_src[0], 16, pred, 16) + m.cost_mv;
            if (blk.i_pixel <= PIXEL_8x8)
                for (int p = 1; p <= 2; p++)
                {
                    OVRA_ALIGNED_16(uint8_t cpred[64]);
                    b.h->mc.mc_chroma(cpred, 8, m.p_ref[3 + p], m.i_stride[1], m.mv[0], m.mv[1] + f.offset, bw / 2,
                                      bh / 2);
                    expect += b.h->pixel.satd[blk.i_pixel + 3](m.p_src[p], 16, cpred, 8);
                }
            EXPECT_EQ(m.cost, expect) << "block " << blk.i_pixel << " field " << f.b_interlaced << f.i_ref
                                      << f.mb_y_odd;
        }
}

/* On an explicitly weighted reference the integer search reads the
 * weighted plane and the sub-pel steps weight what they fetch: a source
 * that is the weighted prediction at a quarter-pel vector is found exactly. */
TEST(MotionSearchRules, WeightedReference)
{
    for (uint32_t cpu : metest::flag_words())
    {
        Bench b(cpu, OVRA_ME_HEX, 7);
        ovra_weight_t w[3];
        memset(w, 0, sizeof(w));
        w[0].i_denom = 6;
        w[0].i_scale = 52;
        w[0].i_offset = -9;
        b.h->mc.weight_cache_setup(b.h, &w[0]);
        std::vector<uint8_t> weighted((size_t)metest::STRIDE * metest::LINES);
        uint8_t *wplane = weighted.data() + metest::PAD * metest::STRIDE + metest::PAD;
        ovra_weight_plane(b.h, wplane - metest::PAD * metest::STRIDE - metest::PAD, metest::STRIDE,
                          b.hpel[0] - metest::PAD * metest::STRIDE - metest::PAD, metest::STRIDE, metest::STRIDE,
                          metest::LINES, &w[0]);
        for (int k = 0; k < 4; k++)
        {
            const Block &blk = blocks[k];
            const int bw = ovra_pixel_size[blk.i_pixel][0], bh = ovra_pixel_size[blk.i_pixel][1];
            b.set_limits(blk.px / 16, blk.py / 16);
            ovra_me_t m = b.record(blk.i_pixel, blk.px, blk.py, 19, -3);
            m.weight = w;
            m.p_ref_weighted = wplane + blk.py * metest::STRIDE + blk.px;
            b.h->mc.mc_luma(b.enc_buf, 16, m.p_ref, metest::STRIDE, 13, -7, bw, bh, &w[0]);
            ovra_me_search(b.h, &m, nullptr, 0, nullptr);
            EXPECT_EQ(m.mv[0], 13) << "cpu " << cpu << " block " << blk.i_pixel;
            EXPECT_EQ(m.mv[1], -7) << "cpu " << cpu << " block " << blk.i_pixel;
            EXPECT_EQ(m.cost, Bench::mv_cost(m, 13, -7));
        }
    }
}

} // namespace
