/* rdo.cpp: rate-distortion costs of whole macroblocks, partitions, intra blocks and chroma modes. */
#include "common/common.h"
#include "common/rectangle.h"
#include "encoder/bitcount.h"
#include "encoder/macroblock.h"
#include "encoder/mb_syntax.h"
#include "encoder/rdo.h"

namespace {

/* Column and row of luma 4x4 block i (block order), in 4x4 units. */
const uint8_t block_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
// Entry i >> 2 of either table lies in 8x8 block i >> 2, as blocks are numbered inside each 8x8
// first. Block 6 has column 2 and row 1, so its top left luma sample is (8, 4).
const uint8_t block_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

/* A block of zero samples, read with stride 0. */
OVRA_ALIGNED_16(const uint8_t zero_row[16]) = {0};

using ovra_mb_syntax::pred4x4_code;

/* The predicted 4x4/8x8 mode of the block whose first 4x4 block is idx. */
inline int predicted_mode(ovra_encoder_t *h, int idx)
{
    const int8_t *modes = h->mb.cache.intra4x4_pred_mode;
    const int pos = OVRA_CACHE_INDEX[idx];
    // The smaller of the left and upper mode codes is the prediction. One negative code is enough
    // to make the minimum negative, and the result then falls back to DC. The modes of earlier
    // blocks must therefore be in the cache before a later block is priced.
    const int m = OVRA_MIN(pred4x4_code(modes[pos - 1]), pred4x4_code(modes[pos - OVRA_CACHE_STRIDE]));
    return m < 0 ? PRED_4x4_DC : m;
}

/* lambda2 (8.8) times a count of 1/256 bits, rounded to 1/256 distortion
 * units; lambda2 times whole bits in the same units. */
inline uint64_t f8_bits_term(int i_lambda2, int i_f8_bits)
{
    // Both factors are widened before the multiplication. With lambda2 = 256 (1.0) and 512 (two
    // bits), the result is (131072 + 128) >> 8 = 512, the same as bits_term gives for two whole
    // bits.
    return ((uint64_t)i_lambda2 * (uint64_t)i_f8_bits + 128) >> 8;
}
inline uint64_t bits_term(int i_lambda2, int i_bits) { return (uint64_t)i_lambda2 * (uint64_t)i_bits; }

// Returned by reference so that callers can both clear the counter before a trial and read it
// afterwards.
inline int &cavlc_count(ovra_encoder_t *h) { return h->out.bit_writer.i_bits_encoded; }

/* A CABAC count on a copy of the coder's counter and states. */
struct cabac_count
{
    ovra_cabac_t cb;
    // Counting on a copy leaves h->cabac as it was, so each candidate is priced from the same
    // starting states.
    explicit cabac_count(ovra_encoder_t *h) { ovra_cabac_copy_counter(h, &cb, &h->cabac); }
    int bits() const { return cb.f8_bits_encoded; }
};

/* Luma SSD and chroma SSD combined with the macroblock's chroma weight. */
inline int64_t weighted_distortion(ovra_encoder_t *h, int64_t i_luma, int64_t i_chroma)
{
    // The weight is 8.8 fixed point and 128 rounds it: a weight of 320 turns a chroma SSD of 100
    // into 125.
    return i_luma + ((h->mb.i_chroma_ssd_weight * i_chroma + 128) >> 8);
}

/* The bits of a CAVLC 4x4 luma or chroma AC block at idx: its residual
 * (the coefficient count goes into the non-zero cache, as the writer leaves
 * it) or the empty coeff_token of its nC class. */
int cavlc_block_bits(ovra_encoder_t *h, int i_cat, int idx, const int16_t *l)
{
    uint8_t *nnz = &h->mb.cache.non_zero_count[OVRA_CACHE_INDEX[idx]];
    // The class is taken before the block's own cache entry is overwritten below.
    const int i_class = ovra_cavlc_nc_class(h, idx);
    // On entry the cache entry only tells whether the block has coefficients. An empty block
    // returns its size directly, without going through the counter difference.
    if (!*nnz)
        return ovra_cavlc_size_empty(i_class);
    // Taking the difference lets a caller run this with bits already in the counter.
    const int i_before = cavlc_count(h);
    *nnz = (uint8_t)ovra_cavlc_size_residual(h, i_cat, l, i_class);
    return cavlc_count(h) - i_before;
}

} // namespace

