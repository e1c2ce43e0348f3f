/*
 * The bit-counting forms against the writers, on random macroblocks of
 * every type and partition: CAVLC counts equal the bits written; CABAC
 * counts equal the cost of the writer's own bins coded one by one (exactly
 * for 4x4-sized blocks, closely for 8x8 blocks, whose significance contexts
 * the counting order visits differently), and leave the context states and
 * the mvd cache as the writer does.
 */
#include "test_macroblock_fixture.h"

#include <string>

#include "encoder/bitcount.h"
#include "encoder/cabac_syntax.h"
#include "encoder/macroblock.h"

namespace {

/* Each bin costed in its context as the writer codes it, in the writer's
 * order, without the counting forms' tables. */
struct bin_by_bin
{
    static constexpr bool b_counting = true;
    static constexpr bool b_rd = false;
    // The cost is read with the state before the bin, and only then does the state move on.
    // Swapping the two lines would charge each bin with the state meant for the next one.
    static void decision(ovra_cabac_t *cb, int i_ctx, int b)
    {
        cb->f8_bits_encoded += ovra_cabac_entropy[cb->state[i_ctx]][b];
        cb->state[i_ctx] = ovra_cabac_transition[cb->state[i_ctx]][b];
    }
    // Costs are kept in 256ths of a bit. A bypass bin takes exactly one bit whatever its value,
    // and touches no context.
    static void bypass(ovra_cabac_t *cb, int) { cb->f8_bits_encoded += 256; }
    static void ue_bypass(ovra_cabac_t *cb, int k, int v)
    {
        /* the bins of UEGk one at a time */
        while (v >= 1 << k)
        {
            bypass(cb, 1);
            // Each leading 1 takes 2^k off the value and raises k. With k = 3 and v = 20, one step
            // leaves v = 12 and k = 4; then follow the closing 0 and 4 suffix bits, 6 bits or 1536
            // units in all.
            v -= 1 << k++;
        }
        bypass(cb, 0);
        // The suffix bits are bypass bins as well, so their number sets the cost and the remaining
        // v does not matter.
        cb->f8_bits_encoded += 256 * k;
    }
    // A flat 7/256 of a bit, with no context state read or changed.
    static void terminate(ovra_cabac_t *cb) { cb->f8_bits_encoded += 7; }
};

// A macroblock type with its partition, as make_mb() takes them. For the intra types the partition
// is only a filler.
struct Shape
{
    int type, partition;
};

const Shape shapes_p[] = {
    {OVRA_MB_I_4X4, OVRA_PART_16X16},  {OVRA_MB_I_8X8, OVRA_PART_16X16}, {OVRA_MB_I_16X16, OVRA_PART_16X16},
    {OVRA_MB_P_L0, OVRA_PART_16X16},   {OVRA_MB_P_L0, OVRA_PART_16X8},   {OVRA_MB_P_L0, OVRA_PART_8X16},
    {OVRA_MB_P_8X8, OVRA_PART_8X8},
};
// B slices draw from all ten entries through a literal rnd(10), which has to follow the size of
// this table.
const Shape shapes_b[] = {
    {OVRA_MB_B_DIRECT, OVRA_PART_8X8},     {OVRA_MB_B_8X8, OVRA_PART_8X8},       {OVRA_MB_B_L0_L0, OVRA_PART_16X16},
    {OVRA_MB_B_L1_L1, OVRA_PART_16X16},    {OVRA_MB_B_BI_BI, OVRA_PART_16X16},   {OVRA_MB_B_L0_BI, OVRA_PART_16X8},
    {OVRA_MB_B_L1_L0, OVRA_PART_8X16},     {OVRA_MB_B_BI_L1, OVRA_PART_16X8},    {OVRA_MB_B_BI_BI, OVRA_PART_8X16},
    {OVRA_MB_I_16X16, OVRA_PART_16X16},
};

// Builds random but codable macroblocks for the tests. The order is make() for a context, start()
// for each slice, then for each macroblock make_mb(), the counting and writing under test, and
// finish_mb(), which the next macroblock's neighbour data depends on.
struct CountFixture : ::testing::TestWithParam<int>
{
    std::unique_ptr<mbtest::Context> ctx;
    // Borrowed from ctx, which owns the encoder. make() replaces the context, so a copy of this
    // pointer kept from before that call is stale.
    ovra_encoder_t *h = nullptr;
    // The seed is fixed and each test gets a fixture of its own, so a failure repeats with the
    // same macroblocks. Adding or removing a draw anywhere shifts everything drawn after it.
    std::mt19937 rng{12345};
    std::vector<uint8_t> buf = std::vector<uint8_t>(65536);

