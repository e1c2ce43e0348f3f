/*
 * The rate-distortion cost of one 8x8 partition of P_8X8: the distortion it
 * leaves in the reconstruction plus lambda2 times its partition count, with
 * products beyond 32 bits kept whole.
 */
#include "test_macroblock_fixture.h"

#include "encoder/bitcount.h"
#include "encoder/macroblock.h"

namespace {

// Checks the cost of one P_8X8 partition against an independent recomputation, under both CABAC
// and CAVLC. make() builds a P-slice encoder for one entropy coder, make_mb() fills a macroblock
// in it, and expected() derives the cost from the reconstruction and syntax state that
// ovra_rd_cost_8x8 leaves in h. So expected() has to run after the call it checks, for the same
// partition.
struct RdCost8x8 : ::testing::Test
{
    std::unique_ptr<mbtest::Context> ctx;
    ovra_encoder_t *h = nullptr;
    std::mt19937 rng{99};

    ~RdCost8x8() override { release(); }
    void release()
    {
        // Needs h while ctx still exists: h is borrowed from ctx, so only the pointer is cleared
        // here. A second call finds null and does nothing.
        if (h)
            ovra_cqm_delete(h);
        h = nullptr;
    }

    void make(int b_cabac)
    {
        // Has to precede the assignment to ctx, which destroys the context the old h came from.
        release();
        mbtest::Settings s;
        s.b_cabac = b_cabac;
        ctx = std::make_unique<mbtest::Context>(s);
        h = ctx->h;
        ASSERT_EQ(mbtest::init_flat_coding(h), 0);
        ovra_mc_init(0, &h->mc);
        ovra_cavlc_level_table_init();
        ovra_rd_init_tables();
        h->sps->i_profile_idc = 100;
        h->param.i_log_level = OVRA_LOG_NONE;
        ctx->start_slice(OVRA_SLICE_TYPE_P, {ctx->new_frame(-2, true, 3)});
        h->sh.i_num_ref_idx_l0_active = 1;
        /* the neighbours' stored state: nothing coded */
        const int n = h->mb.i_mb_count;
        memset(h->mb.mb_cbp, 0, sizeof(*h->mb.mb_cbp) * n);
        memset(h->mb.mb_nnz, 0, sizeof(*h->mb.mb_nnz) * n);
        memset(h->mb.mb_transform_8x8, 0, n);
        if (b_cabac)
        {
            // CABAC picks contexts from the neighbours' motion vector differences and chroma
            // modes, so these must be defined too.
            memset(h->mb.mb_mvd[0], 0, sizeof(*h->mb.mb_mvd[0]) * n);
            memset(h->mb.mb_mvd[1], 0, sizeof(*h->mb.mb_mvd[1]) * n);
            memset(h->mb.mb_chroma_pred_mode, 0, n);
        }
        ovra_cabac_context_init(&h->cabac, OVRA_SLICE_TYPE_P, 26, 0);
    }

    /* A P_8X8 macroblock with noise against its prediction, which is
     * already in the reconstruction. */
    void make_mb(int i_qp)
    {
        // Comes first because the lines below overwrite parts of the loaded cache.
        ovra_mb_cache_load(h, 1, 1);
        ovra_mb_t *mb = &h->mb;
        mb->i_type = OVRA_MB_P_8X8;
        mb->i_partition = OVRA_PART_8X8;
        memset(mb->i_sub_partition, OVRA_SUB_L0_8X8, 4);
        mb->b_transform_8x8 = 0;
        mb->i_qp = mb->i_chroma_qp = i_qp;
        mb->b_mc_done = 1;
        mb->b_trellis = 0;
        mb->b_dct_decimate = 0;
        mb->b_lossless = 0;
        // Psy off and a chroma weight of 256 match expected(), which adds plain, unscaled SSDs.
        mb->i_psy_rd = 0;
        mb->i_chroma_ssd_weight = 256;
        for (int l = 0; l < 2; l++)
            ovra_fill_rectangle(&mb->cache.mvd[l][OVRA_CACHE_INDEX[0]], 4, 4, 2, 0);
        ovra_fill_rectangle(&mb->cache.ref[0][OVRA_CACHE_INDEX[0]], 4, 4, 1, 0);
        ovra_fill_rectangle(&mb->cache.mv[0][OVRA_CACHE_INDEX[0]], 4, 4, 4, ovra_pack16to32(13, -7));
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < (p ? 8 : 16); y++)
                for (int x = 0; x < (p ? 8 : 16); x++)
                {
                    mb->p_enc[p][y * OVRA_MB_ENC_STRIDE + x] = (uint8_t)rng();
                    // Prediction stays within 124..132 while the source spans 0..255, which leaves
                    // a large residual.
                    mb->p_rec[p][y * OVRA_MB_REC_STRIDE + x] = (uint8_t)(128 + (int)(rng() % 9) - 4);
                }
    }

