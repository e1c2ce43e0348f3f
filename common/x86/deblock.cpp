/* deblock.cpp: SIMD forms of the deblocking kernels.  The edge's lines sit
 * in the lanes of one register per sample position (p3 .. q3); the
 * filters run in 16-bit lanes, so every result is the portable one. */
#include "common/x86/deblock.h"
#include "common/x86/vec.h"

using namespace ovra_simd;

namespace {

// Absolute difference as the larger of d and -d. Inputs are samples widened from 8 bits, so
// neither the difference nor its negation can overflow.
inline __m128i absd(__m128i a, __m128i b)
{
    __m128i d = _mm_sub_epi16(a, b);
    return _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
}

inline __m128i lt(__m128i a, __m128i b) { return _mm_cmplt_epi16(a, b); }
// The upper bound is applied last. Callers pass -t and t, which gives a proper range for t >= 0;
// lanes with a negative t are masked out afterwards.
inline __m128i clamp(__m128i x, __m128i lo, __m128i hi) { return _mm_min_epi16(_mm_max_epi16(x, lo), hi); }
// Zero extension of the low and, below, the high eight bytes, so that samples stay non-negative in
// signed 16-bit arithmetic.
inline __m128i lo16(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
inline __m128i hi16(__m128i v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }
/* signed bytes of the low half sign-extended to 16 bits */
inline __m128i sx16(__m128i v) { return _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8); }

/* the three tests of a line */
inline __m128i line_mask(__m128i p1, __m128i p0, __m128i q0, __m128i q1, __m128i a, __m128i b)
{
    // The comparisons are strict, so an alpha or beta of 0 rejects every line. The result is -1 in
    // lanes to filter and 0 elsewhere.
    return _mm_and_si128(lt(absd(p0, q0), a), _mm_and_si128(lt(absd(p1, p0), b), lt(absd(q1, q0), b)));
}

/* Normal luma filter of eight lines; tc0 per lane, negative to skip. */
inline void luma8(__m128i p2, __m128i &p1, __m128i &p0, __m128i &q0, __m128i &q1, __m128i q2, __m128i a, __m128i b,
                  __m128i tc0)
{
    const __m128i one = _mm_set1_epi16(1);
    // A tc0 of 0 still passes: p0 and q0 may then move by up to the one or two steps that ap and
    // aq add to the limit.
    __m128i m = _mm_and_si128(line_mask(p1, p0, q0, q1, a, b), _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1)));
    // ap and aq tell per line whether the third sample on that side is close to the edge sample.
    // They include m, so they can serve alone as masks for p1 and q1.
    __m128i ap = _mm_and_si128(lt(absd(p2, p0), b), m), aq = _mm_and_si128(lt(absd(q2, q0), b), m);
    __m128i avg = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(p0, q0), one), 1);
    __m128i ntc0 = _mm_sub_epi16(_mm_setzero_si128(), tc0);
    // Uses the unfiltered p0 and q0 through avg. With p2 = 10, p1 = 14, avg = 15 and tc0 = 1, the
    // change (25 >> 1) - 14 = -2 is clamped to -1.
    __m128i dp1 = clamp(_mm_sub_epi16(_mm_srai_epi16(_mm_add_epi16(p2, avg), 1), p1), ntc0, tc0);
    __m128i dq1 = clamp(_mm_sub_epi16(_mm_srai_epi16(_mm_add_epi16(q2, avg), 1), q1), ntc0, tc0);
    /* the masks are -1: subtracting them adds one */
    __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq);
    // Edge step: with p1 = p0 = 60, q0 = q1 = 68, the value is 4 * 8 - 8 = 24, and (24 + 4) >> 3 =
    // 3. If tc0 is 1 and both side masks are set, tc is 3 and the edge becomes 63 | 65.
    __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
    d = clamp(_mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3), _mm_sub_epi16(_mm_setzero_si128(), tc), tc);
    // Clearing the change in rejected lanes makes the additions below harmless there, so no blend
    // is needed.
    d = _mm_and_si128(d, m);
    p1 = _mm_add_epi16(p1, _mm_and_si128(dp1, ap));
    q1 = _mm_add_epi16(q1, _mm_and_si128(dq1, aq));
    // Sums may leave 0..255 here; the saturating pack in the callers brings them back.
    p0 = _mm_add_epi16(p0, d);
    q0 = _mm_sub_epi16(q0, d);
}

