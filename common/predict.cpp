/* predict.cpp: intra predictors (portable forms) and their tables. */
#include "common/common.h"
#include "common/x86/predict.h"

// Builds intra predictions in place: each function reads neighbours around a block, or a prepared
// edge array, and writes the block at a fixed row stride. Templates on the block size hold the
// arithmetic, and macros wrap them into plain functions for the tables. Directional modes work on
// one linear edge; the 4x4 wrappers gather it from the buffer, while the 8x8 predictors need
// predict_8x8_filter to have built it first. The init functions fill the tables with portable
// functions, then replace entries by CPU flags.
#define FDEC_STRIDE OVRA_PRED_STRIDE

/* top[x] is the row above the block (x = -1 the corner), left[y] the column
 * to its left. */
#define TOP(x)  src[(x) - FDEC_STRIDE]
// LEFT(-1) is the same corner sample as TOP(-1); the plane predictors count on this at the end of
// their loops.
#define LEFT(y) src[(y) * FDEC_STRIDE - 1]

// memcpy allows any alignment of p. The byte order of v does not matter, as the values passed here
// come from splat4.
static inline void store4(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

/* A sample value replicated over four bytes. */
static inline uint32_t splat4(int v)
{
    return (uint32_t)v * 0x01010101u;
}

// i_width has to be a multiple of 4, since each step writes four bytes: a width of 6 would write
// 8.
static inline void fill_rows(uint8_t *src, int i_width, int i_height, uint32_t v4)
{
    for (int y = 0; y < i_height; y++)
        for (int x = 0; x < i_width; x += 4)
            store4(src + y * FDEC_STRIDE + x, v4);
}

/* ---- modes shared by the square blocks of size N -------------------------- */

template <int N>
static inline int sum_top(const uint8_t *src)
{
    int s = 0;
    for (int i = 0; i < N; i++)
        s += TOP(i);
    return s;
}

template <int N>
static inline int sum_left(const uint8_t *src)
{
    int s = 0;
    for (int i = 0; i < N; i++)
        s += LEFT(i);
    return s;
}

/* V: the row above copied into every row. */
template <int N>
static inline void pred_v(uint8_t *src)
{
    for (int y = 0; y < N; y++)
        memcpy(src + y * FDEC_STRIDE, src - FDEC_STRIDE, N);
}

/* H: each row's left sample across the row. */
template <int N>
static inline void pred_h(uint8_t *src)
{
    for (int y = 0; y < N; y++)
        fill_rows(src + y * FDEC_STRIDE, N, 1, splat4(LEFT(y)));
}

template <int N>
static inline void pred_fill(uint8_t *src, int v)
{
    fill_rows(src, N, N, splat4(v));
}

/* The three DC forms: (sum + N) >> log2(2N) over both neighbour rows,
 * (sum + N/2) >> log2(N) over one of them. */
template <int N>
static inline void pred_dc(uint8_t *src)
{
    // The sums are never negative, so the division equals the shift. For N = 4, a top sum of 40
    // and a left sum of 60 give (100 + 4) / 8 = 13.
    pred_fill<N>(src, (sum_top<N>(src) + sum_left<N>(src) + N) / (2 * N));
}

template <int N>
static inline void pred_dc_left(uint8_t *src)
{
    // The row above is not read, so it may be missing. For N = 4 a sum of 42 gives 44 / 4 = 11.
    pred_fill<N>(src, (sum_left<N>(src) + N / 2) / N);
}

template <int N>
static inline void pred_dc_top(uint8_t *src)
{
    pred_fill<N>(src, (sum_top<N>(src) + N / 2) / N);
}

// Gives an instance of the template a plain name and the ovra_predict_t signature: (16x16, 16, v,
// pred_v) defines predict_16x16_v.
#define PREDICT_BLOCK(size, n, name, body) \
    static void predict_##size##_##name(uint8_t *src) { body<n>(src); }

/* The plane prediction shared by 16x16 and chroma: row y, column x gets
 * clip((s + b*x + c*y) >> 5). */
static inline void plane_fill(uint8_t *src, int i_size, int s, int b, int c)
{
    for (int y = 0; y < i_size; y++, s += c)
    {
        int v = s;
        // v is in 1/32 sample units and can be negative, so the shift has to be arithmetic: -40 >>
        // 5 is -2, which is clipped to 0.
        for (int x = 0; x < i_size; x++, v += b)
            src[y * FDEC_STRIDE + x] = ovra_clip_uint8(v >> 5);
    }
}

/* ---- 16x16 ---------------------------------------------------------------- */

PREDICT_BLOCK(16x16, 16, v, pred_v)
PREDICT_BLOCK(16x16, 16, h, pred_h)
PREDICT_BLOCK(16x16, 16, dc, pred_dc)
PREDICT_BLOCK(16x16, 16, dc_left, pred_dc_left)
PREDICT_BLOCK(16x16, 16, dc_top, pred_dc_top)
static void predict_16x16_dc_128(uint8_t *src)
{
    pred_fill<16>(src, 128);
}

static void predict_16x16_p(uint8_t *src)
{
    /* index -1 of both rows is the corner */
    int H = 0, V = 0;
    // Each pair lies i samples either side of index 7 and is weighted by i. At i = 8 the lower
    // index is -1, so the corner must be present too.
    for (int i = 1; i <= 8; i++)
    {
        H += i * (TOP(7 + i) - TOP(7 - i));
        V += i * (LEFT(7 + i) - LEFT(7 - i));
    }
    // Slopes in 1/32 sample units. A top row rising by 2 per column gives H = 4 * 204 = 816 and b
    // = (4080 + 32) >> 6 = 64, which is 2 per column.
    int b = (5 * H + 32) >> 6;
    int c = (5 * V + 32) >> 6;
    // Moves the origin from (7, 7) to (0, 0), where plane_fill starts. 16 times the sum of two
    // samples is 32 times their mean, and the final 16 rounds the shift by 5.
    int s = 16 * (LEFT(15) + TOP(15)) - 7 * b - 7 * c + 16;
    plane_fill(src, 16, s, b, c);
}

/* ---- chroma 8x8 ----------------------------------------------------------- */

PREDICT_BLOCK(8x8c, 8, v, pred_v)
PREDICT_BLOCK(8x8c, 8, h, pred_h)

/* Fills the four 4x4 quadrants with their DC values. */
static inline void fill_quadrants(uint8_t *src, int tl, int tr, int bl, int br)
{
    uint32_t t0 = splat4(tl), t1 = splat4(tr), b0 = splat4(bl), b1 = splat4(br);
    for (int y = 0; y < 4; y++)
    {
        store4(src + y * FDEC_STRIDE, t0);
        store4(src + y * FDEC_STRIDE + 4, t1);
        store4(src + (y + 4) * FDEC_STRIDE, b0);
        store4(src + (y + 4) * FDEC_STRIDE + 4, b1);
    }
}

static void predict_8x8c_dc(uint8_t *src)
{
    int s0 = 0, s1 = 0, s2 = 0, s3 = 0;  /* top 0-3, top 4-7, left 0-3, left 4-7 */
    for (int i = 0; i < 4; i++)
    {
        s0 += TOP(i);
        s1 += TOP(i + 4);
        s2 += LEFT(i);
        s3 += LEFT(i + 4);
    }
    // Top right uses just the row above it and bottom left just the column beside it, so those
    // divide by 4. Bottom right touches neither edge and combines both of these sums. With s1 = 40
    // and s3 = 80, these three quadrants get 10, 20 and (120 + 4) >> 3 = 15.
    fill_quadrants(src, (s0 + s2 + 4) >> 3, (s1 + 2) >> 2, (s3 + 2) >> 2, (s1 + s3 + 4) >> 3);
}

static void predict_8x8c_dc_left(uint8_t *src)
{
    int s2 = 0, s3 = 0;
    for (int i = 0; i < 4; i++)
    {
        s2 += LEFT(i);
        s3 += LEFT(i + 4);
    }
    // Each half of the left column serves both quadrants beside it, giving an upper and a lower
    // band.
    int d0 = (s2 + 2) >> 2, d1 = (s3 + 2) >> 2;
    fill_quadrants(src, d0, d0, d1, d1);
}

static void predict_8x8c_dc_top(uint8_t *src)
{
    int s0 = 0, s1 = 0;
    for (int i = 0; i < 4; i++)
    {
        s0 += TOP(i);
        s1 += TOP(i + 4);
    }
    int d0 = (s0 + 2) >> 2, d1 = (s1 + 2) >> 2;
    fill_quadrants(src, d0, d1, d0, d1);
}

static void predict_8x8c_dc_128(uint8_t *src)
{
    pred_fill<8>(src, 128);
}

static void predict_8x8c_p(uint8_t *src)
{
    int H = 0, V = 0;
    for (int i = 1; i <= 4; i++)
    {
        H += i * (TOP(3 + i) - TOP(3 - i));
        V += i * (LEFT(3 + i) - LEFT(3 - i));
    }
    // The factors suit four pairs instead of eight: a rise of 2 per column gives H = 4 * 30 = 120
    // and b = (2040 + 16) >> 5 = 64, again 2 per column.
    int b = (17 * H + 16) >> 5;
    int c = (17 * V + 16) >> 5;
    int s = 16 * (LEFT(7) + TOP(7)) - 3 * b - 3 * c + 16;
    plane_fill(src, 8, s, b, c);
}

/* ---- directional modes on a linear edge ---------------------------------- */

/* The directional 4x4 and 8x8 modes read one linear edge e[] with the
 * corner at e[c], the row above at e[c + 1 + x] and the left column,
 * bottom to top, at e[c - 1 - y].  The 8x8 edge array has exactly this
 * layout with c = 15; the 4x4 predictors gather their neighbours into it. */
#define F2(e, k) (((e)[k] + (e)[(k) + 1] + 1) >> 1)
// Weights 1-2-1 centred on k, where F2 averages k and k + 1. Both evaluate their arguments
// repeatedly, so these must have no side effects. Samples 10, 20, 40 give 92 >> 2 = 23.
#define F3(e, k) (((e)[(k) - 1] + 2 * (e)[k] + (e)[(k) + 1] + 2) >> 2)

template <int N>
static inline void pred_ddl(uint8_t *src, const uint8_t *e, int c)
{
    // The x + y limit leaves out just the bottom right sample. Its filter would read e[c + 2 * N +
    // 1], which for 4x4 is e[13], one past the array.
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N && x + y < 2 * N - 2; x++)
            src[y * FDEC_STRIDE + x] = (uint8_t)F3(e, c + 2 + x + y);
    /* the last sample has no right neighbour */
    src[(N - 1) * FDEC_STRIDE + N - 1] = (uint8_t)((e[c + 2 * N - 1] + 3 * e[c + 2 * N] + 2) >> 2);
}

