/* Transforms and scans: the inverse transforms and scaling of H.264 written
 * plainly (matrices c[i][j] with i the row / vertical frequency and j the
 * column / horizontal frequency), the stated values, the composite orders,
 * the scan orders and weights, and every slot of every CPU level against
 * the portable form. */
#include <gtest/gtest.h>

#include <random>

#include "kernel_check.h"

using kcheck::Access;

namespace {

// Row strides in bytes of the source and reconstruction buffers. A sample at column x, row y is at
// x + y * ENC in one and x + y * DEC in the other, so every block address below needs the stride
// of its own buffer.
const int ENC = 16, DEC = 32;

/* our coefficient layout: (row i = v, column j = u) at 4u + v / 8u + v */
inline int at4(int i, int j) { return 4 * j + i; }
// The vertical frequency is the fast index here. at8(3, 2) is 19, while a row-major table would
// put the same coefficient at 26. The std_ functions take plain [i][j] matrices, so each
// comparison has to pass through at4 or at8 on the kernel side.
inline int at8(int i, int j) { return 8 * j + i; }

/* ---- H.264 inverse transforms and scaling, as the standard writes them - */

/* 4x4 residual transform: rows, then columns, r = (h + 32) >> 6 */
void std_idct4(const int d[4][4], int r[4][4])
{
    // f holds the result of the row pass and h that of the column pass, both unrounded. The sum is
    // rounded once at the end: a lone DC of 64 gives 64 everywhere in f[0] and in h, and then (64
    // + 32) >> 6 = 1 for every sample.
    int f[4][4], h[4][4];
    for (int i = 0; i < 4; i++)
    {
        int e0 = d[i][0] + d[i][2], e1 = d[i][0] - d[i][2];
        // The halving is an arithmetic shift that rounds down, so -1 >> 1 is -1 and not 0. This
        // makes the transform not quite linear, and running columns before rows could give other
        // results.
        int e2 = (d[i][1] >> 1) - d[i][3], e3 = d[i][1] + (d[i][3] >> 1);
        f[i][0] = e0 + e3;
        f[i][1] = e1 + e2;
        f[i][2] = e1 - e2;
        f[i][3] = e0 - e3;
    }
    for (int j = 0; j < 4; j++)
    {
        int g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
        int g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
        h[0][j] = g0 + g3;
        h[1][j] = g1 + g2;
        h[2][j] = g1 - g2;
        h[3][j] = g0 - g3;
    }
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            r[i][j] = (h[i][j] + 32) >> 6;
}

// One pass of the 8-point inverse, used for rows and then for columns. The even inputs go through
// g0, g2, g4 and g6, the odd ones through g1, g3, g5 and g7, and the last step adds and subtracts
// the two halves. With just d[0] = x all odd terms vanish and each output is x, so a pass has unit
// DC gain.
void std_idct8_1d(const int d[8], int f[8])
{
    int g0 = d[0] + d[4];
    int g1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
    int g2 = d[0] - d[4];
    int g3 = d[1] + d[7] - d[3] - (d[3] >> 1);
    int g4 = (d[2] >> 1) - d[6];
    int g5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
    int g6 = d[2] + (d[6] >> 1);
    int g7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    // The quarter shifts also round down and act on finished g sums. Folding them into the g
    // expressions would change the low bits and break the exact comparison with the kernels.
    int h0 = g0 + g6, h1 = g1 + (g7 >> 2), h2 = g2 + g4, h3 = g3 + (g5 >> 2);
    int h4 = g2 - g4, h5 = (g3 >> 2) - g5, h6 = g0 - g6, h7 = g7 - (g1 >> 2);
    f[0] = h0 + h7;
    f[1] = h2 + h5;
    f[2] = h4 + h3;
    f[3] = h6 + h1;
    f[4] = h6 - h1;
    f[5] = h4 - h3;
    f[6] = h2 - h5;
    f[7] = h0 - h7;
}

/* 8x8 residual transform */
void std_idct8(const int d[8][8], int r[8][8])
{
    int f[8][8];
    for (int i = 0; i < 8; i++)
        std_idct8_1d(d[i], f[i]);
    // The 1-D pass wants eight consecutive values, so each column is gathered into col first.
    // Rounding waits until this second pass is done, as in the 4x4 case.
    for (int j = 0; j < 8; j++)
    {
        int col[8], m[8];
        for (int i = 0; i < 8; i++)
            col[i] = f[i][j];
        std_idct8_1d(col, m);
        for (int i = 0; i < 8; i++)
            r[i][j] = (m[i] + 32) >> 6;
    }
}

// Rows are qp % 6 and columns the position class in the order of norm_adjust4: both indices even,
// both odd, mixed. The quant4 table further down orders its classes differently, so the column
// numbers of the two cannot be exchanged.
const int norm4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// Rows are again qp % 6, and the six columns follow the order of the tests in norm_adjust8. Row 0
// has six different values, and the round-trip test relies on that to find a class from its value.
const int norm8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                         {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

int norm_adjust4(int m, int i, int j)
{
    if (i % 2 == 0 && j % 2 == 0)
        return norm4[m][0];
    if (i % 2 == 1 && j % 2 == 1)
        return norm4[m][1];
    return norm4[m][2];
}

// The class depends on each index being a multiple of 4, 2 modulo 4, or odd. With m = 0, position
// (0, 1) falls in class 3 and gives 19, and (2, 2) falls in class 2 and gives 32.
int norm_adjust8(int m, int i, int j)
{
    if (i % 4 == 0 && j % 4 == 0)
        return norm8[m][0];
    if (i % 2 == 1 && j % 2 == 1)
        return norm8[m][1];
    if (i % 4 == 2 && j % 4 == 2)
        return norm8[m][2];
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        return norm8[m][3];
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        return norm8[m][4];
    // What is left is one odd index with the other at 2 modulo 4. For m = 0, position (2, 1) gives
    // 24.
    return norm8[m][5];
}

/* scaling of 4x4 residual blocks (all positions) */
int std_scale4(int c, int ls, int qp)
{
    // From QP 24 on, the shift is to the left and exact. The split is needed because at qp / 6 = 4
    // the rounding term below would be a shift by -1. With c = 1 and ls = 160 the result is 160 at
    // QP 24 and 320 at QP 30.
    if (qp >= 24)
        return (c * ls) << (qp / 6 - 4);
    // The added term is half the divisor, so the result rounds to nearest with halves going up. At
    // QP 0, c = 1 and ls = 160 give (160 + 8) >> 4 = 10.
    return (c * ls + (1 << (3 - qp / 6))) >> (4 - qp / 6);
}

/* scaling of 8x8 residual blocks, and of the luma DC after its transform */
int std_scale8(int c, int ls, int qp)
{
    // Same scheme as std_scale4 with two more fractional bits, so the change of direction comes at
    // QP 36. At QP 0, c = 1 and ls = 320 give (320 + 32) >> 6 = 5.
    if (qp >= 36)
        return (c * ls) << (qp / 6 - 6);
    return (c * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
}

/* the luma DC transform f = H c H */
const int Hdc[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
// Two plain matrix products, t = H c and f = t H, with no scaling or rounding. H is symmetric, so
// no transpose is needed and the same function is the reference for both the forward and the
// inverse DC kernel. The forward test applies the halving itself, and the dequantisation test
// applies std_scale8.
void std_luma_dc(const int c[4][4], int f[4][4])
{
    int t[4][4];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
        {
            t[i][j] = 0;
            for (int k = 0; k < 4; k++)
                t[i][j] += Hdc[i][k] * c[k][j];
        }
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
        {
            f[i][j] = 0;
            for (int k = 0; k < 4; k++)
                f[i][j] += t[i][k] * Hdc[k][j];
        }
}

/* forward 4x4 core transform as a matrix product Cf X Cf^T */
const int Cf[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};

/* ---- buffers ----------------------------------------------------------- */

struct Mb
{
    // Both buffers hold 16 rows. The wider stride leaves columns 16 to 31 of dec outside the
    // macroblock, where tests can look for stray writes.
    alignas(16) uint8_t enc[16 * ENC];
    alignas(16) uint8_t dec[16 * DEC];
};

// A spread of 256 or more makes the two buffers independent, which gives large residuals. A
// smaller one keeps dec near enc: 40 gives differences from -20 to 19 before clipping to 8 bits.
void fill_random(Mb &mb, std::mt19937 &rng, int spread = 256)
{
    // The source has to be filled first, because the narrow-spread branch below derives dec from
    // it.
    for (auto &v : mb.enc)
        v = (uint8_t)rng();
    // The index into enc keeps the row and wraps the column at 16, so dec columns 16 to 31 follow
    // the same source row again. For i = 50 the row is 1 and the column 18, which reads enc[2 +
    // 16].
    for (int i = 0; i < 16 * DEC; i++)
        mb.dec[i] = spread >= 256 ? (uint8_t)rng()
                                  : ovra_clip_uint8(mb.enc[(i % DEC) % 16 + (i / DEC) * ENC] + (int)(rng() % spread) -
                                                    spread / 2);
}

// CPU flags of 0 select the portable kernels, the reference for everything else here. The struct
// starts uninitialised, so each slot is valid just as far as ovra_dct_init writes it; the
// TableSetup test looks for null slots.
ovra_dct_functions_t portable_dct()
{
    ovra_dct_functions_t d;
    ovra_dct_init(0, &d);
    return d;
}

ovra_zigzag_functions_t portable_zigzag(int b_field)
{
    ovra_zigzag_functions_t z;
    ovra_zigzag_init(0, &z, b_field);
    return z;
}

}  // namespace

/* ---- forward transforms ------------------------------------------------ */

TEST(DctForward, Sub4x4IsTheCoreTransformInTransposedLayout)
{
    ovra_dct_functions_t d = portable_dct();
    std::mt19937 rng(1);
    Mb mb;
    for (int t = 0; t < 200; t++)
    {
        fill_random(mb, rng);
        // The first two rounds replace the random samples by the extreme flat residuals, +255 and
        // then -255 at every position. They drive the DC to 4080 and -4080.
        if (t == 0)
            memset(mb.dec, 0, sizeof(mb.dec)), memset(mb.enc, 255, sizeof(mb.enc));
        if (t == 1)
            memset(mb.dec, 255, sizeof(mb.dec)), memset(mb.enc, 0, sizeof(mb.enc));
        alignas(16) int16_t dct[16];
        d.sub4x4_dct(dct, mb.enc, mb.dec);
        int x[4][4], cx[4][4];
        // The residual is computed in int from the 8-bit samples, source minus prediction, with
        // each buffer at its own stride.
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                x[i][j] = mb.enc[j + i * ENC] - mb.dec[j + i * DEC];
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
            {
                cx[i][j] = 0;
                for (int k = 0; k < 4; k++)
                    cx[i][j] += Cf[i][k] * x[k][j];
            }
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
            {
                int c = 0;
                // Multiplying by Cf[j][k] instead of Cf[k][j] applies the transpose. Here i is the
                // vertical and j the horizontal frequency, and at4 then turns the pair into the
                // kernel's storage order.
                for (int k = 0; k < 4; k++)
                    c += cx[i][k] * Cf[j][k];
                ASSERT_EQ(dct[at4(i, j)], c) << "v " << i << " u " << j;
            }
    }
}

TEST(DctForward, StatedValues)
{
    ovra_dct_functions_t d = portable_dct();
    Mb mb;
    alignas(16) int16_t c4[16], c8[64], dc[4];

    /* zero residual */
    memset(mb.enc, 77, sizeof(mb.enc));
    memset(mb.dec, 77, sizeof(mb.dec));
    d.sub4x4_dct(c4, mb.enc, mb.dec);
    d.sub8x8_dct8(c8, mb.enc, mb.dec);
    for (int v : c4)
        EXPECT_EQ(v, 0);
    for (int v : c8)
        EXPECT_EQ(v, 0);

    /* flat residual of 255: DC only */
    memset(mb.enc, 255, sizeof(mb.enc));
    memset(mb.dec, 0, sizeof(mb.dec));
    d.sub4x4_dct(c4, mb.enc, mb.dec);
    d.sub8x8_dct8(c8, mb.enc, mb.dec);
    d.sub8x8_dct_dc(dc, mb.enc, mb.dec);
    // A flat block gains its sample count: 16 * 255 = 4080 for 4x4, and 64 * 255 = 16320 for 8x8.
    // Both fit in 16 bits.
    EXPECT_EQ(c4[0], 4080);
    EXPECT_EQ(c8[0], 16320);
    for (int i = 1; i < 16; i++)
        EXPECT_EQ(c4[i], 0);
    for (int i = 1; i < 64; i++)
        EXPECT_EQ(c8[i], 0);
    // Four block sums of 4080 add up to 16320. The other three entries are differences between
    // equal blocks and cancel.
    EXPECT_EQ(dc[0], 16320);
    EXPECT_EQ(dc[1], 0);
    EXPECT_EQ(dc[2], 0);
    EXPECT_EQ(dc[3], 0);

    /* impulse at column 0, row 0 */
    memset(mb.enc, 0, sizeof(mb.enc));
    memset(mb.dec, 0, sizeof(mb.dec));
    mb.enc[0] = 1;
    d.sub4x4_dct(c4, mb.enc, mb.dec);
    // An impulse at the origin picks the first column of Cf, which is 1, 2, 1, 1, so coefficient
    // (v, u) is the product of two of these. Storage runs down v first: 1, 2, 1, 1 for u = 0 and
    // then 2, 4, 2, 2 for u = 1.
    const int first[8] = {1, 2, 1, 1, 2, 4, 2, 2};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(c4[i], first[i]) << i;
    d.sub8x8_dct8(c8, mb.enc, mb.dec);
    // An input of 1 is lost in the shifts at frequencies 6 and 7, leaving ones at frequencies 0 to
    // 5 in each direction. An unrounded transform would not have this square 6x6 shape.
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++)
            EXPECT_EQ(c8[8 * u + v], u <= 5 && v <= 5 ? 1 : 0) << "u " << u << " v " << v;
}

/* 8x8 impulses worked by hand through the butterflies: the shifts round
 * toward minus infinity, and columns go first. */
TEST(DctForward, Dct8Impulses)
{
    ovra_dct_functions_t d = portable_dct();
    /* one-dimensional responses to an impulse at position 0 of value 1, -1, -2 */
    const int g1[8] = {1, 1, 1, 1, 1, 1, 0, 0};
    // This is not the negative of g1. A halved 1 becomes 0 but a halved -1 stays -1, so the two
    // signs need separate tables, and -2 needs a third because the row pass receives it from the
    // column pass.
    const int gm1[8] = {-1, -2, -1, -2, -1, 0, -1, -1};
    const int gm2[8] = {-2, -3, -2, -3, -2, -1, -1, -1};
    /* and to an impulse of 1 at position 1 */
    const int h1[8] = {1, 1, 0, -1, -1, -1, -1, -1};
    const struct
    {
        int x, y, value;
        // Left empty in the table and filled at the start of each case from the one-dimensional
        // responses.
        int expect[8][8]; /* [v][u] */
    } cases[] = {
        /* -1 at (0, 0): the column gives gm1 down v, each row the response to it */
        {0, 0, -1, {}},
        /* 1 at column 1, row 0: the column gives g1 down v, each row then h1 */
        {1, 0, 1, {}},
    };
    for (const auto &c0 : cases)
    {
        // The table is const, so the expected matrix is built in a copy.
        auto c = c0;
        for (int v = 0; v < 8; v++)
            for (int u = 0; u < 8; u++)
            {
                // gm1[v] is the value the column pass leaves in row v, and it selects the row
                // response. Row 1 holds -2 and becomes gm2, while row 5 holds 0 and stays empty.
                // Entry (1, 5) is then -1 but (5, 1) is 0, so a kernel that did rows first would
                // fail here.
                if (c.x == 0)
                    c.expect[v][u] = gm1[v] == -1 ? gm1[u] : gm1[v] == -2 ? gm2[u] : 0;
                else
                    c.expect[v][u] = g1[v] ? h1[u] : 0;
            }
        Mb mb;
        memset(mb.enc, 100, sizeof(mb.enc));
        memset(mb.dec, 100, sizeof(mb.dec));
        // The base of 100 leaves room for an impulse of either sign in unsigned samples. -1 is
        // stored as 99 against a prediction of 100.
        mb.enc[c.x + c.y * ENC] = (uint8_t)(100 + c.value);
        alignas(16) int16_t c8[64];
        d.sub8x8_dct8(c8, mb.enc, mb.dec);
        for (int v = 0; v < 8; v++)
            for (int u = 0; u < 8; u++)
                EXPECT_EQ(c8[8 * u + v], c.expect[v][u]) << "impulse " << c.value << " at " << c.x << "," << c.y
                                                         << ": u " << u << " v " << v;
    }
}

TEST(DctForward, ChromaDcIsThe2x2HadamardOfBlockSums)
{
    ovra_dct_functions_t d = portable_dct();
    std::mt19937 rng(4);
    Mb mb;
    for (int t = 0; t < 50; t++)
    {
        fill_random(mb, rng);
        alignas(16) int16_t dc[4], c[4][16];
        // The DC kernel and the full transform see the same samples, so the block sums can be read
        // from the first coefficient of each 4x4 block. Blocks are in raster order: c[1] is to the
        // right of c[0], and c[2] is below it.
        d.sub8x8_dct_dc(dc, mb.enc, mb.dec);
        d.sub8x8_dct(c, mb.enc, mb.dec);
        /* the block sums are the DC coefficients of the 4x4 transform */
        int b0 = c[0][0], b1 = c[1][0], b2 = c[2][0], b3 = c[3][0];
        EXPECT_EQ(dc[0], b0 + b1 + b2 + b3);
        EXPECT_EQ(dc[1], b0 + b1 - b2 - b3); /* vertical: top minus bottom */
        EXPECT_EQ(dc[2], b0 - b1 + b2 - b3); /* horizontal: left minus right */
        EXPECT_EQ(dc[3], b0 - b1 - b2 + b3);
    }
}

TEST(DctForward, LumaDcIsTheHalvedHadamard)
{
    ovra_dct_functions_t d = portable_dct();
    std::mt19937 rng(8);
    for (int t = 0; t < 300; t++)
    {
        alignas(16) int16_t v[16];
        int x[4][4];
        for (int k = 0; k < 16; k++)
        {
            // 4080 is the largest DC a 4x4 block can produce, and random values up to it exercise
            // the range. The later rounds stay within 20.
            int lim = t < 100 ? 4080 : 20;
            v[k] = (int16_t)((int)(rng() % (2 * lim + 1)) - lim);
            if (t == 0)
                v[k] = 4080;
            // Alternating columns match the last row of H, so all the energy lands in coefficient
            // (0, 3). The sum is 16 * 4080 = 65280, and halving brings it to 32640, which just
            // fits in 16 bits. The all-4080 round does the same for the DC.
            if (t == 1)
                v[k] = (int16_t)(k & 1 ? -4080 : 4080);
            // Input is in block raster order, but the result is read back through at4, so the
            // kernel transposes as well as transforms. It works in place, which is why x is filled
            // before the call.
            x[k / 4][k % 4] = v[k]; /* raster order of the blocks: row by, column bx */
        }
        d.dct4x4dc(v);
        int f[4][4];
        std_luma_dc(x, f);
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                ASSERT_EQ(v[at4(i, j)], (f[i][j] + 1) >> 1) << t;
    }
    /* stated values */
    alignas(16) int16_t v[16];
    for (auto &e : v)
        e = 1;
    d.dct4x4dc(v);
    // The sum of sixteen ones is 16, and (16 + 1) >> 1 = 8.
    EXPECT_EQ(v[0], 8);
    for (int k = 1; k < 16; k++)
        EXPECT_EQ(v[k], 0);
    for (int s : {1, -1})
    {
        memset(v, 0, sizeof(v));
        v[0] = (int16_t)s;
        d.dct4x4dc(v);
        // A single entry of s puts s at every position before halving: (1 + 1) >> 1 = 1, but (-1 +
        // 1) >> 1 = 0. A kernel rounding away from zero would give -1 for the second.
        for (int k = 0; k < 16; k++)
            EXPECT_EQ(v[k], s > 0 ? 1 : 0); /* halves round upwards */
    }
}

/* ---- inverse transforms and scaling against the standard --------------- */

TEST(DctInverse, Add4x4MatchesTheStandard)
{
    ovra_dct_functions_t d = portable_dct();
    std::mt19937 rng(2);
    for (int t = 0; t < 500; t++)
    {
        Mb mb;
        fill_random(mb, rng);
        // The kernel adds into dec in place, so the prediction has to be saved before the call.
        uint8_t pred[4][4];
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                pred[i][j] = mb.dec[j + i * DEC];
        int c[4][4];
        alignas(16) int16_t dct[16];
        /* the 16-bit range the standard sets for conforming streams */
        int lim = t % 3 == 0 ? 2600 : t % 3 == 1 ? 300 : 40;
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
            {
                // Round 0 sets all coefficients to +2600. A pass can grow a value by up to 3.5
                // times, and 2600 * 3.5 * 3.5 = 31850, so even with the rounding 32 the sums stay
                // within 16 bits. Round 1 does the same with -300.
                c[i][j] = t == 0 ? lim : t == 1 ? -lim : (int)(rng() % (2 * lim + 1)) - lim;
                dct[at4(i, j)] = (int16_t)c[i][j];
            }
        alignas(16) int16_t keep[16];
        // The 4x4 inverse must leave its coefficients alone. The composite test depends on this
        // when it passes the same c16 to two kernels without a copy.
        memcpy(keep, dct, sizeof(dct));
        d.add4x4_idct(mb.dec, dct);
        int r[4][4];
        std_idct4(c, r);
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                ASSERT_EQ(mb.dec[j + i * DEC], ovra_clip3(pred[i][j] + r[i][j], 0, 255)) << t;
        EXPECT_EQ(memcmp(keep, dct, sizeof(dct)), 0) << "coefficients changed";
    }
}

TEST(DctInverse, Add8x8MatchesTheStandard)
{
    ovra_dct_functions_t d = portable_dct();
    std::mt19937 rng(3);
    for (int t = 0; t < 300; t++)
    {
        Mb mb;
        fill_random(mb, rng);
        uint8_t pred[8][8];
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 8; j++)
                pred[i][j] = mb.dec[j + i * DEC];
        int c[8][8];
        alignas(16) int16_t dct[64];
        // An 8-point pass can grow a value by up to 7.375 times, so 550 reaches about 29900 after
        // two passes and stays within 16 bits. This is why the limit is so much lower than the
        // 2600 of the 4x4 test.
        int lim = t % 3 == 0 ? 550 : t % 3 == 1 ? 120 : 20;
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 8; j++)
            {
                c[i][j] = t == 0 ? lim : t == 1 ? -lim : (int)(rng() % (2 * lim + 1)) - lim;
                dct[at8(i, j)] = (int16_t)c[i][j];
            }
        d.add8x8_idct8(mb.dec, dct);
        int r[8][8];
        std_idct8(c, r);
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 8; j++)
                ASSERT_EQ(mb.dec[j + i * DEC], ovra_clip3(pred[i][j] + r[i][j], 0, 255)) << t;
    }
}

