/*
 * macroblock.cpp: the macroblock layer: setup per context, frame and slice,
 * neighbour cache load and save, direct prediction with the implicit
 * bi-prediction weights, and partition motion compensation.
 */
#include "common/common.h"
#include "common/rectangle.h"

#include <initializer_list>

namespace {



// i_size counts bytes, not elements, so callers multiply by the element size themselves. The
// pointer is written even on failure and is then NULL.
template <typename T> inline bool alloc_array(T **p, int i_size)
{
    *p = (T *)ovra_malloc(i_size);
    return *p != NULL;
}

// Rounds a non-negative x up to a multiple of a, which need not be a power of two: align_up(784,
// 64) gives 847 / 64 * 64 = 832.
inline int align_up(int x, int a) { return (x + a - 1) / a * a; }

inline int frame_align(ovra_encoder_t *h)
{
    return (h->param.cpu & OVRA_CPU_CACHE64) ? 64 : (h->param.cpu & OVRA_CPU_CACHE32) ? 32 : 16;
}

/* Byte offset of macroblock (x, y) in plane p of a frame with that plane's
 * stride; field rows when the rows are coded as field pairs. */
inline int mb_plane_offset(int p, int x, int y, int i_stride, int b_interlaced)
{
    const int bs = p ? 8 : 16;
    if (b_interlaced)
        return bs * (x + (y & ~1) * i_stride) + (y & 1) * i_stride;
    return bs * (x + y * i_stride);
}

} // namespace

/* ---- setup per context -------------------------------------------------- */

int ovra_mb_cache_init(ovra_encoder_t *h)
{
    // The first failed allocation returns -1 and leaves the earlier buffers in h->mb, where
    // ovra_mb_cache_end finds and frees them. Slots that this setup does not fill also reach that
    // function, so h->mb has to start out zeroed.
    ovra_mb_t *mb = &h->mb;
    const int i_mb_width = h->sps->i_mb_width;
    const int i_mb_height = h->sps->i_mb_height;
    const int b_interlaced = !!h->param.b_interlaced;

    mb->i_mb_width = mb->i_mb_stride = i_mb_width;
    mb->i_mb_height = i_mb_height;
    mb->i_b8_stride = 2 * i_mb_width;
    mb->i_b4_stride = 4 * i_mb_width;
    mb->b_interlaced = b_interlaced;
    // A positive count set beforehand is kept, otherwise it is derived from the picture size. The
    // arrays per macroblock below are sized by it, so it must cover the largest i_mb_xy in use.
    if (mb->i_mb_count <= 0)
        mb->i_mb_count = i_mb_width * i_mb_height;
    const int n = mb->i_mb_count;

#define ALLOC(var, size) do { if (!alloc_array(&(var), (size))) return -1; } while (0)
    ALLOC(mb->mb_qp, n);
    ALLOC(mb->mb_cbp, n * (int)sizeof(int16_t));
    ALLOC(mb->mb_direct8x8, n);
    ALLOC(mb->mb_transform_8x8, n);
    // Eight bytes per macroblock: the four modes of the bottom row, three of the right column and
    // one filler. The lower right block is shared by row and column, so it is stored once, as
    // entry 3.
    ALLOC(mb->mb_intra_modes, n * 8);
    // The 24 counts are 16 for luma in raster order, then 4 for each chroma plane, as
    // ovra_mb_cache_save lays them out.
    ALLOC(mb->mb_nnz, n * 24);
    if (h->param.b_cabac)
    {
        ALLOC(mb->mb_chroma_pred_mode, n);
        // Eight pairs of bytes per macroblock, in the same order as the intra modes: bottom row
        // first, then the right column.
        ALLOC(mb->mb_mvd[0], n * 16);
        ALLOC(mb->mb_mvd[1], n * 16);
    }

    /* Best 16x16 vectors per list and reference entry.  With field coding
     * every frame gives two entries, so list 0 may hold up to 32.  A
     * macroblock coded intra writes none, and its neighbours read its entry
     * as a candidate: the store starts at zero vectors, never at what the
     * heap held. */
    const int i_ref_max = 16 << b_interlaced;
    for (int l = 0; l < 2; l++)
    {
        int i_refs = l ? (h->param.i_b_pyramid ? 2 : 1) : OVRA_MIN(h->param.i_frameref, 16);
        i_refs <<= b_interlaced;
        // Weighted prediction adds as many list 0 entries as the numeric value of i_weightp, up to
        // the limit. The extra entries are added after the doubling for fields, so they are not
        // doubled themselves.
        if (h->param.analyse.i_weightp == OVRA_WEIGHTP_BLIND || h->param.analyse.i_weightp == OVRA_WEIGHTP_SMART)
            i_refs = OVRA_MIN(i_refs + h->param.analyse.i_weightp, i_ref_max);
        i_refs = OVRA_MAX(i_refs, 1);
        for (int r = 0; r < i_refs; r++)
        {
            ALLOC(mb->mv16x16[l][r], n * 4);
            memset(mb->mv16x16[l][r], 0, n * 4);
        }
    }

    /* buffers for weighted copies of reference planes */
    const int i_align = frame_align(h);
    const int i_padv = 32 << b_interlaced;
    if (h->param.analyse.i_weightp == OVRA_WEIGHTP_BLIND || h->param.analyse.i_weightp == OVRA_WEIGHTP_SMART)
    {
        // The 64 extra pixels per line leave 32 on either side of the picture, and i_padv adds 32
        // lines above and below, or 64 with field coding.
        int i_stride = align_up(16 * i_mb_width + 64, i_align);
        int i_lines = 16 * i_mb_height + 2 * i_padv;
        for (int k = 0; k < h->param.analyse.i_weightp; k++)
            ALLOC(mb->weighted_plane_buf[k], i_stride * i_lines);
    }
    else if (h->param.analyse.i_weightp == -1)
    {
        /* half-resolution weighting, only where the lookahead runs */
        int i_threads = OVRA_MAX(h->param.i_threads, 0);
        // The range test stands before the array access, so h->thread is not indexed past
        // OVRA_THREAD_MAX. With a synchronous lookahead only the context at index i_threads gets
        // the buffer; without one each context that comes here does.
        if (!h->param.i_sync_lookahead || (i_threads <= OVRA_THREAD_MAX && h == h->thread[i_threads]))
        {
            int i_stride = align_up(8 * i_mb_width + 64, i_align);
            int i_lines = 8 * i_mb_height + 2 * i_padv;
            ALLOC(mb->weighted_plane_buf[0], i_stride * i_lines);
        }
    }

    /* the unfiltered last row of the macroblock row above, per parity */
    for (int f = 0; f <= b_interlaced; f++)
        for (int p = 0; p < 3; p++)
        {
            int i_size = (16 * i_mb_width + 32) >> !!p;
            uint8_t *buf;
            ALLOC(buf, i_size);
            memset(buf, 0, i_size);
            // The pointer is moved 8 bytes in because ovra_mb_cache_load starts reading one pixel
            // left of the macroblock, at index -1 for the first column. At the right end it reads
            // up to luma index 16 * i_mb_width + 7, which the 32 spare bytes cover.
            // ovra_mb_cache_end must take off the same 8 bytes.
            mb->intra_top_rows[f][p] = buf + 8;
        }
#undef ALLOC
    return 0;
}

// Pointers are cleared once freed, so a second call does not free a buffer twice. The loops run
// over the full array bounds whatever the parameters were, hence they also meet slots that were
// never filled.
void ovra_mb_cache_end(ovra_encoder_t *h)
{
    ovra_mb_t *mb = &h->mb;
    for (int f = 0; f < 2; f++)
        for (int p = 0; p < 3; p++)
        {
            // The test comes before the subtraction, since NULL - 8 would no longer look empty.
            // Without field coding the second parity has no rows.
            if (mb->intra_top_rows[f][p])
                ovra_free(mb->intra_top_rows[f][p] - 8);
            mb->intra_top_rows[f][p] = NULL;
        }
    for (int k = 0; k < 16; k++)
    {
        ovra_free(mb->weighted_plane_buf[k]);
        mb->weighted_plane_buf[k] = NULL;
    }
    for (int l = 0; l < 2; l++)
    {
        for (int r = 0; r < OVRA_MB_REF0_MAX; r++)
        {
            ovra_free(mb->mv16x16[l][r]);
            mb->mv16x16[l][r] = NULL;
        }
        ovra_free(mb->mb_mvd[l]);
        mb->mb_mvd[l] = NULL;
    }
    ovra_free(mb->mb_chroma_pred_mode);
    ovra_free(mb->mb_nnz);
    ovra_free(mb->mb_intra_modes);
    ovra_free(mb->mb_transform_8x8);
    ovra_free(mb->mb_direct8x8);
    ovra_free(mb->mb_cbp);
    ovra_free(mb->mb_qp);
    mb->mb_chroma_pred_mode = NULL;
    mb->mb_nnz = NULL;
    mb->mb_intra_modes = NULL;
    mb->mb_transform_8x8 = NULL;
    mb->mb_direct8x8 = NULL;
    mb->mb_cbp = NULL;
    mb->mb_qp = NULL;
}

/* ---- setup per frame ---------------------------------------------------- */

