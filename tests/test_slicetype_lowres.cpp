/*
 * The arithmetic under the lowres analysis: the log2 and qscale tables,
 * macroblock-tree propagation and its QP offsets, and the explicit weight
 * guessed for a fade.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ovra.h"
#include "common/common.h"
#include "encoder/lowres.h"
#include "encoder/weightp.h"
#include "encoder/lookahead.h"

namespace {

TEST(SlicetypeLowres, Log2AndQscaleTables)
{
    EXPECT_FLOAT_EQ(ovra_log2(1), 0.f);
    EXPECT_FLOAT_EQ(ovra_log2(2), 1.f);
    EXPECT_FLOAT_EQ(ovra_log2(1024), 10.f);
    EXPECT_NEAR(ovra_log2(3), 1.58496f, 1e-5);
    EXPECT_NEAR(ovra_log2(1000000), 19.93157f, 0.01);
    EXPECT_NEAR(ovra_log2(0xffffffffu), 32.f, 0.01);

    struct { float offset; int value; } cases[] = {
        { 0, 256 }, { 6, 128 }, { -6, 512 }, { 12, 64 }, { 3, 181 }, { -36, 16384 },
        { -49, 0xffff }, { -100, 0xffff }, { 49, 0 }, { 100, 0 },
    };
    for (auto c : cases)
        EXPECT_EQ(ovra_exp2fix8(c.offset), c.value) << c.offset;
}

/* Frames of an encoder whose lowres arrays the test fills by hand. */
struct Frames
{
    ovra_encoder_t *h = nullptr;
    std::vector<ovra_frame_t *> frames;
    std::vector<std::vector<uint16_t>> inv_qscale;
    std::vector<std::vector<float>> offsets;

    Frames(int n, const char *weightp = "0")
    {
        ovra_param_t p;
        ovra_param_default(&p);
        p.i_width = 64;
        p.i_height = 48;
        p.i_threads = 1;
        /* a lookahead long enough that the pool takes the frames back */
        p.i_bframes = 3;
        p.i_b_adapt = OVRA_B_ADAPT_OPTIMAL;
        p.rc.i_rc_method = OVRA_RC_CQP;
        p.i_log_level = OVRA_LOG_ERROR;
        ovra_param_parse(&p, "weightp", weightp);
        h = ovra_encoder_open(&p);
        if (!h)
            return;
        const int n_mb = h->mb.i_mb_count;
        inv_qscale.assign(n, std::vector<uint16_t>(n_mb + 3, 256));
        offsets.assign(2 * n, std::vector<float>(n_mb, 0.f));
        for (int i = 0; i < n; i++)
        {
            ovra_frame_t *f = ovra_frame_get_free(h, OVRA_FRAME_INPUT);
            f->i_input_number = i;
            f->i_type = OVRA_TYPE_P;
            /* adaptive quantisation is off at constant QP: the test's own
             * factors and offsets stand in */
            f->inv_qscale_factor = inv_qscale[i].data();
            f->qp_offset = offsets[2 * i].data();
            f->qp_offset_aq = offsets[2 * i + 1].data();
            memset(f->propagate_cost, 0, (size_t)n_mb * sizeof(uint16_t));
            frames.push_back(f);
        }
    }
    ~Frames()
    {
        for (ovra_frame_t *f : frames)
        {
            f->inv_qscale_factor = nullptr;
            f->qp_offset = f->qp_offset_aq = nullptr;
            ovra_frame_release(h, f);
        }
        if (h)
            ovra_encoder_close(h);
    }
    int mbs() const { return h->mb.i_mb_count; }
};

