/*
 * lowres.cpp: frame cost estimates on the half-resolution planes.
 *
 * Every 8x8 block of a half-resolution plane stands for one macroblock.  It
 * is searched once per list and distance against its references with a
 * cheap search, given an intra estimate, and the best of these is kept per
 * (past, future) distance pair; the sums per row and per frame are cached
 * in the frame, so the type decision, the macroblock tree, the VBV plan and
 * rate control share one search.
 */
#include "common/common.h"
#include "encoder/lowres.h"
#include "encoder/me.h"
#include "encoder/weightp.h"

// Clears the record, then sets the constants and tables the half-resolution search reads. The
// search method, sub-pel level and chroma flag go into h->mb, not into the record, so they stay in
// force for later searches on this context until something else writes them. Run it before the
// first ovra_slicetype_frame_cost, because the block cost takes its vector cost table from
// a->p_mv_cost.
void ovra_slicetype_lowres_me_init(ovra_encoder_t *h, ovra_mb_analysis_t *a)
{
    memset((void *)a, 0, sizeof(*a));
    a->i_qp = 12;
    a->i_lambda = 1;
    a->i_lambda2 = ovra_qp_lambda2[12];
    a->p_mv_cost = h->mv_cost_tables[1];
    const int i_active[2] = { h->mb.i_fref[0], h->mb.i_fref[1] };
    // Zero or one active reference gives index 0, two give 1, three or more give 2; the clip also
    // keeps an empty list from indexing at -1.
    for (int l = 0; l < 2; l++)
        a->p_ref_cost[l] = ovra_ref_cost_table[1][ovra_clip3(i_active[l] - 1, 0, 2)];
    if (h->param.analyse.i_subme >= 2)
    {
        h->mb.i_me_method = OVRA_MIN(OVRA_ME_HEX, h->param.analyse.i_me);
        h->mb.i_subpel_refine = 4;
    }
    else
    {
        h->mb.i_me_method = OVRA_ME_DIA;
        h->mb.i_subpel_refine = 2;
    }
    h->mb.b_chroma_me = 0;
}

// Scales a cost by the block's inverse qscale factor in 8.8 fixed point, so 256 leaves it
// unchanged: cost 100 with factor 384 gives (38400 + 128) >> 8 = 150. The product is formed in 64
// bits so that a large cost and factor cannot overflow an int.
static inline int aq_weighted(const ovra_encoder_t *h, const ovra_frame_t *frame, int i_mb_xy, int cost)
{
    if (!h->param.rc.i_aq_mode)
        return cost;
    return (int)(((int64_t)cost * frame->inv_qscale_factor[i_mb_xy] + 128) >> 8);
}

// Joins both components so that one test finds a zero vector. The casts to uint16_t stop a
// negative x from spreading its sign into y: (-1, 0) becomes 0x0000FFFF.
static inline uint32_t mv_pack(const int16_t mv[2])
{
    return (uint16_t)mv[0] | ((uint32_t)(uint16_t)mv[1] << 16);
}

