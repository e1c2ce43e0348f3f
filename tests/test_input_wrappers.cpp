/* The timecode-file and threaded-input wrappers. */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "input/input.h"
#include "oracle.h"
#include "test_cli_decode.h"
#include "test_cli_util.h"

using namespace cli_test;

namespace {

/* A raw 16x16 clip of the given length opened through the yuv module, with
 * the timecode wrapper around it. */
struct TimecodeInput
{
    TempDir dir;
    // Null means there is nothing to close. A failed open puts it back to null, so the destructor
    // closes a handle only when the wrapper took it over.
    hnd_t h = nullptr;
    input_props_t props;
    input_opts_t opts;
    ovra_picture_t pic;
    // Set only when alloc_picture returned 0, so that the destructor never frees a picture that
    // has nothing but the constructor's zeros in it.
    bool have_pic = false;
    std::string err;        /* what the open printed */
    // Reads, frees and closes go through this copy and not through current_input, which is global:
    // the next TimecodeInput to be opened overwrites it while this one may still be alive, as
    // happens at the end of BadFilesAreRefused.
    input_module_t m;       /* the wrapper, as main would copy it */

    TimecodeInput() { memset(&pic, 0, sizeof(pic)); }

    // Returns 0, the wrapper's own error, or -2 if the raw clip itself did not open, so a test
    // that expects -1 cannot mistake a broken clip for a refused timecode file. A tc_name is used
    // as it stands: nothing is written there and tc is ignored.
    int open(const std::string &tc, int frames, const char *timebase = nullptr, int seek = 0, int fps_num = 25,
             int fps_den = 1, std::string tc_name = "")
    {
        // The clip's size is given by its name alone; props goes to the yuv module with width and
        // height zero.
        write_file(dir.file("clip_16x16.yuv"), make_yuv(16, 16, frames));
        if (tc_name.empty()) {
            tc_name = dir.file("tc.txt");
            write_file(tc_name, tc);
        }
        memset(&props, 0, sizeof(props));
        memset(&opts, 0, sizeof(opts));
        props.i_csp = OVRA_CSP_I420;
        props.i_fps_num = fps_num;
        props.i_fps_den = fps_den;
        opts.timebase = (char *)timebase;
        opts.seek = seek;
        current_input = yuv_input;
        if (current_input.open(dir.file("clip_16x16.yuv").c_str(), &h, &props, &opts))
            return -2;
        // Capturing starts after the clip is open, so err has only what the wrapper printed and
        // can be compared as a whole.
        testing::internal::CaptureStderr();
        // The wrapper's open gets &h and may put its own handle there. The clip's handle is kept
        // aside so that it can still be closed when the wrapper refuses.
        hnd_t wrapped = h;
        int ret = timecode_input.open(tc_name.c_str(), &h, &props, &opts);
        err = testing::internal::GetCapturedStderr();
        if (ret) {
            // current_input is still the yuv module here, since the switch to the wrapper comes
            // only after success. It therefore matches the handle being closed.
            current_input.close(wrapped);
            h = nullptr;
            return ret;
        }
        current_input = m = timecode_input;
        have_pic = !m.alloc_picture(&pic, props.i_csp, 16, 16);
        return 0;
    }
    /* The pts of the frames from the seek on, up to the first failed read. */
    std::vector<int64_t> pts(int n, std::string *log = nullptr)
    {
        std::vector<int64_t> out;
        testing::internal::CaptureStderr();
        for (int i = 0; i < n; i++) {
            // A failed read ends the list without a test failure. Callers learn from the length of
            // the result where the input stopped, and may ask for more frames than there are.
            if (m.read_picture(&pic, h, opts.seek + i))
                break;
            out.push_back(pic.i_pts);
        }
        std::string e = testing::internal::GetCapturedStderr();
        if (log)
            *log = e;
        return out;
    }
    ~TimecodeInput()
    {
        // The picture goes back through the module that allocated it, and before the handle is
        // closed.
        if (have_pic)
            m.free_picture(&pic);
        if (h)
            m.close(h);
    }
};

} // namespace

