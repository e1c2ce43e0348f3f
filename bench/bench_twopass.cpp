/*
 * Bitrate accuracy of two-pass coding beside one-pass ABR, by clip length and thread count, as a table.
 *
 * Every case codes the clip's first N frames at a target bitrate: once in
 * one pass, then in a fast first pass and a second pass that reads its
 * statistics (both passes at the same thread count).  The table shows the
 * kb/s of each at 25 fps and the error of one pass and of the second pass
 * against the target.  Clips: two generated ones (a detailed pan whose speed
 * changes, and a still scene that cuts to busy motion) and, when the sample
 * clips are there, two camera clips (a 28-frame one for the shortest length) decoded with the dependency build's
 * ffmpeg.
 *
 * The fps columns are the speed of the one-pass and second-pass encodes
 * (coding only, the clip is in memory).  The automatic count (0) gives each
 * frame thread at least eight frames of these clips; an explicit count equal
 * to 3/2 of the processors shows the same clips without that limit.
 *
 *     bench_bench_twopass [max frames] [clip name or all] [thread counts, e.g. 1,4,0,22]
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_picture.h"
#include "ovra.h"

namespace {

struct Clip
{
    std::string name;
    int w = 0, h = 0, n = 0;
    int kbps = 0;   /* the target */
    std::vector<uint8_t> data;
    size_t frame_size() const { return (size_t)w * h * 3 / 2; }
};

uint8_t clip8(double v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

/* Rings, stripes and noise panned at a speed that rises and falls, with a
 * disc crossing the other way: motion and detail change over the clip. */
Clip make_pan(int n)
{
    Clip c;
    c.name = "gen-pan";
    c.w = 400;
    c.h = 304;
    c.n = n;
    c.kbps = 500;
    const int W = c.w + 12 * n + 64, H = c.h + 4 * n + 64;
    std::vector<uint8_t> big((size_t)W * H);
    uint32_t rng = 7;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
        {
            const double r = hypot(x - W / 3.0, y - H / 2.0);
            double v = 110 + 45 * sin(r * 0.07) + 35 * sin(x * 0.29) * cos(y * 0.21);
            rng = rng * 1664525 + 1013904223;
            v += (int)(rng >> 28) - 8;
            big[(size_t)y * W + x] = clip8(v);
        }
    c.data.resize(c.frame_size() * n);
    double ox = 0, oy = 0;
    for (int k = 0; k < n; k++)
    {
        uint8_t *f = c.data.data() + c.frame_size() * k;
        const double speed = 2 + 8 * (0.5 + 0.5 * sin(k * 0.09));
        ox += speed;
        oy += speed / 3;
        const int cx = c.w - 5 * k % (c.w + 80), cy = c.h / 2 + (int)(40 * sin(k * 0.2));
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++)
            {
                uint8_t v = big[(size_t)(y + (int)oy) * W + x + (int)ox];
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < 50 * 50)
                    v = (uint8_t)(190 - ((x - cx + 2 * y) & 31));
                f[(size_t)y * c.w + x] = v;
            }
        for (int p = 0; p < 2; p++)
            for (int y = 0; y < c.h / 2; y++)
                for (int x = 0; x < c.w / 2; x++)
                    f[(size_t)c.w * c.h + (size_t)p * (c.w / 2) * (c.h / 2) + (size_t)y * (c.w / 2) + x] =
                        clip8(128 + (p ? 22 : -18) * sin((x + ox / 2) * 0.05 + y * 0.03 * (p + 1)));
    }
    return c;
}

/* A still, lightly noisy scene for the first third, then a cut to a busy
 * scene that moves: the rate the clip needs changes halfway through. */
Clip make_cut(int n)
{
    Clip c;
    c.name = "gen-cut";
    c.w = 352;
    c.h = 288;
    c.n = n;
    c.kbps = 400;
    c.data.resize(c.frame_size() * n);
    uint32_t rng = 99;
    for (int k = 0; k < n; k++)
    {
        uint8_t *f = c.data.data() + c.frame_size() * k;
        const bool busy = k >= n / 3;
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++)
            {
                rng = rng * 1664525 + 1013904223;
                const int noise = (int)(rng >> 29) - 4;
                double v;
                if (!busy)
                    v = 90 + 60 * ((x / 44 + y / 36) & 1) + 0.2 * x + noise / 2;
                else
                {
                    const double t = k * 3.0;
                    v = 128 + 50 * sin((x + t) * 0.21) * sin((y - t / 2) * 0.17) + 30 * sin(hypot(x - 176, y - 144) * 0.3 - k * 0.4) + noise;
                }
                f[(size_t)y * c.w + x] = clip8(v);
            }
        memset(f + (size_t)c.w * c.h, busy ? 110 : 128, (size_t)c.w * c.h / 2);
    }
    return c;
}

#if defined(OVRA_DEPS_PREFIX) && defined(OVRA_MEDIA_DIR)
/* The first n frames of a sample clip, decoded to I420; empty when the
 * clip or the decoder is missing or the clip is shorter. */
