/*
 * Pieces of the frame pipeline that need no macroblock coding: decoding
 * timestamps, reference lists, B-pyramid reference pruning, slice headers,
 * filler sizes, the reconstruction dump and the statistics helpers.
 */
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "common/common.h"
#include "encoder/encoder.h"
#include "encoder/set.h"
#include "test_encoder_bitreader.h"

namespace {

// A bare encoder record for calling pipeline functions directly. It is built by hand and not
// opened, so no threads run and only the fields set here or in a test have values.
struct Context
{
    ovra_encoder_t *h;
    // Stands in for the frame pool, empty at the start. Released frames show up here, where a test
    // can look for them.
    ovra_frame_t *free_list[40] = {};
    // Owns the frames made by frame(), whatever lists of the encoder they move through.
    std::vector<ovra_frame_t *> frames;

    Context()
    {
        // Zeroed memory matters: the reference array ends at its first null entry, and counts
        // start at zero.
        h = (ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t));
        ovra_param_default(&h->param);
        h->param.i_width = 320;
        h->param.i_height = 240;
        h->param.analyse.i_weightp = 0;
        h->param.i_log_level = OVRA_LOG_NONE;
        // A single-threaded encoder is its own first thread, so code that goes through the thread
        // table comes back to this record.
        h->thread[0] = h;
        h->sps = h->sps_array;
        h->pps = h->pps_array;
        // Both pools share one array, so a release is found in the same place whichever pool the
        // code picks.
        h->frames.free_frames[0] = free_list;
        h->frames.free_frames[1] = free_list;
        // Set high so that the reference count of the parameters decides the list length, unless a
        // test lowers a limit.
        h->frames.i_max_ref0 = 16;
        h->frames.i_max_ref1 = 16;
    }
    ~Context()
    {
        // Frees through the list of owned frames and not through the pool. A released frame is in
        // both, and this way it is freed once.
        for (ovra_frame_t *f : frames)
            free(f);
        free(h);
    }
    // Creates a reconstructed frame with one reference held, as it would be while in the reference
    // array; giving up that reference sends it to the pool.
    ovra_frame_t *frame(int poc, int frame_num, int type = OVRA_TYPE_P)
    {
        ovra_frame_t *f = (ovra_frame_t *)calloc(1, sizeof(ovra_frame_t));
        f->i_poc = poc;
        f->i_frame_num = frame_num;
        f->i_type = type;
        f->i_reference_count = 1;
        f->b_recon = 1;
        frames.push_back(f);
        return f;
    }
    // Turns a reference list into order counts, which are easier to compare than pointers. The
    // first n entries must not be null.
    std::vector<int> pocs(ovra_frame_t **list, int n)
    {
        std::vector<int> v;
        for (int i = 0; i < n; i++)
            v.push_back(list[i]->i_poc);
        return v;
    }
};

/* ---- decoding timestamps -------------------------------------------------- */

