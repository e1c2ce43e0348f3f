/*
 * A small encoder context for the macroblock-layer tests: a picture of a
 * few macroblocks, hand-built frames with padded planes and per-macroblock
 * arrays, and the parameter-set fields the layer reads.
 */
#ifndef OVRA_TESTS_MACROBLOCK_FIXTURE_H
#define OVRA_TESTS_MACROBLOCK_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "common/common.h"
#include "common/rectangle.h"

namespace mbtest {

/* Plain block copies and no-op prefetches, so the load/save tests do not
 * depend on the kernel tables. */
template <int W>
inline void copy_w(uint8_t *dst, int i_dst, const uint8_t *src, int i_src, int i_height)
{
    // Row by row, since the strides may differ and only W bytes of a row belong to the block; the
    // rest of the destination row stays as it was.
    for (int y = 0; y < i_height; y++)
        memcpy(dst + y * i_dst, src + y * i_src, W);
}
// Assigned so that a call through the prefetch pointers does nothing; in the zeroed context they
// would otherwise be null.
inline void prefetch_fenc_nop(const uint8_t *, int, const uint8_t *, int, int) {}
inline void prefetch_ref_nop(const uint8_t *, int, int) {}

// Sizes are in macroblocks, so the defaults give a 48x48 picture. Context keeps its own copy, and
// padv() reads b_interlaced from that copy again on destruction: changing it in between would
// shift the computed buffer starts and free wrong addresses.
struct Settings
{
    int i_mb_width = 3;
    int i_mb_height = 3;
    int b_cabac = 1;
    int b_interlaced = 0;
    int b_transform_8x8 = 1;
    int b_constrained_intra = 0;
    int b_sliced_threads = 0;
    int i_threads = 1;
    int i_frameref = 3;
    int i_bframes = 2;
    int i_b_pyramid = 0;
    int i_weightp = 0;
    int i_direct = OVRA_DIRECT_SPATIAL;
    int b_weightb = 1;
    int i_subme = 7;
    int b_real_mc = 0;          /* the kernel table of ovra_mc_init instead */
    // Read only when b_real_mc is set.
    uint32_t mc_cpu = 0;
};

// Owns h and the frames from new_frame(), and releases them together. Pass it by reference: a copy
// would hold the same pointers and free them a second time.
struct Context
{
    ovra_encoder_t *h = nullptr;
    Settings set;
    std::vector<ovra_frame_t *> frames;

    explicit Context(const Settings &s) : set(s)
    {
        // Zeroed, so whatever is not assigned below starts as 0 or null.
        h = (ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t));
        ovra_param_t *p = &h->param;
        p->i_threads = s.i_threads;
        p->b_sliced_threads = s.b_sliced_threads;
        p->i_width = 16 * s.i_mb_width;
        p->i_height = 16 * s.i_mb_height;
        p->i_frameref = s.i_frameref;
        p->i_bframes = s.i_bframes;
        p->i_b_pyramid = s.i_b_pyramid;
        p->b_cabac = s.b_cabac;
        p->b_interlaced = s.b_interlaced;
        p->b_constrained_intra = s.b_constrained_intra;
        p->analyse.i_weightp = s.i_weightp;
        p->analyse.i_direct = s.i_direct;
        p->analyse.b_weightb = s.b_weightb;
        p->analyse.i_subme = s.i_subme;
        p->analyse.b_8x8dct = s.b_transform_8x8;
        p->analyse.inter = OVRA_ANALYSE_P8X8 | OVRA_ANALYSE_B8X8;
        // The context is its own first thread; the other entries stay null even when i_threads is
        // larger.
        h->thread[0] = h;

        // Points into an array inside h, as pps does below, so neither needs a free of its own.
        h->sps = &h->sps_array[0];
        h->sps->i_mb_width = s.i_mb_width;
        h->sps->i_mb_height = s.i_mb_height;
        h->pps = &h->pps_array[0];
        h->pps->b_cabac = s.b_cabac;
        h->pps->b_transform_8x8_mode = s.b_transform_8x8;
        h->sh.b_mbaff = s.b_interlaced;
        // With field pairs the bottom field gets a picture order count one above the top field,
        // which keeps the two distinct.
        h->sh.i_delta_poc_bottom = s.b_interlaced ? 1 : 0;
        h->i_band_first_row = 0;
        // Exclusive end: the band is the whole picture, rows 0 to 2 with the defaults.
        h->i_band_end_row = s.i_mb_height;
        h->mb.i_mb_count = s.i_mb_width * s.i_mb_height;

