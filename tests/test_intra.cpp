/*
 * Intra coding end to end: streams of intra macroblocks encoded through the
 * public interface and decoded by FFmpeg's H.264 decoder must equal the
 * encoder's reconstruction bit for bit (see oracle.h), in every coding mode
 * that intra macroblocks reach, and lossless coding must decode to the
 * source itself.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "oracle.h"

namespace {

const unsigned I4 = OVRA_ANALYSE_I4X4, I8 = OVRA_ANALYSE_I8X8;

struct Case
{
    const char *name;
    oracle::Options opts;
    unsigned intra;     /* intra partitions of I slices */
    oracle::FrameTypeFn types = nullptr;    /* forced picture types */
};

/* P frames after the first; B and P frames taking turns after the first
 * (clips of an odd number of frames end on a P frame). */
int p_frames(int n) { return n ? OVRA_TYPE_P : OVRA_TYPE_AUTO; }
int p_and_b_frames(int n) { return !n ? OVRA_TYPE_AUTO : n % 2 ? OVRA_TYPE_B : OVRA_TYPE_P; }

oracle::Clip clip_or_fail(const oracle::Clip &c)
{
    EXPECT_FALSE(c.empty()) << "cannot make clip " << c.name << " " << c.width << "x" << c.height;
    return c;
}

/* The clips most cases run on: natural-looking detail, smooth shading and
 * hard edges, at sizes that are not multiples of 16. */
std::vector<oracle::Clip> standard_clips()
{
    return {
        clip_or_fail(oracle::lavfi_clip("testsrc2", 100, 60, 2)),
        clip_or_fail(oracle::lavfi_clip("mandelbrot", 72, 44, 2)),
        clip_or_fail(oracle::lavfi_clip("gradients", 48, 36, 1)),
    };
}

/* Every clip decodes to the dump, without warnings, and the dump is at
 * least min_psnr from the source. */
void expect_decodes_to_dump(const Case &c, const std::vector<oracle::Clip> &clips, double min_psnr = 25.0)
{
    for (const oracle::Clip &clip : clips)
    {
        ovra_param_t p = oracle::params(c.opts);
        if (c.intra != ~0u)
            p.analyse.intra = c.intra;
        oracle::Result r = oracle::encode_and_check(p, clip, c.types);
        EXPECT_TRUE(r.ok()) << c.name << " on " << clip.name << " " << clip.width << "x" << clip.height << ": "
                            << r.error;
        EXPECT_EQ(r.log, "") << c.name << " on " << clip.name;
        EXPECT_GT(r.psnr_y, min_psnr) << c.name << " on " << clip.name;
    }
}

/* A 4x4 and an 8x8 scaling list that differ from their transposes, as
 * option text (raster order). */
std::string asymmetric_list(int n, int base, int dx, int dy)
{
    std::string s;
    char buf[16];
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
        {
            snprintf(buf, sizeof(buf), "%s%d", x || y ? "," : "", base + dx * x + dy * y);
            s += buf;
        }
    return s;
}

TEST(IntraOracle, EveryQpDecodesToTheDumpAndQualityFallsWithQp)
{
    SKIP_WITHOUT_ORACLE();
    const oracle::Clip clip = clip_or_fail(oracle::lavfi_clip("testsrc2", 64, 48, 1));
    std::vector<oracle::Result> results(52);
    for (int qp = 1; qp <= 51; qp++)
    {
        oracle::Result &r = results[qp];
        r = oracle::encode_and_check(oracle::params({{"qp", std::to_string(qp)}, {"keyint", "1"}}), clip);
        EXPECT_TRUE(r.ok()) << "qp " << qp << ": " << r.error;
    }
    /* steadily: six QPs up halve the step size and always cost quality and
     * bits; no single step up gains quality beyond noise */
    for (int qp = 1; qp + 6 <= 51; qp++)
    {
        EXPECT_GT(results[qp].psnr_y, results[qp + 6].psnr_y + 1.0) << "qp " << qp;
        EXPECT_GT(results[qp].bytes, results[qp + 6].bytes) << "qp " << qp;
    }
    /* near-lossless, where a quantiser step is below one sample, the
     * reconstruction's own rounding decides and the trellis moves the PSNR
     * by more than a dB either way */
    for (int qp = 1; qp < 51; qp++)
    {
        const double slack = results[qp + 1].psnr_y > 70.0 ? 2.0 : 1.0;
        EXPECT_GE(results[qp].psnr_y + slack, results[qp + 1].psnr_y) << "qp " << qp;
    }
}