template <int N>
static inline void pred_ddr(uint8_t *src, const uint8_t *e, int c)
{
    // c + x - y walks the edge straight through the corner, from left[N - 1] to top[N - 1], so no
    // case split is needed.
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            src[y * FDEC_STRIDE + x] = (uint8_t)F3(e, c + x - y);
}

template <int N>
static inline void pred_vr(uint8_t *src, const uint8_t *e, int c)
{
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
        {
            // z tells where the direction meets the edge: the row above for z >= 0, the corner for
            // -1, the left column below that. In column 0 of a 4x4 block, rows 0 to 3 have z = 0,
            // -1, -2, -3 and use F2 at c, then F3 at c, c - 1 and c - 2.
            int z = 2 * x - y;
            int v;
            if (z >= 0)
                v = (z & 1) ? F3(e, c + x - (y >> 1)) : F2(e, c + x - (y >> 1));
            else if (z == -1)
                v = F3(e, c);
            else
                v = F3(e, c + 1 + 2 * x - y);
            src[y * FDEC_STRIDE + x] = (uint8_t)v;
        }
}

template <int N>
static inline void pred_hd(uint8_t *src, const uint8_t *e, int c)
{
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
        {
            // pred_vr with x and y swapped, so z >= 0 now means the left column. In row 1 of a 4x4
            // block z is 2, 1, 0, -1: the average of left[1] and left[0], F3 around left[0], the
            // average of left[0] and the corner, F3 around the corner.
            int z = 2 * y - x;
            int v;
            if (z >= 0)
                v = (z & 1) ? F3(e, c - y + (x >> 1)) : F2(e, c - 1 - y + (x >> 1));
            else if (z == -1)
                v = F3(e, c);
            else
                v = F3(e, c - 1 + x - 2 * y);
            src[y * FDEC_STRIDE + x] = (uint8_t)v;
        }
}

