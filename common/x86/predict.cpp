/* predict.cpp: SSE2-level SIMD forms of the intra predictors. */
#include "common/x86/predict.h"
#include "common/x86/predict_dir.h"

// Predicts a block in place from samples around it: src is its top-left sample, rows lie kStride
// bytes apart, and index -1 of TOP or LEFT reaches the corner. The 16x16, chroma and 4x4
// predictors read those neighbours straight from the buffer, while the 8x8 ones read a linear edge
// array that the edge filter has to fill beforehand. Flat modes reduce the neighbours to one or a
// few byte values and spread them, plane modes fit two gradients and step through the rows, and
// directional modes copy the edge into a padded buffer for the shared templates. Nothing is kept
// between calls.
#define TOP(x)  src[(x) - kStride]
#define LEFT(y) src[(y) * kStride - 1]

/* ---- 16x16 ------------------------------------------------------------------ */

/* 16 rows of one 16-byte value: two 8-byte stores (MMX) or one aligned store */
template <bool WIDE>
static inline void fill16(uint8_t *src, __m128i v)
{
    for (int y = 0; y < 16; y++)
    {
        // The aligned store needs src on a 16-byte boundary and kStride a multiple of 16; the
        // two-store form has no such need.
        if (WIDE)
            storea(src + y * kStride, v);
        else
        {
            store8(src + y * kStride, v);
            // store8 writes the low half, so bytes 8-15 are shifted down first.
            store8(src + y * kStride + 8, _mm_srli_si128(v, 8));
        }
    }
}

void predict_16x16_v_mmx(uint8_t *src)
{
    fill16<false>(src, loadu(src - kStride));
}

void predict_16x16_v_sse2(uint8_t *src)
{
    // The aligned load puts the same demand on the row above as the stores put on src.
    fill16<true>(src, loada(src - kStride));
}

void predict_16x16_h_mmx2(uint8_t *src)
{
    // Samples a b c d become the words aa bb cc dd; selector 0xFF copies word 3 (dd) to the low
    // four words, and line v is then doubled to 16 bytes. Four bytes left of each row must be
    // readable although only the nearest one counts.
    for (int y = 0; y < 16; y++)
    {
        /* the 4 samples left of the row, the last one spread */
        __m128i v = _mm_shufflelo_epi16(_mm_unpacklo_epi8(load4(src + y * kStride - 4), load4(src + y * kStride - 4)),
                                        0xFF);
        v = _mm_unpacklo_epi64(v, v);
        store8(src + y * kStride, v);
        store8(src + y * kStride + 8, v);
    }
}

/* the 16 samples of the row above summed by a sum of absolute differences */
static inline int sum_top16(const uint8_t *src)
{
    // Against zero, the absolute differences are the samples themselves. The instruction leaves
    // one sum per 8 bytes, in words 0 and 4, each at most 8 * 255 = 2040, so the 16-bit extract
    // loses nothing.
    __m128i s = _mm_sad_epu8(loadu(src - kStride), _mm_setzero_si128());
    return _mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4);
}

static inline int sum_left(const uint8_t *src, int n)
{
    int s = 0;
    for (int y = 0; y < n; y++)
        s += LEFT(y);
    return s;
}

/* value of (top sum + dc) >> 5 spread over the block; dc holds the left sum
 * and the rounding */
template <bool WIDE>
static inline void predict_16x16_dc_core(uint8_t *src, int dc)
{
    // With all 32 neighbours at 100, dc is 1600 + 16 and the value is (1600 + 1616) >> 5 = 100.
    // The largest result is 8176 >> 5 = 255, so the cast to a byte never drops bits.
    fill16<WIDE>(src, _mm_set1_epi8((char)((sum_top16(src) + dc) >> 5)));
}

static void predict_16x16_dc_core_mmx2(uint8_t *src, int dc)
{
    predict_16x16_dc_core<false>(src, dc);
}

static void predict_16x16_dc_core_sse2(uint8_t *src, int dc)
{
    predict_16x16_dc_core<true>(src, dc);
}

void predict_16x16_dc_mmx2(uint8_t *src)
{
    // The 16 is half the divisor 32, added here because the core only shifts.
    predict_16x16_dc_core_mmx2(src, sum_left(src, 16) + 16);
}

void predict_16x16_dc_sse2(uint8_t *src)
{
    predict_16x16_dc_core_sse2(src, sum_left(src, 16) + 16);
}

static void predict_16x16_fill_mmx2(uint8_t *src, int v)
{
    fill16<false>(src, _mm_set1_epi8((char)v));
}