/* Strong luma filter of eight lines. */
inline void luma_intra8(__m128i p3, __m128i &p2, __m128i &p1, __m128i &p0, __m128i &q0, __m128i &q1, __m128i &q2,
                        __m128i q3, __m128i a, __m128i b)
{
    const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
    __m128i m = line_mask(p1, p0, q0, q1, a, b);
    // The long filters need a smaller step across the edge than the general test: alpha = 40 asks
    // for a difference below 12. Lines that pass only the general test get the short p0 and q0
    // filters.
    __m128i strong = _mm_and_si128(m, lt(absd(p0, q0), _mm_add_epi16(_mm_srai_epi16(a, 2), two)));
    __m128i ap = _mm_and_si128(strong, lt(absd(p2, p0), b)), aq = _mm_and_si128(strong, lt(absd(q2, q0), b));
    __m128i pq = _mm_add_epi16(p0, q0);
    /* p side */
    __m128i sp0 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p2, _mm_slli_epi16(_mm_add_epi16(p1, pq), 1)), q1), four), 3);
    // Every candidate is computed for all eight lines from the original samples before any of them
    // is overwritten. The weights add up to 4 or 8, so a flat area keeps its value.
    __m128i sp1 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p2, p1), pq), two), 2);
    __m128i sp2 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p3, 1), _mm_add_epi16(_mm_slli_epi16(p2, 1), p2)),
                                                             _mm_add_epi16(p1, pq)), four), 3);
    // Short form, used where ap is clear: (2 * p1 + p0 + q1 + 2) >> 2, with no sample beyond p1 on
    // this side.
    __m128i wp0 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), q1), two), 2);
    /* q side */
    __m128i sq0 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(q2, _mm_slli_epi16(_mm_add_epi16(q1, pq), 1)), p1), four), 3);
    __m128i sq1 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(q2, q1), pq), two), 2);
    __m128i sq2 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q3, 1), _mm_add_epi16(_mm_slli_epi16(q2, 1), q2)),
                                                             _mm_add_epi16(q1, pq)), four), 3);
    __m128i wq0 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), p1), two), 2);
    // Takes x where the mask is set and y elsewhere; the masks must be all ones or all zeros per
    // lane.
    auto sel = [](__m128i mask, __m128i x, __m128i y) { return _mm_or_si128(_mm_and_si128(mask, x), _mm_andnot_si128(mask, y)); };
    // Two choices nested: ap picks the long or the short result, then m decides whether the line
    // changes at all.
    __m128i np0 = sel(m, sel(ap, sp0, wp0), p0), nq0 = sel(m, sel(aq, sq0, wq0), q0);
    p2 = sel(ap, sp2, p2);
    p1 = sel(ap, sp1, p1);
    q2 = sel(aq, sq2, q2);
    q1 = sel(aq, sq1, q1);
    p0 = np0;
    q0 = nq0;
}

/* Luma rows p3 .. q3 of 16 lines each (r[0] .. r[7]); changes r[1] .. r[6]. */
inline void luma16(__m128i *r, int alpha, int beta, const int8_t *tc0)
{
    const __m128i a = _mm_set1_epi16((int16_t)alpha), b = _mm_set1_epi16((int16_t)beta);
    /* tc0[i] for lines 4i .. 4i + 3 */
    __m128i t = _mm_unpacklo_epi8(load4(tc0), load4(tc0));
    t = _mm_unpacklo_epi16(t, t);
    __m128i tlo = sx16(t), thi = sx16(_mm_srli_si128(t, 8));
    __m128i v[2][4];
    for (int h = 0; h < 2; h++)
    {
        __m128i tc = h ? thi : tlo;
        auto w = [h](__m128i x) { return h ? hi16(x) : lo16(x); };
        // r[0] and r[7] are not touched by this filter, so callers need not load them.
        __m128i p1 = w(r[2]), p0 = w(r[3]), q0 = w(r[4]), q1 = w(r[5]);
        luma8(w(r[1]), p1, p0, q0, q1, w(r[6]), a, b, tc);
        v[h][0] = p1, v[h][1] = p0, v[h][2] = q0, v[h][3] = q1;
    }
    for (int k = 0; k < 4; k++)
        r[2 + k] = _mm_packus_epi16(v[0][k], v[1][k]);
}

