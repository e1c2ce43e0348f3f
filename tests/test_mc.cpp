/* Motion compensation: the table after setup, luma and chroma prediction
 * against the H.264 sample interpolation written out plainly, bi-prediction
 * and explicit weighting against the H.264 weighted sample prediction, the
 * half-pel filter, copies, memory kernels, integral images, the
 * half-resolution downscale and the macroblock-tree step. */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"

namespace {

// Builds the table for CPU flags 0, the plain C forms that the tests in the first half of the file
// exercise. The table is zeroed first, so a slot that ovra_mc_init leaves alone reads as null; the
// table test relies on that when it expects no copy kernel for sizes such as 16x8.
ovra_mc_functions_t portable()
{
    ovra_mc_functions_t mc;
    memset(&mc, 0, sizeof(mc));
    ovra_mc_init(0, &mc);
    return mc;
}

// Clamps to the 8-bit sample range. The reference formulas apply it only after their last shift,
// since clipping an intermediate sum would change the result.
int clip1(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

/* A padded plane: rows and columns -PAD .. size + PAD - 1. */
struct Plane
{
    // Filters, motion vectors and block sizes can reach outside the picture, so a test may use
    // coordinates down to -32 and up to size + 31 without leaving the buffer.
    static constexpr int PAD = 32;
    int width, height, stride;
    std::vector<uint8_t> mem;
    // Members are initialised in declaration order, so stride must stay declared before mem, whose
    // size depends on it. The extra 32 bytes split into 16 before the first padded row and 16
    // after the last one.
    Plane(int w, int h, uint8_t fill = 0) : width(w), height(h), stride(w + 2 * PAD), mem((h + 2 * PAD) * stride + 32, fill) {}
    // Address of sample (x, y), where negative coordinates fall into the padding. For a plane 64
    // wide the stride is 128, so (0, 0) lies at offset 16 + 32 * 128 + 32 = 4144. The coordinates
    // are not range-checked.
    uint8_t *at(int x, int y) { return mem.data() + 16 + (y + PAD) * stride + PAD + x; }
    int G(int x, int y) { return *at(x, y); }
};

// Fills the whole allocation, padding included, so a prediction that reads beyond the picture edge
// still meets varied samples and a wrong offset shows up.
void randomize(Plane &p, std::mt19937 &rng)
{
    for (uint8_t &v : p.mem)
        v = (uint8_t)rng();
}

/* ---- H.264 clause 8.4.2.2.1: luma sample interpolation ------------------- */

int tap(int e, int f, int g, int h, int i, int j)
{
    // The six-tap filter without rounding or shift. Its weights add up to 32, hence the later >> 5
    // after one pass and >> 10 after two. With 8-bit samples the sum runs from -10 * 255 = -2550
    // to 42 * 255 = 10710.
    return e - 5 * f + 20 * g + 20 * h - 5 * i + j;
}

// Computes one predicted sample for full-sample position (xi, yi) and quarter-sample fractions xf,
// yf, each 0 to 3. It reads samples from two before to three after the position in both
// directions, whatever the fraction, so all of these must lie within the padded plane.
int std_luma(Plane &ref, int xi, int yi, int xf, int yf)
{
    auto G = [&](int x, int y) { return ref.G(x, y); };
    auto b1 = [&](int x, int y) { return tap(G(x - 2, y), G(x - 1, y), G(x, y), G(x + 1, y), G(x + 2, y), G(x + 3, y)); };
    auto h1 = [&](int x, int y) { return tap(G(x, y - 2), G(x, y - 1), G(x, y), G(x, y + 1), G(x, y + 2), G(x, y + 3)); };
    int b = clip1((b1(xi, yi) + 16) >> 5);
    int h = clip1((h1(xi, yi) + 16) >> 5);
    // s is the horizontal half sample one row below b, and m is the vertical half sample one
    // column right of h. The quarter positions nearer to those edges average with them instead of
    // with b or h.
    int s = clip1((b1(xi, yi + 1) + 16) >> 5);
    int m = clip1((h1(xi + 1, yi) + 16) >> 5);
    // The centre sample filters the six unrounded, unclipped horizontal sums vertically. Using the
    // finished b values here would round twice and lose the range outside 0..255. The combined
    // gain is 32 * 32 = 1024, which is why the next line adds 512 and shifts by 10.
    int j1 = tap(b1(xi, yi - 2), b1(xi, yi - 1), b1(xi, yi), b1(xi, yi + 1), b1(xi, yi + 2), b1(xi, yi + 3));
    int j = clip1((j1 + 512) >> 10);
    int g0 = G(xi, yi);
    // The key is the vertical fraction times four plus the horizontal one. For xf = 3, yf = 1 it
    // is 7, the average of b above and m to the right. Every quarter position averages two
    // neighbouring full or half samples, rounding up.
    switch (yf * 4 + xf)
    {
    case 0: return g0;
    case 1: return (g0 + b + 1) >> 1;                  /* a */
    case 2: return b;
    case 3: return (G(xi + 1, yi) + b + 1) >> 1;       /* c */
    case 4: return (g0 + h + 1) >> 1;                  /* d */
    case 5: return (b + h + 1) >> 1;                   /* e */
    case 6: return (b + j + 1) >> 1;                   /* f */
    case 7: return (b + m + 1) >> 1;                   /* g */
    case 8: return h;
    case 9: return (h + j + 1) >> 1;                   /* i */
    case 10: return j;
    case 11: return (j + m + 1) >> 1;                  /* k */
    case 12: return (G(xi, yi + 1) + h + 1) >> 1;      /* n */
    case 13: return (h + s + 1) >> 1;                  /* p */
    case 14: return (j + s + 1) >> 1;                  /* q */
    case 15: return (m + s + 1) >> 1;                  /* r */
    }
    // Reached only when a fraction is outside 0..3. No sample can equal -1, so such a mistake
    // would fail the comparison.
    return -1;
}

/* 8.4.2.3.2: explicit weighted sample prediction of one list. */
int std_weight(int x, int logWD, int w, int o)
{
    // The rounding term is half of the divisor, and logWD 0 needs the other branch because 1 <<
    // (logWD - 1) would shift by -1. For logWD 2, w 3, o 0 and x 5 this gives (15 + 2) >> 2 = 4.
    // The offset is added after the shift and so is never scaled.
    if (logWD >= 1)
        return clip1(((x * w + (1 << (logWD - 1))) >> logWD) + o);
    return clip1(x * w + o);
}

/* 8.4.2.3.2 with both lists, implicit weights (logWD 5, no offsets). */
int std_bipred(int a, int b, int w0)
{
    // The two weights always add up to 64, so only the first is passed. With w0 = 32 the formula
    // becomes (32a + 32b + 32) >> 6, the same as (a + b + 1) >> 1. Either weight may be negative,
    // which is why the result needs clipping.
    int w1 = 64 - w0, logWD = 5;
    return clip1((a * w0 + b * w1 + (1 << logWD)) >> (logWD + 1));
}

/* A reference frame: random full-pel plane and its half-pel planes built
 * by the table's filter over the picture plus 8 samples around it. */
struct RefFrame
{
    Plane full, hh, hv, hc;
    uint8_t *hpel[4];
    RefFrame(const ovra_mc_functions_t &mc, std::mt19937 &rng, int w = 64, int h = 48)
        : full(w, h), hh(w, h), hv(w, h), hc(w, h)
    {
        // The full plane has to be filled before the filter runs, since the other three planes are
        // derived from it here and are not refreshed later.
        randomize(full, rng);
        std::vector<int16_t> buf(full.stride + 32);
        // Starting at (-8, -8) and covering 16 extra columns and rows yields half-pel samples on
        // all sides of the picture. Further out those planes keep their zero fill, so tests must
        // choose positions and vectors that stay within this band.
        mc.hpel_filter(hh.at(-8, -8), hv.at(-8, -8), hc.at(-8, -8), full.at(-8, -8), full.stride, w + 16, h + 16,
                       buf.data());
    }
    // Gives the four plane pointers for one position in the order full, horizontal, vertical,
    // centre half-pel. Bit 0 of the index thus stands for a horizontal half step and bit 1 for a
    // vertical one; the plane numbers in the get_ref cases use the same order.
    void planes_at(int x, int y, uint8_t *p[4])
    {
        p[0] = full.at(x, y);
        p[1] = hh.at(x, y);
        p[2] = hv.at(x, y);
        p[3] = hc.at(x, y);
    }
};

/* A destination block with guard bytes around it. */
struct Dst
{
    // A row of 48 bytes leaves at least 12 guard bytes after a 20-wide block at the default
    // stride. 24 rows are enough for the tallest block the tests request, 17 rows.
    static constexpr int STRIDE = 48;
    static constexpr int ROWS = 24;
    alignas(16) uint8_t mem[(ROWS + 2) * STRIDE];
    Dst() { memset(mem, 0xA5, sizeof(mem)); }
    // The block starts one row and 16 bytes into the buffer. That offset is 64, so the block keeps
    // the 16-byte alignment of mem and has guard bytes both above it and to its left.
    uint8_t *blk() { return mem + STRIDE + 16; }
    /* every byte outside width x height (at the given stride) is intact */
    bool guards_intact(int w, int h, int stride = STRIDE)
    {
        // Each byte is located relative to the block start. With stride 48, byte 115 has o = 51
        // and so is row 1, column 3. Bytes left of a row count as the far columns of the row
        // above, so they are checked as well. With w and h both 0 nothing is inside, which tests
        // that the whole buffer is untouched.
        for (int i = 0; i < (int)sizeof(mem); i++)
        {
            int o = i - (STRIDE + 16);
            int y = o >= 0 ? o / stride : -1, x = o >= 0 ? o % stride : -1;
            bool inside = o >= 0 && y < h && x < w;
            if (!inside && mem[i] != 0xA5)
                return false;
        }
        return true;
    }
};

TEST(Mc, PortableTableHoldsTheNamedForms)
{
    ovra_mc_functions_t mc = portable();
    // Turns a missing name into text, because building a std::string from a null pointer is
    // undefined behaviour.
    auto name = [](const void *p) { const char *n = ovra_kernel_name(p); return std::string(n ? n : "(none)"); };
    EXPECT_EQ(name((const void *)mc.mc_luma), "mc_luma");
    EXPECT_EQ(name((const void *)mc.get_ref), "get_ref");
    EXPECT_EQ(name((const void *)mc.mc_chroma), "mc_chroma");
    const char *avg[] = { "16x16", "16x8", "8x16", "8x8", "8x4", "4x8", "4x4", "4x2", "2x4", "2x2" };
    for (int i = 0; i < OVRA_MC_AVG_SIZES; i++)
        EXPECT_EQ(name((const void *)mc.avg[i]), std::string("mc_avg_") + avg[i]);
    EXPECT_EQ(name((const void *)mc.copy[PIXEL_16x16]), "mc_copy_w16");
    EXPECT_EQ(name((const void *)mc.copy[PIXEL_8x8]), "mc_copy_w8");
    EXPECT_EQ(name((const void *)mc.copy[PIXEL_4x4]), "mc_copy_w4");
    // Only the square sizes have a copy kernel; the slots for the other partition shapes must
    // remain null.
    for (int i : { PIXEL_16x8, PIXEL_8x16, PIXEL_8x4, PIXEL_4x8 })
        EXPECT_EQ(mc.copy[i], nullptr);
    EXPECT_EQ(name((const void *)mc.copy_16x16_unaligned), "mc_copy_w16");
    EXPECT_EQ(name((const void *)mc.plane_copy), "plane_copy");
    EXPECT_EQ(name((const void *)mc.hpel_filter), "hpel_filter");
    EXPECT_EQ(name((const void *)mc.prefetch_fenc), "prefetch_fenc");
    EXPECT_EQ(name((const void *)mc.prefetch_ref), "prefetch_ref");
    EXPECT_EQ(name((const void *)mc.memcpy_aligned), "memcpy");
    EXPECT_EQ(name((const void *)mc.memzero_aligned), "memzero_aligned");
    EXPECT_EQ(name((const void *)mc.integral_init4h), "integral_init4h");
    EXPECT_EQ(name((const void *)mc.integral_init8h), "integral_init8h");
    EXPECT_EQ(name((const void *)mc.integral_init4v), "integral_init4v");
    EXPECT_EQ(name((const void *)mc.integral_init8v), "integral_init8v");
    EXPECT_EQ(name((const void *)mc.lowres_downscale), "lowres_downscale");
    EXPECT_EQ(name((const void *)mc.weight_cache_setup), "mc_weight_cache_setup");
    EXPECT_EQ(name((const void *)mc.mbtree_propagate_cost), "mbtree_propagate_cost");
    /* one portable width-class table serves all three slots */
    ASSERT_NE(mc.weight_table, nullptr);
    // Compares the pointers themselves, not just the kernel names: the offset-only slots have to
    // share the very same array in the portable table.
    EXPECT_EQ(mc.offset_add_table, mc.weight_table);
    EXPECT_EQ(mc.offset_sub_table, mc.weight_table);
    const char *w[] = { "mc_weight_w2", "mc_weight_w4", "mc_weight_w8", "mc_weight_w12", "mc_weight_w16", "mc_weight_w20" };
    for (int i = 0; i < OVRA_WEIGHT_CLASSES; i++)
        EXPECT_EQ(name((const void *)mc.weight_table[i]), w[i]);
}

TEST(Mc, UnweightedRecords)
{
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ovra_weight_off[i].weightfn, nullptr);
    /* a zeroed record, as a frame leaves the pool, does not weight */
    ovra_mc_functions_t mc = portable();
    std::mt19937 rng(1);
    RefFrame ref(mc, rng);
    ovra_weight_t zero;
    // All-zero fields include a null weightfn, and that alone must switch weighting off. If the
    // zero scale were applied, the block would come out as zeros instead of the plain samples
    // expected below.
    memset(&zero, 0, sizeof(zero));
    uint8_t *src[4];
    ref.planes_at(8, 8, src);
    Dst d;
    mc.mc_luma(d.blk(), Dst::STRIDE, src, ref.full.stride, 0, 0, 8, 8, &zero);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(d.blk()[y * Dst::STRIDE + x], ref.full.G(8 + x, 8 + y));
}

/* mc_luma and get_ref at every quarter-pel position, over their widths and
 * heights, with positive and negative vectors. */
TEST(Mc, LumaMatchesTheStandardInterpolation)
{
    ovra_mc_functions_t mc = portable();
    std::mt19937 rng(77);
    RefFrame ref(mc, rng);
    std::uniform_int_distribution<int> mv(-24, 24), pos(4, 36);
    for (int iter = 0; iter < 400; iter++)
    {
        // The ranges keep every access inside the filtered band. Vectors move a block by at most 6
        // samples, so x starts no lower than 4 - 6 = -2, and the widest block, 20 samples, ends
        // before column 64.
        int x0 = pos(rng), y0 = pos(rng) / 2;
        int mvx = mv(rng), mvy = mv(rng);
        // The first 16 vectors enumerate the fraction pairs: iteration 7 gives mvx 3 and mvy 1.
        // The remaining vectors are random and may be negative.
        if (iter < 16)
            mvx = iter & 3, mvy = iter >> 2;  /* every fraction at least once */
        uint8_t *src[4];
        ref.planes_at(x0, y0, src);
        auto want = [&](int x, int y) {
            // The arithmetic shift floors and the mask keeps a non-negative fraction, so both
            // parts agree for negative vectors as well. For mvx = -5 the full-sample step is -2
            // and the fraction 3, since -8 + 3 = -5.
            return std_luma(ref.full, x0 + (mvx >> 2) + x, y0 + (mvy >> 2) + y, mvx & 3, mvy & 3);
        };
        static const int luma_w[] = { 4, 8, 16 };
        // Combines each width with a square block on odd iterations and another height on even
        // ones: 4x8, 8x16 and 16x8. Since 3 and 2 have no common factor, six iterations go through
        // all the pairs.
        int w = luma_w[iter % 3], h = (iter % 2) ? w : (w == 16 ? 8 : w * 2);
        Dst d;
        mc.mc_luma(d.blk(), Dst::STRIDE, src, ref.full.stride, mvx, mvy, w, h, &ovra_weight_off[0]);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                ASSERT_EQ(d.blk()[y * Dst::STRIDE + x], want(x, y)) << "mc_luma mv " << mvx << "," << mvy << " at " << x << "," << y;
        EXPECT_TRUE(d.guards_intact(w, h));

        static const int ref_w[] = { 4, 8, 12, 16, 20 };
        int gw = ref_w[iter % 5], gh = 1 + iter % 17;
        Dst g;
        int stride = Dst::STRIDE;
        // stride is both input and output: it goes in as the stride of dst and comes back as the
        // stride of the returned pointer. The samples must be read with the returned pair, because
        // p may point into a reference plane.
        uint8_t *p = mc.get_ref(g.blk(), &stride, src, ref.full.stride, mvx, mvy, gw, gh, &ovra_weight_off[0]);
        for (int y = 0; y < gh; y++)
            for (int x = 0; x < gw; x++)
                ASSERT_EQ(p[y * stride + x], want(x, y)) << "get_ref mv " << mvx << "," << mvy << " at " << x << "," << y;
        // A returned plane pointer means no copy was made, so all of dst must still hold its guard
        // value. Otherwise precisely gw x gh bytes may have changed, odd heights included.
        if (p != g.blk())
        {
            EXPECT_TRUE(g.guards_intact(0, 0)) << "a plane pointer was returned, yet dst was written";
        }
        else
            EXPECT_TRUE(g.guards_intact(gw, gh));
    }
}

/* get_ref hands out plane pointers at full-pel and half-pel positions
 * without weighting, and dst everywhere else. */
TEST(Mc, GetRefReturnsPlanePointers)
{
    ovra_mc_functions_t mc = portable();
    std::mt19937 rng(3);
    RefFrame ref(mc, rng);
    ovra_weight_t w = {};
    // These values leave every sample as it is, so the pixels could not reveal whether weighting
    // ran. What matters is that weightfn is set: get_ref must then write to dst even at positions
    // where it would otherwise return a plane.
    w.i_denom = 0, w.i_scale = 1, w.i_offset = 0;
    w.weightfn = mc.weight_table;
    struct Case
    {
        int mvx, mvy;
        bool weighted;
        int plane;  /* -1: dst */
        int dx, dy; /* full-pel offset of the returned pointer */
    } cases[] = {
        { 0, 0, false, 0, 0, 0 },   { 8, -4, false, 0, 2, -1 }, { 2, 0, false, 1, 0, 0 },
        { 0, 2, false, 2, 0, 0 },   { 2, 2, false, 3, 0, 0 },   { 6, -2, false, 3, 1, -1 },
        { -2, 6, false, 3, -1, 1 }, { 1, 0, false, -1, 0, 0 },  { 3, 3, false, -1, 0, 0 },
        { -1, 0, false, -1, 0, 0 }, { 0, 0, true, -1, 0, 0 },   { 2, 2, true, -1, 0, 0 },
    };
    for (const Case &c : cases)
    {
        uint8_t *src[4];
        ref.planes_at(16, 16, src);
        Dst d;
        int stride = Dst::STRIDE;
        uint8_t *p = mc.get_ref(d.blk(), &stride, src, ref.full.stride, c.mvx, c.mvy, 8, 8,
                                c.weighted ? &w : &ovra_weight_off[0]);
        if (c.plane < 0)
        {
            EXPECT_EQ(p, d.blk()) << c.mvx << "," << c.mvy;
            EXPECT_EQ(stride, Dst::STRIDE);
        }
        else
        {
            // The pointer must be exact, not merely lead to equal pixels. For the vector (6, -2)
            // both fractions are 2, which selects plane 3, and the full-sample part is (1, -1), so
            // the pointer is one column right and one row up.
            EXPECT_EQ(p, src[c.plane] + c.dy * ref.full.stride + c.dx) << c.mvx << "," << c.mvy;
            EXPECT_EQ(stride, ref.full.stride);
            EXPECT_TRUE(d.guards_intact(0, 0));
        }
    }
}

/* Weighting after interpolation, by mc_luma and get_ref. */
TEST(Mc, WeightedLumaPrediction)
{
    ovra_mc_functions_t mc = portable();
    std::mt19937 rng(11);
    RefFrame ref(mc, rng);
    // The full ranges for denominator, scale and offset, including negative scales and the
    // denominator 0 that has no rounding term.
    std::uniform_int_distribution<int> denom(0, 7), scale(-128, 127), offset(-128, 127), mv(-16, 16);
    for (int iter = 0; iter < 100; iter++)
    {
        ovra_weight_t w = {};
        w.i_denom = denom(rng), w.i_scale = scale(rng), w.i_offset = offset(rng);
        w.weightfn = mc.weight_table;
        int mvx = mv(rng), mvy = mv(rng);
        uint8_t *src[4];
        ref.planes_at(20, 12, src);
        Dst a, b;
        int stride = Dst::STRIDE;
        mc.mc_luma(a.blk(), Dst::STRIDE, src, ref.full.stride, mvx, mvy, 16, 8, &w);
        uint8_t *p = mc.get_ref(b.blk(), &stride, src, ref.full.stride, mvx, mvy, 12, 9, &w);
        // With a weight record the result always lands in dst, even when the random vector falls
        // on a full-pel or half-pel position.
        ASSERT_EQ(p, b.blk());
        // One loop covers both outputs. It spans 16x9, the union of the 16x8 block from mc_luma
        // and the 12x9 block from get_ref, and the two conditions limit each comparison to its own
        // block.
        for (int y = 0; y < 9; y++)
            for (int x = 0; x < 16; x++)
            {
                int want = std_weight(std_luma(ref.full, 20 + (mvx >> 2) + x, 12 + (mvy >> 2) + y, mvx & 3, mvy & 3),
                                      w.i_denom, w.i_scale, w.i_offset);
                if (y < 8)
                {
                    ASSERT_EQ(a.blk()[y * Dst::STRIDE + x], want) << x << "," << y;
                }
                if (x < 12)
                {
                    ASSERT_EQ(b.blk()[y * Dst::STRIDE + x], want) << x << "," << y;
                }
            }
    }
}

/* The width-class kernels: the standard's explicit weighting on random and
 * extreme samples, in place and into another buffer, writing exactly their
 * width. */
TEST(Mc, WeightKernels)
{
    ovra_mc_functions_t mc = portable();
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> denom(0, 7), scale(-128, 127), offset(-128, 127);
    // Width of each kernel by its index in the table; the order has to match the width classes of
    // weight_table.
    const int widths[OVRA_WEIGHT_CLASSES] = { 2, 4, 8, 12, 16, 20 };
    for (int iter = 0; iter < 200; iter++)
    {
        ovra_weight_t w = {};
        w.i_denom = denom(rng), w.i_scale = scale(rng), w.i_offset = offset(rng);
        w.weightfn = mc.weight_table;
        for (int c = 0; c < OVRA_WEIGHT_CLASSES; c++)
        {
            int width = widths[c], height = 2 + 2 * (iter % 8);
            Dst src, dst;
            // In every fourth iteration the samples are just 0 or 255, which pushes products and
            // clipping to their limits more often than uniform noise would.
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++)
                    src.blk()[y * Dst::STRIDE + x] = (uint8_t)(iter % 4 == 0 ? (rng() & 1) * 255 : rng());
            // The copy is taken before any kernel runs, and src stays unmodified to serve as the
            // input for the expected values of both calls.
            Dst inplace = src;
            w.weightfn[c](dst.blk(), Dst::STRIDE, src.blk(), Dst::STRIDE, &w, height);
            // Source and destination are the same memory with the same stride, so a kernel must
            // have read a sample before it overwrites it.
            w.weightfn[c](inplace.blk(), Dst::STRIDE, inplace.blk(), Dst::STRIDE, &w, height);
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++)
                {
                    int want = std_weight(src.blk()[y * Dst::STRIDE + x], w.i_denom, w.i_scale, w.i_offset);
                    ASSERT_EQ(dst.blk()[y * Dst::STRIDE + x], want) << "width " << width;
                    ASSERT_EQ(inplace.blk()[y * Dst::STRIDE + x], want) << "width " << width;
                }
            EXPECT_TRUE(dst.guards_intact(width, height)) << "width " << width;
        }
    }
}

