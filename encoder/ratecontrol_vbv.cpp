/*
 * ratecontrol_vbv.cpp: the VBV buffer model: row control, frame end, clipping.
 *
 * With a VBV buffer, the QP of the rows still to come is re-planned at the
 * end of every macroblock row so that the frame lands near its planned size;
 * frame end learns from the frame, drains and refills the buffer (asking for
 * filler with a constant-rate HRD) and computes the frame's HRD times.  The
 * clip keeps every proposed qscale inside what the buffer and the level
 * allow; the setup turns the parameters into the buffer's values and the
 * SPS's HRD fields.  Also here: the exchange of state between frame threads
 * and the sharing of one frame's plan between slice threads.
 */
#include "common/common.h"
#include "encoder/ratecontrol.h"
#include "encoder/ratecontrol_internal.h"

#include <math.h>

/* ---- macroblock QP and row control ------------------------------------------ */

void ovra_ratecontrol_mb_qp(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    const int mb_xy = h->mb.i_mb_xy;
    float offset = h->fdec->b_reference ? h->fenc->qp_offset[mb_xy] : h->fenc->qp_offset_aq[mb_xy];
    int qp = (int)((double)(rc->qp_float + offset) + 0.5);
    h->mb.i_qp = ovra_clip3(qp, h->param.rc.i_qp_min, h->param.rc.i_qp_max);
}

/* Macroblock rows of the first reference of a list whose QP and bits are
 * final when row y of this frame ends.  All of them with one frame thread,
 * or when the reference had finished as this frame started.  Otherwise it
 * may still be coding: its row progress, published in luma lines after
 * those rows' QPs and bits were stored and read here with acquire
 * ordering, trails the coded rows by the 24 lines (48 with field pairs)
 * that deblocking and the half-pel filter hold back.  Values below 8
 * lines, including the -1 of a frame that has just started, count as no
 * row; a finished frame publishes more lines than it has, which the limit
 * to the frame's rows covers.
 *
 * How far the reference has got depends on thread timing.  Under the
 * deterministic setting only the lines that the analysis's row wait makes
 * certain count: at the first macroblock of every row it waits until every
 * reference has published 16 x row + mvrange-thread lines (so the wait
 * here returns at once). */
static int ref_rows_done(ovra_encoder_t *h, int list, int y)
{
    const int rows = h->mb.i_mb_height;
    if (h->i_thread_frames == 1 || h->rc->b_ref_finished[list])
        return rows;
    ovra_frame_t *ref = list ? h->ref_list1[0] : h->ref_list0[0];
    int lines = ovra_frame_lines_done(ref);
    if (h->param.b_deterministic)
    {
        const int certain = 16 * y + h->param.analyse.i_mv_range_thread;
        if (lines < certain)
            lines = ovra_frame_wait_lines(ref, certain);
        lines = OVRA_MIN(lines, certain);
    }
    if (lines < 8)
        return 0;
    return OVRA_MIN((lines + 24 + 24 * h->param.b_interlaced) / 16, rows);
}

static inline int row_cost_of(const ovra_frame_t *f, int y)
{
    return f->row_cost ? f->row_cost[y] : 0;
}

static inline int intra_row_cost_of(const ovra_frame_t *f, int y)
{
    return f->row_costs[0][0] ? f->row_costs[0][0][y] : 0;
}

double ovra_ratecontrol_predict_frame_size(ovra_encoder_t *h, int y, int qp)
{
    ovra_ratecontrol_t *rc = h->rc;
    ovra_frame_t *fdec = h->fdec;
    const double qscale = ovra_qp_to_qscale(qp);
    double total = 0;
    const int first = h->i_band_first_row, end = h->i_band_end_row;
    const int slice_type = h->sh.i_type;
    ovra_frame_t *ref = h->i_ref0 ? h->ref_list0[0] : NULL;
    const int ref_done = ref && slice_type != OVRA_SLICE_TYPE_I ? ref_rows_done(h, 0, y) : 0;

    for (int i = first; i <= y && i < end; i++)
        total += fdec->row_bits[i];
    for (int i = y + 1; i < end; i++)
    {
        const int row_cost = row_cost_of(fdec, i);
        double pred_s = ovra_ratecontrol_predict_size(&rc->row_pred_cur[0], qscale, row_cost);
        double pred_t = 0;
        if (slice_type == OVRA_SLICE_TYPE_I || !ref || i >= ref_done)
        {
            total += pred_s;
            continue;
        }
        if (qp < ref->row_qp[i])
        {
            total += pred_s + ovra_ratecontrol_predict_size(&rc->row_pred_cur[1], qscale, intra_row_cost_of(fdec, i));
            continue;
        }
        const int ref_cost = row_cost_of(ref, i);
        if (slice_type == OVRA_SLICE_TYPE_P && ovra_rc_slice_type_of(ref->i_type) == slice_type && ref_cost > 0 &&
            abs(ref_cost - row_cost) < row_cost / 2)
        {
            pred_t = ovra_qp_to_qscale(ref->row_qp[i]) *
                     (double)(int)((int64_t)row_cost * ref->row_bits[i] / ref_cost) / qscale;
            total += pred_t ? (pred_s + pred_t) / 2 : pred_s;
        }
        else
            total += pred_s;
    }
    return total;
}

