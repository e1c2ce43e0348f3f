/*
 * Motion-vector prediction against a plain derivation of the H.264 rules
 * (clause 8.4.1.3 with its neighbour locations, 8.4.1.1 for P-skip), on
 * random neighbourhoods and on the listed corner cases.
 */
#include "test_macroblock_fixture.h"

#include <array>
#include <functional>

namespace {

using mbtest::Context;
using mbtest::Settings;

struct Mv { int x = 0, y = 0; };
inline bool operator==(Mv a, Mv b) { return a.x == b.x && a.y == b.y; }
inline std::ostream &operator<<(std::ostream &o, Mv m) { return o << "(" << m.x << "," << m.y << ")"; }

/* One neighbouring 4x4 block as the standard sees it. */
struct Nb
{
    bool avail = false;  /* partition available (exists, in the slice, decoded) */
    int ref = -1;        /* -1 when not available, intra or the list unused */
    Mv mv;
};

int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

/* Clause 8.4.1.3: the predictor of a partition at 4x4 position (x, y), w x h
 * blocks, with reference refidx; shape is the macroblock partition. */
Mv reference_mvp(const std::function<Nb(int, int)> &get, int x, int y, int w, int refidx, int shape)
{
    Nb a = get(x - 1, y), b = get(x, y - 1), c = get(x + w, y - 1);
    if (!c.avail)
        c = get(x - 1, y - 1);
    if (shape == OVRA_PART_16X8)
    {
        if (y == 0 && b.ref == refidx)
            return b.mv;
        if (y == 2 && a.ref == refidx)
            return a.mv;
    }
    else if (shape == OVRA_PART_8X16)
    {
        if (x == 0 && a.ref == refidx)
            return a.mv;
        if (x == 2 && c.ref == refidx)
            return c.mv;
    }
    /* 8.4.1.3.1 */
    if (!b.avail && !c.avail && a.avail)
        b = c = a;
    int n = (a.ref == refidx) + (b.ref == refidx) + (c.ref == refidx);
    if (n == 1)
        return a.ref == refidx ? a.mv : b.ref == refidx ? b.mv : c.mv;
    return Mv{median3(a.mv.x, b.mv.x, c.mv.x), median3(a.mv.y, b.mv.y, c.mv.y)};
}

/* Clause 8.4.1.1 for the whole macroblock. */
Mv reference_pskip(const std::function<Nb(int, int)> &get, bool b_left_mb, bool b_top_mb)
{
    Nb a = get(-1, 0), b = get(0, -1);
    if (!b_left_mb || !b_top_mb)
        return Mv{};
    if ((a.ref == 0 && a.mv == Mv{}) || (b.ref == 0 && b.mv == Mv{}))
        return Mv{};
    return reference_mvp(get, 0, 0, 4, 0, OVRA_PART_16X16);
}

struct Part { int x, y, w, h; };

/* Partitions of a macroblock in decoding order. */
std::vector<Part> partitions(int shape, const int sub[4])
{
    switch (shape)
    {
    case OVRA_PART_16X16: return {{0, 0, 4, 4}};
    case OVRA_PART_16X8: return {{0, 0, 4, 2}, {0, 2, 4, 2}};
    case OVRA_PART_8X16: return {{0, 0, 2, 4}, {2, 0, 2, 4}};
    default: break;
    }
    std::vector<Part> v;
    for (int q = 0; q < 4; q++)
    {
        int x0 = 2 * (q & 1), y0 = 2 * (q >> 1);
        switch (sub[q])
        {
        case OVRA_SUB_L0_8X8: v.push_back({x0, y0, 2, 2}); break;
        case OVRA_SUB_L0_8X4: v.push_back({x0, y0, 2, 1}); v.push_back({x0, y0 + 1, 2, 1}); break;
        case OVRA_SUB_L0_4X8: v.push_back({x0, y0, 1, 2}); v.push_back({x0 + 1, y0, 1, 2}); break;
        default:
            for (int k = 0; k < 4; k++)
                v.push_back({x0 + (k & 1), y0 + (k >> 1), 1, 1});
            break;
        }
    }
    return v;
}

int block_number(int x, int y) { return 4 * ((x >> 1) + 2 * (y >> 1)) + (x & 1) + 2 * (y & 1); }

/* A random neighbourhood, written into the cache the way the load leaves
 * it, and the same data seen by the standard's neighbour derivation. */
struct Neighbourhood
{
    /* state of the left, top, top-right, top-left macroblocks: 0 not
     * available, 1 intra, 2 inter */
    int state[4];
    int ref[6][6];      /* [y + 1][x + 1] for x, y in -1..4 */
    Mv mv[6][6];
    int owner[4][4];    /* partition index of each block of the current macroblock */
    int target = 0;