/* Dequantisation of 4x4 and 8x8 blocks and of the luma DC against the
 * standard's scaling, for every QP, with a weight matrix that is not
 * symmetric so that a transposed layout shows. */
TEST(DctInverse, DequantisationMatchesTheStandardScaling)
{
    ovra_quant_functions_t q;
    // A zeroed encoder is enough for the init call, and the kernels used below take their tables
    // as arguments.
    ovra_encoder_t *h = (ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t));
    ovra_quant_init(h, 0, &q);
    std::mt19937 rng(6);
    int w4[4][4], w8[8][8];
    for (auto &r : w4)
        for (int &v : r)
            v = 4 + (int)(rng() % 60);
    w4[0][0] = 16; /* keeps the scaled luma DC within 16 bits */
    for (auto &r : w8)
        for (int &v : r)
            v = 4 + (int)(rng() % 60);
    alignas(16) int mf4[6][16], mf8[6][64];
    // One table for each value of qp % 6, holding weight times norm in the transposed layout. The
    // kernels receive all six together with the full QP.
    for (int m = 0; m < 6; m++)
    {
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                mf4[m][at4(i, j)] = w4[i][j] * norm_adjust4(m, i, j);
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 8; j++)
                mf8[m][at8(i, j)] = w8[i][j] * norm_adjust8(m, i, j);
    }
    for (int qp = 0; qp <= 51; qp++)
        for (int t = 0; t < 4; t++)
        {
            int c4[4][4], c8[8][8];
            alignas(16) int16_t d4[16], d8[64], dc[16];
            /* levels small enough that scaled values stay within 16 bits */
            int lim = 16 >> (qp / 12);
            // The inner assignment stores the level in the plain matrix and the outer one in the
            // kernel layout, so both start from the same draw. The kernels overwrite d4 and d8,
            // and the originals are needed for the comparison.
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    d4[at4(i, j)] = (int16_t)(c4[i][j] = (int)(rng() % (2 * lim + 1)) - lim);
            for (int i = 0; i < 8; i++)
                for (int j = 0; j < 8; j++)
                    d8[at8(i, j)] = (int16_t)(c8[i][j] = (int)(rng() % (2 * lim + 1)) - lim);
            q.dequant_4x4(d4, mf4, qp);
            q.dequant_8x8(d8, mf8, qp);
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    ASSERT_EQ(d4[at4(i, j)], std_scale4(c4[i][j], w4[i][j] * norm_adjust4(qp % 6, i, j), qp))
                        << "qp " << qp;
            for (int i = 0; i < 8; i++)
                for (int j = 0; j < 8; j++)
                    ASSERT_EQ(d8[at8(i, j)], std_scale8(c8[i][j], w8[i][j] * norm_adjust8(qp % 6, i, j), qp))
                        << "qp " << qp;

            /* luma DC: the inverse Hadamard, then the position-0 scale */
            int c[4][4], f[4][4];
            // The inverse DC transform sums sixteen inputs before scaling, so they must be smaller
            // than the levels above: -4 to 4 below QP 36, and -1 to 1 from there on.
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    dc[at4(i, j)] = (int16_t)(c[i][j] = qp >= 36 ? (int)(rng() % 3) - 1 : (int)(rng() % 9) - 4);
            ovra_dct_functions_t d = portable_dct();
            // Transform first, then scale. Below QP 36 the scaling rounds, and doing it on the
            // inputs would round sixteen values separately instead of each final sum once.
            d.idct4x4dc(dc);
            q.dequant_4x4_dc(dc, mf4, qp);
            std_luma_dc(c, f);
            // The input went in through at4, but the output is in block raster order. This is the
            // order add16x16_idct_dc expects, so the DC values can be passed on without
            // reordering.
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    /* dcY at row i, column j of the 4x4 blocks: raster entry 4i + j */
                    ASSERT_EQ(dc[4 * i + j], std_scale8(f[i][j], w4[0][0] * norm_adjust4(qp % 6, 0, 0), qp))
                        << "qp " << qp;
        }
    free(h);
}

