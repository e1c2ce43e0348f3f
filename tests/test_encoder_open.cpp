/*
 * Encoder open, headers, parameters, delayed frames and close through the
 * public interface, with every thread mode.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ovra.h"
#include "common/common.h"
#include "encoder/encoder.h"
#include "test_encoder_bitreader.h"

#ifdef HAVE_LAVF
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/log.h>
}
#endif

namespace {

/* Messages may come from several encoder threads at once. */
struct Log
{
    std::mutex lock;
    std::vector<std::string> lines;
    // The level is used as an index into names, so it must lie between 0 and 3. The message keeps
    // its own newline, which is why expected lines in the tests end in one.
    static void cb(void *p, int i_level, const char *fmt, va_list arg)
    {
        char buf[2048];
        vsnprintf(buf, sizeof(buf), fmt, arg);
        static const char *names[] = { "error", "warning", "info", "debug" };
        Log *log = static_cast<Log *>(p);
        std::lock_guard<std::mutex> g(log->lock);
        log->lines.push_back(std::string(names[i_level]) + ": " + buf);
    }
    // Compares whole lines, including the level in front and the newline at the end.
    bool has(const std::string &line) const
    {
        for (const std::string &l : lines)
            if (l == line)
                return true;
        return false;
    }
    bool has_prefix(const std::string &prefix) const
    {
        // Starting rfind at position 0 allows a match only at the beginning of the line, so the
        // rest is not searched.
        for (const std::string &l : lines)
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
};

// Base settings for the tests: one thread, constant quantiser and the debug log level, so that
// info lines are recorded too. The log is held by pointer and has to outlive the encoder opened
// with it.
ovra_param_t cqp_param(Log *log, int w = 320, int h = 240)
{
    ovra_param_t p;
    ovra_param_default(&p);
    p.i_width = w;
    p.i_height = h;
    p.i_threads = 1;
    p.rc.i_rc_method = OVRA_RC_CQP;
    p.rc.i_qp_constant = 26;
    p.p_log_callback = Log::cb;
    p.p_log_data = log;
    p.i_log_level = OVRA_LOG_DEBUG;
    return p;
}

// Joins the payloads unit by unit, without assuming that they are adjacent in memory; the headers
// test checks adjacency separately.
std::vector<uint8_t> concat(const ovra_nal_t *nal, int n)
{
    std::vector<uint8_t> out;
    for (int i = 0; i < n; i++)
        out.insert(out.end(), nal[i].p_payload, nal[i].p_payload + nal[i].i_payload);
    return out;
}

TEST(EncoderOpen, HeadersAreSpsPpsAndVersionSei)
{
    Log log;
    ovra_param_t p = cqp_param(&log, 1920, 1080);
    ovra_encoder_t *h = ovra_encoder_open(&p);
    ASSERT_TRUE(h);

    ovra_nal_t *nal = nullptr;
    int i_nal = 0;
    int size = ovra_encoder_headers(h, &nal, &i_nal);
    ASSERT_EQ(i_nal, 3);
    std::vector<uint8_t> bytes = concat(nal, i_nal);
    // The returned size is the sum of the payload sizes, start codes included.
    ASSERT_EQ((int)bytes.size(), size);
    /* back to back in one buffer */
    EXPECT_EQ(nal[1].p_payload, nal[0].p_payload + nal[0].i_payload);
    EXPECT_EQ(nal[2].p_payload, nal[1].p_payload + nal[1].i_payload);

    std::vector<ParsedNal> units = split_annexb(bytes.data(), bytes.size());
    ASSERT_EQ(units.size(), 3u);
    // In H.264, type 7 is a sequence parameter set, 8 a picture parameter set and 6 supplemental
    // information.
    EXPECT_EQ(units[0].type, 7);
    EXPECT_EQ(units[0].ref_idc, 3);
    // Annex B asks for the four-byte start code before parameter sets; the message after them can
    // do with three bytes.
    EXPECT_EQ(units[0].start_code, 4);
    EXPECT_EQ(units[1].type, 8);
    EXPECT_EQ(units[1].ref_idc, 3);
    EXPECT_EQ(units[1].start_code, 4);
    EXPECT_EQ(units[2].type, 6);
    // The standard requires a reference value of zero for supplemental information.
    EXPECT_EQ(units[2].ref_idc, 0);
    EXPECT_EQ(units[2].start_code, 3);

    ParsedSps sps = parse_sps(units[0].rbsp);
    EXPECT_TRUE(sps.trailing_ok);
    EXPECT_EQ(sps.profile, 100);
    EXPECT_EQ(sps.level, 40);
    // 1920 / 16 = 120 columns. 1080 is not a multiple of 16, so 68 rows are coded, which is 1088
    // lines.
    EXPECT_EQ(sps.mb_width, 120);
    EXPECT_EQ(sps.map_height, 68);
    // The 8 surplus lines are cropped in steps of two, because 4:2:0 chroma has half the lines: 8
    // / 2 = 4.
    EXPECT_EQ(sps.crop_bottom, 4);
    // The clock in the stream counts fields, two for each frame, so 50 ticks a second stand for 25
    // frames a second.
    EXPECT_EQ(sps.time_scale, 50u);
    EXPECT_EQ(sps.units_in_tick, 1u);

    EXPECT_TRUE(log.has("info: profile High, level 4.0\n"));
    EXPECT_TRUE(log.has_prefix("info: using cpu capabilities:"));

    /* the parameters read back are those of the encoder */
    ovra_param_t back;
    // The level was not set by this test, so reading 40 back shows that the values come from the
    // encoder and not from the caller's record.
    ovra_encoder_parameters(h, &back);
    EXPECT_EQ(back.i_level_idc, 40);
    EXPECT_EQ(back.rc.i_qp_min, 23);
    EXPECT_EQ(back.i_threads, 1);
    // Writing headers does not count as holding a frame.
    EXPECT_EQ(ovra_encoder_delayed_frames(h), 0);
    ovra_encoder_close(h);
}

#ifdef HAVE_LAVF
/* FFmpeg's syntax tracer reads every header element and fails on bad
 * syntax; its trace is kept to check a few values. */
std::mutex trace_lock;
// Filled by trace_cb and read by the test. The callback takes no lock itself; the test holds
// trace_lock for its whole loop.
std::string trace_text;
// Larger numbers are more verbose in FFmpeg, so everything beyond info is dropped. FFmpeg may log
// a line in pieces, hence plain appending.
void trace_cb(void *, int level, const char *fmt, va_list vl)
{
    if (level > AV_LOG_INFO)
        return;
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, vl);
    trace_text += buf;
}

