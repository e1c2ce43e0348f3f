/*
 * Parameter validation: what is clamped silently, what is changed with a
 * warning and what makes open fail, with the exact messages.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/common.h"
#include "encoder/encoder.h"

namespace {

// Runs the encoder's parameter validation on a 1080p setup changed by a callback, then compares
// the return value, the log messages and the corrected parameters with expectations. Validated
// builds a zeroed encoder, applies the callback, routes logging into its own message list and
// validates once in its constructor, so a test only reads results afterwards. One table of Case
// rows covers corrections, warnings and failures, and two further tests cover thread counts and
// settings derived from them. The last test goes through a full open and close instead, because it
// reads the HRD field lengths from the opened encoder's SPS.
struct Validated
{
    ovra_encoder_t *h;
    std::vector<std::string> messages;
    int ret;

    // The setter runs after the defaults and the 1920x1080 size, so it can override them, but
    // before the logging fields, so a row cannot divert its messages. Validation comes last
    // because it rewrites h->param in place and logs through those fields.
    explicit Validated(const std::function<void(ovra_param_t &)> &set, int i_log_level = OVRA_LOG_WARNING)
    {
        h = (ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t));
        ovra_param_default(&h->param);
        h->param.i_width = 1920;
        h->param.i_height = 1080;
        // One thread keeps results independent of the machine's processor count. Tests about
        // threading set their own value in the callback.
        h->param.i_threads = 1;
        set(h->param);
        h->param.p_log_callback = log;
        // The raw this pointer stays in the encoder's parameters, so the object must remain at one
        // address while messages can arrive.
        h->param.p_log_data = this;
        h->param.i_log_level = i_log_level;
        // calloc leaves these pointers null, so they are set by hand before validation runs.
        h->sps = h->sps_array;
        h->pps = h->pps_array;
        ret = ovra_encoder_validate_parameters(h);
    }
    ~Validated() { free(h); }
    // A copy would share h and free it twice, and its p_log_data would still point at the first
    // object.
    Validated(const Validated &) = delete;

    // Must be static to fit a plain callback pointer. The object comes back through p, and the
    // level becomes a text prefix, so expected strings check severity as well as wording.
    static void log(void *p, int i_level, const char *fmt, va_list arg)
    {
        // vsnprintf cuts text longer than 1023 characters, so an expected message has to stay
        // below that to match in full.
        char buf[1024];
        vsnprintf(buf, sizeof(buf), fmt, arg);
        // The level is used directly as an index, so it has to lie between 0 and 3, in the order
        // error, warning, info, debug.
        static const char *names[] = { "error", "warning", "info", "debug" };
        static_cast<Validated *>(p)->messages.push_back(std::string(names[i_level]) + ": " + buf);
    }
    const ovra_param_t &p() const { return h->param; }
};

// One table row. Settings that the row leaves alone keep the values of the Validated constructor,
// and several rows lean on that: those that set only a VBV field run with the default rate
// control.
struct Case
{
    const char *name;
    std::function<void(ovra_param_t &)> set;
    int ret;
    // Compared as a whole vector, so order, count and the trailing newline matter. An empty list
    // asserts that nothing was logged.
    std::vector<std::string> messages;
    // Inspects the corrected parameters. It may be nullptr, and it is skipped when validation
    // returned nonzero.
    std::function<void(const Validated &)> check;
};

// Sets method and quantiser together, since a constant QP row needs both.
void cqp(ovra_param_t &p, int qp)
{
    p.rc.i_rc_method = OVRA_RC_CQP;
    p.rc.i_qp_constant = qp;
}

TEST(EncoderValidate, TableOfCorrectionsWarningsAndFailures)
{
    const Case cases[] = {
        { "zero width", [](ovra_param_t &p) { p.i_width = 0; }, -1,
          { "error: invalid width x height (0x1080)\n" }, nullptr },
        { "odd width", [](ovra_param_t &p) { p.i_width = 1919; }, -1,
          { "error: width or height not divisible by 2 (1919x1080)\n" }, nullptr },
        { "odd height", [](ovra_param_t &p) { p.i_height = 1081; }, -1,
          { "error: width or height not divisible by 2 (1920x1081)\n" }, nullptr },
        { "interlaced height of 2 mod 4", [](ovra_param_t &p) { p.b_interlaced = 1; p.i_height = 1082; }, -1,
          { "error: interlaced height not divisible by 4 (1920x1082)\n" }, nullptr },
        { "interlaced 1080 is fine", [](ovra_param_t &p) { p.b_interlaced = 1; p.analyse.i_weightp = 0; }, 0, {}, nullptr },
        { "colour space", [](ovra_param_t &p) { p.i_csp = 2; }, -1,
          { "error: invalid CSP (only I420/YV12 supported)\n" }, nullptr },
        { "bottom-up YV12 is fine", [](ovra_param_t &p) { p.i_csp = OVRA_CSP_YV12 | OVRA_CSP_VFLIP; }, 0, {}, nullptr },
        { "interlaced esa and weightp", [](ovra_param_t &p) { p.b_interlaced = 1; p.analyse.i_me = OVRA_ME_TESA; }, 0,
          { "warning: interlace + me=esa is not implemented\n", "warning: interlace + weightp is not implemented\n" },
          [](const Validated &v) {
              // The exhaustive search falls back to UMH rather than failing. Weightp was not set
              // by this row, so its warning comes from the default value, which is why other
              // interlaced rows set i_weightp to 0 to stay quiet.
              EXPECT_EQ(v.p().analyse.i_me, OVRA_ME_UMH);
              EXPECT_EQ(v.p().analyse.i_weightp, 0);
              EXPECT_EQ(v.p().b_pic_struct, 1);
          } },
        { "foreign defaults", [](ovra_param_t &p) {
              p.rc.i_qp_step = 3; p.analyse.i_me_range = 0; p.i_keyint = 12; p.rc.i_qp_min = 2; p.rc.i_qp_max = 31; }, -1,
          { "error: broken ffmpeg default settings detected\n", "error: use an encoding preset (vpre)\n" }, nullptr },
        { "four foreign defaults pass", [](ovra_param_t &p) {
              // The same settings as the row above without i_qp_max = 31. That single difference
              // turns the failure into a silent pass, so a partial match must not be rejected.
              p.rc.i_qp_step = 3; p.analyse.i_me_range = 0; p.i_keyint = 12; p.rc.i_qp_min = 2; }, 0, {}, nullptr },
        { "rate-control method", [](ovra_param_t &p) { p.rc.i_rc_method = 3; }, -1,
          { "error: no ratecontrol method specified\n" }, nullptr },
        { "crf 0 is lossless", [](ovra_param_t &p) { p.rc.f_crf = 0; p.i_cqm_preset = OVRA_CQM_JVT; }, 0, {},
          [](const Validated &v) {
              // The row changes only the CRF value and the matrix preset, yet the method itself
              // becomes constant QP. The JVT matrices are replaced by flat ones, and B-frames and
              // trellis are turned off.
              EXPECT_EQ(v.p().rc.i_rc_method, OVRA_RC_CQP);
              EXPECT_EQ(v.p().rc.i_qp_min, 0);
              EXPECT_EQ(v.p().rc.i_qp_max, 0);
              EXPECT_EQ(v.p().i_bframes, 0);
              EXPECT_EQ(v.p().i_cqm_preset, OVRA_CQM_FLAT);
              EXPECT_EQ(v.h->mb.b_lossless, 1);
              EXPECT_EQ(v.p().analyse.i_trellis, 0);
          } },
        { "cqp qp range from the ratios", [](ovra_param_t &p) { cqp(p, 26); p.rc.f_ip_ratio = 1.4f; p.rc.f_pb_ratio = 1.3f; }, 0, {},
          [](const Validated &v) {
              // 26 - 6 x log2(1.4) is about 23.09 and rounds down to 23, while 26 + 6 x log2(1.3)
              // is about 28.27 and rounds up to 29. The range therefore encloses the I-frame and
              // B-frame quantisers.
              EXPECT_EQ(v.p().rc.i_qp_min, 23);
              EXPECT_EQ(v.p().rc.i_qp_max, 29);
              EXPECT_EQ(v.p().rc.i_aq_mode, 0);
              EXPECT_EQ(v.p().rc.b_mbtree, 0);
          } },
        { "qp clamped", [](ovra_param_t &p) { cqp(p, 70); }, 0, {},
          [](const Validated &v) { EXPECT_EQ(v.p().rc.i_qp_constant, 51); } },
        { "maxrate without bufsize", [](ovra_param_t &p) { p.rc.i_vbv_maxrate = 1000; }, 0,
          { "warning: VBV maxrate specified, but no bufsize, ignored\n" },
          [](const Validated &v) { EXPECT_EQ(v.p().rc.i_vbv_maxrate, 0); } },
        { "vbv with cqp", [](ovra_param_t &p) { cqp(p, 20); p.rc.i_vbv_bufsize = 1000; p.rc.i_vbv_maxrate = 1000; }, 0,
          { "warning: VBV is incompatible with constant QP, ignored.\n" },
          [](const Validated &v) {
              EXPECT_EQ(v.p().rc.i_vbv_bufsize, 0);
              EXPECT_EQ(v.p().rc.i_vbv_maxrate, 0);
          } },
        { "abr bufsize without maxrate", [](ovra_param_t &p) {
              // ABR has a bitrate to borrow, so the missing maxrate becomes 2000. The CRF row
              // below has none and loses its buffer size instead.
              p.rc.i_rc_method = OVRA_RC_ABR; p.rc.i_bitrate = 2000; p.rc.i_vbv_bufsize = 1000; }, 0,
          { "warning: VBV maxrate unspecified, assuming CBR\n" },
          [](const Validated &v) { EXPECT_EQ(v.p().rc.i_vbv_maxrate, 2000); } },
        { "crf bufsize without maxrate", [](ovra_param_t &p) { p.rc.i_vbv_bufsize = 1000; }, 0,
          { "warning: VBV bufsize set but maxrate unspecified, ignored\n" },
          [](const Validated &v) { EXPECT_EQ(v.p().rc.i_vbv_bufsize, 0); } },
        { "maxrate below bitrate", [](ovra_param_t &p) {
              p.rc.i_rc_method = OVRA_RC_ABR; p.rc.i_bitrate = 2000; p.rc.i_vbv_bufsize = 1000; p.rc.i_vbv_maxrate = 1500; }, 0,
          { "warning: max bitrate less than average bitrate, assuming CBR\n" },
          [](const Validated &v) { EXPECT_EQ(v.p().rc.i_vbv_maxrate, 2000); } },
        { "interlaced slice limits", [](ovra_param_t &p) {
              p.b_interlaced = 1; p.analyse.i_weightp = 0; p.i_slice_max_size = 1500; p.i_slice_max_mbs = 100; p.i_slices = 4; }, 0,
          { "warning: interlaced + slice-max-size is not implemented\n", "warning: interlaced + slice-max-mbs is not implemented\n" },
          [](const Validated &v) {
              // The limits are cleared before they can affect the slice count, so the 4 slices
              // survive. In the progressive row further down, a live i_slice_max_mbs resets the
              // count to 0.
              EXPECT_EQ(v.p().i_slice_max_size, 0);
              EXPECT_EQ(v.p().i_slice_max_mbs, 0);
              EXPECT_EQ(v.p().i_slices, 4);
          } },
        { "interlaced slice limits with slice threads", [](ovra_param_t &p) {
              p.b_interlaced = 1; p.analyse.i_weightp = 0; p.b_sliced_threads = 1; p.i_threads = 3;
              p.i_slice_max_size = 400; p.i_slice_max_mbs = 50; }, 0,
          { "warning: interlaced + slice-max-size is not implemented\n", "warning: interlaced + slice-max-mbs is not implemented\n" },
          [](const Validated &v) {
              EXPECT_EQ(v.p().i_slice_max_size, 0);
              EXPECT_EQ(v.p().i_slice_max_mbs, 0);
              // With slice threads the count follows the 3 threads, even though the row never sets
              // i_slices.
              EXPECT_EQ(v.p().i_slices, 3);
          } },
        { "slice limits drop the slice count", [](ovra_param_t &p) { p.i_slices = 100; p.i_slice_max_mbs = 10; }, 0, {},
          [](const Validated &v) { EXPECT_EQ(v.p().i_slices, 0); } },
        { "slice count clamped to the rows", [](ovra_param_t &p) { p.i_slices = 100; }, 0, {},
          [](const Validated &v) { EXPECT_EQ(v.p().i_slices, 68); } },
        { "subme 0 with temporal direct", [](ovra_param_t &p) { p.analyse.i_subme = 0; p.analyse.i_direct = OVRA_DIRECT_TEMPORAL; }, 0,
          { "warning: subme=0 + direct=temporal is not supported\n" },
          [](const Validated &v) { EXPECT_EQ(v.p().analyse.i_direct, OVRA_DIRECT_SPATIAL); } },
        { "intra refresh with normal pyramid and refs", [](ovra_param_t &p) {
              p.b_intra_refresh = 1; p.i_b_pyramid = OVRA_B_PYRAMID_NORMAL; p.i_frameref = 3; }, 0,
          { "warning: b-pyramid normal + intra-refresh is not supported\n", "warning: ref > 1 + intra-refresh is not supported\n" },
          [](const Validated &v) {
              EXPECT_EQ(v.p().i_b_pyramid, OVRA_B_PYRAMID_STRICT);
              EXPECT_EQ(v.p().i_frameref, 1);
          } },
        { "keyint 1 drops b-frames and intra refresh", [](ovra_param_t &p) { p.i_keyint = 1; p.b_intra_refresh = 1; }, 0, {},
          [](const Validated &v) {
              // With a keyframe on every picture there is no room for B-frames, so the settings
              // that depend on them, pyramid and direct prediction, are zeroed too.
              EXPECT_EQ(v.p().i_bframes, 0);
              EXPECT_EQ(v.p().b_intra_refresh, 0);
              EXPECT_EQ(v.p().i_b_pyramid, 0);
              EXPECT_EQ(v.p().analyse.i_direct, 0);
          } },
        { "keyint-min from keyint", [](ovra_param_t &p) { p.i_keyint = 250; p.i_keyint_min = 0; }, 0, {},
          [](const Validated &v) { EXPECT_EQ(v.p().i_keyint_min, 25); } },
        { "keyint-min capped", [](ovra_param_t &p) { p.i_keyint = 250; p.i_keyint_min = 200; }, 0, {},
          [](const Validated &v) { EXPECT_EQ(v.p().i_keyint_min, 126); } },
        { "ranges clamped", [](ovra_param_t &p) {
              p.i_frameref = 40; p.i_bframes = 30; p.i_b_bias = 200; p.i_deblock_alpha = -9; p.i_cabac_idc = 5;
              p.analyse.i_me_range = 2; p.analyse.i_subme = 20; p.analyse.i_chroma_qp_offset = 30; p.i_scenecut = -3; }, 0, {},
          [](const Validated &v) {
              EXPECT_EQ(v.p().i_frameref, 16);
              EXPECT_EQ(v.p().i_bframes, 16);
              EXPECT_EQ(v.p().i_b_bias, 100);
              EXPECT_EQ(v.p().i_deblock_alpha, -6);
              EXPECT_EQ(v.p().i_cabac_idc, 2);
              EXPECT_EQ(v.p().analyse.i_me_range, 4);
              EXPECT_EQ(v.p().analyse.i_subme, 9);
              EXPECT_EQ(v.p().i_scenecut, 0);
              // Only the upper bound is checked here, unlike the exact values above, so the test
              // does not fix the final offset.
              EXPECT_LE(v.p().analyse.i_chroma_qp_offset, 12);
          } },
        { "invalid level", [](ovra_param_t &p) { p.i_level_idc = 9; }, -1, { "error: invalid level_idc: 9\n" }, nullptr },
        { "automatic level of 1080p", [](ovra_param_t &) {}, 0, {},
          [](const Validated &v) {
              // 1080p is 120 x 68 = 8160 macroblocks, which just fits the 8192 that level 4.0
              // allows per frame.
              EXPECT_EQ(v.p().i_level_idc, 40);
              EXPECT_EQ(v.p().analyse.i_mv_range, 512);
          } },
        { "automatic level of a small picture", [](ovra_param_t &p) { p.i_width = 176; p.i_height = 144; p.i_frameref = 1; p.i_bframes = 0; }, 0, {},
          [](const Validated &v) {
              /* 99 macroblocks fit level 1.0, their rate at 25 fps needs 1.1 */
              EXPECT_EQ(v.p().i_level_idc, 11);
              // The vector range was left to validation and follows the chosen level: 128 for
              // level 1.1 here, 512 for level 4.0 in the row above.
              EXPECT_EQ(v.p().analyse.i_mv_range, 128);
          } },
        { "nal hrd without vbv", [](ovra_param_t &p) { p.i_nal_hrd = OVRA_NAL_HRD_VBR; }, 0,
          { "warning: NAL HRD parameters require VBV parameters\n" },
          [](const Validated &v) { EXPECT_EQ(v.p().i_nal_hrd, 0); } },
        { "cbr hrd without constant rate", [](ovra_param_t &p) {
              // The maxrate of 1500 differs from the bitrate of 1000, so the stream is not
              // constant rate and the request is lowered to VBR instead of being dropped.
              p.i_nal_hrd = OVRA_NAL_HRD_CBR; p.rc.i_rc_method = OVRA_RC_ABR; p.rc.i_bitrate = 1000;
              p.rc.i_vbv_bufsize = 2000; p.rc.i_vbv_maxrate = 1500; }, 0,
          { "warning: CBR HRD requires constant bitrate\n" },
          [](const Validated &v) { EXPECT_EQ(v.p().i_nal_hrd, OVRA_NAL_HRD_VBR); } },
        { "timebase from the frame rate", [](ovra_param_t &p) { p.i_timebase_num = 0; p.i_fps_num = 30000; p.i_fps_den = 1001; }, 0, {},
          [](const Validated &v) {
              // A zero numerator makes the timebase the inverse of the frame rate: 30000/1001
              // frames per second gives 1001/30000 seconds per tick.
              EXPECT_EQ(v.p().i_timebase_num, 1001);
              EXPECT_EQ(v.p().i_timebase_den, 30000);
          } },
        { "booleans normalised", [](ovra_param_t &p) { p.b_cabac = 7; p.b_aud = -1; p.analyse.b_mixed_refs = 5; }, 0, {},
          [](const Validated &v) {
              EXPECT_EQ(v.p().b_cabac, 1);
              // Nonzero means true, negative values included, so -1 ends as 1.
              EXPECT_EQ(v.p().b_aud, 1);
              EXPECT_EQ(v.p().analyse.b_mixed_refs, 1);
          } },
    };
    for (const Case &c : cases)
    {
        // Each row gets a fresh encoder, so no correction leaks into the next row.
        Validated v(c.set);
        EXPECT_EQ(v.ret, c.ret) << c.name;
        EXPECT_EQ(v.messages, c.messages) << c.name;
        // After a failed validation the parameters may be only partly corrected, so they are not
        // inspected. A row that fails unexpectedly is still reported by the return value check
        // above.
        if (c.check && v.ret == 0)
        {
            // The checks do not print the row's name themselves, so the trace adds it to their
            // failures.
            SCOPED_TRACE(c.name);
            c.check(v);
        }
    }
}

