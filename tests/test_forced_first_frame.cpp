/*
 * A first frame forced to a type it cannot have: the stream still starts
 * with an IDR picture, the encoder says so, and the frames after it are
 * decided against that IDR picture (none of them becomes a second one).
 * Checked through the program's qpfile and through the library's picture
 * type, on camera footage, with FFmpeg's decoder and the reference decoder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "natural_video.h"
#include "oracle.h"
#include "test_cli_decode.h"
#include "test_cli_util.h"

namespace {

// The encoder's message as a printf format. The wording has to match what the encoder logs,
// because the tests search the captured output for the finished text.
const char *const keyint_warning = "specified frame type (%d) is not compatible with keyframe interval";

// Fills the type into the message, so a search finds a warning about exactly that type. The result
// has to fit in 127 characters, since snprintf cuts off the rest; the format with the longest int
// stays well below that.
std::string warning_for(int type)
{
    char buf[128];
    snprintf(buf, sizeof(buf), keyint_warning, type);
    return buf;
}

// Counts by restarting the search one character after the start of each hit, so overlapping hits
// count too: "aa" occurs twice in "aaa". The texts searched for here cannot overlap themselves, so
// each hit is one printed warning.
int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Copies by iterator range, not as a C string, so zero bytes in a stream or dump are kept.
std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A qpfile and the library type its first letter stands for. Upper-case B is the B frame used as a
// reference (OVRA_TYPE_BREF), lower-case b is the plain one.
struct Qpfile
{
    const char *text;
    int forced_type;    /* the type the first line forces on frame 0 */
};

struct Mode
{
    const char *name;
    // Placed ahead of the arguments that all runs share.
    std::vector<std::string> args;
    // When set, it must equal the --keyint value in args, because the expected number of IDR
    // pictures is computed from it.
    int keyint;             /* 0: the default, longer than the clip */
    bool b_pyramid = true;  /* else a forced B reference is first demoted to B */
};

