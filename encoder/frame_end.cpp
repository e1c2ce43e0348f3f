/* frame_end.cpp: finishing the oldest frame in flight: units, timestamps, HRD times, filler, statistics and the dump. */
#include "common/common.h"
#include "encoder/encoder.h"
#include "encoder/set.h"
#include "encoder/lookahead.h"
#include "encoder/ratecontrol.h"
#include "encoder/slicetype.h"
#include "encoder/weightp.h"
#include "encoder/macroblock.h"
#include "encoder/analyse.h"
#include "encoder/bitcount.h"
#include <atomic>
#include <errno.h>
#include <math.h>
#include <stddef.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "encoder/encoder_internal.h"

/* ==== frame end ============================================================= */

int64_t ovra_encoder_dts(ovra_encoder_t *h, ovra_encoder_t *current, int n, int64_t coded_pts)
{
    const int m = h->i_dts_compress_multiplier;
    const int L = h->frames.i_dts_lag;
    if (!L)
        return coded_pts;
    /* The first L + 1 frames start from the first frame's timestamp:
     * uncompressed they lag by the distance to frame L, compressed they
     * step evenly up to the second frame's. */
    const int64_t first = h->i_first_pts;
    int64_t dts;
    // From frame L + 1 on, the timestamp coded L frames earlier is reused. With L = 2, m = 1,
    // timestamps 0, 1, 2, 3 and i_dts_lag_pts 2, frames 0 to 2 get -2, -1 and 0 below, and frame 3
    // reads the 1 that frame 1 stored.
    if (n > L)
        dts = current->frames.dts_ring[(n - L) % L];
    else if (m == 1)
        dts = coded_pts - (h->frames.i_dts_lag_pts - first);
    else
    {
        // Frame 1 fixes the step that frames 1 to L use, so calls must come in coding order. With
        // m = 3, L = 2 and timestamps 0, 1, 2 the step is 3: frames 0 to 2 get 0, 1 and 2, and
        // frame 3 reads 3 from the ring.
        if (n == 1)
            current->frames.i_dts_first_step = m * (coded_pts - first);
        dts = m * first + n * (current->frames.i_dts_first_step / m);
    }
    // For n > L this is the slot just read, so the store has to follow the read. The ring holds
    // values already scaled by m.
    current->frames.dts_ring[n % L] = m * coded_pts;
    return dts;
}

void ovra_encoder_dump_frame(ovra_encoder_t *h)
{
    // Update mode keeps the frames already in the file, since each one is written at its own
    // offset in whatever order it is coded. It does not create a file; a failed open skips the
    // dump silently.
    FILE *f = fopen(h->param.psz_dump_yuv, "r+b");
    if (!f)
        return;
    const int w = h->param.i_width, hh = h->param.i_height;
    const int64_t frame_size = (int64_t)w * hh * 3 / 2;
    if (!fseeko(f, (off_t)(h->fdec->i_input_number * frame_size), SEEK_SET))
    {
        for (int p = 0; p < 3; p++)
        {
            int pw = p ? w / 2 : w, ph = p ? hh / 2 : hh;
            for (int y = 0; y < ph; y++)
                if (fwrite(h->fdec->plane[p] + (intptr_t)y * h->fdec->i_stride[p], 1, (size_t)pw, f) != (size_t)pw)
                    break;
        }
    }
    fclose(f);
}

