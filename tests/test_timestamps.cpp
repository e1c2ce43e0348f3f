/* test_timestamps.cpp: the timestamps the encoder returns, with B-frames and frame threads. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "oracle.h"

namespace {

// Timestamps of one returned picture, in units of the input pts, which here is the frame index.
// They are kept in the order the encoder returns them, so dts can be compared between neighbours
// while pts may jump back and forth with B-frames.
struct Stamp
{
    int64_t pts, dts;
    bool operator==(const Stamp &o) const { return pts == o.pts && dts == o.dts; }
};

/* Encodes the clip through the library and collects pts and dts of every
 * returned picture. */
std::vector<Stamp> encode_stamps(ovra_param_t p, const oracle::Clip &clip, std::string &error)
{
    std::vector<Stamp> stamps;
    // The clip decides the picture size, replacing whatever the caller's parameters hold.
    p.i_width = clip.width;
    p.i_height = clip.height;
    p.i_log_level = OVRA_LOG_NONE;
    ovra_encoder_t *h = ovra_encoder_open(&p);
    if (!h) {
        // The error string is the failure signal: the returned vector is empty here and may be
        // partly filled when a later encode call fails.
        error = "the encoder did not open";
        return stamps;
    }
    ovra_picture_t pic, out;
    memset(&pic, 0, sizeof(pic));
    pic.img.i_csp = OVRA_CSP_I420;
    pic.img.i_plane = 3;
    pic.img.i_stride[0] = clip.width;
    pic.img.i_stride[1] = pic.img.i_stride[2] = clip.width / 2;
    ovra_nal_t *nal;
    int n;
    // Runs one pass more than there are frames. For 40 frames, i = 0 to 39 each submit a picture,
    // and i = 40 leaves the input null to flush the encoder.
    for (int i = 0; i <= clip.frames; i++) {
        ovra_picture_t *in = nullptr;
        if (i < clip.frames) {
            uint8_t *f = const_cast<uint8_t *>(clip.frame(i));
            pic.img.plane[0] = f;
            // The planes lie back to back in 4:2:0. At 64x48 luma takes 3072 bytes, so the chroma
            // planes start at offsets 3072 and 3840.
            pic.img.plane[1] = f + clip.width * clip.height;
            pic.img.plane[2] = pic.img.plane[1] + clip.width * clip.height / 4;
            pic.i_pts = i;
            pic.i_type = OVRA_TYPE_AUTO;
            in = &pic;
        }
        // With a picture the body runs once. On the flush pass it repeats until no delayed frames
        // remain, otherwise the pictures still held back would be missing from the result.
        do {
            int size = ovra_encoder_encode(h, &nal, &n, in, &out);
            if (size < 0) {
                error = "encode failed";
                ovra_encoder_close(h);
                return stamps;
            }
            // A size of zero means the call returned no picture, so there is no timestamp to
            // record.
            if (size > 0)
                stamps.push_back({out.i_pts, out.i_dts});
        } while (!in && ovra_encoder_delayed_frames(h) > 0);
    }
    ovra_encoder_close(h);
    return stamps;
}

} // namespace

/* DTS strictly rises and never passes PTS, with B-pyramids and long B runs,
 * and frame threads return the same timestamps as one thread. */
TEST(ThreadTimestamps, DtsRisesAndNeverPassesPtsWithFrameThreads)
{
    const oracle::Clip clip = oracle::motion_clip(oracle::Motion::SlowPan, 64, 48, 40);
    struct Case
    {
        oracle::Options opts;
        int b_dts_compress;     /* as the FLV output asks */
    } cases[] = {
        { { { "qp", "26" }, { "bframes", "3" }, { "b-pyramid", "normal" } }, 0 },
        { { { "qp", "26" }, { "bframes", "3" }, { "b-pyramid", "strict" }, { "b-adapt", "0" } }, 0 },
        { { { "qp", "26" }, { "bframes", "16" }, { "b-adapt", "0" }, { "b-pyramid", "normal" } }, 0 },
        { { { "qp", "26" }, { "bframes", "2" }, { "b-pyramid", "none" } }, 0 },
        { { { "qp", "26" }, { "bframes", "3" }, { "b-pyramid", "normal" } }, 1 },
    };
    for (const Case &c : cases) {
        const oracle::Options &set = c.opts;
        std::string name = c.b_dts_compress ? "dts-compress " : "";
        for (auto &o : set)
            name += o.first + "=" + o.second + " ";
        // Holds the result of the first thread count, so "1" must stay at the head of the list
        // below.
        std::vector<Stamp> single;
        for (const char *threads : { "1", "2", "4", "7" }) {
            SCOPED_TRACE(name + "threads=" + threads);
            oracle::Options opts = set;
            opts.push_back({ "threads", threads });
            std::string error;
            ovra_param_t p = oracle::params(opts);
            p.b_dts_compress = c.b_dts_compress;
            std::vector<Stamp> stamps = encode_stamps(p, clip, error);
            ASSERT_TRUE(error.empty()) << error;
            // One stamp per input frame. This also guarantees a non-empty vector, so the reference
            // is stored only on the first pass.
            ASSERT_EQ((int)stamps.size(), clip.frames);
            for (size_t i = 0; i < stamps.size(); i++) {
                EXPECT_LE(stamps[i].dts, stamps[i].pts) << "frame " << i;
                // The first stamp has no predecessor, and i - 1 would wrap.
                if (i) {
                    EXPECT_GT(stamps[i].dts, stamps[i - 1].dts) << "frame " << i;
                }
            }
            if (single.empty())
                single = stamps;
            else
                EXPECT_TRUE(stamps == single) << "timestamps differ from one thread's";
        }
    }
}
