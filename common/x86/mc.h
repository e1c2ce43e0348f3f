/*
 * mc.h: x86 SIMD forms of the motion-compensation table.
 *
 * The forms named *_mmx and *_mmx2 run 8 columns (or 4) per step on the
 * low half of an SSE register; *_sse2 run 16.  All of them give the
 * portable result except where a comment says otherwise.
 */
#ifndef OVRA_COMMON_X86_MC_H
#define OVRA_COMMON_X86_MC_H

#include "common/common.h"

/* argument lists of the slots */
#define OVRA_MC_LUMA_ARGS \
    uint8_t *dst, int i_dst_stride, uint8_t *const src[4], int i_src_stride, int mvx, int mvy, int i_width, \
        int i_height, const ovra_weight_t *weight
#define OVRA_MC_GET_REF_ARGS \
    uint8_t *dst, int *i_dst_stride, uint8_t *const src[4], int i_src_stride, int mvx, int mvy, int i_width, \
        int i_height, const ovra_weight_t *weight
#define OVRA_MC_CHROMA_ARGS \
    uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride, int mvx, int mvy, int i_width, \
        int i_height
#define OVRA_MC_AVG_ARGS \
    uint8_t *dst, int i_dst_stride, const uint8_t *src1, int i_src1_stride, const uint8_t *src2, \
        int i_src2_stride, int i_weight
#define OVRA_MC_COPY_ARGS uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride, int i_height
#define OVRA_MC_HPEL_ARGS \
    uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, const uint8_t *src, int i_stride, int i_width, \
        int i_height, int16_t *buf
#define OVRA_MC_DOWNSCALE_ARGS \
    const uint8_t *src, uint8_t *dst0, uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, int i_src_stride, \
        int i_dst_stride, int i_width, int i_height
#define OVRA_MC_MBTREE_ARGS \
    int32_t *dst, const uint16_t *propagate_in, const uint16_t *intra_costs, const uint16_t *inter_costs, \
        const uint16_t *inv_qscales, int len

/* luma wrappers */
void mc_luma_mmx2(OVRA_MC_LUMA_ARGS);
void mc_luma_sse2(OVRA_MC_LUMA_ARGS);
void mc_luma_cache64_sse2(OVRA_MC_LUMA_ARGS);
void mc_luma_cache64_ssse3(OVRA_MC_LUMA_ARGS);
uint8_t *get_ref_mmx2(OVRA_MC_GET_REF_ARGS);
uint8_t *get_ref_sse2(OVRA_MC_GET_REF_ARGS);
uint8_t *get_ref_sse2_misalign(OVRA_MC_GET_REF_ARGS);
uint8_t *get_ref_cache64_sse2(OVRA_MC_GET_REF_ARGS);
uint8_t *get_ref_cache64_ssse3(OVRA_MC_GET_REF_ARGS);

/* chroma */
void mc_chroma_mmx2(OVRA_MC_CHROMA_ARGS);
void mc_chroma_sse2(OVRA_MC_CHROMA_ARGS);
void mc_chroma_ssse3(OVRA_MC_CHROMA_ARGS);
void mc_chroma_cache64_ssse3(OVRA_MC_CHROMA_ARGS);

