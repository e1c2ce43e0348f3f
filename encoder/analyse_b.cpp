/*
 * analyse_b.cpp: the decision of a B-slice macroblock.
 *
 * Skip, direct, one of the nine list combinations of 16x16, 16x8 and 8x16
 * (list 0, list 1 or both per partition), B_8x8 with a list-0, list-1,
 * bi-predicted or direct choice per 8x8, or intra.  The direct prediction
 * made for the skip test stays in the reconstruction buffer for the direct
 * costs; the 16x16 searches of both lists double as a skip detector; the
 * 8x8 results order and seed the 16x8 and 8x16 searches.  Estimates are the
 * block metric plus lambda times the bits of vectors, references and types;
 * a candidate replaces the best only when it is strictly cheaper.
 */
#include <limits.h>
#include <stdlib.h>

#include "common/common.h"
#include "common/rectangle.h"
#include "encoder/analyse.h"
#include "encoder/macroblock.h"
#include "encoder/me.h"
#include "encoder/rdo.h"

namespace {

/* Type bits of the B estimates, in lambdas. */
enum
{
    BITS_DIRECT = 1,  /* B_Direct_16x16, and one direct 8x8 */
    BITS_SINGLE = 3,  /* one list: 16x16 or one 8x8 */
    BITS_BI = 5,      /* both lists: 16x16 or one 8x8 */
    BITS_B8X8 = 9,    /* the B_8x8 macroblock type */
};

/* Bits of the 16x8 and 8x16 pair types OVRA_MB_B_L0_L0 .. OVRA_MB_B_BI_BI. */
const uint8_t pair_type_bits[9] = {5, 7, 7, 7, 5, 7, 9, 9, 9};

/* 0 list 0, 1 list 1, 2 both, for the 8x8 sub-partition codes of one list
 * or both. */
inline int sub_pred(int i_sub) { return (i_sub - OVRA_SUB_L0_8X8) >> 2; }
inline int sub_uses(int i_sub, int l) { return l ? i_sub >= OVRA_SUB_L1_8X8 && i_sub <= OVRA_SUB_BI_8X8 : i_sub == OVRA_SUB_L0_8X8 || i_sub == OVRA_SUB_BI_8X8; }
inline int pair_type(int i_sub0, int i_sub1) { return OVRA_MB_B_L0_L0 + 3 * sub_pred(i_sub0) + sub_pred(i_sub1); }

inline ovra_mb_analysis_list_t *list_of(ovra_mb_analysis_t *a, int l) { return l ? &a->l1 : &a->l0; }

inline void copy_me(ovra_encoder_t *h, ovra_me_t *dst, const ovra_me_t *src)
{
    h->mc.memcpy_aligned(dst, src, sizeof(ovra_me_t));
}

/* Cache rectangles of list l over w x hh 4x4 blocks from (x, y). */
inline void cache_ref(ovra_encoder_t *h, int l, int x, int y, int w, int hh, int i_ref)
{
    ovra_fill_rectangle(&h->mb.cache.ref[l][12 + x + 8 * y], w, hh, 1, (uint8_t)i_ref);
}
inline void cache_mv(ovra_encoder_t *h, int l, int x, int y, int w, int hh, const int16_t mv[2])
{
    ovra_fill_rectangle(&h->mb.cache.mv[l][12 + x + 8 * y], w, hh, 4, ovra_mv_load(mv));
}
inline void cache_mv_zero(ovra_encoder_t *h, int l, int x, int y, int w, int hh)
{
    ovra_fill_rectangle(&h->mb.cache.mv[l][12 + x + 8 * y], w, hh, 4, 0);
}
inline void cache_mvd_zero(ovra_encoder_t *h, int l, int x, int y, int w, int hh)
{
    ovra_fill_rectangle(&h->mb.cache.mvd[l][12 + x + 8 * y], w, hh, 2, 0);
}
inline void cache_skip(ovra_encoder_t *h, int x, int y, int w, int hh, int b_skip)
{
    ovra_fill_rectangle(&h->mb.cache.skip[12 + x + 8 * y], w, hh, 1, (uint8_t)b_skip);
}

/* List l's motion of a block: the record's where the code uses the list,
 * else no reference and a zero vector (with b_mvd also a zero difference). */
void cache_block(ovra_encoder_t *h, int l, int x, int y, int w, int hh, const ovra_me_t *m, int b_used, int b_mvd)
{
    if (b_used)
    {
        cache_ref(h, l, x, y, w, hh, m->i_ref);
        cache_mv(h, l, x, y, w, hh, m->mv);
    }
    else
    {
        cache_ref(h, l, x, y, w, hh, OVRA_CACHE_REF_UNUSED);
        cache_mv_zero(h, l, x, y, w, hh);
        if (b_mvd)
            cache_mvd_zero(h, l, x, y, w, hh);
    }
}

/* The direct motion of 8x8 block k in both lists. */
void cache_direct8x8(ovra_encoder_t *h, int k)
{
    ovra_mb_cache_t *c = &h->mb.cache;
    const int x = 2 * (k & 1), y = 2 * (k >> 1);
    for (int l = 0; l < 2; l++)
    {
        cache_ref(h, l, x, y, 2, 2, c->direct_ref[l][k]);
        cache_mv(h, l, x, y, 2, 2, c->direct_mv[l][k]);
    }
}

/* A motion record searching reference i_ref of list l for the block at luma
 * pixel (x, y) of the macroblock.  B references are never weighted
 * explicitly: the search runs on the full-pel plane itself. */
void me_setup(ovra_encoder_t *h, const ovra_mb_analysis_t *a, ovra_me_t *m, int l, int i_block, int i_ref, int x,
              int y)
{
    ovra_mb_t *mb = &h->mb;
    const int i_stride = mb->i_pic_stride[0];
    const int i_cstride = mb->i_pic_stride[1];
    const ptrdiff_t o = x + (ptrdiff_t)y * i_stride;
    const ptrdiff_t oc = x / 2 + (ptrdiff_t)(y / 2) * i_cstride;
    uint8_t *const *ref = mb->p_fref[l][i_ref];

    m->i_block = i_block;
    m->p_mv_cost = a->p_mv_cost;
    m->i_ref = i_ref;
    m->i_ref_cost = a->p_ref_cost[l][i_ref];
    m->weight = ovra_weight_off;
    for (int k = 0; k < 4; k++)
        m->p_ref[k] = ref[k] ? ref[k] + o : NULL;
    m->p_ref[4] = ref[4] + oc;
    m->p_ref[5] = ref[5] + oc;
    m->p_ref_weighted = m->p_ref[0];
    m->p_integral = i_ref < 16 && mb->p_integral[l][i_ref] ? mb->p_integral[l][i_ref] + o : NULL;
    m->p_src[0] = mb->p_enc[0] + x + y * OVRA_MB_ENC_STRIDE;
    m->p_src[1] = mb->p_enc[1] + x / 2 + (y / 2) * OVRA_MB_ENC_STRIDE;
    m->p_src[2] = mb->p_enc[2] + x / 2 + (y / 2) * OVRA_MB_ENC_STRIDE;
    m->i_stride[0] = i_stride;
    m->i_stride[1] = i_cstride;
}

/* The metric of the weighted average of the two records' luma predictions
 * (same block) against the source block; i_src is the block's offset in
 * the encode buffer. */
int bi_metric(ovra_encoder_t *h, const ovra_me_t *m0, const ovra_me_t *m1, int i_src)
{
    ovra_mb_t *mb = &h->mb;
    const int i_pixel = m0->i_block;
    const int bw = ovra_pixel_size[i_pixel][0], bh = ovra_pixel_size[i_pixel][1];
    OVRA_ALIGNED_16(uint8_t pix0[16 * 16]);
    OVRA_ALIGNED_16(uint8_t pix1[16 * 16]);
    OVRA_ALIGNED_16(uint8_t avg[16 * 16]);
    int i_stride0 = 16, i_stride1 = 16;
    uint8_t *src0 = h->mc.get_ref(pix0, &i_stride0, m0->p_ref, m0->i_stride[0], m0->mv[0], m0->mv[1], bw, bh,
                                  &ovra_weight_off[0]);
    uint8_t *src1 = h->mc.get_ref(pix1, &i_stride1, m1->p_ref, m1->i_stride[0], m1->mv[0], m1->mv[1], bw, bh,
                                  &ovra_weight_off[0]);
    h->mc.avg[i_pixel](avg, 16, src0, i_stride0, src1, i_stride1, mb->bipred_weight[m0->i_ref][m1->i_ref]);
    return h->pixel.mb_cmp[i_pixel](mb->p_enc[0] + i_src, OVRA_MB_ENC_STRIDE, avg, 16);
}

inline int16_t (*mvr_of(ovra_encoder_t *h, int l, int i_ref))[2]
{
    return &h->mb.mv16x16[l][i_ref][h->mb.i_mb_xy];
}

/* The 16x16 vector store of a skipped macroblock: zero for every reference
 * of both lists from the first one given. */
void clear_mvr(ovra_encoder_t *h, int i_first)
{
    for (int l = 0; l < 2; l++)
        for (int r = i_first; r < h->mb.i_fref[l]; r++)
            ovra_mv_store(*mvr_of(h, l, r), 0);
}

/* ---- 16x16 of both lists, with the skip test --------------------------------- */

void analyse_b16x16(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    ovra_mb_cache_t *c = &mb->cache;
    OVRA_ALIGNED_16(ovra_me_t m);
    OVRA_ALIGNED_4(int16_t mvc[9][2]);
    int i_halfpel_thresh[2] = {INT_MAX, INT_MAX};
    int b_skip_test = a->b_try_skip;

    a->l0.me16x16.cost = a->l1.me16x16.cost = INT_MAX;

    auto search = [&](int l, int r) {
        ovra_mb_analysis_list_t *X = list_of(a, l);
        int i_mvc;
        me_setup(h, a, &m, l, PIXEL_16x16, r, 0, 0);
        ovra_mb_mv_predict_16x16(h, l, r, m.mvp);
        ovra_mb_mv_candidates(h, l, r, mvc, &i_mvc);
        ovra_me_search(h, &m, mvc, i_mvc, mb->i_fref[l] > 1 ? &i_halfpel_thresh[l] : NULL);
        m.cost += m.i_ref_cost;
        if (m.cost < X->me16x16.cost)
            copy_me(h, &X->me16x16, &m);
        ovra_mv_store(X->mvc[r][0], ovra_mv_load(m.mv));
        ovra_mv_store(*mvr_of(h, l, r), ovra_mv_load(m.mv));
    };
    /* reference 0's result within a quarter pel of the direct vector */
    auto near_direct = [&](int l) {
        return abs(m.mv[0] - c->direct_mv[l][0][0]) + abs(m.mv[1] - c->direct_mv[l][0][1]) <= 1;
    };

    search(1, 0);
    if (b_skip_test && !near_direct(1))
        b_skip_test = 0;
    /* while the skip test is armed, list 1's other references wait */
    const int b_postponed = b_skip_test;
    if (!b_postponed)
        for (int r = 1; r < mb->i_fref[1]; r++)
            search(1, r);

    search(0, 0);
    if (b_skip_test)
    {
        if (near_direct(0))
        {
            mb->i_type = OVRA_MB_B_SKIP;
            analyse_update_cache(h, a);
            return;
        }
        b_skip_test = 0;
    }
    for (int r = 1; r < mb->i_fref[0]; r++)
        search(0, r);
    if (b_postponed)
        for (int r = 1; r < mb->i_fref[1]; r++)
            search(1, r);

    /* both lists at their best vectors */
    copy_me(h, &a->l0.bi16x16, &a->l0.me16x16);
    copy_me(h, &a->l1.bi16x16, &a->l1.me16x16);
    ovra_me_t *b0 = &a->l0.bi16x16, *b1 = &a->l1.bi16x16;
    a->i_cost_bi16x16 = bi_metric(h, b0, b1, 0) + b0->i_ref_cost + b1->i_ref_cost + b0->cost_mv + b1->cost_mv;

    /* and both at the zero vector */
    if (ovra_mv_load(b0->mv) || ovra_mv_load(b1->mv))
    {
        OVRA_ALIGNED_16(uint8_t avg[16 * 16]);
        h->mc.avg[PIXEL_16x16](avg, 16, b0->p_ref[0], b0->i_stride[0], b1->p_ref[0], b1->i_stride[0],
                               mb->bipred_weight[b0->i_ref][b1->i_ref]);
        const int i_mv0 = a->p_mv_cost[-b0->mvp[0]] + a->p_mv_cost[-b0->mvp[1]];
        const int i_mv1 = a->p_mv_cost[-b1->mvp[0]] + a->p_mv_cost[-b1->mvp[1]];
        const int i_cost = h->pixel.mb_cmp[PIXEL_16x16](mb->p_enc[0], OVRA_MB_ENC_STRIDE, avg, 16) +
                           b0->i_ref_cost + b1->i_ref_cost + i_mv0 + i_mv1;
        if (i_cost < a->i_cost_bi16x16)
        {
            ovra_mv_store(b0->mv, 0);
            ovra_mv_store(b1->mv, 0);
            b0->cost_mv = i_mv0;
            b1->cost_mv = i_mv1;
            a->i_cost_bi16x16 = i_cost;
        }
    }

    a->l0.me16x16.cost += BITS_SINGLE * a->i_lambda;
    a->l1.me16x16.cost += BITS_SINGLE * a->i_lambda;
    a->i_cost_bi16x16 += BITS_BI * a->i_lambda;
}

/* ---- 8x8 --------------------------------------------------------------------- */

/* The bi-predicted cost of 8x8 k from both lists' records, then the choice
 * among list 0, list 1, both and direct; the block goes into the cache so
 * that later blocks predict from it. */
void choose_b8x8(ovra_encoder_t *h, ovra_mb_analysis_t *a, int k)
{
    ovra_mb_t *mb = &h->mb;
    ovra_me_t *m0 = &a->l0.me8x8[k], *m1 = &a->l1.me8x8[k];
    const int x8 = 2 * (k & 1), y8 = 2 * (k >> 1);

    a->i_satd8x8[2][k] = bi_metric(h, m0, m1, 8 * (k & 1) + 8 * (k >> 1) * OVRA_MB_ENC_STRIDE);
    const int i_bi = a->i_satd8x8[2][k] + m0->cost_mv + m1->cost_mv + m0->i_ref_cost + m1->i_ref_cost +
                     BITS_BI * a->i_lambda;
    m0->cost += BITS_SINGLE * a->i_lambda;
    m1->cost += BITS_SINGLE * a->i_lambda;

    int i_sub = OVRA_SUB_L0_8X8;
    int i_cost = m0->cost;
    if (m1->cost < i_cost)
        i_sub = OVRA_SUB_L1_8X8, i_cost = m1->cost;
    if (i_bi < i_cost)
        i_sub = OVRA_SUB_BI_8X8, i_cost = i_bi;
    if (a->i_cost_direct8x8[k] < i_cost)
        i_sub = OVRA_SUB_DIRECT_8X8, i_cost = a->i_cost_direct8x8[k];
    mb->i_sub_partition[k] = (uint8_t)i_sub;
    a->i_cost_bi8x8 += i_cost;

    if (i_sub == OVRA_SUB_DIRECT_8X8)
        cache_direct8x8(h, k);
    else
    {
        cache_block(h, 0, x8, y8, 2, 2, m0, sub_uses(i_sub, 0), 0);
        cache_block(h, 1, x8, y8, 2, 2, m1, sub_uses(i_sub, 1), 0);
    }
}

/* 8x8 with the reference each list's 16x16 chose. */
void analyse_b8x8(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    mb->i_partition = OVRA_PART_8X8;
    a->i_cost_bi8x8 = 0;
    for (int k = 0; k < 4; k++)
    {
        const int x8 = 2 * (k & 1), y8 = 2 * (k >> 1);
        for (int l = 0; l < 2; l++)
        {
            ovra_mb_analysis_list_t *X = list_of(a, l);
            ovra_me_t *m = &X->me8x8[k];
            const int r = X->me16x16.i_ref;
            me_setup(h, a, m, l, PIXEL_8x8, r, 4 * x8, 4 * y8);
            cache_ref(h, l, x8, y8, 2, 2, r);
            ovra_mb_mv_predict(h, l, 4 * k, 2, m->mvp);
            ovra_me_search(h, m, &X->me16x16.mv, 1, NULL);
            a->i_satd8x8[l][k] = m->cost - m->cost_mv;
            m->cost += m->i_ref_cost;
            cache_mv(h, l, x8, y8, 2, 2, m->mv);
            ovra_mv_store(X->mvc[r][k + 1], ovra_mv_load(m->mv));
        }
        choose_b8x8(h, a, k);
    }
    a->i_cost_bi8x8 += BITS_B8X8 * a->i_lambda;
}

/* 8x8 with a reference search of its own in each list. */
void analyse_b8x8_mixed_ref(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    ovra_mb_cache_t *c = &mb->cache;
    int i_maxref[2];
    for (int l = 0; l < 2; l++)
    {
        i_maxref[l] = mb->i_fref[l] - 1;
        /* where the 16x16 stayed on the nearest reference, search no
         * references beyond those of the neighbouring blocks */
        if (i_maxref[l] > 0 && list_of(a, l)->me16x16.i_ref == 0 && mb->i_mb_type_top > 0 && mb->i_mb_type_left > 0)
        {
            static const uint8_t neighbours[6] = {3, 4, 6, 8, 11, 27};
            i_maxref[l] = 0;
            for (int n : neighbours)
                i_maxref[l] = OVRA_MAX(i_maxref[l], (int)c->ref[l][n]);
        }
    }

    mb->i_partition = OVRA_PART_8X8;
    a->i_cost_bi8x8 = 0;
    for (int k = 0; k < 4; k++)
    {
        const int x8 = 2 * (k & 1), y8 = 2 * (k >> 1);
        for (int l = 0; l < 2; l++)
        {
            ovra_mb_analysis_list_t *X = list_of(a, l);
            ovra_me_t *best = &X->me8x8[k];
            OVRA_ALIGNED_16(ovra_me_t m);
            best->cost = INT_MAX;
            for (int r = 0; r <= i_maxref[l]; r++)
            {
                me_setup(h, a, &m, l, PIXEL_8x8, r, 4 * x8, 4 * y8);
                cache_ref(h, l, x8, y8, 2, 2, r);
                ovra_mb_mv_predict(h, l, 4 * k, 2, m.mvp);
                ovra_me_search(h, &m, X->mvc[r], k + 1, NULL);
                m.cost += m.i_ref_cost;
                if (m.cost < best->cost)
                {
                    copy_me(h, best, &m);
                    a->i_satd8x8[l][k] = m.cost - m.cost_mv - m.i_ref_cost;
                }
                ovra_mv_store(X->mvc[r][k + 1], ovra_mv_load(m.mv));
            }
        }
        choose_b8x8(h, a, k);
    }
    a->i_cost_bi8x8 += BITS_B8X8 * a->i_lambda;
}

/* ---- 16x8 and 8x16 ---------------------------------------------------------- */

/* The halves of a 16x8 (b_vertical 0: top, bottom) or an 8x16 (1: left,
 * right), each searched in both lists on the references its two 8x8 chose,
 * then list 0, list 1 or both by cost.  After the first half the search
 * gives up when the estimate of the second cannot bring the total below
 * best. */
void analyse_b_halves(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i_best, int b_vertical)
{
    ovra_mb_t *mb = &h->mb;
    OVRA_ALIGNED_16(ovra_me_t m);
    OVRA_ALIGNED_4(int16_t mvc[3][2]);
    const int i_block = b_vertical ? PIXEL_8x16 : PIXEL_16x8;
    int *p_cost = b_vertical ? &a->i_cost_bi8x16 : &a->i_cost_bi16x8;
    int *p_part = b_vertical ? a->i_part8x16 : a->i_part16x8;
    const int i_est = b_vertical ? a->i_cost_est8x16[1] : a->i_cost_est16x8[1];
    const int i_lambda = a->i_lambda;

    mb->i_partition = b_vertical ? OVRA_PART_8X16 : OVRA_PART_16X8;
    *p_cost = 0;
    for (int i = 0; i < 2; i++)
    {
        const int k0 = b_vertical ? i : 2 * i, k1 = b_vertical ? i + 2 : 2 * i + 1;
        const int x4 = b_vertical ? 2 * i : 0, y4 = b_vertical ? 0 : 2 * i;
        const int w4 = b_vertical ? 2 : 4, h4 = b_vertical ? 4 : 2;
        ovra_me_t *half[2];

        for (int l = 0; l < 2; l++)
        {
            ovra_mb_analysis_list_t *X = list_of(a, l);
            ovra_me_t *best = half[l] = b_vertical ? &X->me8x16[i] : &X->me16x8[i];
            const int refs[2] = {X->me8x8[k0].i_ref, X->me8x8[k1].i_ref};
            const int i_refs = refs[0] == refs[1] ? 1 : 2;
            best->cost = INT_MAX;
            for (int j = 0; j < i_refs; j++)
            {
                const int r = refs[j];
                ovra_mv_store(mvc[0], ovra_mv_load(X->mvc[r][0]));
                ovra_mv_store(mvc[1], ovra_mv_load(X->mvc[r][k0 + 1]));
                ovra_mv_store(mvc[2], ovra_mv_load(X->mvc[r][k1 + 1]));
                me_setup(h, a, &m, l, i_block, r, 4 * x4, 4 * y4);
                cache_ref(h, l, x4, y4, w4, h4, r);
                ovra_mb_mv_predict(h, l, b_vertical ? 4 * i : 8 * i, b_vertical ? 2 : 4, m.mvp);
                ovra_me_search(h, &m, mvc, 3, NULL);
                m.cost += m.i_ref_cost;
                if (m.cost < best->cost)
                    copy_me(h, best, &m);
            }
        }

        const int i_bi = bi_metric(h, half[0], half[1], 4 * x4 + 4 * y4 * OVRA_MB_ENC_STRIDE) + half[0]->cost_mv +
                         half[1]->cost_mv + half[0]->i_ref_cost + half[1]->i_ref_cost;
        int i_sub = OVRA_SUB_L0_8X8;
        int i_cost = half[0]->cost;
        if (half[1]->cost < i_cost)
            i_sub = OVRA_SUB_L1_8X8, i_cost = half[1]->cost;
        if (i_bi + i_lambda < i_cost)
            i_sub = OVRA_SUB_BI_8X8, i_cost = i_bi;
        p_part[i] = i_sub;
        *p_cost += i_cost;

        if (i == 0)
        {
            const int i_scale = 16 + (a->i_rd_level > 0) + (mb->i_psy_rd != 0);
            if ((int64_t)i_cost + i_est > (int64_t)i_scale * i_best / 16)
            {
                *p_cost = OVRA_COST_MAX;
                return;
            }
            for (int l = 0; l < 2; l++)
                cache_block(h, l, x4, y4, w4, h4, half[l], sub_uses(i_sub, l), 0);
        }
    }

    const int i_type = pair_type(p_part[0], p_part[1]);
    *(b_vertical ? &a->i_type8x16 : &a->i_type16x8) = i_type;
    *p_cost += i_lambda * pair_type_bits[i_type - OVRA_MB_B_L0_L0];
}

/* ---- direct and the RD costs ------------------------------------------------ */

void analyse_b_direct_costs(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    a->i_cost_direct16x16 = BITS_DIRECT * a->i_lambda;
    if (h->param.analyse.inter & OVRA_ANALYSE_B8X8)
        for (int k = 0; k < 4; k++)
        {
            const int x = 8 * (k & 1), y = 8 * (k >> 1);
            const int i_cost = h->pixel.mb_cmp[PIXEL_8x8](mb->p_enc[0] + x + y * OVRA_MB_ENC_STRIDE,
                                                          OVRA_MB_ENC_STRIDE,
                                                          mb->p_rec[0] + x + y * OVRA_MB_REC_STRIDE, OVRA_MB_REC_STRIDE);
            a->i_cost_direct16x16 += i_cost;
            a->i_cost_direct8x8[k] = i_cost + BITS_DIRECT * a->i_lambda;
        }
    else
        a->i_cost_direct16x16 +=
            h->pixel.mb_cmp[PIXEL_16x16](mb->p_enc[0], OVRA_MB_ENC_STRIDE, mb->p_rec[0], OVRA_MB_REC_STRIDE);
}

/* RD costs of the candidates whose estimates lie within 17/16 (18/16 with
 * psy-RD) of s; direct always.  A candidate measured once keeps its cost. */
void analyse_b_rd(ovra_encoder_t *h, ovra_mb_analysis_t *a, int s)
{
    ovra_mb_t *mb = &h->mb;
    const int i_thresh = (int)((int64_t)s * (mb->i_psy_rd ? 18 : 17) / 16);
    auto rd = [&](int i_type, int i_partition) {
        mb->i_type = i_type;
        mb->i_partition = i_partition;
        analyse_update_cache(h, a);
        return rd_cost_mb(h, a->i_lambda2);
    };

    if (a->b_direct_ok && a->i_rd_direct16x16 == OVRA_COST_MAX)
    {
        /* the direct prediction is still in the reconstruction buffer */
        mb->b_mc_done = 1;
        mb->i_type = OVRA_MB_B_DIRECT;
        analyse_update_cache(h, a);
        a->i_rd_direct16x16 = rd_cost_mb(h, a->i_lambda2);
        mb->b_mc_done = 0;
    }
    if (a->l0.me16x16.cost <= i_thresh && a->l0.i_rd16x16 == OVRA_COST_MAX)
        a->l0.i_rd16x16 = rd(OVRA_MB_B_L0_L0, OVRA_PART_16X16);
    if (a->l1.me16x16.cost <= i_thresh && a->l1.i_rd16x16 == OVRA_COST_MAX)
        a->l1.i_rd16x16 = rd(OVRA_MB_B_L1_L1, OVRA_PART_16X16);
    if (a->i_cost_bi16x16 <= i_thresh && a->i_rd_bi16x16 == OVRA_COST_MAX)
        a->i_rd_bi16x16 = rd(OVRA_MB_B_BI_BI, OVRA_PART_16X16);
    if (a->i_cost_bi8x8 <= i_thresh && a->i_rd_bi8x8 == OVRA_COST_MAX)
    {
        a->i_rd_bi8x8 = rd(OVRA_MB_B_8X8, OVRA_PART_8X8);
        cache_skip(h, 0, 0, 4, 4, 0);
    }
    if (a->i_cost_bi16x8 <= i_thresh && a->i_rd_bi16x8 == OVRA_COST_MAX)
        a->i_rd_bi16x8 = rd(a->i_type16x8, OVRA_PART_16X8);
    if (a->i_cost_bi8x16 <= i_thresh && a->i_rd_bi8x16 == OVRA_COST_MAX)
        a->i_rd_bi8x16 = rd(a->i_type8x16, OVRA_PART_8X16);
}

/* The SSD of the macroblock against the direct prediction in the
 * reconstruction buffer, as the RD cost measures a skip. */
int skip_ssd(ovra_encoder_t *h)
{
    ovra_mb_t *mb = &h->mb;
    const int i_luma = rd_ssd_plane_psy(h, PIXEL_16x16, 0, 0, 0);
    const int64_t i_chroma =
        h->pixel.ssd[PIXEL_8x8](mb->p_enc[1], OVRA_MB_ENC_STRIDE, mb->p_rec[1], OVRA_MB_REC_STRIDE) +
        h->pixel.ssd[PIXEL_8x8](mb->p_enc[2], OVRA_MB_ENC_STRIDE, mb->p_rec[2], OVRA_MB_REC_STRIDE);
    return i_luma + (int)((i_chroma * mb->i_chroma_ssd_weight + 128) >> 8);
}

/* ---- after the decision ----------------------------------------------------- */

/* The quarter-pel refinement of the chosen candidate without RD; returns
 * its cost. */
int refine_chosen(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i_cost)
{
    ovra_mb_t *mb = &h->mb;
    const int i_bits = BITS_SINGLE * a->i_lambda;
    switch (mb->i_partition)
    {
    case OVRA_PART_16X16:
        if (mb->i_type == OVRA_MB_B_L0_L0 || mb->i_type == OVRA_MB_B_L1_L1)
        {
            ovra_me_t *m = mb->i_type == OVRA_MB_B_L0_L0 ? &a->l0.me16x16 : &a->l1.me16x16;
            m->cost -= i_bits;
            ovra_me_refine_qpel(h, m);
            i_cost = m->cost + i_bits;
        }
        else if (mb->i_type == OVRA_MB_B_BI_BI)
        {
            ovra_me_refine_qpel(h, &a->l0.bi16x16);
            ovra_me_refine_qpel(h, &a->l1.bi16x16);
        }
        break;
    case OVRA_PART_16X8:
    case OVRA_PART_8X16:
    {
        const int b_vertical = mb->i_partition == OVRA_PART_8X16;
        const int *part = b_vertical ? a->i_part8x16 : a->i_part16x8;
        for (int i = 0; i < 2; i++)
        {
            if (part[i] != OVRA_SUB_L1_8X8)
                ovra_me_refine_qpel(h, b_vertical ? &a->l0.me8x16[i] : &a->l0.me16x8[i]);
            if (part[i] != OVRA_SUB_L0_8X8)
                ovra_me_refine_qpel(h, b_vertical ? &a->l1.me8x16[i] : &a->l1.me16x8[i]);
        }
        break;
    }
    case OVRA_PART_8X8:
        for (int k = 0; k < 4; k++)
        {
            const int i_sub = mb->i_sub_partition[k];
            if (i_sub == OVRA_SUB_DIRECT_8X8)
                continue;
            for (int l = 0; l < 2; l++)
            {
                if (!sub_uses(i_sub, l))
                    continue;
                ovra_me_t *m = &list_of(a, l)->me8x8[k];
                const int i_old = m->cost;
                m->cost -= i_bits;
                ovra_me_refine_qpel(h, m);
                if (i_sub != OVRA_SUB_BI_8X8)
                    a->i_cost_bi8x8 += m->cost + i_bits - i_old;
            }
        }
        break;
    default:
        break;
    }
    return i_cost;
}

/* Joint refinement of the two vectors of every bi-predicted partition of
 * the chosen type. */
void analyse_refine_bidir(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    auto refine = [&](ovra_me_t *m0, ovra_me_t *m1) {
        ovra_me_refine_bidir_satd(h, m0, m1, mb->bipred_weight[m0->i_ref][m1->i_ref]);
    };
    if (OVRA_MB_IS_INTRA(mb->i_type))
        return;
    switch (mb->i_partition)
    {
    case OVRA_PART_16X16:
        if (mb->i_type == OVRA_MB_B_BI_BI)
            refine(&a->l0.bi16x16, &a->l1.bi16x16);
        break;
    case OVRA_PART_16X8:
        for (int i = 0; i < 2; i++)
            if (a->i_part16x8[i] == OVRA_SUB_BI_8X8)
                refine(&a->l0.me16x8[i], &a->l1.me16x8[i]);
        break;
    case OVRA_PART_8X16:
        for (int i = 0; i < 2; i++)
            if (a->i_part8x16[i] == OVRA_SUB_BI_8X8)
                refine(&a->l0.me8x16[i], &a->l1.me8x16[i]);
        break;
    case OVRA_PART_8X8:
        for (int k = 0; k < 4; k++)
            if (mb->i_sub_partition[k] == OVRA_SUB_BI_8X8)
                refine(&a->l0.me8x8[k], &a->l1.me8x8[k]);
        break;
    default:
        break;
    }
}

} // namespace

