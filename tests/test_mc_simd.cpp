/* Tests of the SIMD forms of the motion-compensation table: which form the
 * ladder installs for each CPU flag word, and the behaviours of the forms
 * that the generic comparison with the portable table does not reach. */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "common/common.h"
#include "kernel_check.h"

namespace {

// Each word includes the one before it, so a test can name a level and get the lower instruction
// sets with it. kSsse3 builds on kSse2Fast, not on kSse2, and kSse4 brings OVRA_CPU_FASTSHUFFLE
// along; a row that needs a level without these bits has to spell its flags out.
const uint32_t kMmx = OVRA_CPU_MMX;
const uint32_t kMmx2 = kMmx | OVRA_CPU_MMXEXT | OVRA_CPU_SSE;
const uint32_t kSse2 = kMmx2 | OVRA_CPU_SSE2;
const uint32_t kSse2Fast = kSse2 | OVRA_CPU_SSE2FAST;
const uint32_t kSsse3 = kSse2Fast | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3;
const uint32_t kSse4 = kSsse3 | OVRA_CPU_FASTSHUFFLE | OVRA_CPU_SSE4;
// These two are modifiers to be ORed onto a level. Neither counts as an instruction set in
// runnable().
const uint32_t kC64 = OVRA_CPU_CACHE64;
const uint32_t kMis = OVRA_CPU_SSEMISALIGN;

// Says whether the host can execute the kernels chosen for a flag word. Tests that only look at
// the table's pointers don't need it; tests that call SSE2 or later kernels skip the case when it
// returns false.
bool runnable(uint32_t flags)
{
    // Tuning bits such as OVRA_CPU_CACHE64, OVRA_CPU_SSE2FAST and OVRA_CPU_FASTSHUFFLE are left
    // out on purpose of the comparison: kSsse3 | kC64 asks the host for SSSE3 and the levels below
    // it, whatever its cache line size.
    const uint32_t isa = OVRA_CPU_MMX | OVRA_CPU_MMXEXT | OVRA_CPU_SSE | OVRA_CPU_SSE2 | OVRA_CPU_SSE3
                       | OVRA_CPU_SSSE3 | OVRA_CPU_SSE4;
    // The inner mask leaves the required instruction sets that the host lacks; one leftover bit is
    // enough to refuse.
    return !((flags & isa) & ~kcheck::host_cpu());
}

// Returns a std::string so that EXPECT_EQ compares the text of two names and not their addresses.
std::string name_of(const void *fn)
{
    const char *n = ovra_kernel_name(fn);
    // A std::string must not be built from a null pointer, so a function without a registered name
    // becomes a visible "(none)" in the failure message.
    return n ? n : "(none)";
}

// Builds the table for a given flag word independently of the host's own flags; with 0 it gives
// the portable table that the tests below use as their reference.
ovra_mc_functions_t mc_table(uint32_t cpu)
{
    ovra_mc_functions_t mc;
    // Cleared first so that an entry the init leaves alone is null and not a stale stack value.
    memset(&mc, 0, sizeof(mc));
    ovra_mc_init(cpu, &mc);
    return mc;
}

/* ---- the selection ladder ------------------------------------------------------- */

struct LadderRow
{
    // Shown in the failure trace. The rows are initialised by position, so a new field has to be
    // added at the same place here and in each row of kLadder.
    const char *what;
    // The whole flag word passed to the init; nothing is added from the host.
    uint32_t flags;
    // Expected kernel names, one per table entry sampled by the test. weight16 and offset_add16
    // stand for index 4 of their tables, the 16-wide class. In the portable and MMX rows both are
    // mc_weight_w16, because there the offset case goes through the general weighting function.
    const char *luma, *get_ref, *chroma, *avg16, *avg4x2, *copy16, *hpel, *downscale, *memzero, *init4v, *init4h,
        *mbtree, *setup, *weight16, *offset_add16;
};

// Neighbouring rows mostly differ by a single flag, so that a failing row points to the stage or
// condition that moved. When a kernel is added to the ladder, the rows whose flags reach it need
// the new name.
const LadderRow kLadder[] = {
    { "portable", 0, "mc_luma", "get_ref", "mc_chroma", "mc_avg_16x16", "mc_avg_4x2", "mc_copy_w16", "hpel_filter",
      "lowres_downscale", "memzero_aligned", "integral_init4v", "integral_init4h", "mbtree_propagate_cost",
      "mc_weight_cache_setup", "mc_weight_w16", "mc_weight_w16" },
    /* MMX alone: only the copies, memory and vertical integral kernels */
    { "mmx", kMmx, "mc_luma", "get_ref", "mc_chroma", "mc_avg_16x16", "mc_avg_4x2", "mc_copy_w16_mmx", "hpel_filter",
      "lowres_downscale", "memzero_aligned_mmx", "integral_init4v_mmx", "integral_init4h", "mbtree_propagate_cost",
      "mc_weight_cache_setup", "mc_weight_w16", "mc_weight_w16" },
    { "mmx2", kMmx2, "mc_luma_mmx2", "get_ref_mmx2", "mc_chroma_mmx2", "mc_avg_16x16_mmx2", "mc_avg_4x2_mmx2",
      "mc_copy_w16_mmx", "hpel_filter_rows_mmx2", "lowres_downscale_mmx2", "memzero_aligned_mmx",
      "integral_init4v_mmx", "integral_init4h", "mbtree_propagate_cost", "mc_weight_cache_setup_mmx2",
      "mc_weight_w16_mmx2", "mc_offset_add_w16_mmx2" },
    { "sse2 slow", kSse2 | OVRA_CPU_SSE2SLOW, "mc_luma_mmx2", "get_ref_mmx2", "mc_chroma_mmx2", "mc_avg_16x16_mmx2",
      "mc_avg_4x2_mmx2", "mc_copy_w16_mmx", "hpel_filter_rows_sse2", "lowres_downscale_mmx2", "memzero_aligned_sse2",
      "integral_init4v_sse2", "integral_init4h", "mbtree_propagate_cost_sse2", "mc_weight_cache_setup_mmx2",
      "mc_weight_w16_mmx2", "mc_offset_add_w16_mmx2" },
    /* SSE2, SSE2Slow, SSSE3 and Cache64 together: the ladder stops after stage 3 */
    { "sse2 slow with ssse3 cache64", kSse2 | OVRA_CPU_SSE2SLOW | OVRA_CPU_SSSE3 | kC64, "mc_luma_mmx2",
      "get_ref_mmx2", "mc_chroma_mmx2", "mc_avg_16x16_mmx2", "mc_avg_4x2_mmx2", "mc_copy_w16_mmx",
      "hpel_filter_rows_sse2", "lowres_downscale_mmx2", "memzero_aligned_sse2", "integral_init4v_sse2",
      "integral_init4h", "mbtree_propagate_cost_sse2", "mc_weight_cache_setup_mmx2", "mc_weight_w16_mmx2",
      "mc_offset_add_w16_mmx2" },
    { "sse2", kSse2, "mc_luma_mmx2", "get_ref_mmx2", "mc_chroma_sse2", "mc_avg_16x16_sse2", "mc_avg_4x2_mmx2",
      "mc_copy_w16_aligned_sse2", "hpel_filter_sse2", "lowres_downscale_sse2", "memzero_aligned_sse2",
      "integral_init4v_sse2", "integral_init4h", "mbtree_propagate_cost_sse2", "mc_weight_cache_setup_mmx2",
      "mc_weight_w16_sse2", "mc_offset_add_w16_sse2" },
    { "sse2 misalign", kSse2 | kMis, "mc_luma_mmx2", "get_ref_mmx2", "mc_chroma_sse2", "mc_avg_16x16_sse2",
      "mc_avg_4x2_mmx2", "mc_copy_w16_aligned_sse2", "hpel_filter_rows_sse2_misalign", "lowres_downscale_sse2",
      "memzero_aligned_sse2", "integral_init4v_sse2", "integral_init4h", "mbtree_propagate_cost_sse2",
      "mc_weight_cache_setup_mmx2", "mc_weight_w16_sse2", "mc_offset_add_w16_sse2" },
    { "sse2 fast", kSse2Fast, "mc_luma_sse2", "get_ref_sse2", "mc_chroma_sse2", "mc_avg_16x16_sse2",
      "mc_avg_4x2_mmx2", "mc_copy_w16_aligned_sse2", "hpel_filter_sse2", "lowres_downscale_sse2",
      "memzero_aligned_sse2", "integral_init4v_sse2", "integral_init4h", "mbtree_propagate_cost_sse2",
      "mc_weight_cache_setup_mmx2", "mc_weight_w16_sse2", "mc_offset_add_w16_sse2" },
    { "sse2 fast cache64", kSse2Fast | kC64, "mc_luma_cache64_sse2", "get_ref_cache64_sse2", "mc_chroma_sse2",
      "mc_avg_16x16_sse2", "mc_avg_4x2_mmx2", "mc_copy_w16_aligned_sse2", "hpel_filter_sse2",
      "lowres_downscale_sse2", "memzero_aligned_sse2", "integral_init4v_sse2", "integral_init4h",
      "mbtree_propagate_cost_sse2", "mc_weight_cache_setup_mmx2", "mc_weight_w16_sse2", "mc_offset_add_w16_sse2" },
    /* the misaligned get_ref wins over the Cache64 one; mc_luma keeps its choice */
    { "sse2 fast cache64 misalign", kSse2Fast | kC64 | kMis, "mc_luma_cache64_sse2", "get_ref_sse2_misalign",
      "mc_chroma_sse2", "mc_avg_16x16_sse2", "mc_avg_4x2_mmx2", "mc_copy_w16_aligned_sse2",
      "hpel_filter_rows_sse2_misalign", "lowres_downscale_sse2", "memzero_aligned_sse2", "integral_init4v_sse2",
      "integral_init4h", "mbtree_propagate_cost_sse2", "mc_weight_cache_setup_mmx2", "mc_weight_w16_sse2",
      "mc_offset_add_w16_sse2" },
    /* SSSE3 without Cache64 keeps the MMX2 setup with the SSE2 table */
    { "ssse3", kSsse3, "mc_luma_sse2", "get_ref_sse2", "mc_chroma_ssse3", "mc_avg_16x16_ssse3", "mc_avg_4x2_ssse3",
      "mc_copy_w16_aligned_sse2", "hpel_filter_ssse3", "lowres_downscale_ssse3", "memzero_aligned_sse2",
      "integral_init4v_sse2", "integral_init4h", "mbtree_propagate_cost_sse2", "mc_weight_cache_setup_mmx2",
      "mc_weight_w16_sse2", "mc_offset_add_w16_sse2" },
    { "ssse3 cache64", kSsse3 | kC64, "mc_luma_cache64_ssse3", "get_ref_cache64_ssse3", "mc_chroma_cache64_ssse3",
      "mc_avg_16x16_ssse3", "mc_avg_4x2_ssse3", "mc_copy_w16_aligned_sse2", "hpel_filter_ssse3",
      "lowres_downscale_ssse3", "memzero_aligned_sse2", "integral_init4v_sse2", "integral_init4h",
      "mbtree_propagate_cost_sse2", "mc_weight_cache_setup_ssse3", "mc_weight_w16_ssse3", "mc_offset_add_w16_sse2" },
    { "ssse3 fastshuffle", kSsse3 | OVRA_CPU_FASTSHUFFLE, "mc_luma_sse2", "get_ref_sse2", "mc_chroma_ssse3",
      "mc_avg_16x16_ssse3", "mc_avg_4x2_ssse3", "mc_copy_w16_aligned_sse2", "hpel_filter_ssse3",
      "lowres_downscale_ssse3", "memzero_aligned_sse2", "integral_init4v_ssse3", "integral_init4h",
      "mbtree_propagate_cost_sse2", "mc_weight_cache_setup_mmx2", "mc_weight_w16_sse2", "mc_offset_add_w16_sse2" },
    { "sse4 cache64 misalign", kSse4 | kC64 | kMis, "mc_luma_cache64_ssse3", "get_ref_cache64_ssse3",
      "mc_chroma_cache64_ssse3", "mc_avg_16x16_ssse3", "mc_avg_4x2_ssse3", "mc_copy_w16_aligned_sse2",
      "hpel_filter_ssse3", "lowres_downscale_ssse3", "memzero_aligned_sse2", "integral_init4v_ssse3",
      "integral_init4h_sse4", "mbtree_propagate_cost_sse2", "mc_weight_cache_setup_ssse3", "mc_weight_w16_ssse3",
      "mc_offset_add_w16_sse2" },
};

// Only compares pointers by name and calls no kernel, so it covers all rows on any host, including
// those above the host's instruction set.
TEST(McSimd, LadderInstallsTheNamedForms)
{
    for (const LadderRow &r : kLadder)
    {
        // Without the trace a mismatch would show two kernel names but not the flag word that led
        // to them.
        SCOPED_TRACE(r.what);
        ovra_mc_functions_t mc = mc_table(r.flags);
        EXPECT_EQ(name_of((const void *)mc.mc_luma), r.luma);
        EXPECT_EQ(name_of((const void *)mc.get_ref), r.get_ref);
        EXPECT_EQ(name_of((const void *)mc.mc_chroma), r.chroma);
        EXPECT_EQ(name_of((const void *)mc.avg[PIXEL_16x16]), r.avg16);
        EXPECT_EQ(name_of((const void *)mc.avg[PIXEL_4x2]), r.avg4x2);
        /* 2x4 and 2x2 stay portable for good */
        EXPECT_EQ(name_of((const void *)mc.avg[PIXEL_2x2]), "mc_avg_2x2");
        EXPECT_EQ(name_of((const void *)mc.copy[PIXEL_16x16]), r.copy16);
        EXPECT_EQ(name_of((const void *)mc.hpel_filter), r.hpel);
        EXPECT_EQ(name_of((const void *)mc.lowres_downscale), r.downscale);
        EXPECT_EQ(name_of((const void *)mc.memzero_aligned), r.memzero);
        EXPECT_EQ(name_of((const void *)mc.integral_init4v), r.init4v);
        EXPECT_EQ(name_of((const void *)mc.integral_init4h), r.init4h);
        EXPECT_EQ(name_of((const void *)mc.mbtree_propagate_cost), r.mbtree);
        EXPECT_EQ(name_of((const void *)mc.weight_cache_setup), r.setup);
        // The index is the width divided by four from 8 wide upwards: 2 is 8 wide, 3 is 12, 4 is
        // 16 and 5 is 20.
        EXPECT_EQ(name_of((const void *)mc.weight_table[4]), r.weight16);
        EXPECT_EQ(name_of((const void *)mc.offset_add_table[4]), r.offset_add16);
        /* a width-2 block is weighted by the 4-wide kernel in every SIMD table */
        if (r.flags & OVRA_CPU_MMXEXT)
        {
            // Entry 0 serves width 2 and entry 1 width 4. The pointers are compared directly, so
            // this holds whatever the kernel is called. The portable and MMX rows lack
            // OVRA_CPU_MMXEXT and are left out.
            EXPECT_EQ(mc.weight_table[0], mc.weight_table[1]);
        }
    }
}

// Checks the width classes that the ladder rows don't sample. Again no kernel runs, so no host
// check is needed.
TEST(McSimd, WidthClassTables)
{
    /* the SSE2 tables weight a 12-wide block 16 wide; the MMX2 ones 12 wide */
    ovra_mc_functions_t m = mc_table(kMmx2), s = mc_table(kSse2);
    EXPECT_EQ(name_of((const void *)m.weight_table[3]), "mc_weight_w12_mmx2");
    EXPECT_EQ(name_of((const void *)m.offset_sub_table[3]), "mc_offset_sub_w12_mmx2");
    // Index 3 holding the 16-wide kernel means that a 12-wide block has four more columns written
    // to its right than it asks for; the destination must have room for them.
    EXPECT_EQ(name_of((const void *)s.weight_table[3]), "mc_weight_w16_sse2");
    EXPECT_EQ(name_of((const void *)s.offset_sub_table[3]), "mc_offset_sub_w16_sse2");
    EXPECT_EQ(name_of((const void *)s.weight_table[2]), "mc_weight_w8_sse2");
    // The SSE2 table is a mixture: at 8 wide the weighting moves to SSE2 while the plain offset
    // keeps its MMX2 form.
    EXPECT_EQ(name_of((const void *)s.offset_add_table[2]), "mc_offset_add_w8_mmx2");
    EXPECT_EQ(name_of((const void *)s.offset_add_table[5]), "mc_offset_add_w20_sse2");
}

/* ---- weighting constants ---------------------------------------------------------- */

struct Ctx
{
    // A zero-filled encoder that was never opened, enough for a setup function that is handed the
    // context for its tables. calloc pairs with free as the deleter, and no constructor or
    // destructor of the encoder runs.
    std::unique_ptr<ovra_encoder_t, void (*)(void *)> h{ (ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t)), free };
};

