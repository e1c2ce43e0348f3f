/*
 * slicetype.cpp: frame-type decision of the lookahead.
 *
 * The analysis types the undecided frames at the head of the lookahead's
 * decision list from their half-resolution costs: scene cuts (with flashes
 * told apart), the placement of B frames by a fixed pattern, a fast rule or
 * a search over the best 'B'/'P' strings, the keyframe interval, the
 * macroblock tree and the VBV plan.  The decision then walks the head of
 * the list, enforces the keyframe interval, the B-frame limit and the
 * B-pyramid rules on the types it finds there, and rewrites the group (an
 * anchor and the B frames shown before it) into coding order with its
 * coding numbers.
 */
#include "common/common.h"
#include "encoder/slicetype.h"
#include "encoder/lookahead.h"
#include "encoder/lowres.h"
#include "encoder/ratecontrol.h"
#include "encoder/weightp.h"

/* Field durations by pic_struct. */
static const uint8_t field_durations[10] = { 0, 2, 1, 1, 2, 2, 3, 3, 4, 6 };

static int is_b_type(int i_type) { return i_type == OVRA_TYPE_BREF || i_type == OVRA_TYPE_B; }

static int is_i_type(int i_type) { return i_type == OVRA_TYPE_IDR || i_type == OVRA_TYPE_I; }

/* Frames the analysis looks at, at most. */
#define ANALYSE_MAX 250
/* Ring of the best paths of the B-frame search: one per length, the last
 * bframes + 1 lengths kept; at most ANALYSE_MAX - 1 letters each. */
#define PATH_RING 17

typedef struct
{
    ovra_encoder_t *h;
    ovra_mb_analysis_t *a;
    ovra_frame_t **frames;
} analysis_t;

static int frame_cost(const analysis_t *s, int p0, int p1, int b, int b_intra_penalty = 0)
{
    return ovra_slicetype_frame_cost(s->h, s->a, s->frames, p0, p1, b, b_intra_penalty);
}

static double hrd_tick(ovra_encoder_t *h)
{
    return h->sps->vui.i_time_scale ? (double)h->sps->vui.i_num_units_in_tick / h->sps->vui.i_time_scale : 0;
}

/* One threshold test: is frames[p1] a cut from frames[p0]? */
static int scenecut_test(const analysis_t *s, int p0, int p1, int b_real)
{
    ovra_encoder_t *h = s->h;
    const ovra_param_t *p = &h->param;
    ovra_frame_t *frame = s->frames[p1];

    frame_cost(s, p0, p1, p1);
    const int i_icost = frame->i_cost_estimate[0][0];
    const int i_pcost = frame->i_cost_estimate[p1 - p0][0];
    const int i_gop = frame->i_input_number - h->lookahead->i_last_keyframe;
    const float f_thresh_max = p->i_scenecut / 100.0f;
    /* nearer the last keyframe a cut must be clearer */
    const float f_thresh_min = p->i_keyint_min == p->i_keyint
                                   ? f_thresh_max
                                   : f_thresh_max * p->i_keyint_min / (p->i_keyint * 4);
    float f_bias;
    if (i_gop < p->i_keyint_min / 4 || p->b_intra_refresh)
        f_bias = f_thresh_min / 4;
    else if (i_gop <= p->i_keyint_min)
        f_bias = f_thresh_min * i_gop / p->i_keyint_min;
    else if (p->i_keyint > p->i_keyint_min)
        f_bias = f_thresh_min + (f_thresh_max - f_thresh_min) * (i_gop - p->i_keyint_min) /
                                    (p->i_keyint - p->i_keyint_min);
    else
        f_bias = f_thresh_max;

    const int b_cut = i_pcost >= (1.0f - f_bias) * i_icost;
    if (b_cut && b_real)
    {
        const int i_imb = frame->i_intra_count[p1 - p0];
        const int i_pmb = ovra_slicetype_scored_mbs(h) - i_imb;
        ovra_log(h, OVRA_LOG_DEBUG, "scene cut at %d Icost:%d Pcost:%d ratio:%.4f bias:%.4f gop:%d (imb:%d pmb:%d)\n",
                 frame->i_input_number, i_icost, i_pcost, 1.0 - (double)i_pcost / i_icost, f_bias, i_gop, i_imb,
                 i_pmb);
    }
    return b_cut;
}

