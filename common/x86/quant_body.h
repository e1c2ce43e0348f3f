/*
 * quant_body.h: quantisation, noise reduction and the bit-mask kernels on
 * 16-bit lanes, shared by the SSE2-level and the SSSE3 forms.
 *
 * Included once per instruction set after the including file has chosen its
 * target and defined `struct Isa` with
 *   static __m128i abs16(__m128i c)                |c| (32768 for -32768)
 *   static __m128i sign16(__m128i v, __m128i c)    v with the sign of c, 0 where c is 0
 *   static bool any(__m128i v)                     any bit set
 * Everything has internal linkage.
 */
#ifndef OVRA_COMMON_X86_QUANT_BODY_H
#define OVRA_COMMON_X86_QUANT_BODY_H

#include "common/x86/vec.h"

namespace {

using namespace ovra_simd;

/* ((|c| + bias) * mf) >> 16 with the sign of c: the sum saturates at 65535
 * (which the tables' biases never reach), the product is the high half of
 * an unsigned 16-bit multiply */
template <class I>
inline __m128i quant8(int16_t *dct, __m128i mf, __m128i bias)
{
    __m128i c = loada(dct);
    __m128i q = _mm_mulhi_epu16(_mm_adds_epu16(I::abs16(c), bias), mf);
    q = I::sign16(q, c);
    storea(dct, q);
    return q;
}

template <class I, int N>
inline int quant_n(int16_t *dct, const uint16_t *mf, const uint16_t *bias)
{
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < N; i += 8)
        acc = _mm_or_si128(acc, quant8<I>(dct + i, loada(mf + i), loada(bias + i)));
    return I::any(acc);
}

template <class I>
inline int quant_dc16(int16_t *dct, int mf, int bias)
{
    const __m128i m = _mm_set1_epi16((int16_t)mf), b = _mm_set1_epi16((int16_t)bias);
    return I::any(_mm_or_si128(quant8<I>(dct, m, b), quant8<I>(dct + 8, m, b)));
}

template <class I>
inline int quant_dc4(int16_t *dct, int mf, int bias)
{
    __m128i c = load8(dct);
    __m128i q = _mm_mulhi_epu16(_mm_adds_epu16(I::abs16(c), _mm_set1_epi16((int16_t)bias)), _mm_set1_epi16((int16_t)mf));
    q = I::sign16(q, c);
    store8(dct, q);
    return I::any(_mm_unpacklo_epi64(q, _mm_setzero_si128()));
}

/* Noise reduction in whole steps of 16; position 0 is counted into its sum
 * but its coefficient is restored. */
template <class I>
inline void denoise(int16_t *dct, uint32_t *sum, const uint16_t *offset, int size)
{
    const int16_t dc = dct[0];
    const __m128i z = _mm_setzero_si128();
    for (int i = 0; i < size; i += 8)
    {
        __m128i c = loada(dct + i), a = I::abs16(c);
        storeu(sum + i, _mm_add_epi32(loadu(sum + i), _mm_unpacklo_epi16(a, z)));
        storeu(sum + i + 4, _mm_add_epi32(loadu(sum + i + 4), _mm_unpackhi_epi16(a, z)));
        storea(dct + i, I::sign16(_mm_subs_epu16(a, loadu(offset + i)), c));
    }
    dct[0] = dc;
}

/* bit i set where coefficient i is non-zero (16 coefficients); *large gets
 * the bits of those with a magnitude above 1 */
inline uint32_t nz_mask16(const int16_t *dct, uint32_t *large = nullptr)
{
    __m128i b = _mm_packs_epi16(loada(dct), loada(dct + 8));
    if (large)
        *large = (uint32_t)_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8(1)), _mm_cmplt_epi8(b, _mm_set1_epi8(-1))));
    return ~(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_setzero_si128())) & 0xFFFF;
}

inline uint64_t nz_mask64(const int16_t *dct, bool *large = nullptr)
{
    uint64_t m = 0;
    uint32_t l = 0;
    for (int k = 0; k < 4; k++)
    {
        uint32_t lk = 0;
        m |= (uint64_t)nz_mask16(dct + 16 * k, large ? &lk : nullptr) << (16 * k);
        l |= lk;
    }
    if (large)
        *large = l != 0;
    return m;
}

inline int top_bit64(uint64_t m)
{
    return 63 - __builtin_clzll(m | 1);
}

/* The decimation score from the bit mask of non-zero levels: from the top
 * one down, the table entry of the zeros below each. */
inline int decimate_mask(uint64_t mask, const uint8_t *table)
{
    int score = 0;
    while (mask)
    {
        int top = top_bit64(mask);
        mask &= ~(1ull << top);
        int next = mask ? top_bit64(mask) : -1;
        score += table[top - next - 1];
    }
    return score;
}

}  // namespace

#endif
