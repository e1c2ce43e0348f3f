/* dct.cpp: portable transforms, coefficient scans and scan-ordered weights. */
#include "common/common.h"
#include "common/x86/init.h"

#include <mutex>

// Transforms the difference between source and predicted pixels into coefficients, adds inverse
// transforms back onto the prediction, and reorders coefficients or lossless differences into scan
// order. p_enc is the source; p_dec holds the prediction and, after an add or a lossless sub, the
// reconstruction. Coefficients are stored with the horizontal frequency as the major index (4u + v
// or 8u + v), a layout that the forward and inverse transforms and the scan tables must share.
// ovra_dct_init and ovra_zigzag_init put the portable kernels into function tables and then hand
// these to the x86 init functions, while ovra_dct_init_zigzag_weights must run before the
// scan-ordered weights are read.
#define ENC OVRA_MB_ENC_STRIDE
#define DEC OVRA_MB_REC_STRIDE

/* ---- 4x4 transforms ---------------------------------------------------- */

static void sub4x4_dct(int16_t dct[16], const uint8_t *p_enc, const uint8_t *p_dec)
{
    // Differences lie within -255..255 and each pass scales by at most 6, so a coefficient is at
    // most 36 * 255 = 9180 in size and the int16_t casts lose nothing.
    int16_t d[4][4];
    int16_t tmp[4][4];
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            d[y][x] = (int16_t)(p_enc[x + y * ENC] - p_dec[x + y * DEC]);

    /* rows: output k of row y is horizontal frequency k */
    for (int y = 0; y < 4; y++)
    {
        // Outer and inner pairs are folded into sums and differences, from which the rows
        // (1,1,1,1), (2,1,-1,-2), (1,-1,-1,1) and (1,-2,2,-1) are built.
        int s03 = d[y][0] + d[y][3], d03 = d[y][0] - d[y][3];
        int s12 = d[y][1] + d[y][2], d12 = d[y][1] - d[y][2];
        // The result is stored transposed, so the second pass can walk tmp[k] and leave the
        // horizontal frequency as the major index of dct. A flat difference of 1 gives tmp[0][y] =
        // 4, then dct[0] = 16 and zeros elsewhere.
        tmp[0][y] = (int16_t)(s03 + s12);
        tmp[1][y] = (int16_t)(2 * d03 + d12);
        tmp[2][y] = (int16_t)(s03 - s12);
        tmp[3][y] = (int16_t)(d03 - 2 * d12);
    }
    /* columns: output m is vertical frequency m */
    for (int k = 0; k < 4; k++)
    {
        int s03 = tmp[k][0] + tmp[k][3], d03 = tmp[k][0] - tmp[k][3];
        int s12 = tmp[k][1] + tmp[k][2], d12 = tmp[k][1] - tmp[k][2];
        dct[4 * k + 0] = (int16_t)(s03 + s12);
        dct[4 * k + 1] = (int16_t)(2 * d03 + d12);
        dct[4 * k + 2] = (int16_t)(s03 - s12);
        dct[4 * k + 3] = (int16_t)(d03 - 2 * d12);
    }
}

// This does not undo sub4x4_dct on its own, because the scales differ: a flat difference of 1
// transforms to a DC of 16, yet a DC of 64 is what adds 1 to each pixel here. Scaling between the
// two has to make up the factor.
static void add4x4_idct(uint8_t *p_dec, const int16_t dct[16])
{
    int16_t tmp[4][4];
    /* horizontal: coefficients 4u + v of one vertical frequency v */
    for (int v = 0; v < 4; v++)
    {
        int c0 = dct[v], c1 = dct[4 + v], c2 = dct[8 + v], c3 = dct[12 + v];
        int e0 = c0 + c2, e1 = c0 - c2;
        // The odd coefficients enter with weights 1 and 1/2. The shift drops the low bit of each
        // coefficient before the sum, so regrouping these terms would change the result.
        int e2 = (c1 >> 1) - c3, e3 = c1 + (c3 >> 1);
        tmp[v][0] = (int16_t)(e0 + e3);
        tmp[v][1] = (int16_t)(e1 + e2);
        tmp[v][2] = (int16_t)(e1 - e2);
        tmp[v][3] = (int16_t)(e0 - e3);
    }
    /* vertical, rounded */
    for (int x = 0; x < 4; x++)
    {
        int c0 = tmp[0][x], c1 = tmp[1][x], c2 = tmp[2][x], c3 = tmp[3][x];
        // The rounding term 32 goes into both e0 and e1, so it reaches each of the four outputs
        // exactly once. With only a DC of 64, every r[y] is 96 and 96 >> 6 = 1.
        int e0 = c0 + c2 + 32, e1 = c0 - c2 + 32;
        int e2 = (c1 >> 1) - c3, e3 = c1 + (c3 >> 1);
        int r[4] = {e0 + e3, e1 + e2, e1 - e2, e0 - e3};
        // The residual is added to the prediction already in p_dec and clipped, since the sum can
        // leave 0..255.
        for (int y = 0; y < 4; y++)
            p_dec[x + y * DEC] = ovra_clip_uint8(p_dec[x + y * DEC] + (r[y] >> 6));
    }
}

