/*
 * The CAVLC macroblock writer: streams decoded by FFmpeg against the
 * reconstruction over every QP and the transform, interlace and profile
 * settings, and the exact bits of the level escape.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/common.h"
#include "encoder/bitcount.h"
#include "encoder/encoder.h"
#include "encoder/macroblock.h"
#include "oracle.h"
#include "test_encoder_bitreader.h"
#include "test_macroblock_fixture.h"
#include "test_pcm_slice.h"

namespace {

struct CavlcCase
{
    const char *name;
    oracle::Options opts;
    const char *profile;
    int qp_first; /* QP 0 is lossless, which Baseline and Main cannot code */
    int qp_step;
};

/* Number of macroblocks of each intra type in the statistics at close. */
std::string intra_counts(const std::string &info)
{
    size_t p = info.find("mb I  I16..4:");
    return p == std::string::npos ? "" : info.substr(p, info.find('\n', p) - p);
}

TEST(CavlcDecode, EveryQpAndSettingDecodesToTheDump)
{
    if (!oracle::available())
        GTEST_SKIP() << "built without libavcodec: cannot decode";
    const oracle::Clip clip = oracle::lavfi_clip("testsrc2", 64, 48, 2);
    ASSERT_FALSE(clip.empty());
    const CavlcCase cases[] = {
        {"high, 8x8 transform", {{"bframes", "0"}}, nullptr, 0, 1},
        {"4x4 transform only", {{"bframes", "0"}, {"8x8dct", "0"}}, nullptr, 0, 5},
        {"interlaced", {{"bframes", "0"}, {"interlaced", "1"}, {"weightp", "0"}}, nullptr, 0, 5},
        {"baseline", {}, "baseline", 1, 5},
        {"P and B frames", {{"bframes", "2"}, {"keyint", "4"}}, nullptr, 0, 9},
    };
    for (const CavlcCase &c : cases)
        for (int qp = c.qp_first; qp <= 51; qp += c.qp_step)
        {
            oracle::Options opts = c.opts;
            opts.push_back({"qp", std::to_string(qp)});
            opts.push_back({"cabac", "0"});
            ovra_param_t p = oracle::params(opts);
            if (c.profile)
            {
                ASSERT_EQ(ovra_param_apply_profile(&p, c.profile), 0);
            }
            oracle::Result r = oracle::encode_and_check(p, clip);
            EXPECT_TRUE(r.ok()) << c.name << " qp " << qp << ": " << r.error << r.log;
            EXPECT_EQ(r.log, "") << c.name << " qp " << qp;
            if (qp == 20 && c.qp_step == 1)
            {
                EXPECT_NE(intra_counts(r.info), "") << r.info;
            }
        }
}

/* P macroblocks of every partition down to 4x4 over several references,
 * skips among them, in frames and in field pairs, also decided by
 * rate-distortion costs. */
TEST(CavlcDecode, PMacroblocksOfEveryPartitionDecode)
{
    if (!oracle::available())
        GTEST_SKIP() << "built without libavcodec: cannot decode";
    const oracle::Clip clip = oracle::motion_clip(oracle::Motion::Objects, 64, 48, 5);
    const struct { const char *name, *preset; oracle::Options opts; } cases[] = {
        {"slower", "slower", {}},
        {"slower, 4x4 transform only", "slower", {{"8x8dct", "0"}}},
        {"interlaced", "medium", {{"interlaced", "1"}, {"weightp", "0"}}},
        /* decisions by the counting forms' bits, trellis on the levels */
        {"rate-distortion decisions", "veryslow", {{"subme", "9"}, {"trellis", "2"}}},
        {"rate-distortion decisions, interlaced", "veryslow",
         {{"subme", "6"}, {"trellis", "1"}, {"interlaced", "1"}, {"weightp", "0"}}},
    };
    for (const auto &c : cases)
        for (int qp : {10, 26, 42})
        {
            oracle::Options opts = c.opts;
            opts.push_back({"qp", std::to_string(qp)});
            opts.push_back({"cabac", "0"});
            opts.push_back({"bframes", "0"});
            oracle::Result r = oracle::encode_and_check(oracle::params(opts, c.preset), clip);
            EXPECT_TRUE(r.ok()) << c.name << " qp " << qp << ": " << r.error << r.log;
            EXPECT_NE(r.info.find("mb P "), std::string::npos) << r.info;
        }
}

/* Noise at the lowest QPs gives levels far beyond the level table (lossless
 * ones at QP 0 with High); below High the escape must still decode. */
