/* Pixel metrics: portable forms against plain definitions, the table setup,
 * the plane drivers, every slot of every CPU level against the portable
 * form, and the comparison helper itself. */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "kernel_check.h"

using kcheck::Access;

namespace {

/* ---- plain definitions ------------------------------------------------- */

/* Sylvester Hadamard matrix entry of order 4 or 8. */
int hsign(int i, int j)
{
    // The sign is the parity of the bits that i and j share: hsign(3, 1) has one common bit and
    // gives -1, hsign(3, 3) has two and gives 1. With i or j equal to 0 the entry is 1, so row 0
    // is the plain sum.
    return __builtin_popcount(i & j) & 1 ? -1 : 1;
}

/* sum |H d H^T| over an n x n block of values read by at(x, y) */
template <class At>
int hadamard_abs(int n, At at)
{
    // An int is wide enough: one order 8 coefficient of 8-bit differences is at most 64 * 255 =
    // 16320 in size, and there are 64 of them.
    int sum = 0;
    // Coefficients come out in natural Hadamard order, not by frequency. Only the sum of absolute
    // values leaves the function, so a form that computes them in another order still has to
    // agree.
    for (int u = 0; u < n; u++)
        for (int v = 0; v < n; v++)
        {
            int t = 0;
            // The double sum is the transform written out directly, without butterflies, so it
            // shares no shortcut with the forms it judges. The cost is n^4 reads per block.
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++)
                    t += hsign(v, y) * hsign(u, x) * at(x, y);
            sum += abs(t);
        }
    return sum;
}

// The Ref structs carry the block size as template arguments and the metric as a static f, so that
// &RefSad<W, H>::f has the slot's pointer type and seven() can instantiate a whole family from the
// template name.
template <int W, int H>
struct RefSad
{
    static int f(const uint8_t *a, int sa, const uint8_t *b, int sb)
    {
        int s = 0;
        // Both samples promote to int before the subtraction, so a negative difference is kept and
        // abs sees its true size. The largest block, 16x16, reaches 256 * 255 = 65280.
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                s += abs(a[x + y * sa] - b[x + y * sb]);
        return s;
    }
};

template <int W, int H>
struct RefSsd
{
    static int f(const uint8_t *a, int sa, const uint8_t *b, int sb)
    {
        int s = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                s += (a[x + y * sa] - b[x + y * sb]) * (a[x + y * sa] - b[x + y * sb]);
        return s;
    }
};

/* half the sum of S4 over all 4x4 blocks */
template <int W, int H>
struct RefSatd
{
    static int f(const uint8_t *a, int sa, const uint8_t *b, int sb)
    {
        int s = 0;
        // The block is tiled in steps of 4, so W and H must be multiples of 4; an 8x4 block gives
        // two transforms.
        for (int by = 0; by < H; by += 4)
            for (int bx = 0; bx < W; bx += 4)
                s += hadamard_abs(4, [&](int x, int y) {
                    return a[bx + x + (by + y) * sa] - b[bx + x + (by + y) * sb];
                });
        // The halving loses nothing. The 16 coefficients of a 4x4 block all have the same parity,
        // so their absolute sum is even. That is why the SATD of a large block equals the sum of
        // the SATDs of its pieces.
        return s >> 1;
    }
};

/* one rounding for the sum of S8 over all 8x8 blocks */
template <int W, int H>
struct RefSatd8
{
    static int f(const uint8_t *a, int sa, const uint8_t *b, int sb)
    {
        int s = 0;
        // Here W and H must be multiples of 8. The raw S8 values are added up first and rounded
        // after the loop, which is what separates a 16x16 result from the sum of four 8x8 results.
        for (int by = 0; by < H; by += 8)
            for (int bx = 0; bx < W; bx += 8)
                s += hadamard_abs(8, [&](int x, int y) {
                    return a[bx + x + (by + y) * sa] - b[bx + x + (by + y) * sb];
                });
        // With one sample differing by 1 the 64 coefficients are +-1, so the result is (64 + 2) >>
        // 2 = 16.
        return (s + 2) >> 2;
    }
};

// Works on samples rather than differences and returns two sums in one 64-bit value: the 4x4
// transforms in the low half, the 8x8 transforms in the high half, both without their DC terms.
template <int W, int H>
struct RefHadamardAc
{
    static uint64_t f(const uint8_t *p, int stride)
    {
        uint32_t sum4 = 0, sum8 = 0;
        for (int by = 0; by < H; by += 8)
            for (int bx = 0; bx < W; bx += 8)
            {
                // Each 8x8 area is visited twice: first as four 4x4 quadrants for sum4, then whole
                // for sum8. Both sums therefore cover the same samples.
                for (int qy = 0; qy < 8; qy += 4)
                    for (int qx = 0; qx < 8; qx += 4)
                    {
                        // The DC coefficient is the plain sum of the samples. Samples are
                        // unsigned, so it equals its own absolute value and can be subtracted from
                        // the absolute sum directly.
                        int dc = 0;
                        auto at = [&](int x, int y) { return (int)p[bx + qx + x + (by + qy + y) * stride]; };
                        for (int y = 0; y < 4; y++)
                            for (int x = 0; x < 4; x++)
                                dc += at(x, y);
                        sum4 += hadamard_abs(4, at) - dc;
                    }
                // A separate DC for the 8x8 transform. It is the sum of the four quadrant DCs, but
                // is recomputed from the samples to stay a plain definition.
                int dc = 0;
                auto at = [&](int x, int y) { return (int)p[bx + x + (by + y) * stride]; };
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++)
                        dc += at(x, y);
                sum8 += hadamard_abs(8, at) - dc;
            }
        // The shifts are applied once, after all 8x8 areas are added. The cast to 64 bits has to
        // come before the shift by 32, as sum8 is a 32-bit value.
        return (sum4 >> 1) | ((uint64_t)(sum8 >> 2) << 32);
    }
};

// Packs the sum of the samples into the low 32 bits and the sum of their squares into the high 32
// bits. The caller has to combine the two to get a variance.
template <int W, int H>
struct RefVar
{
    static uint64_t f(const uint8_t *p, int stride)
    {
        uint64_t s = 0, q = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
            {
                s += p[x + y * stride];
                q += p[x + y * stride] * p[x + y * stride];
            }
        // The OR acts as an addition because s stays below 2^32: a 16x16 block of 255 gives s =
        // 65280 and q = 16646400, and q also fits its 32 bits.
        return s | (q << 32);
    }
};

// Returns the squared error with the part due to a constant offset removed, and stores the full
// squared error through ssd. A pure brightness shift between the blocks therefore gives 0 while
// ssd does not.
int ref_var_diff_8x8(const uint8_t *a, int sa, const uint8_t *b, int sb, uint32_t *ssd)
{
    int s = 0, q = 0;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
        {
            int d = a[x + y * sa] - b[x + y * sb];
            s += d;
            q += d * d;
        }
    *ssd = (uint32_t)q;
    // s is at most 64 * 255 = 16320 in size, so s * s fits an int. The square is not negative, so
    // the truncating division equals a shift by 6. A single sample differing by 1 gives 1 - 1 / 64
    // = 1.
    return q - s * s / 64;
}

// Fills one record for each of two 4x4 blocks lying side by side. A record holds the sum of a, the
// sum of b, the squares of both together and the cross products, in that order; ssim_combine_4
// takes records of this layout.
void ref_ssim_sums(const uint8_t *a, int sa, const uint8_t *b, int sb, int sums[2][4])
{
    for (int z = 0; z < 2; z++)
    {
        sums[z][0] = sums[z][1] = sums[z][2] = sums[z][3] = 0;
        // Block z covers columns 4 * z to 4 * z + 3, so the function reads 8 columns and 4 rows
        // from each plane.
        for (int y = 0; y < 4; y++)
            for (int x = 4 * z; x < 4 * z + 4; x++)
            {
                int p = a[x + y * sa], q = b[x + y * sb];
                sums[z][0] += p;
                sums[z][1] += q;
                sums[z][2] += p * p + q * q;
                sums[z][3] += p * q;
            }
    }
}

