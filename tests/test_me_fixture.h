/*
 * A motion-search bench for the tests: an encoder context with the kernel
 * tables and MV cost tables of one flag word, a smooth padded reference
 * picture with its half-pel planes and integral images, and a source block
 * cut out of the reference at a known quarter-pel vector.
 */
#ifndef OVRA_TESTS_ME_FIXTURE_H
#define OVRA_TESTS_ME_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <math.h>
#include <vector>

#include "common/common.h"
#include "encoder/analyse.h"
#include "encoder/encoder.h"
#include "encoder/me.h"

namespace metest {

/* Picture geometry: 8 x 6 macroblocks inside 64 pixels of padding. */
constexpr int W = 128, H = 96, PAD = 64;
constexpr int STRIDE = W + 2 * PAD;
constexpr int LINES = H + 2 * PAD;

/* A smoothed staircase along one axis: steps of random sign and height
 * every 2 to 4 samples. */
inline double staircase(double t, int seed)
{
    auto hash = [seed](int k, int salt) {
        uint32_t v = (uint32_t)k * 2654435761u ^ (uint32_t)(seed * 8 + salt) * 2246822519u;
        v ^= v >> 15;
        v *= 0x2c1b3c6du;
        v ^= v >> 12;
        return v;
    };
    double v = 0;
    const int k0 = (int)floor(t / 3.0);
    for (int k = k0 - 90; k <= k0 + 2; k++)
    {
        const double pos = 3.0 * k + (int)(hash(k, 0) % 2);
        const double a = ((hash(k, 1) & 1) ? 1 : -1) * (14 + (int)(hash(k, 2) % 14));
        v += a / (1 + exp(-(t - pos) / 0.6));
    }
    return v;
}

/* Sample of the reference picture at (x, y), also in the padding: the sum
 * of a staircase across the columns and one across the rows.  Steps are
 * narrow and a few samples apart, so for shifts below two samples the
 * SAD of any block grows with the shift on each axis on its own (a
 * diamond-shaped valley around the true vector). */
inline uint8_t smooth_sample(double gx, double gy)
{
    return (uint8_t)ovra_clip3((int)lrint(128 + gx + gy), 0, 255);
}

/* Block sizes with a top-left pixel inside macroblock (3, 2), so the
 * vector limits leave room on all sides. */
struct Block
{
    int i_pixel;
    int px, py;
};
inline const Block blocks[] = {
    {PIXEL_16x16, 48, 32}, {PIXEL_16x8, 48, 40}, {PIXEL_8x16, 56, 32}, {PIXEL_8x8, 56, 40},
    {PIXEL_8x4, 48, 44},   {PIXEL_4x8, 52, 32},  {PIXEL_4x4, 60, 44},
};

/* Flag words to run the searches with: portable kernels and what the
 * machine offers; results must not depend on them. */
inline std::vector<uint32_t> flag_words()
{
    std::vector<uint32_t> v = {0};
    if (const uint32_t cpu = ovra_cpu_detect())
        v.push_back(cpu);
    return v;
}

struct Bench
{
    ovra_encoder_t *h = nullptr;
    std::vector<uint8_t> planes[4];     /* full-pel, H, V, C */
    std::vector<uint8_t> chroma[2];
    std::vector<uint16_t> integral;     /* 8x8 sums, then 4x4 sums */
    uint8_t *hpel[4] = {};
    uint8_t *cplane[2] = {};

    /* cpu: kernel flag word; me: method (chooses the full-pel metric) */
    Bench(uint32_t cpu, int i_me, int i_subme, int qp = 12, int i_me_range = 16, int seed = 1)
    {
        h = (ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t));
        h->param.cpu = cpu;
        h->param.analyse.i_me = i_me;
        h->param.analyse.i_subme = i_subme;
        h->param.analyse.i_me_range = i_me_range;
        h->thread[0] = h;
        ovra_pixel_init(cpu, &h->pixel);
        ovra_mc_init(cpu, &h->mc);
        ovra_encoder_mbcmp_init(h);
        EXPECT_EQ(ovra_analyse_init_costs(h, qp), 0);
        h->mb.i_me_method = i_me;
        h->mb.i_subpel_refine = i_subme;
        h->mb.i_mb_width = W / 16;
        h->mb.i_mb_height = H / 16;

