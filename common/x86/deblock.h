/* deblock.h: x86 SIMD forms of the deblocking table. */
#ifndef OVRA_COMMON_X86_DEBLOCK_H
#define OVRA_COMMON_X86_DEBLOCK_H

#include "common/common.h"

/* Declares the edge filters for luma and chroma. pix points at the first sample after the edge;
   the v forms filter across rows and the h forms across columns. The non-intra forms take four
   signed strengths in tc0. */
void deblock_luma_v_sse2(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0);
void deblock_luma_h_sse2(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0);
void deblock_luma_intra_v_sse2(uint8_t *pix, int stride, int alpha, int beta);
void deblock_luma_intra_h_sse2(uint8_t *pix, int stride, int alpha, int beta);
void deblock_chroma_v_mmx2(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0);
void deblock_chroma_h_mmx2(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0);
void deblock_chroma_intra_v_mmx2(uint8_t *pix, int stride, int alpha, int beta);
void deblock_chroma_intra_h_mmx2(uint8_t *pix, int stride, int alpha, int beta);

#endif