template <int N>
static inline void pred_vl(uint8_t *src, const uint8_t *e, int c)
{
    // Every two rows the source moves one sample right along the row above. For N = 4 the last row
    // reads up to top[6]; left column and corner are not used.
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            src[y * FDEC_STRIDE + x] =
                (uint8_t)((y & 1) ? F3(e, c + 2 + x + (y >> 1)) : F2(e, c + 1 + x + (y >> 1)));
}

template <int N>
static inline void pred_hu(uint8_t *src, const uint8_t *e, int c)
{
    const int last = c - N;  /* left[N - 1] */
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
        {
            // z moves down the left column and past its end. For N = 4, values 0 to 4 have all
            // their inputs, 5 repeats left[3] inside the filter, and 6 to 9 copy left[3]. Without
            // the last two cases the index would fall below e[0].
            int z = x + 2 * y;
            int v;
            if (z < 2 * N - 3)
                v = (z & 1) ? F3(e, c - 2 - y - (x >> 1)) : F2(e, c - 2 - y - (x >> 1));
            else if (z == 2 * N - 3)
                v = (e[last + 1] + 3 * e[last] + 2) >> 2;
            else
                v = e[last];
            src[y * FDEC_STRIDE + x] = (uint8_t)v;
        }
}

/* ---- 4x4 -------------------------------------------------------------------- */

