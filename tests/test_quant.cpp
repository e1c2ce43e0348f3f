/* Quantisation kernels: stated values, plain definitions on random and
 * extreme inputs, the table setup, and every slot of every CPU level
 * against the portable form. */
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "kernel_check.h"

using kcheck::Access;

namespace {

// Tests the quantisation function table in three ways: hand-computed results, comparison with
// plain reference functions, and comparison of each CPU level with the portable table. Encoder
// supplies the minimal state that ovra_quant_init needs, and portable_quant builds the table for
// CPU word 0. The ref_ functions define the expected results, while the _body templates return
// generic lambdas that allocate and fill the inputs and then invoke whichever kernel is handed to
// them. Because a body does not know which form it calls, the same one serves reference against
// portable and portable against SIMD. Its input ranges matter as much as the references, since
// they keep the values where all forms must agree.
struct Encoder
{
    // Zeroed C memory released with free, so each field apart from the matrix preset set by the
    // constructor reads as 0.
    std::unique_ptr<ovra_encoder_t, void (*)(void *)> h{(ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t)), free};
    explicit Encoder(int i_cqm_preset = OVRA_CQM_FLAT) { h->param.i_cqm_preset = i_cqm_preset; }
};

// The temporary encoder is gone when this returns; the table stays usable because its slots are
// plain function pointers.
ovra_quant_functions_t portable_quant()
{
    Encoder e;
    ovra_quant_functions_t q;
    memset(&q, 0, sizeof(q));
    ovra_quant_init(e.h.get(), 0, &q);
    return q;
}

/* ---- plain definitions ------------------------------------------------- */

int ref_quant(int16_t *dct, int n, const uint16_t *mf, const uint16_t *bias)
{
    // Becomes 1 as soon as one quantised level is non-zero, so the result is a flag and not a
    // count.
    int nz = 0;
    for (int i = 0; i < n; i++)
    {
        // Needs 64 bits: (32768 + 32767) * 65535 is beyond a signed 32-bit int. Working on the
        // magnitude and restoring the sign afterwards makes the rounding symmetric around zero.
        int64_t m = ((int64_t)abs(dct[i]) + bias[i]) * mf[i] >> 16;
        dct[i] = (int16_t)(dct[i] < 0 ? -m : m);
        nz |= m != 0;
    }
    return nz;
}
int ref_quant_4x4(int16_t d[16], const uint16_t mf[16], const uint16_t b[16]) { return ref_quant(d, 16, mf, b); }
int ref_quant_8x8(int16_t d[64], const uint16_t mf[64], const uint16_t b[64]) { return ref_quant(d, 64, mf, b); }
template <int N>
int ref_quant_dc(int16_t *d, int mf, int bias)
{
    // The DC kernels take one multiplier and one bias for the whole block, so both are spread over
    // arrays to reuse ref_quant. The arrays limit N to 16.
    uint16_t m[16], b[16];
    for (int i = 0; i < N; i++)
        m[i] = (uint16_t)mf, b[i] = (uint16_t)bias;
    return ref_quant(d, N, m, b);
}

// Starts at 1, so the DC coefficient is neither changed nor counted. The sum takes the magnitude
// before the offset is removed: with offset 5, -9 adds 9 to the sum and becomes -4.
void ref_denoise(int16_t *dct, uint32_t *sum, const uint16_t *offset, int size)
{
    for (int i = 1; i < size; i++)
    {
        int a = abs(dct[i]);
        sum[i] += (uint32_t)a;
        int v = a > offset[i] ? a - offset[i] : 0;
        dct[i] = (int16_t)(dct[i] < 0 ? -v : v);
    }
}

/* walking upwards: each non-zero level scores the entry of the zeros since
 * the previous one (or the start) */
template <int N>
int ref_decimate(const int16_t *dct)
{
    const uint8_t *table = N == 64 ? ovra_decimate_table8 : ovra_decimate_table4;
    // The 15-coefficient form gets a pointer to the full 16-coefficient block and skips position
    // 0. Starting prev just below the first position makes a leading run count like any other.
    int first = N == 15 ? 1 : 0, end = N == 15 ? 16 : N;
    int score = 0, prev = first - 1;
    for (int i = first; i < end; i++)
        if (dct[i])
        {
            // One level beyond +-1 ends the scan with the fixed score 9, whatever has been summed
            // so far.
            if (abs(dct[i]) > 1)
                return 9;
            score += table[i - prev - 1];
            prev = i;
        }
    return score;
}

