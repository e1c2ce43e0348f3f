/*
 * Motion-search speed: 16x16 searches per second over every macroblock of a
 * 320x192 picture against a reference panned by (5.25, -2.5) pels with a
 * little noise, by method and sub-pel level, with the detected kernels.
 * The counter "cost" is the mean search cost per block, to see what the time buys.
 */
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdint.h>

#include <vector>

#include "common/common.h"
#include "encoder/analyse.h"
#include "encoder/encoder.h"
#include "encoder/me.h"

namespace {

// Measures the motion search by itself, without running an encode. Picture fills in by hand a
// zeroed encoder with the kernel tables, cost tables and settings for the search, and makes a
// padded reference, its half-pel planes, its block sums and a displaced source. search_all then
// searches the macroblocks in raster order, feeding vectors already found into later searches. run
// builds one Picture per method and sub-pel level outside the timed loop and reports blocks per
// second and mean cost.
constexpr int W = 320, H = 192, PAD = 64, STRIDE = W + 2 * PAD, LINES = H + 2 * PAD;
// 20 by 12, so 240 blocks per pass.
constexpr int MBW = W / 16, MBH = H / 16;

struct Picture
{
    // Owned by this object, and it points back into fdec and scratch. A Picture must therefore not
    // be copied: the copy would free the same encoder again.
    ovra_encoder_t *h;
    std::vector<uint8_t> planes[4], src, scratch;
    // For each position of the padded plane, the sum of the 8x8 block that starts there.
    std::vector<uint16_t> integral;
    // Pointers to the picture's top left sample inside the padded planes, so coordinates down to
    // -64 are valid. Plane 0 is full-pel; 1 to 3 come from the half-pel filter.
    uint8_t *hpel[4];
    ovra_frame_t fdec{};

    Picture(int i_me, int i_subme)
    {
        h = (ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t));
        h->param.cpu = ovra_cpu_detect();
        h->param.analyse.i_me = i_me;
        h->param.analyse.i_subme = i_subme;
        h->param.analyse.i_me_range = 16;
        h->thread[0] = h;
        ovra_pixel_init(h->param.cpu, &h->pixel);
        ovra_mc_init(h->param.cpu, &h->mc);
        ovra_encoder_mbcmp_init(h);
        // The QP of 26 also appears in i_qp below and in the table lookup of search_all; the three
        // must change together, since the lookup uses the costs prepared here.
        ovra_analyse_init_costs(h, 26);
        h->mb.i_me_method = i_me;
        h->mb.i_subpel_refine = i_subme;
        h->mb.i_qp = 26;
        h->mb.i_mb_width = MBW;
        h->mb.i_mb_height = MBH;
        fdec.i_lines[0] = H;
        h->fdec = &fdec;
        scratch.assign(64 * 1024, 0);
        h->scratch_buffer = scratch.data();

        /* texture at several scales */
        auto sample = [](double x, double y) {
            // The amplitudes add up to 100, so values stay within 28 to 228 before noise.
            return 128 + 50 * sin(x / 7.0) * cos(y / 9.0) + 30 * sin((x + 2 * y) / 3.1) + 20 * cos((x - y) / 1.7);
        };
        uint32_t rng = 1;
        for (int k = 0; k < 4; k++)
        {
            planes[k].assign((size_t)STRIDE * LINES, 0);
            hpel[k] = planes[k].data() + PAD * STRIDE + PAD;
        }
        src.assign((size_t)W * H, 0);
        for (int y = -PAD; y < H + PAD; y++)
            for (int x = -PAD; x < W + PAD; x++)
            {
                // The padding is computed from the same function rather than copied from the
                // border, so vectors that point outside the picture still meet real texture.
                hpel[0][y * STRIDE + x] = (uint8_t)ovra_clip3((int)sample(x, y), 0, 255);
                if (x >= 0 && y >= 0 && x < W && y < H)
                {
                    rng = rng * 1664525 + 1013904223;
                    // Source sample (x, y) shows the reference at (x + 5.25, y - 2.5), so the true
                    // vector is (21, -10) in quarter pels.
                    src[(size_t)y * W + x] =
                        (uint8_t)ovra_clip3((int)sample(x + 5.25, y - 2.5) + (int)(rng >> 29) - 4, 0, 255);
                }
            }
        std::vector<int16_t> buf(STRIDE + 64);
        // Starts 8 samples inside the padded corner, since the filter reads neighbours on each
        // side. It covers columns -56 to 359 and rows -56 to 247; outside that the half-pel planes
        // are not requested.
        const intptr_t o = (intptr_t)(-PAD + 8) * STRIDE - PAD + 8;
        h->mc.hpel_filter(hpel[1] + o, hpel[2] + o, hpel[3] + o, hpel[0] + o, STRIDE, STRIDE - 32, LINES - 16,
                          buf.data());
        integral.assign((size_t)STRIDE * LINES, 0);
        // Stops 8 short of the far edges, where an 8x8 block would run out of the plane.
        for (int y = -PAD; y < H + PAD - 8; y++)
            for (int x = -PAD; x < W + PAD - 8; x++)
            {
                unsigned s = 0;
                for (int j = 0; j < 8; j++)
                    for (int i = 0; i < 8; i++)
                        s += hpel[0][(y + j) * STRIDE + x + i];
                // The largest sum is 64 * 255 = 16320, which fits 16 bits.
                integral[(size_t)(y + PAD) * STRIDE + x + PAD] = (uint16_t)s;
            }
    }
    ~Picture()
    {
        // Must come before free, as it takes the cost tables from h.
        ovra_analyse_free_costs(h);
        free(h);
    }

