/*
 * pixel_mmx.cpp: the MMX and MMX2 SSD, SAD, multi-candidate SAD, block sum,
 * candidate filter, cache-line SAD and intra SAD forms.
 *
 * They work on 8-byte groups in the low halves of SSE registers (every
 * x86-64 processor has SSE2), one group per 8-wide row, two per 16-wide
 * row, two 4-wide rows joined into one.  None has an alignment demand.
 */
#include "common/x86/pixel.h"

#include <immintrin.h>

#include "common/x86/pixel_util.h"

namespace {

/* ---- SSD ------------------------------------------------------------------ */

/* |a - b| per byte from the two saturating differences, widened, squared
 * and added in pairs into 32-bit lanes */
inline __m128i ssd_group8(const uint8_t *p1, const uint8_t *p2)
{
    __m128i d = _mm_unpacklo_epi8(absdiff_u8(load8(p1), load8(p2)), _mm_setzero_si128());
    return _mm_madd_epi16(d, d);
}

template <int W, int H>
int ssd_mmx(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    const intptr_t s1 = i_stride1, s2 = i_stride2;
    __m128i acc = _mm_setzero_si128();
    if constexpr (W == 4)
    {
        /* 4-wide: rows widened first and subtracted as words, four rows a step */
#pragma GCC unroll 2
        for (int y = 0; y < H; y += 4)
            for (int r = 0; r < 4; r += 2)
            {
                __m128i a = load4x2(pix1 + (y + r) * s1, pix1 + (y + r + 1) * s1);
                __m128i b = load4x2(pix2 + (y + r) * s2, pix2 + (y + r + 1) * s2);
                __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(a, _mm_setzero_si128()),
                                          _mm_unpacklo_epi8(b, _mm_setzero_si128()));
                acc = _mm_add_epi32(acc, _mm_madd_epi16(d, d));
            }
    }
    else
    {
#pragma GCC unroll 4
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x += 8)
                acc = _mm_add_epi32(acc, ssd_group8(pix1 + y * s1 + x, pix2 + y * s2 + x));
    }
    return hsum_epi32(acc);
}

/* ---- SAD ------------------------------------------------------------------ */

/* Byte-SAD of one group of each block (the low halves only). */
template <int W>
inline __m128i sad_group(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2, int y, int x)
{
    if constexpr (W == 4)
        return _mm_sad_epu8(load4x2(p1 + y * s1, p1 + (y + 1) * s1), load4x2(p2 + y * s2, p2 + (y + 1) * s2));
    else
        return _mm_sad_epu8(load8(p1 + y * s1 + x), load8(p2 + y * s2 + x));
}

template <int W, int H>
int sad_mmx2(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    const intptr_t s1 = i_stride1, s2 = i_stride2;
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int y = 0; y < H; y += W == 4 ? 2 : 1)
        for (int x = 0; x < W; x += 8)
            acc = _mm_add_epi16(acc, sad_group<W>(pix1, s1, pix2, s2, y, x));
    return _mm_cvtsi128_si32(acc);
}

/* Source at stride 16 against N candidates, one accumulator each. */
template <int W, int H, int N>
inline void sad_xn_mmx2(const uint8_t *fenc, const uint8_t *const ref[N], int i_ref_stride, int *scores)
{
    const intptr_t s = i_ref_stride;
    __m128i acc[N];
    for (int k = 0; k < N; k++)
        acc[k] = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int y = 0; y < H; y += W == 4 ? 2 : 1)
        for (int x = 0; x < W; x += 8)
        {
            __m128i f = W == 4 ? load4x2(fenc + 16 * y, fenc + 16 * y + 16) : load8(fenc + 16 * y + x);
            for (int k = 0; k < N; k++)
            {
                __m128i r = W == 4 ? load4x2(ref[k] + y * s, ref[k] + (y + 1) * s) : load8(ref[k] + y * s + x);
                acc[k] = _mm_add_epi16(acc[k], _mm_sad_epu8(f, r));
            }
        }
    for (int k = 0; k < N; k++)
        scores[k] = _mm_cvtsi128_si32(acc[k]);
}

