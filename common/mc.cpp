/* mc.cpp: motion-compensation kernels (portable forms) and their table. */
#include "common/common.h"
#include "common/x86/mc.h"

// Builds predicted pixel blocks from reference planes and supplies the work around that:
// weighting, copies, half-pel interpolation, integral sums, downscaling and tree-cost propagation.
// Callers reach the static kernels through the function pointers that ovra_mc_init stores, so a
// kernel's signature has to match its slot. The planes written by hpel_filter are the H, V and C
// inputs of mc_luma and get_ref, which lets a quarter-pel sample cost a single average of two
// planes. Weighting hangs on one pointer: weight_cache_setup fills weightfn, and the luma kernels
// test it. The integral kernels work in pairs, a horizontal pass over the rows first and the
// matching vertical pass afterwards.
const ovra_weight_t ovra_weight_off[3] = {};

/* ---- bi-prediction averages ------------------------------------------------ */

static inline void pixel_avg(uint8_t *dst, int i_dst_stride, const uint8_t *src1, int i_src1_stride,
                             const uint8_t *src2, int i_src2_stride, int i_width, int i_height)
{
    // The +1 rounds halves up, so 1 and 2 average to 2. Two 8-bit inputs cannot average above 255,
    // hence no clipping.
    for (int y = 0; y < i_height; y++, dst += i_dst_stride, src1 += i_src1_stride, src2 += i_src2_stride)
        for (int x = 0; x < i_width; x++)
            dst[x] = (uint8_t)((src1[x] + src2[x] + 1) >> 1);
}

static inline void mc_avg_weight(uint8_t *dst, int i_dst_stride, const uint8_t *src1, int i_src1_stride,
                                 const uint8_t *src2, int i_src2_stride, int i_width, int i_height, int w)
{
    // The two weights add up to 64, which the shift by 6 divides out again. One of them may be
    // negative or exceed 64, so the result can leave the pixel range and needs the clip: w = 127
    // with samples 255 and 0 gives (32385 + 32) >> 6 = 506, stored as 255.
    const int w2 = 64 - w;
    for (int y = 0; y < i_height; y++, dst += i_dst_stride, src1 += i_src1_stride, src2 += i_src2_stride)
        for (int x = 0; x < i_width; x++)
            dst[x] = ovra_clip_uint8((src1[x] * w + src2[x] * w2 + 32) >> 6);
}

// Fixes the block size at compile time so that the function fits an avg slot, which passes no
// width or height. The branch for weight 32 changes speed, not results: (32a + 32b + 32) >> 6
// equals (a + b + 1) >> 1.
#define MC_AVG(W, H)                                                                                      \
    static void mc_avg_##W##x##H(uint8_t *dst, int i_dst_stride, const uint8_t *src1, int i_src1_stride, \
                                 const uint8_t *src2, int i_src2_stride, int i_weight)                    \
    {                                                                                                     \
        if (i_weight == 32)                                                                               \
            pixel_avg(dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, W, H);                 \
        else                                                                                              \
            mc_avg_weight(dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, W, H, i_weight);   \
    }

MC_AVG(16, 16)
MC_AVG(16, 8)
MC_AVG(8, 16)
MC_AVG(8, 8)
MC_AVG(8, 4)
MC_AVG(4, 8)
MC_AVG(4, 4)
MC_AVG(4, 2)
MC_AVG(2, 4)
MC_AVG(2, 2)

/* ---- explicit weighting ------------------------------------------------------ */

/* The general-width weighting the luma prediction applies itself. */
static void mc_weight(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride,
                      const ovra_weight_t *weight, int i_width, int i_height)
{
    const int denom = weight->i_denom;
    const int scale = weight->i_scale;
    const int offset = weight->i_offset;
    // A denominator of 0 needs its own path, because the rounding term would otherwise shift by
    // -1, which is undefined.
    if (denom >= 1)
    {
        // Half the divisor, so the shift rounds to nearest. The offset is added after the shift
        // and therefore counts in whole pixel steps: denom 5, scale 40, offset 3 and sample 100
        // give (4000 + 16) >> 5 = 125, then 128.
        const int round = 1 << (denom - 1);
        for (int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride)
            for (int x = 0; x < i_width; x++)
                dst[x] = ovra_clip_uint8(((src[x] * scale + round) >> denom) + offset);
    }
    else
    {
        for (int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride)
            for (int x = 0; x < i_width; x++)
                dst[x] = ovra_clip_uint8(src[x] * scale + offset);
    }
}