void ovra_mb_frame_refs_init(ovra_encoder_t *h)
{
    // The working arrays for types, partitions, references and vectors are those of the frame
    // being reconstructed. What ovra_mb_cache_save writes thus stays with the frame, and direct
    // prediction can read it later when that frame has become the first of list 1.
    ovra_mb_t *mb = &h->mb;
    ovra_frame_t *fdec = h->fdec;
    const int i_ref0 = OVRA_MIN(h->i_ref0, 16);
    const int i_ref1 = OVRA_MIN(h->i_ref1, 16);

    mb->mb_types = fdec->mb_types;
    mb->mb_partitions = fdec->mb_partitions;
    for (int l = 0; l < 2; l++)
    {
        mb->mvs[l] = fdec->mvs[l];
        mb->refs[l] = fdec->refs[l];
    }
    mb->i_fref[0] = i_ref0;
    mb->i_fref[1] = i_ref1;

    // The counts and POCs are kept with the frame because its stored reference indices mean
    // nothing without the list they pointed into. A later B frame uses them to build col_ref_map.
    fdec->i_ref_count[0] = i_ref0;
    fdec->i_ref_count[1] = i_ref1;
    for (int i = 0; i < i_ref0; i++)
        fdec->ref_pocs[0][i] = h->ref_list0[i]->i_poc;

    if (h->sh.i_type == OVRA_SLICE_TYPE_B)
    {
        for (int i = 0; i < i_ref1; i++)
            fdec->ref_pocs[1][i] = h->ref_list1[i]->i_poc;

        /* co-located list-0 indices into the current list 0 */
        ovra_frame_t *col = h->ref_list1[0];
        // The map is shifted by two so that the negative reference values -2 and -1 can be looked
        // up like the others and give themselves back.
        mb->col_ref_map[0] = -2;
        mb->col_ref_map[1] = -1;
        const int i_col_refs = OVRA_MIN(col->i_ref_count[0], 16);
        for (int i = 0; i < i_col_refs; i++)
        {
            int j;
            for (j = 0; j < i_ref0; j++)
                if (h->ref_list0[j]->i_poc == col->ref_pocs[0][i])
                    break;
            // Entries are matched by POC and the first match wins. If the co-located entry 0 had
            // POC 8 and the current list 0 holds POCs 4 and 8, col_ref_map[2] becomes 1. A frame
            // no longer in the list gives -2, which makes direct_temporal fail for blocks that use
            // it.
            mb->col_ref_map[i + 2] = j < i_ref0 ? j : -2;
        }
    }
    else if (h->sh.i_type == OVRA_SLICE_TYPE_P)
        memset(mb->cache.skip, 0, sizeof(mb->cache.skip));

    // This covers the positions that ovra_mb_cache_load does not write, such as index 16 to the
    // right of the first block row, which must not look like usable neighbours.
    memset(mb->cache.ref, OVRA_CACHE_REF_UNAVAIL, sizeof(mb->cache.ref));

    /* 256 / POC distance per field parity and list-0 entry */
    const int b_il = !!h->sh.b_mbaff;
    const int i_delta = h->sh.i_delta_poc_bottom;
    for (int i = 0; i <= b_il; i++)
        for (int j = 0; j < (i_ref0 << b_il); j++)
        {
            int i_poc_ref = h->ref_list0[j >> b_il]->i_poc;
            // Even entries stand for the field of the same parity as the current one, odd entries
            // for the opposite one. Parity 0 therefore adds the bottom offset to odd entries and
            // parity 1 adds it to even ones.
            if (b_il && (j & 1) != i)
                i_poc_ref += i_delta;
            int d = fdec->i_poc + i * i_delta - i_poc_ref;
            // Adding d / 2 rounds the quotient for positive distances: d = 3 gives (1 + 256) / 3 =
            // 85. A distance of 0 would divide by zero and is stored as 256, the same as distance
            // 1.
            fdec->inv_ref_dist[i][j] = d ? (int16_t)((d / 2 + 256) / d) : 256;
        }

    /* availability of the blocks whose neighbours all lie inside */
    mb->i_neighbour4[6] = mb->i_neighbour4[9] = mb->i_neighbour4[12] = mb->i_neighbour4[14] =
        OVRA_MB_LEFT | OVRA_MB_TOP | OVRA_MB_TOPLEFT | OVRA_MB_TOPRIGHT;
    // These blocks lack the top-right bit because that neighbour is coded later or lies in the
    // macroblock to the right. Block 3, for example, has block 4 there. The entries not set here
    // depend on the surrounding macroblocks and are filled by ovra_mb_cache_load.
    mb->i_neighbour4[3] = mb->i_neighbour4[7] = mb->i_neighbour4[11] = mb->i_neighbour4[13] =
        mb->i_neighbour4[15] = mb->i_neighbour8[3] = OVRA_MB_LEFT | OVRA_MB_TOP | OVRA_MB_TOPLEFT;
}

/* ---- setup per slice ---------------------------------------------------- */

void ovra_mb_thread_init(ovra_encoder_t *h)
{
    ovra_mb_t *mb = &h->mb;
    const int i_type = h->sh.i_type;

    mb->i_me_method = h->param.analyse.i_me;
    mb->i_subpel_refine = h->param.analyse.i_subme;
    // In B slices levels 6 and 8 drop to 5 and 7; other levels stay as configured.
    if (i_type == OVRA_SLICE_TYPE_B && (mb->i_subpel_refine == 6 || mb->i_subpel_refine == 8))
        mb->i_subpel_refine--;
    mb->b_chroma_me = h->param.analyse.b_chroma_me && i_type == OVRA_SLICE_TYPE_P && mb->i_subpel_refine > 4;
    mb->b_dct_decimate = i_type == OVRA_SLICE_TYPE_B ||
                         (h->param.analyse.b_dct_decimate && i_type != OVRA_SLICE_TYPE_I);

    // Source pixels are packed as 16 luma rows followed by the two chroma blocks side by side, 8
    // columns apart.
    mb->p_enc[0] = mb->enc_buf;
    mb->p_enc[1] = mb->enc_buf + 16 * OVRA_MB_ENC_STRIDE;
    mb->p_enc[2] = mb->enc_buf + 16 * OVRA_MB_ENC_STRIDE + 8;
    // Each block keeps a free row above and a free column to its left for neighbour pixels. Luma
    // starts at row 2, not 1, because its top-left pixel lies at one stride plus one byte before
    // it and must still be inside the buffer. Luma ends at row 17, so row 18 is free as the row
    // above chroma.
    mb->p_rec[0] = mb->rec_buf + 2 * OVRA_MB_REC_STRIDE;
    mb->p_rec[1] = mb->rec_buf + 19 * OVRA_MB_REC_STRIDE;
    mb->p_rec[2] = mb->rec_buf + 19 * OVRA_MB_REC_STRIDE + 16;
}

/* ---- cache load and save ------------------------------------------------ */

void ovra_mb_prefetch_fenc(ovra_encoder_t *h, ovra_frame_t *frame, int i_mb_x, int i_mb_y)
{
    // Only one chroma plane is fetched per call: plane 1 for even columns and plane 2 for odd
    // ones, so two neighbouring macroblocks cover both.
    int i_stride_y = frame->i_stride[0];
    int i_stride_uv = frame->i_stride[1];
    h->mc.prefetch_fenc(frame->plane[0] + 16 * (i_mb_x + i_mb_y * i_stride_y), i_stride_y,
                        frame->plane[1 + (i_mb_x & 1)] + 8 * (i_mb_x + i_mb_y * i_stride_uv), i_stride_uv,
                        i_mb_x);
}

// Both pointers name the fifth of the eight rows, so the loop runs from four rows above to three
// below. A 16-row column takes two calls, centred on rows 4 and 12.
void ovra_mb_copy_column8(uint8_t *dst, const uint8_t *src)
{
    for (int i = -4; i < 4; i++)
        dst[i * OVRA_MB_REC_STRIDE] = src[i * OVRA_MB_REC_STRIDE];
}

