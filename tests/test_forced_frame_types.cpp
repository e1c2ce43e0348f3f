/*
 * Forced frame types the encoder cannot honour: a first frame forced to a
 * type other than IDR, and inter frames forced into a stream whose
 * keyframe interval of 1 keeps no references.  The stream still starts
 * with an IDR picture, the encoder says so, the frames after it are
 * decided against that IDR picture (none of them becomes a second one),
 * and FFmpeg's decoder and the reference decoder decode it to the dump.
 * Checked through the program's qpfile and through the library's picture
 * type, on camera footage (generated motion where the build has none).
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oracle.h"
#include "test_cli_util.h"

namespace {

const char *const keyint_warning = "specified frame type (%d) is not compatible with keyframe interval";

std::string warning_for(int type)
{
    char buf[128];
    snprintf(buf, sizeof(buf), keyint_warning, type);
    return buf;
}

std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

/* One run of the program on the raw clip `input` with a qpfile; the
 * stream's pictures (NAL types in coding order) and what it printed. */
struct ProgramRun
{
    std::string err;
    std::vector<int> pictures;
};

ProgramRun encode_and_decode(const cli_test::TempDir &dir, const std::string &input, const oracle::Clip &clip,
                      const std::string &qpfile, const std::vector<std::string> &options)
{
    ProgramRun run;
    cli_test::write_file(dir.file("q.txt"), qpfile);
    std::vector<std::string> args = {"--no-progress", "--qpfile", "q.txt", "--dump-yuv", "rec.yuv", "-o", "out.264",
                                     input};
    args.insert(args.begin(), options.begin(), options.end());
    cli_test::RunResult r = cli_test::run_ovra(dir, args);
    run.err = r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
    if (r.status)
        return run;

    /* both decoders give back the dump, frame for frame */
    const oracle::Result d = oracle::check_stream(bytes_of(cli_test::read_file(dir.file("out.264"))),
                                                  bytes_of(cli_test::read_file(dir.file("rec.yuv"))), clip);
    EXPECT_TRUE(d.ok()) << d.error;
    oracle::expect_reference_decoder_ran(d);
    run.pictures = oracle::stream_pictures(d.stream);
    return run;
}

struct Qpfile
{
    const char *text;
    int forced_type;    /* the type the first line forces on frame 0 */
};

struct Mode
{
    const char *name;
    std::vector<std::string> args;
    int keyint;             /* 0: the default, longer than the clip */
    bool b_pyramid = true;  /* else a forced B reference is first demoted to B */
};

TEST(ForcedFrameTypes, QpfileTypesOnFrameZeroGiveOneIdrFrameThatDecodesToTheDump)
{
    SKIP_WITHOUT_ORACLE();
    const int w = 176, h = 144, n = 12;
    const oracle::Clip clip = oracle::camera_clip_or(oracle::Motion::SlowPan, "cockatoo.mp4", w, h, n, 100);

    const std::vector<Qpfile> qpfiles = {
        {"0 P -1\n", OVRA_TYPE_P},
        {"0 B -1\n", OVRA_TYPE_BREF},
        {"0 b -1\n", OVRA_TYPE_B},
        {"0 i -1\n", OVRA_TYPE_I},
        {"0 P 30\n1 P 30\n", OVRA_TYPE_P},
        {"0 b 28\n1 B 28\n2 b 28\n3 P 28\n", OVRA_TYPE_B},
    };
    const std::vector<Mode> modes = {
        {"defaults", {}, 0},
        {"constant QP", {"--qp", "26"}, 0},
        {"CRF", {"--crf", "20"}, 0},
        {"no MB-tree", {"--no-mbtree"}, 0},
        {"no lookahead", {"--rc-lookahead", "0"}, 0},
        {"P frames only", {"--bframes", "0"}, 0, false},
        {"constant QP, P frames only", {"--qp", "30", "--bframes", "0", "--no-scenecut"}, 0, false},
        {"B pyramid", {"--bframes", "3", "--b-pyramid", "normal"}, 0},
        {"fixed B frames", {"--b-adapt", "0", "--bframes", "2"}, 0},
        {"fast B decision", {"--b-adapt", "1"}, 0},
        {"B search", {"--b-adapt", "2", "--bframes", "4"}, 0},
        {"average bitrate with VBV", {"--bitrate", "300", "--vbv-maxrate", "400", "--vbv-bufsize", "400"}, 0},
        {"frame threads", {"--threads", "4"}, 0},
        {"sliced threads, constant QP", {"--threads", "3", "--sliced-threads", "--qp", "24"}, 0},
        {"short keyframe interval", {"--keyint", "5", "--no-scenecut", "--qp", "26"}, 5},
    };

    cli_test::TempDir dir;
    const std::string input = dir.file("camera_176x144.yuv");
    cli_test::write_file(input, std::string(clip.data.begin(), clip.data.end()));

    for (const Qpfile &q : qpfiles)
        for (const Mode &m : modes)
        {
            std::string what = std::string("qpfile \"") + q.text + "\" with " + m.name;
            for (char &c : what)
                if (c == '\n')
                    c = ';';
            SCOPED_TRACE(what);
            ProgramRun r = encode_and_decode(dir, input, clip, q.text, m.args);
            /* frame 0's forced type is refused once, with its type; the
             * other lines force types that fit */
            EXPECT_EQ(cli_test::count_of(r.err, "not compatible with keyframe interval"), 1) << r.err;
            const int warned = q.forced_type == OVRA_TYPE_BREF && !m.b_pyramid ? OVRA_TYPE_B : q.forced_type;
            EXPECT_EQ(cli_test::count_of(r.err, warning_for(warned)), 1) << r.err;
            ASSERT_EQ(r.pictures.size(), (size_t)n);
            EXPECT_EQ(r.pictures[0], 5) << "frame 0 is not an IDR picture";
            EXPECT_EQ(oracle::idr_pictures(r.pictures), m.keyint ? (n + m.keyint - 1) / m.keyint : 1);
        }
}

