/* Frames: geometry and buffers, the pool with reference counting and
 * duplicate holders, plain frame lists and synchronized-list setup. */
#include <gtest/gtest.h>

#include <limits.h>

#include <vector>

#include "test_frame_env.h"

namespace {

/* Writes every byte a plane's padding promises, so the sanitizer sees any
 * buffer that is shorter than its layout. */
void touch_plane(uint8_t *plane, int stride, int padh, int rows_above, int rows_below_end)
{
    // Rows count from the plane's first visible row, so rows_below_end includes the plane's
    // height. Each row is written from padh bytes left of the picture for a full stride, which
    // covers the left padding, the picture and whatever follows up to the next row.
    for (int y = -rows_above; y < rows_below_end; y++)
        memset(plane + (intptr_t)y * stride - padh, 0x5a, (size_t)stride);
}

// Expected values for one picture size. Width and lines are the luma size after rounding up to
// whole macroblocks; chroma has half of each, but its own stride, since alignment to the cache
// line can round it differently.
struct GeometryCase
{
    int width, height, interlaced;
    unsigned cpu;
    int exp_width, exp_lines, exp_stride, exp_stride_c, exp_stride_half;
};

// Needs no state of its own: each case builds its encoder from the parameter.
class FrameGeometry : public ::testing::TestWithParam<GeometryCase> {};

// Checks where each plane starts inside its allocation, then writes the plane with its padding.
// The pointer checks catch a wrong offset, the writes a buffer that is too short for it.
TEST_P(FrameGeometry, PlanesAndPaddingFollowTheLayout)
{
    const GeometryCase &c = GetParam();
    FrameEnv env(c.width, c.height, [&](ovra_param_t *p) {
        p->cpu = c.cpu;
        p->b_interlaced = c.interlaced;
        p->analyse.i_subme = 7;
        p->analyse.i_me = OVRA_ME_HEX;
    });
    // Set by hand on the encoder, since ovra_frame_create reads this flag to decide whether an
    // input frame gets half-resolution planes.
    env.h->frames.b_have_lowres = 1;
    // 32 rows of padding above and below a progressive picture, 64 for an interlaced one.
    const int padv = 32 << c.interlaced;

    // Kind 0 is an input frame and kind 1 a reconstruction, the same numbers that index the
    // free_frames pools.
    for (int kind = 0; kind < 2; kind++)
    {
        ovra_frame_t *f = ovra_frame_create(env.h, kind);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->i_planes, 3);
        EXPECT_EQ(f->i_width[0], c.exp_width);
        EXPECT_EQ(f->i_lines[0], c.exp_lines);
        EXPECT_EQ(f->i_stride[0], c.exp_stride);
        for (int p = 1; p < 3; p++)
        {
            EXPECT_EQ(f->i_width[p], c.exp_width / 2);
            EXPECT_EQ(f->i_lines[p], c.exp_lines / 2);
            EXPECT_EQ(f->i_stride[p], c.exp_stride_c);
        }
        // Bytes in one luma plane with padding: for 1920x1080 progressive, (1088 + 64) * 1984 =
        // 2285568.
        const intptr_t luma_plane = (intptr_t)(c.exp_lines + 2 * padv) * c.exp_stride;
        EXPECT_EQ(f->plane[0], f->alloc[0] + (intptr_t)padv * c.exp_stride + 32);
        EXPECT_EQ(f->hpel[0], f->plane[0]);
        // Chroma padding is half the luma padding in both directions: 16 bytes at the left and
        // padv / 2 rows above.
        for (int p = 1; p < 3; p++)
            EXPECT_EQ(f->plane[p], f->alloc[p] + (intptr_t)(padv / 2) * c.exp_stride_c + 16);

        // A reconstruction has four luma-sized planes, the picture itself and three sub-pel ones;
        // an input frame has just the picture.
        const int nplanes = kind ? 4 : 1;
        for (int k = 0; k < nplanes; k++)
        {
            if (k)
            {
                // The four planes lie one after the other in a single buffer, so the distance
                // between neighbours is one padded plane.
                EXPECT_EQ(f->hpel[k], f->hpel[0] + k * luma_plane);
            }
            touch_plane(f->hpel[k], c.exp_stride, 32, padv, c.exp_lines + padv);
        }
        for (int p = 1; p < 3; p++)
            touch_plane(f->plane[p], c.exp_stride_c, 16, padv / 2, c.exp_lines / 2 + padv / 2);

        // Half-resolution planes belong to input frames only.
        if (!kind)
        {
            EXPECT_EQ(f->i_width_half, c.exp_width / 2);
            EXPECT_EQ(f->i_lines_half, c.exp_lines / 2);
            EXPECT_EQ(f->i_stride_half, c.exp_stride_half);
            // The four half-resolution planes also share one buffer. Their padding is 32 rows
            // above and below even when interlaced: for 1088 lines, (544 + 64) * 1024 = 622592
            // bytes each.
            const intptr_t half_plane = (intptr_t)c.exp_stride_half * (c.exp_lines / 2 + 64);
            for (int k = 0; k < 4; k++)
            {
                EXPECT_EQ(f->half[k], f->alloc_half[0] + k * half_plane + 32 * c.exp_stride_half + 32);
                touch_plane(f->half[k], c.exp_stride_half, 32, 32, c.exp_lines / 2 + 32);
            }
        }
        ovra_frame_destroy(f);
    }
}

