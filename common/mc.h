/*
 * mc.h: motion compensation.
 *
 * The explicit weight record of one reference plane and the table of
 * motion-compensation kernels: quarter-pel luma and eighth-pel chroma
 * prediction, bi-prediction averages, explicit weighting, copies, the
 * six-tap half-pel filter, integral images, the half-resolution downscale
 * and the macroblock-tree propagation step.  Every slot holds a portable
 * form after ovra_mc_init; SIMD forms replace some of them by CPU flags.
 */
#ifndef OVRA_COMMON_MC_H
#define OVRA_COMMON_MC_H

#include <stddef.h>
#include <stdint.h>

#include "ovra.h"
#include "common/osdep.h"

/* ---- explicit weighted prediction -------------------------------------- */

typedef struct ovra_weight_t ovra_weight_t;

/* A weighting kernel of one width class: weights i_height rows of src into
 * dst with the record's denominator, scale and offset.  dst may equal src
 * (in-place weighting with equal strides). */
typedef void (*ovra_weight_fn_t)(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride,
                                 const ovra_weight_t *weight, int i_height);

/* Number of entries of a width-class kernel table, indexed by width >> 2:
 * widths 2, 4, 8, 12, 16, 20. */
#define OVRA_WEIGHT_CLASSES 6

/* The weighted sample is clip(((s * i_scale + 2^(i_denom - 1)) >> i_denom)
 * + i_offset) to 0..255, without the rounding term when i_denom is 0.
 * A record whose weightfn is empty means "not weighted" to every user; an
 * all-zero record is such a record. */
struct ovra_weight_t
{
    /* constants prepared by weight_cache_setup for the SIMD kernels; the
     * portable kernels do not read them */
    OVRA_ALIGNED_16(int16_t cache_a[8]);
    OVRA_ALIGNED_16(int16_t cache_b[8]);
    int32_t i_denom;    /* log2 of the denominator, 0..7 */
    int32_t i_scale;    /* -128..127 */
    int32_t i_offset;   /* -128..127 */
    /* kernels by width class (OVRA_WEIGHT_CLASSES entries), or none */
    const ovra_weight_fn_t *weightfn;
};

/* Three records without kernels (Y, U, V), for fetches that must not be
 * weighted. */
#ifdef __cplusplus
extern "C" {
#endif
extern const ovra_weight_t ovra_weight_off[3];
#ifdef __cplusplus
}
#endif

/* ---- the kernel table --------------------------------------------------- */

/* Entries of the avg array (indexed by ovra_pixel_size_t PIXEL_16x16 ..
 * PIXEL_2x2) and of the copy array (PIXEL_16x16 .. PIXEL_4x4; only 16x16,
 * 8x8 and 4x4 are filled, the others stay empty and are never called). */
#define OVRA_MC_AVG_SIZES  10
#define OVRA_MC_COPY_SIZES 7