TEST(EncoderOpen, HeadersPassFfmpegSyntaxReader)
{
    struct Case
    {
        int w, h, interlaced, sar_w, sar_h, cqm;
    };
    // The rows cover cropping without an aspect ratio, interlaced coding with the JVT matrices,
    // and a size that needs no cropping, as 352 and 288 are multiples of 16.
    const Case cases[] = {
        { 1920, 1080, 0, 0, 0, OVRA_CQM_FLAT },
        { 720, 576, 1, 16, 11, OVRA_CQM_JVT },
        { 352, 288, 0, 4, 3, OVRA_CQM_FLAT },
    };
    std::lock_guard<std::mutex> g(trace_lock);
    for (const Case &c : cases)
    {
        Log log;
        ovra_param_t p = cqp_param(&log, c.w, c.h);
        p.b_interlaced = c.interlaced;
        p.vui.i_sar_width = c.sar_w;
        p.vui.i_sar_height = c.sar_h;
        p.i_cqm_preset = c.cqm;
        ovra_encoder_t *h = ovra_encoder_open(&p);
        ASSERT_TRUE(h);
        ovra_nal_t *nal;
        int i_nal;
        int size = ovra_encoder_headers(h, &nal, &i_nal);
        ASSERT_GT(size, 0);

        // This filter passes packets through and logs each syntax element that it reads from their
        // headers.
        const AVBitStreamFilter *f = av_bsf_get_by_name("trace_headers");
        ASSERT_TRUE(f);
        AVBSFContext *bsf = nullptr;
        ASSERT_EQ(av_bsf_alloc(f, &bsf), 0);
        // The codec id selects the syntax to parse and has to be set before the filter is
        // initialised.
        bsf->par_in->codec_id = AV_CODEC_ID_H264;
        ASSERT_EQ(av_bsf_init(bsf), 0);
        AVPacket *pkt = av_packet_alloc();
        ASSERT_EQ(av_new_packet(pkt, size), 0);
        // One copy from the first payload takes all three units, as they lie back to back.
        memcpy(pkt->data, nal[0].p_payload, size);

        trace_text.clear();
        av_log_set_level(AV_LOG_INFO);
        // The log callback is global to the process. It is replaced only around the filter calls
        // and put back before the checks, so an early return from a later ASSERT cannot leave it
        // in place.
        av_log_set_callback(trace_cb);
        int ret = av_bsf_send_packet(bsf, pkt);
        // Receiving is tried only after a successful send, so ret keeps the first error.
        if (!ret)
            ret = av_bsf_receive_packet(bsf, pkt);
        av_log_set_callback(av_log_default_callback);
        EXPECT_EQ(ret, 0) << trace_text;
        // Proves that a trace was captured at all; the search for errors below would also succeed
        // on an empty text.
        EXPECT_NE(trace_text.find("pic_width_in_mbs_minus1"), std::string::npos);
        // Leaving out the first letter matches both Error and error.
        EXPECT_EQ(trace_text.find("rror"), std::string::npos) << trace_text;
        av_packet_free(&pkt);
        av_bsf_free(&bsf);
        ovra_encoder_close(h);
    }
}
#endif

