/*
 * Parameter sets, SEI messages, filler data and level checks, read back with
 * a bit reader that follows the standard's syntax.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"
#include "encoder/encoder.h"
#include "encoder/set.h"
#include "test_encoder_bitreader.h"

namespace {

/* ---- writing into a byte vector ------------------------------------------- */

struct Writer
{
    // The writer is set up over this storage, so the vector must not be resized once bs is in use.
    // 64 KiB is far more than a parameter set or SEI message written here takes.
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 16);
    ovra_bitstream_t bs;
    Writer() { ovra_bs_init(&bs, buf.data(), (int)buf.size()); }
    // Returns whole bytes only: a position of 20 bits gives 2 bytes and the last 4 bits are
    // dropped. The data must therefore end on a byte boundary, with trailing bits written, before
    // this is called.
    std::vector<uint8_t> bytes() const
    {
        return std::vector<uint8_t>(buf.begin(), buf.begin() + ovra_bs_pos(&bs) / 8);
    }
};

// Starting point for the tests in this file. The expected numbers further down depend on these
// values: 1920x1080 is 120x68 = 8160 macroblocks, and level 4.0 sets the limits in the level
// checks. A change here shifts those results.
ovra_param_t default_param()
{
    ovra_param_t p;
    ovra_param_default(&p);
    p.i_width = 1920;
    p.i_height = 1080;
    p.analyse.i_mv_range = 512;
    p.i_level_idc = 40;
    p.i_timebase_num = 1;
    p.i_timebase_den = 25;
    return p;
}

// Round trip of one SPS: setup from the parameters, write, parse. The record is taken by value, so
// a caller can alter its own copy and call again. The checks in here are non-fatal and the parsed
// result is returned even when one fails.
ParsedSps write_and_parse_sps(ovra_param_t p)
{
    ovra_sps_t sps;
    // Cleared first, so a field that setup does not touch reads as zero rather than as stack
    // garbage.
    memset(&sps, 0, sizeof(sps));
    ovra_sps_setup(&sps, p.i_sps_id, &p);
    Writer w;
    ovra_sps_write(&w.bs, &sps);
    ParsedSps s = parse_sps(w.bytes());
    /* what every SPS of this encoder has */
    EXPECT_EQ(s.reserved, 0);
    EXPECT_EQ(s.poc_type, 0);
    EXPECT_EQ(s.chroma_format, 1);
    EXPECT_EQ(s.bit_depth_luma, 8);
    EXPECT_EQ(s.scaling_matrix, 0);
    EXPECT_EQ(s.vui, 1);
    EXPECT_EQ(s.vcl_hrd, 0);
    EXPECT_EQ(s.mv_over_boundaries, 1);
    return s;
}

TEST(SetSps, PictureGeometryAndCropping)
{
    struct Case
    {
        int w, h, interlaced;
        int mb_width, map_height, crop_right, crop_bottom;
    };
    // Sizes round up to whole macroblocks and the excess is cropped in chroma units, 2 luma
    // samples across. 18x34 becomes 32x48: 14 columns and 14 rows too many, so both offsets are 7.
    // Interlaced pictures round up to macroblock pairs and count vertical cropping in steps of 4
    // luma rows.
    const Case cases[] = {
        { 1920, 1080, 0, 120, 68, 0, 4 },  /* 8 luma rows, written halved */
        { 1920, 1080, 1, 120, 34, 0, 2 },  /* 68 rows as 34 pairs; 4 field rows */
        { 1280, 720, 0, 80, 45, 0, 0 },
        { 18, 34, 0, 2, 3, 7, 7 },
        { 352, 280, 1, 22, 9, 0, 2 },      /* 17.5 rows: 18, 4 field rows cropped */
    };
    for (const Case &c : cases)
    {
        ovra_param_t p = default_param();
        p.i_width = c.w;
        p.i_height = c.h;
        p.b_interlaced = c.interlaced;
        ParsedSps s = write_and_parse_sps(p);
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.interlaced ? "i" : "p"));
        EXPECT_TRUE(s.trailing_ok);
        EXPECT_EQ(s.mb_width, c.mb_width);
        EXPECT_EQ(s.map_height, c.map_height);
        // The two flags are opposites here: an interlaced stream is coded with frame_mbs_only off
        // and MBAFF on, and that is also why its map height counts pairs.
        EXPECT_EQ(s.frame_mbs_only, !c.interlaced);
        EXPECT_EQ(s.mbaff, c.interlaced);
        // The cropping flag is expected exactly when one of the offsets is nonzero; 1280x720 has
        // neither, so no offsets are sent.
        EXPECT_EQ(s.crop, c.crop_right || c.crop_bottom);
        EXPECT_EQ(s.crop_right, c.crop_right);
        EXPECT_EQ(s.crop_bottom, c.crop_bottom);
        EXPECT_EQ(s.crop_left, 0);
        EXPECT_EQ(s.crop_top, 0);
    }
}

