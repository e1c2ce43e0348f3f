/*
 * encoder.cpp: the encoder library's public interface and frame pipeline:
 * open, the per-frame encode with frame threads or slice threads, reference
 * lists, the stream headers and close with the run statistics.  Validation,
 * NAL packing, frame end and the slice writer have files of their own.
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
#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "encoder/encoder_internal.h"

// Divides the mean squared error by 65025, which is 255 squared, and converts the ratio to
// decibels. A ratio of 1e-4 gives 40. The cut-off at 1e-10 is the point where the formula itself
// reaches 100, so the result is continuous there and a perfect match does not take the logarithm
// of zero. count must not be zero.
float ovra_encoder_psnr(double sse, double count)
{
    double r = sse / (count * 65025.0);
    if (r <= 1e-10)
        return 100.0f;
    return (float)(-10.0 * log10(r));
}

/* ==== open ================================================================== */

static void encoder_free(ovra_encoder_t *h);

// Returns the largest single need, not the sum, so the users of a scratch buffer have to take
// turns with it. At 1920 pixels, or 120 macroblocks, the first term is 3936 bytes and the
// per-macroblock term raises it to 7680. An exhaustive search with range 16 then raises it to 2 *
// 50 + 32 * 20 * 17 = 10980.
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
        // The search cannot go beyond either limit, so the smaller of the two ranges sizes the
        // buffer.
        int r = OVRA_MIN(p->analyse.i_me_range, p->analyse.i_mv_range);
        size = OVRA_MAX(size, 2 * (2 * r + 18) + 32 * (r + 4) * (r + 1));
    }
    return size;
}

// Builds one line of names from the flag bits. A name is left out where a more specific flag in
// the same word makes it redundant, so the line is a summary and not a dump of the flags.
static void log_cpu_capabilities(ovra_encoder_t *h)
{
    const unsigned cpu = h->param.cpu;
    char buf[512] = "";
    size_t len = 0;
    if (!cpu)
        len = (size_t)snprintf(buf, sizeof(buf), " none!");
    // The table ends at an entry whose flags are zero.
    for (int i = 0; cpu && ovra_cpu_names[i].flags; i++)
    {
        const char *name = ovra_cpu_names[i].name;
        unsigned mask = ovra_cpu_names[i].flags;
        // With the slow or the fast SSE2 bit set, the plain name is skipped in favour of the more
        // specific one.
        if (!strcmp(name, "SSE2") && (cpu & (OVRA_CPU_SSE2SLOW | OVRA_CPU_SSE2FAST)))
            continue;
        if (!strcmp(name, "SSE3") && ((cpu & OVRA_CPU_SSSE3) || !(cpu & OVRA_CPU_CACHE64)))
            continue;
        if (!strcmp(name, "SSE4.1") && (cpu & OVRA_CPU_SSE42))
            continue;
        // The whole mask has to be present, not just one of its bits. An entry with the same mask
        // as its predecessor is an alias and is skipped. The 20 spare bytes keep snprintf from
        // truncating: it returns the untruncated length, so len could otherwise pass the end of
        // buf and the next size would wrap around.
        if ((cpu & mask) == mask && (i == 0 || mask != ovra_cpu_names[i - 1].flags) && len + 20 < sizeof(buf))
            len += (size_t)snprintf(buf + len, sizeof(buf) - len, " %s", name);
    }
    ovra_log(h, OVRA_LOG_INFO, "using cpu capabilities:%s\n", buf);
}

// Fills the handle's function tables according to the CPU flags. In ovra_encoder_open this runs
// before the other contexts are copied from the handle, so they inherit the filled tables and need
// no set-up of their own.
static void init_kernels(ovra_encoder_t *h)
{
    const unsigned cpu = h->param.cpu;
    ovra_rd_init_tables();
    ovra_predict_16x16_init(cpu, h->predict.predict_16x16);
    ovra_predict_8x8c_init(cpu, h->predict.predict_8x8c);
    ovra_predict_8x8_init(cpu, h->predict.predict_8x8, &h->predict.predict_8x8_filter);
    ovra_predict_4x4_init(cpu, h->predict.predict_4x4);
    // The level table serves CAVLC coding, so a CABAC stream does without it.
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
    // A failing stat, as for a file that does not exist yet, is let through: the open below
    // creates the file or reports why it cannot.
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
    // Checked once more on the open descriptor, because the path may have come to name something
    // else between the stat and the open.
    int b_regular = !fstat(fileno(f), &st) && S_ISREG(st.st_mode);
    fclose(f);
    if (!b_regular)
    {
        ovra_log(h, OVRA_LOG_ERROR, "dump_yuv: incompatible with non-regular file %s\n", name);
        return -1;
    }
    return 0;
}

// Copies a string into memory that ovra_free can release. NULL comes back both for a NULL input
// and for a failed allocation, so a caller that must tell them apart compares the result with its
// input, as ovra_encoder_open does.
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

// Allocates room for n frames plus the terminator. Lists end at the first NULL entry, so the zero
// fill makes the new list a valid empty one and leaves it terminated however far it is filled, up
// to n.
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