/* Forward transform, quantisation, dequantisation and the standard's
 * inverse reconstruct the residual at fine quantisation.  The multipliers
 * are those of flat matrices with rounding to nearest. */
TEST(DctInverse, RoundTripReconstructsTheResidual)
{
    ovra_dct_functions_t d = portable_dct();
    ovra_quant_functions_t q;
    ovra_encoder_t *h = (ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t));
    ovra_quant_init(h, 0, &q);
    // The init call was the last use of h; the kernels in q are called without it for the rest of
    // the test.
    free(h);
    // The classes are both even, one odd, both odd, so columns 1 and 2 are swapped relative to
    // norm4. The quant8 columns do follow norm8.
    const int quant4[6][3] = {{13107, 8066, 5243}, {11916, 7490, 4660}, {10082, 6554, 4194},
                              {9362, 5825, 3647},  {8192, 5243, 3355}, {7282, 4559, 2893}};
    const int quant8[6][6] = {{13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
                              {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
                              {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};
    std::mt19937 rng(12);
    // QP 0 to 6 covers each row of the tables once and then the first step to qp / 6 = 1, where
    // the multipliers halve.
    for (int qp = 0; qp <= 6; qp++)
    {
        int m6 = qp % 6, k = qp / 6;
        alignas(16) uint16_t mf4[16], bias4[16], mf8[64], bias8[64];
        alignas(16) int dq4[6][16], dq8[6][64];
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
            {
                /* quant classes: both even, one odd, both odd */
                int cls = (i & 1) + (j & 1);
                int m = quant4[m6][cls];
                // For 4x4 the multiplier is doubled at QP 0 to 5 and plain at QP 6: 13107 becomes
                // 26214 and then 13107 again. The loop stays below k = 2, so the rounded right
                // shift is not taken.
                mf4[at4(i, j)] = (uint16_t)(k < 2 ? m << (1 - k) : (m + (1 << (k - 2))) >> (k - 1));
                // Bias times multiplier comes to at most 32768, half of 65536, and this gives the
                // rounding to nearest. For a multiplier of 13107 the bias is 2, and their product
                // is 26214.
                bias4[at4(i, j)] = (uint16_t)(32768 / mf4[at4(i, j)]);
                // 16 is the weight of a flat matrix, so each table entry is 16 times the norm.
                for (int mm = 0; mm < 6; mm++)
                    dq4[mm][at4(i, j)] = 16 * norm_adjust4(mm, i, j);
            }
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 8; j++)
            {
                int cls = 0;
                // The class is found by looking the norm up in row 0, which works because its six
                // values differ. Position (0, 0) gives 20 and class 0.
                for (int c = 0; c < 6; c++)
                    if (norm_adjust8(0, i, j) == norm8[0][c])
                        cls = c;
                int m = quant8[m6][cls];
                // The 8x8 multipliers are not doubled: QP 0 to 5 use them as they stand, and QP 6
                // halves them with rounding, 13107 becoming 6554.
                mf8[at8(i, j)] = (uint16_t)(qp < 6 ? m : (m + (1 << (k - 1))) >> k);
                bias8[at8(i, j)] = (uint16_t)(32768 / mf8[at8(i, j)]);
                for (int mm = 0; mm < 6; mm++)
                    dq8[mm][at8(i, j)] = 16 * norm_adjust8(mm, i, j);
            }
        for (int t = 0; t < 40; t++)
        {
            Mb mb;
            // Odd rounds use unrelated buffers and large residuals. Even rounds keep the
            // difference within 20, where the rounding of small coefficients matters most.
            fill_random(mb, rng, t & 1 ? 256 : 40);
            alignas(16) int16_t c4[16], c8[64];
            d.sub4x4_dct(c4, mb.enc, mb.dec);
            q.quant_4x4(c4, mf4, bias4);
            q.dequant_4x4(c4, dq4, qp);
            int cc4[4][4], r4[4][4];
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    cc4[i][j] = c4[at4(i, j)];
            // The reference inverse writes to its own matrix, so mb.dec still holds the prediction
            // for the 8x8 half of the round.
            std_idct4(cc4, r4);
            // The sum is compared without clipping to 8 bits. A reconstruction slightly below 0 or
            // above 255 counts with its full error, and 2 is the largest error accepted.
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    ASSERT_LE(abs(mb.dec[j + i * DEC] + r4[i][j] - mb.enc[j + i * ENC]), 2) << "4x4 qp " << qp;

            d.sub8x8_dct8(c8, mb.enc, mb.dec);
            q.quant_8x8(c8, mf8, bias8);
            q.dequant_8x8(c8, dq8, qp);
            int cc8[8][8], r8[8][8];
            for (int i = 0; i < 8; i++)
                for (int j = 0; j < 8; j++)
                    cc8[i][j] = c8[at8(i, j)];
            std_idct8(cc8, r8);
            for (int i = 0; i < 8; i++)
                for (int j = 0; j < 8; j++)
                    ASSERT_LE(abs(mb.dec[j + i * DEC] + r8[i][j] - mb.enc[j + i * ENC]), 2) << "8x8 qp " << qp;
        }
    }
}

TEST(DctInverse, DcOnlyReconstruction)
{
    ovra_dct_functions_t d = portable_dct();
    // Each output is pred + ((dc + 32) >> 6), clipped to 8 bits. A DC of 31 adds 0 and 32 adds 1;
    // -32 adds 0 and -33 adds -1. The last row is the largest DC for which adding 32 stays within
    // 16 bits, since 32735 + 32 = 32767.
    const struct
    {
        int dc, pred, out;
    } cases[] = {
        {31, 100, 100}, {32, 100, 101}, {-32, 100, 100}, {-33, 100, 99}, {64, 100, 101},
        {96, 100, 102}, {96, 254, 255}, {-33, 0, 0},     {-96, 1, 0},    {32767 - 32, 0, 255},
    };
    for (const auto &c : cases)
    {
        Mb mb;
        alignas(16) int16_t c4[16] = {}, c8[64] = {}, dc4[4], dc16[16];
        /* add4x4_idct with only a DC */
        memset(mb.dec, c.pred, sizeof(mb.dec));
        c4[0] = (int16_t)c.dc;
        d.add4x4_idct(mb.dec, c4);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                ASSERT_EQ(mb.dec[x + y * DEC], c.out) << "add4x4_idct dc " << c.dc;
        // The first sample to the right of the block must keep its prediction.
        EXPECT_EQ(mb.dec[4], c.pred);
        /* add8x8_idct8 with only a DC */
        if (c.dc < 16000)
        {
            memset(mb.dec, c.pred, sizeof(mb.dec));
            c8[0] = (int16_t)c.dc;
            d.add8x8_idct8(mb.dec, c8);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    ASSERT_EQ(mb.dec[x + y * DEC], c.out) << "add8x8_idct8 dc " << c.dc;
        }
        /* the DC-only kernels on every block */
        memset(mb.dec, c.pred, sizeof(mb.dec));
        // All blocks get the same DC, so this checks the arithmetic and not which entry goes to
        // which block. DcEntriesGoToRasterBlocks covers the placement.
        for (auto &v : dc4)
            v = (int16_t)c.dc;
        d.add8x8_idct_dc(mb.dec, dc4);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(mb.dec[x + y * DEC], c.out) << "add8x8_idct_dc dc " << c.dc;
        memset(mb.dec, c.pred, sizeof(mb.dec));
        for (auto &v : dc16)
            v = (int16_t)c.dc;
        d.add16x16_idct_dc(mb.dec, dc16);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                ASSERT_EQ(mb.dec[x + y * DEC], c.out) << "add16x16_idct_dc dc " << c.dc;
    }
}

TEST(DctInverse, DcEntriesGoToRasterBlocks)
{
    ovra_dct_functions_t d = portable_dct();
    // One entry at a time is non-zero, which shows where it lands. The order is plain raster over
    // the 4x4 blocks, unlike the coefficient arrays of sub16x16_dct, which go quadrant by
    // quadrant: entry 4 is the first block of the second row here, but the first block of the
    // top-right quadrant there.
    for (int e = 0; e < 16; e++)
    {
        Mb mb;
        memset(mb.dec, 50, sizeof(mb.dec));
        alignas(16) int16_t dc[16] = {};
        dc[e] = 640; /* +10 */
        d.add16x16_idct_dc(mb.dec, dc);
        /* entry 4 * by + bx is the block at column bx, row by */
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                ASSERT_EQ(mb.dec[x + y * DEC], x / 4 == e % 4 && y / 4 == e / 4 ? 60 : 50) << "entry " << e;
    }
    for (int e = 0; e < 4; e++)
    {
        Mb mb;
        memset(mb.dec, 50, sizeof(mb.dec));
        alignas(16) int16_t dc[4] = {};
        // (-640 + 32) >> 6 rounds -9.5 down to -10, so 50 becomes 40. The positive case rounds
        // 10.5 down to 10.
        dc[e] = -640;
        d.add8x8_idct_dc(mb.dec, dc);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(mb.dec[x + y * DEC], x / 4 == e % 2 && y / 4 == e / 2 ? 40 : 50) << "entry " << e;
    }
}

TEST(DctInverse, LumaDcInverseStatedValues)
{
    ovra_dct_functions_t d = portable_dct();
    alignas(16) int16_t v[16] = {};
    // The inverse does not halve, in contrast to dct4x4dc: an input DC of 1 comes out as 1 in all
    // sixteen blocks.
    v[0] = 1;
    d.idct4x4dc(v);
    for (int k = 0; k < 16; k++)
        EXPECT_EQ(v[k], 1);
    /* horizontal frequency 1: + in the left two block columns, - in the right two */
    memset(v, 0, sizeof(v));
    // Entry 4 is at4(0, 1), the first horizontal frequency. Its pattern is row 1 of H, +1 +1 -1 -1
    // across the block columns, and the output is read in raster order.
    v[4] = 1;
    d.idct4x4dc(v);
    for (int k = 0; k < 16; k++)
        EXPECT_EQ(v[k], k % 4 < 2 ? 1 : -1) << k;
}

TEST(DctInverse, EqualSourceAndPredictionLeaveTheBlock)
{
    ovra_dct_functions_t d = portable_dct();
    std::mt19937 rng(7);
    Mb mb;
    for (auto &v : mb.enc)
        v = (uint8_t)rng();
    for (int y = 0; y < 16; y++)
        memcpy(mb.dec + y * DEC, mb.enc + y * ENC, 16);
    Mb before = mb;
    alignas(16) int16_t c16[16][16], c8[4][64];
    // A zero residual gives zero coefficients, and (0 + 32) >> 6 adds nothing. dec is therefore
    // unchanged after the first pair of calls, and the 8x8 pair can run on the same buffers.
    d.sub16x16_dct(c16, mb.enc, mb.dec);
    d.add16x16_idct(mb.dec, c16);
    d.sub16x16_dct8(c8, mb.enc, mb.dec);
    d.add16x16_idct8(mb.dec, c8);
    EXPECT_EQ(memcmp(mb.dec, before.dec, sizeof(mb.dec)), 0);
}

/* ---- composite orders -------------------------------------------------- */

TEST(DctComposite, BlocksFollowTheDocumentedOrder)
{
    ovra_dct_functions_t d = portable_dct();
    std::mt19937 rng(10);
    Mb mb;
    fill_random(mb, rng);
    alignas(16) int16_t one[16], c8[4][16], c16[16][16], e8[64], e16[4][64];

    /* 8x8 of 4x4 blocks in raster order; 16x16 by quadrant, then raster */
    d.sub8x8_dct(c8, mb.enc, mb.dec);
    d.sub16x16_dct(c16, mb.enc, mb.dec);
    for (int k = 0; k < 4; k++)
    {
        int bx = k % 2, by = k / 2;
        d.sub4x4_dct(one, mb.enc + 4 * bx + 4 * by * ENC, mb.dec + 4 * bx + 4 * by * DEC);
        EXPECT_EQ(memcmp(one, c8[k], sizeof(one)), 0) << "sub8x8_dct block " << k;
    }
    for (int idx = 0; idx < 16; idx++)
    {
        // The upper two bits of the index choose the quadrant and the lower two the block within
        // it. Index 6 has q = 1 and k = 2, which is column 8, row 4.
        int q = idx / 4, k = idx % 4;
        int x = 8 * (q % 2) + 4 * (k % 2), y = 8 * (q / 2) + 4 * (k / 2);
        d.sub4x4_dct(one, mb.enc + x + y * ENC, mb.dec + x + y * DEC);
        EXPECT_EQ(memcmp(one, c16[idx], sizeof(one)), 0) << "sub16x16_dct block " << idx;
    }
    d.sub16x16_dct8(e16, mb.enc, mb.dec);
    for (int q = 0; q < 4; q++)
    {
        d.sub8x8_dct8(e8, mb.enc + 8 * (q % 2) + 8 * (q / 2) * ENC, mb.dec + 8 * (q % 2) + 8 * (q / 2) * DEC);
        EXPECT_EQ(memcmp(e8, e16[q], sizeof(e8)), 0) << "sub16x16_dct8 quadrant " << q;
    }

    /* the inverse composites put each array back where it came from */
    for (int q = 0; q < 16; q++)
        for (int i = 0; i < 16; i++)
            c16[q][i] = (int16_t)((int)(rng() % 401) - 200);
    // One copy goes through the composite kernel and the other through single-block calls.
    // Comparing the complete dec arrays also catches a composite that writes outside its area.
    Mb a = mb, b = mb;
    d.add16x16_idct(a.dec, c16);
    for (int idx = 0; idx < 16; idx++)
    {
        int q = idx / 4, k = idx % 4;
        int x = 8 * (q % 2) + 4 * (k % 2), y = 8 * (q / 2) + 4 * (k / 2);
        d.add4x4_idct(b.dec + x + y * DEC, c16[idx]);
    }
    EXPECT_EQ(memcmp(a.dec, b.dec, sizeof(a.dec)), 0) << "add16x16_idct";
    a = mb, b = mb;
    // The 8x8 composite takes the first four arrays of c16, which are still intact after the 16x16
    // run.
    d.add8x8_idct(a.dec, c16);
    for (int k = 0; k < 4; k++)
        d.add4x4_idct(b.dec + 4 * (k % 2) + 4 * (k / 2) * DEC, c16[k]);
    EXPECT_EQ(memcmp(a.dec, b.dec, sizeof(a.dec)), 0) << "add8x8_idct";
    for (int q = 0; q < 4; q++)
        for (int i = 0; i < 64; i++)
            e16[q][i] = (int16_t)((int)(rng() % 101) - 50);
    // The 8x8 inverse may use its coefficient array as scratch space, so the single-block calls
    // need their own copy, taken before the composite runs. The 4x4 part above can do without.
    alignas(16) int16_t copy[4][64];
    memcpy(copy, e16, sizeof(copy));
    a = mb, b = mb;
    d.add16x16_idct8(a.dec, e16);
    for (int q = 0; q < 4; q++)
        d.add8x8_idct8(b.dec + 8 * (q % 2) + 8 * (q / 2) * DEC, copy[q]);
    EXPECT_EQ(memcmp(a.dec, b.dec, sizeof(a.dec)), 0) << "add16x16_idct8";
}

/* ---- scans ------------------------------------------------------------- */

TEST(Scan, OrdersArePermutationsWithTheStatedPositions)
{
    for (int f = 0; f < 2; f++)
    {
        int seen4 = 0;
        uint64_t seen8 = 0;
        // Each entry sets the bit of its position. All sixteen bits, or all 64 below, can be set
        // only if no position repeats, so the masks prove the table is a permutation.
        for (int i = 0; i < 16; i++)
            seen4 |= 1 << ovra_scan_order_4x4[f][i];
        for (int i = 0; i < 64; i++)
            seen8 |= 1ull << ovra_scan_order_8x8[f][i];
        EXPECT_EQ(seen4, 0xffff);
        EXPECT_EQ(seen8, ~0ull);
    }
    // Looks up where a coefficient sits in the scan, or returns -1, which no expected value
    // matches.
    auto pos4 = [](int f, int e) {
        for (int i = 0; i < 16; i++)
            if (ovra_scan_order_4x4[f][i] == e)
                return i;
        return -1;
    };
    auto pos8 = [](int f, int e) {
        for (int i = 0; i < 64; i++)
            if (ovra_scan_order_8x8[f][i] == e)
                return i;
        return -1;
    };
    // Each row gives the block size, a storage index and its scan position in the frame and field
    // orders. Index 4 in a 4x4 block is the first horizontal frequency: second in the frame scan
    // but third in the field scan, which favours the vertical direction.
    const struct
    {
        int n, index, frame, field;
    } cases[] = {
        {4, 0, 0, 0}, {4, 4, 1, 2}, {4, 1, 2, 1}, {4, 15, 15, 15}, {8, 0, 0, 0}, {8, 8, 1, 3}, {8, 1, 2, 1}, {8, 63, 63, 63},
    };
    for (const auto &c : cases)
    {
        EXPECT_EQ(c.n == 4 ? pos4(0, c.index) : pos8(0, c.index), c.frame) << c.n << " " << c.index;
        EXPECT_EQ(c.n == 4 ? pos4(1, c.index) : pos8(1, c.index), c.field) << c.n << " " << c.index;
    }
    /* the stated beginnings, in the transposed layout */
    const uint8_t frame4[6] = {0, 4, 1, 2, 5, 8}, field4[6] = {0, 1, 4, 2, 3, 5};
    EXPECT_EQ(memcmp(ovra_scan_order_4x4[0], frame4, 6), 0);
    EXPECT_EQ(memcmp(ovra_scan_order_4x4[1], field4, 6), 0);
    /* the 4x4 field order counted over sample positions row by row */
    const int field_raster[16] = {0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    for (int i = 0; i < 16; i++)
    {
        int e = ovra_scan_order_4x4[1][i];
        // Converts storage index 4x + y to the raster index 4y + x. The second field entry is 1,
        // that is x = 0 and y = 1, and becomes 4.
        EXPECT_EQ((e % 4) * 4 + e / 4, field_raster[i]) << i;
    }
}

TEST(Scan, FrameOrdersAreTheZigZag)
{
    /* walk the anti-diagonals of an n x n matrix, alternating direction,
     * starting rightwards; entry is 4x + y (8x + y) for column x, row y */
    for (int n : {4, 8})
    {
        std::vector<int> zz;
        for (int s = 0; s < 2 * n - 1; s++)
            for (int k = 0; k <= s; k++)
            {
                // s is the diagonal x + y. Odd diagonals start at the right and go down to the
                // left, even ones go up to the right. For s = 1 this gives entries 4 and 1, and
                // for s = 2 entries 2, 5 and 8 in the 4x4 case. Points outside the matrix are
                // dropped, which cuts the later diagonals short.
                int x = s & 1 ? s - k : k, y = s - x;
                if (x < n && y < n)
                    zz.push_back(n * x + y);
            }
        ASSERT_EQ((int)zz.size(), n * n);
        for (int i = 0; i < n * n; i++)
            EXPECT_EQ(n == 4 ? ovra_scan_order_4x4[0][i] : ovra_scan_order_8x8[0][i], zz[i]) << n << " " << i;
    }
}

TEST(Scan, WeightsInScanOrder)
{
    ovra_dct_init_zigzag_weights();
    ovra_dct_init_zigzag_weights(); /* every call writes the same values */
    // The 4x4 weights have three values: 800 when both frequencies are even, 320 when one is odd
    // and 128 when both are. The fifth frame entry is position (1, 1), hence 128.
    const int frame4[16] = {800, 320, 320, 800, 128, 800, 320, 320, 320, 320, 128, 800, 128, 320, 320, 128};
    const int field4[16] = {800, 320, 320, 800, 320, 128, 320, 128, 800, 320, 800, 320, 320, 128, 320, 128};
    for (int i = 0; i < 16; i++)
    {
        EXPECT_EQ(ovra_scan_weights_4x4[0][i], frame4[i]) << i;
        EXPECT_EQ(ovra_scan_weights_4x4[1][i], field4[i]) << i;
    }
    // The value 201 is the rounded-down 227 * 227 / 256, for both frequencies equal to 1.
    const int frame8[6] = {256, 227, 227, 410, 201, 410}, field8[6] = {256, 227, 410, 227, 201, 227};
    for (int i = 0; i < 6; i++)
    {
        EXPECT_EQ(ovra_scan_weights_8x8[0][i], frame8[i]) << i;
        EXPECT_EQ(ovra_scan_weights_8x8[1][i], field8[i]) << i;
    }
    /* the position weights are 12800 / (n[u] n[v]) for the 4x4 basis norms
     * and floor(a[u] a[v] / 256) for the 8x8 */
    const int n4[4] = {4, 10, 4, 10}, a8[8] = {256, 227, 410, 227, 256, 227, 410, 227};
    for (int u = 0; u < 4; u++)
        for (int v = 0; v < 4; v++)
            EXPECT_EQ(ovra_coef_weights_4x4[4 * u + v], 12800 / (n4[u] * n4[v]));
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++)
            EXPECT_EQ(ovra_coef_weights_8x8[8 * u + v], a8[u] * a8[v] / 256);
    // The scan tables are the position weights read through the scan order, so a change to an
    // order must reach them as well. With the first six entries stated above, this covers all 64.
    for (int f = 0; f < 2; f++)
        for (int i = 0; i < 64; i++)
            EXPECT_EQ(ovra_scan_weights_8x8[f][i], ovra_coef_weights_8x8[ovra_scan_order_8x8[f][i]]);
}

TEST(Scan, KernelsFollowTheOrders)
{
    std::mt19937 rng(13);
    for (int f = 0; f < 2; f++)
    {
        ovra_zigzag_functions_t z = portable_zigzag(f);
        alignas(16) int16_t c4[16], c8[64], l4[16], l8[64];
        for (auto &v : c4)
            v = (int16_t)rng();
        for (auto &v : c8)
            v = (int16_t)rng();
        z.scan_4x4(l4, c4);
        z.scan_8x8(l8, c8);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(l4[i], c4[ovra_scan_order_4x4[f][i]]);
        for (int i = 0; i < 64; i++)
            EXPECT_EQ(l8[i], c8[ovra_scan_order_8x8[f][i]]);

        /* lossless: the residual in the transposed layout, then scanned */
        Mb mb;
        fill_random(mb, rng);
        Mb before = mb;
        alignas(16) int16_t res4[16], res8[64], s4[16], s8[64];
        // Builds the residual that the lossless kernels compute internally, with x as the slow
        // index. The 4x4 residual is the top-left corner of the 8x8 one, since both start at the
        // same sample.
        for (int x = 0; x < 8; x++)
            for (int y = 0; y < 8; y++)
            {
                res8[8 * x + y] = (int16_t)(mb.enc[x + y * ENC] - mb.dec[x + y * DEC]);
                if (x < 4 && y < 4)
                    res4[4 * x + y] = res8[8 * x + y];
            }
        z.scan_4x4(s4, res4);
        z.scan_8x8(s8, res8);
        // The return value tells whether any level is non-zero; independent random buffers give a
        // non-zero block here.
        EXPECT_EQ(z.sub_4x4(l4, mb.enc, mb.dec), 1);
        EXPECT_EQ(memcmp(l4, s4, sizeof(l4)), 0);
        // sub_4x4 has already copied the source into dec. Without restoring it, the top-left 4x4
        // corner would have a zero residual and the 8x8 result would not match s8.
        mb = before;
        EXPECT_EQ(z.sub_8x8(l8, mb.enc, mb.dec), 1);
        EXPECT_EQ(memcmp(l8, s8, sizeof(l8)), 0);
        /* the source is copied in as the reconstruction, and nothing else */
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 32; x++)
                ASSERT_EQ(mb.dec[x + y * DEC], x < 8 && y < 8 ? mb.enc[x + y * ENC] : before.dec[x + y * DEC]);
        mb = before;
        int16_t dc = 0;
        // The difference at scan position 0 goes to dc and its place in the list is cleared. The
        // other fifteen levels, 30 bytes, are as in the ordinary scan.
        z.sub_4x4ac(l4, mb.enc, mb.dec, &dc);
        EXPECT_EQ(dc, s4[0]);
        EXPECT_EQ(l4[0], 0);
        EXPECT_EQ(memcmp(l4 + 1, s4 + 1, 30), 0);
    }
}

