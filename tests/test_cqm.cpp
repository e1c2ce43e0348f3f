/* Quant matrices: the quantisation tables and the quant-matrix file. */
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/common.h"

namespace {

static void record_log(void *p_data, int i_level, const char *psz_fmt, va_list arg)
{
    char buf[512];
    vsnprintf(buf, sizeof(buf), psz_fmt, arg);
    if (i_level == OVRA_LOG_ERROR)
        *static_cast<std::string *>(p_data) += buf;
}

/* The chroma QP of a luma QP 0..51 (no offset). */
static const uint8_t chroma_qp_std[52] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39,
};

/* A context with what the table builder and the file reader look at. */
struct Env
{
    struct Free
    {
        void operator()(ovra_encoder_t *h) const { free(h); }
    };
    std::unique_ptr<ovra_encoder_t, Free> h{ (ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t)) };
    ovra_pps_t pps{};
    uint8_t lists[6][64];
    std::string errors;
    std::vector<std::string> files;

    Env()
    {
        h->pps = &pps;
        h->chroma_qp_table = chroma_qp_std;
        h->param.analyse.i_deadzone[0] = 21;
        h->param.analyse.i_deadzone[1] = 11;
        h->param.analyse.b_8x8dct = 1;
        h->param.rc.i_qp_min = 0;
        h->param.i_log_level = OVRA_LOG_INFO;
        h->param.p_log_callback = record_log;
        h->param.p_log_data = &errors;
        memset(lists, 16, sizeof(lists));
        for (int i = 0; i < 6; i++)
            pps.scaling_list[i] = lists[i];
    }
    ~Env()
    {
        ovra_cqm_delete(h.get());
        for (auto &f : files)
            remove(f.c_str());
    }
    std::string file(const std::string &content)
    {
        std::string p = testing::TempDir() + "ovra_cqm_" + std::to_string(getpid()) + "_" + std::to_string(files.size());
        FILE *f = fopen(p.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        files.push_back(p);
        return p;
    }
};

/* What PPS setup does to the record's raster lists. */
static void transpose(uint8_t *dst, const uint8_t *raster, int n)
{
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            dst[x * n + y] = raster[y * n + x];
}

static int cls4(int p) { return (p & 1) + ((p >> 2) & 1); }
static int cls8(int p) { return ovra_quant8_scan[((p >> 1) & 12) | (p & 3)]; }

/* The constant scales: forward times inverse is 2^17 (4x4) or 2^18 (8x8)
 * times the position's norm, the same in every QP row. */
TEST(CqmScales, ForwardAndInverseAgree)
{
    const double norm4[3] = { 1.0, 0.8, 0.64 };
    for (int q = 0; q < 6; q++)
        for (int c = 0; c < 3; c++)
        {
            double r = ovra_quant4_scale[q][c] * (double)ovra_dequant4_scale[q][c] / (1 << 17);
            EXPECT_NEAR(r, norm4[c], 0.003) << q << " " << c;
        }
    for (int c = 0; c < 6; c++)
    {
        double r0 = ovra_quant8_scale[0][c] * (double)ovra_dequant8_scale[0][c];
        for (int q = 1; q < 6; q++)
        {
            double r = ovra_quant8_scale[q][c] * (double)ovra_dequant8_scale[q][c];
            EXPECT_NEAR(r / r0, 1.0, 0.004) << q << " " << c;
        }
    }
    EXPECT_NEAR(ovra_quant8_scale[0][0] * (double)ovra_dequant8_scale[0][0] / (1 << 18), 1.0, 0.001);
}

