/* mc_hpel.cpp: SSE2-level half-pel filters: the row drivers with their
 * passes and the SSE2 band form. */
#include "common/x86/mc.h"
#include "common/x86/mc_hpel.h"

namespace {

/* a - 5b + 20c of 16-bit tap sums, exactly, as ((a - b) - 4 (b - c)) + 16c */
inline __m128i taps16(__m128i a, __m128i b, __m128i c)
{
    __m128i t = _mm_sub_epi16(_mm_sub_epi16(a, b), _mm_slli_epi16(_mm_sub_epi16(b, c), 2));
    return _mm_add_epi16(t, _mm_slli_epi16(c, 4));
}

inline __m128i widen_lo(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
inline __m128i widen_hi(__m128i v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }

/* vertical sums of 8 columns from 8-byte row loads */
inline __m128i vfilt8(const uint8_t *p, intptr_t s)
{
    __m128i a = _mm_add_epi16(widen_lo(load8(p - 2 * s)), widen_lo(load8(p + 3 * s)));
    __m128i b = _mm_add_epi16(widen_lo(load8(p - s)), widen_lo(load8(p + 2 * s)));
    __m128i c = _mm_add_epi16(widen_lo(load8(p)), widen_lo(load8(p + s)));
    return taps16(a, b, c);
}

struct Isa
{
    static inline void vfilt16(const uint8_t *p, intptr_t s, __m128i *lo, __m128i *hi)
    {
        __m128i r0 = loadu(p - 2 * s), r1 = loadu(p - s), r2 = loadu(p), r3 = loadu(p + s);
        __m128i r4 = loadu(p + 2 * s), r5 = loadu(p + 3 * s);
        *lo = taps16(_mm_add_epi16(widen_lo(r0), widen_lo(r5)), _mm_add_epi16(widen_lo(r1), widen_lo(r4)),
                     _mm_add_epi16(widen_lo(r2), widen_lo(r3)));
        *hi = taps16(_mm_add_epi16(widen_hi(r0), widen_hi(r5)), _mm_add_epi16(widen_hi(r1), widen_hi(r4)),
                     _mm_add_epi16(widen_hi(r2), widen_hi(r3)));
    }
    static inline __m128i hfilt16(const uint8_t *p)
    {
        __m128i m2 = loadu(p - 2), m1 = loadu(p - 1), c0 = loadu(p), p1 = loadu(p + 1), p2 = loadu(p + 2);
        __m128i p3 = loadu(p + 3);
        __m128i lo = taps16(_mm_add_epi16(widen_lo(m2), widen_lo(p3)), _mm_add_epi16(widen_lo(m1), widen_lo(p2)),
                            _mm_add_epi16(widen_lo(c0), widen_lo(p1)));
        __m128i hi = taps16(_mm_add_epi16(widen_hi(m2), widen_hi(p3)), _mm_add_epi16(widen_hi(m1), widen_hi(p2)),
                            _mm_add_epi16(widen_hi(c0), widen_hi(p1)));
        return hpel_round5(lo, hi);
    }
    template <int K>
    static inline __m128i cat(__m128i a, __m128i b)
    {
        if (K == 0)
            return a;
        if (K == 16)
            return b;
        return _mm_or_si128(_mm_srli_si128(a, K), _mm_slli_si128(b, 16 - K));
    }
};

/* ---- passes of the row drivers ---- */

/* Vertical pass over columns 0 .. width - 1 (whole steps of STEP): dst_v and
 * the 16-bit intermediates at buf[x].  The intermediates of columns -8 .. -1
 * and width .. width + 3 are formed too, so that the centre pass reads a
 * filled scratch row in every column it writes. */
template <int STEP>
void hpel_filter_v(uint8_t *dst_v, const uint8_t *src, int16_t *buf, intptr_t stride, int width, bool nt)
{
    storeu(buf - 8, vfilt8(src - 8, stride));
    for (int x = 0; x < width; x += STEP)
    {
        if (STEP == 16)
        {
            __m128i lo, hi;
            Isa::vfilt16(src + x, stride, &lo, &hi);
            storeu(buf + x, lo);
            storeu(buf + x + 8, hi);
            if (nt)
                hpel_store16<true>(dst_v + x, hpel_round5(lo, hi));
            else
                hpel_store16<false>(dst_v + x, hpel_round5(lo, hi));
        }
        else
        {
            __m128i v = vfilt8(src + x, stride);
            storeu(buf + x, v);
            store8(dst_v + x, hpel_round5(v, v));
        }
    }
    store8(buf + width, vfilt8(src + width, stride));
}

/* Centre pass from the scratch row (read through unaligned loads). */
template <int STEP>
void hpel_filter_c(uint8_t *dst_c, const int16_t *buf, int width, bool nt)
{
    for (int x = 0; x < width; x += 8)
    {
        const int16_t *b = buf + x;
        __m128i c = hpel_centre8(_mm_add_epi16(loadu(b - 2), loadu(b + 3)), _mm_add_epi16(loadu(b - 1), loadu(b + 2)),
                                 _mm_add_epi16(loadu(b), loadu(b + 1)));
        if (STEP == 16)
        {
            const int16_t *b8 = b + 8;
            __m128i c8 = hpel_centre8(_mm_add_epi16(loadu(b8 - 2), loadu(b8 + 3)),
                                      _mm_add_epi16(loadu(b8 - 1), loadu(b8 + 2)),
                                      _mm_add_epi16(loadu(b8), loadu(b8 + 1)));
            if (nt)
                hpel_store16<true>(dst_c + x, _mm_packus_epi16(c, c8));
            else
                hpel_store16<false>(dst_c + x, _mm_packus_epi16(c, c8));
            x += 8;
        }
        else
            store8(dst_c + x, _mm_packus_epi16(c, c));
    }
}

/* Horizontal pass. */
template <int STEP>
void hpel_filter_h(uint8_t *dst_h, const uint8_t *src, int width, bool nt)
{
    for (int x = 0; x < width; x += STEP)
    {
        if (STEP == 16)
        {
            if (nt)
                hpel_store16<true>(dst_h + x, Isa::hfilt16(src + x));
            else
                hpel_store16<false>(dst_h + x, Isa::hfilt16(src + x));
        }
        else
        {
            const uint8_t *p = src + x;
            __m128i a = _mm_add_epi16(widen_lo(load8(p - 2)), widen_lo(load8(p + 3)));
            __m128i b = _mm_add_epi16(widen_lo(load8(p - 1)), widen_lo(load8(p + 2)));
            __m128i c = _mm_add_epi16(widen_lo(load8(p)), widen_lo(load8(p + 1)));
            __m128i v = taps16(a, b, c);
            store8(dst_h + x, hpel_round5(v, v));
        }
    }
}

/* Row driver: src (and the outputs) moved back to a multiple of ALIGN, then
 * per row the vertical, centre and horizontal passes with steps V, V and H;
 * a store fence after the last row.  buf needs 8 + round_up(width +
 * realign, V) + 4 entries: the frame driver's bands (16-multiple widths
 * starting 8 bytes into a 16-byte block) need width + 28, and its scratch
 * row holds width + 32. */
template <int ALIGN, int V, int H>
void hpel_rows(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, const uint8_t *src, int i_stride, int i_width,
               int i_height, int16_t *buf)
{
    const int realign = (int)((uintptr_t)src & (ALIGN - 1));
    src -= realign;
    dst_h -= realign;
    dst_v -= realign;
    dst_c -= realign;
    i_width += realign;
    const int wv = (i_width + V - 1) & ~(V - 1), wh = (i_width + H - 1) & ~(H - 1);
    const bool nt = (((uintptr_t)dst_h | (uintptr_t)dst_v | (uintptr_t)dst_c | (uintptr_t)(intptr_t)i_stride) & 15) == 0;
    int16_t *b = buf + 8;
    for (int y = 0; y < i_height; y++)
    {
        hpel_filter_v<V>(dst_v, src, b, i_stride, wv, nt);
        hpel_filter_c<V>(dst_c, b, wv, nt);
        hpel_filter_h<H>(dst_h, src, wh, nt);
        src += i_stride;
        dst_h += i_stride;
        dst_v += i_stride;
        dst_c += i_stride;
    }
    _mm_sfence();
}

}  // namespace

void hpel_filter_rows_mmx2(OVRA_MC_HPEL_ARGS)
{
    hpel_rows<8, 8, 8>(dst_h, dst_v, dst_c, src, i_stride, i_width, i_height, buf);
}

void hpel_filter_rows_sse2(OVRA_MC_HPEL_ARGS)
{
    hpel_rows<16, 8, 16>(dst_h, dst_v, dst_c, src, i_stride, i_width, i_height, buf);
}

void hpel_filter_rows_sse2_misalign(OVRA_MC_HPEL_ARGS)
{
    hpel_rows<16, 16, 16>(dst_h, dst_v, dst_c, src, i_stride, i_width, i_height, buf);
}

/* the intermediates stay in registers: buf is not used */
void hpel_filter_sse2(OVRA_MC_HPEL_ARGS)
{
    (void)buf;
    hpel_band<Isa>(dst_h, dst_v, dst_c, src, i_stride, i_width, i_height);
}
