/* validate.cpp: checking and correcting a parameter record at open, and applying a changed one to a running encoder. */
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

/* ==== validation ============================================================ */

/* Under a bitrate target the automatic thread count gives each frame thread
 * at least this many frames of a clip of known length. */
static constexpr int OVRA_SHORT_CLIP_FRAMES_PER_THREAD = 8;

void ovra_encoder_sar_reduce(ovra_encoder_t *h, ovra_param_t *param, int b_verbose)
{
    if (param->vui.i_sar_width <= 0 || param->vui.i_sar_height <= 0)
        return;
    int w = param->vui.i_sar_width;
    int hh = param->vui.i_sar_height;
    ovra_reduce_fraction(&w, &hh);
    while (w > 65535 || hh > 65535)
    {
        w /= 2;
        hh /= 2;
    }
    ovra_reduce_fraction(&w, &hh);
    if (w == h->param.vui.i_sar_width && hh == h->param.vui.i_sar_height && !b_verbose)
        return;
    h->param.vui.i_sar_width = 0;
    h->param.vui.i_sar_height = 0;
    if (w && hh)
    {
        ovra_log(h, b_verbose ? OVRA_LOG_INFO : OVRA_LOG_DEBUG, "using SAR=%d/%d\n", w, hh);
        h->param.vui.i_sar_width = w;
        h->param.vui.i_sar_height = hh;
    }
    else
        ovra_log(h, OVRA_LOG_WARNING, "cannot create valid sample aspect ratio\n");
}

