/* dct_ssse3.cpp: SSSE3 and SSE4.1 forms of the transforms and scans. */
#include "common/x86/dct.h"

#include <smmintrin.h>
#include <tmmintrin.h>

#pragma GCC push_options
#pragma GCC target("ssse3")

#include "common/x86/dct_body.h"

namespace {

/* the residual from one multiply-add of interleaved source and prediction
 * bytes by (+1, -1) */
struct Residual
{
    static inline __m128i diff8(const uint8_t *enc, const uint8_t *dec)
    {
        // In each 16-bit lane the low byte of the constant is +1 and the high byte -1, so a source
        // byte 200 over a prediction byte 50 gives 200 - 50 = 150. Results lie in -255..255, so
        // the saturation of the instruction has no effect.
        return _mm_maddubs_epi16(_mm_unpacklo_epi8(load8(enc), load8(dec)), _mm_set1_epi16((int16_t)0xFF01));
    }
};

struct Residual4
{
    // Same arithmetic as Residual, but fed by four-byte loads for blocks four samples wide.
    static inline __m128i diff8(const uint8_t *enc, const uint8_t *dec)
    {
        return _mm_maddubs_epi16(_mm_unpacklo_epi8(load4(enc), load4(dec)), _mm_set1_epi16((int16_t)0xFF01));
    }
};

}  // namespace

void sub4x4_dct_ssse3(int16_t dct[16], const uint8_t *enc, const uint8_t *dec)
{
    // The null pointer stands in for the second block of the pair, as this entry point produces a
    // single 4x4 block.
    sub4x4_pair<Residual4>(dct, nullptr, enc, dec);
}

// Shared by the 8x8 entry point and by the four quadrants of the 16x16 one.
static void sub8x8_dct_core_ssse3(int16_t dct[4][16], const uint8_t *enc, const uint8_t *dec)
{
    sub8x8_dct_t<Residual>(dct, enc, dec);
}

void sub8x8_dct_ssse3(int16_t dct[4][16], const uint8_t *enc, const uint8_t *dec)
{
    sub8x8_dct_core_ssse3(dct, enc, dec);
}

void sub16x16_dct_ssse3(int16_t dct[16][16], const uint8_t *enc, const uint8_t *dec)
{
    // Quadrants run left to right, then down: q = 3 starts 8 columns right and 8 rows down. Each
    // one fills four 4x4 blocks, hence the step of 4 in dct.
    for (int q = 0; q < 4; q++)
        sub8x8_dct_core_ssse3(&dct[4 * q], enc + 8 * (q & 1) + 8 * ENC * (q >> 1), dec + 8 * (q & 1) + 8 * DEC * (q >> 1));
}

static void sub8x8_dct8_core_ssse3(int16_t *dct, const uint8_t *enc, const uint8_t *dec)
{
    sub8x8_dct8_t<Residual>(dct, enc, dec);
}

void sub8x8_dct8_ssse3(int16_t dct[64], const uint8_t *enc, const uint8_t *dec)
{
    sub8x8_dct8_core_ssse3(dct, enc, dec);
}

void sub16x16_dct8_ssse3(int16_t dct[4][64], const uint8_t *enc, const uint8_t *dec)
{
    // The same quadrant walk as in sub16x16_dct_ssse3, but each quadrant yields one block of 64
    // coefficients, so dct advances by one row.
    for (int q = 0; q < 4; q++)
        sub8x8_dct8_core_ssse3(dct[q], enc + 8 * (q & 1) + 8 * ENC * (q >> 1), dec + 8 * (q & 1) + 8 * DEC * (q >> 1));
}

/* DC-only adds: the biases spread over their blocks by a byte shuffle */
static inline void dc_parts_ssse3(__m128i b16, __m128i *pos, __m128i *neg)
{
    // Each of the four low bytes is repeated four times, one per column of its 4x4 block. Unsigned
    // packing splits the sign: a bias of -5 becomes 0 in pos and 5 in neg, so at least one of the
    // two is zero for a given block.
    const __m128i spread = _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    *pos = _mm_shuffle_epi8(_mm_packus_epi16(b16, b16), spread);
    *neg = _mm_shuffle_epi8(_mm_packus_epi16(_mm_sub_epi16(_mm_setzero_si128(), b16), b16), spread);
}

