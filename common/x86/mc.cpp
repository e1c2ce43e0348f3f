/* mc.cpp: SSE2-level SIMD forms of the motion-compensation table. */
#include "common/x86/mc.h"
#include "common/x86/vec.h"

using namespace ovra_simd;

/* ---- two-plane averages ---------------------------------------------------- */

namespace {

/* W bytes of (a + b + 1) >> 1, in steps of S bytes (16 or 8), then 8 and 4 */
template <int W, int S>
inline void avg_row(uint8_t *d, const uint8_t *a, const uint8_t *b)
{
    // x carries over from one step size to the next. With W = 20 and S = 16 this makes one 16-byte
    // and one 4-byte step; with W = 12 and S = 8, one of 8 and one of 4. Exactly W bytes are
    // written.
    int x = 0;
    if (S == 16)
        for (; x + 16 <= W; x += 16)
            storeu(d + x, _mm_avg_epu8(loadu(a + x), loadu(b + x)));
    for (; x + 8 <= W; x += 8)
        store8(d + x, _mm_avg_epu8(load8(a + x), load8(b + x)));
    // At most one group of 4 can be left, since the loop above ends with fewer than 8 columns to
    // go.
    if (x + 4 <= W)
        store4(d + x, _mm_avg_epu8(load4(a + x), load4(b + x)));
}

/* two rows per step, so an odd height also averages the row below */
template <int W, int S>
inline void avg2(uint8_t *dst, int ds, const uint8_t *s1, int ss, const uint8_t *s2, int h)
{
    // A height of 5 writes 6 rows, so the destination and both sources need that extra row. The
    // two sources share one stride.
    for (int y = 0; y < h; y += 2, dst += 2 * ds, s1 += 2 * ss, s2 += 2 * ss)
    {
        avg_row<W, S>(dst, s1, s2);
        avg_row<W, S>(dst + ds, s1 + ss, s2 + ss);
    }
}

/* One 8-byte group at p from the two aligned 8-byte loads around it. */
inline __m128i load8_split(const uint8_t *p)
{
    // For an address 3 past a multiple of 8, sh is 24: lo supplies its upper 5 bytes and hi its
    // lower 3.
    uintptr_t a = (uintptr_t)p & ~(uintptr_t)7;
    int sh = (int)((uintptr_t)p & 7) * 8;
    __m128i lo = load8((const uint8_t *)a), hi = load8((const uint8_t *)a + 8);
    // When p is aligned, the left shift count is 64, which this instruction turns into zero, so
    // the result is lo alone. The 8 bytes after the group are loaded even then and must be
    // readable.
    return _mm_or_si128(_mm_srl_epi64(lo, _mm_cvtsi32_si128(sh)), _mm_sll_epi64(hi, _mm_cvtsi32_si128(64 - sh)));
}

/* one row per step; each 8-byte group assembled without a line-crossing load */
template <int W>
inline void avg2_split(uint8_t *dst, int ds, const uint8_t *s1, int ss, const uint8_t *s2, int h)
{
    // Unlike avg2, this writes exactly h rows, also for an odd height.
    for (int y = 0; y < h; y++, dst += ds, s1 += ss, s2 += ss)
    {
        int x = 0;
        for (; x + 8 <= W; x += 8)
            store8(dst + x, _mm_avg_epu8(load8_split(s1 + x), load8_split(s2 + x)));
        // Loads a full 8-byte group for the last 4 columns and stores its low half.
        if (x + 4 <= W)
            store4(dst + x, _mm_avg_epu8(load8_split(s1 + x), load8_split(s2 + x)));
    }
}

}  // namespace

// Wraps an avg2 instance in a plain function, so that its address can go into the tables below. S
// sets the widest step, 8 or 16 bytes, and does not change the result.
#define AVG2(name, W, S)                                                                           \
    void name(uint8_t *dst, int ds, const uint8_t *s1, int ss, const uint8_t *s2, int h)            \
    {                                                                                               \
        avg2<W, S>(dst, ds, s1, ss, s2, h);                                                         \
    }
// A storage class may stand before the macro, as the expansion starts with the return type.
AVG2(mc_avg2_w4_mmx2, 4, 8)
AVG2(mc_avg2_w8_mmx2, 8, 8)
static AVG2(mc_avg2_w12_mmx2, 12, 8)
static AVG2(mc_avg2_w16_mmx2, 16, 8)
static AVG2(mc_avg2_w20_mmx2, 20, 8)
AVG2(mc_avg2_w16_sse2, 16, 16)
static AVG2(mc_avg2_w20_sse2, 20, 16)
/* unaligned loads serve as the misaligned memory operands */
static AVG2(mc_avg2_w20_sse2_misalign, 20, 16)

#define AVG2_SPLIT(name, W)                                                                        \
    void name(uint8_t *dst, int ds, const uint8_t *s1, int ss, const uint8_t *s2, int h)            \
    {                                                                                               \
        avg2_split<W>(dst, ds, s1, ss, s2, h);                                                      \
    }
static AVG2_SPLIT(mc_avg2_w8_split_body, 8)
AVG2_SPLIT(mc_avg2_w16_split_body, 16)
static AVG2_SPLIT(mc_avg2_w20_split_body, 20)

/* Cache64 forms: when no row of the first source crosses a 64-byte line the
 * plain average runs, else the split body. */
#define AVG2_CACHE64(name, W, plain, split)                                                        \
    void name(uint8_t *dst, int ds, const uint8_t *s1, int ss, const uint8_t *s2, int h)            \
    {                                                                                               \
        if (((uintptr_t)s1 & 63) <= 64 - W)                                                         \
            plain(dst, ds, s1, ss, s2, h);                                                          \
        else                                                                                        \
            split(dst, ds, s1, ss, s2, h);                                                          \
    }
AVG2_CACHE64(mc_avg2_w8_cache64_mmx2, 8, mc_avg2_w8_mmx2, mc_avg2_w8_split_body)
AVG2_CACHE64(mc_avg2_w16_cache64_sse2, 16, mc_avg2_w16_sse2, mc_avg2_w16_split_body)
AVG2_CACHE64(mc_avg2_w20_cache64_sse2, 20, mc_avg2_w20_sse2, mc_avg2_w20_split_body)

/* tables indexed by width >> 2 */
static const ovra_mc_avg2_fn_t avg2_table_mmx2[6] = {
    NULL, mc_avg2_w4_mmx2, mc_avg2_w8_mmx2, mc_avg2_w12_mmx2, mc_avg2_w16_mmx2, mc_avg2_w20_mmx2,
};
// Width 12 uses the 16-wide kernel, which writes 16 bytes per row, so the destination needs 4
// spare bytes to the right. The MMX2 table writes exactly 12. Entry 0 is null: widths below 4 must
// not be passed.
static const ovra_mc_avg2_fn_t avg2_table_sse2[6] = {
    NULL, mc_avg2_w4_mmx2, mc_avg2_w8_mmx2, mc_avg2_w16_sse2, mc_avg2_w16_sse2, mc_avg2_w20_sse2,
};
// Differs from the SSE2 table in the width 20 entry alone, whose body is the same template
// instance under another name.
static const ovra_mc_avg2_fn_t avg2_table_sse2_misalign[6] = {
    NULL, mc_avg2_w4_mmx2, mc_avg2_w8_mmx2, mc_avg2_w16_sse2, mc_avg2_w16_sse2, mc_avg2_w20_sse2_misalign,
};
// The 8, 16 and 20 wide entries choose between plain and split loads at run time by the address of
// the first source. Width 4 keeps the plain kernel.
static const ovra_mc_avg2_fn_t avg2_table_cache64_sse2[6] = {
    NULL, mc_avg2_w4_mmx2, mc_avg2_w8_cache64_mmx2, mc_avg2_w16_cache64_sse2, mc_avg2_w16_cache64_sse2,
    mc_avg2_w20_cache64_sse2,
};
// Differs from the table above in the width 16 entry alone; width 12 still goes to the SSE2
// kernel.
static const ovra_mc_avg2_fn_t avg2_table_cache64_ssse3[6] = {
    NULL, mc_avg2_w4_mmx2, mc_avg2_w8_cache64_mmx2, mc_avg2_w16_cache64_sse2, mc_avg2_w16_cache64_ssse3,
    mc_avg2_w20_cache64_sse2,
};