/* Corner index of the gathered 4x4 edge. */
#define E4C 4

/* left[3..0], corner, top[0..7] */
static inline void gather_4x4(const uint8_t *src, uint8_t e[13])
{
    for (int y = 0; y < 4; y++)
        e[E4C - 1 - y] = LEFT(y);
    // x = -1 puts the corner at e[4], x = 7 puts top[7] at e[12]. top[4..7] are read even for
    // modes that ignore them.
    for (int x = -1; x < 8; x++)
        e[E4C + 1 + x] = TOP(x);
}

PREDICT_BLOCK(4x4, 4, v, pred_v)
PREDICT_BLOCK(4x4, 4, h, pred_h)
PREDICT_BLOCK(4x4, 4, dc, pred_dc)
PREDICT_BLOCK(4x4, 4, dc_left, pred_dc_left)
PREDICT_BLOCK(4x4, 4, dc_top, pred_dc_top)
static void predict_4x4_dc_128(uint8_t *src)
{
    pred_fill<4>(src, 128);
}

#define PREDICT_4x4_DIR(name)                       \
    static void predict_4x4_##name(uint8_t *src)    \
    {                                               \
        uint8_t e[13];                              \
        gather_4x4(src, e);                         \
        pred_##name<4>(src, e, E4C);                \
    }

// ddl and vl depend on top[4..7]. ddr, vr and hd use samples of the left column, the corner and
// top[0..3], and hu the left column alone.
PREDICT_4x4_DIR(ddl)
PREDICT_4x4_DIR(ddr)
PREDICT_4x4_DIR(vr)
PREDICT_4x4_DIR(hd)
PREDICT_4x4_DIR(vl)
PREDICT_4x4_DIR(hu)

/* ---- 8x8 ---------------------------------------------------------------------- */

/* Corner index of the 8x8 edge array. */
#define E8C 15