TEST(IntraOracle, Qp26OnTestsrc2IsInTheRangeOfAGoodIntraCoder)
{
    SKIP_WITHOUT_ORACLE();
    const oracle::Clip clip = clip_or_fail(oracle::lavfi_clip("testsrc2", 352, 288, 2));
    oracle::Result r = oracle::encode_and_check(oracle::params({{"qp", "26"}, {"keyint", "1"}}), clip);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_GT(r.psnr_y, 44.0);
    EXPECT_LT(r.psnr_y, 52.0);
    EXPECT_GT(r.psnr_u, 44.0);
    EXPECT_GT(r.psnr_v, 44.0);
    /* a coder that wastes bits would still reach the PSNR: bound the size */
    EXPECT_LT(r.bits_per_frame(), 120000.0);
    RecordProperty("psnr_y", std::to_string(r.psnr_y));
    RecordProperty("bits_per_frame", std::to_string(r.bits_per_frame()));
}

TEST(IntraOracle, PartitionsAndTransformSizes)
{
    SKIP_WITHOUT_ORACLE();
    const std::vector<Case> cases = {
        {"16x16 only", {{"qp", "24"}, {"keyint", "1"}, {"8x8dct", "1"}}, 0},
        {"4x4", {{"qp", "24"}, {"keyint", "1"}, {"8x8dct", "0"}}, I4},
        {"8x8 without the 8x8 transform (not used)", {{"qp", "24"}, {"keyint", "1"}, {"8x8dct", "0"}}, I8},
        {"8x8", {{"qp", "24"}, {"keyint", "1"}, {"8x8dct", "1"}}, I8},
        {"4x4 and 8x8", {{"qp", "24"}, {"keyint", "1"}, {"8x8dct", "1"}}, I4 | I8},
        {"4x4 and 8x8, low qp", {{"qp", "8"}, {"keyint", "1"}, {"8x8dct", "1"}}, I4 | I8},
        {"4x4 and 8x8, high qp", {{"qp", "44"}, {"keyint", "1"}, {"8x8dct", "1"}}, I4 | I8},
        /* without trellis the encoder reuses the blocks the search coded */
        {"4x4, search blocks reused", {{"qp", "24"}, {"keyint", "1"}, {"trellis", "0"}}, I4},
        {"8x8, search blocks reused", {{"qp", "24"}, {"keyint", "1"}, {"8x8dct", "1"}, {"trellis", "0"}}, I8},
        {"4x4 and 8x8, search blocks reused",
         {{"qp", "12"}, {"keyint", "1"}, {"8x8dct", "1"}, {"trellis", "0"}}, I4 | I8},
    };
    const std::vector<oracle::Clip> clips = standard_clips();
    for (const Case &c : cases)
        expect_decodes_to_dump(c, clips);
}

TEST(IntraOracle, DeblockingOffAndAtItsOffsets)
{
    SKIP_WITHOUT_ORACLE();
    const std::vector<Case> cases = {
        {"deblocking off", {{"qp", "30"}, {"keyint", "1"}, {"deblock", "0"}}, ~0u},
        {"deblocking -6:-6", {{"qp", "30"}, {"keyint", "1"}, {"deblock", "-6:-6"}}, ~0u},
        {"deblocking 6:6", {{"qp", "30"}, {"keyint", "1"}, {"deblock", "6:6"}}, ~0u},
        {"deblocking -3:2", {{"qp", "38"}, {"keyint", "1"}, {"deblock", "-3:2"}}, ~0u},
        {"deblocking 2:-3 at qp 44", {{"qp", "44"}, {"keyint", "1"}, {"deblock", "2:-3"}}, ~0u},
    };
    const std::vector<oracle::Clip> clips = standard_clips();
    for (const Case &c : cases)
        expect_decodes_to_dump(c, clips);
}