template <int W, int H>
void sad_x3_mmx2(const uint8_t *fenc, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                 int i_ref_stride, int scores[3])
{
    const uint8_t *ref[3] = {ref0, ref1, ref2};
    sad_xn_mmx2<W, H, 3>(fenc, ref, i_ref_stride, scores);
}

template <int W, int H>
void sad_x4_mmx2(const uint8_t *fenc, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                 const uint8_t *ref3, int i_ref_stride, int scores[4])
{
    const uint8_t *ref[4] = {ref0, ref1, ref2, ref3};
    sad_xn_mmx2<W, H, 4>(fenc, ref, i_ref_stride, scores);
}

/* ---- block sums ----------------------------------------------------------- */

/* samples widened by unpacking; sums in 16-bit lanes (at most 32 samples
 * per lane), squares in 32-bit lanes */
template <int W, int H>
uint64_t var_mmx2(const uint8_t *pix, int i_stride)
{
    __m128i sum = _mm_setzero_si128(), sqr = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x += 8)
        {
            __m128i w = load8w(pix + y * (intptr_t)i_stride + x);
            sum = _mm_add_epi16(sum, w);
            sqr = _mm_add_epi32(sqr, _mm_madd_epi16(w, w));
        }
    return (uint32_t)hsum_epi16(sum) | ((uint64_t)(uint32_t)hsum_epi32(sqr) << 32);
}

/* ---- cache-line SAD ----------------------------------------------------- */

/* An 8-wide reference row that crosses a 64-byte line is built from the
 * two 8-byte groups at multiples of 8 around it: (lo >> 8m) | (hi << 64-8m). */
template <int H>
int sad_8xh_cache64_mmx2(const uint8_t *fenc, int i_fenc_stride, const uint8_t *ref, int i_ref_stride,
                         ovra_pixel_cmp_t plain)
{
    uintptr_t o = (uintptr_t)ref & 63;
    if (o <= 56)
        return plain(fenc, i_fenc_stride, ref, i_ref_stride);
    int m = (int)(o & 7);
    const uint8_t *base = ref - m;
    const __m128i sr = _mm_cvtsi32_si128(8 * m), sl = _mm_cvtsi32_si128(64 - 8 * m);
    const intptr_t fs = i_fenc_stride, rs = i_ref_stride;
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < H; y += 2)
        for (int r = y; r < y + 2; r++)
        {
            __m128i row = _mm_or_si128(_mm_srl_epi64(load8(base + r * rs), sr), _mm_sll_epi64(load8(base + r * rs + 8), sl));
            acc = _mm_add_epi16(acc, _mm_sad_epu8(load8(fenc + r * fs), row));
        }
    return _mm_cvtsi128_si32(acc);
}

inline bool splits8(const uint8_t *ref) { return ((uintptr_t)ref & 63) > 56; }

}  // namespace

/* ---- the named forms -------------------------------------------------------- */