static void predict_8x8_filter(const uint8_t *src, uint8_t edge[OVRA_PRED_8x8_EDGE_SIZE], int i_neighbour,
                               int i_filters)
{
#define PL(y) LEFT(y)
#define PT(x) TOP(x)
#define F(a, b, c) (((a) + 2 * (b) + (c) + 2) >> 2)
    // A part whose bit is clear stays as it was in edge, so the caller has to request everything
    // its mode reads.
    if (i_filters & OVRA_PRED_FILTER_LEFT)
    {
        /* the corner is filtered from the buffer whatever the bits say */
        edge[15] = (uint8_t)F(PT(0), PT(-1), PL(0));
        // PL(0) replaces a missing corner, giving (3 * PL(0) + PL(1) + 2) >> 2: samples 100 and 60
        // become 362 >> 2 = 90.
        int c = (i_neighbour & OVRA_MB_TOPLEFT) ? PT(-1) : PL(0);
        edge[14] = (uint8_t)F(c, PL(0), PL(1));
        for (int y = 1; y <= 6; y++)
            edge[14 - y] = (uint8_t)F(PL(y - 1), PL(y), PL(y + 1));
        edge[7] = (uint8_t)((PL(6) + 3 * PL(7) + 2) >> 2);
    }
    if (i_filters & OVRA_PRED_FILTER_TOP)
    {
        int c = (i_neighbour & OVRA_MB_TOPLEFT) ? PT(-1) : PT(0);
        edge[16] = (uint8_t)F(c, PT(0), PT(1));
        for (int x = 1; x <= 6; x++)
            edge[16 + x] = (uint8_t)F(PT(x - 1), PT(x), PT(x + 1));
        // Column 7 needs the first top-right sample. If that is missing, PT(7) takes its place and
        // so counts three times.
        int d = (i_neighbour & OVRA_MB_TOPRIGHT) ? PT(8) : PT(7);
        edge[23] = (uint8_t)F(PT(6), PT(7), d);
        if (i_filters & OVRA_PRED_FILTER_TOPRIGHT)
        {
            // Without a top-right row, edge[24..32] become copies of PT(7). Filtering equal
            // samples would give the same, as (v + 2 * v + v + 2) >> 2 = v.
            if (i_neighbour & OVRA_MB_TOPRIGHT)
            {
                for (int k = 0; k <= 6; k++)
                    edge[24 + k] = (uint8_t)F(PT(7 + k), PT(8 + k), PT(9 + k));
                edge[31] = edge[32] = (uint8_t)((PT(14) + 3 * PT(15) + 2) >> 2);
            }
            else
                memset(edge + 24, PT(7), 9);
        }
    }
#undef F
#undef PT
#undef PL
}

static void predict_8x8_v(uint8_t *src, const uint8_t *edge)
{
    for (int y = 0; y < 8; y++)
        memcpy(src + y * FDEC_STRIDE, edge + 16, 8);
}

static void predict_8x8_h(uint8_t *src, const uint8_t *edge)
{
    // The column is stored bottom to top, so row 0 takes edge[14] and row 7 edge[7].
    for (int y = 0; y < 8; y++)
        fill_rows(src + y * FDEC_STRIDE, 8, 1, splat4(edge[14 - y]));
}

static void predict_8x8_dc(uint8_t *src, const uint8_t *edge)
{
    // Starts at 8 to round the division by 16. The loop sums 7..14 and 16..23 and leaves out the
    // corner at 15.
    int dc = 8;
    for (int i = 0; i < 8; i++)
        dc += edge[7 + i] + edge[16 + i];
    fill_rows(src, 8, 8, splat4(dc >> 4));
}

static void predict_8x8_dc_left(uint8_t *src, const uint8_t *edge)
{
    int dc = 4;
    for (int i = 0; i < 8; i++)
        dc += edge[7 + i];
    fill_rows(src, 8, 8, splat4(dc >> 3));
}

static void predict_8x8_dc_top(uint8_t *src, const uint8_t *edge)
{
    int dc = 4;
    for (int i = 0; i < 8; i++)
        dc += edge[16 + i];
    fill_rows(src, 8, 8, splat4(dc >> 3));
}

static void predict_8x8_dc_128(uint8_t *src, const uint8_t *)
{
    fill_rows(src, 8, 8, splat4(128));
}

#define PREDICT_8x8_DIR(name)                                          \
    static void predict_8x8_##name(uint8_t *src, const uint8_t *edge)  \
    {                                                                  \
        pred_##name<8>(src, edge, E8C);                                \
    }