TEST(EncoderOpen, AspectRatioIsReducedAndTimebaseFollowsDtsCompression)
{
    struct Case
    {
        int sar_w, sar_h, want_w, want_h;
    };
    // The first ratio is divided by its common factor of 1000000. 100000 and 70001 share no factor
    // and the sequence header has only 16 bits for each number, so a near ratio is expected: 10 /
    // 7 = 1.42857 against 1.42855. A zero width means no ratio, and the pair stays as given.
    const Case cases[] = { { 4000000, 3000000, 4, 3 }, { 100000, 70001, 10, 7 }, { 0, 5, 0, 5 } };
    for (const Case &c : cases)
    {
        Log log;
        ovra_param_t p = cqp_param(&log);
        p.vui.i_sar_width = c.sar_w;
        p.vui.i_sar_height = c.sar_h;
        ovra_encoder_t *h = ovra_encoder_open(&p);
        ASSERT_TRUE(h);
        ovra_param_t back;
        ovra_encoder_parameters(h, &back);
        EXPECT_EQ(back.vui.i_sar_width, c.want_w);
        EXPECT_EQ(back.vui.i_sar_height, c.want_h);
        // The log line is expected only where a ratio is really in use.
        if (c.want_w)
        {
            EXPECT_TRUE(log.has("info: using SAR=" + std::to_string(c.want_w) + "/" + std::to_string(c.want_h) + "\n"));
        }
        ovra_encoder_close(h);
    }

    struct Dts
    {
        int bframes, pyramid, want_den;
    };
    // The denominator 25 is multiplied by the reordering depth plus one: 25 without B-frames, 50
    // with B-frames that are not references, 75 with either kind of pyramid.
    const Dts dts[] = { { 0, 0, 25 }, { 1, 0, 50 }, { 3, OVRA_B_PYRAMID_NORMAL, 75 }, { 3, OVRA_B_PYRAMID_STRICT, 75 } };
    for (const Dts &d : dts)
    {
        Log log;
        ovra_param_t p = cqp_param(&log);
        p.b_dts_compress = 1;
        p.i_bframes = d.bframes;
        // The pyramid is what adds the second step of delay in the last two rows, not the number
        // of B-frames.
        p.i_b_pyramid = d.pyramid;
        p.i_timebase_num = 1;
        p.i_timebase_den = 25;
        ovra_encoder_t *h = ovra_encoder_open(&p);
        ASSERT_TRUE(h);
        ovra_param_t back;
        ovra_encoder_parameters(h, &back);
        EXPECT_EQ(back.i_timebase_num, 1);
        EXPECT_EQ(back.i_timebase_den, d.want_den) << d.bframes << " b-frames";
        ovra_encoder_close(h);
    }
}

