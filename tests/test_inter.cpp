/*
 * P frames end to end: streams with motion-compensated macroblocks, decoded
 * by FFmpeg's H.264 decoder, must equal the encoder's reconstruction bit for
 * bit (see oracle.h) in every setting of the P decision, and must compress
 * moving pictures far better than intra coding does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oracle.h"

namespace {

/* Every frame but the first forced to P. */
int all_p(int n) { return n ? OVRA_TYPE_P : OVRA_TYPE_AUTO; }

/* NAL unit types of an Annex B stream, in order. */
std::vector<int> nal_types(const std::vector<uint8_t> &s)
{
    // The scan looks for the three-byte start code 00 00 01 and takes the byte behind it as the
    // NAL header. A four-byte code 00 00 00 01 matches too, one position later. H.264 escapes this
    // pattern inside payloads, so a match is a real unit boundary.
    std::vector<int> types;
    // Adding to i instead of subtracting from size() keeps the bound right for short input: size()
    // is unsigned, and size() - 3 would wrap on an empty stream. A stream of fewer than four bytes
    // gives an empty list.
    for (size_t i = 0; i + 3 < s.size(); i++)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
        {
            // The low five bits hold the unit type, the upper three the forbidden bit and the
            // reference priority: 0x65 & 31 is 5, an IDR slice, and 0x67 & 31 is 7, a sequence
            // parameter set.
            types.push_back(s[i + 3] & 31);
            // Together with the loop's own increment this moves on four bytes, past the start code
            // and the header.
            i += 3;
        }
    return types;
}

// Forces one type on every frame, the first included, and then reads the unit types of the stream
// to see that exactly one leading slice unit is IDR.
TEST(InterPipeline, FirstFrameIsIdrWhateverTypeIsForced)
{
    SKIP_WITHOUT_ORACLE();
    const oracle::Clip clip = oracle::motion_clip(oracle::Motion::SlowPan, 48, 32, 3);
    for (int forced : {OVRA_TYPE_P, OVRA_TYPE_I})
    {
        ovra_param_t p = oracle::params({{"qp", "26"}, {"bframes", "0"}});
        // Unlike all_p, this callback ignores the frame number, so frame 0 also gets the forced
        // type and the encoder has to override it.
        oracle::Result r = oracle::encode_and_check(p, clip, [&](int) { return forced; });
        EXPECT_TRUE(r.ok()) << "forced " << forced << ": " << r.error;
        std::vector<int> types = nal_types(r.stream);
        /* parameter sets, then the IDR slice; the rest are non-IDR slices */
        ASSERT_GE(types.size(), 3u);
        size_t i = 0;
        // Units that may stand before the first slice are passed over in whatever order they come:
        // 7 and 8 are the sequence and picture parameter sets, 6 is SEI and 9 the access unit
        // delimiter.
        while (i < types.size() && (types[i] == 7 || types[i] == 8 || types[i] == 6 || types[i] == 9))
            i++;
        // Fatal on purpose: types[i] is read next and would be out of range if the stream held no
        // slice.
        ASSERT_LT(i, types.size());
        EXPECT_EQ(types[i], 5) << "forced " << forced;
        for (size_t k = i + 1; k < types.size(); k++)
            EXPECT_NE(types[k], 5) << "forced " << forced << ": a second IDR slice at unit " << k;
        // The override has to be reported, so this test demands a log message where
        // expect_p_frames_decode demands an empty log.
        EXPECT_NE(r.log.find("is not compatible with keyframe interval"), std::string::npos) << r.log;
    }
}

} // namespace

