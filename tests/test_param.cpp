/*
 * Exercises an encoder's parameter record: its defaults, the picture allocator, the low-level
 * value readers and ovra_param_parse, which turns a name and a text value into field changes. Most
 * parser tests build a Param, send texts through its parse method and then compare the result code
 * and the fields of the wrapped ovra_param_t. A large table covers the option names with one
 * accepted and one refused value, and the later tests look at the rules between options and at the
 * edges of number ranges. Several tests push many values through one record, so their steps depend
 * on what earlier steps left behind. One test swaps the global ovra_param_cpu_detect_fn and has to
 * put it back for the tests that follow.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <string>
#include <thread>
#include <xmmintrin.h>

#include "common/common.h"
#include "common/param.h"

namespace {

/* Frees the texts the parser duplicated into a record. */
static void free_texts(ovra_param_t *p)
{
    // free accepts NULL, so texts that were never set need no test of their own. The two stat
    // names do need one, because by default they may point at the shared ovra_stat_default_name,
    // which was not allocated.
    free(p->psz_cqm_file);
    free(p->psz_dump_yuv);
    free(p->rc.psz_zones);
    if (p->rc.psz_stat_in != ovra_stat_default_name)
        free(p->rc.psz_stat_in);
    if (p->rc.psz_stat_out != ovra_stat_default_name)
        free(p->rc.psz_stat_out);
    // Resetting the pointers makes a second call harmless. TextOptionsStoreDuplicates relies on
    // this: it calls free_texts by hand, and the destructor of Param calls it again.
    p->psz_cqm_file = p->psz_dump_yuv = p->rc.psz_zones = NULL;
    p->rc.psz_stat_in = p->rc.psz_stat_out = const_cast<char *>(ovra_stat_default_name);
}

/* A defaulted record that frees its texts at the end of the scope. */
struct Param
{
    // The record owns heap texts through plain pointers, so a Param must not be copied: both
    // destructors would free the same texts. Tests that need a snapshot copy only this inner
    // record, which frees nothing by itself.
    ovra_param_t p;
    Param() { ovra_param_default(&p); }
    ~Param() { free_texts(&p); }
    // Returns the parser's own code: 0 when accepted, OVRA_PARAM_BAD_NAME for an unknown name,
    // OVRA_PARAM_BAD_VALUE for a text the option refuses. A null value means that the option was
    // given without one.
    int parse(const char *name, const char *value) { return ovra_param_parse(&p, name, value); }
};

// True when the first n bytes of a equal v; with n of 0 it is true as well. The caller has to pass
// the real length of the list, as nothing here can check it.
static bool all_bytes(const uint8_t *a, int n, uint8_t v)
{
    for (int i = 0; i < n; i++)
        if (a[i] != v)
            return false;
    return true;
}

/* ---- defaults ----------------------------------------------------------- */

TEST(ParamDefault, EveryFieldHasItsDefault)
{
    ovra_param_t p;
    // Garbage goes in first so that a field the default function forgot would show up as 0x5a
    // bytes and not as a plausible 0.
    memset(&p, 0x5a, sizeof(p));
    ovra_param_default(&p);

    EXPECT_EQ(p.cpu, ovra_cpu_detect());
    EXPECT_EQ(p.i_threads, 0);
    EXPECT_EQ(p.b_sliced_threads, 0);
    EXPECT_EQ(p.b_deterministic, 1);
    // -1 is also what the text "auto" stores for sync-lookahead, while "auto" for threads stores
    // 0, so the two fields use different marks for an automatic choice.
    EXPECT_EQ(p.i_sync_lookahead, -1);
    EXPECT_EQ(p.i_width, 0);
    EXPECT_EQ(p.i_height, 0);
    EXPECT_EQ(p.i_csp, OVRA_CSP_I420);
    EXPECT_EQ(p.i_level_idc, -1);
    EXPECT_EQ(p.i_frame_total, 0);
    EXPECT_EQ(p.i_nal_hrd, OVRA_NAL_HRD_NONE);
    EXPECT_EQ(p.vui.i_sar_height, 0);
    EXPECT_EQ(p.vui.i_sar_width, 0);
    EXPECT_EQ(p.vui.i_overscan, 0);
    // 5 is the index of "undef" in ovra_vidformat_names, which the name list test below checks.
    EXPECT_EQ(p.vui.i_videoformat, 5);
    EXPECT_EQ(p.vui.b_fullrange, 0);
    EXPECT_EQ(p.vui.i_colorprim, 2);
    EXPECT_EQ(p.vui.i_transfer, 2);
    EXPECT_EQ(p.vui.i_colormatrix, 2);
    EXPECT_EQ(p.vui.i_chromaloc, 0);
    EXPECT_EQ(p.i_fps_num, 25);
    EXPECT_EQ(p.i_fps_den, 1);
    EXPECT_EQ(p.i_frameref, 3);
    EXPECT_EQ(p.i_keyint, 250);
    EXPECT_EQ(p.i_keyint_min, 0);
    EXPECT_EQ(p.i_scenecut, 40);
    EXPECT_EQ(p.b_intra_refresh, 0);
    EXPECT_EQ(p.i_bframes, 3);
    EXPECT_EQ(p.i_b_adapt, 1);
    EXPECT_EQ(p.i_b_bias, 0);
    EXPECT_EQ(p.i_b_pyramid, 2);
    EXPECT_EQ(p.b_deblock, 1);
    EXPECT_EQ(p.i_deblock_alpha, 0);
    EXPECT_EQ(p.i_deblock_beta, 0);
    EXPECT_EQ(p.b_cabac, 1);
    EXPECT_EQ(p.i_cabac_idc, 0);
    EXPECT_EQ(p.b_interlaced, 0);
    EXPECT_EQ(p.b_constrained_intra, 0);
    EXPECT_EQ(p.i_cqm_preset, OVRA_CQM_FLAT);
    EXPECT_EQ(p.psz_cqm_file, nullptr);
    EXPECT_TRUE(all_bytes(p.cqm_4iy, 16, 16));
    EXPECT_TRUE(all_bytes(p.cqm_4ic, 16, 16));
    EXPECT_TRUE(all_bytes(p.cqm_4py, 16, 16));
    EXPECT_TRUE(all_bytes(p.cqm_4pc, 16, 16));
    EXPECT_TRUE(all_bytes(p.cqm_8iy, 64, 16));
    EXPECT_TRUE(all_bytes(p.cqm_8py, 64, 16));
    EXPECT_EQ(p.p_log_callback, &ovra_log_default);
    EXPECT_EQ(p.p_log_data, nullptr);
    EXPECT_EQ(p.i_log_level, OVRA_LOG_INFO);
    EXPECT_EQ(p.psz_dump_yuv, nullptr);

    EXPECT_EQ(p.analyse.intra, 0x3u);
    // 0x113 is 0x110, the value that "p8x8,b8x8" gives in the option table, together with the 0x3
    // that is also the intra default.
    EXPECT_EQ(p.analyse.inter, 0x113u);
    EXPECT_EQ(p.analyse.b_8x8dct, 1);
    EXPECT_EQ(p.analyse.i_weightp, 2);
    EXPECT_EQ(p.analyse.b_weightb, 1);
    EXPECT_EQ(p.analyse.i_direct, 1);
    EXPECT_EQ(p.analyse.i_chroma_qp_offset, 0);
    EXPECT_EQ(p.analyse.i_me, OVRA_ME_HEX);
    EXPECT_EQ(p.analyse.i_me_range, 16);
    EXPECT_EQ(p.analyse.i_mv_range, -1);
    EXPECT_EQ(p.analyse.i_mv_range_thread, -1);
    EXPECT_EQ(p.analyse.i_subme, 7);
    EXPECT_EQ(p.analyse.b_chroma_me, 1);
    EXPECT_EQ(p.analyse.b_mixed_refs, 1);
    EXPECT_EQ(p.analyse.i_trellis, 1);
    EXPECT_EQ(p.analyse.b_fast_pskip, 1);
    EXPECT_EQ(p.analyse.b_dct_decimate, 1);
    EXPECT_EQ(p.analyse.i_nr, 0);
    EXPECT_EQ(p.analyse.f_psy_rd, 1.0f);
    EXPECT_EQ(p.analyse.f_psy_trellis, 0.0f);
    EXPECT_EQ(p.analyse.b_psy, 1);
    // Index 0 is the field that deadzone-inter sets and index 1 the one for deadzone-intra, so the
    // order of the two matters.
    EXPECT_EQ(p.analyse.i_deadzone[0], 21);
    EXPECT_EQ(p.analyse.i_deadzone[1], 11);
    EXPECT_EQ(p.analyse.b_psnr, 0);
    EXPECT_EQ(p.analyse.b_ssim, 0);

    EXPECT_EQ(p.rc.i_rc_method, OVRA_RC_CRF);
    EXPECT_EQ(p.rc.i_qp_constant, 23);
    EXPECT_EQ(p.rc.i_qp_min, 10);
    EXPECT_EQ(p.rc.i_qp_max, 51);
    EXPECT_EQ(p.rc.i_qp_step, 4);
    EXPECT_EQ(p.rc.i_bitrate, 0);
    EXPECT_EQ(p.rc.f_crf, 23.0f);
    EXPECT_EQ(p.rc.f_crf_max, 0.0f);
    EXPECT_EQ(p.rc.f_ratetol, 1.0f);
    EXPECT_EQ(p.rc.i_vbv_maxrate, 0);
    EXPECT_EQ(p.rc.i_vbv_bufsize, 0);
    // The f suffix is needed in these exact comparisons: 0.9 has no exact binary form, so the
    // float nearest to it differs from the double 0.9.
    EXPECT_EQ(p.rc.f_vbv_init, 0.9f);
    EXPECT_EQ(p.rc.f_ip_ratio, 1.4f);
    EXPECT_EQ(p.rc.f_pb_ratio, 1.3f);
    EXPECT_EQ(p.rc.i_aq_mode, OVRA_AQ_VARIANCE);
    EXPECT_EQ(p.rc.f_aq_strength, 1.0f);
    EXPECT_EQ(p.rc.b_mbtree, 1);
    EXPECT_EQ(p.rc.i_lookahead, 40);
    EXPECT_EQ(p.rc.b_stat_write, 0);
    EXPECT_STREQ(p.rc.psz_stat_out, "ovra_2pass.log");
    EXPECT_EQ(p.rc.b_stat_read, 0);
    EXPECT_STREQ(p.rc.psz_stat_in, "ovra_2pass.log");
    EXPECT_EQ(p.rc.f_qcomp, 0.6f);
    EXPECT_EQ(p.rc.f_qblur, 0.5f);
    EXPECT_EQ(p.rc.f_cplxblur, 20.0f);
    EXPECT_EQ(p.rc.zones, nullptr);
    EXPECT_EQ(p.rc.i_zones, 0);
    EXPECT_EQ(p.rc.psz_zones, nullptr);

    EXPECT_EQ(p.b_aud, 0);
    EXPECT_EQ(p.b_repeat_headers, 1);
    EXPECT_EQ(p.b_annexb, 1);
    EXPECT_EQ(p.i_sps_id, 0);
    EXPECT_EQ(p.b_vfr_input, 1);
    EXPECT_EQ(p.i_timebase_num, 0);
    EXPECT_EQ(p.i_timebase_den, 0);
    EXPECT_EQ(p.b_dts_compress, 0);
    EXPECT_EQ(p.b_tff, 1);
    EXPECT_EQ(p.b_pic_struct, 0);
    EXPECT_EQ(p.i_slice_max_size, 0);
    EXPECT_EQ(p.i_slice_max_mbs, 0);
    EXPECT_EQ(p.i_slices, 0);
    EXPECT_EQ(p.param_free, nullptr);
}

