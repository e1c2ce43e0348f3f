/*
 * Checks the option text that ovra_param_to_string builds from a parameter record. The tests start
 * from the defaults or a preset, change some fields and compare the text, mostly in full, so item
 * order, spacing and number precision are all fixed by the expected strings. Much of the coverage
 * concerns items that appear or vanish depending on other fields, such as B-frame, lookahead, VBV
 * and zones items. The last tests feed out-of-range codes and extreme values to check word lookup
 * and buffer sizing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/common.h"

namespace {

// b_res asks for the size and timing prefix. The null check is a non-fatal expectation, so a
// failed call is reported and the test goes on with an empty text instead of reading a null
// pointer.
static std::string options_text(ovra_param_t *p, int b_res)
{
    char *s = ovra_param_to_string(p, b_res);
    EXPECT_NE(s, nullptr);
    std::string t = s ? s : "";
    ovra_free(s);
    return t;
}

// A macro rather than a constant, so that the compiler can join it to neighbouring literals, as
// SizePrefix does. There is no pb_ratio item because mbtree is on, and no VBV or nal_hrd item
// because no VBV buffer is set.
#define DEFAULT_TEXT                                                                                         \
    "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=1 psy_rd=1.00:0.00 mixed_ref=1 "      \
    "me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 "      \
    "threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=0 constrained_intra=0 bframes=3 b_pyramid=2 "    \
    "b_adapt=1 b_bias=0 direct=1 wpredb=1 wpredp=2 keyint=250 keyint_min=0 scenecut=40 intra_refresh=0 "    \
    "rc_lookahead=40 rc=crf mbtree=1 crf=23.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40 aq=1:1.00"

// Complete expected texts, which also show the dependencies between items. ultrafast has
// bframes=0, so the items from b_pyramid to wpredb disappear and wpredp follows directly. With
// mbtree=0 and no VBV, rc_lookahead is dropped; pb_ratio then appears if there are B-frames, as in
// superfast but not in ultrafast. An AQ mode of 0 is printed without its strength.
static const struct
{
    const char *preset;
    const char *text;
} preset_texts[] = {
    { "ultrafast",
      "cabac=0 ref=1 deblock=0:0:0 analyse=0:0 me=dia subme=0 psy=1 psy_rd=1.00:0.00 mixed_ref=0 "
      "me_range=16 chroma_me=1 trellis=0 8x8dct=0 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 "
      "threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=0 constrained_intra=0 bframes=0 wpredp=0 "
      "keyint=250 keyint_min=0 scenecut=0 intra_refresh=0 rc=crf mbtree=0 crf=23.0 qcomp=0.60 qpmin=10 "
      "qpmax=51 qpstep=4 ip_ratio=1.40 aq=0" },
    { "superfast",
      "cabac=1 ref=1 deblock=1:0:0 analyse=0x3:0x3 me=dia subme=1 psy=1 psy_rd=1.00:0.00 mixed_ref=0 "
      "me_range=16 chroma_me=1 trellis=0 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 "
      "threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=0 constrained_intra=0 bframes=3 b_pyramid=2 "
      "b_adapt=1 b_bias=0 direct=1 wpredb=1 wpredp=0 keyint=250 keyint_min=0 scenecut=40 intra_refresh=0 "
      "rc=crf mbtree=0 crf=23.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40 pb_ratio=1.30 aq=1:1.00" },
    { "veryfast",
      "cabac=1 ref=1 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=2 psy=1 psy_rd=1.00:0.00 mixed_ref=0 "
      "me_range=16 chroma_me=1 trellis=0 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 "
      "threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=0 constrained_intra=0 bframes=3 b_pyramid=2 "
      "b_adapt=1 b_bias=0 direct=1 wpredb=1 wpredp=0 keyint=250 keyint_min=0 scenecut=40 intra_refresh=0 "
      "rc=crf mbtree=0 crf=23.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40 pb_ratio=1.30 aq=1:1.00" },
    { "faster",
      "cabac=1 ref=2 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=4 psy=1 psy_rd=1.00:0.00 mixed_ref=0 "
      "me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 "
      "threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=0 constrained_intra=0 bframes=3 b_pyramid=2 "
      "b_adapt=1 b_bias=0 direct=1 wpredb=1 wpredp=1 keyint=250 keyint_min=0 scenecut=40 intra_refresh=0 "
      "rc_lookahead=20 rc=crf mbtree=1 crf=23.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40 aq=1:1.00" },
    { "fast",
      "cabac=1 ref=2 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=6 psy=1 psy_rd=1.00:0.00 mixed_ref=1 "
      "me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 "
      "threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=0 constrained_intra=0 bframes=3 b_pyramid=2 "
      "b_adapt=1 b_bias=0 direct=1 wpredb=1 wpredp=2 keyint=250 keyint_min=0 scenecut=40 intra_refresh=0 "
      "rc_lookahead=30 rc=crf mbtree=1 crf=23.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40 aq=1:1.00" },
    { "medium", DEFAULT_TEXT },
    { "slow",
      "cabac=1 ref=5 deblock=1:0:0 analyse=0x3:0x113 me=umh subme=8 psy=1 psy_rd=1.00:0.00 mixed_ref=1 "
      "me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 "
      "threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=0 constrained_intra=0 bframes=3 b_pyramid=2 "
      "b_adapt=2 b_bias=0 direct=3 wpredb=1 wpredp=2 keyint=250 keyint_min=0 scenecut=40 intra_refresh=0 "
      "rc_lookahead=50 rc=crf mbtree=1 crf=23.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40 aq=1:1.00" },
    { "slower",
      "cabac=1 ref=8 deblock=1:0:0 analyse=0x3:0x133 me=umh subme=9 psy=1 psy_rd=1.00:0.00 mixed_ref=1 "
      "me_range=16 chroma_me=1 trellis=2 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 "
      "threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=0 constrained_intra=0 bframes=3 b_pyramid=2 "
      "b_adapt=2 b_bias=0 direct=3 wpredb=1 wpredp=2 keyint=250 keyint_min=0 scenecut=40 intra_refresh=0 "
      "rc_lookahead=60 rc=crf mbtree=1 crf=23.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40 aq=1:1.00" },
    { "veryslow",
      "cabac=1 ref=16 deblock=1:0:0 analyse=0x3:0x133 me=umh subme=10 psy=1 psy_rd=1.00:0.00 mixed_ref=1 "
      "me_range=24 chroma_me=1 trellis=2 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 "
      "threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=0 constrained_intra=0 bframes=8 b_pyramid=2 "
      "b_adapt=2 b_bias=0 direct=3 wpredb=1 wpredp=2 keyint=250 keyint_min=0 scenecut=40 intra_refresh=0 "
      "rc_lookahead=60 rc=crf mbtree=1 crf=23.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40 aq=1:1.00" },
    { "placebo",
      "cabac=1 ref=16 deblock=1:0:0 analyse=0x3:0x133 me=tesa subme=10 psy=1 psy_rd=1.00:0.00 mixed_ref=1 "
      "me_range=24 chroma_me=1 trellis=2 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=0 chroma_qp_offset=0 "
      "threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=0 constrained_intra=0 bframes=16 b_pyramid=2 "
      "b_adapt=2 b_bias=0 direct=3 wpredb=1 wpredp=2 keyint=250 keyint_min=0 scenecut=40 intra_refresh=0 "
      "rc_lookahead=60 rc=crf mbtree=1 crf=23.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40 aq=1:1.00" },
};

TEST(ParamString, DefaultsAndEveryPreset)
{
    ovra_param_t p;
    ovra_param_default(&p);
    EXPECT_EQ(options_text(&p, 0), DEFAULT_TEXT);
    for (auto c : preset_texts)
    {
        SCOPED_TRACE(c.preset);
        // A fatal check, since comparing the text of a record whose preset failed would add
        // nothing. Reusing p between rounds works because the preset call starts again from the
        // defaults.
        ASSERT_EQ(ovra_param_apply_preset(&p, c.preset, NULL), 0);
        EXPECT_EQ(options_text(&p, 0), c.text);
    }
}

TEST(ParamString, SizePrefix)
{
    ovra_param_t p;
    ovra_param_default(&p);
    p.i_width = 640;
    p.i_height = 480;
    // The time base is the inverse of the frame rate, with four distinct positions in the text, so
    // swapping a numerator and a denominator would be noticed.
    p.i_fps_num = 30000;
    p.i_fps_den = 1001;
    p.i_timebase_num = 1001;
    p.i_timebase_den = 30000;
    EXPECT_EQ(options_text(&p, 1), "640x480 fps=30000/1001 timebase=1001/30000 " DEFAULT_TEXT);
}

/* Everything up to the GOP items is the defaults' in these cases. */
#define DEFAULT_HEAD                                                                                         \
    "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=1 psy_rd=1.00:0.00 mixed_ref=1 "      \
    "me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 "      \
    "threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=0 constrained_intra=0 bframes=3 b_pyramid=2 "    \
    "b_adapt=1 b_bias=0 direct=1 wpredb=1 wpredp=2 keyint=250 keyint_min=0 scenecut=40 intra_refresh=0"

