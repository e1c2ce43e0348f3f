/*
 * pixel_util.h: vector helpers shared by the SIMD metric files.
 *
 * Each file includes this after its target pragma, so every copy is
 * compiled for that file's instruction set; everything here has internal
 * linkage.  What needs more than SSE2 is a template over the instruction
 * set (ISA_*), instantiated only by the files compiled for that set.
 *
 * Hadamard transforms run on 16-bit lanes.  The last butterfly stage of a
 * transform is replaced by |a + b| + |a - b| = 2 max(|a|, |b|): summing the
 * maxima gives half the sum of absolute coefficients, which is what every
 * SATD-like metric needs, saves a stage and halves the lane totals.
 */
#ifndef OVRA_COMMON_X86_PIXEL_UTIL_H
#define OVRA_COMMON_X86_PIXEL_UTIL_H

#include <immintrin.h>
#include <string.h>

#include "common/x86/pixel.h"
#include "common/x86/vec.h"

namespace {

enum { ISA_SSE2 = 0, ISA_SSE3 = 1, ISA_SSSE3 = 2, ISA_SSE4 = 3 };

/* ---- loads and reductions ----------------------------------------------- */

using ovra_simd::load4;
using ovra_simd::load8;
using ovra_simd::loada;
using ovra_simd::loadu;
/* two 8-byte rows in the low and the high half */
inline __m128i load8x2(const uint8_t *lo, const uint8_t *hi) { return _mm_unpacklo_epi64(load8(lo), load8(hi)); }
/* two 4-byte rows in the low 8 bytes */
inline __m128i load4x2(const uint8_t *lo, const uint8_t *hi) { return _mm_unpacklo_epi32(load4(lo), load4(hi)); }
/* 8 samples widened to 16-bit lanes */
inline __m128i load8w(const uint8_t *p) { return _mm_unpacklo_epi8(load8(p), _mm_setzero_si128()); }

inline int hsum_epi32(__m128i v)
{
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}
/* sum of eight signed 16-bit lanes */
inline int hsum_epi16(__m128i v) { return hsum_epi32(_mm_madd_epi16(v, _mm_set1_epi16(1))); }
/* total of a byte-SAD accumulator (one sum per 64-bit half) */
inline int fold_sad(__m128i v) { return _mm_cvtsi128_si32(_mm_add_epi32(v, _mm_unpackhi_epi64(v, v))); }
inline __m128i absdiff_u8(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }
inline __m128i splat_u8(int v) { return _mm_set1_epi8((char)v); }

template <int ISA>
inline __m128i abs16(__m128i v)
{
    if constexpr (ISA >= ISA_SSSE3)
        return _mm_abs_epi16(v);
    else
        return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

/* max(|a|, |b|) per 16-bit lane */
template <int ISA>
inline __m128i absmax16(__m128i a, __m128i b)
{
    if constexpr (ISA >= ISA_SSSE3)
        return _mm_max_epi16(_mm_abs_epi16(a), _mm_abs_epi16(b));
    else
        return _mm_max_epi16(_mm_max_epi16(a, b), _mm_sub_epi16(_mm_setzero_si128(), _mm_min_epi16(a, b)));
}

/* ---- butterflies ---------------------------------------------------------- */

inline void bfly(__m128i &a, __m128i &b)
{
    __m128i t = a;
    a = _mm_add_epi16(a, b);
    b = _mm_sub_epi16(t, b);
}

/* 4-point Hadamard across four registers; outputs in the order
 * (++++), (+-+-), (++--), (+--+) */
inline void hadamard4(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3)
{
    bfly(r0, r1);
    bfly(r2, r3);
    bfly(r0, r2);
    bfly(r1, r3);
}

inline void hadamard8(__m128i d[8])
{
    for (int i = 0; i < 8; i += 2)
        bfly(d[i], d[i + 1]);
    for (int i = 0; i < 8; i += 4)
    {
        bfly(d[i], d[i + 2]);
        bfly(d[i + 1], d[i + 3]);
    }
    for (int i = 0; i < 4; i++)
        bfly(d[i], d[i + 4]);
}

inline void transpose8x8_epi16(__m128i d[8])
{
    __m128i a[8], b[8];
    for (int i = 0; i < 4; i++)
    {
        a[2 * i] = _mm_unpacklo_epi16(d[2 * i], d[2 * i + 1]);
        a[2 * i + 1] = _mm_unpackhi_epi16(d[2 * i], d[2 * i + 1]);
    }
    /* a[0]: rows 0,1 columns 0-3; a[1]: rows 0,1 columns 4-7; a[2], a[3]:
     * rows 2,3; ... */
    b[0] = _mm_unpacklo_epi32(a[0], a[2]);
    b[1] = _mm_unpackhi_epi32(a[0], a[2]);
    b[2] = _mm_unpacklo_epi32(a[1], a[3]);
    b[3] = _mm_unpackhi_epi32(a[1], a[3]);
    b[4] = _mm_unpacklo_epi32(a[4], a[6]);
    b[5] = _mm_unpackhi_epi32(a[4], a[6]);
    b[6] = _mm_unpacklo_epi32(a[5], a[7]);
    b[7] = _mm_unpackhi_epi32(a[5], a[7]);
    for (int i = 0; i < 4; i++)
    {
        d[2 * i] = _mm_unpacklo_epi64(b[i], b[i + 4]);
        d[2 * i + 1] = _mm_unpackhi_epi64(b[i], b[i + 4]);
    }
}

/* ---- 4x4 Hadamard on 64-bit data (the MMX2 forms) ------------------------- */

/* Full 2-D transform of one 4x4 block (rows in the low four lanes of
 * d0..d3).  c0 holds horizontal frequencies 0 and 2, c1 frequencies 1 and
 * 3 (lanes 0-3 and 4-7), each as the four vertical frequencies in the order
 * of hadamard4. */
inline void hadamard_4x4_full(__m128i d0, __m128i d1, __m128i d2, __m128i d3, __m128i *c0, __m128i *c1)
{
    hadamard4(d0, d1, d2, d3);
    __m128i t0 = _mm_unpacklo_epi16(d0, d1);
    __m128i t2 = _mm_unpacklo_epi16(d2, d3);
    __m128i x01 = _mm_unpacklo_epi32(t0, t2);   /* columns 0 | 1 */
    __m128i x23 = _mm_unpackhi_epi32(t0, t2);   /* columns 2 | 3 */
    bfly(x01, x23);
    __m128i a = _mm_unpacklo_epi64(x01, x23);
    __m128i b = _mm_unpackhi_epi64(x01, x23);
    *c0 = _mm_add_epi16(a, b);
    *c1 = _mm_sub_epi16(a, b);
}

/* Three stages of one 4x4 block, the last as maxima: eight maxima whose sum
 * is the block's SATD. */
template <int ISA>
inline __m128i hadamard_4x4_max(__m128i d0, __m128i d1, __m128i d2, __m128i d3)
{
    hadamard4(d0, d1, d2, d3);
    __m128i t0 = _mm_unpacklo_epi16(d0, d1);
    __m128i t2 = _mm_unpacklo_epi16(d2, d3);
    __m128i x01 = _mm_unpacklo_epi32(t0, t2);
    __m128i x23 = _mm_unpackhi_epi32(t0, t2);
    bfly(x01, x23);
    return absmax16<ISA>(_mm_unpacklo_epi64(x01, x23), _mm_unpackhi_epi64(x01, x23));
}

/* Differences of a 4x4 block as 16-bit lanes (low four lanes). */
inline void load_diff_4x4(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2, __m128i d[4])
{
    const __m128i z = _mm_setzero_si128();
    for (int y = 0; y < 4; y++)
        d[y] = _mm_sub_epi16(_mm_unpacklo_epi8(load4(p1 + y * s1), z), _mm_unpacklo_epi8(load4(p2 + y * s2), z));
}

/* ---- 8x4 Hadamard on 128-bit data (SSE2 layout) -------------------------- */

/* Two 4x4 blocks side by side (lanes 0-3 left, 4-7 right) after the
 * vertical transform: the columns of each block, two per register. */
inline void transpose_8x4_blocks(__m128i d0, __m128i d1, __m128i d2, __m128i d3, __m128i *l01, __m128i *l23,
                                 __m128i *r01, __m128i *r23)
{
    __m128i t0 = _mm_unpacklo_epi16(d0, d1), t1 = _mm_unpackhi_epi16(d0, d1);
    __m128i t2 = _mm_unpacklo_epi16(d2, d3), t3 = _mm_unpackhi_epi16(d2, d3);
    *l01 = _mm_unpacklo_epi32(t0, t2);
    *l23 = _mm_unpackhi_epi32(t0, t2);
    *r01 = _mm_unpacklo_epi32(t1, t3);
    *r23 = _mm_unpackhi_epi32(t1, t3);
}

/* SATD maxima of the two blocks: two per lane. */
template <int ISA>
inline __m128i hadamard_8x4_max(__m128i d0, __m128i d1, __m128i d2, __m128i d3)
{
    hadamard4(d0, d1, d2, d3);
    __m128i l01, l23, r01, r23;
    transpose_8x4_blocks(d0, d1, d2, d3, &l01, &l23, &r01, &r23);
    bfly(l01, l23);
    bfly(r01, r23);
    __m128i ml = absmax16<ISA>(_mm_unpacklo_epi64(l01, l23), _mm_unpackhi_epi64(l01, l23));
    __m128i mr = absmax16<ISA>(_mm_unpacklo_epi64(r01, r23), _mm_unpackhi_epi64(r01, r23));
    return _mm_add_epi16(ml, mr);
}

/* Full transforms of both blocks, each in two registers laid out as in
 * hadamard_4x4_full. */
inline void hadamard_8x4_full(__m128i d0, __m128i d1, __m128i d2, __m128i d3, __m128i *l0, __m128i *l1, __m128i *r0,
                              __m128i *r1)
{
    hadamard4(d0, d1, d2, d3);
    __m128i l01, l23, r01, r23;
    transpose_8x4_blocks(d0, d1, d2, d3, &l01, &l23, &r01, &r23);
    bfly(l01, l23);
    bfly(r01, r23);
    __m128i a = _mm_unpacklo_epi64(l01, l23), b = _mm_unpackhi_epi64(l01, l23);
    *l0 = _mm_add_epi16(a, b);
    *l1 = _mm_sub_epi16(a, b);
    a = _mm_unpacklo_epi64(r01, r23);
    b = _mm_unpackhi_epi64(r01, r23);
    *r0 = _mm_add_epi16(a, b);
    *r1 = _mm_sub_epi16(a, b);
}

/* Differences of an 8x4 block as 16-bit lanes. */
inline void load_diff_8x4(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2, __m128i d[4])
{
    for (int y = 0; y < 4; y++)
        d[y] = _mm_sub_epi16(load8w(p1 + y * s1), load8w(p2 + y * s2));
}

/* ---- the SSSE3 layout: pair sums and differences by multiply-add ---------- */

/* Regroups the 16-bit lanes of p and q: e takes lanes 2k, o lanes 2k + 1
 * (p's in the even positions, q's in the odd ones). */
template <int ISA>
inline void regroup_words(__m128i p, __m128i q, __m128i *e, __m128i *o)
{
    if constexpr (ISA >= ISA_SSE4)
    {
        *e = _mm_blend_epi16(p, _mm_slli_epi32(q, 16), 0xAA);
        *o = _mm_blend_epi16(_mm_srli_epi32(p, 16), q, 0xAA);
    }
    else
    {
        const __m128i lo = _mm_set1_epi32(0xffff);
        *e = _mm_or_si128(_mm_and_si128(p, lo), _mm_slli_epi32(q, 16));
        *o = _mm_or_si128(_mm_srli_epi32(p, 16), _mm_andnot_si128(lo, q));
    }
}

/* The same with 32-bit lanes. */
template <int ISA>
inline void regroup_dwords(__m128i p, __m128i q, __m128i *e, __m128i *o)
{
    if constexpr (ISA >= ISA_SSE4)
    {
        *e = _mm_blend_epi16(p, _mm_slli_epi64(q, 32), 0xCC);
        *o = _mm_blend_epi16(_mm_srli_epi64(p, 32), q, 0xCC);
    }
    else
    {
        const __m128i lo = _mm_set_epi32(0, -1, 0, -1);
        *e = _mm_or_si128(_mm_and_si128(p, lo), _mm_slli_epi64(q, 32));
        *o = _mm_or_si128(_mm_srli_epi64(p, 32), _mm_andnot_si128(lo, q));
    }
}

/* max(|.|) of the lane pairs (2k, 2k + 1) of p and of q: eight maxima */
template <int ISA>
inline __m128i pairmax_words(__m128i p, __m128i q)
{
    __m128i e, o;
    regroup_words<ISA>(abs16<ISA>(p), abs16<ISA>(q), &e, &o);
    return _mm_max_epi16(e, o);
}

template <int ISA>
inline __m128i pairmax_dwords(__m128i p, __m128i q)
{
    __m128i e, o;
    regroup_dwords<ISA>(abs16<ISA>(p), abs16<ISA>(q), &e, &o);
    return _mm_max_epi16(e, o);
}

/* An 8-sample row duplicated into both halves and multiplied-and-added with
 * (+1 x 8, (+1, -1) x 4): pair sums in lanes 0-3, pair differences in lanes
 * 4-7, the first horizontal butterfly stage.  Taken on both blocks and
 * subtracted, it is that stage of the differences. */
inline __m128i pair_row8(const uint8_t *p1, const uint8_t *p2, __m128i k)
{
    __m128i a = load8(p1), b = load8(p2);
    a = _mm_unpacklo_epi64(a, a);
    b = _mm_unpacklo_epi64(b, b);
    return _mm_sub_epi16(_mm_maddubs_epi16(a, k), _mm_maddubs_epi16(b, k));
}

inline __m128i pair_const8() { return _mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 1, -1, 1, -1, 1, -1, 1, -1); }

/* SATD maxima of an 8x4 block in the multiply-add layout. */
template <int ISA>
inline __m128i satd_8x4_pair(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2)
{
    const __m128i k = pair_const8();
    __m128i d0 = pair_row8(p1, p2, k);
    __m128i d1 = pair_row8(p1 + s1, p2 + s2, k);
    __m128i d2 = pair_row8(p1 + 2 * s1, p2 + 2 * s2, k);
    __m128i d3 = pair_row8(p1 + 3 * s1, p2 + 3 * s2, k);
    hadamard4(d0, d1, d2, d3);
    /* the remaining horizontal stage pairs lanes 2k and 2k + 1 */
    return _mm_add_epi16(pairmax_words<ISA>(d0, d1), pairmax_words<ISA>(d2, d3));
}

/* The same for a 4x4 block: rows of 4 samples duplicated, two rows per
 * register, against (+1, +1, +1, +1, +1, -1, +1, -1). */
template <int ISA>
inline __m128i satd_4x4_pair(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2)
{
    const __m128i k = _mm_setr_epi8(1, 1, 1, 1, 1, -1, 1, -1, 1, 1, 1, 1, 1, -1, 1, -1);
    auto rows = [&](const uint8_t *p, intptr_t s, int r) {
        return _mm_maddubs_epi16(_mm_shuffle_epi32(load4x2(p + r * s, p + (r + 2) * s), _MM_SHUFFLE(1, 1, 0, 0)), k);
    };
    __m128i x = _mm_sub_epi16(rows(p1, s1, 0), rows(p2, s2, 0));   /* rows 0 | 2 */
    __m128i y = _mm_sub_epi16(rows(p1, s1, 1), rows(p2, s2, 1));   /* rows 1 | 3 */
    bfly(x, y);
    __m128i a = _mm_unpacklo_epi64(x, y);   /* r0 + r1 | r0 - r1 */
    __m128i b = _mm_unpackhi_epi64(x, y);   /* r2 + r3 | r2 - r3 */
    bfly(a, b);
    return pairmax_words<ISA>(a, b);
}

/* ---- 8x8 Hadamard (SATD8) ------------------------------------------------- */

/* Half of S8 of one 8x8 block of differences, as eight lanes of four
 * maxima (at most 32640 each): SSE2 layout, one vertical frequency per
 * lane after the transpose. */
template <int ISA>
inline __m128i satd8_8x8_lanes(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2)
{
    __m128i d[8];
    for (int y = 0; y < 8; y++)
        d[y] = _mm_sub_epi16(load8w(p1 + y * s1), load8w(p2 + y * s2));
    hadamard8(d);
    transpose8x8_epi16(d);
    for (int i = 0; i < 8; i += 2)
        bfly(d[i], d[i + 1]);
    for (int i = 0; i < 8; i += 4)
    {
        bfly(d[i], d[i + 2]);
        bfly(d[i + 1], d[i + 3]);
    }
    __m128i m = _mm_add_epi16(absmax16<ISA>(d[0], d[4]), absmax16<ISA>(d[1], d[5]));
    return _mm_add_epi16(m, _mm_add_epi16(absmax16<ISA>(d[2], d[6]), absmax16<ISA>(d[3], d[7])));
}

/* The multiply-add layout: the first horizontal stage comes from the loads,
 * the vertical transform runs across the eight rows, the second horizontal
 * stage pairs words and the last pairs dwords. */
template <int ISA>
inline __m128i satd8_8x8_pair_lanes(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2)
{
    const __m128i k = pair_const8();
    __m128i d[8];
    for (int y = 0; y < 8; y++)
        d[y] = pair_row8(p1 + y * s1, p2 + y * s2, k);
    hadamard8(d);
    __m128i m = _mm_setzero_si128();
    for (int i = 0; i < 8; i += 2)
    {
        __m128i e, o;
        regroup_words<ISA>(d[i], d[i + 1], &e, &o);
        bfly(e, o);
        m = _mm_add_epi16(m, pairmax_dwords<ISA>(e, o));
    }
    return m;
}

/* SATD of any size in the multiply-add layout: 8x4 strips, or 4x4 blocks
 * for the 4-wide sizes; at most two maxima per lane and strip. */
template <int ISA, int W, int H>
inline int satd_pair_wxh(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    const intptr_t s1 = i_stride1, s2 = i_stride2;
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < H; y += 4)
        for (int x = 0; x < W; x += 8)
        {
            if constexpr (W == 4)
                acc = _mm_add_epi16(acc, satd_4x4_pair<ISA>(pix1 + y * s1, s1, pix2 + y * s2, s2));
            else
                acc = _mm_add_epi16(acc, satd_8x4_pair<ISA>(pix1 + y * s1 + x, s1, pix2 + y * s2 + x, s2));
        }
    return hsum_epi16(acc);
}

