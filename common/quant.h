/*
 * quant.h: quantisation kernels.
 *
 * Coefficients are signed 16-bit in the layout of the transforms (dct.h),
 * every array 16-byte aligned.  Multiplier and bias rows are unsigned
 * 16-bit, dequantisation tables signed 32-bit [QP % 6][positions].
 */
#ifndef OVRA_COMMON_QUANT_H
#define OVRA_COMMON_QUANT_H

#include <stdint.h>

#include "ovra.h"

/* Coefficient-block categories, shared with the entropy coders. */
typedef enum ovra_block_cat_t
{
    BLOCK_LUMA_DC   = 0,    /* 16: DC of the luma 4x4 blocks of an intra 16x16 macroblock */
    BLOCK_LUMA_AC   = 1,    /* 15: a luma 4x4 block without its DC */
    BLOCK_LUMA_4x4  = 2,    /* 16 */
    BLOCK_CHROMA_DC = 3,    /* 4: 2x2 chroma DC */
    BLOCK_CHROMA_AC = 4,    /* 15 */
    BLOCK_LUMA_8x8  = 5,    /* 64 */
} ovra_block_cat_t;

/* Levels and zero runs of one block, from the last non-zero level down. */
typedef struct ovra_runlevel_t
{
    int last;               /* index of the last non-zero coefficient */
    int16_t level[16];      /* the non-zero levels, last one first */
    uint8_t run[16];        /* zeros directly below each level */
} ovra_runlevel_t;

typedef struct ovra_quant_functions_t
{
    /* c = sign(c) * (((|c| + bias) * mf) >> 16) in place; 1 when any level
     * is non-zero */
    int (*quant_8x8)(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]);
    int (*quant_4x4)(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]);
    int (*quant_4x4_dc)(int16_t dct[16], int mf, int bias);
    int (*quant_2x2_dc)(int16_t dct[4], int mf, int bias);

    void (*dequant_8x8)(int16_t dct[64], const int dequant_mf[6][64], int i_qp);
    void (*dequant_4x4)(int16_t dct[16], const int dequant_mf[6][16], int i_qp);
    void (*dequant_4x4_dc)(int16_t dct[16], const int dequant_mf[6][16], int i_qp);

    /* noise reduction of positions 1 .. size-1, |c| added to sum */
    void (*denoise_dct)(int16_t *dct, uint32_t *sum, const uint16_t *offset, int i_size);

    int (*decimate_score15)(const int16_t *dct);   /* positions 1..15 */
    int (*decimate_score16)(const int16_t *dct);
    int (*decimate_score64)(const int16_t *dct);

    /* by ovra_block_cat_t; the 15-coefficient categories take the address
     * of coefficient 1 and count from it */
    int (*coeff_last[6])(const int16_t *dct);
    int (*coeff_level_run[5])(const int16_t *dct, ovra_runlevel_t *runlevel);
} ovra_quant_functions_t;

/* Score of a level preceded by r zeros, 4x4 and 8x8 blocks. */
extern const uint8_t ovra_decimate_table4[16];
extern const uint8_t ovra_decimate_table8[64];

#ifdef __cplusplus
extern "C" {
#endif

/* h is read only to see whether the quant matrices are flat. */
void ovra_quant_init(ovra_encoder_t *h, uint32_t cpu, ovra_quant_functions_t *pf);

#ifdef __cplusplus
}
#endif

#endif
