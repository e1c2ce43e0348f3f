/*
 * cabac_syntax.h: the CABAC macroblock-layer syntax as templates over the
 * bin coder.
 *
 * Writes mb_skip_flag and macroblock_layer() of one analysed and encoded
 * macroblock as CABAC bins.  Every context increment is derived from the
 * neighbour cache, in which unavailable neighbours read as 0x80 (non-zero
 * counts), -1 (cbp, types, intra modes) or a negative reference, so that no
 * availability test is needed beyond the few the standard asks for.
 *
 * The writer instantiates the syntax with the coding operations inlined;
 * the bit-counting forms instantiate it with a coder that adds bin costs.
 */
#ifndef OVRA_ENCODER_CABAC_SYNTAX_H
#define OVRA_ENCODER_CABAC_SYNTAX_H

#include "common/common.h"
#include "common/rectangle.h"
#include "encoder/bitcount.h"
#include "encoder/cabac_tables.h"
#include "encoder/macroblock.h"
#include "encoder/mb_syntax.h"

namespace ovra_cabac_syntax {

using namespace ovra_mb_syntax;


/* The bin coder that writes, inlined into the syntax. */
struct cabac_writer
{
    // b_counting false keeps the writer's side effects in the syntax: the I_PCM flush and samples,
    // the QP written back in cabac_write_qp_delta and the bit statistics. b_rd false keeps the
    // bin-by-bin paths for mvds and residuals.
    static constexpr bool b_counting = false;
    static constexpr bool b_rd = false;
    static void decision(ovra_cabac_t *cb, int i_ctx, int b) { ovra_cabac_encode_decision_inline(cb, i_ctx, b); }
    static void bypass(ovra_cabac_t *cb, int b) { ovra_cabac_encode_bypass_inline(cb, b); }
    static void ue_bypass(ovra_cabac_t *cb, int k, int v) { ovra_cabac_encode_ue_bypass_inline(cb, k, v); }
    static void terminate(ovra_cabac_t *cb) { ovra_cabac_encode_terminate_inline(cb); }
};

/* The bin coder of the counting forms: each bin adds its cost in 1/256 bit
 * and moves its context on; nothing is written.  With b_rd the syntax
 * takes the counting forms' own paths for residual blocks and long mvd
 * prefixes (the same counts through the rate-distortion tables). */
struct cabac_counter
{
    static constexpr bool b_counting = true;
    static constexpr bool b_rd = true;
    static void decision(ovra_cabac_t *cb, int i_ctx, int b)
    {
        // Both tables are indexed by the state before the bin, so it is read once here, ahead of
        // the update. A later bin in the same context then pays the cost of the new state, as it
        // does in the writer.
        const int s = cb->state[i_ctx];
        cb->f8_bits_encoded += ovra_cabac_entropy[s][b];
        cb->state[i_ctx] = ovra_cabac_transition[s][b];
    }
    static void bypass(ovra_cabac_t *cb, int) { cb->f8_bits_encoded += 256; }
    static void ue_bypass(ovra_cabac_t *cb, int k, int v)
    {
        // An Exp-Golomb code of order k for v is k bits shorter than the ue code of v + 2^k - 1.
        // For k = 3 and v = 0 that is ue(7), 7 bits, less 3, which gives 4 bits: one prefix bit
        // and three suffix bits.
        cb->f8_bits_encoded += 256 * (ovra_bs_size_ue_big((uint32_t)v + (1u << k) - 1) - k);
    }
    // The terminate bin has no context state to move on, so a fixed cost of 7/256 bit is added.
    static void terminate(ovra_cabac_t *cb) { cb->f8_bits_encoded += 7; }
};

/* B mb_type bins after the first, by (type - 8) * 3 + partition - 14 for
 * 16x8, 8x16, 16x16 (see cabac_write_mb_type_b). */
const uint8_t b_mb_type_bins[27] = {
    0x31, 0x29, 0x04, /* L0_L0 */
    0x35, 0x2D, 0x00, /* L0_L1 */
    0x43, 0x63, 0x00, /* L0_BI */
    0x3D, 0x2F, 0x00, /* L1_L0 */
    0x39, 0x25, 0x06, /* L1_L1 */
    0x53, 0x73, 0x00, /* L1_BI */
    0x4B, 0x6B, 0x00, /* BI_L0 */
    0x5B, 0x7B, 0x00, /* BI_L1 */
    0x47, 0x67, 0x21, /* BI_BI */
};

/* Residual contexts by block category, frame and field macroblocks (shared
 * with the trellis quantiser). */
inline constexpr const auto &significant_coeff_flag_offset = ovra_cabac_significant_offset;
inline constexpr const auto &last_coeff_flag_offset = ovra_cabac_last_offset[0];
inline constexpr const auto &last_coeff_flag_offset_field = ovra_cabac_last_offset[1];
inline constexpr const auto &coeff_abs_level_m1_offset = ovra_cabac_level_offset;
// The categories lie four contexts apart, room for the increments 0 to 3 made from the left and
// top flags. There is no entry for 8x8 luma blocks, which are coded without this flag, so the
// index must stay within 0..4.
const int16_t coded_block_flag_offset[5] = {85, 89, 93, 97, 101};
// The AC categories have 15 coefficients because their DC value is coded in a block of its own.
// Callers therefore pass a pointer to the second coefficient of the 4x4 block.
const uint8_t coeff_count[6] = {16, 15, 16, 4, 15, 64};

/* Context increments of the 8x8 significance map by scan position (frame,
 * field) and of its last flag; the coeff_abs_level_minus1 state machine. */
inline constexpr const auto &significant_coeff_flag_offset_8x8 = ovra_cabac_significant_8x8;
inline constexpr const auto &last_coeff_flag_offset_8x8 = ovra_cabac_last_8x8;
inline constexpr const auto &coeff_abs_level1_ctx = ovra_cabac_level1_ctx;
inline constexpr const auto &coeff_abs_levelgt1_ctx = ovra_cabac_levelgt1_ctx;
inline constexpr const auto &coeff_abs_level_transition = ovra_cabac_level_transition;

// The result is used directly as the frame/field index of the context tables, so it has to be 0 or
// 1.
inline int field_mb(ovra_encoder_t *h) { return h->mb.b_interlaced; }

/* Bit position of the coder. */
inline int cabac_pos(const ovra_cabac_t *cb)
{
    // Outstanding bytes are included because they are already decided in number though not yet
    // stored. Callers use differences of two positions, so a constant offset in the queue does not
    // matter. It needs valid byte pointers, which a counting copy lacks.
    return (int)((cb->p - cb->p_start + cb->i_bytes_outstanding) * 8 + cb->i_queue);
}

/* ---- mb_type -------------------------------------------------------------- */

template <class C>
void cabac_write_intra_mb_type(ovra_encoder_t *h, ovra_cabac_t *cb, int i_type, int c0, int c1, int c2,
                               int c3, int c4, int c5)
{
    if (i_type == OVRA_MB_I_4X4 || i_type == OVRA_MB_I_8X8)
        C::decision(cb, c0, 0);
    else if (i_type == OVRA_MB_I_PCM)
    {
        C::decision(cb, c0, 1);
        if constexpr (!C::b_counting)
            ovra_cabac_encode_flush(h, cb);
    }
    else
    {
        // The mode is turned into its standard code, sent as two bins with the high bit first:
        // code 2 gives 1, 0.
        const int i_pred = pred16x16_code[h->mb.i_i16x16_mode];
        C::decision(cb, c0, 1);
        // This terminate bin separates I_16X16 from I_PCM, for which the coder is flushed at this
        // point.
        C::terminate(cb);
        // I_16X16 carries its coded block pattern inside mb_type: one bin says whether luma AC is
        // coded, then one or two bins give the chroma value. That is why cabac_write_mb_body sends
        // no separate pattern for this type.
        C::decision(cb, c1, h->mb.i_cbp_luma != 0);
        if (h->mb.i_cbp_chroma == 0)
            C::decision(cb, c2, 0);
        else
        {
            C::decision(cb, c2, 1);
            C::decision(cb, c3, h->mb.i_cbp_chroma == 2);
        }
        C::decision(cb, c4, i_pred >> 1);
        C::decision(cb, c5, i_pred & 1);
    }
}

// Codes mb_type in a B slice. The first bin separates B_DIRECT from the rest, and its context
// counts the available neighbours that are neither B_SKIP nor B_DIRECT. B_8X8 and intra types have
// fixed bin strings; the remaining types are read from b_mb_type_bins.
template <class C>
void cabac_write_mb_type_b(ovra_encoder_t *h, ovra_cabac_t *cb, int i_type)
{
    int inc = 0;
    if (h->mb.i_mb_type_left >= 0 && h->mb.i_mb_type_left != OVRA_MB_B_SKIP && h->mb.i_mb_type_left != OVRA_MB_B_DIRECT)
        inc++;
    if (h->mb.i_mb_type_top >= 0 && h->mb.i_mb_type_top != OVRA_MB_B_SKIP && h->mb.i_mb_type_top != OVRA_MB_B_DIRECT)
        inc++;

    if (i_type == OVRA_MB_B_DIRECT)
    {
        C::decision(cb, 27 + inc, 0);
        return;
    }
    C::decision(cb, 27 + inc, 1);
    if (i_type == OVRA_MB_B_8X8)
    {
        C::decision(cb, 30, 1);
        C::decision(cb, 31, 1);
        for (int i = 0; i < 3; i++)
            C::decision(cb, 32, 1);
        return;
    }
    if (OVRA_MB_IS_INTRA(i_type))
    {
        /* prefix 111101, then the intra suffix */
        C::decision(cb, 30, 1);
        C::decision(cb, 31, 1);
        C::decision(cb, 32, 1);
        C::decision(cb, 32, 0);
        C::decision(cb, 32, 1);
        cabac_write_intra_mb_type<C>(h, cb, i_type, 32, 33, 34, 34, 35, 35);
        return;
    }
    // An entry holds its bins from the low bit up, with a 1 above the last bin as end marker. 0x31
    // is 110001 in binary: it gives 1, 0, then 0, 0, 1, and leaves 1, so coding stops. Entries of
    // 0x00 have no marker and belong to 16x16 with unlike lists, a pair that must not reach this
    // line.
    int bits = b_mb_type_bins[(i_type - OVRA_MB_B_L0_L0) * 3 + h->mb.i_partition - OVRA_PART_16X8];
    C::decision(cb, 30, bits & 1);
    // The context of the second bin depends on the first: 31 after a 1, 32 after a 0.
    C::decision(cb, 31 + !(bits & 1), (bits >> 1) & 1);
    bits >>= 2;
    // A remainder of 1 is the bare end marker. The 16x16 entry 0x04 stops here after two bins 0,
    // while the longer entries go on with three bins and perhaps a fourth.
    if (bits != 1)
    {
        C::decision(cb, 32, bits & 1);
        C::decision(cb, 32, (bits >> 1) & 1);
        C::decision(cb, 32, (bits >> 2) & 1);
        bits >>= 3;
        if (bits != 1)
            C::decision(cb, 32, bits & 1);
    }
}

template <class C>
void cabac_write_mb_type(ovra_encoder_t *h, ovra_cabac_t *cb)
{
    const int i_type = h->mb.i_type;
    const int i_slice = h->sh.i_type;

    if (i_slice == OVRA_SLICE_TYPE_I)
    {
        // An unavailable neighbour has type -1 and so fails the comparison without a test of its
        // own. With one neighbour above OVRA_MB_I_4X4 and the other unavailable, the first bin
        // uses context 4.
        int inc = (h->mb.i_mb_type_left > OVRA_MB_I_4X4) + (h->mb.i_mb_type_top > OVRA_MB_I_4X4);
        cabac_write_intra_mb_type<C>(h, cb, i_type, 3 + inc, 3 + 3, 3 + 4, 3 + 5, 3 + 6, 3 + 7);
    }
    else if (i_slice == OVRA_SLICE_TYPE_P)
    {
        // The P strings are 0 0 0 for 16x16, 0 1 1 for 16x8, 0 1 0 for 8x16 and 0 0 1 for P_8X8.
        // The third bin uses context 16 after a 0 and 17 after a 1. Context 17 also codes the
        // first bin of the intra suffix, so its state is shared.
        if (i_type == OVRA_MB_P_L0)
        {
            C::decision(cb, 14, 0);
            if (h->mb.i_partition == OVRA_PART_16X16)
            {
                C::decision(cb, 15, 0);
                C::decision(cb, 16, 0);
            }
            else
            {
                C::decision(cb, 15, 1);
                C::decision(cb, 17, h->mb.i_partition == OVRA_PART_16X8);
            }
        }
        else if (i_type == OVRA_MB_P_8X8)
        {
            C::decision(cb, 14, 0);
            C::decision(cb, 15, 0);
            C::decision(cb, 16, 1);
        }
        else
        {
            C::decision(cb, 14, 1);
            cabac_write_intra_mb_type<C>(h, cb, i_type, 17, 18, 19, 19, 20, 20);
        }
    }
    else
        cabac_write_mb_type_b<C>(h, cb, i_type);
}

/* ---- intra modes ---------------------------------------------------------- */

template <class C>
void cabac_write_intra4x4_pred_mode(ovra_cabac_t *cb, int i_pred, int i_mode)
{
    // A mode equal to the prediction costs one bin. Any other is sent in three bins, low bit
    // first, after closing the gap that the predicted mode leaves, so that codes 0..8 fit in 0..7.
    // With prediction 2, mode 5 becomes 4 and gives 0, 0, 1; with prediction 5, mode 2 stays 2 and
    // gives 0, 1, 0.
    if (i_pred == i_mode)
        C::decision(cb, 68, 1);
    else
    {
        C::decision(cb, 68, 0);
        if (i_mode > i_pred)
            i_mode--;
        C::decision(cb, 69, i_mode & 1);
        C::decision(cb, 69, (i_mode >> 1) & 1);
        C::decision(cb, 69, i_mode >> 2);
    }
}

// Predicts the mode of block idx as the smaller of the left and top codes. The minimum also
// handles availability: a negative code on either side makes it negative, and DC is used. Left 1
// and top 4 give 1; left -1 and top 4 give DC. Neighbours inside the macroblock are read too, so
// the cache must already hold its final modes.
inline int predicted_intra_mode(ovra_encoder_t *h, int idx)
{
    const int8_t *modes = h->mb.cache.intra4x4_pred_mode;
    const int pos = OVRA_CACHE_INDEX[idx];
    int a = pred4x4_code(modes[pos - 1]);
    int b = pred4x4_code(modes[pos - OVRA_CACHE_STRIDE]);
    int m = OVRA_MIN(a, b);
    return m < 0 ? PRED_4x4_DC : m;
}

// Codes the chroma mode as a unary string cut off at three bins: code 1 is 1, 0 and code 3 is 1,
// 1, 1 with no closing 0. The first context counts the neighbours whose stored mode is nonzero;
// availability is tested before the stored modes are indexed.
template <class C>
void cabac_write_intra_chroma_pred_mode(ovra_encoder_t *h, ovra_cabac_t *cb)
{
    ovra_mb_t *mb = &h->mb;
    const int i_mode = pred_chroma_code[mb->i_chroma_pred_mode];
    int inc = 0;
    if ((mb->i_neighbour & OVRA_MB_LEFT) && mb->mb_chroma_pred_mode[mb->i_mb_left_xy] != 0)
        inc++;
    if ((mb->i_neighbour & OVRA_MB_TOP) && mb->mb_chroma_pred_mode[mb->i_mb_top_xy] != 0)
        inc++;

    C::decision(cb, 64 + inc, i_mode > 0);
    if (i_mode > 0)
    {
        C::decision(cb, 64 + 3, i_mode > 1);
        if (i_mode > 1)
            C::decision(cb, 64 + 3, i_mode > 2);
    }
}

/* ---- coded_block_pattern, QP delta, transform flag ---------------------- */

template <class C>
void cabac_write_cbp_luma(ovra_encoder_t *h, ovra_cabac_t *cb)
{
    // An unavailable neighbour has cbp -1, in which every bit is set, so it adds nothing to the
    // context without a test.
    const int cbp = h->mb.i_cbp_luma;
    const int cbp_l = h->mb.cache.i_cbp_left;
    const int cbp_t = h->mb.cache.i_cbp_top;
    /* condTerm is 1 where the neighbouring 8x8 has its bit clear */
    C::decision(cb, 73 + !((cbp_l >> 1) & 1) + 2 * !((cbp_t >> 2) & 1), cbp & 1);
    // From the second bin on, bits of the current pattern stand in for neighbours that lie inside
    // the macroblock. Block 1 has block 0 on its left and bit 3 of the top macroblock above it;
    // block 3 has both neighbours inside. The bins must therefore go out in the order 0 to 3.
    C::decision(cb, 73 + !(cbp & 1) + 2 * !((cbp_t >> 3) & 1), (cbp >> 1) & 1);
    C::decision(cb, 73 + !((cbp_l >> 3) & 1) + 2 * !(cbp & 1), (cbp >> 2) & 1);
    C::decision(cb, 73 + !((cbp >> 2) & 1) + 2 * !((cbp >> 1) & 1), (cbp >> 3) & 1);
}

template <class C>
void cabac_write_cbp_chroma(ovra_encoder_t *h, ovra_cabac_t *cb)
{
    const int cbp_l = h->mb.cache.i_cbp_left;
    const int cbp_t = h->mb.cache.i_cbp_top;
    // Here -1 needs its own test: its bits 4 and 5 would read as 3 and count as coded chroma,
    // while an unavailable neighbour has to count as 0.
    const int chroma_l = cbp_l == -1 ? 0 : (cbp_l >> 4) & 3;
    const int chroma_t = cbp_t == -1 ? 0 : (cbp_t >> 4) & 3;
    const int i_cbp = h->mb.i_cbp_chroma;

    // The first bin says whether there is any chroma residual, the second whether AC is included.
    // They use separate groups of four contexts, from 77 and from 81, and the second group looks
    // for neighbours with AC, not merely with chroma.
    C::decision(cb, 77 + (chroma_l != 0) + 2 * (chroma_t != 0), i_cbp != 0);
    if (i_cbp)
        C::decision(cb, 81 + (chroma_l == 2) + 2 * (chroma_t == 2), i_cbp == 2);
}

// Codes the QP change against i_last_qp as a unary string. Callers send it when a residual follows
// or the type is I_16X16, so i_last_qp and i_last_dqp must describe the preceding macroblock by
// then.
template <class C>
void cabac_write_qp_delta(ovra_encoder_t *h, ovra_cabac_t *cb)
{
    ovra_mb_t *mb = &h->mb;
    int i_dqp = mb->i_qp - mb->i_last_qp;

    /* An intra 16x16 macroblock without any coded coefficient keeps the
     * previous QP. */
    if (mb->i_type == OVRA_MB_I_16X16 && !mb->mb_cbp[mb->i_mb_xy])
    {
        // A count leaves i_qp unchanged and merely uses a difference of 0; the writer stores the
        // previous QP back.
        if constexpr (!C::b_counting)
            mb->i_qp = mb->i_last_qp;
        i_dqp = 0;
    }

    // The context is raised when the previous macroblock had a nonzero delta and a nonzero stored
    // cbp. i_last_dqp is tested first, so with a delta of 0 the previous position is not used as
    // an index.
    const int inc = mb->i_last_dqp != 0 && mb->mb_cbp[mb->i_mb_prev_xy] != 0;
    // Positive deltas map to odd values and the others to even ones: 1 gives 1, -1 gives 2, 2
    // gives 3.
    int v = i_dqp > 0 ? 2 * i_dqp - 1 : -2 * i_dqp;
    // QP wraps modulo 52, so a large delta is replaced by the equivalent one of opposite sign,
    // which has the shorter code. Delta 27 gives v = 53, folded to 50, the code of -25. Delta 26
    // gives 51 and becomes 52, the code of -26; 52 itself is left as it is.
    if (v >= 51 && v != 52)
        v = 103 - v;

    if (v == 0)
    {
        C::decision(cb, 60 + inc, 0);
        return;
    }
    C::decision(cb, 60 + inc, 1);
    // The second bin uses context 62 and later ones 63. For v = 3 the bins are 1 in 60 + inc, 1 in
    // 62, 1 in 63 and the closing 0 in 63.
    int ctx = 62;
    for (int i = 1; i < v; i++)
    {
        C::decision(cb, ctx, 1);
        ctx = 63;
    }
    C::decision(cb, ctx, 0);
}

// Codes transform_size_8x8_flag with a context taken from the neighbours' transform sizes. The
// flag exists in the stream only if the picture parameter set enables the 8x8 transform, which
// both places that call this check first.
template <class C>
void cabac_write_transform_8x8(ovra_encoder_t *h, ovra_cabac_t *cb)
{
    C::decision(cb, 399 + h->mb.cache.i_neighbour_transform_size, h->mb.b_transform_8x8);
}

/* ---- references and vector differences ----------------------------------- */

template <class C>
void cabac_write_ref(ovra_encoder_t *h, ovra_cabac_t *cb, int i_list, int idx)
{
    // The left neighbour adds 1 and the top one 2 when its reference is above 0 and its skip entry
    // is clear. Negative references, for unavailable or unused neighbours, fail the comparison.
    // The references of the whole macroblock must be in the cache, since later partitions look at
    // earlier ones.
    const ovra_mb_cache_t *c = &h->mb.cache;
    const int pos = OVRA_CACHE_INDEX[idx];
    const int i_ref = c->ref[i_list][pos];
    int inc = 0;
    if (c->ref[i_list][pos - 1] > 0 && !c->skip[pos - 1])
        inc++;
    if (c->ref[i_list][pos - OVRA_CACHE_STRIDE] > 0 && !c->skip[pos - OVRA_CACHE_STRIDE])
        inc += 2;

    // The reference is a unary string whose first bin uses 54 to 57, the second 58 and the rest
    // 59. Reference 3 gives 1 in 54 + inc, 1 in 58, 1 in 59 and 0 in 59.
    int ctx = 54 + inc;
    for (int i = 0; i < i_ref; i++)
    {
        C::decision(cb, ctx, 1);
        ctx = ctx < 58 ? 58 : 59;
    }
    C::decision(cb, ctx, 0);
}

/* A run of bins in one context through a rate-distortion table: adds the
 * cost and moves the state on. */
inline void cabac_cost_run(ovra_cabac_t *cb, int i_ctx, const uint16_t *cost, const uint8_t *state)
{
    // The start state selects both the total cost and the final state, so one lookup replaces the
    // whole run. Any bypass cost that the table includes must not be added again by the caller.
    const int s = cb->state[i_ctx];
    cb->f8_bits_encoded += cost[s];
    cb->state[i_ctx] = state[s];
}

/* The counting form of one mvd component: the long prefixes of context 6
 * and their sign through the tables. */
inline void cabac_size_mvd_component(ovra_cabac_t *cb, int i_offset, int mvd, int i_sum)
{
    // The neighbour sum picks one of three contexts: up to 2, 3 to 32, and above 32.
    const int inc = (i_sum > 2) + (i_sum > 32);
    const int i_abs = mvd < 0 ? -mvd : mvd;
    if (i_abs == 0)
    {
        cabac_counter::decision(cb, i_offset + inc, 0);
        return;
    }
    cabac_counter::decision(cb, i_offset + inc, 1);
    // Short values use contexts 3, 4 and 5 at most once, so a run table would gain nothing. The
    // closing 0 falls in context 2 + i_abs: for i_abs = 2 the bins are 1 in context 3 and 0 in
    // context 4. The 256 added at the end is the sign.
    if (i_abs < 4)
    {
        if (i_abs > 1)
            cabac_counter::decision(cb, i_offset + 3, 1);
        if (i_abs > 2)
            cabac_counter::decision(cb, i_offset + 4, 1);
        cabac_counter::decision(cb, i_offset + 2 + i_abs, 0);
        cb->f8_bits_encoded += 256;
        return;
    }
    cabac_counter::decision(cb, i_offset + 3, 1);
    cabac_counter::decision(cb, i_offset + 4, 1);
    cabac_counter::decision(cb, i_offset + 5, 1);
    // Three bins 1 are already counted, so context 6 gets i_abs - 4 more and a closing 0, which is
    // table row i_abs - 3. For i_abs = 6 that is row 3: two bins 1, one bin 0 and the sign.
    if (i_abs < 9)
        cabac_cost_run(cb, i_offset + 6, rd_prefix_cost[i_abs - 3], rd_prefix_state[i_abs - 3]);
    else
    {
        cabac_cost_run(cb, i_offset + 6, rd_five_ones_cost, rd_five_ones_state);
        // This is the order 3 suffix of i_abs - 9, with the offset 7 folded in: i_abs = 9 gives
        // ue(7), 7 - 3 = 4 bits. The sign is already part of the five-ones table.
        cb->f8_bits_encoded += 256 * (ovra_bs_size_ue_big((uint32_t)i_abs - 2) - 3);
    }
}

// Codes one component as a unary prefix of at most nine bins, an Exp-Golomb suffix for sizes from
// 9 up, and the sign. i_offset is the first context of the component, 40 for x and 47 for y. The
// counting form must be changed together with this one, or the decisions will rest on costs that
// the stream does not have.
template <class C>
void cabac_write_mvd_component(ovra_cabac_t *cb, int i_offset, int mvd, int i_sum)
{
    if constexpr (C::b_rd)
    {
        cabac_size_mvd_component(cb, i_offset, mvd, i_sum);
        return;
    }
    // Contexts of the prefix bins after the first; from the fourth entry on they share context 6,
    // which is what lets the counting form use its run tables.
    static const uint8_t prefix_ctx[8] = {3, 4, 5, 6, 6, 6, 6, 6};
    const int inc = (i_sum > 2) + (i_sum > 32);
    const int i_abs = mvd < 0 ? -mvd : mvd;

    if (i_abs == 0)
    {
        C::decision(cb, i_offset + inc, 0);
        return;
    }
    C::decision(cb, i_offset + inc, 1);
    // Below 9 a closing 0 ends the prefix. From 9 on, the nine bins 1 already mark the escape, so
    // no 0 is sent and the suffix carries i_abs - 9.
    if (i_abs < 9)
    {
        for (int i = 1; i < i_abs; i++)
            C::decision(cb, i_offset + prefix_ctx[i - 1], 1);
        C::decision(cb, i_offset + prefix_ctx[i_abs - 1], 0);
    }
    else
    {
        for (int i = 1; i < 9; i++)
            C::decision(cb, i_offset + prefix_ctx[i - 1], 1);
        C::ue_bypass(cb, 3, i_abs - 9);
    }
    C::bypass(cb, mvd < 0);
}

/* Codes the vector difference of the partition starting at 4x4 block idx;
 * returns min(|mvd y|, 33) << 8 | min(|mvd x|, 33). */
template <class C>
int cabac_write_mvd(ovra_encoder_t *h, ovra_cabac_t *cb, int i_list, int idx, int i_width)
{
    const ovra_mb_cache_t *c = &h->mb.cache;
    const int pos = OVRA_CACHE_INDEX[idx];
    int16_t mvp[2];
    // The prediction is made from the cache, so vectors and references of the earlier partitions
    // must be in place. i_width is passed on because the prediction depends on the partition's
    // width as well as its position.
    ovra_mb_mv_predict(h, i_list, idx, i_width, mvp);
    const int mdx = c->mv[i_list][pos][0] - mvp[0];
    const int mdy = c->mv[i_list][pos][1] - mvp[1];
    // The sums use the stored magnitudes of the left and top blocks. These are capped at 33, which
    // changes no context: one neighbour at 33 is already above the higher threshold of 32.
    const int sum_x = c->mvd[i_list][pos - 1][0] + c->mvd[i_list][pos - OVRA_CACHE_STRIDE][0];
    const int sum_y = c->mvd[i_list][pos - 1][1] + c->mvd[i_list][pos - OVRA_CACHE_STRIDE][1];

    cabac_write_mvd_component<C>(cb, 40, mdx, sum_x);
    cabac_write_mvd_component<C>(cb, 47, mdy, sum_y);
    // The cap lets both magnitudes fit one byte each. A difference of x = -5 and y = 40 returns 33
    // << 8 | 5, that is 8453.
    return OVRA_MIN(mdy < 0 ? -mdy : mdy, 33) << 8 | OVRA_MIN(mdx < 0 ? -mdx : mdx, 33);
}

// Codes one mvd and spreads the packed magnitudes over the w by hh blocks of the partition, two
// bytes per block. This has to happen before the next partition is coded, whose context reads
// these entries as left or top neighbours.
template <class C>
void cabac_mvd_fill(ovra_encoder_t *h, ovra_cabac_t *cb, int i_list, int idx, int w, int hh)
{
    int mvd = cabac_write_mvd<C>(h, cb, i_list, idx, w);
    ovra_fill_rectangle(h->mb.cache.mvd[i_list][OVRA_CACHE_INDEX[idx]], w, hh, 2, (uint32_t)mvd);
}

/* ---- sub-macroblocks -------------------------------------------------------- */

template <class C>
void cabac_write_sub_mb_type_p(ovra_cabac_t *cb, int i_sub)
{
    // The strings are 1 for 8x8, 0 0 for 8x4, 0 1 1 for 4x8 and 0 1 0 for 4x4. The third bin is 1
    // for the 4x8 shape, not for the smallest one.
    switch (i_sub)
    {
    case OVRA_SUB_L0_8X8:
        C::decision(cb, 21, 1);
        break;
    case OVRA_SUB_L0_8X4:
        C::decision(cb, 21, 0);
        C::decision(cb, 22, 0);
        break;
    case OVRA_SUB_L0_4X8:
        C::decision(cb, 21, 0);
        C::decision(cb, 22, 1);
        C::decision(cb, 23, 1);
        break;
    case OVRA_SUB_L0_4X4:
        C::decision(cb, 21, 0);
        C::decision(cb, 22, 1);
        C::decision(cb, 23, 0);
        break;
    default:
        ovra_assert(0);
    }
}

// Codes a B sub_mb_type. It knows four kinds, all of size 8x8: direct is 0, L0 is 1 0 0, L1 is 1 0
// 1 and bi-predictive is 1 1 0 0 0. The last lines take anything that is not L1 as L0, so smaller
// B sub-partitions must not be passed.
template <class C>
void cabac_write_sub_mb_type_b(ovra_cabac_t *cb, int i_sub)
{
    if (i_sub == OVRA_SUB_DIRECT_8X8)
    {
        C::decision(cb, 36, 0);
        return;
    }
    C::decision(cb, 36, 1);
    if (i_sub == OVRA_SUB_BI_8X8)
    {
        C::decision(cb, 37, 1);
        C::decision(cb, 38, 0);
        C::decision(cb, 39, 0);
        C::decision(cb, 39, 0);
        return;
    }
    C::decision(cb, 37, 0);
    C::decision(cb, 39, i_sub == OVRA_SUB_L1_8X8);
}

/* The vector differences of one P 8x8 by its sub-partition. */
template <class C>
void cabac_write_mvd_p8x8(ovra_encoder_t *h, ovra_cabac_t *cb, int i8)
{
    // 4x4 blocks are numbered 8x8 by 8x8, so 4 * i8 is the top left one; + 1 is its right
    // neighbour and + 2 the one below. Hence 8x4 halves start at 0 and 2, and 4x8 halves at 0 and
    // 1.
    const int i4 = 4 * i8;
    switch (h->mb.i_sub_partition[i8])
    {
    case OVRA_SUB_L0_8X8:
        cabac_mvd_fill<C>(h, cb, 0, i4, 2, 2);
        break;
    case OVRA_SUB_L0_8X4:
        cabac_mvd_fill<C>(h, cb, 0, i4 + 0, 2, 1);
        cabac_mvd_fill<C>(h, cb, 0, i4 + 2, 2, 1);
        break;
    case OVRA_SUB_L0_4X8:
        cabac_mvd_fill<C>(h, cb, 0, i4 + 0, 1, 2);
        cabac_mvd_fill<C>(h, cb, 0, i4 + 1, 1, 2);
        break;
    case OVRA_SUB_L0_4X4:
        for (int k = 0; k < 4; k++)
            cabac_mvd_fill<C>(h, cb, 0, i4 + k, 1, 1);
        break;
    default:
        break;
    }
}

/* ---- residual ---------------------------------------------------------------- */

/* The counting form of a residual block: the last coefficient first, then
 * significance, last flags and levels in one backward pass; level prefixes
 * through the tables.  Every context of the 4x4-sized categories is coded
 * at most once per block, so the count equals the writer's; 8x8 blocks
 * share significance contexts and are close to it. */
inline void cabac_size_residual_merged(ovra_encoder_t *h, ovra_cabac_t *cb, int i_cat, const int16_t *l)
{
    const int b_field = field_mb(h);
    const int ctx_sig = significant_coeff_flag_offset[b_field][i_cat];
    const int ctx_last = b_field ? last_coeff_flag_offset_field[i_cat] : last_coeff_flag_offset[i_cat];
    const int ctx_level = coeff_abs_level_m1_offset[i_cat];
    const int i_count = coeff_count[i_cat];
    const int b_8x8 = i_cat == BLOCK_LUMA_8x8;
    // The block must not be empty: the level at i_last is coded without a test. cabac_write_block
    // and cabac_write_dc_block ensure this through the coded flag.
    const int i_last = h->quant.coeff_last[i_cat](l);
    int node = 0;

    // Counts one level with its sign and moves node on. node carries the history of the levels
    // coded so far and picks the contexts of the next, so the calls must run from the last
    // coefficient to the first, as in the writer.
    auto level = [&](int v) {
        const int i_abs = v < 0 ? -v : v;
        if (i_abs == 1)
        {
            cabac_counter::decision(cb, ctx_level + coeff_abs_level1_ctx[node], 0);
            cb->f8_bits_encoded += 256;
            node = coeff_abs_level_transition[0][node];
            return;
        }
        cabac_counter::decision(cb, ctx_level + coeff_abs_level1_ctx[node], 1);
        const int ctx = ctx_level + coeff_abs_levelgt1_ctx[node];
        // Row i_abs - 1 stands for i_abs - 2 bins 1, a closing 0 and the sign. Level 2 uses row 1,
        // just the 0 and the sign; level 14 uses row 13, twelve bins 1 and the 0.
        if (i_abs <= 14)
            cabac_cost_run(cb, ctx, rd_prefix_cost[i_abs - 1], rd_prefix_state[i_abs - 1]);
        else
        {
            // Row 14 is the full prefix of thirteen bins 1 without a closing 0, again with the
            // sign. The rest, i_abs - 15, follows as an order 0 code: 1 bit for level 15, 3 bits
            // for level 16.
            cabac_cost_run(cb, ctx, rd_prefix_cost[14], rd_prefix_state[14]);
            cb->f8_bits_encoded += 256 * ovra_bs_size_ue_big((uint32_t)i_abs - 15);
        }
        node = coeff_abs_level_transition[1][node];
    };

    // A last coefficient at the final scan position has no flags of its own: when no earlier last
    // flag was 1, the decoder infers it.
    if (i_last != i_count - 1)
    {
        cabac_counter::decision(cb, ctx_sig + (b_8x8 ? significant_coeff_flag_offset_8x8[b_field][i_last] : i_last), 1);
        cabac_counter::decision(cb, ctx_last + (b_8x8 ? last_coeff_flag_offset_8x8[i_last] : i_last), 1);
    }
    level(l[i_last]);
    // Going backward reverses the order of the map bins but not that of the levels. Positions
    // beyond i_last are not visited, since the writer sends nothing for them.
    for (int i = i_last - 1; i >= 0; i--)
    {
        const int sig = ctx_sig + (b_8x8 ? significant_coeff_flag_offset_8x8[b_field][i] : i);
        if (l[i])
        {
            cabac_counter::decision(cb, sig, 1);
            cabac_counter::decision(cb, ctx_last + (b_8x8 ? last_coeff_flag_offset_8x8[i] : i), 0);
            level(l[i]);
        }
        else
            cabac_counter::decision(cb, sig, 0);
    }
}

// Writes one residual block: the significance map with last flags in scan order, then the levels
// in reverse order. The block must have a nonzero coefficient. For four coefficients 3, 0, -1, 0
// the map is 1 0, 0, 1 1, and the levels follow as -1 and then 3.
template <class C>
void cabac_write_residual(ovra_encoder_t *h, ovra_cabac_t *cb, int i_cat, const int16_t *l)
{
    if constexpr (C::b_rd)
    {
        cabac_size_residual_merged(h, cb, i_cat, l);
        return;
    }
    const int b_field = field_mb(h);
    const int ctx_sig = significant_coeff_flag_offset[b_field][i_cat];
    const int ctx_last = b_field ? last_coeff_flag_offset_field[i_cat] : last_coeff_flag_offset[i_cat];
    const int ctx_level = coeff_abs_level_m1_offset[i_cat];
    const int i_count = coeff_count[i_cat];
    const int i_last = h->quant.coeff_last[i_cat](l);
    // Nonzero levels are gathered during the map pass because they are coded after it and from the
    // end; 64 entries cover the largest category.
    int16_t coeffs[64];
    int i_coeff = 0;

    // The loop stops before the final position, which has no flags. It leaves earlier at i_last,
    // after the last flag 1.
    for (int i = 0; i < i_count - 1; i++)
    {
        const int sig_inc = i_cat == BLOCK_LUMA_8x8 ? significant_coeff_flag_offset_8x8[b_field][i] : i;
        const int last_inc = i_cat == BLOCK_LUMA_8x8 ? last_coeff_flag_offset_8x8[i] : i;
        if (l[i])
        {
            coeffs[i_coeff++] = l[i];
            C::decision(cb, ctx_sig + sig_inc, 1);
            if (i == i_last)
            {
                C::decision(cb, ctx_last + last_inc, 1);
                break;
            }
            C::decision(cb, ctx_last + last_inc, 0);
        }
        else
            C::decision(cb, ctx_sig + sig_inc, 0);
    }
    // The loop did not reach the final position, so its coefficient is added here. It becomes the
    // first level coded.
    if (i_last == i_count - 1)
        coeffs[i_coeff++] = l[i_count - 1];

    int node = 0;
    for (int i = i_coeff - 1; i >= 0; i--)
    {
        const int i_abs = coeffs[i] < 0 ? -coeffs[i] : coeffs[i];
        if (i_abs > 1)
        {
            C::decision(cb, ctx_level + coeff_abs_level1_ctx[node], 1);
            const int ctx = ctx_level + coeff_abs_levelgt1_ctx[node];
            // The prefix is capped at 14, counting the bin 1 already sent. Level 3 sends one more
            // 1 and a 0. Level 20 sends thirteen more bins 1, no 0, and the suffix for 5.
            const int i_prefix = OVRA_MIN(i_abs - 1, 14);
            for (int j = 1; j < i_prefix; j++)
                C::decision(cb, ctx, 1);
            if (i_abs - 1 < 14)
                C::decision(cb, ctx, 0);
            else
                C::ue_bypass(cb, 0, i_abs - 15);
            // The state moves after the level is coded, with a separate row for levels above 1.
            // Moving it earlier would give the current level the contexts of the next.
            node = coeff_abs_level_transition[1][node];
        }
        else
        {
            C::decision(cb, ctx_level + coeff_abs_level1_ctx[node], 0);
            node = coeff_abs_level_transition[0][node];
        }
        C::bypass(cb, coeffs[i] < 0);
    }
}

/* coded_block_flag of a 4x4 block from its cache neighbours; an unavailable
 * neighbour (0x80) counts as coded for intra and as not coded for inter. */
inline int cbf_inc(ovra_encoder_t *h, int pos, int b_intra)
{
    const uint8_t *nnz = h->mb.cache.non_zero_count;
    // Bit 7 alone marks an unavailable neighbour, so masking it off turns 0x80 into 0. With an
    // unavailable left block and a count of 3 above, the increment is 3 for intra and 2 for inter.
    const int mask = b_intra ? 0xff : 0x7f;
    return ((nnz[pos - 1] & mask) != 0) + 2 * ((nnz[pos - OVRA_CACHE_STRIDE] & mask) != 0);
}

// Codes coded_block_flag and, if it is set, the residual. The flag comes from the block's own
// entry in the non-zero cache, not from l, so the counts must be stored before this runs and must
// agree with the coefficients. An entry of 0 leaves l unread.
template <class C>
void cabac_write_block(ovra_encoder_t *h, ovra_cabac_t *cb, int i_cat, int idx, const int16_t *l, int b_intra)
{
    const int pos = OVRA_CACHE_INDEX[idx];
    const int b_coded = h->mb.cache.non_zero_count[pos] != 0;
    C::decision(cb, coded_block_flag_offset[i_cat] + cbf_inc(h, pos, b_intra), b_coded);
    if (b_coded)
        cabac_write_residual<C>(h, cb, i_cat, l);
}

/* The DC blocks take their neighbours' flags from the stored cbp (bit 8
 * luma, bits 9 and 10 chroma); an unavailable neighbour counts as coded
 * when the current macroblock is intra. */
inline int dc_cond(int i_cbp, int i_bit, int b_intra)
{
    return i_cbp == -1 ? b_intra : (i_cbp >> i_bit) & 1;
}

template <class C>
void cabac_write_dc_block(ovra_encoder_t *h, ovra_cabac_t *cb, int i_cat, int i_bit, int i_nnz_pos,
                          const int16_t *l, int b_intra)
{
    const int inc = dc_cond(h->mb.cache.i_cbp_left, i_bit, b_intra) + 2 * dc_cond(h->mb.cache.i_cbp_top, i_bit, b_intra);
    // i_nnz_pos is a direct cache position, 44 for luma DC and 45 or 46 for chroma DC, not a block
    // number to be mapped through OVRA_CACHE_INDEX.
    const int b_coded = h->mb.cache.non_zero_count[i_nnz_pos] != 0;
    C::decision(cb, coded_block_flag_offset[i_cat] + inc, b_coded);
    if (b_coded)
        cabac_write_residual<C>(h, cb, i_cat, l);
}

/* ---- the macroblock ------------------------------------------------------------ */

template <class C>
void cabac_write_mb_body(ovra_encoder_t *h, ovra_cabac_t *cb)
{
    // Codes the macroblock in the order the syntax demands: type, prediction data, coded block
    // pattern, transform flag, QP delta, residual. It reads the results of analysis and encoding
    // from h->mb, its cache and h->residual, which must be complete. While writing, bits up to the
    // prediction data are booked as i_mv_bits and the rest as i_tex_bits.
    ovra_mb_t *mb = &h->mb;
    const int i_type = mb->i_type;
    const int b_intra = OVRA_MB_IS_INTRA(i_type);
    /* a counting copy has no output position */
    const int i_pos_start = C::b_counting ? 0 : cabac_pos(cb);

    /* field decoding flag of the pair */
    if (h->sh.b_mbaff &&
        (!(mb->i_mb_y & 1) || OVRA_MB_IS_SKIP(mb->mb_types[mb->i_mb_xy - mb->i_mb_stride])))
        C::decision(cb, 70 + mb->cache.i_neighbour_interlaced, field_mb(h));

    cabac_write_mb_type<C>(h, cb);

    if (i_type == OVRA_MB_I_PCM)
    {
        // A count ends with the mb_type bins, since the copy has no output to which samples could
        // be added. I_PCM costs obtained this way leave out the 384 sample bytes.
        if constexpr (C::b_counting)
            return;
        /* The flush has left whole bytes: the samples follow raw, then the
         * arithmetic coder starts afresh. */
        const int i_pos_flushed = cabac_pos(cb);
        h->stats.frame_stats.i_mv_bits += i_pos_flushed - i_pos_start;
        // The samples are packed without the stride of the source: 256 luma bytes, then 64 for
        // each chroma plane, 384 in all. They come from p_enc, the source picture.
        for (int y = 0; y < 16; y++)
            memcpy(cb->p + 16 * y, mb->p_enc[0] + y * OVRA_MB_ENC_STRIDE, 16);
        for (int p = 1; p < 3; p++)
            for (int y = 0; y < 8; y++)
                memcpy(cb->p + 256 + 64 * (p - 1) + 8 * y, mb->p_enc[p] + y * OVRA_MB_ENC_STRIDE, 8);
        cb->p += 384;
        // The arithmetic coder's registers are set back to their starting values, but the context
        // states are kept, so adaptation goes on across an I_PCM macroblock.
        cb->i_low = 0;
        cb->i_range = 0x1FE;
        cb->i_queue = -1;
        cb->i_bytes_outstanding = 0;
        h->stats.frame_stats.i_tex_bits += cabac_pos(cb) - i_pos_flushed;
        return;
    }

    if (i_type == OVRA_MB_I_4X4 || i_type == OVRA_MB_I_8X8)
    {
        // An 8x8 block covers four 4x4 numbers, so the step of 4 visits blocks 0, 4, 8 and 12 and
        // sends four modes instead of sixteen.
        const int di = i_type == OVRA_MB_I_8X8 ? 4 : 1;
        if (h->pps->b_transform_8x8_mode)
            cabac_write_transform_8x8<C>(h, cb);
        for (int i = 0; i < 16; i += di)
        {
            const int i_pred = predicted_intra_mode(h, i);
            const int i_mode = pred4x4_code(mb->cache.intra4x4_pred_mode[OVRA_CACHE_INDEX[i]]);
            cabac_write_intra4x4_pred_mode<C>(cb, i_pred, i_mode);
        }
        cabac_write_intra_chroma_pred_mode<C>(h, cb);
    }
    else if (i_type == OVRA_MB_I_16X16)
        cabac_write_intra_chroma_pred_mode<C>(h, cb);
    else if (i_type == OVRA_MB_P_8X8)
    {
        for (int i = 0; i < 4; i++)
            cabac_write_sub_mb_type_p<C>(cb, mb->i_sub_partition[i]);
        // A reference index is sent only if there is a choice; with a single reference the decoder
        // infers 0. All four sub types come first, then all references, then all vector
        // differences.
        if (ref_choices(h, 0) > 1)
            for (int i = 0; i < 4; i++)
                cabac_write_ref<C>(h, cb, 0, 4 * i);
        for (int i = 0; i < 4; i++)
            cabac_write_mvd_p8x8<C>(h, cb, i);
    }
    else if (i_type == OVRA_MB_B_8X8)
    {
        for (int i = 0; i < 4; i++)
            cabac_write_sub_mb_type_b<C>(cb, mb->i_sub_partition[i]);
        if (ref_choices(h, 0) > 1)
            for (int i = 0; i < 4; i++)
                if (sub_uses_list0(mb->i_sub_partition[i]))
                    cabac_write_ref<C>(h, cb, 0, 4 * i);
        if (ref_choices(h, 1) > 1)
            for (int i = 0; i < 4; i++)
                if (sub_uses_list1(mb->i_sub_partition[i]))
                    cabac_write_ref<C>(h, cb, 1, 4 * i);
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 4; i++)
            {
                const int s = mb->i_sub_partition[i];
                // Direct sub-blocks have no vector difference, as the decoder derives their
                // motion. All of list 0 is sent before list 1.
                if (s != OVRA_SUB_DIRECT_8X8 && (l ? sub_uses_list1(s) : sub_uses_list0(s)))
                    cabac_mvd_fill<C>(h, cb, l, 4 * i, 2, 2);
            }
    }
    else if (i_type != OVRA_MB_B_DIRECT)
    {
        // The entry 2 * l + p says whether partition p uses list l. One table thus serves P_L0 and
        // the B types, and a list that a partition does not use costs no bins.
        const uint8_t *use = part_use[i_type];
        const int i_ref_active[2] = {ref_choices(h, 0), ref_choices(h, 1)};
        int idx[2], w, hh;
        if (mb->i_partition == OVRA_PART_16X16)
        {
            idx[0] = idx[1] = 0;
            w = 4;
            hh = 4;
        }
        else if (mb->i_partition == OVRA_PART_16X8)
        {
            // The lower 16x8 half starts at 4x4 block 8 and the right 8x16 half at block 4, by the
            // 8x8-wise numbering.
            idx[0] = 0;
            idx[1] = 8;
            w = 4;
            hh = 2;
        }
        else
        {
            idx[0] = 0;
            idx[1] = 4;
            w = 2;
            hh = 4;
        }
        const int i_parts = mb->i_partition == OVRA_PART_16X16 ? 1 : 2;
        // The references of both lists go out before the first vector difference, so the two loops
        // cannot be merged.
        for (int l = 0; l < 2; l++)
            if (i_ref_active[l] > 1)
                for (int p = 0; p < i_parts; p++)
                    if (use[2 * l + p])
                        cabac_write_ref<C>(h, cb, l, idx[p]);
        // cabac_mvd_fill stores each difference as it goes, so the second partition sees the first
        // one's in its context sums.
        for (int l = 0; l < 2; l++)
            for (int p = 0; p < i_parts; p++)
                if (use[2 * l + p])
                    cabac_mvd_fill<C>(h, cb, l, idx[p], w, hh);
    }

