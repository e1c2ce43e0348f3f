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
 * in the log, and (when deterministic) the same stream on a second run.
 * Isolated, each encode runs in a child process, so that one that aborts
 * fails its case and the table goes on. */
void expect_clean(const Case &c, const oracle::Clip &clip, int i_runs = 2, bool b_isolated = false)
{
    SCOPED_TRACE(c.name + " on " + clip.name);
    const ovra_param_t p = oracle::params(c.opts);
    auto encode = [&]() {
        return b_isolated ? oracle::encode_and_check_isolated(p, clip, oracle::Check()) : oracle::encode_and_check(p, clip);
    };

    oracle::Result first = encode();
    ASSERT_TRUE(first.ok()) << first.error;
    EXPECT_EQ(first.log.find("internal error"), std::string::npos) << first.log.substr(0, 400);
    EXPECT_GT(first.psnr_y, 25.0);
    oracle::expect_reference_decoder_ran(first);

    for (int i = 1; i < i_runs; i++)
    {
        oracle::Result again = encode();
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
    return oracle::camera_clip_or(oracle::Motion::FastPan, "balle-jbart.mp4", 320, 240, frames);
}

/* A cut at the size of the film clip of the short-range report (214x160),
 * or a generated pan of that size. */
oracle::Clip film_clip()
{
    return oracle::camera_clip_or(oracle::Motion::FastPan, "cockatoo.mp4", 214, 160, 6);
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

/* With a short search range the frame threads keep only 8 rows between
 * them, which leaves a field macroblock 4 rows of its own field: less
 * than the margin by which the integer search window sits inside the
 * vector limit, so the window no longer held the zero vector, and the
 * steps of a search that starts there went past the limit (an assertion,
 * or at --subme 1 the recovery to intra).  Every search method over the
 * short ranges and up to 16, thread ranges set by hand, P only and with B
 * frames, on a film-sized cut and a camera-sized one. */
TEST(InterlaceThreadsOracle, ShortSearchRangesKeepFieldVectorsInTheFinishedRows)
{
    SKIP_WITHOUT_ORACLE();
    const oracle::Clip film = film_clip();
    const oracle::Clip camera = oracle::natural_clip_or(oracle::Motion::Zoom, oracle::Natural::Bike, 6);

    const oracle::Options p_only = {{"bframes", "0"}, {"ref", "1"}, {"qp", "26"}};
    auto with = [&p_only](oracle::Options o, bool b_p_only = true) {
        if (b_p_only)
            o.insert(o.end(), p_only.begin(), p_only.end());
        return o;
    };
    const std::vector<Case> cases = {
        {"tff, 6 threads, esa, merange 4", with({{"tff", ""}, {"threads", "6"}, {"me", "esa"}, {"merange", "4"}})},
        {"bff, 6 threads, tesa, merange 5, subme 1",
         with({{"bff", ""}, {"threads", "6"}, {"me", "tesa"}, {"merange", "5"}, {"subme", "1"}})},
        {"interlaced, 4 threads, umh, merange 6, B frames",
         with({{"interlaced", ""}, {"threads", "4"}, {"me", "umh"}, {"merange", "6"}, {"bframes", "2"}}, false)},
        {"tff, 3 threads, hex, merange 7, 2 refs",
         with({{"tff", ""}, {"threads", "3"}, {"me", "hex"}, {"merange", "7"}, {"ref", "2"}, {"bframes", "0"}}, false)},
        {"bff, 8 threads, dia, merange 8", with({{"bff", ""}, {"threads", "8"}, {"me", "dia"}, {"merange", "8"}})},
        {"interlaced, 6 threads, umh, merange 9, subme 9",
         with({{"interlaced", ""}, {"threads", "6"}, {"me", "umh"}, {"merange", "9"}, {"subme", "9"}})},
        {"tff, 2 threads, esa, merange 4, mvrange-thread 4",
         with({{"tff", ""}, {"threads", "2"}, {"me", "esa"}, {"merange", "4"}, {"mvrange-thread", "4"}})},
        {"bff, 2 threads, hex, merange 12, mvrange-thread 8, subme 1",
         with({{"bff", ""}, {"threads", "2"}, {"me", "hex"}, {"merange", "12"}, {"mvrange-thread", "8"}, {"subme", "1"}})},
        {"tff, 4 threads, tesa, merange 16, mvrange-thread 1, B frames",
         with({{"tff", ""}, {"threads", "4"}, {"me", "tesa"}, {"merange", "16"}, {"mvrange-thread", "1"}}, false)},
    };
    const oracle::Clip *const clips[] = {&film, &camera};
    for (const oracle::Clip *clip : clips)
        for (const Case &c : cases)
            expect_clean(c, *clip, 2, true);
}

/* Run under the thread checker too: field coding with frame threads must
 * not depend on thread timing.  The smallest case that used to log
 * out-of-range vectors and change from run to run, B frames, the natural
 * ball cut in both field orders, and the shortest search range. */
TEST(ThreadInterlace, FrameThreadsWriteTheSameFieldStreamEveryRun)
{
    SKIP_WITHOUT_ORACLE();
    const oracle::Clip natural = oracle::natural_clip_or(oracle::Motion::FastPan, oracle::Natural::Ball, 12);
    const oracle::Clip film = film_clip();
    const struct
    {
        Case c;
        oracle::Clip clip;
        int i_runs;
    } rows[] = {
        {{"tff, 2 threads, P only", {{"tff", ""}, {"threads", "2"}, {"bframes", "0"}}}, ball_clip(2), 4},
        {{"bff, 4 threads, B frames", {{"bff", ""}, {"threads", "4"}, {"bframes", "2"}}}, ball_clip(8), 3},
        {{"tff, 4 threads", {{"tff", ""}, {"threads", "4"}}}, natural, 2},
        {{"bff, 4 threads", {{"bff", ""}, {"threads", "4"}}}, natural, 2},
        {{"tff, 6 threads, esa, merange 4, P only",
          {{"tff", ""}, {"threads", "6"}, {"me", "esa"}, {"merange", "4"}, {"bframes", "0"}}},
         film, 2},
    };
    for (const auto &row : rows)
        expect_clean(row.c, row.clip, row.i_runs);
}

} // namespace
