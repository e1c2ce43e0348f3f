/* mc_ssse3.cpp: SSSE3 and SSE4.1 forms of the motion-compensation table. */
#include "common/x86/mc.h"
#include "common/x86/vec.h"

#include <array>
#include <utility>

#include <smmintrin.h>
#include <tmmintrin.h>

using namespace ovra_simd;

#pragma GCC push_options
#pragma GCC target("ssse3")

/* ---- explicit weighting, SSSE3 constants --------------------------------------- */

/* (s << 7) times cache_a with the rounding high multiply, + cache_b */
static inline __m128i weight8_ssse3(__m128i s, __m128i a, __m128i b)
{
    // The shift by 7 turns the later shift by 15 into one by 8: the product becomes (s * a + 128)
    // >> 8. The largest pixel gives 255 * 128 = 32640, which still fits a signed lane. With a =
    // 128, s = 101 yields 13056 >> 8 = 51.
    __m128i x = _mm_slli_epi16(_mm_unpacklo_epi8(s, _mm_setzero_si128()), 7);
    // The saturating add keeps a large offset from wrapping, so the unsigned pack below can clamp
    // the result to 0 .. 255.
    x = _mm_adds_epi16(_mm_mulhrs_epi16(x, a), b);
    return _mm_packus_epi16(x, x);
}

template <int W>
static inline void weight_rows_ssse3(uint8_t *dst, int ds, const uint8_t *src, int ss, const ovra_weight_t *w, int h)
{
    // Both constants are read with aligned loads, so cache_a and cache_b must lie on 16-byte
    // boundaries and be filled in before a kernel runs.
    const __m128i a = loada(w->cache_a), b = loada(w->cache_b);
    /* two rows per step */
    h = (h + 1) & ~1;
    // With h rounded up to even, an odd height also reads and writes one row more: h = 5 processes
    // 6 rows, and both buffers need room for it.
    for (int y = 0; y < h; y++, dst += ds, src += ss)
    {
        int x = 0;
        // The three width steps share x, so each W is covered exactly: W = 20 takes one step of
        // 16, skips the step of 8 and ends with the 4-byte store.
        for (; x + 16 <= W; x += 16)
        {
            __m128i s = loadu(src + x);
            storeu(dst + x, _mm_unpacklo_epi64(weight8_ssse3(s, a, b), weight8_ssse3(_mm_srli_si128(s, 8), a, b)));
        }
        for (; x + 8 <= W; x += 8)
            store8(dst + x, weight8_ssse3(load8(src + x), a, b));
        if (x + 4 <= W)
            store4(dst + x, weight8_ssse3(load4(src + x), a, b));
    }
}

#define WEIGHT_SSSE3(W)                                                                                   \
    void mc_weight_w##W##_ssse3(uint8_t *dst, int ds, const uint8_t *src, int ss, const ovra_weight_t *w,  \
                                int h)                                                                    \
    {                                                                                                     \
        weight_rows_ssse3<W>(dst, ds, src, ss, w, h);                                                     \
    }
WEIGHT_SSSE3(4)
WEIGHT_SSSE3(8)
WEIGHT_SSSE3(16)
WEIGHT_SSSE3(20)

/* ---- bi-prediction averages ------------------------------------------------------ */

/* interleaved bytes of src1 and src2 multiplied by the signed pair (w, 64 - w) */
static inline __m128i avg_weight8_ssse3(__m128i a, __m128i b, __m128i wp)
{
    // Each lane is a * w + b * (64 - w). For w in -63 .. 127 the sum stays between -16065 and
    // 32385, so neither the multiply-add nor the rounding term overflows. With w = 48, a = 100, b
    // = 60: (4800 + 960 + 32) >> 6 = 90.
    __m128i x = _mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), wp);
    x = _mm_srai_epi16(_mm_add_epi16(x, _mm_set1_epi16(32)), 6);
    return _mm_packus_epi16(x, x);
}