// Strong counterpart of luma16. It reads all eight positions, since p3 and q3 enter the outermost
// results, and writes back r[1] to r[6].
inline void luma_intra16(__m128i *r, int alpha, int beta)
{
    const __m128i a = _mm_set1_epi16((int16_t)alpha), b = _mm_set1_epi16((int16_t)beta);
    __m128i v[2][6];
    for (int h = 0; h < 2; h++)
    {
        auto w = [h](__m128i x) { return h ? hi16(x) : lo16(x); };
        __m128i p2 = w(r[1]), p1 = w(r[2]), p0 = w(r[3]), q0 = w(r[4]), q1 = w(r[5]), q2 = w(r[6]);
        luma_intra8(w(r[0]), p2, p1, p0, q0, q1, q2, w(r[7]), a, b);
        v[h][0] = p2, v[h][1] = p1, v[h][2] = p0, v[h][3] = q0, v[h][4] = q1, v[h][5] = q2;
    }
    for (int k = 0; k < 6; k++)
        r[1 + k] = _mm_packus_epi16(v[0][k], v[1][k]);
}

/* 16 rows of 8 bytes <-> 8 columns of 16 bytes */
inline void transpose16x8(const __m128i *rows, __m128i *cols)
{
    __m128i t[8], u[8], v[8];
    // Interleaves rows pairwise as bytes, then as words, double words and quad words; each stage
    // doubles the number of rows held together for one column.
    for (int i = 0; i < 8; i++)
        t[i] = _mm_unpacklo_epi8(rows[2 * i], rows[2 * i + 1]);
    for (int i = 0; i < 4; i++)
    {
        u[2 * i] = _mm_unpacklo_epi16(t[2 * i], t[2 * i + 1]);
        u[2 * i + 1] = _mm_unpackhi_epi16(t[2 * i], t[2 * i + 1]);
    }
    /* u[0], u[1]: rows 0-3, columns 0-3 and 4-7; u[2], u[3] rows 4-7 ... */
    for (int g = 0; g < 2; g++)
    {
        v[4 * g + 0] = _mm_unpacklo_epi32(u[4 * g + 0], u[4 * g + 2]);
        v[4 * g + 1] = _mm_unpackhi_epi32(u[4 * g + 0], u[4 * g + 2]);
        v[4 * g + 2] = _mm_unpacklo_epi32(u[4 * g + 1], u[4 * g + 3]);
        v[4 * g + 3] = _mm_unpackhi_epi32(u[4 * g + 1], u[4 * g + 3]);
    }
    for (int i = 0; i < 4; i++)
    {
        // v[i] has columns 2i and 2i + 1 for rows 0-7 and v[4 + i] the same for rows 8-15, so
        // joining equal halves completes two columns.
        cols[2 * i] = _mm_unpacklo_epi64(v[i], v[4 + i]);
        cols[2 * i + 1] = _mm_unpackhi_epi64(v[i], v[4 + i]);
    }
}

/* 8 columns of 16 bytes -> 16 rows of 8 bytes (low halves) */
inline void transpose8x16(const __m128i *cols, __m128i *rows)
{
    __m128i t[8], u[8];
    for (int i = 0; i < 4; i++)
    {
        t[2 * i] = _mm_unpacklo_epi8(cols[2 * i], cols[2 * i + 1]);      /* rows 0-7 */
        t[2 * i + 1] = _mm_unpackhi_epi8(cols[2 * i], cols[2 * i + 1]);  /* rows 8-15 */
    }
    for (int h = 0; h < 2; h++)
    {
        /* columns (0,1) (2,3) (4,5) (6,7) of rows 8h .. 8h + 7 */
        __m128i a = _mm_unpacklo_epi16(t[h], t[2 + h]), b = _mm_unpackhi_epi16(t[h], t[2 + h]);
        __m128i c = _mm_unpacklo_epi16(t[4 + h], t[6 + h]), d = _mm_unpackhi_epi16(t[4 + h], t[6 + h]);
        u[4 * h + 0] = _mm_unpacklo_epi32(a, c);  /* rows 8h, 8h + 1 */
        u[4 * h + 1] = _mm_unpackhi_epi32(a, c);
        u[4 * h + 2] = _mm_unpacklo_epi32(b, d);
        u[4 * h + 3] = _mm_unpackhi_epi32(b, d);
    }
    for (int h = 0; h < 2; h++)
        for (int i = 0; i < 4; i++)
        {
            // One register carries two finished rows. The upper half of the even one still
            // contains the odd row, so users must take the low 8 bytes alone.
            rows[8 * h + 2 * i] = u[4 * h + i];
            rows[8 * h + 2 * i + 1] = _mm_srli_si128(u[4 * h + i], 8);
        }
}