// ddl and vl need the top and top-right parts of the edge, ddr, vr and hd the left and top parts,
// hu only the left part.
PREDICT_8x8_DIR(ddl)
PREDICT_8x8_DIR(ddr)
PREDICT_8x8_DIR(vr)
PREDICT_8x8_DIR(hd)
PREDICT_8x8_DIR(vl)
PREDICT_8x8_DIR(hu)

/* ---- table setups --------------------------------------------------------- */

void ovra_predict_16x16_init(uint32_t cpu, ovra_predict_t pf[OVRA_PRED_16x16_COUNT])
{
    // Every slot gets a portable function first, so a return at any rung below leaves a complete
    // table. DC_128 keeps its portable form.
    OVRA_SET_KERNEL(pf[PRED_16x16_V], predict_16x16_v);
    OVRA_SET_KERNEL(pf[PRED_16x16_H], predict_16x16_h);
    OVRA_SET_KERNEL(pf[PRED_16x16_DC], predict_16x16_dc);
    OVRA_SET_KERNEL(pf[PRED_16x16_P], predict_16x16_p);
    OVRA_SET_KERNEL(pf[PRED_16x16_DC_LEFT], predict_16x16_dc_left);
    OVRA_SET_KERNEL(pf[PRED_16x16_DC_TOP], predict_16x16_dc_top);
    OVRA_SET_KERNEL(pf[PRED_16x16_DC_128], predict_16x16_dc_128);

    /* ---- SIMD rungs: each runs only after the one before it ---------- */
    if (!(cpu & OVRA_CPU_MMX))
        return;
    OVRA_SET_KERNEL(pf[PRED_16x16_V], predict_16x16_v_mmx);
    if (!(cpu & OVRA_CPU_MMXEXT))
        return;
    OVRA_SET_KERNEL(pf[PRED_16x16_DC], predict_16x16_dc_mmx2);
    OVRA_SET_KERNEL(pf[PRED_16x16_DC_TOP], predict_16x16_dc_top_mmx2);
    OVRA_SET_KERNEL(pf[PRED_16x16_DC_LEFT], predict_16x16_dc_left_mmx2);
    OVRA_SET_KERNEL(pf[PRED_16x16_H], predict_16x16_h_mmx2);
    if (!(cpu & OVRA_CPU_SSE2))
        return;
    OVRA_SET_KERNEL(pf[PRED_16x16_DC], predict_16x16_dc_sse2);
    OVRA_SET_KERNEL(pf[PRED_16x16_V], predict_16x16_v_sse2);
    // CPUs with this flag stop here even if they also report SSSE3: they keep the mmx2 forms of H,
    // DC_TOP and DC_LEFT and the portable P.
    if (cpu & OVRA_CPU_SSE2SLOW)
        return;
    OVRA_SET_KERNEL(pf[PRED_16x16_DC_TOP], predict_16x16_dc_top_sse2);
    OVRA_SET_KERNEL(pf[PRED_16x16_DC_LEFT], predict_16x16_dc_left_sse2);
    OVRA_SET_KERNEL(pf[PRED_16x16_P], predict_16x16_p_sse2);
    if (!(cpu & OVRA_CPU_SSSE3))
        return;
    OVRA_SET_KERNEL(pf[PRED_16x16_H], predict_16x16_h_ssse3);
    OVRA_SET_KERNEL(pf[PRED_16x16_P], predict_16x16_p_ssse3);
}