template <int W>
static inline void avg_weight_ssse3(uint8_t *dst, int ds, const uint8_t *s1, int s1s, const uint8_t *s2, int s2s,
                                    int h, int w)
{
    // Both weights are masked to a byte before being joined, since the sign bits of a negative w
    // would otherwise overwrite its partner. w = -20 gives the bytes 0xEC and 0x54, that is -20
    // and 84. The low byte applies to src1 because the pixels are interleaved with src1 first.
    const __m128i wp = _mm_set1_epi16((int16_t)(uint16_t)((w & 0xFF) | (((64 - w) & 0xFF) << 8)));
    for (int y = 0; y < h; y++, dst += ds, s1 += s1s, s2 += s2s)
    {
        if (W == 16)
        {
            __m128i a = loadu(s1), b = loadu(s2);
            __m128i lo = avg_weight8_ssse3(a, b, wp);
            __m128i hi = avg_weight8_ssse3(_mm_srli_si128(a, 8), _mm_srli_si128(b, 8), wp);
            storeu(dst, _mm_unpacklo_epi64(lo, hi));
        }
        else if (W == 8)
            store8(dst, avg_weight8_ssse3(load8(s1), load8(s2), wp));
        else
            store4(dst, avg_weight8_ssse3(load4(s1), load4(s2), wp));
    }
}

#define AVG_WEIGHT_SSSE3(W)                                                                                    \
    static void mc_avg_weight_w##W##_ssse3(uint8_t *dst, int ds, const uint8_t *s1, int s1s, const uint8_t *s2, \
                                           int s2s, int h, int w)                                              \
    {                                                                                                          \
        avg_weight_ssse3<W>(dst, ds, s1, s1s, s2, s2s, h, w);                                                  \
    }
AVG_WEIGHT_SSSE3(4)
AVG_WEIGHT_SSSE3(8)
AVG_WEIGHT_SSSE3(16)

/* the 16-wide SSE2 plain core only where src2 is 16-byte aligned */
static inline void mc_avg_w16_pick(uint8_t *dst, int ds, const uint8_t *s1, int s1s, const uint8_t *s2, int s2s, int h)
{
    // The stride is tested along with the pointer because every row has to be aligned: with a
    // stride of 40, an aligned first row would be followed by one 8 bytes off.
    if (((uintptr_t)s2 & 15) == 0 && (s2s & 15) == 0)
        mc_avg_w16_sse2(dst, ds, s1, s1s, s2, s2s, h);
    else
        mc_avg_w16_mmx2(dst, ds, s1, s1s, s2, s2s, h);
}

// Weight 32 reduces to (a + b + 1) >> 1, so the plain average gives the same result without
// multiplying. The range test works on both ends at once: -63 maps to 0 and 127 to 190, while -64
// wraps to a huge unsigned value and 128 maps to 191. At -64 it is the partner weight, 64 + 64 =
// 128, that overflows a signed byte.
#define MC_AVG_SSSE3(W, H, plain)                                                                       \
    void mc_avg_##W##x##H##_ssse3(OVRA_MC_AVG_ARGS)                                                     \
    {                                                                                                   \
        if (i_weight == 32)                                                                             \
            plain(dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, H);                      \
        else if ((unsigned)(i_weight + 63) > 190) /* -64 or 128: not a signed byte */                   \
            mc_avg_weight_w##W##_mmx2(dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, H,   \
                                      i_weight);                                                        \
        else                                                                                            \
            mc_avg_weight_w##W##_ssse3(dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, H,  \
                                       i_weight);                                                       \
    }
