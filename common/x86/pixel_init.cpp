/* pixel_init.cpp: SIMD rungs of the pixel metric table. */
#include "common/x86/init.h"
#include "common/x86/pixel.h"

/* Installs ovra_<name> under <name>. */
#define SET(slot, name) OVRA_SET_KERNEL_NAMED(slot, ovra_##name, #name)
/* kind_WxH_isa into the entries of slot: the 16-wide two, the four of
 * hadamard_ac, the first five, six or all seven */
#define SET16(slot, kind, isa) \
    do { \
        SET((slot)[PIXEL_16x16], kind##_16x16_##isa); \
        SET((slot)[PIXEL_16x8], kind##_16x8_##isa); \
    } while (0)
// The installers nest, each adding entries to the smaller one. Entries outside the chosen set are
// not touched and keep what an earlier rung put there, which is how the rungs mix instruction sets
// within one array.
#define SET4(slot, kind, isa) \
    do { \
        SET16(slot, kind, isa); \
        SET((slot)[PIXEL_8x16], kind##_8x16_##isa); \
        SET((slot)[PIXEL_8x8], kind##_8x8_##isa); \
    } while (0)
#define SET5(slot, kind, isa) \
    do { \
        SET4(slot, kind, isa); \
        SET((slot)[PIXEL_8x4], kind##_8x4_##isa); \
    } while (0)
#define SET6(slot, kind, isa) \
    do { \
        SET5(slot, kind, isa); \
        SET((slot)[PIXEL_4x8], kind##_4x8_##isa); \
    } while (0)
#define SET7(slot, kind, isa) \
    do { \
        SET6(slot, kind, isa); \
        SET((slot)[PIXEL_4x4], kind##_4x4_##isa); \
    } while (0)
// The digit in an ads name is not a block size: ads4 serves 16x16, ads2 serves 16x8 and ads1
// serves 8x8. Other esa_filter entries are left alone.
#define SET_ADS(pf, isa) \
    do { \
        SET((pf)->esa_filter[PIXEL_16x16], pixel_ads4_##isa); \
        SET((pf)->esa_filter[PIXEL_16x8], pixel_ads2_##isa); \
        SET((pf)->esa_filter[PIXEL_8x8], pixel_ads1_##isa); \
    } while (0)

/* Rungs in order, a later installation replacing an earlier one.  Each
 * rung tests only the flags it names: a flag word with a capability but
 * without those it normally implies is taken as it is.  The one exception
 * is the intra three-mode slots, which stay empty without MMX2 whatever
 * else the word holds (their callers fall back to one mode at a time). */
void ovra_pixel_init_x86(uint32_t cpu, ovra_pixel_functions_t *pf)
{
    if (cpu & OVRA_CPU_MMX)
    {
        /* 1 */
        SET7(pf->ssd, pixel_ssd, mmx);
    }
    if (cpu & OVRA_CPU_MMXEXT)
    {
        /* 2 */
        SET7(pf->sad, pixel_sad, mmx2);
        // The plain SAD has no alignment demand, so it can fill the aligned slots too. Rung 3
        // later replaces just the 16-wide pair.
        SET7(pf->sad_aligned, pixel_sad, mmx2);
        SET7(pf->sad_x3, pixel_sad_x3, mmx2);
        SET7(pf->sad_x4, pixel_sad_x4, mmx2);
        SET7(pf->satd, pixel_satd, mmx2);
        SET7(pf->satd_x3, pixel_satd_x3, mmx2);
        SET7(pf->satd_x4, pixel_satd_x4, mmx2);
        SET4(pf->hadamard_ac, pixel_hadamard_ac, mmx2);
        SET_ADS(pf, mmx2);
        SET(pf->var[PIXEL_16x16], pixel_var_16x16_mmx2);
        SET(pf->var[PIXEL_8x8], pixel_var_8x8_mmx2);
        // Must follow the SET7 lines above, which would otherwise overwrite these forms.
        // sad_aligned keeps the plain kernels, and 8x4 has a cache-line form for the single SAD
        // only.
        if (cpu & OVRA_CPU_CACHE64)
        {
            /* 2a */
            SET(pf->sad[PIXEL_8x16], pixel_sad_8x16_cache64_mmx2);
            SET(pf->sad[PIXEL_8x8], pixel_sad_8x8_cache64_mmx2);
            SET(pf->sad[PIXEL_8x4], pixel_sad_8x4_cache64_mmx2);
            SET(pf->sad_x3[PIXEL_8x16], pixel_sad_x3_8x16_cache64_mmx2);
            SET(pf->sad_x3[PIXEL_8x8], pixel_sad_x3_8x8_cache64_mmx2);
            SET(pf->sad_x4[PIXEL_8x16], pixel_sad_x4_8x16_cache64_mmx2);
            SET(pf->sad_x4[PIXEL_8x8], pixel_sad_x4_8x8_cache64_mmx2);
        }
        /* 2b */
        SET(pf->intra_satd_x3_16x16, pixel_intra_satd_x3_16x16_mmx2);
        SET(pf->intra_sad_x3_16x16, pixel_intra_sad_x3_16x16_mmx2);
        SET(pf->intra_satd_x3_8x8c, pixel_intra_satd_x3_8x8c_mmx2);
        SET(pf->intra_sad_x3_8x8c, pixel_intra_sad_x3_8x8c_mmx2);
        SET(pf->intra_satd_x3_4x4, pixel_intra_satd_x3_4x4_mmx2);
        SET(pf->intra_sad_x3_4x4, pixel_intra_sad_x3_4x4_mmx2);
    }
    // These go in even when SSE2SLOW is set. On such a word the 16-wide sad entries stay MMX2
    // while sad_aligned moves to SSE2, unless a later rung changes them.
    if (cpu & OVRA_CPU_SSE2)
    {
        /* 3 */
        SET5(pf->ssd, pixel_ssd, sse2);
        SET(pf->sad_aligned[PIXEL_16x16], pixel_sad_aligned_16x16_sse2);
        SET(pf->sad_aligned[PIXEL_16x8], pixel_sad_aligned_16x8_sse2);
        SET(pf->var[PIXEL_16x16], pixel_var_16x16_sse2);
        SET(pf->ssim_sums_4x4x2, pixel_ssim_sums_4x4x2_sse2);
        SET(pf->ssim_combine_4, pixel_ssim_combine_4_sse2);
        SET(pf->satd8[PIXEL_16x16], pixel_satd8_16x16_sse2);
        SET(pf->satd8[PIXEL_8x8], pixel_satd8_8x8_sse2);
        SET(pf->var_diff_8x8, pixel_var_diff_8x8_sse2);
    }
    if ((cpu & OVRA_CPU_SSE2) && !(cpu & OVRA_CPU_SSE2SLOW))
    {
        /* 4 */
        SET16(pf->sad, pixel_sad, sse2);
        SET16(pf->sad_x3, pixel_sad_x3, sse2);
        SET16(pf->sad_x4, pixel_sad_x4, sse2);
        SET6(pf->satd, pixel_satd, sse2);
        SET6(pf->satd_x3, pixel_satd_x3, sse2);
        SET6(pf->satd_x4, pixel_satd_x4, sse2);
        SET_ADS(pf, sse2);
        SET(pf->var[PIXEL_8x8], pixel_var_8x8_sse2);
        // Keeps the intra slot empty without MMX2; rung 7 repeats the test for its own intra
        // forms.
        if (cpu & OVRA_CPU_MMXEXT)
            SET(pf->intra_sad_x3_16x16, pixel_intra_sad_x3_16x16_sse2);
        // The same test guards 7a and 8a, so a word with this flag keeps the MMX2 hadamard_ac
        // forms to the end, even with SSE4.
        if (!(cpu & OVRA_CPU_SLOW_MOD4_STACK))
        {
            /* 4a */
            SET4(pf->hadamard_ac, pixel_hadamard_ac, sse2);
        }
        if (cpu & OVRA_CPU_CACHE64)
        {
            /* 4b */
            SET16(pf->ssd, pixel_ssd, sse2_noshuffle);
            // 4c and rung 5 are exclusive through CACHE64. The SSE2 cache-line forms go into the
            // 8x16 multi-candidate slots here, while 8x8 keeps the MMX2 cache-line forms from 2a.
            if (cpu & OVRA_CPU_SSE2FAST)
            {
                /* 4c */
                SET(pf->sad_x3[PIXEL_8x16], pixel_sad_x3_8x16_cache64_sse2);
                SET(pf->sad_x4[PIXEL_8x16], pixel_sad_x4_8x16_cache64_sse2);
            }
        }
        // Replaces the 16-wide x3 and x4 forms set at the top of this rung. Rungs 6 and 7b write
        // the same slots, so with CACHE64 plus SSE3 or SSSE3 these do not survive.
        if (cpu & OVRA_CPU_SSEMISALIGN)
        {
            /* 4d */
            SET16(pf->sad_x3, pixel_sad_x3, sse2_misalign);
            SET16(pf->sad_x4, pixel_sad_x4, sse2_misalign);
        }
    }
    // Tests SSE2FAST alone, not SSE2 or SSE2SLOW. The CACHE64 test is what stops the plain 8-wide
    // forms from overwriting the cache-line ones of 2a and 4c.
    if ((cpu & OVRA_CPU_SSE2FAST) && !(cpu & OVRA_CPU_CACHE64))
    {
        /* 5 */
        SET(pf->sad[PIXEL_8x16], pixel_sad_8x16_sse2);
        SET(pf->sad_aligned[PIXEL_8x16], pixel_sad_8x16_sse2);
        SET(pf->sad_x3[PIXEL_8x16], pixel_sad_x3_8x16_sse2);
        SET(pf->sad_x3[PIXEL_8x8], pixel_sad_x3_8x8_sse2);
        SET(pf->sad_x3[PIXEL_8x4], pixel_sad_x3_8x4_sse2);
        SET(pf->sad_x4[PIXEL_8x16], pixel_sad_x4_8x16_sse2);
        SET(pf->sad_x4[PIXEL_8x8], pixel_sad_x4_8x8_sse2);
        SET(pf->sad_x4[PIXEL_8x4], pixel_sad_x4_8x4_sse2);
    }
    // Not tied to SSE2SLOW, so a slow-SSE2 word still gets these 16-wide forms. If SSSE3 is also
    // set, 7b replaces every one of them.
    if ((cpu & OVRA_CPU_SSE3) && (cpu & OVRA_CPU_CACHE64))
    {
        /* 6 */
        SET16(pf->sad, pixel_sad, sse3);
        SET16(pf->sad_x3, pixel_sad_x3, sse3);
        SET16(pf->sad_x4, pixel_sad_x4, sse3);
    }
    if (cpu & OVRA_CPU_SSSE3)
    {
        /* 7 */
        SET7(pf->ssd, pixel_ssd, ssse3);
        // Covers 4x4 as well, which the SSE2 rung left to MMX2.
        SET7(pf->satd, pixel_satd, ssse3);
        SET7(pf->satd_x3, pixel_satd_x3, ssse3);
        SET7(pf->satd_x4, pixel_satd_x4, ssse3);
        SET_ADS(pf, ssse3);
        SET(pf->satd8[PIXEL_16x16], pixel_satd8_16x16_ssse3);
        SET(pf->satd8[PIXEL_8x8], pixel_satd8_8x8_ssse3);
        if (cpu & OVRA_CPU_MMXEXT)
        {
            SET(pf->intra_satd_x3_16x16, pixel_intra_satd_x3_16x16_ssse3);
            SET(pf->intra_sad_x3_16x16, pixel_intra_sad_x3_16x16_ssse3);
            SET(pf->intra_satd_x3_8x8c, pixel_intra_satd_x3_8x8c_ssse3);
            SET(pf->intra_sad_x3_8x8c, pixel_intra_sad_x3_8x8c_ssse3);
            SET(pf->intra_satd_x3_4x4, pixel_intra_satd_x3_4x4_ssse3);
        }
        SET(pf->var_diff_8x8, pixel_var_diff_8x8_ssse3);
        if (!(cpu & OVRA_CPU_SLOW_MOD4_STACK))
        {
            /* 7a */
            SET4(pf->hadamard_ac, pixel_hadamard_ac, ssse3);
        }
        // Has to come after rung 6, since both write the 16-wide sad, sad_x3 and sad_x4 entries
        // and the last one stays. With SSE3, SSSE3 and CACHE64 set, sad[PIXEL_16x16] goes from
        // sse3 to cache64_ssse3.
        if (cpu & OVRA_CPU_CACHE64)
        {
            /* 7b */
            SET16(pf->sad, pixel_sad, cache64_ssse3);
            SET16(pf->sad_x3, pixel_sad_x3, cache64_ssse3);
            SET16(pf->sad_x4, pixel_sad_x4, cache64_ssse3);
        }
        // Takes back part of the SET7 on ssd at the top of this rung, so it must stay below it.
        // Without FASTSHUFFLE the sizes from 16x16 to 8x4 end as sse2_noshuffle, while 4x8 and 4x4
        // remain ssse3.
        if (!(cpu & OVRA_CPU_FASTSHUFFLE))
        {
            /* 7c */
            SET5(pf->ssd, pixel_ssd, sse2_noshuffle);
        }
    }
    // Only the Hadamard-based slots change here. The ssd, esa_filter, var_diff_8x8 and intra
    // entries keep whatever the earlier rungs installed, so no MMX2 test is needed.
    if (cpu & OVRA_CPU_SSE4)
    {
        /* 8 */
        SET7(pf->satd, pixel_satd, sse4);
        SET7(pf->satd_x3, pixel_satd_x3, sse4);
        SET7(pf->satd_x4, pixel_satd_x4, sse4);
        SET(pf->satd8[PIXEL_16x16], pixel_satd8_16x16_sse4);
        SET(pf->satd8[PIXEL_8x8], pixel_satd8_8x8_sse4);
        if (!(cpu & OVRA_CPU_SLOW_MOD4_STACK))
        {
            /* 8a */
            SET4(pf->hadamard_ac, pixel_hadamard_ac, sse4);
        }
    }
}
