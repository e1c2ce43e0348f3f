/*
 * B-pyramid reference lists and temporal direct through FFmpeg's decoder and the standard's reference decoder.
 *
 * The P or I frame after a group with a B reference unmarks that reference,
 * but only once it is decoded: list 0 has to be reordered around it, and the
 * temporal direct vectors of the B frames that follow must name only
 * pictures the decoder still holds.  Weighted P duplicates reorder list 0 on
 * their own, so most cases switch them off; intra refresh forces the strict
 * pyramid with one reference.  Natural camera footage (noise, detail, real
 * motion) reaches vectors and references that the generated clips miss.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "oracle.h"

namespace {

/* Runs a program (no shell) in dir with its output going to log; the exit
 * status, or -1 when it could not run or died of a signal. */
int run_in(const std::string &dir, const std::vector<std::string> &args, const std::string &log)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
    {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool read_all(const std::string &name, std::vector<uint8_t> &out)
{
    out.clear();
    FILE *f = fopen(name.c_str(), "rb");
    if (!f)
        return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return true;
}

std::string read_text(const std::string &name)
{
    std::vector<uint8_t> v;
    read_all(name, v);
    return std::string(v.begin(), v.end());
}

std::string scratch_dir()
{
    char name[] = "/tmp/ovra_pyramid_XXXXXX";
    return mkdtemp(name) ? name : "";
}

void remove_dir(const std::string &dir, std::initializer_list<const char *> files)
{
    for (const char *f : files)
        unlink((dir + "/" + f).c_str());
    rmdir(dir.c_str());
}

std::string jm_decoder()
{
#ifdef OVRA_JM_DECODER
    if (access(OVRA_JM_DECODER, X_OK) == 0)
        return OVRA_JM_DECODER;
#endif
    return "";
}

/* The lines of a decoder's log that name an error. */
std::string error_lines(const std::string &log)
{
    std::string out;
    size_t at = 0;
    while (at < log.size())
    {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(at, end - at);
        std::string lower = line;
        for (char &ch : lower)
            ch = (char)tolower((unsigned char)ch);
        if (lower.find("error") != std::string::npos)
            out += line + "\n";
        at = end + 1;
    }
    return out;
}

/* Decodes the stream with the reference decoder, which must accept it
 * without an error line, and compares it frame for frame with FFmpeg's
 * decode of the same stream when the oracle has held that to the encoder's
 * dump.  Empty when all is well. */
std::string reference_decoder_mismatch(const oracle::Result &r, const oracle::Clip &clip)
{
    const std::string dir = scratch_dir();
    if (dir.empty())
        return "no scratch directory";
    FILE *f = fopen((dir + "/s.264").c_str(), "wb");
    if (!f)
        return "cannot write the stream";
    fwrite(r.stream.data(), 1, r.stream.size(), f);
    fclose(f);
    const int status = run_in(dir, {jm_decoder(), "-i", "s.264", "-o", "out.yuv"}, dir + "/jm.log");
    const std::string log = read_text(dir + "/jm.log");
    std::vector<uint8_t> out;
    read_all(dir + "/out.yuv", out);
    remove_dir(dir, {"s.264", "out.yuv", "jm.log", "log.dec", "dataDec.txt"});

    const std::string errors = error_lines(log);
    if (status != 0 || !errors.empty())
        return "the reference decoder exits with " + std::to_string(status) + ": " + errors;
    if (!r.ok())
        return "";

    std::string ff_error;
    const std::vector<std::vector<uint8_t>> ff = oracle::decode(r.stream, clip.width, clip.height, ff_error);
    if (!ff_error.empty())
        return "FFmpeg: " + ff_error;
    const size_t size = clip.frame_size();
    if (out.size() != ff.size() * size)
        return "the reference decoder writes " + std::to_string(out.size() / size) + " frames, FFmpeg " +
               std::to_string(ff.size());
    for (size_t i = 0; i < ff.size(); i++)
        if (memcmp(out.data() + i * size, ff[i].data(), size) != 0)
            return "frame " + std::to_string(i) + " of the reference decoder differs from the dump";
    return "";
}

/* The first frames of a sample camera clip, scaled to width x height by the
 * FFmpeg build's ffmpeg and cached beside the generated clips; empty when the
 * sample media or ffmpeg are missing. */
oracle::Clip camera_clip(const char *file, int width, int height, int frames)
{
    oracle::Clip c;
    c.name = file;
    c.width = width;
    c.height = height;
    c.frames = frames;
#if defined(OVRA_MEDIA_DIR) && defined(OVRA_DEPS_PREFIX)
    const std::string dir = std::string(OVRA_TEST_BINARY_DIR) + "/clips";
    mkdir(dir.c_str(), 0777);
    std::string base = file;
    for (char &ch : base)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    const std::string cached = dir + "/camera_" + base + "_" + std::to_string(width) + "x" + std::to_string(height) +
                               "_" + std::to_string(frames) + ".yuv";
    if (read_all(cached, c.data) && c.data.size() == c.frame_size() * frames)
        return c;
    const std::string source = std::string(OVRA_MEDIA_DIR) + "/" + file;
    if (access(source.c_str(), R_OK) == 0)
    {
        /* tests may run in parallel processes: write a file of our own and
         * rename it into place */
        const std::string tmp = cached + ".tmp" + std::to_string(getpid());
        const int status = run_in(dir, {std::string(OVRA_DEPS_PREFIX) + "/bin/ffmpeg", "-nostdin", "-loglevel", "error",
                                        "-y", "-i", source, "-vf", "scale=" + std::to_string(width) + ":" +
                                        std::to_string(height), "-frames:v", std::to_string(frames),
                                        "-pix_fmt", "yuv420p", "-f", "rawvideo", tmp},
                                  "/dev/null");
        if (status == 0 && read_all(tmp, c.data) && c.data.size() == c.frame_size() * frames)
        {
            rename(tmp.c_str(), cached.c_str());
            return c;
        }
        unlink(tmp.c_str());
    }
#endif
    c.data.clear();
    return c;
}

/* Where the reference decoder is present, it agrees with the dump too. */
void expect_reference_decoder_agrees(const oracle::Result &r, const oracle::Clip &clip, const std::string &where)
{
    if (r.encoded && !jm_decoder().empty())
    {
        EXPECT_EQ(reference_decoder_mismatch(r, clip), "") << where;
    }
}

int b_frames_of(const std::string &info)
{
    const size_t at = info.find("frame B:");
    return at == std::string::npos ? 0 : atoi(info.c_str() + at + 8);
}

struct PyramidCase
{
    const char *name;
    oracle::Options opts;
    const char *preset;
    const char *log;  /* the warnings expected */
};

const char *const refresh_warnings = "b-pyramid normal + intra-refresh is not supported\n"
                                     "ref > 1 + intra-refresh is not supported\n";

const PyramidCase pyramid_cases[] = {
    {"strict, 2 B-frames", {{"b-pyramid", "strict"}, {"weightp", "0"}, {"bframes", "2"}}, nullptr, ""},
    {"strict, 1 reference, temporal", {{"b-pyramid", "strict"}, {"ref", "1"}, {"direct", "temporal"}, {"bframes", "2"}}, nullptr, ""},
    {"strict, 1 reference, auto", {{"b-pyramid", "strict"}, {"ref", "1"}, {"direct", "auto"}}, nullptr, ""},
    {"strict, 2 references, temporal, no weightp", {{"b-pyramid", "strict"}, {"ref", "2"}, {"direct", "temporal"}, {"weightp", "0"}}, nullptr, ""},
    {"strict, 4 references, temporal, no weightp", {{"b-pyramid", "strict"}, {"ref", "4"}, {"direct", "temporal"}, {"weightp", "0"}}, nullptr, ""},
    {"strict, 16 references, auto", {{"b-pyramid", "strict"}, {"ref", "16"}, {"direct", "auto"}, {"bframes", "5"}}, nullptr, ""},
    {"strict, blind weightp", {{"b-pyramid", "strict"}, {"ref", "1"}, {"weightp", "1"}, {"direct", "temporal"}}, nullptr, ""},
    {"strict, 5 B-frames, b-adapt 2", {{"b-pyramid", "strict"}, {"bframes", "5"}, {"b-adapt", "2"}, {"weightp", "0"}, {"direct", "auto"}}, nullptr, ""},
    {"strict, short keyint, temporal", {{"b-pyramid", "strict"}, {"keyint", "5"}, {"ref", "2"}, {"direct", "temporal"}}, nullptr, ""},
    {"strict, interlaced, temporal", {{"b-pyramid", "strict"}, {"tff", ""}, {"weightp", "0"}, {"ref", "2"}, {"direct", "temporal"}}, nullptr, ""},
    {"strict, interlaced, 1 reference, auto", {{"b-pyramid", "strict"}, {"bff", ""}, {"weightp", "0"}, {"ref", "1"}, {"direct", "auto"}}, nullptr, ""},
    {"strict, 3 frame threads, temporal", {{"b-pyramid", "strict"}, {"threads", "3"}, {"ref", "1"}, {"direct", "temporal"}}, nullptr, ""},
    {"strict, 2 slice threads, auto", {{"b-pyramid", "strict"}, {"threads", "2"}, {"sliced-threads", ""}, {"ref", "2"}, {"weightp", "0"}, {"direct", "auto"}}, nullptr, ""},
    {"normal, 1 reference, temporal", {{"b-pyramid", "normal"}, {"ref", "1"}, {"direct", "temporal"}}, nullptr, ""},
    {"normal, 8 references, temporal, 3 frame threads", {{"b-pyramid", "normal"}, {"ref", "8"}, {"direct", "temporal"}, {"threads", "3"}}, nullptr, ""},
    {"normal, interlaced, auto", {{"b-pyramid", "normal"}, {"interlaced", ""}, {"weightp", "0"}, {"ref", "3"}, {"direct", "auto"}}, nullptr, ""},
    {"intra refresh", {{"intra-refresh", ""}}, nullptr, refresh_warnings},
    {"intra refresh, slow", {{"intra-refresh", ""}, {"keyint", "6"}}, "slow", refresh_warnings},
    {"intra refresh, slower", {{"intra-refresh", ""}}, "slower", refresh_warnings},
    {"intra refresh, veryslow, 2 frame threads", {{"intra-refresh", ""}, {"threads", "2"}}, "veryslow", refresh_warnings},
    {"intra refresh, placebo", {{"intra-refresh", ""}}, "placebo", refresh_warnings},
};

/* Every case on every clip decodes in both decoders exactly to the dump. */
void expect_pyramids_decode(const std::vector<oracle::Clip> &clips)
{
    for (const PyramidCase &t : pyramid_cases)
        for (const oracle::Clip &clip : clips)
        {
            oracle::Options opts = {{"qp", "26"}, {"bframes", "3"}, {"b-adapt", "0"}};
            opts.insert(opts.end(), t.opts.begin(), t.opts.end());
            ovra_param_t p = oracle::params(opts, t.preset);
            oracle::Result r = oracle::encode_and_check(p, clip);
            const std::string where = std::string(t.name) + " on " + clip.name;
            EXPECT_TRUE(r.ok()) << where << ": " << r.error;
            EXPECT_EQ(r.log, t.log) << where;
            EXPECT_GT(b_frames_of(r.info), 0) << where;
            expect_reference_decoder_agrees(r, clip, where);
        }
}

} // namespace