/* SSIM of one 8x8 window in double precision from its samples */
double ref_ssim_window(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    double s1 = 0, s2 = 0, ss = 0, s12 = 0;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
        {
            double p = a[x + y * sa], q = b[x + y * sb];
            s1 += p;
            s2 += q;
            ss += p * p + q * q;
            s12 += p * q;
        }
    // Both values are scaled by 64 * 64, which avoids dividing by the sample count. For equal
    // windows s12 is half of ss and s1 equals s2, so vars is exactly 2 * covar.
    double covar = 64 * s12 - s1 * s2, vars = 64 * ss - s1 * s1 - s2 * s2;
    // The added constants keep both denominators above zero, even for two black windows where
    // every sum is 0. For equal windows numerator and denominator match and the result is 1.
    return (2 * covar + 235963) * (2 * s1 * s2 + 416) / ((vars + 235963) * (s1 * s1 + s2 * s2 + 416));
}

// For each position i, compares 1, 2 or 4 block sums of the encode block with those of the
// candidate, adds the position's cost, and lists the positions whose total stays below thresh.
// Returns how many were listed.
int ref_ads(int nsums, const int enc_dc[4], const uint16_t *sums, int delta, const uint16_t *cost,
            int16_t *mvs, int width, int thresh)
{
    // n is both the count and the next free place in mvs, so the indices are packed and ascending.
    int n = 0;
    for (int i = 0; i < width; i++)
    {
        int e = abs(enc_dc[0] - sums[i]) + cost[i];
        // With two sums the second is found delta entries on; with four, each of the two rows also
        // has a neighbour 8 entries to the right. The highest index read is width - 1 + delta + 8.
        if (nsums == 2)
            e += abs(enc_dc[1] - sums[i + delta]);
        if (nsums == 4)
            e += abs(enc_dc[1] - sums[i + 8]) + abs(enc_dc[2] - sums[i + delta])
               + abs(enc_dc[3] - sums[i + delta + 8]);
        // The comparison is strict: a total equal to thresh is left out.
        if (e < thresh)
            mvs[n++] = (int16_t)i;
    }
    return n;
}
// The three wrappers fix nsums, because the table's filter slots have no such parameter and need a
// plain function pointer.
int ref_ads4(const int d[4], const uint16_t *s, int dl, const uint16_t *c, int16_t *m, int w, int t)
{ return ref_ads(4, d, s, dl, c, m, w, t); }
int ref_ads2(const int d[4], const uint16_t *s, int dl, const uint16_t *c, int16_t *m, int w, int t)
{ return ref_ads(2, d, s, dl, c, m, w, t); }
int ref_ads1(const int d[4], const uint16_t *s, int dl, const uint16_t *c, int16_t *m, int w, int t)
{ return ref_ads(1, d, s, dl, c, m, w, t); }

// Builds the seven function pointers of one family in the order of the table's size index: 16x16,
// 16x8, 8x16, 8x8, 8x4, 4x8, 4x4. The order must stay the same as in size_name() and
// ovra_pixel_size, since the tests pair entries by index alone.
template <template <int, int> class K>
std::array<ovra_pixel_cmp_t, 7> seven()
{
    return {&K<16, 16>::f, &K<16, 8>::f, &K<8, 16>::f, &K<8, 8>::f, &K<8, 4>::f, &K<4, 8>::f, &K<4, 4>::f};
}

/* multi-candidate forms built from the plain single-block definitions */
template <template <int, int> class M>
struct Multi
{
    // The encode block has a fixed stride of 16, while the candidates share the one stride s.
    // Score k belongs to candidate k.
    template <int W, int H>
    struct X3
    {
        static void f(const uint8_t *e, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, int s, int sc[3])
        {
            sc[0] = M<W, H>::f(e, 16, r0, s);
            sc[1] = M<W, H>::f(e, 16, r1, s);
            sc[2] = M<W, H>::f(e, 16, r2, s);
        }
    };
    // The first three scores come from X3 of the same metric and size, and the fourth is added
    // here, so the two forms cannot disagree on the common candidates.
    template <int W, int H>
    struct X4
    {
        static void f(const uint8_t *e, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                      const uint8_t *r3, int s, int sc[4])
        {
            X3<W, H>::f(e, r0, r1, r2, s, sc);
            sc[3] = M<W, H>::f(e, 16, r3, s);
        }
    };
};

// Same order as seven(); a separate function is needed because the pointer type differs for three
// candidates.
template <template <int, int> class K>
std::array<ovra_pixel_cmp_x3_t, 7> seven_x3()
{
    return {&K<16, 16>::f, &K<16, 8>::f, &K<8, 16>::f, &K<8, 8>::f, &K<8, 4>::f, &K<4, 8>::f, &K<4, 4>::f};
}
// The four-candidate counterpart, again in the order of the size index.
template <template <int, int> class K>
std::array<ovra_pixel_cmp_x4_t, 7> seven_x4()
{
    return {&K<16, 16>::f, &K<16, 8>::f, &K<8, 16>::f, &K<8, 8>::f, &K<8, 4>::f, &K<4, 8>::f, &K<4, 4>::f};
}

// The index must lie in 0 to 6. Tests with four sizes use the first four names, which end at 8x8.
const char *size_name(int i)
{
    static const char *n[] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8", "4x4"};
    return n[i];
}
// Column 0 of ovra_pixel_size is the width and column 1 the height.
int bw(int i) { return ovra_pixel_size[i][0]; }
int bh(int i) { return ovra_pixel_size[i][1]; }

/* ---- test bodies (the operand demands of the fastest forms) ------------ */

/* pix1 a block of the encode buffer (stride 16, at a column the block can
 * take); pix2 a block of a padded plane with a stride that is a multiple of
 * 16, any alignment unless b_aligned */
auto metric_body(int w, int h, bool b_aligned)
{
    // The bodies are returned lambdas, so they capture w, h and the flag by value. The checker
    // supplies the arena, the generator and call, which stands for the form under test; the body
    // allocates, fills, and makes the call.
    return [=](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        // The block must not cross its 16-byte row: a width of 8 may start at column 0 or 8, a
        // width of 4 at 0, 4, 8 or 12, and a width of 16 only at 0.
        int m1 = w == 16 ? 0 : w * g.uniform(0, 16 / w - 1);
        // Strides are 32, 48 or 64, and so differ from the encode stride of 16. A form that mixes
        // up the two strides reads the wrong rows.
        int s2 = 16 * g.uniform(2, 4);
        // Access::In makes a write into the plane a failure. FindsFaults below checks this with a
        // form that alters its second input.
        uint8_t *p1 = a.plane(w, h, 16, Access::In, {.border_y = 1, .misalign = m1});
        uint8_t *p2 = a.plane(w, h, s2, Access::In,
                              {.border_x = 16, .border_y = 1, .misalign = b_aligned ? 0 : g.uniform(0, 15)});
        g.pixels(p1, w, h, 16);
        g.pixels(p2, w, h, s2);
        // Returning the metric lets the checker compare the two forms' results; bodies of void
        // forms rely on their output buffers instead.
        return call(p1, 16, p2, s2);
    };
}

/* one block of samples */
auto pixels_body(int w, int h, bool b_aligned)
{
    return [=](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        // The same strides as for the second plane of metric_body, so b_aligned means that every
        // row starts on a multiple of 16, not just the first.
        int s = 16 * g.uniform(2, 4);
        uint8_t *p = a.plane(w, h, s, Access::In, {.border_x = 16, .border_y = 1,
                                                   .misalign = b_aligned ? 0 : g.uniform(0, 15)});
        g.pixels(p, w, h, s);
        return call(p, s);
    };
}