/* ---- slice threads' bands under the deterministic setting ---------------------- */

/* Each band's row control counts the others' running predictions.  How far
 * the others have got depends on thread timing, so under the deterministic
 * setting every band posts its prediction after each of its rows, and a
 * band at the end of its row j reads each other band's as it stood after
 * that band's row j - 1 (or its last), waiting for it where it lags.  Every
 * band posts before it waits and waits only for rows before its own, so
 * the one furthest behind never waits. */
struct ovra_band_sync_t
{
    pthread_mutex_t mutex;
    pthread_cond_t cv_posted;
    int i_stride;   /* macroblock rows + 1 */
    int *posted;    /* per band: rows posted */
    float *preds;   /* per band: [0] as handed out, [j + 1] after its row j */
};

int ovra_ratecontrol_band_sync_init(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    const int bands = h->param.i_threads;
    if (!rc->b_vbv || !h->param.b_sliced_threads || bands < 2)
        return 0;
    ovra_band_sync_t *s = (ovra_band_sync_t *)ovra_malloc(sizeof(ovra_band_sync_t));
    if (!s)
        return -1;
    s->i_stride = h->mb.i_mb_height + 1;
    s->posted = (int *)ovra_malloc(bands * (int)sizeof(int));
    s->preds = (float *)ovra_malloc(bands * s->i_stride * (int)sizeof(float));
    if (!s->posted || !s->preds)
    {
        ovra_free(s->posted);
        ovra_free(s->preds);
        ovra_free(s);
        return -1;
    }
    pthread_mutex_init(&s->mutex, NULL);
    pthread_cond_init(&s->cv_posted, NULL);
    rc->band_sync = s;
    return 0;
}

void ovra_ratecontrol_band_sync_free(ovra_band_sync_t *s)
{
    if (!s)
        return;
    pthread_mutex_destroy(&s->mutex);
    pthread_cond_destroy(&s->cv_posted);
    ovra_free(s->posted);
    ovra_free(s->preds);
    ovra_free(s);
}

static ovra_band_sync_t *band_sync_of(ovra_encoder_t *h)
{
    return h->param.b_sliced_threads && h->param.b_deterministic ? h->rc->band_sync : NULL;
}

static int band_index(ovra_encoder_t *h)
{
    for (int i = 0; i < h->param.i_threads; i++)
        if (h->thread[i] == h)
            return i;
    return 0;
}

static int band_rows(const ovra_encoder_t *t)
{
    return t->i_band_end_row - t->i_band_first_row;
}

/* Posts this band's prediction after its rows up to `rows`; a band that
 * stops early posts its last one for the rows it did not reach. */
static void band_post(ovra_encoder_t *h, ovra_band_sync_t *s, int rows)
{
    const int band = band_index(h);
    float *preds = s->preds + band * s->i_stride;
    const float pred = ovra_atomic_load(h->rc->frame_size_predicted);
    pthread_mutex_lock(&s->mutex);
    for (int j = s->posted[band]; j < rows; j++)
        preds[j + 1] = pred;
    s->posted[band] = OVRA_MAX(s->posted[band], rows);
    pthread_cond_broadcast(&s->cv_posted);
    pthread_mutex_unlock(&s->mutex);
}

void ovra_ratecontrol_band_done(ovra_encoder_t *h)
{
    ovra_band_sync_t *s = band_sync_of(h);
    if (s && h->rc->b_vbv)
        band_post(h, s, band_rows(h));
}

/* The other bands' predictions at the end of row y of this one. */
static double other_bands_predicted(ovra_encoder_t *h, int y)
{
    double others = 0;
    ovra_band_sync_t *s = band_sync_of(h);
    if (!s)
    {
        for (int i = 0; i < h->param.i_threads; i++)
            if (h->thread[i] != h)
                others += ovra_atomic_load(h->thread[i]->rc->frame_size_predicted);
        return others;
    }
    const int j = y - h->i_band_first_row;
    pthread_mutex_lock(&s->mutex);
    for (int i = 0; i < h->param.i_threads; i++)
    {
        const ovra_encoder_t *t = h->thread[i];
        if (t == h)
            continue;
        const int k = OVRA_MIN(j, band_rows(t));
        while (s->posted[i] < k)
            pthread_cond_wait(&s->cv_posted, &s->mutex);
        others += s->preds[i * s->i_stride + k];
    }
    pthread_mutex_unlock(&s->mutex);
    return others;
}

/* ---- row control ------------------------------------------------------------ */

/* Re-plans the QP of the rows after row y of the band; 0 when the band has
 * written too little yet to move it. */