// Binds the width so that the general routine fits ovra_weight_fn_t, which carries only a height.
// A caller picks the width through the table index instead.
#define MC_WEIGHT(W)                                                                             \
    static void mc_weight_w##W(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride, \
                               const ovra_weight_t *weight, int i_height)                       \
    {                                                                                            \
        mc_weight(dst, i_dst_stride, src, i_src_stride, weight, W, i_height);                    \
    }

MC_WEIGHT(2)
MC_WEIGHT(4)
MC_WEIGHT(8)
MC_WEIGHT(12)
MC_WEIGHT(16)
MC_WEIGHT(20)

/* The portable width-class table: entry width >> 2. */
static const ovra_weight_fn_t mc_weight_table[OVRA_WEIGHT_CLASSES] = {
    mc_weight_w2, mc_weight_w4, mc_weight_w8, mc_weight_w12, mc_weight_w16, mc_weight_w20,
};

static void mc_weight_cache_setup(ovra_encoder_t *h, ovra_weight_t *weight)
{
    // Takes whichever table is installed in h->mc, so ovra_mc_init has to have run on it. Setting
    // this pointer is what switches weighting on for mc_luma and get_ref. The prepared constants
    // stay untouched because mc_weight works from denominator, scale and offset directly.
    weight->weightfn = h->mc.weight_table;
}

/* ---- luma and chroma prediction ---------------------------------------------- */

/* Planes averaged for each quarter-pel position q = 4 * (mvy & 3) + (mvx & 3):
 * 0 full-pel, 1 H, 2 V, 3 C. */
static const uint8_t qpel_src1_plane[16] = { 0, 1, 1, 1, 0, 1, 1, 1, 2, 3, 3, 3, 0, 1, 1, 1 };
// Second plane of the average, read only when q & 5 is non-zero. For q = 5, a quarter step both
// ways, the pair is H and V. For q = 2, 8 and 10 the first table alone names the H, V or C plane.
static const uint8_t qpel_src2_plane[16] = { 0, 0, 0, 0, 2, 2, 3, 2, 2, 2, 3, 2, 2, 2, 3, 2 };

static void mc_luma(uint8_t *dst, int i_dst_stride, uint8_t *const src[4], int i_src_stride, int mvx, int mvy,
                    int i_width, int i_height, const ovra_weight_t *weight)
{
    const int q = ((mvy & 3) << 2) + (mvx & 3);
    // The arithmetic shift rounds towards minus infinity and so agrees with the & 3 above for
    // negative vectors: mvx = -3 gives column -1 and fraction 1, that is -1 + 1/4 = -3/4. The cast
    // makes the row product pointer-sized.
    const intptr_t offset = (intptr_t)(mvy >> 2) * i_src_stride + (mvx >> 2);
    // At a vertical fraction of 3/4 the nearer neighbour lies in the next row, so the first plane
    // is read one row down. For q = 12 this averages the V sample with the full-pel sample below
    // it.
    const uint8_t *src1 = src[qpel_src1_plane[q]] + offset + ((mvy & 3) == 3) * i_src_stride;

    // Bits 0 and 2 of q are the low bits of the two fractions, so this is true when either
    // component sits on an odd quarter. Otherwise the position exists ready-made in one plane.
    if (q & 5)
    {
        // The horizontal counterpart: at a fraction of 3/4 the second plane is read one column to
        // the right. For q = 3 that averages H with the next full-pel sample.
        const uint8_t *src2 = src[qpel_src2_plane[q]] + offset + ((mvx & 3) == 3);
        // The average is rounded and stored before weighting runs over it in place. Weighting the
        // two inputs separately would round differently. In-place use works because mc_weight
        // reads each sample before overwriting that same position.
        pixel_avg(dst, i_dst_stride, src1, i_src_stride, src2, i_src_stride, i_width, i_height);
        if (weight->weightfn)
            mc_weight(dst, i_dst_stride, dst, i_dst_stride, weight, i_width, i_height);
    }
    else if (weight->weightfn)
        mc_weight(dst, i_dst_stride, src1, i_src_stride, weight, i_width, i_height);
    else
        for (int y = 0; y < i_height; y++, dst += i_dst_stride, src1 += i_src_stride)
            memcpy(dst, src1, i_width);
}