/* fenc and three or four candidates inside one padded reference plane */
template <int N>
auto multi_body(int w, int h)
{
    return [=](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        // The plane is larger than any block, so candidates can start at many places: a 16x16
        // block may begin at columns 0 to 32 and rows 0 to 24.
        const int pw = 48, ph = 40;
        int s = 16 * g.uniform(4, 5);
        uint8_t *fenc = a.plane(w, h, 16, Access::In, {.border_y = 1});
        uint8_t *plane = a.plane(pw, ph, s, Access::In, {.border_x = 16, .border_y = 1});
        // Exactly N scores are allocated, so a three-candidate form that stores a fourth score
        // writes outside its buffer.
        int *scores = a.array<int>(N, Access::Out);
        g.pixels(fenc, w, h, 16);
        g.pixels(plane, pw, ph, s);
        // Sized for the larger case; with N == 3 the last pointer stays unset and is not used.
        const uint8_t *ref[4];
        // Each origin is drawn so that the whole block lies inside the plane. Candidates are drawn
        // independently and may overlap or coincide, and their alignment is arbitrary.
        for (int k = 0; k < N; k++)
            ref[k] = plane + g.uniform(0, pw - w) + g.uniform(0, ph - h) * s;
        // The choice has to be made at compile time, because the two kinds of form take a
        // different number of arguments and the wrong call would not compile.
        if constexpr (N == 3)
            call(fenc, ref[0], ref[1], ref[2], s, scores);
        else
            call(fenc, ref[0], ref[1], ref[2], ref[3], s, scores);
    };
}

/* a row of candidates for the successive-elimination filter; sums and
 * costs readable 12 entries past width, room for width + 1 indices */
auto ads_body()
{
    return [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        // Widths are multiples of 4, from 4 to 48.
        int width = 4 * g.uniform(1, 12);
        // delta is at least width + 8, so the second row of sums starts after the last entry,
        // width + 7, that the first row can supply.
        int delta = g.uniform(width + 8, width + 40);
        // The plain definition reads up to index width + delta + 7, which needs width + delta + 8
        // entries; the other 12 are the readable margin past width.
        int nsums = width + 12 + delta + 8;
        int *enc_dc = a.array<int>(4, Access::In);
        uint16_t *sums = a.array<uint16_t>((size_t)nsums, Access::In);
        uint16_t *cost = a.array<uint16_t>((size_t)width + 12, Access::In);
        int16_t *mvs = a.array<int16_t>((size_t)width + 1, Access::Out);
        // 16320 is 64 * 255, the largest sum of an 8x8 block of 8-bit samples.
        g.fill(enc_dc, 4, 0, 16320);
        g.fill(sums, (size_t)nsums, 0, 16320);
        g.fill(cost, (size_t)width + 12, 0, 2000);
        // With four sums the total can reach 4 * 16320 + 2000 = 67280, so the threshold range runs
        // from taking nothing to taking nearly everything.
        int thresh = g.uniform(0, 65535);
        int n = call(enc_dc, sums, delta, cost, mvs, width, thresh);
        /* the entries after the last index are unspecified */
        a.set_free(mvs + n, (size_t)(width + 1 - n) * 2);
        return n;
    };
}

auto var_diff_body()
{
    return [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        // The first block may sit in either half of a 16-byte row; the second starts without an
        // offset and has a stride of 32.
        uint8_t *p1 = a.plane(8, 8, 16, Access::In, {.border_y = 1, .misalign = 8 * g.uniform(0, 1)});
        uint8_t *p2 = a.plane(8, 8, 32, Access::In, {.border_y = 1});
        // The checker compares this output as well as the returned value, so a form must get both
        // right.
        uint32_t *ssd = a.array<uint32_t>(1, Access::Out);
        g.pixels(p1, 8, 8, 16);
        g.pixels(p2, 8, 8, 32);
        return call(p1, 16, p2, 32, ssd);
    };
}

auto ssim_sums_body()
{
    return [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        // Strides are any value from 8 up, odd ones included, so a form for this slot cannot rely
        // on aligned rows.
        int s1 = g.uniform(8, 40), s2 = g.uniform(8, 40);
        // The plane is exactly two 4x4 blocks in size and is given no border.
        uint8_t *p1 = a.plane(8, 4, s1, Access::In, {.misalign = g.uniform(0, 15)});
        uint8_t *p2 = a.plane(8, 4, s2, Access::In, {.misalign = g.uniform(0, 15)});
        // Eight ints in one array, viewed as two records of four, which is the layout the form
        // writes.
        int(*sums)[4] = (int(*)[4])a.array<int>(8, Access::Out);
        g.pixels(p1, 8, 4, s1);
        g.pixels(p2, 8, 4, s2);
        call(p1, s1, p2, s2, sums);
    };
}

/* five block-sum records per row (the SIMD forms read all five), made
 * from real 4x4 blocks so that every sum lies in its range */
auto ssim_combine_body(int min_count)
{
    return [=](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        int(*rows[2])[4];
        // Each row holds 20 ints, that is five records of four.
        for (auto &r : rows)
            r = (int(*)[4])a.array<int>(20, Access::In);
        // The source planes are 24 samples wide, enough for six 4x4 blocks. They serve only to
        // make the records and are not passed to the form.
        uint8_t *pa = a.plane(24, 4, 24, Access::In);
        uint8_t *pb = a.plane(24, 4, 24, Access::In);
        for (auto &r : rows)
        {
            g.pixels(pa, 24, 4, 24);
            // About half of the rows come from two equal planes, so both the case of perfect
            // similarity and that of unrelated content are met. 96 is the whole 24 x 4 plane.
            if (g.bits() & 1)
                memcpy(pb, pa, 96);
            else
                g.pixels(pb, 24, 4, 24);
            int tmp[2][4];
            // Records are made in pairs at k = 0, 2 and 4. The last pair also yields a sixth
            // record, which the test on k + 1 drops because the row has room for five.
            for (int k = 0; k < 6; k += 2)
            {
                ref_ssim_sums(pa + 4 * k, 24, pb + 4 * k, 24, tmp);
                memcpy(r[k], tmp[0], sizeof(tmp[0]));
                if (k + 1 < 5)
                    memcpy(r[k + 1], tmp[1], sizeof(tmp[1]));
            }
        }
        // min_count lets a caller leave out a count of 0; the upper limit of 4 windows needs all
        // five records.
        return call(rows[0], rows[1], g.uniform(min_count, 4));
    };
}

}  // namespace

/* ---- portable forms against the plain definitions ---------------------- */

TEST(PixelPortable, BlockMetricsMatchDefinitions)
{
    // A CPU word of 0 selects the portable forms, so the slots tested here are the same ones that
    // later serve as reference for the other levels.
    ovra_pixel_functions_t pf;
    ovra_pixel_init(0, &pf);
    // Each slot member points at the first entry of a table row inside pf, so pf must live as long
    // as families. b_aligned is set for sad_aligned alone.
    const struct
    {
        const char *name;
        ovra_pixel_cmp_t *slot;
        std::array<ovra_pixel_cmp_t, 7> ref;
        bool b_aligned;
    } families[] = {
        {"sad", pf.sad, seven<RefSad>(), false},
        {"sad_aligned", pf.sad_aligned, seven<RefSad>(), true},
        {"ssd", pf.ssd, seven<RefSsd>(), false},
        {"satd", pf.satd, seven<RefSatd>(), false},
    };
    for (const auto &f : families)
        for (int i = 0; i < 7; i++)
            EXPECT_TRUE(kcheck::check(std::string(f.name) + " " + size_name(i), f.ref[i], f.slot[i],
                                      metric_body(bw(i), bh(i), f.b_aligned)));
    // satd8 has forms for 16x16 and 8x8 only; the two sizes between them are empty slots, so these
    // are checked one by one and not in the loop.
    EXPECT_TRUE(kcheck::check("satd8 16x16", &RefSatd8<16, 16>::f, pf.satd8[PIXEL_16x16],
                              metric_body(16, 16, false)));
    EXPECT_TRUE(kcheck::check("satd8 8x8", &RefSatd8<8, 8>::f, pf.satd8[PIXEL_8x8], metric_body(8, 8, false)));
}