TEST(InputTimecode, FilesGiveTheirTimestamps)
{
    struct Case
    {
        const char *name;
        std::string tc;
        const char *timebase;
        // frames is the length of the whole clip, including what the seek skips: seek 10 of 13
        // frames leaves three to read.
        int seek, fps_num, fps_den, frames;
        int tb_num, tb_den;
        // Counted in ticks of tb_num/tb_den seconds, with the first frame read at zero, whatever
        // its time in the file. In "v1 ranges" a tick is 1/600 s, so 24, 30 and 25 fps step by 25,
        // 20 and 24 ticks; the step out of frame 19, the last one in the file, is already the
        // assumed 24 (430 to 454). A v2 file goes on with its last difference: 80, 120, then 160
        // and 200. With a single timestamp the nominal rate gives the step.
        std::vector<int64_t> pts;
        bool b_missing;     /* the "missing data" note for the frames past the file */
    } cases[] = {
        { "v1 assume only", "# timecode format v1\nassume 29.97\n", nullptr, 0, 30000, 1001, 4, 1001, 30000,
          { 0, 1, 2, 3 }, true },
        { "v1 ranges", "# timecode format v1\n# a comment\nAssume 25\n0,9,24\n10,19,30\n", nullptr, 0, 25, 1, 22, 1,
          600, { 0, 25, 50, 75, 100, 125, 150, 175, 200, 225, 250, 270, 290, 310, 330, 350, 370, 390, 410, 430,
                 454, 478 }, true },
        { "v1 TDecimate shorter than the ranges",
          "# timecode format v1\nassume 25\n# TDecimate Mode 3:  Last Frame = 4\n0,20,30\n", nullptr, 0, 25, 1, 7,
          1, 150, { 0, 5, 10, 15, 20, 26, 32 }, true },
        { "v1 overlapping ranges", "# timecode format v1\nassume 25\n0,3,50\n2,5,25\n", nullptr, 0, 25, 1, 6, 1, 50,
          { 0, 1, 2, 4, 6, 8 }, false },
        { "v1 seek past the ranges", "# timecode format v1\nassume 25\n0,3,50\n", nullptr, 6, 25, 1, 9, 1, 50,
          { 0, 2, 4 }, true },
        { "v2 fixed timebase", "# timecode format v2\n0\n40\n80\n120\n", "1/1000", 0, 25, 1, 6, 1, 1000,
          { 0, 40, 80, 120, 160, 200 }, true },
        { "v2 automatic timebase", "# timecode format v2\n0\n40\n80\n120\n", nullptr, 0, 25, 1, 4, 1, 50,
          { 0, 2, 4, 6 }, false },
        { "v2 numerator only", "# timecode format v2\n0\n33.3666667\n66.7333333\n100.1\n", "1001", 0, 24, 1, 4, 1001,
          30000, { 0, 1, 2, 3 }, false },
        { "v2 seek", "# timecode format v2\n0\n10\n20\n30\n40\n50\n60\n70\n80\n90\n100\n140\n# end\n", "1/1000", 10,
          25, 1, 13, 1, 1000, { 0, 40, 80 }, true },
        { "v2 one timestamp", "# timecode format v2\n7\n", nullptr, 0, 25, 1, 3, 1, 25, { 0, 1, 2 }, true },
        { "v2 longer than the input", "# timecode format v2\n0\n40\n80\n120\n160\n", "1/1000", 0, 25, 1, 3, 1, 1000,
          { 0, 40, 80 }, false },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TimecodeInput in;
        // A failed ASSERT leaves the whole test, so the cases after it do not run; the trace above
        // names the one that stopped it.
        ASSERT_EQ(in.open(c.tc, c.frames, c.timebase, c.seek, c.fps_num, c.fps_den), 0) << in.err;
        EXPECT_EQ(in.props.b_vfr, 1);
        EXPECT_EQ(in.props.i_timebase_num, c.tb_num);
        EXPECT_EQ(in.props.i_timebase_den, c.tb_den);
        // The seek does not shorten the reported count: "v2 seek" still gives 13.
        EXPECT_EQ(in.m.get_frame_count(in.h), c.frames);
        std::string log;
        // Asks for one frame more than are left. The lists are equal only if that last read fails,
        // so this also checks that the input ends with the clip and not with the timecode file.
        EXPECT_EQ(in.pts(c.frames - c.seek + 1, &log), c.pts);
        EXPECT_EQ(log.find("missing data for frame") != std::string::npos, c.b_missing) << log;
    }
}