static uint8_t *get_ref(uint8_t *dst, int *i_dst_stride, uint8_t *const src[4], int i_src_stride, int mvx,
                        int mvy, int i_width, int i_height, const ovra_weight_t *weight)
{
    // Plane choice and offsets repeat those in mc_luma. Keep the two in step, or the same vector
    // would give different samples depending on which slot is called.
    const int q = ((mvy & 3) << 2) + (mvx & 3);
    const intptr_t offset = (intptr_t)(mvy >> 2) * i_src_stride + (mvx >> 2);
    uint8_t *src1 = src[qpel_src1_plane[q]] + offset + ((mvy & 3) == 3) * i_src_stride;

    if (q & 5)
    {
        const uint8_t *src2 = src[qpel_src2_plane[q]] + offset + ((mvx & 3) == 3);
        pixel_avg(dst, *i_dst_stride, src1, i_src_stride, src2, i_src_stride, i_width, i_height);
        if (weight->weightfn)
            mc_weight(dst, *i_dst_stride, dst, *i_dst_stride, weight, i_width, i_height);
        // The block was built in dst, so the stride passed in still describes it and is left
        // alone.
        return dst;
    }
    if (weight->weightfn)
    {
        // Weighted samples go to dst because the reference plane is shared input and must keep its
        // unweighted content.
        mc_weight(dst, *i_dst_stride, src1, i_src_stride, weight, i_width, i_height);
        return dst;
    }
    *i_dst_stride = i_src_stride;
    // No pixels were copied and dst is untouched. The caller has to continue with the returned
    // pointer and the updated stride together, since combining either with the old value would
    // address the wrong rows.
    return src1;
}

static void mc_chroma(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride, int mvx, int mvy,
                      int i_width, int i_height)
{
    const int dx = mvx & 7;
    const int dy = mvy & 7;
    // Bilinear weights of the four surrounding samples. They add up to 64: dx = 2 and dy = 4 give
    // 24, 8, 24 and 8. The result is therefore at most (255 * 64 + 32) >> 6 = 255 and needs no
    // clip.
    const int cA = (8 - dx) * (8 - dy);
    const int cB = dx * (8 - dy);
    const int cC = (8 - dx) * dy;
    const int cD = dx * dy;

    src += (intptr_t)(mvy >> 3) * i_src_stride + (mvx >> 3);
    for (int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride)
    {
        // The row below and the column to the right are read even when their weights are 0, so a
        // whole-sample vector still needs both to be readable.
        const uint8_t *s = src, *t = src + i_src_stride;
        for (int x = 0; x < i_width; x++)
            dst[x] = (uint8_t)((cA * s[x] + cB * s[x + 1] + cC * t[x] + cD * t[x + 1] + 32) >> 6);
    }
}

/* ---- copies ---------------------------------------------------------------- */

static inline void mc_copy(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride, int i_width,
                           int i_height)
{
    // The strides are signed, so a negative one walks upwards. The width is converted to size_t
    // for memcpy and must not be negative, and source and destination rows must not overlap.
    for (int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride)
        memcpy(dst, src, i_width);
}

#define MC_COPY(W)                                                                                    \
    static void mc_copy_w##W(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride,    \
                             int i_height)                                                            \
    {                                                                                                 \
        mc_copy(dst, i_dst_stride, src, i_src_stride, W, i_height);                                   \
    }

MC_COPY(16)
MC_COPY(8)
MC_COPY(4)

static void plane_copy(uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride, int i_width,
                       int i_height)
{
    mc_copy(dst, i_dst_stride, src, i_src_stride, i_width, i_height);
}

// Empty, so that the slot can be called without testing for a hint-capable CPU.
static void prefetch_fenc(const uint8_t *, int, const uint8_t *, int, int)
{
}

static void prefetch_ref(const uint8_t *, int, int)
{
}

static void memzero_aligned(void *dst, size_t n)
{
    // Clears exactly n bytes. Other forms in this slot may clear further, so a buffer must not be
    // sized by this behaviour.
    memset(dst, 0, n);
}

/* ---- half-pel filter ------------------------------------------------------- */

