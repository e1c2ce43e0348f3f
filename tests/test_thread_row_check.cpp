/* test_thread_row_check.cpp: the frame-thread row check recodes a macroblock whose vector reaches unfinished rows as intra, and the stream still decodes to the dump */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/common.h"
#include "oracle.h"

namespace {

/* The vector limits keep every vector of a real encode inside the rows
 * the frame threads have finished, so the check never fires there.  The
 * test knob takes quarter pels off the check's limit alone: the search
 * still uses the whole range, and the check catches every macroblock with
 * a vector in the part taken off.  With --mvrange-thread 24 a frame
 * macroblock's limit is 96 quarter pels and a field macroblock's 48; a
 * cut of that much leaves the check a limit of 0, which any downward
 * vector exceeds. */
struct Case
{
    const char *name;
    oracle::Options opts;
    int cut;
};

TEST(FrameThreadRowCheck, RecoveredMacroblocksDecodeToTheDumpAndRepeat)
{
    SKIP_WITHOUT_ORACLE();
    /* without the camera clips, a zoom: its vectors point down as well as up */
    const oracle::Clip clip = oracle::natural_clip_or(oracle::Motion::Zoom, oracle::Natural::Ball, 8);

    /* the inter decisions after each kind of mode decision (none, RD,
     * QP-RD), both entropy coders, the transform flag that the trellis's
     * source transform reads, B macroblocks of both lists, the skips and
     * direct macroblocks decided before the end of the analysis (temporal
     * direct: a still or upward co-located vector gives a downward list-1
     * vector), and field macroblocks */
    const Case cases[] = {
        {"P only, limit 0", {{"threads", "2"}, {"bframes", "0"}}, 96},
        {"B frames, 2 refs, limit 8 pixels", {{"threads", "3"}, {"bframes", "3"}, {"ref", "2"}}, 64},
        {"CAVLC, subme 1, no RD", {{"threads", "2"}, {"no-cabac", ""}, {"subme", "1"}}, 96},
        {"QP-RD, trellis 2, psy", {{"threads", "4"}, {"subme", "10"}, {"trellis", "2"}, {"psy-rd", "1.0:0.5"}}, 96},
        {"trellis 1 and psy-trellis after RD",
         {{"threads", "2"}, {"subme", "7"}, {"trellis", "1"}, {"psy-rd", "1.0:0.3"}, {"bframes", "0"}}, 96},
        {"temporal direct", {{"threads", "2"}, {"bframes", "2"}, {"b-adapt", "0"}, {"direct", "temporal"}}, 96},
        {"tff, limit 0", {{"tff", ""}, {"threads", "2"}, {"bframes", "0"}}, 48},
        {"bff, B frames, limit 2 pixels", {{"bff", ""}, {"threads", "4"}, {"bframes", "2"}, {"no-deblock", ""}}, 40},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        oracle::Options opts = c.opts;
        opts.push_back({"mvrange-thread", "24"});
        const ovra_param_t p = oracle::params(opts);
        oracle::Check check;
        check.internal_errors_expected = true;
        const int cut = c.cut;
        check.on_open = [cut](ovra_encoder_t *h) {
            for (int i = 0; i < h->param.i_threads; i++)
                h->thread[i]->mb.i_mv_thread_test_cut = cut;
        };

        const oracle::Result first = oracle::encode_and_check_isolated(p, clip, check);
        ASSERT_TRUE(first.ok()) << first.error;
        oracle::expect_reference_decoder_ran(first);
        EXPECT_GT(first.internal_errors, 0) << "the check recovered no macroblock";
        EXPECT_GT(first.psnr_y, 28.0);
        /* the check compares with the row's limit, not with what the other
         * threads have finished by then */
        const oracle::Result again = oracle::encode_and_check_isolated(p, clip, check);
        ASSERT_TRUE(again.ok()) << again.error;
        EXPECT_EQ(again.internal_errors, first.internal_errors);
        EXPECT_TRUE(again.stream == first.stream) << "a second run wrote another stream";
    }
}

} // namespace