static void predict_16x16_fill_sse2(uint8_t *src, int v)
{
    fill16<true>(src, _mm_set1_epi8((char)v));
}

void predict_16x16_dc_left_mmx2(uint8_t *src)
{
    // Only 16 samples are averaged, hence the rounding 8 and shift 4; the row above is not read.
    predict_16x16_fill_mmx2(src, (sum_left(src, 16) + 8) >> 4);
}

void predict_16x16_dc_left_sse2(uint8_t *src)
{
    predict_16x16_fill_sse2(src, (sum_left(src, 16) + 8) >> 4);
}

void predict_16x16_dc_top_mmx2(uint8_t *src)
{
    predict_16x16_fill_mmx2(src, (sum_top16(src) + 8) >> 4);
}

void predict_16x16_dc_top_sse2(uint8_t *src)
{
    predict_16x16_fill_sse2(src, (sum_top16(src) + 8) >> 4);
}

/* Rows of clip((i00 + b x + c y) >> 5) in 16-bit lanes; with 8-bit
 * neighbours no lane leaves the 16-bit range. */
void predict_16x16_p_core_sse2(uint8_t *src, int i00, int b, int c)
{
    const __m128i vb = _mm_set1_epi16((int16_t)b), vc = _mm_set1_epi16((int16_t)c);
    __m128i x0 = _mm_add_epi16(_mm_set1_epi16((int16_t)i00), _mm_mullo_epi16(vb, _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)));
    // x0 holds columns 0-7 and x1 columns 8-15, which lie 8 * b further on.
    __m128i x1 = _mm_adds_epi16(x0, _mm_slli_epi16(vb, 3));
    for (int y = 0; y < 16; y++)
    {
        // The pack does the clipping: a lane of -40 shifts to -2 and is stored as 0, one of 8500
        // shifts to 265 and is stored as 255.
        storea(src + y * kStride, _mm_packus_epi16(_mm_srai_epi16(x0, 5), _mm_srai_epi16(x1, 5)));
        x0 = _mm_adds_epi16(x0, vc);
        x1 = _mm_adds_epi16(x1, vc);
    }
}

void predict_16x16_p_sse2(uint8_t *src)
{
    int H = 0, V = 0;
    for (int i = 1; i <= 8; i++)
    {
        // At i = 8 both differences use the corner sample, as TOP(-1) and LEFT(-1) are the same
        // address.
        H += i * (TOP(7 + i) - TOP(7 - i));
        V += i * (LEFT(7 + i) - LEFT(7 - i));
    }
    // Gradients are in 1/32 of a sample. For a row above of 100 + x with corner 99, H = 2 * 204 =
    // 408 and b = 2072 >> 6 = 32, one sample per column.
    int b = (5 * H + 32) >> 6, c = (5 * V + 32) >> 6;
    // The plane is anchored on the two far end samples and moved back 7 columns and 7 rows to
    // reach sample (0, 0); the last 16 rounds the core's shift by 5. With the row above 100 + x
    // and a left column of 99, c is 0 and the start is 3216, so column x gets 100 + x.
    predict_16x16_p_core_sse2(src, 16 * (LEFT(15) + TOP(15)) - 7 * b - 7 * c + 16, b, c);
}

/* ---- chroma 8x8 ------------------------------------------------------------- */

static inline void fill8(uint8_t *src, __m128i v, int rows = 8)
{
    for (int y = 0; y < rows; y++)
        store8(src + y * kStride, v);
}

void predict_8x8c_v_mmx(uint8_t *src)
{
    fill8(src, load8(src - kStride));
}

void predict_8x8c_h_mmx2(uint8_t *src)
{
    for (int y = 0; y < 8; y++)
    {
        __m128i v = _mm_unpacklo_epi8(load4(src + y * kStride - 4), load4(src + y * kStride - 4));
        store8(src + y * kStride, _mm_shufflelo_epi16(v, 0xFF));
    }
}

/* 4x4 quadrant values tl, tr (rows 0-3) and bl, br (rows 4-7) */
static inline void fill_quadrants(uint8_t *src, int tl, int tr, int bl, int br)
{
    // The interleave of 32-bit units puts the left value in bytes 0-3 and the right one in bytes
    // 4-7, the 8 bytes that fill8 stores.
    __m128i t = _mm_unpacklo_epi32(_mm_set1_epi8((char)tl), _mm_set1_epi8((char)tr));
    __m128i b = _mm_unpacklo_epi32(_mm_set1_epi8((char)bl), _mm_set1_epi8((char)br));
    fill8(src, t, 4);
    fill8(src + 4 * kStride, b, 4);
}

