/*
 * The distortion of the rate-distortion costs: plain SSD without psy-RD and
 * on chroma; with psy-RD the AC-energy difference of every block size at
 * every position, the source's energy cached per position for the
 * macroblock; and the psy product at full strength, which does not fit 32
 * bits.
 */
#include <gtest/gtest.h>

#include <random>

#include "common/common.h"
#include "encoder/rdo.h"
#include "encoder/bitcount.h"

namespace {

struct Encoder
{
    ovra_encoder_t *h = nullptr;
    explicit Encoder(int b_cabac = 1)
    {
        ovra_param_t p;
        ovra_param_default(&p);
        p.b_cabac = b_cabac;
        p.i_width = 64;
        p.i_height = 64;
        p.i_threads = 1;
        p.rc.i_rc_method = OVRA_RC_CQP;
        p.rc.i_qp_constant = 26;
        p.i_log_level = OVRA_LOG_NONE;
        h = ovra_encoder_open(&p);
        EXPECT_TRUE(h);
        ovra_mb_t *mb = &h->mb;
        mb->p_enc[0] = mb->enc_buf;
        mb->p_enc[1] = mb->enc_buf + 16 * OVRA_MB_ENC_STRIDE;
        mb->p_enc[2] = mb->enc_buf + 16 * OVRA_MB_ENC_STRIDE + 8;
        mb->p_rec[0] = mb->rec_buf + 2 * OVRA_MB_REC_STRIDE;
        mb->p_rec[1] = mb->rec_buf + 19 * OVRA_MB_REC_STRIDE;
        mb->p_rec[2] = mb->rec_buf + 19 * OVRA_MB_REC_STRIDE + 16;
    }
    ~Encoder() { ovra_encoder_close(h); }
    void clear_caches()
    {
        memset(h->mb.src_hadamard_cache, 0, sizeof(h->mb.src_hadamard_cache));
        memset(h->mb.src_satd_cache, 0, sizeof(h->mb.src_satd_cache));
    }
};

struct Block
{
    int size, w, hgt;
};
const Block blocks[] = {{PIXEL_16x16, 16, 16}, {PIXEL_16x8, 16, 8}, {PIXEL_8x16, 8, 16}, {PIXEL_8x8, 8, 8},
                        {PIXEL_8x4, 8, 4},     {PIXEL_4x8, 4, 8},  {PIXEL_4x4, 4, 4}};

/* The AC energy the psychovisual term compares, measured the slow way:
 * for the large sizes half the sum of the 4x4- and 8x8-Hadamard parts'
 * differences, for the small ones SATD minus half the SAD of the block. */
int64_t energy_delta(ovra_encoder_t *h, const Block &b, const uint8_t *src, const uint8_t *rec)
{
    if (b.size <= PIXEL_8x8)
    {
        const uint64_t s = h->pixel.hadamard_ac[b.size](src, OVRA_MB_ENC_STRIDE);
        const uint64_t r = h->pixel.hadamard_ac[b.size](rec, OVRA_MB_REC_STRIDE);
        return (llabs((int64_t)(uint32_t)s - (int64_t)(uint32_t)r) + llabs((int64_t)(s >> 32) - (int64_t)(r >> 32))) >> 1;
    }
    static const uint8_t zero[16] = {0};
    auto e = [&](const uint8_t *p, int st) {
        return (int64_t)h->pixel.satd[b.size](p, st, zero, 0) - (h->pixel.sad[b.size](p, st, zero, 0) >> 1);
    };
    return llabs(e(src, OVRA_MB_ENC_STRIDE) - e(rec, OVRA_MB_REC_STRIDE));
}

int plain_ssd(ovra_encoder_t *h, int size, int p, int x, int y)
{
    return h->pixel.ssd[size](h->mb.p_enc[p] + x + y * OVRA_MB_ENC_STRIDE, OVRA_MB_ENC_STRIDE,
                              h->mb.p_rec[p] + x + y * OVRA_MB_REC_STRIDE, OVRA_MB_REC_STRIDE);
}

void fill_random(Encoder &e, std::mt19937 &rng)
{
    for (uint8_t &v : e.h->mb.enc_buf)
        v = (uint8_t)rng();
    for (uint8_t &v : e.h->mb.rec_buf)
        v = (uint8_t)rng();
}

TEST(RdDistortion, PlainSsdWithoutPsyAndOnChroma)
{
    Encoder e;
    ovra_encoder_t *h = e.h;
    std::mt19937 rng(5);
    fill_random(e, rng);
    h->mb.i_psy_rd_lambda = 20;
    for (int psy : {0, 256})
    {
        h->mb.i_psy_rd = psy;
        e.clear_caches();
        for (const Block &b : blocks)
            for (int y = 0; y + b.hgt <= 16; y += b.hgt)
                for (int x = 0; x + b.w <= 16; x += b.w)
                {
                    if (!psy)
                    {
                        EXPECT_EQ(rd_ssd_plane_psy(h, b.size, 0, x, y), plain_ssd(h, b.size, 0, x, y)) << b.size;
                    }
                    if (b.w <= 8 && b.hgt <= 8)
                        for (int p = 1; p < 3; p++)
                        {
                            EXPECT_EQ(rd_ssd_plane_psy(h, b.size, p, x / 2, y / 2), plain_ssd(h, b.size, p, x / 2, y / 2))
                                << "chroma " << b.size;
                        }
                }
    }
}

TEST(RdDistortion, PsyTermOfEveryBlockUsesItsOwnCachedSourceEnergy)
{
    Encoder e;
    ovra_encoder_t *h = e.h;
    std::mt19937 rng(11);
    h->mb.i_psy_rd = 256;
    h->mb.i_psy_rd_lambda = 13;
    for (const Block &b : blocks)
    {
        fill_random(e, rng);
        e.clear_caches();
        /* every position of the size once, with the expected value from
         * the source as it is now */
        std::vector<int> expected;
        for (int y = 0; y + b.hgt <= 16; y += b.hgt)
            for (int x = 0; x + b.w <= 16; x += b.w)
            {
                const uint8_t *src = h->mb.p_enc[0] + x + y * OVRA_MB_ENC_STRIDE;
                const uint8_t *rec = h->mb.p_rec[0] + x + y * OVRA_MB_REC_STRIDE;
                const int64_t t = (13 * 256 * energy_delta(h, b, src, rec) + 128) >> 8;
                expected.push_back(plain_ssd(h, b.size, 0, x, y) + (int)t);
                EXPECT_EQ(rd_ssd_plane_psy(h, b.size, 0, x, y), expected.back()) << b.size << " at " << x << "," << y;
            }
        /* Then a new source: the term still comes from the energies cached
         * for each position, while the SSD sees the new samples. */
        std::vector<uint8_t> old_src(h->mb.enc_buf, h->mb.enc_buf + 16 * OVRA_MB_ENC_STRIDE);
        for (int i = 0; i < 16 * OVRA_MB_ENC_STRIDE; i++)
            h->mb.enc_buf[i] = (uint8_t)rng();
        size_t k = 0;
        for (int y = 0; y + b.hgt <= 16; y += b.hgt)
            for (int x = 0; x + b.w <= 16; x += b.w, k++)
            {
                const int64_t t = expected[k] -
                                  h->pixel.ssd[b.size](old_src.data() + x + y * OVRA_MB_ENC_STRIDE, OVRA_MB_ENC_STRIDE,
                                                       h->mb.p_rec[0] + x + y * OVRA_MB_REC_STRIDE, OVRA_MB_REC_STRIDE);
                EXPECT_EQ(rd_ssd_plane_psy(h, b.size, 0, x, y), plain_ssd(h, b.size, 0, x, y) + t)
                    << b.size << " at " << x << "," << y << ": cached source energy";
            }
    }
}

TEST(RdDistortion, SourceWithoutEnergyIsCachedAsComputed)
{
    /* 0 marks an empty slot, so a flat source (energy 0) is stored as 1 */
    Encoder e;
    ovra_encoder_t *h = e.h;
    h->mb.i_psy_rd = 256;
    h->mb.i_psy_rd_lambda = 10;
    memset(h->mb.enc_buf, 77, sizeof(h->mb.enc_buf));
    std::mt19937 rng(3);
    for (uint8_t &v : h->mb.rec_buf)
        v = (uint8_t)rng();
    e.clear_caches();
    rd_ssd_plane_psy(h, PIXEL_16x16, 0, 0, 0);
    rd_ssd_plane_psy(h, PIXEL_4x4, 0, 4, 8);
    EXPECT_EQ(h->mb.src_hadamard_cache[0], 1u);
    EXPECT_EQ(h->mb.src_satd_cache[16 + 1 + 8], 1);
}

TEST(RdDistortion, FullStrengthPsyTermDoesNotWrap)
{
    /* lambda 91 times strength 10 (2560) times the energy difference of a
     * checkerboard against a flat block passes 2^31 */
    Encoder e;
    ovra_encoder_t *h = e.h;
    h->mb.i_psy_rd = 2560;
    h->mb.i_psy_rd_lambda = 91;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
        {
            h->mb.p_enc[0][x + y * OVRA_MB_ENC_STRIDE] = (x + y) & 1 ? 255 : 0;
            h->mb.p_rec[0][x + y * OVRA_MB_REC_STRIDE] = 128;
        }
    e.clear_caches();
    const Block b = blocks[0];
    const int64_t delta = energy_delta(h, b, h->mb.p_enc[0], h->mb.p_rec[0]);
    ASSERT_GT(91LL * 2560 * delta, (int64_t)INT32_MAX);
    const int64_t expected = plain_ssd(h, PIXEL_16x16, 0, 0, 0) + ((91LL * 2560 * delta + 128) >> 8);
    ASSERT_LT(expected, (int64_t)INT32_MAX);
    EXPECT_EQ(rd_ssd_plane_psy(h, PIXEL_16x16, 0, 0, 0), expected);
}

/* An intra 4x4 block in its predicted mode whose residual quantises to
 * nothing, next to neighbours without coefficients: its bits are the
 * one-bin (one-bit) mode and an empty block. */
TEST(RdIntraBlock, EmptyBlockInThePredictedModeCostsTheModeAndAnEmptyBlock)
{
    for (int b_cabac : {0, 1})
    {
        Encoder e(b_cabac);
        ovra_encoder_t *h = e.h;
        ovra_mb_t *mb = &h->mb;
        mb->i_psy_rd = 0;
        mb->i_qp = 26;
        mb->i_cbp_luma = 0;
        ovra_cabac_context_init(&h->cabac, OVRA_SLICE_TYPE_I, 26, 0);
        memset(mb->cache.non_zero_count, 0, sizeof(mb->cache.non_zero_count));
        memset(mb->cache.intra4x4_pred_mode, -1, sizeof(mb->cache.intra4x4_pred_mode));
        const int lambda2 = 5851;
        for (int i_diff : {0, 1})
        {
            /* source and prediction (in the reconstruction) flat, one sample
             * apart by i_diff: far below a quantiser step at QP 26 */
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                {
                    mb->p_enc[0][x + y * OVRA_MB_ENC_STRIDE] = (uint8_t)(100 + (x == 1 && y == 2 ? i_diff : 0));
                    mb->p_rec[0][x + y * OVRA_MB_REC_STRIDE] = 100;
                }
            const uint64_t cost = rd_cost_i4x4(h, lambda2, 0, PRED_4x4_DC);
            EXPECT_EQ(mb->cache.non_zero_count[OVRA_CACHE_INDEX[0]], 0);
            uint64_t bits;
            if (b_cabac)
            {
                /* mode bin 1 in its context, coded_block_flag 0 */
                const int f8 = ovra_cabac_entropy[h->cabac.state[68]][1] + ovra_cabac_entropy[h->cabac.state[93]][0];
                bits = ((uint64_t)lambda2 * f8 + 128) >> 8;
            }
            else
                bits = 2 * (uint64_t)lambda2;
            EXPECT_EQ(cost, ((uint64_t)(i_diff * i_diff) << 8) + bits) << (b_cabac ? "CABAC" : "CAVLC");
        }
    }
}

TEST(RdIntraBlock, Intra8x8CostLeavesTheEightByEightTransform)
{
    Encoder e;
    ovra_encoder_t *h = e.h;
    ovra_mb_t *mb = &h->mb;
    mb->i_psy_rd = 0;
    mb->i_qp = 26;
    mb->b_transform_8x8 = 0;
    mb->i_cbp_luma = 0xf;
    mb->i_cbp_chroma = 0;
    mb->cache.i_cbp_left = mb->cache.i_cbp_top = -1;
    ovra_cabac_context_init(&h->cabac, OVRA_SLICE_TYPE_I, 26, 0);
    memset(mb->cache.intra4x4_pred_mode, -1, sizeof(mb->cache.intra4x4_pred_mode));
    std::mt19937 rng(8);
    fill_random(e, rng);
    rd_cost_i8x8(h, 5851, 1, PRED_4x4_V);
    EXPECT_EQ(mb->b_transform_8x8, 1);
    /* the cbp bit of the block follows its residual, the others stay */
    EXPECT_EQ(mb->i_cbp_luma & ~2, 0xd);
}

} // namespace
