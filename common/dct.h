/*
 * dct.h: transforms and coefficient scans.
 *
 * The kernels work on the current macroblock's two pixel buffers: the encode
 * buffer (source, row stride 16) and the reconstruction buffer (prediction
 * and reconstruction, row stride 32).  Both strides are built in.
 *
 * Coefficient layout: a 4x4 block stores the coefficient of horizontal
 * frequency u and vertical frequency v at index 4*u + v, an 8x8 block at
 * 8*u + v (the transpose of raster order).  Composite arrays: an 8x8 made of
 * 4x4 blocks holds them in raster order; a 16x16 made of 4x4 blocks holds
 * them by 8x8 quadrant and within a quadrant in raster order (index 4*q + k);
 * a 16x16 made of 8x8 blocks holds the quadrants in raster order.
 */
#ifndef OVRA_COMMON_DCT_H
#define OVRA_COMMON_DCT_H

#include <stdint.h>

typedef struct ovra_dct_functions_t
{
    /* forward transforms of source (stride 16) minus prediction (stride 32) */
    void (*sub4x4_dct)(int16_t dct[16], const uint8_t *p_enc, const uint8_t *p_dec);
    /* inverse transforms, rounded and added to p_dec with clipping */
    void (*add4x4_idct)(uint8_t *p_dec, const int16_t dct[16]);
    void (*sub8x8_dct)(int16_t dct[4][16], const uint8_t *p_enc, const uint8_t *p_dec);
    /* DC sums of the four 4x4 blocks through a 2x2 Hadamard, index 2*u + v */
    void (*sub8x8_dct_dc)(int16_t dct[4], const uint8_t *p_enc, const uint8_t *p_dec);
    void (*add8x8_idct)(uint8_t *p_dec, const int16_t dct[4][16]);
    /* adds (dc + 32) >> 6 to the four 4x4 blocks, dc in raster block order */
    void (*add8x8_idct_dc)(uint8_t *p_dec, const int16_t dct[4]);
    void (*sub16x16_dct)(int16_t dct[16][16], const uint8_t *p_enc, const uint8_t *p_dec);
    void (*add16x16_idct)(uint8_t *p_dec, const int16_t dct[16][16]);
    /* sixteen DC values in raster block order (4*by + bx) */
    void (*add16x16_idct_dc)(uint8_t *p_dec, const int16_t dct[16]);

    void (*sub8x8_dct8)(int16_t dct[64], const uint8_t *p_enc, const uint8_t *p_dec);
    /* may use dct as scratch: its contents afterwards are unspecified */
    void (*add8x8_idct8)(uint8_t *p_dec, int16_t dct[64]);
    void (*sub16x16_dct8)(int16_t dct[4][64], const uint8_t *p_enc, const uint8_t *p_dec);
    void (*add16x16_idct8)(uint8_t *p_dec, int16_t dct[4][64]);

    /* luma DC Hadamard in place: raster block order in, coefficient layout
     * out, halved with rounding; the inverse goes back unscaled */
    void (*dct4x4dc)(int16_t d[16]);
    void (*idct4x4dc)(int16_t d[16]);
} ovra_dct_functions_t;

typedef struct ovra_zigzag_functions_t
{
    /* level[i] = dct[order[i]] */
    void (*scan_8x8)(int16_t level[64], const int16_t dct[64]);
    void (*scan_4x4)(int16_t level[16], const int16_t dct[16]);
    /* lossless: source minus prediction in scan order, the source copied
     * into p_dec; 1 when any level is non-zero */
    int (*sub_8x8)(int16_t level[64], const uint8_t *p_enc, uint8_t *p_dec);
    int (*sub_4x4)(int16_t level[16], const uint8_t *p_enc, uint8_t *p_dec);
    /* as sub_4x4 with the first difference in *dc and level[0] = 0;
     * the result tests level[1..15] */
    int (*sub_4x4ac)(int16_t level[16], const uint8_t *p_enc, uint8_t *p_dec, int16_t *dc);
    /* lists[i][k] = level[4*k + i]; nnz[0], nnz[1], nnz[8], nnz[9] = 1 when
     * list 0, 1, 2, 3 holds a non-zero level, else 0 */
    void (*interleave_8x8_cavlc)(int16_t lists[4][16], const int16_t level[64], uint8_t *nnz);
} ovra_zigzag_functions_t;

/* Scan orders, [0] frame (zig-zag), [1] field: entry i is the layout index
 * of the coefficient visited at scan position i. */
extern const uint8_t ovra_scan_order_4x4[2][16];
extern const uint8_t ovra_scan_order_8x8[2][64];
/* Squared-norm compensation of each coefficient position, by layout index. */
extern const uint16_t ovra_coef_weights_4x4[16];
extern const uint16_t ovra_coef_weights_8x8[64];
/* The same weights in scan order, [0] frame, [1] field; filled by
 * ovra_dct_init_zigzag_weights. */
extern int32_t ovra_scan_weights_4x4[2][16];
extern int32_t ovra_scan_weights_8x8[2][64];

#ifdef __cplusplus
extern "C" {
#endif

void ovra_dct_init(uint32_t cpu, ovra_dct_functions_t *dctf);
/* b_field non-zero installs the field scans, else the frame scans. */
void ovra_zigzag_init(uint32_t cpu, ovra_zigzag_functions_t *pf, int b_field);
void ovra_dct_init_zigzag_weights(void);

#ifdef __cplusplus
}
#endif

#endif
