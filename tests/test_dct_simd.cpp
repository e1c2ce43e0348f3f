/* Which SIMD form the transform, scan and quantisation ladders install for
 * each CPU flag word, and the LZCNT forms where this processor has the
 * instruction.  (That every form equals the portable one is checked at
 * every CPU level by the table tests of those kernels.) */
#include <gtest/gtest.h>

#include <cpuid.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"
#include "kernel_check.h"

namespace {

// The masks are cumulative: each one adds bits to the mask before it, so a ladder sees the lower
// levels set as well. A case that needs one extra bit, such as LZCNT or the slow SSE2 flag, ORs it
// in itself.
const uint32_t kMmx = OVRA_CPU_MMX;
const uint32_t kMmx2 = kMmx | OVRA_CPU_MMXEXT | OVRA_CPU_SSE;
const uint32_t kSse2 = kMmx2 | OVRA_CPU_SSE2;
// SSE2FAST first appears here and not in kSse2, which lets the scan cases tell plain SSE2 from
// fast SSE2. FASTSHUFFLE likewise arrives only with kSse4, so a case for SSSE3 with fast shuffles
// adds it by hand.
const uint32_t kSsse3 = kSse2 | OVRA_CPU_SSE2FAST | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3;
const uint32_t kSse4 = kSsse3 | OVRA_CPU_FASTSHUFFLE | OVRA_CPU_SSE4;

// Turns a null result into "(none)", because building a std::string from a null pointer is
// undefined. A pointer without a known name then shows up as an ordinary string mismatch.
std::string name_of(const void *fn)
{
    const char *n = ovra_kernel_name(fn);
    return n ? n : "(none)";
}

// For each flag word a fresh table is set up and its entries are compared by name. The expected
// name is the slot name, plus an underscore and the suffix if there is one: slot 0 in the "ssse3"
// row gives "sub4x4_dct_ssse3".
TEST(DctSimd, LadderInstallsTheNamedForms)
{
    /* slots in table order */
    const char *const slots[] = { "sub4x4_dct",    "add4x4_idct",   "sub8x8_dct",       "sub8x8_dct_dc",
                                  "add8x8_idct",   "add8x8_idct_dc", "sub16x16_dct",    "add16x16_idct",
                                  "add16x16_idct_dc", "sub8x8_dct8", "add8x8_idct8",     "sub16x16_dct8",
                                  "add16x16_idct8", "dct4x4dc",      "idct4x4dc" };
    /* the suffix of each slot's form, portable for none */
    struct Case
    {
        const char *what;
        uint32_t flags;
        // Entry i belongs to slots[i]. Null stands for the bare slot name, and the empty braces of
        // the portable row leave all 15 entries null.
        const char *suffix[15];
    } cases[] = {
        { "portable", 0, {} },
        { "mmx", kMmx, { "mmx", "mmx", nullptr, "mmx", nullptr, "mmx", nullptr, nullptr, "mmx", nullptr, nullptr,
                         nullptr, nullptr, "mmx", "mmx" } },
        /* SSE2Slow and the cache-line flags change nothing here */
        { "sse2 slow cache64", kSse2 | OVRA_CPU_SSE2SLOW | OVRA_CPU_CACHE64,
          { "mmx", "mmx", "sse2", "sse2", "sse2", "mmx", "sse2", "sse2", "sse2", "sse2", "sse2", "sse2", "sse2", "mmx",
            "mmx" } },
        { "ssse3", kSsse3, { "ssse3", "mmx", "ssse3", "sse2", "sse2", "ssse3", "ssse3", "sse2", "ssse3", "ssse3", "sse2",
                             "ssse3", "sse2", "mmx", "mmx" } },
        { "sse4", kSse4, { "ssse3", "sse4", "ssse3", "sse2", "sse2", "ssse3", "ssse3", "sse2", "ssse3", "ssse3", "sse2",
                           "ssse3", "sse2", "mmx", "mmx" } },
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        ovra_dct_functions_t d;
        // Zeroing first means that an entry the setup does not write is null, not whatever the
        // stack held.
        memset(&d, 0, sizeof(d));
        ovra_dct_init(c.flags, &d);
        // The table is read as a plain array of pointers, so its first 15 members must be function
        // pointers declared in the order of slots. Moving or inserting a member there means
        // changing slots and each suffix row in step.
        void *const *slot = (void *const *)&d;
        for (int i = 0; i < 15; i++)
            EXPECT_EQ(name_of(slot[i]), std::string(slots[i]) + (c.suffix[i] ? std::string("_") + c.suffix[i] : ""));
    }
}

// Here the members are read by name, so the order of the table does not matter. The rows run the
// same flag levels for frame and field scans because the two ladders differ: with MMX alone the
// frame 4x4 scan has an MMX form while the field one stays portable.
TEST(DctSimd, ScanLaddersInstallTheNamedForms)
{
    struct Case
    {
        const char *what;
        uint32_t flags;
        // Passed on to ovra_zigzag_init, where 1 asks for the field scans and 0 for the frame
        // scans. It also picks the name expected for sub_8x8.
        int field;
        const char *scan8, *scan4, *sub4, *sub4ac, *interleave;
    } cases[] = {
        { "frame portable", 0, 0, "zigzag_scan_8x8_frame", "zigzag_scan_4x4_frame", "zigzag_sub_4x4_frame",
          "zigzag_sub_4x4ac_frame", "zigzag_interleave_8x8_cavlc" },
        { "frame mmx", kMmx, 0, "zigzag_scan_8x8_frame", "zigzag_scan_4x4_frame_mmx", "zigzag_sub_4x4_frame",
          "zigzag_sub_4x4ac_frame", "zigzag_interleave_8x8_cavlc_mmx" },
        /* plain SSE2 selects nothing in this table */
        { "frame sse2", kSse2, 0, "zigzag_scan_8x8_frame_mmx2", "zigzag_scan_4x4_frame_mmx", "zigzag_sub_4x4_frame",
          "zigzag_sub_4x4ac_frame", "zigzag_interleave_8x8_cavlc_mmx" },
        { "frame sse2 fast", kSse2 | OVRA_CPU_SSE2FAST, 0, "zigzag_scan_8x8_frame_sse2", "zigzag_scan_4x4_frame_mmx",
          "zigzag_sub_4x4_frame", "zigzag_sub_4x4ac_frame", "zigzag_interleave_8x8_cavlc_mmx" },
        { "frame ssse3", kSsse3, 0, "zigzag_scan_8x8_frame_ssse3", "zigzag_scan_4x4_frame_mmx",
          "zigzag_sub_4x4_frame_ssse3", "zigzag_sub_4x4ac_frame_ssse3", "zigzag_interleave_8x8_cavlc_mmx" },
        { "frame ssse3 fastshuffle", kSsse3 | OVRA_CPU_FASTSHUFFLE, 0, "zigzag_scan_8x8_frame_ssse3",
          "zigzag_scan_4x4_frame_ssse3", "zigzag_sub_4x4_frame_ssse3", "zigzag_sub_4x4ac_frame_ssse3",
          "zigzag_interleave_8x8_cavlc_sse2" },
        { "field mmx", kMmx, 1, "zigzag_scan_8x8_field", "zigzag_scan_4x4_field", "zigzag_sub_4x4_field",
          "zigzag_sub_4x4ac_field", "zigzag_interleave_8x8_cavlc_mmx" },
        { "field mmx2", kMmx2, 1, "zigzag_scan_8x8_field_mmx2", "zigzag_scan_4x4_field_mmx2", "zigzag_sub_4x4_field",
          "zigzag_sub_4x4ac_field", "zigzag_interleave_8x8_cavlc_mmx" },
        { "field sse4", kSse4, 1, "zigzag_scan_8x8_field_mmx2", "zigzag_scan_4x4_field_mmx2",
          "zigzag_sub_4x4_field_ssse3", "zigzag_sub_4x4ac_field_ssse3", "zigzag_interleave_8x8_cavlc_sse2" },
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        ovra_zigzag_functions_t z;
        memset(&z, 0, sizeof(z));
        ovra_zigzag_init(c.flags, &z, c.field);
        EXPECT_EQ(name_of((const void *)z.scan_8x8), c.scan8);
        EXPECT_EQ(name_of((const void *)z.scan_4x4), c.scan4);
        EXPECT_EQ(name_of((const void *)z.sub_4x4), c.sub4);
        EXPECT_EQ(name_of((const void *)z.sub_4x4ac), c.sub4ac);
        // The interleave name carries no frame or field part: the MMX rows of both kinds expect
        // the same function.
        EXPECT_EQ(name_of((const void *)z.interleave_8x8_cavlc), c.interleave);
        /* sub_8x8 has only its portable forms */
        EXPECT_EQ(name_of((const void *)z.sub_8x8), c.field ? "zigzag_sub_8x8_field" : "zigzag_sub_8x8_frame");
    }
}

// A zero-filled encoder with only the matrix preset set, enough for ovra_quant_init to choose its
// forms. If that setup starts to read another encoder field, it will find zero or null here until
// this struct fills it in.
struct Encoder
{
    // The block comes from calloc, so the deleter has to be free; the default deleter would use
    // delete on it. The member initialiser runs before the constructor body, which can therefore
    // write through h.
    std::unique_ptr<ovra_encoder_t, void (*)(void *)> h{ (ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t)), free };
    explicit Encoder(int preset) { h->param.i_cqm_preset = preset; }
};