static int row_replan(ovra_encoder_t *h, int y)
{
    ovra_ratecontrol_t *rc = h->rc;
    ovra_frame_t *fdec = h->fdec;
    const int slice_type = h->sh.i_type;
    const ovra_param_t *p = &h->param;
    int prev_row_qp = (int)fdec->row_qp[y];
    int qp_min = OVRA_MAX(prev_row_qp - p->rc.i_qp_step, p->rc.i_qp_min);
    int qp_absolute_max = p->rc.i_qp_max;
    if (rc->crf_max_step)
        qp_absolute_max = (int)OVRA_MIN((double)p->rc.i_qp_max, rc->qp_novbv + rc->crf_max_step);
    int qp_max = OVRA_MIN(prev_row_qp + p->rc.i_qp_step, qp_absolute_max);

    if (slice_type == OVRA_SLICE_TYPE_B && y + 1 < h->mb.i_mb_height && h->i_ref1 &&
        y + 1 < ref_rows_done(h, 0, y) && y + 1 < ref_rows_done(h, 1, y))
    {
        int ref_qp = (int)OVRA_MAX(h->ref_list0[0]->row_qp[y + 1], h->ref_list1[0]->row_qp[y + 1]);
        qp_min = OVRA_MAX(qp_min, ref_qp);
        rc->cur_row_qp = OVRA_MAX(rc->cur_row_qp, qp_min);
    }
    else if (slice_type == OVRA_SLICE_TYPE_B)
        rc->cur_row_qp = OVRA_MAX(rc->cur_row_qp, qp_min);

    float buffer_left_planned = (float)(rc->buffer_fill_planned - rc->frame_size_target);
    double target, others = 0;
    if (p->b_sliced_threads)
    {
        target = rc->slice_size_target;
        others = other_bands_predicted(h, y);
    }
    else
    {
        target = rc->frame_size_target;
        rc->row_error_margin = OVRA_MAX(0.05, 1.0 / h->mb.i_mb_width);
    }
    float rc_tol = buffer_left_planned / p->i_threads * (float)rc->ratetol;
    if (slice_type != OVRA_SLICE_TYPE_I)
        rc_tol *= 0.5f;
    double b1 = ovra_ratecontrol_predict_frame_size(h, y, rc->cur_row_qp) + others;

    double bits_so_far = 0;
    for (int i = h->i_band_first_row; i <= y; i++)
        bits_so_far += fdec->row_bits[i];
    if (bits_so_far < 0.05 * target)
        return 0;

    if (!rc->b_cbr)
        qp_min = OVRA_MAX(qp_min, h->sh.i_qp);

    while (rc->cur_row_qp < qp_max &&
           (b1 > rc->frame_size_target + rc_tol || rc->buffer_fill_planned - b1 < buffer_left_planned * 0.5 ||
            (b1 > rc->frame_size_target && rc->cur_row_qp < rc->qp_novbv)))
    {
        rc->cur_row_qp++;
        b1 = ovra_ratecontrol_predict_frame_size(h, y, rc->cur_row_qp) + others;
    }

    /* below the QP the band began with only for a one-frame buffer: with
     * slice threads the frame's first row is another thread's, still being
     * coded or not yet started */
    while (rc->cur_row_qp > qp_min &&
           (fdec->row_qp[h->i_band_first_row] < rc->cur_row_qp || rc->b_single_frame_vbv) &&
           ((b1 < rc->frame_size_target * 0.8 && rc->cur_row_qp <= prev_row_qp) ||
            b1 < (rc->buffer_rate + rc->buffer_fill_planned - rc->buffer_size) * 1.1))
    {
        rc->cur_row_qp--;
        b1 = ovra_ratecontrol_predict_frame_size(h, y, rc->cur_row_qp) + others;
    }

    while (rc->cur_row_qp < qp_absolute_max &&
           (rc->buffer_fill_planned - b1 < rc->buffer_rate * rc->row_error_margin ||
            rc->frame_size_limit - b1 < rc->frame_size_limit * rc->row_error_margin))
    {
        rc->cur_row_qp++;
        b1 = ovra_ratecontrol_predict_frame_size(h, y, rc->cur_row_qp) + others;
    }

    ovra_atomic_store(rc->frame_size_predicted, (float)ovra_ratecontrol_predict_frame_size(h, y, rc->cur_row_qp));
    return 1;
}