/* ---- cache writers ------------------------------------------------------------- */

void analyse_cache_b16x8(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i, int b_mvd)
{
    for (int l = 0; l < 2; l++)
        cache_block(h, l, 0, 2 * i, 4, 2, &list_of(a, l)->me16x8[i], sub_uses(a->i_part16x8[i], l), b_mvd);
}

void analyse_cache_b8x16(ovra_encoder_t *h, ovra_mb_analysis_t *a, int i, int b_mvd)
{
    for (int l = 0; l < 2; l++)
        cache_block(h, l, 2 * i, 0, 2, 4, &list_of(a, l)->me8x16[i], sub_uses(a->i_part8x16[i], l), b_mvd);
}

int analyse_update_cache_b(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    const int i_type = mb->i_type;
    if (i_type == OVRA_MB_B_8X8)
    {
        for (int k = 0; k < 4; k++)
        {
            const int x8 = 2 * (k & 1), y8 = 2 * (k >> 1);
            const int i_sub = mb->i_sub_partition[k];
            if (i_sub == OVRA_SUB_DIRECT_8X8)
            {
                cache_direct8x8(h, k);
                cache_mvd_zero(h, 0, x8, y8, 2, 2);
                cache_mvd_zero(h, 1, x8, y8, 2, 2);
                cache_skip(h, x8, y8, 2, 2, 1);
            }
            else
            {
                cache_block(h, 0, x8, y8, 2, 2, &a->l0.me8x8[k], sub_uses(i_sub, 0), 1);
                cache_block(h, 1, x8, y8, 2, 2, &a->l1.me8x8[k], sub_uses(i_sub, 1), 1);
                cache_skip(h, x8, y8, 2, 2, 0);
            }
        }
        return 1;
    }
    if (i_type < OVRA_MB_B_L0_L0 || i_type > OVRA_MB_B_BI_BI)
        return 0;

    switch (mb->i_partition)
    {
    case OVRA_PART_16X16:
        if (i_type == OVRA_MB_B_BI_BI)
        {
            cache_block(h, 0, 0, 0, 4, 4, &a->l0.bi16x16, 1, 1);
            cache_block(h, 1, 0, 0, 4, 4, &a->l1.bi16x16, 1, 1);
        }
        else
        {
            const int b_l1 = i_type == OVRA_MB_B_L1_L1;
            cache_block(h, 0, 0, 0, 4, 4, &a->l0.me16x16, !b_l1, 1);
            cache_block(h, 1, 0, 0, 4, 4, &a->l1.me16x16, b_l1, 1);
        }
        break;
    case OVRA_PART_16X8:
        analyse_cache_b16x8(h, a, 0, 1);
        analyse_cache_b16x8(h, a, 1, 1);
        break;
    case OVRA_PART_8X16:
        analyse_cache_b8x16(h, a, 0, 1);
        analyse_cache_b8x16(h, a, 1, 1);
        break;
    default:
        ovra_log(h, OVRA_LOG_ERROR, "internal error (invalid MB type)\n");
        break;
    }
    return 1;
}

