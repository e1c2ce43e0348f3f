/* test_interlace_threads.cpp: field coding with frame threads decodes to the dump in both decoders and repeats bit for bit */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.h"

extern char **environ;

namespace {

/* Runs a program (no shell) in dir with its output sent to a file there;
 * true when it exits 0. */
bool run_in(const std::string &dir, const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!dir.empty())
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int err = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool read_all(const std::string &name, std::vector<uint8_t> &out)
{
    FILE *f = fopen(name.c_str(), "rb");
    if (!f)
        return false;
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return true;
}

/* A cut of a sample camera clip, scaled to width x height, as I420; empty
 * when the build has no sample clips or no FFmpeg program.  The cut is
 * cached next to the generated clips. */
oracle::Clip natural_clip(const char *file, int width, int height, int frames)
{
    oracle::Clip clip;
#if defined(OVRA_MEDIA_DIR) && defined(OVRA_DEPS_PREFIX)
    const std::string src = std::string(OVRA_MEDIA_DIR) + "/" + file;
    const std::string dir = std::string(OVRA_TEST_BINARY_DIR) + "/clips";
    mkdir(dir.c_str(), 0777);
    const std::string name = dir + "/natural_" + std::string(file).substr(0, std::string(file).find('.')) + "_" +
                             std::to_string(width) + "x" + std::to_string(height) + "_" + std::to_string(frames) +
                             ".yuv";
    clip.name = name;
    clip.width = width;
    clip.height = height;
    clip.frames = frames;
    const size_t size = clip.frame_size() * frames;
    if (!read_all(name, clip.data) || clip.data.size() != size)
    {
        const std::string tmp = name + ".part" + std::to_string(getpid());
        const bool ok =
            run_in("", {std::string(OVRA_DEPS_PREFIX) + "/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src,
                        "-vf", "scale=" + std::to_string(width) + ":" + std::to_string(height), "-frames:v",
                        std::to_string(frames), "-pix_fmt", "yuv420p", "-f", "rawvideo", tmp}) &&
            read_all(tmp, clip.data) && clip.data.size() == size;
        if (ok)
            rename(tmp.c_str(), name.c_str());
        else
        {
            unlink(tmp.c_str());
            clip.data.clear();
        }
    }
#else
    (void)file, (void)width, (void)height, (void)frames;
#endif
    return clip;
}

/* The reference decoder, when the machine has it. */
std::string jm_program()
{
    if (const char *env = getenv("OVRA_JM_LDECOD"))
        return env;
    for (const char *rel : {"/../../shared/tools/jm-ldecod", "/../../../shared/tools/jm-ldecod"})
    {
        const std::string path = std::string(OVRA_TEST_SOURCE_DIR) + rel;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

/* Decodes a stream with the reference decoder: I420 frames in display
 * order back to back, or an error. */
bool jm_decode(const std::vector<uint8_t> &stream, std::vector<uint8_t> &out, std::string &error)
{
    char dir[] = "/tmp/ovra_jm_XXXXXX";
    if (!mkdtemp(dir))
    {
        error = "cannot create a scratch folder";
        return false;
    }
    const std::string d = dir;
    FILE *f = fopen((d + "/in.264").c_str(), "wb");
    bool ok = f && fwrite(stream.data(), 1, stream.size(), f) == stream.size();
    if (f)
        fclose(f);
    ok = ok && run_in(d, {jm_program(), "-i", "in.264", "-o", "out.yuv"});
    if (!ok)
        error = "the reference decoder rejects the stream";
    else if (!read_all(d + "/out.yuv", out))
        error = "the reference decoder wrote nothing";
    for (const char *name : {"in.264", "out.yuv", "log.dec", "dataDec.txt"})
        unlink((d + "/" + name).c_str());
    rmdir(dir);
    return error.empty();
}

struct Case
{
    std::string name;
    oracle::Options opts;
    bool b_repeatable = true;   /* deterministic: the same bytes twice */
};

/* Encodes the clip with the options, requires a decode equal to the dump
 * in FFmpeg's decoder and in the reference decoder, no internal-error line
 * in the log, and (when deterministic) the same stream on a second run. */
void expect_clean(const Case &c, const oracle::Clip &clip, int i_runs = 2)
{
    SCOPED_TRACE(c.name + " on " + clip.name);
    const ovra_param_t p = oracle::params(c.opts);

    oracle::Result first = oracle::encode_and_check(p, clip);
    ASSERT_TRUE(first.ok()) << first.error;
    EXPECT_EQ(first.log.find("internal error"), std::string::npos) << first.log.substr(0, 400);
    EXPECT_GT(first.psnr_y, 25.0);

    static const std::string jm = jm_program();
    if (!jm.empty())
    {
        std::string error;
        std::vector<uint8_t> by_jm;
        ASSERT_TRUE(jm_decode(first.stream, by_jm, error)) << error;
        const std::vector<std::vector<uint8_t>> by_ffmpeg = oracle::decode(first.stream, clip.width, clip.height, error);
        std::vector<uint8_t> joined;
        for (const auto &fr : by_ffmpeg)
            joined.insert(joined.end(), fr.begin(), fr.end());
        /* FFmpeg's frames equal the dump (checked above), so this holds the
         * reference decoder to the dump too */
        EXPECT_EQ(by_jm.size(), joined.size());
        EXPECT_TRUE(by_jm == joined) << "the reference decoder's pictures differ from the dump";
    }

    for (int i = 1; i < i_runs; i++)
    {
        oracle::Result again = oracle::encode_and_check(p, clip);
        ASSERT_TRUE(again.ok()) << "run " << i + 1 << ": " << again.error;
        EXPECT_EQ(again.log.find("internal error"), std::string::npos) << "run " << i + 1;
        if (c.b_repeatable)
        {
            EXPECT_TRUE(again.stream == first.stream) << "run " << i + 1 << " wrote another stream";
        }
    }
}

/* The falling ball of the sample clips, or a generated vertical pan where
 * the build has none. */
oracle::Clip ball_clip(int frames)
{
    oracle::Clip clip = natural_clip("balle-jbart.mp4", 320, 240, frames);
    return clip.empty() ? oracle::motion_clip(oracle::Motion::FastPan, 320, 240, frames) : clip;
}

TEST(InterlaceThreadsOracle, FieldCodingWithFrameThreadsDecodesToTheDumpAndRepeats)
{
    SKIP_WITHOUT_ORACLE();
    std::vector<oracle::Clip> clips = {ball_clip(10), oracle::motion_clip(oracle::Motion::FastPan, 176, 144, 8)};
    oracle::Clip camera = natural_clip("cockatoo.mp4", 352, 288, 8);
    if (!camera.empty())
        clips.push_back(camera);

    /* every field mode with every thread count, P only and with B frames */
    std::vector<Case> cases;
    static const char *const modes[] = {"tff", "bff", "interlaced"};
    for (const char *m : modes)
        for (const char *t : {"2", "3", "5", "8"})
            for (const char *b : {"0", "3"})
                cases.push_back({std::string(m) + ", " + t + " threads, " + (*b == '0' ? "P only" : "B frames"),
                                 {{m, ""}, {"threads", t}, {"bframes", b}}});
    /* searches that reach far, the other direct modes and entropy coder,
     * the smallest row gap, and vectors limited by the threads' real progress */
    cases.push_back({"tff, 4 threads, umh, subme 10, temporal direct, 4 refs",
                     {{"tff", ""}, {"threads", "4"}, {"me", "umh"}, {"merange", "32"}, {"subme", "10"},
                      {"direct", "temporal"}, {"ref", "4"}, {"bframes", "3"}, {"b-pyramid", "normal"}}});
    cases.push_back({"bff, 6 threads, esa, auto direct, cavlc, no deblocking",
                     {{"bff", ""}, {"threads", "6"}, {"me", "esa"}, {"direct", "auto"}, {"cabac", "0"},
                      {"no-deblock", ""}, {"bframes", "2"}}});
    cases.push_back({"interlaced, 4 threads, shortest thread range, slower",
                     {{"interlaced", ""}, {"threads", "4"}, {"mvrange-thread", "1"}, {"subme", "9"}, {"me", "umh"},
                      {"ref", "3"}, {"bframes", "3"}, {"trellis", "2"}}});
    cases.push_back({"tff, 3 threads, non-deterministic",
                     {{"tff", ""}, {"threads", "3"}, {"non-deterministic", ""}, {"bframes", "2"}},
                     false});

    for (const oracle::Clip &clip : clips)
    {
        ASSERT_FALSE(clip.empty()) << clip.name;
        for (const Case &c : cases)
            expect_clean(c, clip);
    }
}

/* Run under the thread checker too: the smallest case that used to log
 * out-of-range vectors and change from run to run, and one with B frames. */
TEST(ThreadInterlace, FrameThreadsWriteTheSameFieldStreamEveryRun)
{
    SKIP_WITHOUT_ORACLE();
    const oracle::Clip two = ball_clip(2), eight = ball_clip(8);
    expect_clean({"tff, 2 threads, P only", {{"tff", ""}, {"threads", "2"}, {"bframes", "0"}}}, two, 4);
    expect_clean({"bff, 4 threads, B frames", {{"bff", ""}, {"threads", "4"}, {"bframes", "2"}}}, eight, 3);
}

} // namespace
