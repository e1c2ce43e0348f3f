/* kernel_check.cpp: arenas, generators and CPU levels of the kernel checks. */
#include "kernel_check.h"

#if defined(__x86_64__) || defined(__i386__)
#include <mmintrin.h>
#endif

namespace kcheck {

// Supplies test values, guarded buffers and CPU flag sets for checking kernels. Gen draws values
// by pattern, while an Arena places each buffer between two guards and gives every byte a class:
// KEEP must not change, MATCH must equal a reference arena, FREE is not checked. Buffers are added
// and marked first, then snapshot() records them; after a kernel has run, verify_keep() compares
// against that record and compare() against the reference. cpu_levels() lists the flag sets this
// host can run.
const char *pattern_name(Pattern p)
{
    switch (p)
    {
    case Pattern::Zero: return "zero";
    case Pattern::Max: return "max";
    case Pattern::MaxMin: return "max/min";
    case Pattern::MinMax: return "min/max";
    case Pattern::Extremes: return "extremes";
    case Pattern::Sparse: return "sparse";
    case Pattern::Small: return "small";
    case Pattern::Random: return "random";
    }
    return "?";
}

// Iterations 0 to 6 go once through the fixed patterns; after that a cycle of six repeats in which
// every other entry is Random. Iteration 10 gives later[3], Sparse. A negative number would index
// before the table.
Pattern pattern_for(int it)
{
    static const Pattern first[] = {Pattern::Zero, Pattern::Max, Pattern::MaxMin, Pattern::MinMax,
                                    Pattern::Extremes, Pattern::Sparse, Pattern::Small};
    static const Pattern later[] = {Pattern::Random, Pattern::Extremes, Pattern::Random,
                                    Pattern::Sparse, Pattern::Random, Pattern::Small};
    if (it < 7)
        return first[it];
    return later[(it - 7) % 6];
}

int Gen::pick(int lo, int hi, int k)
{
    // The value in the range closest to 0: 0 for -255..255, 16 for 16..235, -1 for -8..-1.
    int zero = lo > 0 ? lo : hi < 0 ? hi : 0;
    switch (pattern_)
    {
    case Pattern::Zero: return zero;
    case Pattern::Max: return hi;
    case Pattern::MaxMin: return k & 1 ? lo : hi;
    case Pattern::MinMax: return k & 1 ? hi : lo;
    case Pattern::Extremes: return bits() & 1 ? hi : lo;
    case Pattern::Sparse:
        if (bits() % 8)
            return zero;
        // Reached by one draw in eight; half of these are uniform, the rest split between hi and
        // lo.
        return bits() & 1 ? uniform(lo, hi) : (bits() & 1 ? hi : lo);
    case Pattern::Small:
    {
        /* near zero for signed ranges, near the middle otherwise, so that
         * two buffers come out close to each other */
        int centre = lo < 0 && hi > 0 ? 0 : lo + (hi - lo) / 2;
        // For 0..255 the centre is 127. The clamp below matters for narrow ranges such as 0..1,
        // where the offset alone would leave the range.
        int v = centre + uniform(-3, 3);
        return v < lo ? lo : v > hi ? hi : v;
    }
    case Pattern::Random: return uniform(lo, hi);
    }
    return zero;
}

/* ---- arena ------------------------------------------------------------- */

Arena::Buf &Arena::add(size_t size, size_t lead, int align, int misalign, size_t elem)
{
    auto b = std::make_unique<Buf>();
    size_t total = kGuard + size + kGuard;
    // Rounding up moves the region by at most align - 1 bytes and misalign is added on top, so
    // this much spare room keeps the back guard inside the storage.
    b->storage.resize(total + (size_t)align + (size_t)misalign);
    /* place the region so that region + lead sits at misalign modulo align */
    uintptr_t base = (uintptr_t)b->storage.data() + kGuard + lead;
    // Example: base 1003, align 16, misalign 4 rounds up to 1008 and gives 1012.
    uintptr_t want = (base + (uintptr_t)align - 1) / (uintptr_t)align * (uintptr_t)align + (uintptr_t)misalign;
    b->region = (uint8_t *)(want - lead);
    b->start = b->region - kGuard;
    b->size = size;
    b->elem = elem;
    // Everything starts as KEEP, guards included, so a write outside the classified bytes is
    // reported.
    b->cls.assign(total, KEEP);
    // The fill depends only on the byte's position and the buffer's index, so arenas built by the
    // same calls start out equal, and bytes that neither kernel writes still match.
    for (size_t i = 0; i < total; i++)
        b->start[i] = (uint8_t)(0xA5 ^ (i * 29) ^ (bufs_.size() * 71));
    // The vector holds pointers, so references and block addresses given out earlier survive its
    // growth.
    bufs_.push_back(std::move(b));
    return *bufs_.back();
}

// The offset counts from the region, after the front guard, and is not range-checked here.
void Arena::classify(Buf &b, size_t off, size_t n, uint8_t c)
{
    memset(b.cls.data() + kGuard + off, c, n);
}

// Returns the address of the block's top left sample, which is the byte that align and misalign
// apply to. An Access::In block stays KEEP, so a kernel that writes to its input is caught, and so
// do the borders.
uint8_t *Arena::plane(int w, int h, int stride, Access acc, const PlaneOpt &opt)
{
    EXPECT_GE(stride, w + opt.slack_x + opt.border_x) << "plane rows overlap";
    size_t lead = (size_t)opt.border_y * (size_t)stride + (size_t)opt.border_x;
    size_t rows = (size_t)(h + opt.slack_y + 2 * opt.border_y);
    // Example: a 16x16 block with stride 32 and borders of 2 has lead 66, 20 rows and 644 bytes.
    size_t size = rows * (size_t)stride + (size_t)(2 * opt.border_x + opt.slack_x);
    Buf &b = add(size, lead, opt.align, opt.misalign, 1);
    b.stride = stride;
    b.origin = lead;
    if (acc != Access::In)
    {
        for (int y = 0; y < h; y++)
            classify(b, lead + (size_t)y * stride, (size_t)w, MATCH);
    }
    // Slack to the right of the block and in the rows below it becomes FREE: a kernel may
    // overwrite it with anything.
    for (int y = 0; y < h + opt.slack_y; y++)
    {
        size_t row = lead + (size_t)y * stride;
        if (y >= h)
            classify(b, row, (size_t)(w + opt.slack_x), FREE);
        else if (opt.slack_x)
            classify(b, row + (size_t)w, (size_t)opt.slack_x, FREE);
    }
    return b.region + lead;
}

// Changes the class of a range that must lie wholly within one buffer's region; a range reaching
// into a guard fails the test instead.
void Arena::mark(const void *p, size_t bytes, uint8_t c)
{
    const uint8_t *q = (const uint8_t *)p;
    for (auto &b : bufs_)
        if (q >= b->region && q + bytes <= b->region + b->size)
        {
            classify(*b, (size_t)(q - b->region), bytes, c);
            return;
        }
    ADD_FAILURE() << "kcheck: marked bytes lie outside every buffer";
}

void Arena::snapshot()
{
    // Only the first call records anything, so all buffers must be added before it. A later one
    // would have an empty snap, which verify_keep() indexes without a check.
    if (b_snapshot_)
        return;
    b_snapshot_ = true;
    for (auto &b : bufs_)
        b->snap.assign(b->start, b->start + b->cls.size());
}

std::string Arena::describe(size_t ib, const Buf &b, size_t i) const
{
    std::ostringstream s;
    long off = (long)i - kGuard;
    s << "buffer " << ib << " ";
    if (off < 0)
        s << "front guard, byte " << off;
    else if ((size_t)off >= b.size)
        s << "back guard, byte " << off - (long)b.size << " past the end";
    else if (b.stride)
    {
        long rel = off - (long)b.origin;
        // Rounds towards minus infinity so that border bytes get sensible positions: with stride
        // 32, the byte just before the block is row -1, column 31.
        long row = rel >= 0 ? rel / b.stride : -((-rel + b.stride - 1) / b.stride);
        s << "row " << row << " column " << rel - row * b.stride << " of the block";
    }
    else
        s << "element " << (size_t)off / b.elem << " (byte " << off << ")";
    return s.str();
}

// Needs snapshot() to have run. Stops at the first changed byte and describes it in *where, which
// is left alone on success.
bool Arena::verify_keep(std::string *where) const
{
    for (size_t ib = 0; ib < bufs_.size(); ib++)
    {
        const Buf &b = *bufs_[ib];
        for (size_t i = 0; i < b.cls.size(); i++)
            if (b.cls[i] == KEEP && b.start[i] != b.snap[i])
            {
                std::ostringstream s;
                s << describe(ib, b, i) << ": " << (int)b.snap[i] << " became " << (int)b.start[i];
                *where = s.str();
                return false;
            }
    }
    return true;
}

// compare() indexes the reference by this arena's buffer count and sizes without checking, so the
// two layouts have to agree first.
bool Arena::same_layout(const Arena &o) const
{
    if (bufs_.size() != o.bufs_.size())
        return false;
    for (size_t ib = 0; ib < bufs_.size(); ib++)
        if (bufs_[ib]->size != o.bufs_[ib]->size || bufs_[ib]->cls != o.bufs_[ib]->cls)
            return false;
    return true;
}

bool Arena::compare(const Arena &ref, std::string *where) const
{
    for (size_t ib = 0; ib < bufs_.size(); ib++)
    {
        const Buf &b = *bufs_[ib];
        const Buf &r = *ref.bufs_[ib];
        for (size_t i = 0; i < b.cls.size(); i++)
            if (b.cls[i] == MATCH && b.start[i] != r.start[i])
            {
                std::ostringstream s;
                s << describe(ib, b, i) << ": " << (int)b.start[i] << ", expected " << (int)r.start[i];
                if (b.elem == 2 && !b.stride)
                {
                    // Rounds down to the start of the 16-bit element: a mismatch at region byte 7
                    // shows the values stored at bytes 6 and 7.
                    size_t e = (size_t)(i - kGuard) & ~(size_t)1;
                    int16_t vb, vr;
                    memcpy(&vb, b.region + e, 2);
                    memcpy(&vr, r.region + e, 2);
                    s << " (16-bit value " << vb << ", expected " << vr << ")";
                }
                *where = s.str();
                return false;
            }
    }
    return true;
}

void clear_simd_state()
{
#if defined(__x86_64__) || defined(__i386__)
    // MMX registers share state with the x87 unit; without this, x87 floating-point code after an
    // MMX kernel could give wrong results.
    _mm_empty();
#endif
}

/* ---- CPU levels -------------------------------------------------------- */

static const uint32_t kIsaFlags = OVRA_CPU_MMX | OVRA_CPU_MMXEXT | OVRA_CPU_SSE | OVRA_CPU_SSE2 | OVRA_CPU_SSE3
                                | OVRA_CPU_SSSE3 | OVRA_CPU_SSE4 | OVRA_CPU_SSE42 | OVRA_CPU_LZCNT
                                | OVRA_CPU_SSEMISALIGN | OVRA_CPU_ALTIVEC | OVRA_CPU_ARMV6 | OVRA_CPU_NEON;

uint32_t host_cpu()
{
    static const uint32_t host = ovra_cpu_detect();
    return host;
}

const std::vector<CpuLevel> &cpu_levels()
{
    static const std::vector<CpuLevel> levels = [] {
        const uint32_t mmx2 = OVRA_CPU_MMX | OVRA_CPU_MMXEXT | OVRA_CPU_SSE;
        const uint32_t sse2 = mmx2 | OVRA_CPU_SSE2;
        const uint32_t sse3 = sse2 | OVRA_CPU_SSE3;
        const uint32_t ssse3 = sse3 | OVRA_CPU_SSSE3 | OVRA_CPU_SSE2FAST;
        const uint32_t sse4 = ssse3 | OVRA_CPU_SSE4 | OVRA_CPU_FASTSHUFFLE;
        const std::vector<CpuLevel> all = {
            {"portable", 0},
            {"mmx", OVRA_CPU_MMX},
            {"mmx2", mmx2},
            {"mmx2 cache64", mmx2 | OVRA_CPU_CACHE64},
            {"mmx2 lzcnt", mmx2 | OVRA_CPU_LZCNT},
            {"sse2 slow", sse2 | OVRA_CPU_SSE2SLOW},
            {"sse2", sse2},
            {"sse2 cache64", sse2 | OVRA_CPU_CACHE64},
            {"sse2 fast", sse2 | OVRA_CPU_SSE2FAST},
            {"sse2 fast cache64", sse2 | OVRA_CPU_SSE2FAST | OVRA_CPU_CACHE64},
            {"sse2 lzcnt", sse2 | OVRA_CPU_LZCNT},
            {"sse2 misalign", sse2 | OVRA_CPU_SSE2FAST | OVRA_CPU_SSEMISALIGN},
            {"sse3 cache64", sse3 | OVRA_CPU_CACHE64},
            {"ssse3", ssse3},
            {"ssse3 cache64", ssse3 | OVRA_CPU_CACHE64},
            {"ssse3 fastshuffle", ssse3 | OVRA_CPU_FASTSHUFFLE},
            {"ssse3 slow_mod4_stack", ssse3 | OVRA_CPU_SLOW_MOD4_STACK},
            {"sse4", sse4},
            {"sse4 slow_mod4_stack", sse4 | OVRA_CPU_SLOW_MOD4_STACK},
            {"sse4 lzcnt", sse4 | OVRA_CPU_LZCNT},
            {"sse42", sse4 | OVRA_CPU_SSE42},
            {"detected", host_cpu()},
        };
        std::vector<CpuLevel> out;
        for (const CpuLevel &l : all)
        {
            // Only instruction set bits can rule a level out. Tuning bits such as CACHE64 or
            // SSE2SLOW are not in kIsaFlags, so those variants run even on a host that does not
            // report them.
            if ((l.flags & kIsaFlags) & ~(host_cpu() & kIsaFlags))
                continue;
            bool dup = false;
            // Compares all flags, tuning bits included. "detected" comes last and is dropped when
            // an earlier level already has the host's exact flags.
            for (const CpuLevel &o : out)
                dup |= o.flags == l.flags;
            if (!dup)
                out.push_back(l);
        }
        return out;
    }();
    return levels;
}

}  // namespace kcheck