int ovra_encoder_validate_parameters(ovra_encoder_t *h)
{
    ovra_param_t *p = &h->param;

    if (!(ovra_cpu_detect() & OVRA_CPU_SSE))
    {
        ovra_log(h, OVRA_LOG_ERROR, "your cpu does not support SSE1, but ovra was compiled with asm support\n");
        ovra_log(h, OVRA_LOG_ERROR, "to run ovra, recompile without asm support (configure --disable-asm)\n");
        return -1;
    }

    if (p->i_width <= 0 || p->i_height <= 0)
    {
        ovra_log(h, OVRA_LOG_ERROR, "invalid width x height (%dx%d)\n", p->i_width, p->i_height);
        return -1;
    }
    if (p->i_width % 2 || p->i_height % 2)
    {
        ovra_log(h, OVRA_LOG_ERROR, "width or height not divisible by 2 (%dx%d)\n", p->i_width, p->i_height);
        return -1;
    }
    /* Field pictures crop in units of four lines: any other height would
     * decode taller than the input. */
    if (p->b_interlaced && p->i_height % 4)
    {
        ovra_log(h, OVRA_LOG_ERROR, "interlaced height not divisible by 4 (%dx%d)\n", p->i_width, p->i_height);
        return -1;
    }
    int i_csp = p->i_csp & OVRA_CSP_MASK;
    if (i_csp != OVRA_CSP_I420 && i_csp != OVRA_CSP_YV12)
    {
        ovra_log(h, OVRA_LOG_ERROR, "invalid CSP (only I420/YV12 supported)\n");
        return -1;
    }

    /* threads */
    const bool b_auto_threads = p->i_threads == 0;
    if (b_auto_threads)
        p->i_threads = ovra_cpu_num_processors() * (p->b_sliced_threads ? 2 : 3) / 2;
    if (p->i_threads < 1)
        p->i_threads = 1;
    p->i_threads = OVRA_MIN(p->i_threads, OVRA_THREAD_MAX);
    if (p->i_threads == 1)
        p->b_sliced_threads = 0;
    if (p->b_sliced_threads && p->i_threads > 1)
        p->i_threads = OVRA_MAX(OVRA_MIN(p->i_threads, (p->i_height + 15) / 64), 1);
    /* A bitrate target is held by feedback from finished frames, and a frame
     * only reports when the frame-thread pipeline has gone round once: with
     * as many frame threads as a short clip has frames, nearly every QP is
     * chosen before any frame has finished (in a first pass too, whose QPs
     * the second pass's plan then extrapolates from).  So the automatic count
     * leaves each frame thread several frames of a clip of known length. */
    if (b_auto_threads && !p->b_sliced_threads && p->rc.i_rc_method == OVRA_RC_ABR && p->i_frame_total > 0)
    {
        const int i_cap = OVRA_MAX(1, p->i_frame_total / OVRA_SHORT_CLIP_FRAMES_PER_THREAD);
        if (p->i_threads > i_cap)
        {
            ovra_log(h, OVRA_LOG_INFO, "using %d frame threads for a short clip (%d frames)\n", i_cap,
                     p->i_frame_total);
            p->i_threads = i_cap;
        }
    }
    h->i_thread_frames = p->b_sliced_threads || p->i_threads == 1 ? 1 : p->i_threads;

    if (p->b_interlaced)
    {
        if (p->analyse.i_me >= OVRA_ME_ESA)
        {
            ovra_log(h, OVRA_LOG_WARNING, "interlace + me=esa is not implemented\n");
            p->analyse.i_me = OVRA_ME_UMH;
        }
        if (p->analyse.i_weightp)
        {
            ovra_log(h, OVRA_LOG_WARNING, "interlace + weightp is not implemented\n");
            p->analyse.i_weightp = OVRA_WEIGHTP_NONE;
        }
    }

    /* settings that look like another program's defaults */
    int i_foreign = (p->rc.i_qp_step == 3) + (p->analyse.i_me_range == 0) + (p->i_keyint == 12) +
                    (p->rc.i_qp_min == 2) + (p->rc.i_qp_max == 31) + (p->rc.f_qcomp == 0.5f) +
                    (fabsf(p->rc.f_ip_ratio - 1.25f) < 0.01f) + (fabsf(p->rc.f_pb_ratio - 1.25f) < 0.01f) +
                    (p->analyse.inter == 0 && p->analyse.i_subme == 8);
    if (i_foreign > 4)
    {
        ovra_log(h, OVRA_LOG_ERROR, "broken ffmpeg default settings detected\n");
        ovra_log(h, OVRA_LOG_ERROR, "use an encoding preset (vpre)\n");
        return -1;
    }

    if (p->rc.i_rc_method < 0 || p->rc.i_rc_method > 2)
    {
        ovra_log(h, OVRA_LOG_ERROR, "no ratecontrol method specified\n");
        return -1;
    }
    p->rc.i_qp_constant = ovra_clip3(p->rc.i_qp_constant, 0, 51);
    p->rc.f_crf = (float)ovra_clip3f(p->rc.f_crf, 0, 51);
    if (p->rc.i_rc_method == OVRA_RC_CRF)
    {
        p->rc.i_bitrate = 0;
        p->rc.i_qp_constant = (int)p->rc.f_crf;
    }

    if ((p->rc.i_rc_method == OVRA_RC_CQP || p->rc.i_rc_method == OVRA_RC_CRF) && p->rc.i_qp_constant == 0)
    {
        h->mb.b_lossless = 1;
        p->i_cqm_preset = OVRA_CQM_FLAT;
        p->psz_cqm_file = NULL;
        p->rc.i_rc_method = OVRA_RC_CQP;
        p->rc.f_ip_ratio = 1;
        p->rc.f_pb_ratio = 1;
        p->analyse.f_psy_rd = 0;
        p->analyse.b_psnr = 0;
        p->analyse.b_ssim = 0;
        p->analyse.i_chroma_qp_offset = 0;
        p->analyse.i_trellis = 0;
        p->analyse.b_fast_pskip = 0;
        p->analyse.i_nr = 0;
        p->i_bframes = 0;
        if (!p->b_cabac)
            p->analyse.b_8x8dct = 0;
    }

    if (p->rc.i_rc_method == OVRA_RC_CQP)
    {
        float qp_p = (float)p->rc.i_qp_constant;
        float qp_i = qp_p - 6 * log2f(p->rc.f_ip_ratio);
        float qp_b = qp_p + 6 * log2f(p->rc.f_pb_ratio);
        p->rc.i_aq_mode = 0;
        p->rc.b_mbtree = 0;
        p->rc.i_qp_min = ovra_clip3((int)OVRA_MIN3(qp_p, qp_i, qp_b), 0, 51);
        p->rc.i_qp_max = ovra_clip3((int)(OVRA_MAX3(qp_p, qp_i, qp_b) + .999f), 0, 51);
    }
    p->rc.i_qp_max = ovra_clip3(p->rc.i_qp_max, 0, 51);
    p->rc.i_qp_min = ovra_clip3(p->rc.i_qp_min, 0, p->rc.i_qp_max);

    if (!p->rc.i_vbv_bufsize)
    {
        if (p->rc.i_vbv_maxrate)
        {
            ovra_log(h, OVRA_LOG_WARNING, "VBV maxrate specified, but no bufsize, ignored\n");
            p->rc.i_vbv_maxrate = 0;
        }
    }
    else if (p->rc.i_rc_method == OVRA_RC_CQP)
    {
        ovra_log(h, OVRA_LOG_WARNING, "VBV is incompatible with constant QP, ignored.\n");
        p->rc.i_vbv_maxrate = 0;
        p->rc.i_vbv_bufsize = 0;
    }
    else if (!p->rc.i_vbv_maxrate)
    {
        if (p->rc.i_rc_method == OVRA_RC_ABR)
        {
            ovra_log(h, OVRA_LOG_WARNING, "VBV maxrate unspecified, assuming CBR\n");
            p->rc.i_vbv_maxrate = p->rc.i_bitrate;
        }
        else
        {
            ovra_log(h, OVRA_LOG_WARNING, "VBV bufsize set but maxrate unspecified, ignored\n");
            p->rc.i_vbv_bufsize = 0;
        }
    }
    else if (p->rc.i_vbv_maxrate < p->rc.i_bitrate && p->rc.i_rc_method == OVRA_RC_ABR)
    {
        ovra_log(h, OVRA_LOG_WARNING, "max bitrate less than average bitrate, assuming CBR\n");
        p->rc.i_vbv_maxrate = p->rc.i_bitrate;
    }

    int i_slice_rows = (p->i_height + (16 << p->b_interlaced) - 1) / (16 << p->b_interlaced);
    /* the size and macroblock limits split slices within each slice thread
     * too, so they are checked the same way with slice threads */
    if (p->i_slice_max_size < 0)
        p->i_slice_max_size = 0;
    if (p->i_slice_max_mbs < 0)
        p->i_slice_max_mbs = 0;
    if (p->b_interlaced && p->i_slice_max_size)
    {
        ovra_log(h, OVRA_LOG_WARNING, "interlaced + slice-max-size is not implemented\n");
        p->i_slice_max_size = 0;
    }
    if (p->b_interlaced && p->i_slice_max_mbs)
    {
        ovra_log(h, OVRA_LOG_WARNING, "interlaced + slice-max-mbs is not implemented\n");
        p->i_slice_max_mbs = 0;
    }
    if (!p->b_sliced_threads)
    {
        p->i_slices = ovra_clip3(p->i_slices, 0, i_slice_rows);
        if (p->i_slice_max_mbs || p->i_slice_max_size)
            p->i_slices = 0;
    }
    else
        p->i_slices = ovra_clip3(p->i_threads, 0, i_slice_rows);

    p->i_frameref = ovra_clip3(p->i_frameref, 1, 16);
    if (p->i_keyint <= 0)
        p->i_keyint = 1;
    if (p->i_scenecut < 0)
        p->i_scenecut = 0;

    if (!p->analyse.i_subme && (p->analyse.i_direct == OVRA_DIRECT_TEMPORAL || p->analyse.i_direct == OVRA_DIRECT_AUTO))
    {
        ovra_log(h, OVRA_LOG_WARNING, "subme=0 + direct=temporal is not supported\n");
        p->analyse.i_direct = OVRA_DIRECT_SPATIAL;
    }

    p->i_bframes = ovra_clip3(p->i_bframes, 0, OVRA_BFRAME_MAX);
    if (p->i_keyint == 1)
    {
        p->i_bframes = 0;
        p->b_intra_refresh = 0;
    }
    p->i_b_bias = ovra_clip3(p->i_b_bias, -90, 100);
    if (p->i_bframes <= 1)
        p->i_b_pyramid = OVRA_B_PYRAMID_NONE;
    else
        p->i_b_pyramid = ovra_clip3(p->i_b_pyramid, OVRA_B_PYRAMID_NONE, OVRA_B_PYRAMID_NORMAL);
    if (!p->i_bframes)
    {
        p->i_b_adapt = 0;
        p->analyse.i_direct = OVRA_DIRECT_NONE;
        p->analyse.b_weightb = 0;
    }

    if (p->b_intra_refresh)
    {
        if (p->i_b_pyramid == OVRA_B_PYRAMID_NORMAL)
        {
            ovra_log(h, OVRA_LOG_WARNING, "b-pyramid normal + intra-refresh is not supported\n");
            p->i_b_pyramid = OVRA_B_PYRAMID_STRICT;
        }
        if (p->i_frameref > 1)
        {
            ovra_log(h, OVRA_LOG_WARNING, "ref > 1 + intra-refresh is not supported\n");
            p->i_frameref = 1;
        }
    }

    if (!p->i_keyint_min)
        p->i_keyint_min = p->i_keyint / 10;
    p->i_keyint_min = OVRA_MIN(p->i_keyint_min, p->i_keyint / 2 + 1);
    if (p->i_keyint_min <= 0)
        p->i_keyint_min = 1;

    p->rc.i_lookahead = ovra_clip3(p->rc.i_lookahead, 0, 250);
    {
        float fps = p->i_fps_num > 0 && p->i_fps_den > 0 ? (float)p->i_fps_num / p->i_fps_den : 25.0f;
        int i_maxrate = OVRA_MAX(p->rc.i_bitrate, p->rc.i_vbv_maxrate);
        float bufsec = i_maxrate ? (float)p->rc.i_vbv_bufsize / i_maxrate : 0.0f;
        p->rc.i_lookahead = (int)OVRA_MIN((float)p->rc.i_lookahead, OVRA_MAX(fps * bufsec, (float)p->i_keyint));
    }

    if (!p->i_timebase_num || !p->i_timebase_den)
    {
        p->i_timebase_num = p->i_fps_den;
        p->i_timebase_den = p->i_fps_num;
    }

    p->rc.f_qcomp = (float)ovra_clip3f(p->rc.f_qcomp, 0.0, 1.0);
    if (!p->rc.i_lookahead || p->i_keyint == 1 || p->rc.f_qcomp == 1)
        p->rc.b_mbtree = 0;
    if (p->rc.b_stat_read)
        p->rc.i_lookahead = 0;

    if (p->i_sync_lookahead)
    {
        int i_min = p->i_bframes + h->i_thread_frames;
        p->i_sync_lookahead = p->i_sync_lookahead < i_min ? i_min : OVRA_MIN(p->i_sync_lookahead, 250);
    }
    if (p->rc.b_stat_read || h->i_thread_frames == 1)
        p->i_sync_lookahead = 0;

    p->i_deblock_alpha = ovra_clip3(p->i_deblock_alpha, -6, 6);
    p->i_deblock_beta = ovra_clip3(p->i_deblock_beta, -6, 6);
    p->analyse.i_deadzone[0] = ovra_clip3(p->analyse.i_deadzone[0], 0, 32);
    p->analyse.i_deadzone[1] = ovra_clip3(p->analyse.i_deadzone[1], 0, 32);
    p->i_cabac_idc = ovra_clip3(p->i_cabac_idc, 0, 2);
    if (p->i_cqm_preset < OVRA_CQM_FLAT || p->i_cqm_preset > OVRA_CQM_CUSTOM)
        p->i_cqm_preset = OVRA_CQM_FLAT;
    if (p->i_cqm_preset == OVRA_CQM_CUSTOM && ovra_cqm_check_lists(h) < 0)
        return -1;

    if (p->analyse.i_me < OVRA_ME_DIA || p->analyse.i_me > OVRA_ME_TESA)
        p->analyse.i_me = OVRA_ME_HEX;
    if (p->analyse.i_me_range < 4)
        p->analyse.i_me_range = 4;
    if (p->analyse.i_me_range > 16 && p->analyse.i_me <= OVRA_ME_HEX)
        p->analyse.i_me_range = 16;
    if (p->analyse.i_me == OVRA_ME_TESA && (h->mb.b_lossless || p->analyse.i_subme <= 1))
        p->analyse.i_me = OVRA_ME_ESA;
    p->analyse.i_subme = ovra_clip3(p->analyse.i_subme, 0, 10);

    p->analyse.b_mixed_refs = p->analyse.b_mixed_refs && p->i_frameref > 1;
    p->analyse.intra &= OVRA_ANALYSE_I4X4 | OVRA_ANALYSE_I8X8;
    p->analyse.inter &= OVRA_ANALYSE_I4X4 | OVRA_ANALYSE_I8X8 | OVRA_ANALYSE_P8X8 | OVRA_ANALYSE_P4X4 |
                        OVRA_ANALYSE_B8X8;
    if (!(p->analyse.inter & OVRA_ANALYSE_P8X8))
        p->analyse.inter &= ~OVRA_ANALYSE_P4X4;
    if (!p->analyse.b_8x8dct)
    {
        p->analyse.inter &= ~OVRA_ANALYSE_I8X8;
        p->analyse.intra &= ~OVRA_ANALYSE_I8X8;
    }

    p->analyse.i_chroma_qp_offset = ovra_clip3(p->analyse.i_chroma_qp_offset, -12, 12);
    if (!p->b_cabac)
        p->analyse.i_trellis = 0;
    p->analyse.i_trellis = ovra_clip3(p->analyse.i_trellis, 0, 2);
    if (!p->analyse.b_psy)
    {
        p->analyse.f_psy_rd = 0;
        p->analyse.f_psy_trellis = 0;
    }
    if (!p->analyse.i_trellis)
        p->analyse.f_psy_trellis = 0;
    p->analyse.f_psy_rd = (float)ovra_clip3f(p->analyse.f_psy_rd, 0, 10);
    p->analyse.f_psy_trellis = (float)ovra_clip3f(p->analyse.f_psy_trellis, 0, 10);
    if (p->analyse.i_subme < 6)
    {
        p->analyse.f_psy_rd = 0;
        h->mb.i_psy_rd = 0;
    }
    else
    {
        h->mb.i_psy_rd = (int)(p->analyse.f_psy_rd * 256 + 0.5f);
        if (h->mb.i_psy_rd)
            p->analyse.i_chroma_qp_offset -= p->analyse.f_psy_rd < 0.25f ? 1 : 2;
    }
    h->mb.i_psy_trellis = (int)(p->analyse.f_psy_trellis * 64 + 0.5f);
    if (h->mb.i_psy_trellis)
        p->analyse.i_chroma_qp_offset -= p->analyse.f_psy_trellis < 0.25f ? 1 : 2;
    p->analyse.i_chroma_qp_offset = ovra_clip3(p->analyse.i_chroma_qp_offset, -12, 12);

    p->rc.i_aq_mode = ovra_clip3(p->rc.i_aq_mode, 0, 2);
    p->rc.f_aq_strength = (float)ovra_clip3f(p->rc.f_aq_strength, 0, 3);
    if (p->rc.f_aq_strength == 0)
        p->rc.i_aq_mode = 0;
    if (!p->rc.i_aq_mode && p->rc.b_mbtree)
    {
        p->rc.i_aq_mode = 1;
        p->rc.f_aq_strength = 0;
    }

    p->analyse.i_nr = ovra_clip3(p->analyse.i_nr, 0, 1 << 16);
    if (p->analyse.i_subme == 10 && (p->analyse.i_trellis != 2 || !p->rc.i_aq_mode))
        p->analyse.i_subme = 9;

    if (p->i_level_idc < 0)
    {
        int i_maxrate_bak = p->rc.i_vbv_maxrate;
        if (p->rc.i_rc_method == OVRA_RC_ABR && p->rc.i_vbv_bufsize <= 0)
            p->rc.i_vbv_maxrate = p->rc.i_bitrate * 2;
        h->sps = h->sps_array;
        ovra_sps_setup(h->sps, p->i_sps_id, p);
        /* the first level whose limits hold, else the highest */
        for (const ovra_level_t *l = ovra_levels; l->level_idc; l++)
        {
            p->i_level_idc = h->sps->i_level_idc = l->level_idc;
            if (!ovra_level_check(h, 0))
                break;
        }
        p->rc.i_vbv_maxrate = i_maxrate_bak;
    }
    else if (!ovra_level_find(p->i_level_idc)->level_idc)
    {
        ovra_log(h, OVRA_LOG_ERROR, "invalid level_idc: %d\n", p->i_level_idc);
        return -1;
    }

    if (p->analyse.i_mv_range <= 0)
        p->analyse.i_mv_range = ovra_level_find(p->i_level_idc)->mv_range >> p->b_interlaced;
    else if (p->analyse.i_mv_range < 32)
        p->analyse.i_mv_range = 32;
    else
        p->analyse.i_mv_range = OVRA_MIN(p->analyse.i_mv_range, 512 >> p->b_interlaced);

    if (p->analyse.i_weightp < 0)
        p->analyse.i_weightp = 0;
    else if (p->analyse.i_weightp > OVRA_WEIGHTP_SMART)
        p->analyse.i_weightp = OVRA_WEIGHTP_SMART;
    if (!p->analyse.i_weightp && p->rc.b_mbtree && p->analyse.b_psy && !p->b_interlaced)
        p->analyse.i_weightp = -1;

    if (h->i_thread_frames > 1)
    {
        int r = p->analyse.i_mv_range_thread;
        if (r <= 0)
            r = ((p->i_height + 24) / h->i_thread_frames - 24) / 2;
        r = OVRA_MIN(OVRA_MAX(r, p->analyse.i_me_range), p->analyse.i_mv_range);
        /* a field macroblock gets half of these frame rows, in its own rows:
         * that half keeps the search window around the zero vector */
        if (p->b_interlaced)
            r = OVRA_MAX(r, 2 * OVRA_ME_FPEL_MARGIN);
        /* up to the next value of the form 16k + 8 */
        r = ((r + 7) & ~15) + 8;
        ovra_log(h, OVRA_LOG_DEBUG, "using mv_range_thread = %d\n", r);
        p->analyse.i_mv_range_thread = r;
    }

    if (p->rc.f_qblur < 0)
        p->rc.f_qblur = 0;
    if (p->rc.f_cplxblur < 0)
        p->rc.f_cplxblur = 0;
    p->i_sps_id &= 31;
    if (p->i_log_level < OVRA_LOG_INFO)
    {
        p->analyse.b_psnr = 0;
        p->analyse.b_ssim = 0;
    }
    if (p->b_interlaced)
        p->b_pic_struct = 1;

    if (p->i_nal_hrd && !p->rc.i_vbv_bufsize)
    {
        ovra_log(h, OVRA_LOG_WARNING, "NAL HRD parameters require VBV parameters\n");
        p->i_nal_hrd = OVRA_NAL_HRD_NONE;
    }
    if (p->i_nal_hrd == OVRA_NAL_HRD_CBR && (p->rc.i_bitrate != p->rc.i_vbv_maxrate || !p->rc.i_bitrate))
    {
        ovra_log(h, OVRA_LOG_WARNING, "CBR HRD requires constant bitrate\n");
        p->i_nal_hrd = OVRA_NAL_HRD_VBR;
    }

#define BOOLIFY(x) (x) = !!(x)
    BOOLIFY(p->b_cabac);
    BOOLIFY(p->b_constrained_intra);
    BOOLIFY(p->b_deblock);
    BOOLIFY(p->b_deterministic);
    BOOLIFY(p->b_sliced_threads);
    BOOLIFY(p->b_interlaced);
    BOOLIFY(p->b_intra_refresh);
    BOOLIFY(p->b_aud);
    BOOLIFY(p->b_repeat_headers);
    BOOLIFY(p->b_annexb);
    BOOLIFY(p->b_vfr_input);
    BOOLIFY(p->b_pic_struct);
    BOOLIFY(p->analyse.b_8x8dct);
    BOOLIFY(p->analyse.b_weightb);
    BOOLIFY(p->analyse.b_chroma_me);
    BOOLIFY(p->analyse.b_mixed_refs);
    BOOLIFY(p->analyse.b_fast_pskip);
    BOOLIFY(p->analyse.b_dct_decimate);
    BOOLIFY(p->analyse.b_psy);
    BOOLIFY(p->analyse.b_psnr);
    BOOLIFY(p->analyse.b_ssim);
    BOOLIFY(p->rc.b_stat_write);
    BOOLIFY(p->rc.b_stat_read);
    BOOLIFY(p->rc.b_mbtree);
#undef BOOLIFY

    return 0;
}