TEST(Mc, WeightStatedValues)
{
    ovra_mc_functions_t mc = portable();
    struct Case
    {
        // Two rows traced: denom 4, scale 16, offset -128 on 255 gives (4080 + 8) >> 4 = 255, then
        // 127. Denom 2, scale -3, offset 10 on 5 gives (-15 + 2) >> 2 = -4 by flooring, then 6;
        // truncating toward zero would give 7.
        int denom, scale, offset, s, want;
    } cases[] = {
        { 0, 1, 0, 0, 0 },       { 0, 1, 0, 255, 255 },   { 0, 1, 0, 77, 77 },      /* identity, no rounding */
        { 5, 32, 0, 77, 77 },    { 6, 64, 0, 201, 201 },  { 3, 8, 0, 1, 1 },        /* scale 2^denom */
        { 0, 3, 0, 100, 255 },   { 0, -1, 0, 100, 0 },    { 0, 2, -100, 100, 100 }, /* denom 0: s*scale+offset */
        { 1, 1, 0, 1, 1 },       { 1, 1, 0, 3, 2 },       { 2, 3, 0, 5, 4 },        /* rounding term */
        { 4, 16, -128, 100, 0 }, { 4, 16, -128, 255, 127 }, { 6, 64, 127, 200, 255 },
        { 7, -128, 127, 255, 0 }, { 2, -3, 10, 5, 6 },    /* the shift floors */
    };
    for (const Case &c : cases)
    {
        ovra_weight_t w = {};
        w.i_denom = c.denom, w.i_scale = c.scale, w.i_offset = c.offset;
        alignas(16) uint8_t src[4 * 16], dst[4 * 16];
        memset(src, c.s, sizeof(src));
        // Index 1 is the 4-wide kernel. The source is uniform, so looking at one output sample is
        // enough.
        mc.weight_table[1](dst, 16, src, 16, &w, 2);
        EXPECT_EQ(dst[0], c.want) << c.denom << " " << c.scale << " " << c.offset << " " << c.s;
    }
}

