/* The Avisynth input: scripts of the real AviSynth+ library, and a stand-in for its failures. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>

#include "input/avs.h"
#include "input/input.h"
#include "test_cli_decode.h"
#include "test_cli_util.h"

using namespace cli_test;


namespace {

/* The input module opened on a file in this process. */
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
    /* The current picture as planar Y, U, V. */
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

/* ---- the real library ---------------------------------------------------- */

#ifdef OVRA_AVS_LIB_DIR
const char *const real_avs_dir = OVRA_AVS_LIB_DIR;
#else
const char *const real_avs_dir = nullptr;
#endif

/* The module finds the library by name through the loader's search path,
 * which a process reads only when it starts.  A test that needs the real
 * library therefore runs its body in a copy of the test program started
 * with the library's folder on LD_LIBRARY_PATH (the programs that copy
 * starts inherit it); this returns true in that copy.  In the first
 * process it runs the copy and checks that it passed. */
bool in_real_avs_process()
{
    if (getenv("OVRA_TEST_REAL_AVS"))
        return true;
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return ADD_FAILURE() << "no path of the test program", false;
    self[n] = 0;

    std::vector<std::string> env_text;
    const char *old = getenv("LD_LIBRARY_PATH");
    env_text.push_back(std::string("LD_LIBRARY_PATH=") + real_avs_dir + (old && *old ? std::string(":") + old : ""));
    env_text.push_back("OVRA_TEST_REAL_AVS=1");
    /* The library frees some arrays of its ColorBars with the wrong delete,
     * which an address-sanitizer build would stop at in the library's own
     * code. */
    const char *asan = getenv("ASAN_OPTIONS");
    env_text.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                       "alloc_dealloc_mismatch=0");
    /* The leak checker's walk over thread-local storage faults on the
     * library's, at the end of the process; leaks are still looked for
     * everywhere else. */
    const char *lsan = getenv("LSAN_OPTIONS");
    env_text.push_back(std::string("LSAN_OPTIONS=") + (lsan && *lsan ? std::string(lsan) + ":" : "") + "use_tls=0");
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "LD_LIBRARY_PATH=", 16) && strncmp(*e, "ASAN_OPTIONS=", 13) && strncmp(*e, "LSAN_OPTIONS=", 13))
            env_text.push_back(*e);
    std::vector<char *> envp;
    for (auto &e : env_text)
        envp.push_back((char *)e.c_str());
    envp.push_back(nullptr);

    TempDir dir;
    std::string log = dir.file("log");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char *argv[] = { self, (char *)filter.c_str(), nullptr };
    pid_t pid;
    int st = -1;
    if (posix_spawn(&pid, self, &fa, nullptr, argv, envp.data()) == 0)
        waitpid(pid, &st, 0);
    posix_spawn_file_actions_destroy(&fa);
    std::string out = read_file(log);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0 && out.find("[  PASSED  ] 1 test") != std::string::npos)
        << out;
    return false;
}

/* The start of a test of the real library: skipped without a build of it,
 * else run in the copy of the test program (see above). */
#define REAL_AVS_TEST()                                                                                        \
    do {                                                                                                       \
        if (!real_avs_dir)                                                                                     \
            GTEST_SKIP() << "no AviSynth+ build: run tools/deps.sh with avisynthplus-3.7.5-core.tar.gz in "     \
                            "../shared/vendor";                                                                \
        if (!in_real_avs_process())                                                                            \
            return;                                                                                            \
    } while (0)

/* The library's own frames, read by the test through its own load of the
 * library: a script's clip information and its frames as planar Y, U, V. */
struct RealAvs
{
    void *lib = nullptr;
    AVS_ScriptEnvironment *env = nullptr;
    avs_create_script_environment_func create_env;
    avs_delete_script_environment_func delete_env;
    avs_invoke_func invoke;
    avs_take_clip_func take_clip;
    avs_release_clip_func release_clip;
    avs_release_value_func release_value;
    avs_get_video_info_func video_info;
    avs_get_frame_func get_frame;
    avs_release_video_frame_func release_frame;
    avs_get_read_ptr_p_func read_ptr;
    avs_get_pitch_p_func pitch;

