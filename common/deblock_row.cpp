/*
 * deblock_row.cpp: in-loop deblocking of one macroblock row (or one row of
 * macroblock pairs with field coding) of the reconstruction frame: boundary
 * strengths from the per-macroblock records, thresholds from the QPs, and
 * the edge kernels of the deblocking table.
 */
#include "common/common.h"
#include "common/rectangle.h"

/* alpha' and beta' by indexA / indexB, stored at index + 12 and padded with
 * the values that clipping the index to 0..51 would give */
const uint8_t ovra_deblock_alpha_table[76] =
{
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   4,   4,   5,   6,   7,   8,   9,  10,
     12,  13,  15,  17,  20,  22,  25,  28,  32,  36,  40,  45,
     50,  56,  63,  71,  80,  90, 101, 113, 127, 144, 162, 182,
    203, 226, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
};
// The padding lets callers index with QP plus offset and no clipping: QPs of 0..51 and offsets of
// -12..12 give -12..63, which is 0..75 after adding 12, exactly the 76 entries.
const uint8_t ovra_deblock_beta_table[76] =
{
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   2,   2,   2,   3,   3,   3,   3,   4,
      4,   4,   6,   6,   7,   7,   8,   8,   9,   9,  10,  10,
     11,  11,  12,  12,  13,  13,  14,  14,  15,  15,  16,  16,
     17,  17,  18,  18,
     18,  18,  18,  18,  18,  18,  18,  18,  18,  18,  18,  18,
};
/* tC0 by indexA for bS 0..3; bS 0 is never filtered */
const int8_t ovra_deblock_tc0_table[76][4] =
{
    {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 },
    {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 },
    /* indexA 0 .. 51 */
    {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 },
    {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 },
    {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 0 }, {-1, 0, 0, 1 },
    {-1, 0, 0, 1 }, {-1, 0, 0, 1 }, {-1, 0, 0, 1 }, {-1, 0, 1, 1 }, {-1, 0, 1, 1 }, {-1, 1, 1, 1 },
    {-1, 1, 1, 1 }, {-1, 1, 1, 1 }, {-1, 1, 1, 1 }, {-1, 1, 1, 2 }, {-1, 1, 1, 2 }, {-1, 1, 1, 2 },
    {-1, 1, 1, 2 }, {-1, 1, 2, 3 }, {-1, 1, 2, 3 }, {-1, 2, 2, 3 }, {-1, 2, 2, 4 }, {-1, 2, 3, 4 },
    {-1, 2, 3, 4 }, {-1, 3, 3, 5 }, {-1, 3, 4, 6 }, {-1, 3, 4, 6 }, {-1, 4, 5, 7 }, {-1, 4, 5, 8 },
    {-1, 4, 6, 9 }, {-1, 5, 7, 10}, {-1, 6, 8, 11}, {-1, 6, 8, 13}, {-1, 7, 10, 14}, {-1, 8, 11, 16},
    {-1, 9, 12, 18}, {-1, 10, 13, 20}, {-1, 11, 15, 23}, {-1, 13, 17, 25},
    /* padding above 51 */
    {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25},
    {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25},
};