// A luma stride is the rounded width plus 64 bytes of padding, rounded up to the alignment: width
// 100 becomes 112, and 112 + 64 = 176 goes up to 192 with 64-byte lines. Its chroma stride is 56 +
// 32 = 88, rounded up to 128. In the 16x16 case without a cache flag, chroma needs 8 + 32 = 40
// bytes and gets 48.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FrameGeometry,
    ::testing::Values(
        /* width 1920: strides 1984 and 1024 with 64-byte lines, 1984 and 992 without */
        GeometryCase{1920, 1080, 0, OVRA_CPU_CACHE64, 1920, 1088, 1984, 1024, 1024},
        GeometryCase{1920, 1080, 0, 0, 1920, 1088, 1984, 992, 1024},
        GeometryCase{1918, 1080, 0, OVRA_CPU_CACHE32, 1920, 1088, 1984, 992, 1024},
        /* interlaced heights round to 32 rows */
        GeometryCase{1920, 1080, 1, 0, 1920, 1088, 1984, 992, 1024},
        GeometryCase{720, 1090, 1, OVRA_CPU_CACHE64, 720, 1120, 832, 448, 448},
        GeometryCase{100, 50, 0, OVRA_CPU_CACHE64, 112, 64, 192, 128, 128},
        GeometryCase{16, 16, 0, 0, 16, 16, 80, 48, 80}));

// Fields for which 0 is a meaningful value start at -1, so that unset can be told from the first
// frame or timestamp. Types, flags and durations start at 0.
TEST(Frame, CreationInitialisesTheRecord)
{
    FrameEnv env(64, 48);
    ovra_frame_t *f = ovra_frame_create(env.h, OVRA_FRAME_RECON);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->i_poc, -1);
    EXPECT_EQ(f->i_input_number, -1);
    EXPECT_EQ(f->i_display_fields, -1);
    EXPECT_EQ(f->i_frame_num, -1);
    EXPECT_EQ(f->i_plan_fields, -1);
    EXPECT_EQ(f->i_plan_cpb_delay, -1);
    EXPECT_EQ(f->i_lines_done, -1);
    EXPECT_EQ(f->i_pts, -1);
    EXPECT_EQ(f->i_type, 0);
    EXPECT_EQ(f->i_qp_plus1, 0);
    EXPECT_EQ(f->i_pic_struct, 0);
    EXPECT_EQ(f->i_duration + f->i_cpb_duration + f->i_cpb_removal_delay + f->i_dpb_output_delay, 0);
    EXPECT_EQ(f->b_recon, 1);
    EXPECT_EQ(f->b_duplicate, 0);
    // A frame that is not a duplicate is its own source, so code that follows source works for
    // both.
    EXPECT_EQ(f->source, f);
    // Creation gives no hold on the frame; ovra_frame_get_free is what sets the count to 1.
    EXPECT_EQ(f->i_reference_count, 0);
    ovra_frame_destroy(f);
}