// Adds one finished frame to the run totals of the same context. The caller must first bring those
// totals up to date from thread[0], and ref_list0 must still be filled, as the B-frame run is
// measured from its first entry.
static void frame_stats_merge(ovra_encoder_t *h)
{
    const ovra_frame_stats_t *fs = &h->stats.frame_stats;
    ovra_run_stats_t *rs = &h->stats.run_stats;
    const int t = h->sh.i_type;

    rs->i_frame_count[t]++;
    rs->f_frame_qp[t] += h->fdec->f_avg_qp_aq;
    for (int k = 0; k < 19; k++)
        rs->i_mb_count[t][k] += fs->i_mb_count[k];
    if (t != OVRA_SLICE_TYPE_I)
        for (int k = 0; k < 17; k++)
            rs->i_mb_partition[t][k] += fs->i_mb_partition[k];
    for (int k = 0; k < 2; k++)
        rs->i_mb_count_8x8dct[k] += fs->i_mb_count_8x8dct[k];
    for (int k = 0; k < 6; k++)
        rs->i_mb_cbp[k] += fs->i_mb_cbp[k];
    for (int j = 0; j < 3; j++)
        for (int k = 0; k < 13; k++)
            rs->i_mb_pred_mode[j][k] += fs->i_mb_pred_mode[j][k];
    if (t != OVRA_SLICE_TYPE_I)
        for (int l = 0; l < 2; l++)
            for (int k = 0; k < 32; k++)
                rs->i_mb_count_ref[t][l][k] += fs->i_mb_count_ref[l][k];
    if (t == OVRA_SLICE_TYPE_P)
    {
        if (h->i_ref0)
        {
            // Display distance to the first reference, less one: a P-frame numbered 8 that refers
            // to 4 gives a run of 3. The range check keeps the index inside the histogram.
            int i_run = h->fdec->i_input_number - 1 - h->ref_list0[0]->i_input_number;
            if (i_run >= 0 && i_run <= OVRA_BFRAME_MAX)
                rs->i_bframe_runs[i_run]++;
        }
        if (h->param.analyse.i_weightp == OVRA_WEIGHTP_SMART && h->i_ref0)
            for (int p = 0; p < 3; p++)
                if (h->sh.weight[0][p].i_denom)
                    rs->i_wpred[p]++;
    }
    if (t == OVRA_SLICE_TYPE_B)
    {
        rs->i_direct_frames[h->sh.b_direct_spatial]++;
        if (h->mb.b_direct_auto)
        {
            // Ages the old scores once they exceed one frame's macroblock count, so recent frames
            // weigh more. With 3600 macroblocks, scores of 3000 and 1000 drop to 2700 and 900
            // before this frame's are added.
            if (h->mb.i_mb_count < rs->i_direct_score[0] + rs->i_direct_score[1])
                for (int k = 0; k < 2; k++)
                    rs->i_direct_score[k] = rs->i_direct_score[k] * 9 / 10;
            for (int k = 0; k < 2; k++)
                rs->i_direct_score[k] += fs->i_direct_score[k];
        }
    }
}

int ovra_encoder_filler_payload(ovra_encoder_t *h, int filler)
{
    /* start code or length prefix, header byte and trailing byte */
    const int o = 6 - h->param.b_annexb;
    const int max_size = h->param.i_slice_max_size;
    // When the fill is split, this unit shrinks if the rest could not hold another unit's
    // overhead. With b_annexb 1, a limit of 1000 and filler 1002, the rest of 2 is 3 short of the
    // overhead of 5, so the payload is 992; the unit takes 997 bytes and exactly 5 remain.
    int f;
    if (!max_size || filler <= max_size)
        f = filler - o;
    else
        f = max_size - o - OVRA_MAX(o - (filler - max_size), 0);
    /* a size limit below the unit overhead leaves nothing to fill */
    return OVRA_MAX(f, 0);
}