/* The default lists are the standard's, given there in zig-zag order. */
TEST(CqmScales, DefaultListsInRasterOrder)
{
    const uint8_t intra4[16] = { 6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42 };
    const uint8_t inter4[16] = { 10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34 };
    const uint8_t intra8[64] = { 6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23,
                                 23, 23, 23, 23, 23, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27,
                                 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31, 31, 31, 31, 31,
                                 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42 };
    const uint8_t inter8[64] = { 9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21,
                                 21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 24, 24, 24, 24,
                                 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27,
                                 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35 };
    auto check = [](const uint8_t *zz, const uint8_t *raster, int n) {
        /* walk the anti-diagonals: up-right on even ones, down-left on odd */
        int k = 0;
        for (int d = 0; d < 2 * n - 1; d++)
            for (int i = 0; i <= d; i++)
            {
                int x = d % 2 ? d - i : i, y = d - x;
                if (x >= n || y >= n)
                    continue;
                EXPECT_EQ(raster[y * n + x], zz[k]) << "n " << n << " pos " << k;
                k++;
            }
        EXPECT_EQ(k, n * n);
    };
    check(intra4, ovra_cqm_jvt4i, 4);
    check(inter4, ovra_cqm_jvt4p, 4);
    check(intra8, ovra_cqm_jvt8i, 8);
    check(inter8, ovra_cqm_jvt8p, 8);
}

/* Flat lists: shared tables and the values the quantiser relies on. */
TEST(CqmInit, FlatListsShareAndScale)
{
    Env e;
    ovra_encoder_t *h = e.h.get();
    ASSERT_EQ(ovra_cqm_init(h), 0) << e.errors;
    for (int i = 1; i < 4; i++)
    {
        EXPECT_EQ(h->quant4_mf[i], h->quant4_mf[0]);
        EXPECT_EQ(h->dequant4_mf[i], h->dequant4_mf[0]);
        EXPECT_EQ(h->unquant4_mf[i], h->unquant4_mf[0]);
    }
    /* deadzones 21 (intra) and 11 (inter) */
    EXPECT_EQ(h->quant4_bias[2], h->quant4_bias[0]);
    EXPECT_EQ(h->quant4_bias[3], h->quant4_bias[1]);
    EXPECT_NE(h->quant4_bias[0], h->quant4_bias[1]);
    EXPECT_EQ(h->quant8_mf[1], h->quant8_mf[0]);
    EXPECT_NE(h->quant8_bias[1], h->quant8_bias[0]);

    EXPECT_EQ(h->quant4_mf[0][0][0], 26214);
    EXPECT_EQ(h->unquant4_mf[0][0][0], 640);
    EXPECT_EQ(h->quant4_bias[1][0][0], 0);
    EXPECT_EQ(h->quant4_bias[0][0][0], 1); /* (21 * 1024 + 13107) / 26214 */
    for (int q = 6; q < 12; q++)
        for (int p = 0; p < 16; p++)
            EXPECT_EQ(h->quant4_mf[0][q][p], ovra_quant4_scale[q - 6][cls4(p)]);
    for (int q = 12; q < 52; q++)
        for (int p = 0; p < 16; p++)
        {
            int prev = h->quant4_mf[0][q - 6][p];
            EXPECT_LE(abs(2 * h->quant4_mf[0][q][p] - prev), 1) << q << " " << p;
        }
    EXPECT_EQ(h->quant8_mf[0][51][0], (9362 + 128) >> 8); /* QP 51: q6 = 3, k = 8 */
    for (int q = 0; q < 6; q++)
    {
        for (int p = 0; p < 16; p++)
            EXPECT_EQ(h->dequant4_mf[0][q][p], 16 * ovra_dequant4_scale[q][cls4(p)]);
        for (int p = 0; p < 64; p++)
            EXPECT_EQ(h->dequant8_mf[0][q][p], 16 * ovra_dequant8_scale[q][cls8(p)]);
    }
}

/* For any lists, at every QP: quantising a coefficient, reconstructing it
 * with the inverse table and quantising again gives the same level, and the
 * forward and dequantisation tables agree on each position's step. */
