/* slice.cpp: the slice writer: slice header, the macroblock loop with its size back-off, the row filter and the slice threads. */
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

/* Lowers the calling thread's scheduling priority (raises its nice value). */
static void thread_lower_priority(int i_steps)
{
    // The priority is set on the kernel thread id, so on Linux only the calling thread slows down
    // and the rest of the process keeps its nice value.
    pid_t tid = (pid_t)syscall(SYS_gettid);
    // -1 is also a legal nice value, so errno is cleared first and tells a failed getpriority from
    // a real -1.
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, (id_t)tid);
    if (nice == -1 && errno)
        return;
    setpriority(PRIO_PROCESS, (id_t)tid, nice + i_steps);
}

/* ==== slice header ========================================================== */

void ovra_encoder_slice_header_init(ovra_encoder_t *h, ovra_slice_header_t *sh, ovra_sps_t *sps, ovra_pps_t *pps,
                                    int i_idr_pic_id, int i_frame_num, int i_qp)
{
    // The slice type and both reference lists are read here and not set, so they must be in place
    // before the call.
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
                          (param->rc.b_stat_write || !param->rc.b_stat_read || h->mb.b_direct_auto_write);

    if (sh->i_type == OVRA_SLICE_TYPE_B && !h->mb.b_direct_from_stats)
    {
        // Temporal direct prediction maps the co-located block's reference into list 0. That works
        // here only when the first reference used by ref_list1[0] is ref_list0[0]; otherwise the
        // slice is forced to spatial and takes no part in the automatic choice.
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
        // Each command is coded relative to the previous entry's frame number, starting from the
        // current one. With i_frame_num 10 and list frames 8 and 9, the first diff is -2 (idc 0,
        // arg 1), the second is 9 - 8 = 1 (idc 1, arg 0).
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

    // Below filter index 16 the standard's thresholds are zero and the filter changes nothing, so
    // it is switched off. QP 20 with offsets -2 and 0 gives 16 and keeps it on; QP 19 gives 15 and
    // turns it off. If macroblock QPs vary, the slice QP proves nothing and the filter stays on.
    int deblock_thresh = i_qp + 2 * OVRA_MIN(param->i_deblock_alpha, param->i_deblock_beta);
    sh->i_disable_deblock = param->b_deblock && (deblock_thresh > 15 || h->mb.b_mb_qp_varies) ? 0 : 1;
    // Both offsets are kept doubled, as the filter index uses them; the header writer halves them
    // again for the bitstream.
    sh->i_alpha_c0_offset = param->i_deblock_alpha * 2;
    sh->i_beta_offset = param->i_deblock_beta * 2;
}

/* ref_pic_list_reordering of one list: its flag, then the commands of its
 * active entries ended by idc 3 */
static void reordering_write(ovra_bitstream_t *s, const ovra_slice_header_t *sh, int i_list)
{
    const int b_reorder = i_list ? sh->b_ref_pic_list_reordering_l1 : sh->b_ref_pic_list_reordering_l0;
    const int i_active = i_list ? sh->i_num_ref_idx_l1_active : sh->i_num_ref_idx_l0_active;
    // The flag is written even when it is 0; the commands and their terminator follow only when it
    // is 1.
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

    // With MBAFF the address counts macroblock pairs, so a slice must start at the left edge of a
    // pair row. At a width of 45, macroblock 180 passes the check (180 % 90 == 0) and is written
    // as 90.
    if (sh->b_mbaff)
    {
        ovra_assert(sh->i_first_mb % (2 * sps->i_mb_width) == 0);
        ovra_bs_write_ue_big(s, sh->i_first_mb >> 1);
    }
    else
        ovra_bs_write_ue_big(s, sh->i_first_mb);

    // Slice type values 5 to 9 promise the decoder that all slices of the picture share this type,
    // so types must not be mixed within one picture.
    ovra_bs_write_ue_big(s, sh->i_type + 5);
    ovra_bs_write_ue_big(s, sh->i_pps_id);
    // Only the low bits are sent: with a log2 of 4, frame number 18 is written as 2.
    ovra_bs_write(s, sps->i_log2_max_frame_num, sh->i_frame_num & ((1 << sps->i_log2_max_frame_num) - 1));

    if (!sps->b_frame_mbs_only)
    {
        ovra_bs_write1(s, sh->b_field_pic);
        if (sh->b_field_pic)
            ovra_bs_write1(s, sh->b_bottom_field);
    }

    // A negative i_idr_pic_id marks a non-IDR picture; the reference marking further down relies
    // on the same convention.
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
        // The syntax has one luma and one chroma denominator for the whole table. They are taken
        // from entry 0, so all weighted references must share them.
        ovra_bs_write_ue_big(s, sh->weight[0][0].i_denom);
        ovra_bs_write_ue_big(s, sh->weight[0][1].i_denom);
        for (int i = 0; i < sh->i_num_ref_idx_l0_active; i++)
        {
            int b_luma = !!sh->weight[i][0].weightfn;
            // One flag covers both chroma planes. If only one of them is weighted, both are
            // written, so the other must still hold a valid scale and offset.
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

    // Reference marking exists only in NAL units with a nonzero nal_ref_idc; writing it for a
    // disposable picture would shift all the syntax after it.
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
                    // Operation 1 marks a short-term picture as unused for reference. Its distance
                    // is coded minus one, and operation 0 ends the list.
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

    // Without this PPS flag a decoder assumes the filter is on with zero offsets, so any other
    // setting needs the flag.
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
    // mb_y is the row about to be coded, and the work is done on the finished row (or MBAFF pair)
    // just above it. Row 0 therefore does nothing, and a final call with mb_y equal to the picture
    // height in macroblocks handles the last row.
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

    // This has to come after the copy above, because deblocking overwrites the lines that intra
    // prediction needs unfiltered.
    if (!h->sh.i_disable_deblock && (fdec->b_reference || h->param.psz_dump_yuv))
        for (int y = first; y < mb_y; y += 1 << b_mbaff)
            ovra_frame_deblock_row(h, y);

    if (fdec->b_reference)
    {
        for (int y = first; y < mb_y; y++)
        {
            /* with field pairs the even row does the work for both */
            int b_end = b_last && (y | b_mbaff) == mb_y - 1;
            // Borders are extended before the half-pel filter runs, since interpolation at the
            // picture edge reads pixels outside it. The planes it produces then get borders of
            // their own.
            ovra_frame_extend_border_row(h, fdec, y, b_end);
            if (h->param.analyse.i_subme > 0)
            {
                ovra_frame_filter(h, fdec, y, b_end);
                ovra_frame_extend_border_hpel(h, fdec, y, b_end);
            }
        }
        // The lowest lines of the row can still change when the next row is deblocked, so fewer
        // lines are announced than are coded: mb_y 3 gives 48 - 24 = 24. The last call adds 10000
        // to release waits that reach below the picture.
        if (h->i_thread_frames > 1)
            ovra_frame_publish_lines(fdec, b_last ? 16 * i_mb_height + 10000 : 16 * mb_y - 24 - 24 * b_mbaff);
    }

    // The measured range stops 8 lines short, because deblocking the next row still alters the
    // lines above its edge. Successive calls join without gap or overlap: 0 to 8, 8 to 24, 24 to
    // 40, and the last one ends at the real picture height.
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
        // MMX shares its registers with the x87 unit, so the state is cleared before the
        // floating-point SSIM code.
        ovra_cpu_emms();
        // After the first row the start lies 6 lines before the range, so that windows crossing
        // the boundary between two calls are measured too. For mb_y 3, min_y is 24, y0 is 18 and
        // 22 lines are passed.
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
    // The size is an int, so growth is refused before the addition could overflow. On either
    // failure the old buffer and all pointers into it are left as they were.
    if (h->out.i_bitstream_size > INT32_MAX - 100000)
        return -1;
    const int i_size = h->out.i_bitstream_size + 100000;
    uint8_t *buf = (uint8_t *)ovra_malloc(i_size);
    if (!buf)
        return -1;
    uint8_t *old = h->out.bitstream;
    // Pointers into the buffer keep their offsets and move by this distance; the two end pointers
    // are set from the new size instead.
    intptr_t delta = buf - old;
    h->mc.memcpy_aligned(buf, old, (size_t)(h->out.i_bitstream_size & ~15));
    h->out.bit_writer.p_start += delta;
    h->out.bit_writer.p += delta;
    h->out.bit_writer.p_end = buf + i_size;
    h->cabac.p_start += delta;
    h->cabac.p += delta;
    h->cabac.p_end = buf + i_size;
    // The bound is inclusive so that the entry after the counted ones, the NAL unit still being
    // written, moves as well.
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
    // Runs once for each macroblock that stays in the slice. The counters add up over all slices
    // of the frame until ovra_encoder_slices_write clears them.
    ovra_frame_stats_t *fs = &h->stats.frame_stats;
    const int i_type = h->mb.i_type;
    fs->i_mb_count[i_type]++;

    if (!OVRA_MB_IS_INTRA(i_type) && i_type != OVRA_MB_P_SKIP && i_type != OVRA_MB_B_SKIP &&
        i_type != OVRA_MB_B_DIRECT)
    {
        // Partitions are counted in 8x8 units: a split macroblock adds one for each sub-partition,
        // any other adds 4, so both kinds weigh the same in total.
        if (h->mb.i_partition == OVRA_PART_8X8)
            for (int i = 0; i < 4; i++)
                fs->i_mb_partition[h->mb.i_sub_partition[i]]++;
        else
            fs->i_mb_partition[h->mb.i_partition] += 4;
        if (h->param.i_frameref > 1)
            for (int l = 0; l <= (h->sh.i_type == OVRA_SLICE_TYPE_B); l++)
                for (int i = 0; i < 4; i++)
                {
                    // Index 4 * i is the first 4x4 block of 8x8 block i. A negative reference
                    // means that the list is not used there.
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
            // Even slots are intra, odd slots inter: luma 8x8 blocks, then any chroma, then chroma
            // with AC. An inter macroblock with luma pattern 5 and chroma 2 adds 2 to slot 1 and 1
            // each to slots 3 and 5.
            fs->i_mb_cbp[!b_intra] += __builtin_popcount(h->mb.i_cbp_luma & 15);
            fs->i_mb_cbp[2 + !b_intra] += h->mb.i_cbp_chroma > 0;
            fs->i_mb_cbp[4 + !b_intra] += h->mb.i_cbp_chroma == 2;
        }
        if (!b_intra && h->mb.i_cbp_luma)
        {
            // Slot 0 counts the inter macroblocks with luma coefficients, slot 1 those of them
            // that use the 8x8 transform, so the two give a ratio.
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
    // Codes i_first_mb to i_last_mb as one NAL unit. When a size limit cuts the slice short,
    // i_last_mb is lowered to the last macroblock kept, and the caller continues from there.
    ovra_bitstream_t *s = &h->out.bit_writer;
    const int b_cabac = h->param.b_cabac;
    const int b_mbaff = h->sh.b_mbaff;
    const int i_mb_width = h->sps->i_mb_width;

    // In Annex B a later NAL unit can use a start code one byte shorter. A limit of 1000 bytes
    // leaves (1000 - 8) * 8 = 7936 bits for the first and 7944 for later ones.
    const int overhead = h->param.b_annexb && h->out.i_nal_count ? 7 : 8;
    const int64_t size_limit = h->param.i_slice_max_size > 0 ? (int64_t)(h->param.i_slice_max_size - overhead) * 8 : -1;
    const int64_t slice_start = ovra_bs_pos(s);

    ovra_bs_realign(s);
    ovra_encoder_nal_start(h, h->i_slice_nal_type, h->i_slice_nal_priority);
    ovra_mb_thread_init(h);

    // A slice that doesn't open the band carries on from the last QP reached. The delta must
    // follow, and both must be set before the header is written and the CABAC contexts are
    // initialised from the QP.
    if (h->sh.i_first_mb != i_mb_width * h->i_band_first_row)
    {
        h->sh.i_qp = h->mb.i_last_qp;
        h->sh.i_qp_delta = h->sh.i_qp - h->pps->i_pic_init_qp;
    }

    ovra_encoder_slice_header_write(s, &h->sh, h->i_slice_nal_priority);
    if (b_cabac)
    {
        // The arithmetic coder writes whole bytes straight at s->p, so the header is padded with
        // ones to a byte boundary and flushed first.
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

    /* entropy state to go back to when a macroblock overflows the slice,
     * with the bit counts its writing added: coded again as the first of
     * the next slice, it counts once */
    ovra_bitstream_t bs_saved;
    int i_skip_saved = 0;
    ovra_cabac_t cabac_saved;
    uint8_t cabac_prev_byte = 0;
    int i_mv_bits_saved = 0, i_tex_bits_saved = 0;

    auto total_bits = [&]() -> int64_t {
        // During a CABAC slice s stays at the end of the header, so the coder's bytes are added,
        // including those held back for a carry and the bits in its queue.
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
            i_mv_bits_saved = h->stats.frame_stats.i_mv_bits;
            i_tex_bits_saved = h->stats.frame_stats.i_tex_bits;
            if (b_cabac)
            {
                // Only the members before f8_bits_encoded are kept. The byte before p is saved
                // separately, since a later carry can still change it.
                memcpy((void *)&cabac_saved, &h->cabac, offsetof(ovra_cabac_t, f8_bits_encoded));
                cabac_prev_byte = h->cabac.p[-1];
            }
            else
            {
                bs_saved = *s;
                i_skip_saved = i_skip;
            }
        }

        // A macroblock coded again at the start of a row must not filter that row twice, or its
        // PSNR and SSIM sums would be added twice.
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
            // This is the end-of-slice flag of the macroblock before, so the first one has none.
            // With MBAFF it is sent once per pair, ahead of the top macroblock.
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
                    // In P and B slices each coded macroblock is preceded by the number of skipped
                    // ones before it, even when that is 0.
                    bs_write_ue(s, i_skip);
                    i_skip = 0;
                }
                ovra_cavlc_write_mb(h);
            }
        }
        const int64_t bits_after = total_bits();

        // A macroblock moved over from the previous slice is not tested again: it is coded
        // whatever its size, and the flag is then cleared.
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
                    h->stats.frame_stats.i_mv_bits = i_mv_bits_saved;
                    h->stats.frame_stats.i_tex_bits = i_tex_bits_saved;
                    h->mb.b_reencode = 1;
                    // If macroblock 57 overflows a slice that began at 40, the slice ends at 56
                    // and the next one starts at 57.
                    h->sh.i_last_mb = mb_xy - 1;
                    break;
                }
                // A first macroblock that is too big on its own cannot move anywhere, so it is
                // kept and the slice ends after it, above the limit.
                h->sh.i_last_mb = mb_xy;
                h->mb.b_reencode = 0;
            }
            else
                h->mb.b_reencode = 0;
        }
        else
            h->mb.b_reencode = 0;

        // Saving and counting come after the size test, so a macroblock that was backed out leaves
        // no trace in either.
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
            // MBAFF goes top then bottom within a pair, then to the top of the next pair on the
            // right; at the end of the row it drops to the next pair row.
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
        // The bit writer takes over where the arithmetic coder stopped; otherwise the NAL end
        // would miss the slice data.
        s->p = h->cabac.p;
    }
    else
    {
        // Skipped macroblocks at the end have no coded one after them to carry their run, so it is
        // written here.
        if (i_skip > 0)
            bs_write_ue(s, i_skip);
        ovra_bs_rbsp_trailing(s);
        ovra_bs_flush(s);
    }
    if (ovra_encoder_nal_end(h))
        return -1;

    if (h->sh.i_last_mb == h->mb.i_mb_count - 1)
    {
        // Whatever is neither motion nor texture is overhead, with 40 bits allowed per NAL unit.
        // Three units, 80000 bits written, 12000 motion and 50000 texture give 18120.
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
    // The end of the range is kept apart because i_last_mb is rewritten for each slice.
    const int i_last = h->sh.i_last_mb;
    int i_slice = 0;
    int ret = 0;
    while (h->sh.i_first_mb <= i_last)
    {
        int i_end;
        // A macroblock limit takes precedence over a slice count. With sliced threads the count is
        // ignored here, and the range passed in is coded as one slice unless the size limit cuts
        // it.
        if (h->param.i_slice_max_mbs)
            i_end = h->sh.i_first_mb + h->param.i_slice_max_mbs - 1;
        else if (h->param.i_slices && !h->param.b_sliced_threads)
        {
            i_slice++;
            // Boundaries are rounded to whole rows, or pair rows when interlaced. For 45 rows in 4
            // slices they fall after rows 11, 23, 34 and 45.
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
        // i_last_mb is read back after the call, as the size limit may have lowered it; using
        // i_end would leave out the macroblocks that were moved on.
        h->sh.i_first_mb = h->sh.i_last_mb + 1;
    }

    /* a frame that failed still announces all its rows, so that no frame
     * thread waits on it for ever */
    if (ret < 0 && h->i_thread_frames > 1 && h->fdec->b_reference)
        ovra_frame_publish_lines(h->fdec, 16 * h->sps->i_mb_height + 10000);
    return ret;
}
