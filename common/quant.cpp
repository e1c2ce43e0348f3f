/* quant.cpp: portable quantisation, dequantisation, noise reduction,
 * decimation scores and run-level extraction. */
#include "common/common.h"
#include "common/x86/init.h"

// Supplies the portable kernels that turn 16-bit transform coefficients into levels and back,
// shrink them for noise reduction, score blocks by how little they hold, and list their non-zero
// levels with the zero runs between. The kernels keep no state: each works on the arrays passed
// in, and the quantisers and dequantisers overwrite their input. ovra_quant_init puts them into a
// table of function pointers, lets the x86 setup replace entries, and then copies some entries to
// the block categories of equal size.
const uint8_t ovra_decimate_table4[16] = {
    3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

const uint8_t ovra_decimate_table8[64] = {
    3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

/* ---- quantisation ------------------------------------------------------ */

/* sign(c) * (((|c| + bias) * mf) >> 16).  The tables keep bias * mf within
 * 32768, so the product fits 32 unsigned bits for every 16-bit c. */
static inline int quant_one(int16_t *c, uint32_t mf, uint32_t bias)
{
    // Widened to int first, so that negating -32768 is well defined. Working on the magnitude
    // truncates towards zero for both signs: with mf 13107 and bias 2, -10 gives 12 * 13107 >> 16
    // = 2, stored as -2.
    int v = *c;
    if (v > 0)
        v = (int)(((uint32_t)v + bias) * mf >> 16);
    else if (v < 0)
        v = -(int)(((uint32_t)-v + bias) * mf >> 16);
    *c = (int16_t)v;
    return v;
}

static int quant_8x8_c(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64])
{
    // Levels are ORed rather than summed, so that 3 and -3 cannot cancel and make a coded block
    // look empty.
    int nz = 0;
    for (int i = 0; i < 64; i++)
        nz |= quant_one(&dct[i], mf[i], bias[i]);
    return !!nz;
}

static int quant_4x4_c(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16])
{
    int nz = 0;
    for (int i = 0; i < 16; i++)
        nz |= quant_one(&dct[i], mf[i], bias[i]);
    return !!nz;
}

// One multiplier and one bias serve all 16 positions, unlike the AC forms, which take a row of
// them.
static int quant_4x4_dc_c(int16_t dct[16], int mf, int bias)
{
    int nz = 0;
    for (int i = 0; i < 16; i++)
        nz |= quant_one(&dct[i], (uint32_t)mf, (uint32_t)bias);
    return !!nz;
}

static int quant_2x2_dc_c(int16_t dct[4], int mf, int bias)
{
    int nz = 0;
    for (int i = 0; i < 4; i++)
        nz |= quant_one(&dct[i], (uint32_t)mf, (uint32_t)bias);
    return !!nz;
}

/* ---- dequantisation ---------------------------------------------------- */

/* c * scale shifted left by qbits, or right with rounding when qbits < 0.
 * With the tables' scales the product fits 32 bits; the result is stored
 * as 16 bits, wrapping where no conforming stream goes. */
static inline int32_t mul32(int a, int b)
{
    // The product is formed unsigned because signed overflow is undefined; the low 32 bits are the
    // same either way.
    return (int32_t)((uint32_t)a * (uint32_t)b);
}

static inline int16_t dequant_one(int c, int scale, int i_qbits)
{
    // A shift of 0 belongs to this branch, so the rounding term below never shifts by -1. The left
    // shift is done unsigned, as c may be negative.
    if (i_qbits >= 0)
        return (int16_t)(int32_t)((uint32_t)mul32(c, scale) << i_qbits);
    // Adds half the divisor before shifting: c 3, scale 160 and i_qbits -1 give (480 + 1) >> 1 =
    // 240.
    return (int16_t)((mul32(c, scale) + (1 << (-i_qbits - 1))) >> -i_qbits);
}

static void dequant_4x4_c(int16_t dct[16], const int dequant_mf[6][16], int i_qp)
{
    const int i_mf = i_qp % 6;
    // The scale doubles every 6 QP. The 4 taken off cancels the factor 16 that a flat matrix puts
    // into the table, so at QP 24 to 29 the product is stored unshifted.
    const int i_qbits = i_qp / 6 - 4;
    for (int i = 0; i < 16; i++)
        dct[i] = dequant_one(dct[i], dequant_mf[i_mf][i], i_qbits);
}

