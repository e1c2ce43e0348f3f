/*
 * Motion search: the diamond and hexagon methods find a known synthetic
 * shift exactly at every sub-pel level that can express it, respect the
 * vector limits at picture edges, and report costs that are the metric
 * plus the MV cost of the vector; sub-pel refinement follows its levels.
 */
#include "test_me_fixture.h"

namespace {

using metest::Bench;

using metest::Block;
using metest::blocks;
using metest::flag_words;

struct Result
{
    int mv[2];
    int cost, cost_mv;
};

Result run_search(Bench &b, const Block &blk, int mvx, int mvy, int mvpx, int mvpy,
                  std::vector<std::array<int16_t, 2>> cands = {}, int *thresh = nullptr)
{
    const int bw = ovra_pixel_size[blk.i_pixel][0], bh = ovra_pixel_size[blk.i_pixel][1];
    b.set_limits(blk.px / 16, blk.py / 16);
    b.make_source(blk.px, blk.py, bw, bh, mvx, mvy);
    ovra_me_t m = b.record(blk.i_pixel, blk.px, blk.py, mvpx, mvpy);
    int16_t mvc[16][2];
    for (size_t i = 0; i < cands.size(); i++)
    {
        mvc[i][0] = cands[i][0];
        mvc[i][1] = cands[i][1];
    }
    ovra_me_search(b.h, &m, mvc, (int)cands.size(), thresh);
    return {{m.mv[0], m.mv[1]}, m.cost, m.cost_mv};
}

/* Shifts the search must find exactly: integer, half-pel on one axis, and a
 * quarter pel off an integer position on both axes (reachable with two
 * quarter-pel steps). */
struct Shift
{
    int mvx, mvy;
    int min_subme;      /* lowest level whose search steps reach it */
};
const Shift shifts[] = {
    {12, -8, 0}, {-20, 4, 0}, {0, 8, 0}, {14, -8, 2}, {-8, 6, 2}, {13, -7, 5}, {-21, 5, 5},
};

TEST(MotionSearch, DiamondAndHexagonFindAKnownShift)
{
    for (uint32_t cpu : flag_words())
        for (int me : {OVRA_ME_DIA, OVRA_ME_HEX})
            for (int subme : {0, 1, 2, 3, 4, 5})
            {
                Bench b(cpu, me, subme);
                for (const Block &blk : blocks)
                    for (const Shift &sh : shifts)
                    {
                        if (subme < sh.min_subme)
                            continue;
                        /* blocks of 8x8 and larger start from a predictor and a
                         * candidate a pixel off the shift, smaller ones (too
                         * little texture to descend far) from the predictor on
                         * the shift, whose sub-pel part the refinement must
                         * still find; one candidate at zero */
                        const bool b_small = blk.i_pixel > PIXEL_8x8;
                        const int dx = b_small ? 0 : 6, dy = b_small ? 0 : 2;
                        Result r = run_search(b, blk, sh.mvx, sh.mvy, sh.mvx + dx, sh.mvy + dy,
                                              {{0, 0}, {(int16_t)(sh.mvx - 2 * dy), (int16_t)(sh.mvy - dx)}});
                        EXPECT_EQ(r.mv[0], sh.mvx) << "cpu " << cpu << " me " << me << " subme " << subme
                                                    << " block " << blk.i_pixel << " shift " << sh.mvx << ","
                                                    << sh.mvy;
                        EXPECT_EQ(r.mv[1], sh.mvy) << "cpu " << cpu << " me " << me << " subme " << subme
                                                    << " block " << blk.i_pixel << " shift " << sh.mvx << ","
                                                    << sh.mvy;
                    }
            }
}

TEST(MotionSearch, ResultsDoNotDependOnTheKernelFlags)
{
    const uint32_t cpu = ovra_cpu_detect();
    if (!cpu)
        GTEST_SKIP() << "no SIMD flags on this machine";
    for (int me : {OVRA_ME_DIA, OVRA_ME_HEX})
        for (int subme : {1, 2, 4, 5, 7, 9})
        {
            Bench b0(0, me, subme), b1(cpu, me, subme);
            for (const Block &blk : blocks)
                for (const Shift &sh : shifts)
                {
                    /* the predictor far away, so the search must travel */
                    Result r0 = run_search(b0, blk, sh.mvx, sh.mvy, -sh.mvx, 3, {{5, -3}});
                    Result r1 = run_search(b1, blk, sh.mvx, sh.mvy, -sh.mvx, 3, {{5, -3}});
                    EXPECT_EQ(r0.mv[0], r1.mv[0]);
                    EXPECT_EQ(r0.mv[1], r1.mv[1]);
                    EXPECT_EQ(r0.cost, r1.cost);
                    EXPECT_EQ(r0.cost_mv, r1.cost_mv);
                }
        }
}

TEST(MotionSearch, LevelsBelowTwoGiveFullPelVectors)
{
    for (int me : {OVRA_ME_DIA, OVRA_ME_HEX})
        for (int subme : {0, 1})
        {
            Bench b(0, me, subme);
            for (const Block &blk : blocks)
                for (const Shift &sh : shifts)
                {
                    /* even a candidate on the exact quarter-pel shift is
                     * rounded to full pels */
                    Result r = run_search(b, blk, sh.mvx, sh.mvy, sh.mvx + 3, sh.mvy + 1,
                                          {{(int16_t)sh.mvx, (int16_t)sh.mvy}});
                    EXPECT_EQ(r.mv[0] & 3, 0) << subme;
                    EXPECT_EQ(r.mv[1] & 3, 0) << subme;
                    EXPECT_LE(abs(r.mv[0] - sh.mvx), 4);
                    EXPECT_LE(abs(r.mv[1] - sh.mvy), 4);
                }
        }
}

/* The cost the search reports is the metric of its level (the full-pel
 * metric below level 2, the decision metric from it on) of the prediction
 * at the vector plus the MV cost of the vector. */
TEST(MotionSearch, CostIsMetricPlusMvCost)
{
    for (int me : {OVRA_ME_DIA, OVRA_ME_HEX})
        for (int subme : {0, 1, 2, 3, 5, 7})
            for (int qp : {12, 30, 45})
            {
                Bench b(0, me, subme, qp);
                for (const Block &blk : blocks)
                    for (const Shift &sh : shifts)
                    {
                        const int bw = ovra_pixel_size[blk.i_pixel][0], bh = ovra_pixel_size[blk.i_pixel][1];
                        b.set_limits(blk.px / 16, blk.py / 16);
                        b.make_source(blk.px, blk.py, bw, bh, sh.mvx, sh.mvy);
                        ovra_me_t m = b.record(blk.i_pixel, blk.px, blk.py, 6, -2, qp);
                        int16_t mvc[2][2] = {{(int16_t)sh.mvx, 0}, {-4, -4}};
                        ovra_me_search(b.h, &m, mvc, 2, nullptr);

                        OVRA_ALIGNED_16(uint8_t pred[16 * 16]);
                        b.predict(m, m.mv[0], m.mv[1], pred, 16);
                        const ovra_pixel_cmp_t cmp =
                            subme >= 2 ? b.h->pixel.mb_cmp_unaligned[blk.i_pixel] : b.h->pixel.fullpel_cmp[blk.i_pixel];
                        const int metric = cmp(m.p_src[0], 16, pred, 16);
                        EXPECT_EQ(m.cost_mv, Bench::mv_cost(m, m.mv[0], m.mv[1]));
                        EXPECT_EQ(m.cost, metric + m.cost_mv)
                            << "me " << me << " subme " << subme << " qp " << qp << " block " << blk.i_pixel;
                    }
            }
}

/* At picture edges the vectors stay within the limits of the macroblock
 * even when the content's best match lies beyond them. */
TEST(MotionSearch, VectorLimitsAtPictureEdges)
{
    struct Edge
    {
        int mb_x, mb_y, mv_range;
        int mvx, mvy;   /* far beyond the limits */
    };
    const Edge edges[] = {
        {0, 0, 512, -160, -160},
        {7, 5, 512, 160, 160},
        {0, 5, 512, -120, 120},
        {3, 2, 32, 200, -200},   /* the mv range binds, not the picture */
    };
    for (int me : {OVRA_ME_DIA, OVRA_ME_HEX})
        for (int subme : {0, 3, 5, 9})
        {
            Bench b(0, me, subme, 12, 16);
            for (const Edge &e : edges)
            {
                const int px = 16 * e.mb_x, py = 16 * e.mb_y;
                b.set_limits(e.mb_x, e.mb_y, e.mv_range);
                b.make_source(px, py, 16, 16, 0, 0);
                ovra_me_t m = b.record(PIXEL_16x16, px, py, e.mvx, e.mvy);
                /* candidates and predictor far outside pull the search out */
                int16_t mvc[2][2] = {{(int16_t)e.mvx, (int16_t)e.mvy}, {(int16_t)(e.mvx / 2), (int16_t)e.mvy}};
                ovra_me_search(b.h, &m, mvc, 2, nullptr);
                const ovra_mb_t *mb = &b.h->mb;
                for (int c = 0; c < 2; c++)
                {
                    EXPECT_GE(m.mv[c], mb->mv_min_spel[c]) << "me " << me << " subme " << subme;
                    EXPECT_LE(m.mv[c], mb->mv_max_spel[c]) << "me " << me << " subme " << subme;
                    if (subme < 2)
                    {
                        /* full-pel patterns may step just past the full-pel
                         * limits, never further than the hexagon's reach */
                        const int slack = me == OVRA_ME_DIA ? 1 : 3;
                        EXPECT_GE(m.mv[c] >> 2, mb->mv_min_fpel[c] - slack);
                        EXPECT_LE(m.mv[c] >> 2, mb->mv_max_fpel[c] + slack);
                    }
                }
            }
        }
}

/* The shared half-pel threshold: a reference clearly worse than the best
 * seen so far stops after the half-pel step and leaves the threshold; a
 * better one lowers it. */
TEST(MotionSearch, HalfPelThresholdSkipsWorseReferences)
{
    Bench b(0, OVRA_ME_HEX, 5);
    const Block blk = blocks[0];
    int thresh = OVRA_COST_MAX;
    Result good = run_search(b, blk, 13, -7, 17, -7, {}, &thresh);
    EXPECT_EQ(good.mv[0], 13);
    EXPECT_EQ(good.mv[1], -7);
    /* the threshold holds the cost after the half-pel step, before the
     * quarter-pel steps improved it */
    EXPECT_GE(thresh, good.cost);
    EXPECT_LT(thresh, OVRA_COST_MAX);

    /* a threshold far below any cost: early exit at the half-pel result */
    int low = 1;
    Result r = run_search(b, blk, 13, -7, 17, -7, {}, &low);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(r.mv[0] & 1, 0) << "stopped before the quarter-pel steps";
    EXPECT_EQ(r.mv[1] & 1, 0);
}

/* Refinement after the partition choice takes the reference cost out of
 * 8x8 and larger blocks only; with the vector already on the exact match,
 * nothing else changes. */
TEST(MotionSearch, RefineQpelTakesOutReferenceCostOfLargeBlocks)
{
    for (int subme : {1, 2, 5, 7})
    {
        Bench b(0, OVRA_ME_HEX, subme);
        for (const Block &blk : blocks)
        {
            const int bw = ovra_pixel_size[blk.i_pixel][0], bh = ovra_pixel_size[blk.i_pixel][1];
            b.set_limits(blk.px / 16, blk.py / 16);
            b.make_source(blk.px, blk.py, bw, bh, 13, -7);
            ovra_me_t m = b.record(blk.i_pixel, blk.px, blk.py, 13, -7);
            m.mv[0] = 13;
            m.mv[1] = -7;
            const int base = Bench::mv_cost(m, 13, -7);
            m.i_ref_cost = 1;
            m.cost = base + m.i_ref_cost;
            ovra_me_refine_qpel(b.h, &m);
            EXPECT_EQ(m.mv[0], 13);
            EXPECT_EQ(m.mv[1], -7);
            EXPECT_EQ(m.cost, blk.i_pixel <= PIXEL_8x8 ? base : base + 1) << "block " << blk.i_pixel;
            EXPECT_EQ(m.cost_mv, base);
        }
    }
}

/* Level 1 after the partition choice: one half-pel step and one quarter-pel
 * step, which reach a quarter pel off the search's full-pel result. */
TEST(MotionSearch, LevelOneRefinementReachesQuarterPel)
{
    Bench b(0, OVRA_ME_HEX, 1);
    for (const Block &blk : blocks)
    {
        for (const Shift &sh : {Shift{13, -8, 1}, Shift{-20, 5, 1}, Shift{14, 4, 1}})
        {
            const int bw = ovra_pixel_size[blk.i_pixel][0], bh = ovra_pixel_size[blk.i_pixel][1];
            b.set_limits(blk.px / 16, blk.py / 16);
            b.make_source(blk.px, blk.py, bw, bh, sh.mvx, sh.mvy);
            const bool b_small = blk.i_pixel > PIXEL_8x8;
            ovra_me_t m =
                b.record(blk.i_pixel, blk.px, blk.py, sh.mvx - (b_small ? 0 : 6), sh.mvy + (b_small ? 0 : 2));
            ovra_me_search(b.h, &m, nullptr, 0, nullptr);
            EXPECT_EQ(m.mv[0] & 3, 0);
            ovra_me_refine_qpel(b.h, &m);
            EXPECT_EQ(m.mv[0], sh.mvx) << "block " << blk.i_pixel;
            EXPECT_EQ(m.mv[1], sh.mvy) << "block " << blk.i_pixel;
        }
    }
}

/* A weighted duplicate of a reference: the vector found on the original is
 * re-measured and refined by at most two quarter-pel steps. */
TEST(MotionSearch, DuplicateReferenceRefinesFromTheGivenVector)
{
    for (int subme : {2, 5, 9})
    {
        Bench b(0, OVRA_ME_HEX, subme);
        const Block blk = blocks[3];
        b.set_limits(blk.px / 16, blk.py / 16);
        b.make_source(blk.px, blk.py, 8, 8, 13, -7);
        ovra_me_t m = b.record(blk.i_pixel, blk.px, blk.py, 0, 0);
        m.mv[0] = 12;
        m.mv[1] = -8;
        m.cost = 12345;  /* replaced by the re-measure */
        ovra_me_refine_qpel_dupe_ref(b.h, &m, nullptr);
        const int steps = OVRA_MIN(2, ovra_subpel_iterations[subme][3]);
        /* two diagonal quarter pels away: two steps reach it, fewer do not */
        if (steps == 2)
        {
            EXPECT_EQ(m.mv[0], 13);
            EXPECT_EQ(m.mv[1], -7);
            EXPECT_EQ(m.cost, Bench::mv_cost(m, 13, -7));
        }
        else
            EXPECT_EQ(abs(m.mv[0] - 12) + abs(m.mv[1] + 8), 0);
    }
}

} // namespace