MC_AVG_SSSE3(16, 16, mc_avg_w16_pick)
MC_AVG_SSSE3(16, 8, mc_avg_w16_pick)
MC_AVG_SSSE3(8, 16, mc_avg_w8_mmx2)
MC_AVG_SSSE3(8, 8, mc_avg_w8_mmx2)
MC_AVG_SSSE3(8, 4, mc_avg_w8_mmx2)
MC_AVG_SSSE3(4, 8, mc_avg_w4_mmx2)
MC_AVG_SSSE3(4, 4, mc_avg_w4_mmx2)
MC_AVG_SSSE3(4, 2, mc_avg_w4_mmx2)

/* ---- Cache64 two-plane average with byte-align bodies ------------------------------ */

/* One row per step from the 16-byte-aligned blocks a1 and a2, shifted by
 * K / 2 and (K + 1) / 2 bytes. */
template <int K>
static void mc_avg2_w16_palignr_ssse3(uint8_t *dst, int ds, const uint8_t *a1, const uint8_t *a2, int ss, int h)
{
    for (int y = 0; y < h; y++, dst += ds, a1 += ss, a2 += ss)
    {
        // Only aligned loads are used, so a1, a2 and the stride must all be multiples of 16. For K
        // = 31 the second shift is 16, which selects the upper block whole.
        __m128i v1 = _mm_alignr_epi8(loada(a1 + 16), loada(a1), K / 2);
        __m128i v2 = _mm_alignr_epi8(loada(a2 + 16), loada(a2), (K + 1) / 2);
        storeu(dst, _mm_avg_epu8(v1, v2));
    }
}

typedef void (*palignr_body_t)(uint8_t *, int, const uint8_t *, const uint8_t *, int, int);

template <size_t... K>
static constexpr std::array<palignr_body_t, 32> palignr_bodies(std::index_sequence<K...>)
{
    // Entries 0 and 1 stay null because the caller cannot reach them: it gets here only with src1
    // at 49 .. 63 within its 64-byte line, so the shift of src1 is at least 1 and k at least 2.
    return { { (K < 2 ? nullptr : &mc_avg2_w16_palignr_ssse3<K>)... } };
}
static constexpr std::array<palignr_body_t, 32> palignr_table = palignr_bodies(std::make_index_sequence<32>());

void mc_avg2_w16_cache64_ssse3(uint8_t *dst, int ds, const uint8_t *s1, int ss, const uint8_t *s2, int h)
{
    // At offset 48 or below, the 16 bytes of the first src1 row end inside their 64-byte line, so
    // the ordinary average is used. Only src1 is tested, and only its first row.
    if (((uintptr_t)s1 & 63) <= 48)
    {
        mc_avg2_w16_sse2(dst, ds, s1, ss, s2, h);
        return;
    }
    /* The body is chosen by k = (src1 + src2) mod 32, which gives each
     * source's own shift when src2 lies 0 or 1 byte after src1 modulo 32 and
     * the stride keeps 16-byte alignment; other layouts take the split
     * body. */
    uintptr_t d = ((uintptr_t)s2 - (uintptr_t)s1) & 31;
    // The checks protect the aligned loads of the table bodies: a larger distance would make k / 2
    // the wrong shift, and a stride off 16 would change the shift from row to row.
    if (d > 1 || (ss & 15))
    {
        mc_avg2_w16_split_body(dst, ds, s1, ss, s2, h);
        return;
    }
    // For src1 at offset 53 and src2 one byte later, k = 107 & 31 = 11; the shifts are 5 and 6,
    // and both block pointers land on offset 48.
    int k = (int)(((uintptr_t)s1 + (uintptr_t)s2) & 31);
    const uint8_t *a1 = s1 - k / 2, *a2 = s2 - (k + 1) / 2;
    palignr_table[k](dst, ds, a1, a2, ss, h);
}

/* ---- chroma ---------------------------------------------------------------------- */

