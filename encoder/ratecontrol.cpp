/*
 * ratecontrol.cpp: rate control's state, the frame QP and the end-of-run line.
 *
 * Four ways to choose a frame's quantiser: constant QP, constant rate factor,
 * one-pass average bitrate and the second pass of two.  The last three turn
 * the lookahead's cost of a frame into a qscale through the rate equation
 * and pass it through the VBV clip (ratecontrol_vbv.cpp); the second pass
 * follows the plan made from the first pass's statistics
 * (ratecontrol_plan.cpp, ratecontrol_stats.cpp).
 */
#include "common/common.h"
#include "encoder/ratecontrol.h"
#include "encoder/ratecontrol_internal.h"
#include "encoder/lowres.h"
#include "encoder/encoder.h"

#include <math.h>

// Keeps one record per thread and picks each frame's QP from it. ratecontrol_init builds record 0
// and copies it to the others, so all of them share the same predictor, entry and zone pointers.
// For each frame ovra_ratecontrol_frame_start must run once the slice type and reference lists are
// known: it refreshes the VBV plan, obtains a qscale from ovra_ratecontrol_estimate_qscale or a
// constant QP, and stores the clipped result. Frame threads affect each other through the size
// estimates left in their records, which a later frame subtracts from the buffer or adds to the
// bits spent.
static const ovra_predictor_t frame_pred_init = { 2.0, 1.0, 0.5, 0.0 };
// With a count of 1 the starting guess is 0.25 * var / q bits, an eighth of what the frame
// predictor starts from.
static const ovra_predictor_t row_pred_init = { 0.25, 1.0, 0.5, 0.0 };

// Folds one coded size into the running averages. The new slope may differ from the old by at most
// 1.5 times and the rest goes to the offset. From coef 2, count 1, decay 0.5, with q 1, var 1000
// and 4000 bits: the slope 4 is clipped to 3, the offset is 1000, and coef becomes 4, count 1.5,
// offset 1000.
void ovra_ratecontrol_predictor_update(ovra_predictor_t *p, double q, double var, double bits)
{
    // A var near zero would make the slope below huge or undefined, so such samples teach nothing.
    if (var < 10)
        return;
    const double range = 1.5;
    double old_coeff = p->coef / p->count;
    double new_coeff = bits * q / var;
    double new_coeff_clipped = ovra_clip3f(new_coeff, old_coeff / range, old_coeff * range);
    double new_offset = bits * q - new_coeff_clipped * var;
    // A negative offset means the clipped slope alone already overshoots the size; then the
    // unclipped slope is kept with a zero offset. In the example above, 1000 bits would give slope
    // 1, not 1.33.
    if (new_offset >= 0)
        new_coeff = new_coeff_clipped;
    else
        new_offset = 0;
    // Count decays together with the sums, so coef / count stays a weighted mean that favours
    // recent samples.
    p->count *= p->decay;
    p->coef *= p->decay;
    p->offset *= p->decay;
    p->count++;
    p->coef += new_coeff;
    p->offset += new_offset;
}

double ovra_rc_crf_base(ovra_encoder_t *h)
{
    return h->mb.i_mb_count * (h->param.i_bframes ? 120.0 : 80.0);
}

// Reads f_qcomp from the parameters because rc->qcomp is forced to 1 under mbtree; 0.6 gives 0.4 *
// 13.5 = 5.4 QP.
double ovra_rc_mbtree_offset(ovra_encoder_t *h)
{
    return h->param.rc.b_mbtree ? (1.0 - h->param.rc.f_qcomp) * 13.5 : 0;
}

