/* Encoding through the program, checked with the test decoder.  These tests
 * skip while the library cannot open an encoder or code a picture. */
#include <gtest/gtest.h>

#include <math.h>
#include <stdarg.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "frontend.h"
#include "test_cli_decode.h"
#include "test_cli_util.h"

using namespace cli_test;

namespace {

/* The runs use constant QP, the rate control that a build has first; a
 * --qp given later on a command line takes its place. */
std::vector<std::string> with_qp(std::vector<std::string> args)
{
    // The pair goes in front, so an option in args comes after it and can take its place: {
    // "--qp", "12" } becomes --qp 26 --qp 12, and the run codes at 12. args is taken by value, so
    // the caller's list keeps its contents.
    args.insert(args.begin(), { "--qp", "26" });
    return args;
}

// Runs the program to its end and hands back its exit status, standard output and standard error.
// The two-pass runs at the end call run_ovra themselves, because they code at a bitrate and must
// not get the constant QP in front.
RunResult encode(const TempDir &dir, const std::vector<std::string> &args, const std::string &stdin_file = "")
{
    return run_ovra(dir, with_qp(args), stdin_file);
}

// A run that stays under the test's control while it works: the test feeds its standard input, can
// send it a signal and collects the status with wait(). The tests use it for pipes and interrupts,
// and encode() where a finished run is enough. With pipe_stdout the test holds the read end of the
// child's standard output in out_fd.
struct EncodeChild : Child
{
    EncodeChild(const TempDir &dir, const std::vector<std::string> &args, bool pipe_stdout = false)
        : Child(dir, with_qp(args), pipe_stdout)
    {
    }
};

/* What the library said, and which step failed, when the check below
 * found that it cannot encode. */
std::string encoder_failure;

// The log callback that encoder_works() installs. It formats a message of the library and adds it
// to encoder_failure, which REQUIRE_ENCODER prints when the probe has failed.
void note_library_log(void *, int level, const char *fmt, va_list arg)
{
    // vsnprintf cuts a longer message to 511 characters and still ends it with a null byte, so the
    // append below reads a whole string.
    char line[512];
    vsnprintf(line, sizeof(line), fmt, arg);
    // Levels are compared as numbers: a message whose level is above OVRA_LOG_WARNING is dropped,
    // so that informational text does not bury the reason for a failure.
    if (level <= OVRA_LOG_WARNING)
        encoder_failure += line;
}

/* Whether the library can open an encoder at constant QP and code a
 * picture with it, with CABAC or with CAVLC. */
bool encoder_works(int b_cabac = 1)
{
    // One slot for CAVLC (index 0) and one for CABAC (index 1): -1 is not tried yet, 0 is failed,
    // 1 is works. The slots are static, so a mode is probed once in the process, and later tests
    // get the stored answer together with the text already in encoder_failure. b_cabac is used as
    // the index and must be 0 or 1.
    static int state[2] = { -1, -1 };
    if (state[b_cabac] < 0) {
        // Counts as failed until a picture has been coded. The branches for a failed open and a
        // failed allocation only add their text and leave this 0 in place.
        state[b_cabac] = 0;
        ovra_param_t param;
        ovra_param_default(&param);
        param.i_width = 32;
        param.i_height = 32;
        param.i_timebase_num = 1;
        param.i_timebase_den = 25;
        param.p_log_callback = note_library_log;
        param.i_log_level = OVRA_LOG_WARNING;
        param.rc.i_rc_method = OVRA_RC_CQP;
        param.b_cabac = b_cabac;
        ovra_encoder_t *h = ovra_encoder_open(&param);
        ovra_picture_t pic;
        // pic holds nothing until ovra_picture_alloc has succeeded, so it is filled, coded and
        // cleaned in the last branch alone. The encoder is closed further down, for it can be open
        // although the allocation failed.
        if (!h)
            encoder_failure += "ovra_encoder_open failed\n";
        else if (ovra_picture_alloc(&pic, OVRA_CSP_I420, 32, 32))
            encoder_failure += "ovra_picture_alloc failed\n";
        else {
            // One fill covers the three planes: 32 * 32 * 3 / 2 = 1536 bytes, of which 1024 are
            // luma and 512 chroma. It counts on the planes lying one after another from plane[0]
            // on.
            memset(pic.img.plane[0], 128, 32 * 32 * 3 / 2);
            ovra_nal_t *nal;
            int i_nal, size = 0;
            ovra_picture_t out;
            int ret = ovra_encoder_encode(h, &nal, &i_nal, &pic, &out);
            // Kept for the failure text, since the flushing loop below overwrites ret.
            const int first = ret;
            // An encoder with lookahead or B-frames may take the picture and return 0. Null
            // pictures then flush it until bytes come out, an error is returned or nothing is
            // delayed any more. For example, a first call of 0 with one frame delayed leads to one
            // flush; if that returns 700, size is 700 and the loop ends.
            while (ret >= 0 && !size && ovra_encoder_delayed_frames(h) > 0)
                size = ret = ovra_encoder_encode(h, &nal, &i_nal, nullptr, &out);
            // size is set in the loop alone, so ret > 0 covers an encoder that gave its bytes on
            // the first call. A run without an error that never produced a byte counts as failed.
            state[b_cabac] = ret >= 0 && (size > 0 || ret > 0);
            if (!state[b_cabac])
                encoder_failure += "encode: first call " + std::to_string(first) + ", last " + std::to_string(ret) +
                                   ", " + std::to_string(ovra_encoder_delayed_frames(h)) + " frames delayed\n";
            ovra_picture_clean(&pic);
        }
        // Reached after a failed allocation too, so an opened encoder is closed on both paths.
        if (h)
            ovra_encoder_close(h);
    }
    return state[b_cabac];
}

/* CABAC and CAVLC encoders at constant QP must work: these tests fail, not
 * skip, when they do not. */
#define REQUIRE_ENCODER()                                                                                              \
    ASSERT_TRUE(encoder_works(1) && encoder_works(0)) << "the library cannot encode a picture:\n" << encoder_failure

/* A picture with moving content that codes to something a decoder can be
 * compared against: a gradient with a bright square that moves by frame. */
std::string moving_frame(int w, int h, int n)
{
    // Planar 4:2:0 in one string: w * h bytes of luma, then a quarter of that for each chroma
    // plane. 48x32 gives 1536 + 768 = 2304 bytes, the frame size that the offsets in these tests
    // build on. The contents depend on w, h and n alone, so nearest_source() can make the same
    // frame again.
    std::string f((size_t)w * h * 3 / 2, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // The gradient wraps at 256, and n shifts it by 5 a frame: x 10, y 4 in frame 2 gives
            // 30 + 8 + 10 = 48. Since 5 and 256 share no factor, the shift does not repeat within
            // 256 frames, which keeps the frames of a clip apart.
            int v = (x * 3 + y * 2 + n * 5) & 0xff;
            // The square covers rows 8 to 15 and eight columns from (n * 3) % w. At width 48 frame
            // 5 has it in columns 15 to 22, frame 15 has only columns 45 to 47 of it, and frame 16
            // starts at column 0 again. A picture of eight rows or fewer would hold no square.
            if (x >= (n * 3) % w && x < (n * 3) % w + 8 && y >= 8 && y < 16)
                v = 235;
            f[(size_t)y * w + x] = (char)v;
        }
    // Both chroma planes are filled as one run with values from 128 to 143. The ramp moves by one
    // a frame, so chroma helps to tell neighbouring frames apart as well.
    for (size_t i = (size_t)w * h; i < f.size(); i++)
        f[i] = (char)(128 + ((i + n) % 16));
    return f;
}

// Frames first to first + frames - 1, back to back without headers, which is what the raw input
// reads. With first a test continues a clip it has begun to feed: moving_clip(W, H, 5, 10) gives
// frames 10 to 14.
std::string moving_clip(int w, int h, int frames, int first = 0)
{
    std::string s;
    for (int n = first; n < first + frames; n++)
        s += moving_frame(w, h, n);
    return s;
}

// The sum of squared differences over luma and chroma together. It compares the length both
// strings have in common, so callers that care about the size check it on their own.
double ssd(const std::string &a, const std::string &b)
{
    double s = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        // The casts matter where char is signed: a sample of 235 would otherwise count as -21, and
        // its distance to 100 as 121 instead of 135.
        double d = (unsigned char)a[i] - (unsigned char)b[i];
        s += d * d;
    }
    return s;
}

/* The source frame that a decoded frame is closest to. */
int nearest_source(const std::string &decoded, int w, int h, int frames)
{
    // Stays -1 when frames is 0 or less. On a tie the lowest number wins, because a later frame
    // must be strictly closer to take over.
    int best = -1;
    double best_ssd = 1e300;
    // The candidates are the frames of the source clip, not those of the output. After a seek a
    // test passes the full clip length here, so that a frame from the wrong place is recognised as
    // such and not matched to the nearest allowed one.
    for (int n = 0; n < frames; n++) {
        double s = ssd(decoded, moving_frame(w, h, n));
        if (s < best_ssd) {
            best_ssd = s;
            best = n;
        }
    }
    return best;
}

/* The figures of the summary line, or -1 when it is missing. */
struct Summary
{
    // -1 tells a missing or unreadable summary from a run that reports 0 frames.
    int frames = -1;
    double fps = 0, kbps = 0;
};
Summary summary(const std::string &err)
{
    Summary s;
    // Searched from the end, because the summary is the last such text and an earlier message
    // could contain the same word. The format below must match the program's wording; if fewer
    // than three numbers are read, frames goes back to -1.
    size_t at = err.rfind("encoded ");
    if (at != std::string::npos &&
        sscanf(err.c_str() + at, "encoded %d frames, %lf fps, %lf kb/s", &s.frames, &s.fps, &s.kbps) != 3)
        s.frames = -1;
    return s;
}

/* True when the text holds the parts in this order. */
bool has_in_order(const std::string &text, std::initializer_list<const char *> parts)
{
    // The search goes on behind the part found last, so two parts cannot match the same
    // characters. Other text may stand between them, which lets the tests name the fixed words of
    // a progress line and leave out its changing numbers.
    size_t at = 0;
    for (const char *p : parts) {
        at = text.find(p, at);
        if (at == std::string::npos)
            return false;
        at += strlen(p);
    }
    return true;
}

} // namespace

