/* Which SIMD form the intra-predictor and deblocking ladders install for
 * each CPU flag word.  (That every form equals the portable one is checked
 * at every CPU level by the table tests of the predictors and deblocking.) */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/common.h"

namespace {

// Checks by name which kernel the init functions put in each slot of the intra-prediction and
// deblocking tables for a given CPU flag word. No kernel is run: the tests fill a table, turn its
// function pointers into names and compare strings. The prediction cases are override lists, where
// a richer CPU copies the list of a poorer one and puts its changes in front, so that a
// first-match lookup sees the newest entry. The deblocking cases need just two booleans, one for
// the luma slots and one for the chroma slots.
const uint32_t kMmx = OVRA_CPU_MMX;
const uint32_t kMmx2 = kMmx | OVRA_CPU_MMXEXT | OVRA_CPU_SSE;
const uint32_t kSse2 = kMmx2 | OVRA_CPU_SSE2;
const uint32_t kSlow = kSse2 | OVRA_CPU_SSE2SLOW;
// Built on kSse2 and not on kSlow, so the SSE2SLOW bit is clear here; the last prediction case ORs
// it back in to test the two together.
const uint32_t kSsse3 = kSse2 | OVRA_CPU_SSE2FAST | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3;

// A null name becomes "(none)", since constructing a std::string from a null pointer is undefined;
// a mismatch then prints as readable text.
std::string name_of(const void *fn)
{
    const char *n = ovra_kernel_name(fn);
    return n ? n : "(none)";
}

/* slot name -> form name, for one flag word; slots left out keep their
 * portable form, whose name is the slot's own prefix */
struct Expect
{
    const char *what;
    uint32_t flags;
    // Order matters: a slot may appear more than once, and the entry nearest the front wins.
    std::vector<std::pair<const char *, const char *>> forms;
};

/* 16x16 and chroma modes by slot, 8x8 and 4x4 by mode name */
const char *const k16[] = { "v", "h", "dc", "p", "dc_left", "dc_top", "dc_128" };
// The test loops index these arrays by slot number, so the order must follow the slot enumerators.
// Chroma starts with dc, h, v where 16x16 starts with v, h, dc.
const char *const kChroma[] = { "dc", "h", "v", "p", "dc_left", "dc_top", "dc_128" };
const char *const kDir[] = { "v", "h", "dc", "ddl", "ddr", "vr", "hd", "vl", "hu", "dc_left", "dc_top", "dc_128" };

// Takes the first match. In the SSSE3 list "predict_16x16_p" appears with the _ssse3 form ahead of
// the _sse2 one, so the SSSE3 name is returned.
std::string form_for(const Expect &e, const std::string &slot)
{
    for (auto &[s, f] : e.forms)
        if (slot == s)
            return f;
    return slot;  /* the portable form */
}

TEST(PredictSimd, LaddersInstallTheNamedForms)
{
    const std::vector<Expect> cases = {
        { "portable", 0, {} },
        { "mmx", kMmx, { { "predict_16x16_v", "predict_16x16_v_mmx" }, { "predict_8x8c_v", "predict_8x8c_v_mmx" },
                         { "predict_8x8c_dc_left", "predict_8x8c_dc_left_mmx" } } },
        { "mmx2", kMmx2,
          { { "predict_16x16_v", "predict_16x16_v_mmx" }, { "predict_16x16_h", "predict_16x16_h_mmx2" },
            { "predict_16x16_dc", "predict_16x16_dc_mmx2" }, { "predict_16x16_dc_left", "predict_16x16_dc_left_mmx2" },
            { "predict_16x16_dc_top", "predict_16x16_dc_top_mmx2" }, { "predict_8x8c_v", "predict_8x8c_v_mmx" },
            { "predict_8x8c_dc_left", "predict_8x8c_dc_left_mmx" }, { "predict_8x8c_dc_top", "predict_8x8c_dc_top_mmx2" },
            { "predict_8x8c_h", "predict_8x8c_h_mmx2" }, { "predict_8x8c_dc", "predict_8x8c_dc_mmx2" },
            { "predict_8x8_v", "predict_8x8_v_mmx2" }, { "predict_8x8_h", "predict_8x8_h_mmx2" },
            { "predict_8x8_dc", "predict_8x8_dc_mmx2" }, { "predict_8x8_dc_top", "predict_8x8_dc_top_mmx2" },
            { "predict_8x8_dc_left", "predict_8x8_dc_left_mmx2" }, { "predict_8x8_hd", "predict_8x8_hd_mmx2" },
            { "predict_8x8_filter", "predict_8x8_filter_mmx2" }, { "predict_4x4_vr", "predict_4x4_vr_mmx2" },
            { "predict_4x4_ddl", "predict_4x4_ddl_mmx2" }, { "predict_4x4_vl", "predict_4x4_vl_mmx2" },
            { "predict_4x4_dc", "predict_4x4_dc_mmx2" }, { "predict_4x4_ddr", "predict_4x4_ddr_mmx2" },
            { "predict_4x4_hd", "predict_4x4_hd_mmx2" }, { "predict_4x4_hu", "predict_4x4_hu_mmx2" } } },
    };
    /* SSE2 adds to MMX2; SSE2Slow stops the 16x16 ladder before DC_TOP,
     * DC_LEFT and P; SSSE3 adds the last rungs */
    std::vector<Expect> all = cases;
    // Index 2 is the MMX2 case; inserting a case ahead of it in the list above would change the
    // base of all the derived cases.
    Expect slow = cases[2];
    slow.what = "sse2 slow", slow.flags = kSlow;
    // Each insertion goes to the front, so these entries end up in reverse order. That is harmless
    // because no slot occurs twice among them; they only have to precede the MMX2 entries they
    // replace.
    for (auto f : std::vector<std::pair<const char *, const char *>>{
             { "predict_16x16_dc", "predict_16x16_dc_sse2" }, { "predict_16x16_v", "predict_16x16_v_sse2" },
             { "predict_8x8c_p", "predict_8x8c_p_sse2" }, { "predict_8x8_ddl", "predict_8x8_ddl_sse2" },
             { "predict_8x8_vl", "predict_8x8_vl_sse2" }, { "predict_8x8_vr", "predict_8x8_vr_sse2" },
             { "predict_8x8_ddr", "predict_8x8_ddr_sse2" }, { "predict_8x8_hd", "predict_8x8_hd_sse2" },
             { "predict_8x8_hu", "predict_8x8_hu_sse2" } })
        slow.forms.insert(slow.forms.begin(), f);
    Expect sse2 = slow;
    sse2.what = "sse2", sse2.flags = kSse2;
    // Adds just the three 16x16 forms that the slow case lacks; the other SSE2 entries come with
    // the copy.
    sse2.forms.insert(sse2.forms.begin(), { { "predict_16x16_dc_top", "predict_16x16_dc_top_sse2" },
                                            { "predict_16x16_dc_left", "predict_16x16_dc_left_sse2" },
                                            { "predict_16x16_p", "predict_16x16_p_sse2" } });
    Expect ssse3 = sse2;
    ssse3.what = "ssse3", ssse3.flags = kSsse3;
    ssse3.forms.insert(ssse3.forms.begin(),
                       { { "predict_16x16_h", "predict_16x16_h_ssse3" }, { "predict_16x16_p", "predict_16x16_p_ssse3" },
                         { "predict_8x8c_h", "predict_8x8c_h_ssse3" }, { "predict_8x8c_p", "predict_8x8c_p_ssse3" },
                         { "predict_8x8_hd", "predict_8x8_hd_ssse3" }, { "predict_8x8_hu", "predict_8x8_hu_ssse3" },
                         { "predict_8x8_filter", "predict_8x8_filter_ssse3" }, { "predict_4x4_ddr", "predict_4x4_ddr_ssse3" },
                         { "predict_4x4_vr", "predict_4x4_vr_ssse3" }, { "predict_4x4_hd", "predict_4x4_hd_ssse3" } });
    /* an SSSE3 word with SSE2Slow keeps the 16x16 MMX2 forms of DC_TOP,
     * DC_LEFT and H and the portable P */
    Expect slow3 = ssse3;
    slow3.what = "ssse3 with sse2 slow", slow3.flags = kSsse3 | OVRA_CPU_SSE2SLOW;
    // Puts older forms back in front of the SSSE3 and SSE2 ones. P needs an explicit entry naming
    // its portable form, as leaving it out would let the copied SSSE3 entry match.
    slow3.forms.insert(slow3.forms.begin(), { { "predict_16x16_dc_top", "predict_16x16_dc_top_mmx2" },
                                              { "predict_16x16_dc_left", "predict_16x16_dc_left_mmx2" },
                                              { "predict_16x16_p", "predict_16x16_p" },
                                              { "predict_16x16_h", "predict_16x16_h_mmx2" } });
    all.insert(all.end(), { slow, sse2, ssse3, slow3 });

    for (const Expect &e : all)
    {
        SCOPED_TRACE(e.what);
        ovra_predict_functions_t pf;
        // Clearing the table for each case keeps pointers installed for the previous flag word
        // from passing as this one's.
        memset(&pf, 0, sizeof(pf));
        ovra_predict_16x16_init(e.flags, pf.predict_16x16);
        ovra_predict_8x8c_init(e.flags, pf.predict_8x8c);
        // The 8x8 init also fills the edge filter, a single pointer outside the mode array, which
        // is why it is checked on its own after the loops.
        ovra_predict_8x8_init(e.flags, pf.predict_8x8, &pf.predict_8x8_filter);
        ovra_predict_4x4_init(e.flags, pf.predict_4x4);
        for (int i = 0; i < OVRA_PRED_16x16_COUNT; i++)
            EXPECT_EQ(name_of((const void *)pf.predict_16x16[i]), form_for(e, std::string("predict_16x16_") + k16[i]));
        for (int i = 0; i < OVRA_PRED_CHROMA_COUNT; i++)
            EXPECT_EQ(name_of((const void *)pf.predict_8x8c[i]), form_for(e, std::string("predict_8x8c_") + kChroma[i]));
        // The 8x8 and 4x4 tables share one loop, which relies on both having the same modes in the
        // order of kDir.
        for (int i = 0; i < OVRA_PRED_4x4_COUNT; i++)
        {
            EXPECT_EQ(name_of((const void *)pf.predict_8x8[i]), form_for(e, std::string("predict_8x8_") + kDir[i]));
            EXPECT_EQ(name_of((const void *)pf.predict_4x4[i]), form_for(e, std::string("predict_4x4_") + kDir[i]));
        }
        EXPECT_EQ(name_of((const void *)pf.predict_8x8_filter), form_for(e, "predict_8x8_filter"));
    }
}

TEST(DeblockSimd, LadderInstallsTheNamedForms)
{
    // Must list the slots in the order of the members of ovra_deblock_functions_t, because the
    // loop below pairs names and pointers by position.
    const char *const slots[] = { "luma_v", "luma_h", "chroma_v", "chroma_h",
                                  "luma_intra_v", "luma_intra_h", "chroma_intra_v", "chroma_intra_h" };
    // The booleans tell whether the chroma slots hold their MMX2 form and the luma slots their
    // SSE2 form; false means portable.
    struct Case
    {
        const char *what;
        uint32_t flags;
        bool chroma, luma;
    } cases[] = {
        { "portable", 0, false, false },
        { "mmx", kMmx, false, false },
        { "mmx2", kMmx2, true, false },
        { "sse2", kSse2, true, true },
        { "sse2 slow", kSlow, true, true },
        { "sse2 slow_mod4_stack", kSse2 | OVRA_CPU_SLOW_MOD4_STACK, true, false },
        /* the luma forms sit inside the MMX2 rung */
        { "sse2 without mmx2", OVRA_CPU_MMX | OVRA_CPU_SSE2, false, false },
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        ovra_deblock_functions_t f;
        memset(&f, 0, sizeof(f));
        ovra_deblock_init(c.flags, &f);
        // Reads the struct as a plain array of pointers, which needs its first eight members to be
        // function pointers with no padding between them.
        void *const *slot = (void *const *)&f;
        for (int i = 0; i < 8; i++)
        {
            // The prefix test also catches the luma_intra slots, so intra and normal filters of
            // one plane type share a flag.
            bool luma = strncmp(slots[i], "luma", 4) == 0;
            bool simd = luma ? c.luma : c.chroma;
            // With plain SSE2, "luma_intra_v" gives "deblock_luma_intra_v_sse2" and "chroma_h"
            // gives "deblock_chroma_h_mmx2"; a portable form has no suffix.
            std::string want = std::string("deblock_") + slots[i] + (simd ? (luma ? "_sse2" : "_mmx2") : "");
            EXPECT_EQ(name_of(slot[i]), want);
        }
    }
}

}  // namespace