void ovra_ratecontrol_mb_done(ovra_encoder_t *h, int bits)
{
    ovra_ratecontrol_t *rc = h->rc;
    ovra_frame_t *fdec = h->fdec;
    const int y = h->mb.i_mb_y;

    fdec->row_bits[y] += bits;
    rc->qp_sum_rc += rc->qp_float;
    rc->qp_sum_aq += h->mb.i_qp;

    if (h->mb.i_mb_x != h->mb.i_mb_width - 1 || !rc->b_vbv)
        return;

    const int slice_type = h->sh.i_type;
    ovra_frame_t *ref0 = h->i_ref0 ? h->ref_list0[0] : NULL;
    fdec->row_qp[y] = (float)rc->cur_row_qp;
    ovra_ratecontrol_predictor_update(&rc->row_pred_cur[0], ovra_qp_to_qscale(rc->cur_row_qp), row_cost_of(fdec, y),
                                      fdec->row_bits[y]);
    if (slice_type == OVRA_SLICE_TYPE_P && ref0 && rc->cur_row_qp < ref0->row_qp[y])
        ovra_ratecontrol_predictor_update(&rc->row_pred_cur[1], ovra_qp_to_qscale(rc->cur_row_qp),
                                          intra_row_cost_of(fdec, y), fdec->row_bits[y]);

    /* the last row of a band moves no QP */
    const int b_replanned = y >= h->i_band_end_row - 1 || row_replan(h, y);
    if (ovra_band_sync_t *s = band_sync_of(h))
        band_post(h, s, y + 1 - h->i_band_first_row);
    if (b_replanned)
        rc->qp_float = (float)rc->cur_row_qp;
}

/* ---- frame end ----------------------------------------------------------- */

int ratecontrol_end(ovra_encoder_t *h, int bits, int *filler)
{
    ovra_ratecontrol_t *rc = h->rc;
    ovra_frame_stats_t *fs = &h->stats.frame_stats;
    const int slice_type = h->sh.i_type;
    *filler = 0;

    fs->i_mb_count_i = fs->i_mb_count[OVRA_MB_I_4X4] + fs->i_mb_count[OVRA_MB_I_8X8] + fs->i_mb_count[OVRA_MB_I_16X16];
    fs->i_mb_count_p = fs->i_mb_count[OVRA_MB_P_L0] + fs->i_mb_count[OVRA_MB_P_8X8];
    for (int t = OVRA_MB_B_DIRECT; t <= OVRA_MB_B_BI_BI; t++)
        fs->i_mb_count_p += fs->i_mb_count[t];
    fs->i_mb_count_skip = fs->i_mb_count[OVRA_MB_P_SKIP] + fs->i_mb_count[OVRA_MB_B_SKIP];

    h->fdec->f_avg_qp_rc = rc->qp_sum_rc / h->mb.i_mb_count;
    h->fdec->f_avg_qp_aq = rc->qp_sum_aq / h->mb.i_mb_count;
    const double qscale_rc = ovra_qp_to_qscale(h->fdec->f_avg_qp_rc);

    if (h->param.rc.b_stat_write && ovra_ratecontrol_stats_write(h) < 0)
        return -1;

    if (rc->b_one_pass)
    {
        double eq = rc->last_rate_eq;
        if (slice_type == OVRA_SLICE_TYPE_B)
            eq *= fabs(h->param.rc.f_pb_ratio);
        if (eq > 0)
            rc->cplx_ratio_sum += bits * qscale_rc / eq;
        rc->cplx_ratio_sum *= rc->abr_decay;
        rc->target_bits_window += rc->bitrate * h->fenc->i_duration * ovra_rc_timescale(h);
        rc->target_bits_window *= rc->abr_decay;
    }

    if (rc->b_two_pass && rc->cur_entry)
        rc->expected_bits_sum +=
            ovra_ratecontrol_qscale_to_bits(rc->cur_entry, ovra_qp_to_qscale(rc->cur_entry->new_qp));

    if (h->mb.b_mb_qp_varies && slice_type == OVRA_SLICE_TYPE_B)
    {
        rc->b_run_bits += bits;
        /* the frame-type decision marks the last B frame of a group on the
         * input frame; the reconstruction carries no such mark */
        if (h->fenc->b_last_b_of_group && rc->b_run && h->i_ref1)
        {
            ovra_ratecontrol_predictor_update(rc->b_from_p_pred, qscale_rc,
                                              h->ref_list1[h->i_ref1 - 1]->i_frame_cost, rc->b_run_bits / rc->b_run);
            rc->b_run_bits = 0;
        }
    }

    if (rc->last_cost >= rc->mb_count)
        ovra_ratecontrol_predictor_update(&h->thread[0]->rc->frame_preds[slice_type], qscale_rc, rc->last_cost, bits);

    if (rc->b_vbv)
    {
        ovra_ratecontrol_t *rc0 = h->thread[0]->rc;
        double fill = ovra_atomic_load(rc0->buffer_fill_real) - bits;
        /* the initial fill is a float's fraction of the buffer: a frame
         * that takes all of it falls short by less than a bit */
        if (fill <= -0.5)
            ovra_log(h, OVRA_LOG_WARNING, "VBV underflow (frame %d, %.0f bits)\n", h->i_coded_frame, fill);
        fill = OVRA_MAX(fill, 0) + ovra_atomic_load(rc->buffer_rate);
        if (h->sps->vui.hrd.b_cbr_hrd && fill > rc->buffer_size)
        {
            int64_t f = (int64_t)ceil((fill - rc->buffer_size) / 8);
            *filler = (int)f;
            fill -= OVRA_MAX(f, (int64_t)(6 - h->param.b_annexb)) * 8;
        }
        else
            fill = OVRA_MIN(fill, rc->buffer_size);
        ovra_atomic_store(rc0->buffer_fill_real, fill);
    }

    if (h->sps->vui.b_nal_hrd_parameters_present)
    {
        const double rate = h->sps->vui.hrd.i_bit_rate_unscaled;
        const double tick = ovra_rc_timescale(h);
        double *t = h->fenc->hrd_times;
        if (h->fenc->i_input_number == 0)
        {
            t[0] = 0;
            rc->cpb_delay_init = h->initial_cpb_removal_delay;
            rc->cpb_delay_offset_init = h->initial_cpb_removal_delay_offset;
            rc->first_removal_time = t[2] = rc->cpb_delay_init / 90000.0;
        }
        else
        {
            t[2] = rc->first_removal_time + h->fenc->i_cpb_removal_delay * tick;
            double earliest = t[2] - rc->cpb_delay_init / 90000.0;
            if (h->fenc->b_keyframe)
            {
                rc->first_removal_time = t[2];
                rc->cpb_delay_init = h->initial_cpb_removal_delay;
                rc->cpb_delay_offset_init = h->initial_cpb_removal_delay_offset;
            }
            else
                earliest -= rc->cpb_delay_offset_init / 90000.0;
            t[0] = h->sps->vui.hrd.b_cbr_hrd ? rc->prev_final_arrival : OVRA_MAX(rc->prev_final_arrival, earliest);
        }
        double filler_bits = *filler > 0 ? OVRA_MAX(*filler, 6 - h->param.b_annexb) * 8.0 : 0;
        t[1] = rc->prev_final_arrival = t[0] + (bits + filler_bits) / rate;
        t[3] = t[2] + h->fenc->i_dpb_output_delay * tick;
    }
    return 0;
}