/* SATD8 of 8x8 and of 16x16 (one rounding for the whole block, the four
 * blocks totalled in 32 bits, so no lane can saturate) from a function
 * that gives one 8x8 block's maxima */
typedef __m128i (*satd8_lanes_t)(const uint8_t *, intptr_t, const uint8_t *, intptr_t);

template <satd8_lanes_t LANES>
inline int satd8_8x8(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    return (hsum_epi16(LANES(pix1, i_stride1, pix2, i_stride2)) + 1) >> 1;
}

template <satd8_lanes_t LANES>
inline int satd8_16x16(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    const intptr_t s1 = i_stride1, s2 = i_stride2;
    int m = 0;
    for (int b = 0; b < 4; b++)
    {
        intptr_t x = (b & 1) * 8, y = (b >> 1) * 8;
        m += hsum_epi16(LANES(pix1 + y * s1 + x, s1, pix2 + y * s2 + x, s2));
    }
    return (m + 1) >> 1;
}

/* The SATD, multi-candidate SATD, SATD8 and Hadamard AC forms of an
 * instruction set in the multiply-add layout (SSSE3 and SSE4.1). */
#define OVRA_X86_SATD_PAIR_FORM(W, H, isa, ISA) \
    OVRA_X86_CMP(pixel_satd_##W##x##H##_##isa) { return satd_pair_wxh<ISA, W, H>(pix1, i_stride1, pix2, i_stride2); } \
    OVRA_X86_X3(pixel_satd_x3_##W##x##H##_##isa) \
    { \
        cmp_x3<ovra_pixel_satd_##W##x##H##_##isa>(fenc, ref0, ref1, ref2, i_ref_stride, scores); \
    } \
    OVRA_X86_X4(pixel_satd_x4_##W##x##H##_##isa) \
    { \
        cmp_x4<ovra_pixel_satd_##W##x##H##_##isa>(fenc, ref0, ref1, ref2, ref3, i_ref_stride, scores); \
    }
#define OVRA_X86_SATD_PAIR_FORMS(isa, ISA) \
    OVRA_X86_SATD_PAIR_FORM(16, 16, isa, ISA) \
    OVRA_X86_SATD_PAIR_FORM(16, 8, isa, ISA) \
    OVRA_X86_SATD_PAIR_FORM(8, 16, isa, ISA) \
    OVRA_X86_SATD_PAIR_FORM(8, 8, isa, ISA) \
    OVRA_X86_SATD_PAIR_FORM(8, 4, isa, ISA) \
    OVRA_X86_SATD_PAIR_FORM(4, 8, isa, ISA) \
    OVRA_X86_SATD_PAIR_FORM(4, 4, isa, ISA) \
    OVRA_X86_CMP(pixel_satd8_8x8_##isa) \
    { \
        return satd8_8x8<satd8_8x8_pair_lanes<ISA>>(pix1, i_stride1, pix2, i_stride2); \
    } \
    OVRA_X86_CMP(pixel_satd8_16x16_##isa) \
    { \
        return satd8_16x16<satd8_8x8_pair_lanes<ISA>>(pix1, i_stride1, pix2, i_stride2); \
    } \
    OVRA_X86_VAR(pixel_hadamard_ac_16x16_##isa) { return hadamard_ac_wxh<ISA, 16, 16>(pix, i_stride); } \
    OVRA_X86_VAR(pixel_hadamard_ac_16x8_##isa) { return hadamard_ac_wxh<ISA, 16, 8>(pix, i_stride); } \
    OVRA_X86_VAR(pixel_hadamard_ac_8x16_##isa) { return hadamard_ac_wxh<ISA, 8, 16>(pix, i_stride); } \
    OVRA_X86_VAR(pixel_hadamard_ac_8x8_##isa) { return hadamard_ac_wxh<ISA, 8, 8>(pix, i_stride); }

/* ---- Hadamard AC ------------------------------------------------------------ */

/* Adds sum4 (the 4x4 AC energy of the block's quarters) and sum8 (its 8x8
 * AC energy) of one 8x8 block of samples.  All DC coefficients are sums of
 * samples, hence non-negative: the AC energies are the absolute sums less
 * the sample total.  The 8x8 transform is completed from the quarters:
 * (TL + TR) +- (BL + BR) and (TL - TR) +- (BL - BR), its last stage as
 * maxima. */
template <int ISA>
inline void hadamard_ac_8x8_block(const uint8_t *pix, intptr_t stride, int *sum4, int *sum8)
{
    __m128i r[8];
    for (int y = 0; y < 8; y++)
        r[y] = load8w(pix + y * stride);
    __m128i total = r[0];
    for (int y = 1; y < 8; y++)
        total = _mm_add_epi16(total, r[y]);
    int dc = hsum_epi16(total);

    __m128i tl0, tl1, tr0, tr1, bl0, bl1, br0, br1;
    hadamard_8x4_full(r[0], r[1], r[2], r[3], &tl0, &tl1, &tr0, &tr1);
    hadamard_8x4_full(r[4], r[5], r[6], r[7], &bl0, &bl1, &br0, &br1);
    __m128i s4 = _mm_add_epi16(_mm_add_epi16(abs16<ISA>(tl0), abs16<ISA>(tl1)),
                               _mm_add_epi16(abs16<ISA>(tr0), abs16<ISA>(tr1)));
    s4 = _mm_add_epi16(s4, _mm_add_epi16(_mm_add_epi16(abs16<ISA>(bl0), abs16<ISA>(bl1)),
                                         _mm_add_epi16(abs16<ISA>(br0), abs16<ISA>(br1))));
    bfly(tl0, tr0);
    bfly(tl1, tr1);
    bfly(bl0, br0);
    bfly(bl1, br1);
    __m128i m = _mm_add_epi16(_mm_add_epi16(absmax16<ISA>(tl0, bl0), absmax16<ISA>(tr0, br0)),
                              _mm_add_epi16(absmax16<ISA>(tl1, bl1), absmax16<ISA>(tr1, br1)));
    *sum4 += hsum_epi16(s4) - dc;
    *sum8 += 2 * hsum_epi16(m) - dc;
}

template <int ISA, int W, int H>
inline uint64_t hadamard_ac_wxh(const uint8_t *pix, int i_stride)
{
    int sum4 = 0, sum8 = 0;
    for (int y = 0; y < H; y += 8)
        for (int x = 0; x < W; x += 8)
            hadamard_ac_8x8_block<ISA>(pix + y * (intptr_t)i_stride + x, i_stride, &sum4, &sum8);
    return (uint32_t)(sum4 >> 1) | ((uint64_t)(uint32_t)(sum8 >> 2) << 32);
}

/* ---- intra SATD in the transform domain ------------------------------------ */

/* 1-D 4-point Hadamard of four samples, in the order of hadamard4. */
inline void hadamard4_scalar(const int x[4], int y[4])
{
    int a0 = x[0] + x[1], a1 = x[0] - x[1], a2 = x[2] + x[3], a3 = x[2] - x[3];
    y[0] = a0 + a2;
    y[1] = a1 + a3;
    y[2] = a0 - a2;
    y[3] = a1 - a3;
}

/* The transforms of the three predictions of one 4x4 block, laid out as
 * hadamard_4x4_full: V is 4 x the top row's transform at vertical frequency
 * 0 (in v0 for horizontal frequencies 0 and 2, in v1 for 1 and 3), H 4 x
 * the left column's at horizontal frequency 0, DC 16 dc at the DC
 * position.  V depends only on a block's column, H only on its row. */
struct intra_pred4_t
{
    __m128i v0, v1, h0, dc0;
};

inline void intra_pred_v(const uint8_t *top, __m128i *v0, __m128i *v1)
{
    int t[4] = {top[0], top[1], top[2], top[3]}, h[4];
    hadamard4_scalar(t, h);
    *v0 = _mm_setr_epi16((short)(4 * h[0]), 0, 0, 0, (short)(4 * h[2]), 0, 0, 0);
    *v1 = _mm_setr_epi16((short)(4 * h[1]), 0, 0, 0, (short)(4 * h[3]), 0, 0, 0);
}

inline __m128i intra_pred_h(const uint8_t *left)
{
    int l[4] = {left[0], left[32], left[64], left[96]}, h[4];
    hadamard4_scalar(l, h);
    return _mm_setr_epi16((short)(4 * h[0]), (short)(4 * h[1]), (short)(4 * h[2]), (short)(4 * h[3]), 0, 0, 0, 0);
}

inline __m128i intra_pred_dc(int dc) { return _mm_cvtsi32_si128(16 * dc); }

/* Adds twice the SATD of the source block (stride 16) against each of the
 * three predictions; each lane gains at most 2 x 4080. */
template <int ISA>
inline void intra_satd_4x4_block(const uint8_t *fenc, const intra_pred4_t &p, __m128i *v, __m128i *h, __m128i *dc)
{
    const __m128i z = _mm_setzero_si128();
    __m128i c0, c1;
    hadamard_4x4_full(_mm_unpacklo_epi8(load4(fenc), z), _mm_unpacklo_epi8(load4(fenc + 16), z),
                      _mm_unpacklo_epi8(load4(fenc + 32), z), _mm_unpacklo_epi8(load4(fenc + 48), z), &c0, &c1);
    __m128i a1 = abs16<ISA>(c1);
    *v = _mm_add_epi16(*v, _mm_add_epi16(abs16<ISA>(_mm_sub_epi16(c0, p.v0)), abs16<ISA>(_mm_sub_epi16(c1, p.v1))));
    *h = _mm_add_epi16(*h, _mm_add_epi16(abs16<ISA>(_mm_sub_epi16(c0, p.h0)), a1));
    *dc = _mm_add_epi16(*dc, _mm_add_epi16(abs16<ISA>(_mm_sub_epi16(c0, p.dc0)), a1));
}

template <int ISA>
inline void intra_satd_x3_4x4(const uint8_t *fenc, const uint8_t *fdec, int res[3])
{
    int s = 4;
    for (int i = 0; i < 4; i++)
        s += fdec[i - 32] + fdec[32 * i - 1];
    intra_pred4_t p;
    intra_pred_v(fdec - 32, &p.v0, &p.v1);
    p.h0 = intra_pred_h(fdec - 1);
    p.dc0 = intra_pred_dc(s >> 3);
    __m128i v = _mm_setzero_si128(), h = v, dc = v;
    intra_satd_4x4_block<ISA>(fenc, p, &v, &h, &dc);
    res[0] = hsum_epi16(v) >> 1;
    res[1] = hsum_epi16(h) >> 1;
    res[2] = hsum_epi16(dc) >> 1;
}

/* Rows of blocks from the top, left to right; the lanes are widened after
 * every row of four blocks. */
template <int ISA>
inline void intra_satd_x3_16x16(const uint8_t *fenc, const uint8_t *fdec, int res[3])
{
    int s = 16;
    for (int i = 0; i < 16; i++)
        s += fdec[i - 32] + fdec[32 * i - 1];
    __m128i v0[4], v1[4];
    for (int bx = 0; bx < 4; bx++)
        intra_pred_v(fdec - 32 + 4 * bx, &v0[bx], &v1[bx]);
    intra_pred4_t p;
    p.dc0 = intra_pred_dc(s >> 5);
    const __m128i one = _mm_set1_epi16(1);
    __m128i tv = _mm_setzero_si128(), th = tv, tdc = tv;
    for (int by = 0; by < 4; by++)
    {
        p.h0 = intra_pred_h(fdec - 1 + 4 * by * 32);
        __m128i v = _mm_setzero_si128(), h = v, d = v;
        for (int bx = 0; bx < 4; bx++)
        {
            p.v0 = v0[bx];
            p.v1 = v1[bx];
            intra_satd_4x4_block<ISA>(fenc + 4 * bx + 4 * by * 16, p, &v, &h, &d);
        }
        tv = _mm_add_epi32(tv, _mm_madd_epi16(v, one));
        th = _mm_add_epi32(th, _mm_madd_epi16(h, one));
        tdc = _mm_add_epi32(tdc, _mm_madd_epi16(d, one));
    }
    res[0] = hsum_epi32(tv) >> 1;
    res[1] = hsum_epi32(th) >> 1;
    res[2] = hsum_epi32(tdc) >> 1;
}

/* Neighbour sums of a chroma block: top columns 0-3 and 4-7, left rows
 * 0-3 and 4-7. */
inline void chroma_dc_sums(const uint8_t *fdec, int s[4])
{
    s[0] = s[1] = s[2] = s[3] = 0;
    for (int i = 0; i < 4; i++)
    {
        s[0] += fdec[i - 32];
        s[1] += fdec[i + 4 - 32];
        s[2] += fdec[32 * i - 1];
        s[3] += fdec[32 * (i + 4) - 1];
    }
}

/* H.264's chroma DC per quadrant: top-left from both edges, top-right from
 * the top, bottom-left from the left, bottom-right from both of its own */
inline void chroma_dc4(const uint8_t *fdec, int dc[4])
{
    int s[4];
    chroma_dc_sums(fdec, s);
    dc[0] = (s[0] + s[2] + 4) >> 3;
    dc[1] = (s[1] + 2) >> 2;
    dc[2] = (s[3] + 2) >> 2;
    dc[3] = (s[1] + s[3] + 4) >> 3;
}

/* Chroma: one DC per quadrant; results DC, H, V. */
template <int ISA>
inline void intra_satd_x3_8x8c(const uint8_t *fenc, const uint8_t *fdec, int res[3])
{
    int dc[4];
    chroma_dc4(fdec, dc);
    __m128i v0[2], v1[2], h0[2];
    for (int i = 0; i < 2; i++)
    {
        intra_pred_v(fdec - 32 + 4 * i, &v0[i], &v1[i]);
        h0[i] = intra_pred_h(fdec - 1 + 4 * i * 32);
    }
    __m128i v = _mm_setzero_si128(), h = v, d = v;
    for (int b = 0; b < 4; b++)
    {
        int bx = b & 1, by = b >> 1;
        intra_pred4_t p = {v0[bx], v1[bx], h0[by], intra_pred_dc(dc[b])};
        intra_satd_4x4_block<ISA>(fenc + 4 * bx + 4 * by * 16, p, &v, &h, &d);
    }
    res[0] = hsum_epi16(d) >> 1;
    res[1] = hsum_epi16(h) >> 1;
    res[2] = hsum_epi16(v) >> 1;
}

/* ---- intra SAD x3 -------------------------------------------------------------- */

/* 16x16 on aligned 128-bit rows: V, H, DC.  With PSHUFB the left sample
 * (the last byte of a 4-byte load ending at it) is spread over the row by
 * one byte shuffle, else it is read as a byte and broadcast. */
template <bool PSHUFB>
inline void intra_sad_x3_16x16(const uint8_t *fenc, const uint8_t *fdec, int res[3])
{
    int s = 16;
    for (int i = 0; i < 16; i++)
        s += fdec[i - 32] + fdec[32 * i - 1];
    const __m128i dc = splat_u8(s >> 5);
    const __m128i v = loada(fdec - 32);
    __m128i av = _mm_setzero_si128(), ah = av, adc = av;
#pragma GCC unroll 4
    for (int y = 15; y >= 0; y--)
    {
        __m128i f = loada(fenc + 16 * y);
        __m128i h;
        if constexpr (PSHUFB)
            h = _mm_shuffle_epi8(load4(fdec + 32 * y - 4), _mm_set1_epi8(3));
        else
            h = splat_u8(fdec[32 * y - 1]);
        av = _mm_add_epi16(av, _mm_sad_epu8(f, v));
        ah = _mm_add_epi16(ah, _mm_sad_epu8(f, h));
        adc = _mm_add_epi16(adc, _mm_sad_epu8(f, dc));
    }
    res[0] = fold_sad(av);
    res[1] = fold_sad(ah);
    res[2] = fold_sad(adc);
}

/* ---- successive elimination ------------------------------------------------ */

/* Runs the vector pass vec(masks, first, count) over chunks of candidates
 * (it writes one mask byte per candidate, nonzero when the candidate
 * passes, in whole groups that may run past count) and the list pass over
 * its masks.  The list pass writes mvs[n] for every candidate of a group
 * with a nonzero mask and advances n past the passing ones, so it may leave
 * one index after the last passing candidate. */
template <class Vec>
inline int ads_run(int i_width, int16_t *mvs, Vec vec)
{
    enum { CHUNK = 1024 };
    alignas(16) uint8_t masks[CHUNK + 16];
    int n = 0;
    for (int first = 0; first < i_width; first += CHUNK)
    {
        size_t rest = (size_t)(i_width - first);
        int count = rest < CHUNK ? (int)rest : (int)CHUNK;
        vec(masks, first, count);
        if (rest <= CHUNK)
            memset(masks + rest, 0, 4);
        for (int g = 0; g < count; g += 8)
        {
            uint64_t m8;
            memcpy(&m8, masks + g, 8);
            if (!m8)
                continue;
            for (int j = 0; j < 8; j++)
            {
                mvs[n] = (int16_t)(first + g + j);
                n += masks[g + j] != 0;
            }
        }
    }
    return n;
}

/* The vector pass for NS block sums (1, 2 or 4) in groups of G candidates
 * (4, 8 or 16): |block sum - source sum| added with wrapping 16-bit adds,
 * the cost added with unsigned saturation, subtracted from the threshold
 * with unsigned saturation and packed to a byte. */
template <int ISA, int NS, int G>
inline int ads_form(const int enc_dc[4], const uint16_t *sums, int delta, const uint16_t *cost_mvx, int16_t *mvs,
                    int i_width, int i_thresh)
{
    const __m128i dc0 = _mm_set1_epi16((short)enc_dc[0]);
    const __m128i dc1 = _mm_set1_epi16((short)enc_dc[1]);
    const __m128i dc2 = _mm_set1_epi16((short)enc_dc[2]);
    const __m128i dc3 = _mm_set1_epi16((short)enc_dc[3]);
    const __m128i th = _mm_set1_epi16((short)i_thresh);
    const uint32_t d = (uint32_t)delta;
    auto lanes = [&](int i, auto load) {
        __m128i e = abs16<ISA>(_mm_sub_epi16(load(sums + i), dc0));
        if constexpr (NS == 2)
            e = _mm_add_epi16(e, abs16<ISA>(_mm_sub_epi16(load(sums + i + d), dc1)));
        if constexpr (NS == 4)
        {
            e = _mm_add_epi16(e, abs16<ISA>(_mm_sub_epi16(load(sums + i + 8), dc1)));
            e = _mm_add_epi16(e, abs16<ISA>(_mm_sub_epi16(load(sums + i + d), dc2)));
            e = _mm_add_epi16(e, abs16<ISA>(_mm_sub_epi16(load(sums + i + d + 8), dc3)));
        }
        e = _mm_adds_epu16(e, load(cost_mvx + i));
        return _mm_subs_epu16(th, e);
    };
    auto l4 = [](const uint16_t *p) { return load8(p); };
    auto l8 = [](const uint16_t *p) { return loadu(p); };
    return ads_run(i_width, mvs, [&](uint8_t *masks, int first, int count) {
        for (int i = 0; i < count; i += G)
        {
            if constexpr (G == 4)
            {
                __m128i m = lanes(first + i, l4);
                int32_t b = _mm_cvtsi128_si32(_mm_packs_epi16(m, m));
                memcpy(masks + i, &b, 4);
            }
            else if constexpr (G == 8)
            {
                __m128i m = lanes(first + i, l8);
                _mm_storel_epi64((__m128i *)(masks + i), _mm_packs_epi16(m, m));
            }
            else
            {
                __m128i m0 = lanes(first + i, l8), m1 = lanes(first + i + 8, l8);
                _mm_store_si128((__m128i *)(masks + i), _mm_packs_epi16(m0, m1));
            }
        }
    });
}

/* ---- 16-wide SAD ------------------------------------------------------------- */

/* The second block's rows (or the candidates') are loaded unaligned, with
 * the SSE3 load for unaligned data when DQU; the first block (the source)
 * is read with aligned loads. */
template <bool DQU>
inline __m128i load_cand(const uint8_t *p)
{
    if constexpr (DQU)
        return _mm_lddqu_si128((const __m128i *)p);
    else
        return loadu(p);
}

template <bool DQU, int H>
inline int sad_16xh(const uint8_t *pix1, int i_stride1, const uint8_t *pix2, int i_stride2)
{
    const intptr_t s1 = i_stride1, s2 = i_stride2;
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int y = 0; y < H; y++)
        acc = _mm_add_epi16(acc, _mm_sad_epu8(loada(pix1 + y * s1), load_cand<DQU>(pix2 + y * s2)));
    return fold_sad(acc);
}

/* The source row (stride 16) is loaded once and compared with each of the
 * N candidates, one accumulator per candidate. */
template <bool DQU, int H, int N>
inline void sad_xn_16xh(const uint8_t *fenc, const uint8_t *const ref[N], int i_ref_stride, int *scores)
{
    const intptr_t s = i_ref_stride;
    __m128i acc[N];
    for (int k = 0; k < N; k++)
        acc[k] = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int y = 0; y < H; y++)
    {
        __m128i f = loada(fenc + 16 * y);
        for (int k = 0; k < N; k++)
            acc[k] = _mm_add_epi16(acc[k], _mm_sad_epu8(f, load_cand<DQU>(ref[k] + y * s)));
    }
    for (int k = 0; k < N; k++)
        scores[k] = fold_sad(acc[k]);
}

template <bool DQU, int H>
inline void sad_x3_16xh(const uint8_t *fenc, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                        int i_ref_stride, int scores[3])
{
    const uint8_t *ref[3] = {ref0, ref1, ref2};
    sad_xn_16xh<DQU, H, 3>(fenc, ref, i_ref_stride, scores);
}

template <bool DQU, int H>
inline void sad_x4_16xh(const uint8_t *fenc, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                        const uint8_t *ref3, int i_ref_stride, int scores[4])
{
    const uint8_t *ref[4] = {ref0, ref1, ref2, ref3};
    sad_xn_16xh<DQU, H, 4>(fenc, ref, i_ref_stride, scores);
}

/* ---- multi-candidate forms from a single-block form ------------------------ */

template <ovra_pixel_cmp_t F>
inline void cmp_x3(const uint8_t *fenc, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                   int i_ref_stride, int scores[3])
{
    scores[0] = F(fenc, OVRA_MB_ENC_STRIDE, ref0, i_ref_stride);
    scores[1] = F(fenc, OVRA_MB_ENC_STRIDE, ref1, i_ref_stride);
    scores[2] = F(fenc, OVRA_MB_ENC_STRIDE, ref2, i_ref_stride);
}

template <ovra_pixel_cmp_t F>
inline void cmp_x4(const uint8_t *fenc, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                   const uint8_t *ref3, int i_ref_stride, int scores[4])
{
    scores[0] = F(fenc, OVRA_MB_ENC_STRIDE, ref0, i_ref_stride);
    scores[1] = F(fenc, OVRA_MB_ENC_STRIDE, ref1, i_ref_stride);
    scores[2] = F(fenc, OVRA_MB_ENC_STRIDE, ref2, i_ref_stride);
    scores[3] = F(fenc, OVRA_MB_ENC_STRIDE, ref3, i_ref_stride);
}

}  // namespace

#endif
