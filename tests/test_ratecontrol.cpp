/*
 * Rate control: every method and option decodes to the reconstruction, the
 * VBV/HRD values, adaptive quantisation's offsets, the size predictor, and
 * the statistics files of two passes (round trip and refusal of bad files).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "oracle.h"
#include "test_cli_util.h"
#include "ovra.h"
#include "common/common.h"
#include "encoder/ratecontrol.h"
#include "encoder/lowres.h"
#include "common/param.h"

namespace {

/* A record from options that frees the texts the parser duplicated. */
struct Params
{
    ovra_param_t p;
    explicit Params(const oracle::Options &o) : p(oracle::params(o)) {}
    Params(const Params &) = delete;
    ~Params()
    {
        free(p.rc.psz_zones);
        if (p.rc.psz_stat_in != ovra_stat_default_name)
            free(p.rc.psz_stat_in);
        if (p.rc.psz_stat_out != ovra_stat_default_name && p.rc.psz_stat_out != p.rc.psz_stat_in)
            free(p.rc.psz_stat_out);
    }
    operator const ovra_param_t &() const { return p; }
};

std::string tmp_base(const char *tag)
{
    char name[64];
    snprintf(name, sizeof(name), "/tmp/ovra_rc_%s_%d", tag, (int)getpid());
    return name;
}

bool exists(const std::string &name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0;
}