/* Rate-control items follow the method, the VBV and the statistics flag. */
TEST(ParamString, RateControlItems)
{
    // set edits a default record, and tail is the text expected after DEFAULT_HEAD, beginning with
    // its separating space. An edit here must not alter an item printed before rc_lookahead, or
    // the shared head no longer fits.
    const struct { const char *what; std::function<void(ovra_param_t &)> set; const char *tail; } cases[] = {
        { "abr as cbr",
          [](ovra_param_t &p) { p.rc.i_rc_method = OVRA_RC_ABR; p.rc.i_bitrate = 1000; p.rc.i_vbv_maxrate = 1000;
                                // With bitrate and peak rate both at 1000 the method word is cbr
                                // instead of abr. The non-zero buffer size brings in the VBV items
                                // and, at the very end, nal_hrd.
                                p.rc.i_vbv_bufsize = 1000; p.i_nal_hrd = OVRA_NAL_HRD_CBR; },
          " rc_lookahead=40 rc=cbr mbtree=1 bitrate=1000 ratetol=1.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4"
          " vbv_maxrate=1000 vbv_bufsize=1000 ip_ratio=1.40 aq=1:1.00 nal_hrd=cbr" },
        { "second pass",
          [](ovra_param_t &p) { p.rc.i_rc_method = OVRA_RC_ABR; p.rc.i_bitrate = 1000; p.rc.i_vbv_maxrate = 1000;
                                // The rates are the same as in the previous case, but reading
                                // statistics takes precedence and the word becomes 2pass. It also
                                // adds cplxblur and qblur ahead of the VBV items. nal_hrd is
                                // printed as none because a VBV buffer is set.
                                p.rc.i_vbv_bufsize = 1000; p.rc.b_stat_read = 2; },
          " rc_lookahead=40 rc=2pass mbtree=1 bitrate=1000 ratetol=1.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4"
          " cplxblur=20.0 qblur=0.5 vbv_maxrate=1000 vbv_bufsize=1000 ip_ratio=1.40 aq=1:1.00 nal_hrd=none" },
        { "abr without mbtree",
          [](ovra_param_t &p) { p.rc.i_rc_method = OVRA_RC_ABR; p.rc.i_bitrate = 500; p.rc.b_mbtree = 0;
                                // Without mbtree and VBV the tail starts at rc, with no lookahead
                                // item, and pb_ratio appears. 1e9 is exactly representable as a
                                // float, so the printed digits are exact.
                                p.rc.f_ratetol = 1e9f; },
          " rc=abr mbtree=0 bitrate=500 ratetol=1000000000.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40"
          " pb_ratio=1.30 aq=1:1.00" },
        { "vbv lookahead without mbtree",
          [](ovra_param_t &p) { p.rc.b_mbtree = 0; p.rc.i_vbv_maxrate = 2000; p.rc.i_vbv_bufsize = 1500;
                                // Compared with the case above, the VBV alone is enough to keep
                                // rc_lookahead although mbtree is off. It also makes the CRF
                                // ceiling appear as crf-max.
                                p.rc.f_crf_max = 30; p.i_nal_hrd = OVRA_NAL_HRD_VBR; },
          " rc_lookahead=40 rc=crf mbtree=0 crf=23.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4"
          " vbv_maxrate=2000 vbv_bufsize=1500 crf-max=30.0 ip_ratio=1.40 pb_ratio=1.30 aq=1:1.00 nal_hrd=vbr" },
        { "lossless",
          [](ovra_param_t &p) { p.rc.i_rc_method = OVRA_RC_CQP; p.rc.i_qp_constant = 0;
                                // QP 0 ends the text right after qp=0: the ratios, the AQ item and
                                // even the zones string set here are left out.
                                p.rc.psz_zones = const_cast<char *>("0,10,q=1"); },
          " rc_lookahead=40 rc=cqp mbtree=1 qp=0" },
        { "constant qp",
          [](ovra_param_t &p) { p.rc.i_rc_method = OVRA_RC_CQP; p.rc.i_qp_constant = 26; p.rc.b_mbtree = 0;
                                // A non-zero constant QP brings the ratios and AQ back, but the
                                // items from qcomp to qpstep stay absent, as they belong to the
                                // other methods.
                                p.rc.i_aq_mode = 0; },
          " rc=cqp mbtree=0 qp=26 ip_ratio=1.40 pb_ratio=1.30 aq=0" },
        { "zones",
          [](ovra_param_t &p) { p.rc.psz_zones = const_cast<char *>("0,100,b=0.5"); p.rc.f_aq_strength = 0.5f; },
          " rc_lookahead=40 rc=crf mbtree=1 crf=23.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40"
          " aq=1:0.50 zones=0,100,b=0.5" },
        { "zone array without text",
          [](ovra_param_t &p) { p.rc.i_zones = 2; },
          " rc_lookahead=40 rc=crf mbtree=1 crf=23.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40"
          " aq=1:1.00 zones" },
        { "unknown method",
          [](ovra_param_t &p) { p.rc.i_rc_method = 7; },
          " rc_lookahead=40 rc=cqp mbtree=1 ip_ratio=1.40 aq=1:1.00" },
    };
    // Among the remaining rows, a zones string is printed as given, while a zone count without a
    // string yields the bare word zones.
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        ovra_param_t p;
        ovra_param_default(&p);
        c.set(p);
        // One operand has to be a std::string, because two character pointers cannot be added.
        EXPECT_EQ(options_text(&p, 0), DEFAULT_HEAD + std::string(c.tail));
    }
}

