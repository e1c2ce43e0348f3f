/*
 * Wide motion searches: the uneven multi-hexagon and the exhaustive
 * methods find shifts that the hexagon cannot reach from the predictor,
 * and the exhaustive search finds the same minimum as a plain search over
 * its window, checked here by brute force on a noise picture.
 */
#include "test_me_fixture.h"

namespace {

using metest::Bench;

using metest::Block;
using metest::blocks;
using metest::flag_words;

ovra_me_t search(Bench &b, const Block &blk, int mvx, int mvy, int mvpx, int mvpy, int16_t (*mvc)[2] = nullptr,
                 int i_mvc = 0)
{
    const int bw = ovra_pixel_size[blk.i_pixel][0], bh = ovra_pixel_size[blk.i_pixel][1];
    b.set_limits(blk.px / 16, blk.py / 16);
    b.make_source(blk.px, blk.py, bw, bh, mvx, mvy);
    ovra_me_t m = b.record(blk.i_pixel, blk.px, blk.py, mvpx, mvpy);
    ovra_me_search(b.h, &m, mvc, i_mvc, nullptr);
    return m;
}

/* Shifts far from a zero predictor: on the long horizontal arm of the
 * cross, on the shorter vertical one, on a ring of the 16-point grid, and
 * off both at a quarter pel (which only the exhaustive methods measure
 * directly). */
TEST(MotionSearchWide, FarShiftsAreFoundWhereTheHexagonFails)
{
    struct Shift
    {
        int mvx, mvy;
        bool b_umh;     /* reachable by the cross or the grid */
    };
    const Shift shifts[] = {
        {44, 0, true}, {-36, 0, true}, {0, 28, true}, {32, -16, true}, {-33, 27, false}, {45, -39, false},
    };
    for (uint32_t cpu : flag_words())
    {
        int hits[5] = {};
        for (int me : {OVRA_ME_HEX, OVRA_ME_UMH, OVRA_ME_ESA, OVRA_ME_TESA})
        {
            Bench b(cpu, me, 7);
            for (const Block &blk : blocks)
            {
                const bool b_small = blk.i_pixel > PIXEL_8x8;
                if ((me == OVRA_ME_UMH || me == OVRA_ME_HEX) && b_small)
                    continue;   /* too little texture to descend from a grid point */
                int found = 0, n = 0;
                for (const Shift &sh : shifts)
                {
                    if ((me == OVRA_ME_UMH || me == OVRA_ME_HEX) && !sh.b_umh)
                        continue;
                    if (b_small && !sh.b_umh)
                        continue;   /* a quarter pel off: other places of a small block match as well */
                    ovra_me_t m = search(b, blk, sh.mvx, sh.mvy, 0, 0);
                    const bool b_hit = m.mv[0] == sh.mvx && m.mv[1] == sh.mvy;
                    n++;
                    found += b_hit;
                    if (me == OVRA_ME_ESA || me == OVRA_ME_TESA)
                    {
                        EXPECT_TRUE(b_hit) << "cpu " << cpu << " me " << me << " block " << blk.i_pixel << " shift "
                                           << sh.mvx << "," << sh.mvy << ": got " << m.mv[0] << "," << m.mv[1];
                    }
                }
                hits[me] += found;
                /* the cross and the grid reach the shifts wherever the small
                 * diamonds leave their centre, but for one at most */
                if (me == OVRA_ME_UMH)
                {
                    EXPECT_GE(found, n - 1) << "cpu " << cpu << " block " << blk.i_pixel;
                }
            }
        }
        /* the hexagon's descent stops short of some of them */
        EXPECT_LT(hits[OVRA_ME_HEX], hits[OVRA_ME_UMH]) << "cpu " << cpu;
    }
}

/* Brute force over the exhaustive window of the search as it starts at
 * level 1: from the rounded predictor (metric alone), then (0, 0); the
 * window of +-range around the better of the two, clipped to the full-pel
 * limits, with its row width rounded as the elimination filter needs. */
struct Expect
{
    int mx, my, cost;
};
Expect brute_force(Bench &b, const ovra_me_t &m, ovra_pixel_cmp_t cmp, int r)
{
    const ovra_mb_t *mb = &b.h->mb;
    auto at = [&](int x, int y) { return m.p_ref_weighted + x + y * metest::STRIDE; };
    auto mvc = [&](int x, int y) { return Bench::mv_cost(m, 4 * x, 4 * y); };
    const int xmin = mb->mv_min_fpel[0], xmax = mb->mv_max_fpel[0];
    const int ymin = mb->mv_min_fpel[1], ymax = mb->mv_max_fpel[1];
    const int pmx = (ovra_clip3(m.mvp[0], 4 * xmin, 4 * xmax) + 2) >> 2;
    const int pmy = (ovra_clip3(m.mvp[1], 4 * ymin, 4 * ymax) + 2) >> 2;
    Expect best = {pmx, pmy, cmp(m.p_src[0], 16, at(pmx, pmy), metest::STRIDE)};
    const int c0 = cmp(m.p_src[0], 16, at(0, 0), metest::STRIDE) + mvc(0, 0);
    if (c0 < best.cost)
        best = {0, 0, c0};
    const int min_x = OVRA_MAX(best.mx - r, xmin), max_x = OVRA_MIN(best.mx + r, xmax);
    const int min_y = OVRA_MAX(best.my - r, ymin), max_y = OVRA_MIN(best.my + r, ymax);
    const int width = (max_x - min_x + 3) & ~3;
    for (int y = min_y; y <= max_y; y++)
        for (int x = min_x; x < min_x + width; x++)
        {
            const int c = cmp(m.p_src[0], 16, at(x, y), metest::STRIDE) + mvc(x, y);
            if (c < best.cost)
                best = {x, y, c};
        }
    if (best.mx == pmx && best.my == pmy)
        best.cost += mvc(pmx, pmy);
    return best;
}

/* On noise, "esa" returns the brute-force minimum of its window for every
 * block size, predictor phase and search range, and at picture edges. */
TEST(MotionSearchWide, ExhaustiveFindsTheWindowMinimum)
{
    struct Place
    {
        int mb_x, mb_y;
    };
    const Place places[] = {{3, 2}, {0, 0}, {7, 5}};
    for (uint32_t cpu : flag_words())
        for (int range : {4, 7, 16, 24})
        {
            Bench b(cpu, OVRA_ME_ESA, 1, 12, range);
            b.fill_noise(range);
            for (const Block &blk : blocks)
                for (const Place &pl : places)
                    for (const auto &mvp : {std::array<int, 2>{0, 0}, {5, -3}, {-14, 22}, {3, 7}})
                    {
                        const int px = 16 * pl.mb_x + blk.px % 16, py = 16 * pl.mb_y + blk.py % 16;
                        const int bw = ovra_pixel_size[blk.i_pixel][0], bh = ovra_pixel_size[blk.i_pixel][1];
                        b.set_limits(pl.mb_x, pl.mb_y);
                        /* the source: a noise block from elsewhere, so the
                         * minimum is wherever the noise puts it */
                        b.make_source(px, py, bw, bh, 4 * 9, -4 * 21);
                        ovra_me_t m = b.record(blk.i_pixel, px, py, mvp[0], mvp[1]);
                        const Expect e = brute_force(b, m, b.h->pixel.sad[blk.i_pixel], range);
                        ovra_me_search(b.h, &m, nullptr, 0, nullptr);
                        EXPECT_EQ(m.mv[0], 4 * e.mx) << "range " << range << " block " << blk.i_pixel;
                        EXPECT_EQ(m.mv[1], 4 * e.my) << "range " << range << " block " << blk.i_pixel;
                        EXPECT_EQ(m.cost, e.cost) << "range " << range << " block " << blk.i_pixel;
                    }
        }
}

/* Limits that squeeze the window: one column gives a row width of 0 (the
 * rows search nothing), two columns a width of 4 (two columns beyond the
 * limit), five a width of 4 again (one column short of it). */
TEST(MotionSearchWide, ExhaustiveWindowWidthRounding)
{
    Bench b(0, OVRA_ME_ESA, 1, 12, 16);
    b.fill_noise(99);
    for (int cols : {1, 2, 3, 5, 6})
        for (const Block &blk : blocks)
        {
            const int bw = ovra_pixel_size[blk.i_pixel][0], bh = ovra_pixel_size[blk.i_pixel][1];
            b.set_limits(blk.px / 16, blk.py / 16);
            b.h->mb.mv_min_fpel[0] = 3;
            b.h->mb.mv_max_fpel[0] = 3 + cols - 1;
            b.make_source(blk.px, blk.py, bw, bh, 4 * 5, 4 * 2);
            ovra_me_t m = b.record(blk.i_pixel, blk.px, blk.py, 16, 0);
            const Expect e = brute_force(b, m, b.h->pixel.sad[blk.i_pixel], 16);
            ovra_me_search(b.h, &m, nullptr, 0, nullptr);
            EXPECT_EQ(m.mv[0], 4 * e.mx) << "cols " << cols << " block " << blk.i_pixel;
            EXPECT_EQ(m.mv[1], 4 * e.my) << "cols " << cols << " block " << blk.i_pixel;
            EXPECT_EQ(m.cost, e.cost);
            if (cols == 1)
            {
                /* nothing but the start: the predictor or (0, 0) */
                EXPECT_TRUE((m.mv[0] == 12 || m.mv[0] == 0) && m.mv[1] == 0) << m.mv[0] << "," << m.mv[1];
            }
        }
}

/* "tesa" decides by the search metric (SATD from level 2) among the
 * candidates closest by SAD: on a picture with an exact match it finds it,
 * and its result is never worse than where it started. */
TEST(MotionSearchWide, TransformedExhaustiveDecidesBySatd)
{
    for (int range : {8, 16, 24})
    {
        Bench b(0, OVRA_ME_TESA, 1, 12, range);
        EXPECT_EQ(b.h->pixel.fullpel_cmp[PIXEL_8x8], b.h->pixel.sad[PIXEL_8x8]);
        Bench bs(0, OVRA_ME_TESA, 2, 12, range);
        EXPECT_EQ(bs.h->pixel.fullpel_cmp[PIXEL_8x8], bs.h->pixel.satd[PIXEL_8x8]);
        b.fill_noise(3 + range);
        for (const Block &blk : blocks)
        {
            const int bw = ovra_pixel_size[blk.i_pixel][0], bh = ovra_pixel_size[blk.i_pixel][1];
            b.set_limits(blk.px / 16, blk.py / 16);
            /* exact match 7 pels right and 5 up */
            b.make_source(blk.px, blk.py, bw, bh, 28, -20);
            ovra_me_t m = b.record(blk.i_pixel, blk.px, blk.py, 0, 0);
            ovra_me_search(b.h, &m, nullptr, 0, nullptr);
            EXPECT_EQ(m.mv[0], 28) << "range " << range << " block " << blk.i_pixel;
            EXPECT_EQ(m.mv[1], -20) << "range " << range << " block " << blk.i_pixel;
            EXPECT_EQ(m.cost, Bench::mv_cost(m, 28, -20));

            /* a noise source: whatever wins beats the start, (0, 0), by the
             * search metric (SATD from level 2, SAD below) */
            const ovra_pixel_cmp_t cmp = b.h->pixel.fullpel_cmp[blk.i_pixel];
            b.make_source(blk.px, blk.py, bw, bh, 4 * 30, 4 * 11);
            ovra_me_t n = b.record(blk.i_pixel, blk.px, blk.py, 0, 0);
            const int start = cmp(n.p_src[0], 16, n.p_ref[0], metest::STRIDE);
            ovra_me_search(b.h, &n, nullptr, 0, nullptr);
            OVRA_ALIGNED_16(uint8_t pred[256]);
            b.predict(n, n.mv[0], n.mv[1], pred, 16);
            EXPECT_EQ(n.mv[0] & 3, 0);
            EXPECT_LE(n.cost, start);
            EXPECT_EQ(n.cost, cmp(n.p_src[0], 16, pred, 16) + n.cost_mv);
        }
    }
}

/* "umh" on blocks that already match at the predictor ends early and
 * keeps the predictor. */
TEST(MotionSearchWide, UnevenHexagonKeepsAMatchingPredictor)
{
    Bench b(0, OVRA_ME_UMH, 7);
    for (const Block &blk : blocks)
    {
        ovra_me_t m = search(b, blk, 8, -4, 8, -4);
        EXPECT_EQ(m.mv[0], 8);
        EXPECT_EQ(m.mv[1], -4);
        EXPECT_EQ(m.cost, Bench::mv_cost(m, 8, -4));
    }
}

/* The adaptive range: on a flat picture with one textured patch 19 pels
 * right of the block, the search stays at (0, 0) until the cross, whose
 * arm is the range: candidates that disagree (mvd class 3) with a poor best
 * cost (class 3) stretch the range of 16 to 24 and the arm reaches the
 * patch; candidates that agree keep 16 and the arm stops at 15. */
TEST(MotionSearchWide, UnevenHexagonRangeFollowsTheCandidates)
{
    for (bool b_disagree : {true, false})
    {
        Bench b(0, OVRA_ME_UMH, 7, 12, 16);
        b.fill_flat(100);
        const Block &blk = blocks[0];
        uint8_t *patch = b.hpel[0] + blk.py * metest::STRIDE + blk.px + 19;
        uint32_t v = 12345;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
            {
                v = v * 1664525u + 1013904223u;
                patch[y * metest::STRIDE + x] = (uint8_t)(v >> 24);
            }
        b.derive_planes();
        b.set_limits(blk.px / 16, blk.py / 16);
        b.make_source(blk.px, blk.py, 16, 16, 4 * 19, 0);
        ovra_me_t m = b.record(PIXEL_16x16, blk.px, blk.py, 0, 0);
        int16_t mvc[2][2] = {{-80, 40}, {(int16_t)(b_disagree ? 60 : -80), (int16_t)(b_disagree ? -30 : 40)}};
        ovra_me_search(b.h, &m, mvc, 2, nullptr);
        if (b_disagree)
        {
            EXPECT_EQ(m.mv[0], 76);
            EXPECT_EQ(m.mv[1], 0);
        }
        else
            EXPECT_NE(m.mv[0], 76);
    }
}

} // namespace
