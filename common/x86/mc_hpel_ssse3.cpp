/* mc_hpel_ssse3.cpp: the SSSE3 half-pel band form: tap sums from byte-pair
 * multiply-adds, byte-align steps between the registers. */
#include "common/x86/mc.h"

#include <tmmintrin.h>

#pragma GCC push_options
#pragma GCC target("ssse3")

#include "common/x86/mc_hpel.h"

namespace {

struct Isa
{
    /* (1, -5) . (p[-2], p[-1]) + (20, 20) . (p[0], p[1]) + (-5, 1) . (p[2], p[3]) */
    static inline __m128i k1m5() { return _mm_set1_epi16((int16_t)(1 | (-5 << 8))); }
    static inline __m128i k2020() { return _mm_set1_epi16((int16_t)(20 | (20 << 8))); }
    static inline __m128i km51() { return _mm_set1_epi16((int16_t)((-5 & 0xFF) | (1 << 8))); }

    static inline void vfilt16(const uint8_t *p, intptr_t s, __m128i *lo, __m128i *hi)
    {
        __m128i r0 = loadu(p - 2 * s), r1 = loadu(p - s), r2 = loadu(p), r3 = loadu(p + s);
        __m128i r4 = loadu(p + 2 * s), r5 = loadu(p + 3 * s);
        *lo = _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(_mm_unpacklo_epi8(r0, r1), k1m5()),
                                          _mm_maddubs_epi16(_mm_unpacklo_epi8(r2, r3), k2020())),
                            _mm_maddubs_epi16(_mm_unpacklo_epi8(r4, r5), km51()));
        *hi = _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(_mm_unpackhi_epi8(r0, r1), k1m5()),
                                          _mm_maddubs_epi16(_mm_unpackhi_epi8(r2, r3), k2020())),
                            _mm_maddubs_epi16(_mm_unpackhi_epi8(r4, r5), km51()));
    }
    /* even outputs from the pairs starting at p - 2, p, p + 2, odd ones from
     * p - 1, p + 1, p + 3; then interleaved */
    static inline __m128i hfilt16(const uint8_t *p)
    {
        __m128i e = _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(loadu(p - 2), k1m5()),
                                                _mm_maddubs_epi16(loadu(p), k2020())),
                                  _mm_maddubs_epi16(loadu(p + 2), km51()));
        __m128i o = _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(loadu(p - 1), k1m5()),
                                                _mm_maddubs_epi16(loadu(p + 1), k2020())),
                                  _mm_maddubs_epi16(loadu(p + 3), km51()));
        const __m128i r = _mm_set1_epi16(16);
        e = _mm_srai_epi16(_mm_add_epi16(e, r), 5);
        o = _mm_srai_epi16(_mm_add_epi16(o, r), 5);
        return _mm_unpacklo_epi8(_mm_packus_epi16(e, e), _mm_packus_epi16(o, o));
    }
    template <int K>
    static inline __m128i cat(__m128i a, __m128i b)
    {
        // The instruction takes the high register first, hence the swapped arguments, and K must
        // be a compile-time constant. cat<12>(prev, cur) gives the last two 16-bit sums of prev
        // followed by the first six of cur.
        return _mm_alignr_epi8(b, a, K);
    }
};

}  // namespace

void hpel_filter_ssse3(OVRA_MC_HPEL_ARGS)
{
    (void)buf;
    // Whole aligned blocks are written: a src 8 bytes into a block with width 32 becomes 48
    // columns, so 8 columns on either side are overwritten too.
    hpel_band<Isa>(dst_h, dst_v, dst_c, src, i_stride, i_width, i_height);
}

#pragma GCC pop_options