// Returns the index of the highest non-zero coefficient, or -1 for an empty block.
template <int N>
int ref_last(const int16_t *dct)
{
    for (int i = N - 1; i >= 0; i--)
        if (dct[i])
            return i;
    return -1;
}

// Stores levels from the highest position down, each with the number of zeros directly below it.
// With 7 at position 5 and -1 at position 2 this gives levels 7, -1 and runs 2, 2. An empty block
// sets last to -1, skips the loop and returns 0.
template <int N>
int ref_level_run(const int16_t *dct, ovra_runlevel_t *rl)
{
    int n = 0;
    rl->last = ref_last<N>(dct);
    for (int i = rl->last; i >= 0; i--)
        if (dct[i])
        {
            int run = 0;
            for (int j = i - 1; j >= 0 && !dct[j]; j--)
                run++;
            rl->level[n] = dct[i];
            rl->run[n++] = (uint8_t)run;
        }
    return n;
}

/* ---- bodies ------------------------------------------------------------ */

/* multipliers and biases as the quant tables keep them: bias * mf <= 32768,
 * bias below 32768 */
void quant_rows(kcheck::Gen &g, uint16_t *mf, uint16_t *bias, int n)
{
    for (int i = 0; i < n; i++)
    {
        // Starting at 1 avoids a division by zero in the bias limit below.
        mf[i] = (uint16_t)g.uniform(1, 65535);
        // A multiplier of 26214 allows a bias of 0 or 1, while a multiplier of 1 would allow 32768
        // and is cut to 32767. The limit also keeps results in range: magnitude 32768 with
        // multiplier 65535 and bias 0 quantises to 32767.
        bias[i] = (uint16_t)g.uniform(0, OVRA_MIN(32767, 32768 / mf[i]));
    }
}

template <int N>
auto quant_body()
{
    return [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        int16_t *dct = a.array<int16_t>(N, Access::InOut);
        uint16_t *mf = a.array<uint16_t>(N, Access::In);
        uint16_t *bias = a.array<uint16_t>(N, Access::In);
        // The full 16-bit range is used, including -32768, whose magnitude does not fit a signed
        // 16-bit value.
        g.fill(dct, N, -32768, 32767);
        quant_rows(g, mf, bias, N);
        return call(dct, (const uint16_t *)mf, (const uint16_t *)bias);
    };
}

template <int N>
auto quant_dc_body()
{
    return [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        int16_t *dct = a.array<int16_t>(N, Access::InOut);
        g.fill(dct, N, -32768, 32767);
        uint16_t mf, bias;
        // Draws a single pair under the same limits as the table rows, then widens it to the int
        // arguments of the DC kernels.
        quant_rows(g, &mf, &bias, 1);
        return call(dct, (int)mf, (int)bias);
    };
}

/* Scales as the tables hold them (normAdjust times a list entry; the flat
 * lists give 16 times the base scales) and levels small enough that every
 * result fits 16 bits. */