    Nb get(int x, int y) const
    {
        Nb n;
        if (x >= 4 && y >= 0)
            return n;   /* the macroblock to the right is not decoded yet */
        if (x >= 0 && x < 4 && y >= 0)
        {
            if (owner[y][x] >= target)
                return n;
            n.avail = true;
        }
        else
        {
            int s = y < 0 ? (x < 0 ? state[3] : x >= 4 ? state[2] : state[1]) : state[0];
            if (s == 0)
                return n;
            n.avail = true;
            if (s == 1)
                return n;
        }
        n.ref = ref[y + 1][x + 1];
        n.mv = mv[y + 1][x + 1];
        return n;
    }
};

/* Fills cache list l for the neighbourhood; blocks of the current
 * macroblock decoded after the target hold other candidates' data. */
void fill_cache(ovra_mb_cache_t *c, int l, const Neighbourhood &nb, std::mt19937 &rng)
{
    memset(c->ref[l], OVRA_CACHE_REF_UNAVAIL, 40);
    memset(c->mv[l], 0, sizeof(c->mv[l]));
    auto put = [&](int x, int y, int i_state)
    {
        int i = 12 + x + 8 * y;
        if (i_state == 0)
            return;
        c->ref[l][i] = (int8_t)(i_state == 1 ? -1 : nb.ref[y + 1][x + 1]);
        if (i_state == 2)
        {
            c->mv[l][i][0] = (int16_t)nb.mv[y + 1][x + 1].x;
            c->mv[l][i][1] = (int16_t)nb.mv[y + 1][x + 1].y;
        }
    };
    for (int y = 0; y < 4; y++)
        put(-1, y, nb.state[0]);
    for (int x = 0; x < 4; x++)
        put(x, -1, nb.state[1]);
    put(4, -1, nb.state[2]);
    put(-1, -1, nb.state[3]);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
        {
            int i = 12 + x + 8 * y;
            int o = nb.owner[y][x];
            if (o < nb.target)
                put(x, y, 2);
            else if (o > nb.target)
            {
                c->ref[l][i] = (int8_t)(rng() % 3);
                c->mv[l][i][0] = (int16_t)(rng() % 200 - 100);
                c->mv[l][i][1] = (int16_t)(rng() % 200 - 100);
            }
        }
}

Neighbourhood random_neighbourhood(std::mt19937 &rng, const std::vector<Part> &parts, int target, bool b_list_unused)
{
    Neighbourhood nb;
    for (int k = 0; k < 4; k++)
        nb.state[k] = rng() % 3;
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 6; x++)
        {
            /* references per 8x8 block: keep pairs equal like the frame
             * arrays do; -1 where the neighbour uses only the other list */
            nb.ref[y][x] = b_list_unused && rng() % 5 == 0 ? -1 : (int)(rng() % 3);
            nb.mv[y][x] = Mv{(int)(rng() % 64) - 32, (int)(rng() % 64) - 32};
        }
    for (int x = 1; x < 5; x += 2)
        nb.ref[0][x + 1] = nb.ref[0][x];
    for (int y = 1; y < 5; y += 2)
        nb.ref[y + 1][0] = nb.ref[y][0];
    for (size_t p = 0; p < parts.size(); p++)
    {
        const Part &pt = parts[p];
        int r = (int)(rng() % 3);
        Mv m{(int)(rng() % 64) - 32, (int)(rng() % 64) - 32};
        for (int y = pt.y; y < pt.y + pt.h; y++)
            for (int x = pt.x; x < pt.x + pt.w; x++)
            {
                nb.owner[y][x] = (int)p;
                nb.ref[y + 1][x + 1] = r;
                nb.mv[y + 1][x + 1] = m;
            }
    }
    /* sub-partitions of one 8x8 share its reference */
    for (int q = 0; q < 4; q++)
    {
        int x0 = 2 * (q & 1), y0 = 2 * (q >> 1);
        for (int k = 1; k < 4; k++)
            nb.ref[y0 + (k >> 1) + 1][x0 + (k & 1) + 1] = nb.ref[y0 + 1][x0 + 1];
    }
    nb.target = target;
    return nb;
}

