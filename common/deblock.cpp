/* deblock.cpp: deblocking edge kernels (portable forms) and their table. */
#include "common/common.h"
#include "common/x86/deblock.h"

/* Every filter reads the samples of a line before it changes any of them.
 * xstride steps across the edge (from p0 to q0), ystride from one line to
 * the next. */

static inline int deblock_abs(int x)
{
    return x < 0 ? -x : x;
}

/* The three tests that decide whether a line is filtered at all. */
static inline int deblock_line_passes(int p1, int p0, int q0, int q1, int alpha, int beta)
{
    // The comparisons are strict, so a zero alpha or beta would reject the line. With alpha 15 a
    // step of 10 across the edge passes; with alpha 10 it does not and is left alone as picture
    // content.
    return deblock_abs(p0 - q0) < alpha && deblock_abs(p1 - p0) < beta && deblock_abs(q1 - q0) < beta;
}

// Filters 16 luma lines in four segments of four; tc0[i] bounds how far segment i may move a
// sample. The wrappers below just choose the strides: xstride is the row stride for a horizontal
// edge and 1 for a vertical one.
static void deblock_luma_core(uint8_t *pix, int xstride, int ystride, int alpha, int beta, const int8_t *tc0)
{
    for (int i = 0; i < 4; i++)
    {
        if (tc0[i] < 0)
        {
            // A skipped segment still has to move pix past its four lines, or the later segments
            // would be filtered in the wrong place.
            pix += 4 * ystride;
            continue;
        }
        for (int d = 0; d < 4; d++, pix += ystride)
        {
            int p2 = pix[-3 * xstride];
            int p1 = pix[-2 * xstride];
            int p0 = pix[-1 * xstride];
            int q0 = pix[0];
            int q1 = pix[1 * xstride];
            int q2 = pix[2 * xstride];
            if (!deblock_line_passes(p1, p0, q0, q1, alpha, beta))
                continue;
            int tc = tc0[i];
            // A flat p side (p2 close to p0) gets p1 adjusted as well and widens the bound of the
            // edge samples by one; the q side does the same below. With tc0 = 1 and both sides
            // flat, tc ends at 3.
            if (deblock_abs(p2 - p0) < beta)
            {
                // The bound is tc0 itself, not the growing tc. For p2 = p1 = p0 = 60 and q0 = 70
                // the target is (60 + 65) >> 1 = 62, and tc0 = 1 holds p1 to 61. No clip to 8 bits
                // is needed, since p1 moves towards a value within 0..255 and cannot pass it.
                pix[-2 * xstride] = (uint8_t)(p1 + ovra_clip3(((p2 + ((p0 + q0 + 1) >> 1)) >> 1) - p1, -tc0[i], tc0[i]));
                tc++;
            }
            if (deblock_abs(q2 - q0) < beta)
            {
                pix[1 * xstride] = (uint8_t)(q1 + ovra_clip3(((q2 + ((p0 + q0 + 1) >> 1)) >> 1) - q1, -tc0[i], tc0[i]));
                tc++;
            }
            // p0 and q0 move by the same amount in opposite directions. For p1 = p0 = 60 and q0 =
            // q1 = 70 the step is (40 - 10 + 4) >> 3 = 4; tc = 3 cuts it to 3, giving 63 and 67.
            // The sum can leave 0..255, hence the clipped stores.
            int delta = ovra_clip3((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
            pix[-1 * xstride] = ovra_clip_uint8(p0 + delta);
            pix[0] = ovra_clip_uint8(q0 - delta);
        }
    }
}

static void deblock_luma_v(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    deblock_luma_core(pix, stride, 1, alpha, beta, tc0);
}

static void deblock_luma_h(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    deblock_luma_core(pix, 1, stride, alpha, beta, tc0);
}

static void deblock_chroma_core(uint8_t *pix, int xstride, int ystride, int alpha, int beta, const int8_t *tc0)
{
    for (int i = 0; i < 4; i++)
    {
        int tc = tc0[i];
        // Zero is skipped here although the luma filter runs with it, because a chroma value
        // already has one added: a tC0 of 0 arrives as 1.
        if (tc <= 0)
        {
            pix += 2 * ystride;
            continue;
        }
        for (int d = 0; d < 2; d++, pix += ystride)
        {
            int p1 = pix[-2 * xstride];
            int p0 = pix[-1 * xstride];
            int q0 = pix[0];
            int q1 = pix[1 * xstride];
            if (!deblock_line_passes(p1, p0, q0, q1, alpha, beta))
                continue;
            int delta = ovra_clip3((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
            pix[-1 * xstride] = ovra_clip_uint8(p0 + delta);
            pix[0] = ovra_clip_uint8(q0 - delta);
        }
    }
}

static void deblock_chroma_v(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    deblock_chroma_core(pix, stride, 1, alpha, beta, tc0);
}

static void deblock_chroma_h(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc0)
{
    deblock_chroma_core(pix, 1, stride, alpha, beta, tc0);
}

// Up to three samples change on either side and p3 and q3 are read, so four samples must exist on
// both sides of the edge.
static void deblock_luma_intra_core(uint8_t *pix, int xstride, int ystride, int alpha, int beta)
{
    for (int d = 0; d < 16; d++, pix += ystride)
    {
        int p2 = pix[-3 * xstride];
        int p1 = pix[-2 * xstride];
        int p0 = pix[-1 * xstride];
        int q0 = pix[0];
        int q1 = pix[1 * xstride];
        int q2 = pix[2 * xstride];
        if (!deblock_line_passes(p1, p0, q0, q1, alpha, beta))
            continue;
        // A second, tighter step test: alpha = 40 gives a limit of 12. Only below it is a flat
        // side smoothed over three samples; otherwise the edge sample alone changes. The weights
        // of each sum add up to its divisor, so the results stay within 0..255 without clipping.
        if (deblock_abs(p0 - q0) < ((alpha >> 2) + 2))
        {
            if (deblock_abs(p2 - p0) < beta)
            {
                int p3 = pix[-4 * xstride];
                pix[-1 * xstride] = (uint8_t)((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
                pix[-2 * xstride] = (uint8_t)((p2 + p1 + p0 + q0 + 2) >> 2);
                pix[-3 * xstride] = (uint8_t)((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
            }
            else
                pix[-1 * xstride] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
            if (deblock_abs(q2 - q0) < beta)
            {
                int q3 = pix[3 * xstride];
                pix[0] = (uint8_t)((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
                pix[1 * xstride] = (uint8_t)((p0 + q0 + q1 + q2 + 2) >> 2);
                pix[2 * xstride] = (uint8_t)((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
            }
            else
                pix[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
        }
        else
        {
            pix[-1 * xstride] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
            pix[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
        }
    }
}

static void deblock_luma_intra_v(uint8_t *pix, int stride, int alpha, int beta)
{
    deblock_luma_intra_core(pix, stride, 1, alpha, beta);
}

static void deblock_luma_intra_h(uint8_t *pix, int stride, int alpha, int beta)
{
    deblock_luma_intra_core(pix, 1, stride, alpha, beta);
}

static void deblock_chroma_intra_core(uint8_t *pix, int xstride, int ystride, int alpha, int beta)
{
    for (int d = 0; d < 8; d++, pix += ystride)
    {
        int p1 = pix[-2 * xstride];
        int p0 = pix[-1 * xstride];
        int q0 = pix[0];
        int q1 = pix[1 * xstride];
        if (!deblock_line_passes(p1, p0, q0, q1, alpha, beta))
            continue;
        // For p1 = p0 = 60 and q0 = q1 = 70 this gives 252 >> 2 = 63 and, below, 272 >> 2 = 68.
        // Both use the values read before the first store.
        pix[-1 * xstride] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
        pix[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

static void deblock_chroma_intra_v(uint8_t *pix, int stride, int alpha, int beta)
{
    deblock_chroma_intra_core(pix, stride, 1, alpha, beta);
}

static void deblock_chroma_intra_h(uint8_t *pix, int stride, int alpha, int beta)
{
    deblock_chroma_intra_core(pix, 1, stride, alpha, beta);
}

void ovra_deblock_init(uint32_t cpu, ovra_deblock_functions_t *pf)
{
    OVRA_SET_KERNEL(pf->deblock_luma_v, deblock_luma_v);
    OVRA_SET_KERNEL(pf->deblock_luma_h, deblock_luma_h);
    OVRA_SET_KERNEL(pf->deblock_chroma_v, deblock_chroma_v);
    OVRA_SET_KERNEL(pf->deblock_chroma_h, deblock_chroma_h);
    OVRA_SET_KERNEL(pf->deblock_luma_intra_v, deblock_luma_intra_v);
    OVRA_SET_KERNEL(pf->deblock_luma_intra_h, deblock_luma_intra_h);
    OVRA_SET_KERNEL(pf->deblock_chroma_intra_v, deblock_chroma_intra_v);
    OVRA_SET_KERNEL(pf->deblock_chroma_intra_h, deblock_chroma_intra_h);

    /* ---- SIMD rungs ----------------------------------------------------- */
    if (!(cpu & OVRA_CPU_MMXEXT))
        return;
    OVRA_SET_KERNEL(pf->deblock_chroma_v, deblock_chroma_v_mmx2);
    OVRA_SET_KERNEL(pf->deblock_chroma_h, deblock_chroma_h_mmx2);
    OVRA_SET_KERNEL(pf->deblock_chroma_intra_v, deblock_chroma_intra_v_mmx2);
    OVRA_SET_KERNEL(pf->deblock_chroma_intra_h, deblock_chroma_intra_h_mmx2);

    // These forms also depend on the MMXEXT test, which returns earlier. With the slow-stack flag
    // set, luma stays on the portable forms while chroma keeps the MMX ones.
    if ((cpu & OVRA_CPU_SSE2) && !(cpu & OVRA_CPU_SLOW_MOD4_STACK))
    {
        OVRA_SET_KERNEL(pf->deblock_luma_v, deblock_luma_v_sse2);
        OVRA_SET_KERNEL(pf->deblock_luma_h, deblock_luma_h_sse2);
        OVRA_SET_KERNEL(pf->deblock_luma_intra_v, deblock_luma_intra_v_sse2);
        OVRA_SET_KERNEL(pf->deblock_luma_intra_h, deblock_luma_intra_h_sse2);
    }
}