TEST(EncoderOpen, DumpFileMustBeAWritableRegularFile)
{
    char dir[] = "/tmp/ovra_dump_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string file = std::string(dir) + "/recon.yuv";
    {
        FILE *f = fopen(file.c_str(), "wb");
        ASSERT_TRUE(f);
        // Gives the file a size other than zero, so that the check at the end can tell whether
        // open emptied it.
        fputs("old contents", f);
        fclose(f);
    }
    struct Case
    {
        std::string path;
        bool ok;
        std::string message;
    };
    // Only the first path can be opened for the dump. The others are a directory, a device and a
    // file in a directory that does not exist; the messages distinguish a wrong kind of file from
    // one that cannot be written.
    const Case cases[] = {
        { file, true, "" },
        { dir, false, "error: dump_yuv: incompatible with non-regular file " + std::string(dir) + "\n" },
        { "/dev/null", false, "error: dump_yuv: incompatible with non-regular file /dev/null\n" },
        { std::string(dir) + "/missing/recon.yuv", false,
          "error: dump_yuv: can't write to " + std::string(dir) + "/missing/recon.yuv\n" },
    };
    for (const Case &c : cases)
    {
        Log log;
        ovra_param_t p = cqp_param(&log);
        // The parameter is a pointer to non-const characters, so it gets a local copy that
        // outlives the encoder.
        std::string path = c.path;
        p.psz_dump_yuv = path.data();
        ovra_encoder_t *h = ovra_encoder_open(&p);
        // The double negation turns the pointer into a bool that can be compared with the expected
        // result.
        EXPECT_EQ(!!h, c.ok) << c.path;
        if (!c.ok)
        {
            EXPECT_TRUE(log.has(c.message)) << c.path;
        }
        if (h)
            ovra_encoder_close(h);
    }
    // No frame was encoded in the successful case, so the size must be exactly zero.
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "open empties the dump file";
    unlink(file.c_str());
    // Removing a directory works only when it is empty, hence the file goes first.
    rmdir(dir);
}

TEST(EncoderOpen, FailsForWhatCannotBeCorrected)
{
    struct Case
    {
        const char *name;
        // Lambdas that capture nothing convert to this plain function pointer, so each row can
        // carry its own change to the base settings.
        void (*set)(ovra_param_t &);
        // Null where the exact wording is not checked; some error line is still required for those
        // rows.
        const char *message;
    };
    // Each row spoils one setting. The size message shows 0x240 because only the width is cleared
    // and 240 is the default height of cqp_param.
    const Case cases[] = {
        { "size", [](ovra_param_t &p) { p.i_width = 0; }, "error: invalid width x height (0x240)\n" },
        { "level", [](ovra_param_t &p) { p.i_level_idc = 7; }, "error: invalid level_idc: 7\n" },
        { "custom list with a zero", [](ovra_param_t &p) { p.i_cqm_preset = OVRA_CQM_CUSTOM; p.cqm_8py[5] = 0; }, nullptr },
        { "unreadable matrix file", [](ovra_param_t &p) { p.psz_cqm_file = (char *)"/nonexistent/cqm.txt"; }, nullptr },
    };
    for (const Case &c : cases)
    {
        Log log;
        ovra_param_t p = cqp_param(&log);
        c.set(p);
        ovra_encoder_t *h = ovra_encoder_open(&p);
        EXPECT_FALSE(h) << c.name;
        // Reached only when the expectation above failed; it keeps an encoder opened by mistake
        // from leaking.
        if (h)
            ovra_encoder_close(h);
        if (c.message)
        {
            EXPECT_TRUE(log.has(c.message)) << c.name;
        }
        EXPECT_TRUE(log.has_prefix("error: ")) << c.name;
    }
}