TEST(SetSps, ProfileAndConstraintFlags)
{
    struct Case
    {
        const char *name;
        std::function<void(ovra_param_t &)> set;
        int profile, c0, c1;
    };
    // Each row switches off the features that would demand a higher profile and leaves on the one
    // it is named after. "main: cabac" removes the 8x8 transform, B frames and weighted P
    // prediction, so CABAC alone keeps it from baseline. The main rows expect constraint flag 1
    // alone, baseline expects both flags.
    const Case cases[] = {
        { "high: 8x8 transform", [](ovra_param_t &) {}, 100, 0, 0 },
        { "high: custom matrices", [](ovra_param_t &p) { p.analyse.b_8x8dct = 0; p.i_cqm_preset = OVRA_CQM_JVT; }, 100, 0, 0 },
        { "main: cabac", [](ovra_param_t &p) { p.analyse.b_8x8dct = 0; p.i_bframes = 0; p.analyse.i_weightp = 0; }, 77, 0, 1 },
        { "main: b-frames", [](ovra_param_t &p) { p.analyse.b_8x8dct = 0; p.b_cabac = 0; p.analyse.i_weightp = 0; }, 77, 0, 1 },
        { "baseline", [](ovra_param_t &p) { p.analyse.b_8x8dct = 0; p.b_cabac = 0; p.i_bframes = 0; p.analyse.i_weightp = 0; }, 66, 1, 1 },
        { "lossless", [](ovra_param_t &p) { p.rc.i_rc_method = OVRA_RC_CQP; p.rc.i_qp_constant = 0; }, 244, 0, 0 },
    };
    for (const Case &c : cases)
    {
        ovra_param_t p = default_param();
        c.set(p);
        ParsedSps s = write_and_parse_sps(p);
        EXPECT_EQ(s.profile, c.profile) << c.name;
        EXPECT_EQ(s.c0, c.c0) << c.name;
        EXPECT_EQ(s.c1, c.c1) << c.name;
        EXPECT_EQ(s.c2, 0) << c.name;
        // Transform bypass belongs to the lossless row: constant QP 0 selects profile 244, and the
        // other rows must leave the flag clear.
        EXPECT_EQ(s.transform_bypass, c.profile == 244) << c.name;
        EXPECT_TRUE(s.trailing_ok) << c.name;
    }
}

TEST(SetSps, FrameNumbersReorderingAndBuffering)
{
    struct Case
    {
        int keyint, bframes, pyramid, ref;
        int log2_frame_num, log2_poc, reorder, max_dec, num_ref;
    };
    // The frame number width fits the next power of two above the keyframe interval plus one bit,
    // up to 11: 250 is below 256 = 2^8, giving 9, while 16 needs 32 = 2^5, giving 6. Both 1024 and
    // 5000 end at 11. The POC width is one bit more in each row. Reordering is 0 without B frames,
    // 1 with them and 2 with a pyramid.
    const Case cases[] = {
        { 250, 3, OVRA_B_PYRAMID_NORMAL, 3, 9, 10, 2, 4, 4 },
        { 1024, 3, OVRA_B_PYRAMID_STRICT, 3, 11, 12, 2, 4, 3 },
        { 5000, 0, 0, 1, 11, 12, 0, 1, 1 },
        { 15, 1, 0, 5, 5, 6, 1, 5, 5 },
        { 16, 2, 0, 16, 6, 7, 1, 16, 16 },
    };
    for (const Case &c : cases)
    {
        ovra_param_t p = default_param();
        p.i_keyint = c.keyint;
        p.i_bframes = c.bframes;
        p.i_b_pyramid = c.pyramid;
        p.i_frameref = c.ref;
        ParsedSps s = write_and_parse_sps(p);
        SCOPED_TRACE("keyint " + std::to_string(c.keyint));
        EXPECT_EQ(s.log2_max_frame_num, c.log2_frame_num);
        EXPECT_EQ(s.log2_max_poc_lsb, c.log2_poc);
        EXPECT_EQ(s.reorder, c.reorder);
        EXPECT_EQ(s.max_dec, c.max_dec);
        // The normal pyramid raises 3 reference frames to 4, whereas the strict one keeps 3 and
        // still needs 4 frames of decoder buffering.
        EXPECT_EQ(s.num_ref_frames, c.num_ref);
    }
}