template <int N>
auto dequant_body(bool b_flat, int dc)
{
    return [=](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        static const int base4[6][3] = {{10, 13, 16}, {11, 14, 18}, {13, 16, 20}, {14, 18, 23}, {16, 20, 25}, {18, 23, 29}};
        static const int base8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                        {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
        static const int cls8[16] = {0, 3, 4, 3, 3, 1, 5, 1, 4, 5, 2, 5, 3, 1, 5, 1};
        // cls8 maps a position folded into a 4x4 tile to a column of base8, so the 8x8 pattern
        // repeats every four rows and columns. Position 9 (row 1, column 1) gives index 5, class
        // 1, and thus 18 in the first row.
        int16_t *dct = a.array<int16_t>(N, Access::InOut);
        int(*mf)[N] = (int(*)[N])a.array<int>(6 * N, Access::In);
        int qp = g.uniform(0, 51);
        int max_scale = 0;
        for (int m = 0; m < 6; m++)
            for (int p = 0; p < N; p++)
            {
                // For 4x4 the column is the number of odd coordinates: position 0 gives 0,
                // position 1 gives 1 and position 5 gives 2, so the first row yields 10, 13 and
                // 16.
                int base = N == 16 ? base4[m][(p & 1) + ((p >> 2) & 1)] : base8[m][cls8[((p >> 1) & 12) | (p & 3)]];
                mf[m][p] = base * (b_flat ? 16 : g.uniform(1, 255));
                // Only the row for qp % 6 counts towards the limit, and for the DC form only its
                // entry 0; the remaining entries are filled but do not restrict the levels.
                if (m == qp % 6 && (!dc || p == 0))
                    max_scale = OVRA_MAX(max_scale, mf[m][p]);
            }
        // The 4x4 form scales by 2^(qp/6 - 4), the 8x8 and DC forms by 2^(qp/6 - 6); a negative
        // value means a right shift.
        int shift = qp / 6 - (N == 64 || dc ? 6 : 4);
        /* |c| * scale, shifted, stays within 32000 (a right shift divides
         * exactly, not by the truncated scale) */
        int64_t bound = shift >= 0 ? 32000 / ((int64_t)max_scale << shift) : ((int64_t)32000 << -shift) / max_scale;
        // Flat 4x4 at qp 0 has shift -4 and largest scale 256, so the limit is (32000 << 4) / 256
        // = 2000. At qp 51 the shift is 4 and the largest scale 23 * 16 = 368, leaving 32000 /
        // 5888 = 5.
        int lim = (int)OVRA_MIN(32767, bound);
        g.coefs(dct, N, lim);
        call(dct, (const int(*)[N])mf, qp);
    };
}

template <int N>
auto denoise_body()
{
    return [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        int16_t *dct = a.array<int16_t>(N, Access::InOut);
        uint32_t *sum = a.array<uint32_t>(N, Access::InOut);
        uint16_t *offset = a.array<uint16_t>(N, Access::In);
        // Leaves out -32768, whose magnitude has no signed 16-bit value.
        g.fill(dct, N, -32767, 32767);
        // Sums start at 2^30 at most, so adding a 16-bit magnitude cannot wrap the 32-bit counter.
        for (int i = 0; i < N; i++)
            sum[i] = (uint32_t)g.uniform(0, 1 << 30);
        g.fill(offset, N, 0, 32767);
        /* the SIMD forms also count position 0 */
        a.set_free(sum, 4);
        call(dct, sum, (const uint16_t *)offset, N);
    };
}

/* levels mostly 0 and +-1, so that the run tables decide; never -32768 */
template <int N>
void levels(kcheck::Gen &g, int16_t *dct, int n)
{
    // Three draws in four use small levels. With the full range nearly every block would hold a
    // level beyond +-1, and the decimation score would be 9 without the run table being consulted.
    bool small = g.bits() % 4 != 0;
    g.fill(dct, (size_t)n, small ? -1 : -32767, small ? 1 : 32767);
    // Clears about two positions in three to get longer zero runs, but only for the random
    // pattern, so that the other patterns keep their shape.
    if (small && g.pattern() == kcheck::Pattern::Random)
        for (int i = 0; i < n; i++)
            if (g.bits() % 3)
                dct[i] = 0;
}

template <int N>
auto decimate_body()
{
    return [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        const int n = N == 15 ? 16 : N;
        // Passes the start of the block for N = 15 too, because decimate_score15 skips position 0
        // itself; the coeff_last and coeff_level_run kernels get a pointer to coefficient 1
        // instead.
        int16_t *dct = a.array<int16_t>(n, Access::In);
        levels<N>(g, dct, n);
        return call((const int16_t *)dct);
    };
}

/* a non-empty block; the 15-coefficient forms get coefficient 1 of an
 * aligned 16-coefficient block */
template <int N>
int16_t *nonempty_block(kcheck::Arena &a, kcheck::Gen &g)
{
    const int n = N == 15 ? 16 : N;
    int16_t *dct = a.array<int16_t>(n, Access::In);
    levels<N>(g, dct, n);
    // For N = 15 the coefficient just before the returned pointer may be non-zero, so a kernel
    // that wrongly counts it gives a different result.
    int16_t *first = N == 15 ? dct + 1 : dct;
    bool empty = true;
    for (int i = 0; i < N; i++)
        empty &= first[i] == 0;
    // Plants a single +-1 at a random position when all N are zero. level_run_body relies on this,
    // as it addresses run[n - 1] and so needs at least one level.
    if (empty)
        first[g.uniform(0, N - 1)] = (int16_t)(g.bits() & 1 ? 1 : -1);
    return first;
}

template <int N>
auto last_body()
{
    return [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        int16_t *first = nonempty_block<N>(a, g);
        return call((const int16_t *)first);
    };
}

template <int N>
auto level_run_body()
{
    return [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        int16_t *first = nonempty_block<N>(a, g);
        ovra_runlevel_t *rl = a.array<ovra_runlevel_t>(1, Access::InOut);
        /* callers preset level[1] and level[2] */
        rl->level[1] = rl->level[2] = 2;
        int n = call((const int16_t *)first, rl);
        /* the run of the lowest level is not defined for every form, and
         * nothing is written past the levels found */
        a.set_free(&rl->run[n - 1], (size_t)(16 - n + 1));
        // The sizes are in bytes: with n = 3, 14 one-byte runs from run[2] on are exempt, and 26
        // bytes of two-byte levels from level[3] on must stay untouched.
        a.set_keep(&rl->level[n], (size_t)(16 - n) * 2);
        return n;
    };
}

}  // namespace

