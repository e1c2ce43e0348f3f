/*
 * B-pyramid reference lists and temporal direct through FFmpeg's decoder and the standard's reference decoder.
 *
 * The P or I frame after a group with a B reference unmarks that reference,
 * but only once it is decoded: list 0 has to be reordered around it, and the
 * temporal direct vectors of the B frames that follow must name only
 * pictures the decoder still holds.  Weighted P duplicates reorder list 0 on
 * their own, so most cases switch them off; intra refresh forces the strict
 * pyramid with one reference.  Natural camera footage (noise, detail, real
 * motion) reaches vectors and references that the generated clips miss.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oracle.h"

namespace {

struct PyramidCase
{
    const char *name;
    oracle::Options opts;
    const char *preset;
    const char *log;  /* the warnings expected */
};

const char *const refresh_warnings = "b-pyramid normal + intra-refresh is not supported\n"
                                     "ref > 1 + intra-refresh is not supported\n";

const PyramidCase pyramid_cases[] = {
    {"strict, 2 B-frames", {{"b-pyramid", "strict"}, {"weightp", "0"}, {"bframes", "2"}}, nullptr, ""},
    {"strict, 1 reference, temporal", {{"b-pyramid", "strict"}, {"ref", "1"}, {"direct", "temporal"}, {"bframes", "2"}}, nullptr, ""},
    {"strict, 1 reference, auto", {{"b-pyramid", "strict"}, {"ref", "1"}, {"direct", "auto"}}, nullptr, ""},
    {"strict, 2 references, temporal, no weightp", {{"b-pyramid", "strict"}, {"ref", "2"}, {"direct", "temporal"}, {"weightp", "0"}}, nullptr, ""},
    {"strict, 4 references, temporal, no weightp", {{"b-pyramid", "strict"}, {"ref", "4"}, {"direct", "temporal"}, {"weightp", "0"}}, nullptr, ""},
    {"strict, 16 references, auto", {{"b-pyramid", "strict"}, {"ref", "16"}, {"direct", "auto"}, {"bframes", "5"}}, nullptr, ""},
    {"strict, blind weightp", {{"b-pyramid", "strict"}, {"ref", "1"}, {"weightp", "1"}, {"direct", "temporal"}}, nullptr, ""},
    {"strict, 5 B-frames, b-adapt 2", {{"b-pyramid", "strict"}, {"bframes", "5"}, {"b-adapt", "2"}, {"weightp", "0"}, {"direct", "auto"}}, nullptr, ""},
    {"strict, short keyint, temporal", {{"b-pyramid", "strict"}, {"keyint", "5"}, {"ref", "2"}, {"direct", "temporal"}}, nullptr, ""},
    {"strict, interlaced, temporal", {{"b-pyramid", "strict"}, {"tff", ""}, {"weightp", "0"}, {"ref", "2"}, {"direct", "temporal"}}, nullptr, ""},
    {"strict, interlaced, 1 reference, auto", {{"b-pyramid", "strict"}, {"bff", ""}, {"weightp", "0"}, {"ref", "1"}, {"direct", "auto"}}, nullptr, ""},
    {"strict, 3 frame threads, temporal", {{"b-pyramid", "strict"}, {"threads", "3"}, {"ref", "1"}, {"direct", "temporal"}}, nullptr, ""},
    {"strict, 2 slice threads, auto", {{"b-pyramid", "strict"}, {"threads", "2"}, {"sliced-threads", ""}, {"ref", "2"}, {"weightp", "0"}, {"direct", "auto"}}, nullptr, ""},
    {"normal, 1 reference, temporal", {{"b-pyramid", "normal"}, {"ref", "1"}, {"direct", "temporal"}}, nullptr, ""},
    {"normal, 8 references, temporal, 3 frame threads", {{"b-pyramid", "normal"}, {"ref", "8"}, {"direct", "temporal"}, {"threads", "3"}}, nullptr, ""},
    {"normal, interlaced, auto", {{"b-pyramid", "normal"}, {"interlaced", ""}, {"weightp", "0"}, {"ref", "3"}, {"direct", "auto"}}, nullptr, ""},
    {"intra refresh", {{"intra-refresh", ""}}, nullptr, refresh_warnings},
    {"intra refresh, slow", {{"intra-refresh", ""}, {"keyint", "6"}}, "slow", refresh_warnings},
    {"intra refresh, slower", {{"intra-refresh", ""}}, "slower", refresh_warnings},
    {"intra refresh, veryslow, 2 frame threads", {{"intra-refresh", ""}, {"threads", "2"}}, "veryslow", refresh_warnings},
    {"intra refresh, placebo", {{"intra-refresh", ""}}, "placebo", refresh_warnings},
};

