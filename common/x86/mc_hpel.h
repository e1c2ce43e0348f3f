/*
 * mc_hpel.h: the half-pel band filter, shared by the SSE2 and the SSSE3
 * forms.
 *
 * Included by one source file per instruction set, after that file has
 * chosen its target and defined `struct Isa` with:
 *   static void vfilt16(const uint8_t *p, intptr_t stride, __m128i *lo, __m128i *hi)
 *       the 16-bit vertical six-tap sums of columns p[0..7] and p[8..15];
 *   static __m128i hfilt16(const uint8_t *p)
 *       clip((T + 16) >> 5) of the horizontal six-tap sums of p[0..15];
 *   template <int K> static __m128i cat(__m128i a, __m128i b)
 *       bytes K .. K + 15 of the pair (a low, b high), 0 <= K <= 16.
 * Everything here has internal linkage, so each including file gets its
 * own copy compiled for its own instruction set.
 */
#ifndef OVRA_COMMON_X86_MC_HPEL_H
#define OVRA_COMMON_X86_MC_HPEL_H

#include "common/x86/vec.h"

namespace {

using namespace ovra_simd;

/* clip((v + 16) >> 5) of 16 vertical sums */
inline __m128i hpel_round5(__m128i lo, __m128i hi)
{
    const __m128i r = _mm_set1_epi16(16);
    return _mm_packus_epi16(_mm_srai_epi16(_mm_add_epi16(lo, r), 5), _mm_srai_epi16(_mm_add_epi16(hi, r), 5));
}

/* The centre sample from the tap sums a (outer), b (middle) and c (inner)
 * of eight 16-bit intermediates: (a - 5b + 20c + 512) >> 10, formed in
 * 32-bit lanes so that no intermediate pattern can overflow; eight 16-bit
 * results. */
inline __m128i hpel_centre8(__m128i a, __m128i b, __m128i c)
{
    const __m128i k15 = _mm_set1_epi32((1 & 0xFFFF) | (-5 * 65536));
    const __m128i k20 = _mm_set1_epi32(20 | (1 << 16));
    const __m128i r = _mm_set1_epi16(512);
    __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), k15),
                               _mm_madd_epi16(_mm_unpacklo_epi16(c, r), k20));
    __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), k15),
                               _mm_madd_epi16(_mm_unpackhi_epi16(c, r), k20));
    return _mm_packs_epi32(_mm_srai_epi32(lo, 10), _mm_srai_epi32(hi, 10));
}

template <bool NT>
inline void hpel_store16(uint8_t *p, __m128i v)
{
    if (NT)
        _mm_stream_si128((__m128i *)p, v);
    else
        storeu(p, v);
}

/* Centre of the eight columns whose intermediates are in cur, with the
 * eight before in prev and the eight after in next. */
template <class I>
inline __m128i hpel_centre_regs(__m128i prev, __m128i cur, __m128i next)
{
    /* columns j + k for k = -2 .. 3 */
    __m128i m2 = I::template cat<12>(prev, cur), m1 = I::template cat<14>(prev, cur);
    __m128i p1 = I::template cat<2>(cur, next), p2 = I::template cat<4>(cur, next), p3 = I::template cat<6>(cur, next);
    return hpel_centre8(_mm_add_epi16(m2, p3), _mm_add_epi16(m1, p2), _mm_add_epi16(cur, p1));
}

/* The band form: src aligned down to 16 bytes (every output moving back by
 * the same amount), 16 columns per step, the vertical sums of one step
 * ahead (and of the step before the band) kept in registers for the centre
 * pass, so every column written is exact. */
template <class I, bool NT>
inline void hpel_band_rows(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, const uint8_t *src, intptr_t stride,
                           int width, int height)
{
    for (int y = 0; y < height; y++, src += stride, dst_h += stride, dst_v += stride, dst_c += stride)
    {
        __m128i pl, ph, cl, ch, nl, nh;
        I::vfilt16(src - 16, stride, &pl, &ph);
        I::vfilt16(src, stride, &cl, &ch);
        for (int x = 0; x < width; x += 16)
        {
            _mm_prefetch((const char *)(src + 3 * stride + x + 16), _MM_HINT_T0);
            I::vfilt16(src + x + 16, stride, &nl, &nh);
            hpel_store16<NT>(dst_v + x, hpel_round5(cl, ch));
            __m128i c0 = hpel_centre_regs<I>(ph, cl, ch), c1 = hpel_centre_regs<I>(cl, ch, nl);
            hpel_store16<NT>(dst_c + x, _mm_packus_epi16(c0, c1));
            hpel_store16<NT>(dst_h + x, I::hfilt16(src + x));
            ph = ch;
            cl = nl;
            ch = nh;
        }
    }
}

template <class I>
inline void hpel_band(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, const uint8_t *src, int i_stride, int i_width,
                      int i_height)
{
    const int realign = (int)((uintptr_t)src & 15);
    src -= realign;
    dst_h -= realign;
    dst_v -= realign;
    dst_c -= realign;
    const int width = (i_width + realign + 15) & ~15;
    /* non-temporal stores where the planes share the source's alignment */
    const bool nt = (((uintptr_t)dst_h | (uintptr_t)dst_v | (uintptr_t)dst_c | (uintptr_t)(intptr_t)i_stride) & 15) == 0;
    if (nt)
        hpel_band_rows<I, true>(dst_h, dst_v, dst_c, src, i_stride, width, i_height);
    else
        hpel_band_rows<I, false>(dst_h, dst_v, dst_c, src, i_stride, width, i_height);
    _mm_sfence();
}

}  // namespace

#endif
