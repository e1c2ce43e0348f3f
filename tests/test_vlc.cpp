/* The CAVLC level table, read back with the decoding rules of level_prefix
 * and level_suffix. */
#include <gtest/gtest.h>

#include "common/common.h"

namespace {

/* Decodes one level from the code's bits (most significant first) at a
 * suffix length, the way a decoder reads level_prefix and level_suffix;
 * returns the number of bits used through *used. */
int decode_level(uint32_t bits, int size, int suffix_length, int *used)
{
    int pos = 0;
    auto bit = [&]() { return (int)((bits >> (size - 1 - pos++)) & 1); };
    int level_prefix = 0;
    while (pos < size && !bit())
        level_prefix++;
    int suffix_size = level_prefix == 14 && suffix_length == 0 ? 4
                    : level_prefix >= 15                       ? level_prefix - 3
                                                               : suffix_length;
    int level_suffix = 0;
    for (int i = 0; i < suffix_size; i++)
        level_suffix = (level_suffix << 1) | bit();
    int level_code = (std::min(15, level_prefix) << suffix_length) + level_suffix;
    if (level_prefix >= 15 && suffix_length == 0)
        level_code += 15;
    if (level_prefix >= 16)
        level_code += (1 << (level_prefix - 3)) - 4096;
    *used = pos;
    return level_code % 2 == 0 ? (level_code + 2) >> 1 : (-level_code - 1) >> 1;
}

/* Every entry decodes to its own level with exactly its bits, and the next
 * suffix length follows the standard's update. */
TEST(CavlcLevelTable, EveryEntryDecodesToItsLevel)
{
    ovra_cavlc_level_table_init();
    for (int s = 0; s < 7; s++)
        for (int level = -64; level < 64; level++)
        {
            if (!level)
                continue;
            const ovra_level_token_t &t = ovra_level_token[s][level + 64];
            ASSERT_GE(t.i_code_size, 1);
            ASSERT_LE(t.i_code_size, 28);
            ASSERT_LT((uint32_t)t.i_bits, 1u << t.i_code_size) << s << " " << level;
            int used = 0;
            EXPECT_EQ(decode_level(t.i_bits, t.i_code_size, s, &used), level) << "suffix " << s;
            EXPECT_EQ(used, t.i_code_size) << s << " " << level;

            int next = s == 0 ? 1 : s;
            if (abs(level) > (3 << (next - 1)) && next < 6)
                next++;
            EXPECT_EQ(t.i_next, next) << s << " " << level;
        }
}

TEST(CavlcLevelTable, Examples)
{
    ovra_cavlc_level_table_init();
    struct { int s, level, bits, size, next; } cases[] = {
        { 0, 1, 1, 1, 1 },     { 0, -1, 1, 2, 1 },     { 0, 7, 1, 13, 2 },  { 0, 8, 16, 19, 2 },
        { 0, -16, 4097, 28, 2 }, { 1, 1, 2, 2, 1 },    { 1, -1, 3, 2, 1 },  { 1, 4, 2, 5, 2 },
        { 1, 3, 2, 4, 1 }, { 6, 63, 124, 8, 6 },   { 3, 57, 8, 18, 4 }, { 0, 63, 4096 + 124 - 30, 28, 2 },
        { 0, -64, 4096 + 127 - 30, 28, 2 }, { 6, -64, 64 + 63, 8, 6 },
    };
    for (auto &c : cases)
    {
        const ovra_level_token_t &t = ovra_level_token[c.s][c.level + 64];
        EXPECT_EQ(t.i_bits, c.bits) << c.s << " " << c.level;
        EXPECT_EQ(t.i_code_size, c.size) << c.s << " " << c.level;
        EXPECT_EQ(t.i_next, c.next) << c.s << " " << c.level;
    }
}

}