// Returns 0, or -1 on failure. The record is attached to h before the later steps that can fail,
// so ovra_ratecontrol_free can still reach what was allocated.
int ratecontrol_init(ovra_encoder_t *h)
{
    ovra_param_t *param = &h->param;

    const int i_records = param->i_threads + 1;
    ovra_ratecontrol_t *rc = (ovra_ratecontrol_t *)ovra_malloc(i_records * (int)sizeof(ovra_ratecontrol_t));
    if (!rc)
        return -1;
    memset((void *)rc, 0, i_records * sizeof(ovra_ratecontrol_t));
    h->rc = rc;
    rc->mbtree_buf_pos = -1;

    // Constant QP sets neither flag, which is what sends frame_start to its const_qp branch.
    rc->b_one_pass = param->rc.i_rc_method != OVRA_RC_CQP && !param->rc.b_stat_read;
    rc->b_two_pass = param->rc.i_rc_method == OVRA_RC_ABR && param->rc.b_stat_read;
    rc->fps = param->i_fps_num > 0 && param->i_fps_den > 0 ? (double)((float)param->i_fps_num / param->i_fps_den)
                                                           : 25.0;
    if (param->rc.b_mbtree)
    {
        // A ratio of 1 makes pb_qp_offset 0, and a qcomp of 1 makes the exponent in the rate
        // equation 0, so q no longer depends on the blurred complexity. The ratio is changed in
        // the parameters themselves, which are later copied to every thread.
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

    if (param->rc.i_rc_method == OVRA_RC_CRF && param->rc.b_stat_read)
    {
        ovra_log(h, OVRA_LOG_ERROR, "constant rate-factor is incompatible with 2pass.\n");
        return -1;
    }

    // Has to come before b_mb_qp_varies is worked out, since that reads b_vbv.
    ovra_ratecontrol_setup_vbv(h, 1);

    // The tolerance scales the ABR buffer that errors are divided by; near zero, the smallest
    // error would push the correction to its limit.
    if (rc->ratetol < 0.01)
    {
        ovra_log(h, OVRA_LOG_WARNING, "bitrate tolerance too small, using .01\n");
        rc->ratetol = 0.01;
    }
    h->mb.b_mb_qp_varies = rc->b_vbv || param->rc.i_aq_mode;

    const double init_qp = param->rc.i_rc_method == OVRA_RC_CRF ? param->rc.f_crf : 24;
    if (rc->b_one_pass)
    {
        // The tiny weight lets the first real frame dominate: a start of 24 followed by a P frame
        // at QP 30 averages (0.228 + 30) / 1.0095, about 29.94.
        rc->p_qp_weight = 0.01;
        rc->p_qp_accum = 0.01 * init_qp;
        rc->cplx_ratio_sum = 0.01 * pow(7.0e5, rc->qcomp) * pow(h->mb.i_mb_count, 0.5);
        rc->target_bits_window = rc->bitrate / rc->fps;
        rc->last_anchor_type = OVRA_SLICE_TYPE_I;
    }

    rc->ip_qp_offset = 6.0f * log2f(param->rc.f_ip_ratio);
    rc->pb_qp_offset = 6.0f * log2f(param->rc.f_pb_ratio);
    rc->const_qp[OVRA_SLICE_TYPE_P] = param->rc.i_qp_constant;
    rc->const_qp[OVRA_SLICE_TYPE_I] = ovra_clip3((int)(param->rc.i_qp_constant - rc->ip_qp_offset + 0.5), 0, 51);
    rc->const_qp[OVRA_SLICE_TYPE_B] = ovra_clip3((int)(param->rc.i_qp_constant + rc->pb_qp_offset + 0.5), 0, 51);
    h->mb.i_ip_offset = (int)(rc->ip_qp_offset + 0.5);
    // The largest change of qscale between frames of one type: a QP step of 4 gives 2^(4/6), about
    // 1.59 times.
    rc->qscale_step = pow(2.0, param->rc.i_qp_step / 6.0);
    rc->prev_qscale = ovra_qp_to_qscale(26);

    // Predictors lie in groups of five, one per slice type, so type i of group g is at i + 5 * g.
    // Four slice threads need 25; without slice threads there are just the 5 for whole frames.
    const int i_preds = 5 * (param->i_threads * param->b_sliced_threads + 1);
    rc->frame_preds = (ovra_predictor_t *)ovra_malloc(i_preds * (int)sizeof(ovra_predictor_t));
    rc->b_from_p_pred = (ovra_predictor_t *)ovra_malloc(sizeof(ovra_predictor_t));
    if (!rc->frame_preds || !rc->b_from_p_pred)
        return -1;
    for (int i = 0; i < 5; i++)
    {
        rc->prev_qscale_by_type[i] = ovra_qp_to_qscale(init_qp);
        rc->qscale_min[i] = ovra_qp_to_qscale(param->rc.i_qp_min);
        rc->qscale_max[i] = ovra_qp_to_qscale(param->rc.i_qp_max);
        for (int j = i; j < i_preds; j += 5)
            rc->frame_preds[j] = frame_pred_init;
        rc->row_preds[i][0] = row_pred_init;
        rc->row_preds[i][1] = row_pred_init;
    }
    *rc->b_from_p_pred = rc->frame_preds[0];
    if (ovra_ratecontrol_band_sync_init(h) < 0)
        return -1;

    if (ovra_ratecontrol_zones_init(h) < 0)
        return -1;
    if (ovra_ratecontrol_stats_init(h) < 0)
        return -1;

    // The copy must stay last: whatever is set in record 0 after this point would not reach the
    // other threads, and the shared pointers have to be final.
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
            t->mb.b_direct_auto_write = h->mb.b_direct_auto_write;
            t->mb.i_ip_offset = h->mb.i_ip_offset;
            t->sps_array[0].vui.hrd = h->sps->vui.hrd;
        }
    }
    return 0;
}