    RealAvs()
    {
        lib = dlopen((std::string(real_avs_dir) + "/libavisynth.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return;
        *(void **)&create_env = dlsym(lib, "avs_create_script_environment");
        *(void **)&delete_env = dlsym(lib, "avs_delete_script_environment");
        *(void **)&invoke = dlsym(lib, "avs_invoke");
        *(void **)&take_clip = dlsym(lib, "avs_take_clip");
        *(void **)&release_clip = dlsym(lib, "avs_release_clip");
        *(void **)&release_value = dlsym(lib, "avs_release_value");
        *(void **)&video_info = dlsym(lib, "avs_get_video_info");
        *(void **)&get_frame = dlsym(lib, "avs_get_frame");
        *(void **)&release_frame = dlsym(lib, "avs_release_video_frame");
        *(void **)&read_ptr = dlsym(lib, "avs_get_read_ptr_p");
        *(void **)&pitch = dlsym(lib, "avs_get_pitch_p");
        env = create_env(AVS_INTERFACE_VERSION);
    }
    ~RealAvs()
    {
        if (env)
            delete_env(env);
    }
    /* Frames first .. first + count - 1 of a script that gives YV12. */
    bool frames(const std::string &script, int first, int count, AVS_VideoInfo &vi, std::vector<std::string> &out)
    {
        AVS_Value arg;
        memset(&arg, 0, sizeof(arg));
        arg.type = 's';
        arg.array_size = 1;
        arg.d.string = script.c_str();
        AVS_Value res = invoke(env, "Eval", arg, nullptr);
        if (res.type != 'c') {
            ADD_FAILURE() << script << ": " << (res.type == 'e' ? res.d.string : "no clip");
            release_value(res);
            return false;
        }
        AVS_Clip *clip = take_clip(res, env);
        vi = *video_info(clip);
        bool ok = vi.pixel_type == AVS_CS_YV12;
        EXPECT_TRUE(ok) << script << ": pixel type " << std::hex << vi.pixel_type;
        for (int n = first; ok && n < first + count; n++) {
            AVS_VideoFrame *f = get_frame(clip, n);
            /* the frame record of the header is the library's */
            EXPECT_EQ(read_ptr(f, AVS_PLANAR_Y), f->vfb->data + f->offset);
            EXPECT_EQ(read_ptr(f, AVS_PLANAR_U), f->vfb->data + f->offsetU);
            EXPECT_EQ(read_ptr(f, AVS_PLANAR_V), f->vfb->data + f->offsetV);
            EXPECT_EQ(pitch(f, AVS_PLANAR_Y), f->pitch);
            EXPECT_EQ(pitch(f, AVS_PLANAR_V), f->pitchUV);
            std::string yuv;
            for (int p : { AVS_PLANAR_Y, AVS_PLANAR_U, AVS_PLANAR_V }) {
                int w = p == AVS_PLANAR_Y ? vi.width : vi.width / 2, h = p == AVS_PLANAR_Y ? vi.height : vi.height / 2;
                for (int y = 0; y < h; y++)
                    yuv.append((const char *)read_ptr(f, p) + (size_t)y * pitch(f, p), w);
            }
            release_frame(f);
            out.push_back(yuv);
        }
        release_clip(clip);
        release_value(res);
        return ok;
    }
};

/* A clip of 64x48 colour bars; ShowFrameNumber makes every frame differ. */
const std::string bars = "ColorBars(width=64, height=48, pixel_type=\"YV12\").ShowFrameNumber()";

const char *const forced = "avs [info]: avisynth 2.6+ detected, forcing conversion to YV12\n";
const char *const converted = "avs [warning]: converting input clip to YV12\n";

} // namespace

/* Scripts of the library's own sources, opened in this process: the clip's
 * description read from the real structure, the frames equal to the ones
 * the library hands out for the YV12 script given as reference. */
TEST(InputAvsLibrary, ScriptsGiveTheLibrarysFrames)
{
    REAL_AVS_TEST();
    RealAvs lib;
    ASSERT_TRUE(lib.env);
    TempDir dir;
    struct Case
    {
        const char *name;
        std::string script, reference;  /* reference: frames first .. first + frames - 1 */
        int first, frames;
        std::string err;
        int w, h, interlaced, tff, fps_num, fps_den;
    } cases[] = {
        { "bars.avs", bars, bars, 0, 3, forced, 64, 48, 0, 0, 30000, 1001 },
        /* the audio rate lies before the image type: 44100 has the field-based
         * bit, 22050 the top-field-first bit */
        { "audio44.avs", "BlankClip(length=4, width=32, height=16, pixel_type=\"YV12\", audio_rate=44100, channels=2)",
          "BlankClip(length=4, width=32, height=16, pixel_type=\"YV12\")", 0, 4, forced, 32, 16, 0, 0, 24, 1 },
        { "audio22.avs", "BlankClip(length=3, width=32, height=16, pixel_type=\"YV12\", audio_rate=22050, fps=25)",
          "BlankClip(length=3, width=32, height=16, pixel_type=\"YV12\", fps=25)", 0, 3, forced, 32, 16, 0, 0, 25, 1 },
        { "version.avs", "Version().ConvertToYV12()", "Version().ConvertToYV12()", 0, 1, forced, 0, 0, 0, 0, 0, 0 },
        { "trim.avs", bars + ".Trim(5, 9)", bars, 5, 5, forced, 64, 48, 0, 0, 30000, 1001 },
        { "tff.avs", bars + ".AssumeTFF()", bars, 0, 2, forced, 64, 48, 1, 1, 30000, 1001 },
        { "bff.avs", bars + ".AssumeBFF()", bars, 0, 2, forced, 64, 48, 1, 0, 30000, 1001 },
        /* fields are woven back into the frames they came from */
        { "fields.avs", bars + ".AssumeTFF().SeparateFields()", bars, 0, 2,
          std::string("avs [warning]: detected fieldbased (separated) input, weaving to frames\n") + forced, 64, 48,
          1, 1, 30000, 1001 },
        /* other colour spaces are converted by the library, interlaced ones
         * as fields */
        { "yuy2.avs", "ColorBars(width=64, height=48, pixel_type=\"YUY2\")",
          "ColorBars(width=64, height=48, pixel_type=\"YUY2\").ConvertToYV12()", 0, 1, converted, 64, 48, 0, 0, 30000,
          1001 },
        { "rgb32.avs", "ColorBars(width=64, height=48)", "ColorBars(width=64, height=48).ConvertToYV12()", 0, 1,
          converted, 64, 48, 0, 0, 30000, 1001 },
        { "rgb24.avs", "ColorBars(width=64, height=48).ConvertToRGB24().AssumeBFF()",
          "ColorBars(width=64, height=48).ConvertToRGB24().ConvertToYV12(interlaced=true)", 0, 1, converted, 64, 48, 1,
          0, 30000, 1001 },
        { "yv24.avs", "ColorBars(width=64, height=48, pixel_type=\"YV24\")",
          "ColorBars(width=64, height=48, pixel_type=\"YV24\").ConvertToYV12()", 0, 1, converted, 64, 48, 0, 0, 30000,
          1001 },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        AVS_VideoInfo ref_vi;
        std::vector<std::string> ref;
        ASSERT_TRUE(lib.frames(c.reference, c.first, c.frames, ref_vi, ref));
        write_file(dir.file(c.name), c.script + "\n");
        AvsInput in;
        ASSERT_EQ(in.open(dir.file(c.name)), 0) << in.err;
        EXPECT_EQ(in.err, c.err);
        EXPECT_EQ(in.props.i_width, c.w ? c.w : ref_vi.width);
        EXPECT_EQ(in.props.i_height, c.h ? c.h : ref_vi.height);
        EXPECT_EQ(in.props.i_csp, OVRA_CSP_YV12);
        EXPECT_EQ(in.props.b_vfr, 0);
        EXPECT_EQ(in.props.b_interlaced, c.interlaced);
        EXPECT_EQ(in.props.b_tff, c.tff);
        EXPECT_EQ(in.props.i_fps_num, c.fps_num ? c.fps_num : (int)ref_vi.fps_numerator);
        EXPECT_EQ(in.props.i_fps_den, c.fps_den ? c.fps_den : (int)ref_vi.fps_denominator);
        int count = avs_input.get_frame_count(in.h);
        if (c.first)
            EXPECT_EQ(count, c.frames);
        else
            EXPECT_EQ(count, ref_vi.num_frames);
        for (int n = 0; n < c.frames; n++) {
            ASSERT_EQ(avs_input.read_picture(&in.pic, in.h, n), 0) << n;
            EXPECT_TRUE(in.frame() == ref[n]) << "frame " << n;
            EXPECT_EQ(avs_input.release_picture(&in.pic, in.h), 0);
        }
        /* past the end: refused before the library is asked */
        EXPECT_NE(avs_input.read_picture(&in.pic, in.h, count), 0);
    }

    /* The test's reader must itself tell U from V: a BlankClip of a known
     * colour has Y 0x40, U 0x80, V 0xC0 everywhere. */
    write_file(dir.file("colour.avs"), "BlankClip(length=1, width=16, height=8, pixel_type=\"YV12\", color_yuv=$4080C0)\n");
    AvsInput in;
    ASSERT_EQ(in.open(dir.file("colour.avs")), 0) << in.err;
    ASSERT_EQ(avs_input.read_picture(&in.pic, in.h, 0), 0);
    EXPECT_EQ(in.frame(), std::string(128, '\x40') + std::string(32, '\x80') + std::string(32, '\xC0'));
    avs_input.release_picture(&in.pic, in.h);

    /* The interlaced conversion must differ from the progressive one, or
     * the RGB24 case above would not show which one the input asked for. */
    AVS_VideoInfo vi;
    std::vector<std::string> progressive, interlaced;
    ASSERT_TRUE(lib.frames("ColorBars(width=64, height=48).ConvertToRGB24().ConvertToYV12()", 0, 1, vi, progressive));
    ASSERT_TRUE(lib.frames("ColorBars(width=64, height=48).ConvertToRGB24().ConvertToYV12(interlaced=true)", 0, 1, vi,
                           interlaced));
    EXPECT_NE(progressive[0], interlaced[0]);
}

/* What the library refuses, and scripts the input cannot use. */
TEST(InputAvsLibrary, ScriptErrors)
{
    REAL_AVS_TEST();
    TempDir dir;
    struct Case
    {
        const char *name;
        std::string script;
        std::vector<std::string> err;   /* each found in what the open prints */
    } cases[] = {
        { "unknown.avs", "NoSuchFilter(3)", { "avs [error]: ", "NoSuchFilter" } },
        { "number.avs", "42", { "avs [error]: `", "number.avs' didn't return a video clip\n" } },
        { "audio.avs", "BlankClip(length=10).KillVideo()", { "avs [error]: `", "audio.avs' has no video data\n" } },
        { "odd.avs", "BlankClip(length=1, width=721, height=480, pixel_type=\"RGB32\")",
          { "avs [error]: input clip width or height not divisible by 2 (721x480)\n" } },
        /* none of the source filters is there without plugins */
        { "clip.mkv", "not a video",
          { "avs [info]: trying FFmpegSource2... not found\navs [info]: trying DSS2... not found\n"
            "avs [info]: trying DirectShowSource... not found\navs [error]: unable to find source filter to open `",
            "clip.mkv'\n" } },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file(c.name), c.script + "\n");
        AvsInput in;
        EXPECT_EQ(in.open(dir.file(c.name)), -1);
        for (auto &e : c.err)
            EXPECT_NE(in.err.find(e), std::string::npos) << in.err;
    }
}

