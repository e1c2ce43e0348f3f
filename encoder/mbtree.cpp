/*
 * mbtree.cpp: the macroblock tree over the frames of the lookahead.
 *
 * Walking from the last frame of the lookahead back to the first, every
 * macroblock hands the part of its information that its references supply
 * (its intra cost less its inter cost, as a share of the intra cost, times
 * what it passes on itself) to the macroblocks its vector points at.  A
 * macroblock that much is inherited from gets a lower QP.
 */
#include "common/common.h"
#include "encoder/lowres.h"

#include <vector>


// The sum is formed in 64 bits and capped at 65535, so a macroblock that many others inherit from
// stays at the maximum instead of wrapping to a small cost: 65000 plus 1000 stores 65535.
static inline void add_saturated(uint16_t *dst, int64_t amount)
{
    *dst = (uint16_t)OVRA_MIN((int64_t)*dst + amount, (int64_t)0xffff);
}

// Passes on what frame b has collected to frames p0 and p1. The costs, vectors and list choices
// for exactly this p0, p1 and b must already be in the frame, and b's own sums must be complete,
// since later additions to them would not travel further. p0 must differ from p1, which is a
// divisor below.
void ovra_slicetype_mbtree_propagate(ovra_encoder_t *h, ovra_frame_t **frames, int p0, int p1, int b,
                                     int b_referenced)
{
    ovra_frame_t *fenc = frames[b];
    uint16_t *ref_costs[2] = { frames[p0]->propagate_cost, frames[p1]->propagate_cost };
    // Position of b between its references in 1/256 units; the nearer reference gets the larger
    // share. With p0 0, p1 3 and b 1 this is 257 / 3 = 85, giving weights 43 and 21 out of 64.
    const int dist_scale_factor = ((b - p0) * 256 + (p1 - p0) / 2) / (p1 - p0);
    const int bipred_weights[2] = { h->param.analyse.b_weightb ? 64 - (dist_scale_factor >> 2) : 32,
                                    h->param.analyse.b_weightb ? dist_scale_factor >> 2 : 32 };
    // Vectors are stored by distance less one, so a frame that is its own p0 or p1 has none for
    // that list; its list choices must then never name that list.
    const int16_t (*mvs[2])[2] = { b != p0 ? fenc->half_mvs[0][b - p0 - 1] : NULL,
                                   b != p1 ? fenc->half_mvs[1][p1 - b - 1] : NULL };
    const uint16_t *inter_costs = fenc->half_costs[b - p0][p1 - b];
    const uint8_t *inter_types = fenc->half_inter_types[b - p0][p1 - b];
    const int i_mb_width = h->mb.i_mb_width, i_mb_height = h->mb.i_mb_height;
    uint16_t *propagate_cost = fenc->propagate_cost;

    /* a frame nobody references inherits nothing: one cleared row serves */
    if (!b_referenced)
        memset(propagate_cost, 0, (size_t)i_mb_width * sizeof(uint16_t));

    std::vector<int32_t> amounts((size_t)i_mb_width + 3);
    for (int y = 0; y < i_mb_height; y++)
    {
        const int i_row = y * i_mb_width;
        h->mc.mbtree_propagate_cost(amounts.data(), propagate_cost + (b_referenced ? i_row : 0),
                                    fenc->intra_cost + i_row, inter_costs + i_row, fenc->inv_qscale_factor + i_row,
                                    i_mb_width);
        for (int x = 0; x < i_mb_width; x++)
        {
            const int64_t i_amount = amounts[x];
            if (i_amount <= 0)
                continue;
            const int i_mb_xy = i_row + x;
            // Four macroblocks share a byte, two bits each: macroblock 6 is in byte 1 at shift 4.
            // Bit 0 means list 0, bit 1 list 1, and 3 both.
            const int lists_used = (inter_types[i_mb_xy >> 2] >> (2 * (i_mb_xy & 3))) & 3;
            for (int l = 0; l < 2; l++)
            {
                if (!(lists_used & (1 << l)))
                    continue;
                /* the amounts reach 2^24 and the weights 2^10: 64-bit */
                const int64_t i_list_amount =
                    lists_used == 3 ? (i_amount * bipred_weights[l] + 32) >> 6 : i_amount;
                const int16_t *mv = mvs[l][i_mb_xy];
                // Equals the general path, whose weights would be 1024, 0, 0, 0, without the
                // position tests.
                if (!mv[0] && !mv[1])
                {
                    add_saturated(&ref_costs[l][i_mb_xy], i_list_amount);
                    continue;
                }
                // A macroblock spans 32 vector units. The shift rounds down, so the remainder is
                // never negative: -5 gives macroblock -1 and remainder 27, which splits 5 to 27
                // between columns x - 1 and x.
                const int tx = x + (mv[0] >> 5), ty = y + (mv[1] >> 5);
                const int fx = mv[0] & 31, fy = mv[1] & 31;
                const int weights[4] = { (32 - fx) * (32 - fy), fx * (32 - fy), (32 - fx) * fy, fx * fy };
                for (int k = 0; k < 4; k++)
                {
                    const int cx = tx + (k & 1), cy = ty + (k >> 1);
                    // The share that falls outside the picture is dropped, not moved to the edge.
                    if (cx < 0 || cx >= i_mb_width || cy < 0 || cy >= i_mb_height)
                        continue;
                    add_saturated(&ref_costs[l][cx + cy * i_mb_width], (i_list_amount * weights[k] + 512) >> 10);
                }
            }
        }
    }

    if (h->param.rc.i_vbv_bufsize && b_referenced)
        ovra_slicetype_mbtree_finish(h, fenc, b == p1 ? b - p0 : 0);
}