TEST(CqmInit, TablesAreConsistentForEveryQp)
{
    Env e;
    ovra_encoder_t *h = e.h.get();
    for (int i = 0; i < 6; i++)
        for (int p = 0; p < 64; p++)
            e.lists[i][p] = (uint8_t)(16 + (p * 37 + i * 11) % 120);
    ASSERT_EQ(ovra_cqm_init(h), 0) << e.errors;
    for (int q = 0; q < 52; q++)
        for (int i = 0; i < 6; i++)
        {
            int size = i < 4 ? 16 : 64;
            for (int p = 0; p < size; p++)
            {
                int mf = i < 4 ? h->quant4_mf[i][q][p] : h->quant8_mf[i - 4][q][p];
                int bias = i < 4 ? h->quant4_bias[i][q][p] : h->quant8_bias[i - 4][q][p];
                int unq = i < 4 ? h->unquant4_mf[i][q][p] : h->unquant8_mf[i - 4][q][p];
                int dq = i < 4 ? h->dequant4_mf[i][q % 6][p] : h->dequant8_mf[i - 4][q % 6][p];
                ASSERT_GT(mf, 0);
                /* step of the quantiser in coefficient units, from both sides */
                double step_fwd = 65536.0 / mf;
                double step_inv = unq / 256.0;
                ASSERT_NEAR(step_inv / step_fwd, 1.0, 0.002 + 1.0 / mf) << q << " " << i << " " << p;
                /* forward x inverse: 2^(22 or 24) times the position's norm, whatever the list */
                double prod = (double)mf * dq * (1 << (q / 6));
                double expect = i < 4 ? (1 << 22) * (cls4(p) == 0 ? 1.0 : cls4(p) == 1 ? 0.8 : 0.64)
                                      : 16.0 * ovra_quant8_scale[0][cls8(p)] * ovra_dequant8_scale[0][cls8(p)];
                ASSERT_NEAR(prod / expect, 1.0, 0.01 + 1.0 / mf) << q << " " << i << " " << p;
                /* where the multiplier is fine enough for the rounding to stay
                 * inside the deadzone's margin */
                for (int level = 1; level <= 16 && mf >= 256; level++)
                {
                    int c = (level * unq + 128) >> 8;
                    int back = (int)(((int64_t)(c + bias) * mf) >> 16);
                    ASSERT_EQ(back, level) << "qp " << q << " list " << i << " pos " << p;
                }
            }
        }
}

/* An asymmetric custom matrix, as written in a file: rows are vertical
 * frequencies.  After the transposition of PPS setup, the tables are indexed
 * like the coefficients (4u + v), so the weight of the coefficient of
 * horizontal frequency u and vertical frequency v is the file's entry in
 * row v, column u. */
TEST(CqmInit, AsymmetricMatrixFollowsCoefficientLayout)
{
    Env e;
    ovra_encoder_t *h = e.h.get();
    std::string text = "INTRA4X4_LUMA\n";
    uint8_t raster4[16], raster8[64];
    for (int v = 0; v < 4; v++)
    {
        for (int u = 0; u < 4; u++)
        {
            raster4[4 * v + u] = (uint8_t)(10 + 3 * u + 17 * v); /* steeper down than across */
            text += std::to_string(raster4[4 * v + u]) + (u < 3 ? "," : "\n");
        }
    }
    text += "INTER8X8_LUMA\n";
    for (int v = 0; v < 8; v++)
        for (int u = 0; u < 8; u++)
        {
            raster8[8 * v + u] = (uint8_t)(8 + u + 9 * v);
            text += std::to_string(raster8[8 * v + u]) + (u < 7 ? " " : "\n");
        }
    ASSERT_EQ(ovra_cqm_parse_file(h, e.file(text).c_str()), 0) << e.errors;
    EXPECT_EQ(memcmp(h->param.cqm_4iy, raster4, 16), 0);
    EXPECT_EQ(memcmp(h->param.cqm_8py, raster8, 64), 0);

    transpose(e.lists[OVRA_CQM_4IY], h->param.cqm_4iy, 4);
    transpose(e.lists[OVRA_CQM_8PY], h->param.cqm_8py, 8);
    ASSERT_EQ(ovra_cqm_init(h), 0) << e.errors;
    for (int q = 0; q < 6; q++)
    {
        for (int u = 0; u < 4; u++)
            for (int v = 0; v < 4; v++)
            {
                int c = (u & 1) + (v & 1);
                EXPECT_EQ(h->dequant4_mf[OVRA_CQM_4IY][q][4 * u + v], ovra_dequant4_scale[q][c] * raster4[4 * v + u]);
            }
        for (int u = 0; u < 8; u++)
            for (int v = 0; v < 8; v++)
                EXPECT_EQ(h->dequant8_mf[1][q][8 * u + v], ovra_dequant8_scale[q][cls8(8 * u + v)] * raster8[8 * v + u]);
    }
    /* the coarsest weight is the bottom-left of the file's matrix: vertical 3, horizontal 0 */
    EXPECT_LT(h->quant4_mf[OVRA_CQM_4IY][30][4 * 0 + 3], h->quant4_mf[OVRA_CQM_4IY][30][4 * 3 + 0]);
    /* the lists that differ from each other have their own tables */
    EXPECT_NE(h->quant4_mf[OVRA_CQM_4IY], h->quant4_mf[OVRA_CQM_4PY]);
    EXPECT_EQ(h->quant4_mf[OVRA_CQM_4PY], h->quant4_mf[OVRA_CQM_4IC]);
    EXPECT_NE(h->quant8_mf[0], h->quant8_mf[1]);
}