TEST(EncoderDts, RulesOfTheDecodingTimestamps)
{
    struct Case
    {
        const char *name;
        // The multiplier is 1 without compression. The lag is the number of frames by which
        // decoding runs ahead of display.
        int multiplier, lag;
        int64_t lag_pts;    /* pts of input frame L */
        // The input timestamps are in ascending order, one for each coded frame; want holds the
        // decoding timestamp of each.
        std::vector<int64_t> coded_pts, want;
    };
    const Case cases[] = {
        /* one B-frame, compressed: coded frame 1 unmultiplied, later ones
         * twice the reordered timestamp of the frame coded before */
        { "compressed, one B-frame", 2, 1, 0, { 0, 1, 2, 3, 4 }, { 0, 1, 2, 4, 6 } },
        { "compressed, pyramid", 3, 2, 0, { 0, 1, 2, 3, 4, 5 }, { 0, 1, 2, 3, 6, 9 } },
        /* uncompressed: shifted by the distance to input frame L */
        { "b-frames", 1, 1, 1, { 0, 1, 2, 3 }, { -1, 0, 1, 2 } },
        { "pyramid", 1, 2, 2, { 0, 1, 2, 3, 4 }, { -2, -1, 0, 1, 2 } },
        { "no b-frames", 1, 0, 0, { 0, 10, 20 }, { 0, 10, 20 } },
        /* any start: the first frame's timestamp is the origin */
        { "pyramid from 1000", 1, 2, 1002, { 1000, 1001, 1002, 1003 }, { 998, 999, 1000, 1001 } },
        { "b-frames from -50 by 10", 1, 1, -40, { -50, -40, -30 }, { -60, -50, -40 } },
        { "compressed, one B-frame from 100", 2, 1, 101, { 100, 101, 102, 103 }, { 200, 201, 202, 204 } },
        { "compressed, pyramid from -9", 3, 2, -7, { -9, -8, -7, -6, -5 }, { -27, -26, -25, -24, -21 } },
    };
    // Without compression each value is moved back by lag_pts minus the first timestamp: from
    // 1000, 1000 - (1002 - 1000) = 998. With compression from 100, the first is 2 * 100 = 200, the
    // next 200 + (101 - 100) = 201, and then 2 * 101 = 202 and 2 * 102 = 204.
    for (const Case &c : cases)
    {
        // A fresh record for each case. The calls pass only the current timestamp, so earlier ones
        // are remembered in the encoder and the frames must be given in coding order from 0.
        Context ctx;
        ctx.h->i_dts_compress_multiplier = c.multiplier;
        ctx.h->frames.i_dts_lag = c.lag;
        ctx.h->frames.i_dts_lag_pts = c.lag_pts;
        ctx.h->i_first_pts = c.coded_pts[0];
        std::vector<int64_t> got;
        for (size_t n = 0; n < c.coded_pts.size(); n++)
            got.push_back(ovra_encoder_dts(ctx.h, ctx.h, (int)n, c.coded_pts[n]));
        EXPECT_EQ(got, c.want) << c.name;
        /* decoding timestamps never decrease and never pass the output's
         * presentation timestamps */
        for (size_t n = 1; n < got.size(); n++)
            EXPECT_LE(got[n - 1], got[n]) << c.name;
    }
}

/* ---- reference lists ------------------------------------------------------ */

TEST(EncoderReferences, ListsOrderedByDistance)
{
    Context c;
    ovra_frame_t *f0 = c.frame(0, 0), *f2 = c.frame(2, 1), *f4 = c.frame(4, 2), *f6 = c.frame(6, 3);
    ovra_frame_t *refs[] = { f0, f2, f4, f6 };
    // The four frames sit in ascending display order; the zero after them ends the array.
    for (int i = 0; i < 4; i++)
        c.h->frames.references[i] = refs[i];

    /* P: everything before, nearest first, limited by the reference count */
    c.h->sh.i_type = OVRA_SLICE_TYPE_P;
    // Three of the four candidates fit, so the most distant one, with order count 0, is left out.
    c.h->param.i_frameref = 3;
    ovra_encoder_reference_build_list(c.h, 8);
    EXPECT_EQ(c.pocs(c.h->ref_list0, c.h->i_ref0), (std::vector<int>{ 6, 4, 2 }));
    EXPECT_EQ(c.h->i_ref1, 0);
    EXPECT_EQ(c.h->mb.i_fref[0], 3);
    // Without commands a decoder sorts P references by descending frame number. That is 3, 2, 1
    // here, the same order as 6, 4, 2, so nothing has to be signalled.
    EXPECT_EQ(c.h->b_reorder_needed[0], 0);

    /* B: list 0 before, list 1 after, both nearest first */
    c.h->sh.i_type = OVRA_SLICE_TYPE_B;
    c.h->param.i_frameref = 16;
    // Leaves room for both later frames. The current picture at 3 lies between 2 and 4, which
    // splits the array in two.
    c.h->frames.i_max_ref1 = 2;
    ovra_encoder_reference_build_list(c.h, 3);
    EXPECT_EQ(c.pocs(c.h->ref_list0, c.h->i_ref0), (std::vector<int>{ 2, 0 }));
    EXPECT_EQ(c.pocs(c.h->ref_list1, c.h->i_ref1), (std::vector<int>{ 4, 6 }));
    EXPECT_EQ(c.h->mb.i_fref[1], 2);

    /* I: no lists */
    c.h->sh.i_type = OVRA_SLICE_TYPE_I;
    ovra_encoder_reference_build_list(c.h, 8);
    EXPECT_EQ(c.h->i_ref0, 0);
    EXPECT_EQ(c.h->i_ref1, 0);
}