#define SSD_MMX(W, H) \
    OVRA_X86_CMP(pixel_ssd_##W##x##H##_mmx) { return ssd_mmx<W, H>(pix1, i_stride1, pix2, i_stride2); }
SSD_MMX(16, 16)
SSD_MMX(16, 8)
SSD_MMX(8, 16)
SSD_MMX(8, 8)
SSD_MMX(8, 4)
SSD_MMX(4, 8)
SSD_MMX(4, 4)

#define SAD_MMX2(W, H) \
    OVRA_X86_CMP(pixel_sad_##W##x##H##_mmx2) { return sad_mmx2<W, H>(pix1, i_stride1, pix2, i_stride2); } \
    OVRA_X86_X3(pixel_sad_x3_##W##x##H##_mmx2) { sad_x3_mmx2<W, H>(fenc, ref0, ref1, ref2, i_ref_stride, scores); } \
    OVRA_X86_X4(pixel_sad_x4_##W##x##H##_mmx2) \
    { \
        sad_x4_mmx2<W, H>(fenc, ref0, ref1, ref2, ref3, i_ref_stride, scores); \
    }
SAD_MMX2(16, 16)
SAD_MMX2(16, 8)
SAD_MMX2(8, 16)
SAD_MMX2(8, 8)
SAD_MMX2(8, 4)
SAD_MMX2(4, 8)
SAD_MMX2(4, 4)

OVRA_X86_VAR(pixel_var_16x16_mmx2) { return var_mmx2<16, 16>(pix, i_stride); }
OVRA_X86_VAR(pixel_var_8x8_mmx2) { return var_mmx2<8, 8>(pix, i_stride); }

OVRA_X86_ADS(pixel_ads4_mmx2) { return ads_form<ISA_SSE2, 4, 4>(enc_dc, sums, delta, cost_mvx, mvs, i_width, i_thresh); }
OVRA_X86_ADS(pixel_ads2_mmx2) { return ads_form<ISA_SSE2, 2, 4>(enc_dc, sums, delta, cost_mvx, mvs, i_width, i_thresh); }
OVRA_X86_ADS(pixel_ads1_mmx2) { return ads_form<ISA_SSE2, 1, 8>(enc_dc, sums, delta, cost_mvx, mvs, i_width, i_thresh); }

#define SAD_CACHE64_MMX2(H) \
    OVRA_X86_CMP(pixel_sad_8x##H##_cache64_mmx2) \
    { \
        return sad_8xh_cache64_mmx2<H>(pix1, i_stride1, pix2, i_stride2, ovra_pixel_sad_8x##H##_mmx2); \
    }
SAD_CACHE64_MMX2(16)
SAD_CACHE64_MMX2(8)
SAD_CACHE64_MMX2(4)

/* Multi-candidate cache-line forms: the plain kernel unless a candidate
 * splits, else the single cache-line form per candidate. */
#define SAD_X_CACHE64(H, isa, plain_isa) \
    OVRA_X86_X3(pixel_sad_x3_8x##H##_cache64_##isa) \
    { \
        if (!splits8(ref0) && !splits8(ref1) && !splits8(ref2)) \
            return ovra_pixel_sad_x3_8x##H##_##plain_isa(fenc, ref0, ref1, ref2, i_ref_stride, scores); \
        scores[0] = ovra_pixel_sad_8x##H##_cache64_mmx2(fenc, 16, ref0, i_ref_stride); \
        scores[1] = ovra_pixel_sad_8x##H##_cache64_mmx2(fenc, 16, ref1, i_ref_stride); \
        scores[2] = ovra_pixel_sad_8x##H##_cache64_mmx2(fenc, 16, ref2, i_ref_stride); \
    } \
    OVRA_X86_X4(pixel_sad_x4_8x##H##_cache64_##isa) \
    { \
        if (!splits8(ref0) && !splits8(ref1) && !splits8(ref2) && !splits8(ref3)) \
            return ovra_pixel_sad_x4_8x##H##_##plain_isa(fenc, ref0, ref1, ref2, ref3, i_ref_stride, scores); \
        scores[0] = ovra_pixel_sad_8x##H##_cache64_mmx2(fenc, 16, ref0, i_ref_stride); \
        scores[1] = ovra_pixel_sad_8x##H##_cache64_mmx2(fenc, 16, ref1, i_ref_stride); \
        scores[2] = ovra_pixel_sad_8x##H##_cache64_mmx2(fenc, 16, ref2, i_ref_stride); \
        scores[3] = ovra_pixel_sad_8x##H##_cache64_mmx2(fenc, 16, ref3, i_ref_stride); \
    }
SAD_X_CACHE64(16, mmx2, mmx2)
SAD_X_CACHE64(8, mmx2, mmx2)
SAD_X_CACHE64(16, sse2, sse2)

/* ---- intra SAD x3 ------------------------------------------------------------ */

/* The source groups are 8-byte loads (zero high halves) and only the low
 * half's byte-SAD is read back, so predictions may fill whole registers. */

/* V, H, DC; rows 0-1 and 2-3 joined into two groups */
OVRA_X86_INTRA(pixel_intra_sad_x3_4x4_mmx2)
{
    __m128i top = load4(fdec - 32);
    __m128i v = _mm_unpacklo_epi32(top, top);
    int l[4], s = 4;
    for (int i = 0; i < 4; i++)
    {
        l[i] = fdec[32 * i - 1];
        s += fdec[i - 32] + l[i];
    }
    __m128i dc = splat_u8(s >> 3);
    __m128i h01 = _mm_setr_epi32((int)(l[0] * 0x01010101u), (int)(l[1] * 0x01010101u), 0, 0);
    __m128i h23 = _mm_setr_epi32((int)(l[2] * 0x01010101u), (int)(l[3] * 0x01010101u), 0, 0);
    __m128i f01 = load4x2(fenc, fenc + 16), f23 = load4x2(fenc + 32, fenc + 48);
    res[0] = _mm_cvtsi128_si32(_mm_add_epi16(_mm_sad_epu8(f01, v), _mm_sad_epu8(f23, v)));
    res[1] = _mm_cvtsi128_si32(_mm_add_epi16(_mm_sad_epu8(f01, h01), _mm_sad_epu8(f23, h23)));
    res[2] = _mm_cvtsi128_si32(_mm_add_epi16(_mm_sad_epu8(f01, dc), _mm_sad_epu8(f23, dc)));
}

/* DC, H, V; the four quadrant DC values of the chroma rule */
OVRA_X86_INTRA(pixel_intra_sad_x3_8x8c_mmx2)
{
    int dc[4];
    chroma_dc4(fdec, dc);
    const __m128i dct = _mm_setr_epi32((int)(dc[0] * 0x01010101u), (int)(dc[1] * 0x01010101u), 0, 0);
    const __m128i dcb = _mm_setr_epi32((int)(dc[2] * 0x01010101u), (int)(dc[3] * 0x01010101u), 0, 0);
    const __m128i v = load8(fdec - 32);
    __m128i av = _mm_setzero_si128(), ah = av, adc = av;
#pragma GCC unroll 4
    for (int y = 0; y < 8; y++)
    {
        __m128i f = load8(fenc + 16 * y);
        av = _mm_add_epi16(av, _mm_sad_epu8(f, v));
        ah = _mm_add_epi16(ah, _mm_sad_epu8(f, splat_u8(fdec[32 * y - 1])));
        adc = _mm_add_epi16(adc, _mm_sad_epu8(f, y < 4 ? dct : dcb));
    }
    res[0] = _mm_cvtsi128_si32(adc);
    res[1] = _mm_cvtsi128_si32(ah);
    res[2] = _mm_cvtsi128_si32(av);
}

/* V, H, DC; a loop over the rows, two groups per row */
OVRA_X86_INTRA(pixel_intra_sad_x3_16x16_mmx2)
{
    int s = 16;
    for (int i = 0; i < 16; i++)
        s += fdec[i - 32] + fdec[32 * i - 1];
    const __m128i dc = splat_u8(s >> 5);
    const __m128i vl = load8(fdec - 32), vr = load8(fdec - 24);
    __m128i av = _mm_setzero_si128(), ah = av, adc = av;
#pragma GCC unroll 4
    for (int y = 15; y >= 0; y--)
    {
        __m128i fl = load8(fenc + 16 * y), fr = load8(fenc + 16 * y + 8);
        __m128i h = splat_u8(fdec[32 * y - 1]);
        av = _mm_add_epi16(av, _mm_add_epi16(_mm_sad_epu8(fl, vl), _mm_sad_epu8(fr, vr)));
        ah = _mm_add_epi16(ah, _mm_add_epi16(_mm_sad_epu8(fl, h), _mm_sad_epu8(fr, h)));
        adc = _mm_add_epi16(adc, _mm_add_epi16(_mm_sad_epu8(fl, dc), _mm_sad_epu8(fr, dc)));
    }
    res[0] = _mm_cvtsi128_si32(av);
    res[1] = _mm_cvtsi128_si32(ah);
    res[2] = _mm_cvtsi128_si32(adc);
}