/* ---- block copies -------------------------------------------------------------- */

void mc_copy_w4_mmx(uint8_t *dst, int ds, const uint8_t *src, int ss, int h)
{
    /* exactly 4 rows for a height of 4, else 8 */
    int rows = h == 4 ? 4 : 8;
    for (int y = 0; y < rows; y++)
        store4(dst + y * ds, load4(src + y * ss));
}

// Copies rows in groups of four, so a height of 6 writes 8 rows. W is 8 or 16 here, and the
// branches on W and ALIGNED are decided at compile time. For W = 16 the destination is stored with
// alignment in both variants.
template <int W, bool ALIGNED>
static inline void copy_rows4(uint8_t *dst, int ds, const uint8_t *src, int ss, int h)
{
    for (int y = 0; y < h; y += 4, dst += 4 * ds, src += 4 * ss)
        for (int k = 0; k < 4; k++)
        {
            if (W == 8)
                store8(dst + k * ds, load8(src + k * ss));
            else if (ALIGNED)
                storea(dst + k * ds, loada(src + k * ss));
            else
                storea(dst + k * ds, loadu(src + k * ss));
        }
}

// Same grouping by four rows as copy_rows4, but without the 16-byte alignment demand on the
// destination.
template <int W>
static inline void copy_rows4_halves(uint8_t *dst, int ds, const uint8_t *src, int ss, int h)
{
    /* 8-byte moves, as MMX registers hold */
    for (int y = 0; y < h; y += 4, dst += 4 * ds, src += 4 * ss)
        for (int k = 0; k < 4; k++)
            for (int x = 0; x < W; x += 8)
                store8(dst + k * ds + x, load8(src + k * ss + x));
}

void mc_copy_w8_mmx(uint8_t *dst, int ds, const uint8_t *src, int ss, int h)
{
    copy_rows4_halves<8>(dst, ds, src, ss, h);
}

void mc_copy_w16_mmx(uint8_t *dst, int ds, const uint8_t *src, int ss, int h)
{
    copy_rows4_halves<16>(dst, ds, src, ss, h);
}

/* the destination 16-byte aligned; the source unaligned */
void mc_copy_w16_sse2(uint8_t *dst, int ds, const uint8_t *src, int ss, int h)
{
    copy_rows4<16, false>(dst, ds, src, ss, h);
}

// Source and destination must both be 16-byte aligned in every row, so both strides have to be
// multiples of 16.
void mc_copy_w16_aligned_sse2(uint8_t *dst, int ds, const uint8_t *src, int ss, int h)
{
    copy_rows4<16, true>(dst, ds, src, ss, h);
}

typedef void (*copy_fn_t)(OVRA_MC_COPY_ARGS);
// Indexed by width >> 2 like the averages, but it ends at width 16 and has no entry for 12.
// Unweighted copies through mc_luma_t are therefore limited to widths 4, 8 and 16.
static const copy_fn_t copy_table_mmx[5] = { NULL, mc_copy_w4_mmx, mc_copy_w8_mmx, NULL, mc_copy_w16_mmx };
static const copy_fn_t copy_table_sse2[5] = { NULL, mc_copy_w4_mmx, mc_copy_w8_mmx, NULL, mc_copy_w16_sse2 };

/* ---- luma wrappers -------------------------------------------------------------- */

static const uint8_t qpel_src1_plane[16] = { 0, 1, 1, 1, 0, 1, 1, 1, 2, 3, 3, 3, 0, 1, 1, 1 };
// Both plane tables are indexed by q, the vertical quarter fraction times 4 plus the horizontal
// one. Their entries index src[]: q = 0, 2, 8 and 10 use planes 0, 1, 2 and 3 alone, the full and
// half positions. For q = 5 planes 1 and 2 are averaged.
static const uint8_t qpel_src2_plane[16] = { 0, 0, 0, 0, 2, 2, 3, 2, 2, 2, 3, 2, 2, 2, 3, 2 };

template <const ovra_mc_avg2_fn_t *AVG, const copy_fn_t *COPY>
static inline void mc_luma_t(OVRA_MC_LUMA_ARGS)
{
    // The mask and the arithmetic shift round negative vectors down: mvy = -3 gives row -1 with
    // fraction 1. With mvx = 7, which is column 1 and fraction 3, q becomes 7.
    const int q = ((mvy & 3) << 2) + (mvx & 3);
    const intptr_t offset = (intptr_t)(mvy >> 2) * i_src_stride + (mvx >> 2);
    // At a vertical fraction of 3 the nearer sample of the first plane lies one row further down.
    const uint8_t *src1 = src[qpel_src1_plane[q]] + offset + ((mvy & 3) == 3) * i_src_stride;
    const int c = i_width >> 2;
    // Bits 0 and 2 of q are the low bits of the two fractions, so this is true when either
    // fraction is odd, that is at quarter positions, where two planes have to be averaged.
    if (q & 5)
    {
        // The second plane moves one column right at a horizontal fraction of 3, as the first
        // moves one row down at a vertical one.
        const uint8_t *src2 = src[qpel_src2_plane[q]] + offset + ((mvx & 3) == 3);
        AVG[c](dst, i_dst_stride, src1, i_src_stride, src2, i_height);
        // The weight is applied in place to the finished average, so the averaging has to come
        // first.
        if (weight->weightfn)
            weight->weightfn[c](dst, i_dst_stride, dst, i_dst_stride, weight, i_height);
    }
    else if (weight->weightfn)
        weight->weightfn[c](dst, i_dst_stride, src1, i_src_stride, weight, i_height);
    else
        COPY[c](dst, i_dst_stride, src1, i_src_stride, i_height);
}

// Like mc_luma_t, but avoids the copy where it can: an unweighted full or half position is
// returned as a pointer into the plane itself. Callers must go on with the returned pointer and
// the stride left in i_dst_stride, as dst is then not written.
template <const ovra_mc_avg2_fn_t *AVG>
static inline uint8_t *get_ref_t(OVRA_MC_GET_REF_ARGS)
{
    const int q = ((mvy & 3) << 2) + (mvx & 3);
    const intptr_t offset = (intptr_t)(mvy >> 2) * i_src_stride + (mvx >> 2);
    uint8_t *src1 = src[qpel_src1_plane[q]] + offset + ((mvy & 3) == 3) * i_src_stride;
    const int c = i_width >> 2;
    if (q & 5)
    {
        const uint8_t *src2 = src[qpel_src2_plane[q]] + offset + ((mvx & 3) == 3);
        AVG[c](dst, *i_dst_stride, src1, i_src_stride, src2, i_height);
        if (weight->weightfn)
            weight->weightfn[c](dst, *i_dst_stride, dst, *i_dst_stride, weight, i_height);
        // On this path the block is in dst and the stride passed in stays valid.
        return dst;
    }
    if (weight->weightfn)
    {
        weight->weightfn[c](dst, *i_dst_stride, src1, i_src_stride, weight, i_height);
        return dst;
    }
    *i_dst_stride = i_src_stride;
    // The stride was just replaced by that of the plane, which belongs to the returned pointer.
    // The block is shared with the reference picture, so writing through it would change that
    // picture.
    return src1;
}

