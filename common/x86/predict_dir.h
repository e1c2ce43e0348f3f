/*
 * predict_dir.h: the directional 4x4 and 8x8 intra modes and the 8x8 edge
 * filter on byte vectors, shared by the SSE2-level and the SSSE3 forms.
 *
 * Included once per instruction set, after the including file has chosen
 * its target; everything has internal linkage.  The modes work on one
 * linear edge e[] with the corner at e[c], the row above at e[c + 1 + x]
 * and the left column, bottom to top, at e[c - 1 - y] (the 8x8 edge array
 * has this layout with c = 15).  Two byte lines are formed from it, the
 * two-tap l2[k] = (e[k] + e[k + 1] + 1) >> 1 and the three-tap
 * l3[k] = (e[k - 1] + 2 e[k] + e[k + 1] + 2) >> 2, and every row of a
 * block is a window of them or of an interleave of them.
 */
#ifndef OVRA_COMMON_X86_PREDICT_DIR_H
#define OVRA_COMMON_X86_PREDICT_DIR_H

#include "common/x86/vec.h"

namespace {

using namespace ovra_simd;

const int kStride = OVRA_PRED_STRIDE;

/* (a + 2b + c + 2) >> 2 on bytes: avg(b, avg(a, c) - ((a ^ c) & 1)) */
inline __m128i filt3(__m128i a, __m128i b, __m128i c)
{
    __m128i ac = _mm_subs_epu8(_mm_avg_epu8(a, c), _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
    return _mm_avg_epu8(ac, b);
}

/* The two lines of an edge: e has 16 readable bytes before and after the
 * 32 that matter. */
struct Lines
{
    OVRA_ALIGNED_16(uint8_t l2[48]);
    OVRA_ALIGNED_16(uint8_t l3[48]);
    explicit Lines(const uint8_t *e)
    {
        for (int k = 0; k < 32; k += 16)
        {
            __m128i m = loadu(e + k - 1), c = loadu(e + k), p = loadu(e + k + 1);
            storea(l2 + k, _mm_avg_epu8(c, p));
            storea(l3 + k, filt3(m, c, p));
        }
    }
};

/* a linear-edge buffer with room around it */
struct Edge
{
    OVRA_ALIGNED_16(uint8_t buf[64]);
    uint8_t *e = buf + 16;
    Edge()
    {
        const __m128i z = _mm_setzero_si128();
        for (int i = 0; i < 64; i += 16)
            storea(buf + i, z);
    }
};

template <int N>
inline void store_row(uint8_t *dst, __m128i v)
{
    if (N == 8)
        store8(dst, v);
    else
        store4(dst, v);
}

template <int N>
inline __m128i load_row(const uint8_t *p)
{
    return N == 8 ? load8(p) : load4(p);
}

/* 4x4 neighbours gathered into the linear layout, corner at 4 */
inline void gather_4x4(const uint8_t *src, uint8_t *e)
{
    for (int y = 0; y < 4; y++)
        e[3 - y] = src[y * kStride - 1];
    memcpy(e + 4, src - kStride - 1, 9);
}

/* 8x8: the edge array as it is, corner at 15 */
inline void copy_edge_8x8(const uint8_t *edge, uint8_t *e)
{
    storeu(e, loada(edge));
    storeu(e + 16, loada(edge + 16));
    e[32] = edge[32];
}

template <int N>
inline void dir_ddl(uint8_t *src, uint8_t *e)
{
    const int c = N == 4 ? 4 : 15;
    /* the last sample (e[c + 2N - 1] + 3 e[c + 2N] + 2) >> 2 is the three-tap
     * term with its right neighbour repeated */
    e[c + 2 * N + 1] = e[c + 2 * N];
    Lines l(e);
    for (int y = 0; y < N; y++)
        store_row<N>(src + y * kStride, load_row<N>(l.l3 + c + 2 + y));
}

template <int N>
inline void dir_ddr(uint8_t *src, const uint8_t *e)
{
    const int c = N == 4 ? 4 : 15;
    Lines l(e);
    for (int y = 0; y < N; y++)
        store_row<N>(src + y * kStride, load_row<N>(l.l3 + c - y));
}

template <int N>
inline void dir_vl(uint8_t *src, const uint8_t *e)
{
    const int c = N == 4 ? 4 : 15;
    Lines l(e);
    for (int y = 0; y < N; y++)
        store_row<N>(src + y * kStride, load_row<N>((y & 1) ? l.l3 + c + 2 + (y >> 1) : l.l2 + c + 1 + (y >> 1)));
}

/* rows 0 and 1 are windows of the lines; every later row is the row two
 * above moved right by one sample, with one new three-tap sample first */
template <int N>
inline void dir_vr(uint8_t *src, const uint8_t *e)
{
    const int c = N == 4 ? 4 : 15;
    Lines l(e);
    __m128i r[2] = { load8(l.l2 + c), load8(l.l3 + c) };
    for (int y = 0; y < N; y++)
    {
        __m128i &v = r[y & 1];
        if (y >= 2)
            v = _mm_or_si128(_mm_slli_epi64(v, 8), _mm_cvtsi32_si128(l.l3[c + 1 - y]));
        store_row<N>(src + y * kStride, v);
    }
}

/* the two lines of the left column interleaved, then the three-tap row
 * above; row y is the window from 2 (N - 1 - y) */
template <int N>
inline void dir_hd(uint8_t *src, const uint8_t *e)
{
    const int c = N == 4 ? 4 : 15;
    Lines l(e);
    OVRA_ALIGNED_16(uint8_t j[32]);
    storea(j, _mm_unpacklo_epi8(loadu(l.l2 + c - N), loadu(l.l3 + c - N + 1)));
    storeu(j + 2 * N, loadu(l.l3 + c + 1));
    for (int y = 0; y < N; y++)
        store_row<N>(src + y * kStride, load_row<N>(j + 2 * (N - 1 - y)));
}

/* the lines of the left column downwards, interleaved, ending in the last
 * left sample; row y is the window from 2y */
template <int N>
inline void dir_hu(uint8_t *src, const uint8_t *e)
{
    const int c = N == 4 ? 4 : 15, last = c - N;
    Lines l(e);
    OVRA_ALIGNED_16(uint8_t k[32]);
    storea(k, _mm_set1_epi8((char)e[last]));
    storea(k + 16, _mm_set1_epi8((char)e[last]));
    for (int i = 0; i <= N - 3; i++)
    {
        k[2 * i] = l.l2[c - 2 - i];
        k[2 * i + 1] = l.l3[c - 2 - i];
    }
    k[2 * N - 4] = l.l2[last];
    k[2 * N - 3] = (uint8_t)((e[last + 1] + 3 * e[last] + 2) >> 2);
    for (int y = 0; y < N; y++)
        store_row<N>(src + y * kStride, load_row<N>(k + 2 * y));
}

/* The 8x8 edge filter: the left column (with the corner) and the row above
 * laid out as the edge array, three-tap filtered as vectors; the neighbour
 * substitutions at the ends are made in the raw line first. */
inline void filter_8x8(const uint8_t *src, uint8_t *edge, int i_neighbour, int i_filters)
{
    const uint8_t *top = src - kStride;
    OVRA_ALIGNED_16(uint8_t raw[48]);
    if (i_filters & OVRA_PRED_FILTER_LEFT)
    {
        /* raw[k] for k = 6..16: left[7] repeated, left[7..0], corner, top[0] */
        for (int y = 0; y < 8; y++)
            raw[14 - y] = src[y * kStride - 1];
        raw[6] = raw[7];
        raw[16] = top[0];
        raw[15] = (i_neighbour & OVRA_MB_TOPLEFT) ? top[-1] : raw[14];
        __m128i f = filt3(loadu(raw + 6), loadu(raw + 7), loadu(raw + 8));
        store8(edge + 7, f);
        edge[15] = (uint8_t)((top[0] + 2 * top[-1] + raw[14] + 2) >> 2);
    }
    if (i_filters & OVRA_PRED_FILTER_TOP)
    {
        const bool tr = i_neighbour & OVRA_MB_TOPRIGHT;
        /* raw[k] for k = 15..32: corner, top[0..15], top[15] repeated */
        storeu(raw + 16, tr ? loadu(top) : _mm_unpacklo_epi64(load8(top), _mm_set1_epi8((char)top[7])));
        raw[15] = (i_neighbour & OVRA_MB_TOPLEFT) ? top[-1] : top[0];
        raw[32] = raw[31];
        __m128i f0 = filt3(loadu(raw + 15), loadu(raw + 16), loadu(raw + 17));
        store8(edge + 16, f0);
        if (i_filters & OVRA_PRED_FILTER_TOPRIGHT)
        {
            if (tr)
            {
                __m128i f1 = _mm_srli_si128(f0, 8);
                store8(edge + 24, f1);
                edge[32] = edge[31];
            }
            else
            {
                store8(edge + 24, _mm_set1_epi8((char)top[7]));
                edge[32] = top[7];
            }
        }
    }
}

}  // namespace

#endif