TEST(EncoderValidate, ThreadCounts)
{
    const int cpus = ovra_cpu_num_processors();
    {
        Validated v([](ovra_param_t &p) { p.i_threads = 0; });
        // Zero asks for an automatic count of one and a half threads per processor: 8 processors
        // give 12, and a single one gives 3 / 2 = 1.
        EXPECT_EQ(v.p().i_threads, OVRA_MAX(cpus * 3 / 2, 1));
        EXPECT_EQ(v.h->i_thread_frames, v.p().i_threads);
    }
    {
        Validated v([](ovra_param_t &p) { p.i_threads = 0; p.b_sliced_threads = 1; });
        // Slice threads are limited by picture height as well as by processors. For 1080 lines the
        // limit is 1095 / 64 = 17. They share one frame, hence the single frame thread below.
        EXPECT_EQ(v.p().i_threads, OVRA_MAX(OVRA_MIN(cpus, (1080 + 15) / 64), 1));
        EXPECT_EQ(v.h->i_thread_frames, 1);
    }
    {
        Validated v([](ovra_param_t &p) { p.i_width = 1280; p.i_height = 720; p.i_threads = 16; p.b_sliced_threads = 1; });
        // An explicit count obeys the same height limit: (720 + 15) / 64 = 11, less than the 16
        // requested.
        EXPECT_EQ(v.p().i_threads, 11);
        EXPECT_EQ(v.p().i_slices, 11);
        EXPECT_EQ(v.h->i_thread_frames, 1);
        EXPECT_EQ(v.p().i_sync_lookahead, 0);
    }
    {
        Validated v([](ovra_param_t &p) { p.i_width = 64; p.i_height = 32; p.i_threads = 4; p.b_sliced_threads = 1; });
        // 47 / 64 is 0 in integer division, so the floor of one thread decides.
        EXPECT_EQ(v.p().i_threads, 1);
    }
    {
        Validated v([](ovra_param_t &p) { p.i_threads = 500; });
        EXPECT_EQ(v.p().i_threads, 128);
    }
    {
        Validated v([](ovra_param_t &p) { p.i_threads = 1; p.b_sliced_threads = 1; });
        // One thread leaves nothing to divide into slices, so the flag is cleared.
        EXPECT_EQ(v.p().b_sliced_threads, 0);
    }
}