TEST(McSimd, WeightConstantFormats)
{
    // Two constant formats are checked. The MMX2 setup keeps the scale as it is and folds rounding
    // and offset into one addend: denominator 5, scale 40, offset 3 gives 40 and 16 + 3 * 32 =
    // 112. The SSSE3 setup shifts the scale up by 8 - denom and keeps the offset apart: 40 << 3 =
    // 320 and 3.
    struct Case
    {
        uint32_t flags;
        int denom, scale, offset;
        int a, b;      /* expected 16-bit constants, or the offset byte in a */
        // Which table the setup must point weightfn at; also the index into t[] below.
        int table;     /* 0 weight, 1 offset add, 2 offset sub */
    } cases[] = {
        { kMmx2, 0, 3, -7, 3, -7, 0 },                  /* no rounding term without a denominator */
        { kMmx2, 5, 40, 3, 40, 16 | (3 << 5), 0 },
        { kMmx2, 6, -20, -128, -20, 32 | (-128 * 64), 0 },
        { kSsse3 | kC64, 0, 3, -7, 3 << 8, -7, 0 },
        { kSsse3 | kC64, 5, 40, 3, 40 << 3, 3, 0 },
        { kMmx2, 4, 16, -128, 128, 0, 2 },               /* scale 2^denom is a pure offset */
        { kSsse3 | kC64, 2, 4, 9, 9, 0, 1 },
    };
    for (const Case &c : cases)
    {
        // The setup function is itself a SIMD form and the weighting kernel is called afterwards,
        // so both need the host's support.
        if (!runnable(c.flags))
            continue;
        Ctx ctx;
        // The table has to be in the context before the setup call, because the setup picks
        // weightfn out of the tables in h->mc.
        ctx.h->mc = mc_table(c.flags);
        ovra_weight_t w = {};
        w.i_denom = c.denom, w.i_scale = c.scale, w.i_offset = c.offset;
        ctx.h->mc.weight_cache_setup(ctx.h.get(), &w);
        const ovra_weight_fn_t *t[] = { ctx.h->mc.weight_table, ctx.h->mc.offset_add_table, ctx.h->mc.offset_sub_table };
        // Compares addresses: weightfn must point into this context's own table. It is therefore
        // valid only as long as ctx lives, which is why the kernel call below stays in the same
        // scope.
        EXPECT_EQ(w.weightfn, t[c.table]);
        if (c.table == 0)
            for (int i = 0; i < 8; i++)
            {
                // The constant is repeated over eight 16-bit lanes, a full 16-byte register.
                EXPECT_EQ(w.cache_a[i], c.a);
                // The cast brings the expected value to the width of the stored lane. For
                // denominator 6 and offset -128 it is 32 - 8192 = -8160, which still fits in 16
                // bits.
                EXPECT_EQ(w.cache_b[i], (int16_t)c.b);
            }
        else
        {
            // In the offset case the same field holds sixteen bytes and not eight words. The byte
            // is the magnitude of the offset, the direction being given by the table: -128 is
            // stored as 128 and goes with the subtracting kernels.
            const uint8_t *bytes = (const uint8_t *)w.cache_a;
            for (int i = 0; i < 16; i++)
                EXPECT_EQ(bytes[i], c.a);
        }
        /* and the kernels they select give the portable result: clip(s * scale
         * + offset) without a denominator, clip(s - 128) for the offset case */
        uint8_t src[2][16], dst[2][16];
        // The first row climbs from 0 to 255 in steps of 17 and the second falls from 255 to 60,
        // so both ends of the clipping range are touched.
        for (int i = 0; i < 16; i++)
            src[0][i] = (uint8_t)(i * 17), src[1][i] = (uint8_t)(255 - i * 13);
        // Index 4 is the 16-wide kernel, called here for two rows with packed strides of 16.
        w.weightfn[4](dst[0], 16, src[0], 16, &w, 2);
        for (int y = 0; y < 2; y++)
            for (int i = 0; i < 16; i++)
            {
                int s = src[y][i];
                // With denominator 5, scale 40 and offset 3, sample 17 gives (680 + 16) >> 5 = 21,
                // then 24. The branch on the denominator is needed because 1 << (denom - 1) would
                // shift by a negative count at zero. When the scale equals 2^denom the first part
                // returns s itself, which leaves the pure offset.
                int v = c.denom ? ((s * c.scale + (1 << (c.denom - 1))) >> c.denom) + c.offset : s * c.scale + c.offset;
                EXPECT_EQ(dst[y][i], ovra_clip_uint8(v)) << "sample " << s;
            }
    }
}