namespace {

// Either the merge or the restore step, so that both visit the same rows with the same slots of
// the save buffer.
typedef void (*row_op_t)(ovra_encoder_t *h, int mb_y, uint8_t *buf);

/* With CAVLC and the 8x8 transform the stored counts are those of the four
 * interleaved 4x4 lists of each 8x8 block; the filter wants to know whether
 * the 8x8 block has coefficients at all. */
void deblock_munge_nnz_8x8(ovra_encoder_t *h, int mb_y, uint8_t *buf)
{
    ovra_mb_t *mb = &h->mb;
    const int i_width = h->sps->i_mb_width;
    for (int x = 0; x < i_width; x++)
    {
        const int xy = mb_y * i_width + x;
        uint8_t *nnz = mb->mb_nnz[xy];
        // The true counts are saved for every macroblock of the row, merged or not, because the
        // restore step copies all of them back without looking at the transform flag.
        memcpy(buf + 16 * x, nnz, 16);
        if (!mb->mb_transform_8x8[xy])
            continue;
        for (int q = 0; q < 4; q++)
        {
            const int i0 = 2 * (q & 1) + 8 * (q >> 1);
            // Quadrant q = 3 has i0 = 2 + 8 = 10 and covers counts 10, 11, 14 and 15. The flag is
            // written into mb_nnz itself, since that is where deblock_edge looks.
            const uint8_t any = (nnz[i0] | nnz[i0 + 1] | nnz[i0 + 4] | nnz[i0 + 5]) ? 1 : 0;
            nnz[i0] = nnz[i0 + 1] = nnz[i0 + 4] = nnz[i0 + 5] = any;
        }
    }
}

void deblock_restore_nnz(ovra_encoder_t *h, int mb_y, uint8_t *buf)
{
    // Must run over the same rows and slots as the merge, once filtering is done; until then
    // mb_nnz holds flags in place of counts for the merged macroblocks.
    const int i_width = h->sps->i_mb_width;
    for (int x = 0; x < i_width; x++)
        memcpy(h->mb.mb_nnz[mb_y * i_width + x], buf + 16 * x, 16);
}

/* The rows whose luma counts filtering row mb_y reads. */
void deblock_apply_rows(ovra_encoder_t *h, int mb_y, uint8_t *buf, row_op_t op)
{
    // Each row gets its own slot of 16 * i_width bytes, so buf needs up to 64 * i_width bytes with
    // field coding. There mb_y is the first row of a pair, so mb_y > 0 means that both rows above
    // exist.
    const int i_width = h->sps->i_mb_width;
    op(h, mb_y, buf);
    if (mb_y > 0)
        op(h, mb_y - 1, buf + 16 * i_width);
    if (h->sh.b_mbaff)
    {
        op(h, mb_y + 1, buf + 2 * 16 * i_width);
        if (mb_y > 0)
            op(h, mb_y - 2, buf + 3 * 16 * i_width);
    }
}

/* What one call needs besides the context. */
struct row_state
{
    ovra_encoder_t *h;
    int i_width;
    int b_interlaced;
    int b_bslice;
    int no_sub8x8;
    int mvy_limit;
    int i_alpha_offset;
    int i_beta_offset;
    int i_stride[2];        /* filter strides: luma, chroma */
    ovra_frame_t **ref0;
};

inline int abs_ge(int a, int b, int limit)
{
    return abs(a - b) >= limit;
}

/* bS 1 or 0 from references and vectors of the p and q blocks. */
int bs_motion(const row_state *s, int i_b8p, int i_b8q, int i_b4p, int i_b4q)
{
    // Reached when neither block has coefficients and neither macroblock is intra. The arguments
    // index the 8x8 and 4x4 grids of the whole frame. The first difference found in a list decides
    // for 1; 0 means that the references match and the vectors lie within the limits.
    const ovra_mb_t *mb = &s->h->mb;
    const int i_lists = s->b_bslice ? 2 : 1;
    for (int l = 0; l < i_lists; l++)
    {
        const int rp = mb->refs[l][i_b8p];
        const int rq = mb->refs[l][i_b8q];
        // In B slices the plain indices have to match in each list. A negative index takes this
        // path in P slices too, because it must not be used to look up ref0.
        if (s->b_bslice || rp < 0 || rq < 0)
        {
            if (rp != rq)
                return 1;
            if (rp < 0)
                continue;   /* neither block uses this list */
        }
        else
        {
            /* P: compared as pictures, so a weighted duplicate and its
             * source are the same reference */
            const int b_il = s->b_interlaced;
            // With field coding an index counts fields, two to each ref0 entry, with the parity in
            // its low bit. Indices 4 and 5 both lead to entry 2 but differ in parity, so they
            // still give 1.
            if (s->ref0[rp >> b_il]->i_poc != s->ref0[rq >> b_il]->i_poc ||
                (b_il && (rp & 1) != (rq & 1)))
                return 1;
        }
        const int16_t *mp = mb->mvs[l][i_b4p];
        const int16_t *mq = mb->mvs[l][i_b4q];
        // Vectors are in quarter samples. Horizontal components 3 and 7 differ by 4, one whole
        // sample, and give 1; 3 and 6 do not.
        if (abs_ge(mp[0], mq[0], 4) || abs_ge(mp[1], mq[1], s->mvy_limit))
            return 1;
    }
    return 0;
}

/*
 * One edge of macroblock (x, y): i_dir 0 vertical, 1 horizontal; e the edge
 * position (0 the macroblock edge, with neighbour xy_p).
 */
void deblock_edge(const row_state *s, int i_dir, int e, int mb_x, int mb_y, int xy_p,
                  uint8_t *pix_y, uint8_t *pix_u, uint8_t *pix_v)
{
    ovra_encoder_t *h = s->h;
    const ovra_mb_t *mb = &h->mb;
    const int i_width = s->i_width;
    const int xy_q = mb_y * i_width + mb_x;
    const int type_q = mb->mb_types[xy_q];
    const int type_p = mb->mb_types[xy_p];
    OVRA_ALIGNED_4(uint8_t bs[4]);

    if (e == 0 && (OVRA_MB_IS_INTRA(type_q) || OVRA_MB_IS_INTRA(type_p)))
    {
        // The edge of a macroblock with an intra side gets bS 4, except that a horizontal one gets
        // 3 with field coding. The strength is the same for the four segments, so one 32-bit store
        // sets them together.
        const int b_strong = !(i_dir == 1 && s->b_interlaced);
        ovra_store32(bs, b_strong ? 0x04040404u : 0x03030303u);
    }
    else if (e > 0 && OVRA_MB_IS_INTRA(type_q))
        ovra_store32(bs, 0x03030303u);
    else
    {
        /* positions of the p and q 4x4 blocks of segment i */
        const int px_mb = xy_p % i_width, py_mb = xy_p / i_width;
        // A row of the frame holds 2 * i_width 8x8 blocks and 4 * i_width 4x4 blocks. In a frame
        // 10 macroblocks wide, macroblock (3, 1) starts at 8x8 position 2 * (20 + 3) = 46 and 4x4
        // position 4 * (40 + 3) = 172.
        const int i_b8base_p = 2 * (py_mb * 2 * i_width + px_mb);
        const int i_b4base_p = 4 * (py_mb * 4 * i_width + px_mb);
        const int i_b8base_q = 2 * (mb_y * 2 * i_width + mb_x);
        const int i_b4base_q = 4 * (mb_y * 4 * i_width + mb_x);
        const uint8_t *nnz_q = mb->mb_nnz[xy_q];
        const uint8_t *nnz_p = mb->mb_nnz[xy_p];
        // The p block lies one column or row before the edge. For e = 2 that is 1 in the same
        // macroblock; for e = 0 it wraps to 3, the far side of the neighbour.
        const int ep = (e - 1) & 3;
        for (int i = 0; i < 4; i++)
        {
            const int qx = i_dir ? i : e, qy = i_dir ? e : i;
            const int px = i_dir ? i : ep, py = i_dir ? ep : i;
            // Coefficients on either side outrank motion. The next two branches rely on motion
            // being uniform inside an 8x8 block when 4x4 partitions are off: an odd edge lies
            // inside such a block and gets 0, and an odd segment repeats the one before it. A 2 is
            // not repeated, because it came from coefficients and says nothing about motion.
            if (nnz_q[qx + 4 * qy] || nnz_p[px + 4 * py])
                bs[i] = 2;
            else if (e > 0 && (e & 1) && s->no_sub8x8)
                bs[i] = 0;
            else if ((i & 1) && s->no_sub8x8 && bs[i - 1] != 2)
                bs[i] = bs[i - 1];
            else
                bs[i] = (uint8_t)bs_motion(s,
                    i_b8base_p + (px >> 1) + (py >> 1) * 2 * i_width,
                    i_b8base_q + (qx >> 1) + (qy >> 1) * 2 * i_width,
                    i_b4base_p + px + py * 4 * i_width,
                    i_b4base_q + qx + qy * 4 * i_width);
        }
    }

    // Four zero strengths mean that no segment would be filtered, so the threshold lookups and
    // kernel calls are skipped.
    if (!ovra_load32(bs))
        return;

    const int qp_q = mb->mb_qp[xy_q];
    const int qp_p = mb->mb_qp[xy_p];
    // bS 4 is stored for all four segments or for none, so the first one tells. It has to be split
    // off here because the tC0 table has columns for 0..3 only.
    const int b_bs4 = bs[0] == 4;
    OVRA_ALIGNED_4(int8_t tc[4]);

    /* luma */
    {
        // The rounded mean of both macroblocks. QPs 30 and 33 give 32; with zero offsets that is
        // table entry 44, alpha 32 and beta 9, and bS 2 gets a tC0 of 2.
        const int qp = (qp_q + qp_p + 1) >> 1;
        const int i_index_a = qp + s->i_alpha_offset;
        const int alpha = ovra_deblock_alpha_table[i_index_a + 12];
        const int beta = ovra_deblock_beta_table[qp + s->i_beta_offset + 12];
        if (alpha && beta)
        {
            uint8_t *pix = i_dir ? pix_y + 4 * e * s->i_stride[0] : pix_y + 4 * e;
            if (b_bs4)
                (i_dir ? h->deblock.deblock_luma_intra_v : h->deblock.deblock_luma_intra_h)
                    (pix, s->i_stride[0], alpha, beta);
            else
            {
                // bS 0 picks -1, which makes the luma kernel pass over that segment while its
                // neighbours are filtered.
                for (int i = 0; i < 4; i++)
                    tc[i] = ovra_deblock_tc0_table[i_index_a + 12][bs[i]];
                (i_dir ? h->deblock.deblock_luma_v : h->deblock.deblock_luma_h)
                    (pix, s->i_stride[0], alpha, beta, tc);
            }
        }
    }

    /* chroma: edges 0 and 2 of the luma grid are chroma edges 0 and 4 */
    if (e == 0 || e == 2)
    {
        // Each QP goes through the chroma table before averaging. The table need not be linear, so
        // mapping the average instead could give another result.
        const int qp = (h->chroma_qp_table[qp_q] + h->chroma_qp_table[qp_p] + 1) >> 1;
        const int i_index_a = qp + s->i_alpha_offset;
        const int alpha = ovra_deblock_alpha_table[i_index_a + 12];
        const int beta = ovra_deblock_beta_table[qp + s->i_beta_offset + 12];
        if (alpha && beta)
        {
            const int i_off = i_dir ? 2 * e * s->i_stride[1] : 2 * e;
            if (b_bs4)
            {
                auto fn = i_dir ? h->deblock.deblock_chroma_intra_v : h->deblock.deblock_chroma_intra_h;
                fn(pix_u + i_off, s->i_stride[1], alpha, beta);
                fn(pix_v + i_off, s->i_stride[1], alpha, beta);
            }
            else
            {
                // Adding one turns the -1 of bS 0 into 0, which the chroma kernels skip, and a tC0
                // of 0 into 1, which they filter with.
                for (int i = 0; i < 4; i++)
                    tc[i] = (int8_t)(ovra_deblock_tc0_table[i_index_a + 12][bs[i]] + 1);
                auto fn = i_dir ? h->deblock.deblock_chroma_v : h->deblock.deblock_chroma_h;
                fn(pix_u + i_off, s->i_stride[1], alpha, beta, tc);
                fn(pix_v + i_off, s->i_stride[1], alpha, beta, tc);
            }
        }
    }
}

} // namespace