TEST(Scan, LosslessResults)
{
    for (int f = 0; f < 2; f++)
    {
        ovra_zigzag_functions_t z = portable_zigzag(f);
        Mb mb;
        alignas(16) int16_t l4[16], l8[64];
        int16_t dc = 0;
        memset(mb.enc, 90, sizeof(mb.enc));
        memset(mb.dec, 90, sizeof(mb.dec));
        EXPECT_EQ(z.sub_4x4(l4, mb.enc, mb.dec), 0);
        for (int v : l4)
            EXPECT_EQ(v, 0);
        EXPECT_EQ(z.sub_8x8(l8, mb.enc, mb.dec), 0);

        /* only the top-left sample differs: AC empty, the difference in dc */
        mb.enc[0] = 95;
        // The return value covers the AC levels alone. It is 0 here although dc is 5, so a caller
        // has to look at dc separately.
        EXPECT_EQ(z.sub_4x4ac(l4, mb.enc, mb.dec, &dc), 0);
        EXPECT_EQ(dc, 5);
        for (int v : l4)
            EXPECT_EQ(v, 0);
        EXPECT_EQ(mb.dec[0], 95);
        /* any other sample makes it non-zero */
        mb.enc[0] = 90;
        mb.enc[2 + ENC] = 80;
        // The previous call wrote 95 into this sample. It has to go back to 90, or dc would come
        // out as -5 instead of 0.
        mb.dec[0] = 90;
        EXPECT_EQ(z.sub_4x4ac(l4, mb.enc, mb.dec, &dc), 1);
        EXPECT_EQ(dc, 0);
        /* 8x8: only the sample at scan position 63 */
        memset(mb.dec, 90, sizeof(mb.dec));
        memset(mb.enc, 90, sizeof(mb.enc));
        // Column 7, row 7 is entry 63, which is last in both scan orders. A kernel that stopped
        // its non-zero test early would return 0.
        mb.enc[7 + 7 * ENC] = 91;
        EXPECT_EQ(z.sub_8x8(l8, mb.enc, mb.dec), 1);
        EXPECT_EQ(l8[63], 1);
    }
}

