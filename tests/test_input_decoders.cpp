/* The libavformat and FFMS2 inputs and the choice among the input modules,
 * on files that FFmpeg's own encoders make. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <math.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "input/input.h"
#include "input/scale.h"
#include "test_cli_decode.h"
#include "test_cli_util.h"

using namespace cli_test;

#if defined(HAVE_LAVF) && defined(HAVE_FFMS) && defined(OVRA_DEPS_PREFIX)

namespace {

std::string tool(const char *name)
{
    return std::string(OVRA_DEPS_PREFIX) + "/bin/" + name;
}

bool run_tool(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ))
        return false;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && !WEXITSTATUS(st);
}

/* A file that FFmpeg makes with the given arguments (inputs and output
 * options), kept under the build directory for later runs. */
std::string made_file(const std::string &name, const std::vector<std::string> &ffmpeg)
{
    std::string dir = std::string(OVRA_TEST_BINARY_DIR) + "/clips";
    mkdir(dir.c_str(), 0777);
    std::string file = dir + "/input_" + name;
    struct stat st;
    if (!stat(file.c_str(), &st) && st.st_size > 0)
        return file;
    std::string tmp = dir + "/tmp" + std::to_string(getpid()) + "_" + name;
    std::vector<std::string> args = { tool("ffmpeg"), "-nostdin", "-v", "error", "-y" };
    args.insert(args.end(), ffmpeg.begin(), ffmpeg.end());
    args.push_back(tmp);
    if (!run_tool(args))
        return "";
    rename(tmp.c_str(), file.c_str());
    return file;
}

/* A copy of data under the clips of the build directory. */
std::string made_copy(const std::string &name, const std::string &data)
{
    std::string dir = std::string(OVRA_TEST_BINARY_DIR) + "/clips";
    mkdir(dir.c_str(), 0777);
    std::string file = dir + "/input_" + name;
    if (read_file(file) != data) {
        std::string tmp = dir + "/tmp" + std::to_string(getpid()) + "_" + name;
        write_file(tmp, data);
        rename(tmp.c_str(), file.c_str());
    }
    return file;
}

/* A file that FFmpeg makes from testsrc2 with the given output options,
 * kept under the build directory for later runs. */
std::string made_input(const std::string &name, int w, int h, int frames, const std::vector<std::string> &opts)
{
    std::vector<std::string> args = { "-f", "lavfi", "-i",
                                      "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=25",
                                      "-frames:v", std::to_string(frames) };
    args.insert(args.end(), opts.begin(), opts.end());
    return made_file(name, args);
}

std::string le32(uint32_t v)
{
    return std::string({ (char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24) });
}

/* 16-bit mono PCM at 8 kHz, as a WAV file. */
std::string pcm_wav(int ms)
{
    uint32_t bytes = 16 * ms;
    return "RIFF" + le32(36 + bytes) + "WAVEfmt " + le32(16) + std::string("\x01\0\x01\0", 4) + le32(8000) +
           le32(16000) + std::string("\x02\0\x10\0", 4) + "data" + le32(bytes) + std::string(bytes, '\x10');
}

uint32_t rd32(const std::string &s, size_t at)
{
    return (uint8_t)s[at] | (uint8_t)s[at + 1] << 8 | (uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24;
}

void add32(std::string &s, size_t at, uint32_t v)
{
    v += rd32(s, at);
    for (int i = 0; i < 4; i++)
        s[at + i] = (char)(v >> (8 * i));
}

/* An AVI with an empty frame after its first one, the way capture programs
 * mark a dropped frame: a chunk of no bytes in the movie list and an index
 * entry of size 0; the headers count it.  Empty when the file does not have
 * the layout of FFmpeg's AVI muxer. */
std::string avi_with_empty_frame(std::string s)
{
    size_t movi = s.find("movi"), idx = s.find("idx1"), avih = s.find("avih"), strh = s.find("strh"),
           dmlh = s.find("dmlh");
    if (movi == std::string::npos || idx == std::string::npos || avih == std::string::npos ||
        strh == std::string::npos || s.compare(strh + 8, 4, "vids") || s.compare(movi + 4, 4, "00dc"))
        return "";
    size_t first = movi + 4;
    uint32_t size = rd32(s, first + 4);
    size_t after = first + 8 + size + (size & 1);
    /* the index, with offsets from the movie list's type */
    uint32_t n = rd32(s, idx + 4) / 16;
    std::string entries;
    for (uint32_t k = 0; k < n; k++) {
        std::string e = s.substr(idx + 8 + 16 * k, 16);
        if (rd32(e, 8) >= after - movi)
            add32(e, 8, 8);
        entries += e;
        if (!k)
            entries += "00dc" + le32(0) + le32(after - movi) + le32(0);
    }
    s.replace(idx + 8, 16 * n, entries);
    add32(s, idx + 4, 16);
    s.insert(after, "00dc" + std::string(4, 0));
    add32(s, 4, 24);
    add32(s, movi - 4, 8);
    add32(s, avih + 8 + 16, 1);
    add32(s, strh + 8 + 32, 1);
    if (dmlh != std::string::npos)
        add32(s, dmlh + 8, 1);
    return s;
}

/* The number of frames FFmpeg decodes from the file, -1 when it fails. */
int ffmpeg_frames(const std::string &file, const std::string &work)
{
    std::string crc = work + "/frames.crc";
    if (!run_tool({ tool("ffmpeg"), "-nostdin", "-v", "error", "-y", "-i", file, "-map", "0:v:0", "-fps_mode",
                    "passthrough", "-f", "framecrc", crc }))
        return -1;
    std::istringstream in(read_file(crc));
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += !line.empty() && line[0] != '#';
    return n;
}

/* The input as FFmpeg decodes it, planar 4:2:0, every frame once. */
std::string reference(const std::string &file)
{
    std::string out = file + ".ref.yuv";
    struct stat st;
    if (!stat(out.c_str(), &st))
        return read_file(out);
    std::string tmp = out + std::to_string(getpid());
    if (!run_tool({ tool("ffmpeg"), "-nostdin", "-v", "error", "-y", "-i", file, "-fps_mode", "passthrough", "-pix_fmt",
                    "yuv420p", "-f", "rawvideo", tmp }))
        return "";
    rename(tmp.c_str(), out.c_str());
    return read_file(out);
}

double frame_psnr(const std::string &a, const std::string &b, size_t off, size_t size)
{
    double sse = 0;
    for (size_t i = 0; i < size; i++) {
        int d = (uint8_t)a[off + i] - (uint8_t)b[off + i];
        sse += d * d;
    }
    return sse ? 10 * log10(255.0 * 255.0 * size / sse) : 100;
}

struct Encoded
{
    RunResult r;
    std::string dump;
    std::string timecodes;
    std::vector<DecodedFrame> frames;
    bool decoded = false;
};

Encoded encode_file(const TempDir &dir, const std::string &input, const std::vector<std::string> &extra)
{
    std::vector<std::string> args = { "--qp", "12", "--threads", "1", "--no-progress", "--dump-yuv", "dump.yuv",
                                      "--tcfile-out", "tc.txt", "-o", "out.264" };
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(input);
    Encoded e;
    unlink(dir.file("out.264").c_str());
    e.r = run_ovra(dir, args);
    e.dump = read_file(dir.file("dump.yuv"));
    e.timecodes = read_file(dir.file("tc.txt"));
    e.decoded = decode_h264(dir.file("out.264"), e.frames);
    return e;
}

} // namespace

