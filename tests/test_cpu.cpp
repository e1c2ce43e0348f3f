/* CPU detection over fake CPUID answers, the names table, the real machine. */
#include <gtest/gtest.h>

#include <cpuid.h>
#include <xmmintrin.h>

#include <map>
#include <string>
#include <vector>

#include "common/common.h"

namespace {

struct Regs
{
    uint32_t a, b, c, d;
};

/* A processor described by its CPUID answers; leaf 2 may answer a sequence. */
struct FakeCpu
{
    std::map<uint32_t, Regs> leaves;
    std::vector<Regs> leaf2;
    size_t leaf2_calls = 0;
    std::vector<uint32_t> asked;
    int misalign_calls = 0;

    FakeCpu(const char *vendor, uint32_t max_basic, uint32_t max_ext)
    {
        Regs r0 = { max_basic, 0, 0, 0 };
        memcpy(&r0.b, vendor + 0, 4);
        memcpy(&r0.d, vendor + 4, 4);
        memcpy(&r0.c, vendor + 8, 4);
        leaves[0] = r0;
        leaves[0x80000000] = { max_ext, 0, 0, 0 };
    }
    /* leaf 1: family/model packed in EAX the way Intel does it */
    FakeCpu &leaf1(int family, int model, uint32_t ecx, uint32_t edx, int clflush = 0)
    {
        uint32_t eax = 0;
        int base_family = family > 15 ? 15 : family;
        eax |= (uint32_t)base_family << 8;
        if (family > 15)
            eax |= (uint32_t)(family - 15) << 20;
        eax |= (uint32_t)(model & 15) << 4;
        eax |= (uint32_t)(model >> 4) << 16;
        leaves[1] = { eax, (uint32_t)clflush << 8, ecx, edx };
        return *this;
    }

    static void cpuid(void *opaque, uint32_t op, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d)
    {
        FakeCpu *f = (FakeCpu *)opaque;
        f->asked.push_back(op);
        Regs r = { 0, 0, 0, 0 };
        if (op == 2 && !f->leaf2.empty())
            r = f->leaf2[std::min(f->leaf2_calls++, f->leaf2.size() - 1)];
        else if (f->leaves.count(op))
            r = f->leaves[op];
        *a = r.a;
        *b = r.b;
        *c = r.c;
        *d = r.d;
    }
    static void misalign(void *opaque) { ((FakeCpu *)opaque)->misalign_calls++; }