// Returns the SSD of a block at sample offset (x, y) of plane p. For luma with psy-rd on, it adds
// a penalty for the change in texture energy between source and reconstruction, so a blurred block
// costs more than its SSD alone. The reconstruction must already be in p_rec.
int rd_ssd_plane_psy(ovra_encoder_t *h, int i_pixel, int p, int x, int y)
{
    ovra_mb_t *mb = &h->mb;
    const uint8_t *fenc = mb->p_enc[p] + x + y * OVRA_MB_ENC_STRIDE;
    const uint8_t *fdec = mb->p_rec[p] + x + y * OVRA_MB_REC_STRIDE;
    const int i_ssd = h->pixel.ssd[i_pixel](fenc, OVRA_MB_ENC_STRIDE, fdec, OVRA_MB_REC_STRIDE);
    if (p || !mb->i_psy_rd)
        return i_ssd;

    int i_delta;
    if (i_pixel <= PIXEL_8x8)
    {
        // Slots 0, 1-2, 3-4 and 5-8 hold the 16x16, 16x8, 8x16 and 8x8 blocks. The 8x8 block at
        // (8, 8) gets 5 + 1 + 2 = 8.
        const int slot = i_pixel == PIXEL_16x16 ? 0
                         : i_pixel == PIXEL_16x8 ? 1 + (y >> 3)
                         : i_pixel == PIXEL_8x16 ? 3 + (x >> 3)
                                                 : 5 + (x >> 3) + (y >> 2);
        // Entries are stored plus one, so that 0 can mean "not computed yet" even when the energy
        // is 0. The slot depends only on shape and position, so the cache has to be zeroed
        // whenever the source macroblock changes.
        uint64_t src = mb->src_hadamard_cache[slot];
        if (src)
            src--;
        else
        {
            src = h->pixel.hadamard_ac[i_pixel](fenc, OVRA_MB_ENC_STRIDE);
            mb->src_hadamard_cache[slot] = src + 1;
        }
        const uint64_t rec = h->pixel.hadamard_ac[i_pixel](fdec, OVRA_MB_REC_STRIDE);
        // The two 32-bit halves of the packed result are separate sums. They are compared one by
        // one, so that a gain in one can't cancel a loss in the other; differences of 40 and 10
        // give (40 + 10) >> 1 = 25.
        const int d4 = abs((int32_t)(uint32_t)rec - (int32_t)(uint32_t)src);
        const int d8 = abs((int32_t)(uint32_t)(rec >> 32) - (int32_t)(uint32_t)(src >> 32));
        i_delta = (d4 + d8) >> 1;
    }
    else
    {
        // SAD against zeros is the plain sum of the samples, so subtracting half of it reduces the
        // share of brightness in the SATD and leaves mainly texture.
        auto energy = [&](const uint8_t *pix, int i_stride) {
            return h->pixel.satd[i_pixel](pix, i_stride, zero_row, 0) -
                   (h->pixel.sad[i_pixel](pix, i_stride, zero_row, 0) >> 1);
        };
        // Slots 0-7 hold 8x4, 8-15 hold 4x8 and 16-31 hold 4x4 blocks. The 4x4 block at (12, 8)
        // gets 16 + 3 + 8 = 27. Entries are stored plus one here too.
        const int slot = i_pixel == PIXEL_8x4 ? (x >> 3) + (y >> 1)
                         : i_pixel == PIXEL_4x8 ? 8 + (x >> 2) + (y >> 1)
                                                : 16 + (x >> 2) + y;
        int src = mb->src_satd_cache[slot];
        if (src)
            src--;
        else
        {
            src = energy(fenc, OVRA_MB_ENC_STRIDE);
            mb->src_satd_cache[slot] = src + 1;
        }
        i_delta = abs(energy(fdec, OVRA_MB_REC_STRIDE) - src);
    }
    /* lambda (up to 91) times strength (up to 2560, 8.8) times an energy
     * difference passes 2^31 at differences of 9219: the product is taken
     * in 64 bits */
    return i_ssd + (int)(((int64_t)mb->i_psy_rd_lambda * mb->i_psy_rd * i_delta + 128) >> 8);
}