/* Every case on every clip decodes in both decoders exactly to the dump. */
void expect_pyramids_decode(const std::vector<oracle::Clip> &clips)
{
    for (const PyramidCase &t : pyramid_cases)
        for (const oracle::Clip &clip : clips)
        {
            oracle::Options opts = {{"qp", "26"}, {"bframes", "3"}, {"b-adapt", "0"}};
            opts.insert(opts.end(), t.opts.begin(), t.opts.end());
            ovra_param_t p = oracle::params(opts, t.preset);
            oracle::Result r = oracle::encode_and_check(p, clip);
            const std::string where = std::string(t.name) + " on " + clip.name;
            EXPECT_TRUE(r.ok()) << where << ": " << r.error;
            EXPECT_EQ(r.log, t.log) << where;
            EXPECT_GT(oracle::b_frames_of(r.info), 0) << where;
            oracle::expect_reference_decoder_ran(r, where);
        }
}

} // namespace

TEST(PyramidOracle, GeneratedClipsDecodeToTheDump)
{
    SKIP_WITHOUT_ORACLE();
    expect_pyramids_decode({
        oracle::motion_clip(oracle::Motion::FastPan, 96, 64, 12),
        oracle::motion_clip(oracle::Motion::Objects, 96, 64, 12),
    });
}

TEST(PyramidOracle, CameraClipsDecodeToTheDump)
{
    SKIP_WITHOUT_ORACLE();
    const std::vector<oracle::Clip> clips = {
        oracle::camera_clip("cockatoo.mp4", 352, 288, 10),
        oracle::camera_clip("VID_20191220_170832.mp4", 352, 288, 10),
    };
    for (const oracle::Clip &clip : clips)
        if (clip.empty())
            GTEST_SKIP() << "no sample camera clip " << clip.name << " (tools/deps.sh --media)";
    expect_pyramids_decode(clips);
}

/* Intra refresh has no keyframes to bound a group of B-frames by the
 * refresh period: with long groups and a short period the POCs of
 * successive references lie far apart, and their low bits in the slice
 * headers must still tell the decoder which way they go. */
TEST(PyramidOracle, IntraRefreshLongBGroupsShortPeriod)
{
    SKIP_WITHOUT_ORACLE();
    const oracle::Clip clip = oracle::motion_clip(oracle::Motion::SlowPan, 64, 48, 40);
    for (const char *pyramid : {"strict", "none"})
        for (const char *bframes : {"7", "14", "16"})
        {
            ovra_param_t p = oracle::params({{"qp", "26"}, {"intra-refresh", ""}, {"keyint", "9"}, {"b-adapt", "0"},
                                             {"bframes", bframes}, {"b-pyramid", pyramid}, {"direct", "temporal"}});
            oracle::Result r = oracle::encode_and_check(p, clip);
            const std::string where = std::string(bframes) + " B-frames, pyramid " + pyramid;
            EXPECT_TRUE(r.ok()) << where << ": " << r.error;
            EXPECT_GT(oracle::b_frames_of(r.info), 20) << where;
            oracle::expect_reference_decoder_ran(r, where);
        }
}
