/* test_vbv_threads.cpp: VBV with frame threads or slice threads writes the same bytes on every run, keeps the one-thread rate and the buffer, and decodes to the dump */
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.h"

namespace {

/* Under the deterministic setting the row control and the frame plan read
 * of the other threads only what the order of frames fixes: the sizes the
 * frames in flight started with, a reference's rows as far as the row wait
 * made them certain, the other bands row by row.  Each case is run three
 * times on camera footage; every run must decode to its dump in both
 * decoders and write the first run's bytes. */
TEST(ThreadVbvNatural, ThreadsWriteTheSameStreamEveryRun)
{
    SKIP_WITHOUT_ORACLE();
    SKIP_WITHOUT_MEDIA();
    const oracle::Clip clip = oracle::natural_clip(oracle::Natural::Cockatoo, 16);
    ASSERT_FALSE(clip.empty());
    const struct
    {
        const char *name;
        oracle::Options opts;
        const char *preset;
    } cases[] = {
        {"ABR, 4 frame threads",
         {{"threads", "4"}, {"bitrate", "120"}, {"vbv-maxrate", "150"}, {"vbv-bufsize", "150"}},
         nullptr},
        {"CRF, 2 frame threads, B pyramid",
         {{"threads", "2"}, {"crf", "20"}, {"vbv-maxrate", "150"}, {"vbv-bufsize", "60"}, {"bframes", "3"},
          {"b-pyramid", "normal"}},
         nullptr},
        {"a buffer only, 3 frame threads", {{"threads", "3"}, {"bitrate", "100"}, {"vbv-bufsize", "100"}},
         nullptr},
        {"CBR HRD, 4 frame threads, ultrafast",
         {{"threads", "4"}, {"bitrate", "100"}, {"vbv-maxrate", "100"}, {"vbv-bufsize", "60"}, {"nal-hrd", "cbr"}},
         "ultrafast"},
        {"field coding, 4 frame threads",
         {{"tff", ""}, {"threads", "4"}, {"bitrate", "120"}, {"vbv-maxrate", "120"}, {"vbv-bufsize", "120"}},
         nullptr},
        {"ABR, 4 slice threads",
         {{"threads", "4"}, {"sliced-threads", ""}, {"bitrate", "120"}, {"vbv-maxrate", "150"},
          {"vbv-bufsize", "150"}},
         nullptr},
        {"one-frame buffer, 3 slice threads, field coding",
         {{"threads", "3"}, {"sliced-threads", ""}, {"tff", ""}, {"crf", "18"}, {"vbv-maxrate", "150"},
          {"vbv-bufsize", "6"}},
         nullptr},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        const ovra_param_t p = oracle::params(c.opts, c.preset);
        const oracle::Result first = oracle::encode_and_check(p, clip);
        ASSERT_TRUE(first.ok()) << first.error;
        oracle::expect_reference_decoder_ran(first);
        for (int run = 2; run <= 3; run++)
        {
            const oracle::Result again = oracle::encode_and_check(p, clip);
            EXPECT_TRUE(again.ok()) << "run " << run << ": " << again.error;
            EXPECT_TRUE(again.stream == first.stream) << "run " << run << " wrote another stream";
        }
    }
}

/* A frame's plan counts the frames still in flight on other frame threads
 * at their planned sizes, and a B frame is planned from what the last
 * groups of B frames took.  On camera footage with a tight buffer, 4 frame
 * threads must reach within 15% of the rate of one thread (they reach
 * 95-98% of it; B frames planned at the predictor's start values, several
 * times their size, left them 53-57%), and neither may drain the buffer. */
TEST(ThreadVbvNatural, FrameThreadsKeepTheOneThreadRate)
{
    SKIP_WITHOUT_ORACLE();
    SKIP_WITHOUT_MEDIA();
    const oracle::Clip clip = oracle::natural_clip(oracle::Natural::Ball, 80);
    ASSERT_FALSE(clip.empty());
    const struct
    {
        const char *name;
        oracle::Options opts;
    } cases[] = {
        {"ABR, maxrate = bitrate, 6 frames of buffer",
         {{"bitrate", "80"}, {"vbv-maxrate", "80"}, {"vbv-bufsize", "20"}}},
        {"CRF, 6 frames of buffer", {{"crf", "18"}, {"vbv-maxrate", "100"}, {"vbv-bufsize", "25"}}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto encode = [&](const char *threads) {
            oracle::Options opts = c.opts;
            opts.emplace_back("threads", threads);
            return oracle::encode_and_check(oracle::params(opts), clip);
        };
        const oracle::Result one = encode("1"), four = encode("4");
        ASSERT_TRUE(one.ok()) << one.error;
        ASSERT_TRUE(four.ok()) << four.error;
        EXPECT_EQ(one.log.find("underflow"), std::string::npos) << one.log;
        EXPECT_EQ(four.log.find("underflow"), std::string::npos) << four.log;
        EXPECT_GE(four.bits_per_frame(), 0.85 * one.bits_per_frame())
            << "one thread " << one.bits_per_frame() << " bits a frame, four " << four.bits_per_frame();
        printf("[ rates    ] %s: %.0f bits a frame with one thread, %.0f with four\n", c.name, one.bits_per_frame(),
               four.bits_per_frame());
    }
}

/* With slice threads a band sees the other bands' rows a row late and never
 * re-plans its last row, so the row control keeps a reserve in the buffer
 * whatever the buffer holds.  A first frame planned at all that the 12 kbit
 * buffer holds (one thread lands 440 bits below it) must not underflow with
 * three bands either: with no reserve they went 48 and 64 bits over; with it
 * they land 280 and 620 bits below. */
TEST(ThreadVbvNatural, SliceThreadsKeepATightBuffer)
{
    SKIP_WITHOUT_ORACLE();
    SKIP_WITHOUT_MEDIA();
    const oracle::Clip clip = oracle::natural_clip(oracle::Natural::Cockatoo, 8);
    ASSERT_FALSE(clip.empty());
    for (const char *rate : {"100", "150"})
    {
        SCOPED_TRACE(std::string(rate) + " kbit/s");
        const oracle::Result r = oracle::encode_and_check(
            oracle::params({{"threads", "3"}, {"sliced-threads", ""}, {"bitrate", rate}, {"vbv-maxrate", rate},
                            {"vbv-bufsize", "12"}}),
            clip);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.jm_run, oracle::jm_available());
        EXPECT_EQ(r.slices_per_picture, 3);
        EXPECT_EQ(r.log.find("underflow"), std::string::npos) << r.log;
    }
}

} // namespace
