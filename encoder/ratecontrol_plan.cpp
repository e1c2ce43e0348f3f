/*
 * ratecontrol_plan.cpp: the second pass's plan of every frame's qscale.
 *
 * From the first pass's statistics: each frame's complexity is blurred over
 * its neighbours, a rate factor is searched so that the predicted total
 * meets the target, the qscales are limited between frames of one type and
 * blurred, and with VBV reshaped so that the planned buffer neither drains
 * nor overflows.  The plan is stored in the entries for the estimate to
 * follow frame by frame.
 */
#include "common/common.h"
#include "encoder/ratecontrol.h"
#include "encoder/ratecontrol_internal.h"

#include <math.h>
#include <vector>

// Predicts a frame's size at qscale q from its first-pass bits: texture follows the qscale ratio
// to the power 1.1, motion its square root, and the rest is fixed. With 1000 texture, 400 motion
// and 100 other bits at qscale 4, a q of 2 gives about 1000.1 * 2.14 + 400 * 1.41 + 100 = 2809.
double ovra_ratecontrol_qscale_to_bits(const ovra_ratecontrol_entry_t *rce, double q)
{
    // The floor keeps the ratio below finite for a q of 0.
    if (q < 0.1)
        q = 0.1;
    return (rce->tex_bits + .1) * pow(rce->qscale / q, 1.1) +
           rce->mv_bits * pow(OVRA_MAX(rce->qscale, 1) / OVRA_MAX(q, 1), 0.5) + rce->misc_bits;
}

/* The limits between consecutive frames of one type, in plan order. */
static double get_diff_limited_q(ovra_encoder_t *h, ovra_ratecontrol_entry_t *rce, double q, int frame_num)
{
    ovra_ratecontrol_t *rc = h->rc;
    const int pict_type = rce->slice_type;
    (void)frame_num;
    double last_q = rc->last_anchor_type >= 0 ? rc->prev_qscale_by_type[rc->last_anchor_type] : q;

    if (pict_type == OVRA_SLICE_TYPE_I)
    {
        double iq = q;
        double pq = ovra_qp_to_qscale(rc->p_qp_accum / rc->p_qp_weight);
        double ip_factor = fabs(h->param.rc.f_ip_ratio);
        if (rc->p_qp_weight > 0)
        {
            if (h->param.rc.f_ip_ratio < 0)
                iq /= ip_factor;
            else if (rc->p_qp_weight >= 1)
                iq = pq / ip_factor;
            else
                iq = rc->p_qp_weight * pq / ip_factor + (1 - rc->p_qp_weight) * iq;
        }
        q = iq;
    }
    else if (pict_type == OVRA_SLICE_TYPE_B)
    {
        // A positive ratio discards the B frame's own qscale for that of its anchor; a negative
        // one keeps it. The ratio's size then raises only B frames that are not references.
        if (h->param.rc.f_pb_ratio > 0)
            q = last_q;
        if (!rce->b_reference)
            q *= fabs(h->param.rc.f_pb_ratio);
    }
    else if (pict_type == OVRA_SLICE_TYPE_P && rc->last_anchor_type == OVRA_SLICE_TYPE_P && rce->tex_bits == 0)
        q = rc->prev_qscale_by_type[OVRA_SLICE_TYPE_P];

    // Two neighbouring anchors of one type may differ by at most the factor qscale_step: after 10,
    // a step of 2 allows 5 to 20. B frames never become the anchor type, so this does not limit
    // them.
    if (rc->last_anchor_type == pict_type && (pict_type != OVRA_SLICE_TYPE_I || rc->p_qp_weight_last < 1))
    {
        double max_qscale = last_q * rc->qscale_step;
        double min_qscale = last_q / rc->qscale_step;
        q = ovra_clip3f(q, min_qscale, max_qscale);
    }

    rc->prev_qscale_by_type[pict_type] = q;
    if (pict_type != OVRA_SLICE_TYPE_B)
        rc->last_anchor_type = pict_type;
    if (pict_type == OVRA_SLICE_TYPE_I)
    {
        rc->p_qp_weight_last = rc->p_qp_weight;
        rc->p_qp_weight = 0;
        rc->p_qp_accum = 0;
    }
    if (pict_type == OVRA_SLICE_TYPE_P)
    {
        // Intra macroblocks cut the link to the frames that follow. A P frame half intra has a
        // mask of 1 - 0.25 = 0.75 and scales down both its own share and all that was gathered so
        // far; a fully intra one resets the average to nothing.
        float mask = 1 - powf((float)rce->imb / rc->mb_count, 2);
        rc->p_qp_accum = mask * (ovra_qscale_to_qp(q) + rc->p_qp_accum);
        rc->p_qp_weight = mask * (1 + rc->p_qp_weight);
    }
    return q;
}

