/* dct.cpp: MMX- and SSE2-level SIMD forms of the transforms. */
#include "common/x86/dct.h"
#include "common/x86/dct_body.h"

namespace {

/* source and prediction widened to 16 bits and subtracted */
struct Residual
{
    // Widening before the subtraction keeps the full -255..255 range of a pixel difference.
    static inline __m128i diff8(const uint8_t *enc, const uint8_t *dec)
    {
        const __m128i z = _mm_setzero_si128();
        return _mm_sub_epi16(_mm_unpacklo_epi8(load8(enc), z), _mm_unpacklo_epi8(load8(dec), z));
    }
};

struct Residual4
{
    // A lone 4x4 block uses lanes 0 to 3 only, so four pixels a row are enough.
    static inline __m128i diff8(const uint8_t *enc, const uint8_t *dec)
    {
        const __m128i z = _mm_setzero_si128();
        return _mm_sub_epi16(_mm_unpacklo_epi8(load4(enc), z), _mm_unpacklo_epi8(load4(dec), z));
    }
};

}  // namespace

void sub4x4_dct_mmx(int16_t dct[16], const uint8_t *enc, const uint8_t *dec)
{
    // With a null second output, sub4x4_pair stores just the low half of each register, 16
    // coefficients in all.
    sub4x4_pair<Residual4>(dct, nullptr, enc, dec);
}

void add4x4_idct_mmx(uint8_t *dec, const int16_t dct[16])
{
    // The null second block makes add4x4_pair write four pixels a row, leaving the neighbours on
    // the right untouched.
    add4x4_pair(dec, dct, nullptr);
}

static void sub8x8_dct_core_sse2(int16_t dct[4][16], const uint8_t *enc, const uint8_t *dec)
{
    sub8x8_dct_t<Residual>(dct, enc, dec);
}

void sub8x8_dct_sse2(int16_t dct[4][16], const uint8_t *enc, const uint8_t *dec)
{
    sub8x8_dct_core_sse2(dct, enc, dec);
}

void sub16x16_dct_sse2(int16_t dct[16][16], const uint8_t *enc, const uint8_t *dec)
{
    // Bit 0 of q moves one quadrant right, bit 1 one down, so blocks are numbered quadrant by
    // quadrant: dct[6] (q = 1, third block) lies at x = 8, y = 4.
    for (int q = 0; q < 4; q++)
        sub8x8_dct_core_sse2(&dct[4 * q], enc + 8 * (q & 1) + 8 * ENC * (q >> 1), dec + 8 * (q & 1) + 8 * DEC * (q >> 1));
}

static void add8x8_idct_core_sse2(uint8_t *dec, const int16_t dct[4][16])
{
    add4x4_pair(dec, dct[0], dct[1]);
    add4x4_pair(dec + 4 * DEC, dct[2], dct[3]);
}

void add8x8_idct_sse2(uint8_t *dec, const int16_t dct[4][16])
{
    add8x8_idct_core_sse2(dec, dct);
}

void add16x16_idct_sse2(uint8_t *dec, const int16_t dct[16][16])
{
    for (int q = 0; q < 4; q++)
        add8x8_idct_core_sse2(dec + 8 * (q & 1) + 8 * DEC * (q >> 1), &dct[4 * q]);
}

static void sub8x8_dct8_core_sse2(int16_t *dct, const uint8_t *enc, const uint8_t *dec)
{
    sub8x8_dct8_t<Residual>(dct, enc, dec);
}

void sub8x8_dct8_sse2(int16_t dct[64], const uint8_t *enc, const uint8_t *dec)
{
    sub8x8_dct8_core_sse2(dct, enc, dec);
}

void sub16x16_dct8_sse2(int16_t dct[4][64], const uint8_t *enc, const uint8_t *dec)
{
    // Each quadrant fills one array of 64 coefficients, so the index is q and not 4 * q.
    for (int q = 0; q < 4; q++)
        sub8x8_dct8_core_sse2(dct[q], enc + 8 * (q & 1) + 8 * ENC * (q >> 1), dec + 8 * (q & 1) + 8 * DEC * (q >> 1));
}

static void add8x8_idct8_core_sse2(uint8_t *dec, const int16_t *dct)
{
    add8x8_idct8_t(dec, dct);
}

void add8x8_idct8_sse2(uint8_t *dec, int16_t dct[64])
{
    // The core takes dct as const, so the coefficients are unchanged after the call although this
    // signature is not const.
    add8x8_idct8_core_sse2(dec, dct);
}

void add16x16_idct8_sse2(uint8_t *dec, int16_t dct[4][64])
{
    for (int q = 0; q < 4; q++)
        add8x8_idct8_core_sse2(dec + 8 * (q & 1) + 8 * DEC * (q >> 1), dct[q]);
}

/* ---- DC kernels ---- */