TEST(ParamString, ConditionalAnalysisItems)
{
    ovra_param_t p;
    ovra_param_default(&p);
    // Turning psy off drops the psy_rd item altogether rather than printing zeros.
    p.analyse.b_psy = 0;
    // The three slice limits are printed when they are set; at their defaults they are missing
    // from the text.
    p.i_slices = 4;
    p.i_slice_max_size = 1500;
    p.i_slice_max_mbs = 99;
    p.b_interlaced = 1;
    p.b_tff = 0;
    // Removes the items from b_pyramid to wpredb, as in the ultrafast text.
    p.i_bframes = 0;
    // A negative weightp is printed as 0.
    p.analyse.i_weightp = -1;
    // A zero mask prints as a plain 0 without the 0x prefix, giving analyse=0:0x20 together with
    // the next line.
    p.analyse.intra = 0;
    p.analyse.inter = 0x20;
    EXPECT_EQ(options_text(&p, 0),
              "cabac=1 ref=3 deblock=1:0:0 analyse=0:0x20 me=hex subme=7 psy=0 mixed_ref=1 me_range=16 chroma_me=1 "
              "trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 threads=0 sliced_threads=0 "
              "slices=4 slice_max_size=1500 slice_max_mbs=99 nr=0 decimate=1 interlaced=bff constrained_intra=0 "
              "bframes=0 wpredp=0 keyint=250 keyint_min=0 scenecut=40 intra_refresh=0 rc_lookahead=40 rc=crf "
              "mbtree=1 crf=23.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40 aq=1:1.00");
    // Just the field order flips, from bff to tff. The spaces in the search text make sure that a
    // complete item is matched.
    p.b_tff = 1;
    EXPECT_NE(options_text(&p, 0).find(" interlaced=tff "), std::string::npos);
}