TEST(Scan, CavlcInterleave)
{
    ovra_zigzag_functions_t z = portable_zigzag(0);
    // 256, -256 and -32768 have a low byte of zero, so a non-zero test that narrowed the levels to
    // 8 bits would miss them.
    for (int value : {1, 256, -256, -32768})
    {
        alignas(16) int16_t level[64] = {}, lists[4][16];
        uint8_t nnz[16];
        memset(nnz, 0x77, sizeof(nnz));
        // Lists take every fourth level: index 6 goes to list 6 % 4 = 2 at position 6 / 4 = 1.
        level[6] = (int16_t)value;
        z.interleave_8x8_cavlc(lists, level, nnz);
        for (int i = 0; i < 4; i++)
            for (int k = 0; k < 16; k++)
                EXPECT_EQ(lists[i][k], i == 2 && k == 1 ? value : 0);
        // The four flags form a 2x2 group in rows 8 bytes apart, at 0, 1, 8 and 9, and list 2
        // belongs to entry 8. Empty lists must write 0 over the 0x77 filler, while the neighbours
        // keep it.
        EXPECT_EQ(nnz[0], 0);
        EXPECT_EQ(nnz[1], 0);
        EXPECT_EQ(nnz[8], 1) << value;
        EXPECT_EQ(nnz[9], 0);
        for (int i : {2, 3, 7, 10, 15})
            EXPECT_EQ(nnz[i], 0x77);
    }
}