TEST(SetSps, VuiAspectRatioTimingAndMotionVectorLength)
{
    struct Case
    {
        int sar_w, sar_h, idc, written_w, written_h;
    };
    // An idc of -1 marks the row where no aspect ratio may be written, which is what a 0:0 ratio
    // asks for. Ratios found in the standard's table are sent as an index; 255 announces an
    // explicit width and height, so 4 and 3 are expected in the stream for that row alone.
    const Case cases[] = {
        { 16, 11, 4, 0, 0 }, { 1, 1, 1, 0, 0 }, { 160, 99, 13, 0, 0 }, { 4, 3, 255, 4, 3 }, { 0, 0, -1, 0, 0 },
    };
    for (const Case &c : cases)
    {
        ovra_param_t p = default_param();
        p.vui.i_sar_width = c.sar_w;
        p.vui.i_sar_height = c.sar_h;
        ParsedSps s = write_and_parse_sps(p);
        EXPECT_EQ(s.ar_present, c.idc >= 0);
        if (c.idc >= 0)
        {
            EXPECT_EQ(s.ar_idc, c.idc);
            EXPECT_EQ(s.sar_w, c.written_w);
            EXPECT_EQ(s.sar_h, c.written_h);
        }
    }

    ovra_param_t p = default_param();
    // A tick in the VUI is a field period, half a frame, so the time scale is twice the timebase
    // denominator: 30000 becomes 60000 with 1001 units per tick.
    p.i_timebase_num = 1001;
    p.i_timebase_den = 30000;
    p.b_vfr_input = 0;
    p.b_pic_struct = 1;
    // 128 whole samples are 512 quarter samples; one less is the 511 in the logarithm checked
    // below.
    p.analyse.i_mv_range = 128;
    ParsedSps s = write_and_parse_sps(p);
    EXPECT_EQ(s.timing, 1);
    EXPECT_EQ(s.units_in_tick, 1001u);
    EXPECT_EQ(s.time_scale, 60000u);
    EXPECT_EQ(s.fixed_rate, 1);
    EXPECT_EQ(s.pic_struct, 1);
    EXPECT_EQ(s.mv_log2_h, 9);   /* floor(log2(511)) + 1 */
    EXPECT_EQ(s.mv_log2_v, 9);
    EXPECT_EQ(s.signal_present, 0);

    // The signal type block was absent with the defaults above. Full range makes it appear, and a
    // colour primaries value adds the colour description inside it.
    p.vui.b_fullrange = 1;
    p.vui.i_colorprim = 1;
    s = write_and_parse_sps(p);
    EXPECT_EQ(s.signal_present, 1);
    EXPECT_EQ(s.full_range, 1);
    EXPECT_EQ(s.colour_present, 1);
    EXPECT_TRUE(s.trailing_ok);
}

/* ---- PPS and scaling lists ------------------------------------------------- */

static const uint8_t zigzag4[16] = { 0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15 };

/* scaling_list() of the standard; fills the list in the transposed layout,
 * or reports that the default list was selected */
void read_scaling_list(BitReader &r, int n, uint8_t *list, bool *b_default)
{
    // The standard starts both values at 8, so the first delta is relative to 8: a list beginning
    // with 16 opens with a delta of 8.
    int last = 8, next = 8;
    *b_default = false;
    for (int j = 0; j < n; j++)
    {
        // Turns the scan position into a place in the transposed 4x4 layout. For other sizes pos
        // is -1: the syntax is still consumed, but nothing is stored in the list.
        int pos = n == 16 ? zigzag4[j] : -1;
        if (next)
        {
            int delta = r.se();
            // Values wrap modulo 256, which keeps deltas in a signed byte's range. A step from 200
            // to 10 can be sent as 66: 200 + 66 + 256 = 522, and 522 % 256 = 10.
            next = (last + delta + 256) % 256;
            if (j == 0 && next == 0)
            {
                *b_default = true;
                // The list is left unfilled here, so a caller must look at b_default before using
                // it.
                return;
            }
        }
        // Once next is 0 no more deltas are read, and last repeats to the end of the list.
        int v = next ? next : last;
        if (pos >= 0)
            list[pos] = (uint8_t)v;
        last = v;
    }
}

