/* cpu.cpp: CPU detection and capability flags. */
#include "common/common.h"

#include <cpuid.h>
#include <mmintrin.h>
#include <xmmintrin.h>

// Builds a word of capability flags from the answers CPUID gives. ovra_cpu_detect wraps the
// running processor's CPUID and MXCSR helpers in a probe and passes it to ovra_cpu_detect_probe,
// which does the decoding and reaches the processor only through that probe. Flags accumulate in
// order: basic features, vendor corrections, then the cache line size, a step that depends on the
// SSE4.2 flag the earlier ones leave. Detection can also change state, since finding the
// misaligned-SSE mode on an AMD processor switches it on for the calling thread.
const ovra_cpu_name_t ovra_cpu_names[] = {
    { "Altivec",         OVRA_CPU_ALTIVEC },
    { "MMX2",            OVRA_CPU_MMX | OVRA_CPU_MMXEXT },
    { "MMXEXT",          OVRA_CPU_MMX | OVRA_CPU_MMXEXT },
    { "SSE2Slow",        OVRA_CPU_MMX | OVRA_CPU_MMXEXT | OVRA_CPU_SSE | OVRA_CPU_SSE2 | OVRA_CPU_SSE2SLOW },
    { "SSE2",            OVRA_CPU_MMX | OVRA_CPU_MMXEXT | OVRA_CPU_SSE | OVRA_CPU_SSE2 },
    { "SSE2Fast",        OVRA_CPU_MMX | OVRA_CPU_MMXEXT | OVRA_CPU_SSE | OVRA_CPU_SSE2 | OVRA_CPU_SSE2FAST },
    { "SSE3",            OVRA_CPU_MMX | OVRA_CPU_MMXEXT | OVRA_CPU_SSE | OVRA_CPU_SSE2 | OVRA_CPU_SSE3 },
    { "SSSE3",           OVRA_CPU_MMX | OVRA_CPU_MMXEXT | OVRA_CPU_SSE | OVRA_CPU_SSE2 | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3 },
    { "FastShuffle",     OVRA_CPU_MMX | OVRA_CPU_MMXEXT | OVRA_CPU_SSE | OVRA_CPU_SSE2 | OVRA_CPU_FASTSHUFFLE },
    { "SSE4.1",          OVRA_CPU_MMX | OVRA_CPU_MMXEXT | OVRA_CPU_SSE | OVRA_CPU_SSE2 | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3 | OVRA_CPU_SSE4 },
    { "SSE4.2",          OVRA_CPU_MMX | OVRA_CPU_MMXEXT | OVRA_CPU_SSE | OVRA_CPU_SSE2 | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3 | OVRA_CPU_SSE4 | OVRA_CPU_SSE42 },
    { "Cache32",         OVRA_CPU_CACHE32 },
    { "Cache64",         OVRA_CPU_CACHE64 },
    { "SSEMisalign",     OVRA_CPU_SSEMISALIGN },
    { "LZCNT",           OVRA_CPU_LZCNT },
    { "Slow_mod4_stack", OVRA_CPU_SLOW_MOD4_STACK },
    { "ARMv6",           OVRA_CPU_ARMV6 },
    { "NEON",            OVRA_CPU_NEON },
    { "Fast_NEON_MRC",   OVRA_CPU_FAST_NEON_MRC },
    { "",                0 },
};

void ovra_cpu_cpuid(uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx)
{
    unsigned int a, b, c, d;
    // Some leaves read ECX as a sub-leaf index, so it is set to 0 instead of keeping whatever the
    // register held.
    __cpuid_count(op, 0, a, b, c, d);
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
}

void ovra_cpu_emms(void)
{
    // MMX registers share storage with the x87 stack; without this, later x87 code would find the
    // stack marked as in use.
    _mm_empty();
}

/* The misaligned-SSE mode bit of MXCSR exists only on processors that report
 * the mode (extended leaf 0x80000001, ECX bit 7); elsewhere the bit is
 * reserved and setting it faults.  A flag word forced by the user must not
 * crash the threads that honour it, so the mode is switched on only where it
 * exists. */