TEST(Scan, TableSetup)
{
    ovra_zigzag_functions_t z = portable_zigzag(0);
    EXPECT_STREQ(ovra_kernel_name((void *)z.scan_8x8), "zigzag_scan_8x8_frame");
    EXPECT_STREQ(ovra_kernel_name((void *)z.scan_4x4), "zigzag_scan_4x4_frame");
    EXPECT_STREQ(ovra_kernel_name((void *)z.sub_8x8), "zigzag_sub_8x8_frame");
    EXPECT_STREQ(ovra_kernel_name((void *)z.sub_4x4), "zigzag_sub_4x4_frame");
    EXPECT_STREQ(ovra_kernel_name((void *)z.sub_4x4ac), "zigzag_sub_4x4ac_frame");
    // Interleaving has one form for both scans, and the field table below must hold the same name.
    EXPECT_STREQ(ovra_kernel_name((void *)z.interleave_8x8_cavlc), "zigzag_interleave_8x8_cavlc");
    z = portable_zigzag(1);
    EXPECT_STREQ(ovra_kernel_name((void *)z.scan_8x8), "zigzag_scan_8x8_field");
    EXPECT_STREQ(ovra_kernel_name((void *)z.scan_4x4), "zigzag_scan_4x4_field");
    EXPECT_STREQ(ovra_kernel_name((void *)z.sub_8x8), "zigzag_sub_8x8_field");
    EXPECT_STREQ(ovra_kernel_name((void *)z.sub_4x4), "zigzag_sub_4x4_field");
    EXPECT_STREQ(ovra_kernel_name((void *)z.sub_4x4ac), "zigzag_sub_4x4ac_field");
    EXPECT_STREQ(ovra_kernel_name((void *)z.interleave_8x8_cavlc), "zigzag_interleave_8x8_cavlc");

    ovra_dct_functions_t d = portable_dct();
    EXPECT_STREQ(ovra_kernel_name((void *)d.sub4x4_dct), "sub4x4_dct");
    EXPECT_STREQ(ovra_kernel_name((void *)d.add16x16_idct8), "add16x16_idct8");
    EXPECT_STREQ(ovra_kernel_name((void *)d.idct4x4dc), "idct4x4dc");
    // Reads the struct as an array of pointers to catch a slot the init call left empty. This
    // holds as long as the struct has nothing but function pointers in it.
    void *const *slot = (void *const *)&d;
    for (size_t i = 0; i < sizeof(d) / sizeof(void *); i++)
        EXPECT_NE(slot[i], nullptr) << i;
}