/* Which buffers each kind of frame carries, by the settings that decide. */
TEST(Frame, BuffersFollowKindAndSettings)
{
    {
        /* reconstruction without sub-pel refinement or B frames */
        FrameEnv env(48, 32, [](ovra_param_t *p) {
            // With these settings nothing reads sub-pel planes, list 1 or block sums, so their
            // pointers must be null.
            p->analyse.i_subme = 0;
            p->i_bframes = 0;
            p->analyse.i_me = OVRA_ME_UMH;
        });
        ovra_frame_t *f = ovra_frame_create(env.h, OVRA_FRAME_RECON);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->hpel[0], f->plane[0]);
        EXPECT_EQ(f->hpel[1], nullptr);
        EXPECT_EQ(f->hpel[3], nullptr);
        ASSERT_NE(f->mvs[0], nullptr);
        ASSERT_NE(f->refs[0], nullptr);
        EXPECT_EQ(f->mvs[1], nullptr);
        EXPECT_EQ(f->refs[1], nullptr);
        EXPECT_EQ(f->integral, nullptr);
        /* 3 x 2 macroblocks: 16 vectors and 4 reference indices each */
        memset(f->mvs[0], 1, 6 * 16 * sizeof(f->mvs[0][0]));
        // The writes that follow use the full size of each array for 6 macroblocks in 2 rows, to
        // let the sanitizer see a short one.
        memset(f->refs[0], 1, 6 * 4);
        memset(f->mb_types, 1, 6);
        memset(f->mb_partitions, 1, 6);
        memset(f->row_bits, 1, 2 * sizeof(int));
        memset(f->row_qp, 1, 2 * sizeof(float));
        memset(f->row_costs[1][1], 1, 2 * sizeof(int));
        // The cost arrays have i_bframes + 2 entries in each dimension: without B frames, indexes
        // 0 and 1 exist and 2 stays null.
        EXPECT_EQ(f->row_costs[2][2], nullptr);
        EXPECT_EQ(f->half[0], nullptr);
        ovra_frame_destroy(f);
    }
    {
        /* reconstruction with B frames and exhaustive search over 4x4 partitions */
        FrameEnv env(48, 32, [](ovra_param_t *p) {
            // Each setting adds a buffer: sub-pel refinement the three further luma planes, B
            // frames the list 1 arrays, exhaustive search the block sums. The 4x4 partitions add a
            // second plane of sums.
            p->analyse.i_subme = 7;
            p->i_bframes = 2;
            p->analyse.i_me = OVRA_ME_TESA;
            p->analyse.inter |= OVRA_ANALYSE_P4X4;
        });
        ovra_frame_t *f = ovra_frame_create(env.h, OVRA_FRAME_RECON);
        ASSERT_NE(f, nullptr);
        for (int k = 1; k < 4; k++)
            ASSERT_NE(f->hpel[k], nullptr);
        ASSERT_NE(f->mvs[1], nullptr);
        ASSERT_NE(f->refs[1], nullptr);
        ASSERT_NE(f->integral, nullptr);
        // The sums have their own allocation, the fourth after the three picture planes, and start
        // 32 rows and 32 entries into it. The offset counts 16-bit entries, not bytes.
        EXPECT_EQ((uint8_t *)(f->integral - 32 * f->i_stride[0] - 32), f->alloc[3]);
        /* both planes of block sums, padding included */
        const intptr_t plane = (intptr_t)(f->i_lines[0] + 64) * f->i_stride[0];
        for (int k = 0; k < 2; k++)
            memset(f->integral + k * plane - 32 * f->i_stride[0] - 32, 0x33, plane * sizeof(uint16_t));
        // Two B frames raise the highest index to i_bframes + 1 = 3.
        memset(f->row_costs[3][3], 1, 2 * sizeof(int));
        ovra_frame_destroy(f);
    }
    {
        /* input frame with half-resolution planes and adaptive quantisation */
        FrameEnv env(48, 32, [](ovra_param_t *p) {
            p->i_bframes = 3;
            p->rc.i_aq_mode = OVRA_AQ_VARIANCE;
        });
        env.h->frames.b_have_lowres = 1;
        ovra_frame_t *f = ovra_frame_create(env.h, OVRA_FRAME_INPUT);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->hpel[1], nullptr);
        EXPECT_EQ(f->mb_types, nullptr);
        EXPECT_EQ(f->mvs[0], nullptr);
        // One array for each list and distance. Three B frames allow distances up to 4, stored at
        // indexes 0 to 3, so index 4 is null.
        for (int l = 0; l < 2; l++)
            for (int k = 0; k <= 3; k++)
            {
                ASSERT_NE(f->half_mvs[l][k], nullptr);
                ASSERT_NE(f->half_mv_costs[l][k], nullptr);
                for (int i = 0; i < 6; i++)
                    EXPECT_EQ(f->half_mvs[l][k][i][0] | f->half_mvs[l][k][i][1], 0);
            }
        EXPECT_EQ(f->half_mvs[0][4], nullptr);
        // Costs are indexed by two distances, each from 0 to i_bframes + 1 = 4.
        for (int j = 0; j <= 4; j++)
            for (int k = 0; k <= 4; k++)
            {
                ASSERT_NE(f->half_costs[j][k], nullptr);
                ASSERT_NE(f->half_inter_types[j][k], nullptr);
                // The extra 3 entries leave room to work in groups of four past the 6 macroblocks.
                // In the line below, the same 3 round the byte count up: (6 + 3) / 4 = 2 bytes.
                memset(f->half_costs[j][k], 0, (6 + 3) * sizeof(uint16_t));
                memset(f->half_inter_types[j][k], 0, (6 + 3) / 4);
            }
        EXPECT_EQ(f->half_costs[5][0], nullptr);
        // The intra costs are not a separate array but the cost entry with both distances 0, so
        // the memset above has cleared them too.
        EXPECT_EQ(f->intra_cost, f->half_costs[0][0]);
        ovra_frame_destroy(f);

        // A fresh frame is needed here, because the writes above have replaced the initial costs
        // of the first one.
        f = ovra_frame_create(env.h, OVRA_FRAME_INPUT);
        ASSERT_NE(f, nullptr);
        // 0xFFFF is the largest 16-bit cost, so any real cost compares as lower or equal.
        for (int i = 0; i < 6 + 3; i++)
            EXPECT_EQ(f->intra_cost[i], 0xFFFF) << i;
        ASSERT_NE(f->qp_offset, nullptr);
        ASSERT_NE(f->qp_offset_aq, nullptr);
        ASSERT_NE(f->inv_qscale_factor, nullptr);
        ASSERT_NE(f->propagate_cost, nullptr);
        for (int i = 0; i < 6 + 3; i++)
            EXPECT_EQ(f->inv_qscale_factor[i], 0);
        ovra_frame_destroy(f);

        /* without half-resolution planes: none of the lookahead arrays */
        env.h->frames.b_have_lowres = 0;
        f = ovra_frame_create(env.h, OVRA_FRAME_INPUT);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->half[0], nullptr);
        EXPECT_EQ(f->half_mvs[0][0], nullptr);
        EXPECT_EQ(f->intra_cost, nullptr);
        EXPECT_EQ(f->inv_qscale_factor, nullptr);
        // The quantiser offsets depend on adaptive quantisation, not on the half-resolution
        // planes, so they are still there.
        EXPECT_NE(f->qp_offset, nullptr);
        ovra_frame_destroy(f);
    }
}