// Macroblocks must be loaded in coding order with ovra_mb_cache_save run in between. The neighbour
// data comes from the arrays that the save fills, and without field coding the left pixel column
// is taken from p_rec, which still holds the previous macroblock. The block caches are 8 entries
// wide: the current macroblock starts at index 12, its left neighbours at 11 and its top ones at
// 4.
void ovra_mb_cache_load(ovra_encoder_t *h, int i_mb_x, int i_mb_y)
{
    ovra_mb_t *mb = &h->mb;
    ovra_mb_cache_t *c = &mb->cache;
    const int i_mb_stride = mb->i_mb_stride;
    const int i_mb_xy = i_mb_y * i_mb_stride + i_mb_x;
    const int b_il = mb->b_interlaced;
    const int i_slice_type = h->sh.i_type;

    /* 1. position */
    mb->i_mb_x = i_mb_x;
    mb->i_mb_y = i_mb_y;
    mb->i_mb_xy = i_mb_xy;
    // Both indices name the top-left block. With 10 macroblocks per row, x = 3 and y = 2 give
    // i_b8_xy = 2 * (2 * 20 + 3) = 86, that is row 4, column 6 of the 8x8 grid.
    mb->i_b8_xy = 2 * (i_mb_y * mb->i_b8_stride + i_mb_x);
    mb->i_b4_xy = 4 * (i_mb_y * mb->i_b4_stride + i_mb_x);
    mb->i_neighbour = 0;
    mb->i_neighbour_intra = 0;
    mb->i_neighbour_edge = 0;
    mb->i_mb_type_top = mb->i_mb_type_left = mb->i_mb_type_topleft = mb->i_mb_type_topright = -1;
    mb->i_mb_left_xy = mb->i_mb_top_xy = mb->i_mb_topleft_xy = mb->i_mb_topright_xy = -1;

    /* 2.-3. neighbours: the top one is the macroblock of the same field */
    const int i_top_xy = i_mb_stride * (i_mb_y - 1 - b_il) + i_mb_x;
    const int i_first_mb = h->sh.i_first_mb;
    const int b_constrained = h->param.b_constrained_intra;
    // A neighbour passes up to three tests. Inside the picture it gets its index and its edge bit;
    // at or after the first macroblock of the slice also its type and i_neighbour bit; and the
    // intra bit unless constrained intra prediction rules out an inter macroblock. One that fails
    // the first test keeps -1 for both index and type.
    auto neighbour = [&](int b_exists, int i_xy, int i_bit, int *p_index, int *p_type)
    {
        if (!b_exists)
            return;
        mb->i_neighbour_edge |= i_bit;
        *p_index = i_xy;
        if (i_xy >= i_first_mb)
        {
            mb->i_neighbour |= i_bit;
            *p_type = mb->mb_types[i_xy];
            if (!b_constrained || OVRA_MB_IS_INTRA(*p_type))
                mb->i_neighbour_intra |= i_bit;
        }
    };
    // With field pairs the top neighbour lies two rows up. For a width of 10, x = 4 and y = 3 it
    // is 10 * (3 - 1 - 1) + 4 = 14, in row 1. Both rows of the first pair get a negative index and
    // so have no top neighbour.
    neighbour(i_top_xy >= 0, i_top_xy, OVRA_MB_TOP, &mb->i_mb_top_xy, &mb->i_mb_type_top);
    neighbour(i_mb_x > 0, i_mb_xy - 1, OVRA_MB_LEFT, &mb->i_mb_left_xy, &mb->i_mb_type_left);
    neighbour(i_mb_x > 0 && i_top_xy >= 1, i_top_xy - 1, OVRA_MB_TOPLEFT,
              &mb->i_mb_topleft_xy, &mb->i_mb_type_topleft);
    neighbour(i_mb_x < i_mb_stride - 1 && i_top_xy >= -1, i_top_xy + 1, OVRA_MB_TOPRIGHT,
              &mb->i_mb_topright_xy, &mb->i_mb_type_topright);

    /* The row above belongs to another thread's band: keep away from it
     * (with field pairs the row of the pair above is the one that counts). */
    const int b_band_top = i_mb_y - 1 - b_il < h->i_band_first_row;
    // Only the edge mask is cut here; i_neighbour keeps its bits. The same flag makes step 8 clear
    // the pixel row above instead of reading it.
    if (b_band_top)
        mb->i_neighbour_edge &= OVRA_MB_LEFT;

    // The flags decide whether a neighbour may be read, not the indices: i_top can name a
    // macroblock of another slice while b_top is 0.
    const int b_top = !!(mb->i_neighbour & OVRA_MB_TOP);
    const int b_left = !!(mb->i_neighbour & OVRA_MB_LEFT);
    const int i_top = mb->i_mb_top_xy;
    const int i_left = mb->i_mb_left_xy;

    /* 4. top neighbour: cbp, intra modes, non-zero counts */
    if (b_top)
    {
        c->i_cbp_top = mb->mb_cbp[i_top];
        memcpy(&c->intra4x4_pred_mode[4], &mb->mb_intra_modes[i_top][0], 4);
        // Entries 18, 19 and 22, 23 are the lower rows of the two chroma blocks and go above the
        // current ones, at 1, 2 and 25, 26. Entries 12 to 15 are the bottom luma row.
        const uint8_t *nnz = mb->mb_nnz[i_top];
        c->non_zero_count[0] = 0;
        c->non_zero_count[1] = nnz[18];
        c->non_zero_count[2] = nnz[19];
        c->non_zero_count[3] = 0;
        memcpy(&c->non_zero_count[4], &nnz[12], 4);
        c->non_zero_count[24] = 0;
        c->non_zero_count[25] = nnz[22];
        c->non_zero_count[26] = nnz[23];
        c->non_zero_count[27] = 0;
    }
    else
    {
        // Without a top neighbour cbp and the modes read -1 and the counts 0x80, which is larger
        // than a real count of at most 16 and so can be told from it.
        c->i_cbp_top = -1;
        ovra_store32(&c->intra4x4_pred_mode[4], 0xFFFFFFFFu);
        ovra_store64(&c->non_zero_count[0], 0x8080808080808080ull);
        ovra_store32(&c->non_zero_count[24], 0x80808080u);
    }

    /* 5. left neighbour */
    if (b_left)
    {
        c->i_cbp_left = mb->mb_cbp[i_left];
        // The right column is modes 4, 5 and 6 and then 3, the corner entry that belongs to the
        // bottom row as well.
        const int8_t *modes = mb->mb_intra_modes[i_left];
        c->intra4x4_pred_mode[11] = modes[4];
        c->intra4x4_pred_mode[19] = modes[5];
        c->intra4x4_pred_mode[27] = modes[6];
        c->intra4x4_pred_mode[35] = modes[3];
        const uint8_t *nnz = mb->mb_nnz[i_left];
        // This has to come after the top neighbour. Index 27 lies in the row above the second
        // chroma block but is also the left neighbour of the third luma row, so the value written
        // by step 4 must be replaced here.
        c->non_zero_count[11] = nnz[3];
        c->non_zero_count[19] = nnz[7];
        c->non_zero_count[27] = nnz[11];
        c->non_zero_count[35] = nnz[15];
        c->non_zero_count[8] = nnz[17];
        c->non_zero_count[16] = nnz[19];
        c->non_zero_count[32] = nnz[21];
        c->non_zero_count[40] = nnz[23];
    }
    else
    {
        c->i_cbp_left = -1;
        c->intra4x4_pred_mode[11] = c->intra4x4_pred_mode[19] =
            c->intra4x4_pred_mode[27] = c->intra4x4_pred_mode[35] = -1;
        c->non_zero_count[11] = c->non_zero_count[19] = c->non_zero_count[27] =
            c->non_zero_count[35] = c->non_zero_count[8] = c->non_zero_count[16] =
            c->non_zero_count[32] = c->non_zero_count[40] = OVRA_CACHE_NNZ_UNAVAIL;
    }

    /* 6. neighbours with the 8x8 transform */
    if (h->pps->b_transform_8x8_mode)
        c->i_neighbour_transform_size = (b_left && mb->mb_transform_8x8[i_left] != 0) +
                                        (b_top && mb->mb_transform_8x8[i_top] != 0);

    /* 7. field pairs: every frame gives two reference entries */
    if (h->sh.b_mbaff)
    {
        mb->i_fref[0] = OVRA_MIN(h->i_ref0, 16) << 1;
        mb->i_fref[1] = OVRA_MIN(h->i_ref1, 16) << 1;
        // With field pairs in use the macroblocks share one coding mode, so the number of
        // interlaced neighbours is simply the number of available ones.
        c->i_neighbour_interlaced = b_top + b_left;
    }

    /* 8. pixels */
    ovra_frame_t *fenc = h->fenc;
    ovra_frame_t *fdec = h->fdec;
    int i_offset[3];
    for (int p = 0; p < 3; p++)
    {
        const int s = !!p;
        const int i_stride = fdec->i_stride[p];
        // The offset uses the plain stride, while i_pic_stride is doubled for field rows. Source,
        // reconstruction and reference planes are all addressed with this one offset, so they must
        // share the stride of fdec.
        const int o = mb_plane_offset(p, i_mb_x, i_mb_y, i_stride, b_il);
        const int i_pic_stride = i_stride << b_il;
        i_offset[p] = o;
        mb->i_pic_stride[p] = i_pic_stride;

        h->mc.copy[p ? PIXEL_8x8 : PIXEL_16x16](mb->p_enc[p], OVRA_MB_ENC_STRIDE,
                                                fenc->plane[p] + o, i_pic_stride, 16 >> s);
        mb->p_enc_plane[p] = fenc->plane[p] + o;

        // The row starts at the top-left pixel. Its 25 luma bytes are that pixel, 16 above and 8
        // to the top right; for chroma they are 1 + 8 + 4 = 13.
        uint8_t *top = mb->p_rec[p] - OVRA_MB_REC_STRIDE - 1;
        const int i_top_len = s ? 13 : 25;
        if (i_mb_y == 0 || b_band_top)
            memset(top, 0, i_top_len);
        else if (!h->param.b_sliced_threads)
            memcpy(top, mb->intra_top_rows[i_mb_y & h->sh.b_mbaff & 1][p] + ((16 * i_mb_x) >> s) - 1, i_top_len);
        else
            memcpy(top, fdec->plane[p] + o - i_pic_stride - 1, i_top_len);

        uint8_t *rec = mb->p_rec[p];
        if (!b_il)
        {
            // p_rec still holds the previous macroblock, so its last column becomes the left
            // neighbour column of this one. This must happen before anything is predicted into
            // p_rec. Chroma has 8 rows and needs one call, luma two.
            ovra_mb_copy_column8(rec - 1 + 4 * OVRA_MB_REC_STRIDE, rec + (s ? 7 : 15) + 4 * OVRA_MB_REC_STRIDE);
            if (!s)
                ovra_mb_copy_column8(rec - 1 + 12 * OVRA_MB_REC_STRIDE, rec + 15 + 12 * OVRA_MB_REC_STRIDE);
        }
        else
        {
            // In field pairs the macroblock coded just before may be the other one of the pair,
            // not the left one. The column is therefore read from the frame, at every second line,
            // where ovra_mb_cache_save has put it.
            const uint8_t *src = fdec->plane[p] + o - 1;
            for (int i = 0; i < (16 >> s); i++)
                rec[i * OVRA_MB_REC_STRIDE - 1] = src[i * i_pic_stride];
        }
    }

    /* 9.-10. reference planes at the macroblock */
    if (i_slice_type != OVRA_SLICE_TYPE_I)
    {
        const int i_lists = i_slice_type == OVRA_SLICE_TYPE_B ? 2 : 1;
        for (int l = 0; l < i_lists; l++)
        {
            ovra_frame_t **list = l ? h->ref_list1 : h->ref_list0;
            const int i_refs = OVRA_MIN(mb->i_fref[l], OVRA_MB_REF0_MAX);
            for (int i = 0; i < i_refs; i++)
            {
                ovra_frame_t *ref = list[i >> b_il];
                int o[3] = { i_offset[0], i_offset[1], i_offset[2] };
                // Odd entries point into the field of the other parity: one line down from a top
                // field macroblock, one line up from a bottom field one. For i_mb_y = 5 the factor
                // is 1 - 2 * 1 = -1.
                if (b_il && (i & 1))
                    for (int p = 0; p < 3; p++)
                        o[p] += fdec->i_stride[p] * (1 - 2 * (i_mb_y & 1));
                // Slots 0 to 3 take the luma planes in hpel, slots 4 and 5 the two chroma planes,
                // which motion compensation later reads as 3 + p.
                for (int k = 0; k < 4; k++)
                    mb->p_fref[l][i][k] = ref->hpel[k] ? ref->hpel[k] + o[0] : NULL;
                mb->p_fref[l][i][4] = ref->plane[1] + o[1];
                mb->p_fref[l][i][5] = ref->plane[2] + o[2];
                if (!l)
                {
                    // Weights belong to frames, so both fields of a reference share one entry.
                    // Without a weight or a weighted copy the plain luma plane is used.
                    const int w = i >> b_il;
                    mb->p_fref_weighted[i] = h->sh.weight[w][0].weightfn && fenc->weighted_luma[w]
                                           ? fenc->weighted_luma[w] + o[0] : mb->p_fref[0][i][0];
                }
            }
            if (fdec->integral && !b_il)
                for (int i = 0; i < OVRA_MIN(i_refs, 16); i++)
                    mb->p_integral[l][i] = list[i]->integral
                                         ? list[i]->integral + 16 * (i_mb_x + i_mb_y * fdec->i_stride[0]) : NULL;
        }
    }

    /* 11. */
    ovra_mb_prefetch_fenc(h, fenc, i_mb_x, i_mb_y);

    /* 12. vectors, references and vector differences of the neighbours */
    if (i_slice_type != OVRA_SLICE_TYPE_I)
    {
        const int i_lists = i_slice_type == OVRA_SLICE_TYPE_B ? 2 : 1;
        const int i_b8s = mb->i_b8_stride;
        const int i_b4s = mb->i_b4_stride;
        // An index is split back into row and column because a block row of the finer grids spans
        // the whole picture width. With 10 macroblocks per row, 23 is row 2, column 3 and gives 2
        // * (2 * 20 + 3) = 86.
        auto b8_of = [&](int xy) { return 2 * ((xy / i_mb_stride) * i_b8s + xy % i_mb_stride); };
        auto b4_of = [&](int xy) { return 4 * ((xy / i_mb_stride) * i_b4s + xy % i_mb_stride); };
        for (int l = 0; l < i_lists; l++)
        {
            int8_t *ref = c->ref[l];
            int16_t (*mv)[2] = c->mv[l];
            const int8_t *refs = mb->refs[l];
            int16_t (*mvs)[2] = mb->mvs[l];

            if (mb->i_neighbour & OVRA_MB_TOPLEFT)
            {
                int b8 = b8_of(mb->i_mb_topleft_xy);
                int b4 = b4_of(mb->i_mb_topleft_xy);
                // The neighbour's lower right block is the one that touches this macroblock: the
                // second 8x8 block of its lower row and the fourth 4x4 block of its last row.
                ref[3] = refs[b8 + 1 + i_b8s];
                ovra_mv_store(mv[3], ovra_mv_load(mvs[b4 + 3 + 3 * i_b4s]));
            }
            else
            {
                ref[3] = OVRA_CACHE_REF_UNAVAIL;
                // Missing neighbours get a zero vector besides the mark, because the median in
                // direct_spatial reads all three vectors without looking at their references.
                ovra_mv_store(mv[3], 0);
            }

            if (b_top)
            {
                int b8 = b8_of(i_top);
                int b4 = b4_of(i_top);
                // One reference covers an 8x8 block and is written for both 4x4 columns above it,
                // while the 16 bytes copied below are four separate vectors.
                ref[4] = ref[5] = refs[b8 + i_b8s];
                ref[6] = ref[7] = refs[b8 + 1 + i_b8s];
                memcpy(mv[4], mvs[b4 + 3 * i_b4s], 16);
            }
            else
            {
                // Each byte 0xFE reads as -2 in the signed cache. It differs from the -1 that
                // ovra_mb_cache_save stores for intra macroblocks, which are present but have no
                // reference.
                ovra_store32(&ref[4], 0xFEFEFEFEu);
                memset(mv[4], 0, 16);
            }

            if (mb->i_neighbour & OVRA_MB_TOPRIGHT)
            {
                int b8 = b8_of(mb->i_mb_topright_xy);
                int b4 = b4_of(mb->i_mb_topright_xy);
                ref[8] = refs[b8 + i_b8s];
                ovra_mv_store(mv[8], ovra_mv_load(mvs[b4 + 3 * i_b4s]));
            }
            else
            {
                ref[8] = OVRA_CACHE_REF_UNAVAIL;
                ovra_mv_store(mv[8], 0);
            }

            if (b_left)
            {
                int b8 = b8_of(i_left);
                int b4 = b4_of(i_left);
                ref[11] = ref[19] = refs[b8 + 1];
                ref[27] = ref[35] = refs[b8 + 1 + i_b8s];
                for (int k = 0; k < 4; k++)
                    ovra_mv_store(mv[11 + 8 * k], ovra_mv_load(mvs[b4 + 3 + k * i_b4s]));
            }
            else
            {
                ref[11] = ref[19] = ref[27] = ref[35] = OVRA_CACHE_REF_UNAVAIL;
                for (int k = 0; k < 4; k++)
                    ovra_mv_store(mv[11 + 8 * k], 0);
            }

            if (h->param.b_cabac)
            {
                uint8_t (*mvd)[2] = c->mvd[l];
                if (b_top)
                    memcpy(mvd[4], mb->mb_mvd[l][i_top][0], 8);
                else
                    memset(mvd[4], 0, 8);
                if (b_left)
                {
                    // Entries 4, 5, 6 and 3 are the right column from top to bottom, as for the
                    // intra modes.
                    ovra_store16(mvd[11], ovra_load16(mb->mb_mvd[l][i_left][4]));
                    ovra_store16(mvd[19], ovra_load16(mb->mb_mvd[l][i_left][5]));
                    ovra_store16(mvd[27], ovra_load16(mb->mb_mvd[l][i_left][6]));
                    ovra_store16(mvd[35], ovra_load16(mb->mb_mvd[l][i_left][3]));
                }
                else
                {
                    ovra_store16(mvd[11], 0);
                    ovra_store16(mvd[19], 0);
                    ovra_store16(mvd[27], 0);
                    ovra_store16(mvd[35], 0);
                }
            }
        }
    }

    /* 13. B: distance tables of the macroblock's parity, direct flags */
    if (i_slice_type == OVRA_SLICE_TYPE_B)
    {
        const int i_parity = i_mb_y & 1 & b_il;
        // The tables come from ovra_mb_bipred_init, which must have run for the current reference
        // lists. The parity matters because the two fields of a frame can have different POCs and
        // hence different distances.
        mb->dist_scale_factor = mb->dist_scale_factor_buf[i_parity];
        mb->bipred_weight = mb->bipred_weight_buf[i_parity];
        if (h->param.b_cabac)
        {
            for (int k = 0; k < 4; k++)
                ovra_store32(&c->skip[12 + 8 * k], 0);
            // The stored byte has one bit per 8x8 block. The left neighbour's right column is
            // blocks 1 and 3 (bits 2 and 8), the top neighbour's lower row blocks 2 and 3 (bits 4
            // and 8). A neighbour with only block 3 direct stores 8 and sets skip[27] on the left
            // or skip[6] above.
            int i_dl = b_left ? mb->mb_direct8x8[i_left] : 0;
            int i_dt = b_top ? mb->mb_direct8x8[i_top] : 0;
            c->skip[11] = !!(i_dl & 2);
            c->skip[27] = !!(i_dl & 8);
            c->skip[4] = !!(i_dt & 4);
            c->skip[6] = !!(i_dt & 8);
        }
    }

    /* 14. P: the skip vector */
    if (i_slice_type == OVRA_SLICE_TYPE_P)
        ovra_mb_mv_predict_pskip(h, c->pskip_mv);

    /* 15. intra availability of the blocks on the macroblock's edges */
    const int n = mb->i_neighbour_intra;
    if (n & OVRA_MB_TOP)
    {
        mb->i_neighbour4[1] = mb->i_neighbour4[4] = 15;
        // The pixels to the top right of block 0 belong to the macroblock above, not to the one at
        // its top right, so this bit follows from the top neighbour being usable.
        mb->i_neighbour8[0] = mb->i_neighbour4[0] = (n & 11) | OVRA_MB_TOPRIGHT;
    }
    else
    {
        mb->i_neighbour4[1] = mb->i_neighbour4[4] = OVRA_MB_LEFT;
        mb->i_neighbour8[0] = mb->i_neighbour4[0] = n & 11;
    }
    // For the blocks in the left column below the first row, the blocks above and to the top right
    // lie inside this macroblock. Only the left and top-left bits depend on the neighbour.
    if (n & OVRA_MB_LEFT)
        mb->i_neighbour8[2] = mb->i_neighbour4[2] = mb->i_neighbour4[8] = mb->i_neighbour4[10] = 15;
    else
        mb->i_neighbour8[2] = mb->i_neighbour4[2] = mb->i_neighbour4[8] = mb->i_neighbour4[10] =
            OVRA_MB_TOP | OVRA_MB_TOPRIGHT;
    // The upper right block is the only one whose top-right pixels come from the top-right
    // macroblock. Its left neighbour is inside and its top-left pixel belongs to the macroblock
    // above.
    mb->i_neighbour8[1] = mb->i_neighbour4[5] =
        (n & OVRA_MB_TOPRIGHT) | OVRA_MB_LEFT | ((n & OVRA_MB_TOP) ? OVRA_MB_TOP | OVRA_MB_TOPLEFT : 0);
}