TEST(SlicetypeLowres, PropagationFollowsTheVectorsAndSaturates)
{
    Frames f(2);
    ASSERT_TRUE(f.h);
    ASSERT_EQ(f.h->mb.i_mb_width, 4);
    ASSERT_EQ(f.h->mb.i_mb_height, 3);
    ovra_frame_t *ref = f.frames[0], *cur = f.frames[1];
    const int n = f.mbs();

    auto setup = [&](int intra, int inter, uint16_t inv_qscale) {
        for (int i = 0; i < n; i++)
        {
            cur->intra_cost[i] = (uint16_t)intra;
            cur->half_costs[1][0][i] = (uint16_t)inter;
            f.inv_qscale[1][i] = inv_qscale;
            cur->half_mvs[0][0][i][0] = cur->half_mvs[0][0][i][1] = 0;
            ref->propagate_cost[i] = 0;
            cur->propagate_cost[i] = 0;
        }
        memset(cur->half_inter_types[1][0], 0x55, (size_t)(n + 3) / 4); /* list 0 everywhere */
        /* macroblock 0 points half a block right and down: four targets */
        cur->half_mvs[0][0][0][0] = 16;
        cur->half_mvs[0][0][0][1] = 16;
        /* macroblock 3, at the right edge, points half a block further
         * right: only the target inside the frame receives */
        cur->half_mvs[0][0][3][0] = 16;
    };

    /* amount = intra * (intra - inter) / intra = 500 per macroblock */
    setup(1000, 500, 256);
    cur->half_costs[1][0][10] = 1000; /* no better than intra: nothing */
    ovra_slicetype_mbtree_propagate(f.h, f.frames.data(), 0, 1, 1, 1);
    const int expected[12] = { 125, 625, 500, 250, 625, 625, 500, 500, 500, 500, 0, 500 };
    for (int i = 0; i < n; i++)
        EXPECT_EQ(ref->propagate_cost[i], expected[i]) << "macroblock " << i;

    /* amounts of 2^24 times a bilinear weight pass 32 bits: the targets
     * saturate instead of wrapping */
    setup(60000, 0, 65535);
    ovra_slicetype_mbtree_propagate(f.h, f.frames.data(), 0, 1, 1, 1);
    for (int i : { 0, 1, 4, 5, 2, 3 })
        EXPECT_EQ(ref->propagate_cost[i], 65535) << "macroblock " << i;

    /* what a macroblock inherits lowers its QP: log2(2) with strength
     * 5 * (1 - qcomp) */
    for (int i = 0; i < n; i++)
    {
        ref->intra_cost[i] = 1000;
        ref->propagate_cost[i] = i ? 1000 : 0;
        ref->qp_offset_aq[i] = 1.f;
        ref->qp_offset[i] = 7.f;
    }
    ovra_slicetype_mbtree_finish(f.h, ref, 0);
    const float strength = 5.f * (1.f - f.h->param.rc.f_qcomp);
    EXPECT_NEAR(ref->qp_offset[0], 1.f, 1e-4);
    EXPECT_NEAR(ref->qp_offset[5], 1.f - strength, 1e-3);
}

void fill_plane(ovra_frame_t *fr, double gain, int pan = 0)
{
    for (int y = 0; y < fr->i_lines[0]; y++)
        for (int x = 0; x < fr->i_width[0]; x++)
        {
            const int u = x + pan;
            fr->plane[0][y * fr->i_stride[0] + x] =
                (uint8_t)((60 + ((u * 7 + y * 3) % 23) * 6 + ((u / 8 + y / 8) & 1) * 40) * gain);
        }
}

/* The whole pass over a panned clip: the anchor that codes next inherits
 * from the frames after it and gets lower QPs; a B frame nobody references
 * keeps its offsets. */