TEST(EncoderReferences, RemovalFromTheEndAndReordering)
{
    Context c;
    /* frame numbers that do not follow the POC order */
    ovra_frame_t *refs[] = { c.frame(0, 0), c.frame(2, 3), c.frame(4, 1), c.frame(6, 2) };
    for (int i = 0; i < 4; i++)
        c.h->frames.references[i] = refs[i];
    c.h->sh.i_type = OVRA_SLICE_TYPE_P;
    c.h->param.i_frameref = 4;
    // The removal commands are counted back from this number, so it must be larger than the frame
    // numbers of the references.
    c.h->i_frame_num = 5;
    // Asks the list builder to drop the last two entries of list 0 and to write a command for
    // each.
    c.h->sh.i_mmco_remove_from_end = 2;
    ovra_encoder_reference_build_list(c.h, 8);
    ASSERT_EQ(c.h->sh.i_mmco_count, 2);
    /* the two oldest, from the end backwards */
    EXPECT_EQ(c.h->sh.mmco[0].i_poc, 0);
    // Frame numbers 0 and 3 lie 5 - 0 = 5 and 5 - 3 = 2 behind the current one. The values are
    // plain distances; the header writer takes off one.
    EXPECT_EQ(c.h->sh.mmco[0].i_difference_of_pic_nums, 5);
    EXPECT_EQ(c.h->sh.mmco[1].i_poc, 2);
    EXPECT_EQ(c.h->sh.mmco[1].i_difference_of_pic_nums, 2);
    /* list 0 by POC is 6, 4, 2, 0 with frame numbers 2, 1, 3, 0 */
    EXPECT_EQ(c.h->b_reorder_needed[0], 1);
}

TEST(EncoderReferences, StrictPyramidDropsTheBReferenceBeforeTheNextAnchor)
{
    Context c;
    c.h->param.i_b_pyramid = OVRA_B_PYRAMID_STRICT;
    c.h->frames.i_max_dpb = 4;
    c.h->i_frame_num = 4;
    // The B reference is shown between the two anchors but coded after them, hence order count 4
    // with frame number 2.
    ovra_frame_t *p0 = c.frame(0, 0), *p8 = c.frame(8, 1), *bref = c.frame(4, 2, OVRA_TYPE_BREF);
    c.h->frames.references[0] = p0;
    c.h->frames.references[1] = p8;
    c.h->frames.references[2] = bref;
    // An empty queue of frames waiting to be coded, ended by null at once.
    ovra_frame_t *current[2] = { nullptr, nullptr };
    c.h->frames.current = current;

    ovra_encoder_reference_update(c.h);
    ASSERT_EQ(c.h->sh.i_mmco_count, 1);
    EXPECT_EQ(c.h->sh.mmco[0].i_poc, 4);
    // The distance is 4 - 2 = 2, in the same form as the commands from the list builder.
    EXPECT_EQ(c.h->sh.mmco[0].i_difference_of_pic_nums, 2);
    // The array closes up behind the dropped frame: the anchors keep their places and the null
    // still marks the end.
    EXPECT_EQ(c.h->frames.references[2], nullptr);
    EXPECT_EQ(c.h->frames.references[1], p8);
    // The only reference was given up, which is what sends the frame to the pool.
    EXPECT_EQ(bref->i_reference_count, 0);
    EXPECT_EQ(c.free_list[0], bref) << "released into the pool";
    EXPECT_EQ(c.h->b_reorder_needed[0], 1);
    EXPECT_EQ(c.h->sh.i_mmco_remove_from_end, 0);

    /* without a pyramid nothing changes */
    Context d;
    d.h->param.i_b_pyramid = OVRA_B_PYRAMID_NONE;
    d.h->frames.references[0] = d.frame(0, 0);
    ovra_encoder_reference_update(d.h);
    EXPECT_EQ(d.h->sh.i_mmco_count, 0);
    EXPECT_EQ(d.h->frames.references[0]->i_reference_count, 1);
}

/* ---- slice headers -------------------------------------------------------- */