int ovra_ratecontrol_cpb_fullness(ovra_encoder_t *h)
{
    const double rate = h->sps->vui.hrd.i_bit_rate_unscaled;
    const double size = h->sps->vui.hrd.i_cpb_size_unscaled;
    const double fill = ovra_atomic_load(h->thread[0]->rc->buffer_fill_real);
    if (rate <= 0)
        return 0;
    if (fill < 0)
        ovra_log(h, OVRA_LOG_WARNING, "CPB %s: %.0lf bits in a %.0lf-bit buffer\n", "underflow", fill, size);
    else if (fill > size)
        ovra_log(h, OVRA_LOG_WARNING, "CPB %s: %.0lf bits in a %.0lf-bit buffer\n", "overflow", fill, size);
    h->initial_cpb_removal_delay_offset = (int)((size - fill) * 90000 / rate);
    double delay = fill * 90000 / rate + 0.5;
    return (int)ovra_clip3f((double)(int)delay, 0, 90000 * size / rate);
}

/* ---- threads ---------------------------------------------------------------- */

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
        c->prev_qscale = p->prev_qscale;
        c->last_anchor_type = p->last_anchor_type;
        c->short_cplx_sum = p->short_cplx_sum;
        c->short_cplx_count = p->short_cplx_count;
        c->b_run = p->b_run;
        c->zone_prev = p->zone_prev;
        c->mbtree_buf_pos = p->mbtree_buf_pos;
        ovra_atomic_store(c->buffer_rate, ovra_atomic_load(p->buffer_rate));
        c->buffer_size = p->buffer_size;
        c->vbv_rate = p->vbv_rate;
        c->b_single_frame_vbv = p->b_single_frame_vbv;
        c->abr_decay = p->abr_decay;
        c->b_cbr = p->b_cbr;
        c->b_vbv = p->b_vbv;
        c->crf_rate_factor = p->crf_rate_factor;
        c->crf_max_step = p->crf_max_step;
        c->bitrate = p->bitrate;
        c->b_one_pass = p->b_one_pass;
        c->b_two_pass = p->b_two_pass;
        memcpy(c->const_qp, p->const_qp, sizeof(c->const_qp));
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

static double band_row_costs(ovra_encoder_t *t)
{
    double sum = 0;
    ovra_frame_t *fdec = t->fdec;
    for (int y = t->i_band_first_row; y < t->i_band_end_row; y++)
        sum += row_cost_of(fdec, y);
    return sum;
}

