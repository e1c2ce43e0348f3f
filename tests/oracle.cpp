/*
 * oracle.cpp: the encode / decode / compare harness (see oracle.h).
 */
#include "oracle.h"
#include "test_cli_util.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#ifdef HAVE_LAVF
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}
#endif

extern char **environ;

namespace oracle {

namespace {

std::string clip_dir()
{
    std::string dir = std::string(OVRA_TEST_BINARY_DIR) + "/clips";
    mkdir(dir.c_str(), 0777);
    return dir;
}

bool read_file(const std::string &name, std::vector<uint8_t> &out, size_t expected)
{
    FILE *f = fopen(name.c_str(), "rb");
    if (!f)
        return false;
    out.resize(expected);
    size_t n = fread(out.data(), 1, expected, f);
    int extra = fgetc(f);
    fclose(f);
    return n == expected && extra == EOF;
}

/* Runs a program with its arguments (no shell), optionally in another
 * directory and with standard output and error going to a file; returns
 * its exit status, 256 + the signal when one ended it, or -1 when it could
 * not start. */
[[maybe_unused]] int run_status(const std::vector<std::string> &args, const std::string &dir = "", const std::string &output = "")
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    if (!output.empty())
    {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (WIFSIGNALED(status))
        return 256 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

[[maybe_unused]] bool run(const std::vector<std::string> &args)
{
    return run_status(args) == 0;
}

/* Removes a scratch directory and the files in it (it holds no folders). */
void remove_scratch(const std::string &dir)
{
    if (DIR *d = opendir(dir.c_str()))
    {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

std::string file_safe(const std::string &s)
{
    std::string out;
    for (char c : s)
        out += isalnum((unsigned char)c) ? c : '_';
    return out;
}

/* Collects what the library logs; its threads may log at the same time. */
struct Log
{
    std::mutex lock;
    std::string text;
    std::string info;
    std::string first_internal_error;
    int internal_errors = 0;
    static void cb(void *p, int i_level, const char *fmt, va_list arg)
    {
        if (i_level > OVRA_LOG_INFO)
            return;
        char buf[2048];
        vsnprintf(buf, sizeof(buf), fmt, arg);
        Log *log = static_cast<Log *>(p);
        std::lock_guard<std::mutex> g(log->lock);
        if (strstr(buf, "internal error") && log->internal_errors++ == 0)
            log->first_internal_error = buf;
        /* a run that recovers thousands of times must not fill the memory */
        std::string &to = i_level <= OVRA_LOG_WARNING ? log->text : log->info;
        if (to.size() < 64 * 1024)
            to += buf;
    }
};

#ifdef HAVE_LAVF
/* The decoder's own complaints, gathered while one stream is decoded. */
std::mutex av_log_lock;
std::string *av_log_sink;

void av_log_cb(void *, int level, const char *fmt, va_list vl)
{
    if (level > AV_LOG_ERROR || !av_log_sink)
        return;
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, vl);
    *av_log_sink += buf;
}

} // namespace

std::vector<std::vector<uint8_t>> decode(const std::vector<uint8_t> &stream, int width, int height,
                                         std::string &error)
{
    std::vector<std::vector<uint8_t>> frames;
    std::lock_guard<std::mutex> g(av_log_lock);
    std::string messages;
    av_log_sink = &messages;
    av_log_set_callback(av_log_cb);

    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_CRCCHECK;
    AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    if (avcodec_open2(ctx, codec, nullptr) < 0)
        error = "cannot open the H.264 decoder";

    auto receive = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0)
        {
            /* a full-range stream decodes to the full-range variant of the same layout */
            const bool b_i420 = frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P;
            if (frame->width != width || frame->height != height || !b_i420)
            {
                if (error.empty())
                    error = "decoded frame " + std::to_string(frames.size()) + " is " + std::to_string(frame->width) +
                            "x" + std::to_string(frame->height) + " format " + std::to_string(frame->format);
                frames.emplace_back();
                continue;
            }
            std::vector<uint8_t> planes;
            planes.reserve((size_t)width * height * 3 / 2);
            for (int p = 0; p < 3; p++)
            {
                const int w = p ? width / 2 : width, hh = p ? height / 2 : height;
                for (int y = 0; y < hh; y++)
                    planes.insert(planes.end(), frame->data[p] + (ptrdiff_t)y * frame->linesize[p],
                                  frame->data[p] + (ptrdiff_t)y * frame->linesize[p] + w);
            }
            frames.push_back(std::move(planes));
        }
    };
    auto send = [&](AVPacket *p) {
        int ret = avcodec_send_packet(ctx, p);
        if (ret < 0 && ret != AVERROR_EOF && error.empty())
            error = "the decoder rejected packet " + std::to_string(frames.size()) + " (" + std::to_string(ret) + ")";
        receive();
    };

    /* the parser reads ahead of its input: a zeroed tail, as FFmpeg asks */
    std::vector<uint8_t> padded(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::copy(stream.begin(), stream.end(), padded.begin());
    const uint8_t *data = padded.data();
    size_t left = stream.size();
    while (left > 0 && error.empty())
    {
        int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, data, (int)left, AV_NOPTS_VALUE,
                                    AV_NOPTS_VALUE, 0);
        data += used;
        left -= used;
        if (pkt->size)
            send(pkt);
    }
    av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (pkt->size)
        send(pkt);
    send(nullptr);