static double count_expected_bits(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    double expected_bits = 0;
    for (int i = 0; i < rc->num_entries; i++)
    {
        ovra_ratecontrol_entry_t *rce = &rc->entries[i];
        // Each entry keeps the bits planned for the frames before it, not including its own, so
        // the first entry holds 0.
        rce->expected_bits = (uint64_t)expected_bits;
        expected_bits += ovra_ratecontrol_qscale_to_bits(rce, rce->new_qscale);
    }
    return expected_bits;
}

// Looks from *t0 on for a stretch of frames that takes the buffer from one limit to the other.
// With over set, fills holds the buffer's fullness; otherwise the sign is turned and it holds the
// empty space, so one test finds both overflow and drain. The caller must have set fills[*t0 - 1].
int ovra_ratecontrol_vbv_pass2_search(ovra_encoder_t *h, double *fills, int *t0, int *t1, int over)
{
    ovra_ratecontrol_t *rc = h->rc;
    const double buffer_min = .1 * rc->buffer_size;
    const double buffer_max = .9 * rc->buffer_size;
    double fill = fills[*t0 - 1];
    const double parity = over ? 1. : -1.;
    int start = -1, end = -1;
    const double timescale = ovra_rc_timescale(h);
    for (int i = *t0; i < rc->num_entries; i++)
    {
        fill += (rc->entries[i].cpbdur * rc->vbv_rate * timescale -
                 ovra_ratecontrol_qscale_to_bits(&rc->entries[i], rc->entries[i].new_qscale)) *
                parity;
        fill = ovra_clip3f(fill, 0, rc->buffer_size);
        fills[i] = fill;
        // The start moves on to the latest frame at or below 10%, since earlier frames no longer
        // affect what follows. Once a frame at or above 90% has set the end, the next low one
        // closes the stretch.
        if (fill <= buffer_min || i == 0)
        {
            if (end >= 0)
                break;
            start = i;
        }
        else if (fill >= buffer_max && start >= 0)
            end = i;
    }
    *t0 = start;
    *t1 = end;
    return start >= 0 && end >= 0;
}

static int fix_underflow(ovra_encoder_t *h, int t0, int t1, double adjustment, double qscale_min, double qscale_max)
{
    ovra_ratecontrol_t *rc = h->rc;
    int adjusted = 0;
    // The start frame is where the buffer stood at its limit, so only frames after it can help;
    // frame 0 has nothing before it and is changed too.
    if (t0 > 0)
        t0++;
    for (int i = t0; i <= t1; i++)
    {
        double qscale_orig = rc->entries[i].new_qscale;
        // Clipping before the multiplication means that only a real move counts as adjusted: a
        // frame already at qscale_max that is raised again reports no change, which ends the
        // caller's loop.
        qscale_orig = ovra_clip3f(qscale_orig, qscale_min, qscale_max);
        double qscale_new = qscale_orig * adjustment;
        qscale_new = ovra_clip3f(qscale_new, qscale_min, qscale_max);
        rc->entries[i].new_qscale = qscale_new;
        adjusted = adjusted || (qscale_new != qscale_orig);
    }
    return adjusted;
}

static int vbv_pass2(ovra_encoder_t *h, double all_available_bits)
{
    ovra_ratecontrol_t *rc = h->rc;
    const int n = rc->num_entries;
    // The extra element in front makes fills[-1] valid; it holds the state of the buffer before
    // the first frame.
    std::vector<double> fill_storage((size_t)n + 1);
    double *fills = fill_storage.data() + 1;
    double expected_bits = 0;
    double prev_bits = 0;
    int t0, t1;
    int adjusted = 0;
    const double qscale_min = ovra_qp_to_qscale(h->param.rc.i_qp_min);
    const double qscale_max = ovra_qp_to_qscale(h->param.rc.i_qp_max);
    int iterations = 0;

    for (;;)
    {
        /* underflows: raise the qscales where the buffer would drain */
        fills[-1] = rc->buffer_size * (1. - h->param.rc.f_vbv_init);
        // Raises qscales by 0.1% at a time over the stretch found, then searches again, until no
        // stretch drains the buffer or the QP limits stop all movement.
        t0 = 0;
        adjusted = 1;
        while (adjusted && ovra_ratecontrol_vbv_pass2_search(h, fills, &t0, &t1, 0))
            adjusted = fix_underflow(h, t0, t1, 1.001, qscale_min, qscale_max);

        expected_bits = count_expected_bits(h);
        // Ends within 0.5% of the budget, when a round no longer gains a whole bit, or at the
        // iteration cap. The exit comes right after the underflow step, so the last change made is
        // one against draining.
        if (expected_bits >= .995 * all_available_bits ||
            (int64_t)(expected_bits + .5) <= (int64_t)(prev_bits + .5) || ++iterations > 100000)
            break;
        prev_bits = (double)(int64_t)expected_bits;

        /* overflows: lower the qscales where the buffer would overfill */
        if (expected_bits)
        {
            double adjustment = ovra_clip3f(expected_bits / all_available_bits, 0.9, 0.999);
            fills[-1] = rc->buffer_size * h->param.rc.f_vbv_init;
            t0 = 0;
            while (ovra_ratecontrol_vbv_pass2_search(h, fills, &t0, &t1, 1) &&
                   fix_underflow(h, t0, t1, adjustment, qscale_min, qscale_max))
                t0 = t1;
        }
    }

    if (!adjusted)
        ovra_log(h, OVRA_LOG_WARNING, "vbv-maxrate issue, qpmax or vbv-maxrate too low\n");

    // The fills left by the underflow search are empty space, so the difference is the planned
    // fullness after each frame.
    for (int i = 0; i < n; i++)
        rc->entries[i].expected_fill = rc->buffer_size - fills[i];
    return 0;
}