/* ---- half-pel filters: every column written is exact -------------------------------- */

/* The portable filter over a band wide enough to cover every column a SIMD
 * form may write, as the reference for all of them. */
struct HpelPlanes
{
    // Row 0 of the band lies at buffer row 4. The tests filter at most 4 rows, so the vertical
    // taps reach from row -2 to row 6 and stay inside the 12 rows, and stray writes above or below
    // the band land in memory that is checked.
    static const int kStride = 320, kRows = 12, kTop = 4;
    std::vector<uint8_t> src = std::vector<uint8_t>(kStride * kRows);
    std::vector<uint8_t> out[3];
    // Takes band coordinates: y may go down to -kTop, and x counts from the start of the buffer
    // row, not from the start of the filtered band.
    uint8_t *at(std::vector<uint8_t> &v, int x, int y) { return v.data() + (kTop + y) * kStride + x; }
};

// Fills the whole source buffer. Kind 0 is random, kind 1 repeats the extreme motif, kind 2 mixes
// 0 and 255 at random and kind 3 is flat.
void fill_hpel_source(HpelPlanes &p, int kind, std::mt19937 &rng)
{
    /* column types of the extreme pattern: vertical taps that give the
     * largest (H) or smallest (L) intermediate in output row 0 */
    static const uint8_t hi[6] = { 255, 0, 255, 255, 0, 255 }, lo[6] = { 0, 255, 0, 0, 255, 0 };
    // Six columns long so that a horizontal filter centred on column 2 sees the full H L H H L H
    // pattern over columns 0 to 5. The large intermediates then meet the positive taps and the
    // small ones the negative taps, which gives the largest sum in the centre plane.
    static const char motif[] = "HLHHLH";
    for (int y = 0; y < HpelPlanes::kRows; y++)
        for (int x = 0; x < HpelPlanes::kStride; x++)
        {
            uint8_t v;
            // Index of the vertical tap that reads this row when output row 0 is computed: buffer
            // row 2 is tap 0 and buffer row 7 is tap 5. Rows outside 0 to 5 don't influence that
            // output row and get random values.
            int r = y - (HpelPlanes::kTop - 2);
            if (kind == 0)
                v = (uint8_t)rng();
            else if (kind == 3)
                v = 77;
            else if (r < 0 || r > 5)
                v = (uint8_t)rng();
            else
            {
                // Kind 2 draws anew for each sample, so a column is not wholly H or wholly L; the
                // random bit just decides between 0 and 255.
                bool h = kind == 1 ? motif[x % 6] == 'H' : (rng() & 1);
                v = h ? hi[r] : lo[r];
            }
            p.src[y * HpelPlanes::kStride + x] = v;
        }
}

