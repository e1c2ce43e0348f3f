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
#include "encoder/analyse.h"
#include "encoder/rdo.h"
#include "common/rectangle.h"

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

/* ---- uneven multi-hexagon ------------------------------------------------------------ */

/* The four neighbours of (x, y) in one call. */
void small_diamond(Search &s, int x, int y)
{
    s.check4(x, y, 0, -1, 0, 1, -1, 0, 1, 0);
}

/* Every second distance from start on, out to the arm lengths, on the row
 * and the column through (ox, oy); four per call where all four are known
 * to lie inside the limits, one by one with a range test otherwise. */
void umh_cross(Search &s, int ox, int oy, int start, int arm_x, int arm_y)
{
    int i = start;
    if (arm_x <= OVRA_MIN(s.xmax - ox, ox - s.xmin))
        for (; i < arm_x - 2; i += 4)
            s.check4(ox, oy, i, 0, -i, 0, i + 2, 0, -i - 2, 0);
    for (; i < arm_x; i += 2)
    {
        if (ox + i <= s.xmax)
            s.check1(ox + i, oy);
        if (ox - i >= s.xmin)
            s.check1(ox - i, oy);
    }
    i = start;
    if (arm_y <= OVRA_MIN(s.ymax - oy, oy - s.ymin))
        for (; i < arm_y - 2; i += 4)
            s.check4(ox, oy, 0, i, 0, -i, 0, i + 2, 0, -i - 2);
    for (; i < arm_y; i += 2)
    {
        if (oy + i <= s.ymax)
            s.check1(ox, oy + i);
        if (oy - i >= s.ymin)
            s.check1(ox, oy - i);
    }
}

void search_umh(Search &s, const int16_t (*mvc)[2], int i_mvc)
{
    const int i_pixel = s.i_pixel;
    const int shift = ovra_block_size_shift[i_pixel];
    auto scaled = [shift](int t) { return t >> shift; };
    int r = s.r;

    /* diamonds around the predictor and the zero vector */
    const int ucost1 = s.bcost;
    small_diamond(s, s.pmx, s.pmy);
    if (s.pmx || s.pmy)
        small_diamond(s, 0, 0);

    if (i_pixel == PIXEL_4x4)
    {
        search_hex(s);
        return;
    }

    const int ucost2 = s.bcost;
    if ((s.bmx || s.bmy) && (s.bmx != s.pmx || s.bmy != s.pmy))
        small_diamond(s, s.bmx, s.bmy);
    int cross_start = s.bcost == ucost2 ? 3 : 1;
    const int omx = s.bmx, omy = s.bmy;

    /* early termination for blocks that stay at a low cost */
    if (s.bcost == ucost2 && s.bcost < scaled(2000))
    {
        s.check4(omx, omy, 0, -2, -1, -1, 1, -1, -2, 0);
        s.check4(omx, omy, 2, 0, -1, 1, 1, 1, 0, 2);
        if (s.bcost == ucost1 && ucost1 < scaled(500))
            return;
        if (s.bcost == ucost2)
        {
            const int range = (r >> 1) | 1;
            umh_cross(s, omx, omy, 3, range, range);
            s.check4(omx, omy, -1, -2, 1, -2, -2, -1, 2, -1);
            s.check4(omx, omy, -2, 1, 2, 1, -1, 2, 1, 2);
            if (s.bcost == ucost2)
                return;
            cross_start = range + 2;
        }
    }

    /* the range from how much the candidates agree and how good the best is */
    if (i_mvc)
    {
        const int16_t *mvp = s.m->mvp;
        int mvd, denom;
        if (i_mvc == 1)
        {
            denom = 1;
            mvd = i_pixel == PIXEL_16x16 ? 25 : abs(mvp[0] - mvc[0][0]) + abs(mvp[1] - mvc[0][1]);
        }
        else
        {
            mvd = 0;
            for (int i = 0; i + 1 < i_mvc; i++)
                mvd += abs(mvc[i][0] - mvc[i + 1][0]) + abs(mvc[i][1] - mvc[i + 1][1]);
            if (i_pixel == PIXEL_16x16)
                denom = i_mvc - 1;
            else
            {
                denom = i_mvc;
                mvd += abs(mvp[0] - mvc[0][0]) + abs(mvp[1] - mvc[0][1]);
            }
        }
        const int cost_class = s.bcost < scaled(1000) ? 0 : s.bcost < scaled(2000) ? 1 : s.bcost < scaled(4000) ? 2 : 3;
        const int mvd_class = mvd < 10 * denom ? 0 : mvd < 20 * denom ? 1 : mvd < 40 * denom ? 2 : 3;
        r = r * ovra_umh_range_mul[mvd_class][cost_class] / 4;
    }

    /* the long cross and the corners of the centre */
    umh_cross(s, omx, omy, cross_start, r, r >> 1);
    s.check4(omx, omy, -2, -2, -2, 2, 2, -2, 2, 2);

    /* rings of the 16-point hexagon around the best so far */
    const int gx = s.bmx, gy = s.bmy;
    for (int i = 1; i <= r >> 2; i++)
    {
        if (4 * i > OVRA_MIN(OVRA_MIN(s.xmax - gx, gx - s.xmin), OVRA_MIN(s.ymax - gy, gy - s.ymin)))
        {
            for (int k = 0; k < 16; k++)
            {
                const int x = gx + i * ovra_umh_hex_points[k][0], y = gy + i * ovra_umh_hex_points[k][1];
                if (s.inside(x, y))
                    s.check1(x, y);
            }
        }
        else
        {
            for (int k = 0; k < 16; k += 4)
            {
                const int8_t(*p)[2] = ovra_umh_hex_points + k;
                s.check4(gx, gy, i * p[0][0], i * p[0][1], i * p[1][0], i * p[1][1], i * p[2][0], i * p[2][1],
                         i * p[3][0], i * p[3][1]);
            }
        }
    }

    /* the hexagon ends the method with the range as adapted above */
    s.r = r;
    if (s.inside(s.bmx, s.bmy))
        search_hex(s);
}