/* top sums of columns 0-3 and 4-7 by sums of absolute differences; the left
 * sums come with their roundings (rows 0-3 plus 4, rows 4-7 plus 2) */
static void predict_8x8c_dc_core_mmx2(uint8_t *src, int l0, int l1)
{
    const __m128i z = _mm_setzero_si128();
    int t0 = _mm_cvtsi128_si32(_mm_sad_epu8(load4(src - kStride), z));
    int t1 = _mm_cvtsi128_si32(_mm_sad_epu8(load4(src - kStride + 4), z));
    // Top-left and bottom-right average 8 samples, top-right only its top 4 and bottom-left only
    // its left 4. In the last term the 2 inside l1 plus the 2 here make the rounding 4. With top
    // sums 40 and 80 and left sums 120 and 160, the four values are 20, 20, 40 and 30.
    fill_quadrants(src, (t0 + l0) >> 3, (t1 + 2) >> 2, l1 >> 2, (t1 + l1 + 2) >> 3);
}

void predict_8x8c_dc_mmx2(uint8_t *src)
{
    int s2 = 0, s3 = 0;
    for (int i = 0; i < 4; i++)
    {
        s2 += LEFT(i);
        s3 += LEFT(i + 4);
    }
    predict_8x8c_dc_core_mmx2(src, s2 + 4, s3 + 2);
}

void predict_8x8c_dc_left_mmx(uint8_t *src)
{
    int s2 = 0, s3 = 0;
    for (int i = 0; i < 4; i++)
    {
        s2 += LEFT(i);
        s3 += LEFT(i + 4);
    }
    // Multiplying by the repeated 01 bytes copies the mean into all 8 bytes; it is at most 255, so
    // no byte carries into the next.
    uint64_t d0 = 0x0101010101010101ull * (uint64_t)((s2 + 2) >> 2);
    uint64_t d1 = 0x0101010101010101ull * (uint64_t)((s3 + 2) >> 2);
    for (int y = 0; y < 4; y++)
    {
        memcpy(src + y * kStride, &d0, 8);
        memcpy(src + (y + 4) * kStride, &d1, 8);
    }
}

void predict_8x8c_dc_top_mmx2(uint8_t *src)
{
    const __m128i z = _mm_setzero_si128();
    int t0 = _mm_cvtsi128_si32(_mm_sad_epu8(load4(src - kStride), z));
    int t1 = _mm_cvtsi128_si32(_mm_sad_epu8(load4(src - kStride + 4), z));
    // Each 4-column half keeps its own top mean through all 8 rows.
    __m128i v = _mm_unpacklo_epi32(_mm_set1_epi8((char)((t0 + 2) >> 2)), _mm_set1_epi8((char)((t1 + 2) >> 2)));
    fill8(src, v);
}

/* four rows of the chroma plane prediction from the row-start lane values */
static inline __m128i predict_8x8c_p_rows_sse2(uint8_t *src, __m128i x, __m128i vc)
{
    for (int y = 0; y < 4; y++)
    {
        __m128i r = _mm_srai_epi16(x, 5);
        store8(src + y * kStride, _mm_packus_epi16(r, r));
        x = _mm_adds_epi16(x, vc);
    }
    return x;
}

void predict_8x8c_p_core_sse2(uint8_t *src, int i00, int b, int c)
{
    const __m128i vb = _mm_set1_epi16((int16_t)b), vc = _mm_set1_epi16((int16_t)c);
    __m128i x = _mm_add_epi16(_mm_set1_epi16((int16_t)i00), _mm_mullo_epi16(vb, _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)));
    // The returned lanes have already advanced by 4 * c, so the second call must take them to
    // continue at row 4.
    x = predict_8x8c_p_rows_sse2(src, x, vc);
    predict_8x8c_p_rows_sse2(src + 4 * kStride, x, vc);
}

void predict_8x8c_p_sse2(uint8_t *src)
{
    int H = 0, V = 0;
    for (int i = 1; i <= 4; i++)
    {
        H += i * (TOP(3 + i) - TOP(3 - i));
        V += i * (LEFT(3 + i) - LEFT(3 - i));
    }
    // The same 1/32 scale as for 16x16: a ramp of one sample per column gives H = 60 and b = 1036
    // >> 5 = 32.
    int b = (17 * H + 16) >> 5, c = (17 * V + 16) >> 5;
    predict_8x8c_p_core_sse2(src, 16 * (LEFT(7) + TOP(7)) - 3 * b - 3 * c + 16, b, c);
}

