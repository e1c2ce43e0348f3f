/*
 * B frames through the decoder: the B decision under its settings, frame
 * threads, timestamps, the reference lists of B slices and what B frames
 * save.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "common/common.h"
#include "encoder/encoder.h"
#include "oracle.h"

namespace {

// One named variant of the encoder settings. The name only labels failures. The options are
// appended to a base list that the test keeps itself, so a case may repeat an option name the base
// list already holds.
struct Case
{
    const char *name;
    oracle::Options opts;
};

/* The share of intra macroblocks in B frames, from the "mb B" statistics
 * line ("mb B  I16..4:  1.0%  0.0%  2.0%  B16..8: ..."). */
double b_intra_share(const std::string &info)
{
    // find() gives the start of the label, so adding 13, the length of "mb B  I16..4:", puts
    // sscanf on the first percentage. A changed label needs a changed 13.
    const size_t at = info.find("mb B  I16..4:");
    // 100 stands for "could not tell". It lies above the limit the caller checks against, so a
    // missing or reworded statistics line fails the test instead of passing as no intra blocks.
    if (at == std::string::npos)
        return 100.0;
    double i16 = 0, i8 = 0, i4 = 0;
    // All three numbers must convert. The text "  1.0%  0.0%  2.0%" gives 1, 0 and 2, so the
    // function returns 3.
    if (sscanf(info.c_str() + at + 13, "%lf%% %lf%% %lf%%", &i16, &i8, &i4) != 3)
        return 100.0;
    return i16 + i8 + i4;
}

std::vector<oracle::Clip> b_clips()
{
    // With 12 frames the scene-cut clip shows each of its three pictures for 4 frames, which
    // leaves room for B frames between two cuts.
    return {
        oracle::motion_clip(oracle::Motion::SlowPan, 64, 48, 9),
        oracle::motion_clip(oracle::Motion::Objects, 80, 48, 9),
        oracle::motion_clip(oracle::Motion::SceneCuts, 64, 32, 12),
    };
}

/* Every clip decodes to the dump, holds B frames whose macroblocks are
 * mostly predicted, and the dump stays close to the source. */
void expect_b_frames_decode(const Case &c, const std::vector<oracle::Clip> &clips)
{
    for (const oracle::Clip &clip : clips)
    {
        /* B frames wherever the case lets the lookahead place them freely */
        oracle::Options opts = {{"qp", "26"}, {"bframes", "3"}, {"b-adapt", "0"}};
        // The case's options go after the base ones. For the case with 8 B frames the list then
        // holds bframes 3 first and bframes 8 later, and the case counts on the later entry
        // deciding.
        opts.insert(opts.end(), c.opts.begin(), c.opts.end());
        ovra_param_t p = oracle::params(opts);
        oracle::Result r = oracle::encode_and_check(p, clip);
        const std::string where = std::string(c.name) + " on " + clip.name;
        EXPECT_TRUE(r.ok()) << where << ": " << r.error;
        // Stricter than ok(), which does not look at the log: a mere warning from the library
        // fails the case too.
        EXPECT_EQ(r.log, "") << where;
        EXPECT_GT(r.psnr_y, 25.0) << where;
        // Without this a setting that quietly turned every frame into a P frame would still decode
        // and pass, with no B frame tested.
        EXPECT_GT(oracle::b_frames_of(r.info), 0) << where << "\n" << r.info;
        // Right after a cut a block may find nothing similar in its references, so a high intra
        // share is legitimate there. The clip's name alone decides this, so renaming the generated
        // clips changes which of them get the limit.
        if (clip.name.find("cuts") == std::string::npos)
        {
            EXPECT_LT(b_intra_share(r.info), 50.0) << where << "\n" << r.info;
        }
    }
}

