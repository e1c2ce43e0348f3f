/*
 * Every coding mode on natural camera footage, through both decoders.
 *
 * Generated clips are kind to an encoder: their noise is uniform and their
 * motion regular.  Camera footage has sensor noise, blur, shake and scene
 * changes, which send the analysis down paths the generated clips never
 * reach.  Each case encodes a cut of such footage and requires FFmpeg's
 * decoder and the reference decoder (where present) to give back the
 * encoder's own reconstruction, with no internal-error line in the log.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "oracle.h"

namespace {

using oracle::Natural;

/* A forced type for frame 0 (and optionally frame 1), as a qpfile line
 * "0 P -1" or "0 P 30" gives it. */
struct Forced
{
    int type0 = OVRA_TYPE_AUTO;
    int type1 = OVRA_TYPE_AUTO;
    int qp = -1;
};

struct Case
{
    const char *name;
    Natural clip;
    int frames;
    oracle::Options options;
    const char *preset = nullptr;
    Forced forced = {};
};

std::ostream &operator<<(std::ostream &os, const Case &c)
{
    os << c.name << " on " << oracle::natural_name(c.clip) << ":";
    if (c.preset)
        os << " --preset " << c.preset;
    for (const auto &o : c.options)
        os << " --" << o.first << (o.second.empty() ? "" : " " + o.second);
    return os;
}

class NaturalVideo : public ::testing::TestWithParam<Case>
{
};

TEST_P(NaturalVideo, DecodesToTheDump)
{
    SKIP_WITHOUT_ORACLE();
    SKIP_WITHOUT_MEDIA();
    const Case &c = GetParam();
    const oracle::Clip clip = oracle::natural_clip(c.clip, c.frames);
    ASSERT_FALSE(clip.empty()) << "cannot cut " << oracle::natural_name(c.clip);

    oracle::Check check;
    const Forced f = c.forced;
    if (f.type0 != OVRA_TYPE_AUTO || f.type1 != OVRA_TYPE_AUTO)
    {
        check.frame_type = [f](int n) { return n == 0 ? f.type0 : n == 1 ? f.type1 : OVRA_TYPE_AUTO; };
        if (f.qp >= 0)
            check.frame_qp = [f](int n) { return n < 2 ? f.qp : -1; };
    }
    ovra_param_t param = oracle::params(c.options, c.preset);
    const oracle::Result r = oracle::encode_and_check_isolated(param, clip, check);
    free(param.rc.psz_zones);  /* the option parser's copy */
    EXPECT_TRUE(r.ok()) << c << "\n" << r.error;
    EXPECT_EQ(r.internal_errors, 0) << c;
    if (r.encoded)
    {
        const std::vector<int> types = oracle::stream_pictures(r.stream);
        ASSERT_FALSE(types.empty()) << c;
        EXPECT_EQ(types[0], 5) << c << ": the stream does not start with an IDR picture";
        /* a forced frame 0 becomes the only IDR picture of a clip without a cut */
        if (f.type0 != OVRA_TYPE_AUTO && c.clip != Natural::SceneCut)
        {
            EXPECT_EQ(oracle::idr_pictures(types), 1) << c;
        }
        /* the reconstruction must also be a picture of the source */
        EXPECT_GT(r.psnr_y, 28.0) << c;
    }
}

