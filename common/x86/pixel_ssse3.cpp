/*
 * pixel_ssse3.cpp: the SSSE3 SSD, difference variance, candidate filter,
 * intra SAD and cache-line SAD forms.
 *
 * SSD and the difference variance interleave the bytes of the two blocks
 * and multiply-add them against (+1, -1) byte pairs, which gives a - b as
 * words in one step.  The 16-wide SSD forms and the 16x16 intra form load
 * aligned rows (see the SSE2 forms); the cache-line forms demand what their
 * split path needs (below).
 */
#include "common/x86/pixel.h"

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("ssse3")

#include "common/x86/pixel_util.h"

namespace {

/* ---- SSD ------------------------------------------------------------------ */

inline __m128i pm_bytes() { return _mm_set1_epi16((short)0xff01); }   /* +1, -1 as signed bytes */

inline __m128i sq_pm(__m128i interleaved, __m128i pm)
{
    __m128i d = _mm_maddubs_epi16(interleaved, pm);
    return _mm_madd_epi16(d, d);
}

template <int W, int H>
int ssd_ssse3(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    const intptr_t s1 = i_stride1, s2 = i_stride2;
    const __m128i pm = pm_bytes();
    __m128i acc = _mm_setzero_si128();
    if constexpr (W == 16)
    {
#pragma GCC unroll 4
        for (int y = 0; y < H; y++)
        {
            __m128i a = loada(pix1 + y * s1), b = loada(pix2 + y * s2);
            acc = _mm_add_epi32(acc, _mm_add_epi32(sq_pm(_mm_unpacklo_epi8(a, b), pm),
                                                   sq_pm(_mm_unpackhi_epi8(a, b), pm)));
        }
    }
    else if constexpr (W == 8)
    {
#pragma GCC unroll 4
        for (int y = 0; y < H; y++)
            acc = _mm_add_epi32(acc, sq_pm(_mm_unpacklo_epi8(load8(pix1 + y * s1), load8(pix2 + y * s2)), pm));
    }
    else
    {
        /* four 4-sample rows per step */
        for (int y = 0; y < H; y += 4)
        {
            __m128i a = _mm_unpacklo_epi64(load4x2(pix1 + y * s1, pix1 + (y + 1) * s1),
                                           load4x2(pix1 + (y + 2) * s1, pix1 + (y + 3) * s1));
            __m128i b = _mm_unpacklo_epi64(load4x2(pix2 + y * s2, pix2 + (y + 1) * s2),
                                           load4x2(pix2 + (y + 2) * s2, pix2 + (y + 3) * s2));
            acc = _mm_add_epi32(acc, _mm_add_epi32(sq_pm(_mm_unpacklo_epi8(a, b), pm),
                                                   sq_pm(_mm_unpackhi_epi8(a, b), pm)));
        }
    }
    return hsum_epi32(acc);
}

/* ---- cache-line SAD ----------------------------------------------------- */

/* One loop body per byte shift m: each 16-byte reference row is the
 * concatenation of the two aligned 16-byte loads around it shifted right by
 * m.  Two rows per iteration; returns the byte-SAD accumulator. */
typedef __m128i (*palignr_body_t)(const uint8_t *fenc, intptr_t fs, const uint8_t *base, intptr_t rs, int h);

template <int M>
__m128i sad_16_palignr(const uint8_t *fenc, intptr_t fs, const uint8_t *base, intptr_t rs, int h)
{
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < h; y += 2)
        for (int r = y; r < y + 2; r++)
        {
            const uint8_t *row = base + r * rs;
            __m128i v = _mm_alignr_epi8(loada(row + 16), loada(row), M);
            acc = _mm_add_epi64(acc, _mm_sad_epu8(loada(fenc + r * fs), v));
        }
    return acc;
}

