/*
 * The CABAC context tables through a real decoder.
 *
 * Pictures of random macroblocks (every P, B and I macroblock kind with
 * residual in every block category, 4x4 and 8x8 transforms, frame and field
 * pictures) are coded with the coder and its initialisation tables, for every
 * cabac_init_idc and several slice QPs, and decoded by libavcodec.  The
 * decoded pictures must equal the reconstruction computed here.  A wrong
 * (m, n) pair puts the decoder's context state off the coder's, after which
 * it reads other bins than were written: the pictures differ.
 *
 * To keep the reconstruction simple, every reference picture is flat (an
 * I_PCM picture of 128s and two skipped copies of it), so that inter
 * prediction gives 128 whatever the reference index and motion vector; the
 * pictures under test are not used for reference.  Not covered: the
 * contexts of mb_field_decoding_flag (macroblock-adaptive frame/field
 * coding) and of SI slices.
 */
#include <gtest/gtest.h>

#ifdef HAVE_LAVF

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"

namespace {

/* ---- scans (raster positions of a row-major block: 4 * row + column) ---- */

const int zigzag4[16] = { 0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15 };
// Positions use the same row-major numbering as zigzag4. The field scan favours the vertical
// direction: its second entry is raster 4, below the DC, where the zigzag goes right to raster 1.
const int field4[16] = { 0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15 };
const int field8[64] = {
    0,  8,  16, 1,  9,  24, 32, 17, 2,  25, 40, 48, 56, 33, 10, 3,  18, 41, 49, 57, 26, 11,
    4,  19, 34, 42, 50, 58, 27, 12, 5,  20, 35, 43, 51, 59, 28, 13, 6,  21, 36, 44, 52, 60,
    29, 14, 22, 37, 45, 53, 61, 30, 7,  15, 38, 46, 54, 62, 23, 31, 39, 47, 55, 63,
};
// Filled at the start of the test and needed before any 8x8 block of a frame picture is coded;
// until then each scan position would map to the DC.
int zigzag8[64];

/* ctxIdxInc of significant_coeff_flag (frame, field) and of
 * last_significant_coeff_flag in 8x8 blocks, by scan position */
const uint8_t sig8_inc[2][63] = {
    { 0,  1,  2,  3,  4,  5,  5,  4,  4,  3,  3,  4,  4,  4,  5,  5,  4,  4,  4,  4,  3,
      3,  6,  7,  7,  7,  8,  9,  10, 9,  8,  7,  7,  6,  11, 12, 13, 11, 6,  7,  8,  9,
      14, 10, 9,  8,  6,  11, 12, 13, 11, 6,  9,  14, 10, 9,  11, 12, 13, 11, 14, 10, 12 },
    { 0,  1,  1,  2,  2,  3,  3,  4,  5,  6,  7,  7,  7,  8,  4,  5,  6,  9,  10, 10, 8,
      11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,
      10, 10, 8,  13, 13, 9,  9,  10, 10, 8,  13, 13, 9,  9,  10, 10, 14, 14, 14, 14, 14 },
};
// There are 63 entries and not 64 because nothing is coded for the last scan position: when the
// map gets that far, the level there must be non-zero.
const uint8_t last8_inc[63] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8,
};

// Chroma QP by luma QP, equal up to 29 and then lagging, so that luma 51 gives 39. It can be
// indexed with the luma QP directly because the picture parameter set sends chroma offsets of 0.
const uint8_t chroma_qp[52] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39,
};

/* ---- dequantisation and inverse transforms ------------------------------- */

const int norm4_v[6][3] = { { 10, 16, 13 }, { 11, 18, 14 }, { 13, 20, 16 },
                            { 14, 23, 18 }, { 16, 25, 20 }, { 18, 29, 23 } };
const int norm8_v[6][6] = { { 20, 18, 32, 19, 25, 24 }, { 22, 19, 35, 21, 28, 26 }, { 26, 23, 42, 24, 33, 31 },
                            { 28, 25, 45, 26, 35, 33 }, { 32, 28, 51, 30, 40, 38 }, { 36, 32, 58, 34, 46, 43 } };
// Scale of row i, column j at QP remainder m, with the factor 16 of a flat scaling matrix. Two
// even indices use the first norm, two odd ones the second, mixed ones the third: m 0 at (0, 1)
// gives 16 * 13 = 208.
int ls4(int m, int i, int j)
{
    int k = (i % 2 == 0 && j % 2 == 0) ? 0 : (i % 2 == 1 && j % 2 == 1) ? 1 : 2;
    return 16 * norm4_v[m][k];
}
// The 8x8 norms have six position classes and the last takes what the others leave, such as (1,
// 2). For m 0 position (2, 2) is class 2 and gives 16 * 32 = 512.
int ls8(int m, int i, int j)
{
    int k;
    if (i % 4 == 0 && j % 4 == 0) k = 0;
    else if (i % 2 == 1 && j % 2 == 1) k = 1;
    else if (i % 4 == 2 && j % 4 == 2) k = 2;
    else if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) k = 3;
    else if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) k = 4;
    else k = 5;
    return 16 * norm8_v[m][k];
}

// A block that passes this limit is drawn again by the slice coder, so a decoder that works in 16
// bits and the int arithmetic here come to the same samples.
const int RANGE = 12000; /* keep every value well inside 16 bits */

/* One 1-D pass of the 4x4 inverse transform. */
void idct4_1d(const int *in, int *out)
{
    // The even inputs form e0 and e1, the odd ones e2 and e3. The halvings are shifts that round
    // down, so rearranging the terms could change the result by one and break the exact match with
    // the decoder.
    int e0 = in[0] + in[2], e1 = in[0] - in[2];
    int e2 = (in[1] >> 1) - in[3], e3 = in[1] + (in[3] >> 1);
    out[0] = e0 + e3;
    out[1] = e1 + e2;
    out[2] = e1 - e2;
    out[3] = e0 - e3;
}

// The eight-point pass follows the same plan: values with an even number come from the even
// inputs, those with an odd number from the odd inputs, and outputs k and 7 - k are the sum and
// difference of the same pair.
void idct8_1d(const int *d, int *out)
{
    int a0 = d[0] + d[4], a4 = d[0] - d[4];
    int a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
    int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
    int a1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
    int a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
    int a5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
    int a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
    out[0] = b0 + b7;
    out[1] = b2 + b5;
    out[2] = b4 + b3;
    out[3] = b6 + b1;
    out[4] = b6 - b1;
    out[5] = b4 - b3;
    out[6] = b2 - b5;
    out[7] = b0 - b7;
}

/* Scaled coefficients d (row-major n x n) to residual r; false when a value
 * leaves the safe range. */
bool inverse_transform(const int *d, int n, int *r)
{
    int tmp[64], row[8], col[8], out[8];
    bool ok = true;
    // A value out of range does not stop the work; r is still filled in and ok only tells the
    // caller to draw other levels.
    for (int i = 0; i < n * n; i++)
        ok &= abs(d[i]) <= RANGE;
    // Rows go first and columns second, as in the standard. Because the halvings inside a pass
    // round, the other order can give other samples.
    for (int y = 0; y < n; y++)
    {
        for (int x = 0; x < n; x++)
            row[x] = d[y * n + x];
        n == 4 ? idct4_1d(row, out) : idct8_1d(row, out);
        for (int x = 0; x < n; x++)
        {
            tmp[y * n + x] = out[x];
            ok &= abs(out[x]) <= RANGE;
        }
    }
    for (int x = 0; x < n; x++)
    {
        for (int y = 0; y < n; y++)
            col[y] = tmp[y * n + x];
        n == 4 ? idct4_1d(col, out) : idct8_1d(col, out);
        for (int y = 0; y < n; y++)
        {
            ok &= abs(out[y]) <= RANGE;
            // Removes the 6 fractional bits with rounding. A 4x4 block with only d[0] = 640 keeps
            // 640 through both passes and ends as (640 + 32) >> 6 = 10 in every sample.
            r[y * n + x] = (out[y] + 32) >> 6;
        }
    }
    return ok;
}

// The scale doubles every 6 QP, and the shift by 4 takes back the factor 16 of ls4. Level 3 at QP
// 26 and (0, 0) has m 2 and e 4, so 3 * 208 = 624. Below QP 24 the shift goes right and needs the
// rounding term.
int scale4(int c, int qp, int i, int j)
{
    int m = qp % 6, e = qp / 6;
    return qp >= 24 ? (c * ls4(m, i, j)) << (e - 4) : (c * ls4(m, i, j) + (1 << (3 - e))) >> (4 - e);
}
// As scale4 but with two more bits taken off, so the turn to a left shift comes at QP 36. Level 3
// at QP 26 and (0, 0): ls8 is 416 and (1248 + 2) >> 2 = 312.
int scale8(int c, int qp, int i, int j)
{
    int m = qp % 6, e = qp / 6;
    return qp >= 36 ? (c * ls8(m, i, j)) << (e - 6) : (c * ls8(m, i, j) + (1 << (5 - e))) >> (6 - e);
}

/* ---- planes ---------------------------------------------------------------- */

struct Frame
{
    int w, h;
    std::vector<uint8_t> p[3];
    // Samples are 4:2:0 and tightly packed: the stride of each plane is its width, which view()
    // and the copy loop in decode() both count on.
    Frame(int w_, int h_) : w(w_), h(h_)
    {
        p[0].assign(w * h, 0);
        p[1].assign(w * h / 4, 0);
        p[2].assign(w * h / 4, 0);
    }
};

/* A frame, or one field of it. */
struct View
{
    uint8_t *base;
    int stride, w, h;
    // Gives a writable reference although the method is const. The view only points into a Frame,
    // which has to outlive it.
    uint8_t &at(int x, int y) const { return base[y * stride + x]; }
};
View view(Frame &f, int plane, int field, int parity)
{
    int w = plane ? f.w / 2 : f.w, h = plane ? f.h / 2 : f.h;
    uint8_t *b = f.p[plane].data();
    if (!field)
        return { b, w, w, h };
    return { b + parity * w, 2 * w, w, h / 2 };
}

/* ---- the stream ---------------------------------------------------------- */