TEST(IntraOracle, QuantMatricesAndChromaQpOffsets)
{
    SKIP_WITHOUT_ORACLE();
    /* luma and chroma lists that differ from each other and from their
     * transposes, so a list applied transposed or to the wrong plane shows */
    const std::string l4y = asymmetric_list(4, 6, 5, 2), l4c = asymmetric_list(4, 12, 1, 6);
    const std::string l8y = asymmetric_list(8, 6, 3, 1);
    const std::vector<Case> cases = {
        {"jvt matrices", {{"qp", "26"}, {"keyint", "1"}, {"cqm", "jvt"}}, ~0u},
        {"asymmetric 4x4 lists, 4x4 only",
         {{"qp", "26"}, {"keyint", "1"}, {"cqm4iy", l4y}, {"cqm4ic", l4c}}, I4},
        {"asymmetric lists, 16x16 only", {{"qp", "26"}, {"keyint", "1"}, {"cqm4iy", l4y}, {"cqm4ic", l4c}}, 0},
        {"asymmetric 8x8 list",
         {{"qp", "26"}, {"keyint", "1"}, {"8x8dct", "1"}, {"cqm8i", l8y}, {"cqm4iy", l4y}, {"cqm4ic", l4c}}, I8},
        {"asymmetric lists, low qp", {{"qp", "4"}, {"keyint", "1"}, {"cqm8i", l8y}, {"cqm4i", l4c}}, I4 | I8},
        {"chroma qp offset -12", {{"qp", "30"}, {"keyint", "1"}, {"chroma-qp-offset", "-12"}}, ~0u},
        {"chroma qp offset 12", {{"qp", "30"}, {"keyint", "1"}, {"chroma-qp-offset", "12"}}, ~0u},
    };
    const std::vector<oracle::Clip> clips = standard_clips();
    for (const Case &c : cases)
        expect_decodes_to_dump(c, clips);
}

TEST(IntraOracle, QuantMatrixFile)
{
    SKIP_WITHOUT_ORACLE();
    char name[] = "/tmp/ovra_cqm_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    std::string text = "INTRA4X4_LUMA = " + asymmetric_list(4, 8, 4, 1) + "\nINTRA4X4_CHROMA = " +
                       asymmetric_list(4, 16, 2, 3) + "\nINTRA8X8_LUMA = " + asymmetric_list(8, 10, 1, 2) + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    ovra_param_t p = oracle::params({{"qp", "22"}, {"keyint", "1"}, {"8x8dct", "1"}});
    p.psz_cqm_file = name;
    for (const oracle::Clip &clip : standard_clips())
    {
        oracle::Result r = oracle::encode_and_check(p, clip);
        EXPECT_TRUE(r.ok()) << clip.name << ": " << r.error;
    }
    unlink(name);
}

TEST(IntraOracle, InterlacedTopAndBottomFieldFirst)
{
    SKIP_WITHOUT_ORACLE();
    /* field pairs: the height must hold whole pairs of field rows of the
     * crop unit, so these heights are multiples of 4 */
    const std::vector<oracle::Clip> clips = {
        clip_or_fail(oracle::lavfi_clip("testsrc2", 100, 60, 2)),
        clip_or_fail(oracle::lavfi_clip("mandelbrot", 64, 36, 2)),
    };
    const std::vector<Case> cases = {
        {"tff", {{"qp", "26"}, {"keyint", "1"}, {"tff", ""}, {"weightp", "0"}}, ~0u},
        {"bff", {{"qp", "26"}, {"keyint", "1"}, {"bff", ""}, {"weightp", "0"}}, ~0u},
        {"tff 4x4 only", {{"qp", "20"}, {"keyint", "1"}, {"tff", ""}, {"weightp", "0"}}, I4},
        {"bff 8x8 only", {{"qp", "32"}, {"keyint", "1"}, {"bff", ""}, {"weightp", "0"}, {"8x8dct", "1"}}, I8},
        {"tff 16x16 only, no deblocking",
         {{"qp", "32"}, {"keyint", "1"}, {"tff", ""}, {"weightp", "0"}, {"deblock", "0"}}, 0},
        {"bff with P frames", {{"qp", "28"}, {"bff", ""}, {"weightp", "0"}, {"bframes", "0"}}, ~0u, p_frames},
    };
    for (const Case &c : cases)
        expect_decodes_to_dump(c, clips);
}