/* ---- 8x8 transforms ---------------------------------------------------- */

/* One 8-point forward butterfly; s and out may not alias. */
static inline void dct8_1d(int out[8], const int s[8])
{
    // The even outputs come from a 4-point transform of the mirrored sums a0..a3, the odd ones
    // from the mirrored differences d0..d3. A flat input of 1 gives out[0] = 8 and zeros
    // elsewhere.
    int a0 = s[0] + s[7], a1 = s[1] + s[6], a2 = s[2] + s[5], a3 = s[3] + s[4];
    int b0 = a0 + a3, b1 = a1 + a2, b2 = a0 - a3, b3 = a1 - a2;
    int d0 = s[0] - s[7], d1 = s[1] - s[6], d2 = s[2] - s[5], d3 = s[3] - s[4];
    // d0 + (d0 >> 1) stands for 1.5 * d0 rounded down: 3 gives 4 and -3 gives -5. Writing it as 3
    // * d0 / 2 would give -4 for -3 and break bit-exact agreement.
    int c4 = d1 + d2 + d0 + (d0 >> 1);
    int c5 = d0 - d3 - d2 - (d2 >> 1);
    int c6 = d0 + d3 - d1 - (d1 >> 1);
    int c7 = d1 - d2 + d3 + (d3 >> 1);
    out[0] = b0 + b1;
    out[1] = c4 + (c7 >> 2);
    out[2] = b2 + (b3 >> 1);
    out[3] = c5 + (c6 >> 2);
    out[4] = b0 - b1;
    out[5] = c6 - (c5 >> 2);
    out[6] = (b2 >> 1) - b3;
    out[7] = (c4 >> 2) - c7;
}

/* One 8-point inverse butterfly. */
static inline void idct8_1d(int out[8], const int c[8])
{
    // Coefficients 0, 2, 4 and 6 form a 4-point inverse that yields the part symmetric about the
    // block centre.
    int e0 = c[0] + c[4], e4 = c[0] - c[4];
    int e2 = (c[2] >> 1) - c[6], e6 = c[2] + (c[6] >> 1);
    int f0 = e0 + e6, f2 = e4 + e2, f4 = e4 - e2, f6 = e0 - e6;
    // Coefficients 1, 3, 5 and 7 yield the antisymmetric part; the quarter-weight shifts below
    // mirror those of dct8_1d.
    int e1 = c[5] - c[3] - c[7] - (c[7] >> 1);
    int e3 = c[1] + c[7] - c[3] - (c[3] >> 1);
    int e5 = c[7] - c[1] + c[5] + (c[5] >> 1);
    int e7 = c[3] + c[5] + c[1] + (c[1] >> 1);
    int f1 = e1 + (e7 >> 2), f7 = e7 - (e1 >> 2);
    int f3 = e3 + (e5 >> 2), f5 = (e3 >> 2) - e5;
    // Mirrored outputs share a pair: out[0] and out[7] are f0 plus and minus f7, and so on
    // inwards.
    out[0] = f0 + f7;
    out[1] = f2 + f5;
    out[2] = f4 + f3;
    out[3] = f6 + f1;
    out[4] = f6 - f1;
    out[5] = f4 - f3;
    out[6] = f2 - f5;
    out[7] = f0 - f7;
}

