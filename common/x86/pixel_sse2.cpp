/*
 * pixel_sse2.cpp: the SSE2 SSD, SAD, multi-candidate SAD, block sum,
 * difference variance, candidate filter, SSIM and intra SAD forms.
 *
 * Operand demands: the 16-wide SSD forms and the 16x16 block sums load
 * whole aligned rows of every block; the 16-wide SAD forms load the first
 * block (the source of the multi-candidate forms) aligned and the other
 * unaligned; sad_aligned loads both aligned; the 16x16 intra form loads
 * the source rows and the row above aligned.  The 8-wide forms have no
 * alignment demand.
 */
#include "common/x86/pixel.h"

#include <immintrin.h>

#include "common/x86/pixel_util.h"

namespace {

/* ---- SSD ------------------------------------------------------------------ */

template <int H>
int ssd_16xh_sse2(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    const intptr_t s1 = i_stride1, s2 = i_stride2;
    const __m128i z = _mm_setzero_si128();
    __m128i acc = z;
#pragma GCC unroll 4
    for (int y = 0; y < H; y++)
    {
        __m128i d = absdiff_u8(loada(pix1 + y * s1), loada(pix2 + y * s2));
        __m128i lo = _mm_unpacklo_epi8(d, z), hi = _mm_unpackhi_epi8(d, z);
        acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    }
    return hsum_epi32(acc);
}

/* 8-wide body: rows widened to words, subtracted, squared and added */
template <int H>
int ssd_8xh_sse2(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    const intptr_t s1 = i_stride1, s2 = i_stride2;
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int y = 0; y < H; y++)
    {
        __m128i d = _mm_sub_epi16(load8w(pix1 + y * s1), load8w(pix2 + y * s2));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(d, d));
    }
    return hsum_epi32(acc);
}

/* No byte interleaving: even samples by mask, odd ones by a word shift. */
inline __m128i ssd_even_odd(__m128i a, __m128i b)
{
    const __m128i mask = _mm_set1_epi16(0x00ff);
    __m128i de = _mm_sub_epi16(_mm_and_si128(a, mask), _mm_and_si128(b, mask));
    __m128i dodd = _mm_sub_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
    return _mm_add_epi32(_mm_madd_epi16(de, de), _mm_madd_epi16(dodd, dodd));
}

template <int W, int H>
int ssd_noshuffle(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    const intptr_t s1 = i_stride1, s2 = i_stride2;
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int y = 0; y < H; y += W == 16 ? 1 : 2)
    {
        if constexpr (W == 16)
            acc = _mm_add_epi32(acc, ssd_even_odd(loada(pix1 + y * s1), loada(pix2 + y * s2)));
        else
            acc = _mm_add_epi32(acc, ssd_even_odd(load8x2(pix1 + y * s1, pix1 + (y + 1) * s1),
                                                  load8x2(pix2 + y * s2, pix2 + (y + 1) * s2)));
    }
    return hsum_epi32(acc);
}

/* ---- SAD ------------------------------------------------------------------ */

template <int H>
int sad_aligned_16xh_sse2(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    const intptr_t s1 = i_stride1, s2 = i_stride2;
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int y = 0; y < H; y++)
        acc = _mm_add_epi16(acc, _mm_sad_epu8(loada(pix1 + y * s1), loada(pix2 + y * s2)));
    return fold_sad(acc);
}

/* 8x16: rows y and y + 2 of every group of four rows share a register */
int sad_8x16_sse2(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    const intptr_t s1 = i_stride1, s2 = i_stride2;
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int g = 0; g < 16; g += 4)
        for (int r = 0; r < 2; r++)
        {
            int y = g + r;
            acc = _mm_add_epi16(acc, _mm_sad_epu8(load8x2(pix1 + y * s1, pix1 + (y + 2) * s1),
                                                  load8x2(pix2 + y * s2, pix2 + (y + 2) * s2)));
        }
    return fold_sad(acc);
}