/* Sizes come from outside: they are computed in 64 bits and refused when
 * a buffer would not fit, never wrapped into a small allocation. */
TEST(Frame, OversizedOrInvalidGeometryIsRefused)
{
    // For 30000x18000 a padded plane takes at least 30064 * 18064 = 543076096 bytes. Four of them
    // make 2172304384, just above 2^31 = 2147483648, though a single one would fit.
    struct Case
    {
        int width, height, bframes, interlaced;
    } cases[] = {
        {INT_MAX, 16, 0, 0},       /* rounding the width up would wrap */
        {16, INT_MAX, 0, 1},       /* rounding the height up would wrap */
        {65536, 65536, 0, 0},      /* the luma buffer alone exceeds 2^32 */
        {30000, 18000, 0, 0},      /* four padded planes exceed the allocator's 2^31 */
        {0, 16, 0, 0},
        {16, -16, 0, 0},
        {16, 16, OVRA_BFRAME_MAX + 1, 0},   /* would overrun the distance arrays */
    };
    for (const Case &c : cases)
    {
        // The environment is built with a valid 16x16 picture; the size under test goes into the
        // parameters afterwards, so that only ovra_frame_create has to deal with it.
        FrameEnv env(16, 16, [&](ovra_param_t *p) {
            p->i_bframes = c.bframes;
            p->b_interlaced = c.interlaced;
        });
        env.h->param.i_width = c.width;
        env.h->param.i_height = c.height;
        for (int kind = 0; kind < 2; kind++)
        {
            // Cleared before each attempt, so both kinds of frame must log a message of their own.
            env.log.clear();
            EXPECT_EQ(ovra_frame_create(env.h, kind), nullptr) << c.width << "x" << c.height;
            EXPECT_FALSE(env.log.empty()) << c.width << "x" << c.height;
        }
    }
}

