/* quant.cpp: MMX2- and SSE2-level SIMD forms of the quantisation kernels. */
#include <immintrin.h>

#include "common/x86/quant.h"
#include "common/x86/quant_body.h"

namespace {

// SSE2-level kernels that quantise, dequantise, denoise, score and scan blocks of 16-bit
// coefficients. Quantising and denoising run the templates of quant_body.h through the three lane
// operations of Isa, while dequantising widens to 32-bit products or, for flat lists, stays in 16
// bits. The scores and scans first reduce a block to a bit mask of its non-zero positions and then
// work on those bits. Blocks of 16 and 64 coefficients must be 16-byte aligned; the 15-coefficient
// scans take a pointer one past such an address.
struct Isa
{
    static inline __m128i abs16(__m128i c)
    {
        // s is 0 or -1 per lane, and (c ^ s) - s negates where it is -1: -5 becomes 4 + 1 = 5.
        // -32768 becomes 0x8000, which the unsigned arithmetic that follows reads as 32768.
        __m128i s = _mm_srai_epi16(c, 15);
        return _mm_sub_epi16(_mm_xor_si128(c, s), s);
    }
    static inline __m128i sign16(__m128i v, __m128i c)
    {
        __m128i s = _mm_srai_epi16(c, 15);
        // A zero coefficient can still yield a non-zero v from the bias alone, so those lanes are
        // cleared, as _mm_sign_epi16 does in the SSSE3 form.
        return _mm_andnot_si128(_mm_cmpeq_epi16(c, _mm_setzero_si128()), _mm_sub_epi16(_mm_xor_si128(v, s), s));
    }
    static inline bool any(__m128i v)
    {
        return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0xFFFF;
    }
};

}  // namespace

int quant_8x8_sse2(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64])
{
    return quant_n<Isa, 64>(dct, mf, bias);
}

int quant_4x4_sse2(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16])
{
    return quant_n<Isa, 16>(dct, mf, bias);
}

/* the multiplier and bias taken as their low 16 bits */
int quant_4x4_dc_sse2(int16_t dct[16], int mf, int bias)
{
    return quant_dc16<Isa>(dct, mf, bias);
}

int quant_2x2_dc_mmx2(int16_t dct[4], int mf, int bias)
{
    return quant_dc4<Isa>(dct, mf, bias);
}

/* ---- dequantisation ---- */

/* c times a scale below 32768 as exact 32-bit products, shifted, packed
 * with signed saturation */
static inline __m128i dequant8(__m128i c, __m128i scale, int qbits)
{
    // The high half is a signed multiply, hence the limit of 32767 on the scale; interleaving low
    // and high halves rebuilds the 32-bit products.
    __m128i lo = _mm_mullo_epi16(c, scale), hi = _mm_mulhi_epi16(c, scale);
    __m128i p0 = _mm_unpacklo_epi16(lo, hi), p1 = _mm_unpackhi_epi16(lo, hi);
    if (qbits >= 0)
    {
        __m128i sh = _mm_cvtsi32_si128(qbits);
        p0 = _mm_sll_epi32(p0, sh);
        p1 = _mm_sll_epi32(p1, sh);
    }
    else
    {
        // Adds half the divisor before the arithmetic shift: c = -3, scale 160, qbits -4 gives
        // (-480 + 8) >> 4 = -30.
        __m128i sh = _mm_cvtsi32_si128(-qbits), f = _mm_set1_epi32(1 << (-qbits - 1));
        p0 = _mm_sra_epi32(_mm_add_epi32(p0, f), sh);
        p1 = _mm_sra_epi32(_mm_add_epi32(p1, f), sh);
    }
    return _mm_packs_epi32(p0, p1);
}

template <int N, int SHIFT>
static inline void dequant_n(int16_t *dct, const int *mf, int qp)
{
    // The 4x4 form (SHIFT 4) shifts right with rounding up to QP 23 and left, or not at all, from
    // QP 24; the 8x8 form (SHIFT 6) changes over at QP 36.
    const int qbits = qp / 6 - SHIFT;
    for (int i = 0; i < N; i += 8)
    {
        __m128i s = _mm_packs_epi32(loada(mf + i), loada(mf + i + 4));
        storea(dct + i, dequant8(loada(dct + i), s, qbits));
    }
}