TEST(PixelPortable, SampleMetricsMatchDefinitions)
{
    ovra_pixel_functions_t pf;
    ovra_pixel_init(0, &pf);
    // The four entries follow the first four places of the size index, which lets i select the
    // reference, the slot and the block size together.
    const std::array<uint64_t (*)(const uint8_t *, int), 4> hac = {
        &RefHadamardAc<16, 16>::f, &RefHadamardAc<16, 8>::f, &RefHadamardAc<8, 16>::f, &RefHadamardAc<8, 8>::f};
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(kcheck::check(std::string("hadamard_ac ") + size_name(i), hac[i], pf.hadamard_ac[i],
                                  pixels_body(bw(i), bh(i), false)));
    EXPECT_TRUE(kcheck::check("var 16x16", &RefVar<16, 16>::f, pf.var[PIXEL_16x16], pixels_body(16, 16, false)));
    EXPECT_TRUE(kcheck::check("var 8x8", &RefVar<8, 8>::f, pf.var[PIXEL_8x8], pixels_body(8, 8, false)));
    EXPECT_TRUE(kcheck::check("var_diff_8x8", &ref_var_diff_8x8, pf.var_diff_8x8, var_diff_body()));
    EXPECT_TRUE(kcheck::check("ssim_sums_4x4x2", &ref_ssim_sums, pf.ssim_sums_4x4x2, ssim_sums_body()));
}

TEST(PixelPortable, MultiCandidateMetricsMatchSingleBlocks)
{
    ovra_pixel_functions_t pf;
    ovra_pixel_init(0, &pf);
    // Multi<RefSad>::X3 is itself a template over W and H, which is what seven_x3() expects. The
    // references are thus built from the same definitions that BlockMetricsMatchDefinitions uses.
    auto sad3 = seven_x3<Multi<RefSad>::X3>(), satd3 = seven_x3<Multi<RefSatd>::X3>();
    auto sad4 = seven_x4<Multi<RefSad>::X4>(), satd4 = seven_x4<Multi<RefSatd>::X4>();
    for (int i = 0; i < 7; i++)
    {
        std::string s = size_name(i);
        EXPECT_TRUE(kcheck::check("sad_x3 " + s, sad3[i], pf.sad_x3[i], multi_body<3>(bw(i), bh(i))));
        EXPECT_TRUE(kcheck::check("sad_x4 " + s, sad4[i], pf.sad_x4[i], multi_body<4>(bw(i), bh(i))));
        EXPECT_TRUE(kcheck::check("satd_x3 " + s, satd3[i], pf.satd_x3[i], multi_body<3>(bw(i), bh(i))));
        EXPECT_TRUE(kcheck::check("satd_x4 " + s, satd4[i], pf.satd_x4[i], multi_body<4>(bw(i), bh(i))));
    }
}

// Only the three distinct filters are compared here. The other four size slots are copies of
// these, which SetupRulesHoldForEveryLevel checks.
TEST(PixelPortable, EsaFilterMatchesDefinition)
{
    ovra_pixel_functions_t pf;
    ovra_pixel_init(0, &pf);
    EXPECT_TRUE(kcheck::check("esa_filter 16x16", &ref_ads4, pf.esa_filter[PIXEL_16x16], ads_body()));
    EXPECT_TRUE(kcheck::check("esa_filter 16x8", &ref_ads2, pf.esa_filter[PIXEL_16x8], ads_body()));
    EXPECT_TRUE(kcheck::check("esa_filter 8x8", &ref_ads1, pf.esa_filter[PIXEL_8x8], ads_body()));
}

/* Values stated for single inputs. */
TEST(PixelPortable, StatedValues)
{
    ovra_pixel_functions_t pf;
    ovra_pixel_init(0, &pf);
    // Aligned to 16 because the arrays stand in for the encode buffer and are also passed to the
    // 16-wide forms.
    alignas(16) uint8_t a[16 * 16], b[16 * 16];

    /* one sample differing by 1: all 16 (64) Hadamard coefficients are +-1 */
    memset(a, 100, sizeof(a));
    memcpy(b, a, sizeof(b));
    // Row 1, column 2 lies in both the 4x4 and the 8x8 block at the origin, so one change serves
    // the four checks that follow.
    b[16 + 2] = 101;
    EXPECT_EQ(pf.satd[PIXEL_4x4](a, 16, b, 16), 8);
    EXPECT_EQ(pf.satd8[PIXEL_8x8](a, 16, b, 16), 16);
    EXPECT_EQ(pf.sad[PIXEL_4x4](a, 16, b, 16), 1);
    EXPECT_EQ(pf.ssd[PIXEL_4x4](a, 16, b, 16), 1);

    /* extremes */
    memset(a, 255, sizeof(a));
    memset(b, 0, sizeof(b));
    EXPECT_EQ(pf.sad[PIXEL_16x16](a, 16, b, 16), 65280);
    EXPECT_EQ(pf.sad[PIXEL_16x8](a, 16, b, 16), 32640);
    EXPECT_EQ(pf.ssd[PIXEL_16x16](a, 16, b, 16), 16646400);
    /* a flat difference has only a DC: 16 * 255 per 4x4, halved */
    EXPECT_EQ(pf.satd[PIXEL_16x16](a, 16, b, 16), 16 * 4080 / 2);
    // Each 8x8 block has a DC of 64 * 255 = 16320 and no other coefficient, so the four give 65280
    // and the result is 16320.
    EXPECT_EQ(pf.satd8[PIXEL_16x16](a, 16, b, 16), (4 * 16320 + 2) >> 2);

    /* hadamard_ac: flat blocks have no AC; one sample of 1 gives
     * (16 - 1) >> 1 and (64 - 1) >> 2 */
    memset(a, 77, sizeof(a));
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(pf.hadamard_ac[i](a, 16), 0u) << size_name(i);
    memset(a, 0, sizeof(a));
    // Row 3, column 5 lies in the upper right 4x4 quadrant; the other three quadrants are all 0
    // and add nothing to the low half.
    a[3 * 16 + 5] = 1;
    EXPECT_EQ(pf.hadamard_ac[PIXEL_8x8](a, 16), 7u | (15ull << 32));

    /* var_diff_8x8: a difference of exactly 1 everywhere has no variance */
    memset(a, 10, sizeof(a));
    memset(b, 9, sizeof(b));
    uint32_t ssd = 0;
    // Every difference is 1, so s = q = 64 and 64 - 64 * 64 / 64 = 0. The stride of 32 for b reads
    // up to index 231, inside the 256 samples.
    EXPECT_EQ(pf.var_diff_8x8(a, 16, b, 32, &ssd), 0);
    EXPECT_EQ(ssd, 64u);

    /* var: sum and sum of squares */
    memset(a, 255, sizeof(a));
    EXPECT_EQ(pf.var[PIXEL_16x16](a, 16), (uint64_t)(256 * 255) | ((uint64_t)(256 * 65025) << 32));
}

TEST(PixelPortable, Satd8RoundsOnceForTheWholeBlock)
{
    ovra_pixel_functions_t pf;
    ovra_pixel_init(0, &pf);
    alignas(16) uint8_t a[16 * 16], b[16 * 16];
    // A fixed seed makes the search below take the same path on every run.
    std::mt19937 rng(5);
    /* with S8 = 2 (mod 4) in every quadrant, the four 8x8 values round up
     * four times while the 16x16 value rounds once */
    bool found = false;
    // Random blocks are drawn until one meets the rounding condition in all four quadrants. The
    // limit stops the loop if none turns up.
    for (int tries = 0; tries < 2000 && !found; tries++)
    {
        for (int i = 0; i < 256; i++)
        {
            a[i] = (uint8_t)(rng() & 3);
            b[i] = 0;
        }
        int sum8 = 0;
        bool all2 = true;
        for (int q = 0; q < 4; q++)
        {
            // Quadrant offsets are 0, 8, 128 and 136: bit 0 of q moves 8 columns, bit 1 moves 8
            // rows of 16.
            int off = (q & 1) * 8 + (q >> 1) * 128;
            int s8 = hadamard_abs(8, [&](int x, int y) { return a[off + x + y * 16] - b[off + x + y * 16]; });
            // S8 is taken from the plain definition, because the rounded satd8 result no longer
            // shows the remainder.
            all2 &= (s8 & 3) == 2;
            sum8 += pf.satd8[PIXEL_8x8](a + off, 16, b + off, 16);
        }
        if (!all2)
            continue;
        found = true;
        // Each 8x8 value is half a unit too high, so the four together are 2 too high, while the
        // remainders add up to 8 and vanish in the 16x16 sum. With S8 = 10 everywhere the pieces
        // give 4 * (12 >> 2) = 12 and the whole gives 42 >> 2 = 10.
        EXPECT_EQ(pf.satd8[PIXEL_16x16](a, 16, b, 16), sum8 - 2);
    }
    // Without this check the test would pass without comparing anything if no block qualified.
    EXPECT_TRUE(found);
}