void add8x8_idct_dc_ssse3(uint8_t *dec, const int16_t dct[4])
{
    __m128i pos, neg;
    dc_parts_ssse3(dc_bias(load8(dct)), &pos, &neg);
    for (int y = 0; y < 8; y++)
    {
        // The low 8 bytes hold the biases of the upper two blocks and the next 8 those of the
        // lower two, so the shift has to happen exactly once, at row 4.
        if (y == 4)
        {
            pos = _mm_srli_si128(pos, 8);
            neg = _mm_srli_si128(neg, 8);
        }
        apply_dc(dec + y * DEC, pos, neg, 8);
    }
}

// Covers eight rows of a 16-wide block from eight DC values: four blocks side by side, then the
// four below them. The values are read by an aligned load.
static void add16x16_idct_dc_rows_ssse3(uint8_t *dec, const int16_t *dc)
{
    __m128i b = dc_bias(loada(dc));
    for (int r = 0; r < 2; r++)
    {
        __m128i pos, neg;
        // The second pass moves biases 4-7 into the low half, where dc_parts_ssse3 looks for them.
        dc_parts_ssse3(r ? _mm_srli_si128(b, 8) : b, &pos, &neg);
        for (int y = 0; y < 4; y++)
            apply_dc(dec + (4 * r + y) * DEC, pos, neg, 16);
    }
}

void add16x16_idct_dc_ssse3(uint8_t *dec, const int16_t dct[16])
{
    add16x16_idct_dc_rows_ssse3(dec, dct);
    // Eight words are 16 bytes, so dct + 8 keeps the alignment of dct.
    add16x16_idct_dc_rows_ssse3(dec + 8 * DEC, dct + 8);
}

/* ---- scans ---- */

namespace {

/* byte-shuffle masks of a 4x4 scan: output word i from input word o[i] */
struct Scan4Masks
{
    __m128i lo[2], hi[2];  /* outputs 0-7 and 8-15 from input words 0-7 and 8-15 */
    explicit Scan4Masks(const uint8_t *o)
    {
        for (int h = 0; h < 2; h++)
        {
            alignas(16) int8_t a[16], b[16];
            for (int i = 0; i < 8; i++)
            {
                int e = o[8 * h + i];
                // An index of -1 has its top bit set and makes the byte shuffle write zero, so the
                // two shuffled halves can be joined by OR. For e = 9, a gets -1, -1 and b gets 2,
                // 3, the two bytes of word 1 in the upper half.
                a[2 * i] = e < 8 ? (int8_t)(2 * e) : -1;
                a[2 * i + 1] = e < 8 ? (int8_t)(2 * e + 1) : -1;
                b[2 * i] = e >= 8 ? (int8_t)(2 * (e - 8)) : -1;
                b[2 * i + 1] = e >= 8 ? (int8_t)(2 * (e - 8) + 1) : -1;
            }
            lo[h] = _mm_load_si128((const __m128i *)a);
            hi[h] = _mm_load_si128((const __m128i *)b);
        }
    }
};

/* sample positions of a 4x4 block in scan order, counted row by row: the
 * scan's horizontal index is the column */
struct Sub4Mask
{
    __m128i m;
    explicit Sub4Mask(const uint8_t *o)
    {
        alignas(16) int8_t a[16];
        // The order table counts down the columns while the samples are gathered by rows, so the
        // index is transposed: o[i] = 6 gives 2 * 4 + 1 = 9, which is row 2, column 1.
        for (int i = 0; i < 16; i++)
            a[i] = (int8_t)((o[i] & 3) * 4 + (o[i] >> 2));
        m = _mm_load_si128((const __m128i *)a);
    }
};

// Packs four rows of four samples into one register, row 0 lowest, the layout that Sub4Mask
// indexes.
inline __m128i rows4(const uint8_t *p, int stride)
{
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(load4(p), load4(p + stride)),
                              _mm_unpacklo_epi32(load4(p + 2 * stride), load4(p + 3 * stride)));
}

/* levels in scan order, the source copied into the prediction; the mask of
 * equal bytes */
inline int sub4x4_scan(int16_t level[16], const uint8_t *enc, uint8_t *dec, __m128i m)
{
    // Both blocks must be in registers before the copy below overwrites dec, as the levels and the
    // comparison need the old prediction.
    __m128i e = _mm_shuffle_epi8(rows4(enc, ENC), m), d = _mm_shuffle_epi8(rows4(dec, DEC), m);
    const __m128i z = _mm_setzero_si128();
    // Bytes are already in scan order here, so widening and subtracting gives the levels directly.
    // The aligned stores require level to be 16-byte aligned.
    storea(level, _mm_sub_epi16(_mm_unpacklo_epi8(e, z), _mm_unpacklo_epi8(d, z)));
    storea(level + 8, _mm_sub_epi16(_mm_unpackhi_epi8(e, z), _mm_unpackhi_epi8(d, z)));
    for (int y = 0; y < 4; y++)
        memcpy(dec + y * DEC, enc + y * ENC, 4);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(e, d));
}

