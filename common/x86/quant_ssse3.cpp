/* quant_ssse3.cpp: SSSE3 and SSE4.1 forms of the quantisation kernels:
 * magnitude and sign with single instructions, and (SSE4.1) the result
 * tested with one instruction. */
#include "common/x86/quant.h"

#include <smmintrin.h>
#include <tmmintrin.h>

#pragma GCC push_options
#pragma GCC target("ssse3")

#include "common/x86/quant_body.h"

namespace {

struct Isa
{
    static inline __m128i abs16(__m128i c) { return _mm_abs_epi16(c); }
    static inline __m128i sign16(__m128i v, __m128i c) { return _mm_sign_epi16(v, c); }
    static inline bool any(__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0xFFFF; }
};

/* decimation: the magnitudes of the saturated bytes */
inline uint32_t nz_large16(const int16_t *dct, uint32_t *large)
{
    // A byte is large when min(b, 1) is 1, so b is at least 1, and b itself is not 1. A
    // coefficient of -300 packs to -128, whose magnitude reads as 128 unsigned and passes.
    __m128i b = _mm_abs_epi8(_mm_packs_epi16(loada(dct), loada(dct + 8)));
    /* above 1 as unsigned bytes (so the saturated -128 counts too) */
    *large = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8(1)), _mm_set1_epi8(1))) &
             ~(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8(1)));
    return ~(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_setzero_si128())) & 0xFFFF;
}

}  // namespace

int quant_8x8_ssse3(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64])
{
    return quant_n<Isa, 64>(dct, mf, bias);
}

int quant_4x4_ssse3(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16])
{
    return quant_n<Isa, 16>(dct, mf, bias);
}

int quant_4x4_dc_ssse3(int16_t dct[16], int mf, int bias)
{
    return quant_dc16<Isa>(dct, mf, bias);
}

int quant_2x2_dc_ssse3(int16_t dct[4], int mf, int bias)
{
    return quant_dc4<Isa>(dct, mf, bias);
}

void denoise_dct_ssse3(int16_t *dct, uint32_t *sum, const uint16_t *offset, int i_size)
{
    denoise<Isa>(dct, sum, offset, i_size);
}

int decimate_score15_ssse3(const int16_t *dct)
{
    // Both masks lose bit 0, which leaves the DC position out of the score.
    uint32_t large, m = nz_large16(dct, &large) >> 1;
    return large >> 1 ? 9 : decimate_mask(m, ovra_decimate_table4);
}

int decimate_score16_ssse3(const int16_t *dct)
{
    uint32_t large, m = nz_large16(dct, &large);
    return large ? 9 : decimate_mask(m, ovra_decimate_table4);
}

int decimate_score64_ssse3(const int16_t *dct)
{
    // Joins four groups of 16 into one 64-bit mask, group k at bit 16 * k, and gathers their large
    // bits in l.
    uint64_t m = 0;
    uint32_t l = 0;
    for (int k = 0; k < 4; k++)
    {
        uint32_t lk;
        m |= (uint64_t)nz_large16(dct + 16 * k, &lk) << (16 * k);
        l |= lk;
    }
    return l ? 9 : decimate_mask(m, ovra_decimate_table8);
}

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("sse4.1")

namespace {

struct Isa4
{
    static inline __m128i abs16(__m128i c) { return _mm_abs_epi16(c); }
    static inline __m128i sign16(__m128i v, __m128i c) { return _mm_sign_epi16(v, c); }
    // ptest reports whether v & v is zero, replacing the compare, mask and test of the SSSE3 form.
    static inline bool any(__m128i v) { return !_mm_testz_si128(v, v); }
};

}  // namespace

int quant_8x8_sse4(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64])
{
    return quant_n<Isa4, 64>(dct, mf, bias);
}

int quant_4x4_sse4(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16])
{
    return quant_n<Isa4, 16>(dct, mf, bias);
}

int quant_4x4_dc_sse4(int16_t dct[16], int mf, int bias)
{
    return quant_dc16<Isa4>(dct, mf, bias);
}

#pragma GCC pop_options
