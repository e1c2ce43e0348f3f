/*
 * Cache load and save: what a saved macroblock leaves in the frame arrays
 * comes back at the right neighbour positions of later loads, with the
 * marks for unavailable neighbours at picture and slice edges; pixels of
 * the encode and reconstruction buffers; the QP and coded-block rules.
 */
#include "test_macroblock_fixture.h"

#include <atomic>
#include <map>
#include <thread>

namespace {

using mbtest::Context;
using mbtest::Settings;

/* What the coder decided for one macroblock, in the cache's own layout. */
struct Saved
{
    // type and qp_in hold what was put into the cache before the save, not what the save stores:
    // an I_8X8 type is stored as I_4X4, and qp_in gives way to the previous QP when nothing is
    // coded. The stored_* lambdas turn this record into the values a later load should show.
    int type, partition, qp_in, cbp_luma, cbp_chroma, transform, chroma_mode;
    int sub[4];
    int8_t modes[4][4];         /* [y][x] */
    uint8_t nnz[4][4];
    uint8_t nnz_c[2][2][2];     /* [plane][y][x] */
    // One reference per 8x8 quadrant, -1 to 1, where -1 means the list is unused. The four 4x4
    // blocks of a quadrant share it, so readers halve the block coordinates.
    int8_t ref[2][2][2];        /* [list][y8][x8] */
    int16_t mv[2][4][4][2];     /* [list][y][x] */
    uint8_t mvd[2][4][4][2];
    int stored_qp;
};

// Carries the parameters only. Each case builds its own Context in the test body, so no encoder
// state passes from one case to the next.
class CacheLoadSave : public ::testing::TestWithParam<std::tuple<int, int, int>>
{
};

const int kTypesP[] = { OVRA_MB_I_4X4, OVRA_MB_I_8X8, OVRA_MB_I_16X16, OVRA_MB_I_PCM, OVRA_MB_P_L0,
                        OVRA_MB_P_8X8, OVRA_MB_P_SKIP };
const int kTypesB[] = { OVRA_MB_I_4X4, OVRA_MB_I_16X16, OVRA_MB_B_DIRECT, OVRA_MB_B_L0_BI, OVRA_MB_B_L1_L1,
                        OVRA_MB_B_8X8, OVRA_MB_B_SKIP };

/*
 * Codes a slice macroblock by macroblock with random decisions (load,
 * decide, save), checking each load against what the neighbours saved.
 * Parameters: slice type, field coding, first macroblock of the slice.
 */
TEST_P(CacheLoadSave, NeighboursComeBackWhereTheyBelong)
{
    const int i_slice = std::get<0>(GetParam());
    const int b_il = std::get<1>(GetParam());
    const int i_first = std::get<2>(GetParam());
    Settings set;
    set.i_mb_width = 4;
    set.i_mb_height = 4;
    set.b_interlaced = b_il;
    // Only an odd first macroblock turns constrained intra on. Among the instantiated cases that
    // is the P slice starting at 5, so changing that start to an even number would drop the
    // coverage of constrained prediction.
    set.b_constrained_intra = i_first & 1;
    Context ctx(set);
    ovra_encoder_t *h = ctx.h;
    const int W = set.i_mb_width;

    std::vector<ovra_frame_t *> l0 = {ctx.new_frame(-4, true, 3), ctx.new_frame(-8, true, 4)};
    std::vector<ovra_frame_t *> l1;
    if (i_slice == OVRA_SLICE_TYPE_B)
        l1 = {ctx.new_frame(4, true, 5)};
    ctx.start_slice(i_slice, i_slice == OVRA_SLICE_TYPE_I ? std::vector<ovra_frame_t *>{} : l0, l1, i_first);

    // The seed depends on the parameters alone, so a failing case repeats exactly. Adding or
    // reordering rng() calls below changes every later decision of the run.
    std::mt19937 rng(77 + i_slice * 10 + b_il + i_first);
    // A map keeps its elements in place when others are inserted, so the pointers nb_of returns
    // stay valid while the current macroblock is worked on.
    std::map<int, Saved> saved;
    ovra_mb_t *mb = &h->mb;
    ovra_mb_cache_t *c = &mb->cache;
    const int i_lists = i_slice == OVRA_SLICE_TYPE_B ? 2 : i_slice == OVRA_SLICE_TYPE_P ? 1 : 0;

    /* expected neighbour values: from the saved record, or the marks */
    auto nb_of = [&](int xy) -> const Saved * { return xy >= i_first && saved.count(xy) ? &saved[xy] : nullptr; };
    // Gives the mode a neighbour offers for mode prediction. I_4X4 and I_8X8 give their own modes,
    // and other types count as DC. With constrained intra an inter neighbour gives -1, the same
    // value as a missing one.
    auto stored_mode = [&](const Saved *s, int x, int y) -> int
    {
        if (s->type == OVRA_MB_I_4X4 || s->type == OVRA_MB_I_8X8)
            return s->modes[y][x];
        if (OVRA_MB_IS_INTRA(s->type) || !set.b_constrained_intra)
            return PRED_4x4_DC;
        return -1;
    };
    auto stored_nnz = [&](const Saved *s, int x, int y) -> int { return s->type == OVRA_MB_I_PCM ? 16 : s->nnz[y][x]; };
    // An intra neighbour is present but has no reference, so it gives -1. That must stay distinct
    // from the -2 expected where there is no neighbour at all.
    auto stored_ref = [&](const Saved *s, int l, int x, int y) -> int
    { return OVRA_MB_IS_INTRA(s->type) ? -1 : s->ref[l][y >> 1][x >> 1]; };
    auto stored_mv = [&](const Saved *s, int l, int x, int y, int k) -> int
    { return OVRA_MB_IS_INTRA(s->type) ? 0 : s->mv[l][y][x][k]; };
    // Skipped and direct macroblocks have vectors but code no difference, so their neighbours must
    // see zero even though random differences were placed in the cache before the save.
    auto stored_mvd = [&](const Saved *s, int l, int x, int y, int k) -> int
    {
        bool b_none = OVRA_MB_IS_INTRA(s->type) || s->type == OVRA_MB_P_SKIP ||
                      s->type == OVRA_MB_B_DIRECT || s->type == OVRA_MB_B_SKIP;
        return b_none ? 0 : s->mvd[l][y][x][k];
    };

    /* coding order: raster, or pair by pair with field coding */
    std::vector<std::pair<int, int>> order;
    // With field coding and a width of 4 the order begins (0,0), (0,1), (1,0), (1,1). Both rows of
    // a pair are finished before moving right, so the left neighbour in the same field is already
    // saved.
    for (int y = 0; y < set.i_mb_height; y += 1 + b_il)
        for (int x = 0; x < W; x++)
            for (int k = 0; k <= b_il; k++)
                order.push_back({x, y + k});

    for (auto [x, y] : order)
    {
        // Macroblocks before the slice are not coded, but the loop still visits them so that the
        // row copy at the bottom runs for their rows too. With a first macroblock of 5, the load
        // at (1,1) needs the copy of row 0.
        const int xy = y * W + x;
        if (xy >= i_first)
        {
            SCOPED_TRACE(testing::Message() << "mb (" << x << "," << y << ")");
            ovra_mb_cache_load(h, x, y);

            /* neighbour availability */
            const int top_xy = W * (y - 1 - b_il) + x;
            const Saved *T = top_xy >= 0 ? nb_of(top_xy) : nullptr;
            const Saved *L = x > 0 ? nb_of(xy - 1) : nullptr;
            const Saved *TL = x > 0 && top_xy >= 1 ? nb_of(top_xy - 1) : nullptr;
            // The bound is -1 because top_xy + 1 is the index looked up. The test on x comes
            // first, so the last column does not wrap to the start of the next row.
            const Saved *TR = x < W - 1 && top_xy >= -1 ? nb_of(top_xy + 1) : nullptr;
            EXPECT_EQ(mb->i_neighbour, (L ? 1 : 0) | (T ? 2 : 0) | (TR ? 4 : 0) | (TL ? 8 : 0));
            // i_neighbour_edge follows the picture geometry and ignores the slice start, whereas
            // i_neighbour also needs the neighbour to be in the slice. For a slice starting at 5
            // and a width of 4, macroblock (1,1) has i_neighbour 0 but i_neighbour_edge 15.
            int i_edge = (x > 0 ? 1 : 0) | (top_xy >= 0 ? 2 : 0) | (x < W - 1 && top_xy >= -1 ? 4 : 0) |
                         (x > 0 && top_xy >= 1 ? 8 : 0);
            EXPECT_EQ(mb->i_neighbour_edge, i_edge);
            EXPECT_EQ(mb->i_mb_left_xy, x > 0 ? xy - 1 : -1);
            EXPECT_EQ(mb->i_mb_top_xy, top_xy >= 0 ? top_xy : -1);
            // The save stores I_8X8 as I_4X4, so the type read back on the left is 0 and the 8x8
            // distinction is gone.
            EXPECT_EQ(mb->i_mb_type_left, L ? (L->type == OVRA_MB_I_8X8 ? 0 : L->type) : -1);
            int i_intra = 0;
            for (auto [s, bit] : {std::pair{L, 1}, {T, 2}, {TR, 4}, {TL, 8}})
                if (s && (!set.b_constrained_intra || OVRA_MB_IS_INTRA(s->type)))
                    i_intra |= bit;
            EXPECT_EQ(mb->i_neighbour_intra, i_intra);
            // For types other than I_PCM the expected value is the one this test writes to mb_cbp
            // just before the save. For I_PCM the save itself replaces it with 0x72f.
            EXPECT_EQ(c->i_cbp_top, T ? (T->type == OVRA_MB_I_PCM ? 0x72f : 0x100 | T->cbp_luma) : -1);
            EXPECT_EQ(c->i_cbp_left, L ? (L->type == OVRA_MB_I_PCM ? 0x72f : 0x100 | L->cbp_luma) : -1);

            /* intra modes and non-zero counts */
            for (int k = 0; k < 4; k++)
            {
                // The cache is 8 entries wide and the current luma blocks start at index 12. The
                // row above is therefore 4 to 7, and the left column is 11, 19, 27 and 35. The top
                // neighbour supplies its bottom row (y = 3), the left one its right column (x =
                // 3).
                EXPECT_EQ(c->intra4x4_pred_mode[4 + k], T ? stored_mode(T, k, 3) : -1) << k;
                EXPECT_EQ(c->intra4x4_pred_mode[11 + 8 * k], L ? stored_mode(L, 3, k) : -1) << k;
                EXPECT_EQ(c->non_zero_count[4 + k], T ? stored_nnz(T, k, 3) : 0x80) << k;
                EXPECT_EQ(c->non_zero_count[11 + 8 * k], L ? stored_nnz(L, 3, k) : 0x80) << k;
            }
            for (int p = 0; p < 2; p++)
                for (int k = 0; k < 2; k++)
                {
                    auto cn = [&](const Saved *s, int cx, int cy)
                    { return s->type == OVRA_MB_I_PCM ? 16 : s->nnz_c[p][cy][cx]; };
                    // Chroma counts use the same 8-wide grid, with blocks starting at 9 for the
                    // first plane and 33 for the second. The row above is 1 and 2, or 25 and 26;
                    // the left column is 8 and 16, or 32 and 40.
                    EXPECT_EQ(c->non_zero_count[1 + 24 * p + k], T ? cn(T, k, 1) : 0x80);
                    EXPECT_EQ(c->non_zero_count[8 + 24 * p + 8 * k], L ? cn(L, 1, k) : 0x80);
                }
            for (int i : {0, 3, 24})
            {
                // These are the corners above and to the left of the two chroma blocks and the
                // luma block. They depend on the top neighbour, not the top-left one: zero when it
                // is available, 0x80 otherwise.
                EXPECT_EQ(c->non_zero_count[i], T ? 0 : 0x80) << i;
            }

            /* references, vectors, vector differences */
            for (int l = 0; l < i_lists; l++)
            {
                auto check = [&](int i, const Saved *s, int bx, int by)
                {
                    SCOPED_TRACE(testing::Message() << "list " << l << " index " << i);
                    // Three states have to be told apart: -2 for no neighbour, -1 for an intra
                    // neighbour or an unused list, and 0 or more for a real reference. The vector
                    // is zero for a missing or intra neighbour.
                    EXPECT_EQ(c->ref[l][i], s ? stored_ref(s, l, bx, by) : -2);
                    EXPECT_EQ(c->mv[l][i][0], s ? stored_mv(s, l, bx, by, 0) : 0);
                    EXPECT_EQ(c->mv[l][i][1], s ? stored_mv(s, l, bx, by, 1) : 0);
                };
                // Only the nearest block of a diagonal neighbour is cached: the bottom-right one
                // of the top-left macroblock at index 3, and the bottom-left one of the top-right
                // macroblock at index 8.
                check(3, TL, 3, 3);
                check(8, TR, 0, 3);
                for (int k = 0; k < 4; k++)
                {
                    check(4 + k, T, k, 3);
                    check(11 + 8 * k, L, 3, k);
                    EXPECT_EQ(c->mvd[l][4 + k][0], T ? stored_mvd(T, l, k, 3, 0) : 0);
                    EXPECT_EQ(c->mvd[l][4 + k][1], T ? stored_mvd(T, l, k, 3, 1) : 0);
                    EXPECT_EQ(c->mvd[l][11 + 8 * k][0], L ? stored_mvd(L, l, 3, k, 0) : 0);
                    EXPECT_EQ(c->mvd[l][11 + 8 * k][1], L ? stored_mvd(L, l, 3, k, 1) : 0);
                }
            }
            if (i_slice == OVRA_SLICE_TYPE_B)
            {
                auto direct = [&](const Saved *s, int k) -> int
                {
                    if (!s)
                        return 0;
                    if (s->type == OVRA_MB_B_DIRECT || s->type == OVRA_MB_B_SKIP)
                        return 1;
                    // For B_8X8 the answer depends on the quadrant touching the current
                    // macroblock: 1 and 3 on the right side of the left neighbour, 2 and 3 along
                    // the bottom of the top one.
                    return s->type == OVRA_MB_B_8X8 && s->sub[k] == OVRA_SUB_DIRECT_8X8;
                };
                EXPECT_EQ(!!c->skip[11], direct(L, 1));
                EXPECT_EQ(!!c->skip[27], direct(L, 3));
                EXPECT_EQ(!!c->skip[4], direct(T, 2));
                EXPECT_EQ(!!c->skip[6], direct(T, 3));
            }
            if (i_slice == OVRA_SLICE_TYPE_P)
            {
                int16_t m[2];
                ovra_mb_mv_predict_pskip(h, m);
                // The load has to leave the P-skip vector ready, so it is compared with a direct
                // call of the predictor on the same cache.
                EXPECT_EQ(ovra_mv_load(c->pskip_mv), ovra_mv_load(m));
            }

            /* pixels: the source block, the reconstructed row above and the
             * column to the left */
            for (int p = 0; p < 3; p++)
            {
                const int bs = p ? 8 : 16;
                const int i_stride = h->fdec->i_stride[p];
                const int o = b_il ? bs * (x + (y & ~1) * i_stride) + (y & 1) * i_stride : bs * (x + y * i_stride);
                const int ps = i_stride << b_il;
                for (int r = 0; r < bs; r++)
                    ASSERT_EQ(memcmp(mb->p_enc[p] + 16 * r, h->fenc->plane[p] + o + r * ps, bs), 0) << p << " row " << r;
                // The row above covers the corner pixel, the block width and half a width to the
                // right: 25 luma or 13 chroma pixels. In the last column nothing lies to the
                // right, so it stops at 17 or 9.
                const int i_len = (x == W - 1) ? bs + 1 : bs + 1 + bs / 2;
                const int b_top_row = y - 1 - b_il >= 0;
                for (int i = 0; i < i_len; i++)
                {
                    // Only the picture edge gives zeros. At a slice edge inside the picture the
                    // pixels are still those of the frame, even though i_neighbour marks the
                    // macroblock above as unavailable.
                    int want = b_top_row ? h->fdec->plane[p][o - ps - 1 + i] : 0;
                    ASSERT_EQ(mb->p_rec[p][-32 - 1 + i], want) << "plane " << p << " top " << i;
                }
                if (x > 0 && xy - 1 >= i_first)
                {
                    for (int r = 0; r < bs; r++)
                        ASSERT_EQ(mb->p_rec[p][32 * r - 1], h->fdec->plane[p][o - 1 + r * ps]) << p << " left " << r;
                }
            }

            /* the decision */
            Saved s{};
            const int *types = i_slice == OVRA_SLICE_TYPE_B ? kTypesB : kTypesP;
            const int i_ntypes = i_slice == OVRA_SLICE_TYPE_B ? 7 : i_slice == OVRA_SLICE_TYPE_P ? 7 : 4;
            s.type = types[rng() % i_ntypes];
            const int b_intra = OVRA_MB_IS_INTRA(s.type);
            s.partition = b_intra ? OVRA_PART_16X16 : OVRA_PART_8X8 + (int)(rng() % 4);
            // Zero is drawn in at least a third of the cases so that macroblocks without
            // coefficients are common. Without them the rule that carries the previous QP forward
            // would hardly be exercised.
            s.cbp_luma = (int)(rng() % 3 == 0 ? 0 : rng() % 16);
            s.cbp_chroma = (int)(rng() % 3);
            s.transform = (int)(rng() & 1);
            // The range goes past the basic modes into the DC variants for missing neighbours,
            // which the save must fold back to plain DC.
            s.chroma_mode = (int)(rng() % 7);
            s.qp_in = 10 + (int)(rng() % 30);
            for (int k = 0; k < 4; k++)
                s.sub[k] = rng() % 2 ? OVRA_SUB_DIRECT_8X8 : OVRA_SUB_L0_8X8;
            for (int by = 0; by < 4; by++)
                for (int bx = 0; bx < 4; bx++)
                {
                    s.modes[by][bx] = (int8_t)(rng() % 9);
                    s.nnz[by][bx] = (uint8_t)(rng() % 2);
                    for (int l = 0; l < 2; l++)
                        for (int k = 0; k < 2; k++)
                        {
                            // rng() is unsigned, so subtracting 1000 from a smaller value wraps
                            // around. The cast to int16_t brings the result back into -1000 to
                            // 999.
                            s.mv[l][by][bx][k] = (int16_t)(rng() % 2000 - 1000);
                            s.mvd[l][by][bx][k] = (uint8_t)(rng() % 34);
                        }
                }
            for (int p = 0; p < 2; p++)
                for (int k = 0; k < 4; k++)
                    s.nnz_c[p][k >> 1][k & 1] = (uint8_t)(rng() % 2);
            for (int l = 0; l < 2; l++)
                for (int k = 0; k < 4; k++)
                    s.ref[l][k >> 1][k & 1] = (int8_t)((int)(rng() % 3) - 1);

            mb->i_type = s.type;
            mb->i_partition = s.partition;
            for (int k = 0; k < 4; k++)
                mb->i_sub_partition[k] = (uint8_t)s.sub[k];
            mb->i_cbp_luma = s.cbp_luma;
            mb->i_cbp_chroma = s.cbp_chroma;
            mb->b_transform_8x8 = s.transform;
            mb->i_chroma_pred_mode = s.chroma_mode;
            mb->i_qp = s.qp_in;
            // Written directly into the frame array before the save. Later loads expect this value
            // unchanged, except for I_PCM.
            mb->mb_cbp[xy] = (int16_t)(0x100 | s.cbp_luma);
            for (int by = 0; by < 4; by++)
                for (int bx = 0; bx < 4; bx++)
                {
                    // Row by, column bx of the current macroblock in the 8-wide cache. The last
                    // block (3,3) lands on 12 + 3 + 24 = 39.
                    const int i = 12 + bx + 8 * by;
                    c->intra4x4_pred_mode[i] = s.modes[by][bx];
                    c->non_zero_count[i] = s.nnz[by][bx];
                    for (int l = 0; l < 2; l++)
                    {
                        c->ref[l][i] = s.ref[l][by >> 1][bx >> 1];
                        memcpy(c->mv[l][i], s.mv[l][by][bx], 4);
                        memcpy(c->mvd[l][i], s.mvd[l][by][bx], 2);
                    }
                }
            for (int p = 0; p < 2; p++)
                for (int k = 0; k < 4; k++)
                    c->non_zero_count[(p ? 33 : 9) + (k & 1) + 8 * (k >> 1)] = s.nnz_c[p][k >> 1][k & 1];
            for (int p = 0; p < 3; p++)
                for (int r = 0; r < (p ? 8 : 16); r++)
                    for (int i = 0; i < (p ? 8 : 16); i++)
                        mb->p_rec[p][32 * r + i] = (uint8_t)rng();
            // The copy is made before the save, so the frame is compared with what was put in and
            // not with whatever the save leaves in p_rec.
            uint8_t rec_copy[3][16][16];
            for (int p = 0; p < 3; p++)
                for (int r = 0; r < (p ? 8 : 16); r++)
                    memcpy(rec_copy[p][r], mb->p_rec[p] + 32 * r, p ? 8 : 16);

            // Must be read before the save, which updates it; the QP and delta expectations below
            // are relative to the old value.
            const int i_last_qp = mb->i_last_qp;
            ovra_mb_cache_save(h);

            /* the stored decision */
            EXPECT_EQ(mb->mb_types[xy], s.type == OVRA_MB_I_8X8 ? OVRA_MB_I_4X4 : s.type);
            EXPECT_EQ(mb->mb_partitions[xy], s.partition);
            EXPECT_EQ(mb->i_mb_prev_xy, xy);
            if (s.type == OVRA_MB_I_PCM)
            {
                // An I_PCM macroblock records QP 0 but leaves i_last_qp alone, so the next coded
                // macroblock still takes its delta from the QP before the I_PCM one.
                EXPECT_EQ(mb->mb_qp[xy], 0);
                EXPECT_EQ(mb->i_last_qp, i_last_qp);
                EXPECT_EQ(mb->i_last_dqp, 0);
                EXPECT_EQ(mb->mb_cbp[xy], 0x72f);
                EXPECT_EQ(mb->i_cbp_luma, 15);
                EXPECT_EQ(mb->i_cbp_chroma, 2);
                EXPECT_EQ(mb->mb_transform_8x8[xy], 0);
                s.cbp_luma = 15;
            }
            else
            {
                // I_16X16 counts as coded even with both block patterns zero. Any other type with
                // nothing coded takes the previous QP: with a last QP of 20 and a chosen 31, it
                // stores 20 with delta 0, while a coded one stores 31 with delta 11.
                const bool b_coded = s.type == OVRA_MB_I_16X16 || s.cbp_luma || s.cbp_chroma;
                const int qp = b_coded ? s.qp_in : i_last_qp;
                EXPECT_EQ(mb->mb_qp[xy], qp);
                EXPECT_EQ(mb->i_qp, qp);
                EXPECT_EQ(mb->i_last_dqp, qp - i_last_qp);
                EXPECT_EQ(mb->i_last_qp, qp);
                // The transform flag survives only if luma coefficients exist or the type is
                // I_8X8, whose prediction depends on it. Otherwise zero is stored, whatever was
                // chosen.
                EXPECT_EQ(mb->mb_transform_8x8[xy], (s.cbp_luma || s.type == OVRA_MB_I_8X8) ? s.transform : 0);
            }
            if (set.b_cabac)
            {
                // PRED_CHROMA_DC_LEFT and the modes after it are stored as plain DC. Inter and
                // I_PCM macroblocks store 0.
                int m = s.chroma_mode >= PRED_CHROMA_DC_LEFT ? PRED_CHROMA_DC : s.chroma_mode;
                EXPECT_EQ(mb->mb_chroma_pred_mode[xy], OVRA_MB_IS_INTRA(s.type) && s.type != OVRA_MB_I_PCM ? m : 0);
            }
            for (int p = 0; p < 3; p++)
            {
                const int bs = p ? 8 : 16;
                const int i_stride = h->fdec->i_stride[p];
                const int o = b_il ? bs * (x + (y & ~1) * i_stride) + (y & 1) * i_stride : bs * (x + y * i_stride);
                for (int r = 0; r < bs; r++)
                    ASSERT_EQ(memcmp(h->fdec->plane[p] + o + r * (i_stride << b_il), rec_copy[p][r], bs), 0);
            }
            s.stored_qp = mb->mb_qp[xy];
            saved[xy] = s;
        }

        /* what the pipeline's row filter keeps for the next row's loads */
        if (x == W - 1 && (!b_il || (y & 1)))
            for (int f = 0; f <= b_il; f++)
                for (int p = 0; p < 3; p++)
                {
                    const int bs = p ? 8 : 16;
                    const int i_stride = h->fdec->i_stride[p];
                    const int i_row = b_il ? bs * (y + 1) - 2 + f : bs * (y + 1) - 1;
                    // Starts one pixel left of the picture because the first column's load also
                    // reads the corner pixel above and to its left.
                    memcpy(mb->intra_top_rows[f][p] - 1, h->fdec->plane[p] + i_row * i_stride - 1, bs * W + 1);
                }
    }
}

// Starts at 5 and 6 put the slice edge in the middle of a row, giving rows where only some upper
// neighbours are available. The field-coded case starts at 8, the first macroblock of the second
// pair row, so no pair is split between slices.
INSTANTIATE_TEST_SUITE_P(Slices, CacheLoadSave,
    ::testing::Values(std::make_tuple(OVRA_SLICE_TYPE_P, 0, 0), std::make_tuple(OVRA_SLICE_TYPE_P, 0, 5),
                      std::make_tuple(OVRA_SLICE_TYPE_B, 0, 0), std::make_tuple(OVRA_SLICE_TYPE_B, 0, 6),
                      std::make_tuple(OVRA_SLICE_TYPE_I, 0, 0), std::make_tuple(OVRA_SLICE_TYPE_P, 1, 0),
                      std::make_tuple(OVRA_SLICE_TYPE_B, 1, 8)));

/* With slice threads the row above comes from the reconstruction frame,
 * except at the first row of the thread's band, which another thread may
 * still be writing: nothing of it is read there. */
TEST(CacheLoad, SliceThreadsNeverReadAnotherBand)
{
    for (int b_il : {0, 1})
    {
        Settings set;
        set.i_mb_width = 3;
        set.i_mb_height = 8;
        set.b_interlaced = b_il;
        set.b_sliced_threads = 1;
        set.i_threads = 2;
        Context ctx(set);
        ovra_encoder_t *h = ctx.h;
        // Doubled with field coding, so that the band starts on a pair boundary: row 2 or row 4.
        const int i_band = 2 << b_il;       /* second thread's first row */
        h->i_band_first_row = i_band;
        ctx.start_slice(OVRA_SLICE_TYPE_I, {}, {}, i_band * set.i_mb_width);

        /* poison everything above the band */
        for (int p = 0; p < 3; p++)
        {
            const int bs = p ? 8 : 16;
            // Covers two lines above the picture and 8 pixels on either side as well, so a read of
            // the corner or of the top-right pixels also hits the poison.
            for (int r = -2; r < bs * i_band; r++)
                memset(h->fdec->plane[p] + r * h->fdec->i_stride[p] - 8, 0xEE, bs * set.i_mb_width + 16);
        }
        for (int y = i_band; y < i_band + 1 + b_il; y++)
            for (int x = 0; x < set.i_mb_width; x++)
            {
                SCOPED_TRACE(testing::Message() << "interlaced " << b_il << " mb (" << x << "," << y << ")");
                ovra_mb_cache_load(h, x, y);
                EXPECT_EQ(h->mb.i_neighbour & ~OVRA_MB_LEFT, 0);
                // Unlike an ordinary slice edge, a band edge clears the upper bits here too. The
                // picture has rows above, but they belong to another thread.
                EXPECT_EQ(h->mb.i_neighbour_edge & ~OVRA_MB_LEFT, 0);
                for (int p = 0; p < 3; p++)
                    for (int i = 0; i < (p ? 13 : 25); i++)
                        ASSERT_NE(h->mb.p_rec[p][-33 + i], 0xEE) << "plane " << p << " at " << i;
            }
        /* the row below the band's first row reads the frame again */
        h->mb.i_type = OVRA_MB_I_16X16;
        // The first row whose upper neighbour lies inside the band: row 3, or row 6 with field
        // coding. Column 1 of 3 has neighbours on both sides, so all four bits are expected.
        const int y = i_band + 1 + b_il;
        ovra_mb_cache_load(h, 1, y);
        EXPECT_EQ(h->mb.i_neighbour_edge, OVRA_MB_LEFT | OVRA_MB_TOP | OVRA_MB_TOPLEFT | OVRA_MB_TOPRIGHT);
    }
}

/* Reference planes at the macroblock, with the opposite field for odd
 * entries under field coding, and the weighted plane where a weight is
 * set. */
TEST(CacheLoad, ReferencePlanePointers)
{
    for (int b_il : {0, 1})
    {
        Settings set;
        set.b_interlaced = b_il;
        set.i_mb_height = 4;
        Context ctx(set);
        ovra_encoder_t *h = ctx.h;
        ovra_frame_t *r0 = ctx.new_frame(-2, true), *r1 = ctx.new_frame(-4, true), *b0 = ctx.new_frame(2, true);
        ctx.start_slice(OVRA_SLICE_TYPE_B, {r0, r1}, {b0});
        // Only a non-null function table is needed to mark reference 1 as weighted; no entry of it
        // is called.
        static const ovra_weight_fn_t fake[OVRA_WEIGHT_CLASSES] = {};
        h->sh.weight[1][0].weightfn = fake;
        uint8_t weighted[64];
        h->fenc->weighted_luma[1] = weighted + 32;  /* never dereferenced here */

        // An odd row is chosen so that, with field coding, the current macroblock is in the bottom
        // field and the opposite field lies one line up.
        const int x = 1, y = 3;
        ovra_mb_cache_load(h, x, y);
        EXPECT_EQ(h->mb.i_fref[0], 2 << b_il);
        EXPECT_EQ(h->mb.i_fref[1], 1 << b_il);
        for (int i = 0; i < h->mb.i_fref[0]; i++)
        {
            // With field coding each frame takes two entries, so entries 0 and 1 belong to r0 and
            // entries 2 and 3 to r1.
            ovra_frame_t *f = (i >> b_il) ? r1 : r0;
            int o[3];
            for (int p = 0; p < 3; p++)
            {
                int bs = p ? 8 : 16, st = f->i_stride[p];
                o[p] = b_il ? bs * (x + (y & ~1) * st) + (y & 1) * st : bs * (x + y * st);
                if (b_il && (i & 1))
                    o[p] += (y & 1) ? -st : st;
            }
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(h->mb.p_fref[0][i][k], f->hpel[k] + o[0]) << i << " " << k;
            EXPECT_EQ(h->mb.p_fref[0][i][4], f->plane[1] + o[1]);
            EXPECT_EQ(h->mb.p_fref[0][i][5], f->plane[2] + o[2]);
            // The weight is set per frame, so both field entries of r1 use the weighted plane.
            // Unweighted entries fall back to the plain luma plane.
            if ((i >> b_il) == 1)
                EXPECT_EQ(h->mb.p_fref_weighted[i], h->fenc->weighted_luma[1] + o[0]);
            else
                EXPECT_EQ(h->mb.p_fref_weighted[i], h->mb.p_fref[0][i][0]);
        }
        EXPECT_EQ(h->mb.p_fref[1][0][0], b0->plane[0] + (b_il ? 16 * (x + 2 * b0->i_stride[0]) + b0->i_stride[0]
                                                               : 16 * (x + y * b0->i_stride[0])));
        // The pointer leads into a local array that goes out of scope before ctx is destroyed, so
        // it must not stay in the frame.
        h->fenc->weighted_luma[1] = nullptr;
    }
}

/* Block availability for intra prediction on every combination of
 * neighbours, against the neighbour positions of each block. */
TEST(CacheLoad, IntraBlockAvailability)
{
    Context ctx(Settings{});
    ovra_encoder_t *h = ctx.h;
    ctx.start_slice(OVRA_SLICE_TYPE_I);
    // With every macroblock marked intra, availability depends only on the picture edges and on
    // the slice start varied below.
    for (int xy = 0; xy < 9; xy++)
        h->mb.mb_types[xy] = OVRA_MB_I_16X16;
    // Different starts produce different mixtures of neighbours. With a start of 5, macroblock 7
    // has its left (6) and top-right (5) neighbours but not the top (4) or top-left (3), a
    // combination no picture edge gives.
    for (int i_first : {0, 3, 4, 5})
    {
        h->sh.i_first_mb = i_first;
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 3; x++)
            {
                if (y * 3 + x < i_first)
                    continue;
                ovra_mb_cache_load(h, x, y);
                const int n = h->mb.i_neighbour_intra;
                /* availability of a 4x4 position (bx, by) in -1..4 relative
                 * to the macroblock when block (x0, y0) is predicted */
                for (int blk = 0; blk < 16; blk++)
                {
                    // Blocks are numbered in 8x8 quadrants, then within each quadrant. Bits 0 and
                    // 1 give x and y inside the quadrant, bits 2 and 3 the quadrant's own x and y.
                    // Block 6 is therefore at x = 2, y = 1.
                    const int x0 = 2 * ((blk >> 2) & 1) + (blk & 1);
                    const int y0 = 2 * (blk >> 3) + ((blk >> 1) & 1);
                    auto avail = [&](int bx, int by) -> bool
                    {
                        if (by < 0)
                            return bx < 0 ? (n & 8) : bx >= 4 ? (n & 4) : (n & 2);
                        if (bx < 0)
                            return n & 1;
                        if (bx >= 4)
                            return false;
                        /* inside: decoded before blk in 8x8 order */
                        int nb = 4 * ((bx >> 1) + 2 * (by >> 1)) + (bx & 1) + 2 * (by & 1);
                        // A block inside the macroblock is usable only if it has a smaller number.
                        // For block 3 at (1,1), the left, top and top-left blocks are 2, 1 and 0,
                        // but the top-right one is 4, so the mask is 1 + 2 + 8 = 11.
                        return nb < blk;
                    };
                    int want = (avail(x0 - 1, y0) ? 1 : 0) | (avail(x0, y0 - 1) ? 2 : 0) |
                               (avail(x0 + 1, y0 - 1) ? 4 : 0) | (avail(x0 - 1, y0 - 1) ? 8 : 0);
                    EXPECT_EQ(h->mb.i_neighbour4[blk], want) << "block " << blk << " n " << n;
                }
                for (int q = 0; q < 4; q++)
                {
                    const int x0 = 2 * (q & 1), y0 = 2 * (q >> 1);
                    auto avail8 = [&](int bx, int by) -> bool
                    {
                        if (by < 0)
                            return bx < 0 ? (n & 8) : bx >= 4 ? (n & 4) : (n & 2);
                        if (bx < 0)
                            return n & 1;
                        if (bx >= 4)
                            return false;
                        // The same rule by quadrant. For quadrant 2 the top-right is quadrant 1,
                        // already decoded, so it is available; for quadrant 3 it lies beyond the
                        // right edge and never is.
                        return (bx >> 1) + 2 * (by >> 1) < q;
                    };
                    int want = (avail8(x0 - 1, y0) ? 1 : 0) | (avail8(x0, y0 - 1) ? 2 : 0) |
                               (avail8(x0 + 2, y0 - 1) ? 4 : 0) | (avail8(x0 - 1, y0 - 1) ? 8 : 0);
                    EXPECT_EQ(h->mb.i_neighbour8[q], want) << "quadrant " << q << " n " << n;
                }
            }
    }
}

} // namespace