/* no body for m = 0 or 8: those offsets never split */
const palignr_body_t palignr_bodies[16] = {
    nullptr,           sad_16_palignr<1>,  sad_16_palignr<2>,  sad_16_palignr<3>,
    sad_16_palignr<4>, sad_16_palignr<5>,  sad_16_palignr<6>,  sad_16_palignr<7>,
    nullptr,           sad_16_palignr<9>,  sad_16_palignr<10>, sad_16_palignr<11>,
    sad_16_palignr<12>, sad_16_palignr<13>, sad_16_palignr<14>, sad_16_palignr<15>,
};

/* A 16-wide row splits when its offset in the 64-byte line is 49..55 or
 * 57..63; multiples of 8 (56 among them) and offsets up to 48 do not. */
inline bool splits16(const uint8_t *ref) { return ((uintptr_t)ref & 0x37) > 0x30; }

template <int H>
int sad_16xh_cache64_ssse3(const uint8_t *fenc, int i_fenc_stride, const uint8_t *ref, int i_ref_stride,
                           ovra_pixel_cmp_t plain)
{
    if (!splits16(ref))
        return plain(fenc, i_fenc_stride, ref, i_ref_stride);
    int m = (int)((uintptr_t)ref & 15);
    __m128i acc = palignr_bodies[m](fenc, i_fenc_stride, ref - m, i_ref_stride, H);
    return fold_sad(acc) & 0xffff;
}

}  // namespace

/* ---- the named forms -------------------------------------------------------- */