static void dequant_8x8_c(int16_t dct[64], const int dequant_mf[6][64], int i_qp)
{
    const int i_mf = i_qp % 6;
    // Two bits more come off than for 4x4, so right shifts with rounding last up to QP 35.
    const int i_qbits = i_qp / 6 - 6;
    for (int i = 0; i < 64; i++)
        dct[i] = dequant_one(dct[i], dequant_mf[i_mf][i], i_qbits);
}

/* Every DC uses the scale of position 0 with the 8x8 shift. */
static void dequant_4x4_dc_c(int16_t dct[16], const int dequant_mf[6][16], int i_qp)
{
    const int i_qbits = i_qp / 6 - 6;
    const int scale = dequant_mf[i_qp % 6][0];
    if (i_qbits >= 0)
    {
        // The shift is folded into the scale once, leaving a single multiplication per
        // coefficient.
        const int i_dmf = (int)((uint32_t)scale << i_qbits);
        for (int i = 0; i < 16; i++)
            dct[i] = (int16_t)mul32(dct[i], i_dmf);
    }
    else
    {
        const int f = 1 << (-i_qbits - 1);
        for (int i = 0; i < 16; i++)
            dct[i] = (int16_t)((mul32(dct[i], scale) + f) >> -i_qbits);
    }
}

/* ---- noise reduction --------------------------------------------------- */

static void denoise_dct_c(int16_t *dct, uint32_t *sum, const uint16_t *offset, int i_size)
{
    // Starts at 1, so the DC is neither reduced nor counted in sum.
    for (int i = 1; i < i_size; i++)
    {
        int level = dct[i];
        // sign is 0 or -1, and adding it and then XORing gives the magnitude: -5 becomes (-6) ^ -1
        // = 5. The same mask restores the sign below.
        int sign = level >> 31;
        level = (level + sign) ^ sign;
        // The magnitude is added before the offset comes off, so the statistics describe the
        // unreduced coefficients.
        sum[i] += (uint32_t)level;
        level -= offset[i];
        // A magnitude below its offset becomes 0 instead of changing sign: -5 with offset 3 gives
        // -2, with offset 7 gives 0.
        dct[i] = (int16_t)(level < 0 ? 0 : (level ^ sign) - sign);
    }
}

/* ---- decimation scores ------------------------------------------------- */

/* 9 as soon as a level of magnitude above 1 shows; else, from the last
 * non-zero level down, the table entry of the zeros below each level. */
static inline int decimate_score(const int16_t *dct, int i_max, const uint8_t *table)
{
    // Trailing zeros cost nothing and an empty block scores 0. For 1, 0, 0, -1 followed by zeros,
    // the -1 has run 2 and adds 2, the 1 has run 0 and adds 3, so the 4x4 score is 5.
    int idx = i_max - 1;
    int score = 0;
    while (idx >= 0 && dct[idx] == 0)
        idx--;
    while (idx >= 0)
    {
        if (abs(dct[idx--]) > 1)
            return 9;
        int run = 0;
        while (idx >= 0 && dct[idx] == 0)
        {
            idx--;
            run++;
        }
        score += table[run];
    }
    return score;
}

// Takes the address of the whole block and skips the DC itself, whereas coeff_last15_c expects a
// pointer already moved to coefficient 1.
static int decimate_score15_c(const int16_t *dct) { return decimate_score(dct + 1, 15, ovra_decimate_table4); }
static int decimate_score16_c(const int16_t *dct) { return decimate_score(dct, 16, ovra_decimate_table4); }
static int decimate_score64_c(const int16_t *dct) { return decimate_score(dct, 64, ovra_decimate_table8); }

/* ---- last non-zero and run-level --------------------------------------- */

/* -1 for an empty block */
template <int N>
static int coeff_last(const int16_t *dct)
{
    int i = N - 1;
    while (i >= 0 && dct[i] == 0)
        i--;
    return i;
}