TEST(PixelPortable, SatdPiecesAddUp)
{
    /* 8x4 is the sum of its two 4x4 halves, 16x16 of its 8x4 pieces */
    ovra_pixel_functions_t pf;
    ovra_pixel_init(0, &pf);
    alignas(16) uint8_t a[16 * 16], b[16 * 16];
    std::mt19937 rng(9);
    for (int t = 0; t < 50; t++)
    {
        for (int i = 0; i < 256; i++)
        {
            a[i] = (uint8_t)rng();
            b[i] = (uint8_t)rng();
        }
        // Exact equality holds because halving an even 4x4 sum has no remainder to lose. The same
        // does not hold for satd8.
        EXPECT_EQ(pf.satd[PIXEL_8x4](a, 16, b, 16),
                  pf.satd[PIXEL_4x4](a, 16, b, 16) + pf.satd[PIXEL_4x4](a + 4, 16, b + 4, 16));
        int sum = 0;
        // Eight pieces, two across and four down, cover the 16x16 block once.
        for (int y = 0; y < 16; y += 4)
            for (int x = 0; x < 16; x += 8)
                sum += pf.satd[PIXEL_8x4](a + x + y * 16, 16, b + x + y * 16, 16);
        EXPECT_EQ(pf.satd[PIXEL_16x16](a, 16, b, 16), sum);
    }
}

TEST(PixelPortable, SsimCombine)
{
    ovra_pixel_functions_t pf;
    ovra_pixel_init(0, &pf);
    uint8_t pa[4 * 24], pb[4 * 24];
    std::mt19937 rng(3);
    for (auto &v : pa)
        v = (uint8_t)rng();
    int s0[5][4], s1[5][4], tmp[2][4];
    // Fills a row of five records from pa and the given plane; the sixth record of the last pair
    // is dropped as in ssim_combine_body.
    auto sums = [&](int (*dst)[4], const uint8_t *q) {
        for (int k = 0; k < 6; k += 2)
        {
            ref_ssim_sums(pa + 4 * k, 24, q + 4 * k, 24, tmp);
            memcpy(dst[k], tmp[0], 16);
            if (k + 1 < 5)
                memcpy(dst[k + 1], tmp[1], 16);
        }
    };
    /* identical planes: exactly 1 per window, 0 for no window */
    sums(s0, pa);
    sums(s1, pa);
    // Exact comparison is possible because numerator and denominator of each window are equal. The
    // count of 0 is tested here, while the comparison of CPU levels starts at 1.
    for (int count = 0; count <= 4; count++)
        EXPECT_EQ(pf.ssim_combine_4(s0, s1, count), (float)count);
    /* different planes: the SSIM of each window */
    for (auto &v : pb)
        v = (uint8_t)(rng() & 0x3f);
    // Samples of pb stay in 0 to 63 while pa uses the full range, so the two planes differ clearly
    // in brightness and contrast.
    sums(s0, pb);
    memcpy(s1, s0, sizeof(s0));
    double expect = 0;
    // Window i is made of records i and i + 1 from both rows, which corresponds to 8 columns
    // starting at 4 * i. The last window ends at column 19.
    for (int i = 0; i < 4; i++)
    {
        /* both rows hold the same 4 sample rows: the window is those rows twice */
        uint8_t wa[8 * 8], wb[8 * 8];
        // Masking y with 3 repeats the 4 rows, so that the reference sees the same samples as the
        // two equal record rows.
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
            {
                wa[x + 8 * y] = pa[4 * i + x + 24 * (y & 3)];
                wb[x + 8 * y] = pb[4 * i + x + 24 * (y & 3)];
            }
        expect += ref_ssim_window(wa, 8, wb, 8);
    }
    // A tolerance is needed, since the form returns a float and the reference sums in double.
    EXPECT_NEAR(pf.ssim_combine_4(s0, s1, 4), expect, 1e-5);
}

TEST(PixelPortable, SsimOfPlanes)
{
    ovra_pixel_functions_t pf;
    ovra_pixel_init(0, &pf);
    // 52 columns make 13 whole block columns. 37 rows make 9 block rows with one row left over,
    // which must not contribute.
    const int W = 52, H = 37, S = 64;
    std::vector<uint8_t> a(S * (H + 1)), b(S * (H + 1));
    std::mt19937 rng(11);
    for (size_t i = 0; i < a.size(); i++)
    {
        a[i] = (uint8_t)rng();
        // b is a with noise of -20 to 20, clipped to the sample range, so the windows are similar
        // but not equal.
        b[i] = ovra_clip_uint8(a[i] + (int)(rng() % 41) - 20);
    }
    // Two rows of W / 4 + 3 = 16 records: the driver needs only the current and the previous row
    // of block sums at a time.
    alignas(16) int scratch[2][W / 4 + 3][4];

    /* a plane with itself: 1 per window */
    EXPECT_EQ(ovra_pixel_ssim_wxh(&pf, a.data(), S, a.data(), S, W, H, scratch),
              (float)((W / 4 - 1) * (H / 4 - 1)));
    /* fewer than two block rows or columns: no window */
    EXPECT_EQ(ovra_pixel_ssim_wxh(&pf, a.data(), S, b.data(), S, 7, 40, scratch), 0.0f);
    EXPECT_EQ(ovra_pixel_ssim_wxh(&pf, a.data(), S, b.data(), S, 40, 7, scratch), 0.0f);
    EXPECT_EQ(ovra_pixel_ssim_wxh(&pf, a.data(), S, b.data(), S, 0, 0, scratch), 0.0f);

    /* the sum over all windows at 4-sample steps */
    double expect = 0;
    // Rounding down to whole blocks gives 8 window rows and 12 window columns, the same 96 windows
    // that the plane against itself counts.
    for (int y = 0; y + 8 <= (H & ~3); y += 4)
        for (int x = 0; x + 8 <= (W & ~3); x += 4)
            expect += ref_ssim_window(&a[x + y * S], S, &b[x + y * S], S);
    // The tolerance is wider than for a single combine call because 96 float results are added up.
    EXPECT_NEAR(ovra_pixel_ssim_wxh(&pf, a.data(), S, b.data(), S, W, H, scratch), expect, 1e-3);
}

TEST(PixelPortable, SsimDriverStaysInsideItsScratch)
{
    /* scratch sized exactly two rows of width/4 + 3 records, with guards */
    ovra_pixel_functions_t pf;
    ovra_pixel_init(0, &pf);
    // The driver is compared with itself, so equal results prove little. What counts is that the
    // checker watches the guards around scratch and the input planes during the calls.
    EXPECT_TRUE(kcheck::check(
        "ovra_pixel_ssim_wxh", &ovra_pixel_ssim_wxh, &ovra_pixel_ssim_wxh,
        [&](kcheck::Arena &a, kcheck::Gen &g, auto call) {
            int w = g.uniform(8, 40), h = g.uniform(8, 24), s = 48;
            /* odd width/4 reads one block-sum unit past width */
            uint8_t *p1 = a.plane(w, h, s, Access::In, {.slack_x = 4});
            uint8_t *p2 = a.plane(w, h, s, Access::In, {.slack_x = 4});
            // For w = 40 each row has 13 records, so the two rows take 104 ints or 416 bytes.
            int *scratch = a.array<int>((size_t)(2 * (w / 4 + 3) * 4), Access::Out);
            // The whole scratch area is released from comparison, as its final contents are
            // working data. Writes outside it still count as faults.
            a.set_free(scratch, (size_t)(2 * (w / 4 + 3) * 16));
            g.pixels(p1, w, h, s);
            g.pixels(p2, w, h, s);
            return call(&pf, p1, s, p2, s, w, h, scratch);
        },
        {.iterations = 24}));
}