/* A word looked up by a code outside its list prints the code instead of
 * reading past the list. */
TEST(ParamString, OutOfRangeCodesPrintAsNumbers)
{
    ovra_param_t p;
    ovra_param_default(&p);
    p.analyse.i_me = 9;
    // Without a VBV buffer there would be no nal_hrd item to look at.
    p.rc.i_vbv_bufsize = 100;
    // A negative code tests the lower end of the word list, while 9 above tests the upper end.
    p.i_nal_hrd = -3;
    std::string t = options_text(&p, 0);
    EXPECT_NE(t.find(" me=9 "), std::string::npos) << t;
    // The expected ending is 11 characters long, leading space included, so this also checks that
    // nal_hrd comes last.
    EXPECT_EQ(t.substr(t.size() - 11), " nal_hrd=-3");
}

/* The text is sized from its items: long zones texts and extreme values
 * are written whole, never past the block. */
TEST(ParamString, LongTextsAreWrittenWhole)
{
    std::string zones;
    // Appends zones such as "0,9,b=1.5/" and "10,19,b=1.5/" until the string holds at least 20000
    // characters. The slash after the last zone is removed below.
    for (int i = 0; zones.size() < 20000; i++)
        zones += std::to_string(i * 10) + "," + std::to_string(i * 10 + 9) + ",b=1.5/";
    zones.pop_back();

    ovra_param_t p;
    ovra_param_default(&p);
    // The record merely points into zones, so the string must stay alive and unmodified until the
    // text has been built.
    p.rc.psz_zones = zones.data();
    // INT32_MIN has the longest decimal form of a 32-bit int, 11 characters with its sign.
    p.i_width = INT32_MIN;
    p.i_height = INT32_MIN;
    p.i_fps_num = INT32_MIN;
    p.i_fps_den = INT32_MIN;
    p.i_timebase_num = INT32_MIN;
    p.i_timebase_den = INT32_MIN;
    // All bits set gives the widest mask, 0xffffffff.
    p.analyse.intra = ~0u;
    p.analyse.inter = ~0u;
    // Being non-zero, these values also switch on the optional slice, B-frame and VBV items, so
    // the text is long in the number of items as well as in their width.
    int *ints[] = { &p.i_frameref, &p.i_deblock_alpha, &p.i_deblock_beta, &p.analyse.i_subme,
                    &p.analyse.i_me_range, &p.analyse.i_trellis, &p.i_cqm_preset, &p.analyse.i_deadzone[0],
                    &p.analyse.i_deadzone[1], &p.analyse.i_chroma_qp_offset, &p.i_threads, &p.i_slices,
                    &p.i_slice_max_size, &p.i_slice_max_mbs, &p.analyse.i_nr, &p.i_bframes, &p.i_b_pyramid,
                    &p.i_b_adapt, &p.i_b_bias, &p.analyse.i_direct, &p.i_keyint, &p.i_keyint_min,
                    &p.i_scenecut, &p.rc.i_lookahead, &p.rc.i_qp_min, &p.rc.i_qp_max, &p.rc.i_qp_step,
                    &p.rc.i_vbv_maxrate, &p.rc.i_vbv_bufsize };
    for (int *i : ints)
        *i = INT32_MIN;
    // Close to the float limit, each of these needs a sign and 39 digits before the decimal point.
    float *floats[] = { &p.analyse.f_psy_rd, &p.analyse.f_psy_trellis, &p.rc.f_crf, &p.rc.f_qcomp,
                        &p.rc.f_crf_max, &p.rc.f_ip_ratio, &p.rc.f_pb_ratio, &p.rc.f_aq_strength };
    for (float *f : floats)
        *f = -3e38f;
    // With mbtree off, the wide pb_ratio value is printed too.
    p.rc.b_mbtree = 0;
    std::string t = options_text(&p, 1);
    // rfind limited to position 0 is a starts-with test and does not search the rest of the long
    // text.
    EXPECT_EQ(t.rfind("-2147483648x-2147483648 fps=-2147483648/-2147483648 timebase=-2147483648/-2147483648 ", 0), 0u);
    EXPECT_NE(t.find(" analyse=0xffffffff:0xffffffff "), std::string::npos);
    // Finding nal_hrd directly behind the complete zones string shows that the long item was not
    // cut short and that writing went on after it.
    EXPECT_NE(t.find(" zones=" + zones + " nal_hrd=none"), std::string::npos);
    // Guards against lost items: everything apart from the zones must still add up to more than
    // 1000 characters.
    EXPECT_GT(t.size(), 1000 + zones.size());
}

} // namespace