const Case natural_cases[] = {
    /* the defaults, and CAVLC */
    {"Defaults", Natural::Ball, 16, {}},
    {"Defaults", Natural::Cockatoo, 16, {}},
    {"Defaults", Natural::Bike, 16, {}},
    {"Defaults", Natural::Phone, 16, {}},
    {"Defaults", Natural::SceneCut, 24, {}},
    {"DefaultsFrameThreads", Natural::Cockatoo, 16, {{"threads", "4"}}},
    {"Cavlc", Natural::Ball, 16, {{"no-cabac", ""}}},
    {"Cavlc", Natural::Phone, 16, {{"no-cabac", ""}, {"bframes", "0"}}},

    /* zones reconfigure the encoder: the chroma QP offset must stay the one in the stream */
    {"ZoneQpChromaOffset", Natural::SceneCut, 4, {{"chroma-qp-offset", "4"}, {"no-mbtree", ""}, {"zones", "0,3,q=30"}}},
    {"ZonesAbrChromaOffset", Natural::Ball, 8,
     {{"chroma-qp-offset", "3"}, {"bitrate", "400"}, {"zones", "0,2,b=2/3,7,q=36"}, {"threads", "2"}}},

    /* slices: size and macroblock limits, within slice threads too */
    {"SliceMaxSizeSlicedThreads", Natural::Cockatoo, 8, {{"slice-max-size", "300"}, {"threads", "3"}, {"sliced-threads", ""}}},
    {"SliceMaxMbsCavlc", Natural::Phone, 8, {{"slice-max-mbs", "40"}, {"no-cabac", ""}}},
    {"TffSlicedThreadsSliceMaxSize", Natural::SceneCut, 4,
     {{"tff", ""}, {"slice-max-size", "424"}, {"threads", "2"}, {"sliced-threads", ""}}},

    /* interlaced coding with frame threads */
    {"TffFrameThreadsNoB", Natural::Ball, 8, {{"tff", ""}, {"threads", "2"}, {"bframes", "0"}}},
    {"TffFrameThreads", Natural::Cockatoo, 16, {{"tff", ""}, {"threads", "4"}}},
    {"BffFrameThreads", Natural::Bike, 16, {{"bff", ""}, {"threads", "3"}}},
    {"TffFrameThreadsNoDeblock", Natural::Ball, 16, {{"tff", ""}, {"threads", "3"}, {"no-deblock", ""}}},
    {"BffFrameThreadsPyramid", Natural::Phone, 16, {{"bff", ""}, {"threads", "4"}, {"b-pyramid", "normal"}}},
    {"TffOneThread", Natural::SceneCut, 16, {{"tff", ""}}},

    /* the B pyramids without weighted P */
    {"StrictPyramid", Natural::Ball, 8,
     {{"b-pyramid", "strict"}, {"weightp", "0"}, {"b-adapt", "0"}, {"bframes", "2"}}},
    {"StrictPyramidRef3", Natural::Cockatoo, 16,
     {{"b-pyramid", "strict"}, {"weightp", "0"}, {"ref", "3"}, {"bframes", "3"}}},
    {"StrictPyramidAdaptive", Natural::SceneCut, 24,
     {{"b-pyramid", "strict"}, {"weightp", "0"}, {"b-adapt", "2"}, {"bframes", "3"}}},
    {"NormalPyramid", Natural::Bike, 16, {{"b-pyramid", "normal"}, {"weightp", "0"}, {"bframes", "3"}}},
    {"StrictPyramidInterlaced", Natural::Ball, 12, {{"b-pyramid", "strict"}, {"tff", ""}, {"bframes", "2"}}},

    /* the pyramids with temporal and automatic direct prediction */
    {"StrictPyramidTemporal", Natural::Ball, 8,
     {{"ref", "1"}, {"direct", "temporal"}, {"b-pyramid", "strict"}, {"b-adapt", "0"}, {"bframes", "2"}}},
    {"StrictPyramidAuto", Natural::Cockatoo, 16,
     {{"direct", "auto"}, {"b-pyramid", "strict"}, {"bframes", "3"}}},
    {"NormalPyramidTemporal", Natural::Bike, 16, {{"direct", "temporal"}, {"b-pyramid", "normal"}, {"bframes", "3"}}},
    {"NormalPyramidAutoWeightp0", Natural::SceneCut, 24,
     {{"direct", "auto"}, {"b-pyramid", "normal"}, {"weightp", "0"}, {"ref", "2"}}},

    /* periodic intra refresh */
    {"IntraRefresh", Natural::Ball, 16, {{"intra-refresh", ""}}},
    {"IntraRefresh", Natural::Cockatoo, 16, {{"intra-refresh", ""}}},
    {"IntraRefreshShortKeyint", Natural::SceneCut, 24, {{"intra-refresh", ""}, {"keyint", "8"}}},
    {"IntraRefreshSlow", Natural::Ball, 16, {{"intra-refresh", ""}}, "slow"},
    {"IntraRefreshSlow", Natural::Bike, 16, {{"intra-refresh", ""}}, "slow"},

    /* constrained intra prediction */
    {"ConstrainedIntraP", Natural::Ball, 16, {{"constrained-intra", ""}, {"bframes", "0"}}},
    {"ConstrainedIntraPCavlc", Natural::Phone, 16, {{"constrained-intra", ""}, {"bframes", "0"}, {"no-cabac", ""}}},
    {"ConstrainedIntraB", Natural::Cockatoo, 16, {{"constrained-intra", ""}}},
    {"ConstrainedIntraBCavlcNo8x8", Natural::Bike, 16,
     {{"constrained-intra", ""}, {"no-cabac", ""}, {"no-8x8dct", ""}}},
    {"ConstrainedIntraBNo8x8", Natural::SceneCut, 24, {{"constrained-intra", ""}, {"no-8x8dct", ""}}},

    /* frame 0 forced to a type that cannot start a stream */
    {"Frame0ForcedP", Natural::Ball, 8, {}, nullptr, {OVRA_TYPE_P}},
    {"Frame0ForcedB", Natural::Ball, 8, {}, nullptr, {OVRA_TYPE_B}},
    {"Frame0ForcedPQp", Natural::Cockatoo, 8, {{"qp", "26"}}, nullptr, {OVRA_TYPE_P}},
    {"Frame0ForcedINoMbtree", Natural::Bike, 8, {{"no-mbtree", ""}}, nullptr, {OVRA_TYPE_I}},
    {"Frame0ForcedPNoLookahead", Natural::Phone, 8, {{"rc-lookahead", "0"}}, nullptr, {OVRA_TYPE_P}},
    {"Frames01ForcedPQp30", Natural::SceneCut, 8, {{"qp", "30"}}, nullptr, {OVRA_TYPE_P, OVRA_TYPE_P, 30}},
};

