/* vec.h: small load and store helpers of the x86 SIMD forms. */
#ifndef OVRA_COMMON_X86_VEC_H
#define OVRA_COMMON_X86_VEC_H

#include <stdint.h>
#include <string.h>

#include <emmintrin.h>
#include <xmmintrin.h>

namespace ovra_simd {

/* 4 bytes into the low lane (any alignment) */
static inline __m128i load4(const void *p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
static inline void store4(void *p, __m128i v)
{
    int32_t x = _mm_cvtsi128_si32(v);
    memcpy(p, &x, 4);
}
/* 8 bytes into the low half */
static inline __m128i load8(const void *p) { return _mm_loadl_epi64((const __m128i *)p); }
static inline void store8(void *p, __m128i v) { _mm_storel_epi64((__m128i *)p, v); }
static inline __m128i loadu(const void *p) { return _mm_loadu_si128((const __m128i *)p); }
static inline __m128i loada(const void *p) { return _mm_load_si128((const __m128i *)p); }
static inline void storeu(void *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }
static inline void storea(void *p, __m128i v) { _mm_store_si128((__m128i *)p, v); }

}  // namespace ovra_simd

#endif