void dequant_4x4_sse2(int16_t dct[16], const int mf[6][16], int i_qp)
{
    dequant_n<16, 4>(dct, mf[i_qp % 6], i_qp);
}

void dequant_8x8_sse2(int16_t dct[64], const int mf[6][64], int i_qp)
{
    dequant_n<64, 6>(dct, mf[i_qp % 6], i_qp);
}

void dequant_4x4_dc_sse2(int16_t dct[16], const int mf[6][16], int i_qp)
{
    // Entry 0 of the list scales all 16 DC values, and the shift is two lower than in
    // dequant_4x4_sse2.
    const __m128i s = _mm_set1_epi16((int16_t)mf[i_qp % 6][0]);
    const int qbits = i_qp / 6 - 6;
    for (int i = 0; i < 16; i += 8)
        storea(dct + i, dequant8(loada(dct + i), s, qbits));
}

/* Flat lists: every scale is 16 times a base scale, so the shifted product
 * is c times (base << shift) exactly, one 16-bit multiply per coefficient. */
template <int N>
static inline void dequant_flat(int16_t *dct, const int *mf, int shift)
{
    const __m128i sh = _mm_cvtsi32_si128(shift);
    for (int i = 0; i < N; i += 8)
    {
        // Dropping the factor 16 first lets the 16-bit product stand for the 32-bit one; a result
        // beyond 16 bits wraps here, where dequant8 saturates.
        __m128i base = _mm_srli_epi16(_mm_packs_epi32(loada(mf + i), loada(mf + i + 4)), 4);
        storea(dct + i, _mm_mullo_epi16(loada(dct + i), _mm_sll_epi16(base, sh)));
    }
}

void dequant_4x4_flat16_sse2(int16_t dct[16], const int mf[6][16], int i_qp)
{
    dequant_flat<16>(dct, mf[i_qp % 6], i_qp / 6);
}

/* below QP 12 the 8x8 rounding shift is wider than the factor 16 */
void dequant_8x8_flat16_sse2(int16_t dct[64], const int mf[6][64], int i_qp)
{
    // From QP 12 the exponents agree: at QP 30 the general form shifts right by 1, so 16 * base >>
    // 1 = base << 3, and (30 - 12) / 6 = 3.
    if (i_qp < 12)
        dequant_8x8_sse2(dct, mf, i_qp);
    else
        dequant_flat<64>(dct, mf[i_qp % 6], (i_qp - 12) / 6);
}

void denoise_dct_sse2(int16_t *dct, uint32_t *sum, const uint16_t *offset, int i_size)
{
    denoise<Isa>(dct, sum, offset, i_size);
}

/* ---- decimation scores ---- */

/* positions 1..15 of the block */
int decimate_score15_sse2(const int16_t *dct)
{
    uint32_t large;
    // Position 0 is shifted out of both masks, so a large DC value neither forces the 9 nor counts
    // as a level.
    uint32_t m = nz_mask16(dct, &large) >> 1;
    return large >> 1 ? 9 : decimate_mask(m, ovra_decimate_table4);
}

int decimate_score16_sse2(const int16_t *dct)
{
    uint32_t large;
    uint32_t m = nz_mask16(dct, &large);
    return large ? 9 : decimate_mask(m, ovra_decimate_table4);
}

int decimate_score64_sse2(const int16_t *dct)
{
    bool large;
    uint64_t m = nz_mask64(dct, &large);
    return large ? 9 : decimate_mask(m, ovra_decimate_table8);
}

/* ---- last non-zero and run-level ---- */

template <bool LZ>
static inline int top_bit(uint32_t m);

template <>
inline int top_bit<false>(uint32_t m)
{
    // Setting bit 0 keeps __builtin_clz off its undefined zero input and leaves the top bit of a
    // non-zero mask unchanged.
    return 31 - __builtin_clz(m | 1);
}

template <>
__attribute__((target("lzcnt"))) inline int top_bit<true>(uint32_t m)
{
    return 31 - (int)_lzcnt_u32(m);
}