/* ---- every CPU level against the portable forms ------------------------ */

namespace {

/* a block of the encode buffer at a column it can take, and the same
 * block in the decode buffer */
template <int N>
auto enc_dec(kcheck::Arena &a, kcheck::Gen &g, Access dec_access)
{
    // The column is a multiple of N within the 16-sample row: 0, 4, 8 or 12 for 4x4 and 0 or 8 for
    // 8x8. Narrow blocks are thus tried at offsets that are not 16-byte aligned, with the same
    // offset in both buffers.
    int col = N == 16 ? 0 : N * g.uniform(0, 16 / N - 1);
    uint8_t *enc = a.plane(N, N, ENC, Access::In, {.border_y = 1, .misalign = col});
    uint8_t *dec = a.plane(N, N, DEC, dec_access, {.border_y = 1, .misalign = col});
    g.pixels(enc, N, N, ENC);
    g.pixels(dec, N, N, DEC);
    return std::make_pair(enc, dec);
}

template <int N, int BLOCKS>
auto fdct_body()
{
    return [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        int16_t *c = a.array<int16_t>(N * N, Access::Out);
        auto [enc, dec] = enc_dec<N>(a, g, Access::In);
        // Single-block kernels take a flat coefficient pointer, and composites a pointer to arrays
        // of N * N / BLOCKS. A 16x16 body with 16 blocks has arrays of 16, and with 4 blocks
        // arrays of 64.
        if constexpr (BLOCKS == 1)
            call(c, enc, dec);
        else
            call((int16_t(*)[N * N / BLOCKS])c, enc, dec);
    };
}

/* lim keeps every intermediate of the inverse in 16 bits */
template <int N, int BLOCKS>
auto idct_body(int lim, bool b_scratch)
{
    return [=](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        int16_t *c = a.array<int16_t>(N * N, b_scratch ? Access::InOut : Access::In);
        auto [enc, dec] = enc_dec<N>(a, g, Access::InOut);
        (void)enc;
        g.coefs(c, N * N, lim);
        // Kernels that use the coefficients as scratch may leave different contents behind at
        // different CPU levels, so the array is released from comparison. The size is in bytes,
        // two for each coefficient, and the call comes after the array is filled.
        if (b_scratch)
            a.set_free(c, N * N * 2);
        if constexpr (BLOCKS == 1)
            call(dec, c);
        else
            call(dec, (int16_t(*)[N * N / BLOCKS])c);
    };
}

template <int N>
auto idct_dc_body()
{
    return [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        // One DC for each 4x4 block: 4 for an 8x8 area and 16 for a 16x16 area.
        const int n = N * N / 16;
        int16_t *c = a.array<int16_t>(n, Access::In);
        auto [enc, dec] = enc_dec<N>(a, g, Access::InOut);
        (void)enc;
        // The upper end stops at 32735 so that adding the rounding 32 cannot pass 32767.
        g.fill(c, n, -32768, 32767 - 32);
        call(dec, (const int16_t *)c);
    };
}

auto dc4x4_body(int lim)
{
    return [=](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        int16_t *c = a.array<int16_t>(16, Access::InOut);
        g.coefs(c, 16, lim);
        call(c);
    };
}

template <int N>
auto scan_body()
{
    return [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        int16_t *level = a.array<int16_t>(N * N, Access::Out);
        int16_t *c = a.array<int16_t>(N * N, Access::In);
        g.coefs(c, N * N, 32767);
        call(level, (const int16_t *)c);
    };
}

template <int N, bool AC>
auto sub_body()
{
    return [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        int16_t *level = a.array<int16_t>(N * N, Access::Out);
        int16_t *dc = a.array<int16_t>(1, Access::Out);
        auto [enc, dec] = enc_dec<N>(a, g, Access::InOut);
        // About a quarter of the runs start from equal rows, and each row then has an even chance
        // of one sample changing by 1. Random pixels alone would hardly ever reach the zero return
        // value or a block with just a few small levels.
        if (g.bits() % 4 == 0)
            for (int y = 0; y < N; y++) /* equal blocks, or equal but for one sample */
            {
                memcpy(dec + y * DEC, enc + y * ENC, N);
                if (g.bits() & 1)
                    dec[g.uniform(0, N - 1) + y * DEC] ^= 1;
            }
        // The result of the call is returned, unlike in the other bodies, because these kernels
        // also report whether the block is non-zero.
        if constexpr (AC)
            return call(level, (const uint8_t *)enc, dec, dc);
        else
            return call(level, (const uint8_t *)enc, dec);
    };
}

auto interleave_body()
{
    return [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        int16_t *lists = a.array<int16_t>(64, Access::Out);
        int16_t *level = a.array<int16_t>(64, Access::In);
        // A 2x2 group with rows 8 bytes apart, as in CavlcInterleave. The borders around it are
        // there to reveal writes to neighbouring flags.
        uint8_t *nnz = a.plane(2, 2, 8, Access::InOut, {.border_x = 2, .border_y = 1});
        g.coefs(level, 64, 32767);
        if (g.bits() & 1)
            memset(level + 16 * g.uniform(0, 3), 0, 32);
        call((int16_t(*)[16])lists, (const int16_t *)level, nnz);
    };
}

}  // namespace

