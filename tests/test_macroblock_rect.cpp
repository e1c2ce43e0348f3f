/*
 * Checks the routines that write one value over a rectangle of the macroblock cache, and the table
 * that maps block numbers onto the same grid. Both rest on rows of eight entries with the current
 * macroblock starting at index 12. The parametrised test presets a cache to a known byte, runs the
 * fills through their tables and then looks inside and outside the rectangle. The other tests pin
 * down the empty table slots, the reference fills that must abort and the index values.
 */
#include <gtest/gtest.h>

#include "common/common.h"
#include "common/rectangle.h"

namespace {

/* Which cache indices a w x h rectangle at index i covers. */
static std::vector<int> covered(int i, int w, int h)
{
    // Index 14 with size 2x2 gives 14, 15, 22 and 23.
    std::vector<int> v;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            v.push_back(i + x + 8 * y);
    return v;
}

struct RectCase { int idx, w, h; };

class CacheRect : public ::testing::TestWithParam<RectCase> {};

/* Every fill family writes exactly its rectangle and nothing else. */
TEST_P(CacheRect, FillsExactlyTheRectangle)
{
    const RectCase c = GetParam();
    // Position in the fill tables: 1x1 is 0, 2x1 is 1, 1x2 is 2, 2x2 is 3, 4x2 is 5, 2x4 is 7 and
    // 4x4 is 9.
    const int slot = c.w + 2 * c.h - 3;
    std::vector<int> in = covered(c.idx, c.w, c.h);
    auto inside = [&](int i) { return std::find(in.begin(), in.end(), i) != in.end(); };

    ovra_mb_cache_t cache;
    // A byte that none of the fills writes, so an untouched entry can be told from a written one.
    memset(&cache, 0x5a, sizeof(cache));
    // The negative first half shows whether its sign bits spill into the second half when packed.
    const uint32_t mv = ovra_pack16to32(-3, 700);
    ovra_mb_cache_fill_mv[slot](&cache.mv[1][c.idx], mv);
    ovra_mb_cache_fill_mvd[slot](&cache.mvd[0][c.idx], ovra_pack8to16(7, 33));
    // One-wide shapes are left out, as their reference fills abort; the check below skips them
    // likewise.
    if (c.w >= 2)
        ovra_mb_cache_fill_ref[slot](&cache.ref[0][c.idx], (uint8_t)-1);

    // Five rows of eight, up to 39, the macroblock's last block.
    for (int i = 0; i < 40; i++)
    {
        SCOPED_TRACE(i);
        if (inside(i))
        {
            EXPECT_EQ(cache.mv[1][i][0], -3);
            EXPECT_EQ(cache.mv[1][i][1], 700);
            EXPECT_EQ(cache.mvd[0][i][0], 7);
            EXPECT_EQ(cache.mvd[0][i][1], 33);
            if (c.w >= 2)
            {
                EXPECT_EQ(cache.ref[0][i], -1);
            }
        }
        else
        {
            EXPECT_EQ(ovra_mv_load(cache.mv[1][i]), 0x5a5a5a5au);
            EXPECT_EQ(ovra_load16(cache.mvd[0][i]), 0x5a5a);
            EXPECT_EQ(cache.ref[0][i], 0x5a);
        }
    }
    /* the other list is untouched */
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(ovra_mv_load(cache.mv[0][i]), 0x5a5a5a5au);
}

// Includes both corners of the macroblock, 12 and 39, where a write that is too wide would leave
// it.
INSTANTIATE_TEST_SUITE_P(Shapes, CacheRect,
    ::testing::Values(RectCase{12, 4, 4}, RectCase{14, 2, 2}, RectCase{28, 4, 2},
                      RectCase{14, 2, 4}, RectCase{12, 1, 1}, RectCase{39, 1, 1},
                      RectCase{29, 2, 1}, RectCase{13, 1, 2}, RectCase{30, 2, 2}));

TEST(CacheRect, TableSlotsFourSixEightAreEmpty)
{
    // No shape tested above leads to these numbers.
    for (int s : {4, 6, 8})
    {
        EXPECT_EQ(ovra_mb_cache_fill_mv[s], nullptr);
        EXPECT_EQ(ovra_mb_cache_fill_mvd[s], nullptr);
        EXPECT_EQ(ovra_mb_cache_fill_ref[s], nullptr);
    }
}

TEST(CacheRectDeathTest, OneWideReferenceFillIsAnInternalError)
{
    int8_t ref[40];
    // The call runs in a child process, so its abort does not end the test run.
    EXPECT_DEATH(ovra_mb_cache_fill_ref_1x1(ref, 0), "Assertion failed: 0");
    EXPECT_DEATH(ovra_mb_cache_fill_ref_1x2(ref, 0), "Assertion failed: 0");
}

TEST(CacheIndex, MapsBlocksToTheGrid)
{
    /* luma block n: quadrant n/4, position n%4 in the same order */
    for (int n = 0; n < 16; n++)
    {
        // Block 5 is in quadrant 1 at position 1, so x = 3, y = 0 and the index is 15. Block 10 is
        // in quadrant 2 at position 2, so x = 0, y = 3 and the index is 36.
        int x = 2 * ((n >> 2) & 1) + (n & 1);
        int y = 2 * (n >> 3) + ((n >> 1) & 1);
        EXPECT_EQ(OVRA_CACHE_INDEX[n], 12 + x + 8 * y) << n;
        // Same position in samples, with rows 32 bytes apart here and 16 below: block 10 is at 384
        // and 192.
        EXPECT_EQ(ovra_block_fdec_offset[n], 4 * x + 4 * y * 32) << n;
        EXPECT_EQ(ovra_block_fenc_offset[n], 4 * x + 4 * y * 16) << n;
    }
    EXPECT_EQ(OVRA_CACHE_INDEX[5], 15);
    EXPECT_EQ(OVRA_CACHE_INDEX[10], 36);
    for (int i = 0; i < 4; i++)
    {
        // Two 2x2 groups left of the luma columns: 9, 10, 17, 18 and 33, 34, 41, 42.
        EXPECT_EQ(OVRA_CACHE_INDEX[16 + i], 9 + (i & 1) + 8 * (i >> 1));
        EXPECT_EQ(OVRA_CACHE_INDEX[20 + i], 33 + (i & 1) + 8 * (i >> 1));
    }
    // The last three entries lie in a sixth row, past the 40 entries the fills are checked on.
    EXPECT_EQ(OVRA_CACHE_INDEX[24], 44);
    EXPECT_EQ(OVRA_CACHE_INDEX[25], 45);
    EXPECT_EQ(OVRA_CACHE_INDEX[26], 46);
}

} // namespace