namespace {

// One row of a settings table. The name only labels failures; the options are added to the base
// options of the test that runs the row.
struct Case
{
    const char *name;
    oracle::Options opts;
};

/* Every clip decodes to the dump without warnings, holds P macroblocks,
 * and the dump stays close to the source. */
void expect_p_frames_decode(const Case &c, const std::vector<oracle::Clip> &clips, double min_psnr = 25.0)
{
    for (const oracle::Clip &clip : clips)
    {
        oracle::Options opts = {{"qp", "26"}, {"bframes", "0"}};
        // The case's options go behind the base ones, so a case may name an option again:
        // "lossless" yields qp 26, bframes 0, qp 0 and counts on the later qp taking effect.
        opts.insert(opts.end(), c.opts.begin(), c.opts.end());
        ovra_param_t p = oracle::params(opts);
        oracle::Result r = oracle::encode_and_check(p, clip, all_p);
        EXPECT_TRUE(r.ok()) << c.name << " on " << clip.name << " " << clip.width << "x" << clip.height << ": "
                            << r.error;
        EXPECT_EQ(r.log, "") << c.name << " on " << clip.name;
        // r.ok() compares decoder and encoder with each other, so both could agree on a ruined
        // picture. The PSNR floor ties the result to the source.
        EXPECT_GT(r.psnr_y, min_psnr) << c.name << " on " << clip.name;
    }
}

/* Small clips with real motion, and the flat and checkerboard extremes. */
std::vector<oracle::Clip> motion_clips(int frames)
{
    // Scene cuts get twice the frames of the others. The 40x24 checkerboard is no multiple of 16
    // either way, so its last macroblock column and row are partly padding.
    return {
        oracle::motion_clip(oracle::Motion::SlowPan, 64, 48, frames),
        oracle::motion_clip(oracle::Motion::FastPan, 80, 48, frames),
        oracle::motion_clip(oracle::Motion::Zoom, 64, 64, frames),
        oracle::motion_clip(oracle::Motion::Objects, 96, 48, frames),
        oracle::motion_clip(oracle::Motion::Fade, 48, 48, frames),
        oracle::motion_clip(oracle::Motion::SceneCuts, 64, 32, 2 * frames),
        oracle::flat_clip(48, 32, frames, 40, 100, 200),
        oracle::checkerboard_clip(48, 32, frames, 1),
        oracle::checkerboard_clip(40, 24, frames, 3),
    };
}

// Runs each settings row over the whole clip set. The checks in the helper are non-fatal, so a
// failing combination is reported by name and the rest of the table still runs.
TEST(InterOracle, DecisionSettings)
{
    SKIP_WITHOUT_ORACLE();
    const std::vector<Case> cases = {
        {"defaults", {}},
        {"1 reference", {{"ref", "1"}}},
        {"16 references", {{"ref", "16"}}},
        {"partitions none", {{"partitions", "none"}}},
        {"partitions p8x8", {{"partitions", "p8x8"}}},
        {"partitions all", {{"partitions", "all"}}},
        {"partitions all, 8x8 transform", {{"partitions", "all"}, {"8x8dct", "1"}}},
        {"subme 0", {{"subme", "0"}, {"partitions", "all"}}},
        {"subme 1", {{"subme", "1"}, {"partitions", "all"}}},
        {"subme 2", {{"subme", "2"}, {"partitions", "all"}}},
        {"subme 3", {{"subme", "3"}}},
        {"subme 4", {{"subme", "4"}}},
        {"subme 5", {{"subme", "5"}, {"partitions", "all"}}},
        /* rate-distortion decisions, refinement and merged halves */
        {"subme 6", {{"subme", "6"}, {"partitions", "all"}}},
        {"subme 8", {{"subme", "8"}, {"partitions", "all"}, {"8x8dct", "1"}}},
        {"subme 9, trellis 2", {{"subme", "9"}, {"trellis", "2"}, {"ref", "3"}}},
        {"diamond", {{"me", "dia"}}},
        {"hexagon", {{"me", "hex"}, {"subme", "5"}}},
        {"uneven multi-hexagon", {{"me", "umh"}, {"partitions", "all"}}},
        {"exhaustive", {{"me", "esa"}, {"merange", "8"}, {"partitions", "all"}}},
        {"exhaustive by SATD", {{"me", "tesa"}, {"merange", "8"}, {"ref", "2"}}},
        {"merange 4", {{"merange", "4"}}},
        {"merange 64", {{"merange", "64"}, {"me", "hex"}}},
        {"no mixed references", {{"no-mixed-refs", ""}, {"ref", "3"}, {"partitions", "all"}}},
        {"no fast skip", {{"no-fast-pskip", ""}}},
        {"no fast skip, subme 1", {{"no-fast-pskip", ""}, {"subme", "1"}}},
        {"no chroma search", {{"no-chroma-me", ""}, {"partitions", "all"}}},
        {"weightp 0", {{"weightp", "0"}}},
        {"weightp 1", {{"weightp", "1"}, {"ref", "3"}}},
        {"weightp 2", {{"weightp", "2"}, {"ref", "3"}, {"partitions", "all"}}},
        {"noise reduction 500", {{"nr", "500"}}},
        {"noise reduction 500, 8x8 transform", {{"nr", "500"}, {"8x8dct", "1"}}},
        {"CAVLC", {{"no-cabac", ""}}},
        {"CAVLC, partitions all, 8x8 transform", {{"no-cabac", ""}, {"partitions", "all"}, {"8x8dct", "1"}}},
        {"CAVLC, one reference for all 8x8", {{"no-cabac", ""}, {"no-mixed-refs", ""}, {"partitions", "all"}}},
        {"intra refresh", {{"intra-refresh", ""}, {"keyint", "4"}, {"ref", "1"}}},
        {"intra refresh without psychovisual coding", {{"intra-refresh", ""}, {"keyint", "4"}, {"ref", "1"}, {"no-psy", ""}}},
        {"lossless", {{"qp", "0"}}},
        {"qp 51", {{"qp", "51"}}},
    };
    const std::vector<oracle::Clip> clips = motion_clips(4);
    // The size test comes first because "defaults" has no options and opts[0] must not be read
    // there. Only the value of the first option is looked at, so a row for QP 51 must list qp
    // first to get the lower floor of 10 dB.
    for (const Case &c : cases)
        expect_p_frames_decode(c, clips, c.opts.size() && c.opts[0].second == std::string("51") ? 10.0 : 25.0);
}

TEST(InterOracle, LosslessDecodesToTheSource)
{
    SKIP_WITHOUT_ORACLE();
    /* a skip or an uncoded macroblock is lossless only where the prediction
     * is the source itself */
    std::vector<oracle::Clip> clips = motion_clips(3);
    /* a still picture where single samples change by one: quantisation
     * would lose the change, the skip must not */
    clips.push_back(oracle::pattern_clip("flicker", 48, 32, 3, [](int p, int x, int y, int n) {
        // Luma is a ramp that wraps at 256, chroma is flat at 110 and 160. The added one moves
        // with n: sample (0,0) of luma is 41 in frame 0 and 40 in frames 1 and 2, since only n = 0
        // makes the sum divisible by 23.
        return (uint8_t)((p ? 60 + 50 * p : 40 + 5 * x + 3 * y) + ((x * 7 + y * 3 + n) % 23 == 0));
    }));
    for (const oracle::Clip &clip : clips)
        for (const char *subme : {"1", "5"})
        {
            ovra_param_t p = oracle::params({{"qp", "0"}, {"bframes", "0"}, {"subme", subme}});
            oracle::Result r = oracle::encode_and_check(p, clip, all_p);
            EXPECT_TRUE(r.ok()) << clip.name << " subme " << subme << ": " << r.error;
            // A matching decode only shows that encoder and decoder agree; this count compares
            // with the source, which a wrongly chosen skip would fail.
            EXPECT_EQ(r.source_mismatches, 0) << clip.name << " subme " << subme;
        }
}

TEST(InterOracle, FieldCoding)
{
    SKIP_WITHOUT_ORACLE();
    /* field macroblocks choose among both fields of every reference frame,
     * so even one reference frame codes a reference index */
    const std::vector<Case> cases = {
        {"interlaced, 1 reference", {{"interlaced", ""}, {"ref", "1"}, {"weightp", "0"}}},
        {"interlaced, 3 references", {{"interlaced", ""}, {"ref", "3"}, {"weightp", "0"}, {"partitions", "all"}}},
        {"bff, 2 references, 8x8 transform", {{"bff", ""}, {"ref", "2"}, {"weightp", "0"}, {"8x8dct", "1"}}},
        {"interlaced, 2 frame threads", {{"interlaced", ""}, {"ref", "2"}, {"weightp", "0"}, {"threads", "2"}}},
        {"interlaced CAVLC, 1 reference", {{"interlaced", ""}, {"ref", "1"}, {"weightp", "0"}, {"no-cabac", ""}}},
        {"interlaced, 3 slices", {{"interlaced", ""}, {"ref", "2"}, {"weightp", "0"}, {"slices", "3"}}},
    };
    // Field coding works on macroblock pairs of 32 rows. The heights 64 and 32 fill whole pairs,
    // while 48 is three macroblock rows and leaves the last pair half padding.
    const std::vector<oracle::Clip> clips = {
        oracle::motion_clip(oracle::Motion::SlowPan, 64, 64, 4),
        oracle::motion_clip(oracle::Motion::Objects, 80, 48, 4),
        oracle::flat_clip(48, 32, 3, 120, 90, 160),
    };
    for (const Case &c : cases)
        expect_p_frames_decode(c, clips);
}

// Encodes every combination twice with the same parameters and compares the bytes, so a decision
// that hangs on thread timing shows up as a difference even when both streams decode correctly.
TEST(ThreadInterOracle, SameStreamEveryRun)
{
    SKIP_WITHOUT_ORACLE();
    const std::vector<Case> cases = {
        {"1 thread", {{"threads", "1"}}},
        {"2 frame threads", {{"threads", "2"}, {"ref", "3"}}},
        {"3 frame threads, 16 references", {{"threads", "3"}, {"ref", "16"}}},
        {"4 frame threads, weightp 2", {{"threads", "4"}, {"weightp", "2"}, {"ref", "3"}}},
        {"8 frame threads", {{"threads", "8"}, {"partitions", "all"}}},
        {"5 frame threads, lookahead thread", {{"threads", "5"}, {"sync-lookahead", "4"}}},
        {"3 slice threads", {{"threads", "3"}, {"sliced-threads", ""}}},
        {"2 slice threads, noise reduction", {{"threads", "2"}, {"sliced-threads", ""}, {"nr", "500"}}},
    };
    /* slice threads take at least 64 rows each */
    const std::vector<oracle::Clip> clips = {
        oracle::motion_clip(oracle::Motion::FastPan, 48, 192, 7),
        oracle::motion_clip(oracle::Motion::Objects, 32, 128, 7),
    };
    for (const Case &c : cases)
        for (const oracle::Clip &clip : clips)
        {
            oracle::Options opts = {{"qp", "26"}, {"bframes", "0"}};
            opts.insert(opts.end(), c.opts.begin(), c.opts.end());
            ovra_param_t p = oracle::params(opts);
            oracle::Result a = oracle::encode_and_check(p, clip, all_p);
            oracle::Result b = oracle::encode_and_check(p, clip, all_p);
            EXPECT_TRUE(a.ok()) << c.name << " on " << clip.name << ": " << a.error;
            EXPECT_EQ(a.log, "") << c.name << " on " << clip.name;
            // Since the first stream has been checked against the decoder, equality carries that
            // result over to the second. Comparing inside EXPECT_TRUE keeps the stream bytes out
            // of the failure message.
            EXPECT_TRUE(a.stream == b.stream) << c.name << " on " << clip.name << ": the streams of two runs differ";
        }
}

/* The slowly panning clip at QP 26: P frames against intra coding. */
TEST(InterOracle, PFramesCompressASlowPan)
{
    SKIP_WITHOUT_ORACLE();
    const oracle::Clip clip = oracle::motion_clip(oracle::Motion::SlowPan, 176, 144, 10);
    /* every frame at QP 26: no I-frame offset; the frame types are the
     * encoder's own */
    oracle::Result inter =
        oracle::encode_and_check(oracle::params({{"qp", "26"}, {"ipratio", "1"}, {"bframes", "0"}}), clip);
    // A keyframe interval of 1 makes every frame intra, with the same QP and ratio as the other
    // run, so the two differ in prediction and not in quantiser settings.
    oracle::Result intra = oracle::encode_and_check(oracle::params({{"qp", "26"}, {"ipratio", "1"}, {"keyint", "1"}}), clip);
    // Fatal, because sizes and PSNR of a failed encode would make the comparisons below
    // meaningless.
    ASSERT_TRUE(inter.ok()) << inter.error;
    ASSERT_TRUE(intra.ok()) << intra.error;
    // Ten frames must give one intra frame and nine P frames. The space after the 9 keeps a longer
    // number such as 90 from matching.
    EXPECT_NE(inter.info.find("frame P:9 "), std::string::npos) << inter.info;
    // Multiplying avoids the rounding of an integer division: with 30000 intra bytes, the P stream
    // may take at most 10000.
    EXPECT_LE(3 * inter.bytes, intra.bytes) << "P frames " << inter.bytes << " bytes, intra " << intra.bytes;
    // Guards the size check: the saving must not be bought with more than half a dB of quality.
    EXPECT_GT(inter.psnr, intra.psnr - 0.5) << "P frames " << inter.psnr << " dB, intra " << intra.psnr;
}

} // namespace