static int misalign_supported(void)
{
    // A function-local static is initialised once even when threads race, so CPUID runs on the
    // first call only.
    static const int supported = [] {
        unsigned int a, b, c, d;
        // The highest extended leaf is checked first, because a leaf beyond it can answer with
        // unrelated data.
        if (!__get_cpuid(0x80000000, &a, &b, &c, &d) || a < 0x80000001)
            return 0;
        __cpuid(0x80000001, a, b, c, d);
        return (c & 0x80) ? 1 : 0;
    }();
    return supported;
}

void ovra_cpu_mask_misalign(void)
{
    // The bit is ORed in so that the thread's rounding mode and exception masks survive.
    if (misalign_supported())
        _mm_setcsr(_mm_getcsr() | 0x20000);
}

/* Cache descriptors of CPUID leaf 2 that name a line size. */
static const uint8_t cache32_ids[] = { 0x0a, 0x0c, 0x41, 0x42, 0x43, 0x44, 0x45, 0x82, 0x83, 0x84, 0x85 };
static const uint8_t cache64_ids[] = { 0x22, 0x23, 0x25, 0x29, 0x2c, 0x46, 0x47, 0x49, 0x60, 0x66, 0x67,
                                       0x68, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7f, 0x86, 0x87 };

static int in_list(uint8_t id, const uint8_t *list, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (list[i] == id)
            return 1;
    return 0;
}