/* ---- exhaustive search with successive elimination ------------------------------------ */

/* A candidate of the thinning stage: its SAD-based cost and position. */
struct MvSad
{
    int32_t sad;
    int16_t mx, my;
};

/* Window, block sums and cost rows shared by both exhaustive methods. */
struct Exhaustive
{
    int min_x, max_x, min_y, max_y;
    int width;
    int enc_dc[4];
    const uint16_t *sums;       /* reference block sums at (min_x, 0) */
    int delta;                  /* from the first sum to the second */
    const uint16_t *cost_fpel_mvx;  /* indexed by the full-pel column */
    int16_t *cols;              /* kept column offsets */
};

OVRA_ALIGNED_16(const uint8_t zero_rows[8 * 16]) = {0};

bool exhaustive_setup(Search &s, Exhaustive &e)
{
    ovra_encoder_t *h = s.h;
    const ovra_me_t *m = s.m;
    const int i_pixel = s.i_pixel;
    const int r = s.r;
    e.min_x = OVRA_MAX(s.bmx - r, s.xmin);
    e.max_x = OVRA_MIN(s.bmx + r, s.xmax);
    e.min_y = OVRA_MAX(s.bmy - r, s.ymin);
    e.max_y = OVRA_MIN(s.bmy + r, s.ymax);
    e.width = (e.max_x - e.min_x + 3) & ~3;
    if (e.min_y > e.max_y)
        return false;

    /* pixel sums of the source's squares */
    const int side = i_pixel <= PIXEL_8x8 ? 8 : 4;
    const uint8_t *src = s.fenc;
    h->pixel.sad_x4[side == 8 ? PIXEL_8x8 : PIXEL_4x4](zero_rows, src, src + side, src + side * OVRA_MB_ENC_STRIDE,
                                                       src + side * OVRA_MB_ENC_STRIDE + side, OVRA_MB_ENC_STRIDE,
                                                       e.enc_dc);
    if (i_pixel == PIXEL_8x16 || i_pixel == PIXEL_4x8)
        e.enc_dc[1] = e.enc_dc[2];

    const int stride = s.stride;
    const uint16_t *integral = m->p_integral;
    if (side == 4)
        integral += (intptr_t)(h->fdec->i_lines[0] + 64) * stride;
    e.sums = integral + e.min_x;
    e.delta = (i_pixel == PIXEL_16x8 || i_pixel == PIXEL_8x4) ? side : side * stride;

    const int lambda = ovra_qp_lambda[h->mb.i_qp];
    const int j = (-m->mvp[0]) & 3;
    e.cost_fpel_mvx = h->mv_cost_fpel_tables[lambda][j] + ((-m->mvp[0]) >> 2);
    e.cols = (int16_t *)h->scratch_buffer;
    return true;
}