void ovra_frame_deblock_row(ovra_encoder_t *h, int mb_y)
{
    ovra_frame_t *fdec = h->fdec;
    const int i_width = h->sps->i_mb_width;
    const int b_interlaced = !!h->sh.b_mbaff;
    // The merge is needed only when CAVLC and the 8x8 transform are both on; otherwise the stored
    // counts are used as they are.
    const int b_munge = !h->pps->b_cabac && h->pps->b_transform_8x8_mode;

    row_state s;
    s.h = h;
    s.i_width = i_width;
    s.b_interlaced = b_interlaced;
    s.b_bslice = h->sh.i_type == OVRA_SLICE_TYPE_B;
    s.no_sub8x8 = !(h->param.analyse.inter & OVRA_ANALYSE_P4X4);
    // Neighbouring rows of a field are two frame rows apart, so a vertical difference of 2 in
    // field units is as large as 4 in frame units.
    s.mvy_limit = 4 >> b_interlaced;
    s.i_alpha_offset = h->sh.i_alpha_c0_offset;
    s.i_beta_offset = h->sh.i_beta_offset;
    // With field coding the doubled stride makes a kernel step from row to row within one field,
    // across horizontal edges as well as along vertical ones.
    s.i_stride[0] = fdec->i_stride[0] << b_interlaced;
    s.i_stride[1] = fdec->i_stride[1] << b_interlaced;
    s.ref0 = h->ref_list0;

    /* Below this QP every internal edge has alpha or beta 0. */
    const int qp_thresh = 15 - OVRA_MIN(s.i_alpha_offset, s.i_beta_offset) -
                          OVRA_MAX(0, h->param.analyse.i_chroma_qp_offset);

    // From here until the restore at the end, scratch_buffer holds the only copy of the true
    // counts, so nothing called in between may use it.
    if (b_munge)
        deblock_apply_rows(h, mb_y, h->scratch_buffer, deblock_munge_nnz_8x8);

    for (int mb_x = 0; mb_x < i_width; mb_x++)
        for (int y = mb_y; y <= mb_y + b_interlaced; y++)
        {
            const int xy = y * i_width + mb_x;
            const int i_stride_y = fdec->i_stride[0];
            const int i_stride_uv = fdec->i_stride[1];
            uint8_t *pix_y = fdec->plane[0] + 16 * y * i_stride_y + 16 * mb_x;
            uint8_t *pix_u = fdec->plane[1] + 8 * y * i_stride_uv + 8 * mb_x;
            uint8_t *pix_v = fdec->plane[2] + 8 * y * i_stride_uv + 8 * mb_x;
            if (b_interlaced && (y & 1))
            {
                /* the bottom field macroblock covers the odd lines of the pair */
                pix_y -= 15 * i_stride_y;
                // For y = 1 the chroma start moves from row 8 to row 1, as the luma start moves
                // from row 16 to row 1.
                pix_u -= 7 * i_stride_uv;
                pix_v -= 7 * i_stride_uv;
            }

            ovra_mb_prefetch_fenc(h, fdec, mb_x, y);

            const int i_type = h->mb.mb_types[xy];
            // A skipped P macroblock has one vector and no coefficients, so its inner edges would
            // come out as bS 0. With zero offsets the threshold is 15: index 15 still reads alpha
            // 0, index 16 reads 4. Edge 0 is kept in both cases, since it also depends on the
            // neighbour.
            const int i_edges = (i_type == OVRA_MB_P_SKIP || h->mb.mb_qp[xy] <= qp_thresh) ? 1 : 4;
            // With the 8x8 transform edges 1 and 3 lie inside a transform block, so they are not
            // visited.
            const int i_step = h->mb.mb_transform_8x8[xy] ? 2 : 1;

            // Vertical edges come before horizontal ones, and both run in rising order. Later
            // edges read samples that earlier ones have changed, so another order would give
            // another picture.
            if (mb_x > 0)
                deblock_edge(&s, 0, 0, mb_x, y, xy - 1, pix_y, pix_u, pix_v);
            for (int e = i_step; e < i_edges; e += i_step)
                deblock_edge(&s, 0, e, mb_x, y, xy, pix_y, pix_u, pix_v);

            // With field coding neither macroblock of the first pair has a neighbour above, hence
            // y > 1. The neighbour is then two rows up, the macroblock of the same parity in the
            // pair above.
            if (y > b_interlaced)
                deblock_edge(&s, 1, 0, mb_x, y, xy - (i_width << b_interlaced), pix_y, pix_u, pix_v);
            for (int e = i_step; e < i_edges; e += i_step)
                deblock_edge(&s, 1, e, mb_x, y, xy, pix_y, pix_u, pix_v);
        }

    if (b_munge)
        deblock_apply_rows(h, mb_y, h->scratch_buffer, deblock_restore_nnz);
}