// Builds the encoder in dependent stages: parameters, stream headers, queue sizes, kernels and
// cost tables, contexts, rate control. The caller's record is copied first and then released
// through its param_free, if it has one. Each failure after the first allocation goes through the
// fail label, which takes down whatever exists so far, and yields NULL.
ovra_encoder_t *ovra_encoder_open(ovra_param_t *param)
{
    ovra_encoder_t *h = (ovra_encoder_t *)ovra_malloc(sizeof(ovra_encoder_t));
    if (!h)
        return NULL;
    // encoder_free tells what has been created by its pointers, so they must be NULL before the
    // first jump to fail.
    memset((void *)h, 0, sizeof(ovra_encoder_t));

    memcpy(&h->param, param, sizeof(ovra_param_t));
    if (param->param_free)
        param->param_free(param);
    /* the statistics names become copies of the encoder's own below */
    const char *psz_stat_out = h->param.rc.psz_stat_out;
    const char *psz_stat_in = h->param.rc.psz_stat_in;
    // Cleared until the copies exist: encoder_free passes both fields to ovra_free, and a failure
    // before that point would otherwise free strings that belong to the caller.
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

    // With DTS compression the time unit is made finer by this factor: a timebase of 1/25 becomes
    // 1/75 with a B pyramid and 1/50 without. Timestamps are scaled by the same factor, so the
    // times they stand for do not change.
    h->i_dts_compress_multiplier = 1;
    if (h->param.b_dts_compress && h->param.i_bframes > 0)
    {
        h->i_dts_compress_multiplier = h->param.i_b_pyramid ? 3 : 2;
        // Tested by division before the multiplication, which could overflow an int. With a factor
        // of 3 the largest denominator accepted is 715827882.
        if (h->param.i_timebase_den > INT_MAX / h->i_dts_compress_multiplier)
        {
            ovra_log(h, OVRA_LOG_ERROR, "timebase %d/%d is too fine for DTS compression\n",
                     h->param.i_timebase_num, h->param.i_timebase_den);
            goto fail;
        }
        ovra_log(h, OVRA_LOG_DEBUG, "DTS compresion changed timebase: %d/%d -> %d/%d\n",
                 h->param.i_timebase_num, h->param.i_timebase_den, h->param.i_timebase_num,
                 h->param.i_timebase_den * h->i_dts_compress_multiplier);
        h->param.i_timebase_den *= h->i_dts_compress_multiplier;
    }

    // The SPS comes first, since the PPS is set up from it and the level check looks at the
    // finished headers.
    ovra_sps_setup(h->sps, h->param.i_sps_id, &h->param);
    ovra_pps_setup(h->pps, h->param.i_sps_id, &h->param, h->sps);
    ovra_level_check(h, 1);

    // Points into the table so that a luma QP can index it directly. Luma QP 30 with offset 0
    // reads entry 42, which is 29. The 12 entries before and after the normal range absorb PPS
    // offsets of -12 to 12: QP 0 with offset -12 reads entry 0, and QP 51 with offset 12 reads
    // entry 75, the last.
    h->chroma_qp_table = chroma_qp_base + 12 + h->pps->i_chroma_qp_index_offset;

    if (ovra_cqm_init(h) < 0)
        goto fail;

    h->mb.i_mb_count = h->sps->i_mb_width * h->sps->i_mb_height;

    {
        // The number of frames the slice type decision works on. Optimal placement needs four
        // times the B-frame run, counted as at least 3, and MB-tree or a VBV buffer stretches it
        // to the full lookahead.
        int i_slicetype_length = h->param.i_bframes;
        if (h->param.i_b_adapt == OVRA_B_ADAPT_OPTIMAL)
            i_slicetype_length = OVRA_MAX(h->param.i_bframes, 3) * 4;
        if (h->param.rc.b_mbtree || h->param.rc.i_vbv_bufsize)
            i_slicetype_length = OVRA_MAX(i_slicetype_length, h->param.rc.i_lookahead);

        // The pictures held back before output begins: one for each frame thread beyond the first,
        // the decision window, and the lookahead thread's own queue. Four frame threads with a
        // window of 40 give 3 + 40 = 43. The cap of 250 applies before the lookahead queue is
        // added.
        h->frames.i_delay = OVRA_MIN(h->i_thread_frames - 1 + i_slicetype_length, 250) + h->param.i_sync_lookahead;
        // With variable frame rate the length of a frame is known from the timestamp of the one
        // after it, so rate control modes that depend on durations hold one more frame.
        if (h->param.b_vfr_input && (h->param.rc.i_rc_method == OVRA_RC_ABR || h->param.rc.b_stat_write ||
                                     h->param.rc.i_vbv_bufsize))
            h->frames.i_delay++;

        // How many frames decoding timestamps trail behind: none without B-frames, one with plain
        // B-frames and two when B-frames are themselves references.
        h->frames.i_dts_lag = !h->param.i_bframes ? 0 : h->param.i_b_pyramid ? 2 : 1;
        h->frames.i_max_ref0 = h->param.i_frameref;
        h->frames.i_max_ref1 = OVRA_MIN(h->param.i_frameref, h->sps->vui.i_num_reorder_frames);
        h->frames.i_max_dpb = h->sps->vui.i_max_dec_frame_buffering;
        h->frames.b_have_lowres = !h->param.rc.b_stat_read &&
                                  (h->param.rc.i_rc_method == OVRA_RC_ABR || h->param.rc.i_rc_method == OVRA_RC_CRF ||
                                   h->param.i_b_adapt || h->param.i_scenecut || h->param.rc.b_mbtree ||
                                   h->param.analyse.i_weightp == OVRA_WEIGHTP_SMART);
        // A pass that reads statistics does without the low-resolution planes unless a VBV buffer
        // is in use.
        h->frames.b_have_lowres |= h->param.rc.b_stat_read && h->param.rc.i_vbv_bufsize > 0;

        h->frames.i_input_count = 0;
        h->frames.i_max_pts = h->frames.i_prev_max_pts = -1;
        // Puts the previous keyframe a full interval before frame 0, so the first frame already
        // counts as due for a keyframe.
        h->frames.i_last_keyframe = -h->param.i_keyint;
        h->frames.b_p4x4_at_open = !!(h->param.analyse.inter & OVRA_ANALYSE_P4X4);
        h->b_integral_4x4 = h->frames.b_p4x4_at_open;

        h->frames.free_frames[0] = frame_list_alloc(h->frames.i_delay + 3);
        h->frames.free_frames[1] = frame_list_alloc(h->i_thread_frames + 20);
        h->frames.current = frame_list_alloc(h->param.i_sync_lookahead + h->param.i_bframes + h->i_thread_frames + 3);
        if (!h->frames.free_frames[0] || !h->frames.free_frames[1] || !h->frames.current)
            goto fail;
        // Holders are the frame records that weighted duplicates of a reference are built in, so
        // the pool exists only when weighted prediction is on.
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
            // QP 12 may lie outside the configured range covered by the loop, so its tables are
            // requested separately.
            if (ovra_analyse_init_costs(h, 12) < 0)
                goto fail;
            // One entry with a known result serves as a self-test of the table arithmetic. A
            // mismatch ends the open instead of letting wrong motion costs steer the encode.
            if (h->mv_cost_tables[1][2013] != 24)
            {
                ovra_log(h, OVRA_LOG_ERROR, "MV cost test failed: ovra has been miscompiled!\n");
                goto fail;
            }
        }
        // The volatile keeps the compiler from working the answer out at build time, so the CPU
        // really runs the instruction. 392 has its highest bit at position 8, so 23 leading zeros
        // are expected. A CPU without the leading-zero count decodes it as a bit scan and returns
        // 8, which makes the left side 23.
        volatile unsigned clz_probe = 392;
        if (31 - __builtin_clz(clz_probe) != 8)
        {
            ovra_log(h, OVRA_LOG_ERROR, "CLZ test failed: ovra has been miscompiled!\n");
            ovra_log(h, OVRA_LOG_ERROR, "Are you attempting to run an SSE4a-targeted build on a CPU that\n");
            ovra_log(h, OVRA_LOG_ERROR, "doesn't support it?\n");
            goto fail;
        }

        h->out.i_nal_count = 0;
        // Estimates a worst-case frame size that shrinks by 5 percent per QP step. At 1920x1080
        // with i_qp_constant 23 and an I/P ratio of 1.4, f is about 0.43 and the size about 3.57
        // million bytes. Small pictures get the floor of one million.
        double f = h->param.rc.i_rc_method == OVRA_RC_ABR
                       ? pow(0.95, h->param.rc.i_qp_min)
                       : pow(0.95, h->param.rc.i_qp_constant) * OVRA_MAX(h->param.rc.f_ip_ratio, 1.0);
        double size = 4.0 * h->param.i_width * h->param.i_height * f;
        /* the packed buffer is half as large again and must stay an int */
        const double size_max = (double)((INT32_MAX - 4) / 3);
        // The cap is 715827881, and three times that is 2147483643, which still fits an int. This
        // matters because the next line multiplies by 3 before it halves.
        h->out.i_bitstream_size = (int)OVRA_MIN(OVRA_MAX(1000000.0, size), size_max);
        h->nal_buffer_size = h->out.i_bitstream_size * 3 / 2 + 4;
        h->nal_buffer = (uint8_t *)ovra_malloc(h->nal_buffer_size);
        if (!h->nal_buffer)
            goto fail;

        // The handle is its own context 0. With a lookahead queue one extra context follows the
        // coding ones, at index i_threads. Zeroing them lets a later failure see what each one
        // owns.
        h->thread[0] = h;
        for (int i = 1; i < h->param.i_threads + !!h->param.i_sync_lookahead; i++)
        {
            h->thread[i] = (ovra_encoder_t *)ovra_malloc(sizeof(ovra_encoder_t));
            if (!h->thread[i])
                goto fail;
            memset((void *)h->thread[i], 0, sizeof(ovra_encoder_t));
        }

        // Has to precede the copying below, so that every copied context carries the same
        // lookahead pointer.
        if (ovra_lookahead_create(h, i_slicetype_length) < 0)
            goto fail;

        /* every further context starts as a copy of the handle as it stands
         * now, before the handle gets its own buffers */
        ovra_mb_t *mb_initial = (ovra_mb_t *)ovra_malloc(sizeof(ovra_mb_t));
        if (!mb_initial)
            goto fail;
        // The first pass of the loop gives the handle's mb its buffers. Frame threads need the
        // state from before that, or ovra_mb_cache_init would start from pointers that belong to
        // the handle.
        memcpy((void *)mb_initial, &h->mb, sizeof(ovra_mb_t));
        for (int i = 0; i < h->param.i_threads; i++)
        {
            ovra_encoder_t *t = h->thread[i];
            int b_later_slice_thread = h->param.b_sliced_threads && i > 0;
            if (i > 0)
            {
                // The copy brings along the handle's pointers, so the ones each context has to own
                // are replaced or cleared at once. If a later allocation failed with them still in
                // place, encoder_free would release the handle's buffers a second time.
                memcpy((void *)t, h, sizeof(ovra_encoder_t));
                own_parameter_sets(t);
                t->fdec = NULL;
                t->out.bitstream = NULL;
                t->out.nal_units = NULL;
                t->scratch_buffer = NULL;
                t->handoff = NULL;
                // Later slice threads keep the copied mb with its buffers, because they work on
                // the same picture as the handle. The frame threads go back to the untouched state
                // and get buffers of their own.
                if (!b_later_slice_thread)
                    memcpy((void *)&t->mb, mb_initial, sizeof(ovra_mb_t));
            }
            // Slice threads reconstruct into one shared picture, while frame threads each have one
            // of their own. encoder_free follows the same split.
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
            // The snapshot buffer serves thread_sync_context, which copies between contexts only
            // when frames overlap in time.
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
        // The lookahead context is included here too, although it has no bitstream or
        // reconstruction of its own.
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

    // Left until everything else that can fail has succeeded, because the check empties the file:
    // an open that fails earlier leaves an existing dump untouched.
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
    // Reads the context of the most recent frame, since a change made while encoding is applied
    // there and is then carried on from context to context. Without frame threads i_phase stays 0,
    // which is the handle itself.
    memcpy(param, &h->thread[h->i_phase]->param, sizeof(ovra_param_t));
}

// Counts the frames that were accepted but not yet returned: one per running frame thread, those
// queued for coding, and those in the three lookahead queues. The count is a snapshot, as the
// lookahead may go on moving frames afterwards.
int ovra_encoder_delayed_frames(ovra_encoder_t *h)
{
    int delayed = 0;
    if (h->i_thread_frames > 1)
    {
        for (int i = 0; i < h->i_thread_frames; i++)
            delayed += atomic_get(&h->thread[i]->b_thread_running);
        // The queue of frames ready for coding travels from context to context, so the latest one
        // holds the current state.
        h = h->thread[h->i_phase];
    }
    for (int i = 0; h->frames.current[i]; i++)
        delayed++;
    ovra_lookahead_t *la = h->lookahead;
    // The three locks are held together so that a frame on its way from one queue to the next is
    // neither missed nor counted twice. Code that takes more than one of them has to keep this
    // order to avoid a deadlock.
    pthread_mutex_lock(&la->output.mutex);
    pthread_mutex_lock(&la->input.mutex);
    pthread_mutex_lock(&la->decision.mutex);
    delayed += la->output.i_size + la->input.i_size + la->decision.i_size;
    pthread_mutex_unlock(&la->decision.mutex);
    pthread_mutex_unlock(&la->input.mutex);
    pthread_mutex_unlock(&la->output.mutex);
    return delayed;
}

/* ==== headers =============================================================== */

int ovra_encoder_headers(ovra_encoder_t *h, ovra_nal_t **pp_nal, int *pi_nal)
{
    // Writes the SPS, the PPS and then the version SEI, because a decoder needs the SPS before the
    // PPS that refers to it. The result is the total size in bytes or -1. The returned units stay
    // the property of the encoder and live in buffers that later output reuses.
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
    // Resets the count but not the array, so the caller can still read the units through *pp_nal.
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
    // The list's reference passes to the caller, who has to release the frame or store it
    // elsewhere. The index must name an existing entry.
    ovra_frame_t *frame = list[i];
    for (; list[i]; i++)
        list[i] = list[i + 1];
    return frame;
}

// Compares neighbours to see whether a list still has the decoder's default order: descending POC
// for B slices, descending frame number for P slices. Frame numbers 5, 3, 4 return 1 because 3
// comes before 4. Lists of fewer than two entries return 0.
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
        // Swaps one wrong pair and starts over, until a pass finds nothing to swap. POCs 4, 8, 6
        // become 8, 4, 6 and then 8, 6, 4. The lists are short enough for the repeated passes not
        // to matter.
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

    // The end of the sorted list holds the references farthest in the past, and those are given
    // up. With four entries and two to remove, entries 3 and 2 are recorded. This must run before
    // the trimming below, which would hide the end of the list.
    if (h->sh.i_mmco_remove_from_end)
        for (int i = h->i_ref0 - 1; i >= h->i_ref0 - h->sh.i_mmco_remove_from_end && i >= 0; i--)
        {
            int k = h->sh.i_mmco_count++;
            // The stream identifies the frame by its distance in frame numbers. The POC is kept
            // beside it for the encoder's own use: the next ovra_encoder_encode call finds the
            // frame to drop by it.
            h->sh.mmco[k].i_difference_of_pic_nums = h->i_frame_num - h->ref_list0[i]->i_frame_num;
            h->sh.mmco[k].i_poc = h->ref_list0[i]->i_poc;
        }

    /* the pruning before this frame may already have asked for reordering:
     * the B reference it unmarks is dropped from list 0 here, while the
     * decoder, which unmarks it only after this frame, still lists it first */
    h->b_reorder_needed[0] |= list_out_of_order(h->ref_list0, h->i_ref0, h->sh.i_type == OVRA_SLICE_TYPE_B);

    h->i_ref1 = OVRA_MIN(h->i_ref1, h->frames.i_max_ref1);
    h->i_ref0 = OVRA_MIN(h->i_ref0, h->frames.i_max_ref0);
    // i_max_ref0 was fixed when the encoder opened, while the parameters can change between
    // frames, so the current limit is applied as well.
    h->i_ref0 = OVRA_MIN(h->i_ref0, h->param.i_frameref);

    // -1 says that the list holds no blind duplicate. It has to be reset for every frame because
    // positions change with the list.
    h->mb.i_ref_blind_dupe = -1;
    if (h->sh.i_type == OVRA_SLICE_TYPE_P && h->param.analyse.i_weightp > 0)
        reference_add_weighted_duplicates(h);

    ovra_assert(h->i_ref0 + h->i_ref1 <= 16);
    // Set after the duplicates are in, since each of those can lengthen list 0.
    h->mb.i_fref[0] = h->i_ref0;
    h->mb.i_fref[1] = h->i_ref1;
}

