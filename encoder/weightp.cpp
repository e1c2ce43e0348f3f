/*
 * weightp.cpp: explicit luma weights of P frames.
 *
 * A fade is coded best as a scaled and offset copy of its reference.  The
 * scale is guessed from the ratio of the two frames' deviations and the
 * offset from their means; the guess is kept when it scores better than no
 * weight on the half-resolution planes, against the reference moved by the
 * frame's lowres vectors.
 */
#include "common/common.h"
#include "encoder/weightp.h"
#include "encoder/lowres.h"

#include <math.h>

/* Border of the padded half-resolution planes, in pixels and lines. */
static const int lowres_pad = 32;

// Each var result packs a block's pixel sum in the low 32 bits and its sum of squares in the high
// 32. The pixel count n matches what was summed only when width and height are multiples of 16.
void ovra_slicetype_plane_stats(ovra_encoder_t *h, ovra_frame_t *frame)
{
    const int i_stride = frame->i_stride[0];
    const int i_width = frame->i_width[0];
    const int i_lines = frame->i_lines[0];
    uint32_t i_sum = 0;
    uint64_t i_sqr = 0;
    for (int y = 0; y < i_lines / 16; y++)
        for (int x = 0; x < i_width; x += 16)
        {
            uint64_t v = h->pixel.var[PIXEL_16x16](frame->plane[0] + (intptr_t)16 * y * i_stride + x, i_stride);
            i_sum += (uint32_t)v;
            i_sqr += v >> 32;
        }
    const uint64_t n = (uint64_t)i_width * i_lines;
    frame->i_luma_sum = (int)i_sum;
    // This is the total squared deviation, not divided by n. With 128 pixels of 100 and 128 of 110
    // the sum is 26880 and the squares 2828800, so 2828800 - 2822400 = 6400, or 25 per pixel. The
    // n / 2 rounds the division.
    frame->i_luma_ssd = (int64_t)(i_sqr - ((uint64_t)i_sum * i_sum + n / 2) / n);
}

uint8_t *ovra_slicetype_weight_ref_build(ovra_encoder_t *h, ovra_frame_t *fenc, ovra_frame_t *ref, uint8_t *buffer)
{
    (void)h;
    // The frame right after ref has d = 0. A first vector of 0x7FFF marks a distance without
    // vectors.
    const int d = fenc->i_input_number - ref->i_input_number - 1;
    if (d < 0 || d > h->param.i_bframes || fenc->half_mvs[0][d][0][0] == 0x7FFF)
        return ref->half[0];

    const int i_stride = fenc->i_stride_half;
    uint8_t *plane = buffer + (intptr_t)lowres_pad * i_stride + lowres_pad;
    // There is one vector per 8x8 block in raster order, in quarter pixels, hence the 4 * x: block
    // x = 16 with vector 6 gives 70, which is 17.5 pixels.
    const int16_t (*mvs)[2] = fenc->half_mvs[0][d];
    int i = 0;
    for (int y = 0; y < fenc->i_lines_half; y += 8)
        for (int x = 0; x < fenc->i_width_half; x += 8, i++)
            h->mc.mc_luma(plane + (intptr_t)y * i_stride + x, i_stride, ref->half, i_stride, mvs[i][0] + 4 * x,
                          mvs[i][1] + 4 * y, 8, 8, ovra_weight_off);
    return plane;
}

// Scores plane block by block against fenc's half-resolution picture. Both scores must come from
// the same plane to be comparable; fenc->intra_cost has to be filled beforehand.
unsigned ovra_slicetype_weight_cost(ovra_encoder_t *h, ovra_frame_t *fenc, const uint8_t *plane,
                                    const ovra_weight_t *w)
{
    const int i_stride = fenc->i_stride_half;
    OVRA_ALIGNED_16(uint8_t buf[8 * 16]);
    unsigned i_cost = 0;
    int i = 0;
    for (int y = 0; y < fenc->i_lines_half; y += 8)
        for (int x = 0; x < fenc->i_width_half; x += 8, i++)
        {
            const intptr_t off = (intptr_t)y * i_stride + x;
            int c;
            if (w)
            {
                w->weightfn[8 >> 2](buf, 16, plane + off, i_stride, w, 8);
                c = h->pixel.mb_cmp[PIXEL_8x8](fenc->half[0] + off, i_stride, buf, 16);
            }
            else
                c = h->pixel.mb_cmp[PIXEL_8x8](fenc->half[0] + off, i_stride, plane + off, i_stride);
            // A block that intra coding predicts better counts with its intra cost, so it cannot
            // sway the choice of weight.
            i_cost += (unsigned)OVRA_MIN(c, (int)fenc->intra_cost[i]);
        }
    if (w)
    {
        // Without a fixed slice count it is the macroblock count divided by the limit, rounded up:
        // 3600 with a limit of 1000 gives 4.
        int i_slices = h->param.i_slices ? h->param.i_slices
                       : h->param.i_slice_max_mbs
                           ? (h->mb.i_mb_count + h->param.i_slice_max_mbs - 1) / h->param.i_slice_max_mbs
                           : 1;
        // The weight is charged once per slice, so more slices demand a larger gain.
        i_cost += (unsigned)(2 * i_slices *
                             (5 + ovra_bs_size_ue((uint32_t)w->i_denom) + ovra_bs_size_se(w->i_scale) +
                              ovra_bs_size_se(w->i_offset)));
    }
    return i_cost;
}

