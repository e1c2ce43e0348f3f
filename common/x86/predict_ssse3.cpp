/* predict_ssse3.cpp: SSSE3 forms of the intra predictors. */
#include "common/x86/predict.h"

#include <tmmintrin.h>

#pragma GCC push_options
#pragma GCC target("ssse3")

#include "common/x86/predict_dir.h"

// Provides SSSE3 versions of the horizontal, plane and some directional predictors, along with the
// 8x8 edge filter. Horizontal modes spread the left sample with one byte shuffle, and plane modes
// get the horizontal gradient from multiply-adds before handing start value and gradients to the
// SSE2 plane cores. The directional modes and the filter reuse the shared templates, compiled here
// under the SSSE3 target.
#define TOP(x)  src[(x) - kStride]
#define LEFT(y) src[(y) * kStride - 1]

/* the last of the 4 samples left of the row, spread by a byte shuffle */
static inline __m128i spread_left(const uint8_t *row)
{
    // Index 3 in every shuffle byte selects row[-1], the nearest of the four loaded samples.
    return _mm_shuffle_epi8(load4(row - 4), _mm_set1_epi8(3));
}

void predict_16x16_h_ssse3(uint8_t *src)
{
    for (int y = 0; y < 16; y++)
        storea(src + y * kStride, spread_left(src + y * kStride));
}

void predict_8x8c_h_ssse3(uint8_t *src)
{
    for (int y = 0; y < 8; y++)
        store8(src + y * kStride, spread_left(src + y * kStride));
}

/* H from one multiply-add of the row above: weights -8..-1 on top[-1..6]
 * and 1..8 on top[8..15] */
void predict_16x16_p_ssse3(uint8_t *src)
{
    const __m128i wl = _mm_setr_epi8(-8, -7, -6, -5, -4, -3, -2, -1, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i wr = _mm_setr_epi8(1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0);
    // Samples are the unsigned operand and weights the signed one. A pair reaches at most 255 * (7
    // + 8) = 3825, so the 16-bit sums cannot saturate. TOP(7) has weight 0 and is never loaded.
    __m128i m = _mm_add_epi16(_mm_maddubs_epi16(load8(src - kStride - 1), wl), _mm_maddubs_epi16(load8(src - kStride + 8), wr));
    // Multiplying by 1 widens pairs to 32 bits; the two shuffles then swap halves and neighbours,
    // so lane 0 ends up with the full sum.
    m = _mm_madd_epi16(m, _mm_set1_epi16(1));
    m = _mm_add_epi32(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_add_epi32(m, _mm_shuffle_epi32(m, 0xB1));
    int H = _mm_cvtsi128_si32(m), V = 0;
    for (int i = 1; i <= 8; i++)
        V += i * (LEFT(7 + i) - LEFT(7 - i));
    int b = (5 * H + 32) >> 6, c = (5 * V + 32) >> 6;
    predict_16x16_p_core_sse2(src, 16 * (LEFT(15) + TOP(15)) - 7 * b - 7 * c + 16, b, c);
}

/* chroma: weights -3, -2, -1, 0, 1, 2, 3, 4 on top[0..7], minus 4 times the
 * corner */
void predict_8x8c_p_ssse3(uint8_t *src)
{
    const __m128i w = _mm_setr_epi8(-3, -2, -1, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0);
    __m128i m = _mm_madd_epi16(_mm_maddubs_epi16(load8(src - kStride), w), _mm_set1_epi16(1));
    m = _mm_add_epi32(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_add_epi32(m, _mm_shuffle_epi32(m, 0xB1));
    // The corner is a ninth sample outside the 8-byte load, so its weight -4 is applied here. For
    // a row above of 100 + x and corner 99, the vector sum is 456 and H = 456 - 396 = 60.
    int H = _mm_cvtsi128_si32(m) - 4 * TOP(-1), V = 0;
    for (int i = 1; i <= 4; i++)
        V += i * (LEFT(3 + i) - LEFT(3 - i));
    int b = (17 * H + 16) >> 5, c = (17 * V + 16) >> 5;
    predict_8x8c_p_core_sse2(src, 16 * (LEFT(7) + TOP(7)) - 3 * b - 3 * c + 16, b, c);
}

#define DIR_8x8(name, body)                                   \
    void name(uint8_t *src, const uint8_t *edge)              \
    {                                                         \
        Edge e;                                               \
        copy_edge_8x8(edge, e.e);                             \
        body<8>(src, e.e);                                    \
    }
// The templates have internal linkage, so these instances stay separate from those built for the
// SSE2-level file.
DIR_8x8(predict_8x8_hd_ssse3, dir_hd)
DIR_8x8(predict_8x8_hu_ssse3, dir_hu)

void predict_8x8_filter_ssse3(const uint8_t *src, uint8_t *edge, int i_neighbour, int i_filters)
{
    filter_8x8(src, edge, i_neighbour, i_filters);
}

#define DIR_4x4(name, body)                                   \
    void name(uint8_t *src)                                   \
    {                                                         \
        Edge e;                                               \
        gather_4x4(src, e.e);                                 \
        body<4>(src, e.e);                                    \
    }
// The corner sits at e[4]; ddr starts row y at l3[4 - y], so each row is the one above moved right
// by one sample.
DIR_4x4(predict_4x4_ddr_ssse3, dir_ddr)
DIR_4x4(predict_4x4_vr_ssse3, dir_vr)
DIR_4x4(predict_4x4_hd_ssse3, dir_hd)

#pragma GCC pop_options