// Both are multiples of 16, so a picture is 3 by 2 whole macroblocks and needs no cropping. The
// sizes are also written out in the file names, the y4m headers and the expected messages, so a
// change here has to be made there too.
const int W = 48, H = 32;

// H.264 decoding is defined to the bit, so the decoded stream must equal the encoder's own
// reconstruction exactly, not just closely. The three sets of options cover the default tools,
// CAVLC without B-frames, and a fast preset on one thread.
TEST(CliEncode, DecodesEqualToTheReconstruction)
{
    REQUIRE_ENCODER();
    TempDir dir;
    const int n = 12;
    write_file(dir.file("clip_48x32.yuv"), moving_clip(W, H, n));
    for (auto extra : { std::vector<std::string>{}, std::vector<std::string>{ "--bframes", "0", "--no-cabac" },
                        std::vector<std::string>{ "--threads", "1", "--preset", "ultrafast" } }) {
        SCOPED_TRACE(testing::PrintToString(extra));
        std::vector<std::string> args = { "--no-progress", "--dump-yuv", "rec.yuv", "-o", "out.264", "clip_48x32.yuv" };
        // The extra options go before the fixed ones, and encode() puts --qp 26 before both.
        args.insert(args.begin(), extra.begin(), extra.end());
        RunResult r = encode(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Stands before the decoder is needed, so the frame count of the summary is checked in a
        // build without libavcodec too.
        EXPECT_EQ(summary(r.err).frames, n) << r.err;
        std::vector<DecodedFrame> frames;
        SKIP_WITHOUT_DECODER();
        ASSERT_TRUE(decode_h264(dir.file("out.264"), frames));
        ASSERT_EQ((int)frames.size(), n);
        std::string rec = read_file(dir.file("rec.yuv"));
        // 12 frames of 2304 bytes are 27648. It must be an assertion that stops: with a shorter
        // dump substr below could start past the end and throw.
        ASSERT_EQ(rec.size(), (size_t)n * W * H * 3 / 2);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(frames[i].width, W);
            // Frame i of the dump starts at i * 2304. Equality here proves that the dump is
            // written in presentation order, since the decoder returns frames in that order.
            EXPECT_EQ(frames[i].yuv, rec.substr((size_t)i * W * H * 3 / 2, (size_t)W * H * 3 / 2)) << "frame " << i;
            // Equality with the dump would still hold if both had the frames in a wrong order.
            // Comparing with the source shows that output frame i really is input frame i, also
            // when B-frames were coded out of order.
            EXPECT_EQ(nearest_source(frames[i].yuv, W, H, n), i) << "frame " << i;
        }
        // A decoder can start only at a key frame, so the stream has to open with one.
        EXPECT_TRUE(frames[0].key);
    }
}