/* The record is cleared first, so two records defaulted over different
 * garbage are byte-identical (padding included). */
TEST(ParamDefault, ClearsEveryByteFirst)
{
    // The two fills differ in every bit, so any byte that ovra_param_default leaves alone makes
    // memcmp fail. The check also needs processor detection to give the same answer on both calls.
    ovra_param_t a, b;
    memset(&a, 0x00, sizeof(a));
    memset(&b, 0xff, sizeof(b));
    ovra_param_default(&a);
    ovra_param_default(&b);
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
}

// The position of a word in its list is the code stored in the record, so inserting or moving a
// word changes what the options mean. An empty word holds the place of a code without a name, as
// at index 3 of the colour primaries, and a null pointer ends the list, as at index 9 there. A
// search must therefore stop at null but step over empty words.
TEST(ParamDefault, NameListsHoldTheValueWords)
{
    EXPECT_STREQ(ovra_motion_est_names[OVRA_ME_TESA], "tesa");
    EXPECT_EQ(ovra_motion_est_names[5], nullptr);
    EXPECT_STREQ(ovra_direct_pred_names[OVRA_DIRECT_AUTO], "auto");
    EXPECT_STREQ(ovra_b_pyramid_names[OVRA_B_PYRAMID_NORMAL], "normal");
    EXPECT_STREQ(ovra_vidformat_names[5], "undef");
    EXPECT_STREQ(ovra_colorprim_names[8], "film");
    EXPECT_STREQ(ovra_colorprim_names[3], "");
    EXPECT_EQ(ovra_colorprim_names[9], nullptr);
    EXPECT_STREQ(ovra_transfer_names[10], "log316");
    EXPECT_EQ(ovra_transfer_names[11], nullptr);
    EXPECT_STREQ(ovra_colmatrix_names[0], "GBR");
    EXPECT_STREQ(ovra_colmatrix_names[8], "YCgCo");
    EXPECT_STREQ(ovra_nal_hrd_names[OVRA_NAL_HRD_CBR], "cbr");
}

/* ---- pictures ----------------------------------------------------------- */

TEST(ParamPicture, AllocLaysOutThreePlanesInOneBlock)
{
    // Filled with garbage so that the zero and null checks below prove that the allocator sets
    // those fields itself.
    ovra_picture_t pic;
    memset(&pic, 0x5a, sizeof(pic));
    ASSERT_EQ(ovra_picture_alloc(&pic, OVRA_CSP_YV12, 352, 288), 0);
    EXPECT_EQ(pic.img.i_csp, OVRA_CSP_YV12);
    EXPECT_EQ(pic.i_type, OVRA_TYPE_AUTO);
    EXPECT_EQ(pic.i_qpplus1, 0);
    EXPECT_EQ(pic.i_pic_struct, 0);
    EXPECT_EQ(pic.param, nullptr);
    EXPECT_EQ(pic.img.i_plane, 3);
    EXPECT_EQ((uintptr_t)pic.img.plane[0] % 16, 0u);
    // The luma plane takes 352 x 288 = 101376 bytes and each chroma plane 176 x 144 = 25344. The
    // second chroma plane therefore starts at 101376 + 25344 = 126720, and the block ends at
    // 152064.
    EXPECT_EQ(pic.img.plane[1] - pic.img.plane[0], 101376);
    EXPECT_EQ(pic.img.plane[2] - pic.img.plane[0], 126720);
    EXPECT_EQ(pic.img.i_stride[0], 352);
    EXPECT_EQ(pic.img.i_stride[1], 176);
    EXPECT_EQ(pic.img.i_stride[2], 176);
    /* the whole block of 152064 bytes is writable */
    memset(pic.img.plane[0], 1, 152064);
    // Cleaning zeroes the whole record, plane pointers included, so the comparison with an
    // all-zero record covers every byte of it.
    ovra_picture_clean(&pic);
    ovra_picture_t zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&pic, &zero, sizeof(pic)), 0);
}

// Strides and plane sizes are each cut down on their own: 33 / 2 gives a chroma stride of 16,
// while the chroma plane takes 33 * 18 / 4 = 148 bytes. Nine rows of 16 bytes need 144, so they
// fit.
TEST(ParamPicture, OddWidthTruncatesChromaStrides)
{
    ovra_picture_t pic = {};
    ASSERT_EQ(ovra_picture_alloc(&pic, OVRA_CSP_I420, 33, 18), 0);
    EXPECT_EQ(pic.img.i_stride[0], 33);
    EXPECT_EQ(pic.img.i_stride[1], 16);
    EXPECT_EQ(pic.img.i_stride[2], 16);
    EXPECT_EQ(pic.img.plane[1] - pic.img.plane[0], 33 * 18);
    EXPECT_EQ(pic.img.plane[2] - pic.img.plane[1], 33 * 18 / 4);
    ovra_picture_clean(&pic);
}