/* ---- stated values ----------------------------------------------------- */

TEST(Quant, StatedValues)
{
    ovra_quant_functions_t q = portable_quant();
    alignas(16) int16_t d[16] = {};
    alignas(16) uint16_t mf[16], bias[16];
    for (int i = 0; i < 16; i++)
        mf[i] = 26214, bias[i] = 10;
    d[0] = 100;
    d[5] = -100;
    EXPECT_EQ(q.quant_4x4(d, mf, bias), 1);
    EXPECT_EQ(d[0], 43); /* (110 * 26214) >> 16 */
    EXPECT_EQ(d[5], -43);
    EXPECT_EQ(d[1], 0);
    memset(d, 0, sizeof(d));
    EXPECT_EQ(q.quant_4x4(d, mf, bias), 0);
    /* flat QP 0 with an inter dead zone: multiplier 26214, bias 0; a
     * magnitude below one step (2.5) becomes 0 */
    for (auto &b : bias)
        b = 0;
    d[3] = 2;
    EXPECT_EQ(q.quant_4x4(d, mf, bias), 0);
    // 3 * 26214 = 78642, which shifted right by 16 gives 1, while 2 * 26214 = 52428 gives 0.
    d[3] = -3;
    EXPECT_EQ(q.quant_4x4(d, mf, bias), 1);
    EXPECT_EQ(d[3], -1);

    /* dequantisation at k = 0, 4 and 8 */
    alignas(16) int dq[6][16];
    // Each row gets its own value so that the result reveals which row was used: qp 29 must take
    // row 5 (165) with no shift, giving -7 * 165 = -1155.
    for (int m = 0; m < 6; m++)
        for (int i = 0; i < 16; i++)
            dq[m][i] = 160 + m;
    // For qp below 24 a rounding term is added before an arithmetic right shift, also for negative
    // values: -3 at qp 0 gives (-480 + 8) >> 4 = -30.
    const struct
    {
        int qp, c, out;
    } cases[] = {
        {0, 3, (3 * 160 + 8) >> 4},   {0, -3, (-3 * 160 + 8) >> 4}, {24, 3, 3 * 160},
        {51, 3, (3 * 163) << 4},      {29, -7, -7 * 165},            {13, 5, (5 * 161 + 2) >> 2},
    };
    for (const auto &c : cases)
    {
        for (auto &v : d)
            v = (int16_t)c.c;
        q.dequant_4x4(d, dq, c.qp);
        for (int v : d)
            EXPECT_EQ(v, c.out) << "qp " << c.qp << " c " << c.c;
    }
}

