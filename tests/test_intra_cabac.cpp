/*
 * The CABAC macroblock writer, read back bin by bin with the standard's
 * arithmetic decoder: the syntax that intra-only streams never reach (P and
 * B types, sub-macroblock types, reference indices, vector differences)
 * and the corners of the intra syntax (I_PCM and the coder restart after
 * it, the QP delta wrap, the empty intra 16x16 macroblock).
 */
#include "test_macroblock_fixture.h"
#include "test_pcm_slice.h"

#include <algorithm>
#include <string>

#include "encoder/encoder.h"
#include "encoder/macroblock.h"
#include "oracle.h"

namespace {

using mbtest::Context;
using mbtest::Settings;

/* The decoding engine of the standard, bit-serial, on the coder's own
 * context state bytes and tables. */
struct CabacReader
{
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0; /* bits */
    bool overrun = false;
    int range = 0, offset = 0;
    uint8_t state[OVRA_CABAC_CONTEXTS];

    int bit()
    {
        if (pos >= size * 8)
        {
            overrun = true;
            return 0;
        }
        int b = (data[pos >> 3] >> (7 - (pos & 7))) & 1;
        pos++;
        return b;
    }
    void start_at_byte(size_t byte)
    {
        pos = 8 * byte;
        range = 510;
        offset = 0;
        for (int i = 0; i < 9; i++)
            offset = offset << 1 | bit();
    }
    void renorm()
    {
        while (range < 256)
        {
            range <<= 1;
            offset = offset << 1 | bit();
        }
    }
    int decision(int ctx)
    {
        const int s = state[ctx];
        const int lps = ovra_cabac_range_lps[s][(range >> 6) & 3];
        const int mps = s >> 6;
        int b;
        range -= lps;
        if (offset >= range)
        {
            b = !mps;
            offset -= range;
            range = lps;
        }
        else
            b = mps;
        state[ctx] = ovra_cabac_transition[s][b];
        renorm();
        return b;
    }
    int bypass()
    {
        offset = offset << 1 | bit();
        if (offset >= range)
        {
            offset -= range;
            return 1;
        }
        return 0;
    }
    int terminate()
    {
        range -= 2;
        if (offset >= range)
            return 1;
        renorm();
        return 0;
    }

    /* syntax elements, binarised and context-selected as the standard
     * says (ctx increments are passed in where they depend on neighbours) */
    int ref_idx(int inc)
    {
        int v = 0;
        int ctx = 54 + inc;
        while (decision(ctx))
        {
            v++;
            ctx = v == 1 ? 58 : 59;
        }
        return v;
    }
    int mvd(int offset_ctx, int inc)
    {
        static const int ctx_k[8] = {3, 4, 5, 6, 6, 6, 6, 6};
        if (!decision(offset_ctx + inc))
            return 0;
        int a = 1;
        while (a < 9 && decision(offset_ctx + ctx_k[a - 1]))
            a++;
        if (a == 9)
        {
            int k = 3, v = 0;
            while (bypass())
                v += 1 << k++;
            while (k--)
                v += bypass() << k;
            a += v;
        }
        return bypass() ? -a : a;
    }
    /* a bin string matched against a table, bins read with ctx(i, bins) */
    template <class Ctx>
    int match(const char *const *table, int n, Ctx ctx)
    {
        std::string s;
        for (int guard = 0; guard < 8; guard++)
        {
            s += decision(ctx((int)s.size(), s)) ? '1' : '0';
            for (int i = 0; i < n; i++)
                if (table[i] && s == table[i])
                    return i;
        }
        return -1;
    }
};

/* B-slice mb_type bin strings by mb_type value, and the intra prefix. */
const char *const b_mb_type_bins[24] = {
    "0",       "100",     "101",     "110000",  "110001",  "110010",  "110011",  "110100",
    "110101",  "110110",  "110111",  "111110",  "1110000", "1110001", "1110010", "1110011",
    "1110100", "1110101", "1110110", "1110111", "1111000", "1111001", "111111",  "111101",
};
const char *const b_sub_mb_type_bins[4] = {"0", "100", "101", "11000"};

struct CabacFixture : ::testing::Test
{
    Context ctx{Settings{}};
    ovra_encoder_t *h = ctx.h;
    std::vector<uint8_t> buf = std::vector<uint8_t>(8192);
    CabacReader rd;

