/* dct_init.cpp: SIMD rungs of the transform and scan tables. */
#include "common/x86/init.h"
#include "common/x86/dct.h"

// Picks SIMD kernels for the transform and scan tables from the bits of the CPU flag word. Both
// setups test the older instruction sets before the newer ones and overwrite slots as they go, so
// the order of the tests decides which kernel remains. A slot that matches no set flag keeps
// whatever the caller stored in it, which is why the tables must be filled before these calls. The
// scan setup also splits on b_field, because frame and field blocks are read in different orders.
void ovra_dct_init_x86(uint32_t cpu, ovra_dct_functions_t *dctf)
{
    if (cpu & OVRA_CPU_MMX)
    {
        OVRA_SET_KERNEL(dctf->sub4x4_dct, sub4x4_dct_mmx);
        OVRA_SET_KERNEL(dctf->add4x4_idct, add4x4_idct_mmx);
        OVRA_SET_KERNEL(dctf->sub8x8_dct_dc, sub8x8_dct_dc_mmx);
        OVRA_SET_KERNEL(dctf->add8x8_idct_dc, add8x8_idct_dc_mmx);
        OVRA_SET_KERNEL(dctf->add16x16_idct_dc, add16x16_idct_dc_mmx);
        OVRA_SET_KERNEL(dctf->dct4x4dc, dct4x4dc_mmx);
        OVRA_SET_KERNEL(dctf->idct4x4dc, idct4x4dc_mmx);
    }
    // With MMX and SSE2 both set, sub8x8_dct_dc ends as the SSE2 form, while add8x8_idct_dc keeps
    // its MMX form until the SSSE3 rung replaces it.
    if (cpu & OVRA_CPU_SSE2)
    {
        OVRA_SET_KERNEL(dctf->sub8x8_dct, sub8x8_dct_sse2);
        OVRA_SET_KERNEL(dctf->sub8x8_dct_dc, sub8x8_dct_dc_sse2);
        OVRA_SET_KERNEL(dctf->add8x8_idct, add8x8_idct_sse2);
        OVRA_SET_KERNEL(dctf->sub16x16_dct, sub16x16_dct_sse2);
        OVRA_SET_KERNEL(dctf->add16x16_idct, add16x16_idct_sse2);
        OVRA_SET_KERNEL(dctf->add16x16_idct_dc, add16x16_idct_dc_sse2);
        OVRA_SET_KERNEL(dctf->sub8x8_dct8, sub8x8_dct8_sse2);
        OVRA_SET_KERNEL(dctf->add8x8_idct8, add8x8_idct8_sse2);
        OVRA_SET_KERNEL(dctf->sub16x16_dct8, sub16x16_dct8_sse2);
        OVRA_SET_KERNEL(dctf->add16x16_idct8, add16x16_idct8_sse2);
    }
    if (cpu & OVRA_CPU_SSSE3)
    {
        OVRA_SET_KERNEL(dctf->sub4x4_dct, sub4x4_dct_ssse3);
        OVRA_SET_KERNEL(dctf->sub8x8_dct, sub8x8_dct_ssse3);
        OVRA_SET_KERNEL(dctf->add8x8_idct_dc, add8x8_idct_dc_ssse3);
        OVRA_SET_KERNEL(dctf->sub16x16_dct, sub16x16_dct_ssse3);
        OVRA_SET_KERNEL(dctf->add16x16_idct_dc, add16x16_idct_dc_ssse3);
        OVRA_SET_KERNEL(dctf->sub8x8_dct8, sub8x8_dct8_ssse3);
        OVRA_SET_KERNEL(dctf->sub16x16_dct8, sub16x16_dct8_ssse3);
    }
    if (cpu & OVRA_CPU_SSE4)
        OVRA_SET_KERNEL(dctf->add4x4_idct, add4x4_idct_sse4);
}

void ovra_zigzag_init_x86(uint32_t cpu, ovra_zigzag_functions_t *pf, int b_field)
{
    if (!b_field)
    {
        if (cpu & OVRA_CPU_MMX)
            OVRA_SET_KERNEL(pf->scan_4x4, zigzag_scan_4x4_frame_mmx);
        if (cpu & OVRA_CPU_MMXEXT)
            OVRA_SET_KERNEL(pf->scan_8x8, zigzag_scan_8x8_frame_mmx2);
        // This rung has its own flag, so a CPU that reports SSE2 without it keeps the MMXEXT scan
        // unless SSSE3 replaces it below.
        if (cpu & OVRA_CPU_SSE2FAST)
            OVRA_SET_KERNEL(pf->scan_8x8, zigzag_scan_8x8_frame_sse2);
        if (cpu & OVRA_CPU_SSSE3)
        {
            OVRA_SET_KERNEL(pf->sub_4x4, zigzag_sub_4x4_frame_ssse3);
            OVRA_SET_KERNEL(pf->sub_4x4ac, zigzag_sub_4x4ac_frame_ssse3);
            OVRA_SET_KERNEL(pf->scan_8x8, zigzag_scan_8x8_frame_ssse3);
            // Both flags are needed here: SSSE3 alone leaves scan_4x4 at the MMX form.
            if (cpu & OVRA_CPU_FASTSHUFFLE)
                OVRA_SET_KERNEL(pf->scan_4x4, zigzag_scan_4x4_frame_ssse3);
        }
    }
    else
    {
        // The field 4x4 scan is gated by MMXEXT, not by MMX as in the frame branch, and no later
        // rung here replaces either field scan.
        if (cpu & OVRA_CPU_MMXEXT)
        {
            OVRA_SET_KERNEL(pf->scan_4x4, zigzag_scan_4x4_field_mmx2);
            OVRA_SET_KERNEL(pf->scan_8x8, zigzag_scan_8x8_field_mmx2);
        }
        if (cpu & OVRA_CPU_SSSE3)
        {
            OVRA_SET_KERNEL(pf->sub_4x4, zigzag_sub_4x4_field_ssse3);
            OVRA_SET_KERNEL(pf->sub_4x4ac, zigzag_sub_4x4ac_field_ssse3);
        }
    }

    /* interleave_8x8_cavlc, frame and field alike */
    if (cpu & OVRA_CPU_FASTSHUFFLE)
        OVRA_SET_KERNEL(pf->interleave_8x8_cavlc, zigzag_interleave_8x8_cavlc_sse2);
    else if (cpu & OVRA_CPU_MMX)
        OVRA_SET_KERNEL(pf->interleave_8x8_cavlc, zigzag_interleave_8x8_cavlc_mmx);
}