// Finds out which bytes each form writes and holds all of them to the portable result, including
// those outside the requested band. A caller that filters neighbouring bands may rely on that: an
// overhanging write puts down the value which the next band would have there anyway.
TEST(McSimd, HpelFormsWriteExactColumns)
{
    // One flag word for each of the five half-pel forms in the ladder beyond the portable one.
    struct Form
    {
        uint32_t flags;
        const char *name;
    } forms[] = {
        { kMmx2, "hpel_filter_rows_mmx2" }, { kSse2 | OVRA_CPU_SSE2SLOW, "hpel_filter_rows_sse2" },
        { kSse2 | kMis, "hpel_filter_rows_sse2_misalign" }, { kSse2, "hpel_filter_sse2" },
        { kSsse3, "hpel_filter_ssse3" },
    };
    ovra_mc_functions_t ref = mc_table(0);
    // A fixed seed, so a failing pattern comes back on the next run.
    std::mt19937 rng(7);
    for (const Form &f : forms)
    {
        if (!runnable(f.flags))
            continue;
        ovra_mc_functions_t mc = mc_table(f.flags);
        // Stops if the ladder has changed, since the loop would otherwise exercise a different
        // form under this name.
        ASSERT_EQ(name_of((const void *)mc.hpel_filter), f.name);
        for (int it = 0; it < 48; it++)
        {
            const int kind = it % 4;  /* random, extreme motif, random extremes, flat */
            // Starts from 64 to 87 cover all sixteen alignments, and widths run from 8 to 96 in
            // steps of 8. The margins leave room for the reference's 32 extra columns on both
            // sides: the furthest one is 87 + 96 + 31 = 214, well within the stride of 320.
            const int x0 = 64 + (int)(rng() % 24), width = 8 + 8 * (int)(rng() % 12);
            // The extreme columns are built around output row 0 only, so those patterns filter a
            // single row.
            const int height = kind == 0 ? 1 + (int)(rng() % 4) : 1;
            SCOPED_TRACE(std::string(f.name) + " start " + std::to_string(x0) + " width " + std::to_string(width)
                         + " pattern " + std::to_string(kind));
            HpelPlanes p;
            fill_hpel_source(p, kind, rng);
            /* the reference: 32 columns further on each side */
            std::vector<uint8_t> want[3];
            for (auto &w : want)
                w.assign(HpelPlanes::kStride * HpelPlanes::kRows, 0);
            std::vector<int16_t> buf(HpelPlanes::kStride + 64);
            // Covers columns x0 - 32 to x0 + width + 31. The writes allowed below end at x0 - 15
            // and x0 + width + 15, so each permitted byte has a reference value.
            ref.hpel_filter(p.at(want[0], x0 - 32, 0), p.at(want[1], x0 - 32, 0), p.at(want[2], x0 - 32, 0),
                            p.at(p.src, x0 - 32, 0), HpelPlanes::kStride, width + 64, height, buf.data());
            /* two runs over differently filled outputs tell written bytes apart */
            std::vector<uint8_t> got[2][3];
            for (int run = 0; run < 2; run++)
            {
                // 0x5A and 0xA5 differ in all bits, so a byte left alone differs between the two
                // runs, while a byte written with the same result in both is equal.
                for (auto &g : got[run])
                    g.assign(HpelPlanes::kStride * HpelPlanes::kRows, run ? 0xA5 : 0x5A);
                // Holds exactly width + 64 entries and starts from a nonzero pattern, so a form
                // can't lean on a cleared scratch buffer.
                std::vector<int16_t> b(width + 64, 0x3C3C);
                mc.hpel_filter(p.at(got[run][0], x0, 0), p.at(got[run][1], x0, 0), p.at(got[run][2], x0, 0),
                               p.at(p.src, x0, 0), HpelPlanes::kStride, width, height, b.data());
            }
            for (int k = 0; k < 3; k++)
                for (int y = -HpelPlanes::kTop; y < HpelPlanes::kRows - HpelPlanes::kTop; y++)
                    for (int x = 0; x < HpelPlanes::kStride; x++)
                    {
                        size_t i = (HpelPlanes::kTop + y) * HpelPlanes::kStride + x;
                        // Equal in both runs means written. A result that depended on the old
                        // contents of the output would count as not written and fail inside the
                        // band.
                        bool written = got[0][k][i] == got[1][k][i];
                        bool inside = y >= 0 && y < height && x >= x0 && x < x0 + width;
                        if (inside)
                        {
                            ASSERT_TRUE(written) << "plane " << k << " column " << x - x0 << " row " << y << " not written";
                        }
                        // Outside the band a form is free not to write.
                        if (!written)
                            continue;
                        /* written: within the band's rows, at most 15 columns before it
                         * and one 16-column step after it, and exact */
                        ASSERT_TRUE(y >= 0 && y < height && x >= x0 - 15 && x < x0 + width + 16)
                            << "plane " << k << " written at column " << x - x0 << " row " << y;
                        ASSERT_EQ(got[0][k][i], want[k][i]) << "plane " << k << " column " << x - x0 << " row " << y;
                    }
            if (kind == 1)
            {
                /* the motif puts the largest centre value at columns 2 mod 6 */
                for (int x = x0; x < x0 + width; x++)
                    if (x % 6 == 2)
                    {
                        // Plane 2 is the centre plane. The sum there is far above the sample
                        // range, so a form whose intermediates wrapped would miss 255.
                        EXPECT_EQ(p.at(got[0][2], x, 0)[0], 255);
                    }
            }
            if (kind == 3)
            {
                // A flat area must come out unchanged in all three planes, which shows that
                // rounding and normalisation add no bias.
                for (int k = 0; k < 3; k++)
                    for (int x = x0; x < x0 + width; x++)
                        EXPECT_EQ(p.at(got[0][k], x, 0)[0], 77);
            }
        }
    }
}