// The pool works as a stack, with one list for each kind. A frame taken from it has its per-use
// state reset, while its type, numbers and timestamps stay as the last holder left them.
TEST(Frame, PoolHandsBackTheMostRecentlyReleasedFrame)
{
    FrameEnv env(32, 32);
    ovra_encoder_t *h = env.h;
    ovra_frame_t *a = ovra_frame_get_free(h, OVRA_FRAME_INPUT);
    ovra_frame_t *b = ovra_frame_get_free(h, OVRA_FRAME_INPUT);
    ovra_frame_t *r = ovra_frame_get_free(h, OVRA_FRAME_RECON);
    ASSERT_TRUE(a && b && r);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->i_reference_count, 1);
    EXPECT_EQ(r->b_recon, 1);

    /* a second holder keeps the frame out of the pool */
    a->i_reference_count++;
    // Two holders: this release only lowers the count from 2 to 1, and the next one puts the frame
    // into the pool.
    ovra_frame_release(h, a);
    EXPECT_EQ(FrameEnv::list_size(h->frames.free_frames[0]), 0);
    ovra_frame_release(h, a);
    // Released after a, so b is the frame the next request gets; that is why b is the one made
    // dirty below.
    ovra_frame_release(h, b);
    ovra_frame_release(h, r);
    EXPECT_EQ(FrameEnv::list_size(h->frames.free_frames[0]), 2);
    EXPECT_EQ(FrameEnv::list_size(h->frames.free_frames[1]), 1);

    /* dirty the state a holder leaves behind */
    b->i_poc = 42;
    b->i_type = OVRA_TYPE_P;
    b->i_pts = 1234;
    b->b_keyframe = 1;
    // Set to 0 because the reset value of this flag is 1; the other flags are set to 1 and reset
    // to 0.
    b->b_scenecut = 0;
    b->b_intra_cost_done = 1;
    b->b_last_b_of_group = 1;
    b->weights[31][2].i_scale = 7;
    // Any non-null pointer will do: the test only looks at whether it is cleared and does not call
    // through it.
    b->weights[0][0].weightfn = (const ovra_weight_fn_t *)b;
    b->weighted_cost_ratio[17] = 2.5f;

    ovra_frame_t *c = ovra_frame_get_free(h, OVRA_FRAME_INPUT);
    EXPECT_EQ(c, b);
    EXPECT_EQ(c->i_reference_count, 1);
    EXPECT_EQ(c->b_keyframe, 0);
    EXPECT_EQ(c->b_scenecut, 1);
    EXPECT_EQ(c->b_intra_cost_done, 0);
    EXPECT_EQ(c->b_last_b_of_group, 0);
    EXPECT_EQ(c->weighted_cost_ratio[17], 0.0f);
    for (int i = 0; i < OVRA_FRAME_REF_MAX; i++)
        for (int p = 0; p < 3; p++)
        {
            EXPECT_EQ(c->weights[i][p].weightfn, nullptr);
            EXPECT_EQ(c->weights[i][p].i_scale, 0);
        }
    /* type, numbers and timestamps are the caller's to set */
    EXPECT_EQ(c->i_poc, 42);
    EXPECT_EQ(c->i_type, OVRA_TYPE_P);
    EXPECT_EQ(c->i_pts, 1234);

    // With b handed out again, a is next in the input pool, and r comes from the pool of
    // reconstructions.
    EXPECT_EQ(ovra_frame_get_free(h, OVRA_FRAME_INPUT), a);
    EXPECT_EQ(ovra_frame_get_free(h, OVRA_FRAME_RECON), r);
    EXPECT_EQ(FrameEnv::list_size(h->frames.free_frames[0]), 0);
    ovra_frame_release(h, a);
    ovra_frame_release(h, c);
    ovra_frame_release(h, r);
}