void mc_luma_mmx2(OVRA_MC_LUMA_ARGS)
{
    mc_luma_t<avg2_table_mmx2, copy_table_mmx>(dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height,
                                               weight);
}
// Compared with the MMX2 form, this changes the kernels for widths 12, 16 and 20 in the averages
// and for width 16 in the copies.
void mc_luma_sse2(OVRA_MC_LUMA_ARGS)
{
    mc_luma_t<avg2_table_sse2, copy_table_sse2>(dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height,
                                                weight);
}
// The cache-line handling concerns the averages alone; plain copies use the SSE2 table.
void mc_luma_cache64_sse2(OVRA_MC_LUMA_ARGS)
{
    mc_luma_t<avg2_table_cache64_sse2, copy_table_sse2>(dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width,
                                                        i_height, weight);
}
void mc_luma_cache64_ssse3(OVRA_MC_LUMA_ARGS)
{
    mc_luma_t<avg2_table_cache64_ssse3, copy_table_sse2>(dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width,
                                                         i_height, weight);
}
uint8_t *get_ref_mmx2(OVRA_MC_GET_REF_ARGS)
{
    return get_ref_t<avg2_table_mmx2>(dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height, weight);
}
uint8_t *get_ref_sse2(OVRA_MC_GET_REF_ARGS)
{
    return get_ref_t<avg2_table_sse2>(dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height, weight);
}
// Reaches the misalign table, which has no counterpart among the mc_luma wrappers here.
uint8_t *get_ref_sse2_misalign(OVRA_MC_GET_REF_ARGS)
{
    return get_ref_t<avg2_table_sse2_misalign>(dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height,
                                               weight);
}
uint8_t *get_ref_cache64_sse2(OVRA_MC_GET_REF_ARGS)
{
    return get_ref_t<avg2_table_cache64_sse2>(dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height,
                                              weight);
}
uint8_t *get_ref_cache64_ssse3(OVRA_MC_GET_REF_ARGS)
{
    return get_ref_t<avg2_table_cache64_ssse3>(dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height,
                                               weight);
}

/* ---- bi-prediction averages ------------------------------------------------------- */

template <int W, int S>
static inline void avg_plain(uint8_t *dst, int ds, const uint8_t *s1, int s1s, const uint8_t *s2, int s2s, int h)
{
    // One row per step, so exactly h rows are written, and each source has its own stride, unlike
    // avg2.
    for (int y = 0; y < h; y++, dst += ds, s1 += s1s, s2 += s2s)
        avg_row<W, S>(dst, s1, s2);
}

void mc_avg_w4_mmx2(uint8_t *dst, int ds, const uint8_t *s1, int s1s, const uint8_t *s2, int s2s, int h)
{
    avg_plain<4, 8>(dst, ds, s1, s1s, s2, s2s, h);
}
void mc_avg_w8_mmx2(uint8_t *dst, int ds, const uint8_t *s1, int s1s, const uint8_t *s2, int s2s, int h)
{
    avg_plain<8, 8>(dst, ds, s1, s1s, s2, s2s, h);
}
// The row is averaged as two 8-byte steps, so no pointer needs 16-byte alignment. This makes it
// the fallback in mc_avg_w16_pick.
void mc_avg_w16_mmx2(uint8_t *dst, int ds, const uint8_t *s1, int s1s, const uint8_t *s2, int s2s, int h)
{
    avg_plain<16, 8>(dst, ds, s1, s1s, s2, s2s, h);
}
/* src2 16-byte aligned */
void mc_avg_w16_sse2(uint8_t *dst, int ds, const uint8_t *s1, int s1s, const uint8_t *s2, int s2s, int h)
{
    // The second source is read by an aligned load, which faults on a misaligned address, so every
    // row of s2 must be aligned and not just the first.
    for (int y = 0; y < h; y++, dst += ds, s1 += s1s, s2 += s2s)
        storeu(dst, _mm_avg_epu8(loadu(s1), loada(s2)));
}

/* 16-bit products: src1 * w + src2 * (64 - w) + 32, arithmetic shift 6; with
 * w in -63..127 no step leaves the 16-bit range */
static inline __m128i avg_weight8(__m128i a, __m128i b, __m128i w1, __m128i w2)
{
    const __m128i z = _mm_setzero_si128();
    // Works on the low eight bytes. With a = 100, b = 50 and w = 48 the sum is 4800 + 800, and
    // (5600 + 32) >> 6 = 88.
    __m128i x = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, z), w1), _mm_mullo_epi16(_mm_unpacklo_epi8(b, z), w2));
    x = _mm_srai_epi16(_mm_add_epi16(x, _mm_set1_epi16(32)), 6);
    // Weights outside 0..64 can push the value below 0 or above 255; the unsigned pack clamps it.
    return _mm_packus_epi16(x, x);
}

template <int W, int S>
static inline void avg_weight(uint8_t *dst, int ds, const uint8_t *s1, int s1s, const uint8_t *s2, int s2s, int h,
                              int w)
{
    // The two weights add up to 64, the divisor of the final shift, so equal sources come out
    // unchanged.
    const __m128i w1 = _mm_set1_epi16((int16_t)w), w2 = _mm_set1_epi16((int16_t)(64 - w));
    for (int y = 0; y < h; y++, dst += ds, s1 += s1s, s2 += s2s)
    {
        int x = 0;
        if (S == 16)
            for (; x + 16 <= W; x += 16)
            {
                __m128i a = loadu(s1 + x), b = loadu(s2 + x);
                __m128i lo = avg_weight8(a, b, w1, w2);
                // avg_weight8 looks at the low half of its inputs, so the upper eight samples are
                // shifted down first and the two results joined.
                __m128i hi = avg_weight8(_mm_srli_si128(a, 8), _mm_srli_si128(b, 8), w1, w2);
                storeu(dst + x, _mm_unpacklo_epi64(lo, hi));
            }
        // For W = 8 the 16-byte loop never runs, so the step size S makes no difference to that
        // width.
        for (; x + 8 <= W; x += 8)
            store8(dst + x, avg_weight8(load8(s1 + x), load8(s2 + x), w1, w2));
        if (x + 4 <= W)
            store4(dst + x, avg_weight8(load4(s1 + x), load4(s2 + x), w1, w2));
    }
}

// Gives each width and step size a named function, which the entry points below call with their
// fixed height and the weight.
#define AVG_WEIGHT(name, W, S)                                                                               \
    void name(uint8_t *dst, int ds, const uint8_t *s1, int s1s, const uint8_t *s2, int s2s, int h, int w) \
    {                                                                                                        \
        avg_weight<W, S>(dst, ds, s1, s1s, s2, s2s, h, w);                                                   \
    }
// The entry points built on these take the plain average at a weight of 32. That is exact, not an
// approximation: (32a + 32b + 32) >> 6 equals (a + b + 1) >> 1.
AVG_WEIGHT(mc_avg_weight_w4_mmx2, 4, 8)
AVG_WEIGHT(mc_avg_weight_w8_mmx2, 8, 8)
AVG_WEIGHT(mc_avg_weight_w16_mmx2, 16, 8)
AVG_WEIGHT(mc_avg_weight_w8_sse2, 8, 16)
AVG_WEIGHT(mc_avg_weight_w16_sse2, 16, 16)

#define MC_AVG_ENTRY(W, H, ISA, plain, weighted)                                                        \
    void mc_avg_##W##x##H##_##ISA(OVRA_MC_AVG_ARGS)                                                     \
    {                                                                                                   \
        if (i_weight == 32)                                                                             \
            plain(dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, H);                      \
        else                                                                                            \
            weighted(dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, H, i_weight);         \
    }