/* The six-tap filter (1, -5, 20, 20, -5, 1) around p[0], p[d]. */
template <typename T>
static inline int tapfilter(const T *p, intptr_t d)
{
    // The step d picks the direction: 1 filters along a row, the stride filters down a column. The
    // taps add up to 32. With 8-bit input the result lies between -2550 and 10710, which is why it
    // can be kept in an int16_t.
    return p[-2 * d] + p[3 * d] - 5 * (p[-d] + p[2 * d]) + 20 * (p[0] + p[d]);
}

static void hpel_filter(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, const uint8_t *src, int i_stride,
                        int i_width, int i_height, int16_t *buf)
{
    for (int y = 0; y < i_height; y++)
    {
        // Runs two columns further left and three further right than the output, because the
        // second pass over buf reaches that far. These extra columns are also stored through
        // dst_v, so that plane needs writable margins on both sides.
        for (int x = -2; x < i_width + 3; x++)
        {
            int v = tapfilter(src + x, i_stride);
            dst_v[x] = ovra_clip_uint8((v + 16) >> 5);
            // Keeps the vertical result unrounded and unclipped for the C plane. Filtering dst_v
            // instead would round twice and lose the overshoot. The index shift of 2 puts column
            // -2 at buf[0].
            buf[x + 2] = (int16_t)v;
        }
        // Two passes scale by 32 * 32 = 1024, hence the shift by 10 with 512 as rounding. In a
        // flat area of 100, buf holds 3200 and the result is (102400 + 512) >> 10 = 100. This loop
        // must follow the one that fills buf for the same row.
        for (int x = 0; x < i_width; x++)
            dst_c[x] = ovra_clip_uint8((tapfilter(buf + 2 + x, 1) + 512) >> 10);
        for (int x = 0; x < i_width; x++)
            dst_h[x] = ovra_clip_uint8((tapfilter(src + x, 1) + 16) >> 5);
        dst_h += i_stride;
        dst_v += i_stride;
        dst_c += i_stride;
        src += i_stride;
    }
}

/* ---- integral images ------------------------------------------------------ */

static void integral_init4h(uint16_t *sum, const uint8_t *pix, int i_stride)
{
    // Sum of the first four pixels. The loop slides this window by adding the pixel that enters
    // and subtracting the one that leaves, so the cost per column does not depend on the window
    // width.
    int v = pix[0] + pix[1] + pix[2] + pix[3];
    // Stops four short of the stride because the last step reads pix[x + 4], which is then the
    // final pixel of the row.
    for (int x = 0; x < i_stride - 4; x++)
    {
        // Adds the total stored one row above, so rows must be processed from top to bottom and
        // the row before the first must already hold valid sums. Wrapping does no harm: later
        // steps take differences modulo 65536, and an 8x8 block sum is at most 64 * 255 = 16320.
        sum[x] = (uint16_t)(v + sum[x - i_stride]);
        v += pix[x + 4] - pix[x];
    }
}

static void integral_init8h(uint16_t *sum, const uint8_t *pix, int i_stride)
{
    int v = pix[0] + pix[1] + pix[2] + pix[3] + pix[4] + pix[5] + pix[6] + pix[7];
    // Same sliding scheme with eight pixels. The bound again keeps the last read, pix[x + 8],
    // inside the row.
    for (int x = 0; x < i_stride - 8; x++)
    {
        sum[x] = (uint16_t)(v + sum[x - i_stride]);
        v += pix[x + 8] - pix[x];
    }
}

static void integral_init4v(uint16_t *sum8, uint16_t *sum4, int i_stride)
{
    // Expects four-wide running sums from integral_init4h in sum8. Subtracting rows four apart
    // leaves the 4x4 block sums. This loop must come first, because the next one overwrites the
    // running sums it reads.
    for (int x = 0; x < i_stride - 8; x++)
        sum4[x] = (uint16_t)(sum8[x + 4 * i_stride] - sum8[x]);
    // Joins two four-wide windows, at x and x + 4, into an 8x8 sum in place. Going upwards in x
    // matters, since sum8[x + 4] must still be a running sum when it is read. For the same reason
    // the row eight below must not have been converted yet, so rows are converted from the top.
    for (int x = 0; x < i_stride - 8; x++)
        sum8[x] = (uint16_t)(sum8[x + 8 * i_stride] + sum8[x + 8 * i_stride + 4] - sum8[x] - sum8[x + 4]);
}

static void integral_init8v(uint16_t *sum8, int i_stride)
{
    // Here the windows are already eight wide, from integral_init8h, so one difference over eight
    // rows is enough. The rows below must still hold running sums.
    for (int x = 0; x < i_stride - 8; x++)
        sum8[x] = (uint16_t)(sum8[x + 8 * i_stride] - sum8[x]);
}