std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    return std::string(info.param.name) + "_" + oracle::natural_name(info.param.clip);
}

INSTANTIATE_TEST_SUITE_P(Matrix, NaturalVideo, ::testing::ValuesIn(natural_cases), case_name);

/* The cuts are what they claim: real pictures of the stated size with
 * noise and motion, the scene cut at half the length, cached. */
TEST(NaturalClips, AreCutAsDescribed)
{
    SKIP_WITHOUT_MEDIA();
    for (Natural kind : {Natural::Ball, Natural::Cockatoo, Natural::Bike, Natural::Phone, Natural::SceneCut})
    {
        SCOPED_TRACE(oracle::natural_name(kind));
        const oracle::Clip c = oracle::natural_clip(kind, 8);
        ASSERT_EQ(c.frames, 8);
        ASSERT_EQ(c.data.size(), 8 * c.frame_size());
        EXPECT_EQ(c.width % 2, 0);
        EXPECT_EQ(c.height % 2, 0);
        EXPECT_LE(c.width * c.height, 352 * 288);
        /* not flat, not a copy of one frame, not a jump between every frame */
        int lo = 255, hi = 0;
        for (int i = 0; i < c.width * c.height; i++)
        {
            lo = std::min(lo, (int)c.frame(3)[i]);
            hi = std::max(hi, (int)c.frame(3)[i]);
        }
        EXPECT_GT(hi - lo, 100);
        for (int n = 1; n < 4; n++)
        {
            EXPECT_GT(oracle::mean_abs_luma_diff(c, n, n - 1), 0.2) << n;
            EXPECT_LT(oracle::mean_abs_luma_diff(c, n, n - 1), 20.0) << n;
        }
        EXPECT_EQ(oracle::natural_clip(kind, 8).data, c.data);
    }
    const oracle::Clip cut = oracle::natural_clip(Natural::SceneCut, 12);
    ASSERT_FALSE(cut.empty());
    EXPECT_GT(oracle::mean_abs_luma_diff(cut, 6, 5), 30.0);
    EXPECT_LT(oracle::mean_abs_luma_diff(cut, 5, 4), 15.0);
    EXPECT_LT(oracle::mean_abs_luma_diff(cut, 7, 6), 15.0);
    /* a longer cut starts with the shorter one's frames */
    const oracle::Clip ball = oracle::natural_clip(Natural::Ball, 12), ball8 = oracle::natural_clip(Natural::Ball, 8);
    ASSERT_FALSE(ball.empty());
    EXPECT_EQ(memcmp(ball.data.data(), ball8.data.data(), ball8.data.size()), 0);
    EXPECT_TRUE(oracle::natural_clip(Natural::Bike, oracle::natural_max_frames(Natural::Bike) + 1).empty());
}