// Writes one list as a complete RBSP. The list writer compares against the fall-back list too, so
// the pointers in pps must be set for more than idx alone.
std::vector<uint8_t> write_list(ovra_pps_t *pps, int idx)
{
    Writer w;
    ovra_scaling_list_write(&w.bs, pps, idx);
    // The stop bit lets a reader confirm that the list ended exactly where expected; the flush
    // then has to come before bytes() looks at the buffer.
    ovra_bs_rbsp_trailing(&w.bs);
    ovra_bs_flush(&w.bs);
    return w.bytes();
}

TEST(SetScalingList, FlatFallbackDefaultAndRunTermination)
{
    static uint8_t flat[64];
    memset(flat, 16, sizeof(flat));
    ovra_pps_t pps;
    memset(&pps, 0, sizeof(pps));
    // The six entries share one array, which makes chroma equal to luma. Entries 0 and 1 are intra
    // and inter luma, with the built-in defaults as fall-back; 2 and 3 are the chroma lists, which
    // fall back to 0 and 1.
    for (int i = 0; i < 6; i++)
        pps.scaling_list[i] = flat;

    /* sixteen 16s: present, delta 8, then the run ends with -16 (nextScale 0) */
    std::vector<uint8_t> bits = write_list(&pps, 0);
    BitReader r(bits);
    EXPECT_EQ(r.u(1), 1u);
    EXPECT_EQ(r.se(), 8);
    EXPECT_EQ(r.se(), -16);
    EXPECT_TRUE(r.trailing_ok());

    /* the intra chroma list equal to intra luma falls back to it */
    bits = write_list(&pps, 2);
    BitReader r2(bits);
    EXPECT_EQ(r2.u(1), 0u);

    /* the default list is selected with a single delta of -8 (inter chroma
     * falls back to inter luma, which is flat here) */
    pps.scaling_list[3] = ovra_cqm_jvt4p;
    bits = write_list(&pps, 3);
    BitReader r3(bits);
    EXPECT_EQ(r3.u(1), 1u);
    // 8 - 8 gives a nextScale of 0 on the first coefficient, which is the signal for the default
    // list.
    EXPECT_EQ(r3.se(), -8);
    EXPECT_TRUE(r3.trailing_ok());

    /* equal to its fall-back (the default) is not sent at all */
    pps.scaling_list[0] = ovra_cqm_jvt4i;
    bits = write_list(&pps, 0);
    BitReader r4(bits);
    EXPECT_EQ(r4.u(1), 0u);
}

TEST(SetScalingList, AnyCustomListReadsBackAsWritten)
{
    // A fixed seed gives the same 300 lists on each run, so a reported iteration number can be
    // reproduced.
    std::mt19937 rng(3);
    static uint8_t flat[64];
    memset(flat, 16, sizeof(flat));
    for (int iter = 0; iter < 300; iter++)
    {
        uint8_t list[16];
        /* random lists, some ending in long runs of one value */
        int run_from = rng() % 17;
        // Entries lie in 1 to 255, because a zero would read as the end-of-run signal. run_from
        // ranges from 0, where the whole list is 200, to 16, where there is no run.
        for (int j = 0; j < 16; j++)
            list[zigzag4[j]] = (uint8_t)(j >= run_from ? 200 : rng() % 255 + 1);
        ovra_pps_t pps;
        memset(&pps, 0, sizeof(pps));
        for (int i = 0; i < 6; i++)
            pps.scaling_list[i] = flat;
        pps.scaling_list[1] = list;
        std::vector<uint8_t> bits = write_list(&pps, 1);
        BitReader r(bits);
        uint8_t got[16];
        bool b_default;
        // List 1 falls back to this default, so an equal list would be sent as a single 0 bit and
        // the checks below would not apply.
        if (!memcmp(list, ovra_cqm_jvt4p, 16))
            continue;
        ASSERT_EQ(r.u(1), 1u);
        read_scaling_list(r, 16, got, &b_default);
        // The first entry is nonzero, so a correct stream cannot select the default. Stopping here
        // also avoids comparing an unfilled array.
        ASSERT_FALSE(b_default);
        EXPECT_EQ(std::vector<uint8_t>(got, got + 16), std::vector<uint8_t>(list, list + 16)) << "iteration " << iter;
        // Shows that the writer ended a final run at the same point where the reader stopped
        // asking for deltas.
        EXPECT_TRUE(r.trailing_ok()) << "iteration " << iter;
    }
}

