/* mvpred.cpp: motion-vector prediction from the neighbour cache. */
#include "common/common.h"
#include "common/rectangle.h"

namespace {

/* Median of three vectors, component by component. */
inline void median_mv(int16_t dst[2], const int16_t a[2], const int16_t b[2], const int16_t c[2])
{
    // The components are independent, so the result need not equal any input: (1, 4), (5, 2) and
    // (3, 9) give (3, 4).
    dst[0] = (int16_t)ovra_median(a[0], b[0], c[0]);
    dst[1] = (int16_t)ovra_median(a[1], b[1], c[1]);
}

inline void copy_mv(int16_t dst[2], const int16_t src[2])
{
    ovra_mv_store(dst, ovra_mv_load(src));
}

/* The rule shared by every predictor: with the neighbours A, B, C (C already
 * replaced by D where needed) and the target reference r. */
inline void predict_general(int16_t mvp[2], int i_ref,
                            int i_refa, const int16_t *mv_a,
                            int i_refb, const int16_t *mv_b,
                            int i_refc, const int16_t *mv_c)
{
    // Counts the neighbours that use the target reference. With two or three matches the median
    // still takes in all three vectors, including one that points to another reference. A single
    // match wins alone: target 0 with references 1, 0, 2 returns B's vector unchanged.
    int i_count = (i_refa == i_ref) + (i_refb == i_ref) + (i_refc == i_ref);
    if (i_count > 1)
        median_mv(mvp, mv_a, mv_b, mv_c);
    else if (i_count == 1)
    {
        if (i_refa == i_ref)
            copy_mv(mvp, mv_a);
        else if (i_refb == i_ref)
            copy_mv(mvp, mv_b);
        else
            copy_mv(mvp, mv_c);
    }
    else if (i_refb == OVRA_CACHE_REF_UNAVAIL && i_refc == OVRA_CACHE_REF_UNAVAIL &&
             i_refa != OVRA_CACHE_REF_UNAVAIL)
        copy_mv(mvp, mv_a);
    else
        median_mv(mvp, mv_a, mv_b, mv_c);
}

} // namespace

void ovra_mb_mv_predict(ovra_encoder_t *h, int i_list, int idx, int i_width, int16_t mvp[2])
{
    ovra_mb_cache_t *c = &h->mb.cache;
    // The cache is a grid eight entries wide, so -1 is the left neighbour, -8 the one above, and
    // -8 + i_width the one above and to the right. i_width therefore counts cache entries, not
    // pixels.
    const int i8 = OVRA_CACHE_INDEX[idx];
    // The target reference comes from the cache, so the caller must have stored it for this block
    // beforehand.
    const int i_ref = c->ref[i_list][i8];
    int i_refa = c->ref[i_list][i8 - 1];
    int16_t *mv_a = c->mv[i_list][i8 - 1];
    int i_refb = c->ref[i_list][i8 - 8];
    int16_t *mv_b = c->mv[i_list][i8 - 8];
    int i_refc = c->ref[i_list][i8 - 8 + i_width];
    int16_t *mv_c = c->mv[i_list][i8 - 8 + i_width];

    /* C is not coded yet for the lower-right positions of the 8x8 grid, or
     * lies outside; D stands in for it. */
    if ((idx & 3) >= 2 + (i_width & 1) || i_refc == OVRA_CACHE_REF_UNAVAIL)
    {
        // For width 1 the test forces D only at idx & 3 == 3; for widths 2 and 4 already from 2
        // on. The forced cases matter because the cache entry for C may hold something that is not
        // yet valid for this block.
        i_refc = c->ref[i_list][i8 - 8 - 1];
        mv_c = c->mv[i_list][i8 - 8 - 1];
    }

    if (h->mb.i_partition == OVRA_PART_16X8)
    {
        // The upper half prefers the vector above, the lower half the one to the left. If the
        // preferred neighbour uses another reference, control falls through to the general rule.
        if (idx == 0 && i_refb == i_ref)
        {
            copy_mv(mvp, mv_b);
            return;
        }
        if (idx == 8 && i_refa == i_ref)
        {
            copy_mv(mvp, mv_a);
            return;
        }
    }
    else if (h->mb.i_partition == OVRA_PART_8X16)
    {
        if (idx == 0 && i_refa == i_ref)
        {
            copy_mv(mvp, mv_a);
            return;
        }
        // The right half prefers C, which may already have been replaced by D above.
        if (idx == 4 && i_refc == i_ref)
        {
            copy_mv(mvp, mv_c);
            return;
        }
    }

    predict_general(mvp, i_ref, i_refa, mv_a, i_refb, mv_b, i_refc, mv_c);
}