/* Columns first, then rows: the truncating shifts make the order matter. */
static void sub8x8_dct8(int16_t dct[64], const uint8_t *p_enc, const uint8_t *p_dec)
{
    // A flat difference of 255 gives a DC of 64 * 255 = 16320, which still fits int16_t.
    int16_t tmp[8][8]; /* [v][x] */
    for (int x = 0; x < 8; x++)
    {
        int s[8], out[8];
        for (int y = 0; y < 8; y++)
            s[y] = (int16_t)(p_enc[x + y * ENC] - p_dec[x + y * DEC]);
        dct8_1d(out, s);
        for (int v = 0; v < 8; v++)
            tmp[v][x] = (int16_t)out[v];
    }
    for (int v = 0; v < 8; v++)
    {
        int s[8], out[8];
        for (int x = 0; x < 8; x++)
            s[x] = tmp[v][x];
        dct8_1d(out, s);
        // The write is transposed, so the horizontal frequency u becomes the major index, as in
        // the 4x4 layout.
        for (int u = 0; u < 8; u++)
            dct[8 * u + v] = (int16_t)out[u];
    }
}

/* The rounding of the final shift is folded into the DC, which reaches
 * every output with weight 1 in both passes. */
static void add8x8_idct8(uint8_t *p_dec, int16_t dct[64])
{
    int16_t tmp[8][8]; /* [x][v] */
    // The horizontal pass comes first here, the reverse of sub8x8_dct8. Swapping the passes would
    // change the truncation and so the reconstructed pixels.
    for (int v = 0; v < 8; v++)
    {
        int c[8], out[8];
        for (int u = 0; u < 8; u++)
            c[u] = dct[8 * u + v];
        // The 32 goes into the local copy, so the caller's dct[0] keeps its value. A DC of 64
        // becomes 96, reaches each output as 96, and adds 96 >> 6 = 1.
        if (v == 0)
            c[0] += 32;
        idct8_1d(out, c);
        for (int x = 0; x < 8; x++)
            tmp[x][v] = (int16_t)out[x];
    }
    for (int x = 0; x < 8; x++)
    {
        int c[8], out[8];
        for (int v = 0; v < 8; v++)
            c[v] = tmp[x][v];
        idct8_1d(out, c);
        for (int y = 0; y < 8; y++)
            p_dec[x + y * DEC] = ovra_clip_uint8(p_dec[x + y * DEC] + (out[y] >> 6));
    }
}

/* ---- composites -------------------------------------------------------- */

static void sub8x8_dct(int16_t dct[4][16], const uint8_t *p_enc, const uint8_t *p_dec)
{
    // Blocks are numbered top-left, top-right, bottom-left, bottom-right; add8x8_idct must use the
    // same order.
    sub4x4_dct(dct[0], p_enc, p_dec);
    sub4x4_dct(dct[1], p_enc + 4, p_dec + 4);
    sub4x4_dct(dct[2], p_enc + 4 * ENC, p_dec + 4 * DEC);
    sub4x4_dct(dct[3], p_enc + 4 * ENC + 4, p_dec + 4 * DEC + 4);
}

static void add8x8_idct(uint8_t *p_dec, const int16_t dct[4][16])
{
    add4x4_idct(p_dec, dct[0]);
    add4x4_idct(p_dec + 4, dct[1]);
    add4x4_idct(p_dec + 4 * DEC, dct[2]);
    add4x4_idct(p_dec + 4 * DEC + 4, dct[3]);
}

static void sub16x16_dct(int16_t dct[16][16], const uint8_t *p_enc, const uint8_t *p_dec)
{
    // Each group of four blocks covers one 8x8 quadrant, so the numbering is nested and not
    // raster: block 5 sits at x = 12, y = 0.
    sub8x8_dct(&dct[0], p_enc, p_dec);
    sub8x8_dct(&dct[4], p_enc + 8, p_dec + 8);
    sub8x8_dct(&dct[8], p_enc + 8 * ENC, p_dec + 8 * DEC);
    sub8x8_dct(&dct[12], p_enc + 8 * ENC + 8, p_dec + 8 * DEC + 8);
}

static void add16x16_idct(uint8_t *p_dec, const int16_t dct[16][16])
{
    add8x8_idct(p_dec, &dct[0]);
    add8x8_idct(p_dec + 8, &dct[4]);
    add8x8_idct(p_dec + 8 * DEC, &dct[8]);
    add8x8_idct(p_dec + 8 * DEC + 8, &dct[12]);
}

