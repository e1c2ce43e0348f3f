/*
 * Macroblock layer setup (per context, frame and slice), direct prediction
 * against a plain derivation of the H.264 rules (clause 8.4.1.2 with
 * direct_8x8_inference), the implicit bi-prediction weights (8.4.2.3) and
 * the candidate vectors of the 16x16 search.
 */
#include "test_macroblock_fixture.h"

namespace {

using mbtest::Context;
using mbtest::Settings;

/* ---- per-context setup -------------------------------------------------- */

int count_arrays(int16_t (*const *a)[2], int n)
{
    // Counts the leading non-null entries and expects null after them, so a gap is reported: for
    // {p, null, q} the result is 1 and entry 2 fails. The check has to be a non-fatal EXPECT,
    // because a fatal one needs a function that returns void.
    int k = 0;
    while (k < n && a[k])
        k++;
    for (int i = k; i < n; i++)
        EXPECT_EQ(a[i], nullptr) << i;
    return k;
}

// The first four fields are settings, l0 and l1 the number of vector arrays expected for each
// list.
struct InitCase { int frameref, interlaced, weightp, pyramid, l0, l1; };

class MbCacheInit : public ::testing::TestWithParam<InitCase> {};

/* Arrays of best 16x16 vectors per list and reference entry.  With field
 * coding every frame gives two list-0 entries, so list 0 can reach 32 and
 * the count is never capped below what the slice can use. */
TEST_P(MbCacheInit, VectorStoresPerReference)
{
    const InitCase t = GetParam();
    Settings set;
    set.i_frameref = t.frameref;
    set.b_interlaced = t.interlaced;
    set.i_weightp = t.weightp;
    set.i_b_pyramid = t.pyramid;
    Context ctx(set);
    EXPECT_EQ(count_arrays(ctx.h->mb.mv16x16[0], OVRA_MB_REF0_MAX), t.l0);
    EXPECT_EQ(count_arrays(ctx.h->mb.mv16x16[1], OVRA_MB_REF0_MAX), t.l1);
    int i_weighted = 0;
    for (uint8_t *p : ctx.h->mb.weighted_plane_buf)
        i_weighted += p != nullptr;
    // The number of buffers equals the weighting mode: one for mode 1, two for mode 2, none for
    // mode 0.
    EXPECT_EQ(i_weighted, t.weightp > 0 ? t.weightp : 0);
    EXPECT_EQ(ctx.h->mb.intra_top_rows[1][0] != nullptr, !!t.interlaced);
}

// The counts are frames, doubled for field coding, plus the extra entries of weighted prediction
// (one for mode 1, two for mode 2). With 3 interlaced frames and mode 2, list 0 has 3 * 2 + 2 = 8
// entries and list 1 has 1 * 2 + 2 = 4, or 6 when the pyramid adds a second frame. List 0 stops at
// 16 entries for progressive and 32 for field coding.
INSTANTIATE_TEST_SUITE_P(Counts, MbCacheInit, ::testing::Values(
    InitCase{3, 1, 2, 0, 8, 4}, InitCase{3, 1, 2, 1, 8, 6}, InitCase{3, 0, 0, 0, 3, 1},
    InitCase{4, 0, 1, 0, 5, 2}, InitCase{20, 0, 0, 1, 16, 2}, InitCase{16, 0, 2, 0, 16, 3},
    InitCase{16, 1, 0, 0, 32, 2}, InitCase{16, 1, 2, 0, 32, 4}));

TEST(MbCacheInitHalfRes, WeightedBufferOnlyWhereTheLookaheadRuns)
{
    for (int i_sync : {0, 1})
    {
        Settings set;
        set.i_weightp = -1;
        Context ctx(set);
        // The parameters changed below take effect in ovra_mb_cache_init, so the arrays of the
        // first setup are released before it runs again.
        ovra_mb_cache_end(ctx.h);
        ctx.h->param.i_sync_lookahead = i_sync;
        ctx.h->param.i_threads = 2;
        ASSERT_EQ(ovra_mb_cache_init(ctx.h), 0);
        // Without a lookahead thread this context gets the buffer itself; with one, a context that
        // is not the lookahead's goes without.
        EXPECT_EQ(ctx.h->mb.weighted_plane_buf[0] != nullptr, i_sync == 0);
        /* the lookahead's context, at index i_threads */
        ctx.h->thread[2] = ctx.h;
        ovra_mb_cache_end(ctx.h);
        ASSERT_EQ(ovra_mb_cache_init(ctx.h), 0);
        // Standing at index i_threads is enough in both rounds, and it brings one buffer, not one
        // per weighted reference.
        EXPECT_NE(ctx.h->mb.weighted_plane_buf[0], nullptr);
        EXPECT_EQ(ctx.h->mb.weighted_plane_buf[1], nullptr);
    }
}

TEST(MbCacheInit, CabacOnlyArrays)
{
    for (int b_cabac : {0, 1})
    {
        Settings set;
        set.b_cabac = b_cabac;
        Context ctx(set);
        // CABAC picks contexts from the vector differences and chroma modes of neighbouring
        // macroblocks, which CAVLC does not need. The non-zero counts are kept for both coders.
        EXPECT_EQ(ctx.h->mb.mb_mvd[0] != nullptr, !!b_cabac);
        EXPECT_EQ(ctx.h->mb.mb_mvd[1] != nullptr, !!b_cabac);
        EXPECT_EQ(ctx.h->mb.mb_chroma_pred_mode != nullptr, !!b_cabac);
        EXPECT_NE(ctx.h->mb.mb_nnz, nullptr);
        /* release twice: the second call finds nothing to free */
        ovra_mb_cache_end(ctx.h);
    }
}

/* ---- per-slice and per-frame setup -------------------------------------- */

TEST(MbThreadInit, SettingsBySliceType)
{
    struct Case { int type, subme, chroma_me, decimate, want_subme, want_chroma_me, want_decimate; };
    const Case cases[] = {
        {OVRA_SLICE_TYPE_B, 8, 1, 0, 7, 0, 1}, {OVRA_SLICE_TYPE_B, 6, 1, 0, 5, 0, 1},
        {OVRA_SLICE_TYPE_B, 7, 1, 0, 7, 0, 1}, {OVRA_SLICE_TYPE_P, 8, 1, 1, 8, 1, 1},
        {OVRA_SLICE_TYPE_P, 5, 1, 0, 5, 1, 0}, {OVRA_SLICE_TYPE_P, 4, 1, 1, 4, 0, 1},
        {OVRA_SLICE_TYPE_P, 6, 0, 1, 6, 0, 1}, {OVRA_SLICE_TYPE_I, 6, 1, 1, 6, 0, 0},
    };
    Context ctx(Settings{});
    ovra_encoder_t *h = ctx.h;
    for (const Case &c : cases)
    {
        h->sh.i_type = c.type;
        h->param.analyse.i_subme = c.subme;
        h->param.analyse.b_chroma_me = c.chroma_me;
        h->param.analyse.b_dct_decimate = c.decimate;
        h->param.analyse.i_me = OVRA_ME_UMH;
        // One context serves all rows, so each call has to derive its results from the parameters
        // and slice type alone; a value left from the row before would show up here.
        ovra_mb_thread_init(h);
        EXPECT_EQ(h->mb.i_subpel_refine, c.want_subme) << c.type << " " << c.subme;
        EXPECT_EQ(h->mb.b_chroma_me, c.want_chroma_me) << c.type << " " << c.subme;
        EXPECT_EQ(h->mb.b_dct_decimate, c.want_decimate) << c.type;
        EXPECT_EQ(h->mb.i_me_method, OVRA_ME_UMH);
    }
    // The source block is 16 wide: 16 rows of luma, then the two chroma blocks side by side, 8
    // apart.
    EXPECT_EQ(h->mb.p_enc[1] - h->mb.p_enc[0], 16 * 16);
    EXPECT_EQ(h->mb.p_enc[2] - h->mb.p_enc[1], 8);
    // The reconstruction buffer is 32 wide. Luma takes rows 2 to 17, and chroma starts at row 19,
    // which leaves row 18 free above it.
    EXPECT_EQ(h->mb.p_rec[0] - h->mb.rec_buf, 2 * 32);
    EXPECT_EQ(h->mb.p_rec[1] - h->mb.rec_buf, 19 * 32);
    EXPECT_EQ(h->mb.p_rec[2] - h->mb.p_rec[1], 16);
    EXPECT_EQ((uintptr_t)h->mb.p_rec[0] % 16, 0u);
    EXPECT_EQ((uintptr_t)h->mb.p_rec[1] % 16, 0u);
}

TEST(MbFrameRefsInit, ColocatedMapDistancesAndCacheReset)
{
    Context ctx(Settings{});
    ovra_encoder_t *h = ctx.h;
    // The current POC has to be set before start_slice, since the distances are derived from it
    // there.
    h->fdec->i_poc = 6;
    ovra_frame_t *a = ctx.new_frame(4, true), *b = ctx.new_frame(0, true), *c = ctx.new_frame(3, true);
    ovra_frame_t *col = ctx.new_frame(8, true);
    /* col was coded from POCs 4, 2 (gone from the current list) and 0 */
    col->i_ref_count[0] = 3;
    col->ref_pocs[0][0] = 4;
    col->ref_pocs[0][1] = 2;
    col->ref_pocs[0][2] = 0;
    // Fills the reference cache with a value that the slice setup must replace, so an entry it
    // leaves out is noticed below.
    memset(h->mb.cache.ref, 5, sizeof(h->mb.cache.ref));
    ctx.start_slice(OVRA_SLICE_TYPE_B, {a, b, c}, {col});

    // The map is shifted by two so that the special references -2 and -1 can be looked up like any
    // other: reference r is at index 2 + r, and these two map to themselves.
    EXPECT_EQ(h->mb.col_ref_map[0], -2);
    EXPECT_EQ(h->mb.col_ref_map[1], -1);
    // POC 4 is entry 0 of the current list and POC 0 is entry 1. POC 2 is not in the list, so its
    // reference maps to -2.
    EXPECT_EQ(h->mb.col_ref_map[2 + 0], 0);
    EXPECT_EQ(h->mb.col_ref_map[2 + 1], -2);
    EXPECT_EQ(h->mb.col_ref_map[2 + 2], 1);
    // The current frame records its own reference counts and POCs, the same fields that were
    // filled by hand for col above.
    EXPECT_EQ(h->fdec->i_ref_count[0], 3);
    EXPECT_EQ(h->fdec->i_ref_count[1], 1);
    EXPECT_EQ(h->fdec->ref_pocs[0][2], 3);
    EXPECT_EQ(h->fdec->ref_pocs[1][0], 8);
    /* 256 / distance, rounded: 6 - 4 = 2, 6 - 0 = 6, 6 - 3 = 3 */
    EXPECT_EQ(h->fdec->inv_ref_dist[0][0], 128);
    EXPECT_EQ(h->fdec->inv_ref_dist[0][1], 43);
    EXPECT_EQ(h->fdec->inv_ref_dist[0][2], 85);
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < 40; i++)
            ASSERT_EQ(h->mb.cache.ref[l][i], -2);

