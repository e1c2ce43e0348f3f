/*
 * Intra-only encoding speed and size: frames per second and bits per frame
 * of a synthetic 640x360 clip (smooth shading, hard edges, fine texture and
 * a little noise, moving from frame to frame), every frame an IDR, one
 * thread, at a few QPs.
 */
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "ovra.h"

namespace {

// Times an encoder that codes each picture as a key frame. The registered benchmarks pass a QP and
// the 8x8 transform switch to encode_intra, which opens one encoder, cycles through the shared
// clip inside the timed loop and drains delayed pictures after it. Totals gathered on the way
// become the two counters, frames per second and mean bits per frame.
const int W = 640, H = 360, N = 8;

/* frames of a clip with a little of everything an intra coder meets */
const std::vector<std::vector<uint8_t>> &clip()
{
    // Filled on the first call and kept for the life of the process, so all benchmarks code
    // identical frames.
    static std::vector<std::vector<uint8_t>> frames;
    if (!frames.empty())
        return frames;
    uint32_t rng = 12345;
    for (int n = 0; n < N; n++)
    {
        std::vector<uint8_t> f((size_t)W * H * 3 / 2);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
            {
                int v;
                // The disc centre moves 8 columns right per frame, from x = 320 to x = 376 in the
                // last one.
                const int dx = x - W / 2 - 8 * n, dy = y - H / 2;
                if (dx * dx + dy * dy < 90 * 90)
                    v = 40 + (int)(60 * sin((x + y + 4 * n) * 0.05));  /* shaded disc */
                else if ((x / 32 + y / 32 + n) % 5 == 0)
                    v = 128 + (int)(60 * sin(x * 0.7) * cos(y * 0.45)); /* fine texture */
                else
                    v = (x + 2 * y + 3 * n) * 255 / (W + 2 * H);    /* ramp */
                // The generator runs on across frames, so the added 0 to 3 differs between frames
                // even though the seed is fixed.
                rng = rng * 1664525 + 1013904223;
                f[(size_t)y * W + x] = (uint8_t)(v + (int)(rng >> 30)); /* a little noise */
            }
        // The remainder keeps the sign of x - y + n, so the second chroma plane spans 33 to 159: x
        // = 0, y = 10, n = 0 gives 128 - 10 - 32 = 86.
        for (int p = 0; p < 2; p++)
            for (int y = 0; y < H / 2; y++)
                for (int x = 0; x < W / 2; x++)
                    f[(size_t)W * H + (size_t)p * (W / 2) * (H / 2) + (size_t)y * (W / 2) + x] =
                        (uint8_t)(p ? 128 + (x - y + n) % 64 - 32 : 128 + 50 * sin((x + 3 * n) * 0.04));
        frames.push_back(std::move(f));
    }
    return frames;
}

void quiet(void *, int, const char *, va_list) {}

void encode_intra(benchmark::State &state, int b_8x8dct)
{
    const int qp = (int)state.range(0);
    ovra_param_t p;
    ovra_param_default(&p);
    p.i_width = W;
    p.i_height = H;
    p.i_threads = 1;
    p.p_log_callback = quiet;
    ovra_param_parse(&p, "qp", std::to_string(qp).c_str());
    ovra_param_parse(&p, "keyint", "1");
    ovra_param_parse(&p, "8x8dct", b_8x8dct ? "1" : "0");
    ovra_encoder_t *h = ovra_encoder_open(&p);
    if (!h)
    {
        // The library wants the error reported before a benchmark returns without entering its
        // loop.
        state.SkipWithError("the encoder does not open");
        return;
    }

    ovra_picture_t pic, out;
    ovra_picture_alloc(&pic, OVRA_CSP_I420, W, H);
    ovra_nal_t *nal;
    int i_nal;
    // n counts pictures put in and also serves as timestamp; frames_out counts pictures delivered
    // and may lag behind it.
    int64_t bytes = 0, frames_out = 0, n = 0;
    for (auto _ : state)
    {
        // The iteration count is chosen by the library, so the eight frames repeat: iteration 8
        // takes frame 0 again, under a new timestamp.
        const std::vector<uint8_t> &f = clip()[n % N];
        for (int y = 0; y < H; y++)
            memcpy(pic.img.plane[0] + (size_t)y * pic.img.i_stride[0], f.data() + (size_t)y * W, W);
        // In the packed frame the chroma planes start at bytes 230400 and 288000, after 640x360
        // luma samples and another 320x180.
        for (int pl = 1; pl < 3; pl++)
            for (int y = 0; y < H / 2; y++)
                memcpy(pic.img.plane[pl] + (size_t)y * pic.img.i_stride[pl],
                       f.data() + (size_t)W * H + (size_t)(pl - 1) * (W / 2) * (H / 2) + (size_t)y * (W / 2), W / 2);
        pic.i_pts = n++;
        int size = ovra_encoder_encode(h, &nal, &i_nal, &pic, &out);
        if (size > 0)
        {
            bytes += size;
            frames_out++;
        }
    }
    // Runs outside the timed loop, so these pictures count towards the size but add no time. The
    // break keeps a failing or empty call from looping for ever.
    while (ovra_encoder_delayed_frames(h))
    {
        int size = ovra_encoder_encode(h, &nal, &i_nal, nullptr, &out);
        if (size <= 0)
            break;
        bytes += size;
        frames_out++;
    }
    ovra_picture_clean(&pic);
    ovra_encoder_close(h);

    // kIsRate makes the library divide n by the measured time.
    state.counters["fps"] = benchmark::Counter((double)n, benchmark::Counter::kIsRate);
    // The test avoids a division by zero when nothing came out.
    state.counters["bits_per_frame"] = frames_out ? 8.0 * bytes / frames_out : 0;
}

void BM_IntraFrames(benchmark::State &state) { encode_intra(state, 1); }
void BM_IntraFramesWithout8x8(benchmark::State &state) { encode_intra(state, 0); }

BENCHMARK(BM_IntraFrames)->Arg(18)->Arg(26)->Arg(34)->Arg(42)->Unit(benchmark::kMillisecond);
// Only QP 26 is run here, to be set against the same QP above.
BENCHMARK(BM_IntraFramesWithout8x8)->Arg(26)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
