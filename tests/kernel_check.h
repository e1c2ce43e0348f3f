/*
 * kernel_check.h: compares one kernel-table slot with a reference form.
 *
 * A check runs a test body twice per iteration, once with the reference
 * form and once with the form under test, on two fresh arenas and two
 * generators seeded alike, so both runs see the same inputs.  It then
 * requires:
 *   - equal results (the value the body returns, compared with ==);
 *   - equal bytes wherever a form may write (the "match" bytes);
 *   - unchanged bytes everywhere else: guard zones around every buffer,
 *     the parts of a plane outside the block, and every input buffer
 *     (the "keep" bytes), checked for both forms;
 *   - "free" bytes may differ (e.g. where a form is allowed to write past
 *     the block, or an output entry whose value is unspecified).
 * Iterations cycle through input patterns: all zero, all maximum, maximum
 * against minimum (first buffer max, second min, ...) and the reverse,
 * random extremes, sparse, small values and uniform random.
 *
 * Usage:
 *
 *   ovra_pixel_functions_t ref, test;
 *   ovra_pixel_init(0, &ref);
 *   ovra_pixel_init(cpu, &test);
 *   EXPECT_TRUE(kcheck::check("sad 16x16", ref.sad[PIXEL_16x16], test.sad[PIXEL_16x16],
 *       [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
 *           uint8_t *p1 = a.plane(16, 16, 16, kcheck::Access::In);
 *           uint8_t *p2 = a.plane(16, 16, 64, kcheck::Access::In, {.misalign = g.uniform(0, 15)});
 *           g.pixels(p1, 16, 16, 16);
 *           g.pixels(p2, 16, 16, 64);
 *           return call(p1, 16, p2, 64);      // the result is compared
 *       }));
 *
 * Rules for a body:
 *   - Allocate every buffer through the arena, in the same order each run,
 *     and draw every random choice from the generator (never from state
 *     outside the body), so that both runs are identical.
 *   - Fill inputs, then call the kernel through `call`, which records the
 *     arena's contents at that moment (the "keep" bytes must still hold
 *     them afterwards) and clears the MMX state after the kernel returns.
 *   - Return what should be compared (nothing, a value, or e.g. a
 *     std::array / std::tuple of values).
 *
 * Buffers:
 *   a.array<T>(n, access, align, misalign)   n elements of T
 *   a.plane(w, h, stride, access, {...})     a w x h block in rows of
 *       stride bytes, with .border_x / .border_y bytes / rows of "keep"
 *       around it, .slack_x / .slack_y "free" bytes right of / rows below
 *       the block, .align / .misalign for the block's first sample
 *   a.set_free / set_keep / set_match(ptr, bytes) re-class bytes.
 * Access::In makes the whole buffer "keep"; Out and InOut make the array
 * or the plane's block "match".  Out buffers start with a fill pattern.
 *
 * CPU flag words: kcheck::cpu_levels() gives representative flag words
 * (portable first) that the running processor can execute;
 * kcheck::for_each_level<Table>(init, each) builds the portable table and
 * one table per level and calls each(level, ref_table, test_table).
 */
#ifndef OVRA_TESTS_KERNEL_CHECK_H
#define OVRA_TESTS_KERNEL_CHECK_H

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/common.h"

namespace kcheck {

enum class Access { In, Out, InOut };

enum class Pattern { Zero, Max, MaxMin, MinMax, Extremes, Sparse, Small, Random };

const char *pattern_name(Pattern p);
/* The pattern of iteration it. */
Pattern pattern_for(int it);

/* Pattern-driven values.  Every fill call is one "buffer"; MaxMin gives
 * the maximum to even-numbered buffers and the minimum to odd ones. */
class Gen
{
public:
    Gen(uint32_t seed, Pattern p) : rng_(seed), pattern_(p) {}

    Pattern pattern() const { return pattern_; }
    uint32_t bits() { return (uint32_t)rng_(); }
    /* uniform in lo..hi whatever the pattern */
    int uniform(int lo, int hi) { return lo + (int)(bits() % (uint32_t)(hi - lo + 1)); }
    /* one scalar following the pattern */
    int value(int lo, int hi) { return pick(lo, hi, 0); }

    template <class T>
    void fill(T *p, size_t n, int lo, int hi)
    {
        int k = buffers_++;
        for (size_t i = 0; i < n; i++)
            p[i] = (T)pick(lo, hi, k);
    }
    void coefs(int16_t *p, size_t n, int lim) { fill(p, n, -lim, lim); }
    void pixels(uint8_t *p, int w, int h, int stride, int lo = 0, int hi = 255)
    {
        int k = buffers_++;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                p[y * stride + x] = (uint8_t)pick(lo, hi, k);
    }

private:
    int pick(int lo, int hi, int k);

    std::mt19937 rng_;
    Pattern pattern_;
    int buffers_ = 0;
};

struct PlaneOpt
{
    int border_x = 0;
    int border_y = 0;
    int slack_x = 0;
    int slack_y = 0;
    int align = 16;
    int misalign = 0;
};

class Arena
{
public:
    static constexpr int kGuard = 64;