    void make(int b_cabac, int b_interlaced)
    {
        mbtest::Settings s;
        s.b_cabac = b_cabac;
        s.b_interlaced = b_interlaced;
        ctx = std::make_unique<mbtest::Context>(s);
        h = ctx->h;
        ovra_quant_init(h, 0, &h->quant);
        ovra_zigzag_init(0, &h->zigzag, b_interlaced);
        ovra_mc_init(0, &h->mc);
        ovra_cavlc_level_table_init();
        ovra_rd_init_tables();
        // Profile 100 is High, which the 8x8 transform needs.
        h->sps->i_profile_idc = 100;
        h->param.i_log_level = OVRA_LOG_NONE;
    }

    // Gives 0 to n - 1, and n must be positive. Taking the remainder directly, not through a
    // standard distribution, keeps the sequence the same with every C++ library.
    int rnd(int n) { return (int)(rng() % (unsigned)n); }
    int level()
    {
        const int r = rnd(100);
        // Magnitudes follow the shape of real residuals but reach the long codes: 60% are 1, 25%
        // are 2 to 4, 12% are 5 to 44 and 3% are 45 to 3044. Zero is never returned, so how sparse
        // a block is depends on fill() alone.
        const int v = r < 60 ? 1 : r < 85 ? 2 + rnd(3) : r < 97 ? 5 + rnd(40) : 45 + rnd(3000);
        return rnd(2) ? v : -v;
    }
    /* a block of n coefficients with its density drawn anew; 1 if any */
    int fill(int16_t *l, int n)
    {
        // Between one and four coefficients in eight are set on average, so blocks range from
        // sparse, possibly empty, to half full.
        const int density = 1 + rnd(4);
        int any = 0;
        for (int i = 0; i < n; i++)
        {
            // Zeros are written too, since the residual buffers still hold the previous
            // macroblock's coefficients.
            l[i] = rnd(8) < density ? (int16_t)level() : 0;
            any |= l[i];
        }
        return !!any;
    }

    // Starts a slice on a fresh picture. List 0 gets frames at -2, -4 and so on, list 1 at 2, 4
    // and so on. With the 5 references used at most, the third argument runs from 3 to 7 and from
    // 9 to 13, so the lists share no value.
    void start(int i_slice, int i_refs)
    {
        std::vector<ovra_frame_t *> l0, l1;
        if (i_slice != OVRA_SLICE_TYPE_I)
            for (int i = 0; i < i_refs; i++)
                l0.push_back(ctx->new_frame(-2 * (i + 1), true, i + 3));
        if (i_slice == OVRA_SLICE_TYPE_B)
            for (int i = 0; i < i_refs; i++)
                l1.push_back(ctx->new_frame(2 * (i + 1), true, i + 9));
        ctx->start_slice(i_slice, l0, l1);
        h->sh.i_num_ref_idx_l0_active = i_refs;
        h->sh.i_num_ref_idx_l1_active = i_refs;
        const int n = h->mb.i_mb_count;
        // The arrays from here on hold what earlier macroblocks left for their neighbours.
        // Clearing them keeps the previous slice's values out of this slice's contexts and
        // predictions.
        memset(h->mb.mb_cbp, 0, sizeof(*h->mb.mb_cbp) * n);
        if (h->param.b_cabac)
        {
            memset(h->mb.mb_mvd[0], 0, sizeof(*h->mb.mb_mvd[0]) * n);
            memset(h->mb.mb_mvd[1], 0, sizeof(*h->mb.mb_mvd[1]) * n);
            memset(h->mb.mb_chroma_pred_mode, 0, n);
        }
        memset(h->mb.mb_transform_8x8, 0, n);
        memset(h->mb.mb_intra_modes, 0, sizeof(*h->mb.mb_intra_modes) * n);
        memset(h->mb.mb_nnz, 0, sizeof(*h->mb.mb_nnz) * n);
        h->mb.i_last_dqp = 0;
    }

    // Gives one rectangle a random reference and vector. idx is the number of its first 4x4 block,
    // and w and hh count 4x4 blocks. The caller keeps the rectangle inside the macroblock.
    void set_motion(int l, int idx, int w, int hh, int i_refs)
    {
        const int ref = rnd(i_refs);
        ovra_fill_rectangle(&h->mb.cache.ref[l][OVRA_CACHE_INDEX[idx]], w, hh, 1, (uint8_t)ref);
        // One vector in four is drawn from a wide range, -450 to 449 across and -150 to 149 down;
        // the others stay within -12 to 11. Both short and long vector differences get coded that
        // way.
        const int big = rnd(4) == 0;
        const int mx = rnd(big ? 900 : 24) - (big ? 450 : 12), my = rnd(big ? 300 : 24) - (big ? 150 : 12);
        ovra_fill_rectangle(&h->mb.cache.mv[l][OVRA_CACHE_INDEX[idx]], w, hh, 4, ovra_pack16to32(mx, my));
    }