// Call it with the handle whose rc is the start of the array. The copies share record 0's
// pointers, so each block is released through that record alone, and then every thread's rc is
// cleared because it pointed into the freed array. A second call returns at the null test.
void ovra_ratecontrol_free(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    if (!rc)
        return;
    ovra_ratecontrol_stats_close(h);
    ovra_free(rc->entries);
    ovra_free(rc->frame_preds);
    ovra_free(rc->b_from_p_pred);
    ovra_ratecontrol_band_sync_free(rc->band_sync);
    ovra_free(rc->mbtree_buf[0]);
    ovra_free(rc->mbtree_buf[1]);
    ovra_ratecontrol_zones_free(h);
    ovra_free(rc);
    for (int i = 0; i < OVRA_THREAD_MAX + 1; i++)
        if (h->thread[i])
            h->thread[i]->rc = NULL;
    h->rc = NULL;
}

/* ---- the rate equation ----------------------------------------------------- */

ovra_zone_t *ovra_ratecontrol_get_zone(ovra_encoder_t *h, int frame_num)
{
    ovra_ratecontrol_t *rc = h->rc;
    // Searching backwards lets a later zone override an earlier one: with zones 0-100 and 50-60,
    // frame 55 gets the second. Both ends are inclusive.
    for (int i = rc->zone_count - 1; i >= 0; i--)
    {
        ovra_zone_t *z = &rc->zone_list[i];
        if (frame_num >= z->i_start && frame_num <= z->i_end)
            return z;
    }
    return NULL;
}

// The qscale is blurred_cplx^(1 - qcomp) / rate_factor. Complexity 10000 with qcomp 0.6 gives
// about 39.8, and a rate factor of 10 makes it 3.98; a zone with bitrate factor 2 then halves it
// to 1.99.
double ovra_ratecontrol_qscale_from_complexity(ovra_encoder_t *h, ovra_ratecontrol_entry_t *rce, double rate_factor,
                                               int frame_num)
{
    ovra_ratecontrol_t *rc = h->rc;
    ovra_zone_t *zone = ovra_ratecontrol_get_zone(h, frame_num);
    double q = pow(rce->blurred_cplx, 1 - rc->qcomp);

    // A frame without texture or motion bits says nothing about cost, so it repeats the last
    // qscale of its type and leaves last_rate_eq as it was.
    if (!isfinite(q) || rce->tex_bits + rce->mv_bits == 0)
        q = rc->prev_qscale_by_type[rce->slice_type];
    else
    {
        // Kept before the rate factor and the zone are applied, so it holds the bare result of the
        // equation.
        rc->last_rate_eq = q;
        q /= rate_factor;
        rc->prev_qscale = q;
    }
    if (zone)
    {
        if (zone->b_force_qp)
            q = ovra_qp_to_qscale(zone->i_qp);
        else
            q /= zone->f_bitrate_factor;
    }
    return q;
}

/* ---- the frame's estimate ---------------------------------------------------- */

int ovra_rc_thread_index(ovra_encoder_t *h)
{
    for (int i = 0; i < h->i_thread_frames; i++)
        if (h->thread[i] == h)
            return i;
    return 0;
}

// Seconds per duration unit. Without VUI timing a unit is half a frame: 0.02 s at 25 fps, so a
// frame lasting 2 units takes 0.04 s.
double ovra_rc_timescale(ovra_encoder_t *h)
{
    if (!h->sps->vui.i_time_scale)
        return 1.0 / (2 * h->rc->fps);
    return (double)h->sps->vui.i_num_units_in_tick / h->sps->vui.i_time_scale;
}

/* The bits a frame in flight on another frame thread t is counted at: the
 * larger of its target and its running prediction.  The running prediction
 * moves as t's rows are coded, so under the deterministic setting only what
 * stood when t's frame started counts. */
static double in_flight_bits(ovra_encoder_t *h, ovra_encoder_t *t)
{
    if (h->param.b_deterministic)
        return t->rc->frame_size_planned;
    return OVRA_MAX(ovra_atomic_load(t->rc->frame_size_target), (double)ovra_atomic_load(t->rc->frame_size_predicted));
}