MC_AVG_ENTRY(16, 16, mmx2, mc_avg_w16_mmx2, mc_avg_weight_w16_mmx2)
MC_AVG_ENTRY(16, 8, mmx2, mc_avg_w16_mmx2, mc_avg_weight_w16_mmx2)
MC_AVG_ENTRY(8, 16, mmx2, mc_avg_w8_mmx2, mc_avg_weight_w8_mmx2)
MC_AVG_ENTRY(8, 8, mmx2, mc_avg_w8_mmx2, mc_avg_weight_w8_mmx2)
MC_AVG_ENTRY(8, 4, mmx2, mc_avg_w8_mmx2, mc_avg_weight_w8_mmx2)
MC_AVG_ENTRY(4, 8, mmx2, mc_avg_w4_mmx2, mc_avg_weight_w4_mmx2)
MC_AVG_ENTRY(4, 4, mmx2, mc_avg_w4_mmx2, mc_avg_weight_w4_mmx2)
MC_AVG_ENTRY(4, 2, mmx2, mc_avg_w4_mmx2, mc_avg_weight_w4_mmx2)

/* the 16-wide SSE2 plain core only where src2 is 16-byte aligned */
static inline void mc_avg_w16_pick(uint8_t *dst, int ds, const uint8_t *s1, int s1s, const uint8_t *s2, int s2s, int h)
{
    // Address and stride are both tested, because an aligned first row with a stride of 24 would
    // make the second row misaligned.
    if (((uintptr_t)s2 & 15) == 0 && (s2s & 15) == 0)
        mc_avg_w16_sse2(dst, ds, s1, s1s, s2, s2s, h);
    else
        mc_avg_w16_mmx2(dst, ds, s1, s1s, s2, s2s, h);
}
// The 8-wide entries keep the 8-byte plain average and differ from the MMX2 ones in the weighted
// kernel named, which takes the same steps.
MC_AVG_ENTRY(16, 16, sse2, mc_avg_w16_pick, mc_avg_weight_w16_sse2)
MC_AVG_ENTRY(16, 8, sse2, mc_avg_w16_pick, mc_avg_weight_w16_sse2)
MC_AVG_ENTRY(8, 16, sse2, mc_avg_w8_mmx2, mc_avg_weight_w8_sse2)
MC_AVG_ENTRY(8, 8, sse2, mc_avg_w8_mmx2, mc_avg_weight_w8_sse2)
MC_AVG_ENTRY(8, 4, sse2, mc_avg_w8_mmx2, mc_avg_weight_w8_sse2)

/* ---- explicit weighting ---------------------------------------------------------- */

/* MMX2/SSE2 constants: (s * cache_a) with 16-bit products, + cache_b with
 * signed saturation, arithmetic shift by i_denom, unsigned saturation */
static inline __m128i weight8(__m128i s, __m128i a, __m128i b, __m128i sh)
{
    __m128i x = _mm_unpacklo_epi8(s, _mm_setzero_si128());
    // With scale 40, denominator 5 and offset 3, a is 40 and b is 112: a sample of 100 gives (4000
    // + 112) >> 5 = 128, which is 125 plus the offset. The low 16 bits hold the product as long as
    // the scale is at most 128, as 255 * 128 = 32640.
    x = _mm_sra_epi16(_mm_adds_epi16(_mm_mullo_epi16(x, a), b), sh);
    return _mm_packus_epi16(x, x);
}

template <int W, int S>
static inline void weight_rows(uint8_t *dst, int ds, const uint8_t *src, int ss, const ovra_weight_t *w, int h)
{
    // Both constant vectors need 16-byte alignment. They must have been written by the MMX2 setup
    // below, which keeps the denominator as a shift, because i_denom is used here too.
    const __m128i a = loada(w->cache_a), b = loada(w->cache_b), sh = _mm_cvtsi32_si128(w->i_denom);
    for (int y = 0; y < h; y++, dst += ds, src += ss)
    {
        int x = 0;
        if (S == 16)
            for (; x + 16 <= W; x += 16)
            {
                __m128i s = loadu(src + x);
                // weight8 widens the low eight samples, so the upper eight are moved down before
                // the second call.
                __m128i lo = weight8(s, a, b, sh), hi = weight8(_mm_srli_si128(s, 8), a, b, sh);
                storeu(dst + x, _mm_unpacklo_epi64(lo, hi));
            }
        for (; x + 8 <= W; x += 8)
            store8(dst + x, weight8(load8(src + x), a, b, sh));
        if (x + 4 <= W)
            store4(dst + x, weight8(load4(src + x), a, b, sh));
    }
}

/* offset format: saturating byte add or subtract of cache_a */
template <int W, int S, bool SUB>
static inline void offset_rows(uint8_t *dst, int ds, const uint8_t *src, int ss, const ovra_weight_t *w, int h)
{
    // cache_a is read as 16 equal bytes holding the size of the offset, not as 16-bit scales as in
    // weight_rows.
    const __m128i o = loada(w->cache_a);
    // SUB is fixed at compile time. Saturation does the clamping: 250 + 10 gives 255 and 5 - 10
    // gives 0.
    auto op = [&](__m128i v) { return SUB ? _mm_subs_epu8(v, o) : _mm_adds_epu8(v, o); };
    for (int y = 0; y < h; y++, dst += ds, src += ss)
    {
        int x = 0;
        if (S == 16)
            for (; x + 16 <= W; x += 16)
                storeu(dst + x, op(loadu(src + x)));
        for (; x + 8 <= W; x += 8)
            store8(dst + x, op(load8(src + x)));
        if (x + 4 <= W)
            store4(dst + x, op(load4(src + x)));
    }
}

/* every weighting kernel processes two rows per step: an odd height also
 * writes the row below */
#define WEIGHT_FN(name, body)                                                                             \
    static void name(uint8_t *dst, int ds, const uint8_t *src, int ss, const ovra_weight_t *w, int h)    \
    {                                                                                                    \
        body(dst, ds, src, ss, w, (h + 1) & ~1);                                                         \
    }
// The parentheses around the template name keep its comma from splitting the macro argument. The
// height is rounded up to even, so 5 rows become 6 and both source and destination need the extra
// one.
WEIGHT_FN(mc_weight_w4_mmx2, (weight_rows<4, 8>))
WEIGHT_FN(mc_weight_w8_mmx2, (weight_rows<8, 8>))
WEIGHT_FN(mc_weight_w12_mmx2, (weight_rows<12, 8>))
WEIGHT_FN(mc_weight_w16_mmx2, (weight_rows<16, 8>))
WEIGHT_FN(mc_weight_w20_mmx2, (weight_rows<20, 8>))
WEIGHT_FN(mc_weight_w8_sse2, (weight_rows<8, 16>))
WEIGHT_FN(mc_weight_w16_sse2, (weight_rows<16, 16>))
WEIGHT_FN(mc_weight_w20_sse2, (weight_rows<20, 16>))
WEIGHT_FN(mc_offset_add_w4_mmx2, (offset_rows<4, 8, false>))
WEIGHT_FN(mc_offset_add_w8_mmx2, (offset_rows<8, 8, false>))
WEIGHT_FN(mc_offset_add_w12_mmx2, (offset_rows<12, 8, false>))
WEIGHT_FN(mc_offset_add_w16_mmx2, (offset_rows<16, 8, false>))
WEIGHT_FN(mc_offset_add_w20_mmx2, (offset_rows<20, 8, false>))
WEIGHT_FN(mc_offset_sub_w4_mmx2, (offset_rows<4, 8, true>))
WEIGHT_FN(mc_offset_sub_w8_mmx2, (offset_rows<8, 8, true>))
WEIGHT_FN(mc_offset_sub_w12_mmx2, (offset_rows<12, 8, true>))
WEIGHT_FN(mc_offset_sub_w16_mmx2, (offset_rows<16, 8, true>))
WEIGHT_FN(mc_offset_sub_w20_mmx2, (offset_rows<20, 8, true>))
WEIGHT_FN(mc_offset_add_w16_sse2, (offset_rows<16, 16, false>))
WEIGHT_FN(mc_offset_add_w20_sse2, (offset_rows<20, 16, false>))
WEIGHT_FN(mc_offset_sub_w16_sse2, (offset_rows<16, 16, true>))
WEIGHT_FN(mc_offset_sub_w20_sse2, (offset_rows<20, 16, true>))