        if (s.b_real_mc)
            ovra_mc_init(s.mc_cpu, &h->mc);
        else
        {
            // Just these three sizes are filled; the other copy entries stay null.
            h->mc.copy[PIXEL_16x16] = copy_w<16>;
            h->mc.copy[PIXEL_8x8] = copy_w<8>;
            h->mc.copy[PIXEL_4x4] = copy_w<4>;
            h->mc.prefetch_fenc = prefetch_fenc_nop;
            h->mc.prefetch_ref = prefetch_ref_nop;
        }
        // This call is given nothing but h, so the sizes and parameter sets have to be in place
        // first. EXPECT is used because the ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(ovra_mb_cache_init(h), 0);
        // Both frames use picture order count 0 and the same seed, so their planes start with
        // identical samples.
        h->fenc = new_frame(0, false);
        h->fdec = new_frame(0, true);
    }

    ~Context()
    {
        // Runs first, while h and the frames it points to still exist.
        ovra_mb_cache_end(h);
        for (ovra_frame_t *f : frames)
        {
            for (int p = 0; p < 3; p++)
                free(alloc_of(f, p));
            // Starts at 1 because hpel[0] is the same buffer as plane[0], already freed above. The
            // null test comes before the subtraction, as null minus an offset would no longer be
            // null.
            for (int k = 1; k < 4; k++)
                free(f->hpel[k] ? f->hpel[k] - pad_offset(f, 0) : nullptr);
            // Null for a frame made without b_recon, which free() accepts.
            free(f->mb_types);
            free(f->mb_partitions);
            for (int l = 0; l < 2; l++)
            {
                free(f->mvs[l]);
                free(f->refs[l]);
            }
            free(f);
        }
        free(h);
    }

    // Doubled for field pairs, so that each field still has 32 padding rows of its own.
    int padv() const { return set.b_interlaced ? 64 : 32; }
    int pad_offset(ovra_frame_t *f, int p) const
    {
        // Distance from the start of the allocation to sample (0, 0). With the defaults luma has
        // stride 112, giving 32 * 112 + 32 = 3616, and chroma has stride 56, giving 16 * 56 + 16 =
        // 912.
        return p ? (padv() / 2) * f->i_stride[p] + 16 : padv() * f->i_stride[0] + 32;
    }
    uint8_t *alloc_of(ovra_frame_t *f, int p) const { return f->plane[p] - pad_offset(f, p); }