/* A cut of any sample clip that starts later in the file holds that
 * file's frames from there on, each once: the same frames as a longer cut
 * from the start, none repeated. */
TEST(NaturalClips, CameraCutsStartAtTheirFrame)
{
    SKIP_WITHOUT_MEDIA();
    for (const char *file : {"cockatoo.mp4", "VID_20191220_170832.mp4", "balle-jbart.mp4", "g1.avi"})
    {
        SCOPED_TRACE(file);
        const oracle::Clip whole = oracle::camera_clip(file, 96, 64, 12), later = oracle::camera_clip(file, 96, 64, 5, 7);
        ASSERT_EQ(whole.data.size(), 12 * whole.frame_size());
        ASSERT_EQ(later.data.size(), 5 * later.frame_size());
        EXPECT_EQ(later.name, file);
        for (int n = 0; n < 5; n++)
        {
            EXPECT_EQ(memcmp(later.frame(n), whole.frame(7 + n), later.frame_size()), 0) << "frame " << n;
            if (n)
            {
                EXPECT_NE(memcmp(later.frame(n), later.frame(n - 1), later.frame_size()), 0) << "frame " << n;
            }
        }
    }
    EXPECT_TRUE(oracle::camera_clip("no such clip.mp4", 96, 64, 4).empty());
}

/* A type forced on a frame where a keyframe is due keeps its type (with a
 * warning) and the next frame becomes the keyframe.  With a keyframe
 * interval of 1 no picture is kept as a reference, so a forced P or B
 * becomes an IDR picture there; a forced I stays a non-IDR I picture.
 * Both used to crash: the first coded from no reference, the second in the
 * type analysis of the frames after the overdue keyframe. */
TEST(NaturalForcedTypes, InPlaceOfAKeyframe)
{
    SKIP_WITHOUT_ORACLE();
    SKIP_WITHOUT_MEDIA();
    const oracle::Clip clip = oracle::natural_clip(Natural::Ball, 9);
    ASSERT_FALSE(clip.empty());
    const struct
    {
        const char *keyint;
        oracle::Options options;
        int frame, type;
        const char *pictures;  /* per frame in coding order: 'I' an IDR picture, '-' another */
    } cases[] = {
        {"1", {}, 3, OVRA_TYPE_P, "IIIIIIIII"},
        {"1", {}, 3, OVRA_TYPE_B, "IIIIIIIII"},
        {"1", {}, 3, OVRA_TYPE_BREF, "IIIIIIIII"},
        {"1", {}, 3, OVRA_TYPE_I, "III-IIIII"},
        {"3", {{"qp", "42"}}, 6, OVRA_TYPE_I, "I--I---I-"},
        {"3", {{"qp", "30"}, {"no-mbtree", ""}}, 6, OVRA_TYPE_P, "I--I---I-"},
        {"3", {{"rc-lookahead", "0"}}, 6, OVRA_TYPE_I, "I--I---I-"},
    };
    for (const auto &c : cases)
    {
        oracle::Options opts = c.options;
        opts.push_back({"keyint", c.keyint});
        SCOPED_TRACE(std::string("keyint ") + c.keyint + ", type " + std::to_string(c.type) + " at frame " +
                     std::to_string(c.frame));
        oracle::Check check;
        check.frame_type = [&c](int n) { return n == c.frame ? c.type : OVRA_TYPE_AUTO; };
        check.frame_qp = [&c](int n) { return n == c.frame ? 34 : -1; };
        const oracle::Result r = oracle::encode_and_check_isolated(oracle::params(opts), clip, check);
        EXPECT_TRUE(r.ok()) << r.error;
        std::string pictures;
        for (int t : oracle::stream_pictures(r.stream))
            pictures += t == 5 ? 'I' : '-';
        EXPECT_EQ(pictures, c.pictures);
    }
}