TEST(Mc, WeightCacheSetupPicksTheTable)
{
    // The setup takes an encoder, but this test fills in only its table. The memory comes from
    // calloc, so the smart pointer needs free as its deleter instead of delete.
    std::unique_ptr<ovra_encoder_t, void (*)(void *)> h((ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t)), free);
    ovra_mc_init(0, &h->mc);
    ovra_weight_t w;
    // Distinct values in every cache entry make any write by the setup visible. The portable
    // kernels need no prepared constants, so selecting the table is all that may happen.
    for (int i = 0; i < 8; i++)
        w.cache_a[i] = (int16_t)(i + 1), w.cache_b[i] = (int16_t)(-i);
    w.i_denom = 3, w.i_scale = 5, w.i_offset = -7;
    w.weightfn = nullptr;
    h->mc.weight_cache_setup(h.get(), &w);
    EXPECT_EQ(w.weightfn, h->mc.weight_table);
    /* nothing else changes */
    for (int i = 0; i < 8; i++)
    {
        EXPECT_EQ(w.cache_a[i], i + 1);
        EXPECT_EQ(w.cache_b[i], -i);
    }
    EXPECT_EQ(w.i_denom, 3);
    EXPECT_EQ(w.i_scale, 5);
    EXPECT_EQ(w.i_offset, -7);
}