/* Whether a reference had finished when this frame started: no other frame
 * thread that the pipeline has not joined yet codes it.  Frame threads are
 * started and joined by the calling thread, between frames, so this
 * depends on the order of frames alone. */
static int ref_finished(ovra_encoder_t *h, const ovra_frame_t *ref)
{
    if (!ref)
        return 1;
    // A reference may stand for another frame through its source; the threads' fdec is compared
    // with that underlying frame.
    ref = ref->source ? ref->source : ref;
    for (int i = 0; i < h->i_thread_frames; i++)
    {
        ovra_encoder_t *t = h->thread[i];
        if (t != h && __atomic_load_n(&t->b_thread_running, __ATOMIC_ACQUIRE) && t->fdec == ref)
            return 0;
    }
    return 1;
}

static int is_i_type(int t) { return t == OVRA_TYPE_IDR || t == OVRA_TYPE_I; }

// Returns a qscale, not a QP. B frames derive it from their references, one-pass modes from the
// lookahead cost, and a second pass from cur_entry, which must then be set. Every path stores
// frame_size_target and frame_size_predicted, since other frame threads read them to account for
// this frame.
float ovra_ratecontrol_estimate_qscale(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    ovra_ratecontrol_entry_t *rce = rc->cur_entry;
    const int pict_type = h->sh.i_type;
    const int frame_num = h->fenc->i_input_number;
    double q;
    // Sizes are summed in bytes and converted to bits.
    int64_t total_bits = 8 * (h->stats.run_stats.i_frame_size[OVRA_SLICE_TYPE_I] +
                              h->stats.run_stats.i_frame_size[OVRA_SLICE_TYPE_P] +
                              h->stats.run_stats.i_frame_size[OVRA_SLICE_TYPE_B]);

    if (rc->b_two_pass && rce && pict_type != rce->slice_type)
        ovra_log(h, OVRA_LOG_ERROR, "slice=%c but 2pass stats say %c\n", "PBISS"[pict_type], "PBISS"[rce->slice_type]);

    if (pict_type == OVRA_SLICE_TYPE_B)
    {
        ovra_frame_t *r0 = h->ref_list0[0], *r1 = h->ref_list1[0];
        double q0 = r0->f_avg_qp_rc, q1 = r1->f_avg_qp_rc;
        // A B reference was itself coded half the P-to-B offset higher; taking that off brings it
        // back to P level before averaging.
        if (r0->i_type == OVRA_TYPE_BREF)
            q0 -= rc->pb_qp_offset / 2;
        if (r1->i_type == OVRA_TYPE_BREF)
            q1 -= rc->pb_qp_offset / 2;
        int i0 = is_i_type(r0->i_type), i1 = is_i_type(r1->i_type);
        int dt0 = abs(h->fenc->i_poc - r0->i_poc);
        int dt1 = abs(h->fenc->i_poc - r1->i_poc);
        if (i0 && i1)
            q = (q0 + q1) / 2 + rc->ip_qp_offset;
        else if (i0)
            q = q1;
        else if (i1)
            q = q0;
        else if (dt0 + dt1)
            q = (q0 * dt1 + q1 * dt0) / (dt0 + dt1);
        else
            q = (q0 + q1) / 2;

        if (h->fenc->b_reference)
            q += rc->pb_qp_offset / 2;
        else
            q += rc->pb_qp_offset;

        /* in a second pass the entry's bits, VBV or not: other frame threads count this frame in flight at them */
        double target;
        if (rc->b_two_pass && rce)
            target = ovra_ratecontrol_qscale_to_bits(rce, ovra_qp_to_qscale(q));
        else
            target = ovra_ratecontrol_predict_size(rc->b_from_p_pred, ovra_qp_to_qscale(q),
                                                   h->ref_list1[h->i_ref1 - 1]->i_frame_cost);
        ovra_atomic_store(rc->frame_size_target, target);
        ovra_atomic_store(rc->frame_size_predicted, (float)target);
        if (rc->b_vbv)
            rc->last_cost = ovra_slicetype_rc_frame_cost(h);
        // B frames leave here without the VBV clip and without updating prev_qscale_by_type.
        rc->qp_novbv = (float)q;
        return (float)ovra_qp_to_qscale(q);
    }

    double abr_buffer = 2 * rc->ratetol * rc->bitrate;

    if (rc->b_one_pass)
    {
        double overflow = 1;
        rc->last_cost = ovra_slicetype_rc_frame_cost(h);
        // Halving the history makes the complexity a short moving average: costs of 1000 then 3000
        // give 3500 / 1.5, about 2333.
        rc->short_cplx_sum *= 0.5;
        rc->short_cplx_count *= 0.5;
        rc->short_cplx_sum += rc->last_cost;
        rc->short_cplx_count++;

        // A stand-alone entry lets the rate equation serve one-pass modes too; the lookahead cost
        // takes the place of texture bits, so a zero cost triggers its fallback.
        ovra_ratecontrol_entry_t tmp;
        memset(&tmp, 0, sizeof(tmp));
        tmp.tex_bits = rc->last_cost;
        tmp.blurred_cplx = (float)(rc->short_cplx_sum / rc->short_cplx_count);
        tmp.pmb = rc->mb_count;
        tmp.qscale = 1;
        tmp.slice_type = pict_type;

        if (h->param.rc.i_rc_method == OVRA_RC_CRF)
            q = ovra_ratecontrol_qscale_from_complexity(h, &tmp, rc->crf_rate_factor, frame_num);
        else
        {
            q = ovra_ratecontrol_qscale_from_complexity(h, &tmp, rc->target_bits_window / rc->cplx_ratio_sum,
                                                        frame_num);
            // Long-term feedback is for plain ABR: it is skipped for CBR and for a frame whose
            // cost is zero.
            if (!rc->b_cbr && rc->last_cost)
            {
                // Leaves out frames still in the pipeline: with 4 frame threads, frame 10 counts 7
                // as done. It is zero or negative for the first frames, and the wanted > 0 test
                // then skips the correction.
                int frames_done = frame_num + 1 - h->i_thread_frames;
                double time_done = frames_done / rc->fps;
                if (h->param.b_vfr_input && frames_done > 0)
                    time_done = (double)(h->fenc->i_coded_pts - h->i_first_pts) * h->param.i_timebase_num /
                                h->param.i_timebase_den;
                double wanted = time_done * rc->bitrate;
                if (wanted > 0)
                {
                    // Tolerance grows with the square root of time. At 1 Mbit/s and tolerance 1,
                    // after 4 s the buffer is 4 Mbit; having spent 6 Mbit where 4 were wanted
                    // gives an overflow of 1.5, and q rises by half.
                    abr_buffer *= OVRA_MAX(1, sqrt(time_done));
                    overflow = ovra_clip3f(1.0 + (total_bits - wanted) / abr_buffer, .5, 2);
                    q *= overflow;
                }
            }
        }

        if (pict_type == OVRA_SLICE_TYPE_I && h->param.i_keyint > 1 && rc->last_anchor_type != OVRA_SLICE_TYPE_I)
            q = ovra_qp_to_qscale(rc->p_qp_accum / rc->p_qp_weight) / fabs(h->param.rc.f_ip_ratio);
        else if (h->i_coded_frame == 0)
        {
            if (h->param.rc.i_rc_method == OVRA_RC_CRF && rc->qcomp != 1)
                q = ovra_qp_to_qscale(h->param.rc.f_crf) / fabs(h->param.rc.f_ip_ratio);
        }
        else
        {
            // Limits the jump from the last frame of this type. With a previous qscale of 10 and a
            // step of 1.59 the range is about 6.3 to 15.9; a clear overshoot opens the top to
            // 25.2, and a clear undershoot opens the bottom likewise.
            double lmin = rc->prev_qscale_by_type[pict_type] / rc->qscale_step;
            double lmax = rc->prev_qscale_by_type[pict_type] * rc->qscale_step;
            if (overflow > 1.1 && h->i_coded_frame > 3)
                lmax *= rc->qscale_step;
            else if (overflow < 0.9)
                lmin /= rc->qscale_step;
            q = ovra_clip3f(q, lmin, lmax);
        }

        // Recorded before the clip, so it shows the QP the frame would have had without VBV.
        rc->qp_novbv = (float)ovra_qscale_to_qp(q);
        q = ovra_ratecontrol_clip_qscale(h, pict_type, q);
    }
    else
    {
        /* second pass: follow the plan */
        double lmin = rc->qscale_min[pict_type];
        double lmax = rc->qscale_max[pict_type];
        if (frame_num < rc->num_entries)
        {
            // The tolerance shrinks with the square root of the frames left, so errors are
            // corrected harder towards the end.
            abr_buffer = rc->ratetol * rc->bitrate * sqrt((double)(rc->num_entries - frame_num));
            /* under (ratetol x fps)^2 frames the buffer is at most the bits left, else the error never moves q */
            const double frame_bits = rc->bitrate / rc->fps;
            const double clip_bits = frame_bits * rc->num_entries;
            // At 1 Mbit/s, 25 fps and tolerance 1 this applies below 625 frames. In a 100-frame
            // clip with 2 Mbit planned so far, the buffer drops from 7.07 to 2 Mbit. The floor of
            // three average frames keeps the divisor above zero at the end.
            if (clip_bits < rc->ratetol * rc->bitrate * sqrt((double)rc->num_entries))
                abr_buffer = OVRA_MIN(abr_buffer, OVRA_MAX(clip_bits - (double)rce->expected_bits, 3 * frame_bits));
        }

        /* frames in flight count at their planned bits, without VBV scaled by how far the finished ones strayed */
        int64_t predicted_bits = total_bits;
        {
            const int n = h->i_thread_frames;
            const int me = ovra_rc_thread_index(h);
            const double stray = !rc->b_vbv && rc->expected_bits_sum > 0 && total_bits > 0
                                     ? (double)total_bits / rc->expected_bits_sum
                                     : 1.0;
            for (int i = 1; i < n; i++)
            {
                ovra_encoder_t *t = h->thread[(me + i) % n];
                // A thread that is not running has no frame in flight to add.
                if (!__atomic_load_n(&t->b_thread_running, __ATOMIC_ACQUIRE))
                    continue;
                double bits = in_flight_bits(h, t);
                predicted_bits += rc->b_vbv ? (int64_t)bits : (int64_t)(bits * stray);
            }
        }

        // expected_bits is unsigned; without the cast, being under plan would wrap to a huge
        // positive error.
        double diff = (double)(predicted_bits - (int64_t)rce->expected_bits);
        q = rce->new_qscale;
        // Being over plan by 20% of the buffer divides q by 0.8, raising it 1.25 times; the clip
        // holds the change between half and double.
        q /= ovra_clip3f((abr_buffer - diff) / abr_buffer, .5, 2);
        /* the error corrects the plan after min(1 s, clip / 4); by 2x at most with frame threads, whose error is old */
        const double frames_needed = OVRA_MIN(rc->fps, rc->num_entries / 4.0);
        if (frame_num + 1 - h->i_thread_frames >= frames_needed && rc->expected_bits_sum > 0)
        {
            // The exponent phases the correction in over the first 1% of the clip. At frame 50 of
            // 10000 it is 0.5, so a 1.21 overspend multiplies q by 1.1.
            double w = ovra_clip3f((double)frame_num / rc->num_entries * 100, 0.0, 1.0);
            double correction = pow((double)total_bits / rc->expected_bits_sum, w);
            if (h->i_thread_frames > 1)
                correction = ovra_clip3f(correction, .5, 2);
            q *= correction;
        }
        if (rc->b_vbv)
        {
            double fullness = rce->expected_fill / rc->buffer_size;
            double qmax = lmax;
            // The emptier the planned buffer, the more q may rise: at fullness 0.5 the ceiling is
            // 1.5 * q, but not below the planned qscale nor above lmax.
            if (fullness >= .05)
                qmax = OVRA_MIN(OVRA_MAX(q * (2 - fullness), rce->new_qscale), lmax);
            double expected_vbv = rc->buffer_fill_planned + rc->buffer_rate - ovra_ratecontrol_qscale_to_bits(rce, q);
            // Raises q by 5% at a time until the buffer after this frame is close enough to plan;
            // at fullness 0.5 that means two thirds of expected_fill. If the buffer would go below
            // zero, the softer ceiling is ignored and q may climb to lmax.
            while (((expected_vbv < rce->expected_fill / (1 + fullness)) && q < qmax) ||
                   (expected_vbv < 0 && q < lmax))
            {
                q = (float)(q * 1.05);
                expected_vbv = rc->buffer_fill_planned + rc->buffer_rate - ovra_ratecontrol_qscale_to_bits(rce, q);
            }
            rc->last_cost = ovra_slicetype_rc_frame_cost(h);
        }
        q = ovra_clip3f(q, lmin, lmax);
    }

    rc->prev_qscale = rc->prev_qscale_by_type[pict_type] = q;
    // No P frame has been coded yet, so its slot is seeded from the first frame. A qscale of 10
    // with ratio 1.4 gives 14 as the centre for the first P frame's step limit.
    if (!(rc->b_two_pass && !rc->b_vbv) && frame_num == 0)
        rc->prev_qscale_by_type[OVRA_SLICE_TYPE_P] = q * fabs(h->param.rc.f_ip_ratio);

    /* the entry's bits, VBV or not, as for B frames above */
    double target;
    if (rc->b_two_pass)
        target = ovra_ratecontrol_qscale_to_bits(rce, q);
    else
        target = ovra_ratecontrol_predict_size(&rc->frame_preds[pict_type], q, rc->last_cost);
    // With a single-frame VBV the target is exactly what flows in during this frame.
    if (rc->b_single_frame_vbv)
        target = ovra_atomic_load(rc->buffer_rate);
    ovra_atomic_store(rc->frame_size_target, target);
    ovra_atomic_store(rc->frame_size_predicted, (float)target);
    return (float)q;
}