void ovra_predict_8x8c_init(uint32_t cpu, ovra_predict_t pf[OVRA_PRED_CHROMA_COUNT])
{
    // Chroma modes are numbered differently from the 16x16 ones (DC is 0, V is 2), so the two sets
    // of indices must not be mixed.
    OVRA_SET_KERNEL(pf[PRED_CHROMA_V], predict_8x8c_v);
    OVRA_SET_KERNEL(pf[PRED_CHROMA_H], predict_8x8c_h);
    OVRA_SET_KERNEL(pf[PRED_CHROMA_DC], predict_8x8c_dc);
    OVRA_SET_KERNEL(pf[PRED_CHROMA_P], predict_8x8c_p);
    OVRA_SET_KERNEL(pf[PRED_CHROMA_DC_LEFT], predict_8x8c_dc_left);
    OVRA_SET_KERNEL(pf[PRED_CHROMA_DC_TOP], predict_8x8c_dc_top);
    OVRA_SET_KERNEL(pf[PRED_CHROMA_DC_128], predict_8x8c_dc_128);

    /* ---- SIMD rungs: each runs only after the one before it ---------- */
    if (!(cpu & OVRA_CPU_MMX))
        return;
    OVRA_SET_KERNEL(pf[PRED_CHROMA_DC_LEFT], predict_8x8c_dc_left_mmx);
    OVRA_SET_KERNEL(pf[PRED_CHROMA_V], predict_8x8c_v_mmx);
    if (!(cpu & OVRA_CPU_MMXEXT))
        return;
    OVRA_SET_KERNEL(pf[PRED_CHROMA_DC_TOP], predict_8x8c_dc_top_mmx2);
    OVRA_SET_KERNEL(pf[PRED_CHROMA_H], predict_8x8c_h_mmx2);
    OVRA_SET_KERNEL(pf[PRED_CHROMA_DC], predict_8x8c_dc_mmx2);
    if (!(cpu & OVRA_CPU_SSE2))
        return;
    OVRA_SET_KERNEL(pf[PRED_CHROMA_P], predict_8x8c_p_sse2);
    if (!(cpu & OVRA_CPU_SSSE3))
        return;
    OVRA_SET_KERNEL(pf[PRED_CHROMA_H], predict_8x8c_h_ssse3);
    OVRA_SET_KERNEL(pf[PRED_CHROMA_P], predict_8x8c_p_ssse3);
}

void ovra_predict_8x8_init(uint32_t cpu, ovra_predict8x8_t pf[OVRA_PRED_4x4_COUNT],
                           ovra_predict_8x8_filter_t *predict_filter)
{
    OVRA_SET_KERNEL(pf[PRED_4x4_V], predict_8x8_v);
    OVRA_SET_KERNEL(pf[PRED_4x4_H], predict_8x8_h);
    OVRA_SET_KERNEL(pf[PRED_4x4_DC], predict_8x8_dc);
    OVRA_SET_KERNEL(pf[PRED_4x4_DDL], predict_8x8_ddl);
    OVRA_SET_KERNEL(pf[PRED_4x4_DDR], predict_8x8_ddr);
    OVRA_SET_KERNEL(pf[PRED_4x4_VR], predict_8x8_vr);
    OVRA_SET_KERNEL(pf[PRED_4x4_HD], predict_8x8_hd);
    OVRA_SET_KERNEL(pf[PRED_4x4_VL], predict_8x8_vl);
    OVRA_SET_KERNEL(pf[PRED_4x4_HU], predict_8x8_hu);
    OVRA_SET_KERNEL(pf[PRED_4x4_DC_LEFT], predict_8x8_dc_left);
    OVRA_SET_KERNEL(pf[PRED_4x4_DC_TOP], predict_8x8_dc_top);
    OVRA_SET_KERNEL(pf[PRED_4x4_DC_128], predict_8x8_dc_128);
    // A CPU level can pair a SIMD filter with portable predictors, for instance ddl when only
    // MMXEXT is present, so all forms have to agree on the edge layout.
    OVRA_SET_KERNEL(*predict_filter, predict_8x8_filter);

    /* ---- SIMD rungs: each runs only after the one before it ---------- */
    if (!(cpu & OVRA_CPU_MMXEXT))
        return;
    OVRA_SET_KERNEL(pf[PRED_4x4_V], predict_8x8_v_mmx2);
    OVRA_SET_KERNEL(pf[PRED_4x4_H], predict_8x8_h_mmx2);
    OVRA_SET_KERNEL(pf[PRED_4x4_DC], predict_8x8_dc_mmx2);
    OVRA_SET_KERNEL(pf[PRED_4x4_DC_TOP], predict_8x8_dc_top_mmx2);
    OVRA_SET_KERNEL(pf[PRED_4x4_DC_LEFT], predict_8x8_dc_left_mmx2);
    OVRA_SET_KERNEL(pf[PRED_4x4_HD], predict_8x8_hd_mmx2);
    OVRA_SET_KERNEL(*predict_filter, predict_8x8_filter_mmx2);
    if (!(cpu & OVRA_CPU_SSE2))
        return;
    OVRA_SET_KERNEL(pf[PRED_4x4_DDL], predict_8x8_ddl_sse2);
    OVRA_SET_KERNEL(pf[PRED_4x4_VL], predict_8x8_vl_sse2);
    OVRA_SET_KERNEL(pf[PRED_4x4_VR], predict_8x8_vr_sse2);
    OVRA_SET_KERNEL(pf[PRED_4x4_DDR], predict_8x8_ddr_sse2);
    OVRA_SET_KERNEL(pf[PRED_4x4_HD], predict_8x8_hd_sse2);
    OVRA_SET_KERNEL(pf[PRED_4x4_HU], predict_8x8_hu_sse2);
    if (!(cpu & OVRA_CPU_SSSE3))
        return;
    OVRA_SET_KERNEL(pf[PRED_4x4_HD], predict_8x8_hd_ssse3);
    OVRA_SET_KERNEL(pf[PRED_4x4_HU], predict_8x8_hu_ssse3);
    OVRA_SET_KERNEL(*predict_filter, predict_8x8_filter_ssse3);
}