void search_esa(Search &s)
{
    Exhaustive e;
    if (!exhaustive_setup(s, e))
        return;
    const ovra_pixel_ads_t filter = s.h->pixel.esa_filter[s.i_pixel];
    for (int y = e.min_y; y <= e.max_y; y++)
    {
        const int ycost = s.cost_mvy[4 * y];
        if (s.bcost <= ycost)
            continue;
        const int n = filter(e.enc_dc, e.sums + (intptr_t)y * s.stride, e.delta, e.cost_fpel_mvx + e.min_x, e.cols,
                             e.width, s.bcost - ycost);
        int i = 0;
        for (; i + 2 < n; i += 3)
        {
            const int x0 = e.min_x + e.cols[i], x1 = e.min_x + e.cols[i + 1], x2 = e.min_x + e.cols[i + 2];
            int c[3];
            s.cmp_x3(s.fenc, s.at(x0, y), s.at(x1, y), s.at(x2, y), s.stride, c);
            s.update(c[0] + e.cost_fpel_mvx[x0] + ycost, x0, y);
            s.update(c[1] + e.cost_fpel_mvx[x1] + ycost, x1, y);
            s.update(c[2] + e.cost_fpel_mvx[x2] + ycost, x2, y);
        }
        for (; i < n; i++)
        {
            const int x = e.min_x + e.cols[i];
            s.update(s.cmp(s.fenc, OVRA_MB_ENC_STRIDE, s.at(x, y), s.stride) + e.cost_fpel_mvx[x] + ycost, x, y);
        }
    }
}