        h->mb.i_qp = qp;
        h->mb.p_rec[0] = h->mb.rec_buf + 2 * OVRA_MB_REC_STRIDE;
        fdec.i_lines[0] = H;
        h->fdec = &fdec;
        scratch.assign(64 * 1024, 0);
        h->scratch_buffer = scratch.data();

        for (int k = 0; k < 4; k++)
        {
            planes[k].assign((size_t)STRIDE * LINES, 0);
            hpel[k] = planes[k].data() + PAD * STRIDE + PAD;
        }
        std::vector<double> gx(STRIDE), gy(LINES), cgx(STRIDE / 2), cgy(LINES / 2);
        for (int x = -PAD; x < W + PAD; x++)
            gx[x + PAD] = staircase(x, seed);
        for (int y = -PAD; y < H + PAD; y++)
            gy[y + PAD] = staircase(y, seed + 101);
        for (int x = -PAD / 2; x < (W + PAD) / 2; x++)
            cgx[x + PAD / 2] = staircase(x, seed + 7);
        for (int y = -PAD / 2; y < (H + PAD) / 2; y++)
            cgy[y + PAD / 2] = staircase(y, seed + 107);
        for (int y = -PAD; y < H + PAD; y++)
            for (int x = -PAD; x < W + PAD; x++)
                hpel[0][y * STRIDE + x] = smooth_sample(gx[x + PAD], gy[y + PAD]);
        for (int p = 0; p < 2; p++)
        {
            chroma[p].assign((size_t)(STRIDE / 2) * (LINES / 2), 0);
            cplane[p] = chroma[p].data() + (PAD / 2) * (STRIDE / 2) + PAD / 2;
            for (int y = -PAD / 2; y < H / 2 + PAD / 2; y++)
                for (int x = -PAD / 2; x < W / 2 + PAD / 2; x++)
                    cplane[p][y * (STRIDE / 2) + x] =
                        smooth_sample(cgx[x + PAD / 2] * (p ? -1 : 1), cgy[y + PAD / 2]);
        }
        derive_planes();
    }

    /* Replaces the luma picture with noise (many local minima). */
    void fill_noise(uint32_t seed)
    {
        uint32_t v = seed * 2654435761u + 1;
        for (int y = -PAD; y < H + PAD; y++)
            for (int x = -PAD; x < W + PAD; x++)
            {
                v = v * 1664525u + 1013904223u;
                hpel[0][y * STRIDE + x] = (uint8_t)(v >> 24);
            }
        derive_planes();
    }

    /* Replaces the luma picture with one value: every metric is 0 and the
     * MV costs alone decide. */
    void fill_flat(uint8_t v)
    {
        for (int y = -PAD; y < H + PAD; y++)
            memset(hpel[0] + y * STRIDE - PAD, v, STRIDE);
        derive_planes();
    }

    /* Half-pel planes and integral images from the full-pel plane. */
    void derive_planes()
    {
        std::vector<int16_t> buf(STRIDE + 64);
        const int m = 8;
        const intptr_t o = (intptr_t)(-PAD + m) * STRIDE + (-PAD + m);
        h->mc.hpel_filter(hpel[1] + o, hpel[2] + o, hpel[3] + o, hpel[0] + o, STRIDE, STRIDE - 2 * m - 16,
                          LINES - 2 * m, buf.data());

        /* integral images: entry (x, y) is the sum of the 8x8 (and 4x4)
         * square with top-left sample (x, y); the 4x4 plane starts the
         * picture height plus 64 rows after the 8x8 plane */
        const int i_planes_gap = H + 64;
        integral.assign((size_t)STRIDE * (LINES + i_planes_gap), 0);
        for (int y = -PAD; y < H + PAD - 8; y++)
            for (int x = -PAD; x < W + PAD - 8; x++)
            {
                unsigned s8 = 0, s4 = 0;
                for (int j = 0; j < 8; j++)
                    for (int i = 0; i < 8; i++)
                    {
                        const int v = hpel[0][(y + j) * STRIDE + x + i];
                        s8 += v;
                        if (i < 4 && j < 4)
                            s4 += v;
                    }
                integral[(size_t)(y + PAD) * STRIDE + x + PAD] = (uint16_t)s8;
                integral[(size_t)(y + PAD + i_planes_gap) * STRIDE + x + PAD] = (uint16_t)s4;
            }
    }

    ~Bench()
    {
        ovra_analyse_free_costs(h);
        free(h);
    }

    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    ovra_frame_t fdec{};
    std::vector<uint8_t> scratch;