// Runs each case on all three clips. The cases vary one area at a time (B placement, direct mode,
// references, motion search, partitions, entropy coding, interlacing) and also combine areas that
// meet in the same code, such as temporal direct with 16 references.
TEST(BFramesOracle, DecisionSettings)
{
    SKIP_WITHOUT_ORACLE();
    // The case called "defaults" adds nothing of its own, but still runs with the base list of
    // expect_b_frames_decode(): QP 26, 3 B frames and b-adapt 0.
    const std::vector<Case> cases = {
        {"defaults", {}},
        {"1 B-frame", {{"bframes", "1"}}},
        {"8 B-frames, b-adapt 0", {{"bframes", "8"}, {"b-adapt", "0"}}},
        {"16 B-frames, pyramid normal", {{"bframes", "16"}, {"b-pyramid", "normal"}, {"b-adapt", "1"}}},
        {"16 B-frames, 16 references, mixed, weightb", {{"bframes", "16"}, {"ref", "16"}, {"mixed-refs", ""}, {"weightb", ""}, {"b-pyramid", "strict"}}},
        {"pyramid none, b-adapt 2", {{"b-pyramid", "none"}, {"b-adapt", "2"}}},
        {"pyramid strict, b-adapt 2", {{"b-pyramid", "strict"}, {"b-adapt", "2"}, {"ref", "3"}}},
        {"direct none", {{"direct", "none"}}},
        {"direct spatial", {{"direct", "spatial"}, {"subme", "2"}}},
        {"direct temporal", {{"direct", "temporal"}, {"subme", "1"}}},
        {"direct auto", {{"direct", "auto"}}},
        {"direct auto, no RD", {{"direct", "auto"}, {"subme", "4"}}},
        {"no weightb, 16 references, mixed", {{"no-weightb", ""}, {"ref", "16"}, {"mixed-refs", ""}}},
        {"weightb, 16 references, temporal", {{"weightb", ""}, {"ref", "16"}, {"direct", "temporal"}, {"b-pyramid", "normal"}}},
        {"1 reference, no mixed references", {{"ref", "1"}, {"no-mixed-refs", ""}}},
        {"dia, merange 4, subme 0", {{"me", "dia"}, {"merange", "4"}, {"subme", "0"}}},
        {"hex, subme 3", {{"me", "hex"}, {"subme", "3"}}},
        {"umh, merange 64, subme 5", {{"me", "umh"}, {"merange", "64"}, {"subme", "5"}}},
        {"esa, merange 16, subme 6", {{"me", "esa"}, {"merange", "16"}, {"subme", "6"}}},
        {"esa, merange 64, subme 11", {{"me", "esa"}, {"merange", "64"}, {"subme", "11"}, {"ref", "2"}}},
        {"tesa, merange 16, subme 1", {{"me", "tesa"}, {"merange", "16"}, {"subme", "1"}}},
        {"tesa, merange 4, subme 7", {{"me", "tesa"}, {"merange", "4"}, {"subme", "7"}, {"ref", "2"}}},
        {"subme 8, trellis 2", {{"subme", "8"}, {"trellis", "2"}}},
        {"subme 9, psy off", {{"subme", "9"}, {"no-psy", ""}}},
        {"subme 10", {{"subme", "10"}, {"trellis", "2"}}},
        {"subme 11, partitions all", {{"subme", "11"}, {"partitions", "all"}}},
        {"partitions none", {{"partitions", "none"}}},
        {"no 8x8 transform", {{"no-8x8dct", ""}, {"partitions", "all"}}},
        {"CAVLC", {{"no-cabac", ""}}},
        {"CAVLC, no RD, 16 references", {{"no-cabac", ""}, {"subme", "5"}, {"ref", "16"}}},
        {"CAVLC, subme 9, direct auto", {{"no-cabac", ""}, {"subme", "9"}, {"direct", "auto"}}},
        {"interlaced", {{"interlaced", ""}, {"ref", "3"}, {"weightp", "0"}}},
        {"interlaced, CAVLC, temporal, no RD", {{"interlaced", ""}, {"no-cabac", ""}, {"direct", "temporal"}, {"subme", "5"}, {"weightp", "0"}}},
        {"adaptive quantisation 2", {{"aq-mode", "2"}, {"subme", "9"}}},
    };
    // The clips are generated once and passed by const reference, so every case encodes the same
    // samples.
    const std::vector<oracle::Clip> clips = b_clips();
    for (const Case &c : cases)
        expect_b_frames_decode(c, clips);
}