/* A cut that is undone within the window (a flash) does not count. */
static int scenecut(const analysis_t *s, int p0, int p1, int b_real, int num_frames)
{
    const ovra_param_t *p = &s->h->param;
    ovra_frame_t **frames = s->frames;
    if (b_real && p->i_bframes)
    {
        const int maxp1 = OVRA_MIN(num_frames, p0 + (p->i_b_adapt == OVRA_B_ADAPT_OPTIMAL ? p->i_bframes + 1 : 2));
        for (int curp1 = p1; curp1 <= maxp1; curp1++)
            if (!scenecut_test(s, p0, curp1, 0))
                for (int i = p0 + 1; i <= curp1; i++)
                    frames[i]->b_scenecut = 0;
        for (int curp0 = p0; curp0 <= maxp1 - 1; curp0++)
            if (scenecut_test(s, curp0, maxp1, 0))
                frames[curp0]->b_scenecut = 0;
    }
    if (!frames[p1]->b_scenecut)
        return 0;
    return scenecut_test(s, p0, p1, b_real);
}

int ovra_slicetype_scenecut(ovra_encoder_t *h, ovra_mb_analysis_t *a, ovra_frame_t **frames, int p0, int p1,
                            int b_real, int num_frames)
{
    const analysis_t s = { h, a, frames };
    return scenecut(&s, p0, p1, b_real, num_frames);
}

int ovra_slicetype_scenecut_test(ovra_encoder_t *h, ovra_mb_analysis_t *a, ovra_frame_t **frames, int p0, int p1,
                                 int b_real)
{
    const analysis_t s = { h, a, frames };
    return scenecut_test(&s, p0, p1, b_real);
}

/* The cost of a path of 'B' and 'P' letters for frames[1], frames[2], ...;
 * gives up once it exceeds the threshold.  Summed in 64 bits: long paths of
 * large frames pass 2^31. */
static int64_t path_cost(const analysis_t *s, const char *path, int64_t i_threshold)
{
    const int b_pyramid = s->h->param.i_b_pyramid;
    int64_t i_cost = 0;
    int loc = 1, cur_p = 0;
    path--; /* path[1] is frames[1] */
    while (path[loc])
    {
        int next_p = loc;
        while (path[next_p] != 'P')
            next_p++;
        i_cost += frame_cost(s, cur_p, next_p, next_p);
        if (i_cost > i_threshold)
            break;
        if (b_pyramid && next_p - cur_p > 2)
        {
            const int middle = cur_p + (next_p - cur_p) / 2;
            i_cost += frame_cost(s, cur_p, next_p, middle);
            for (int next_b = loc; next_b < middle && i_cost < i_threshold; next_b++)
                i_cost += frame_cost(s, cur_p, middle, next_b);
            for (int next_b = middle + 1; next_b < next_p && i_cost < i_threshold; next_b++)
                i_cost += frame_cost(s, middle, next_p, next_b);
        }
        else
            for (int next_b = loc; next_b < next_p && i_cost < i_threshold; next_b++)
                i_cost += frame_cost(s, cur_p, next_p, next_b);
        loc = next_p + 1;
        cur_p = next_p;
    }
    return i_cost;
}

/* The best path of the given length: one of the best shorter paths, a run
 * of B letters and a P. */
static void path_search(const analysis_t *s, int length, char (*best_paths)[ANALYSE_MAX])
{
    char paths[2][ANALYSE_MAX];
    memset(paths, 0, sizeof(paths));
    const int num_paths = OVRA_MIN(s->h->param.i_bframes + 1, length);
    int64_t i_best = INT64_MAX;
    int idx = 0;
    for (int path = 0; path < num_paths; path++)
    {
        const int len = length - (path + 1);
        memcpy(paths[idx], best_paths[len % PATH_RING], (size_t)len);
        memset(paths[idx] + len, 'B', (size_t)path);
        paths[idx][len + path] = 'P';
        paths[idx][len + path + 1] = 0;
        int64_t i_cost = path_cost(s, paths[idx], i_best);
        if (i_cost < i_best)
        {
            i_best = i_cost;
            idx ^= 1;
        }
    }
    memcpy(best_paths[length % PATH_RING], paths[idx ^ 1], (size_t)length);
}