TEST(SetPps, FieldsAndExtension)
{
    ovra_param_t p = default_param();
    // The values are chosen to be recognisable in the bits: QP 30 is written as 30 - 26 = 4, and 4
    // reference frames as 4 - 1 = 3. Both ids are 3, so the PPS must carry the id of the SPS it is
    // given.
    p.rc.i_rc_method = OVRA_RC_CQP;
    p.rc.i_qp_constant = 30;
    p.analyse.i_chroma_qp_offset = -2;
    p.i_frameref = 4;
    p.analyse.b_weightb = 1;
    ovra_sps_t sps;
    ovra_pps_t pps;
    memset(&sps, 0, sizeof(sps));
    memset(&pps, 0, sizeof(pps));
    ovra_sps_setup(&sps, 3, &p);
    ovra_pps_setup(&pps, 3, &p, &sps);
    Writer w;
    ovra_pps_write(&w.bs, &pps);
    std::vector<uint8_t> rbsp = w.bytes();

    // Reads must follow the syntax order exactly, since a field read with the wrong width shifts
    // everything after it.
    BitReader r(rbsp);
    EXPECT_EQ(r.ue(), 3u);          /* pps id */
    EXPECT_EQ(r.ue(), 3u);          /* sps id */
    EXPECT_EQ(r.u(1), 1u);          /* cabac */
    EXPECT_EQ(r.u(1), 0u);          /* bottom field poc */
    EXPECT_EQ(r.ue(), 0u);          /* slice groups - 1 */
    EXPECT_EQ(r.ue(), 3u);          /* l0 default - 1 */
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_EQ(r.u(1), 1u);          /* weighted pred (smart by default) */
    EXPECT_EQ(r.u(2), 2u);          /* weighted bipred implicit */
    EXPECT_EQ(r.se(), 4);           /* init qp - 26 */
    EXPECT_EQ(r.se(), 0);
    EXPECT_EQ(r.se(), -2);
    EXPECT_EQ(r.u(1), 1u);          /* deblocking control */
    // Constrained intra prediction, then the redundant picture count flag.
    EXPECT_EQ(r.u(1), 0u);
    EXPECT_EQ(r.u(1), 0u);
    EXPECT_EQ(r.u(1), 1u);          /* transform 8x8 */
    EXPECT_EQ(r.u(1), 0u);          /* flat: no matrices */
    EXPECT_EQ(r.se(), -2);          /* second chroma offset */
    EXPECT_TRUE(r.trailing_ok());

    /* without 8x8 transform and flat matrices the extension is absent */
    p.analyse.b_8x8dct = 0;
    // The SPS record stays as it was set up with the 8x8 transform on; the PPS alone is redone
    // from the changed parameters.
    ovra_pps_setup(&pps, 0, &p, &sps);
    Writer w2;
    ovra_pps_write(&w2.bs, &pps);
    std::vector<uint8_t> rbsp2 = w2.bytes();
    BitReader r2(rbsp2);
    // Skips the fields common to both forms: two ids, two flags, slice groups, two reference
    // counts, three weighting bits, QP, QS and chroma offset, and three flags. The stop bit must
    // follow at once.
    for (int i = 0; i < 2; i++)
        r2.ue();
    r2.u(2);
    r2.ue();
    r2.ue();
    r2.ue();
    r2.u(3);
    r2.se();
    r2.se();
    r2.se();
    r2.u(3);
    EXPECT_TRUE(r2.trailing_ok());
}