int ovra_ratecontrol_pass2_init(ovra_encoder_t *h)
{
    ovra_ratecontrol_t *rc = h->rc;
    const ovra_param_t *p = &h->param;
    const int n = rc->num_entries;
    const double timescale = ovra_rc_timescale(h);
    uint64_t all_const_bits = 0;
    double duration = 0;
    for (int i = 0; i < n; i++)
    {
        all_const_bits += rc->entries[i].misc_bits;
        duration += rc->entries[i].dur;
    }
    // Kilobits per second times the clip's length: 1000 kbit/s over 10 seconds gives 10,000,000
    // bits.
    uint64_t all_available_bits = (uint64_t)(p->rc.i_bitrate * 1000. * timescale * duration);
    /* the rates the messages give are over the clip's own length, which
     * timestamps make differ from its frame count at the frame rate */
    const double seconds = duration > 0 ? timescale * duration : n / rc->fps;

    if (all_available_bits < all_const_bits)
    {
        ovra_log(h, OVRA_LOG_ERROR, "requested bitrate is too low. estimated minimum is %d kbps\n",
                 (int)(all_const_bits / (seconds * 1000.)));
        return -1;
    }

    /* blurred complexity of every frame */
    for (int i = 0; i < n; i++)
    {
        ovra_ratecontrol_entry_t *rce = &rc->entries[i];
        double weight_sum = 0, cplx_sum = 0, weight = 1.0, gaussian_weight;
        // Following frames count until a scene change: a frame's own intra share is applied before
        // its cost is added, so a fully intra frame ends the loop without contributing.
        for (int j = 1; j < p->rc.f_cplxblur * 2 && j < n - i; j++)
        {
            ovra_ratecontrol_entry_t *rcj = &rc->entries[i + j];
            weight *= 1 - powf((float)rcj->imb / rc->mb_count, 2);
            if (weight < .0001)
                break;
            gaussian_weight = exp(-j * j * 0.005);
            weight_sum += gaussian_weight * weight;
            cplx_sum += gaussian_weight * weight * (ovra_ratecontrol_qscale_to_bits(rcj, 1) - rcj->misc_bits);
        }
        weight = 1.0;
        // Going back, the order is reversed: the frame itself (j = 0) counts with weight 1, and an
        // intra frame is still included while those before it are not.
        for (int j = 0; j <= p->rc.f_cplxblur * 2 && j <= i; j++)
        {
            ovra_ratecontrol_entry_t *rcj = &rc->entries[i - j];
            gaussian_weight = exp(-j * j * 0.005);
            weight_sum += gaussian_weight * weight;
            cplx_sum += gaussian_weight * weight * (ovra_ratecontrol_qscale_to_bits(rcj, 1) - rcj->misc_bits);
            weight *= 1 - powf((float)rcj->imb / rc->mb_count, 2);
            if (weight < .0001)
                break;
        }
        rce->blurred_cplx = (float)(cplx_sum / weight_sum);
    }

    std::vector<double> qscale((size_t)n), blurred_qscale;
    // Setting the low bit keeps the filter odd and so centred on the frame: a qblur of 0.5 gives 3
    // taps, 1.0 gives 5, and 0 gives 1, which means no blur.
    const int filter_size = (int)(p->rc.f_qblur * 4) | 1;
    if (filter_size > 1)
        blurred_qscale.resize((size_t)n);

    double expected_bits = 1;
    for (int i = 0; i < n; i++)
    {
        ovra_ratecontrol_entry_t *rce = &rc->entries[i];
        double q = ovra_ratecontrol_qscale_from_complexity(h, rce, 1.0, i);
        expected_bits += ovra_ratecontrol_qscale_to_bits(rce, q);
        rc->prev_qscale_by_type[rce->slice_type] = q;
    }

    // The bits at a rate factor of 1 scale the search. The step starts at 10,000 times the ratio
    // and halves 37 times over; a step that overshoots the budget is taken back below.
    double step_mult = all_available_bits / expected_bits;
    double rate_factor = 0;
    for (double step = 1E4 * step_mult; step > 1E-7 * step_mult; step *= 0.5)
    {
        expected_bits = 0;
        rate_factor += step;
        // Each trial starts with the limiter's history cleared, or its result would depend on the
        // trial before it.
        rc->last_anchor_type = -1;
        rc->p_qp_weight_last = 1;
        rc->p_qp_weight = 0;
        rc->p_qp_accum = 0;

        for (int i = 0; i < n; i++)
        {
            qscale[i] = ovra_ratecontrol_qscale_from_complexity(h, &rc->entries[i], rate_factor, i);
            rc->prev_qscale_by_type[rc->entries[i].slice_type] = qscale[i];
        }
        for (int i = n - 1; i >= 0; i--)
        {
            qscale[i] = get_diff_limited_q(h, &rc->entries[i], qscale[i], i);
            ovra_assert(qscale[i] >= 0);
        }

        double *out = qscale.data();
        if (filter_size > 1)
        {
            for (int i = 0; i < n; i++)
            {
                double q = 0.0, sum = 0.0;
                for (int j = 0; j < filter_size; j++)
                {
                    int idx = i + j - filter_size / 2;
                    double d = idx - i;
                    double coeff = p->rc.f_qblur == 0 ? 1.0 : exp(-d * d / (p->rc.f_qblur * p->rc.f_qblur));
                    if (idx < 0 || idx >= n)
                        continue;
                    // Only frames of the same slice type are averaged, which keeps the ratios
                    // between I, P and B qscales set by the limiter.
                    if (rc->entries[i].slice_type != rc->entries[idx].slice_type)
                        continue;
                    q += qscale[idx] * coeff;
                    sum += coeff;
                }
                blurred_qscale[i] = q / sum;
            }
            out = blurred_qscale.data();
        }

        for (int i = 0; i < n; i++)
        {
            ovra_ratecontrol_entry_t *rce = &rc->entries[i];
            rce->new_qscale = ovra_ratecontrol_clip_qscale(h, rce->slice_type, out[i]);
            ovra_assert(rce->new_qscale >= 0);
            expected_bits += ovra_ratecontrol_qscale_to_bits(rce, rce->new_qscale);
            expected_bits = (double)(uint64_t)expected_bits;
        }

        if (expected_bits > all_available_bits)
            rate_factor -= step;
    }

    if (rc->b_vbv && vbv_pass2(h, (double)all_available_bits) < 0)
        return -1;
    expected_bits = count_expected_bits(h);

    if (fabs(expected_bits / all_available_bits - 1.0) > 0.01)
    {
        double avgq = 0;
        bool b_forced = false;
        for (int i = 0; i < n; i++)
        {
            avgq += rc->entries[i].new_qscale;
            const ovra_zone_t *zone = ovra_ratecontrol_get_zone(h, i);
            // Remembers whether a zone fixes any QP, since such frames can keep the total off
            // target for a known reason.
            b_forced |= zone && zone->b_force_qp;
        }
        avgq = ovra_qscale_to_qp(avgq / n);

        if (expected_bits > all_available_bits || !rc->b_vbv)
            ovra_log(h, OVRA_LOG_WARNING, "Error: 2pass curve failed to converge\n");
        ovra_log(h, OVRA_LOG_WARNING, "target: %.2f kbit/s, expected: %.2f kbit/s, avg QP: %.4f\n",
                 (float)p->rc.i_bitrate, expected_bits / (seconds * 1000.), avgq);
        if (expected_bits < all_available_bits && avgq < p->rc.i_qp_min + 2)
        {
            if (p->rc.i_qp_min > 0)
                ovra_log(h, OVRA_LOG_WARNING, "try reducing target bitrate or reducing qp_min (currently %d)\n",
                         p->rc.i_qp_min);
            else
                ovra_log(h, OVRA_LOG_WARNING, "try reducing target bitrate\n");
        }
        else if (expected_bits > all_available_bits && avgq > p->rc.i_qp_max - 2)
        {
            if (p->rc.i_qp_max < 51)
                ovra_log(h, OVRA_LOG_WARNING, "try increasing target bitrate or increasing qp_max (currently %d)\n",
                         p->rc.i_qp_max);
            else
                ovra_log(h, OVRA_LOG_WARNING, "try increasing target bitrate\n");
        }
        /* else no reason is known, unless zones force QPs: their frames and those tied to them cannot move */
        else if (!(rc->b_two_pass && rc->b_vbv) && !b_forced)
            ovra_log(h, OVRA_LOG_WARNING, "internal error\n");
    }
    return 0;
}
