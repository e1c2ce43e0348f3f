/*
 * pixel_satd_sse2.cpp: the SSE2 SATD, multi-candidate SATD, SATD8 and
 * Hadamard AC forms.
 *
 * SATD works on 8x4 strips, two 4x4 blocks side by side in eight lanes;
 * each strip adds two maxima to every lane, so a 16x16 block keeps its
 * lanes at 32640 or less and one signed multiply-add totals them.  There is
 * no 4x4 form at this level.  No form has an alignment demand.
 */
#include "common/x86/pixel.h"

#include <immintrin.h>

#include "common/x86/pixel_util.h"

namespace {

template <int W, int H>
int satd_sse2(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    const intptr_t s1 = i_stride1, s2 = i_stride2;
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < H; y += 4)
        for (int x = 0; x < W; x += 8)
        {
            __m128i d[4];
            load_diff_8x4(pix1 + y * s1 + x, s1, pix2 + y * s2 + x, s2, d);
            acc = _mm_add_epi16(acc, hadamard_8x4_max<ISA_SSE2>(d[0], d[1], d[2], d[3]));
        }
    return hsum_epi16(acc);
}

/* 4x8: rows r and r + 4 side by side, the two 4x4 blocks of one strip */
int satd_4x8_sse2(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    const intptr_t s1 = i_stride1, s2 = i_stride2;
    const __m128i z = _mm_setzero_si128();
    __m128i d[4];
    for (int r = 0; r < 4; r++)
        d[r] = _mm_sub_epi16(_mm_unpacklo_epi8(load4x2(pix1 + r * s1, pix1 + (r + 4) * s1), z),
                             _mm_unpacklo_epi8(load4x2(pix2 + r * s2, pix2 + (r + 4) * s2), z));
    return hsum_epi16(hadamard_8x4_max<ISA_SSE2>(d[0], d[1], d[2], d[3]));
}

}  // namespace

OVRA_X86_CMP(pixel_satd_16x16_sse2) { return satd_sse2<16, 16>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_satd_16x8_sse2) { return satd_sse2<16, 8>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_satd_8x16_sse2) { return satd_sse2<8, 16>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_satd_8x8_sse2) { return satd_sse2<8, 8>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_satd_8x4_sse2) { return satd_sse2<8, 4>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_satd_4x8_sse2) { return satd_4x8_sse2(pix1, i_stride1, pix2, i_stride2); }

#define SATD_SSE2(W, H) \
    OVRA_X86_X3(pixel_satd_x3_##W##x##H##_sse2) \
    { \
        cmp_x3<ovra_pixel_satd_##W##x##H##_sse2>(fenc, ref0, ref1, ref2, i_ref_stride, scores); \
    } \
    OVRA_X86_X4(pixel_satd_x4_##W##x##H##_sse2) \
    { \
        cmp_x4<ovra_pixel_satd_##W##x##H##_sse2>(fenc, ref0, ref1, ref2, ref3, i_ref_stride, scores); \
    }
SATD_SSE2(16, 16)
SATD_SSE2(16, 8)
SATD_SSE2(8, 16)
SATD_SSE2(8, 8)
SATD_SSE2(8, 4)
SATD_SSE2(4, 8)

/* (M + 1) >> 1 with M the sum of maxima, half of S8 */
OVRA_X86_CMP(pixel_satd8_8x8_sse2)
{
    return satd8_8x8<satd8_8x8_lanes<ISA_SSE2>>(pix1, i_stride1, pix2, i_stride2);
}
OVRA_X86_CMP(pixel_satd8_16x16_sse2)
{
    return satd8_16x16<satd8_8x8_lanes<ISA_SSE2>>(pix1, i_stride1, pix2, i_stride2);
}

OVRA_X86_VAR(pixel_hadamard_ac_16x16_sse2) { return hadamard_ac_wxh<ISA_SSE2, 16, 16>(pix, i_stride); }
OVRA_X86_VAR(pixel_hadamard_ac_16x8_sse2) { return hadamard_ac_wxh<ISA_SSE2, 16, 8>(pix, i_stride); }
OVRA_X86_VAR(pixel_hadamard_ac_8x16_sse2) { return hadamard_ac_wxh<ISA_SSE2, 8, 16>(pix, i_stride); }
OVRA_X86_VAR(pixel_hadamard_ac_8x8_sse2) { return hadamard_ac_wxh<ISA_SSE2, 8, 8>(pix, i_stride); }