    /* A frame of the picture's size with padded planes filled with a
     * pattern, and zeroed per-macroblock arrays. */
    ovra_frame_t *new_frame(int i_poc, bool b_recon, int i_seed = 1)
    {
        ovra_frame_t *f = (ovra_frame_t *)calloc(1, sizeof(ovra_frame_t));
        const int w = 16 * set.i_mb_width, ht = 16 * set.i_mb_height;
        f->i_poc = i_poc;
        // 32 columns of padding on both sides, 16 for chroma.
        f->i_stride[0] = w + 64;
        f->i_stride[1] = f->i_stride[2] = (w + 64) / 2;
        // The same seed and order count reproduce the same frame; one generator runs through all
        // planes, so they differ from each other.
        std::mt19937 rng(i_seed * 7919 + i_poc);
        for (int p = 0; p < 3; p++)
        {
            const int s = !!p;
            const int i_lines = (ht >> s) + 2 * (padv() >> s);
            const int i_size = f->i_stride[p] * i_lines;
            uint8_t *buf = (uint8_t *)malloc(i_size);
            for (int i = 0; i < i_size; i++)
                buf[i] = (uint8_t)rng();
            // Has to equal pad_offset(), which the destructor subtracts to get the allocation
            // back.
            f->plane[p] = buf + (p ? (padv() / 2) * f->i_stride[p] + 16 : padv() * f->i_stride[0] + 32);
        }
        f->hpel[0] = f->plane[0];
        if (b_recon)
        {
            const int i_size = f->i_stride[0] * (ht + 2 * padv());
            for (int k = 1; k < 4; k++)
            {
                uint8_t *buf = (uint8_t *)malloc(i_size);
                // Random as well, not interpolated from plane[0]; a test that checks predictions
                // has to fill these planes itself.
                for (int i = 0; i < i_size; i++)
                    buf[i] = (uint8_t)rng();
                f->hpel[k] = buf + pad_offset(f, 0);
            }
            const int n = set.i_mb_width * set.i_mb_height;
            f->mb_types = (int8_t *)calloc(n, 1);
            f->mb_partitions = (uint8_t *)calloc(n, 1);
            for (int l = 0; l < 2; l++)
            {
                // Sixteen vectors of two int16_t per macroblock, one for each 4x4 block, and four
                // references, one for each 8x8 block.
                f->mvs[l] = (int16_t (*)[2])calloc(16 * n, 4);
                f->refs[l] = (int8_t *)calloc(4 * n, 1);
            }
        }
        f->i_lines_done = -1;
        // From here the context owns the frame; callers must not free it.
        frames.push_back(f);
        return f;
    }

    /* Sets up a slice of the given type over the whole frame with these
     * reference lists, then runs the per-frame and per-slice setup. */
    void start_slice(int i_type, std::vector<ovra_frame_t *> l0 = {}, std::vector<ovra_frame_t *> l1 = {},
                     int i_first_mb = 0)
    {
        h->sh.i_type = i_type;
        h->sh.i_first_mb = i_first_mb;
        // Entries beyond these counts are not cleared, so a shorter list after a longer one leaves
        // old pointers behind them.
        h->i_ref0 = (int)l0.size();
        h->i_ref1 = (int)l1.size();
        for (size_t i = 0; i < l0.size(); i++)
            h->ref_list0[i] = l0[i];
        for (size_t i = 0; i < l1.size(); i++)
            h->ref_list1[i] = l1[i];
        // The setup calls receive only h, hence the slice type and both lists are stored before
        // them.
        if (i_type == OVRA_SLICE_TYPE_B)
            ovra_mb_bipred_init(h);
        ovra_mb_frame_refs_init(h);
        ovra_mb_thread_init(h);
        // Set last, so the setup calls above cannot replace it.
        h->mb.i_last_qp = 26;
    }
};

/* Flat scaling lists, the usual dead zones, chroma QPs without an offset and
 * the portable quantisation, transform, scan and pixel kernels, as a test
 * that codes whole macroblocks needs them; the matrices' result (0 when they
 * were made). */
inline int init_flat_coding(ovra_encoder_t *h)
{
    // Static because h keeps pointers to both tables after the return. Contexts share them, which
    // works since each call writes the same values.
    static uint8_t flat16[64];
    static uint8_t chroma_qp[76];
    for (int i = 0; i < 64; i++)
        flat16[i] = 16;
    // Entry q holds q - 12 limited to 0..51. Through the pointer moved by 12 below, index 30 reads
    // 30, index -12 reads 0 and index 63 reads 51.
    for (int q = 0; q < 76; q++)
        chroma_qp[q] = (uint8_t)OVRA_MAX(0, OVRA_MIN(51, q - 12));
    h->param.analyse.i_deadzone[0] = 21;
    h->param.analyse.i_deadzone[1] = 11;
    for (int i = 0; i < 6; i++)
        h->pps->scaling_list[i] = flat16;
    h->chroma_qp_table = chroma_qp + 12;
    // Needs the scaling lists set above. On failure the kernel tables below are left unset, so the
    // caller must check the result.
    if (ovra_cqm_init(h) != 0)
        return -1;
    ovra_quant_init(h, 0, &h->quant);
    ovra_dct_init(0, &h->dct);
    ovra_zigzag_init(0, &h->zigzag, 0);
    ovra_pixel_init(0, &h->pixel);
    return 0;
}

} // namespace mbtest

#endif