TEST(PixelPortable, SsdOfPlanes)
{
    ovra_pixel_functions_t pf;
    ovra_pixel_init(0, &pf);
    // The widest block, 64, at the largest offset, 16, just fills a row of 80. The stride is a
    // multiple of 16, so the alignment of a pointer holds for all its rows.
    const int S = 80;
    std::vector<uint8_t> a(S * 70 + 32), b(S * 70 + 32);
    std::mt19937 rng(2);
    for (size_t i = 0; i < a.size(); i++)
    {
        a[i] = (uint8_t)rng();
        b[i] = (uint8_t)rng();
    }
    // The sizes include empty planes, sizes below 8, exact multiples of 8 and 16, and sizes such
    // as 17x9 or 33x47 that leave a remainder in both directions.
    const int sizes[][2] = {{0, 0}, {0, 9}, {9, 0}, {1, 1}, {7, 7}, {8, 8}, {16, 16}, {20, 20},
                            {17, 9}, {24, 8}, {33, 47}, {64, 64}, {5, 31}, {31, 5}};
    // Offsets of 1 and 3 break the alignment of one plane or both, while 16 shifts the start
    // without changing the alignment.
    for (auto &sz : sizes)
        for (int off1 : {0, 1, 16})
            for (int off2 : {0, 3, 16})
            {
                const uint8_t *p1 = a.data() + off1, *p2 = b.data() + off2;
                uint64_t expect = 0;
                for (int y = 0; y < sz[1]; y++)
                    for (int x = 0; x < sz[0]; x++)
                        expect += (uint64_t)((p1[x + y * S] - p2[x + y * S]) * (p1[x + y * S] - p2[x + y * S]));
                EXPECT_EQ(ovra_pixel_ssd_wxh(&pf, p1, S, p2, S, sz[0], sz[1]), expect)
                    << sz[0] << "x" << sz[1] << " at offsets " << off1 << ", " << off2;
            }
    /* all 0 against all 255 over a large plane exceeds 32 bits */
    std::vector<uint8_t> z(1024 * 256, 0), f(1024 * 256, 255);
    // The expected value is 17045913600, about four times the 32-bit range. The ull suffix makes
    // the test compute it in 64 bits.
    EXPECT_EQ(ovra_pixel_ssd_wxh(&pf, z.data(), 1024, f.data(), 1024, 1024, 256), 1024ull * 256 * 65025);
}

namespace {
// The counter is global because the spy is stored as a plain function pointer and cannot capture
// anything.
int g_unaligned_16x16_calls;
int spy_ssd_16x16(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    // OR-ing both addresses and both strides leaves one of the low four bits set if any of the
    // four is not a multiple of 16.
    if (((uintptr_t)a | (uintptr_t)b | (unsigned)sa | (unsigned)sb) & 15)
        g_unaligned_16x16_calls++;
    // The real sum is returned, so the driver behaves as it would with the portable form.
    return RefSsd<16, 16>::f(a, sa, b, sb);
}
}  // namespace

TEST(PixelPortable, SsdOfPlanesUses16WideBlocksOnlyWhenAligned)
{
    ovra_pixel_functions_t pf;
    ovra_pixel_init(0, &pf);
    // The slot is replaced after the setup call, which would otherwise overwrite the spy.
    pf.ssd[PIXEL_16x16] = spy_ssd_16x16;
    alignas(16) static uint8_t a[64 * 64 + 16], b[64 * 64 + 16];
    g_unaligned_16x16_calls = 0;
    // The first call has everything aligned. The next three each break one condition: the first
    // pointer, the second pointer, and then the first stride, where 56 leaves a remainder of 8.
    ovra_pixel_ssd_wxh(&pf, a, 64, b, 64, 48, 48);
    ovra_pixel_ssd_wxh(&pf, a + 1, 64, b, 64, 48, 48);
    ovra_pixel_ssd_wxh(&pf, a, 64, b + 8, 64, 48, 48);
    ovra_pixel_ssd_wxh(&pf, a, 56, b, 64, 48, 48);
    EXPECT_EQ(g_unaligned_16x16_calls, 0);
}

TEST(PixelPortable, EsaFilterThresholds)
{
    ovra_pixel_functions_t pf;
    ovra_pixel_init(0, &pf);
    // enc_dc[0] equals every entry of sums, so the first difference is 0 and the totals depend
    // only on the cost and the further sums.
    int enc_dc[4] = {100, 200, 300, 400};
    uint16_t sums[64], cost[16];
    int16_t mvs[17];
    for (int i = 0; i < 64; i++)
        sums[i] = 100;
    // Costs rise from 10 to 25, so a threshold cuts the list after a known position.
    for (int i = 0; i < 16; i++)
        cost[i] = (uint16_t)(10 + i);
    /* ads1: e = cost[i]; a threshold no larger than every cost takes none */
    EXPECT_EQ(pf.esa_filter[PIXEL_8x8](enc_dc, sums, 8, cost, mvs, 16, 10), 0);
    /* e equal to the threshold is not taken */
    EXPECT_EQ(pf.esa_filter[PIXEL_8x8](enc_dc, sums, 8, cost, mvs, 16, 12), 2);
    // The costs 10 and 11 lie below 12, so indices 0 and 1 are taken; index 2, with a cost of
    // exactly 12, is not.
    EXPECT_EQ(mvs[0], 0);
    EXPECT_EQ(mvs[1], 1);
    /* ads2 adds |200 - 100|, ads4 |200-100| + |300-100| + |400-100| */
    EXPECT_EQ(pf.esa_filter[PIXEL_16x8](enc_dc, sums, 8, cost, mvs, 16, 113), 3);
    // The three extra differences are 100 + 200 + 300 = 600, so the totals start at 610 and only
    // index 0 stays below 611. For ads2 the totals start at 110, and 113 lets three through.
    EXPECT_EQ(pf.esa_filter[PIXEL_16x16](enc_dc, sums, 8, cost, mvs, 16, 611), 1);
    EXPECT_EQ(mvs[0], 0);
}

/* ---- the table --------------------------------------------------------- */