void ovra_ratecontrol_slices_normalise(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    double sum = 0;
    for (int i = 0; i < h->param.i_threads; i++)
        sum += h->thread[i]->rc->slice_size_target;
    if (sum <= 0)
        return;
    for (int i = 0; i < h->param.i_threads; i++)
        h->thread[i]->rc->slice_size_target *= rc->frame_size_target / sum;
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
        if (rc->b_vbv && rc->frame_size_target)
            trc->slice_size_target = ovra_ratecontrol_predict_size(&rc->frame_preds[(i + 1) * 5 + slice_type],
                                                                   ovra_qp_to_qscale(rc->cur_row_qp),
                                                                   band_row_costs(t));
        else
            trc->slice_size_target = 0;
    }
    if (rc->b_vbv && rc->frame_size_target)
    {
        ovra_ratecontrol_slices_normalise(h);
        /* The row control keeps a reserve in the buffer for what its
         * prediction cannot see.  A band sees the other bands' rows late (a
         * row behind under the deterministic setting), and no band re-plans
         * its last row: whatever the buffer holds, 1 / rows of a band (at
         * least 5%) of a frame's rate is kept back, an average row for every
         * band. */
        for (int i = 0; i < h->param.i_threads; i++)
        {
            ovra_encoder_t *t = h->thread[i];
            t->rc->row_error_margin = OVRA_MAX(0.05, 1.0 / OVRA_MAX(band_rows(t), 1));
        }
        if (rc->b_single_frame_vbv)
        {
            for (int i = 0; i < h->param.i_threads; i++)
            {
                ovra_ratecontrol_t *trc = h->thread[i]->rc;
                trc->slice_size_target += 2 * trc->row_error_margin * rc->frame_size_target;
            }
            ovra_ratecontrol_slices_normalise(h);
        }
        for (int i = 0; i < h->param.i_threads; i++)
        {
            ovra_ratecontrol_t *trc = h->thread[i]->rc;
            ovra_atomic_store(trc->frame_size_predicted, (float)trc->slice_size_target);
        }
    }
    /* every band's prediction as it is handed out starts its posts */
    if (ovra_band_sync_t *s = rc->band_sync)
        for (int i = 0; i < h->param.i_threads; i++)
        {
            s->posted[i] = 0;
            s->preds[i * s->i_stride] = ovra_atomic_load(h->thread[i]->rc->frame_size_predicted);
        }
}

void ovra_ratecontrol_slices_merge(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    const int slice_type = h->sh.i_type;
    for (int i = 0; i < h->param.i_threads; i++)
    {
        ovra_encoder_t *t = h->thread[i];
        ovra_ratecontrol_t *trc = t->rc;
        if (h->param.rc.i_vbv_bufsize)
        {
            int rows = t->i_band_end_row - t->i_band_first_row;
            double size = t->stats.frame_stats.i_tex_bits + t->stats.frame_stats.i_mv_bits +
                          t->stats.frame_stats.i_misc_bits;
            if (rows > 0)
                ovra_ratecontrol_predictor_update(&rc->frame_preds[(i + 1) * 5 + slice_type],
                                                  ovra_qp_to_qscale(trc->qp_sum_rc / (rows * h->mb.i_mb_width)),
                                                  band_row_costs(t), size);
        }
        if (i > 0)
        {
            rc->qp_sum_rc += trc->qp_sum_rc;
            rc->qp_sum_aq += trc->qp_sum_aq;
        }
    }
}

/* ---- qscale clipping ------------------------------------------------------- */

static int planned_slice_type(int t)
{
    return ovra_rc_slice_type_of(t);
}