/* byte pairs (s[x], s[x + 1]) for x = 0..7 of one row */
template <bool CACHE64>
static inline __m128i chroma_pairs8(const uint8_t *r)
{
    // The pairs need the nine bytes r[0] .. r[8], which cross a 64-byte line exactly when r sits
    // at offset 56 or more. One wider load then replaces the two overlapping ones.
    if (CACHE64 && ((uintptr_t)r & 63) >= 56)
    {
        /* 16 bytes from the row rounded down to 8, the pairs shuffled out */
        const int o = (int)((uintptr_t)r & 7);
        const __m128i base = _mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8);
        // The largest index is 8 + 7 = 15, so the 16 bytes loaded suffice for every o.
        return _mm_shuffle_epi8(loadu(r - o), _mm_add_epi8(base, _mm_set1_epi8((char)o)));
    }
    return _mm_unpacklo_epi8(load8(r), load8(r + 1));
}

/* pairs for x = 0..3 from the row rounded down to 4 bytes */
static inline __m128i chroma_pairs4(const uint8_t *r)
{
    // Five bytes are needed and o is at most 3, so the last index is 3 + 4 = 7 and an 8-byte load
    // is enough. The zero entries merely fill lanes whose results are not stored.
    const int o = (int)((uintptr_t)r & 3);
    const __m128i base = _mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0);
    return _mm_shuffle_epi8(load8(r - o), _mm_add_epi8(base, _mm_set1_epi8((char)o)));
}

static inline __m128i chroma_mix(__m128i p, __m128i t, __m128i c01, __m128i c23)
{
    // The four weights add up to 64, so the total is at most 64 * 255 = 16320 and the logical
    // shift below never meets a negative lane.
    __m128i x = _mm_add_epi16(_mm_maddubs_epi16(p, c01), _mm_maddubs_epi16(t, c23));
    return _mm_srli_epi16(_mm_add_epi16(x, _mm_set1_epi16(32)), 6);
}

template <bool CACHE64>
static inline void chroma_ssse3(OVRA_MC_CHROMA_ARGS)
{
    const int dx = mvx & 7, dy = mvy & 7;
    // The arithmetic shift rounds down and so matches the masked fraction for negative vectors:
    // mvx = -3 gives column -1 and dx = 5, and -8 + 5 = -3.
    src += (intptr_t)(mvy >> 3) * i_src_stride + (mvx >> 3);
    const int pair = (8 - dx) | (dx << 8);
    // One multiplication scales both bytes of the pair, with no carry between them as each product
    // is at most 64. For dx = 3, dy = 2 the weights are 30 and 18 for the upper row, 10 and 6 for
    // the lower.
    const __m128i c01 = _mm_set1_epi16((int16_t)(pair * (8 - dy))), c23 = _mm_set1_epi16((int16_t)(pair * dy));
    /* two rows per step */
    if (i_width == 8)
    {
        __m128i p0 = chroma_pairs8<CACHE64>(src);
        // Row p2 becomes p0 of the next step, so each row is expanded once. One source row below
        // the block is read, and an odd height writes one additional output row.
        for (int y = 0; y < i_height; y += 2, dst += 2 * i_dst_stride, src += 2 * i_src_stride)
        {
            __m128i p1 = chroma_pairs8<CACHE64>(src + i_src_stride);
            __m128i p2 = chroma_pairs8<CACHE64>(src + 2 * i_src_stride);
            __m128i r = _mm_packus_epi16(chroma_mix(p0, p1, c01, c23), chroma_mix(p1, p2, c01, c23));
            store8(dst, r);
            store8(dst + i_dst_stride, _mm_srli_si128(r, 8));
            p0 = p2;
        }
    }
    else
    {
        // Every width other than 8 comes here and writes four bytes per row.
        __m128i p0 = chroma_pairs4(src);
        for (int y = 0; y < i_height; y += 2, dst += 2 * i_dst_stride, src += 2 * i_src_stride)
        {
            __m128i p1 = chroma_pairs4(src + i_src_stride);
            __m128i p2 = chroma_pairs4(src + 2 * i_src_stride);
            __m128i r = _mm_packus_epi16(chroma_mix(p0, p1, c01, c23), chroma_mix(p1, p2, c01, c23));
            store4(dst, r);
            store4(dst + i_dst_stride, _mm_srli_si128(r, 8));
            p0 = p2;
        }
    }
}