TEST(SlicetypeLowres, MacroblockTreeLowersTheQpOfReferencedFrames)
{
    Frames f(7);
    ASSERT_TRUE(f.h);
    f.h->param.rc.b_mbtree = 1;
    const int types[7] = { OVRA_TYPE_P, OVRA_TYPE_B, OVRA_TYPE_B, OVRA_TYPE_P, OVRA_TYPE_B, OVRA_TYPE_P, OVRA_TYPE_P };
    for (int i = 0; i < 7; i++)
    {
        fill_plane(f.frames[i], 1.0, 2 * i);
        ovra_frame_init_lowres(f.h, f.frames[i]);
        f.frames[i]->i_type = types[i];
        for (int k = 0; k < f.mbs(); k++)
            f.frames[i]->qp_offset[k] = f.frames[i]->qp_offset_aq[k] = 0.5f;
    }
    ovra_mb_analysis_t a;
    ovra_slicetype_lowres_me_init(f.h, &a);
    ovra_slicetype_mbtree(f.h, &a, f.frames.data(), 6, 0);
    float sum = 0;
    for (int k = 0; k < f.mbs(); k++)
    {
        EXPECT_LE(f.frames[3]->qp_offset[k], 0.5f) << k;
        sum += f.frames[3]->qp_offset[k];
        EXPECT_EQ(f.frames[4]->qp_offset[k], 0.5f) << k;
    }
    EXPECT_LT(sum / f.mbs(), -0.5f);
}

TEST(SlicetypeLowres, AFadeToHalfBrightnessGetsTheWeightOneHalf)
{
    Frames f(2, "2");
    ASSERT_TRUE(f.h);
    ovra_frame_t *ref = f.frames[0], *cur = f.frames[1];
    for (double gain : { 0.5, 1.0 })
    {
        SCOPED_TRACE(gain);
        fill_plane(ref, 1.0);
        fill_plane(cur, gain);
        for (ovra_frame_t *fr : { ref, cur })
        {
            ovra_slicetype_plane_stats(f.h, fr);
            ovra_frame_init_lowres(f.h, fr);
            fr->b_intra_cost_done = 0;
        }
        ovra_slicetype_weights_analyse(f.h, cur, ref, 0);
        const ovra_weight_t &w = cur->weights[0][0];
        if (gain == 1.0)
        {
            /* means and deviations equal: no weight */
            EXPECT_FALSE(w.weightfn);
            EXPECT_EQ(w.i_scale, 1);
            EXPECT_EQ(w.i_denom, 0);
            continue;
        }
        EXPECT_TRUE(w.weightfn);
        EXPECT_EQ(w.i_scale, 1);
        EXPECT_EQ(w.i_denom, 1);
        EXPECT_LE(abs(w.i_offset), 1);
    }
}

} // namespace