    /* all macroblocks once, each with the left neighbour's vector as its
     * predictor and the one above as a candidate; returns the cost sum */
    int64_t search_all()
    {
        ovra_mb_t *mb = &h->mb;
        OVRA_ALIGNED_16(uint8_t enc[16 * 16]);
        std::vector<int16_t> mvs((size_t)MBW * MBH * 2, 0);
        int64_t total = 0;
        for (int my = 0; my < MBH; my++)
            for (int mx = 0; mx < MBW; mx++)
            {
                mb->i_mb_x = mx;
                mb->i_mb_y = my;
                // Quarter-pel limits let the block reach 24 pels outside the picture, well within
                // the 64 of padding. In column 0 the range is -96 to 1312.
                mb->mv_min_spel[0] = OVRA_MAX(-64 * mx - 96, -2048);
                mb->mv_max_spel[0] = OVRA_MIN(64 * (MBW - mx) + 32, 2047);
                mb->mv_min_spel[1] = OVRA_MAX(-64 * my - 96, -2048);
                mb->mv_max_spel[1] = OVRA_MIN(64 * (MBH - my) + 32, 2047);
                for (int c = 0; c < 2; c++)
                {
                    // Full-pel limits are 6 pels tighter, which leaves room for sub-pel
                    // refinement: -96 becomes -24 + 6 = -18, and 1312 becomes 328 - 6 = 322.
                    mb->mv_min_fpel[c] = (mb->mv_min_spel[c] >> 2) + 6;
                    mb->mv_max_fpel[c] = (mb->mv_max_spel[c] >> 2) - 6;
                }
                for (int y = 0; y < 16; y++)
                    memcpy(enc + 16 * y, &src[(size_t)(16 * my + y) * W + 16 * mx], 16);
                ovra_me_t m;
                memset(&m, 0, sizeof(m));
                m.i_block = PIXEL_16x16;
                m.p_mv_cost = h->mv_cost_tables[ovra_qp_lambda[26]];
                m.weight = ovra_weight_off;
                for (int k = 0; k < 4; k++)
                    m.p_ref[k] = hpel[k] + 16 * my * STRIDE + 16 * mx;
                m.p_ref_weighted = m.p_ref[0];
                m.p_src[0] = enc;
                // Offset by PAD because integral is indexed from the padded corner, unlike hpel.
                m.p_integral = integral.data() + (size_t)(16 * my + PAD) * STRIDE + 16 * mx + PAD;
                m.i_stride[0] = STRIDE;
                // Raster order guarantees that the left and upper vectors were stored earlier in
                // this pass. At the picture's edge the pointer is null and a zero predictor, or no
                // candidate, is used.
                int16_t *left = mx ? &mvs[2 * (my * MBW + mx - 1)] : nullptr;
                int16_t *top = my ? &mvs[2 * ((my - 1) * MBW + mx)] : nullptr;
                m.mvp[0] = left ? left[0] : 0;
                m.mvp[1] = left ? left[1] : 0;
                int16_t mvc[1][2] = {{(int16_t)(top ? top[0] : 0), (int16_t)(top ? top[1] : 0)}};
                ovra_me_search(h, &m, mvc, top ? 1 : 0, nullptr);
                mvs[2 * (my * MBW + mx)] = m.mv[0];
                mvs[2 * (my * MBW + mx) + 1] = m.mv[1];
                total += m.cost;
            }
        return total;
    }
};

void run(benchmark::State &state)
{
    Picture pic((int)state.range(0), (int)state.range(1));
    int64_t cost = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(cost = pic.search_all());
    state.SetItemsProcessed(state.iterations() * MBW * MBH);
    // cost is overwritten by each pass, so this is the mean over the 240 blocks of the last one.
    state.counters["cost"] = (double)cost / (MBW * MBH);
}

// Runs each of the five methods at four levels, 20 combinations.
BENCHMARK(run)
    ->ArgNames({"me", "subme"})
    ->ArgsProduct({{OVRA_ME_DIA, OVRA_ME_HEX, OVRA_ME_UMH, OVRA_ME_ESA, OVRA_ME_TESA}, {1, 5, 7, 9}});

} // namespace

BENCHMARK_MAIN();