void mc_chroma_ssse3(OVRA_MC_CHROMA_ARGS)
{
    chroma_ssse3<false>(dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height);
}

// The template flag affects 8-wide blocks only; the 4-wide path is identical in both entries.
void mc_chroma_cache64_ssse3(OVRA_MC_CHROMA_ARGS)
{
    chroma_ssse3<true>(dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height);
}

/* ---- integral images --------------------------------------------------------------- */

/* Upward in blocks of 8; the x + 4 neighbours from a byte-align of the block
 * and the next one, read before either is rewritten. */
void integral_init4v_ssse3(uint16_t *sum8, uint16_t *sum4, int stride)
{
    __m128i cur = loadu(sum8);
    for (int x = 0; x < stride; x += 8)
    {
        __m128i next = loadu(sum8 + x + 8);
        __m128i b = loadu(sum8 + x + 8 * stride), bn = loadu(sum8 + x + 8 * stride + 8);
        // sum4 needs the original sum8 row, so it uses cur, which was loaded before the store to
        // sum8 below. Subtracting rows four apart leaves the sum of the four rows between; 16-bit
        // wraparound in the running totals cancels out.
        storeu(sum4 + x, _mm_sub_epi16(loadu(sum8 + x + 4 * stride), cur));
        // A shift of 8 bytes is four entries, so two neighbouring four-wide sums combine into one
        // eight-wide sum.
        __m128i v = _mm_add_epi16(b, _mm_alignr_epi8(bn, b, 8));
        storeu(sum8 + x, _mm_sub_epi16(v, _mm_add_epi16(cur, _mm_alignr_epi8(next, cur, 8))));
        cur = next;
    }
}

/* ---- half-resolution downscale ----------------------------------------------------- */

template <int N>
static inline void downscale_step_ssse3(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, uint8_t *d0,
                                        uint8_t *dh, uint8_t *dv, uint8_t *dc, int x)
{
    const __m128i ev = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i od = _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    // Averages two rows vertically, then splits the result by column: even holds columns 2i, odd
    // 2i + 1 and odd1 2i + 2, counted from 2x. odd1 comes from loads one byte further on, so one
    // source byte past the 2N columns is read.
    auto phases = [&](const uint8_t *a, const uint8_t *b, __m128i *even, __m128i *odd, __m128i *odd1) {
        const uint8_t *pa = a + 2 * x, *pb = b + 2 * x;
        __m128i v0 = _mm_avg_epu8(loadu(pa), loadu(pb));
        __m128i v1 = _mm_avg_epu8(loadu(pa + 1), loadu(pb + 1));
        __m128i w0 = v0, w1 = v1;
        if (N == 16)
        {
            w0 = _mm_avg_epu8(loadu(pa + 16), loadu(pb + 16));
            w1 = _mm_avg_epu8(loadu(pa + 17), loadu(pb + 17));
        }
        *even = _mm_unpacklo_epi64(_mm_shuffle_epi8(v0, ev), _mm_shuffle_epi8(w0, ev));
        *odd = _mm_unpacklo_epi64(_mm_shuffle_epi8(v0, od), _mm_shuffle_epi8(w0, od));
        *odd1 = _mm_unpacklo_epi64(_mm_shuffle_epi8(v1, od), _mm_shuffle_epi8(w1, od));
    };
    __m128i e, o, o1;
    phases(r0, r1, &e, &o, &o1);
    // Each averaging stage rounds up, so the order matters for exact results: columns (0, 1) and
    // (0, 0) give 1 and 0, then 1, where a single rounded sum of four would give 0.
    __m128i f0 = _mm_avg_epu8(e, o), fh = _mm_avg_epu8(o, o1);
    phases(r1, r2, &e, &o, &o1);
    __m128i fv = _mm_avg_epu8(e, o), fc = _mm_avg_epu8(o, o1);
    if (N == 16)
    {
        storeu(d0 + x, f0);
        storeu(dh + x, fh);
        storeu(dv + x, fv);
        storeu(dc + x, fc);
    }
    else
    {
        store8(d0 + x, f0);
        store8(dh + x, fh);
        store8(dv + x, fv);
        store8(dc + x, fc);
    }
}