void search_tesa(Search &s)
{
    Exhaustive e;
    if (!exhaustive_setup(s, e))
        return;
    ovra_encoder_t *h = s.h;
    const int r = s.r;
    const int sad_thresh = r <= 16 ? 10 : r <= 24 ? 11 : 12;
    const ovra_pixel_ads_t filter = h->pixel.esa_filter[s.i_pixel];
    const ovra_pixel_cmp_t sad = h->pixel.sad[s.i_pixel];
    const ovra_pixel_cmp_x3_t sad_x3 = h->pixel.sad_x3[s.i_pixel];
    /* the candidate list follows the column offsets (the filter writes up
     * to 8 entries past the kept ones) at the next multiple of 16 entries.
     * The offsets are counted from the window, not from the range: the
     * range may be far larger than the vector limits allow, and encoder
     * open sizes the scratch buffer by the smaller of the two. */
    MvSad *list = (MvSad *)(e.cols + ((e.width + 8 + 15) & ~15));
    int n_list = 0;

    int bsad = sad(s.fenc, OVRA_MB_ENC_STRIDE, s.at(s.bmx, s.bmy), s.stride) + s.mv_cost(s.bmx, s.bmy);
    auto consider = [&](int sad_x, int x, int y, int ycost) {
        const int c = sad_x + e.cost_fpel_mvx[x];
        if (c < (bsad * sad_thresh) >> 3)
        {
            bsad = OVRA_MIN(bsad, c);
            list[n_list].sad = c + ycost;
            list[n_list].mx = (int16_t)x;
            list[n_list].my = (int16_t)y;
            n_list++;
        }
    };
    for (int y = e.min_y; y <= e.max_y; y++)
    {
        const int ycost = s.cost_mvy[4 * y];
        if (bsad <= ycost)
            continue;
        bsad -= ycost;
        const int n = filter(e.enc_dc, e.sums + (intptr_t)y * s.stride, e.delta, e.cost_fpel_mvx + e.min_x, e.cols,
                             e.width, (17 * bsad) / 16);
        int i = 0;
        for (; i + 2 < n; i += 3)
        {
            const int x0 = e.min_x + e.cols[i], x1 = e.min_x + e.cols[i + 1], x2 = e.min_x + e.cols[i + 2];
            int c[3];
            sad_x3(s.fenc, s.at(x0, y), s.at(x1, y), s.at(x2, y), s.stride, c);
            consider(c[0], x0, y, ycost);
            consider(c[1], x1, y, ycost);
            consider(c[2], x2, y, ycost);
        }
        for (; i < n; i++)
        {
            const int x = e.min_x + e.cols[i];
            consider(sad(s.fenc, OVRA_MB_ENC_STRIDE, s.at(x, y), s.stride), x, y, ycost);
        }
        bsad += ycost;
    }

    /* thin the list: halve the distance of the threshold to the best while
     * far more than r / 2 remain, then drop the worst one by one */
    const int limit = r / 2;
    int thresh = (bsad * sad_thresh) >> 3;
    while (thresh > bsad && n_list > 2 * limit)
    {
        thresh = (thresh + bsad) >> 1;
        int k = 0;
        for (int i = 0; i < n_list; i++)
            if (list[i].sad <= thresh)
                list[k++] = list[i];
        n_list = k;
    }
    while (n_list > limit)
    {
        int worst = 0;
        for (int i = 1; i < n_list; i++)
            if (list[i].sad > list[worst].sad)
                worst = i;
        list[worst] = list[--n_list];
    }

    /* the survivors by the search metric */
    for (int i = 0; i < n_list; i++)
        s.check1(list[i].mx, list[i].my);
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

/* ---- joint bidirectional refinement ------------------------------------------------- */

namespace {

/* The chroma vertical offset of a reference of the other field parity. */
inline int chroma_offset(const ovra_mb_t *mb, int i_ref)
{
    return mb->b_interlaced && (i_ref & 1) ? ((mb->i_mb_y & 1) ? 2 : -2) : 0;
}

/* Writes a partition's final vector and vector differences of one list
 * into the cache. */
void cache_partition_mv(ovra_mb_t *mb, int i_list, int i4, int bw, int bh, int mx, int my, const int16_t mvp[2])
{
    const int idx = OVRA_CACHE_INDEX[i4];
    ovra_fill_rectangle(mb->cache.mv[i_list][idx], bw >> 2, bh >> 2, 4, ovra_pack16to32(mx, my));
    const int dx = OVRA_MIN(abs(mx - mvp[0]), 33), dy = OVRA_MIN(abs(my - mvp[1]), 33);
    ovra_fill_rectangle(mb->cache.mvd[i_list][idx], bw >> 2, bh >> 2, 2, ovra_pack8to16(dx, dy));
}

/* Both forms of the joint refinement: b_rd judges the candidates whose
 * decision-metric cost is within 17/16 of the best by the RD cost of the
 * partition (8x8 quadrant i8, or the 16x16 for i8 0). */
void refine_bidir(ovra_encoder_t *h, ovra_me_t *m0, ovra_me_t *m1, int i_weight, int i8, int i_lambda2, bool b_rd)
{
    ovra_mb_t *mb = &h->mb;
    const int i_pixel = m0->i_block;
    const int bw = ovra_pixel_size[i_pixel][0], bh = ovra_pixel_size[i_pixel][1];
    int bm0x = m0->mv[0], bm0y = m0->mv[1], bm1x = m1->mv[0], bm1y = m1->mv[1];

    /* every vector keeps two quarter pels inside the limits for the
     * offsets of eight passes */
    auto room = [mb](int v, int c) { return v >= mb->mv_min_spel[c] + 8 && v <= mb->mv_max_spel[c] - 8; };
    if (!room(bm0x, 0) || !room(bm0y, 1) || !room(bm1x, 0) || !room(bm1y, 1))
    {
        if (b_rd)
            mb->b_mc_done = 0;
        return;
    }

    const int i4 = 4 * i8;
    if (b_rd && i8 && i_pixel != PIXEL_16x16)
    {
        ovra_mb_mv_predict(h, 0, i4, bw >> 2, m0->mvp);
        ovra_mb_mv_predict(h, 1, i4, bw >> 2, m1->mvp);
    }
    const uint16_t *cost_mv0x = m0->p_mv_cost - m0->mvp[0], *cost_mv0y = m0->p_mv_cost - m0->mvp[1];
    const uint16_t *cost_mv1x = m1->p_mv_cost - m1->mvp[0], *cost_mv1y = m1->p_mv_cost - m1->mvp[1];

    /* the nine predictions around each list's centre, slot 4 + 3x + y, and
     * for the RD form their chroma */
    OVRA_ALIGNED_16(uint8_t pix[2][9][16 * 16]);
    OVRA_ALIGNED_16(uint8_t pix_c[2][9][2][8 * 8]);
    const uint8_t *src[2][9];
    int stride[2][9];
    OVRA_ALIGNED_16(uint8_t visited[8][8][8]);
    h->mc.memzero_aligned(visited, sizeof(visited));

    const int idx = OVRA_CACHE_INDEX[i4];
    const int cmvy_offset[2] = {chroma_offset(mb, mb->cache.ref[0][idx]), chroma_offset(mb, mb->cache.ref[1][idx])};
    auto load = [&](int l, const ovra_me_t *m, int cx, int cy) {
        for (int j = 0; j < 9; j++)
        {
            const int dx = ovra_square_points[j][0], dy = ovra_square_points[j][1];
            const int k = 4 + 3 * dx + dy;
            stride[l][k] = bw;
            src[l][k] = h->mc.get_ref(pix[l][k], &stride[l][k], (uint8_t *const *)m->p_ref, m->i_stride[0], cx + dx,
                                      cy + dy, bw, bh, &ovra_weight_off[0]);
            if (b_rd)
                for (int p = 0; p < 2; p++)
                    h->mc.mc_chroma(pix_c[l][k][p], 8, m->p_ref[4 + p], m->i_stride[1], cx + dx,
                                    cy + dy + cmvy_offset[l], bw >> 1, bh >> 1);
        }
    };

    /* the SATD form works at the top-left of the reconstruction buffer, the
     * RD form where the partition lies */
    const int luma_offset = b_rd ? 8 * (i8 & 1) + 8 * (i8 >> 1) * OVRA_MB_REC_STRIDE : 0;
    const int chroma_offs = 4 * (i8 & 1) + 4 * (i8 >> 1) * OVRA_MB_REC_STRIDE;
    uint8_t *dst = mb->p_rec[0] + luma_offset;
    if (b_rd)
        mb->b_mc_done = 1;

    int64_t bcost = OVRA_COST_MAX;
    uint64_t bcost_rd = (uint64_t)1 << 60;
    bool b_load0 = true, b_load1 = true;
    for (int pass = 0; pass < 8; pass++)
    {
        if (b_load0)
            load(0, m0, bm0x, bm0y);
        if (b_load1)
            load(1, m1, bm1x, bm1y);
        int bestj = 0;
        for (int j = pass ? 1 : 0; j < 33; j++)
        {
            const int8_t *o = ovra_bidir_offsets[j];
            const int m0x = bm0x + o[0], m0y = bm0y + o[1], m1x = bm1x + o[2], m1y = bm1y + o[3];
            uint8_t &seen = visited[m0x & 7][m0y & 7][m1x & 7];
            const uint8_t bit = (uint8_t)(1 << (m1y & 7));
            if (pass && (seen & bit))
                continue;
            seen |= bit;
            const int k0 = 4 + 3 * o[0] + o[1], k1 = 4 + 3 * o[2] + o[3];
            h->mc.avg[i_pixel](dst, OVRA_MB_REC_STRIDE, src[0][k0], stride[0][k0], src[1][k1], stride[1][k1], i_weight);
            const int cost = h->pixel.mb_cmp[i_pixel](m0->p_src[0], OVRA_MB_ENC_STRIDE, dst, OVRA_MB_REC_STRIDE) +
                             cost_mv0x[m0x] + cost_mv0y[m0y] + cost_mv1x[m1x] + cost_mv1y[m1y];
            if (!b_rd)
            {
                if (cost < bcost)
                {
                    bcost = cost;
                    bestj = j;
                }
                continue;
            }
            if (cost < (17 * bcost) / 16)
            {
                bcost = OVRA_MIN(bcost, (int64_t)cost);
                ovra_mv_store(mb->cache.mv[0][idx], ovra_pack16to32(m0x, m0y));
                ovra_mv_store(mb->cache.mv[1][idx], ovra_pack16to32(m1x, m1y));
                for (int p = 0; p < 2; p++)
                    h->mc.avg[i_pixel + 3](mb->p_rec[1 + p] + chroma_offs, OVRA_MB_REC_STRIDE, pix_c[0][k0][p], 8,
                                           pix_c[1][k1][p], 8, i_weight);
                const uint64_t rd = ovra_rd_cost_part(h, i_lambda2, i4, i_pixel);
                if (rd < bcost_rd)
                {
                    bcost_rd = rd;
                    bestj = j;
                }
            }
        }
        if (!bestj)
            break;
        const int8_t *o = ovra_bidir_offsets[bestj];
        bm0x += o[0];
        bm0y += o[1];
        bm1x += o[2];
        bm1y += o[3];
        b_load0 = o[0] || o[1];
        b_load1 = o[2] || o[3];
    }

    m0->mv[0] = (int16_t)bm0x;
    m0->mv[1] = (int16_t)bm0y;
    m1->mv[0] = (int16_t)bm1x;
    m1->mv[1] = (int16_t)bm1y;
    if (b_rd)
    {
        cache_partition_mv(mb, 0, i4, bw, bh, bm0x, bm0y, m0->mvp);
        cache_partition_mv(mb, 1, i4, bw, bh, bm1x, bm1y, m1->mvp);
        mb->b_mc_done = 0;
    }
}

} // namespace

void ovra_me_refine_bidir_satd(ovra_encoder_t *h, ovra_me_t *m0, ovra_me_t *m1, int i_weight)
{
    refine_bidir(h, m0, m1, i_weight, 0, 0, false);
}

void ovra_me_refine_bidir_rd(ovra_encoder_t *h, ovra_me_t *m0, ovra_me_t *m1, int i_weight, int i8, int i_lambda2)
{
    refine_bidir(h, m0, m1, i_weight, i8, i_lambda2, true);
}

/* ---- single-list RD refinement ------------------------------------------------------- */

void ovra_me_refine_qpel_rd(ovra_encoder_t *h, ovra_me_t *m, int i_lambda2, int i4, int i_list)
{
    ovra_mb_t *mb = &h->mb;
    const int i_pixel = m->i_block;
    const int bw = ovra_pixel_size[i_pixel][0], bh = ovra_pixel_size[i_pixel][1];
    const int x_min = mb->mv_min_spel[0], x_max = mb->mv_max_spel[0];
    const int y_min = mb->mv_min_spel[1], y_max = mb->mv_max_spel[1];

    mb->b_mc_done = 1;
    if (i4 && i_pixel != PIXEL_16x16)
        ovra_mb_mv_predict(h, i_list, i4, bw >> 2, m->mvp);
    const int pmx = m->mvp[0], pmy = m->mvp[1];
    const uint16_t *cost_mvx = m->p_mv_cost - pmx, *cost_mvy = m->p_mv_cost - pmy;
    const bool b_chroma = i_pixel <= PIXEL_8x8;
    const int cmvy_offset = chroma_offset(mb, m->i_ref);
    const int idx = OVRA_CACHE_INDEX[i4];
    const int i8 = i4 >> 2;
    uint8_t *dst = mb->p_rec[0] + ovra_block_fdec_offset[i4];
    const int chroma_offs = 4 * (i8 & 1) + 4 * (i8 >> 1) * OVRA_MB_REC_STRIDE;

    int bsatd = OVRA_COST_MAX;
    uint64_t bcost = (uint64_t)-1;
    int bmx = m->mv[0], bmy = m->mv[1];
    int bdir = -1;

    auto satd_of = [&](int mx, int my) {
        h->mc.mc_luma(dst, OVRA_MB_REC_STRIDE, m->p_ref, m->i_stride[0], mx, my, bw, bh, &m->weight[0]);
        const int satd = h->pixel.mb_cmp[i_pixel](m->p_src[0], OVRA_MB_ENC_STRIDE, dst, OVRA_MB_REC_STRIDE) +
                         cost_mvx[mx] + cost_mvy[my];
        bsatd = OVRA_MIN(bsatd, satd);
        return satd;
    };
    auto rd_of = [&](int mx, int my, int dir) {
        ovra_mv_store(mb->cache.mv[i_list][idx], ovra_pack16to32(mx, my));
        if (b_chroma)
            for (int p = 0; p < 2; p++)
            {
                uint8_t *cdst = mb->p_rec[1 + p] + chroma_offs;
                h->mc.mc_chroma(cdst, OVRA_MB_REC_STRIDE, m->p_ref[4 + p], m->i_stride[1], mx, my + cmvy_offset,
                                bw >> 1, bh >> 1);
                if (m->weight[1 + p].weightfn)
                    m->weight[1 + p].weightfn[bw >> 3](cdst, OVRA_MB_REC_STRIDE, cdst, OVRA_MB_REC_STRIDE,
                                                       &m->weight[1 + p], bh >> 1);
            }
        const uint64_t rd = ovra_rd_cost_part(h, i_lambda2, i4, i_pixel);
        if (rd < bcost)
        {
            bcost = rd;
            bmx = mx;
            bmy = my;
            bdir = dir;
        }
    };
    auto measure = [&](int mx, int my, int dir) {
        const int satd = satd_of(mx, my);
        if (satd <= (17 * bsatd) >> 4)
            rd_of(mx, my, dir);
    };

    /* the incoming vector, then the predictor */
    const int omx = bmx, omy = bmy;
    satd_of(omx, omy);
    if (i_pixel == PIXEL_16x16)
        bcost = (uint64_t)(uint32_t)m->cost;
    else
        rd_of(omx, omy, -1);
    int ex = pmx, ey = pmy;    /* left out of the patterns below */
    if ((pmx != omx || pmy != omy) && pmx >= x_min && pmx <= x_max && pmy >= y_min && pmy <= y_max)
    {
        measure(pmx, pmy, -1);
        if (bmx == pmx && bmy == pmy)
        {
            ex = omx;
            ey = omy;
        }
    }
    if (!(bmx >= x_min + 3 && bmx <= x_max - 3 && bmy >= y_min + 3 && bmy <= y_max - 3))
    {
        mb->b_mc_done = 0;
        return;
    }

    auto measure_unless_excluded = [&](int mx, int my, int dir) {
        if (mx != ex || my != ey)
            measure(mx, my, dir);
    };

    /* quarter-pel hexagon, then half hexagons straight on */
    bdir = -1;
    {
        const int cx = bmx, cy = bmy;
        for (int k = 0; k < 6; k++)
            measure_unless_excluded(cx + ovra_hex_points[k + 1][0], cy + ovra_hex_points[k + 1][1], k);
    }
    if (bdir >= 0)
    {
        for (int i = 0; i < 9; i++)
        {
            const int d = ovra_hex_wrap[bdir + 1];
            if (!(bmy >= y_min + 3 && bmy <= y_max - 3))
                break;
            const int cx = bmx, cy = bmy;
            bdir = -2;
            for (int k = 0; k < 3; k++)
                measure_unless_excluded(cx + ovra_hex_points[d + k][0], cy + ovra_hex_points[d + k][1], d + k - 1);
            if (bdir == -2)
                break;
        }
    }

    /* square around the result */
    {
        const int cx = bmx, cy = bmy;
        for (int k = 1; k < 9; k++)
            measure_unless_excluded(cx + ovra_square_points[k][0], cy + ovra_square_points[k][1], bdir);
    }

    m->cost = (int)(uint32_t)bcost;
    m->mv[0] = (int16_t)bmx;
    m->mv[1] = (int16_t)bmy;
    cache_partition_mv(mb, i_list, i4, bw, bh, bmx, bmy, m->mvp);
    mb->b_mc_done = 0;
}