/* The program encodes scripts losslessly: its reconstruction is the
 * library's frames, with the reader thread too; the info line shows the
 * clip's size, scan and rate. */
TEST(InputAvsLibrary, ProgramEncodesScriptsLosslessly)
{
    REAL_AVS_TEST();
    RealAvs lib;
    ASSERT_TRUE(lib.env);
    TempDir dir;
    struct Case
    {
        const char *name;
        std::string script, reference, info; /* info: the clip's line, "" to take it from the reference */
        int frames;
        std::vector<std::string> extra;
    } cases[] = {
        { "bars.avs", bars + ".Trim(0, 3)", bars, "avs [info]: 64x48p 0:0 @ 30000/1001 fps (cfr)\n", 4, {} },
        { "yuy2.avs", "ColorBars(width=64, height=48, pixel_type=\"YUY2\").ShowFrameNumber().Trim(10, 12)",
          "ColorBars(width=64, height=48, pixel_type=\"YUY2\").ShowFrameNumber().Trim(10, 12).ConvertToYV12()",
          "avs [info]: 64x48p 0:0 @ 30000/1001 fps (cfr)\n", 3, {} },
        { "tff.avs", "BlankClip(length=2, width=32, height=32, pixel_type=\"YV12\", audio_rate=22050).AssumeTFF()",
          "BlankClip(length=2, width=32, height=32, pixel_type=\"YV12\")",
          "avs [info]: 32x32i 0:0 @ 24/1 fps (cfr)\n", 2, {} },
        { "audio44.avs",
          "BlankClip(length=2, width=32, height=16, pixel_type=\"YV12\", audio_rate=44100, color_yuv=$5060A0)",
          "BlankClip(length=2, width=32, height=16, pixel_type=\"YV12\", color_yuv=$5060A0)",
          "avs [info]: 32x16p 0:0 @ 24/1 fps (cfr)\n", 2, {} },
        /* RGB as fields: converted by the library field by field */
        { "rgb24.avs", "ColorBars(width=64, height=48).ConvertToRGB24().ShowFrameNumber().AssumeBFF()",
          "ColorBars(width=64, height=48).ConvertToRGB24().ShowFrameNumber().ConvertToYV12(interlaced=true)",
          "avs [info]: 64x48i 0:0 @ 30000/1001 fps (cfr)\n", 2, { "--frames", "2" } },
        { "version.avs", "Version().ConvertToYV12()", "Version().ConvertToYV12()", "", 2, { "--frames", "2" } },
    };
    for (auto &c : cases) {
        AVS_VideoInfo vi;
        std::vector<std::string> ref;
        ASSERT_TRUE(lib.frames(c.reference, 0, c.frames, vi, ref)) << c.name;
        if (c.info.empty())
            c.info = "avs [info]: " + std::to_string(vi.width) + "x" + std::to_string(vi.height) + "p 0:0 @ " +
                     std::to_string(vi.fps_numerator) + "/" + std::to_string(vi.fps_denominator) + " fps (cfr)\n";
        write_file(dir.file(c.name), c.script + "\n");
        for (bool b_thread : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (b_thread ? " --thread-input" : ""));
            std::vector<std::string> args = { "--qp", "0", "--no-progress", "--dump-yuv", "dump.yuv", "-o", "o.264",
                                              c.name };
            args.insert(args.begin(), c.extra.begin(), c.extra.end());
            if (b_thread)
                args.insert(args.begin(), "--thread-input");
            RunResult r = run_ovra(dir, args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find(c.info), std::string::npos) << r.err;
            std::string dump = read_file(dir.file("dump.yuv"));
            size_t fsize = (size_t)vi.width * vi.height * 3 / 2;
            ASSERT_EQ(dump.size(), fsize * c.frames);
            for (int n = 0; n < c.frames; n++)
                EXPECT_TRUE(dump.substr(n * fsize, fsize) == ref[n]) << "frame " << n;
#ifdef HAVE_LAVF
            std::vector<DecodedFrame> decoded;
            ASSERT_TRUE(decode_h264(dir.file("o.264"), decoded));
            ASSERT_EQ(decoded.size(), (size_t)c.frames);
            for (int n = 0; n < c.frames; n++)
                EXPECT_TRUE(decoded[n].yuv == ref[n]) << "decoded frame " << n;
#endif
        }
    }
}

