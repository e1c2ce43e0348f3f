/*
 * Joint refinement of a bi-predicted pair: starting a quarter pel or two
 * off, the two vectors move together to the pair whose weighted average
 * matches the source, and a pair too close to the vector limits is left
 * as it is.
 */
#include "test_me_fixture.h"

namespace {

using metest::Bench;
using metest::Block;
using metest::blocks;
using metest::flag_words;

/* Two references (two pictures of different seeds) seen from the context
 * of the first; the source is their average at (v0, v1) with the weight. */
struct Pair
{
    Bench b0, b1;
    Pair(uint32_t cpu) : b0(cpu, OVRA_ME_HEX, 7, 12, 16, 1), b1(cpu, OVRA_ME_HEX, 7, 12, 16, 2) {}

    void records(const Block &blk, const int v0[2], const int v1[2], int i_weight, ovra_me_t *m0, ovra_me_t *m1)
    {
        b0.set_limits(blk.px / 16, blk.py / 16);
        *m0 = b0.record(blk.i_pixel, blk.px, blk.py, 0, 0);
        *m1 = b1.record(blk.i_pixel, blk.px, blk.py, 4, -4);
        for (int p = 0; p < 3; p++)
            m1->p_src[p] = m0->p_src[p];
        OVRA_ALIGNED_16(uint8_t p0[16 * 16]);
        OVRA_ALIGNED_16(uint8_t p1[16 * 16]);
        b0.predict(*m0, v0[0], v0[1], p0, 16);
        b1.predict(*m1, v1[0], v1[1], p1, 16);
        memset(b0.enc_buf, 0, sizeof(b0.enc_buf));
        b0.h->mc.avg[blk.i_pixel](b0.enc_buf, 16, p0, 16, p1, 16, i_weight);
    }
};

TEST(MotionSearchBidir, PairMovesToTheMatchingAverage)
{
    struct Case
    {
        int v0[2], v1[2];
        int d0[2], d1[2];   /* start offsets from the pair */
    };
    const Case cases[] = {
        {{12, -8}, {-5, 6}, {1, 0}, {0, -1}},   /* one joint step */
        {{13, -7}, {-4, 6}, {0, 1}, {1, 0}},
        {{12, -8}, {-5, 6}, {-2, 0}, {0, 0}},   /* two passes along one component */
        {{12, -8}, {-5, 6}, {0, 0}, {0, 0}},    /* already there */
    };
    for (uint32_t cpu : flag_words())
        for (int i_weight : {32, 20, 44})
        {
            Pair pr(cpu);
            for (int k = 0; k < 4; k++)     /* the sizes a B 8x8 or larger uses */
            {
                const Block &blk = blocks[k];
                for (const Case &c : cases)
                {
                    ovra_me_t m0, m1;
                    pr.records(blk, c.v0, c.v1, i_weight, &m0, &m1);
                    m0.mv[0] = (int16_t)(c.v0[0] + c.d0[0]);
                    m0.mv[1] = (int16_t)(c.v0[1] + c.d0[1]);
                    m1.mv[0] = (int16_t)(c.v1[0] + c.d1[0]);
                    m1.mv[1] = (int16_t)(c.v1[1] + c.d1[1]);
                    m0.cost = m1.cost = 777;
                    ovra_me_refine_bidir_satd(pr.b0.h, &m0, &m1, i_weight);
                    EXPECT_EQ(m0.mv[0], c.v0[0]) << "cpu " << cpu << " w " << i_weight << " block " << blk.i_pixel;
                    EXPECT_EQ(m0.mv[1], c.v0[1]) << "cpu " << cpu << " w " << i_weight << " block " << blk.i_pixel;
                    EXPECT_EQ(m1.mv[0], c.v1[0]) << "cpu " << cpu << " w " << i_weight << " block " << blk.i_pixel;
                    EXPECT_EQ(m1.mv[1], c.v1[1]) << "cpu " << cpu << " w " << i_weight << " block " << blk.i_pixel;
                    EXPECT_EQ(m0.cost, 777);    /* only the vectors are written */
                    EXPECT_EQ(m1.cost, 777);
                }
            }
        }
}

/* Any component within 7 quarter pels of its limits: nothing moves. */
TEST(MotionSearchBidir, PairNearTheLimitsIsLeftAlone)
{
    Pair pr(0);
    const Block &blk = blocks[0];
    const int v0[2] = {12, -8}, v1[2] = {-5, 6};
    ovra_me_t m0, m1;
    pr.records(blk, v0, v1, 32, &m0, &m1);
    ovra_mb_t *mb = &pr.b0.h->mb;
    struct Near
    {
        int c;          /* component 0..3: list-0 x, y, list-1 x, y */
        int v;
    };
    const Near nears[] = {
        {0, mb->mv_min_spel[0] + 7}, {1, mb->mv_max_spel[1] - 7}, {2, mb->mv_max_spel[0] - 7}, {3, mb->mv_min_spel[1] + 7},
    };
    for (const Near &n : nears)
    {
        int16_t mv[4] = {(int16_t)(v0[0] + 1), (int16_t)v0[1], (int16_t)v1[0], (int16_t)(v1[1] - 1)};
        mv[n.c] = (int16_t)n.v;
        m0.mv[0] = mv[0];
        m0.mv[1] = mv[1];
        m1.mv[0] = mv[2];
        m1.mv[1] = mv[3];
        ovra_me_refine_bidir_satd(pr.b0.h, &m0, &m1, 32);
        EXPECT_EQ(m0.mv[0], mv[0]);
        EXPECT_EQ(m0.mv[1], mv[1]);
        EXPECT_EQ(m1.mv[0], mv[2]);
        EXPECT_EQ(m1.mv[1], mv[3]);
    }
    /* one quarter pel further inside, the same start converges */
    m0.mv[0] = (int16_t)(v0[0] + 1);
    m0.mv[1] = (int16_t)v0[1];
    m1.mv[0] = (int16_t)v1[0];
    m1.mv[1] = (int16_t)(v1[1] - 1);
    ovra_me_refine_bidir_satd(pr.b0.h, &m0, &m1, 32);
    EXPECT_EQ(m0.mv[0], v0[0]);
    EXPECT_EQ(m1.mv[1], v1[1]);
}

} // namespace