/* Sizes that are not positive or whose block exceeds the allocator's signed
 * 32-bit size are refused; in 32-bit arithmetic several of them would wrap
 * into a small block (65536 x 65536 x 3 / 2 wraps to 0). */
TEST(ParamPicture, RefusesSizesTheAllocatorCannotTake)
{
    // Each pair hits another limit. INT_MIN x -1 has a positive product, so the signs must be
    // tested one by one. 46341 squared is 2147488281, just above INT_MAX. 37838 squared is
    // 1431714244 and still fits, but with the chroma planes added it becomes 2147571366 and does
    // not.
    const struct { int w, h; } cases[] = {
        { 0, 16 }, { 16, 0 }, { -16, 16 }, { 16, -16 }, { INT_MIN, -1 },
        { 65536, 65536 }, { 46341, 46341 }, { 37838, 37838 }, { INT_MAX, 2 },
    };
    for (auto c : cases)
    {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        ovra_picture_t pic = {};
        // The capture has to be closed by GetCapturedStderr before the next round opens a new one,
        // so nothing between the two may leave the loop early.
        testing::internal::CaptureStderr();
        EXPECT_EQ(ovra_picture_alloc(&pic, OVRA_CSP_I420, c.w, c.h), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("invalid picture size"), std::string::npos) << err;
        EXPECT_EQ(pic.img.plane[0], nullptr);
        // A refused call still fills in the layout fields, so the plane count says nothing about
        // success; the return value and the null plane pointer do.
        EXPECT_EQ(pic.img.i_plane, 3);
        ovra_picture_clean(&pic); /* only zeroes the record */
        EXPECT_EQ(pic.img.i_plane, 0);
    }
}

/* ---- value readers ------------------------------------------------------ */

TEST(ParamParseValue, Integers)
{
    // The base follows the prefix: "0x1F" is 31 and "017" is octal, so 15. Values beyond int stop
    // at the nearer end without an error: 0xFFFFFFFF gives INT_MAX and -0x80000001 gives INT_MIN.
    // Leading spaces are fine but anything after the number sets the error, even a single space,
    // and the number read so far is still returned.
    const struct { const char *text; int value; int b_error; } cases[] = {
        { "42", 42, 0 },          { "-7", -7, 0 },         { "  12", 12, 0 },
        { "+5", 5, 0 },           { "0x1F", 31, 0 },       { "017", 15, 0 },
        { "0xFFFFFFFF", INT_MAX, 0 }, { "-0x80000001", INT_MIN, 0 },
        { "99999999999999999999999", INT_MAX, 0 },
        { "12 ", 12, 1 },         { "4x", 4, 1 },          { "", 0, 1 },
        { "x", 0, 1 },            { "0x", 0, 1 },          { "1.5", 1, 1 },
    };
    for (auto c : cases)
    {
        SCOPED_TRACE(c.text);
        // The readers only ever raise this mark, so it has to start at 0 for each case.
        int b_error = 0;
        EXPECT_EQ(ovra_param_parse_int(c.text, &b_error), c.value);
        EXPECT_EQ(b_error, c.b_error);
    }
}

TEST(ParamParseValue, FloatsAndBooleans)
{
    int b_error = 0;
    EXPECT_DOUBLE_EQ(ovra_param_parse_float("1.25", &b_error), 1.25);
    EXPECT_DOUBLE_EQ(ovra_param_parse_float("-3e2", &b_error), -300.0);
    EXPECT_EQ(b_error, 0);
    EXPECT_DOUBLE_EQ(ovra_param_parse_float("2.5x", &b_error), 2.5);
    EXPECT_EQ(b_error, 1);
    // Cleared by hand because the "2.5x" case above left it set, which would hide whether the
    // empty text raises it.
    b_error = 0;
    ovra_param_parse_float("", &b_error);
    EXPECT_EQ(b_error, 1);

    // The words match in lower case only, and "2" is refused although it is a number. "on" is no
    // boolean word here, even though the fullrange option accepts it from its own name list. A
    // refused text reads as 0 with the error set.
    const struct { const char *text; int value; int b_error; } bools[] = {
        { "1", 1, 0 }, { "true", 1, 0 }, { "yes", 1, 0 },
        { "0", 0, 0 }, { "false", 0, 0 }, { "no", 0, 0 },
        { "TRUE", 0, 1 }, { "2", 0, 1 }, { "", 0, 1 }, { "on", 0, 1 },
    };
    for (auto c : bools)
    {
        SCOPED_TRACE(c.text);
        b_error = 0;
        EXPECT_EQ(ovra_param_parse_bool(c.text, &b_error), c.value);
        EXPECT_EQ(b_error, c.b_error);
    }
    /* the mark is never cleared */
    b_error = 1;
    ovra_param_parse_bool("1", &b_error);
    EXPECT_EQ(b_error, 1);
}

TEST(ParamParseValue, EnumsMatchWholeWordsAndNeverTheEmptyText)
{
    // 99 is no index in these lists, so it shows whether the reader wrote to its output. A match
    // stores the index, 2 for "umh", and a failure must leave the old value in place.
    int v = 99;
    EXPECT_EQ(ovra_param_parse_enum("umh", ovra_motion_est_names, &v), 0);
    EXPECT_EQ(v, 2);
    v = 99;
    EXPECT_EQ(ovra_param_parse_enum("UMH", ovra_motion_est_names, &v), -1);
    EXPECT_EQ(ovra_param_parse_enum("um", ovra_motion_est_names, &v), -1);
    // ovra_colorprim_names does contain an empty word, so a plain comparison would match here and
    // select code 3.
    EXPECT_EQ(ovra_param_parse_enum("", ovra_colorprim_names, &v), -1);
    EXPECT_EQ(ovra_param_parse_enum("", ovra_colmatrix_names, &v), -1);
    EXPECT_EQ(v, 99);
}

TEST(ParamParseValue, ScalingLists)
{
    const char *sixteen = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,255";
    // One byte longer than the list, so that a write past the sixteenth entry would show in
    // cqm[16].
    uint8_t cqm[17];
    memset(cqm, 0, sizeof(cqm));
    EXPECT_EQ(ovra_param_parse_cqm(sixteen, cqm, 16), 0);
    EXPECT_EQ(cqm[0], 1);
    EXPECT_EQ(cqm[14], 15);
    EXPECT_EQ(cqm[15], 255);
    EXPECT_EQ(cqm[16], 0);

    /* spaces before numbers and junk before a comma are tolerated */
    memset(cqm, 0, sizeof(cqm));
    EXPECT_EQ(ovra_param_parse_cqm("7, 8 ,9x,10", cqm, 4), 0);
    // The number ends at the x and the reader moves on to the next comma, so "9x" counts as 9 and
    // the entry after it is still 10.
    EXPECT_EQ(cqm[2], 9);
    EXPECT_EQ(cqm[3], 10);
    /* anything after the n-th number is ignored */
    EXPECT_EQ(ovra_param_parse_cqm("3,4,5,junk", cqm, 3), 0);

    // Exactly three numbers from 1 to 255 are needed, split by commas. The rows cover too few
    // numbers, a trailing comma with nothing after it, both values just outside the range, an
    // empty entry, the wrong separator, letters and a negative number.
    const char *bad[] = { "", "1,2", "1,2,", "1,2,0", "1,2,256", "1,,3", "1;2;3", "a,b,c", "1,2,-3" };
    for (const char *b : bad)
    {
        SCOPED_TRACE(b);
        EXPECT_EQ(ovra_param_parse_cqm(b, cqm, 3), -1);
    }
    /* numbers before a failure stay stored */
    memset(cqm, 0, sizeof(cqm));
    EXPECT_EQ(ovra_param_parse_cqm("9,8,300", cqm, 3), -1);
    EXPECT_EQ(cqm[0], 9);
    EXPECT_EQ(cqm[1], 8);
    // 300 is tested before it is stored; cut to a byte it would have appeared here as 44.
    EXPECT_EQ(cqm[2], 0);
}

