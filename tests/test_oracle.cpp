/*
 * The oracle itself: it must notice a stream that does not decode to what
 * the encoder reconstructed, and its clips must be what they claim to be.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <sys/stat.h>

#include "oracle.h"

namespace {

TEST(Oracle, NoticesACorruptedStream)
{
    if (!oracle::available())
        GTEST_SKIP() << "built without libavcodec: cannot decode";
    const oracle::Clip clip = oracle::lavfi_clip("testsrc2", 64, 48, 2);
    ASSERT_FALSE(clip.empty());
    oracle::Result r = oracle::encode_and_check(oracle::params({{"qp", "26"}, {"keyint", "1"}}), clip);
    ASSERT_TRUE(r.ok()) << r.error;

    std::string error;
    const std::vector<std::vector<uint8_t>> good = oracle::decode(r.stream, clip.width, clip.height, error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(good.size(), 2u);

    /* flip one bit in the middle of the last slice's data */
    std::vector<size_t> slices;
    for (size_t i = 0; i + 3 < r.stream.size(); i++)
        if (r.stream[i] == 0 && r.stream[i + 1] == 0 && r.stream[i + 2] == 1 && (r.stream[i + 3] & 31) == 5)
            slices.push_back(i + 4);
    ASSERT_EQ(slices.size(), 2u);
    std::vector<uint8_t> bad = r.stream;
    bad[(slices[1] + bad.size()) / 2] ^= 0x10;

    const std::vector<std::vector<uint8_t>> decoded = oracle::decode(bad, clip.width, clip.height, error);
    EXPECT_TRUE(!error.empty() || decoded.size() != good.size() || decoded[1] != good[1])
        << "a damaged slice decoded to the same picture";
    EXPECT_TRUE(decoded.empty() || decoded[0] == good[0]) << "the undamaged frame changed";
}

/* The reference decoder gives back what FFmpeg's decoder does on a good
 * stream, and does not on a damaged one. */
TEST(Oracle, ReferenceDecoderAgreesAndNoticesDamage)
{
    if (!oracle::available() || !oracle::jm_available())
        GTEST_SKIP() << "needs both decoders";
    const oracle::Clip clip = oracle::motion_clip(oracle::Motion::SlowPan, 64, 48, 4);
    oracle::Result r = oracle::encode_and_check(oracle::params({{"qp", "26"}, {"bframes", "1"}}), clip);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(r.jm_run);
    EXPECT_EQ(r.jm_frames, 4);

    std::string error;
    const std::vector<std::vector<uint8_t>> ffmpeg = oracle::decode(r.stream, clip.width, clip.height, error);
    std::vector<uint8_t> jm;
    ASSERT_TRUE(oracle::jm_decode(r.stream, clip.width, clip.height, jm, error)) << error;
    std::vector<uint8_t> joined;
    for (const auto &f : ffmpeg)
        joined.insert(joined.end(), f.begin(), f.end());
    EXPECT_TRUE(jm == joined);

    /* cut the stream inside its last slice */
    std::vector<uint8_t> bad(r.stream.begin(), r.stream.end() - (r.stream.end() - r.stream.begin()) / 8);
    bad.back() ^= 0x5a;
    std::vector<uint8_t> damaged;
    error.clear();
    const bool b_ok = oracle::jm_decode(bad, clip.width, clip.height, damaged, error);
    EXPECT_TRUE(!b_ok || damaged != jm) << "a damaged stream decoded to the same pictures";
    if (!b_ok)
    {
        EXPECT_NE(error.find("reference decoder"), std::string::npos) << error;
    }
}

/* The reference decoder stops without a word on a picture of more slices
 * than it holds: such a stream goes to FFmpeg's decoder alone, and one
 * just within the limit to both. */
TEST(Oracle, LeavesPicturesOfTooManySlicesToFfmpeg)
{
    if (!oracle::available() || !oracle::jm_available())
        GTEST_SKIP() << "needs both decoders";
    const oracle::Clip clip = oracle::motion_clip(oracle::Motion::SlowPan, 160, 96, 2);  /* 60 macroblocks */
    const struct
    {
        const char *max_mbs;
        int slices;
        bool b_jm;
    } cases[] = {{"1", 60, false}, {"2", 30, true}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.max_mbs);
        const oracle::Result r =
            oracle::encode_and_check(oracle::params({{"qp", "26"}, {"slice-max-mbs", c.max_mbs}}), clip);
        EXPECT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.slices_per_picture, c.slices);
        EXPECT_EQ(r.jm_run, c.b_jm);
    }
}