/* sums of the left and right 4x4 blocks of four rows, from sums of absolute
 * differences against zero */
template <bool WIDE>
static inline void block_sums(const uint8_t *p, int stride, int *left, int *right)
{
    const __m128i z = _mm_setzero_si128();
    if (WIDE)
    {
        /* rows 0 and 1, then 2 and 3: left halves low, right halves high */
        __m128i a = _mm_unpacklo_epi32(load8(p), load8(p + stride));
        __m128i b = _mm_unpacklo_epi32(load8(p + 2 * stride), load8(p + 3 * stride));
        // Each 64-bit half of a SAD result sums eight pixels, at most 8 * 255 = 2040, so words 0
        // and 4 hold the two partial sums whole.
        __m128i l = _mm_sad_epu8(_mm_unpacklo_epi64(a, b), z), r = _mm_sad_epu8(_mm_unpackhi_epi64(a, b), z);
        *left = _mm_cvtsi128_si32(l) + _mm_extract_epi16(l, 4);
        *right = _mm_cvtsi128_si32(r) + _mm_extract_epi16(r, 4);
    }
    else
    {
        int l = 0, r = 0;
        for (int y = 0; y < 4; y++)
        {
            // The low half of the SAD covers eight bytes, so bytes 4 to 7 of the loaded value must
            // be zero.
            l += _mm_cvtsi128_si32(_mm_sad_epu8(load4(p + y * stride), z));
            r += _mm_cvtsi128_si32(_mm_sad_epu8(load4(p + y * stride + 4), z));
        }
        *left = l, *right = r;
    }
}

template <bool WIDE>
static inline void sub8x8_dct_dc_t(int16_t dct[4], const uint8_t *enc, const uint8_t *dec)
{
    int e0, e1, e2, e3, p0, p1, p2, p3;
    block_sums<WIDE>(enc, ENC, &e0, &e1);
    block_sums<WIDE>(enc + 4 * ENC, ENC, &e2, &e3);
    block_sums<WIDE>(dec, DEC, &p0, &p1);
    block_sums<WIDE>(dec + 4 * DEC, DEC, &p2, &p3);
    // The sum of a block's residual equals the DC coefficient of its 4x4 transform, so the
    // transform itself can be skipped.
    int d0 = e0 - p0, d1 = e1 - p1, d2 = e2 - p2, d3 = e3 - p3;
    // 2x2 Hadamard of the four DCs, with top minus bottom at index 1 and left minus right at index
    // 2. Sums 10, 2, 4, 0 give 16, 8, 12, 4. Each sum is within 4080 in magnitude, so the results
    // stay within 16320 and fit 16 bits.
    dct[0] = (int16_t)(d0 + d1 + d2 + d3);
    dct[1] = (int16_t)(d0 + d1 - d2 - d3);
    dct[2] = (int16_t)(d0 - d1 + d2 - d3);
    dct[3] = (int16_t)(d0 - d1 - d2 + d3);
}

void sub8x8_dct_dc_mmx(int16_t dct[4], const uint8_t *enc, const uint8_t *dec)
{
    sub8x8_dct_dc_t<false>(dct, enc, dec);
}

void sub8x8_dct_dc_sse2(int16_t dct[4], const uint8_t *enc, const uint8_t *dec)
{
    sub8x8_dct_dc_t<true>(dct, enc, dec);
}

/* the four biases of one block row, each repeated over its block's 4 bytes */
static inline void dc_parts(__m128i b16, __m128i *pos, __m128i *neg)
{
    // Unsigned packing clamps negatives to 0, so each bias survives in one of p and n: -5 gives p
    // = 0, n = 5. The upper half of n is filler that the unpacks below drop.
    __m128i p = _mm_packus_epi16(b16, b16), n = _mm_packus_epi16(_mm_sub_epi16(_mm_setzero_si128(), b16), b16);
    p = _mm_unpacklo_epi8(p, p);
    n = _mm_unpacklo_epi8(n, n);
    *pos = _mm_unpacklo_epi16(p, p);
    *neg = _mm_unpacklo_epi16(n, n);
}

void add8x8_idct_dc_mmx(uint8_t *dec, const int16_t dct[4])
{
    __m128i pos, neg;
    // The four biases expand to 16 bytes: blocks 0 and 1 in the low half, 2 and 3 in the high
    // half.
    dc_parts(dc_bias(load8(dct)), &pos, &neg);
    for (int y = 0; y < 4; y++)
        apply_dc(dec + y * DEC, pos, neg, 8);
    // Brings the biases of the two lower blocks into the low 8 bytes, the part an 8-byte apply_dc
    // uses.
    pos = _mm_srli_si128(pos, 8);
    neg = _mm_srli_si128(neg, 8);
    for (int y = 4; y < 8; y++)
        apply_dc(dec + y * DEC, pos, neg, 8);
}