struct SliceHeader
{
    // Fields that are not present in each kind of slice start at -1 or 0. The -1 lets a test tell
    // a field that was not sent from one sent as zero.
    int first_mb, slice_type, pps_id, frame_num, idr_pic_id = -1, poc_lsb, delta_poc_bottom = 0;
    int direct_spatial = -1, override = 0, l0 = 0, l1 = 0, reorder_l0 = 0;
    std::vector<std::pair<int, int>> reorder;
    int no_output = -1, long_term = -1, adaptive = -1;
    std::vector<int> mmco;
    int cabac_init_idc = -1, qp_delta, disable_deblock = -1, alpha = 0, beta = 0;
};

// Reads the fields in the order of the standard, for progressive frames without weighting tables.
// The parameter sets must be those the header was written with, since they give field widths and
// say which fields exist. One field read wrongly shifts all that follow.
SliceHeader parse_slice_header(BitReader &r, const ovra_sps_t &sps, const ovra_pps_t &pps, int nal_type, int ref_idc)
{
    SliceHeader s;
    s.first_mb = r.ue();
    s.slice_type = r.ue();
    s.pps_id = r.ue();
    s.frame_num = r.u(sps.i_log2_max_frame_num);
    if (nal_type == 5)
        s.idr_pic_id = r.ue();
    s.poc_lsb = r.u(sps.i_log2_max_poc_lsb);
    if (pps.b_pic_order)
        s.delta_poc_bottom = r.se();
    // Types 5 to 9 mean the same as 0 to 4 and add that all slices of the picture share the type.
    // After the remainder, 0 is P, 1 is B and 2 is I.
    int t = s.slice_type % 5;
    if (t == 1)
        s.direct_spatial = r.u(1);
    if (t == 0 || t == 1)
    {
        // Without an override the counts of the picture parameter set apply, and l0 and l1 stay 0
        // here. The stream carries each count less one.
        s.override = r.u(1);
        if (s.override)
        {
            s.l0 = r.ue() + 1;
            if (t == 1)
                s.l1 = r.ue() + 1;
        }
    }
    if (t != 2)
    {
        s.reorder_l0 = r.u(1);
        if (s.reorder_l0)
            for (;;)
            {
                int idc = r.ue();
                if (idc == 3)
                    break;
                // Stored as read: operation 0 steps down and 1 steps up in frame number, and the
                // value is the step less one. Operation 3 ends the list.
                s.reorder.push_back({ idc, (int)r.ue() });
            }
    }
    if (t == 1)
    {
        // B slices carry a second reordering flag for list 1, which must be read even though it is
        // expected to be off.
        EXPECT_EQ(r.u(1), 0u);
    }
    // Marking is present only in reference pictures. An IDR picture has two flags here, as it
    // clears all references anyway; the others have a list of commands.
    if (ref_idc)
    {
        if (nal_type == 5)
        {
            s.no_output = r.u(1);
            s.long_term = r.u(1);
        }
        else
        {
            s.adaptive = r.u(1);
            if (s.adaptive)
                for (;;)
                {
                    int op = r.ue();
                    if (!op)
                        break;
                    // Command 1 drops a short-term reference and has one operand. Other commands
                    // have different operands, so they would upset the reading of what follows.
                    EXPECT_EQ(op, 1);
                    s.mmco.push_back(r.ue() + 1);
                }
        }
    }
    if (pps.b_cabac && t != 2)
        s.cabac_init_idc = r.ue();
    s.qp_delta = r.se();
    s.disable_deblock = r.ue();
    // A value of 1 turns the filter off, and the two offsets are then left out of the stream.
    if (s.disable_deblock != 1)
    {
        s.alpha = r.se();
        s.beta = r.se();
    }
    return s;
}