/* ---- half-resolution downscale ------------------------------------------------ */

static inline int avg2(int a, int b)
{
    return (a + b + 1) >> 1;
}

/* The vertical pairs first, then the two columns. */
static inline uint8_t avg4(int a, int b, int c, int d)
{
    // Rounding up at both levels makes the pairing matter: 0, 1, 0, 3 gives avg2(1, 2) = 2, while
    // pairing the first with the third and the second with the fourth gives avg2(0, 2) = 1.
    // Callers must keep the argument order for results to stay identical.
    return (uint8_t)avg2(avg2(a, b), avg2(c, d));
}

static void lowres_downscale(const uint8_t *src, uint8_t *dst0, uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c,
                             int i_src_stride, int i_dst_stride, int i_width, int i_height)
{
    for (int y = 0; y < i_height; y++)
    {
        const uint8_t *r0 = src;
        const uint8_t *r1 = r0 + i_src_stride;
        const uint8_t *r2 = r1 + i_src_stride;
        for (int x = 0; x < i_width; x++)
        {
            // Each output averages a 2x2 source block. The other three planes move that block by
            // one source column, one row, or both, which is half a sample at the reduced size.
            dst0[x] = avg4(r0[2 * x], r1[2 * x], r0[2 * x + 1], r1[2 * x + 1]);
            dst_h[x] = avg4(r0[2 * x + 1], r1[2 * x + 1], r0[2 * x + 2], r1[2 * x + 2]);
            dst_v[x] = avg4(r1[2 * x], r2[2 * x], r1[2 * x + 1], r2[2 * x + 1]);
            // For the last output column and row this touches source column 2 * i_width and source
            // row 2 * i_height, so the source needs one valid column and row beyond the area being
            // halved.
            dst_c[x] = avg4(r1[2 * x + 1], r2[2 * x + 1], r1[2 * x + 2], r2[2 * x + 2]);
        }
        src += 2 * i_src_stride;
        dst0 += i_dst_stride;
        dst_h += i_dst_stride;
        dst_v += i_dst_stride;
        dst_c += i_dst_stride;
    }
}

/* ---- macroblock-tree propagation -------------------------------------------- */

static void mbtree_propagate_cost(int32_t *dst, const uint16_t *propagate_in, const uint16_t *intra_costs,
                                  const uint16_t *inter_costs, const uint16_t *inv_qscales, int len)
{
    for (int i = 0; i < len; i++)
    {
        /* The product of two 16-bit values can exceed INT32_MAX; formed
         * unsigned it is exact (it stays below 2^32 - 128). */
        int amount = propagate_in[i] + (int)(((uint32_t)intra_costs[i] * inv_qscales[i] + 128) >> 8);
        // Worked example: incoming 100, intra 400, inter 100 and inverse scale 256 give an amount
        // of 100 + 400 = 500, of which 300/400 is passed on, so 375. An inter cost above the intra
        // cost yields a negative value. The 64-bit product below is needed because the amount
        // alone can pass 16 million.
        int intra = intra_costs[i];
        /* A block without intra cost has nothing to propagate. */
        dst[i] = intra ? (int32_t)((int64_t)amount * (intra - inter_costs[i]) / intra) : 0;
    }
}

/* ---- table setup ------------------------------------------------------------ */