// pix is the first sample right of the edge, so each row is read from four samples before it and
// gives p3 .. q3 as columns 0-7.
inline void load_cols16(const uint8_t *pix, intptr_t stride, __m128i *c)
{
    __m128i rows[16];
    for (int y = 0; y < 16; y++)
        rows[y] = load8(pix - 4 + y * stride);
    transpose16x8(rows, c);
}

}  // namespace

void deblock_luma_v_sse2(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    __m128i r[8];
    // Row k lies at k - 4 strides from the edge: k = 3 is p0, k = 4 is q0. r[0] and r[7] stay
    // unset, as luma16 does not read them.
    for (int k = 1; k < 7; k++)
        r[k] = loadu(pix + (k - 4) * (intptr_t)stride);
    luma16(r, alpha, beta, tc0);
    // p2 and q2 served as input and are unchanged, so four rows are stored.
    for (int k = 2; k < 6; k++)
        storeu(pix + (k - 4) * (intptr_t)stride, r[k]);
}

void deblock_luma_h_sse2(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    __m128i c[8], rows[16];
    load_cols16(pix, stride, c);
    luma16(c, alpha, beta, tc0);
    // Each row is now p3 .. q3 in bytes 0-7; the shift by 16 bits drops p3 and p2, so the four
    // bytes stored start at p1, two samples left of the edge.
    transpose8x16(c, rows);
    /* back only p1, p0, q0, q1 */
    for (int y = 0; y < 16; y++)
        store4(pix - 2 + y * (intptr_t)stride, _mm_srli_epi64(rows[y], 16));
}

void deblock_luma_intra_v_sse2(uint8_t *pix, int stride, int alpha, int beta)
{
    // With either threshold at 0 the strict tests reject every line, so the loads and stores can
    // be skipped.
    if (!alpha || !beta)
        return;
    __m128i r[8];
    // Unlike the normal filter, p3 and q3 are needed here too, though they are not written back.
    for (int k = 0; k < 8; k++)
        r[k] = loadu(pix + (k - 4) * (intptr_t)stride);
    luma_intra16(r, alpha, beta);
    for (int k = 1; k < 7; k++)
        storeu(pix + (k - 4) * (intptr_t)stride, r[k]);
}

void deblock_luma_intra_h_sse2(uint8_t *pix, int stride, int alpha, int beta)
{
    if (!alpha || !beta)
        return;
    __m128i c[8], rows[16];
    load_cols16(pix, stride, c);
    luma_intra16(c, alpha, beta);
    transpose8x16(c, rows);
    /* back p2 .. q2 */
    for (int y = 0; y < 16; y++)
    {
        uint8_t *p = pix - 3 + y * (intptr_t)stride;
        // Dropping p3 leaves p2 in byte 0. Six bytes go back as four plus two: word 2 holds q1 and
        // q2, and q3 in memory is not rewritten.
        __m128i v = _mm_srli_epi64(rows[y], 8);
        store4(p, v);
        uint16_t t = (uint16_t)_mm_extract_epi16(v, 2);
        memcpy(p + 4, &t, 2);
    }
}

/* ---- chroma: eight lines in the low half ---- */

namespace {

/* tc per pair of lines; a line changes only where tc > 0 */
inline void chroma8(__m128i p1, __m128i &p0, __m128i &q0, __m128i q1, int alpha, int beta, const int8_t *tc)
{
    const __m128i a = _mm_set1_epi16((int16_t)alpha), b = _mm_set1_epi16((int16_t)beta);
    __m128i t = load4(tc);
    // Doubling the bytes gives each of the four strengths to two neighbouring lines.
    __m128i tc8 = sx16(_mm_unpacklo_epi8(t, t));
    // Here a strength of 0 skips the line, whereas luma8 skips negative values only.
    __m128i m = _mm_and_si128(line_mask(p1, p0, q0, q1, a, b), _mm_cmpgt_epi16(tc8, _mm_setzero_si128()));
    __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
    // Same edge step as in luma8, but the limit is tc8 itself, with no widening from the outer
    // samples.
    d = clamp(_mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3), _mm_sub_epi16(_mm_setzero_si128(), tc8), tc8);
    d = _mm_and_si128(d, m);
    p0 = _mm_add_epi16(p0, d);
    q0 = _mm_sub_epi16(q0, d);
}