/* ---- every option with a good and a bad value -------------------------- */

struct OptCase
{
    // The name is passed on as written, and good must not be null because the test also builds its
    // trace text from it.
    const char *name;
    const char *good;
    // A lambda without captures converts to this plain function pointer, which lets the table stay
    // a static array. Returning double lets integer, flag and float fields share one comparison.
    double (*get)(const ovra_param_t &);
    // Rows that set several fields pack them into one number. "16:9" gives 16 * 1000 + 9 = 16009,
    // "30000/1001" gives 30000 * 1e-4 + 1001 = 1004, and bitrate 1000 gives 1000 * 10 + 2 = 10002,
    // where the last digit is the rate control method that the option switches to.
    double expect;
    const char *bad; /* null: a missing value is the bad value */
};

// Wraps an expression over a record named p into a getter. It takes a single macro argument, so
// the expression may not hold a comma outside parentheses.
#define G(expr) [](const ovra_param_t &p) -> double { return (double)(expr); }

// Some rows also show which fields stay untouched: cqm4iy with fives expects 5 * 10 + 16 = 66,
// where 16 is the default still held by the chroma list. Float rows use values such as 0.75 or
// 18.5 that a float holds exactly; 0.1 would fail, because the stored float widened to double is
// not close enough to the double 0.1. An option with two spellings has a row for each.
static const OptCase opt_cases[] = {
    { "asm", "sse2,cache64", G(p.cpu), 0x7A, "sse2,bogus" },
    { "asm", "0x28", G(p.cpu), 0x28, "40x" },
    { "threads", "4", G(p.i_threads), 4, "four" },
    { "threads", "auto", G(p.i_threads), 0, nullptr },
    { "sliced-threads", "1", G(p.b_sliced_threads), 1, "maybe" },
    { "sync-lookahead", "auto", G(p.i_sync_lookahead), -1, "5x" },
    { "sync-lookahead", "7", G(p.i_sync_lookahead), 7, nullptr },
    { "deterministic", "0", G(p.b_deterministic), 0, "2" },
    { "n-deterministic", "no", G(p.b_deterministic), 0, "off" },
    { "level", "4.1", G(p.i_level_idc), 41, "high" },
    { "level-idc", "31", G(p.i_level_idc), 31, "3.1.1" },
    { "sar", "16:9", G(p.vui.i_sar_width * 1000 + p.vui.i_sar_height), 16009, "16" },
    { "sar", "40/33", G(p.vui.i_sar_width * 1000 + p.vui.i_sar_height), 40033, "40-33" },
    { "overscan", "crop", G(p.vui.i_overscan), 2, "Crop" },
    { "videoformat", "ntsc", G(p.vui.i_videoformat), 2, "" },
    { "fullrange", "on", G(p.vui.b_fullrange), 1, "yes" },
    { "colorprim", "smpte170m", G(p.vui.i_colorprim), 6, "" },
    { "transfer", "log316", G(p.vui.i_transfer), 10, "" },
    { "colormatrix", "GBR", G(p.vui.i_colormatrix), 0, "" },
    { "chromaloc", "5", G(p.vui.i_chromaloc), 5, "6" },
    { "fps", "30000/1001", G(p.i_fps_num * 1e-4 + p.i_fps_den), 1004, "fast" },
    { "ref", "5", G(p.i_frameref), 5, "5.5" },
    { "frameref", "6", G(p.i_frameref), 6, nullptr },
    { "keyint", "300", G(p.i_keyint), 300, "ten" },
    { "min-keyint", "20", G(p.i_keyint_min), 20, nullptr },
    { "keyint-min", "21", G(p.i_keyint_min), 21, "x" },
    { "scenecut", "55", G(p.i_scenecut), 55, "true" },
    { "intra-refresh", "true", G(p.b_intra_refresh), 1, "x" },
    { "bframes", "5", G(p.i_bframes), 5, nullptr },
    { "b-adapt", "2", G(p.i_b_adapt), 2, "fast" },
    { "b-bias", "-20", G(p.i_b_bias), -20, "" },
    { "b-pyramid", "strict", G(p.i_b_pyramid), 1, "medium" },
    { "b-pyramid", "0", G(p.i_b_pyramid), 0, "" },
    { "nf", "1", G(p.b_deblock), 0, "x" },
    { "filter", "1:2", G(p.i_deblock_alpha * 10 + p.i_deblock_beta), 12, "x" },
    { "deblock", "-2,-3", G(p.i_deblock_alpha * 10 + p.i_deblock_beta), -23, "" },
    { "slice-max-size", "1500", G(p.i_slice_max_size), 1500, nullptr },
    { "slice-max-mbs", "100", G(p.i_slice_max_mbs), 100, "1e2" },
    { "slices", "4", G(p.i_slices), 4, nullptr },
    { "cabac", "0", G(p.b_cabac), 0, "off" },
    { "cabac-idc", "2", G(p.i_cabac_idc), 2, nullptr },
    { "interlaced", "1", G(p.b_interlaced), 1, "x" },
    { "tff", "1", G(p.b_interlaced * 10 + p.b_tff), 11, "x" },
    { "bff", "1", G(p.b_interlaced * 10 + p.b_tff), 10, "x" },
    { "constrained-intra", "yes", G(p.b_constrained_intra), 1, "x" },
    { "cqm", "jvt", G(p.i_cqm_preset), OVRA_CQM_JVT, nullptr },
    { "cqm", "flat", G(p.i_cqm_preset), OVRA_CQM_FLAT, nullptr },
    { "cqm4", "9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9", G(p.cqm_4pc[15] * 10 + p.i_cqm_preset), 92, "9" },
    { "cqm8", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,"
              "33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63,64",
      G(p.cqm_8py[63] * 10 + p.i_cqm_preset), 642, "1,2" },
    { "cqm4i", "3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3", G(p.cqm_4ic[0] * 10 + p.i_cqm_preset), 32, "0" },
    { "cqm4p", "4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4", G(p.cqm_4py[0] * 10 + p.i_cqm_preset), 42, "" },
    { "cqm4iy", "5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5", G(p.cqm_4iy[15] * 10 + p.cqm_4ic[0]), 66, "5" },
    { "cqm4ic", "5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5", G(p.cqm_4ic[15] * 10 + p.cqm_4iy[0]), 66, "5" },
    { "cqm4py", "5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5", G(p.cqm_4py[15] * 10 + p.cqm_4pc[0]), 66, "5" },
    { "cqm4pc", "5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5", G(p.cqm_4pc[15] * 10 + p.cqm_4py[0]), 66, "5" },
    { "cqm8i", "7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,"
               "7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7",
      G(p.cqm_8iy[63] * 100 + p.cqm_8py[0]), 716, "7" },
    { "cqm8p", "7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,"
               "7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7",
      G(p.cqm_8py[63] * 100 + p.cqm_8iy[0]), 716, "7" },
    { "log", "3", G(p.i_log_level), 3, "debug" },
    { "analyse", "p8x8,b8x8", G(p.analyse.inter), 0x110, nullptr },
    { "partitions", "i4x4,i8x8,p4x4", G(p.analyse.inter), 0x23, nullptr },
    { "8x8dct", "0", G(p.analyse.b_8x8dct), 0, "x" },
    { "weightb", "0", G(p.analyse.b_weightb), 0, "x" },
    { "weight-b", "0", G(p.analyse.b_weightb), 0, "x" },
    { "weightp", "1", G(p.analyse.i_weightp), 1, "smart" },
    { "direct", "auto", G(p.analyse.i_direct), 3, "best" },
    { "direct-pred", "temporal", G(p.analyse.i_direct), 2, "" },
    { "chroma-qp-offset", "-2", G(p.analyse.i_chroma_qp_offset), -2, nullptr },
    { "me", "umh", G(p.analyse.i_me), 2, "full" },
    { "merange", "24", G(p.analyse.i_me_range), 24, nullptr },
    { "me-range", "32", G(p.analyse.i_me_range), 32, "x" },
    { "mvrange", "128", G(p.analyse.i_mv_range), 128, nullptr },
    { "mv-range", "256", G(p.analyse.i_mv_range), 256, "x" },
    { "mvrange-thread", "24", G(p.analyse.i_mv_range_thread), 24, nullptr },
    { "mv-range-thread", "40", G(p.analyse.i_mv_range_thread), 40, "x" },
    { "subme", "9", G(p.analyse.i_subme), 9, nullptr },
    { "subq", "3", G(p.analyse.i_subme), 3, "x" },
    { "psy-rd", "0.5:0.25", G(p.analyse.f_psy_rd * 100 + p.analyse.f_psy_trellis), 50.25, nullptr },
    { "psy", "0", G(p.analyse.b_psy), 0, "x" },
    { "chroma-me", "0", G(p.analyse.b_chroma_me), 0, "x" },
    { "mixed-refs", "0", G(p.analyse.b_mixed_refs), 0, "x" },
    { "trellis", "2", G(p.analyse.i_trellis), 2, nullptr },
    { "fast-pskip", "0", G(p.analyse.b_fast_pskip), 0, "x" },
    { "dct-decimate", "0", G(p.analyse.b_dct_decimate), 0, "x" },
    { "deadzone-inter", "6", G(p.analyse.i_deadzone[0]), 6, nullptr },
    { "deadzone-intra", "7", G(p.analyse.i_deadzone[1]), 7, "x" },
    { "nr", "100", G(p.analyse.i_nr), 100, nullptr },
    { "bitrate", "1000", G(p.rc.i_bitrate * 10 + p.rc.i_rc_method), 10002, "1000k" },
    { "qp", "26", G(p.rc.i_qp_constant * 10 + p.rc.i_rc_method), 260, nullptr },
    { "qp_constant", "27", G(p.rc.i_qp_constant * 10 + p.rc.i_rc_method), 270, "x" },
    { "qp-constant", "28", G(p.rc.i_qp_constant * 10 + p.rc.i_rc_method), 280, "x" },
    { "crf", "18.5", G(p.rc.f_crf * 10 + p.rc.i_rc_method), 186, "high" },
    { "crf-max", "30", G(p.rc.f_crf_max), 30, nullptr },
    { "rc-lookahead", "60", G(p.rc.i_lookahead), 60, "x" },
    { "qpmin", "5", G(p.rc.i_qp_min), 5, nullptr },
    { "qp-min", "6", G(p.rc.i_qp_min), 6, "x" },
    { "qpmax", "40", G(p.rc.i_qp_max), 40, nullptr },
    { "qp-max", "41", G(p.rc.i_qp_max), 41, "x" },
    { "qpstep", "2", G(p.rc.i_qp_step), 2, nullptr },
    { "qp-step", "3", G(p.rc.i_qp_step), 3, "x" },
    { "ratetol", "2.5", G(p.rc.f_ratetol), 2.5, "wide" },
    { "ratetol", "infinite", G(p.rc.f_ratetol), 1e9, nullptr },
    { "vbv-maxrate", "2000", G(p.rc.i_vbv_maxrate), 2000, nullptr },
    { "vbv-bufsize", "1000", G(p.rc.i_vbv_bufsize), 1000, "x" },
    { "vbv-init", "0.5", G(p.rc.f_vbv_init), 0.5, nullptr },
    { "ipratio", "1.5", G(p.rc.f_ip_ratio), 1.5, nullptr },
    { "ip-factor", "1.25", G(p.rc.f_ip_ratio), 1.25, "x" },
    { "pbratio", "1.5", G(p.rc.f_pb_ratio), 1.5, nullptr },
    { "pb-factor", "1.25", G(p.rc.f_pb_ratio), 1.25, "x" },
    { "aq-mode", "2", G(p.rc.i_aq_mode), 2, "auto" },
    { "aq-strength", "0.75", G(p.rc.f_aq_strength), 0.75, nullptr },
    { "pass", "2", G(p.rc.b_stat_write * 10 + p.rc.b_stat_read), 2, "second" },
    { "qcomp", "0.75", G(p.rc.f_qcomp), 0.75, nullptr },
    { "mbtree", "0", G(p.rc.b_mbtree), 0, "x" },
    { "qblur", "0.25", G(p.rc.f_qblur), 0.25, nullptr },
    { "cplxblur", "10", G(p.rc.f_cplxblur), 10, nullptr },
    { "cplx-blur", "15", G(p.rc.f_cplxblur), 15, "x" },
    { "psnr", "1", G(p.analyse.b_psnr), 1, "x" },
    { "ssim", "1", G(p.analyse.b_ssim), 1, "x" },
    { "aud", "1", G(p.b_aud), 1, "x" },
    { "sps-id", "3", G(p.i_sps_id), 3, nullptr },
    { "global-header", "1", G(p.b_repeat_headers), 0, "x" },
    { "repeat-headers", "0", G(p.b_repeat_headers), 0, "x" },
    { "annexb", "0", G(p.b_annexb), 0, "x" },
    { "force-cfr", "1", G(p.b_vfr_input), 0, "x" },
    { "nal-hrd", "cbr", G(p.i_nal_hrd), 2, "" },
    { "nal-hrd", "vbr", G(p.i_nal_hrd), 1, "abr" },
    { "pic-struct", "1", G(p.b_pic_struct), 1, "x" },
};