TEST(SetPps, CustomListsAreTransposedAndZeroListsFallBackToDefaults)
{
    ovra_param_t p = default_param();
    p.i_cqm_preset = OVRA_CQM_CUSTOM;
    for (int i = 0; i < 16; i++)
        p.cqm_4iy[i] = (uint8_t)(i + 1);   /* raster order */
    // An all-zero list means "not given" and selects the default.
    memset(p.cqm_4py, 0, sizeof(p.cqm_4py));
    ovra_sps_t sps;
    ovra_pps_t pps;
    memset(&sps, 0, sizeof(sps));
    ovra_sps_setup(&sps, 0, &p);
    ovra_pps_setup(&pps, 0, &p, &sps);
    /* position 4x + y holds raster (x, y) */
    EXPECT_EQ(pps.scaling_list[0][1], 5);
    // Position 4 is x = 1, y = 0, which is raster entry 1 and so holds 2. In the same way position
    // 1 is x = 0, y = 1, raster entry 4, holding 5.
    EXPECT_EQ(pps.scaling_list[0][4], 2);
    // Compares addresses, not contents: the built-in table itself must be used.
    EXPECT_EQ(pps.scaling_list[1], ovra_cqm_jvt4p);
    /* the record keeps raster order: setting up again gives the same lists */
    EXPECT_EQ(p.cqm_4iy[1], 2);
    ovra_pps_t again;
    // If setup transposed the parameters in place, this second call would turn the list back and
    // the comparison below would fail.
    ovra_pps_setup(&again, 0, &p, &sps);
    EXPECT_EQ(0, memcmp(again.scaling_list[0], pps.scaling_list[0], 16));
}

/* ---- SEI ------------------------------------------------------------------ */

struct Sei
{
    int type;
    int size;
    std::vector<uint8_t> payload;
    bool trailing_ok;
};

// Reads one message from an RBSP. Type and size are each a run of 0xff bytes, worth 255 apiece,
// ended by a smaller byte: a size of 300 is 0xff followed by 45. The header is read without bounds
// checks, so a complete message is required.
Sei parse_sei(const std::vector<uint8_t> &rbsp)
{
    Sei s;
    size_t i = 0;
    s.type = 0;
    while (rbsp[i] == 0xff)
        s.type += rbsp[i++];
    s.type += rbsp[i++];
    s.size = 0;
    while (rbsp[i] == 0xff)
        s.size += rbsp[i++];
    s.size += rbsp[i++];
    // A declared size beyond the data gives a shorter payload instead of reading past the end, so
    // comparing payload.size() with size reveals a wrong size.
    s.payload.assign(rbsp.begin() + i, rbsp.begin() + OVRA_MIN(rbsp.size(), i + s.size));
    s.trailing_ok = rbsp.size() == i + s.size + 1 && rbsp.back() == 0x80;
    return s;
}

// A bare encoder handle holding just parameters, an SPS and a log sink, enough to call the SEI and
// level functions without opening an encoder. It must not be copied or moved: the handle keeps
// this object's address for logging, and the destructor frees the handle.
struct SeiContext
{
    ovra_encoder_t *h;
    std::vector<std::string> messages;
    SeiContext()
    {
        h = (ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t));
        h->param = default_param();
        h->param.p_log_callback = log;
        h->param.p_log_data = this;
        // The most talkative level is set so that warnings are not filtered out before they reach
        // the callback.
        h->param.i_log_level = OVRA_LOG_DEBUG;
        h->sps = h->sps_array;
        h->pps = h->pps_array;
        ovra_sps_setup(h->sps, 0, &h->param);
    }
    ~SeiContext() { free(h); }
    static void log(void *p, int i_level, const char *fmt, va_list arg)
    {
        char buf[1024];
        vsnprintf(buf, sizeof(buf), fmt, arg);
        // The level number is put in front of the text, so a test can compare severity and wording
        // in one string, such as "1:MV range ...".
        static_cast<SeiContext *>(p)->messages.push_back(std::to_string(i_level) + ":" + buf);
    }
};