void ovra_mc_init(uint32_t cpu, ovra_mc_functions_t *pf)
{
    // The portable forms go in before any flag is looked at, because the ladder further down can
    // return at each rung and leaves the remaining slots as they are.
    OVRA_SET_KERNEL(pf->mc_luma, mc_luma);
    OVRA_SET_KERNEL(pf->get_ref, get_ref);
    OVRA_SET_KERNEL(pf->mc_chroma, mc_chroma);

    OVRA_SET_KERNEL(pf->avg[PIXEL_16x16], mc_avg_16x16);
    OVRA_SET_KERNEL(pf->avg[PIXEL_16x8], mc_avg_16x8);
    OVRA_SET_KERNEL(pf->avg[PIXEL_8x16], mc_avg_8x16);
    OVRA_SET_KERNEL(pf->avg[PIXEL_8x8], mc_avg_8x8);
    OVRA_SET_KERNEL(pf->avg[PIXEL_8x4], mc_avg_8x4);
    OVRA_SET_KERNEL(pf->avg[PIXEL_4x8], mc_avg_4x8);
    OVRA_SET_KERNEL(pf->avg[PIXEL_4x4], mc_avg_4x4);
    OVRA_SET_KERNEL(pf->avg[PIXEL_4x2], mc_avg_4x2);
    OVRA_SET_KERNEL(pf->avg[PIXEL_2x4], mc_avg_2x4);
    OVRA_SET_KERNEL(pf->avg[PIXEL_2x2], mc_avg_2x2);

    // Cleared first because just three of these slots are assigned below. The others would
    // otherwise keep whatever the caller's memory held.
    for (int i = 0; i < OVRA_MC_COPY_SIZES; i++)
        pf->copy[i] = NULL;
    OVRA_SET_KERNEL(pf->copy[PIXEL_16x16], mc_copy_w16);
    OVRA_SET_KERNEL(pf->copy[PIXEL_8x8], mc_copy_w8);
    OVRA_SET_KERNEL(pf->copy[PIXEL_4x4], mc_copy_w4);
    OVRA_SET_KERNEL(pf->copy_16x16_unaligned, mc_copy_w16);

    OVRA_SET_KERNEL(pf->plane_copy, plane_copy);
    OVRA_SET_KERNEL(pf->hpel_filter, hpel_filter);
    OVRA_SET_KERNEL(pf->prefetch_fenc, prefetch_fenc);
    OVRA_SET_KERNEL(pf->prefetch_ref, prefetch_ref);
    OVRA_SET_KERNEL_NAMED(pf->memcpy_aligned, memcpy, "memcpy");
    OVRA_SET_KERNEL(pf->memzero_aligned, memzero_aligned);
    OVRA_SET_KERNEL(pf->integral_init4h, integral_init4h);
    OVRA_SET_KERNEL(pf->integral_init8h, integral_init8h);
    OVRA_SET_KERNEL(pf->integral_init4v, integral_init4v);
    OVRA_SET_KERNEL(pf->integral_init8v, integral_init8v);
    OVRA_SET_KERNEL(pf->lowres_downscale, lowres_downscale);

    /* the table's entries are named too, so a record's kernels can be told
     * apart */
    static const char *const weight_names[OVRA_WEIGHT_CLASSES] = {
        "mc_weight_w2", "mc_weight_w4", "mc_weight_w8", "mc_weight_w12", "mc_weight_w16", "mc_weight_w20",
    };
    // Names are matched by index, so weight_names must stay in the same order as mc_weight_table.
    for (int i = 0; i < OVRA_WEIGHT_CLASSES; i++)
        ovra_kernel_register((const void *)mc_weight_table[i], weight_names[i]);
    OVRA_SET_KERNEL_NAMED(pf->weight_table, mc_weight_table, "mc_weight_table");
    // A pure offset is the general formula with a scale of 2^denom, so the portable build needs no
    // separate kernels for adding or subtracting.
    OVRA_SET_KERNEL_NAMED(pf->offset_add_table, mc_weight_table, "mc_weight_table");
    OVRA_SET_KERNEL_NAMED(pf->offset_sub_table, mc_weight_table, "mc_weight_table");
    OVRA_SET_KERNEL(pf->weight_cache_setup, mc_weight_cache_setup);
    OVRA_SET_KERNEL(pf->mbtree_propagate_cost, mbtree_propagate_cost);

    /* ---- SIMD ladder: each stage runs only when its flag is set; a missing
     * flag ends the ladder, and a later installation wins ---------------- */
    if (!(cpu & OVRA_CPU_MMX))
        return;
    ovra_mc_register_weight_names();
    OVRA_SET_KERNEL(pf->copy[PIXEL_16x16], mc_copy_w16_mmx);
    OVRA_SET_KERNEL(pf->copy_16x16_unaligned, mc_copy_w16_mmx);
    OVRA_SET_KERNEL(pf->copy[PIXEL_8x8], mc_copy_w8_mmx);
    OVRA_SET_KERNEL(pf->copy[PIXEL_4x4], mc_copy_w4_mmx);
    OVRA_SET_KERNEL(pf->memcpy_aligned, memcpy_aligned_mmx);
    OVRA_SET_KERNEL(pf->memzero_aligned, memzero_aligned_mmx);
    OVRA_SET_KERNEL(pf->integral_init4v, integral_init4v_mmx);
    OVRA_SET_KERNEL(pf->integral_init8v, integral_init8v_mmx);

    if (!(cpu & OVRA_CPU_MMXEXT))
        return;
    OVRA_SET_KERNEL(pf->mc_luma, mc_luma_mmx2);
    OVRA_SET_KERNEL(pf->get_ref, get_ref_mmx2);
    OVRA_SET_KERNEL(pf->mc_chroma, mc_chroma_mmx2);
    // The tables change together with weight_cache_setup, because SIMD weighting kernels read
    // constants which that function prepares. Replacing one without the other could pair kernels
    // with constants in a different layout.
    pf->weight_table = mc_weight_table_mmx2;
    pf->offset_add_table = mc_offset_add_table_mmx2;
    pf->offset_sub_table = mc_offset_sub_table_mmx2;
    OVRA_SET_KERNEL(pf->weight_cache_setup, mc_weight_cache_setup_mmx2);
    /* PIXEL_2x4 and PIXEL_2x2 stay portable */
    OVRA_SET_KERNEL(pf->avg[PIXEL_16x16], mc_avg_16x16_mmx2);
    OVRA_SET_KERNEL(pf->avg[PIXEL_16x8], mc_avg_16x8_mmx2);
    OVRA_SET_KERNEL(pf->avg[PIXEL_8x16], mc_avg_8x16_mmx2);
    OVRA_SET_KERNEL(pf->avg[PIXEL_8x8], mc_avg_8x8_mmx2);
    OVRA_SET_KERNEL(pf->avg[PIXEL_8x4], mc_avg_8x4_mmx2);
    OVRA_SET_KERNEL(pf->avg[PIXEL_4x8], mc_avg_4x8_mmx2);
    OVRA_SET_KERNEL(pf->avg[PIXEL_4x4], mc_avg_4x4_mmx2);
    OVRA_SET_KERNEL(pf->avg[PIXEL_4x2], mc_avg_4x2_mmx2);
    OVRA_SET_KERNEL(pf->plane_copy, plane_copy_mmx2);
    OVRA_SET_KERNEL(pf->hpel_filter, hpel_filter_rows_mmx2);
    OVRA_SET_KERNEL(pf->lowres_downscale, lowres_downscale_mmx2);
    OVRA_SET_KERNEL(pf->prefetch_fenc, prefetch_fenc_mmx2);
    OVRA_SET_KERNEL(pf->prefetch_ref, prefetch_ref_mmx2);

    if (!(cpu & OVRA_CPU_SSE2))
        return;
    // This group is installed before the slow-SSE2 test, so such CPUs still receive these six
    // kernels and keep the earlier forms elsewhere.
    OVRA_SET_KERNEL(pf->memcpy_aligned, memcpy_aligned_sse2);
    OVRA_SET_KERNEL(pf->memzero_aligned, memzero_aligned_sse2);
    OVRA_SET_KERNEL(pf->integral_init4v, integral_init4v_sse2);
    OVRA_SET_KERNEL(pf->integral_init8v, integral_init8v_sse2);
    OVRA_SET_KERNEL(pf->hpel_filter, hpel_filter_rows_sse2);
    OVRA_SET_KERNEL(pf->mbtree_propagate_cost, mbtree_propagate_cost_sse2);

    /* SSE2Slow vetoes every later stage. */
    if (cpu & OVRA_CPU_SSE2SLOW)
        return;

    // The setup function from the previous stage stays in place here, so these tables run on the
    // constants it prepares.
    pf->weight_table = mc_weight_table_sse2;
    pf->offset_add_table = mc_offset_add_table_sse2;
    pf->offset_sub_table = mc_offset_sub_table_sse2;
    // From here the two 16x16 copy slots differ: copy_16x16_unaligned keeps the MMX form. Callers
    // must not treat them as interchangeable.
    OVRA_SET_KERNEL(pf->copy[PIXEL_16x16], mc_copy_w16_aligned_sse2);
    OVRA_SET_KERNEL(pf->avg[PIXEL_16x16], mc_avg_16x16_sse2);
    OVRA_SET_KERNEL(pf->avg[PIXEL_16x8], mc_avg_16x8_sse2);
    OVRA_SET_KERNEL(pf->avg[PIXEL_8x16], mc_avg_8x16_sse2);
    OVRA_SET_KERNEL(pf->avg[PIXEL_8x8], mc_avg_8x8_sse2);
    OVRA_SET_KERNEL(pf->avg[PIXEL_8x4], mc_avg_8x4_sse2);
    // Either branch replaces the row-based SSE2 filter chosen above. Without braces, the macro has
    // to expand to a single statement for the else to attach.
    if (cpu & OVRA_CPU_SSEMISALIGN)
        OVRA_SET_KERNEL(pf->hpel_filter, hpel_filter_rows_sse2_misalign);
    else
        OVRA_SET_KERNEL(pf->hpel_filter, hpel_filter_sse2);
    OVRA_SET_KERNEL(pf->lowres_downscale, lowres_downscale_sse2);
    OVRA_SET_KERNEL(pf->mc_chroma, mc_chroma_sse2);
    // At this stage the cache-line forms are considered only on CPUs with fast SSE2. The others
    // keep the MMXEXT luma kernels.
    if (cpu & OVRA_CPU_SSE2FAST)
    {
        OVRA_SET_KERNEL(pf->mc_luma, mc_luma_sse2);
        OVRA_SET_KERNEL(pf->get_ref, get_ref_sse2);
        if (cpu & OVRA_CPU_CACHE64)
        {
            OVRA_SET_KERNEL(pf->mc_luma, mc_luma_cache64_sse2);
            OVRA_SET_KERNEL(pf->get_ref, get_ref_cache64_sse2);
            /* this wins over the Cache64 form; mc_luma keeps its choice */
            if (cpu & OVRA_CPU_SSEMISALIGN)
                OVRA_SET_KERNEL(pf->get_ref, get_ref_sse2_misalign);
        }
    }

    if (!(cpu & OVRA_CPU_SSSE3))
        return;
    OVRA_SET_KERNEL(pf->avg[PIXEL_16x16], mc_avg_16x16_ssse3);
    OVRA_SET_KERNEL(pf->avg[PIXEL_16x8], mc_avg_16x8_ssse3);
    OVRA_SET_KERNEL(pf->avg[PIXEL_8x16], mc_avg_8x16_ssse3);
    OVRA_SET_KERNEL(pf->avg[PIXEL_8x8], mc_avg_8x8_ssse3);
    OVRA_SET_KERNEL(pf->avg[PIXEL_8x4], mc_avg_8x4_ssse3);
    OVRA_SET_KERNEL(pf->avg[PIXEL_4x8], mc_avg_4x8_ssse3);
    OVRA_SET_KERNEL(pf->avg[PIXEL_4x4], mc_avg_4x4_ssse3);
    OVRA_SET_KERNEL(pf->avg[PIXEL_4x2], mc_avg_4x2_ssse3);
    // Overrides both SSE2 choices above, including the misaligned one.
    OVRA_SET_KERNEL(pf->hpel_filter, hpel_filter_ssse3);
    OVRA_SET_KERNEL(pf->lowres_downscale, lowres_downscale_ssse3);
    OVRA_SET_KERNEL(pf->mc_chroma, mc_chroma_ssse3);
    // Unlike the SSE2 stage, this does not depend on the fast-SSE2 flag. Without the cache flag,
    // the luma kernels, the weight table and its setup stay as the earlier stages left them.
    if (cpu & OVRA_CPU_CACHE64)
    {
        OVRA_SET_KERNEL(pf->mc_chroma, mc_chroma_cache64_ssse3);
        OVRA_SET_KERNEL(pf->mc_luma, mc_luma_cache64_ssse3);
        OVRA_SET_KERNEL(pf->get_ref, get_ref_cache64_ssse3);
        OVRA_SET_KERNEL(pf->weight_cache_setup, mc_weight_cache_setup_ssse3);
        /* the SSSE3 constants pair with the SSSE3 weight table; the offset
         * tables stay SSE2 */
        pf->weight_table = mc_weight_table_ssse3;
    }
    if (cpu & OVRA_CPU_FASTSHUFFLE)
        OVRA_SET_KERNEL(pf->integral_init4v, integral_init4v_ssse3);
    // Reached only when SSSE3 is set as well, so an SSE4 flag on its own has no effect.
    if (cpu & OVRA_CPU_SSE4)
    {
        OVRA_SET_KERNEL(pf->integral_init4h, integral_init4h_sse4);
        OVRA_SET_KERNEL(pf->integral_init8h, integral_init8h_sse4);
    }
}
