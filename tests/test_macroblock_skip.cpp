/* Noise-reduction offsets and the quick skip test of a macroblock. */
#include <gtest/gtest.h>

#include <memory>

#include "common/common.h"
#include "encoder/macroblock.h"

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

} // namespace