    /* a P frame resets the direct flags too, and list 1 stays unavailable */
    memset(h->mb.cache.skip, 1, sizeof(h->mb.cache.skip));
    ctx.start_slice(OVRA_SLICE_TYPE_P, {a});
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(h->mb.cache.skip[i], 0);
    // Loading a macroblock must not bring list 1 back to life in a P slice.
    ovra_mb_cache_load(h, 1, 1);
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(h->mb.cache.ref[1][i], -2);
}

TEST(MbFrameRefsInit, FieldDistancesPerParity)
{
    Settings set;
    set.b_interlaced = 1;
    // Field macroblocks are handled in vertical pairs, so the number of rows is even.
    set.i_mb_height = 4;
    Context ctx(set);
    ovra_encoder_t *h = ctx.h;
    h->fdec->i_poc = 4;
    ovra_frame_t *r = ctx.new_frame(0, true);
    ctx.start_slice(OVRA_SLICE_TYPE_P, {r});
    /* even entries are the field of the macroblock's own parity: top field
     * (POC 4) to POC 0 at distance 4, to the bottom field POC 1 at 3;
     * bottom field (POC 5) to POC 1 at 4, to the top field POC 0 at 5 */
    EXPECT_EQ(h->fdec->inv_ref_dist[0][0], (2 + 256) / 4);
    // The first index is the parity of the macroblock. With half the distance added for rounding,
    // the four values are 64, 85, 64 and 51.
    EXPECT_EQ(h->fdec->inv_ref_dist[0][1], (1 + 256) / 3);
    EXPECT_EQ(h->fdec->inv_ref_dist[1][0], (2 + 256) / 4);
    EXPECT_EQ(h->fdec->inv_ref_dist[1][1], (2 + 256) / 5);
}