/* The costs and types of the frames ahead, stored in the anchor that codes
 * next, for the VBV buffer model. */
static void vbv_plan(const analysis_t *s, int num_frames, int b_keyframe)
{
    ovra_encoder_t *h = s->h;
    ovra_frame_t **frames = s->frames;
    const double tick = hrd_tick(h);
    int last_nonb = 0, cur_nonb = 1, idx = 0;
    ovra_frame_t *prev_frame = NULL;

    while (cur_nonb < num_frames && frames[cur_nonb]->i_type == OVRA_TYPE_B)
        cur_nonb++;
    const int next_nonb = b_keyframe ? last_nonb : cur_nonb;
    ovra_frame_t *plan = frames[next_nonb];

    if (frames[cur_nonb]->i_plan_cpb_delay >= 0 && frames[cur_nonb]->i_plan_fields >= 0)
    {
        h->coded_fields_la = frames[cur_nonb]->i_plan_fields;
        h->cpb_delay_la = frames[cur_nonb]->i_plan_cpb_delay;
    }

    auto add_entry = [&](ovra_frame_t *frame, int i_cost, int i_type) {
        plan->planned_costs[idx] = i_cost;
        plan->planned_types[idx] = (uint8_t)i_type;
        frame->i_plan_fields = h->coded_fields_la;
        frame->i_plan_cpb_delay = h->cpb_delay_la;
        ovra_slicetype_hrd_durations(h, frame, &h->cpb_delay_la, &h->coded_fields_la);
        if (idx && prev_frame)
            plan->planned_durations[idx - 1] = prev_frame->i_cpb_duration * tick;
        plan->planned_durations[idx] = frame->i_cpb_duration * tick;
        prev_frame = frame;
        idx++;
    };

    while (cur_nonb < num_frames && idx < OVRA_FRAME_PLAN_MAX - 1)
    {
        if (next_nonb != cur_nonb)
        {
            const int p0 = is_i_type(frames[cur_nonb]->i_type) ? cur_nonb : last_nonb;
            add_entry(frames[cur_nonb], ovra_slicetype_vbv_frame_cost(h, s->a, frames, p0, cur_nonb, cur_nonb),
                      frames[cur_nonb]->i_type);
        }
        for (int i = last_nonb + 1; i < cur_nonb && idx < OVRA_FRAME_PLAN_MAX - 1; i++)
            add_entry(frames[i], ovra_slicetype_vbv_frame_cost(h, s->a, frames, last_nonb, cur_nonb, i), OVRA_TYPE_B);
        last_nonb = cur_nonb;
        cur_nonb++;
        while (cur_nonb < num_frames && frames[cur_nonb]->i_type == OVRA_TYPE_B)
            cur_nonb++;
    }
    plan->planned_types[idx] = OVRA_TYPE_AUTO;
}