TEST(PixelTable, PortableFormsAndEmptySlots)
{
    ovra_pixel_functions_t pf;
    memset(&pf, 0xff, sizeof(pf));
    // The table was filled with 0xff bytes first, so a slot that the setup leaves untouched is not
    // null and fails the nullptr checks below.
    ovra_pixel_init(0, &pf);
    const char *sizes[] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8", "4x4"};
    for (int i = 0; i < 7; i++)
    {
        std::string s = sizes[i];
        // The registered name shows which function a slot holds, so an entry put in the wrong
        // place is found even if it has the same pointer type.
        EXPECT_STREQ(ovra_kernel_name((void *)pf.sad[i]), ("pixel_sad_" + s).c_str());
        // The portable form has no alignment demand, so one function serves both slots.
        EXPECT_EQ(pf.sad_aligned[i], pf.sad[i]);
        EXPECT_STREQ(ovra_kernel_name((void *)pf.ssd[i]), ("pixel_ssd_" + s).c_str());
        EXPECT_STREQ(ovra_kernel_name((void *)pf.satd[i]), ("pixel_satd_" + s).c_str());
        EXPECT_STREQ(ovra_kernel_name((void *)pf.sad_x3[i]), ("pixel_sad_x3_" + s).c_str());
        EXPECT_STREQ(ovra_kernel_name((void *)pf.sad_x4[i]), ("pixel_sad_x4_" + s).c_str());
        EXPECT_STREQ(ovra_kernel_name((void *)pf.satd_x3[i]), ("pixel_satd_x3_" + s).c_str());
        EXPECT_STREQ(ovra_kernel_name((void *)pf.satd_x4[i]), ("pixel_satd_x4_" + s).c_str());
        /* filled by the encoder open, not here */
        EXPECT_EQ(pf.mb_cmp[i], nullptr);
        EXPECT_EQ(pf.mb_cmp_unaligned[i], nullptr);
        EXPECT_EQ(pf.fullpel_cmp[i], nullptr);
        EXPECT_EQ(pf.fullpel_cmp_x3[i], nullptr);
        EXPECT_EQ(pf.fullpel_cmp_x4[i], nullptr);
    }
    for (int i = 0; i < 4; i++)
        EXPECT_STREQ(ovra_kernel_name((void *)pf.hadamard_ac[i]),
                     (std::string("pixel_hadamard_ac_") + sizes[i]).c_str());
    EXPECT_STREQ(ovra_kernel_name((void *)pf.satd8[PIXEL_16x16]), "pixel_satd8_16x16");
    EXPECT_STREQ(ovra_kernel_name((void *)pf.satd8[PIXEL_8x8]), "pixel_satd8_8x8");
    EXPECT_STREQ(ovra_kernel_name((void *)pf.var[PIXEL_16x16]), "pixel_var_16x16");
    EXPECT_STREQ(ovra_kernel_name((void *)pf.var[PIXEL_8x8]), "pixel_var_8x8");
    // These two sizes have neither a satd8 nor a var form; a caller must not go through the slots.
    for (int i : {PIXEL_16x8, PIXEL_8x16})
    {
        EXPECT_EQ(pf.satd8[i], nullptr);
        EXPECT_EQ(pf.var[i], nullptr);
    }
    EXPECT_STREQ(ovra_kernel_name((void *)pf.esa_filter[PIXEL_16x16]), "pixel_ads4");
    EXPECT_STREQ(ovra_kernel_name((void *)pf.esa_filter[PIXEL_16x8]), "pixel_ads2");
    EXPECT_STREQ(ovra_kernel_name((void *)pf.esa_filter[PIXEL_8x8]), "pixel_ads1");
    EXPECT_STREQ(ovra_kernel_name((void *)pf.ssim_sums_4x4x2), "pixel_ssim_sums_4x4x2");
    EXPECT_STREQ(ovra_kernel_name((void *)pf.ssim_combine_4), "pixel_ssim_combine_4");
    EXPECT_STREQ(ovra_kernel_name((void *)pf.var_diff_8x8), "pixel_var_diff_8x8");
}

TEST(PixelTable, SetupRulesHoldForEveryLevel)
{
    /* the filter copies follow the final choice; without MMX2 no intra
     * three-mode form exists */
    const uint32_t words[] = {0, OVRA_CPU_MMX, OVRA_CPU_SSE2, OVRA_CPU_SSSE3 | OVRA_CPU_SSE4, 0xffffffffu};
    // The test only compares pointers and calls none of the forms, so the words may name features
    // that the processor does not have.
    for (uint32_t cpu : words)
    {
        ovra_pixel_functions_t pf;
        ovra_pixel_init(cpu, &pf);
        // The copies are compared with the slot itself and not with a named function, so the rule
        // must hold whichever filter the level selected. A setup that copied before its last
        // replacement would fail here.
        EXPECT_EQ(pf.esa_filter[PIXEL_8x16], pf.esa_filter[PIXEL_16x8]) << cpu;
        EXPECT_EQ(pf.esa_filter[PIXEL_8x4], pf.esa_filter[PIXEL_16x8]) << cpu;
        EXPECT_EQ(pf.esa_filter[PIXEL_4x8], pf.esa_filter[PIXEL_16x8]) << cpu;
        // 4x4 follows the one-sum filter of 8x8, unlike the other small sizes, which use the
        // two-sum filter.
        EXPECT_EQ(pf.esa_filter[PIXEL_4x4], pf.esa_filter[PIXEL_8x8]) << cpu;
        // These three are expected to be null for every word, whatever the level offers.
        EXPECT_EQ(pf.intra_mb_cmp_x3_16x16, nullptr);
        EXPECT_EQ(pf.intra_mb_cmp_x3_8x8c, nullptr);
        EXPECT_EQ(pf.intra_mb_cmp_x3_4x4, nullptr);
        if (!(cpu & OVRA_CPU_MMXEXT))
        {
            EXPECT_EQ(pf.intra_satd_x3_16x16, nullptr);
            EXPECT_EQ(pf.intra_sad_x3_16x16, nullptr);
            EXPECT_EQ(pf.intra_satd_x3_8x8c, nullptr);
            EXPECT_EQ(pf.intra_sad_x3_8x8c, nullptr);
            EXPECT_EQ(pf.intra_satd_x3_4x4, nullptr);
            EXPECT_EQ(pf.intra_sad_x3_4x4, nullptr);
        }
    }
}

/* Every slot of every CPU level the processor runs gives the portable
 * result, inside the area it may write. */
TEST(PixelTable, EveryLevelMatchesPortable)
{
    // The first lambda fills a table for a given level. The second receives the portable table and
    // the level's table and compares them slot by slot.
    kcheck::for_each_level<ovra_pixel_functions_t>(
        [](uint32_t cpu, ovra_pixel_functions_t *pf) { ovra_pixel_init(cpu, pf); },
        [](const kcheck::CpuLevel &, const ovra_pixel_functions_t &ref, const ovra_pixel_functions_t &t) {
            const kcheck::Options few = {.iterations = 16};
            for (int i = 0; i < 7; i++)
            {
                std::string s = size_name(i);
                int w = bw(i), h = bh(i);
                EXPECT_TRUE(kcheck::check("sad " + s, ref.sad[i], t.sad[i], metric_body(w, h, false), few));
                EXPECT_TRUE(kcheck::check("sad_aligned " + s, ref.sad_aligned[i], t.sad_aligned[i],
                                          metric_body(w, h, true), few));
                // The 16-wide SSD forms may demand an aligned second block, so they are given one.
                // SsdOfPlanesUses16WideBlocksOnlyWhenAligned checks that the plane driver respects
                // this demand.
                EXPECT_TRUE(kcheck::check("ssd " + s, ref.ssd[i], t.ssd[i], metric_body(w, h, w == 16), few));
                EXPECT_TRUE(kcheck::check("satd " + s, ref.satd[i], t.satd[i], metric_body(w, h, false), few));
                EXPECT_TRUE(kcheck::check("sad_x3 " + s, ref.sad_x3[i], t.sad_x3[i], multi_body<3>(w, h), few));
                EXPECT_TRUE(kcheck::check("sad_x4 " + s, ref.sad_x4[i], t.sad_x4[i], multi_body<4>(w, h), few));
                EXPECT_TRUE(kcheck::check("satd_x3 " + s, ref.satd_x3[i], t.satd_x3[i], multi_body<3>(w, h), few));
                EXPECT_TRUE(kcheck::check("satd_x4 " + s, ref.satd_x4[i], t.satd_x4[i], multi_body<4>(w, h), few));
                // All seven filter slots run here, the copies included.
                EXPECT_TRUE(kcheck::check("esa_filter " + s, ref.esa_filter[i], t.esa_filter[i], ads_body(), few));
            }
            for (int i = 0; i < 4; i++)
                EXPECT_TRUE(kcheck::check(std::string("hadamard_ac ") + size_name(i), ref.hadamard_ac[i],
                                          t.hadamard_ac[i], pixels_body(bw(i), bh(i), false), few));
            // Only these two sizes have forms in satd8 and var; the checker reports a null form as
            // a failure.
            for (int i : {PIXEL_16x16, PIXEL_8x8})
            {
                EXPECT_TRUE(kcheck::check(std::string("satd8 ") + size_name(i), ref.satd8[i], t.satd8[i],
                                          metric_body(bw(i), bh(i), false), few));
                // The 16x16 variance form gets aligned samples, the 8x8 form any alignment.
                EXPECT_TRUE(kcheck::check(std::string("var ") + size_name(i), ref.var[i], t.var[i],
                                          pixels_body(bw(i), bh(i), i == PIXEL_16x16), few));
            }
            EXPECT_TRUE(kcheck::check("var_diff_8x8", ref.var_diff_8x8, t.var_diff_8x8, var_diff_body(), few));
            EXPECT_TRUE(kcheck::check("ssim_sums_4x4x2", ref.ssim_sums_4x4x2, t.ssim_sums_4x4x2,
                                      ssim_sums_body(), few));
            // The count runs from 1 to 4, so the optimised forms are not asked for an empty window
            // list.
            EXPECT_TRUE(kcheck::check("ssim_combine_4", ref.ssim_combine_4, t.ssim_combine_4,
                                      ssim_combine_body(1), few));
        });
}