TEST(SetSei, VersionMessageCarriesUuidTextAndExactSize)
{
    SeiContext c;
    Writer w;
    ASSERT_EQ(ovra_sei_write_version(c.h, &w.bs), 0);
    Sei s = parse_sei(w.bytes());
    EXPECT_EQ(s.type, 5);
    EXPECT_TRUE(s.trailing_ok);
    ASSERT_GT(s.size, 255) << "the options text makes the size take more than one byte";
    const uint8_t uuid[16] = { 0x21, 0x90, 0x48, 0x94, 0x42, 0x47, 0x44, 0x3f,
                               0x9e, 0xfe, 0x3e, 0x58, 0x7b, 0xca, 0xce, 0x93 };
    ASSERT_EQ((int)s.payload.size(), s.size);
    EXPECT_EQ(std::vector<uint8_t>(s.payload.begin(), s.payload.begin() + 16), std::vector<uint8_t>(uuid, uuid + 16));
    // Building the string from a pointer stops at the first zero byte. The length check that
    // follows thus proves that the single zero is the last byte: 16 for the UUID, the text, and 1.
    std::string text((const char *)s.payload.data() + 16);
    EXPECT_EQ((int)text.size() + 17, s.size) << "UUID, text and its terminating zero";
    EXPECT_EQ(text.rfind("ovra - core 93", 0), 0u) << text;
    EXPECT_NE(text.find(" - H.264/MPEG-4 AVC codec - "), std::string::npos);
    // The options text is built afresh from the same parameters and must appear in the message
    // unchanged. The string belongs to the caller, hence the ovra_free below.
    char *opts = ovra_param_to_string(&c.h->param, 0);
    ASSERT_TRUE(opts);
    EXPECT_NE(text.find(std::string(" - options: ") + opts), std::string::npos);
    ovra_free(opts);
}

TEST(SetSei, RecoveryPointPictureTimingBufferingPeriodAndFiller)
{
    SeiContext c;
    {
        Writer w;
        ovra_sei_write_recovery_point(c.h, &w.bs, 42);
        Sei s = parse_sei(w.bytes());
        EXPECT_EQ(s.type, 6);
        EXPECT_TRUE(s.trailing_ok);
        BitReader r(s.payload);
        // 42 takes 11 bits as an Exp-Golomb code; with the four flag bits that makes 15, so the
        // alignment is one single 1 bit and the payload is 2 bytes.
        EXPECT_EQ(r.ue(), 42u);
        EXPECT_EQ(r.u(1), 1u);
        EXPECT_EQ(r.u(1), 0u);
        EXPECT_EQ(r.u(2), 0u);
        /* payload alignment: a 1 and zeros to the byte end */
        EXPECT_TRUE(r.trailing_ok());
    }

    /* pic_struct with its clock timestamp flags */
    const int clock_ts[10] = { 0, 1, 1, 1, 2, 2, 3, 3, 2, 3 };
    c.h->sps->vui.b_pic_struct_present = 1;
    ovra_frame_t *frame = (ovra_frame_t *)calloc(1, sizeof(ovra_frame_t));
    c.h->fenc = frame;
    for (int ps = 1; ps <= 9; ps++)
    {
        frame->i_pic_struct = ps;
        Writer w;
        ovra_sei_write_picture_timing(c.h, &w.bs);
        Sei s = parse_sei(w.bytes());
        EXPECT_EQ(s.type, 1);
        EXPECT_TRUE(s.trailing_ok);
        BitReader r(s.payload);
        // The encoder counts these values from 1 and the stream from 0. Value 9 is written as 8
        // with three flags, 7 bits in total, leaving one bit for the alignment.
        EXPECT_EQ(r.u(4), (uint32_t)ps - 1);
        for (int k = 0; k < clock_ts[ps]; k++)
            EXPECT_EQ(r.u(1), 0u);
        EXPECT_TRUE(r.trailing_ok()) << "pic_struct " << ps;
    }
    // The handle still holds this address in fenc, so checks that need the frame belong above this
    // line.
    free(frame);

    {
        c.h->sps->i_id = 7;
        Writer w;
        ovra_sei_write_buffering_period(c.h, &w.bs);
        Sei s = parse_sei(w.bytes());
        EXPECT_EQ(s.type, 0);
        BitReader r(s.payload);
        // With no HRD in use the payload is the SPS id alone: 7 takes 7 bits, and the alignment
        // bit completes the byte.
        EXPECT_EQ(r.ue(), 7u);
        EXPECT_TRUE(r.trailing_ok());
    }

    {
        Writer w;
        ovra_filler_write(c.h, &w.bs, 95);
        std::vector<uint8_t> b = w.bytes();
        ASSERT_EQ(b.size(), 96u);
        EXPECT_EQ(std::count(b.begin(), b.end() - 1, 0xff), 95);
        EXPECT_EQ(b.back(), 0x80);
    }
}