void ovra_slicetype_analyse(ovra_encoder_t *h, int b_keyframe)
{
    ovra_lookahead_t *la = h->lookahead;
    const ovra_param_t *p = &h->param;
    ovra_frame_t *frames[ANALYSE_MAX + 2];
    ovra_mb_analysis_t a;
    const analysis_t s = { h, &a, frames };

    int i_max_search = OVRA_MIN(la->decision.i_size, ANALYSE_MAX);
    if (p->b_deterministic)
        i_max_search = OVRA_MIN(i_max_search, la->i_decision_length + 1 - b_keyframe);
    ovra_assert(h->frames.b_have_lowres);
    if (!la->last_anchor || i_max_search < 1)
        return;

    frames[0] = la->last_anchor;
    int framecnt = 0;
    while (framecnt < i_max_search && la->decision.list[framecnt]->i_type == OVRA_TYPE_AUTO)
    {
        frames[framecnt + 1] = la->decision.list[framecnt];
        framecnt++;
    }
    if (!framecnt)
        return;

    /* a forced type that took a keyframe's place leaves the interval
     * exceeded: the next frame is due as a keyframe, as at the limit */
    const int keyint_limit = OVRA_MAX(p->i_keyint + la->i_last_keyframe - 1 - frames[0]->i_input_number, 0);
    int num_frames = p->b_intra_refresh ? framecnt : OVRA_MIN(framecnt, keyint_limit);
    const int orig_num_frames = num_frames;
    ovra_slicetype_lowres_me_init(h, &a);
    const int idr_type =
        frames[1]->i_input_number - la->i_last_keyframe >= p->i_keyint_min ? OVRA_TYPE_IDR : OVRA_TYPE_I;

    /* the macroblock tree (with psy) and the VBV plan want every frame */
    if ((p->analyse.b_psy && p->rc.b_mbtree) || p->rc.i_vbv_bufsize)
        num_frames = framecnt;
    else if (num_frames == 1)
    {
        frames[1]->i_type = OVRA_TYPE_P;
        if (p->i_scenecut && scenecut(&s, 0, 1, 1, 1))
            frames[1]->i_type = idr_type;
        return;
    }
    else if (num_frames == 0)
    {
        frames[1]->i_type = idr_type;
        return;
    }

    if (p->i_scenecut && scenecut(&s, 0, 1, 1, orig_num_frames))
    {
        frames[1]->i_type = idr_type;
        return;
    }

    int num_bframes = 0;
    int num_analysed = num_frames;
    int reset_start;
    if (p->i_bframes)
    {
        if (p->i_b_adapt == OVRA_B_ADAPT_OPTIMAL)
        {
            if (num_frames > 1)
            {
                char best_paths[PATH_RING][ANALYSE_MAX];
                memset(best_paths, 0, sizeof(best_paths));
                best_paths[1][0] = 'P';
                for (int j = 2; j < num_frames; j++)
                    path_search(&s, j, best_paths);
                const char *path = best_paths[(num_frames - 1) % PATH_RING];
                num_bframes = (int)strspn(path, "B");
                for (int j = 1; j < num_frames; j++)
                    frames[j]->i_type = path[j - 1] == 'P' ? OVRA_TYPE_P : OVRA_TYPE_B;
            }
            frames[num_frames]->i_type = OVRA_TYPE_P;
        }
        else if (p->i_b_adapt == OVRA_B_ADAPT_FAST)
        {
            const int64_t i_scored = ovra_slicetype_scored_mbs(h);
            int i = 0;
            while (i <= num_frames - 2)
            {
                const int64_t cost2p1 = frame_cost(&s, i, i + 2, i + 2, 1);
                if (frames[i + 2]->i_intra_count[2] > i_scored / 2)
                {
                    frames[i + 1]->i_type = OVRA_TYPE_P;
                    frames[i + 2]->i_type = OVRA_TYPE_P;
                    i += 2;
                    continue;
                }
                const int64_t cost1b1 = frame_cost(&s, i, i + 2, i + 1);
                const int64_t cost1p0 = frame_cost(&s, i, i + 1, i + 1);
                const int64_t cost2p0 = frame_cost(&s, i + 1, i + 2, i + 2);
                if (cost1p0 + cost2p0 < cost1b1 + cost2p1)
                {
                    frames[i + 1]->i_type = OVRA_TYPE_P;
                    i += 1;
                    continue;
                }

                /* more B frames while the P after them stays cheap */
                frames[i + 1]->i_type = OVRA_TYPE_B;
                int j;
                for (j = i + 2; j <= OVRA_MIN(i + p->i_bframes, num_frames - 1); j++)
                {
                    const int64_t pthresh = OVRA_MAX(300 - (50 - p->i_b_bias) * (j - i - 1), 30);
                    const int64_t pcost = frame_cost(&s, i, j + 1, j + 1, 1);
                    if (pcost > pthresh * i_scored || frames[j + 1]->i_intra_count[j - i + 1] > i_scored / 3)
                        break;
                    frames[j]->i_type = OVRA_TYPE_B;
                }
                frames[j]->i_type = OVRA_TYPE_P;
                i = j;
            }
            frames[num_frames]->i_type = OVRA_TYPE_P;
            while (num_bframes < num_frames && frames[num_bframes + 1]->i_type == OVRA_TYPE_B)
                num_bframes++;
        }
        else
        {
            num_bframes = OVRA_MIN(p->i_bframes, num_frames - 1);
            for (int j = 1; j < num_frames; j++)
                frames[j]->i_type = j % (num_bframes + 1) ? OVRA_TYPE_B : OVRA_TYPE_P;
            frames[num_frames]->i_type = OVRA_TYPE_P;
        }

        /* a cut inside the first group ends the group before it */
        for (int j = 1; j <= num_bframes; j++)
            if (p->i_scenecut && scenecut(&s, j, j + 1, 0, orig_num_frames))
            {
                frames[j]->i_type = OVRA_TYPE_P;
                num_analysed = j;
                break;
            }
        reset_start = b_keyframe ? 1 : OVRA_MIN(num_bframes + 2, num_analysed + 1);
    }
    else
    {
        for (int j = 1; j <= num_frames; j++)
            frames[j]->i_type = OVRA_TYPE_P;
        reset_start = b_keyframe ? 1 : 2;
    }

    if (p->rc.b_mbtree)
        ovra_slicetype_mbtree(h, &a, frames, OVRA_MIN(num_frames, p->i_keyint), b_keyframe);

    /* keyframes where the interval falls */
    if (!p->b_intra_refresh)
        for (int j = 0; j < num_frames; j++)
            if ((j - keyint_limit) % p->i_keyint == 0)
            {
                if (j && p->i_keyint > 1)
                    frames[j]->i_type = OVRA_TYPE_P;
                frames[j + 1]->i_type = OVRA_TYPE_IDR;
                reset_start = OVRA_MIN(reset_start, j + 2);
            }

    if (p->rc.i_vbv_bufsize)
        vbv_plan(&s, num_frames, b_keyframe);

    /* only the frames before reset_start keep their types */
    for (int j = reset_start; j <= num_frames; j++)
        frames[j]->i_type = OVRA_TYPE_AUTO;
}


