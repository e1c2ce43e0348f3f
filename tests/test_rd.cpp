/*
 * Rate-distortion decisions and trellis quantisation end to end: every
 * combination of the sub-pel level (which sets the RD level), trellis and
 * psychovisual settings decodes exactly to the dump, with frame threads
 * and field coding too; and RD with trellis saves bits at equal quality.
 */
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "oracle.h"

namespace {

struct Case
{
    const char *name;
    oracle::Options opts;
};

TEST(RdOracle, EverySettingDecodesToTheDump)
{
    SKIP_WITHOUT_ORACLE();
    const oracle::Clip clip = oracle::motion_clip(oracle::Motion::Objects, 80, 48, 4);
    const oracle::Clip field_clip = oracle::motion_clip(oracle::Motion::SlowPan, 64, 64, 2);
    ASSERT_FALSE(clip.empty());
    const std::vector<Case> cases = {
        {"subme 5, trellis 2 (no RD: trellis only at the end)", {{"subme", "5"}, {"trellis", "2"}}},
        {"subme 6, trellis 0", {{"subme", "6"}, {"trellis", "0"}}},
        {"subme 6, trellis 2, psy off", {{"subme", "6"}, {"trellis", "2"}, {"psy-rd", "0:0"}}},
        {"subme 7, trellis 1", {{"subme", "7"}, {"trellis", "1"}}},
        {"subme 7, trellis 2, psy trellis", {{"subme", "7"}, {"trellis", "2"}, {"psy-rd", "1:0.5"}}},
        {"subme 8, trellis 2, no psy", {{"subme", "8"}, {"trellis", "2"}, {"no-psy", ""}}},
        {"subme 8, 4x4 transform only", {{"subme", "8"}, {"8x8dct", "0"}}},
        {"subme 9, trellis 2, strong psy", {{"subme", "9"}, {"trellis", "2"}, {"psy-rd", "2:1"}}},
        {"subme 9, trellis 1, qp 12", {{"subme", "9"}, {"trellis", "1"}, {"qp", "12"}}},
        {"subme 9, trellis 2, qp 45", {{"subme", "9"}, {"trellis", "2"}, {"qp", "45"}}},
        /* the QP search needs adaptive quantisation and trellis 2, and
         * constant QP has no adaptive quantisation */
        {"subme 10, crf, aq 1", {{"crf", "26"}, {"subme", "10"}, {"trellis", "2"}, {"aq-mode", "1"}}},
        {"subme 10, crf, aq 2, no psy",
         {{"crf", "30"}, {"subme", "10"}, {"trellis", "2"}, {"aq-mode", "2"}, {"psy-rd", "0:0"}}},
        {"subme 11, crf, aq 1, psy trellis, two frame threads",
         {{"crf", "24"}, {"subme", "11"}, {"trellis", "2"}, {"aq-mode", "1"}, {"psy-rd", "1:0.3"}, {"threads", "2"}}},
        {"subme 9, trellis 2, three frame threads", {{"subme", "9"}, {"trellis", "2"}, {"threads", "3"}}},
        {"subme 7, trellis 1, two frame threads", {{"subme", "7"}, {"trellis", "1"}, {"threads", "2"}}},
        /* every partition size refined by the RD cost of the partition */
        {"subme 9, all partitions, three references",
         {{"subme", "9"}, {"trellis", "2"}, {"partitions", "all"}, {"ref", "3"}}},
        {"subme 8, all partitions, 8x8 transform, psy",
         {{"subme", "8"}, {"trellis", "1"}, {"partitions", "all"}, {"8x8dct", "1"}, {"psy-rd", "1:0.2"}}},
        /* CAVLC counts bits with its own forms (and has no trellis) */
        {"CAVLC, subme 6", {{"subme", "6"}, {"no-cabac", ""}}},
        {"CAVLC, subme 9, psy", {{"subme", "9"}, {"no-cabac", ""}, {"psy-rd", "1.5:0"}}},
        {"CAVLC, subme 9, all partitions", {{"subme", "9"}, {"no-cabac", ""}, {"partitions", "all"}, {"ref", "2"}}},
        {"CAVLC, subme 8, no psy, qp 40, two frame threads",
         {{"subme", "8"}, {"no-cabac", ""}, {"no-psy", ""}, {"qp", "40"}, {"threads", "2"}}},
    };
    for (const Case &c : cases)
    {
        oracle::Options o = {{"qp", "28"}};
        o.insert(o.end(), c.opts.begin(), c.opts.end());
        oracle::Result r = oracle::encode_and_check(oracle::params(o), clip);
        EXPECT_TRUE(r.ok()) << c.name << ": " << r.error;
        EXPECT_EQ(r.log, "") << c.name;
        EXPECT_GT(r.psnr_y, 15.0) << c.name;
    }
    /* field macroblocks: field scans and field contexts in the trellis */
    for (const char *tr : {"1", "2"})
    {
        oracle::Result r = oracle::encode_and_check(
            oracle::params({{"qp", "26"}, {"subme", "9"}, {"trellis", tr}, {"tff", ""}, {"weightp", "0"}}), field_clip);
        EXPECT_TRUE(r.ok()) << "interlaced, trellis " << tr << ": " << r.error;
    }
}

/* Bytes at a PSNR, by linear interpolation of log bytes between the QPs
 * measured (points in order of falling PSNR). */
struct Curve
{
    std::vector<double> psnr, log_bytes;
    double log_bytes_at(double p) const
    {
        for (size_t i = 0; i + 1 < psnr.size(); i++)
            if (p <= psnr[i] && p >= psnr[i + 1])
            {
                const double t = (psnr[i] - p) / (psnr[i] - psnr[i + 1]);
                return log_bytes[i] + t * (log_bytes[i + 1] - log_bytes[i]);
            }
        return NAN;
    }
};

Curve measure(const oracle::Clip &clip, const oracle::Options &opts)
{
    Curve c;
    for (int qp = 22; qp <= 38; qp += 4)
    {
        oracle::Options o = {{"qp", std::to_string(qp)}};
        o.insert(o.end(), opts.begin(), opts.end());
        oracle::Result r = oracle::encode_and_check(oracle::params(o), clip);
        EXPECT_TRUE(r.ok()) << r.error;
        c.psnr.push_back(r.psnr);
        c.log_bytes.push_back(log((double)r.bytes));
    }
    return c;
}

TEST(RdOracle, RdAndTrellisSaveBitsAtEqualQuality)
{
    SKIP_WITHOUT_ORACLE();
    /* psychovisual optimisation trades PSNR for detail: off for a PSNR
     * comparison */
    const oracle::Clip clip = oracle::motion_clip(oracle::Motion::Zoom, 176, 144, 8);
    ASSERT_FALSE(clip.empty());
    const Curve base = measure(clip, {{"subme", "5"}, {"trellis", "0"}, {"psy-rd", "0:0"}});
    const Curve rd = measure(clip, {{"subme", "7"}, {"trellis", "1"}, {"psy-rd", "0:0"}});

    /* the average bit ratio over the PSNR range both curves cover */
    const double hi = std::min(base.psnr.front(), rd.psnr.front());
    const double lo = std::max(base.psnr.back(), rd.psnr.back());
    ASSERT_LT(lo, hi);
    double sum = 0;
    const int n = 16;
    for (int i = 0; i <= n; i++)
    {
        const double p = lo + (hi - lo) * i / n;
        sum += rd.log_bytes_at(p) - base.log_bytes_at(p);
    }
    const double saving = 1.0 - exp(sum / (n + 1));
    RecordProperty("bit_saving_percent", std::to_string(100 * saving));
    printf("RD and trellis: %.1f%% fewer bits at equal PSNR (%.1f..%.1f dB)\n", 100 * saving, lo, hi);
    EXPECT_GT(saving, 0.05);
}

} // namespace