TEST(EncoderOpen, CallerParamFreeIsCalledOnceWithItsRecord)
{
    // Static, because the callback is a plain function pointer and its lambda cannot capture
    // locals.
    static int calls;
    static ovra_param_t *freed;
    // Reset by hand, since statics keep their value when the test is repeated in one process.
    calls = 0;
    Log log;
    ovra_param_t p = cqp_param(&log);
    p.param_free = [](void *rec) {
        calls++;
        freed = (ovra_param_t *)rec;
    };
    ovra_encoder_t *h = ovra_encoder_open(&p);
    ASSERT_TRUE(h);
    // Checked right after open: the record is handed back there already, and it is the caller's
    // own p, not the encoder's copy.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(freed, &p);
    ovra_encoder_close(h);
}

TEST(EncoderOpen, ReconfigureRefusesASwitchToExhaustiveSearch)
{
    Log log;
    ovra_param_t p = cqp_param(&log);
    p.analyse.i_me = OVRA_ME_HEX;
    ovra_encoder_t *h = ovra_encoder_open(&p);
    ASSERT_TRUE(h);
    ovra_param_t next;
    // Starting from the encoder's own parameters means that only the three fields set below ask
    // for a change.
    ovra_encoder_parameters(h, &next);
    next.analyse.i_me = OVRA_ME_TESA;
    next.i_frameref = 5;
    next.analyse.i_subme = 3;
    // The refusal is silent: the call returns 0 and the other two changes still take effect. The
    // second call shows that asking again gives the same result.
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(ovra_encoder_reconfig(h, &next), 0);
    ovra_param_t back;
    ovra_encoder_parameters(h, &back);
    EXPECT_EQ(back.analyse.i_me, OVRA_ME_HEX);
    EXPECT_EQ(back.i_frameref, 5);
    EXPECT_EQ(back.analyse.i_subme, 3);
    ovra_encoder_close(h);
}

TEST(EncoderOpen, CpuWordZeroIsNamedNone)
{
    Log log;
    ovra_param_t p = cqp_param(&log);
    // An empty capability word must be printed as a word of its own and not as an empty list.
    p.cpu = 0;
    ovra_encoder_t *h = ovra_encoder_open(&p);
    ASSERT_TRUE(h);
    EXPECT_TRUE(log.has("info: using cpu capabilities: none!\n"));
    ovra_encoder_close(h);
}

/* ---- run statistics ------------------------------------------------------- */

TEST(EncoderClose, ARunWithoutFramesPrintsNoFrameStatistics)
{
    Log log;
    ovra_param_t p = cqp_param(&log);
    ovra_encoder_t *h = ovra_encoder_open(&p);
    ASSERT_TRUE(h);
    // Drops the lines printed by open, so that the loop below sees only those from close.
    log.lines.clear();
    ovra_encoder_close(h);
    for (const std::string &l : log.lines)
    {
        EXPECT_EQ(l.find("frame "), std::string::npos) << l;
        EXPECT_EQ(l.find("kb/s"), std::string::npos) << l;
    }
}

/* The statistics of a run as close prints them, from a run record filled
 * in by hand; with DTS compression the timestamps are in a finer timebase
 * and the bit rate stays the same. */