static void sub16x16_dct8(int16_t dct[4][64], const uint8_t *p_enc, const uint8_t *p_dec)
{
    sub8x8_dct8(dct[0], p_enc, p_dec);
    sub8x8_dct8(dct[1], p_enc + 8, p_dec + 8);
    sub8x8_dct8(dct[2], p_enc + 8 * ENC, p_dec + 8 * DEC);
    sub8x8_dct8(dct[3], p_enc + 8 * ENC + 8, p_dec + 8 * DEC + 8);
}

static void add16x16_idct8(uint8_t *p_dec, int16_t dct[4][64])
{
    add8x8_idct8(p_dec, dct[0]);
    add8x8_idct8(p_dec + 8, dct[1]);
    add8x8_idct8(p_dec + 8 * DEC, dct[2]);
    add8x8_idct8(p_dec + 8 * DEC + 8, dct[3]);
}

/* ---- DC transforms and DC-only reconstruction -------------------------- */

static int sum4x4_diff(const uint8_t *p_enc, const uint8_t *p_dec)
{
    // The plain sum equals the DC that sub4x4_dct would produce, without computing the other
    // fifteen coefficients.
    int sum = 0;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            sum += p_enc[x + y * ENC] - p_dec[x + y * DEC];
    return sum;
}

static void sub8x8_dct_dc(int16_t dct[4], const uint8_t *p_enc, const uint8_t *p_dec)
{
    int d0 = sum4x4_diff(p_enc, p_dec);
    int d1 = sum4x4_diff(p_enc + 4, p_dec + 4);
    int d2 = sum4x4_diff(p_enc + 4 * ENC, p_dec + 4 * DEC);
    int d3 = sum4x4_diff(p_enc + 4 * ENC + 4, p_dec + 4 * DEC + 4);
    // A 2x2 Hadamard over the four block DCs; index 1 is top minus bottom and index 2 is left
    // minus right. Sums 1, 2, 3, 4 give 10, -4, -2, 0.
    dct[0] = (int16_t)(d0 + d1 + d2 + d3);
    dct[1] = (int16_t)(d0 + d1 - d2 - d3);
    dct[2] = (int16_t)(d0 - d1 + d2 - d3);
    dct[3] = (int16_t)(d0 - d1 - d2 + d3);
}

static void add4x4_idct_dc(uint8_t *p_dec, int dc)
{
    // Gives the same pixels as add4x4_idct with all other coefficients zero, as the DC reaches
    // each sample with weight 1. A dc of 31 adds 0, 32 adds 1, -32 adds 0 and -33 adds -1.
    int b = (dc + 32) >> 6;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            p_dec[x + y * DEC] = ovra_clip_uint8(p_dec[x + y * DEC] + b);
}

static void add8x8_idct_dc(uint8_t *p_dec, const int16_t dct[4])
{
    // The inputs are one DC per block in block order, not the Hadamard outputs of sub8x8_dct_dc,
    // so the 2x2 transform has to be inverted before this call.
    add4x4_idct_dc(p_dec, dct[0]);
    add4x4_idct_dc(p_dec + 4, dct[1]);
    add4x4_idct_dc(p_dec + 4 * DEC, dct[2]);
    add4x4_idct_dc(p_dec + 4 * DEC + 4, dct[3]);
}

static void add16x16_idct_dc(uint8_t *p_dec, const int16_t dct[16])
{
    // The DCs are read in raster order, unlike the nested block order of add16x16_idct: entry 5
    // here belongs to the block at x = 4, y = 4.
    for (int by = 0; by < 4; by++)
        for (int bx = 0; bx < 4; bx++)
            add4x4_idct_dc(p_dec + 4 * bx + 4 * by * DEC, dct[4 * by + bx]);
}

/* Luma DC Hadamard: groups of four consecutive entries are transformed,
 * then across the groups; output k of the first pass and m of the second
 * land at 4k + m.  The forward form halves the second pass with rounding
 * (summed in 32 bits); the inverse keeps everything in 16 bits. */
