/*
 * pixel.h: pixel metrics.
 *
 * Every cost measured on pixels goes through ovra_pixel_functions_t, one
 * table of kernel pointers per encoder context.  ovra_pixel_init fills it
 * with the portable forms and then lets the SIMD ladder replace entries;
 * the portable form of a slot defines its result.
 *
 * Samples are unsigned 8-bit; a block is a pointer to its top-left sample
 * plus a row stride in bytes.  In the block metrics pix1 is the source.
 */
#ifndef OVRA_COMMON_PIXEL_H
#define OVRA_COMMON_PIXEL_H

#include <stdint.h>

/* Block sizes shared by every kernel table (width x height). */
typedef enum ovra_pixel_size_t
{
    PIXEL_16x16 = 0,
    PIXEL_16x8  = 1,
    PIXEL_8x16  = 2,
    PIXEL_8x8   = 3,
    PIXEL_8x4   = 4,
    PIXEL_4x8   = 5,
    PIXEL_4x4   = 6,
    PIXEL_4x2   = 7,   /* only the bi-prediction average table */
    PIXEL_2x4   = 8,
    PIXEL_2x2   = 9,
} ovra_pixel_size_t;

/* Width and height of each size, indexed by ovra_pixel_size_t. */
extern const uint8_t ovra_pixel_size[10][2];

/* A block metric of the two blocks of the slot's size. */
typedef int (*ovra_pixel_cmp_t)(const uint8_t *pix1, int i_stride1,
                                const uint8_t *pix2, int i_stride2);
/* The block metric of fenc (stride 16) against three / four candidates
 * that share one stride; scores[k] belongs to ref_k. */
typedef void (*ovra_pixel_cmp_x3_t)(const uint8_t *fenc, const uint8_t *ref0,
                                    const uint8_t *ref1, const uint8_t *ref2,
                                    int i_ref_stride, int scores[3]);
typedef void (*ovra_pixel_cmp_x4_t)(const uint8_t *fenc, const uint8_t *ref0,
                                    const uint8_t *ref1, const uint8_t *ref2,
                                    const uint8_t *ref3, int i_ref_stride, int scores[4]);
/* Three intra predictions of a block at once: fenc in the encode buffer
 * (stride 16), fdec the same block in the reconstruction buffer (stride 32)
 * with its top row and left column reconstructed.  16x16 and 4x4 give
 * V, H, DC; chroma 8x8 gives DC, H, V. */
typedef void (*ovra_pixel_intra_x3_t)(const uint8_t *fenc, const uint8_t *fdec, int res[3]);
/* Successive-elimination filter of the exhaustive motion search: writes the
 * indices of the candidates whose lower bound is below thresh to mvs and
 * returns their count. */
typedef int (*ovra_pixel_ads_t)(const int enc_dc[4], const uint16_t *sums, int delta,
                                const uint16_t *cost_mvx, int16_t *mvs, int i_width,
                                int i_thresh);

typedef struct ovra_pixel_functions_t
{
    ovra_pixel_cmp_t sad[7];
    ovra_pixel_cmp_t ssd[7];
    ovra_pixel_cmp_t satd[7];
    ovra_pixel_cmp_t satd8[4];              /* only 16x16 and 8x8 */
    ovra_pixel_cmp_t mb_cmp[7];             /* set by encoder open */
    ovra_pixel_cmp_t mb_cmp_unaligned[7];   /* set by encoder open */
    ovra_pixel_cmp_t fullpel_cmp[7];        /* set by encoder open */
    ovra_pixel_cmp_x3_t fullpel_cmp_x3[7];  /* set by encoder open */
    ovra_pixel_cmp_x4_t fullpel_cmp_x4[7];  /* set by encoder open */
    ovra_pixel_cmp_t sad_aligned[7];        /* both blocks 16-byte aligned */

    /* SSD of an 8x8 difference into *ssd; returns SSD - sum^2/64 */
    int (*var_diff_8x8)(const uint8_t *pix1, int i_stride1,
                        const uint8_t *pix2, int i_stride2, uint32_t *ssd);
    /* sum of samples | sum of squares << 32; only 16x16 and 8x8 */
    uint64_t (*var[4])(const uint8_t *pix, int i_stride);
    /* 4x4 Hadamard AC energy | 8x8 Hadamard AC energy << 32 */
    uint64_t (*hadamard_ac[4])(const uint8_t *pix, int i_stride);

    /* SSIM: sums[z] = {sum a, sum b, sum a^2 + b^2, sum a*b} of the 4x4
     * block at columns 4z..4z+3 */
    void (*ssim_sums_4x4x2)(const uint8_t *pix1, int i_stride1,
                            const uint8_t *pix2, int i_stride2, int sums[2][4]);
    /* sum of the SSIM of the count (0..4) 8x8 windows of two rows of block
     * sums; each row holds at least count + 1 records */
    float (*ssim_combine_4)(const int sum0[][4], const int sum1[][4], int i_count);

    ovra_pixel_cmp_x3_t sad_x3[7];
    ovra_pixel_cmp_x4_t sad_x4[7];
    ovra_pixel_cmp_x3_t satd_x3[7];
    ovra_pixel_cmp_x4_t satd_x4[7];

    ovra_pixel_ads_t esa_filter[7];

    /* Intra three-mode metrics exist only as SIMD forms: a caller tests the
     * slot and otherwise measures each predicted mode on its own. */
    ovra_pixel_intra_x3_t intra_mb_cmp_x3_16x16;   /* set by encoder open */
    ovra_pixel_intra_x3_t intra_satd_x3_16x16;
    ovra_pixel_intra_x3_t intra_sad_x3_16x16;
    ovra_pixel_intra_x3_t intra_mb_cmp_x3_8x8c;    /* set by encoder open */
    ovra_pixel_intra_x3_t intra_satd_x3_8x8c;
    ovra_pixel_intra_x3_t intra_sad_x3_8x8c;
    ovra_pixel_intra_x3_t intra_mb_cmp_x3_4x4;     /* set by encoder open */
    ovra_pixel_intra_x3_t intra_satd_x3_4x4;
    ovra_pixel_intra_x3_t intra_sad_x3_4x4;
} ovra_pixel_functions_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Fills pf for the CPU flag word: portable forms, then the SIMD ladder. */
void ovra_pixel_init(uint32_t cpu, ovra_pixel_functions_t *pf);

/* Sum of squared differences of two planes over width x height samples. */
uint64_t ovra_pixel_ssd_wxh(const ovra_pixel_functions_t *pf,
                            const uint8_t *pix1, int i_stride1,
                            const uint8_t *pix2, int i_stride2,
                            int i_width, int i_height);

/* Sum of the SSIM of all 8x8 windows at 4-sample steps, (width/4 - 1) *
 * (height/4 - 1) of them.  scratch: 16-byte aligned room for two rows of
 * width/4 + 3 block-sum records (32 * (width/4 + 3) bytes).  When width/4
 * is odd the last block-sum call reads up to 4 columns past width. */
float ovra_pixel_ssim_wxh(const ovra_pixel_functions_t *pf,
                          const uint8_t *pix1, int i_stride1,
                          const uint8_t *pix2, int i_stride2,
                          int i_width, int i_height, void *scratch);

#ifdef __cplusplus
}
#endif

#endif