/* ---- implicit bi-prediction weights ------------------------------------- */

/* Clause 8.4.2.3 (implicit mode) and the distance scale factor of 8.4.1.2.3. */
void reference_implicit(int cur, int poc0, int poc1, int *dsf, int *w0)
{
    // Returns the scale factor and the list-0 weight; the list-1 weight is 64 minus that. For POCs
    // 1, 0 and 4, tb is 1, td is 4 and tx is 4096, so the factor is 4128 >> 6 = 64. That gives
    // list 1 a weight of 16 and list 0 a weight of 48.
    int tb = ovra_clip3(cur - poc0, -128, 127);
    int td = ovra_clip3(poc1 - poc0, -128, 127);
    // Two references at the same POC would divide by zero below, so they get the neutral factor
    // 256 and equal weights.
    if (td == 0)
    {
        *dsf = 256;
        *w0 = 32;
        return;
    }
    int tx = (16384 + abs(td / 2)) / td;
    *dsf = ovra_clip3((tb * tx + 32) >> 6, -1024, 1023);
    // Weights outside -64 to 128 are not used; both lists then fall back to 32.
    int w1 = *dsf >> 2;
    *w0 = (w1 < -64 || w1 > 128) ? 32 : 64 - w1;
}

TEST(MbBipredInit, ScaleFactorsAndWeights)
{
    Context ctx(Settings{});
    ovra_encoder_t *h = ctx.h;
    struct Case { int cur, poc0, poc1, dsf, w; };
    // In the last row tb is clipped from 300 to 127 and td is 2, so tx is 8192 and the unclipped
    // factor 16256. It is cut to 1023, whose quarter 255 is over 128, hence the weight 32.
    const Case cases[] = {
        {2, 0, 4, 128, 32},         /* tb 2, td 4: tx 4096 */
        {1, 0, 4, 64, 48},
        {6, 4, 4, 256, 32},         /* both references at one POC */
        {2, 0, 1, 512, -64},        /* dsf >> 2 = 128: list 1 gets 128 */
        {-1, 0, 1, -256, 128},      /* dsf >> 2 = -64: list 0 gets 128 */
        {3, 0, 1, 768, 32},         /* beyond 128: plain average */
        {300, 0, 2, 1023, 32},      /* clipped tb and dsf */
    };
    for (const Case &c : cases)
    {
        // Set before start_slice, which computes the tables from the POCs of the current frame and
        // its references.
        h->fdec->i_poc = c.cur;
        ctx.start_slice(OVRA_SLICE_TYPE_B, {ctx.new_frame(c.poc0, true)}, {ctx.new_frame(c.poc1, true)});
        int dsf, w;
        reference_implicit(c.cur, c.poc0, c.poc1, &dsf, &w);
        ASSERT_EQ(dsf, c.dsf) << c.cur;     /* the table above is the standard's */
        ASSERT_EQ(w, c.w) << c.cur;
        EXPECT_EQ(h->mb.dist_scale_factor_buf[0][0][0], c.dsf) << c.cur;
        EXPECT_EQ(h->mb.bipred_weight_buf[0][0][0], c.w) << c.cur;
    }
    /* without weighted B prediction every weight is 32, the factors stay */
    h->param.analyse.b_weightb = 0;
    h->fdec->i_poc = 1;
    ctx.start_slice(OVRA_SLICE_TYPE_B, {ctx.new_frame(0, true)}, {ctx.new_frame(4, true)});
    // The factor is still needed with weighting off, because temporal direct prediction scales its
    // vectors with it.
    EXPECT_EQ(h->mb.dist_scale_factor_buf[0][0][0], 64);
    // With weighting on, the same POCs gave 48 in the second row above, so 32 can only come from
    // the setting.
    EXPECT_EQ(h->mb.bipred_weight_buf[0][0][0], 32);
}

/* Every pair of 32 field entries of list 0 and 4 of list 1 is filled, per
 * parity, with the standard's values for the fields' POCs. */
TEST(MbBipredInit, FieldPairsUpToThirtyTwoEntries)
{
    Settings set;
    set.b_interlaced = 1;
    set.i_frameref = 16;
    // This pyramid mode leaves room for the two list-1 frames used below, which make four field
    // entries.
    set.i_b_pyramid = 2;
    set.i_mb_height = 4;
    Context ctx(set);
    ovra_encoder_t *h = ctx.h;
    h->fdec->i_poc = 40;
    std::vector<ovra_frame_t *> l0, l1;
    for (int i = 0; i < 16; i++)
        l0.push_back(ctx.new_frame(38 - 2 * i, true));
    l1 = {ctx.new_frame(44, true), ctx.new_frame(48, true)};
    // An entry that is not filled keeps 85 in each byte. The references here lie on both sides of
    // the current frame, so true weights stay between 0 and 64 and cannot be mistaken for it.
    memset(h->mb.bipred_weight_buf, 0x55, sizeof(h->mb.bipred_weight_buf));
    ctx.start_slice(OVRA_SLICE_TYPE_B, l0, l1);
    for (int p = 0; p < 2; p++)
        for (int i0 = 0; i0 < 32; i0++)
            for (int i1 = 0; i1 < 4; i1++)
            {
                // Two entries share a frame, and the even one is the field of the macroblock's own
                // parity. For parity 1, entry 0 is the bottom field with POC 39 and entry 1 the
                // top field with POC 38.
                int poc0 = l0[i0 >> 1]->i_poc + ((i0 & 1) != p);
                int poc1 = l1[i1 >> 1]->i_poc + ((i1 & 1) != p);
                int dsf, w;
                reference_implicit(40 + p, poc0, poc1, &dsf, &w);
                ASSERT_EQ(h->mb.dist_scale_factor_buf[p][i0][i1], dsf) << p << " " << i0 << " " << i1;
                ASSERT_EQ(h->mb.bipred_weight_buf[p][i0][i1], w) << p << " " << i0 << " " << i1;
            }
    /* the load selects the macroblock's parity */
    ovra_mb_cache_load(h, 0, 1);
    // Parity follows the macroblock row: row 1 takes the second set of tables, row 2 the first set
    // again.
    EXPECT_EQ(h->mb.bipred_weight, h->mb.bipred_weight_buf[1]);
    ovra_mb_cache_load(h, 0, 2);
    EXPECT_EQ(h->mb.dist_scale_factor, h->mb.dist_scale_factor_buf[0]);
}