TEST(ThreadBFrames, FrameThreadsGiveTheSameStreamEveryRun)
{
    SKIP_WITHOUT_ORACLE();
    // At 96 lines the picture has only 6 macroblock rows, and the fast pan moves 3.25 lines a
    // frame. The thread counts below go past the number of rows, up to 8.
    const oracle::Clip clip = oracle::motion_clip(oracle::Motion::FastPan, 64, 96, 10);
    for (int threads : {1, 2, 3, 4, 6, 8})
    {
        ovra_param_t p = oracle::params({{"qp", "26"}, {"bframes", "3"}, {"b-pyramid", "normal"}, {"ref", "3"},
                                         {"threads", std::to_string(threads)}, {"direct", "auto"}});
        // Both runs use the same parameters and thread count. Streams are compared only within one
        // thread count, so different counts may give different streams.
        oracle::Result a = oracle::encode_and_check(p, clip);
        oracle::Result b = oracle::encode_and_check(p, clip);
        EXPECT_TRUE(a.ok()) << threads << " threads: " << a.error;
        EXPECT_EQ(a.log, "") << threads << " threads";
        EXPECT_GT(oracle::b_frames_of(a.info), 0) << threads << " threads";
        // Only the first run is checked against the decoder; equal bytes extend that result to the
        // second. Comparing inside EXPECT_TRUE keeps the stream's bytes out of the failure
        // message.
        EXPECT_TRUE(a.stream == b.stream) << threads << " threads: the streams of two runs differ";
    }
}

/* ---- reference lists of B slices ----------------------------------------------- */

/* The deblocking filter compares the reference indices of neighbouring
 * blocks of B slices where the standard compares pictures; that holds only
 * while no picture stands twice in the two lists.  Weighted duplicates
 * belong to P slices only. */
TEST(BFrameReferences, NoPictureStandsTwice)
{
    // The encoder is a zeroed structure that is never opened, filled with just the fields set
    // here. A list builder that comes to read another field will find zero or null in it until
    // this test sets it.
    ovra_encoder_t *h = (ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t));
    ovra_param_default(&h->param);
    h->param.analyse.i_weightp = 2;
    h->param.i_frameref = 16;
    h->param.i_log_level = OVRA_LOG_NONE;
    // Both limits exceed the 12 frames made below, so neither list has to be cut short to respect
    // them.
    h->frames.i_max_ref0 = 16;
    h->frames.i_max_ref1 = 16;
    std::vector<ovra_frame_t *> frames;
    for (int i = 0; i < 12; i++)
    {
        ovra_frame_t *f = (ovra_frame_t *)calloc(1, sizeof(ovra_frame_t));
        // The references stand at picture order counts 0, 4, 8 and so on up to 44, which leaves
        // gaps where a B picture can lie.
        f->i_poc = 4 * i;
        f->i_frame_num = i;
        f->i_type = OVRA_TYPE_P;
        f->i_reference_count = 1;
        frames.push_back(f);
        h->frames.references[i] = f;
    }
    h->sh.i_type = OVRA_SLICE_TYPE_B;
    // Each value falls between two references, so both directions have candidates: 2 has one
    // picture before it and eleven after, 18 has five and seven, 42 has eleven and one.
    for (int poc : {2, 18, 42})
    {
        ovra_encoder_reference_build_list(h, poc);
        std::vector<ovra_frame_t *> seen;
        for (int i = 0; i < h->i_ref0; i++)
            seen.push_back(h->ref_list0[i]);
        for (int i = 0; i < h->i_ref1; i++)
            seen.push_back(h->ref_list1[i]);
        EXPECT_GT(h->i_ref0, 0) << poc;
        EXPECT_GT(h->i_ref1, 0) << poc;
        // The structure starts zeroed, and 0 would be a valid index. Reading -1 therefore shows
        // that the builder itself recorded that there is no duplicate.
        EXPECT_EQ(h->mb.i_ref_blind_dupe, -1) << poc;
        // The lists were joined above, so comparing each pair finds a picture repeated within one
        // list as well as one that stands in both. Identity is the frame pointer; the order count
        // only serves the message.
        for (size_t i = 0; i < seen.size(); i++)
            for (size_t j = i + 1; j < seen.size(); j++)
                EXPECT_NE(seen[i], seen[j]) << "picture " << seen[i]->i_poc << " twice around " << poc;
    }
    for (ovra_frame_t *f : frames)
        free(f);
    free(h);
}

