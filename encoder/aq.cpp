/*
 * aq.cpp: adaptive quantisation, a QP offset per macroblock from its texture.
 *
 * Flat macroblocks, where coarse quantisation shows, get a lower QP and busy
 * ones a higher QP.  The offsets are computed once per input frame, before
 * the lookahead sees it; the lookahead weighs its costs by the matching
 * qscale factor and MB-tree starts from them.
 */
#include "common/common.h"
#include "encoder/ratecontrol.h"
#include "encoder/lowres.h"

#include <math.h>

// Each macroblock's energy is its variance summed over three planes, and the frame pass turns that
// into a QP offset. One mode maps energy through a fixed logarithmic curve in a single pass. The
// autovariance mode needs two passes, since its centre and strength come from frame-wide averages.
// Results go to the frame's offset arrays and, when present, its lowres qscale factors.
uint32_t ovra_ratecontrol_mb_energy(ovra_encoder_t *h, int mb_x, int mb_y, ovra_frame_t *frame)
{
    uint32_t energy = 0;
    for (int p = 0; p < 3; p++)
    {
        const int w = p ? 8 : 16;
        const int stride = frame->i_stride[p];
        intptr_t offset;
        int kernel_stride = stride;
        if (h->param.b_interlaced)
        {
            // Field macroblocks start from their pair's top: luma with mb_y 3 begins at row 33 and
            // takes every second row.
            offset = (intptr_t)w * (mb_x + (mb_y & ~1) * (intptr_t)stride) + (mb_y & 1) * (intptr_t)stride;
            kernel_stride = stride << 1;
        }
        else
            offset = (intptr_t)w * (mb_x + mb_y * (intptr_t)stride);
        uint64_t res = h->pixel.var[p ? PIXEL_8x8 : PIXEL_16x16](frame->plane[p] + offset, kernel_stride);
        uint32_t sum = (uint32_t)res;
        uint32_t sqr = (uint32_t)(res >> 32);
        // The variance is left unnormalised: the shift divides by 256 or 64 pixels. With 8-bit
        // samples, sum is at most 65280, whose square still fits 32 bits.
        energy += sqr - ((sum * sum) >> (p ? 6 : 8));
    }
    return energy;
}

void ovra_ratecontrol_aq_frame(ovra_encoder_t *h, ovra_frame_t *frame)
{
    const int mb_count = h->mb.i_mb_count;
    const int width = h->mb.i_mb_width, height = h->mb.i_mb_height;
    const float aq_strength = h->param.rc.f_aq_strength;
    const int b_lowres = h->frames.b_have_lowres && frame->inv_qscale_factor;

    if (!frame->qp_offset)
        return;
    // Neutral values must still be written, 256 being the factor for a zero offset.
    if (aq_strength == 0 || h->param.rc.i_aq_mode == OVRA_AQ_NONE)
    {
        memset(frame->qp_offset, 0, mb_count * sizeof(float));
        memset(frame->qp_offset_aq, 0, mb_count * sizeof(float));
        if (b_lowres)
            for (int i = 0; i < mb_count; i++)
                frame->inv_qscale_factor[i] = 256;
        return;
    }

    float strength, avg_adj = 0.f;
    if (h->param.rc.i_aq_mode == OVRA_AQ_AUTOVARIANCE)
    {
        float avg_adj_pow2 = 0.f;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
            {
                uint32_t energy = ovra_ratecontrol_mb_energy(h, x, y, frame);
                float qp_adj = powf((float)energy + 1, 0.125f);
                // The array holds raw adjustments until the second pass overwrites them.
                frame->qp_offset[x + y * width] = qp_adj;
                avg_adj += qp_adj;
                avg_adj_pow2 += qp_adj * qp_adj;
            }
        avg_adj /= mb_count;
        avg_adj_pow2 /= mb_count;
        // Strength needs the plain mean, so it is taken before the next line shifts avg_adj. Mean
        // 4 and mean square 18 give a centre of 3.5.
        strength = aq_strength * avg_adj;
        avg_adj = avg_adj - 0.5f * (avg_adj_pow2 - 14.f) / avg_adj;
    }
    else
        strength = aq_strength * 1.0397f;

    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
        {
            const int mb_xy = x + y * width;
            float qp_adj;
            if (h->param.rc.i_aq_mode == OVRA_AQ_AUTOVARIANCE)
                qp_adj = strength * (frame->qp_offset[mb_xy] - avg_adj);
            else
            {
                uint32_t energy = ovra_ratecontrol_mb_energy(h, x, y, frame);
                // Clamping to 1 keeps the logarithm finite; a flat block at strength 1 gets about
                // -15.
                qp_adj = strength * (ovra_log2(OVRA_MAX(energy, 1u)) - 14.427f);
            }
            frame->qp_offset[mb_xy] = frame->qp_offset_aq[mb_xy] = qp_adj;
            if (b_lowres)
                frame->inv_qscale_factor[mb_xy] = ovra_exp2fix8(qp_adj);
        }
}