class MvPredict : public ::testing::Test
{
protected:
    Context ctx{Settings{}};
    void SetUp() override { ctx.start_slice(OVRA_SLICE_TYPE_B, {ctx.new_frame(-2, true)}, {ctx.new_frame(2, true)}); }
};

/* Every partition shape, every partition in decoding order, both lists, on
 * random neighbourhoods with unavailable, intra and other-list neighbours. */
TEST_F(MvPredict, PartitionPredictorsFollowTheStandard)
{
    std::mt19937 rng(1234);
    const int shapes[] = { OVRA_PART_16X16, OVRA_PART_16X8, OVRA_PART_8X16, OVRA_PART_8X8 };
    int i_checked = 0;
    for (int iter = 0; iter < 400; iter++)
        for (int shape : shapes)
        {
            int sub[4];
            for (int q = 0; q < 4; q++)
                sub[q] = (int)(rng() % 4);
            std::vector<Part> parts = partitions(shape, sub);
            for (size_t t = 0; t < parts.size(); t++)
                for (int l = 0; l < 2; l++)
                {
                    Neighbourhood nb = random_neighbourhood(rng, parts, (int)t, l == 1);
                    ovra_mb_cache_t *c = &ctx.h->mb.cache;
                    fill_cache(c, l, nb, rng);
                    const Part &pt = parts[t];
                    const int refidx = nb.ref[pt.y + 1][pt.x + 1];
                    ovra_mb_cache_rect_ref(&c->ref[l][12 + 2 * (pt.x / 2) + 8 * pt.y],
                                           std::max(pt.w, 2), pt.h, refidx);
                    ctx.h->mb.i_partition = shape;

                    int16_t mvp[2];
                    ovra_mb_mv_predict(ctx.h, l, block_number(pt.x, pt.y), pt.w, mvp);
                    Mv want = reference_mvp([&](int x, int y) { return nb.get(x, y); },
                                            pt.x, pt.y, pt.w, refidx, shape);
                    ASSERT_EQ((Mv{mvp[0], mvp[1]}), want)
                        << "shape " << shape << " part " << t << " at (" << pt.x << "," << pt.y << ") "
                        << pt.w << "x" << pt.h << " list " << l << " states " << nb.state[0] << nb.state[1]
                        << nb.state[2] << nb.state[3];
                    i_checked++;
                }
        }
    EXPECT_GT(i_checked, 1000);
}

/* 16x16 with the reference as an argument, and the P-skip vector. */
TEST_F(MvPredict, WholeMacroblockAndSkipPredictorsFollowTheStandard)
{
    std::mt19937 rng(99);
    const int sub[4] = {3, 3, 3, 3};
    std::vector<Part> parts = partitions(OVRA_PART_16X16, sub);
    for (int iter = 0; iter < 3000; iter++)
    {
        Neighbourhood nb = random_neighbourhood(rng, parts, 0, iter & 1);
        if (iter % 7 == 0)      /* zero vectors make the skip rule bite */
            for (int x = 0; x < 6; x++)
                nb.mv[0][x] = nb.mv[x][0] = Mv{};
        ovra_mb_cache_t *c = &ctx.h->mb.cache;
        fill_cache(c, 0, nb, rng);
        auto get = [&](int x, int y) { return nb.get(x, y); };

        const int refidx = (int)(rng() % 3);
        int16_t mvp[2];
        ovra_mb_mv_predict_16x16(ctx.h, 0, refidx, mvp);
        ASSERT_EQ((Mv{mvp[0], mvp[1]}), reference_mvp(get, 0, 0, 4, refidx, OVRA_PART_16X16)) << iter;

        ovra_mb_mv_predict_pskip(ctx.h, mvp);
        ASSERT_EQ((Mv{mvp[0], mvp[1]}), reference_pskip(get, nb.state[0] != 0, nb.state[1] != 0)) << iter;
    }
}