// The good and the bad value each get a fresh record, so rows do not affect one another and can be
// added in any order.
TEST(ParamParse, EveryOptionTakesAGoodValueAndRefusesABadOne)
{
    for (const OptCase &c : opt_cases)
    {
        SCOPED_TRACE(std::string(c.name) + " = " + c.good);
        {
            Param p;
            // A refused good value ends the whole test here, since reading the field afterwards
            // would say nothing. A bad value that is accepted is only recorded, and the loop goes
            // on.
            ASSERT_EQ(p.parse(c.name, c.good), 0);
            EXPECT_DOUBLE_EQ(c.get(p.p), c.expect);
        }
        {
            Param p;
            // The null case is split off because a std::string cannot be built from a null
            // pointer.
            SCOPED_TRACE(c.bad ? std::string("bad ") + c.bad : std::string("missing value"));
            EXPECT_EQ(p.parse(c.name, c.bad), OVRA_PARAM_BAD_VALUE);
        }
    }
}

/* The text options store fresh duplicates; a missing value is bad, though
 * the text "true" was stored by then. */
TEST(ParamParse, TextOptionsStoreDuplicates)
{
    // A pointer to member lets one loop check both fields; p.p.*t.field picks the field out of the
    // record at hand.
    const struct { const char *name; char *ovra_param_t::*field; } top[] = {
        { "cqmfile", &ovra_param_t::psz_cqm_file },
        { "dump-yuv", &ovra_param_t::psz_dump_yuv },
    };
    char value[] = "some/file name.txt";
    for (auto t : top)
    {
        SCOPED_TRACE(t.name);
        Param p;
        EXPECT_EQ(p.parse(t.name, value), 0);
        EXPECT_STREQ(p.p.*t.field, value);
        // Compares addresses and not text: the record must hold its own copy, so the caller may
        // reuse or drop its buffer after the call.
        EXPECT_NE(p.p.*t.field, value);
        // Puts the field back to null, so the text found after the next call can only come from
        // that call.
        free_texts(&p.p);
        EXPECT_EQ(p.parse(t.name, nullptr), OVRA_PARAM_BAD_VALUE);
        EXPECT_STREQ(p.p.*t.field, "true");
    }

    Param p;
    // Only "flat" and "jvt" name presets in the table above; this other text is taken as a file
    // name and the preset stays as it was.
    EXPECT_EQ(p.parse("cqm", "my.cqm"), 0);
    EXPECT_STREQ(p.p.psz_cqm_file, "my.cqm");
    EXPECT_EQ(p.p.i_cqm_preset, OVRA_CQM_FLAT);

    EXPECT_EQ(p.parse("stats", "pass.log"), 0);
    EXPECT_STREQ(p.p.rc.psz_stat_in, "pass.log");
    EXPECT_STREQ(p.p.rc.psz_stat_out, "pass.log");
    // One option fills two fields, and each needs its own allocation because free_texts frees them
    // separately. A shared text would be freed twice.
    EXPECT_NE(p.p.rc.psz_stat_in, p.p.rc.psz_stat_out);

    EXPECT_EQ(p.parse("zones", "0,100,q=20/200,300,b=0.5"), 0);
    EXPECT_STREQ(p.p.rc.psz_zones, "0,100,q=20/200,300,b=0.5");
}

