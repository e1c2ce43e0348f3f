/*
 * Constrained intra prediction end to end: intra macroblocks of P and B
 * frames predict only from intra neighbours, so the decoder accepts every
 * mode and decodes the stream to the encoder's reconstruction, and so does
 * the reference decoder where the machine has it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oracle.h"

namespace {

struct Case
{
    const char *name;
    oracle::Options opts;
};

/* Inter frames with many intra macroblocks next to inter ones: objects
 * crossing a still background, cuts forced into P frames, and camera
 * footage. */
std::vector<oracle::Clip> clips()
{
    std::vector<oracle::Clip> c = {
        oracle::motion_clip(oracle::Motion::Objects, 96, 64, 6),
        oracle::motion_clip(oracle::Motion::SceneCuts, 80, 48, 6),
    };
    for (const char *file : {"g1.avi", "balle-jbart.mp4"})
    {
        oracle::Clip m = oracle::camera_clip(file, 128, 96, 6);
        if (!m.empty())
            c.push_back(std::move(m));
    }
    return c;
}

/* P frames after the first, so that scene cuts stay inside inter frames. */
int p_frames(int n) { return n ? OVRA_TYPE_P : OVRA_TYPE_AUTO; }

TEST(ConstrainedIntraOracle, IntraMacroblocksOfInterFramesDecodeToTheDump)
{
    SKIP_WITHOUT_ORACLE();
    const std::vector<Case> cases = {
        {"CABAC, 8x8 transform, B frames", {}},
        {"CAVLC, 8x8 transform, B frames", {{"no-cabac", ""}}},
        {"CABAC, 4x4 transform only", {{"no-8x8dct", ""}}},
        {"CAVLC, 4x4 transform only, P frames", {{"no-cabac", ""}, {"no-8x8dct", ""}, {"bframes", "0"}}},
        {"interlaced", {{"tff", ""}, {"weightp", "0"}, {"no-cabac", ""}}},
        {"interlaced, 8x8 transform, B frames", {{"bff", ""}, {"weightp", "0"}, {"partitions", "all"}}},
        {"intra refresh", {{"intra-refresh", ""}, {"ref", "1"}, {"bframes", "0"}, {"no-cabac", ""}}},
        {"slices, all partitions", {{"slices", "3"}, {"partitions", "all"}, {"no-cabac", ""}}},
        {"RD refinement and trellis", {{"subme", "10"}, {"trellis", "2"}, {"no-cabac", ""}}},
        {"no RD, no psy", {{"subme", "2"}, {"no-psy", ""}, {"partitions", "all"}}},
        {"low QP", {{"qp", "12"}, {"no-cabac", ""}}},
        {"lossless", {{"qp", "0"}, {"bframes", "1"}}},
    };
    const std::vector<oracle::Clip> cl = clips();
    for (const Case &c : cases)
        for (const oracle::Clip &clip : cl)
        {
            ASSERT_FALSE(clip.empty()) << clip.name;
            oracle::Options opts = {{"constrained-intra", ""}, {"crf", "26"}};
            opts.insert(opts.end(), c.opts.begin(), c.opts.end());
            ovra_param_t p = oracle::params(opts);
            oracle::Result r =
                oracle::encode_and_check(p, clip, clip.name == "scene_cuts" ? p_frames : oracle::FrameTypeFn());
            EXPECT_TRUE(r.ok()) << c.name << " on " << clip.name << ": " << r.error;
            EXPECT_EQ(r.log, "") << c.name << " on " << clip.name;
            EXPECT_GT(r.psnr_y, 25.0) << c.name << " on " << clip.name;
            /* the reference decoder decodes it to the dump too, where the machine has it */
            oracle::expect_reference_decoder_ran(r, std::string(c.name) + " on " + clip.name);
        }
}

} // namespace