/* With a keyframe interval of 1 no frame is kept as a reference: forced P
 * and B frames have nothing to predict from and are coded IDR, a forced
 * non-IDR I frame stays I. */
TEST(ForcedFrameTypes, InterFramesForcedIntoAnIntraOnlyStreamBecomeIdr)
{
    SKIP_WITHOUT_ORACLE();
    const int n = 6;
    const oracle::Clip clip = oracle::camera_clip_or(oracle::Motion::SlowPan, "cockatoo.mp4", 176, 144, n, 100);
    cli_test::TempDir dir;
    const std::string input = dir.file("camera_176x144.yuv");
    cli_test::write_file(input, std::string(clip.data.begin(), clip.data.end()));
    for (const std::vector<std::string> &mode :
         std::vector<std::vector<std::string>>{{}, {"--qp", "26"}, {"--threads", "4"}, {"--bframes", "3"}})
    {
        SCOPED_TRACE(testing::Message() << "options " << (mode.empty() ? "" : mode[0]));
        std::vector<std::string> args = {"--keyint", "1"};
        args.insert(args.end(), mode.begin(), mode.end());
        ProgramRun r = encode_and_decode(dir, input, clip, "1 P 30\n2 B 30\n3 b 30\n4 i 30\n5 P -1\n", args);
        EXPECT_EQ(cli_test::count_of(r.err, "not compatible with keyframe interval"), 5) << r.err;
        EXPECT_EQ(r.pictures, (std::vector<int>{5, 5, 5, 5, 1, 5}));
    }
}

/* The same through the library: the caller's picture type on frame 0. */
TEST(ForcedFrameTypes, PictureTypesOnFrameZeroGiveOneIdrFrameThatDecodesToTheDump)
{
    SKIP_WITHOUT_ORACLE();
    const oracle::Clip clip = oracle::camera_clip_or(oracle::Motion::FastPan, "balle-jbart.mp4", 128, 96, 10);
    struct LibMode
    {
        oracle::Options opts;
        bool b_pyramid;     /* else a forced B reference is first demoted to B */
    };
    const std::vector<LibMode> modes = {
        {{}, true},
        {{{"qp", "26"}}, true},
        {{{"rc-lookahead", "0"}, {"bframes", "0"}}, false},
        {{{"bitrate", "200"}, {"vbv-maxrate", "250"}, {"vbv-bufsize", "250"}}, true},
        {{{"threads", "3"}}, true},
    };
    for (int type : {OVRA_TYPE_I, OVRA_TYPE_P, OVRA_TYPE_BREF, OVRA_TYPE_B})
        for (size_t k = 0; k < modes.size(); k++)
        {
            SCOPED_TRACE(testing::Message() << "frame 0 forced to type " << type << ", options set " << k);
            ovra_param_t p = oracle::params(modes[k].opts);
            oracle::Result r = oracle::encode_and_check(p, clip, [type](int i) { return i ? OVRA_TYPE_AUTO : type; });
            EXPECT_TRUE(r.ok()) << r.error;
            const int warned = type == OVRA_TYPE_BREF && !modes[k].b_pyramid ? OVRA_TYPE_B : type;
            EXPECT_EQ(cli_test::count_of(r.log, "not compatible with keyframe interval"), 1) << r.log;
            EXPECT_EQ(cli_test::count_of(r.log, warning_for(warned)), 1) << r.log;
            const std::vector<int> pictures = oracle::stream_pictures(r.stream);
            ASSERT_EQ(pictures.size(), (size_t)clip.frames);
            EXPECT_EQ(pictures[0], 5);
            EXPECT_EQ(oracle::idr_pictures(pictures), 1);
        }
}

} // namespace