// Two inputs besides the instruction level matter here. The flat preset selects the flat16
// dequantisers once SSE2 is there, and LZCNT changes only the coeff_last and coeff_level_run
// names.
TEST(QuantSimd, LadderInstallsTheNamedForms)
{
    struct Case
    {
        const char *what;
        uint32_t flags;
        int preset;
        // Some of these names stand for several slots: quant4 also yields the 8x8 quantiser,
        // last15 serves both AC categories, and run16 serves luma 4x4 and luma DC.
        const char *quant4, *quant_dc4, *quant_2x2, *dequant4, *dequant8, *denoise, *decimate16, *last4, *last15,
            *last64, *run16;
    } cases[] = {
        { "portable", 0, OVRA_CQM_FLAT, "quant_4x4_c", "quant_4x4_dc_c", "quant_2x2_dc_c", "dequant_4x4_c",
          "dequant_8x8_c", "denoise_dct_c", "decimate_score16_c", "coeff_last4_c", "coeff_last15_c", "coeff_last64_c",
          "coeff_level_run16_c" },
        { "mmx2 lzcnt", kMmx2 | OVRA_CPU_LZCNT, OVRA_CQM_FLAT, "quant_4x4_c", "quant_4x4_dc_c", "quant_2x2_dc_mmx2",
          "dequant_4x4_c", "dequant_8x8_c", "denoise_dct_c", "decimate_score16_c", "coeff_last4_mmx2_lzcnt",
          "coeff_last15_c", "coeff_last64_c", "coeff_level_run16_c" },
        { "sse2 custom", kSse2, OVRA_CQM_CUSTOM, "quant_4x4_sse2", "quant_4x4_dc_sse2", "quant_2x2_dc_mmx2",
          "dequant_4x4_sse2", "dequant_8x8_sse2", "denoise_dct_sse2", "decimate_score16_sse2", "coeff_last4_mmx2",
          "coeff_last15_sse2", "coeff_last64_sse2", "coeff_level_run16_sse2" },
        { "sse2 flat lzcnt", kSse2 | OVRA_CPU_LZCNT, OVRA_CQM_FLAT, "quant_4x4_sse2", "quant_4x4_dc_sse2",
          "quant_2x2_dc_mmx2", "dequant_4x4_flat16_sse2", "dequant_8x8_flat16_sse2", "denoise_dct_sse2",
          "decimate_score16_sse2", "coeff_last4_mmx2_lzcnt", "coeff_last15_sse2_lzcnt", "coeff_last64_sse2_lzcnt",
          "coeff_level_run16_sse2_lzcnt" },
        { "ssse3", kSsse3, OVRA_CQM_FLAT, "quant_4x4_ssse3", "quant_4x4_dc_ssse3", "quant_2x2_dc_ssse3",
          "dequant_4x4_flat16_sse2", "dequant_8x8_flat16_sse2", "denoise_dct_ssse3", "decimate_score16_ssse3",
          "coeff_last4_mmx2", "coeff_last15_sse2", "coeff_last64_sse2", "coeff_level_run16_sse2" },
        /* SSE4.1 has no 2x2 DC form of its own */
        { "sse4", kSse4, OVRA_CQM_CUSTOM, "quant_4x4_sse4", "quant_4x4_dc_sse4", "quant_2x2_dc_ssse3",
          "dequant_4x4_sse2", "dequant_8x8_sse2", "denoise_dct_ssse3", "decimate_score16_ssse3", "coeff_last4_mmx2",
          "coeff_last15_sse2", "coeff_last64_sse2", "coeff_level_run16_sse2" },
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        Encoder e(c.preset);
        ovra_quant_functions_t q;
        memset(&q, 0, sizeof(q));
        ovra_quant_init(e.h.get(), c.flags, &q);
        EXPECT_EQ(name_of((const void *)q.quant_4x4), c.quant4);
        // The size sits after the six characters of "quant_", so replacing three characters at 6
        // turns "quant_4x4_sse2" into "quant_8x8_sse2". The 4x4 and 8x8 forms thus have to be
        // installed at the same level.
        EXPECT_EQ(name_of((const void *)q.quant_8x8), std::string(c.quant4).replace(6, 3, "8x8"));
        EXPECT_EQ(name_of((const void *)q.quant_4x4_dc), c.quant_dc4);
        EXPECT_EQ(name_of((const void *)q.quant_2x2_dc), c.quant_2x2);
        EXPECT_EQ(name_of((const void *)q.dequant_4x4), c.dequant4);
        EXPECT_EQ(name_of((const void *)q.dequant_8x8), c.dequant8);
        EXPECT_EQ(name_of((const void *)q.denoise_dct), c.denoise);
        EXPECT_EQ(name_of((const void *)q.decimate_score16), c.decimate16);
        EXPECT_EQ(name_of((const void *)q.coeff_last[BLOCK_CHROMA_DC]), c.last4);
        EXPECT_EQ(name_of((const void *)q.coeff_last[BLOCK_LUMA_AC]), c.last15);
        EXPECT_EQ(name_of((const void *)q.coeff_last[BLOCK_CHROMA_AC]), c.last15);
        EXPECT_EQ(name_of((const void *)q.coeff_last[BLOCK_LUMA_8x8]), c.last64);
        EXPECT_EQ(name_of((const void *)q.coeff_level_run[BLOCK_LUMA_4x4]), c.run16);
        EXPECT_EQ(name_of((const void *)q.coeff_level_run[BLOCK_LUMA_DC]), c.run16);
    }
}