TEST(EncoderValidate, FrameThreadsSetTheLookaheadThreadAndTheVectorRange)
{
    Validated v([](ovra_param_t &p) {
        p.i_threads = 2;
        p.analyse.i_me_range = 16;
        p.analyse.i_mv_range = 512;
        // Fixed here because the automatic lookahead expected below is 3 B-frames + 2 frame
        // threads = 5.
        p.i_bframes = 3;
    }, OVRA_LOG_DEBUG);
    ASSERT_EQ(v.ret, 0);
    EXPECT_EQ(v.h->i_thread_frames, 2);
    EXPECT_EQ(v.p().analyse.i_mv_range_thread, 264);
    // Searched for rather than compared as a whole list, so other messages at debug level do not
    // break the test.
    EXPECT_NE(std::find(v.messages.begin(), v.messages.end(), "debug: using mv_range_thread = 264\n"), v.messages.end());
    /* automatic: B-frames plus frame threads */
    EXPECT_EQ(v.p().i_sync_lookahead, 5);

    Validated off([](ovra_param_t &p) { p.i_threads = 4; p.i_sync_lookahead = 0; });
    // An explicit 0 stays off and is not taken as a request for the automatic value.
    EXPECT_EQ(off.p().i_sync_lookahead, 0);
    Validated capped([](ovra_param_t &p) { p.i_threads = 4; p.i_sync_lookahead = 1000; });
    EXPECT_EQ(capped.p().i_sync_lookahead, 250);
    Validated single([](ovra_param_t &p) { p.i_threads = 1; p.i_sync_lookahead = 10; });
    // Without a second frame thread the requested 10 is dropped to 0.
    EXPECT_EQ(single.p().i_sync_lookahead, 0);
}