std::string slurp(const std::string &name)
{
    std::string s;
    FILE *f = fopen(name.c_str(), "rb");
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

void spit(const std::string &name, const std::string &text)
{
    FILE *f = fopen(name.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

size_t reference_count(const std::string &stats)
{
    size_t n = 0;
    for (size_t at = stats.find("type:"); at != std::string::npos; at = stats.find("type:", at + 5))
        n += stats[at + 5] != 'b';
    return n;
}

void remove_stats(const std::string &base)
{
    for (const char *ext : { "", ".temp", ".mbtree", ".mbtree.temp" })
        unlink((base + ext).c_str());
}

/* ---- every method decodes to what the encoder meant ------------------------ */

TEST(RateControlOracle, EveryMethodDecodesToTheDump)
{
    if (!oracle::available())
        GTEST_SKIP() << "no decoder";
    oracle::Clip clip = oracle::lavfi_clip("testsrc2", 96, 64, 8);
    ASSERT_FALSE(clip.empty());
    const std::vector<oracle::Options> cases = {
        {},
        { { "crf", "0" } },
        { { "crf", "30.5" }, { "aq-mode", "2" }, { "aq-strength", "1.4" } },
        { { "crf", "51" } },
        { { "qp", "26" } },
        { { "bitrate", "200" } },
        { { "aq-mode", "0" }, { "no-mbtree", "1" } },
        { { "aq-mode", "1" }, { "aq-strength", "0.5" }, { "qcomp", "0.8" } },
        { { "zones", "0,2,q=34/3,5,b=0.5/6,7,crf=30" } },
        { { "bitrate", "300" }, { "vbv-maxrate", "300" }, { "vbv-bufsize", "200" }, { "vbv-init", "0.5" } },
        { { "crf", "26" }, { "vbv-maxrate", "400" }, { "vbv-bufsize", "400" }, { "nal-hrd", "vbr" } },
        { { "bitrate", "400" }, { "vbv-maxrate", "400" }, { "vbv-bufsize", "300" }, { "nal-hrd", "cbr" } },
        { { "threads", "3" }, { "bitrate", "300" }, { "vbv-maxrate", "300" }, { "vbv-bufsize", "300" } },
        { { "threads", "2" }, { "sliced-threads", "1" }, { "crf", "24" }, { "vbv-maxrate", "300" },
          { "vbv-bufsize", "300" } },
    };
    for (const oracle::Options &o : cases)
    {
        std::string what;
        for (auto &kv : o)
            what += kv.first + "=" + kv.second + " ";
        oracle::Result r = oracle::encode_and_check(Params(o), clip);
        EXPECT_TRUE(r.ok()) << what << ": " << r.error;
        EXPECT_GT(r.psnr_y, 20.0) << what;
    }
}

/* ---- the shared helpers ------------------------------------------------------ */

TEST(RateControlMath, LogAndExponentialTables)
{
    EXPECT_FLOAT_EQ(ovra_log2(1), 0.f);
    EXPECT_FLOAT_EQ(ovra_log2(1024), 10.f);
    EXPECT_NEAR(ovra_log2(3), log2(3.0), 0.01);
    EXPECT_NEAR(ovra_log2(1000000), log2(1e6), 0.01);
    EXPECT_EQ(ovra_exp2fix8(0), 256);
    EXPECT_EQ(ovra_exp2fix8(6), 128);
    EXPECT_EQ(ovra_exp2fix8(-6), 512);
    EXPECT_EQ(ovra_exp2fix8(49), 0);
    EXPECT_EQ(ovra_exp2fix8(-49), 0xffff);
    EXPECT_NEAR(ovra_qscale_to_qp(ovra_qp_to_qscale(23.7)), 23.7, 1e-9);
    EXPECT_DOUBLE_EQ(ovra_qp_to_qscale(12), 0.85);
}

TEST(RateControlMath, PredictorLearnsWithinItsClip)
{
    ovra_predictor_t p = { 2.0, 1.0, 0.5, 0.0 };
    ovra_predictor_t same = p;
    ovra_ratecontrol_predictor_update(&same, 1.0, 5, 1000);    /* var < 10: nothing */
    EXPECT_EQ(same.coef, p.coef);
    EXPECT_EQ(same.count, p.count);

    /* bits * q / var = 10, clipped to 2 * 1.5 = 3 with offset 1000 - 300 */
    ovra_ratecontrol_predictor_update(&p, 1.0, 100, 1000);
    EXPECT_DOUBLE_EQ(p.count, 1.5);
    EXPECT_DOUBLE_EQ(p.coef, 1.0 + 3.0);
    EXPECT_DOUBLE_EQ(p.offset, 700.0);

    /* a new coefficient below the clip gives a negative offset: unclipped, no offset */
    ovra_predictor_t q = { 2.0, 1.0, 0.5, 0.0 };
    ovra_ratecontrol_predictor_update(&q, 1.0, 1000, 100);
    EXPECT_DOUBLE_EQ(q.coef, 1.0 + 0.1);
    EXPECT_DOUBLE_EQ(q.offset, 0.0);
}

/* ---- encoder contexts for the unit checks ---------------------------------- */

struct Encoder
{
    ovra_encoder_t *h = nullptr;
    std::string log;
    static void cb(void *p, int level, const char *fmt, va_list arg)
    {
        char buf[1024];
        vsnprintf(buf, sizeof(buf), fmt, arg);
        if (level <= OVRA_LOG_WARNING)
            static_cast<Encoder *>(p)->log += buf;
    }
    explicit Encoder(ovra_param_t p, int w = 64, int hgt = 48)
    {
        p.i_width = w;
        p.i_height = hgt;
        p.i_csp = OVRA_CSP_I420;
        p.p_log_callback = cb;
        p.p_log_data = this;
        h = ovra_encoder_open(&p);
    }
    ~Encoder()
    {
        if (h)
            ovra_encoder_close(h);
    }
};


TEST(RateControlVbv, HrdFieldsOfTheSps)
{
    Encoder e(Params({ { "bitrate", "300" }, { "vbv-maxrate", "300" }, { "vbv-bufsize", "500" },
                         { "nal-hrd", "cbr" } }));
    ASSERT_TRUE(e.h) << e.log;
    const auto &hrd = e.h->sps->vui.hrd;
    EXPECT_EQ(hrd.i_cpb_cnt, 1);
    EXPECT_EQ(hrd.b_cbr_hrd, 1);
    /* 300000 = 2^5 * 9375: scale 0, value 300000 >> 6 */
    EXPECT_EQ(hrd.i_bit_rate_scale, 0);
    EXPECT_EQ(hrd.i_bit_rate_value, 300000 >> 6);
    EXPECT_EQ(hrd.i_bit_rate_unscaled, (300000 >> 6) << 6);
    /* 500000 = 2^5 * 15625: scale 1, value 500000 >> 5 */
    EXPECT_EQ(hrd.i_cpb_size_scale, 1);
    EXPECT_EQ(hrd.i_cpb_size_value, 500000 >> 5);
    EXPECT_EQ(hrd.i_cpb_size_unscaled, 500000);
    EXPECT_GE(hrd.i_initial_cpb_removal_delay_length, 6);
    EXPECT_GE(hrd.i_cpb_removal_delay_length, 4);
    EXPECT_DOUBLE_EQ(e.h->rc->buffer_size, 500000);
    EXPECT_DOUBLE_EQ(e.h->rc->vbv_rate, (300000 >> 6) << 6);
    EXPECT_TRUE(e.h->rc->b_vbv);
    EXPECT_TRUE(e.h->rc->b_cbr);
}

TEST(RateControlVbv, BufferSetupCorrectsWhatItCan)
{
    struct Case
    {
        oracle::Options o;
        double fill;            /* expected starting fill, bits */
        int bufsize;            /* vbv-bufsize after setup, kbit */
        bool single;            /* single-frame VBV */
        const char *warning;
    } cases[] = {
        { { { "crf", "23" }, { "vbv-maxrate", "1000" }, { "vbv-bufsize", "1000" }, { "vbv-init", "0.9" } },
          900000, 1000, false, nullptr },
        { { { "crf", "23" }, { "vbv-maxrate", "1000" }, { "vbv-bufsize", "1000" }, { "vbv-init", "900" } },
          900000, 1000, false, nullptr },
        /* one frame at 25 fps is 40 kbit: a smaller buffer is raised to it */
        { { { "crf", "23" }, { "vbv-maxrate", "1000" }, { "vbv-bufsize", "10" } }, 40000, 40, true,
          "VBV buffer size cannot be smaller than one frame" },
        { { { "crf", "23" }, { "crf-max", "20" }, { "vbv-maxrate", "1000" }, { "vbv-bufsize", "1000" } }, 900000,
          1000, false, "CRF max must be greater than CRF" },
    };
    for (const Case &c : cases)
    {
        Params owned(c.o);
        ovra_param_t p = owned.p;
        p.i_fps_num = 25;
        p.i_fps_den = 1;
        Encoder e(p);
        ASSERT_TRUE(e.h) << e.log;
        EXPECT_NEAR(e.h->rc->buffer_fill_real, c.fill, 1) << c.o[2].second;
        EXPECT_EQ(e.h->param.rc.i_vbv_bufsize, c.bufsize);
        EXPECT_EQ(e.h->rc->b_single_frame_vbv, c.single);
        if (c.warning)
        {
            EXPECT_NE(e.log.find(c.warning), std::string::npos) << e.log;
        }
        EXPECT_EQ(e.h->rc->crf_max_step, 0);
    }
}

TEST(RateControlVbv, QpRangeOfOneValueWins)
{
    Encoder e(Params({ { "crf", "23" }, { "qpmin", "30" }, { "qpmax", "30" }, { "vbv-maxrate", "100" },
                         { "vbv-bufsize", "100" } }));
    ASSERT_TRUE(e.h) << e.log;
    for (double q : { 0.5, 5.0, 100.0 })
        EXPECT_DOUBLE_EQ(ovra_ratecontrol_clip_qscale(e.h, OVRA_SLICE_TYPE_P, q), ovra_qp_to_qscale(30));
}

/* ---- adaptive quantisation ------------------------------------------------- */

TEST(RateControlAq, OffsetsFollowTheTexture)
{
    for (int mode : { 1, 2 })
    {
        Params p({ { "aq-mode", std::to_string(mode) }, { "aq-strength", "1.0" } });
        Encoder e(p);
        ASSERT_TRUE(e.h) << e.log;
        ovra_frame_t *f = ovra_frame_get_free(e.h, 0);
        ASSERT_TRUE(f);
        /* left half flat, right half noisy */
        uint32_t seed = 1;
        for (int pl = 0; pl < 3; pl++)
        {
            int w = pl ? 32 : 64, hh = pl ? 24 : 48;
            for (int y = 0; y < hh; y++)
                for (int x = 0; x < w; x++)
                {
                    seed = seed * 1664525 + 1013904223;
                    f->plane[pl][y * f->i_stride[pl] + x] = x < w / 2 ? 128 : (uint8_t)(seed >> 24);
                }
        }
        ovra_ratecontrol_aq_frame(e.h, f);
        const int mbw = 4;
        for (int y = 0; y < 3; y++)
        {
            EXPECT_LT(f->qp_offset[y * mbw + 0], 0) << "mode " << mode;
            EXPECT_GT(f->qp_offset[y * mbw + 3], f->qp_offset[y * mbw + 0]) << "mode " << mode;
            EXPECT_EQ(f->qp_offset[y * mbw + 3], f->qp_offset_aq[y * mbw + 3]);
        }
        if (mode == 1)
        {
            /* a flat macroblock: strength * (0 - 14.427) */
            EXPECT_NEAR(f->qp_offset[0], 1.0397f * -14.427f, 1e-3);
            EXPECT_EQ(ovra_ratecontrol_mb_energy(e.h, 0, 0, f), 0u);
        }
        if (f->inv_qscale_factor)
        {
            EXPECT_EQ(f->inv_qscale_factor[3], ovra_exp2fix8(f->qp_offset[3]));
        }
        ovra_frame_release(e.h, f);
    }
}

TEST(RateControlAq, UniformEnergyInAutoVariance)
{
    Params p({ { "aq-mode", "2" }, { "aq-strength", "1.0" } });
    Encoder e(p);
    ASSERT_TRUE(e.h) << e.log;
    ovra_frame_t *f = ovra_frame_get_free(e.h, 0);
    ASSERT_TRUE(f);
    for (int pl = 0; pl < 3; pl++)
        for (int y = 0; y < (pl ? 24 : 48); y++)
            for (int x = 0; x < (pl ? 32 : 64); x++)
                f->plane[pl][y * f->i_stride[pl] + x] = (uint8_t)(((x + y) & 1) * 40 + 100);
    ovra_ratecontrol_aq_frame(e.h, f);
    uint32_t energy = ovra_ratecontrol_mb_energy(e.h, 1, 1, f);
    float a = powf((float)energy + 1, 0.125f);
    for (int i = 0; i < 12; i++)
        EXPECT_NEAR(f->qp_offset[i], 0.5f * (a * a - 14.f), 1e-3) << i;
    ovra_frame_release(e.h, f);
}

/* ---- statistics files -------------------------------------------------------- */

oracle::Result pass(int n, const std::string &base, const oracle::Clip &clip, oracle::Options extra = {})
{
    oracle::Options o = { { "pass", std::to_string(n) }, { "stats", base }, { "bitrate", "250" } };
    o.insert(o.end(), extra.begin(), extra.end());
    return oracle::encode_and_check(Params(o), clip);
}

TEST(RateControlStats, TwoPassesRoundTrip)
{
    if (!oracle::available())
        GTEST_SKIP() << "no decoder";
    oracle::Clip clip = oracle::lavfi_clip("testsrc2", 64, 48, 10);
    ASSERT_FALSE(clip.empty());
    const std::string base = tmp_base("roundtrip");
    remove_stats(base);

    oracle::Result r1 = pass(1, base, clip);
    ASSERT_TRUE(r1.ok()) << r1.error;
    EXPECT_TRUE(exists(base));
    EXPECT_FALSE(exists(base + ".temp"));
    EXPECT_TRUE(exists(base + ".mbtree"));
    EXPECT_FALSE(exists(base + ".mbtree.temp"));
    std::string text = slurp(base);
    EXPECT_EQ(text.rfind("#options: 64x48 ", 0), 0u) << text.substr(0, 80);
    EXPECT_NE(text.find("timebase="), std::string::npos);
    EXPECT_NE(text.find("in:0 out:0 type:I"), std::string::npos) << text;
    size_t lines = 0;
    for (char c : text)
        lines += c == ';';
    EXPECT_EQ(lines, 10u);
    /* one record of 1 + 2 x 12 bytes per reference frame (every type but 'b') */
    EXPECT_EQ(slurp(base + ".mbtree").size(), reference_count(text) * (1 + 2 * 12));

    oracle::Result r2 = pass(2, base, clip);
    EXPECT_TRUE(r2.ok()) << r2.error << r2.log;

    /* a third pass reads the statistics and writes them again */
    oracle::Result r3 = pass(3, base, clip);
    EXPECT_TRUE(r3.ok()) << r3.error << r3.log;
    EXPECT_TRUE(exists(base));
    EXPECT_FALSE(exists(base + ".temp"));
    remove_stats(base);
}

/* Opens a second pass over a given statistics text; the log is returned. */
std::string second_pass_log(const std::string &base, const std::string &stats, const std::string *mbtree,
                            bool *opened, int frame_total = 0, bool b_mbtree = true)
{
    remove_stats(base);
    spit(base, stats);
    if (mbtree)
        spit(base + ".mbtree", *mbtree);
    oracle::Options o = { { "pass", "2" }, { "stats", base }, { "bitrate", "250" } };
    if (!b_mbtree)
        o.push_back({ "no-mbtree", "1" });
    Params p(o);
    p.p.i_frame_total = frame_total;
    Encoder e(p);
    *opened = e.h != nullptr;
    std::string log = e.log;
    return log;
}

TEST(RateControlStats, BadFilesAreRefused)
{
    if (!oracle::available())
        GTEST_SKIP() << "no FFmpeg to render clips with";
    oracle::Clip clip = oracle::lavfi_clip("testsrc2", 64, 48, 4);
    ASSERT_FALSE(clip.empty());
    const std::string base = tmp_base("bad");
    remove_stats(base);
    ASSERT_TRUE(pass(1, base, clip, { { "no-mbtree", "1" } }).encoded);
    const std::string good = slurp(base);
    ASSERT_FALSE(good.empty());
    const size_t nl = good.find('\n');
    const std::string opts = good.substr(0, nl + 1), body = good.substr(nl + 1);

    auto replace = [](std::string s, const std::string &a, const std::string &b) {
        size_t at = s.find(a);
        if (at != std::string::npos)
            s.replace(at, a.size(), b);
        return s;
    };
    struct Case
    {
        const char *what;
        std::string text;
        const char *message;
    } cases[] = {
        { "empty", opts, "empty stats file" },
        /* without MB-tree another size is allowed */
        { "other resolution", replace(opts, "64x48", "64x64") + body, nullptr },
        { "bad resolution", replace(opts, "64x48", "wide") + body, "resolution specified in stats file not valid" },
        { "timebase", replace(opts, "timebase=1/25", "timebase=1/30") + body, "timebase mismatch with 1st pass" },
        { "keyint", replace(opts, "keyint=250", "keyint=100") + body, "different keyint setting than first pass" },
        { "bad number", opts + replace(body, "in:1 ", "in:9 "), "bad frame number (9) at stats line" },
        { "twice", opts + replace(body, "in:1 ", "in:0 "), "appears twice" },
        { "letter", opts + replace(body, "type:I", "type:X"), "statistics are damaged at line 0, parser out=-1" },
        { "truncated", opts + body.substr(0, body.find("tex:")) + ";\n", "statistics are damaged at line 0" },
        { "no refs", opts + replace(body, "ref:", "rf:"), "statistics are damaged" },
        { "negative duration", opts + replace(body, "dur:2 ", "dur:-2 "), "statistics are damaged" },
        /* a fine timebase gives a frame millions of ticks */
        { "long duration", opts + replace(body, "dur:2 cpbdur:2 ", "dur:2000000000 cpbdur:2000000000 "), nullptr },
        { "counts", opts + replace(body, "imb:", "imb:999"), "statistics are damaged" },
        { "qp", opts + replace(body, "q:", "q:9"), "statistics are damaged" },
        { "weight shift", opts + replace(body, "ref:;", "ref:w:40,1,1;"), "invalid weight (40,1,1)" },
        { "weight scale", opts + replace(body, "ref:;", "ref:w:3,-5,1;"), "invalid weight (3,-5,1)" },
    };
    for (const Case &c : cases)
    {
        bool opened = true;
        std::string log = second_pass_log(base, c.text, nullptr, &opened, 0, false);
        if (!c.message)
        {
            EXPECT_TRUE(opened) << c.what << ": " << log;
            continue;
        }
        EXPECT_FALSE(opened) << c.what;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
    }

    /* more frames announced than the first pass had */
    bool opened = true;
    std::string log = second_pass_log(base, good, nullptr, &opened, 5, false);
    EXPECT_FALSE(opened);
    EXPECT_NE(log.find("2nd pass has more frames than 1st pass (5 vs 4)"), std::string::npos) << log;
    remove_stats(base);
}

/* The plan's messages give rates over the clip's own length, which the
 * timestamps set, and a plan that zones with forced QPs keep from its target
 * says so without calling it an internal error. */
TEST(RateControlStats, PlanMessagesOnTimestampsAndForcedZones)
{
    SKIP_WITHOUT_ORACLE();
    SKIP_WITHOUT_MEDIA();
    const std::string base = tmp_base("planmsg");
    auto run = [&](const oracle::Clip &clip, int n, int kbps, const oracle::Options &extra, bool b_half_period) {
        oracle::Options o = { { "pass", std::to_string(n) }, { "stats", base }, { "bitrate", std::to_string(kbps) } };
        o.insert(o.end(), extra.begin(), extra.end());
        Params p(o);
        oracle::Check check;
        if (b_half_period)
        {
            /* frames 1/50 s apart at 25 fps: the clip lasts half what its frame count says */
            p.p.i_timebase_num = 1;
            p.p.i_timebase_den = 50;
            check.frame_pts = [](int i) { return (int64_t)i; };
        }
        return oracle::encode_and_check(p, clip, check);
    };

    const oracle::Clip ball = oracle::natural_clip(oracle::Natural::Ball, 10);
    ASSERT_FALSE(ball.empty());
    remove_stats(base);
    ASSERT_TRUE(run(ball, 1, 250, {}, true).ok());
    const oracle::Result low = run(ball, 2, 1, {}, true);
    ASSERT_TRUE(low.refused) << low.log;
    const size_t at = low.log.find("estimated minimum is ");
    int minimum = 0;
    ASSERT_NE(at, std::string::npos) << low.log;
    ASSERT_EQ(sscanf(low.log.c_str() + at, "estimated minimum is %d kbps", &minimum), 1);
    EXPECT_TRUE(run(ball, 2, minimum * 11 / 10 + 1, {}, true).encoded) << "just above the minimum of " << minimum;
    EXPECT_TRUE(run(ball, 2, minimum * 9 / 10, {}, true).refused) << "just below the minimum of " << minimum;

    /* two of six frames at a forced QP 25, the others tied to them */
    const oracle::Clip six = oracle::natural_clip(oracle::Natural::Ball, 6);
    remove_stats(base);
    ASSERT_TRUE(run(six, 1, 126, { { "zones", "4,9,q=25" } }, false).ok());
    const oracle::Result forced = run(six, 2, 126, { { "zones", "4,9,q=25" } }, false);
    EXPECT_TRUE(forced.ok()) << forced.error;
    EXPECT_NE(forced.log.find("2pass curve failed to converge"), std::string::npos) << forced.log;
    remove_stats(base);
}

TEST(RateControlStats, MbtreeFileMustFit)
{
    if (!oracle::available())
        GTEST_SKIP() << "no FFmpeg to render clips with";
    oracle::Clip clip = oracle::lavfi_clip("testsrc2", 64, 48, 4);
    ASSERT_FALSE(clip.empty());
    const std::string base = tmp_base("mbtree");
    remove_stats(base);
    ASSERT_TRUE(pass(1, base, clip).encoded);
    const std::string stats = slurp(base), mbtree = slurp(base + ".mbtree");
    ASSERT_EQ(mbtree.size(), reference_count(stats) * 25);

    bool opened = false;
    second_pass_log(base, stats, &mbtree, &opened);
    EXPECT_TRUE(opened);

    std::string shorter = mbtree.substr(0, mbtree.size() - 3);
    std::string log = second_pass_log(base, stats, &shorter, &opened);
    EXPECT_FALSE(opened);
    EXPECT_NE(log.find("MB-tree stats file does not match"), std::string::npos) << log;

    /* other resolution with MB-tree */
    std::string other = stats;
    other.replace(other.find("64x48"), 5, "64x64");
    log = second_pass_log(base, other, &mbtree, &opened);
    EXPECT_FALSE(opened);
    EXPECT_NE(log.find("MB-tree doesn't support different resolution than 1st pass"), std::string::npos) << log;

    /* no MB-tree file at all */
    remove_stats(base);
    spit(base, stats);
    Encoder e(Params({ { "pass", "2" }, { "stats", base }, { "bitrate", "250" } }));
    EXPECT_FALSE(e.h);
    EXPECT_NE(e.log.find("can't open mbtree stats file"), std::string::npos) << e.log;
    remove_stats(base);
}

TEST(RateControlStats, FramesPastTheEndGoOnAtConstantQp)
{
    if (!oracle::available())
        GTEST_SKIP() << "no decoder";
    const std::string base = tmp_base("pastend");
    remove_stats(base);
    oracle::Clip shortclip = oracle::lavfi_clip("testsrc2", 64, 48, 4);
    oracle::Clip longclip = oracle::lavfi_clip("testsrc2", 64, 48, 9);
    ASSERT_TRUE(pass(1, base, shortclip).encoded);
    oracle::Result r = pass(2, base, longclip);
    EXPECT_TRUE(r.ok()) << r.error << r.log;
    EXPECT_NE(r.log.find("2nd pass has more frames than 1st pass (4)"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("continuing anyway, at constant QP="), std::string::npos) << r.log;
    remove_stats(base);
}

TEST(RateControlStats, RefusesWhatCannotBeRenamedOrOpened)
{
    /* a statistics name inside a missing directory cannot be opened */
    Encoder e(Params({ { "pass", "1" }, { "stats", "/nonexistent-dir/x.log" }, { "bitrate", "250" } }));
    EXPECT_FALSE(e.h);
    EXPECT_NE(e.log.find("can't open stats file"), std::string::npos) << e.log;
    Encoder c(Params({ { "pass", "2" }, { "crf", "20" }, { "stats", "/nonexistent-dir/x.log" } }));
    EXPECT_FALSE(c.h);
}

/* ---- zones --------------------------------------------------------------------- */

TEST(RateControlZones, ParsedOrRefused)
{
    struct Case
    {
        const char *zones;
        bool ok;
        const char *message;
    } cases[] = {
        { "10,20", true, nullptr },
        { "10,20,crf=30", true, nullptr },
        { "0,5,q=20/6,10,b=1.5,aq-strength=0.5", true, nullptr },
        { "0,100,b=0", false, "invalid zone: bitrate_factor=" },
        { "20,10", false, "invalid zone: start=20 end=10" },
        { "abc", false, "invalid zone: \"abc\"" },
        { "0,5,nosuchoption=3", false, "invalid zone param: nosuchoption = 3" },
    };
    for (const Case &c : cases)
    {
        Encoder e(Params({ { "crf", "23" }, { "zones", c.zones } }));
        EXPECT_EQ(e.h != nullptr, c.ok) << c.zones << ": " << e.log;
        if (!c.ok)
        {
            EXPECT_NE(e.log.find(c.message), std::string::npos) << c.zones << ": " << e.log;
            EXPECT_NE(e.log.find("failed to parse zones"), std::string::npos) << e.log;
        }
        if (e.h && !strcmp(c.zones, "10,20"))
        {
            ovra_zone_t *z = ovra_ratecontrol_get_zone(e.h, 15);
            ASSERT_TRUE(z);
            EXPECT_EQ(z->i_start, 10);
            EXPECT_FLOAT_EQ(z->f_bitrate_factor, 1.0f);
            EXPECT_EQ(ovra_ratecontrol_get_zone(e.h, 30), &e.h->rc->zone_list[0]);
        }
        if (e.h && !strcmp(c.zones, "10,20,crf=30"))
        {
            ovra_zone_t *z = ovra_ratecontrol_get_zone(e.h, 10);
            ASSERT_TRUE(z && z->p_param);
            EXPECT_FLOAT_EQ(z->p_param->rc.f_crf, 30.0f);
        }
    }
}

} // namespace

namespace {

/* The statistics are renamed into place only over a regular file or a new
 * name: a FIFO or a directory there stays what it is, with the error and
 * the statistics left under their temporary name.  The program refuses
 * such a name before it opens anything, and fails the run. */
TEST(RateControlStats, FailedRenameFailsTheRun)
{
    for (bool b_fifo : { true, false })
    {
        SCOPED_TRACE(b_fifo ? "FIFO" : "directory");
        const std::string base = tmp_base(b_fifo ? "renamefifo" : "renamedir");
        remove_stats(base);
        rmdir(base.c_str());
        ASSERT_EQ(b_fifo ? mkfifo(base.c_str(), 0600) : mkdir(base.c_str(), 0700), 0);
        Encoder e(Params({ { "pass", "1" }, { "stats", base }, { "bitrate", "100" } }));
        ASSERT_TRUE(e.h) << e.log;
        ovra_picture_t pic;
        ASSERT_EQ(ovra_picture_alloc(&pic, OVRA_CSP_I420, 64, 48), 0);
        memset(pic.img.plane[0], 128, 64 * 48 * 3 / 2);
        ovra_nal_t *nal;
        int i_nal;
        ovra_picture_t out;
        for (int i = 0; i < 3; i++)
        {
            pic.i_pts = i;
            ASSERT_GE(ovra_encoder_encode(e.h, &nal, &i_nal, &pic, &out), 0);
        }
        while (ovra_encoder_delayed_frames(e.h) > 0)
            ASSERT_GE(ovra_encoder_encode(e.h, &nal, &i_nal, nullptr, &out), 0);
        ovra_picture_clean(&pic);
        ovra_encoder_close(e.h);
        e.h = nullptr;
        EXPECT_NE(e.log.find("failed to rename \"" + base + ".temp\" to \"" + base + "\": not a regular file"),
                  std::string::npos)
            << e.log;
        struct stat st;
        ASSERT_EQ(lstat(base.c_str(), &st), 0);
        EXPECT_TRUE(b_fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
        EXPECT_TRUE(exists(base + ".temp"));
        remove_stats(base);
        rmdir(base.c_str());
    }

    const std::string dir = tmp_base("renamedir");
    const std::string clip = tmp_base("rename") + "_64x48.yuv";
    mkdir(dir.c_str(), 0700);
    {
        std::vector<uint8_t> frame(64 * 48 * 3 / 2 * 3, 128);
        FILE *f = fopen(clip.c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(frame.data(), 1, frame.size(), f);
        fclose(f);
    }
    const std::string cmd = std::string(OVRA_BIN_PATH) + " --no-progress --pass 1 --bitrate 100 --stats " +
                            dir + " -o /dev/null " + clip + " 2>" + dir + ".err";
    int status = system(cmd.c_str());
    EXPECT_NE(status, 0);
    std::string err = slurp(dir + ".err");
    EXPECT_NE(err.find("ovra [error]: the statistics file `" + dir + "' is not a regular file"), std::string::npos)
        << err;
    EXPECT_FALSE(exists(dir + ".temp"));
    unlink((dir + ".err").c_str());
    unlink(clip.c_str());
    rmdir(dir.c_str());
}

} // namespace

namespace {

/* One encode through the public interface, keeping every frame's size and
 * HRD times. */
struct HrdRun
{
    bool ok = false;
    std::string log;
    std::vector<uint8_t> stream;
    std::vector<double> bits;
    std::vector<std::array<double, 4>> times;
    int fillers = 0;
};

HrdRun hrd_encode(const oracle::Options &o, const oracle::Clip &clip)
{
    HrdRun run;
    Params owned(o);
    ovra_param_t p = owned.p;
    p.i_width = clip.width;
    p.i_height = clip.height;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    p.p_log_callback = Encoder::cb;
    Encoder log_sink(p, clip.width, clip.height);   /* only its log callback data is used below */
    if (!log_sink.h)
    {
        run.log = log_sink.log;
        return run;
    }
    ovra_encoder_t *h = log_sink.h;
    ovra_picture_t pic, out;
    ovra_picture_alloc(&pic, OVRA_CSP_I420, clip.width, clip.height);
    ovra_nal_t *nal;
    int i_nal;
    const size_t luma = (size_t)clip.width * clip.height;
    auto take = [&](int size) {
        if (size <= 0)
            return size == 0;
        run.stream.insert(run.stream.end(), nal[0].p_payload, nal[0].p_payload + size);
        run.bits.push_back(8.0 * size);
        run.times.push_back({ out.hrd_timing[0], out.hrd_timing[1], out.hrd_timing[2], out.hrd_timing[3] });
        for (int i = 0; i < i_nal; i++)
            run.fillers += nal[i].i_type == 12;
        return true;
    };
    bool good = true;
    for (int i = 0; i < clip.frames && good; i++)
    {
        const uint8_t *src = clip.frame(i);
        for (int y = 0; y < clip.height; y++)
            memcpy(pic.img.plane[0] + (size_t)y * pic.img.i_stride[0], src + (size_t)y * clip.width, clip.width);
        for (int pl = 1; pl < 3; pl++)
            for (int y = 0; y < clip.height / 2; y++)
                memcpy(pic.img.plane[pl] + (size_t)y * pic.img.i_stride[pl],
                       src + luma + (pl - 1) * luma / 4 + (size_t)y * (clip.width / 2), clip.width / 2);
        pic.i_pts = i;
        good = take(ovra_encoder_encode(h, &nal, &i_nal, &pic, &out));
    }
    while (good && ovra_encoder_delayed_frames(h) > 0)
        good = take(ovra_encoder_encode(h, &nal, &i_nal, NULL, &out));
    ovra_picture_clean(&pic);
    run.ok = good;
    run.log = log_sink.log;
    return run;
}

/* Leaky bucket over the frames' HRD times: no frame arrives after its
 * removal, and the buffer never holds more than its size. */
void check_bucket(const HrdRun &run, double rate, double size, const char *what)
{
    const size_t n = run.bits.size();
    ASSERT_GT(n, 0u) << what;
    for (size_t i = 0; i < n; i++)
    {
        const auto &t = run.times[i];
        EXPECT_LE(t[1], t[2] + 1e-9) << what << ": frame " << i << " arrives after its removal (underflow)";
        EXPECT_NEAR(t[1] - t[0], run.bits[i] / rate, 64 / rate) << what << " frame " << i;
        if (i)
        {
            EXPECT_GE(t[0], run.times[i - 1][1] - 1e-9) << what << " frame " << i;
        }
    }
    /* fullness just before every removal */
    double removed = 0;
    for (size_t k = 0; k < n; k++)
    {
        const double tr = run.times[k][2];
        double arrived = 0;
        for (size_t i = 0; i < n; i++)
        {
            const auto &t = run.times[i];
            if (tr >= t[1])
                arrived += run.bits[i];
            else if (tr > t[0])
                arrived += run.bits[i] * (tr - t[0]) / (t[1] - t[0]);
        }
        EXPECT_LE(arrived - removed, size * 1.0001 + 8) << what << ": overflow before removal of frame " << k;
        removed += run.bits[k];
    }
}

TEST(RateControlHrd, LeakyBucketHoldsAndTheSeiReads)
{
    if (!oracle::available())
        GTEST_SKIP() << "no FFmpeg to render clips with";
    oracle::Clip clip = oracle::lavfi_clip("testsrc2", 64, 48, 40);
    ASSERT_FALSE(clip.empty());
    struct Case
    {
        const char *what;
        oracle::Options o;
        double rate, size;
        bool cbr;
        bool fillers = false;
    } cases[] = {
        { "cbr-filler", { { "bitrate", "1500" }, { "vbv-maxrate", "1500" }, { "vbv-bufsize", "1000" },
                          { "nal-hrd", "cbr" } },
          1500000, 1000000, true, true },
        { "cbr", { { "bitrate", "150" }, { "vbv-maxrate", "150" }, { "vbv-bufsize", "120" }, { "nal-hrd", "cbr" } },
          150000, 120000, true },
        { "vbr", { { "crf", "18" }, { "vbv-maxrate", "120" }, { "vbv-bufsize", "100" }, { "nal-hrd", "vbr" } },
          120000, 100000, false },
        { "cbr-frame-threads",
          { { "threads", "3" }, { "bitrate", "150" }, { "vbv-maxrate", "150" }, { "vbv-bufsize", "120" },
            { "nal-hrd", "cbr" } },
          150000, 120000, true },
        { "vbr-slice-threads",
          { { "threads", "2" }, { "sliced-threads", "1" }, { "crf", "18" }, { "vbv-maxrate", "120" },
            { "vbv-bufsize", "100" }, { "nal-hrd", "vbr" } },
          120000, 100000, false },
    };
    for (const Case &c : cases)
    {
        HrdRun run = hrd_encode(c.o, clip);
        ASSERT_TRUE(run.ok) << c.what << ": " << run.log;
        check_bucket(run, c.rate, c.size, c.what);
        if (c.fillers)
        {
            EXPECT_GT(run.fillers, 0) << c.what;
        }
        if (c.cbr)
        {
            /* constant rate: the bits of the stream are the rate times its duration, less the buffer's start */
            double total = 0;
            for (double b : run.bits)
                total += b;
            const double duration = clip.frames / 25.0;
            EXPECT_NEAR(total, c.rate * duration, c.size) << c.what;
            /* arrivals follow one another without a gap */
            for (size_t i = 1; i < run.times.size(); i++)
                EXPECT_NEAR(run.times[i][0], run.times[i - 1][1], 1e-9) << c.what << " frame " << i;
        }
#ifdef OVRA_DEPS_PREFIX
        /* FFmpeg's header trace reads the buffering-period and picture-timing SEI */
        const std::string name = tmp_base(c.what) + ".264";
        spit(name, std::string(run.stream.begin(), run.stream.end()));
        const std::string cmd = std::string(OVRA_DEPS_PREFIX) + "/bin/ffmpeg -hide_banner -i " + name +
                                " -c copy -bsf:v trace_headers -f null - 2>" + name + ".trace";
        EXPECT_EQ(system(cmd.c_str()), 0) << c.what;
        std::string trace = slurp(name + ".trace");
        EXPECT_NE(trace.find("Buffering Period"), std::string::npos) << c.what;
        EXPECT_NE(trace.find("Picture Timing"), std::string::npos) << c.what;
        EXPECT_EQ(trace.find("rror"), std::string::npos) << c.what << trace.substr(0, 2000);
        if (c.fillers)
        {
            EXPECT_NE(trace.find("Filler Data"), std::string::npos) << c.what;
        }
        unlink(name.c_str());
        unlink((name + ".trace").c_str());
#endif
    }
}

} // namespace

namespace {

/* A clip from an FFmpeg filter graph: the test source turning ever faster,
 * with temporal noise, so that motion and detail vary over the clip. */
oracle::Clip varied_motion_clip(int frames)
{
    oracle::Clip c;
    c.name = "varied";
    c.width = 160;
    c.height = 96;
    c.frames = frames;
#ifdef OVRA_DEPS_PREFIX
    const std::string file = tmp_base("varied") + ".yuv";
    const std::string cmd = std::string(OVRA_DEPS_PREFIX) +
                            "/bin/ffmpeg -loglevel error -y -f lavfi -i "
                            "'testsrc2=size=160x96:rate=25,rotate=a=0.05*t*t:c=black,noise=alls=6:allf=t' "
                            "-frames:v " + std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo " + file;
    if (system(cmd.c_str()) == 0)
    {
        std::string data = slurp(file);
        if (data.size() == c.frame_size() * frames)
            c.data.assign(data.begin(), data.end());
    }
    unlink(file.c_str());
#endif
    return c;
}

double kbps(const oracle::Result &r) { return r.bytes * 8.0 / (r.frames / 25.0) / 1000.0; }

TEST(RateControlTargets, AverageBitrateInOneAndTwoPasses)
{
    if (!oracle::available())
        GTEST_SKIP() << "no decoder";
    oracle::Clip clip = varied_motion_clip(250);
    ASSERT_FALSE(clip.empty());
    const double target = 250;

    Params abr(oracle::Options{ { "bitrate", "250" } });
    oracle::Result one = oracle::encode_and_check(abr, clip);
    ASSERT_TRUE(one.ok()) << one.error;
    EXPECT_NEAR(kbps(one), target, target * 0.05) << "one pass";

    const std::string base = tmp_base("targets");
    remove_stats(base);
    oracle::Result first = pass(1, base, clip);
    ASSERT_TRUE(first.ok()) << first.error;
    oracle::Result second = pass(2, base, clip);
    ASSERT_TRUE(second.ok()) << second.error << " / " << second.log;
    EXPECT_NEAR(kbps(second), target, target * 0.02) << "second pass";
    remove_stats(base);
    printf("[ rates    ] target %.0f kbit/s: one pass %.1f, first pass %.1f, second pass %.1f\n", target, kbps(one),
           kbps(first), kbps(second));
}

} // namespace

namespace {

/* Rate control's records are shared between frame threads (planned buffer,
 * predicted sizes) and split between slice threads (one plan, merged after
 * the frame): run both under the thread checker. */
TEST(ThreadRateControl, FrameAndSliceThreadsShareThePlan)
{
    if (!oracle::available())
        GTEST_SKIP() << "no decoder";
    oracle::Clip clip = oracle::lavfi_clip("testsrc2", 64, 48, 12);
    ASSERT_FALSE(clip.empty());
    const std::vector<oracle::Options> cases = {
        { { "threads", "4" }, { "bitrate", "150" }, { "vbv-maxrate", "150" }, { "vbv-bufsize", "100" },
          { "nal-hrd", "cbr" } },
        { { "threads", "3" }, { "crf", "22" }, { "vbv-maxrate", "200" }, { "vbv-bufsize", "150" } },
        { { "threads", "3" }, { "sliced-threads", "1" }, { "bitrate", "150" }, { "vbv-maxrate", "150" },
          { "vbv-bufsize", "100" } },
    };
    for (const oracle::Options &o : cases)
    {
        Params p(o);
        oracle::Result r = oracle::encode_and_check(p, clip);
        EXPECT_TRUE(r.ok()) << o[0].second << " " << o[1].second << ": " << r.error;
    }
}

} // namespace

namespace {

/* MB-tree records whose frame type disagrees with the statistics: without
 * B-pyramid there is no second record to hold one in, with it only one
 * record may be skipped; either way the encode fails with a message. */
TEST(RateControlStats, MbtreeTypeMismatchFailsCleanly)
{
    if (!oracle::available())
        GTEST_SKIP() << "no FFmpeg to render clips with";
    oracle::Clip clip = oracle::lavfi_clip("testsrc2", 64, 48, 8);
    ASSERT_FALSE(clip.empty());
    for (const char *pyramid : { "none", "normal" })
    {
        const std::string base = tmp_base("mbtype");
        remove_stats(base);
        oracle::Options o = { { "b-pyramid", pyramid } };
        ASSERT_TRUE(pass(1, base, clip, o).encoded);
        std::string mbtree = slurp(base + ".mbtree");
        ASSERT_GE(mbtree.size(), 2u * 25);
        /* every record claims to be a B frame */
        for (size_t at = 0; at < mbtree.size(); at += 25)
            mbtree[at] = 1;
        spit(base + ".mbtree", mbtree);
        oracle::Result r = pass(2, base, clip, o);
        EXPECT_FALSE(r.encoded) << pyramid;
        EXPECT_NE(r.log.find("MB-tree frametype"), std::string::npos) << pyramid << ": " << r.log;
        remove_stats(base);
    }
}

} // namespace

namespace {

double ssim_of(const oracle::Result &r)
{
    size_t at = r.info.find("SSIM Mean Y:");
    return at == std::string::npos ? 0 : atof(r.info.c_str() + at + 12);
}

/* Bits of the line through two (quality, log bits) points at a quality. */
double bits_at(double q, double q0, double b0, double q1, double b1)
{
    return exp(log(b0) + (q - q0) * (log(b1) - log(b0)) / (q1 - q0));
}

/* MB-tree (and, for SSIM, adaptive quantisation) pay: at the quality the
 * defaults reach, the plain rate factor needs more bits. */
TEST(RateControlPayoff, MbtreeAndAqSpendFewerBitsAtEqualQuality)
{
    if (!oracle::available())
        GTEST_SKIP() << "no decoder";
    oracle::Clip clip = oracle::lavfi_clip("testsrc2", 160, 96, 100);
    ASSERT_FALSE(clip.empty());
    auto run = [&](oracle::Options o, bool b_ssim) {
        o.push_back({ "psy", "0" });
        if (b_ssim)
            o.push_back({ "ssim", "1" });
        Params p(o);
        oracle::Result r = oracle::encode_and_check(p, clip);
        EXPECT_TRUE(r.ok()) << r.error;
        return r;
    };

    /* PSNR, as --tune psnr measures it: no AQ on either side */
    oracle::Result tuned = run({ { "crf", "26" }, { "aq-mode", "0" } }, false);
    oracle::Result lo = run({ { "crf", "24" }, { "aq-mode", "0" }, { "no-mbtree", "1" } }, false);
    oracle::Result hi = run({ { "crf", "28" }, { "aq-mode", "0" }, { "no-mbtree", "1" } }, false);
    double plain = bits_at(tuned.psnr, lo.psnr, (double)lo.bytes, hi.psnr, (double)hi.bytes);
    EXPECT_LT((double)tuned.bytes, plain) << "MB-tree at PSNR " << tuned.psnr;
    printf("[ payoff   ] PSNR %.2f dB: %zu bytes with MB-tree, %.0f without (%.1f%% saved)\n", tuned.psnr,
           tuned.bytes, plain, 100 * (1 - tuned.bytes / plain));

    /* SSIM, as --tune ssim measures it: auto-variance AQ and MB-tree against neither */
    oracle::Result tuned_s = run({ { "crf", "26" }, { "aq-mode", "2" } }, true);
    oracle::Result lo_s = run({ { "crf", "28" }, { "aq-mode", "0" }, { "no-mbtree", "1" } }, true);
    oracle::Result hi_s = run({ { "crf", "32" }, { "aq-mode", "0" }, { "no-mbtree", "1" } }, true);
    ASSERT_GT(ssim_of(tuned_s), 0) << tuned_s.info;
    double plain_s = bits_at(ssim_of(tuned_s), ssim_of(lo_s), (double)lo_s.bytes, ssim_of(hi_s), (double)hi_s.bytes);
    EXPECT_LT((double)tuned_s.bytes, plain_s) << "MB-tree and AQ at SSIM " << ssim_of(tuned_s);
    printf("[ payoff   ] SSIM %.4f: %zu bytes with MB-tree and AQ, %.0f without (%.1f%% saved)\n", ssim_of(tuned_s),
           tuned_s.bytes, plain_s, 100 * (1 - tuned_s.bytes / plain_s));
}

} // namespace

namespace {

/* With MB-tree the rate equation runs at qcomp 1, but the parameter keeps
 * the caller's value, which the MB-tree strength and the rate factor's
 * offset read. */
TEST(RateControlMath, QcompStaysInTheParameters)
{
    Encoder e(Params(oracle::Options{ { "crf", "23" }, { "qcomp", "0.7" } }));
    ASSERT_TRUE(e.h) << e.log;
    EXPECT_FLOAT_EQ(e.h->param.rc.f_qcomp, 0.7f);
    EXPECT_DOUBLE_EQ(e.h->rc->qcomp, 1.0);
    ovra_param_t back;
    ovra_encoder_parameters(e.h, &back);
    EXPECT_FLOAT_EQ(back.rc.f_qcomp, 0.7f);
    /* 13.5 x (1 - 0.7) of MB-tree offset on the rate factor */
    const double base = e.h->mb.i_mb_count * 120.0;
    EXPECT_NEAR(e.h->rc->crf_rate_factor, 1.0 / ovra_qp_to_qscale(23 + 13.5 * (1 - 0.7f)), 1e-9 * base);

    Encoder plain(Params(oracle::Options{ { "crf", "23" }, { "qcomp", "0.7" }, { "no-mbtree", "1" } }));
    ASSERT_TRUE(plain.h) << plain.log;
    EXPECT_NEAR(plain.h->rc->qcomp, 0.7, 1e-6);
}

} // namespace

namespace {

/* Two passes over a clip at a target (kbit/s at 25 fps), the first the fast
 * one a user gets by default: each pass must decode to its dump, check sees
 * each pass's result with the statistics the first pass wrote, and the
 * second pass lands within 10% of the target. */
using PassCheck = std::function<void(int pass, const oracle::Result &r, const std::string &stats)>;

void expect_two_passes_on_target(const oracle::Clip &clip, int target, const oracle::Options &options, int frame_total,
                                 const std::string &what, const PassCheck &check = nullptr)
{
    ASSERT_FALSE(clip.empty()) << what;
    const std::string base = tmp_base("twopass");
    remove_stats(base);
    double rate[2] = {};
    for (int n = 1; n <= 2; n++)
    {
        oracle::Options o = { { "pass", std::to_string(n) }, { "stats", base }, { "bitrate", std::to_string(target) } };
        o.insert(o.end(), options.begin(), options.end());
        Params p(o);
        p.p.i_frame_total = frame_total;
        if (n == 1)
            ovra_param_apply_fast_first_pass(&p.p);
        oracle::Result r = oracle::encode_and_check(p, clip);
        ASSERT_TRUE(r.ok()) << what << " pass " << n << ": " << r.error;
        rate[n - 1] = kbps(r);
        if (check)
            check(n, r, slurp(base));
    }
    remove_stats(base);
    EXPECT_NEAR(rate[1], target, target * 0.10) << what << " (first pass " << rate[0] << " kbit/s)";
}

/* Short clips in two passes, with up to 16 frame threads: the first frames
 * are all started before any of them has reported its size, so the error
 * of the finished frames must reach the few that follow, and the frames
 * still being coded count at their planned size.  The first pass lands far
 * from the target. */
TEST(RateControlTargets, ShortClipsWithFrameThreadsInTwoPasses)
{
    struct Case
    {
        oracle::Motion motion;
        int frames, threads, kbps;
    };
    const Case cases[] = {
        { oracle::Motion::Fade, 30, 16, 100 },
        { oracle::Motion::SceneCuts, 30, 8, 150 },
        { oracle::Motion::FastPan, 30, 8, 200 },
        { oracle::Motion::FastPan, 25, 4, 200 },
        { oracle::Motion::SceneCuts, 25, 1, 150 },
    };
    for (const Case &c : cases)
    {
        expect_two_passes_on_target(oracle::motion_clip(c.motion, 160, 96, c.frames), c.kbps,
                                    { { "threads", std::to_string(c.threads) } }, 0,
                                    std::string(oracle::motion_name(c.motion)) + ", " + std::to_string(c.frames) +
                                        " frames, " + std::to_string(c.threads) + " threads");
        if (HasFatalFailure())
            return;
    }
}

/* The automatic thread count under a bitrate target leaves every frame
 * thread several frames of a clip whose length is known, so the feedback of
 * finished frames arrives while most QPs are still to be chosen; a count the
 * caller gave, other rate controls and clips of unknown length keep it. */
TEST(RateControlTargets, AutomaticThreadCountOnShortClips)
{
    const int automatic = OVRA_MIN(OVRA_MAX(ovra_cpu_num_processors() * 3 / 2, 1), 128);
    struct Case
    {
        const char *what;
        oracle::Options options;
        int frame_total, threads;
    };
    const Case cases[] = {
        { "ABR, 25 frames", { { "bitrate", "300" }, { "threads", "auto" } }, 25, OVRA_MIN(automatic, 3) },
        { "ABR, 7 frames", { { "bitrate", "300" }, { "threads", "auto" } }, 7, 1 },
        { "ABR, 60 frames", { { "bitrate", "300" }, { "threads", "auto" } }, 60, OVRA_MIN(automatic, 7) },
        { "ABR, 2000 frames", { { "bitrate", "300" }, { "threads", "auto" } }, 2000, OVRA_MIN(automatic, 250) },
        { "ABR, length unknown", { { "bitrate", "300" }, { "threads", "auto" } }, 0, automatic },
        { "ABR, 25 frames, threads given", { { "bitrate", "300" }, { "threads", "6" } }, 25, 6 },
        { "CRF, 25 frames", { { "crf", "23" }, { "threads", "auto" } }, 25, automatic },
        { "CQP, 25 frames", { { "qp", "26" }, { "threads", "auto" } }, 25, automatic },
        { "ABR, 25 frames, slice threads", { { "bitrate", "300" }, { "threads", "auto" }, { "sliced-threads", "1" } }, 25, -1 },
    };
    for (const Case &c : cases)
    {
        Params p(c.options);
        p.p.i_frame_total = c.frame_total;
        Encoder e(p, 352, 288);
        ASSERT_NE(e.h, nullptr) << c.what << ": " << e.log;
        ovra_param_t got;
        ovra_encoder_parameters(e.h, &got);
        const int want = c.threads >= 0 ? c.threads : OVRA_MAX(OVRA_MIN(ovra_cpu_num_processors(), (288 + 15) / 64), 1);
        EXPECT_EQ(got.i_threads, want) << c.what;
    }
}

/* Two passes at the default thread count over short generated clips whose
 * length the caller gave, as the program does from its input: on a machine
 * with many processors as many frame threads as frames left both passes
 * blind and the second far off its target. */
TEST(RateControlTargets, ShortClipsAtTheDefaultThreadCountInTwoPasses)
{
    if (!oracle::available())
        GTEST_SKIP() << "no decoder";
    const int automatic = OVRA_MAX(ovra_cpu_num_processors() * 3 / 2, 1);
    struct Case
    {
        oracle::Motion motion;
        int frames, kbps;
    };
    const Case cases[] = {
        { oracle::Motion::SceneCuts, 25, 300 },
        { oracle::Motion::FastPan, 25, 400 },
        { oracle::Motion::Objects, 40, 300 },
    };
    for (const Case &c : cases)
    {
        const int cap = OVRA_MAX(1, c.frames / 8);
        auto says_the_cap = [&](int n, const oracle::Result &r, const std::string &) {
            if (automatic > cap)
            {
                EXPECT_NE(r.info.find("using " + std::to_string(cap) + " frame threads for a short clip (" +
                                      std::to_string(c.frames) + " frames)"),
                          std::string::npos)
                    << "pass " << n << ": " << r.info;
            }
        };
        expect_two_passes_on_target(oracle::motion_clip(c.motion, 320, 240, c.frames), c.kbps, { { "threads", "auto" } },
                                    c.frames,
                                    std::string(oracle::motion_name(c.motion)) + ", " + std::to_string(c.frames) +
                                        " frames, default threads",
                                    says_the_cap);
        if (HasFatalFailure())
            return;
    }
}

/* The counts of every frame of a statistics text: "tex:", "mv:" and
 * "misc:" in order. */
std::vector<std::array<long, 3>> bit_counts(const std::string &stats)
{
    std::vector<std::array<long, 3>> counts;
    for (size_t at = stats.find(" tex:"); at != std::string::npos; at = stats.find(" tex:", at + 1))
    {
        std::array<long, 3> c = {};
        if (sscanf(stats.c_str() + at, " tex:%ld mv:%ld misc:%ld", &c[0], &c[1], &c[2]) == 3)
            counts.push_back(c);
    }
    return counts;
}

/* Two passes on camera footage with a slice size limit: a macroblock that
 * overflows a slice is coded again as the first of the next, and its bits
 * count once.  Counted twice, they left the first pass's texture and motion
 * bits above the frame's own size, a negative remainder the second pass
 * refused. */
TEST(RateControlTargets, TwoPassesWithSliceSizeLimitsOnNaturalClips)
{
    SKIP_WITHOUT_ORACLE();
    SKIP_WITHOUT_MEDIA();
    struct Case
    {
        oracle::Natural clip;
        int frames, kbps, slice_bytes;
        bool b_cabac;
    };
    const Case cases[] = {
        { oracle::Natural::Ball, 30, 600, 100, true },
        { oracle::Natural::Cockatoo, 30, 400, 400, true },
        { oracle::Natural::Phone, 30, 500, 400, false },
        { oracle::Natural::Bike, 16, 1500, 1500, true },
    };
    for (const Case &c : cases)
    {
        const std::string what = std::string(oracle::natural_name(c.clip)) + ", slices of " +
                                 std::to_string(c.slice_bytes) + " bytes" + (c.b_cabac ? "" : ", CAVLC");
        oracle::Options o = { { "slice-max-size", std::to_string(c.slice_bytes) } };
        if (!c.b_cabac)
            o.push_back({ "no-cabac", "" });
        auto counts_once = [&](int n, const oracle::Result &r, const std::string &stats) {
            if (n != 1)
                return;
            const auto counts = bit_counts(stats);
            EXPECT_EQ((int)counts.size(), c.frames) << what;
            /* every unit costs 40 bits of the remainder; headers add to it */
            long misc = 0;
            for (size_t i = 0; i < counts.size(); i++)
            {
                EXPECT_GE(*std::min_element(counts[i].begin(), counts[i].end()), 0) << what << ", frame " << i;
                misc += counts[i][2];
            }
            const std::string annexb(r.stream.begin(), r.stream.end());
            EXPECT_GE(misc, 40L * cli_test::count_of(annexb, std::string("\0\0\1", 3))) << what;
        };
        expect_two_passes_on_target(oracle::natural_clip(c.clip, c.frames), c.kbps, o, 0, what, counts_once);
        if (HasFatalFailure())
            return;
    }
}

/* A first pass over timestamped frames with a lookahead thread: a frame's
 * duration is what the timestamps give, whenever the thread decides.  It
 * used to decide on the first frame alone, which then had no successor and
 * left with the duration guessed from the frame before (none: 0), as many
 * frames as the thread found alone in its queue: a stream and statistics
 * that changed from run to run, and a second pass that found no time to
 * spend its bits in. */
TEST(ThreadRateControl, DurationsFromTimestampsWithALookaheadThread)
{
    SKIP_WITHOUT_ORACLE();
    SKIP_WITHOUT_MEDIA();
    const int frames = 30;
    const oracle::Clip clip = oracle::natural_clip(oracle::Natural::Cockatoo, frames);
    ASSERT_FALSE(clip.empty());
    /* timestamps in milliseconds, gaps of 20 to 100 */
    static const int64_t gaps[] = { 40, 20, 100, 33, 42 };
    std::vector<int64_t> pts = { 0 };
    for (int i = 1; i < frames; i++)
        pts.push_back(pts.back() + gaps[i % 5]);
    oracle::Check check;
    check.frame_pts = [&](int n) { return pts[n]; };
    const std::string base = tmp_base("vfrdur");
    std::string first_stats;
    std::vector<uint8_t> first_stream;
    for (int run = 0; run < 3; run++)
    {
        remove_stats(base);
        Params p(oracle::Options{ { "pass", "1" }, { "stats", base }, { "bitrate", "400" }, { "threads", "4" },
                                  { "bframes", "0" }, { "rc-lookahead", "0" } });
        p.p.i_timebase_num = 1;
        p.p.i_timebase_den = 1000;
        const oracle::Result r = oracle::encode_and_check(p, clip, check);
        ASSERT_TRUE(r.ok()) << "run " << run << ": " << r.error;
        const std::string stats = slurp(base);
        for (size_t at = stats.find("in:"); at != std::string::npos; at = stats.find("in:", at + 1))
        {
            int n = -1, dur = -1;
            ASSERT_EQ(sscanf(stats.c_str() + at, "in:%d out:%*d type:%*c dur:%d", &n, &dur), 2);
            ASSERT_TRUE(n >= 0 && n < frames);
            /* the last frame lasts as long as the one before it */
            const int k = n == frames - 1 ? n - 1 : n;
            EXPECT_EQ(dur, 2 * (pts[k + 1] - pts[k])) << "run " << run << ", frame " << n;
        }
        if (run == 0)
        {
            first_stats = stats;
            first_stream = r.stream;
        }
        EXPECT_EQ(stats, first_stats) << "run " << run;
        EXPECT_TRUE(r.stream == first_stream) << "run " << run << " wrote another stream";
    }
    remove_stats(base);
}

/* Two passes through the program with a v2 timecode file in milliseconds
 * with thirds of one: its automatic timebase is so fine that one frame
 * lasts over a million ticks, and the second pass must read the durations
 * the first wrote.  Both passes decode to their dumps in both decoders,
 * and the second lands within 10% of the target. */
TEST(RateControlTargets, TwoPassesWithATimecodeFileThroughTheProgram)
{
    SKIP_WITHOUT_ORACLE();
    SKIP_WITHOUT_MEDIA();
    const int frames = 40, target = 400;
    const oracle::Clip clip = oracle::natural_clip(oracle::Natural::Cockatoo, frames);
    ASSERT_FALSE(clip.empty());
    cli_test::TempDir dir;
    std::string y4m = "YUV4MPEG2 W" + std::to_string(clip.width) + " H" + std::to_string(clip.height) +
                      " F2997:125 Ip A1:1 C420jpeg\n";
    for (int i = 0; i < frames; i++)
        y4m.append("FRAME\n").append((const char *)clip.frame(i), clip.frame_size());
    cli_test::write_file(dir.file("clip.y4m"), y4m);
    std::string tc = "# timecode format v2\n0\n1\n21\n61\n";
    char line[32];
    for (int i = 4; i < frames; i++)
    {
        snprintf(line, sizeof(line), "%.3f\n", 94.367 + 40 * (i - 4));
        tc += line;
    }
    cli_test::write_file(dir.file("tc.txt"), tc);
    /* the stream lasts until the last timestamp plus the gap before it */
    const double seconds = (94.367 + 40 * (frames - 4)) / 1000;

    double rate[2] = {};
    for (int n = 1; n <= 2; n++)
    {
        const std::string what = "pass " + std::to_string(n);
        const cli_test::RunResult r = cli_test::run_ovra(
            dir, { "--no-progress", "--pass", std::to_string(n), "--stats", "st.log", "--bitrate", std::to_string(target),
                   "--tcfile-in", "tc.txt", "--dump-yuv", "rec.yuv", "-o", "out.264", "clip.y4m" });
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_NE(r.err.find("automatic timebase generation 1/13861000"), std::string::npos) << what << ": " << r.err;
        if (n == 1)
        {
            const std::string stats = cli_test::read_file(dir.file("st.log"));
            EXPECT_NE(stats.find(" dur:1108880 cpbdur:1108880 "), std::string::npos) << stats.substr(0, 2000);
            for (const auto &c : bit_counts(stats))
                EXPECT_GE(*std::min_element(c.begin(), c.end()), 0);
        }
        const std::string out = cli_test::read_file(dir.file("out.264"));
        const std::string dump = cli_test::read_file(dir.file("rec.yuv"));
        const oracle::Result check = oracle::check_stream(std::vector<uint8_t>(out.begin(), out.end()),
                                                          std::vector<uint8_t>(dump.begin(), dump.end()), clip);
        ASSERT_TRUE(check.ok()) << what << ": " << check.error;
        oracle::expect_reference_decoder_ran(check, what);
        rate[n - 1] = out.size() * 8 / seconds / 1000;
    }
    EXPECT_NEAR(rate[1], target, target * 0.10) << "first pass " << rate[0] << " kbit/s";
}

} // namespace

namespace {

/* The spatial share of direct predictions in the run summary, -1 without the line. */
double spatial_direct_share(const std::string &log)
{
    const size_t at = log.find("direct mvs  spatial:");
    double spatial = -1;
    if (at == std::string::npos || sscanf(log.c_str() + at, "direct mvs  spatial:%lf", &spatial) != 1)
        return -1;
    return spatial;
}

/* A second pass with automatic direct after a first pass that fixed the
 * mode has no decisions to read: it warns and scores the two modes itself,
 * as a single pass does, instead of coding temporal direct throughout. */
TEST(RateControlStats, SecondPassScoresDirectModesItself)
{
    if (!oracle::available())
        GTEST_SKIP() << "no decoder";
    const oracle::Clip clip = oracle::motion_clip(oracle::Motion::FastPan, 160, 96, 30);
    ASSERT_FALSE(clip.empty());
    Params single(oracle::Options{ { "bitrate", "150" }, { "direct", "auto" } });
    oracle::Result one = oracle::encode_and_check(single, clip);
    ASSERT_TRUE(one.ok()) << one.error;
    const double one_pass = spatial_direct_share(one.info);
    ASSERT_GT(one_pass, 0) << "the clip should make single-pass automatic direct choose spatial somewhere";

    const std::string base = tmp_base("direct2pass");
    remove_stats(base);
    oracle::Result first = pass(1, base, clip, { { "direct", "temporal" } });
    ASSERT_TRUE(first.ok()) << first.error;
    oracle::Result second = pass(2, base, clip, { { "direct", "auto" } });
    remove_stats(base);
    ASSERT_TRUE(second.ok()) << second.error;
    EXPECT_NE(second.log.find("direct=auto not used on the first pass"), std::string::npos) << second.log;
    /* temporal direct throughout would leave only the B frames that cannot
     * use it to spatial direct */
    EXPECT_GT(spatial_direct_share(second.info), one_pass / 2) << second.info;
}

} // namespace