    void SetUp() override { ovra_quant_init(h, 0, &h->quant); }

    /* Starts a slice with its coder; the reader gets the same states. */
    void start(int i_type, int i_refs0 = 1, int i_refs1 = 1)
    {
        std::vector<ovra_frame_t *> l0, l1;
        if (i_type != OVRA_SLICE_TYPE_I)
            for (int i = 0; i < i_refs0; i++)
                l0.push_back(ctx.new_frame(-2 * (i + 1), true, i + 3));
        if (i_type == OVRA_SLICE_TYPE_B)
            for (int i = 0; i < i_refs1; i++)
                l1.push_back(ctx.new_frame(2 * (i + 1), true, i + 9));
        ctx.start_slice(i_type, l0, l1);
        h->sh.i_num_ref_idx_l0_active = i_refs0;
        h->sh.i_num_ref_idx_l1_active = i_refs1;
        /* the per-macroblock arrays the neighbours are read from */
        const int n = h->mb.i_mb_count;
        memset(h->mb.mb_cbp, 0, sizeof(*h->mb.mb_cbp) * n);
        memset(h->mb.mb_mvd[0], 0, sizeof(*h->mb.mb_mvd[0]) * n);
        memset(h->mb.mb_mvd[1], 0, sizeof(*h->mb.mb_mvd[1]) * n);
        memset(h->mb.mb_chroma_pred_mode, 0, n);
        memset(h->mb.mb_transform_8x8, 0, n);
        memset(h->mb.mb_intra_modes, 0, sizeof(*h->mb.mb_intra_modes) * n);
        memset(h->mb.mb_nnz, 0, sizeof(*h->mb.mb_nnz) * n);
        h->mb.i_last_dqp = 0;
        ovra_cabac_context_init(&h->cabac, i_type, 26, 0);
        ovra_cabac_encode_init(&h->cabac, buf.data() + 1, buf.data() + buf.size());
        memcpy(rd.state, h->cabac.state, sizeof(rd.state));
    }
    void finish()
    {
        ovra_cabac_encode_flush(h, &h->cabac);
        rd.data = buf.data() + 1;
        rd.size = h->cabac.p - rd.data;
        rd.start_at_byte(0);
    }