TEST(Frame, PerReferenceArraysHoldEveryFieldReference)
{
    /* field coding doubles list 0 to 32 entries */
    ovra_frame_t *f = nullptr;
    // All checks here happen at compile time. f stays null, which is fine because sizeof does not
    // evaluate its operand.
    static_assert(OVRA_FRAME_REF_MAX >= 2 * OVRA_REF_MAX, "list 0 of field coding");
    static_assert(sizeof(f->weights) / sizeof(f->weights[0]) == OVRA_FRAME_REF_MAX);
    static_assert(sizeof(f->weighted_luma) / sizeof(f->weighted_luma[0]) == OVRA_FRAME_REF_MAX);
    static_assert(sizeof(f->inv_ref_dist[0]) / sizeof(f->inv_ref_dist[0][0]) == OVRA_FRAME_REF_MAX);
    static_assert(sizeof(f->ref_pocs[0]) / sizeof(f->ref_pocs[0][0]) == OVRA_FRAME_REF_MAX);
    static_assert(OVRA_FRAME_REF_MAX >= OVRA_MB_REF0_MAX, "the macroblock layer's list 0");
}

// The count must be above 0 when a hold is given up. Otherwise a frame could enter the pool twice
// and be handed to two users.
TEST(FrameDeathTest, ReleasingAnUnheldFrameStops)
{
    // In this style the child process runs the test binary again from the start instead of
    // continuing after a fork, which is more reliable when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FrameEnv env(16, 16);
    ovra_frame_t *f = ovra_frame_get_free(env.h, OVRA_FRAME_INPUT);
    ovra_frame_release(env.h, f);
    // The first release left the count at 0 and the frame in the pool, so its memory is still
    // valid and the assertion is what stops the program. It stops only the child process; the test
    // goes on with the holder.
    EXPECT_DEATH(ovra_frame_release(env.h, f), "frame->i_reference_count > 0");
    ovra_frame_t *d = ovra_frame_get_holder(env.h);
    ovra_frame_release_holder(env.h, d);
    EXPECT_DEATH(ovra_frame_release_holder(env.h, d), "frame->i_reference_count > 0");
}

// A holder is a frame record without buffers of its own. It borrows the planes of its source, has
// its own weights and count, and returns to a separate pool.
TEST(Frame, DuplicateHoldersShareTheirSourceAndRecycle)
{
    FrameEnv env(32, 32);
    ovra_encoder_t *h = env.h;
    ovra_frame_t *ref = ovra_frame_get_free(h, OVRA_FRAME_RECON);
    ASSERT_NE(ref, nullptr);

    ovra_frame_t *d = ovra_frame_get_holder(h);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->b_duplicate, 1);
    EXPECT_EQ(d->i_reference_count, 1);
    /* as the pipeline makes a weighted duplicate */
    memcpy(d, ref, sizeof(*d));
    // These three fields must be set after the copy, which has overwritten them with the values of
    // ref. Without b_duplicate, the record would pass for the owner of the planes.
    d->source = ref;
    d->b_duplicate = 1;
    d->i_reference_count = 1;
    d->weights[0][0].i_scale = 3;
    EXPECT_EQ(d->plane[0], ref->plane[0]);

    /* row progress goes to the frame that publishes */
    ovra_frame_publish_lines(ref, 40);
    // The wait goes through source to ref. The rows have to be published first, as this test has a
    // single thread and nobody else could end the wait.
    EXPECT_EQ(ovra_frame_wait_lines(d, 40), 40);
    EXPECT_EQ(ovra_frame_lines_done(d), 40);

    ovra_frame_release_holder(h, d);
    EXPECT_EQ(FrameEnv::list_size(h->frames.free_holders), 1);
    ovra_frame_t *d2 = ovra_frame_get_holder(h);
    EXPECT_EQ(d2, d);
    EXPECT_EQ(d2->i_reference_count, 1);

    /* destroying a holder frees only the record */
    ovra_frame_destroy(d2);
    // d2 held the same plane pointers as ref; writing through ref after d2 is destroyed lets the
    // sanitizer catch planes that were freed with the record.
    memset(ref->plane[0], 7, 32);
    for (int k = 1; k < 4; k++)
        memset(ref->hpel[k], 7, 32);
    ovra_frame_release(h, ref);
}