void ovra_mb_mv_predict_16x16(ovra_encoder_t *h, int i_list, int i_ref, int16_t mvp[2])
{
    ovra_mb_cache_t *c = &h->mb.cache;
    // Fixed positions around cache entry 12, the top-left block: 11 is left, 4 above, 8 above and
    // four to the right, 3 the corner. The reference arrives as an argument, so unlike
    // ovra_mb_mv_predict this does not need it stored in the cache.
    int i_refa = c->ref[i_list][11];
    int16_t *mv_a = c->mv[i_list][11];
    int i_refb = c->ref[i_list][4];
    int16_t *mv_b = c->mv[i_list][4];
    int i_refc = c->ref[i_list][8];
    int16_t *mv_c = c->mv[i_list][8];
    if (i_refc == OVRA_CACHE_REF_UNAVAIL)
    {
        i_refc = c->ref[i_list][3];
        mv_c = c->mv[i_list][3];
    }
    predict_general(mvp, i_ref, i_refa, mv_a, i_refb, mv_b, i_refc, mv_c);
}

void ovra_mb_mv_predict_pskip(ovra_encoder_t *h, int16_t mv[2])
{
    ovra_mb_cache_t *c = &h->mb.cache;
    int i_refa = c->ref[0][11];
    int i_refb = c->ref[0][4];
    int16_t *mv_a = c->mv[0][11];
    int16_t *mv_b = c->mv[0][4];

    if (i_refa == OVRA_CACHE_REF_UNAVAIL || i_refb == OVRA_CACHE_REF_UNAVAIL ||
        (i_refa == 0 && ovra_mv_load(mv_a) == 0) ||
        (i_refb == 0 && ovra_mv_load(mv_b) == 0))
    {
        // Zero results when A or B is missing, or when either is a zero vector on reference 0. A
        // zero vector on another reference does not count.
        ovra_mv_store(mv, 0);
        return;
    }
    ovra_mb_mv_predict_16x16(h, 0, 0, mv);
}