    /* an inter macroblock without residual at (x, y) */
    void load_inter(int x, int y, int i_type, int i_partition)
    {
        ovra_mb_cache_load(h, x, y);
        h->mb.i_type = i_type;
        h->mb.i_partition = i_partition;
        h->mb.i_cbp_luma = h->mb.i_cbp_chroma = 0;
        h->mb.b_transform_8x8 = 0;
        h->mb.i_qp = h->mb.i_last_qp;
        memset(h->mb.cache.non_zero_count, 0, sizeof(h->mb.cache.non_zero_count));
        clear_own_mvd();
    }
    void clear_own_mvd()
    {
        for (int l = 0; l < 2; l++)
            ovra_fill_rectangle(&h->mb.cache.mvd[l][OVRA_CACHE_INDEX[0]], 4, 4, 2, 0);
    }
    void set_ref(int l, int idx, int w, int hh, int ref)
    {
        ovra_fill_rectangle(&h->mb.cache.ref[l][OVRA_CACHE_INDEX[idx]], w, hh, 1, (uint8_t)ref);
    }
    /* sets the partition's vector to its predictor plus d; returns d */
    std::pair<int, int> set_mvd(int l, int idx, int w, int hh, int dx, int dy)
    {
        int16_t mvp[2];
        ovra_mb_mv_predict(h, l, idx, w, mvp);
        ovra_fill_rectangle(&h->mb.cache.mv[l][OVRA_CACHE_INDEX[idx]], w, hh, 4,
                            ovra_pack16to32(mvp[0] + dx, mvp[1] + dy));
        return {dx, dy};
    }
    /* the empty residual of an inter macroblock: four luma cbp bins and
     * one chroma bin, all 0, and then the end of the slice */
    void expect_empty_residual_and_end()
    {
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(rd.decision(76), 0) << "cbp luma bin " << i;
        EXPECT_EQ(rd.decision(77), 0);
        EXPECT_EQ(rd.terminate(), 1);
        EXPECT_FALSE(rd.overrun);
    }
    uint16_t cached_mvd(int l, int idx, int c) { return h->mb.cache.mvd[l][OVRA_CACHE_INDEX[idx]][c]; }
};

TEST_F(CabacFixture, PartitionedPMacroblocksWithReferencesAndVectorDifferences)
{
    start(OVRA_SLICE_TYPE_P, 3);
    load_inter(1, 1, OVRA_MB_P_L0, OVRA_PART_16X8);
    set_ref(0, 0, 4, 2, 2);
    set_ref(0, 8, 4, 2, 1);
    /* 8 codes nine prefix bins ending in 0, 9 the first escape, 40 an
     * escape that the cache clips to 33 */
    set_mvd(0, 0, 4, 2, 8, -9);
    set_mvd(0, 8, 4, 2, -40, 0);
    ovra_cabac_write_mb(h, &h->cabac);
    EXPECT_EQ(cached_mvd(0, 0, 0), 8);
    EXPECT_EQ(cached_mvd(0, 0, 1), 9);
    EXPECT_EQ(cached_mvd(0, 15, 0), 33); /* bottom half */
    EXPECT_EQ(cached_mvd(0, 15, 1), 0);
    finish();

    EXPECT_EQ(rd.decision(14), 0);
    EXPECT_EQ(rd.decision(15), 1);
    EXPECT_EQ(rd.decision(17), 1); /* 16x8 */
    /* neighbours have reference 0: increment 0; the second partition's top
     * neighbour is the first with reference 2 */
    EXPECT_EQ(rd.ref_idx(0), 2);
    EXPECT_EQ(rd.ref_idx(2), 1);
    EXPECT_EQ(rd.mvd(40, 0), 8);
    EXPECT_EQ(rd.mvd(47, 0), -9);
    /* the sums of the neighbouring differences: 8 above (x), 9 above (y) */
    EXPECT_EQ(rd.mvd(40, 1), -40);
    EXPECT_EQ(rd.mvd(47, 1), 0);
    expect_empty_residual_and_end();
}

TEST_F(CabacFixture, SubMacroblocksOfP8x8)
{
    start(OVRA_SLICE_TYPE_P, 1);
    load_inter(1, 1, OVRA_MB_P_8X8, OVRA_PART_8X8);
    const uint8_t subs[4] = {OVRA_SUB_L0_8X8, OVRA_SUB_L0_8X4, OVRA_SUB_L0_4X8, OVRA_SUB_L0_4X4};
    memcpy(h->mb.i_sub_partition, subs, 4);
    set_ref(0, 0, 4, 4, 0);
    /* differences of 0 and 1 only: every first bin's increment stays 0 */
    std::vector<std::pair<int, int>> d;
    d.push_back(set_mvd(0, 0, 2, 2, 1, 0));
    d.push_back(set_mvd(0, 4, 2, 1, 0, 0));
    d.push_back(set_mvd(0, 6, 2, 1, 0, 1));
    d.push_back(set_mvd(0, 8, 1, 2, 0, 0));
    d.push_back(set_mvd(0, 9, 1, 2, 1, 0));
    for (int k = 0; k < 4; k++)
        d.push_back(set_mvd(0, 12 + k, 1, 1, 0, 0));
    ovra_cabac_write_mb(h, &h->cabac);
    finish();

    EXPECT_EQ(rd.decision(14), 0);
    EXPECT_EQ(rd.decision(15), 0);
    EXPECT_EQ(rd.decision(16), 1); /* P_8x8 */
    EXPECT_EQ(rd.decision(21), 1); /* 8x8 */
    EXPECT_EQ(rd.decision(21), 0); /* 8x4 */
    EXPECT_EQ(rd.decision(22), 0);
    EXPECT_EQ(rd.decision(21), 0); /* 4x8 */
    EXPECT_EQ(rd.decision(22), 1);
    EXPECT_EQ(rd.decision(23), 1);
    EXPECT_EQ(rd.decision(21), 0); /* 4x4 */
    EXPECT_EQ(rd.decision(22), 1);
    EXPECT_EQ(rd.decision(23), 0);
    /* one reference: no ref_idx; the nine differences in partition order,
     * none of whose neighbour sums exceeds 2 */
    for (size_t i = 0; i < d.size(); i++)
    {
        EXPECT_EQ(rd.mvd(40, 0), d[i].first) << "partition " << i;
        EXPECT_EQ(rd.mvd(47, 0), d[i].second) << "partition " << i;
    }
    expect_empty_residual_and_end();
}

TEST_F(CabacFixture, BMacroblockTypesAndSubTypes)
{
    struct
    {
        int type, partition, value;
    } cases[] = {
        {OVRA_MB_B_DIRECT, OVRA_PART_8X8, 0},
        {OVRA_MB_B_L0_L0, OVRA_PART_16X16, 1}, {OVRA_MB_B_L1_L1, OVRA_PART_16X16, 2},
        {OVRA_MB_B_BI_BI, OVRA_PART_16X16, 3},
        {OVRA_MB_B_L0_L0, OVRA_PART_16X8, 4},  {OVRA_MB_B_L0_L0, OVRA_PART_8X16, 5},
        {OVRA_MB_B_L1_L1, OVRA_PART_16X8, 6},  {OVRA_MB_B_L1_L1, OVRA_PART_8X16, 7},
        {OVRA_MB_B_L0_L1, OVRA_PART_16X8, 8},  {OVRA_MB_B_L0_L1, OVRA_PART_8X16, 9},
        {OVRA_MB_B_L1_L0, OVRA_PART_16X8, 10}, {OVRA_MB_B_L1_L0, OVRA_PART_8X16, 11},
        {OVRA_MB_B_L0_BI, OVRA_PART_16X8, 12}, {OVRA_MB_B_L0_BI, OVRA_PART_8X16, 13},
        {OVRA_MB_B_L1_BI, OVRA_PART_16X8, 14}, {OVRA_MB_B_L1_BI, OVRA_PART_8X16, 15},
        {OVRA_MB_B_BI_L0, OVRA_PART_16X8, 16}, {OVRA_MB_B_BI_L0, OVRA_PART_8X16, 17},
        {OVRA_MB_B_BI_L1, OVRA_PART_16X8, 18}, {OVRA_MB_B_BI_L1, OVRA_PART_8X16, 19},
        {OVRA_MB_B_BI_BI, OVRA_PART_16X8, 20}, {OVRA_MB_B_BI_BI, OVRA_PART_8X16, 21},
        {OVRA_MB_B_8X8, OVRA_PART_8X8, 22},
    };
    for (const auto &c : cases)
    {
        start(OVRA_SLICE_TYPE_B);
        /* the top-left macroblock: no neighbours, first-bin increment 0 */
        load_inter(0, 0, c.type, c.partition);
        memset(h->mb.i_sub_partition, OVRA_SUB_DIRECT_8X8, 4);
        set_ref(0, 0, 4, 4, 0);
        set_ref(1, 0, 4, 4, 0);
        ovra_cabac_write_mb(h, &h->cabac);
        finish();
        int v = rd.match(b_mb_type_bins, 24, [](int i, const std::string &s) {
            return i == 0 ? 27 : i == 1 ? 30 : i == 2 ? (s[1] == '1' ? 31 : 32) : 32;
        });
        EXPECT_EQ(v, c.value) << "type " << c.type << " partition " << c.partition;
    }

    /* B_8x8 with each kind of sub-macroblock; the direct one codes no
     * vector difference */
    start(OVRA_SLICE_TYPE_B);
    load_inter(0, 0, OVRA_MB_B_8X8, OVRA_PART_8X8);
    const uint8_t subs[4] = {OVRA_SUB_DIRECT_8X8, OVRA_SUB_L0_8X8, OVRA_SUB_L1_8X8, OVRA_SUB_BI_8X8};
    memcpy(h->mb.i_sub_partition, subs, 4);
    set_ref(0, 0, 4, 4, -1);
    set_ref(1, 0, 4, 4, -1);
    set_ref(0, 4, 2, 2, 0);
    set_ref(1, 8, 2, 2, 0);
    set_ref(0, 12, 2, 2, 0);
    set_ref(1, 12, 2, 2, 0);
    auto l0a = set_mvd(0, 4, 2, 2, 3, -2);
    auto l0b = set_mvd(0, 12, 2, 2, 0, 5);
    auto l1a = set_mvd(1, 8, 2, 2, -1, 0);
    auto l1b = set_mvd(1, 12, 2, 2, 2, 2);
    ovra_cabac_write_mb(h, &h->cabac);
    finish();
    auto sub_ctx = [](int i, const std::string &s) { return i == 0 ? 36 : i == 1 ? 37 : i == 2 ? (s[1] == '1' ? 38 : 39) : 39; };
    EXPECT_EQ(rd.match(b_mb_type_bins, 24, [](int i, const std::string &s) {
                  return i == 0 ? 27 : i == 1 ? 30 : i == 2 ? (s[1] == '1' ? 31 : 32) : 32;
              }),
              22);
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(rd.match(b_sub_mb_type_bins, 4, sub_ctx), k == 0 ? 0 : k == 1 ? 1 : k == 2 ? 2 : 3) << k;
    /* list 0 differences of the L0 and Bi sub-macroblocks, then list 1 of
     * the L1 and Bi ones; the Bi one's list-0 x increment comes from the
     * L0 one above it (3) */
    EXPECT_EQ(rd.mvd(40, 0), l0a.first);
    EXPECT_EQ(rd.mvd(47, 0), l0a.second);
    EXPECT_EQ(rd.mvd(40, 1), l0b.first);
    EXPECT_EQ(rd.mvd(47, 0), l0b.second);
    EXPECT_EQ(rd.mvd(40, 0), l1a.first);
    EXPECT_EQ(rd.mvd(47, 0), l1a.second);
    EXPECT_EQ(rd.mvd(40, 0), l1b.first);
    EXPECT_EQ(rd.mvd(47, 0), l1b.second);
    EXPECT_EQ(rd.decision(73), 0);
}

TEST_F(CabacFixture, PcmIsByteAlignedAndTheCoderStartsAfreshAfterIt)
{
    start(OVRA_SLICE_TYPE_I);
    ovra_mb_cache_load(h, 0, 0);
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < (p ? 8 : 16); y++)
            for (int x = 0; x < (p ? 8 : 16); x++)
                h->mb.p_enc[p][y * OVRA_MB_ENC_STRIDE + x] = (uint8_t)(37 * p + 11 * y + 5 * x + 1);
    h->mb.i_type = OVRA_MB_I_PCM;
    ovra_mb_encode(h);
    ovra_cabac_write_mb(h, &h->cabac);
    std::vector<uint8_t> pcm;
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < (p ? 8 : 16); y++)
            pcm.insert(pcm.end(), h->mb.p_enc[p] + y * OVRA_MB_ENC_STRIDE, h->mb.p_enc[p] + y * OVRA_MB_ENC_STRIDE + (p ? 8 : 16));
    ovra_mb_cache_save(h);

    /* an intra 16x16 macroblock without residual next to it keeps the
     * previous QP and codes a zero QP delta */
    ovra_cabac_encode_terminate(&h->cabac);
    ovra_mb_cache_load(h, 1, 0);
    h->mb.i_type = OVRA_MB_I_16X16;
    h->mb.i_i16x16_mode = PRED_16x16_DC_LEFT;
    h->mb.i_chroma_pred_mode = PRED_CHROMA_DC_LEFT;
    h->mb.i_cbp_luma = h->mb.i_cbp_chroma = 0;
    h->mb.mb_cbp[h->mb.i_mb_xy] = 0;
    memset(h->mb.cache.non_zero_count, 0, sizeof(h->mb.cache.non_zero_count));
    const int i_last_qp = h->mb.i_last_qp;
    h->mb.i_qp = i_last_qp + 5;
    ovra_cabac_write_mb(h, &h->cabac);
    EXPECT_EQ(h->mb.i_qp, i_last_qp);
    finish();

    EXPECT_EQ(rd.decision(3), 1);
    EXPECT_EQ(rd.terminate(), 1); /* I_PCM */
    const size_t i_byte = (rd.pos + 7) / 8;
    ASSERT_LE(i_byte + 384, rd.size);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), rd.data + i_byte)) << "the samples are not where they belong";
    rd.start_at_byte(i_byte + 384);

    EXPECT_EQ(rd.terminate(), 0);  /* end_of_slice_flag */
    EXPECT_EQ(rd.decision(3 + 1), 1); /* left is I_PCM: increment 1 */
    EXPECT_EQ(rd.terminate(), 0);
    EXPECT_EQ(rd.decision(6), 0);  /* no luma AC */
    EXPECT_EQ(rd.decision(7), 0);  /* no chroma */
    EXPECT_EQ(rd.decision(9), 1);  /* mode 2 (DC) */
    EXPECT_EQ(rd.decision(10), 0);
    EXPECT_EQ(rd.decision(64), 0); /* chroma DC */
    EXPECT_EQ(rd.decision(60), 0); /* QP delta 0 */
    EXPECT_EQ(rd.decision(85 + 1 + 2), 0); /* luma DC flag: the PCM neighbour and the missing one count as coded */
    EXPECT_EQ(rd.terminate(), 1);
    EXPECT_FALSE(rd.overrun);
}