/* ---- chroma ----------------------------------------------------------- */

/* 8.4.2.2.2: chroma sample interpolation. */
int std_chroma(Plane &ref, int xi, int yi, int xf, int yf)
{
    // A bilinear mix of four neighbours with fractions in eighths. The weights add up to 64: for
    // xf = 2, yf = 4 they are 24, 8, 24 and 8. None is negative, so the result cannot leave 0..255
    // and no clip is needed.
    int A = ref.G(xi, yi), B = ref.G(xi + 1, yi), C = ref.G(xi, yi + 1), D = ref.G(xi + 1, yi + 1);
    return ((8 - xf) * (8 - yf) * A + xf * (8 - yf) * B + (8 - xf) * yf * C + xf * yf * D + 32) >> 6;
}

TEST(Mc, ChromaMatchesTheStandardInterpolation)
{
    ovra_mc_functions_t mc = portable();
    std::mt19937 rng(8);
    Plane ref(32, 24);
    randomize(ref, rng);
    std::uniform_int_distribution<int> mv(-40, 40), pos(0, 20);
    for (int iter = 0; iter < 300; iter++)
    {
        int x0 = pos(rng), y0 = pos(rng) / 2, mvx = mv(rng), mvy = mv(rng);
        // The first 64 iterations cover every pair of eighth-sample fractions; iteration 10, for
        // example, uses mvx 2 and mvy 1.
        if (iter < 64)
            mvx = iter & 7, mvy = iter >> 3;
        static const int widths[] = { 2, 4, 8 };
        // The height changes every three iterations while the width changes every one, so nine
        // iterations in a row combine all three widths with all three heights.
        int w = widths[iter % 3], h = 2 << (iter / 3 % 3);
        Dst d;
        mc.mc_chroma(d.blk(), Dst::STRIDE, ref.at(x0, y0), ref.stride, mvx, mvy, w, h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                ASSERT_EQ(d.blk()[y * Dst::STRIDE + x],
                          std_chroma(ref, x0 + (mvx >> 3) + x, y0 + (mvy >> 3) + y, mvx & 7, mvy & 7))
                    << "mv " << mvx << "," << mvy << " at " << x << "," << y;
        EXPECT_TRUE(d.guards_intact(w, h));
        // At full-sample positions the result must be a pure copy. This is compared with the
        // source directly, so it does not depend on std_chroma being right.
        if ((mvx & 7) == 0 && (mvy & 7) == 0)
        {
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    ASSERT_EQ(d.blk()[y * Dst::STRIDE + x], ref.G(x0 + (mvx >> 3) + x, y0 + (mvy >> 3) + y));
        }
    }
}

/* ---- bi-prediction ------------------------------------------------------- */

TEST(Mc, BipredAverages)
{
    ovra_mc_functions_t mc = portable();
    std::mt19937 rng(9);
    // The first weight runs from -63 to 127 and the second is 64 minus it, so both cover the same
    // range.
    std::uniform_int_distribution<int> weight(-63, 127);
    for (int size = 0; size < OVRA_MC_AVG_SIZES; size++)
    {
        static const int dims[OVRA_MC_AVG_SIZES][2] = { { 16, 16 }, { 16, 8 }, { 8, 16 }, { 8, 8 }, { 8, 4 },
                                                        { 4, 8 },   { 4, 4 },  { 4, 2 },  { 2, 4 }, { 2, 2 } };
        int w = dims[size][0], h = dims[size][1];
        for (int iter = 0; iter < 50; iter++)
        {
            // The plain average, both extremes and the two weights that ignore one input are
            // tested for every size before random weights take over.
            static const int first[] = { 32, -63, 127, 0, 64 };
            int wt = iter < 5 ? first[iter] : weight(rng);
            Dst a, b, d;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                {
                    // The two sources use strides 20 and 24 and the destination 48, so a kernel
                    // that mixes up its strides reads the wrong samples. Every third iteration
                    // uses only 0 and 255.
                    a.blk()[y * 20 + x] = (uint8_t)(iter % 3 ? rng() : (rng() & 1) * 255);
                    b.blk()[y * 24 + x] = (uint8_t)(iter % 3 ? rng() : (rng() & 1) * 255);
                }
            mc.avg[size](d.blk(), Dst::STRIDE, a.blk(), 20, b.blk(), 24, wt);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                {
                    int pa = a.blk()[y * 20 + x], pb = b.blk()[y * 24 + x];
                    ASSERT_EQ(d.blk()[y * Dst::STRIDE + x], std_bipred(pa, pb, wt)) << "size " << size << " w " << wt;
                    if (wt == 32)
                    {
                        ASSERT_EQ(d.blk()[y * Dst::STRIDE + x], (pa + pb + 1) >> 1);
                    }
                }
            EXPECT_TRUE(d.guards_intact(w, h)) << "size " << size;
        }
    }
    /* the extremes of the implicit weights clip */
    struct Case
    {
        // For a = 255, b = 0, w = 127 the value is (32385 + 32) >> 6 = 506, which clips to 255.
        // With the inputs swapped, b gets weight -63 and (-16065 + 32) >> 6 = -251 clips to 0. The
        // last two rows check that the plain average rounds up.
        int a, b, w, want;
    } cases[] = { { 255, 0, 127, 255 }, { 0, 255, 127, 0 }, { 255, 0, -63, 0 }, { 0, 255, -63, 255 }, { 255, 254, 32, 255 }, { 0, 1, 32, 1 } };
    for (const Case &c : cases)
    {
        alignas(16) uint8_t a[16 * 16], b[16 * 16], d[16 * 16];
        memset(a, c.a, sizeof(a));
        memset(b, c.b, sizeof(b));
        mc.avg[PIXEL_16x16](d, 16, a, 16, b, 16, c.w);
        EXPECT_EQ(d[0], c.want) << c.a << " " << c.b << " " << c.w;
        // Index 255 is the last sample of the 16x16 block at stride 16, so the kernel must have
        // reached the final row and column.
        EXPECT_EQ(d[255], c.want);
    }
}

/* ---- copies and memory ---------------------------------------------------- */

TEST(Mc, BlockAndPlaneCopies)
{
    ovra_mc_functions_t mc = portable();
    std::mt19937 rng(4);
    struct Copy
    {
        void (*fn)(uint8_t *, int, const uint8_t *, int, int);
        int width;
    } copies[] = { { mc.copy[PIXEL_16x16], 16 }, { mc.copy[PIXEL_8x8], 8 }, { mc.copy[PIXEL_4x4], 4 }, { mc.copy_16x16_unaligned, 16 } };
    for (const Copy &c : copies)
        for (int h : { 4, 8, 16 })
        {
            if (c.width == 4 && h == 16)
                continue;  /* the 4-wide copy is only asked for 4 or 8 rows */
            Dst src, dst;
            for (uint8_t &v : src.mem)
                v = (uint8_t)rng();
            // The source starts one byte past an aligned address, because these forms must accept
            // any source alignment; the destination stays aligned.
            c.fn(dst.blk(), Dst::STRIDE, src.blk() + 1, Dst::STRIDE, h);
            for (int y = 0; y < h; y++)
                ASSERT_EQ(memcmp(dst.blk() + y * Dst::STRIDE, src.blk() + 1 + y * Dst::STRIDE, c.width), 0);
            EXPECT_TRUE(dst.guards_intact(c.width, h));
        }

    /* plane copy of an odd width, top-down and bottom-up */
    for (int dir : { 1, -1 })
    {
        const int w = 37, h = 5;
        std::vector<uint8_t> src(64 * h);
        for (uint8_t &v : src)
            v = (uint8_t)rng();
        Dst dst;
        // For the bottom-up case the source pointer is the last stored row and the stride is
        // negative, so output row 0 receives the bottom row. The check below steps through the
        // source in the same way.
        const uint8_t *first = dir > 0 ? src.data() : src.data() + 64 * (h - 1);
        mc.plane_copy(dst.blk(), Dst::STRIDE, first, 64 * dir, w, h);
        for (int y = 0; y < h; y++)
            ASSERT_EQ(memcmp(dst.blk() + y * Dst::STRIDE, first + y * 64 * dir, w), 0) << "row " << y;
        EXPECT_TRUE(dst.guards_intact(w, h));
    }
}

TEST(Mc, AlignedMemoryKernels)
{
    ovra_mc_functions_t mc = portable();
    /* memzero clears n bytes; it may clear up to the next multiple of 128
     * but nothing beyond */
    for (size_t n : { 8, 16, 72, 120, 128, 136, 200, 256, 264, 1000 })
    {
        alignas(16) uint8_t buf[1536];
        memset(buf, 0xFF, sizeof(buf));
        mc.memzero_aligned(buf + 16, n);
        // The next multiple of 128: 72 gives 128 and 136 gives 256. Bytes between n and this limit
        // are deliberately not checked. Everything past it, and the 16 bytes before the start,
        // must keep 0xFF.
        size_t allowed = (n + 127) / 128 * 128;
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(buf[16 + i], 0) << "n " << n << " byte " << i;
        for (size_t i = 16 + allowed; i < sizeof(buf); i++)
            ASSERT_EQ(buf[i], 0xFF) << "n " << n << " byte " << i - 16;
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(buf[i], 0xFF);
    }
    for (size_t n : { 16, 32, 48, 80, 144, 1008 })
    {
        // dst is 16 bytes longer than src, so even the largest copy, 1008 bytes, leaves a tail in
        // which an overrun would be noticed.
        alignas(16) uint8_t src[1024], dst[1040];
        for (size_t i = 0; i < sizeof(src); i++)
            src[i] = (uint8_t)(i * 7 + 1);
        memset(dst, 0xEE, sizeof(dst));
        mc.memcpy_aligned(dst, src, n);
        EXPECT_EQ(memcmp(dst, src, n), 0) << n;
        for (size_t i = n; i < sizeof(dst); i++)
            ASSERT_EQ(dst[i], 0xEE) << n;
    }
}

/* ---- half-pel filter --------------------------------------------------------- */

/* The filter writes b (H), h (V) and j (C) of the standard: H and C over the
 * requested width, V from two columns before to three after it. */
TEST(Mc, HpelFilterMatchesTheStandard)
{
    ovra_mc_functions_t mc = portable();
    std::mt19937 rng(13);
    // The patterns are random samples, a flat plane, random extremes, and 0/255 alternating by
    // byte index. The stride is even, so the last pattern forms vertical stripes, the harshest
    // input for the horizontal filter.
    for (int pattern = 0; pattern < 4; pattern++)
    {
        Plane src(40, 12);
        if (pattern == 0)
            randomize(src, rng);
        else if (pattern == 1)
            memset(src.mem.data(), 91, src.mem.size());  /* flat */
        else
            for (size_t i = 0; i < src.mem.size(); i++)
                src.mem[i] = (uint8_t)((pattern == 2 ? rng() & 1 : (i & 1)) * 255);
        Plane h(40, 12, 0xA5), v(40, 12, 0xA5), c(40, 12, 0xA5);
        const int W = 24, H = 6, X0 = 5, Y0 = 3;
        // The centre filter needs vertical intermediates from two columns before to three after
        // the band, W + 5 in total, so the scratch row must be longer than W.
        std::vector<int16_t> buf(W + 8);
        mc.hpel_filter(h.at(X0, Y0), v.at(X0, Y0), c.at(X0, Y0), src.at(X0, Y0), src.stride, W, H, buf.data());
        // Visits the entire padded area of the planes, so a write outside the requested band is
        // found anywhere around it, not just next to it.
        for (int y = -Plane::PAD; y < 12 + Plane::PAD; y++)
            for (int x = -Plane::PAD; x < 40 + Plane::PAD; x++)
            {
                bool row = y >= Y0 && y < Y0 + H;
                bool in_hc = row && x >= X0 && x < X0 + W;
                bool in_v = row && x >= X0 - 2 && x < X0 + W + 3;
                if (in_hc)
                {
                    ASSERT_EQ(h.G(x, y), std_luma(src, x, y, 2, 0)) << "H " << x << "," << y << " pattern " << pattern;
                    ASSERT_EQ(c.G(x, y), std_luma(src, x, y, 2, 2)) << "C " << x << "," << y << " pattern " << pattern;
                    if (pattern == 1)
                    {
                        ASSERT_TRUE(h.G(x, y) == 91 && c.G(x, y) == 91);
                    }
                }
                else
                {
                    ASSERT_EQ(h.G(x, y), 0xA5);
                    ASSERT_EQ(c.G(x, y), 0xA5);
                }
                if (in_v)
                {
                    ASSERT_EQ(v.G(x, y), std_luma(src, x, y, 0, 2)) << "V " << x << "," << y << " pattern " << pattern;
                }
                else
                    ASSERT_EQ(v.G(x, y), 0xA5);
            }
    }
}

/* Alternating extreme columns whose vertical intermediates are 10710 and
 * -2550: the centre value is formed in 32 bits and clips to 255 (0 for the
 * mirrored pattern). */
TEST(Mc, HpelCentreOnExtremeIntermediates)
{
    ovra_mc_functions_t mc = portable();
    // The rows with value 255 meet the weights 1, 20, 20 and 1, giving 42 * 255 = 10710. B is the
    // complement and meets only the two weights of -5, giving -2550.
    const uint8_t A[6] = { 255, 0, 255, 255, 0, 255 };  /* rows -2..3: 10710 */
    const uint8_t B[6] = { 0, 255, 0, 0, 255, 0 };      /* -2550 */
    for (int mirror = 0; mirror < 2; mirror++)
    {
        Plane src(16, 8), h(16, 8), v(16, 8), c(16, 8);
        /* centre column x = 4: A at x-2, x, x+1, x+3 and B at x-1, x+2 */
        const bool is_a[6] = { true, false, true, true, false, true };
        // The A columns take the weights 1, 20, 20, 1 and the B columns -5, -5, so the centre sum
        // is 42 * 10710 + 10 * 2550 = 475320, far beyond 16 bits. Scaled it is 464 and clips to
        // 255. The mirrored pattern gives -214200 and clips to 0.
        for (int col = 0; col < 6; col++)
            for (int r = 0; r < 6; r++)
                *src.at(2 + col, r - 2) = (is_a[col] != (bool)mirror) ? A[r] : B[r];
        int16_t buf[16];
        mc.hpel_filter(h.at(4, 0), v.at(4, 0), c.at(4, 0), src.at(4, 0), src.stride, 1, 1, buf);
        EXPECT_EQ(c.G(4, 0), mirror ? 0 : 255);
        EXPECT_EQ(c.G(4, 0), std_luma(src, 4, 0, 2, 2));
    }
}

/* ---- integral images -------------------------------------------------- */

TEST(Mc, IntegralRowSums)
{
    ovra_mc_functions_t mc = portable();
    std::mt19937 rng(17);
    const int stride = 48;
    for (int width : { 4, 8 })
    {
        // Row 0 holds the running sums so far and row 1 receives the result. The kernel gets a
        // pointer to row 1 and finds the previous row one stride before it.
        std::vector<uint16_t> sum(2 * stride);
        std::vector<uint8_t> pix(stride);
        for (auto &v : sum)
            v = (uint16_t)(65535 - (rng() & 1023));  /* near the wrap */
        for (auto &v : pix)
            v = (uint8_t)rng();
        std::vector<uint16_t> before = sum;
        (width == 4 ? mc.integral_init4h : mc.integral_init8h)(sum.data() + stride, pix.data(), stride);
        for (int x = 0; x < stride; x++)
        {
            // The last entry that gets written is stride - width - 1. With stride 48 and width 8
            // that is x = 39; the remaining entries of the row must keep their earlier values.
            if (x <= stride - width - 1)
            {
                int s = 0;
                for (int k = 0; k < width; k++)
                    s += pix[x + k];
                // The sums are 16 bits wide and wrap. The starting values lie close to 65535, so
                // the expected value must be reduced to 16 bits too.
                EXPECT_EQ(sum[stride + x], (uint16_t)(before[x] + s)) << width << " x " << x;
            }
            else
                EXPECT_EQ(sum[stride + x], before[stride + x]) << width << " x " << x << " must stay";
        }
    }
}

/* Running row sums turned into block sums: 8x8 from 8-wide rows, and 4x4
 * with 8x8 from 4-wide rows; enough rows that the running sums wrap. */
TEST(Mc, IntegralBlockSums)
{
    ovra_mc_functions_t mc = portable();
    std::mt19937 rng(19);
    const int stride = 40, rows = 48;
    std::vector<uint8_t> pix(rows * stride);
    // With samples of at least 200, an 8-wide row adds 1600 or more, so 48 rows exceed 65535. That
    // does no harm: an 8x8 block holds at most 64 * 255 = 16320, so the difference of two wrapped
    // sums, taken modulo 65536, is still exact.
    for (auto &v : pix)
        v = (uint8_t)(200 + rng() % 56);
    auto block = [&](int r, int x, int n) {
        int s = 0;
        for (int dy = 0; dy < n; dy++)
            for (int dx = 0; dx < n; dx++)
                s += pix[(r + dy) * stride + x + dx];
        return (uint16_t)s;
    };
    for (bool four : { false, true })
    {
        /* row 0 is zero; row y + 1 adds pixel row y */
        std::vector<uint16_t> sum8((rows + 1) * stride, 0), sum4((rows + 1) * stride, 0);
        for (int y = 0; y < rows; y++)
            (four ? mc.integral_init4h : mc.integral_init8h)(sum8.data() + (y + 1) * stride, pix.data() + y * stride, stride);
        // The conversion works in place and must go from top to bottom. Row r turns into block
        // sums while the rows below, which it is computed from, still hold running sums. In the
        // other order it would subtract rows that are already converted.
        for (int r = 0; r + 8 <= rows; r++)
        {
            if (four)
                mc.integral_init4v(sum8.data() + r * stride, sum4.data() + r * stride, stride);
            else
                mc.integral_init8v(sum8.data() + r * stride, stride);
        }
        for (int r = 0; r + 8 <= rows; r++)
            for (int x = 0; x <= stride - 9; x++)
            {
                ASSERT_EQ(sum8[r * stride + x], block(r, x, 8)) << "8x8 at " << r << "," << x << (four ? " from 4-wide rows" : "");
                if (four)
                {
                    ASSERT_EQ(sum4[r * stride + x], block(r, x, 4)) << "4x4 at " << r << "," << x;
                }
            }
    }
}

/* ---- half-resolution downscale ------------------------------------------------ */

TEST(Mc, LowresDownscale)
{
    ovra_mc_functions_t mc = portable();
    std::mt19937 rng(23);
    // A is an average that rounds up, and F applies it first to each vertical pair and then
    // across. The order counts: for 0, 1, 0, 0 it yields 1, whereas a single (sum + 2) >> 2 would
    // yield 0.
    auto A = [](int a, int b) { return (a + b + 1) >> 1; };
    auto F = [&](int a, int b, int c, int d) { return A(A(a, b), A(c, d)); };
    for (int pattern = 0; pattern < 3; pattern++)
    {
        const int w = 24, h = 6;
        // The planes shifted by one sample read column 2x + 2 and row 2y + 2, so the source needs
        // one more column and row than twice the output size.
        Plane src(2 * w + 1, 2 * h + 1);
        if (pattern == 0)
            memset(src.mem.data(), 200, src.mem.size());
        else if (pattern == 1)
            randomize(src, rng);
        else
            for (auto &v : src.mem)
                v = (uint8_t)((rng() & 1) * 255);
        Dst d[4];
        mc.lowres_downscale(src.at(0, 0), d[0].blk(), d[1].blk(), d[2].blk(), d[3].blk(), src.stride, Dst::STRIDE, w, h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
            {
                auto r = [&](int row, int col) { return src.G(col, 2 * y + row); };
                // The four outputs sample the same 2x2 averages at different phases: unshifted,
                // one column right, one row down, and both. In each call the first two arguments
                // are one column and the last two the column to its right.
                int want[4] = {
                    F(r(0, 2 * x), r(1, 2 * x), r(0, 2 * x + 1), r(1, 2 * x + 1)),
                    F(r(0, 2 * x + 1), r(1, 2 * x + 1), r(0, 2 * x + 2), r(1, 2 * x + 2)),
                    F(r(1, 2 * x), r(2, 2 * x), r(1, 2 * x + 1), r(2, 2 * x + 1)),
                    F(r(1, 2 * x + 1), r(2, 2 * x + 1), r(1, 2 * x + 2), r(2, 2 * x + 2)),
                };
                for (int k = 0; k < 4; k++)
                {
                    ASSERT_EQ(d[k].blk()[y * Dst::STRIDE + x], want[k]) << "plane " << k << " at " << x << "," << y;
                    if (pattern == 0)
                    {
                        ASSERT_EQ(want[k], 200);
                    }
                }
            }
        for (int k = 0; k < 4; k++)
            EXPECT_TRUE(d[k].guards_intact(w, h));
    }
}

/* ---- macroblock-tree propagation ----------------------------------------- */

TEST(Mc, MbtreePropagateCost)
{
    ovra_mc_functions_t mc = portable();
    struct Case
    {
        // The amount is prop + ((intra * invq + 128) >> 8), and the result is amount * (intra -
        // inter) / intra. In the first row that is 3 + 4 = 7 and 7 * -1 / 4 = -1. Inverse
        // quantiser 256 therefore acts as a factor of one.
        uint16_t prop, intra, inter, invq;
        int32_t want;
    } cases[] = {
        { 3, 4, 5, 256, -1 },           /* amount 7, 7 * -1 / 4 truncates toward zero */
        { 0, 100, 25, 256, 75 },
        { 10, 100, 100, 256, 0 },
        { 0, 1000, 0, 512, 2000 },
        { 65535, 65535, 0, 65535, 16842239 },  /* 16-bit extremes: the product exceeds INT32_MAX */
        { 65535, 65535, 65535, 65535, 0 },
        { 100, 0, 0, 256, 0 },          /* no intra cost: nothing to propagate */
    };
    alignas(16) int32_t dst[12];
    for (const Case &c : cases)
    {
        mc.mbtree_propagate_cost(dst, &c.prop, &c.intra, &c.inter, &c.invq, 1);
        EXPECT_EQ(dst[0], c.want) << c.prop << " " << c.intra << " " << c.inter << " " << c.invq;
    }
    std::mt19937 rng(29);
    const int len = 9;
    uint16_t prop[len], intra[len], inter[len], invq[len];
    for (int iter = 0; iter < 200; iter++)
    {
        for (int i = 0; i < len; i++)
        {
            // intra is at least 1 because the expected value below divides by it. inter may exceed
            // intra, so negative results are covered as well.
            prop[i] = (uint16_t)rng(), intra[i] = (uint16_t)(1 + rng() % 30000), inter[i] = (uint16_t)(rng() % 40000);
            invq[i] = (uint16_t)(rng() % 2048);
        }
        // The marker covers all 12 entries while the kernel is asked for 9. The last three must
        // keep it, which shows that the portable form does not round the length up.
        for (int32_t &v : dst)
            v = 0x7EADBEEF;
        mc.mbtree_propagate_cost(dst, prop, intra, inter, invq, len);
        for (int i = 0; i < len; i++)
        {
            // Computed in 64 bits, because the amount times the cost difference can exceed 32 bits
            // with these ranges. The division then truncates toward zero, as in C.
            int64_t amount = prop[i] + (((int64_t)intra[i] * invq[i] + 128) >> 8);
            EXPECT_EQ(dst[i], (int32_t)(amount * (intra[i] - inter[i]) / intra[i]));
        }
        for (int i = len; i < 12; i++)
            EXPECT_EQ(dst[i], 0x7EADBEEF);
    }
}

}  // namespace

/* ---- every table form against the portable form ---------------------------- */

#include "kernel_check.h"

namespace {

using kcheck::Access;
using kcheck::Arena;
using kcheck::Gen;

// Rounds a non-negative value up to a multiple of 16: 37 becomes 48, and 48 stays 48.
int round16(int v)
{
    return (v + 15) & ~15;
}

/* Fills a whole plane from the arena, borders included. */
uint8_t *pixel_plane(Arena &a, Gen &g, int w, int h, int stride, Access acc, kcheck::PlaneOpt opt)
{
    uint8_t *p = a.plane(w, h, stride, acc, opt);
    // The pointer from the arena is the first pixel inside the borders, so the fill steps back
    // over them. It writes entire rows of stride bytes, which leaves slack and border columns with
    // data as well; a form that reads beyond w sees defined values.
    int rows = h + opt.slack_y + 2 * opt.border_y;
    g.pixels(p - opt.border_y * stride - opt.border_x, stride, rows, stride);
    return p;
}

/* The four luma planes of a reference: one layout, origins 64-byte aligned
 * as in a frame, so every plane lies a multiple of 64 bytes from the
 * others. */
struct LumaRef
{
    uint8_t *p[4];
    int stride = 64;
};

LumaRef luma_ref(Arena &a, Gen &g)
{
    LumaRef r;
    // The loop variable is a reference to the pointer, so each new plane is stored in r.p itself.
    for (uint8_t *&p : r.p)
        p = pixel_plane(a, g, 48, 36, r.stride, Access::In, { .border_x = 16, .border_y = 8, .align = 64 });
    return r;
}

/* A weight record prepared the way the table under test prepares it; the
 * portable forms read only its H.264 values and whether it has kernels. */
ovra_weight_t *weight_record(Arena &a, Gen &g, ovra_encoder_t *h, bool weighted)
{
    ovra_weight_t *w = a.array<ovra_weight_t>(1, Access::In);
    memset(w, 0, sizeof(*w));
    // An unweighted record stays all zero and therefore has a null weightfn, which selects plain
    // prediction in both forms.
    if (weighted)
    {
        w->i_denom = g.uniform(0, 7);
        // Some records get a scale of exactly 2^denom, where only the offset has an effect. Tables
        // with separate offset kernels choose those for such records, so these paths are reached
        // too.
        w->i_scale = g.uniform(0, 3) ? g.uniform(-128, 127) : 1 << w->i_denom;
        w->i_offset = g.uniform(-128, 127);
        // Must come after the three values are set, because the setup picks the kernels, and
        // prepares any constants they need, from them.
        h->mc.weight_cache_setup(h, w);
    }
    return w;
}

struct Context
{
    // A zeroed encoder that carries nothing but the table under test, as weight_cache_setup
    // expects an encoder argument. The records are thus prepared by the same table whose kernels
    // will read them.
    std::unique_ptr<ovra_encoder_t, void (*)(void *)> h{ (ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t)), free };
    explicit Context(const ovra_mc_functions_t &mc) { h->mc = mc; }
};

// Compares each kernel of t with its counterpart in ref. Every check passes a name, both forms and
// a lambda that draws arguments from Gen, places buffers in the Arena and makes the call. The
// lambdas differ in which sizes, alignments and spare bytes a form may count on, so they also
// record the calling contract.
void check_mc_table(const ovra_mc_functions_t &ref, const ovra_mc_functions_t &t)
{
    const kcheck::Options few = { .iterations = 24 };
    Context ctx(t);
    ovra_encoder_t *h = ctx.h.get();

    EXPECT_TRUE(kcheck::check("mc_luma", ref.mc_luma, t.mc_luma, [&](Arena &a, Gen &g, auto call) {
        static const int widths[] = { 4, 8, 16 };
        int w = widths[g.uniform(0, 2)], ht = w == 4 ? 4 << g.uniform(0, 1) : 4 << g.uniform(0, 2);
        LumaRef r = luma_ref(a, g);
        // Moves the start 12 rows and columns into the planes. The vectors reach at most 12
        // samples sideways and 10 up or down, so the block never starts before the plane origin.
        for (uint8_t *&p : r.p)
            p += 12 * r.stride + 12;
        uint8_t *dst = a.plane(w, ht, 32, Access::Out);
        ovra_weight_t *wt = weight_record(a, g, h, g.uniform(0, 2) == 0);
        call(dst, 32, r.p, r.stride, g.uniform(-48, 48), g.uniform(-40, 40), w, ht, wt);
    }, few));

    EXPECT_TRUE(kcheck::check("get_ref", ref.get_ref, t.get_ref, [&](Arena &a, Gen &g, auto call) {
        static const int widths[] = { 4, 8, 12, 16, 20 };
        int w = widths[g.uniform(0, 4)], ht = g.uniform(1, 17);
        LumaRef r = luma_ref(a, g);
        for (uint8_t *&p : r.p)
            p += 12 * r.stride + 12;
        /* room for an odd height's extra row and a 12-wide block's 16 */
        uint8_t *dst = a.plane(w, ht, 32, Access::Out, { .slack_x = w == 12 ? 4 : 0, .slack_y = ht & 1 });
        ovra_weight_t *wt = weight_record(a, g, h, g.uniform(0, 2) == 0);
        int stride = 32;
        uint8_t *p = call(dst, &stride, r.p, r.stride, g.uniform(-48, 48), g.uniform(-40, 40), w, ht, wt);
        // The two forms may return different pointers and strides, so the visible pixels are
        // gathered into a compact block. The returned pair also records whether dst was used,
        // which has to agree between the forms.
        std::vector<uint8_t> block;
        for (int y = 0; y < ht; y++)
            block.insert(block.end(), p + y * stride, p + y * stride + w);
        return std::make_pair(p == dst, block);
    }, few));

    EXPECT_TRUE(kcheck::check("mc_chroma", ref.mc_chroma, t.mc_chroma, [&](Arena &a, Gen &g, auto call) {
        static const int widths[] = { 2, 4, 8 };
        int w = widths[g.uniform(0, 2)], ht = 2 << g.uniform(0, 2);
        uint8_t *src = pixel_plane(a, g, 32, 24, 64, Access::In, { .border_x = 16, .border_y = 12 });
        // A 2-wide block gets two spare columns, since a form may store four bytes per row.
        uint8_t *dst = a.plane(w, ht, 32, Access::Out, { .slack_x = w == 2 ? 2 : 0 });
        call(dst, 32, src + 8 * 64 + 8, 64, g.uniform(-64, 64), g.uniform(-64, 64), w, ht);
    }, few));

    static const int dims[OVRA_MC_AVG_SIZES][2] = { { 16, 16 }, { 16, 8 }, { 8, 16 }, { 8, 8 }, { 8, 4 },
                                                    { 4, 8 },   { 4, 4 },  { 4, 2 },  { 2, 4 }, { 2, 2 } };
    for (int i = 0; i < OVRA_MC_AVG_SIZES; i++)
    {
        int w = dims[i][0], ht = dims[i][1];
        EXPECT_TRUE(kcheck::check("avg " + std::to_string(i), ref.avg[i], t.avg[i], [&](Arena &a, Gen &g, auto call) {
            static const int strides[] = { 16, 32, 64 };
            int s1 = strides[g.uniform(0, 2)], s2 = strides[g.uniform(0, 2)];
            uint8_t *dst = a.plane(w, ht, 32, Access::Out);
            // The product is 0 at least half of the time, so aligned sources occur often and every
            // other offset up to 15 still gets its turn.
            uint8_t *p1 = pixel_plane(a, g, w, ht, s1, Access::In, { .misalign = g.uniform(0, 1) * g.uniform(0, 15) });
            uint8_t *p2 = pixel_plane(a, g, w, ht, s2, Access::In, { .misalign = g.uniform(0, 1) * g.uniform(0, 15) });
            call(dst, 32, p1, s1, p2, s2, g.uniform(0, 1) ? 32 : g.uniform(-63, 127));
        }, few));
    }

    struct Copy
    {
        const char *name;
        void (*r)(uint8_t *, int, const uint8_t *, int, int);
        void (*f)(uint8_t *, int, const uint8_t *, int, int);
        int width;
        // The ordinary 16x16 copy may assume an aligned source, so it is given one; the other
        // copies have to cope with any offset.
        bool aligned_src;
    } copies[] = {
        { "copy 16x16", ref.copy[PIXEL_16x16], t.copy[PIXEL_16x16], 16, true },
        { "copy 8x8", ref.copy[PIXEL_8x8], t.copy[PIXEL_8x8], 8, false },
        { "copy 4x4", ref.copy[PIXEL_4x4], t.copy[PIXEL_4x4], 4, false },
        { "copy_16x16_unaligned", ref.copy_16x16_unaligned, t.copy_16x16_unaligned, 16, false },
    };
    for (const Copy &c : copies)
        EXPECT_TRUE(kcheck::check(c.name, c.r, c.f, [&](Arena &a, Gen &g, auto call) {
            int ht = c.width == 4 ? 4 << g.uniform(0, 1) : 4 << g.uniform(0, 2);
            uint8_t *dst = a.plane(c.width, ht, 32, Access::Out);
            uint8_t *src = pixel_plane(a, g, c.width, ht, 48, Access::In,
                                       { .misalign = c.aligned_src ? 0 : g.uniform(0, 15) });
            call(dst, 32, src, 48, ht);
        }, few));

    EXPECT_TRUE(kcheck::check("plane_copy", ref.plane_copy, t.plane_copy, [&](Arena &a, Gen &g, auto call) {
        // Half of the widths are below 256 and half from 256 to 320, so long rows are tested as
        // often as short ones.
        int w = g.uniform(0, 1) ? g.uniform(1, 255) : g.uniform(256, 320), ht = g.uniform(1, 4);
        int w16 = round16(w);
        /* destination rows have room for the width rounded up to 16 */
        uint8_t *dst = a.plane(w, ht, w16 + 16, Access::Out, { .slack_x = w16 - w });
        int ss = w16 + 32;
        uint8_t *src = pixel_plane(a, g, w, ht, ss, Access::In, { .slack_x = w16 - w, .misalign = g.uniform(0, 15) });
        // Both directions use the same buffer. The bottom-up call starts at the last row with a
        // negative stride and so must not read past the first row of the block.
        if (g.uniform(0, 1))
            call(dst, w16 + 16, src, ss, w, ht);
        else  /* bottom-up */
            call(dst, w16 + 16, src + (ht - 1) * ss, -ss, w, ht);
    }, few));

    EXPECT_TRUE(kcheck::check("hpel_filter", ref.hpel_filter, t.hpel_filter, [&](Arena &a, Gen &g, auto call) {
        /* as the frame driver asks: 8 columns left of a macroblock-aligned
         * plane, its width plus 16 */
        int w = 16 * g.uniform(1, 3) + 16, ht = g.uniform(1, 4), stride = w + 128;
        // Three border rows cover the vertical reach of the filter, two rows up and three down.
        // The offset of 8 reproduces a start 8 columns left of an aligned address.
        kcheck::PlaneOpt in = { .border_x = 48, .border_y = 3, .misalign = 8 };
        kcheck::PlaneOpt out = { .border_x = 48, .slack_x = 32, .misalign = 8 };
        uint8_t *src = pixel_plane(a, g, w, ht, stride, Access::In, in);
        uint8_t *dst[3];
        for (uint8_t *&d : dst)
        {
            d = a.plane(w, ht, stride, Access::Out, out);
            /* the forms may write whole steps before and after the band */
            for (int y = 0; y < ht; y++)
                a.set_free(d + y * stride - 16, 16);
        }
        int16_t *buf = a.array<int16_t>(w + 64, Access::Out);
        // The buffer is scratch space whose final contents may differ between forms, so all of it
        // is exempt from the comparison.
        a.set_free(buf, (w + 64) * sizeof(int16_t));
        call(dst[0], dst[1], dst[2], src, stride, w, ht, buf);
    }, few));

    EXPECT_TRUE(kcheck::check("memcpy_aligned", ref.memcpy_aligned, t.memcpy_aligned, [&](Arena &a, Gen &g, auto call) {
        size_t n = 16 * g.uniform(1, 40);
        uint8_t *dst = a.array<uint8_t>(n, Access::Out);
        uint8_t *src = a.array<uint8_t>(n, Access::In);
        g.fill(src, n, 0, 255);
        call(dst, src, n);
    }, few));

    EXPECT_TRUE(kcheck::check("memzero_aligned", ref.memzero_aligned, t.memzero_aligned, [&](Arena &a, Gen &g, auto call) {
        size_t n = 8 * g.uniform(9, 100);
        size_t room = (n + 127) / 128 * 128;
        uint8_t *dst = a.array<uint8_t>(room, Access::Out);
        // The buffer starts without a single zero byte, so any byte the kernel fails to clear is
        // noticed.
        g.fill(dst, room, 1, 255);
        // Clearing up to the next multiple of 128 is allowed. For n = 72 that frees 56 bytes, and
        // for n = 128 none.
        a.set_free(dst + n, room - n);
        call(dst, n);
    }, few));

    for (int width : { 4, 8 })
        EXPECT_TRUE(kcheck::check(width == 4 ? "integral_init4h" : "integral_init8h",
                                  width == 4 ? ref.integral_init4h : ref.integral_init8h,
                                  width == 4 ? t.integral_init4h : t.integral_init8h, [&](Arena &a, Gen &g, auto call) {
            int stride = 16 * g.uniform(3, 5);
            uint16_t *sum = a.array<uint16_t>(2 * stride, Access::InOut);
            uint8_t *pix = a.array<uint8_t>(stride + 16, Access::In);
            g.fill(sum, 2 * stride, 0, 65535);
            g.fill(pix, stride + 16, 0, 255);
            // The row above is input only and must come out unchanged.
            a.set_keep(sum, stride * sizeof(uint16_t));
            /* the last entries of the row are left to the form */
            a.set_free(sum + 2 * stride - width, width * sizeof(uint16_t));
            call(sum + stride, pix, stride);
        }, few));

    EXPECT_TRUE(kcheck::check("integral_init8v", ref.integral_init8v, t.integral_init8v, [&](Arena &a, Gen &g, auto call) {
        int stride = 16 * g.uniform(3, 5);
        uint16_t *sum8 = a.array<uint16_t>(9 * stride + 16, Access::InOut);
        g.fill(sum8, 9 * stride + 16, 0, 65535);
        // Of the nine rows only the first is converted. The other eight are still running sums
        // that later calls need, so they must not be modified.
        a.set_keep(sum8 + stride, (8 * stride + 16) * sizeof(uint16_t));
        // The last eight entries have no complete 8-wide block to their right, so forms may leave
        // anything there.
        a.set_free(sum8 + stride - 8, 8 * sizeof(uint16_t));
        call(sum8, stride);
    }, few));

    EXPECT_TRUE(kcheck::check("integral_init4v", ref.integral_init4v, t.integral_init4v, [&](Arena &a, Gen &g, auto call) {
        int stride = 16 * g.uniform(3, 5);
        uint16_t *sum8 = a.array<uint16_t>(9 * stride + 16, Access::InOut);
        uint16_t *sum4 = a.array<uint16_t>(stride, Access::Out);
        g.fill(sum8, 9 * stride + 16, 0, 65535);
        a.set_keep(sum8 + stride, (8 * stride + 16) * sizeof(uint16_t));
        a.set_free(sum8 + stride - 8, 8 * sizeof(uint16_t));
        a.set_free(sum4 + stride - 8, 8 * sizeof(uint16_t));
        call(sum8, sum4, stride);
    }, few));

    EXPECT_TRUE(kcheck::check("lowres_downscale", ref.lowres_downscale, t.lowres_downscale, [&](Arena &a, Gen &g, auto call) {
        int w = 8 * g.uniform(1, 5), ht = g.uniform(1, 4), ss = round16(2 * w + 48);
        uint8_t *src = pixel_plane(a, g, 2 * w + 1, 2 * ht + 1, ss, Access::In, { .slack_x = 32 });
        uint8_t *dst[4];
        for (uint8_t *&d : dst)
            d = a.plane(w, ht, round16(w) + 16, Access::Out);
        call(src, dst[0], dst[1], dst[2], dst[3], ss, round16(w) + 16, w, ht);
    }, few));

    EXPECT_TRUE(kcheck::check("mbtree_propagate_cost", ref.mbtree_propagate_cost, t.mbtree_propagate_cost,
                              [&](Arena &a, Gen &g, auto call) {
        /* costs small enough that single-precision forms are exact */
        int len = g.uniform(1, 13);
        int32_t *dst = a.array<int32_t>(len + 3, Access::Out);
        // A form may work in steps of four and write up to three entries past len; the inputs have
        // the same three spare entries for reading.
        a.set_free(dst + len, 3 * sizeof(int32_t));
        uint16_t *in[4];
        // With these limits the amount is at most 500 + 4000, and its product with the cost
        // difference stays near 9 million. That is below 2^24, up to which single precision holds
        // every integer exactly.
        const int hi[4] = { 500, 2000, 3500, 256 * 2 };
        for (int k = 0; k < 4; k++)
        {
            in[k] = a.array<uint16_t>(len + 3, Access::In);
            // The second input is the intra cost, the divisor, so it starts at 1 while the others
            // may be 0.
            g.fill(in[k], len + 3, k == 1 ? 1 : 0, hi[k]);
        }
        call(dst, in[0], in[1], in[2], in[3], len);
    }, few));

    /* the weighting kernels, each with the records that select its table */
    struct Tables
    {
        const char *name;
        const ovra_weight_fn_t *table;
        int kind;  /* 0 scale other than 2^denom, 1 offset >= 0, 2 offset < 0 */
    } tables[] = { { "weight", t.weight_table, 0 }, { "offset_add", t.offset_add_table, 1 }, { "offset_sub", t.offset_sub_table, 2 } };
    static const int widths[OVRA_WEIGHT_CLASSES] = { 2, 4, 8, 12, 16, 20 };
    // All three tables are compared with the portable weight_table, since the general formula also
    // covers the cases where only an offset is applied.
    for (const Tables &tb : tables)
        for (int c = 0; c < OVRA_WEIGHT_CLASSES; c++)
            EXPECT_TRUE(kcheck::check(std::string(tb.name) + " w" + std::to_string(widths[c]), ref.weight_table[c],
                                      tb.table[c], [&](Arena &a, Gen &g, auto call) {
                int w = widths[c], ht = 2 * g.uniform(1, 8);
                ovra_weight_t *wt = a.array<ovra_weight_t>(1, Access::In);
                memset(wt, 0, sizeof(*wt));
                wt->i_denom = g.uniform(0, 7);
                // Draws again while the scale equals 2^denom, because the setup would pick an
                // offset table for such a record. For denom 7 that value is 128, outside the drawn
                // range, so the first draw always stands.
                if (tb.kind == 0)
                    do
                        wt->i_scale = g.uniform(-128, 127);
                    while (wt->i_scale == 1 << wt->i_denom);
                else
                    wt->i_scale = 1 << wt->i_denom;
                wt->i_offset = tb.kind == 0 ? g.uniform(-128, 127) : tb.kind == 1 ? g.uniform(0, 127) : g.uniform(-128, -1);
                h->mc.weight_cache_setup(h, wt);
                // Confirms that the setup chose the table being tested; otherwise the constants in
                // the record would belong to different kernels.
                EXPECT_EQ(wt->weightfn, tb.table) << "the setup chose another table";
                /* a 2-wide block is weighted 4 wide, a 12-wide one may be 16 */
                int slack = w == 2 ? 2 : w == 12 ? 4 : 0;
                uint8_t *dst = a.plane(w, ht, 32, Access::Out, { .slack_x = slack });
                uint8_t *src = pixel_plane(a, g, w, ht, 48, Access::In, { .slack_x = slack, .misalign = g.uniform(0, 15) });
                // Half of the calls weight in place. The destination then has to be loaded with
                // the source pixels first, as it serves as the input.
                if (g.uniform(0, 1))
                    call(dst, 32, src, 48, wt, ht);
                else
                {
                    /* in place */
                    for (int y = 0; y < ht; y++)
                        memcpy(dst + y * 32, src + y * 48, w);
                    call(dst, 32, dst, 32, wt, ht);
                }
            }, few));
}

TEST(McTable, EveryLevelMatchesPortable)
{
    // The first lambda fills a table for given CPU flags, and the second compares each level's
    // table with the reference. A kernel added to the table is covered only once check_mc_table
    // has a check for it.
    kcheck::for_each_level<ovra_mc_functions_t>(
        [](uint32_t cpu, ovra_mc_functions_t *mc) { ovra_mc_init(cpu, mc); },
        [](const kcheck::CpuLevel &, const ovra_mc_functions_t &ref, const ovra_mc_functions_t &t) {
            check_mc_table(ref, t);
        });
}

}  // namespace