std::vector<std::string> closing_lines(int b_dts_compress)
{
    Log log;
    ovra_param_t p = cqp_param(&log);
    p.i_bframes = 2;
    p.i_b_pyramid = OVRA_B_PYRAMID_NONE;
    p.b_dts_compress = b_dts_compress;
    p.i_frameref = 2;
    ovra_encoder_t *h = ovra_encoder_open(&p);
    EXPECT_TRUE(h);
    if (!h)
        return {};
    // Writes straight into the encoder's internal record, from which close works out its averages
    // and percentages.
    ovra_run_stats_t *rs = &h->stats.run_stats;
    const int I = OVRA_SLICE_TYPE_I, P = OVRA_SLICE_TYPE_P, B = OVRA_SLICE_TYPE_B;
    rs->i_frame_count[I] = 1;
    rs->i_frame_count[P] = 2;
    rs->i_frame_count[B] = 3;
    // Sizes are sums over the frames of a type: 2000 / 2 = 1000 bytes for P, and 1000 / 3 is
    // printed as 333 for B.
    rs->i_frame_size[I] = 3000;
    rs->i_frame_size[P] = 2000;
    rs->i_frame_size[B] = 1000;
    // Quantisers are sums as well: 20 / 1 = 20, 46 / 2 = 23 and 84 / 3 = 28.
    rs->f_frame_qp[I] = 20;
    rs->f_frame_qp[P] = 46;
    rs->f_frame_qp[B] = 84;
    // The index is the number of B-frames before an anchor, and each run is weighted by its length
    // plus the anchor. Runs of 0 and 2 cover 1 and 3 frames, hence 25% and 75% of 4.
    rs->i_bframe_runs[0] = 1;
    rs->i_bframe_runs[2] = 1;
    /* 300 macroblocks a frame */
    rs->i_mb_count[I][OVRA_MB_I_16X16] = 150;
    rs->i_mb_count[I][OVRA_MB_I_4X4] = 150;
    // Two P-frames have 600 macroblocks, so 300 skipped ones are 50%. The 900 of the three
    // B-frames are all skipped, which gives 100%.
    rs->i_mb_count[P][OVRA_MB_P_SKIP] = 300;
    rs->i_mb_count[P][OVRA_MB_P_L0] = 300;
    // Partitions are counted in quarters of a macroblock: 1200 / 4 = 300 macroblocks, or 50% of
    // the 600 in P-frames.
    rs->i_mb_partition[P][OVRA_PART_16X16] = 4 * 300;
    rs->i_mb_count[B][OVRA_MB_B_SKIP] = 900;
    // Shares of the references used: 300 and 100 of 400 are 75% and 25%.
    rs->i_mb_count_ref[P][0][0] = 300;
    rs->i_mb_count_ref[P][0][1] = 100;
    rs->i_mb_cbp[0] = 600;
    /* six frames of 1/25 s: the largest timestamps seen were 4 and 5 */
    const int m = b_dts_compress ? 2 : 1;
    // The last frame is taken to last as long as the gap before it, so the run covers 5 + (5 - 4)
    // = 6 frames, or 0.24 s. 6000 bytes are 48000 bits, which makes 200 kb/s. The same two values
    // are stored for both settings although the denominator doubles with compression, so close has
    // to allow for the multiplier.
    h->frames.i_max_pts = 5;
    h->frames.i_prev_max_pts = 4;
    EXPECT_EQ(h->param.i_timebase_den, 25 * m);
    // Only what close prints is returned, in the order it is printed.
    log.lines.clear();
    ovra_encoder_close(h);
    return log.lines;
}

TEST(EncoderClose, RunStatisticsLines)
{
    std::vector<std::string> lines = closing_lines(0);
    const std::vector<std::string> want = {
        "info: frame I:1     Avg QP:20.00  size:  3000\n",
        "info: frame P:2     Avg QP:23.00  size:  1000\n",
        "info: frame B:3     Avg QP:28.00  size:   333\n",
        "info: consecutive B-frames: 25.0%  0.0% 75.0%\n",
        "info: mb I  I16..4: 50.0%  0.0% 50.0%\n",
        "info: mb P  I16..4:  0.0%  0.0%  0.0%  P16..4: 50.0%  0.0%  0.0%  0.0%  0.0%    skip:50.0%\n",
        "info: mb B  I16..4:  0.0%  0.0%  0.0%  B16..8:  0.0%  0.0%  0.0%  direct: 0.0%  skip:100.0%  L0: 0.0% L1: 0.0% BI: 0.0%\n",
        "info: 8x8 transform intra:0.0%\n",
        /* 600 coded 8x8 blocks of 300 intra macroblocks */
        "info: coded y,uvDC,uvAC intra: 50.0% 0.0% 0.0% inter: 0.0% 0.0% 0.0%\n",
        "info: Weighted P-Frames: Y:0.0%\n",
        "info: ref P L0: 75.0% 25.0%\n",
        /* 6000 bytes in (2 * 5 - 4) / 25 s */
        "info: kb/s:200.00\n",
    };
    // Comparing the whole list also fixes the order of the lines and rules out extra ones.
    EXPECT_EQ(lines, want);
    EXPECT_EQ(closing_lines(1), want) << "the same with DTS compression";
}