    template <class T>
    T *array(size_t n, Access acc, int align = 16, int misalign = 0)
    {
        Buf &b = add(n * sizeof(T), 0, align, misalign, sizeof(T));
        classify(b, 0, b.size, acc == Access::In ? KEEP : MATCH);
        return reinterpret_cast<T *>(b.region);
    }

    uint8_t *plane(int w, int h, int stride, Access acc, const PlaneOpt &opt = {});

    void set_free(const void *p, size_t bytes) { mark(p, bytes, FREE); }
    void set_keep(const void *p, size_t bytes) { mark(p, bytes, KEEP); }
    void set_match(const void *p, size_t bytes) { mark(p, bytes, MATCH); }

    /* used by check() */
    void snapshot();
    bool called() const { return b_snapshot_; }
    bool verify_keep(std::string *where) const;
    bool same_layout(const Arena &o) const;
    bool compare(const Arena &ref, std::string *where) const;

private:
    enum { KEEP = 0, MATCH = 1, FREE = 2 };
    struct Buf
    {
        std::vector<uint8_t> storage;
        uint8_t *start = nullptr;   /* front guard */
        uint8_t *region = nullptr;  /* the buffer itself */
        size_t size = 0;            /* bytes of the region */
        std::vector<uint8_t> cls;   /* class per byte, guards included */
        std::vector<uint8_t> snap;  /* contents at the first call */
        size_t elem = 1;            /* element size of an array */
        int stride = 0;             /* planes: row stride, origin of the block */
        size_t origin = 0;
    };

    Buf &add(size_t size, size_t lead, int align, int misalign, size_t elem);
    void classify(Buf &b, size_t off, size_t n, uint8_t c);
    void mark(const void *p, size_t bytes, uint8_t c);
    std::string describe(size_t ib, const Buf &b, size_t i) const;

    std::vector<std::unique_ptr<Buf>> bufs_;
    bool b_snapshot_ = false;
};

void clear_simd_state();

/* Wraps a form so that the arena is recorded right before it runs. */
template <class Fn>
struct Call
{
    Arena *arena;
    Fn fn;
    template <class... A>
    decltype(auto) operator()(A &&...args) const
    {
        arena->snapshot();
        if constexpr (std::is_void_v<std::invoke_result_t<Fn, A...>>)
        {
            fn(std::forward<A>(args)...);
            clear_simd_state();
        }
        else
        {
            auto r = fn(std::forward<A>(args)...);
            clear_simd_state();
            return r;
        }
    }
};

struct Options
{
    int iterations = 64;
    uint32_t seed = 1;
};

template <class Fn>
std::string form_name(Fn fn)
{
    const char *n = ovra_kernel_name(reinterpret_cast<const void *>(fn));
    return n ? n : "(unnamed form)";
}

template <class Fn, class Body>
::testing::AssertionResult check(const std::string &what, Fn ref, Fn test, Body &&body,
                                 const Options &opt = {})
{
    if (!ref || !test)
        return ::testing::AssertionFailure() << what << ": empty slot";
    for (int it = 0; it < opt.iterations; it++)
    {
        Pattern p = pattern_for(it);
        uint32_t seed = opt.seed * 2654435761u + (uint32_t)it;
        Arena ar, at;
        Gen gr(seed, p), gt(seed, p);
        auto head = [&]() {
            return ::testing::AssertionFailure()
                   << what << " [" << form_name(test) << " vs " << form_name(ref) << ", iteration " << it
                   << ", pattern " << pattern_name(p) << "]: ";
        };
        using R = decltype(body(ar, gr, Call<Fn>{&ar, ref}));
        if constexpr (std::is_void_v<R>)
        {
            body(ar, gr, Call<Fn>{&ar, ref});
            body(at, gt, Call<Fn>{&at, test});
        }
        else
        {
            R rr = body(ar, gr, Call<Fn>{&ar, ref});
            R rt = body(at, gt, Call<Fn>{&at, test});
            if (!(rr == rt))
                return head() << "result " << ::testing::PrintToString(rt) << ", expected "
                              << ::testing::PrintToString(rr);
        }
        std::string where;
        if (!ar.called() || !at.called())
            return head() << "the body never called the kernel";
        if (!ar.same_layout(at))
            return head() << "the body allocated differently in its two runs";
        if (!ar.verify_keep(&where))
            return head() << "the reference form changed " << where;
        if (!at.verify_keep(&where))
            return head() << "the form changed " << where;
        if (!at.compare(ar, &where))
            return head() << "output differs at " << where;
    }
    return ::testing::AssertionSuccess();
}

struct CpuLevel
{
    std::string name;
    uint32_t flags;
};

/* Instruction-set flags of the running processor. */
uint32_t host_cpu();
/* Representative flag words the running processor can execute, the
 * portable word 0 first and the detected word last. */
const std::vector<CpuLevel> &cpu_levels();

template <class Table, class Init, class Each>
void for_each_level(Init &&init, Each &&each)
{
    Table ref;
    memset(&ref, 0, sizeof(ref));
    init(0u, &ref);
    for (const CpuLevel &l : cpu_levels())
    {
        Table test;
        memset(&test, 0, sizeof(test));
        init(l.flags, &test);
        SCOPED_TRACE("cpu level " + l.name);
        each(l, ref, test);
    }
}

}  // namespace kcheck

#endif
