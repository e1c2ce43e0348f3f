/* dct_init.cpp: SIMD rungs of the transform and scan tables. */
#include "common/x86/init.h"

/* No SIMD form is built yet: every rung installs nothing. */
void ovra_dct_init_x86(uint32_t cpu, ovra_dct_functions_t *dctf)
{
    (void)dctf;

    if (cpu & OVRA_CPU_MMX)
    {
        /* sub4x4_dct, add4x4_idct, sub8x8_dct_dc, add8x8_idct_dc,
         * add16x16_idct_dc, dct4x4dc, idct4x4dc: MMX */
    }
    if (cpu & OVRA_CPU_SSE2)
    {
        /* sub8x8_dct, sub8x8_dct_dc, add8x8_idct, sub16x16_dct,
         * add16x16_idct, add16x16_idct_dc, sub8x8_dct8, add8x8_idct8,
         * sub16x16_dct8, add16x16_idct8: SSE2 */
    }
    if (cpu & OVRA_CPU_SSSE3)
    {
        /* sub4x4_dct, sub8x8_dct, add8x8_idct_dc, sub16x16_dct,
         * add16x16_idct_dc, sub8x8_dct8, sub16x16_dct8: SSSE3 */
    }
    if (cpu & OVRA_CPU_SSE4)
    {
        /* add4x4_idct: SSE4.1 */
    }
}

void ovra_zigzag_init_x86(uint32_t cpu, ovra_zigzag_functions_t *pf, int b_field)
{
    (void)pf;

    if (!b_field)
    {
        if (cpu & OVRA_CPU_MMX)
        {
            /* scan_4x4: zigzag_scan_4x4_frame_mmx */
        }
        if (cpu & OVRA_CPU_MMXEXT)
        {
            /* scan_8x8: zigzag_scan_8x8_frame_mmx2 */
        }
        if (cpu & OVRA_CPU_SSE2FAST)
        {
            /* scan_8x8: zigzag_scan_8x8_frame_sse2 */
        }
        if (cpu & OVRA_CPU_SSSE3)
        {
            /* sub_4x4, sub_4x4ac, scan_8x8: SSSE3 frame forms */
            if (cpu & OVRA_CPU_FASTSHUFFLE)
            {
                /* scan_4x4: zigzag_scan_4x4_frame_ssse3 */
            }
        }
    }
    else
    {
        if (cpu & OVRA_CPU_MMXEXT)
        {
            /* scan_4x4, scan_8x8: MMX2 field forms */
        }
        if (cpu & OVRA_CPU_SSSE3)
        {
            /* sub_4x4, sub_4x4ac: SSSE3 field forms */
        }
    }

    /* interleave_8x8_cavlc, frame and field alike */
    if (cpu & OVRA_CPU_FASTSHUFFLE)
    {
        /* zigzag_interleave_8x8_cavlc_sse2 */
    }
    else if (cpu & OVRA_CPU_MMX)
    {
        /* zigzag_interleave_8x8_cavlc_mmx */
    }
}
