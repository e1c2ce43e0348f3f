/*
 * Partition motion compensation against the H.264 sample interpolation
 * (clause 8.4.2.2: six-tap luma half samples, quarter-sample averages,
 * bilinear eighth-sample chroma), the weighted sample prediction (8.4.2.3:
 * explicit weights, implicit bi-prediction weights up to 128 and -64) and
 * the chroma vector of field references of the other parity (8.4.1.4),
 * through the kernel table of ovra_mc_init.
 */
#include "test_macroblock_fixture.h"

#include "common/cpu.h"

namespace {

using mbtest::Context;
using mbtest::Settings;

int clip1(int x) { return std::clamp(x, 0, 255); }
// The weights add up to 32, so one pass is scaled back by 5 bits and two passes by 10. A flat area
// of 100 gives 3200, and (3200 + 16) >> 5 is 100 again.
int tap6(int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }

/* One field (or the frame) of a plane: base pointer and row stride. */
struct View
{
    // Points at sample (0, 0), not at the allocation, so negative coordinates reach into the
    // padding. Nothing is checked: the caller keeps them within it.
    const uint8_t *base;
    int stride;
    int at(int x, int y) const { return base[y * stride + x]; }
};

/* Half samples of 8.4.2.2.1: b (x + 1/2, y), h (x, y + 1/2), j (centre). */
int hb1(const View &v, int x, int y)
{
    // Neither rounded nor clipped, with results from -2550 to 10710, because hj() filters these
    // raw values a second time.
    return tap6(v.at(x - 2, y), v.at(x - 1, y), v.at(x, y), v.at(x + 1, y), v.at(x + 2, y), v.at(x + 3, y));
}
int hh1(const View &v, int x, int y)
{
    return tap6(v.at(x, y - 2), v.at(x, y - 1), v.at(x, y), v.at(x, y + 1), v.at(x, y + 2), v.at(x, y + 3));
}
int hb(const View &v, int x, int y) { return clip1((hb1(v, x, y) + 16) >> 5); }
int hh(const View &v, int x, int y) { return clip1((hh1(v, x, y) + 16) >> 5); }
int hj(const View &v, int x, int y)
{
    // Six horizontal sums filtered vertically, with a single rounding at the end. Using hb() here
    // would round and clip twice and give other values. It reads columns x - 2 to x + 3 and rows y
    // - 2 to y + 3.
    return clip1((tap6(hb1(v, x, y - 2), hb1(v, x, y - 1), hb1(v, x, y), hb1(v, x, y + 1), hb1(v, x, y + 2),
                       hb1(v, x, y + 3)) + 512) >> 10);
}

/* The luma sample at quarter-sample position (X, Y). */
int luma_sample(const View &v, int X, int Y)
{
    // The shift rounds down and the mask stays positive, so negative positions split correctly: X
    // = -5 gives x = -2 and xf = 3, and 4 * -2 + 3 is -5.
    const int x = X >> 2, y = Y >> 2, xf = X & 3, yf = Y & 3;
    const int G = v.at(x, y), H = v.at(x + 1, y), M = v.at(x, y + 1);
    // The letters are those of the standard: m is the vertical half sample one column to the
    // right, s the horizontal one a row below.
    const int b = hb(v, x, y), h = hh(v, x, y), j = hj(v, x, y), m = hh(v, x + 1, y), s = hb(v, x, y + 1);
    auto avg = [](int p, int q) { return (p + q + 1) >> 1; };
    // Row of the quarter grid times 4 plus column: xf = 3, yf = 1 is case 7, the average of b and
    // m. The default is 15, both fractions 3.
    switch (4 * yf + xf)
    {
    case 0: return G;
    case 1: return avg(G, b);
    case 2: return b;
    case 3: return avg(b, H);
    case 4: return avg(G, h);
    case 5: return avg(b, h);
    case 6: return avg(b, j);
    case 7: return avg(b, m);
    case 8: return h;
    case 9: return avg(h, j);
    case 10: return j;
    case 11: return avg(j, m);
    case 12: return avg(M, h);
    case 13: return avg(h, s);
    case 14: return avg(j, s);
    default: return avg(m, s);
    }
}

/* The chroma sample at eighth-sample position (X, Y), 8.4.2.2.2. */
int chroma_sample(const View &v, int X, int Y)
{
    const int x = X >> 3, y = Y >> 3, xf = X & 7, yf = Y & 7;
    // The four weights add up to 64, hence + 32 and >> 6. For xf = 2, yf = 4 they are 24, 8, 24
    // and 8. The right and lower neighbours are read even when their weight is 0.
    return ((8 - xf) * (8 - yf) * v.at(x, y) + xf * (8 - yf) * v.at(x + 1, y) + (8 - xf) * yf * v.at(x, y + 1) +
            xf * yf * v.at(x + 1, y + 1) + 32) >> 6;
}

int explicit_weight(int p, const ovra_weight_t &w)
{
    // With denominator 5, scale 40 and offset -7 a sample of 100 gives (4000 + 16) >> 5 = 125,
    // then 118. Denominator 0 has its own path, since the rounding term would shift by -1.
    if (w.i_denom >= 1)
        return clip1(((p * w.i_scale + (1 << (w.i_denom - 1))) >> w.i_denom) + w.i_offset);
    return clip1(p * w.i_scale + w.i_offset);
}

/* Random samples, and the half-sample planes built from them field by
 * field when the rows are coded as field pairs. */
void fill_reference(ovra_frame_t *f, int b_il, int i_rows, int i_cols, std::mt19937 &rng)
{
    // Must not exceed the padding of Context::padv(), which is the same 32 or 64 rows.
    const int padv = 32 << b_il;
    for (int p = 0; p < 3; p++)
    {
        const int s = !!p;
        // The columns stop 24 samples outside the picture, short of the 32 allocated; the
        // outermost ones keep their pattern from new_frame().
        for (int y = -(padv >> s); y < (i_rows >> s) + (padv >> s); y++)
            for (int x = -(24 >> s); x < (i_cols >> s) + (24 >> s); x++)
                f->plane[p][y * f->i_stride[p] + x] = (uint8_t)rng();
    }
    // One pass for a frame, two for field pairs. Filtering over the interleaved rows would mix the
    // two fields in the vertical taps.
    for (int parity = 0; parity <= b_il; parity++)
    {
        View v{f->plane[0] + parity * f->i_stride[0], f->i_stride[0] << b_il};
        const int fs = v.stride;
        // The margin of 12 covers the vectors allowed below, and the taps reach 3 samples further,
        // still inside the samples just written. It matters for fields: a macroblock in field row
        // 0 with a vertical vector of -40 reads from row -10.
        for (int y = -12; y < (i_rows >> b_il) + 12; y++)
            for (int x = -12; x < i_cols + 12; x++)
            {
                f->hpel[1][parity * f->i_stride[0] + y * fs + x] = (uint8_t)hb(v, x, y);
                f->hpel[2][parity * f->i_stride[0] + y * fs + x] = (uint8_t)hh(v, x, y);
                f->hpel[3][parity * f->i_stride[0] + y * fs + x] = (uint8_t)hj(v, x, y);
            }
    }
}

// Slice type, field pairs, and whether the kernels are chosen for the detected processor or with a
// mask of 0.
struct McCase { int b_bslice, b_il, b_simd; };

class MbMc : public ::testing::TestWithParam<McCase> {};

TEST_P(MbMc, PredictionMatchesTheStandard)
{
    const McCase tc = GetParam();
    Settings set;
    set.i_mb_width = 4;
    set.i_mb_height = 4;
    set.b_interlaced = tc.b_il;
    set.b_real_mc = 1;
    set.mc_cpu = tc.b_simd ? ovra_cpu_detect() : 0;
    Context ctx(set);
    ovra_encoder_t *h = ctx.h;
    // A different seed for each of the eight cases, from 31 to 38, so a failure can be repeated.
    std::mt19937 rng(31 + 4 * tc.b_bslice + 2 * tc.b_il + tc.b_simd);
    const int W = 16 * set.i_mb_width, H = 16 * set.i_mb_height;

    // The current frame has order count 0: list 0 lies before it and list 1 after it, nearest
    // first.
    std::vector<ovra_frame_t *> l0 = {ctx.new_frame(-2, true), ctx.new_frame(-4, true)}, l1;
    if (tc.b_bslice)
        l1 = {ctx.new_frame(2, true), ctx.new_frame(4, true)};
    for (ovra_frame_t *f : l0)
        fill_reference(f, tc.b_il, H, W, rng);
    for (ovra_frame_t *f : l1)
        fill_reference(f, tc.b_il, H, W, rng);
    ctx.start_slice(tc.b_bslice ? OVRA_SLICE_TYPE_B : OVRA_SLICE_TYPE_P, l0, l1);

    /* explicit weights on the second list-0 frame (P, frames only) */
    const bool b_weighted = !tc.b_bslice && !tc.b_il;
    if (b_weighted)
    {
        // Denominator, scale and offset for the three planes: 40/32 with a negative offset, 9/8
        // with a positive one, and denominator 0, which takes the path without rounding.
        const int params[3][3] = {{5, 40, -7}, {3, 9, 4}, {0, 1, 10}};
        for (int p = 0; p < 3; p++)
        {
            // Index 1 is the list-0 reference; reference 0 keeps no weight, so both kinds occur in
            // one slice.
            ovra_weight_t *w = &h->sh.weight[1][p];
            w->i_denom = params[p][0];
            w->i_scale = params[p][1];
            w->i_offset = params[p][2];
            // Called once the three values are stored, as it is handed the structure they are in.
            h->mc.weight_cache_setup(h, w);
        }
    }

    const int parts[] = {OVRA_PART_16X16, OVRA_PART_16X8, OVRA_PART_8X16, OVRA_PART_8X8};
    // Weights of list 0; list 1 gets 64 minus the weight, so 128 pairs with -64 and the other way
    // round. 128 does not fit a signed byte, while 127 and -63 lie just inside that limit.
    const int bi_weights[] = {32, 32, 16, 48, 128, -64, 0, 64, 127, -63};
    for (int iter = 0; iter < 150; iter++)
    {
        // One of the four inner macroblocks, which leaves a neighbour on every side. Rows 1 and 2
        // also give both field parities.
        const int mbx = 1 + (int)(rng() % 2), mby = 1 + (int)(rng() % 2);
        // Loaded before the assignments below, which replace vector limits and cache entries for
        // this iteration.
        ovra_mb_cache_load(h, mbx, mby);
        ovra_mb_t *mb = &h->mb;
        // Quarter samples: from 12 to the left to 10 to the right, and from 10 up to 8 down. The
        // vectors drawn below go to 80 either way, so many of them must be clamped.
        mb->mv_min[0] = -48; mb->mv_max[0] = 40;
        mb->mv_min[1] = -40; mb->mv_max[1] = 32;
        mb->i_partition = parts[rng() % 4];
        const int n_ref0 = mb->i_fref[0], n_ref1 = mb->i_fref[1];

        /* partitions: (x, y, w, h) with one list choice each (0 L0, 1 L1, 2 BI) */
        struct P { int x, y, w, h, pred; };
        // Positions and sizes count 4x4 blocks, so 4 is the full width of a macroblock.
        std::vector<P> ps;
        auto pred = [&]() { return tc.b_bslice ? (int)(rng() % 3) : 0; };
        switch (mb->i_partition)
        {
        case OVRA_PART_16X16: ps.push_back({0, 0, 4, 4, pred()}); break;
        case OVRA_PART_16X8: ps.push_back({0, 0, 4, 2, pred()}); ps.push_back({0, 2, 4, 2, pred()}); break;
        case OVRA_PART_8X16: ps.push_back({0, 0, 2, 4, pred()}); ps.push_back({2, 0, 2, 4, pred()}); break;
        default:
            for (int k = 0; k < 4; k++)
            {
                const int x0 = 2 * (k & 1), y0 = 2 * (k >> 1);
                // In B slices an 8x8 block is not split. The type stays the bi-predictive one even
                // when pr picks a single list; the references in the cache then tell which lists
                // are used.
                int sub = tc.b_bslice ? OVRA_SUB_BI_8X8 : (int)(rng() % 4);
                mb->i_sub_partition[k] = (uint8_t)sub;
                // Drawn once for the whole 8x8 block, since its sub-partitions share a reference
                // and differ only in their vectors.
                const int pr = pred();
                if (sub == OVRA_SUB_L0_8X4)
                {
                    ps.push_back({x0, y0, 2, 1, pr});
                    ps.push_back({x0, y0 + 1, 2, 1, pr});
                }
                else if (sub == OVRA_SUB_L0_4X8)
                {
                    ps.push_back({x0, y0, 1, 2, pr});
                    ps.push_back({x0 + 1, y0, 1, 2, pr});
                }
                else if (sub == OVRA_SUB_L0_4X4)
                    for (int j = 0; j < 4; j++)
                        ps.push_back({x0 + (j & 1), y0 + (j >> 1), 1, 1, pr});
                else
                    ps.push_back({x0, y0, 2, 2, pr});
            }
        }
        /* references per 8x8, vectors per partition */
        int ref8[2][4];
        for (int k = 0; k < 4; k++)
        {
            ref8[0][k] = (int)(rng() % n_ref0);
            // -2 stands for a list the slice does not have, -1 further down for a list this
            // partition does not use. Both count as no prediction because they are negative.
            ref8[1][k] = tc.b_bslice ? (int)(rng() % n_ref1) : -2;
        }
        for (const P &p : ps)
        {
            // The 8x8 block holding the partition's top left corner: x = 2, y = 0 is block 1.
            // Larger partitions take the reference of their first block for their whole area.
            const int k0 = (p.x >> 1) + 2 * (p.y >> 1);
            for (int l = 0; l < 2; l++)
            {
                int r = ref8[l][k0];
                if (tc.b_bslice && ((l == 0 && p.pred == 1) || (l == 1 && p.pred == 0)))
                    r = -1;
                if (!tc.b_bslice && l == 1)
                    r = -2;
                const int mvx = (int)(rng() % 161) - 80, mvy = (int)(rng() % 161) - 80;
                for (int y = p.y; y < p.y + p.h; y++)
                    for (int x = p.x; x < p.x + p.w; x++)
                    {
                        // Rows of the cache are 8 entries apart and the macroblock starts at 12,
                        // so its last block (3, 3) is at 39.
                        const int i = 12 + x + 8 * y;
                        mb->cache.ref[l][i] = (int8_t)r;
                        mb->cache.mv[l][i][0] = (int16_t)(r >= 0 ? mvx : 0);
                        mb->cache.mv[l][i][1] = (int16_t)(r >= 0 ? mvy : 0);
                    }
            }
        }
        // Set for all reference pairs, replacing the weights the slice setup derived, so the
        // extremes of bi_weights are reached whatever the order counts are.
        if (tc.b_bslice)
            for (int r0 = 0; r0 < n_ref0; r0++)
                for (int r1 = 0; r1 < n_ref1; r1++)
                    mb->bipred_weight[r0][r1] = (int16_t)bi_weights[rng() % 10];

        ovra_mb_mc(h);

        /* the standard's prediction, sample by sample */
        const int parity = tc.b_il ? (mby & 1) : 0;
        // Row 1 of the picture is row 0 of the bottom field, row 2 is row 1 of the top field.
        const int fy = tc.b_il ? (mby >> 1) : mby;     /* macroblock row inside the field */
        auto view = [&](int l, int r, int p) -> View
        {
            // With field pairs two successive indices name one frame: an even one its field of the
            // current parity, an odd one the other field. Index 3 is thus the opposite field of
            // the second frame.
            ovra_frame_t *f = (l ? l1 : l0)[r >> tc.b_il];
            int field = tc.b_il ? ((r & 1) ? 1 - parity : parity) : 0;
            // Starts one row down for the bottom field and skips every other row.
            return View{f->plane[p] + field * f->i_stride[p], f->i_stride[p] << tc.b_il};
        };
        for (int p = 0; p < 3; p++)
        {
            const int bs = p ? 8 : 16;
            for (int py = 0; py < bs; py++)
                for (int px = 0; px < bs; px++)
                {
                    // A 4x4 luma block covers 2x2 chroma samples, so chroma divides by 2 to find
                    // the vector it shares.
                    const int bx = p ? px / 2 : px / 4, by = p ? py / 2 : py / 4;
                    const int i = 12 + bx + 8 * by;
                    // -1 marks an unused list; a real prediction is between 0 and 255.
                    int pred_l[2] = {-1, -1};
                    for (int l = 0; l < 2; l++)
                    {
                        const int r = mb->cache.ref[l][i];
                        if (r < 0)
                            continue;
                        // Clamped here the way the tested code is expected to, while the cache
                        // keeps the vector as drawn. The parity shift for chroma comes after the
                        // clamp and may pass the limit.
                        const int mvx = std::clamp<int>(mb->cache.mv[l][i][0], mb->mv_min[0], mb->mv_max[0]);
                        int mvy = std::clamp<int>(mb->cache.mv[l][i][1], mb->mv_min[1], mb->mv_max[1]);
                        View v = view(l, r, p);
                        if (!p)
                            pred_l[l] = luma_sample(v, 4 * (16 * mbx + px) + mvx, 4 * (16 * fy + py) + mvy);
                        else
                        {
                            /* Table 8-10: a field of the other parity moves the chroma vector */
                            if (tc.b_il && (r & 1))
                                mvy += parity ? 2 : -2;
                            // The luma vector is used unscaled: on a plane of half the size its
                            // quarter samples are eighths. A value of 8 is two luma samples or one
                            // chroma sample.
                            pred_l[l] = chroma_sample(v, 8 * (8 * mbx + px) + mvx, 8 * (8 * fy + py) + mvy);
                        }
                    }
                    int want;
                    if (pred_l[0] >= 0 && pred_l[1] >= 0)
                    {
                        const int w0 = mb->bipred_weight[mb->cache.ref[0][i]][mb->cache.ref[1][i]];
                        // With weight 32 this is the plain rounded average. With 128, samples of
                        // 200 and 100 give (25600 - 6400 + 32) >> 6 = 300, clipped to 255, so the
                        // clip must follow the sum.
                        want = clip1((pred_l[0] * w0 + pred_l[1] * (64 - w0) + 32) >> 6);
                    }
                    else if (pred_l[0] >= 0)
                    {
                        want = pred_l[0];
                        const int r = mb->cache.ref[0][i];
                        // Only list-0 reference 1 was given weights above.
                        if (b_weighted && r == 1)
                            want = explicit_weight(want, h->sh.weight[1][p]);
                    }
                    else
                        want = pred_l[1];
                    // Rows of the reconstruction are 32 bytes apart for all three planes. The
                    // fatal form stops at the first wrong sample instead of reporting the whole
                    // block.
                    ASSERT_EQ(mb->p_rec[p][py * 32 + px], want)
                        << "iter " << iter << " plane " << p << " (" << px << "," << py << ") partition "
                        << mb->i_partition << " refs " << (int)mb->cache.ref[0][i] << "/" << (int)mb->cache.ref[1][i];
                }
        }
    }
}

// All combinations of the three switches. Explicit weights are reached in the two cases that start
// with 0, 0.
INSTANTIATE_TEST_SUITE_P(Slices, MbMc, ::testing::Values(
    McCase{0, 0, 0}, McCase{1, 0, 0}, McCase{0, 1, 0}, McCase{1, 1, 0},
    McCase{0, 0, 1}, McCase{1, 0, 1}, McCase{0, 1, 1}, McCase{1, 1, 1}));

} // namespace