TEST(InputTimecode, CoprimeRatesFallBackToNanoseconds)
{
    /* their least common multiple is far beyond 32 bits */
    TimecodeInput in;
    ASSERT_EQ(in.open("# timecode format v1\nassume 29.9971\n0,2,23.9761\n3,5,59.9413\n6,8,11.9993\n", 10), 0)
        << in.err;
    EXPECT_NE(in.err.find("timecode [info]: automatic timebase generation"), std::string::npos) << in.err;
    // The length of a tick is left to the module here, so the steps are compared in seconds and
    // within a microsecond, not as exact tick counts.
    double seconds = (double)in.props.i_timebase_num / in.props.i_timebase_den;
    std::vector<int64_t> pts = in.pts(10);
    ASSERT_EQ(pts.size(), 10u);
    // Takes the first pts to be zero, which makes pts[1] the duration of frame 0.
    EXPECT_NEAR(pts[1] * seconds, 1 / 23.9761, 1e-6);
    EXPECT_NEAR((pts[4] - pts[3]) * seconds, 1 / 59.9413, 1e-6);
    EXPECT_NEAR((pts[7] - pts[6]) * seconds, 1 / 11.9993, 1e-6);
    // Frame 8 is the last one in the file's ranges, so the step from it to frame 9 has the assumed
    // rate and not the 11.9993 of its range.
    EXPECT_NEAR((pts[9] - pts[8]) * seconds, 1 / 29.9971, 1e-6);
}

