/* dct.h: x86 SIMD forms of the transform and scan tables. */
#ifndef OVRA_COMMON_X86_DCT_H
#define OVRA_COMMON_X86_DCT_H

#include "common/common.h"

/* Declares transform, inverse transform and coefficient scan kernels, with the instruction set as
   name suffix. The sub kernels turn source minus prediction into coefficients, the scans reorder
   coefficients into levels, and the add kernels add the inverse transform onto the prediction in
   dec. The transforms take no stride: in dct.cpp, enc rows are OVRA_MB_ENC_STRIDE apart and dec
   rows OVRA_MB_REC_STRIDE. The _mmx forms there use 128-bit SSE2 integer operations too. */
void sub4x4_dct_mmx(int16_t dct[16], const uint8_t *enc, const uint8_t *dec);
void add4x4_idct_mmx(uint8_t *dec, const int16_t dct[16]);
void sub8x8_dct_dc_mmx(int16_t dct[4], const uint8_t *enc, const uint8_t *dec);
void add8x8_idct_dc_mmx(uint8_t *dec, const int16_t dct[4]);
void add16x16_idct_dc_mmx(uint8_t *dec, const int16_t dct[16]);
void dct4x4dc_mmx(int16_t d[16]);
void idct4x4dc_mmx(int16_t d[16]);

void sub8x8_dct_sse2(int16_t dct[4][16], const uint8_t *enc, const uint8_t *dec);
void sub8x8_dct_dc_sse2(int16_t dct[4], const uint8_t *enc, const uint8_t *dec);
void add8x8_idct_sse2(uint8_t *dec, const int16_t dct[4][16]);
void sub16x16_dct_sse2(int16_t dct[16][16], const uint8_t *enc, const uint8_t *dec);
void add16x16_idct_sse2(uint8_t *dec, const int16_t dct[16][16]);
/* dct holds one DC per 4x4 block, in raster order of the blocks. */
void add16x16_idct_dc_sse2(uint8_t *dec, const int16_t dct[16]);
/* The 8x8 coefficients are stored with the horizontal frequency as the major index, 8 * u + v. */
void sub8x8_dct8_sse2(int16_t dct[64], const uint8_t *enc, const uint8_t *dec);
void add8x8_idct8_sse2(uint8_t *dec, int16_t dct[64]);
void sub16x16_dct8_sse2(int16_t dct[4][64], const uint8_t *enc, const uint8_t *dec);
void add16x16_idct8_sse2(uint8_t *dec, int16_t dct[4][64]);

/* These share the parameter lists of the _mmx and _sse2 forms of the same name, so they fit the
   same function pointers. */
void sub4x4_dct_ssse3(int16_t dct[16], const uint8_t *enc, const uint8_t *dec);
void sub8x8_dct_ssse3(int16_t dct[4][16], const uint8_t *enc, const uint8_t *dec);
void sub16x16_dct_ssse3(int16_t dct[16][16], const uint8_t *enc, const uint8_t *dec);
void add8x8_idct_dc_ssse3(uint8_t *dec, const int16_t dct[4]);
void add16x16_idct_dc_ssse3(uint8_t *dec, const int16_t dct[16]);
void sub8x8_dct8_ssse3(int16_t dct[64], const uint8_t *enc, const uint8_t *dec);
void sub16x16_dct8_ssse3(int16_t dct[4][64], const uint8_t *enc, const uint8_t *dec);
void add4x4_idct_sse4(uint8_t *dec, const int16_t dct[16]);

/* Scans must index dct in its transposed layout: in frame order, level[1] comes from dct[4]. */
void zigzag_scan_4x4_frame_mmx(int16_t level[16], const int16_t dct[16]);
void zigzag_scan_8x8_frame_mmx2(int16_t level[64], const int16_t dct[64]);
void zigzag_scan_8x8_frame_sse2(int16_t level[64], const int16_t dct[64]);
void zigzag_scan_4x4_field_mmx2(int16_t level[16], const int16_t dct[16]);
void zigzag_scan_8x8_field_mmx2(int16_t level[64], const int16_t dct[64]);
void zigzag_interleave_8x8_cavlc_mmx(int16_t lists[4][16], const int16_t level[64], uint8_t *nnz);
void zigzag_interleave_8x8_cavlc_sse2(int16_t lists[4][16], const int16_t level[64], uint8_t *nnz);
void zigzag_scan_4x4_frame_ssse3(int16_t level[16], const int16_t dct[16]);
void zigzag_scan_8x8_frame_ssse3(int16_t level[64], const int16_t dct[64]);
/* dec is writable here, unlike in the sub transforms above, so callers must not assume that the
   prediction is kept. */
int zigzag_sub_4x4_frame_ssse3(int16_t level[16], const uint8_t *enc, uint8_t *dec);
int zigzag_sub_4x4ac_frame_ssse3(int16_t level[16], const uint8_t *enc, uint8_t *dec, int16_t *dc);
int zigzag_sub_4x4_field_ssse3(int16_t level[16], const uint8_t *enc, uint8_t *dec);
int zigzag_sub_4x4ac_field_ssse3(int16_t level[16], const uint8_t *enc, uint8_t *dec, int16_t *dc);

#endif