/* The listed corner cases, written as cache contents. */
TEST_F(MvPredict, CornerCases)
{
    ovra_mb_cache_t *c = &ctx.h->mb.cache;
    int16_t mvp[2];
    auto reset = [&]()
    {
        memset(c->ref[0], OVRA_CACHE_REF_UNAVAIL, 40);
        memset(c->mv[0], 0, sizeof(c->mv[0]));
    };
    auto set = [&](int i, int ref, int x, int y)
    {
        c->ref[0][i] = (int8_t)ref;
        c->mv[0][i][0] = (int16_t)x;
        c->mv[0][i][1] = (int16_t)y;
    };

    /* only the left neighbour (first row of a slice): m = 0 gives mvA */
    reset();
    for (int i : {11, 19, 27, 35})
        set(i, 1, 7, -3);
    ctx.h->mb.i_partition = OVRA_PART_16X16;
    ovra_mb_mv_predict_16x16(ctx.h, 0, 0, mvp);
    EXPECT_EQ((Mv{mvp[0], mvp[1]}), (Mv{7, -3}));

    /* 8x16 right partition with an unavailable upper-right macroblock: D
     * stands in for C, also in the directional test */
    reset();
    for (int i = 4; i < 8; i++)
        set(i, 2, 1, 1);
    set(5, 0, 40, 40);  /* D of the right partition: above its left neighbour */
    for (int i : {11, 19, 27, 35})
        set(i, 1, -9, 9);
    ovra_mb_cache_rect_ref(&c->ref[0][12], 2, 4, 1);
    ovra_mb_cache_rect_ref(&c->ref[0][14], 2, 4, 0);
    ctx.h->mb.i_partition = OVRA_PART_8X16;
    ovra_mb_mv_predict(ctx.h, 0, 4, 2, mvp);
    EXPECT_EQ((Mv{mvp[0], mvp[1]}), (Mv{40, 40}));

    /* 4x4 block 3: C (block 4, index 14) holds a valid reference but is not
     * decoded yet; D (block 0, index 12) is used */
    reset();
    set(12, 0, 5, 6);   /* D */
    set(13, 0, 8, 8);   /* B */
    set(20, 1, 0, 0);   /* A */
    set(14, 0, 100, 100);
    set(21, 0, 0, 0);   /* the block itself */
    ctx.h->mb.i_partition = OVRA_PART_8X8;
    ovra_mb_mv_predict(ctx.h, 0, 3, 1, mvp);
    EXPECT_EQ((Mv{mvp[0], mvp[1]}), (Mv{5, 6}));

    /* P-skip: left intra (-1), top reference 0 with a non-zero vector,
     * top-right unavailable and top-left of another reference: only B
     * matches */
    reset();
    for (int i : {11, 19, 27, 35})
        set(i, -1, 0, 0);
    for (int i = 4; i < 8; i++)
        set(i, 0, 3, -2);
    set(3, 1, 50, 50);
    ovra_mb_mv_predict_pskip(ctx.h, mvp);
    EXPECT_EQ((Mv{mvp[0], mvp[1]}), (Mv{3, -2}));

    /* P-skip at the first macroblock of a slice: nothing available */
    reset();
    ovra_mb_mv_predict_pskip(ctx.h, mvp);
    EXPECT_EQ((Mv{mvp[0], mvp[1]}), (Mv{0, 0}));
}

} // namespace