TEST(InputTimecode, BadFilesAreRefused)
{
    std::string v1 = "# timecode format v1\n", v2 = "# timecode format v2\n";
    struct Case
    {
        std::string tc;
        const char *timebase;
        int seek;
        std::string err;
    } cases[] = {
        { "", nullptr, 0, "unsupported timecode format" },
        { "garbage\n0\n", nullptr, 0, "unsupported timecode format" },
        { "# timecode format v3\n0\n", nullptr, 0, "unsupported timecode format" },
        { v2, nullptr, 0, "input tcfile doesn't have any timecodes!" },
        { v2 + "# only comments\n", nullptr, 0, "input tcfile doesn't have any timecodes!" },
        { v2 + "abc\n", nullptr, 0, "invalid input tcfile for frame 0" },
        { v2 + "-40\n0\n", nullptr, 0, "invalid input tcfile for frame 0" },
        { v2 + "0\n-5\n", nullptr, 0, "invalid input tcfile for frame 1" },
        { v2 + "0\ninf\n", nullptr, 0, "invalid input tcfile for frame 1" },
        { v2 + "0\nnan\n", nullptr, 0, "invalid input tcfile for frame 1" },
        { v2 + "0\n40\n40\n", nullptr, 0, "invalid input tcfile for frame 2" },
        { v2 + "0\n40\n20\n", nullptr, 0, "invalid input tcfile for frame 2" },
        { v2 + "0\n" + std::string(300, '4') + "\n", nullptr, 0, "line 3 of the tcfile is longer than 255" },
        { v2 + "0\n40\n", nullptr, 2, "--seek 2 is at or past the end of the tcfile" },
        { v2 + "0\n40\n", nullptr, 9, "--seek 9 is at or past the end of the tcfile" },
        { v2 + "0\n40\n", "0/1000", 0, "invalid argument: timebase = 0/1000" },
        { v2 + "0\n40\n", "1/0", 0, "invalid argument: timebase = 1/0" },
        { v2 + "0\n40\n", "-1", 0, "invalid argument: timebase = -1" },
        { v2 + "0\n0.001\n", "1/10", 0, "invalid timebase or timecode for frame 1" },
        /* times that no 64-bit timestamp holds, first or later */
        { v2 + "1.7e95\n", nullptr, 0, "the timecode of frame 0 (1.7e+92 s) is out of range for the timebase 1/25" },
        { v2 + std::string(100, '1') + "\n" + std::string(100, '2') + "\n", "1/1000", 0,
          "the timecode of frame 0 (1.11111e+96 s) is out of range for the timebase 1/1000" },
        { v2 + "0\n40\n1e300\n", "1/1000", 0, "the timecode of frame 2 (1e+297 s) is out of range" },
        { v2 + "0\n40\n1e300\n", "1/1000", 1, "the timecode of frame 2 (1e+297 s) is out of range" },
        { v2 + "0\n10000000000000000\n", "1/1000", 0, "the timecode of frame 1 (1e+13 s) is out of range" },
        { v1, nullptr, 0, "tcfile parsing error: assumed fps not found" },
        { v1 + "0,5,30\n", nullptr, 0, "tcfile parsing error: assumed fps not found" },
        { v1 + "assume 0\n", nullptr, 0, "invalid assumed fps" },
        { v1 + "assume -25\n", nullptr, 0, "invalid assumed fps" },
        { v1 + "assume inf\n", nullptr, 0, "invalid assumed fps" },
        { v1 + "assume 25\n0,5\n", nullptr, 0, "invalid input tcfile\n" },
        { v1 + "assume 25\n0,5,inf\n", nullptr, 0, "invalid input tcfile\n" },
        { v1 + "assume 25\n0,5,abc\n", nullptr, 0, "invalid input tcfile\n" },
        { v1 + "assume 25\n-5,5,30\n", nullptr, 0, "invalid input tcfile at line 3: -5,5,30" },
        { v1 + "assume 25\n5,2,30\n", nullptr, 0, "invalid input tcfile at line 3: 5,2,30" },
        { v1 + "assume 25\n0,5,0\n", nullptr, 0, "invalid input tcfile at line 3: 0,5,0" },
        { v1 + "assume 25\n0,5,30\n0,9,30\n", nullptr, 0, "invalid input tcfile at line 4: 0,9,30" },
        { v1 + "assume 25\n0,5,30\n3,4,30\n", nullptr, 0, "invalid input tcfile at line 4: 3,4,30" },
        { v1 + "assume 25\n0,99999999999,30\n", nullptr, 0, "invalid input tcfile\n" },
        { v1 + "assume 1e-300\n", nullptr, 0, "tcfile fps correction failed." },
        { v1 + "assume 1e300\n", nullptr, 0, "tcfile fps correction failed." },
        { v1 + "assume 25\n" + std::string(256, '#') + "\n", nullptr, 0, "line 3 of the tcfile is longer than 255" },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.tc + " / " + (c.timebase ? c.timebase : "auto"));
        TimecodeInput in;
        // The clip has 12 frames, so both seeks in the table, 2 and 9, lie inside it and are
        // refused only because the timecode file is too short.
        EXPECT_EQ(in.open(c.tc, 12, c.timebase, c.seek), -1);
        EXPECT_NE(in.err.find("timecode [error]: " + c.err), std::string::npos) << in.err;
    }

    /* times past the file that leave the range end the input there */
    {
        TimecodeInput far;
        // The open succeeds because the file's own times fit. Frame 2 repeats the last step and
        // comes to 18000000000000000 ms, the 1.8e+13 s of the message. Together with the refused
        // 10000000000000000 in the table, this pins the limit between 9e15 and 1e16 ticks.
        ASSERT_EQ(far.open(v2 + "0\n9000000000000000\n", 4, "1/1000"), 0) << far.err;
        std::string log;
        EXPECT_EQ(far.pts(4, &log), (std::vector<int64_t>{ 0, 9000000000000000 }));
        EXPECT_NE(log.find("timecode [error]: the timecode of frame 2 (1.8e+13 s) is out of range"),
                  std::string::npos)
            << log;
    }

    /* a line of exactly 255 characters is still a line */
    TimecodeInput in;
    // 253 zeros and "40" make exactly 255 characters, one less than a refused line may have, and
    // the zeros leave the value at 40.
    EXPECT_EQ(in.open(v2 + "0\n" + std::string(253, '0') + "40\n", 2, "1/1000"), 0) << in.err;
    EXPECT_EQ(in.pts(2), (std::vector<int64_t>{ 0, 40 }));

    /* a file that cannot be read, and one that is no regular file */
    TimecodeInput none, dir;
    EXPECT_EQ(none.open("", 2, nullptr, 0, 25, 1, "/no/such/tc.txt"), -1);
    // Compared as a whole, so the wrapper may print nothing besides this line.
    EXPECT_EQ(none.err, "timecode [error]: can't open `/no/such/tc.txt'\n");
    EXPECT_EQ(dir.open("", 2, nullptr, 0, 25, 1, "/tmp"), -1);
    EXPECT_EQ(dir.err, "timecode [error]: tcfile input incompatible with non-regular file `/tmp'\n");
}

