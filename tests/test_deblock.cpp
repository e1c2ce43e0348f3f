/* Deblocking kernels: the table after setup, every kernel against the
 * H.264 edge filtering process written out plainly, and the thresholds and
 * clipping of the edge cases. */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/common.h"

namespace {

/* ---- H.264 clause 8.7.2.3 / 8.7.2.4 on one line ------------------------- */

struct Line
{
    // The index counts away from the edge, so p[0] and q[0] touch each other. The samples are held
    // as int because the filter sums leave the range of a byte.
    int p[4];  /* p0 .. p3 */
    int q[4];  /* q0 .. q3 */
};

int iabs(int v)
{
    return v < 0 ? -v : v;
}
// The bounds come first and the value last: clip3(-2, 2, 4) is 2.
int clip3(int lo, int hi, int v)
{
    return v < lo ? lo : v > hi ? hi : v;
}
int clip1(int v)
{
    return clip3(0, 255, v);
}

/* bS 0..4; tc0 is the table value tC0 (unused for bS 4). */
Line std_filter(Line in, bool chroma, int bS, int alpha, int beta, int tc0)
{
    // All eight samples are copied before anything is written, so each formula below works on
    // unfiltered input. The new p1, for example, uses the old p0 and not the one just stored in
    // out.
    const int p0 = in.p[0], p1 = in.p[1], p2 = in.p[2], p3 = in.p[3];
    const int q0 = in.q[0], q1 = in.q[1], q2 = in.q[2], q3 = in.q[3];
    Line out = in;
    // The comparisons are strict: a difference equal to alpha or beta leaves the line as it is. A
    // bS of 0 does the same whatever the samples are.
    bool filter = bS != 0 && iabs(p0 - q0) < alpha && iabs(p1 - p0) < beta && iabs(q1 - q0) < beta;
    if (!filter)
        return out;
    int ap = iabs(p2 - p0), aq = iabs(q2 - q0);
    if (bS < 4)
    {
        // Chroma adds a fixed 1 to the table value; luma adds 1 for each side whose third sample
        // lies within beta of the edge sample. With tc0 = 1 and only the p side smooth, tc is 2.
        int tc = chroma ? tc0 + 1 : tc0 + (ap < beta) + (aq < beta);
        // For p = 100 and q = 110 throughout this is (40 - 10 + 4) >> 3 = 4, then limited to tc.
        // The same delta is added to p0 and taken from q0, so the two samples move towards each
        // other.
        int delta = clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3);
        out.p[0] = clip1(p0 + delta);
        out.q[0] = clip1(q0 - delta);
        // The second sample may move by at most tc0, not tc, so with tc0 = 0 it stays put. No
        // clipping to 0..255 is needed: the unlimited result is the rounded-down mean of p2 and
        // the middle of the edge, and the limit only pulls it back towards p1.
        if (!chroma && ap < beta)
            out.p[1] = p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1);
        if (!chroma && aq < beta)
            out.q[1] = q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1);
    }
    else
    {
        // The long filter needs a smooth side and a small step across the edge: with alpha = 40
        // the step must be below 12. Chroma, and luma failing either test, falls to the short
        // filter, which changes p0 only.
        if (!chroma && ap < beta && iabs(p0 - q0) < ((alpha >> 2) + 2))
        {
            // The weights add up to 8 here and in the p2 line, and to 4 in the p1 line, matching
            // the shifts. The results are weighted means of samples and so stay within 0..255
            // without clipping.
            out.p[0] = (p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3;
            out.p[1] = (p2 + p1 + p0 + q0 + 2) >> 2;
            out.p[2] = (2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3;
        }
        else
            out.p[0] = (2 * p1 + p0 + q1 + 2) >> 2;
        // The q side is decided apart from the p side, so one line can get the long filter on one
        // side and the short one on the other.
        if (!chroma && aq < beta && iabs(p0 - q0) < ((alpha >> 2) + 2))
        {
            out.q[0] = (p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3;
            out.q[1] = (p0 + q0 + q1 + q2 + 2) >> 2;
            out.q[2] = (2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3;
        }
        else
            out.q[0] = (2 * q1 + q0 + p1 + 2) >> 2;
    }
    return out;
}

/* ---- a kernel on a plane -------------------------------------------------- */

enum Kind { LUMA, CHROMA, LUMA_INTRA, CHROMA_INTRA };

// One entry of the deblocking table together with what a test needs to drive it. Exactly one of
// inter and intra is set, and the tests look at which one is non-null to choose the call.
struct Kernel
{
    const char *name;
    Kind kind;
    bool horizontal_edge;  /* _v: across a horizontal edge */
    ovra_deblock_inter_t inter;
    ovra_deblock_intra_t intra;
};

// Flattens the table into a list whose order other tests rely on: NormalLumaClipping takes entry 0
// as luma_v, and the table test pairs two such lists by index.
std::vector<Kernel> kernels(const ovra_deblock_functions_t &f)
{
    return {
        { "luma_v", LUMA, true, f.deblock_luma_v, nullptr },
        { "luma_h", LUMA, false, f.deblock_luma_h, nullptr },
        { "chroma_v", CHROMA, true, f.deblock_chroma_v, nullptr },
        { "chroma_h", CHROMA, false, f.deblock_chroma_h, nullptr },
        { "luma_intra_v", LUMA_INTRA, true, nullptr, f.deblock_luma_intra_v },
        { "luma_intra_h", LUMA_INTRA, false, nullptr, f.deblock_luma_intra_h },
        { "chroma_intra_v", CHROMA_INTRA, true, nullptr, f.deblock_chroma_intra_v },
        { "chroma_intra_h", CHROMA_INTRA, false, nullptr, f.deblock_chroma_intra_h },
    };
}

bool is_chroma(Kind k)
{
    return k == CHROMA || k == CHROMA_INTRA;
}
// One macroblock edge is 16 luma or 8 chroma lines long.
int lines_of(Kind k)
{
    return is_chroma(k) ? 8 : 16;
}

/* A plane of 32 columns and 32 rows with row stride 32 or 64 (field
 * filtering passes twice the stride).  The edge lies between row / column
 * 15 and 16; lines start at column / row 8. */
struct Plane
{
    int stride;
    std::vector<uint8_t> px;
    // 32 spare bytes lie before the first row and 32 after the last. check compares the whole
    // buffer, so a write that strays a little outside the rows is noticed too.
    explicit Plane(int s) : stride(s), px(32 * s + 64, 0x5A) {}
    uint8_t *at(int x, int y) { return px.data() + 32 + y * stride + x; }
};

struct Edge
{
    bool horizontal;
    uint8_t *q0(Plane &pl, int line) { return horizontal ? pl.at(8 + line, 16) : pl.at(16, 8 + line); }
    int step(Plane &pl) { return horizontal ? pl.stride : 1; }
};

Line read_line(Plane &pl, Edge e, int line)
{
    Line l;
    uint8_t *q = e.q0(pl, line);
    int d = e.step(pl);
    for (int k = 0; k < 4; k++)
    {
        // p0 is one step before q0, hence k + 1 on this side and k on the other.
        l.p[k] = q[-(k + 1) * d];
        l.q[k] = q[k * d];
    }
    return l;
}

// The inverse of read_line. It stores all eight samples, so those the filter left alone are
// written back with their old values.
void write_line(Plane &pl, Edge e, int line, const Line &l)
{
    uint8_t *q = e.q0(pl, line);
    int d = e.step(pl);
    for (int k = 0; k < 4; k++)
    {
        q[-(k + 1) * d] = (uint8_t)l.p[k];
        q[k * d] = (uint8_t)l.q[k];
    }
}

/* Runs the kernel, and the standard on a copy; the whole planes must agree.
 * tc holds the kernel's four clipping values (luma tc0, chroma tc). */
void check(const Kernel &k, Plane pl, int alpha, int beta, const int8_t tc[4], const std::string &what)
{
    // pl arrived by value, so the kernel can work on it in place while want receives the reference
    // result. The caller's plane is not changed.
    Edge e{ k.horizontal_edge };
    Plane want = pl;
    int n = lines_of(k.kind);
    for (int i = 0; i < n; i++)
    {
        int seg = is_chroma(k.kind) ? i / 2 : i / 4;
        int bS, tc0 = 0;
        switch (k.kind)
        {
        // For luma only a negative value switches a segment off; 0 still lets p0 and q0 move when
        // a side is smooth. For chroma the kernel expects the table value plus 1, so 0 means off,
        // and 1 is taken away again because std_filter adds it: 3 becomes tc0 = 2.
        case LUMA: bS = tc[seg] < 0 ? 0 : 1, tc0 = tc[seg]; break;
        case CHROMA: bS = tc[seg] <= 0 ? 0 : 1, tc0 = tc[seg] - 1; break;
        default: bS = 4; break;
        }
        // Any nonzero bS below 4 gives the same result in std_filter once tc0 is known, so 1
        // stands for 1 to 3. The lines share no samples, so their order is free.
        write_line(want, e, i, std_filter(read_line(want, e, i), is_chroma(k.kind), bS, alpha, beta, tc0));
    }
    if (k.inter)
        k.inter(e.q0(pl, 0), pl.stride, alpha, beta, tc);
    else
        k.intra(e.q0(pl, 0), pl.stride, alpha, beta);
    // The comparison includes the margins and the columns between rows, so writes beyond the
    // edge's own lines count as errors. It stops at the first difference to keep one failure from
    // printing a whole plane.
    for (size_t i = 0; i < pl.px.size(); i++)
        if (pl.px[i] != want.px[i])
        {
            ADD_FAILURE() << k.name << " " << what << ": byte " << i << " is " << (int)pl.px[i] << ", expected "
                          << (int)want.px[i] << " (alpha " << alpha << ", beta " << beta << ", tc " << (int)tc[0]
                          << " " << (int)tc[1] << " " << (int)tc[2] << " " << (int)tc[3] << ")";
            return;
        }
}

// Sets up the table for a processor with no flags, which is the form the hand-worked tests below
// run.
ovra_deblock_functions_t portable()
{
    ovra_deblock_functions_t f;
    memset(&f, 0, sizeof(f));
    ovra_deblock_init(0, &f);
    return f;
}

TEST(Deblock, PortableTableHoldsTheNamedForms)
{
    ovra_deblock_functions_t f = portable();
    for (const Kernel &k : kernels(f))
    {
        const void *fn = k.inter ? (const void *)k.inter : (const void *)k.intra;
        EXPECT_STREQ(ovra_kernel_name(fn), ("deblock_" + std::string(k.name)).c_str());
    }
}

/* Lines near the thresholds: a small step across the edge and small noise
 * on both sides, or fully random samples, or extremes. */
void fill_random(Plane &pl, Edge e, int lines, int alpha, int beta, std::mt19937 &rng)
{
    std::uniform_int_distribution<int> any(0, 255), kind(0, 9);
    for (int i = 0; i < lines; i++)
    {
        Line l;
        // One line in ten is fully random, one in ten uses only 0 and 255, and the rest sit close
        // to the thresholds.
        int k = kind(rng);
        if (k == 0)
        {
            for (int j = 0; j < 4; j++)
                l.p[j] = any(rng), l.q[j] = any(rng);
        }
        else if (k == 1)
        {
            for (int j = 0; j < 4; j++)
                l.p[j] = (any(rng) & 1) * 255, l.q[j] = (any(rng) & 1) * 255;
        }
        else
        {
            int base = any(rng);
            // The step reaches two beyond alpha in both directions, so lines fall on either side
            // of the alpha test as well as exactly on it.
            int step = std::uniform_int_distribution<int>(-alpha - 2, alpha + 2)(rng);
            std::uniform_int_distribution<int> noise(-beta - 1, beta + 1);
            for (int j = 0; j < 4; j++)
            {
                // The noise shrinks with distance from the edge. With beta = 6 the edge sample
                // moves by up to 7 and the fourth by at most 1, so the beta tests go both ways
                // while the outer samples stay fairly smooth.
                l.p[j] = clip1(base + noise(rng) / (j + 1));
                l.q[j] = clip1(base + step + noise(rng) / (j + 1));
            }
        }
        write_line(pl, e, i, l);
    }
}

TEST(Deblock, KernelsMatchTheStandardOnRandomEdges)
{
    ovra_deblock_functions_t f = portable();
    std::mt19937 rng(2024);
    // The luma range starts at -1, which marks a skipped segment. The chroma range is the same one
    // shifted up by 1, since chroma kernels take tc0 + 1.
    std::uniform_int_distribution<int> alpha_d(1, 255), beta_d(1, 18), tc0_d(-1, 25), tcc_d(0, 26);
    for (const Kernel &k : kernels(f))
        for (int stride : { 32, 64 })
            for (int iter = 0; iter < 300; iter++)
            {
                Plane pl(stride);
                for (uint8_t &v : pl.px)
                    v = (uint8_t)rng();
                int alpha = alpha_d(rng), beta = beta_d(rng);
                // Each tenth round uses the upper end of both ranges, so that many lines pass the
                // tests and the filter arithmetic gets exercised.
                if (iter % 10 == 0)
                    alpha = 255, beta = 18;
                int8_t tc[4];
                for (int8_t &t : tc)
                    t = (int8_t)(k.kind == CHROMA ? tcc_d(rng) : tc0_d(rng));
                // The lines on the edge are drawn again after alpha and beta are known. The random
                // bytes around them remain and reveal stray writes.
                fill_random(pl, Edge{ k.horizontal_edge }, lines_of(k.kind), alpha, beta, rng);
                check(k, pl, alpha, beta, tc, "stride " + std::to_string(stride));
            }
}

/* One line of the given samples repeated along the whole edge. */
Plane edge_of(const Kernel &k, Line l, int stride = 32)
{
    Plane pl(stride);
    for (int i = 0; i < lines_of(k.kind); i++)
        write_line(pl, Edge{ k.horizontal_edge }, i, l);
    return pl;
}

// Filters in place. Intra kernels take no clipping values, so tc may be null for them.
void run(const Kernel &k, Plane &pl, int alpha, int beta, const int8_t tc[4])
{
    uint8_t *q0 = Edge{ k.horizontal_edge }.q0(pl, 0);
    if (k.inter)
        k.inter(q0, pl.stride, alpha, beta, tc);
    else
        k.intra(q0, pl.stride, alpha, beta);
}

TEST(Deblock, ThresholdsAreStrict)
{
    ovra_deblock_functions_t f = portable();
    // 3 keeps all four segments switched on for luma and chroma alike, so only the thresholds can
    // stop the filter.
    const int8_t tc[4] = { 3, 3, 3, 3 };
    const int alpha = 20, beta = 6;
    /* (line, filtered?) - each threshold met exactly leaves the line alone,
     * one below it filters */
    struct Case
    {
        const char *what;
        Line l;
        bool filtered;
    } cases[] = {
        { "|p0-q0| = alpha", { { 100, 100, 100, 100 }, { 120, 120, 120, 120 } }, false },
        { "|p0-q0| = alpha-1", { { 100, 100, 100, 100 }, { 119, 119, 119, 119 } }, true },
        { "|p1-p0| = beta", { { 100, 106, 106, 106 }, { 110, 110, 110, 110 } }, false },
        { "|p1-p0| = beta-1", { { 100, 105, 105, 105 }, { 110, 110, 110, 110 } }, true },
        { "|q1-q0| = beta", { { 100, 100, 100, 100 }, { 110, 104, 104, 104 } }, false },
        { "|q1-q0| = beta-1", { { 100, 100, 100, 100 }, { 110, 105, 105, 105 } }, true },
    };
    // Each line varies one difference and keeps the others well inside their limits. In the beta
    // cases, for instance, p0 and q0 differ by 10 against an alpha of 20, so the result hangs on
    // the named threshold alone.
    for (const Kernel &k : kernels(f))
        for (const Case &c : cases)
        {
            Plane pl = edge_of(k, c.l), before = pl;
            run(k, pl, alpha, beta, tc);
            EXPECT_EQ(pl.px != before.px, c.filtered) << k.name << ": " << c.what;
        }
}

TEST(Deblock, NormalLumaClipping)
{
    ovra_deblock_functions_t f = portable();
    // Entry 0 of the list is luma_v, which is why the edge above the read-back is a horizontal
    // one.
    Kernel luma = kernels(f)[0];
    Edge e{ true };
    struct Case
    {
        const char *what;
        Line in;
        int tc0;
        Line out;
    } cases[] = {
        /* tc0 0 with both side tests passing: p1, q1 stay, p0 and q0 move
         * by tc = 2 (the unclipped delta is 4) */
        { "tc0 0", { { 100, 100, 100, 100 }, { 110, 110, 110, 110 } }, 0,
          { { 102, 100, 100, 100 }, { 108, 110, 110, 110 } } },
        /* only the p side passes |p2 - p0| < beta: tc = tc0 + 1, q1 stays */
        { "p side only", { { 100, 100, 100, 100 }, { 110, 110, 116, 116 } }, 1,
          { { 102, 101, 100, 100 }, { 108, 110, 116, 116 } } },
        /* p0 + delta = 256 and q0 - delta = -1 are clipped */
        { "clip high", { { 252, 255, 255, 255 }, { 255, 238, 238, 238 } }, 25,
          { { 255, 254, 255, 255 }, { 251, 246, 238, 238 } } },
        { "clip low", { { 3, 0, 0, 0 }, { 0, 17, 17, 17 } }, 25,
          { { 0, 1, 0, 0 }, { 4, 9, 17, 17 } } },
    };
    for (const Case &c : cases)
    {
        Plane pl = edge_of(luma, c.in);
        const int8_t tc[4] = { (int8_t)c.tc0, (int8_t)c.tc0, (int8_t)c.tc0, (int8_t)c.tc0 };
        // The two clip cases are recognised by tc0 = 25 and get beta 18, since their q1 and q0
        // differ by 17 and would fail a beta of 6. In "clip high" the delta is (12 + 17 + 4) >> 3
        // = 4, so p0 goes from 252 to 256 and is cut to 255, while q0 becomes 251.
        run(luma, pl, 40, 6 + 12 * (c.tc0 == 25), tc);
        for (int i = 0; i < 16; i++)
        {
            Line got = read_line(pl, e, i);
            for (int j = 0; j < 4; j++)
            {
                EXPECT_EQ(got.p[j], c.out.p[j]) << c.what << " p" << j << " line " << i;
                EXPECT_EQ(got.q[j], c.out.q[j]) << c.what << " q" << j << " line " << i;
            }
        }
    }
}

TEST(Deblock, SkippedSegments)
{
    ovra_deblock_functions_t f = portable();
    Line l = { { 100, 100, 100, 100 }, { 110, 110, 110, 110 } };
    for (const Kernel &k : kernels(f))
    {
        if (!k.inter)
            continue;
        /* luma skips a negative value, chroma also 0 */
        const int8_t tc[4] = { 2, (int8_t)(k.kind == LUMA ? -1 : 0), 2, 2 };
        // Only the second of the four values is a skip value, so the segments around it prove that
        // the kernel moves on to the right lines after a skip.
        Plane pl = edge_of(k, l), before = pl;
        run(k, pl, 40, 6, tc);
        int per = k.kind == LUMA ? 4 : 2;
        Edge e{ k.horizontal_edge };
        for (int i = 0; i < lines_of(k.kind); i++)
        {
            bool changed = read_line(pl, e, i).p[0] != read_line(before, e, i).p[0];
            EXPECT_EQ(changed, i / per != 1) << k.name << " line " << i;
        }
    }
}

TEST(Deblock, StrongLumaBranch)
{
    ovra_deblock_functions_t f = portable();
    const int alpha = 40;  /* (alpha >> 2) + 2 = 12 */
    for (const Kernel &k : kernels(f))
    {
        if (k.kind != LUMA_INTRA)
            continue;
        Edge e{ k.horizontal_edge };
        /* |p0 - q0| = 11: the strong branch changes p0..p2 and q0..q2 */
        Plane strong = edge_of(k, { { 100, 100, 100, 100 }, { 111, 111, 111, 111 } });
        run(k, strong, alpha, 6, nullptr);
        Line s = read_line(strong, e, 0);
        // The sums are written out term by term in the order of the filter formula: p2, 2*p1,
        // 2*p0, 2*q0, q1 and the rounding 4. They make 837, and 837 >> 3 is 104.
        EXPECT_EQ(s.p[0], (100 + 200 + 200 + 222 + 111 + 4) >> 3) << k.name;
        EXPECT_EQ(s.p[1], (300 + 111 + 2) >> 2) << k.name;
        EXPECT_EQ(s.p[2], (200 + 300 + 100 + 100 + 111 + 4) >> 3) << k.name;
        EXPECT_EQ(s.q[2], (222 + 333 + 111 + 111 + 100 + 4) >> 3) << k.name;
        /* |p0 - q0| = 12: the weak branch changes only p0 and q0 */
        Plane weak = edge_of(k, { { 100, 100, 100, 100 }, { 112, 112, 112, 112 } });
        // A step of 12 just fails the test for the strong branch but is still below alpha, so the
        // line is filtered by the short formula: p0 becomes 414 >> 2 = 103.
        run(k, weak, alpha, 6, nullptr);
        Line w = read_line(weak, e, 0);
        EXPECT_EQ(w.p[0], (200 + 100 + 112 + 2) >> 2) << k.name;
        EXPECT_EQ(w.q[0], (224 + 112 + 100 + 2) >> 2) << k.name;
        EXPECT_EQ(w.p[1], 100) << k.name;
        EXPECT_EQ(w.q[1], 112) << k.name;
    }
}

}  // namespace

/* ---- every table form against the portable form ---------------------------- */

#include "kernel_check.h"

namespace {

using kcheck::Access;
using kcheck::Arena;
using kcheck::Gen;

/* An edge of the kernel's lines, 4 samples on each side, in a plane whose
 * stride is a multiple of 16 (q0 of a horizontal edge 16-byte aligned, as
 * the luma forms demand).  Lines near the thresholds: a step of about
 * alpha across the edge and noise of about beta on each side. */
template <class Call>
struct EdgeBody
{
    // The kind and direction come from the kernel's list entry, while the template parameter of
    // the struct says which of the two call signatures to use.
    Kind kind;
    bool horizontal;
    template <class C>
    void operator()(Arena &a, Gen &g, C call) const
    {
        int stride = 16 * g.uniform(2, 4), n = lines_of(kind);
        // For a horizontal edge the block is n samples wide and 8 rows high, for a vertical edge
        // the other way round. The kernel both reads and writes it.
        uint8_t *blk = horizontal ? a.plane(n, 8, stride, Access::InOut) : a.plane(8, n, stride, Access::InOut);
        int alpha = g.uniform(1, 255), beta = g.uniform(1, 18);
        int base = g.value(0, 255);
        for (int i = 0; i < n; i++)
        {
            int step = g.uniform(-alpha - 2, alpha + 2);
            for (int k = 0; k < 8; k++)
            {
                // k runs across the edge from p3 at 0 through p0 at 3 and q0 at 4 to q3 at 7. The
                // divisor is 1 next to the edge and 4 at the far ends, so noise fades with
                // distance.
                int v = clip1((k < 4 ? base : base + step) + g.uniform(-beta - 1, beta + 1) / (1 + (k < 4 ? 3 - k : k - 4)));
                if (g.pattern() == kcheck::Pattern::Extremes)
                    v = g.value(0, 255);
                (horizontal ? blk[k * stride + i] : blk[i * stride + k]) = (uint8_t)v;
            }
        }
        // Four samples of the p side come first, so q0 is the fifth row or the fifth column of the
        // block.
        uint8_t *q0 = horizontal ? blk + 4 * stride : blk + 4;
        // The choice has to be made at compile time: the two kernel types take different numbers
        // of arguments, and a plain if would have to compile both calls for each type.
        if constexpr (std::is_same_v<Call, ovra_deblock_inter_t>)
        {
            int8_t *tc = a.array<int8_t>(4, Access::In);
            // Luma may draw -1 to skip a segment. Chroma values are one higher, with 0 as the skip
            // value.
            for (int k = 0; k < 4; k++)
                tc[k] = (int8_t)(kind == LUMA ? g.uniform(-1, 25) : g.uniform(0, 26));
            call(q0, stride, alpha, beta, (const int8_t *)tc);
        }
        else
            call(q0, stride, alpha, beta);
    }
};

TEST(DeblockTable, EveryLevelMatchesPortable)
{
    kcheck::for_each_level<ovra_deblock_functions_t>(
        [](uint32_t cpu, ovra_deblock_functions_t *f) { ovra_deblock_init(cpu, f); },
        [](const kcheck::CpuLevel &, const ovra_deblock_functions_t &ref, const ovra_deblock_functions_t &t) {
            const kcheck::Options opt = { .iterations = 48 };
            // Both lists come from kernels() and so have the same order, which makes entry i of
            // one the counterpart of entry i of the other.
            std::vector<Kernel> r = kernels(ref), k = kernels(t);
            for (size_t i = 0; i < k.size(); i++)
            {
                if (k[i].inter)
                    EXPECT_TRUE(kcheck::check(k[i].name, r[i].inter, k[i].inter,
                                              EdgeBody<ovra_deblock_inter_t>{ k[i].kind, k[i].horizontal_edge }, opt));
                else
                    EXPECT_TRUE(kcheck::check(k[i].name, r[i].intra, k[i].intra,
                                              EdgeBody<ovra_deblock_intra_t>{ k[i].kind, k[i].horizontal_edge }, opt));
            }
        });
}

}  // namespace
