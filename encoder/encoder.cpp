/*
 * encoder.cpp: the encoder library's public interface and frame pipeline:
 * open with parameter validation and reconfiguration, the per-frame encode
 * with frame threads or slice threads, reference lists, NAL packing, frame
 * end with timestamps, filler and statistics, the slice writer with its
 * slice header and row filter, and close with the run statistics.
 */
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

/* ---- small helpers --------------------------------------------------------- */

static inline int atomic_get(const int *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static inline void atomic_set(int *p, int v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

static inline int is_intra_type(int i_type) { return i_type == OVRA_TYPE_IDR || i_type == OVRA_TYPE_I; }
static inline int is_b_type(int i_type) { return i_type == OVRA_TYPE_BREF || i_type == OVRA_TYPE_B; }

/* Frames are reference-counted and recycled through the free lists of the
 * handle.  The lookahead thread references and releases input frames too, so
 * every pool operation goes through the lookahead's pool lock. */
static ovra_frame_t *frame_get(ovra_encoder_t *h, int b_recon)
{
    ovra_lookahead_pool_lock(h);
    ovra_frame_t *frame = ovra_frame_get_free(h, b_recon);
    ovra_lookahead_pool_unlock(h);
    return frame;
}
static void frame_release(ovra_encoder_t *h, ovra_frame_t *frame)
{
    ovra_lookahead_pool_lock(h);
    ovra_frame_release(h, frame);
    ovra_lookahead_pool_unlock(h);
}
static void frame_ref(ovra_encoder_t *h, ovra_frame_t *frame)
{
    ovra_lookahead_pool_lock(h);
    frame->i_reference_count++;
    ovra_lookahead_pool_unlock(h);
}

/* The members that a frame thread's context takes over from the context that
 * started the previous frame: from i_coded_frame up to the per-macroblock
 * arrays of mb. */
static const size_t handoff_start = offsetof(ovra_encoder_t, i_coded_frame);
static const size_t handoff_end = offsetof(ovra_encoder_t, mb) + offsetof(ovra_mb_t, mb_types);

/* After a copy between contexts: every context reads its own parameter sets,
 * so that no thread reads a record that another context's copy rewrites. */
static void own_parameter_sets(ovra_encoder_t *h)
{
    h->sps = h->sps_array;
    h->pps = h->pps_array;
}

/* Lowers the calling thread's scheduling priority (raises its nice value). */
static void thread_lower_priority(int i_steps)
{
    pid_t tid = (pid_t)syscall(SYS_gettid);
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, (id_t)tid);
    if (nice == -1 && errno)
        return;
    setpriority(PRIO_PROCESS, (id_t)tid, nice + i_steps);
}

float ovra_encoder_psnr(double sse, double count)
{
    double r = sse / (count * 65025.0);
    if (r <= 1e-10)
        return 100.0f;
    return (float)(-10.0 * log10(r));
}

/* ==== validation ============================================================ */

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
    if (p->i_threads == 0)
        p->i_threads = ovra_cpu_num_processors() * (p->b_sliced_threads ? 2 : 3) / 2;
    if (p->i_threads < 1)
        p->i_threads = 1;
    p->i_threads = OVRA_MIN(p->i_threads, OVRA_THREAD_MAX);
    if (p->i_threads == 1)
        p->b_sliced_threads = 0;
    if (p->b_sliced_threads && p->i_threads > 1)
        p->i_threads = OVRA_MAX(OVRA_MIN(p->i_threads, (p->i_height + 15) / 64), 1);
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
    if (!p->b_sliced_threads)
    {
        p->i_slices = ovra_clip3(p->i_slices, 0, i_slice_rows);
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
    ovra_free(backup);
    return ret;
}

/* ==== open ================================================================== */

static void encoder_free(ovra_encoder_t *h);

static int scratch_size(ovra_encoder_t *h)
{
    const ovra_param_t *p = &h->param;
    int i_mb_width = h->sps->i_mb_width;
    int i_luma_width = 16 * i_mb_width;
    int size = (i_luma_width + 48) * 2;
    size = OVRA_MAX(size, 64 * i_mb_width);             /* row deblocking, CAVLC 8x8 levels */
    if (p->analyse.b_ssim)
        size = OVRA_MAX(size, 8 * (p->i_width / 4 + 3) * 4);
    if (p->rc.b_mbtree)
        size = OVRA_MAX(size, 4 * ((i_mb_width + 3) & ~3));
    if (p->analyse.i_me >= OVRA_ME_ESA)
    {
        int r = OVRA_MIN(p->analyse.i_me_range, p->analyse.i_mv_range);
        size = OVRA_MAX(size, 2 * (2 * r + 18) + 32 * (r + 4) * (r + 1));
    }
    return size;
}

static void log_cpu_capabilities(ovra_encoder_t *h)
{
    const unsigned cpu = h->param.cpu;
    char buf[512] = "";
    size_t len = 0;
    if (!cpu)
        len = (size_t)snprintf(buf, sizeof(buf), " none!");
    for (int i = 0; cpu && ovra_cpu_names[i].flags; i++)
    {
        const char *name = ovra_cpu_names[i].name;
        unsigned mask = ovra_cpu_names[i].flags;
        if (!strcmp(name, "SSE2") && (cpu & (OVRA_CPU_SSE2SLOW | OVRA_CPU_SSE2FAST)))
            continue;
        if (!strcmp(name, "SSE3") && ((cpu & OVRA_CPU_SSSE3) || !(cpu & OVRA_CPU_CACHE64)))
            continue;
        if (!strcmp(name, "SSE4.1") && (cpu & OVRA_CPU_SSE42))
            continue;
        if ((cpu & mask) == mask && (i == 0 || mask != ovra_cpu_names[i - 1].flags) && len + 20 < sizeof(buf))
            len += (size_t)snprintf(buf + len, sizeof(buf) - len, " %s", name);
    }
    ovra_log(h, OVRA_LOG_INFO, "using cpu capabilities:%s\n", buf);
}

static void init_kernels(ovra_encoder_t *h)
{
    const unsigned cpu = h->param.cpu;
    ovra_rd_init_tables();
    ovra_predict_16x16_init(cpu, h->predict.predict_16x16);
    ovra_predict_8x8c_init(cpu, h->predict.predict_8x8c);
    ovra_predict_8x8_init(cpu, h->predict.predict_8x8, &h->predict.predict_8x8_filter);
    ovra_predict_4x4_init(cpu, h->predict.predict_4x4);
    if (!h->param.b_cabac)
        ovra_cavlc_level_table_init();
    ovra_pixel_init(cpu, &h->pixel);
    ovra_dct_init(cpu, &h->dct);
    ovra_zigzag_init(cpu, &h->zigzag, h->param.b_interlaced);
    ovra_mc_init(cpu, &h->mc);
    ovra_quant_init(h, cpu, &h->quant);
    ovra_deblock_init(cpu, &h->deblock);
    ovra_dct_init_zigzag_weights();
    ovra_encoder_mbcmp_init(h);
}

/* Checks that a named reconstruction dump is a writable regular file and
 * empties it.  A path that exists but is not a regular file is refused
 * before it is opened, so that a device is never truncated and a pipe never
 * blocks the open. */
static int dump_file_check(ovra_encoder_t *h)
{
    const char *name = h->param.psz_dump_yuv;
    struct stat st;
    if (!stat(name, &st) && !S_ISREG(st.st_mode))
    {
        ovra_log(h, OVRA_LOG_ERROR, "dump_yuv: incompatible with non-regular file %s\n", name);
        return -1;
    }
    FILE *f = fopen(name, "wb");
    if (!f)
    {
        ovra_log(h, OVRA_LOG_ERROR, "dump_yuv: can't write to %s\n", name);
        return -1;
    }
    int b_regular = !fstat(fileno(f), &st) && S_ISREG(st.st_mode);
    fclose(f);
    if (!b_regular)
    {
        ovra_log(h, OVRA_LOG_ERROR, "dump_yuv: incompatible with non-regular file %s\n", name);
        return -1;
    }
    return 0;
}

static char *strdup_owned(const char *s)
{
    if (!s)
        return NULL;
    size_t n = strlen(s) + 1;
    char *d = (char *)ovra_malloc((int)n);
    if (d)
        memcpy(d, s, n);
    return d;
}

static ovra_frame_t **frame_list_alloc(int n)
{
    ovra_frame_t **list = (ovra_frame_t **)ovra_malloc((n + 1) * (int)sizeof(ovra_frame_t *));
    if (list)
        memset(list, 0, (n + 1) * sizeof(ovra_frame_t *));
    return list;
}

/* The chroma QP of every luma QP -12 .. 63, before the PPS offset. */
static const uint8_t chroma_qp_base[76] =
{
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
     0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11,
    12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
    24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
    34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38,
    39, 39, 39, 39,
    39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39,
};

ovra_encoder_t *ovra_encoder_open(ovra_param_t *param)
{
    ovra_encoder_t *h = (ovra_encoder_t *)ovra_malloc(sizeof(ovra_encoder_t));
    if (!h)
        return NULL;
    memset((void *)h, 0, sizeof(ovra_encoder_t));

    memcpy(&h->param, param, sizeof(ovra_param_t));
    if (param->param_free)
        param->param_free(param);
    /* the statistics names become copies of the encoder's own below */
    const char *psz_stat_out = h->param.rc.psz_stat_out;
    const char *psz_stat_in = h->param.rc.psz_stat_in;
    h->param.rc.psz_stat_out = NULL;
    h->param.rc.psz_stat_in = NULL;
    h->sps = h->sps_array;
    h->pps = h->pps_array;

    if (ovra_encoder_validate_parameters(h) < 0)
        goto fail;

    if (h->param.psz_cqm_file && ovra_cqm_parse_file(h, h->param.psz_cqm_file) < 0)
        goto fail;

    h->param.rc.psz_stat_out = strdup_owned(psz_stat_out);
    h->param.rc.psz_stat_in = strdup_owned(psz_stat_in);
    if ((psz_stat_out && !h->param.rc.psz_stat_out) || (psz_stat_in && !h->param.rc.psz_stat_in))
        goto fail;

    ovra_encoder_sar_reduce(h, &h->param, 1);
    ovra_reduce_fraction(&h->param.i_fps_num, &h->param.i_fps_den);
    ovra_reduce_fraction(&h->param.i_timebase_num, &h->param.i_timebase_den);

    h->i_coded_frame = -1;
    h->i_frame_num = 0;
    h->i_idr_pic_id = 0;

    h->i_dts_compress_multiplier = 1;
    if (h->param.b_dts_compress && h->param.i_bframes > 0)
    {
        h->i_dts_compress_multiplier = h->param.i_b_pyramid ? 3 : 2;
        ovra_log(h, OVRA_LOG_DEBUG, "DTS compresion changed timebase: %d/%d -> %d/%d\n",
                 h->param.i_timebase_num, h->param.i_timebase_den, h->param.i_timebase_num,
                 h->param.i_timebase_den * h->i_dts_compress_multiplier);
        h->param.i_timebase_den *= h->i_dts_compress_multiplier;
    }

    ovra_sps_setup(h->sps, h->param.i_sps_id, &h->param);
    ovra_pps_setup(h->pps, h->param.i_sps_id, &h->param, h->sps);
    ovra_level_check(h, 1);

    h->chroma_qp_table = chroma_qp_base + 12 + h->pps->i_chroma_qp_index_offset;

    if (ovra_cqm_init(h) < 0)
        goto fail;

    h->mb.i_mb_count = h->sps->i_mb_width * h->sps->i_mb_height;

    {
        int i_slicetype_length = h->param.i_bframes;
        if (h->param.i_b_adapt == OVRA_B_ADAPT_OPTIMAL)
            i_slicetype_length = OVRA_MAX(h->param.i_bframes, 3) * 4;
        if (h->param.rc.b_mbtree || h->param.rc.i_vbv_bufsize)
            i_slicetype_length = OVRA_MAX(i_slicetype_length, h->param.rc.i_lookahead);

        h->frames.i_delay = OVRA_MIN(h->i_thread_frames - 1 + i_slicetype_length, 250) + h->param.i_sync_lookahead;
        if (h->param.b_vfr_input && (h->param.rc.i_rc_method == OVRA_RC_ABR || h->param.rc.b_stat_write ||
                                     h->param.rc.i_vbv_bufsize))
            h->frames.i_delay++;

        h->frames.i_dts_lag = !h->param.i_bframes ? 0 : h->param.i_b_pyramid ? 2 : 1;
        h->frames.i_max_ref0 = h->param.i_frameref;
        h->frames.i_max_ref1 = OVRA_MIN(h->param.i_frameref, h->sps->vui.i_num_reorder_frames);
        h->frames.i_max_dpb = h->sps->vui.i_max_dec_frame_buffering;
        h->frames.b_have_lowres = !h->param.rc.b_stat_read &&
                                  (h->param.rc.i_rc_method == OVRA_RC_ABR || h->param.rc.i_rc_method == OVRA_RC_CRF ||
                                   h->param.i_b_adapt || h->param.i_scenecut || h->param.rc.b_mbtree ||
                                   h->param.analyse.i_weightp == OVRA_WEIGHTP_SMART);
        h->frames.b_have_lowres |= h->param.rc.b_stat_read && h->param.rc.i_vbv_bufsize > 0;

        h->frames.i_input_count = 0;
        h->frames.i_max_pts = h->frames.i_prev_max_pts = -1;
        h->frames.i_last_keyframe = -h->param.i_keyint;
        h->frames.b_p4x4_at_open = !!(h->param.analyse.inter & OVRA_ANALYSE_P4X4);
        h->b_integral_4x4 = h->frames.b_p4x4_at_open;

        h->frames.free_frames[0] = frame_list_alloc(h->frames.i_delay + 3);
        h->frames.free_frames[1] = frame_list_alloc(h->i_thread_frames + 20);
        h->frames.current = frame_list_alloc(h->param.i_sync_lookahead + h->param.i_bframes + h->i_thread_frames + 3);
        if (!h->frames.free_frames[0] || !h->frames.free_frames[1] || !h->frames.current)
            goto fail;
        if (h->param.analyse.i_weightp > 0)
        {
            h->frames.free_holders = frame_list_alloc(4 * h->i_thread_frames);
            if (!h->frames.free_holders)
                goto fail;
        }

        h->i_ref0 = h->i_ref1 = 0;
        h->disp_fields = 0;
        h->disp_fields_last_frame = -1;
        h->prev_duration = 0;
        h->coded_fields = 0;
        h->cpb_delay = 0;

        init_kernels(h);
        log_cpu_capabilities(h);

        {
            for (int qp = h->param.rc.i_qp_min; qp <= h->param.rc.i_qp_max; qp++)
                if (ovra_analyse_init_costs(h, qp) < 0)
                    goto fail;
            if (ovra_analyse_init_costs(h, 12) < 0)
                goto fail;
            if (h->mv_cost_tables[1][2013] != 24)
            {
                ovra_log(h, OVRA_LOG_ERROR, "MV cost test failed: ovra has been miscompiled!\n");
                goto fail;
            }
        }
        volatile unsigned clz_probe = 392;
        if (31 - __builtin_clz(clz_probe) != 8)
        {
            ovra_log(h, OVRA_LOG_ERROR, "CLZ test failed: ovra has been miscompiled!\n");
            ovra_log(h, OVRA_LOG_ERROR, "Are you attempting to run an SSE4a-targeted build on a CPU that\n");
            ovra_log(h, OVRA_LOG_ERROR, "doesn't support it?\n");
            goto fail;
        }

        h->out.i_nal_count = 0;
        double f = h->param.rc.i_rc_method == OVRA_RC_ABR
                       ? pow(0.95, h->param.rc.i_qp_min)
                       : pow(0.95, h->param.rc.i_qp_constant) * OVRA_MAX(h->param.rc.f_ip_ratio, 1.0);
        double size = 4.0 * h->param.i_width * h->param.i_height * f;
        /* the packed buffer is half as large again and must stay an int */
        const double size_max = (double)((INT32_MAX - 4) / 3 * 2);
        h->out.i_bitstream_size = (int)OVRA_MIN(OVRA_MAX(1000000.0, size), size_max);
        h->nal_buffer_size = h->out.i_bitstream_size * 3 / 2 + 4;
        h->nal_buffer = (uint8_t *)ovra_malloc(h->nal_buffer_size);
        if (!h->nal_buffer)
            goto fail;

        h->thread[0] = h;
        for (int i = 1; i < h->param.i_threads + !!h->param.i_sync_lookahead; i++)
        {
            h->thread[i] = (ovra_encoder_t *)ovra_malloc(sizeof(ovra_encoder_t));
            if (!h->thread[i])
                goto fail;
            memset((void *)h->thread[i], 0, sizeof(ovra_encoder_t));
        }

        if (ovra_lookahead_create(h, i_slicetype_length) < 0)
            goto fail;

        /* every further context starts as a copy of the handle as it stands
         * now, before the handle gets its own buffers */
        ovra_mb_t *mb_initial = (ovra_mb_t *)ovra_malloc(sizeof(ovra_mb_t));
        if (!mb_initial)
            goto fail;
        memcpy((void *)mb_initial, &h->mb, sizeof(ovra_mb_t));
        for (int i = 0; i < h->param.i_threads; i++)
        {
            ovra_encoder_t *t = h->thread[i];
            int b_later_slice_thread = h->param.b_sliced_threads && i > 0;
            if (i > 0)
            {
                memcpy((void *)t, h, sizeof(ovra_encoder_t));
                own_parameter_sets(t);
                t->fdec = NULL;
                t->out.bitstream = NULL;
                t->out.nal_units = NULL;
                t->scratch_buffer = NULL;
                t->handoff = NULL;
                if (!b_later_slice_thread)
                    memcpy((void *)&t->mb, mb_initial, sizeof(ovra_mb_t));
            }
            if (b_later_slice_thread)
                t->fdec = h->thread[0]->fdec;
            else
            {
                t->fdec = frame_get(h, 1);
                if (!t->fdec)
                {
                    ovra_free(mb_initial);
                    goto fail;
                }
            }
            t->out.bitstream = (uint8_t *)ovra_malloc(h->out.i_bitstream_size);
            t->out.i_nal_capacity = h->param.i_slices + 3;
            t->out.nal_units = (ovra_nal_t *)ovra_malloc(t->out.i_nal_capacity * (int)sizeof(ovra_nal_t));
            if (h->i_thread_frames > 1)
                t->handoff = (uint8_t *)ovra_malloc((int)(handoff_end - handoff_start));
            if (!t->out.bitstream || !t->out.nal_units || (h->i_thread_frames > 1 && !t->handoff) ||
                (!b_later_slice_thread && ovra_mb_cache_init(t) < 0))
            {
                ovra_free(mb_initial);
                goto fail;
            }
        }
        ovra_free(mb_initial);

        int i_scratch = scratch_size(h);
        for (int i = 0; i < h->param.i_threads + !!h->param.i_sync_lookahead; i++)
        {
            h->thread[i]->scratch_buffer = (uint8_t *)ovra_malloc(i_scratch);
            if (!h->thread[i]->scratch_buffer)
                goto fail;
        }
    }

    if (ratecontrol_init(h) < 0)
        goto fail;
    if (h->param.i_nal_hrd)
    {
        ovra_log(h, OVRA_LOG_DEBUG, "HRD bitrate: %i bits/sec\n", h->sps->vui.hrd.i_bit_rate_unscaled);
        ovra_log(h, OVRA_LOG_DEBUG, "CPB size: %i bits\n", h->sps->vui.hrd.i_cpb_size_unscaled);
    }

    if (h->param.psz_dump_yuv && dump_file_check(h) < 0)
        goto fail;

    ovra_log(h, OVRA_LOG_INFO, "profile %s, level %d.%d\n",
             h->sps->i_profile_idc == 66   ? "Baseline"
             : h->sps->i_profile_idc == 77 ? "Main"
             : h->sps->i_profile_idc == 100 ? "High"
                                            : "High 4:4:4 Predictive",
             h->sps->i_level_idc / 10, h->sps->i_level_idc % 10);

    return h;

fail:
    encoder_free(h);
    return NULL;
}

/* ==== small public queries ================================================== */

void ovra_encoder_parameters(ovra_encoder_t *h, ovra_param_t *param)
{
    memcpy(param, &h->thread[h->i_phase]->param, sizeof(ovra_param_t));
}

int ovra_encoder_delayed_frames(ovra_encoder_t *h)
{
    int delayed = 0;
    if (h->i_thread_frames > 1)
    {
        for (int i = 0; i < h->i_thread_frames; i++)
            delayed += atomic_get(&h->thread[i]->b_thread_running);
        h = h->thread[h->i_phase];
    }
    for (int i = 0; h->frames.current[i]; i++)
        delayed++;
    ovra_lookahead_t *la = h->lookahead;
    pthread_mutex_lock(&la->output.mutex);
    pthread_mutex_lock(&la->input.mutex);
    pthread_mutex_lock(&la->decision.mutex);
    delayed += la->output.i_size + la->input.i_size + la->decision.i_size;
    pthread_mutex_unlock(&la->decision.mutex);
    pthread_mutex_unlock(&la->input.mutex);
    pthread_mutex_unlock(&la->output.mutex);
    return delayed;
}

/* ==== NAL units ============================================================= */

void ovra_encoder_nal_start(ovra_encoder_t *h, int i_type, int i_ref_idc)
{
    ovra_nal_t *nal = &h->out.nal_units[h->out.i_nal_count];
    nal->i_ref_idc = i_ref_idc;
    nal->i_type = i_type;
    nal->i_payload = 0;
    nal->p_payload = h->out.bit_writer.p_start + ovra_bs_pos(&h->out.bit_writer) / 8;
}

int ovra_encoder_nal_array_grow(ovra_encoder_t *h)
{
    if (h->out.i_nal_count < h->out.i_nal_capacity)
        return 0;
    int i_capacity = h->out.i_nal_capacity * 2;
    ovra_nal_t *units = (ovra_nal_t *)ovra_malloc(i_capacity * (int)sizeof(ovra_nal_t));
    if (!units)
        return -1;
    memcpy(units, h->out.nal_units, h->out.i_nal_capacity * sizeof(ovra_nal_t));
    ovra_free(h->out.nal_units);
    h->out.nal_units = units;
    h->out.i_nal_capacity = i_capacity;
    return 0;
}

int ovra_encoder_nal_end(ovra_encoder_t *h)
{
    ovra_nal_t *nal = &h->out.nal_units[h->out.i_nal_count];
    nal->i_payload = (int)(h->out.bit_writer.p_start + ovra_bs_pos(&h->out.bit_writer) / 8 - nal->p_payload);
    h->out.i_nal_count++;
    return ovra_encoder_nal_array_grow(h);
}

int ovra_nal_encode(uint8_t *dst, const ovra_nal_t *nal, int b_annexb, int b_long_startcode)
{
    uint8_t *p = dst;
    if (b_annexb)
    {
        if (b_long_startcode)
            *p++ = 0x00;
        *p++ = 0x00;
        *p++ = 0x00;
        *p++ = 0x01;
    }
    else
        p += 4;     /* the length goes here */

    *p++ = (uint8_t)((nal->i_ref_idc << 5) | nal->i_type);

    const uint8_t *src = nal->p_payload;
    const uint8_t *end = src + nal->i_payload;
    int i_zeros = 0;
    while (src < end)
    {
        uint8_t b = *src++;
        if (i_zeros == 2 && b <= 0x03)
        {
            *p++ = 0x03;
            i_zeros = 0;
        }
        *p++ = b;
        i_zeros = b ? 0 : i_zeros + 1;
    }

    int i_size = (int)(p - dst);
    if (!b_annexb)
    {
        int i_len = i_size - 4;
        dst[0] = (uint8_t)(i_len >> 24);
        dst[1] = (uint8_t)(i_len >> 16);
        dst[2] = (uint8_t)(i_len >> 8);
        dst[3] = (uint8_t)i_len;
    }
    return i_size;
}

int ovra_encoder_nals_encapsulate(ovra_encoder_t *h, int start)
{
    int64_t packed = 0, raw = 0;
    for (int i = 0; i < start; i++)
        packed += h->out.nal_units[i].i_payload;
    for (int i = start; i < h->out.i_nal_count; i++)
        raw += h->out.nal_units[i].i_payload;

    /* escaping adds at most one byte in three, each unit at most 5 */
    int64_t need = packed + raw * 3 / 2 + 4 * (int64_t)h->out.i_nal_count;
    if (h->nal_buffer_size < need)
    {
        int64_t size = packed + raw * 2 + 4 * (int64_t)h->out.i_nal_count;
        if (size > INT32_MAX)
            return -1;
        uint8_t *buf = (uint8_t *)ovra_malloc((int)size);
        if (!buf)
            return -1;
        if (packed)
            memcpy(buf, h->nal_buffer, (size_t)packed);
        /* the packed units keep their place relative to the buffer start */
        for (int i = 0; i < start; i++)
            h->out.nal_units[i].p_payload = buf + (h->out.nal_units[i].p_payload - h->nal_buffer);
        ovra_free(h->nal_buffer);
        h->nal_buffer = buf;
        h->nal_buffer_size = (int)size;
    }

    uint8_t *nal_start = h->nal_buffer + packed;
    uint8_t *p = nal_start;
    for (int i = start; i < h->out.i_nal_count; i++)
    {
        ovra_nal_t *nal = &h->out.nal_units[i];
        int b_long = i == 0 || nal->i_type == 7 || nal->i_type == 8;
        int i_size = ovra_nal_encode(p, nal, h->param.b_annexb, b_long);
        nal->i_payload = i_size;
        nal->p_payload = p;
        p += i_size;
    }
    return (int)(p - nal_start);
}

/* ==== headers =============================================================== */

int ovra_encoder_headers(ovra_encoder_t *h, ovra_nal_t **pp_nal, int *pi_nal)
{
    ovra_bitstream_t *s = &h->out.bit_writer;

    h->out.i_nal_count = 0;
    ovra_bs_init(s, h->out.bitstream, h->out.i_bitstream_size);

    ovra_encoder_nal_start(h, 7, 3);
    ovra_sps_write(s, h->sps);
    if (ovra_encoder_nal_end(h))
        return -1;

    ovra_encoder_nal_start(h, 8, 3);
    ovra_pps_write(s, h->pps);
    if (ovra_encoder_nal_end(h))
        return -1;

    ovra_encoder_nal_start(h, 6, 0);
    if (ovra_sei_write_version(h, s))
        return -1;
    if (ovra_encoder_nal_end(h))
        return -1;

    int i_size = ovra_encoder_nals_encapsulate(h, 0);
    if (i_size < 0)
        return -1;

    *pi_nal = h->out.i_nal_count;
    *pp_nal = h->out.nal_units;
    h->out.i_nal_count = 0;
    return i_size;
}

/* ==== reference lists ======================================================= */

static void reference_add_weighted_duplicates(ovra_encoder_t *h);

static int frame_list_count(ovra_frame_t **list)
{
    int n = 0;
    while (list[n])
        n++;
    return n;
}

/* Removes entry i of a null-terminated list, moving the rest forward. */
static ovra_frame_t *frame_list_remove(ovra_frame_t **list, int i)
{
    ovra_frame_t *frame = list[i];
    for (; list[i]; i++)
        list[i] = list[i + 1];
    return frame;
}

static int list_out_of_order(ovra_frame_t **list, int n, int b_by_poc)
{
    for (int i = 0; i < n - 1; i++)
    {
        int a = b_by_poc ? list[i]->i_poc : list[i]->i_frame_num;
        int b = b_by_poc ? list[i + 1]->i_poc : list[i + 1]->i_frame_num;
        if (a < b)
            return 1;
    }
    return 0;
}

void ovra_encoder_reference_build_list(ovra_encoder_t *h, int i_poc)
{
    h->i_ref0 = h->i_ref1 = 0;
    h->mb.i_fref[0] = h->mb.i_fref[1] = 0;
    if (h->sh.i_type == OVRA_SLICE_TYPE_I)
        return;

    for (int i = 0; h->frames.references[i]; i++)
    {
        ovra_frame_t *f = h->frames.references[i];
        if (f->i_poc < i_poc)
            h->ref_list0[h->i_ref0++] = f;
        else if (f->i_poc > i_poc)
            h->ref_list1[h->i_ref1++] = f;
    }
    h->ref_list0[h->i_ref0] = NULL;
    h->ref_list1[h->i_ref1] = NULL;

    /* list 0 by descending POC, list 1 by ascending POC */
    for (int b_changed = 1; b_changed;)
    {
        b_changed = 0;
        for (int i = 0; i < h->i_ref0 - 1; i++)
            if (h->ref_list0[i]->i_poc < h->ref_list0[i + 1]->i_poc)
            {
                ovra_frame_t *t = h->ref_list0[i];
                h->ref_list0[i] = h->ref_list0[i + 1];
                h->ref_list0[i + 1] = t;
                b_changed = 1;
                break;
            }
    }
    for (int b_changed = 1; b_changed;)
    {
        b_changed = 0;
        for (int i = 0; i < h->i_ref1 - 1; i++)
            if (h->ref_list1[i]->i_poc > h->ref_list1[i + 1]->i_poc)
            {
                ovra_frame_t *t = h->ref_list1[i];
                h->ref_list1[i] = h->ref_list1[i + 1];
                h->ref_list1[i + 1] = t;
                b_changed = 1;
                break;
            }
    }

    if (h->sh.i_mmco_remove_from_end)
        for (int i = h->i_ref0 - 1; i >= h->i_ref0 - h->sh.i_mmco_remove_from_end && i >= 0; i--)
        {
            int k = h->sh.i_mmco_count++;
            h->sh.mmco[k].i_difference_of_pic_nums = h->i_frame_num - h->ref_list0[i]->i_frame_num;
            h->sh.mmco[k].i_poc = h->ref_list0[i]->i_poc;
        }

    h->b_reorder_needed[0] = list_out_of_order(h->ref_list0, h->i_ref0, h->sh.i_type == OVRA_SLICE_TYPE_B);

    h->i_ref1 = OVRA_MIN(h->i_ref1, h->frames.i_max_ref1);
    h->i_ref0 = OVRA_MIN(h->i_ref0, h->frames.i_max_ref0);
    h->i_ref0 = OVRA_MIN(h->i_ref0, h->param.i_frameref);

    h->mb.i_ref_blind_dupe = -1;
    if (h->sh.i_type == OVRA_SLICE_TYPE_P && h->param.analyse.i_weightp > 0)
        reference_add_weighted_duplicates(h);

    ovra_assert(h->i_ref0 + h->i_ref1 <= 16);
    h->mb.i_fref[0] = h->i_ref0;
    h->mb.i_fref[1] = h->i_ref1;
}

void ovra_encoder_reference_update(ovra_encoder_t *h)
{
    if (!h->param.i_b_pyramid)
        return;

    int b_delay = 0;
    for (int i = 0; h->frames.current[i] && h->frames.current[i]->i_type == OVRA_TYPE_B; i++)
        b_delay |= h->frames.current[i]->i_coded_number !=
                   h->frames.current[i]->i_input_number + h->sps->vui.i_num_reorder_frames;

    if (!b_delay && h->param.i_b_pyramid != OVRA_B_PYRAMID_STRICT)
        return;

    int k = 0;
    while (h->frames.references[k] && h->frames.references[k]->i_type != OVRA_TYPE_BREF)
        k++;
    if (h->param.i_b_pyramid == OVRA_B_PYRAMID_STRICT && h->frames.references[k])
    {
        int m = h->sh.i_mmco_count++;
        h->sh.mmco[m].i_difference_of_pic_nums = h->i_frame_num - h->frames.references[k]->i_frame_num;
        h->sh.mmco[m].i_poc = h->frames.references[k]->i_poc;
        int n = frame_list_count(h->frames.references);
        frame_release(h, frame_list_remove(h->frames.references, n - 1));
        h->b_reorder_needed[0] = 1;
    }
    h->sh.i_mmco_remove_from_end = OVRA_MAX(k - h->frames.i_max_dpb + 2, 0);
}

int ovra_encoder_weighted_reference_duplicate(ovra_encoder_t *h, int i_ref, const ovra_weight_t *w)
{
    if (h->i_ref0 < 2)
        return -1;
    ovra_frame_t *src = h->ref_list0[i_ref];

    /* the first later position whose picture, and whose successor's
     * picture, differ from the one duplicated: a duplicate next to a copy of
     * its own picture (an earlier duplicate included) cannot be expressed by
     * the reordering commands, whose picture-number differences are never 0 */
    const ovra_frame_t *picture = src->source;
    int j = 1;
    for (; j < h->i_ref0; j++)
        if (h->ref_list0[j]->source != picture &&
            (j == h->i_ref0 - 1 || h->ref_list0[j + 1]->source != picture))
            break;
    if (j == h->i_ref0 || j + 1 >= 16)
        return -1;

    ovra_frame_t *dup = ovra_frame_get_holder(h);
    if (!dup)
        return -1;
    /* the reference may still be in progress on another frame thread, which
     * publishes its rows under the frame's mutex: copy under it.  The
     * duplicate's own mutex is never used, its waits go to the source. */
    pthread_mutex_lock(&src->mutex);
    memcpy((void *)dup, src, sizeof(ovra_frame_t));
    pthread_mutex_unlock(&src->mutex);
    dup->i_reference_count = 1;
    dup->b_duplicate = 1;
    dup->source = src;
    memcpy(h->fenc->weights[j + 1], w, sizeof(h->fenc->weights[j + 1]));

    h->b_reorder_needed[0] = 1;
    if (h->i_ref0 < 16)
        h->i_ref0++;
    for (int k = h->i_ref0 - 1; k > j + 1; k--)
        h->ref_list0[k] = h->ref_list0[k - 1];
    h->ref_list0[j + 1] = dup;
    h->ref_list0[h->i_ref0] = NULL;
    return j + 1;
}

static void reference_add_weighted_duplicates(ovra_encoder_t *h)
{
    ovra_weight_t blind[3];
    memset((void *)blind, 0, sizeof(blind));
    int b_blind = 0;

    if (h->param.analyse.i_weightp == OVRA_WEIGHTP_SMART)
    {
        if (h->param.rc.b_stat_read)
            ovra_ratecontrol_apply_stats_weights(h, h->fenc);
        ovra_weight_t *w = h->fenc->weights[0];
        if (!w[0].weightfn)
        {
            w[0].i_denom = 0;
            blind[0].i_denom = 0;
            blind[0].i_scale = 1;
            blind[0].i_offset = -1;
            b_blind = 1;
        }
        else
        {
            if (w[0].i_scale == 1 << w[0].i_denom)
            {
                w[0].i_scale = 1;
                w[0].i_denom = 0;
                h->mc.weight_cache_setup(h, &w[0]);
            }
            ovra_encoder_weighted_reference_duplicate(h, 0, ovra_weight_off);
            if (w[0].i_offset >= -127)
            {
                blind[0] = w[0];
                blind[0].i_offset--;
                b_blind = 1;
            }
        }
    }
    else if (h->param.analyse.i_weightp == OVRA_WEIGHTP_BLIND)
    {
        blind[0].i_denom = 0;
        blind[0].i_scale = 1;
        blind[0].i_offset = -1;
        h->fenc->weights[0][0].i_denom = 0;
        b_blind = 1;
    }

    if (b_blind)
    {
        h->mc.weight_cache_setup(h, &blind[0]);
        h->mb.i_ref_blind_dupe = ovra_encoder_weighted_reference_duplicate(h, 0, blind);
    }
}

/* ==== encode ================================================================ */

/* A frame that could not be coded is lost: its input frame goes back to the
 * pool and whatever units it had are dropped. */
static int frame_lost(ovra_encoder_t *h, int ret)
{
    if (h->fenc)
    {
        frame_release(h, h->fenc);
        h->fenc = NULL;
    }
    h->out.i_nal_count = 0;
    return ret;
}

/* Brings cur up to date from prev, the context that started the previous
 * frame.  prev's thread may still be coding, so its members are read from
 * the copy it saved before its thread started. */
static void thread_sync_context(ovra_encoder_t *cur, ovra_encoder_t *prev)
{
    if (cur == prev)
        return;
    for (int i = 0; prev->frames.references[i]; i++)
        frame_ref(prev, prev->frames.references[i]);
    for (int i = 0; cur->frames.references[i]; i++)
        frame_release(prev, cur->frames.references[i]);
    frame_ref(prev, prev->fdec);
    frame_release(prev, cur->fdec);

    const int b_running = atomic_get(&prev->b_thread_running);
    const uint8_t *src = b_running ? prev->handoff : (const uint8_t *)prev + handoff_start;
    memcpy((uint8_t *)cur + handoff_start, src, handoff_end - handoff_start);
    /* Frame end writes the decoding-timestamp ring into the context that has
     * just started, after that context's snapshot was taken; it does so on
     * this thread, so the live values are the ones to carry on. */
    memcpy(cur->frames.dts_ring, prev->frames.dts_ring, sizeof(cur->frames.dts_ring));
    cur->frames.i_dts_first_step = prev->frames.i_dts_first_step;
    own_parameter_sets(cur);
    memcpy(&cur->param, &prev->param, sizeof(ovra_param_t));
    /* a running thread is still counting its frame; cur starts its own count
     * from zero anyway */
    if (!b_running)
        memcpy(&cur->stats.frame_stats, &prev->stats.frame_stats, sizeof(ovra_frame_stats_t));
    memcpy(&cur->stats.run_stats, &prev->stats.run_stats, sizeof(ovra_run_stats_t));
}

static void *slices_write_thread(void *arg)
{
    ovra_encoder_t *h = (ovra_encoder_t *)arg;
    h->i_thread_result = ovra_encoder_slices_write(h);
    return NULL;
}

/* Adds a header unit's share of the frame's overhead in bytes. */
static int header_overhead(ovra_encoder_t *h, const ovra_nal_t *nal, int b_first)
{
    return nal->i_payload + 5 - (h->param.b_annexb && !b_first && nal->i_type != 7 && nal->i_type != 8);
}

int ovra_encoder_encode(ovra_encoder_t *h, ovra_nal_t **pp_nal, int *pi_nal, ovra_picture_t *pic_in,
                        ovra_picture_t *pic_out)
{
    ovra_encoder_t *thread_current, *thread_prev, *thread_oldest;

    if (h->i_thread_frames > 1)
    {
        thread_prev = h->thread[h->i_phase];
        h->i_phase = (h->i_phase + 1) % h->i_thread_frames;
        thread_current = h->thread[h->i_phase];
        thread_oldest = h->thread[(h->i_phase + 1) % h->i_thread_frames];
        thread_sync_context(thread_current, thread_prev);
        ovra_ratecontrol_frame_threads_sync(thread_current, thread_prev, thread_oldest);
        h = thread_current;
    }
    else
        thread_current = thread_prev = thread_oldest = h;

    /* the previous reconstruction */
    if (h->fdec->b_reference)
    {
        for (int i = 0; i < h->sh.i_mmco_count; i++)
            for (int j = 0; h->frames.references[j]; j++)
                if (h->frames.references[j]->i_poc == h->sh.mmco[i].i_poc)
                {
                    frame_release(h, frame_list_remove(h->frames.references, j));
                    break;
                }
        ovra_frame_list_append(h->frames.references, h->fdec);
        if (frame_list_count(h->frames.references) > h->sps->i_num_ref_frames)
            frame_release(h, frame_list_remove(h->frames.references, 0));
        h->fdec = frame_get(h, 1);
    }
    else if (h->i_thread_frames > 1)
    {
        frame_release(h, h->fdec);
        h->fdec = frame_get(h, 1);
    }
    if (!h->fdec)
        return -1;
    ovra_frame_publish_lines(h->fdec, -1);
    *pi_nal = 0;
    *pp_nal = NULL;

    if (pic_in)
    {
        ovra_frame_t *fenc = frame_get(h, 0);
        if (!fenc)
            return -1;
        if (ovra_frame_copy_picture(h, fenc, pic_in) < 0)
        {
            frame_release(h, fenc);
            return -1;
        }
        if (h->param.i_width % 16 || h->param.i_height % 16)
            ovra_frame_pad_to_mb_multiple(h, fenc);

        fenc->i_input_number = h->frames.i_input_count++;
        if (h->frames.i_dts_lag && fenc->i_input_number == h->frames.i_dts_lag)
            h->frames.i_dts_lag_pts = fenc->i_pts;

        if (h->param.b_vfr_input && h->frames.i_max_pts >= fenc->i_pts)
            ovra_log(h, OVRA_LOG_WARNING, "non-strictly-monotonic PTS\n");
        h->frames.i_prev_max_pts = h->frames.i_max_pts;
        h->frames.i_max_pts = fenc->i_pts;

        if (fenc->i_pic_struct > 9)
            fenc->i_pic_struct = 0;
        if (fenc->i_pic_struct == 0)
        {
            const ovra_param_t *p = fenc->p_param ? fenc->p_param : &h->param;
            fenc->i_pic_struct = p->b_interlaced ? (p->b_tff ? 4 : 5) : 1;
        }

        if (h->frames.b_have_lowres)
        {
            if (h->param.analyse.i_weightp == OVRA_WEIGHTP_SMART || h->param.analyse.i_weightp == -1)
                ovra_slicetype_plane_stats(h, fenc);
            ovra_frame_init_lowres(h, fenc);
        }

        /* QP offsets: read from the MB-tree file of a first pass, or from
         * the frame's texture */
        if (h->param.rc.b_mbtree && h->param.rc.b_stat_read)
        {
            if (ovra_ratecontrol_mbtree_read(h, fenc) < 0)
            {
                frame_release(h, fenc);
                return -1;
            }
        }
        else if (h->param.rc.i_aq_mode)
            ovra_ratecontrol_aq_frame(h, fenc);

        ovra_lookahead_push_frame(h, fenc);

        if (h->frames.i_input_count <= h->frames.i_delay - h->i_thread_frames + 1)
        {
            pic_out->i_type = OVRA_TYPE_AUTO;
            return 0;
        }
    }
    else
        ovra_lookahead_request_exit(h);

    h->i_coded_frame++;
    if (!h->frames.current[0])
        ovra_lookahead_pull_frames(h);
    if (!h->frames.current[0])
    {
        if (!ovra_lookahead_is_empty(h))
        {
            ovra_log(h, OVRA_LOG_ERROR, "lookahead handed on no frame while it still holds some\n");
            return -1;
        }
        return ovra_encoder_frame_end(thread_oldest, thread_current, pp_nal, pi_nal, pic_out);
    }

    h->fenc = ovra_frame_list_take_first(h->frames.current);
    if (h->i_coded_frame == 0)
        h->i_first_pts = h->fenc->i_coded_pts;
    if (h->fenc->p_param)
    {
        ovra_param_t *p = h->fenc->p_param;
        ovra_encoder_reconfig(h, p);
        if (p->param_free)
            p->param_free(p);
        h->fenc->p_param = NULL;
    }

    /* A stream starts with an IDR frame whatever type was asked for: before
     * it there are no parameter sets and nothing to predict from. */
    if (h->frames.i_last_keyframe < 0 && h->fenc->i_type != OVRA_TYPE_IDR)
    {
        h->fenc->i_type = OVRA_TYPE_IDR;
        h->fenc->b_keyframe = 1;
    }

    if (h->fenc->b_keyframe)
    {
        h->frames.i_last_keyframe = h->fenc->i_input_number;
        if (h->fenc->i_type == OVRA_TYPE_IDR)
            h->i_frame_num = 0;
    }

    h->sh.i_mmco_count = 0;
    h->sh.i_mmco_remove_from_end = 0;
    h->b_reorder_needed[0] = h->b_reorder_needed[1] = 0;

    int i_nal_type, i_nal_ref_idc, i_slice_type;
    switch (h->fenc->i_type)
    {
    case OVRA_TYPE_IDR:
        i_slice_type = OVRA_SLICE_TYPE_I;
        while (h->frames.references[0])
            frame_release(h, frame_list_remove(h->frames.references, 0));
        i_nal_type = 5;
        i_nal_ref_idc = 3;
        break;
    case OVRA_TYPE_I:
        i_slice_type = OVRA_SLICE_TYPE_I;
        ovra_encoder_reference_update(h);
        i_nal_type = 1;
        i_nal_ref_idc = 2;
        break;
    case OVRA_TYPE_P:
        i_slice_type = OVRA_SLICE_TYPE_P;
        ovra_encoder_reference_update(h);
        i_nal_type = 1;
        i_nal_ref_idc = 2;
        break;
    case OVRA_TYPE_BREF:
        i_slice_type = OVRA_SLICE_TYPE_B;
        ovra_encoder_reference_update(h);
        i_nal_type = 1;
        i_nal_ref_idc = h->param.i_b_pyramid == OVRA_B_PYRAMID_STRICT ? 1 : 2;
        break;
    default:
        i_slice_type = OVRA_SLICE_TYPE_B;
        i_nal_type = 1;
        i_nal_ref_idc = 0;
        break;
    }
    h->sh.i_type = i_slice_type;

    h->fdec->i_type = h->fenc->i_type;
    h->fdec->i_input_number = h->fenc->i_input_number;
    h->fdec->i_poc = h->fenc->i_poc = 2 * (h->fenc->i_input_number - h->frames.i_last_keyframe);
    h->fdec->b_reference = h->fenc->b_reference = i_nal_ref_idc > 0 && h->param.i_keyint > 1;

    ovra_encoder_reference_build_list(h, h->fdec->i_poc);

    if (h->param.b_sliced_threads)
        for (int i = 0; i < h->param.i_threads; i++)
        {
            ovra_encoder_t *t = h->thread[i];
            t->out.i_nal_count = 0;
            ovra_bs_init(&t->out.bit_writer, t->out.bitstream, t->out.i_bitstream_size);
        }
    else
    {
        h->out.i_nal_count = 0;
        ovra_bs_init(&h->out.bit_writer, h->out.bitstream, h->out.i_bitstream_size);
    }
    int i_overhead = 5;
    ovra_bitstream_t *s = &h->out.bit_writer;

    if (h->param.b_aud)
    {
        int pic_type = i_slice_type == OVRA_SLICE_TYPE_I ? 0 : i_slice_type == OVRA_SLICE_TYPE_P ? 1 : 2;
        ovra_encoder_nal_start(h, 9, 0);
        ovra_bs_write(s, 3, pic_type);
        ovra_bs_rbsp_trailing(s);
        ovra_bs_flush(s);
        if (ovra_encoder_nal_end(h))
            return frame_lost(h, -1);
        i_overhead += header_overhead(h, &h->out.nal_units[h->out.i_nal_count - 1], h->out.i_nal_count == 1);
    }

    h->i_slice_nal_type = i_nal_type;
    h->i_slice_nal_priority = i_nal_ref_idc;

    if (h->param.b_intra_refresh && i_slice_type == OVRA_SLICE_TYPE_P)
    {
        float increment = OVRA_MAX((float)(h->sps->i_mb_width - 1) / h->param.i_keyint, 1.0f);
        ovra_frame_t *ref = h->ref_list0[0];
        float pos = is_intra_type(ref->i_type) ? 0.0f : ref->f_refresh_pos;
        if (pos + 0.5f >= (int)(increment * h->param.i_keyint))
        {
            pos = 0;
            h->fenc->b_keyframe = 1;
        }
        h->fenc->i_refresh_first_col = (int)(pos + 0.5f);
        pos += increment * ((h->fdec->i_poc - ref->i_poc) / 2);
        h->fenc->i_refresh_last_col = (int)(pos + 0.5f);
        h->fenc->f_refresh_pos = h->fdec->f_refresh_pos = pos;
    }

    if (h->fenc->b_keyframe)
    {
        if (h->param.b_repeat_headers)
        {
            ovra_encoder_nal_start(h, 7, 3);
            ovra_sps_write(s, h->sps);
            if (ovra_encoder_nal_end(h))
                return frame_lost(h, -1);
            i_overhead += header_overhead(h, &h->out.nal_units[h->out.i_nal_count - 1], h->out.i_nal_count == 1);

            ovra_encoder_nal_start(h, 8, 3);
            ovra_pps_write(s, h->pps);
            if (ovra_encoder_nal_end(h))
                return frame_lost(h, -1);
            i_overhead += header_overhead(h, &h->out.nal_units[h->out.i_nal_count - 1], h->out.i_nal_count == 1);

            if (h->fenc->i_input_number == 0)
            {
                ovra_encoder_nal_start(h, 6, 0);
                if (ovra_sei_write_version(h, s))
                    return frame_lost(h, -1);
                if (ovra_encoder_nal_end(h))
                    return frame_lost(h, -1);
                i_overhead += header_overhead(h, &h->out.nal_units[h->out.i_nal_count - 1],
                                              h->out.i_nal_count == 1);
            }
        }

        if (h->fenc->i_type != OVRA_TYPE_IDR)
        {
            int i_recovery_frame_cnt = OVRA_MIN(h->param.i_keyint, h->sps->i_mb_width - 1) + h->param.i_bframes;
            ovra_encoder_nal_start(h, 6, 0);
            ovra_sei_write_recovery_point(h, s, i_recovery_frame_cnt);
            if (ovra_encoder_nal_end(h))
                return frame_lost(h, -1);
            i_overhead += header_overhead(h, &h->out.nal_units[h->out.i_nal_count - 1], h->out.i_nal_count == 1);
        }
    }

    if (h->sps->vui.b_pic_struct_present || h->sps->vui.b_nal_hrd_parameters_present)
    {
        ovra_encoder_nal_start(h, 6, 0);
        ovra_sei_write_picture_timing(h, s);
        if (ovra_encoder_nal_end(h))
            return frame_lost(h, -1);
        i_overhead += header_overhead(h, &h->out.nal_units[h->out.i_nal_count - 1], h->out.i_nal_count == 1);
    }

    ovra_ratecontrol_frame_start(h, h->fenc->i_qp_plus1, i_overhead * 8);
    int i_global_qp = ovra_ratecontrol_frame_qp(h);
    pic_out->i_qpplus1 = h->fdec->i_qp_plus1 = i_global_qp + 1;

    /* a pass that reads statistics orders list 0 by the first pass's use */
    if (h->param.rc.b_stat_read && i_slice_type != OVRA_SLICE_TYPE_I && h->i_ref0 > 1)
    {
        ovra_ratecontrol_stats_ref_order(h);
        h->b_reorder_needed[0] = list_out_of_order(h->ref_list0, h->i_ref0, i_slice_type == OVRA_SLICE_TYPE_B);
    }

    if (h->i_ref0)
        h->fdec->i_poc_first_ref0 = h->ref_list0[0]->i_poc;
    if (i_slice_type == OVRA_SLICE_TYPE_B)
        ovra_mb_bipred_init(h);

    for (int i = 0; i < h->i_ref0; i++)
        h->fenc->weighted_luma[i] = h->ref_list0[i]->hpel[0];
    h->fenc->i_weighted_lines = 0;
    for (int i = 0; i < (h->i_ref0 << h->sh.b_mbaff) && i < 32; i++)
        for (int p = 0; p < 3; p++)
            h->sh.weight[i][p].weightfn = NULL;

    if (i_slice_type == OVRA_SLICE_TYPE_P && h->param.analyse.i_weightp > 0)
    {
        int i_denom = -1;
        h->sh.weight[0][1].weightfn = h->sh.weight[0][2].weightfn = NULL;
        h->sh.weight[0][1].i_denom = h->sh.weight[0][2].i_denom = 0;
        int i_plane_buf = 0;
        for (int j = 0; j < h->i_ref0; j++)
        {
            if (!h->fenc->weights[j][0].weightfn)
                continue;
            h->sh.weight[j][0] = h->fenc->weights[j][0];
            if (h->sh.weight[j][0].i_scale == 1 << h->sh.weight[j][0].i_denom && !h->sh.weight[j][0].i_offset)
            {
                h->sh.weight[j][0].weightfn = NULL;
                continue;
            }
            if (i_denom < 0)
            {
                i_denom = h->sh.weight[j][0].i_denom;
                ovra_assert(ovra_clip3(i_denom, 0, 7) == i_denom);
            }
            ovra_assert(h->sh.weight[j][0].i_denom == i_denom);
            ovra_assert(ovra_clip3(h->sh.weight[j][0].i_scale, 0, 127) == h->sh.weight[j][0].i_scale);
            ovra_assert(ovra_clip3(h->sh.weight[j][0].i_offset, -128, 127) == h->sh.weight[j][0].i_offset);

            int i_padv = 32 << h->param.b_interlaced;
            int i_stride = h->ref_list0[j]->i_stride[0];
            h->fenc->weighted_luma[j] = h->mb.weighted_plane_buf[i_plane_buf++] + i_stride * i_padv + 32;
            if (h->param.i_threads == 1)
            {
                int i_lines = h->ref_list0[j]->i_lines[0] + 2 * i_padv;
                ovra_weight_plane(h, h->fenc->weighted_luma[j] - i_stride * i_padv - 32, i_stride,
                                  h->ref_list0[j]->hpel[0] - i_stride * i_padv - 32, i_stride,
                                  h->ref_list0[j]->i_width[0] + 64, i_lines, &h->sh.weight[j][0]);
                h->fenc->i_weighted_lines = i_lines;
            }
        }
        h->sh.weight[0][0].i_denom = i_denom < 0 ? 0 : i_denom;
    }

    if (i_nal_type == 5)
    {
        ovra_encoder_slice_header_init(h, &h->sh, h->sps, h->pps, h->i_idr_pic_id, h->i_frame_num, i_global_qp);
        h->i_idr_pic_id = (h->i_idr_pic_id + 1) % 65536;
    }
    else
    {
        ovra_encoder_slice_header_init(h, &h->sh, h->sps, h->pps, -1, h->i_frame_num, i_global_qp);
        h->sh.i_num_ref_idx_l0_active = OVRA_MAX(h->i_ref0, 1);
        h->sh.i_num_ref_idx_l1_active = OVRA_MAX(h->i_ref1, 1);
        if (h->sh.i_num_ref_idx_l0_active != h->pps->i_num_ref_idx_l0_default_active ||
            (i_slice_type == OVRA_SLICE_TYPE_B &&
             h->sh.i_num_ref_idx_l1_active != h->pps->i_num_ref_idx_l1_default_active))
            h->sh.b_num_ref_idx_override = 1;
    }

    h->fdec->i_frame_num = h->sh.i_frame_num;
    if (h->sps->i_poc_type == 0)
    {
        h->sh.i_poc_lsb = h->fdec->i_poc;
        if (!h->param.b_interlaced)
            h->sh.i_delta_poc_bottom = 0;
        else if (h->param.b_tff)
            h->sh.i_delta_poc_bottom = 1;
        else
        {
            h->sh.i_delta_poc_bottom = -1;
            h->sh.i_poc_lsb = h->fdec->i_poc + 1;
        }
    }

    ovra_mb_frame_refs_init(h);
    if (i_nal_ref_idc > 0)
        h->i_frame_num++;

    h->i_band_first_row = 0;
    h->i_band_end_row = h->sps->i_mb_height;

    if (h->i_thread_frames > 1)
    {
        memcpy(h->handoff, (const uint8_t *)h + handoff_start, handoff_end - handoff_start);
        if (pthread_create(&h->thread_handle, NULL, slices_write_thread, h))
            return frame_lost(h, -1);
        atomic_set(&h->b_thread_running, 1);
    }
    else if (h->param.b_sliced_threads)
    {
        const int i_mb_width = h->sps->i_mb_width;
        const int i_rows = h->sps->i_mb_height >> h->param.b_interlaced;
        for (int i = 0; i < h->param.i_threads; i++)
        {
            ovra_encoder_t *t = h->thread[i];
            if (i > 0)
            {
                memcpy(&t->param, &h->param, sizeof(ovra_param_t));
                memcpy((uint8_t *)t + handoff_start, (const uint8_t *)h + handoff_start,
                       offsetof(ovra_encoder_t, rc) - handoff_start);
                own_parameter_sets(t);
                t->sh.sps = t->sps;
                t->sh.pps = t->pps;
            }
            int i_start = ((h->param.i_slices / 2 + i * i_rows) / h->param.i_threads) << h->param.b_interlaced;
            int i_end = ((h->param.i_slices / 2 + (i + 1) * i_rows) / h->param.i_threads) << h->param.b_interlaced;
            t->i_band_first_row = i_start;
            t->i_band_end_row = i_end;
            t->sh.i_first_mb = i_start * i_mb_width;
            t->sh.i_last_mb = i_end * i_mb_width - 1;
        }
        ovra_analyse_weight_ref_rows(h, (h->sps->i_mb_height + 1) * 16);
        ovra_ratecontrol_slices_distribute(h);

        int ret = 0;
        for (int i = 0; i < h->param.i_threads; i++)
        {
            if (pthread_create(&h->thread[i]->thread_handle, NULL, slices_write_thread, h->thread[i]))
            {
                ret = -1;
                break;
            }
            atomic_set(&h->thread[i]->b_thread_running, 1);
        }
        /* every started thread is joined, whatever the others did */
        for (int i = 0; i < h->param.i_threads; i++)
            if (atomic_get(&h->thread[i]->b_thread_running))
            {
                pthread_join(h->thread[i]->thread_handle, NULL);
                atomic_set(&h->thread[i]->b_thread_running, 0);
                ret |= h->thread[i]->i_thread_result;
            }
        if (ret)
            return frame_lost(h, -1);
        /* every slice context denoises with the statistics of its own band;
         * the first one's are renewed at frame end */
        for (int i = 1; i < h->param.i_threads; i++)
            ovra_mb_noise_reduction_update(h->thread[i]);

        for (int y = 0; y <= h->sps->i_mb_height; y++)
            ovra_encoder_filter_row(h, y);
        ovra_ratecontrol_slices_merge(h);

        for (int i = 1; i < h->param.i_threads; i++)
        {
            ovra_encoder_t *t = h->thread[i];
            for (int j = 0; j < t->out.i_nal_count; j++)
            {
                h->out.nal_units[h->out.i_nal_count] = t->out.nal_units[j];
                h->out.i_nal_count++;
                if (ovra_encoder_nal_array_grow(h))
                    return frame_lost(h, -1);
            }
            /* the integer counts, everything before the quality sums */
            int *dst = (int *)&h->stats.frame_stats;
            const int *src = (const int *)&t->stats.frame_stats;
            for (size_t k = 0; k < offsetof(ovra_frame_stats_t, i_ssd) / sizeof(int); k++)
                dst[k] += src[k];
        }
    }
    else if (ovra_encoder_slices_write(h))
        return frame_lost(h, -1);

    return ovra_encoder_frame_end(thread_oldest, thread_current, pp_nal, pi_nal, pic_out);
}

/* ==== frame end ============================================================= */

int64_t ovra_encoder_dts(ovra_encoder_t *h, ovra_encoder_t *current, int n, int64_t coded_pts)
{
    const int m = h->i_dts_compress_multiplier;
    const int L = h->frames.i_dts_lag;
    if (!L)
        return coded_pts;
    int64_t dts;
    if (n > L)
        dts = current->frames.dts_ring[(n - L) % L];
    else if (m == 1)
        dts = coded_pts - h->frames.i_dts_lag_pts;
    else
    {
        if (n == 1)
            current->frames.i_dts_first_step = m * coded_pts;
        dts = n * current->frames.i_dts_first_step / m;
    }
    current->frames.dts_ring[n % L] = m * coded_pts;
    return dts;
}

void ovra_encoder_dump_frame(ovra_encoder_t *h)
{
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
    int f;
    if (!max_size || filler <= max_size)
        f = filler - o;
    else
        f = max_size - o - OVRA_MAX(o - (filler - max_size), 0);
    /* a size limit below the unit overhead leaves nothing to fill */
    return OVRA_MAX(f, 0);
}

int ovra_encoder_frame_end(ovra_encoder_t *h, ovra_encoder_t *current, ovra_nal_t **pp_nal, int *pi_nal,
                           ovra_picture_t *pic_out)
{
    char psz_message[80];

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

    if (h->fenc->b_keyframe && h->sps->vui.b_nal_hrd_parameters_present)
    {
        h->initial_cpb_removal_delay = ovra_ratecontrol_cpb_fullness(h);
        ovra_encoder_nal_start(h, 6, 0);
        ovra_sei_write_buffering_period(h, &h->out.bit_writer);
        if (ovra_encoder_nal_end(h))
            return frame_lost(h, -1);
        /* in front of the first unit that is not an AUD, SPS or PPS */
        int i = 0;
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
    if (ratecontrol_end(h, frame_size * 8, &filler) < 0)
        return frame_lost(h, -1);
    for (int i = 0; i < 4; i++)
        pic_out->hrd_timing[i] = h->fenc->hrd_times[i];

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
    h->fenc = NULL;

    *pi_nal = h->out.i_nal_count;
    *pp_nal = h->out.nal_units;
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

    if (h != h->thread[0])
        memcpy(&h->thread[0]->stats.run_stats, &h->stats.run_stats, sizeof(ovra_run_stats_t));
    if (current != h && current != h->thread[0])
        memcpy(&current->stats.run_stats, &h->stats.run_stats, sizeof(ovra_run_stats_t));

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

/* ==== slice header ========================================================== */

void ovra_encoder_slice_header_init(ovra_encoder_t *h, ovra_slice_header_t *sh, ovra_sps_t *sps, ovra_pps_t *pps,
                                    int i_idr_pic_id, int i_frame_num, int i_qp)
{
    const ovra_param_t *param = &h->param;

    sh->sps = sps;
    sh->pps = pps;
    sh->i_first_mb = 0;
    sh->i_last_mb = h->mb.i_mb_count - 1;
    sh->i_pps_id = pps->i_id;
    sh->i_frame_num = i_frame_num;
    sh->b_mbaff = param->b_interlaced;
    sh->b_field_pic = 0;
    sh->b_bottom_field = 0;
    sh->i_idr_pic_id = i_idr_pic_id;
    sh->i_poc_lsb = 0;
    sh->i_delta_poc_bottom = 0;
    sh->i_delta_poc[0] = sh->i_delta_poc[1] = 0;
    sh->i_redundant_pic_cnt = 0;

    h->mb.b_direct_auto = param->analyse.i_direct == OVRA_DIRECT_AUTO && param->i_bframes &&
                          (param->rc.b_stat_write || !param->rc.b_stat_read);

    if (sh->i_type == OVRA_SLICE_TYPE_B && !h->mb.b_direct_from_stats)
    {
        if (h->ref_list1[0]->i_poc_first_ref0 != h->ref_list0[0]->i_poc)
        {
            h->mb.b_direct_auto = 0;
            sh->b_direct_spatial = 1;
        }
        else if (h->mb.b_direct_auto)
            sh->b_direct_spatial = h->stats.run_stats.i_direct_score[1] > h->stats.run_stats.i_direct_score[0];
        else
            sh->b_direct_spatial = param->analyse.i_direct == OVRA_DIRECT_SPATIAL;
    }

    sh->b_num_ref_idx_override = 0;
    sh->i_num_ref_idx_l0_active = 1;
    sh->i_num_ref_idx_l1_active = 1;

    sh->b_ref_pic_list_reordering_l0 = h->b_reorder_needed[0];
    sh->b_ref_pic_list_reordering_l1 = h->b_reorder_needed[1];
    if (sh->b_ref_pic_list_reordering_l0)
    {
        int pred_frame_num = i_frame_num;
        for (int i = 0; i < h->i_ref0; i++)
        {
            int diff = h->ref_list0[i]->i_frame_num - pred_frame_num;
            if (!diff)
                ovra_log(h, OVRA_LOG_ERROR, "diff frame num == 0\n");
            sh->ref_pic_list_order[0][i].idc = diff > 0;
            sh->ref_pic_list_order[0][i].arg = abs(diff) - 1;
            pred_frame_num = h->ref_list0[i]->i_frame_num;
        }
    }

    sh->i_cabac_init_idc = param->i_cabac_idc;
    sh->i_qp = i_qp;
    sh->i_qp_delta = i_qp - pps->i_pic_init_qp;
    sh->b_sp_for_switch = 0;
    sh->i_qs_delta = 0;

    int deblock_thresh = i_qp + 2 * OVRA_MIN(param->i_deblock_alpha, param->i_deblock_beta);
    sh->i_disable_deblock = param->b_deblock && (deblock_thresh > 15 || h->mb.b_mb_qp_varies) ? 0 : 1;
    sh->i_alpha_c0_offset = param->i_deblock_alpha * 2;
    sh->i_beta_offset = param->i_deblock_beta * 2;
}

/* ref_pic_list_reordering of one list: its flag, then the commands of its
 * active entries ended by idc 3 */
static void reordering_write(ovra_bitstream_t *s, const ovra_slice_header_t *sh, int i_list)
{
    const int b_reorder = i_list ? sh->b_ref_pic_list_reordering_l1 : sh->b_ref_pic_list_reordering_l0;
    const int i_active = i_list ? sh->i_num_ref_idx_l1_active : sh->i_num_ref_idx_l0_active;
    ovra_bs_write1(s, b_reorder);
    if (!b_reorder)
        return;
    for (int i = 0; i < i_active; i++)
    {
        ovra_bs_write_ue_big(s, sh->ref_pic_list_order[i_list][i].idc);
        ovra_bs_write_ue_big(s, sh->ref_pic_list_order[i_list][i].arg);
    }
    ovra_bs_write_ue_big(s, 3);
}

void ovra_encoder_slice_header_write(ovra_bitstream_t *s, ovra_slice_header_t *sh, int i_nal_ref_idc)
{
    const ovra_sps_t *sps = sh->sps;
    const ovra_pps_t *pps = sh->pps;

    if (sh->b_mbaff)
    {
        ovra_assert(sh->i_first_mb % (2 * sps->i_mb_width) == 0);
        ovra_bs_write_ue_big(s, sh->i_first_mb >> 1);
    }
    else
        ovra_bs_write_ue_big(s, sh->i_first_mb);

    ovra_bs_write_ue_big(s, sh->i_type + 5);
    ovra_bs_write_ue_big(s, sh->i_pps_id);
    ovra_bs_write(s, sps->i_log2_max_frame_num, sh->i_frame_num & ((1 << sps->i_log2_max_frame_num) - 1));

    if (!sps->b_frame_mbs_only)
    {
        ovra_bs_write1(s, sh->b_field_pic);
        if (sh->b_field_pic)
            ovra_bs_write1(s, sh->b_bottom_field);
    }

    if (sh->i_idr_pic_id >= 0)
        ovra_bs_write_ue_big(s, sh->i_idr_pic_id);

    if (sps->i_poc_type == 0)
    {
        ovra_bs_write(s, sps->i_log2_max_poc_lsb, sh->i_poc_lsb & ((1 << sps->i_log2_max_poc_lsb) - 1));
        if (pps->b_pic_order && !sh->b_field_pic)
            ovra_bs_write_se(s, sh->i_delta_poc_bottom);
    }
    else if (sps->i_poc_type == 1 && !sps->b_delta_pic_order_always_zero)
    {
        ovra_bs_write_se(s, sh->i_delta_poc[0]);
        if (pps->b_pic_order && !sh->b_field_pic)
            ovra_bs_write_se(s, sh->i_delta_poc[1]);
    }

    if (pps->b_redundant_pic_cnt)
        ovra_bs_write_ue_big(s, sh->i_redundant_pic_cnt);

    if (sh->i_type == OVRA_SLICE_TYPE_B)
        ovra_bs_write1(s, sh->b_direct_spatial);

    if (sh->i_type == OVRA_SLICE_TYPE_P || sh->i_type == OVRA_SLICE_TYPE_B)
    {
        ovra_bs_write1(s, sh->b_num_ref_idx_override);
        if (sh->b_num_ref_idx_override)
        {
            ovra_bs_write_ue_big(s, sh->i_num_ref_idx_l0_active - 1);
            if (sh->i_type == OVRA_SLICE_TYPE_B)
                ovra_bs_write_ue_big(s, sh->i_num_ref_idx_l1_active - 1);
        }
    }

    if (sh->i_type != OVRA_SLICE_TYPE_I)
        reordering_write(s, sh, 0);
    if (sh->i_type == OVRA_SLICE_TYPE_B)
        reordering_write(s, sh, 1);

    if (pps->b_weighted_pred && sh->i_type == OVRA_SLICE_TYPE_P)
    {
        ovra_bs_write_ue_big(s, sh->weight[0][0].i_denom);
        ovra_bs_write_ue_big(s, sh->weight[0][1].i_denom);
        for (int i = 0; i < sh->i_num_ref_idx_l0_active; i++)
        {
            int b_luma = !!sh->weight[i][0].weightfn;
            int b_chroma = sh->weight[i][1].weightfn || sh->weight[i][2].weightfn;
            ovra_bs_write1(s, b_luma);
            if (b_luma)
            {
                ovra_bs_write_se(s, sh->weight[i][0].i_scale);
                ovra_bs_write_se(s, sh->weight[i][0].i_offset);
            }
            ovra_bs_write1(s, b_chroma);
            if (b_chroma)
                for (int j = 1; j < 3; j++)
                {
                    ovra_bs_write_se(s, sh->weight[i][j].i_scale);
                    ovra_bs_write_se(s, sh->weight[i][j].i_offset);
                }
        }
    }

    if (i_nal_ref_idc != 0)
    {
        if (sh->i_idr_pic_id >= 0)
        {
            ovra_bs_write1(s, 0);   /* no_output_of_prior_pics_flag */
            ovra_bs_write1(s, 0);   /* long_term_reference_flag */
        }
        else
        {
            ovra_bs_write1(s, sh->i_mmco_count > 0);
            if (sh->i_mmco_count > 0)
            {
                for (int i = 0; i < sh->i_mmco_count; i++)
                {
                    ovra_bs_write_ue_big(s, 1);
                    ovra_bs_write_ue_big(s, sh->mmco[i].i_difference_of_pic_nums - 1);
                }
                ovra_bs_write_ue_big(s, 0);
            }
        }
    }

    if (pps->b_cabac && sh->i_type != OVRA_SLICE_TYPE_I)
        ovra_bs_write_ue_big(s, sh->i_cabac_init_idc);

    ovra_bs_write_se(s, sh->i_qp_delta);

    if (pps->b_deblocking_filter_control)
    {
        ovra_bs_write_ue_big(s, sh->i_disable_deblock);
        if (sh->i_disable_deblock != 1)
        {
            ovra_bs_write_se(s, sh->i_alpha_c0_offset >> 1);
            ovra_bs_write_se(s, sh->i_beta_offset >> 1);
        }
    }
}

/* ==== row filter ============================================================ */

void ovra_encoder_filter_row(ovra_encoder_t *h, int mb_y)
{
    const int b_mbaff = h->sh.b_mbaff;
    if (b_mbaff && (mb_y & 1))
        return;
    const int first = mb_y - (1 << b_mbaff);
    if (first < 0)
        return;
    const int i_mb_height = h->sps->i_mb_height;
    const int b_last = mb_y == i_mb_height;
    ovra_frame_t *fdec = h->fdec;

    /* the unfiltered bottom line(s) of the finished row serve the intra
     * prediction of the next one */
    if (!b_last && !h->param.b_sliced_threads)
        for (int i = 0; i <= b_mbaff; i++)
            for (int p = 0; p < 3; p++)
            {
                int i_line = p ? 8 * mb_y - 1 - b_mbaff + i : 16 * mb_y - 1 - b_mbaff + i;
                memcpy(h->mb.intra_top_rows[i][p], fdec->plane[p] + (intptr_t)i_line * fdec->i_stride[p],
                       (size_t)fdec->i_width[p]);
            }

    if (!h->sh.i_disable_deblock && (fdec->b_reference || h->param.psz_dump_yuv))
        for (int y = first; y < mb_y; y += 1 << b_mbaff)
            ovra_frame_deblock_row(h, y);

    if (fdec->b_reference)
    {
        for (int y = first; y < mb_y; y++)
        {
            /* with field pairs the even row does the work for both */
            int b_end = b_last && (y | b_mbaff) == mb_y - 1;
            ovra_frame_extend_border_row(h, fdec, y, b_end);
            if (h->param.analyse.i_subme > 0)
            {
                ovra_frame_filter(h, fdec, y, b_end);
                ovra_frame_extend_border_hpel(h, fdec, y, b_end);
            }
        }
        if (h->i_thread_frames > 1)
            ovra_frame_publish_lines(fdec, b_last ? 16 * i_mb_height + 10000 : 16 * mb_y - 24 - 24 * b_mbaff);
    }

    const int min_y = first == 0 ? 0 : 16 * first - 8;
    const int max_y = b_last ? h->param.i_height : 16 * mb_y - 8;
    if (max_y <= min_y)
        return;
    ovra_frame_t *fenc = h->fenc;
    if (h->param.analyse.b_psnr)
        for (int p = 0; p < 3; p++)
        {
            int s = p ? 1 : 0;
            int y0 = min_y >> s, y1 = max_y >> s;
            h->stats.frame_stats.i_ssd[p] += (int64_t)ovra_pixel_ssd_wxh(
                &h->pixel, fdec->plane[p] + (intptr_t)y0 * fdec->i_stride[p], fdec->i_stride[p],
                fenc->plane[p] + (intptr_t)y0 * fenc->i_stride[p], fenc->i_stride[p], h->param.i_width >> s,
                y1 - y0);
        }
    if (h->param.analyse.b_ssim)
    {
        ovra_cpu_emms();
        int y0 = first == 0 ? 2 : min_y - 6;
        int i_lines = max_y - y0;
        if (i_lines > 0)
            h->stats.frame_stats.f_ssim += ovra_pixel_ssim_wxh(
                &h->pixel, fdec->plane[0] + 2 + (intptr_t)y0 * fdec->i_stride[0], fdec->i_stride[0],
                fenc->plane[0] + 2 + (intptr_t)y0 * fenc->i_stride[0], fenc->i_stride[0], h->param.i_width - 2,
                i_lines, h->scratch_buffer);
    }
}

/* ==== slices ================================================================ */

int ovra_encoder_bitstream_grow(ovra_encoder_t *h)
{
    if (h->out.i_bitstream_size > INT32_MAX - 100000)
        return -1;
    const int i_size = h->out.i_bitstream_size + 100000;
    uint8_t *buf = (uint8_t *)ovra_malloc(i_size);
    if (!buf)
        return -1;
    uint8_t *old = h->out.bitstream;
    intptr_t delta = buf - old;
    h->mc.memcpy_aligned(buf, old, (size_t)(h->out.i_bitstream_size & ~15));
    h->out.bit_writer.p_start += delta;
    h->out.bit_writer.p += delta;
    h->out.bit_writer.p_end = buf + i_size;
    h->cabac.p_start += delta;
    h->cabac.p += delta;
    h->cabac.p_end = buf + i_size;
    for (int i = 0; i <= h->out.i_nal_count; i++)
        h->out.nal_units[i].p_payload += delta;
    ovra_free(old);
    h->out.bitstream = buf;
    h->out.i_bitstream_size = i_size;
    return 0;
}

static void bs_write_ue(ovra_bitstream_t *s, int v)
{
    ovra_bs_write_ue_big(s, (unsigned)v);
}

static void count_mb_stats(ovra_encoder_t *h)
{
    ovra_frame_stats_t *fs = &h->stats.frame_stats;
    const int i_type = h->mb.i_type;
    fs->i_mb_count[i_type]++;

    if (!OVRA_MB_IS_INTRA(i_type) && i_type != OVRA_MB_P_SKIP && i_type != OVRA_MB_B_SKIP &&
        i_type != OVRA_MB_B_DIRECT)
    {
        if (h->mb.i_partition == OVRA_PART_8X8)
            for (int i = 0; i < 4; i++)
                fs->i_mb_partition[h->mb.i_sub_partition[i]]++;
        else
            fs->i_mb_partition[h->mb.i_partition] += 4;
        if (h->param.i_frameref > 1)
            for (int l = 0; l <= (h->sh.i_type == OVRA_SLICE_TYPE_B); l++)
                for (int i = 0; i < 4; i++)
                {
                    int i_ref = h->mb.cache.ref[l][OVRA_CACHE_INDEX[4 * i]];
                    if (i_ref >= 0)
                        fs->i_mb_count_ref[l][i_ref]++;
                }
    }

    if (h->param.i_log_level >= OVRA_LOG_INFO)
    {
        const int b_intra = OVRA_MB_IS_INTRA(i_type);
        if (h->mb.i_cbp_luma || h->mb.i_cbp_chroma)
        {
            fs->i_mb_cbp[!b_intra] += __builtin_popcount(h->mb.i_cbp_luma & 15);
            fs->i_mb_cbp[2 + !b_intra] += h->mb.i_cbp_chroma > 0;
            fs->i_mb_cbp[4 + !b_intra] += h->mb.i_cbp_chroma == 2;
        }
        if (!b_intra && h->mb.i_cbp_luma)
        {
            fs->i_mb_count_8x8dct[0]++;
            fs->i_mb_count_8x8dct[1] += h->mb.b_transform_8x8;
        }
        if (i_type == OVRA_MB_I_16X16)
            fs->i_mb_pred_mode[0][h->mb.i_i16x16_mode]++;
        else if (i_type == OVRA_MB_I_8X8)
            for (int i = 0; i < 4; i++)
                fs->i_mb_pred_mode[1][h->mb.cache.intra4x4_pred_mode[OVRA_CACHE_INDEX[4 * i]]]++;
        else if (i_type == OVRA_MB_I_4X4)
            for (int i = 0; i < 16; i++)
                fs->i_mb_pred_mode[2][h->mb.cache.intra4x4_pred_mode[OVRA_CACHE_INDEX[i]]]++;
    }
}

int ovra_encoder_slice_write(ovra_encoder_t *h)
{
    ovra_bitstream_t *s = &h->out.bit_writer;
    const int b_cabac = h->param.b_cabac;
    const int b_mbaff = h->sh.b_mbaff;
    const int i_mb_width = h->sps->i_mb_width;

    const int overhead = h->param.b_annexb && h->out.i_nal_count ? 7 : 8;
    const int64_t size_limit = h->param.i_slice_max_size > 0 ? (int64_t)(h->param.i_slice_max_size - overhead) * 8 : -1;
    const int64_t slice_start = ovra_bs_pos(s);

    ovra_bs_realign(s);
    ovra_encoder_nal_start(h, h->i_slice_nal_type, h->i_slice_nal_priority);
    ovra_mb_thread_init(h);

    if (h->sh.i_first_mb != i_mb_width * h->i_band_first_row)
    {
        h->sh.i_qp = h->mb.i_last_qp;
        h->sh.i_qp_delta = h->sh.i_qp - h->pps->i_pic_init_qp;
    }

    ovra_encoder_slice_header_write(s, &h->sh, h->i_slice_nal_priority);
    if (b_cabac)
    {
        ovra_bs_align_1(s);
        ovra_bs_flush(s);
        ovra_cabac_context_init(&h->cabac, h->sh.i_type, h->sh.i_qp, h->sh.i_cabac_init_idc);
        ovra_cabac_encode_init(&h->cabac, s->p, s->p_end);
    }

    h->mb.i_last_qp = h->sh.i_qp;
    h->mb.i_last_dqp = 0;
    int i_skip = 0;
    int mb_x = h->sh.i_first_mb % i_mb_width;
    int mb_y = h->sh.i_first_mb / i_mb_width;

    /* entropy state to go back to when a macroblock overflows the slice */
    ovra_bitstream_t bs_saved;
    int i_skip_saved = 0;
    ovra_cabac_t cabac_saved;
    uint8_t cabac_prev_byte = 0;

    auto total_bits = [&]() -> int64_t {
        int64_t bits = ovra_bs_pos(s);
        if (b_cabac)
            bits += (int64_t)(h->cabac.p - h->cabac.p_start + h->cabac.i_bytes_outstanding) * 8 +
                    h->cabac.i_queue;
        return bits;
    };

    while (mb_y * i_mb_width + mb_x <= h->sh.i_last_mb)
    {
        const int mb_xy = mb_y * i_mb_width + mb_x;
        if (size_limit >= 0)
        {
            if (b_cabac)
            {
                memcpy((void *)&cabac_saved, &h->cabac, offsetof(ovra_cabac_t, f8_bits_encoded));
                cabac_prev_byte = h->cabac.p[-1];
            }
            else
            {
                bs_saved = *s;
                i_skip_saved = i_skip;
            }
        }

        if (mb_x == 0 && !h->mb.b_reencode && !h->param.b_sliced_threads)
            ovra_encoder_filter_row(h, mb_y);

        ovra_mb_cache_load(h, mb_x, mb_y);
        ovra_mb_analyse(h);
        ovra_mb_encode(h);

        if (s->p_end - s->p < 2500 || (b_cabac && h->cabac.p_end - h->cabac.p < 2500))
            if (ovra_encoder_bitstream_grow(h) < 0)
                return -1;

        const int64_t bits_before = total_bits();
        const int b_skip = h->mb.i_type == OVRA_MB_P_SKIP || h->mb.i_type == OVRA_MB_B_SKIP;
        if (b_cabac)
        {
            if (mb_xy > h->sh.i_first_mb && !(b_mbaff && (mb_y & 1)))
                ovra_cabac_encode_terminate(&h->cabac);
            if (b_skip)
                ovra_cabac_write_skip(h, 1);
            else
            {
                if (h->sh.i_type != OVRA_SLICE_TYPE_I)
                    ovra_cabac_write_skip(h, 0);
                ovra_cabac_write_mb(h, &h->cabac);
            }
        }
        else
        {
            if (b_skip)
                i_skip++;
            else
            {
                if (h->sh.i_type != OVRA_SLICE_TYPE_I)
                {
                    bs_write_ue(s, i_skip);
                    i_skip = 0;
                }
                ovra_cavlc_write_mb(h);
            }
        }
        const int64_t bits_after = total_bits();

        if (size_limit >= 0 && !h->mb.b_reencode)
        {
            if (bits_after - slice_start > size_limit)
            {
                if (mb_xy != h->sh.i_first_mb)
                {
                    if (b_cabac)
                    {
                        memcpy((void *)&h->cabac, &cabac_saved, offsetof(ovra_cabac_t, f8_bits_encoded));
                        h->cabac.p[-1] = cabac_prev_byte;
                    }
                    else
                    {
                        *s = bs_saved;
                        i_skip = i_skip_saved;
                    }
                    h->mb.b_reencode = 1;
                    h->sh.i_last_mb = mb_xy - 1;
                    break;
                }
                h->sh.i_last_mb = mb_xy;
                h->mb.b_reencode = 0;
            }
            else
                h->mb.b_reencode = 0;
        }
        else
            h->mb.b_reencode = 0;

        ovra_mb_cache_save(h);
        count_mb_stats(h);
        ovra_ratecontrol_mb_done(h, (int)(bits_after - bits_before));

        if (!b_mbaff)
        {
            if (++mb_x == i_mb_width)
            {
                mb_x = 0;
                mb_y++;
            }
        }
        else if (!(mb_y & 1))
            mb_y++;
        else if (mb_x < i_mb_width - 1)
        {
            mb_x++;
            mb_y--;
        }
        else
        {
            mb_x = 0;
            mb_y++;
        }
    }

    if (b_cabac)
    {
        ovra_cabac_encode_flush(h, &h->cabac);
        s->p = h->cabac.p;
    }
    else
    {
        if (i_skip > 0)
            bs_write_ue(s, i_skip);
        ovra_bs_rbsp_trailing(s);
        ovra_bs_flush(s);
    }
    if (ovra_encoder_nal_end(h))
        return -1;

    if (h->sh.i_last_mb == h->mb.i_mb_count - 1)
    {
        h->stats.frame_stats.i_misc_bits = h->out.i_nal_count * 40 + (int)ovra_bs_pos(s) -
                                           h->stats.frame_stats.i_mv_bits - h->stats.frame_stats.i_tex_bits;
        if (!h->param.b_sliced_threads)
            ovra_encoder_filter_row(h, h->sps->i_mb_height);
    }
    return 0;
}

int ovra_encoder_slices_write(ovra_encoder_t *h)
{
    if (h->param.i_sync_lookahead)
        thread_lower_priority(10);
    if (h->param.cpu & OVRA_CPU_SSEMISALIGN)
        ovra_cpu_mask_misalign();

    h->mb.b_reencode = 0;
    memset(&h->stats.frame_stats, 0, sizeof(ovra_frame_stats_t));

    const int i_mb_width = h->sps->i_mb_width;
    const int i_rows = h->sps->i_mb_height >> h->param.b_interlaced;
    const int i_last = h->sh.i_last_mb;
    int i_slice = 0;
    int ret = 0;
    while (h->sh.i_first_mb <= i_last)
    {
        int i_end;
        if (h->param.i_slice_max_mbs)
            i_end = h->sh.i_first_mb + h->param.i_slice_max_mbs - 1;
        else if (h->param.i_slices && !h->param.b_sliced_threads)
        {
            i_slice++;
            i_end = ((h->param.i_slices / 2 + i_slice * i_rows) / h->param.i_slices) *
                        (i_mb_width << h->param.b_interlaced) - 1;
        }
        else
            i_end = i_last;
        h->sh.i_last_mb = OVRA_MIN(i_end, i_last);
        if (ovra_encoder_slice_write(h) < 0)
        {
            ret = -1;
            break;
        }
        h->sh.i_first_mb = h->sh.i_last_mb + 1;
    }

    /* a frame that failed still announces all its rows, so that no frame
     * thread waits on it for ever */
    if (ret < 0 && h->i_thread_frames > 1 && h->fdec->b_reference)
        ovra_frame_publish_lines(h->fdec, 16 * h->sps->i_mb_height + 10000);
    return ret;
}

/* ==== close ================================================================= */

void ovra_encoder_intra_stats_text(const int64_t *i_mb_count, double x, int b_pcm, char *buffer)
{
    int n = sprintf(buffer, "I16..4%s: %4.1f%% %4.1f%% %4.1f%%", b_pcm ? "..PCM" : "",
                    i_mb_count[OVRA_MB_I_16X16] / x, i_mb_count[OVRA_MB_I_8X8] / x, i_mb_count[OVRA_MB_I_4X4] / x);
    if (b_pcm)
        sprintf(buffer + n, " %4.1f%%", i_mb_count[OVRA_MB_I_PCM] / x);
}

static void print_run_stats(ovra_encoder_t *h)
{
    const ovra_run_stats_t *rs = &h->stats.run_stats;
    const ovra_param_t *p = &h->param;
    const int64_t i_mb_frame = h->mb.i_mb_count;
    const double luma = (double)p->i_width * p->i_height;
    static const char *const slice_names[5] = { "P", "B", "I", "SP", "SI" };
    static const int slice_order[5] = { OVRA_SLICE_TYPE_I, 4, OVRA_SLICE_TYPE_P, 3, OVRA_SLICE_TYPE_B };
    const ovra_encoder_t *last = h->i_thread_frames > 1 ? h->thread[h->i_phase] : h;
    const int i_count_i = rs->i_frame_count[OVRA_SLICE_TYPE_I];
    const int i_count_p = rs->i_frame_count[OVRA_SLICE_TYPE_P];
    const int i_count_b = rs->i_frame_count[OVRA_SLICE_TYPE_B];
    char buf[512];

    for (int k = 0; k < 5; k++)
    {
        int t = slice_order[k];
        int n = rs->i_frame_count[t];
        if (!n)
            continue;
        if (p->analyse.b_psnr)
            ovra_log(h, OVRA_LOG_INFO,
                     "frame %s:%-5d Avg QP:%5.2f  size:%6.0f  PSNR Mean Y:%5.2f U:%5.2f V:%5.2f Avg:%5.2f Global:%5.2f\n",
                     slice_names[t], n, rs->f_frame_qp[t] / n, (double)rs->i_frame_size[t] / n,
                     rs->f_psnr_mean_y[t] / n, rs->f_psnr_mean_u[t] / n, rs->f_psnr_mean_v[t] / n,
                     rs->f_psnr_average[t] / n, ovra_encoder_psnr((double)rs->i_ssd_global[t], n * luma * 3 / 2));
        else
            ovra_log(h, OVRA_LOG_INFO, "frame %s:%-5d Avg QP:%5.2f  size:%6.0f\n", slice_names[t], n,
                     rs->f_frame_qp[t] / n, (double)rs->i_frame_size[t] / n);
    }

    if (p->i_bframes && i_count_p)
    {
        int64_t den = 0;
        for (int k = 0; k <= p->i_bframes; k++)
            den += (int64_t)(k + 1) * rs->i_bframe_runs[k];
        size_t len = 0;
        buf[0] = 0;
        for (int k = 0; k <= p->i_bframes; k++)
            len += (size_t)snprintf(buf + len, sizeof(buf) - len, " %4.1f%%",
                                    den ? 100.0 * (k + 1) * rs->i_bframe_runs[k] / den : 0.0);
        ovra_log(h, OVRA_LOG_INFO, "consecutive B-frames:%s\n", buf);
    }

    const int b_pcm = rs->i_mb_count[OVRA_SLICE_TYPE_I][OVRA_MB_I_PCM] ||
                      rs->i_mb_count[OVRA_SLICE_TYPE_P][OVRA_MB_I_PCM] ||
                      rs->i_mb_count[OVRA_SLICE_TYPE_B][OVRA_MB_I_PCM];
    char intra[100];

    if (i_count_i)
    {
        ovra_encoder_intra_stats_text(rs->i_mb_count[OVRA_SLICE_TYPE_I], i_count_i * i_mb_frame * 0.01, b_pcm, intra);
        ovra_log(h, OVRA_LOG_INFO, "mb I  %s\n", intra);
    }
    if (i_count_p)
    {
        const double x = i_count_p * i_mb_frame * 0.01;
        const int64_t *part = rs->i_mb_partition[OVRA_SLICE_TYPE_P];
        ovra_encoder_intra_stats_text(rs->i_mb_count[OVRA_SLICE_TYPE_P], x, b_pcm, intra);
        ovra_log(h, OVRA_LOG_INFO,
                 "mb P  %s  P16..4: %4.1f%% %4.1f%% %4.1f%% %4.1f%% %4.1f%%    skip:%4.1f%%\n", intra,
                 part[OVRA_PART_16X16] / (x * 4), (part[OVRA_PART_16X8] + part[OVRA_PART_8X16]) / (x * 4),
                 (part[OVRA_PART_8X8] + part[OVRA_SUB_L0_8X8] + part[OVRA_SUB_L1_8X8] + part[OVRA_SUB_BI_8X8]) / (x * 4),
                 (part[OVRA_SUB_L0_8X4] + part[OVRA_SUB_L0_4X8] + part[OVRA_SUB_L1_8X4] + part[OVRA_SUB_L1_4X8] +
                  part[OVRA_SUB_BI_8X4] + part[OVRA_SUB_BI_4X8]) / (x * 4),
                 (part[OVRA_SUB_L0_4X4] + part[OVRA_SUB_L1_4X4] + part[OVRA_SUB_BI_4X4]) / (x * 4),
                 rs->i_mb_count[OVRA_SLICE_TYPE_P][OVRA_MB_P_SKIP] / x);
    }
    if (i_count_b)
    {
        const double x = i_count_b * i_mb_frame * 0.01;
        const int64_t *part = rs->i_mb_partition[OVRA_SLICE_TYPE_B];
        const int64_t *cnt = rs->i_mb_count[OVRA_SLICE_TYPE_B];
        /* per direction: list 0, list 1, both */
        int64_t dir[3] = { 0, 0, 0 };
        for (int t = OVRA_MB_B_L0_L0; t <= OVRA_MB_B_BI_BI; t++)
        {
            int k = t - OVRA_MB_B_L0_L0;
            dir[k / 3] += 2 * cnt[t];
            dir[k % 3] += 2 * cnt[t];
        }
        dir[0] += part[OVRA_SUB_L0_8X8];
        dir[1] += part[OVRA_SUB_L1_8X8];
        dir[2] += part[OVRA_SUB_BI_8X8];
        double sum = (double)(dir[0] + dir[1] + dir[2]);
        ovra_encoder_intra_stats_text(cnt, x, b_pcm, intra);
        ovra_log(h, OVRA_LOG_INFO,
                 "mb B  %s  B16..8: %4.1f%% %4.1f%% %4.1f%%  direct:%4.1f%%  skip:%4.1f%%  L0:%4.1f%% L1:%4.1f%% BI:%4.1f%%\n",
                 intra, part[OVRA_PART_16X16] / (x * 4), (part[OVRA_PART_16X8] + part[OVRA_PART_8X16]) / (x * 4),
                 (part[OVRA_PART_8X8] + part[OVRA_SUB_L0_8X8] + part[OVRA_SUB_L1_8X8] + part[OVRA_SUB_BI_8X8]) / (x * 4),
                 (cnt[OVRA_MB_B_DIRECT] + (part[OVRA_SUB_DIRECT_8X8] + 2) / 4) / x, cnt[OVRA_MB_B_SKIP] / x,
                 sum ? 100.0 * dir[0] / sum : 0.0, sum ? 100.0 * dir[1] / sum : 0.0, sum ? 100.0 * dir[2] / sum : 0.0);
    }

    ovra_ratecontrol_print_summary(h);

    const int i_count = i_count_i + i_count_p + i_count_b;
    if (!i_count)
        return;

    int64_t i_size = rs->i_frame_size[OVRA_SLICE_TYPE_I] + rs->i_frame_size[OVRA_SLICE_TYPE_P] +
                     rs->i_frame_size[OVRA_SLICE_TYPE_B];
    float f_bitrate;
    if (i_count == 1)
        f_bitrate = (float)p->i_fps_num / p->i_fps_den * 0.008f * (float)i_size;
    else
    {
        float f_duration = (float)(2 * last->frames.i_max_pts - last->frames.i_prev_max_pts) *
                           h->i_dts_compress_multiplier * p->i_timebase_num / p->i_timebase_den;
        f_bitrate = (float)i_size / f_duration * 0.008f;
    }

    int64_t intra_all[4] = { 0, 0, 0, 0 };
    for (int t = 0; t < 3; t++)
        for (int k = 0; k < 4; k++)
            intra_all[k] += rs->i_mb_count[t][k];

    if (h->pps->b_transform_8x8_mode)
    {
        char inter8[40] = "";
        if (rs->i_mb_count_8x8dct[0])
            snprintf(inter8, sizeof(inter8), " inter:%.1f%%", 100.0 * rs->i_mb_count_8x8dct[1] / rs->i_mb_count_8x8dct[0]);
        int64_t i_intra = intra_all[OVRA_MB_I_4X4] + intra_all[OVRA_MB_I_8X8] + intra_all[OVRA_MB_I_16X16];
        ovra_log(h, OVRA_LOG_INFO, "8x8 transform intra:%.1f%%%s\n",
                 i_intra ? 100.0 * intra_all[OVRA_MB_I_8X8] / i_intra : 0.0, inter8);
    }

    if ((p->analyse.i_direct == OVRA_DIRECT_AUTO || (rs->i_direct_frames[0] && rs->i_direct_frames[1])) && i_count_b)
        ovra_log(h, OVRA_LOG_INFO, "direct mvs  spatial:%.1f%% temporal:%.1f%%\n",
                 100.0 * rs->i_direct_frames[1] / i_count_b, 100.0 * rs->i_direct_frames[0] / i_count_b);

    {
        int64_t i_intra = intra_all[0] + intra_all[1] + intra_all[2] + intra_all[3];
        int64_t i_inter = (int64_t)i_count * i_mb_frame - i_intra;
        char inter_text[60] = "";
        if (i_inter > 0)
            snprintf(inter_text, sizeof(inter_text), " inter: %.1f%% %.1f%% %.1f%%",
                     100.0 * rs->i_mb_cbp[1] / (4 * i_inter), 100.0 * rs->i_mb_cbp[3] / i_inter,
                     100.0 * rs->i_mb_cbp[5] / i_inter);
        if (i_intra > 0)
            ovra_log(h, OVRA_LOG_INFO, "coded y,uvDC,uvAC intra: %.1f%% %.1f%% %.1f%%%s\n",
                     100.0 * rs->i_mb_cbp[0] / (4 * i_intra), 100.0 * rs->i_mb_cbp[2] / i_intra,
                     100.0 * rs->i_mb_cbp[4] / i_intra, inter_text);
        else
            ovra_log(h, OVRA_LOG_INFO, "coded y,uvDC,uvAC intra: %.1f%% %.1f%% %.1f%%%s\n", 0.0, 0.0, 0.0,
                     inter_text);
    }

    {
        /* 16x16 modes V, H, DC (with its edge variants), P */
        const int64_t *m = rs->i_mb_pred_mode[0];
        int64_t fold[4] = { m[0], m[1], m[2] + m[4] + m[5] + m[6], m[3] };
        int64_t sum = fold[0] + fold[1] + fold[2] + fold[3];
        if (sum)
            ovra_log(h, OVRA_LOG_INFO, "i16 v,h,dc,p: %2.0f%% %2.0f%% %2.0f%% %2.0f%%\n", 100.0 * fold[0] / sum,
                     100.0 * fold[1] / sum, 100.0 * fold[2] / sum, 100.0 * fold[3] / sum);
    }
    for (int j = 1; j <= 2; j++)
    {
        /* nine modes, the DC variants folded into DC */
        const int64_t *m = rs->i_mb_pred_mode[j];
        int64_t fold[9];
        for (int k = 0; k < 9; k++)
            fold[k] = m[k];
        fold[2] += m[9] + m[10] + m[11];
        int64_t sum = 0;
        for (int k = 0; k < 9; k++)
            sum += fold[k];
        if (sum)
            ovra_log(h, OVRA_LOG_INFO,
                     "i%d v,h,dc,ddl,ddr,vr,hd,vl,hu: %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%%\n",
                     j == 1 ? 8 : 4, 100.0 * fold[0] / sum, 100.0 * fold[1] / sum, 100.0 * fold[2] / sum,
                     100.0 * fold[3] / sum, 100.0 * fold[4] / sum, 100.0 * fold[5] / sum, 100.0 * fold[6] / sum,
                     100.0 * fold[7] / sum, 100.0 * fold[8] / sum);
    }

    if (p->analyse.i_weightp == OVRA_WEIGHTP_SMART && i_count_p)
        ovra_log(h, OVRA_LOG_INFO, "Weighted P-Frames: Y:%.1f%%\n", 100.0 * rs->i_wpred[0] / i_count_p);

    for (int l = 0; l < 2; l++)
        for (int t = 0; t < 2; t++)
        {
            /* t: 0 P slices, 1 B slices (the slice type codes) */
            const int64_t *refs = rs->i_mb_count_ref[t][l];
            int i_max = -1;
            int64_t sum = 0;
            for (int k = 0; k < 32; k++)
                if (refs[k])
                {
                    i_max = k;
                    sum += refs[k];
                }
            if (i_max <= 0)
                continue;
            size_t len = 0;
            buf[0] = 0;
            for (int k = 0; k <= i_max; k++)
                len += (size_t)snprintf(buf + len, sizeof(buf) - len, " %4.1f%%", 100.0 * refs[k] / sum);
            ovra_log(h, OVRA_LOG_INFO, "ref %c L%d:%s\n", "PB"[t], l, buf);
        }

    if (p->analyse.b_ssim)
    {
        double ssim = rs->f_ssim_mean_y[0] + rs->f_ssim_mean_y[1] + rs->f_ssim_mean_y[2];
        ovra_log(h, OVRA_LOG_INFO, "SSIM Mean Y:%.7f\n", ssim / i_count);
    }
    if (p->analyse.b_psnr)
    {
        double y = 0, u = 0, v = 0, avg = 0;
        int64_t ssd = 0;
        for (int t = 0; t < 3; t++)
        {
            y += rs->f_psnr_mean_y[t];
            u += rs->f_psnr_mean_u[t];
            v += rs->f_psnr_mean_v[t];
            avg += rs->f_psnr_average[t];
            ssd += rs->i_ssd_global[t];
        }
        ovra_log(h, OVRA_LOG_INFO, "PSNR Mean Y:%6.3f U:%6.3f V:%6.3f Avg:%6.3f Global:%6.3f kb/s:%.2f\n",
                 y / i_count, u / i_count, v / i_count, avg / i_count,
                 ovra_encoder_psnr((double)ssd, i_count * luma * 3 / 2), f_bitrate);
    }
    else
        ovra_log(h, OVRA_LOG_INFO, "kb/s:%.2f\n", f_bitrate);
}

/* Drops one reference of a frame whose pool is gone, destroying the frame
 * with its last reference. */
static void frame_release_final(ovra_frame_t *frame)
{
    ovra_assert(frame->i_reference_count > 0);
    if (--frame->i_reference_count == 0)
        ovra_frame_destroy(frame);
}

/* Frees everything of an opened, or partly opened, encoder.  The lookahead
 * thread is stopped and every frame or slice thread joined before anything
 * is freed. */
static void encoder_free(ovra_encoder_t *h)
{
    if (h->lookahead)
        ovra_lookahead_destroy(h);

    ovra_encoder_t *last = h->thread[0] && h->i_thread_frames > 1 ? h->thread[h->i_phase] : h;

    if (h->rc)
        ovra_ratecontrol_free(h);
    ovra_free(h->param.rc.psz_stat_out);
    ovra_free(h->param.rc.psz_stat_in);
    ovra_cqm_delete(h);
    ovra_free(h->nal_buffer);
    ovra_analyse_free_costs(h);

    ovra_frame_list_destroy(last->frames.free_frames[0]);
    ovra_frame_list_destroy(last->frames.free_frames[1]);
    ovra_frame_list_destroy(last->frames.current);
    ovra_frame_list_destroy(last->frames.free_holders);

    int i_contexts = h->thread[0] ? h->param.i_threads : 1;
    for (int i = i_contexts - 1; i >= 0; i--)
    {
        ovra_encoder_t *t = i ? h->thread[i] : h;
        if (!t)
            continue;
        if (i == 0 || !h->param.b_sliced_threads)
        {
            for (int j = 0; t->frames.references[j]; j++)
                frame_release_final(t->frames.references[j]);
            if (t->fdec)
                frame_release_final(t->fdec);
            ovra_mb_cache_end(t);
        }
        ovra_free(t->scratch_buffer);
        ovra_free(t->out.bitstream);
        ovra_free(t->out.nal_units);
        ovra_free(t->handoff);
        if (i)
            ovra_free(t);
    }
    ovra_free(h);
}

void ovra_encoder_close(ovra_encoder_t *h)
{
    /* stop the lookahead first: it drains and clears its running flag */
    ovra_lookahead_destroy(h);

    if (h->i_thread_frames > 1)
    {
        for (int i = 0; i < h->i_thread_frames; i++)
            if (atomic_get(&h->thread[i]->b_thread_running))
            {
                pthread_join(h->thread[i]->thread_handle, NULL);
                atomic_set(&h->thread[i]->b_thread_running, 0);
                ovra_encoder_t *t = h->thread[i];
                ovra_assert(t->fenc->i_reference_count == 1);
                ovra_frame_destroy(t->fenc);
                t->fenc = NULL;
                for (int j = 0; j < t->i_ref0; j++)
                    if (t->ref_list0[j] && t->ref_list0[j]->b_duplicate)
                    {
                        ovra_frame_destroy(t->ref_list0[j]);
                        t->ref_list0[j] = NULL;
                    }
            }
        ovra_encoder_t *last = h->thread[h->i_phase];
        ovra_ratecontrol_frame_threads_sync(h, last, h);
        ovra_ratecontrol_frame_threads_sync(last, last, h);
        h->i_coded_frame = last->i_coded_frame + 1 - h->i_thread_frames;
    }
    h->i_coded_frame++;

    print_run_stats(h);

    encoder_free(h);
}