/* ---- the stand-in -------------------------------------------------------- */

namespace {

/* The frames the stand-in delivers, as planar 4:2:0. */
std::string fake_frame(int w, int h, int n)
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

/* The program with a library folder on its search path. */
RunResult run_with_lib(const char *lib_dir, const TempDir &dir, const std::vector<std::string> &args)
{
    std::string old = getenv("LD_LIBRARY_PATH") ? getenv("LD_LIBRARY_PATH") : "";
    setenv("LD_LIBRARY_PATH", (std::string(lib_dir) + (old.empty() ? "" : ":" + old)).c_str(), 1);
    RunResult r = run_ovra(dir, args);
    if (old.empty())
        unsetenv("LD_LIBRARY_PATH");
    else
        setenv("LD_LIBRARY_PATH", old.c_str(), 1);
    return r;
}

/* The stand-in, loaded by its path: the module's load by name then finds
 * it among the loaded libraries. */
bool load_fake_avs()
{
    static void *lib = dlopen(OVRA_FAKE_AVS_DIR "/libavisynth.so", RTLD_NOW);
    return lib != nullptr;
}

} // namespace

/* Failures the real library shows in no script: a multithreaded build's
 * distributor, a source filter that fails, frames that fail or come short,
 * an environment the library refuses. */