/* ---- macroblock tree ------------------------------------------------------------------ */

TEST(McSimd, MbtreeSse2StepsAndPrecision)
{
    // The whole test is about one form, so it is reported as skipped and not passed silently.
    if (!runnable(kSse2))
        GTEST_SKIP();
    ovra_mc_functions_t ref = mc_table(0), mc = mc_table(kSse2);
    ASSERT_EQ(name_of((const void *)mc.mbtree_propagate_cost), "mbtree_propagate_cost_sse2");
    std::mt19937 rng(3);
    // Lengths below, at and just above a multiple of four, as the form works on four entries at a
    // time; 64 is the longest and leaves 16 of the 80 output entries as a guard.
    for (int len : { 1, 3, 4, 5, 8, 13, 64 })
    {
        /* inputs of exactly len entries: the form must not read past them
         * (the sanitizer build sees any such read) */
        std::vector<uint16_t> prop(len), intra(len), inter(len), invq(len);
        OVRA_ALIGNED_16(int32_t got[80]);
        OVRA_ALIGNED_16(int32_t want[80]);
        // The first pass uses moderate values and demands equality, the second the full 16-bit
        // range and allows rounding differences.
        for (int big = 0; big < 2; big++)
        {
            for (int i = 0; i < len; i++)
            {
                // Starts at 1, because a zero intra cost is a special case with its own check at
                // the end of the test.
                intra[i] = (uint16_t)(1 + rng() % (big ? 65535 : 2000));
                inter[i] = (uint16_t)(rng() % (big ? 65536 : 3000));
                prop[i] = (uint16_t)(rng() % (big ? 65536 : 500));
                invq[i] = (uint16_t)(rng() % (big ? 65536 : 400));
            }
            // The marker makes writes beyond len visible in got.
            for (int i = 0; i < 80; i++)
                got[i] = want[i] = 0x5EED;
            ref.mbtree_propagate_cost(want, prop.data(), intra.data(), inter.data(), invq.data(), len);
            mc.mbtree_propagate_cost(got, prop.data(), intra.data(), inter.data(), invq.data(), len);
            for (int i = 0; i < len; i++)
            {
                if (!big)
                {
                    // Small inputs leave no room for a difference in precision, so the results
                    // must match exactly.
                    EXPECT_EQ(got[i], want[i]) << "len " << len << " entry " << i;
                }
                else
                {
                    /* single-precision roundings: a relative difference of a few ulps */
                    EXPECT_NEAR(got[i], want[i], 1 + std::abs((double)want[i]) * 3e-7) << "entry " << i;
                }
            }
            /* whole steps of four: up to three entries beyond len, no more */
            int end = (len + 3) & ~3;
            for (int i = end; i < 80; i++)
                EXPECT_EQ(got[i], 0x5EED);
            if (len == 5)
            {
                // Entry 7 is the last of the second step. This pins the overhang down as real, so
                // the need for a rounded-up output array is not just theoretical.
                EXPECT_NE(got[7], 0x5EED);
            }
        }
    }
    /* a block without intra cost propagates nothing, as in the portable form */
    uint16_t z[4] = { 0, 0, 0, 0 }, one[4] = { 9, 9, 9, 9 };
    // The zeros are passed as the intra costs, between nonzero propagation and inter costs.
    OVRA_ALIGNED_16(int32_t out[4]);
    mc.mbtree_propagate_cost(out, one, z, one, one, 4);
    for (int v : out)
        EXPECT_EQ(v, 0);
}