/* Containers, codecs and pixel formats through both modules: frame count,
 * frame order, timestamps, aspect ratio and interlacing reach the encoder,
 * and the stream decodes to the encoder's dump. */
TEST(InputDecoders, ContainersAndCodecs)
{
    struct Case
    {
        const char *name;
        int w, h, frames;
        std::vector<std::string> ffmpeg;
        std::string timecodes;      /* milliseconds, "" for 40 ms apart */
        const char *expect;         /* in the program's messages */
    } cases[] = {
        { "bframes.mp4", 64, 48, 8, { "-c:v", "mpeg4", "-bf", "2", "-vf", "setsar=4/3" }, "", "using SAR=4/3" },
        { "mjpeg422.mkv", 64, 48, 6, { "-c:v", "mjpeg", "-pix_fmt", "yuvj422p" }, "", "converting from yuvj422p" },
        { "ffv1_444.avi", 48, 32, 5, { "-c:v", "ffv1", "-pix_fmt", "yuv444p" }, "", "converting from yuv444p" },
        { "interlaced.ts", 64, 64, 6, { "-c:v", "mpeg2video", "-flags", "+ildct+ilme", "-top", "1", "-bf", "2" }, "",
          "input appears to be interlaced, enabling tff" },
        { "vfr.mkv", 64, 48, 8,
          { "-vf", "settb=1/1000,setpts=if(lt(N\\,4)\\,N*40\\,160+(N-4)*20)", "-fps_mode", "passthrough", "-c:v",
            "ffv1" },
          "0 40 80 120 160 180 200 220", "(vfr)" },
        { "mpeg4.nut", 32, 32, 5, { "-c:v", "mpeg4", "-bf", "1" }, "", "32x32p" },
    };
    TempDir dir;
    for (auto &c : cases) {
        std::string file = made_input(c.name, c.w, c.h, c.frames, c.ffmpeg);
        ASSERT_FALSE(file.empty()) << c.name;
        std::string ref = reference(file);
        size_t fsize = (size_t)c.w * c.h * 3 / 2;
        ASSERT_EQ(ref.size(), fsize * c.frames) << c.name;
        std::string tc = "# timecode format v2\n";
        if (!c.timecodes.empty()) {
            std::istringstream in(c.timecodes);
            for (int t; in >> t;)
                tc += std::to_string(t) + ".000000\n";
        } else
            for (int i = 0; i < c.frames; i++)
                tc += std::to_string(i * 40) + ".000000\n";
        for (const char *demuxer : { "ffms", "lavf" }) {
            SCOPED_TRACE(std::string(c.name) + " " + demuxer);
            Encoded e = encode_file(dir, file, { "--demuxer", demuxer });
            ASSERT_EQ(e.r.status, 0) << e.r.err;
            EXPECT_NE(e.r.err.find(std::string(demuxer) + " [info]: " + std::to_string(c.w) + "x"), std::string::npos)
                << e.r.err;
            EXPECT_NE(e.r.err.find(c.expect), std::string::npos) << e.r.err;
            EXPECT_EQ(e.timecodes, tc);
            ASSERT_TRUE(e.decoded);
            ASSERT_EQ(e.frames.size(), (size_t)c.frames);
            ASSERT_EQ(e.dump.size(), fsize * c.frames);
            for (int i = 0; i < c.frames; i++) {
                EXPECT_EQ(e.frames[i].yuv, e.dump.substr(i * fsize, fsize)) << "frame " << i;
                /* close to FFmpeg's own decoding of the same frame (the
                 * frames of the pattern differ far more from each other) */
                EXPECT_GT(frame_psnr(e.dump, ref, i * fsize, fsize), 26) << "frame " << i;
            }
        }
    }
}

/* --seek and --frames on both modules pick the right frames; FFMS2 also
 * through the reader thread. */
TEST(InputDecoders, SeekAndFrames)
{
    std::string file = made_input("bframes.mp4", 64, 48, 8, { "-c:v", "mpeg4", "-bf", "2", "-vf", "setsar=4/3" });
    ASSERT_FALSE(file.empty());
    std::string ref = reference(file);
    size_t fsize = 64 * 48 * 3 / 2;
    TempDir dir;
    for (const char *demuxer : { "ffms", "lavf" })
        for (bool b_thread : { false, true }) {
            SCOPED_TRACE(std::string(demuxer) + (b_thread ? " threaded" : ""));
            std::vector<std::string> args = { "--demuxer", demuxer, "--seek", "3", "--frames", "4" };
            if (b_thread)
                args.push_back("--thread-input");
            Encoded e = encode_file(dir, file, args);
            ASSERT_EQ(e.r.status, 0) << e.r.err;
            ASSERT_TRUE(e.decoded);
            ASSERT_EQ(e.frames.size(), 4u);
            /* the stream's time starts at the first frame encoded */
            EXPECT_EQ(e.timecodes, "# timecode format v2\n0.000000\n40.000000\n80.000000\n120.000000\n");
            for (int i = 0; i < 4; i++) {
                EXPECT_EQ(e.frames[i].yuv, e.dump.substr(i * fsize, fsize));
                EXPECT_GT(frame_psnr(e.dump, ref.substr(3 * fsize), i * fsize, fsize), 30) << "frame " << i;
            }
        }
}