    /* A random decision and residual of the given shape for the macroblock
     * at (x, y), with the cache as the encoder leaves it. */
    void make_mb(int x, int y, Shape s, int i_refs)
    {
        // Loading comes first because it brings in the neighbours. Everything set below concerns
        // the current macroblock and would be overwritten by a later load.
        ovra_mb_cache_load(h, x, y);
        ovra_mb_t *mb = &h->mb;
        mb->i_type = s.type;
        mb->i_partition = s.partition;
        const int b_intra = OVRA_MB_IS_INTRA(s.type);
        uint8_t *nnz = mb->cache.non_zero_count;
        // The 27 entries are 16 luma blocks, 8 chroma AC blocks, the luma DC block at 24 and the
        // two chroma DC blocks at 25 and 26.
        for (int i = 0; i < 27; i++)
            nnz[OVRA_CACHE_INDEX[i]] = 0;
        for (int l = 0; l < 2; l++)
        {
            ovra_fill_rectangle(&mb->cache.mvd[l][OVRA_CACHE_INDEX[0]], 4, 4, 2, 0);
            // -1 marks a list as unused. Only the blocks that set_motion() visits later get a
            // reference, so direct blocks and intra macroblocks keep this mark.
            ovra_fill_rectangle(&mb->cache.ref[l][OVRA_CACHE_INDEX[0]], 4, 4, 1, (uint8_t)-1);
            ovra_fill_rectangle(&mb->cache.mv[l][OVRA_CACHE_INDEX[0]], 4, 4, 4, 0);
        }

        /* prediction */
        if (s.type == OVRA_MB_I_4X4 || s.type == OVRA_MB_I_8X8)
        {
            // With 8x8 prediction the loop visits blocks 0, 4, 8 and 12 and spreads each mode over
            // four 4x4 entries; with 4x4 prediction each entry gets its own mode.
            for (int i = 0; i < 16; i += s.type == OVRA_MB_I_8X8 ? 4 : 1)
            {
                const int m = rnd(9);
                if (s.type == OVRA_MB_I_8X8)
                    ovra_fill_rectangle(&mb->cache.intra4x4_pred_mode[OVRA_CACHE_INDEX[i]], 2, 2, 1, (uint8_t)m);
                else
                    mb->cache.intra4x4_pred_mode[OVRA_CACHE_INDEX[i]] = (int8_t)m;
            }
        }
        mb->i_i16x16_mode = rnd(7);
        mb->i_chroma_pred_mode = rnd(7);
        // The range test and the table lookup below rely on the B types from L0_L0 to BI_BI having
        // consecutive values in the order of the table rows.
        if (s.type == OVRA_MB_P_L0 || (s.type >= OVRA_MB_B_L0_L0 && s.type <= OVRA_MB_B_BI_BI))
        {
            // Each row tells which partitions use which list, read as u[2 * list + partition].
            // L0_BI has the row {1, 1, 0, 1}: list 0 serves both partitions, list 1 only the
            // second.
            static const uint8_t use[9][4] = {{1, 1, 0, 0}, {1, 0, 0, 1}, {1, 1, 0, 1}, {0, 1, 1, 0}, {0, 0, 1, 1},
                                              {0, 1, 1, 1}, {1, 1, 1, 0}, {1, 0, 1, 1}, {1, 1, 1, 1}};
            const uint8_t *u = s.type == OVRA_MB_P_L0 ? use[0] : use[s.type - OVRA_MB_B_L0_L0];
            const int w = s.partition == OVRA_PART_8X16 ? 2 : 4, hh = s.partition == OVRA_PART_16X8 ? 2 : 4;
            // The 4x4 blocks are numbered 8x8 by 8x8, so the lower half starts at block 8 and the
            // right half at block 4.
            const int second = s.partition == OVRA_PART_16X8 ? 8 : 4;
            for (int l = 0; l < 2; l++)
                for (int p = 0; p < (s.partition == OVRA_PART_16X16 ? 1 : 2); p++)
                    if (u[2 * l + p])
                        set_motion(l, p ? second : 0, s.partition == OVRA_PART_16X16 ? 4 : w,
                                   s.partition == OVRA_PART_16X16 ? 4 : hh, i_refs);
        }
        else if (s.type == OVRA_MB_P_8X8)
        {
            // A third of these macroblocks use reference 0 throughout, the case in which CAVLC can
            // leave out the reference indices.
            const int b_ref0 = rnd(3) == 0;
            for (int i8 = 0; i8 < 4; i8++)
            {
                // Counts on the four list 0 sub-partitions having the values 0 to 3.
                const int sub = rnd(4);
                mb->i_sub_partition[i8] = (uint8_t)sub;
                const int i4 = 4 * i8;
                // set_motion() draws a reference on each call, but an 8x8 block has only one.
                // Later pieces therefore take over the reference of the first piece, or all become
                // 0 when b_ref0 is set.
                auto set = [&](int idx, int w, int hh) {
                    set_motion(0, idx, w, hh, i_refs);
                    if (b_ref0 || idx != i4)
                        ovra_fill_rectangle(&mb->cache.ref[0][OVRA_CACHE_INDEX[idx]], w, hh, 1,
                                            b_ref0 ? 0 : (uint8_t)mb->cache.ref[0][OVRA_CACHE_INDEX[i4]]);
                };
                set(i4, 2, 2);
                // The call above has already filled the whole 8x8 block, so only the remaining
                // pieces are overwritten. For 8x4 that is the lower half, starting at i4 + 2.
                if (sub == OVRA_SUB_L0_8X4)
                    set(i4 + 2, 2, 1);
                else if (sub == OVRA_SUB_L0_4X8)
                    set(i4 + 1, 1, 2);
                else if (sub == OVRA_SUB_L0_4X4)
                    for (int k = 1; k < 4; k++)
                        set(i4 + k, 1, 1);
            }
        }
        else if (s.type == OVRA_MB_B_8X8)
        {
            static const uint8_t subs[4] = {OVRA_SUB_L0_8X8, OVRA_SUB_L1_8X8, OVRA_SUB_BI_8X8, OVRA_SUB_DIRECT_8X8};
            for (int i8 = 0; i8 < 4; i8++)
            {
                const int sub = subs[rnd(4)];
                mb->i_sub_partition[i8] = (uint8_t)sub;
                // A bi-predicted block passes both tests and gets motion in each list. A direct
                // block passes neither and keeps reference -1 and a zero vector.
                if (sub == OVRA_SUB_L0_8X8 || sub == OVRA_SUB_BI_8X8)
                    set_motion(0, 4 * i8, 2, 2, i_refs);
                if (sub == OVRA_SUB_L1_8X8 || sub == OVRA_SUB_BI_8X8)
                    set_motion(1, 4 * i8, 2, 2, i_refs);
            }
        }

        /* residual */
        const int b_8x8_ok = s.type == OVRA_MB_I_8X8 ||
                             (!b_intra && s.type != OVRA_MB_P_8X8) ||
                             (s.type == OVRA_MB_P_8X8 && mb->i_sub_partition[0] == OVRA_SUB_L0_8X8 &&
                              mb->i_sub_partition[1] == OVRA_SUB_L0_8X8 && mb->i_sub_partition[2] == OVRA_SUB_L0_8X8 &&
                              mb->i_sub_partition[3] == OVRA_SUB_L0_8X8);
        // I_8X8 always uses the 8x8 transform and the other intra types never do. Inter
        // macroblocks choose at random, but P_8X8 only when none of its blocks is split below 8x8,
        // since the flag cannot be coded otherwise.
        mb->b_transform_8x8 = s.type == OVRA_MB_I_8X8 || (b_8x8_ok && !b_intra && rnd(2));
        mb->i_cbp_luma = 0;
        int i_dc = 0;
        if (s.type == OVRA_MB_I_16X16)
        {
            nnz[OVRA_CACHE_INDEX[24]] = (uint8_t)fill(h->residual.luma_dc, 16);
            // i_dc gathers the DC flags: bit 0 for luma, bits 1 and 2 for the two chroma planes.
            i_dc |= nnz[OVRA_CACHE_INDEX[24]];
            if (rnd(2))
            {
                // In a 16x16 intra macroblock the luma AC blocks are coded all together or not at
                // all, so the pattern is 15 or 0. The AC coefficients start at index 1 because the
                // DC ones travel in their own block.
                mb->i_cbp_luma = 15;
                for (int i = 0; i < 16; i++)
                    nnz[OVRA_CACHE_INDEX[i]] = (uint8_t)fill(h->residual.block4x4[i] + 1, 15);
            }
        }
        else
            for (int i8 = 0; i8 < 4; i8++)
            {
                if (rnd(3) == 0)
                    continue;
                int any = 0;
                if (mb->b_transform_8x8)
                {
                    any = fill(h->residual.luma8x8[i8], 64);
                    // The count entries exist per 4x4 block, so an 8x8 block with coefficients
                    // marks all four of its entries.
                    if (any)
                        ovra_fill_rectangle(&nnz[OVRA_CACHE_INDEX[4 * i8]], 2, 2, 1, 1);
                }
                else
                    for (int i4 = 4 * i8; i4 < 4 * i8 + 4; i4++)
                    {
                        nnz[OVRA_CACHE_INDEX[i4]] = (uint8_t)(rnd(3) ? fill(h->residual.block4x4[i4], 16) : 0);
                        any |= nnz[OVRA_CACHE_INDEX[i4]];
                    }
                // The bit is set only when a coefficient was really drawn, so a block whose fill
                // came out empty stays uncoded. Block 2, for example, adds 4.
                if (any)
                    mb->i_cbp_luma |= 1 << i8;
            }
        // 0 codes no chroma, 1 only the DC blocks, 2 both DC and AC. The draw is lowered
        // afterwards to match the coefficients that came out.
        mb->i_cbp_chroma = rnd(3);
        if (mb->i_cbp_chroma)
        {
            int any = 0;
            for (int p = 0; p < 2; p++)
            {
                nnz[OVRA_CACHE_INDEX[25 + p]] = (uint8_t)fill(h->residual.chroma_dc[p], 4);
                any |= nnz[OVRA_CACHE_INDEX[25 + p]];
                i_dc |= nnz[OVRA_CACHE_INDEX[25 + p]] << (1 + p);
            }
            if (mb->i_cbp_chroma == 2)
            {
                int ac = 0;
                for (int i = 16; i < 24; i++)
                {
                    nnz[OVRA_CACHE_INDEX[i]] = (uint8_t)(rnd(2) ? fill(h->residual.block4x4[i] + 1, 15) : 0);
                    ac |= nnz[OVRA_CACHE_INDEX[i]];
                }
                // A draw of 2 whose AC blocks all came out empty falls back to 1, and the test
                // after it goes on to 0 if the DC blocks are empty too.
                if (!ac)
                    mb->i_cbp_chroma = 1;
                else
                    any = 1;
            }
            if (!any)
                mb->i_cbp_chroma = 0;
        }
        // Luma takes bits 0 to 3, chroma bits 4 and 5, and under CABAC the DC flags start at bit
        // 8. Luma 15, chroma 2 and DC flags 5 give 0x52F.
        mb->mb_cbp[mb->i_mb_xy] = (int16_t)(mb->i_cbp_luma | mb->i_cbp_chroma << 4 | (h->param.b_cabac ? i_dc << 8 : 0));
        // The QP moves by -4 to 4 from the previous macroblock, so the coded difference takes both
        // signs and zero. The clamp keeps it within 0 to 51.
        mb->i_qp = OVRA_MAX(0, OVRA_MIN(51, mb->i_last_qp + rnd(9) - 4));
    }

