/*
 * analyse_p.cpp: the decision of a P-slice macroblock.
 *
 * Skip, one of the list-0 partitionings (16x16, 16x8, 8x16, 8x8 with 8x8,
 * 8x4, 4x8 or 4x4 sub-partitions) over the slice's references, or intra.
 * The 16x16 is searched on every reference and may find the skip on the
 * way; the 8x8 follow with one reference or a reference search of their
 * own; the smaller and the rectangular partitions only where the 8x8
 * suggest that they can win.  Costs are the block metric plus lambda times
 * the bits of vectors, references and sub-types; a candidate replaces the
 * best only when it is strictly cheaper.
 */
#include <limits.h>
#include <stdlib.h>

#include "common/common.h"
#include "common/rectangle.h"
#include "encoder/analyse.h"
#include "encoder/macroblock.h"
#include "encoder/bitcount.h"
#include "encoder/me.h"
#include "encoder/rdo.h"

namespace {

/* The QP of a macroblock the refresh column codes intra: the I-frame QP
 * offset from the frame's, kept inside the QP range, which an I/P ratio
 * below 1 (a negative offset) would leave. */
int intra_refresh_qp(const ovra_encoder_t *h)
{
    return ovra_clip3(h->mb.i_qp - h->mb.i_ip_offset, h->param.rc.i_qp_min, h->param.rc.i_qp_max);
}

/* Column and row of luma 4x4 block i (8x8 order), in 4x4 units. */
const uint8_t block_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
const uint8_t block_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

/* Bits of the P sub-macroblock types as the estimates count them. */
enum
{
    SUB_BITS_8X8 = 1,
    SUB_BITS_8X4 = 3, /* also 4x8 */
    SUB_BITS_4X4 = 5,
};

inline int ref_cost(const ovra_mb_analysis_t *a, int i_ref) { return a->p_ref_cost[0][i_ref]; }

/* The list-0 reference and vector of a w x h area of 4x4 blocks at (x, y). */
inline void cache_ref(ovra_encoder_t *h, int x, int y, int w, int hh, int i_ref)
{
    ovra_fill_rectangle(&h->mb.cache.ref[0][12 + x + 8 * y], w, hh, 1, (uint8_t)i_ref);
}
inline void cache_mv(ovra_encoder_t *h, int x, int y, int w, int hh, const int16_t mv[2])
{
    ovra_fill_rectangle(&h->mb.cache.mv[0][12 + x + 8 * y], w, hh, 4, ovra_mv_load(mv));
}

inline void copy_me(ovra_encoder_t *h, ovra_me_t *dst, const ovra_me_t *src)
{
    h->mc.memcpy_aligned(dst, src, sizeof(ovra_me_t));
}

/* A motion record searching list-0 reference i_ref for the block at luma
 * pixel (x, y) of the macroblock. */
void me_setup(ovra_encoder_t *h, const ovra_mb_analysis_t *a, ovra_me_t *m, int i_block, int i_ref, int x, int y)
{
    ovra_mb_t *mb = &h->mb;
    const int i_stride = mb->i_pic_stride[0];
    const int i_cstride = mb->i_pic_stride[1];
    const ptrdiff_t o = x + (ptrdiff_t)y * i_stride;
    const ptrdiff_t oc = x / 2 + (ptrdiff_t)(y / 2) * i_cstride;

    m->i_block = i_block;
    m->p_mv_cost = a->p_mv_cost;
    m->i_ref = i_ref;
    m->weight = h->sh.weight[i_ref >> mb->b_interlaced];
    for (int k = 0; k < 4; k++)
        m->p_ref[k] = mb->p_fref[0][i_ref][k] ? mb->p_fref[0][i_ref][k] + o : NULL;
    m->p_ref[4] = mb->p_fref[0][i_ref][4] + oc;
    m->p_ref[5] = mb->p_fref[0][i_ref][5] + oc;
    m->p_ref_weighted = mb->p_fref_weighted[i_ref] + o;
    m->p_integral = i_ref < 16 && mb->p_integral[0][i_ref] ? mb->p_integral[0][i_ref] + o : NULL;
    m->p_src[0] = mb->p_enc[0] + x + y * OVRA_MB_ENC_STRIDE;
    m->p_src[1] = mb->p_enc[1] + x / 2 + (y / 2) * OVRA_MB_ENC_STRIDE;
    m->p_src[2] = mb->p_enc[2] + x / 2 + (y / 2) * OVRA_MB_ENC_STRIDE;
    m->i_stride[0] = i_stride;
    m->i_stride[1] = i_cstride;
}

/* A weighted copy of a reference is refined from the vector found on the
 * reference; without sub-pel refinement there are no half-pel planes to
 * refine on, and the copy is searched like any reference. */
inline int dupe_refined(ovra_encoder_t *h) { return h->mb.i_subpel_refine > 0; }

inline int16_t (*mvr_of(ovra_encoder_t *h, int i_ref))[2]
{
    return &h->mb.mv16x16[0][i_ref][h->mb.i_mb_xy];
}

/* The 16x16 vector store of a skipped macroblock: zero for every reference
 * from the first one given. */
void clear_mvr(ovra_encoder_t *h, int i_first)
{
    for (int r = i_first; r < h->mb.i_fref[0]; r++)
        ovra_mv_store(*mvr_of(h, r), 0);
}

/* ---- 16x16 over all references, with the early skip ---------------------- */

void analyse_p16x16(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    ovra_mb_cache_t *c = &mb->cache;
    OVRA_ALIGNED_16(ovra_me_t m);
    OVRA_ALIGNED_4(int16_t mvc[9][2]);
    int i_mvc;
    /* one threshold for all references: the quarter-pel work is spent only
     * on references that come close to the best so far */
    int i_halfpel_thresh = INT_MAX;
    int *p_halfpel_thresh = mb->i_fref[0] > 1 ? &i_halfpel_thresh : NULL;

    a->l0.me16x16.cost = INT_MAX;
    for (int r = 0; r < mb->i_fref[0]; r++)
    {
        const int i_ref_cost = ref_cost(a, r);
        i_halfpel_thresh -= i_ref_cost;
        me_setup(h, a, &m, PIXEL_16x16, r, 0, 0);
        m.i_ref_cost = i_ref_cost;
        ovra_mb_mv_predict_16x16(h, 0, r, m.mvp);

        if (r == mb->i_ref_blind_dupe && dupe_refined(h))
        {
            /* a weighted copy of reference 0: refine what reference 0 found */
            ovra_mv_store(m.mv, ovra_mv_load(a->l0.mvc[0][0]));
            ovra_me_refine_qpel_dupe_ref(h, &m, p_halfpel_thresh);
        }
        else
        {
            ovra_mb_mv_candidates(h, 0, r, mvc, &i_mvc);
            ovra_me_search(h, &m, mvc, i_mvc, p_halfpel_thresh);
        }

        ovra_mv_store(*mvr_of(h, r), ovra_mv_load(m.mv));
        ovra_mv_store(a->l0.mvc[r][0], ovra_mv_load(m.mv));

        /* a still area: the skip may already be the answer */
        if (r == 0 && a->b_try_skip && m.cost - m.cost_mv < 300 * a->i_lambda &&
            abs(m.mv[0] - c->pskip_mv[0]) + abs(m.mv[1] - c->pskip_mv[1]) <= 1 && ovra_mb_probe_skip(h, 0))
        {
            mb->i_type = OVRA_MB_P_SKIP;
            analyse_update_cache(h, a);
            ovra_assert(h->mb.cache.pskip_mv[1] <= h->mb.mv_max_spel[1] || h->i_thread_frames == 1);
            return;
        }

        m.cost += i_ref_cost;
        i_halfpel_thresh += i_ref_cost;
        if (m.cost < a->l0.me16x16.cost)
            copy_me(h, &a->l0.me16x16, &m);
    }

    cache_ref(h, 0, 0, 4, 4, a->l0.me16x16.i_ref);
    ovra_assert(a->l0.me16x16.mv[1] <= h->mb.mv_max_spel[1] || h->i_thread_frames == 1);
    mb->i_type = OVRA_MB_P_L0;

    if (a->i_rd_level > 0)
    {
        analyse_clear_src_caches(h, a->i_rd_level >= 2 || (h->param.analyse.inter & OVRA_ANALYSE_P4X4));
        /* at the skip vector: whether anything is left to code decides */
        if (a->l0.me16x16.i_ref == 0 && ovra_mv_load(a->l0.me16x16.mv) == ovra_mv_load(c->pskip_mv) &&
            !a->b_force_intra)
        {
            mb->i_partition = OVRA_PART_16X16;
            cache_mv(h, 0, 0, 4, 4, a->l0.me16x16.mv);
            a->l0.i_rd16x16 = rd_cost_mb(h, a->i_lambda2);
            if (!mb->i_cbp_luma && !mb->i_cbp_chroma)
                mb->i_type = OVRA_MB_P_SKIP;
        }
    }
}

/* ---- 8x8 ------------------------------------------------------------------- */

/* All four 8x8 on the reference the 16x16 chose (reference 0 for its
 * weighted copy, which is not searched here). */
void analyse_p8x8(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    const int b_cabac = h->param.b_cabac;
    const int b_p4x4 = !!(h->param.analyse.inter & OVRA_ANALYSE_P4X4);
    int i_ref = a->l0.me16x16.i_ref;
    if (i_ref == mb->i_ref_blind_dupe)
        i_ref = 0;
    const int i_ref_cost = b_cabac || i_ref ? ref_cost(a, i_ref) : 0;
    int16_t (*mvc)[2] = a->l0.mvc[i_ref];
    int i_mvc = 1;

    mb->i_partition = OVRA_PART_8X8;
    ovra_mv_store(mvc[0], ovra_mv_load(a->l0.me16x16.mv));

    for (int k = 0; k < 4; k++)
    {
        ovra_me_t *m = &a->l0.me8x8[k];
        const int x8 = 2 * (k & 1), y8 = 2 * (k >> 1);
        me_setup(h, a, m, PIXEL_8x8, i_ref, 4 * x8, 4 * y8);
        m->i_ref_cost = i_ref_cost;
        cache_ref(h, x8, y8, 2, 2, i_ref);
        ovra_mb_mv_predict(h, 0, 4 * k, 2, m->mvp);
        ovra_me_search(h, m, mvc, i_mvc, NULL);
        cache_mv(h, x8, y8, 2, 2, m->mv);

        ovra_mv_store(mvc[i_mvc], ovra_mv_load(m->mv));
        i_mvc++;

        a->i_satd8x8[0][k] = m->cost - m->cost_mv;
        m->cost += i_ref_cost;
        if (!b_cabac || b_p4x4)
            m->cost += SUB_BITS_8X8 * a->i_lambda;
    }

    /* with CABAC the type of an all-8x8 macroblock on one reference codes
     * the reference once in the estimate */
    a->l0.i_cost8x8 = a->l0.me8x8[0].cost + a->l0.me8x8[1].cost + a->l0.me8x8[2].cost + a->l0.me8x8[3].cost -
                      (b_cabac ? i_ref_cost : 0);
    ovra_store32(mb->i_sub_partition, OVRA_SUB_L0_8X8 * 0x01010101u);
}

/* A reference search for each 8x8. */
void analyse_p8x8_mixed_ref(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    ovra_mb_cache_t *c = &mb->cache;
    const int b_cabac = h->param.b_cabac;
    const int b_p4x4 = !!(h->param.analyse.inter & OVRA_ANALYSE_P4X4);
    const int i_dupe = mb->i_ref_blind_dupe;
    int i_maxref = mb->i_fref[0] - 1;

    mb->i_partition = OVRA_PART_8X8;

    /* where the 16x16 stayed on the nearest reference, the 8x8 search no
     * references beyond those of the neighbouring blocks */
    if (i_maxref > 0 && (a->l0.me16x16.i_ref == 0 || a->l0.me16x16.i_ref == i_dupe) && mb->i_mb_type_top > 0 &&
        mb->i_mb_type_left > 0)
    {
        static const uint8_t neighbours[6] = {3, 4, 6, 8, 11, 27};
        i_maxref = 0;
        for (int n : neighbours)
        {
            const int r = c->ref[0][n];
            if (r > i_maxref && r != i_dupe)
                i_maxref = r;
        }
    }

    for (int r = 0; r <= i_maxref; r++)
        ovra_mv_store(a->l0.mvc[r][0], ovra_mv_load(*mvr_of(h, r)));

    int b_all_ref0 = 1;
    for (int k = 0; k < 4; k++)
    {
        ovra_me_t *l = &a->l0.me8x8[k];
        OVRA_ALIGNED_16(ovra_me_t m);
        const int x8 = 2 * (k & 1), y8 = 2 * (k >> 1);
        l->cost = INT_MAX;

        for (int r = 0; r <= i_maxref || r == i_dupe;)
        {
            const int i_ref_cost = ref_cost(a, r);
            me_setup(h, a, &m, PIXEL_8x8, r, 4 * x8, 4 * y8);
            m.i_ref_cost = i_ref_cost;
            cache_ref(h, x8, y8, 2, 2, r);
            ovra_mb_mv_predict(h, 0, 4 * k, 2, m.mvp);
            if (r == i_dupe && dupe_refined(h))
            {
                ovra_mv_store(m.mv, ovra_mv_load(a->l0.mvc[0][k + 1]));
                ovra_me_refine_qpel_dupe_ref(h, &m, NULL);
            }
            else
                ovra_me_search(h, &m, a->l0.mvc[r], k + 1, NULL);
            m.cost += i_ref_cost;
            ovra_mv_store(a->l0.mvc[r][k + 1], ovra_mv_load(m.mv));
            if (m.cost < l->cost)
                copy_me(h, l, &m);

            /* after the last reference up to maxref comes the weighted
             * copy of reference 0, when it lies beyond */
            if (r < i_maxref)
                r++;
            else if (r == i_maxref && i_dupe > i_maxref)
                r = i_dupe;
            else
                break;
        }

        cache_ref(h, x8, y8, 2, 2, l->i_ref);
        cache_mv(h, x8, y8, 2, 2, l->mv);
        a->i_satd8x8[0][k] = l->cost - l->cost_mv - l->i_ref_cost;
        if (!b_cabac || b_p4x4)
            l->cost += SUB_BITS_8X8 * a->i_lambda;
        b_all_ref0 &= l->i_ref == 0;
    }

    a->l0.i_cost8x8 = a->l0.me8x8[0].cost + a->l0.me8x8[1].cost + a->l0.me8x8[2].cost + a->l0.me8x8[3].cost;
    /* CAVLC codes a macroblock whose references are all 0 without them */
    if (!b_cabac && b_all_ref0)
        a->l0.i_cost8x8 -= 4 * ref_cost(a, 0);
    ovra_store32(mb->i_sub_partition, OVRA_SUB_L0_8X8 * 0x01010101u);
}

/* ---- below 8x8 --------------------------------------------------------------- */

/* Chroma of the sub-blocks of 8x8 k predicted with their vectors, against
 * the source. */
int analyse_chroma_cost_sub8x8(ovra_encoder_t *h, ovra_mb_analysis_t *a, int k, int i_size)
{
    ovra_mb_t *mb = &h->mb;
    OVRA_ALIGNED_16(uint8_t pix_u[4 * 16]);
    OVRA_ALIGNED_16(uint8_t pix_v[4 * 16]);
    const int i_ref = a->l0.me8x8[k].i_ref;
    const int i_cstride = mb->i_pic_stride[1];
    const int cx = 4 * (k & 1), cy = 4 * (k >> 1);
    /* a vector into the field of the other parity moves chroma by half a
     * chroma line toward it */
    const int dy = mb->b_interlaced && (i_ref & 1) ? ((mb->i_mb_y & 1) ? 2 : -2) : 0;
    const ovra_weight_t *w = h->sh.weight[i_ref >> mb->b_interlaced];
    const uint8_t *ref_u = mb->p_fref[0][i_ref][4] + cx + cy * i_cstride;
    const uint8_t *ref_v = mb->p_fref[0][i_ref][5] + cx + cy * i_cstride;

    const ovra_me_t *sub;
    int n, bw, bh;
    switch (i_size)
    {
    case PIXEL_4x4:
        sub = a->l0.me4x4[k];
        n = 4, bw = 2, bh = 2;
        break;
    case PIXEL_8x4:
        sub = a->l0.me8x4[k];
        n = 2, bw = 4, bh = 2;
        break;
    default: /* PIXEL_4x8 */
        sub = a->l0.me4x8[k];
        n = 2, bw = 2, bh = 4;
        break;
    }

    for (int i = 0; i < n; i++)
    {
        /* sub-blocks in raster order inside the 4x4 chroma area */
        const int bx = i_size == PIXEL_8x4 ? 0 : 2 * (i & 1);
        const int by = i_size == PIXEL_4x8 ? 0 : i_size == PIXEL_8x4 ? 2 * i : 2 * (i >> 1);
        const int mvx = sub[i].mv[0], mvy = sub[i].mv[1] + dy;
        uint8_t *du = pix_u + bx + 16 * by;
        uint8_t *dv = pix_v + bx + 16 * by;
        h->mc.mc_chroma(du, 16, ref_u + bx + by * i_cstride, i_cstride, mvx, mvy, bw, bh);
        h->mc.mc_chroma(dv, 16, ref_v + bx + by * i_cstride, i_cstride, mvx, mvy, bw, bh);
        if (w[1].weightfn)
            w[1].weightfn[bw >> 2](du, 16, du, 16, &w[1], bh);
        if (w[2].weightfn)
            w[2].weightfn[bw >> 2](dv, 16, dv, 16, &w[2], bh);
    }

    const int o = cx + cy * OVRA_MB_ENC_STRIDE;
    return h->pixel.mb_cmp_unaligned[PIXEL_4x4](mb->p_enc[1] + o, OVRA_MB_ENC_STRIDE, pix_u, 16) +
           h->pixel.mb_cmp_unaligned[PIXEL_4x4](mb->p_enc[2] + o, OVRA_MB_ENC_STRIDE, pix_v, 16);
}

/* Sub-blocks of 8x8 k on the 8x8's reference: n blocks of size i_size at the
 * given 4x4 block indices with the predictor width; the first starts from
 * the given candidate, the others from nothing.  Returns the summed cost. */
int analyse_p_sub8x8(ovra_encoder_t *h, ovra_mb_analysis_t *a, int k, ovra_me_t *blocks, int n, int i_size,
                     const uint8_t *idx, int i_width, int bw4, int bh4, int16_t (*mvc)[2])
{
    const int i_ref = a->l0.me8x8[k].i_ref;
    int i_cost = 0;
    h->mb.i_partition = OVRA_PART_8X8;
    for (int j = 0; j < n; j++)
    {
        ovra_me_t *m = &blocks[j];
        const int x4 = block_x[idx[j]], y4 = block_y[idx[j]];
        me_setup(h, a, m, i_size, i_ref, 4 * x4, 4 * y4);
        m->i_ref_cost = ref_cost(a, i_ref);
        ovra_mb_mv_predict(h, 0, idx[j], i_width, m->mvp);
        ovra_me_search(h, m, mvc, j == 0, NULL);
        cache_mv(h, x4, y4, bw4, bh4, m->mv);
        i_cost += m->cost;
    }
    return i_cost;
}

void analyse_p4x4(ovra_encoder_t *h, ovra_mb_analysis_t *a, int k)
{
    const uint8_t idx[4] = {(uint8_t)(4 * k), (uint8_t)(4 * k + 1), (uint8_t)(4 * k + 2), (uint8_t)(4 * k + 3)};
    const int i_cost = analyse_p_sub8x8(h, a, k, a->l0.me4x4[k], 4, PIXEL_4x4, idx, 1, 1, 1, &a->l0.me8x8[k].mv);
    a->l0.i_cost4x4[k] = i_cost + ref_cost(a, a->l0.me8x8[k].i_ref) + SUB_BITS_4X4 * a->i_lambda;
    if (h->mb.b_chroma_me)
        a->l0.i_cost4x4[k] += analyse_chroma_cost_sub8x8(h, a, k, PIXEL_4x4);
}

void analyse_p8x4(ovra_encoder_t *h, ovra_mb_analysis_t *a, int k)
{
    const uint8_t idx[2] = {(uint8_t)(4 * k), (uint8_t)(4 * k + 2)};
    const int i_cost = analyse_p_sub8x8(h, a, k, a->l0.me8x4[k], 2, PIXEL_8x4, idx, 2, 2, 1, &a->l0.me4x4[k][0].mv);
    a->l0.i_cost8x4[k] = i_cost + ref_cost(a, a->l0.me8x8[k].i_ref) + SUB_BITS_8X4 * a->i_lambda;
    if (h->mb.b_chroma_me)
        a->l0.i_cost8x4[k] += analyse_chroma_cost_sub8x8(h, a, k, PIXEL_8x4);
}

void analyse_p4x8(ovra_encoder_t *h, ovra_mb_analysis_t *a, int k)
{
    const uint8_t idx[2] = {(uint8_t)(4 * k), (uint8_t)(4 * k + 1)};
    const int i_cost = analyse_p_sub8x8(h, a, k, a->l0.me4x8[k], 2, PIXEL_4x8, idx, 1, 1, 2, &a->l0.me4x4[k][0].mv);
    a->l0.i_cost4x8[k] = i_cost + ref_cost(a, a->l0.me8x8[k].i_ref) + SUB_BITS_8X4 * a->i_lambda;
    if (h->mb.b_chroma_me)
        a->l0.i_cost4x8[k] += analyse_chroma_cost_sub8x8(h, a, k, PIXEL_4x8);
}

/* ---- 16x8 and 8x16 ----------------------------------------------------------- */

/* The two halves of a 16x8 (b_vertical 0: top, bottom) or an 8x16 (1:
 * left, right), each searched on the references its two 8x8 chose.  After
 * the first half the search gives up when the estimate for the second
 * cannot bring the total below best. */
void analyse_p_halves(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i_best, int b_vertical)
{
    ovra_mb_t *mb = &h->mb;
    OVRA_ALIGNED_16(ovra_me_t m);
    OVRA_ALIGNED_4(int16_t mvc[3][2]);
    ovra_me_t *halves = b_vertical ? a->l0.me8x16 : a->l0.me16x8;
    int *p_cost = b_vertical ? &a->l0.i_cost8x16 : &a->l0.i_cost16x8;
    const int i_est = b_vertical ? a->i_cost_est8x16[1] : a->i_cost_est16x8[1];
    const int i_block = b_vertical ? PIXEL_8x16 : PIXEL_16x8;

    mb->i_partition = b_vertical ? OVRA_PART_8X16 : OVRA_PART_16X8;
    for (int i = 0; i < 2; i++)
    {
        ovra_me_t *l = &halves[i];
        /* the half's 8x8 blocks, its position and size in 4x4 units */
        const int k0 = b_vertical ? i : 2 * i, k1 = b_vertical ? i + 2 : 2 * i + 1;
        const int x4 = b_vertical ? 2 * i : 0, y4 = b_vertical ? 0 : 2 * i;
        const int w4 = b_vertical ? 2 : 4, h4 = b_vertical ? 4 : 2;
        const int r0 = a->l0.me8x8[k0].i_ref, r1 = a->l0.me8x8[k1].i_ref;
        const int refs[2] = {OVRA_MIN(r0, r1), OVRA_MAX(r0, r1)};
        const int i_refs = r0 == r1 ? 1 : 2;

        l->cost = INT_MAX;
        for (int j = 0; j < i_refs; j++)
        {
            const int r = refs[j];
            const int i_ref_cost = ref_cost(a, r);
            ovra_mv_store(mvc[0], ovra_mv_load(a->l0.mvc[r][0]));
            ovra_mv_store(mvc[1], ovra_mv_load(a->l0.mvc[r][k0 + 1]));
            ovra_mv_store(mvc[2], ovra_mv_load(a->l0.mvc[r][k1 + 1]));

            me_setup(h, a, &m, i_block, r, 4 * x4, 4 * y4);
            m.i_ref_cost = i_ref_cost;
            cache_ref(h, x4, y4, w4, h4, r);
            ovra_mb_mv_predict(h, 0, b_vertical ? 4 * i : 8 * i, b_vertical ? 2 : 4, m.mvp);
            /* the weighted copy of reference 0 refines the vector that the
             * search on reference 0 left in m */
            if (r == mb->i_ref_blind_dupe && refs[0] == 0 && dupe_refined(h))
                ovra_me_refine_qpel_dupe_ref(h, &m, NULL);
            else
                ovra_me_search(h, &m, mvc, 3, NULL);
            m.cost += i_ref_cost;
            if (m.cost < l->cost)
                copy_me(h, l, &m);
        }

        if (i == 0 && (int64_t)l->cost + i_est > (int64_t)i_best * (4 + (a->i_rd_level > 0)) / 4)
        {
            *p_cost = OVRA_COST_MAX;
            return;
        }
        cache_ref(h, x4, y4, w4, h4, l->i_ref);
        cache_mv(h, x4, y4, w4, h4, l->mv);
    }
    *p_cost = halves[0].cost + halves[1].cost;
}

void analyse_p16x8(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i_best) { analyse_p_halves(h, a, i_best, 0); }
void analyse_p8x16(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i_best) { analyse_p_halves(h, a, i_best, 1); }

/* Refined cost of the chosen partitioning. */
int refine_chosen(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    int i_cost = 0;
    switch (mb->i_partition)
    {
    case OVRA_PART_16X16:
        ovra_me_refine_qpel(h, &a->l0.me16x16);
        return a->l0.me16x16.cost;
    case OVRA_PART_16X8:
    case OVRA_PART_8X16:
    {
        ovra_me_t *halves = mb->i_partition == OVRA_PART_16X8 ? a->l0.me16x8 : a->l0.me8x16;
        ovra_me_refine_qpel(h, &halves[0]);
        ovra_me_refine_qpel(h, &halves[1]);
        return halves[0].cost + halves[1].cost;
    }
    default:
        break;
    }

    /* 8x8: each by its sub-partition */
    for (int k = 0; k < 4; k++)
    {
        ovra_me_t *blocks;
        int n;
        switch (mb->i_sub_partition[k])
        {
        case OVRA_SUB_L0_8X8:
            blocks = &a->l0.me8x8[k], n = 1;
            break;
        case OVRA_SUB_L0_8X4:
            blocks = a->l0.me8x4[k], n = 2;
            break;
        case OVRA_SUB_L0_4X8:
            blocks = a->l0.me4x8[k], n = 2;
            break;
        case OVRA_SUB_L0_4X4:
            blocks = a->l0.me4x4[k], n = 4;
            break;
        default:
            ovra_log(h, OVRA_LOG_ERROR, "internal error (!8x8 && !4x4)\n");
            if (k == 0)
                i_cost = 0;
            continue;
        }
        for (int j = 0; j < n; j++)
        {
            ovra_me_refine_qpel(h, &blocks[j]);
            i_cost += blocks[j].cost;
        }
    }
    return i_cost;
}

} // namespace

