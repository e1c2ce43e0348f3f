/*
 * The lookahead: frames queued in input order leave in decided groups in
 * coding order, on the calling thread or through the lookahead thread's
 * bounded lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "ovra.h"
#include "common/common.h"
#include "encoder/lookahead.h"

namespace {

struct Lookahead
{
    ovra_encoder_t *h;

    Lookahead(int i_threads, int i_keyint, int i_bframes, int i_pyramid)
    {
        ovra_param_t p;
        ovra_param_default(&p);
        p.i_width = 64;
        p.i_height = 64;
        p.i_threads = i_threads;
        p.i_keyint = i_keyint;
        p.i_bframes = i_bframes;
        p.i_b_pyramid = i_pyramid;
        /* the frames carry no pictures: no analysis, the walk decides */
        p.i_b_adapt = OVRA_B_ADAPT_NONE;
        p.i_scenecut = 0;
        p.rc.i_rc_method = OVRA_RC_CQP;
        p.rc.i_qp_constant = 26;
        p.i_log_level = OVRA_LOG_ERROR;
        h = ovra_encoder_open(&p);
    }
    ~Lookahead() { ovra_encoder_close(h); }

    void push(int i_input, int i_type)
    {
        ovra_lookahead_pool_lock(h);
        ovra_frame_t *f = ovra_frame_get_free(h, OVRA_FRAME_INPUT);
        ovra_lookahead_pool_unlock(h);
        ASSERT_TRUE(f);
        f->i_input_number = i_input;
        f->i_type = i_type;
        f->i_pts = f->i_coded_pts = 100 + i_input;
        f->i_pic_struct = 1;
        f->b_keyframe = 0;
        f->i_b_before = 0;
        ovra_lookahead_push_frame(h, f);
    }

    /* the next group as (input number, type, coded pts) */
    struct Out
    {
        int input, type;
        int64_t coded_pts;
        int coded_number;
        bool operator==(const Out &o) const
        {
            return input == o.input && type == o.type && coded_pts == o.coded_pts && coded_number == o.coded_number;
        }
    };
    std::vector<Out> pull()
    {
        std::vector<Out> group;
        ovra_lookahead_pull_frames(h);
        while (h->frames.current[0])
        {
            ovra_frame_t *f = ovra_frame_list_take_first(h->frames.current);
            group.push_back({ f->i_input_number, f->i_type, f->i_coded_pts, f->i_coded_number });
            ovra_lookahead_pool_lock(h);
            ovra_frame_release(h, f);
            ovra_lookahead_pool_unlock(h);
        }
        return group;
    }
};

std::ostream &operator<<(std::ostream &os, const Lookahead::Out &o)
{
    return os << "{in " << o.input << " type " << o.type << " pts " << o.coded_pts << " #" << o.coded_number << "}";
}

const int A = OVRA_TYPE_AUTO, IDR = OVRA_TYPE_IDR, I = OVRA_TYPE_I, P = OVRA_TYPE_P, B = OVRA_TYPE_B,
          BREF = OVRA_TYPE_BREF;

/* Forced B-frames at 1 and 2, keyframe interval 4: the undecided frame 3
 * would join them as a B-frame, but the interval makes frame 4 an IDR frame,
 * so frame 3 becomes the P anchor of the group; the last frame has nothing
 * after it and becomes P.  The group of the B-frames leaves with its anchor
 * first, each frame carrying the timestamp of its coding slot. */
const std::vector<std::vector<Lookahead::Out>> expected_groups = {
    { { 0, IDR, 100, 0 } },
    { { 3, P, 101, 1 }, { 1, B, 102, 2 }, { 2, B, 103, 3 } },
    { { 4, IDR, 104, 4 } },
    { { 5, P, 105, 5 } },
};
const int forced_types[6] = { A, B, B, A, A, A };

TEST(Lookahead, DecidesOneGroupPerPullOnTheCallingThread)
{
    Lookahead la(1, 4, 3, OVRA_B_PYRAMID_NONE);
    ASSERT_TRUE(la.h);
    for (int i = 0; i < 6; i++)
        la.push(i, forced_types[i]);
    for (const auto &want : expected_groups)
        EXPECT_EQ(la.pull(), want);
    EXPECT_TRUE(la.pull().empty());
    EXPECT_TRUE(ovra_lookahead_is_empty(la.h));
}

TEST(ThreadLookahead, TheLookaheadThreadHandsOnTheSameGroups)
{
    Lookahead la(4, 4, 3, OVRA_B_PYRAMID_NONE);
    ASSERT_TRUE(la.h);
    ASSERT_TRUE(la.h->param.i_sync_lookahead);
    for (int i = 0; i < 6; i++)
        la.push(i, forced_types[i]);
    ovra_lookahead_request_exit(la.h);
    for (const auto &want : expected_groups)
        EXPECT_EQ(la.pull(), want);
    EXPECT_TRUE(la.pull().empty());
    EXPECT_TRUE(ovra_lookahead_is_empty(la.h));
}

TEST(Lookahead, PyramidGroupPromotesTheMiddleFrame)
{
    Lookahead la(1, 250, 3, OVRA_B_PYRAMID_NORMAL);
    ASSERT_TRUE(la.h);
    const int types[5] = { A, B, B, B, P };
    for (int i = 0; i < 5; i++)
        la.push(i, types[i]);
    EXPECT_EQ(la.pull(), (std::vector<Lookahead::Out>{ { 0, IDR, 100, 0 } }));
    /* anchor, the B-reference, then the other B-frames in display order */
    EXPECT_EQ(la.pull(), (std::vector<Lookahead::Out>{
                             { 4, P, 101, 1 }, { 2, BREF, 102, 2 }, { 1, B, 103, 3 }, { 3, B, 104, 4 } }));
}