TEST(CavlcDecode, LargeLevelsAtLowQpDecodeInEveryProfile)
{
    if (!oracle::available())
        GTEST_SKIP() << "built without libavcodec: cannot decode";
    const oracle::Clip clip = oracle::noise_clip(48, 32, 2, 7);
    for (const char *profile : {"baseline", "main", "high", (const char *)nullptr})
        for (int qp : {0, 1, 4})
        {
            if ((qp == 0) != !profile)
                continue;
            ovra_param_t p = oracle::params({{"qp", std::to_string(qp)}, {"cabac", "0"}, {"keyint", "1"}});
            ASSERT_EQ(ovra_param_apply_profile(&p, profile), 0);
            const char *name = profile ? profile : "lossless";
            oracle::Result r = oracle::encode_and_check(p, clip);
            EXPECT_TRUE(r.ok()) << name << " qp " << qp << ": " << r.error << r.log;
            EXPECT_GT(r.psnr_y, 50.0) << name << " qp " << qp;
        }
}

/* An intra 16x16 macroblock whose only coefficient is one luma DC level:
 * the bits of that level's escape, read back after the fixed header. */
struct EscapeFixture : ::testing::Test
{
    mbtest::Context ctx{[] {
        mbtest::Settings s;
        s.b_cabac = 0;
        return s;
    }()};
    ovra_encoder_t *h = ctx.h;
    std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
    std::string warnings;

    static void log_cb(void *data, int, const char *fmt, va_list args)
    {
        char text[256];
        vsnprintf(text, sizeof(text), fmt, args);
        *(std::string *)data += text;
    }

    void SetUp() override
    {
        ovra_quant_init(h, 0, &h->quant);
        ovra_cavlc_level_table_init();
        h->param.p_log_callback = log_cb;
        h->param.p_log_data = &warnings;
        h->param.i_log_level = OVRA_LOG_WARNING;
    }

    /* Writes the macroblock with luma DC level v at scan position 0 and
     * returns the bits that follow mb_type, the chroma mode and the QP
     * delta: the DC block. */
    BitReader write(int v, int i_profile, int *i_count)
    {
        ctx.start_slice(OVRA_SLICE_TYPE_I, {}, {});
        h->sps->i_profile_idc = i_profile;
        ovra_mb_cache_load(h, 0, 0);
        ovra_mb_t *mb = &h->mb;
        mb->i_type = OVRA_MB_I_16X16;
        mb->i_i16x16_mode = PRED_16x16_DC_128;
        mb->i_chroma_pred_mode = PRED_CHROMA_DC_128;
        mb->i_cbp_luma = mb->i_cbp_chroma = 0;
        mb->i_qp = mb->i_last_qp = 26;
        memset(mb->cache.non_zero_count + 12, 0, 32);
        mb->cache.non_zero_count[OVRA_CACHE_INDEX[24]] = 1;
        memset(h->residual.luma_dc, 0, sizeof(h->residual.luma_dc));
        h->residual.luma_dc[0] = (int16_t)v;

        uint8_t nnz[48];
        memcpy(nnz, mb->cache.non_zero_count, 48);
        ovra_cavlc_size_mb(h);
        *i_count = h->out.bit_writer.i_bits_encoded;
        memcpy(mb->cache.non_zero_count, nnz, 48);

        ovra_bs_init(&h->out.bit_writer, buf.data(), (int)buf.size());
        ovra_cavlc_write_mb(h);
        bits = ovra_bs_pos(&h->out.bit_writer);
        ovra_bs_flush(&h->out.bit_writer);
        BitReader r(buf.data(), buf.size());
        EXPECT_EQ(r.ue(), 3u);  /* I_16x16_2_0_0 */
        EXPECT_EQ(r.ue(), 0u);  /* chroma DC */
        EXPECT_EQ(r.se(), 0);   /* QP delta */
        return r;
    }
    int bits = 0;
};

TEST_F(EscapeFixture, LevelPrefixesAboveFifteenAtHighProfile)
{
    /* TotalCoeff 1 without trailing ones: coeff_token 000101; the level is
     * coded reduced by one at suffix length 0, whose escape subtracts 30
     * from the level code: 2 * 2064 - 2 - 30 = 4096 and 2 * 6160 - 2 - 30 =
     * 12288 */
    const struct { int v, prefix, suffix_bits; } cases[] = {{2065, 16, 13}, {6161, 17, 14}, {-2065, 16, 13}};
    for (const auto &c : cases)
    {
        int i_count = 0;
        BitReader r = write(c.v, 100, &i_count);
        EXPECT_EQ(r.u(6), 5u) << c.v;
        int zeros = 0;
        while (!r.u(1) && zeros < 40)
            zeros++;
        EXPECT_EQ(zeros, c.prefix) << c.v;
        EXPECT_EQ(r.u(c.suffix_bits), c.v < 0 ? 1u : 0u) << c.v;
        EXPECT_EQ(r.u(1), 1u) << "total_zeros 0";
        EXPECT_EQ(r.pos, (size_t)bits);
        EXPECT_EQ(i_count, bits) << "the count differs from the writer";
        EXPECT_EQ(warnings, "");
    }
}