    av_frame_free(&frame);
    av_packet_free(&pkt);
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    av_log_set_callback(av_log_default_callback);
    av_log_sink = nullptr;
    /* one line of text for the error */
    while (!messages.empty() && (messages.back() == '\n' || messages.back() == ' '))
        messages.pop_back();
    for (size_t at; (at = messages.find('\n')) != std::string::npos;)
        messages.replace(at, 1, " / ");
    if (!messages.empty())
    {
        if (error.empty())
            error = "decoder: " + messages;
        else
            error += "; decoder: " + messages;
    }
    return frames;
}
#else
} // namespace

std::vector<std::vector<uint8_t>> decode(const std::vector<uint8_t> &, int, int, std::string &error)
{
    error = "built without libavcodec: cannot decode";
    return {};
}
#endif

namespace {

/* Where two frames first differ, for the error text. */
std::string first_difference(const uint8_t *a, const uint8_t *b, int width, int height)
{
    const size_t luma = (size_t)width * height, chroma = luma / 4;
    for (size_t i = 0; i < luma + 2 * chroma; i++)
        if (a[i] != b[i])
        {
            int p = i < luma ? 0 : i < luma + chroma ? 1 : 2;
            size_t o = p == 0 ? i : p == 1 ? i - luma : i - luma - chroma;
            int w = p ? width / 2 : width;
            char buf[160];
            snprintf(buf, sizeof(buf), "plane %d at (%d, %d) [macroblock %d, %d]: %d instead of %d", p,
                     (int)(o % w), (int)(o / w), (int)(o % w) / (p ? 8 : 16), (int)(o / w) / (p ? 8 : 16), b[i], a[i]);
            return buf;
        }
    return "";
}

} // namespace

bool available()
{
#ifdef HAVE_LAVF
    return true;
#else
    return false;
#endif
}

double mean_abs_luma_diff(const Clip &c, int a, int b)
{
    const int size = c.width * c.height;
    double s = 0;
    for (int i = 0; i < size; i++)
        s += abs(c.frame(a)[i] - c.frame(b)[i]);
    return s / size;
}

double psnr(double sse, double n)
{
    if (sse <= 0)
        return 100.0;
    return 10.0 * log10(255.0 * 255.0 * n / sse);
}

Clip lavfi_clip(const std::string &source, int width, int height, int frames)
{
    Clip c;
    c.name = source;
    c.width = width;
    c.height = height;
    c.frames = frames;
    const size_t size = c.frame_size() * frames;
    const std::string file = clip_dir() + "/" + file_safe(source) + "_" + std::to_string(width) + "x" +
                             std::to_string(height) + "_" + std::to_string(frames) + ".yuv";
    if (read_file(file, c.data, size))
        return c;

#ifdef OVRA_DEPS_PREFIX
    /* Tests may run in parallel processes: render to a file of our own and
     * rename it into place. */
    const std::string tmp = file + ".tmp" + std::to_string(getpid());
    std::string spec = source + (source.find('=') == std::string::npos ? "=" : ":") + "size=" +
                       std::to_string(width) + "x" + std::to_string(height) + ":rate=25";
    bool b_ok = run({std::string(OVRA_DEPS_PREFIX) + "/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                     "-y", "-f", "lavfi", "-i", spec, "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p",
                     "-f", "rawvideo", tmp});
    if (b_ok && read_file(tmp, c.data, size))
    {
        rename(tmp.c_str(), file.c_str());
        return c;
    }
    unlink(tmp.c_str());
#endif
    c.data.clear();
    return c;
}

namespace {

/* One piece of a natural clip: frames first, first + step, ... of a file,
 * brought to the clip's size by a filter. */
struct Cut
{
    const char *file;
    int first;
    int step;
    const char *filter;
};

struct NaturalSpec
{
    const char *name;
    int width, height, max_frames;
    Cut cuts[2];     /* a second cut (file set) follows the first at half the length */
};

const NaturalSpec &natural_spec(Natural kind)
{
    static const NaturalSpec specs[] = {
        {"ball", 320, 240, 80, {{"balle1-vp9.avi", 30, 3, "crop=320:240"}, {}}},
        {"cockatoo", 352, 192, 60, {{"cockatoo.mp4", 40, 1, "scale=352:198,crop=352:192"}, {}}},
        {"bike", 352, 288, 16, {{"g1.avi", 0, 1, "crop=352:288"}, {}}},
        {"phone", 320, 180, 40, {{"VID_20191220_170832.mp4", 0, 1, "scale=320:180"}, {}}},
        {"scenecut", 320, 240, 32, {{"realshort.mp4", 4, 1, "crop=320:240"}, {"g1.avi", 0, 1, "crop=320:240"}}},
    };
    return specs[(int)kind];
}

} // namespace