uint32_t ovra_cpu_detect_probe(const ovra_cpu_probe_t *probe)
{
    uint32_t cpu = 0;
    uint32_t eax, ebx, ecx, edx;
    uint32_t max_basic, max_extended;
    // Twelve vendor bytes plus a terminator, so strcmp can be used on it.
    char vendor[13] = { 0 };

#define CPUID(op) probe->cpuid(probe->opaque, (op), &eax, &ebx, &ecx, &edx)

    CPUID(0);
    max_basic = eax;
    // The vendor string comes in the order EBX, EDX, ECX: "Genu", "ineI", "ntel".
    memcpy(vendor + 0, &ebx, 4);
    memcpy(vendor + 4, &edx, 4);
    memcpy(vendor + 8, &ecx, 4);
    if (max_basic == 0)
        return 0;

    CPUID(1);
    // Without MMX the result is 0, whatever the other feature bits say.
    if (!(edx & 0x00800000))
        return 0;
    cpu = OVRA_CPU_MMX;
    if (edx & 0x02000000)
        cpu |= OVRA_CPU_MMXEXT | OVRA_CPU_SSE;
    if (edx & 0x04000000)
        cpu |= OVRA_CPU_SSE2;
    if (ecx & 0x00000001)
        cpu |= OVRA_CPU_SSE3;
    if (ecx & 0x00000200)
        cpu |= OVRA_CPU_SSSE3;
    if (ecx & 0x00080000)
        cpu |= OVRA_CPU_SSE4;
    if (ecx & 0x00100000)
        cpu |= OVRA_CPU_SSE42;

    // Speed flags are inferred from newer instruction sets here; the Intel step below withdraws
    // them for some models.
    if (cpu & OVRA_CPU_SSSE3)
        cpu |= OVRA_CPU_SSE2FAST;
    if (cpu & OVRA_CPU_SSE4)
        cpu |= OVRA_CPU_FASTSHUFFLE;

    CPUID(0x80000000);
    max_extended = eax;

    if (!strcmp(vendor, "AuthenticAMD") && max_extended > 0x80000000)
    {
        CPUID(0x80000001);
        // This bit reports AMD's own MMX extensions, so MMXEXT can be set even where SSE was
        // absent above.
        if (edx & 0x00400000)
            cpu |= OVRA_CPU_MMXEXT;
        if (cpu & OVRA_CPU_SSE2)
        {
            if (ecx & 0x00000040) /* SSE4a */
                cpu |= OVRA_CPU_SSE2FAST | OVRA_CPU_FASTSHUFFLE | OVRA_CPU_LZCNT;
            else
                cpu |= OVRA_CPU_SSE2SLOW;
        }
        if (ecx & 0x00000080) /* misaligned SSE */
        {
            cpu |= OVRA_CPU_SSEMISALIGN;
            if (probe->mask_misalign)
                probe->mask_misalign(probe->opaque);
        }
    }

    if (!strcmp(vendor, "GenuineIntel"))
    {
        // Leaf 1 is read again because the extended leaf query overwrote eax.
        CPUID(1);
        // The extended fields are added to the base ones. For eax 0x6D8 this gives family 6, model
        // 13; for 0x106A5 it gives family 6, model 10 + 16 = 26.
        int family = ((eax >> 8) & 0xf) + ((eax >> 20) & 0xff);
        int model = ((eax >> 4) & 0xf) + ((eax >> 12) & 0xf0);
        if (family == 6 && (model == 9 || model == 13 || model == 14))
        {
            /* These processors run SSE2 slowly.  None of them has SSSE3 or
             * SSE4.1; an answer that claims so is inconsistent, and the
             * flags that rest on them go with them. */
            cpu &= ~(OVRA_CPU_SSE2 | OVRA_CPU_SSE3);
            cpu &= ~(OVRA_CPU_SSSE3 | OVRA_CPU_SSE4 | OVRA_CPU_SSE42 | OVRA_CPU_SSE2FAST | OVRA_CPU_FASTSHUFFLE);
        }
    }

    if ((!strcmp(vendor, "GenuineIntel") || !strcmp(vendor, "CyrixInstead")) && !(cpu & OVRA_CPU_SSE42))
    {
        /* The cache line size. */
        int cache;
        CPUID(1);
        // The field counts units of 8 bytes, so 8 means a 64-byte line.
        cache = ((ebx >> 8) & 0xff) * 8;
        if (!cache && max_extended > 0x80000005)
        {
            CPUID(0x80000006);
            cache = ecx & 0xff;
        }
        if (!cache)
        {
            // Leaf 2 is asked at least once; the low byte of its first answer then says how many
            // times to ask in total.
            uint32_t max = 1;
            for (uint32_t i = 0; i < max; i++)
            {
                CPUID(2);
                if (i == 0)
                    max = eax & 0xff;
                // The low byte of EAX is that count, not a descriptor, so it is masked out.
                uint32_t regs[4] = { eax & 0xffffff00u, ebx, ecx, edx };
                for (int j = 0; j < 4; j++)
                {
                    // A set top bit means the register holds no valid descriptors.
                    if (regs[j] & 0x80000000u)
                        continue;
                    for (uint32_t r = regs[j]; r; r >>= 8)
                    {
                        uint8_t id = r & 0xff;
                        // sizeof equals the entry count only because the lists hold single bytes.
                        // When several descriptors match, the last one decides.
                        if (in_list(id, cache32_ids, sizeof(cache32_ids)))
                            cache = 32;
                        if (in_list(id, cache64_ids, sizeof(cache64_ids)))
                            cache = 64;
                    }
                }
            }
        }

        // Only 32 and 64 have a flag; a 128-byte line, for example, also ends in the warning.
        if (cache == 32)
            cpu |= OVRA_CPU_CACHE32;
        else if (cache == 64)
            cpu |= OVRA_CPU_CACHE64;
        else
            ovra_log(NULL, OVRA_LOG_WARNING, "unable to determine cacheline size\n");
    }
#undef CPUID

    return cpu;
}

static void real_cpuid(void *opaque, uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx)
{
    (void)opaque;
    ovra_cpu_cpuid(op, eax, ebx, ecx, edx);
}

static void real_mask_misalign(void *opaque)
{
    (void)opaque;
    ovra_cpu_mask_misalign();
}

uint32_t ovra_cpu_detect(void)
{
    // The adapters ignore opaque, so NULL is enough.
    const ovra_cpu_probe_t probe = { NULL, real_cpuid, real_mask_misalign };
    return ovra_cpu_detect_probe(&probe);
}
