/* quant.h: x86 SIMD forms of the quantisation table. */
#ifndef OVRA_COMMON_X86_QUANT_H
#define OVRA_COMMON_X86_QUANT_H

#include "common/common.h"

/* Declares the kernels among which ovra_quant_init_x86 chooses, the suffix naming the instruction
   level a form needs. The quantisers overwrite the block with its levels and return non-zero when
   a level is left; the dequantisers turn levels back into coefficients in place. The macros stamp
   out one group of prototypes per level and are undefined after use. */
#define QUANT_FORMS(isa)                                                                \
    int quant_8x8_##isa(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]); \
    int quant_4x4_##isa(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]); \
    int quant_4x4_dc_##isa(int16_t dct[16], int mf, int bias);
QUANT_FORMS(sse2)
QUANT_FORMS(ssse3)
QUANT_FORMS(sse4)
#undef QUANT_FORMS
int quant_2x2_dc_mmx2(int16_t dct[4], int mf, int bias);
/* There is no SSE4.1 form, so this one also serves CPUs of that level. */
int quant_2x2_dc_ssse3(int16_t dct[4], int mf, int bias);

/* mf holds six lists: i_qp % 6 picks the list and i_qp / 6 sets the shift. */
void dequant_4x4_sse2(int16_t dct[16], const int mf[6][16], int i_qp);
void dequant_8x8_sse2(int16_t dct[64], const int mf[6][64], int i_qp);
void dequant_4x4_dc_sse2(int16_t dct[16], const int mf[6][16], int i_qp);
void dequant_4x4_flat16_sse2(int16_t dct[16], const int mf[6][16], int i_qp);
void dequant_8x8_flat16_sse2(int16_t dct[64], const int mf[6][64], int i_qp);

void denoise_dct_sse2(int16_t *dct, uint32_t *sum, const uint16_t *offset, int i_size);
void denoise_dct_ssse3(int16_t *dct, uint32_t *sum, const uint16_t *offset, int i_size);

/* A score is 9 as soon as a counted level exceeds 1 in magnitude. */
#define DECIMATE_FORMS(isa)                              \
    int decimate_score15_##isa(const int16_t *dct);      \
    int decimate_score16_##isa(const int16_t *dct);      \
    int decimate_score64_##isa(const int16_t *dct);
DECIMATE_FORMS(sse2)
DECIMATE_FORMS(ssse3)
#undef DECIMATE_FORMS

int coeff_last4_mmx2(const int16_t *dct);
int coeff_last4_mmx2_lzcnt(const int16_t *dct);
/* dct is the first of the 15 coefficients and must lie one element past an aligned address. */
int coeff_last15_sse2(const int16_t *dct);
int coeff_last16_sse2(const int16_t *dct);
int coeff_last64_sse2(const int16_t *dct);
int coeff_last15_sse2_lzcnt(const int16_t *dct);
int coeff_last16_sse2_lzcnt(const int16_t *dct);
int coeff_last64_sse2_lzcnt(const int16_t *dct);
int coeff_level_run4_mmx2(const int16_t *dct, ovra_runlevel_t *rl);
int coeff_level_run4_mmx2_lzcnt(const int16_t *dct, ovra_runlevel_t *rl);
int coeff_level_run15_sse2(const int16_t *dct, ovra_runlevel_t *rl);
int coeff_level_run16_sse2(const int16_t *dct, ovra_runlevel_t *rl);
int coeff_level_run15_sse2_lzcnt(const int16_t *dct, ovra_runlevel_t *rl);
int coeff_level_run16_sse2_lzcnt(const int16_t *dct, ovra_runlevel_t *rl);

#endif