// Returns the frame's size in bytes with filler, 0 when the context has no units to hand out, or
// the error result after the frame is lost. The input frame is released only once its timestamps
// and HRD times have been read.
int ovra_encoder_frame_end(ovra_encoder_t *h, ovra_encoder_t *current, ovra_nal_t **pp_nal, int *pi_nal,
                           ovra_picture_t *pic_out)
{
    char psz_message[80];

    // Joining makes everything the frame thread wrote visible here; clearing the flag keeps it
    // from being joined twice.
    if (atomic_get(&h->b_thread_running))
    {
        pthread_join(h->thread_handle, NULL);
        atomic_set(&h->b_thread_running, 0);
        if (h->i_thread_result)
            return frame_lost(h, h->i_thread_result);
    }
    if (!h->out.i_nal_count)
    {
        pic_out->i_type = OVRA_TYPE_AUTO;
        return 0;
    }

    // The removal delay is asked of rate control only now, after the frame is coded, so this SEI
    // is written last and then moved forward in the unit array before the units are packed.
    if (h->fenc->b_keyframe && h->sps->vui.b_nal_hrd_parameters_present)
    {
        h->initial_cpb_removal_delay = ovra_ratecontrol_cpb_fullness(h);
        ovra_encoder_nal_start(h, 6, 0);
        ovra_sei_write_buffering_period(h, &h->out.bit_writer);
        if (ovra_encoder_nal_end(h))
            return frame_lost(h, -1);
        /* in front of the first unit that is not an AUD, SPS or PPS */
        int i = 0;
        // The loop stops at the latest on the new SEI itself, whose type is 6. For AUD, SPS, PPS,
        // slice, SEI it ends at i = 3, one entry shifts up and the SEI lands before the slice.
        while (h->out.nal_units[i].i_type == 9 || h->out.nal_units[i].i_type == 7 ||
               h->out.nal_units[i].i_type == 8)
            i++;
        ovra_nal_t bp = h->out.nal_units[h->out.i_nal_count - 1];
        memmove(&h->out.nal_units[i + 1], &h->out.nal_units[i],
                (h->out.i_nal_count - 1 - i) * sizeof(ovra_nal_t));
        h->out.nal_units[i] = bp;
    }

    int frame_size = ovra_encoder_nals_encapsulate(h, 0);
    if (frame_size < 0)
        return frame_lost(h, -1);

    pic_out->i_type = h->fenc->i_type;
    pic_out->b_keyframe = h->fenc->b_keyframe;
    pic_out->i_qpplus1 = h->fdec->i_qp_plus1;
    pic_out->i_pts = h->fenc->i_pts * h->i_dts_compress_multiplier;
    pic_out->i_dts = ovra_encoder_dts(h, current, h->i_coded_frame, h->fenc->i_coded_pts);
    if (pic_out->i_pts < pic_out->i_dts)
        ovra_log(h, OVRA_LOG_WARNING, "invalid DTS: PTS is less than DTS\n");

    pic_out->img.i_plane = h->fdec->i_planes;
    for (int i = 0; i < 3; i++)
    {
        pic_out->img.i_stride[i] = h->fdec->i_stride[i];
        pic_out->img.plane[i] = h->fdec->plane[i];
    }

    int filler = 0;
    // Rate control takes the size in bits, before filler, and reports how many filler bytes to
    // add.
    if (ratecontrol_end(h, frame_size * 8, &filler) < 0)
        return frame_lost(h, -1);
    for (int i = 0; i < 4; i++)
        pic_out->hrd_timing[i] = h->fenc->hrd_times[i];

    // Each pass subtracts the packed size, overhead included. A small rest still costs a whole
    // unit, so filler may end below zero: 3 bytes left give an empty payload but a unit of more
    // than 3 bytes.
    while (filler > 0)
    {
        int f = ovra_encoder_filler_payload(h, filler);
        ovra_encoder_nal_start(h, 12, 0);
        ovra_filler_write(h, &h->out.bit_writer, f);
        if (ovra_encoder_nal_end(h))
            return frame_lost(h, -1);
        int total = ovra_encoder_nals_encapsulate(h, h->out.i_nal_count - 1);
        if (total < 0)
            return frame_lost(h, -1);
        frame_size += total;
        filler -= total;
    }

    /* the input frame is done with */
    frame_release(current, h->fenc);
    // Cleared so that a later frame_lost on this context cannot release the frame again.
    h->fenc = NULL;

    *pi_nal = h->out.i_nal_count;
    *pp_nal = h->out.nal_units;
    // The caller's pointer still leads into this context's array, so the units must be used before
    // the context codes another frame.
    h->out.i_nal_count = 0;

    ovra_mb_noise_reduction_update(h);

    /* statistics */
    if (h != h->thread[0])
        memcpy(&h->stats.run_stats, &h->thread[0]->stats.run_stats, sizeof(ovra_run_stats_t));
    const int t = h->sh.i_type;
    h->stats.run_stats.i_frame_size[t] += frame_size;
    frame_stats_merge(h);

    psz_message[0] = '\0';
    if (h->param.analyse.b_psnr)
    {
        const int64_t *ssd = h->stats.frame_stats.i_ssd;
        const double luma = (double)h->param.i_width * h->param.i_height;
        int64_t ssd_sum = ssd[0] + ssd[1] + ssd[2];
        ovra_run_stats_t *rs = &h->stats.run_stats;
        rs->i_ssd_global[t] += ssd_sum;
        rs->f_psnr_average[t] += ovra_encoder_psnr((double)ssd_sum, luma * 3 / 2);
        float psnr_y = ovra_encoder_psnr((double)ssd[0], luma);
        float psnr_u = ovra_encoder_psnr((double)ssd[1], luma / 4);
        float psnr_v = ovra_encoder_psnr((double)ssd[2], luma / 4);
        rs->f_psnr_mean_y[t] += psnr_y;
        rs->f_psnr_mean_u[t] += psnr_u;
        rs->f_psnr_mean_v[t] += psnr_v;
        snprintf(psz_message, sizeof(psz_message), " PSNR Y:%5.2f U:%5.2f V:%5.2f", psnr_y, psnr_u, psnr_v);
    }
    if (h->param.analyse.b_ssim)
    {
        // f_ssim is a sum over windows, so it is divided by their number: 318 * 178 = 56604 at
        // 1280x720.
        double ssim = h->stats.frame_stats.f_ssim /
                      (((h->param.i_height - 6) >> 2) * ((h->param.i_width - 6) >> 2));
        h->stats.run_stats.f_ssim_mean_y[t] += ssim;
        size_t len = strlen(psz_message);
        snprintf(psz_message + len, sizeof(psz_message) - len, " SSIM Y:%.5f", ssim);
    }

    ovra_log(h, OVRA_LOG_DEBUG,
             "frame=%4d QP=%.2f NAL=%d Slice:%c Poc:%-3d I:%-4d P:%-4d SKIP:%-4d size=%d bytes%s\n",
             h->i_coded_frame, h->fdec->f_avg_qp_aq, h->i_slice_nal_priority, "PBI"[t], h->fdec->i_poc,
             h->stats.frame_stats.i_mb_count_i, h->stats.frame_stats.i_mb_count_p,
             h->stats.frame_stats.i_mb_count_skip, frame_size, psz_message);

    // thread[0] keeps the totals between frames. They were copied in before the merge and go back
    // now, so the next context to finish continues from them.
    if (h != h->thread[0])
        memcpy(&h->thread[0]->stats.run_stats, &h->stats.run_stats, sizeof(ovra_run_stats_t));
    if (current != h && current != h->thread[0])
        memcpy(&current->stats.run_stats, &h->stats.run_stats, sizeof(ovra_run_stats_t));

    // Duplicated references are dropped only now because the statistics above read ref_list0[0].
    // Clearing the slot leaves no pointer to a released frame.
    for (int i = 0; i < h->i_ref0; i++)
        if (h->ref_list0[i] && h->ref_list0[i]->b_duplicate)
        {
            ovra_frame_release_holder(h, h->ref_list0[i]);
            h->ref_list0[i] = NULL;
        }

    if (h->param.psz_dump_yuv)
        ovra_encoder_dump_frame(h);

    return frame_size;
}
