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

OVRA_X86_SATD_PAIR_FORMS(ssse3, ISA_SSSE3)

/* in the transform domain, with the absolute-value instruction */
OVRA_X86_INTRA(pixel_intra_satd_x3_4x4_ssse3) { intra_satd_x3_4x4<ISA_SSSE3>(fenc, fdec, res); }
OVRA_X86_INTRA(pixel_intra_satd_x3_16x16_ssse3) { intra_satd_x3_16x16<ISA_SSSE3>(fenc, fdec, res); }
OVRA_X86_INTRA(pixel_intra_satd_x3_8x8c_ssse3) { intra_satd_x3_8x8c<ISA_SSSE3>(fenc, fdec, res); }

#pragma GCC pop_options