/* A caller's timestamps lie within 2^60 of 0, so a duration stays within
 * 2^62 fields and a count in coding order within 2^63: at that end a sum
 * stays at the end of 64 bits rather than wrap. */
static int64_t add_sat(int64_t a, int64_t b)
{
    int64_t r;
    return __builtin_add_overflow(a, b, &r) ? (b < 0 ? INT64_MIN : INT64_MAX) : r;
}

static int64_t sub_sat(int64_t a, int64_t b)
{
    int64_t r;
    return __builtin_sub_overflow(a, b, &r) ? (b > 0 ? INT64_MIN : INT64_MAX) : r;
}

void ovra_slicetype_hrd_durations(ovra_encoder_t *h, ovra_frame_t *frame, int64_t *cpb_delay, int64_t *coded_fields)
{
    frame->i_cpb_removal_delay = *cpb_delay;
    frame->i_dpb_output_delay =
        add_sat(sub_sat(frame->i_display_fields, *coded_fields), 2 * h->sps->vui.i_num_reorder_frames);
    if (frame->i_dpb_output_delay < 0)
    {
        frame->i_cpb_removal_delay = add_sat(frame->i_cpb_removal_delay, frame->i_dpb_output_delay);
        frame->i_dpb_output_delay = 0;
    }
    if (frame->b_keyframe)
        *cpb_delay = 0;
    *cpb_delay = add_sat(*cpb_delay, frame->i_duration);
    *coded_fields = add_sat(*coded_fields, frame->i_duration);
    frame->i_cpb_duration = frame->i_duration;
}

