/* The bit writer against codes built from their definitions. */
#include <gtest/gtest.h>

#include <limits.h>

#include <random>
#include <string>
#include <vector>

#include "common/common.h"

namespace {

/* Codes as text of '0' and '1', built straight from the definitions. */
static std::string bits_of(uint64_t v, int n)
{
    // The most significant of the low n bits comes first, and n = 0 gives an empty string, which
    // stands for a write that adds nothing.
    std::string s;
    for (int i = n - 1; i >= 0; i--)
        s += (v >> i) & 1 ? '1' : '0';
    return s;
}

// Exp-Golomb code: v + 1 in binary, led by one zero for each bit after its first. For v = 3, x = 4
// and m = 2, so "00" + "100". The 64-bit type keeps v + 1 from wrapping at 0xffffffff.
static std::string ue_code(uint64_t v)
{
    uint64_t x = v + 1;
    int m = 0;
    while ((x >> (m + 1)) != 0)
        m++;
    return std::string(m, '0') + bits_of(x, m + 1);
}

// Positive values take the odd code numbers and the rest the even ones: 1, -1, 2, -2 become 1, 2,
// 3, 4. In 64 bits the doubling cannot overflow even for INT_MAX.
static std::string se_code(int64_t v)
{
    return ue_code(v > 0 ? 2 * v - 1 : -2 * v);
}

/* A buffer with guard bytes around the writer's area. */
struct Buffer
{
    // The fill is not zero, so a zero bit read back after a flush was put there by the writer.
    std::vector<uint8_t> mem = std::vector<uint8_t>(4096 + 64, 0xee);
    uint8_t *data(int offset = 0) { return aligned() + offset; }
    // Rounds up to a 16-byte boundary 16 to 31 bytes into mem. That leaves guard bytes in front
    // and, with 4096 bytes in use, at least 33 behind.
    uint8_t *aligned() { return (uint8_t *)(((uintptr_t)mem.data() + 31) & ~(uintptr_t)15); }
};

// Bit 0 is the top bit of the first byte, the order in which the writer emits them.
static std::string read_bits(const uint8_t *p, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (p[i >> 3] >> (7 - (i & 7))) & 1 ? '1' : '0';
    return s;
}

/* Writes the prefix, then the code through fn, then flushes; the buffer must
 * then hold exactly prefix + expect, with zero padding to the byte. */
template <class Fn>
static void check_code(const std::string &expect, Fn fn, const char *what)
{
    std::mt19937 rng(1234);
    // Lengths 0 to 39 start the code at each bit position of a 32-bit word, and also just after a
    // full word has been stored.
    for (int prefix_len = 0; prefix_len < 40; prefix_len++)
    {
        Buffer buf;
        ovra_bitstream_t bs;
        ovra_bs_init(&bs, buf.data(), 4096);
        std::string prefix;
        for (int i = 0; i < prefix_len; i++)
        {
            int b = rng() & 1;
            ovra_bs_write1(&bs, b);
            prefix += b ? '1' : '0';
        }
        fn(&bs);
        // The position must count bits still held in the writer, so it is checked before the
        // flush. A failed ASSERT only leaves this helper; the calling test goes on with its next
        // case.
        ASSERT_EQ(ovra_bs_pos(&bs), (int)(prefix.size() + expect.size())) << what << " after " << prefix_len;
        ovra_bs_flush(&bs);
        int total = (int)(prefix.size() + expect.size());
        ASSERT_EQ(bs.p - buf.data(), (total + 7) / 8) << what;
        ASSERT_EQ(read_bits(buf.data(), total), prefix + expect) << what << " after " << prefix_len;
        // Reads up to the byte end and keeps the tail: a total of 13 reads 16 bits and expects
        // "000". A total on a byte boundary compares two empty strings.
        ASSERT_EQ(read_bits(buf.data(), (total + 7) / 8 * 8).substr(total), std::string((8 - total % 8) % 8, '0'));
    }
}

TEST(Bitstream, UeTable)
{
    // The values sit on both sides of the points where v + 1 gains a bit: 254 gives 255, 8 bits
    // and a 15-bit code, while 255 gives 256, 9 bits and a 17-bit code.
    struct { uint32_t v; int len; } cases[] = {
        { 0, 1 }, { 1, 3 }, { 2, 3 }, { 3, 5 }, { 6, 5 }, { 7, 7 }, { 254, 15 }, { 255, 17 }, { 256, 17 },
        { 510, 17 }, { 511, 19 }, { 65534, 31 }, { 65535, 33 }, { 65536, 33 }, { 0xffffff, 49 },
        { 0x1000000, 49 }, { 0x7ffffffe, 61 }, { 0x7fffffff, 63 }, { 0xfffffffe, 63 },
    };
    for (auto &c : cases)
    {
        std::string code = ue_code(c.v);
        ASSERT_EQ((int)code.size(), c.len) << c.v;
        check_code(code, [&](ovra_bitstream_t *s) { ovra_bs_write_ue_big(s, c.v); }, "ue_big");
        check_code(code, [&](ovra_bitstream_t *s) { ovra_bs_write_ue(s, c.v); }, "ue");
        EXPECT_EQ(ovra_bs_size_ue_big(c.v), c.len) << c.v;
        // The short size function is asked only while v + 1 still fits in 16 bits.
        if (c.v < 65535)
        {
            EXPECT_EQ(ovra_bs_size_ue(c.v), c.len) << c.v;
        }
    }
    // Literal codes pin down ue_code itself, since every other check here relies on it as the
    // reference.
    EXPECT_EQ(ue_code(0), "1");
    EXPECT_EQ(ue_code(1), "010");
    EXPECT_EQ(ue_code(3), "00100");
    EXPECT_EQ(ue_code(254), "000000011111111");
    EXPECT_EQ(ue_code(255), "00000000100000000");
}

TEST(Bitstream, EveryUeBelow70000)
{
    // Ten bytes per value are enough: the longest code below 70000 has 33 bits, and two copies
    // take 66 of the 80 bits.
    std::vector<uint8_t> big(70000 * 10);
    ovra_bitstream_t bs;
    ovra_bs_init(&bs, big.data(), (int)big.size());
    std::string expect;
    for (uint32_t v = 0; v < 70000; v++)
    {
        // Both writers share one stream, so each must carry on from the bits the other left held.
        ovra_bs_write_ue_big(&bs, v);
        ovra_bs_write_ue(&bs, v);
        std::string c = ue_code(v);
        ASSERT_EQ(ovra_bs_size_ue_big(v), (int)c.size());
        if (v < 65535)
        {
            ASSERT_EQ(ovra_bs_size_ue(v), (int)c.size());
        }
        expect += c + c;
    }
    ovra_bs_flush(&bs);
    ASSERT_EQ(read_bits(big.data(), (int)expect.size()), expect);
}

TEST(Bitstream, SeTable)
{
    // -INT_MAX is the lowest value used: it maps to code number 0xfffffffe, whose code has 63
    // bits.
    int cases[] = { 0, 1, -1, 2, -2, 3, 127, -127, 128, -128, 32767, -32767, 32768, -32768, 65535,
                    1 << 20, -(1 << 20), INT_MAX, -INT_MAX };
    for (int v : cases)
    {
        std::string code = se_code(v);
        check_code(code, [&](ovra_bitstream_t *s) { ovra_bs_write_se(s, v); }, "se");
        EXPECT_EQ(ovra_bs_size_se(v), (int)code.size()) << v;
    }
    EXPECT_EQ(se_code(1), "010");
    EXPECT_EQ(se_code(-1), "011");
    EXPECT_EQ(se_code(0), "1");
    EXPECT_EQ(se_code(2), "00100");
    for (int v = -40000; v <= 40000; v++)
    {
        Buffer buf;
        ovra_bitstream_t bs;
        ovra_bs_init(&bs, buf.data(), 4096);
        ovra_bs_write_se(&bs, v);
        std::string code = se_code(v);
        ASSERT_EQ(ovra_bs_pos(&bs), (int)code.size()) << v;
        ovra_bs_flush(&bs);
        ASSERT_EQ(read_bits(buf.data(), (int)code.size()), code) << v;
    }
}

/* te(v): a range of 1 is one inverted bit, any other range is ue(v). */
TEST(Bitstream, TeTable)
{
    // With max 15, the value 15 gives x = 16, so four zeros and "10000". With max 1 the bit is the
    // inverse of the value.
    struct { int max; uint32_t v; std::string code; } cases[] = {
        { 1, 0, "1" }, { 1, 1, "0" }, { 2, 0, "1" }, { 2, 1, "010" }, { 2, 2, "011" }, { 15, 15, "000010000" },
        { 31, 31, "00000100000" },
    };
    for (auto &c : cases)
    {
        check_code(c.code, [&](ovra_bitstream_t *s) { ovra_bs_write_te(s, c.max, c.v); }, "te");
        EXPECT_EQ(ovra_bs_size_te(c.max, c.v), (int)c.code.size());
    }
}

/* Fixed-length writes of every width, the 32-bit write and the alignment
 * helpers. */
TEST(Bitstream, FixedLengthAndAlignment)
{
    for (int n = 0; n <= 32; n++)
    {
        // Width 32 is set apart because shifting a 32-bit value by 32 is undefined. For other
        // widths the top bit is forced on, so a write one bit too narrow shows up: n = 3 gives 2 |
        // 4 = 6, "110".
        uint32_t v = n == 32 ? 0xdeadbeef : (0x5a5a5a5au & ((1u << n) - 1)) | (n ? 1u << (n - 1) : 0);
        check_code(bits_of(v, n), [&](ovra_bitstream_t *s) { ovra_bs_write(s, n, v); }, "write");
    }
    check_code("11011110101011011011111011101111", [](ovra_bitstream_t *s) { ovra_bs_write32(s, 0xdeadbeef); },
               "write32");

    for (int held = 0; held < 70; held++)
    {
        Buffer buf;
        ovra_bitstream_t bs;
        ovra_bs_init(&bs, buf.data(), 4096);
        // The held bits are the opposite of the padding, here and in the second half, so the
        // border between them is visible.
        for (int i = 0; i < held; i++)
            ovra_bs_write1(&bs, 0);
        ovra_bs_align_1(&bs);
        // Zero when already aligned: 13 held bits need 3 ones, 16 need none.
        int pad = (8 - held % 8) % 8;
        ASSERT_EQ(ovra_bs_pos(&bs), held + pad);
        ovra_bs_flush(&bs);
        ASSERT_EQ(read_bits(buf.data(), held + pad), std::string(held, '0') + std::string(pad, '1'));

        ovra_bs_init(&bs, buf.data(), 4096);
        for (int i = 0; i < held; i++)
            ovra_bs_write1(&bs, 1);
        ovra_bs_rbsp_trailing(&bs);
        // The stop bit is written even on a byte boundary, so 16 held bits grow to 24, while 15
        // held bits need the stop bit alone.
        int tpad = 7 - held % 8;
        ASSERT_EQ(ovra_bs_pos(&bs), held + 1 + tpad);
        ovra_bs_flush(&bs);
        ASSERT_EQ(read_bits(buf.data(), held + 1 + tpad), std::string(held, '1') + "1" + std::string(tpad, '0'));
    }
}

/* The stop bit that completes a word stores it at once and adds nothing. */
TEST(Bitstream, TrailingBitsAtWordEnd)
{
    Buffer buf;
    ovra_bitstream_t bs;
    ovra_bs_init(&bs, buf.data(), 4096);
    ovra_bs_write(&bs, 31, 0x12345678 & 0x7fffffff);
    ovra_bs_rbsp_trailing(&bs);
    EXPECT_EQ(bs.p - buf.data(), 4);
    // 64 free bits means that nothing is held.
    EXPECT_EQ(bs.i_left, 64);
    EXPECT_EQ(ovra_bs_pos(&bs), 32);

    ovra_bs_init(&bs, buf.data(), 4096);
    ovra_bs_write(&bs, 8, 0xab);
    ovra_bs_rbsp_trailing(&bs);
    EXPECT_EQ(ovra_bs_pos(&bs), 16);
    ovra_bs_flush(&bs);
    EXPECT_EQ(bs.p - buf.data(), 2);
    EXPECT_EQ(buf.data()[0], 0xab);
    EXPECT_EQ(buf.data()[1], 0x80);
}

/* 32 + 8 bits: one word stored by the first write; a flush stores the last
 * byte and leaves p one byte on; realign takes it back and holds it again. */
TEST(Bitstream, FlushAndRealign)
{
    Buffer buf;
    ovra_bitstream_t bs;
    ovra_bs_init(&bs, buf.data(), 4096);
    ovra_bs_write(&bs, 32, 0x01020304);
    EXPECT_EQ(bs.p - buf.data(), 4);
    // Eight bits do not fill a word, so they stay held and p does not move until the flush.
    ovra_bs_write(&bs, 8, 0x05);
    EXPECT_EQ(bs.p - buf.data(), 4);
    ovra_bs_flush(&bs);
    EXPECT_EQ(bs.p - buf.data(), 5);
    EXPECT_EQ(bs.i_left, 64);
    ovra_bs_realign(&bs);
    EXPECT_EQ(bs.p - buf.data(), 4);
    // The byte taken back counts as 8 held bits, 64 - 8 = 56, so the position is 4 * 8 + 8 = 40,
    // as before the flush.
    EXPECT_EQ(bs.i_left, 56);
    EXPECT_EQ(ovra_bs_pos(&bs), 40);
    // 40 + 12 = 52 bits end inside the seventh byte, whose low four bits the flush leaves zero.
    ovra_bs_write(&bs, 12, 0xabc);
    ovra_bs_flush(&bs);
    EXPECT_EQ(bs.p - buf.data(), 7);
    const uint8_t expect[] = { 1, 2, 3, 4, 5, 0xab, 0xc0 };
    EXPECT_EQ(memcmp(buf.data(), expect, sizeof(expect)), 0);

    /* realign on an aligned pointer changes nothing */
    ovra_bs_init(&bs, buf.data(), 4096);
    ovra_bs_write(&bs, 32, 0xffffffff);
    ovra_bs_flush(&bs);
    ovra_bs_realign(&bs);
    EXPECT_EQ(bs.p - buf.data(), 4);
    EXPECT_EQ(bs.i_left, 64);
}

/* Starting inside a word keeps the bytes before the start as they were. */
TEST(Bitstream, UnalignedStartKeepsEarlierBytes)
{
    for (int o = 0; o < 4; o++)
    {
        Buffer buf;
        uint8_t *base = buf.aligned();
        for (int i = 0; i < 8; i++)
            base[i] = (uint8_t)(0x90 + i);
        ovra_bitstream_t bs;
        ovra_bs_init(&bs, base + o, 100);
        // The start is rounded down to a word, so the position includes the bytes before it: o = 3
        // begins at 24. The end still counts from the address passed in.
        EXPECT_EQ(bs.p_start, base);
        EXPECT_EQ(bs.p_end, base + o + 100);
        EXPECT_EQ(ovra_bs_pos(&bs), 8 * o);
        // For o above 0 these 32 bits straddle two words: the first is stored with the earlier
        // bytes in it, the rest by the flush.
        ovra_bs_write(&bs, 32, 0xcafef00d);
        ovra_bs_flush(&bs);
        for (int i = 0; i < o; i++)
            EXPECT_EQ(base[i], 0x90 + i) << o;
        const uint8_t expect[] = { 0xca, 0xfe, 0xf0, 0x0d };
        EXPECT_EQ(memcmp(base + o, expect, 4), 0) << o;
        EXPECT_EQ(bs.p, base + o + 4);
    }
}

/* Random mixes of every operation, compared against the concatenated codes,
 * over several payloads in one buffer with flush and realign between. */
TEST(Bitstream, RandomOperationMix)
{
    std::mt19937 rng(99);
    std::vector<uint8_t> mem(1 << 16);
    ovra_bitstream_t bs;
    // Starting on a word boundary makes the position begin at 0, so it can be compared directly
    // with the length of expect.
    ovra_bs_init(&bs, mem.data() + 4, (int)mem.size() - 8);
    std::string expect;
    for (int payload = 0; payload < 50; payload++)
    {
        for (int op = 0; op < 200; op++)
        {
            switch (rng() % 7)
            {
            case 0: { int n = rng() % 33; uint32_t v = n == 32 ? (uint32_t)rng() : (uint32_t)rng() & ((1u << n) - 1);
                      ovra_bs_write(&bs, n, v); expect += bits_of(v, n); break; }
            case 1: { int b = rng() & 1; ovra_bs_write1(&bs, b); expect += b ? "1" : "0"; break; }
            // The random shift spreads the sizes, so short codes turn up as well as long ones.
            // 0xffffffff is replaced because its code would need 65 bits.
            case 2: { uint32_t v = rng() >> (rng() % 32); ovra_bs_write_ue_big(&bs, v == 0xffffffff ? 0 : v);
                      expect += ue_code(v == 0xffffffff ? 0 : v); break; }
            case 3: { int v = (int)(rng() % 65535) - 32767; ovra_bs_write_se(&bs, v); expect += se_code(v); break; }
            case 4: { uint32_t v = rng(); ovra_bs_write32(&bs, v); expect += bits_of(v, 32); break; }
            case 5: { uint32_t v = rng() % 300; ovra_bs_write_ue(&bs, v); expect += ue_code(v); break; }
            default: { int pad = (8 - (int)expect.size() % 8) % 8; ovra_bs_align_1(&bs);
                       expect += std::string(pad, '1'); break; }
            }
            ASSERT_EQ(ovra_bs_pos(&bs), (int)expect.size());
            // Between calls at most 31 bits are held, as a completed word is stored at once, and p
            // stays on a word boundary.
            ASSERT_GE(bs.i_left, 33);
            ASSERT_LE(bs.i_left, 64);
            ASSERT_EQ((uintptr_t)bs.p % 4, 0u);
        }
        ovra_bs_rbsp_trailing(&bs);
        expect += "1";
        // Must follow the appended "1", because the padding is worked out from the length that
        // includes the stop bit.
        expect += std::string((8 - (int)expect.size() % 8) % 8, '0');
        ovra_bs_flush(&bs);
        ASSERT_EQ(bs.p - (mem.data() + 4), (int)expect.size() / 8);
        // The flush can leave p inside a word. Realigning restores the word boundary checked above
        // and lets the next payload follow without a gap.
        ovra_bs_realign(&bs);
    }
    ASSERT_EQ(read_bits(mem.data() + 4, (int)expect.size()), expect);
}

TEST(Bitstream, UeSizeTable)
{
    // Checked apart from the loop because __builtin_clz is undefined for 0.
    EXPECT_EQ(ovra_ue_size_tab[0], 1);
    for (int x = 1; x < 256; x++)
    {
        int lg = 31 - __builtin_clz(x);
        // The index is the value plus one: entry 8 is 2 * 3 + 1 = 7, the length of the code for 7.
        EXPECT_EQ(ovra_ue_size_tab[x], 2 * lg + 1) << x;
    }
}

}