/* After a seek every container starts at 0, whatever module reads the
 * input: the first frame encoded is the start of the stream. */
TEST(InputDecoders, SeekStartsEveryContainerAtZero)
{
    std::string mp4 = made_input("bframes.mp4", 64, 48, 8, { "-c:v", "mpeg4", "-bf", "2", "-vf", "setsar=4/3" });
    ASSERT_FALSE(mp4.empty());
    TempDir dir;
    write_file(dir.file("clip.y4m"), make_y4m(64, 48, 8));
    const std::vector<std::vector<std::string>> modules = {
        { "--demuxer", "lavf" }, { "--demuxer", "lavf", "--thread-input" }, { "--demuxer", "ffms" }, { "--demuxer", "auto" },
        { "--demuxer", "y4m" },
    };
    for (auto &m : modules)
        for (const char *ext : { "mkv", "flv", "mp4" }) {
            std::vector<std::string> args = { "--qp", "20", "--no-progress", "--seek", "3", "--frames", "4" };
            args.insert(args.end(), m.begin(), m.end());
            std::string out = std::string("out.") + ext;
            args.insert(args.end(), { "-o", out, m[1] == "y4m" ? "clip.y4m" : mp4 });
            SCOPED_TRACE(testing::PrintToString(args));
            RunResult r = run_ovra(dir, args);
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<DecodedFrame> frames;
            ASSERT_TRUE(decode_h264(dir.file(out), frames, nullptr));
            ASSERT_EQ(frames.size(), 4u);
            for (int i = 0; i < 4; i++)
                EXPECT_NEAR(frames[i].time, i * 0.04, 0.0015) << "frame " << i;
        }
}

/* Odd sizes, which the encoder refuses, are converted without a write past
 * the picture: the planes of an odd size hold half the size rounded down,
 * the converter writes it rounded up. */
TEST(InputDecoders, OddSizesConvertWithinThePicture)
{
    const int sizes[][2] = { { 7, 5 }, { 8, 5 }, { 7, 6 }, { 720, 405 }, { 719, 405 }, { 640, 361 } };
    for (auto &sz : sizes) {
        const int w = sz[0], h = sz[1], cw = (w + 1) / 2, ch = (h + 1) / 2;
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        /* a source of the converter's own layout */
        std::vector<uint8_t> src_y((size_t)w * h), src_u((size_t)cw * ch), src_v((size_t)cw * ch);
        for (size_t i = 0; i < src_y.size(); i++)
            src_y[i] = (uint8_t)(i * 7 + 3);
        for (size_t i = 0; i < src_u.size(); i++) {
            src_u[i] = (uint8_t)(i * 5 + 1);
            src_v[i] = (uint8_t)(i * 3 + 2);
        }
        const uint8_t *src[4] = { src_y.data(), src_u.data(), src_v.data(), nullptr };
        const int src_stride[4] = { w, cw, cw, 0 };
        /* a picture laid out as ovra_picture_alloc lays it out, with a guard
         * behind it */
        const size_t luma = (size_t)w * h, size = luma + 2 * (luma / 4), guard = 4096;
        std::vector<uint8_t> buf(size + guard, 0xa5);
        ovra_picture_t pic;
        memset(&pic, 0, sizeof(pic));
        pic.img.i_plane = 3;
        pic.img.plane[0] = buf.data();
        pic.img.plane[1] = buf.data() + luma;
        pic.img.plane[2] = pic.img.plane[1] + luma / 4;
        pic.img.i_stride[0] = w;
        pic.img.i_stride[1] = pic.img.i_stride[2] = w / 2;
        input_scaler_t s;
        memset(&s, 0, sizeof(s));
        s.i_dst_width = w;
        s.i_dst_height = h;
        ASSERT_EQ(input_scale(&s, "test", src, src_stride, w, h, AV_PIX_FMT_YUV420P, &pic, 0), 0);
        input_scaler_close(&s);
        EXPECT_EQ(std::count(buf.begin() + size, buf.end(), 0xa5), (long)guard) << "written past the picture";
        EXPECT_TRUE(std::equal(src_y.begin(), src_y.end(), buf.begin()));
        for (int y = 0; y < h / 2; y++) {
            EXPECT_EQ(memcmp(pic.img.plane[1] + y * (w / 2), &src_u[y * cw], w / 2), 0) << "U row " << y;
            EXPECT_EQ(memcmp(pic.img.plane[2] + y * (w / 2), &src_v[y * cw], w / 2), 0) << "V row " << y;
        }
    }
}

/* Real files of odd sizes through every module: the encoder's refusal, and
 * no memory error on the way there (the sanitizer build aborts on one). */