/* ---- levels --------------------------------------------------------------- */

TEST(SetLevel, TableRowsAndLookup)
{
    EXPECT_EQ(ovra_level_find(10)->frame_size, 99);
    EXPECT_EQ(ovra_level_find(31)->mv_range, 512);
    EXPECT_EQ(ovra_level_find(40)->dpb, 12582912);
    EXPECT_EQ(ovra_level_find(51)->mbps, 983040);
    // A failed lookup yields the terminating row, whose level_idc is 0, and not a null pointer.
    EXPECT_EQ(ovra_level_find(9)->level_idc, 0) << "level 1b is not in the table";
    int n = 0;
    for (const ovra_level_t *l = ovra_levels; l->level_idc; l++, n++)
    {
        if (n)
        {
            EXPECT_GT(l->level_idc, l[-1].level_idc);
        }
    }
    EXPECT_EQ(n, 15);
}

TEST(SetLevel, ChecksWarnForEachLimit)
{
    struct Case
    {
        const char *name;
        std::function<void(ovra_param_t &)> set;
        const char *warning;    /* null: no warning */
    };
    // Each failing row except level 3.0 breaks one limit and keeps the others satisfied; the
    // interlaced row lowers the MV range for that reason. The figures follow from the picture:
    // 8160 macroblocks at 60 fps are 489600 per second, and 16 frames of 1920x1088 at 1.5 bytes
    // per pixel are 50135040 bytes.
    const Case cases[] = {
        { "1080p fits level 4.0", [](ovra_param_t &) {}, nullptr },
        { "1080p at level 3.0", [](ovra_param_t &p) { p.i_level_idc = 30; }, "1:frame MB size (120x68) > level limit (1620)\n" },
        { "vbv rate", [](ovra_param_t &p) { p.rc.i_vbv_maxrate = 30000; p.rc.i_vbv_bufsize = 1000; }, "1:VBV bitrate (30000) > level limit (25000)\n" },
        { "vbv buffer", [](ovra_param_t &p) { p.rc.i_vbv_maxrate = 1000; p.rc.i_vbv_bufsize = 40000; }, "1:VBV buffer (40000) > level limit (31250)\n" },
        { "mv range", [](ovra_param_t &p) { p.i_width = 352; p.i_height = 288; p.i_level_idc = 20; }, "1:MV range (512) > level limit (128)\n" },
        { "interlaced", [](ovra_param_t &p) { p.i_width = 352; p.i_height = 288; p.i_level_idc = 20; p.analyse.i_mv_range = 64; p.b_interlaced = 1; }, "1:interlaced (1) > level limit (0)\n" },
        { "mb rate", [](ovra_param_t &p) { p.i_fps_num = 60; }, "1:MB rate (489600) > level limit (245760)\n" },
        { "dpb", [](ovra_param_t &p) { p.i_frameref = 16; }, "1:DPB size (16 frames, 50135040 bytes) > level limit (4 frames, 12582912 bytes)\n" },
    };
    for (const Case &c : cases)
    {
        SeiContext ctx;
        c.set(ctx.h->param);
        // The context set up its SPS before the case changed the parameters, so it has to be
        // derived again.
        ovra_sps_setup(ctx.h->sps, 0, &ctx.h->param);
        int ret = ovra_level_check(ctx.h, 1);
        if (!c.warning)
        {
            EXPECT_EQ(ret, 0) << c.name;
            EXPECT_TRUE(ctx.messages.empty()) << c.name;
        }
        else
        {
            EXPECT_NE(ret, 0) << c.name;
            // Fatal, because the next line reads the first message.
            ASSERT_FALSE(ctx.messages.empty()) << c.name;
            EXPECT_EQ(ctx.messages[0], c.warning) << c.name;
            /* 1080p at level 3.0 also breaks the DPB, MB-rate and MV-range limits */
            EXPECT_EQ(ctx.messages.size(), strstr(c.name, "3.0") ? 4u : 1u) << c.name;
        }
        /* quiet checks give the same verdict without a message */
        ctx.messages.clear();
        // The second argument decides whether messages are logged; the return value must not
        // depend on it.
        EXPECT_EQ(ovra_level_check(ctx.h, 0), ret) << c.name;
        EXPECT_TRUE(ctx.messages.empty()) << c.name;
    }
}

} // namespace
