/* dct_scan.cpp: MMX- and SSE2-level SIMD forms of the coefficient scans and
 * the CAVLC interleave. */
#include "common/x86/dct.h"
#include "common/x86/vec.h"

using namespace ovra_simd;

/* Eight output words gathered from the block by the scan order (read from
 * the order table) into one register. */
static inline __m128i gather8(const int16_t *c, const uint8_t *o)
{
    return _mm_setr_epi16(c[o[0]], c[o[1]], c[o[2]], c[o[3]], c[o[4]], c[o[5]], c[o[6]], c[o[7]]);
}

template <int N, int F>
static inline void scan(int16_t *level, const int16_t *dct)
{
    const uint8_t *order = N == 4 ? ovra_scan_order_4x4[F] : ovra_scan_order_8x8[F];
    for (int i = 0; i < N * N; i += 8)
        storeu(level + i, gather8(dct, order + i));
}

void zigzag_scan_4x4_frame_mmx(int16_t level[16], const int16_t dct[16])
{
    scan<4, 0>(level, dct);
}
void zigzag_scan_8x8_frame_mmx2(int16_t level[64], const int16_t dct[64])
{
    scan<8, 0>(level, dct);
}
void zigzag_scan_8x8_frame_sse2(int16_t level[64], const int16_t dct[64])
{
    scan<8, 0>(level, dct);
}
void zigzag_scan_4x4_field_mmx2(int16_t level[16], const int16_t dct[16])
{
    scan<4, 1>(level, dct);
}
void zigzag_scan_8x8_field_mmx2(int16_t level[64], const int16_t dct[64])
{
    scan<8, 1>(level, dct);
}

/* list i takes the levels 4k + i: the 16 x 4 matrix of level groups
 * transposed, 4x4 word blocks at a time */
static inline void interleave(int16_t lists[4][16], const int16_t *level, uint8_t *nnz)
{
    __m128i out[4][2];
    for (int half = 0; half < 2; half++)
    {
        /* groups 8h .. 8h + 7: r[j] holds groups 8h + 2j and 8h + 2j + 1 */
        __m128i r[4];
        for (int j = 0; j < 4; j++)
            r[j] = loada(level + 32 * half + 8 * j);
        __m128i a = _mm_unpacklo_epi16(r[0], r[1]), b = _mm_unpackhi_epi16(r[0], r[1]);
        __m128i c = _mm_unpacklo_epi16(r[2], r[3]), d = _mm_unpackhi_epi16(r[2], r[3]);
        __m128i e = _mm_unpacklo_epi32(a, c), f = _mm_unpackhi_epi32(a, c);
        __m128i g = _mm_unpacklo_epi32(b, d), h = _mm_unpackhi_epi32(b, d);
        /* column i of the even groups in the low half, of the odd ones in
         * the high half; interleaved back into group order */
        __m128i col[4] = { _mm_unpacklo_epi64(e, g), _mm_unpackhi_epi64(e, g), _mm_unpacklo_epi64(f, h),
                           _mm_unpackhi_epi64(f, h) };
        for (int i = 0; i < 4; i++)
            out[i][half] = _mm_unpacklo_epi16(col[i], _mm_srli_si128(col[i], 8));
    }
    static const int flag_at[4] = { 0, 1, 8, 9 };
    for (int i = 0; i < 4; i++)
    {
        storeu(lists[i], out[i][0]);
        storeu(lists[i] + 8, out[i][1]);
        /* signed saturation keeps every non-zero word non-zero */
        __m128i v = _mm_packs_epi16(out[i][0], out[i][1]);
        nnz[flag_at[i]] = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0xFFFF;
    }
}

void zigzag_interleave_8x8_cavlc_mmx(int16_t lists[4][16], const int16_t level[64], uint8_t *nnz)
{
    interleave(lists, level, nnz);
}

void zigzag_interleave_8x8_cavlc_sse2(int16_t lists[4][16], const int16_t level[64], uint8_t *nnz)
{
    interleave(lists, level, nnz);
}