// Decides, ahead of building the lists, which stored references the coming frame should unmark
// when a B pyramid is in use. A removal of old entries is only requested here through
// i_mmco_remove_from_end, and ovra_encoder_reference_build_list turns it into commands.
void ovra_encoder_reference_update(ovra_encoder_t *h)
{
    if (!h->param.i_b_pyramid)
        return;

    // Looks at the B-frames next in line, up to the first frame of another type. b_delay is set if
    // the coded position of one differs from its display position plus the reorder depth.
    int b_delay = 0;
    for (int i = 0; h->frames.current[i] && h->frames.current[i]->i_type == OVRA_TYPE_B; i++)
        b_delay |= h->frames.current[i]->i_coded_number !=
                   h->frames.current[i]->i_input_number + h->sps->vui.i_num_reorder_frames;

    if (!b_delay && h->param.i_b_pyramid != OVRA_B_PYRAMID_STRICT)
        return;

    // k becomes the index of the first stored B reference, or the number of references if there is
    // none.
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
    // Leaves room in the decoder's buffer. With k at 3 and a buffer of 4 frames, one reference is
    // given up; with k at 2, none.
    h->sh.i_mmco_remove_from_end = OVRA_MAX(k - h->frames.i_max_dpb + 2, 0);
}

// Inserts a second copy of reference i_ref into list 0 with its own weight w, so that a macroblock
// can choose the weighting through its reference index. Returns the position of the copy, or -1
// when fewer than two references exist, no place fits or no holder is available. In that case the
// list is unchanged.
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
    // The copy goes in at j + 1. For a list A, B, C a duplicate of A gets index 2, giving A, B,
    // A', C. A second one skips j = 1, whose successor is A', and j = 2, which is A' itself, and
    // stops at C, giving A, B, A', C, A''.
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
    // The copied record repeats the reference count of the original, but the holder has exactly
    // one user: this list.
    dup->i_reference_count = 1;
    dup->b_duplicate = 1;
    dup->source = src;
    // Weights are stored by list position, so the entry has to match the index where the copy is
    // inserted below.
    memcpy(h->fenc->weights[j + 1], w, sizeof(h->fenc->weights[j + 1]));

    // The decoder's default list does not contain a picture twice, so a duplicate can be expressed
    // only through reordering commands.
    h->b_reorder_needed[0] = 1;
    // A list already at 16 entries does not grow: the shift below overwrites the last entry to
    // make room.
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
    // Blind means a weight that nobody measured: the one in use with its offset lowered by 1, or a
    // plain offset of -1. Smart mode uses the measured weight of the first reference and may add
    // two copies, one unweighted and one blind. Blind mode adds just the latter.
    ovra_weight_t blind[3];
    memset((void *)blind, 0, sizeof(blind));
    int b_blind = 0;

    if (h->param.analyse.i_weightp == OVRA_WEIGHTP_SMART)
    {
        // When statistics from an earlier pass are being read, the weights come from there.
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
            // A scale equal to the denominator means no scaling, leaving just an offset. Scale 32
            // with a denominator exponent of 5 is reduced to 1 with 0. The cached form is built
            // from these values, so it has to be set up again.
            if (w[0].i_scale == 1 << w[0].i_denom)
            {
                w[0].i_scale = 1;
                w[0].i_denom = 0;
                h->mc.weight_cache_setup(h, &w[0]);
            }
            // Entry 0 now carries the measured weight, so an unweighted copy keeps the plain
            // picture available to blocks that do not follow the fade.
            ovra_encoder_weighted_reference_duplicate(h, 0, ovra_weight_off);
            // The blind copy lowers the offset by 1, and -128 is the lowest offset a slice can
            // carry.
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
        // Weighted references of a slice share one denominator, so the first entry has to agree
        // with the blind copy's 0.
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

/* Brings cur up to date from prev, the context that started the previous
 * frame.  prev's thread may still be coding, so its members are read from
 * the copy it saved before its thread started. */
static void thread_sync_context(ovra_encoder_t *cur, ovra_encoder_t *prev)
{
    if (cur == prev)
        return;
    // The new references are taken before the old ones are dropped. A frame held by both contexts
    // would otherwise reach a count of zero and return to the pool while it is still needed.
    for (int i = 0; prev->frames.references[i]; i++)
        frame_ref(prev, prev->frames.references[i]);
    for (int i = 0; cur->frames.references[i]; i++)
        frame_release(prev, cur->frames.references[i]);
    frame_ref(prev, prev->fdec);
    frame_release(prev, cur->fdec);

    // A finished context can be read directly. A running one changes while it codes, so its
    // snapshot, taken before the thread started, stands in for it.
    const int b_running = atomic_get(&prev->b_thread_running);
    const uint8_t *src = b_running ? prev->handoff : (const uint8_t *)prev + handoff_start;
    memcpy((uint8_t *)cur + handoff_start, src, handoff_end - handoff_start);
    /* Frame end writes the decoding-timestamp ring into the context that has
     * just started, after that context's snapshot was taken; it does so on
     * this thread, so the live values are the ones to carry on. */
    memcpy(cur->frames.dts_ring, prev->frames.dts_ring, sizeof(cur->frames.dts_ring));
    cur->frames.i_dts_first_step = prev->frames.i_dts_first_step;
    own_parameter_sets(cur);
    // Carries parameter changes over, so a reconfiguration made for one frame also holds for the
    // frames after it.
    memcpy(&cur->param, &prev->param, sizeof(ovra_param_t));
    /* a running thread is still counting its frame; cur starts its own count
     * from zero anyway */
    if (!b_running)
        memcpy(&cur->stats.frame_stats, &prev->stats.frame_stats, sizeof(ovra_frame_stats_t));
    memcpy(&cur->stats.run_stats, &prev->stats.run_stats, sizeof(ovra_run_stats_t));
}

// Entry point for frame threads and slice threads alike. The result is left in the context, and
// the slice-thread path reads it there after the join.
static void *slices_write_thread(void *arg)
{
    ovra_encoder_t *h = (ovra_encoder_t *)arg;
    h->i_thread_result = ovra_encoder_slices_write(h);
    /* a band that stopped early must not leave the others waiting on it */
    ovra_ratecontrol_band_done(h);
    return NULL;
}

/* Adds a header unit's share of the frame's overhead in bytes. */
static int header_overhead(ovra_encoder_t *h, const ovra_nal_t *nal, int b_first)
{
    // The 5 bytes are a four-byte start code and the unit header. In Annex B output a unit that is
    // neither first nor a parameter set has a three-byte start code, so a payload of 10 bytes
    // counts as 14 instead of 15.
    return nal->i_payload + 5 - (h->param.b_annexb && !b_first && nal->i_type != 7 && nal->i_type != 8);
}

/* Timestamps are scaled by the DTS compression multiplier (at most 3) and
 * subtracted from each other: this bound keeps all of it inside 64 bits. */
static constexpr int64_t OVRA_PTS_MAX = (int64_t)1 << 60;

/* Refuses a picture before anything of the encoder changes: a type that is
 * none, a colour space, timestamp or record the encoder cannot take, or
 * any picture after the flush.  -1 after the message. */
static int picture_refusal(ovra_encoder_t *h, const ovra_picture_t *pic)
{
    // Tested on the handle, where ovra_encoder_encode sets the flag, so it holds whichever context
    // is current.
    if (h->b_flushed)
    {
        ovra_log(h, OVRA_LOG_ERROR, "a picture after the flush: flushing is final\n");
        return -1;
    }
    if (pic->i_type < OVRA_TYPE_AUTO || pic->i_type > OVRA_TYPE_B)
    {
        ovra_log(h, OVRA_LOG_ERROR, "invalid picture type %d: the types are 0 (auto) to 5 (B)\n", pic->i_type);
        return -1;
    }
    const int i_csp = pic->img.i_csp & OVRA_CSP_MASK;
    if (i_csp != OVRA_CSP_I420 && i_csp != OVRA_CSP_YV12)
    {
        ovra_log(h, OVRA_LOG_ERROR, "Arg invalid CSP\n");
        return -1;
    }
    // With a factor of 3 a timestamp reaches at most 3 * 2^60 either way, and the difference of
    // two at most 6 * 2^60. That stays below the 64-bit limit of 8 * 2^60.
    if (pic->i_pts < -OVRA_PTS_MAX || pic->i_pts > OVRA_PTS_MAX)
    {
        ovra_log(h, OVRA_LOG_ERROR, "pts %" PRId64 " is out of range: it takes -2^60 to 2^60\n", pic->i_pts);
        return -1;
    }
    // Attached parameters take effect only once the frame leaves the lookahead, when the picture
    // can no longer be refused. They are therefore checked here, against the parameters of the
    // latest context.
    if (pic->param && ovra_encoder_reconfig_refusal(h->thread[h->i_phase], pic->param) < 0)
        return -1;
    return 0;
}

int ovra_encoder_encode(ovra_encoder_t *h, ovra_nal_t **pp_nal, int *pi_nal, ovra_picture_t *pic_in,
                        ovra_picture_t *pic_out)
{
    // Takes one picture in, or NULL to flush, and returns at most one coded frame. The call stores
    // the previous reconstruction, queues the input, picks the next frame in coding order, writes
    // its headers and codes it. What comes out is the frame of the oldest context, so with frame
    // threads it is an earlier one. The result is -1 on failure and 0 while the pipeline is still
    // filling.
    ovra_encoder_t *thread_current, *thread_prev, *thread_oldest;

    if (pic_in && picture_refusal(h, pic_in) < 0)
        return -1;
    if (!pic_in)
        h->b_flushed = 1;

    if (h->i_thread_frames > 1)
    {
        thread_prev = h->thread[h->i_phase];
        // The contexts are used in a ring. With four frame threads and phase 2, thread 2 was the
        // last to start, thread 3 takes the new frame, and thread 0 has been running the longest,
        // so its frame is output. From the reassignment below on, h is the context of the new
        // frame and no longer the handle.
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
        // The removals recorded for the previous frame take effect now, after that frame could
        // still use them as references. They are matched by POC, and a command whose frame is
        // already gone does nothing.
        for (int i = 0; i < h->sh.i_mmco_count; i++)
            for (int j = 0; h->frames.references[j]; j++)
                if (h->frames.references[j]->i_poc == h->sh.mmco[i].i_poc)
                {
                    frame_release(h, frame_list_remove(h->frames.references, j));
                    break;
                }
        // The list takes over the reference held by fdec, which is why a fresh picture is fetched
        // below. If the store is then too full, its first entry, the one held longest, is dropped.
        ovra_frame_list_append(h->frames.references, h->fdec);
        if (frame_list_count(h->frames.references) > h->sps->i_num_ref_frames)
            frame_release(h, frame_list_remove(h->frames.references, 0));
        h->fdec = frame_get(h, 1);
    }
    else if (h->i_thread_frames > 1)
    {
        // A frame thread may still be writing the unreferenced picture, so it is exchanged for
        // another one. Without frame threads the same picture is simply used again.
        frame_release(h, h->fdec);
        h->fdec = frame_get(h, 1);
    }
    if (!h->fdec)
        return -1;
    // No row of the new picture is ready yet. This has to be reset before another thread can wait
    // on the picture, as it may come from the pool with an old count.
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
            fenc->p_param = NULL;
            frame_release(h, fenc);
            return -1;
        }
        // Coding works on whole macroblocks, so a height of 1080, for example, is extended to
        // 1088.
        if (h->param.i_width % 16 || h->param.i_height % 16)
            ovra_frame_pad_to_mb_multiple(h, fenc);

        fenc->i_input_number = h->frames.i_input_count++;
        /* the decoding timestamps lag by the distance from the first frame
         * to frame i_dts_lag, so they start wherever the caller's do */
        if (h->frames.i_dts_lag && (fenc->i_input_number == 0 || fenc->i_input_number == h->frames.i_dts_lag))
            h->frames.i_dts_lag_pts = fenc->i_pts;

        if (h->param.b_vfr_input && h->frames.i_max_pts >= fenc->i_pts)
            ovra_log(h, OVRA_LOG_WARNING, "non-strictly-monotonic PTS\n");
        // The two latest timestamps are kept. print_run_stats uses their difference as the length
        // of the last frame.
        h->frames.i_prev_max_pts = h->frames.i_max_pts;
        h->frames.i_max_pts = fenc->i_pts;

        // Values outside the range count as 0, which stands for automatic and is settled just
        // below.
        if (fenc->i_pic_struct < 0 || fenc->i_pic_struct > 9)
            fenc->i_pic_struct = 0;
        if (fenc->i_pic_struct == 0)
        {
            // Parameters attached to this picture are not in force yet, but they will be when it
            // is coded, so they take precedence here.
            const ovra_param_t *p = fenc->p_param ? fenc->p_param : &h->param;
            fenc->i_pic_struct = p->b_interlaced ? (p->b_tff ? 4 : 5) : 1;
        }

        // The weight statistics and the reduced picture are prepared before the frame is queued,
        // because the lookahead may start on it as soon as it is pushed.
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
                fenc->p_param = NULL;   /* not taken: the caller keeps it */
                frame_release(h, fenc);
                return -1;
            }
        }
        else if (h->param.rc.i_aq_mode)
            ovra_ratecontrol_aq_frame(h, fenc);

        ovra_lookahead_push_frame(h, fenc);

        // Nothing is coded until enough input has gathered. With a delay of 43 and four frame
        // threads the first 40 calls return here, and the 41st starts coding. The remaining three
        // frames of delay come from the thread ring.
        if (h->frames.i_input_count <= h->frames.i_delay - h->i_thread_frames + 1)
        {
            pic_out->i_type = OVRA_TYPE_AUTO;
            return 0;
        }
    }
    else
        ovra_lookahead_request_exit(h);

    h->i_coded_frame++;
    // Frames are fetched from the lookahead only when the previous batch has been used up.
    if (!h->frames.current[0])
        ovra_lookahead_pull_frames(h);
    if (!h->frames.current[0])
    {
        if (!ovra_lookahead_is_empty(h))
        {
            ovra_log(h, OVRA_LOG_ERROR, "lookahead handed on no frame while it still holds some\n");
            return -1;
        }
        // Nothing is left to code, but earlier frames may still be in the thread ring. Each
        // further flush call moves the ring on by one and hands back what the oldest context
        // holds.
        return ovra_encoder_frame_end(thread_oldest, thread_current, pp_nal, pi_nal, pic_out);
    }

    h->fenc = ovra_frame_list_take_first(h->frames.current);
    if (h->i_coded_frame == 0)
        h->i_first_pts = h->fenc->i_coded_pts;
    // Parameters are applied in coding order, when their frame comes up. The record belongs to the
    // encoder from the moment the picture was accepted, so it is released here and the pointer
    // cleared.
    if (h->fenc->p_param)
    {
        ovra_param_t *p = h->fenc->p_param;
        ovra_encoder_reconfig(h, p);
        if (p->param_free)
            p->param_free(p);
        h->fenc->p_param = NULL;
    }

    if (h->fenc->b_keyframe)
    {
        // Becomes the origin from which POCs are counted. The frame number restarts only at an IDR
        // frame, since other keyframes keep their earlier references.
        h->frames.i_last_keyframe = h->fenc->i_input_number;
        if (h->fenc->i_type == OVRA_TYPE_IDR)
            h->i_frame_num = 0;
    }

    // Cleared before the switch below, because ovra_encoder_reference_update may already add
    // commands for this frame.
    h->sh.i_mmco_count = 0;
    h->sh.i_mmco_remove_from_end = 0;
    h->b_reorder_needed[0] = h->b_reorder_needed[1] = 0;

    int i_nal_type, i_nal_ref_idc, i_slice_type;
    switch (h->fenc->i_type)
    {
    case OVRA_TYPE_IDR:
        i_slice_type = OVRA_SLICE_TYPE_I;
        // An IDR frame ends the use of all earlier pictures as references, so the store is emptied
        // before it is coded.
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
        // A strict pyramid gives the B reference a lower priority than P frames, as it is dropped
        // sooner.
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
    // POCs count display order from the last keyframe in steps of 2, one for each field. With a
    // keyframe at input 250, input 253 gets POC 6. A B-frame coded later but shown earlier gets a
    // smaller value, which is how the lists are split.
    h->fdec->i_poc = h->fenc->i_poc = 2 * (h->fenc->i_input_number - h->frames.i_last_keyframe);
    // With a keyframe interval of 1 nothing ever refers to another frame, so storing references
    // would be wasted.
    h->fdec->b_reference = h->fenc->b_reference = i_nal_ref_idc > 0 && h->param.i_keyint > 1;

    ovra_encoder_reference_build_list(h, h->fdec->i_poc);

    // Every slice context writes into a bitstream of its own. The headers go to context 0, whose
    // units come first in the output.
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
    // Starts with the start code and unit header of the slice data. The size of each header unit
    // is added as it is written, and the total is reported to rate control in bits.
    int i_overhead = 5;
    ovra_bitstream_t *s = &h->out.bit_writer;

    if (h->param.b_aud)
    {
        int pic_type = i_slice_type == OVRA_SLICE_TYPE_I ? 0 : i_slice_type == OVRA_SLICE_TYPE_P ? 1 : 2;
        ovra_encoder_nal_start(h, 9, 0);
        ovra_bs_write(s, 3, pic_type);
        ovra_bs_rbsp_trailing(s);
        ovra_bs_flush(s);
        // From here on an error goes through frame_lost, since the frame has already left the
        // queue and the context is half set up for it.
        if (ovra_encoder_nal_end(h))
            return frame_lost(h, -1);
        i_overhead += header_overhead(h, &h->out.nal_units[h->out.i_nal_count - 1], h->out.i_nal_count == 1);
    }

    h->i_slice_nal_type = i_nal_type;
    h->i_slice_nal_priority = i_nal_ref_idc;

    if (h->param.b_intra_refresh && i_slice_type == OVRA_SLICE_TYPE_P)
    {
        // Columns refreshed per frame, at least 1. With 120 macroblock columns and an interval of
        // 250 the quotient is below 1, so the sweep moves one column per frame and runs past the
        // right edge, where nothing is left to refresh, until the interval is over.
        float increment = OVRA_MAX((float)(h->sps->i_mb_width - 1) / h->param.i_keyint, 1.0f);
        ovra_frame_t *ref = h->ref_list0[0];
        float pos = is_intra_type(ref->i_type) ? 0.0f : ref->f_refresh_pos;
        // A finished sweep starts again from the left. The P frame is marked as a keyframe so that
        // the code below writes the headers and the recovery point at which a decoder can join.
        if (pos + 0.5f >= (int)(increment * h->param.i_keyint))
        {
            pos = 0;
            h->fenc->b_keyframe = 1;
        }
        h->fenc->i_refresh_first_col = (int)(pos + 0.5f);
        // The POC difference halved is the number of frames since the reference, so columns due
        // during skipped B-frames are made up. From position 10 with a POC difference of 6 and an
        // increment of 1, columns 10 to 13 are refreshed. The next sweep step starts at 13 again,
        // so neighbouring steps overlap.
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

            // The version message goes out once, with the first picture.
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
            // A keyframe that is not an IDR does not give a complete picture at once. The count
            // covers one sweep across the picture plus the B-frames: 120 columns, an interval of
            // 250 and 3 B-frames give 119 + 3 = 122.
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

    // Placed after the headers because rate control has to know how many bits they already took
    // from this frame.
    ovra_ratecontrol_frame_start(h, h->fenc->i_qp_plus1, i_overhead * 8);
    int i_global_qp = ovra_ratecontrol_frame_qp(h);
    h->fdec->i_qp_plus1 = i_global_qp + 1;

    /* a pass that reads statistics orders list 0 by the first pass's use */
    if (h->param.rc.b_stat_read && i_slice_type != OVRA_SLICE_TYPE_I && h->i_ref0 > 1)
    {
        ovra_ratecontrol_stats_ref_order(h);
        h->b_reorder_needed[0] |= list_out_of_order(h->ref_list0, h->i_ref0, i_slice_type == OVRA_SLICE_TYPE_B);
    }

    // Read after the reordering above, so it names the entry that reference index 0 really
    // selects.
    if (h->i_ref0)
        h->fdec->i_poc_first_ref0 = h->ref_list0[0]->i_poc;
    if (i_slice_type == OVRA_SLICE_TYPE_B)
        ovra_mb_bipred_init(h);

    // Starts with the plain reference planes. Entries that have a real weight are redirected to a
    // weighted copy below.
    for (int i = 0; i < h->i_ref0; i++)
        h->fenc->weighted_luma[i] = h->ref_list0[i]->hpel[0];
    h->fenc->i_weighted_lines = 0;
    // Clears the weights left by the previous frame. With MBAFF each reference counts twice, once
    // per field, hence the doubled count limited to 32.
    for (int i = 0; i < (h->i_ref0 << h->sh.b_mbaff) && i < 32; i++)
        for (int p = 0; p < 3; p++)
            h->sh.weight[i][p].weightfn = NULL;

    if (i_slice_type == OVRA_SLICE_TYPE_P && h->param.analyse.i_weightp > 0)
    {
        // A slice header has room for one luma denominator, so the first weighted reference sets
        // it and the others must agree. -1 means none was found yet.
        int i_denom = -1;
        h->sh.weight[0][1].weightfn = h->sh.weight[0][2].weightfn = NULL;
        h->sh.weight[0][1].i_denom = h->sh.weight[0][2].i_denom = 0;
        int i_plane_buf = 0;
        for (int j = 0; j < h->i_ref0; j++)
        {
            if (!h->fenc->weights[j][0].weightfn)
                continue;
            h->sh.weight[j][0] = h->fenc->weights[j][0];
            // A weight that changes nothing, such as 32 at exponent 5 with offset 0, is dropped so
            // that the plain plane is used and no weighted copy is made.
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
            // The buffer holds the borders too, so the pointer is moved past the rows above and
            // the 32 columns on the left. Motion vectors that point outside the picture then read
            // valid pixels.
            h->fenc->weighted_luma[j] = h->mb.weighted_plane_buf[i_plane_buf++] + i_stride * i_padv + 32;
            // With a single thread the reference is already complete, so the whole plane is
            // weighted at once, borders included. With slice threads that is done further down,
            // before they start.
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
        // Taken modulo 65536 to stay within 16 bits. What counts is that two consecutive IDR
        // frames have different ids.
        h->i_idr_pic_id = (h->i_idr_pic_id + 1) % 65536;
    }
    else
    {
        ovra_encoder_slice_header_init(h, &h->sh, h->sps, h->pps, -1, h->i_frame_num, i_global_qp);
        h->sh.i_num_ref_idx_l0_active = OVRA_MAX(h->i_ref0, 1);
        h->sh.i_num_ref_idx_l1_active = OVRA_MAX(h->i_ref1, 1);
        // The counts are written into the slice only when they differ from the defaults in the
        // PPS. The list 1 count matters for B slices alone.
        if (h->sh.i_num_ref_idx_l0_active != h->pps->i_num_ref_idx_l0_default_active ||
            (i_slice_type == OVRA_SLICE_TYPE_B &&
             h->sh.i_num_ref_idx_l1_active != h->pps->i_num_ref_idx_l1_default_active))
            h->sh.b_num_ref_idx_override = 1;
    }

    h->fdec->i_frame_num = h->sh.i_frame_num;
    if (h->sps->i_poc_type == 0)
    {
        // i_poc_lsb describes the top field and the delta leads to the bottom one. For POC 6 with
        // the top field first the fields get 6 and 7. With the bottom field first the top becomes
        // 7 and the delta of -1 gives the bottom 6.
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
    // The number advances only after a reference frame, so a B-frame that is not stored shares its
    // number with the next frame. It must happen before the snapshot below, from which the next
    // context takes it over.
    if (i_nal_ref_idc > 0)
        h->i_frame_num++;

    h->i_band_first_row = 0;
    h->i_band_end_row = h->sps->i_mb_height;

    if (h->i_thread_frames > 1)
    {
        // Taken before the thread starts, because thread_sync_context will read it while the
        // thread is already changing the live members.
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
                // Brings the slice contexts in line with the finished set-up of this frame. The
                // copy stops before rc, so each context keeps its own rate control state. The
                // slice header's pointers are then turned to the context's own parameter sets.
                memcpy(&t->param, &h->param, sizeof(ovra_param_t));
                memcpy((uint8_t *)t + handoff_start, (const uint8_t *)h + handoff_start,
                       offsetof(ovra_encoder_t, rc) - handoff_start);
                own_parameter_sets(t);
                t->sh.sps = t->sps;
                t->sh.pps = t->pps;
            }
            // The end of a band uses the formula of the next start, so bands meet without a gap.
            // With 67 rows, 4 threads and 4 slices the borders are 0, 17, 34, 50 and 67. For
            // interlaced pictures rows are divided in pairs and scaled back, so that a pair is not
            // split.
            int i_start = ((h->param.i_slices / 2 + i * i_rows) / h->param.i_threads) << h->param.b_interlaced;
            int i_end = ((h->param.i_slices / 2 + (i + 1) * i_rows) / h->param.i_threads) << h->param.b_interlaced;
            t->i_band_first_row = i_start;
            t->i_band_end_row = i_end;
            t->sh.i_first_mb = i_start * i_mb_width;
            t->sh.i_last_mb = i_end * i_mb_width - 1;
        }
        // The references are complete, so the weighted planes are made for the whole picture
        // before the threads start and can be read by them without waiting.
        ovra_analyse_weight_ref_rows(h, (h->sps->i_mb_height + 1) * 16);
        ovra_ratecontrol_slices_distribute(h);

        int ret = 0;
        for (int i = 0; i < h->param.i_threads; i++)
        {
            if (pthread_create(&h->thread[i]->thread_handle, NULL, slices_write_thread, h->thread[i]))
            {
                /* the bands that will not run must not hold up those that do */
                for (int j = i; j < h->param.i_threads; j++)
                    ovra_ratecontrol_band_done(h->thread[j]);
                ret = -1;
                break;
            }
            // Marks the threads that really started, as the loop below joins exactly those.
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

        // Runs after the join, because filtering crosses the borders between bands and needs the
        // rows on both sides.
        for (int y = 0; y <= h->sps->i_mb_height; y++)
            ovra_encoder_filter_row(h, y);
        ovra_ratecontrol_slices_merge(h);

        for (int i = 1; i < h->param.i_threads; i++)
        {
            ovra_encoder_t *t = h->thread[i];
            for (int j = 0; j < t->out.i_nal_count; j++)
            {
                // Copies the record but not the payload, which stays in the bitstream of t until
                // the frame is packed. Contexts are taken in order, so the slices follow the
                // picture from top to bottom. The record is stored before the array is grown, so a
                // free slot must exist on entry.
                h->out.nal_units[h->out.i_nal_count] = t->out.nal_units[j];
                h->out.i_nal_count++;
                if (ovra_encoder_nal_array_grow(h))
                    return frame_lost(h, -1);
            }
            /* the integer counts, everything before the quality sums */
            int *dst = (int *)&h->stats.frame_stats;
            const int *src = (const int *)&t->stats.frame_stats;
            // Adds the counts as a plain run of integers, so a new member placed before i_ssd has
            // to be an int as well.
            for (size_t k = 0; k < offsetof(ovra_frame_stats_t, i_ssd) / sizeof(int); k++)
                dst[k] += src[k];
        }
    }
    else if (ovra_encoder_slices_write(h))
        return frame_lost(h, -1);

    return ovra_encoder_frame_end(thread_oldest, thread_current, pp_nal, pi_nal, pic_out);
}

/* ==== close ================================================================= */

void ovra_encoder_intra_stats_text(const int64_t *i_mb_count, double x, int b_pcm, char *buffer)
{
    // x is a hundredth of the macroblocks concerned, so dividing a count by it gives a percentage:
    // for 16320 macroblocks x is 163.2, and a count of 816 prints as 5.0. x must not be zero, and
    // the buffer must hold the longest line; print_run_stats passes 100 bytes.
    int n = sprintf(buffer, "I16..4%s: %4.1f%% %4.1f%% %4.1f%%", b_pcm ? "..PCM" : "",
                    i_mb_count[OVRA_MB_I_16X16] / x, i_mb_count[OVRA_MB_I_8X8] / x, i_mb_count[OVRA_MB_I_4X4] / x);
    if (b_pcm)
        sprintf(buffer + n, " %4.1f%%", i_mb_count[OVRA_MB_I_PCM] / x);
}

// Prints the totals of the run: one line per slice type, then macroblock types, transform,
// prediction modes and references, and last the quality and bitrate. Sections without data are
// skipped, which also keeps their divisors from being zero.
static void print_run_stats(ovra_encoder_t *h)
{
    const ovra_run_stats_t *rs = &h->stats.run_stats;
    const ovra_param_t *p = &h->param;
    const int64_t i_mb_frame = h->mb.i_mb_count;
    const double luma = (double)p->i_width * p->i_height;
    static const char *const slice_names[5] = { "P", "B", "I", "SP", "SI" };
    // Printing order as indices into slice_names: I, SI, P, SP, B.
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
        // A run of k B-frames is weighted with k + 1 frames, counting the frame that ends it, so
        // the line shows shares of frames and not of runs. Ten runs of 0 and ten runs of 2 give 10
        // and 30 out of 40, or 25% and 75%.
        for (int k = 0; k <= p->i_bframes; k++)
            den += (int64_t)(k + 1) * rs->i_bframe_runs[k];
        size_t len = 0;
        buf[0] = 0;
        for (int k = 0; k <= p->i_bframes; k++)
            len += (size_t)snprintf(buf + len, sizeof(buf) - len, " %4.1f%%",
                                    den ? 100.0 * (k + 1) * rs->i_bframe_runs[k] / den : 0.0);
        ovra_log(h, OVRA_LOG_INFO, "consecutive B-frames:%s\n", buf);
    }

    // Decided for the whole stream, so the intra lines of the different slice types have the same
    // columns.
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
        // Partitions are counted in 8x8 blocks, four to a macroblock, hence the divisor x * 4. The
        // skip count is per macroblock and is divided by x.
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
            // The nine types form a 3 by 3 grid: k / 3 is the direction of the first half and k %
            // 3 that of the second. For k = 5 these are list 1 and both lists. Each half stands
            // for two 8x8 blocks, which puts it on the same scale as the sub-block counts added
            // below.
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
    // The averages below divide by the number of frames.
    if (!i_count)
        return;

    int64_t i_size = rs->i_frame_size[OVRA_SLICE_TYPE_I] + rs->i_frame_size[OVRA_SLICE_TYPE_P] +
                     rs->i_frame_size[OVRA_SLICE_TYPE_B];
    float f_bitrate;
    // One frame has no second timestamp to measure a duration with, so the nominal frame rate is
    // used. The factor 0.008 turns bytes into kilobits.
    if (i_count == 1)
        f_bitrate = (float)p->i_fps_num / p->i_fps_den * 0.008f * (float)i_size;
    else
    {
        // Extends the last timestamp by the distance to the one before it. Timestamps 248 and 249
        // give an end of 250 ticks, or 10 seconds at 1/25. The multiplier cancels the one put into
        // the timebase at open. At 250000 bytes the result is 200 kb/s.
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
        // Whatever was not coded as intra counts as inter here, skipped macroblocks included.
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
            // A list that used nothing beyond index 0 has no distribution worth printing.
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
    // A failed open may arrive here before the lookahead was created.
    if (h->lookahead)
        ovra_lookahead_destroy(h);

    // The frame lists are handed from context to context, so the latest one holds their current
    // state. If the open failed before the contexts existed, that is the handle.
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
    // Counts down so that the handle, which holds the array of contexts, comes last. Index 0 uses
    // h directly, because thread[0] may not be set yet.
    for (int i = i_contexts - 1; i >= 0; i--)
    {
        ovra_encoder_t *t = i ? h->thread[i] : h;
        if (!t)
            continue;
        // Later slice contexts share the references, the reconstruction and the macroblock buffers
        // with the handle, and releasing them again would free them twice.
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

// Takes down a running encoder: it stops the lookahead, joins frame threads whose output was never
// collected, prints the statistics and frees everything. The handle must not be used afterwards.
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
                // The source frame of an uncollected thread sits in no list that encoder_free
                // walks, so it is destroyed here.
                ovra_frame_destroy(t->fenc);
                t->fenc = NULL;
                for (int j = 0; j < t->i_ref0; j++)
                    if (t->ref_list0[j] && t->ref_list0[j]->b_duplicate)
                    {
                        // Weighted duplicates exist only in list 0 and not in the reference store,
                        // so those of an unfinished frame are released here. The originals stay
                        // with the store.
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

    // Has to run before encoder_free, since it reads the statistics, parameters and rate control
    // state that are released there.
    print_run_stats(h);

    encoder_free(h);
}
