/*
 * lowres_rc.cpp: lowres costs as rate control and adaptive quantisation read them.
 *
 * The table forms of log2 and of the qscale factor 2^(-offset/6), the size
 * of the scoring area, the cost of a computed triple with a frame's QP
 * offsets applied, and the lookahead cost of the frame about to be coded.
 */
#include "common/common.h"
#include "encoder/lowres.h"

/* log2(1 + i/128), to 5 decimals */
static const float log2_lut[128] = {
    0.00000f, 0.01123f, 0.02237f, 0.03342f, 0.04439f, 0.05528f, 0.06609f, 0.07682f, 0.08746f, 0.09803f, 0.10852f,
    0.11894f, 0.12928f, 0.13955f, 0.14975f, 0.15987f, 0.16993f, 0.17991f, 0.18982f, 0.19967f, 0.20945f, 0.21917f,
    0.22882f, 0.23840f, 0.24793f, 0.25739f, 0.26679f, 0.27612f, 0.28540f, 0.29462f, 0.30378f, 0.31288f, 0.32193f,
    0.33092f, 0.33985f, 0.34873f, 0.35755f, 0.36632f, 0.37504f, 0.38370f, 0.39232f, 0.40088f, 0.40939f, 0.41785f,
    0.42626f, 0.43463f, 0.44294f, 0.45121f, 0.45943f, 0.46761f, 0.47573f, 0.48382f, 0.49185f, 0.49985f, 0.50779f,
    0.51570f, 0.52356f, 0.53138f, 0.53916f, 0.54689f, 0.55459f, 0.56224f, 0.56986f, 0.57743f, 0.58496f, 0.59246f,
    0.59991f, 0.60733f, 0.61471f, 0.62205f, 0.62936f, 0.63662f, 0.64386f, 0.65105f, 0.65821f, 0.66534f, 0.67243f,
    0.67948f, 0.68650f, 0.69349f, 0.70044f, 0.70736f, 0.71425f, 0.72110f, 0.72792f, 0.73471f, 0.74147f, 0.74819f,
    0.75489f, 0.76155f, 0.76818f, 0.77479f, 0.78136f, 0.78790f, 0.79442f, 0.80090f, 0.80735f, 0.81378f, 0.82018f,
    0.82655f, 0.83289f, 0.83920f, 0.84549f, 0.85175f, 0.85798f, 0.86419f, 0.87036f, 0.87652f, 0.88264f, 0.88874f,
    0.89482f, 0.90087f, 0.90689f, 0.91289f, 0.91886f, 0.92481f, 0.93074f, 0.93664f, 0.94251f, 0.94837f, 0.95420f,
    0.96000f, 0.96578f, 0.97154f, 0.97728f, 0.98299f, 0.98868f, 0.99435f,
};

/* 256 * (2^(j/64) - 1), rounded */
static const uint8_t exp2_lut[64] = {
    0,   3,   6,   8,   11,  14,  17,  20,  23,  26,  29,  32,  36,  39,  42,  45,  48,  52,  55,  58,  62,  65,
    69,  72,  76,  80,  83,  87,  91,  94,  98,  102, 106, 110, 114, 118, 122, 126, 130, 135, 139, 143, 147, 152,
    156, 161, 165, 170, 175, 179, 184, 189, 194, 198, 203, 208, 214, 219, 224, 229, 234, 240, 245, 250,
};

// x must not be 0, for which __builtin_clz is undefined. The shift moves the top set bit to bit
// 31; the 7 bits after it index the table. For x = 6, lz is 29 and the index 64, which gives 2 +
// 0.58496.
float ovra_log2(uint32_t x)
{
    int lz = __builtin_clz(x);
    return (float)(31 - lz) + log2_lut[((x << lz) >> 24) & 0x7f];
}

uint16_t ovra_exp2fix8(float x)
{
    // i counts 64ths of a doubling, with 512 for a factor of one: x = 0 gives 256, and x = 6 gives
    // i = 448 and 256 << 7 >> 8 = 128.
    int i = (int)(x * (-64.f / 6.f) + 512.5f);
    if (i < 0)
        return 0;
    // The largest index still fits 16 bits, (250 + 256) << 15 >> 8 = 64768, while 1024 would give
    // 65536.
    if (i > 1023)
        return 0xffff;
    return (uint16_t)((exp2_lut[i & 63] + 256) << (i >> 6) >> 8);
}

int ovra_slicetype_scored_mbs(const ovra_encoder_t *h)
{
    const int w = h->mb.i_mb_width, ht = h->mb.i_mb_height;
    return w >= 3 && ht >= 3 ? (w - 2) * (ht - 2) : w * ht;
}