bool media_available()
{
#if defined(OVRA_MEDIA_DIR) && defined(OVRA_DEPS_PREFIX)
    struct stat st;
    return stat((std::string(OVRA_MEDIA_DIR) + "/.complete").c_str(), &st) == 0;
#else
    return false;
#endif
}

const char *natural_name(Natural kind)
{
    return natural_spec(kind).name;
}

int natural_max_frames(Natural kind)
{
    return natural_spec(kind).max_frames;
}

namespace {

/* One piece of a cut: `frames` frames of a file of the media folder,
 * frames first, first + step, ..., brought to the clip's size by a filter. */
struct Piece
{
    std::string file;
    int first;
    int step;
    std::string filter;
    int frames;
};

/* Fills c (its size and length set) with the pieces one after another,
 * cut by the FFmpeg build's ffmpeg and cached as `cached`; empty when that
 * fails.  Frames are picked by their number and given new times, so a
 * piece that starts later in its file still holds distinct frames. */
void cut_media(Clip &c, const std::string &cached, const std::vector<Piece> &pieces)
{
    const size_t size = c.frame_size() * c.frames;
    if (read_file(cached, c.data, size))
        return;
#if defined(OVRA_MEDIA_DIR) && defined(OVRA_DEPS_PREFIX)
    std::vector<std::string> args = {std::string(OVRA_DEPS_PREFIX) + "/bin/ffmpeg", "-nostdin", "-hide_banner",
                                     "-loglevel", "error", "-y"};
    std::string graph, joined;
    for (size_t i = 0; i < pieces.size(); i++)
    {
        const Piece &cut = pieces[i];
        args.insert(args.end(), {"-i", std::string(OVRA_MEDIA_DIR) + "/" + cut.file});
        const std::string first = std::to_string(cut.first), step = std::to_string(cut.step),
                          v = "[v" + std::to_string(i) + "]";
        graph += "[" + std::to_string(i) + ":v]select='gte(n\\," + first + ")*not(mod(n-" + first + "\\," + step +
                 "))',setpts=N/25/TB," + cut.filter + ",format=yuv420p,trim=end_frame=" + std::to_string(cut.frames) +
                 v + ";";
        joined += v;
    }
    graph += pieces.size() > 1 ? joined + "concat=n=" + std::to_string(pieces.size()) + ":v=1:a=0[v]"
                               : joined + "null[v]";
    /* tests may run in parallel processes: cut to a file of our own and
     * rename it into place */
    const std::string tmp = cached + ".tmp" + std::to_string(getpid());
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-frames:v", std::to_string(c.frames), "-f",
                             "rawvideo", tmp});
    if (run(args) && read_file(tmp, c.data, size))
    {
        rename(tmp.c_str(), cached.c_str());
        return;
    }
    unlink(tmp.c_str());
#else
    (void)pieces;
#endif
    c.data.clear();
}

} // namespace

Clip natural_clip(Natural kind, int frames)
{
    const NaturalSpec &spec = natural_spec(kind);
    Clip c;
    c.name = spec.name;
    c.width = spec.width;
    c.height = spec.height;
    c.frames = frames;
    if (frames < 1 || frames > spec.max_frames || !media_available())
        return c;
    std::vector<Piece> pieces;
    for (const Cut &cut : spec.cuts)
        if (cut.file)
            pieces.push_back({cut.file, cut.first, cut.step, cut.filter, 0});
    /* a second piece follows the first at half the length */
    for (size_t i = 0; i < pieces.size(); i++)
        pieces[i].frames = pieces.size() == 1 ? frames : i == 0 ? frames / 2 : frames - frames / 2;
    cut_media(c, clip_dir() + "/natural_" + spec.name + "_" + std::to_string(frames) + ".yuv", pieces);
    return c;
}

Clip camera_clip(const std::string &file, int width, int height, int frames, int start)
{
    Clip c;
    c.name = file;
    c.width = width;
    c.height = height;
    c.frames = frames;
    if (frames < 1 || start < 0 || !media_available())
        return c;
    cut_media(c,
              clip_dir() + "/camera_" + file_safe(file) + "_from" + std::to_string(start) + "_" +
                  std::to_string(width) + "x" + std::to_string(height) + "_" + std::to_string(frames) + ".yuv",
              {{file, start, 1, "scale=" + std::to_string(width) + ":" + std::to_string(height), frames}});
    return c;
}

Clip natural_clip_or(Motion fallback, Natural kind, int frames)
{
    Clip c = natural_clip(kind, frames);
    return c.empty() ? motion_clip(fallback, c.width, c.height, frames) : c;
}

Clip camera_clip_or(Motion fallback, const std::string &file, int width, int height, int frames, int start)
{
    Clip c = camera_clip(file, width, height, frames, start);
    return c.empty() ? motion_clip(fallback, width, height, frames) : c;
}

int max_slices_per_picture(const std::vector<uint8_t> &stream)
{
    int most = 0, slices = 0;
    for (size_t i = 0; i + 4 < stream.size(); i++)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
        {
            const int type = stream[i + 3] & 31;
            if (type == 1 || type == 5)
            {
                /* first_mb_in_slice 0, whose ue(v) is the single bit 1, starts a picture */
                slices = (stream[i + 4] & 0x80) ? 1 : slices + 1;
                most = std::max(most, slices);
            }
            i += 2;
        }
    return most;
}