TEST(IntraOracle, OddAndTinySizesAreCropped)
{
    SKIP_WITHOUT_ORACLE();
    const std::vector<oracle::Clip> clips = {
        clip_or_fail(oracle::lavfi_clip("testsrc2", 2, 2, 1)),
        clip_or_fail(oracle::lavfi_clip("testsrc2", 18, 14, 2)),
        clip_or_fail(oracle::lavfi_clip("testsrc2", 16, 16, 1)),
        clip_or_fail(oracle::lavfi_clip("mandelbrot", 34, 62, 1)),
        clip_or_fail(oracle::lavfi_clip("testsrc2", 210, 22, 1)),
    };
    expect_decodes_to_dump({"qp 26", {{"qp", "26"}, {"keyint", "1"}}, ~0u}, clips);
    expect_decodes_to_dump({"qp 26 8x8", {{"qp", "26"}, {"keyint", "1"}, {"8x8dct", "1"}}, I8}, clips);
}

TEST(IntraOracle, HandMadeExtremes)
{
    SKIP_WITHOUT_ORACLE();
    const std::vector<oracle::Clip> clips = {
        oracle::flat_clip(48, 32, 1, 0, 0, 0),
        oracle::flat_clip(48, 32, 1, 255, 255, 255),
        oracle::flat_clip(48, 32, 1, 0, 255, 0),
        oracle::checkerboard_clip(48, 32, 1, 1),
        oracle::checkerboard_clip(48, 32, 1, 3),
        oracle::checkerboard_clip(48, 32, 1, 8),
        oracle::noise_clip(48, 32, 1, 7),
        oracle::pattern_clip("ramp", 48, 32, 1, [](int p, int x, int y, int) { return (uint8_t)(p ? 255 - 4 * y : 5 * x); }),
        oracle::pattern_clip("chroma rows", 48, 32, 1,
                             [](int p, int x, int y, int) { return (uint8_t)(p ? (y * 37 + x / 8 * 3) & 255 : 128); }),
        oracle::pattern_clip("chroma columns", 48, 32, 1,
                             [](int p, int x, int y, int) { return (uint8_t)(p ? (x * 37 + y / 8 * 3) & 255 : 128); }),
    };
    /* the levels of noise at QP 1 need the longest escape codes; at QP 51
     * noise keeps little of itself */
    const struct { const char *qp; double min_psnr; } qps[] = {{"1", 50}, {"12", 40}, {"30", 20}, {"51", 10}};
    for (const auto &q : qps)
    {
        expect_decodes_to_dump({"extremes", {{"qp", q.qp}, {"keyint", "1"}}, ~0u}, clips, q.min_psnr);
        expect_decodes_to_dump({"extremes, 8x8", {{"qp", q.qp}, {"keyint", "1"}, {"8x8dct", "1"}}, I8}, clips,
                               q.min_psnr);
    }
}

TEST(IntraOracle, SlicesAndThreads)
{
    SKIP_WITHOUT_ORACLE();
    /* slice borders make neighbours unavailable in the middle of the
     * picture, also in the middle of a row */
    const std::vector<Case> cases = {
        {"3 slices", {{"qp", "26"}, {"keyint", "1"}, {"slices", "3"}}, ~0u},
        {"slices of 5 macroblocks", {{"qp", "26"}, {"keyint", "1"}, {"slice-max-mbs", "5"}}, ~0u},
        {"slices of 7 macroblocks, 8x8", {{"qp", "20"}, {"keyint", "1"}, {"slice-max-mbs", "7"}, {"8x8dct", "1"}},
         I8},
        {"slices of at most 300 bytes", {{"qp", "20"}, {"keyint", "1"}, {"slice-max-size", "300"}}, ~0u},
        {"3 slice threads", {{"qp", "26"}, {"keyint", "1"}, {"threads", "3"}, {"sliced-threads", ""}}, ~0u},
        {"4 frame threads", {{"qp", "26"}, {"keyint", "1"}, {"threads", "4"}}, ~0u},
    };
    const std::vector<oracle::Clip> clips = {
        clip_or_fail(oracle::lavfi_clip("testsrc2", 100, 60, 3)),
        clip_or_fail(oracle::lavfi_clip("mandelbrot", 72, 44, 3)),
    };
    for (const Case &c : cases)
        expect_decodes_to_dump(c, clips);
}