TEST(DctTable, EveryLevelMatchesPortable)
{
    // The first function fills a table for given CPU flags, and the second compares a reference
    // table r with the table t of one level, slot by slot. A new kernel needs its own line here to
    // be covered.
    kcheck::for_each_level<ovra_dct_functions_t>(
        [](uint32_t cpu, ovra_dct_functions_t *d) { ovra_dct_init(cpu, d); },
        [](const kcheck::CpuLevel &, const ovra_dct_functions_t &r, const ovra_dct_functions_t &t) {
            const kcheck::Options o = {.iterations = 24};
            EXPECT_TRUE(kcheck::check("sub4x4_dct", r.sub4x4_dct, t.sub4x4_dct, fdct_body<4, 1>(), o));
            EXPECT_TRUE(kcheck::check("sub8x8_dct", r.sub8x8_dct, t.sub8x8_dct, fdct_body<8, 4>(), o));
            EXPECT_TRUE(kcheck::check("sub16x16_dct", r.sub16x16_dct, t.sub16x16_dct, fdct_body<16, 16>(), o));
            EXPECT_TRUE(kcheck::check("sub8x8_dct8", r.sub8x8_dct8, t.sub8x8_dct8, fdct_body<8, 1>(), o));
            EXPECT_TRUE(kcheck::check("sub16x16_dct8", r.sub16x16_dct8, t.sub16x16_dct8, fdct_body<16, 4>(), o));
            EXPECT_TRUE(kcheck::check("sub8x8_dct_dc", r.sub8x8_dct_dc, t.sub8x8_dct_dc,
                                      [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
                                          int16_t *c = a.array<int16_t>(4, Access::Out);
                                          auto [enc, dec] = enc_dec<8>(a, g, Access::In);
                                          call(c, enc, dec);
                                      }, o));
            // 2600 and 550 are the limits of the two tests against the standard. The flag is false
            // for the 4x4 inverses, which must not touch their coefficients, and true for the 8x8
            // ones.
            EXPECT_TRUE(kcheck::check("add4x4_idct", r.add4x4_idct, t.add4x4_idct, idct_body<4, 1>(2600, false), o));
            EXPECT_TRUE(kcheck::check("add8x8_idct", r.add8x8_idct, t.add8x8_idct, idct_body<8, 4>(2600, false), o));
            EXPECT_TRUE(kcheck::check("add16x16_idct", r.add16x16_idct, t.add16x16_idct,
                                      idct_body<16, 16>(2600, false), o));
            EXPECT_TRUE(kcheck::check("add8x8_idct8", r.add8x8_idct8, t.add8x8_idct8, idct_body<8, 1>(550, true), o));
            EXPECT_TRUE(kcheck::check("add16x16_idct8", r.add16x16_idct8, t.add16x16_idct8,
                                      idct_body<16, 4>(550, true), o));
            EXPECT_TRUE(kcheck::check("add8x8_idct_dc", r.add8x8_idct_dc, t.add8x8_idct_dc, idct_dc_body<8>(), o));
            EXPECT_TRUE(kcheck::check("add16x16_idct_dc", r.add16x16_idct_dc, t.add16x16_idct_dc,
                                      idct_dc_body<16>(), o));
            EXPECT_TRUE(kcheck::check("dct4x4dc", r.dct4x4dc, t.dct4x4dc, dc4x4_body(4080), o));
            // The forward DC above stays at 4080, so that its halved sums fit in 16 bits. The
            // inverse gets the full range, where a sum of sixteen values can exceed 16 bits, and
            // each level has to agree with the portable form there too.
            EXPECT_TRUE(kcheck::check("idct4x4dc", r.idct4x4dc, t.idct4x4dc, dc4x4_body(32767), o));
        });
}

TEST(ZigzagTable, EveryLevelMatchesPortable)
{
    for (int f = 0; f < 2; f++)
    {
        SCOPED_TRACE(f ? "field" : "frame");
        kcheck::for_each_level<ovra_zigzag_functions_t>(
            [f](uint32_t cpu, ovra_zigzag_functions_t *z) { ovra_zigzag_init(cpu, z, f); },
            [](const kcheck::CpuLevel &, const ovra_zigzag_functions_t &r, const ovra_zigzag_functions_t &t) {
                const kcheck::Options o = {.iterations = 24};
                EXPECT_TRUE(kcheck::check("scan_8x8", r.scan_8x8, t.scan_8x8, scan_body<8>(), o));
                EXPECT_TRUE(kcheck::check("scan_4x4", r.scan_4x4, t.scan_4x4, scan_body<4>(), o));
                EXPECT_TRUE(kcheck::check("sub_8x8", r.sub_8x8, t.sub_8x8, sub_body<8, false>(), o));
                EXPECT_TRUE(kcheck::check("sub_4x4", r.sub_4x4, t.sub_4x4, sub_body<4, false>(), o));
                EXPECT_TRUE(kcheck::check("sub_4x4ac", r.sub_4x4ac, t.sub_4x4ac, sub_body<4, true>(), o));
                EXPECT_TRUE(kcheck::check("interleave_8x8_cavlc", r.interleave_8x8_cavlc, t.interleave_8x8_cavlc,
                                          interleave_body(), o));
            });
    }
}