/* RD costs of the candidates whose estimate is within 5/4 of s (the 16x16
 * within 3/2, unless the skip test took its cost already). */
static void analyse_p_rd(ovra_encoder_t *h, ovra_mb_analysis_t *a, int s)
{
    ovra_mb_t *mb = &h->mb;
    const int64_t i_thresh = (int64_t)s * 5 / 4;

    mb->i_type = OVRA_MB_P_L0;
    if (a->l0.i_rd16x16 == OVRA_COST_MAX && a->l0.me16x16.cost <= (int64_t)s * 3 / 2)
    {
        mb->i_partition = OVRA_PART_16X16;
        analyse_update_cache(h, a);
        a->l0.i_rd16x16 = rd_cost_mb(h, a->i_lambda2);
    }
    auto rd_halves = [&](int i_partition, int *i_cost) {
        if (*i_cost > i_thresh)
        {
            *i_cost = OVRA_COST_MAX;
            return;
        }
        mb->i_partition = i_partition;
        analyse_update_cache(h, a);
        *i_cost = rd_cost_mb(h, a->i_lambda2);
    };
    rd_halves(OVRA_PART_16X8, &a->l0.i_cost16x8);
    rd_halves(OVRA_PART_8X16, &a->l0.i_cost8x16);

    if (a->l0.i_cost8x8 > i_thresh)
    {
        a->l0.i_cost8x8 = OVRA_COST_MAX;
        return;
    }
    mb->i_type = OVRA_MB_P_8X8;
    mb->i_partition = OVRA_PART_8X8;
    if (h->param.analyse.inter & OVRA_ANALYSE_P4X4)
    {
        /* each 8x8's sub-partition by the RD cost of the 8x8 alone */
        for (int k = 0; k < 4; k++)
            cache_ref(h, 2 * (k & 1), 2 * (k >> 1), 2, 2, a->l0.me8x8[k].i_ref);
        for (int k = 0; k < 4; k++)
        {
            static const uint8_t subs[4] = {OVRA_SUB_L0_4X4, OVRA_SUB_L0_8X4, OVRA_SUB_L0_4X8, OVRA_SUB_L0_8X8};
            const int costs[4] = {a->l0.i_cost4x4[k], a->l0.i_cost8x4[k], a->l0.i_cost4x8[k], a->l0.me8x8[k].cost};
            const int64_t t = (int64_t)OVRA_MIN(OVRA_MIN(costs[0], costs[1]), OVRA_MIN(costs[2], costs[3])) * 5 / 4;
            uint64_t i_best = (uint64_t)1 << 60;
            int i_best_sub = OVRA_SUB_L0_8X8, i_last = -1;
            for (int j = 0; j < 4; j++)
            {
                if (costs[j] > t || (j == 3 && i_best >= ((uint64_t)1 << 60)))
                    continue;
                mb->i_sub_partition[k] = subs[j];
                analyse_cache_p8x8(h, a, k);
                const uint64_t i_cost = ovra_rd_cost_part(h, a->i_lambda2, 4 * k, PIXEL_8x8);
                i_last = subs[j];
                if (i_cost < i_best)
                {
                    i_best = i_cost;
                    i_best_sub = subs[j];
                }
            }
            if (i_best_sub != i_last)
            {
                mb->i_sub_partition[k] = (uint8_t)i_best_sub;
                analyse_cache_p8x8(h, a, k);
            }
        }
    }
    else
        analyse_update_cache(h, a);
    a->l0.i_cost8x8 = rd_cost_mb(h, a->i_lambda2);
}

