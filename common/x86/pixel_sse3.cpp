/*
 * pixel_sse3.cpp: the SSE3 16-wide SAD and multi-candidate SAD forms.
 *
 * As the SSE2 forms, with the unaligned rows loaded by the SSE3 load for
 * unaligned data, which is cheap where a load straddles a cache line.  The
 * first block (the source) is read with aligned loads.
 */
#include "common/x86/pixel.h"

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("sse3")

#include "common/x86/pixel_util.h"

OVRA_X86_CMP(pixel_sad_16x16_sse3) { return sad_16xh<true, 16>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_sad_16x8_sse3) { return sad_16xh<true, 8>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_X3(pixel_sad_x3_16x16_sse3) { sad_x3_16xh<true, 16>(fenc, ref0, ref1, ref2, i_ref_stride, scores); }
OVRA_X86_X3(pixel_sad_x3_16x8_sse3) { sad_x3_16xh<true, 8>(fenc, ref0, ref1, ref2, i_ref_stride, scores); }
OVRA_X86_X4(pixel_sad_x4_16x16_sse3) { sad_x4_16xh<true, 16>(fenc, ref0, ref1, ref2, ref3, i_ref_stride, scores); }
OVRA_X86_X4(pixel_sad_x4_16x8_sse3) { sad_x4_16xh<true, 8>(fenc, ref0, ref1, ref2, ref3, i_ref_stride, scores); }

#pragma GCC pop_options