/* 8-wide multi-candidate: rows y and y + 1 of each block in one register */
template <int H, int N>
inline void sad_xn_8xh_sse2(const uint8_t *fenc, const uint8_t *const ref[N], int i_ref_stride, int *scores)
{
    const intptr_t s = i_ref_stride;
    __m128i acc[N];
    for (int k = 0; k < N; k++)
        acc[k] = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int y = 0; y < H; y += 2)
    {
        __m128i f = load8x2(fenc + 16 * y, fenc + 16 * y + 16);
        for (int k = 0; k < N; k++)
            acc[k] = _mm_add_epi16(acc[k], _mm_sad_epu8(f, load8x2(ref[k] + y * s, ref[k] + (y + 1) * s)));
    }
    for (int k = 0; k < N; k++)
        scores[k] = fold_sad(acc[k]);
}

/* ---- block sums, difference variance ----------------------------------------- */

/* samples as words by mask and shift; at most 32 samples per sum lane */
template <int W, int H>
uint64_t var_sse2(const uint8_t *pix, int i_stride)
{
    const intptr_t s = i_stride;
    const __m128i mask = _mm_set1_epi16(0x00ff);
    __m128i sum = _mm_setzero_si128(), sqr = sum;
#pragma GCC unroll 4
    for (int y = 0; y < H; y += W == 16 ? 1 : 2)
    {
        __m128i a = W == 16 ? loada(pix + y * s) : load8x2(pix + y * s, pix + (y + 1) * s);
        __m128i e = _mm_and_si128(a, mask), o = _mm_srli_epi16(a, 8);
        sum = _mm_add_epi16(sum, _mm_add_epi16(e, o));
        sqr = _mm_add_epi32(sqr, _mm_add_epi32(_mm_madd_epi16(e, e), _mm_madd_epi16(o, o)));
    }
    return (uint32_t)hsum_epi16(sum) | ((uint64_t)(uint32_t)hsum_epi32(sqr) << 32);
}

}  // namespace

/* ---- the named forms -------------------------------------------------------- */

OVRA_X86_CMP(pixel_ssd_16x16_sse2) { return ssd_16xh_sse2<16>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_ssd_16x8_sse2) { return ssd_16xh_sse2<8>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_ssd_8x16_sse2) { return ssd_8xh_sse2<16>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_ssd_8x8_sse2) { return ssd_8xh_sse2<8>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_ssd_8x4_sse2) { return ssd_8xh_sse2<4>(pix1, i_stride1, pix2, i_stride2); }

OVRA_X86_CMP(pixel_ssd_16x16_sse2_noshuffle) { return ssd_noshuffle<16, 16>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_ssd_16x8_sse2_noshuffle) { return ssd_noshuffle<16, 8>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_ssd_8x16_sse2_noshuffle) { return ssd_noshuffle<8, 16>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_ssd_8x8_sse2_noshuffle) { return ssd_noshuffle<8, 8>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_ssd_8x4_sse2_noshuffle) { return ssd_noshuffle<8, 4>(pix1, i_stride1, pix2, i_stride2); }