void analyse_cache_p8x8(ovra_encoder_t *h, ovra_mb_analysis_t *a, int k)
{
    const int x8 = 2 * (k & 1), y8 = 2 * (k >> 1);
    cache_ref(h, x8, y8, 2, 2, a->l0.me8x8[k].i_ref);
    switch (h->mb.i_sub_partition[k])
    {
    case OVRA_SUB_L0_8X8:
        cache_mv(h, x8, y8, 2, 2, a->l0.me8x8[k].mv);
        break;
    case OVRA_SUB_L0_8X4:
        cache_mv(h, x8, y8, 2, 1, a->l0.me8x4[k][0].mv);
        cache_mv(h, x8, y8 + 1, 2, 1, a->l0.me8x4[k][1].mv);
        break;
    case OVRA_SUB_L0_4X8:
        cache_mv(h, x8, y8, 1, 2, a->l0.me4x8[k][0].mv);
        cache_mv(h, x8 + 1, y8, 1, 2, a->l0.me4x8[k][1].mv);
        break;
    case OVRA_SUB_L0_4X4:
        cache_mv(h, x8, y8, 1, 1, a->l0.me4x4[k][0].mv);
        cache_mv(h, x8 + 1, y8, 1, 1, a->l0.me4x4[k][1].mv);
        cache_mv(h, x8, y8 + 1, 1, 1, a->l0.me4x4[k][2].mv);
        cache_mv(h, x8 + 1, y8 + 1, 1, 1, a->l0.me4x4[k][3].mv);
        break;
    default:
        ovra_log(h, OVRA_LOG_ERROR, "internal error\n");
        break;
    }
}