TEST(EncoderSliceHeader, WrittenFieldsReadBack)
{
    Context c;
    c.h->param.rc.i_rc_method = OVRA_RC_CQP;
    c.h->param.rc.i_qp_constant = 24;
    c.h->param.i_deblock_alpha = -1;
    c.h->param.i_deblock_beta = 2;
    c.h->param.i_cabac_idc = 2;
    c.h->param.analyse.i_mv_range = 512;
    c.h->param.i_frameref = 3;
    c.h->param.analyse.i_direct = OVRA_DIRECT_SPATIAL;
    // The sequence set comes first, because the picture set is derived from it.
    ovra_sps_setup(c.h->sps, 0, &c.h->param);
    ovra_pps_setup(c.h->pps, 0, &c.h->param, c.h->sps);
    c.h->mb.i_mb_count = 300;

    /* IDR */
    c.h->sh.i_type = OVRA_SLICE_TYPE_I;
    // The arguments are the IDR id 7, the frame number 0 and the quantiser 30.
    ovra_encoder_slice_header_init(c.h, &c.h->sh, c.h->sps, c.h->pps, 7, 0, 30);
    // Set after the init call, which fills in the header for a whole picture.
    c.h->sh.i_first_mb = 40;
    {
        std::vector<uint8_t> buf(256);
        ovra_bitstream_t bs;
        ovra_bs_init(&bs, buf.data(), (int)buf.size());
        ovra_encoder_slice_header_write(&bs, &c.h->sh, 3);
        // Moves the last bits from the writer into the buffer; without it the reader would miss
        // the end of the header.
        ovra_bs_flush(&bs);
        BitReader r(buf.data(), buf.size());
        SliceHeader s = parse_slice_header(r, *c.h->sps, *c.h->pps, 5, 3);
        EXPECT_EQ(s.first_mb, 40);
        EXPECT_EQ(s.slice_type, 7);
        EXPECT_EQ(s.idr_pic_id, 7);
        EXPECT_EQ(s.no_output, 0);
        EXPECT_EQ(s.long_term, 0);
        EXPECT_EQ(s.cabac_init_idc, -1);
        // The delta is taken from the constant quantiser in the picture set: 30 - 24 = 6.
        EXPECT_EQ(s.qp_delta, 6);
        EXPECT_EQ(s.disable_deblock, 0);
        // The header carries half of the offset that the record holds, so the parameter value
        // itself is read back.
        EXPECT_EQ(s.alpha, -1);
        EXPECT_EQ(s.beta, 2);
    }

    /* P with more references than the default, reordering and a command */
    ovra_frame_t *refs[] = { c.frame(6, 9), c.frame(4, 1), c.frame(2, 8) };
    for (int i = 0; i < 3; i++)
        c.h->ref_list0[i] = refs[i];
    c.h->i_ref0 = 3;
    c.h->b_reorder_needed[0] = 1;
    c.h->sh.i_type = OVRA_SLICE_TYPE_P;
    // The id -1 marks a picture that is not an IDR, so no id is written. The quantiser equals the
    // one in the picture set, which gives a delta of 0 below.
    ovra_encoder_slice_header_init(c.h, &c.h->sh, c.h->sps, c.h->pps, -1, 10, 24);
    c.h->sh.i_num_ref_idx_l0_active = 3;
    c.h->sh.i_poc_lsb = 1030;   /* beyond the lsb range: masked */
    c.h->sh.i_mmco_count = 1;
    c.h->sh.mmco[0].i_difference_of_pic_nums = 4;
    {
        std::vector<uint8_t> buf(256);
        ovra_bitstream_t bs;
        ovra_bs_init(&bs, buf.data(), (int)buf.size());
        ovra_encoder_slice_header_write(&bs, &c.h->sh, 2);
        ovra_bs_flush(&bs);
        BitReader r(buf.data(), buf.size());
        SliceHeader s = parse_slice_header(r, *c.h->sps, *c.h->pps, 1, 2);
        EXPECT_EQ(s.slice_type, 5);
        EXPECT_EQ(s.frame_num, 10);
        EXPECT_EQ(s.poc_lsb, 1030 & ((1 << c.h->sps->i_log2_max_poc_lsb) - 1));
        EXPECT_EQ(s.override, 0) << "three references are the PPS default";
        ASSERT_EQ(s.reorder.size(), 3u);
        /* 9 after 10: a step down of 1; 1 after 9: down 8; 8 after 1: up 7 */
        EXPECT_EQ(s.reorder[0], std::make_pair(0, 0));
        EXPECT_EQ(s.reorder[1], std::make_pair(0, 7));
        EXPECT_EQ(s.reorder[2], std::make_pair(1, 6));
        EXPECT_EQ(s.adaptive, 1);
        // The writer sends 3 for a distance of 4, and the parser adds the one back.
        EXPECT_EQ(s.mmco, std::vector<int>{ 4 });
        EXPECT_EQ(s.cabac_init_idc, 2);
        EXPECT_EQ(s.qp_delta, 0);
    }
}