std::vector<int> stream_pictures(const std::vector<uint8_t> &s)
{
    std::vector<int> pictures;
    for (size_t i = 0; i + 4 < s.size(); i++)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
        {
            const int type = s[i + 3] & 31;
            if ((type == 1 || type == 5) && (s[i + 4] & 0x80))
                pictures.push_back(type);
            i += 2;
        }
    return pictures;
}

int idr_pictures(const std::vector<int> &pictures)
{
    int idr = 0;
    for (int t : pictures)
        idr += t == 5;
    return idr;
}

std::string jm_path()
{
    auto executable = [](const char *path) {
        struct stat st;
        return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
    };
    const char *env = getenv("OVRA_JM_LDECOD");
    if (env && *env)
        return executable(env) ? env : "";
#ifdef OVRA_JM_DECODER
    if (executable(OVRA_JM_DECODER))
        return OVRA_JM_DECODER;
#endif
    return "";
}

bool jm_available()
{
    static const bool b_present = !jm_path().empty();
    return b_present;
}

bool jm_decode(const std::vector<uint8_t> &stream, int width, int height, std::vector<uint8_t> &frames,
               std::string &error)
{
    frames.clear();
    const std::string jm = jm_path();
    if (jm.empty())
    {
        error = "no reference decoder";
        return false;
    }
    /* It writes its logs into the working directory: give it one of its own. */
    char dir_name[] = "/tmp/ovra_jm_XXXXXX";
    if (!mkdtemp(dir_name))
    {
        error = "cannot create a directory for the reference decoder";
        return false;
    }
    const std::string dir = dir_name;
    FILE *f = fopen((dir + "/s.264").c_str(), "wb");
    bool b_written = f && fwrite(stream.data(), 1, stream.size(), f) == stream.size();
    if (f)
        b_written &= fclose(f) == 0;
    if (!b_written)
    {
        remove_scratch(dir);
        error = "cannot write the stream for the reference decoder";
        return false;
    }
    const int status = run_status({jm, "-i", "s.264", "-o", "out.yuv"}, dir, dir + "/jm.log");
    const std::string log = cli_test::read_file(dir + "/jm.log");
    const size_t frame_size = (size_t)width * height * 3 / 2;
    struct stat st;
    const size_t out_size = stat((dir + "/out.yuv").c_str(), &st) == 0 ? (size_t)st.st_size : 0;
    /* what it printed, less its table of decoded pictures ("00003( P )  6 ...")
     * and its notice that it parses the first timing SEI before any SPS is
     * active */
    std::vector<std::string> lines;
    bool b_error_line = false;
    for (size_t start = 0; start < log.size();)
    {
        size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(start, end - start);
        start = end + 1;
        const bool b_table = line.size() > 6 && line[5] == '(' &&
                             std::all_of(line.begin(), line.begin() + 5, [](char ch) { return isdigit((unsigned char)ch); });
        const bool b_notice = line.find("no active SPS") != std::string::npos;
        if (b_table || b_notice || line.find_first_not_of(" \t\r-") == std::string::npos)
            continue;
        std::string lower = line;
        for (char &ch : lower)
            ch = (char)tolower((unsigned char)ch);
        b_error_line |= lower.find("error") != std::string::npos;
        lines.push_back(line);
    }
    /* an exit status of 0 is not enough: it must name no error and say it decoded the frames */
    const std::string failure = status < 0     ? "could not start"
                                : status > 255 ? "died of signal " + std::to_string(status - 256)
                                : status       ? "exited with " + std::to_string(status)
                                : b_error_line ? "reported an error"
                                : log.find("frames are decoded") == std::string::npos ? "did not finish decoding"
                                                                                      : "";
    bool b_ok = failure.empty();
    if (b_ok && out_size % frame_size)
    {
        error = "the reference decoder wrote " + std::to_string(out_size) + " bytes, no whole number of " +
                std::to_string(width) + "x" + std::to_string(height) + " frames";
        b_ok = false;
    }
    else if (b_ok && !read_file(dir + "/out.yuv", frames, out_size))
    {
        error = "cannot read the reference decoder's output";
        b_ok = false;
    }
    else if (!b_ok)
    {
        error = "the reference decoder " + failure;
        /* its complaints, where it names them; else its last words */
        std::vector<std::string> complaints;
        for (const std::string &line : lines)
            for (const char *word : {"rror", "arning", "unexpected", "not allowed", "unavailable", "invalid"})
                if (line.find(word) != std::string::npos)
                {
                    complaints.push_back(line);
                    break;
                }
        if (!complaints.empty())
            lines = complaints;
        const size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
        for (size_t i = from; i < lines.size(); i++)
            error += (i == from ? ": " : " | ") + lines[i];
    }
    remove_scratch(dir);
    return b_ok;
}

