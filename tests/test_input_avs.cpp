/* The Avisynth input, against a stand-in library built with the tests. */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "input/input.h"
#include "test_cli_decode.h"
#include "test_cli_util.h"

using namespace cli_test;


namespace {

/* The frames the stand-in delivers, as planar 4:2:0. */
std::string avs_frame(int w, int h, int n)
{
    std::string f;
    for (int p = 0; p < 3; p++) {
        int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++)
                f += (char)((x * (3 + p) + y * 5 + n * 11 + p * 60) & 0xff);
    }
    return f;
}

/* The program with the stand-in library on its search path. */
RunResult run_with_avs(const TempDir &dir, const std::vector<std::string> &args)
{
    std::string old = getenv("LD_LIBRARY_PATH") ? getenv("LD_LIBRARY_PATH") : "";
    setenv("LD_LIBRARY_PATH", (std::string(OVRA_FAKE_AVS_DIR) + (old.empty() ? "" : ":" + old)).c_str(), 1);
    RunResult r = run_ovra(dir, args);
    if (old.empty())
        unsetenv("LD_LIBRARY_PATH");
    else
        setenv("LD_LIBRARY_PATH", old.c_str(), 1);
    return r;
}

/* The stand-in, loaded by its path: the module's load by name then finds
 * it among the loaded libraries. */
bool load_avs()
{
    static void *lib = dlopen(OVRA_FAKE_AVS_DIR "/libavisynth.so", RTLD_NOW);
    return lib != nullptr;
}

struct AvsInput
{
    hnd_t h = nullptr;
    input_props_t props;
    ovra_picture_t pic;
    std::string err;
    int open(const std::string &name)
    {
        memset(&props, 0, sizeof(props));
        props.i_csp = OVRA_CSP_I420;
        props.b_vfr = 1;
        testing::internal::CaptureStderr();
        int ret = avs_input.open(name.c_str(), &h, &props, nullptr);
        err = testing::internal::GetCapturedStderr();
        if (!ret)
            avs_input.alloc_picture(&pic, props.i_csp, props.i_width, props.i_height);
        else
            h = nullptr;
        return ret;
    }
    std::string frame() const
    {
        std::string f;
        for (int p : { 0, 2, 1 }) {     /* YV12: planes 1 and 2 are V and U */
            int w = p ? props.i_width / 2 : props.i_width, hh = p ? props.i_height / 2 : props.i_height;
            for (int y = 0; y < hh; y++)
                f.append((const char *)pic.img.plane[p] + (size_t)y * pic.img.i_stride[p], w);
        }
        return f;
    }
    ~AvsInput()
    {
        if (h) {
            avs_input.free_picture(&pic);
            avs_input.close(h);
        }
    }
};

} // namespace