double ovra_ratecontrol_clip_qscale(ovra_encoder_t *h, int pict_type, double q)
{
    ovra_ratecontrol_t *rc = h->rc;
    const ovra_param_t *p = &h->param;
    const double q0 = q;
    double lmin = rc->qscale_min[pict_type];
    double lmax = rc->qscale_max[pict_type];
    if (rc->crf_max_step)
        lmax = OVRA_MIN(lmax, ovra_qp_to_qscale(rc->qp_novbv + rc->crf_max_step));

    if (rc->b_vbv && rc->last_cost > 0)
    {
        const ovra_predictor_t *pred = &rc->frame_preds[pict_type];
        const ovra_frame_t *fenc = h->fenc;
        const double fill_planned = rc->buffer_fill_planned;
        const double buffer_rate = ovra_atomic_load(rc->buffer_rate);

        if (p->rc.i_lookahead)
        {
            int terminate = 0;
            for (int iterations = 0; iterations < 1000 && terminate != 3; iterations++)
            {
                double frame_q[3];
                double cur_bits = ovra_ratecontrol_predict_size(pred, q, rc->last_cost);
                double buffer_fill_cur = fill_planned - cur_bits;
                double target_fill;
                double total_duration = 0;
                frame_q[OVRA_SLICE_TYPE_P] = pict_type == OVRA_SLICE_TYPE_I ? q * p->rc.f_ip_ratio : q;
                frame_q[OVRA_SLICE_TYPE_B] = frame_q[OVRA_SLICE_TYPE_P] * p->rc.f_pb_ratio;
                frame_q[OVRA_SLICE_TYPE_I] = frame_q[OVRA_SLICE_TYPE_P] / p->rc.f_ip_ratio;

                for (int j = 0; buffer_fill_cur >= 0 && buffer_fill_cur <= rc->buffer_size && j < OVRA_FRAME_PLAN_MAX;
                     j++)
                {
                    total_duration += fenc->planned_durations[j];
                    buffer_fill_cur += rc->vbv_rate * fenc->planned_durations[j];
                    int i_type = fenc->planned_types[j];
                    if (i_type == OVRA_TYPE_AUTO)
                        break;
                    int st = planned_slice_type(i_type);
                    buffer_fill_cur -= ovra_ratecontrol_predict_size(&rc->frame_preds[st], frame_q[st],
                                                                     fenc->planned_costs[j]);
                }
                target_fill = OVRA_MIN(fill_planned + total_duration * rc->vbv_rate * 0.5, rc->buffer_size * 0.5);
                if (buffer_fill_cur < target_fill)
                {
                    q *= 1.01;
                    terminate |= 1;
                    continue;
                }
                target_fill = ovra_clip3f(fill_planned - total_duration * rc->vbv_rate * 0.5, rc->buffer_size * 0.8,
                                          rc->buffer_size);
                if (rc->b_cbr && buffer_fill_cur > target_fill)
                {
                    q /= 1.01;
                    terminate |= 2;
                    continue;
                }
                break;
            }
        }
        else
        {
            if ((pict_type == OVRA_SLICE_TYPE_P ||
                 (pict_type == OVRA_SLICE_TYPE_I && rc->last_anchor_type == OVRA_SLICE_TYPE_I)) &&
                fill_planned / rc->buffer_size < 0.5)
                q /= ovra_clip3f(2.0 * fill_planned / rc->buffer_size, 0.5, 1.0);

            double bits = ovra_ratecontrol_predict_size(pred, q, rc->last_cost);
            double max_fill_factor = p->rc.i_vbv_bufsize >= 5 * p->rc.i_vbv_maxrate / rc->fps ? 2 : 1;
            double min_fill_factor = rc->b_single_frame_vbv ? 1 : 2;
            double qf = 1.0;
            if (bits > fill_planned / max_fill_factor)
                qf = ovra_clip3f(fill_planned / (max_fill_factor * bits), 0.2, 1.0);
            q /= qf;
            bits *= qf;
            if (bits < buffer_rate / min_fill_factor)
                q *= bits * min_fill_factor / buffer_rate;
            q = OVRA_MAX(q0, q);
        }

        double pred_bits = ovra_ratecontrol_predict_size(pred, q, rc->last_cost);
        if (pred_bits > rc->frame_size_limit)
            q *= pred_bits / rc->frame_size_limit;

        if (pict_type == OVRA_SLICE_TYPE_P && !rc->b_single_frame_vbv)
        {
            int nb = rc->b_run;
            double bframe_duration = 0;
            for (int j = 1; j <= nb && j < OVRA_FRAME_PLAN_MAX; j++)
                bframe_duration += fenc->planned_durations[j];
            double bits = ovra_ratecontrol_predict_size(pred, q, rc->last_cost);
            double bbits = ovra_ratecontrol_predict_size(rc->b_from_p_pred, q * p->rc.f_pb_ratio, rc->last_cost);
            if (nb * bbits > bframe_duration * rc->vbv_rate)
                bbits = 0;
            double pbbits = bits + nb * bbits;
            double space = fill_planned + (bframe_duration + fenc->planned_durations[0]) * rc->vbv_rate -
                           rc->buffer_size;
            if (pbbits < space)
                q *= OVRA_MAX(pbbits / space, bits / (0.5 * rc->buffer_size));
            q = OVRA_MAX(q0 - 5, q);
        }

        if (!rc->b_cbr)
            q = OVRA_MAX(q0, q);
    }

    if (lmin == lmax)
        return lmin;
    if (rc->b_two_pass)
    {
        double min2 = log(lmin), max2 = log(lmax);
        q = (log(q) - min2) / (max2 - min2) - 0.5;
        q = 1.0 / (1.0 + exp(-4 * q));
        q = q * (max2 - min2) + min2;
        return exp(q);
    }
    return ovra_clip3f(q, lmin, lmax);
}

/* ---- VBV and HRD setup --------------------------------------------------------- */

static int ctz_or_zero(uint32_t x) { return x ? __builtin_ctz(x) : 0; }
static int bits_of(uint32_t x) { return x ? 32 - __builtin_clz(x) : 32; }
/* The bits of a count of clock ticks, which a fine timebase takes beyond 32
 * bits: 32 from 2^32 - 1 on, where the lengths stop. */
static int bits_of_ticks(double x) { return bits_of(x < (double)UINT32_MAX ? (uint32_t)x : UINT32_MAX); }