/* bi-prediction entries */
void mc_avg_16x16_mmx2(OVRA_MC_AVG_ARGS);
void mc_avg_16x8_mmx2(OVRA_MC_AVG_ARGS);
void mc_avg_8x16_mmx2(OVRA_MC_AVG_ARGS);
void mc_avg_8x8_mmx2(OVRA_MC_AVG_ARGS);
void mc_avg_8x4_mmx2(OVRA_MC_AVG_ARGS);
void mc_avg_4x8_mmx2(OVRA_MC_AVG_ARGS);
void mc_avg_4x4_mmx2(OVRA_MC_AVG_ARGS);
void mc_avg_4x2_mmx2(OVRA_MC_AVG_ARGS);
void mc_avg_16x16_sse2(OVRA_MC_AVG_ARGS);
void mc_avg_16x8_sse2(OVRA_MC_AVG_ARGS);
void mc_avg_8x16_sse2(OVRA_MC_AVG_ARGS);
void mc_avg_8x8_sse2(OVRA_MC_AVG_ARGS);
void mc_avg_8x4_sse2(OVRA_MC_AVG_ARGS);
void mc_avg_16x16_ssse3(OVRA_MC_AVG_ARGS);
void mc_avg_16x8_ssse3(OVRA_MC_AVG_ARGS);
void mc_avg_8x16_ssse3(OVRA_MC_AVG_ARGS);
void mc_avg_8x8_ssse3(OVRA_MC_AVG_ARGS);
void mc_avg_8x4_ssse3(OVRA_MC_AVG_ARGS);
void mc_avg_4x8_ssse3(OVRA_MC_AVG_ARGS);
void mc_avg_4x4_ssse3(OVRA_MC_AVG_ARGS);
void mc_avg_4x2_ssse3(OVRA_MC_AVG_ARGS);

/* cores of the bi-prediction entries (shared with the SSSE3 file) */
void mc_avg_w4_mmx2(uint8_t *dst, int i_dst_stride, const uint8_t *src1, int i_src1_stride,
                    const uint8_t *src2, int i_src2_stride, int i_height);
void mc_avg_w8_mmx2(uint8_t *dst, int i_dst_stride, const uint8_t *src1, int i_src1_stride,
                    const uint8_t *src2, int i_src2_stride, int i_height);
void mc_avg_w16_mmx2(uint8_t *dst, int i_dst_stride, const uint8_t *src1, int i_src1_stride,
                     const uint8_t *src2, int i_src2_stride, int i_height);
void mc_avg_w16_sse2(uint8_t *dst, int i_dst_stride, const uint8_t *src1, int i_src1_stride,
                     const uint8_t *src2, int i_src2_stride, int i_height);

/* weighted cores with 16-bit products: exact for every weight the
 * standard allows (-64 .. 128), so the SSSE3 entries hand them the two
 * weights that do not fit a signed byte */
void mc_avg_weight_w4_mmx2(uint8_t *dst, int i_dst_stride, const uint8_t *src1, int i_src1_stride,
                           const uint8_t *src2, int i_src2_stride, int i_height, int i_weight);
void mc_avg_weight_w8_mmx2(uint8_t *dst, int i_dst_stride, const uint8_t *src1, int i_src1_stride,
                           const uint8_t *src2, int i_src2_stride, int i_height, int i_weight);
void mc_avg_weight_w16_mmx2(uint8_t *dst, int i_dst_stride, const uint8_t *src1, int i_src1_stride,
                            const uint8_t *src2, int i_src2_stride, int i_height, int i_weight);

/* explicit weighting: width-class tables and their setups */
extern const ovra_weight_fn_t mc_weight_table_mmx2[OVRA_WEIGHT_CLASSES];
extern const ovra_weight_fn_t mc_offset_add_table_mmx2[OVRA_WEIGHT_CLASSES];
extern const ovra_weight_fn_t mc_offset_sub_table_mmx2[OVRA_WEIGHT_CLASSES];
extern const ovra_weight_fn_t mc_weight_table_sse2[OVRA_WEIGHT_CLASSES];
extern const ovra_weight_fn_t mc_offset_add_table_sse2[OVRA_WEIGHT_CLASSES];
extern const ovra_weight_fn_t mc_offset_sub_table_sse2[OVRA_WEIGHT_CLASSES];
extern const ovra_weight_fn_t mc_weight_table_ssse3[OVRA_WEIGHT_CLASSES];
void mc_weight_cache_setup_mmx2(ovra_encoder_t *h, ovra_weight_t *weight);
void mc_weight_cache_setup_ssse3(ovra_encoder_t *h, ovra_weight_t *weight);
/* registers the names of the kernels in the width-class tables */
void ovra_mc_register_weight_names(void);