// Writes the finished macroblock back to the position that ovra_mb_cache_load set, so type, cbp,
// QP and the caches must be final. It also changes live state: i_qp, i_last_qp, i_last_dqp, the
// transform flag and, for PCM, the cbp fields may differ afterwards.
void ovra_mb_cache_save(ovra_encoder_t *h)
{
    ovra_mb_t *mb = &h->mb;
    ovra_mb_cache_t *c = &mb->cache;
    ovra_frame_t *fdec = h->fdec;
    const int i_mb_xy = mb->i_mb_xy;
    const int i_type = mb->i_type;
    const int b_il = mb->b_interlaced;
    const int b_intra = OVRA_MB_IS_INTRA(i_type);
    const int i_slice_type = h->sh.i_type;

    /* 1. pixels into the reconstruction frame */
    for (int p = 0; p < 3; p++)
    {
        int o = mb_plane_offset(p, mb->i_mb_x, mb->i_mb_y, fdec->i_stride[p], b_il);
        h->mc.copy[p ? PIXEL_8x8 : PIXEL_16x16](fdec->plane[p] + o, fdec->i_stride[p] << b_il,
                                                mb->p_rec[p], OVRA_MB_REC_STRIDE, p ? 8 : 16);
    }
    ovra_mb_prefetch_fenc(h, fdec, mb->i_mb_x, mb->i_mb_y);

    /* 2. type and partition */
    mb->mb_types[i_mb_xy] = (int8_t)(i_type == OVRA_MB_I_8X8 ? OVRA_MB_I_4X4 : i_type);
    // Intra macroblocks are recorded as one 16x16 partition, so that direct prediction from this
    // frame treats them as a single block.
    mb->mb_partitions[i_mb_xy] = (uint8_t)(b_intra ? OVRA_PART_16X16 : mb->i_partition);
    mb->i_mb_prev_xy = i_mb_xy;

    /* 3. intra modes of the bottom row and the right column */
    int8_t *modes = mb->mb_intra_modes[i_mb_xy];
    // Other macroblocks have no block modes and store DC for their neighbours to predict from.
    // Under constrained intra prediction an inter macroblock stores -1 instead, the same value
    // that the load gives for a missing neighbour.
    if (i_type == OVRA_MB_I_4X4 || i_type == OVRA_MB_I_8X8)
    {
        memcpy(modes, &c->intra4x4_pred_mode[36], 4);
        modes[4] = c->intra4x4_pred_mode[15];
        modes[5] = c->intra4x4_pred_mode[23];
        modes[6] = c->intra4x4_pred_mode[31];
        modes[7] = 0;
    }
    else if (b_intra || !h->param.b_constrained_intra)
        memset(modes, PRED_4x4_DC, 8);
    else
        memset(modes, -1, 8);

    /* 4. non-zero counts */
    uint8_t *nnz = mb->mb_nnz[i_mb_xy];
    if (i_type == OVRA_MB_I_PCM)
        memset(nnz, 16, 24);
    else
    {
        for (int y = 0; y < 4; y++)
            memcpy(&nnz[4 * y], &c->non_zero_count[12 + 8 * y], 4);
        // The chroma blocks sit in the columns left of luma: 9, 10, 17, 18 for the first plane and
        // 33, 34, 41, 42 for the second.
        nnz[16] = c->non_zero_count[9];
        nnz[17] = c->non_zero_count[10];
        nnz[18] = c->non_zero_count[17];
        nnz[19] = c->non_zero_count[18];
        nnz[20] = c->non_zero_count[33];
        nnz[21] = c->non_zero_count[34];
        nnz[22] = c->non_zero_count[41];
        nnz[23] = c->non_zero_count[42];
    }

    /* 5. QP; a macroblock without residual keeps the previous QP */
    if (i_type == OVRA_MB_I_PCM)
    {
        // i_last_qp is left alone, so the QP difference of the next macroblock is still measured
        // from the last one that was not PCM.
        mb->mb_qp[i_mb_xy] = 0;
        mb->i_last_dqp = 0;
        mb->i_cbp_chroma = 2;
        mb->i_cbp_luma = 15;
        mb->b_transform_8x8 = 0;
        mb->mb_cbp[i_mb_xy] = 0x72f;
    }
    else
    {
        // An intra 16x16 macroblock codes a QP difference even with an empty cbp, so its own QP
        // stands. Others without residual send none, and the decoder stays at the old value. With
        // i_last_qp = 26 and i_qp = 30, an empty macroblock stores 26 and a difference of 0.
        if (i_type == OVRA_MB_I_16X16 || mb->i_cbp_luma || mb->i_cbp_chroma)
            mb->mb_qp[i_mb_xy] = (int8_t)mb->i_qp;
        else
        {
            mb->i_qp = mb->i_last_qp;
            mb->mb_qp[i_mb_xy] = (int8_t)mb->i_last_qp;
        }
        // The difference has to be taken before i_last_qp is overwritten on the next line.
        mb->i_last_dqp = mb->i_qp - mb->i_last_qp;
        mb->i_last_qp = mb->i_qp;
    }

    /* 6. transform flag */
    if (!mb->i_cbp_luma && i_type != OVRA_MB_I_8X8)
        mb->b_transform_8x8 = 0;
    // Without luma residual no transform flag is coded and 0 is recorded. I_8X8 keeps its flag,
    // which is all that tells it from I_4X4 once the type has been stored.
    mb->mb_transform_8x8[i_mb_xy] = (int8_t)mb->b_transform_8x8;

    /* 7. references and vectors */
    if (i_slice_type != OVRA_SLICE_TYPE_I)
    {
        const int i_lists = i_slice_type == OVRA_SLICE_TYPE_B ? 2 : 1;
        const int i_b8 = mb->i_b8_xy;
        const int i_b8s = mb->i_b8_stride;
        for (int l = 0; l < i_lists; l++)
        {
            int8_t *refs = mb->refs[l];
            int16_t (*mvs)[2] = mb->mvs[l] + mb->i_b4_xy;
            if (!b_intra)
            {
                // Indices 12, 14, 28 and 30 are the first 4x4 block of each 8x8 block. Only these
                // are stored, so a reference must be uniform within its 8x8 block.
                refs[i_b8] = c->ref[l][12];
                refs[i_b8 + 1] = c->ref[l][14];
                refs[i_b8 + i_b8s] = c->ref[l][28];
                refs[i_b8 + i_b8s + 1] = c->ref[l][30];
                for (int y = 0; y < 4; y++)
                    memcpy(mvs[y * mb->i_b4_stride], c->mv[l][12 + 8 * y], 16);
            }
            else
            {
                // The value -1 means no reference, and the vectors are zeroed so that a
                // neighbour's median does not pick up leftovers.
                refs[i_b8] = refs[i_b8 + 1] = refs[i_b8 + i_b8s] = refs[i_b8 + i_b8s + 1] = -1;
                for (int y = 0; y < 4; y++)
                    memset(mvs[y * mb->i_b4_stride], 0, 16);
            }
        }
    }

    /* 8. what only the CABAC coder reads back */
    if (h->param.b_cabac)
    {
        if (b_intra && i_type != OVRA_MB_I_PCM)
        {
            int m = mb->i_chroma_pred_mode;
            // The DC variants for missing edges are an internal choice of predictor; the bitstream
            // has a single DC mode, so they are folded into it.
            mb->mb_chroma_pred_mode[i_mb_xy] = (int8_t)(m >= PRED_CHROMA_DC_LEFT && m <= PRED_CHROMA_DC_128 ? PRED_CHROMA_DC : m);
        }
        else
            mb->mb_chroma_pred_mode[i_mb_xy] = PRED_CHROMA_DC;

        if (i_slice_type != OVRA_SLICE_TYPE_I)
        {
            const int i_lists = i_slice_type == OVRA_SLICE_TYPE_B ? 2 : 1;
            // Skipped and direct macroblocks code no vector difference, so their neighbours must
            // read zeros and not what the cache held.
            const int b_mvd = !b_intra && i_type != OVRA_MB_P_SKIP &&
                              i_type != OVRA_MB_B_DIRECT && i_type != OVRA_MB_B_SKIP;
            for (int l = 0; l < i_lists; l++)
            {
                uint8_t (*mvd)[2] = mb->mb_mvd[l][i_mb_xy];
                if (b_mvd)
                {
                    memcpy(mvd[0], c->mvd[l][36], 8);
                    ovra_store16(mvd[4], ovra_load16(c->mvd[l][15]));
                    ovra_store16(mvd[5], ovra_load16(c->mvd[l][23]));
                    ovra_store16(mvd[6], ovra_load16(c->mvd[l][31]));
                    ovra_store16(mvd[7], 0);
                }
                else
                    memset(mvd, 0, 16);
            }
        }

        if (i_slice_type == OVRA_SLICE_TYPE_B)
        {
            // Bit k stands for 8x8 block k. Skipped and direct macroblocks set all four bits,
            // B_8X8 only those of its direct blocks; ovra_mb_cache_load turns them into the
            // neighbour flags.
            int i_direct = 0;
            if (i_type == OVRA_MB_B_DIRECT || i_type == OVRA_MB_B_SKIP)
                i_direct = 15;
            else if (i_type == OVRA_MB_B_8X8)
                for (int k = 0; k < 4; k++)
                    if (mb->i_sub_partition[k] == OVRA_SUB_DIRECT_8X8)
                        i_direct |= 1 << k;
            mb->mb_direct8x8[i_mb_xy] = (uint8_t)i_direct;
        }
    }
}