void ovra_predict_4x4_init(uint32_t cpu, ovra_predict_t pf[OVRA_PRED_4x4_COUNT])
{
    // V, H, DC_LEFT, DC_TOP and DC_128 keep these portable forms at every CPU level.
    OVRA_SET_KERNEL(pf[PRED_4x4_V], predict_4x4_v);
    OVRA_SET_KERNEL(pf[PRED_4x4_H], predict_4x4_h);
    OVRA_SET_KERNEL(pf[PRED_4x4_DC], predict_4x4_dc);
    OVRA_SET_KERNEL(pf[PRED_4x4_DDL], predict_4x4_ddl);
    OVRA_SET_KERNEL(pf[PRED_4x4_DDR], predict_4x4_ddr);
    OVRA_SET_KERNEL(pf[PRED_4x4_VR], predict_4x4_vr);
    OVRA_SET_KERNEL(pf[PRED_4x4_HD], predict_4x4_hd);
    OVRA_SET_KERNEL(pf[PRED_4x4_VL], predict_4x4_vl);
    OVRA_SET_KERNEL(pf[PRED_4x4_HU], predict_4x4_hu);
    OVRA_SET_KERNEL(pf[PRED_4x4_DC_LEFT], predict_4x4_dc_left);
    OVRA_SET_KERNEL(pf[PRED_4x4_DC_TOP], predict_4x4_dc_top);
    OVRA_SET_KERNEL(pf[PRED_4x4_DC_128], predict_4x4_dc_128);

    /* ---- SIMD rungs: each runs only after the one before it ---------- */
    if (!(cpu & OVRA_CPU_MMXEXT))
        return;
    OVRA_SET_KERNEL(pf[PRED_4x4_VR], predict_4x4_vr_mmx2);
    OVRA_SET_KERNEL(pf[PRED_4x4_DDL], predict_4x4_ddl_mmx2);
    OVRA_SET_KERNEL(pf[PRED_4x4_VL], predict_4x4_vl_mmx2);
    OVRA_SET_KERNEL(pf[PRED_4x4_DC], predict_4x4_dc_mmx2);
    OVRA_SET_KERNEL(pf[PRED_4x4_DDR], predict_4x4_ddr_mmx2);
    OVRA_SET_KERNEL(pf[PRED_4x4_HD], predict_4x4_hd_mmx2);
    OVRA_SET_KERNEL(pf[PRED_4x4_HU], predict_4x4_hu_mmx2);
    if (!(cpu & OVRA_CPU_SSSE3))
        return;
    OVRA_SET_KERNEL(pf[PRED_4x4_DDR], predict_4x4_ddr_ssse3);
    OVRA_SET_KERNEL(pf[PRED_4x4_VR], predict_4x4_vr_ssse3);
    OVRA_SET_KERNEL(pf[PRED_4x4_HD], predict_4x4_hd_ssse3);
}
