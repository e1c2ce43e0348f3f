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

OVRA_X86_SATD_PAIR_FORMS(sse4, ISA_SSE4)

#pragma GCC pop_options