typedef struct ovra_mc_functions_t
{
    /* Quarter-pel luma prediction of a width x height block (widths 4, 8,
     * 16) from the reference's four luma planes (full, H, V, C half-pel,
     * one stride) at vector (mvx, mvy) relative to where src points;
     * weighted when weight has kernels (weight is never absent). */
    void (*mc_luma)(uint8_t *dst, int i_dst_stride, uint8_t *const src[4], int i_src_stride,
                    int mvx, int mvy, int i_width, int i_height, const ovra_weight_t *weight);
    /* The same prediction (widths 4, 8, 12, 16, 20, any height), returned
     * either as dst (stride unchanged) or, at full-pel and half-pel
     * positions without weighting, as a pointer into a reference plane with
     * *i_dst_stride set to the plane stride.  Read through it only. */
    uint8_t *(*get_ref)(uint8_t *dst, int *i_dst_stride, uint8_t *const src[4], int i_src_stride,
                        int mvx, int mvy, int i_width, int i_height, const ovra_weight_t *weight);
    /* Eighth-pel chroma prediction of one plane (widths 2, 4, 8, even
     * heights); reads width + 1 columns and height + 1 rows. */
    void (*mc_chroma)(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride,
                      int mvx, int mvy, int i_width, int i_height);
    /* Bi-prediction average with the implicit weight w of src1 (-63..127;
     * src2 gets 64 - w, 32 is the plain rounded average). */
    void (*avg[OVRA_MC_AVG_SIZES])(uint8_t *dst, int i_dst_stride, const uint8_t *src1, int i_src1_stride,
                                   const uint8_t *src2, int i_src2_stride, int i_weight);
    /* Block copies of 16, 8 and 4 bytes per row (heights multiples of 4). */
    void (*copy[OVRA_MC_COPY_SIZES])(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride,
                                     int i_height);
    void (*copy_16x16_unaligned)(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride,
                                 int i_height);
    /* width bytes of each of height rows; the source stride may be
     * negative (bottom-up pictures). */
    void (*plane_copy)(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride,
                       int i_width, int i_height);
    /* Six-tap half-pel filter of height rows of width samples into the H,
     * V and C planes; reads rows -2 .. height + 2 and columns -2 ..
     * width + 2 of src; buf is scratch of at least width + 5 entries
     * (16-byte aligned; the SIMD forms use more, see the frame driver). */
    void (*hpel_filter)(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, const uint8_t *src, int i_stride,
                        int i_width, int i_height, int16_t *buf);
    /* Cache hints; no effect on results. */
    void (*prefetch_fenc)(const uint8_t *pix_y, int i_stride_y, const uint8_t *pix_uv, int i_stride_uv,
                          int i_mb_x);
    void (*prefetch_ref)(const uint8_t *pix, int i_stride, int i_parity);
    /* Copy and clear of 16-byte-aligned memory.  memcpy counts are
     * multiples of 16, memzero counts multiples of 8; memzero may clear the
     * region up to the next multiple of 128 bytes. */
    void *(*memcpy_aligned)(void *dst, const void *src, size_t n);
    void (*memzero_aligned)(void *dst, size_t n);
    /* Integral images (16-bit sums wrapping modulo 65536): horizontal
     * running 4- and 8-sample window sums added to the row above, and the
     * vertical steps that turn them into 4x4 and 8x8 block sums.  The
     * stride, in elements, serves the sum and the pixel rows alike. */
    void (*integral_init4h)(uint16_t *sum, const uint8_t *pix, int i_stride);
    void (*integral_init8h)(uint16_t *sum, const uint8_t *pix, int i_stride);
    void (*integral_init4v)(uint16_t *sum8, uint16_t *sum4, int i_stride);
    void (*integral_init8v)(uint16_t *sum8, int i_stride);
    /* Half-resolution downscale into the four phase planes; width and
     * height are those of the outputs. */
    void (*lowres_downscale)(const uint8_t *src, uint8_t *dst0, uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c,
                             int i_src_stride, int i_dst_stride, int i_width, int i_height);
    /* Width-class weighting kernel tables (OVRA_WEIGHT_CLASSES entries). */
    const ovra_weight_fn_t *weight_table;
    const ovra_weight_fn_t *offset_add_table;
    const ovra_weight_fn_t *offset_sub_table;
    /* Prepares a record that is to weight: picks its kernels (and fills the
     * prepared constants for the SIMD kernels). */
    void (*weight_cache_setup)(ovra_encoder_t *h, ovra_weight_t *weight);
    /* dst[i] = (propagate_in[i] + ((intra[i] * inv_qscale[i] + 128) >> 8))
     *          * (intra[i] - inter[i]) / intra[i]
     * dst 16-byte aligned with room for three entries beyond len. */
    void (*mbtree_propagate_cost)(int32_t *dst, const uint16_t *propagate_in, const uint16_t *intra_costs,
                                  const uint16_t *inter_costs, const uint16_t *inv_qscales, int len);
} ovra_mc_functions_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Fills every slot with its portable form, then replaces slots by the SIMD
 * forms that the CPU flag word allows.  Cannot fail. */
void ovra_mc_init(uint32_t cpu, ovra_mc_functions_t *pf);

#ifdef __cplusplus
}
#endif

#endif
