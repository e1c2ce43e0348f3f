/*
 * Whole-encode speed, size and quality of every preset at constant QP, on
 * generated 720p and 1080p clips with motion: frames per second with one
 * thread and with all threads, kb/s at 25 fps and PSNR-Y, as a table.
 *
 *     bench_bench_encode [frames] [qp]
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_picture.h"
#include "ovra.h"

namespace {

// Measures whole encodes on clips generated in memory. main builds one clip per picture size and
// hands it to run twice for each preset, first with one thread and then with the hardware thread
// count. run feeds the frames to a fresh encoder, drains it, and sums coded bytes and luma error
// as pictures come out, matching each to its source by timestamp. The size and PSNR columns come
// from the one-thread run; the other one gives only its speed.
struct Clip
{
    int w, h, n;
    std::vector<std::vector<uint8_t>> frames;
};

/* A detailed picture (rings, stripes, a gradient, fine noise) panned
 * diagonally a few pixels per frame, with a disc crossing it the other
 * way. */
Clip make_clip(int w, int h, int n)
{
    Clip c{ w, h, n, {} };
    // Frame k is a window whose corner lies at (4k, 2k), so the big picture must exceed the frame
    // by that travel. With n = 30 at 1280x720 it is 1464x844, and the last window covers columns
    // 116 to 1395 and rows 58 to 777.
    const int W = w + 4 * n + 64, H = h + 2 * n + 64;
    std::vector<uint8_t> big((size_t)W * H);
    uint32_t rng = 2024;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
        {
            const double r = hypot(x - W / 3.0, y - H / 2.0);
            double v = 110 + 50 * sin(r * 0.08) + 30 * sin(x * 0.31) * cos(y * 0.23) + (x + y) * 40.0 / (W + H);
            // The seed is fixed, so each run codes the same clip. The top three bits give 0 to 7,
            // hence noise of -4 to 3.
            rng = rng * 1664525 + 1013904223;
            v += (int)(rng >> 29) - 4;
            big[(size_t)y * W + x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    for (int k = 0; k < n; k++)
    {
        std::vector<uint8_t> f((size_t)w * h * 3 / 2);
        const int ox = 4 * k, oy = 2 * k;
        // The disc centre moves 8 left and 3 down per frame: at 720p it is (1120, 360) for k = 0
        // and (1040, 390) for k = 10.
        const int cx = w - 8 * k - w / 8, cy = h / 2 + 3 * k;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
            {
                uint8_t v = big[(size_t)(y + oy) * W + x + ox];
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < (h / 6) * (h / 6))
                    v = (uint8_t)(200 - ((x - cx + y) & 31));
                f[(size_t)y * w + x] = v;
            }
        // Chroma shifts by 2 samples per frame, which at half resolution equals the 4 luma columns
        // of the pan.
        for (int p = 0; p < 2; p++)
            for (int y = 0; y < h / 2; y++)
                for (int x = 0; x < w / 2; x++)
                    f[(size_t)w * h + (size_t)p * (w / 2) * (h / 2) + (size_t)y * (w / 2) + x] =
                        (uint8_t)(128 + (p ? 20 : -15) * sin((x + 2 * k) * 0.05 + y * 0.03 * (p + 1)));
        c.frames.push_back(std::move(f));
    }
    return c;
}

void quiet(void *, int, const char *, va_list) {}

// ok turns true only when as many pictures came out as went in; until then the figures stay zero.
struct Result
{
    bool ok = false;
    double fps = 0, kbps = 0, psnr_y = 0;
};

Result run(const Clip &c, const char *preset, int threads, int qp)
{
    Result r;
    ovra_param_t p;
    ovra_param_default(&p);
    if (ovra_param_apply_preset(&p, preset, nullptr) < 0)
        return r;
    // Set after the defaults and the preset, so that neither can overwrite these values.
    p.i_width = c.w;
    p.i_height = c.h;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    p.i_threads = threads;
    p.rc.i_rc_method = OVRA_RC_CQP;
    p.rc.i_qp_constant = qp;
    p.p_log_callback = quiet;
    p.i_log_level = OVRA_LOG_ERROR;
    ovra_encoder_t *h = ovra_encoder_open(&p);
    if (!h)
        return r;
    ovra_picture_t pic, out;
    ovra_picture_alloc(&pic, OVRA_CSP_I420, c.w, c.h);
    ovra_nal_t *nal;
    int i_nal;
    int64_t bytes = 0;
    double sse = 0;
    int frames_out = 0;
    bool failed = false;
    auto take = [&](int size) {
        if (size < 0)
            failed = true;
        // Zero means that the call delivered no picture, as when the encoder is still holding
        // frames back; out is not read then.
        if (size <= 0)
            return;
        bytes += size;
        frames_out++;
        // Pictures may come out in coding order rather than input order. The timestamp was set to
        // the input index, so it finds the right source frame.
        const uint8_t *src = c.frames[(size_t)out.i_pts].data();
        for (int y = 0; y < c.h; y++)
        {
            // The source rows are packed, while the encoder's picture has a stride of its own.
            const uint8_t *a = src + (size_t)y * c.w, *b = out.img.plane[0] + (size_t)y * out.img.i_stride[0];
            for (int x = 0; x < c.w; x++)
                sse += (a[x] - b[x]) * (a[x] - b[x]);
        }
    };
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < c.n && !failed; i++)
    {
        bench_picture_load(&pic, c.frames[(size_t)i].data(), c.w, c.h);
        pic.i_pts = i;
        pic.i_type = OVRA_TYPE_AUTO;
        take(ovra_encoder_encode(h, &nal, &i_nal, &pic, &out));
    }
    // A null picture asks for the frames still held inside. Without this loop frames_out would
    // fall short of c.n and the run would count as failed.
    while (!failed && ovra_encoder_delayed_frames(h))
        take(ovra_encoder_encode(h, &nal, &i_nal, nullptr, &out));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ovra_picture_clean(&pic);
    ovra_encoder_close(h);
    if (failed || frames_out != c.n)
        return r;
    r.ok = true;
    r.fps = c.n / secs;
    // Total kilobits over the clip's duration: 600000 bytes in 30 frames are 4800 kbit in 1.2 s,
    // so 4000 kb/s.
    r.kbps = bytes * 8.0 / 1000.0 * 25.0 / c.n;
    const double mse = sse / ((double)c.w * c.h * c.n);
    // A lossless result has no finite PSNR and is shown as 100. A mean squared error of 6.5025
    // gives 40 dB.
    r.psnr_y = mse > 0 ? 10 * log10(255.0 * 255.0 / mse) : 100;
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    const int n = argc > 1 ? atoi(argv[1]) : 30;
    const int qp = argc > 2 ? atoi(argv[2]) : 26;
    const int all = (int)std::thread::hardware_concurrency();
    printf("constant QP %d, %d frames, 25 fps; threads: 1 and %d\n\n", qp, n, all);
    printf("%-6s %-10s %10s %10s %10s %8s\n", "size", "preset", "fps(1)", "fps(all)", "kb/s", "PSNR-Y");
    for (auto size : { std::pair<int, int>{ 1280, 720 }, std::pair<int, int>{ 1920, 1080 } })
    {
        const Clip c = make_clip(size.first, size.second, n);
        // The list of preset names ends with a null pointer.
        for (int i = 0; ovra_preset_names[i]; i++)
        {
            const Result one = run(c, ovra_preset_names[i], 1, qp);
            const Result many = run(c, ovra_preset_names[i], all, qp);
            if (!one.ok || !many.ok)
            {
                printf("%-6d %-10s %10s\n", size.second, ovra_preset_names[i], "fails");
                continue;
            }
            printf("%-6d %-10s %10.2f %10.2f %10.1f %8.2f\n", size.second, ovra_preset_names[i], one.fps, many.fps,
                   one.kbps, one.psnr_y);
            fflush(stdout);
        }
    }
    return 0;
}