TEST(InputAvs, FailuresOfTheLibrary)
{
    if (getenv("OVRA_TEST_REAL_AVS"))
        GTEST_SKIP() << "the stand-in and the real library share the name";
    ASSERT_TRUE(load_fake_avs()) << dlerror();
    TempDir dir;

    /* the clip of a multithreaded build comes through its distributor */
    write_file(dir.file("mt.avs"), "width=32\nheight=16\nframes=3\nmt=2\n");
    {
        AvsInput in;
        ASSERT_EQ(in.open(dir.file("mt.avs")), 0) << in.err;
        EXPECT_EQ(in.err, forced);
        ASSERT_EQ(avs_input.get_frame_count(in.h), 3);
        for (int n = 0; n < 3; n++) {
            ASSERT_EQ(avs_input.read_picture(&in.pic, in.h, n), 0);
            EXPECT_EQ(in.frame(), fake_frame(32, 16, n)) << n;
            avs_input.release_picture(&in.pic, in.h);
        }
    }

    /* a source filter that exists and fails: the next one is tried */
    write_file(dir.file("clip.mkv"), "");
    {
        AvsInput in;
        EXPECT_EQ(in.open(dir.file("clip.mkv")), -1);
        EXPECT_NE(in.err.find("avs [info]: trying FFmpegSource2... indexing... failed\n"
                              "avs [info]: trying DSS2... not found\n"),
                  std::string::npos)
            << in.err;
    }

    /* a frame the library fails to deliver, and one smaller than the clip */
    write_file(dir.file("bad.avs"), "width=16\nheight=16\nframes=3\nbad_frame=1\nshort_frame=2\n");
    {
        AvsInput in;
        ASSERT_EQ(in.open(dir.file("bad.avs")), 0);
        EXPECT_EQ(avs_input.read_picture(&in.pic, in.h, 0), 0);
        avs_input.release_picture(&in.pic, in.h);
        for (int n : { 1, 2 }) {
            testing::internal::CaptureStderr();
            EXPECT_NE(avs_input.read_picture(&in.pic, in.h, n), 0);
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      n == 1 ? "avs [error]: fake read error occurred while reading frame 1\n"
                             : "avs [error]: frame 2 is no 16x16 4:2:0 picture\n");
        }
    }

    /* an environment refused: the library's reason, and no further call */
    setenv("FAKE_AVS_INTERFACE", "5", 1);
    {
        AvsInput in;
        EXPECT_EQ(in.open(dir.file("mt.avs")), -1);
        EXPECT_EQ(in.err, "avs [error]: fake avisynth: this interface version is too new for the library\n"
                          "avs [error]: failed to initiate avisynth\n");
    }
    unsetenv("FAKE_AVS_INTERFACE");

    /* a file that is no regular file */
    AvsInput fifo;
    EXPECT_EQ(fifo.open("/dev/null"), -1);
    EXPECT_EQ(fifo.err, "avs [error]: AVS input is incompatible with non-regular file `/dev/null'\n");
}

