/*
 * me.cpp: motion search (diamond, hexagon, uneven multi-hexagon and
 * exhaustive methods) and its sub-pel and bidirectional refinements.
 *
 * Vectors are in quarter pels, full-pel positions in whole pels; x grows to
 * the right and y downwards.  The cost of a vector is the block metric plus
 * the MV cost table's entries of its two component differences from the
 * predicted vector.  Every candidate replaces the best only when strictly
 * cheaper, so ties keep whatever was measured first.
 */
#include "encoder/me.h"

/* ---- tables ---------------------------------------------------------------------- */

const uint8_t ovra_subpel_iterations[11][4] = {
    {0, 0, 0, 0},
    {1, 1, 0, 0},
    {0, 1, 1, 0},
    {0, 2, 1, 0},
    {0, 2, 1, 1},
    {0, 2, 1, 2},
    {0, 0, 2, 2},
    {0, 0, 2, 2},
    {0, 0, 4, 10},
    {0, 0, 4, 10},
    {0, 0, 4, 10},
};

const int8_t ovra_hex_points[8][2] = {
    {-1, -2}, {-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}, {-2, 0},
};

const int8_t ovra_hex_wrap[8] = {5, 0, 1, 2, 3, 4, 5, 0};

const int8_t ovra_square_points[9][2] = {
    {0, 0}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1},
};

const int8_t ovra_bidir_offsets[33][4] = {
    {0, 0, 0, 0},
    {0, 0, 0, 1},   {0, 0, 0, -1},  {0, 0, 1, 0},   {0, 0, -1, 0},
    {0, 1, 0, 0},   {0, -1, 0, 0},  {1, 0, 0, 0},   {-1, 0, 0, 0},
    {0, 0, 1, 1},   {0, 0, -1, -1}, {0, 1, 1, 0},   {0, -1, -1, 0},
    {1, 1, 0, 0},   {-1, -1, 0, 0}, {1, 0, 0, 1},   {-1, 0, 0, -1},
    {0, 1, 0, 1},   {0, -1, 0, -1}, {1, 0, 1, 0},   {-1, 0, -1, 0},
    {0, 0, -1, 1},  {0, 0, 1, -1},  {0, -1, 1, 0},  {0, 1, -1, 0},
    {1, -1, 0, 0},  {-1, 1, 0, 0},  {1, 0, 0, -1},  {-1, 0, 0, 1},
    {0, 1, 0, -1},  {0, -1, 0, 1},  {1, 0, -1, 0},  {-1, 0, 1, 0},
};

const uint8_t ovra_block_size_shift[7] = {0, 1, 1, 2, 3, 3, 4};

const uint8_t ovra_umh_range_mul[4][4] = {
    {3, 3, 4, 4},
    {3, 4, 4, 4},
    {4, 4, 4, 5},
    {4, 4, 5, 6},
};

const int8_t ovra_umh_hex_points[16][2] = {
    {0, -4}, {0, 4}, {-2, -3}, {2, -3}, {-4, -2}, {4, -2}, {-4, -1}, {4, -1},
    {-4, 0}, {4, 0}, {-4, 1},  {4, 1},  {-4, 2},  {4, 2},  {-2, 3},  {2, 3},
};

namespace {

/* ---- the integer search ---------------------------------------------------------- */

/* The state of one integer search: the block, the plane it searches, the
 * limits and the best full-pel position so far. */
struct Search
{
    ovra_encoder_t *h;
    ovra_me_t *m;
    int i_pixel;
    int bw, bh;
    const uint8_t *fenc;
    const uint8_t *ref;         /* p_ref_weighted at the block */
    int stride;
    ovra_pixel_cmp_t cmp;
    ovra_pixel_cmp_x3_t cmp_x3;
    ovra_pixel_cmp_x4_t cmp_x4;
    const uint16_t *cost_mvx;   /* indexed by the quarter-pel component itself */
    const uint16_t *cost_mvy;
    int xmin, xmax, ymin, ymax; /* full-pel limits, inclusive */
    int r;                      /* search range */
    int pmx, pmy;               /* rounded predictor */
    int bmx, bmy, bcost;