    /* The vector limits of macroblock (mb_x, mb_y) with the given vector
     * range in full pels, as the analysis sets them. */
    void set_limits(int mb_x, int mb_y, int i_mv_range = 512)
    {
        ovra_mb_t *mb = &h->mb;
        const int F = 4 * i_mv_range;
        mb->i_mb_x = mb_x;
        mb->i_mb_y = mb_y;
        mb->mv_min[0] = -64 * mb_x - 96;
        mb->mv_max[0] = 64 * (mb->i_mb_width - mb_x) + 32;
        mb->mv_min[1] = -64 * mb_y - 96;
        mb->mv_max[1] = 64 * (mb->i_mb_height - mb_y) + 32;
        for (int c = 0; c < 2; c++)
        {
            mb->mv_min_spel[c] = OVRA_MAX(mb->mv_min[c], -F);
            mb->mv_max_spel[c] = OVRA_MIN(mb->mv_max[c], F - 1);
            mb->mv_min_fpel[c] = (mb->mv_min_spel[c] >> 2) + 6;
            mb->mv_max_fpel[c] = (mb->mv_max_spel[c] >> 2) - 6;
        }
    }

    /* The encode buffer of the macroblock holds the reference's prediction
     * of each plane at vector (mvx, mvy) of the block at (px, py) (pixels). */
    OVRA_ALIGNED_16(uint8_t enc_buf[OVRA_MB_ENC_SIZE]);

    void make_source(int px, int py, int bw, int bh, int mvx, int mvy)
    {
        memset(enc_buf, 0, sizeof(enc_buf));
        uint8_t *src[4];
        for (int k = 0; k < 4; k++)
            src[k] = hpel[k] + py * STRIDE + px;
        h->mc.mc_luma(enc_buf, OVRA_MB_ENC_STRIDE, src, STRIDE, mvx, mvy, bw, bh, &ovra_weight_off[0]);
        for (int p = 0; p < 2; p++)
            h->mc.mc_chroma(enc_buf + 16 * OVRA_MB_ENC_STRIDE + 8 * p, OVRA_MB_ENC_STRIDE,
                            cplane[p] + (py / 2) * (STRIDE / 2) + px / 2, STRIDE / 2, mvx, mvy, bw / 2, bh / 2);
    }

    /* A motion record of the block at (px, py), whose source lies at the
     * top-left of the encode buffer. */
    ovra_me_t record(int i_pixel, int px, int py, int mvpx, int mvpy, int qp = 12)
    {
        ovra_me_t m;
        memset(&m, 0, sizeof(m));
        m.i_block = i_pixel;
        m.p_mv_cost = h->mv_cost_tables[ovra_qp_lambda[qp]];
        m.i_ref_cost = 0;
        m.i_ref = 0;
        m.weight = ovra_weight_off;
        for (int k = 0; k < 4; k++)
            m.p_ref[k] = hpel[k] + py * STRIDE + px;
        for (int p = 0; p < 2; p++)
            m.p_ref[4 + p] = cplane[p] + (py / 2) * (STRIDE / 2) + px / 2;
        m.p_ref_weighted = m.p_ref[0];
        m.p_src[0] = enc_buf;
        m.p_src[1] = enc_buf + 16 * OVRA_MB_ENC_STRIDE;
        m.p_src[2] = enc_buf + 16 * OVRA_MB_ENC_STRIDE + 8;
        m.p_integral = integral.data() + (size_t)(py + PAD) * STRIDE + px + PAD;
        m.i_stride[0] = STRIDE;
        m.i_stride[1] = STRIDE / 2;
        m.mvp[0] = (int16_t)mvpx;
        m.mvp[1] = (int16_t)mvpy;
        return m;
    }

    /* MV cost of a quarter-pel vector against the record's predictor. */
    static int mv_cost(const ovra_me_t &m, int mx, int my)
    {
        return m.p_mv_cost[mx - m.mvp[0]] + m.p_mv_cost[my - m.mvp[1]];
    }

    /* The luma prediction of the record at a quarter-pel vector. */
    void predict(const ovra_me_t &m, int mx, int my, uint8_t *dst, int i_dst_stride)
    {
        const int bw = ovra_pixel_size[m.i_block][0], bh = ovra_pixel_size[m.i_block][1];
        h->mc.mc_luma(dst, i_dst_stride, (uint8_t *const *)m.p_ref, m.i_stride[0], mx, my, bw, bh, &m.weight[0]);
    }
};

} // namespace metest

#endif