TEST(Oracle, ClipsHaveTheirLayoutAndAreCached)
{
    const oracle::Clip p = oracle::pattern_clip("layout", 6, 4, 2, [](int pl, int x, int y, int n) {
        return (uint8_t)(100 * n + 10 * pl + 3 * y + x);
    });
    ASSERT_EQ(p.frame_size(), 6u * 4 + 2 * 3 * 2);
    ASSERT_EQ(p.data.size(), 2 * p.frame_size());
    EXPECT_EQ(p.frame(1)[0], 100);                    /* luma (0, 0) of frame 1 */
    EXPECT_EQ(p.frame(0)[6 * 3 + 5], 3 * 3 + 5);      /* luma (5, 3) */
    EXPECT_EQ(p.frame(0)[24 + 3 * 1 + 2], 10 + 3 + 2);  /* Cb (2, 1) */
    EXPECT_EQ(p.frame(1)[24 + 6], 100 + 20);          /* Cr (0, 0) */

    const oracle::Clip a = oracle::lavfi_clip("testsrc2", 34, 18, 2);
    if (a.empty())
        GTEST_SKIP() << "no FFmpeg to render clips with";
    EXPECT_EQ(a.data.size(), 2 * a.frame_size());
    struct stat st;
    EXPECT_EQ(stat((std::string(OVRA_TEST_BINARY_DIR) + "/clips/testsrc2_34x18_2.yuv").c_str(), &st), 0);
    EXPECT_EQ(oracle::lavfi_clip("testsrc2", 34, 18, 2).data, a.data);

    const oracle::Clip none = oracle::lavfi_clip("no-such-source", 16, 16, 1);
    EXPECT_TRUE(none.empty());
    oracle::Result r = oracle::encode_and_check(oracle::params({}), none);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error, "");
}

TEST(Oracle, MeasuresTheDumpAgainstTheSource)
{
    EXPECT_EQ(oracle::psnr(0, 100), 100.0);
    EXPECT_NEAR(oracle::psnr(255.0 * 255.0, 1), 0.0, 1e-9);
    EXPECT_NEAR(oracle::psnr(6.5025 * 1000, 1000), 10 * log10(255.0 * 255.0 / 6.5025), 1e-9);

    if (!oracle::available())
        GTEST_SKIP() << "built without libavcodec: cannot decode";
    /* mid-grey is predicted exactly even at a high QP; noise is not */
    oracle::Result flat = oracle::encode_and_check(oracle::params({{"qp", "40"}, {"keyint", "1"}}),
                                                   oracle::flat_clip(32, 32, 1, 128, 128, 128));
    ASSERT_TRUE(flat.ok()) << flat.error;
    EXPECT_EQ(flat.psnr, 100.0);
    EXPECT_EQ(flat.source_mismatches, 0);
    oracle::Result noise = oracle::encode_and_check(oracle::params({{"qp", "40"}, {"keyint", "1"}}),
                                                    oracle::noise_clip(32, 32, 1, 5));
    ASSERT_TRUE(noise.ok()) << noise.error;
    EXPECT_LT(noise.psnr_y, 30.0);
    EXPECT_EQ(noise.source_mismatches, 1);
}

} // namespace

/* The moving clips move the way they say: the slow pan is an exact
 * whole-pixel shift every fourth frame, the fade darkens, the scene cuts
 * change the picture only at the thirds, and everything is repeatable. */
TEST(Oracle, MotionClipsMoveAsDescribed)
{
    const int w = 64, h = 48;
    oracle::Clip pan = oracle::motion_clip(oracle::Motion::SlowPan, w, h, 9);
    ASSERT_EQ(pan.frames, 9);
    ASSERT_EQ(pan.data.size(), pan.frame_size() * 9);
    /* 4 frames of (1.25, 0.5) pixels are (5, 2) */
    int differ = 0;
    for (int y = 0; y + 2 < h; y++)
        for (int x = 0; x + 5 < w; x++)
            differ += pan.frame(4)[y * w + x] != pan.frame(0)[(y + 2) * w + x + 5];
    EXPECT_EQ(differ, 0);
    /* but frame 1 is not a whole-pixel copy of frame 0 */
    differ = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x + 1 < w; x++)
            differ += pan.frame(1)[y * w + x] != pan.frame(0)[y * w + x + 1];
    EXPECT_GT(differ, w * h / 4);

    auto mean_luma = [](const oracle::Clip &c, int n) {
        const int size = c.width * c.height;
        double s = 0;
        for (int i = 0; i < size; i++)
            s += c.frame(n)[i];
        return s / size;
    };
    oracle::Clip fade = oracle::motion_clip(oracle::Motion::Fade, w, h, 8);
    for (int n = 1; n < 8; n++)
        EXPECT_LT(mean_luma(fade, n), mean_luma(fade, n - 1) - 2.0) << n;
    EXPECT_LT(mean_luma(fade, 7), mean_luma(fade, 0) * 0.3);

    oracle::Clip cuts = oracle::motion_clip(oracle::Motion::SceneCuts, w, h, 12);
    for (int n = 1; n < 12; n++)
    {
        const double d = oracle::mean_abs_luma_diff(cuts, n, n - 1);
        if (n == 4 || n == 8)
            EXPECT_GT(d, 20.0) << n;
        else
            EXPECT_LT(d, 12.0) << n;
    }

    for (oracle::Motion m : {oracle::Motion::SlowPan, oracle::Motion::FastPan, oracle::Motion::Zoom,
                             oracle::Motion::Objects, oracle::Motion::Fade, oracle::Motion::SceneCuts})
    {
        oracle::Clip a = oracle::motion_clip(m, 48, 32, 3), b = oracle::motion_clip(m, 48, 32, 3);
        EXPECT_EQ(a.data, b.data) << oracle::motion_name(m);
        EXPECT_GT(oracle::mean_abs_luma_diff(a, 2, 0), 1.0) << oracle::motion_name(m);
    }
}