/* ---- plain lists -------------------------------------------------------- */

struct FakeFrames
{
    // Sized once and never grown, so pointers to the frames stay valid. The frames lie in index
    // order, which the stability check of the sort test uses.
    std::vector<ovra_frame_t> frames;
    explicit FakeFrames(int n) : frames((size_t)n)
    {
        for (int i = 0; i < n; i++)
        {
            memset(&frames[i], 0, sizeof(ovra_frame_t));
            frames[i].i_input_number = i;
        }
    }
    // Gives a pointer, as the list functions take, not a reference.
    ovra_frame_t *operator[](int i) { return &frames[(size_t)i]; }
};

TEST(FrameList, AppendPrependAndTake)
{
    FakeFrames f(4);
    // Lists end at the first null pointer and carry no length, so the array needs at least one
    // slot more than the 4 frames.
    ovra_frame_t *list[6] = {};

    ovra_frame_list_prepend(list, f[0]);
    EXPECT_EQ(list[0], f[0]);
    EXPECT_EQ(list[1], nullptr);

    ovra_frame_list_append(list, f[1]);
    ovra_frame_list_append(list, f[2]);
    ovra_frame_list_prepend(list, f[3]);
    ovra_frame_t *expect[] = {f[3], f[0], f[1], f[2], nullptr, nullptr};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(list[i], expect[i]) << i;

    // Taking the first frame moves the others down one slot; taking the last only clears its slot.
    // From f3 f0 f1 f2 this leaves f0 f1.
    EXPECT_EQ(ovra_frame_list_take_first(list), f[3]);
    EXPECT_EQ(ovra_frame_list_take_last(list), f[2]);
    ovra_frame_t *rest[] = {f[0], f[1], nullptr, nullptr};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(list[i], rest[i]) << i;
    // Empties the list from both ends, so the take of a single remaining frame is covered too.
    EXPECT_EQ(ovra_frame_list_take_last(list), f[1]);
    EXPECT_EQ(ovra_frame_list_take_first(list), f[0]);
    EXPECT_EQ(list[0], nullptr);
    EXPECT_EQ(list[1], nullptr);
}

TEST(FrameListDeathTest, TakingFromAnEmptyListStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ovra_frame_t *list[2] = {};
    // The pattern is a regular expression, hence the escaped brackets. The two functions check
    // different things, the first slot here and the frame taken below, so the expected texts
    // differ.
    EXPECT_DEATH(ovra_frame_list_take_last(list), "list\\[0\\]");
    EXPECT_DEATH(ovra_frame_list_take_first(list), "Assertion failed: frame,");
}