/* the SSSE3 weighting kernels live with the other SSSE3 forms */
void mc_weight_w4_ssse3(uint8_t *, int, const uint8_t *, int, const ovra_weight_t *, int);
void mc_weight_w8_ssse3(uint8_t *, int, const uint8_t *, int, const ovra_weight_t *, int);
void mc_weight_w16_ssse3(uint8_t *, int, const uint8_t *, int, const ovra_weight_t *, int);
void mc_weight_w20_ssse3(uint8_t *, int, const uint8_t *, int, const ovra_weight_t *, int);

// Indexed by width >> 2. Entry 0 serves widths below 4 with the 4-wide kernel, which writes 4
// bytes per row all the same.
const ovra_weight_fn_t mc_weight_table_mmx2[OVRA_WEIGHT_CLASSES] = {
    mc_weight_w4_mmx2, mc_weight_w4_mmx2, mc_weight_w8_mmx2, mc_weight_w12_mmx2, mc_weight_w16_mmx2, mc_weight_w20_mmx2,
};
// The offset tables have the same index layout as the scale tables, so a caller can use
// weightfn[width >> 2] without knowing which kind was chosen.
const ovra_weight_fn_t mc_offset_add_table_mmx2[OVRA_WEIGHT_CLASSES] = {
    mc_offset_add_w4_mmx2,  mc_offset_add_w4_mmx2,  mc_offset_add_w8_mmx2,
    mc_offset_add_w12_mmx2, mc_offset_add_w16_mmx2, mc_offset_add_w20_mmx2,
};
const ovra_weight_fn_t mc_offset_sub_table_mmx2[OVRA_WEIGHT_CLASSES] = {
    mc_offset_sub_w4_mmx2,  mc_offset_sub_w4_mmx2,  mc_offset_sub_w8_mmx2,
    mc_offset_sub_w12_mmx2, mc_offset_sub_w16_mmx2, mc_offset_sub_w20_mmx2,
};
// Width 12 goes to the 16-wide kernel and so writes 4 bytes past the block in each row. Width 4
// stays with the MMX2 form.
const ovra_weight_fn_t mc_weight_table_sse2[OVRA_WEIGHT_CLASSES] = {
    mc_weight_w4_mmx2, mc_weight_w4_mmx2, mc_weight_w8_sse2, mc_weight_w16_sse2, mc_weight_w16_sse2, mc_weight_w20_sse2,
};
// Widths 4 and 8 stay with the MMX2 forms; the 16-byte step is used from width 12 upwards, where
// 12 again writes 16 bytes.
const ovra_weight_fn_t mc_offset_add_table_sse2[OVRA_WEIGHT_CLASSES] = {
    mc_offset_add_w4_mmx2,  mc_offset_add_w4_mmx2,  mc_offset_add_w8_mmx2,
    mc_offset_add_w16_sse2, mc_offset_add_w16_sse2, mc_offset_add_w20_sse2,
};
const ovra_weight_fn_t mc_offset_sub_table_sse2[OVRA_WEIGHT_CLASSES] = {
    mc_offset_sub_w4_mmx2,  mc_offset_sub_w4_mmx2,  mc_offset_sub_w8_mmx2,
    mc_offset_sub_w16_sse2, mc_offset_sub_w16_sse2, mc_offset_sub_w20_sse2,
};
// To be used with the constants of mc_weight_cache_setup_ssse3; those of the MMX2 setup have
// another scaling. There is no offset table at this level, as pure offsets are served by the add
// and subtract tables.
const ovra_weight_fn_t mc_weight_table_ssse3[OVRA_WEIGHT_CLASSES] = {
    mc_weight_w4_ssse3, mc_weight_w4_ssse3, mc_weight_w8_ssse3, mc_weight_w16_ssse3, mc_weight_w16_ssse3,
    mc_weight_w20_ssse3,
};

// Hands over the address of each weighting kernel and table together with its name. It has to sit
// here because most of these kernels are static and cannot be named elsewhere; a new kernel or
// table needs its own entry.
void ovra_mc_register_weight_names(void)
{
// The stringizing operator makes the registered name match the identifier. The cast lets functions
// and tables go through the same call.
#define REG(f) ovra_kernel_register((const void *)(f), #f)
    REG(mc_weight_w4_mmx2); REG(mc_weight_w8_mmx2); REG(mc_weight_w12_mmx2); REG(mc_weight_w16_mmx2);
    REG(mc_weight_w20_mmx2); REG(mc_weight_w8_sse2); REG(mc_weight_w16_sse2); REG(mc_weight_w20_sse2);
    REG(mc_weight_w4_ssse3); REG(mc_weight_w8_ssse3); REG(mc_weight_w16_ssse3); REG(mc_weight_w20_ssse3);
    REG(mc_offset_add_w4_mmx2); REG(mc_offset_add_w8_mmx2); REG(mc_offset_add_w12_mmx2);
    REG(mc_offset_add_w16_mmx2); REG(mc_offset_add_w20_mmx2); REG(mc_offset_sub_w4_mmx2);
    REG(mc_offset_sub_w8_mmx2); REG(mc_offset_sub_w12_mmx2); REG(mc_offset_sub_w16_mmx2);
    REG(mc_offset_sub_w20_mmx2); REG(mc_offset_add_w16_sse2); REG(mc_offset_add_w20_sse2);
    REG(mc_offset_sub_w16_sse2); REG(mc_offset_sub_w20_sse2);
    REG(mc_weight_table_mmx2); REG(mc_offset_add_table_mmx2); REG(mc_offset_sub_table_mmx2);
    REG(mc_weight_table_sse2); REG(mc_offset_add_table_sse2); REG(mc_offset_sub_table_sse2);
    REG(mc_weight_table_ssse3);
#undef REG
}

/* A scale of 2^denom is a pure offset: saturating byte add or subtract. */
static bool weight_cache_offset(ovra_encoder_t *h, ovra_weight_t *w)
{
    // A denominator of 5 with scale 32 multiplies by exactly one, which leaves the offset. On
    // false, w has not been changed and the caller fills it in.
    if (w->i_scale != 1 << w->i_denom)
        return false;
    // The sign is carried by the choice of table, since the bytes hold the absolute value: an
    // offset of -5 selects subtraction of 5.
    w->weightfn = w->i_offset < 0 ? h->mc.offset_sub_table : h->mc.offset_add_table;
    // Filled byte by byte, because offset_rows treats the array as packed bytes.
    memset(w->cache_a, abs(w->i_offset), sizeof(w->cache_a));
    return true;
}

void mc_weight_cache_setup_mmx2(ovra_encoder_t *h, ovra_weight_t *w)
{
    // Must come first: a pure offset uses cache_a in another format, which the loop below would
    // overwrite.
    if (weight_cache_offset(h, w))
        return;
    w->weightfn = h->mc.weight_table;
    // Half of the divisor; a denominator of 0 needs no rounding, and the shift by -1 must not be
    // evaluated.
    const int round = w->i_denom ? 1 << (w->i_denom - 1) : 0;
    for (int i = 0; i < 8; i++)
    {
        w->cache_a[i] = (int16_t)w->i_scale;
        // The scaled offset has its low i_denom bits clear and round fits into them, so OR acts as
        // addition, for negative offsets too: -96 | 16 is -80. Multiplying avoids shifting a
        // negative number left.
        w->cache_b[i] = (int16_t)(round | (w->i_offset * (1 << w->i_denom)));
    }
}