/* The bi-prediction weight setup also hands out the standard's extreme
 * implicit weights -64 and 128, which do not fit the signed byte pair of
 * the SSSE3 cores: every form must still give the portable result. */
TEST(McSimd, BipredAveragesTakeTheStandardsExtremeWeights)
{
    // Width and height by index into mc.avg, so the order has to match that of the table. The
    // 2-wide sizes are left out, since they have no SIMD form to compare.
    static const int dims[8][2] = { { 16, 16 }, { 16, 8 }, { 8, 16 }, { 8, 8 }, { 8, 4 }, { 4, 8 }, { 4, 4 }, { 4, 2 } };
    ovra_mc_functions_t ref = mc_table(0);
    std::mt19937 rng(5);
    for (uint32_t flags : { kMmx2, kSse2, kSsse3 })
    {
        if (!runnable(flags))
            continue;
        ovra_mc_functions_t mc = mc_table(flags);
        // The two implicit weights add up to 64, so -64 comes with 128 and 128 with -64: both put
        // a 128 into a signed byte that ends at 127. The neighbours -63 and 127 form the last pair
        // that still fits, and 0 and 64 reduce to a single source.
        for (int i = 0; i < 8; i++)
            for (int w : { -64, -63, 0, 64, 127, 128 })
                for (int it = 0; it < 4; it++)
                {
                    OVRA_ALIGNED_16(uint8_t s1[16 * 32]);
                    OVRA_ALIGNED_16(uint8_t s2[16 * 32]);
                    OVRA_ALIGNED_16(uint8_t a[16 * 32]);
                    OVRA_ALIGNED_16(uint8_t b[16 * 32]);
                    for (int k = 0; k < 16 * 32; k++)
                    {
                        // The first two rounds set one source to 255 and the other to 0, which
                        // with weights outside 0 to 64 drives the sum past both ends of the sample
                        // range; the other two are random.
                        s1[k] = it == 0 ? 255 : it == 1 ? 0 : (uint8_t)rng();
                        s2[k] = it == 0 ? 0 : it == 1 ? 255 : (uint8_t)rng();
                    }
                    memset(a, 0, sizeof(a));
                    memset(b, 0, sizeof(b));
                    ref.avg[i](b, 32, s1, 32, s2, 32, w);
                    mc.avg[i](a, 32, s1, 32, s2, 32, w);
                    // Only the block's own columns are compared, so bytes to the right of a narrow
                    // block are not part of the check.
                    for (int y = 0; y < dims[i][1]; y++)
                        ASSERT_EQ(memcmp(a + 32 * y, b + 32 * y, dims[i][0]), 0)
                            << name_of((const void *)mc.avg[i]) << " weight " << w << " row " << y;
                }
    }
}