Clip load_clip(const char *file, const char *name, int w, int h, int n, int kbps)
{
    Clip c;
    c.name = name;
    c.w = w;
    c.h = h;
    c.n = n;
    c.kbps = kbps;
    const std::string path = std::string(OVRA_MEDIA_DIR) + "/" + file;
    if (access(path.c_str(), R_OK))
        return Clip{};
    const std::string cmd = std::string(OVRA_DEPS_PREFIX) + "/bin/ffmpeg -loglevel error -i '" + path +
                            "' -frames:v " + std::to_string(n) + " -pix_fmt yuv420p -f rawvideo -";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return Clip{};
    c.data.resize(c.frame_size() * n);
    const size_t got = fread(c.data.data(), 1, c.data.size(), p);
    pclose(p);
    if (got != c.data.size())
        return Clip{};
    return c;
}
#endif

void quiet(void *, int, const char *, va_list) {}

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

/* kb/s at 25 fps of one encode, or -1 when it fails; *fps gets its speed. */
double encode(const Clip &c, int threads, int pass, const std::string &stats, double *fps = nullptr)
{
    const double t0 = now();
    ovra_param_t p;
    ovra_param_default(&p);
    p.i_width = c.w;
    p.i_height = c.h;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    p.i_threads = threads;
    p.i_frame_total = c.n;
    p.rc.i_rc_method = OVRA_RC_ABR;
    p.rc.i_bitrate = c.kbps;
    p.p_log_callback = quiet;
    p.i_log_level = OVRA_LOG_ERROR;
    std::vector<char> name(stats.begin(), stats.end());
    name.push_back('\0');
    if (pass)
    {
        p.rc.b_stat_write = pass == 1;
        p.rc.b_stat_read = pass == 2;
        p.rc.psz_stat_out = p.rc.psz_stat_in = name.data();
        ovra_param_apply_fast_first_pass(&p);
    }
    ovra_encoder_t *h = ovra_encoder_open(&p);
    if (!h)
        return -1;
    ovra_picture_t pic, out;
    ovra_picture_alloc(&pic, OVRA_CSP_I420, c.w, c.h);
    ovra_nal_t *nal;
    int i_nal;
    int64_t bytes = 0;
    bool failed = false;
    auto take = [&](int size) {
        if (size < 0)
            failed = true;
        else
            bytes += size;
    };
    for (int i = 0; i < c.n && !failed; i++)
    {
        bench_picture_load(&pic, c.data.data() + c.frame_size() * i, c.w, c.h);
        pic.i_pts = i;
        pic.i_type = OVRA_TYPE_AUTO;
        take(ovra_encoder_encode(h, &nal, &i_nal, &pic, &out));
    }
    while (!failed && ovra_encoder_delayed_frames(h))
        take(ovra_encoder_encode(h, &nal, &i_nal, nullptr, &out));
    ovra_picture_clean(&pic);
    ovra_encoder_close(h);
    if (fps)
        *fps = c.n / (now() - t0);
    return failed ? -1 : bytes * 8.0 / 1000.0 * 25.0 / c.n;
}

double err(double kbps, int target) { return 100.0 * (kbps - target) / target; }

} // namespace

int main(int argc, char **argv)
{
    const int max_frames = argc > 1 ? atoi(argv[1]) : 250;
    const char *only = argc > 2 && strcmp(argv[2], "all") ? argv[2] : nullptr;
    const int lengths[] = { 25, 60, 120, 250 };
    std::vector<int> thread_counts = { 1, 4, 0 };
    if (argc > 3)
    {
        thread_counts.clear();
        for (const char *s = argv[3]; *s;)
        {
            thread_counts.push_back(atoi(s));
            s += strcspn(s, ",");
            s += *s == ',';
        }
    }
    char stats[64];
    snprintf(stats, sizeof(stats), "/tmp/bench_twopass_%d.stats", (int)getpid());

    printf("two-pass and one-pass ABR against the target, 25 fps, default preset, fast first pass\n");
    printf("threads 0 = auto\n\n");
    printf("%-10s %7s %6s %7s %9s %7s %9s %9s %7s %8s %8s\n", "clip", "frames", "thr", "target", "1-pass", "err%",
           "pass 1", "pass 2", "err%", "fps 1p", "fps 2p");
    for (int n : lengths)
    {
        if (n > max_frames)
            continue;
        std::vector<Clip> clips;
        clips.push_back(make_pan(n));
        clips.push_back(make_cut(n));
#if defined(OVRA_DEPS_PREFIX) && defined(OVRA_MEDIA_DIR)
        clips.push_back(load_clip("balle-jbart.mp4", "balle", 720, 576, n, 800));
        if (n <= 28)
            clips.push_back(load_clip("Principe_inertie.avi", "inertie", 400, 300, n, 500));
        else
            clips.push_back(load_clip("cockatoo.mp4", "cockatoo", 1280, 720, n, 1000));
#endif
        for (const Clip &c : clips)
        {
            if (c.data.empty() || (only && c.name != only))
                continue;
            for (int t : thread_counts)
            {
                double fps_one = 0, fps_second = 0;
                const double one = encode(c, t, 0, stats, &fps_one);
                const double first = encode(c, t, 1, stats);
                const double second = first < 0 ? -1 : encode(c, t, 2, stats, &fps_second);
                printf("%-10s %7d %6d %7d %9.1f %+7.1f %9.1f %9.1f %+7.1f %8.1f %8.1f\n", c.name.c_str(), n, t,
                       c.kbps, one, err(one, c.kbps), first, second, err(second, c.kbps), fps_one, fps_second);
                fflush(stdout);
            }
        }
    }
    for (const char *ext : { "", ".mbtree" })
        unlink((std::string(stats) + ext).c_str());
    return 0;
}