/* Multipliers that do not fit 16 bits at a QP the encoder may use. */
TEST(CqmInit, OverflowAgainstMinimumQp)
{
    struct Case
    {
        int list, qp_min, b_8x8dct, b_lossless, chroma_shift, ok;
        const char *msg;
    } cases[] = {
        { OVRA_CQM_4IY, 10, 1, 0, 0, 0,
          "Quantization overflow.  Your CQM is incompatible with QP < 17,\nbut min QP is set to 10.\n" },
        { OVRA_CQM_4IY, 16, 1, 0, 0, 0,
          "Quantization overflow.  Your CQM is incompatible with QP < 17,\nbut min QP is set to 16.\n" },
        { OVRA_CQM_4IY, 17, 1, 0, 0, 1, "" },
        { OVRA_CQM_4PY, 10, 1, 1, 0, 1, "" }, /* lossless: never fails */
        { OVRA_CQM_4IC, 17, 1, 0, 0, 1, "" },
        { OVRA_CQM_4IC, 10, 1, 0, 0, 0,
          "Quantization overflow.  Your CQM is incompatible with QP < 17,\nbut min chroma QP is implied to be 10.\n" },
        /* the chroma QP comes from the table: QP 20 maps to 16 there */
        { OVRA_CQM_4PC, 20, 1, 0, -4, 0,
          "Quantization overflow.  Your CQM is incompatible with QP < 17,\nbut min chroma QP is implied to be 16.\n" },
        { OVRA_CQM_8IY, 10, 0, 0, 0, 1, "" }, /* 8x8 lists only count with the 8x8 transform */
        { OVRA_CQM_8PY, 10, 1, 0, 0, 0,
          "Quantization overflow.  Your CQM is incompatible with QP < 11,\nbut min QP is set to 10.\n" },
    };
    for (auto &c : cases)
    {
        Env e;
        ovra_encoder_t *h = e.h.get();
        uint8_t shifted[80];
        for (int i = 0; i < 80; i++)
            shifted[i] = (uint8_t)ovra_clip3(i - 12 + c.chroma_shift, 0, 39);
        for (int i = 12; i < 64; i++)
            shifted[i] = chroma_qp_std[ovra_clip3(i - 12 + c.chroma_shift, 0, 51)];
        h->chroma_qp_table = shifted + 12;
        h->param.rc.i_qp_min = c.qp_min;
        h->param.analyse.b_8x8dct = c.b_8x8dct;
        h->mb.b_lossless = c.b_lossless;
        e.lists[c.list][0] = 1;
        EXPECT_EQ(ovra_cqm_init(h), c.ok ? 0 : -1) << c.list << " " << c.qp_min;
        EXPECT_EQ(e.errors, c.msg);
        if (!c.ok)
        {
            EXPECT_EQ(h->quant4_mf[0], nullptr); /* freed on failure */
        }
    }
}

/* A 0 in a list would divide by zero: refused with a message, also by the
 * check of the parameter record that validation runs. */