TEST_F(EscapeFixture, BelowHighTheLevelIsClippedWithOneWarning)
{
    int i_count = 0;
    BitReader r = write(2065, 77, &i_count);
    EXPECT_EQ(r.u(6), 5u);
    EXPECT_EQ(r.u(16), 1u);      /* level_prefix 15 */
    EXPECT_EQ(r.u(12), 4094u);   /* the clipped code */
    EXPECT_EQ(r.u(1), 1u);
    EXPECT_EQ(warnings, "OVERFLOW levelcode=4096 is only allowed in High Profile\n");
    /* the count steers every decision away from such a level */
    EXPECT_GE(i_count, 1000000);

    /* the largest level Main can code is written as it is */
    warnings.clear();
    r = write(2064, 77, &i_count);
    EXPECT_EQ(r.u(6), 5u);
    EXPECT_EQ(r.u(16), 1u);
    EXPECT_EQ(r.u(12), 4094u);
    EXPECT_EQ(warnings, "");
    EXPECT_EQ(i_count, bits);
}

/* mb_type, sub_mb_type and ref_idx of inter macroblocks, read back as the
 * standard numbers them. */
struct InterSyntax : ::testing::Test
{
    mbtest::Context ctx{[] {
        mbtest::Settings s;
        s.b_cabac = 0;
        return s;
    }()};
    ovra_encoder_t *h = ctx.h;
    std::vector<uint8_t> buf = std::vector<uint8_t>(4096);

    void SetUp() override
    {
        ovra_quant_init(h, 0, &h->quant);
        ovra_cavlc_level_table_init();
    }
    void start(int i_type, int i_refs)
    {
        std::vector<ovra_frame_t *> l0, l1;
        for (int i = 0; i < i_refs; i++)
            l0.push_back(ctx.new_frame(-2 * (i + 1), true, i + 3));
        if (i_type == OVRA_SLICE_TYPE_B)
            for (int i = 0; i < i_refs; i++)
                l1.push_back(ctx.new_frame(2 * (i + 1), true, i + 9));
        ctx.start_slice(i_type, l0, l1);
        h->sh.i_num_ref_idx_l0_active = h->sh.i_num_ref_idx_l1_active = i_refs;
    }
    /* the top-left macroblock without residual, every vector 0 */
    void load(int i_type, int i_partition, int ref)
    {
        ovra_mb_cache_load(h, 0, 0);
        ovra_mb_t *mb = &h->mb;
        mb->i_type = i_type;
        mb->i_partition = i_partition;
        mb->i_cbp_luma = mb->i_cbp_chroma = 0;
        mb->b_transform_8x8 = 0;
        memset(mb->cache.non_zero_count + 8, 0, 40);
        for (int l = 0; l < 2; l++)
        {
            ovra_fill_rectangle(&mb->cache.ref[l][OVRA_CACHE_INDEX[0]], 4, 4, 1, (uint8_t)ref);
            ovra_fill_rectangle(&mb->cache.mv[l][OVRA_CACHE_INDEX[0]], 4, 4, 4, 0);
        }
    }
    BitReader write()
    {
        ovra_bs_init(&h->out.bit_writer, buf.data(), (int)buf.size());
        ovra_cavlc_write_mb(h);
        bits = ovra_bs_pos(&h->out.bit_writer);
        ovra_bs_flush(&h->out.bit_writer);
        return BitReader(buf.data(), buf.size());
    }
    int bits = 0;
};

