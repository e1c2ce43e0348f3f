/* pixel_init.cpp: SIMD rungs of the pixel metric table. */
#include "common/x86/init.h"

/* Rungs in order; each names the entries its forms replace.  "all seven"
 * is PIXEL_16x16 .. PIXEL_4x4.  No SIMD form is built yet: every rung
 * installs nothing and the portable forms stay. */
void ovra_pixel_init_x86(uint32_t cpu, ovra_pixel_functions_t *pf)
{
    (void)pf;

    if (cpu & OVRA_CPU_MMX)
    {
        /* 1: ssd all seven, MMX */
    }
    if (cpu & OVRA_CPU_MMXEXT)
    {
        /* 2: sad, sad_aligned, sad_x3, sad_x4, satd, satd_x3, satd_x4 all
         * seven; hadamard_ac all four; esa_filter 16x16, 16x8, 8x8;
         * var 16x16, 8x8: MMX2 */
        if (cpu & OVRA_CPU_CACHE64)
        {
            /* 2a: sad 8x16, 8x8, 8x4; sad_x3, sad_x4 8x16, 8x8: cache-line MMX2 */
        }
        /* 2b: intra_satd_x3 / intra_sad_x3 of 16x16, 8x8c and 4x4: MMX2 */
    }
    if (cpu & OVRA_CPU_SSE2)
    {
        /* 3: ssd 16x16 .. 8x4; sad_aligned 16x16, 16x8; var 16x16;
         * ssim_sums_4x4x2; ssim_combine_4; satd8 16x16, 8x8; var_diff_8x8: SSE2 */
    }
    if ((cpu & OVRA_CPU_SSE2) && !(cpu & OVRA_CPU_SSE2SLOW))
    {
        /* 4: sad, sad_x3, sad_x4 16x16, 16x8; satd, satd_x3, satd_x4
         * 16x16 .. 4x8; esa_filter 16x16, 16x8, 8x8; var 8x8;
         * intra_sad_x3_16x16: SSE2 */
        if (!(cpu & OVRA_CPU_SLOW_MOD4_STACK))
        {
            /* 4a: hadamard_ac all four: SSE2 */
        }
        if (cpu & OVRA_CPU_CACHE64)
        {
            /* 4b: ssd 16x16, 16x8: SSE2 no-shuffle */
            if (cpu & OVRA_CPU_SSE2FAST)
            {
                /* 4c: sad_x3 8x16, sad_x4 8x16: cache-line SSE2 */
            }
        }
        if (cpu & OVRA_CPU_SSEMISALIGN)
        {
            /* 4d: sad_x3, sad_x4 16x16, 16x8: SSE2 misaligned */
        }
    }
    if ((cpu & OVRA_CPU_SSE2FAST) && !(cpu & OVRA_CPU_CACHE64))
    {
        /* 5: sad and sad_aligned 8x16; sad_x3, sad_x4 8x16, 8x8, 8x4: SSE2 */
    }
    if ((cpu & OVRA_CPU_SSE3) && (cpu & OVRA_CPU_CACHE64))
    {
        /* 6: sad, sad_x3, sad_x4 16x16, 16x8: SSE3 */
    }
    if (cpu & OVRA_CPU_SSSE3)
    {
        /* 7: ssd all seven; satd, satd_x3, satd_x4 all seven; esa_filter
         * 16x16, 16x8, 8x8; satd8 16x16, 8x8; intra_satd_x3_16x16,
         * intra_sad_x3_16x16, intra_satd_x3_8x8c, intra_sad_x3_8x8c,
         * intra_satd_x3_4x4; var_diff_8x8: SSSE3 */
        if (!(cpu & OVRA_CPU_SLOW_MOD4_STACK))
        {
            /* 7a: hadamard_ac all four: SSSE3 */
        }
        if (cpu & OVRA_CPU_CACHE64)
        {
            /* 7b: sad, sad_x3, sad_x4 16x16, 16x8: cache-line SSSE3 */
        }
        if (!(cpu & OVRA_CPU_FASTSHUFFLE))
        {
            /* 7c: ssd 16x16 .. 8x4: SSE2 no-shuffle */
        }
    }
    if (cpu & OVRA_CPU_SSE4)
    {
        /* 8: satd, satd_x3, satd_x4 all seven; satd8 16x16, 8x8: SSE4.1 */
        if (!(cpu & OVRA_CPU_SLOW_MOD4_STACK))
        {
            /* 8a: hadamard_ac all four: SSE4.1 */
        }
    }
}