/* Intra estimate of the block whose source is in the encode buffer. */
static int lowres_intra_cost(ovra_encoder_t *h, const ovra_frame_t *fenc, int i_pel_offset)
{
    const int i_stride = fenc->i_stride_half;
    OVRA_ALIGNED_16(uint8_t edge_buf[9 * OVRA_PRED_STRIDE]);
    OVRA_ALIGNED_16(uint8_t edge[OVRA_PRED_8x8_EDGE_SIZE + 3]);
    uint8_t *pix = edge_buf + OVRA_PRED_STRIDE + 16;
    // The neighbours are source samples, not reconstructed ones, so blocks can be costed in any
    // order. Blocks on the picture border read outside it, so the plane needs filled padding at
    // the left, top and right.
    const uint8_t *src = fenc->half[0] + i_pel_offset;
    const uint8_t *fsrc = h->mb.enc_buf;

    /* 17 samples above (top-left first), 8 to the left */
    memcpy(pix - OVRA_PRED_STRIDE - 1, src - i_stride - 1, 17);
    for (int y = 0; y < 8; y++)
        pix[y * OVRA_PRED_STRIDE - 1] = src[y * i_stride - 1];

    int satds[3];
    // The combined function is optional; without it the loop costs three modes one by one. Only
    // the minimum is used, so the order of the results does not matter.
    if (h->pixel.intra_mb_cmp_x3_8x8c)
        h->pixel.intra_mb_cmp_x3_8x8c(fsrc, pix, satds);
    else
    {
        static const int modes[3] = { PRED_CHROMA_DC, PRED_CHROMA_H, PRED_CHROMA_V };
        for (int i = 0; i < 3; i++)
        {
            h->predict.predict_8x8c[modes[i]](pix);
            satds[i] = h->pixel.mb_cmp[PIXEL_8x8](fsrc, OVRA_MB_ENC_STRIDE, pix, OVRA_PRED_STRIDE);
        }
    }
    int i_best = OVRA_MIN3(satds[0], satds[1], satds[2]);

    if (h->param.analyse.i_subme > 1)
    {
        h->predict.predict_8x8c[PRED_CHROMA_P](pix);
        int c = h->pixel.mb_cmp[PIXEL_8x8](fsrc, OVRA_MB_ENC_STRIDE, pix, OVRA_PRED_STRIDE);
        i_best = OVRA_MIN(i_best, c);
        // All neighbours can be declared present because the border was copied above for each
        // block, the top-right samples included. The filtered edge depends on that border alone,
        // so one call serves all the modes below.
        h->predict.predict_8x8_filter(pix, edge, 15,
                                      OVRA_PRED_FILTER_LEFT | OVRA_PRED_FILTER_TOP | OVRA_PRED_FILTER_TOPRIGHT);
        // Starts at the first diagonal mode, since vertical, horizontal and DC were already costed
        // in their chroma form.
        for (int m = PRED_4x4_DDL; m <= PRED_4x4_HU; m++)
        {
            h->predict.predict_8x8[m](pix, edge);
            c = h->pixel.mb_cmp[PIXEL_8x8](fsrc, OVRA_MB_ENC_STRIDE, pix, OVRA_PRED_STRIDE);
            i_best = OVRA_MIN(i_best, c);
        }
    }
    // The fixed 5 handicaps intra against inter: a distortion of 100 counts as 105 and loses to a
    // vector cost of 104.
    return i_best + 5;
}

/* Bi-prediction of the block from two vectors into pix (stride 16). */
static void lowres_bipred(ovra_encoder_t *h, uint8_t *pix, const ovra_me_t m[2], const int16_t mv0[2],
                          const int16_t mv1[2], int i_bipred_weight, int b_hpel_planes)
{
    const int i_stride = m[0].i_stride[0];
    if (b_hpel_planes)
    {
        // Vectors are in quarter pels: bit 1 of x and y picks one of four half-pel planes, and the
        // shift by 2 gives the whole-pel offset. Vector (6, 4) reads plane 1, one column right and
        // one row down. Bit 0 is ignored, so this path expects even components.
        const uint8_t *src0 = m[0].p_ref[((mv0[0] & 2) >> 1) + (mv0[1] & 2)] + (mv0[0] >> 2) + (mv0[1] >> 2) * i_stride;
        const uint8_t *src1 = m[1].p_ref[((mv1[0] & 2) >> 1) + (mv1[1] & 2)] + (mv1[0] >> 2) + (mv1[1] >> 2) * i_stride;
        h->mc.avg[PIXEL_8x8](pix, OVRA_MB_ENC_STRIDE, src0, i_stride, src1, i_stride, i_bipred_weight);
    }
    else
    {
        OVRA_ALIGNED_16(uint8_t pix0[8 * 16]);
        OVRA_ALIGNED_16(uint8_t pix1[8 * 16]);
        int stride0 = 16, stride1 = 16;
        uint8_t *src0 = h->mc.get_ref(pix0, &stride0, (uint8_t *const *)m[0].p_ref, i_stride, mv0[0], mv0[1], 8, 8,
                                      m[0].weight);
        uint8_t *src1 = h->mc.get_ref(pix1, &stride1, (uint8_t *const *)m[1].p_ref, i_stride, mv1[0], mv1[1], 8, 8,
                                      m[1].weight);
        h->mc.avg[PIXEL_8x8](pix, OVRA_MB_ENC_STRIDE, src0, stride0, src1, stride1, i_bipred_weight);
    }
}

