/*
 * pixel_satd_ssse3.cpp: the SSSE3 SATD, multi-candidate SATD, SATD8 and
 * Hadamard AC forms, and the SSSE3 intra SATD forms.
 *
 * Each 8-sample row is duplicated into both halves of a register and
 * multiplied-and-added against (+1 x 8, (+1, -1) x 4), which yields the
 * first horizontal butterfly stage of the differences without unpacking;
 * the last stage pairs neighbouring words (regrouped by masks).
 * No form has an alignment demand.
 */
#include "common/x86/pixel.h"

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("ssse3")

#include "common/x86/pixel_util.h"

#define SATD_FORMS(W, H) \
    OVRA_X86_CMP(pixel_satd_##W##x##H##_ssse3) \
    { \
        return satd_pair_wxh<ISA_SSSE3, W, H>(pix1, i_stride1, pix2, i_stride2); \
    } \
    OVRA_X86_X3(pixel_satd_x3_##W##x##H##_ssse3) \
    { \
        cmp_x3<ovra_pixel_satd_##W##x##H##_ssse3>(fenc, ref0, ref1, ref2, i_ref_stride, scores); \
    } \
    OVRA_X86_X4(pixel_satd_x4_##W##x##H##_ssse3) \
    { \
        cmp_x4<ovra_pixel_satd_##W##x##H##_ssse3>(fenc, ref0, ref1, ref2, ref3, i_ref_stride, scores); \
    }
SATD_FORMS(16, 16)
SATD_FORMS(16, 8)
SATD_FORMS(8, 16)
SATD_FORMS(8, 8)
SATD_FORMS(8, 4)
SATD_FORMS(4, 8)
SATD_FORMS(4, 4)

OVRA_X86_CMP(pixel_satd8_8x8_ssse3) { return satd8_8x8_pair<ISA_SSSE3>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_satd8_16x16_ssse3) { return satd8_16x16_pair<ISA_SSSE3>(pix1, i_stride1, pix2, i_stride2); }

OVRA_X86_VAR(pixel_hadamard_ac_16x16_ssse3) { return hadamard_ac_wxh<ISA_SSSE3, 16, 16>(pix, i_stride); }
OVRA_X86_VAR(pixel_hadamard_ac_16x8_ssse3) { return hadamard_ac_wxh<ISA_SSSE3, 16, 8>(pix, i_stride); }
OVRA_X86_VAR(pixel_hadamard_ac_8x16_ssse3) { return hadamard_ac_wxh<ISA_SSSE3, 8, 16>(pix, i_stride); }
OVRA_X86_VAR(pixel_hadamard_ac_8x8_ssse3) { return hadamard_ac_wxh<ISA_SSSE3, 8, 8>(pix, i_stride); }

/* in the transform domain, with the absolute-value instruction */
OVRA_X86_INTRA(pixel_intra_satd_x3_4x4_ssse3) { intra_satd_x3_4x4<ISA_SSSE3>(fenc, fdec, res); }
OVRA_X86_INTRA(pixel_intra_satd_x3_16x16_ssse3) { intra_satd_x3_16x16<ISA_SSSE3>(fenc, fdec, res); }
OVRA_X86_INTRA(pixel_intra_satd_x3_8x8c_ssse3) { intra_satd_x3_8x8c<ISA_SSSE3>(fenc, fdec, res); }

#pragma GCC pop_options