/* ---- threads -------------------------------------------------------------- */

struct ThreadMode
{
    // Names the mode in failure messages; the other fields are copied into the parameters of each
    // open.
    const char *name;
    int threads, sliced, sync_lookahead;
};
// Shared by three tests below. A nonzero last column turns the lookahead thread on; sliced threads
// split one picture instead of working on several.
const ThreadMode thread_modes[] = {
    { "single", 1, 0, 0 },
    { "2 frame threads", 2, 0, 0 },
    { "4 frame threads with lookahead thread", 4, 0, -1 },
    { "8 frame threads with lookahead thread", 8, 0, -1 },
    { "4 slice threads", 4, 1, 0 },
};

TEST(ThreadEncoderOpen, OpenFlushAndCloseInEveryThreadMode)
{
    for (const ThreadMode &m : thread_modes)
    {
        Log log;
        ovra_param_t p = cqp_param(&log, 640, 480);
        p.i_threads = m.threads;
        p.b_sliced_threads = m.sliced;
        p.i_sync_lookahead = m.sync_lookahead;
        ovra_encoder_t *h = ovra_encoder_open(&p);
        ASSERT_TRUE(h) << m.name;
        ovra_param_t back;
        ovra_encoder_parameters(h, &back);
        // The picture is large enough for each thread count in the table, so the count must come
        // back without being reduced.
        EXPECT_EQ(back.i_threads, m.threads) << m.name;
        // Compares only whether lookahead is on, because the exact length that the encoder settles
        // on may differ from the requested value.
        EXPECT_EQ(back.i_sync_lookahead != 0, m.sync_lookahead != 0) << m.name;

        /* an encoder that never received a picture flushes at once */
        ovra_nal_t *nal = nullptr;
        // This and the type 99 below are values a flush would not produce, so the zeros checked
        // afterwards prove that the call wrote them.
        int i_nal = -1;
        ovra_picture_t out;
        memset(&out, 0, sizeof(out));
        out.i_type = 99;
        EXPECT_EQ(ovra_encoder_encode(h, &nal, &i_nal, nullptr, &out), 0) << m.name;
        EXPECT_EQ(i_nal, 0);
        EXPECT_EQ(out.i_type, 0);
        EXPECT_EQ(ovra_encoder_delayed_frames(h), 0) << m.name;
        ovra_encoder_close(h);
    }
}

TEST(ThreadEncoderOpen, CloseWhileTheLookaheadHoldsFramesDropsThem)
{
    Log log;
    ovra_param_t p = cqp_param(&log, 160, 96);
    p.i_threads = 4;
    // More frames of lookahead than the 8 pictures sent below, so the lookahead still holds work
    // when close is called.
    p.i_sync_lookahead = 10;
    ovra_encoder_t *h = ovra_encoder_open(&p);
    ASSERT_TRUE(h);
    ovra_picture_t pic;
    ASSERT_EQ(ovra_picture_alloc(&pic, OVRA_CSP_I420, 160, 96), 0);
    // One fill for the whole picture: it relies on the three planes lying one after another, 160 *
    // 96 * 3 / 2 = 23040 bytes.
    memset(pic.img.plane[0], 128, 160 * 96 * 3 / 2);
    ovra_picture_t out;
    ovra_nal_t *nal;
    int i_nal;
    /* the pipeline is still filling: nothing comes out */
    for (int i = 0; i < 8; i++)
    {
        pic.i_pts = i;
        // A return of 0 with type 0 means that the picture was accepted but nothing was ready.
        EXPECT_EQ(ovra_encoder_encode(h, &nal, &i_nal, &pic, &out), 0);
        EXPECT_EQ(out.i_type, 0);
    }
    // All eight pictures are counted as delayed. Close is then called without draining, so it has
    // to stop the threads and give up the frames itself.
    EXPECT_EQ(ovra_encoder_delayed_frames(h), 8);
    ovra_encoder_close(h);
    ovra_picture_clean(&pic);
}

