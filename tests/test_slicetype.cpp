/*
 * Frame types as the lookahead decides them: keyframe interval, scene cuts
 * and flashes, the fixed, fast and path-search B-frame placement and the
 * B-pyramid, read back from the output pictures; every stream decodes to
 * the reconstruction dump.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <string>
#include <vector>

#include "ovra.h"
#include "oracle.h"

namespace {

const int W = 128, H = 96;

/* A smooth texture panned one pixel to the right per frame; scene 1 is an
 * unrelated pattern of diagonal stripes, also panned, whose samples are
 * all brighter than any of scene 0. */
uint8_t scene_sample(int scene, int p, int x, int y)
{
    // Chroma depends on the scene far more than on position: 108 to 111 in scene 0 and 158 to 161
    // in scene 1.
    if (p)
        return (uint8_t)(128 + (scene ? 30 : -20) + ((x + y) & 3));
    // The luma waves add up to at most 70 either way, so scene 0 stays within 20 to 160 and scene
    // 1, centred on 160, within 90 to 230. Nothing leaves the byte range, so the casts cannot
    // wrap.
    if (scene == 0)
        return (uint8_t)(90 + 50 * sin(x * 0.15) + 20 * cos(y * 0.1));
    return (uint8_t)(160 + 50 * sin(y * 0.16 + 1) + 20 * cos(x * 0.09));
}

/* scene_of(n): the scene shown in frame n */
oracle::Clip scene_clip(const std::string &name, int frames, int (*scene_of)(int))
{
    // Frame n shows column x + n of the scene at column x. Neighbouring frames are thus shifted
    // copies that motion search can match, until scene_of changes the scene.
    return oracle::pattern_clip(name, W, H, frames,
                                [=](int p, int x, int y, int n) { return scene_sample(scene_of(n), p, x + n, y); });
}

int one_scene(int) { return 0; }
// The comparison result, 0 or 1, serves directly as the scene number.
int cut_at_6(int n) { return n >= 6; }
int flash_at_6(int n) { return n == 6; }

/* Display-order types of an encode: I = IDR, i = other I, P, B = B used as
 * reference, b = B. */
struct Typed
{
    // One letter per frame in display order; a '.' left in place means that no picture with that
    // timestamp came out. The stream, in contrast, is in coding order.
    std::string types;
    std::string error;
    std::vector<uint8_t> stream;
};

char type_letter(int t)
{
    switch (t)
    {
    case OVRA_TYPE_IDR: return 'I';
    case OVRA_TYPE_I: return 'i';
    case OVRA_TYPE_P: return 'P';
    case OVRA_TYPE_BREF: return 'B';
    case OVRA_TYPE_B: return 'b';
    default: return '?';
    }
}

// Encodes the clip with automatic frame types and records what the encoder chose. The parameters
// are a copy, so the size and log level set here do not reach the caller. On failure, error is
// non-empty and the result may be partial.
Typed encode_types(ovra_param_t p, const oracle::Clip &clip)
{
    Typed r;
    p.i_width = clip.width;
    p.i_height = clip.height;
    p.i_log_level = OVRA_LOG_ERROR;
    ovra_encoder_t *h = ovra_encoder_open(&p);
    if (!h)
    {
        r.error = "open failed";
        return r;
    }
    r.types.assign((size_t)clip.frames, '.');
    ovra_picture_t pic, out;
    ovra_picture_alloc(&pic, OVRA_CSP_I420, clip.width, clip.height);
    ovra_nal_t *nal;
    int i_nal;
    // Handles the outcome of one encode call, which has already filled nal and out when this body
    // runs. A size of 0 means the frame is still held back. The NAL payloads are taken as one
    // contiguous block of size bytes starting at the first.
    auto take = [&](int size) {
        if (size < 0)
            r.error = "encode failed";
        if (size <= 0)
            return;
        r.stream.insert(r.stream.end(), nal[0].p_payload, nal[0].p_payload + size);
        // Pictures come out in coding order, so the timestamp, set to the frame index below, says
        // which letter to fill in.
        if (out.i_pts >= 0 && out.i_pts < clip.frames)
            r.types[(size_t)out.i_pts] = type_letter(out.i_type);
    };
    const size_t luma = (size_t)clip.width * clip.height, chroma = luma / 4;
    for (int i = 0; i < clip.frames && r.error.empty(); i++)
    {
        const uint8_t *src = clip.frame(i);
        // Copied row by row, because the picture's stride may be larger than the clip's width.
        for (int y = 0; y < clip.height; y++)
            memcpy(pic.img.plane[0] + y * pic.img.i_stride[0], src + (size_t)y * clip.width, (size_t)clip.width);
        for (int c = 0; c < 2; c++)
            for (int y = 0; y < clip.height / 2; y++)
                memcpy(pic.img.plane[1 + c] + y * pic.img.i_stride[1 + c],
                       src + luma + c * chroma + (size_t)y * (clip.width / 2), (size_t)clip.width / 2);
        pic.i_pts = i;
        pic.i_type = OVRA_TYPE_AUTO;
        take(ovra_encoder_encode(h, &nal, &i_nal, &pic, &out));
    }
    // Frames held back for lookahead and reordering are drained with a null picture until none
    // remain; an error ends the loop early.
    while (r.error.empty() && ovra_encoder_delayed_frames(h))
        take(ovra_encoder_encode(h, &nal, &i_nal, nullptr, &out));
    ovra_picture_clean(&pic);
    ovra_encoder_close(h);
    return r;
}

