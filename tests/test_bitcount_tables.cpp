/* The CABAC bin costs and the rate-distortion tables built from them. */
#include <gtest/gtest.h>

#include <math.h>

#include <thread>
#include <vector>

#include "common/common.h"
#include "encoder/bitcount.h"

namespace {

/* The probability model of the standard: pStateIdx s has the less probable
 * symbol at 0.5 * alpha^s, alpha = (0.01875 / 0.5)^(1/63). */
double lps_probability(int p_state)
{
    return 0.5 * pow(0.01875 / 0.5, p_state / 63.0);
}

TEST(BitcountTables, EntropyIsTheCostOfTheModelProbability)
{
    EXPECT_EQ(ovra_cabac_entropy[0][0], 7);
    EXPECT_EQ(ovra_cabac_entropy[0][1], 1469);
    for (int s : {63, 64})
    {
        EXPECT_EQ(ovra_cabac_entropy[s][0], 256);
        EXPECT_EQ(ovra_cabac_entropy[s][1], 256);
    }
    for (int s = 0; s < 128; s++)
    {
        const int mps = s >> 6;
        const int p_state = s <= 63 ? 63 - s : s - 64;
        const double p = lps_probability(p_state);
        /* within a rounding step of -log2 of the probability, in 1/256 bit */
        EXPECT_NEAR(ovra_cabac_entropy[s][!mps], -log2(p) * 256, 0.5) << s;
        EXPECT_NEAR(ovra_cabac_entropy[s][mps], -log2(1 - p) * 256, 0.5) << s;
        /* states s and 127 - s are the same model with the symbols swapped */
        EXPECT_EQ(ovra_cabac_entropy[s][0], ovra_cabac_entropy[127 - s][1]) << s;
    }
}

/* Walks the bins through the cost and transition tables one at a time. */
void cost_bins(const std::vector<int> &bins, int s, int *cost, int *state)
{
    *cost = 256;
    for (int b : bins)
    {
        *cost += ovra_cabac_entropy[s][b];
        s = ovra_cabac_transition[s][b];
    }
    *state = s;
}

TEST(BitcountTables, PrefixTablesEqualTheirBinsOneByOne)
{
    ovra_rd_init_tables();
    EXPECT_EQ(rd_prefix_cost[1][0], 263);
    EXPECT_EQ(rd_prefix_cost[1][127], 1725);
    EXPECT_EQ(rd_five_ones_cost[0], 7601);
    EXPECT_EQ(rd_five_ones_cost[127], 291);
    for (int s = 0; s < 128; s++)
    {
        EXPECT_EQ(rd_prefix_cost[0][s], 256);
        EXPECT_EQ(rd_prefix_state[0][s], s);
        for (int n = 1; n < 15; n++)
        {
            std::vector<int> bins(n - 1, 1);
            if (n <= 13)
                bins.push_back(0);
            int cost, state;
            cost_bins(bins, s, &cost, &state);
            EXPECT_EQ(rd_prefix_cost[n][s], cost) << n << " " << s;
            EXPECT_EQ(rd_prefix_state[n][s], state) << n << " " << s;
        }
        int cost, state;
        cost_bins({1, 1, 1, 1, 1}, s, &cost, &state);
        EXPECT_EQ(rd_five_ones_cost[s], cost) << s;
        EXPECT_EQ(rd_five_ones_state[s], state) << s;
    }
}

/* Opens of several encoders at once may all ask for the tables. */
TEST(BitcountTables, ConcurrentInitLeavesTheSameTables)
{
    ovra_rd_init_tables();
    std::vector<uint16_t> before(&rd_prefix_cost[0][0], &rd_prefix_cost[0][0] + 15 * 128);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([] { ovra_rd_init_tables(); });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(before, std::vector<uint16_t>(&rd_prefix_cost[0][0], &rd_prefix_cost[0][0] + 15 * 128));
}

} // namespace
