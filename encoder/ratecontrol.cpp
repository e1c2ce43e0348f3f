/*
 * ratecontrol.cpp: the quantiser of every frame and macroblock.
 *
 * This build controls the rate by constant QP only: every frame takes the QP
 * of its slice type (or the one forced for it), B-references the mean of the
 * P and B QPs.  The statistics that the other methods learn from (row bits,
 * QP sums, frame averages) are kept all the same.
 */
#include "common/common.h"
#include "encoder/ratecontrol.h"

#include <atomic>
#include <math.h>

template <typename T> static inline T atomic_load_value(T &v)
{
    return std::atomic_ref<T>(v).load(std::memory_order_relaxed);
}
template <typename T> static inline void atomic_store_value(T &v, T x)
{
    std::atomic_ref<T>(v).store(x, std::memory_order_relaxed);
}

static const ovra_predictor_t frame_pred_init = { 2.0, 1.0, 0.5, 0.0 };
static const ovra_predictor_t row_pred_init = { 0.25, 1.0, 0.5, 0.0 };

static int slice_type_of(const ovra_frame_t *frame)
{
    switch (frame->i_type)
    {
    case OVRA_TYPE_IDR:
    case OVRA_TYPE_I:
        return OVRA_SLICE_TYPE_I;
    case OVRA_TYPE_BREF:
    case OVRA_TYPE_B:
        return OVRA_SLICE_TYPE_B;
    default:
        return OVRA_SLICE_TYPE_P;
    }
}

void ovra_ratecontrol_predictor_update(ovra_predictor_t *p, double q, double var, double bits)
{
    if (var < 10)
        return;
    const double range = 1.5;
    double old_coeff = p->coef / p->count;
    double new_coeff = bits * q / var;
    double new_coeff_clipped = ovra_clip3f(new_coeff, old_coeff / range, old_coeff * range);
    double new_offset = bits * q - new_coeff_clipped * var;
    if (new_offset >= 0)
        new_coeff = new_coeff_clipped;
    else
        new_offset = 0;
    p->count *= p->decay;
    p->coef *= p->decay;
    p->offset *= p->decay;
    p->count++;
    p->coef += new_coeff;
    p->offset += new_offset;
}