namespace {

/* The RD forms leave at once, with nothing measured by RD and the
 * prediction flag cleared, when the vectors are too close to the limits:
 * the joint form when any component is within 7 quarter pels, the single
 * form (here on a 16x16 whose predictor is its vector) within 2. */
TEST(MotionSearchBidir, RdFormsStopNearTheLimits)
{
    Pair pr(0);
    const Block &blk = blocks[0];
    const int v0[2] = {12, -8}, v1[2] = {-5, 6};
    ovra_me_t m0, m1;
    pr.records(blk, v0, v1, 32, &m0, &m1);
    ovra_mb_t *mb = &pr.b0.h->mb;

    m0.mv[0] = (int16_t)(mb->mv_max_spel[0] - 7);
    m0.mv[1] = (int16_t)v0[1];
    m1.mv[0] = (int16_t)v1[0];
    m1.mv[1] = (int16_t)v1[1];
    mb->b_mc_done = 1;
    ovra_me_refine_bidir_rd(pr.b0.h, &m0, &m1, 32, 0, 5851);
    EXPECT_EQ(mb->b_mc_done, 0);
    EXPECT_EQ(m0.mv[0], mb->mv_max_spel[0] - 7);
    EXPECT_EQ(m1.mv[1], v1[1]);

    for (int c = 0; c < 2; c++)
    {
        ovra_me_t m = m0;
        m.mv[0] = (int16_t)(c ? 4 : mb->mv_min_spel[0] + 2);
        m.mv[1] = (int16_t)(c ? mb->mv_max_spel[1] - 2 : 4);
        m.mvp[0] = m.mv[0];
        m.mvp[1] = m.mv[1];
        m.cost = 4321;
        memset(mb->cache.mv, 0, sizeof(mb->cache.mv));
        mb->b_mc_done = 1;
        ovra_me_refine_qpel_rd(pr.b0.h, &m, 5851, 0, 0);
        EXPECT_EQ(mb->b_mc_done, 0);
        EXPECT_EQ(m.cost, 4321);
        EXPECT_EQ(m.mv[0], c ? 4 : mb->mv_min_spel[0] + 2);
        EXPECT_EQ(mb->cache.mv[0][OVRA_CACHE_INDEX[0]][0], 0) << "no vector written";
    }
}

} // namespace