    /* The cost recomputed from what the call leaves: its reconstruction and
     * the partition count of the same syntax, products in 64 bits. */
    uint64_t expected(int i_lambda2, int i8, uint64_t *product)
    {
        ovra_mb_t *mb = &h->mb;
        // Partition 2 gives x 0, y 8 in luma, and half of that, 0 and 4, in chroma.
        const int x = 8 * (i8 & 1), y = 8 * (i8 >> 1);
        uint64_t d = h->pixel.ssd[PIXEL_8x8](mb->p_enc[0] + y * OVRA_MB_ENC_STRIDE + x, OVRA_MB_ENC_STRIDE,
                                             mb->p_rec[0] + y * OVRA_MB_REC_STRIDE + x, OVRA_MB_REC_STRIDE);
        for (int p = 1; p < 3; p++)
            d += h->pixel.ssd[PIXEL_4x4](mb->p_enc[p] + y / 2 * OVRA_MB_ENC_STRIDE + x / 2, OVRA_MB_ENC_STRIDE,
                                         mb->p_rec[p] + y / 2 * OVRA_MB_REC_STRIDE + x / 2, OVRA_MB_REC_STRIDE);
        uint64_t bits;
        if (h->param.b_cabac)
        {
            ovra_cabac_t cb;
            // Counting on a copy leaves the coder state in h as the starting point for the next
            // partition.
            ovra_cabac_copy_counter(h, &cb, &h->cabac);
            ovra_cabac_size_partition(h, &cb, i8, PIXEL_8x8);
            *product = (uint64_t)i_lambda2 * (uint64_t)cb.f8_bits_encoded;
            // CABAC counts in 1/256 bit, so the product is rounded back to lambda2 times whole
            // bits; one bit, 256 units, gives exactly lambda2. CAVLC counts whole bits and needs
            // no shift.
            bits = (*product + 128) >> 8;
        }
        else
            bits = *product = (uint64_t)i_lambda2 * (uint64_t)ovra_cavlc_size_partition(h, i8, PIXEL_8x8);
        // The cost has 8 fractional bits, hence the shifted distortion.
        return (d << 8) + bits;
    }
};

TEST_F(RdCost8x8, LargeLambdaTimesManyBitsIsKeptWhole)
{
    // The product passes 2^31 from a count of 1138: under 5 bits in CABAC units, but 1138 whole
    // bits in CAVLC.
    const int i_lambda2 = 1887436; /* QP 51 */
    for (int b_cabac : {1, 0})
    {
        make(b_cabac);
        make_mb(1);
        for (int i8 = 0; i8 < 4; i8++)
        {
            // Takes the index of the partition's first 4x4 block, whereas the size functions take
            // the 8x8 index.
            const uint64_t cost = ovra_rd_cost_8x8(h, i_lambda2, 4 * i8);
            uint64_t product = 0;
            EXPECT_EQ(cost, expected(i_lambda2, i8, &product)) << "cabac " << b_cabac << " 8x8 " << i8;
            /* noise at QP 1: more bits than a signed 32-bit product holds */
            EXPECT_GT(product, (uint64_t)1 << 31) << "cabac " << b_cabac;
            // For partition 2 the mask clears bit 2; a bit left over from partitions 0 or 1 would
            // fail.
            EXPECT_EQ(h->mb.i_cbp_luma & ~(1 << i8), 0) << "the cbp holds only this partition";
        }
    }
}

} // namespace