/* ---- direct prediction -------------------------------------------------- */

struct Mv { int x = 0, y = 0; };
inline bool operator==(Mv a, Mv b) { return a.x == b.x && a.y == b.y; }
// Middle of three values: for 1, 9, 5 this is max(1, min(9, 5)) = 5.
int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Expected result of a direct prediction, with the four 8x8 blocks in raster order.
struct Direct
{
    // False where temporal prediction must be refused; the references and vectors then carry no
    // meaning.
    bool ok;
    int ref[2][4];      /* per 8x8 */
    Mv mv[2][4];
};

// Sets up a B slice with three list-0 frames and one co-located frame. The tests rewrite the
// stored motion of that frame, load the macroblock, and compare the prediction with a derivation
// that reads the same stored motion and cache.
class MbDirect : public ::testing::Test
{
protected:
    Settings set;
    std::unique_ptr<Context> ctx;
    ovra_encoder_t *h = nullptr;
    ovra_frame_t *col = nullptr;
    std::vector<ovra_frame_t *> l0;
    // The fixed seed makes each iteration repeatable, so an iteration number in a failure message
    // identifies its input.
    std::mt19937 rng{4321};
    // The middle macroblock of the second row in a frame three macroblocks wide, so it has
    // neighbours to the left and above on both sides.
    const int x = 1, y = 1;

    void SetUp() override
    {
        ctx = std::make_unique<Context>(set);
        h = ctx->h;
        h->fdec->i_poc = 6;
        l0 = {ctx->new_frame(4, true), ctx->new_frame(0, true), ctx->new_frame(2, true)};
        col = ctx->new_frame(10, true);
        col->i_ref_count[0] = 4;
        // List 0 holds POCs 4, 0 and 2, so the co-located references 0, 1 and 2 translate to
        // entries 0, 2 and 1. An index copied without translation would give a wrong result.
        const int pocs[4] = {4, 2, 0, -8};     /* -8: no longer in list 0 */
        for (int i = 0; i < 4; i++)
            col->ref_pocs[0][i] = pocs[i];
        // Comes last because the reference map and scale factors are built here from the POCs set
        // above.
        ctx->start_slice(OVRA_SLICE_TYPE_B, l0, {col});
    }

    /* Random co-located macroblock at (x, y), consistent with its partition. */
    void random_col(bool b_allow_l1_only)
    {
        const int xy = y * 3 + x;
        const int parts[] = {OVRA_PART_16X16, OVRA_PART_16X8, OVRA_PART_8X16, OVRA_PART_8X8};
        const bool b_intra = rng() % 6 == 0;
        col->mb_types[xy] = b_intra ? OVRA_MB_I_16X16 : OVRA_MB_B_8X8;
        col->mb_partitions[xy] = (uint8_t)(b_intra ? OVRA_PART_16X16 : parts[rng() % 4]);
        const int part = col->mb_partitions[xy];
        // Rows are 6 entries apart for 8x8 blocks and 12 for 4x4 blocks. For macroblock (1, 1) the
        // first indices are 14 and 52.
        const int b8 = 2 * (y * 6 + x), b4 = 4 * (y * 12 + x);
        int r0[4], r1[4];
        Mv mv0[4], mv1[4];
        for (int k = 0; k < 4; k++)
        {
            // Gives -1 to 3 when blocks without list 0 are allowed. Otherwise the range is 0 to 4,
            // and the next line folds 4 into 3, the last reference that col has.
            r0[k] = b_intra ? -1 : (int)(rng() % 5) - (b_allow_l1_only ? 1 : 0);
            r0[k] = std::min(r0[k], 3);
            // A block without a list-0 reference gets list-1 reference 0, so an inter block has at
            // least one prediction.
            r1[k] = b_intra ? -1 : (r0[k] < 0 ? 0 : (int)(rng() % 3) - 1);
            /* small vectors often, so the zero test matters */
            int s = rng() % 2 ? 2 : 40;
            mv0[k] = Mv{(int)(rng() % (2 * s + 1)) - s, (int)(rng() % (2 * s + 1)) - s};
            mv1[k] = Mv{(int)(rng() % (2 * s + 1)) - s, (int)(rng() % (2 * s + 1)) - s};
        }
        // All blocks of one partition have to carry the same motion, since a reader may look at
        // just one of them. For 16x8, block 1 copies block 0 and block 3 copies block 2.
        auto same = [&](int k, int src) { r0[k] = r0[src]; r1[k] = r1[src]; mv0[k] = mv0[src]; mv1[k] = mv1[src]; };
        if (part == OVRA_PART_16X16) { same(1, 0); same(2, 0); same(3, 0); }
        if (part == OVRA_PART_16X8) { same(1, 0); same(3, 2); }
        if (part == OVRA_PART_8X16) { same(2, 0); same(3, 1); }
        for (int k = 0; k < 4; k++)
        {
            const int kx = k & 1, ky = k >> 1;
            col->refs[0][b8 + kx + ky * 6] = (int8_t)r0[k];
            col->refs[1][b8 + kx + ky * 6] = (int8_t)r1[k];
            for (int j = 0; j < 4; j++)
            {
                int bx = 2 * kx + (j & 1), by = 2 * ky + (j >> 1);
                /* only the outer corner of a sub-partitioned 8x8 counts; the
                 * other blocks get other vectors */
                bool corner = bx == 3 * kx && by == 3 * ky;
                // The decoy 999 is far outside the real range of 40 and shows up in the comparison
                // if a wrong 4x4 block is read.
                Mv v0 = corner || part != OVRA_PART_8X8 ? mv0[k] : Mv{999, -999};
                Mv v1 = corner || part != OVRA_PART_8X8 ? mv1[k] : Mv{-999, 999};
                col->mvs[0][b4 + bx + by * 12][0] = (int16_t)v0.x;
                col->mvs[0][b4 + bx + by * 12][1] = (int16_t)v0.y;
                col->mvs[1][b4 + bx + by * 12][0] = (int16_t)v1.x;
                col->mvs[1][b4 + bx + by * 12][1] = (int16_t)v1.y;
            }
        }
    }