namespace {

/* Another slice thread keeps writing the rows above this thread's band
 * (pixels and per-macroblock records) while this thread loads the first
 * row of its band and gathers search candidates.  Under the thread
 * sanitizer any read of those rows is a reported race. */
TEST(ThreadSliceBands, FirstRowOfABandReadsNothingAbove)
{
    Settings set;
    set.i_mb_width = 4;
    set.i_mb_height = 4;
    set.b_sliced_threads = 1;
    set.i_threads = 2;
    Context ctx(set);
    ovra_encoder_t *h = ctx.h;
    const int i_band = 2, W = set.i_mb_width;
    h->i_band_first_row = i_band;
    ovra_frame_t *ref = ctx.new_frame(-2, true);
    ctx.start_slice(OVRA_SLICE_TYPE_P, {ref}, {}, i_band * W);
    ovra_frame_t *fdec = h->fdec;
    ovra_mb_t *mb = &h->mb;

    // Relaxed ordering is used on purpose for both atomics: stronger ordering between the threads
    // could create synchronisation that hides a race from the sanitizer.
    std::atomic<bool> b_stop{false};
    std::atomic<int> i_passes{0};
    std::thread writer([&]
    {
        for (int n = 0; !b_stop.load(std::memory_order_relaxed); n++)
        {
            i_passes.fetch_add(1, std::memory_order_relaxed);
            for (int p = 0; p < 3; p++)
            {
                const int bs = p ? 8 : 16;
                // The writes end exactly at the band's first line, and the record writes below end
                // at its first macroblock. This thread's own saves therefore never touch the same
                // memory.
                for (int r = 0; r < bs * i_band; r++)
                    memset(fdec->plane[p] + r * fdec->i_stride[p] - 1, n, bs * W + 2);
            }
            for (int xy = 0; xy < i_band * W; xy++)
            {
                mb->mb_types[xy] = (int8_t)(n & 7);
                mb->mb_cbp[xy] = (int16_t)n;
                memset(mb->mb_nnz[xy], n, 24);
                memset(mb->mb_intra_modes[xy], n & 7, 8);
                mb->mb_transform_8x8[xy] = (int8_t)(n & 1);
                mb->mv16x16[0][0][xy][0] = (int16_t)n;
            }
            memset(fdec->refs[0], n & 1, 4 * i_band * W);
            memset(fdec->mvs[0], n, 4 * 16 * i_band * W);
        }
    });
    // Waits until the writer is running; otherwise all the loads could finish before it had
    // written anything.
    while (i_passes.load(std::memory_order_relaxed) == 0)
        std::this_thread::yield();
    // Runs at least 200 rounds and goes on until the writer has begun 20 passes, so the two
    // threads overlap even where they share one processor.
    for (int iter = 0; iter < 200 || i_passes.load(std::memory_order_relaxed) < 20; iter++)
        for (int x = 0; x < W; x++)
        {
            ovra_mb_cache_load(h, x, i_band);
            int16_t mvc[9][2];
            int n = 0;
            ovra_mb_mv_candidates(h, 0, 0, mvc, &n);
            // The first column has no left neighbour and must ignore the rows above, so it finds
            // no candidate. The other columns see the macroblock this thread has just saved.
            EXPECT_EQ(n, x > 0 ? 1 : 0);    /* the left neighbour only */
            mb->i_type = OVRA_MB_P_L0;
            mb->i_partition = OVRA_PART_16X16;
            ovra_mb_cache_save(h);
        }
    // The flag has to be set before the join, or the writer would never end. The join in turn must
    // come before ctx is destroyed, since the writer uses its frame and record arrays.
    b_stop = true;
    writer.join();
}

} // namespace