int analyse_p(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    ovra_mb_cache_t *c = &mb->cache;
    const unsigned int inter = h->param.analyse.inter;
    const int b_p8x8 = !!(inter & OVRA_ANALYSE_P8X8);
    const int b_p4x4 = !!(inter & OVRA_ANALYSE_P4X4);
    int b_skip = 0;

    a->b_try_skip = 0;

    if (a->b_force_intra)
    {
        /* the intra-refresh column: intra at the I-frame QP offset, unless
         * psychovisual coding decides through the inter analysis first */
        if (!h->param.analyse.b_psy)
        {
            analyse_set_qp(h, a, intra_refresh_qp(h));
            return OVRA_ANALYSE_P_INTRA;
        }
    }
    else if (h->param.analyse.b_fast_pskip)
    {
        if (h->i_thread_frames > 1 && c->pskip_mv[1] > mb->mv_max_spel[1])
            ; /* the skip vector reaches rows that may not be final */
        else if (h->param.analyse.i_subme >= 3)
            a->b_try_skip = 1;
        else if (mb->i_mb_type_left == OVRA_MB_P_SKIP || mb->i_mb_type_top == OVRA_MB_P_SKIP ||
                 mb->i_mb_type_topleft == OVRA_MB_P_SKIP || mb->i_mb_type_topright == OVRA_MB_P_SKIP)
            b_skip = ovra_mb_probe_skip(h, 0);
    }

    if (b_skip)
    {
        mb->i_type = OVRA_MB_P_SKIP;
        mb->i_partition = OVRA_PART_16X16;
        ovra_assert(h->mb.cache.pskip_mv[1] <= h->mb.mv_max_spel[1] || h->i_thread_frames == 1);
        clear_mvr(h, 0);
        return OVRA_ANALYSE_P_END;
    }

    analyse_select_cost_tables(h, a);
    analyse_p16x16(h, a);
    if (mb->i_type == OVRA_MB_P_SKIP)
    {
        clear_mvr(h, 1);
        return OVRA_ANALYSE_P_DONE;
    }

    if (b_p8x8)
    {
        if (h->param.analyse.b_mixed_refs)
            analyse_p8x8_mixed_ref(h, a);
        else
            analyse_p8x8(h, a);
    }

    int i_type = OVRA_MB_P_L0;
    int i_partition = OVRA_PART_16X16;
    int i_cost = a->l0.me16x16.cost;

    if (b_p8x8 && a->l0.i_cost8x8 < i_cost)
    {
        i_type = OVRA_MB_P_8X8;
        i_partition = OVRA_PART_8X8;
        i_cost = a->l0.i_cost8x8;

        if (b_p4x4)
            for (int k = 0; k < 4; k++)
            {
                analyse_p4x4(h, a, k);
                if (a->l0.i_cost4x4[k] < a->l0.me8x8[k].cost)
                {
                    int i_best = a->l0.i_cost4x4[k];
                    int i_sub = OVRA_SUB_L0_4X4;
                    analyse_p8x4(h, a, k);
                    if (a->l0.i_cost8x4[k] < i_best)
                    {
                        i_best = a->l0.i_cost8x4[k];
                        i_sub = OVRA_SUB_L0_8X4;
                    }
                    analyse_p4x8(h, a, k);
                    if (a->l0.i_cost4x8[k] < i_best)
                    {
                        i_best = a->l0.i_cost4x8[k];
                        i_sub = OVRA_SUB_L0_4X8;
                    }
                    i_cost += i_best - a->l0.me8x8[k].cost;
                    mb->i_sub_partition[k] = (uint8_t)i_sub;
                }
                /* the next 8x8's predictors see this one's final vectors */
                analyse_cache_p8x8(h, a, k);
            }
        a->l0.i_cost8x8 = i_cost;
    }

    if (b_p8x8 &&
        (int64_t)a->l0.i_cost8x8 < (int64_t)a->l0.me16x16.cost + a->l0.me8x8[1].cost_mv + a->l0.me8x8[2].cost_mv)
    {
        const ovra_me_t *m8 = a->l0.me8x8;
        a->i_cost_est16x8[1] = a->i_satd8x8[0][2] + a->i_satd8x8[0][3] +
                               ((m8[2].cost_mv + m8[2].i_ref_cost + m8[3].cost_mv + m8[3].i_ref_cost + 1) >> 1);
        analyse_p16x8(h, a, i_cost);
        if (a->l0.i_cost16x8 < i_cost)
        {
            i_type = OVRA_MB_P_L0;
            i_partition = OVRA_PART_16X8;
            i_cost = a->l0.i_cost16x8;
        }

        a->i_cost_est8x16[1] = a->i_satd8x8[0][1] + a->i_satd8x8[0][3] +
                               ((m8[1].cost_mv + m8[1].i_ref_cost + m8[3].cost_mv + m8[3].i_ref_cost + 1) >> 1);
        analyse_p8x16(h, a, i_cost);
        if (a->l0.i_cost8x16 < i_cost)
        {
            i_type = OVRA_MB_P_L0;
            i_partition = OVRA_PART_8X16;
            i_cost = a->l0.i_cost8x16;
        }
    }

    mb->i_partition = i_partition;
    mb->i_type = i_type;

    if (a->i_rd_level == 0 && mb->i_subpel_refine > 0)
        i_cost = refine_chosen(h, a);

    /* intra, at the estimate of the inter choice */
    if (mb->b_chroma_me)
    {
        analyse_intra_chroma(h, a);
        analyse_intra(h, a, i_cost - a->i_cost_chroma);
        a->i_cost_i16x16 += a->i_cost_chroma;
        a->i_cost_i8x8 += a->i_cost_chroma;
        a->i_cost_i4x4 += a->i_cost_chroma;
    }
    else
        analyse_intra(h, a, i_cost);

    if (a->i_rd_level > 0)
    {
        /* the candidates near the best estimate by their RD costs */
        int i_satd_inter = i_cost;
        const int i_satd_intra = OVRA_MIN3(a->i_cost_i16x16, a->i_cost_i8x8, a->i_cost_i4x4);
        analyse_p_rd(h, a, OVRA_MIN(i_satd_inter, i_satd_intra));
        i_type = OVRA_MB_P_L0;
        i_partition = OVRA_PART_16X16;
        i_cost = a->l0.i_rd16x16;
        if (a->l0.i_cost16x8 < i_cost)
        {
            i_partition = OVRA_PART_16X8;
            i_cost = a->l0.i_cost16x8;
        }
        if (a->l0.i_cost8x16 < i_cost)
        {
            i_partition = OVRA_PART_8X16;
            i_cost = a->l0.i_cost8x16;
        }
        if (a->l0.i_cost8x8 < i_cost)
        {
            i_type = OVRA_MB_P_8X8;
            i_partition = OVRA_PART_8X8;
            i_cost = a->l0.i_cost8x8;
        }
        mb->i_type = i_type;
        mb->i_partition = i_partition;
        if (i_cost < OVRA_COST_MAX)
            analyse_transform_rd(h, a, &i_satd_inter, &i_cost);
        analyse_intra_rd(h, a, (int)((int64_t)i_satd_inter * 5 / 4));
    }

    if (a->i_cost_i16x16 < i_cost)
    {
        i_type = OVRA_MB_I_16X16;
        i_cost = a->i_cost_i16x16;
    }
    if (a->i_cost_i8x8 < i_cost)
    {
        i_type = OVRA_MB_I_8X8;
        i_cost = a->i_cost_i8x8;
    }
    if (a->i_cost_i4x4 < i_cost)
    {
        i_type = OVRA_MB_I_4X4;
        i_cost = a->i_cost_i4x4;
    }
    if (a->i_cost_pcm < i_cost)
        i_type = OVRA_MB_I_PCM;
    mb->i_type = i_type;

    if (a->b_force_intra && !OVRA_MB_IS_INTRA(i_type))
    {
        /* intra refresh with psychovisual coding: code the inter choice,
         * then code its reconstruction as intra */
        analyse_update_cache(h, a);
        ovra_mb_encode(h);
        h->mc.copy[PIXEL_16x16](mb->p_enc[0], OVRA_MB_ENC_STRIDE, mb->p_rec[0], OVRA_MB_REC_STRIDE, 16);
        h->mc.copy[PIXEL_8x8](mb->p_enc[1], OVRA_MB_ENC_STRIDE, mb->p_rec[1], OVRA_MB_REC_STRIDE, 8);
        h->mc.copy[PIXEL_8x8](mb->p_enc[2], OVRA_MB_ENC_STRIDE, mb->p_rec[2], OVRA_MB_REC_STRIDE, 8);
        analyse_set_qp(h, a, intra_refresh_qp(h));
        return OVRA_ANALYSE_P_INTRA;
    }
    if (a->i_rd_level >= 2 && i_type != OVRA_MB_I_PCM)
    {
        mb->i_partition = i_partition;
        analyse_rd_refine(h, a, i_cost);
    }
    return OVRA_ANALYSE_P_END;
}