    /* Random spatial neighbours A (11), B (4), C (8) and D (3) per list. */
    void random_neighbours()
    {
        ovra_mb_cache_t *c = &h->mb.cache;
        for (int l = 0; l < 2; l++)
            for (int i : {3, 4, 8, 11})
            {
                int s = rng() % 4;
                // A quarter of the neighbours are unavailable (-2), a quarter are available
                // without using this list (-1), and the rest refer to entries 0 to 2.
                c->ref[l][i] = (int8_t)(s == 0 ? -2 : s == 1 ? -1 : (int)(rng() % 3));
                int m = rng() % 2 ? 2 : 30;
                // A neighbour without a reference must have a zero vector, because the median in
                // the derivation takes its vector as it stands.
                c->mv[l][i][0] = (int16_t)(c->ref[l][i] >= 0 ? (int)(rng() % (2 * m + 1)) - m : 0);
                c->mv[l][i][1] = (int16_t)(c->ref[l][i] >= 0 ? (int)(rng() % (2 * m + 1)) - m : 0);
            }
    }

    /* 8.4.1.2.2 with direct_8x8_inference. */
    Direct reference_spatial()
    {
        const ovra_mb_cache_t *c = &h->mb.cache;
        Direct d{true, {}, {}};
        int r[2];
        Mv mvp[2];
        for (int l = 0; l < 2; l++)
        {
            struct N { bool avail; int ref; Mv mv; };
            // Keeps availability apart from the reference: -2 and -1 both become reference -1, but
            // only -2 counts as unavailable.
            auto get = [&](int i) { int rf = c->ref[l][i]; return N{rf != -2, rf < 0 ? -1 : rf, Mv{c->mv[l][i][0], c->mv[l][i][1]}}; };
            N a = get(11), b = get(4), cc = get(8);
            // The top-left neighbour replaces a missing top-right one.
            if (!cc.avail)
                cc = get(3);
            // Smallest non-negative reference: (0, 2) gives 0, (-1, 2) gives 2, and (-1, -1) stays
            // -1.
            auto minpos = [](int p, int q) { return (p >= 0 && q >= 0) ? std::min(p, q) : std::max(p, q); };
            r[l] = minpos(a.ref, minpos(b.ref, cc.ref));
            if (r[l] < 0)
                continue;
            /* 8.4.1.3 for a 16x16 partition with reference r */
            if (!b.avail && !cc.avail && a.avail)
                b = cc = a;
            // If exactly one neighbour uses the chosen reference, its vector is taken as it is;
            // otherwise each component is the median of the three.
            int n = (a.ref == r[l]) + (b.ref == r[l]) + (cc.ref == r[l]);
            if (n == 1)
                mvp[l] = a.ref == r[l] ? a.mv : b.ref == r[l] ? b.mv : cc.mv;
            else
                mvp[l] = Mv{median3(a.mv.x, b.mv.x, cc.mv.x), median3(a.mv.y, b.mv.y, cc.mv.y)};
        }
        const int xy = y * 3 + x;
        const int b8 = 2 * (y * 6 + x), b4 = 4 * (y * 12 + x);
        for (int k = 0; k < 4; k++)
        {
            // With no reference in either list, both become 0 and the vectors stay zero, whatever
            // the co-located block holds.
            if (r[0] < 0 && r[1] < 0)
            {
                d.ref[0][k] = d.ref[1][k] = 0;
                continue;
            }
            const int kx = k & 1, ky = k >> 1;
            /* colZeroFlag from the corner block of the co-located 8x8 */
            bool col_zero = false;
            if (!OVRA_MB_IS_INTRA(col->mb_types[xy]))
            {
                int rc = col->refs[0][b8 + kx + ky * 6];
                int16_t *v = col->mvs[0][b4 + 3 * kx + 3 * ky * 12];
                // List 1 of the co-located block counts only when its list 0 is unused.
                if (rc < 0)
                {
                    rc = col->refs[1][b8 + kx + ky * 6];
                    v = col->mvs[1][b4 + 3 * kx + 3 * ky * 12];
                }
                col_zero = rc == 0 && abs(v[0]) <= 1 && abs(v[1]) <= 1;
            }
            for (int l = 0; l < 2; l++)
            {
                d.ref[l][k] = r[l];
                // A still co-located block clears the vector only in a list whose reference is 0;
                // the other list keeps its predicted vector.
                if (r[l] < 0 || (r[l] == 0 && col_zero))
                    d.mv[l][k] = Mv{};
                else
                    d.mv[l][k] = mvp[l];
            }
        }
        return d;
    }