// Prepares the constants for the SSSE3 kernels. The scale is brought to a common denominator of
// 256 and the offset stays unscaled.
void mc_weight_cache_setup_ssse3(ovra_encoder_t *h, ovra_weight_t *w)
{
    if (weight_cache_offset(h, w))
        return;
    w->weightfn = h->mc.weight_table;
    for (int i = 0; i < 8; i++)
    {
        // Scale 40 with denominator 5 becomes 40 * 8 = 320, and 320 / 256 equals 40 / 32. The
        // denominator must not exceed 8, or the shift count would be negative.
        w->cache_a[i] = (int16_t)(w->i_scale * (1 << (8 - w->i_denom)));
        w->cache_b[i] = (int16_t)w->i_offset;
    }
}

/* ---- chroma ---------------------------------------------------------------------- */

/* one row of N (4 or 8) outputs of ((8 - d) * a + d * b + 4) >> 3 */
template <int N>
static inline void chroma_1d_row(uint8_t *dst, const uint8_t *a, const uint8_t *b, __m128i c0, __m128i c1)
{
    const __m128i z = _mm_setzero_si128();
    __m128i va = N == 8 ? load8(a) : load4(a), vb = N == 8 ? load8(b) : load4(b);
    // c0 and c1 hold 8 - d and d. For d = 3, a = 10 and b = 20 the sum is 50 + 60, and (110 + 4)
    // >> 3 = 14.
    __m128i x = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(va, z), c0), _mm_mullo_epi16(_mm_unpacklo_epi8(vb, z), c1));
    x = _mm_srli_epi16(_mm_add_epi16(x, _mm_set1_epi16(4)), 3);
    x = _mm_packus_epi16(x, x);
    if (N == 8)
        store8(dst, x);
    else
        store4(dst, x);
}

/* N (4 or 8) outputs of the four-product formula */
template <int N>
static inline __m128i chroma_2d(const uint8_t *s, const uint8_t *t, __m128i cA, __m128i cB, __m128i cC, __m128i cD)
{
    const __m128i z = _mm_setzero_si128();
    auto ld = [](const uint8_t *p) { return N == 8 ? load8(p) : load4(p); };
    // s is the upper row and t the lower one; each is read again one column to the right, so N + 1
    // samples per row must be readable.
    __m128i x = _mm_mullo_epi16(_mm_unpacklo_epi8(ld(s), z), cA);
    x = _mm_add_epi16(x, _mm_mullo_epi16(_mm_unpacklo_epi8(ld(s + 1), z), cB));
    x = _mm_add_epi16(x, _mm_mullo_epi16(_mm_unpacklo_epi8(ld(t), z), cC));
    x = _mm_add_epi16(x, _mm_mullo_epi16(_mm_unpacklo_epi8(ld(t + 1), z), cD));
    // The four weights add up to 64, so the sum is at most 255 * 64 + 32 = 16352 and stays within
    // 16 bits.
    x = _mm_srli_epi16(_mm_add_epi16(x, _mm_set1_epi16(32)), 6);
    return _mm_packus_epi16(x, x);
}

void mc_chroma_mmx2(OVRA_MC_CHROMA_ARGS)
{
    // The low three bits are the fraction in eighths and the rest is whole samples, rounded down:
    // mvx = -3 means column -1 with fraction 5.
    const int dx = mvx & 7, dy = mvy & 7;
    src += (intptr_t)(mvy >> 3) * i_src_stride + (mvx >> 3);
    // With one fraction at 0 two of the four weights vanish, and the formula reduces exactly to
    // two products with divisor 8.
    if (!dx || !dy)
    {
        /* one-dimensional: the next row (dx = 0) or the next column */
        const int d = dx | dy;
        // The step leads to the neighbour in the direction that has a fraction. If both are 0, the
        // next row is still loaded but has weight 0, and (8a + 4) >> 3 returns the sample itself.
        const intptr_t step = dx ? 1 : i_src_stride;
        const __m128i c0 = _mm_set1_epi16((int16_t)(8 - d)), c1 = _mm_set1_epi16((int16_t)d);
        for (int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride)
        {
            // Every width other than 8 takes the 4-wide form, so width 2 writes 4 bytes per row.
            if (i_width == 8)
                chroma_1d_row<8>(dst, src, src + step, c0, c1);
            else
                chroma_1d_row<4>(dst, src, src + step, c0, c1);
        }
        return;
    }
    // Each weight is the area opposite its sample: dx = 2 and dy = 4 give 24, 8, 24 and 8,
    // together 64.
    const __m128i cA = _mm_set1_epi16((int16_t)((8 - dx) * (8 - dy))), cB = _mm_set1_epi16((int16_t)(dx * (8 - dy)));
    const __m128i cC = _mm_set1_epi16((int16_t)((8 - dx) * dy)), cD = _mm_set1_epi16((int16_t)(dx * dy));
    /* passes of 4 columns: width 8 takes two, widths 2 and 4 one */
    for (int x = 0; x < i_width; x += 4)
    {
        // Columns are done in strips of four over the full height, so both pointers restart at the
        // top for each strip.
        const uint8_t *s = src + x;
        uint8_t *d = dst + x;
        for (int y = 0; y < i_height; y++, d += i_dst_stride, s += i_src_stride)
            store4(d, chroma_2d<4>(s, s + i_src_stride, cA, cB, cC, cD));
    }
}

void mc_chroma_sse2(OVRA_MC_CHROMA_ARGS)
{
    const int dx = mvx & 7, dy = mvy & 7;
    // Has to come before src is moved, as the called function applies the whole-sample part of the
    // vector itself.
    if (i_width <= 4)
    {
        mc_chroma_mmx2(dst, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height);
        return;
    }
    src += (intptr_t)(mvy >> 3) * i_src_stride + (mvx >> 3);
    // No separate one-dimensional path is needed: with dx = 0, cB and cD are 0 and the rest is the
    // two-product formula scaled by 8, which rounds to the same values.
    const __m128i cA = _mm_set1_epi16((int16_t)((8 - dx) * (8 - dy))), cB = _mm_set1_epi16((int16_t)(dx * (8 - dy)));
    const __m128i cC = _mm_set1_epi16((int16_t)((8 - dx) * dy)), cD = _mm_set1_epi16((int16_t)(dx * dy));
    // Writes 8 samples per row whatever the width, which by now is more than 4.
    for (int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride)
        store8(dst, chroma_2d<8>(src, src + i_src_stride, cA, cB, cC, cD));
}

/* ---- memory ---------------------------------------------------------------------- */

/* copies from the end backwards in whole steps of STEP bytes (32 or 64),
 * after a 16-byte piece (and, with 64-byte steps, a 32-byte piece) that
 * makes the rest a multiple of the step */
template <int STEP>
static inline void *memcpy_back(void *dst, const void *src, size_t n)
{
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    // With 64-byte steps and n = 112 the pieces are 16 bytes at 96, 32 bytes at 64 and one step at
    // 0. Pointers must be 16-byte aligned and n a multiple of 16, which keeps d + n aligned
    // throughout.
    if (n & 16)
    {
        n -= 16;
        storea(d + n, loada(s + n));
    }
    if (STEP == 64 && (n & 32))
    {
        n -= 32;
        storea(d + n, loada(s + n));
        storea(d + n + 16, loada(s + n + 16));
    }
    // Ends only when n reaches exactly 0, so the pieces above must have left a multiple of STEP.
    // For n = 0 nothing is copied.
    while (n)
    {
        n -= STEP;
        for (int k = 0; k < STEP; k += 16)
            storea(d + n + k, loada(s + n + k));
    }
    return dst;
}

void *memcpy_aligned_mmx(void *dst, const void *src, size_t n)
{
    // Steps of 32 bytes; a remaining 16-byte piece is the one special case.
    return memcpy_back<32>(dst, src, n);
}

void *memcpy_aligned_sse2(void *dst, const void *src, size_t n)
{
    return memcpy_back<64>(dst, src, n);
}