/* ---- direct prediction -------------------------------------------------- */

namespace {

/* The 8x8 blocks that start a partition of the co-located macroblock, with
 * the rectangle each one covers (width, height in 4x4 blocks). */
struct col_block { int k, i_cache, w, h; };

// One entry per partition is enough because the blocks of a partition share their motion. Shapes
// not listed, 16x16 among them, fall to the single 4x4-unit rectangle that covers the whole
// macroblock.
int col_partition_blocks(int i_partition, col_block out[4])
{
    switch (i_partition)
    {
    case OVRA_PART_16X8:
        out[0] = {0, 12, 4, 2};
        out[1] = {2, 28, 4, 2};
        return 2;
    case OVRA_PART_8X16:
        out[0] = {0, 12, 2, 4};
        out[1] = {1, 14, 2, 4};
        return 2;
    case OVRA_PART_8X8:
        out[0] = {0, 12, 2, 2};
        out[1] = {1, 14, 2, 2};
        out[2] = {2, 28, 2, 2};
        out[3] = {3, 30, 2, 2};
        return 4;
    default:
        out[0] = {0, 12, 4, 4};
        return 1;
    }
}

const int direct_cache_index[4] = { 12, 14, 28, 30 };

// Derives both vectors from the co-located list 0 vector, scaled by POC distance. A return of 0
// means no prediction, and the cache may by then be partly overwritten, since blocks are written
// as the loop goes.
int direct_temporal(ovra_encoder_t *h, ovra_frame_t *col, const col_block *blocks, int i_blocks)
{
    ovra_mb_t *mb = &h->mb;
    ovra_mb_cache_t *c = &mb->cache;
    const int b_il = mb->b_interlaced;

    ovra_mb_cache_rect_ref(&c->ref[1][12], 4, 4, 0);
    // An intra co-located macroblock has no motion, so both lists use reference 0 with zero
    // vectors, over the whole macroblock.
    if (OVRA_MB_IS_INTRA(col->mb_types[mb->i_mb_xy]))
    {
        ovra_mb_cache_rect_ref(&c->ref[0][12], 4, 4, 0);
        ovra_mb_cache_rect_mv(&c->mv[0][12], 4, 4, 0);
        ovra_mb_cache_rect_mv(&c->mv[1][12], 4, 4, 0);
        return 1;
    }

    for (int b = 0; b < i_blocks; b++)
    {
        const int k = blocks[b].k;
        const int i_col_ref = col->refs[0][mb->i_b8_xy + (k & 1) + (k >> 1) * mb->i_b8_stride];
        if (i_col_ref < 0)
            return 0;
        const int i_mapped = mb->col_ref_map[(i_col_ref >> b_il) + 2];
        if (i_mapped < 0)
            return 0;
        // The parity bit of the co-located index is kept while its frame number is mapped. With
        // field pairs, index 3 is frame 1 with parity bit 1; if that frame maps to 2, the result
        // is 1 + 2 * 2 = 5.
        const int i_ref = (i_col_ref & b_il) + i_mapped * (1 << b_il);

        const int f = mb->dist_scale_factor[i_ref][0];
        // The vector is read from the outer corner of the macroblock, not the first 4x4 block of
        // the 8x8 block: k = 3 reads column 3, row 3.
        const int16_t *v = col->mvs[0][mb->i_b4_xy + 3 * (k & 1) + 3 * (k >> 1) * mb->i_b4_stride];
        // The factor has 8 fractional bits. With f = 128 and v[0] = 10, mv0x is (1280 + 128) >> 8
        // = 5 and mv1x is 5 - 10 = -5, so the two vectors point in opposite directions.
        const int mv0x = (f * v[0] + 128) >> 8;
        const int mv0y = (f * v[1] + 128) >> 8;
        const int mv1x = mv0x - v[0];
        const int mv1y = mv0y - v[1];
        // Both vectors are tested, since either can be the one pointing down. The limit applies
        // only with more than one thread.
        if (h->param.i_threads > 1 && (mb->mv_max_spel[1] < mv0y || mb->mv_max_spel[1] < mv1y))
            return 0;

        ovra_mb_cache_rect_ref(&c->ref[0][blocks[b].i_cache], blocks[b].w, blocks[b].h, i_ref);
        ovra_mb_cache_rect_mv(&c->mv[0][blocks[b].i_cache], blocks[b].w, blocks[b].h, ovra_pack16to32(mv0x, mv0y));
        ovra_mb_cache_rect_mv(&c->mv[1][blocks[b].i_cache], blocks[b].w, blocks[b].h, ovra_pack16to32(mv1x, mv1y));
    }
    return 1;
}

// Derives one reference and vector per list from the neighbours A (left), B (top) and C (top
// right) in the cache, then zeroes vectors where the co-located block is still. It needs the
// neighbour entries loaded by ovra_mb_cache_load.
int direct_spatial(ovra_encoder_t *h, ovra_frame_t *col, const col_block *blocks, int i_blocks)
{
    ovra_mb_t *mb = &h->mb;
    ovra_mb_cache_t *c = &mb->cache;
    int i_ref[2];
    int16_t mv[2][2];

    for (int l = 0; l < 2; l++)
    {
        int i_refa = c->ref[l][11];
        int i_refb = c->ref[l][4];
        int i_refc = c->ref[l][8];
        const int16_t *mv_a = c->mv[l][11];
        const int16_t *mv_b = c->mv[l][4];
        const int16_t *mv_c = c->mv[l][8];
        // Only a missing C is replaced by the top-left neighbour. An intra one, stored as -1, is
        // present and stays.
        if (i_refc == OVRA_CACHE_REF_UNAVAIL)
        {
            i_refc = c->ref[l][3];
            mv_c = c->mv[l][3];
        }

        // The smallest non-negative reference wins: candidates -1, 2 and 0 give 0. If none is
        // valid, r stays -1 and the list is unused.
        int r = -1;
        for (int cand : {i_refa, i_refb, i_refc})
            if (cand >= 0 && (r < 0 || cand < r))
                r = cand;
        i_ref[l] = r;

        if (r >= 0)
        {
            int i_match = (i_refa == r) + (i_refb == r) + (i_refc == r);
            const int16_t *src = NULL;
            // When just one neighbour uses the chosen reference, its vector is taken as it is;
            // with two or three the median of all three vectors is used, including those with
            // another reference.
            if (i_match == 1)
                src = i_refa == r ? mv_a : i_refb == r ? mv_b : mv_c;
            if (src)
            {
                mv[l][0] = src[0];
                mv[l][1] = src[1];
            }
            else
            {
                mv[l][0] = (int16_t)ovra_median(mv_a[0], mv_b[0], mv_c[0]);
                mv[l][1] = (int16_t)ovra_median(mv_a[1], mv_b[1], mv_c[1]);
            }
        }
        else
            mv[l][0] = mv[l][1] = 0;

        // An unused list is stored as -1, from which mc_partition later knows to predict from the
        // other list alone.
        ovra_mb_cache_rect_ref(&c->ref[l][12], 4, 4, r);
        ovra_mb_cache_rect_mv(&c->mv[l][12], 4, 4, ovra_pack16to32(mv[l][0], mv[l][1]));
    }

    // With no usable neighbour in either list both references become 0. The vectors are already
    // zero from the loop, so the co-located test can be left out.
    if (i_ref[0] < 0 && i_ref[1] < 0)
    {
        ovra_mb_cache_rect_ref(&c->ref[0][12], 4, 4, 0);
        ovra_mb_cache_rect_ref(&c->ref[1][12], 4, 4, 0);
        return 1;
    }

    if (h->param.i_threads > 1 && (mb->mv_max_spel[1] < mv[0][1] || mb->mv_max_spel[1] < mv[1][1]))
        return 0;

    /* co-located blocks that (nearly) stand still zero the vectors of the
     * lists whose reference is 0 */
    const uint32_t mv0 = ovra_pack16to32(mv[0][0], mv[0][1]);
    const uint32_t mv1 = ovra_pack16to32(mv[1][0], mv[1][1]);
    // The block loop is entered only if it could change something: a vector that is not yet zero
    // and a list with reference 0.
    if (!OVRA_MB_IS_INTRA(col->mb_types[mb->i_mb_xy]) && (mv0 || mv1) && (i_ref[0] == 0 || i_ref[1] == 0))
    {
        for (int b = 0; b < i_blocks; b++)
        {
            const int k = blocks[b].k;
            const int i_b8 = mb->i_b8_xy + (k & 1) + (k >> 1) * mb->i_b8_stride;
            const int i_b4 = mb->i_b4_xy + 3 * (k & 1) + 3 * (k >> 1) * mb->i_b4_stride;
            const int16_t *v;
            // List 1 of the co-located block counts only where its list 0 is unused. A block whose
            // deciding reference is not 0 is passed over and keeps the predicted vector.
            if (col->refs[0][i_b8] == 0)
                v = col->mvs[0][i_b4];
            else if (col->refs[0][i_b8] < 0 && col->refs[1] && col->refs[1][i_b8] == 0)
                v = col->mvs[1][i_b4];
            else
                continue;
            // Both components must lie within one unit of zero: (1, -1) counts as still, (2, 0)
            // does not.
            if (v[0] >= -1 && v[0] <= 1 && v[1] >= -1 && v[1] <= 1)
            {
                if (i_ref[0] == 0)
                    ovra_mb_cache_rect_mv(&c->mv[0][blocks[b].i_cache], blocks[b].w, blocks[b].h, 0);
                if (i_ref[1] == 0)
                    ovra_mb_cache_rect_mv(&c->mv[1][blocks[b].i_cache], blocks[b].w, blocks[b].h, 0);
            }
        }
    }
    return 1;
}

int direct_block_equal(const ovra_mb_cache_t *c, int k)
{
    const int i = direct_cache_index[k];
    for (int l = 0; l < 2; l++)
        if (c->ref[l][i] != c->direct_ref[l][k] ||
            ovra_mv_load(c->mv[l][i]) != ovra_mv_load(c->direct_mv[l][k]))
            return 0;
    return 1;
}

// Keeps a copy of the direct prediction, one entry per 8x8 block, because the cache itself is
// overwritten when other modes are tried. direct_block_equal compares against this copy.
void direct_store(ovra_mb_t *mb)
{
    ovra_mb_cache_t *c = &mb->cache;
    for (int l = 0; l < 2; l++)
        for (int k = 0; k < 4; k++)
        {
            c->direct_ref[l][k] = c->ref[l][direct_cache_index[k]];
            ovra_mv_store(c->direct_mv[l][k], ovra_mv_load(c->mv[l][direct_cache_index[k]]));
        }
    c->direct_partition = mb->i_partition;
}

} // namespace