/* The program reads a timecode file and writes the timestamps back. */
TEST(InputTimecode, ProgramWritesTheTimestampsBack)
{
    TempDir dir;
    write_file(dir.file("clip.y4m"), make_y4m(32, 32, 6));
    // Four timestamps for six frames, unevenly spaced. The last step, 20 ms, is carried on for the
    // missing two and gives the 140 and 160 expected below.
    write_file(dir.file("tc.txt"), "# timecode format v2\n0\n40\n100\n120\n");
    // Runs with and without the reader thread, and both must write the same times: the threaded
    // input has to pass on each frame's pts unchanged.
    for (bool b_threads : { false, true }) {
        SCOPED_TRACE(b_threads);
        std::vector<std::string> args = { "--qp", "26", "--threads", "1", "--no-progress", "--tcfile-in", "tc.txt", "--timebase",
                                          "1/1000", "--tcfile-out", "out.txt", "-o", "o.264", "clip.y4m" };
        if (b_threads)
            args.insert(args.begin(), "--thread-input");
        RunResult r = run_ovra(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.file("out.txt")), "# timecode format v2\n0.000000\n40.000000\n100.000000\n"
                                                  "120.000000\n140.000000\n160.000000\n");
        EXPECT_NE(r.err.find("missing data for frame 4 and later"), std::string::npos) << r.err;
        /* a quiet run leaves the notice out and keeps the times */
        std::vector<std::string> quiet = args;
        quiet.insert(quiet.begin(), "--quiet");
        RunResult q = run_ovra(dir, quiet);
        ASSERT_EQ(q.status, 0) << q.err;
        EXPECT_EQ(q.err.find("missing data"), std::string::npos) << q.err;
        EXPECT_EQ(read_file(dir.file("out.txt")), "# timecode format v2\n0.000000\n40.000000\n100.000000\n"
                                                  "120.000000\n140.000000\n160.000000\n");
        std::vector<DecodedFrame> frames;
        // The stream is decoded only where a decoder is at hand; elsewhere the test rests on the
        // timestamps alone.
        if (oracle::available()) {
            EXPECT_TRUE(decode_h264(dir.file("o.264"), frames) && frames.size() == 6u);
        }
    }

    /* a nominal rate far above the timecodes' own: the timebase they give
     * is coarser than a frame of the nominal rate, and the run goes on */
    write_file(dir.file("fast.y4m"), make_y4m(32, 32, 5, "F187:1"));
    write_file(dir.file("tc25.txt"), "# timecode format v2\n0\n40\n80\n120\n160\n");
    // No --timebase is given, so the timebase comes from the timestamps. There is one for each of
    // the five frames, and none has to be extended.
    RunResult r = run_ovra(dir, { "--qp", "26", "--threads", "1", "--no-progress", "--tcfile-in", "tc25.txt",
                                  "--tcfile-out", "out.txt", "-o", "o.264", "fast.y4m" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("out.txt")),
              "# timecode format v2\n0.000000\n40.000000\n80.000000\n120.000000\n160.000000\n");

    /* out of range through the program */
    write_file(dir.file("huge.txt"), "# timecode format v2\n" + std::string(100, '1') + "\n" + std::string(100, '2') + "\n");
    r = run_ovra(dir, { "--qp", "26", "--no-progress", "--tcfile-in", "huge.txt", "--timebase", "1/1000", "-o", "o.264",
                        "clip.y4m" });
    EXPECT_EQ(r.status, 255);
    // Two messages are expected: the module's, which names the frame, and the program's own, which
    // says that the timecode input failed.
    EXPECT_NE(r.err.find("timecode [error]: the timecode of frame 0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ovra [error]: timecode input failed\n"), std::string::npos) << r.err;
}

/* ---- threaded input ------------------------------------------------------ */