/* ---- the comparison helper finds what it is meant to find -------------- */

namespace {
// A different function with the same result as RefSad<4, 4>::f, so that AcceptsEqualForms does not
// merely compare a pointer with itself.
int good_sad_4x4(const uint8_t *a, int sa, const uint8_t *b, int sb) { return RefSad<4, 4>::f(a, sa, b, sb); }
/* wrong only where a sample is 255 */
int saturating_sad_4x4(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    // Clamping a to 254 changes the sum only where a sample of a is 255: against 0 it counts 254
    // instead of 255. The fault is found only if the generator produces that extreme.
    int s = 0;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            s += abs(OVRA_MIN(a[x + y * sa], 254) - b[x + y * sb]);
    return s;
}
int writes_input_sad_4x4(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    // The sum is taken before the input is altered, so the returned value is right and only the
    // check of the input buffers can reveal the fault.
    int s = RefSad<4, 4>::f(a, sa, b, sb);
    ((uint8_t *)b)[sb] ^= 1;
    return s;
}
// Adds c[0] to a 4x4 block with a fixed stride of 32, clipping each result. The faulty variants
// below call it first, so each differs from it by a single write.
void good_add(uint8_t *dst, const int16_t *c)
{
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            dst[x + 32 * y] = ovra_clip_uint8(dst[x + 32 * y] + c[0]);
}
/* one sample past the block's row */
void overrunning_add(uint8_t *dst, const int16_t *c)
{
    good_add(dst, c);
    // Row 3, column 4 is the first sample to the right of the last row, and the expected message
    // names exactly this place.
    dst[4 + 32 * 3] = 0;
}
/* wrong in one output sample */
void wrong_add(uint8_t *dst, const int16_t *c)
{
    good_add(dst, c);
    // XOR with a non-zero value always changes the sample, so the fault cannot be hidden by a
    // matching value.
    dst[3 + 32 * 2] ^= 0x10;
}
/* writes one sample past the block's row, which the body allows */
void slack_add(uint8_t *dst, const int16_t *c)
{
    good_add(dst, c);
    // Whether this write is a fault depends on the body: add_body(1) allows one extra column,
    // add_body(0) does not.
    dst[4 + 32 * 1] = 7;
}
void writes_guard(int16_t *out, const int16_t *)
{
    // Entries 0 to 15 belong to the buffer, so index 16 is the first one behind it.
    out[16] = 1;
}
void writes_before(int16_t *out, const int16_t *)
{
    // The entry directly in front of the buffer.
    out[-1] = 1;
}
void copy16(int16_t *out, const int16_t *in)
{
    // 32 bytes are the 16 entries that copy_body allocates.
    memcpy(out, in, 32);
}

// slack is the number of columns right of the block that a form may overwrite. The same form can
// thus be accepted or rejected by changing this one number.
auto add_body(int slack)
{
    return [=](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        // InOut, because the form reads the old samples and writes the new ones. The stride must
        // be 32, which good_add has built in.
        uint8_t *dst = a.plane(4, 4, 32, Access::InOut, {.border_x = 4, .border_y = 1, .slack_x = slack});
        int16_t *c = a.array<int16_t>(16, Access::In);
        g.pixels(dst, 4, 4, 32);
        g.coefs(c, 16, 300);
        call(dst, (const int16_t *)c);
    };
}
auto copy_body()
{
    return [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        int16_t *out = a.array<int16_t>(16, Access::Out);
        int16_t *in = a.array<int16_t>(16, Access::In);
        g.coefs(in, 16, 32767);
        call(out, (const int16_t *)in);
    };
}
}  // namespace

TEST(KernelCheck, AcceptsEqualForms)
{
    EXPECT_TRUE(kcheck::check("sad", &RefSad<4, 4>::f, &good_sad_4x4, metric_body(4, 4, false)));
    // Covers the case of a void form, where the checker has only the output buffer to compare.
    EXPECT_TRUE(kcheck::check("add", &good_add, &good_add, add_body(0)));
    /* a form may write where the body allows it */
    EXPECT_TRUE(kcheck::check("add", &good_add, &slack_add, add_body(1)));
}

TEST(KernelCheck, FindsFaults)
{
    // The checks run while the array is being initialised, and the loop below only inspects the
    // stored results. message is a part of the text that the checker must report.
    const struct
    {
        const char *what;
        ::testing::AssertionResult r;
        const char *message;
    } cases[] = {
        {"result only wrong at 255", kcheck::check("sad", &good_sad_4x4, &saturating_sad_4x4, metric_body(4, 4, false)),
         "result"},
        {"input written", kcheck::check("sad", &good_sad_4x4, &writes_input_sad_4x4, metric_body(4, 4, false)),
         "the form changed buffer 1 row 1"},
        {"reference writes an input", kcheck::check("sad", &writes_input_sad_4x4, &good_sad_4x4, metric_body(4, 4, false)),
         "the reference form changed"},
        {"write past the block", kcheck::check("add", &good_add, &overrunning_add, add_body(0)),
         "row 3 column 4"},
        {"wrong output sample", kcheck::check("add", &good_add, &wrong_add, add_body(0)),
         "output differs at buffer 0 row 2 column 3"},
        {"write into the back guard", kcheck::check("copy", &copy16, &writes_guard, copy_body()), "back guard"},
        {"write into the front guard", kcheck::check("copy", &copy16, &writes_before, copy_body()), "front guard"},
    };
    for (const auto &c : cases)
    {
        // Each faulty form must be rejected, and for the stated reason: the text check below keeps
        // a case from passing because of some unrelated failure.
        EXPECT_FALSE(c.r) << c.what;
        EXPECT_NE(std::string(c.r.message()).find(c.message), std::string::npos) << c.what << ": " << c.r.message();
    }
    // A missing form has to be reported as a failure and not called. The cast gives the null
    // pointer the slot's type, so the call matches the other form.
    EXPECT_FALSE(kcheck::check("empty", &good_sad_4x4, (ovra_pixel_cmp_t) nullptr, metric_body(4, 4, false)));
}

TEST(KernelCheck, LevelsStartPortableAndRunHere)
{
    const auto &levels = kcheck::cpu_levels();
    // An ASSERT, since the next line reads the first level and must not run on an empty list.
    ASSERT_FALSE(levels.empty());
    // Level 0 has no flags, so the list begins with the portable forms.
    EXPECT_EQ(levels[0].flags, 0u);
    // Only the flags in this mask are held against the processor; a level may carry other flags
    // that the host word lacks.
    const uint32_t isa = OVRA_CPU_MMX | OVRA_CPU_MMXEXT | OVRA_CPU_SSE | OVRA_CPU_SSE2 | OVRA_CPU_SSE3
                       | OVRA_CPU_SSSE3 | OVRA_CPU_SSE4 | OVRA_CPU_SSE42 | OVRA_CPU_LZCNT | OVRA_CPU_SSEMISALIGN;
    // Each level may use only instruction sets that the host reports, because
    // EveryLevelMatchesPortable really calls the forms.
    for (const auto &l : levels)
        EXPECT_EQ(l.flags & isa & ~kcheck::host_cpu(), 0u) << l.name;
}