/* ---- the decision ---------------------------------------------------------------- */

int analyse_b(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    ovra_mb_t *mb = &h->mb;
    const int b_b8x8 = !!(h->param.analyse.inter & OVRA_ANALYSE_B8X8);
    const int i_lambda = a->i_lambda;
    int b_skip = 0;
    int i_skip_cost = OVRA_COST_MAX;

    /* 1. */
    if (a->i_rd_level > 0)
    {
        analyse_clear_src_caches(h, a->i_rd_level >= 2);
        mb->i_type = OVRA_MB_B_SKIP;
    }

    /* 2. direct prediction; with automatic direct both modes are tried and
     * each scores the macroblocks it would skip */
    if (mb->b_direct_auto)
    {
        for (int pass = 0; pass < 2; pass++)
        {
            int b_changed = 1;
            h->sh.b_direct_spatial ^= 1;
            a->b_direct_ok = ovra_mb_mv_predict_direct(h, pass && a->b_direct_ok ? &b_changed : NULL);
            if (a->b_direct_ok)
            {
                if (b_changed)
                {
                    ovra_mb_mc(h);
                    b_skip = ovra_mb_probe_skip(h, 1);
                }
                h->stats.frame_stats.i_direct_score[h->sh.b_direct_spatial] += b_skip;
            }
            else
                b_skip = 0;
        }
    }
    else
        a->b_direct_ok = ovra_mb_mv_predict_direct(h, NULL);

    /* 3. the skip */
    a->b_try_skip = 0;
    if (a->b_direct_ok)
    {
        if (!mb->b_direct_auto)
            ovra_mb_mc(h);
        if (a->i_rd_level > 0)
        {
            i_skip_cost = skip_ssd(h);
            b_skip = mb->b_mc_done = i_skip_cost <= (int)((6 * (int64_t)a->i_lambda2 + 128) >> 8);
        }
        else if (!mb->b_direct_auto)
        {
            a->b_try_skip = ovra_mb_probe_skip(h, 1);
            if (h->param.analyse.i_subme < 3)
                b_skip = a->b_try_skip;
        }
        if (b_skip)
        {
            clear_mvr(h, 0);
            mb->i_type = OVRA_MB_B_SKIP;
            return OVRA_ANALYSE_P_END;
        }
    }

    /* 4. */
    mb->b_mc_done = 0;
    mb->i_type = OVRA_MB_B_DIRECT;
    analyse_select_cost_tables(h, a);
    if (a->b_direct_ok)
        analyse_b_direct_costs(h, a);

    /* 5. */
    analyse_b16x16(h, a);
    if (mb->i_type == OVRA_MB_B_SKIP)
    {
        clear_mvr(h, 1);
        return OVRA_ANALYSE_P_DONE;
    }

    /* 6. the best 16x16 */
    int i_type = OVRA_MB_B_L0_L0;
    int i_partition = OVRA_PART_16X16;
    int i_cost = a->l0.me16x16.cost;
    if (a->l1.me16x16.cost < i_cost)
        i_type = OVRA_MB_B_L1_L1, i_cost = a->l1.me16x16.cost;
    if (a->i_cost_bi16x16 < i_cost)
        i_type = OVRA_MB_B_BI_BI, i_cost = a->i_cost_bi16x16;
    if (a->i_cost_direct16x16 < i_cost)
        i_type = OVRA_MB_B_DIRECT, i_cost = a->i_cost_direct16x16;

    /* 7. the skip by RD when direct comes close */
    if (a->i_rd_level > 0 && a->i_cost_direct16x16 <= (int)((int64_t)i_cost * 33 / 32))
    {
        analyse_b_rd(h, a, i_cost);
        if (i_skip_cost < a->i_rd_direct16x16 && i_skip_cost < a->i_rd_bi16x16 && i_skip_cost < a->l0.i_rd16x16 &&
            i_skip_cost < a->l1.i_rd16x16)
        {
            mb->i_type = OVRA_MB_B_SKIP;
            analyse_update_cache(h, a);
            return OVRA_ANALYSE_P_DONE;
        }
    }

    /* 8. 8x8, then 16x8 and 8x16 as far as the 8x8 say they can win */
    if (b_b8x8)
    {
        if (h->param.analyse.b_mixed_refs)
            analyse_b8x8_mixed_ref(h, a);
        else
            analyse_b8x8(h, a);
        if (a->i_cost_bi8x8 < i_cost)
            i_type = OVRA_MB_B_8X8, i_partition = OVRA_PART_8X8, i_cost = a->i_cost_bi8x8;

        /* per half: its best of list 0, list 1 and both from the 8x8 */
        for (int b_vertical = 0; b_vertical < 2; b_vertical++)
        {
            int *est = b_vertical ? a->i_cost_est8x16 : a->i_cost_est16x8;
            int *part = b_vertical ? a->i_part8x16 : a->i_part16x8;
            for (int i = 0; i < 2; i++)
            {
                const int b1 = b_vertical ? i : 2 * i, b2 = b_vertical ? i + 2 : 2 * i + 1;
                int S[3], M[2];
                for (int j = 0; j < 3; j++)
                    S[j] = a->i_satd8x8[j][b1] + a->i_satd8x8[j][b2];
                for (int l = 0; l < 2; l++)
                {
                    const ovra_me_t *m8 = list_of(a, l)->me8x8;
                    M[l] = (m8[b1].cost_mv + m8[b1].i_ref_cost + m8[b2].cost_mv + m8[b2].i_ref_cost + 1) >> 1;
                }
                const int cand[3] = {S[0] + M[0], S[1] + M[1], S[2] + M[0] + M[1]};
                est[i] = OVRA_COST_MAX;
                for (int j = 0; j < 3; j++)
                    if (cand[j] < est[i])
                    {
                        est[i] = cand[j];
                        part[i] = OVRA_SUB_L0_8X8 + 4 * j;
                    }
            }
            est[1] += i_lambda * pair_type_bits[pair_type(part[0], part[1]) - OVRA_MB_B_L0_L0];
        }
        const int64_t i_total16x8 = (int64_t)a->i_cost_est16x8[0] + a->i_cost_est16x8[1];
        const int64_t i_total8x16 = (int64_t)a->i_cost_est8x16[0] + a->i_cost_est8x16[1];

        const int b_first16x8 = i_total16x8 < i_total8x16;
        auto try16x8 = [&]() {
            if (i_total16x8 < i_cost)
            {
                analyse_b_halves(h, a, i_cost, 0);
                if (a->i_cost_bi16x8 < i_cost)
                    i_type = a->i_type16x8, i_partition = OVRA_PART_16X8, i_cost = a->i_cost_bi16x8;
            }
        };
        if (b_first16x8)
            try16x8();
        if (i_total8x16 < i_cost)
        {
            analyse_b_halves(h, a, i_cost, 1);
            if (a->i_cost_bi8x16 < i_cost)
                i_type = a->i_type8x16, i_partition = OVRA_PART_8X16, i_cost = a->i_cost_bi8x16;
        }
        if (!b_first16x8)
            try16x8();
    }

    mb->i_type = i_type;
    mb->i_partition = i_partition;

    /* 9. */
    if (a->i_rd_level == 0 && mb->i_subpel_refine > 0)
        i_cost = refine_chosen(h, a, i_cost);
    int i_satd_inter = i_cost;

    /* 10. the candidates near the best estimate by their RD costs */
    if (a->i_rd_level > 0)
    {
        analyse_b_rd(h, a, i_cost);
        struct
        {
            int i_rd, i_type, i_partition;
        } const cand[8] = {
            {i_skip_cost, OVRA_MB_B_SKIP, OVRA_PART_16X16},
            {a->l0.i_rd16x16, OVRA_MB_B_L0_L0, OVRA_PART_16X16},
            {a->l1.i_rd16x16, OVRA_MB_B_L1_L1, OVRA_PART_16X16},
            {a->i_rd_bi16x16, OVRA_MB_B_BI_BI, OVRA_PART_16X16},
            {a->i_rd_direct16x16, OVRA_MB_B_DIRECT, OVRA_PART_16X16},
            {a->i_rd_bi16x8, a->i_type16x8, OVRA_PART_16X8},
            {a->i_rd_bi8x16, a->i_type8x16, OVRA_PART_8X16},
            {a->i_rd_bi8x8, OVRA_MB_B_8X8, OVRA_PART_8X8},
        };
        i_type = cand[0].i_type, i_partition = cand[0].i_partition, i_cost = cand[0].i_rd;
        for (int j = 1; j < 8; j++)
            if (cand[j].i_rd < i_cost)
                i_type = cand[j].i_type, i_partition = cand[j].i_partition, i_cost = cand[j].i_rd;
        mb->i_type = i_type;
        mb->i_partition = i_partition;
    }

    /* 11. intra, at the estimate of the inter choice */
    analyse_intra(h, a, i_satd_inter);

    /* 12. */
    if (a->i_rd_level > 0)
    {
        if (i_cost < OVRA_COST_MAX)
            analyse_transform_rd(h, a, &i_satd_inter, &i_cost);
        analyse_intra_rd(h, a, (int)((int64_t)i_satd_inter * 17 / 16));
    }

    /* 13. */
    if (a->i_cost_i16x16 < i_cost)
        i_type = OVRA_MB_I_16X16, i_cost = a->i_cost_i16x16;
    if (a->i_cost_i8x8 < i_cost)
        i_type = OVRA_MB_I_8X8, i_cost = a->i_cost_i8x8;
    if (a->i_cost_i4x4 < i_cost)
        i_type = OVRA_MB_I_4X4, i_cost = a->i_cost_i4x4;
    if (a->i_cost_pcm < i_cost)
        i_type = OVRA_MB_I_PCM, i_cost = a->i_cost_pcm;
    mb->i_type = i_type;
    mb->i_partition = i_partition;

    /* 14.-16. */
    if (a->i_rd_level >= 2 && OVRA_MB_IS_INTRA(i_type) && i_type != OVRA_MB_I_PCM)
        analyse_intra_rd_refine(h, a);
    if (mb->i_subpel_refine >= 5)
        analyse_refine_bidir(h, a);
    if (a->i_rd_level >= 2 && i_type >= OVRA_MB_B_L0_L0 && i_type <= OVRA_MB_B_8X8)
        analyse_rd_refine(h, a, i_cost);
    return OVRA_ANALYSE_P_END;
}