void add16x16_idct_dc_mmx(uint8_t *dec, const int16_t dct[16])
{
    for (int by = 0; by < 4; by++)
    {
        __m128i pos, neg;
        // Four consecutive DCs serve one row of blocks, so dct is in raster order of blocks here,
        // unlike the quadrant order of add16x16_idct_sse2.
        dc_parts(dc_bias(load8(dct + 4 * by)), &pos, &neg);
        for (int y = 0; y < 4; y++)
        {
            apply_dc(dec + (4 * by + y) * DEC, pos, neg, 8);
            apply_dc(dec + (4 * by + y) * DEC + 8, _mm_srli_si128(pos, 8), _mm_srli_si128(neg, 8), 8);
        }
    }
}

/* two block rows */
static void add16x16_idct_dc_rows_sse2(uint8_t *dec, const int16_t *dc)
{
    // Eight DCs cover two rows of four blocks; the caller's second call starts 8 rows and 8 DCs
    // further on.
    __m128i b = dc_bias(loada(dc));
    __m128i p = _mm_packus_epi16(b, b), n = _mm_packus_epi16(_mm_sub_epi16(_mm_setzero_si128(), b), b);
    p = _mm_unpacklo_epi8(p, p);
    n = _mm_unpacklo_epi8(n, n);
    for (int r = 0; r < 2; r++)
    {
        // The low four doubled biases belong to the upper block row, the high four to the lower
        // one.
        __m128i pos = r ? _mm_unpackhi_epi16(p, p) : _mm_unpacklo_epi16(p, p);
        __m128i neg = r ? _mm_unpackhi_epi16(n, n) : _mm_unpacklo_epi16(n, n);
        for (int y = 0; y < 4; y++)
            apply_dc(dec + (4 * r + y) * DEC, pos, neg, 16);
    }
}

void add16x16_idct_dc_sse2(uint8_t *dec, const int16_t dct[16])
{
    add16x16_idct_dc_rows_sse2(dec, dct);
    add16x16_idct_dc_rows_sse2(dec + 8 * DEC, dct + 8);
}

/* ---- luma DC Hadamard ---- */

/* (x + y + 1) >> 1 without forming x + y */
static inline __m128i half_sum(__m128i x, __m128i y)
{
    // The last term restores the half lost by the two shifts: 3 and 4 give 1 + 2 + 1 = 4, as do 3
    // and 5.
    return add(add(sra(x, 1), sra(y, 1)), _mm_and_si128(_mm_or_si128(x, y), _mm_set1_epi16(1)));
}

/* The passes commute (no rounding until the end): across the groups
 * first, then within them. */
template <bool HALVE>
static inline void hadamard4x4dc(int16_t d[16])
{
    __m128i g[4];
    for (int r = 0; r < 4; r++)
        g[r] = load8(d + 4 * r);
    // The four outputs have the sign patterns ++++, ++--, +--+ and +-+-, in order of rising
    // frequency.
    __m128i s01 = add(g[0], g[1]), d01 = sub(g[0], g[1]), s23 = add(g[2], g[3]), d23 = sub(g[2], g[3]);
    g[0] = add(s01, s23);
    g[1] = sub(s01, s23);
    g[2] = sub(d01, d23);
    g[3] = add(d01, d23);
    // There is no transpose back after the second pass, so the result is stored transposed
    // relative to the input: entry 4 * k + j has frequency k within the groups and j across them.
    transpose4x4x2(g[0], g[1], g[2], g[3]);
    s01 = add(g[0], g[1]), d01 = sub(g[0], g[1]), s23 = add(g[2], g[3]), d23 = sub(g[2], g[3]);
    __m128i o[4];
    if (HALVE)
    {
        __m128i z = _mm_setzero_si128();
        // Plain 16-bit sums could overflow here. With sixteen DCs of 4080, the first pass gives
        // 16320, s01 and s23 are 32640 each, and their sum 65280 does not fit, while the halved
        // result 32640 does. Differences are passed as sums with a negated operand so that they
        // round the same way.
        o[0] = half_sum(s01, s23);
        o[1] = half_sum(s01, sub(z, s23));
        o[2] = half_sum(d01, sub(z, d23));
        o[3] = half_sum(d01, d23);
    }
    else
    {
        // Without halving, the final sums must themselves fit 16 bits, since these additions wrap.
        o[0] = add(s01, s23);
        o[1] = sub(s01, s23);
        o[2] = sub(d01, d23);
        o[3] = add(d01, d23);
    }
    for (int k = 0; k < 4; k++)
        store8(d + 4 * k, o[k]);
}

void dct4x4dc_mmx(int16_t d[16])
{
    hadamard4x4dc<true>(d);
}

void idct4x4dc_mmx(int16_t d[16])
{
    hadamard4x4dc<false>(d);
}
