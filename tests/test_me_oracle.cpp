/*
 * Every motion-search method through the whole encoder: P frames searched
 * with the uneven multi-hexagon and the exhaustive methods (which read the
 * reference frames' integral images, 4x4 sums included with p4x4
 * partitions) decode bit-exactly to the reconstruction and compress moving
 * pictures as well as the hexagon does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oracle.h"

namespace {

int all_p(int n) { return n ? OVRA_TYPE_P : OVRA_TYPE_AUTO; }

TEST(MotionSearchOracle, EveryMethodDecodes)
{
    if (!oracle::available())
        GTEST_SKIP() << "built without libavcodec: cannot decode";
    struct Case
    {
        const char *name;
        oracle::Options opts;
    };
    const Case cases[] = {
        {"hex", {{"me", "hex"}}},
        {"umh", {{"me", "umh"}}},
        {"umh, subme 1, merange 32", {{"me", "umh"}, {"subme", "1"}, {"merange", "32"}}},
        {"esa", {{"me", "esa"}}},
        {"esa, p4x4, merange 8", {{"me", "esa"}, {"partitions", "all"}, {"merange", "8"}}},
        {"tesa", {{"me", "tesa"}, {"subme", "5"}}},
        {"tesa, p4x4, subme 2", {{"me", "tesa"}, {"partitions", "all"}, {"subme", "2"}, {"ref", "2"}}},
    };
    const std::vector<oracle::Clip> clips = {
        oracle::motion_clip(oracle::Motion::FastPan, 80, 48, 3),
        oracle::motion_clip(oracle::Motion::Objects, 96, 48, 3),
        oracle::motion_clip(oracle::Motion::FastPan, 176, 96, 3),
    };
    for (const oracle::Clip &clip : clips)
    {
        size_t hex_size = 0;
        for (const Case &c : cases)
        {
            oracle::Options opts = {{"qp", "26"}, {"bframes", "0"}};
            opts.insert(opts.end(), c.opts.begin(), c.opts.end());
            ovra_param_t p = oracle::params(opts);
            oracle::Result r = oracle::encode_and_check(p, clip, all_p);
            EXPECT_TRUE(r.ok()) << c.name << " on " << clip.name << ": " << r.error;
            EXPECT_EQ(r.log, "") << c.name << " on " << clip.name;
            EXPECT_GT(r.psnr_y, 30.0) << c.name << " on " << clip.name;
            if (!hex_size)
                hex_size = r.stream.size();
            /* a wider search never costs much more than the hexagon */
            EXPECT_LT(r.stream.size(), hex_size + hex_size / 5) << c.name << " on " << clip.name;
        }
    }
}

/* A search range far beyond the vector range: the window follows the
 * vector limits and the candidate list of "tesa" (which on noise keeps
 * nearly every position) stays inside the scratch buffer that encoder open
 * sized for the smaller of the two ranges. */
TEST(MotionSearchOracle, RangeBeyondTheVectorRange)
{
    if (!oracle::available())
        GTEST_SKIP() << "built without libavcodec: cannot decode";
    const oracle::Clip clip = oracle::noise_clip(256, 192, 2, 7);
    for (const char *me : {"esa", "tesa"})
    {
        ovra_param_t p = oracle::params(
            {{"qp", "30"}, {"bframes", "0"}, {"me", me}, {"merange", "5000"}, {"mvrange", "32"}, {"subme", "2"}});
        oracle::Result r = oracle::encode_and_check(p, clip, all_p);
        EXPECT_TRUE(r.ok()) << me << ": " << r.error;
    }
}

} // namespace