void ovra_encoder_mbcmp_init(ovra_encoder_t *h)
{
    int b_satd = !h->mb.b_lossless && h->param.analyse.i_subme > 1;
    memcpy(h->pixel.mb_cmp, b_satd ? h->pixel.satd : h->pixel.sad_aligned, sizeof(h->pixel.mb_cmp));
    memcpy(h->pixel.mb_cmp_unaligned, b_satd ? h->pixel.satd : h->pixel.sad, sizeof(h->pixel.mb_cmp_unaligned));
    h->pixel.intra_mb_cmp_x3_16x16 = b_satd ? h->pixel.intra_satd_x3_16x16 : h->pixel.intra_sad_x3_16x16;
    h->pixel.intra_mb_cmp_x3_8x8c = b_satd ? h->pixel.intra_satd_x3_8x8c : h->pixel.intra_sad_x3_8x8c;
    h->pixel.intra_mb_cmp_x3_4x4 = b_satd ? h->pixel.intra_satd_x3_4x4 : h->pixel.intra_sad_x3_4x4;
    b_satd &= h->param.analyse.i_me == OVRA_ME_TESA;
    memcpy(h->pixel.fullpel_cmp, b_satd ? h->pixel.satd : h->pixel.sad, sizeof(h->pixel.fullpel_cmp));
    memcpy(h->pixel.fullpel_cmp_x3, b_satd ? h->pixel.satd_x3 : h->pixel.sad_x3, sizeof(h->pixel.fullpel_cmp_x3));
    memcpy(h->pixel.fullpel_cmp_x4, b_satd ? h->pixel.satd_x4 : h->pixel.sad_x4, sizeof(h->pixel.fullpel_cmp_x4));
}