/* two-plane averages of the luma wrappers (both sources on one stride) */
typedef void (*ovra_mc_avg2_fn_t)(uint8_t *dst, int i_dst_stride, const uint8_t *src1, int i_src_stride,
                                  const uint8_t *src2, int i_height);
void mc_avg2_w4_mmx2(uint8_t *, int, const uint8_t *, int, const uint8_t *, int);
void mc_avg2_w8_mmx2(uint8_t *, int, const uint8_t *, int, const uint8_t *, int);
void mc_avg2_w8_cache64_mmx2(uint8_t *, int, const uint8_t *, int, const uint8_t *, int);
void mc_avg2_w16_cache64_sse2(uint8_t *, int, const uint8_t *, int, const uint8_t *, int);
void mc_avg2_w20_cache64_sse2(uint8_t *, int, const uint8_t *, int, const uint8_t *, int);
void mc_avg2_w16_cache64_ssse3(uint8_t *, int, const uint8_t *, int, const uint8_t *, int);
void mc_avg2_w16_sse2(uint8_t *, int, const uint8_t *, int, const uint8_t *, int);
/* the 16-wide row-crossing body built from aligned 8-byte loads */
void mc_avg2_w16_split_body(uint8_t *, int, const uint8_t *, int, const uint8_t *, int);

/* copies and memory */
void mc_copy_w4_mmx(OVRA_MC_COPY_ARGS);
void mc_copy_w8_mmx(OVRA_MC_COPY_ARGS);
void mc_copy_w16_mmx(OVRA_MC_COPY_ARGS);
void mc_copy_w16_sse2(OVRA_MC_COPY_ARGS);
void mc_copy_w16_aligned_sse2(OVRA_MC_COPY_ARGS);
void *memcpy_aligned_mmx(void *dst, const void *src, size_t n);
void *memcpy_aligned_sse2(void *dst, const void *src, size_t n);
void memzero_aligned_mmx(void *dst, size_t n);
void memzero_aligned_sse2(void *dst, size_t n);
void prefetch_fenc_mmx2(const uint8_t *pix_y, int i_stride_y, const uint8_t *pix_uv, int i_stride_uv, int i_mb_x);
void prefetch_ref_mmx2(const uint8_t *pix, int i_stride, int i_parity);
void plane_copy_mmx2(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride, int i_width,
                     int i_height);

/* half-pel filters */
void hpel_filter_rows_mmx2(OVRA_MC_HPEL_ARGS);
void hpel_filter_rows_sse2(OVRA_MC_HPEL_ARGS);
void hpel_filter_rows_sse2_misalign(OVRA_MC_HPEL_ARGS);
void hpel_filter_sse2(OVRA_MC_HPEL_ARGS);
void hpel_filter_ssse3(OVRA_MC_HPEL_ARGS);

/* integral images */
void integral_init4v_mmx(uint16_t *sum8, uint16_t *sum4, int i_stride);
void integral_init4v_sse2(uint16_t *sum8, uint16_t *sum4, int i_stride);
void integral_init4v_ssse3(uint16_t *sum8, uint16_t *sum4, int i_stride);
void integral_init8v_mmx(uint16_t *sum8, int i_stride);
void integral_init8v_sse2(uint16_t *sum8, int i_stride);
void integral_init4h_sse4(uint16_t *sum, const uint8_t *pix, int i_stride);
void integral_init8h_sse4(uint16_t *sum, const uint8_t *pix, int i_stride);

/* half-resolution downscale */
void lowres_downscale_mmx2(OVRA_MC_DOWNSCALE_ARGS);
void lowres_downscale_sse2(OVRA_MC_DOWNSCALE_ARGS);
void lowres_downscale_ssse3(OVRA_MC_DOWNSCALE_ARGS);

/* Macroblock-tree step in single precision, four entries per step.  The
 * destination is written in whole steps (up to three entries beyond len,
 * which its callers leave room for); the inputs are read only up to len. */
void mbtree_propagate_cost_sse2(OVRA_MC_MBTREE_ARGS);

#endif