    uint32_t detect(std::string *log = nullptr)
    {
        ovra_cpu_probe_t probe = { this, cpuid, misalign };
        testing::internal::CaptureStderr();
        uint32_t r = ovra_cpu_detect_probe(&probe);
        std::string err = testing::internal::GetCapturedStderr();
        if (log)
            *log = err;
        return r;
    }
    bool asked_for(uint32_t op) const { return std::find(asked.begin(), asked.end(), op) != asked.end(); }
};

const uint32_t EDX_MMX = 1u << 23, EDX_SSE = 1u << 25, EDX_SSE2 = 1u << 26;
const uint32_t ECX_SSE3 = 1u << 0, ECX_SSSE3 = 1u << 9, ECX_SSE41 = 1u << 19, ECX_SSE42 = 1u << 20;
const uint32_t EDX_ALL = EDX_MMX | EDX_SSE | EDX_SSE2;
const uint32_t BASE = OVRA_CPU_MMX | OVRA_CPU_MMXEXT | OVRA_CPU_SSE;
const char *NO_WARNING = "";
const char *CACHE_WARNING = "ovra [warning]: unable to determine cacheline size\n";

TEST(CpuDetect, NoStandardLeavesOrNoMmxGiveZero)
{
    FakeCpu none("GenuineIntel", 0, 0);
    none.leaf1(6, 15, ECX_SSE3, EDX_ALL, 8);
    EXPECT_EQ(none.detect(), 0u);

    FakeCpu nommx("GenuineIntel", 5, 0x80000008);
    nommx.leaf1(6, 15, ECX_SSE3, EDX_SSE | EDX_SSE2, 8);
    EXPECT_EQ(nommx.detect(), 0u);
}

/* Feature bits, speed hints and cache flags for a table of processors. */
TEST(CpuDetect, FeatureTable)
{
    struct Case
    {
        const char *name, *vendor;
        int family, model;
        uint32_t ecx, edx;
        int clflush;
        uint32_t expect;
        const char *log;
    } cases[] = {
        { "intel sse2 only", "GenuineIntel", 15, 2, 0, EDX_ALL, 8,
          BASE | OVRA_CPU_SSE2 | OVRA_CPU_CACHE64, NO_WARNING },
        { "intel 32-byte lines", "GenuineIntel", 6, 8, 0, EDX_MMX | EDX_SSE, 4,
          BASE | OVRA_CPU_CACHE32, NO_WARNING },
        { "intel family 6 model 13", "GenuineIntel", 6, 13, ECX_SSE3, EDX_ALL, 8,
          BASE | OVRA_CPU_CACHE64, NO_WARNING },
        { "intel family 6 model 9", "GenuineIntel", 6, 9, 0, EDX_ALL, 8, BASE | OVRA_CPU_CACHE64, NO_WARNING },
        { "intel family 6 model 14", "GenuineIntel", 6, 14, ECX_SSE3, EDX_ALL, 8, BASE | OVRA_CPU_CACHE64, NO_WARNING },
        /* model 29 has the same low model bits as 13 but an extended model */
        { "intel family 6 model 29", "GenuineIntel", 6, 29, ECX_SSE3 | ECX_SSSE3 | ECX_SSE41, EDX_ALL, 8,
          BASE | OVRA_CPU_SSE2 | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3 | OVRA_CPU_SSE4 | OVRA_CPU_SSE2FAST |
              OVRA_CPU_FASTSHUFFLE | OVRA_CPU_CACHE64, NO_WARNING },
        /* family 15 with extended family 0 is not family 6 */
        { "intel family 15 model 13", "GenuineIntel", 15, 13, ECX_SSE3, EDX_ALL, 8,
          BASE | OVRA_CPU_SSE2 | OVRA_CPU_SSE3 | OVRA_CPU_CACHE64, NO_WARNING },
        /* an impossible answer: a slow-SSE2 model claiming SSSE3 and SSE4.1
         * loses those flags and what rests on them, without aborting */
        { "intel model 13 claiming ssse3", "GenuineIntel", 6, 13, ECX_SSE3 | ECX_SSSE3 | ECX_SSE41, EDX_ALL, 8,
          BASE | OVRA_CPU_CACHE64, NO_WARNING },
        { "intel model 14 claiming sse4.2", "GenuineIntel", 6, 14, ECX_SSE3 | ECX_SSSE3 | ECX_SSE41 | ECX_SSE42,
          EDX_ALL, 0, BASE, CACHE_WARNING },
        { "intel ssse3", "GenuineIntel", 6, 15, ECX_SSE3 | ECX_SSSE3, EDX_ALL, 8,
          BASE | OVRA_CPU_SSE2 | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3 | OVRA_CPU_SSE2FAST | OVRA_CPU_CACHE64, NO_WARNING },
        { "intel sse4.1", "GenuineIntel", 6, 23, ECX_SSE3 | ECX_SSSE3 | ECX_SSE41, EDX_ALL, 8,
          BASE | OVRA_CPU_SSE2 | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3 | OVRA_CPU_SSE4 | OVRA_CPU_SSE2FAST |
              OVRA_CPU_FASTSHUFFLE | OVRA_CPU_CACHE64, NO_WARNING },
        /* SSE4.2: no cache flag and no warning, even without a line size */
        { "intel sse4.2", "GenuineIntel", 6, 26, ECX_SSE3 | ECX_SSSE3 | ECX_SSE41 | ECX_SSE42, EDX_ALL, 0,
          BASE | OVRA_CPU_SSE2 | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3 | OVRA_CPU_SSE4 | OVRA_CPU_SSE42 |
              OVRA_CPU_SSE2FAST | OVRA_CPU_FASTSHUFFLE, NO_WARNING },
        { "cyrix", "CyrixInstead", 6, 0, 0, EDX_MMX, 4, OVRA_CPU_MMX | OVRA_CPU_CACHE32, NO_WARNING },
        { "other vendor", "CentaurHauls", 6, 9, ECX_SSE3, EDX_ALL, 8,
          BASE | OVRA_CPU_SSE2 | OVRA_CPU_SSE3, NO_WARNING },
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeCpu f(c.vendor, 10, 0x80000008);
        f.leaf1(c.family, c.model, c.ecx, c.edx, c.clflush);
        std::string log;
        EXPECT_EQ(f.detect(&log), c.expect);
        EXPECT_EQ(log, c.log);
    }
}

/* AMD: the extended leaf adds MMXEXT, the SSE4a speed hints or SSE2Slow, and
 * the misaligned-SSE mode; never a cache flag. */
TEST(CpuDetect, AmdExtendedLeaf)
{
    const uint32_t EXT_MMXEXT = 1u << 22, EXT_SSE4A = 1u << 6, EXT_MISALIGN = 1u << 7;
    struct Case
    {
        const char *name;
        uint32_t max_ext, edx1, ecx1, ext_ecx, ext_edx;
        uint32_t expect;
        int misalign_calls;
    } cases[] = {
        { "sse2 without sse4a", 0x80000008, EDX_ALL, ECX_SSE3, 0, 0,
          BASE | OVRA_CPU_SSE2 | OVRA_CPU_SSE3 | OVRA_CPU_SSE2SLOW, 0 },
        { "sse4a", 0x80000008, EDX_ALL, ECX_SSE3, EXT_SSE4A, 0,
          BASE | OVRA_CPU_SSE2 | OVRA_CPU_SSE3 | 0x10900, 0 },
        { "sse4a and misaligned sse", 0x8000001f, EDX_ALL, ECX_SSE3 | ECX_SSSE3, EXT_SSE4A | EXT_MISALIGN, 0,
          BASE | OVRA_CPU_SSE2 | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3 | 0x10900 | OVRA_CPU_SSEMISALIGN, 1 },
        { "mmx with extensions, no sse", 0x80000001, EDX_MMX, 0, 0, EXT_MMXEXT,
          OVRA_CPU_MMX | OVRA_CPU_MMXEXT, 0 },
        { "no sse2: no speed hint", 0x80000001, EDX_MMX | EDX_SSE, 0, EXT_SSE4A, 0, BASE, 0 },
        { "no extended leaves", 0x80000000, EDX_ALL, 0, EXT_SSE4A | EXT_MISALIGN, EXT_MMXEXT,
          BASE | OVRA_CPU_SSE2, 0 },
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeCpu f("AuthenticAMD", 13, c.max_ext);
        f.leaf1(16, 2, c.ecx1, c.edx1, 8);
        f.leaves[0x80000001] = { 0, 0, c.ext_ecx, c.ext_edx };
        f.leaves[0x80000006] = { 0, 0, 64, 0 };
        std::string log;
        uint32_t cpu = f.detect(&log);
        EXPECT_EQ(cpu, c.expect);
        EXPECT_EQ(cpu & OVRA_CPU_SSE2SLOW && cpu & OVRA_CPU_SSE2FAST, 0u);
        EXPECT_EQ(f.misalign_calls, c.misalign_calls);
        EXPECT_EQ(log, NO_WARNING);
        EXPECT_FALSE(f.asked_for(2));
    }
}

/* Where the line size comes from: leaf 1, else leaf 0x80000006, else the
 * descriptors of leaf 2. */
TEST(CpuDetect, CacheLineSources)
{
    {
        FakeCpu f("GenuineIntel", 10, 0x80000008);
        f.leaf1(6, 15, 0, EDX_ALL, 8);
        f.leaf2 = { { 0x0a000001, 0, 0, 0 } };
        EXPECT_EQ(f.detect() & 3, (uint32_t)OVRA_CPU_CACHE64);
        EXPECT_FALSE(f.asked_for(2));
        EXPECT_FALSE(f.asked_for(0x80000006));
    }
    {
        FakeCpu f("GenuineIntel", 10, 0x80000008);
        f.leaf1(6, 15, 0, EDX_ALL, 0);
        f.leaves[0x80000006] = { 0, 0, 0x01006020, 0 };
        EXPECT_EQ(f.detect() & 3, (uint32_t)OVRA_CPU_CACHE32);
        EXPECT_FALSE(f.asked_for(2));
    }
    {
        /* 0x80000006 is only read when the maximum extended leaf exceeds 0x80000005 */
        FakeCpu f("GenuineIntel", 10, 0x80000005);
        f.leaf1(6, 15, 0, EDX_ALL, 0);
        f.leaves[0x80000006] = { 0, 0, 32, 0 };
        f.leaf2 = { { 0x00000001, 0x0000002c, 0, 0 } };
        EXPECT_EQ(f.detect() & 3, (uint32_t)OVRA_CPU_CACHE64);
        EXPECT_FALSE(f.asked_for(0x80000006));
    }
}

TEST(CpuDetect, Leaf2Descriptors)
{
    struct Case
    {
        const char *name;
        std::vector<Regs> answers;
        uint32_t cache;
        size_t calls;
    } cases[] = {
        { "a 64-byte descriptor in ebx", { { 0x00000001, 0x00002c00, 0, 0 } }, OVRA_CPU_CACHE64, 1 },
        { "a 32-byte descriptor in edx", { { 0x00000001, 0, 0, 0x0a } }, OVRA_CPU_CACHE32, 1 },
        /* the last descriptor that names a size decides */
        { "32 then 64", { { 0x00000a01, 0x2c, 0, 0 } }, OVRA_CPU_CACHE64, 1 },
        { "64 then 32", { { 0x00002c01, 0x0a, 0, 0 } }, OVRA_CPU_CACHE32, 1 },
        /* the count byte (here 0x0a, also a descriptor value) is not a descriptor */
        { "count byte only", { { 0x0000000a, 0, 0, 0 } }, 0, 10 },
        /* a register with bit 31 set holds no descriptors */
        { "invalid register", { { 0x00000001, 0x8000002c, 0, 0 } }, 0, 1 },
        /* null descriptors and unknown bytes in between are skipped */
        { "nulls between", { { 0x00000001, 0x2c000000, 0, 0x00ff0000 } }, OVRA_CPU_CACHE64, 1 },
        { "nulls and unknowns only", { { 0x00b00001, 0x00fe00ff, 0x01, 0 } }, 0, 1 },
        /* several calls: the count comes from the first answer only */
        { "second call", { { 0x00000002, 0, 0, 0 }, { 0x00000001, 0, 0x7c, 0 } }, OVRA_CPU_CACHE64, 2 },
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeCpu f("GenuineIntel", 10, 0x80000004);
        f.leaf1(6, 15, 0, EDX_ALL, 0);
        f.leaf2 = c.answers;
        std::string log;
        uint32_t cpu = f.detect(&log);
        EXPECT_EQ(cpu & (OVRA_CPU_CACHE32 | OVRA_CPU_CACHE64), c.cache);
        EXPECT_EQ(log, c.cache ? NO_WARNING : CACHE_WARNING);
        EXPECT_EQ(f.leaf2_calls, c.calls);
    }
}

/* The running processor: the flags agree with what the compiler's own CPU
 * probe reports. */
TEST(CpuDetect, ThisMachine)
{
    uint32_t cpu = ovra_cpu_detect();
    __builtin_cpu_init();
    EXPECT_EQ(!!(cpu & OVRA_CPU_MMX), !!__builtin_cpu_supports("mmx"));
    EXPECT_EQ(!!(cpu & OVRA_CPU_SSE), !!__builtin_cpu_supports("sse"));
    EXPECT_EQ(!!(cpu & OVRA_CPU_SSSE3), !!__builtin_cpu_supports("ssse3"));
    EXPECT_EQ(!!(cpu & OVRA_CPU_SSE4), !!__builtin_cpu_supports("sse4.1"));
    EXPECT_EQ(!!(cpu & OVRA_CPU_SSE42), !!__builtin_cpu_supports("sse4.2"));
    if (cpu & OVRA_CPU_SSSE3)
    {
        /* no slow-SSE2 model has SSSE3, so SSE2 and SSE3 stay */
        EXPECT_TRUE(cpu & OVRA_CPU_SSE2);
        EXPECT_TRUE(cpu & OVRA_CPU_SSE3);
        EXPECT_TRUE(cpu & OVRA_CPU_SSE2FAST);
    }
    if (cpu & OVRA_CPU_SSE4)
    {
        EXPECT_TRUE(cpu & OVRA_CPU_FASTSHUFFLE);
    }
    EXPECT_EQ(cpu & (OVRA_CPU_ALTIVEC | OVRA_CPU_ARMV6 | OVRA_CPU_NEON | OVRA_CPU_FAST_NEON_MRC |
                     OVRA_CPU_SLOW_MOD4_STACK), 0u);
    if (__builtin_cpu_is("amd"))
    {
        EXPECT_EQ(cpu & (OVRA_CPU_CACHE32 | OVRA_CPU_CACHE64), 0u);
    }
    /* the misaligned-SSE mode is switched on exactly when it is reported */
    EXPECT_EQ(!!(cpu & OVRA_CPU_SSEMISALIGN), !!(_mm_getcsr() & 0x20000));
}

TEST(CpuDetect, RawCpuidMatchesCompilerIntrinsic)
{
    uint32_t a, b, c, d;
    unsigned int ea, eb, ec, ed;
    ovra_cpu_cpuid(0, &a, &b, &c, &d);
    __cpuid(0, ea, eb, ec, ed);
    EXPECT_EQ(a, ea);
    EXPECT_EQ(b, eb);
    EXPECT_EQ(c, ec);
    EXPECT_EQ(d, ed);
    ovra_cpu_emms();
}

/* The names table: the order, the implied masks and the terminating row. */
TEST(CpuNames, Table)
{
    struct { const char *name; uint32_t mask; } expect[] = {
        { "Altivec", 0x4 },       { "MMX2", 0x18 },         { "MMXEXT", 0x18 },
        { "SSE2Slow", 0xF8 },     { "SSE2", 0x78 },         { "SSE2Fast", 0x178 },
        { "SSE3", 0x278 },        { "SSSE3", 0x678 },       { "FastShuffle", 0x878 },
        { "SSE4.1", 0x2678 },     { "SSE4.2", 0x6678 },     { "Cache32", 0x1 },
        { "Cache64", 0x2 },       { "SSEMisalign", 0x8000 }, { "LZCNT", 0x10000 },
        { "Slow_mod4_stack", 0x1000 }, { "ARMv6", 0x20000 }, { "NEON", 0x40000 },
        { "Fast_NEON_MRC", 0x80000 },
    };
    size_t n = sizeof(expect) / sizeof(expect[0]);
    for (size_t i = 0; i < n; i++)
    {
        EXPECT_STREQ(ovra_cpu_names[i].name, expect[i].name) << i;
        EXPECT_EQ(ovra_cpu_names[i].flags, expect[i].mask) << expect[i].name;
        /* NUL-padded to the full 16 characters */
        for (size_t k = strlen(expect[i].name); k < sizeof(ovra_cpu_names[i].name); k++)
            EXPECT_EQ(ovra_cpu_names[i].name[k], 0);
    }
    EXPECT_EQ(ovra_cpu_names[n].name[0], 0);
    EXPECT_EQ(ovra_cpu_names[n].flags, 0u);
    EXPECT_EQ(sizeof(ovra_cpu_names[0].name), 16u);
}

}

/* Switching on the misaligned-SSE mode must never set MXCSR's reserved bit
 * on a processor that lacks the mode (that faults): a flag word forced by the
 * user reaches every worker thread. */
TEST(CpuMisalign, ModeIsSwitchedOnOnlyWhereItExists)
{
    uint32_t a, b, c, d;
    ovra_cpu_cpuid(0x80000000, &a, &b, &c, &d);
    bool has_mode = false;
    if (a >= 0x80000001)
    {
        ovra_cpu_cpuid(0x80000001, &a, &b, &c, &d);
        has_mode = (c & 0x80) != 0;
    }
    unsigned int saved = _mm_getcsr();
    ovra_cpu_mask_misalign();
    unsigned int now = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ((now & 0x20000) != 0, has_mode);
    EXPECT_EQ(now & ~0x20000u, saved & ~0x20000u);
}