TEST(IntraOracle, IntraMacroblocksOfPAndBFrames)
{
    SKIP_WITHOUT_ORACLE();
    /* P and B frames: the inter partition flags choose the intra searches,
     * and the fast-intra rules run from the sixth macroblock of a slice */
    const std::vector<Case> cases = {
        {"P frames, partitions none", {{"qp", "26"}, {"bframes", "0"}, {"partitions", "none"}}, ~0u, p_frames},
        {"P frames, partitions i4x4", {{"qp", "26"}, {"bframes", "0"}, {"partitions", "i4x4"}}, ~0u, p_frames},
        {"P frames, partitions i8x8",
         {{"qp", "26"}, {"bframes", "0"}, {"partitions", "i8x8"}, {"8x8dct", "1"}}, ~0u, p_frames},
        {"P frames, subme 1", {{"qp", "26"}, {"bframes", "0"}, {"subme", "1"}, {"partitions", "all"}}, ~0u,
         p_frames},
        {"P and B frames", {{"qp", "26"}, {"bframes", "2"}, {"b-adapt", "0"}}, ~0u, p_and_b_frames},
        {"P frames, search blocks reused", {{"qp", "26"}, {"bframes", "0"}, {"trellis", "0"}, {"partitions", "all"}},
         ~0u, p_frames},
    };
    const std::vector<oracle::Clip> clips = {clip_or_fail(oracle::lavfi_clip("testsrc2", 100, 60, 5))};
    for (const Case &c : cases)
        expect_decodes_to_dump(c, clips);
}

TEST(IntraOracle, LosslessDecodesToTheSource)
{
    SKIP_WITHOUT_ORACLE();
    const std::vector<oracle::Clip> clips = {
        clip_or_fail(oracle::lavfi_clip("testsrc2", 100, 60, 2)),
        clip_or_fail(oracle::lavfi_clip("gradients", 48, 36, 1)),
        clip_or_fail(oracle::lavfi_clip("mandelbrot", 64, 44, 1)),
        oracle::noise_clip(48, 32, 1, 3),
        oracle::checkerboard_clip(32, 32, 1, 1),
    };
    /* the 8x8 cases on smooth content: the decoder predicts the first row or
     * column of a vertical or horizontal 8x8 block from the filtered edge */
    const std::vector<Case> cases = {
        {"lossless", {{"qp", "0"}, {"keyint", "1"}}, ~0u},
        {"lossless 16x16", {{"qp", "0"}, {"keyint", "1"}}, 0},
        {"lossless 4x4", {{"qp", "0"}, {"keyint", "1"}, {"8x8dct", "0"}}, I4},
        {"lossless 8x8", {{"qp", "0"}, {"keyint", "1"}, {"8x8dct", "1"}}, I8},
        {"lossless interlaced", {{"qp", "0"}, {"keyint", "1"}, {"interlaced", ""}, {"weightp", "0"}}, ~0u},
        {"lossless interlaced 8x8",
         {{"qp", "0"}, {"keyint", "1"}, {"interlaced", ""}, {"weightp", "0"}, {"8x8dct", "1"}}, I8},
        {"lossless P frames", {{"qp", "0"}, {"bframes", "0"}}, ~0u, p_frames},
    };
    for (const Case &c : cases)
        for (const oracle::Clip &clip : clips)
        {
            ovra_param_t p = oracle::params(c.opts);
            if (c.intra != ~0u)
                p.analyse.intra = c.intra;
            oracle::Result r = oracle::encode_and_check(p, clip, c.types);
            EXPECT_TRUE(r.ok()) << c.name << " on " << clip.name << ": " << r.error;
            EXPECT_EQ(r.source_mismatches, 0) << c.name << " on " << clip.name;
        }
}

} // namespace