int ratecontrol_init(ovra_encoder_t *h)
{
    ovra_param_t *param = &h->param;

    if (param->rc.i_rc_method != OVRA_RC_CQP)
    {
        ovra_log(h, OVRA_LOG_ERROR, "only constant-QP rate control (qp) is available in this build\n");
        return -1;
    }
    if (param->rc.b_stat_write || param->rc.b_stat_read)
    {
        ovra_log(h, OVRA_LOG_ERROR, "two-pass statistics are not available in this build\n");
        return -1;
    }
    if (param->rc.psz_zones || param->rc.i_zones)
    {
        ovra_log(h, OVRA_LOG_ERROR, "rate-control zones are not available in this build\n");
        return -1;
    }

    const int i_records = param->i_threads + 1;
    ovra_ratecontrol_t *rc = (ovra_ratecontrol_t *)ovra_malloc(i_records * (int)sizeof(ovra_ratecontrol_t));
    if (!rc)
        return -1;
    memset((void *)rc, 0, i_records * sizeof(ovra_ratecontrol_t));
    h->rc = rc;

    rc->b_one_pass = param->rc.i_rc_method != OVRA_RC_CQP && !param->rc.b_stat_read;
    rc->b_two_pass = param->rc.i_rc_method == OVRA_RC_ABR && param->rc.b_stat_read;
    rc->fps = param->i_fps_num > 0 && param->i_fps_den > 0 ? (double)((float)param->i_fps_num / param->i_fps_den)
                                                           : 25.0;
    if (param->rc.b_mbtree)
    {
        param->rc.f_pb_ratio = 1;
        rc->qcomp = 1;
    }
    else
        rc->qcomp = param->rc.f_qcomp;
    rc->bitrate = param->rc.i_bitrate * 1000.0;
    rc->ratetol = param->rc.f_ratetol;
    rc->mb_count = h->mb.i_mb_count;
    rc->last_anchor_type = -1;
    rc->abr_decay = 1.0;

    ovra_ratecontrol_setup_vbv(h, 1);

    if (rc->ratetol < 0.01)
    {
        ovra_log(h, OVRA_LOG_WARNING, "bitrate tolerance too small, using .01\n");
        rc->ratetol = 0.01;
    }
    h->mb.b_mb_qp_varies = rc->b_vbv || param->rc.i_aq_mode;

    rc->ip_qp_offset = 6.0f * log2f(param->rc.f_ip_ratio);
    rc->pb_qp_offset = 6.0f * log2f(param->rc.f_pb_ratio);
    rc->const_qp[OVRA_SLICE_TYPE_P] = param->rc.i_qp_constant;
    rc->const_qp[OVRA_SLICE_TYPE_I] = ovra_clip3((int)(param->rc.i_qp_constant - rc->ip_qp_offset + 0.5), 0, 51);
    rc->const_qp[OVRA_SLICE_TYPE_B] = ovra_clip3((int)(param->rc.i_qp_constant + rc->pb_qp_offset + 0.5), 0, 51);
    h->mb.i_ip_offset = (int)(rc->ip_qp_offset + 0.5);
    rc->qscale_step = pow(2.0, param->rc.i_qp_step / 6.0);
    rc->prev_qscale = ovra_qp_to_qscale(26);

    const int i_preds = 5 * (param->i_threads * param->b_sliced_threads + 1);
    rc->frame_preds = (ovra_predictor_t *)ovra_malloc(i_preds * (int)sizeof(ovra_predictor_t));
    rc->b_from_p_pred = (ovra_predictor_t *)ovra_malloc(sizeof(ovra_predictor_t));
    if (!rc->frame_preds || !rc->b_from_p_pred)
        return -1;
    const double init_qp = param->rc.i_rc_method == OVRA_RC_CRF ? param->rc.f_crf : 24;
    for (int i = 0; i < 5; i++)
    {
        rc->prev_qscale_by_type[i] = ovra_qp_to_qscale((float)init_qp);
        rc->qscale_min[i] = ovra_qp_to_qscale((float)param->rc.i_qp_min);
        rc->qscale_max[i] = ovra_qp_to_qscale((float)param->rc.i_qp_max);
        for (int j = i; j < i_preds; j += 5)
            rc->frame_preds[j] = frame_pred_init;
        rc->row_preds[i][0] = row_pred_init;
        rc->row_preds[i][1] = row_pred_init;
    }
    *rc->b_from_p_pred = rc->frame_preds[0];
    rc->mbtree_buf_pos = -1;

    for (int i = 0; i < i_records; i++)
    {
        ovra_encoder_t *t = h->thread[i];
        if (i > 0)
            rc[i] = rc[0];
        if (!t)
            continue;
        t->rc = &rc[i];
        if (t != h)
        {
            memcpy(&t->param, &h->param, sizeof(ovra_param_t));
            t->mb.b_mb_qp_varies = h->mb.b_mb_qp_varies;
            t->mb.i_ip_offset = h->mb.i_ip_offset;
        }
    }
    return 0;
}

void ovra_ratecontrol_setup_vbv(ovra_encoder_t *h, int b_init)
{
    /* constant QP has neither a rate factor nor a buffer to set up */
    (void)h;
    (void)b_init;
}

void ovra_ratecontrol_free(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    if (!rc)
        return;
    ovra_free(rc->frame_preds);
    ovra_free(rc->b_from_p_pred);
    ovra_free(rc);
    for (int i = 0; i < OVRA_THREAD_MAX + 1; i++)
        if (h->thread[i])
            h->thread[i]->rc = NULL;
    h->rc = NULL;
}