    // The boundary between header and residual statistics lies here, so the coded block pattern,
    // an inter transform flag and the QP delta count as i_tex_bits.
    const int i_pos_header = C::b_counting ? 0 : cabac_pos(cb);
    if constexpr (!C::b_counting)
        h->stats.frame_stats.i_mv_bits += i_pos_header - i_pos_start;

    if (i_type != OVRA_MB_I_16X16)
    {
        cabac_write_cbp_luma<C>(h, cb);
        cabac_write_cbp_chroma<C>(h, cb);
    }

    // For inter macroblocks the flag follows the pattern and is left out when no luma is coded, as
    // there is then no luma transform to choose. Intra 4x4 and 8x8 types sent it ahead of their
    // modes, hence the !b_intra.
    if (h->pps->b_transform_8x8_mode && mb->i_cbp_luma && !b_intra && inter_transform_8x8_allowed(mb))
        cabac_write_transform_8x8<C>(h, cb);

    // I_16X16 enters even with an empty pattern, because its QP delta and the flag of its luma DC
    // block are mandatory. Other types without residual end here with no QP delta.
    if (mb->i_cbp_luma || mb->i_cbp_chroma || i_type == OVRA_MB_I_16X16)
    {
        cabac_write_qp_delta<C>(h, cb);

        if (i_type == OVRA_MB_I_16X16)
        {
            cabac_write_dc_block<C>(h, cb, BLOCK_LUMA_DC, 8, 44, h->residual.luma_dc, 1);
            if (mb->i_cbp_luma)
                for (int i = 0; i < 16; i++)
                    cabac_write_block<C>(h, cb, BLOCK_LUMA_AC, i, h->residual.block4x4[i] + 1, 1);
        }
        else if (mb->b_transform_8x8)
        {
            // An 8x8 block relies on its pattern bit alone to say that it is coded, so a set bit
            // must mean a nonzero coefficient in that block.
            for (int i = 0; i < 4; i++)
                if (mb->i_cbp_luma & (1 << i))
                    cabac_write_residual<C>(h, cb, BLOCK_LUMA_8x8, h->residual.luma8x8[i]);
        }
        else
        {
            // One pattern bit covers four 4x4 blocks; i >> 2 finds the 8x8 that holds block i.
            // Blocks under a set bit may still be empty, which their own flag tells.
            for (int i = 0; i < 16; i++)
                if (mb->i_cbp_luma & (1 << (i >> 2)))
                    cabac_write_block<C>(h, cb, BLOCK_LUMA_4x4, i, h->residual.block4x4[i], b_intra);
        }

        // Both DC blocks go out before any AC block. With i_cbp_chroma 1 the AC blocks are left
        // out altogether, flags included.
        if (mb->i_cbp_chroma)
        {
            cabac_write_dc_block<C>(h, cb, BLOCK_CHROMA_DC, 9, 45, h->residual.chroma_dc[0], b_intra);
            cabac_write_dc_block<C>(h, cb, BLOCK_CHROMA_DC, 10, 46, h->residual.chroma_dc[1], b_intra);
            if (mb->i_cbp_chroma == 2)
                for (int i = 16; i < 24; i++)
                    cabac_write_block<C>(h, cb, BLOCK_CHROMA_AC, i, h->residual.block4x4[i] + 1, b_intra);
        }
    }