    /* 8.4.1.2.3 with direct_8x8_inference; not offered where the
     * co-located block has no list-0 prediction or its reference left list 0. */
    Direct reference_temporal()
    {
        Direct d{true, {}, {}};
        const int xy = y * 3 + x;
        const int b8 = 2 * (y * 6 + x), b4 = 4 * (y * 12 + x);
        for (int k = 0; k < 4; k++)
        {
            const int kx = k & 1, ky = k >> 1;
            d.ref[1][k] = 0;
            if (OVRA_MB_IS_INTRA(col->mb_types[xy]))
            {
                // An intra co-located macroblock gives reference 0 in both lists and leaves the
                // vectors zero.
                d.ref[0][k] = 0;
                continue;
            }
            int rc = col->refs[0][b8 + kx + ky * 6];
            // One such block is enough to refuse the whole macroblock.
            if (rc < 0)
                return Direct{false, {}, {}};
            int r0 = -1;
            for (size_t j = 0; j < l0.size() && r0 < 0; j++)
                if (l0[j]->i_poc == col->ref_pocs[0][rc])
                    r0 = (int)j;
            if (r0 < 0)
                return Direct{false, {}, {}};
            int16_t *v = col->mvs[0][b4 + 3 * kx + 3 * ky * 12];
            // For current POC 6, reference 4 and co-located 10, tb is 2, td is 6 and the factor is
            // 85. A co-located component of 40 then becomes 13 in list 0 and 13 - 40 = -27 in list
            // 1.
            int tb = ovra_clip3(h->fdec->i_poc - l0[r0]->i_poc, -128, 127);
            int td = ovra_clip3(col->i_poc - l0[r0]->i_poc, -128, 127);
            Mv m0, m1;
            if (td == 0)
                m0 = Mv{v[0], v[1]};
            else
            {
                int tx = (16384 + abs(td / 2)) / td;
                int dsf = ovra_clip3((tb * tx + 32) >> 6, -1024, 1023);
                m0 = Mv{(dsf * v[0] + 128) >> 8, (dsf * v[1] + 128) >> 8};
            }
            m1 = Mv{m0.x - v[0], m0.y - v[1]};
            d.ref[0][k] = r0;
            d.mv[0][k] = m0;
            d.mv[1][k] = m1;
        }
        return d;
    }

    void expect_cache(const Direct &d, int iter)
    {
        const ovra_mb_cache_t *c = &h->mb.cache;
        for (int l = 0; l < 2; l++)
            for (int b = 0; b < 16; b++)
            {
                const int bx = b & 3, by = b >> 2;
                const int k = (bx >> 1) + 2 * (by >> 1);
                // The cache is 8 entries wide and the macroblock starts at index 12. Block 7 is in
                // column 3 of row 1, so it is at index 23 and belongs to 8x8 block 1.
                const int i = 12 + bx + 8 * by;
                ASSERT_EQ(c->ref[l][i], d.ref[l][k]) << "iter " << iter << " list " << l << " block " << b;
                // The extra parentheses keep the macro from splitting its argument at the commas
                // inside the braces.
                ASSERT_EQ((Mv{c->mv[l][i][0], c->mv[l][i][1]}), d.mv[l][k])
                    << "iter " << iter << " list " << l << " block " << b << " got (" << c->mv[l][i][0] << ","
                    << c->mv[l][i][1] << ") want (" << d.mv[l][k].x << "," << d.mv[l][k].y << ")";
            }
    }
};

TEST_F(MbDirect, SpatialFollowsTheStandard)
{
    h->sh.b_direct_spatial = 1;
    for (int iter = 0; iter < 3000; iter++)
    {
        random_col(true);
        ovra_mb_cache_load(h, x, y);
        // Follows the load, which fills the same neighbour entries and would overwrite the random
        // ones.
        random_neighbours();
        Direct want = reference_spatial();
        ASSERT_EQ(ovra_mb_mv_predict_direct(h, nullptr), 1) << iter;
        EXPECT_EQ(h->mb.i_partition, col->mb_partitions[h->mb.i_mb_xy]);
        expect_cache(want, iter);
        // A failed ASSERT in expect_cache leaves only that helper, so without this test the loop
        // would run on.
        if (HasFatalFailure())
            return;
    }
}

TEST_F(MbDirect, TemporalFollowsTheStandard)
{
    h->sh.b_direct_spatial = 0;
    int i_refused = 0;
    for (int iter = 0; iter < 3000; iter++)
    {
        random_col(true);
        ovra_mb_cache_load(h, x, y);
        // Temporal prediction takes its motion from the co-located frame, so no random neighbours
        // are needed here.
        Direct want = reference_temporal();
        ASSERT_EQ(ovra_mb_mv_predict_direct(h, nullptr), want.ok ? 1 : 0) << iter;
        if (!want.ok)
        {
            i_refused++;
            continue;
        }
        expect_cache(want, iter);
        if (HasFatalFailure())
            return;
    }
    // Makes sure the refusals were exercised. Two of the five possible list-0 references lead to
    // one, so far more than 100 of the 3000 rounds are expected to end that way.
    EXPECT_GT(i_refused, 100);
}