void lowres_downscale_ssse3(OVRA_MC_DOWNSCALE_ARGS)
{
    for (int y = i_height - 1; y >= 0; y--)
    {
        // The third row serves the vertically shifted outputs; for the last output row it is
        // source row 2 * i_height, which must be readable.
        const uint8_t *r0 = src + 2 * (intptr_t)y * i_src_stride, *r1 = r0 + i_src_stride, *r2 = r1 + i_src_stride;
        intptr_t o = (intptr_t)y * i_dst_stride;
        int x = i_width;
        // The odd group of 8 is taken at the right edge first, leaving a multiple of 16: width 40
        // runs at x = 32, 16, 0. Widths must be multiples of 8, or the final step would start left
        // of column 0.
        if (x & 8)
        {
            x -= 8;
            downscale_step_ssse3<8>(r0, r1, r2, dst0 + o, dst_h + o, dst_v + o, dst_c + o, x);
        }
        while (x > 0)
        {
            x -= 16;
            downscale_step_ssse3<16>(r0, r1, r2, dst0 + o, dst_h + o, dst_v + o, dst_c + o, x);
        }
    }
}

#pragma GCC pop_options

/* ---- SSE4.1 integral rows ------------------------------------------------------------ */

#pragma GCC push_options
#pragma GCC target("sse4.1")

/* Sums of 4 consecutive bytes at 8 positions from one sum of absolute
 * differences against zero; 16 entries per step over the whole stride, so
 * the last entries of the row are written too and up to 8 bytes past the
 * row's end are read. */
template <int N>
static inline void integral_h_sse4(uint16_t *sum, const uint8_t *pix, int stride)
{
    const __m128i z = _mm_setzero_si128();
    for (int x = 0; x < stride; x += 16)
    {
        __m128i a = loadu(pix + x), b = loadu(pix + x + 8);
        // Against zero, the absolute differences are the pixels themselves, so lane i becomes a[i]
        // + a[i+1] + a[i+2] + a[i+3].
        __m128i lo = _mm_mpsadbw_epu8(a, z, 0), hi = _mm_mpsadbw_epu8(b, z, 0);
        if (N == 8)
        {
            // Selector 4 starts four bytes later, so adding it extends each sum to eight bytes;
            // the highest byte used is a[14].
            lo = _mm_add_epi16(lo, _mm_mpsadbw_epu8(a, z, 4));
            hi = _mm_add_epi16(hi, _mm_mpsadbw_epu8(b, z, 4));
        }
        // The row above must already be complete, so rows are built top down. Totals may wrap:
        // eight bytes of 255 add 2040 per row and pass 65535 at row 33, yet differences between
        // rows up to 32 apart remain exact modulo 65536.
        storeu(sum + x, _mm_add_epi16(lo, loadu(sum + x - stride)));
        storeu(sum + x + 8, _mm_add_epi16(hi, loadu(sum + x + 8 - stride)));
    }
}

// These four-wide running sums are the form from which integral_init4v_ssse3 can derive both 4x4
// and 8x8 block sums.
void integral_init4h_sse4(uint16_t *sum, const uint8_t *pix, int stride)
{
    integral_h_sse4<4>(sum, pix, stride);
}

void integral_init8h_sse4(uint16_t *sum, const uint8_t *pix, int stride)
{
    integral_h_sse4<8>(sum, pix, stride);
}

#pragma GCC pop_options