// For a B triple it compares bi-predictions from derived and zero vectors, the vector of each
// list, and the bi-prediction of those two; for a P triple, the list 0 vector and intra. Costs are
// added to sums that ovra_slicetype_frame_cost has to clear first. Vector candidates come from
// blocks to the right and below, so the frame must be walked from bottom right to top left. w may
// be NULL.
void ovra_slicetype_lowres_mb_cost(ovra_encoder_t *h, ovra_mb_analysis_t *a, ovra_frame_t **frames, int p0, int p1,
                                   int b, int dist_scale_factor, const int do_search[2], const ovra_weight_t *w)
{
    ovra_frame_t *fref0 = frames[p0];
    ovra_frame_t *fref1 = frames[p1];
    ovra_frame_t *fenc = frames[b];
    const int b_bidir = b < p1;
    const int i_mb_x = h->mb.i_mb_x;
    const int i_mb_y = h->mb.i_mb_y;
    const int i_mb_width = h->mb.i_mb_width;
    const int i_mb_height = h->mb.i_mb_height;
    const int i_mb_xy = i_mb_x + i_mb_y * i_mb_width;
    const int i_stride = fenc->i_stride_half;
    const int i_pel_offset = 8 * (i_mb_x + i_mb_y * i_stride);
    // 32 when b lies midway. When b is one frame after p0 in a gap of four, the scale is 64 and
    // the weight is 64 - 16 = 48.
    const int i_bipred_weight = h->param.analyse.b_weightb ? 64 - (dist_scale_factor >> 2) : 32;
    const int b_frame_score_mb = ovra_slicetype_in_scoring_area(h, i_mb_x, i_mb_y);
    int i_bcost = OVRA_COST_MAX;
    int list_used = 0;

    h->mc.copy[PIXEL_8x8](h->mb.enc_buf, OVRA_MB_ENC_STRIDE, fenc->half[0] + i_pel_offset, i_stride, 8);

    if (p0 != p1)
    {
        // Vectors and costs are cached by list and distance, index 0 meaning distance 1, so
        // triples that share a reference share its search. An entry is NULL where b is itself the
        // reference, and that list is not visited below.
        int16_t (*fenc_mvs[2])[2] = { b != p0 ? &fenc->half_mvs[0][b - p0 - 1][i_mb_xy] : NULL,
                                      b != p1 ? &fenc->half_mvs[1][p1 - b - 1][i_mb_xy] : NULL };
        int *fenc_costs[2] = { b != p0 ? &fenc->half_mv_costs[0][b - p0 - 1][i_mb_xy] : NULL,
                               b != p1 ? &fenc->half_mv_costs[1][p1 - b - 1][i_mb_xy] : NULL };
        const int b_weighted = w && w[0].weightfn;

        /* vector limits: a little beyond the picture, in lowres pels */
        h->mb.mv_min_fpel[0] = -8 * i_mb_x - 4;
        h->mb.mv_max_fpel[0] = 8 * (i_mb_width - i_mb_x - 1) + 4;
        // Quarter-pel limits reach 8 pels past the whole-pel ones: the leftmost block has a
        // minimum of -4 pels there and 4 * (-4 - 8) = -48 here.
        h->mb.mv_min_spel[0] = 4 * (h->mb.mv_min_fpel[0] - 8);
        h->mb.mv_max_spel[0] = 4 * (h->mb.mv_max_fpel[0] + 8);
        h->mb.mv_min_fpel[1] = -8 * i_mb_y - 4;
        h->mb.mv_max_fpel[1] = 8 * (i_mb_height - i_mb_y - 1) + 4;
        h->mb.mv_min_spel[1] = 4 * (h->mb.mv_min_fpel[1] - 8);
        h->mb.mv_max_spel[1] = 4 * (h->mb.mv_max_fpel[1] + 8);

        OVRA_ALIGNED_16(ovra_me_t m[2]);
        memset((void *)m, 0, sizeof(m));
        for (int l = 0; l < 2; l++)
        {
            ovra_frame_t *fref = l ? fref1 : fref0;
            m[l].i_block = PIXEL_8x8;
            m[l].p_mv_cost = a->p_mv_cost;
            m[l].i_ref_cost = 0;
            m[l].i_ref = 0;
            m[l].weight = l == 0 && b_weighted ? w : ovra_weight_off;
            for (int k = 0; k < 4; k++)
                m[l].p_ref[k] = fref->half[k] + i_pel_offset;
            m[l].p_ref_weighted = l == 0 && b_weighted ? fenc->weighted_luma[0] + i_pel_offset : m[l].p_ref[0];
            m[l].p_src[0] = h->mb.enc_buf;
            m[l].i_stride[0] = i_stride;
        }

        OVRA_ALIGNED_16(uint8_t pix[8 * 16]);
        const int b_hpel_planes = h->param.analyse.i_subme <= 1;
        if (b_bidir)
        {
            /* start from the vector the future reference used across both */
            int16_t mvr[2] = { 0, 0 };
            const int16_t (*ref_mvs)[2] = fref1->half_mvs[0][p1 - p0 - 1];
            // 0x7FFF in the first entry marks a P search of p1 against p0 that has not run; the
            // start is then the zero vector.
            if (ref_mvs && ref_mvs[0][0] != 0x7FFF)
            {
                mvr[0] = ref_mvs[i_mb_xy][0];
                mvr[1] = ref_mvs[i_mb_xy][1];
            }
            int16_t dmv[2][2];
            for (int c = 0; c < 2; c++)
            {
                // Splits the vector by distance: with mvr 8 and b midway the scale is 128, so d0 =
                // (1024 + 128) >> 8 = 4 and d1 = 4 - 8 = -4.
                int d0 = (mvr[c] * dist_scale_factor + 128) >> 8;
                int d1 = d0 - mvr[c];
                d0 = ovra_clip3(d0, h->mb.mv_min_spel[c], h->mb.mv_max_spel[c]);
                d1 = ovra_clip3(d1, h->mb.mv_min_spel[c], h->mb.mv_max_spel[c]);
                if (b_hpel_planes)
                {
                    // The half-pel plane lookup cannot address quarter positions, so the lowest
                    // bit is dropped.
                    d0 &= ~1;
                    d1 &= ~1;
                }
                dmv[0][c] = (int16_t)d0;
                dmv[1][c] = (int16_t)d1;
            }
            lowres_bipred(h, pix, m, dmv[0], dmv[1], i_bipred_weight, b_hpel_planes);
            int i_cost = h->pixel.mb_cmp[PIXEL_8x8](m[0].p_src[0], OVRA_MB_ENC_STRIDE, pix, OVRA_MB_ENC_STRIDE);
            if (i_cost < i_bcost)
            {
                i_bcost = i_cost;
                list_used = 3;
            }
            // If both derived vectors are zero, this candidate would equal the one just costed.
            if (mv_pack(dmv[0]) || mv_pack(dmv[1]))
            {
                h->mc.avg[PIXEL_8x8](pix, OVRA_MB_ENC_STRIDE, m[0].p_ref[0], i_stride, m[1].p_ref[0], i_stride,
                                     i_bipred_weight);
                i_cost = h->pixel.mb_cmp[PIXEL_8x8](m[0].p_src[0], OVRA_MB_ENC_STRIDE, pix, OVRA_MB_ENC_STRIDE);
                if (i_cost < i_bcost)
                {
                    i_bcost = i_cost;
                    list_used = 3;
                }
            }
        }

        for (int l = 0; l < 1 + b_bidir; l++)
        {
            if (do_search[l])
            {
                int16_t (*mvs)[2] = fenc_mvs[l] - i_mb_xy;
                int16_t mvc[4][2];
                int i_mvc = 0;
                /* neighbours already searched: right, and the row below */
                if (i_mb_x < i_mb_width - 1)
                {
                    mvc[i_mvc][0] = mvs[i_mb_xy + 1][0];
                    mvc[i_mvc++][1] = mvs[i_mb_xy + 1][1];
                }
                if (i_mb_y < i_mb_height - 1)
                {
                    const int below = i_mb_xy + i_mb_width;
                    mvc[i_mvc][0] = mvs[below][0];
                    mvc[i_mvc++][1] = mvs[below][1];
                    if (i_mb_x > 0)
                    {
                        mvc[i_mvc][0] = mvs[below - 1][0];
                        mvc[i_mvc++][1] = mvs[below - 1][1];
                    }
                    if (i_mb_x < i_mb_width - 1)
                    {
                        mvc[i_mvc][0] = mvs[below + 1][0];
                        mvc[i_mvc++][1] = mvs[below + 1][1];
                    }
                }
                // Missing candidates count as zero, so a block with a single neighbour gets a zero
                // predictor, and neighbours 6 and 4 give median(6, 4, 0) = 4. A fourth candidate
                // goes to the search but not into the median.
                for (int c = 0; c < 2; c++)
                    m[l].mvp[c] = (int16_t)ovra_median(i_mvc > 0 ? mvc[0][c] : 0, i_mvc > 1 ? mvc[1][c] : 0,
                                                       i_mvc > 2 ? mvc[2][c] : 0);
                ovra_me_search(h, &m[l], mvc, i_mvc, NULL);
                /* a little bias towards the zero vector */
                m[l].cost += (m[l].mv[0] | m[l].mv[1]) ? 3 : -2;
                // Stored at once because blocks to the left and above read it as a candidate, and
                // later triples at this distance reuse it.
                fenc_mvs[l][0][0] = m[l].mv[0];
                fenc_mvs[l][0][1] = m[l].mv[1];
                *fenc_costs[l] = m[l].cost;
            }
            else
            {
                // An earlier triple searched this list at this distance; the stored cost already
                // includes the bias around the zero vector.
                m[l].mv[0] = fenc_mvs[l][0][0];
                m[l].mv[1] = fenc_mvs[l][0][1];
                m[l].cost = *fenc_costs[l];
            }
            // list_used is 1 for the past, 2 for the future, 3 for both and 0 for intra. The
            // strict comparison keeps the earlier candidate on a tie.
            if (m[l].cost < i_bcost)
            {
                i_bcost = m[l].cost;
                list_used = l + 1;
            }
        }

        // Two zero vectors were already tried as a bi-prediction above, so they are skipped. The 5
        // added to this cost makes two searched vectors win only by a clear margin over one.
        if (b_bidir && (mv_pack(m[0].mv) || mv_pack(m[1].mv)))
        {
            lowres_bipred(h, pix, m, m[0].mv, m[1].mv, i_bipred_weight, b_hpel_planes);
            int i_cost = h->pixel.mb_cmp[PIXEL_8x8](m[0].p_src[0], OVRA_MB_ENC_STRIDE, pix, OVRA_MB_ENC_STRIDE) + 5;
            if (i_cost < i_bcost)
            {
                i_bcost = i_cost;
                list_used = 3;
            }
        }
    }

    // The flag is raised only after a P or intra pass. A B pass that comes earlier computes these
    // costs too, and the next pass computes them again from cleared frame sums.
    if (!fenc->b_intra_cost_done)
    {
        int i_icost = lowres_intra_cost(h, fenc, i_pel_offset);
        fenc->intra_cost[i_mb_xy] = (uint16_t)OVRA_MIN(i_icost, 0xffff);
        if (b_frame_score_mb)
        {
            int i_icost_aq = aq_weighted(h, fenc, i_mb_xy, fenc->intra_cost[i_mb_xy]);
            fenc->i_cost_estimate[0][0] += fenc->intra_cost[i_mb_xy];
            fenc->i_cost_estimate_aq[0][0] += i_icost_aq;
            fenc->row_costs[0][0][i_mb_y] += i_icost_aq;
        }
    }

    if (!b_bidir)
    {
        int i_icost = fenc->intra_cost[i_mb_xy];
        if (i_icost < i_bcost)
        {
            i_bcost = i_icost;
            list_used = 0;
            if (b_frame_score_mb)
                fenc->i_intra_count[b - p0]++;
        }
    }

    // Block costs are stored in 16 bits, so larger ones saturate instead of wrapping.
    i_bcost = OVRA_MIN(i_bcost, 0xffff);
    if (p0 != p1)
    {
        // Four blocks share a byte, two bits each: block 6 is in byte 1 at shift 4. The old pair
        // is cleared before the new choice is set.
        uint8_t *types = &fenc->half_inter_types[b - p0][p1 - b][i_mb_xy >> 2];
        const int shift = 2 * (i_mb_xy & 3);
        *types = (uint8_t)((*types & ~(3 << shift)) | (list_used << shift));

        int i_bcost_aq = aq_weighted(h, fenc, i_mb_xy, i_bcost);
        fenc->row_costs[b - p0][p1 - b][i_mb_y] += i_bcost_aq;
        if (b_frame_score_mb)
        {
            fenc->i_cost_estimate[b - p0][p1 - b] += i_bcost;
            fenc->i_cost_estimate_aq[b - p0][p1 - b] += i_bcost_aq;
        }
    }
    fenc->half_costs[b - p0][p1 - b][i_mb_xy] = (uint16_t)i_bcost;
}