/* ---- memory and copies ---------------------------------------------------------------- */

TEST(McSimd, MemzeroClearsWholeSteps)
{
    // The MMX and SSE2 flag words are the two that select a different clearing kernel.
    for (uint32_t flags : { kMmx, kSse2 })
    {
        ovra_mc_functions_t mc = mc_table(flags);
        // The MMX form clears 64 bytes per step and the SSE2 form 128.
        const size_t step = flags == kMmx ? 64 : 128;
        for (size_t n : { (size_t)8, (size_t)72, (size_t)128, (size_t)136, (size_t)1000 })
        {
            OVRA_ALIGNED_16(uint8_t buf[1280]);
            memset(buf, 0xEE, sizeof(buf));
            mc.memzero_aligned(buf, n);
            // Rounds n up to whole steps: 136 bytes become 192 with MMX and 256 with SSE2. Memory
            // handed to this function must therefore extend to the next step, or whatever follows
            // it is wiped too.
            size_t cleared = (n + step - 1) / step * step;
            // Runs over the whole buffer, so a missing step and one step too many are both caught;
            // 1000 rounds up to 1024 and leaves 256 guard bytes.
            for (size_t i = 0; i < sizeof(buf); i++)
                ASSERT_EQ(buf[i], i < cleared ? 0 : 0xEE) << name_of((const void *)mc.memzero_aligned) << " n " << n
                                                        << " byte " << i;
        }
    }
}