/* The program reads a script through the reader thread, whose release of
 * frames and of the clip must wait for the reader (the stand-in aborts
 * otherwise); a library that does not load, or lacks an entry point, is
 * reported with the loader's reason. */
TEST(ThreadInputAvs, ProgramWithTheStandIn)
{
    TempDir dir;
    write_file(dir.file("clip.avs"), "width=48\nheight=32\nframes=6\n");
    RunResult r = run_with_lib(OVRA_FAKE_AVS_DIR, dir, { "--thread-input", "--qp", "0", "--threads", "1",
                                                        "--no-progress", "--dump-yuv", "dump.yuv", "-o", "o.264",
                                                        "clip.avs" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("avs [info]: 48x32p 0:0 @ 25/1 fps (cfr)"), std::string::npos) << r.err;
    std::string dump = read_file(dir.file("dump.yuv"));
    for (int n = 0; n < 6; n++)
        EXPECT_TRUE(dump.substr(n * 48 * 32 * 3 / 2, 48 * 32 * 3 / 2) == fake_frame(48, 32, n)) << n;
    /* the program ends reading early: the prefetched frame and the clip are
     * given back after the reader ends */
    r = run_with_lib(OVRA_FAKE_AVS_DIR, dir, { "--thread-input", "--qp", "20", "--frames", "2", "--no-progress", "-o",
                                               "o.264", "clip.avs" });
    EXPECT_EQ(r.status, 0) << r.err;

    r = run_with_lib("/nonexistent", dir, { "--qp", "20", "--no-progress", "-o", "o.264", "clip.avs" });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "avs [error]: libavisynth.so: cannot open shared object file: No such file or directory\n"
                     "avs [error]: failed to load avisynth\novra [error]: could not open input file `clip.avs'\n");
    /* A file that is no script: the loader's reason when the user named
     * the module, none when the probe only tries it after the others */
    write_file(dir.file("noise"), std::string(3000, '\x5a') + "not a video");
    r = run_with_lib("/nonexistent", dir, { "--demuxer", "avs", "--no-progress", "-o", "o.264", "noise" });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "avs [error]: libavisynth.so: cannot open shared object file: No such file or directory\n"
                     "avs [error]: failed to load avisynth\novra [error]: could not open input file `noise'\n");
    r = run_with_lib("/nonexistent", dir, { "--no-progress", "-o", "o.264", "noise" });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.find("avs"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ovra [error]: could not open input file `noise' via any method!\n"), std::string::npos)
        << r.err;

    r = run_with_lib(OVRA_OLD_AVS_DIR, dir, { "--qp", "20", "--no-progress", "-o", "o.264", "clip.avs" });
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("avs [error]: " OVRA_OLD_AVS_DIR "/libavisynth.so: undefined symbol: avs_get_read_ptr_p\n"
                         "avs [error]: failed to load avisynth\n"),
              std::string::npos)
        << r.err;
}