/* ---- 8x8 from the edge array -------------------------------------------------- */

void predict_8x8_v_mmx2(uint8_t *src, const uint8_t *edge)
{
    fill8(src, load8(edge + 16));
}

void predict_8x8_h_mmx2(uint8_t *src, const uint8_t *edge)
{
    // The corner is edge[15] and the left column runs backwards from it, so row 0 takes edge[14]
    // and row 7 takes edge[7].
    for (int y = 0; y < 8; y++)
        store8(src + y * kStride, _mm_set1_epi8((char)edge[14 - y]));
}

static inline int sad8(const uint8_t *p)
{
    return _mm_cvtsi128_si32(_mm_sad_epu8(load8(p), _mm_setzero_si128()));
}

void predict_8x8_dc_mmx2(uint8_t *src, const uint8_t *edge)
{
    // edge[7..14] is the left column and edge[16..23] the row above; the corner between them is
    // left out.
    fill8(src, _mm_set1_epi8((char)((sad8(edge + 7) + sad8(edge + 16) + 8) >> 4)));
}

void predict_8x8_dc_top_mmx2(uint8_t *src, const uint8_t *edge)
{
    fill8(src, _mm_set1_epi8((char)((sad8(edge + 16) + 4) >> 3)));
}

void predict_8x8_dc_left_mmx2(uint8_t *src, const uint8_t *edge)
{
    fill8(src, _mm_set1_epi8((char)((sad8(edge + 7) + 4) >> 3)));
}

// The edge is copied because dir_ddl writes a repeated end sample past the row and the line
// builder reads one byte before the start. The copy uses aligned loads, so edge must be 16-byte
// aligned with 33 readable bytes.
#define DIR_8x8(name, body)                                   \
    void name(uint8_t *src, const uint8_t *edge)              \
    {                                                         \
        Edge e;                                               \
        copy_edge_8x8(edge, e.e);                             \
        body<8>(src, e.e);                                    \
    }
// For ddl, row 0 begins with the three-tap of edge[16..18]: samples 10, 20, 40 give (10 + 40 + 40
// + 2) >> 2 = 23.
DIR_8x8(predict_8x8_hd_mmx2, dir_hd)
DIR_8x8(predict_8x8_ddl_sse2, dir_ddl)
DIR_8x8(predict_8x8_vl_sse2, dir_vl)
DIR_8x8(predict_8x8_vr_sse2, dir_vr)
DIR_8x8(predict_8x8_ddr_sse2, dir_ddr)
DIR_8x8(predict_8x8_hd_sse2, dir_hd)
DIR_8x8(predict_8x8_hu_sse2, dir_hu)

void predict_8x8_filter_mmx2(const uint8_t *src, uint8_t *edge, int i_neighbour, int i_filters)
{
    // Only the parts chosen by i_filters are written: left fills edge[7..15], top edge[16..23].
    // The top-right part, edge[24..32], is written only if the top flag is set as well.
    filter_8x8(src, edge, i_neighbour, i_filters);
}

/* ---- 4x4 ---------------------------------------------------------------------- */

#define DIR_4x4(name, body)                                   \
    void name(uint8_t *src)                                   \
    {                                                         \
        Edge e;                                               \
        gather_4x4(src, e.e);                                 \
        body<4>(src, e.e);                                    \
    }
// Gathering reads the 4 left samples, the corner and 8 samples above for every mode, so the 4
// above-right must be readable even where the mode ignores them.
DIR_4x4(predict_4x4_ddl_mmx2, dir_ddl)
DIR_4x4(predict_4x4_vl_mmx2, dir_vl)
DIR_4x4(predict_4x4_ddr_mmx2, dir_ddr)
DIR_4x4(predict_4x4_vr_mmx2, dir_vr)
DIR_4x4(predict_4x4_hd_mmx2, dir_hd)
DIR_4x4(predict_4x4_hu_mmx2, dir_hu)

void predict_4x4_dc_mmx2(uint8_t *src)
{
    int s = _mm_cvtsi128_si32(_mm_sad_epu8(load4(src - kStride), _mm_setzero_si128()));
    // Eight neighbours are averaged, so 4 rounds the shift by 3: sums 40 and 84 give 128 >> 3 =
    // 16.
    s = (s + sum_left(src, 4) + 4) >> 3;
    __m128i v = _mm_set1_epi8((char)s);
    for (int y = 0; y < 4; y++)
        store4(src + y * kStride, v);
}