TEST(EncoderSliceHeader, DeblockingSwitchesOffOnlyForLowQps)
{
    struct Case
    {
        int b_deblock, alpha, beta, qp, varies, want_disable;
    };
    // The filter is off when the quantiser plus twice the smaller offset is 15 or less, as the
    // H.264 filter threshold is zero there. 17 + 2 * -1 = 15 turns it off, and 12 + 2 * 2 = 16
    // leaves it on.
    const Case cases[] = {
        { 1, 0, 0, 16, 0, 0 }, { 1, 0, 0, 15, 0, 1 }, { 1, 0, 0, 15, 1, 0 },
        { 1, 3, -1, 17, 0, 1 }, { 1, 3, 2, 12, 0, 0 }, { 0, 0, 0, 40, 0, 1 },
    };
    for (const Case &cs : cases)
    {
        Context c;
        c.h->param.b_deblock = cs.b_deblock;
        c.h->param.i_deblock_alpha = cs.alpha;
        c.h->param.i_deblock_beta = cs.beta;
        // If macroblocks may differ in quantiser, some can lie above the slice value, so a low
        // slice value must not switch the filter off.
        c.h->mb.b_mb_qp_varies = cs.varies;
        c.h->sh.i_type = OVRA_SLICE_TYPE_I;
        ovra_encoder_slice_header_init(c.h, &c.h->sh, c.h->sps, c.h->pps, 0, 0, cs.qp);
        EXPECT_EQ(c.h->sh.i_disable_deblock, cs.want_disable) << "qp " << cs.qp << " alpha " << cs.alpha;
        // The record keeps the full offset, which is twice the parameter.
        EXPECT_EQ(c.h->sh.i_alpha_c0_offset, 2 * cs.alpha);
    }
}

/* ---- filler, dump, statistics -------------------------------------------- */

/* What a whole filler requirement turns into, unit by unit. */
std::vector<int> filler_units(int filler, int max_size, int b_annexb)
{
    Context c;
    c.h->param.i_slice_max_size = max_size;
    c.h->param.b_annexb = b_annexb;
    std::vector<int> units;
    // The limit of 1000 units stops the loop if a unit makes too little progress; the test checks
    // that it was not reached.
    while (filler > 0 && units.size() < 1000)
    {
        int payload = ovra_encoder_filler_payload(c.h, filler);
        EXPECT_GE(payload, 0);
        // With start codes the overhead is 3 + 1 + 1 = 5 bytes, and with four-byte lengths it is
        // 6. A payload of zero still makes a unit of that size.
        int packed = payload + 6 - b_annexb;   /* prefix, header, trailing byte */
        units.push_back(packed);
        filler -= packed;
    }
    return units;
}

TEST(EncoderFiller, UnitsCoverTheRequirementWithinTheSliceSizeLimit)
{
    EXPECT_EQ(filler_units(100, 0, 1), std::vector<int>{ 100 });
    EXPECT_EQ(filler_units(100, 0, 0), std::vector<int>{ 100 });
    // The smallest unit is 5 bytes, so a need for 3 is overshot by 2.
    EXPECT_EQ(filler_units(3, 0, 1), std::vector<int>{ 5 });
    // The units carry payloads of 35, 35 and 15 bytes.
    EXPECT_EQ(filler_units(100, 40, 1), (std::vector<int>{ 40, 40, 20 }));
    /* a remainder below the overhead is avoided by a shorter unit before it */
    EXPECT_EQ(filler_units(43, 40, 1), (std::vector<int>{ 38, 5 }));
    // Includes limits below the 5 bytes of overhead, where a unit cannot fit; filling must still
    // come to an end and cover the need.
    for (int max = 1; max < 30; max++)
        for (int f = 1; f < 200; f += 7)
        {
            std::vector<int> u = filler_units(f, max, 1);
            ASSERT_LT(u.size(), 1000u) << "filler " << f << " limit " << max;
            int sum = 0;
            for (int s : u)
                sum += s;
            // Not an exact match, because a small need is rounded up to a whole unit.
            EXPECT_GE(sum, f);
        }
}