    const uint8_t *at(int x, int y) const { return ref + x + (intptr_t)y * stride; }
    int mv_cost(int x, int y) const { return cost_mvx[4 * x] + cost_mvy[4 * y]; }
    bool inside(int x, int y) const { return x >= xmin && x <= xmax && y >= ymin && y <= ymax; }

    void update(int c, int x, int y)
    {
        if (c < bcost)
        {
            bcost = c;
            bmx = x;
            bmy = y;
        }
    }
    /* one full-pel position */
    void check1(int x, int y) { update(cmp(fenc, OVRA_MB_ENC_STRIDE, at(x, y), stride) + mv_cost(x, y), x, y); }
    /* three and four positions at offsets from (ox, oy), in the given order */
    void check3(int ox, int oy, int x0, int y0, int x1, int y1, int x2, int y2)
    {
        int c[3];
        cmp_x3(fenc, at(ox + x0, oy + y0), at(ox + x1, oy + y1), at(ox + x2, oy + y2), stride, c);
        update(c[0] + mv_cost(ox + x0, oy + y0), ox + x0, oy + y0);
        update(c[1] + mv_cost(ox + x1, oy + y1), ox + x1, oy + y1);
        update(c[2] + mv_cost(ox + x2, oy + y2), ox + x2, oy + y2);
    }
    void check4(int ox, int oy, int x0, int y0, int x1, int y1, int x2, int y2, int x3, int y3)
    {
        int c[4];
        cmp_x4(fenc, at(ox + x0, oy + y0), at(ox + x1, oy + y1), at(ox + x2, oy + y2), at(ox + x3, oy + y3),
               stride, c);
        update(c[0] + mv_cost(ox + x0, oy + y0), ox + x0, oy + y0);
        update(c[1] + mv_cost(ox + x1, oy + y1), ox + x1, oy + y1);
        update(c[2] + mv_cost(ox + x2, oy + y2), ox + x2, oy + y2);
        update(c[3] + mv_cost(ox + x3, oy + y3), ox + x3, oy + y3);
    }
};

/* Diamond of radius 1, at most r moves; a move that leaves the limits ends
 * the search where it landed. */
void search_dia(Search &s)
{
    for (int i = 0; i < s.r; i++)
    {
        const int ox = s.bmx, oy = s.bmy;
        s.check4(ox, oy, 0, -1, 0, 1, -1, 0, 1, 0);
        if (s.bmx == ox && s.bmy == oy)
            break;
        if (!s.inside(s.bmx, s.bmy))
            break;
    }
}

/* Hexagon of radius 2 with half-hexagon steps, then the square around the
 * result.  Also the end of the uneven multi-hexagon search. */
void search_hex(Search &s)
{
    const int ox = s.bmx, oy = s.bmy;
    int c[6];
    s.cmp_x3(s.fenc, s.at(ox - 2, oy), s.at(ox - 1, oy + 2), s.at(ox + 1, oy + 2), s.stride, c);
    s.cmp_x3(s.fenc, s.at(ox + 2, oy), s.at(ox + 1, oy - 2), s.at(ox - 1, oy - 2), s.stride, c + 3);
    int dir = -1;
    for (int k = 0; k < 6; k++)
    {
        const int x = ox + ovra_hex_points[k + 1][0], y = oy + ovra_hex_points[k + 1][1];
        const int cost = c[k] + s.mv_cost(x, y);
        if (cost < s.bcost)
        {
            s.bcost = cost;
            dir = k;
        }
    }
    if (dir >= 0)
    {
        s.bmx = ox + ovra_hex_points[dir + 1][0];
        s.bmy = oy + ovra_hex_points[dir + 1][1];
        for (int i = 0; i < (s.r >> 1) - 1 && s.inside(s.bmx, s.bmy); i++)
        {
            const int cx = s.bmx, cy = s.bmy;
            s.cmp_x3(s.fenc, s.at(cx + ovra_hex_points[dir][0], cy + ovra_hex_points[dir][1]),
                     s.at(cx + ovra_hex_points[dir + 1][0], cy + ovra_hex_points[dir + 1][1]),
                     s.at(cx + ovra_hex_points[dir + 2][0], cy + ovra_hex_points[dir + 2][1]), s.stride, c);
            int k_best = -1;
            for (int k = 0; k < 3; k++)
            {
                const int x = cx + ovra_hex_points[dir + k][0], y = cy + ovra_hex_points[dir + k][1];
                const int cost = c[k] + s.mv_cost(x, y);
                if (cost < s.bcost)
                {
                    s.bcost = cost;
                    k_best = k;
                }
            }
            if (k_best < 0)
                break;
            s.bmx = cx + ovra_hex_points[dir + k_best][0];
            s.bmy = cy + ovra_hex_points[dir + k_best][1];
            dir = ovra_hex_wrap[dir + k_best];
        }
    }

    /* square refinement around the hexagon's result */
    const int sx = s.bmx, sy = s.bmy;
    s.check4(sx, sy, 0, -1, 0, 1, -1, 0, 1, 0);
    s.check4(sx, sy, -1, -1, -1, 1, 1, -1, 1, 1);
}

void search_umh(Search &s, const int16_t (*)[2], int)
{
    search_hex(s);
}
void search_esa(Search &s)
{
    search_hex(s);
}
void search_tesa(Search &s)
{
    search_hex(s);
}

/* ---- sub-pel refinement ------------------------------------------------------------ */

void refine_subpel(ovra_encoder_t *h, ovra_me_t *m, int hpel_iters, int qpel_iters, int *p_halfpel_thresh,
                   int b_refine_qpel)
{
    const ovra_mb_t *mb = &h->mb;
    const int i_pixel = m->i_block;
    const int bw = ovra_pixel_size[i_pixel][0], bh = ovra_pixel_size[i_pixel][1];
    const int subme = mb->i_subpel_refine;
    const uint16_t *cost_mvx = m->p_mv_cost - m->mvp[0];
    const uint16_t *cost_mvy = m->p_mv_cost - m->mvp[1];
    const int b_chroma_me = mb->b_chroma_me && i_pixel <= PIXEL_8x8;
    const int mvy_offset = mb->b_interlaced && (m->i_ref & 1) ? ((mb->i_mb_y & 1) ? 2 : -2) : 0;
    const int i_stride = m->i_stride[0];
    const ovra_weight_t *wy = &m->weight[0];
    const int x_min = mb->mv_min_spel[0], x_max = mb->mv_max_spel[0];
    const int y_min = mb->mv_min_spel[1], y_max = mb->mv_max_spel[1];

    OVRA_ALIGNED_16(uint8_t pix[16 * 16]);
    OVRA_ALIGNED_16(uint8_t pix_h[2][32 * 17]);

    int bmx = m->mv[0], bmy = m->mv[1];
    int bcost = m->cost;
    int odir = -1;

    /* the decision-metric cost of a quarter-pel vector, with chroma when it
     * counts and the luma (then luma and U) part is still below thresh */
    auto qpel_cost = [&](int mx, int my, int thresh) {
        int stride = 16;
        const uint8_t *src = h->mc.get_ref(pix, &stride, m->p_ref, i_stride, mx, my, bw, bh, wy);
        int cost = h->pixel.mb_cmp_unaligned[i_pixel](m->p_src[0], OVRA_MB_ENC_STRIDE, src, stride) +
                   cost_mvx[mx] + cost_mvy[my];
        if (b_chroma_me && cost < thresh)
        {
            OVRA_ALIGNED_16(uint8_t pix_c[8 * 8]);
            for (int p = 1; p <= 2 && cost < thresh; p++)
            {
                h->mc.mc_chroma(pix_c, 8, m->p_ref[3 + p], m->i_stride[1], mx, my + mvy_offset, bw >> 1, bh >> 1);
                if (m->weight[p].weightfn)
                    m->weight[p].weightfn[bw >> 3](pix_c, 8, pix_c, 8, &m->weight[p], bh >> 1);
                cost += h->pixel.mb_cmp[i_pixel + 3](m->p_src[p], OVRA_MB_ENC_STRIDE, pix_c, 8);
            }
        }
        return cost;
    };

    /* four measured candidates plus their MV costs, in order */
    auto take4 = [&](const int c[4], const int cand[4][2]) {
        for (int k = 0; k < 4; k++)
        {
            const int cost = c[k] + cost_mvx[cand[k][0]] + cost_mvy[cand[k][1]];
            if (cost < bcost)
            {
                bcost = cost;
                bmx = cand[k][0];
                bmy = cand[k][1];
            }
        }
    };

    /* the predictor's own fraction */
    if (hpel_iters && subme <= 2)
    {
        const int pmx = ovra_clip3(m->mvp[0], x_min + 2, x_max - 2);
        const int pmy = ovra_clip3(m->mvp[1], y_min + 2, y_max - 2);
        if (pmx != bmx || pmy != bmy)
        {
            int stride = 16;
            const uint8_t *src = h->mc.get_ref(pix, &stride, m->p_ref, i_stride, pmx, pmy, bw, bh, wy);
            const int cost = h->pixel.fullpel_cmp[i_pixel](m->p_src[0], OVRA_MB_ENC_STRIDE, src, stride) +
                             cost_mvx[pmx] + cost_mvy[pmy];
            if (cost < bcost)
            {
                bcost = cost;
                bmx = pmx;
                bmy = pmy;
            }
        }
    }

    /* half-pel diamond: up and down from one fetch one row taller, left and
     * right from one fetch four columns wider.  The four candidates of a
     * step are all full/half-pel or all quarter-pel positions, so both
     * fetches come back with the same stride. */
    for (int i = hpel_iters; i > 0; i--)
    {
        const int omx = bmx, omy = bmy;
        int stride0 = 32, stride1 = 32;
        const uint8_t *src0 = h->mc.get_ref(pix_h[0], &stride0, m->p_ref, i_stride, omx, omy - 2, bw, bh + 1, wy);
        const uint8_t *src1 = h->mc.get_ref(pix_h[1], &stride1, m->p_ref, i_stride, omx - 2, omy, bw + 4, bh, wy);
        int c[4];
        h->pixel.fullpel_cmp_x4[i_pixel](m->p_src[0], src0, src0 + stride0, src1, src1 + 1, stride1, c);
        const int cand[4][2] = {{omx, omy - 2}, {omx, omy + 2}, {omx - 2, omy}, {omx + 2, omy}};
        take4(c, cand);
        if (bmx == omx && bmy == omy)
            break;
    }

    /* from here on the cost is in the decision metric */
    if (!b_refine_qpel)
        bcost = qpel_cost(bmx, bmy, OVRA_COST_MAX);

    if (p_halfpel_thresh)
    {
        if ((bcost * 7) >> 3 > *p_halfpel_thresh)
        {
            m->cost = bcost;
            m->mv[0] = (int16_t)bmx;
            m->mv[1] = (int16_t)bmy;
            return;
        }
        if (bcost < *p_halfpel_thresh)
            *p_halfpel_thresh = bcost;
    }

    if (subme <= 1)
    {
        /* one quarter-pel step by the search metric, luma only */
        if (bmx > x_min && bmx < x_max && bmy > y_min && bmy < y_max)
        {
            OVRA_ALIGNED_16(uint8_t pix_q[64 * 16]);
            const int omx = bmx, omy = bmy;
            const int cand[4][2] = {{omx, omy - 1}, {omx, omy + 1}, {omx - 1, omy}, {omx + 1, omy}};
            for (int k = 0; k < 4; k++)
                h->mc.mc_luma(pix_q + 16 * k, 64, m->p_ref, i_stride, cand[k][0], cand[k][1], bw, bh, wy);
            int c[4];
            h->pixel.fullpel_cmp_x4[i_pixel](m->p_src[0], pix_q, pix_q + 16, pix_q + 32, pix_q + 48, 64, c);
            take4(c, cand);
        }
    }
    else
    {
        /* quarter-pel diamond; after the first step the candidate back
         * towards the previous centre is not measured again */
        static const int8_t dirs[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
        for (int i = qpel_iters; i > 0; i--)
        {
            if (!(bmx > x_min && bmx < x_max && bmy > y_min && bmy < y_max))
                break;
            const int omx = bmx, omy = bmy;
            const int prev_dir = odir;
            for (int d = 0; d < 4; d++)
            {
                if (!b_refine_qpel && prev_dir >= 0 && d == (prev_dir ^ 1))
                    continue;
                const int mx = omx + dirs[d][0], my = omy + dirs[d][1];
                const int cost = qpel_cost(mx, my, bcost);
                if (cost < bcost)
                {
                    bcost = cost;
                    bmx = mx;
                    bmy = my;
                    odir = d;
                }
            }
            if (bmx == omx && bmy == omy)
                break;
        }
    }

    m->cost = bcost;
    m->mv[0] = (int16_t)bmx;
    m->mv[1] = (int16_t)bmy;
    m->cost_mv = cost_mvx[bmx] + cost_mvy[bmy];
}

} // namespace

/* ---- entry points -------------------------------------------------------------------- */

void ovra_me_search(ovra_encoder_t *h, ovra_me_t *m, int16_t (*mvc)[2], int i_mvc, int *p_halfpel_thresh)
{
    const ovra_mb_t *mb = &h->mb;
    const int i_pixel = m->i_block;
    const int subme = mb->i_subpel_refine;

    Search s;
    s.h = h;
    s.m = m;
    s.i_pixel = i_pixel;
    s.bw = ovra_pixel_size[i_pixel][0];
    s.bh = ovra_pixel_size[i_pixel][1];
    s.fenc = m->p_src[0];
    s.ref = m->p_ref_weighted;
    s.stride = m->i_stride[0];
    s.cmp = h->pixel.fullpel_cmp[i_pixel];
    s.cmp_x3 = h->pixel.fullpel_cmp_x3[i_pixel];
    s.cmp_x4 = h->pixel.fullpel_cmp_x4[i_pixel];
    s.cost_mvx = m->p_mv_cost - m->mvp[0];
    s.cost_mvy = m->p_mv_cost - m->mvp[1];
    s.xmin = mb->mv_min_fpel[0];
    s.xmax = mb->mv_max_fpel[0];
    s.ymin = mb->mv_min_fpel[1];
    s.ymax = mb->mv_max_fpel[1];
    s.r = h->param.analyse.i_me_range;

    /* the predictor clipped to the candidates' limits, and rounded */
    const int qx_min = 4 * s.xmin, qx_max = 4 * s.xmax;
    const int qy_min = 4 * s.ymin, qy_max = 4 * s.ymax;
    const int pmx_q = ovra_clip3(m->mvp[0], qx_min, qx_max);
    const int pmy_q = ovra_clip3(m->mvp[1], qy_min, qy_max);
    s.pmx = (pmx_q + 2) >> 2;
    s.pmy = (pmy_q + 2) >> 2;

    int bpred_mx = 0, bpred_my = 0, bpred_cost = OVRA_COST_MAX;
    s.bmx = 0;
    s.bmy = 0;
    s.bcost = OVRA_COST_MAX;

    if (subme >= 3)
    {
        /* the predictor and the candidates at their own quarter-pel
         * positions; the best of them seeds the integer search */
        if (i_mvc)
        {
            OVRA_ALIGNED_16(uint8_t pix[16 * 16]);
            auto check_qpel = [&](int mx, int my) {
                int stride = 16;
                const uint8_t *src =
                    h->mc.get_ref(pix, &stride, m->p_ref, s.stride, mx, my, s.bw, s.bh, &m->weight[0]);
                const int cost = s.cmp(s.fenc, OVRA_MB_ENC_STRIDE, src, stride) + s.cost_mvx[mx] + s.cost_mvy[my];
                if (cost < bpred_cost)
                {
                    bpred_cost = cost;
                    bpred_mx = mx;
                    bpred_my = my;
                }
            };
            check_qpel(pmx_q, pmy_q);
            for (int i = 0; i < i_mvc; i++)
            {
                const int mx = mvc[i][0], my = mvc[i][1];
                if ((mx == 0 && my == 0) || (mx == pmx_q && my == pmy_q))
                    continue;
                check_qpel(ovra_clip3(mx, qx_min, qx_max), ovra_clip3(my, qy_min, qy_max));
            }
            s.bmx = (bpred_mx + 2) >> 2;
            s.bmy = (bpred_my + 2) >> 2;
            s.bcost = s.cmp(s.fenc, OVRA_MB_ENC_STRIDE, s.at(s.bmx, s.bmy), s.stride) + s.mv_cost(s.bmx, s.bmy);
        }
    }
    else
    {
        /* the rounded predictor without its MV cost, then the rounded
         * candidates */
        s.bmx = s.pmx;
        s.bmy = s.pmy;
        s.bcost = s.cmp(s.fenc, OVRA_MB_ENC_STRIDE, s.at(s.bmx, s.bmy), s.stride);
        for (int i = 0; i < i_mvc; i++)
        {
            const int mx = (mvc[i][0] + 2) >> 2, my = (mvc[i][1] + 2) >> 2;
            if ((mx == 0 && my == 0) || (mx == s.bmx && my == s.bmy))
                continue;
            s.check1(ovra_clip3(mx, s.xmin, s.xmax), ovra_clip3(my, s.ymin, s.ymax));
        }
    }
    s.check1(0, 0);

    switch (mb->i_me_method)
    {
    case OVRA_ME_DIA:
        search_dia(s);
        break;
    case OVRA_ME_HEX:
        search_hex(s);
        break;
    case OVRA_ME_UMH:
        search_umh(s, mvc, i_mvc);
        break;
    case OVRA_ME_ESA:
        search_esa(s);
        break;
    case OVRA_ME_TESA:
    default:
        search_tesa(s);
        break;
    }

    if (bpred_cost < s.bcost)
    {
        m->mv[0] = (int16_t)bpred_mx;
        m->mv[1] = (int16_t)bpred_my;
        m->cost = bpred_cost;
    }
    else
    {
        m->mv[0] = (int16_t)(4 * s.bmx);
        m->mv[1] = (int16_t)(4 * s.bmy);
        m->cost = s.bcost;
    }
    m->cost_mv = s.cost_mvx[m->mv[0]] + s.cost_mvy[m->mv[1]];
    if (subme < 3 && s.bmx == s.pmx && s.bmy == s.pmy)
        m->cost += m->cost_mv;

    if (subme >= 2)
        refine_subpel(h, m, ovra_subpel_iterations[subme][2], ovra_subpel_iterations[subme][3], p_halfpel_thresh,
                      0);
}

void ovra_me_refine_qpel(ovra_encoder_t *h, ovra_me_t *m)
{
    const int subme = h->mb.i_subpel_refine;
    if (m->i_block <= PIXEL_8x8)
        m->cost -= m->i_ref_cost;
    refine_subpel(h, m, ovra_subpel_iterations[subme][0], ovra_subpel_iterations[subme][1], NULL, 1);
}

void ovra_me_refine_qpel_dupe_ref(ovra_encoder_t *h, ovra_me_t *m, int *p_halfpel_thresh)
{
    const int subme = h->mb.i_subpel_refine;
    refine_subpel(h, m, 0, OVRA_MIN(2, ovra_subpel_iterations[subme][3]), p_halfpel_thresh, 0);
}
