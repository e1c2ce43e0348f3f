/*
 * predict.h: intra predictors.
 *
 * Every predictor writes its block into the macroblock layer's
 * reconstruction buffer (row stride OVRA_PRED_STRIDE) and reads the
 * neighbour samples from the same buffer around the block: the row above
 * (top[-1] is the corner) and the column to the left.  The caller puts the
 * neighbours there and picks a mode that fits their availability.  4x4
 * predictors read top[4..7] without any test; where the top-right is
 * missing the caller first writes four copies of top[3] there.
 *
 * The 8x8 predictors read only a 33-byte edge array (16-byte aligned) that
 * the 8x8 edge filter builds:
 *   0..6    never written
 *   7..14   filtered left column, bottom to top (edge[14] is row 0)
 *   15      filtered top-left corner
 *   16..23  filtered row above, columns 0..7
 *   24..31  filtered top-right row, or copies of the unfiltered top[7]
 *   32      a copy of edge[31]
 */
#ifndef OVRA_COMMON_PREDICT_H
#define OVRA_COMMON_PREDICT_H

#include <stdint.h>

/* Row stride of the buffer the predictors work in. */
#define OVRA_PRED_STRIDE 32

/* Size of the 8x8 edge array. */
#define OVRA_PRED_8x8_EDGE_SIZE 33

/* Modes of the 16x16 table (0..3 are the H.264 modes). */
typedef enum
{
    PRED_16x16_V = 0,
    PRED_16x16_H = 1,
    PRED_16x16_DC = 2,
    PRED_16x16_P = 3,
    PRED_16x16_DC_LEFT = 4,  /* DC with only the left samples */
    PRED_16x16_DC_TOP = 5,   /* DC with only the top samples */
    PRED_16x16_DC_128 = 6,   /* DC without neighbours */
} ovra_pred16x16_mode_t;

/* Modes of the chroma table (0..3 are the H.264 modes). */
typedef enum
{
    PRED_CHROMA_DC = 0,
    PRED_CHROMA_H = 1,
    PRED_CHROMA_V = 2,
    PRED_CHROMA_P = 3,
    PRED_CHROMA_DC_LEFT = 4,
    PRED_CHROMA_DC_TOP = 5,
    PRED_CHROMA_DC_128 = 6,
} ovra_pred_chroma_mode_t;

/* Modes of the 4x4 and 8x8 tables (0..8 are the H.264 modes). */
typedef enum
{
    PRED_4x4_V = 0,
    PRED_4x4_H = 1,
    PRED_4x4_DC = 2,
    PRED_4x4_DDL = 3,
    PRED_4x4_DDR = 4,
    PRED_4x4_VR = 5,
    PRED_4x4_HD = 6,
    PRED_4x4_VL = 7,
    PRED_4x4_HU = 8,
    PRED_4x4_DC_LEFT = 9,
    PRED_4x4_DC_TOP = 10,
    PRED_4x4_DC_128 = 11,
} ovra_pred4x4_mode_t;

#define OVRA_PRED_16x16_COUNT 7
#define OVRA_PRED_CHROMA_COUNT 7
#define OVRA_PRED_4x4_COUNT 12

/* Bits of i_filters of the 8x8 edge filter. */
enum
{
    OVRA_PRED_FILTER_LEFT = 1,      /* left column with the corner */
    OVRA_PRED_FILTER_TOP = 2,       /* row above */
    OVRA_PRED_FILTER_TOPRIGHT = 4,  /* top-right row; only together with TOP */
};

/* A predictor of a 16x16, chroma 8x8 or 4x4 block. */
typedef void (*ovra_predict_t)(uint8_t *src);
/* An 8x8 predictor: writes the block from the edge array only. */
typedef void (*ovra_predict8x8_t)(uint8_t *src, const uint8_t edge[OVRA_PRED_8x8_EDGE_SIZE]);
/* The 8x8 edge filter: i_neighbour the block's availability bits (1 left,
 * 2 top, 4 top-right, 8 top-left), i_filters the parts to build. */
typedef void (*ovra_predict_8x8_filter_t)(const uint8_t *src, uint8_t edge[OVRA_PRED_8x8_EDGE_SIZE],
                                          int i_neighbour, int i_filters);

typedef struct ovra_predict_functions_t
{
    ovra_predict_t predict_16x16[OVRA_PRED_16x16_COUNT];
    ovra_predict_t predict_8x8c[OVRA_PRED_CHROMA_COUNT];
    ovra_predict8x8_t predict_8x8[OVRA_PRED_4x4_COUNT];
    ovra_predict_t predict_4x4[OVRA_PRED_4x4_COUNT];
    ovra_predict_8x8_filter_t predict_8x8_filter;
} ovra_predict_functions_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Each fills its table with the portable forms, then with the SIMD forms
 * that the CPU flag word allows.  Cannot fail. */
void ovra_predict_16x16_init(uint32_t cpu, ovra_predict_t pf[OVRA_PRED_16x16_COUNT]);
void ovra_predict_8x8c_init(uint32_t cpu, ovra_predict_t pf[OVRA_PRED_CHROMA_COUNT]);
void ovra_predict_8x8_init(uint32_t cpu, ovra_predict8x8_t pf[OVRA_PRED_4x4_COUNT],
                           ovra_predict_8x8_filter_t *predict_filter);
void ovra_predict_4x4_init(uint32_t cpu, ovra_predict_t pf[OVRA_PRED_4x4_COUNT]);

#ifdef __cplusplus
}
#endif

#endif