TEST(Quant, DenoiseStatedValues)
{
    ovra_quant_functions_t q = portable_quant();
    alignas(16) int16_t d[16] = {};
    alignas(16) uint32_t sum[16] = {};
    alignas(16) uint16_t off[16];
    for (auto &o : off)
        o = 5;
    d[0] = -20;
    d[1] = 3;
    d[2] = -9;
    // A magnitude equal to the offset becomes 0, and one more leaves 1.
    d[3] = 5;
    d[4] = 6;
    q.denoise_dct(d, sum, off, 16);
    EXPECT_EQ(d[0], -20);
    EXPECT_EQ(sum[0], 0u);
    EXPECT_EQ(d[1], 0);
    EXPECT_EQ(sum[1], 3u);
    EXPECT_EQ(d[2], -4);
    EXPECT_EQ(sum[2], 9u);
    EXPECT_EQ(d[3], 0);
    EXPECT_EQ(d[4], 1);
}

TEST(Quant, DecimateStatedValues)
{
    ovra_quant_functions_t q = portable_quant();
    // Entries in nz are position and level. The score counts zeros from the previous level, so {2,
    // -1}, {3, 1} in the 15 form has runs 1 and 0 and scores 2 + 3.
    const struct
    {
        int which; /* 15, 16, 64 */
        std::vector<std::pair<int, int>> nz;
        int score;
    } cases[] = {
        {16, {}, 0},
        {16, {{0, 1}, {3, 1}}, 5},          /* table4[2] + table4[0] */
        {16, {{0, 1}, {3, 2}}, 9},          /* a level of 2 */
        {16, {{15, -1}}, 0},                /* 15 zeros below it */
        {16, {{5, -1}}, 1},
        {15, {{0, 5}}, 0},                  /* position 0 is not looked at */
        {15, {{1, 1}}, 3},
        {15, {{2, -1}, {3, 1}}, 2 + 3},
        {64, {{0, 1}}, 3},
        {64, {{4, 1}}, 2},
        {64, {{12, 1}, {13, 1}}, 1 + 3},
        {64, {{24, 1}}, 0},
        {64, {{63, 1}, {62, -1}, {10, -1}}, 3 + 0 + 2},  /* runs 0, 51, 10 */
        {64, {{40, -32768}}, 9},
    };
    for (const auto &c : cases)
    {
        alignas(16) int16_t d[64] = {};
        for (auto [p, v] : c.nz)
            d[p] = (int16_t)v;
        int s = c.which == 15 ? q.decimate_score15(d) : c.which == 16 ? q.decimate_score16(d) : q.decimate_score64(d);
        EXPECT_EQ(s, c.score) << "decimate_score" << c.which << " case with " << c.nz.size() << " levels";
    }
}

TEST(Quant, LastAndRunLevelStatedValues)
{
    ovra_quant_functions_t q = portable_quant();
    alignas(16) int16_t d[64] = {};
    d[15] = 4;
    // Position 15 of the block is index 14 for the AC kernels, since they are handed the block
    // from coefficient 1 on.
    EXPECT_EQ(q.coeff_last[BLOCK_LUMA_AC](d + 1), 14);
    EXPECT_EQ(q.coeff_last[BLOCK_CHROMA_AC](d + 1), 14);
    EXPECT_EQ(q.coeff_last[BLOCK_LUMA_4x4](d), 15);
    EXPECT_EQ(q.coeff_last[BLOCK_LUMA_DC](d), 15);
    EXPECT_EQ(q.coeff_last[BLOCK_CHROMA_DC](d), -1); /* empty in its four */
    d[2] = 1;
    EXPECT_EQ(q.coeff_last[BLOCK_CHROMA_DC](d), 2);
    d[63] = -1;
    EXPECT_EQ(q.coeff_last[BLOCK_LUMA_8x8](d), 63);

    memset(d, 0, sizeof(d));
    d[5] = 7;
    d[2] = -1;
    ovra_runlevel_t rl;
    // The fill pattern serves as a sentinel: an untouched 16-bit level reads 0x5555 afterwards.
    memset(&rl, 0x55, sizeof(rl));
    EXPECT_EQ(q.coeff_level_run[BLOCK_LUMA_4x4](d, &rl), 2);
    EXPECT_EQ(rl.last, 5);
    EXPECT_EQ(rl.level[0], 7);
    EXPECT_EQ(rl.level[1], -1);
    EXPECT_EQ(rl.run[0], 2);
    // The portable form does define the run of the lowest level, here the zeros at positions 1 and
    // 0; level_run_body exempts it for the SIMD forms.
    EXPECT_EQ(rl.run[1], 2);
    EXPECT_EQ(rl.level[2], 0x5555); /* nothing written past the levels */

    /* an empty block gives no levels and reads nothing before it */
    memset(d, 0, sizeof(d));
    EXPECT_EQ(q.coeff_level_run[BLOCK_LUMA_AC](d + 1, &rl), 0);
    EXPECT_EQ(rl.last, -1);
}