struct Bits
{
    // The bit writer holds pointers into this vector, so it is given its full size at once and
    // must not be resized, nor the object copied, while writing.
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 20);
    ovra_bitstream_t bs;
    Bits() { ovra_bs_init(&bs, buf.data(), (int)buf.size()); }
    void u(int n, uint32_t v) { ovra_bs_write(&bs, n, v); }
    void ue(uint32_t v) { ovra_bs_write_ue_big(&bs, v); }
    void se(int v) { ovra_bs_write_se(&bs, v); }
    // Ends a parameter set with the stop bit and alignment, and returns a copy of the bytes
    // written. Slices do not pass through here, as the CABAC flush writes their ending.
    std::vector<uint8_t> trailing()
    {
        ovra_bs_rbsp_trailing(&bs);
        ovra_bs_flush(&bs);
        return std::vector<uint8_t>(buf.data(), bs.p);
    }
};

void put_nal(std::vector<uint8_t> &out, int ref_idc, int type, const std::vector<uint8_t> &rbsp)
{
    const uint8_t start[4] = { 0, 0, 0, 1 };
    out.insert(out.end(), start, start + 4);
    // The header byte: ref_idc 3 with type 7 makes 0x67.
    out.push_back((uint8_t)(ref_idc << 5 | type));
    int zeros = 0;
    for (uint8_t b : rbsp)
    {
        // After two zero bytes a value of 0 to 3 could be taken for a start code, so a 3 is put in
        // front of it: 0 0 1 goes out as 0 0 3 1. The count starts again after the inserted byte.
        if (zeros >= 2 && b <= 3)
        {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b ? 0 : zeros + 1;
    }
}

// The picture is 11 by 10 macroblocks. H has to be a multiple of 32, so that each field has a
// whole number of macroblock rows, here 5.
const int W = 176, H = 160, MBW = W / 16;

/* ---- macroblock state for the context selection --------------------------- */

/* I4 stands for I_NxN, with 4x4 or (t8x8) 8x8 prediction */
enum Kind { SKIP, INTER, I16, I4, PCM };

// What later macroblocks have to know about this one. The slice coder keeps one per position and
// looks at the left and upper neighbours whenever it selects a context; the defaults are those of
// a skipped macroblock.
struct Mb
{
    Kind kind = SKIP;
    int b_direct16 = 0;       /* B_Skip or B_Direct_16x16 */
    int cbp_luma = 0, cbp_chroma = 0, t8x8 = 0;
    int luma_cbf[16] = {};    /* raster 4x4 blocks; 0 where the block is not coded */
    int dc_cbf = 0;
    int cdc_cbf[2] = {};
    int cac_cbf[2][4] = {};
    int ref[2][16];           /* per list and raster 4x4 block; -1 unused */
    int direct[16] = {};      /* predicted in direct mode */
    int mvd[2][16][2] = {};
    int chroma_mode = 0;
    int i4_mode[16];          /* raster; an 8x8 block's mode in each of its 4x4
                                 entries; DC for all but I_NxN */
    Mb()
    {
        for (int &m : i4_mode)
            m = 2;
        for (auto &l : ref)
            for (int &r : l)
                r = -1;
    }
};

struct PictureSpec
{
    int slice_type; /* 0 P, 1 B, 2 I */
    int field;
    int idc, qp;
};

std::string describe(const PictureSpec &s)
{
    const char *t[3] = { "P", "B", "I" };
    return std::string(t[s.slice_type]) + (s.field ? " field" : " frame") + " idc " + std::to_string(s.idc) +
           " qp " + std::to_string(s.qp);
}

/* Codes one slice (a frame or a field) and reconstructs it into rec. */
struct SliceCoder
{
    // Held by reference, so the two fields of one picture draw from a single sequence, one after
    // the other.
    std::mt19937 &rng;
    PictureSpec spec;
    int parity;
    int mbh;
    // ref is read for inter prediction. rec is written block by block and read back at once,
    // because intra prediction uses the samples just reconstructed.
    View ref[3], rec[3];
    ovra_cabac_t cb;
    std::vector<Mb> mbs;
    // The running QP: it starts at the slice QP and moves with each coded difference, unlike
    // spec.qp, which stays what the header says.
    int qp;
    // 1 when the macroblock before, in coding order, had a non-zero QP difference; it chooses
    // between contexts 60 and 61.
    int prev_dqp = 0;
    int num_ref[2];           /* active references per list */
    ovra_encoder_t *h;

    SliceCoder(std::mt19937 &r, PictureSpec s, int par, Frame &refs, Frame &out, ovra_encoder_t *hh)
        : rng(r), spec(s), parity(par), h(hh)
    {
        mbh = (H / 16) >> s.field;
        for (int i = 0; i < 3; i++)
        {
            ref[i] = view(refs, i, s.field, par);
            rec[i] = view(out, i, s.field, par);
        }
        mbs.resize(MBW * mbh);
        qp = s.qp;
        // The three reference frames count as six fields in a field picture. B slices are coded
        // for frames only, so list 1 needs no field count.
        num_ref[0] = s.field ? 6 : 3;
        num_ref[1] = s.slice_type == 1 ? 3 : 0;
    }

    int rnd(int n) { return (int)(rng() % n); }
    void dec(int ctx, int b) { ovra_cabac_encode_decision(&cb, ctx, b); }
    void byp(int b) { ovra_cabac_encode_bypass(&cb, b); }

    // Null outside the picture. One slice covers the whole frame or field, so no neighbour is
    // missing for another reason.
    const Mb *left(int x, int y) { return x > 0 ? &mbs[y * MBW + x - 1] : nullptr; }
    const Mb *top(int x, int y) { return y > 0 ? &mbs[(y - 1) * MBW + x] : nullptr; }

    /* -- residual blocks -- */

    int sig_ctx(int cat, int i)
    {
        // Offsets by block category: 0 is the DC of I16, 1 its AC, 2 a 4x4 luma block, 3 chroma DC
        // and 4 chroma AC. Category 5, luma 8x8, has a context range of its own. In a frame,
        // category 2 at scan position 4 gives 105 + 29 + 4 = 138.
        static const int off[5] = { 0, 15, 29, 44, 47 };
        if (cat == 5)
            return (spec.field ? 436 : 402) + sig8_inc[spec.field][i];
        return (spec.field ? 277 : 105) + off[cat] + (cat == 3 ? std::min(i, 2) : i);
    }
    int last_ctx(int cat, int i)
    {
        static const int off[5] = { 0, 15, 29, 44, 47 };
        if (cat == 5)
            return (spec.field ? 451 : 417) + last8_inc[i];
        return (spec.field ? 338 : 166) + off[cat] + (cat == 3 ? std::min(i, 2) : i);
    }

    // Writes the coded-block flag, the map of significant positions and then the levels, last one
    // first. coef is in scan order, n is the number of positions the category has (15 for AC
    // blocks), and cbf_inc is the neighbours' share of the flag's context.
    void residual_block(int cat, const int *coef, int n, int cbf_inc)
    {
        static const int cbf_off[5] = { 0, 4, 8, 12, 16 };
        /* coeff_abs_level_minus1 from 227 by category; the 8x8 blocks' from 426 */
        static const int abs_off[6] = { 0, 10, 20, 30, 39, 426 - 227 };
        int last = -1;
        for (int i = 0; i < n; i++)
            if (coef[i])
                last = i;
        // A luma 8x8 block has no flag: the coded block pattern alone says that it is there. The
        // caller therefore has to hand in at least one non-zero level, or the decoder would read a
        // map that was not written.
        if (cat != 5)
            dec(85 + cbf_off[cat] + cbf_inc, last >= 0);
        if (last < 0)
            return;
        // Stops one short of the end. If no last flag has been 1 by then, the decoder infers that
        // position n - 1 holds the last level.
        for (int i = 0; i < n - 1; i++)
        {
            dec(sig_ctx(cat, i), coef[i] != 0);
            if (coef[i])
            {
                dec(last_ctx(cat, i), i == last);
                if (i == last)
                    break;
            }
        }
        int gt1 = 0, eq1 = 0, base = 227 + abs_off[cat];
        for (int i = last; i >= 0; i--)
        {
            if (!coef[i])
                continue;
            int a = abs(coef[i]) - 1;
            // The context is 1 plus the number of ones so far, at most 4, and falls to 0 for good
            // once a larger level has been coded. Magnitudes 1, 1, 3 in coding order use
            // increments 1, 2 and 3, and a level after them uses 0.
            dec(base + (gt1 ? 0 : std::min(4, 1 + eq1)), a > 0);
            if (a > 0)
            {
                // Chroma DC has one context fewer for these bins, so its cap is 3 instead of 4.
                int ctx = base + 5 + std::min(4 - (cat == 3), gt1);
                // The magnitude less one goes out in unary up to 14. Magnitude 4 gives a 3 and the
                // bins 1, 1, 1, 0; magnitude 20 gives a 19, fourteen 1s and an escape of 5.
                for (int k = 1; k < std::min(a, 14); k++)
                    dec(ctx, 1);
                if (a < 14)
                    dec(ctx, 0);
                else
                    ovra_cabac_encode_ue_bypass(&cb, 0, a - 14);
                gt1++;
            }
            else
                eq1++;
            byp(coef[i] < 0);
        }
    }

    /* random levels, mostly small, now and then up to max_level (the
     * escape of levels above 14 included) */
    void gen(int *coef, int n, int max_level, int force_one)
    {
        // One block in four draws up to n levels, the others at most 6. Two draws can hit the same
        // position, so nz is only an upper bound for the number of levels.
        int nz = rnd(4) == 0 ? rnd(n + 1) : rnd(std::min(n, 6) + 1);
        for (int i = 0; i < n; i++)
            coef[i] = 0;
        for (int k = 0; k < nz; k++)
        {
            int pos = rnd(4) ? rnd(std::min(n, 10)) : rnd(n);
            int mag = rnd(8) ? 1 + rnd(3) : 1 + rnd(max_level);
            coef[pos] = rnd(2) ? mag : -mag;
        }
        // Any draw leaves a level of at least 1 in magnitude, so a block can be empty only when nz
        // is 0.
        if (force_one && !nz)
            coef[rnd(n)] = rnd(2) ? 1 : -1;
    }

    int cur_intra(const Mb &m) { return m.kind == I16 || m.kind == I4 || m.kind == PCM; }

    // The coded-block flag next to a block, for its context. A position of -1 reaches into the
    // neighbouring macroblock, whose column or row 3 touches this one. Without a neighbour the
    // answer is 1 for an intra macroblock and 0 for an inter one; a PCM neighbour counts as coded.
    int cbf_luma_cond(const Mb &cur, int x, int y, int bx, int by)
    {
        const Mb *n = &cur;
        if (bx < 0)
        {
            n = left(x, y);
            bx = 3;
        }
        if (by < 0)
        {
            n = top(x, y);
            by = 3;
        }
        if (!n)
            return cur_intra(cur);
        if (n->kind == PCM)
            return 1;
        // Blocks that were not coded hold 0 here, skipped macroblocks included, so they need no
        // test of their own.
        return n->luma_cbf[by * 4 + bx];
    }
    // The same rule for the 2x2 chroma AC blocks of plane c, where row and column 1 touch the next
    // macroblock. Only chroma pattern 2 sends AC blocks, so other neighbours count as 0.
    int cbf_cac_cond(const Mb &cur, int x, int y, int c, int bx, int by)
    {
        const Mb *n = &cur;
        if (bx < 0)
        {
            n = left(x, y);
            bx = 1;
        }
        if (by < 0)
        {
            n = top(x, y);
            by = 1;
        }
        if (!n)
            return cur_intra(cur);
        if (n->kind == PCM)
            return 1;
        if (n->kind == SKIP || n->cbp_chroma != 2)
            return 0;
        return n->cac_cbf[c][by * 2 + bx];
    }
    // Here chroma pattern 1 is enough for the neighbour to count, since both non-zero patterns
    // send the DC blocks.
    int cbf_cdc_cond(const Mb &cur, const Mb *n, int c)
    {
        if (!n)
            return cur_intra(cur);
        if (n->kind == PCM)
            return 1;
        if (n->kind == SKIP || !n->cbp_chroma)
            return 0;
        return n->cdc_cbf[c];
    }
    // Used for I16 only, so the current macroblock is intra and a missing neighbour counts as 1.
    // Apart from PCM, a neighbour of another kind has no such DC block and counts as 0.
    int cbf_dc_cond(const Mb *n)
    {
        if (!n || n->kind == PCM)
            return 1;
        return n->kind == I16 ? n->dc_cbf : 0;
    }

    /* -- prediction -- */

    void pred_inter(int x, int y, int pred[3][256])
    {
        for (int j = 0; j < 16; j++)
            for (int i = 0; i < 16; i++)
                pred[0][j * 16 + i] = ref[0].at(16 * x + i, 16 * y + j);
        for (int c = 1; c < 3; c++)
            for (int j = 0; j < 8; j++)
                for (int i = 0; i < 8; i++)
                    pred[c][j * 8 + i] = ref[c].at(8 * x + i, 8 * y + j);
    }

    /* DC, vertical or horizontal prediction of an s x s block at (px, py) of
     * a plane, from the reconstruction */
    void pred_block(const View &v, int px, int py, int s, int mode, int have_top, int have_left, int *out,
                    int ostride)
    {
        int dc = 128;
        int st = 0, sl = 0;
        for (int i = 0; i < s; i++)
        {
            if (have_top)
                st += v.at(px + i, py - 1);
            if (have_left)
                sl += v.at(px - 1, py + i);
        }
        // sh is the base-2 logarithm of s. With both edges there are 2 * s samples to average,
        // hence one more bit: for s 4 it is (st + sl + 4) >> 3. Without any edge dc stays 128.
        int sh = s == 16 ? 4 : s == 8 ? 3 : 2;
        if (have_top && have_left)
            dc = (st + sl + s) >> (sh + 1);
        else if (have_top)
            dc = (st + s / 2) >> sh;
        else if (have_left)
            dc = (sl + s / 2) >> sh;
        // Modes 0 and 1 read the line above and the column to the left without a check, so the
        // caller must have replaced them by DC at the picture edge.
        for (int j = 0; j < s; j++)
            for (int i = 0; i < s; i++)
                out[j * ostride + i] = mode == 0 ? v.at(px + i, py - 1) : mode == 1 ? v.at(px - 1, py + j) : dc;
    }

    /* Intra 8x8: the edge samples are smoothed first (a missing top-right
     * half repeats the last top sample) */
    void pred_block8(const View &v, int px, int py, int mode, int top, int left, int tl, int tr, int *out)
    {
        int pt[16] = {}, pl[8] = {}, ptl = tl ? v.at(px - 1, py - 1) : 0, ft[16] = {}, fl[8] = {};
        for (int i = 0; i < 16 && top; i++)
            pt[i] = i < 8 || tr ? v.at(px + i, py - 1) : pt[7];
        for (int i = 0; i < 8 && left; i++)
            pl[i] = v.at(px - 1, py + i);
        if (top)
        {
            // Without the corner sample the first one takes over its weight, so the weights 3 and
            // 1 still add up to 4. The same happens at the far end of each edge.
            ft[0] = tl ? (ptl + 2 * pt[0] + pt[1] + 2) >> 2 : (3 * pt[0] + pt[1] + 2) >> 2;
            for (int i = 1; i < 15; i++)
                ft[i] = (pt[i - 1] + 2 * pt[i] + pt[i + 1] + 2) >> 2;
            ft[15] = (pt[14] + 3 * pt[15] + 2) >> 2;
        }
        if (left)
        {
            fl[0] = tl ? (ptl + 2 * pl[0] + pl[1] + 2) >> 2 : (3 * pl[0] + pl[1] + 2) >> 2;
            for (int i = 1; i < 7; i++)
                fl[i] = (pl[i - 1] + 2 * pl[i] + pl[i + 1] + 2) >> 2;
            fl[7] = (pl[6] + 3 * pl[7] + 2) >> 2;
        }
        int st = 0, sl = 0;
        for (int i = 0; i < 8; i++)
        {
            st += top ? ft[i] : 0;
            sl += left ? fl[i] : 0;
        }
        // The mean is taken over the smoothed edges, not the raw samples. With both edges that is
        // 16 samples, hence the shift by 4.
        int dc = top && left ? (st + sl + 8) >> 4 : top ? (st + 4) >> 3 : left ? (sl + 4) >> 3 : 128;
        for (int j = 0; j < 8; j++)
            for (int i = 0; i < 8; i++)
                out[j * 8 + i] = mode == 0 ? ft[i] : mode == 1 ? fl[j] : dc;
    }

    /* chroma: DC per 4x4 block with the standard's choice of edges,
     * horizontal (1), vertical (2) */
    void pred_chroma(int x, int y, int mode, int pred[3][256])
    {
        int have_top = y > 0, have_left = x > 0;
        for (int c = 1; c < 3; c++)
        {
            const View &v = rec[c];
            int px = 8 * x, py = 8 * y;
            for (int b = 0; b < 4; b++)
            {
                int xo = (b & 1) * 4, yo = (b >> 1) * 4;
                int st = 0, sl = 0;
                for (int i = 0; i < 4; i++)
                {
                    if (have_top)
                        st += v.at(px + xo + i, py - 1);
                    if (have_left)
                        sl += v.at(px - 1, py + yo + i);
                }
                int dc = 128;
                // The blocks on the diagonal average both edges. The top right block prefers the
                // line above and the bottom left one the column to the left, and each falls back
                // to the other edge when its own is missing.
                bool corner = (xo == 0 && yo == 0) || (xo && yo);
                if (corner)
                    dc = have_top && have_left ? (st + sl + 4) >> 3 : have_left ? (sl + 2) >> 2
                                                                   : have_top  ? (st + 2) >> 2
                                                                               : 128;
                else if (xo)
                    dc = have_top ? (st + 2) >> 2 : have_left ? (sl + 2) >> 2 : 128;
                else
                    dc = have_left ? (sl + 2) >> 2 : have_top ? (st + 2) >> 2 : 128;
                for (int j = 0; j < 4; j++)
                    for (int i = 0; i < 4; i++)
                    {
                        int X = xo + i, Y = yo + j;
                        // The numbering differs from luma, where 0 is vertical and 2 is DC. As
                        // there, the directional modes read their edge unchecked, and code_mb sets
                        // the mode to 0 where that edge is missing.
                        pred[c][Y * 8 + X] = mode == 0 ? dc : mode == 1 ? v.at(px - 1, py + Y) : v.at(px + X, py - 1);
                    }
            }
        }
    }

    /* -- syntax pieces -- */

    void code_mb_qp_delta(int dqp)
    {
        // Turns the signed difference into a unary count: 1, -1, 2, -2 become 1, 2, 3, 4. For -1
        // the bins are 1, 1, 0 in contexts 60 + prev_dqp, 62 and 63.
        int k = dqp > 0 ? 2 * dqp - 1 : -2 * dqp;
        for (int i = 0; i < k; i++)
            dec(i == 0 ? 60 + prev_dqp : i == 1 ? 62 : 63, 1);
        dec(k == 0 ? 60 + prev_dqp : k == 1 ? 62 : 63, 0);
    }

    void code_cbp(const Mb &cur, int x, int y)
    {
        const Mb *a = left(x, y), *b = top(x, y);
        for (int b8 = 0; b8 < 4; b8++)
        {
            // A neighbouring 8x8 block adds to the context when its bit is clear, the reverse of
            // the coded-block flags. A missing macroblock adds nothing, while a skipped one has
            // pattern 0 and counts.
            auto cond = [](const Mb *n, int bit) { return (!n || ((n->cbp_luma >> bit) & 1)) ? 0 : 1; };
            // Within the macroblock the left block is b8 - 1; across the edge it is b8 + 1 of the
            // left macroblock, so block 2 looks at bit 3 there. Upward the step is 2 in the same
            // way.
            int ca = b8 & 1 ? cond(&cur, b8 - 1) : cond(a, b8 + 1);
            int cbb = b8 & 2 ? cond(&cur, b8 - 2) : cond(b, b8 + 2);
            dec(73 + ca + 2 * cbb, (cur.cbp_luma >> b8) & 1);
        }
        auto c0 = [](const Mb *n) { return n && n->kind != SKIP && n->cbp_chroma != 0; };
        auto c1 = [](const Mb *n) { return n && n->kind != SKIP && n->cbp_chroma == 2; };
        // The first bin says whether there is any chroma residual, the second whether it includes
        // AC. PCM macroblocks carry pattern 2 and so count for both.
        dec(77 + c0(a) + 2 * c0(b), cur.cbp_chroma != 0);
        if (cur.cbp_chroma)
            dec(77 + 4 + c1(a) + 2 * c1(b), cur.cbp_chroma == 2);
    }

    void code_chroma_mode(const Mb &cur, int x, int y)
    {
        // The kind has to be tested as well as the mode: a PCM macroblock keeps the chroma mode
        // drawn for it, though that mode was not coded.
        auto cond = [](const Mb *n) { return n && (n->kind == I16 || n->kind == I4) && n->chroma_mode != 0; };
        int m = cur.chroma_mode;
        dec(64 + cond(left(x, y)) + cond(top(x, y)), m != 0);
        if (m)
        {
            // Mode 1 ends in a 0 here and mode 2 takes 1 and then 0. The final 0 is needed because
            // the syntax has a mode 3, which this coder does not draw.
            dec(67, m != 1);
            if (m != 1)
                dec(67, m != 2);
        }
    }

    /* the suffix of an intra mb_type in P and B slices (offset 17 or 32) and
     * the whole of it in I slices */
    void code_intra_type(int offset, int i_slice, const Mb &cur, int x, int y, int pred_mode)
    {
        if (i_slice)
        {
            auto cond = [](const Mb *n) { return n && n->kind != I4; };
            dec(3 + cond(left(x, y)) + cond(top(x, y)), cur.kind != I4);
        }
        else
            dec(offset, cur.kind != I4);
        if (cur.kind == I4)
            return;
        if (cur.kind == PCM)
        {
            // For PCM the terminating bin is a 1. The flush codes it and closes the arithmetic
            // codeword, so the raw samples can start at cb.p.
            ovra_cabac_encode_flush(h, &cb);
            return;
        }
        // Any other type has to send that bin too, as a 0.
        ovra_cabac_encode_terminate(&cb);
        int s = i_slice ? 5 : offset;
        dec(s + 1, cur.cbp_luma != 0);
        dec(s + 2, cur.cbp_chroma != 0);
        if (cur.cbp_chroma)
            dec(s + 2 + i_slice, cur.cbp_chroma == 2);
        dec(s + 3 + i_slice, pred_mode >> 1);
        dec(s + 3 + 2 * i_slice, pred_mode & 1);
    }

    /* -- one macroblock -- */

    void add_block(const View &v, int px, int py, const int *pred, int pstride, const int *r, int n)
    {
        // A null r means no residual, and the prediction is stored as it is. The result goes to
        // rec at once, because the next intra block may predict from it.
        for (int j = 0; j < n; j++)
            for (int i = 0; i < n; i++)
                v.at(px + i, py + j) = (uint8_t)ovra_clip3(pred[j * pstride + i] + (r ? r[j * n + i] : 0), 0, 255);
    }

    /* luma 4x4 coefficients in scan order to a residual; false when out of range */
    bool luma4_residual(const int *coef_scan, int first, int dc, bool has_dc, int q, int *r)
    {
        const int *scan = spec.field ? field4 : zigzag4;
        int c[16] = {}, d[16];
        // first is 1 for AC blocks: their array starts at the second scan position, and position 0
        // is left for the DC.
        for (int k = first; k < 16; k++)
            c[scan[k]] = coef_scan[k - first];
        for (int i = 0; i < 16; i++)
            d[i] = scale4(c[i], q, i / 4, i % 4);
        // This DC value has already been through its own transform and scaling, so it replaces
        // d[0] after the scaling step and must not be scaled again.
        if (has_dc)
            d[0] = dc;
        return inverse_transform(d, 4, r);
    }

    void code_luma_blocks(Mb &cur, int x, int y, int pred[3][256], int i4_modes[16])
    {
        View &v = rec[0];
        int px = 16 * x, py = 16 * y;
        if (cur.kind == I16)
        {
            /* DC levels, Hadamard, then the AC blocks */
            int dcs[16], dcY[16];
            const int *scan = spec.field ? field4 : zigzag4;
            // Draws levels until the values stay in range: five tries with larger levels, then
            // magnitudes of 1, and zeros from the 22nd try on. Zeros fit, so the loop ends.
            for (int tries = 0;; tries++)
            {
                gen(dcs, 16, tries < 5 ? 8 : 1, 0);
                if (tries > 20)
                    memset(dcs, 0, sizeof(dcs));
                int c[16] = {}, t[16], f[16];
                for (int k = 0; k < 16; k++)
                    c[scan[k]] = dcs[k];
                static const int Hm[4][4] = { { 1, 1, 1, 1 }, { 1, 1, -1, -1 }, { 1, -1, -1, 1 }, { 1, -1, 1, -1 } };
                // Two matrix products give Hm * c * Hm; the second needs no transpose because Hm
                // is symmetric.
                for (int i = 0; i < 4; i++)
                    for (int j = 0; j < 4; j++)
                    {
                        t[i * 4 + j] = 0;
                        for (int k = 0; k < 4; k++)
                            t[i * 4 + j] += Hm[i][k] * c[k * 4 + j];
                    }
                bool ok = true;
                for (int i = 0; i < 4; i++)
                    for (int j = 0; j < 4; j++)
                    {
                        f[i * 4 + j] = 0;
                        for (int k = 0; k < 4; k++)
                            f[i * 4 + j] += t[i * 4 + k] * Hm[k][j];
                        int ls = ls4(qp % 6, 0, 0);
                        // All sixteen DC values use the scale of position (0, 0), with two more
                        // bits taken off than in scale4. A sum of 10 at QP 26 gives (10 * 208 + 2)
                        // >> 2 = 520.
                        dcY[i * 4 + j] = qp >= 36 ? (f[i * 4 + j] * ls) << (qp / 6 - 6)
                                                  : (f[i * 4 + j] * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
                        // Keeping the DC within a quarter of the range leaves room for the AC
                        // levels and makes certain that a block of zero AC levels passes in the
                        // loop below.
                        ok &= abs(dcY[i * 4 + j]) <= RANGE / 4;
                    }
                if (ok)
                    break;
            }
            cur.dc_cbf = std::any_of(dcs, dcs + 16, [](int l) { return l != 0; });
            // The DC block is sent whatever cbp_luma says, which covers only the AC blocks.
            residual_block(0, dcs, 16, cbf_dc_cond(left(x, y)) + 2 * cbf_dc_cond(top(x, y)));
            for (int blk = 0; blk < 16; blk++)
            {
                // Blocks are coded quarter by quarter, four in each 8x8 area, so the index has to
                // be untangled: block 6 lies at bx 2, by 1. The order counts, as the flag contexts
                // look at blocks already coded.
                int bx = (blk & 1) + ((blk >> 2) & 1) * 2, by = ((blk >> 1) & 1) + (blk >> 3) * 2;
                int ac[15] = {}, r[16];
                if (cur.cbp_luma)
                {
                    for (int tries = 0;; tries++)
                    {
                        gen(ac, 15, tries < 5 ? 20 : 1, 0);
                        if (tries > 20)
                            memset(ac, 0, sizeof(ac));
                        if (luma4_residual(ac, 1, dcY[by * 4 + bx], true, qp, r))
                            break;
                    }
                    int inc = cbf_luma_cond(cur, x, y, bx - 1, by) + 2 * cbf_luma_cond(cur, x, y, bx, by - 1);
                    cur.luma_cbf[by * 4 + bx] = std::any_of(ac, ac + 15, [](int l) { return l != 0; });
                    residual_block(1, ac, 15, inc);
                }
                else
                    luma4_residual(ac, 1, dcY[by * 4 + bx], true, qp, r);
                // The residual is added with or without AC levels, since each block still has its
                // share of the DC.
                add_block(v, px + 4 * bx, py + 4 * by, pred[0] + by * 64 + bx * 4, 16, r, 4);
            }
            return;
        }

        for (int b8 = 0; b8 < 4; b8++)
        {
            int x8 = (b8 & 1) * 8, y8 = (b8 >> 1) * 8;
            int coded = (cur.cbp_luma >> b8) & 1;
            if (cur.t8x8)
            {
                int r[64] = {};
                int pred8[64];
                const int *p8 = pred[0] + y8 * 16 + x8;
                int p8stride = 16;
                if (cur.kind == I4)
                {
                    // These flags tell which edge samples exist, counting the blocks of this
                    // macroblock that are already reconstructed.
                    int top8 = b8 >= 2 || y > 0, left8 = (b8 & 1) || x > 0;
                    int tl8 = b8 == 0 ? x > 0 && y > 0 : b8 == 1 ? y > 0 : b8 == 2 ? x > 0 : 1;
                    // The area up and to the right: block 1 needs the macroblock above and one to
                    // the right, block 2 finds block 1 there, and for block 3 it would lie in a
                    // macroblock that is not yet coded.
                    int tr8 = b8 == 0 ? y > 0 : b8 == 1 ? y > 0 && x + 1 < MBW : b8 == 2;
                    pred_block8(v, px + x8, py + y8, i4_modes[(y8 / 4) * 4 + x8 / 4], top8, left8, tl8, tr8, pred8);
                    p8 = pred8;
                    p8stride = 8;
                }
                if (coded)
                {
                    int coef[64];
                    const int *scan = spec.field ? field8 : zigzag8;
                    for (int tries = 0;; tries++)
                    {
                        // Zeros are no way out here, because a coded 8x8 block must hold a level.
                        // A lone DC level of 1 stays in range even at QP 51, where it scales to
                        // 448 << 2 = 1792.
                        if (tries > 20)
                        {
                            memset(coef, 0, sizeof(coef));
                            coef[0] = 1;
                        }
                        else
                            gen(coef, 64, tries < 5 ? 30 : 1, 1);
                        int c[64] = {}, d[64];
                        for (int k = 0; k < 64; k++)
                            c[scan[k]] = coef[k];
                        for (int i = 0; i < 64; i++)
                            d[i] = scale8(c[i], qp, i / 8, i % 8);
                        if (inverse_transform(d, 8, r))
                            break;
                    }
                    // The -1 is a filler: category 5 sends no coded-block flag and so does not use
                    // the increment.
                    residual_block(5, coef, 64, -1);
                    // Flag contexts are looked up per 4x4 block, also by neighbours with the 4x4
                    // transform, so a coded 8x8 block marks all four of its entries. For block 3
                    // they are 10, 11, 14 and 15.
                    for (int k = 0; k < 4; k++)
                        cur.luma_cbf[(y8 / 4 + k / 2) * 4 + x8 / 4 + k % 2] = 1;
                }
                add_block(v, px + x8, py + y8, p8, p8stride, coded ? r : nullptr, 8);
                continue;
            }
            for (int b4 = 0; b4 < 4; b4++)
            {
                int bx = x8 / 4 + (b4 & 1), by = y8 / 4 + (b4 >> 1);
                int blkpred[16];
                const int *p = pred[0] + by * 64 + bx * 4;
                int pstride = 16;
                if (cur.kind == I4)
                {
                    int have_top = by > 0 || y > 0, have_left = bx > 0 || x > 0;
                    // An I_NxN block is predicted only now, after the blocks before it have been
                    // reconstructed; that is why pred[0] is not used for this kind.
                    pred_block(v, px + 4 * bx, py + 4 * by, 4, i4_modes[by * 4 + bx], have_top, have_left, blkpred, 4);
                    p = blkpred;
                    pstride = 4;
                }
                int r[16] = {};
                if (coded)
                {
                    int coef[16];
                    for (int tries = 0;; tries++)
                    {
                        gen(coef, 16, tries < 5 ? 20 : 1, 0);
                        if (tries > 20)
                            memset(coef, 0, sizeof(coef));
                        if (luma4_residual(coef, 0, 0, false, qp, r))
                            break;
                    }
                    int inc = cbf_luma_cond(cur, x, y, bx - 1, by) + 2 * cbf_luma_cond(cur, x, y, bx, by - 1);
                    cur.luma_cbf[by * 4 + bx] = std::any_of(coef, coef + 16, [](int l) { return l != 0; });
                    residual_block(2, coef, 16, inc);
                }
                add_block(v, px + 4 * bx, py + 4 * by, p, pstride, coded ? r : nullptr, 4);
            }
        }
    }

    void code_chroma_blocks(Mb &cur, int x, int y, int pred[3][256])
    {
        int qpc = chroma_qp[qp];
        int dcs[2][4] = {}, dcC[2][4] = {};
        if (cur.cbp_chroma)
            for (int c = 0; c < 2; c++)
            {
                for (int tries = 0;; tries++)
                {
                    gen(dcs[c], 4, tries < 5 ? 10 : 1, 0);
                    if (tries > 20)
                        memset(dcs[c], 0, sizeof(dcs[c]));
                    const int *d = dcs[c];
                    // The 2x2 transform written out, with the four levels in raster order.
                    int f[4] = { d[0] + d[1] + d[2] + d[3], d[0] - d[1] + d[2] - d[3], d[0] + d[1] - d[2] - d[3],
                                 d[0] - d[1] - d[2] + d[3] };
                    bool ok = true;
                    for (int i = 0; i < 4; i++)
                    {
                        // A sum of 10 at chroma QP 26 gives ((10 * 208) << 4) >> 5 = 1040. As for
                        // luma, the result is held to a quarter of the range to leave room for the
                        // AC levels.
                        dcC[c][i] = ((f[i] * ls4(qpc % 6, 0, 0)) << (qpc / 6)) >> 5;
                        ok &= abs(dcC[c][i]) <= RANGE / 4;
                    }
                    if (ok)
                        break;
                }
                cur.cdc_cbf[c] = std::any_of(dcs[c], dcs[c] + 4, [](int l) { return l != 0; });
                int inc = cbf_cdc_cond(cur, left(x, y), c) + 2 * cbf_cdc_cond(cur, top(x, y), c);
                residual_block(3, dcs[c], 4, inc);
            }
        // The AC blocks start only after the DC blocks of both planes, then go plane by plane. The
        // decoder expects this order, so the two loops cannot be merged.
        int res[2][4][16];
        for (int c = 0; c < 2; c++)
            for (int b = 0; b < 4; b++)
            {
                int ac[15] = {};
                int bx = b & 1, by = b >> 1;
                if (cur.cbp_chroma == 2)
                {
                    for (int tries = 0;; tries++)
                    {
                        gen(ac, 15, tries < 5 ? 20 : 1, 0);
                        if (tries > 20)
                            memset(ac, 0, sizeof(ac));
                        if (luma4_residual(ac, 1, dcC[c][b], true, qpc, res[c][b]))
                            break;
                    }
                    int inc = cbf_cac_cond(cur, x, y, c, bx - 1, by) + 2 * cbf_cac_cond(cur, x, y, c, bx, by - 1);
                    cur.cac_cbf[c][b] = std::any_of(ac, ac + 15, [](int l) { return l != 0; });
                    residual_block(4, ac, 15, inc);
                }
                else
                    luma4_residual(ac, 1, dcC[c][b], true, qpc, res[c][b]);
            }
        for (int c = 0; c < 2; c++)
            for (int b = 0; b < 4; b++)
            {
                int xo = (b & 1) * 4, yo = (b >> 1) * 4;
                add_block(rec[c + 1], 8 * x + xo, 8 * y + yo, pred[c + 1] + yo * 8 + xo, 8,
                          cur.cbp_chroma ? res[c][b] : nullptr, 4);
            }
    }

    /* -- motion: a reference index per partition (per 8x8 block of an 8x8
     * macroblock), a vector difference per (sub-)partition; the reference
     * samples are flat, so any vector predicts the same -- */

    struct Unit
    {
        // An area that shares one reference index, measured in 4x4 blocks. lists is a mask: 1 for
        // list 0, 2 for list 1, 3 for both, and 0 for a direct block, which sends nothing.
        int x4, y4, w4, h4, lists;
    };
    struct Part
    {
        // An area with a vector of its own. unit is an index into the units, from which the part
        // takes its lists.
        int x4, y4, w4, h4, unit;
    };

    /* the macroblock and 4x4 block left of or above (x4, y4) */
    const Mb *nb(const Mb &cur, int x, int y, int &x4, int &y4)
    {
        // x4 and y4 are changed to the position inside the macroblock returned, so callers must
        // use them only after this call. The result is null when the neighbour lies outside the
        // picture.
        const Mb *n = &cur;
        if (x4 < 0)
        {
            n = left(x, y);
            x4 = 3;
        }
        if (y4 < 0)
        {
            n = top(x, y);
            y4 = 3;
        }
        return n;
    }
    int ref_cond(const Mb &cur, int x, int y, int l, int x4, int y4)
    {
        const Mb *n = nb(cur, x, y, x4, y4);
        // True when the neighbour sent an index above 0. Direct blocks and skipped macroblocks
        // count as 0, because their reference is inferred and not sent.
        return n && n->kind == INTER && !n->direct[y4 * 4 + x4] && n->ref[l][y4 * 4 + x4] > 0;
    }
    int mvd_abs(const Mb &cur, int x, int y, int l, int x4, int y4, int c)
    {
        const Mb *n = nb(cur, x, y, x4, y4);
        // Blocks that sent no vector difference hold 0 in mvd, so intra, skipped and direct
        // neighbours need no special case.
        return n ? abs(n->mvd[l][y4 * 4 + x4][c]) : 0;
    }

    void code_mvd(int base, int sum, int v)
    {
        static const int inc[9] = { 0, 3, 4, 5, 6, 6, 6, 6, 6 };
        int a = abs(v);
        // The neighbours' summed magnitudes choose the first context: below 3, from 3 to 32, or
        // above 32.
        dec(base + (sum < 3 ? 0 : sum > 32 ? 2 : 1), a > 0);
        if (!a)
            return;
        // Unary up to 9, then an escape with k 3, then the sign. A difference of -2 gives 1, then
        // 1 in base + 3, 0 in base + 4 and sign 1; a 12 gives nine 1s and an escape of 3.
        int u = std::min(a, 9);
        for (int k = 1; k < u; k++)
            dec(base + inc[k], 1);
        if (u < 9)
            dec(base + inc[u], 0);
        else
            ovra_cabac_encode_ue_bypass(&cb, 3, a - 9);
        byp(v < 0);
    }

    void code_motion(Mb &cur, int x, int y, const std::vector<Unit> &units, const std::vector<Part> &parts)
    {
        // Every reference index, list 0 before list 1, precedes the first vector difference, so
        // the motion takes two passes over the lists.
        for (int l = 0; l < 2; l++)
            for (auto &u : units)
            {
                if (!((u.lists >> l) & 1))
                    continue;
                int r = rnd(num_ref[l]);
                if (num_ref[l] > 1)
                {
                    int ctx = 54 + ref_cond(cur, x, y, l, u.x4 - 1, u.y4) + 2 * ref_cond(cur, x, y, l, u.x4, u.y4 - 1);
                    /* unary, always with its terminating 0 */
                    for (int k = 0; k <= r; k++)
                        dec(k == 0 ? ctx : k == 1 ? 58 : 59, k < r);
                }
                // Stored before the next unit is coded, since that unit's context may look at
                // these blocks.
                for (int j = 0; j < u.h4; j++)
                    for (int i = 0; i < u.w4; i++)
                        cur.ref[l][(u.y4 + j) * 4 + u.x4 + i] = r;
            }
        for (int l = 0; l < 2; l++)
            for (auto &p : parts)
            {
                if (!((units[p.unit].lists >> l) & 1))
                    continue;
                int v[2];
                for (int c = 0; c < 2; c++)
                {
                    // One component in three is 0; the others are mostly up to 8 and now and then
                    // up to 99, which takes in the escape from 9 on.
                    v[c] = rnd(3) == 0 ? 0 : (rnd(8) ? rnd(9) : rnd(100)) * (rnd(2) ? 1 : -1);
                    int sum = mvd_abs(cur, x, y, l, p.x4 - 1, p.y4, c) + mvd_abs(cur, x, y, l, p.x4, p.y4 - 1, c);
                    code_mvd(c ? 47 : 40, sum, v[c]);
                }
                for (int j = 0; j < p.h4; j++)
                    for (int i = 0; i < p.w4; i++)
                        for (int c = 0; c < 2; c++)
                            cur.mvd[l][(p.y4 + j) * 4 + p.x4 + i][c] = v[c];
            }
    }

    /* the sub-partitions of an 8x8 block: 1 (8x8), 2 of 8x4, 2 of 4x8 or 4 */
    void add_sub_parts(std::vector<Part> &parts, int unit, int x4, int y4, int shape)
    {
        if (shape == 0)
            parts.push_back({ x4, y4, 2, 2, unit });
        else if (shape == 1)
            for (int k = 0; k < 2; k++)
                parts.push_back({ x4, y4 + k, 2, 1, unit });
        else if (shape == 2)
            for (int k = 0; k < 2; k++)
                parts.push_back({ x4 + k, y4, 1, 2, unit });
        else
            for (int k = 0; k < 4; k++)
                parts.push_back({ x4 + k % 2, y4 + k / 2, 1, 1, unit });
    }

    void code_mb(int x, int y)
    {
        // Draws one macroblock at random and writes its syntax in the order a decoder reads it,
        // filling cur as it goes for the contexts of later macroblocks. The same choices then
        // drive the reconstruction at the end.
        Mb &cur = mbs[y * MBW + x];
        cur = Mb();
        int pred[3][256];
        int st = spec.slice_type;
        int w = rnd(100);
        int i4_modes[16];
        int pred_mode16 = 2;
        // Cleared below when an 8x8 block is split further, because the 8x8 transform flag must
        // not be sent then.
        int t8_allowed = 1;

        /* the macroblock kind */
        if (st == 2)
            cur.kind = w < 4 ? PCM : w < 50 ? I16 : I4;
        else
            cur.kind = w < 20 ? SKIP : w < 87 ? INTER : w < 94 ? I16 : w < 99 ? I4 : PCM;

        if (st != 2)
        {
            // Neighbours that exist and are not skipped raise the context, which gives 11 to 13 in
            // P slices and 24 to 26 in B slices.
            auto cond = [](const Mb *n) { return n && n->kind != SKIP; };
            dec((st == 1 ? 24 : 11) + cond(left(x, y)) + cond(top(x, y)), cur.kind == SKIP);
        }
        if (cur.kind == SKIP)
        {
            cur.b_direct16 = st == 1;
            for (int &d : cur.direct)
                d = st == 1;
            pred_inter(x, y, pred);
            add_block(rec[0], 16 * x, 16 * y, pred[0], 16, nullptr, 16);
            for (int c = 1; c < 3; c++)
                add_block(rec[c], 8 * x, 8 * y, pred[c], 8, nullptr, 8);
            // A macroblock without a QP difference counts as one with difference 0 when the next
            // one picks its context.
            prev_dqp = 0;
            return;
        }

        int intra = cur.kind != INTER;
        if (intra)
        {
            cur.chroma_mode = rnd(3);
            // The horizontal mode needs a left neighbour and the vertical one a neighbour above;
            // DC works everywhere. The I16 mode below gets the same treatment with its own
            // numbering.
            if (cur.chroma_mode == 1 && x == 0)
                cur.chroma_mode = 0;
            if (cur.chroma_mode == 2 && y == 0)
                cur.chroma_mode = 0;
            if (cur.kind == I16)
            {
                pred_mode16 = rnd(3);
                if ((pred_mode16 == 0 && y == 0) || (pred_mode16 == 1 && x == 0))
                    pred_mode16 = 2;
                // An I16 type can express only two luma patterns, no AC blocks or all of them, so
                // nothing between 0 and 15 may be drawn.
                cur.cbp_luma = rnd(2) ? 15 : 0;
                cur.cbp_chroma = rnd(3);
            }
            if (cur.kind == PCM)
            {
                // No pattern is sent for PCM, but neighbours have to see such a macroblock as
                // fully coded.
                cur.cbp_luma = 15;
                cur.cbp_chroma = 2;
            }
            if (st == 0)
                dec(14, 1);
            else if (st == 1)
            {
                // The bins 1, 1, 1, 1, 0, 1 announce an intra type in a B slice, and only the
                // first depends on the neighbours. In a P slice a single 1 does the same.
                auto cond = [](const Mb *n) { return n && n->kind != SKIP && !n->b_direct16; };
                dec(27 + cond(left(x, y)) + cond(top(x, y)), 1);
                dec(30, 1);
                dec(31, 1);
                dec(32, 1);
                dec(32, 0);
                dec(32, 1);
            }
            code_intra_type(st == 0 ? 17 : 32, st == 2, cur, x, y, pred_mode16);

            if (cur.kind == PCM)
            {
                // The samples go into the buffer as plain bytes, luma first and then each chroma
                // plane. The flush in code_intra_type has left cb.p at the byte where they belong.
                // Values run from 1 to 254.
                for (int j = 0; j < 16; j++)
                    for (int i = 0; i < 16; i++)
                        *cb.p++ = rec[0].at(16 * x + i, 16 * y + j) = (uint8_t)(1 + rnd(254));
                for (int c = 1; c < 3; c++)
                    for (int j = 0; j < 8; j++)
                        for (int i = 0; i < 8; i++)
                            *cb.p++ = rec[c].at(8 * x + i, 8 * y + j) = (uint8_t)(1 + rnd(254));
                // The arithmetic engine starts again behind the samples, in the same buffer, while
                // the adapted context states carry on.
                ovra_cabac_encode_init(&cb, cb.p, cb.p_end);
                prev_dqp = 0;
                for (int &c : cur.luma_cbf)
                    c = 1;
                return;
            }
            if (cur.kind == I4)
            {
                /* I_NxN: 4x4 or 8x8 prediction and transform */
                cur.t8x8 = rnd(2);
                auto cond = [](const Mb *n) { return n && n->t8x8; };
                // For I_NxN the transform flag comes before the prediction modes, because it
                // decides whether 4 or 16 of them follow. Inter macroblocks send it only after the
                // coded block pattern.
                dec(399 + cond(left(x, y)) + cond(top(x, y)), cur.t8x8);
                int nblk = cur.t8x8 ? 4 : 16;
                for (int blk = 0; blk < nblk; blk++)
                {
                    int bx, by;
                    if (cur.t8x8)
                        bx = 2 * (blk & 1), by = 2 * (blk >> 1);
                    else
                        bx = (blk & 1) + ((blk >> 2) & 1) * 2, by = ((blk >> 1) & 1) + (blk >> 3) * 2;
                    int have_top = by > 0 || y > 0, have_left = bx > 0 || x > 0;
                    int mode = rnd(3);
                    if ((mode == 0 && !have_top) || (mode == 1 && !have_left))
                        mode = 2;
                    /* predicted mode: the smaller of the neighbours' (an 8x8
                     * block's mode stands in each of its 4x4 blocks), DC at
                     * the picture edges */
                    int pm;
                    if (!have_top || !have_left)
                        pm = 2;
                    else
                    {
                        // Both neighbours are known to exist here. Column 3 on the left and
                        // entries 12 to 15 above touch this macroblock; one that is not I_NxN
                        // still has its initial DC there.
                        int ma = bx > 0 ? cur.i4_mode[by * 4 + bx - 1] : left(x, y)->i4_mode[by * 4 + 3];
                        int mb = by > 0 ? cur.i4_mode[(by - 1) * 4 + bx] : top(x, y)->i4_mode[12 + bx];
                        pm = std::min(ma, mb);
                    }
                    for (int k = 0; k < (cur.t8x8 ? 4 : 1); k++)
                    {
                        cur.i4_mode[(by + k / 2) * 4 + bx + k % 2] = mode;
                        i4_modes[(by + k / 2) * 4 + bx + k % 2] = mode;
                    }
                    dec(68, mode == pm);
                    if (mode != pm)
                    {
                        // The predicted mode needs no code of its own, so modes above it move down
                        // by one and fit into 3 bits, lowest bit first. Mode 2 with pm 0 is sent
                        // as 1: bins 1, 0, 0.
                        int rem = mode < pm ? mode : mode - 1;
                        for (int k = 0; k < 3; k++)
                            dec(69, (rem >> k) & 1);
                    }
                }
            }
            code_chroma_mode(cur, x, y);
            // Only I16 has its luma predicted in one go. For I_NxN pred[0] stays unset, and
            // code_luma_blocks must not read it.
            if (cur.kind == I16)
                pred_block(rec[0], 16 * x, 16 * y, 16, pred_mode16, y > 0, x > 0, pred[0], 16);
            pred_chroma(x, y, cur.chroma_mode, pred);
        }
        else
        {
            pred_inter(x, y, pred);
            if (st == 0)
            {
                // The bins after the neighbour-dependent skip flag are 000 for 16x16, 001 for 8x8,
                // 010 for 8x16 and 011 for 16x8.
                int t = rnd(4); /* 16x16, 16x8, 8x16, 8x8 */
                dec(14, 0);
                if (t == 0 || t == 3)
                {
                    dec(15, 0);
                    dec(16, t == 3);
                }
                else
                {
                    dec(15, 1);
                    dec(17, t == 1);
                }
                std::vector<Unit> units;
                std::vector<Part> parts;
                if (t == 3)
                {
                    for (int k = 0; k < 4; k++)
                    {
                        int sub = rnd(4); /* 8x8, 8x4, 4x8, 4x4 */
                        // The sub type bins: 1 for 8x8, 00 for 8x4, 011 for 4x8 and 010 for 4x4.
                        dec(21, sub == 0);
                        if (sub)
                        {
                            dec(22, sub != 1);
                            if (sub != 1)
                                dec(23, sub == 2);
                        }
                        t8_allowed &= sub == 0;
                        units.push_back({ 2 * (k & 1), 2 * (k >> 1), 2, 2, 1 });
                        add_sub_parts(parts, k, 2 * (k & 1), 2 * (k >> 1), sub);
                    }
                }
                else
                    for (int k = 0; k < (t ? 2 : 1); k++)
                    {
                        Unit u = t == 0 ? Unit{ 0, 0, 4, 4, 1 } : t == 1 ? Unit{ 0, 2 * k, 4, 2, 1 } : Unit{ 2 * k, 0, 2, 4, 1 };
                        units.push_back(u);
                        parts.push_back({ u.x4, u.y4, u.w4, u.h4, k });
                    }
                code_motion(cur, x, y, units, parts);
            }
            else
            {
                /* B: direct, 16x16 of each list, two partitions, or 8x8 */
                static const int list_use[23][2] = {
                    { 0, 0 }, { 1, 0 }, { 2, 0 }, { 3, 0 }, { 1, 1 }, { 1, 1 }, { 2, 2 }, { 2, 2 },
                    { 1, 2 }, { 1, 2 }, { 2, 1 }, { 2, 1 }, { 1, 3 }, { 1, 3 }, { 2, 3 }, { 2, 3 },
                    { 3, 1 }, { 3, 1 }, { 3, 2 }, { 3, 2 }, { 3, 3 }, { 3, 3 }, { 0, 0 },
                };
                // t follows the numbering of B macroblock types: 0 is direct, 1 to 3 are 16x16
                // from list 0, list 1 or both, 4 to 21 have two partitions, and 22 is 8x8.
                int t = rnd(23);
                auto cond = [](const Mb *n) { return n && n->kind != SKIP && !n->b_direct16; };
                dec(27 + cond(left(x, y)) + cond(top(x, y)), t != 0);
                if (t == 0)
                    cur.b_direct16 = 1;
                else if (t <= 2)
                {
                    dec(30, 0);
                    dec(32, t == 2);
                }
                else
                {
                    // bits holds the next four bins, highest first. Type 5 gives 2, or 0010; type
                    // 15 gives 19 >> 1 = 9, or 1001, and one more bin of 1. The value 13 does not
                    // occur here, as it belongs to the intra prefix.
                    int bits;
                    dec(30, 1);
                    if (t <= 10)
                        bits = t - 3;
                    else if (t == 11)
                        bits = 14;
                    else if (t == 22)
                        bits = 15;
                    else
                        bits = (t + 4) >> 1;
                    dec(31, (bits >> 3) & 1);
                    dec(32, (bits >> 2) & 1);
                    dec(32, (bits >> 1) & 1);
                    dec(32, bits & 1);
                    if (t >= 12 && t <= 21)
                        dec(32, (t + 4) & 1);
                }
                std::vector<Unit> units;
                std::vector<Part> parts;
                // Direct mode leaves units and parts empty, so code_motion writes nothing; the
                // marks keep these blocks from counting in later reference contexts.
                if (t == 0)
                    for (int &d : cur.direct)
                        d = 1;
                else if (t == 22)
                {
                    /* lists and shape (8x8, 8x4, 4x8, 4x4) of each sub type; 0 is direct */
                    static const int sub_lists[13] = { 0, 1, 2, 3, 1, 1, 2, 2, 3, 3, 1, 2, 3 };
                    static const int sub_shape[13] = { 0, 0, 0, 0, 1, 2, 1, 2, 1, 2, 3, 3, 3 };
                    for (int k = 0; k < 4; k++)
                    {
                        // Sub type 0 is the bin 0. Types 1 and 2 are 10 and a bit, 3 to 6 are 110
                        // and two bits, 7 to 10 are 1110 and two bits, and 11 and 12 are 1111 and
                        // a bit. Type 5 gives 11010.
                        int s = rnd(13);
                        dec(36, s != 0);
                        if (s)
                        {
                            dec(37, s >= 3);
                            if (s < 3)
                                dec(39, s == 2);
                            else
                            {
                                int big = s >= 7;
                                dec(38, big);
                                if (big && s >= 11)
                                {
                                    dec(39, 1);
                                    dec(39, s == 12);
                                }
                                else
                                {
                                    int v = big ? s - 7 : s - 3;
                                    if (big)
                                        dec(39, 0);
                                    dec(39, v >> 1);
                                    dec(39, v & 1);
                                }
                            }
                        }
                        int x4 = 2 * (k & 1), y4 = 2 * (k >> 1);
                        // A direct block also enters the list, with no lists set, so that unit k
                        // stays the 8x8 block k that the parts refer to.
                        units.push_back({ x4, y4, 2, 2, sub_lists[s] });
                        if (s)
                            add_sub_parts(parts, k, x4, y4, sub_shape[s]);
                        else
                            for (int j = 0; j < 2; j++)
                                for (int i = 0; i < 2; i++)
                                    cur.direct[(y4 + j) * 4 + x4 + i] = 1;
                        // Direct blocks have shape 0 and leave the 8x8 transform allowed. That
                        // agrees with the sequence parameter set, which turns on
                        // direct_8x8_inference.
                        t8_allowed &= sub_shape[s] == 0;
                    }
                }
                else
                    for (int k = 0; k < (t <= 3 ? 1 : 2); k++)
                    {
                        int lists = list_use[t][k];
                        // From type 4 on, even types split into an upper and a lower half and odd
                        // ones into left and right. Type 12 is split into halves one above the
                        // other, the first from list 0 and the second from both lists.
                        Unit u = t <= 3 ? Unit{ 0, 0, 4, 4, lists } : t % 2 == 0 ? Unit{ 0, 2 * k, 4, 2, lists }
                                                                                  : Unit{ 2 * k, 0, 2, 4, lists };
                        units.push_back(u);
                        parts.push_back({ u.x4, u.y4, u.w4, u.h4, k });
                    }
                code_motion(cur, x, y, units, parts);
            }
        }

        // I16 has sent both patterns as part of its type. Skipped and PCM macroblocks have already
        // returned, so the kinds left here are inter and I_NxN.
        if (cur.kind != I16)
        {
            cur.cbp_luma = rnd(16);
            cur.cbp_chroma = rnd(3);
            code_cbp(cur, x, y);
        }
        // The flag is sent only if there are luma levels for it to apply to; otherwise t8x8 stays
        // 0, which is also what neighbours then see.
        if (cur.kind == INTER && cur.cbp_luma && t8_allowed)
        {
            cur.t8x8 = rnd(2);
            auto cond = [](const Mb *n) { return n && n->t8x8; };
            dec(399 + cond(left(x, y)) + cond(top(x, y)), cur.t8x8);
        }
        // Without a residual there is no QP difference to send. I16 sends one in any case, because
        // its DC block is there whatever the patterns say.
        if (cur.cbp_luma || cur.cbp_chroma || cur.kind == I16)
        {
            int dqp = rnd(3) ? 0 : rnd(5) - 2;
            // Clips the new QP, not the difference, so the running QP stays in 10 to 51: at QP 51
            // a draw of 2 becomes 0.
            dqp = ovra_clip3(qp + dqp, 10, 51) - qp;
            code_mb_qp_delta(dqp);
            qp += dqp;
            prev_dqp = dqp != 0;
        }
        else
            prev_dqp = 0;
        // The residual is scaled with the QP that has just been updated, so these calls have to
        // follow the QP difference. Luma precedes chroma, as in the stream.
        code_luma_blocks(cur, x, y, pred, i4_modes);
        code_chroma_blocks(cur, x, y, pred);
    }

    // Writes the slice header as plain bits, then the macroblocks with the arithmetic coder into
    // the same buffer. b_idr and ref_idc must agree with the NAL header that the caller adds,
    // since the header fields present depend on them.
    std::vector<uint8_t> code(int frame_num, int poc, int b_idr, int ref_idc)
    {
        Bits b;
        b.ue(0);                                   /* first_mb_in_slice */
        b.ue(spec.slice_type);
        b.ue(0);                                   /* pps */
        // frame_num and the picture order count below take 8 bits each because the sequence
        // parameter set announces those lengths; the three have to change together.
        b.u(8, frame_num);
        b.u(1, spec.field);
        if (spec.field)
            b.u(1, parity);
        if (b_idr)
            b.ue(0);
        b.u(8, poc & 255);
        if (spec.slice_type == 1)
            b.u(1, 1);                             /* spatial direct */
        if (spec.slice_type != 2)
        {
            b.u(1, 1);                             /* override the active references */
            // The picture parameter set gives one active reference per list, so the 3 or 6 used
            // here have to be announced in each P and B slice.
            b.ue(num_ref[0] - 1);
            if (spec.slice_type == 1)
                b.ue(num_ref[1] - 1);
            b.u(1, 0);                             /* no reordering */
            if (spec.slice_type == 1)
                b.u(1, 0);
        }
        if (ref_idc)
        {
            if (b_idr)
                b.u(2, 0);
            else
                b.u(1, 0);
        }
        if (spec.slice_type != 2)
            b.ue(spec.idc);
        // Sent relative to 26, the initial QP of the picture parameter set: a slice QP of 33 goes
        // out as 7.
        b.se(spec.qp - 26);
        b.ue(1);                                   /* no deblocking */
        // Arithmetic-coded data starts on a byte boundary, after alignment bits of 1. The flush
        // brings b.bs.p up to date, and the coder takes over from there.
        ovra_bs_align_1(&b.bs);
        ovra_bs_flush(&b.bs);

        // The states depend on the QP of the slice header. Later QP differences change the scaling
        // but do not set the contexts up again.
        ovra_cabac_context_init(&cb, spec.slice_type, spec.qp, spec.idc);
        ovra_cabac_encode_init(&cb, b.bs.p, b.buf.data() + b.buf.size());
        for (int y = 0; y < mbh; y++)
            for (int x = 0; x < MBW; x++)
            {
                code_mb(x, y);
                // An end-of-slice bin follows each macroblock: a 0 as long as more come, and a 1,
                // coded by the flush, after the last.
                if (y == mbh - 1 && x == MBW - 1)
                    ovra_cabac_encode_flush(h, &cb);
                else
                    ovra_cabac_encode_terminate(&cb);
            }
        return std::vector<uint8_t>(b.buf.data(), cb.p);
    }
};

/* ---- decoding --------------------------------------------------------------- */

std::vector<std::string> *g_log;
void log_sink(void *, int level, const char *fmt, va_list vl)
{
    // libavutil numbers its levels upward from the most severe, so a level above AV_LOG_ERROR is a
    // warning or mere information.
    if (level > AV_LOG_ERROR || !g_log)
        return;
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, vl);
    g_log->push_back(buf);
}

// Decodes one packet per picture with a fresh decoder and returns the frames in output order. Log
// messages, frame error flags and refused packets all end up in errors, so an empty list means
// that no complaint was seen.
std::vector<Frame> decode(const std::vector<std::vector<uint8_t>> &packets, std::vector<std::string> *errors)
{
    std::vector<Frame> out;
    g_log = errors;
    av_log_set_callback(log_sink);
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    // With one thread the decoder works inside the calls made here, so log_sink appends to the
    // list without a lock.
    ctx->thread_count = 1;
    // Asks for strict checks and for a stop at the first error, where the decoder might otherwise
    // carry on with damaged data.
    ctx->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
    EXPECT_EQ(avcodec_open2(ctx, codec, NULL), 0);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    auto drain = [&]() {
        while (avcodec_receive_frame(ctx, frame) == 0)
        {
            Frame f(frame->width, frame->height);
            for (int c = 0; c < 3; c++)
            {
                int w = c ? f.w / 2 : f.w, hh = c ? f.h / 2 : f.h;
                // Copied line by line, because the decoder's lines may be longer than the picture
                // is wide.
                for (int y = 0; y < hh; y++)
                    memcpy(f.p[c].data() + y * w, frame->data[c] + y * frame->linesize[c], w);
            }
            if (frame->decode_error_flags)
                errors->push_back("decode_error_flags " + std::to_string(frame->decode_error_flags));
            out.push_back(std::move(f));
            av_frame_unref(frame);
        }
    };
    int64_t pts = 0;
    for (auto &p : packets)
    {
        // The payload is copied into memory from av_new_packet, which adds the padding that the
        // decoder's bit reader needs beyond the data.
        av_new_packet(pkt, (int)p.size());
        memcpy(pkt->data, p.data(), p.size());
        pkt->pts = pts++;
        if (avcodec_send_packet(ctx, pkt) < 0)
            errors->push_back("send_packet failed at packet " + std::to_string(pts - 1));
        av_packet_unref(pkt);
        drain();
    }
    // A null packet tells the decoder that the stream has ended, and the drain after it collects
    // the pictures still held back for reordering.
    avcodec_send_packet(ctx, NULL);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    // The default callback goes back in before g_log is cleared, so no message reaches a list that
    // the caller may have destroyed.
    av_log_set_callback(av_log_default_callback);
    g_log = nullptr;
    return out;
}

/* ---- the test ------------------------------------------------------------- */

TEST(CabacDecoderOracle, ContextTablesDecodeEverywhere)
{
    // Walks the diagonals in alternating direction, starting at the top on odd ones and at the
    // bottom on even ones, and leaves out what falls outside the block. The first entries are 0,
    // 1, 8, 16, 9, 2.
    for (int d = 0, k = 0; d < 15; d++)
        for (int i = 0; i <= d; i++)
        {
            int x = d % 2 ? d - i : i, y = d - x;
            if (x < 8 && y < 8)
                zigzag8[k++] = 8 * y + x;
        }

    std::mt19937 rng(2024);
    struct Free
    {
        void operator()(ovra_encoder_t *h) const { free(h); }
    };
    // A zeroed context for the flush calls, shared by all the slices of the test.
    std::unique_ptr<ovra_encoder_t, Free> hctx((ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t)));
    ovra_encoder_t *h = hctx.get();

    // packets and expect describe the three reference pictures. tests, test_expect and what grow
    // in step, with one entry for each picture under test.
    std::vector<std::vector<uint8_t>> packets;
    std::vector<Frame> expect, test_expect;
    std::vector<std::vector<uint8_t>> tests;
    std::vector<std::string> what;

    /* parameter sets: High profile, PAFF allowed, 8x8 transform */
    {
        std::vector<uint8_t> ps;
        Bits s;
        s.u(8, 100);
        s.u(8, 0);
        s.u(8, 40);
        s.ue(0);
        s.ue(1);           /* 4:2:0 */
        s.ue(0);
        s.ue(0);
        s.u(1, 0);
        // No scaling matrices, here or in the picture parameter set. The flat factor of 16 in ls4
        // and ls8 depends on that.
        s.u(1, 0);
        s.ue(4);           /* 8-bit frame_num */
        s.ue(0);           /* poc type 0 */
        s.ue(4);           /* 8-bit poc lsb */
        s.ue(3);           /* reference frames */
        s.u(1, 0);
        s.ue(MBW - 1);
        s.ue(H / 32 - 1);  /* map units are macroblock pairs */
        s.u(1, 0);         /* frame_mbs_only_flag */
        s.u(1, 0);         /* no MBAFF */
        s.u(1, 1);         /* direct_8x8_inference */
        s.u(1, 0);
        s.u(1, 0);         /* no VUI */
        put_nal(ps, 3, 7, s.trailing());
        Bits p;
        p.ue(0);
        p.ue(0);
        p.u(1, 1);         /* CABAC */
        p.u(1, 0);
        p.ue(0);
        p.ue(0);
        p.ue(0);
        p.u(1, 0);
        p.u(2, 0);
        p.se(0);
        p.se(0);
        p.se(0);
        // Because of this flag each slice header carries a deblocking choice, and the slices send
        // 1 to turn the filter off. Filtered samples would not equal the reconstruction, which has
        // no such filter.
        p.u(1, 1);         /* deblocking control present */
        p.u(1, 0);
        p.u(1, 0);
        p.u(1, 1);         /* transform_8x8_mode_flag */
        p.u(1, 0);
        p.se(0);
        put_nal(ps, 3, 8, p.trailing());

        /* the reference: an IDR picture of flat I_PCM macroblocks, then two
         * skipped P pictures with the same samples */
        Frame ref(W, H), scratch(W, H);
        PictureSpec idr = { 2, 0, 0, 26 };
        {
            SliceCoder c(rng, idr, 0, scratch, ref, h);
            // The same header that code() would write for this spec as an IDR reference picture
            // with frame_num and order count 0.
            Bits b;
            b.ue(0);
            b.ue(2);
            b.ue(0);
            b.u(8, 0);
            b.u(1, 0);
            b.ue(0);
            b.u(8, 0);
            b.u(2, 0);
            b.se(0);
            b.ue(1);
            ovra_bs_align_1(&b.bs);
            ovra_bs_flush(&b.bs);
            ovra_cabac_context_init(&c.cb, 2, 26, 0);
            ovra_cabac_encode_init(&c.cb, b.bs.p, b.buf.data() + b.buf.size());
            for (int y = 0; y < H / 16; y++)
                for (int x = 0; x < MBW; x++)
                {
                    Mb &m = c.mbs[y * MBW + x];
                    m = Mb();
                    m.kind = PCM;
                    auto cond = [](const Mb *n) { return n && n->kind != I4; };
                    // The PCM type as in code_intra_type: a 1 in the context chosen by the
                    // neighbours, then the flush for the terminating bin. PCM neighbours count, so
                    // the context reaches 5 away from the edges.
                    c.dec(3 + cond(c.left(x, y)) + cond(c.top(x, y)), 1);
                    ovra_cabac_encode_flush(h, &c.cb);
                    for (int j = 0; j < 16; j++)
                        for (int i = 0; i < 16; i++)
                            *c.cb.p++ = c.rec[0].at(16 * x + i, 16 * y + j) = 128;
                    for (int pl = 1; pl < 3; pl++)
                        for (int j = 0; j < 8; j++)
                            for (int i = 0; i < 8; i++)
                                *c.cb.p++ = c.rec[pl].at(8 * x + i, 8 * y + j) = 128;
                    // Restarts the engine behind the samples, since the end-of-slice bin comes
                    // after them.
                    ovra_cabac_encode_init(&c.cb, c.cb.p, c.cb.p_end);
                    if (y == H / 16 - 1 && x == MBW - 1)
                        ovra_cabac_encode_flush(h, &c.cb);
                    else
                        ovra_cabac_encode_terminate(&c.cb);
                }
            put_nal(ps, 3, 5, std::vector<uint8_t>(b.buf.data(), c.cb.p));
        }
        packets.push_back(ps);
        expect.push_back(ref);

        // frame_num is n and the order count 2 * n. With ref_idc 2 both pictures stay available,
        // so together with the IDR picture they fill the three reference frames that the sequence
        // allows.
        for (int n = 1; n <= 2; n++)
        {
            std::vector<uint8_t> pk;
            Bits b;
            b.ue(0);
            b.ue(0);
            b.ue(0);
            b.u(8, n);
            b.u(1, 0);
            b.u(8, 2 * n);
            b.u(1, 0);
            b.u(1, 0);
            b.u(1, 0);
            b.ue(0);
            b.se(0);
            b.ue(1);
            ovra_bs_align_1(&b.bs);
            ovra_bs_flush(&b.bs);
            ovra_cabac_t cb;
            ovra_cabac_context_init(&cb, 0, 26, 0);
            ovra_cabac_encode_init(&cb, b.bs.p, b.buf.data() + b.buf.size());
            // Each of the 110 macroblocks takes two bins, the skip flag and the end-of-slice bin.
            // No QP, type or residual is sent.
            for (int i = 0; i < MBW * H / 16; i++)
            {
                /* every neighbour is skipped: mb_skip_flag in context 11 */
                ovra_cabac_encode_decision(&cb, 11, 1);
                if (i == MBW * H / 16 - 1)
                    ovra_cabac_encode_flush(h, &cb);
                else
                    ovra_cabac_encode_terminate(&cb);
            }
            put_nal(pk, 2, 1, std::vector<uint8_t>(b.buf.data(), cb.p));
            packets.push_back(pk);
            expect.push_back(ref);
        }

        /* the pictures under test, each decoded on its own after the
         * references: all follow them in display order */
        const int poc = 6;
        std::vector<PictureSpec> specs;
        std::vector<int> qps = { 12, 20, 26, 33, 38, 45, 51 };
        for (int qp : qps)
        {
            for (int idc = 0; idc < 3; idc++)
            {
                specs.push_back({ 0, 0, idc, qp });
                specs.push_back({ 0, 1, idc, qp });
                specs.push_back({ 1, 0, idc, qp });
            }
            specs.push_back({ 2, 0, 0, qp });
            specs.push_back({ 2, 1, 0, qp });
        }
        int n_spec = 0;
        for (auto &sp : specs)
        {
            Frame out(W, H);
            std::vector<uint8_t> pk;
            // A generator for each picture, so its content does not depend on how much the
            // pictures before it have drawn.
            std::mt19937 prng(1000 + n_spec++);
            // A field picture takes two slices, top field first, which go into one packet and come
            // out as a single frame. Neither is a reference (ref_idc 0), so the second field still
            // predicts only from the flat pictures.
            for (int par = 0; par <= sp.field; par++)
            {
                SliceCoder c(prng, sp, par, ref, out, h);
                put_nal(pk, 0, 1, c.code(3, poc + par, 0, 0));
            }
            tests.push_back(pk);
            test_expect.push_back(out);
            what.push_back(describe(sp));
        }
    }

    /* each picture under test is decoded after the references on its own,
     * so that a failure names the picture */
    for (size_t t = 0; t < tests.size(); t++)
    {
        SCOPED_TRACE(what[t]);
        // Copied for each test because a new decoder has to see the parameter sets and references
        // again.
        std::vector<std::vector<uint8_t>> stream = packets;
        stream.push_back(tests[t]);
        std::vector<std::string> errors;
        std::vector<Frame> got = decode(stream, &errors);
        if (!errors.empty())
        {
            ADD_FAILURE() << "decoder: " << errors[0];
            continue;
        }
        // A lost or an extra picture would shift the comparison below, so the count has to match
        // first.
        if (got.size() != expect.size() + 1)
        {
            ADD_FAILURE() << got.size() << " pictures decoded";
            continue;
        }
        // The references are compared as well, which tells a wrong reference from a fault in the
        // picture under test.
        for (size_t i = 0; i < got.size(); i++)
        {
            const Frame &want = i < expect.size() ? expect[i] : test_expect[t];
            for (int c = 0; c < 3; c++)
            {
                int w = c ? W / 2 : W;
                for (size_t k = 0; k < got[i].p[c].size(); k++)
                    if (got[i].p[c][k] != want.p[c][k])
                    {
                        // The macroblock is counted on the frame's grid. In a field picture
                        // neighbouring lines belong to different fields, so there it does not name
                        // the macroblock within the field.
                        int px = (int)(k % w), py = (int)(k / w), s = c ? 8 : 16;
                        ADD_FAILURE() << "picture " << i << " plane " << c << " differs first at (" << px << ", " << py
                                      << "), macroblock (" << px / s << ", " << py / s << "): got "
                                      << (int)got[i].p[c][k] << ", expected " << (int)want.p[c][k];
                        break;
                    }
            }
        }
    }
}

}

#endif