    if constexpr (!C::b_counting)
        h->stats.frame_stats.i_tex_bits += cabac_pos(cb) - i_pos_header;
}

/* The bins of one partition that differ between the candidates of a
 * partition decision: its mvds (stored into the mvd cache), for P_8X8 the
 * sub_mb_type of 8x8 i8, then per 8x8 of the partition its luma and its two
 * chroma AC blocks. */
template <class C>
void cabac_size_partition(ovra_encoder_t *h, ovra_cabac_t *cb, int i8, int i_pixel)
{
    ovra_mb_t *mb = &h->mb;
    const int i_type = mb->i_type;

    if (i_type == OVRA_MB_P_8X8)
    {
        // The differences are counted before the sub type, unlike in the stream. The two use
        // separate contexts, so the total is the same. Reference bins are not part of this count.
        cabac_write_mvd_p8x8<C>(h, cb, i8);
        cabac_write_sub_mb_type_p<C>(cb, mb->i_sub_partition[i8]);
    }
    else if (i_type == OVRA_MB_P_L0)
    {
        // i8 must be the first 8x8 of the partition: 0 or 2 for 16x8, 0 or 1 for 8x16. Then 4 * i8
        // is its first 4x4 block.
        if (i_pixel == PIXEL_16x8)
            cabac_mvd_fill<C>(h, cb, 0, 4 * i8, 4, 2);
        else
            cabac_mvd_fill<C>(h, cb, 0, 4 * i8, 2, 4);
    }
    else if (i_type == OVRA_MB_B_8X8)
    {
        const int s = mb->i_sub_partition[i8];
        if (sub_uses_list0(s))
            cabac_mvd_fill<C>(h, cb, 0, 4 * i8, 2, 2);
        if (sub_uses_list1(s))
            cabac_mvd_fill<C>(h, cb, 1, 4 * i8, 2, 2);
    }
    else if (i_type >= OVRA_MB_B_L0_L0 && i_type <= OVRA_MB_B_BI_BI)
    {
        // Either shape has just two partitions, so any nonzero i8, 2 for 16x8 or 1 for 8x16, means
        // the second one.
        const int p = i8 != 0;
        for (int l = 0; l < 2; l++)
            if (part_use[i_type][2 * l + p])
            {
                if (i_pixel == PIXEL_16x8)
                    cabac_mvd_fill<C>(h, cb, l, 4 * i8, 4, 2);
                else
                    cabac_mvd_fill<C>(h, cb, l, 4 * i8, 2, 4);
            }
    }

    // A 16x8 partition covers i8 and i8 + 1, an 8x16 one i8 and i8 + 2: for 8x16 with i8 = 1 the
    // loop visits 1 and 3. For 8x8 it runs once and the step has no effect.
    const int i_step = i_pixel == PIXEL_16x8 ? 1 : 2;
    const int i_parts = i_pixel == PIXEL_8x8 ? 1 : 2;
    for (int j = 0, k = i8; j < i_parts; j++, k += i_step)
    {
        if (mb->i_cbp_luma & (1 << k))
        {
            if (mb->b_transform_8x8)
                cabac_write_residual<C>(h, cb, BLOCK_LUMA_8x8, h->residual.luma8x8[k]);
            else
                for (int i4 = 4 * k; i4 < 4 * k + 4; i4++)
                    cabac_write_block<C>(h, cb, BLOCK_LUMA_4x4, i4, h->residual.block4x4[i4], 0);
        }
        // One 8x8 of luma matches one 4x4 block in each chroma plane, numbers 16 + k and 20 + k.
        // i_cbp_chroma is not looked at here, so an empty block still adds the cost of its
        // coded_block_flag. The final 0 selects the inter rule for unavailable neighbours.
        cabac_write_block<C>(h, cb, BLOCK_CHROMA_AC, 16 + k, h->residual.block4x4[16 + k] + 1, 0);
        cabac_write_block<C>(h, cb, BLOCK_CHROMA_AC, 20 + k, h->residual.block4x4[20 + k] + 1, 0);
    }
}

} // namespace ovra_cabac_syntax

#endif