TEST(CqmInit, ZeroEntriesAreRefused)
{
    Env e;
    ovra_encoder_t *h = e.h.get();
    e.lists[OVRA_CQM_8PY][63] = 0;
    EXPECT_EQ(ovra_cqm_init(h), -1);
    EXPECT_EQ(e.errors, "quant matrix list 5 holds the value 0\n");

    e.errors.clear();
    memset(h->param.cqm_4iy, 16, 16);
    memset(h->param.cqm_4ic, 16, 16);
    memset(h->param.cqm_4py, 16, 16);
    memset(h->param.cqm_4pc, 16, 16);
    memset(h->param.cqm_8iy, 16, 64);
    memset(h->param.cqm_8py, 16, 64);
    h->param.i_cqm_preset = OVRA_CQM_CUSTOM;
    EXPECT_EQ(ovra_cqm_check_lists(h), 0);
    h->param.cqm_4pc[5] = 0;
    EXPECT_EQ(ovra_cqm_check_lists(h), -1);
    EXPECT_EQ(e.errors, "custom quant matrix cqm4pc: value 0 at position 5 (allowed: 1..255)\n");
    h->param.i_cqm_preset = OVRA_CQM_JVT;
    EXPECT_EQ(ovra_cqm_check_lists(h), 0);
}

/* Each table is freed once whatever is shared; a second delete is harmless.
 * (The sanitizer build catches double frees and leaks.) */
TEST(CqmInit, DeleteFreesSharedTablesOnce)
{
    for (int pattern = 0; pattern < 16; pattern++)
    {
        Env e;
        ovra_encoder_t *h = e.h.get();
        for (int i = 0; i < 6; i++)
            if (pattern & (1 << (i % 4)))
                e.lists[i][3] = (uint8_t)(20 + i);
        h->param.analyse.i_deadzone[0] = pattern & 1 ? 11 : 21;
        ASSERT_EQ(ovra_cqm_init(h), 0);
        ovra_cqm_delete(h);
        ovra_cqm_delete(h);
        EXPECT_EQ(h->quant4_mf[0], nullptr);
        EXPECT_EQ(h->quant8_bias[1], nullptr);
    }
}

/* ---- the file ---------------------------------------------------------- */

static std::string list_text(const char *name, int n, int first = 1, const char *sep = ",")
{
    std::string s = std::string(name) + "\n";
    for (int i = 0; i < n; i++)
        s += std::to_string(first + i) + (i + 1 < n ? sep : "\n");
    return s;
}

TEST(CqmFile, ReadsEveryList)
{
    Env e;
    ovra_encoder_t *h = e.h.get();
    std::string text = "# a comment with numbers 1 2 3\n" + list_text("INTRA4X4_LUMA", 16, 1) +
                       list_text("INTRA4X4_CHROMAU", 16, 20) + list_text("INTRA4X4_CHROMAV", 16, 200) +
                       list_text("INTER4X4_LUMA", 16, 40, " ") + list_text("INTER4X4_CHROMA", 16, 60, "\t") +
                       list_text("INTRA8X8_LUMA", 64, 100) + list_text("INTER8X8_LUMA", 64, 150, ", ");
    ASSERT_EQ(ovra_cqm_parse_file(h, e.file(text).c_str()), 0) << e.errors;
    EXPECT_EQ(h->param.i_cqm_preset, OVRA_CQM_CUSTOM);
    struct { const uint8_t *list; int n, first; } expect[] = {
        { h->param.cqm_4iy, 16, 1 },   { h->param.cqm_4ic, 16, 20 },  { h->param.cqm_4py, 16, 40 },
        { h->param.cqm_4pc, 16, 60 },  { h->param.cqm_8iy, 64, 100 }, { h->param.cqm_8py, 64, 150 },
    };
    for (auto &x : expect)
        for (int i = 0; i < x.n; i++)
            EXPECT_EQ(x.list[i], x.first + i) << i;
    EXPECT_EQ(e.errors, "");
}

/* Missing lists are flat, a leading 0 selects the default list, comments
 * hide numbers, a minus sign is not part of a number. */