/* ---- timestamps ------------------------------------------------------------------ */

TEST(BFramesTimestamps, DtsIncreasesAndNeverPassesPts)
{
    // This test drives the encoder directly because oracle::Result carries no timestamps. Nothing
    // is decoded.
    const oracle::Clip clip = oracle::motion_clip(oracle::Motion::SlowPan, 64, 48, 40);
    const Case cases[] = {
        {"3 B-frames, pyramid normal", {{"bframes", "3"}, {"b-pyramid", "normal"}}},
        {"3 B-frames, pyramid strict", {{"bframes", "3"}, {"b-pyramid", "strict"}}},
        {"16 B-frames, pyramid normal", {{"bframes", "16"}, {"b-adapt", "0"}, {"b-pyramid", "normal"}}},
        {"16 B-frames, no pyramid", {{"bframes", "16"}, {"b-adapt", "0"}, {"b-pyramid", "none"}}},
    };
    for (const Case &c : cases)
    {
        // A keyframe interval of 25 in a clip of 40 frames forces a second keyframe, so the
        // timestamps are also checked across one.
        oracle::Options opts = {{"qp", "30"}, {"subme", "2"}, {"keyint", "25"}};
        opts.insert(opts.end(), c.opts.begin(), c.opts.end());
        ovra_param_t p = oracle::params(opts);
        p.i_log_level = OVRA_LOG_NONE;
        p.i_width = clip.width;
        p.i_height = clip.height;
        ovra_encoder_t *h = ovra_encoder_open(&p);
        ASSERT_NE(h, nullptr) << c.name;
        std::vector<int64_t> pts, dts;
        int b_frames = 0;
        ovra_picture_t pic_out;
        ovra_nal_t *nal;
        int i_nal;
        // Collects one output frame. The encode call is the argument, so pic_out is already filled
        // when the body reads it. A size of 0 means no frame came out yet and pic_out is left
        // unread. A failed ASSERT leaves only this lambda, not the test.
        auto take = [&](int size) {
            ASSERT_GE(size, 0) << c.name;
            if (size > 0)
            {
                pts.push_back(pic_out.i_pts);
                dts.push_back(pic_out.i_dts);
                b_frames += pic_out.i_type == OVRA_TYPE_B || pic_out.i_type == OVRA_TYPE_BREF;
            }
        };
        for (int n = 0; n < clip.frames; n++)
        {
            ovra_picture_t pic;
            ovra_picture_t pic_zero = {};
            pic = pic_zero;
            pic.img.i_csp = OVRA_CSP_I420;
            pic.img.i_plane = 3;
            const int w = clip.width, hh = clip.height;
            // The plane pointers of the picture are not const, hence the cast. All cases share the
            // clip, so its samples have to stay as they are.
            uint8_t *f = const_cast<uint8_t *>(clip.frame(n));
            pic.img.plane[0] = f;
            // The planes lie back to back as in Clip::frame_size(). At 64x48, Cb starts at 3072
            // and Cr at 3072 + 32 * 24 = 3840.
            pic.img.plane[1] = f + w * hh;
            pic.img.plane[2] = f + w * hh + (w / 2) * (hh / 2);
            pic.img.i_stride[0] = w;
            pic.img.i_stride[1] = pic.img.i_stride[2] = w / 2;
            pic.i_pts = n;
            take(ovra_encoder_encode(h, &nal, &i_nal, &pic, &pic_out));
        }
        // Passing no picture drains the frames still held for lookahead and reordering. Without
        // this loop the last frames would be missing and the count below would fail.
        while (ovra_encoder_delayed_frames(h))
            take(ovra_encoder_encode(h, &nal, &i_nal, nullptr, &pic_out));
        ovra_encoder_close(h);

        ASSERT_EQ((int)pts.size(), clip.frames) << c.name;
        EXPECT_GT(b_frames, 0) << c.name;
        // Frames arrive in coding order, so pts jumps back and forth while dts has to rise. For
        // example, pts 0, 4, 2, 1, 3 fits dts -2, -1, 0, 1, 2, whereas dts counted from 0 would
        // pass pts at the fourth frame, 3 against 1.
        for (size_t i = 0; i < pts.size(); i++)
        {
            EXPECT_LE(dts[i], pts[i]) << c.name << ", frame " << i;
            if (i)
            {
                EXPECT_LT(dts[i - 1], dts[i]) << c.name << ", frame " << i;
            }
        }
    }
}

} // namespace