/* An IDR frame forced right after a B-reference turns that B-reference
 * into the anchor of its group; the group's coding order must then hold
 * its B frames without a slot for a B-reference (it used to leave one
 * empty and drop a frame, and the encoder aborted on a reference count). */
TEST(NaturalForcedTypes, BReferenceBeforeAForcedIdr)
{
    SKIP_WITHOUT_ORACLE();
    SKIP_WITHOUT_MEDIA();
    const oracle::Clip clip = oracle::natural_clip(Natural::Phone, 10);
    ASSERT_FALSE(clip.empty());
    for (const oracle::Options &opts : {oracle::Options{}, oracle::Options{{"threads", "3"}, {"bframes", "4"}}})
    {
        SCOPED_TRACE(opts.size());
        oracle::Check check;
        check.frame_type = [](int n) {
            return n == 4 ? OVRA_TYPE_B : n == 5 ? OVRA_TYPE_BREF : n == 6 ? OVRA_TYPE_IDR : OVRA_TYPE_AUTO;
        };
        const oracle::Result r = oracle::encode_and_check_isolated(oracle::params(opts), clip, check);
        EXPECT_TRUE(r.ok()) << r.error;
        const std::vector<int> types = oracle::stream_pictures(r.stream);
        EXPECT_EQ(types.size(), 10u);
        EXPECT_EQ(oracle::idr_pictures(types), 2);
    }
}

/* Fills the heap's free memory with 16-bit words drawn from a seed, as the
 * bytes of earlier streams would leave it: blocks of many sizes are written
 * and released, so what the encoder allocates next starts with them, not
 * with the zeros of fresh pages.  The block it returns, allocated last and
 * freed by the caller afterwards, keeps the released ones from going back
 * to the system. */
void *dirty_heap(uint32_t seed)
{
    std::vector<void *> blocks;
    for (int i = 0; i < 6000; i++)
    {
        const size_t words = 8 + (size_t)(i * 37 % 3000);
        int16_t *b = (int16_t *)malloc(words * sizeof(int16_t));
        if (!b)
            break;
        for (size_t k = 0; k < words; k++)
        {
            seed = seed * 1664525u + 1013904223u;
            b[k] = (int16_t)(seed >> 16);
        }
        blocks.push_back(b);
    }
    void *guard = malloc(64);
    for (void *b : blocks)
        free(b);
    return guard;
}

/* A macroblock coded intra without an inter search (the refresh column of
 * intra refresh) leaves its store of 16x16 vectors alone, and the
 * macroblocks after it read that entry as a candidate.  The store started
 * as whatever the heap held, so a process that had used its heap before
 * wrote another stream from the same options. */
TEST(NaturalDeterminism, StreamsDoNotDependOnWhatTheHeapHeld)
{
    SKIP_WITHOUT_ORACLE();
    SKIP_WITHOUT_MEDIA();
    const oracle::Clip clip = oracle::natural_clip(Natural::Phone, 18);
    ASSERT_FALSE(clip.empty());
    const struct
    {
        oracle::Options options;
        const char *preset;
    } cases[] = {
        {{{"intra-refresh", ""}, {"qp", "39"}, {"threads", "1"}}, nullptr},
        {{{"intra-refresh", ""}, {"qp", "39"}, {"threads", "4"}, {"subme", "4"}, {"no-psy", ""}}, "faster"},
        {{{"intra-refresh", ""}, {"crf", "30"}, {"threads", "3"}, {"bframes", "3"}, {"ref", "1"}}, nullptr},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.options.size());
        std::vector<uint8_t> first;
        for (uint32_t seed : {1u, 2u, 3u})
        {
            SCOPED_TRACE(seed);
            void *guard = dirty_heap(seed);
            const oracle::Result r = oracle::encode_and_check(oracle::params(c.options, c.preset), clip, oracle::Check{});
            free(guard);
            ASSERT_TRUE(r.ok()) << r.error;
            if (first.empty())
                first = r.stream;
            else
                EXPECT_TRUE(r.stream == first) << "another stream: " << r.stream.size() << " bytes, the first "
                                               << first.size();
        }
    }
}

} // namespace