TEST(CqmFile, DefaultsFlatAndComments)
{
    Env e;
    ovra_encoder_t *h = e.h.get();
    std::string text = "INTRA4X4_LUMA 0\n"
                       "INTER4X4_LUMA # 99 99 99\n"
                       "-5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20\n"
                       "INTRA8X8_LUMA 0\n";
    ASSERT_EQ(ovra_cqm_parse_file(h, e.file(text).c_str()), 0) << e.errors;
    EXPECT_EQ(memcmp(h->param.cqm_4iy, ovra_cqm_jvt4i, 16), 0);
    EXPECT_EQ(memcmp(h->param.cqm_8iy, ovra_cqm_jvt8i, 64), 0);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(h->param.cqm_4py[i], 5 + i);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(h->param.cqm_4ic[i], 16);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(h->param.cqm_8py[i], 16);
}

/* Bad files: each gets its message and a failure; the other lists are still
 * read. */
TEST(CqmFile, BadFiles)
{
    std::string sixteen = list_text("INTER4X4_LUMA", 16, 1);
    struct Case
    {
        const char *name;
        std::string text, msg;
    } cases[] = {
        { "15 values then a keyword", list_text("INTRA4X4_LUMA", 15) + sixteen,
          "not enough coefficients in list 'INTRA4X4_LUMA'\n" },
        { "truncated at the end", sixteen + list_text("INTRA8X8_LUMA", 40),
          "not enough coefficients in list 'INTRA8X8_LUMA'\n" },
        { "trailing separator only", "INTRA4X4_LUMA\n1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,\n",
          "not enough coefficients in list 'INTRA4X4_LUMA'\n" },
        { "17 values", list_text("INTRA4X4_LUMA", 17) + sixteen, "too many coefficients in list 'INTRA4X4_LUMA'\n" },
        { "values after a default", "INTRA4X4_LUMA 0 7\n" + sixteen,
          "too many coefficients in list 'INTRA4X4_LUMA'\n" },
        { "value 256", "INTRA4X4_LUMA 1 256 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n" + sixteen,
          "bad coefficient in list 'INTRA4X4_LUMA'\n" },
        { "0 after the first", "INTRA4X4_LUMA 1 0 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n" + sixteen,
          "bad coefficient in list 'INTRA4X4_LUMA'\n" },
        { "huge value", "INTRA4X4_LUMA 99999999999999999999 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n" + sixteen,
          "bad coefficient in list 'INTRA4X4_LUMA'\n" },
        { "misspelt name", list_text("INTRA4X4_LUMAX", 16) + sixteen,
          "unknown list name 'INTRA4X4_LUMAX' in quant matrix file\n" },
        { "lower case name", list_text("intra4x4_luma", 16) + sixteen,
          "unknown list name 'intra4x4_luma' in quant matrix file\n" },
        { "hex number", "INTRA4X4_LUMA 0x10 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n",
          "unknown list name 'x10' in quant matrix file\n" },
        { "values before any list", "16 16\n" + sixteen, "coefficients before the first list in quant matrix file\n" },
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        Env e;
        ovra_encoder_t *h = e.h.get();
        EXPECT_EQ(ovra_cqm_parse_file(h, e.file(c.text).c_str()), -1);
        EXPECT_EQ(e.errors, c.msg);
        EXPECT_EQ(h->param.i_cqm_preset, OVRA_CQM_CUSTOM);
        /* the good list of the file was read all the same */
        if (c.text.find("INTER4X4_LUMA") != std::string::npos)
        {
            for (int i = 0; i < 16; i++)
                EXPECT_EQ(h->param.cqm_4py[i], 1 + i);
        }
    }
}

TEST(CqmFile, UnreadableFiles)
{
    Env e;
    ovra_encoder_t *h = e.h.get();
    std::string missing = testing::TempDir() + "ovra_cqm_missing_file";
    EXPECT_EQ(ovra_cqm_parse_file(h, missing.c_str()), -1);
    EXPECT_EQ(e.errors, "can't open file '" + missing + "'\n");
    EXPECT_EQ(h->param.i_cqm_preset, OVRA_CQM_CUSTOM);

    e.errors.clear();
    std::string empty = e.file("");
    EXPECT_EQ(ovra_cqm_parse_file(h, empty.c_str()), -1);
    EXPECT_EQ(e.errors, "can't open file '" + empty + "'\n");
}

}