/* clears whole steps of STEP bytes until n is covered */
template <int STEP>
static inline void memzero_steps(void *dst, size_t n)
{
    uint8_t *d = (uint8_t *)dst;
    const __m128i z = _mm_setzero_si128();
    // The last step is not shortened: with 64-byte steps, n = 100 clears 128 bytes. The buffer
    // must be 16-byte aligned and extend to the next multiple of STEP.
    for (size_t i = 0; i < n; i += STEP)
        for (int k = 0; k < STEP; k += 16)
            storea(d + i + k, z);
}

void memzero_aligned_mmx(void *dst, size_t n)
{
    memzero_steps<64>(dst, n);
}

void memzero_aligned_sse2(void *dst, size_t n)
{
    // Clears in steps of 128 bytes, so the size of the buffer has to allow for twice the rounding
    // of the MMX form.
    memzero_steps<128>(dst, n);
}

void prefetch_fenc_mmx2(const uint8_t *pix_y, int i_stride_y, const uint8_t *pix_uv, int i_stride_uv, int i_mb_x)
{
    // Fetches 64 bytes ahead, four rows per macroblock. The low two bits of i_mb_x choose rows 0,
    // 4, 8 or 12, so four neighbouring macroblocks together cover 16 rows.
    const uint8_t *y = pix_y + (i_mb_x & 3) * 4 * (intptr_t)i_stride_y + 64;
    for (int k = 0; k < 4; k++)
        _mm_prefetch((const char *)(y + k * (intptr_t)i_stride_y), _MM_HINT_T0);
    // Two chroma rows per call. Masking with 6 gives rows 0, 0, 2, 2, 4, 4, 6, 6 for eight
    // neighbouring macroblocks, so each pair is asked for twice.
    const uint8_t *uv = pix_uv + (i_mb_x & 6) * (intptr_t)i_stride_uv + 64;
    _mm_prefetch((const char *)uv, _MM_HINT_T0);
    _mm_prefetch((const char *)(uv + i_stride_uv), _MM_HINT_T0);
}

void prefetch_ref_mmx2(const uint8_t *pix, int i_stride, int i_parity)
{
    // One call fetches eight rows: a non-zero parity takes rows 0-7 and zero takes rows 8-15, so
    // two calls with opposite parity cover a 16-row block.
    const uint8_t *p = pix + 64 + (i_parity ? 0 : 8 * (intptr_t)i_stride);
    for (int k = 0; k < 8; k++)
        _mm_prefetch((const char *)(p + k * (intptr_t)i_stride), _MM_HINT_T0);
}

/* rows of w16 bytes (a multiple of 16): 64 bytes per step with a
 * non-temporal prefetch ahead and non-temporal stores where the destination
 * allows them, then 16-byte steps; ends with a store fence */
static void plane_copy_core_mmx2(uint8_t *dst, int ds, const uint8_t *src, int ss, int w16, int h)
{
    // OR combines the low bits of address and stride, so nt is set only if every row starts at a
    // multiple of 16. Streaming stores fault on other addresses.
    const bool nt = (((uintptr_t)dst | (uintptr_t)(intptr_t)ds) & 15) == 0;
    for (int y = 0; y < h; y++, dst += ds, src += ss)
    {
        int x = 0;
        for (; x + 64 <= w16; x += 64)
        {
            // The hint reaches 256 bytes ahead and may point past the row; a prefetch does not
            // fault.
            _mm_prefetch((const char *)(src + x + 256), _MM_HINT_NTA);
            __m128i a = loadu(src + x), b = loadu(src + x + 16), c = loadu(src + x + 32), d = loadu(src + x + 48);
            if (nt)
            {
                _mm_stream_si128((__m128i *)(dst + x), a);
                _mm_stream_si128((__m128i *)(dst + x + 16), b);
                _mm_stream_si128((__m128i *)(dst + x + 32), c);
                _mm_stream_si128((__m128i *)(dst + x + 48), d);
            }
            else
            {
                storeu(dst + x, a);
                storeu(dst + x + 16, b);
                storeu(dst + x + 32, c);
                storeu(dst + x + 48, d);
            }
        }
        // Up to three 16-byte steps remain: for w16 = 304 there are four 64-byte steps and then 48
        // bytes.
        for (; x < w16; x += 16)
            storeu(dst + x, loadu(src + x));
    }
    // Streaming stores are weakly ordered; the fence makes them visible before any later store.
    _mm_sfence();
}

void plane_copy_mmx2(uint8_t *dst, int ds, const uint8_t *src, int ss, int w, int h)
{
    // Narrow planes are copied row by row with the exact width, so nothing outside them is
    // touched.
    if (w < 256)
    {
        for (int y = 0; y < h; y++, dst += ds, src += ss)
            memcpy(dst, src, w);
        return;
    }
    // A width of 300 becomes 304, so the core reads and writes up to 15 bytes beyond the width in
    // each row it handles.
    const int w16 = (w + 15) & ~15;
    /* the source row at the highest address is copied exactly w bytes */
    if (ss > 0)
    {
        // With a positive stride the last row is the highest in memory. The overrun of the earlier
        // rows is followed by further rows of the plane, while that of the last one could leave
        // the buffer.
        plane_copy_core_mmx2(dst, ds, src, ss, w16, h - 1);
        memcpy(dst + (intptr_t)(h - 1) * ds, src + (intptr_t)(h - 1) * ss, w);
    }
    else
    {
        // With a negative or zero stride the first row takes that role. The core then starts at
        // row 1; for h = 1 it gets no rows.
        memcpy(dst, src, w);
        plane_copy_core_mmx2(dst + ds, ds, src + ss, ss, w16, h - 1);
    }
}

/* ---- integral images --------------------------------------------------------------- */

void integral_init8v_mmx(uint16_t *sum8, int stride)
{
    // Subtracts the entry from the one 8 rows below, in place. The 16-bit values wrap, but the
    // difference is still right modulo 65536. stride should be a multiple of 4, as a partial block
    // would run into the next row.
    for (int x = 0; x < stride; x += 4)
        store8(sum8 + x, _mm_sub_epi16(load8(sum8 + x + 8 * stride), load8(sum8 + x)));
}

void integral_init8v_sse2(uint16_t *sum8, int stride)
{
    // Same difference in blocks of 8, so stride should be a multiple of 8.
    for (int x = 0; x < stride; x += 8)
        storeu(sum8 + x, _mm_sub_epi16(loadu(sum8 + x + 8 * stride), loadu(sum8 + x)));
}

/* From the row end to its start in blocks of 4, keeping the block to the
 * right (not yet rewritten) in a register. */
void integral_init4v_mmx(uint16_t *sum8, uint16_t *sum4, int stride)
{
    // For the last block of the row, the x + 4 neighbours are the first four values of the next
    // row.
    __m128i right = load8(sum8 + stride);
    for (int x = stride - 4; x >= 0; x -= 4)
    {
        __m128i cur = load8(sum8 + x);
        // sum4 gets the difference over 4 rows. It needs the old sum8 value, which is held in cur.
        store8(sum4 + x, _mm_sub_epi16(load8(sum8 + x + 4 * stride), cur));
        __m128i v = _mm_add_epi16(load8(sum8 + x + 8 * stride), load8(sum8 + x + 8 * stride + 4));
        // sum8 combines two neighbouring columns over 8 rows: the entries at x and x + 4 eight
        // rows down, minus the same two in this row.
        store8(sum8 + x, _mm_sub_epi16(v, _mm_add_epi16(cur, right)));
        // The store above has just replaced this block in memory; the next block to the left needs
        // its old value as its x + 4 neighbour.
        right = cur;
    }
}

/* Upward in blocks of 8, reading the x + 4 neighbours before they are
 * rewritten. */