#define SSD_SSSE3(W, H) \
    OVRA_X86_CMP(pixel_ssd_##W##x##H##_ssse3) { return ssd_ssse3<W, H>(pix1, i_stride1, pix2, i_stride2); }
SSD_SSSE3(16, 16)
SSD_SSSE3(16, 8)
SSD_SSSE3(8, 16)
SSD_SSSE3(8, 8)
SSD_SSSE3(8, 4)
SSD_SSSE3(4, 8)
SSD_SSSE3(4, 4)

/* four rows a step; each sum lane gains one difference per row */
OVRA_X86_VAR_DIFF(pixel_var_diff_8x8_ssse3)
{
    const intptr_t s1 = i_stride1, s2 = i_stride2;
    const __m128i pm = pm_bytes();
    __m128i sum = _mm_setzero_si128(), sqr = sum;
    for (int y = 0; y < 8; y++)
    {
        __m128i d = _mm_maddubs_epi16(_mm_unpacklo_epi8(load8(pix1 + y * s1), load8(pix2 + y * s2)), pm);
        sum = _mm_add_epi16(sum, d);
        sqr = _mm_add_epi32(sqr, _mm_madd_epi16(d, d));
    }
    int s = hsum_epi16(sum);
    uint32_t q = (uint32_t)hsum_epi32(sqr);
    *ssd = q;
    return (int)(q - ((uint32_t)(s * s) >> 6));
}

OVRA_X86_ADS(pixel_ads4_ssse3) { return ads_form<ISA_SSSE3, 4, 8>(enc_dc, sums, delta, cost_mvx, mvs, i_width, i_thresh); }
OVRA_X86_ADS(pixel_ads2_ssse3) { return ads_form<ISA_SSSE3, 2, 8>(enc_dc, sums, delta, cost_mvx, mvs, i_width, i_thresh); }
OVRA_X86_ADS(pixel_ads1_ssse3)
{
    return ads_form<ISA_SSSE3, 1, 16>(enc_dc, sums, delta, cost_mvx, mvs, i_width, i_thresh);
}

/* ---- intra SAD x3 ------------------------------------------------------------ */

OVRA_X86_INTRA(pixel_intra_sad_x3_16x16_ssse3) { intra_sad_x3_16x16<true>(fenc, fdec, res); }

/* DC, H, V; rows y and y + 4 share a register, so the DC prediction of a
 * register is (dc0, dc1) over (dc2, dc3) */
OVRA_X86_INTRA(pixel_intra_sad_x3_8x8c_ssse3)
{
    const __m128i spread = _mm_set1_epi8(3);
    int s[4];
    chroma_dc_sums(fdec, s);
    /* lanes (s0 + s2, 2 s1, 2 s3, s1 + s3): ((x >> 2) + 1) >> 1 is the
     * quadrant DC of either rule */
    __m128i x = _mm_setr_epi16((short)(s[0] + s[2]), (short)(2 * s[1]), (short)(2 * s[3]), (short)(s[1] + s[3]), 0, 0,
                               0, 0);
    x = _mm_avg_epu16(_mm_srli_epi16(x, 2), _mm_setzero_si128());
    const __m128i dc = _mm_shuffle_epi8(x, _mm_setr_epi8(0, 0, 0, 0, 2, 2, 2, 2, 4, 4, 4, 4, 6, 6, 6, 6));
    __m128i top = load8(fdec - 32);
    const __m128i v = _mm_unpacklo_epi64(top, top);
    __m128i av = _mm_setzero_si128(), ah = av, adc = av;
    for (int y = 0; y < 4; y++)
    {
        __m128i f = load8x2(fenc + 16 * y, fenc + 16 * (y + 4));
        __m128i h = _mm_unpacklo_epi64(_mm_shuffle_epi8(load4(fdec + 32 * y - 4), spread),
                                       _mm_shuffle_epi8(load4(fdec + 32 * (y + 4) - 4), spread));
        av = _mm_add_epi16(av, _mm_sad_epu8(f, v));
        ah = _mm_add_epi16(ah, _mm_sad_epu8(f, h));
        adc = _mm_add_epi16(adc, _mm_sad_epu8(f, dc));
    }
    res[0] = fold_sad(adc);
    res[1] = fold_sad(ah);
    res[2] = fold_sad(av);
}

/* ---- cache-line SAD ---------------------------------------------------------- */

/* Split path: the source must be 16-byte aligned with a stride that is a
 * multiple of 16, and so must the reference stride; it reads up to 15
 * bytes before and after each reference row. */
OVRA_X86_CMP(pixel_sad_16x16_cache64_ssse3)
{
    return sad_16xh_cache64_ssse3<16>(pix1, i_stride1, pix2, i_stride2, ovra_pixel_sad_16x16_sse2);
}
OVRA_X86_CMP(pixel_sad_16x8_cache64_ssse3)
{
    return sad_16xh_cache64_ssse3<8>(pix1, i_stride1, pix2, i_stride2, ovra_pixel_sad_16x8_sse2);
}

#define SAD_X_CACHE64_SSSE3(H) \
    OVRA_X86_X3(pixel_sad_x3_16x##H##_cache64_ssse3) \
    { \
        if (!splits16(ref0) && !splits16(ref1) && !splits16(ref2)) \
            return ovra_pixel_sad_x3_16x##H##_sse2(fenc, ref0, ref1, ref2, i_ref_stride, scores); \
        scores[0] = ovra_pixel_sad_16x##H##_cache64_ssse3(fenc, 16, ref0, i_ref_stride); \
        scores[1] = ovra_pixel_sad_16x##H##_cache64_ssse3(fenc, 16, ref1, i_ref_stride); \
        scores[2] = ovra_pixel_sad_16x##H##_cache64_ssse3(fenc, 16, ref2, i_ref_stride); \
    } \
    OVRA_X86_X4(pixel_sad_x4_16x##H##_cache64_ssse3) \
    { \
        if (!splits16(ref0) && !splits16(ref1) && !splits16(ref2) && !splits16(ref3)) \
            return ovra_pixel_sad_x4_16x##H##_sse2(fenc, ref0, ref1, ref2, ref3, i_ref_stride, scores); \
        scores[0] = ovra_pixel_sad_16x##H##_cache64_ssse3(fenc, 16, ref0, i_ref_stride); \
        scores[1] = ovra_pixel_sad_16x##H##_cache64_ssse3(fenc, 16, ref1, i_ref_stride); \
        scores[2] = ovra_pixel_sad_16x##H##_cache64_ssse3(fenc, 16, ref2, i_ref_stride); \
        scores[3] = ovra_pixel_sad_16x##H##_cache64_ssse3(fenc, 16, ref3, i_ref_stride); \
    }
SAD_X_CACHE64_SSSE3(16)
SAD_X_CACHE64_SSSE3(8)

#pragma GCC pop_options
