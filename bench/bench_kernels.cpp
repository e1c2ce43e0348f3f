/*
 * bench_kernels.cpp: speed of the motion-compensation, transform,
 * quantisation, intra-prediction and deblocking kernels, portable form
 * against the form the detected CPU flags install.  After the runs a table
 * gives, per slot, the best form's speed-up over the portable one.
 */
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"

namespace {

// Times single kernel slots by filling a function table for a set of CPU flags and calling one
// entry on fixed pseudo-random data. Each benchmark runs with argument 0 for no flags and 1 for
// the detected ones, and in the second case also records the name of the installed form. Collector
// stores the times by variant and slot, and main joins both variants with the recorded name to
// print the speed-ups. That join needs the text after BM_ in a function's name to equal the slot
// string it gives to note_form.
uint32_t host_cpu()
{
    static const uint32_t cpu = ovra_cpu_detect();
    return cpu;
}

/* the two variants of every benchmark: portable (0) and detected (1) */
uint32_t variant_cpu(const benchmark::State &st)
{
    return st.range(0) ? host_cpu() : 0;
}

struct Planes
{
    // The stride of 1088 is a multiple of 64, so all rows of a plane have the same alignment.
    static const int kStride = 1024 + 64, kRows = 64 + 16;
    std::vector<uint8_t> mem[6];
    uint8_t *p[6];
    Planes()
    {
        std::mt19937 rng(1);
        for (int k = 0; k < 6; k++)
        {
            mem[k].resize(kStride * kRows + 64);
            for (uint8_t &b : mem[k])
                b = (uint8_t)rng();
            // Rounds the start up to 64 bytes, for which the extra 64 bytes were allocated, then
            // steps 8 rows down and 32 columns in. Kernels may therefore read a little above and
            // to the left of p[k].
            p[k] = (uint8_t *)(((uintptr_t)mem[k].data() + 63) & ~(uintptr_t)63) + 8 * kStride + 32;
        }
    }
};

Planes &planes()
{
    static Planes p;
    return p;
}

// Written by note_form during the runs and read by main afterwards.
std::map<std::string, std::string> &form_names()
{
    static std::map<std::string, std::string> m;
    return m;
}

// The library may call a benchmark several times while it settles the iteration count; storing the
// same name again under the same key does no harm. A form without a known name shows as a question
// mark.
void note_form(const std::string &slot, const void *fn)
{
    const char *n = ovra_kernel_name(fn);
    form_names()[slot] = n ? n : "?";
}

/* ---- motion compensation ------------------------------------------------------ */

void BM_hpel_filter(benchmark::State &st)
{
    ovra_mc_functions_t mc;
    ovra_mc_init(variant_cpu(st), &mc);
    if (st.range(0))
        note_form("hpel_filter", (const void *)mc.hpel_filter);
    Planes &p = planes();
    std::vector<int16_t> buf(2 * Planes::kStride);
    const int width = 960 + 16;
    for (auto _ : st)
    {
        /* one 16-row band as the frame driver asks: 8 columns left of the
         * plane, its width plus 16 */
        mc.hpel_filter(p.p[1] - 8, p.p[2] - 8, p.p[3] - 8, p.p[0] - 8, Planes::kStride, width, 16, buf.data());
        // Makes the compiler treat the output planes as read, so the filter's stores cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    // Items are pixels, 976 * 16 = 15616 per iteration.
    st.SetItemsProcessed(st.iterations() * width * 16);
}

void BM_mc_luma(benchmark::State &st)
{
    ovra_mc_functions_t mc;
    ovra_mc_init(variant_cpu(st), &mc);
    if (st.range(0))
        note_form("mc_luma", (const void *)mc.mc_luma);
    Planes &p = planes();
    uint8_t *src[4] = { p.p[0], p.p[1], p.p[2], p.p[3] };
    OVRA_ALIGNED_16(uint8_t dst[16 * 32]);
    int i = 0;
    for (auto _ : st)
    {
        /* a quarter-pel position with averaging, moving across the plane */
        int mvx = 4 * ((i * 37) & 255) + 1, mvy = 4 * ((i * 13) & 31) + 3;
        // For i = 1 the vector is (149, 55), that is column 37 and a quarter, row 13 and three
        // quarters. The masks stop at column 255 and row 31, so a 16x16 block with its
        // interpolation margin stays inside the 1088x80 plane.
        mc.mc_luma(dst, 32, src, Planes::kStride, mvx, mvy, 16, 16, &ovra_weight_off[0]);
        benchmark::DoNotOptimize(dst);
        i++;
    }
}

void BM_mc_chroma(benchmark::State &st)
{
    ovra_mc_functions_t mc;
    ovra_mc_init(variant_cpu(st), &mc);
    if (st.range(0))
        note_form("mc_chroma", (const void *)mc.mc_chroma);
    Planes &p = planes();
    OVRA_ALIGNED_16(uint8_t dst[8 * 32]);
    int i = 0;
    for (auto _ : st)
    {
        // Chroma vectors count in eighths of a sample: i = 1 gives (299, 109), column 37 and 3/8,
        // row 13 and 5/8. Both fractions are non-zero, so the kernel has to interpolate in both
        // directions.
        int mvx = 8 * ((i * 37) & 255) + 3, mvy = 8 * ((i * 13) & 31) + 5;
        mc.mc_chroma(dst, 32, p.p[4], Planes::kStride, mvx, mvy, 8, 8);
        benchmark::DoNotOptimize(dst);
        i++;
    }
}

// The argument becomes st.range(0) and also the "/0" or "/1" at the end of the benchmark's name,
// which Collector parses.
#define VARIANTS ->Arg(0)->Arg(1)
BENCHMARK(BM_hpel_filter) VARIANTS;
BENCHMARK(BM_mc_luma) VARIANTS;
BENCHMARK(BM_mc_chroma) VARIANTS;

/* ---- transforms, quantisation, deblocking -------------------------------------- */

struct MbBuffers
{
    // The transform calls take no strides, so the row spacing is part of the buffer layout: 16
    // bytes in enc, 32 in dec.
    OVRA_ALIGNED_16(uint8_t enc[16 * 16]);
    OVRA_ALIGNED_16(uint8_t dec[32 * 16]);
    MbBuffers()
    {
        std::mt19937 rng(2);
        for (uint8_t &b : enc)
            b = (uint8_t)rng();
        for (uint8_t &b : dec)
            b = (uint8_t)rng();
    }
};

void BM_sub4x4_dct(benchmark::State &st)
{
    ovra_dct_functions_t d;
    ovra_dct_init(variant_cpu(st), &d);
    if (st.range(0))
        note_form("sub4x4_dct", (const void *)d.sub4x4_dct);
    MbBuffers b;
    OVRA_ALIGNED_16(int16_t c[16]);
    for (auto _ : st)
    {
        d.sub4x4_dct(c, b.enc, b.dec);
        benchmark::DoNotOptimize(c);
    }
}

void BM_sub8x8_dct8(benchmark::State &st)
{
    ovra_dct_functions_t d;
    ovra_dct_init(variant_cpu(st), &d);
    if (st.range(0))
        note_form("sub8x8_dct8", (const void *)d.sub8x8_dct8);
    MbBuffers b;
    OVRA_ALIGNED_16(int16_t c[64]);
    for (auto _ : st)
    {
        d.sub8x8_dct8(c, b.enc, b.dec);
        benchmark::DoNotOptimize(c);
    }
}

void BM_add8x8_idct8(benchmark::State &st)
{
    ovra_dct_functions_t d;
    ovra_dct_init(variant_cpu(st), &d);
    if (st.range(0))
        note_form("add8x8_idct8", (const void *)d.add8x8_idct8);
    MbBuffers b;
    OVRA_ALIGNED_16(int16_t c[64]);
    OVRA_ALIGNED_16(int16_t src[64]);
    std::mt19937 rng(3);
    // The cast to int comes before the subtraction, as the generator's type is unsigned and would
    // wrap below zero. Values run from -100 to 100.
    for (int16_t &v : src)
        v = (int16_t)((int)(rng() % 201) - 100);
    for (auto _ : st)
    {
        /* the form may use its coefficients as scratch */
        memcpy(c, src, sizeof(c));
        // dec is not restored, so each iteration adds the same residual to the result of the one
        // before.
        d.add8x8_idct8(b.dec, c);
        benchmark::DoNotOptimize(b.dec);
    }
}

void BM_quant_4x4(benchmark::State &st)
{
    // The table setup takes an encoder, and a zeroed one is enough here. It is freed at once
    // because only the function pointers in q are used later.
    ovra_encoder_t *h = (ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t));
    ovra_quant_functions_t q;
    ovra_quant_init(h, variant_cpu(st), &q);
    free(h);
    if (st.range(0))
        note_form("quant_4x4", (const void *)q.quant_4x4);
    OVRA_ALIGNED_16(int16_t c[16]);
    OVRA_ALIGNED_16(int16_t src[16]);
    OVRA_ALIGNED_16(uint16_t mf[16]);
    OVRA_ALIGNED_16(uint16_t bias[16]);
    std::mt19937 rng(4);
    for (int i = 0; i < 16; i++)
    {
        // Coefficients span -1000 to 1000, multipliers 8000 to 12999 and biases 0 to 3.
        src[i] = (int16_t)((int)(rng() % 2001) - 1000);
        mf[i] = (uint16_t)(8000 + rng() % 5000);
        bias[i] = (uint16_t)(rng() % 4);
    }
    for (auto _ : st)
    {
        // Quantising overwrites the block, so each iteration starts from a fresh copy; otherwise
        // later calls would work on levels already reduced. The copy is timed in both variants.
        memcpy(c, src, sizeof(c));
        benchmark::DoNotOptimize(q.quant_4x4(c, mf, bias));
    }
}

void BM_deblock_luma(benchmark::State &st)
{
    ovra_deblock_functions_t f;
    ovra_deblock_init(variant_cpu(st), &f);
    if (st.range(0))
        note_form("deblock_luma", (const void *)f.deblock_luma_v);
    OVRA_ALIGNED_16(uint8_t plane[64 * 16]);
    OVRA_ALIGNED_16(uint8_t orig[64 * 16]);
    std::mt19937 rng(5);
    // Rows 0 to 7 hold 100 to 105 and rows 8 to 15 hold 112 to 117. The step across the edge is
    // thus 7 to 17, under the limit of 40 passed below, and neighbours on one side differ by at
    // most 5, under the limit of 10, so the filter has real work at that edge.
    for (int i = 0; i < 64 * 16; i++)
        orig[i] = (uint8_t)(100 + (i / 64 >= 8 ? 12 : 0) + rng() % 6);
    // One clipping value for each four samples along the 16-sample edge.
    const int8_t tc0[4] = { 2, 3, 1, 4 };
    for (auto _ : st)
    {
        // The filter works in place. Without the copy the step would be smoothed away after the
        // first iterations and the later ones would time different input.
        memcpy(plane, orig, sizeof(plane));
        /* both directions of one luma macroblock edge */
        f.deblock_luma_v(plane + 8 * 64, 64, 40, 10, tc0);
        f.deblock_luma_h(plane + 32, 64, 40, 10, tc0);
        benchmark::DoNotOptimize(plane);
    }
}

BENCHMARK(BM_sub4x4_dct) VARIANTS;
BENCHMARK(BM_sub8x8_dct8) VARIANTS;
BENCHMARK(BM_add8x8_idct8) VARIANTS;
BENCHMARK(BM_quant_4x4) VARIANTS;
BENCHMARK(BM_deblock_luma) VARIANTS;

/* ---- speed-up table ------------------------------------------------------------ */

class Collector : public benchmark::ConsoleReporter
{
public:
    // Indexed by variant, 0 portable and 1 detected, then keyed by slot name.
    std::map<std::string, double> times[2];
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
        {
            std::string name = r.benchmark_name();
            size_t slash = name.rfind('/');
            if (slash == std::string::npos || r.iterations == 0)
                continue;
            // "BM_mc_luma/1" has its last slash at position 10: the character after it selects
            // variant 1, and the 7 characters from position 3 give "mc_luma".
            int v = name[slash + 1] == '1';
            times[v][name.substr(3, slash - 3)] = r.GetAdjustedCPUTime();
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    Collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n%-14s %-32s %12s %12s %9s\n", "slot", "best form", "portable", "best", "speed-up");
    for (auto &[slot, t0] : rep.times[0])
    {
        // A slot needs both variants for a ratio, so a filter that runs only one of them leaves
        // the slot out of the table. The test for zero protects the division.
        auto it = rep.times[1].find(slot);
        if (it == rep.times[1].end() || it->second <= 0)
            continue;
        printf("%-14s %-32s %12.1f %12.1f %8.2fx\n", slot.c_str(), form_names()[slot].c_str(), t0, it->second,
               t0 / it->second);
    }
    benchmark::Shutdown();
    return 0;
}