// With b_by_type set the type is compared first: (1, 8) comes before (2, 3), and the two frames of
// type 3 follow as 2 and 6.
TEST(FrameList, SortIsStableByInputNumberOrByTypeThenInputNumber)
{
    struct Case
    {
        int b_by_type;
        std::vector<std::pair<int, int>> in;   /* (type, input number) */
        std::vector<int> expect;               /* input numbers */
    } cases[] = {
        {0, {}, {}},
        {0, {{3, 7}}, {7}},
        {0, {{3, 5}, {1, 2}, {5, 9}, {2, 0}}, {0, 2, 5, 9}},
        {1, {{5, 4}, {3, 6}, {1, 8}, {5, 1}, {3, 2}, {2, 3}}, {8, 3, 2, 6, 1, 4}},
        /* equal keys keep their order */
        {1, {{5, 4}, {5, 4}, {1, 4}}, {4, 4, 4}},
        {0, {{1, 3}, {5, 3}, {2, 3}}, {3, 3, 3}},
    };
    for (const Case &c : cases)
    {
        FakeFrames f((int)c.in.size());
        // The extra slot holds the null that ends the list; for the empty case it is the whole
        // list.
        std::vector<ovra_frame_t *> list(c.in.size() + 1, nullptr);
        for (size_t i = 0; i < c.in.size(); i++)
        {
            f[(int)i]->i_type = c.in[i].first;
            f[(int)i]->i_input_number = c.in[i].second;
            list[i] = f[(int)i];
        }
        ovra_frame_list_sort(list.data(), c.b_by_type);
        for (size_t i = 0; i < c.expect.size(); i++)
        {
            EXPECT_EQ(list[i]->i_input_number, c.expect[i]) << i;
            if (i)
            {
                /* stability: among equal keys the original order */
                const ovra_frame_t *p = list[i - 1], *q = list[i];
                // Types count as part of the key only when sorting by type. In the last case,
                // three different types with number 3 are therefore equal and must not move.
                const bool equal = p->i_input_number == q->i_input_number && (!c.b_by_type || p->i_type == q->i_type);
                if (equal)
                {
                    // The frames were filled in input order within one array, so a lower address
                    // means an earlier place in the input.
                    EXPECT_LT(p, q);
                }
            }
        }
        EXPECT_EQ(list[c.in.size()], nullptr);
    }
}

// Mixes input frames, a reconstruction and a holder in one list, so the destroy function has to
// free each according to what it owns.
TEST(FrameList, DestroyReleasesEveryFrame)
{
    FrameEnv env(32, 32);
    ovra_frame_t **list = FrameEnv::new_list();
    for (int i = 0; i < 3; i++)
        ovra_frame_list_append(list, ovra_frame_create(env.h, i & 1));
    ovra_frame_list_append(list, ovra_frame_get_holder(env.h));
    ovra_frame_list_destroy(list);   /* the sanitizer checks for leaks */
    ovra_frame_list_destroy(nullptr);
}

/* ---- synchronized lists: setup ------------------------------------------ */

TEST(SyncFrameList, InitRefusesCapacitiesThatCannotWork)
{
    ovra_sync_frame_list_t s;
    /* a list that can hold nothing would block its first writer forever */
    EXPECT_EQ(ovra_sync_frame_list_init(&s, 0), -1);
    // Destroying must work after a refused init, so the failed call has to leave the structure in
    // a state that can be destroyed.
    ovra_sync_frame_list_destroy(&s);
    EXPECT_EQ(ovra_sync_frame_list_init(&s, -3), -1);
    /* capacity + 1 pointers must not wrap */
    EXPECT_EQ(ovra_sync_frame_list_init(&s, INT_MAX), -1);
    ovra_sync_frame_list_destroy(&s);

    ASSERT_EQ(ovra_sync_frame_list_init(&s, 3), 0);
    EXPECT_EQ(s.i_max_size, 3);
    EXPECT_EQ(s.i_size, 0);
    // Capacity 3 means four pointers: the last one stays null and ends a full list.
    for (int i = 0; i <= 3; i++)
        EXPECT_EQ(s.list[i], nullptr);
    ovra_sync_frame_list_destroy(&s);
}

TEST(SyncFrameList, DestroyReleasesQueuedFrames)
{
    FrameEnv env(32, 32);
    ovra_sync_frame_list_t s;
    ASSERT_EQ(ovra_sync_frame_list_init(&s, 2), 0);
    ovra_frame_t *a = ovra_frame_create(env.h, 0), *b = ovra_frame_create(env.h, 1);
    // Two frames fill the list exactly. A third append would wait for a reader, which this test
    // does not have.
    ovra_sync_frame_list_append(&s, a);
    ovra_sync_frame_list_append(&s, b);
    EXPECT_EQ(s.i_size, 2);
    EXPECT_EQ(s.list[0], a);
    EXPECT_EQ(s.list[1], b);
    EXPECT_EQ(s.list[2], nullptr);
    // Frees both queued frames as well; the test holds no other claim on them and must not destroy
    // them itself.
    ovra_sync_frame_list_destroy(&s);
}

} // namespace