// Needs a B slice and a loaded cache. It returns 0 if direct prediction is off or cannot be
// derived; i_partition has then possibly been replaced by the co-located one already. With
// b_changed NULL the result is stored unconditionally, otherwise it is compared with the stored
// one first and stored only if it differs.
int ovra_mb_mv_predict_direct(ovra_encoder_t *h, int *b_changed)
{
    ovra_mb_t *mb = &h->mb;
    if (h->param.analyse.i_direct == OVRA_DIRECT_NONE)
        return 0;

    ovra_frame_t *col = h->ref_list1[0];
    mb->i_partition = col->mb_partitions[mb->i_mb_xy];
    col_block blocks[4];
    const int i_blocks = col_partition_blocks(mb->i_partition, blocks);

    int b_ok = h->sh.b_direct_spatial ? direct_spatial(h, col, blocks, i_blocks)
                                      : direct_temporal(h, col, blocks, i_blocks);
    if (!b_ok)
        return 0;

    if (!b_changed)
    {
        direct_store(mb);
        return 1;
    }

    // Only blocks that can differ are compared. Block 0 speaks for a 16x16 partition; blocks 0 and
    // 3 lie in different halves for both 16x8 and 8x16; only 8x8 needs all four.
    int b_same = direct_block_equal(&mb->cache, 0);
    if (b_same && mb->i_partition != OVRA_PART_16X16)
    {
        b_same = direct_block_equal(&mb->cache, 3);
        if (b_same && mb->i_partition == OVRA_PART_8X8)
            b_same = direct_block_equal(&mb->cache, 1) && direct_block_equal(&mb->cache, 2);
    }
    *b_changed = !b_same;
    if (!b_same)
        direct_store(mb);
    return 1;
}

