/*
 * pixel_satd_sse4.cpp: the SSE4.1 SATD, multi-candidate SATD, SATD8 and
 * Hadamard AC forms.
 *
 * Each 8-sample row is duplicated into both halves of a register and
 * multiplied-and-added against (+1 x 8, (+1, -1) x 4), which yields the
 * first horizontal butterfly stage of the differences without unpacking;
 * the last stage pairs neighbouring words (regrouped by word blends).
 * No form has an alignment demand.
 */
#include "common/x86/pixel.h"

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("sse4.1")

#include "common/x86/pixel_util.h"

#define SATD_FORMS(W, H) \
    OVRA_X86_CMP(pixel_satd_##W##x##H##_sse4) \
    { \
        return satd_pair_wxh<ISA_SSE4, W, H>(pix1, i_stride1, pix2, i_stride2); \
    } \
    OVRA_X86_X3(pixel_satd_x3_##W##x##H##_sse4) \
    { \
        cmp_x3<ovra_pixel_satd_##W##x##H##_sse4>(fenc, ref0, ref1, ref2, i_ref_stride, scores); \
    } \
    OVRA_X86_X4(pixel_satd_x4_##W##x##H##_sse4) \
    { \
        cmp_x4<ovra_pixel_satd_##W##x##H##_sse4>(fenc, ref0, ref1, ref2, ref3, i_ref_stride, scores); \
    }
SATD_FORMS(16, 16)
SATD_FORMS(16, 8)
SATD_FORMS(8, 16)
SATD_FORMS(8, 8)
SATD_FORMS(8, 4)
SATD_FORMS(4, 8)
SATD_FORMS(4, 4)

OVRA_X86_CMP(pixel_satd8_8x8_sse4) { return satd8_8x8_pair<ISA_SSE4>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_satd8_16x16_sse4) { return satd8_16x16_pair<ISA_SSE4>(pix1, i_stride1, pix2, i_stride2); }

OVRA_X86_VAR(pixel_hadamard_ac_16x16_sse4) { return hadamard_ac_wxh<ISA_SSE4, 16, 16>(pix, i_stride); }
OVRA_X86_VAR(pixel_hadamard_ac_16x8_sse4) { return hadamard_ac_wxh<ISA_SSE4, 16, 8>(pix, i_stride); }
OVRA_X86_VAR(pixel_hadamard_ac_8x16_sse4) { return hadamard_ac_wxh<ISA_SSE4, 8, 16>(pix, i_stride); }
OVRA_X86_VAR(pixel_hadamard_ac_8x8_sse4) { return hadamard_ac_wxh<ISA_SSE4, 8, 8>(pix, i_stride); }

#pragma GCC pop_options