void ovra_ratecontrol_frame_start(ovra_encoder_t *h, int forced_qp_plus1, int overhead)
{
    ovra_ratecontrol_t *rc = h->rc;
    const int slice_type = slice_type_of(h->fenc);
    (void)overhead;

    rc->forced_qp = forced_qp_plus1;

    if (slice_type != OVRA_SLICE_TYPE_B)
        rc->b_run = h->fenc->i_b_before;

    float q;
    if (forced_qp_plus1)
        q = (float)(forced_qp_plus1 - 1);
    else if (slice_type == OVRA_SLICE_TYPE_B && h->fdec->b_reference)
        q = (float)((rc->const_qp[OVRA_SLICE_TYPE_P] + rc->const_qp[OVRA_SLICE_TYPE_B]) / 2);
    else
        q = (float)rc->const_qp[slice_type];

    q = (float)ovra_clip3f(q, h->param.rc.i_qp_min, h->param.rc.i_qp_max);
    rc->qp_sum_rc = 0;
    rc->qp_sum_aq = 0;
    rc->qp_float = q;
    rc->qp_novbv = q;
    h->fdec->f_avg_qp_rc = q;
    h->fdec->f_avg_qp_aq = q;
    rc->frame_qp = rc->cur_row_qp = ovra_clip3((int)(q + 0.5f), 0, 51);

    rc->p_qp_accum *= 0.95;
    rc->p_qp_weight = rc->p_qp_weight * 0.95 + 1;
    rc->p_qp_accum += q + (slice_type == OVRA_SLICE_TYPE_I ? rc->ip_qp_offset : 0);

    if (slice_type != OVRA_SLICE_TYPE_B)
        rc->last_anchor_type = slice_type;
}

int ovra_ratecontrol_frame_qp(ovra_encoder_t *h)
{
    return h->rc->cur_row_qp;
}

void ovra_ratecontrol_mb_qp(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    const int mb_xy = h->mb.i_mb_xy;
    float offset = h->fdec->b_reference ? h->fenc->qp_offset[mb_xy] : h->fenc->qp_offset_aq[mb_xy];
    int qp = (int)((double)(rc->qp_float + offset) + 0.5);
    h->mb.i_qp = ovra_clip3(qp, h->param.rc.i_qp_min, h->param.rc.i_qp_max);
}

void ovra_ratecontrol_mb_done(ovra_encoder_t *h, int bits)
{
    ovra_ratecontrol_t *rc = h->rc;
    h->fdec->row_bits[h->mb.i_mb_y] += bits;
    rc->qp_sum_rc += rc->qp_float;
    rc->qp_sum_aq += h->mb.i_qp;
}

int ratecontrol_end(ovra_encoder_t *h, int bits, int *filler)
{
    ovra_ratecontrol_t *rc = h->rc;
    ovra_frame_stats_t *fs = &h->stats.frame_stats;
    *filler = 0;

    fs->i_mb_count_i = fs->i_mb_count[OVRA_MB_I_4X4] + fs->i_mb_count[OVRA_MB_I_8X8] + fs->i_mb_count[OVRA_MB_I_16X16];
    fs->i_mb_count_p = fs->i_mb_count[OVRA_MB_P_L0] + fs->i_mb_count[OVRA_MB_P_8X8];
    for (int t = OVRA_MB_B_DIRECT; t <= OVRA_MB_B_BI_BI; t++)
        fs->i_mb_count_p += fs->i_mb_count[t];
    fs->i_mb_count_skip = fs->i_mb_count[OVRA_MB_P_SKIP] + fs->i_mb_count[OVRA_MB_B_SKIP];

    h->fdec->f_avg_qp_rc = rc->qp_sum_rc / h->mb.i_mb_count;
    h->fdec->f_avg_qp_aq = rc->qp_sum_aq / h->mb.i_mb_count;

    if (h->mb.b_mb_qp_varies && h->sh.i_type == OVRA_SLICE_TYPE_B)
    {
        rc->b_run_bits += bits;
        if (h->fdec->b_last_b_of_group && rc->b_run && h->i_ref1)
        {
            ovra_ratecontrol_predictor_update(rc->b_from_p_pred, ovra_qp_to_qscale(rc->qp_sum_rc / h->mb.i_mb_count),
                                              h->ref_list1[h->i_ref1 - 1]->i_frame_cost, rc->b_run_bits / rc->b_run);
            rc->b_run_bits = 0;
        }
    }

    if (rc->last_cost >= rc->mb_count)
        ovra_ratecontrol_predictor_update(&h->thread[0]->rc->frame_preds[h->sh.i_type],
                                          ovra_qp_to_qscale(rc->qp_sum_rc / h->mb.i_mb_count), rc->last_cost, bits);
    return 0;
}