// Fills the distance factors and implicit weights for every pair of references, once per field
// parity. ovra_mb_cache_load then only picks the table of the macroblock's parity.
void ovra_mb_bipred_init(ovra_encoder_t *h)
{
    ovra_mb_t *mb = &h->mb;
    const int b_il = !!h->sh.b_mbaff;
    const int i_delta = h->sh.i_delta_poc_bottom;
    const int i_ref0 = OVRA_MIN(h->i_ref0 << b_il, OVRA_MB_REF0_MAX);
    const int i_ref1 = OVRA_MIN(h->i_ref1 << b_il, OVRA_MB_REF1_MAX);

    for (int p = 0; p <= b_il; p++)
        for (int i0 = 0; i0 < i_ref0; i0++)
        {
            int i_poc0 = h->ref_list0[i0 >> b_il]->i_poc;
            if (b_il && (i0 & 1) != p)
                i_poc0 += i_delta;
            for (int i1 = 0; i1 < i_ref1; i1++)
            {
                int i_poc1 = h->ref_list1[i1 >> b_il]->i_poc;
                if (b_il && (i1 & 1) != p)
                    i_poc1 += i_delta;
                const int i_cur = h->fdec->i_poc + p * i_delta;
                const int td = ovra_clip3(i_poc1 - i_poc0, -128, 127);
                const int tb = ovra_clip3(i_cur - i_poc0, -128, 127);
                int i_dsf = 256;
                // Equal POCs leave the factor at 256, which is a scale of one, and avoid a
                // division by zero.
                if (td)
                {
                    // For POCs 0 and 8 with the current frame at 2, td = 8 and tb = 2. Then tx =
                    // 16388 / 8 = 2048 and the factor is (4096 + 32) >> 6 = 64, a quarter of the
                    // distance.
                    int tx = (16384 + abs(td) / 2) / td;
                    i_dsf = ovra_clip3((tb * tx + 32) >> 6, -1024, 1023);
                }
                mb->dist_scale_factor_buf[p][i0][i1] = (int16_t)i_dsf;

                const int w = i_dsf >> 2;
                int i_weight = 32;
                // The weight is the share of list 0 out of 64. A factor of 64 gives w = 16 and a
                // weight of 48, so the nearer reference counts more. Outside the range, or without
                // weighting, both lists count equally with 32.
                if (h->param.analyse.b_weightb && td && w >= -64 && w <= 128)
                    i_weight = 64 - w;
                mb->bipred_weight_buf[p][i0][i1] = (int16_t)i_weight;
            }
        }
}

/* ---- partition motion compensation -------------------------------------- */

namespace {

/* Averaging-kernel block size of a partition of w x h 4x4 blocks; chroma
 * uses the index plus 3. */
inline int partition_pixel_size(int w, int h4)
{
    // Shapes marked -1 are no partitions. The result indexes the averaging kernels directly, so
    // callers must pass only valid shapes.
    static const int8_t size[5][5] =
    {
        { -1, -1, -1, -1, -1 },
        { -1, PIXEL_4x4, PIXEL_4x8, -1, -1 },
        { -1, PIXEL_8x4, PIXEL_8x8, -1, PIXEL_8x16 },
        { -1, -1, -1, -1, -1 },
        { -1, -1, PIXEL_16x8, -1, PIXEL_16x16 },
    };
    return size[w][h4];
}

/* The vector of a partition relative to the macroblock's top-left. */
inline void partition_mv(ovra_mb_t *mb, int i_list, int i8, int x, int y, int *mvx, int *mvy)
{
    *mvx = ovra_clip3(mb->cache.mv[i_list][i8][0], mb->mv_min[0], mb->mv_max[0]) + 16 * x;
    *mvy = ovra_clip3(mb->cache.mv[i_list][i8][1], mb->mv_min[1], mb->mv_max[1]) + 16 * y;
}

/* Chroma vectors reaching into the field of the other parity move by half a
 * chroma line toward it. */
inline int chroma_mvy(ovra_mb_t *mb, int mvy, int i_ref)
{
    // Odd references are fields of the other parity. Only the chroma vector is adjusted; the line
    // offset between the fields is already in the p_fref pointers.
    if (mb->b_interlaced && (i_ref & 1))
        return mvy + ((mb->i_mb_y & 1) ? 2 : -2);
    return mvy;
}

} // namespace