template <int F>
inline int sub4x4_t(int16_t level[16], const uint8_t *enc, uint8_t *dec)
{
    // The mask is built on the first call for each F and reused afterwards.
    static const Sub4Mask m(ovra_scan_order_4x4[F]);
    // A mask of 0xFFFF means that all 16 bytes were equal, so the result is 1 when at least one
    // level is non-zero.
    return sub4x4_scan(level, enc, dec, m.m) != 0xFFFF;
}

template <int F>
inline int sub4x4ac_t(int16_t level[16], const uint8_t *enc, uint8_t *dec, int16_t *dc)
{
    static const Sub4Mask m(ovra_scan_order_4x4[F]);
    int eq = sub4x4_scan(level, enc, dec, m.m);
    *dc = level[0];
    // The DC goes out through dc and must not count as a level. Bit 0 of eq belongs to scan
    // position 0, so forcing it hides a DC difference: eq = 0xFFFE returns 0.
    level[0] = 0;
    /* the DC lane masked out */
    return (eq | 1) != 0xFFFF;
}

}  // namespace

void zigzag_scan_4x4_frame_ssse3(int16_t level[16], const int16_t dct[16])
{
    // Built once on the first call; each output half then costs two shuffles and an OR.
    static const Scan4Masks m(ovra_scan_order_4x4[0]);
    __m128i a = loada(dct), b = loada(dct + 8);
    for (int h = 0; h < 2; h++)
        storea(level + 8 * h, _mm_or_si128(_mm_shuffle_epi8(a, m.lo[h]), _mm_shuffle_epi8(b, m.hi[h])));
}

void zigzag_scan_8x8_frame_ssse3(int16_t level[64], const int16_t dct[64])
{
    // Gathers word by word from the order table without shuffle masks. The stores are unaligned,
    // unlike those of the 4x4 scan above.
    const uint8_t *o = ovra_scan_order_8x8[0];
    for (int i = 0; i < 64; i += 8)
        storeu(level + i, _mm_setr_epi16(dct[o[i]], dct[o[i + 1]], dct[o[i + 2]], dct[o[i + 3]], dct[o[i + 4]],
                                         dct[o[i + 5]], dct[o[i + 6]], dct[o[i + 7]]));
}

int zigzag_sub_4x4_frame_ssse3(int16_t level[16], const uint8_t *enc, uint8_t *dec)
{
    return sub4x4_t<0>(level, enc, dec);
}

int zigzag_sub_4x4_field_ssse3(int16_t level[16], const uint8_t *enc, uint8_t *dec)
{
    return sub4x4_t<1>(level, enc, dec);
}

int zigzag_sub_4x4ac_frame_ssse3(int16_t level[16], const uint8_t *enc, uint8_t *dec, int16_t *dc)
{
    return sub4x4ac_t<0>(level, enc, dec, dc);
}

int zigzag_sub_4x4ac_field_ssse3(int16_t level[16], const uint8_t *enc, uint8_t *dec, int16_t *dc)
{
    return sub4x4ac_t<1>(level, enc, dec, dc);
}

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("sse4.1")

/* the inverse 4x4 with the prediction widened by a zero-extending load */
void add4x4_idct_sse4(uint8_t *dec, const int16_t dct[16])
{
    __m128i r[4];
    for (int u = 0; u < 4; u++)
        r[u] = load8(dct + 4 * u);
    idct4(r);
    transpose4x4x2(r[0], r[1], r[2], r[3]);
    // Rounding for the shift by 6, added to the first row before the second pass so that the
    // transform carries it into the output rows. A sum of 31 becomes 0 and one of 32 becomes 1.
    r[0] = _mm_add_epi16(r[0], _mm_set1_epi16(32));
    idct4(r);
    for (int y = 0; y < 4; y++)
    {
        uint8_t *p = dec + y * DEC;
        __m128i v = _mm_add_epi16(_mm_srai_epi16(r[y], 6), _mm_cvtepu8_epi16(load4(p)));
        // Unsigned saturation clamps prediction plus residual to 0..255.
        store4(p, _mm_packus_epi16(v, v));
    }
}

#pragma GCC pop_options