bool host_has_lzcnt()
{
    unsigned a, b, c, d;
    // __get_cpuid returns 0 when the processor lacks this extended leaf, and then c is not looked
    // at. Bit 5 of ECX reports LZCNT. The check matters because processors without the instruction
    // run its encoding as BSR, which gives other results instead of faulting.
    return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & (1u << 5));
}

/* Detection sets LZCNT only on some processors, so the table tests may
 * never run these forms; where the instruction exists they are compared
 * with the portable forms here. */
TEST(QuantSimd, LzcntFormsMatchPortable)
{
    if (!host_has_lzcnt())
        GTEST_SKIP() << "no LZCNT on this processor";
    Encoder e(OVRA_CQM_FLAT);
    ovra_quant_functions_t r, t;
    // Flag word 0 makes r the portable reference. t gets the SSE2 forms with LZCNT whatever CPU
    // detection would have chosen.
    ovra_quant_init(e.h.get(), 0, &r);
    ovra_quant_init(e.h.get(), kSse2 | OVRA_CPU_LZCNT, &t);
    std::mt19937 rng(11);
    for (int it = 0; it < 2000; it++)
    {
        OVRA_ALIGNED_16(int16_t block[64]);
        // About one value in five is drawn from -3..3 and the rest are 0, which leaves long zero
        // runs between small levels.
        for (int16_t &v : block)
            v = (int16_t)(rng() % 5 ? 0 : (int)(rng() % 7) - 3);
        // Guarantees a coefficient in the full block of 64. It may land beyond index 15, so the
        // shorter categories can still be empty and are tested for that below.
        block[rng() % 64] = 1;
        for (int cat : { BLOCK_LUMA_DC, BLOCK_LUMA_AC, BLOCK_LUMA_4x4, BLOCK_CHROMA_DC, BLOCK_CHROMA_AC,
                         BLOCK_LUMA_8x8 })
        {
            const int n = cat == BLOCK_CHROMA_DC ? 4 : cat == BLOCK_LUMA_8x8 ? 64 : 16;
            // AC blocks leave out the DC coefficient: they start at block + 1 and hold 15 values,
            // which is why the loop below uses 15 for them instead of n.
            const int16_t *first = (cat == BLOCK_LUMA_AC || cat == BLOCK_CHROMA_AC) ? block + 1 : block;
            bool empty = true;
            for (int i = 0; i < (first == block ? n : 15); i++)
                empty &= first[i] == 0;
            // An empty range has no last coefficient to compare, so it is left out.
            if (empty)
                continue;
            ASSERT_EQ(t.coeff_last[cat](first), r.coeff_last[cat](first)) << "category " << cat;
            if (cat == BLOCK_LUMA_8x8)
                continue;
            ovra_runlevel_t a = {}, b = {};
            // Both forms return the number of levels they stored, which bounds the comparison
            // below. The counts must agree before the entries are worth reading.
            int na = t.coeff_level_run[cat](first, &a), nb = r.coeff_level_run[cat](first, &b);
            ASSERT_EQ(na, nb);
            ASSERT_EQ(a.last, b.last);
            for (int i = 0; i < na; i++)
            {
                ASSERT_EQ(a.level[i], b.level[i]);
                // The run stored with the final level is not compared. With three levels, all
                // three levels are checked but only runs 0 and 1.
                if (i < na - 1)
                {
                    ASSERT_EQ(a.run[i], b.run[i]);
                }
            }
        }
    }
}

}  // namespace