namespace {

/* An input of its own that records which frames were read on which
 * thread, fails where asked, and checks that it is never entered from two
 * threads at once. */
struct Recorder
{
    // Guards reads alone. The two flags below are atomic instead, because they have to work at the
    // very moment two threads are inside, and a lock around the calls would itself prevent the
    // overlap they look for.
    std::mutex lock;
    std::vector<std::pair<int, std::thread::id>> reads;
    std::atomic<int> inside{ 0 };
    std::atomic<bool> b_overlap{ false };
    // Zero stands for an unknown length, where only a failing read tells the end.
    int frame_count = 0;    /* reported count */
    int fail_from = 1 << 30;
    int releases = 0;
};
// The callbacks below use this pointer and ignore their handle, so only one Threaded may exist at
// a time.
Recorder *recorder;

// fetch_add returns the count before the call: 0 for a thread that is alone, 1 or more if another
// is still inside. b_overlap then stays set, and the destructor of Threaded checks it.
void enter()
{
    if (recorder->inside.fetch_add(1))
        recorder->b_overlap = true;
}
void leave()
{
    recorder->inside.fetch_sub(1);
}

int rec_open(const char *, hnd_t *h, input_props_t *, input_opts_t *)
{
    *h = recorder;
    return 0;
}
int rec_count(hnd_t)
{
    return recorder->frame_count;
}
int rec_read(ovra_picture_t *pic, hnd_t, int n)
{
    enter();
    {
        // Held for the push only, so a test can look at the list while a slow read is still under
        // way. The read is noted before its result is decided, which puts failed ones on the list
        // too.
        std::lock_guard<std::mutex> g(recorder->lock);
        recorder->reads.push_back({ n, std::this_thread::get_id() });
    }
    // Makes each read last long enough for a second thread entering meanwhile to be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int ret = n >= recorder->fail_from ? OVRA_INPUT_READ_ERROR : 0;
    if (!ret) {
        // The frame number goes into both the samples and the pts, so a reader that hands over the
        // wrong picture, or only half of one, is caught. A failing read leaves the picture as it
        // was.
        memset(pic->img.plane[0], n & 0xff, 16 * 16);
        pic->i_pts = n * 10;
    }
    leave();
    return ret;
}
int rec_release(ovra_picture_t *, hnd_t)
{
    enter();
    recorder->releases++;
    // Longer than a read, so that a release made while a prefetch is running would overlap with
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    leave();
    return 0;
}
int rec_close(hnd_t)
{
    // There is nothing to close; the pair only detects a close that arrives while a read is still
    // inside.
    enter();
    leave();
    return 0;
}

const input_module_t recorder_input = { rec_open, rec_count, ovra_picture_alloc, rec_read, rec_release,
                                        ovra_picture_clean, rec_close };

struct Threaded
{
    Recorder rec;
    hnd_t h = nullptr;
    ovra_picture_t pic;
    explicit Threaded(int count, int fail_from = 1 << 30)
    {
        // Must come before the open below, since rec_open hands this pointer out as the handle.
        recorder = &rec;
        rec.frame_count = count;
        rec.fail_from = fail_from;
        input_props_t props;
        memset(&props, 0, sizeof(props));
        props.i_csp = OVRA_CSP_I420;
        props.i_width = props.i_height = 16;
        // current_input is the recorder while thread_input opens around it, and becomes the
        // wrapper only afterwards; allocation and all later calls then go through the wrapper.
        current_input = recorder_input;
        current_input.open("", &h, &props, nullptr);
        EXPECT_EQ(thread_input.open(nullptr, &h, &props, nullptr), 0);
        current_input = thread_input;
        EXPECT_EQ(current_input.alloc_picture(&pic, OVRA_CSP_I420, 16, 16), 0);
    }
    /* Reads frame n; the frame's result, its first sample checked. */
    int read(int n)
    {
        int ret = current_input.read_picture(&pic, h, n);
        if (!ret) {
            EXPECT_EQ(pic.img.plane[0][0], n & 0xff);
            EXPECT_EQ(pic.i_pts, n * 10);
        }
        // The picture is released after a failed read as well, so each call of read gives exactly
        // one release.
        current_input.release_picture(&pic, h);
        return ret;
    }
    // With b_main true, the frames read on the calling thread, otherwise those read on any other,
    // in the order of the reads. Call it from the test's own thread.
    std::vector<int> frames_read_on(bool b_main)
    {
        std::vector<int> out;
        std::lock_guard<std::mutex> g(rec.lock);
        for (auto &r : rec.reads)
            if ((r.second == std::this_thread::get_id()) == b_main)
                out.push_back(r.first);
        return out;
    }
    ~Threaded()
    {
        current_input.free_picture(&pic);
        current_input.close(h);
        // Checked after the close, so that an overlap caused by closing counts too. recorder is
        // cleared last because the close still uses it.
        EXPECT_FALSE(rec.b_overlap);
        recorder = nullptr;
    }
};

} // namespace