// Returns the cached sum if the triple was computed before; otherwise clears the sums, runs the
// block cost over the frame and stores the result. The intra penalty is added to the returned
// value alone, so calls with and without it share one cache entry.
int ovra_slicetype_frame_cost(ovra_encoder_t *h, ovra_mb_analysis_t *a, ovra_frame_t **frames, int p0, int p1, int b,
                              int b_intra_penalty)
{
    ovra_frame_t *fenc = frames[b];
    int i_score;

    // A negative sum marks a triple that is not computed yet. With VBV the row costs are needed as
    // well, and -1 in the first row marks them as absent.
    if (fenc->i_cost_estimate[b - p0][p1 - b] >= 0 &&
        (!h->param.rc.i_vbv_bufsize || fenc->row_costs[b - p0][p1 - b][0] != -1))
        i_score = fenc->i_cost_estimate[b - p0][p1 - b];
    else
    {
        int do_search[2] = { b != p0 && fenc->half_mvs[0][b - p0 - 1][0][0] == 0x7FFF,
                             b != p1 && fenc->half_mvs[1][p1 - b - 1][0][0] == 0x7FFF };
        const ovra_weight_t *w = NULL;
        if (do_search[0])
        {
            if ((h->param.analyse.i_weightp == OVRA_WEIGHTP_SMART || h->param.analyse.i_weightp == -1) && b == p1)
            {
                ovra_slicetype_weights_analyse(h, fenc, frames[p0], 1);
                w = fenc->weights[0];
            }
            // The marker is removed by hand because the reduced scan below does not visit block 0;
            // left in place, it would cause a new search at each use of this distance.
            fenc->half_mvs[0][b - p0 - 1][0][0] = 0;
        }
        if (do_search[1])
            fenc->half_mvs[1][p1 - b - 1][0][0] = 0;
        if (b == p1)
            fenc->i_intra_count[b - p0] = 0;
        if (!fenc->b_intra_cost_done)
        {
            fenc->i_cost_estimate[0][0] = 0;
            fenc->i_cost_estimate_aq[0][0] = 0;
        }
        // The share of the gap that lies before b, in 8.8: b = 1 of 3 gives (256 + 1) / 3 = 85,
        // and a P triple gives 256. The fallback avoids a division by zero for an intra triple.
        const int dist_scale_factor = p1 != p0 ? ((b - p0) * 256 + (p1 - p0) / 2) / (p1 - p0) : 128;
        fenc->i_cost_estimate[b - p0][p1 - b] = 0;
        fenc->i_cost_estimate_aq[b - p0][p1 - b] = 0;

        const int i_mb_width = h->mb.i_mb_width, i_mb_height = h->mb.i_mb_height;
        // The macroblock tree and the VBV row costs need the outer blocks too, and a frame under 3
        // blocks wide or high has no inner area to score alone.
        if (h->param.rc.b_mbtree || h->param.rc.i_vbv_bufsize || i_mb_width < 3 || i_mb_height < 3)
        {
            for (h->mb.i_mb_y = i_mb_height - 1; h->mb.i_mb_y >= 0; h->mb.i_mb_y--)
            {
                fenc->row_costs[b - p0][p1 - b][h->mb.i_mb_y] = 0;
                if (!fenc->b_intra_cost_done)
                    fenc->row_costs[0][0][h->mb.i_mb_y] = 0;
                for (h->mb.i_mb_x = i_mb_width - 1; h->mb.i_mb_x >= 0; h->mb.i_mb_x--)
                    ovra_slicetype_lowres_mb_cost(h, a, frames, p0, p1, b, dist_scale_factor, do_search, w);
            }
        }
        else
        {
            for (h->mb.i_mb_y = i_mb_height - 2; h->mb.i_mb_y >= 1; h->mb.i_mb_y--)
                for (h->mb.i_mb_x = i_mb_width - 2; h->mb.i_mb_x >= 1; h->mb.i_mb_x--)
                    ovra_slicetype_lowres_mb_cost(h, a, frames, p0, p1, b, dist_scale_factor, do_search, w);
        }

        i_score = fenc->i_cost_estimate[b - p0][p1 - b];
        // With bias 0 a B cost of 1200 becomes 1000, and a larger bias lowers it further. The
        // scaled value goes into the cache, so it must not be scaled again on reuse; the AQ sum
        // stays unscaled.
        if (b != p1)
        {
            i_score = (int)((uint64_t)(uint32_t)i_score * 100 / (uint64_t)(120 + h->param.i_b_bias));
            fenc->i_cost_estimate[b - p0][p1 - b] = i_score;
        }
        else
            fenc->b_intra_cost_done = 1;
    }

    // At most one eighth is added, when all scored blocks are intra. With 25 of 100 intra, 8000
    // becomes 8000 + 8000 * 25 / 800 = 8250.
    if (b_intra_penalty)
        i_score += (int)((int64_t)i_score * fenc->i_intra_count[b - p0] / (ovra_slicetype_scored_mbs(h) * 8));
    return i_score;
}

int ovra_slicetype_vbv_frame_cost(ovra_encoder_t *h, ovra_mb_analysis_t *a, ovra_frame_t **frames, int p0, int p1,
                                  int b)
{
    // Needed even where its result is dropped, because both AQ branches read data that this call
    // fills in.
    int i_cost = ovra_slicetype_frame_cost(h, a, frames, p0, p1, b, 0);
    if (h->param.rc.i_aq_mode)
    {
        if (h->param.rc.b_mbtree)
            return ovra_slicetype_mbtree_cost_recalc(h, frames, p0, p1, b);
        return frames[b]->i_cost_estimate_aq[b - p0][p1 - b];
    }
    return i_cost;
}