void ovra_ratecontrol_setup_vbv(ovra_encoder_t *h, int b_init)
{
    ovra_ratecontrol_t *rc = h->rc;
    ovra_param_t *p = &h->param;
    ovra_sps_t *sps = h->sps;

    if (!b_init && rc->b_two_pass)
        return;

    if (p->rc.i_rc_method == OVRA_RC_CRF)
    {
        double base = ovra_rc_crf_base(h);
        rc->crf_rate_factor = pow(base, 1 - rc->qcomp) / ovra_qp_to_qscale(p->rc.f_crf + ovra_rc_mbtree_offset(h));
    }

    if (p->rc.i_vbv_maxrate <= 0 || p->rc.i_vbv_bufsize <= 0)
        return;

    if (p->rc.i_vbv_bufsize < (int)(p->rc.i_vbv_maxrate / rc->fps))
    {
        p->rc.i_vbv_bufsize = (int)(p->rc.i_vbv_maxrate / rc->fps);
        ovra_log(h, OVRA_LOG_WARNING, "VBV buffer size cannot be smaller than one frame, using %d kbit\n",
                 p->rc.i_vbv_bufsize);
    }
    if (rc->b_cbr)
        p->rc.i_vbv_maxrate = p->rc.i_bitrate;
    int64_t vbv_buffer_size = (int64_t)p->rc.i_vbv_bufsize * 1000;
    int64_t vbv_max_bitrate = (int64_t)p->rc.i_vbv_maxrate * 1000;

    if (p->i_nal_hrd && b_init)
    {
        sps->vui.hrd.i_cpb_cnt = 1;
        sps->vui.hrd.b_cbr_hrd = p->i_nal_hrd == OVRA_NAL_HRD_CBR;
        sps->vui.hrd.i_time_offset_length = 0;

        sps->vui.hrd.i_bit_rate_scale = ovra_clip3(ctz_or_zero((uint32_t)vbv_max_bitrate) - 6, 0, 15);
        sps->vui.hrd.i_bit_rate_value = (int)(vbv_max_bitrate >> (sps->vui.hrd.i_bit_rate_scale + 6));
        sps->vui.hrd.i_bit_rate_unscaled = sps->vui.hrd.i_bit_rate_value << (sps->vui.hrd.i_bit_rate_scale + 6);
        sps->vui.hrd.i_cpb_size_scale = ovra_clip3(ctz_or_zero((uint32_t)vbv_buffer_size) - 4, 0, 15);
        sps->vui.hrd.i_cpb_size_value = (int)(vbv_buffer_size >> (sps->vui.hrd.i_cpb_size_scale + 4));
        sps->vui.hrd.i_cpb_size_unscaled = sps->vui.hrd.i_cpb_size_value << (sps->vui.hrd.i_cpb_size_scale + 4);

        const double size = sps->vui.hrd.i_cpb_size_unscaled, rate = sps->vui.hrd.i_bit_rate_unscaled;
        const double tick = (double)sps->vui.i_time_scale / OVRA_MAX(sps->vui.i_num_units_in_tick, 1u);
        sps->vui.hrd.i_initial_cpb_removal_delay_length =
            2 + ovra_clip3(bits_of_ticks(size * 90000 / rate + 0.5), 4, 22);
        sps->vui.hrd.i_cpb_removal_delay_length = ovra_clip3(bits_of_ticks(p->i_keyint * tick * 0.5), 4, 32);
        sps->vui.hrd.i_dpb_output_delay_length =
            ovra_clip3(bits_of_ticks(sps->vui.i_max_dec_frame_buffering * tick * 0.5), 4, 32);

        vbv_buffer_size = sps->vui.hrd.i_cpb_size_unscaled;
        vbv_max_bitrate = sps->vui.hrd.i_bit_rate_unscaled;
    }
    else if (p->i_nal_hrd && !b_init)
    {
        ovra_log(h, OVRA_LOG_WARNING, "VBV parameters cannot be changed when NAL HRD is in use\n");
        return;
    }

    rc->vbv_rate = (double)vbv_max_bitrate;
    rc->buffer_size = (double)vbv_buffer_size;
    ovra_atomic_store(rc->buffer_rate, vbv_max_bitrate / rc->fps);
    rc->b_single_frame_vbv = rc->buffer_size < 1.1 * rc->buffer_rate;
    double r = rc->buffer_rate * rc->fps / rc->bitrate;
    if (rc->bitrate > 0 && r <= 1.5)
        rc->abr_decay = 1.0 - rc->buffer_rate / rc->buffer_size * 0.5 * (1.5 - r);
    else
        rc->abr_decay = 1.0;

    if (p->rc.i_rc_method == OVRA_RC_CRF && p->rc.f_crf_max)
    {
        rc->crf_max_step = p->rc.f_crf_max - p->rc.f_crf;
        if (rc->crf_max_step <= 0)
        {
            ovra_log(h, OVRA_LOG_WARNING, "CRF max must be greater than CRF\n");
            rc->crf_max_step = 0;
        }
    }
    else
        rc->crf_max_step = 0;

    if (b_init)
    {
        if (p->rc.f_vbv_init > 1.)
            p->rc.f_vbv_init = (float)ovra_clip3f(p->rc.f_vbv_init / p->rc.i_vbv_bufsize, 0, 1);
        p->rc.f_vbv_init = (float)ovra_clip3f(OVRA_MAX(p->rc.f_vbv_init, (float)(rc->buffer_rate / rc->buffer_size)),
                                              0, 1);
        ovra_atomic_store(rc->buffer_fill_real, rc->buffer_size * p->rc.f_vbv_init);
        rc->b_vbv = 1;
        rc->b_cbr = !rc->b_two_pass && p->rc.i_rc_method == OVRA_RC_ABR && p->rc.i_vbv_maxrate <= p->rc.i_bitrate;
    }
}
