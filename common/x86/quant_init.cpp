/* quant_init.cpp: SIMD rungs of the quantisation table. */
#include "common/x86/init.h"

/* No SIMD form is built yet: every rung installs nothing.  The copies
 * between coeff_last / coeff_level_run categories follow in
 * ovra_quant_init after this ladder. */
void ovra_quant_init_x86(uint32_t cpu, ovra_quant_functions_t *pf, int b_flat)
{
    (void)pf;
    (void)b_flat;

    if (cpu & OVRA_CPU_MMXEXT)
    {
        /* quant_2x2_dc_mmx2; coeff_last[BLOCK_CHROMA_DC] coeff_last4_mmx2,
         * coeff_level_run[BLOCK_CHROMA_DC] coeff_level_run4_mmx2 */
        if (cpu & OVRA_CPU_LZCNT)
        {
            /* coeff_last4_mmx2_lzcnt, coeff_level_run4_mmx2_lzcnt */
        }
    }
    if (cpu & OVRA_CPU_SSE2)
    {
        /* quant_4x4_dc, quant_4x4, quant_8x8, dequant_4x4, dequant_4x4_dc,
         * dequant_8x8 (b_flat: dequant_4x4_flat16_sse2,
         * dequant_8x8_flat16_sse2), denoise_dct, decimate_score15/16/64,
         * coeff_last 15/16/64 (BLOCK_LUMA_AC, BLOCK_LUMA_4x4, BLOCK_LUMA_8x8),
         * coeff_level_run 15/16: SSE2 */
        if (cpu & OVRA_CPU_LZCNT)
        {
            /* the LZCNT forms of coeff_last 15/16/64 and coeff_level_run 15/16 */
        }
    }
    if (cpu & OVRA_CPU_SSSE3)
    {
        /* quant_2x2_dc, quant_4x4_dc, quant_4x4, quant_8x8, denoise_dct,
         * decimate_score15/16/64: SSSE3 */
    }
    if (cpu & OVRA_CPU_SSE4)
    {
        /* quant_4x4_dc, quant_4x4, quant_8x8: SSE4.1 */
    }
}