/* ---- plain definitions ------------------------------------------------- */

TEST(Quant, KernelsMatchDefinitions)
{
    // Anchors the portable kernels to the references, which lets EveryLevelMatchesPortable use the
    // portable table as its yardstick. Dequantisation has no reference function and rests on the
    // stated values and the wrap test.
    ovra_quant_functions_t q = portable_quant();
    EXPECT_TRUE(kcheck::check("quant_4x4", &ref_quant_4x4, q.quant_4x4, quant_body<16>()));
    EXPECT_TRUE(kcheck::check("quant_8x8", &ref_quant_8x8, q.quant_8x8, quant_body<64>()));
    EXPECT_TRUE(kcheck::check("quant_4x4_dc", &ref_quant_dc<16>, q.quant_4x4_dc, quant_dc_body<16>()));
    EXPECT_TRUE(kcheck::check("quant_2x2_dc", &ref_quant_dc<4>, q.quant_2x2_dc, quant_dc_body<4>()));
    EXPECT_TRUE(kcheck::check("denoise_dct 16", &ref_denoise, q.denoise_dct, denoise_body<16>()));
    EXPECT_TRUE(kcheck::check("denoise_dct 64", &ref_denoise, q.denoise_dct, denoise_body<64>()));
    EXPECT_TRUE(kcheck::check("decimate_score15", &ref_decimate<15>, q.decimate_score15, decimate_body<15>()));
    EXPECT_TRUE(kcheck::check("decimate_score16", &ref_decimate<16>, q.decimate_score16, decimate_body<16>()));
    EXPECT_TRUE(kcheck::check("decimate_score64", &ref_decimate<64>, q.decimate_score64, decimate_body<64>()));
    EXPECT_TRUE(kcheck::check("coeff_last 4", &ref_last<4>, q.coeff_last[BLOCK_CHROMA_DC], last_body<4>()));
    EXPECT_TRUE(kcheck::check("coeff_last 15", &ref_last<15>, q.coeff_last[BLOCK_LUMA_AC], last_body<15>()));
    EXPECT_TRUE(kcheck::check("coeff_last 16", &ref_last<16>, q.coeff_last[BLOCK_LUMA_4x4], last_body<16>()));
    EXPECT_TRUE(kcheck::check("coeff_last 64", &ref_last<64>, q.coeff_last[BLOCK_LUMA_8x8], last_body<64>()));
    EXPECT_TRUE(kcheck::check("coeff_level_run 4", &ref_level_run<4>, q.coeff_level_run[BLOCK_CHROMA_DC],
                              level_run_body<4>()));
    EXPECT_TRUE(kcheck::check("coeff_level_run 15", &ref_level_run<15>, q.coeff_level_run[BLOCK_LUMA_AC],
                              level_run_body<15>()));
    EXPECT_TRUE(kcheck::check("coeff_level_run 16", &ref_level_run<16>, q.coeff_level_run[BLOCK_LUMA_4x4],
                              level_run_body<16>()));
}

TEST(Quant, DequantisationWrapsTo16Bits)
{
    /* a result outside 16 bits is stored modulo 2^16, not clamped */
    ovra_quant_functions_t q = portable_quant();
    alignas(16) int16_t d[16];
    alignas(16) int dq[6][16];
    for (auto &r : dq)
        for (int &v : r)
            v = 1000;
    for (auto &v : d)
        v = 100;
    // At qp 24 the shift is 0, so the product 100 * 1000 = 100000 is stored as 100000 - 131072 =
    // -31072.
    q.dequant_4x4(d, dq, 24);
    EXPECT_EQ(d[0], 100000 - 2 * 65536);
}

