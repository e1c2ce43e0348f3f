/*
 * slicetype.cpp: frame-type decision of the lookahead.
 *
 * The decision walks the head of the lookahead's decision list, enforces the
 * keyframe interval, the B-frame limit and the B-pyramid rules on the types
 * it finds there, and rewrites the group (an anchor and the B-frames shown
 * before it) into coding order with its coding numbers.  The type analysis
 * (scene cuts, adaptive B-frame placement, macroblock-tree) is not part of
 * this build: an undecided frame becomes an I frame, or an IDR frame where
 * the keyframe interval asks for one.
 */
#include "common/common.h"
#include "encoder/slicetype.h"
#include "encoder/lookahead.h"

/* Field durations by pic_struct. */
static const uint8_t field_durations[10] = { 0, 2, 1, 1, 2, 2, 3, 3, 4, 6 };

static int is_b_type(int i_type) { return i_type == OVRA_TYPE_BREF || i_type == OVRA_TYPE_B; }

void ovra_slicetype_analyse(ovra_encoder_t *h, int b_keyframe)
{
    (void)h;
    (void)b_keyframe;
}

void ovra_slicetype_hrd_durations(ovra_encoder_t *h, ovra_frame_t *frame, int *cpb_delay, int *coded_fields)
{
    frame->i_cpb_removal_delay = *cpb_delay;
    frame->i_dpb_output_delay = frame->i_display_fields - *coded_fields + 2 * h->sps->vui.i_num_reorder_frames;
    if (frame->i_dpb_output_delay < 0)
    {
        frame->i_cpb_removal_delay += frame->i_dpb_output_delay;
        frame->i_dpb_output_delay = 0;
    }
    if (frame->b_keyframe)
        *cpb_delay = 0;
    *cpb_delay += frame->i_duration;
    *coded_fields += frame->i_duration;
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
                frm->i_duration = 2 * (int)(list[i + 1]->i_pts - frm->i_pts);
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

    /* undecided frames become I frames, except where the keyframe interval
     * asks for an IDR frame, which the walk below places */
    for (int i = 0, i_last_keyframe = la->i_last_keyframe; i < n_queue; i++)
    {
        ovra_frame_t *frm = list[i];
        int b_interval = (!p->b_intra_refresh || frm->i_input_number == 0) &&
                         frm->i_input_number - i_last_keyframe >= p->i_keyint;
        if (frm->i_type == OVRA_TYPE_IDR || (frm->i_type == OVRA_TYPE_AUTO && b_interval))
            i_last_keyframe = frm->i_input_number;
        else if (frm->i_type == OVRA_TYPE_AUTO)
            frm->i_type = OVRA_TYPE_I;
    }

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
                ovra_log(h, OVRA_LOG_WARNING, "specified frame type (%d) is not compatible with keyframe interval\n",
                         frm->i_type);
        }
        if (frm->i_type == OVRA_TYPE_IDR)
        {
            la->i_last_keyframe = frm->i_input_number;
            frm->b_keyframe = 1;
            if (bframes > 0)
            {
                bframes--;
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