    /* after a macroblock: its state into the frame, so later neighbours see it */
    void finish_mb()
    {
        // I_8X8 is stored as I_4X4; the transform flag saved in the following line keeps the two
        // apart.
        h->mb.mb_types[h->mb.i_mb_xy] = (int8_t)(h->mb.i_type == OVRA_MB_I_8X8 ? OVRA_MB_I_4X4 : h->mb.i_type);
        h->mb.mb_transform_8x8[h->mb.i_mb_xy] = (int8_t)h->mb.b_transform_8x8;
        if (h->param.b_cabac)
            h->mb.mb_chroma_pred_mode[h->mb.i_mb_xy] = (int8_t)h->mb.i_chroma_pred_mode;
        ovra_mb_cache_save(h);
        // This has to wait until the macroblock is written, because the QP difference is coded
        // against i_last_qp.
        h->mb.i_last_qp = h->mb.i_qp;
    }
};

/* CAVLC: counted bits equal written bits for every macroblock of a run of
 * frames of every slice type, the counts stored into the cache alike. */
TEST_F(CountFixture, CavlcCountsEqualTheWrittenBits)
{
    for (int b_interlaced : {0, 1})
    {
        make(0, b_interlaced);
        for (int i_slice : {OVRA_SLICE_TYPE_I, OVRA_SLICE_TYPE_P, OVRA_SLICE_TYPE_B})
            for (int i_refs : {1, 2, 5})
            {
                if (i_slice == OVRA_SLICE_TYPE_I && i_refs > 1)
                    continue;
                start(i_slice, i_refs);
                ovra_bs_init(&h->out.bit_writer, buf.data(), (int)buf.size());
                for (int n = 0; n < 9; n++)
                {
                    const Shape s = i_slice == OVRA_SLICE_TYPE_P   ? shapes_p[rnd(7)]
                                    : i_slice == OVRA_SLICE_TYPE_B ? shapes_b[rnd(10)]
                                                                   : shapes_p[rnd(3)];
                    // n runs over a 3x3 picture in raster order, so macroblocks with and without
                    // left and upper neighbours all occur.
                    make_mb(n % 3, n / 3, s, i_refs);
                    uint8_t nnz[48];
                    memcpy(nnz, h->mb.cache.non_zero_count, 48);
                    ovra_cavlc_size_mb(h);
                    const int i_count = h->out.bit_writer.i_bits_encoded;
                    uint8_t nnz_counted[48];
                    memcpy(nnz_counted, h->mb.cache.non_zero_count, 48);
                    // Counting stores coefficient counts in the cache, just as writing does.
                    // Putting the original entries back lets the writer start from the same input,
                    // and the stored counts can then be compared.
                    memcpy(h->mb.cache.non_zero_count, nnz, 48);

                    const int i_pos = ovra_bs_pos(&h->out.bit_writer);
                    ovra_cavlc_write_mb(h);
                    // The counter covers this macroblock alone, while the writer's position keeps
                    // growing over the slice, so only its advance is compared.
                    EXPECT_EQ(i_count, ovra_bs_pos(&h->out.bit_writer) - i_pos)
                        << "slice " << i_slice << " type " << s.type << " partition " << s.partition << " refs "
                        << i_refs << " interlaced " << b_interlaced;
                    EXPECT_EQ(memcmp(nnz_counted, h->mb.cache.non_zero_count, 48), 0) << "type " << s.type;
                    finish_mb();
                }
            }
    }
}

/* CABAC: the macroblock count against the writer's bins one by one, and the
 * states and mvds it leaves against the real writer's. */
TEST_F(CountFixture, CabacCountsEqualTheWritersBins)
{
    int n_8x8 = 0;
    for (int b_interlaced : {0, 1})
    {
        make(1, b_interlaced);
        for (int i_slice : {OVRA_SLICE_TYPE_I, OVRA_SLICE_TYPE_P, OVRA_SLICE_TYPE_B})
            for (int i_refs : {1, 3})
            {
                if (i_slice == OVRA_SLICE_TYPE_I && i_refs > 1)
                    continue;
                start(i_slice, i_refs);
                ovra_cabac_context_init(&h->cabac, i_slice, 26, 0);
                // Writing starts at the second byte, so there is a byte of the buffer ahead of the
                // output.
                ovra_cabac_encode_init(&h->cabac, buf.data() + 1, buf.data() + buf.size());
                for (int n = 0; n < 9; n++)
                {
                    const Shape s = i_slice == OVRA_SLICE_TYPE_P   ? shapes_p[rnd(7)]
                                    : i_slice == OVRA_SLICE_TYPE_B ? shapes_b[rnd(10)]
                                                                   : shapes_p[rnd(3)];
                    make_mb(n % 3, n / 3, s, i_refs);
                    const std::string what = "slice " + std::to_string(i_slice) + " type " + std::to_string(s.type) +
                                             " partition " + std::to_string(s.partition);
                    uint8_t mvd[2][40][2];
                    memcpy(mvd, h->mb.cache.mvd, sizeof(mvd));

                    ovra_cabac_t ref, count;
                    // Both counters copy the real coder's states before it codes this macroblock.
                    // The real write must come last, since it moves those states on.
                    ovra_cabac_copy_counter(h, &ref, &h->cabac);
                    ovra_cabac_copy_counter(h, &count, &h->cabac);
                    EXPECT_EQ(count.f8_bits_encoded, 0);
                    ovra_cabac_syntax::cabac_write_mb_body<bin_by_bin>(h, &ref);
                    // Each pass stores vector differences in the cache. Restoring them before the
                    // next pass gives all three the same starting point.
                    memcpy(h->mb.cache.mvd, mvd, sizeof(mvd));
                    ovra_cabac_size_mb(h, &count);
                    uint8_t mvd_counted[2][40][2];
                    memcpy(mvd_counted, h->mb.cache.mvd, sizeof(mvd));
                    memcpy(h->mb.cache.mvd, mvd, sizeof(mvd));

                    // The QP is put back after the write, so finish_mb() passes on the drawn value
                    // whatever the writer did to it.
                    const int qp = h->mb.i_qp;
                    ovra_cabac_write_mb(h, &h->cabac);
                    h->mb.i_qp = qp;
                    EXPECT_EQ(memcmp(mvd_counted, h->mb.cache.mvd, sizeof(mvd)), 0) << what;
                    if (h->mb.b_transform_8x8 && h->mb.i_cbp_luma)
                    {
                        /* shared significance contexts: close to the writer */
                        n_8x8++;
                        // The tolerance is 5% plus one bit. A macroblock of 200 bits, 51200 units,
                        // may be off by 2560 + 256 = 2816 units, or 11 bits.
                        EXPECT_NEAR(count.f8_bits_encoded, ref.f8_bits_encoded, ref.f8_bits_encoded / 20 + 256)
                            << what;
                    }
                    else
                    {
                        EXPECT_EQ(count.f8_bits_encoded, ref.f8_bits_encoded) << what;
                        EXPECT_EQ(memcmp(count.state, h->cabac.state, sizeof(count.state)), 0) << what;
                    }
                    // Checked for the 8x8 transform too: it ties the bin-by-bin reference to the
                    // real writer, so the cost used as the yardstick comes from the same context
                    // transitions.
                    EXPECT_EQ(memcmp(ref.state, h->cabac.state, sizeof(ref.state)), 0) << what;
                    finish_mb();
                    // The end-of-slice bin lies outside the macroblock counts, so it is coded only
                    // after all comparisons.
                    ovra_cabac_encode_terminate(&h->cabac);
                }
            }
    }
    // Makes sure the looser comparison was reached at least once.
    EXPECT_GT(n_8x8, 0);
}

/* Shapes whose partitions the partition decisions cost one by one. */
const Shape shapes_part[] = {
    {OVRA_MB_P_L0, OVRA_PART_16X8},    {OVRA_MB_P_L0, OVRA_PART_8X16},   {OVRA_MB_P_8X8, OVRA_PART_8X8},
    {OVRA_MB_B_L0_BI, OVRA_PART_16X8}, {OVRA_MB_B_L1_L0, OVRA_PART_8X16}, {OVRA_MB_B_8X8, OVRA_PART_8X8},
};
// Code numbers for the sub-block types of a B macroblock, indexed by sub-partition. The test
// passes them to ovra_bs_size_ue() to get their length.
const uint8_t b_sub_code[13] = {10, 4, 5, 1, 11, 6, 7, 2, 12, 8, 9, 3, 0};
// Code numbers for the macroblock type: row 0 for 16x8, row 1 for 8x16, with one column per type
// counted from L0_L0.
const uint8_t b_mb_code[2][9] = {{4, 8, 12, 10, 6, 14, 16, 18, 20}, {5, 9, 13, 11, 7, 15, 17, 19, 21}};

/* The 8x8 blocks of each partition of a shape, and its size. */
void partitions_of(const Shape &s, std::vector<int> &first, int *i_pixel)
{
    // The 8x8 blocks are numbered 0 and 1 in the top row, 2 and 3 below. The two halves of 16x8
    // thus start at 0 and 2, those of 8x16 at 0 and 1. Any other partition is taken as four 8x8
    // blocks.
    if (s.partition == OVRA_PART_16X8)
        first = {0, 2}, *i_pixel = PIXEL_16x8;
    else if (s.partition == OVRA_PART_8X16)
        first = {0, 1}, *i_pixel = PIXEL_8x16;
    else
        first = {0, 1, 2, 3}, *i_pixel = PIXEL_8x8;
}

/* CAVLC: the partition counts of a macroblock add up to its whole count
 * less what they leave out (mb_type, sub_mb_type of B, references, cbp,
 * transform flag, QP delta and the empty chroma DC blocks); a second count
 * of the same partition gives the same bits. */
TEST_F(CountFixture, CavlcPartitionsAddUpToTheMacroblock)
{
    make(0, 0);
    for (int i_slice : {OVRA_SLICE_TYPE_P, OVRA_SLICE_TYPE_B})
        for (int i_refs : {1, 3})
        {
            start(i_slice, i_refs);
            for (int n = 0; n < 9; n++)
            {
                // The first three shapes are for P slices, the last three for B.
                const Shape s = shapes_part[(i_slice == OVRA_SLICE_TYPE_B ? 3 : 0) + rnd(3)];
                make_mb(n % 3, n / 3, s, i_refs);
                ovra_mb_t *mb = &h->mb;
                // Chroma AC is forced on so that every partition has chroma to count. The DC
                // blocks are emptied because the partition counts leave them out, which gives them
                // a fixed cost in the sum below.
                mb->i_cbp_chroma = 2;
                mb->cache.non_zero_count[OVRA_CACHE_INDEX[25]] = mb->cache.non_zero_count[OVRA_CACHE_INDEX[26]] = 0;
                uint8_t nnz[48];
                memcpy(nnz, mb->cache.non_zero_count, 48);
                ovra_cavlc_size_mb(h);
                const int i_whole = h->out.bit_writer.i_bits_encoded;
                memcpy(mb->cache.non_zero_count, nnz, 48);

                auto te = [&](int l, int idx) {
                    return i_refs > 1 ? ovra_bs_size_te(i_refs - 1, mb->cache.ref[l][OVRA_CACHE_INDEX[idx]]) : 0;
                };
                // The 4 is two empty chroma DC blocks at 2 bits each. The last term is the
                // transform flag, present only with coded luma. The QP difference is always there
                // because chroma is always coded.
                int i_rest = ovra_cavlc_size_cbp(0, mb->i_cbp_chroma << 4 | mb->i_cbp_luma) +
                             ovra_bs_size_se(mb->i_qp - mb->i_last_qp) + 4 + (mb->i_cbp_luma ? 1 : 0);
                // Both two-part P types have a 3-bit code.
                if (s.type == OVRA_MB_P_L0)
                    i_rest += 3 + te(0, 0) + te(0, s.partition == OVRA_PART_16X8 ? 8 : 4);
                else if (s.type == OVRA_MB_P_8X8)
                {
                    int b_ref0 = 1;
                    for (int i = 0; i < 16; i += 4)
                        b_ref0 &= mb->cache.ref[0][OVRA_CACHE_INDEX[i]] == 0;
                    // P_8X8 takes 5 bits with or without the form that omits the references. With
                    // a single reference b_ref0 is always true, so no index is counted.
                    i_rest += 5;
                    if (!b_ref0)
                        for (int i = 0; i < 16; i += 4)
                            i_rest += ovra_bs_size_te(i_refs - 1, mb->cache.ref[0][OVRA_CACHE_INDEX[i]]);
                    /* the 8x8 transform needs four 8x8 sub-partitions */
                    if (mb->i_cbp_luma && !(mb->i_sub_partition[0] == OVRA_SUB_L0_8X8 &&
                                            mb->i_sub_partition[1] == OVRA_SUB_L0_8X8 &&
                                            mb->i_sub_partition[2] == OVRA_SUB_L0_8X8 &&
                                            mb->i_sub_partition[3] == OVRA_SUB_L0_8X8))
                        i_rest--;
                }
                else if (s.type == OVRA_MB_B_8X8)
                {
                    // The type code of B_8X8, number 22, is 9 bits long.
                    i_rest += 9;
                    for (int l = 0; l < 2; l++)
                        for (int i = 0; i < 4; i++)
                        {
                            const int sub = mb->i_sub_partition[i];
                            if (l == 0)
                                i_rest += ovra_bs_size_ue(b_sub_code[sub]);
                            // Direct blocks carry no reference. A block predicted from one list
                            // only is skipped for the other list, and a bi-predicted one counts in
                            // both.
                            if (sub != OVRA_SUB_DIRECT_8X8 && (l ? sub != OVRA_SUB_L0_8X8 : sub != OVRA_SUB_L1_8X8))
                                i_rest += te(l, 4 * i);
                        }
                }
                else
                {
                    static const uint8_t use[2][4] = {{1, 1, 0, 1}, {0, 1, 1, 0}}; /* L0_BI, L1_L0 */
                    const uint8_t *u = use[s.type == OVRA_MB_B_L1_L0];
                    const int second = s.partition == OVRA_PART_16X8 ? 8 : 4;
                    i_rest += ovra_bs_size_ue(b_mb_code[s.partition == OVRA_PART_8X16][s.type - OVRA_MB_B_L0_L0]);
                    for (int l = 0; l < 2; l++)
                        for (int p = 0; p < 2; p++)
                            if (u[2 * l + p])
                                i_rest += te(l, p ? second : 0);
                }

                std::vector<int> first;
                int i_pixel;
                partitions_of(s, first, &i_pixel);
                int i_parts = 0;
                for (int i8 : first)
                {
                    uint8_t before[48];
                    memcpy(before, mb->cache.non_zero_count, 48);
                    const int i_bits = ovra_cavlc_size_partition(h, i8, i_pixel);
                    uint8_t after[48];
                    memcpy(after, mb->cache.non_zero_count, 48);
                    memcpy(mb->cache.non_zero_count, before, 48);
                    // The second count also leaves the cache updated, which the next partition
                    // needs: its coefficient counts are predicted from the blocks before it.
                    EXPECT_EQ(ovra_cavlc_size_partition(h, i8, i_pixel), i_bits) << "a second count differs";
                    EXPECT_EQ(memcmp(after, mb->cache.non_zero_count, 48), 0);
                    i_parts += i_bits;
                }
                EXPECT_EQ(i_parts + i_rest, i_whole) << "type " << s.type << " partition " << s.partition;
                finish_mb();
            }
        }
}

/* CABAC: a partition count equals the writer's bins of the same syntax
 * elements costed one by one (4x4 transform: exactly). */
TEST_F(CountFixture, CabacPartitionCountsEqualTheirBins)
{
    make(1, 0);
    for (int i_slice : {OVRA_SLICE_TYPE_P, OVRA_SLICE_TYPE_B})
    {
        start(i_slice, 2);
        // Nothing is written with this coder in the test, so the contexts stay as initialised here
        // for the whole slice; only the neighbour data changes between macroblocks.
        ovra_cabac_context_init(&h->cabac, i_slice, 30, 1);
        for (int n = 0; n < 9; n++)
        {
            const Shape s = shapes_part[(i_slice == OVRA_SLICE_TYPE_B ? 3 : 0) + rnd(3)];
            make_mb(n % 3, n / 3, s, 2);
            std::vector<int> first;
            int i_pixel;
            partitions_of(s, first, &i_pixel);
            for (int i8 : first)
            {
                uint8_t mvd[2][40][2];
                memcpy(mvd, h->mb.cache.mvd, sizeof(mvd));
                ovra_cabac_t ref, count;
                ovra_cabac_copy_counter(h, &ref, &h->cabac);
                ovra_cabac_copy_counter(h, &count, &h->cabac);
                ovra_cabac_syntax::cabac_size_partition<bin_by_bin>(h, &ref, i8, i_pixel);
                uint8_t mvd_ref[2][40][2];
                memcpy(mvd_ref, h->mb.cache.mvd, sizeof(mvd));
                // The differences are restored so both passes see the same cache. Those left by
                // the second pass stay, and the next partition builds on them.
                memcpy(h->mb.cache.mvd, mvd, sizeof(mvd));
                ovra_cabac_size_partition(h, &count, i8, i_pixel);
                EXPECT_EQ(memcmp(mvd_ref, h->mb.cache.mvd, sizeof(mvd)), 0);
                if (h->mb.b_transform_8x8 && h->mb.i_cbp_luma)
                    EXPECT_NEAR(count.f8_bits_encoded, ref.f8_bits_encoded, ref.f8_bits_encoded / 20 + 256);
                else
                {
                    EXPECT_EQ(count.f8_bits_encoded, ref.f8_bits_encoded) << "type " << s.type << " 8x8 " << i8;
                    // Keeps two counts of zero from passing as equal.
                    EXPECT_GT(count.f8_bits_encoded, 0);
                }
            }
            finish_mb();
        }
    }
}

} // namespace