/* ---- the table --------------------------------------------------------- */

TEST(QuantTable, SetupAndCategoryCopies)
{
    for (int preset : {OVRA_CQM_FLAT, OVRA_CQM_JVT, OVRA_CQM_CUSTOM})
        for (uint32_t cpu : {0u, (uint32_t)OVRA_CPU_MMX | OVRA_CPU_MMXEXT, 0xffffffffu})
        {
            Encoder e(preset);
            ovra_quant_functions_t q;
            // Clearing first makes a slot that the init leaves out show up as null in the loop
            // below.
            memset(&q, 0, sizeof(q));
            ovra_quant_init(e.h.get(), cpu, &q);
            EXPECT_EQ(q.coeff_last[BLOCK_LUMA_DC], q.coeff_last[BLOCK_LUMA_4x4]);
            EXPECT_EQ(q.coeff_last[BLOCK_CHROMA_AC], q.coeff_last[BLOCK_LUMA_AC]);
            EXPECT_EQ(q.coeff_level_run[BLOCK_LUMA_DC], q.coeff_level_run[BLOCK_LUMA_4x4]);
            EXPECT_EQ(q.coeff_level_run[BLOCK_CHROMA_AC], q.coeff_level_run[BLOCK_LUMA_AC]);
            // Walks the struct as an array of pointers, so each member has to be a function
            // pointer or an array of them.
            void *const *slot = (void *const *)&q;
            for (size_t i = 0; i < sizeof(q) / sizeof(void *); i++)
                EXPECT_NE(slot[i], nullptr) << "slot " << i;
        }
    ovra_quant_functions_t q = portable_quant();
    const struct
    {
        const void *fn;
        const char *name;
    } names[] = {
        {(void *)q.quant_8x8, "quant_8x8_c"},
        {(void *)q.quant_4x4, "quant_4x4_c"},
        {(void *)q.quant_4x4_dc, "quant_4x4_dc_c"},
        {(void *)q.quant_2x2_dc, "quant_2x2_dc_c"},
        {(void *)q.dequant_8x8, "dequant_8x8_c"},
        {(void *)q.dequant_4x4, "dequant_4x4_c"},
        {(void *)q.dequant_4x4_dc, "dequant_4x4_dc_c"},
        {(void *)q.denoise_dct, "denoise_dct_c"},
        {(void *)q.decimate_score15, "decimate_score15_c"},
        {(void *)q.decimate_score16, "decimate_score16_c"},
        {(void *)q.decimate_score64, "decimate_score64_c"},
        {(void *)q.coeff_last[BLOCK_LUMA_AC], "coeff_last15_c"},
        {(void *)q.coeff_last[BLOCK_LUMA_4x4], "coeff_last16_c"},
        {(void *)q.coeff_last[BLOCK_CHROMA_DC], "coeff_last4_c"},
        {(void *)q.coeff_last[BLOCK_LUMA_8x8], "coeff_last64_c"},
        {(void *)q.coeff_level_run[BLOCK_LUMA_AC], "coeff_level_run15_c"},
        {(void *)q.coeff_level_run[BLOCK_LUMA_4x4], "coeff_level_run16_c"},
        {(void *)q.coeff_level_run[BLOCK_CHROMA_DC], "coeff_level_run4_c"},
    };
    for (const auto &n : names)
        EXPECT_STREQ(ovra_kernel_name(n.fn), n.name);
}

/* Every slot of every CPU level gives the portable result, with flat and
 * with custom matrices (the flat forms of the dequantisation assume flat
 * tables). */
