/*
 * pixel.h: the SIMD forms of the pixel metric table.
 *
 * Every form is a plain function named ovra_ plus the name it is registered
 * under in the table (ovra_pixel_sad_16x16_mmx2 is "pixel_sad_16x16_mmx2").
 * The MMX and MMX2 forms work on 64-bit data in the low halves of SSE
 * registers; all forms return the portable result for every input that
 * meets their operand demands (see the files that define them).
 */
#ifndef OVRA_COMMON_X86_PIXEL_H
#define OVRA_COMMON_X86_PIXEL_H

#include "common/common.h"

/* None of these shape macros ends in a semicolon, so one macro serves both as a declaration here
   and as the head of a definition in pixel_mmx.cpp. The parameter names are therefore part of the
   contract: bodies such as the one in SSD_MMX use pix1 and i_stride2 without declaring them, and a
   rename here breaks them. */
#define OVRA_X86_CMP(name) \
    int ovra_##name(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
/* There is no stride for fenc because the MMX2 forms read the source at a fixed stride of 16. The
   three candidates share i_ref_stride, and scores[k] belongs to refk. */
#define OVRA_X86_X3(name) \
    void ovra_##name(const uint8_t *fenc, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2, \
                     int i_ref_stride, int scores[3])
#define OVRA_X86_X4(name) \
    void ovra_##name(const uint8_t *fenc, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2, \
                     const uint8_t *ref3, int i_ref_stride, int scores[4])
/* The var forms pack two results into one value: the sum of the samples in the low 32 bits and the
   sum of their squares in the high 32. An 8x8 block filled with 10 gives 640 low and 6400 high. */
#define OVRA_X86_VAR(name) uint64_t ovra_##name(const uint8_t *pix, int i_stride)
#define OVRA_X86_VAR_DIFF(name) \
    int ovra_##name(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2, uint32_t *ssd)
#define OVRA_X86_ADS(name) \
    int ovra_##name(const int enc_dc[4], const uint16_t *sums, int delta, const uint16_t *cost_mvx, \
                    int16_t *mvs, int i_width, int i_thresh)
/* The strides are implied: the MMX2 forms read fenc at 16 and fdec at 32, taking the row above
   from fdec - 32 and the left column from fdec[32 * y - 1], so both must be readable. The order of
   res depends on the block: 4x4 and 16x16 store V, H, DC, but 8x8c stores DC, H, V. */
#define OVRA_X86_INTRA(name) void ovra_##name(const uint8_t *fenc, const uint8_t *fdec, int res[3])
#define OVRA_X86_SSIM_SUMS(name) \
    void ovra_##name(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2, int sums[2][4])
#define OVRA_X86_SSIM_COMBINE(name) float ovra_##name(const int sum0[][4], const int sum1[][4], int i_count)

/* M applied to kind_WxH_isa for the seven sizes, the first five or the
 * first six, and the four sizes of hadamard_ac */