/* ---- what B frames save ------------------------------------------------------------ */

/* Bits of the P-only encodes at the PSNR of the B encode, interpolated
 * between the two QPs that bracket it (log bits linear in PSNR). */
TEST(BFramesOracle, BFramesSaveBitsAtEqualQuality)
{
    SKIP_WITHOUT_ORACLE();
    /* Pans and fades gain most.  The textured objects over still noise and
     * the zoom gain least: their still or scaled areas cost the same either
     * way and the I frame dominates the objects clip. */
    const struct
    {
        oracle::Clip clip;
        // The fraction of bytes B frames must save: 0.10 asks for a tenth, 0.0 only that they cost
        // no more than P frames alone.
        double min_saving;
    } cases[] = {
        {oracle::motion_clip(oracle::Motion::SlowPan, 128, 96, 40), 0.10},
        {oracle::motion_clip(oracle::Motion::FastPan, 128, 96, 40), 0.10},
        {oracle::motion_clip(oracle::Motion::Fade, 128, 96, 40), 0.10},
        {oracle::motion_clip(oracle::Motion::Zoom, 128, 96, 40), 0.0},
        {oracle::motion_clip(oracle::Motion::Objects, 128, 96, 40), 0.0},
    };
    for (const auto &c : cases)
    {
        const oracle::Clip &clip = c.clip;
        oracle::Result b = oracle::encode_and_check(
            oracle::params({{"qp", "26"}, {"bframes", "3"}, {"b-adapt", "2"}, {"keyint", "250"}}), clip);
        ASSERT_TRUE(b.ok()) << clip.name << ": " << b.error;
        ASSERT_GT(oracle::b_frames_of(b.info), 0) << clip.name;

        /* P-only encodes from a QP above the B encode's downwards until one
         * is at least as good */
        double lo_psnr = 0, lo_bytes = 0, hi_psnr = 0, hi_bytes = 0;
        bool bracketed = false;
        // Each encode that is still worse replaces the lower end, so the bracket closes with the
        // last QP below the target and the first one at or above it. If QP 30 is already as good,
        // lo_bytes stays 0, the bracket never becomes valid and the assertion after the loop
        // reports it.
        for (int qp = 30; qp >= 18 && !bracketed; qp--)
        {
            oracle::Result p = oracle::encode_and_check(
                oracle::params({{"qp", std::to_string(qp)}, {"bframes", "0"}, {"keyint", "250"}}), clip);
            ASSERT_TRUE(p.ok()) << clip.name << " qp " << qp << ": " << p.error;
            if (p.psnr < b.psnr)
                lo_psnr = p.psnr, lo_bytes = (double)p.bytes;
            else
            {
                hi_psnr = p.psnr, hi_bytes = (double)p.bytes;
                bracketed = lo_bytes > 0;
            }
        }
        ASSERT_TRUE(bracketed) << clip.name << ": no pair of P-only QPs brackets " << b.psnr << " dB";
        // The bracket guarantees lo_psnr < b.psnr <= hi_psnr, so the divisor is positive and t
        // lies above 0 and at most at 1.
        const double t = (b.psnr - lo_psnr) / (hi_psnr - lo_psnr);
        // With 1000 bytes at 36 dB, 1210 at 37 dB and the B encode at 36.5 dB, t is 0.5 and the
        // result is sqrt(1000 * 1210) = 1100 bytes. A B encode of 990 bytes then saves 0.10.
        const double p_bytes = exp(log(lo_bytes) + t * (log(hi_bytes) - log(lo_bytes)));
        const double saving = 1.0 - (double)b.bytes / p_bytes;
        printf("%s: B frames %zu bytes at %.2f dB, P only %.0f bytes at the same PSNR (%.2f/%.2f dB): %.1f%% saved\n",
               clip.name.c_str(), b.bytes, b.psnr, p_bytes, lo_psnr, hi_psnr, 100 * saving);
        EXPECT_GE(saving, c.min_saving) << clip.name << "\n" << b.info;
    }
}