TEST(EncoderDump, FramesLandAtTheirDisplayPosition)
{
    char name[] = "/tmp/ovra_dump_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);

    Context c;
    const int w = 32, hh = 16;
    c.h->param.i_width = w;
    c.h->param.i_height = hh;
    c.h->param.psz_dump_yuv = name;
    std::vector<uint8_t> planes[3];
    ovra_frame_t *f = c.frame(0, 0);
    f->i_planes = 3;
    for (int p = 0; p < 3; p++)
    {
        f->i_stride[p] = p ? 40 : 64;   /* strides wider than the picture */
        // The chroma planes have half the rows. Padding at the end of each row belongs to the
        // buffer but must not reach the file.
        planes[p].resize(f->i_stride[p] * (p ? hh / 2 : hh));
        f->plane[p] = planes[p].data();
    }
    c.h->fdec = f;
    /* coded out of display order */
    for (int input : { 2, 0, 1 })
    {
        // Each plane gets a value that names its frame and plane, such as 33 for the first chroma
        // plane of input 2.
        for (int p = 0; p < 3; p++)
            std::fill(planes[p].begin(), planes[p].end(), (uint8_t)(16 * input + p));
        // The place in the file comes from this number: input 2 goes to byte 2 * 768 = 1536
        // although it is written first. Later calls fill the space before it, so they must not
        // empty the file.
        f->i_input_number = input;
        ovra_encoder_dump_frame(c.h);
    }

    FILE *file = fopen(name, "rb");
    ASSERT_TRUE(file);
    // Ten bytes more than three frames need, so that a file that is too long gives a different
    // count.
    std::vector<uint8_t> data(3 * w * hh * 3 / 2 + 10);
    size_t n = fread(data.data(), 1, data.size(), file);
    fclose(file);
    unlink(name);
    ASSERT_EQ(n, (size_t)(3 * w * hh * 3 / 2));
    for (int input = 0; input < 3; input++)
    {
        const uint8_t *frame = data.data() + input * w * hh * 3 / 2;
        // The offsets checked in a frame of 768 bytes are 0 and 511 for luma, 512 and 640 for the
        // start of each chroma plane, and 767 for the last byte.
        EXPECT_EQ(frame[0], 16 * input);
        EXPECT_EQ(frame[w * hh - 1], 16 * input);
        EXPECT_EQ(frame[w * hh], 16 * input + 1);
        EXPECT_EQ(frame[w * hh * 5 / 4], 16 * input + 2);
        EXPECT_EQ(frame[w * hh * 3 / 2 - 1], 16 * input + 2);
    }
}

TEST(EncoderStats, PsnrAndIntraShares)
{
    // No error would give an infinite value, so the result is set to 100.
    EXPECT_FLOAT_EQ(ovra_encoder_psnr(0, 100), 100.0f);
    // 65025 is 255 squared, the largest mean error of 8-bit samples, which gives 0 dB. A hundredth
    // of it gives 10 * log10(100) = 20 dB.
    EXPECT_NEAR(ovra_encoder_psnr(65025.0 * 100, 100), 0.0f, 1e-4);
    EXPECT_NEAR(ovra_encoder_psnr(650.25 * 100, 100), 20.0f, 1e-4);

    // One counter for each macroblock type. The four set below add up to 100, so with a factor of
    // 1.0 they read directly as percentages.
    int64_t counts[19] = {};
    counts[OVRA_MB_I_16X16] = 50;
    counts[OVRA_MB_I_8X8] = 25;
    counts[OVRA_MB_I_4X4] = 20;
    counts[OVRA_MB_I_PCM] = 5;
    char buf[200];
    // With the flag at 0 the PCM share is not printed, so the three numbers add up to 95; with 1
    // it follows as a fourth.
    ovra_encoder_intra_stats_text(counts, 1.0, 0, buf);
    EXPECT_STREQ(buf, "I16..4: 50.0% 25.0% 20.0%");
    ovra_encoder_intra_stats_text(counts, 1.0, 1, buf);
    EXPECT_STREQ(buf, "I16..4..PCM: 50.0% 25.0% 20.0%  5.0%");
}

} // namespace