static inline uint32_t nz_mask4(const int16_t *dct)
{
    // Packing saturates instead of truncating, so 256 becomes 127 and still counts as non-zero.
    __m128i b = _mm_packs_epi16(load8(dct), _mm_setzero_si128());
    return ~(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_setzero_si128())) & 0xF;
}

/* the 15-coefficient forms read the whole aligned block from coefficient 0 */
template <int N>
static inline uint64_t nz_mask(const int16_t *dct)
{
    if (N == 4)
        return nz_mask4(dct);
    if (N == 15)
        return nz_mask16(dct - 1) >> 1;
    if (N == 16)
        return nz_mask16(dct);
    return nz_mask64(dct);
}

template <int N, bool LZ>
static inline int last_t(const int16_t *dct)
{
    uint64_t m = nz_mask<N>(dct);
    // The upper half decides when it holds a bit, since the highest position wins.
    if (N == 64)
        return (uint32_t)(m >> 32) ? 32 + top_bit<LZ>((uint32_t)(m >> 32)) : top_bit<LZ>((uint32_t)m);
    return top_bit<LZ>((uint32_t)m);
}

template <int N, bool LZ>
static inline int level_run_t(const int16_t *dct, ovra_runlevel_t *rl)
{
    uint32_t m = (uint32_t)nz_mask<N>(dct);
    // An empty block reports last = -1 and leaves the level and run arrays untouched.
    if (!m)
    {
        rl->last = -1;
        return 0;
    }
    // Walks from the highest coefficient down. For {5, 0, 0, -1} the mask is 1001: level[0] = -1
    // with run 2, then level[1] = 5 with run 0, and 2 is returned.
    int last = top_bit<LZ>(m), n = 0;
    rl->last = last;
    for (;;)
    {
        rl->level[n] = dct[last];
        m &= ~(1u << last);
        if (!m)
        {
            // The lowest coefficient has no successor, so its run is the number of zeros below it,
            // which equals its position.
            rl->run[n++] = (uint8_t)last;
            return n;
        }
        int next = top_bit<LZ>(m);
        rl->run[n++] = (uint8_t)(last - next - 1);
        last = next;
    }
}

int coeff_last4_mmx2(const int16_t *dct) { return last_t<4, false>(dct); }
int coeff_last15_sse2(const int16_t *dct) { return last_t<15, false>(dct); }
int coeff_last16_sse2(const int16_t *dct) { return last_t<16, false>(dct); }
int coeff_last64_sse2(const int16_t *dct) { return last_t<64, false>(dct); }
int coeff_level_run4_mmx2(const int16_t *dct, ovra_runlevel_t *rl) { return level_run_t<4, false>(dct, rl); }
int coeff_level_run15_sse2(const int16_t *dct, ovra_runlevel_t *rl) { return level_run_t<15, false>(dct, rl); }
int coeff_level_run16_sse2(const int16_t *dct, ovra_runlevel_t *rl) { return level_run_t<16, false>(dct, rl); }

// A CPU without lzcnt executes the same bytes as bsr and gets other numbers, so these forms must
// be installed behind the CPU flag.
#define LZCNT_FORM __attribute__((target("lzcnt")))
LZCNT_FORM int coeff_last4_mmx2_lzcnt(const int16_t *dct) { return last_t<4, true>(dct); }
LZCNT_FORM int coeff_last15_sse2_lzcnt(const int16_t *dct) { return last_t<15, true>(dct); }
LZCNT_FORM int coeff_last16_sse2_lzcnt(const int16_t *dct) { return last_t<16, true>(dct); }
LZCNT_FORM int coeff_last64_sse2_lzcnt(const int16_t *dct) { return last_t<64, true>(dct); }
LZCNT_FORM int coeff_level_run4_mmx2_lzcnt(const int16_t *dct, ovra_runlevel_t *rl) { return level_run_t<4, true>(dct, rl); }
LZCNT_FORM int coeff_level_run15_sse2_lzcnt(const int16_t *dct, ovra_runlevel_t *rl) { return level_run_t<15, true>(dct, rl); }
LZCNT_FORM int coeff_level_run16_sse2_lzcnt(const int16_t *dct, ovra_runlevel_t *rl) { return level_run_t<16, true>(dct, rl); }
