/* bench_pixel.cpp: the main pixel metric slots, portable form against the
 * form the table setup picks for this processor, and a table of speed-ups.
 *
 * Every measurement makes 8 calls on blocks at different positions of a
 * padded reference plane (the way the motion search calls them); the
 * source block lies in an encode-buffer-like array of stride 16. */
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"

namespace {

// Compares pixel metric kernels by running the same calls through different function tables. main
// registers each slot with the portable table, the one for this processor, plain scalar loops for
// SAD and SSD, and each instruction set level that the processor supports. The run functions index
// the table they are given and work on one shared set of random buffers. Collector keeps the best
// time under the benchmark's full name, and main looks up the same names again for its table, so
// the suffixes must agree in both places.
constexpr int kRefStride = 64;
// Must stay a multiple of 4, because the x4 runs take candidates four at a time.
constexpr int kCalls = 8;

struct Buffers
{
    alignas(16) uint8_t fenc[16 * 16];
    // Rows are 32 apart here, against 16 in fenc.
    alignas(16) uint8_t fdec[32 * 32];
    alignas(16) uint8_t ref[kRefStride * 64];
    const uint8_t *cand[kCalls];   /* unaligned candidate positions */
    Buffers()
    {
        std::mt19937 rng(7);
        for (auto &v : fenc)
            v = (uint8_t)rng();
        for (auto &v : fdec)
            v = (uint8_t)rng();
        for (auto &v : ref)
            v = (uint8_t)rng();
        // k = 0 gives column 1, row 3 and k = 4 gives column 21, row 31 % 29 = 2. The moduli bound
        // the position to column 22 and row 28, so a 16x16 block always stays inside the 64x64
        // plane.
        for (int k = 0; k < kCalls; k++)
            cand[k] = ref + (1 + 5 * k) % 23 + (3 + 7 * k) % 29 * kRefStride;
    }
};

Buffers &buffers()
{
    static Buffers b;
    return b;
}

// A function table filled for one set of CPU flags; zero selects the portable forms.
struct Table
{
    ovra_pixel_functions_t pf;
    explicit Table(uint32_t cpu) { ovra_pixel_init(cpu, &pf); }
};

const Table &portable()
{
    static Table t(0);
    return t;
}

const Table &best()
{
    // Detection and setup run once, on first use, and all later measurements share the result.
    static Table t(ovra_cpu_detect());
    return t;
}

/* the generations on their own, for comparing forms (where this processor
 * runs them) */
struct Level
{
    const char *name;
    uint32_t cpu;
};
const uint32_t kMmx2 = OVRA_CPU_MMX | OVRA_CPU_MMXEXT | OVRA_CPU_SSE;
// Each level repeats the flags of the one before, so slots without a form of their own at a level
// can still use an older one.
const Level kLevels[] = {
    {"mmx2", kMmx2},
    {"sse2", kMmx2 | OVRA_CPU_SSE2 | OVRA_CPU_SSE2FAST},
    {"ssse3", kMmx2 | OVRA_CPU_SSE2 | OVRA_CPU_SSE2FAST | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3 | OVRA_CPU_FASTSHUFFLE},
    {"sse4", kMmx2 | OVRA_CPU_SSE2 | OVRA_CPU_SSE2FAST | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3 | OVRA_CPU_FASTSHUFFLE
                 | OVRA_CPU_SSE4},
};

/* Scalar loops of SAD and SSD for reference: g++ vectorises the portable
 * forms of these two at -O3 (into byte-SAD and multiply-add code), so the
 * speed-up over them says little about what the SIMD forms buy. */
template <int W, int H>
__attribute__((optimize("no-tree-vectorize"))) int scalar_sad(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    int s = 0;
    for (int y = 0; y < H; y++, a += sa, b += sb)
        for (int x = 0; x < W; x++)
            s += abs(a[x] - b[x]);
    return s;
}

template <int W, int H>
__attribute__((optimize("no-tree-vectorize"))) int scalar_ssd(const uint8_t *a, int sa, const uint8_t *b, int sb)
{
    // A 16x16 block sums to at most 256 * 255 * 255 = 16646400, well within an int.
    int s = 0;
    for (int y = 0; y < H; y++, a += sa, b += sb)
        for (int x = 0; x < W; x++)
            s += (a[x] - b[x]) * (a[x] - b[x]);
    return s;
}

const Table &scalar()
{
    static Table t = [] {
        // Starts from the portable forms and replaces just the SAD and SSD sizes listed in
        // slots(). A new size there needs a scalar form here too, or its scalar column would time
        // the portable form.
        Table s(0);
        s.pf.sad[PIXEL_16x16] = scalar_sad<16, 16>;
        s.pf.sad[PIXEL_8x8] = scalar_sad<8, 8>;
        s.pf.sad[PIXEL_4x4] = scalar_sad<4, 4>;
        s.pf.ssd[PIXEL_16x16] = scalar_ssd<16, 16>;
        s.pf.ssd[PIXEL_8x8] = scalar_ssd<8, 8>;
        // These entries have no scalar loop and are emptied. They are not called, because main
        // registers a scalar run only for names starting with "sad " or "ssd ".
        for (int i = 0; i < 7; i++)
        {
            s.pf.sad_x4[i] = nullptr;
            s.pf.satd[i] = nullptr;
            s.pf.satd_x4[i] = nullptr;
        }
        return s;
    }();
    return t;
}

/* one slot: how to call it on the buffers, and which form the table holds */
struct Slot
{
    std::string name;
    // Returns the table entry as a plain pointer, from which ovra_kernel_name finds the name to
    // print.
    const void *(*form)(const ovra_pixel_functions_t &);
    void (*run)(const ovra_pixel_functions_t &, benchmark::State &);
};

// SIZE is a template parameter, so each slot gets its own plain function to store in Slot::run.
template <int SIZE>
void run_sad(const ovra_pixel_functions_t &pf, benchmark::State &st)
{
    Buffers &b = buffers();
    for (auto _ : st)
        for (int k = 0; k < kCalls; k++)
            benchmark::DoNotOptimize(pf.sad[SIZE](b.fenc, 16, b.cand[k], kRefStride));
    // MMX forms share registers with the x87 unit; clearing that state lets floating-point code
    // run correctly afterwards. The other run functions end the same way.
    ovra_cpu_emms();
}

template <int SIZE>
void run_satd(const ovra_pixel_functions_t &pf, benchmark::State &st)
{
    Buffers &b = buffers();
    for (auto _ : st)
        for (int k = 0; k < kCalls; k++)
            benchmark::DoNotOptimize(pf.satd[SIZE](b.fenc, 16, b.cand[k], kRefStride));
    ovra_cpu_emms();
}

template <int SIZE>
void run_satd8(const ovra_pixel_functions_t &pf, benchmark::State &st)
{
    Buffers &b = buffers();
    for (auto _ : st)
        for (int k = 0; k < kCalls; k++)
            benchmark::DoNotOptimize(pf.satd8[SIZE](b.fenc, 16, b.cand[k], kRefStride));
    ovra_cpu_emms();
}

/* SSD compares the source with the reconstruction: both aligned */
template <int SIZE>
void run_ssd(const ovra_pixel_functions_t &pf, benchmark::State &st)
{
    Buffers &b = buffers();
    // With a stride of 32 the offset amounts to 16 * k: k = 5 gives 80, row 2 and column 16.
    // Positions stay 16-byte aligned, and the lowest block ends in row 18 of 32.
    for (auto _ : st)
        for (int k = 0; k < kCalls; k++)
            benchmark::DoNotOptimize(pf.ssd[SIZE](b.fenc, 16, b.fdec + 16 * (k & 1) + 32 * (k >> 1), 32));
    ovra_cpu_emms();
}

// Two calls score four candidates each, so one iteration covers the same eight blocks as run_sad
// and the times can be compared directly.
template <int SIZE>
void run_sad_x4(const ovra_pixel_functions_t &pf, benchmark::State &st)
{
    Buffers &b = buffers();
    int scores[4];
    for (auto _ : st)
        for (int k = 0; k < kCalls; k += 4)
        {
            pf.sad_x4[SIZE](b.fenc, b.cand[k], b.cand[k + 1], b.cand[k + 2], b.cand[k + 3], kRefStride, scores);
            benchmark::DoNotOptimize(scores);
        }
    ovra_cpu_emms();
}

template <int SIZE>
void run_satd_x4(const ovra_pixel_functions_t &pf, benchmark::State &st)
{
    Buffers &b = buffers();
    int scores[4];
    for (auto _ : st)
        for (int k = 0; k < kCalls; k += 4)
        {
            pf.satd_x4[SIZE](b.fenc, b.cand[k], b.cand[k + 1], b.cand[k + 2], b.cand[k + 3], kRefStride, scores);
            benchmark::DoNotOptimize(scores);
        }
    ovra_cpu_emms();
}

// Measures a single block without a source to compare with, so only the candidates are passed.
void run_hadamard_ac(const ovra_pixel_functions_t &pf, benchmark::State &st)
{
    Buffers &b = buffers();
    for (auto _ : st)
        for (int k = 0; k < kCalls; k++)
            benchmark::DoNotOptimize(pf.hadamard_ac[PIXEL_16x16](b.cand[k], kRefStride));
    ovra_cpu_emms();
}

void run_var(const ovra_pixel_functions_t &pf, benchmark::State &st)
{
    Buffers &b = buffers();
    for (auto _ : st)
        for (int k = 0; k < kCalls; k++)
            benchmark::DoNotOptimize(pf.var[PIXEL_16x16](b.fdec + 16 * (k & 1) + 32 * (k >> 1), 32));
    ovra_cpu_emms();
}

void run_intra_satd(const ovra_pixel_functions_t &pf, benchmark::State &st)
{
    Buffers &b = buffers();
    int res[3];
    // A table may leave this slot empty. The error keeps the run out of Collector's map, and main
    // then prints a dash for a missing portable time or drops the row if the best one is missing.
    if (!pf.intra_satd_x3_16x16)
    {
        st.SkipWithError("empty slot");
        return;
    }
    for (auto _ : st)
        for (int k = 0; k < kCalls; k++)
        {
            // Intra prediction reads the row above and the column to the left. Row 1, column 16
            // has both inside fdec.
            pf.intra_satd_x3_16x16(b.fenc, b.fdec + 32 + 16, res);
            benchmark::DoNotOptimize(res);
        }
    ovra_cpu_emms();
}

// The lambda captures nothing and so converts to the function pointer in Slot::form. The
// expression must call the table pf, the name of the lambda's parameter.
#define FORM(expr) [](const ovra_pixel_functions_t &pf) { return (const void *)(expr); }

const std::vector<Slot> &slots()
{
    // The entry in FORM and the size given to the run function must match, or the table would name
    // a different form from the one timed.
    static const std::vector<Slot> s = {
        {"sad 16x16", FORM(pf.sad[PIXEL_16x16]), run_sad<PIXEL_16x16>},
        {"sad 8x8", FORM(pf.sad[PIXEL_8x8]), run_sad<PIXEL_8x8>},
        {"sad 4x4", FORM(pf.sad[PIXEL_4x4]), run_sad<PIXEL_4x4>},
        {"sad_x4 16x16", FORM(pf.sad_x4[PIXEL_16x16]), run_sad_x4<PIXEL_16x16>},
        {"sad_x4 8x8", FORM(pf.sad_x4[PIXEL_8x8]), run_sad_x4<PIXEL_8x8>},
        {"satd 16x16", FORM(pf.satd[PIXEL_16x16]), run_satd<PIXEL_16x16>},
        {"satd 8x8", FORM(pf.satd[PIXEL_8x8]), run_satd<PIXEL_8x8>},
        {"satd 4x4", FORM(pf.satd[PIXEL_4x4]), run_satd<PIXEL_4x4>},
        {"satd_x4 8x8", FORM(pf.satd_x4[PIXEL_8x8]), run_satd_x4<PIXEL_8x8>},
        {"sa8d 16x16", FORM(pf.satd8[PIXEL_16x16]), run_satd8<PIXEL_16x16>},
        {"sa8d 8x8", FORM(pf.satd8[PIXEL_8x8]), run_satd8<PIXEL_8x8>},
        {"ssd 16x16", FORM(pf.ssd[PIXEL_16x16]), run_ssd<PIXEL_16x16>},
        {"ssd 8x8", FORM(pf.ssd[PIXEL_8x8]), run_ssd<PIXEL_8x8>},
        {"hadamard_ac 16x16", FORM(pf.hadamard_ac[PIXEL_16x16]), run_hadamard_ac},
        {"var 16x16", FORM(pf.var[PIXEL_16x16]), run_var},
        {"intra_satd_x3 16x16", FORM(pf.intra_satd_x3_16x16), run_intra_satd},
    };
    return s;
}

/* Collects the time per measurement as the console reporter prints it; of
 * repetitions (--benchmark_repetitions) the fastest, the one least
 * disturbed by other work on the machine. */
class Collector : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &reports) override
    {
        // Aggregates such as mean and deviation are skipped, as a small deviation would otherwise
        // pass for the fastest time. Runs that ended in an error have no valid time.
        for (const Run &r : reports)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
            {
                auto it = ns.find(r.benchmark_name());
                double t = r.GetAdjustedRealTime();
                if (it == ns.end() || t < it->second)
                    ns[r.benchmark_name()] = t;
            }
        ConsoleReporter::ReportRuns(reports);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    for (const Slot &s : slots())
    {
        // Captured by value, since the lambdas run long after this loop variable is gone.
        auto fn = s.run;
        benchmark::RegisterBenchmark((s.name + "/portable").c_str(), [fn](benchmark::State &st) {
            fn(portable().pf, st);
        });
        benchmark::RegisterBenchmark((s.name + "/best").c_str(), [fn](benchmark::State &st) {
            fn(best().pf, st);
        });
        // rfind with position 0 tests for a prefix. The trailing space matters: "sad 8x8" matches,
        // "sad_x4 8x8" does not.
        if (s.name.rfind("sad ", 0) == 0 || s.name.rfind("ssd ", 0) == 0)
            benchmark::RegisterBenchmark((s.name + "/scalar").c_str(), [fn](benchmark::State &st) {
                fn(scalar().pf, st);
            });
        for (const Level &l : kLevels)
        {
            // The two speed hints are left out of the test, so a processor lacking them still runs
            // the level; all other flags must be present, as running an unsupported instruction
            // would end the program.
            uint32_t isa = l.cpu & ~(OVRA_CPU_SSE2FAST | OVRA_CPU_FASTSHUFFLE);
            if ((isa & ovra_cpu_detect()) != isa)
                continue;
            // The lambda shares ownership, which keeps the table alive until the benchmark runs.
            auto table = std::make_shared<Table>(l.cpu);
            const char *form = ovra_kernel_name(s.form(table->pf));
            benchmark::RegisterBenchmark((s.name + "/" + l.name + " " + (form ? form : "-")).c_str(),
                                         [fn, table](benchmark::State &st) { fn(table->pf, st); });
        }
    }
    benchmark::Initialize(&argc, argv);
    Collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    printf("\nspeed-up of the form chosen for this processor (%d calls per measurement)\n", kCalls);
    printf("%-20s %11s %9s %9s %9s  %s\n", "slot", "portable ns", "best ns", "speed-up", "vs scalar", "form");
    for (const Slot &s : slots())
    {
        auto p = rep.ns.find(s.name + "/portable"), b = rep.ns.find(s.name + "/best");
        auto c = rep.ns.find(s.name + "/scalar");
        // The remaining columns are ratios to the best time, so without it, for example after a
        // name filter, there is no row to print.
        if (b == rep.ns.end())
            continue;
        const char *form = ovra_kernel_name(s.form(best().pf));
        // Dashes remain where a time is missing. A portable time of 80 ns against a best of 10 ns
        // prints as 8.0x.
        char ps[32] = "-", up[32] = "-", sc[32] = "-";
        if (p != rep.ns.end())
        {
            snprintf(ps, sizeof(ps), "%.1f", p->second);
            snprintf(up, sizeof(up), "%.1fx", p->second / b->second);
        }
        if (c != rep.ns.end())
            snprintf(sc, sizeof(sc), "%.1fx", c->second / b->second);
        printf("%-20s %11s %9.1f %9s %9s  %s\n", s.name.c_str(), ps, b->second, up, sc, form ? form : "?");
    }
    benchmark::Shutdown();
    return 0;
}