TEST(InputDecoders, OddSizesAreRefusedThroughEveryModule)
{
    struct Case
    {
        const char *name;
        int w, h;
        std::vector<std::string> ffmpeg;
    } cases[] = {
        { "odd_720x405.mpg", 720, 405, { "-vf", "scale=720:405", "-c:v", "mpeg2video" } },
        { "odd_719x405.avi", 719, 405, { "-vf", "scale=719:405", "-c:v", "mpeg4" } },
        { "odd_640x361.avi", 640, 361, { "-vf", "scale=640:361", "-c:v", "mjpeg" } },
        { "odd_719x405_444.mkv", 719, 405, { "-vf", "format=yuv444p,crop=719:405:0:0", "-c:v", "ffv1" } },
        { "odd_641x360.y4m", 641, 360, { "-vf", "scale=641:360", "-f", "yuv4mpegpipe" } },
    };
    TempDir dir;
    for (auto &c : cases) {
        std::string file = made_input(c.name, 720, 406, 3, c.ffmpeg);
        ASSERT_FALSE(file.empty()) << c.name;
        std::vector<std::vector<std::string>> modules = { { "auto" }, { "lavf" }, { "lavf", "--thread-input" },
                                                          { "ffms" } };
        if (strstr(c.name, ".y4m"))
            modules.push_back({ "y4m" });
        for (auto &m : modules) {
            std::vector<std::string> args = { "--no-progress", "--demuxer" };
            args.insert(args.end(), m.begin(), m.end());
            args.insert(args.end(), { "-o", "out.mkv", file });
            SCOPED_TRACE(testing::PrintToString(args));
            RunResult r = run_ovra(dir, args);
            EXPECT_EQ(r.status, 255) << r.err;
            EXPECT_NE(r.err.find("ovra [error]: width or height not divisible by 2 (" + std::to_string(c.w) + "x" +
                                 std::to_string(c.h) + ")\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
            EXPECT_NE(access(dir.file("out.mkv").c_str(), F_OK), 0);
        }
    }
}

/* A file of the shared media folder beside the clone (a worktree sits one
 * folder deeper), copied to the clips so that its reference is cached there;
 * "" when there is none. */
std::string shared_media(const std::string &name)
{
    for (const char *up : { "/../../shared/media/", "/../../../shared/media/" }) {
        std::string data = read_file(std::string(OVRA_TEST_SOURCE_DIR) + up + name);
        if (!data.empty())
            return made_copy(name, data);
    }
    return "";
}

/* A picture inside a larger coded frame (a Theora picture at an offset, an
 * H.264 frame cropped at its right and bottom) comes out as FFmpeg decodes
 * it: the visible picture at its own size, equal to FFmpeg's at --qp 0,
 * through every module. */
TEST(InputDecoders, CroppedPicturesAreTheVisibleOnes)
{
    TempDir dir;
    /* H.264 of a size that is no multiple of 16, the program's own output */
    std::string src = made_input("crop_100x72.y4m", 100, 72, 6, { "-f", "yuv4mpegpipe" });
    ASSERT_FALSE(src.empty());
    for (const char *ext : { "mkv", "mp4" })
        ASSERT_EQ(run_ovra(dir, { "--quiet", "--qp", "0", "-o", dir.file(std::string("crop.") + ext), src }).status, 0);
    struct Case
    {
        std::string file;
        int w, h, frames;
    } cases[] = {
        { dir.file("crop.mkv"), 100, 72, 6 },
        { dir.file("crop.mp4"), 100, 72, 6 },
        { shared_media("theora-offset-214x160.ogv"), 214, 160, 8 },
    };
    for (auto &c : cases) {
        if (c.file.empty()) {
            /* as the other files of the shared folder, used where it is there */
            std::cerr << "note: no ../shared/media/theora-offset-214x160.ogv beside the clone: its case skipped\n";
            continue;
        }
        std::string ref = reference(c.file);
        size_t fsize = (size_t)c.w * c.h * 3 / 2;
        ASSERT_GE(ref.size(), fsize * c.frames) << c.file;
        for (std::vector<std::string> m : std::vector<std::vector<std::string>>{
                 { "auto" }, { "lavf" }, { "lavf", "--thread-input" }, { "ffms" } }) {
            std::vector<std::string> args = { "--qp", "0", "--frames", std::to_string(c.frames), "--demuxer" };
            args.insert(args.end(), m.begin(), m.end());
            SCOPED_TRACE(c.file + " " + testing::PrintToString(m));
            Encoded e = encode_file(dir, c.file, args);
            ASSERT_EQ(e.r.status, 0) << e.r.err;
            EXPECT_NE(e.r.err.find(" [info]: " + std::to_string(c.w) + "x" + std::to_string(c.h)), std::string::npos)
                << e.r.err;
            ASSERT_TRUE(e.decoded);
            ASSERT_EQ(e.frames.size(), (size_t)c.frames);
            ASSERT_EQ(e.dump.size(), fsize * c.frames);
            for (int i = 0; i < c.frames; i++) {
                EXPECT_EQ(e.frames[i].yuv, e.dump.substr(i * fsize, fsize)) << "frame " << i;
                EXPECT_TRUE(e.dump.compare(i * fsize, fsize, ref, i * fsize, fsize) == 0) << "frame " << i;
            }
        }
    }
}

/* The field order of the input reaches the stream: a bottom-field-first
 * MPEG-2 file through the decoding modules, y4m headers with It, Ib and Im
 * (mixed: the preset order, top field first), and the command line over
 * all of them. */
TEST(InputDecoders, FieldOrderReachesTheStream)
{
    std::string bff = made_input("bff.mpg", 64, 64, 4,
                                 { "-vf", "setfield=bff", "-flags", "+ildct+ilme", "-top", "0", "-c:v", "mpeg2video" });
    ASSERT_FALSE(bff.empty());
    TempDir dir;
    for (const char *tag : { "It", "Ib", "Im", "Ip" })
        write_file(dir.file(std::string(tag) + ".y4m"), make_y4m(64, 64, 4, std::string("F25:1 ") + tag));
    struct Case
    {
        std::vector<std::string> args;
        int tff;                /* 1, 0, or -1 for progressive */
        const char *warning;    /* the program's notice, "" for none */
    } cases[] = {
        { { "--demuxer", "lavf", bff }, 0, "enabling bff interlaced mode" },
        { { "--demuxer", "lavf", "--thread-input", bff }, 0, "enabling bff interlaced mode" },
        { { "--demuxer", "ffms", bff }, 0, "enabling bff interlaced mode" },
        { { "It.y4m" }, 1, "enabling tff interlaced mode" },
        { { "Ib.y4m" }, 0, "enabling bff interlaced mode" },
        { { "Im.y4m" }, 1, "enabling tff interlaced mode" },
        { { "Ip.y4m" }, -1, "" },
        { { "--tff", "Ib.y4m" }, 1, "" },
        { { "--bff", "It.y4m" }, 0, "" },
        { { "--bff", "Im.y4m" }, 0, "" },
        { { "--no-interlaced", "Ib.y4m" }, -1, "" },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Encoded e = encode_file(dir, c.args.back(), std::vector<std::string>(c.args.begin(), c.args.end() - 1));
        ASSERT_EQ(e.r.status, 0) << e.r.err;
        if (*c.warning) {
            EXPECT_NE(e.r.err.find(c.warning), std::string::npos) << e.r.err;
        } else {
            EXPECT_EQ(e.r.err.find("input appears to be interlaced"), std::string::npos) << e.r.err;
        }
        ASSERT_TRUE(e.decoded);
        ASSERT_EQ(e.frames.size(), 4u);
        size_t fsize = 64 * 64 * 3 / 2;
        for (size_t i = 0; i < e.frames.size(); i++) {
            EXPECT_EQ(e.frames[i].interlaced, c.tff >= 0) << "frame " << i;
            if (c.tff >= 0) {
                EXPECT_EQ(e.frames[i].tff, c.tff == 1) << "frame " << i;
            }
            EXPECT_EQ(e.frames[i].yuv, e.dump.substr(i * fsize, fsize)) << "frame " << i;
        }
    }
}

/* FFMS2's index: made with progress, written to --index, reused while it is
 * newer than the input, remade when it is older. */
TEST(InputDecoders, FfmsIndexFile)
{
    std::string src = made_input("bframes.mp4", 64, 48, 8, { "-c:v", "mpeg4", "-bf", "2", "-vf", "setsar=4/3" });
    ASSERT_FALSE(src.empty());
    TempDir dir;
    write_file(dir.file("in.mp4"), read_file(src));
    write_file(dir.file("other.mp4"), read_file(src) + std::string(100, '\0'));
    /* with progress: the indexing shows when an index is made */
    std::vector<std::string> args = { "--qp", "20", "--threads", "1", "-o", "o.264" };
    auto run = [&](const std::vector<std::string> &more) {
        std::vector<std::string> a = args;
        a.insert(a.end(), more.begin(), more.end());
        return run_ovra(dir, a);
    };

    RunResult r = run({ "--index", "in.ffindex", "in.mp4" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[info]: indexing input file ["), std::string::npos) << r.err;
    struct stat st;
    ASSERT_EQ(stat(dir.file("in.ffindex").c_str(), &st), 0);

    r = run({ "--index", "in.ffindex", "in.mp4" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("indexing input file"), std::string::npos) << r.err;

    /* an input newer than its index */
    struct timespec later[2] = { { 0, UTIME_NOW }, { st.st_mtim.tv_sec + 10, 0 } };
    utimensat(AT_FDCWD, dir.file("in.mp4").c_str(), later, 0);
    r = run({ "--index", "in.ffindex", "in.mp4" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("indexing input file"), std::string::npos) << r.err;
    struct stat st2;
    ASSERT_EQ(stat(dir.file("in.ffindex").c_str(), &st2), 0);
    EXPECT_TRUE(st2.st_mtim.tv_sec != st.st_mtim.tv_sec || st2.st_mtim.tv_nsec != st.st_mtim.tv_nsec);

    /* A wrong --index fails the FFMS2 input; the automatic choice goes on
     * to libavformat, which has no index.  Neither writes over a file. */
    struct timespec latest[2] = { { 0, UTIME_NOW }, { st.st_mtim.tv_sec + 20, 0 } };
    utimensat(AT_FDCWD, dir.file("in.ffindex").c_str(), latest, 0);
    std::string before = read_file(dir.file("in.mp4")), index = read_file(dir.file("in.ffindex"));
    struct
    {
        std::vector<std::string> args;
        std::string err;
    } wrong[] = {
        { { "--index", "in.ffindex", "other.mp4" }, "ffms [error]: index file `in.ffindex' was made for another file\n" },
        { { "--index", "./in.mp4", "in.mp4" }, "ffms [error]: --index `./in.mp4' names the input file itself\n" },
    };
    for (auto &w : wrong)
        for (const char *demuxer : { "ffms", "auto" }) {
            SCOPED_TRACE(testing::PrintToString(w.args) + " " + demuxer);
            std::vector<std::string> a = { "--demuxer", demuxer };
            a.insert(a.end(), w.args.begin(), w.args.end());
            r = run(a);
            EXPECT_NE(r.err.find(w.err), std::string::npos) << r.err;
            if (!strcmp(demuxer, "ffms")) {
                EXPECT_EQ(r.status, 255);
                EXPECT_NE(r.err.find("ovra [error]: could not open input file"), std::string::npos) << r.err;
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_NE(r.err.find("lavf [info]: 64x48p"), std::string::npos) << r.err;
            }
            EXPECT_EQ(read_file(dir.file("in.mp4")), before);
            EXPECT_EQ(read_file(dir.file("in.ffindex")), index);
        }

    /* the progress line without a known total */
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(ffms_index_progress(i, 0, nullptr), 0);
    EXPECT_EQ(ffms_index_progress(5, -1, nullptr), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[info]: indexing input file...  \r"), std::string::npos) << err;

    /* each tenth of a percent once, however often the indexer calls (quiet
     * runs and runs without progress do not install it: the program-level
     * table shows them without the line) */
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5000; i++)
        EXPECT_EQ(ffms_index_progress(i, 1000000, nullptr), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[info]: indexing input file [0.0%]  \r[info]: indexing input file [0.1%]  \r"
                   "[info]: indexing input file [0.2%]  \r[info]: indexing input file [0.3%]  \r"
                   "[info]: indexing input file [0.4%]  \r");
}

/* Which module opens what, and why the program refuses what it refuses. */
TEST(InputDecoders, ProbingAndRefusals)
{
    TempDir dir;
    std::string mp4 = made_input("bframes.mp4", 64, 48, 8, { "-c:v", "mpeg4", "-bf", "2", "-vf", "setsar=4/3" });
    std::string mkv = made_input("mjpeg422.mkv", 64, 48, 6, { "-c:v", "mjpeg", "-pix_fmt", "yuvj422p" });
    ASSERT_FALSE(mp4.empty() || mkv.empty());
    write_file(dir.file("in.mp4"), read_file(mp4));
    write_file(dir.file("in.mkv"), read_file(mkv));
    /* a tenth of a second of 16-bit mono PCM at 8 kHz */
    std::string wav = "RIFF" + std::string("\x44\x06\0\0", 4) + "WAVEfmt " + std::string("\x10\0\0\0\x01\0\x01\0", 8) +
                      std::string("\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0", 12) + "data" +
                      std::string("\x40\x06\0\0", 4) + std::string(1600, '\x10');
    write_file(dir.file("audio.wav"), wav);
    write_file(dir.file("clipfile"), make_y4m(32, 32, 3));
    write_file(dir.file("empty.mp4"), "");
    std::string m = read_file(mp4);
    write_file(dir.file("truncated.mp4"), m.substr(0, m.size() / 2));
    std::string garbage(4000, 0);
    for (size_t i = 0; i < garbage.size(); i++)
        garbage[i] = (char)(i * 7919 % 251);
    write_file(dir.file("garbage.mkv"), garbage);
    mkdir(dir.file("adir").c_str(), 0777);
    write_file(dir.file("raw.yuv"), make_yuv(32, 32, 2));
    write_file(dir.file("raw.dat"), make_yuv(32, 32, 2));

    struct Case
    {
        std::vector<std::string> args;
        int status;
        std::string err;    /* in the messages */
    } cases[] = {
        { { "in.mp4" }, 0, "ffms [info]: 64x48p 4:3 @ 25/1 fps (vfr)" },
        { { "in.mkv" }, 0, "ffms [info]: 64x48p" },
        { { "clipfile" }, 0, "ffms [info]: 32x32p 0:0 @ 25/1 fps" },
        { { "--demuxer", "lavf", "in.mkv" }, 0, "lavf [info]: 64x48p" },
        { { "-", "32x32" }, 0, "yuv [info]: 32x32p" },
        /* refused by every module before the last of the chain */
        { { "raw.dat", "32x32" }, 0, "yuv [info]: 32x32p" },
        { { "--demuxer", "lavf", "-" }, 0, "lavf [info]: 32x32p" },
        { { "adir" }, 255, "ovra [error]: input `adir' is a directory\n" },
        { { "empty.mp4" }, 255, "ovra [error]: input file `empty.mp4' is empty" },
        { { "truncated.mp4" }, 255, "ovra [error]: could not open input file `truncated.mp4' via any method!" },
        { { "garbage.mkv" }, 255, "ovra [error]: could not open input file `garbage.mkv' via any method!" },
        { { "garbage.mkv" }, 255, "lavf [error]: could not open input file\nlavf [error]: Invalid data found" },
        { { "nosuch.mp4" }, 255, "ovra [error]: could not open input file `nosuch.mp4'\novra [error]: No such file or directory\n" },
        { { "audio.wav" }, 255, "ffms [error]: could not find video track" },
        { { "audio.wav" }, 255, "lavf [error]: could not find video stream" },
        { { "--demuxer", "ffms", "audio.wav" }, 255, "ovra [error]: could not open input file `audio.wav' via any" },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = { "--qp", "20", "--no-progress", "-o", "o.264" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        /* standard input: raw frames, or the y4m stream for lavf */
        std::string in;
        if (c.args[0] == "-")
            in = dir.file("raw.yuv");
        else if (c.args.back() == "-")
            in = dir.file("clipfile");
        RunResult r = run_ovra(dir, args, in);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

/* A stream whose picture size changes is scaled to its first size; the
 * timestamps of variable-rate input follow --timebase. */
TEST(InputDecoders, SizeChangeAndTimebase)
{
    std::string a = made_input("size1.m2v", 64, 48, 4, { "-c:v", "mpeg2video" });
    std::string b = made_input("size2.m2v", 32, 32, 4, { "-c:v", "mpeg2video" });
    std::string vfr = made_input("vfr.mkv", 64, 48, 8,
                                 { "-vf", "settb=1/1000,setpts=if(lt(N\\,4)\\,N*40\\,160+(N-4)*20)", "-fps_mode",
                                   "passthrough", "-c:v", "ffv1" });
    ASSERT_FALSE(a.empty() || b.empty() || vfr.empty());
    TempDir dir;
    write_file(dir.file("change.m2v"), read_file(a) + read_file(b));
    size_t fsize = 64 * 48 * 3 / 2;
    for (const char *demuxer : { "ffms", "lavf" }) {
        SCOPED_TRACE(demuxer);
        Encoded e = encode_file(dir, "change.m2v", { "--demuxer", demuxer });
        ASSERT_EQ(e.r.status, 0) << e.r.err;
        EXPECT_NE(e.r.err.find(std::string(demuxer) + " [warning]: stream properties changed to 32x32, yuv420p at frame "),
                  std::string::npos)
            << e.r.err;
        ASSERT_TRUE(e.decoded);
        EXPECT_GE(e.frames.size(), 7u);
        ASSERT_EQ(e.dump.size(), fsize * e.frames.size());
        for (size_t i = 0; i < e.frames.size(); i++) {
            EXPECT_EQ(e.frames[i].width, 64);
            EXPECT_EQ(e.frames[i].yuv, e.dump.substr(i * fsize, fsize));
        }

        /* a finer timebase, given whole or as its denominator (libavformat's
         * numerator is 1; FFMS2's here 1000), keeps every time */
        for (const char *tb : { "1/90000", !strcmp(demuxer, "lavf") ? "90000" : "90000000" }) {
            e = encode_file(dir, vfr, { "--demuxer", demuxer, "--timebase", tb });
            ASSERT_EQ(e.r.status, 0) << e.r.err;
            EXPECT_EQ(e.timecodes, "# timecode format v2\n0.000000\n40.000000\n80.000000\n120.000000\n"
                                   "160.000000\n180.000000\n200.000000\n220.000000\n");
        }
    }
}

/* The length that a header declares is a hint: audio running past the video,
 * an edit list that drops a frame, an empty index entry and a stream taken
 * up ahead of a key frame give every frame that FFmpeg decodes, with one
 * warning at most, through every choice of module. */
TEST(InputDecoders, HeaderLengthIsAHint)
{
    TempDir dir;
    std::string wav = dir.file("audio.wav");
    write_file(wav, pcm_wav(2000));
    auto with_audio = [&](const char *name) {
        return made_file(name, { "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-i", wav, "-frames:v", "10",
                                 "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "copy" });
    };
    std::string gop = made_input("gop10.mp4", 64, 48, 30, { "-c:v", "mpeg4", "-g", "10", "-bf", "0" });
    std::string avi = made_input("plain.avi", 64, 48, 30, { "-c:v", "mpeg4" });
    ASSERT_FALSE(gop.empty() || avi.empty());
    /* a cut at 0.44 s copies from the key frame at 0.4 s and drops the
     * frame before the cut through the edit list */
    std::string edit = made_file("editlist.mp4", { "-ss", "0.44", "-i", gop, "-c", "copy" });
    std::string empty = avi_with_empty_frame(read_file(avi));
    ASSERT_FALSE(empty.empty());
    write_file(dir.file("empty_entry.avi"), empty);
    /* a transport stream taken up mid-way, at a packet ahead of a key frame:
     * FFMS2 would fill the frames before it with copies of it */
    std::string ts = made_input("gop12.ts", 64, 48, 50, { "-c:v", "mpeg2video", "-g", "12", "-bf", "2" });
    ASSERT_FALSE(ts.empty());
    std::string t = read_file(ts);
    write_file(dir.file("joined.ts"), t.substr(t.size() / 3 / 188 * 188));

    struct Case
    {
        std::string file;
        std::string warning;    /* "" for none */
    } cases[] = {
        { with_audio("longaudio.mkv"), "" },
        { with_audio("longaudio.mov"), "" },
        { with_audio("longaudio.avi"), "" },
        { edit, "the input ends after 19 frames; its header declares 20\n" },
        { dir.file("empty_entry.avi"), "the input ends after 30 frames; its header declares 31\n" },
        { dir.file("joined.ts"), "" },
    };
    for (auto &c : cases) {
        ASSERT_FALSE(c.file.empty());
        int frames = ffmpeg_frames(c.file, dir.path);
        ASSERT_GT(frames, 0) << c.file;
        for (std::vector<std::string> how : { std::vector<std::string>{}, { "--demuxer", "lavf" },
                                              { "--demuxer", "lavf", "--thread-input" }, { "--demuxer", "ffms" } }) {
            SCOPED_TRACE(c.file + " " + testing::PrintToString(how));
            Encoded e = encode_file(dir, c.file, how);
            ASSERT_EQ(e.r.status, 0) << e.r.err;
            ASSERT_TRUE(e.decoded);
            EXPECT_EQ(e.frames.size(), (size_t)frames);
            EXPECT_NE(e.r.err.find("encoded " + std::to_string(frames) + " frames"), std::string::npos) << e.r.err;
            EXPECT_EQ(e.r.err.find("[error]"), std::string::npos) << e.r.err;
            const int warnings = cli_test::count_of(e.r.err, "its header declares");
            EXPECT_LE(warnings, c.warning.empty() ? 0 : 1) << e.r.err;
            if (!c.warning.empty() && how.size() > 1 && how[1] == "lavf") {
                EXPECT_NE(e.r.err.find("lavf [warning]: " + c.warning), std::string::npos) << e.r.err;
            }
        }
    }
}

/* Inputs cut short or damaged inside end the run with FFmpeg's reason and a
 * failure, after the frames before the damage, through every choice of
 * module. */
TEST(InputDecoders, DamagedInputsFail)
{
    std::string mkv = made_input("mjpeg422.mkv", 64, 48, 6, { "-c:v", "mjpeg", "-pix_fmt", "yuvj422p" });
    std::string mp4 = made_input("faststart30.mp4", 64, 48, 30, { "-c:v", "mpeg4", "-movflags", "+faststart" });
    std::string avi = made_input("plain.avi", 64, 48, 30, { "-c:v", "mpeg4" });
    std::string ts = made_input("interlaced.ts", 64, 64, 6,
                                { "-c:v", "mpeg2video", "-flags", "+ildct+ilme", "-top", "1", "-bf", "2" });
    ASSERT_FALSE(mkv.empty() || mp4.empty() || avi.empty() || ts.empty());
    TempDir dir;
    std::string m = read_file(mkv), f = read_file(mp4), a = read_file(avi), t = read_file(ts);
    write_file(dir.file("cut.mkv"), m.substr(0, m.size() * 6 / 10));
    write_file(dir.file("cut.mp4"), f.substr(0, f.size() * 7 / 10));
    write_file(dir.file("cut.avi"), a.substr(0, a.size() * 6 / 10));
    write_file(dir.file("cut.ts"), t.substr(0, t.size() / 2));
    for (size_t i = 3000; i < m.size(); i += 97)
        m[i] ^= 0x5a;
    write_file(dir.file("damaged.mkv"), m);

    struct Case
    {
        const char *file;
        std::vector<const char *> demuxers;
        std::string err;
    } cases[] = {
        { "cut.mkv", { "auto", "ffms", "lavf" }, "matroska,webm: File ended prematurely\n" },
        { "cut.mp4", { "auto", "ffms", "lavf" }, ": Packet corrupt (stream = 0" },
        { "cut.avi", { "auto", "ffms", "lavf" }, "avi: Packet corrupt (stream = 0" },
        { "cut.ts", { "lavf" }, "the input is damaged at frame " },
        { "damaged.mkv", { "auto", "ffms", "lavf" }, "the input is damaged at frame " },
    };
    for (auto &c : cases)
        for (const char *demuxer : c.demuxers) {
            SCOPED_TRACE(std::string(c.file) + " " + demuxer);
            RunResult r = run_ovra(dir, { "--qp", "20", "--no-progress", "--demuxer", demuxer, "-o", "o.264", c.file });
            EXPECT_EQ(r.status, 255);
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            EXPECT_EQ(cli_test::count_of(r.err, "the input is damaged"), 1) << r.err;
            EXPECT_NE(r.err.find("ovra [error]: the input ended on a read error at frame "), std::string::npos)
                << r.err;
        }
}

/* A quiet run shows errors only: neither the modules' warnings (a
 * conversion, a header that counts a frame too many, a changed size) nor
 * FFmpeg's own below its errors; the errors of a damaged input still show. */
TEST(InputDecoders, QuietRunShowsOnlyErrors)
{
    std::string mjpeg = made_input("mjpeg422.mkv", 64, 48, 6, { "-c:v", "mjpeg", "-pix_fmt", "yuvj422p" });
    std::string gop = made_input("gop10.mp4", 64, 48, 30, { "-c:v", "mpeg4", "-g", "10", "-bf", "0" });
    std::string a = made_input("size1.m2v", 64, 48, 4, { "-c:v", "mpeg2video" });
    std::string b = made_input("size2.m2v", 32, 32, 4, { "-c:v", "mpeg2video" });
    std::string avi = made_input("plain.avi", 64, 48, 30, { "-c:v", "mpeg4" });
    ASSERT_FALSE(mjpeg.empty() || gop.empty() || a.empty() || b.empty() || avi.empty());
    std::string edit = made_file("editlist.mp4", { "-ss", "0.44", "-i", gop, "-c", "copy" });
    ASSERT_FALSE(edit.empty());
    TempDir dir;
    write_file(dir.file("change.m2v"), read_file(a) + read_file(b));
    std::string m = read_file(mjpeg);
    write_file(dir.file("cut.mkv"), m.substr(0, m.size() * 6 / 10));

    struct Case
    {
        std::string file;
        std::string loud;       /* what the same run shows without --quiet */
        int status;
    } cases[] = {
        { mjpeg, "[warning]: converting from yuvj422p to YV12\n", 0 },
        { edit, "[warning]: the input ", 0 },
        { dir.file("change.m2v"), "[warning]: stream properties changed to 32x32", 0 },
        { dir.file("cut.mkv"), "[warning]: converting from yuvj422p to YV12\n", 255 },
    };
    for (auto &c : cases)
        for (const char *demuxer : { "lavf", "ffms" }) {
            SCOPED_TRACE(c.file + " " + demuxer);
            std::vector<std::string> args = { "--qp", "20", "--no-progress", "--demuxer", demuxer, "-o", "o.264", c.file };
            RunResult loud = run_ovra(dir, args);
            EXPECT_EQ(loud.status, c.status) << loud.err;
            EXPECT_NE(loud.err.find(c.loud), std::string::npos) << loud.err;
            args.insert(args.begin(), "--quiet");
            RunResult r = run_ovra(dir, args);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_EQ(r.err.find("[warning]"), std::string::npos) << r.err;
            /* libswscale's notice of the JPEG range, a warning */
            EXPECT_EQ(r.err.find("deprecated pixel format"), std::string::npos) << r.err;
            if (c.status) {
                EXPECT_NE(r.err.find(std::string(demuxer) + " [error]: the input is damaged"), std::string::npos)
                    << r.err;
                EXPECT_NE(r.err.find("ovra [error]: the input ended on a read error"), std::string::npos) << r.err;
            }
        }

    /* the raw input's doubt about the resolution is a warning; the frame
     * it leaves incomplete is an error */
    write_file(dir.file("odd.yuv"), make_yuv(32, 32, 2) + std::string(100, '\x80'));
    RunResult r = run_ovra(dir, { "--quiet", "--qp", "20", "--no-progress", "-o", "o.264", "odd.yuv", "32x32" });
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.err.find("[warning]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("yuv [error]: incomplete frame 2"), std::string::npos) << r.err;
}

#ifdef OVRA_MEDIA_DIR
/* The camera, phone and web files of the media folder (H.264 in MP4 and
 * AVI, VP9 in AVI with frames that are never shown, MPEG-4 in AVI, Theora):
 * every choice of module encodes as many frames as FFmpeg decodes, and the
 * run succeeds. */
TEST(InputDecoders, RealFilesEncodeWhole)
{
    std::vector<std::string> files;
    if (DIR *d = opendir(OVRA_MEDIA_DIR)) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                files.push_back(std::string(OVRA_MEDIA_DIR) + "/" + e->d_name);
        closedir(d);
    }
    if (files.empty())
        GTEST_SKIP() << "no media folder";
    std::sort(files.begin(), files.end());
    /* FFmpeg's count and the three runs of every file, six at a time */
    const char *names[3] = { "auto", "lavf", "ffms" };
    std::vector<int> frames(files.size());
    std::vector<RunResult> runs(files.size() * 3);
    std::atomic<size_t> next{ 0 };
    auto worker = [&] {
        for (size_t job; (job = next++) < files.size() * 4;) {
            size_t f = job / 4, k = job % 4;
            TempDir d;
            if (k == 3)
                frames[f] = ffmpeg_frames(files[f], d.path);
            else
                runs[f * 3 + k] = run_ovra(d, { "--preset", "ultrafast", "--threads", "2", "--no-progress",
                                                "--demuxer", names[k], "-o", "out.mkv", files[f] });
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 6; t++)
        pool.emplace_back(worker);
    for (auto &t : pool)
        t.join();
    for (size_t f = 0; f < files.size(); f++) {
        SCOPED_TRACE(files[f]);
        ASSERT_GT(frames[f], 0);
        for (int k = 0; k < 3; k++) {
            const RunResult &r = runs[f * 3 + k];
            EXPECT_EQ(r.status, 0) << names[k] << "\n" << r.err;
            EXPECT_NE(r.err.find("encoded " + std::to_string(frames[f]) + " frames,"), std::string::npos)
                << names[k] << "\n" << r.err;
            /* a header that counts more than the stream holds warns once */
            EXPECT_LE(cli_test::count_of(r.err, "its header declares"), 1) << names[k] << "\n" << r.err;
            EXPECT_EQ(r.err.find("[error]"), std::string::npos) << names[k] << "\n" << r.err;
        }
    }
}
#endif

#endif