template <bool HALVE>
static void hadamard4x4dc(int16_t d[16])
{
    // The first pass goes entirely into tmp, which lets the second pass overwrite d in place.
    int16_t tmp[4][4];
    for (int r = 0; r < 4; r++)
    {
        int s01 = d[4 * r + 0] + d[4 * r + 1], d01 = d[4 * r + 0] - d[4 * r + 1];
        int s23 = d[4 * r + 2] + d[4 * r + 3], d23 = d[4 * r + 2] - d[4 * r + 3];
        tmp[0][r] = (int16_t)(s01 + s23);
        tmp[1][r] = (int16_t)(s01 - s23);
        tmp[2][r] = (int16_t)(d01 - d23);
        tmp[3][r] = (int16_t)(d01 + d23);
    }
    for (int k = 0; k < 4; k++)
    {
        int s01 = tmp[k][0] + tmp[k][1], d01 = tmp[k][0] - tmp[k][1];
        int s23 = tmp[k][2] + tmp[k][3], d23 = tmp[k][2] - tmp[k][3];
        // Kept as int because the sums can exceed 16 bits before halving. With all sixteen DCs at
        // the 4x4 maximum of 16 * 255 = 4080, the first pass gives 16320 and the second 65280;
        // halved, that is 32640 and fits int16_t.
        int out[4] = {s01 + s23, s01 - s23, d01 - d23, d01 + d23};
        for (int m = 0; m < 4; m++)
            d[4 * k + m] = (int16_t)(HALVE ? (out[m] + 1) >> 1 : out[m]);
    }
}

// Forward followed by inverse scales by 8, apart from rounding: sixteen ones become d[0] = 8 and
// zeros, and the inverse turns these into sixteen eights.
static void dct4x4dc(int16_t d[16]) { hadamard4x4dc<true>(d); }
static void idct4x4dc(int16_t d[16]) { hadamard4x4dc<false>(d); }

void ovra_dct_init(uint32_t cpu, ovra_dct_functions_t *dctf)
{
    // The portable kernels go in before the x86 init runs; in the other order these assignments
    // would replace its choices.
    OVRA_SET_KERNEL(dctf->sub4x4_dct, sub4x4_dct);
    OVRA_SET_KERNEL(dctf->add4x4_idct, add4x4_idct);
    OVRA_SET_KERNEL(dctf->sub8x8_dct, sub8x8_dct);
    OVRA_SET_KERNEL(dctf->sub8x8_dct_dc, sub8x8_dct_dc);
    OVRA_SET_KERNEL(dctf->add8x8_idct, add8x8_idct);
    OVRA_SET_KERNEL(dctf->add8x8_idct_dc, add8x8_idct_dc);
    OVRA_SET_KERNEL(dctf->sub16x16_dct, sub16x16_dct);
    OVRA_SET_KERNEL(dctf->add16x16_idct, add16x16_idct);
    OVRA_SET_KERNEL(dctf->add16x16_idct_dc, add16x16_idct_dc);
    OVRA_SET_KERNEL(dctf->sub8x8_dct8, sub8x8_dct8);
    OVRA_SET_KERNEL(dctf->add8x8_idct8, add8x8_idct8);
    OVRA_SET_KERNEL(dctf->sub16x16_dct8, sub16x16_dct8);
    OVRA_SET_KERNEL(dctf->add16x16_idct8, add16x16_idct8);
    OVRA_SET_KERNEL(dctf->dct4x4dc, dct4x4dc);
    OVRA_SET_KERNEL(dctf->idct4x4dc, idct4x4dc);

    /* SIMD forms the flag word allows */
    ovra_dct_init_x86(cpu, dctf);
}

/* ---- scan orders and weights ------------------------------------------- */