// Encodes the macroblock with its current type and returns distortion plus rate in whole
// distortion units, not the 1/256 units of the block functions below.
int rd_cost_mb(ovra_encoder_t *h, int i_lambda2)
{
    ovra_mb_t *mb = &h->mb;
    // Encoding may change the type and transform size, so both are kept here and put back once the
    // bits are counted.
    const int i_type = mb->i_type;
    const int b_transform_8x8 = mb->b_transform_8x8;

    ovra_mb_encode(h);

    const int64_t i_chroma = h->pixel.ssd[PIXEL_8x8](mb->p_enc[1], OVRA_MB_ENC_STRIDE, mb->p_rec[1], OVRA_MB_REC_STRIDE) +
                             h->pixel.ssd[PIXEL_8x8](mb->p_enc[2], OVRA_MB_ENC_STRIDE, mb->p_rec[2], OVRA_MB_REC_STRIDE);
    const int64_t i_luma = rd_ssd_plane_psy(h, PIXEL_16x16, 0, 0, 0);

    uint64_t i_bits;
    // Tests the type as encoding left it: a macroblock that ended up as skip is charged one bit.
    if (OVRA_MB_IS_SKIP(mb->i_type))
        i_bits = ((uint64_t)i_lambda2 + 128) >> 8;
    else if (h->param.b_cabac)
    {
        cabac_count c(h);
        ovra_cabac_size_mb(h, &c.cb);
        // Bits in 1/256 times an 8.8 lambda2 carry 16 fractional bits, hence the shift by 16 with
        // 32768 for rounding.
        i_bits = ((uint64_t)c.bits() * (uint64_t)i_lambda2 + 32768) >> 16;
    }
    else
    {
        /* lambda2 reaches 1887436 at QP 51: the product of a macroblock of
         * more than 1137 bits does not fit 32 bits */
        ovra_cavlc_size_mb(h);
        i_bits = ((uint64_t)i_lambda2 * (uint64_t)cavlc_count(h) + 128) >> 8;
    }

    mb->i_type = i_type;
    mb->b_transform_8x8 = b_transform_8x8;
    const int64_t i_cost = weighted_distortion(h, i_luma, i_chroma) + (int64_t)i_bits;
    // The sum is formed in 64 bits and saturated, so a huge cost stays the worst choice instead of
    // turning negative.
    return (int)OVRA_MIN(i_cost, (int64_t)INT32_MAX);
}