TEST_F(CabacFixture, QpDeltaWrapsAroundTheQpRange)
{
    const struct { int last, qp, v; } cases[] = {{0, 51, 2}, {51, 0, 1}, {26, 0, 52}, {0, 26, 52}, {20, 25, 9}, {25, 20, 10}};
    for (const auto &c : cases)
    {
        start(OVRA_SLICE_TYPE_I);
        ovra_mb_cache_load(h, 0, 0);
        h->mb.i_type = OVRA_MB_I_16X16;
        h->mb.i_i16x16_mode = PRED_16x16_DC_128;
        h->mb.i_chroma_pred_mode = PRED_CHROMA_DC_128;
        h->mb.i_cbp_luma = h->mb.i_cbp_chroma = 0;
        memset(h->mb.cache.non_zero_count, 0, sizeof(h->mb.cache.non_zero_count));
        h->mb.cache.non_zero_count[44] = 1;
        h->mb.mb_cbp[h->mb.i_mb_xy] = 0x100;
        memset(h->residual.luma_dc, 0, sizeof(h->residual.luma_dc));
        h->residual.luma_dc[0] = 1;
        h->mb.i_last_qp = c.last;
        h->mb.i_qp = c.qp;
        ovra_cabac_write_mb(h, &h->cabac);
        finish();

        EXPECT_EQ(rd.decision(3), 1);
        EXPECT_EQ(rd.terminate(), 0);
        EXPECT_EQ(rd.decision(6), 0);
        EXPECT_EQ(rd.decision(7), 0);
        EXPECT_EQ(rd.decision(9), 1); /* DC */
        EXPECT_EQ(rd.decision(10), 0);
        EXPECT_EQ(rd.decision(64), 0);
        int v = 0;
        while (rd.decision(v == 0 ? 60 : v == 1 ? 62 : 63) && v < 60)
            v++;
        EXPECT_EQ(v, c.v) << "QP " << c.last << " to " << c.qp;
        /* the delta the decoder derives wraps to the coded QP */
        const int dqp = v & 1 ? (v + 1) / 2 : -(v / 2);
        EXPECT_EQ(((c.last + dqp) % 52 + 52) % 52, c.qp);
    }
}