Clip pattern_clip(const std::string &name, int width, int height, int frames, const SampleFn &fn)
{
    Clip c;
    c.name = name;
    c.width = width;
    c.height = height;
    c.frames = frames;
    c.data.reserve(c.frame_size() * frames);
    for (int n = 0; n < frames; n++)
        for (int p = 0; p < 3; p++)
        {
            const int w = p ? width / 2 : width, hh = p ? height / 2 : height;
            for (int y = 0; y < hh; y++)
                for (int x = 0; x < w; x++)
                    c.data.push_back(fn(p, x, y, n));
        }
    return c;
}

Clip flat_clip(int width, int height, int frames, uint8_t y, uint8_t u, uint8_t v)
{
    return pattern_clip("flat" + std::to_string(y), width, height, frames,
                        [=](int p, int, int, int) { return p == 0 ? y : p == 1 ? u : v; });
}

Clip checkerboard_clip(int width, int height, int frames, int cell)
{
    return pattern_clip("checkerboard" + std::to_string(cell), width, height, frames, [=](int p, int x, int y, int) {
        return p ? (uint8_t)128 : (uint8_t)(((x / cell) ^ (y / cell)) & 1 ? 255 : 0);
    });
}

Clip noise_clip(int width, int height, int frames, uint32_t seed)
{
    uint32_t state = seed * 2654435761u + 1;
    return pattern_clip("noise", width, height, frames, [state](int, int, int, int) mutable {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return (uint8_t)(state >> 24);
    });
}

