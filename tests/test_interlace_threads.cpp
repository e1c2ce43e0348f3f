/* test_interlace_threads.cpp: field coding with frame threads decodes to the dump in both decoders and repeats bit for bit */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.h"

namespace {

struct Case
{
    std::string name;
    oracle::Options opts;
    bool b_repeatable = true;   /* deterministic: the same bytes twice */
};

/* Encodes the clip with the options, requires a decode equal to the dump
 * in FFmpeg's decoder and in the reference decoder, no internal-error line
 * in the log, and (when deterministic) the same stream on a second run. */
void expect_clean(const Case &c, const oracle::Clip &clip, int i_runs = 2)
{
    SCOPED_TRACE(c.name + " on " + clip.name);
    const ovra_param_t p = oracle::params(c.opts);

    oracle::Result first = oracle::encode_and_check(p, clip);
    ASSERT_TRUE(first.ok()) << first.error;
    EXPECT_EQ(first.log.find("internal error"), std::string::npos) << first.log.substr(0, 400);
    EXPECT_GT(first.psnr_y, 25.0);

    /* the oracle holds the reference decoder to the dump too, where the
     * machine has it */
    EXPECT_EQ(first.jm_run, oracle::jm_available());

    for (int i = 1; i < i_runs; i++)
    {
        oracle::Result again = oracle::encode_and_check(p, clip);
        ASSERT_TRUE(again.ok()) << "run " << i + 1 << ": " << again.error;
        EXPECT_EQ(again.log.find("internal error"), std::string::npos) << "run " << i + 1;
        if (c.b_repeatable)
        {
            EXPECT_TRUE(again.stream == first.stream) << "run " << i + 1 << " wrote another stream";
        }
    }
}

/* The falling ball of the sample clips, or a generated vertical pan where
 * the build has none. */
oracle::Clip ball_clip(int frames)
{
    oracle::Clip clip = oracle::camera_clip("balle-jbart.mp4", 320, 240, frames);
    return clip.empty() ? oracle::motion_clip(oracle::Motion::FastPan, 320, 240, frames) : clip;
}

TEST(InterlaceThreadsOracle, FieldCodingWithFrameThreadsDecodesToTheDumpAndRepeats)
{
    SKIP_WITHOUT_ORACLE();
    std::vector<oracle::Clip> clips = {ball_clip(10), oracle::motion_clip(oracle::Motion::FastPan, 176, 144, 8)};
    oracle::Clip camera = oracle::camera_clip("cockatoo.mp4", 352, 288, 8);
    if (!camera.empty())
        clips.push_back(camera);

    /* every field mode with every thread count, P only and with B frames */
    std::vector<Case> cases;
    static const char *const modes[] = {"tff", "bff", "interlaced"};
    for (const char *m : modes)
        for (const char *t : {"2", "3", "5", "8"})
            for (const char *b : {"0", "3"})
                cases.push_back({std::string(m) + ", " + t + " threads, " + (*b == '0' ? "P only" : "B frames"),
                                 {{m, ""}, {"threads", t}, {"bframes", b}}});
    /* searches that reach far, the other direct modes and entropy coder,
     * the smallest row gap, and vectors limited by the threads' real progress */
    cases.push_back({"tff, 4 threads, umh, subme 10, temporal direct, 4 refs",
                     {{"tff", ""}, {"threads", "4"}, {"me", "umh"}, {"merange", "32"}, {"subme", "10"},
                      {"direct", "temporal"}, {"ref", "4"}, {"bframes", "3"}, {"b-pyramid", "normal"}}});
    cases.push_back({"bff, 6 threads, esa, auto direct, cavlc, no deblocking",
                     {{"bff", ""}, {"threads", "6"}, {"me", "esa"}, {"direct", "auto"}, {"cabac", "0"},
                      {"no-deblock", ""}, {"bframes", "2"}}});
    cases.push_back({"interlaced, 4 threads, shortest thread range, slower",
                     {{"interlaced", ""}, {"threads", "4"}, {"mvrange-thread", "1"}, {"subme", "9"}, {"me", "umh"},
                      {"ref", "3"}, {"bframes", "3"}, {"trellis", "2"}}});
    cases.push_back({"tff, 3 threads, non-deterministic",
                     {{"tff", ""}, {"threads", "3"}, {"non-deterministic", ""}, {"bframes", "2"}},
                     false});

    for (const oracle::Clip &clip : clips)
    {
        ASSERT_FALSE(clip.empty()) << clip.name;
        for (const Case &c : cases)
            expect_clean(c, clip);
    }
}

/* Run under the thread checker too: the smallest case that used to log
 * out-of-range vectors and change from run to run, and one with B frames. */
TEST(ThreadInterlace, FrameThreadsWriteTheSameFieldStreamEveryRun)
{
    SKIP_WITHOUT_ORACLE();
    const oracle::Clip two = ball_clip(2), eight = ball_clip(8);
    expect_clean({"tff, 2 threads, P only", {{"tff", ""}, {"threads", "2"}, {"bframes", "0"}}}, two, 4);
    expect_clean({"bff, 4 threads, B frames", {{"bff", ""}, {"threads", "4"}, {"bframes", "2"}}}, eight, 3);
}

} // namespace