namespace {

/* Costs with QP offsets applied: a cost near 2^16 times the largest qscale
 * factor passes 32 bits. */
TEST(SlicetypeLowres, CostsWithOffsetsAreFormedIn64Bits)
{
    Frames f(2);
    ASSERT_TRUE(f.h);
    ovra_frame_t *cur = f.frames[1];
    for (int i = 0; i < f.mbs(); i++)
    {
        cur->half_costs[1][0][i] = 60000;
        cur->qp_offset[i] = -60.f; /* factor 0xffff */
    }
    const int64_t per_mb = ((int64_t)60000 * 0xffff + 128) >> 8;
    EXPECT_EQ(ovra_slicetype_mbtree_cost_recalc(f.h, f.frames.data(), 0, 1, 1), per_mb * ovra_slicetype_scored_mbs(f.h));
    for (int y = 0; y < f.h->mb.i_mb_height; y++)
        EXPECT_EQ(cur->row_costs[1][0][y], per_mb * f.h->mb.i_mb_width) << y;
}

/* Rate control reads the cost of the triple the frame is coded as, and
 * the reconstruction takes its row costs. */
TEST(SlicetypeLowres, RateControlReadsTheCostOfTheCodedTriple)
{
    Frames f(3);
    ASSERT_TRUE(f.h);
    ovra_frame_t *fenc = f.frames[2];
    ovra_frame_t *fdec = ovra_frame_get_free(f.h, OVRA_FRAME_RECON);
    ASSERT_TRUE(fdec);
    const int rows = f.h->mb.i_mb_height;
    ovra_frame_t *const own_fenc = f.h->fenc, *const own_fdec = f.h->fdec;
    struct { int type, b_before, poc, p1, b; } cases[] = {
        { OVRA_TYPE_I, 0, 0, 0, 0 },
        { OVRA_TYPE_P, 2, 6, 3, 3 },
        { OVRA_TYPE_B, 0, 4, 4, 2 },   /* references at POC 0 and 8 */
        { OVRA_TYPE_BREF, 0, 2, 2, 1 }, /* references at POC 0 and 4 */
    };
    for (auto c : cases)
    {
        SCOPED_TRACE(c.type);
        for (int j = 0; j < 5; j++)
            for (int k = 0; k < 5; k++)
            {
                fenc->i_cost_estimate[j][k] = 100 * j + k;
                for (int y = 0; y < rows; y++)
                    fenc->row_costs[j][k][y] = 1000 * j + 10 * k + y;
            }
        fenc->i_type = c.type;
        fenc->i_b_before = (uint8_t)c.b_before;
        fenc->i_poc = c.poc;
        f.frames[0]->i_poc = 0;
        f.frames[1]->i_poc = c.type == OVRA_TYPE_BREF ? 4 : 8;
        f.h->ref_list0[0] = f.frames[0];
        f.h->ref_list1[0] = f.frames[1];
        f.h->fenc = fenc;
        f.h->fdec = fdec;
        EXPECT_EQ(ovra_slicetype_rc_frame_cost(f.h), 100 * c.b + c.p1 - c.b);
        EXPECT_EQ(fdec->i_frame_cost, 100 * c.b + c.p1 - c.b);
        EXPECT_EQ(fdec->row_cost, fdec->row_costs[c.b][c.p1 - c.b]);
        for (int y = 0; y < rows; y++)
        {
            EXPECT_EQ(fdec->row_cost[y], 1000 * c.b + 10 * (c.p1 - c.b) + y);
            if (c.type != OVRA_TYPE_I)
            {
                EXPECT_EQ(fdec->row_costs[0][0][y], y);
            }
        }
    }
    f.h->fenc = own_fenc;
    f.h->fdec = own_fdec;
    f.h->ref_list0[0] = f.h->ref_list1[0] = nullptr;
    ovra_frame_release(f.h, fdec);
}

} // namespace

namespace {

/* Outside constant QP the decision leaves rate control the costs of the
 * group it hands on, the first keyframe's included. */
TEST(SlicetypeLowres, TheDecisionComputesTheCostsRateControlReads)
{
    Frames f(0);
    ASSERT_TRUE(f.h);
    ovra_encoder_t *h = f.h;
    h->param.rc.i_rc_method = OVRA_RC_CRF; /* read only by the decision here */
    ovra_frame_t *in[2];
    for (int i = 0; i < 2; i++)
    {
        in[i] = ovra_frame_get_free(h, OVRA_FRAME_INPUT);
        ASSERT_TRUE(in[i]);
        fill_plane(in[i], 1.0, 2 * i);
        ovra_frame_init_lowres(h, in[i]);
        in[i]->i_input_number = i;
        in[i]->i_type = OVRA_TYPE_AUTO;
        in[i]->i_pts = i;
        in[i]->i_pic_struct = 1;
        ovra_lookahead_push_frame(h, in[i]);
    }
    for (int i = 0; i < 2; i++)
    {
        ovra_lookahead_pull_frames(h);
        ovra_frame_t *fr = ovra_frame_list_take_first(h->frames.current);
        ASSERT_EQ(fr, in[i]);
        if (i == 0)
        {
            EXPECT_EQ(fr->i_type, OVRA_TYPE_IDR);
            EXPECT_GT(fr->i_cost_estimate[0][0], 0);
        }
        else
        {
            EXPECT_EQ(fr->i_type, OVRA_TYPE_P);
            EXPECT_GT(fr->i_cost_estimate[1][0], 0);
        }
    }
    h->param.rc.i_rc_method = OVRA_RC_CQP;
    for (ovra_frame_t *fr : in)
        ovra_frame_release(h, fr);
}

} // namespace