/* ==== reconfiguration ======================================================= */

int ovra_encoder_reconfig(ovra_encoder_t *h, ovra_param_t *param)
{
    /* the context that takes the next frame; only the handle keeps the phase */
    h = h->thread[h->thread[0]->i_phase];
    int b_rc_changed = 0;
    /* a reconfiguration that validation refuses is not applied */
    ovra_param_t *backup = (ovra_param_t *)ovra_malloc(sizeof(ovra_param_t));
    if (!backup)
        return -1;
    memcpy(backup, &h->param, sizeof(ovra_param_t));

    ovra_encoder_sar_reduce(h, param, 0);

#define COPY(field) h->param.field = param->field
    COPY(i_frameref);
    COPY(i_b_bias);
    if (h->param.i_scenecut)
        COPY(i_scenecut);
    COPY(b_deblock);
    COPY(i_deblock_alpha);
    COPY(i_deblock_beta);
    COPY(analyse.intra);
    COPY(analyse.inter);
    COPY(analyse.i_direct);
    if (h->param.analyse.i_me < OVRA_ME_ESA || param->analyse.i_me_range < h->param.analyse.i_me_range)
        COPY(analyse.i_me_range);
    COPY(analyse.i_nr);
    if (h->param.analyse.i_subme)
        COPY(analyse.i_subme);
    COPY(analyse.b_chroma_me);
    COPY(analyse.b_dct_decimate);
    COPY(analyse.b_fast_pskip);
    COPY(analyse.b_mixed_refs);
    COPY(analyse.i_trellis);
    COPY(analyse.f_psy_rd);
    COPY(analyse.f_psy_trellis);
    if (h->param.analyse.i_me >= OVRA_ME_ESA || param->analyse.i_me < OVRA_ME_ESA)
        COPY(analyse.i_me);
    if (h->param.analyse.i_me >= OVRA_ME_ESA && !h->frames.b_p4x4_at_open)
        h->param.analyse.inter &= ~OVRA_ANALYSE_P4X4;
    if (h->pps->b_transform_8x8_mode)
        COPY(analyse.b_8x8dct);
    if (h->frames.i_max_ref1 > 1)
        COPY(i_b_pyramid);
    COPY(i_slice_max_size);
    COPY(i_slice_max_mbs);
    COPY(i_slices);
    if (h->param.rc.i_vbv_maxrate > 0 && h->param.rc.i_vbv_bufsize > 0 &&
        param->rc.i_vbv_maxrate > 0 && param->rc.i_vbv_bufsize > 0)
    {
        COPY(rc.i_vbv_maxrate);
        COPY(rc.i_vbv_bufsize);
        COPY(rc.i_bitrate);
        b_rc_changed = 1;
    }
    if (h->param.rc.f_crf != param->rc.f_crf)
    {
        COPY(rc.f_crf);
        b_rc_changed = 1;
    }
    if (h->param.rc.f_crf_max != param->rc.f_crf_max)
    {
        COPY(rc.f_crf_max);
        b_rc_changed = 1;
    }
#undef COPY

    ovra_encoder_mbcmp_init(h);
    int ret = ovra_encoder_validate_parameters(h);
    if (ret)
    {
        memcpy(&h->param, backup, sizeof(ovra_param_t));
        ovra_encoder_validate_parameters(h);
        ovra_encoder_mbcmp_init(h);
    }
    else if (b_rc_changed)
        ovra_ratecontrol_setup_vbv(h, 0);
    /* Validation takes the psy share off the chroma QP offset again, but
     * the offset the stream uses went into the picture parameter set at
     * open; the deblocking filter reads it from here and must agree. */
    h->param.analyse.i_chroma_qp_offset = backup->analyse.i_chroma_qp_offset;
    ovra_free(backup);
    return ret;
}