TEST(ParamParse, UnknownOrMissingNamesLeaveTheRecordAlone)
{
    Param p;
    ovra_param_t before = p.p;
    // Names match whole and in lower case. The list has a trailing space, a bare "no" prefix with
    // no option behind it, a name with its value glued on, and a known name with a tail.
    const char *names[] = { "bogus", "", "CABAC", "ref ", "no", "no-", "cabac=1", "qp_constant_x" };
    for (const char *n : names)
    {
        SCOPED_TRACE(n);
        EXPECT_EQ(p.parse(n, "1"), OVRA_PARAM_BAD_NAME);
    }
    EXPECT_EQ(p.parse(nullptr, "1"), OVRA_PARAM_BAD_NAME);
    // Far longer than the option names in the table, and made of the character that the parser
    // accepts in place of a hyphen. It must come back as an unknown name like any other.
    std::string long_name(200, '_');
    EXPECT_EQ(p.parse(long_name.c_str(), "1"), OVRA_PARAM_BAD_NAME);
    // Compares raw bytes, so the text pointers must be the same ones as before and not merely
    // equal texts.
    EXPECT_EQ(memcmp(&before, &p.p, sizeof(before)), 0);
}

/* Underscores, the "no" prefixes, missing values and a leading "=". */
TEST(ParamParse, NameFormsAndMissingValues)
{
    // One record serves the whole test, and many steps flip a field that an earlier step set, so
    // moving lines can make a check pass without proving anything.
    Param p;
    EXPECT_EQ(p.parse("b_adapt", "2"), 0);
    EXPECT_EQ(p.p.i_b_adapt, 2);
    // b-adapt is a number option that also takes boolean words, with "true" as 1. scenecut below
    // does not: it refuses "true" and "yes" but takes "1".
    EXPECT_EQ(p.parse("b-adapt", "true"), 0);
    EXPECT_EQ(p.p.i_b_adapt, 1);
    EXPECT_EQ(p.parse("sliced_threads", nullptr), 0);
    EXPECT_EQ(p.p.b_sliced_threads, 1);

    EXPECT_EQ(p.parse("scenecut", "true"), OVRA_PARAM_BAD_VALUE);
    EXPECT_EQ(p.parse("scenecut", "yes"), OVRA_PARAM_BAD_VALUE);
    EXPECT_EQ(p.parse("scenecut", "1"), 0);
    EXPECT_EQ(p.p.i_scenecut, 1);
    // Negation works on scenecut although it refuses boolean words in its plain form; the result
    // is 0.
    EXPECT_EQ(p.parse("no-scenecut", nullptr), 0);
    EXPECT_EQ(p.p.i_scenecut, 0);

    EXPECT_EQ(p.parse("no-cabac", nullptr), 0);
    EXPECT_EQ(p.p.b_cabac, 0);
    EXPECT_EQ(p.parse("cabac", nullptr), 0);
    EXPECT_EQ(p.p.b_cabac, 1);
    EXPECT_EQ(p.parse("nocabac", nullptr), 0);
    EXPECT_EQ(p.p.b_cabac, 0);
    // The prefix inverts the value, so "no" with "false" turns the option on.
    EXPECT_EQ(p.parse("no-cabac", "false"), 0);
    EXPECT_EQ(p.p.b_cabac, 1);
    EXPECT_EQ(p.parse("no_cabac", "1"), 0);
    EXPECT_EQ(p.p.b_cabac, 0);
    // Taking "no" off the front leaves "n-deterministic", which is itself an accepted spelling in
    // the table, and the missing value is then negated to 0.
    EXPECT_EQ(p.parse("non-deterministic", nullptr), 0);
    EXPECT_EQ(p.p.b_deterministic, 0);
    EXPECT_EQ(p.parse("no-b-adapt", nullptr), 0);
    EXPECT_EQ(p.p.i_b_adapt, 0);
    EXPECT_EQ(p.parse("no-deblock", nullptr), 0);
    EXPECT_EQ(p.p.b_deblock, 0);

    /* negating a value that is no boolean word is a bad value */
    EXPECT_EQ(p.parse("no-psnr", "maybe"), OVRA_PARAM_BAD_VALUE);
    EXPECT_EQ(p.parse("no-psnr", nullptr), 0);
    EXPECT_EQ(p.p.analyse.b_psnr, 0);
    EXPECT_EQ(p.parse("psnr", "maybe"), OVRA_PARAM_BAD_VALUE);
    EXPECT_EQ(p.p.analyse.b_psnr, 0);

    /* options that need a value */
    EXPECT_EQ(p.parse("threads", nullptr), OVRA_PARAM_BAD_VALUE);
    EXPECT_EQ(p.parse("no-ref", nullptr), OVRA_PARAM_BAD_VALUE);
    EXPECT_EQ(p.parse("pass", nullptr), OVRA_PARAM_BAD_VALUE);
    /* options that take a missing value as true */
    EXPECT_EQ(p.parse("asm", nullptr), 0);
    // A missing value has the same effect as "auto": the flags are detected again.
    EXPECT_EQ(p.p.cpu, ovra_cpu_detect());
    // no-deblock switched the filter off above, so the 1 checked next really comes from this call.
    EXPECT_EQ(p.parse("filter", nullptr), 0);
    EXPECT_EQ(p.p.b_deblock, 1);
    EXPECT_EQ(p.parse("nf", nullptr), 0);
    EXPECT_EQ(p.p.b_deblock, 0);
    EXPECT_EQ(p.parse("tff", nullptr), 0);
    // The sum is 2 only if both flags are 1. bff then keeps the interlaced flag and clears the
    // field order flag, which gives 1 * 10 + 0.
    EXPECT_EQ(p.p.b_interlaced + p.p.b_tff, 2);
    EXPECT_EQ(p.parse("bff", nullptr), 0);
    EXPECT_EQ(p.p.b_interlaced * 10 + p.p.b_tff, 10);

    EXPECT_EQ(p.parse("ref", "=5"), 0);
    EXPECT_EQ(p.p.i_frameref, 5);
    // Only one leading "=" is dropped, so "=6" is left over and is no number.
    EXPECT_EQ(p.parse("ref", "==6"), OVRA_PARAM_BAD_VALUE);
}

TEST(ParamParse, LevelAndFrameRate)
{
    // Values below 6 are scaled by ten, so "3.1" is 31 and "5.9" is 59, while "6" and "31" are
    // taken as they stand. "1b" stores 10, from its leading 1.
    const struct { const char *text; int level; } levels[] = {
        { "3.1", 31 }, { "31", 31 }, { "5", 50 }, { "4.1", 41 }, { "1b", 10 }, { "5.9", 59 }, { "6", 6 },
    };
    for (auto c : levels)
    {
        SCOPED_TRACE(c.text);
        Param p;
        // The return code is not looked at here; these cases only fix the level that ends up in
        // the record.
        p.parse("level", c.text);
        EXPECT_EQ(p.p.i_level_idc, c.level);
    }
    /* no value converts outside the int range, and such values are refused */
    const char *bad_levels[] = { "nan", "-1e30", "-inf", "inf" };
    for (const char *b : bad_levels)
    {
        SCOPED_TRACE(b);
        Param p;
        EXPECT_EQ(p.parse("level", b), OVRA_PARAM_BAD_VALUE);
    }

    Param p;
    EXPECT_EQ(p.parse("fps", "30000/1001"), 0);
    EXPECT_EQ(p.p.i_fps_num, 30000);
    EXPECT_EQ(p.p.i_fps_den, 1001);
    // A fraction keeps its two terms as given. A plain number is multiplied by 1000 and put over
    // 1000 without reducing, so 25 becomes 25000/1000 and 29.97 becomes 29970/1000.
    EXPECT_EQ(p.parse("fps", "25"), 0);
    EXPECT_EQ(p.p.i_fps_num, 25000);
    EXPECT_EQ(p.p.i_fps_den, 1000);
    EXPECT_EQ(p.parse("fps", "29.97"), 0);
    EXPECT_EQ(p.p.i_fps_num, 29970);
    EXPECT_EQ(p.p.i_fps_den, 1000);
}