// Prices one inter partition whose first 4x4 block is i4. The 16x16 case returns whole distortion
// units and the other shapes 1/256 units, so costs of the two kinds can't be compared directly.
uint64_t ovra_rd_cost_part(ovra_encoder_t *h, int i_lambda2, int i4, int i_pixel)
{
    ovra_mb_t *mb = &h->mb;
    if (i_pixel == PIXEL_16x16)
        return (uint64_t)rd_cost_mb(h, i_lambda2);

    if (i_pixel > PIXEL_8x8)
    {
        /* a sub-partition of the 8x8 that holds i4: luma only */
        const int i_second = i_pixel == PIXEL_8x4 ? i4 + 1 : i_pixel == PIXEL_4x8 ? i4 + 2 : -1;
        // Both halves of an 8x4 or 4x8 are reconstructed before the SSD below, which covers the
        // whole shape.
        ovra_mb_encode_p4x4(h, i4);
        if (i_second >= 0)
            ovra_mb_encode_p4x4(h, i_second);
        const uint64_t i_ssd = (uint64_t)rd_ssd_plane_psy(h, i_pixel, 0, 4 * block_x[i4], 4 * block_y[i4]);

        uint64_t i_bits;
        if (h->param.b_cabac)
        {
            const int w = i_pixel == PIXEL_8x4 ? 2 : 1, hh = i_pixel == PIXEL_4x8 ? 2 : 1;
            cabac_count c(h);
            ovra_cabac_size_cbf_residual(h, &c.cb, BLOCK_LUMA_4x4, i4, h->residual.block4x4[i4], 0);
            const int mvd = ovra_cabac_size_mvd(h, &c.cb, 0, i4, w);
            // The difference goes into the real cache, not the copied coder, and fills every 4x4
            // block of the shape, since CABAC picks contexts for later vectors from their
            // neighbours' values.
            ovra_fill_rectangle(mb->cache.mvd[0][OVRA_CACHE_INDEX[i4]], w, hh, 2, (uint32_t)mvd);
            if (i_second >= 0)
                ovra_cabac_size_cbf_residual(h, &c.cb, BLOCK_LUMA_4x4, i_second, h->residual.block4x4[i_second], 0);
            i_bits = f8_bits_term(i_lambda2, c.bits());
        }
        else
        {
            // The vector bits are read below as an absolute count, so the counter must start at
            // zero.
            cavlc_count(h) = 0;
            ovra_cavlc_size_mvd(h, 0, i4, i_pixel == PIXEL_8x4 ? 2 : 1);
            int i_count = cavlc_count(h);
            // The first block goes first because its stored coefficient count can enter the nC
            // class of the second.
            i_count += cavlc_block_bits(h, BLOCK_LUMA_4x4, i4, h->residual.block4x4[i4]);
            if (i_second >= 0)
                i_count += cavlc_block_bits(h, BLOCK_LUMA_4x4, i_second, h->residual.block4x4[i_second]);
            i_bits = bits_term(i_lambda2, i_count);
        }
        // SSD is scaled by 256 to match the rate: SSD 100 with two bits at lambda2 256 gives 25600
        // + 512 = 26112.
        return (i_ssd << 8) + i_bits;
    }

    /* 16x8, 8x16 or 8x8: luma and chroma of its 8x8 blocks */
    const int i8 = i4 >> 2;
    // Cleared so that bits left by an earlier trial don't enter this one's count.
    mb->i_cbp_luma = 0;
    ovra_mb_encode_p8x8(h, i8);
    // The second 8x8 is to the right (+1) or below (+2). A 16x8 with i4 = 8 has i8 = 2 and covers
    // blocks 2 and 3.
    if (i_pixel == PIXEL_16x8)
        ovra_mb_encode_p8x8(h, i8 + 1);
    else if (i_pixel == PIXEL_8x16)
        ovra_mb_encode_p8x8(h, i8 + 2);

    const int cx = 4 * (i8 & 1), cy = 4 * (i8 >> 1);
    // Chroma is half as wide and high as luma, and i_pixel + 3 selects that half-size shape. This
    // relies on the order of the PIXEL_ constants.
    const int64_t i_chroma =
        h->pixel.ssd[i_pixel + 3](mb->p_enc[1] + cx + cy * OVRA_MB_ENC_STRIDE, OVRA_MB_ENC_STRIDE,
                                  mb->p_rec[1] + cx + cy * OVRA_MB_REC_STRIDE, OVRA_MB_REC_STRIDE) +
        h->pixel.ssd[i_pixel + 3](mb->p_enc[2] + cx + cy * OVRA_MB_ENC_STRIDE, OVRA_MB_ENC_STRIDE,
                                  mb->p_rec[2] + cx + cy * OVRA_MB_REC_STRIDE, OVRA_MB_REC_STRIDE);
    const int64_t i_luma = rd_ssd_plane_psy(h, i_pixel, 0, 8 * (i8 & 1), 8 * (i8 >> 1));

    uint64_t i_bits;
    if (h->param.b_cabac)
    {
        cabac_count c(h);
        ovra_cabac_size_partition(h, &c.cb, i8, i_pixel);
        i_bits = f8_bits_term(i_lambda2, c.bits());
    }
    else
        i_bits = bits_term(i_lambda2, ovra_cavlc_size_partition(h, i8, i_pixel));
    return ((uint64_t)weighted_distortion(h, i_luma, i_chroma) << 8) + i_bits;
}