TEST_F(MbDirect, ListedCases)
{
    const int xy = y * 3 + x;
    ovra_mb_cache_load(h, x, y);
    ovra_mb_cache_t *c = &h->mb.cache;

    /* direct off: refused, cache untouched */
    h->param.analyse.i_direct = OVRA_DIRECT_NONE;
    // Marks the first row of blocks with a value that must survive the refused call.
    memset(c->ref[0] + 12, 7, 4);
    EXPECT_EQ(ovra_mb_mv_predict_direct(h, nullptr), 0);
    EXPECT_EQ(c->ref[0][12], 7);
    h->param.analyse.i_direct = OVRA_DIRECT_AUTO;

    /* temporal, col intra: references 0, zero vectors, 16x16 */
    h->sh.b_direct_spatial = 0;
    col->mb_types[xy] = OVRA_MB_I_4X4;
    col->mb_partitions[xy] = OVRA_PART_16X16;
    ASSERT_EQ(ovra_mb_mv_predict_direct(h, nullptr), 1);
    EXPECT_EQ(h->mb.i_partition, OVRA_PART_16X16);
    // The four corner blocks of the macroblock in the cache.
    for (int i : {12, 15, 36, 39})
    {
        EXPECT_EQ(c->ref[0][i], 0);
        EXPECT_EQ(c->ref[1][i], 0);
        // The two packed vectors are combined, so the result is zero only if every component is.
        EXPECT_EQ(ovra_mv_load(c->mv[0][i]) | ovra_mv_load(c->mv[1][i]), 0u);
    }

    /* temporal, dist_scale_factor 128: col vector (6, -3) gives (3, -1)
     * and (-3, 2) */
    h->fdec->i_poc = 7;
    l0[0]->i_poc = 4;
    col->ref_pocs[0][0] = 4;
    // The slice is started again because the map and scale factors depend on the changed POCs, and
    // the macroblock is loaded again after that since the slice setup resets the cache.
    ctx->start_slice(OVRA_SLICE_TYPE_B, l0, {col});      /* 7 - 4 = 3 of 10 - 4 = 6 */
    EXPECT_EQ(h->mb.dist_scale_factor_buf[0][0][0], 128);
    ovra_mb_cache_load(h, x, y);
    col->mb_types[xy] = OVRA_MB_P_L0;
    col->mb_partitions[xy] = OVRA_PART_16X16;
    col->refs[0][h->mb.i_b8_xy] = 0;
    // For a 16x16 partition the first 4x4 block is the corner that counts, so one vector is
    // enough. The checks read index 39, the last block, to see that it reaches the whole
    // macroblock.
    col->mvs[0][h->mb.i_b4_xy][0] = 6;
    col->mvs[0][h->mb.i_b4_xy][1] = -3;
    ASSERT_EQ(ovra_mb_mv_predict_direct(h, nullptr), 1);
    EXPECT_EQ(c->mv[0][39][0], 3);
    EXPECT_EQ(c->mv[0][39][1], -1);
    EXPECT_EQ(c->mv[1][39][0], -3);
    EXPECT_EQ(c->mv[1][39][1], 2);

    /* col block predicted from list 1 only: refused */
    col->refs[0][h->mb.i_b8_xy] = -1;
    EXPECT_EQ(ovra_mb_mv_predict_direct(h, nullptr), 0);

    /* spatial, nothing available: both lists reference 0 with zero vectors */
    h->sh.b_direct_spatial = 1;
    memset(c->ref, -2, sizeof(c->ref));
    memset(c->mv, 0, sizeof(c->mv));
    ASSERT_EQ(ovra_mb_mv_predict_direct(h, nullptr), 1);
    EXPECT_EQ(c->ref[0][12], 0);
    EXPECT_EQ(c->ref[1][12], 0);

    /* spatial, only the left neighbour with list-0 reference 1 */
    memset(c->ref, -2, sizeof(c->ref));
    // With top and top-right missing, the left neighbour stands in for them and its vector is used
    // directly. Its list-1 reference is -1, so list 1 stays unused.
    c->ref[0][11] = 1;
    c->mv[0][11][0] = 17;
    c->mv[0][11][1] = -4;
    c->ref[1][11] = -1;
    ASSERT_EQ(ovra_mb_mv_predict_direct(h, nullptr), 1);
    EXPECT_EQ(c->ref[0][30], 1);
    EXPECT_EQ(c->mv[0][30][0], 17);
    EXPECT_EQ(c->ref[1][30], -1);
    EXPECT_EQ(ovra_mv_load(c->mv[1][30]), 0u);
}

/* The changed flag: unchanged results report 0, changed ones report non-zero
 * and become the stored result; only the blocks the partition needs count. */
TEST_F(MbDirect, ChangedFlag)
{
    const int xy = y * 3 + x;
    ovra_mb_cache_load(h, x, y);
    h->sh.b_direct_spatial = 0;
    col->mb_types[xy] = OVRA_MB_P_8X8;
    col->mb_partitions[xy] = OVRA_PART_8X8;
    for (int k = 0; k < 4; k++)
        col->refs[0][h->mb.i_b8_xy + (k & 1) + (k >> 1) * 6] = 0;
    int16_t (*corner)[2] = &col->mvs[0][h->mb.i_b4_xy + 3 + 3 * 12];   /* block 3 */
    int16_t (*corner1)[2] = &col->mvs[0][h->mb.i_b4_xy + 3];           /* block 1 */

    // The first call only stores a result for the next one to be compared with.
    ASSERT_EQ(ovra_mb_mv_predict_direct(h, nullptr), 1);
    // Starts at a value that the unchanged case must overwrite with 0.
    int b_changed = -1;
    ASSERT_EQ(ovra_mb_mv_predict_direct(h, &b_changed), 1);
    EXPECT_EQ(b_changed, 0);

    (*corner)[0] = 40;
    ASSERT_EQ(ovra_mb_mv_predict_direct(h, &b_changed), 1);
    EXPECT_NE(b_changed, 0);
    // Index 30 is the first 4x4 block of 8x8 block 3, so the stored copy and the cache must agree
    // there.
    EXPECT_EQ(h->mb.cache.direct_mv[1][3][0], h->mb.cache.mv[1][30][0]);
    // The changed vector became the stored result, so the same input now counts as unchanged.
    ASSERT_EQ(ovra_mb_mv_predict_direct(h, &b_changed), 1);
    EXPECT_EQ(b_changed, 0);

    (*corner1)[1] = -40;
    ASSERT_EQ(ovra_mb_mv_predict_direct(h, &b_changed), 1);
    EXPECT_NE(b_changed, 0);
    EXPECT_EQ(h->mb.cache.direct_partition, OVRA_PART_8X8);
}

/* With several threads a direct vector beyond the rows the references
 * have finished is refused. */
TEST_F(MbDirect, VectorsBeyondTheThreadRangeAreRefused)
{
    const int xy = y * 3 + x;
    ovra_mb_cache_load(h, x, y);
    h->param.i_threads = 2;
    // Set after the load so that the limit under test is the one in force. It is inclusive: 21 is
    // refused and 20 accepted.
    h->mb.mv_max_spel[1] = 20;
    ovra_mb_cache_t *c = &h->mb.cache;
    col->mb_types[xy] = OVRA_MB_P_L0;
    col->mb_partitions[xy] = OVRA_PART_16X16;
    memset(c->ref, -2, sizeof(c->ref));
    h->sh.b_direct_spatial = 1;
    c->ref[0][11] = 0;
    c->mv[0][11][1] = 21;
    EXPECT_EQ(ovra_mb_mv_predict_direct(h, nullptr), 0);
    c->mv[0][11][1] = 20;
    EXPECT_EQ(ovra_mb_mv_predict_direct(h, nullptr), 1);
}