/* A number an option cannot hold is a bad value: integers beyond 32 bits
 * stand for no count (the nearer end would be another), and NaN is no
 * value of any setting. */
TEST(ParamParse, NumbersThatDoNotFitAreBadValues)
{
    // ovra_param_parse_int clamps such numbers without an error, so these refusals need a range
    // test of their own in the option parser. 2147483648 and 0x80000000 are the same number, one
    // above INT_MAX, in two notations.
    const char *ints[] = { "threads", "sync-lookahead", "ref", "keyint", "min-keyint", "scenecut", "bframes",
                           "b-bias", "slice-max-size", "slice-max-mbs", "slices", "cabac-idc", "chroma-qp-offset",
                           "merange", "mvrange", "mvrange-thread", "subme", "trellis", "deadzone-inter",
                           "deadzone-intra", "nr", "bitrate", "qp", "rc-lookahead", "qpmin", "qpmax", "qpstep",
                           "vbv-maxrate", "vbv-bufsize", "aq-mode", "weightp", "sps-id", "level" };
    for (const char *name : ints)
        for (const char *v : { "99999999999999", "-99999999999999", "2147483648", "0x80000000" })
        {
            SCOPED_TRACE(std::string(name) + " = " + v);
            Param p;
            EXPECT_EQ(p.parse(name, v), OVRA_PARAM_BAD_VALUE);
        }
    const char *floats[] = { "crf", "crf-max", "ratetol", "vbv-init", "ipratio", "pbratio", "aq-strength",
                             "qcomp", "qblur", "cplxblur", "psy-rd" };
    for (const char *name : floats)
        for (const char *v : { "nan", "-nan" })
        {
            SCOPED_TRACE(std::string(name) + " = " + v);
            Param p;
            EXPECT_EQ(p.parse(name, v), OVRA_PARAM_BAD_VALUE);
        }
    // Both halves of the value are tested, so a valid first number does not let a NaN through in
    // the second.
    for (const char *v : { "nan:0.1", "1:nan" })
    {
        SCOPED_TRACE(v);
        Param p;
        EXPECT_EQ(p.parse("psy-rd", v), OVRA_PARAM_BAD_VALUE);
    }
    /* the ends of the range are numbers */
    Param p;
    // The clamping reader returns INT_MAX for this text and for 2147483648 alike, yet only the
    // larger one is refused. A result equal to INT_MAX can therefore not serve as the sign of an
    // overflow.
    EXPECT_EQ(p.parse("keyint", "2147483647"), 0);
    EXPECT_EQ(p.p.i_keyint, INT_MAX);
    EXPECT_EQ(p.parse("b-bias", "-2147483648"), 0);
    EXPECT_EQ(p.p.i_b_bias, INT_MIN);
}

/* A frame rate divides time downstream: non-positive terms, rates that
 * round to 0 and rates beyond int are refused and change nothing. */
TEST(ParamParse, NonPositiveFrameRatesAreRefused)
{
    // Plain numbers are scaled by 1000 first: 0.0001 becomes 0.1 and rounds to 0, and 1e10 becomes
    // 1e13, which no int holds. Fractions are refused when either term is zero or negative.
    const char *bad[] = { "0/1", "25/0", "-25/1", "25/-1", "0", "-29.97", "0.0001", "nan", "1e10", "inf" };
    for (const char *b : bad)
    {
        SCOPED_TRACE(b);
        Param p;
        // 24/1 differs from the default 25/1, so a refused call that put the default back would be
        // noticed as well.
        p.p.i_fps_num = 24;
        p.p.i_fps_den = 1;
        EXPECT_EQ(p.parse("fps", b), OVRA_PARAM_BAD_VALUE);
        EXPECT_EQ(p.p.i_fps_num, 24);
        EXPECT_EQ(p.p.i_fps_den, 1);
    }
}

/* The name lists hold empty words for unnamed codes; an empty value must not
 * select one of them. */
TEST(ParamParse, EmptyValueOfANamedOptionIsBad)
{
    // asm is in the list too: an entirely empty value is refused, although empty words between
    // commas are skipped in the asm test below.
    const char *names[] = { "overscan", "videoformat", "fullrange", "colorprim", "transfer",
                            "colormatrix", "direct", "me", "nal-hrd", "b-pyramid", "asm" };
    for (const char *n : names)
    {
        SCOPED_TRACE(n);
        Param p;
        ovra_param_t before = p.p;
        EXPECT_EQ(p.parse(n, ""), OVRA_PARAM_BAD_VALUE);
        EXPECT_EQ(p.p.vui.i_colorprim, before.vui.i_colorprim);
        EXPECT_EQ(p.p.vui.i_transfer, before.vui.i_transfer);
        EXPECT_EQ(p.p.vui.i_colormatrix, before.vui.i_colormatrix);
        EXPECT_EQ(p.p.analyse.i_me, before.analyse.i_me);
    }
}

TEST(ParamParse, KeyintPairStaysOrdered)
{
    // The minimum may not exceed keyint, and the option parsed last wins. keyint 10 pulls a
    // minimum of 25 down to 10, and in the second half a minimum of 300 lifts the default keyint
    // of 250 to 300.
    Param p;
    // Set directly, because the default minimum of 0 could never exceed the new keyint.
    p.p.i_keyint_min = 25;
    EXPECT_EQ(p.parse("keyint", "10"), 0);
    EXPECT_EQ(p.p.i_keyint, 10);
    EXPECT_EQ(p.p.i_keyint_min, 10);

    Param q;
    EXPECT_EQ(q.parse("min-keyint", "300"), 0);
    EXPECT_EQ(q.p.i_keyint_min, 300);
    EXPECT_EQ(q.p.i_keyint, 300);
}

TEST(ParamParse, AsmWords)
{
    // A word stands for a whole set of flags: sse2 gives 0x78, and cache64 adds 0x02 to make 0x7A.
    // Case does not matter, and empty words between or after commas are skipped. Each accepted
    // value replaces the old flags and is not added to them.
    Param p;
    EXPECT_EQ(p.parse("asm", "sse2,cache64"), 0);
    EXPECT_EQ(p.p.cpu, 0x7Au);
    EXPECT_EQ(p.parse("asm", "SSE4.1"), 0);
    EXPECT_EQ(p.p.cpu, 0x2678u);
    EXPECT_EQ(p.parse("asm", "mmx2,,lzcnt,"), 0);
    EXPECT_EQ(p.p.cpu, 0x10018u);
    EXPECT_EQ(p.parse("asm", "sse2,unknown"), OVRA_PARAM_BAD_VALUE);
    // The words before the unknown one have already taken effect, so a refused list can still
    // change the flags, here to the 0x78 of sse2.
    EXPECT_EQ(p.p.cpu, 0x78u);
    EXPECT_EQ(p.parse("asm", "sse"), OVRA_PARAM_BAD_VALUE);
    EXPECT_EQ(p.parse("asm", "0"), 0);
    EXPECT_EQ(p.p.cpu, 0u);
    EXPECT_EQ(p.parse("asm", "auto"), 0);
    EXPECT_EQ(p.p.cpu, ovra_cpu_detect());
    EXPECT_EQ(p.parse("asm", "no"), 0);
    EXPECT_EQ(p.p.cpu, 0u);
    EXPECT_EQ(p.parse("no-asm", nullptr), 0);
    EXPECT_EQ(p.p.cpu, 0u);
    // This option accepts a number above INT_MAX, unlike the count options above: 4294967295 is
    // clamped to 0x7FFFFFFF.
    EXPECT_EQ(p.parse("asm", "4294967295"), 0);
    EXPECT_EQ(p.p.cpu, 0x7FFFFFFFu);
}