template <int N>
static int coeff_level_run(const int16_t *dct, ovra_runlevel_t *runlevel)
{
    // An empty block stores last = -1, returns 0 and leaves level and run untouched. N may not
    // exceed 16, the size of those arrays.
    int i_last = runlevel->last = coeff_last<N>(dct);
    int i_total = 0;
    while (i_last >= 0)
    {
        int run = 0;
        runlevel->level[i_total] = dct[i_last];
        // The decrement steps off the level just stored, then counts zeros down to the next one or
        // past index 0. The block 5, 0, 0, -1 gives levels -1, 5 with runs 2, 0.
        while (--i_last >= 0 && dct[i_last] == 0)
            run++;
        runlevel->run[i_total++] = (uint8_t)run;
    }
    return i_total;
}

static int coeff_last4_c(const int16_t *dct) { return coeff_last<4>(dct); }
static int coeff_last15_c(const int16_t *dct) { return coeff_last<15>(dct); }
static int coeff_last16_c(const int16_t *dct) { return coeff_last<16>(dct); }
static int coeff_last64_c(const int16_t *dct) { return coeff_last<64>(dct); }
static int coeff_level_run4_c(const int16_t *dct, ovra_runlevel_t *rl) { return coeff_level_run<4>(dct, rl); }
static int coeff_level_run15_c(const int16_t *dct, ovra_runlevel_t *rl) { return coeff_level_run<15>(dct, rl); }
static int coeff_level_run16_c(const int16_t *dct, ovra_runlevel_t *rl) { return coeff_level_run<16>(dct, rl); }

// The order matters: the portable forms go in first as defaults, and the copies at the end must
// follow the x86 setup, or the shared categories would keep the portable forms.
void ovra_quant_init(ovra_encoder_t *h, uint32_t cpu, ovra_quant_functions_t *pf)
{
    OVRA_SET_KERNEL(pf->quant_8x8, quant_8x8_c);
    OVRA_SET_KERNEL(pf->quant_4x4, quant_4x4_c);
    OVRA_SET_KERNEL(pf->quant_4x4_dc, quant_4x4_dc_c);
    OVRA_SET_KERNEL(pf->quant_2x2_dc, quant_2x2_dc_c);
    OVRA_SET_KERNEL(pf->dequant_8x8, dequant_8x8_c);
    OVRA_SET_KERNEL(pf->dequant_4x4, dequant_4x4_c);
    OVRA_SET_KERNEL(pf->dequant_4x4_dc, dequant_4x4_dc_c);
    OVRA_SET_KERNEL(pf->denoise_dct, denoise_dct_c);
    OVRA_SET_KERNEL(pf->decimate_score15, decimate_score15_c);
    OVRA_SET_KERNEL(pf->decimate_score16, decimate_score16_c);
    OVRA_SET_KERNEL(pf->decimate_score64, decimate_score64_c);

    OVRA_SET_KERNEL(pf->coeff_last[BLOCK_LUMA_AC], coeff_last15_c);
    OVRA_SET_KERNEL(pf->coeff_last[BLOCK_LUMA_4x4], coeff_last16_c);
    OVRA_SET_KERNEL(pf->coeff_last[BLOCK_CHROMA_DC], coeff_last4_c);
    OVRA_SET_KERNEL(pf->coeff_last[BLOCK_LUMA_8x8], coeff_last64_c);
    OVRA_SET_KERNEL(pf->coeff_level_run[BLOCK_LUMA_AC], coeff_level_run15_c);
    OVRA_SET_KERNEL(pf->coeff_level_run[BLOCK_LUMA_4x4], coeff_level_run16_c);
    // coeff_level_run has five slots, so BLOCK_LUMA_8x8 must not be used as an index into it.
    OVRA_SET_KERNEL(pf->coeff_level_run[BLOCK_CHROMA_DC], coeff_level_run4_c);

    /* SIMD forms the flag word allows */
    ovra_quant_init_x86(cpu, pf, h->param.i_cqm_preset == OVRA_CQM_FLAT);

    /* categories of equal size share whatever form was chosen */
    pf->coeff_last[BLOCK_LUMA_DC] = pf->coeff_last[BLOCK_LUMA_4x4];
    pf->coeff_last[BLOCK_CHROMA_AC] = pf->coeff_last[BLOCK_LUMA_AC];
    pf->coeff_level_run[BLOCK_LUMA_DC] = pf->coeff_level_run[BLOCK_LUMA_4x4];
    pf->coeff_level_run[BLOCK_CHROMA_AC] = pf->coeff_level_run[BLOCK_LUMA_AC];
}