/* The HRD's delay lengths count clock ticks, which a fine timebase takes
 * beyond 32 bits: there the lengths are 32, their top, as they are for any
 * count from 2^32 - 1 on. */
TEST(EncoderValidate, HrdDelayLengthsOfFineTimebases)
{
    // Hides the outer Case inside this test. The expected lengths are the bits needed for the
    // largest tick count, held at 32.
    struct Case
    {
        const char *name;
        int timebase_den, keyint, ref;
        int cpb_length, dpb_length;
    } cases[] = {
        /* 4295 x 10^6 ticks between keyframes, 3 x 10^6 for the frames held */
        { "keyframes 2^32 ticks apart", 1000000, 4295, 3, 32, 22 },
        /* 16 x 2 x 10^9 ticks for the frames held */
        { "frames held beyond 2^32 ticks", 2000000000, 250, 16, 32, 32 },
        { "a millisecond timebase", 1000, 250, 3, 18, 12 },
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        ovra_param_t p;
        ovra_param_default(&p);
        p.i_width = 64;
        p.i_height = 48;
        p.i_threads = 1;
        p.i_log_level = OVRA_LOG_ERROR;
        p.i_timebase_num = 1;
        p.i_timebase_den = c.timebase_den;
        p.i_keyint = c.keyint;
        p.i_frameref = c.ref;
        // Without B-frames the number of frames held follows i_frameref, which the expected output
        // delay lengths rely on.
        p.i_bframes = 0;
        p.rc.i_rc_method = OVRA_RC_ABR;
        p.rc.i_bitrate = 1000;
        // HRD output needs VBV settings. Without them validation resets i_nal_hrd to 0, as the
        // table above shows.
        p.rc.i_vbv_maxrate = 1000;
        p.rc.i_vbv_bufsize = 2000;
        p.i_nal_hrd = OVRA_NAL_HRD_VBR;
        ovra_encoder_t *h = ovra_encoder_open(&p);
        // A failed open has to stop the test here, since the next lines read through h.
        ASSERT_TRUE(h);
        EXPECT_EQ(h->sps->vui.hrd.i_cpb_removal_delay_length, c.cpb_length);
        EXPECT_EQ(h->sps->vui.hrd.i_dpb_output_delay_length, c.dpb_length);
        ovra_encoder_close(h);
    }
}

} // namespace