TEST(ThreadInput, ReadsAheadOnItsThread)
{
    {
        Threaded t(10);
        EXPECT_EQ(current_input.get_frame_count(t.h), 10);
        for (int n = 0; n < 10; n++)
            EXPECT_EQ(t.read(n), 0);
        // The first frame has nothing prefetched and is read directly. The known count also stops
        // the prefetch: after frame 9 no frame 10 is tried.
        EXPECT_EQ(t.frames_read_on(true), std::vector<int>{ 0 });
        EXPECT_EQ(t.frames_read_on(false), (std::vector<int>{ 1, 2, 3, 4, 5, 6, 7, 8, 9 }));
        EXPECT_EQ(t.rec.releases, 10);
    }
    {
        /* unknown length: the prefetch past the end fails, the next read
         * reports it as it is, and nothing is read after it */
        Threaded t(0, 3);
        EXPECT_EQ(t.read(0), 0);
        EXPECT_EQ(t.read(1), 0);
        EXPECT_EQ(t.read(2), 0);
        EXPECT_EQ(t.read(3), OVRA_INPUT_READ_ERROR);
        // Gives an unwanted prefetch after the failure time to reach the list before it is
        // compared; a read takes about 1 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(t.frames_read_on(false), (std::vector<int>{ 1, 2, 3 }));
    }
    {
        /* a seek: the first frame read directly, the rest prefetched; a read
         * of another frame than the prefetched one includes its failure */
        Threaded t(0, 7);
        EXPECT_EQ(t.read(5), 0);
        EXPECT_EQ(t.read(6), 0);
        // Frame 2 itself reads without error, being below 7. Reading 6 started the prefetch of 7,
        // and its failure is what comes back here, although frame 2 was read on this thread.
        EXPECT_EQ(t.read(2), OVRA_INPUT_READ_ERROR);   /* frame 7 failed meanwhile */
        EXPECT_EQ(t.frames_read_on(true), (std::vector<int>{ 5, 2 }));
    }
    {
        /* closed while a prefetch runs */
        Threaded t(0);
        // Returns while frame 1 may still be being read. The check is in the destructor, which
        // closes at once and then looks for an overlap.
        EXPECT_EQ(t.read(0), 0);
    }
}

/* The program gives the same stream with and without the reader thread,
 * alone and around the timecode wrapper. */
TEST(ThreadInput, SameStreamAsDirectInput)
{
    TempDir dir;
    write_file(dir.file("clip.y4m"), make_y4m(48, 32, 7));
    write_file(dir.file("tc.txt"), "# timecode format v1\nassume 25\n2,4,50\n");
    for (bool b_tc : { false, true }) {
        // Ends in "-o", so the output name has to be the next argument pushed; --thread-input
        // therefore goes in at the front. One encoder thread in both runs leaves the input side as
        // the only difference.
        std::vector<std::string> args = { "--qp", "24", "--threads", "1", "--no-progress", "-o" };
        std::vector<std::string> tail = { "clip.y4m" };
        if (b_tc)
            tail = { "--tcfile-in", "tc.txt", "--tcfile-out", "tc_out.txt", "clip.y4m" };
        std::vector<std::string> direct = args, threaded = args;
        direct.push_back("direct.264");
        threaded.insert(threaded.begin(), "--thread-input");
        threaded.push_back("threaded.264");
        direct.insert(direct.end(), tail.begin(), tail.end());
        threaded.insert(threaded.end(), tail.begin(), tail.end());
        RunResult a = run_ovra(dir, direct);
        // Read before the second run, which writes to the same file name.
        std::string tc_direct = read_file(dir.file("tc_out.txt"));
        RunResult b = run_ovra(dir, threaded);
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(read_file(dir.file("direct.264")), read_file(dir.file("threaded.264")));
        // Two missing or empty outputs would also compare equal, so the stream must have some
        // content.
        EXPECT_FALSE(read_file(dir.file("direct.264")).empty());
        if (b_tc) {
            EXPECT_EQ(tc_direct, read_file(dir.file("tc_out.txt")));
        }
    }
}
