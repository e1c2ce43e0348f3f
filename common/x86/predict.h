/* predict.h: x86 SIMD forms of the intra-predictor tables. */
#ifndef OVRA_COMMON_X86_PREDICT_H
#define OVRA_COMMON_X86_PREDICT_H

#include "common/common.h"

/* Declares block predictors that overwrite the block at src using a fixed row stride, grouped by
   block size and with one entry per mode and instruction set. The 16x16, chroma and 4x4 entries
   take their neighbours from the memory around src, so those samples must be in place before the
   call. The 8x8 entries take them from edge, which a filter entry prepares from src first. */
void predict_16x16_v_mmx(uint8_t *src);
void predict_16x16_v_sse2(uint8_t *src);
void predict_16x16_h_mmx2(uint8_t *src);
void predict_16x16_h_ssse3(uint8_t *src);
void predict_16x16_dc_mmx2(uint8_t *src);
void predict_16x16_dc_sse2(uint8_t *src);
void predict_16x16_dc_left_mmx2(uint8_t *src);
void predict_16x16_dc_left_sse2(uint8_t *src);
void predict_16x16_dc_top_mmx2(uint8_t *src);
void predict_16x16_dc_top_sse2(uint8_t *src);
void predict_16x16_p_sse2(uint8_t *src);
/* Stores through the same aligned core as the SSE2 form, so src must be 16-byte aligned. */
void predict_16x16_p_ssse3(uint8_t *src);
/* the plane core shared with the SSSE3 entry: start value, b and c */
void predict_16x16_p_core_sse2(uint8_t *src, int i00, int b, int c);

void predict_8x8c_v_mmx(uint8_t *src);
void predict_8x8c_h_mmx2(uint8_t *src);
void predict_8x8c_h_ssse3(uint8_t *src);
void predict_8x8c_dc_mmx2(uint8_t *src);
void predict_8x8c_dc_left_mmx(uint8_t *src);
void predict_8x8c_dc_top_mmx2(uint8_t *src);
void predict_8x8c_p_sse2(uint8_t *src);
void predict_8x8c_p_ssse3(uint8_t *src);
/* The start value must already contain the rounding 16, since the core only shifts by 5 and clips. */
void predict_8x8c_p_core_sse2(uint8_t *src, int i00, int b, int c);

/* In edge the left column lies bottom to top at 7..14, the corner at 15 and the row above from 16. */
void predict_8x8_v_mmx2(uint8_t *src, const uint8_t *edge);
void predict_8x8_h_mmx2(uint8_t *src, const uint8_t *edge);
void predict_8x8_dc_mmx2(uint8_t *src, const uint8_t *edge);
void predict_8x8_dc_top_mmx2(uint8_t *src, const uint8_t *edge);
void predict_8x8_dc_left_mmx2(uint8_t *src, const uint8_t *edge);
void predict_8x8_hd_mmx2(uint8_t *src, const uint8_t *edge);
void predict_8x8_ddl_sse2(uint8_t *src, const uint8_t *edge);
void predict_8x8_vl_sse2(uint8_t *src, const uint8_t *edge);
void predict_8x8_vr_sse2(uint8_t *src, const uint8_t *edge);
void predict_8x8_ddr_sse2(uint8_t *src, const uint8_t *edge);
void predict_8x8_hd_sse2(uint8_t *src, const uint8_t *edge);
void predict_8x8_hu_sse2(uint8_t *src, const uint8_t *edge);
void predict_8x8_hd_ssse3(uint8_t *src, const uint8_t *edge);
void predict_8x8_hu_ssse3(uint8_t *src, const uint8_t *edge);
/* Writes only the edge sections named in i_filters; i_neighbour decides which missing corner or
   top-right samples are substituted. */
void predict_8x8_filter_mmx2(const uint8_t *src, uint8_t *edge, int i_neighbour, int i_filters);
void predict_8x8_filter_ssse3(const uint8_t *src, uint8_t *edge, int i_neighbour, int i_filters);

void predict_4x4_ddl_mmx2(uint8_t *src);
void predict_4x4_vl_mmx2(uint8_t *src);
void predict_4x4_ddr_mmx2(uint8_t *src);
void predict_4x4_vr_mmx2(uint8_t *src);
void predict_4x4_hd_mmx2(uint8_t *src);
void predict_4x4_hu_mmx2(uint8_t *src);
void predict_4x4_dc_mmx2(uint8_t *src);
void predict_4x4_ddr_ssse3(uint8_t *src);
void predict_4x4_vr_ssse3(uint8_t *src);
void predict_4x4_hd_ssse3(uint8_t *src);

#endif