TEST(QuantTable, EveryLevelMatchesPortable)
{
    for (int preset : {OVRA_CQM_FLAT, OVRA_CQM_CUSTOM})
    {
        SCOPED_TRACE(preset == OVRA_CQM_FLAT ? "flat" : "custom");
        Encoder e(preset);
        // Has to agree with the encoder's preset: it makes dequant_body produce flat scales
        // exactly when the flat kernels may be installed.
        bool b_flat = preset == OVRA_CQM_FLAT;
        kcheck::for_each_level<ovra_quant_functions_t>(
            [&](uint32_t cpu, ovra_quant_functions_t *q) { ovra_quant_init(e.h.get(), cpu, q); },
            [&](const kcheck::CpuLevel &, const ovra_quant_functions_t &r, const ovra_quant_functions_t &t) {
                const kcheck::Options o = {.iterations = 32};
                EXPECT_TRUE(kcheck::check("quant_4x4", r.quant_4x4, t.quant_4x4, quant_body<16>(), o));
                EXPECT_TRUE(kcheck::check("quant_8x8", r.quant_8x8, t.quant_8x8, quant_body<64>(), o));
                EXPECT_TRUE(kcheck::check("quant_4x4_dc", r.quant_4x4_dc, t.quant_4x4_dc, quant_dc_body<16>(), o));
                EXPECT_TRUE(kcheck::check("quant_2x2_dc", r.quant_2x2_dc, t.quant_2x2_dc, quant_dc_body<4>(), o));
                EXPECT_TRUE(kcheck::check("dequant_4x4", r.dequant_4x4, t.dequant_4x4, dequant_body<16>(b_flat, 0), o));
                EXPECT_TRUE(kcheck::check("dequant_8x8", r.dequant_8x8, t.dequant_8x8, dequant_body<64>(b_flat, 0), o));
                EXPECT_TRUE(kcheck::check("dequant_4x4_dc", r.dequant_4x4_dc, t.dequant_4x4_dc,
                                          dequant_body<16>(b_flat, 1), o));
                EXPECT_TRUE(kcheck::check("denoise_dct 16", r.denoise_dct, t.denoise_dct, denoise_body<16>(), o));
                EXPECT_TRUE(kcheck::check("denoise_dct 64", r.denoise_dct, t.denoise_dct, denoise_body<64>(), o));
                EXPECT_TRUE(kcheck::check("decimate_score15", r.decimate_score15, t.decimate_score15,
                                          decimate_body<15>(), o));
                EXPECT_TRUE(kcheck::check("decimate_score16", r.decimate_score16, t.decimate_score16,
                                          decimate_body<16>(), o));
                EXPECT_TRUE(kcheck::check("decimate_score64", r.decimate_score64, t.decimate_score64,
                                          decimate_body<64>(), o));
                // Coefficient counts indexed by block category, in the order luma DC, luma AC,
                // luma 4x4, chroma DC, chroma AC, luma 8x8. The switch turns the run-time count
                // into the template argument the bodies need.
                const int sizes[6] = {16, 15, 16, 4, 15, 64};
                for (int cat = 0; cat < 6; cat++)
                {
                    std::string s = std::to_string(cat);
                    switch (sizes[cat])
                    {
                    case 4:
                        EXPECT_TRUE(kcheck::check("coeff_last " + s, r.coeff_last[cat], t.coeff_last[cat], last_body<4>(), o));
                        EXPECT_TRUE(kcheck::check("coeff_level_run " + s, r.coeff_level_run[cat], t.coeff_level_run[cat],
                                                  level_run_body<4>(), o));
                        break;
                    case 15:
                        EXPECT_TRUE(kcheck::check("coeff_last " + s, r.coeff_last[cat], t.coeff_last[cat], last_body<15>(), o));
                        EXPECT_TRUE(kcheck::check("coeff_level_run " + s, r.coeff_level_run[cat], t.coeff_level_run[cat],
                                                  level_run_body<15>(), o));
                        break;
                    case 16:
                        EXPECT_TRUE(kcheck::check("coeff_last " + s, r.coeff_last[cat], t.coeff_last[cat], last_body<16>(), o));
                        EXPECT_TRUE(kcheck::check("coeff_level_run " + s, r.coeff_level_run[cat], t.coeff_level_run[cat],
                                                  level_run_body<16>(), o));
                        break;
                    // For 64 coefficients only coeff_last is compared; level_run_body computes its
                    // byte ranges for at most 16 levels.
                    case 64:
                        EXPECT_TRUE(kcheck::check("coeff_last " + s, r.coeff_last[cat], t.coeff_last[cat], last_body<64>(), o));
                        break;
                    }
                }
            });
    }
}