TEST(InputAvs, ScriptsAndTheirClips)
{
    ASSERT_TRUE(load_avs()) << dlerror();
    TempDir dir;
    struct Case
    {
        const char *name;
        std::string script;
        int ret;
        std::string err;            /* what the open prints */
        int w = 0, h = 0, frames = 0, interlaced = 0, tff = 0;
    } cases[] = {
        { "plain.avs", "width=32\nheight=16\nframes=3\nfps=30000/1001\n", 0, "", 32, 16, 3, 0, 0 },
        { "rgb.avs", "width=720\nheight=480\nframes=1\npixel=rgb24\n", 0,
          "avs [warning]: converting input clip to YV12\n", 720, 480, 1, 0, 0 },
        { "new.avs", "width=32\nheight=16\nframes=1\nversion=6\norder=bff\n", 0,
          "avs [info]: avisynth 2.6+ detected, forcing conversion to YV12\n", 32, 16, 1, 1, 0 },
        { "fields.avs", "width=32\nheight=8\nframes=4\nfieldbased=1\norder=tff\nmt=2\n", 0,
          "avs [warning]: detected fieldbased (separated) input, weaving to frames\n", 32, 16, 2, 1, 1 },
        { "odd.avs", "width=721\nheight=480\nframes=1\n", -1,
          "avs [error]: input clip width or height not divisible by 2 (721x480)\n" },
        { "novideo.avs", "width=0\nheight=0\n", -1, "has no video data\n" },
        { "error.avs", "error=Script error: there is no function named Foo\n", -1,
          "avs [error]: Script error: there is no function named Foo\n" },
        { "int.avs", "noclip=1\n", -1, "didn't return a video clip\n" },
        { "clip.mkv", "", -1,
          "avs [info]: trying FFmpegSource2... indexing... failed\navs [info]: trying DSS2... not found\n"
          "avs [info]: trying DirectShowSource... not found\navs [error]: unable to find source filter to open" },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file(c.name), c.script);
        AvsInput in;
        ASSERT_EQ(in.open(dir.file(c.name)), c.ret) << in.err;
        if (c.ret) {
            EXPECT_NE(in.err.find(c.err), std::string::npos) << in.err;
            continue;
        }
        EXPECT_EQ(in.err, c.err);
        EXPECT_EQ(in.props.i_width, c.w);
        EXPECT_EQ(in.props.i_height, c.h);
        EXPECT_EQ(in.props.i_csp, OVRA_CSP_YV12);
        EXPECT_EQ(in.props.b_vfr, 0);
        EXPECT_EQ(in.props.b_interlaced, c.interlaced);
        EXPECT_EQ(in.props.b_tff, c.tff);
        EXPECT_EQ(avs_input.get_frame_count(in.h), c.frames);
        for (int n = 0; n < c.frames; n++) {
            ASSERT_EQ(avs_input.read_picture(&in.pic, in.h, n), 0);
            EXPECT_EQ(in.frame(), avs_frame(c.w, c.h, n)) << n;
            EXPECT_EQ(avs_input.release_picture(&in.pic, in.h), 0);
        }
        /* past the end: refused before the library is asked */
        EXPECT_NE(avs_input.read_picture(&in.pic, in.h, c.frames), 0);
    }

    /* a frame the library fails to deliver */
    write_file(dir.file("bad.avs"), "width=16\nheight=16\nframes=3\nbad_frame=1\n");
    AvsInput in;
    ASSERT_EQ(in.open(dir.file("bad.avs")), 0);
    EXPECT_EQ(avs_input.read_picture(&in.pic, in.h, 0), 0);
    avs_input.release_picture(&in.pic, in.h);
    testing::internal::CaptureStderr();
    EXPECT_NE(avs_input.read_picture(&in.pic, in.h, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "avs [error]: fake read error occurred while reading frame 1\n");

    /* a file that is no regular file */
    AvsInput fifo;
    EXPECT_EQ(fifo.open("/dev/null"), -1);
    EXPECT_EQ(fifo.err, "avs [error]: AVS input is incompatible with non-regular file `/dev/null'\n");
}

/* The program encodes a script, directly and through the reader thread,
 * whose release of frames and of the clip must wait for the reader (the
 * stand-in aborts otherwise); without the library it says so. */
TEST(ThreadInputAvs, ProgramEncodesScripts)
{
    TempDir dir;
    write_file(dir.file("clip.avs"), "width=48\nheight=32\nframes=6\nfps=25/1\n");
    std::string direct;
    for (bool b_thread : { false, true }) {
        SCOPED_TRACE(b_thread);
        std::vector<std::string> args = { "--qp", "20", "--threads", "1", "--no-progress", "--dump-yuv", "dump.yuv",
                                          "-o", "o.264", "clip.avs" };
        if (b_thread)
            args.insert(args.begin(), "--thread-input");
        RunResult r = run_with_avs(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("avs [info]: 48x32p 0:0 @ 25/1 fps (cfr)"), std::string::npos) << r.err;
        std::vector<DecodedFrame> frames;
        SKIP_WITHOUT_DECODER();
        ASSERT_TRUE(decode_h264(dir.file("o.264"), frames));
        ASSERT_EQ(frames.size(), 6u);
        std::string dump = read_file(dir.file("dump.yuv"));
        size_t fsize = 48 * 32 * 3 / 2;
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(frames[i].yuv, dump.substr(i * fsize, fsize));
        if (!b_thread)
            direct = read_file(dir.file("o.264"));
        else
            EXPECT_EQ(read_file(dir.file("o.264")), direct);
    }
    /* the program ends reading early: the prefetched frame and the clip are
     * given back after the reader ends */
    RunResult r = run_with_avs(dir, { "--thread-input", "--qp", "20", "--frames", "2", "--no-progress", "-o", "o.264",
                                      "clip.avs" });
    EXPECT_EQ(r.status, 0) << r.err;

    r = run_ovra(dir, { "--qp", "20", "--no-progress", "-o", "o.264", "clip.avs" });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "avs [error]: failed to load avisynth\novra [error]: could not open input file `clip.avs'\n");
}