// The two fakes differ only in bit 0x8000, the flag that the word SSEMisalign adds to the 0x78 of
// sse2.
static uint32_t fake_cpu_without_misalign(void) { return 0x78; }
static uint32_t fake_cpu_with_misalign(void) { return 0x8078; }

/* Setting the misaligned-SSE bit of MXCSR on a processor without the mode
 * faults; a forced flag switches the mode only when the processor has it. */
TEST(ParamParse, ForcedMisalignSwitchesOnlyAnExistingMode)
{
    const uint32_t bit = 0x20000;
    uint32_t (*saved)(void) = ovra_param_cpu_detect_fn;
    // MXCSR belongs to a thread, so changing it in a short-lived one leaves the test runner's own
    // floating-point state alone. The immediate join keeps the captured locals alive and means
    // that the global pointer is never used by two threads at once.
    std::thread([&] {
        Param p; /* defaulting detects the processor, which may switch the mode */
        // This must follow the construction of p and come before the fake is installed, so that
        // the bit starts out clear whatever the real detection did.
        _mm_setcsr(_mm_getcsr() & ~bit);
        ovra_param_cpu_detect_fn = fake_cpu_without_misalign;
        EXPECT_EQ(p.parse("asm", "SSE2,SSEMisalign"), 0);
        // The forced flag is still recorded as asked; only the switch of the processor mode
        // depends on what detection reports.
        EXPECT_EQ(p.p.cpu, 0x8078u);
        EXPECT_EQ(_mm_getcsr() & bit, 0u);
    }).join();

    // The second half really sets the bit, so it may run only where the processor itself has the
    // mode. The fake is still installed in the pointer, so the condition calls ovra_cpu_detect by
    // name.
    if (ovra_cpu_detect() & OVRA_CPU_SSEMISALIGN)
    {
        std::thread([&] {
            Param p;
            _mm_setcsr(_mm_getcsr() & ~bit);
            ovra_param_cpu_detect_fn = fake_cpu_with_misalign;
            EXPECT_EQ(p.parse("asm", "0x8078"), 0);
            EXPECT_EQ(_mm_getcsr() & bit, bit);
            // Cleared by hand so that the next check shows that parsing a list without the flag
            // does not set the bit.
            _mm_setcsr(_mm_getcsr() & ~bit);
            EXPECT_EQ(p.parse("asm", "sse2"), 0);
            EXPECT_EQ(_mm_getcsr() & bit, 0u);
        }).join();
    }
    // The pointer is global; left on a fake, it would feed made-up flags to later tests.
    ovra_param_cpu_detect_fn = saved;
}

TEST(ParamParse, PartitionsPassDeblockPsyRd)
{
    // The same record runs through all the blocks below, and several rows expect values left by
    // the row before, so the order of the rows matters.
    Param p;
    EXPECT_EQ(p.parse("partitions", "all"), 0);
    EXPECT_EQ(p.p.analyse.inter, ~0u);
    EXPECT_EQ(p.parse("partitions", "none"), 0);
    EXPECT_EQ(p.p.analyse.inter, 0u);
    // The partition words change only the inter set; the intra set keeps its default.
    EXPECT_EQ(p.p.analyse.intra, 0x3u);

    // The number is limited to 0 to 3 and then split into bits. 7 becomes 3, so write is 1 and
    // read is 2, while -1 becomes 0 and clears both; masking would have turned -1 into 3. The read
    // field holds the bit itself, so it is 2 and not 1.
    const struct { const char *v; int write, read; } passes[] = {
        { "7", 1, 2 }, { "-1", 0, 0 }, { "1", 1, 0 }, { "3", 1, 2 }, { "0", 0, 0 },
    };
    for (auto c : passes)
    {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(p.parse("pass", c.v), 0);
        EXPECT_EQ(p.p.rc.b_stat_write, c.write);
        EXPECT_EQ(p.p.rc.b_stat_read, c.read);
    }

    // One number sets both strengths, and text after the second number is ignored. "false"
    // switches the filter off but keeps the 1 and -2 of the row before. "x" is refused and keeps
    // -3 and 4, yet the filter flag reads 0 afterwards.
    const struct { const char *v; int b_deblock, alpha, beta; int result; } deblocks[] = {
        { "-1:-1", 1, -1, -1, 0 }, { "2", 1, 2, 2, 0 }, { "1,-2", 1, 1, -2, 0 },
        { "false", 0, 1, -2, 0 }, { "-3:4:junk", 1, -3, 4, 0 }, { "x", 0, -3, 4, OVRA_PARAM_BAD_VALUE },
    };
    for (auto c : deblocks)
    {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(p.parse("deblock", c.v), c.result);
        EXPECT_EQ(p.p.b_deblock, c.b_deblock);
        EXPECT_EQ(p.p.i_deblock_alpha, c.alpha);
        EXPECT_EQ(p.p.i_deblock_beta, c.beta);
    }

    // Colon, comma and bar all separate the two numbers. A missing or unreadable second number
    // sets the trellis strength to 0: the "1.5" row clears the 0.3 left by the row before it. Text
    // with no number, the empty text included, is accepted and zeroes both.
    const struct { const char *v; float rd, trellis; } psys[] = {
        { "0.8:0.1", 0.8f, 0.1f }, { "0.7,0.2", 0.7f, 0.2f }, { "0.6|0.3", 0.6f, 0.3f },
        { "1.5", 1.5f, 0 }, { "2:x", 2.0f, 0 }, { "none", 0, 0 }, { "", 0, 0 },
    };
    for (auto c : psys)
    {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(p.parse("psy-rd", c.v), 0);
        EXPECT_EQ(p.p.analyse.f_psy_rd, c.rd);
        EXPECT_EQ(p.p.analyse.f_psy_trellis, c.trellis);
    }
}

TEST(ParamParse, ScalingListOptions)
{
    // The entries all differ, so a list stored in the wrong order or shifted by one would be
    // caught.
    const std::string sixteen = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16";
    {
        Param p;
        EXPECT_EQ(p.parse("cqm4iy", sixteen.c_str()), 0);
        EXPECT_EQ(p.p.i_cqm_preset, OVRA_CQM_CUSTOM);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(p.p.cqm_4iy[i], i + 1);
        // A seventeenth number is ignored, as in the plain list reader, and does not make the
        // value bad.
        EXPECT_EQ(p.parse("cqm4iy", (sixteen + ",200").c_str()), 0);
    }
    // Cuts the text at its last comma, which leaves 1 to 15. The bad values are built from that:
    // one entry short, short with a trailing comma, and sixteen entries with a 0 or a 256 among
    // them.
    const std::string fifteen = sixteen.substr(0, sixteen.rfind(','));
    const std::string bad[] = { fifteen, fifteen + ",", "0," + fifteen, fifteen + ",256" };
    for (const std::string &b : bad)
    {
        SCOPED_TRACE(b);
        Param p;
        EXPECT_EQ(p.parse("cqm4iy", b.c_str()), OVRA_PARAM_BAD_VALUE);
        // The preset changes to custom even when the list is refused. Each case has a fresh
        // record, so this cannot be left over from an earlier parse.
        EXPECT_EQ(p.p.i_cqm_preset, OVRA_CQM_CUSTOM);
    }
    /* cqm4 fills all four 4x4 lists from the same text */
    Param p;
    EXPECT_EQ(p.parse("cqm4", sixteen.c_str()), 0);
    EXPECT_EQ(memcmp(p.p.cqm_4iy, p.p.cqm_4pc, 16), 0);
    EXPECT_EQ(memcmp(p.p.cqm_4ic, p.p.cqm_4py, 16), 0);
    // The four default lists are equal to each other as well, so the comparisons above could pass
    // without any parsing. The sixth entry being 6 and not the default 16 proves that the text was
    // stored.
    EXPECT_EQ(p.p.cqm_4ic[5], 6);
}

} // namespace