// Runs every qpfile with every mode, 6 * 15 = 90 encodes. A failed ASSERT leaves the whole test,
// so the combinations after it are not run.
TEST(ForcedFirstFrame, QpfileTypesOnFrameZeroGiveOneIdrFrameThatDecodesToTheDump)
{
#ifndef HAVE_LAVF
    GTEST_SKIP() << "built without libavcodec: cannot decode";
#endif
    // Twelve frames are fewer than the default keyframe interval, so a second IDR picture in a run
    // without --keyint can only come from a wrong frame decision.
    const int w = 176, h = 144, n = 12;
    oracle::Clip clip = natural_video::camera_clip("cockatoo.mp4", w, h, n, 100);
    if (clip.empty())
        GTEST_SKIP() << "no camera clips in this build";
    // The reference decoder is optional: without a path to it, the comparison rests on FFmpeg
    // alone.
    const bool b_jm = !natural_video::jm_path().empty();

    // The first four files force only frame 0 and leave the rest to the encoder. The last two also
    // force later frames, to types that are allowed there, so they must add no warning of their
    // own.
    const std::vector<Qpfile> qpfiles = {
        {"0 P -1\n", OVRA_TYPE_P},
        {"0 B -1\n", OVRA_TYPE_BREF},
        {"0 b -1\n", OVRA_TYPE_B},
        {"0 i -1\n", OVRA_TYPE_I},
        {"0 P 30\n1 P 30\n", OVRA_TYPE_P},
        {"0 b 28\n1 B 28\n2 b 28\n3 P 28\n", OVRA_TYPE_B},
    };
    // The two modes with "--bframes 0" are the ones that clear b_pyramid, and the last mode is the
    // only one with a keyint.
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

    // One directory serves all runs. Each run overwrites q.txt, out.264 and rec.yuv, so the files
    // have to be read before the next encode starts.
    cli_test::TempDir dir;
    // No argument states the frame size; the file name is the only place where the program is
    // given it.
    const std::string input = dir.file("camera_176x144.yuv");
    cli_test::write_file(input, std::string(clip.data.begin(), clip.data.end()));
    const size_t frame_size = clip.frame_size();

    for (const Qpfile &q : qpfiles)
        for (const Mode &m : modes)
        {
            std::string what = std::string("qpfile \"") + q.text + "\" with " + m.name;
            // Keeps the trace on one line: "0 P 30\n1 P 30\n" is shown as "0 P 30;1 P 30;".
            for (char &c : what)
                if (c == '\n')
                    c = ';';
            SCOPED_TRACE(what);
            cli_test::write_file(dir.file("q.txt"), q.text);
            std::vector<std::string> args = {"--no-progress", "--qpfile", "q.txt", "--dump-yuv", "rec.yuv",
                                             "-o",           "out.264", input};
            // Inserting at the front leaves the input path as the last argument.
            args.insert(args.begin(), m.args.begin(), m.args.end());
            cli_test::RunResult r = cli_test::run_ovra(dir, args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
            /* frame 0's forced type is refused once, with its type; the
             * other lines force types that fit */
            EXPECT_EQ(count_of(r.err, "not compatible with keyframe interval"), 1) << r.err;
            // The demotion comes before the keyframe check, so the warning names the demoted type:
            // "0 B -1" with "--bframes 0" warns about OVRA_TYPE_B, with the defaults about
            // OVRA_TYPE_BREF.
            const int warned = q.forced_type == OVRA_TYPE_BREF && !m.b_pyramid ? OVRA_TYPE_B : q.forced_type;
            EXPECT_EQ(count_of(r.err, warning_for(warned)), 1) << r.err;

            const std::string stream = cli_test::read_file(dir.file("out.264"));
            // One NAL unit type for each picture, in coding order; in H.264, type 5 is a slice of
            // an IDR picture.
            const std::vector<int> pictures = natural_video::stream_pictures(bytes_of(stream));
            ASSERT_EQ(pictures.size(), (size_t)n);
            EXPECT_EQ(pictures[0], 5) << "frame 0 is not an IDR picture";
            int idr = 0;
            for (int t : pictures)
                idr += t == 5;
            // The interval count rounded up: 12 frames with an interval of 5 give (12 + 5 - 1) / 5
            // = 3 IDR pictures, at frames 0, 5 and 10.
            EXPECT_EQ(idr, m.keyint ? (n + m.keyint - 1) / m.keyint : 1);

            const std::string dump = cli_test::read_file(dir.file("rec.yuv"));
            // Has to hold before the dump is cut into frames below, where substr throws if a start
            // lies beyond the end.
            ASSERT_EQ(dump.size(), frame_size * n);
            std::vector<cli_test::DecodedFrame> frames;
            ASSERT_TRUE(cli_test::decode_h264(dir.file("out.264"), frames));
            ASSERT_EQ(frames.size(), (size_t)n);
            EXPECT_TRUE(frames[0].key);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole binary frames,
            // as EXPECT_EQ would.
            for (int i = 0; i < n; i++)
                EXPECT_TRUE(frames[i].yuv == dump.substr(frame_size * i, frame_size)) << "FFmpeg, frame " << i;

            if (b_jm)
            {
                // The reference decoder's output is compared as one block, so a difference here
                // does not say which frame it is in.
                std::vector<uint8_t> jm;
                std::string error;
                EXPECT_TRUE(natural_video::jm_decode(dir.file("out.264"), dir.path, jm, error)) << error;
                EXPECT_TRUE(jm == bytes_of(dump)) << "the reference decoder's frames differ from the dump";
            }
        }
}

/* The same through the library: the caller's picture type on frame 0. */
TEST(ForcedFirstFrame, PictureTypesOnFrameZeroGiveOneIdrFrameThatDecodesToTheDump)
{
    SKIP_WITHOUT_ORACLE();
    oracle::Clip clip = natural_video::camera_clip("balle-jbart.mp4", 128, 96, 10);
    if (clip.empty())
        GTEST_SKIP() << "no camera clips in this build";
    // An option set for the library, given as name and value pairs, in the role that Mode has for
    // the program.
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
            // Only frame 0 gets the forced type; the others are AUTO, so the encoder decides them
            // itself and any further IDR picture would be its own choice.
            oracle::Result r = oracle::encode_and_check(p, clip, [type](int i) { return i ? OVRA_TYPE_AUTO : type; });
            EXPECT_TRUE(r.ok()) << r.error;
            const int warned = type == OVRA_TYPE_BREF && !modes[k].b_pyramid ? OVRA_TYPE_B : type;
            EXPECT_EQ(count_of(r.log, "not compatible with keyframe interval"), 1) << r.log;
            EXPECT_EQ(count_of(r.log, warning_for(warned)), 1) << r.log;
            const std::vector<int> pictures = natural_video::stream_pictures(r.stream);
            ASSERT_EQ(pictures.size(), (size_t)clip.frames);
            EXPECT_EQ(pictures[0], 5);
            int idr = 0;
            for (int t : pictures)
                idr += t == 5;
            // No option set here changes the keyframe interval, and the clip has just 10 frames,
            // so exactly one IDR picture is right.
            EXPECT_EQ(idr, 1);
        }
}

} // namespace