// i_mode is used only to price the mode syntax and isn't passed to the encode call, so the state
// in h must already match that mode.
uint64_t rd_cost_i4x4(ovra_encoder_t *h, int i_lambda2, int i4, int i_mode)
{
    ovra_mb_t *mb = &h->mb;
    ovra_mb_encode_i4x4(h, i4, mb->i_qp);
    const uint64_t i_ssd = (uint64_t)rd_ssd_plane_psy(h, PIXEL_4x4, 0, 4 * block_x[i4], 4 * block_y[i4]);
    const int i_pred = predicted_mode(h, i4);
    const int i_code = pred4x4_code(i_mode);

    uint64_t i_bits;
    if (h->param.b_cabac)
    {
        cabac_count c(h);
        ovra_cabac_size_intra_mode(&c.cb, i_pred, i_code);
        ovra_cabac_size_cbf_residual(h, &c.cb, BLOCK_LUMA_4x4, i4, h->residual.block4x4[i4], 1);
        i_bits = f8_bits_term(i_lambda2, c.bits());
    }
    else
    {
        cavlc_count(h) = 0;
        // A mode equal to the prediction takes a one-bit flag; any other takes the flag plus three
        // bits. With prediction 2, mode 2 costs 1 bit and mode 5 costs 4.
        const int i_count = (i_pred == i_code ? 1 : 4) +
                            cavlc_block_bits(h, BLOCK_LUMA_4x4, i4, h->residual.block4x4[i4]);
        i_bits = bits_term(i_lambda2, i_count);
    }
    return (i_ssd << 8) + i_bits;
}

uint64_t rd_cost_i8x8(ovra_encoder_t *h, int i_lambda2, int i8, int i_mode)
{
    ovra_mb_t *mb = &h->mb;
    // Only this block's bit is cleared, because the pattern priced below also includes the other
    // three: for i8 = 2, 15 becomes 11. Encoding sets the bit again if coefficients remain.
    mb->i_cbp_luma &= ~(1 << i8);
    mb->b_transform_8x8 = 1;
    ovra_mb_encode_i8x8(h, i8, mb->i_qp);
    const uint64_t i_ssd = (uint64_t)rd_ssd_plane_psy(h, PIXEL_8x8, 0, 8 * (i8 & 1), 8 * (i8 >> 1));
    const int i_pred = predicted_mode(h, 4 * i8);
    const int i_code = pred4x4_code(i_mode);

    uint64_t i_bits;
    if (h->param.b_cabac)
    {
        cabac_count c(h);
        ovra_cabac_size_intra_mode(&c.cb, i_pred, i_code);
        ovra_cabac_size_cbp_luma(h, &c.cb);
        if (mb->i_cbp_luma & (1 << i8))
            ovra_cabac_size_residual_8x8(h, &c.cb, h->residual.luma8x8[i8]);
        i_bits = f8_bits_term(i_lambda2, c.bits());
    }
    else
    {
        cavlc_count(h) = 0;
        ovra_cavlc_size_luma8x8(h, i8, i8);
        // The pattern holds chroma above the four luma bits: chroma 2 and luma 5 give 37.
        const int i_count = (i_pred == i_code ? 1 : 4) +
                            ovra_cavlc_size_cbp(1, mb->i_cbp_chroma << 4 | mb->i_cbp_luma) + cavlc_count(h);
        i_bits = bits_term(i_lambda2, i_count);
    }
    return (i_ssd << 8) + i_bits;
}

// With b_encode zero, the chroma reconstruction for i_mode must already be in place. The SSD of
// both planes is used without the macroblock's chroma weight or a psy term.
uint64_t rd_cost_chroma_intra(ovra_encoder_t *h, int i_lambda2, int i_mode, int b_encode)
{
    ovra_mb_t *mb = &h->mb;
    if (b_encode)
        ovra_mb_encode_chroma(h, 0, mb->i_chroma_qp);
    const uint64_t i_ssd = (uint64_t)rd_ssd_plane_psy(h, PIXEL_8x8, 1, 0, 0) + rd_ssd_plane_psy(h, PIXEL_8x8, 2, 0, 0);
    // Set before counting, as the size functions get the mode through h; it stays set on return.
    mb->i_chroma_pred_mode = i_mode;

    uint64_t i_bits;
    if (h->param.b_cabac)
    {
        cabac_count c(h);
        ovra_cabac_size_chroma_intra(h, &c.cb);
        i_bits = f8_bits_term(i_lambda2, c.bits());
    }
    else
    {
        cavlc_count(h) = 0;
        ovra_cavlc_size_chroma_intra(h);
        i_bits = bits_term(i_lambda2, cavlc_count(h));
    }
    return (i_ssd << 8) + i_bits;
}
