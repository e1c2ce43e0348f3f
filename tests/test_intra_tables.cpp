/*
 * The cost tables of the analysis: lambda by QP, the motion-vector cost
 * tables of each lambda with their full-pel companions, and the
 * reference-index cost rows.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include "common/common.h"
#include "encoder/analyse.h"

namespace {

// Compares computed cost tables with closed formulas and with worked values. Each test that needs
// an encoder builds a CostContext, a zeroed encoder in which only the motion search method is set,
// so the table pointers start out null. ovra_analyse_init_costs then fills the tables for one QP
// per call, and the tests read them through the encoder or from global tables. The destructor
// frees the tables first, because they are reached through the encoder.
struct CostContext
{
    ovra_encoder_t *h;
    explicit CostContext(int i_me)
    {
        h = (ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t));
        h->param.analyse.i_me = i_me;
    }
    ~CostContext()
    {
        ovra_analyse_free_costs(h);
        free(h);
    }
};

TEST(IntraTables, LambdaTablesFollowTheirFormulas)
{
    for (int qp = 0; qp < 52; qp++)
    {
        // QP 18 gives x = 2, so lambda 2 and a squared value of floor(921.6) = 921. QP 0 gives
        // 0.25, which rounds to 0 and is raised to 1.
        const double x = pow(2.0, (qp - 12) / 6.0);
        EXPECT_EQ(ovra_qp_lambda[qp], (int)fmax(1.0, floor(x + 0.5))) << "qp " << qp;
        EXPECT_EQ(ovra_qp_lambda2[qp], (int)floor(256 * 0.9 * x * x)) << "qp " << qp;
    }
    for (int i = 0; i < 36; i++)
        EXPECT_EQ(ovra_chroma_ssd_weight[i], (int)floor(256 * pow(2.0, (i - 12) / 3.0))) << i;
    // The formula would give 256 * 2^8 = 65536 here, one more than 16 bits hold.
    EXPECT_EQ(ovra_chroma_ssd_weight[36], 65535);
    /* the trellis tables grow by 2^(1/3) per QP */
    for (int t = 0; t < 2; t++)
        for (int qp = 1; qp < 52; qp++)
            EXPECT_NEAR((double)ovra_trellis_lambda2[t][qp] / ovra_trellis_lambda2[t][qp - 1], cbrt(2.0), 0.04)
                << "table " << t << " qp " << qp;
}

TEST(IntraTables, MotionVectorCosts)
{
    CostContext c(OVRA_ME_HEX);
    ovra_encoder_t *h = c.h;
    ASSERT_EQ(ovra_analyse_init_costs(h, 0), 0);    /* lambda 1 */
    ASSERT_EQ(ovra_analyse_init_costs(h, 16), 0);   /* lambda 2 */
    ASSERT_EQ(ovra_analyse_init_costs(h, 51), 0);   /* lambda 91 */

    const struct { int lambda, d, cost; } cases[] = {
        {1, 0, 1}, {1, 1, 4}, {1, 2, 5}, {1, 3, 6}, {1, 4, 6}, {1, 16, 10}, {1, 2013, 24}, {1, 16384, 30},
        {2, 0, 1}, {2, 1, 7}, {2, 16, 20},
        {91, 0, 65}, {91, 1, 338}, {91, 16384, 2704},
    };
    for (const auto &k : cases)
    {
        // The pointer addresses distance 0 inside its table, which is why negative distances are
        // valid indices.
        const uint16_t *t = h->mv_cost_tables[k.lambda];
        ASSERT_TRUE(t) << k.lambda;
        EXPECT_EQ(t[k.d], k.cost) << "lambda " << k.lambda << " d " << k.d;
        EXPECT_EQ(t[-k.d], k.cost) << "lambda " << k.lambda << " d " << -k.d;
    }
    for (int d = -16384; d <= 16384; d++)
        ASSERT_LT(h->mv_cost_tables[91][d], 32768) << d;

    /* QPs that share a lambda share its table: nothing is built again */
    const uint16_t *t1 = h->mv_cost_tables[1];
    // QP 3 gives 0.35, which also ends up as lambda 1.
    EXPECT_EQ(ovra_analyse_init_costs(h, 3), 0);
    EXPECT_EQ(h->mv_cost_tables[1], t1);
    for (int l = 0; l < 92; l++)
        EXPECT_EQ(h->mv_cost_tables[l] != nullptr, l == 1 || l == 2 || l == 91) << l;

    /* only the exhaustive searches get full-pel tables */
    for (int l = 0; l < 92; l++)
        EXPECT_FALSE(h->mv_cost_fpel_tables[l][0]) << l;
}

TEST(IntraTables, FullPelCostsForTheExhaustiveSearches)
{
    for (int i_me : {OVRA_ME_ESA, OVRA_ME_TESA})
    {
        CostContext c(i_me);
        ovra_encoder_t *h = c.h;
        ASSERT_EQ(ovra_analyse_init_costs(h, 10), 0);
        const uint16_t *q = h->mv_cost_tables[1];
        for (int j = 0; j < 4; j++)
        {
            const uint16_t *f = h->mv_cost_fpel_tables[1][j];
            ASSERT_TRUE(f) << j;
            // Full-pel step i with quarter-pel remainder j is quarter-pel position 4 * i + j.
            for (int i = -4096; i < 4096; i++)
                ASSERT_EQ(f[i], q[4 * i + j]) << "j " << j << " i " << i;
        }
        EXPECT_EQ(h->mv_cost_fpel_tables[1][2][-4096], q[-16382]);
        EXPECT_EQ(h->mv_cost_fpel_tables[1][2][4095], q[16382]);
    }
}

TEST(IntraTables, ReferenceIndexCosts)
{
    CostContext c(OVRA_ME_DIA);
    ASSERT_EQ(ovra_analyse_init_costs(c.h, 23), 0);  /* lambda 4 */
    const uint16_t (*rows)[33] = ovra_ref_cost_table[4];
    for (int r = 0; r < 33; r++)
    {
        EXPECT_EQ(rows[0][r], 0) << r;
        EXPECT_EQ(rows[1][r], 4) << r;
    }
    // An Exp-Golomb code of index r takes 2 * floor(log2(r + 1)) + 1 bits, times lambda 4: r = 7
    // takes 7 bits and costs 28.
    const struct { int r, cost; } third[] = {{0, 4}, {1, 12}, {2, 12}, {3, 20}, {6, 20}, {7, 28}, {14, 28}, {15, 36}, {32, 44}};
    for (const auto &k : third)
        EXPECT_EQ(rows[2][k.r], k.cost) << "r " << k.r;
}

} // namespace