void ovra_slicetype_decide(ovra_encoder_t *h)
{
    ovra_lookahead_t *la = h->lookahead;
    ovra_frame_t **list = la->decision.list;
    const int n_queue = la->decision.i_size;
    const ovra_param_t *p = &h->param;
    const int b_timing = p->rc.i_rc_method == OVRA_RC_ABR || p->rc.b_stat_write || p->rc.i_vbv_bufsize;
    static const char *const pyramid_names[3] = { "none", "strict", "normal" };

    if (!n_queue)
        return;

    if (b_timing)
    {
        int n = n_queue;
        for (int i = 0; i < n_queue; i++)
        {
            ovra_frame_t *frm = list[i];
            if (!p->b_vfr_input)
                frm->i_duration = field_durations[frm->i_pic_struct];
            else if (n > 1)
            {
                frm->i_duration = 2 * (list[i + 1]->i_pts - frm->i_pts);
                n--;
            }
            else
            {
                frm->i_duration = h->prev_duration;
                n--;
            }
            h->prev_duration = frm->i_duration;
            if (n >= 1 && frm->i_input_number > h->disp_fields_last_frame)
            {
                frm->i_display_fields = h->disp_fields;
                h->disp_fields += frm->i_duration;
                h->disp_fields_last_frame = frm->i_input_number;
            }
            else if (n == 0)
            {
                frm->i_display_fields = h->disp_fields;
                frm->i_duration = h->prev_duration;
            }
        }
    }

    if (p->rc.b_stat_read)
    {
        /* a second pass takes every frame's type from the first pass's statistics */
        for (int i = 0; i < n_queue; i++)
            list[i]->i_type = ovra_ratecontrol_stats_slice_type(h, list[i]->i_input_number);
    }
    else if ((p->i_bframes && p->i_b_adapt) || p->i_scenecut || p->rc.b_mbtree ||
             (p->rc.i_vbv_bufsize && p->rc.i_lookahead))
        ovra_slicetype_analyse(h, 0);

    int bframes = 0, brefs = 0;
    for (;; bframes++)
    {
        ovra_frame_t *frm = list[bframes];
        if (frm->i_type == OVRA_TYPE_BREF && p->i_b_pyramid < OVRA_B_PYRAMID_NORMAL && brefs == p->i_b_pyramid)
        {
            frm->i_type = OVRA_TYPE_B;
            ovra_log(h, OVRA_LOG_WARNING, "B-ref at frame %d incompatible with B-pyramid %s \n",
                     frm->i_input_number, pyramid_names[p->i_b_pyramid]);
        }
        if (frm->i_type == OVRA_TYPE_BREF && p->i_b_pyramid == OVRA_B_PYRAMID_NORMAL && brefs &&
            p->i_frameref <= brefs + 3)
        {
            frm->i_type = OVRA_TYPE_B;
            ovra_log(h, OVRA_LOG_WARNING, "B-ref at frame %d incompatible with B-pyramid %s and %d reference frames\n",
                     frm->i_input_number, pyramid_names[p->i_b_pyramid], p->i_frameref);
        }

        if ((!p->b_intra_refresh || frm->i_input_number == 0) &&
            frm->i_input_number - la->i_last_keyframe >= p->i_keyint)
        {
            if (frm->i_type == OVRA_TYPE_AUTO)
                frm->i_type = OVRA_TYPE_IDR;
            if (frm->i_type != OVRA_TYPE_IDR)
            {
                ovra_log(h, OVRA_LOG_WARNING, "specified frame type (%d) is not compatible with keyframe interval\n",
                         frm->i_type);
                /* the first frame of the stream has nothing to predict
                 * from, and with a keyframe interval of 1 no frame is kept
                 * as a reference: such a frame is IDR whatever was asked
                 * for (a forced I frame of an intra-only stream stays I) */
                if (la->i_last_keyframe < 0 || (p->i_keyint == 1 && !is_i_type(frm->i_type)))
                    frm->i_type = OVRA_TYPE_IDR;
            }
        }
        if (frm->i_type == OVRA_TYPE_IDR)
        {
            la->i_last_keyframe = frm->i_input_number;
            frm->b_keyframe = 1;
            if (bframes > 0)
            {
                bframes--;
                /* a B-reference turned anchor no longer takes a reference slot */
                if (list[bframes]->i_type == OVRA_TYPE_BREF)
                    brefs--;
                list[bframes]->i_type = OVRA_TYPE_P;
            }
        }

        if (bframes == p->i_bframes || bframes + 1 >= n_queue)
        {
            if (is_b_type(frm->i_type))
                ovra_log(h, OVRA_LOG_WARNING, "specified frame type is not compatible with max B-frames\n");
            if (frm->i_type == OVRA_TYPE_AUTO || is_b_type(frm->i_type))
                frm->i_type = OVRA_TYPE_P;
        }

        if (frm->i_type == OVRA_TYPE_BREF)
            brefs++;
        if (frm->i_type == OVRA_TYPE_AUTO)
            frm->i_type = OVRA_TYPE_B;
        else if (!is_b_type(frm->i_type))
            break;
    }

    if (bframes)
        list[bframes - 1]->b_last_b_of_group = 1;
    list[bframes]->i_b_before = (uint8_t)bframes;
    if (p->i_b_pyramid && bframes > 1 && !brefs)
    {
        list[bframes / 2]->i_type = OVRA_TYPE_BREF;
        brefs++;
    }

    /* the costs rate control asks for, while the lowres planes exist */
    if (p->rc.i_rc_method != OVRA_RC_CQP && h->frames.b_have_lowres &&
        (la->last_anchor || (is_i_type(list[bframes]->i_type) && !bframes)))
    {
        /* frames[0] is read only by the costs of P and B frames: the
         * first keyframe has no anchor before it */
        ovra_frame_t *frames[OVRA_BFRAME_MAX + 2];
        ovra_mb_analysis_t a;
        ovra_slicetype_lowres_me_init(h, &a);
        frames[0] = la->last_anchor;
        for (int i = 0; i <= bframes; i++)
            frames[i + 1] = list[i];
        int b = bframes + 1;
        int p1 = b;
        int p0 = is_i_type(frames[b]->i_type) ? p1 : 0;
        ovra_slicetype_frame_cost(h, &a, frames, p0, p1, b, 0);
        if (p->rc.i_vbv_bufsize && (p0 != p1 || bframes))
        {
            /* the intra cost and the B frames' costs, for the row costs */
            ovra_slicetype_frame_cost(h, &a, frames, b, b, b, 0);
            p0 = 0;
            for (b = 1; b <= bframes; b++)
            {
                if (frames[b]->i_type == OVRA_TYPE_B)
                    for (p1 = b; frames[p1]->i_type == OVRA_TYPE_B; p1++)
                        ;
                else
                    p1 = bframes + 1;
                ovra_slicetype_frame_cost(h, &a, frames, p0, p1, b, 0);
                if (frames[b]->i_type == OVRA_TYPE_BREF)
                    p0 = b;
            }
        }
    }

    if (!p->rc.b_stat_read && h->frames.b_have_lowres && list[bframes]->i_type == OVRA_TYPE_P &&
        p->analyse.i_weightp == OVRA_WEIGHTP_SMART && la->last_anchor)
        ovra_slicetype_weights_analyse(h, list[bframes], la->last_anchor, 0);

    /* coding order: the anchor, then the B-references, then the B-frames */
    int i_coded = list[0]->i_input_number;
    if (bframes)
    {
        ovra_frame_t *frames[OVRA_BFRAME_MAX + 1];
        int64_t pts[OVRA_BFRAME_MAX + 1];
        for (int i = 0; i <= bframes; i++)
        {
            frames[i] = list[i];
            pts[i] = list[i]->i_pts;
        }
        int i_bref = 1, i_b = brefs + 1;
        list[0] = frames[bframes];
        list[0]->i_coded_pts = pts[0];
        for (int i = 0; i < bframes; i++)
        {
            int idx = frames[i]->i_type == OVRA_TYPE_BREF ? i_bref++ : i_b++;
            list[idx] = frames[i];
            list[idx]->i_coded_pts = pts[idx];
        }
    }

    for (int i = 0; i <= bframes; i++)
    {
        list[i]->i_coded_number = i_coded++;
        if (b_timing)
        {
            ovra_slicetype_hrd_durations(h, list[i], &h->cpb_delay, &h->coded_fields);
            if (i && h->sps->vui.i_time_scale)
            {
                double tick = (double)h->sps->vui.i_num_units_in_tick / h->sps->vui.i_time_scale;
                list[0]->planned_durations[i - 1] = list[i - 1]->i_cpb_duration * tick;
                list[0]->planned_durations[i] = list[i]->i_cpb_duration * tick;
            }
        }
    }
}
