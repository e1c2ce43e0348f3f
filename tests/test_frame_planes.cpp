/* Frame planes: picture import, padding to whole macroblocks, border
 * extension band by band, weighted planes, and the half-pel, integral and
 * half-resolution planes against plain computations. */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_frame_env.h"

namespace {

/* CPU flag words the plane drivers are run with: the portable kernels, and
 * whatever SIMD forms this machine's flags install (with 64-byte lines, so
 * strides carry extra columns). */
std::vector<unsigned> cpu_variants()
{
    // The portable variant comes first and is present on every machine; the second one is added
    // only if CPU detection reports any flags.
    std::vector<unsigned> v = {0u};
    const unsigned detected = ovra_cpu_detect();
    if (detected)
        v.push_back(detected | OVRA_CPU_CACHE64);
    return v;
}

void init_mc(FrameEnv &env)
{
    // The kernel table is chosen from param.cpu, so this has to run after the FrameEnv constructor
    // has applied the test's tweak.
    ovra_mc_init(env.h->param.cpu, &env.h->mc);
}

void fill_random(uint8_t *plane, int stride, int width, int height, unsigned seed)
{
    // A fixed seed gives the same bytes on every run and platform, since the output of mt19937 is
    // defined by the standard. Bytes between width and stride keep their old value, which lets
    // callers leave sentinels there.
    std::mt19937 rng(seed);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            plane[(intptr_t)y * stride + x] = (uint8_t)rng();
}

int clip_pixel(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

/* ---- picture import ----------------------------------------------------- */

struct CopyCase
{
    int csp;
    const char *name;
};

class FrameCopyPicture : public ::testing::TestWithParam<CopyCase> {};

TEST_P(FrameCopyPicture, PlanesComeFromTheRightSourceRows)
{
    const int width = 35, height = 19;   /* odd: chroma is 17 x 9 */
    FrameEnv env(width, height);
    init_mc(env);
    ovra_frame_t *f = ovra_frame_create(env.h, OVRA_FRAME_INPUT);
    ASSERT_NE(f, nullptr);
    // The sentinel starts 16 bytes left of the plane and runs on for 8 rows more than the plane
    // has, so a copy that strays past the picture leaves a visible mark.
    for (int p = 0; p < 3; p++)
        memset(f->plane[p] - 16, 0xEE, (size_t)f->i_stride[p] * (f->i_lines[p] + 8));

    const int csp = GetParam().csp;
    std::vector<uint8_t> storage[3];
    ovra_picture_t pic;
    memset(&pic, 0, sizeof(pic));
    pic.img.i_csp = csp;
    pic.img.i_plane = 3;
    for (int i = 0; i < 3; i++)
    {
        const int w = i ? width / 2 : width, h = i ? height / 2 : height;
        // The strides come out as 40, 24 and 26, all different and wider than the rows, so reading
        // a plane with another plane's stride or with its width as stride gives wrong pixels.
        pic.img.i_stride[i] = w + 5 + 2 * i;
        storage[i].resize((size_t)pic.img.i_stride[i] * h);
        // A seed per plane keeps the two chroma planes distinct, without which a U/V swap would go
        // unnoticed.
        fill_random(storage[i].data(), pic.img.i_stride[i], w, h, 100u + (unsigned)i);
        pic.img.plane[i] = storage[i].data();
    }
    pic.i_type = OVRA_TYPE_P;
    pic.i_qpplus1 = 27;
    pic.i_pic_struct = 4;
    pic.i_pts = 987654321012LL;
    ovra_param_t extra = {}; /* no param_free: destroying the frame leaves it alone */
    pic.param = &extra;

    ASSERT_EQ(ovra_frame_copy_picture(env.h, f, &pic), 0);
    EXPECT_EQ(f->i_type, OVRA_TYPE_P);
    EXPECT_EQ(f->i_qp_plus1, 27);
    EXPECT_EQ(f->i_pic_struct, 4);
    EXPECT_EQ(f->i_pts, 987654321012LL);
    EXPECT_EQ(f->i_coded_pts, 987654321012LL);
    EXPECT_EQ(f->p_param, &extra);

    const bool yv12 = (csp & OVRA_CSP_MASK) == OVRA_CSP_YV12;
    const bool vflip = csp & OVRA_CSP_VFLIP;
    for (int p = 0; p < 3; p++)
    {
        // YV12 stores the chroma planes in the opposite order, so frame plane 1 is expected from
        // source plane 2 and plane 2 from source plane 1.
        const int src = p == 0 ? 0 : yv12 ? 3 - p : p;
        const int w = p ? width / 2 : width, h = p ? height / 2 : height;
        // The scan covers all allocated lines and 8 columns past the frame width. The import is
        // expected to stop at the picture's own 35 x 19 (chroma 17 x 9); filling up to whole
        // macroblocks is a separate step.
        for (int y = 0; y < f->i_lines[p]; y++)
            for (int x = 0; x < f->i_width[p] + 8; x++)
            {
                const uint8_t got = f->plane[p][(intptr_t)y * f->i_stride[p] + x];
                if (y < h && x < w)
                {
                    // With the flip flag, row 0 of the luma plane comes from source row 18 and row
                    // 18 from source row 0; each chroma plane is flipped within its own 9 rows.
                    const int sy = vflip ? h - 1 - y : y;
                    ASSERT_EQ(got, storage[src][(size_t)sy * pic.img.i_stride[src] + x])
                        << "plane " << p << " at " << x << "," << y;
                }
                else
                    ASSERT_EQ(got, 0xEE) << "plane " << p << " written outside the picture at " << x << "," << y;
            }
    }
    ovra_frame_destroy(f);
}

INSTANTIATE_TEST_SUITE_P(ColourSpaces, FrameCopyPicture,
                         ::testing::Values(CopyCase{OVRA_CSP_I420, "i420"}, CopyCase{OVRA_CSP_YV12, "yv12"},
                                           CopyCase{OVRA_CSP_I420 | OVRA_CSP_VFLIP, "i420_vflip"},
                                           CopyCase{OVRA_CSP_YV12 | OVRA_CSP_VFLIP, "yv12_vflip"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FrameCopyPictureErrors, UnsupportedColourSpaceLeavesTheFrameAlone)
{
    FrameEnv env(32, 32);
    init_mc(env);
    ovra_frame_t *f = ovra_frame_create(env.h, OVRA_FRAME_INPUT);
    ASSERT_NE(f, nullptr);
    memset(f->plane[0], 0x11, 32);
    ovra_picture_t pic;
    ASSERT_EQ(ovra_picture_alloc(&pic, OVRA_CSP_I420, 32, 32), 0);
    memset(pic.img.plane[0], 0x22, 32 * 32);
    pic.i_type = OVRA_TYPE_I;
    pic.i_pts = 5;
    // None of these values names a supported layout once the flag bits are masked off. The last
    // one is the flip flag alone, which must not pass for a colour space.
    for (int csp : {0, 2, 3, OVRA_CSP_MASK, OVRA_CSP_VFLIP})
    {
        // The log accumulates, so without this the exact comparison below would fail from the
        // second value on.
        env.log.clear();
        pic.img.i_csp = csp;
        EXPECT_EQ(ovra_frame_copy_picture(env.h, f, &pic), -1) << csp;
        EXPECT_EQ(env.log, "Arg invalid CSP\n");
        EXPECT_EQ(f->i_type, 0);
        // The picture carries pts 5 and a type, so finding the frame's initial values here shows
        // that the colour space is rejected before any metadata is copied.
        EXPECT_EQ(f->i_pts, -1);
        EXPECT_EQ(f->plane[0][0], 0x11);
    }
    ovra_picture_clean(&pic);
    ovra_frame_destroy(f);
}

/* ---- padding to whole macroblocks --------------------------------------- */

struct PadCase
{
    int width, height, interlaced;
};

class FramePadToMb : public ::testing::TestWithParam<PadCase> {};

TEST_P(FramePadToMb, RepeatsTheLastColumnAndRowOfEachField)
{
    const PadCase c = GetParam();
    FrameEnv env(c.width, c.height, [&](ovra_param_t *p) { p->b_interlaced = c.interlaced; });
    ovra_frame_t *f = ovra_frame_create(env.h, OVRA_FRAME_INPUT);
    ASSERT_NE(f, nullptr);
    std::vector<std::vector<uint8_t>> before(3);
    for (int p = 0; p < 3; p++)
    {
        // The random fill extends past the picture into the columns and rows to be padded. Padding
        // therefore has to overwrite stale data, and anything it should leave alone can be
        // compared with its old value.
        fill_random(f->plane[p], f->i_stride[p], f->i_stride[p] - 32, f->i_lines[p], 7u + (unsigned)p);
        before[p].assign(f->plane[p], f->plane[p] + (intptr_t)f->i_stride[p] * f->i_lines[p]);
    }
    ovra_frame_pad_to_mb_multiple(env.h, f);

    for (int p = 0; p < 3; p++)
    {
        const int s = p > 0, stride = f->i_stride[p];
        const int w = c.width >> s, ht = c.height >> s;
        // Padded size of this plane. For 30 x 40 without field coding the picture has 2 x 3
        // macroblocks, so luma grows to 32 x 48 and chroma to 16 x 24; with field coding the
        // height becomes 4 macroblocks, so luma reaches 64 rows.
        const int wp = (16 * env.h->sps->i_mb_width) >> s, hp = ht + ((16 * env.h->sps->i_mb_height - c.height) >> s);
        auto orig = [&](int y, int x) { return before[p][(size_t)y * stride + x]; };
        for (int y = 0; y < f->i_lines[p]; y++)
            for (int x = 0; x < stride - 32; x++)
            {
                // Pixels inside the picture and those beyond the padded size must keep their old
                // value; only the area between the two gets a new expectation.
                int expect = orig(y, x);
                if (y < hp && x < wp && (x >= w || y >= ht))
                {
                    // With field coding each added row repeats the last row of its own parity: for
                    // 40 luma rows, row 40 comes from row 38 and row 41 from row 39. Without it,
                    // every added row repeats row 39. The column is clamped as well, so the corner
                    // takes the last pixel of that row.
                    const int sy = y < ht ? y : c.interlaced && !(y & 1) ? ht - 2 : ht - 1;
                    expect = orig(sy, OVRA_MIN(x, w - 1));
                }
                ASSERT_EQ(f->plane[p][(intptr_t)y * stride + x], expect) << "plane " << p << " at " << x << "," << y;
            }
    }
    ovra_frame_destroy(f);
}

// 32 x 32 is already whole macroblocks, so nothing may change there, while 2 x 2 has chroma planes
// of a single pixel that has to fill the entire 8 x 8 block.
INSTANTIATE_TEST_SUITE_P(Sizes, FramePadToMb,
                         ::testing::Values(PadCase{1918, 1080, 0}, PadCase{1920, 1080, 1}, PadCase{30, 40, 0},
                                           PadCase{30, 40, 1}, PadCase{32, 32, 0}, PadCase{2, 2, 0}));

/* ---- border extension --------------------------------------------------- */

TEST(FrameBorder, PlaneExtensionCopiesEdgesAndOptionalRows)
{
    // A padded row needs 5 + 2 * 4 = 13 of the 24 bytes, so there are spare columns in which an
    // overrun shows up.
    const int stride = 24, padh = 4, padv = 3, width = 5, height = 4;
    for (int top = 0; top < 2; top++)
        for (int bottom = 0; bottom < 2; bottom++)
        {
            std::vector<uint8_t> buf((size_t)stride * (height + 2 * padv), 0xEE);
            uint8_t *pix = buf.data() + padv * stride + padh;
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++)
                    pix[y * stride + x] = (uint8_t)(10 * y + x);
            // The buffer is rebuilt for each of the four flag combinations, so every call starts
            // from untouched padding.
            ovra_plane_extend_border(pix, stride, width, height, padh, padv, top, bottom);
            for (int y = -padv; y < height + padv; y++)
                for (int x = -padh; x < width + padh; x++)
                {
                    // The sides of the picture's own rows are extended in every case; the rows
                    // above and below, corners included, depend on their flag.
                    const bool filled = (y >= 0 && y < height) || (y < 0 && top) || (y >= height && bottom);
                    // Clamping both coordinates gives the nearest picture pixel. As pixels hold 10
                    // * y + x, the corner beyond the bottom right is expected to be 10 * 3 + 4 =
                    // 34.
                    const int sy = OVRA_MIN(OVRA_MAX(y, 0), height - 1), sx = OVRA_MIN(OVRA_MAX(x, 0), width - 1);
                    EXPECT_EQ(pix[y * stride + x], filled ? 10 * sy + sx : 0xEE) << x << "," << y;
                }
            /* nothing beyond the padding */
            EXPECT_EQ(pix[-padh - 1 + stride], 0xEE);
            EXPECT_EQ(pix[width + padh], 0xEE);
        }
}

/* The band a single call extends: the row it starts at, the rows it covers
 * and whether it fills the padding above and below. */
struct BandCase
{
    int height, interlaced, mb_y, b_last, plane;
    // Both ends are inclusive, so the pair -1, -2 is an empty range and stands for a call that
    // must extend nothing.
    int first, last;   /* frame rows of the plane whose sides are extended */
    int top, bottom;
};

class FrameBorderBand : public ::testing::TestWithParam<BandCase> {};

TEST_P(FrameBorderBand, OneCallExtendsExactlyItsBand)
{
    const BandCase c = GetParam();
    FrameEnv env(32, c.height, [&](ovra_param_t *p) { p->b_interlaced = c.interlaced; });
    ovra_frame_t *f = ovra_frame_create(env.h, OVRA_FRAME_RECON);
    ASSERT_NE(f, nullptr);
    const int p = c.plane, stride = f->i_stride[p], pad = p ? 16 : 32;
    // Each field has its own 32 luma or 16 chroma rows of padding, and the fields are interleaved
    // in memory, so field coding doubles the count in frame rows.
    const int padv = (p ? 16 : 32) << c.interlaced;   /* frame rows of vertical padding */
    for (int y = -padv; y < f->i_lines[p] + padv; y++)
        memset(f->plane[p] + (intptr_t)y * stride - pad, 0xEE, (size_t)stride);
    /* picture values below the sentinel's, so no edge matches it by chance */
    fill_random(f->plane[p], stride, f->i_width[p], f->i_lines[p], 3);
    for (int y = 0; y < f->i_lines[p]; y++)
        for (int x = 0; x < f->i_width[p]; x++)
            f->plane[p][(intptr_t)y * stride + x] &= 0x7f;

    // A single call on a fresh frame isolates one band; with the neighbouring rows processed too,
    // an overlap or a gap between bands could not be seen.
    ovra_frame_extend_border_row(env.h, f, c.mb_y, c.b_last);

    const int lines = f->i_lines[p], width = f->i_width[p];
    for (int y = 0; y < lines; y++)
    {
        const uint8_t *row = f->plane[p] + (intptr_t)y * stride;
        const bool in = y >= c.first && y <= c.last;
        // Compares the outermost and innermost padding bytes with the edge pixel. The equality
        // with the flag works both ways: rows in the band must match, and rows outside it must
        // still hold the sentinel.
        EXPECT_EQ(row[-pad] == row[0] && row[-1] == row[0], in) << "left side of row " << y;
        EXPECT_EQ(row[width + pad - 1] == row[width - 1] && row[width] == row[width - 1], in)
            << "right side of row " << y;
    }
    const uint8_t *first_field_row[2] = {f->plane[p], f->plane[p] + stride};
    // With field coding the last rows of the two fields are lines - 2 and lines - 1. Without it
    // the first entry is lines - 1 as well, and only that entry is used.
    const uint8_t *last_field_row[2] = {f->plane[p] + (intptr_t)(lines - 1 - c.interlaced) * stride,
                                        f->plane[p] + (intptr_t)(lines - 1) * stride};
    for (int y = 1; y <= padv; y++)
    {
        /* frame row -y belongs to field (-y) & 1 */
        const int fa = c.interlaced ? ((-y) & 1) : 0;
        const uint8_t *above = f->plane[p] - (intptr_t)y * stride;
        // The comparison spans the side padding too, so the corners must have been filled, which
        // requires the picture row to be extended sideways before it is copied upwards.
        EXPECT_EQ(memcmp(above - pad, first_field_row[fa] - pad, (size_t)(width + 2 * pad)) == 0, (bool)c.top)
            << "row " << -y;
        // The line count is even with field coding, so the first row below the picture belongs to
        // field 0, the next one to field 1, and so on.
        const int fb = c.interlaced ? ((lines - 1 + y) & 1) : 0;
        const uint8_t *below = f->plane[p] + (intptr_t)(lines - 1 + y) * stride;
        EXPECT_EQ(memcmp(below - pad, last_field_row[fb] - pad, (size_t)(width + 2 * pad)) == 0, (bool)c.bottom)
            << "row " << lines - 1 + y;
    }
    ovra_frame_destroy(f);
}

INSTANTIATE_TEST_SUITE_P(
    Bands, FrameBorderBand,
    ::testing::Values(
        /* a picture of one macroblock row: rows 0..15, top and bottom */
        BandCase{16, 0, 0, 1, 0, 0, 15, 1, 1},
        BandCase{16, 0, 0, 1, 1, 0, 7, 1, 1},
        /* first band of a taller picture: from row 0, padding above only */
        BandCase{64, 0, 0, 0, 0, 0, 15, 1, 0},
        /* a middle band starts 4 luma (2 chroma) rows above its row */
        BandCase{64, 0, 2, 0, 0, 28, 43, 0, 0},
        BandCase{64, 0, 2, 0, 2, 14, 21, 0, 0},
        /* the last band reaches the last row: luma 20 rows from 16 mb_y - 4 */
        BandCase{64, 0, 3, 1, 0, 44, 63, 0, 1},
        BandCase{64, 0, 3, 1, 1, 22, 31, 0, 1},
        /* field coding: odd rows do nothing, pairs cover 32 luma rows */
        BandCase{128, 1, 3, 0, 0, -1, -2, 0, 0},
        BandCase{128, 1, 2, 0, 0, 28, 59, 0, 0},
        /* the last pair: chroma 9 rows per field */
        BandCase{128, 1, 6, 1, 1, 46, 63, 0, 1},
        BandCase{128, 1, 6, 1, 0, 92, 127, 0, 1},
        BandCase{64, 1, 0, 1, 2, 0, 31, 1, 1}));

/* ---- the row pipeline: borders, half-pel planes and integral images ----- */

/* The reference of a reconstruction frame after every row went through the
 * row filter: the picture W x L with its borders replicated, and the
 * six-tap half-pel values of H.264 clause 8.4.2.2.1 computed from it, then
 * replicated beyond the band the filter writes.  With field coding each
 * field is its own picture. */
struct PlainPlanes
{
    int W, L, f;   /* f: field coding */
    std::vector<uint8_t> pic;   /* W x L */

    // Reads a pixel of one field with the position clamped to the picture. With f = 1, row 3 of
    // field 1 is frame row (3 << 1) + 1 = 7; with f = 0 the field has to be 0 and r is the frame
    // row.
    int full(int field, int r, int c) const
    {
        /* r, c in field rows (or frame rows without field coding) */
        const int lines = L >> f;
        r = OVRA_MIN(OVRA_MAX(r, 0), lines - 1);
        c = OVRA_MIN(OVRA_MAX(c, 0), W - 1);
        return pic[(size_t)((r << f) + field) * W + c];
    }
    // The weights add up to 32 and the result is neither rounded nor clipped. One pass is
    // therefore scaled with (v + 16) >> 5 and two passes with (v + 512) >> 10: a flat area of 250
    // gives 8000, and 8016 >> 5 is 250 again.
    int tap(int a, int b, int c, int d, int e, int g) const { return a - 5 * b + 20 * c + 20 * d - 5 * e + g; }
    // Returns the raw vertical sum, since the centre value needs it at full precision: rounding or
    // clipping between the two passes would change the result.
    int vert(int field, int r, int c) const
    {
        return tap(full(field, r - 2, c), full(field, r - 1, c), full(field, r, c), full(field, r + 1, c),
                   full(field, r + 2, c), full(field, r + 3, c));
    }
    /* k = 1 H (x + 1/2), 2 V (y + 1/2), 3 C (both) */
    int hpel(int k, int field, int r, int c) const
    {
        const int lines = L >> f;
        // Holding the position here does not alter the value. From three rows or columns outside
        // the picture on, all six taps read the same replicated edge, so the exact result is
        // constant from there.
        r = OVRA_MIN(OVRA_MAX(r, -8), lines + 7);
        c = OVRA_MIN(OVRA_MAX(c, -4), W + 3);
        if (k == 1)
            return clip_pixel((tap(full(field, r, c - 2), full(field, r, c - 1), full(field, r, c),
                                   full(field, r, c + 1), full(field, r, c + 2), full(field, r, c + 3)) + 16) >> 5);
        if (k == 2)
            return clip_pixel((vert(field, r, c) + 16) >> 5);
        // Runs the horizontal taps over six raw vertical sums. Two passes multiply by 32 * 32 =
        // 1024, hence the shift by 10 and the rounding term 512.
        return clip_pixel((tap(vert(field, r, c - 2), vert(field, r, c - 1), vert(field, r, c), vert(field, r, c + 1),
                               vert(field, r, c + 2), vert(field, r, c + 3)) + 512) >> 10);
    }
};

/* Runs the row filter's calls of this frame's kind for every macroblock row. */
void run_rows(ovra_encoder_t *h, ovra_frame_t *frame, int b_hpel)
{
    const int mb_height = h->sps->i_mb_height;
    const int f = h->sh.b_mbaff;
    for (int y = 0; y < mb_height; y++)
    {
        // Field coding works on macroblock pairs, so both rows of the final pair count as last:
        // with 4 rows these are rows 2 and 3.
        const int b_last = f ? y >= mb_height - 2 : y == mb_height - 1;
        // Half-pel values near the edge depend on pixels outside the picture, so the full-pel
        // border is extended before filtering. The half-pel border can follow only once the filter
        // has written its edge values.
        ovra_frame_extend_border_row(h, frame, y, b_last);
        if (b_hpel)
        {
            ovra_frame_filter(h, frame, y, b_last);
            ovra_frame_extend_border_hpel(h, frame, y, b_last);
        }
    }
}

struct RowsCase
{
    int width, height, interlaced;
};

class FrameRowPipeline : public ::testing::TestWithParam<std::tuple<RowsCase, unsigned>> {};

TEST_P(FrameRowPipeline, PlanesAgreeWithPlainComputationEverywhere)
{
    const RowsCase c = std::get<0>(GetParam());
    const unsigned cpu = std::get<1>(GetParam());
    // The flags go in through the tweak because init_mc() below picks its kernels from them, and
    // frame creation may choose the stride by them.
    FrameEnv env(c.width, c.height, [&](ovra_param_t *p) {
        p->cpu = cpu;
        p->b_interlaced = c.interlaced;
        p->analyse.i_subme = 7;
    });
    init_mc(env);
    ovra_frame_t *fr = ovra_frame_create(env.h, OVRA_FRAME_RECON);
    ASSERT_NE(fr, nullptr);
    const int W = fr->i_width[0], L = fr->i_lines[0], f = c.interlaced;

    PlainPlanes ref[3];
    for (int p = 0; p < 3; p++)
    {
        // The sizes are taken from the frame rather than from the case, so the reference also
        // covers the area that rounds the picture up to whole macroblocks.
        ref[p].W = fr->i_width[p];
        ref[p].L = fr->i_lines[p];
        ref[p].f = f;
        ref[p].pic.resize((size_t)ref[p].W * ref[p].L);
        // About half of the samples are arbitrary bytes, a quarter are 0 and a quarter 255. Each
        // plane has its own seed, so data from the wrong plane would not match.
        std::mt19937 rng(11u + (unsigned)p);
        /* extreme values make the clipping and the wide intermediates show */
        for (auto &v : ref[p].pic)
            v = (uint8_t)(rng() & 1 ? rng() : (rng() & 1) * 255);
        // Copied row by row, as the reference is packed while the frame has its own stride; the
        // padding is left for the row filter to fill.
        for (int y = 0; y < ref[p].L; y++)
            memcpy(fr->plane[p] + (intptr_t)y * fr->i_stride[p], &ref[p].pic[(size_t)y * ref[p].W], (size_t)ref[p].W);
    }

    run_rows(env.h, fr, 1);

    /* full-pel planes with their padding (32 luma / 16 chroma per field) */
    for (int p = 0; p < 3; p++)
    {
        const int pad = p ? 16 : 32, stride = fr->i_stride[p], lines = fr->i_lines[p], width = fr->i_width[p];
        for (int y = -(pad << f); y < lines + (pad << f); y++)
            for (int x = -pad; x < width + pad; x++)
            {
                // This also holds for rows above the picture: y = -1 with f = 1 gives field 1 and
                // field row (-1 - 1) >> 1 = -1, which full() clamps to the first row of field 1,
                // frame row 1.
                const int field = y & f;
                ASSERT_EQ(fr->plane[p][(intptr_t)y * stride + x], ref[p].full(field, (y - field) >> f, x))
                    << "plane " << p << " at " << x << "," << y;
            }
    }
    /* half-pel planes over their whole padded extent */
    const int stride = fr->i_stride[0];
    // Half-pel planes are checked for luma, so the reference is ref[0] throughout; k starts at 1
    // because index 0 is not one of the three half-pel positions.
    for (int k = 1; k < 4; k++)
        for (int y = -(32 << f); y < L + (32 << f); y++)
            for (int x = -32; x < W + 32; x++)
            {
                const int field = y & f;
                // A row finished too early, before its neighbours below had been read, or a seam
                // between two bands would show here, since every row is compared after the whole
                // picture has gone through.
                ASSERT_EQ(fr->hpel[k][(intptr_t)y * stride + x], ref[0].hpel(k, field, (y - field) >> f, x))
                    << "half-pel plane " << k << " at " << x << "," << y;
            }
    ovra_frame_destroy(fr);
}

// The two heights without padding rows to spare, 64 and 96 with field coding, give two and three
// macroblock pairs; the latter includes a pair that is neither first nor last.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FrameRowPipeline,
    ::testing::Combine(::testing::Values(RowsCase{48, 16, 0},    /* one macroblock row */
                                         RowsCase{40, 32, 0},    /* two rows: bands -8..7 and 8..39 */
                                         RowsCase{80, 72, 0}, RowsCase{48, 64, 1}, RowsCase{64, 96, 1}),
                       ::testing::ValuesIn(cpu_variants())));

class FrameIntegral : public ::testing::TestWithParam<std::tuple<int, unsigned>> {};

TEST_P(FrameIntegral, BlockSumsAgreeWithPlainSums)
{
    const int b_4x4 = std::get<0>(GetParam());
    const unsigned cpu = std::get<1>(GetParam());
    // The P4X4 flag is set or cleared explicitly instead of relying on the defaults, as FrameEnv
    // derives b_integral_4x4 from it once this tweak has run.
    FrameEnv env(72, 40, [&](ovra_param_t *p) {
        p->cpu = cpu;
        p->analyse.i_subme = 7;
        p->analyse.i_me = OVRA_ME_ESA;
        if (b_4x4)
            p->analyse.inter |= OVRA_ANALYSE_P4X4;
        else
            p->analyse.inter &= ~OVRA_ANALYSE_P4X4;
    });
    init_mc(env);
    ovra_frame_t *fr = ovra_frame_create(env.h, OVRA_FRAME_RECON);
    ASSERT_NE(fr, nullptr);
    ASSERT_NE(fr->integral, nullptr);
    const int stride = fr->i_stride[0], L = fr->i_lines[0];
    /* stale sums from an earlier use of the frame must not leak in */
    memset(fr->alloc[3], 0x5c, (size_t)(L + 64) * stride * sizeof(uint16_t) * (b_4x4 ? 2 : 1));
    for (int p = 0; p < 3; p++)
        fill_random(fr->plane[p], fr->i_stride[p], fr->i_width[p], fr->i_lines[p], 21u + (unsigned)p);

    // The pixels were written without padding, so the border extension in this pass has to come
    // before the sums that reach outside the picture.
    run_rows(env.h, fr, 1);

    // Reads the frame's own plane after the pass, replicated border included, so the sums are
    // checked against exactly the pixels around them.
    auto pix = [&](int y, int x) { return (int)fr->plane[0][(intptr_t)y * stride + x]; };
    // Adds up the n x n block whose top left pixel is (r, c). The largest sum, 64 * 255 = 16320,
    // fits into 16 bits, so the cast loses nothing.
    auto block = [&](int r, int c, int n) {
        int sum = 0;
        for (int y = r; y < r + n; y++)
            for (int x = c; x < c + n; x++)
                sum += pix(y, x);
        return (uint16_t)sum;
    };
    // The 4x4 sums form a second table of the same layout, one full table further on: L rows plus
    // 32 rows of padding above and below. It is read only if b_4x4 is set.
    const uint16_t *sum4 = fr->integral + (intptr_t)(L + 64) * stride;
    EXPECT_EQ(fr->integral[-32 * stride - 32], 0);
    /* every final entry: rows -31 .. L + 23, columns the portable kernels write */
    for (int r = -31; r <= L + 23; r++)
        for (int x = -32; x <= stride - 41; x++)
        {
            ASSERT_EQ(fr->integral[(intptr_t)r * stride + x], block(r, x, 8)) << "8x8 sum at " << x << "," << r;
            if (b_4x4)
            {
                ASSERT_EQ(sum4[(intptr_t)r * stride + x], block(r, x, 4)) << "4x4 sum at " << x << "," << r;
            }
        }
    ovra_frame_destroy(fr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FrameIntegral,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::ValuesIn(cpu_variants())));

TEST(FrameIntegralFlat, ConstantPlaneGivesScaledSums)
{
    /* 64 p modulo 65536 for the 8x8 sums, 16 p for the 4x4 sums */
    FrameEnv env(32, 32, [](ovra_param_t *p) {
        p->analyse.i_subme = 7;
        // Uses the other exhaustive search mode than the test above, so both are shown to provide
        // the integral planes.
        p->analyse.i_me = OVRA_ME_TESA;
        p->analyse.inter |= OVRA_ANALYSE_P4X4;
    });
    init_mc(env);
    ovra_frame_t *fr = ovra_frame_create(env.h, OVRA_FRAME_RECON);
    ASSERT_NE(fr, nullptr);
    // Just the picture area is filled with 250; the sums outside it come out right only if the
    // borders were extended with the same value.
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < fr->i_lines[p]; y++)
            memset(fr->plane[p] + (intptr_t)y * fr->i_stride[p], 250, (size_t)fr->i_width[p]);
    run_rows(env.h, fr, 1);
    const int stride = fr->i_stride[0], L = fr->i_lines[0];
    const uint16_t *sum4 = fr->integral + (intptr_t)(L + 64) * stride;
    // The last start column is 55, whose 8 pixels end at 62, within the 32 picture columns and the
    // 32 padding columns to their right.
    for (int r = -31; r <= L + 23; r++)
        for (int x = -32; x < 32 + 32 - 8; x++)
        {
            // The expected values are 64 * 250 = 16000 here and 16 * 250 = 4000 for the 4x4 sums,
            // at every position including the corners.
            ASSERT_EQ(fr->integral[(intptr_t)r * stride + x], (uint16_t)(64 * 250)) << x << "," << r;
            ASSERT_EQ(sum4[(intptr_t)r * stride + x], 16 * 250) << x << "," << r;
        }
    ovra_frame_destroy(fr);
}

TEST(FrameFilter, FieldCodingSkipsOddRowsAndNoIntegralMeansOnlyHalfPel)
{
    FrameEnv env(32, 64, [](ovra_param_t *p) {
        p->b_interlaced = 1;
        p->analyse.i_subme = 7;
        p->analyse.i_me = OVRA_ME_HEX;
    });
    init_mc(env);
    ovra_frame_t *fr = ovra_frame_create(env.h, OVRA_FRAME_RECON);
    ASSERT_NE(fr, nullptr);
    // A hexagon search has no use for block sums, so the frame is expected to come without the
    // integral planes.
    EXPECT_EQ(fr->integral, nullptr);
    // Room for four planes of i_lines + 128 rows each; the 128 are the 64 frame rows of padding
    // above and below that two interleaved fields of 32 need.
    const size_t bytes = (size_t)(fr->i_lines[0] + 128) * fr->i_stride[0] * 4;
    memset(fr->alloc[0], 0x77, bytes);
    std::vector<uint8_t> before(fr->alloc[0], fr->alloc[0] + bytes);
    // Rows 1 and 3 are the second rows of the two macroblock pairs in a picture of 64 lines.
    for (int y = 1; y < 4; y += 2)
    {
        ovra_frame_filter(env.h, fr, y, 0);
        ovra_frame_extend_border_hpel(env.h, fr, y, 0);
        ovra_frame_extend_border_row(env.h, fr, y, 0);
    }
    EXPECT_EQ(memcmp(before.data(), fr->alloc[0], bytes), 0);
    ovra_frame_destroy(fr);
}

/* ---- half-resolution planes --------------------------------------------- */

class FrameLowres : public ::testing::TestWithParam<std::tuple<int, unsigned>> {};

TEST_P(FrameLowres, PhasePlanesAgreeWithPlainAveragesAndCachesAreReset)
{
    const int bframes = std::get<0>(GetParam());
    const unsigned cpu = std::get<1>(GetParam());
    const int width = 40, height = 36;   /* padded to 48 x 48 */
    FrameEnv env(width, height, [&](ovra_param_t *p) {
        p->cpu = cpu;
        p->i_bframes = bframes;
    });
    // This flag belongs to the context and not to the parameters, so the tweak cannot set it; it
    // is in place before the frame is created.
    env.h->frames.b_have_lowres = 1;
    init_mc(env);
    ovra_frame_t *fr = ovra_frame_create(env.h, OVRA_FRAME_INPUT);
    ASSERT_NE(fr, nullptr);

    ovra_picture_t pic;
    ASSERT_EQ(ovra_picture_alloc(&pic, OVRA_CSP_I420, width, height), 0);
    for (int i = 0; i < 3; i++)
        fill_random(pic.img.plane[i], pic.img.i_stride[i], i ? width / 2 : width, i ? height / 2 : height,
                    31u + (unsigned)i);
    /* the last column differs from its neighbour */
    for (int y = 0; y < height; y++)
    {
        pic.img.plane[0][y * width + width - 1] = 255;
        pic.img.plane[0][y * width + width - 2] = 0;
    }
    ASSERT_EQ(ovra_frame_copy_picture(env.h, fr, &pic), 0);
    // Import fills 40 x 36 pixels; this step completes columns 40 to 47 and rows 36 to 47. The
    // half-resolution planes are built from the completed picture, so it cannot be left out.
    ovra_frame_pad_to_mb_multiple(env.h, fr);
    ovra_picture_clean(&pic);

    const int W = fr->i_width[0], L = fr->i_lines[0], stride = fr->i_stride[0];
    for (int y = 0; y < OVRA_FRAME_DIST_MAX; y++)
        for (int x = 0; x < OVRA_FRAME_DIST_MAX; x++)
        {
            // The caches get the value 5 so that a reset entry can be told from an untouched one
            // afterwards.
            fr->i_cost_estimate[y][x] = 5;
            // Entries exist only as far as the number of B-frames needs them, hence the null
            // check.
            if (fr->row_costs[y][x])
                fr->row_costs[y][x][0] = fr->row_costs[y][x][1] = 5;
        }
    for (int l = 0; l < 2; l++)
        for (int k = 0; k < OVRA_FRAME_DIST_MAX - 1; k++)
            if (fr->half_mvs[l][k])
                fr->half_mvs[l][k][0][0] = fr->half_mvs[l][k][0][1] = fr->half_mvs[l][k][1][0] = 5;
    /* a sentinel in the padding around the picture */
    for (int y = -32; y < L + 32; y++)
        for (int x = -32; x < stride - 32; x++)
            if (y < 0 || y >= L || x < 0 || x >= W)
                fr->plane[0][(intptr_t)y * stride + x] = 0xEE;
    // The reference has one extra column and row, because the shifted phases read one pixel past
    // the picture. It is built by clamping, as the real padding holds the sentinel at this point.
    std::vector<uint8_t> src((size_t)(W + 1) * (L + 1));
    for (int y = 0; y <= L; y++)
        for (int x = 0; x <= W; x++)
            src[(size_t)y * (W + 1) + x] = fr->plane[0][(intptr_t)OVRA_MIN(y, L - 1) * stride + OVRA_MIN(x, W - 1)];

    ovra_frame_init_lowres(env.h, fr);

    /* only column W and row L of the padding were written */
    for (int y = -32; y < L + 32; y++)
        for (int x = -32; x < stride - 32; x++)
        {
            const uint8_t got = fr->plane[0][(intptr_t)y * stride + x];
            // Column W from row 0 to L and row L from column 0 to W form the strip that the
            // downscaling needs outside the picture, including the corner they share.
            if ((x == W && y <= L && y >= 0) || (y == L && x >= 0 && x <= W))
            {
                ASSERT_EQ(got, src[(size_t)y * (W + 1) + x]) << x << "," << y;
            }
            else if (y < 0 || y >= L || x < 0 || x >= W)
            {
                ASSERT_EQ(got, 0xEE) << "padding written at " << x << "," << y;
            }
        }

    auto s = [&](int y, int x) { return (int)src[(size_t)y * (W + 1) + x]; };
    // Rounds halves up, and F applies it twice, which is not the same as one average of four: 0,
    // 1, 0, 0 gives avg(1, 0) = 1, whereas (1 + 2) >> 2 is 0.
    auto avg = [](int a, int b) { return (a + b + 1) >> 1; };
    // The arguments are two vertical pairs, so the rows are averaged first and the two columns
    // after that.
    auto F = [&](int a, int b, int c, int d) { return avg(avg(a, b), avg(c, d)); };
    const int Wh = fr->i_width_half, Lh = fr->i_lines_half, sh = fr->i_stride_half;
    EXPECT_EQ(Wh, W / 2);
    EXPECT_EQ(Lh, L / 2);
    // Clamping comes before the phase offset, so the padding repeats the edge value of the phase
    // plane itself and is not computed from pixels further out.
    auto expect = [&](int k, int y, int x) {
        y = OVRA_MIN(OVRA_MAX(y, 0), Lh - 1);
        x = OVRA_MIN(OVRA_MAX(x, 0), Wh - 1);
        const int dx = k & 1, dy = k >> 1;   /* 0 full, 1 H, 2 V, 3 C */
        // Phase 3 of the last block shows why the extra row is needed: with L = 48 and y = 23, r0
        // is 47 and the block reads rows 47 and 48.
        const int r0 = 2 * y + dy, c0 = 2 * x + dx;
        return F(s(r0, c0), s(r0 + 1, c0), s(r0, c0 + 1), s(r0 + 1, c0 + 1));
    };
    for (int k = 0; k < 4; k++)
        for (int y = -32; y < Lh + 32; y++)
            for (int x = -32; x < Wh + 32; x++)
                ASSERT_EQ(fr->half[k][(intptr_t)y * sh + x], expect(k, y, x)) << "phase " << k << " at " << x << "," << y;

    for (int y = 0; y < OVRA_FRAME_DIST_MAX; y++)
        for (int x = 0; x < OVRA_FRAME_DIST_MAX; x++)
        {
            EXPECT_EQ(fr->i_cost_estimate[y][x], -1);
            // Both distances run up to bframes + 1: no B-frames give 2 x 2 tables and three give 5
            // x 5. In each one the first element alone is marked as unknown, so the second still
            // holds 5.
            if (y <= bframes + 1 && x <= bframes + 1)
            {
                EXPECT_EQ(fr->row_costs[y][x][0], -1);
                EXPECT_EQ(fr->row_costs[y][x][1], 5);
            }
            else
                EXPECT_EQ(fr->row_costs[y][x], nullptr);
        }
    for (int l = 0; l < 2; l++)
        for (int k = 0; k < OVRA_FRAME_DIST_MAX - 1; k++)
        {
            // The second list exists only with B-frames. With none, just half_mvs[0][0] is
            // present; with three, each list has four entries.
            if (l <= (bframes > 0) && k <= bframes)
            {
                // Resetting the first component of the first vector marks the whole entry as not
                // searched yet; the remaining values are left as they were.
                EXPECT_EQ(fr->half_mvs[l][k][0][0], 0x7FFF);
                EXPECT_EQ(fr->half_mvs[l][k][0][1], 5);
                EXPECT_EQ(fr->half_mvs[l][k][1][0], 5);
            }
            else
                EXPECT_EQ(fr->half_mvs[l][k], nullptr);
        }
    ovra_frame_destroy(fr);
}

INSTANTIATE_TEST_SUITE_P(BFrames, FrameLowres,
                         ::testing::Combine(::testing::Values(0, 3), ::testing::ValuesIn(cpu_variants())));

/* ---- weighted planes ---------------------------------------------------- */

TEST(FrameWeightPlane, WritesWholeSixteenWideBlocksInStrips)
{
    for (unsigned cpu : cpu_variants())
    {
        FrameEnv env(32, 32, [&](ovra_param_t *p) { p->cpu = cpu; });
        init_mc(env);
        // Width 17 is one more than a block of 16, and height 20 is no multiple of 16, so both
        // directions end in a partial block.
        const int stride = 64, width = 17, height = 20;
        // Four rows more than the height, prefilled with the sentinel, reveal writes below the
        // requested area.
        std::vector<uint8_t> src((size_t)stride * 24), dst((size_t)stride * 24, 0xEE);
        fill_random(src.data(), stride, stride, 24, 41);
        alignas(16) ovra_weight_t w;
        memset(&w, 0, sizeof(w));
        w.i_denom = 2;
        w.i_scale = 5;
        w.i_offset = -3;
        // Has to follow the assignments above, as it prepares the weight from them and installs
        // weightfn, which was cleared by the memset.
        env.h->mc.weight_cache_setup(env.h, &w);
        ASSERT_NE(w.weightfn, nullptr);

        ovra_weight_plane(env.h, dst.data(), stride, src.data(), stride, width, height, &w);
        for (int y = 0; y < 24; y++)
            for (int x = 0; x < stride; x++)
            {
                const int s = src[(size_t)y * stride + x];
                // Columns are written up to the next multiple of 16, so width 17 covers 32, while
                // the height is kept exactly. A source value of 100 gives (502 >> 2) - 3 = 122;
                // 255 gives 316, clipped to 255; and 0 gives -3, clipped to 0.
                const int expect = y < height && x < 32 ? clip_pixel(((s * 5 + 2) >> 2) - 3) : 0xEE;
                ASSERT_EQ(dst[(size_t)y * stride + x], expect) << "cpu " << cpu << " at " << x << "," << y;
            }

        /* nothing to write: no call at all */
        std::vector<uint8_t> untouched((size_t)stride * 24, 0xEE);
        // A zero width and a negative height must both return without writing; the same valid
        // weight is used, so the size alone decides.
        ovra_weight_plane(env.h, untouched.data(), stride, src.data(), stride, 0, height, &w);
        ovra_weight_plane(env.h, untouched.data(), stride, src.data(), stride, width, -1, &w);
        EXPECT_EQ(untouched, std::vector<uint8_t>((size_t)stride * 24, 0xEE));
    }
}

} // namespace