TEST(ThreadEncoderOpen, EncodingAndClosingInEveryModeJoinsEveryThread)
{
    /* whether the frames can be coded or fail, no thread is left behind */
    for (const ThreadMode &m : thread_modes)
    {
        Log log;
        ovra_param_t p = cqp_param(&log, 96, 96);
        p.i_threads = m.threads;
        p.b_sliced_threads = m.sliced;
        p.i_sync_lookahead = m.sync_lookahead;
        p.i_log_level = OVRA_LOG_WARNING;
        ovra_encoder_t *h = ovra_encoder_open(&p);
        ASSERT_TRUE(h) << m.name;
        ovra_picture_t pic, out;
        ASSERT_EQ(ovra_picture_alloc(&pic, OVRA_CSP_I420, 96, 96), 0);
        memset(pic.img.plane[0], 100, 96 * 96 * 3 / 2);
        ovra_nal_t *nal;
        int i_nal;
        int i_failed = 0;
        for (int i = 0; i < 12; i++)
        {
            pic.i_pts = i;
            // The comparison adds 1 for each failed call, and the loop goes on after a failure so
            // that close meets the encoder in that state as well.
            i_failed += ovra_encoder_encode(h, &nal, &i_nal, &pic, &out) < 0;
        }
        // The limit of 40 calls ends the drain even if failing calls leave the delayed count above
        // zero.
        for (int i = 0; i < 40 && ovra_encoder_delayed_frames(h); i++)
            i_failed += ovra_encoder_encode(h, &nal, &i_nal, nullptr, &out) < 0;
        // Failing is allowed here, but not without an error line in the log.
        if (i_failed)
        {
            EXPECT_TRUE(log.has_prefix("error: ")) << m.name << ": a failure says why";
        }
        // Reached whether frames failed or not; a thread that cannot be joined would show as a
        // test that does not end.
        ovra_encoder_close(h);
        ovra_picture_clean(&pic);
    }
}

TEST(ThreadEncoderOpen, FailedOpenAfterTheLookaheadThreadStartedStopsIt)
{
    char dir[] = "/tmp/ovra_dump_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // Repeated because a fault in stopping threads depends on timing. The log belongs to one
    // round, so a thread left running could call back into a destroyed object.
    for (int i = 0; i < 20; i++)
    {
        Log log;
        ovra_param_t p = cqp_param(&log);
        p.i_threads = 4;
        /* the dump check comes after the lookahead thread has started */
        p.psz_dump_yuv = dir;
        // No encoder is returned, so the caller has nothing to close and open has to stop its own
        // threads on this path.
        EXPECT_FALSE(ovra_encoder_open(&p));
        EXPECT_TRUE(log.has_prefix("error: dump_yuv: incompatible with non-regular file"));
    }
    rmdir(dir);
}

TEST(ThreadEncoderOpen, ManyShortOpensAndClosesNeverHang)
{
    for (int i = 0; i < 60; i++)
    {
        // Sixty rounds visit each of the five modes twelve times.
        const ThreadMode &m = thread_modes[i % (sizeof(thread_modes) / sizeof(thread_modes[0]))];
        Log log;
        ovra_param_t p = cqp_param(&log, 64, 64);
        p.i_threads = m.threads;
        p.b_sliced_threads = m.sliced;
        p.i_sync_lookahead = m.sync_lookahead;
        ovra_encoder_t *h = ovra_encoder_open(&p);
        ASSERT_TRUE(h);
        // Odd rounds flush before closing and even ones close at once. As the number of modes is
        // odd, each mode meets both cases in turn.
        if (i % 2)
        {
            ovra_nal_t *nal;
            int i_nal;
            ovra_picture_t out;
            EXPECT_EQ(ovra_encoder_encode(h, &nal, &i_nal, nullptr, &out), 0);
        }
        ovra_encoder_close(h);
    }
}

} // namespace