/* ---- frame start ------------------------------------------------------------ */

static void update_vbv_plan(ovra_encoder_t *h, int overhead)
{
    ovra_ratecontrol_t *rc = h->rc;
    // The real fill is kept in thread 0's record alone, whichever thread asks.
    double fill = ovra_atomic_load(h->thread[0]->rc->buffer_fill_real);
    const int n = h->i_thread_frames;
    if (n > 1)
    {
        const int me = ovra_rc_thread_index(h);
        for (int i = 1; i < n; i++)
        {
            ovra_encoder_t *t = h->thread[(me + i) % n];
            if (!__atomic_load_n(&t->b_thread_running, __ATOMIC_ACQUIRE))
                continue;
            // Replays each frame in flight: drain, floor at zero, refill, cap. With size 1000,
            // fill 600, a frame of 700 bits and a refill of 200 the result is 200, not 100,
            // because a shortfall is not carried over.
            fill -= in_flight_bits(h, t);
            fill = OVRA_MAX(fill, 0);
            fill += ovra_atomic_load(t->rc->buffer_rate);
            fill = OVRA_MIN(fill, rc->buffer_size);
        }
    }
    fill = OVRA_MIN(fill, rc->buffer_size);
    rc->buffer_fill_planned = fill - overhead;
}

// forced_qp_plus1 is 0 for no forced QP, otherwise the QP plus one, so that QP 0 can be forced
// too. overhead is in bits and is taken off the planned buffer fill.
void ovra_ratecontrol_frame_start(ovra_encoder_t *h, int forced_qp_plus1, int overhead)
{
    ovra_ratecontrol_t *rc = h->rc;
    ovra_ratecontrol_entry_t *rce = NULL;
    const int frame_num = h->fenc->i_input_number;
    ovra_zone_t *zone = ovra_ratecontrol_get_zone(h, frame_num);

    // Comes before anything else reads the parameters, since the zone may change them; moving
    // between zones that share a parameter set does not reconfigure again.
    if (zone && (!rc->zone_prev || zone->p_param != rc->zone_prev->p_param))
        ovra_encoder_reconfig(h, zone->p_param);
    rc->zone_prev = zone;

    rc->forced_qp = forced_qp_plus1;

    if (h->param.rc.b_stat_read)
    {
        /* frames past the table's end are coded at constant QP once the
         * decision has seen them; until then there is nothing to follow */
        rce = ovra_ratecontrol_entry(h, frame_num);
        if (rce && h->sh.i_type == OVRA_SLICE_TYPE_B && h->param.analyse.i_direct == OVRA_DIRECT_AUTO)
        {
            h->sh.b_direct_spatial = rce->direct == 's';
            // A letter other than s or t means the first pass left no usable choice.
            h->mb.b_direct_from_stats = rce->direct == 's' || rce->direct == 't';
        }
    }
    rc->cur_entry = rce;

    if (rc->b_vbv)
    {
        memset(h->fdec->row_bits, 0, h->mb.i_mb_height * sizeof(int));
        rc->row_pred_cur = rc->row_preds[h->sh.i_type];
        rc->b_ref_finished[0] = ref_finished(h, h->i_ref0 ? h->ref_list0[0] : NULL);
        rc->b_ref_finished[1] = ref_finished(h, h->i_ref1 ? h->ref_list1[0] : NULL);
        // The bits that arrive while this frame lasts: 1 Mbit/s over 0.04 s is 40000. The estimate
        // below depends on it.
        ovra_atomic_store(rc->buffer_rate, rc->vbv_rate * h->fenc->i_cpb_duration * ovra_rc_timescale(h));
        update_vbv_plan(h, overhead);

        const ovra_level_t *l = ovra_level_find(h->param.i_level_idc);
        // A level_idc of zero marks an unknown level, which gets a limit too large to matter.
        // Otherwise the limit is macroblocks times 384 bytes, divided by mincr; the first frame
        // uses its own macroblock count or mbps / 172, whichever is larger, as no duration has
        // passed before it.
        if (l->level_idc)
        {
            int mincr = l->mincr;
            if (h->param.i_nal_hrd && l->level_idc == 41)
                mincr = 4;
            if (h->i_coded_frame == 0)
                rc->frame_size_limit = 384 * 8 *
                                       OVRA_MAX(h->mb.i_mb_width * h->mb.i_mb_height, l->mbps / 172.0) / mincr;
            else
                rc->frame_size_limit = 384 * 8 * (l->mbps * (h->fenc->i_cpb_duration * ovra_rc_timescale(h))) /
                                       mincr;
        }
        else
            rc->frame_size_limit = 1e30;
    }

    if (h->sh.i_type != OVRA_SLICE_TYPE_B)
        rc->b_run = h->fenc->i_b_before;

    double q;
    if (forced_qp_plus1)
        q = forced_qp_plus1 - 1;
    else if (rc->b_one_pass)
        q = ovra_qscale_to_qp(ovra_ratecontrol_estimate_qscale(h));
    else if (rc->b_two_pass && rce)
    {
        // The estimate reads the planned new_qscale and the result replaces it here, so running it
        // twice for one frame would apply the corrections twice.
        rce->new_qscale = ovra_ratecontrol_estimate_qscale(h);
        q = ovra_qscale_to_qp(rce->new_qscale);
    }
    else
    {
        // Used for constant QP and for second-pass frames without an entry. Both operands are
        // integers, so P 26 and B 29 give 27.
        if (h->sh.i_type == OVRA_SLICE_TYPE_B && h->fdec->b_reference)
            q = (rc->const_qp[OVRA_SLICE_TYPE_P] + rc->const_qp[OVRA_SLICE_TYPE_B]) / 2;
        else
            q = rc->const_qp[h->sh.i_type];
        if (zone)
        {
            // A forced zone QP shifts every type by the same amount, keeping the distance between
            // I, P and B: zone QP 30 over P 26 adds 4. A bitrate factor of 2 takes off 6.
            if (zone->b_force_qp)
                q += zone->i_qp - rc->const_qp[OVRA_SLICE_TYPE_P];
            else
                q -= 6 * log2f(zone->f_bitrate_factor);
        }
    }
    if (!rc->b_one_pass && !(rc->b_two_pass && rce))
        rc->qp_novbv = (float)q;

    q = ovra_clip3f(q, h->param.rc.i_qp_min, h->param.rc.i_qp_max);
    rc->qp_sum_rc = 0;
    rc->qp_sum_aq = 0;
    rc->qp_float = (float)q;
    h->fdec->f_avg_qp_rc = h->fdec->f_avg_qp_aq = (float)q;
    // Row control starts from the rounded integer QP, while qp_float and the averages keep the
    // fraction.
    rc->frame_qp = rc->cur_row_qp = ovra_clip3((int)(q + 0.5), 0, 51);
    if (rce)
        rce->new_qp = rc->frame_qp;

    rc->p_qp_accum *= .95;
    rc->p_qp_weight *= .95;
    rc->p_qp_weight++;
    rc->p_qp_accum += q;
    if (h->sh.i_type == OVRA_SLICE_TYPE_I)
        rc->p_qp_accum += rc->ip_qp_offset;

    if (h->sh.i_type != OVRA_SLICE_TYPE_B)
        rc->last_anchor_type = h->sh.i_type;

    // Must follow the estimate, which stores both values.
    rc->frame_size_planned = OVRA_MAX((double)ovra_atomic_load(rc->frame_size_predicted),
                                      ovra_atomic_load(rc->frame_size_target));
}

int ovra_ratecontrol_frame_qp(ovra_encoder_t *h)
{
    // Returns the row QP, which equals frame_qp right after ovra_ratecontrol_frame_start.
    return h->rc->cur_row_qp;
}

void ovra_ratecontrol_print_summary(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    if (!rc)
        return;
    // Without decay the sums cover the whole run, so they can be solved for the one rate factor
    // that matches it; the base complexity and mbtree offset put the result on the CRF scale.
    if (rc->b_one_pass && h->param.rc.i_rc_method == OVRA_RC_ABR && rc->abr_decay > .9999)
    {
        double base = ovra_rc_crf_base(h);
        ovra_log(h, OVRA_LOG_INFO, "final ratefactor: %.2f\n",
                 ovra_qscale_to_qp(pow(base, 1 - rc->qcomp) * rc->cplx_ratio_sum / rc->target_bits_window) -
                     ovra_rc_mbtree_offset(h));
    }
}