TEST(McSimd, PlaneCopyRowsAndWidths)
{
    ovra_mc_functions_t mc = mc_table(kMmx2);
    ASSERT_EQ(name_of((const void *)mc.plane_copy), "plane_copy_mmx2");
    // Widths just below, at and beyond 256, each copied with a positive and a negative source
    // stride.
    for (int w : { 255, 256, 300 })
        for (int dir : { 1, -1 })
        {
            // Source and destination strides differ, so a mix-up of the two shows in the second
            // row.
            const int h = 3, ss = 352, ds = 336;
            /* the source at the very end of its allocation: the row at the
             * highest address must not be read past its width */
            std::vector<uint8_t> src((size_t)(h - 1) * ss + w);
            // One row further on the value moves by 352 * 7 mod 256 = 160, so a copy from the
            // wrong row can't go unnoticed.
            for (size_t i = 0; i < src.size(); i++)
                src[i] = (uint8_t)(i * 7 + 1);
            OVRA_ALIGNED_16(uint8_t dst[3 * 336 + 16]);
            memset(dst, 0, sizeof(dst));
            // With a negative stride the copy starts at the row with the highest address and walks
            // down, so the row that touches the end of the allocation comes first and not last.
            const uint8_t *s0 = dir > 0 ? src.data() : src.data() + (h - 1) * ss;
            mc.plane_copy(dst, ds, s0, dir * ss, w, h);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    ASSERT_EQ(dst[y * ds + x], s0[(intptr_t)y * dir * ss + x]) << "w " << w << " row " << y;
        }
}

// Pins down two facts that callers depend on: an averaged block of odd height writes one row more
// than asked, and an unaveraged one is returned in place without a copy.
TEST(McSimd, GetRefOddHeightWritesARowPair)
{
    for (uint32_t flags : { kMmx2, kSse2Fast, kSsse3 | kC64 })
    {
        if (!runnable(flags))
            continue;
        ovra_mc_functions_t mc = mc_table(flags);
        SCOPED_TRACE(name_of((const void *)mc.get_ref));
        const int stride = 64;
        OVRA_ALIGNED_16(uint8_t planes[4][64 * 40]);
        for (int k = 0; k < 4; k++)
            for (int i = 0; i < 64 * 40; i++)
                planes[k][i] = (uint8_t)(i * (k + 3));
        uint8_t *src[4];
        // Starts 8 rows and 16 columns into the plane, which leaves room around the block for
        // reads beside it.
        for (int k = 0; k < 4; k++)
            src[k] = planes[k] + 8 * stride + 16;
        // Twenty rows of 32 bytes: 17 requested, one for the row pair and two as a guard.
        OVRA_ALIGNED_16(uint8_t dst[32 * 20]);
        /* a quarter-pel position averages: 18 rows written */
        memset(dst, 0xCC, sizeof(dst));
        // Goes in as the stride of dst and comes out as the stride of the returned block, so it is
        // set again before the second call.
        int ds = 32;
        uint8_t *p = mc.get_ref(dst, &ds, src, stride, 1, 0, 16, 17, &ovra_weight_off[0]);
        EXPECT_EQ(p, dst);
        // Row 17 is the first beyond the requested height and must have been written; row 18 must
        // still hold the fill value. A destination for an odd height needs space for the next even
        // one.
        EXPECT_NE(dst[17 * 32], 0xCC);
        EXPECT_EQ(dst[18 * 32], 0xCC);
        /* a half-pel position without weighting writes nothing */
        memset(dst, 0xCC, sizeof(dst));
        ds = 32;
        p = mc.get_ref(dst, &ds, src, stride, 2, 0, 16, 17, &ovra_weight_off[0]);
        // The result is a pointer into the caller's own plane and ds becomes that plane's stride.
        // Callers must go on with the returned pair and not assume that dst was filled.
        EXPECT_EQ(p, src[1]);
        EXPECT_EQ(ds, stride);
        for (uint8_t b : dst)
            ASSERT_EQ(b, 0xCC);
    }
}

TEST(McSimd, Cache64AverageAcrossALine)
{
    /* a 16-wide luma average whose first source starts 49 bytes into a
     * 64-byte line takes the split or byte-align path and still gives the
     * plain average */
    for (uint32_t flags : { kSse2Fast | kC64, kSsse3 | kC64 })
    {
        // OVRA_CPU_CACHE64 is not part of the host check, so the cache-line forms are exercised on
        // hosts with other line sizes as well.
        if (!runnable(flags))
            continue;
        ovra_mc_functions_t mc = mc_table(flags), ref = mc_table(0);
        const int stride = 128;
        // The alignment makes the start position exact: the stride of 128 and the plane size of
        // 6144 are multiples of 64, so column 49 is 49 bytes into a line in each row of all four
        // planes.
        alignas(64) static uint8_t planes[4][128 * 48];
        for (int k = 0; k < 4; k++)
            for (int i = 0; i < 128 * 48; i++)
                planes[k][i] = (uint8_t)((i * 31 + k * 101) >> 2);
        uint8_t *src[4];
        // A 16-byte row from here covers bytes 49 to 64, so its last byte lies in the next line.
        for (int k = 0; k < 4; k++)
            src[k] = planes[k] + 16 * stride + 49;
        // Covers all quarter-sample phases. A negative mvx has a whole-sample part of -1, which
        // moves the start to byte 48, where the row ends exactly at the line boundary; so both
        // sides of the crossing condition are run.
        for (int mvx = -3; mvx <= 3; mvx++)
            for (int mvy : { 0, 1, 2, 3 })
            {
                OVRA_ALIGNED_16(uint8_t a[32 * 16]);
                OVRA_ALIGNED_16(uint8_t b[32 * 16]);
                mc.mc_luma(a, 32, src, stride, mvx, mvy, 16, 16, &ovra_weight_off[0]);
                ref.mc_luma(b, 32, src, stride, mvx, mvy, 16, 16, &ovra_weight_off[0]);
                for (int y = 0; y < 16; y++)
                    ASSERT_EQ(memcmp(a + 32 * y, b + 32 * y, 16), 0)
                        << name_of((const void *)mc.mc_luma) << " mv " << mvx << "," << mvy << " row " << y;
            }
    }
}

}  // namespace