// Lowers the QP by the strength times log2 of (intra + inherited) / intra. With f_qcomp 0.6 the
// strength is 2, so inheriting three times the intra cost takes 4 off the adaptive quantisation
// offset.
void ovra_slicetype_mbtree_finish(ovra_encoder_t *h, ovra_frame_t *frame, int i_ref0_distance)
{
    float f_weightdelta = 0.f;
    if (i_ref0_distance > 0 && frame->weighted_cost_ratio[i_ref0_distance - 1] > 0)
        f_weightdelta = 1.f - frame->weighted_cost_ratio[i_ref0_distance - 1];
    const float f_strength = 5.0f * (1.0f - h->param.rc.f_qcomp);
    for (int i = 0; i < h->mb.i_mb_count; i++)
    {
        const uint32_t i_intra = (uint32_t)(((uint64_t)frame->intra_cost[i] * frame->inv_qscale_factor[i] + 128) >> 8);
        // A zero cost has no logarithm; the offset keeps its earlier value.
        if (!i_intra)
            continue;
        const float f_log2_ratio = ovra_log2(i_intra + frame->propagate_cost[i]) - ovra_log2(i_intra) + f_weightdelta;
        frame->qp_offset[i] = frame->qp_offset_aq[i] - f_strength * f_log2_ratio;
    }
}

void ovra_slicetype_mbtree(ovra_encoder_t *h, ovra_mb_analysis_t *a, ovra_frame_t **frames, int num_frames,
                           int b_keyframe)
{
    const size_t i_bytes = (size_t)h->mb.i_mb_count * sizeof(uint16_t);
    int idx = !b_keyframe;
    int last = num_frames - 1;
    int bframes = 0;

    if (b_keyframe)
        ovra_slicetype_frame_cost(h, a, frames, 0, 0, 0, 0);
    // Trailing B frames have no later reference here, so they take no part.
    while (last >= 1 && frames[last]->i_type == OVRA_TYPE_B)
        last--;
    if (last < idx)
        return;

    // Sums are only ever added to, so each frame is cleared before its first inheritor is handled.
    memset(frames[last]->propagate_cost, 0, i_bytes);
    for (int i = last - 1; i >= idx;)
    {
        int cur = i;
        while (cur > 0 && frames[cur]->i_type == OVRA_TYPE_B)
            cur--;
        if (cur < idx)
            break;

        ovra_slicetype_frame_cost(h, a, frames, cur, last, last, 0);
        memset(frames[cur]->propagate_cost, 0, i_bytes);
        bframes = last - cur - 1;
        if (h->param.i_b_pyramid && bframes > 1)
        {
            const int middle = cur + (bframes + 1) / 2;
            ovra_slicetype_frame_cost(h, a, frames, cur, last, middle, 0);
            memset(frames[middle]->propagate_cost, 0, i_bytes);
            // The outer B frames go first because they add to the middle one, which must be
            // complete before it passes its sums on.
            for (int j = last - 1; j > cur; j--)
            {
                if (j == middle)
                    continue;
                const int p0 = j > middle ? middle : cur;
                const int p1 = j < middle ? middle : last;
                ovra_slicetype_frame_cost(h, a, frames, p0, p1, j, 0);
                ovra_slicetype_mbtree_propagate(h, frames, p0, p1, j, 0);
            }
            ovra_slicetype_mbtree_propagate(h, frames, cur, last, middle, 1);
        }
        else
        {
            for (int j = last - 1; j > cur; j--)
            {
                ovra_slicetype_frame_cost(h, a, frames, cur, last, j, 0);
                ovra_slicetype_mbtree_propagate(h, frames, cur, last, j, 0);
            }
        }
        // Runs after the B frames, which have all added their shares to this frame by now.
        ovra_slicetype_mbtree_propagate(h, frames, cur, last, last, 1);
        last = cur;
        i = cur - 1;
    }

    /* the offsets come from the frame's intra costs: the walk above never
     * asked for them when the frame was no round's future reference, and
     * the arrays would hold what an earlier use of the frame left there */
    if (!frames[last]->b_intra_cost_done)
        ovra_slicetype_frame_cost(h, a, frames, last, last, last, 0);
    // The index doubles as the distance to frame 0; it is 0 for a keyframe, which gets no
    // weighting term.
    ovra_slicetype_mbtree_finish(h, frames[last], last);
    // The bframes value is that of the round nearest the start, so this is its middle B frame.
    // With VBV, propagation has already finished it.
    if (h->param.i_b_pyramid && bframes > 1 && !h->param.rc.i_vbv_bufsize)
        ovra_slicetype_mbtree_finish(h, frames[last + (bframes + 1) / 2], 0);
}