// The identity weight; it is set first, so every early return of the analysis leaves it in place.
static void weight_off(ovra_weight_t *w)
{
    w->i_denom = 0;
    w->i_scale = 1;
    w->i_offset = 0;
    w->weightfn = NULL;
}

void ovra_slicetype_weights_analyse(ovra_encoder_t *h, ovra_frame_t *fenc, ovra_frame_t *ref, int b_lookahead)
{
    ovra_weight_t *weight = &fenc->weights[0][0];
    weight_off(weight);

    const float fenc_dev = roundf(sqrtf((float)fenc->i_luma_ssd));
    const float ref_dev = roundf(sqrtf((float)ref->i_luma_ssd));
    const float n = (float)fenc->i_width[0] * (float)fenc->i_lines[0];
    const float fenc_mean = (float)(uint32_t)fenc->i_luma_sum / n;
    const float ref_mean = (float)(uint32_t)ref->i_luma_sum / n;

    // A flat reference has deviation 0; the quotient is then infinite or NaN, the test fails and
    // the analysis goes on with scale 0.
    if (fabsf(ref_mean - fenc_mean) < 0.5f && fabsf(1.f - fenc_dev / ref_dev) < 1.f / 128)
        return;

    /* the guess: the ratio of the deviations with the largest denominator
     * that keeps the scale odd and below 128 */
    int i_scale = ref_dev ? (int)roundf(fenc_dev / ref_dev * 128) : 0;
    int i_denom = 7;
    // A ratio of 0.75 starts as 96 / 128 and is halved to 3 / 4, so scale 3 and denominator 2.
    while ((i_scale >= 128 || !(i_scale & 1)) && i_denom > 0)
    {
        i_denom--;
        i_scale >>= 1;
    }
    i_scale = OVRA_MIN(i_scale, 127);
    // With scale 3 / 4 and means 80.6 and 100 the difference is 5.6: the lookahead rounds it to 6,
    // otherwise 5 and 6 are both tried.
    int i_offset_search =
        (int)floorf(fenc_mean + 0.5f * b_lookahead - (float)i_scale * ref_mean / (float)(1 << i_denom));
    // The upper limit is 126 because the loop may add 1.
    i_offset_search = ovra_clip3(i_offset_search, -128, 126);

    if (!fenc->b_intra_cost_done)
    {
        ovra_mb_analysis_t a;
        ovra_slicetype_lowres_me_init(h, &a);
        ovra_slicetype_frame_cost(h, &a, &fenc, 0, 0, 0, 0);
    }

    uint8_t *buffer = h->mb.weighted_plane_buf[0];
    const uint8_t *plane = ovra_slicetype_weight_ref_build(h, fenc, ref, buffer);
    const unsigned i_orig = ovra_slicetype_weight_cost(h, fenc, plane, NULL);
    // Nothing can beat a zero cost, and it is the divisor of the ratios below.
    if (!i_orig)
        return;

    unsigned i_best = i_orig;
    int i_best_offset = 0;
    int b_found = 0;
    ovra_weight_t w;
    memset((void *)&w, 0, sizeof(w));
    w.i_scale = i_scale;
    w.i_denom = i_denom;
    for (int i_offset = i_offset_search; i_offset <= i_offset_search + !b_lookahead; i_offset++)
    {
        w.i_offset = i_offset;
        // Needed before each scoring: w starts zeroed, and the cost function calls through
        // w.weightfn.
        h->mc.weight_cache_setup(h, &w);
        unsigned i_cost = ovra_slicetype_weight_cost(h, fenc, plane, &w);
        if (i_cost < i_best)
        {
            i_best = i_cost;
            i_best_offset = i_offset;
            b_found = 1;
        }
    }

    // A gain of less than 0.2 percent is dropped, as is a weight that changes nothing.
    if (!b_found || (!i_best_offset && i_scale == 1 << i_denom) || (float)i_best / (float)i_orig > 0.998f)
        return;

    weight->i_scale = i_scale;
    weight->i_denom = i_denom;
    weight->i_offset = i_best_offset;
    h->mc.weight_cache_setup(h, weight);

    if (h->param.analyse.i_weightp == -1)
    {
        const int d = fenc->i_input_number - ref->i_input_number - 1;
        if (d >= 0 && d < OVRA_FRAME_DIST_MAX)
            fenc->weighted_cost_ratio[d] = (float)i_best / (float)i_orig;
    }

    if (b_lookahead)
    {
        const int i_stride = ref->i_stride_half;
        // This overwrites the motion-compensated plane in buffer. The source is ref's unmoved
        // plane with its border, so vectors that point outside the picture read weighted pixels
        // too.
        ovra_weight_plane(h, buffer, i_stride, ref->alloc_half[0], i_stride, ref->i_width_half + 2 * lowres_pad,
                          ref->i_lines_half + 2 * lowres_pad, weight);
        fenc->weighted_luma[0] = buffer + (intptr_t)lowres_pad * i_stride + lowres_pad;
    }
}