TEST(CliEncode, SeekAndFramesOnFilesAndStandardInput)
{
    REQUIRE_ENCODER();
    TempDir dir;
    const int n = 10;
    write_file(dir.file("clip_48x32.yuv"), moving_clip(W, H, n));
    /* a seek in a file assumes frame headers without parameters */
    std::string y4m = "YUV4MPEG2 W48 H32 F25:1 Ip A1:1 C420jpeg\n";
    // Each record is 6 bytes of header and 2304 of picture, 2310 in all, so that a seek can
    // compute where a frame starts.
    for (int i = 0; i < n; i++)
        y4m += "FRAME\n" + moving_frame(W, H, i);
    write_file(dir.file("clip.y4m"), y4m);

    // A row gives the arguments that select the input and what should come out: the source frame
    // that the output starts with and the number of frames. With stdin_file empty the input is the
    // file named in args; otherwise that file is the program's standard input.
    struct Case
    {
        std::vector<std::string> args;
        std::string stdin_file;
        int first, count;
    } cases[] = {
        { { "clip_48x32.yuv", "--seek", "3", "--frames", "4" }, "", 3, 4 },
        { { "clip_48x32.yuv", "--frames", "100" }, "", 0, 10 },
        { { "clip.y4m", "--seek", "2" }, "", 2, 8 },
        { { "clip.y4m", "--seek", "4", "--frames", "3" }, "", 4, 3 },
        { { "-", "48x32", "--seek", "5" }, "clip_48x32.yuv", 5, 5 },
        { { "--demuxer", "y4m", "-", "--frames", "6", "--seek", "1" }, "clip.y4m", 1, 6 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // This --qp follows the 26 from with_qp() and so replaces it. At the finer QP the decoded
        // frames stay closer to their sources, which makes the match by nearest_source() clear.
        std::vector<std::string> args = { "--no-progress", "--qp", "12", "-o", "out.264" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = encode(dir, args, c.stdin_file.empty() ? "" : dir.file(c.stdin_file));
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<DecodedFrame> frames;
        SKIP_WITHOUT_DECODER();
        ASSERT_TRUE(decode_h264(dir.file("out.264"), frames));
        // --frames is an upper limit: 100 on a clip of ten gives ten. A seek takes its frames off
        // the front, so --seek 2 leaves eight.
        ASSERT_EQ((int)frames.size(), c.count);
        // With --seek 4 --frames 3 the decoded frames 0, 1 and 2 must match the source frames 4, 5
        // and 6. All ten source frames are candidates, so a seek that is off by one shows.
        for (int i = 0; i < c.count; i++)
            EXPECT_EQ(nearest_source(frames[i].yuv, W, H, n), c.first + i) << "frame " << i;
    }
}

// A pipe cannot be repositioned, so --seek 2 has to read past the first two frames. Both raw video
// and y4m are fed this way, and the output must start with source frame 2.
TEST(CliEncode, StandardInputFromAPipe)
{
    REQUIRE_ENCODER();
    TempDir dir;
    const int n = 8;
    std::string y4m = "YUV4MPEG2 W48 H32 F25:1\n";
    // Frames 0, 3 and 6 get a header of 11 bytes and the others one of 6. A reader that steps by a
    // fixed record size would lose its place after the first frame, so the headers have to be
    // parsed.
    for (int i = 0; i < n; i++)
        y4m += (i % 3 ? "FRAME\n" : "FRAME Ixyz\n") + moving_frame(W, H, i);
    struct Case
    {
        std::vector<std::string> args;
        std::string data;
    } cases[] = {
        { { "-", "48x32" }, moving_clip(W, H, n) },
        { { "--demuxer", "y4m", "-" }, y4m },   /* frame headers of any length */
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = { "--no-progress", "--seek", "2", "-o", "out.264" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        EncodeChild child(dir, args);
        // Without a child there is nothing to write to or to wait for, so the test stops here.
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(child.write_all(c.data));
        // wait() comes before the error file is read, so that the text is complete. Should the
        // status differ, the message shows what the program said.
        EXPECT_EQ(child.wait(), 0) << read_file(child.err_name);
        std::vector<DecodedFrame> frames;
        SKIP_WITHOUT_DECODER();
        ASSERT_TRUE(decode_h264(dir.file("out.264"), frames));
        ASSERT_EQ((int)frames.size(), n - 2);
        // Eight frames less the two skipped leave six, and decoded frame i is source frame i + 2.
        for (int i = 0; i < n - 2; i++)
            EXPECT_EQ(nearest_source(frames[i].yuv, W, H, n), i + 2);
    }
}

TEST(CliEncode, QpfileForcesTypesAndQps)
{
    REQUIRE_ENCODER();
    TempDir dir;
    const int n = 10;
    write_file(dir.file("clip_48x32.yuv"), moving_clip(W, H, n));
    /* at --qp 30 the encoder keeps every QP within 27..33 (I frames 27, P 30) */
    write_file(dir.file("qp.txt"), "0 I 28\n3 P 32\n5 i 31\n6 I -1\n8 P 28\n");
    std::vector<std::string> base = { "--no-progress", "--qp", "30", "--bframes", "0", "-o", "out.264", "clip_48x32.yuv" };
    // Works on a copy of base, so the options of one run do not pile up in the next.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = base;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    RunResult r = encode(dir, with({ "--qpfile", "qp.txt" }));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<DecodedFrame> frames;
    SKIP_WITHOUT_DECODER();
    ASSERT_TRUE(decode_h264(dir.file("out.264"), frames));
    ASSERT_EQ((int)frames.size(), n);
    EXPECT_TRUE(frames[0].key);
    EXPECT_EQ(frames[0].type, 'I');
    // DecodedFrame::qp is the QP of the first macroblock, with its delta included. The forced
    // value lies within the 27 to 33 the encoder keeps, so it arrives unchanged.
    EXPECT_EQ(frames[0].qp, 28);
    EXPECT_EQ(frames[3].type, 'P');
    EXPECT_EQ(frames[3].qp, 32);
    EXPECT_EQ(frames[5].type, 'I');
    EXPECT_FALSE(frames[5].key);
    EXPECT_EQ(frames[5].qp, 31);
    EXPECT_EQ(frames[6].type, 'I');
    EXPECT_TRUE(frames[6].key);
    EXPECT_EQ(frames[6].qp, 27);    /* QP -1: the encoder's own */
    EXPECT_EQ(frames[8].type, 'P');
    EXPECT_EQ(frames[8].qp, 28);

    /* a seek: frame numbers count from the start of the input */
    write_file(dir.file("qp2.txt"), "2 P 33\n4 I 29\n");
    // The output starts with input frame 4, so the line "4 I 29" belongs to its first frame and
    // the line for frame 2 is passed over. If the numbers counted from the seek instead, 29 would
    // land on the fifth output frame.
    r = encode(dir, with({ "--seek", "4", "--qpfile", "qp2.txt" }));
    ASSERT_EQ(r.status, 0) << r.err;
    // decode_h264() appends to the vector, so the frames of the previous run have to go first.
    frames.clear();
    ASSERT_TRUE(decode_h264(dir.file("out.264"), frames));
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames[0].key);
    EXPECT_EQ(frames[0].qp, 29);

    /* a bad line: the message, and the encode goes on without the qpfile */
    write_file(dir.file("qp3.txt"), "1 P 32\n2 x 32\n3 P 32\n");
    r = encode(dir, with({ "--qpfile", "qp3.txt" }));
    // A bad qpfile line is reported as an error, yet the run carries on and ends with status 0.
    // The ten decoded frames below confirm that nothing was cut short.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("ovra [error]: can't parse qpfile for frame 2\n"), std::string::npos) << r.err;
    frames.clear();
    ASSERT_TRUE(decode_h264(dir.file("out.264"), frames));
    ASSERT_EQ((int)frames.size(), n);
    // The line for frame 1 was read before the bad one and still counts. The line for frame 3
    // comes after it, and that the QP there is not 32 shows the file was given up at frame 2.
    EXPECT_EQ(frames[1].type, 'P');
    EXPECT_EQ(frames[1].qp, 32);
    EXPECT_NE(frames[3].qp, 32);
}

// Checks the text of the progress line in its two forms and the figures of the summary. The
// bitrate is worked out again from the size of the output file and the length of the clip, not
// taken from the program.
TEST(CliEncode, ProgressAndSummary)
{
    REQUIRE_ENCODER();
    TempDir dir;
    write_file(dir.file("clip_48x32.yuv"), moving_clip(W, H, 20));
    write_file(dir.file("one_48x32.yuv"), moving_clip(W, H, 1));

    RunResult r = encode(dir, { "-o", "out.264", "clip_48x32.yuv" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("yuv [info]: 48x32p 0:0 @ 25/1 fps (cfr)\n"), std::string::npos);
    // The line ends in a carriage return and no newline, so that the next one overwrites it. For a
    // file the number of frames is known, hence the percentage, the total and the remaining time.
    EXPECT_TRUE(has_in_order(r.err, { "[100.0%] 20/20 frames, ", " fps, ", " kb/s, eta 0:00:00  \r" })) << r.err;
    // 79 blanks and a carriage return wipe the progress line, so that none of it is left beside
    // the text that follows.
    EXPECT_NE(r.err.find(std::string(79, ' ') + "\r"), std::string::npos);
    /* the duration of 20 frames at 25 fps */
    double bytes = (double)read_file(dir.file("out.264")).size();
    Summary s = summary(r.err);
    EXPECT_EQ(s.frames, 20);
    // 20 frames at 25 fps last 0.8 s, or 800 ms, and bits per millisecond are kilobits per second:
    // 1000 bytes would give 8000 / 800 = 10 kb/s. The tolerance is a little over half of the
    // second decimal, which leaves room for rounding in print.
    EXPECT_NEAR(s.kbps, bytes * 8 / (20.0 / 25 * 1000), 0.006);

    // A single frame has no following timestamp to measure against, so its duration must come from
    // the frame rate: one period at 10 fps is 0.1 s.
    r = encode(dir, { "--no-progress", "--fps", "10", "-o", "out.264", "one_48x32.yuv" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos);    /* no progress line */
    bytes = (double)read_file(dir.file("out.264")).size();
    s = summary(r.err);
    EXPECT_EQ(s.frames, 1);
    EXPECT_NEAR(s.kbps, bytes * 8 / (0.1 * 1000), 0.006);    /* one frame period */

    /* an unknown length: the other form of the progress line */
    EncodeChild child(dir, { "--threads", "1", "-o", "out.264", "-", "48x32" });
    // Twelve frames, so that the run gets past the tenth, where the progress line looked for below
    // is printed.
    ASSERT_TRUE(child.write_all(moving_clip(W, H, 12)));
    EXPECT_EQ(child.wait(), 0);
    std::string err = read_file(child.err_name);
    // Standard input has no known length, so this form shows neither a percentage nor a total nor
    // a remaining time.
    EXPECT_TRUE(has_in_order(err, { "10 frames: ", " fps, ", " kb/s  \r" })) << err;
}

// A clip without frames is accepted with status 0, while a seek beyond the three frames of a clip
// is refused with 255. Neither may print a summary, for there is no frame and no duration to build
// a rate from.
TEST(CliEncode, EmptyInputGivesNoSummary)
{
    REQUIRE_ENCODER();
    TempDir dir;
    write_file(dir.file("empty_48x32.yuv"), "");
    write_file(dir.file("clip_48x32.yuv"), moving_clip(W, H, 3));
    struct Case
    {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        { { "empty_48x32.yuv" }, 0 },
        { { "clip_48x32.yuv", "--seek", "5" }, 255 },   /* past the end: a mistake */
    };
    for (auto &c : cases) {
        // The row's arguments are copied, and the common options go in front of them.
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), { "--no-progress", "-o", "out.264" });
        RunResult r = encode(dir, args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.find("encoded "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("kb/s"), std::string::npos) << r.err;
    }
}

TEST(CliEncode, TimecodeFileAndPulldown)
{
    REQUIRE_ENCODER();
    TempDir dir;
    write_file(dir.file("clip_48x32.yuv"), moving_clip(W, H, 9));
    RunResult r = encode(dir, { "--no-progress", "--tcfile-out", "tc.txt", "-o", "out.264", "clip_48x32.yuv",
                                  "--frames", "3" });
    ASSERT_EQ(r.status, 0) << r.err;
    // A frame at 25 fps lasts 40 ms. The file is compared as a whole, so the header line, the six
    // decimals and the absence of a fourth entry are checked with it.
    EXPECT_EQ(read_file(dir.file("tc.txt")), "# timecode format v2\n0.000000\n40.000000\n80.000000\n");

    r = encode(dir, { "--no-progress", "--fps", "24000/1001", "--pulldown", "32", "--tcfile-out", "tc.txt", "-o",
                        "out.264", "clip_48x32.yuv" });
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expect = "# timecode format v2\n";
    // Presentation times in periods of 30000/1001 fps. Four film frames fill five periods, so
    // frame 4 starts at 5 and frame 8 at 10. Frame 1 starts at 2, which is 2 * 1001 / 30000 s =
    // 66.733333 ms.
    for (int t : { 0, 2, 3, 4, 5, 7, 8, 9, 10 }) {
        char line[32];
        // Six decimals, as the program prints them, since the comparison below is between strings.
        snprintf(line, sizeof(line), "%.6f\n", t * 1001.0 / 30000 * 1000);
        expect += line;
    }
    EXPECT_EQ(read_file(dir.file("tc.txt")), expect);
    std::vector<DecodedFrame> frames;
    SKIP_WITHOUT_DECODER();
    ASSERT_TRUE(decode_h264(dir.file("out.264"), frames));
    // Pulldown changes when frames are shown, not how many are coded: the nine input frames remain
    // nine.
    EXPECT_EQ(frames.size(), 9u);
}

// An input that breaks off is an error with status 255, but the frames read before it must be
// encoded, counted in the summary and decodable. One row breaks in a y4m file at a bad frame
// header, the other in raw video from a pipe in the middle of a frame.
TEST(CliEncode, ReadErrorKeepsTheFramesBeforeIt)
{
    REQUIRE_ENCODER();
    TempDir dir;
    std::string y4m = "YUV4MPEG2 W48 H32 F25:1\n";
    for (int i = 0; i < 5; i++)
        y4m += "FRAME\n" + moving_frame(W, H, i);
    // Frames 0 to 4 are whole. The sixth record has the size of a good one and differs in its
    // header word alone, so five frames are expected.
    write_file(dir.file("bad.y4m"), y4m + "FRAMX\n" + moving_frame(W, H, 5));
    // Cut to 4 * 2304 + 100 = 9316 bytes: four whole frames and the first 100 bytes of frame 4.
    write_file(dir.file("short_48x32.yuv"), moving_clip(W, H, 5).substr(0, W * H * 3 / 2 * 4 + 100));

    struct Case
    {
        std::string name, message;
        int frames;
        bool pipe;
    } cases[] = {
        { "bad.y4m", "y4m [error]: bad header magic (4d415246 <=> FRAMX)\n", 5, false },
        { "short_48x32.yuv", "yuv [error]: incomplete frame 4: the input ends within it\n", 4, true },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        int status;
        std::string err;
        if (c.pipe) {
            // A pipe has no file name to hold the size, so it is given as an argument after the
            // dash.
            EncodeChild child(dir, { "--no-progress", "-o", "out.264", "-", "48x32" });
            child.write_all(read_file(dir.file(c.name)));
            status = child.wait();
            err = read_file(child.err_name);
        } else {
            RunResult r = encode(dir, { "--no-progress", "-o", "out.264", c.name });
            status = r.status;
            err = r.err;
        }
        EXPECT_EQ(status, 255);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find("ovra [error]: the input ended on a read error"), std::string::npos) << err;
        // The summary is printed in spite of the error and counts the frames before the break. The
        // decoder must find the same number in the file.
        EXPECT_EQ(summary(err).frames, c.frames);
        std::vector<DecodedFrame> frames;
        SKIP_WITHOUT_DECODER();
        ASSERT_TRUE(decode_h264(dir.file("out.264"), frames));
        EXPECT_EQ((int)frames.size(), c.frames);
    }
}

// Two ways for the output to fail: a device that accepts no data and a pipe whose reader has gone.
// Both must end with the program's own message and status 255.
TEST(CliEncode, WriteFailuresEndWithAnError)
{
    REQUIRE_ENCODER();
    TempDir dir;
    write_file(dir.file("clip_48x32.yuv"), moving_clip(W, H, 30));
    // On Linux /dev/full can be opened but fails each write as if the disk were full, so the error
    // appears while writing and not when opening.
    RunResult r = encode(dir, { "--no-progress", "-o", "/dev/full", "clip_48x32.yuv" });
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("ovra [error]: writing the output file failed\n"), std::string::npos) << r.err;

    /* a reader that went away: a write error, not a killed process */
    EncodeChild child(dir, { "--no-progress", "-o", "-", "-", "48x32" }, true);
    // The read end is closed before any input is sent, so the program's first write to standard
    // output already finds no reader.
    close(child.out_fd);
    // Marks the descriptor as gone. The system may hand out the same number again, and closing it
    // a second time would then hit something else.
    child.out_fd = -1;
    // This is for the test process: writing to a child that has ended must give an error and not
    // kill the test. It follows the start of the child because a process inherits ignored signals
    // through exec, and this run is about how the program itself meets SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // The result is not asserted, because the child may stop before it has read all thirty frames.
    child.write_all(moving_clip(W, H, 30));
    EXPECT_EQ(child.wait(), 255);
    EXPECT_NE(read_file(child.err_name).find("ovra [error]: writing the output file failed\n"), std::string::npos);
}

// SIGINT must end a run in order: the frame being read is finished, the encoder's output is
// completed, both counts are reported and the status is 0. The second half shows that a SIGHUP
// ignored from the start has no effect.
TEST(CliEncode, InterruptStopsReading)
{
    REQUIRE_ENCODER();
    TempDir dir;
    signal(SIGPIPE, SIG_IGN);
    /* without lookahead every frame comes out at once, so the progress line
     * after the tenth shows that ten were read */
    EncodeChild child(dir, { "--tune", "zerolatency", "--threads", "1", "-o", "out.264", "-", "48x32" });
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.write_all(moving_clip(W, H, 10)));
    // Waits up to 1000 times 10 ms for the tenth frame to show in the progress line. The signal
    // must come when ten frames are known to be read, or the input count checked below would
    // depend on timing.
    for (int i = 0; i < 1000 && read_file(child.err_name).find("10 frames:") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The child is now blocked reading frame 10, the eleventh. The signal sets the end of the run,
    // which comes once that read returns, and so more data has to be written.
    kill(child.pid, SIGINT);
    /* the read in progress ends with the next frame; nothing after it is read */
    child.write_all(moving_clip(W, H, 5, 10));
    int status = child.wait();
    std::string err = read_file(child.err_name);
    EXPECT_EQ(status, 0) << err;
    size_t at = err.find("\naborted at input frame ");
    ASSERT_NE(at, std::string::npos) << err;
    int input = -1, output = -1;
    char nl = 0;
    // The number conversions and the character behind them make three. Reading that character
    // shows that the message ends right after the second number.
    ASSERT_EQ(sscanf(err.c_str() + at, "\naborted at input frame %d, output frame %d%c", &input, &output, &nl), 3);
    EXPECT_EQ(nl, '\n');
    // Ten frames were read before the signal and the read in progress adds one. The four frames
    // sent after that one must not be counted.
    EXPECT_EQ(input, 11);
    EXPECT_GE(output, 10);
    std::vector<DecodedFrame> frames;
    SKIP_WITHOUT_DECODER();
    ASSERT_TRUE(decode_h264(dir.file("out.264"), frames));
    // The count in the message, the frames in the file and the summary must agree.
    EXPECT_EQ((int)frames.size(), output);
    EXPECT_EQ(summary(err).frames, output);

    /* a hangup that the caller ignores, as nohup does, stays ignored: the run goes on to the end */
    void (*was)(int) = signal(SIGHUP, SIG_IGN);
    EncodeChild nohup(dir, { "--tune", "zerolatency", "--threads", "1", "-o", "out.264", "-", "48x32" });
    // The child has inherited the ignored SIGHUP by now, so the test process takes back its own
    // handling. Restoring it before the child starts would defeat the purpose.
    signal(SIGHUP, was);
    ASSERT_GT(nohup.pid, 0);
    ASSERT_TRUE(nohup.write_all(moving_clip(W, H, 10)));
    for (int i = 0; i < 1000 && read_file(nohup.err_name).find("10 frames:") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Sent at a point where ten frames are out and input is still to come, so a run that obeyed it
    // would stop short of the end.
    kill(nohup.pid, SIGHUP);
    // Asserted here, unlike after the SIGINT, because the child must still be reading. With these
    // five frames it has to report 15.
    ASSERT_TRUE(nohup.write_all(moving_clip(W, H, 5, 10)));
    EXPECT_EQ(nohup.wait(), 0);
    err = read_file(nohup.err_name);
    EXPECT_EQ(err.find("aborted"), std::string::npos) << err;
    EXPECT_EQ(summary(err).frames, 15) << err;
}

// Calls limit_ref_to_level() on a parameter set directly and needs neither an encoder nor a file.
// It checks that the reference count goes down to what the level's picture buffer holds and that
// an unset or unlisted level leaves it alone.
TEST(CliLevel, ReferenceCountFitsTheLevel)
{
    // The level, the reference count asked for and the one expected afterwards. The byte counts
    // work with whole macroblocks, so 1080 rows count as 1088: 1920 * 1088 * 3 / 2 = 3133440. Four
    // such frames take 12533760 bytes and fit into 12582912, five do not.
    struct Case
    {
        int level, ref, expect;
    } cases[] = {
        { 41, 8, 4 },   /* 1920x1080: 3133440 bytes a frame against 12582912 */
        { 30, 8, 1 },   /* stops at 1 although one frame already exceeds it */
        { -1, 8, 8 },
        { 99, 8, 8 },   /* not in the table */
    };
    for (auto &c : cases) {
        // Fresh defaults for each row, since the function changes the count in place.
        ovra_param_t param;
        ovra_param_default(&param);
        param.i_width = 1920;
        param.i_height = 1080;
        param.i_level_idc = c.level;
        param.i_frameref = c.ref;
        limit_ref_to_level(&param);
        EXPECT_EQ(param.i_frameref, c.expect) << c.level;
    }
}

namespace {

/* What a container says of itself: its duration, its packets and the end
 * of its last presented frame (the largest pts plus one period of 25 fps),
 * all in seconds. */
struct ContainerSpan
{
    // Stays false when the file cannot be opened, has other than one stream, gives no duration or
    // holds no packet. The other fields count only when this is true.
    bool ok = false;
    double duration = 0, end = 0;
    int packets = 0;
};
// Reads the container without decoding it, so the duration that it states can be compared with the
// timestamps of the packets that are really in it.
ContainerSpan container_span(const std::string &name)
{
    ContainerSpan s;
#ifdef HAVE_LAVF
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, name.c_str(), nullptr, nullptr) < 0)
        return s;
    // An unknown duration is a negative number in libavformat, so the test for more than 0 rejects
    // it along with an empty one.
    if (avformat_find_stream_info(fmt, nullptr) >= 0 && fmt->nb_streams == 1 && fmt->duration > 0) {
        s.duration = (double)fmt->duration / AV_TIME_BASE;
        AVPacket *pkt = av_packet_alloc();
        // first and last start at opposite extremes, so the first timestamp read replaces both.
        double tb = av_q2d(fmt->streams[0]->time_base), first = 1e300, last = -1e300;
        while (pkt && av_read_frame(fmt, pkt) >= 0) {
            // Packets come in decoding order, and with B-frames their presentation times go up and
            // down. The smallest and the largest are therefore tracked, not the first and the last
            // read. A packet without a timestamp still counts as a packet.
            if (pkt->pts != AV_NOPTS_VALUE) {
                first = std::min(first, pkt->pts * tb);
                last = std::max(last, pkt->pts * tb);
            }
            s.packets++;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        // The last frame is shown for one more period. Timestamps from 0 to 1.96 s are 50 frames
        // and span 2 s. Taking first away keeps an offset at the start out of the result, and the
        // period is that of the 25 fps clips used here.
        s.end = last - first + 1 / 25.0;
        s.ok = s.packets > 0;
    }
    avformat_close_input(&fmt);
#else
    (void)name;
#endif
    return s;
}

} // namespace

/* Everyday mistakes lose no file and pass for no success, and what the
 * program only adjusts it says.  Each row: the command line, the exit
 * status, a text of standard error, and what becomes of the file it names
 * (an existing output, a new one, or the input); every other file in the
 * directory keeps its kind and checksum, unless the row names it among
 * those the run writes.  Rows cover an output that is the input, side
 * outputs over an input, another output or what is no regular file, runs
 * refused before their first frame, inputs that end
 * inside a frame, deeper-than-8-bit y4m, a raw size that leaves bytes over,
 * outputs that cannot be opened or written, unknown names, seeks past the
 * end, values outside their range or clipped, an unknown output extension,
 * quiet runs, the progress of libavformat input and interrupted containers. */
TEST(CliEncode, MistakesLoseNoFileAndAreReported)
{
    REQUIRE_ENCODER();
    // Known contents for the outputs that exist before a run. Where a row expects UNCHANGED,
    // finding this text again proves that the file was not emptied or replaced.
    const std::string precious = "an older file that must survive";
    const std::string frame = moving_frame(W, H, 0);
    const std::string y4m_head = "YUV4MPEG2 W48 H32 F25:1\n";
    // The standard input clip, clip.y4m: the header and five records of 6 + 2304 bytes. It is kept
    // in memory so that the input can be compared after the run.
    std::string y4m5 = y4m_head;
    for (int i = 0; i < 5; i++)
        y4m5 += "FRAME\n" + moving_frame(W, H, i);

    // What is checked of the file a row names, beside the status and the messages. The comparison
    // of the directory before and after covers the other files.
    enum Output
    {
        UNCHANGED,  /* the file keeps its contents (the input, or the older output) */
        ABSENT,     /* no file was made */
        DECODES,    /* a stream of `frames' frames */
        SPAN,       /* an interrupted container: as long as the frames it holds */
        MADE,       /* a regular file was made (of no frame) */
    };
    // The library a row cannot do without. Rows that need one also get clip.mkv and clip.mp4 made
    // for them.
    enum Needs { ANY, LAVF, FFMS };
    // Rows are filled in by position, so a new field belongs at the end with a default. The
    // defaults describe the common case, a refused run with status 255 whose target is out.264,
    // and a row spells out what differs from that.
    struct Case
    {
        const char *what;
        std::vector<std::string> args;
        // A message of just "=" demands that standard error is empty, which is how the quiet runs
        // are checked.
        std::string message;        /* contained in standard error; "=" prefix: all of it */
        Output output;
        int frames = 0;             /* with DECODES */
        int status = 255;
        // A name in the row's directory, a device, or "-" for standard output. The general
        // comparison of files passes over this name, since the row's output value decides what is
        // expected of it.
        std::string file = "out.264";   /* the file whose state is checked */
        std::string absent = "";        /* a text that standard error must not hold */
        std::string pipe = "";          /* fed through a pipe as standard input */
        // Not 0 selects the run that is fed 80 frames and then gets this signal.
        int interrupt = 0;              /* the signal sent once ten frames are out */
        Needs needs = ANY;
        // Files named here must be regular files afterwards. Without an entry a side output would
        // be reported as an unexpected change.
        std::vector<std::string> made = {}; /* other files the run writes; every file else stays as it was */
    } cases[] = {
        { "output is the input", { "-o", "clip.y4m", "clip.y4m" },
          "ovra [error]: the output file `clip.y4m' is the input file `clip.y4m'; refusing to overwrite it",
          UNCHANGED, 0, 255, "clip.y4m" },
        { "output is the input through a symlink", { "-o", "link.y4m", "clip.y4m" }, "is the input file", UNCHANGED,
          0, 255, "clip.y4m" },
        { "output is the input by another path", { "-o", "sub/../clip.y4m", "./clip.y4m" }, "is the input file",
          UNCHANGED, 0, 255, "clip.y4m" },

        /* side outputs are neither an input nor another output, by any name, and what is renamed into
         * place or seeked in is a regular file or a new one: refused before anything is opened */
        { "dump over the input", { "--dump-yuv", "clip.y4m", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: the dump file `clip.y4m' is the input file `clip.y4m'; refusing to overwrite it\n",
          UNCHANGED },
        { "dump over the input through a link", { "--dump-yuv", "link.y4m", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: the dump file `link.y4m' is the input file `clip.y4m'; refusing to overwrite it\n",
          UNCHANGED },
        { "statistics over the input", { "--pass", "1", "--stats", "clip.y4m", "-o", "out.mkv", "clip.y4m" },
          "=ovra [error]: the statistics file `clip.y4m' is the input file `clip.y4m'; refusing to overwrite it\n",
          UNCHANGED, 0, 255, "out.mkv" },
        { "temporary statistics over the input", { "--pass", "1", "--stats", "a", "-o", "out.mkv", "clip.y4m" },
          "=ovra [error]: the temporary statistics file `a.temp' is the input file `clip.y4m'; refusing to "
          "overwrite it\n",
          UNCHANGED, 0, 255, "out.mkv" },
        { "MB-tree statistics over the input", { "--pass", "1", "--stats", "b", "-o", "out.mkv", "clip.y4m" },
          "=ovra [error]: the MB-tree file `b.mbtree' is the input file `clip.y4m'; refusing to overwrite it\n",
          UNCHANGED, 0, 255, "out.mkv" },
        { "timecodes over the input", { "--tcfile-out", "clip.y4m", "-o", "out.mkv", "clip.y4m" },
          "=ovra [error]: the timecode file `clip.y4m' is the input file `clip.y4m'; refusing to overwrite it\n",
          UNCHANGED, 0, 255, "out.mkv" },
        { "timecodes over the qpfile", { "--qpfile", "qp.txt", "--tcfile-out", "qp.txt", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: the timecode file `qp.txt' is the qpfile `qp.txt'; refusing to overwrite it\n", UNCHANGED },
        { "timecodes over the timecode input",
          { "--tcfile-in", "tc.txt", "--tcfile-out", "./tc.txt", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: the timecode file `./tc.txt' is the timecode input `tc.txt'; refusing to overwrite it\n",
          UNCHANGED },
        { "dump over the output", { "--dump-yuv", "out.mkv", "-o", "out.mkv", "clip.y4m" },
          "=ovra [error]: the dump file `out.mkv' is the output file `out.mkv'; refusing to overwrite it\n",
          UNCHANGED, 0, 255, "out.mkv" },
        { "timecodes over the output by another path", { "--tcfile-out", "sub/../out.mkv", "-o", "out.mkv", "clip.y4m" },
          "=ovra [error]: the timecode file `sub/../out.mkv' is the output file `out.mkv'; refusing to overwrite it\n",
          UNCHANGED, 0, 255, "out.mkv" },
        { "dump and output one new file", { "--dump-yuv", "new.264", "-o", "./new.264", "clip.y4m" },
          "=ovra [error]: the dump file `new.264' is the output file `./new.264'; refusing to overwrite it\n", ABSENT,
          0, 255, "new.264" },
        { "dump through a dangling link onto the new output", { "--dump-yuv", "dangling", "-o", "new.264", "clip.y4m" },
          "=ovra [error]: the dump file `dangling' is the output file `new.264'; refusing to overwrite it\n", ABSENT, 0,
          255, "new.264" },
        { "statistics renamed over a FIFO", { "--pass", "1", "--stats", "fifo", "-o", "out.mkv", "clip.y4m" },
          "=ovra [error]: the statistics file `fifo' is not a regular file: the statistics are renamed into its "
          "place\n",
          UNCHANGED, 0, 255, "out.mkv" },
        { "dump into a FIFO", { "--dump-yuv", "fifo", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: the dump file `fifo' is not a regular file: the dump is written by seeking in it\n",
          UNCHANGED },
        { "index over the output", { "--demuxer", "ffms", "--index", "out.264", "-o", "out.264", "clip.mkv" },
          "=ovra [error]: the index file `out.264' is the output file `out.264'; refusing to overwrite it\n",
          UNCHANGED, 0, 255, "out.264", "", "", 0, FFMS },
        { "a first pass writes its statistics", { "--pass", "1", "--stats", "st", "-o", "out.264", "clip.y4m" },
          "encoded 5 frames", DECODES, 5, 0, "out.264", "", "", 0, ANY, { "st", "st.mbtree" } },
        { "side outputs beside the stream", { "--dump-yuv", "rec.yuv", "--tcfile-out", "tc.out", "-o", "out.264",
          "clip.y4m" }, "encoded 5 frames", DECODES, 5, 0, "out.264", "", "", 0, ANY, { "rec.yuv", "tc.out" } },
        { "qpfile is a FIFO", { "--qpfile", "fifo", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: qpfile incompatible with non-regular file `fifo'\n", UNCHANGED },
        { "timecodes in a missing directory", { "--tcfile-out", "no/dir/tc.txt", "-o", "new.264", "clip.y4m" },
          "ovra [error]: can't open `no/dir/tc.txt'\novra [error]: No such file or directory\n", ABSENT, 0, 255,
          "new.264" },
        { "timecodes kept when the encoder refuses", { "--tcfile-out", "tc.txt", "-o", "out.264", "odd_15x16.yuv" },
          "ovra [error]: ovra_encoder_open failed", UNCHANGED },
        { "timecodes beside the stream on the null device",
          { "--tcfile-out", "/dev/null", "-o", "/dev/null", "clip.y4m" }, "encoded 5 frames", UNCHANGED, 0, 0,
          "/dev/null" },

        { "encoder refuses to open", { "-o", "out.264", "odd_15x16.yuv" }, "ovra [error]: ovra_encoder_open failed",
          UNCHANGED },
        { "input cannot be opened", { "-o", "out.264", "missing.y4m" },
          "ovra [error]: could not open input file `missing.y4m'\novra [error]: No such file or directory\n",
          UNCHANGED },
        { "input ends inside frame 0", { "-o", "out.264", "cut0.y4m" },
          "y4m [error]: incomplete frame 0: the input ends within it", UNCHANGED },
        { "raw ends inside frame 0", { "-o", "out.264", "cut0_48x32.yuv" },
          "ovra [error]: the input ended on a read error at frame 0, before any frame was encoded; no output was made\n",
          UNCHANGED },
        { "y4m ends inside frame 3", { "-o", "out.264", "cut3.y4m" },
          "y4m [error]: incomplete frame 3: the input ends within it", DECODES, 3 },
        { "raw ends inside frame 4", { "-o", "out.264", "cut4_48x32.yuv" },
          "yuv [error]: incomplete frame 4: the input ends within it", DECODES, 4 },
        { "raw of the wrong size", { "-o", "out.264", "clip.yuv", "44x32" },
          "yuv [warning]: 960 bytes at the end of the input make no whole 44x32 frame; is the resolution right?",
          DECODES, 5 },
        { "new output, encoder refuses", { "-o", "new.264", "odd_15x16.yuv" }, "ovra_encoder_open failed", ABSENT, 0,
          255, "new.264" },

        /* inputs that cannot be read say what is wrong with them, and the Avisynth loader speaks only when
         * asked (the colour spaces name the one found and those read) */
        { "10-bit y4m", { "-o", "out.264", "deep.y4m" },
          "=y4m [error]: colorspace unhandled: C420p10; only 4:2:0 with 8-bit samples is read (C420, C420jpeg, "
          "C420mpeg2, C420paldv)\novra [error]: could not open input file `deep.y4m'\n",
          UNCHANGED },
        { "12-bit y4m", { "-o", "out.264", "deeper.y4m" }, "y4m [error]: colorspace unhandled: C420p12; only 4:2:0",
          UNCHANGED },
        { "empty y4m", { "-o", "out.264", "empty.y4m" },
          "=y4m [error]: the file is empty\novra [error]: could not open input file `empty.y4m'\n", UNCHANGED },
        { "y4m of another magic word", { "-o", "out.264", "magic.y4m" },
          "=y4m [error]: not a YUV4MPEG2 stream: it begins with \"YUV4MPEG3\", where \"YUV4MPEG2\" belongs\n"
          "ovra [error]: could not open input file `magic.y4m'\n",
          UNCHANGED },
        { "y4m header without its line end", { "-o", "out.264", "noeol.y4m" },
          "=y4m [error]: the input ends within the stream header, after 23 bytes and before its line end\n"
          "ovra [error]: could not open input file `noeol.y4m'\n",
          UNCHANGED },
        { "random bytes named y4m", { "-o", "out.264", "random.y4m" },
          "=y4m [error]: not a YUV4MPEG2 stream: it begins with \"\\x00\\xdc\\x04e\\xaa\\x1f\\xad\\x1dZ\", where "
          "\"YUV4MPEG2\" belongs\novra [error]: could not open input file `random.y4m'\n",
          UNCHANGED },
        { "a pipe that its writer left empty", { "--demuxer", "y4m", "-o", "out.264", "-" },
          "=y4m [error]: the input ended before its first byte: nothing was written into it (did the program that "
          "feeds it fail?)\novra [error]: could not open input file `-'\n",
          UNCHANGED, 0, 255, "out.264", "", "empty.y4m" },
        { "a file that no module reads", { "-o", "out.264", "noise" },
          "ovra [error]: could not open input file `noise' via any method!\n", UNCHANGED, 0, 255, "out.264",
          "avisynth", "", false, LAVF },
        { "a file given to the avs input", { "--demuxer", "avs", "-o", "out.264", "noise" },
          "ovra [error]: could not open input file `noise'\n", UNCHANGED, 0, 255, "out.264", "via any method" },

        /* an input without frames leaves its empty output, with a word */
        { "empty raw input", { "-o", "out.mkv", "empty_48x32.yuv" },
          "ovra [warning]: no frame was encoded: the input holds none, and the output `out.mkv' holds none either\n",
          MADE, 0, 0, "out.mkv", "encoded " },
        { "y4m of only its header", { "-o", "new.mp4", "head.y4m" },
          "ovra [warning]: no frame was encoded: the input holds none, and the output `new.mp4' holds none either\n",
          MADE, 0, 0, "new.mp4", "encoded " },
        { "empty input, quiet", { "--quiet", "-o", "out.264", "empty_48x32.yuv" }, "=", MADE, 0, 0 },

        /* an argument the input does not use is refused, by its name */
        { "a second name after a y4m file", { "-o", "out.mkv", "clip.y4m", "b.y4m" },
          "=ovra [error]: the argument `b.y4m' is not used: the y4m input takes no resolution after its name\n",
          UNCHANGED, 0, 255, "out.mkv" },
        { "more after a raw file's resolution", { "-o", "out.264", "clip.yuv", "48x32", "extra", "more" },
          "=ovra [error]: the argument `extra' is not used: only a raw input's resolution may follow the input "
          "file\n",
          UNCHANGED },
        { "a second name after a raw file whose name has the size", { "-o", "out.264", "cut4_48x32.yuv", "b.yuv" },
          "=yuv [error]: the argument `b.yuv' is not a resolution (WxH): only a raw input's resolution may follow "
          "the input file\novra [error]: could not open input file `cut4_48x32.yuv'\n",
          UNCHANGED },
        { "a second name after a raw file", { "-o", "out.264", "clip.yuv", "clip.y4m" },
          "=yuv [error]: the argument `clip.y4m' is not a resolution (WxH): only a raw input's resolution may follow "
          "the input file\novra [error]: could not open input file `clip.yuv'\n",
          UNCHANGED },
        { "a name that starts like a resolution", { "-o", "out.264", "clip.yuv", "48x32.yuv" },
          "=yuv [error]: the argument `48x32.yuv' is not a resolution (WxH): only a raw input's resolution may "
          "follow the input file\novra [error]: could not open input file `clip.yuv'\n",
          UNCHANGED },
        { "a resolution after a file for libavformat", { "--demuxer", "lavf", "-o", "out.264", "clip.mp4", "48x32" },
          "=ovra [error]: the argument `48x32' is not used: the lavf input takes no resolution after its name\n",
          UNCHANGED, 0, 255, "out.264", "", "", 0, LAVF },

        /* outputs that cannot be opened give the reason, and no statistics of frames that went nowhere */
        { "output in a missing directory", { "-o", "no/dir/out.mkv", "clip.y4m" },
          "ovra [error]: could not open output file `no/dir/out.mkv'\novra [error]: No such file or directory\n",
          ABSENT, 0, 255, "no/dir/out.mkv", "kb/s" },
        { "output is a directory", { "-o", "sub", "clip.y4m" },
          "ovra [error]: could not open output file `sub'\novra [error]: Is a directory\n", ABSENT, 0, 255,
          "sub/clip.y4m", "kb/s" },
        { "mp4 to standard output", { "--muxer", "mp4", "-o", "-", "clip.y4m" },
          "mp4 [error]: MP4 output is incompatible with non-regular file `-'\n"
          "ovra [error]: could not open output file `-'\n",
          ABSENT, 0, 255, "-", "kb/s" },
        { "a full disk", { "-o", "/dev/full", "clip.y4m" },
          "ovra [error]: writing the output file failed\novra [error]: No space left on device\n", UNCHANGED },

        /* unknown names */
        { "unknown demuxer", { "--demuxer", "foo", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: unknown value for --demuxer: `foo' (it takes auto, yuv, y4m, avs, lavf, ffms)\n",
          UNCHANGED },
        { "unknown muxer", { "--muxer", "foo", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: unknown value for --muxer: `foo' (it takes auto, raw, mkv, flv, mp4)\n", UNCHANGED },
        { "unknown pulldown", { "--pulldown", "foo", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: unknown value for --pulldown: `foo' (it takes none, 22, 32, 64, double, triple, euro)\n",
          UNCHANGED },

        /* seeks past the end: of a known length at once, of an unknown one when nothing came */
        { "seek to the end", { "--seek", "5", "-o", "out.mkv", "clip.y4m" },
          "ovra [error]: --seek 5 is at or past the end of the input, which has 5 frames (0 to 4)\n", UNCHANGED, 0,
          255, "out.mkv" },
        { "seek far past the end", { "--seek", "1000", "-o", "new.mp4", "clip.y4m" },
          "ovra [error]: --seek 1000 is at or past the end of the input, which has 5 frames (0 to 4)\n", ABSENT, 0,
          255, "new.mp4", "ovra [info]" },
        { "seek past the end of a pipe", { "--seek", "9", "-o", "out.mkv", "--demuxer", "y4m", "-" },
          "ovra [error]: no frame to encode: the input ends before frame 9, where --seek starts; no output was made\n",
          UNCHANGED, 0, 255, "out.mkv", "", "clip.y4m" },
        { "seek past the end of a pipe, new output", { "--seek", "5", "-o", "new.mkv", "-", "48x32" },
          "no frame to encode", ABSENT, 0, 255, "new.mkv", "", "clip.yuv" },
        { "seek to the last frame", { "--seek", "4", "-o", "out.264", "clip.y4m" }, "encoded 1 frames", DECODES, 1,
          0 },

        /* values outside their domain are refused; those the encoder clips warn */
        { "bitrate 0", { "--bitrate", "0", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: --bitrate 0 is out of range: it takes 1 or more (kbit/s)\n", UNCHANGED },
        { "negative bitrate", { "--bitrate", "-100", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: --bitrate -100 is out of range: it takes 1 or more (kbit/s)\n", UNCHANGED },
        { "negative frames", { "--frames", "-5", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: --frames -5 is out of range: it takes 0 (all frames) or more\n", UNCHANGED },
        { "negative seek", { "--seek", "-1", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: --seek -1 is out of range: it takes 0 or more\n", UNCHANGED },
        { "negative threads", { "--threads", "-3", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: --threads -3 is out of range: it takes auto, 0 (automatic) or more\n", UNCHANGED },
        { "negative vbv-maxrate", { "--vbv-maxrate", "-5", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: --vbv-maxrate -5 is out of range: it takes 0 (none) or more (kbit/s)\n", UNCHANGED },
        { "negative keyint", { "--keyint", "-1", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: --keyint -1 is out of range: it takes 1 or more\n", UNCHANGED },
        { "negative crf", { "--crf", "-5", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: --crf -5 is out of range: it takes 0 to 51\n", UNCHANGED },
        { "negative qp", { "--qp", "-1", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: --qp -1 is out of range: it takes 0 to 51\n", UNCHANGED },
        { "b-adapt above 2", { "--b-adapt", "5", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: --b-adapt 5 is out of range: it takes 0 to 2 (or a word for 0 and 1)\n", UNCHANGED },
        { "weightp above 2", { "--weightp", "7", "-o", "out.264", "clip.y4m" },
          "ovra [warning]: --weightp 7 is outside 0 to 2: the encoder uses 2\n", DECODES, 5, 0 },
        { "crf above 51", { "--crf", "60", "-o", "out.264", "clip.y4m" },
          "ovra [warning]: --crf 60 is outside 0 to 51: the encoder uses 51\n", DECODES, 5, 0 },
        { "subme above 10", { "--subme", "11", "-o", "out.264", "clip.y4m" },
          "ovra [warning]: --subme 11 is outside 0 to 10: the encoder uses 9\n", DECODES, 5, 0 },
        { "keyint 0", { "--keyint", "0", "-o", "out.264", "clip.y4m" },
          "ovra [warning]: --keyint 0 is outside 1 or more: the encoder uses 1\n", DECODES, 5, 0 },
        { "lookahead above 250", { "--rc-lookahead", "300", "-o", "out.264", "clip.y4m" },
          "ovra [warning]: --rc-lookahead 300 is outside 0 to 250: the encoder uses 250\n", DECODES, 5, 0 },
        { "search range beyond the hexagon's", { "--merange", "32", "-o", "out.264", "clip.y4m" },
          "ovra [warning]: --merange 32 does not go with the other settings: the encoder uses 16\n", DECODES, 5, 0 },
        { "more slice threads than rows", { "--threads", "8", "--sliced-threads", "-o", "out.264", "clip.y4m" },
          "ovra [warning]: --threads 8 does not go with the other settings: the encoder uses 1\n", DECODES, 5, 0 },
        { "lossless drops the B-frames", { "--qp", "0", "--bframes", "3", "-o", "out.264", "clip.y4m" },
          "ovra [warning]: --bframes 3 does not go with the other settings: the encoder uses 0\n", DECODES, 5, 0 },
        /* the library's table of ranges: its tops, the pair of deblocking offsets, and words it does not know */
        { "bitrate above the top", { "--bitrate", "3000000", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: --bitrate 3000000 is out of range: it takes at most 2000000 (kbit/s)\n", UNCHANGED },
        { "deblocking beyond 6", { "--deblock", "9:9", "-o", "out.264", "clip.y4m" },
          "ovra [warning]: --deblock 9:9 is outside -6 to 6: the encoder uses 6:6\n", DECODES, 5, 0 },
        { "one deblocking offset beyond -6", { "--deblock", "-1:-7", "-o", "out.264", "clip.y4m" },
          "ovra [warning]: --deblock -1:-7 is outside -6 to 6: the encoder uses -1:-6\n", DECODES, 5, 0 },
        { "unknown partition", { "--partitions", "p8x8,foo", "-o", "out.264", "clip.y4m" },
          "ovra [warning]: unknown value in --partitions: `foo' (it takes p8x8, p4x4, b8x8, i8x8, i4x4, none, all)\n",
          DECODES, 5, 0 },
        /* values whose arithmetic blows up: ratios of 0 or below, a chroma location the stream has no
         * type for, an infinite zone factor; steps and blurs beyond what the arithmetic holds are clipped */
        { "ipratio 0", { "--ipratio", "0", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: --ipratio 0 is out of range: it takes a finite number above 0\n", UNCHANGED },
        { "pbratio below 0", { "--pbratio", "-1.3", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: --pbratio -1.3 is out of range: it takes a finite number above 0\n", UNCHANGED },
        { "chromaloc beyond 5", { "--chromaloc", "6", "-o", "out.264", "clip.y4m" },
          "=ovra [error]: --chromaloc 6 is out of range: it takes 0 to 5\n", UNCHANGED },
        { "infinite zone factor", { "--zones", "0,2,b=inf", "-o", "out.264", "clip.y4m" },
          "ovra [error]: invalid zone: bitrate_factor=inf\novra [error]: failed to parse zones\n", UNCHANGED },
        { "zone options the encoder cannot change to", { "--zones", "0,2,interlaced", "-o", "out.264", "clip.y4m" },
          "ovra [error]: interlaced coding cannot be switched on while encoding\novra [error]: invalid zone: the "
          "options of frames 0 to 2 cannot be applied\novra [error]: failed to parse zones\n", UNCHANGED },
        { "qpstep above 51", { "--qpstep", "60", "-o", "out.264", "clip.y4m" },
          "ovra [warning]: --qpstep 60 is outside 0 to 51: the encoder uses 51\n", DECODES, 5, 0 },
        { "qblur above 100", { "--qblur", "500", "-o", "out.264", "clip.y4m" },
          "ovra [warning]: --qblur 500 is outside 0 to 100: the encoder uses 100\n", DECODES, 5, 0 },

        /* an extension of no container */
        { "output named .avi", { "-o", "out.avi", "clip.y4m" },
          "ovra [warning]: the output `out.avi' is written as a raw H.264 stream: its name ends in none of the "
          "containers'\n                extensions .mkv, .flv and .mp4 (give one, or --muxer)\n",
          DECODES, 5, 0, "out.avi" },
        { "raw output named .264", { "-o", "out.264", "clip.y4m" }, "encoded 5 frames", DECODES, 5, 0, "out.264",
          "[warning]" },

        /* quiet runs print nothing; progress lines know their total and show no rate before there is one */
        { "quiet", { "--quiet", "-o", "out.264", "clip.y4m" }, "=", DECODES, 5, 0 },
        { "quiet, with the encoder's reason for its refusal", { "--quiet", "--interlaced", "-o", "out.264", "i30.y4m" },
          "=ovra [error]: interlaced height not divisible by 4 (48x30)\novra [error]: ovra_encoder_open failed\n",
          UNCHANGED },
        { "quiet, with options the program only warns of",
          { "--quiet", "--visualize", "--nal-hrd", "cbr", "--vbv-bufsize", "100", "--bitrate", "100", "-o", "out.mp4",
            "clip.y4m" },
          "=", MADE, 0, 0, "out.mp4" },
        { "quiet, with a clipped value and under another extension",
          { "--quiet", "--crf", "60", "-o", "out.avi", "clip.y4m" }, "=", DECODES, 5, 0, "out.avi" },
        { "progress of y4m", { "--frames", "3", "-o", "out.264", "clip.y4m" }, "[33.3%] 1/3 frames, ", DECODES, 3, 0,
          "out.264", "inf kb/s" },
        { "quiet through ffms", { "--quiet", "--demuxer", "ffms", "-o", "out.264", "clip.mkv" }, "=", DECODES, 5, 0,
          "out.264", "", "", false, FFMS },
        { "no progress through ffms", { "--no-progress", "--demuxer", "ffms", "-o", "out.264", "clip.mkv" },
          "encoded 5 frames", DECODES, 5, 0, "out.264", "indexing", "", false, FFMS },
        { "quiet through lavf", { "--quiet", "--demuxer", "lavf", "-o", "out.264", "clip.mp4" }, "=", DECODES, 5, 0,
          "out.264", "", "", false, LAVF },
        { "progress through lavf", { "--demuxer", "lavf", "-o", "out.264", "clip.mp4" }, "[100.0%] 5/5 frames, ",
          DECODES, 5, 0, "out.264", "inf kb/s", "", false, LAVF },
        /* the input's timestamps start at the seek: the rate counts from there */
        { "seek through lavf", { "--demuxer", "lavf", "--seek", "2", "-o", "out.264", "clip.mp4" }, "encoded 3 frames",
          DECODES, 3, 0, "out.264", "", "", false, LAVF },

        /* an interrupt: the container lasts as long as the frames it holds */
        { "interrupted mp4", { "--threads", "1", "-o", "out.mp4", "-", "48x32" }, "\naborted at input frame ", SPAN,
          0, 0, "out.mp4", "", "long.yuv", SIGINT, LAVF },
        { "interrupted flv", { "--threads", "1", "-o", "out.flv", "-", "48x32" }, "\naborted at input frame ", SPAN,
          0, 0, "out.flv", "", "long.yuv", SIGINT, LAVF },
        { "interrupted mkv", { "--threads", "1", "-o", "out.mkv", "-", "48x32" }, "\naborted at input frame ", SPAN,
          0, 0, "out.mkv", "", "long.yuv", SIGINT, LAVF },
        /* service managers and timeout end a run with SIGTERM, a closed terminal with SIGHUP */
        { "terminated mp4", { "--threads", "1", "-o", "out.mp4", "-", "48x32" }, "\naborted at input frame ", SPAN,
          0, 0, "out.mp4", "", "long.yuv", SIGTERM, LAVF },
        { "terminated mkv", { "--threads", "1", "-o", "out.mkv", "-", "48x32" }, "\naborted at input frame ", SPAN,
          0, 0, "out.mkv", "", "long.yuv", SIGTERM, LAVF },
        { "hung up mp4", { "--threads", "1", "-o", "out.mp4", "-", "48x32" }, "\naborted at input frame ", SPAN,
          0, 0, "out.mp4", "", "long.yuv", SIGHUP, LAVF },
        { "hung up mkv", { "--threads", "1", "-o", "out.mkv", "-", "48x32" }, "\naborted at input frame ", SPAN,
          0, 0, "out.mkv", "", "long.yuv", SIGHUP, LAVF },
    };
    // Each row sets up its own directory, so no run sees what another left behind, and rows can be
    // added or moved freely.
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
#ifndef HAVE_FFMS
        if (c.needs == FFMS)
            continue;
#endif
#ifndef HAVE_LAVF
        // Without libavformat the ffms rows are passed over as well, not just the lavf ones.
        if (c.needs != ANY)
            continue;
#endif
        TempDir dir;
        write_file(dir.file("clip.y4m"), y4m5);
        /* links to the input under the names of a first pass's files, and one to a new file */
        if (symlink("clip.y4m", dir.file("link.y4m").c_str()) || symlink("clip.y4m", dir.file("a.temp").c_str()) ||
            symlink("clip.y4m", dir.file("b.mbtree").c_str()) || symlink("new.264", dir.file("dangling").c_str()) ||
            mkfifo(dir.file("fifo").c_str(), 0644) || mkdir(dir.file("sub").c_str(), 0755))
            FAIL() << "cannot set up " << dir.path;
        write_file(dir.file("empty_48x32.yuv"), "");
        write_file(dir.file("head.y4m"), y4m_head);
        // Height 30 is not divisible by 4, which interlaced coding refuses. The picture is the
        // first 48 * 30 * 3 / 2 = 2160 bytes of a frame, so the file is whole and only the encoder
        // has something to object to.
        write_file(dir.file("i30.y4m"), "YUV4MPEG2 W48 H30 F25:1\nFRAME\n" + frame.substr(0, 48 * 30 * 3 / 2));
        write_file(dir.file("qp.txt"), "0 I 20\n");
        // One timestamp for each of the five frames of clip.y4m, 40 ms apart.
        write_file(dir.file("tc.txt"), "# timecode format v2\n0\n40\n80\n120\n160\n");
        // These outputs exist before the run. The new.* names and out.avi do not, so a row picks
        // its file name by whether an older file has to survive or no file may appear.
        for (const char *name : { "out.264", "out.mkv", "out.mp4", "out.flv" })
            write_file(dir.file(name), precious);
        // Two complete frames of 15 * 16 * 3 / 2 = 360 bytes. Reading them works, so the refusal
        // comes from opening the encoder for this size.
        write_file(dir.file("odd_15x16.yuv"), std::string(15 * 16 * 3 / 2 * 2, 'x'));
        // 700 of 2304 bytes: the input breaks off before there is a single whole frame, and the
        // older output must be left alone.
        write_file(dir.file("cut0.y4m"), y4m_head + "FRAME\n" + frame.substr(0, 700));
        write_file(dir.file("cut0_48x32.yuv"), frame.substr(0, 700));
        // Three whole records of 2310 bytes, then a frame header and 1000 bytes of picture. Frame
        // 3 is the incomplete one, and frames 0 to 2 are expected in the output.
        write_file(dir.file("cut3.y4m"), y4m5.substr(0, y4m_head.size() + 3 * (6 + frame.size()) + 6 + 1000));
        write_file(dir.file("cut4_48x32.yuv"), moving_clip(W, H, 5).substr(0, 4 * frame.size() + 999));
        // 5 * 2304 = 11520 bytes. Read as 44x32, a frame has 2112 bytes, five of them take 10560,
        // and the 960 left over are the number in the expected warning.
        write_file(dir.file("clip.yuv"), moving_clip(W, H, 5));   /* 5.45 frames of 44x32 */
        // Samples deeper than 8 bits take two bytes each, so two 8-bit frames have the size of one
        // such frame. The colour space in the header is then what is refused, not the length.
        write_file(dir.file("deep.y4m"), "YUV4MPEG2 W48 H32 F25:1 C420p10\nFRAME\n" + frame + frame);
        write_file(dir.file("deeper.y4m"), "YUV4MPEG2 W48 H32 F25:1 C420p12 XYSCSS=420P12\nFRAME\n" + frame + frame);
        write_file(dir.file("empty.y4m"), "");
        write_file(dir.file("magic.y4m"), "YUV4MPEG3 W48 H32 F25:1\nFRAME\n" + frame);
        write_file(dir.file("noeol.y4m"), "YUV4MPEG2 W48 H32 F25:1");
        std::string random(4000, 0);
        // A fixed seed and formula give the same bytes in each run. One row expects the first nine
        // of them in a message, so neither may change. Bits 16 to 23 of x come out alike with a
        // 32-bit and a 64-bit size_t.
        for (size_t i = 0, x = 12345; i < random.size(); i++, x = x * 1103515245 + 12345)
            random[i] = (char)(x >> 16);
        // The same bytes under two names: this one is sent to the y4m reader by its extension,
        // while noise has none and goes through the search for a reader.
        write_file(dir.file("random.y4m"), random);
        write_file(dir.file("noise"), random);
        if (c.needs != ANY) {
            /* the same five frames in containers that the libraries read back */
            ASSERT_EQ(encode(dir, { "--quiet", "--qp", "0", "-o", "clip.mkv", "clip.y4m" }).status, 0);
            // The program makes these containers itself, and the --qp 0 here replaces the 26 in
            // front. If that fails the rows have no input, so the test stops.
            ASSERT_EQ(encode(dir, { "--quiet", "--qp", "0", "-o", "clip.mp4", "clip.y4m" }).status, 0);
        }
        // Taken after the last file has been set up, the containers included, so that a difference
        // later on comes from the run under test.
        const std::map<std::string, FileState> before = dir_state(dir.path);

        RunResult r;
        // Set by an interrupted run from its message. The SPAN check compares it with the number
        // of packets in the container.
        int output_frames = -1;
        // Asked before c.pipe, because the interrupt rows fill that field too. Their input comes
        // from moving_clip() here and not from a file.
        if (c.interrupt) {
            /* more frames than the encoder holds, so that some are out when the interrupt comes */
            EncodeChild child(dir, c.args);
            ASSERT_GT(child.pid, 0);
            // Set once the child has started, so that it concerns the test's own writes: a write
            // to a child that has gone then fails and does not end the test process.
            signal(SIGPIPE, SIG_IGN);
            ASSERT_TRUE(child.write_all(moving_clip(W, H, 80)));
            // Waits up to ten seconds for a progress line of ten frames. By then the container
            // holds written frames, without which an interrupted file would have nothing to
            // measure.
            for (int i = 0; i < 1000 && read_file(child.err_name).find("10 frames:") == std::string::npos; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            kill(child.pid, c.interrupt);
            // The program may be blocked reading when the signal comes, and one more frame lets
            // that read finish. The result is not checked, since the child may have ended already.
            child.write_all(moving_frame(W, H, 80));
            r.status = child.wait();
            r.err = read_file(child.err_name);
            size_t at = r.err.find("aborted at input frame ");
            int input = 0;
            // The output count is the one needed later, and the input count is read to get to it.
            // A missing message is recorded as a failure and the remaining checks still run.
            if (at == std::string::npos ||
                sscanf(r.err.c_str() + at, "aborted at input frame %d, output frame %d", &input, &output_frames) != 2)
                ADD_FAILURE() << r.err;
        } else if (!c.pipe.empty()) {
            EncodeChild child(dir, c.args);
            ASSERT_GT(child.pid, 0);
            signal(SIGPIPE, SIG_IGN);
            // A refused run may end before it has read all of this, so a failed write is no
            // failure of the test. An empty file closes the pipe without a byte.
            child.write_all(read_file(dir.file(c.pipe)));
            r.status = child.wait();
            r.err = read_file(child.err_name);
        } else
            r = encode(dir, c.args);

        EXPECT_EQ(r.status, c.status) << r.err;
        // Behind the "=" stands the whole text: a further line on standard error, even a harmless
        // one, fails the row.
        if (!c.message.empty() && c.message[0] == '=') {
            EXPECT_EQ(r.err, c.message.substr(1));
        } else {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        if (!c.absent.empty()) {
            EXPECT_EQ(r.err.find(c.absent), std::string::npos) << r.err;
        }
        if (c.file == "-") {
            // A refused run must not have sent anything to standard output before it noticed that
            // this container cannot go there.
            EXPECT_EQ(r.out, "");
        }
        /* every other file keeps its kind and contents; those the run
         * writes are regular files */
        const std::map<std::string, FileState> after = dir_state(dir.path);
        // The union of both listings, with the earlier state kept for names in both. A file that
        // the run deleted and one that it created are thus both looked at.
        std::map<std::string, FileState> every = before;
        every.insert(after.begin(), after.end());
        for (auto &kv : every) {
            const std::string &name = kv.first;
            // A name missing from one listing gets an empty FileState, which differs from that of
            // a real file. Appearing and vanishing therefore count as changes.
            const FileState was = before.count(name) ? before.at(name) : FileState(),
                            is = after.count(name) ? after.at(name) : FileState();
            if (std::find(c.made.begin(), c.made.end(), name) != c.made.end()) {
                EXPECT_EQ(is.kind, 'f') << name << " was not written";
            } else if (name != c.file) {
                EXPECT_EQ(is, was) << name << " was changed";
            }
        }
        const std::string path = dir.file(c.file);
        switch (c.output) {
            case UNCHANGED:
                // Three cases: the input is compared with the clip, an older output with its known
                // text, and a device is not read at all. rfind with position 0 returns 0 for a
                // name that starts with /dev/ and something else for any other, so the condition
                // holds for ordinary files.
                if (c.file == "clip.y4m") {
                    EXPECT_EQ(read_file(path), y4m5) << "the input was changed";
                } else if (c.file.rfind("/dev/", 0)) {
                    EXPECT_EQ(read_file(path), precious) << "the existing output was changed";
                }
                break;
            case ABSENT:
                // "-" is standard output and no file to look for; it has been checked above.
                if (c.file != "-") {
                    EXPECT_NE(access(path.c_str(), F_OK), 0) << "an output was made";
                }
                break;
            case DECODES: {
                // A row that expects frames and a failing status at once is an input that broke
                // off, so the matching message must be there too.
                if (c.status) {
                    EXPECT_NE(r.err.find("ovra [error]: the input ended on a read error"), std::string::npos) << r.err;
                }
                const Summary sum = summary(r.err);
                // A row with the message "=" demands silence, so summary() finds no line and gives
                // -1. Otherwise the count printed must be the row's.
                EXPECT_EQ(sum.frames, c.message == "=" ? -1 : c.frames);
                /* a raw stream: the rate is its size over its frames at 25 fps */
                if (sum.frames > 0) {
                    // Five frames at 25 fps last 200 ms, so a stream of 1000 bytes has 8000 / 200
                    // = 40 kb/s. The check allows one percent and 0.01 for rounding.
                    const double kbps = read_file(path).size() * 8 / (sum.frames / 25.0 * 1000);
                    EXPECT_NEAR(sum.kbps, kbps, kbps / 100 + 0.01) << r.err;
                }
#ifdef HAVE_LAVF
                std::vector<DecodedFrame> frames;
                ASSERT_TRUE(decode_h264(path, frames));
                EXPECT_EQ((int)frames.size(), c.frames);
#endif
                break;
            }
            case MADE:
                // Only the kind is checked: these outputs hold no frame to decode or are
                // containers that the raw decoder call is not used for.
                EXPECT_EQ(file_state(path).kind, 'f') << "no output was made";
                break;
            case SPAN: {
                ContainerSpan s = container_span(path);
                ASSERT_TRUE(s.ok) << "the container does not read back";
                // The container must hold as many frames as the program reported when it was
                // stopped.
                EXPECT_EQ(s.packets, output_frames);
                /* frames in the encoder were dropped: the file ends with those written */
                EXPECT_NEAR(s.duration, s.end, 0.002) << s.packets << " frames";
                // 80 frames would last 3.2 s. A shorter file shows that frames still in the
                // encoder were dropped and that the duration was not written as if they were
                // there.
                EXPECT_LT(s.duration, 80 / 25.0);
                break;
            }
        }
    }
}

/* The output still goes to pipes and standard output; an existing output
 * file is replaced by a run that works, and a third pass rewrites the
 * statistics it reads. */
TEST(CliEncode, WorkingRunsStillWriteEveryKindOfOutput)
{
    REQUIRE_ENCODER();
    TempDir dir;
    write_file(dir.file("clip_48x32.yuv"), moving_clip(W, H, 4));
    // Text that must give way to the new stream. It is the counterpart of the rows above in which
    // an older output has to survive a failed run.
    write_file(dir.file("out.264"), "old contents");
    RunResult r = encode(dir, { "--no-progress", "-o", "out.264", "clip_48x32.yuv" });
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<DecodedFrame> frames;
    SKIP_WITHOUT_DECODER();
    ASSERT_TRUE(decode_h264(dir.file("out.264"), frames));
    EXPECT_EQ((int)frames.size(), 4);

    r = encode(dir, { "--no-progress", "-o", "-", "clip_48x32.yuv" });
    EXPECT_EQ(r.status, 0) << r.err;
    // The decoder opens files by name, so the captured standard output is saved first.
    write_file(dir.file("stdout.264"), r.out);
    frames.clear();
    ASSERT_TRUE(decode_h264(dir.file("stdout.264"), frames));
    EXPECT_EQ((int)frames.size(), 4);

    /* a named pipe a user streams through */
    ASSERT_EQ(mkfifo(dir.file("stream").c_str(), 0644), 0);
    std::string streamed;
    // Opening a named pipe blocks until the other end is opened too. The reader needs a thread of
    // its own, or this test and the program would wait for each other.
    std::thread reader([&] { streamed = read_file(dir.file("stream")); });
    r = encode(dir, { "--no-progress", "-o", "stream", "clip_48x32.yuv" });
    /* a run that never opened the pipe leaves the reader waiting for a writer: be one */
    int fd = open(dir.file("stream").c_str(), O_WRONLY | O_NONBLOCK);
    // Without blocking, the open succeeds only while a reader has the pipe open. Closing it at
    // once gives a waiting reader its end of file. When the reader has finished already, the open
    // fails and there is nothing to do.
    if (fd >= 0)
        close(fd);
    // streamed belongs to the thread until it has been joined. No check that leaves the test may
    // stand between the start of the thread and this line, because destroying a running
    // std::thread ends the process; the status is looked at afterwards for that reason.
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    write_file(dir.file("streamed.264"), streamed);
    frames.clear();
    ASSERT_TRUE(decode_h264(dir.file("streamed.264"), frames));
    EXPECT_EQ((int)frames.size(), 4);

    /* a later pass of several reads and rewrites the same statistics */
    for (const char *pass : { "1", "3", "2" }) {
        // Uses run_ovra directly, so no constant QP stands before --bitrate. Pass 1 writes the
        // statistics, pass 3 reads and replaces them, and pass 2 reads what pass 3 has left.
        r = run_ovra(dir, { "--no-progress", "--bitrate", "50", "--pass", pass, "--stats", "st", "-o", "out.264",
                            "clip_48x32.yuv" });
        EXPECT_EQ(r.status, 0) << pass << ": " << r.err;
    }
    EXPECT_EQ(file_state(dir.file("st")).kind, 'f');
    // The statistics are written under a temporary name and renamed at the end, so after the last
    // pass that name must be gone.
    EXPECT_EQ(file_state(dir.file("st.temp")).kind, 0);

    /* an empty input is no error and still leaves its (empty) output */
    write_file(dir.file("empty_48x32.yuv"), "");
    r = encode(dir, { "--no-progress", "-o", "empty.264", "empty_48x32.yuv" });
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the existence of the file is checked, since a raw stream without frames has nothing to
    // decode.
    EXPECT_EQ(access(dir.file("empty.264").c_str(), F_OK), 0);
}