/* ---- candidate vectors of the 16x16 search ------------------------------ */

TEST(MbCandidates, NeighboursHalfResolutionAndColocated)
{
    Settings set;
    Context ctx(set);
    ovra_encoder_t *h = ctx.h;
    h->fdec->i_poc = 1;
    // Input numbers 10 and 8 are two frames apart, which selects the second array of
    // half-resolution vectors.
    h->fenc->i_input_number = 10;
    ovra_frame_t *r0 = ctx.new_frame(0, true), *r1 = ctx.new_frame(-1, true);
    r0->i_input_number = 8;
    r0->i_ref_count[0] = 2;
    r0->inv_ref_dist[0][1] = 128;           /* r0's reference 1 was 2 POCs away */
    h->frames.b_have_lowres = 1;
    int16_t half[9][2] = {};
    // Marks the vectors of distance 1 as not searched; r0 must not use them.
    half[0][0] = 0x7FFF;
    h->fenc->half_mvs[0][0] = half;         /* distance 1: not searched */
    int16_t half2[9][2] = {};
    half2[4][0] = -3;
    half2[4][1] = 5;
    h->fenc->half_mvs[0][1] = half2;        /* distance 2 */
    ctx.start_slice(OVRA_SLICE_TYPE_P, {r0, r1}, {}, 4);

    const int x = 1, y = 1, xy = 4;
    for (int n = 0; n < 9; n++)
    {
        // Each vector carries the number of its macroblock, so a candidate of 103 came from
        // macroblock 3, the left neighbour.
        h->mb.mv16x16[0][0][n][0] = (int16_t)(100 + n);
        h->mb.mv16x16[0][0][n][1] = (int16_t)(-100 - n);
    }
    /* co-located blocks of r0: this macroblock (reference 1), the one to
     * the right (list 1 only), the one below (reference 1) */
    const int b8 = 2 * (y * 6 + x), b4 = 4 * (y * 12 + x);
    // Marks all 6 * 6 blocks as unused in list 0; only the two set below can supply a co-located
    // candidate, and the macroblock to the right gives none.
    memset(r0->refs[0], -1, 36);
    r0->refs[0][b8] = 1;
    r0->mvs[0][b4][0] = 8;
    r0->mvs[0][b4][1] = -4;
    r0->refs[0][b8 + 2 * 6] = 1;
    r0->mvs[0][b4 + 4 * 12][0] = -16;
    r0->mvs[0][b4 + 4 * 12][1] = 2;

    ovra_mb_cache_load(h, x, y);
    int16_t mvc[9][2];
    int n = 0;
    ovra_mb_mv_candidates(h, 0, 0, mvc, &n);
    /* half resolution doubled; left, top, top-left, top-right (the slice
     * starts at 4, frame edges only matter); scaled co-located: 1 * 128 /
     * 256 of (8, -4) and (-16, 2) */
    const int want[][2] = {{-6, 10}, {103, -103}, {101, -101}, {100, -100}, {102, -102}, {4, -2}, {-8, 1}};
    ASSERT_EQ(n, 7);
    for (int i = 0; i < n; i++)
    {
        EXPECT_EQ(mvc[i][0], want[i][0]) << i;
        EXPECT_EQ(mvc[i][1], want[i][1]) << i;
    }
    (void)xy;

    /* reference 1: no half-resolution vector; the co-located scale uses
     * this reference's distance (1 - (-1) = 2) */
    ovra_mb_mv_candidates(h, 0, 1, mvc, &n);
    // The co-located motion still comes from r0. The four neighbours are added only if a vector
    // array exists for reference 1.
    EXPECT_EQ(n, 2 + (h->mb.mv16x16[0][1] ? 4 : 0));
    // Co-located candidates come last. Distance 2 times 128 is 256, a factor of one, so the vector
    // (8, -4) is unchanged.
    EXPECT_EQ(mvc[n - 2][0], 8);
    EXPECT_EQ(mvc[n - 2][1], -4);
}

/* With field coding list 0 has up to 32 entries; every per-entry table
 * the layer keeps is sized and filled for all of them. */
TEST(MbFieldReferences, ThirtyTwoListZeroEntries)
{
    Settings set;
    set.b_interlaced = 1;
    set.i_frameref = 16;
    set.i_weightp = 2;
    set.i_mb_height = 4;
    Context ctx(set);
    ovra_encoder_t *h = ctx.h;
    h->fdec->i_poc = 64;
    std::vector<ovra_frame_t *> l0;
    for (int i = 0; i < 16; i++)
        l0.push_back(ctx.new_frame(62 - 2 * i, true));
    ctx.start_slice(OVRA_SLICE_TYPE_P, l0);
    for (int r = 0; r < 32; r++)
        ASSERT_NE(h->mb.mv16x16[0][r], nullptr) << r;
    ovra_mb_cache_load(h, 1, 2);
    ASSERT_EQ(h->mb.i_fref[0], 32);
    // Entry 31 is the opposite field of the last frame. The macroblock starts 16 columns in and 32
    // rows down, and one more row selects the bottom field.
    EXPECT_EQ(h->mb.p_fref[0][31][0], l0[15]->plane[0] + 16 + 2 * 16 * l0[15]->i_stride[0] + l0[15]->i_stride[0]);
    // The distances run from 1 to 32 here, so even the farthest entry has 256 / 32 = 8 and none
    // may be zero.
    for (int r = 0; r < 32; r++)
        EXPECT_NE(h->fdec->inv_ref_dist[0][r], 0) << r;
    int16_t mvc[9][2];
    int n = 0;
    ovra_mb_mv_candidates(h, 0, 31, mvc, &n);
    EXPECT_EQ(n, 4);        /* left, top, top-left, top-right */
}

} // namespace