TEST(Lookahead, ForcedBFramesBeyondTheLimitBecomeP)
{
    Lookahead la(1, 250, 1, OVRA_B_PYRAMID_NONE);
    ASSERT_TRUE(la.h);
    const int types[4] = { I, B, B, B };
    for (int i = 0; i < 4; i++)
        la.push(i, types[i]);
    /* the stream starts with an IDR frame, whatever was forced at 0 */
    EXPECT_EQ(la.pull(), (std::vector<Lookahead::Out>{ { 0, IDR, 100, 0 } }));
    EXPECT_EQ(la.pull(), (std::vector<Lookahead::Out>{ { 2, P, 101, 1 }, { 1, B, 102, 2 } }));
    EXPECT_EQ(la.pull(), (std::vector<Lookahead::Out>{ { 3, P, 103, 3 } }));
}

TEST(Lookahead, AForcedNonIdrFirstFrameBecomesTheOnlyIdr)
{
    /* the frames after it are decided against it, not against a keyframe
     * that never was: none of them becomes a second IDR */
    for (int i_bframes : { 0, 2 })
        for (int i_first : { P, I, B, BREF })
        {
            SCOPED_TRACE(testing::Message() << "frame 0 forced to " << i_first << ", bframes " << i_bframes);
            Lookahead la(1, 250, i_bframes, OVRA_B_PYRAMID_NONE);
            ASSERT_TRUE(la.h);
            /* no more than the input list holds: a push would wait */
            const int n = i_bframes + 3;
            for (int i = 0; i < n; i++)
                la.push(i, i ? A : i_first);
            std::vector<Lookahead::Out> out;
            for (int pulls = 0; (int)out.size() < n && pulls < n; pulls++)
            {
                auto g = la.pull();
                out.insert(out.end(), g.begin(), g.end());
            }
            ASSERT_EQ((int)out.size(), n);
            EXPECT_EQ(out[0].input, 0);
            EXPECT_EQ(out[0].type, IDR);
            for (int k = 1; k < n; k++)
                EXPECT_TRUE(out[k].type == P || out[k].type == B) << out[k];
        }
}

TEST(Lookahead, WithAKeyframeIntervalOfOneForcedInterFramesBecomeIdr)
{
    /* no frame is kept as a reference: a P or B frame would predict from
     * nothing; a forced I frame needs no reference and stays I */
    Lookahead la(1, 1, 0, OVRA_B_PYRAMID_NONE);
    ASSERT_TRUE(la.h);
    const int types[3] = { A, P, I };
    for (int i = 0; i < 3; i++)
        la.push(i, types[i]);
    EXPECT_EQ(la.pull(), (std::vector<Lookahead::Out>{ { 0, IDR, 100, 0 } }));
    EXPECT_EQ(la.pull(), (std::vector<Lookahead::Out>{ { 1, IDR, 101, 1 } }));
    EXPECT_EQ(la.pull(), (std::vector<Lookahead::Out>{ { 2, I, 102, 2 } }));
    la.push(3, B);
    EXPECT_EQ(la.pull(), (std::vector<Lookahead::Out>{ { 3, IDR, 103, 3 } }));
}

TEST(ThreadLookahead, PushingAndPullingFromTwoThreadsLosesNothing)
{
    Lookahead la(4, 1000, 3, OVRA_B_PYRAMID_NONE);
    ASSERT_TRUE(la.h);
    /* as encode does, never more frames in flight than the pipeline holds */
    const int limit = la.h->frames.i_delay + 1;
    const int n = 400;

    std::atomic<int> pushed{ 0 }, taken{ 0 };
    std::thread pusher([&] {
        for (int i = 0; i < n; i++)
        {
            while (pushed - taken >= limit)
                std::this_thread::yield();
            /* now and then a run of forced B-frames before a forced P */
            la.push(i, i % 7 == 3 || i % 7 == 4 ? B : i ? P : A);
            pushed++;
        }
        ovra_lookahead_request_exit(la.h);
    });

    std::vector<int> order, coded;
    while ((int)order.size() < n)
    {
        auto group = la.pull();
        for (const auto &o : group)
        {
            order.push_back(o.input);
            coded.push_back(o.coded_number);
            EXPECT_EQ(o.type, o.input % 7 == 3 || o.input % 7 == 4 ? B : o.input ? P : IDR) << o;
        }
        taken += (int)group.size();
        if (group.empty())
            std::this_thread::yield();
    }
    pusher.join();
    EXPECT_TRUE(la.pull().empty());

    /* every frame once, numbered in the order it left */
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < n; i++)
    {
        ASSERT_EQ(sorted[i], i);
        EXPECT_EQ(coded[i], i);
    }
    /* the forced B-frames leave after the anchor shown after them */
    for (int i = 0; i + 2 < n; i++)
        if (order[i] % 7 == 5)
        {
            EXPECT_EQ(order[i + 1], order[i] - 2);
            EXPECT_EQ(order[i + 2], order[i] - 1);
        }
}

} // namespace
