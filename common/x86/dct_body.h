/*
 * dct_body.h: the transform kernels on 16-bit lanes, shared by the SSE2-
 * level and the SSSE3 forms.
 *
 * Included once per instruction set after the including file has chosen its
 * target and defined `struct Residual` with
 *   static __m128i diff8(const uint8_t *enc, const uint8_t *dec)
 *       the eight 16-bit differences enc[0..7] - dec[0..7].
 * Everything has internal linkage.  A register holds the rows of two 4x4
 * blocks side by side (lanes 0-3 and 4-7) or one row of an 8x8 block.
 */
#ifndef OVRA_COMMON_X86_DCT_BODY_H
#define OVRA_COMMON_X86_DCT_BODY_H

#include "common/x86/vec.h"

namespace {

using namespace ovra_simd;

const int ENC = OVRA_MB_ENC_STRIDE, DEC = OVRA_MB_REC_STRIDE;

/* the 4x4 transposes of both halves at once */
inline void transpose4x4x2(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3)
{
    __m128i a = _mm_unpacklo_epi16(r0, r1), b = _mm_unpackhi_epi16(r0, r1);
    __m128i c = _mm_unpacklo_epi16(r2, r3), d = _mm_unpackhi_epi16(r2, r3);
    __m128i e = _mm_unpacklo_epi32(a, c), f = _mm_unpackhi_epi32(a, c);
    __m128i g = _mm_unpacklo_epi32(b, d), h = _mm_unpackhi_epi32(b, d);
    r0 = _mm_unpacklo_epi64(e, g);
    r1 = _mm_unpackhi_epi64(e, g);
    r2 = _mm_unpacklo_epi64(f, h);
    r3 = _mm_unpackhi_epi64(f, h);
}

inline void transpose8x8(__m128i *r)
{
    __m128i a[8], b[8];
    for (int i = 0; i < 4; i++)
    {
        a[2 * i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
        a[2 * i + 1] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 2; i++)
    {
        b[4 * i + 0] = _mm_unpacklo_epi32(a[4 * i + 0], a[4 * i + 2]);
        b[4 * i + 1] = _mm_unpackhi_epi32(a[4 * i + 0], a[4 * i + 2]);
        b[4 * i + 2] = _mm_unpacklo_epi32(a[4 * i + 1], a[4 * i + 3]);
        b[4 * i + 3] = _mm_unpackhi_epi32(a[4 * i + 1], a[4 * i + 3]);
    }
    for (int i = 0; i < 4; i++)
    {
        r[2 * i] = _mm_unpacklo_epi64(b[i], b[4 + i]);
        r[2 * i + 1] = _mm_unpackhi_epi64(b[i], b[4 + i]);
    }
}

inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
inline __m128i sub(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
inline __m128i sra(__m128i a, int n) { return _mm_srai_epi16(a, n); }

/* forward 4-point butterfly on four registers, in place */
inline void fdct4(__m128i *a)
{
    __m128i s03 = add(a[0], a[3]), d03 = sub(a[0], a[3]), s12 = add(a[1], a[2]), d12 = sub(a[1], a[2]);
    a[0] = add(s03, s12);
    a[1] = add(add(d03, d03), d12);
    a[2] = sub(s03, s12);
    a[3] = sub(d03, add(d12, d12));
}

inline void idct4(__m128i *c)
{
    __m128i e0 = add(c[0], c[2]), e1 = sub(c[0], c[2]);
    __m128i e2 = sub(sra(c[1], 1), c[3]), e3 = add(c[1], sra(c[3], 1));
    c[0] = add(e0, e3);
    c[1] = add(e1, e2);
    c[2] = sub(e1, e2);
    c[3] = sub(e0, e3);
}

inline void fdct8(__m128i *s)
{
    __m128i a0 = add(s[0], s[7]), a1 = add(s[1], s[6]), a2 = add(s[2], s[5]), a3 = add(s[3], s[4]);
    __m128i b0 = add(a0, a3), b1 = add(a1, a2), b2 = sub(a0, a3), b3 = sub(a1, a2);
    __m128i d0 = sub(s[0], s[7]), d1 = sub(s[1], s[6]), d2 = sub(s[2], s[5]), d3 = sub(s[3], s[4]);
    __m128i c4 = add(add(d1, d2), add(d0, sra(d0, 1)));
    __m128i c5 = sub(sub(d0, d3), add(d2, sra(d2, 1)));
    __m128i c6 = sub(add(d0, d3), add(d1, sra(d1, 1)));
    __m128i c7 = add(sub(d1, d2), add(d3, sra(d3, 1)));
    s[0] = add(b0, b1);
    s[1] = add(c4, sra(c7, 2));
    s[2] = add(b2, sra(b3, 1));
    s[3] = add(c5, sra(c6, 2));
    s[4] = sub(b0, b1);
    s[5] = sub(c6, sra(c5, 2));
    s[6] = sub(sra(b2, 1), b3);
    s[7] = sub(sra(c4, 2), c7);
}

inline void idct8(__m128i *c)
{
    __m128i e0 = add(c[0], c[4]), e4 = sub(c[0], c[4]);
    __m128i e2 = sub(sra(c[2], 1), c[6]), e6 = add(c[2], sra(c[6], 1));
    __m128i f0 = add(e0, e6), f2 = add(e4, e2), f4 = sub(e4, e2), f6 = sub(e0, e6);
    __m128i e1 = sub(sub(c[5], c[3]), add(c[7], sra(c[7], 1)));
    __m128i e3 = sub(add(c[1], c[7]), add(c[3], sra(c[3], 1)));
    __m128i e5 = add(sub(c[7], c[1]), add(c[5], sra(c[5], 1)));
    __m128i e7 = add(add(c[3], c[5]), add(c[1], sra(c[1], 1)));
    __m128i f1 = add(e1, sra(e7, 2)), f7 = sub(e7, sra(e1, 2));
    __m128i f3 = add(e3, sra(e5, 2)), f5 = sub(sra(e3, 2), e5);
    c[0] = add(f0, f7);
    c[1] = add(f2, f5);
    c[2] = add(f4, f3);
    c[3] = add(f6, f1);
    c[4] = sub(f6, f1);
    c[5] = sub(f4, f3);
    c[6] = sub(f2, f5);
    c[7] = sub(f0, f7);
}

/* Two horizontally adjacent 4x4 blocks (8 columns).  The 4x4 forward
 * transform has no rounding, so its passes commute: the vertical one runs
 * first on the rows as they are. */
template <class R>
inline void sub4x4_pair(int16_t *da, int16_t *db, const uint8_t *enc, const uint8_t *dec)
{
    __m128i r[4];
    for (int y = 0; y < 4; y++)
        r[y] = R::diff8(enc + y * ENC, dec + y * DEC);
    fdct4(r);
    transpose4x4x2(r[0], r[1], r[2], r[3]);
    fdct4(r);
    for (int k = 0; k < 4; k++)
    {
        store8(da + 4 * k, r[k]);
        if (db)
            store8(db + 4 * k, _mm_srli_si128(r[k], 8));
    }
}

template <class R>
inline void sub8x8_dct_t(int16_t dct[4][16], const uint8_t *enc, const uint8_t *dec)
{
    sub4x4_pair<R>(dct[0], dct[1], enc, dec);
    sub4x4_pair<R>(dct[2], dct[3], enc + 4 * ENC, dec + 4 * DEC);
}

/* Inverse of two horizontally adjacent 4x4 blocks (b may be none). */
inline void add4x4_pair(uint8_t *dec, const int16_t *a, const int16_t *b)
{
    __m128i r[4];
    for (int u = 0; u < 4; u++)
        r[u] = b ? _mm_unpacklo_epi64(load8(a + 4 * u), load8(b + 4 * u)) : load8(a + 4 * u);
    idct4(r);
    transpose4x4x2(r[0], r[1], r[2], r[3]);
    r[0] = add(r[0], _mm_set1_epi16(32));
    idct4(r);
    const __m128i z = _mm_setzero_si128();
    for (int y = 0; y < 4; y++)
    {
        uint8_t *p = dec + y * DEC;
        __m128i v = sra(r[y], 6);
        if (b)
            store8(p, _mm_packus_epi16(add(v, _mm_unpacklo_epi8(load8(p), z)), z));
        else
            store4(p, _mm_packus_epi16(add(v, _mm_unpacklo_epi8(load4(p), z)), z));
    }
}

/* 8x8: the columns first, then the rows, as the truncating shifts demand */
template <class R>
inline void sub8x8_dct8_t(int16_t *dct, const uint8_t *enc, const uint8_t *dec)
{
    __m128i r[8];
    for (int y = 0; y < 8; y++)
        r[y] = R::diff8(enc + y * ENC, dec + y * DEC);
    fdct8(r);
    transpose8x8(r);
    fdct8(r);
    for (int u = 0; u < 8; u++)
        storea(dct + 8 * u, r[u]);
}

inline void add8x8_idct8_t(uint8_t *dec, const int16_t *dct)
{
    __m128i r[8];
    for (int u = 0; u < 8; u++)
        r[u] = loada(dct + 8 * u);
    r[0] = add(r[0], _mm_setr_epi16(32, 0, 0, 0, 0, 0, 0, 0));
    idct8(r);
    transpose8x8(r);
    idct8(r);
    const __m128i z = _mm_setzero_si128();
    for (int y = 0; y < 8; y++)
    {
        uint8_t *p = dec + y * DEC;
        store8(p, _mm_packus_epi16(add(sra(r[y], 6), _mm_unpacklo_epi8(load8(p), z)), z));
    }
}

/* DC-only reconstruction of a row group: b split into its positive and
 * negative parts, each saturated to bytes and applied with saturating
 * byte arithmetic */
inline __m128i dc_bias(__m128i dc16)
{
    return sra(add(dc16, _mm_set1_epi16(32)), 6);
}

inline void apply_dc(uint8_t *p, __m128i pos, __m128i neg, int bytes)
{
    if (bytes == 16)
        storeu(p, _mm_subs_epu8(_mm_adds_epu8(loadu(p), pos), neg));
    else
        store8(p, _mm_subs_epu8(_mm_adds_epu8(load8(p), pos), neg));
}

}  // namespace

#endif