TEST(PyramidOracle, GeneratedClipsDecodeToTheDump)
{
    SKIP_WITHOUT_ORACLE();
    expect_pyramids_decode({
        oracle::motion_clip(oracle::Motion::FastPan, 96, 64, 12),
        oracle::motion_clip(oracle::Motion::Objects, 96, 64, 12),
    });
}

TEST(PyramidOracle, CameraClipsDecodeToTheDump)
{
    SKIP_WITHOUT_ORACLE();
    const std::vector<oracle::Clip> clips = {
        camera_clip("cockatoo.mp4", 352, 288, 10),
        camera_clip("VID_20191220_170832.mp4", 352, 288, 10),
    };
    for (const oracle::Clip &clip : clips)
        if (clip.empty())
            GTEST_SKIP() << "no sample camera clip " << clip.name << " (tools/deps.sh --media)";
    expect_pyramids_decode(clips);
}

/* Intra refresh has no keyframes to bound a group of B-frames by the
 * refresh period: with long groups and a short period the POCs of
 * successive references lie far apart, and their low bits in the slice
 * headers must still tell the decoder which way they go. */
TEST(PyramidOracle, IntraRefreshLongBGroupsShortPeriod)
{
    SKIP_WITHOUT_ORACLE();
    const oracle::Clip clip = oracle::motion_clip(oracle::Motion::SlowPan, 64, 48, 40);
    for (const char *pyramid : {"strict", "none"})
        for (const char *bframes : {"7", "14", "16"})
        {
            ovra_param_t p = oracle::params({{"qp", "26"}, {"intra-refresh", ""}, {"keyint", "9"}, {"b-adapt", "0"},
                                             {"bframes", bframes}, {"b-pyramid", pyramid}, {"direct", "temporal"}});
            oracle::Result r = oracle::encode_and_check(p, clip);
            const std::string where = std::string(bframes) + " B-frames, pyramid " + pyramid;
            EXPECT_TRUE(r.ok()) << where << ": " << r.error;
            EXPECT_GT(b_frames_of(r.info), 20) << where;
            expect_reference_decoder_agrees(r, clip, where);
        }
}
