/* quant_init.cpp: SIMD rungs of the quantisation table.  The copies
 * between coeff_last / coeff_level_run categories follow in
 * ovra_quant_init after this ladder. */
#include "common/x86/init.h"
#include "common/x86/quant.h"

// Fills the function table with the best kernels that the CPU flags allow. The blocks run from the
// oldest instruction set to the newest, and a later assignment replaces an earlier one, so their
// order is what makes the newest form win. Entries that no flag reaches keep what the caller put
// there.
void ovra_quant_init_x86(uint32_t cpu, ovra_quant_functions_t *pf, int b_flat)
{
    if (cpu & OVRA_CPU_MMXEXT)
    {
        OVRA_SET_KERNEL(pf->quant_2x2_dc, quant_2x2_dc_mmx2);
        OVRA_SET_KERNEL(pf->coeff_last[BLOCK_CHROMA_DC], coeff_last4_mmx2);
        OVRA_SET_KERNEL(pf->coeff_level_run[BLOCK_CHROMA_DC], coeff_level_run4_mmx2);
        // Nested, because these are the same scans with another bit search: they need the base
        // instruction set as well as lzcnt.
        if (cpu & OVRA_CPU_LZCNT)
        {
            OVRA_SET_KERNEL(pf->coeff_last[BLOCK_CHROMA_DC], coeff_last4_mmx2_lzcnt);
            OVRA_SET_KERNEL(pf->coeff_level_run[BLOCK_CHROMA_DC], coeff_level_run4_mmx2_lzcnt);
        }
    }
    if (cpu & OVRA_CPU_SSE2)
    {
        OVRA_SET_KERNEL(pf->quant_4x4_dc, quant_4x4_dc_sse2);
        OVRA_SET_KERNEL(pf->quant_4x4, quant_4x4_sse2);
        OVRA_SET_KERNEL(pf->quant_8x8, quant_8x8_sse2);
        OVRA_SET_KERNEL(pf->dequant_4x4, dequant_4x4_sse2);
        OVRA_SET_KERNEL(pf->dequant_4x4_dc, dequant_4x4_dc_sse2);
        OVRA_SET_KERNEL(pf->dequant_8x8, dequant_8x8_sse2);
        // The flat forms divide each scale by 16 and multiply in 16 bits, which is exact only for
        // flat lists. The DC form has no flat variant and stays as set above.
        if (b_flat)
        {
            OVRA_SET_KERNEL(pf->dequant_4x4, dequant_4x4_flat16_sse2);
            OVRA_SET_KERNEL(pf->dequant_8x8, dequant_8x8_flat16_sse2);
        }
        OVRA_SET_KERNEL(pf->denoise_dct, denoise_dct_sse2);
        OVRA_SET_KERNEL(pf->decimate_score15, decimate_score15_sse2);
        OVRA_SET_KERNEL(pf->decimate_score16, decimate_score16_sse2);
        OVRA_SET_KERNEL(pf->decimate_score64, decimate_score64_sse2);
        OVRA_SET_KERNEL(pf->coeff_last[BLOCK_LUMA_AC], coeff_last15_sse2);
        OVRA_SET_KERNEL(pf->coeff_last[BLOCK_LUMA_4x4], coeff_last16_sse2);
        OVRA_SET_KERNEL(pf->coeff_last[BLOCK_LUMA_8x8], coeff_last64_sse2);
        OVRA_SET_KERNEL(pf->coeff_level_run[BLOCK_LUMA_AC], coeff_level_run15_sse2);
        OVRA_SET_KERNEL(pf->coeff_level_run[BLOCK_LUMA_4x4], coeff_level_run16_sse2);
        if (cpu & OVRA_CPU_LZCNT)
        {
            OVRA_SET_KERNEL(pf->coeff_last[BLOCK_LUMA_AC], coeff_last15_sse2_lzcnt);
            OVRA_SET_KERNEL(pf->coeff_last[BLOCK_LUMA_4x4], coeff_last16_sse2_lzcnt);
            OVRA_SET_KERNEL(pf->coeff_last[BLOCK_LUMA_8x8], coeff_last64_sse2_lzcnt);
            OVRA_SET_KERNEL(pf->coeff_level_run[BLOCK_LUMA_AC], coeff_level_run15_sse2_lzcnt);
            OVRA_SET_KERNEL(pf->coeff_level_run[BLOCK_LUMA_4x4], coeff_level_run16_sse2_lzcnt);
        }
    }
    // Dequantisation, last-coefficient and run-level kernels have no SSSE3 form and keep the SSE2
    // choice.
    if (cpu & OVRA_CPU_SSSE3)
    {
        OVRA_SET_KERNEL(pf->quant_2x2_dc, quant_2x2_dc_ssse3);
        OVRA_SET_KERNEL(pf->quant_4x4_dc, quant_4x4_dc_ssse3);
        OVRA_SET_KERNEL(pf->quant_4x4, quant_4x4_ssse3);
        OVRA_SET_KERNEL(pf->quant_8x8, quant_8x8_ssse3);
        OVRA_SET_KERNEL(pf->denoise_dct, denoise_dct_ssse3);
        OVRA_SET_KERNEL(pf->decimate_score15, decimate_score15_ssse3);
        OVRA_SET_KERNEL(pf->decimate_score16, decimate_score16_ssse3);
        OVRA_SET_KERNEL(pf->decimate_score64, decimate_score64_ssse3);
    }
    // SSE4.1 changes just the test for a non-zero result, so only quantisers reappear; the 2x2 DC
    // form stays at SSSE3.
    if (cpu & OVRA_CPU_SSE4)
    {
        OVRA_SET_KERNEL(pf->quant_4x4_dc, quant_4x4_dc_sse4);
        OVRA_SET_KERNEL(pf->quant_4x4, quant_4x4_sse4);
        OVRA_SET_KERNEL(pf->quant_8x8, quant_8x8_sse4);
    }
}