int ovra_ratecontrol_cpb_fullness(ovra_encoder_t *h)
{
    const double rate = h->sps->vui.hrd.i_bit_rate_unscaled;
    const double size = h->sps->vui.hrd.i_cpb_size_unscaled;
    const double fill = atomic_load_value(h->thread[0]->rc->buffer_fill_real);
    if (rate <= 0)
        return 0;
    if (fill < 0)
        ovra_log(h, OVRA_LOG_WARNING, "CPB %s: %.0lf bits in a %.0lf-bit buffer\n", "underflow", fill, size);
    else if (fill > size)
        ovra_log(h, OVRA_LOG_WARNING, "CPB %s: %.0lf bits in a %.0lf-bit buffer\n", "overflow", fill, size);
    h->initial_cpb_removal_delay_offset = (int)((size - fill) * 90000 / rate);
    double delay = fill * 90000 / rate + 0.5;
    return (int)ovra_clip3f(delay, 0, 90000 * size / rate);
}

void ovra_ratecontrol_frame_threads_sync(ovra_encoder_t *cur, ovra_encoder_t *prev, ovra_encoder_t *next)
{
    ovra_ratecontrol_t *c = cur->rc, *p = prev->rc, *n = next->rc;
    if (cur != prev)
    {
        c->p_qp_accum = p->p_qp_accum;
        c->p_qp_weight = p->p_qp_weight;
        c->last_cost = p->last_cost;
        c->last_rate_eq = p->last_rate_eq;
        memcpy(c->prev_qscale_by_type, p->prev_qscale_by_type, sizeof(c->prev_qscale_by_type));
        c->last_anchor_type = p->last_anchor_type;
        c->short_cplx_sum = p->short_cplx_sum;
        c->short_cplx_count = p->short_cplx_count;
        c->b_run = p->b_run;
        c->zone_prev = p->zone_prev;
        c->mbtree_buf_pos = p->mbtree_buf_pos;
        atomic_store_value(c->buffer_rate, atomic_load_value(p->buffer_rate));
        c->buffer_size = p->buffer_size;
        c->b_single_frame_vbv = p->b_single_frame_vbv;
        c->abr_decay = p->abr_decay;
        c->b_cbr = p->b_cbr;
        c->crf_rate_factor = p->crf_rate_factor;
        c->bitrate = p->bitrate;
    }
    if (cur != next)
    {
        n->cplx_ratio_sum = c->cplx_ratio_sum;
        n->expected_bits_sum = c->expected_bits_sum;
        n->target_bits_window = c->target_bits_window;
        n->b_run_bits = c->b_run_bits;
        n->cpb_delay_init = c->cpb_delay_init;
        n->cpb_delay_offset_init = c->cpb_delay_offset_init;
        n->first_removal_time = c->first_removal_time;
        n->prev_final_arrival = c->prev_final_arrival;
    }
}

void ovra_ratecontrol_slices_distribute(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    const int slice_type = h->sh.i_type;
    for (int i = 0; i < h->param.i_threads; i++)
    {
        ovra_encoder_t *t = h->thread[i];
        ovra_ratecontrol_t *trc = t->rc;
        if (h->i_coded_frame == 0 && trc != rc)
            memcpy(trc->row_preds, rc->row_preds, sizeof(rc->row_preds));
        if (trc != rc)
            memcpy((void *)trc, rc, offsetof(ovra_ratecontrol_t, row_pred_cur));
        trc->row_pred_cur = trc->row_preds[slice_type];
        trc->slice_size_target = 0;
    }
    /* without a VBV buffer there is no plan to share out */
}

void ovra_ratecontrol_slices_merge(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    for (int i = 1; i < h->param.i_threads; i++)
    {
        ovra_ratecontrol_t *trc = h->thread[i]->rc;
        rc->qp_sum_rc += trc->qp_sum_rc;
        rc->qp_sum_aq += trc->qp_sum_aq;
    }
}

void ovra_ratecontrol_print_summary(ovra_encoder_t *h)
{
    /* the final rate factor belongs to one-pass average-bitrate coding */
    (void)h;
}