namespace {

uint32_t hash2(int x, int y, uint32_t seed)
{
    uint32_t h = (uint32_t)x * 374761393u + (uint32_t)y * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

/* Value noise of cell size 4 interpolated bilinearly, in [0, 1). */
double value_noise(double u, double v, uint32_t seed)
{
    const double fu = u / 4.0, fv = v / 4.0;
    const int iu = (int)floor(fu), iv = (int)floor(fv);
    const double au = fu - iu, av = fv - iv;
    auto at = [&](int x, int y) { return (hash2(x, y, seed) >> 8) / 16777216.0; };
    const double top = at(iu, iv) * (1 - au) + at(iu + 1, iv) * au;
    const double bottom = at(iu, iv + 1) * (1 - au) + at(iu + 1, iv + 1) * au;
    return top * (1 - av) + bottom * av;
}

/* The detailed picture at a continuous position; chroma planes see the same
 * picture at their own scale with other phases. */
double texture(int plane, double u, double v, uint32_t scene)
{
    const uint32_t seed = scene * 7 + (uint32_t)plane;
    const double k = 0.05 + 0.02 * scene;
    if (plane == 0)
        return 128 + 30.0 * ((int)(scene % 3) - 1) + 45 * sin(u * k + 0.6 * sin(v * 0.07)) + 25 * sin(v * (0.13 + 0.01 * scene) + u * 0.04) +
               70 * (value_noise(u, v, seed) - 0.5);
    return 128 + 30 * sin(u * 0.09 + v * 0.05 + plane + scene) + 30 * (value_noise(u * 0.5, v * 0.5, seed) - 0.5);
}

uint8_t clamp_sample(double s)
{
    return (uint8_t)std::lround(std::min(255.0, std::max(0.0, s)));
}

} // namespace

const char *motion_name(Motion kind)
{
    switch (kind)
    {
    case Motion::SlowPan: return "slow_pan";
    case Motion::FastPan: return "fast_pan";
    case Motion::Zoom: return "zoom";
    case Motion::Objects: return "objects";
    case Motion::Fade: return "fade";
    case Motion::SceneCuts: return "scene_cuts";
    }
    return "motion";
}

Clip motion_clip(Motion kind, int width, int height, int frames)
{
    const double cx = width / 2.0, cy = height / 2.0;
    return pattern_clip(motion_name(kind), width, height, frames, [=](int p, int x, int y, int n) {
        /* luma coordinates of this sample */
        const double s = p ? 2.0 : 1.0;
        const double lx = x * s, ly = y * s;
        double u = lx, v = ly, gain = 1.0;
        uint32_t scene = 0;
        switch (kind)
        {
        case Motion::SlowPan:
        case Motion::Fade:
            u += 1.25 * n;
            v += 0.5 * n;
            if (kind == Motion::Fade && frames > 1)
                gain = 1.0 - 0.75 * n / (frames - 1);
            break;
        case Motion::FastPan:
            u += 7.75 * n;
            v -= 3.25 * n;
            break;
        case Motion::Zoom: {
            const double z = pow(1.02, n);
            u = cx + (lx - cx) / z;
            v = cy + (ly - cy) / z;
            break;
        }
        case Motion::SceneCuts: {
            const int len = std::max(1, (frames + 2) / 3);
            scene = (uint32_t)(n / len);
            const int t = n % len;
            u += 1.5 * t;
            v += 0.75 * t;
            break;
        }
        case Motion::Objects: {
            /* blocks of a quarter of the picture, each with its own path */
            static const double vx[3] = {2.5, -1.75, 3.25}, vy[3] = {1.0, 2.25, -1.5};
            const double bw = width / 4.0, bh = height / 4.0;
            for (int b = 2; b >= 0; b--)
            {
                double ox = fmod(b * width / 3.0 + vx[b] * n, (double)width + bw) - bw;
                double oy = fmod(b * height / 3.0 + vy[b] * n + 4.0 * (height + bh), (double)height + bh) - bh;
                if (ox < -bw)
                    ox += width + bw;
                if (lx >= ox && lx < ox + bw && ly >= oy && ly < oy + bh)
                    return clamp_sample(texture(p, (lx - ox + 40 * b) / s, (ly - oy + 30 * b) / s, 1 + b));
            }
            /* still noise background */
            return (uint8_t)(hash2(x, y, 99 + p) >> 24);
        }
        }
        return clamp_sample(128 + (texture(p, u / s, v / s, scene) - 128) * gain - 128 * (1 - gain) * (p == 0));
    });
}

ovra_param_t params(const Options &opts, const char *preset)
{
    ovra_param_t p;
    if (preset)
        EXPECT_EQ(ovra_param_apply_preset(&p, preset, nullptr), 0) << preset;
    else
        ovra_param_default(&p);
    p.i_threads = 1;
    for (const auto &o : opts)
        EXPECT_EQ(ovra_param_parse(&p, o.first.c_str(), o.second.empty() ? nullptr : o.second.c_str()), 0)
            << "option " << o.first << "=" << o.second;
    return p;
}

void expect_reference_decoder_ran(const Result &r, const std::string &where)
{
    if (r.encoded)
    {
        EXPECT_EQ(r.jm_run, jm_available()) << where;
    }
}

int b_frames_of(const std::string &info)
{
    const size_t at = info.find("frame B:");
    return at == std::string::npos ? 0 : atoi(info.c_str() + at + 8);
}

namespace {

/* Measures the dump against the clip, decodes r.stream with FFmpeg's
 * decoder and (where it is present, asked for and can hold the stream) the
 * reference decoder and compares both with the dump; fills the fields of
 * the decoding and returns the first problem. */
std::string compare_with_dump(Result &r, const std::vector<uint8_t> &dump, const Clip &clip, bool reference_decoder)
{
    const size_t luma = (size_t)clip.width * clip.height, chroma = luma / 4;
    /* the dump against the source */
    double sse[3] = {0, 0, 0};
    for (int i = 0; i < clip.frames; i++)
    {
        const uint8_t *a = clip.frame(i), *b = dump.data() + (size_t)i * clip.frame_size();
        for (size_t k = 0; k < clip.frame_size(); k++)
        {
            const int d = a[k] - b[k];
            sse[k < luma ? 0 : k < luma + chroma ? 1 : 2] += d * d;
        }
    }
    r.psnr_y = psnr(sse[0], (double)luma * clip.frames);
    r.psnr_u = psnr(sse[1], (double)chroma * clip.frames);
    r.psnr_v = psnr(sse[2], (double)chroma * clip.frames);
    r.psnr = psnr(sse[0] + sse[1] + sse[2], (double)clip.frame_size() * clip.frames);

    std::string error;
    std::vector<std::vector<uint8_t>> frames = decode(r.stream, clip.width, clip.height, error);
    r.frames_decoded = (int)frames.size();
    for (int i = 0; i < r.frames_decoded; i++)
    {
        const uint8_t *ref = i < clip.frames ? dump.data() + (size_t)i * clip.frame_size() : nullptr;
        if (!ref || frames[i].size() != clip.frame_size() || memcmp(frames[i].data(), ref, clip.frame_size()))
        {
            if (r.mismatches++ == 0 && error.empty())
                error = "decoded frame " + std::to_string(i) + " differs from the dump" +
                        (ref && frames[i].size() == clip.frame_size()
                             ? ": " + first_difference(ref, frames[i].data(), clip.width, clip.height)
                             : std::string());
        }
        if (i < clip.frames &&
            (frames[i].size() != clip.frame_size() || memcmp(frames[i].data(), clip.frame(i), clip.frame_size())))
            r.source_mismatches++;
    }
    if (error.empty() && r.frames_decoded != clip.frames)
        error = "decoded " + std::to_string(r.frames_decoded) + " of " + std::to_string(clip.frames) + " frames";

    /* the reference decoder must agree as well, where it can hold the stream */
    r.slices_per_picture = max_slices_per_picture(r.stream);
    if (reference_decoder && jm_available() && r.slices_per_picture <= jm_max_slices)
    {
        std::vector<uint8_t> jm;
        std::string jm_error;
        r.jm_run = true;
        if (jm_decode(r.stream, clip.width, clip.height, jm, jm_error))
        {
            r.jm_frames = (int)(jm.size() / clip.frame_size());
            for (int i = 0; i < r.jm_frames && jm_error.empty(); i++)
            {
                const uint8_t *a = dump.data() + (size_t)i * clip.frame_size(), *b = jm.data() + (size_t)i * clip.frame_size();
                if (i >= clip.frames)
                    jm_error = "the reference decoder wrote " + std::to_string(r.jm_frames) + " frames for " +
                               std::to_string(clip.frames);
                else if (memcmp(a, b, clip.frame_size()))
                    jm_error = "the reference decoder's frame " + std::to_string(i) + " differs from the dump: " +
                               first_difference(a, b, clip.width, clip.height);
            }
            if (jm_error.empty() && r.jm_frames != clip.frames)
                jm_error = "the reference decoder wrote " + std::to_string(r.jm_frames) + " of " +
                           std::to_string(clip.frames) + " frames";
        }
        if (!jm_error.empty())
            error += (error.empty() ? "" : "; ") + jm_error;
    }
    return error;
}

} // namespace

Result encode_and_check(const ovra_param_t &param, const Clip &clip, const FrameTypeFn &frame_type)
{
    Check check;
    check.frame_type = frame_type;
    return encode_and_check(param, clip, check);
}

Result encode_and_check(const ovra_param_t &param, const Clip &clip, const Check &check)
{
    Result r;
    r.frames = clip.frames;
    if (clip.empty())
    {
        r.error = "no clip " + clip.name;
        return r;
    }

    char dump_name[] = "/tmp/ovra_oracle_XXXXXX";
    int fd = mkstemp(dump_name);
    if (fd < 0)
    {
        r.error = "cannot create the dump file";
        return r;
    }
    close(fd);

    Log log;
    ovra_param_t p = param;
    p.i_width = clip.width;
    p.i_height = clip.height;
    p.psz_dump_yuv = dump_name;
    p.p_log_callback = Log::cb;
    p.p_log_data = &log;
    if (p.i_log_level < OVRA_LOG_INFO)
        p.i_log_level = OVRA_LOG_INFO;

    ovra_encoder_t *h = ovra_encoder_open(&p);
    if (!h)
    {
        unlink(dump_name);
        r.log = log.text;
        r.refused = true;
        r.error = "open failed: " + log.text;
        return r;
    }
    if (check.on_open)
        check.on_open(h);

    ovra_picture_t pic, out;
    ovra_picture_alloc(&pic, OVRA_CSP_I420, clip.width, clip.height);
    ovra_nal_t *nal;
    int i_nal;
    bool b_failed = false;
    auto take = [&](int size) {
        if (size < 0)
            b_failed = true;
        else if (size > 0)
            r.stream.insert(r.stream.end(), nal[0].p_payload, nal[0].p_payload + size);
    };
    const size_t luma = (size_t)clip.width * clip.height, chroma = luma / 4;
    for (int i = 0; i < clip.frames && !b_failed; i++)
    {
        const uint8_t *src = clip.frame(i);
        for (int y = 0; y < clip.height; y++)
            memcpy(pic.img.plane[0] + (size_t)y * pic.img.i_stride[0], src + (size_t)y * clip.width, clip.width);
        for (int pl = 1; pl < 3; pl++)
            for (int y = 0; y < clip.height / 2; y++)
                memcpy(pic.img.plane[pl] + (size_t)y * pic.img.i_stride[pl],
                       src + luma + (pl - 1) * chroma + (size_t)y * (clip.width / 2), clip.width / 2);
        pic.i_pts = check.frame_pts ? check.frame_pts(i) : i;
        pic.i_type = check.frame_type ? check.frame_type(i) : OVRA_TYPE_AUTO;
        pic.i_qpplus1 = check.frame_qp ? check.frame_qp(i) + 1 : 0;
        take(ovra_encoder_encode(h, &nal, &i_nal, &pic, &out));
    }
    while (!b_failed && ovra_encoder_delayed_frames(h))
        take(ovra_encoder_encode(h, &nal, &i_nal, nullptr, &out));
    ovra_picture_clean(&pic);
    ovra_encoder_close(h);
    r.log = log.text;
    r.info = log.info;
    r.bytes = r.stream.size();
    r.internal_errors = log.internal_errors;
    if (b_failed)
    {
        unlink(dump_name);
        r.error = "encode failed: " + log.text;
        return r;
    }
    r.encoded = true;
    std::string internal;
    if (log.internal_errors && !check.internal_errors_expected)
    {
        internal = std::to_string(log.internal_errors) + " internal error line(s) logged, the first: " +
                   log.first_internal_error;
        while (!internal.empty() && internal.back() == '\n')
            internal.pop_back();
    }

    std::vector<uint8_t> dump;
    bool b_dump = read_file(dump_name, dump, clip.frame_size() * clip.frames);
    unlink(dump_name);
    if (!b_dump)
    {
        r.error = "the dump does not hold every frame";
        return r;
    }

    std::string error = compare_with_dump(r, dump, clip, check.reference_decoder);
    if (!internal.empty())
        error = internal + (error.empty() ? "" : "; " + error);
    r.error = error;
    return r;
}

Result check_stream(const std::vector<uint8_t> &stream, const std::vector<uint8_t> &dump, const Clip &clip,
                    const Check &check)
{
    Result r;
    r.frames = clip.frames;
    r.encoded = true;
    r.stream = stream;
    r.bytes = stream.size();
    if (clip.empty())
        r.error = "no clip " + clip.name;
    else if (dump.size() != clip.frame_size() * clip.frames)
        r.error = "the dump does not hold every frame";
    else
        r.error = compare_with_dump(r, dump, clip, check.reference_decoder);
    return r;
}

namespace {

/* A result crosses from the child as fields of "<length> <bytes>". */
void put(std::string &out, const std::string &field)
{
    out += std::to_string(field.size()) + " " + field;
}

void put(std::string &out, double v)
{
    char buf[40];
    snprintf(buf, sizeof(buf), "%.17g", v);
    put(out, std::string(buf));
}

bool get(const std::string &in, size_t &at, std::string &field)
{
    size_t space = in.find(' ', at);
    if (space == std::string::npos)
        return false;
    const size_t n = strtoul(in.c_str() + at, nullptr, 10);
    if (space + 1 + n > in.size())
        return false;
    field = in.substr(space + 1, n);
    at = space + 1 + n;
    return true;
}

template <typename T> bool get(const std::string &in, size_t &at, T &v)
{
    std::string field;
    if (!get(in, at, field))
        return false;
    v = (T)strtod(field.c_str(), nullptr);
    return true;
}

} // namespace

Child start_isolated(const ovra_param_t &param, const Clip &clip, const Check &check)
{
    Child child;
    child.frames = clip.frames;
    int fds[2];
    if (pipe(fds) != 0)
        return child;
    /* what a crash prints (an assertion, a sanitizer's report) goes to a
     * file, for the error text */
    char err_name[] = "/tmp/ovra_child_XXXXXX";
    const int err_fd = mkstemp(err_name);
    if (err_fd >= 0)
        child.stderr_file = err_name;
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(fds[0]);
        if (err_fd >= 0)
            dup2(err_fd, 2);
        const Result c = encode_and_check(param, clip, check);
        std::string out;
        put(out, c.encoded);
        put(out, c.refused);
        put(out, c.error);
        put(out, c.log);
        put(out, c.info);
        put(out, std::string(c.stream.begin(), c.stream.end()));
        for (double v : {(double)c.frames_decoded, (double)c.mismatches, (double)c.source_mismatches,
                         (double)c.internal_errors, (double)c.jm_run, (double)c.jm_frames, (double)c.slices_per_picture, c.psnr_y, c.psnr_u,
                         c.psnr_v, c.psnr})
            put(out, v);
        size_t done = 0;
        while (done < out.size())
        {
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        _exit(0);
    }
    close(fds[1]);
    if (err_fd >= 0)
        close(err_fd);
    if (pid < 0)
        close(fds[0]);
    else
    {
        child.pid = pid;
        child.fd = fds[0];
    }
    return child;
}

namespace {

/* The line of a crashed child's standard error that says what happened. */
std::string crash_message(const std::string &text)
{
    size_t start = 0;
    std::string last;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.find("Assertion") != std::string::npos || line.find("ERROR: ") != std::string::npos ||
            line.find("runtime error") != std::string::npos)
            return line;
        if (line.find_first_not_of(" \t") != std::string::npos)
            last = line;
    }
    return last;
}

} // namespace