void integral_init4v_sse2(uint16_t *sum8, uint16_t *sum4, int stride)
{
    for (int x = 0; x < stride; x += 8)
    {
        // next overlaps the block that the store below rewrites, so it has to be loaded first. Its
        // upper four values belong to the following block, which is still unchanged.
        __m128i cur = loadu(sum8 + x), next = loadu(sum8 + x + 4);
        storeu(sum4 + x, _mm_sub_epi16(loadu(sum8 + x + 4 * stride), cur));
        __m128i v = _mm_add_epi16(loadu(sum8 + x + 8 * stride), loadu(sum8 + x + 8 * stride + 4));
        storeu(sum8 + x, _mm_sub_epi16(v, _mm_add_epi16(cur, next)));
    }
}

/* ---- half-resolution downscale ----------------------------------------------------- */

/* N outputs (8 or 16) of the four phases at column x of one output row. */
template <int N>
static inline void downscale_step(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, uint8_t *d0, uint8_t *dh,
                                  uint8_t *dv, uint8_t *dc, int x)
{
    const __m128i lo = _mm_set1_epi16(0x00FF);
    /* even and odd bytes of the 2N averaged samples from column 2x (and 2x + 1) */
    auto phases = [&](const uint8_t *a, const uint8_t *b, __m128i *even, __m128i *odd, __m128i *odd1) {
        // Two source columns feed one output column, so output x starts at source column 2x.
        const uint8_t *pa = a + 2 * x, *pb = b + 2 * x;
        // Vertical averages come first, v0 from column 2x and v1 from one column further right,
        // whose odd bytes supply columns 2x + 2, 2x + 4 and so on.
        __m128i v0 = _mm_avg_epu8(loadu(pa), loadu(pb));
        __m128i v1 = _mm_avg_epu8(loadu(pa + 1), loadu(pb + 1));
        __m128i w0 = v0, w1 = v1;
        // For N = 8 the second half just repeats the first, and the stores below take the low 8
        // bytes.
        if (N == 16)
        {
            w0 = _mm_avg_epu8(loadu(pa + 16), loadu(pb + 16));
            w1 = _mm_avg_epu8(loadu(pa + 17), loadu(pb + 17));
        }
        *even = _mm_packus_epi16(_mm_and_si128(v0, lo), _mm_and_si128(w0, lo));
        *odd = _mm_packus_epi16(_mm_srli_epi16(v0, 8), _mm_srli_epi16(w0, 8));
        *odd1 = _mm_packus_epi16(_mm_srli_epi16(v1, 8), _mm_srli_epi16(w1, 8));
    };
    __m128i e, o, o1;
    phases(r0, r1, &e, &o, &o1);
    // f0 pairs columns 2i and 2i + 1, fh pairs 2i + 1 and 2i + 2. Averaging in two stages rounds
    // up twice: a block of 0, 0, 0, 1 gives 1, so a single four-way average would not match.
    __m128i f0 = _mm_avg_epu8(e, o), fh = _mm_avg_epu8(o, o1);
    // The same from one row further down gives the vertical and the diagonal phase.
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

/* Rows from the last to the first, each from its right end in steps of N
 * outputs (a first 8-output step when the width is an odd multiple of 8). */
template <int N>
static inline void downscale(OVRA_MC_DOWNSCALE_ARGS)
{
    for (int y = i_height - 1; y >= 0; y--)
    {
        // Output row y starts at source row 2y and uses three rows, so the last output row reads
        // one row beyond the first 2 * i_height.
        const uint8_t *r0 = src + 2 * (intptr_t)y * i_src_stride, *r1 = r0 + i_src_stride, *r2 = r1 + i_src_stride;
        intptr_t o = (intptr_t)y * i_dst_stride;
        int x = i_width;
        // Width 24 takes 8 outputs at x = 16 and then 16 outputs at x = 0. This leaves a multiple
        // of 16 for the loop.
        if (N == 16 && (x & 8))
        {
            x -= 8;
            downscale_step<8>(r0, r1, r2, dst0 + o, dst_h + o, dst_v + o, dst_c + o, x);
        }
        // x must reach exactly 0, which requires a width that is a multiple of 8; with another
        // width the last step would start left of the row.
        while (x > 0)
        {
            x -= N;
            downscale_step<N>(r0, r1, r2, dst0 + o, dst_h + o, dst_v + o, dst_c + o, x);
        }
    }
}

void lowres_downscale_mmx2(OVRA_MC_DOWNSCALE_ARGS)
{
    downscale<8>(src, dst0, dst_h, dst_v, dst_c, i_src_stride, i_dst_stride, i_width, i_height);
}

void lowres_downscale_sse2(OVRA_MC_DOWNSCALE_ARGS)
{
    downscale<16>(src, dst0, dst_h, dst_v, dst_c, i_src_stride, i_dst_stride, i_width, i_height);
}

/* ---- macroblock tree --------------------------------------------------------------- */

static inline void mbtree4(int32_t *dst, const uint16_t *prop, const uint16_t *intra, const uint16_t *inter,
                           const uint16_t *invq)
{
    const __m128i z = _mm_setzero_si128();
    __m128i vi = load8(intra), vq = load8(invq);
    /* the exact unsigned 32-bit product from its low and high halves */
    __m128i prod = _mm_unpacklo_epi16(_mm_mullo_epi16(vi, vq), _mm_mulhi_epu16(vi, vq));
    // Incoming amount plus the intra cost scaled by invq / 256 with rounding. Even the largest
    // product plus 128 fits in unsigned 32 bits, and after the shift the sum is small enough for
    // signed conversion.
    __m128i amount = _mm_add_epi32(_mm_srli_epi32(_mm_add_epi32(prod, _mm_set1_epi32(128)), 8),
                                   _mm_unpacklo_epi16(load8(prop), z));
    __m128i i32 = _mm_unpacklo_epi16(vi, z);
    // Signed, as the inter cost may exceed the intra cost.
    __m128i diff = _mm_sub_epi32(i32, _mm_unpacklo_epi16(load8(inter), z));
    // Amount times (intra - inter) / intra. With prop = 100, intra = 400, inter = 100 and invq =
    // 256, the amount is 500 and the result 500 * 300 / 400 = 375. Multiplying before dividing
    // fixes the float rounding, so the order matters.
    __m128 r = _mm_mul_ps(_mm_cvtepi32_ps(amount), _mm_cvtepi32_ps(diff));
    r = _mm_div_ps(r, _mm_cvtepi32_ps(i32));
    /* a block without intra cost propagates nothing */
    __m128i res = _mm_andnot_si128(_mm_cmpeq_epi32(i32, z), _mm_cvttps_epi32(r));
    // An aligned store of four results, so dst must be 16-byte aligned.
    storea(dst, res);
}

void mbtree_propagate_cost_sse2(OVRA_MC_MBTREE_ARGS)
{
    int i = 0;
    // Full groups of four read the inputs directly; i then marks the start of the remainder.
    for (; i + 4 <= len; i += 4)
        mbtree4(dst + i, propagate_in + i, intra_costs + i, inter_costs + i, inv_qscales + i);
    if (i < len)
    {
        /* the last partial step from copies, so no input is read past len */
        OVRA_ALIGNED_16(uint16_t t[4][4]) = {};
        // Unfilled places stay zero from the initializer, and a zero intra cost makes mbtree4
        // return 0 for them.
        for (int k = 0; i + k < len; k++)
        {
            t[0][k] = propagate_in[i + k];
            t[1][k] = intra_costs[i + k];
            t[2][k] = inter_costs[i + k];
            t[3][k] = inv_qscales[i + k];
        }
        // Still stores four results: for len = 6, dst[6] and dst[7] are set to 0, so dst needs
        // room up to the next multiple of four.
        mbtree4(dst + i, t[0], t[1], t[2], t[3]);
    }
}