/* Runs of B frames in a type string never exceed the limit, and every run
 * is followed by an anchor. */
void expect_valid_groups(const std::string &types, int i_bframes)
{
    // Length of the current run of B frames. "IbBbP" reaches 3 and returns to 0 at the P, so it
    // passes with a limit of 3 and fails with 2.
    int run = 0;
    for (char c : types)
    {
        if (c == 'b' || c == 'B')
            run++;
        else
            run = 0;
        EXPECT_LE(run, i_bframes) << types;
    }
    EXPECT_EQ(run, 0) << "B frames at the end: " << types;
}

struct TypeCase
{
    const char *what;
    oracle::Options opts;
    int (*scene_of)(int);
    int frames;
    const char *expected;   /* exact types, or null: checked by the case's rule */
};

TEST(Slicetype, FrameTypesWhereTheRulesPlaceThem)
{
    if (!oracle::available())
        GTEST_SKIP() << "no decoder";
    const oracle::Options cqp = { { "qp", "26" }, { "threads", "1" } };
    const std::vector<TypeCase> cases = {
        { "keyframe interval, walk only", { { "bframes", "0" }, { "keyint", "5" }, { "scenecut", "0" } }, one_scene,
          12, "IPPPPIPPPPIP" },
        { "keyframe interval, analysed", { { "bframes", "0" }, { "keyint", "5" } }, one_scene, 12, "IPPPPIPPPPIP" },
        { "fixed B frames", { { "bframes", "2" }, { "b-adapt", "0" }, { "b-pyramid", "none" } }, one_scene, 12,
          "IbbPbbPbbPbP" },
        { "fixed B frames without analysis",
          { { "bframes", "2" }, { "b-adapt", "0" }, { "b-pyramid", "none" }, { "scenecut", "0" } }, one_scene, 12,
          "IbbPbbPbbPbP" },
        { "B-pyramid", { { "bframes", "3" }, { "b-adapt", "0" }, { "b-pyramid", "normal" } }, one_scene, 9,
          "IbBbPbBbP" },
        { "cut after min-keyint: IDR", { { "bframes", "0" }, { "keyint", "30" }, { "min-keyint", "3" } }, cut_at_6,
          12, "IPPPPPIPPPPP" },
        { "cut before min-keyint: I", { { "bframes", "0" }, { "keyint", "30" }, { "min-keyint", "10" } }, cut_at_6,
          12, "IPPPPPiPPPPP" },
        { "no-scenecut", { { "bframes", "0" }, { "keyint", "30" }, { "min-keyint", "3" }, { "no-scenecut", "1" } },
          cut_at_6, 12, "IPPPPPPPPPPP" },
        { "cut with fast B", { { "bframes", "3" }, { "b-adapt", "1" }, { "keyint", "30" }, { "min-keyint", "3" } },
          cut_at_6, 12, nullptr },
        { "cut with path search",
          { { "bframes", "3" }, { "b-adapt", "2" }, { "keyint", "30" }, { "min-keyint", "3" } }, cut_at_6, 12,
          nullptr },
        { "flash with path search", { { "bframes", "3" }, { "b-adapt", "2" }, { "keyint", "30" }, { "min-keyint", "3" } },
          flash_at_6, 12, nullptr },
        { "fast B on a pan", { { "bframes", "3" }, { "b-adapt", "1" } }, one_scene, 12, nullptr },
        { "path search on a pan", { { "bframes", "3" }, { "b-adapt", "2" }, { "b-pyramid", "normal" } }, one_scene,
          12, nullptr },
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        oracle::Options opts = cqp;
        opts.insert(opts.end(), c.opts.begin(), c.opts.end());
        ovra_param_t p = oracle::params(opts);
        oracle::Clip clip = scene_clip(std::string("slicetype_") + std::to_string(c.frames), c.frames, c.scene_of);
        Typed t = encode_types(p, clip);
        // Fatal, because a failed open leaves the type string empty and it is indexed below.
        ASSERT_EQ(t.error, "");
        if (c.expected)
        {
            EXPECT_EQ(t.types, c.expected);
        }
        else
        {
            expect_valid_groups(t.types, p.i_bframes);
            EXPECT_EQ(t.types[0], 'I') << t.types;
            if (c.scene_of == cut_at_6)
            {
                EXPECT_TRUE(t.types[6] == 'I' || t.types[6] == 'i') << t.types;
            }
            else
            {
                EXPECT_EQ(t.types.find_first_of("Ii", 1), std::string::npos) << t.types;
            }
            if (c.scene_of == one_scene)
            {
                EXPECT_NE(t.types.find_first_of("bB"), std::string::npos) << "no B frame placed: " << t.types;
            }
        }

        oracle::Result r = oracle::encode_and_check(p, clip);
        EXPECT_TRUE(r.ok()) << r.error << r.log;
        // Ties the two encodes together: the stream that was decoded and checked is the same one
        // the types were read from.
        EXPECT_EQ(r.stream, t.stream) << "the same settings gave another stream";
    }
}