bool Child::read_some()
{
    if (fd < 0)
        return true;
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0)
        received.append(buf, (size_t)n);
    return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
}

Result finish_isolated(Child &child)
{
    Result r;
    r.frames = child.frames;
    if (child.pid < 0)
    {
        r.error = "cannot start a child process";
        return r;
    }
    while (!child.read_some())
    {
    }
    close(child.fd);
    child.fd = -1;
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    child.pid = -1;
    std::string child_stderr;
    if (!child.stderr_file.empty())
    {
        child_stderr = cli_test::read_file(child.stderr_file);
        unlink(child.stderr_file.c_str());
        child.stderr_file.clear();
    }
    const std::string &in = child.received;
    size_t at = 0;
    std::string stream;
    bool b_read = get(in, at, r.encoded) && get(in, at, r.refused) && get(in, at, r.error) && get(in, at, r.log) &&
                  get(in, at, r.info) && get(in, at, stream) && get(in, at, r.frames_decoded) &&
                  get(in, at, r.mismatches) && get(in, at, r.source_mismatches) && get(in, at, r.internal_errors) &&
                  get(in, at, r.jm_run) && get(in, at, r.jm_frames) && get(in, at, r.slices_per_picture) &&
                  get(in, at, r.psnr_y) && get(in, at, r.psnr_u) &&
                  get(in, at, r.psnr_v) && get(in, at, r.psnr);
    if (!b_read)
    {
        r = Result();
        r.frames = child.frames;
        r.error = WIFSIGNALED(status) ? "the encode crashed with signal " + std::to_string(WTERMSIG(status)) + " (" +
                                            strsignal(WTERMSIG(status)) + ")"
                                      : "the encode ended without a result (exit status " +
                                            std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
        const std::string why = crash_message(child_stderr);
        if (!why.empty())
            r.error += ": " + why;
        return r;
    }
    r.stream.assign(stream.begin(), stream.end());
    r.bytes = r.stream.size();
    return r;
}

Result encode_and_check_isolated(const ovra_param_t &param, const Clip &clip, const Check &check)
{
    Child child = start_isolated(param, clip, check);
    return finish_isolated(child);
}

} // namespace oracle
