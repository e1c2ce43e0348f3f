/* Intra predictors: the tables after setup, every mode against the H.264
 * intra prediction processes written out plainly, the 8x8 edge filter, and
 * the values of the edge cases. */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"

namespace {

// This stride is shared by the buffer layout, the offset arithmetic in the checks and the plane
// that rec_block requests, so the forms under test and the reference agree on where a row begins.
constexpr int S = OVRA_PRED_STRIDE;
/* The block lies at row 4, column 16 of a 32x32 buffer: 16-byte aligned,
 * with 8 readable samples to its left and 16 above-right. */
constexpr int ROWS = 32;
// With the 32-sample rows of this buffer the offset is 4 * 32 + 16 = 144, a multiple of 16, so the
// block is aligned whenever the array is. The row above begins at offset 112 and the corner sample
// is at 111.
constexpr int BLK = 4 * S + 16;

/* Neighbour samples: p[x,-1] for x = -1..15 and p[-1,y] for y = 0..15. */
struct Nb
{
    // The index is shifted by one: top[0] is the corner p[-1,-1] and top[16] is p[15,-1]. P()
    // tests y == -1 first, so P(-1,-1) reads the corner from here and L() is never asked for index
    // -1.
    int top[17];
    int left[16];
    int T(int x) const { return top[x + 1]; }
    int L(int y) const { return left[y]; }
    /* p[x,y] of the standard, for the neighbour positions */
    int P(int x, int y) const { return y == -1 ? T(x) : L(y); }
};

// PATTERNS comes last and so equals the number of patterns, 7, which lets the tests cycle with
// iter % PATTERNS. RANDOM has no case of its own in make_nb and takes the default branch.
enum Pattern { RANDOM, ZERO, FULL, ALTERNATE, RANDOM_EXTREME, RAMP_UP, RAMP_DOWN, PATTERNS };

// Fills one set of neighbours. The running index covers the corner and the row above as 0..16 and
// continues down the left column as 17..32, so the ramps and the alternation run across both edges
// as one sequence.
Nb make_nb(std::mt19937 &rng, int pattern)
{
    Nb n;
    std::uniform_int_distribution<int> any(0, 255), bit(0, 1);
    auto value = [&](int i) {
        switch (pattern)
        {
        case ZERO: return 0;
        case FULL: return 255;
        case ALTERNATE: return (i & 1) ? 255 : 0;
        case RANDOM_EXTREME: return bit(rng) ? 255 : 0;
        // Index 5 gives 0, index 6 gives 40, index 11 gives 240 and index 12 onwards clips to 255,
        // so the slope lies within the top row and the whole left column is 255.
        case RAMP_UP: return ovra_clip3(i * 40 - 200, 0, 255);
        // The mirror case: 255 up to index 8, then 240 at 9 down to 40 at 14, and 0 from 15 on,
        // which leaves the left column at 0.
        case RAMP_DOWN: return ovra_clip3(600 - i * 40, 0, 255);
        default: return any(rng);
        }
    };
    for (int i = 0; i < 17; i++)
        n.top[i] = value(i);
    for (int i = 0; i < 16; i++)
        n.left[i] = value(i + 17);
    return n;
}

struct Buffer
{
    // The alignment carries over to blk() because BLK is a multiple of 16; changing the block
    // position must keep that.
    alignas(16) uint8_t b[ROWS * S];
    uint8_t *blk() { return b + BLK; }
};

/* The buffer with its neighbours in place and a marked block. */
Buffer place(const Nb &n)
{
    Buffer buf;
    // The background differs from the block's marker below. Both are part of the copy taken before
    // prediction, so a changed sample outside the block shows up in expect_block.
    memset(buf.b, 0x3C, sizeof(buf.b));
    for (int x = -1; x < 16; x++)
        buf.b[BLK - S + x] = (uint8_t)n.T(x);
    for (int y = 0; y < 16; y++)
        buf.b[BLK + y * S - 1] = (uint8_t)n.L(y);
    // The full 16x16 area is marked even when a smaller block is tested. A 4x4 form that writes a
    // fifth column or row therefore overwrites a marked sample and is reported.
    for (int y = 0; y < 16; y++)
        memset(buf.b + BLK + y * S, 0xCD, 16);
    return buf;
}

/* The block must equal ref(x, y); every other sample must be unchanged. */
void expect_block(const Buffer &before, const Buffer &after, int size, const std::function<int(int, int)> &ref,
                  const std::string &what)
{
    // Stops after four mismatches per call, so one broken predictor does not flood the log with up
    // to 256 failures.
    int errors = 0;
    for (int i = 0; i < ROWS * S && errors < 4; i++)
    {
        // Columns are counted from the block, not from the buffer, so the left neighbour of the
        // next row appears as x = 31: offset 175 is 31 past the block start and gives y = 0, x =
        // 31, which is not inside. Offsets before the block divide towards zero, which is why the
        // test below needs i >= BLK first.
        int y = (i - BLK) / S, x = (i - BLK) - y * S;
        bool inside = i >= BLK && x >= 0 && x < size && y < size;
        int want = inside ? ref(x, y) : before.b[i];
        if (after.b[i] != want)
        {
            ADD_FAILURE() << what << ": sample at buffer offset " << i << " (block x " << x << ", y " << y
                          << ") is " << (int)after.b[i] << ", expected " << want;
            errors++;
        }
    }
}

/* ---- H.264 clause 8.3, written out ------------------------------------- */

int clip1(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

/* 8.3.1.2 (Intra_4x4, N = 4, from p) and 8.3.2.2.2 - 8.3.2.2.10 (Intra_8x8,
 * N = 8, from the filtered p'): modes 0..8, DC with the given availability.
 * The 8x8 clauses read like the 4x4 ones with N = 8 (their last cases of
 * Vertical_Right and Horizontal_Down reduce to the 4x4 forms there). */
int std_nxn(int N, int mode, const Nb &n, bool left, bool top, int x, int y)
{
    auto P = [&](int a, int b) { return n.P(a, b); };
    switch (mode)
    {
    case 0: return P(x, -1);
    case 1: return P(-1, y);
    case 2:
    {
        // Sums of a missing side stay 0, so the entries of that side, which std_filter_8x8 may
        // have left at -1, never enter the average.
        int st = 0, sl = 0;
        for (int i = 0; i < N; i++)
        {
            st += top ? P(i, -1) : 0;
            sl += left ? P(-1, i) : 0;
        }
        // With both sides there are 2 * N samples, hence the extra shift and a rounding term of N:
        // for N = 4 the result is (st + sl + 4) >> 3. One side alone has N samples and rounds with
        // N / 2.
        int log2n = N == 4 ? 2 : 3;
        if (left && top) return (st + sl + N) >> (log2n + 1);
        if (left) return (sl + N / 2) >> log2n;
        if (top) return (st + N / 2) >> log2n;
        return 128;
    }
    case 3:
        // The last sample would need p[2N,-1], one past the row, so p[2N-1,-1] takes its weight as
        // well and gets 3. For N = 4 this is (T(6) + 3 * T(7) + 2) >> 2.
        if (x == N - 1 && y == N - 1)
            return (P(2 * N - 2, -1) + 3 * P(2 * N - 1, -1) + 2) >> 2;
        return (P(x + y, -1) + 2 * P(x + y + 1, -1) + P(x + y + 2, -1) + 2) >> 2;
    case 4:
        // Above the diagonal the three taps lie in the top row, below it in the left column, and
        // on it they straddle the corner. With x = y + 1 the first index is -1, which is the
        // corner again.
        if (x > y)
            return (P(x - y - 2, -1) + 2 * P(x - y - 1, -1) + P(x - y, -1) + 2) >> 2;
        if (x < y)
            return (P(-1, y - x - 2) + 2 * P(-1, y - x - 1) + P(-1, y - x) + 2) >> 2;
        return (P(0, -1) + 2 * P(-1, -1) + P(-1, 0) + 2) >> 2;
    case 5:
    {
        // z selects where the prediction direction meets the edge. Even values from 0 up average
        // two top samples, odd ones use three taps, -1 is centred on the corner, and lower values
        // have run into the left column.
        int z = 2 * x - y;
        if (z >= 0 && !(z & 1))
            return (P(x - (y >> 1) - 1, -1) + P(x - (y >> 1), -1) + 1) >> 1;
        if (z >= 0)
            return (P(x - (y >> 1) - 2, -1) + 2 * P(x - (y >> 1) - 1, -1) + P(x - (y >> 1), -1) + 2) >> 2;
        if (z == -1)
            return (P(-1, 0) + 2 * P(-1, -1) + P(0, -1) + 2) >> 2;
        // For x = 0, y = 2 this reads L(1), L(0) and index -1, which P() resolves to the corner.
        // For N = 8 the 2 * x term steps the same pattern along the column.
        return (P(-1, y - 2 * x - 1) + 2 * P(-1, y - 2 * x - 2) + P(-1, y - 2 * x - 3) + 2) >> 2;
    }
    case 6:
    {
        // The same construction as mode 5 with the roles of x and y, and of top row and left
        // column, exchanged.
        int z = 2 * y - x;
        if (z >= 0 && !(z & 1))
            return (P(-1, y - (x >> 1) - 1) + P(-1, y - (x >> 1)) + 1) >> 1;
        if (z >= 0)
            return (P(-1, y - (x >> 1) - 2) + 2 * P(-1, y - (x >> 1) - 1) + P(-1, y - (x >> 1)) + 2) >> 2;
        if (z == -1)
            return (P(-1, 0) + 2 * P(-1, -1) + P(0, -1) + 2) >> 2;
        return (P(x - 2 * y - 1, -1) + 2 * P(x - 2 * y - 2, -1) + P(x - 2 * y - 3, -1) + 2) >> 2;
    }
    case 7:
        // Even rows average two neighbours and odd rows use three taps, and the start moves one
        // sample right every two rows. The highest index is T(6) for N = 4 and T(12) for N = 8, so
        // the above-right samples are needed.
        if (!(y & 1))
            return (P(x + (y >> 1), -1) + P(x + (y >> 1) + 1, -1) + 1) >> 1;
        return (P(x + (y >> 1), -1) + 2 * P(x + (y >> 1) + 1, -1) + P(x + (y >> 1) + 2, -1) + 2) >> 2;
    case 8:
    {
        // z grows towards the bottom of the left column. For N = 4 the limit 2 * N - 3 is 5: z = 4
        // still averages L(2) and L(3), z = 5 weights L(3) by 3 because there is no L(4), and
        // anything beyond is plain L(3).
        int z = x + 2 * y;
        if (z < 2 * N - 3 && !(z & 1))
            return (P(-1, y + (x >> 1)) + P(-1, y + (x >> 1) + 1) + 1) >> 1;
        if (z < 2 * N - 3)
            return (P(-1, y + (x >> 1)) + 2 * P(-1, y + (x >> 1) + 1) + P(-1, y + (x >> 1) + 2) + 2) >> 2;
        if (z == 2 * N - 3)
            return (P(-1, N - 2) + 3 * P(-1, N - 1) + 2) >> 2;
        return P(-1, N - 1);
    }
    }
    // A mode outside the switch yields -1, which no 8-bit sample can equal, so a wrong table entry
    // in the tests fails instead of passing by chance.
    return -1;
}

// Gives std_nxn the parameter list shared with std_16x16 and std_chroma, so it can be used through
// Family::ref.
int std_4x4(int mode, const Nb &n, bool left, bool top, int x, int y)
{
    return std_nxn(4, mode, n, left, top, x, y);
}

/* 8.3.2.2.1: reference sample filtering for Intra_8x8.  Returns p' in an Nb
 * (entries whose inputs are unavailable are left as -1). */
Nb std_filter_8x8(const Nb &in, bool left, bool top, bool topright, bool topleft)
{
    // The substitution below works on a copy, since the caller goes on using the same unfiltered
    // neighbours for other availabilities.
    Nb p = in;
    // Missing above-right samples are replaced by p[7,-1] before filtering. The loop for x = 1..14
    // then needs no special case: p'[7,-1] sees its own value on the right, and p'[8..15,-1] come
    // out equal to p[7,-1].
    if (top && !topright)
        for (int x = 8; x < 16; x++)
            p.top[x + 1] = p.T(7);
    // Entries stay -1 unless a branch below defines them, including left[8..15], which an 8x8
    // block does not have. The tests skip the modes and comparisons that would read such an entry.
    Nb f;
    for (int &v : f.top)
        v = -1;
    for (int &v : f.left)
        v = -1;
    auto P = [&](int a, int b) { return p.P(a, b); };
    if (top)
    {
        // Without the corner the first sample stands in for it, turning weights 1, 2, 1 into 3, 1.
        // With T(0) = 10 and T(1) = 20 that gives (30 + 20 + 2) >> 2 = 13.
        f.top[1] = topleft ? (P(-1, -1) + 2 * P(0, -1) + P(1, -1) + 2) >> 2 : (3 * P(0, -1) + P(1, -1) + 2) >> 2;
        for (int x = 1; x <= 14; x++)
            f.top[x + 1] = (P(x - 1, -1) + 2 * P(x, -1) + P(x + 1, -1) + 2) >> 2;
        f.top[16] = (P(14, -1) + 3 * P(15, -1) + 2) >> 2;
    }
    if (topleft)
    {
        // The corner has a neighbour on each edge. If one edge is missing, the corner takes over
        // its weight; if both are missing it is passed on unfiltered.
        if (!top || !left)
        {
            if (top)
                f.top[0] = (3 * P(-1, -1) + P(0, -1) + 2) >> 2;
            else if (left)
                f.top[0] = (3 * P(-1, -1) + P(-1, 0) + 2) >> 2;
            else
                f.top[0] = P(-1, -1);
        }
        else
            f.top[0] = (P(0, -1) + 2 * P(-1, -1) + P(-1, 0) + 2) >> 2;
    }
    if (left)
    {
        f.left[0] = topleft ? (P(-1, -1) + 2 * P(-1, 0) + P(-1, 1) + 2) >> 2 : (3 * P(-1, 0) + P(-1, 1) + 2) >> 2;
        for (int y = 1; y <= 6; y++)
            f.left[y] = (P(-1, y - 1) + 2 * P(-1, y) + P(-1, y + 1) + 2) >> 2;
        // The column ends at p[-1,7], so the last sample also stands in for the one below it.
        f.left[7] = (P(-1, 6) + 3 * P(-1, 7) + 2) >> 2;
    }
    return f;
}

/* 8.3.3: Intra_16x16 sample prediction. */
int std_16x16(int mode, const Nb &n, bool left, bool top, int x, int y)
{
    auto P = [&](int a, int b) { return n.P(a, b); };
    switch (mode)
    {
    case 0: return P(x, -1);
    case 1: return P(-1, y);
    case 2:
    {
        // Both sums are formed whatever the availability, because place() and make_nb fill both
        // edges; the flags only decide which of them is used.
        int st = 0, sl = 0;
        for (int i = 0; i < 16; i++)
            st += P(i, -1), sl += P(-1, i);
        if (left && top) return (st + sl + 16) >> 5;
        if (left) return (sl + 8) >> 4;
        if (top) return (st + 8) >> 4;
        return 128;
    }
    case 3:
    {
        // At i = 7 the index 6 - i becomes -1, so both gradients end at the corner sample and a
        // plane prediction depends on all three neighbour areas.
        int H = 0, V = 0;
        for (int i = 0; i <= 7; i++)
        {
            H += (i + 1) * (P(8 + i, -1) - P(6 - i, -1));
            V += (i + 1) * (P(-1, 8 + i) - P(-1, 6 - i));
        }
        // On a flat edge of value v both gradients are 0 and a is 32 * v, so the result is (32 * v
        // + 16) >> 5 = v. Steep edges can leave 0..255, hence the clip.
        int a = 16 * (P(-1, 15) + P(15, -1));
        int b = (5 * H + 32) >> 6;
        int c = (5 * V + 32) >> 6;
        return clip1((a + b * (x - 7) + c * (y - 7) + 16) >> 5);
    }
    }
    return -1;
}

/* 8.3.4: chroma sample prediction (4:2:0). */
int std_chroma(int mode, const Nb &n, bool left, bool top, int x, int y)
{
    auto P = [&](int a, int b) { return n.P(a, b); };
    switch (mode)
    {
    case 0:
    {
        // xO and yO are 0 or 4 and name the 4x4 quadrant of the sample. Each quadrant gets its own
        // DC from the four top and four left samples beside it.
        int xO = x & 4, yO = y & 4;
        int st = 0, sl = 0;
        for (int i = 0; i < 4; i++)
            st += P(i + xO, -1), sl += P(-1, i + yO);
        // The two quadrants on the main diagonal average both edges when they can.
        if ((xO == 0 && yO == 0) || (xO > 0 && yO > 0))
        {
            if (left && top) return (st + sl + 4) >> 3;
            if (left) return (sl + 2) >> 2;
            if (top) return (st + 2) >> 2;
            return 128;
        }
        // The top-right quadrant prefers the row above even when the left column exists, and the
        // bottom-left one below does the opposite. The left column is a fallback here, not part of
        // an average.
        if (xO > 0)
        {
            if (top) return (st + 2) >> 2;
            if (left) return (sl + 2) >> 2;
            return 128;
        }
        if (left) return (sl + 2) >> 2;
        if (top) return (st + 2) >> 2;
        return 128;
    }
    case 1: return P(-1, y);
    case 2: return P(x, -1);
    case 3:
    {
        // The chroma counterpart of the 16x16 plane: four differences per edge, the last of which,
        // at i = 3, again uses the corner at index -1.
        int H = 0, V = 0;
        for (int i = 0; i <= 3; i++)
        {
            H += (i + 1) * (P(4 + i, -1) - P(2 - i, -1));
            V += (i + 1) * (P(-1, 4 + i) - P(-1, 2 - i));
        }
        int a = 16 * (P(-1, 7) + P(7, -1));
        int b = (34 * H + 32) >> 6;
        int c = (34 * V + 32) >> 6;
        return clip1((a + b * (x - 3) + c * (y - 3) + 16) >> 5);
    }
    }
    return -1;
}

/* The slots of each table: the H.264 mode and the availability it stands
 * for (the three DC forms are DC with neighbours missing). */
struct Slot
{
    // The index into the function table. It is kept apart from the mode number handed to the
    // reference, because several slots share the DC mode.
    int slot;
    int mode;
    // Passed to the reference, which consults them for DC alone; the other modes read their
    // neighbours regardless.
    bool left, top;
};

const Slot slots_16x16[] = {
    { PRED_16x16_V, 0, true, true },      { PRED_16x16_H, 1, true, true },
    { PRED_16x16_DC, 2, true, true },     { PRED_16x16_P, 3, true, true },
    { PRED_16x16_DC_LEFT, 2, true, false }, { PRED_16x16_DC_TOP, 2, false, true },
    { PRED_16x16_DC_128, 2, false, false },
};
// Chroma numbers its modes differently from the luma tables: DC is 0 and vertical is 2, matching
// the switch in std_chroma.
const Slot slots_chroma[] = {
    { PRED_CHROMA_DC, 0, true, true },      { PRED_CHROMA_H, 1, true, true },
    { PRED_CHROMA_V, 2, true, true },       { PRED_CHROMA_P, 3, true, true },
    { PRED_CHROMA_DC_LEFT, 0, true, false }, { PRED_CHROMA_DC_TOP, 0, false, true },
    { PRED_CHROMA_DC_128, 0, false, false },
};
const Slot slots_4x4[] = {
    { PRED_4x4_V, 0, true, true },   { PRED_4x4_H, 1, true, true },   { PRED_4x4_DC, 2, true, true },
    { PRED_4x4_DDL, 3, true, true }, { PRED_4x4_DDR, 4, true, true }, { PRED_4x4_VR, 5, true, true },
    { PRED_4x4_HD, 6, true, true },  { PRED_4x4_VL, 7, true, true },  { PRED_4x4_HU, 8, true, true },
    { PRED_4x4_DC_LEFT, 2, true, false }, { PRED_4x4_DC_TOP, 2, false, true },
    { PRED_4x4_DC_128, 2, false, false },
};

// Builds a complete set of tables for one CPU mask. The tests against the written-out standard use
// mask 0; the comparison at the end of the file builds one for each level it is given.
struct Tables
{
    ovra_predict_functions_t pf;
    explicit Tables(uint32_t cpu)
    {
        // Cleared first, so a slot that an init function does not fill is a null pointer and not a
        // stray value.
        memset(&pf, 0, sizeof(pf));
        ovra_predict_16x16_init(cpu, pf.predict_16x16);
        ovra_predict_8x8c_init(cpu, pf.predict_8x8c);
        ovra_predict_8x8_init(cpu, pf.predict_8x8, &pf.predict_8x8_filter);
        ovra_predict_4x4_init(cpu, pf.predict_4x4);
    }
};

// Ties each index to a kernel name, so the numeric order of the slots is pinned as well as the
// contents. The chroma list starts with dc where the 16x16 list starts with v.
TEST(Predict, PortableTablesHoldTheNamedForms)
{
    Tables t(0);
    const char *n16[] = { "predict_16x16_v", "predict_16x16_h", "predict_16x16_dc", "predict_16x16_p",
                          "predict_16x16_dc_left", "predict_16x16_dc_top", "predict_16x16_dc_128" };
    const char *nc[] = { "predict_8x8c_dc", "predict_8x8c_h", "predict_8x8c_v", "predict_8x8c_p",
                         "predict_8x8c_dc_left", "predict_8x8c_dc_top", "predict_8x8c_dc_128" };
    const char *modes[] = { "v", "h", "dc", "ddl", "ddr", "vr", "hd", "vl", "hu", "dc_left", "dc_top", "dc_128" };
    for (int i = 0; i < 7; i++)
    {
        EXPECT_STREQ(ovra_kernel_name((const void *)t.pf.predict_16x16[i]), n16[i]);
        EXPECT_STREQ(ovra_kernel_name((const void *)t.pf.predict_8x8c[i]), nc[i]);
    }
    for (int i = 0; i < 12; i++)
    {
        EXPECT_STREQ(ovra_kernel_name((const void *)t.pf.predict_8x8[i]), ("predict_8x8_" + std::string(modes[i])).c_str());
        EXPECT_STREQ(ovra_kernel_name((const void *)t.pf.predict_4x4[i]), ("predict_4x4_" + std::string(modes[i])).c_str());
    }
    EXPECT_STREQ(ovra_kernel_name((const void *)t.pf.predict_8x8_filter), "predict_8x8_filter");
}

/* Every slot of the 16x16, chroma and 4x4 tables against the standard on
 * random neighbours and on the extremes. */
TEST(Predict, BlockModesMatchTheStandard)
{
    Tables t(0);
    std::mt19937 rng(1234);
    // Puts three tables with the same call signature into one loop, each with its slot list, block
    // size and reference function. The 8x8 modes need a filtered edge and have their own test.
    struct Family
    {
        const char *name;
        ovra_predict_t *table;
        const Slot *slots;
        int count;
        int size;
        int (*ref)(int, const Nb &, bool, bool, int, int);
    } families[] = {
        { "16x16", t.pf.predict_16x16, slots_16x16, 7, 16, std_16x16 },
        { "chroma", t.pf.predict_8x8c, slots_chroma, 7, 8, std_chroma },
        { "4x4", t.pf.predict_4x4, slots_4x4, 12, 4, std_4x4 },
    };
    for (const Family &f : families)
        for (int iter = 0; iter < 60; iter++)
        {
            // Sixty iterations over seven patterns give every pattern at least eight turns, with
            // fresh draws for the random ones.
            Nb n = make_nb(rng, iter % PATTERNS);
            for (int k = 0; k < f.count; k++)
            {
                const Slot &s = f.slots[k];
                // The neighbours are all present in the buffer even for the DC forms that stand
                // for missing ones. A form that reads the side it should ignore then generally
                // gets a different average and fails.
                Buffer before = place(n), after = before;
                f.table[s.slot](after.blk());
                expect_block(before, after, f.size,
                             [&](int x, int y) { return f.ref(s.mode, n, s.left, s.top, x, y); },
                             std::string(f.name) + " slot " + std::to_string(s.slot) + " pattern " +
                                 std::to_string(iter % PATTERNS));
            }
        }
}

/* The 8x8 modes: filter and predictor together against the standard's
 * reference filtering, for every availability a mode can be chosen with,
 * with the parts that analysis builds (15) and those the coder builds for
 * one chosen mode. */
TEST(Predict, Block8x8ModesMatchTheStandard)
{
    Tables t(0);
    std::mt19937 rng(99);
    /* mode, filters the coder passes, neighbours the mode needs */
    struct Mode8
    {
        // filters is the bit mask of edge parts to build, and the need_ flags say which neighbours
        // must exist for the mode. dc_left and dc_top matter for the DC rows alone, where they
        // state the exact availability.
        int slot, mode, filters;
        bool need_left, need_top, need_topleft, dc_left, dc_top;
    } modes[] = {
        { PRED_4x4_V, 0, 2, false, true, false, false, false },
        { PRED_4x4_H, 1, 1, true, false, false, false, false },
        { PRED_4x4_DC, 2, 3, true, true, false, true, true },
        { PRED_4x4_DDL, 3, 6, false, true, false, false, false },
        { PRED_4x4_DDR, 4, 11, true, true, true, false, false },
        { PRED_4x4_VR, 5, 11, true, true, true, false, false },
        { PRED_4x4_HD, 6, 11, true, true, true, false, false },
        { PRED_4x4_VL, 7, 6, false, true, false, false, false },
        { PRED_4x4_HU, 8, 1, true, false, false, false, false },
        { PRED_4x4_DC_LEFT, 2, 1, true, false, false, true, false },
        { PRED_4x4_DC_TOP, 2, 2, false, true, false, false, true },
        { PRED_4x4_DC_128, 2, 0, false, false, false, false, false },
    };
    for (int iter = 0; iter < 40; iter++)
    {
        Nb n = make_nb(rng, iter % PATTERNS);
        // Walks through all 16 combinations of the four availability bits, with the reference edge
        // computed once per combination and shared by the modes.
        for (int nb = 0; nb < 16; nb++)
        {
            bool left = nb & OVRA_MB_LEFT, top = nb & OVRA_MB_TOP;
            bool topright = nb & OVRA_MB_TOPRIGHT, topleft = nb & OVRA_MB_TOPLEFT;
            Nb q = std_filter_8x8(n, left, top, topright, topleft);
            for (const Mode8 &m : modes)
            {
                if ((m.need_left && !left) || (m.need_top && !top) || (m.need_topleft && !topleft))
                    continue;
                /* the DC forms stand for DC with exactly their neighbours */
                bool dl = m.slot == PRED_4x4_DC ? true : m.dc_left;
                bool dt = m.slot == PRED_4x4_DC ? true : m.dc_top;
                // The reference picks its DC form from left and top, so a slot is compared only
                // where the two agree. With both neighbours present, for example, DC_LEFT is
                // skipped because the reference would average both edges.
                if (m.mode == 2 && (left != dl || top != dt))
                    continue;
                // The same block must result from the full edge and from the reduced one, which
                // shows that the mask listed for a mode builds everything its predictor depends
                // on.
                for (int filters : { 15, m.filters })
                {
                    Buffer before = place(n), after = before;
                    alignas(16) uint8_t edge[48];
                    // Parts the filter does not build keep this marker, so a predictor that uses
                    // one works from 0xEE instead of leftovers of an earlier run.
                    memset(edge, 0xEE, sizeof(edge));
                    t.pf.predict_8x8_filter(after.blk(), edge, nb, filters);
                    t.pf.predict_8x8[m.slot](after.blk(), edge);
                    // The filter also ran on the after buffer, so this comparison catches it
                    // writing to the picture as well as a wrong prediction.
                    expect_block(before, after, 8, [&](int x, int y) { return std_nxn(8, m.mode, q, left, top, x, y); },
                                 "8x8 slot " + std::to_string(m.slot) + " neighbours " + std::to_string(nb) +
                                     " filters " + std::to_string(filters));
                }
            }
        }
    }
}

/* The filtered edge itself: every entry the standard defines for the
 * availability, and the layout. */
TEST(Predict, EdgeFilterMatchesTheStandardFiltering)
{
    Tables t(0);
    std::mt19937 rng(5);
    for (int iter = 0; iter < 50; iter++)
    {
        Nb n = make_nb(rng, iter % PATTERNS);
        for (int nb = 0; nb < 16; nb++)
        {
            bool left = nb & OVRA_MB_LEFT, top = nb & OVRA_MB_TOP;
            bool topright = nb & OVRA_MB_TOPRIGHT, topleft = nb & OVRA_MB_TOPLEFT;
            Nb q = std_filter_8x8(n, left, top, topright, topleft);
            Buffer buf = place(n);
            alignas(16) uint8_t edge[48];
            memset(edge, 0xEE, sizeof(edge));
            t.pf.predict_8x8_filter(buf.blk(), edge, nb, 15);
            // The left column is stored upwards: L(0) is in edge[14] next to the corner in
            // edge[15], and L(7) is in edge[7]. Together with the top row from edge[16] the edge
            // forms one continuous run around the block.
            for (int y = 0; y < 8 && left; y++)
                EXPECT_EQ(edge[14 - y], q.L(y)) << "left " << y << " nb " << nb;
            for (int x = 0; x < 16 && top; x++)
                EXPECT_EQ(edge[16 + x], q.T(x)) << "top " << x << " nb " << nb;
            // The corner is compared only when all three neighbours exist; the one-sided corner
            // forms of the reference are not checked here.
            if (left && top && topleft)
            {
                EXPECT_EQ(edge[15], q.T(-1)) << "corner nb " << nb;
            }
            // Holds for every availability: edge[32] repeats the last top entry, one place past
            // the sixteen samples of the row.
            EXPECT_EQ(edge[32], edge[31]);
            for (int i = 0; i < 7; i++)
                EXPECT_EQ(edge[i], 0xEE) << "entry " << i << " is never written";
            for (int i = 33; i < 48; i++)
                EXPECT_EQ(edge[i], 0xEE) << "entry " << i << " lies past the edge";
        }
    }
}

// The three-tap filter used for expected values. Repeating the first argument gives the form for a
// missing neighbour: F(a, a, b) is (3 * a + b + 2) >> 2.
int F(int a, int b, int c)
{
    return (a + 2 * b + c + 2) >> 2;
}

TEST(Predict, EdgeFilterParts)
{
    Tables t(0);
    std::mt19937 rng(7);
    /* samples below 100 keep every filtered value below the 0xEE marker */
    Nb n = make_nb(rng, RANDOM);
    for (int &v : n.top)
        v %= 100;
    for (int &v : n.left)
        v %= 100;
    Buffer buf = place(n);
    // Each run starts from a freshly marked edge, so what written() reports belongs to that one
    // call.
    auto run = [&](int nb, int filters) {
        std::array<uint8_t, 48> e;
        e.fill(0xEE);
        t.pf.predict_8x8_filter(buf.blk(), e.data(), nb, filters);
        return e;
    };
    // Lists the indices that no longer hold the marker. This works only while no filtered value
    // can be 0xEE, which the reduction to 0..99 above guarantees: a weighted average of such
    // samples stays at 99 or less.
    auto written = [](const std::array<uint8_t, 48> &e) {
        std::vector<int> w;
        for (int i = 0; i < 48; i++)
            if (e[i] != 0xEE)
                w.push_back(i);
        return w;
    };
    auto range = [](int a, int b) {
        std::vector<int> r;
        for (int i = a; i <= b; i++)
            r.push_back(i);
        return r;
    };
    /* which parts are built */
    EXPECT_EQ(written(run(15, 4)), std::vector<int>()) << "top-right alone builds nothing";
    // The above-right part adds entries 24..32 to the 16..23 that the top part gives by itself,
    // and it takes effect only together with the top part. The left part includes the corner,
    // entry 15.
    EXPECT_EQ(written(run(15, 6)), range(16, 32));
    EXPECT_EQ(written(run(15, 1)), range(7, 15));
    EXPECT_EQ(written(run(15, 2)), range(16, 23));
    EXPECT_EQ(written(run(15, 0)), std::vector<int>());

    /* without the top-left bit the corner is replaced in edge[14] and
     * edge[16], but edge[15] is still filtered from the buffer's corner */
    auto e = run(OVRA_MB_LEFT | OVRA_MB_TOP | OVRA_MB_TOPRIGHT, 15);
    EXPECT_EQ(e[14], F(n.L(0), n.L(0), n.L(1)));
    EXPECT_EQ(e[16], F(n.T(0), n.T(0), n.T(1)));
    EXPECT_EQ(e[15], F(n.T(0), n.T(-1), n.L(0)));
    e = run(15, 15);
    EXPECT_EQ(e[14], F(n.T(-1), n.L(0), n.L(1)));
    EXPECT_EQ(e[16], F(n.T(-1), n.T(0), n.T(1)));

    /* without the top-right bit: edge[23] uses top[7] as its right
     * neighbour, edge[24..32] are the unfiltered top[7] */
    e = run(OVRA_MB_LEFT | OVRA_MB_TOP | OVRA_MB_TOPLEFT, 15);
    EXPECT_EQ(e[23], F(n.T(6), n.T(7), n.T(7)));
    for (int i = 24; i <= 32; i++)
        EXPECT_EQ(e[i], n.T(7)) << i;
    // The same entries with every neighbour present, as a contrast: edge[23] now sees the real
    // T(8), and the last sample of the row stands in for its missing right neighbour.
    e = run(15, 15);
    EXPECT_EQ(e[23], F(n.T(6), n.T(7), n.T(8)));
    EXPECT_EQ(e[31], (n.T(14) + 3 * n.T(15) + 2) >> 2);
    EXPECT_EQ(e[32], e[31]);
}

TEST(Predict, StatedValues)
{
    Tables t(0);

    /* chroma DC with the top row 0 and the left column 255 */
    {
        Nb n;
        for (int &v : n.top)
            v = 0;
        for (int &v : n.left)
            v = 255;
        Buffer b = place(n);
        t.pf.predict_8x8c[PRED_CHROMA_DC](b.blk());
        // The diagonal quadrants average four zeros and four 255s: (1020 + 4) >> 3 = 128.
        // Top-right follows the row above, 0, and bottom-left the left column, (1020 + 2) >> 2 =
        // 255.
        int quadrant[2][2] = { { 128, 0 }, { 255, 128 } };
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                EXPECT_EQ(b.blk()[y * S + x], quadrant[y / 4][x / 4]) << x << "," << y;
    }

    /* 4x4 DDL whose top-right the caller replaced by copies of top[3]: the
     * last sample is top[3] */
    {
        std::mt19937 rng(3);
        Nb n = make_nb(rng, RANDOM);
        // With T(6) and T(7) both equal to t = T(3), the last sample is (t + 3 * t + 2) >> 2 = t.
        for (int x = 4; x < 8; x++)
            n.top[x + 1] = n.T(3);
        Buffer b = place(n);
        t.pf.predict_4x4[PRED_4x4_DDL](b.blk());
        EXPECT_EQ(b.blk()[3 * S + 3], n.T(3));
    }

    /* 16x16 plane over a steep ramp: 0 exactly where the value before the
     * shift is negative, 255 where it is at least 8192 */
    {
        // Both edges step from 0 to 255 at position 8, so H = V = 255 * 36 = 9180 and both slopes
        // are (45900 + 32) >> 6 = 717. The value before the shift runs from -1862 at the top left
        // to 19648 at the bottom right, far past both clipping limits.
        Nb n;
        for (int x = -1; x < 16; x++)
            n.top[x + 1] = x < 8 ? 0 : 255;
        for (int y = 0; y < 16; y++)
            n.left[y] = y < 8 ? 0 : 255;
        Buffer b = place(n);
        t.pf.predict_16x16[PRED_16x16_P](b.blk());
        int H = 0, V = 0;
        for (int i = 1; i <= 8; i++)
        {
            H += i * (n.T(7 + i) - n.T(7 - i));
            // At i = 8 the lower index is -1, which the left array does not have, so the corner is
            // taken from the top row.
            V += i * (n.L(7 + i) - (7 - i >= 0 ? n.L(7 - i) : n.T(-1)));
        }
        int bb = (5 * H + 32) >> 6, cc = (5 * V + 32) >> 6;
        // Folds the offsets of -7 in both directions and the rounding term into one start value,
        // so that s + bb * x + cc * y equals the expression std_16x16 shifts.
        int s = 16 * (n.L(15) + n.T(15)) - 7 * bb - 7 * cc + 16;
        int zeros = 0, fulls = 0;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
            {
                int v = s + bb * x + cc * y;
                int got = b.blk()[y * S + x];
                // Values from 0 to 31 also shift to 0, and values from 8160 to 8191 give 255
                // without clipping. The two counters below therefore start at the tighter bounds,
                // where the clip itself is needed.
                EXPECT_EQ(got == 0, v < 32) << x << "," << y;
                EXPECT_EQ(got == 255, v >= 255 * 32) << x << "," << y;
                if (v < 0)
                {
                    zeros++;
                    EXPECT_EQ(got, 0);
                }
                if (v >= 8192)
                {
                    fulls++;
                    EXPECT_EQ(got, 255);
                }
            }
        // Makes sure that the ramp really reached both clips; otherwise the checks inside the loop
        // could pass without having tested them.
        EXPECT_GT(zeros, 0);
        EXPECT_GT(fulls, 0);
    }
}

}  // namespace

/* ---- every table form against the portable form ---------------------------- */

#include "kernel_check.h"

namespace {

using kcheck::Access;
using kcheck::Arena;
using kcheck::Gen;

/* A block of the reconstruction buffer (stride 32) with the neighbours the
 * forms may read: 8 samples left of every row and of the row above, the
 * row above up to 8 samples past the block. */
uint8_t *rec_block(Arena &a, Gen &g, int n, Access acc)
{
    kcheck::PlaneOpt opt = { .border_x = 8, .border_y = 1 };
    uint8_t *p = a.plane(n, n, S, acc, opt);
    // Starts at the outer corner of the border, one row up and 8 samples left, so the neighbours
    // as well as the block are filled with generated samples.
    g.pixels(p - S - 8, S, n + 2, S);
    return p;
}

void check_predict_tables(const ovra_predict_functions_t &ref, const ovra_predict_functions_t &t)
{
    const kcheck::Options few = { .iterations = 16 };
    // Returns a case builder for a block size. The harness supplies the arena, the generator and
    // the call, and the builder hands over the block pointer, the one argument these predictors
    // take.
    auto block = [](int n) {
        return [n](Arena &a, Gen &g, auto call) { call(rec_block(a, g, n, Access::Out)); };
    };
    for (int i = 0; i < OVRA_PRED_16x16_COUNT; i++)
        EXPECT_TRUE(kcheck::check("predict_16x16 " + std::to_string(i), ref.predict_16x16[i], t.predict_16x16[i], block(16), few));
    for (int i = 0; i < OVRA_PRED_CHROMA_COUNT; i++)
        EXPECT_TRUE(kcheck::check("predict_8x8c " + std::to_string(i), ref.predict_8x8c[i], t.predict_8x8c[i], block(8), few));
    for (int i = 0; i < OVRA_PRED_4x4_COUNT; i++)
        EXPECT_TRUE(kcheck::check("predict_4x4 " + std::to_string(i), ref.predict_4x4[i], t.predict_4x4[i], block(4), few));
    for (int i = 0; i < OVRA_PRED_4x4_COUNT; i++)
        EXPECT_TRUE(kcheck::check("predict_8x8 " + std::to_string(i), ref.predict_8x8[i], t.predict_8x8[i],
                                  [](Arena &a, Gen &g, auto call) {
            uint8_t *blk = rec_block(a, g, 8, Access::Out);
            // The edge is generated directly instead of coming from the filter, so a difference
            // here points to the predictor and not to the filter that would normally run before
            // it.
            uint8_t *edge = a.array<uint8_t>(48, Access::In);
            g.fill(edge, 48, 0, 255);
            edge[32] = edge[31];  /* as the filter leaves it */
            call(blk, edge);
        }, few));
    EXPECT_TRUE(kcheck::check("predict_8x8_filter", ref.predict_8x8_filter, t.predict_8x8_filter,
                              [](Arena &a, Gen &g, auto call) {
        uint8_t *blk = rec_block(a, g, 8, Access::In);
        uint8_t *edge = a.array<uint8_t>(48, Access::In);
        g.fill(edge, 48, 0, 255);
        // Availability and requested parts are drawn independently, so the forms must also agree
        // on combinations that no mode in the tests above asks for.
        int nb = g.uniform(0, 15), filters = g.uniform(0, 15);
        /* only the parts asked for change */
        if (filters & OVRA_PRED_FILTER_LEFT)
            a.set_match(edge + 7, 9);
        // The lengths follow the ranges established in EdgeFilterParts: 9 entries from 7 for left
        // and corner, 17 from 16 with the above-right part, 8 without. Above-right is nested under
        // top because it builds nothing alone.
        if (filters & OVRA_PRED_FILTER_TOP)
            a.set_match(edge + 16, (filters & OVRA_PRED_FILTER_TOPRIGHT) ? 17 : 8);
        call(blk, edge, nb, filters);
    }, few));
}

TEST(PredictTable, EveryLevelMatchesPortable)
{
    // The first callback fills a table set for a given CPU mask, and the second compares the set
    // of a level with the reference set, slot by slot.
    kcheck::for_each_level<ovra_predict_functions_t>(
        [](uint32_t cpu, ovra_predict_functions_t *pf) { *pf = Tables(cpu).pf; },
        [](const kcheck::CpuLevel &, const ovra_predict_functions_t &ref, const ovra_predict_functions_t &t) {
            check_predict_tables(ref, t);
        });
}

}  // namespace