// Reweights stored block costs without any search, so the triple must have been computed over the
// whole frame; the reduced scan does not write the outer blocks. Rows sum all their blocks, the
// returned score only the scoring area.
int ovra_slicetype_mbtree_cost_recalc(ovra_encoder_t *h, ovra_frame_t **frames, int p0, int p1, int b)
{
    ovra_frame_t *frame = frames[b];
    const float *qp_offset = (frame->i_type == OVRA_TYPE_BREF || frame->i_type == OVRA_TYPE_B) ? frame->qp_offset_aq
                                                                                              : frame->qp_offset;
    const uint16_t *costs = frame->half_costs[b - p0][p1 - b];
    int *row_costs = frame->row_costs[b - p0][p1 - b];
    const int i_mb_width = h->mb.i_mb_width, i_mb_height = h->mb.i_mb_height;
    int64_t i_score = 0;
    for (int y = i_mb_height - 1; y >= 0; y--)
    {
        row_costs[y] = 0;
        for (int x = i_mb_width - 1; x >= 0; x--)
        {
            const int i_mb_xy = x + y * i_mb_width;
            int c = (int)(((int64_t)costs[i_mb_xy] * ovra_exp2fix8(qp_offset[i_mb_xy]) + 128) >> 8);
            row_costs[y] += c;
            if (ovra_slicetype_in_scoring_area(h, x, y))
                i_score += c;
        }
    }
    return (int)OVRA_MIN(i_score, (int64_t)INT32_MAX);
}

// Finds the triple the frame was coded as, with p0 taken as 0, and reads its cost from the cache,
// so the lookahead must have computed that triple. The row costs are copied to fdec before the
// intra-refresh correction, which therefore leaves those of fenc unchanged.
int ovra_slicetype_rc_frame_cost(ovra_encoder_t *h)
{
    ovra_frame_t *fenc = h->fenc;
    ovra_frame_t *fdec = h->fdec;
    ovra_frame_t *frames[OVRA_BFRAME_MAX + 2];
    const int b_intra = fenc->i_type == OVRA_TYPE_IDR || fenc->i_type == OVRA_TYPE_I;
    int p1 = 0, b = 0;

    // The past reference lies one step beyond the B frames in between: two of them give p1 = b =
    // 3.
    if (fenc->i_type == OVRA_TYPE_P)
        p1 = b = fenc->i_b_before + 1;
    else if (fenc->i_type == OVRA_TYPE_BREF || fenc->i_type == OVRA_TYPE_B)
    {
        // i_poc advances by 2 per frame, hence the halving: references at 0 and 8 with the frame
        // at 4 give p1 = 4 and b = 2.
        p1 = (h->ref_list1[0]->i_poc - h->ref_list0[0]->i_poc) / 2;
        b = (fenc->i_poc - h->ref_list0[0]->i_poc) / 2;
    }
    ovra_assert(b >= 0 && b < OVRA_FRAME_DIST_MAX && p1 - b >= 0 && p1 - b < OVRA_FRAME_DIST_MAX);
    // The recalculation reads only frames[b], so each slot can point at fenc.
    for (int i = 0; i <= p1; i++)
        frames[i] = fenc;

    int i_cost = fenc->i_cost_estimate[b][p1 - b];
    ovra_assert(i_cost >= 0);

    if (h->param.rc.b_mbtree && !h->param.rc.b_stat_read)
    {
        i_cost = ovra_slicetype_mbtree_cost_recalc(h, frames, 0, p1, b);
        // Refreshes the intra row costs as well, because they are copied to fdec below for P and B
        // frames.
        if (b && h->param.rc.i_vbv_bufsize)
            ovra_slicetype_mbtree_cost_recalc(h, frames, b, b, b);
    }
    else if (h->param.rc.i_aq_mode)
        i_cost = fenc->i_cost_estimate_aq[b][p1 - b];

    const int i_mb_height = h->mb.i_mb_height;
    fenc->row_cost = fenc->row_costs[b][p1 - b];
    fdec->row_cost = fdec->row_costs[b][p1 - b];
    fdec->i_frame_cost = i_cost;
    memcpy(fdec->row_cost, fenc->row_cost, (size_t)i_mb_height * sizeof(int));
    if (!b_intra)
        memcpy(fdec->row_costs[0][0], fenc->row_costs[0][0], (size_t)i_mb_height * sizeof(int));

    // Blocks in the refreshed columns are charged the scaled intra cost in place of their inter
    // cost. With f_ip_ratio 1.4 the factor is 358, and an intra cost of 500 becomes (179000 + 128)
    // >> 8 = 699.
    if (h->param.b_intra_refresh && h->param.rc.i_vbv_bufsize && fenc->i_type == OVRA_TYPE_P)
    {
        const int ip_factor = (int)(256 * h->param.rc.f_ip_ratio);
        const int i_mb_width = h->mb.i_mb_width;
        const uint16_t *costs = fenc->half_costs[b][p1 - b];
        int64_t i_total = i_cost;
        for (int y = 0; y < i_mb_height; y++)
        {
            for (int x = fenc->i_refresh_first_col; x <= fenc->i_refresh_last_col && x < i_mb_width; x++)
            {
                const int i_mb_xy = x + y * i_mb_width;
                int64_t diff = (((int64_t)fenc->intra_cost[i_mb_xy] * ip_factor + 128) >> 8) - costs[i_mb_xy];
                if (h->param.rc.i_aq_mode)
                    fdec->row_cost[y] += (int)((diff * fenc->inv_qscale_factor[i_mb_xy] + 128) >> 8);
                else
                    fdec->row_cost[y] += (int)diff;
                i_total += diff;
            }
        }
        // diff can be negative and the sum can outgrow an int, so the total is clamped before the
        // conversion.
        i_cost = (int)ovra_clip3f((double)i_total, 0, INT32_MAX);
    }
    return i_cost;
}