/* A fade to black: explicit weights are chosen, take fewer bits than none,
 * and the stream decodes. */
TEST(Slicetype, WeightedPredictionOfAFade)
{
    if (!oracle::available())
        GTEST_SKIP() << "no decoder";
    oracle::Clip fade = oracle::pattern_clip("slicetype_fade", W, H, 8, [](int p, int x, int y, int n) {
        // The gain falls from 1.0 at frame 0 to 0.3 at frame 7. The scene is sampled without a
        // pan, so brightness is the one thing that changes.
        const double gain = 1.0 - n / 10.0;
        if (p)
            return (uint8_t)(128 + (scene_sample(0, p, x, y) - 128) * gain);
        return (uint8_t)lrint(scene_sample(0, 0, x, y) * gain);
    });
    size_t bytes[3] = { 0, 0, 0 };
    for (const char *weightp : { "0", "1", "2" })
    {
        SCOPED_TRACE(std::string("weightp ") + weightp);
        ovra_param_t p = oracle::params({ { "qp", "26" }, { "bframes", "0" }, { "weightp", weightp } });
        oracle::Result r = oracle::encode_and_check(p, fade);
        EXPECT_TRUE(r.ok()) << r.error << r.log;
        // Sizes are stored under the weightp value, so 0 and 2 can be compared after the loop.
        bytes[atoi(weightp)] = r.bytes;
        if (std::string(weightp) == "2")
        {
            size_t at = r.info.find("Weighted P-Frames: Y:");
            ASSERT_NE(at, std::string::npos) << r.info;
            // The share of weighted P frames is read from the encoder's log text, as the number
            // following the label; more than half must use weights.
            EXPECT_GT(atof(r.info.c_str() + at + strlen("Weighted P-Frames: Y:")), 50.0) << r.info;
        }
    }
    EXPECT_LT(bytes[2], bytes[0]) << "the weights do not pay";
    /* a picture without any change of brightness gets no weights */
    ovra_param_t p = oracle::params({ { "qp", "26" }, { "bframes", "0" }, { "weightp", "2" } });
    oracle::Result r = oracle::encode_and_check(p, scene_clip("slicetype_still", 6, one_scene));
    EXPECT_TRUE(r.ok()) << r.error << r.log;
    size_t at = r.info.find("Weighted P-Frames: Y:");
    ASSERT_NE(at, std::string::npos) << r.info;
    EXPECT_EQ(atof(r.info.c_str() + at + strlen("Weighted P-Frames: Y:")), 0.0) << r.info;
}

/* The lookahead thread and frame threads decide and code the same way in
 * every run. */
TEST(ThreadSlicetype, LookaheadAndFrameThreadsAreRepeatable)
{
    if (!oracle::available())
        GTEST_SKIP() << "no decoder";
    ovra_param_t p = oracle::params({ { "qp", "26" },
                                      { "threads", "4" },
                                      { "bframes", "3" },
                                      { "b-adapt", "2" },
                                      { "weightp", "2" },
                                      { "keyint", "30" },
                                      { "min-keyint", "3" } });
    // Guards the purpose of the test: with another thread count the runs below would say nothing
    // about frame threads.
    ASSERT_EQ(p.i_threads, 4);
    oracle::Clip clip = scene_clip("slicetype_threads", 14, cut_at_6);
    // This run is the reference for the repeats. The cut at frame 6 gives the path search a real
    // decision to make while the threads are running.
    Typed first = encode_types(p, clip);
    ASSERT_EQ(first.error, "");
    expect_valid_groups(first.types, 3);
    EXPECT_TRUE(first.types[6] == 'I' || first.types[6] == 'i') << first.types;
    for (int run = 0; run < 2; run++)
    {
        Typed again = encode_types(p, clip);
        EXPECT_EQ(again.types, first.types);
        // Compared inside EXPECT_TRUE so that a mismatch prints the run number instead of dumping
        // both streams.
        EXPECT_TRUE(again.stream == first.stream) << "run " << run << " gave another stream";
    }
    // Equal runs could still be equally wrong, so the same settings are also decoded and checked.
    oracle::Result r = oracle::encode_and_check(p, clip);
    EXPECT_TRUE(r.ok()) << r.error << r.log;
}

} // namespace