void ovra_mb_mv_candidates(ovra_encoder_t *h, int i_list, int i_ref, int16_t mvc[9][2], int *i_mvc)
{
    ovra_mb_t *mb = &h->mb;
    // The sources below add at most 1 + 1 + 4 + 3 = 9 entries, exactly the size of mvc. Another
    // source would need a larger array in the callers too. Duplicates are not removed.
    int i = 0;

#define ADD_CANDIDATE(x, y) do { mvc[i][0] = (int16_t)(x); mvc[i][1] = (int16_t)(y); i++; } while (0)

    /* what an earlier 8x8 analysis left in the bottom-right block */
    if (h->sh.i_type == OVRA_SLICE_TYPE_B && mb->cache.ref[i_list][30] == i_ref)
        ADD_CANDIDATE(mb->cache.mv[i_list][30][0], mb->cache.mv[i_list][30][1]);

    /* the lookahead's half-resolution vector, doubled */
    if (i_ref == 0 && h->frames.b_have_lowres)
    {
        ovra_frame_t *l0 = i_list ? h->ref_list1[0] : h->ref_list0[0];
        // Distance in input order, counted so that it is positive for a past list-0 or a future
        // list-1 reference. Distances outside 1 to 17 are skipped, and distance d uses slot d - 1.
        int d = i_list ? l0->i_input_number - h->fenc->i_input_number
                       : h->fenc->i_input_number - l0->i_input_number;
        if (d >= 1 && d <= 17)
        {
            int16_t (*lowres_mv)[2] = h->fenc->half_mvs[i_list][d - 1];
            if (lowres_mv && lowres_mv[0][0] != 0x7FFF)
                ADD_CANDIDATE(2 * lowres_mv[mb->i_mb_xy][0], 2 * lowres_mv[mb->i_mb_xy][1]);
        }
    }

    /* best 16x16 vectors of the neighbours (frame edges only) */
    if (i_ref < OVRA_MB_REF0_MAX && mb->mv16x16[i_list][i_ref])
    {
        // Indexed by macroblock number, so each neighbour is read only after its availability bit
        // is tested.
        int16_t (*mvr)[2] = mb->mv16x16[i_list][i_ref];
        if (mb->i_neighbour_edge & OVRA_MB_LEFT)
            ADD_CANDIDATE(mvr[mb->i_mb_left_xy][0], mvr[mb->i_mb_left_xy][1]);
        if (mb->i_neighbour_edge & OVRA_MB_TOP)
            ADD_CANDIDATE(mvr[mb->i_mb_top_xy][0], mvr[mb->i_mb_top_xy][1]);
        if (mb->i_neighbour_edge & OVRA_MB_TOPLEFT)
            ADD_CANDIDATE(mvr[mb->i_mb_topleft_xy][0], mvr[mb->i_mb_topleft_xy][1]);
        if (mb->i_neighbour_edge & OVRA_MB_TOPRIGHT)
            ADD_CANDIDATE(mvr[mb->i_mb_topright_xy][0], mvr[mb->i_mb_topright_xy][1]);
    }

    /* vectors of the co-located area of the first list-0 reference, scaled
     * by the ratio of the POC distances */
    ovra_frame_t *col = h->ref_list0[0];
    if (h->i_ref0 > 0 && col && col->i_ref_count[0] > 0 && col->refs[0] && col->mvs[0])
    {
        const int b_il = mb->b_interlaced;
        const int b_odd = mb->i_mb_y & 1;
        const int i_parity = b_il & b_odd;
        ovra_frame_t **list = i_list ? h->ref_list1 : h->ref_list0;
        int i_poc_cur = h->fdec->i_poc + (i_parity ? h->sh.i_delta_poc_bottom : 0);
        // With interlaced macroblocks i_ref counts fields, two per list entry. An even index means
        // the field of the current macroblock's own parity, so the bottom-field offset is added
        // when the resulting field is the bottom one.
        int i_poc_ref = list[i_ref >> b_il]->i_poc;
        if (b_il && (i_ref & 1) != b_odd)
            i_poc_ref += h->sh.i_delta_poc_bottom;
        // Signed: a reference later in output order gives a negative distance and so turns the
        // scaled vector round.
        const int i_dist = i_poc_cur - i_poc_ref;

        auto add_col = [&](int i_b8, int i_b4)
        {
            int c = col->refs[0][i_b8];
            if (c < 0 || c >= 32)
                return;
            // Fixed point with 8 fractional bits: distance 2 and an inverse of 64 give 128, one
            // half, so a component of 10 becomes (1280 + 128) >> 8 = 5. The 64-bit factor keeps
            // the products from overflowing before the shift.
            int64_t s = (int64_t)i_dist * col->inv_ref_dist[i_parity][c];
            int16_t *v = col->mvs[0][i_b4];
            ADD_CANDIDATE((v[0] * s + 128) >> 8, (v[1] * s + 128) >> 8);
        };
        // Besides the co-located macroblock, the ones to its right and below are tried. The
        // neighbour vectors above cover only the left and upper sides.
        add_col(mb->i_b8_xy, mb->i_b4_xy);
        // One macroblock to the right is two 8x8 or four 4x4 blocks on. The last column is left
        // out, as the index would run into the next row; the bottom row is treated likewise.
        if (mb->i_mb_x < mb->i_mb_width - 1)
            add_col(mb->i_b8_xy + 2, mb->i_b4_xy + 4);
        if (mb->i_mb_y < mb->i_mb_height - 1)
            add_col(mb->i_b8_xy + 2 * mb->i_b8_stride, mb->i_b4_xy + 4 * mb->i_b4_stride);
    }
#undef ADD_CANDIDATE

    *i_mvc = i;
}