TEST_F(InterSyntax, BTypesAndSubTypesTakeTheStandardsNumbers)
{
    const struct { int type, partition, value; } cases[] = {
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
    start(OVRA_SLICE_TYPE_B, 1);
    for (const auto &c : cases)
    {
        load(c.type, c.partition, 0);
        memset(h->mb.i_sub_partition, OVRA_SUB_DIRECT_8X8, 4);
        BitReader r = write();
        EXPECT_EQ(r.ue(), (uint32_t)c.value) << "type " << c.type << " partition " << c.partition;
    }

    /* B_8x8: direct, list 0, list 1 and bi-predicted sub-macroblocks; with
     * one reference no ref_idx, then the mvds of list 0 and of list 1 */
    load(OVRA_MB_B_8X8, OVRA_PART_8X8, 0);
    const uint8_t subs[4] = {OVRA_SUB_DIRECT_8X8, OVRA_SUB_L0_8X8, OVRA_SUB_L1_8X8, OVRA_SUB_BI_8X8};
    memcpy(h->mb.i_sub_partition, subs, 4);
    BitReader r = write();
    EXPECT_EQ(r.ue(), 22u);
    for (uint32_t v : {0u, 1u, 2u, 3u})
        EXPECT_EQ(r.ue(), v);
    for (int i = 0; i < 8; i++) /* four mvds of zero vectors against a zero predictor */
        EXPECT_EQ(r.se(), 0);
    EXPECT_EQ(r.ue(), 0u); /* coded_block_pattern 0 */
    EXPECT_EQ(r.pos, (size_t)bits);
}

TEST_F(InterSyntax, PSubTypesAndReferences)
{
    /* all references 0: P_8x8ref0 and no ref_idx */
    start(OVRA_SLICE_TYPE_P, 2);
    load(OVRA_MB_P_8X8, OVRA_PART_8X8, 0);
    const uint8_t subs[4] = {OVRA_SUB_L0_8X8, OVRA_SUB_L0_8X4, OVRA_SUB_L0_4X8, OVRA_SUB_L0_4X4};
    memcpy(h->mb.i_sub_partition, subs, 4);
    BitReader r = write();
    EXPECT_EQ(r.ue(), 4u);
    for (uint32_t v : {0u, 1u, 2u, 3u})
        EXPECT_EQ(r.ue(), v);
    for (int i = 0; i < 2 * 9; i++)
        EXPECT_EQ(r.se(), 0);
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_EQ(r.pos, (size_t)bits);

    /* one reference 1 among two: P_8x8 and four te() bits, 0 for reference 1 */
    load(OVRA_MB_P_8X8, OVRA_PART_8X8, 0);
    memset(h->mb.i_sub_partition, OVRA_SUB_L0_8X8, 4);
    ovra_fill_rectangle(&h->mb.cache.ref[0][OVRA_CACHE_INDEX[8]], 2, 2, 1, 1);
    r = write();
    EXPECT_EQ(r.ue(), 3u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(r.ue(), 0u);
    for (uint32_t v : {1u, 1u, 0u, 1u})
        EXPECT_EQ(r.u(1), v);

    /* three references: ue() indices */
    start(OVRA_SLICE_TYPE_P, 3);
    load(OVRA_MB_P_L0, OVRA_PART_16X8, 2);
    r = write();
    EXPECT_EQ(r.ue(), 1u);
    EXPECT_EQ(r.ue(), 2u);
    EXPECT_EQ(r.ue(), 2u);
}

/* A CAVLC slice of I_PCM macroblocks, put together from the library's own
 * parameter sets and slice header: each one byte-aligned after its
 * mb_type, the next one's syntax right after its samples; FFmpeg decodes it
 * to the samples. */
TEST(CavlcPcm, DecodesToItsSamples)
{
    SKIP_WITHOUT_ORACLE();
    PcmSlice slice;
    ASSERT_TRUE(slice.open({{"qp", "26"}, {"keyint", "1"}, {"cabac", "0"}}));
    ovra_encoder_t *h = slice.h;
    ovra_bitstream_t *s = &h->out.bit_writer;
    h->stats.frame_stats.i_tex_bits = 0;
    for (int i = 0; i < 3; i++)
    {
        slice.load(i, [i](int pl, int x, int y) { return (uint8_t)(i * 53 + pl * 31 + y * 11 + x * 5 + (x * y & 3)); });
        const int i_tex = h->stats.frame_stats.i_tex_bits;
        const int i_before = ovra_bs_pos(s);
        ovra_cavlc_write_mb(h);
        /* ue(25) is 9 bits, then the alignment and 3072 sample bits */
        const int i_align = (8 - (i_before + 9) % 8) % 8;
        EXPECT_EQ(ovra_bs_pos(s) - i_before, 9 + i_align + 3072) << i;
        EXPECT_EQ(h->stats.frame_stats.i_tex_bits - i_tex, i_align + 3072) << i;
    }
    ovra_bs_rbsp_trailing(s);
    ovra_bs_flush(s);

    std::string error;
    std::vector<std::vector<uint8_t>> frames = slice.finish((int)(s->p - slice.buf.data()), error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0] == slice.expect) << "the decoded picture is not the samples";
}

} // namespace
