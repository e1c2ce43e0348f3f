/*
 * Row deblocking against a plain whole-picture deblocking filter written
 * from H.264 clause 8.7 (edge order, boundary strength, thresholds and the
 * sample filters), on random macroblock data: intra and inter neighbours,
 * coefficients with and without the 8x8 transform, reference and motion
 * differences, P and B slices, frames and field pairs.
 */
#include "test_macroblock_fixture.h"

#include "common/cpu.h"

#include <array>

namespace {

using mbtest::Context;
using mbtest::Settings;

/* ---- the standard's tables (Tables 8-15, 8-16, 8-17) -------------------- */

const int kAlpha[52] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 5, 6, 7, 8, 9, 10, 12, 13,
    15, 17, 20, 22, 25, 28, 32, 36, 40, 45, 50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255,
};
// Entries 0 to 15 are 0 here and in kAlpha. As the sample tests are strict, an edge whose index
// falls there is not filtered at all.
const int kBeta[52] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4,
    6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18,
};
// The row is the clipped alpha index and the column is bS - 1, for bS 1 to 3. Strength 4 has no
// column, so callers must not look it up.
const int kTc0[52][3] = {
    {0,0,0},{0,0,0},{0,0,0},{0,0,0},{0,0,0},{0,0,0},{0,0,0},{0,0,0},{0,0,0},{0,0,0},{0,0,0},{0,0,0},{0,0,0},
    {0,0,0},{0,0,0},{0,0,0},{0,0,0},{0,0,1},{0,0,1},{0,0,1},{0,0,1},{0,1,1},{0,1,1},{1,1,1},{1,1,1},{1,1,1},
    {1,1,1},{1,1,2},{1,1,2},{1,1,2},{1,1,2},{1,2,3},{1,2,3},{2,2,3},{2,2,4},{2,3,4},{2,3,4},{3,3,5},{3,4,6},
    {3,4,6},{4,5,7},{4,5,8},{4,6,9},{5,7,10},{6,8,11},{6,8,13},{7,10,14},{8,11,16},{9,12,18},{10,13,20},{11,15,23},{13,17,25},
};
// Maps a luma-scale QP to the chroma QP: values below 30 stay as they are, 30 becomes 29 and 51
// becomes 39. The table ends at 51, so callers clip their argument first.
int qpc_of(int qpi)
{
    static const int t[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
    return qpi < 30 ? qpi : t[qpi - 30];
}
int clip51(int x) { return std::clamp(x, 0, 51); }
uint8_t clip1(int x) { return (uint8_t)std::clamp(x, 0, 255); }

/* ---- the sample filters (8.7.2.3, 8.7.2.4) ------------------------------ */

/* One line across an edge: q points at q0, step crosses the edge. */
void filter_line(uint8_t *q, int step, bool strong, int alpha, int beta, int tc0, bool chroma)
{
    // The samples are read into locals before any is stored, so the in-place writes below cannot
    // feed into later formulas.
    int p0 = q[-step], p1 = q[-2 * step], q0 = q[0], q1 = q[step];
    if (!(abs(p0 - q0) < alpha && abs(p1 - p0) < beta && abs(q1 - q0) < beta))
        return;
    // Chroma filtering touches at most two samples on each side, so p2 and q2 are not read for it.
    // The 0 put in their place has no effect, since each use of ap and aq is guarded by the chroma
    // flag.
    int p2 = chroma ? 0 : q[-3 * step], q2 = chroma ? 0 : q[2 * step];
    if (strong)
    {
        if (chroma)
        {
            q[-step] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
            q[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
            return;
        }
        // The fourth samples are needed only by the strong luma filter and are read only there.
        int p3 = q[-4 * step], q3 = q[3 * step];
        int ap = abs(p2 - p0), aq = abs(q2 - q0);
        bool small = abs(p0 - q0) < ((alpha >> 2) + 2);
        if (ap < beta && small)
        {
            q[-step] = (uint8_t)((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
            q[-2 * step] = (uint8_t)((p2 + p1 + p0 + q0 + 2) >> 2);
            q[-3 * step] = (uint8_t)((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
        }
        else
            q[-step] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
        if (aq < beta && small)
        {
            q[0] = (uint8_t)((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
            q[step] = (uint8_t)((p0 + q0 + q1 + q2 + 2) >> 2);
            q[2 * step] = (uint8_t)((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
        }
        else
            q[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
        return;
    }
    // tc widens by 1 for each smooth luma side and by a fixed 1 for chroma. p0 and q0 move by up
    // to tc, while p1 and q1 below are limited to the narrower tc0.
    int ap = abs(p2 - p0), aq = abs(q2 - q0);
    int tc = chroma ? tc0 + 1 : tc0 + (ap < beta) + (aq < beta);
    int delta = std::clamp((((q0 - p0) << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
    q[-step] = clip1(p0 + delta);
    q[0] = clip1(q0 - delta);
    if (!chroma && ap < beta)
        q[-2 * step] = (uint8_t)(p1 + std::clamp((p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1, -tc0, tc0));
    if (!chroma && aq < beta)
        q[step] = (uint8_t)(q1 + std::clamp((q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1, -tc0, tc0));
}

/* The same filters behind the kernel interface of the deblocking table. */
template <bool V, bool CHROMA>
void kernel_inter(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc)
{
    const int lines = CHROMA ? 8 : 16;
    for (int i = 0; i < lines; i++)
    {
        // Four clipping values serve the whole edge, four luma or two chroma lines each. Chroma
        // values arrive as tc0 + 1, so 0 already means skip there, and the 1 is removed before the
        // call because filter_line adds it again.
        int t = tc[CHROMA ? i / 2 : i / 4];
        if (CHROMA ? t <= 0 : t < 0)
            continue;
        // With V set the lines lie side by side in x and the filter steps from row to row;
        // otherwise the lines are rows and the step is one sample.
        filter_line(V ? pix + i : pix + i * stride, V ? stride : 1, false, alpha, beta, CHROMA ? t - 1 : t, CHROMA);
    }
}
// The strong counterpart has no clipping values and so no way to skip a segment: all 16 or 8 lines
// go through the threshold tests.
template <bool V, bool CHROMA>
void kernel_intra(uint8_t *pix, int stride, int alpha, int beta)
{
    for (int i = 0; i < (CHROMA ? 8 : 16); i++)
        filter_line(V ? pix + i : pix + i * stride, V ? stride : 1, true, alpha, beta, 0, CHROMA);
}

// Puts the plain filters into the slots the row code calls. A mismatch then points to the choice
// of edges, strengths and thresholds, not to an optimised kernel.
void install_test_kernels(ovra_deblock_functions_t *d)
{
    d->deblock_luma_v = kernel_inter<true, false>;
    d->deblock_luma_h = kernel_inter<false, false>;
    d->deblock_chroma_v = kernel_inter<true, true>;
    d->deblock_chroma_h = kernel_inter<false, true>;
    d->deblock_luma_intra_v = kernel_intra<true, false>;
    d->deblock_luma_intra_h = kernel_intra<false, false>;
    d->deblock_chroma_intra_v = kernel_intra<true, true>;
    d->deblock_chroma_intra_h = kernel_intra<false, true>;
}

/* ---- macroblock data and the whole-picture reference -------------------- */

struct MbData
{
    // t8 is nonzero when the macroblock uses the 8x8 transform. That drops its odd luma edges and
    // makes its coefficient counts apply per 8x8 quadrant.
    int type, qp, t8;
    int nnz[4][4];                  /* [y][x], luma */
    // A negative entry means that the list is not used by that 8x8 block.
    int ref[2][2][2];               /* [list][y8][x8] */
    int mv[2][4][4][2];             /* [list][y][x] */
};

struct Picture
{
    // For a field this is the size of the field, so the height is half that of the frame.
    int w, h;                       /* in macroblocks */
    bool b_field, b_bslice;
    int alpha_off, beta_off, chroma_off;
    std::vector<MbData> mbs;        /* in raster order of this picture */
    /* identity of a reference: list-0 / list-1 entry -> picture key */
    std::function<long(int, int)> pic_of;
};

/* Clause 8.7.2.1 for the edge between p (macroblock mp, 4x4 block bp) and
 * q (mq, bq). */
int reference_bs(const Picture &pic, const MbData &mp, int pbx, int pby, const MbData &mq, int qbx, int qby,
                 bool mb_edge, bool vertical)
{
    // The cases are tried from the strongest down and the first match wins: intra gives 4 or 3,
    // coefficients 2, and different references or distant vectors 1.
    bool intra_p = OVRA_MB_IS_INTRA(mp.type), intra_q = OVRA_MB_IS_INTRA(mq.type);
    // On a macroblock edge next to intra data a horizontal edge in a field picture gets 3 and the
    // others get 4. Inside a macroblock intra gives 3 in either direction.
    if (mb_edge && (intra_p || intra_q))
        return (!pic.b_field || vertical) ? 4 : 3;
    if (intra_p || intra_q)
        return 3;
    auto coded = [](const MbData &m, int bx, int by)
    {
        if (!m.t8)
            return m.nnz[by][bx] != 0;
        // With the 8x8 transform a coefficient anywhere in the quadrant counts for all four of its
        // blocks. Block (3, 1) looks at the quadrant starting at (2, 0).
        int x0 = bx & ~1, y0 = by & ~1;
        return (m.nnz[y0][x0] | m.nnz[y0][x0 + 1] | m.nnz[y0 + 1][x0] | m.nnz[y0 + 1][x0 + 1]) != 0;
    };
    if (coded(mp, pbx, pby) || coded(mq, qbx, qby))
        return 2;
    /* references and vectors used for each side */
    struct Pred { std::vector<long> pics; std::vector<std::array<int, 2>> mvs; };
    // Collects the references and vectors a block really uses. P slices look at list 0 only, so
    // whatever is stored for list 1 does not matter there.
    auto pred = [&](const MbData &m, int bx, int by)
    {
        Pred r;
        for (int l = 0; l < (pic.b_bslice ? 2 : 1); l++)
        {
            int rf = m.ref[l][by >> 1][bx >> 1];
            if (rf < 0)
                continue;
            // The picture's key is stored, not the list index, so two entries that name the same
            // picture compare as equal.
            r.pics.push_back(pic.pic_of(l, rf));
            r.mvs.push_back({m.mv[l][by][bx][0], m.mv[l][by][bx][1]});
        }
        return r;
    };
    Pred a = pred(mp, pbx, pby), b = pred(mq, qbx, qby);
    // Sorted copies are compared so that the list a picture came from does not matter: {A, B}
    // equals {B, A}. A different number of references also gives 1. The originals keep list order,
    // because the vectors below are matched to them by position.
    std::vector<long> sa = a.pics, sb = b.pics;
    std::sort(sa.begin(), sa.end());
    std::sort(sb.begin(), sb.end());
    if (sa != sb)
        return 1;
    // In a field a vertical difference of 2 already counts as far, in a frame it takes 4. The
    // horizontal limit is 4 in both.
    const int ylim = pic.b_field ? 2 : 4;
    auto far = [&](std::array<int, 2> u, std::array<int, 2> v) { return abs(u[0] - v[0]) >= 4 || abs(u[1] - v[1]) >= ylim; };
    // Both sides have the same number of vectors once the sorted lists agree. The code relies on
    // each inter block using at least one reference; the generator below makes sure of that.
    if (a.mvs.size() == 1)
        return far(a.mvs[0], b.mvs[0]);
    /* two vectors each */
    if (a.pics[0] != a.pics[1])
    {
        // With two different pictures each vector is compared with the one pointing at the same
        // picture on the other side. If a uses (A, B) and b uses (B, A), j is 1 and the pairs are
        // crossed.
        int j = b.pics[0] == a.pics[0] ? 0 : 1;
        return far(a.mvs[0], b.mvs[j]) || far(a.mvs[1], b.mvs[1 - j]);
    }
    // Both vectors point to the same picture, so either pairing is valid. The edge is filtered
    // only if the straight and the crossed pairing both contain a distant pair.
    return (far(a.mvs[0], b.mvs[0]) || far(a.mvs[1], b.mvs[1])) &&
           (far(a.mvs[0], b.mvs[1]) || far(a.mvs[1], b.mvs[0]));
}

/* Clause 8.7 over a whole picture (a frame, or one field of it). */
void reference_deblock(const Picture &pic, uint8_t *plane[3], const int stride[3])
{
    // The order is part of the result, since later edges read samples that earlier ones changed:
    // macroblocks in raster order, and in each plane the vertical edges before the horizontal
    // ones, from low to high offsets.
    for (int my = 0; my < pic.h; my++)
        for (int mx = 0; mx < pic.w; mx++)
        {
            const MbData &q = pic.mbs[my * pic.w + mx];
            for (int chroma = 0; chroma < 2; chroma++)
                for (int vertical = 1; vertical >= 0; vertical--)
                    for (int e = 0; e < 4; e++)
                    {
                        // Edges on the left and top border of the picture have no neighbour and
                        // are left alone. For a field, the top border is that of the field.
                        if (e == 0 && (vertical ? mx == 0 : my == 0))
                            continue;
                        if (!chroma && q.t8 && (e & 1))
                            continue;
                        // e counts in luma 4x4 blocks. Chroma has edges only at 0 and 4 samples,
                        // which belong to e = 0 and e = 2.
                        if (chroma && (e & 1))
                            continue;
                        const MbData &p = e ? q : pic.mbs[vertical ? my * pic.w + mx - 1 : (my - 1) * pic.w + mx];
                        // Runs over plane 0 for luma and planes 1 and 2 for chroma.
                        for (int pl = chroma; pl <= 2 * chroma; pl++)
                        {
                            const int bsz = chroma ? 8 : 16;
                            uint8_t *base = plane[pl] + my * bsz * stride[pl] + mx * bsz;
                            for (int k = 0; k < bsz; k++)
                            {
                                /* the luma 4x4 blocks around luma line k (chroma lines 2k', 2k'+1) */
                                int seg = chroma ? k / 2 : k / 4;
                                int qbx = vertical ? e : seg, qby = vertical ? seg : e;
                                // The block on the p side is the one before e, wrapping to 3 for e
                                // = 0, where it belongs to the neighbouring macroblock.
                                int pbx = vertical ? (e + 3) & 3 : seg, pby = vertical ? seg : (e + 3) & 3;
                                // Chroma has no strength of its own: it reuses the one of the luma
                                // blocks that cover the same area.
                                int bs = reference_bs(pic, p, pbx, pby, q, qbx, qby, e == 0, vertical);
                                if (!bs)
                                    continue;
                                int qp_av;
                                // Each chroma QP is converted before averaging, which differs from
                                // converting the average because the mapping is not linear. QPs 51
                                // and 15 without an offset give (39 + 15 + 1) >> 1 = 27, whereas
                                // converting their mean of 33 would give 32.
                                if (chroma)
                                    qp_av = (qpc_of(clip51(p.qp + pic.chroma_off)) + qpc_of(clip51(q.qp + pic.chroma_off)) + 1) >> 1;
                                else
                                    qp_av = (p.qp + q.qp + 1) >> 1;
                                // The slice offsets can push the index below 0 or above 51, so it
                                // is clipped before the tables are read.
                                int ia = clip51(qp_av + pic.alpha_off), ib = clip51(qp_av + pic.beta_off);
                                int off = chroma ? 2 * e : 4 * e;
                                uint8_t *qs = vertical ? base + off + k * stride[pl] : base + off * stride[pl] + k;
                                // The guard on bs keeps strength 4 away from the table, which has
                                // columns for 1 to 3 only.
                                filter_line(qs, vertical ? 1 : stride[pl], bs == 4, kAlpha[ia], kBeta[ib],
                                            bs < 4 ? kTc0[ia][bs - 1] : 0, chroma);
                            }
                        }
                    }
        }
}

/* b_kernels: the deblocking table of ovra_deblock_init for the running
 * processor instead of the filters above */
struct DeblockCase { int b_bslice, b_il, b_cabac, b_p4x4, seed, b_kernels = 0; };

// Each parameter set gives one slice type, picture structure, entropy coder and seed; the test
// body draws everything else from the seed.
class DeblockRow : public ::testing::TestWithParam<DeblockCase> {};

// Random macroblock data is written once to a plain model and once to the encoder's arrays. The
// model is filtered as a whole picture and the encoder's planes row by row, and then the samples
// are compared.
TEST_P(DeblockRow, WholeFrameMatchesTheStandardFilter)
{
    const DeblockCase tc = GetParam();
    Settings set;
    set.i_mb_width = 5;
    // Four rows make two rows per field in the interlaced cases, so a horizontal macroblock edge
    // exists inside each field.
    set.i_mb_height = 4;
    set.b_interlaced = tc.b_il;
    set.b_cabac = tc.b_cabac;
    Context ctx(set);
    ovra_encoder_t *h = ctx.h;
    std::mt19937 rng(tc.seed);
    const int W = set.i_mb_width, H = set.i_mb_height;

    if (tc.b_kernels)
        ovra_deblock_init(ovra_cpu_detect(), &h->deblock);
    else
        install_test_kernels(&h->deblock);
    std::vector<uint8_t> scratch(64 * W);
    h->scratch_buffer = scratch.data();
    // Matches the generated data: vectors differ within an 8x8 block of a P macroblock only when
    // the 4x4 partitions are switched on here.
    h->param.analyse.inter = tc.b_p4x4 ? OVRA_ANALYSE_P4X4 | OVRA_ANALYSE_P8X8 : OVRA_ANALYSE_P8X8;

    /* references: P lists carry a weighted duplicate (same POC as entry 0) */
    std::vector<ovra_frame_t *> l0, l1;
    if (tc.b_bslice)
    {
        l0 = {ctx.new_frame(-2, true), ctx.new_frame(-4, true)};
        l1 = {ctx.new_frame(2, true), ctx.new_frame(4, true)};
    }
    else
        l0 = {ctx.new_frame(-2, true), ctx.new_frame(-2, true), ctx.new_frame(-4, true)};
    ctx.start_slice(tc.b_bslice ? OVRA_SLICE_TYPE_B : OVRA_SLICE_TYPE_P, l0, l1);

    for (int iter = 0; iter < 4; iter++)
    {
        // Gives even offsets from -12 to 12, the range by which an index can leave 0..51 before
        // clipping.
        h->sh.i_alpha_c0_offset = 2 * ((int)(rng() % 13) - 6);
        h->sh.i_beta_offset = 2 * ((int)(rng() % 13) - 6);
        const int chroma_off = (int)(rng() % 9) - 4;
        h->param.analyse.i_chroma_qp_offset = chroma_off;
        // The table covers QPs from -12 to 63, which is 76 entries. The pointer handed to the
        // encoder is moved up by 12 so that negative QPs index the padding in front. It refers to
        // this array, so it is set again in each iteration.
        uint8_t qpc[76];
        for (int i = 0; i < 76; i++)
            qpc[i] = (uint8_t)qpc_of(clip51(i - 12 + chroma_off));
        h->chroma_qp_table = qpc + 12;

        /* random macroblocks */
        const int n_refs0 = (int)l0.size() << tc.b_il, n_refs1 = (int)l1.size() << tc.b_il;
        std::vector<MbData> mbs(W * H);
        for (int xy = 0; xy < W * H; xy++)
        {
            MbData &m = mbs[xy];
            m = MbData{};
            const int types_p[] = {OVRA_MB_I_4X4, OVRA_MB_I_16X16, OVRA_MB_I_PCM, OVRA_MB_P_L0, OVRA_MB_P_L0,
                                   OVRA_MB_P_8X8, OVRA_MB_P_SKIP, OVRA_MB_P_SKIP};
            const int types_b[] = {OVRA_MB_I_4X4, OVRA_MB_B_L0_L0, OVRA_MB_B_BI_BI, OVRA_MB_B_8X8,
                                   OVRA_MB_B_DIRECT, OVRA_MB_B_SKIP, OVRA_MB_B_L1_L1, OVRA_MB_B_8X8};
            m.type = tc.b_bslice ? types_b[rng() % 8] : types_p[rng() % 8];
            // One macroblock in five, apart from PCM, gets a QP below 20, where edges often fall
            // under the thresholds. PCM counts as QP 0.
            m.qp = m.type == OVRA_MB_I_PCM ? 0 : rng() % 5 == 0 ? (int)(rng() % 20) : 20 + (int)(rng() % 32);
            const bool intra = OVRA_MB_IS_INTRA(m.type);
            const bool skip = m.type == OVRA_MB_P_SKIP;
            // Skipped P macroblocks and 16x16 intra ones do not take the 8x8 transform in this
            // data; for the other types it is a coin toss.
            m.t8 = !skip && m.type != OVRA_MB_I_16X16 && (rng() & 1);
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    m.nnz[y][x] = skip || m.type == OVRA_MB_B_SKIP ? 0 : (rng() % 4 == 0);
            if (m.t8 && tc.b_cabac)     /* the coder's 8x8 flags, repeated */
                for (int q = 0; q < 4; q++)
                {
                    int x0 = 2 * (q & 1), y0 = 2 * (q >> 1);
                    int v = m.nnz[y0][x0];
                    m.nnz[y0][x0 + 1] = m.nnz[y0 + 1][x0] = m.nnz[y0 + 1][x0 + 1] = v;
                }
            // Marks all blocks of a PCM macroblock as coded, with 16 in each count.
            if (m.type == OVRA_MB_I_PCM)
                for (auto &row : m.nnz)
                    for (int &v : row)
                        v = 16;
            for (int l = 0; l < 2; l++)
            {
                const int n_refs = l ? n_refs1 : n_refs0;
                for (int k = 0; k < 4; k++)
                {
                    // Intra blocks use no list and P slices leave list 1 unused, both stored as
                    // -1. A skipped P macroblock uses entry 0, and B blocks may draw -1 in either
                    // list.
                    int r;
                    if (intra || (l && !tc.b_bslice))
                        r = -1;
                    else if (skip)
                        r = 0;
                    else if (tc.b_bslice)
                        r = (int)(rng() % (n_refs + 1)) - 1;
                    else
                        r = (int)(rng() % n_refs);
                    m.ref[l][k >> 1][k & 1] = r;
                }
                // Small spreads keep many vector differences close to the limits. With spread 1
                // two vectors differ by at most 2, which matters in fields but not in frames,
                // while 12 gives clearly distant ones.
                static const int spreads[4] = {0, 1, 3, 12};
                const int spread = spreads[rng() % 4];
                int mv8[4][2];
                for (int k = 0; k < 4; k++)
                    for (int c = 0; c < 2; c++)
                        mv8[k][c] = (int)(rng() % (2 * spread + 1)) - spread;
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 4; x++)
                        for (int c = 0; c < 2; c++)
                        {
                            // Skipped and undivided P macroblocks take one vector for all 16
                            // blocks. The others take one per quadrant: block x = 3, y = 1 uses
                            // entry 1.
                            int k = (skip || m.type == OVRA_MB_P_L0) ? 0 : (x >> 1) + 2 * (y >> 1);
                            int v = mv8[k][c];
                            if (tc.b_p4x4 && m.type == OVRA_MB_P_8X8)
                                v += (int)(rng() % 5) - 2;
                            /* unused lists carry whatever the coder left */
                            if (intra)
                                v = 0;
                            m.mv[l][y][x][c] = v;
                        }
                // The references have to be uniform as well for these types, so quadrant 0 is
                // copied to the other three.
                if (skip || m.type == OVRA_MB_P_L0)
                    for (int k = 1; k < 4; k++)
                        m.ref[l][k >> 1][k & 1] = m.ref[l][0][0];
            }
            // An inter block in a B slice must use at least one list, or the reference would have
            // no vector to compare. Quadrant 0 falls back to list 0, and the loop below repairs
            // the remaining ones with list 1.
            if (tc.b_bslice && !intra && m.ref[0][0][0] < 0 && m.ref[1][0][0] < 0)
                m.ref[0][0][0] = 0;
            for (int k = 0; k < 4 && tc.b_bslice && !intra; k++)
                if (m.ref[0][k >> 1][k & 1] < 0 && m.ref[1][k >> 1][k & 1] < 0)
                    m.ref[1][k >> 1][k & 1] = 0;
        }

        /* into the frame arrays */
        ovra_mb_t *mb = &h->mb;
        for (int xy = 0; xy < W * H; xy++)
        {
            const MbData &m = mbs[xy];
            const int x = xy % W, y = xy / W;
            mb->mb_types[xy] = (int8_t)m.type;
            mb->mb_qp[xy] = (int8_t)m.qp;
            mb->mb_transform_8x8[xy] = (int8_t)m.t8;
            for (int b = 0; b < 16; b++)
                mb->mb_nnz[xy][b] = (uint8_t)m.nnz[b >> 2][b & 3];
            for (int l = 0; l < 2; l++)
            {
                // The references form one grid over the frame, 2 * W entries per row. With W = 5,
                // macroblock (1, 2) starts at 2 * (20 + 1) = 42, which is row 4, column 2.
                for (int k = 0; k < 4; k++)
                    mb->refs[l][2 * (y * 2 * W + x) + (k & 1) + (k >> 1) * 2 * W] = (int8_t)m.ref[l][k >> 1][k & 1];
                for (int b = 0; b < 16; b++)
                {
                    // The vectors use the same layout with four blocks per macroblock each way and
                    // rows of 4 * W entries.
                    int16_t *v = mb->mvs[l][4 * (y * 4 * W + x) + (b & 3) + (b >> 2) * 4 * W];
                    v[0] = (int16_t)m.mv[l][b >> 2][b & 3][0];
                    v[1] = (int16_t)m.mv[l][b >> 2][b & 3][1];
                }
            }
        }
        // The row filter may alter the coefficient counts while it works, so they are kept here
        // and compared at the end.
        std::vector<uint8_t> nnz_before((uint8_t *)mb->mb_nnz, (uint8_t *)mb->mb_nnz + 24 * W * H);

        /* a smooth picture with steps at the block edges, so most edges
         * are within the thresholds */
        ovra_frame_t *f = h->fdec;
        for (int p = 0; p < 3; p++)
        {
            // One step value covers 4x4 luma or 2x2 chroma samples, the same area in both, so the
            // jumps fall on the block edges the filter looks at.
            const int bs = p ? 8 : 16, bw = p ? 2 : 4;
            std::vector<int> step((W * bs / bw + 1) * (H * bs / bw + 1));
            // Most steps are within 4 of zero. One in eight gets up to 30 more in either
            // direction, so that some edges exceed the thresholds.
            for (int &v : step)
                v = (int)(rng() % 9) - 4 + (rng() % 8 == 0 ? (int)(rng() % 60) - 30 : 0);
            // Four rows above and below and eight columns on each side are filled as well. They
            // give the comparison known values outside the picture, and the clamp below makes them
            // continue the border blocks.
            for (int y = -4; y < bs * H + 4; y++)
                for (int x = -8; x < bs * W + 8; x++)
                {
                    int bx = std::clamp(x, 0, bs * W - 1) / bw, by = std::clamp(y, 0, bs * H - 1) / bw;
                    int v = 120 + (x + 2 * y) / 3 + step[by * (W * bs / bw + 1) + bx] + (int)(rng() % 3);
                    f->plane[p][y * f->i_stride[p] + x] = clip1(v);
                }
        }

        /* reference result on a copy of the planes */
        std::vector<std::vector<uint8_t>> want(3);
        for (int p = 0; p < 3; p++)
        {
            const int bs = p ? 8 : 16;
            // The copy starts 4 rows above and 8 columns left of the picture and keeps the stride,
            // so one index addresses the same sample in the copy and in the frame.
            uint8_t *base = f->plane[p] - 4 * f->i_stride[p] - 8;
            want[p].assign(base, base + (bs * H + 8) * f->i_stride[p] + 16);
        }
        // With field pairs the reference treats each field as a picture of its own.
        for (int field = 0; field <= tc.b_il; field++)
        {
            Picture pic;
            pic.w = W;
            pic.h = H >> tc.b_il;
            pic.b_field = tc.b_il;
            pic.b_bslice = tc.b_bslice;
            pic.alpha_off = h->sh.i_alpha_c0_offset;
            pic.beta_off = h->sh.i_beta_offset;
            pic.chroma_off = chroma_off;
            // Takes the macroblock rows of this field only: rows 0 and 2 for the first and 1 and 3
            // for the second when interlaced.
            for (int y = field; y < H; y += 1 + tc.b_il)
                for (int x = 0; x < W; x++)
                    pic.mbs.push_back(mbs[y * W + x]);
            pic.pic_of = [&](int l, int r) -> long
            {
                // Two field references share one frame entry, so the index is halved. The key is
                // four times the POC plus the parity, where an even index means the field of the
                // same parity. The weighted duplicate has the POC of entry 0 and thus the same
                // key.
                ovra_frame_t *fr = (l ? l1 : l0)[r >> tc.b_il];
                return 4 * (long)fr->i_poc + (tc.b_il ? ((r & 1) ^ field) : 0) + 2 * l * 0;
            };
            uint8_t *planes[3];
            int strides[3];
            for (int p = 0; p < 3; p++)
            {
                // Skips the copied margin and, for the second field, one more sample row. The
                // doubled stride below then stays within that field.
                planes[p] = want[p].data() + 4 * f->i_stride[p] + 8 + field * f->i_stride[p];
                strides[p] = f->i_stride[p] << tc.b_il;
            }
            reference_deblock(pic, planes, strides);
        }

        std::vector<uint8_t> luma_before(f->plane[0], f->plane[0] + 16 * H * f->i_stride[0]);
        // In the interlaced case one call covers a pair of macroblock rows, so the loop advances
        // by two.
        for (int y = 0; y < H; y += 1 + tc.b_il)
            ovra_frame_deblock_row(h, y);
        int i_changed = 0;
        for (size_t i = 0; i < luma_before.size(); i++)
            i_changed += luma_before[i] != f->plane[0][i];
        // Without this the comparison would also pass on data that neither filter changes.
        EXPECT_GT(i_changed, 200) << "the data should give the filter work";

        for (int p = 0; p < 3; p++)
        {
            const int bs = p ? 8 : 16;
            const uint8_t *base = f->plane[p] - 4 * f->i_stride[p] - 8;
            // The four rows above and below and two columns on each side are compared too, so a
            // write outside the picture is caught.
            for (int r = 0; r < bs * H + 8; r++)
                for (int c = -2; c < bs * W + 2; c++)
                {
                    const int i = r * f->i_stride[p] + c + 8;
                    ASSERT_EQ(base[i], want[p][i])
                        << "iter " << iter << " plane " << p << " row " << r - 4 << " col " << c;
                }
        }
        EXPECT_TRUE(std::equal(nnz_before.begin(), nnz_before.end(), (uint8_t *)mb->mb_nnz));
    }
}

// The values are slice type, interlacing, CABAC, 4x4 partitions, seed and kernel choice. The first
// ten sets run the row logic with the plain filters, the last four with the kernels picked for the
// running processor.
INSTANTIATE_TEST_SUITE_P(Slices, DeblockRow, ::testing::Values(
    DeblockCase{0, 0, 1, 0, 1}, DeblockCase{0, 0, 0, 0, 2}, DeblockCase{0, 0, 1, 1, 3}, DeblockCase{0, 0, 0, 1, 4},
    DeblockCase{1, 0, 1, 0, 5}, DeblockCase{1, 0, 0, 0, 6}, DeblockCase{0, 1, 1, 0, 7}, DeblockCase{0, 1, 0, 1, 8},
    DeblockCase{1, 1, 1, 0, 9}, DeblockCase{1, 1, 0, 0, 10}, DeblockCase{0, 0, 0, 0, 11, 1},
    DeblockCase{1, 0, 1, 1, 12, 1}, DeblockCase{0, 1, 1, 0, 13, 1}, DeblockCase{1, 1, 0, 0, 14, 1}));

/* ---- targeted cases with recording kernels ------------------------------ */

struct Call { char kind; int dir; long offset; int alpha, beta; int tc[4]; };
// The table holds plain function pointers without a context argument, so the recorders reach their
// output through these globals. DeblockCases::make has to set them before a row is run.
std::vector<Call> *g_calls;
uint8_t *g_base[3];

// Notes the call and leaves the samples alone, so a test sees which edges were chosen and with
// which parameters. The offset is relative to the start of the plane, so dividing by the stride
// gives the row and the remainder is the column.
template <int PLANE, bool V, bool INTRA>
void record(uint8_t *pix, int, int alpha, int beta, const int8_t *tc)
{
    Call c{INTRA ? 'S' : 'N', V, pix - g_base[PLANE], alpha, beta, {0, 0, 0, 0}};
    // Intra calls come with a null tc, which ends the loop at once and leaves the four values at
    // 0.
    for (int i = 0; i < 4 && tc; i++)
        c.tc[i] = tc[i];
    // Adding 32 turns 'N' into 'n' and 'S' into 's' in ASCII.
    c.kind = (char)(c.kind + (PLANE ? 32 : 0));    /* lower case: chroma */
    g_calls->push_back(c);
}
template <int PLANE, bool V>
void record_intra(uint8_t *pix, int s, int alpha, int beta) { record<PLANE, V, true>(pix, s, alpha, beta, nullptr); }

class DeblockCases : public ::testing::Test
{
protected:
    // Owns the encoder that h points into, so h is valid only until the next make replaces the
    // context.
    std::unique_ptr<Context> ctx;
    ovra_encoder_t *h = nullptr;
    std::vector<Call> calls;
    std::vector<uint8_t> scratch;
    // A member and not a local of make, because the encoder keeps a pointer into it while run is
    // called.
    uint8_t qpc[76];

    // Builds a picture in which no edge needs filtering, so that the calls a test records come
    // from what it changed afterwards. Macroblocks are numbered two per row: index 5 is (1, 2) and
    // index 4 is its left neighbour.
    void make(int b_il, int b_bslice, int b_cabac = 1)
    {
        Settings set;
        set.i_mb_width = 2;
        set.i_mb_height = 4;
        set.b_interlaced = b_il;
        set.b_cabac = b_cabac;
        ctx = std::make_unique<Context>(set);
        h = ctx->h;
        scratch.assign(64 * 2, 0);
        h->scratch_buffer = scratch.data();
        for (int i = 0; i < 76; i++)
            qpc[i] = (uint8_t)qpc_of(clip51(i - 12));
        h->chroma_qp_table = qpc + 12;
        // dup has the same POC as a and so stands for a weighted duplicate in list 0.
        ovra_frame_t *a = ctx->new_frame(-2, true), *dup = ctx->new_frame(-2, true), *b = ctx->new_frame(2, true);
        if (b_bslice)
            ctx->start_slice(OVRA_SLICE_TYPE_B, {a, dup}, {b});
        else
            ctx->start_slice(OVRA_SLICE_TYPE_P, {a, dup});
        ovra_deblock_functions_t *d = &h->deblock;
        d->deblock_luma_v = record<0, true, false>;
        d->deblock_luma_h = record<0, false, false>;
        d->deblock_chroma_v = record<1, true, false>;
        d->deblock_chroma_h = record<1, false, false>;
        d->deblock_luma_intra_v = record_intra<0, true>;
        d->deblock_luma_intra_h = record_intra<0, false>;
        d->deblock_chroma_intra_v = record_intra<1, true>;
        d->deblock_chroma_intra_h = record_intra<1, false>;
        // Offsets are measured from the planes of the current frame, so this follows the setup of
        // the slice.
        for (int p = 0; p < 3; p++)
            g_base[p] = h->fdec->plane[p];
        g_calls = &calls;
        /* all P_L0 with reference 0, zero vectors, no coefficients, QP 30 */
        for (int xy = 0; xy < 8; xy++)
        {
            h->mb.mb_types[xy] = OVRA_MB_P_L0;
            h->mb.mb_qp[xy] = 30;
            h->mb.mb_transform_8x8[xy] = 0;
            memset(h->mb.mb_nnz[xy], 0, 24);
        }
        // Eight macroblocks have four references each, 32 bytes per list, and 16 vectors of 4
        // bytes each. List 1 is filled with -1 to mark it unused.
        memset(h->mb.refs[0], 0, 32);
        memset(h->mb.refs[1], -1, 32);
        memset(h->mb.mvs[0], 0, 4 * 128);
        memset(h->mb.mvs[1], 0, 4 * 128);
    }
    /* vector of list l for all 16 blocks of macroblock xy */
    void set_mv(int l, int xy, int x, int y)
    {
        const int mx = xy % 2, my = xy / 2;
        for (int b = 0; b < 16; b++)
        {
            // The same layout as in the test above with two macroblocks per row, which makes 8
            // blocks per row of vectors.
            int16_t *v = h->mb.mvs[l][4 * (my * 8 + mx) + (b & 3) + (b >> 2) * 8];
            v[0] = (int16_t)x;
            v[1] = (int16_t)y;
        }
    }
    void set_ref(int l, int xy, int r)
    {
        const int mx = xy % 2, my = xy / 2;
        for (int k = 0; k < 4; k++)
            h->mb.refs[l][2 * (my * 4 + mx) + (k & 1) + (k >> 1) * 4] = (int8_t)r;
    }
    std::vector<Call> run(int mb_y)
    {
        // Clearing first means the result holds the calls of this row only.
        calls.clear();
        ovra_frame_deblock_row(h, mb_y);
        return calls;
    }
};

// The same vertical difference of 3 is ignored in a frame and filtered in a field, where 2 is
// already enough. The horizontal limit of 4 is tried with 3 and 4 in frames and with 3 in a field.
TEST_F(DeblockCases, MotionThresholdsFramesAndFields)
{
    struct Case { int b_il, dx, dy, want; };
    const Case cases[] = {{0, 0, 3, 0}, {1, 0, 3, 1}, {0, 3, 0, 0}, {0, 4, 0, 1}, {1, 3, 0, 0}, {1, 0, 2, 1}, {1, 0, 1, 0}};
    for (const Case &c : cases)
    {
        make(c.b_il, 0);
        /* macroblock (1, 2) differs from everything around it */
        set_mv(0, 5, c.dx, c.dy);
        auto v = run(2);
        int n_left = 0;
        // Dir 0 is a filter across a vertical edge, and the offset is the top left luma sample of
        // macroblock (1, 2), so this picks out its left edge.
        for (const Call &k : v)
            if (k.kind == 'N' && k.dir == 0 && k.offset == 2 * 16 * h->fdec->i_stride[0] + 16)
            {
                n_left++;
                // The table has 12 padding rows in front, so QP 30 is row 42. Column 1 is the
                // value for bS 1.
                EXPECT_EQ(k.tc[0], ovra_deblock_tc0_table[30 + 12][1]);
            }
        EXPECT_EQ(n_left, c.want) << c.b_il << " " << c.dx << " " << c.dy;
    }
}

TEST_F(DeblockCases, WeightedDuplicateIsTheSameReferenceInP)
{
    make(0, 0);
    set_ref(0, 5, 1);       /* the duplicate of entry 0 */
    auto v = run(2);
    // Entry 1 names the same picture as entry 0 and the vectors are equal, so the row must not
    // call a kernel at all.
    EXPECT_TRUE(v.empty());
    make(0, 1);             /* a B slice compares indices */
    set_ref(0, 5, 1);
    v = run(2);
    EXPECT_FALSE(v.empty());
}

TEST_F(DeblockCases, IntraEdgesFramesAndFields)
{
    for (int b_il : {0, 1})
    {
        make(b_il, 0);
        h->mb.mb_types[5] = OVRA_MB_I_16X16;    /* (1, 2), below an inter macroblock */
        auto v = run(2);
        const long stride = h->fdec->i_stride[0];
        const long top = b_il ? 2 * 16 * stride + 16 : 2 * 16 * stride + 16;
        bool b_left_strong = false, b_top_found = false;
        for (const Call &k : v)
        {
            if (k.dir == 0 && k.offset == top && k.kind == 'S')
                b_left_strong = true;
            // Dir 1 is the edge on top of the macroblock. In a frame it is strong; in a field pair
            // it drops to bS 3 and goes through the normal filter, with the values from column 3.
            if (k.dir == 1 && k.offset == top)
            {
                b_top_found = true;
                if (b_il)
                {
                    EXPECT_EQ(k.kind, 'N');
                    for (int i = 0; i < 4; i++)
                        EXPECT_EQ(k.tc[i], ovra_deblock_tc0_table[30 + 12][3]);
                }
                else
                    EXPECT_EQ(k.kind, 'S');
            }
        }
        EXPECT_TRUE(b_left_strong) << b_il;
        EXPECT_TRUE(b_top_found) << b_il;
    }
}

TEST_F(DeblockCases, PictureEdgesHaveNoEdges)
{
    for (int b_il : {0, 1})
    {
        make(b_il, 0);
        for (int xy = 0; xy < 8; xy++)
            h->mb.mb_types[xy] = OVRA_MB_I_4X4;     /* every edge would be filtered */
        auto v = run(0);
        const long stride = h->fdec->i_stride[0];
        for (const Call &k : v)
        {
            if (k.kind != 'S' && k.kind != 'N')
                continue;
            /* no top edges in row 0 (rows 0 and 1 with field pairs), and the
             * only vertical macroblock edge is at x = 16 */
            if (k.dir == 1)
            {
                // The quotient is the sample row. It must be above 0 in a frame and above 1 with
                // field pairs, where rows 0 and 1 are the top rows of the two fields.
                EXPECT_GT(k.offset / stride, b_il);
            }
            else if (k.kind == 'S')
            {
                EXPECT_EQ(k.offset % stride, 16);
            }
        }
        int n_left = 0;
        for (const Call &k : v)
            n_left += k.kind == 'S' && k.dir == 0;
        // The picture is two macroblocks wide, so each macroblock row has one strong left edge,
        // and a call on a field pair covers two rows.
        EXPECT_EQ(n_left, 1 + b_il);
    }
}

TEST_F(DeblockCases, CavlcEightByEightCountsAreMergedAndRestored)
{
    make(0, 0, 0);
    h->pps->b_transform_8x8_mode = 1;
    h->mb.mb_transform_8x8[5] = 1;
    // Index 5 is block x = 1, y = 1, which does not touch the left edge itself. Only merging the
    // counts of the quadrant gives that edge a strength of 2.
    h->mb.mb_nnz[5][4 * 1 + 1] = 3;         /* one 4x4 count in quadrant 0 */
    std::vector<uint8_t> before((uint8_t *)h->mb.mb_nnz, (uint8_t *)h->mb.mb_nnz + 24 * 8);
    auto v = run(2);
    bool b_found = false;
    for (const Call &k : v)
        if (k.kind == 'N' && k.dir == 0 && k.offset == 2 * 16 * h->fdec->i_stride[0] + 16)
        {
            b_found = true;
            EXPECT_EQ(k.tc[0], ovra_deblock_tc0_table[42][2]);  /* bS 2 on both segments of the quadrant */
            EXPECT_EQ(k.tc[1], ovra_deblock_tc0_table[42][2]);
            // The lower half of the edge borders a quadrant without coefficients, so its segments
            // hold -1 and are skipped.
            EXPECT_EQ(k.tc[2], -1);
        }
    EXPECT_TRUE(b_found);
    // The merged counts may exist only while the row is filtered; afterwards the array must hold
    // the single count again.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), (uint8_t *)h->mb.mb_nnz));
}

TEST_F(DeblockCases, QpThresholdSkipsOnlyInternalEdges)
{
    make(0, 0);
    const int thresh = 15;          /* offsets 0, chroma offset 0 */
    // At index 15 the alpha and beta values are still 0, so an edge between two such macroblocks
    // cannot be filtered.
    for (int xy = 0; xy < 8; xy++)
        h->mb.mb_qp[xy] = (int8_t)thresh;
    // The left neighbour's QP lifts the shared edge to (51 + 15 + 1) >> 1 = 33, while the inside
    // of macroblock 5 stays at 15. The row code thus may leave out the inner edges but not the
    // outer ones.
    h->mb.mb_qp[4] = 51;
    h->mb.mb_types[5] = OVRA_MB_I_4X4;
    auto v = run(2);
    const long base = 2 * 16 * h->fdec->i_stride[0] + 16;
    for (const Call &k : v)
    {
        // Positions are taken relative to the corner of macroblock (1, 2): column 0 is its left
        // edge and row 0 its top edge.
        long col = (k.offset - base) % h->fdec->i_stride[0];
        long row = (k.offset - base) / h->fdec->i_stride[0];
        if (k.kind == 'S' || k.kind == 'N')
        {
            EXPECT_TRUE((k.dir == 0 && col == 0) || (k.dir == 1 && row == 0)) << "internal edge filtered";
        }
    }
    /* the left edge averages 51 and 15: filtered strongly */
    bool b_left = false;
    for (const Call &k : v)
        b_left |= k.kind == 'S' && k.dir == 0 && k.offset == base;
    EXPECT_TRUE(b_left);
}

// The encoder's tables carry 12 extra rows at each end that repeat the outermost entries, so an
// index from -12 to 63 needs no clipping. Index -5 must read the same as 0, and 60 the same as 51.
TEST(DeblockTables, PaddedEntriesEqualClippedIndices)
{
    for (int i = -12; i < 64; i++)
    {
        int c = clip51(i);
        EXPECT_EQ(ovra_deblock_alpha_table[i + 12], kAlpha[c]) << i;
        EXPECT_EQ(ovra_deblock_beta_table[i + 12], kBeta[c]) << i;
        // Column 0 stands for bS 0 and holds -1, the value that makes a luma kernel skip the
        // segment. This shifts the strengths 1 to 3 up by one column against kTc0.
        EXPECT_EQ(ovra_deblock_tc0_table[i + 12][0], -1) << i;
        for (int b = 1; b < 4; b++)
            EXPECT_EQ(ovra_deblock_tc0_table[i + 12][b], kTc0[c][b - 1]) << i;
    }
}

} // namespace
