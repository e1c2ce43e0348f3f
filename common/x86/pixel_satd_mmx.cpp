/*
 * pixel_satd_mmx.cpp: the MMX2 SATD, multi-candidate SATD, Hadamard AC and
 * intra SATD forms.
 *
 * Their unit is one 4x4 block in four 16-bit lanes; a block's eight maxima
 * (hadamard_4x4_max) add one to each lane of the accumulator, so even a
 * 16x16 block keeps every lane below 32768.
 */
#include "common/x86/pixel.h"

#include <immintrin.h>

#include "common/x86/pixel_util.h"

namespace {

// Sums the SATD of a WxH block one 4x4 tile at a time, so W and H must be multiples of 4. Taking
// the larger magnitude of each pair stands in for the last butterfly, because |a+b| + |a-b| = 2
// max(|a|, |b|); the total is therefore half the absolute coefficient sum.
template <int W, int H>
int satd_mmx2(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    const intptr_t s1 = i_stride1, s2 = i_stride2;
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < H; y += 4)
        for (int x = 0; x < W; x += 4)
        {
            __m128i d[4];
            load_diff_4x4(pix1 + y * s1 + x, s1, pix2 + y * s2 + x, s2, d);
            // A maximum is at most 8 * 255 = 2040, so the 16 tiles of a 16x16 block reach 16 *
            // 2040 = 32640 in a lane; a larger block would need an earlier horizontal sum.
            acc = _mm_add_epi16(acc, hadamard_4x4_max<ISA_SSE2>(d[0], d[1], d[2], d[3]));
        }
    return hsum_epi16(acc);
}

/* The quarters of the 8x8 block transformed one by one; their DC lanes
 * give the sample total. */
void hadamard_ac_8x8_mmx2(const uint8_t *pix, intptr_t stride, int *sum4, int *sum8)
{
    const __m128i z = _mm_setzero_si128();
    __m128i q[4][2];   /* top-left, top-right, bottom-left, bottom-right */
    int dc = 0;
    for (int b = 0; b < 4; b++)
    {
        const uint8_t *p = pix + (b & 1) * 4 + (b >> 1) * 4 * stride;
        hadamard_4x4_full(_mm_unpacklo_epi8(load4(p), z), _mm_unpacklo_epi8(load4(p + stride), z),
                          _mm_unpacklo_epi8(load4(p + 2 * stride), z), _mm_unpacklo_epi8(load4(p + 3 * stride), z),
                          &q[b][0], &q[b][1]);
        // The four 4x4 DCs also add up to the 8x8 DC, so this one total is subtracted from both
        // sums.
        dc += _mm_extract_epi16(q[b][0], 0);
    }
    __m128i s4 = z, m = z;
    // Eight magnitudes of at most 4080 meet in each lane, 32640 at worst.
    for (int b = 0; b < 4; b++)
        s4 = _mm_add_epi16(s4, _mm_add_epi16(abs16<ISA_SSE2>(q[b][0]), abs16<ISA_SSE2>(q[b][1])));
    // Merges equal coefficient positions of the quarters into the 8x8 transform: left with right
    // by butterfly, top with bottom by maximum, hence the doubling below. A flat block of 10s has
    // quarter DCs of 160 and dc = 640; m totals 320, and 2 * 320 - 640 = 0.
    for (int i = 0; i < 2; i++)
    {
        __m128i tl = q[0][i], tr = q[1][i], bl = q[2][i], br = q[3][i];
        bfly(tl, tr);
        bfly(bl, br);
        m = _mm_add_epi16(m, _mm_add_epi16(absmax16<ISA_SSE2>(tl, bl), absmax16<ISA_SSE2>(tr, br)));
    }
    *sum4 += hsum_epi16(s4) - dc;
    *sum8 += 2 * hsum_epi16(m) - dc;
}

template <int W, int H>
uint64_t hadamard_ac_mmx2(const uint8_t *pix, int i_stride)
{
    int sum4 = 0, sum8 = 0;
    for (int y = 0; y < H; y += 8)
        for (int x = 0; x < W; x += 8)
            hadamard_ac_8x8_mmx2(pix + y * (intptr_t)i_stride + x, i_stride, &sum4, &sum8);
    // Scaling waits until all 8x8 blocks are added, so rounding happens once. The 4x4 sum fills
    // the low 32 bits, the 8x8 sum the high 32: totals of 6 and 20 pack as 3 and 5.
    return (uint32_t)(sum4 >> 1) | ((uint64_t)(uint32_t)(sum8 >> 2) << 32);
}

}  // namespace

// The x3 and x4 forms take the single-candidate form as a template argument, so a change to
// satd_mmx2 reaches all three.
#define SATD_MMX2(W, H) \
    OVRA_X86_CMP(pixel_satd_##W##x##H##_mmx2) { return satd_mmx2<W, H>(pix1, i_stride1, pix2, i_stride2); } \
    OVRA_X86_X3(pixel_satd_x3_##W##x##H##_mmx2) \
    { \
        cmp_x3<ovra_pixel_satd_##W##x##H##_mmx2>(fenc, ref0, ref1, ref2, i_ref_stride, scores); \
    } \
    OVRA_X86_X4(pixel_satd_x4_##W##x##H##_mmx2) \
    { \
        cmp_x4<ovra_pixel_satd_##W##x##H##_mmx2>(fenc, ref0, ref1, ref2, ref3, i_ref_stride, scores); \
    }
SATD_MMX2(16, 16)
SATD_MMX2(16, 8)
SATD_MMX2(8, 16)
SATD_MMX2(8, 8)
SATD_MMX2(8, 4)
SATD_MMX2(4, 8)
SATD_MMX2(4, 4)

OVRA_X86_VAR(pixel_hadamard_ac_16x16_mmx2) { return hadamard_ac_mmx2<16, 16>(pix, i_stride); }
OVRA_X86_VAR(pixel_hadamard_ac_16x8_mmx2) { return hadamard_ac_mmx2<16, 8>(pix, i_stride); }
OVRA_X86_VAR(pixel_hadamard_ac_8x16_mmx2) { return hadamard_ac_mmx2<8, 16>(pix, i_stride); }
OVRA_X86_VAR(pixel_hadamard_ac_8x8_mmx2) { return hadamard_ac_mmx2<8, 8>(pix, i_stride); }

// Despite the suffix, these instantiate the ISA_SSE2 helpers, as the forms above do.
OVRA_X86_INTRA(pixel_intra_satd_x3_4x4_mmx2) { intra_satd_x3_4x4<ISA_SSE2>(fenc, fdec, res); }
OVRA_X86_INTRA(pixel_intra_satd_x3_16x16_mmx2) { intra_satd_x3_16x16<ISA_SSE2>(fenc, fdec, res); }
OVRA_X86_INTRA(pixel_intra_satd_x3_8x8c_mmx2) { intra_satd_x3_8x8c<ISA_SSE2>(fenc, fdec, res); }