/* A slice of I_PCM macroblocks, put together from the library's own
 * parameter sets and slice header, decodes in FFmpeg to the samples. */
TEST(IntraPcm, DecodesToItsSamplesWithTheCoderRestartedAfterEach)
{
    SKIP_WITHOUT_ORACLE();
    PcmSlice slice;
    ASSERT_TRUE(slice.open({{"qp", "26"}, {"keyint", "1"}}));
    ovra_encoder_t *h = slice.h;
    ovra_bitstream_t *s = &h->out.bit_writer;
    ovra_bs_align_1(s);
    ovra_bs_flush(s);
    ovra_cabac_context_init(&h->cabac, OVRA_SLICE_TYPE_I, 26, 0);
    ovra_cabac_encode_init(&h->cabac, s->p, slice.buf.data() + slice.buf.size());

    ovra_mb_t *mb = &h->mb;
    for (int i = 0; i < 3; i++)
    {
        slice.load(i, [i](int pl, int x, int y) { return (uint8_t)(i * 71 + pl * 29 + y * 13 + x * 7 + (x * y & 5)); });
        if (i)
            ovra_cabac_encode_terminate(&h->cabac);
        mb->i_mb_type_left = i ? OVRA_MB_I_PCM : -1;
        mb->i_mb_type_top = -1;
        ovra_cabac_write_mb(h, &h->cabac);
    }
    ovra_cabac_encode_flush(h, &h->cabac);

    std::string error;
    std::vector<std::vector<uint8_t>> frames = slice.finish((int)(h->cabac.p - slice.buf.data()), error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0] == slice.expect) << "the decoded picture is not the samples";
}

} // namespace