const uint8_t ovra_scan_order_4x4[2][16] = {
    /* zig-zag */
    {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15},
    /* field */
    {0, 1, 4, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
};

// Entries are layout indices 8u + v. The zig-zag scan therefore goes first to 8, the lowest
// horizontal frequency, while the field scan goes to 1, the lowest vertical one, and favours
// vertical frequencies.
const uint8_t ovra_scan_order_8x8[2][64] = {
    /* zig-zag */
    {
        0,  8,  1,  2,  9, 16, 24, 17, 10,  3,  4, 11, 18, 25, 32, 40,
        33, 26, 19, 12,  5,  6, 13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
        28, 21, 14,  7, 15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
        23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
    },
    /* field */
    {
        0,  1,  2,  8,  9,  3,  4, 10, 16, 11,  5,  6,  7, 12, 17, 24,
        18, 13, 14, 15, 19, 25, 32, 26, 20, 21, 22, 23, 27, 33, 40, 34,
        28, 29, 30, 31, 35, 41, 48, 42, 36, 37, 38, 39, 43, 49, 50, 44,
        45, 46, 47, 51, 56, 57, 52, 53, 54, 55, 58, 59, 60, 61, 62, 63,
    },
};

/* 32 * c[u] * c[v] with c = (5, 2, 5, 2): 12800 over the squared norms of
 * the forward 4x4 basis rows (4, 10, 4, 10) taken pairwise. */
const uint16_t ovra_coef_weights_4x4[16] = {
    800, 320, 800, 320,
    320, 128, 320, 128,
    800, 320, 800, 320,
    320, 128, 320, 128,
};

/* floor(a[u] * a[v] / 256) with a = (256, 227, 410, 227, 256, 227, 410, 227):
 * 256 * 512 over the squared norms (512, 578, 320) of the 8x8 basis rows
 * written as eight times their values. */
const uint16_t ovra_coef_weights_8x8[64] = {
    256, 227, 410, 227, 256, 227, 410, 227,
    227, 201, 363, 201, 227, 201, 363, 201,
    410, 363, 656, 363, 410, 363, 656, 363,
    227, 201, 363, 201, 227, 201, 363, 201,
    256, 227, 410, 227, 256, 227, 410, 227,
    227, 201, 363, 201, 227, 201, 363, 201,
    410, 363, 656, 363, 410, 363, 656, 363,
    227, 201, 363, 201, 227, 201, 363, 201,
};

// The first index is 0 for frame and 1 for field order. Both tables hold zeros until
// ovra_dct_init_zigzag_weights has run.
int32_t ovra_scan_weights_4x4[2][16];
int32_t ovra_scan_weights_8x8[2][64];

/* Every encoder open asks for the tables; they are written once, so a
 * second encoder opening while another one codes never writes what that
 * one reads. */
void ovra_dct_init_zigzag_weights(void)
{
    static std::once_flag once;
    // A caller that arrives during the fill waits for it to finish, so the tables are complete
    // whenever this function returns.
    std::call_once(once, [] {
        for (int f = 0; f < 2; f++)
        {
            // Scan position i takes the weight of the coefficient found there: frame positions 0
            // to 4 map to indices 0, 4, 1, 2, 5 and get 800, 320, 320, 800, 128.
            for (int i = 0; i < 16; i++)
                ovra_scan_weights_4x4[f][i] = ovra_coef_weights_4x4[ovra_scan_order_4x4[f][i]];
            for (int i = 0; i < 64; i++)
                ovra_scan_weights_8x8[f][i] = ovra_coef_weights_8x8[ovra_scan_order_8x8[f][i]];
        }
    });
}

/* ---- scans ------------------------------------------------------------- */

template <int N, int F>
static void scan_nxn(int16_t *level, const int16_t *dct)
{
    // N and F are template arguments, so the table choice is fixed at compile time. level and dct
    // must not overlap, because dct is read out of order while level is being written.
    const uint8_t *order = N == 4 ? ovra_scan_order_4x4[F] : ovra_scan_order_8x8[F];
    for (int i = 0; i < N * N; i++)
        level[i] = dct[order[i]];
}

/* Lossless: layout index e is read as sample column e / N, row e % N. */
template <int N, int F>
static int sub_nxn(int16_t *level, const uint8_t *p_enc, uint8_t *p_dec)
{
    const uint8_t *order = N == 4 ? ovra_scan_order_4x4[F] : ovra_scan_order_8x8[F];
    int nz = 0;
    for (int i = 0; i < N * N; i++)
    {
        // For N = 4, index 4 becomes x = 1, y = 0, so the frame scan's second level is the sample
        // to the right of the first.
        int x = order[i] / N, y = order[i] % N;
        level[i] = (int16_t)(p_enc[x + y * ENC] - p_dec[x + y * DEC]);
        // ORing the levels leaves nz at zero only if every difference is zero.
        nz |= level[i];
    }
    // Lossless reconstruction equals the source, so it is copied directly. This must follow the
    // loop above, which still needs the prediction in p_dec.
    for (int y = 0; y < N; y++)
        memcpy(p_dec + y * DEC, p_enc + y * ENC, N);
    return !!nz;
}

template <int F>
static int sub_4x4ac(int16_t level[16], const uint8_t *p_enc, uint8_t *p_dec, int16_t *dc)
{
    /* scan position 0 is the top-left sample in both orders */
    *dc = (int16_t)(p_enc[0] - p_dec[0]);
    // The DC had to be taken before this call, which overwrites p_dec with the source. Its return
    // value is dropped because it counts the DC as well.
    sub_nxn<4, F>(level, p_enc, p_dec);
    level[0] = 0;
    // Only positions 1 to 15 count: a block that differs in its top-left sample alone returns 0
    // and reports the difference through dc.
    int nz = 0;
    for (int i = 1; i < 16; i++)
        nz |= level[i];
    return !!nz;
}

// These wrappers give each template instance a plain function with the signature its table entry
// expects.
static void zigzag_scan_8x8_frame(int16_t level[64], const int16_t dct[64]) { scan_nxn<8, 0>(level, dct); }
static void zigzag_scan_4x4_frame(int16_t level[16], const int16_t dct[16]) { scan_nxn<4, 0>(level, dct); }
static void zigzag_scan_8x8_field(int16_t level[64], const int16_t dct[64]) { scan_nxn<8, 1>(level, dct); }
static void zigzag_scan_4x4_field(int16_t level[16], const int16_t dct[16]) { scan_nxn<4, 1>(level, dct); }

static int zigzag_sub_8x8_frame(int16_t level[64], const uint8_t *p_enc, uint8_t *p_dec)
{ return sub_nxn<8, 0>(level, p_enc, p_dec); }
static int zigzag_sub_4x4_frame(int16_t level[16], const uint8_t *p_enc, uint8_t *p_dec)
{ return sub_nxn<4, 0>(level, p_enc, p_dec); }
static int zigzag_sub_8x8_field(int16_t level[64], const uint8_t *p_enc, uint8_t *p_dec)
{ return sub_nxn<8, 1>(level, p_enc, p_dec); }
static int zigzag_sub_4x4_field(int16_t level[16], const uint8_t *p_enc, uint8_t *p_dec)
{ return sub_nxn<4, 1>(level, p_enc, p_dec); }

static int zigzag_sub_4x4ac_frame(int16_t level[16], const uint8_t *p_enc, uint8_t *p_dec, int16_t *dc)
{ return sub_4x4ac<0>(level, p_enc, p_dec, dc); }
static int zigzag_sub_4x4ac_field(int16_t level[16], const uint8_t *p_enc, uint8_t *p_dec, int16_t *dc)
{ return sub_4x4ac<1>(level, p_enc, p_dec, dc); }

static void zigzag_interleave_8x8_cavlc(int16_t lists[4][16], const int16_t level[64], uint8_t *nnz)
{
    // Deals the 64 scan-ordered levels out in turn to four lists of 16: level 5 goes to list 1,
    // position 1, so each list spans low to high frequencies.
    for (int i = 0; i < 4; i++)
    {
        int nz = 0;
        for (int k = 0; k < 16; k++)
        {
            nz |= level[4 * k + i];
            lists[i][k] = level[4 * k + i];
        }
        // nnz is addressed as rows of 8 entries, so lists 0 to 3 set the flags at offsets 0, 1, 8
        // and 9, a 2x2 square.
        nnz[(i & 1) + (i >> 1) * 8] = !!nz;
    }
}

void ovra_zigzag_init(uint32_t cpu, ovra_zigzag_functions_t *pf, int b_field)
{
    if (b_field)
    {
        OVRA_SET_KERNEL(pf->scan_8x8, zigzag_scan_8x8_field);
        OVRA_SET_KERNEL(pf->scan_4x4, zigzag_scan_4x4_field);
        OVRA_SET_KERNEL(pf->sub_8x8, zigzag_sub_8x8_field);
        OVRA_SET_KERNEL(pf->sub_4x4, zigzag_sub_4x4_field);
        OVRA_SET_KERNEL(pf->sub_4x4ac, zigzag_sub_4x4ac_field);
    }
    else
    {
        OVRA_SET_KERNEL(pf->scan_8x8, zigzag_scan_8x8_frame);
        OVRA_SET_KERNEL(pf->scan_4x4, zigzag_scan_4x4_frame);
        OVRA_SET_KERNEL(pf->sub_8x8, zigzag_sub_8x8_frame);
        OVRA_SET_KERNEL(pf->sub_4x4, zigzag_sub_4x4_frame);
        OVRA_SET_KERNEL(pf->sub_4x4ac, zigzag_sub_4x4ac_frame);
    }
    // Shared by both modes, since it works on levels that are already in scan order.
    OVRA_SET_KERNEL(pf->interleave_8x8_cavlc, zigzag_interleave_8x8_cavlc);

    /* SIMD forms the flag word allows */
    ovra_zigzag_init_x86(cpu, pf, b_field);
}