OVRA_X86_CMP(pixel_sad_16x16_sse2) { return sad_16xh<false, 16>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_sad_16x8_sse2) { return sad_16xh<false, 8>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_sad_8x16_sse2) { return sad_8x16_sse2(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_sad_aligned_16x16_sse2) { return sad_aligned_16xh_sse2<16>(pix1, i_stride1, pix2, i_stride2); }
OVRA_X86_CMP(pixel_sad_aligned_16x8_sse2) { return sad_aligned_16xh_sse2<8>(pix1, i_stride1, pix2, i_stride2); }

OVRA_X86_X3(pixel_sad_x3_16x16_sse2) { sad_x3_16xh<false, 16>(fenc, ref0, ref1, ref2, i_ref_stride, scores); }
OVRA_X86_X3(pixel_sad_x3_16x8_sse2) { sad_x3_16xh<false, 8>(fenc, ref0, ref1, ref2, i_ref_stride, scores); }
OVRA_X86_X4(pixel_sad_x4_16x16_sse2) { sad_x4_16xh<false, 16>(fenc, ref0, ref1, ref2, ref3, i_ref_stride, scores); }
OVRA_X86_X4(pixel_sad_x4_16x8_sse2) { sad_x4_16xh<false, 8>(fenc, ref0, ref1, ref2, ref3, i_ref_stride, scores); }

/* With misaligned-SSE mode the last candidate could be a memory operand of
 * the byte-SAD; as intrinsics these are the unaligned-load forms. */
OVRA_X86_X3(pixel_sad_x3_16x16_sse2_misalign) { sad_x3_16xh<false, 16>(fenc, ref0, ref1, ref2, i_ref_stride, scores); }
OVRA_X86_X3(pixel_sad_x3_16x8_sse2_misalign) { sad_x3_16xh<false, 8>(fenc, ref0, ref1, ref2, i_ref_stride, scores); }
OVRA_X86_X4(pixel_sad_x4_16x16_sse2_misalign)
{
    sad_x4_16xh<false, 16>(fenc, ref0, ref1, ref2, ref3, i_ref_stride, scores);
}
OVRA_X86_X4(pixel_sad_x4_16x8_sse2_misalign)
{
    sad_x4_16xh<false, 8>(fenc, ref0, ref1, ref2, ref3, i_ref_stride, scores);
}

#define SAD_X_8_SSE2(H) \
    OVRA_X86_X3(pixel_sad_x3_8x##H##_sse2) \
    { \
        const uint8_t *ref[3] = {ref0, ref1, ref2}; \
        sad_xn_8xh_sse2<H, 3>(fenc, ref, i_ref_stride, scores); \
    } \
    OVRA_X86_X4(pixel_sad_x4_8x##H##_sse2) \
    { \
        const uint8_t *ref[4] = {ref0, ref1, ref2, ref3}; \
        sad_xn_8xh_sse2<H, 4>(fenc, ref, i_ref_stride, scores); \
    }
SAD_X_8_SSE2(16)
SAD_X_8_SSE2(8)
SAD_X_8_SSE2(4)

OVRA_X86_VAR(pixel_var_16x16_sse2) { return var_sse2<16, 16>(pix, i_stride); }
OVRA_X86_VAR(pixel_var_8x8_sse2) { return var_sse2<8, 8>(pix, i_stride); }

/* differences of even and odd samples as words, two rows a step; at most
 * eight differences per sum lane */
OVRA_X86_VAR_DIFF(pixel_var_diff_8x8_sse2)
{
    const intptr_t s1 = i_stride1, s2 = i_stride2;
    const __m128i mask = _mm_set1_epi16(0x00ff);
    __m128i sum = _mm_setzero_si128(), sqr = sum;
    for (int y = 0; y < 8; y += 2)
    {
        __m128i a = load8x2(pix1 + y * s1, pix1 + (y + 1) * s1);
        __m128i b = load8x2(pix2 + y * s2, pix2 + (y + 1) * s2);
        __m128i de = _mm_sub_epi16(_mm_and_si128(a, mask), _mm_and_si128(b, mask));
        __m128i dodd = _mm_sub_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
        sum = _mm_add_epi16(sum, _mm_add_epi16(de, dodd));
        sqr = _mm_add_epi32(sqr, _mm_add_epi32(_mm_madd_epi16(de, de), _mm_madd_epi16(dodd, dodd)));
    }
    int s = hsum_epi16(sum);
    uint32_t q = (uint32_t)hsum_epi32(sqr);
    *ssd = q;
    return (int)(q - ((uint32_t)(s * s) >> 6));
}

OVRA_X86_ADS(pixel_ads4_sse2) { return ads_form<ISA_SSE2, 4, 8>(enc_dc, sums, delta, cost_mvx, mvs, i_width, i_thresh); }
OVRA_X86_ADS(pixel_ads2_sse2) { return ads_form<ISA_SSE2, 2, 8>(enc_dc, sums, delta, cost_mvx, mvs, i_width, i_thresh); }
OVRA_X86_ADS(pixel_ads1_sse2) { return ads_form<ISA_SSE2, 1, 16>(enc_dc, sums, delta, cost_mvx, mvs, i_width, i_thresh); }

/* ---- SSIM ------------------------------------------------------------------- */

/* Column sums of both 4x4 blocks in 16-bit lanes and product sums in
 * 32-bit lanes of column pairs; block 0 is columns 0-3, block 1 4-7. */
OVRA_X86_SSIM_SUMS(pixel_ssim_sums_4x4x2_sse2)
{
    const intptr_t s1 = i_stride1, s2 = i_stride2;
    __m128i sa = _mm_setzero_si128(), sb = sa, ss = sa, s12 = sa;
    for (int y = 0; y < 4; y++)
    {
        __m128i a = load8w(pix1 + y * s1), b = load8w(pix2 + y * s2);
        sa = _mm_add_epi16(sa, a);
        sb = _mm_add_epi16(sb, b);
        ss = _mm_add_epi32(ss, _mm_add_epi32(_mm_madd_epi16(a, a), _mm_madd_epi16(b, b)));
        s12 = _mm_add_epi32(s12, _mm_madd_epi16(a, b));
    }
    const __m128i one = _mm_set1_epi16(1);
    sa = _mm_madd_epi16(sa, one);
    sb = _mm_madd_epi16(sb, one);
    /* every vector now holds column pairs 0-1, 2-3 (block 0), 4-5, 6-7 (block 1) */
    __m128i t0 = _mm_unpacklo_epi32(sa, sb), t1 = _mm_unpackhi_epi32(sa, sb);
    __m128i t2 = _mm_unpacklo_epi32(ss, s12), t3 = _mm_unpackhi_epi32(ss, s12);
    t0 = _mm_add_epi32(t0, _mm_unpackhi_epi64(t0, t0));
    t1 = _mm_add_epi32(t1, _mm_unpackhi_epi64(t1, t1));
    t2 = _mm_add_epi32(t2, _mm_unpackhi_epi64(t2, t2));
    t3 = _mm_add_epi32(t3, _mm_unpackhi_epi64(t3, t3));
    _mm_storeu_si128((__m128i *)sums[0], _mm_unpacklo_epi64(t0, t2));
    _mm_storeu_si128((__m128i *)sums[1], _mm_unpacklo_epi64(t1, t3));
}

/* All four windows at once in 32-bit lanes.  The products of the sample
 * sums come from one multiply-add of the 16-bit pairs (s1, s2) with
 * themselves and with (s2, s1); each window's value is rounded exactly as
 * the portable form rounds it, and the windows are added in its order, so
 * the result equals it for every count. */
OVRA_X86_SSIM_COMBINE(pixel_ssim_combine_4_sse2)
{
    __m128i s[5];
    for (int k = 0; k < 5; k++)
        s[k] = _mm_add_epi32(loada(sum0[k]), loada(sum1[k]));
    __m128i w0 = _mm_add_epi32(s[0], s[1]), w1 = _mm_add_epi32(s[1], s[2]);
    __m128i w2 = _mm_add_epi32(s[2], s[3]), w3 = _mm_add_epi32(s[3], s[4]);
    __m128i t0 = _mm_unpacklo_epi32(w0, w1), t1 = _mm_unpacklo_epi32(w2, w3);
    __m128i t2 = _mm_unpackhi_epi32(w0, w1), t3 = _mm_unpackhi_epi32(w2, w3);
    __m128i vs1 = _mm_unpacklo_epi64(t0, t1), vs2 = _mm_unpackhi_epi64(t0, t1);
    __m128i vss = _mm_unpacklo_epi64(t2, t3), vs12 = _mm_unpackhi_epi64(t2, t3);

    __m128i a = _mm_or_si128(vs1, _mm_slli_epi32(vs2, 16));   /* (s1, s2) */
    __m128i b = _mm_or_si128(vs2, _mm_slli_epi32(vs1, 16));   /* (s2, s1) */
    __m128i sq = _mm_madd_epi16(a, a);                        /* s1^2 + s2^2 */
    __m128i p2 = _mm_madd_epi16(a, b);                        /* 2 s1 s2 */
    __m128i vars = _mm_sub_epi32(_mm_slli_epi32(vss, 6), sq);
    __m128i covar2 = _mm_sub_epi32(_mm_slli_epi32(vs12, 7), p2);
    const __m128i c1 = _mm_set1_epi32(416), c2 = _mm_set1_epi32(235963);
    __m128 num = _mm_mul_ps(_mm_cvtepi32_ps(_mm_add_epi32(covar2, c2)), _mm_cvtepi32_ps(_mm_add_epi32(p2, c1)));
    __m128 den = _mm_mul_ps(_mm_cvtepi32_ps(_mm_add_epi32(vars, c2)), _mm_cvtepi32_ps(_mm_add_epi32(sq, c1)));
    alignas(16) float v[4];
    _mm_store_ps(v, _mm_div_ps(num, den));
    float total = 0.0f;
    for (int i = 0; i < i_count; i++)
        total += v[i];
    return total;
}

/* ---- intra SAD x3 ------------------------------------------------------------ */

OVRA_X86_INTRA(pixel_intra_sad_x3_16x16_sse2) { intra_sad_x3_16x16<false>(fenc, fdec, res); }
