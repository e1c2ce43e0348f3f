/*
 * deblock.h: deblocking edge kernels.
 *
 * Each kernel filters the samples on both sides of one block edge: 16 luma
 * lines (one macroblock edge or one internal 4x4-grid edge) or 8 chroma
 * lines.  pix addresses q0 of the first line; p0 is the sample just before
 * the edge, q0 the one just after it.  _v kernels filter across a
 * horizontal edge (p0 is one row above q0, lines run to the right); _h
 * kernels filter across a vertical edge (p0 is left of q0, lines run down
 * one stride apart).
 *
 * The normal kernels take four clipping values, one per segment of the
 * edge.  Luma: segment i is lines 4i..4i+3, a negative value leaves it
 * unfiltered, 0..25 are tc0.  Chroma: segment i is lines 2i, 2i+1, the value
 * is tc itself (tc0 + 1, 0..26), 0 or less leaves it unfiltered.  alpha
 * (1..255) and beta (1..18) are never 0.
 */
#ifndef OVRA_COMMON_DEBLOCK_H
#define OVRA_COMMON_DEBLOCK_H

#include <stdint.h>

typedef void (*ovra_deblock_inter_t)(uint8_t *pix, int i_stride, int i_alpha, int i_beta, const int8_t *tc0);
typedef void (*ovra_deblock_intra_t)(uint8_t *pix, int i_stride, int i_alpha, int i_beta);

typedef struct ovra_deblock_functions_t
{
    ovra_deblock_inter_t deblock_luma_v;
    ovra_deblock_inter_t deblock_luma_h;
    ovra_deblock_inter_t deblock_chroma_v;
    ovra_deblock_inter_t deblock_chroma_h;
    ovra_deblock_intra_t deblock_luma_intra_v;
    ovra_deblock_intra_t deblock_luma_intra_h;
    ovra_deblock_intra_t deblock_chroma_intra_v;
    ovra_deblock_intra_t deblock_chroma_intra_h;
} ovra_deblock_functions_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Fills the table with the portable forms, then with the SIMD forms that
 * the CPU flag word allows.  Cannot fail. */
void ovra_deblock_init(uint32_t cpu, ovra_deblock_functions_t *pf);

#ifdef __cplusplus
}
#endif

#endif