#define OVRA_X86_SIZES7(M, kind, isa) \
    M(kind##_16x16_##isa); M(kind##_16x8_##isa); M(kind##_8x16_##isa); M(kind##_8x8_##isa); \
    M(kind##_8x4_##isa); M(kind##_4x8_##isa); M(kind##_4x4_##isa)
/* Leaves out 4x4, for kinds whose instruction set has no form of that size. As in the other lists,
   the last M has no semicolon, so the line using the list must supply it. */
#define OVRA_X86_SIZES6(M, kind, isa) \
    M(kind##_16x16_##isa); M(kind##_16x8_##isa); M(kind##_8x16_##isa); M(kind##_8x8_##isa); \
    M(kind##_8x4_##isa); M(kind##_4x8_##isa)
#define OVRA_X86_SIZES5(M, kind, isa) \
    M(kind##_16x16_##isa); M(kind##_16x8_##isa); M(kind##_8x16_##isa); M(kind##_8x8_##isa); \
    M(kind##_8x4_##isa)
#define OVRA_X86_SIZES4(M, kind, isa) \
    M(kind##_16x16_##isa); M(kind##_16x8_##isa); M(kind##_8x16_##isa); M(kind##_8x8_##isa)

/* ---- MMX, MMX2 (pixel_mmx.cpp, pixel_satd_mmx.cpp) ---------------------- */

OVRA_X86_SIZES7(OVRA_X86_CMP, pixel_ssd, mmx);
OVRA_X86_SIZES7(OVRA_X86_CMP, pixel_sad, mmx2);
OVRA_X86_SIZES7(OVRA_X86_X3, pixel_sad_x3, mmx2);
OVRA_X86_SIZES7(OVRA_X86_X4, pixel_sad_x4, mmx2);
OVRA_X86_SIZES7(OVRA_X86_CMP, pixel_satd, mmx2);
OVRA_X86_SIZES7(OVRA_X86_X3, pixel_satd_x3, mmx2);
OVRA_X86_SIZES7(OVRA_X86_X4, pixel_satd_x4, mmx2);
OVRA_X86_SIZES4(OVRA_X86_VAR, pixel_hadamard_ac, mmx2);
OVRA_X86_VAR(pixel_var_16x16_mmx2);
OVRA_X86_VAR(pixel_var_8x8_mmx2);
OVRA_X86_ADS(pixel_ads4_mmx2);
OVRA_X86_ADS(pixel_ads2_mmx2);
OVRA_X86_ADS(pixel_ads1_mmx2);
/* Only pix2 is tested for a line crossing, so the reference must be passed there and the source as
   pix1. A row splits when its offset in the 64-byte line is above 56: at offset 60, m is 4 and the
   row is joined from the groups at offsets 56 and 64. */
OVRA_X86_CMP(pixel_sad_8x16_cache64_mmx2);
OVRA_X86_CMP(pixel_sad_8x8_cache64_mmx2);
OVRA_X86_CMP(pixel_sad_8x4_cache64_mmx2);
/* One splitting candidate sends all of them through the single cache-line form, which in turn
   hands those that don't split to the plain SAD. The scores are the same on either path. */
OVRA_X86_X3(pixel_sad_x3_8x16_cache64_mmx2);
OVRA_X86_X3(pixel_sad_x3_8x8_cache64_mmx2);
OVRA_X86_X4(pixel_sad_x4_8x16_cache64_mmx2);
OVRA_X86_X4(pixel_sad_x4_8x8_cache64_mmx2);
OVRA_X86_INTRA(pixel_intra_sad_x3_16x16_mmx2);
OVRA_X86_INTRA(pixel_intra_sad_x3_8x8c_mmx2);
OVRA_X86_INTRA(pixel_intra_sad_x3_4x4_mmx2);
OVRA_X86_INTRA(pixel_intra_satd_x3_16x16_mmx2);
OVRA_X86_INTRA(pixel_intra_satd_x3_8x8c_mmx2);
OVRA_X86_INTRA(pixel_intra_satd_x3_4x4_mmx2);

/* ---- SSE2 (pixel_sse2.cpp, pixel_satd_sse2.cpp) ------------------------- */

OVRA_X86_SIZES5(OVRA_X86_CMP, pixel_ssd, sse2);
/* The isa argument may carry a suffix of its own: this line declares
   pixel_ssd_16x16_sse2_noshuffle and its four companions. The installer pastes names the same way,
   so the suffix has to stay last. */
OVRA_X86_SIZES5(OVRA_X86_CMP, pixel_ssd, sse2_noshuffle);
OVRA_X86_CMP(pixel_sad_16x16_sse2);
OVRA_X86_CMP(pixel_sad_16x8_sse2);
OVRA_X86_CMP(pixel_sad_8x16_sse2);
/* A name separate from pixel_sad_16x16_sse2 is needed because the two go into different slots,
   sad_aligned and sad, and are installed under different conditions. */
OVRA_X86_CMP(pixel_sad_aligned_16x16_sse2);
OVRA_X86_CMP(pixel_sad_aligned_16x8_sse2);
OVRA_X86_X3(pixel_sad_x3_16x16_sse2);
OVRA_X86_X3(pixel_sad_x3_16x8_sse2);
OVRA_X86_X3(pixel_sad_x3_8x16_sse2);
OVRA_X86_X3(pixel_sad_x3_8x8_sse2);
OVRA_X86_X3(pixel_sad_x3_8x4_sse2);
OVRA_X86_X4(pixel_sad_x4_16x16_sse2);
OVRA_X86_X4(pixel_sad_x4_16x8_sse2);
OVRA_X86_X4(pixel_sad_x4_8x16_sse2);
OVRA_X86_X4(pixel_sad_x4_8x8_sse2);
OVRA_X86_X4(pixel_sad_x4_8x4_sse2);
OVRA_X86_X3(pixel_sad_x3_16x16_sse2_misalign);
OVRA_X86_X3(pixel_sad_x3_16x8_sse2_misalign);
OVRA_X86_X4(pixel_sad_x4_16x16_sse2_misalign);
OVRA_X86_X4(pixel_sad_x4_16x8_sse2_misalign);
/* defined with the MMX2 cache-line forms they hand split references to */
OVRA_X86_X3(pixel_sad_x3_8x16_cache64_sse2);
/* Without a split this runs the SSE2 x4 kernel. With one it calls the MMX2 single form four times,
   so it relies on both instruction sets. */
OVRA_X86_X4(pixel_sad_x4_8x16_cache64_sse2);
OVRA_X86_VAR(pixel_var_16x16_sse2);
OVRA_X86_VAR(pixel_var_8x8_sse2);
OVRA_X86_VAR_DIFF(pixel_var_diff_8x8_sse2);
OVRA_X86_ADS(pixel_ads4_sse2);
OVRA_X86_ADS(pixel_ads2_sse2);
OVRA_X86_ADS(pixel_ads1_sse2);
OVRA_X86_SSIM_SUMS(pixel_ssim_sums_4x4x2_sse2);
OVRA_X86_SSIM_COMBINE(pixel_ssim_combine_4_sse2);
OVRA_X86_INTRA(pixel_intra_sad_x3_16x16_sse2);
/* 4x4 is not in this list, so the table keeps the MMX2 satd for that size until an SSSE3 or SSE4.1
   rung replaces it. */
OVRA_X86_SIZES6(OVRA_X86_CMP, pixel_satd, sse2);
OVRA_X86_SIZES6(OVRA_X86_X3, pixel_satd_x3, sse2);
OVRA_X86_SIZES6(OVRA_X86_X4, pixel_satd_x4, sse2);
OVRA_X86_CMP(pixel_satd8_16x16_sse2);
OVRA_X86_CMP(pixel_satd8_8x8_sse2);
OVRA_X86_SIZES4(OVRA_X86_VAR, pixel_hadamard_ac, sse2);

/* ---- SSE3 (pixel_sse3.cpp) ---------------------------------------------- */

OVRA_X86_CMP(pixel_sad_16x16_sse3);
OVRA_X86_CMP(pixel_sad_16x8_sse3);
OVRA_X86_X3(pixel_sad_x3_16x16_sse3);
OVRA_X86_X3(pixel_sad_x3_16x8_sse3);
OVRA_X86_X4(pixel_sad_x4_16x16_sse3);
OVRA_X86_X4(pixel_sad_x4_16x8_sse3);

/* ---- SSSE3 (pixel_ssse3.cpp, pixel_satd_ssse3.cpp) ---------------------- */

OVRA_X86_SIZES7(OVRA_X86_CMP, pixel_ssd, ssse3);
OVRA_X86_VAR_DIFF(pixel_var_diff_8x8_ssse3);
OVRA_X86_ADS(pixel_ads4_ssse3);
OVRA_X86_ADS(pixel_ads2_ssse3);
OVRA_X86_ADS(pixel_ads1_ssse3);
OVRA_X86_INTRA(pixel_intra_sad_x3_16x16_ssse3);
OVRA_X86_INTRA(pixel_intra_sad_x3_8x8c_ssse3);
/* Here cache64 comes before the instruction set, so the installer passes cache64_ssse3 as the isa
   part to build these names. */
OVRA_X86_CMP(pixel_sad_16x16_cache64_ssse3);
OVRA_X86_CMP(pixel_sad_16x8_cache64_ssse3);
OVRA_X86_X3(pixel_sad_x3_16x16_cache64_ssse3);
OVRA_X86_X3(pixel_sad_x3_16x8_cache64_ssse3);
OVRA_X86_X4(pixel_sad_x4_16x16_cache64_ssse3);
OVRA_X86_X4(pixel_sad_x4_16x8_cache64_ssse3);
OVRA_X86_SIZES7(OVRA_X86_CMP, pixel_satd, ssse3);
OVRA_X86_SIZES7(OVRA_X86_X3, pixel_satd_x3, ssse3);
OVRA_X86_SIZES7(OVRA_X86_X4, pixel_satd_x4, ssse3);
OVRA_X86_CMP(pixel_satd8_16x16_ssse3);
OVRA_X86_CMP(pixel_satd8_8x8_ssse3);
OVRA_X86_SIZES4(OVRA_X86_VAR, pixel_hadamard_ac, ssse3);
OVRA_X86_INTRA(pixel_intra_satd_x3_16x16_ssse3);
OVRA_X86_INTRA(pixel_intra_satd_x3_8x8c_ssse3);
/* The satd form is the only 4x4 intra one at this level; intra_sad_x3_4x4 stays with the MMX2
   form. */
OVRA_X86_INTRA(pixel_intra_satd_x3_4x4_ssse3);

/* ---- SSE4.1 (pixel_satd_sse4.cpp) --------------------------------------- */

OVRA_X86_SIZES7(OVRA_X86_CMP, pixel_satd, sse4);
OVRA_X86_SIZES7(OVRA_X86_X3, pixel_satd_x3, sse4);
OVRA_X86_SIZES7(OVRA_X86_X4, pixel_satd_x4, sse4);
OVRA_X86_CMP(pixel_satd8_16x16_sse4);
OVRA_X86_CMP(pixel_satd8_8x8_sse4);
OVRA_X86_SIZES4(OVRA_X86_VAR, pixel_hadamard_ac, sse4);

#endif