inline void chroma_intra8(__m128i p1, __m128i &p0, __m128i &q0, __m128i q1, int alpha, int beta)
{
    const __m128i a = _mm_set1_epi16((int16_t)alpha), b = _mm_set1_epi16((int16_t)beta), two = _mm_set1_epi16(2);
    __m128i m = line_mask(p1, p0, q0, q1, a, b);
    // With p1 = 10, p0 = 12 and q1 = 20 the new p0 is (20 + 12 + 20 + 2) >> 2 = 13. Both results
    // are formed before p0 is replaced, as nq0 must see the old q0 and p1.
    __m128i np0 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), q1), two), 2);
    __m128i nq0 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), p1), two), 2);
    p0 = _mm_or_si128(_mm_and_si128(m, np0), _mm_andnot_si128(m, p0));
    q0 = _mm_or_si128(_mm_and_si128(m, nq0), _mm_andnot_si128(m, q0));
}

/* 8 lines of p1, p0, q0, q1 across a vertical edge, as 16-bit lanes */
inline void load_chroma_h(const uint8_t *pix, intptr_t stride, __m128i *c)
{
    __m128i r[8];
    for (int y = 0; y < 8; y++)
        r[y] = load4(pix - 2 + y * stride);
    __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]), t1 = _mm_unpacklo_epi8(r[2], r[3]);
    __m128i t2 = _mm_unpacklo_epi8(r[4], r[5]), t3 = _mm_unpacklo_epi8(r[6], r[7]);
    __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpacklo_epi16(t2, t3);
    // After this step lo holds eight p1 bytes followed by eight p0 bytes, and hi holds q0 and q1
    // likewise; widening each half gives one position per register.
    __m128i lo = _mm_unpacklo_epi32(u0, u1), hi = _mm_unpackhi_epi32(u0, u1);
    c[0] = lo16(lo);
    c[1] = hi16(lo);
    c[2] = lo16(hi);
    c[3] = hi16(hi);
}

inline void store_chroma_h(uint8_t *pix, intptr_t stride, __m128i p0, __m128i q0)
{
    OVRA_ALIGNED_16(uint8_t t[16]);
    // Interleaving gives the pair p0, q0 of line y at bytes 2y and 2y + 1, so two bytes per line
    // go back, starting one sample left of the edge.
    storea(t, _mm_unpacklo_epi8(_mm_packus_epi16(p0, p0), _mm_packus_epi16(q0, q0)));
    for (int y = 0; y < 8; y++)
        memcpy(pix - 1 + y * stride, t + 2 * y, 2);
}

}  // namespace

void deblock_chroma_v_mmx2(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    // Eight samples from each of the two rows above and the two rows from pix on; p1 and q1 are
    // read but not stored.
    __m128i p1 = lo16(load8(pix - 2 * stride)), p0 = lo16(load8(pix - stride));
    __m128i q0 = lo16(load8(pix)), q1 = lo16(load8(pix + stride));
    chroma8(p1, p0, q0, q1, alpha, beta, tc0);
    store8(pix - stride, _mm_packus_epi16(p0, p0));
    store8(pix, _mm_packus_epi16(q0, q0));
}

void deblock_chroma_h_mmx2(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    __m128i c[4];
    load_chroma_h(pix, stride, c);
    // chroma8 changes c[1] and c[2] by reference; these are the two columns written back.
    chroma8(c[0], c[1], c[2], c[3], alpha, beta, tc0);
    store_chroma_h(pix, stride, c[1], c[2]);
}

void deblock_chroma_intra_v_mmx2(uint8_t *pix, int stride, int alpha, int beta)
{
    __m128i p1 = lo16(load8(pix - 2 * stride)), p0 = lo16(load8(pix - stride));
    __m128i q0 = lo16(load8(pix)), q1 = lo16(load8(pix + stride));
    // There is no early return for zero thresholds: the line mask is then empty and the same
    // samples are stored again.
    chroma_intra8(p1, p0, q0, q1, alpha, beta);
    store8(pix - stride, _mm_packus_epi16(p0, p0));
    store8(pix, _mm_packus_epi16(q0, q0));
}

void deblock_chroma_intra_h_mmx2(uint8_t *pix, int stride, int alpha, int beta)
{
    __m128i c[4];
    load_chroma_h(pix, stride, c);
    chroma_intra8(c[0], c[1], c[2], c[3], alpha, beta);
    store_chroma_h(pix, stride, c[1], c[2]);
}