// Position and size are in 4x4 blocks, and the cached list 0 reference must not be negative, since
// it indexes p_fref directly. Prediction goes straight into p_rec.
void ovra_mb_mc_list0(ovra_encoder_t *h, int x, int y, int w, int h4)
{
    ovra_mb_t *mb = &h->mb;
    const int i8 = 12 + x + 8 * y;
    const int i_ref = mb->cache.ref[0][i8];
    const int i_wref = i_ref >> mb->b_interlaced;
    int mvx, mvy;
    // The planes are addressed from the macroblock's corner, so the partition's position is folded
    // into the vector. x = 2 adds 32, which is 8 luma pixels in quarter units and 4 chroma pixels
    // in eighths. Clamping is done before that, on the vector alone.
    partition_mv(mb, 0, i8, x, y, &mvx, &mvy);

    h->mc.mc_luma(mb->p_rec[0] + 4 * x + 4 * y * OVRA_MB_REC_STRIDE, OVRA_MB_REC_STRIDE,
                  &mb->p_fref[0][i_ref][0], mb->i_pic_stride[0], mvx, mvy, 4 * w, 4 * h4,
                  &h->sh.weight[i_wref][0]);

    const int cmvy = chroma_mvy(mb, mvy, i_ref);
    for (int p = 1; p < 3; p++)
    {
        uint8_t *dst = mb->p_rec[p] + 2 * x + 2 * y * OVRA_MB_REC_STRIDE;
        h->mc.mc_chroma(dst, OVRA_MB_REC_STRIDE, mb->p_fref[0][i_ref][3 + p], mb->i_pic_stride[p],
                        mvx, cmvy, 2 * w, 2 * h4);
        const ovra_weight_t *wt = &h->sh.weight[i_wref][p];
        // Luma gets its weight inside mc_luma, chroma in place afterwards. The kernel index w >> 1
        // is 0, 1 or 2 for chroma widths of 2, 4 and 8.
        if (wt->weightfn)
            wt->weightfn[w >> 1](dst, OVRA_MB_REC_STRIDE, dst, OVRA_MB_REC_STRIDE, wt, 2 * h4);
    }
}

// List 1 takes no explicit weight, hence ovra_weight_off; otherwise the steps are those of list 0.
void ovra_mb_mc_list1(ovra_encoder_t *h, int x, int y, int w, int h4)
{
    ovra_mb_t *mb = &h->mb;
    const int i8 = 12 + x + 8 * y;
    const int i_ref = mb->cache.ref[1][i8];
    int mvx, mvy;
    partition_mv(mb, 1, i8, x, y, &mvx, &mvy);

    h->mc.mc_luma(mb->p_rec[0] + 4 * x + 4 * y * OVRA_MB_REC_STRIDE, OVRA_MB_REC_STRIDE,
                  &mb->p_fref[1][i_ref][0], mb->i_pic_stride[0], mvx, mvy, 4 * w, 4 * h4, &ovra_weight_off[0]);

    const int cmvy = chroma_mvy(mb, mvy, i_ref);
    for (int p = 1; p < 3; p++)
        h->mc.mc_chroma(mb->p_rec[p] + 2 * x + 2 * y * OVRA_MB_REC_STRIDE, OVRA_MB_REC_STRIDE,
                        mb->p_fref[1][i_ref][3 + p], mb->i_pic_stride[p], mvx, cmvy, 2 * w, 2 * h4);
}

void ovra_mb_mc_bi(ovra_encoder_t *h, int x, int y, int w, int h4)
{
    ovra_mb_t *mb = &h->mb;
    const int i8 = 12 + x + 8 * y;
    const int i_ref0 = mb->cache.ref[0][i8];
    const int i_ref1 = mb->cache.ref[1][i8];
    // The weight comes from the table for this macroblock's parity. It replaces explicit weights,
    // so both luma fetches run with weighting off.
    const int i_weight = mb->bipred_weight[i_ref0][i_ref1];
    const int i_size = partition_pixel_size(w, h4);
    OVRA_ALIGNED_16(uint8_t tmp0[16 * 16]);
    OVRA_ALIGNED_16(uint8_t tmp1[16 * 16]);
    int mvx0, mvy0, mvx1, mvy1;
    partition_mv(mb, 0, i8, x, y, &mvx0, &mvy0);
    partition_mv(mb, 1, i8, x, y, &mvx1, &mvy1);

    int i_stride0 = 16, i_stride1 = 16;
    // The returned pointer and stride must be used, not tmp0 and 16, since get_ref takes the
    // stride by address and may report a different source.
    uint8_t *src0 = h->mc.get_ref(tmp0, &i_stride0, &mb->p_fref[0][i_ref0][0], mb->i_pic_stride[0],
                                  mvx0, mvy0, 4 * w, 4 * h4, &ovra_weight_off[0]);
    uint8_t *src1 = h->mc.get_ref(tmp1, &i_stride1, &mb->p_fref[1][i_ref1][0], mb->i_pic_stride[0],
                                  mvx1, mvy1, 4 * w, 4 * h4, &ovra_weight_off[0]);
    h->mc.avg[i_size](mb->p_rec[0] + 4 * x + 4 * y * OVRA_MB_REC_STRIDE, OVRA_MB_REC_STRIDE,
                      src0, i_stride0, src1, i_stride1, i_weight);

    const int cmvy0 = chroma_mvy(mb, mvy0, i_ref0);
    const int cmvy1 = chroma_mvy(mb, mvy1, i_ref1);
    for (int p = 1; p < 3; p++)
    {
        // The luma average is finished by now, so both buffers can be reused for chroma.
        h->mc.mc_chroma(tmp0, 16, mb->p_fref[0][i_ref0][3 + p], mb->i_pic_stride[p], mvx0, cmvy0, 2 * w, 2 * h4);
        h->mc.mc_chroma(tmp1, 16, mb->p_fref[1][i_ref1][3 + p], mb->i_pic_stride[p], mvx1, cmvy1, 2 * w, 2 * h4);
        h->mc.avg[i_size + 3](mb->p_rec[p] + 2 * x + 2 * y * OVRA_MB_REC_STRIDE, OVRA_MB_REC_STRIDE,
                              tmp0, 16, tmp1, 16, i_weight);
    }
}

namespace {

/* One partition from list 0, list 1 or both, by its cached references. */
inline void mc_partition(ovra_encoder_t *h, int x, int y, int w, int h4, int i_cache)
{
    // A negative list 0 reference selects list 1 without a further test, so at least one of the
    // two references must be valid.
    const ovra_mb_cache_t *c = &h->mb.cache;
    if (c->ref[0][i_cache] < 0)
        ovra_mb_mc_list1(h, x, y, w, h4);
    else if (c->ref[1][i_cache] >= 0)
        ovra_mb_mc_bi(h, x, y, w, h4);
    else
        ovra_mb_mc_list0(h, x, y, w, h4);
}

} // namespace

void ovra_mb_mc_8x8(ovra_encoder_t *h, int i8)
{
    const int x = 2 * (i8 & 1);
    const int y = 2 * (i8 >> 1);

    // In B slices an 8x8 block is predicted whole from its cached references, so direct blocks
    // need no case of their own once their motion is in the cache. Sub-partitions are split only
    // in the switch below.
    if (h->sh.i_type == OVRA_SLICE_TYPE_B)
    {
        mc_partition(h, x, y, 2, 2, 12 + x + 8 * y);
        return;
    }
    switch (h->mb.i_sub_partition[i8])
    {
    case OVRA_SUB_L0_8X8:
        ovra_mb_mc_list0(h, x, y, 2, 2);
        break;
    case OVRA_SUB_L0_8X4:
        ovra_mb_mc_list0(h, x, y, 2, 1);
        ovra_mb_mc_list0(h, x, y + 1, 2, 1);
        break;
    case OVRA_SUB_L0_4X8:
        ovra_mb_mc_list0(h, x, y, 1, 2);
        ovra_mb_mc_list0(h, x + 1, y, 1, 2);
        break;
    case OVRA_SUB_L0_4X4:
        ovra_mb_mc_list0(h, x, y, 1, 1);
        ovra_mb_mc_list0(h, x + 1, y, 1, 1);
        ovra_mb_mc_list0(h, x, y + 1, 1, 1);
        ovra_mb_mc_list0(h, x + 1, y + 1, 1, 1);
        break;
    default:
        break;
    }
}

void ovra_mb_mc(ovra_encoder_t *h)
{
    switch (h->mb.i_partition)
    {
    case OVRA_PART_8X8:
        for (int k = 0; k < 4; k++)
            ovra_mb_mc_8x8(h, k);
        break;
    case OVRA_PART_16X16:
        mc_partition(h, 0, 0, 4, 4, 12);
        break;
    case OVRA_PART_16X8:
        mc_partition(h, 0, 0, 4, 2, 12);
        // Index 30 lies in the lower half and in the right half, so it serves the second partition
        // of both 16x8 and 8x16. It only selects the lists; the vector is read at the partition's
        // own first block, here 28.
        mc_partition(h, 0, 2, 4, 2, 30);
        break;
    case OVRA_PART_8X16:
        mc_partition(h, 0, 0, 2, 4, 12);
        mc_partition(h, 2, 0, 2, 4, 30);
        break;
    default:
        break;
    }
}
