/* SIMD pixel metrics: which form the table setup installs in every slot for
 * the flag words of real (and deliberately odd) processors, and what the
 * general equivalence check of test_pixel.cpp does not reach: the intra
 * three-mode forms, references at every cache-line offset, the candidate
 * filter's wide rows, thresholds and extra index write, zero and negative
 * strides, and the patterns that drive 16-bit lanes to their limits. */
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <array>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_check.h"

using kcheck::Access;

namespace {

/* ---- flag words ----------------------------------------------------------- */

const uint32_t MMX2 = OVRA_CPU_MMX | OVRA_CPU_MMXEXT | OVRA_CPU_SSE;
const uint32_t SSE2 = MMX2 | OVRA_CPU_SSE2;

/* Expected forms per slot family: one suffix per entry ("c" the portable
 * form, "-" empty).  satd8 and var list their 16x16 and 8x8 entries only. */
struct Word
{
    const char *name;
    uint32_t cpu;
    std::map<std::string, std::string> forms;
};

const char *const kFamilies[] = {
    "sad", "sad_aligned", "ssd", "satd", "satd8", "sad_x3", "sad_x4", "satd_x3", "satd_x4", "esa_filter",
    "hadamard_ac", "var", "var_diff_8x8", "ssim_sums_4x4x2", "ssim_combine_4", "intra_satd_x3_16x16",
    "intra_sad_x3_16x16", "intra_satd_x3_8x8c", "intra_sad_x3_8x8c", "intra_satd_x3_4x4", "intra_sad_x3_4x4",
};

std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string> &changes)
{
    for (const auto &c : changes)
        base[c.first] = c.second;
    return base;
}

const std::map<std::string, std::string> kPortable = {
    {"sad", "c c c c c c c"}, {"sad_aligned", "c c c c c c c"}, {"ssd", "c c c c c c c"},
    {"satd", "c c c c c c c"}, {"satd8", "c c"}, {"sad_x3", "c c c c c c c"}, {"sad_x4", "c c c c c c c"},
    {"satd_x3", "c c c c c c c"}, {"satd_x4", "c c c c c c c"}, {"esa_filter", "c c c c c c c"},
    {"hadamard_ac", "c c c c"}, {"var", "c c"}, {"var_diff_8x8", "c"}, {"ssim_sums_4x4x2", "c"},
    {"ssim_combine_4", "c"}, {"intra_satd_x3_16x16", "-"}, {"intra_sad_x3_16x16", "-"},
    {"intra_satd_x3_8x8c", "-"}, {"intra_sad_x3_8x8c", "-"}, {"intra_satd_x3_4x4", "-"}, {"intra_sad_x3_4x4", "-"},
};

const std::map<std::string, std::string> kMmx2 = with(kPortable, {
    {"sad", "mmx2 mmx2 mmx2 mmx2 mmx2 mmx2 mmx2"}, {"sad_aligned", "mmx2 mmx2 mmx2 mmx2 mmx2 mmx2 mmx2"},
    {"ssd", "mmx mmx mmx mmx mmx mmx mmx"}, {"satd", "mmx2 mmx2 mmx2 mmx2 mmx2 mmx2 mmx2"},
    {"sad_x3", "mmx2 mmx2 mmx2 mmx2 mmx2 mmx2 mmx2"}, {"sad_x4", "mmx2 mmx2 mmx2 mmx2 mmx2 mmx2 mmx2"},
    {"satd_x3", "mmx2 mmx2 mmx2 mmx2 mmx2 mmx2 mmx2"}, {"satd_x4", "mmx2 mmx2 mmx2 mmx2 mmx2 mmx2 mmx2"},
    {"esa_filter", "mmx2 mmx2 mmx2 mmx2 mmx2 mmx2 mmx2"}, {"hadamard_ac", "mmx2 mmx2 mmx2 mmx2"},
    {"var", "mmx2 mmx2"}, {"intra_satd_x3_16x16", "mmx2"}, {"intra_sad_x3_16x16", "mmx2"},
    {"intra_satd_x3_8x8c", "mmx2"}, {"intra_sad_x3_8x8c", "mmx2"}, {"intra_satd_x3_4x4", "mmx2"},
    {"intra_sad_x3_4x4", "mmx2"},
});

/* rung 3 only: what SSE2 brings even where it is slow */
const std::map<std::string, std::string> kSse2Slow = with(kMmx2, {
    {"ssd", "sse2 sse2 sse2 sse2 sse2 mmx mmx"}, {"sad_aligned", "sse2 sse2 mmx2 mmx2 mmx2 mmx2 mmx2"},
    {"var", "sse2 mmx2"}, {"ssim_sums_4x4x2", "sse2"}, {"ssim_combine_4", "sse2"}, {"satd8", "sse2 sse2"},
    {"var_diff_8x8", "sse2"},
});

const std::map<std::string, std::string> kSse2 = with(kSse2Slow, {
    {"sad", "sse2 sse2 mmx2 mmx2 mmx2 mmx2 mmx2"}, {"sad_x3", "sse2 sse2 mmx2 mmx2 mmx2 mmx2 mmx2"},
    {"sad_x4", "sse2 sse2 mmx2 mmx2 mmx2 mmx2 mmx2"}, {"satd", "sse2 sse2 sse2 sse2 sse2 sse2 mmx2"},
    {"satd_x3", "sse2 sse2 sse2 sse2 sse2 sse2 mmx2"}, {"satd_x4", "sse2 sse2 sse2 sse2 sse2 sse2 mmx2"},
    {"esa_filter", "sse2 sse2 sse2 sse2 sse2 sse2 sse2"}, {"var", "sse2 sse2"},
    {"hadamard_ac", "sse2 sse2 sse2 sse2"}, {"intra_sad_x3_16x16", "sse2"},
});

const std::map<std::string, std::string> kSse2FastCache64 = with(kSse2, {
    {"sad", "sse2 sse2 cache64_mmx2 cache64_mmx2 cache64_mmx2 mmx2 mmx2"},
    {"ssd", "sse2_noshuffle sse2_noshuffle sse2 sse2 sse2 mmx mmx"},
    {"sad_x3", "sse2 sse2 cache64_sse2 cache64_mmx2 mmx2 mmx2 mmx2"},
    {"sad_x4", "sse2 sse2 cache64_sse2 cache64_mmx2 mmx2 mmx2 mmx2"},
});

const std::map<std::string, std::string> kSse2FastMisalign = with(kSse2, {
    {"sad", "sse2 sse2 sse2 mmx2 mmx2 mmx2 mmx2"}, {"sad_aligned", "sse2 sse2 sse2 mmx2 mmx2 mmx2 mmx2"},
    {"sad_x3", "sse2_misalign sse2_misalign sse2 sse2 sse2 mmx2 mmx2"},
    {"sad_x4", "sse2_misalign sse2_misalign sse2 sse2 sse2 mmx2 mmx2"},
});

/* SSSE3 forms common to the SSSE3 words below */
const std::map<std::string, std::string> kSsse3Common = {
    {"satd", "ssse3 ssse3 ssse3 ssse3 ssse3 ssse3 ssse3"}, {"satd_x3", "ssse3 ssse3 ssse3 ssse3 ssse3 ssse3 ssse3"},
    {"satd_x4", "ssse3 ssse3 ssse3 ssse3 ssse3 ssse3 ssse3"}, {"satd8", "ssse3 ssse3"},
    {"esa_filter", "ssse3 ssse3 ssse3 ssse3 ssse3 ssse3 ssse3"}, {"var_diff_8x8", "ssse3"},
    {"intra_satd_x3_16x16", "ssse3"}, {"intra_sad_x3_16x16", "ssse3"}, {"intra_satd_x3_8x8c", "ssse3"},
    {"intra_sad_x3_8x8c", "ssse3"}, {"intra_satd_x3_4x4", "ssse3"}, {"intra_sad_x3_4x4", "mmx2"},
    {"hadamard_ac", "ssse3 ssse3 ssse3 ssse3"},
};

/* 64-byte lines, no fast shuffles: the cache-line and no-shuffle forms */
const std::map<std::string, std::string> kSsse3Cache64 = with(with(kSse2, kSsse3Common), {
    {"sad", "cache64_ssse3 cache64_ssse3 cache64_mmx2 cache64_mmx2 cache64_mmx2 mmx2 mmx2"},
    {"sad_x3", "cache64_ssse3 cache64_ssse3 cache64_mmx2 cache64_mmx2 mmx2 mmx2 mmx2"},
    {"sad_x4", "cache64_ssse3 cache64_ssse3 cache64_mmx2 cache64_mmx2 mmx2 mmx2 mmx2"},
    {"ssd", "sse2_noshuffle sse2_noshuffle sse2_noshuffle sse2_noshuffle sse2_noshuffle ssse3 ssse3"},
});

const std::map<std::string, std::string> kSsse3FastMod4 = with(with(with(kSse2, kSsse3Common), {
    {"sad", "sse2 sse2 sse2 mmx2 mmx2 mmx2 mmx2"}, {"sad_aligned", "sse2 sse2 sse2 mmx2 mmx2 mmx2 mmx2"},
    {"sad_x3", "sse2 sse2 sse2 sse2 sse2 mmx2 mmx2"}, {"sad_x4", "sse2 sse2 sse2 sse2 sse2 mmx2 mmx2"},
    {"ssd", "sse2_noshuffle sse2_noshuffle sse2_noshuffle sse2_noshuffle sse2_noshuffle ssse3 ssse3"},
}), {{"hadamard_ac", "mmx2 mmx2 mmx2 mmx2"}});

const std::map<std::string, std::string> kSse4 = with(kSsse3FastMod4, {
    {"ssd", "ssse3 ssse3 ssse3 ssse3 ssse3 ssse3 ssse3"}, {"satd", "sse4 sse4 sse4 sse4 sse4 sse4 sse4"},
    {"satd_x3", "sse4 sse4 sse4 sse4 sse4 sse4 sse4"}, {"satd_x4", "sse4 sse4 sse4 sse4 sse4 sse4 sse4"},
    {"satd8", "sse4 sse4"}, {"hadamard_ac", "sse4 sse4 sse4 sse4"},
});

const uint32_t kSse4Word = SSE2 | OVRA_CPU_SSE2FAST | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3 | OVRA_CPU_FASTSHUFFLE
                         | OVRA_CPU_SSE4;

const std::vector<Word> &words()
{
    static const std::vector<Word> w = {
        {"none", 0, kPortable},
        {"MMX only", OVRA_CPU_MMX, with(kPortable, {{"ssd", "mmx mmx mmx mmx mmx mmx mmx"}})},
        {"MMX2", MMX2, kMmx2},
        {"MMX2 Cache64", MMX2 | OVRA_CPU_CACHE64,
         with(kMmx2, {{"sad", "mmx2 mmx2 cache64_mmx2 cache64_mmx2 cache64_mmx2 mmx2 mmx2"},
                      {"sad_x3", "mmx2 mmx2 cache64_mmx2 cache64_mmx2 mmx2 mmx2 mmx2"},
                      {"sad_x4", "mmx2 mmx2 cache64_mmx2 cache64_mmx2 mmx2 mmx2 mmx2"}})},
        {"SSE2 Slow", SSE2 | OVRA_CPU_SSE2SLOW, kSse2Slow},
        {"SSE2", SSE2, kSse2},
        {"SSE2 Cache64", SSE2 | OVRA_CPU_CACHE64,
         with(kSse2, {{"sad", "sse2 sse2 cache64_mmx2 cache64_mmx2 cache64_mmx2 mmx2 mmx2"},
                      {"sad_x3", "sse2 sse2 cache64_mmx2 cache64_mmx2 mmx2 mmx2 mmx2"},
                      {"sad_x4", "sse2 sse2 cache64_mmx2 cache64_mmx2 mmx2 mmx2 mmx2"},
                      {"ssd", "sse2_noshuffle sse2_noshuffle sse2 sse2 sse2 mmx mmx"}})},
        {"SSE2 Fast", SSE2 | OVRA_CPU_SSE2FAST,
         with(kSse2FastMisalign, {{"sad_x3", "sse2 sse2 sse2 sse2 sse2 mmx2 mmx2"},
                                  {"sad_x4", "sse2 sse2 sse2 sse2 sse2 mmx2 mmx2"}})},
        {"SSE2 Fast Cache64", SSE2 | OVRA_CPU_SSE2FAST | OVRA_CPU_CACHE64, kSse2FastCache64},
        {"SSE2 Fast SSEMisalign", SSE2 | OVRA_CPU_SSE2FAST | OVRA_CPU_SSEMISALIGN, kSse2FastMisalign},
        {"SSE2 Slow SSEMisalign", SSE2 | OVRA_CPU_SSE2SLOW | OVRA_CPU_SSEMISALIGN, kSse2Slow},
        /* SSE3 matters only with 64-byte lines */
        {"SSE3", SSE2 | OVRA_CPU_SSE3, kSse2},
        {"SSE3 Cache64", SSE2 | OVRA_CPU_SSE3 | OVRA_CPU_CACHE64,
         with(kSse2, {{"sad", "sse3 sse3 cache64_mmx2 cache64_mmx2 cache64_mmx2 mmx2 mmx2"},
                      {"sad_x3", "sse3 sse3 cache64_mmx2 cache64_mmx2 mmx2 mmx2 mmx2"},
                      {"sad_x4", "sse3 sse3 cache64_mmx2 cache64_mmx2 mmx2 mmx2 mmx2"},
                      {"ssd", "sse2_noshuffle sse2_noshuffle sse2 sse2 sse2 mmx mmx"}})},
        /* rung 6 follows rung 4d */
        {"SSE3 Fast Cache64 SSEMisalign",
         SSE2 | OVRA_CPU_SSE2FAST | OVRA_CPU_CACHE64 | OVRA_CPU_SSE3 | OVRA_CPU_SSEMISALIGN,
         with(kSse2FastCache64, {{"sad", "sse3 sse3 cache64_mmx2 cache64_mmx2 cache64_mmx2 mmx2 mmx2"},
                                 {"sad_x3", "sse3 sse3 cache64_sse2 cache64_mmx2 mmx2 mmx2 mmx2"},
                                 {"sad_x4", "sse3 sse3 cache64_sse2 cache64_mmx2 mmx2 mmx2 mmx2"}})},
        {"SSSE3 Cache64", SSE2 | OVRA_CPU_CACHE64 | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3, kSsse3Cache64},
        {"SSSE3 Fast Slow_mod4_stack",
         SSE2 | OVRA_CPU_SSE2FAST | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3 | OVRA_CPU_SLOW_MOD4_STACK, kSsse3FastMod4},
        {"SSSE3 Fast FastShuffle", SSE2 | OVRA_CPU_SSE2FAST | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3 | OVRA_CPU_FASTSHUFFLE,
         with(kSsse3FastMod4, {{"ssd", "ssse3 ssse3 ssse3 ssse3 ssse3 ssse3 ssse3"},
                               {"hadamard_ac", "ssse3 ssse3 ssse3 ssse3"}})},
        {"SSE4.1", kSse4Word, kSse4},
        {"SSE4.1 Slow_mod4_stack", kSse4Word | OVRA_CPU_SLOW_MOD4_STACK,
         with(kSse4, {{"hadamard_ac", "mmx2 mmx2 mmx2 mmx2"}})},
        /* what this kind of processor (SSE4a, misaligned SSE) reports */
        {"SSE4.2 SSEMisalign LZCNT", kSse4Word | OVRA_CPU_SSE42 | OVRA_CPU_LZCNT | OVRA_CPU_SSEMISALIGN,
         with(kSse4, {{"sad_x3", "sse2_misalign sse2_misalign sse2 sse2 sse2 mmx2 mmx2"},
                      {"sad_x4", "sse2_misalign sse2_misalign sse2 sse2 sse2 mmx2 mmx2"}})},
        /* SSE2 and SSSE3 without MMX2: the rungs test their own flags, but
         * the intra three-mode slots stay empty */
        {"SSSE3 without MMX2", OVRA_CPU_SSE2 | OVRA_CPU_SSSE3,
         with(with(kPortable, kSsse3Common), {
             {"sad", "sse2 sse2 c c c c c"}, {"sad_x3", "sse2 sse2 c c c c c"}, {"sad_x4", "sse2 sse2 c c c c c"},
             {"sad_aligned", "sse2 sse2 c c c c c"},
             {"ssd", "sse2_noshuffle sse2_noshuffle sse2_noshuffle sse2_noshuffle sse2_noshuffle ssse3 ssse3"},
             {"var", "sse2 sse2"}, {"ssim_sums_4x4x2", "sse2"}, {"ssim_combine_4", "sse2"},
             {"intra_satd_x3_16x16", "-"}, {"intra_sad_x3_16x16", "-"}, {"intra_satd_x3_8x8c", "-"},
             {"intra_sad_x3_8x8c", "-"}, {"intra_satd_x3_4x4", "-"}, {"intra_sad_x3_4x4", "-"},
         })},
    };
    return w;
}

const uint32_t kIsaFlags = OVRA_CPU_MMX | OVRA_CPU_MMXEXT | OVRA_CPU_SSE | OVRA_CPU_SSE2 | OVRA_CPU_SSE3
                         | OVRA_CPU_SSSE3 | OVRA_CPU_SSE4 | OVRA_CPU_SSE42;

bool runs_here(uint32_t cpu)
{
    return !((cpu & kIsaFlags) & ~kcheck::host_cpu());
}

const char *const kSizes[7] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8", "4x4"};

/* The entries of a family as pointers, with the size index of each. */
std::vector<std::pair<int, const void *>> entries(const ovra_pixel_functions_t &pf, const std::string &f)
{
    std::vector<std::pair<int, const void *>> e;
    auto seven = [&](auto &slot) {
        for (int i = 0; i < 7; i++)
            e.push_back({i, (const void *)slot[i]});
    };
    if (f == "sad") seven(pf.sad);
    else if (f == "sad_aligned") seven(pf.sad_aligned);
    else if (f == "ssd") seven(pf.ssd);
    else if (f == "satd") seven(pf.satd);
    else if (f == "sad_x3") seven(pf.sad_x3);
    else if (f == "sad_x4") seven(pf.sad_x4);
    else if (f == "satd_x3") seven(pf.satd_x3);
    else if (f == "satd_x4") seven(pf.satd_x4);
    else if (f == "esa_filter") seven(pf.esa_filter);
    else if (f == "satd8") e = {{PIXEL_16x16, (const void *)pf.satd8[0]}, {PIXEL_8x8, (const void *)pf.satd8[3]}};
    else if (f == "var") e = {{PIXEL_16x16, (const void *)pf.var[0]}, {PIXEL_8x8, (const void *)pf.var[3]}};
    else if (f == "hadamard_ac")
        for (int i = 0; i < 4; i++)
            e.push_back({i, (const void *)pf.hadamard_ac[i]});
    else if (f == "var_diff_8x8") e = {{-1, (const void *)pf.var_diff_8x8}};
    else if (f == "ssim_sums_4x4x2") e = {{-1, (const void *)pf.ssim_sums_4x4x2}};
    else if (f == "ssim_combine_4") e = {{-1, (const void *)pf.ssim_combine_4}};
    else if (f == "intra_satd_x3_16x16") e = {{-1, (const void *)pf.intra_satd_x3_16x16}};
    else if (f == "intra_sad_x3_16x16") e = {{-1, (const void *)pf.intra_sad_x3_16x16}};
    else if (f == "intra_satd_x3_8x8c") e = {{-1, (const void *)pf.intra_satd_x3_8x8c}};
    else if (f == "intra_sad_x3_8x8c") e = {{-1, (const void *)pf.intra_sad_x3_8x8c}};
    else if (f == "intra_satd_x3_4x4") e = {{-1, (const void *)pf.intra_satd_x3_4x4}};
    else if (f == "intra_sad_x3_4x4") e = {{-1, (const void *)pf.intra_sad_x3_4x4}};
    return e;
}

/* The registered name a family's entry must have for a suffix. */
std::string expected_name(const std::string &f, int size, const std::string &sfx)
{
    if (sfx == "-")
        return "(empty)";
    std::string tail = sfx == "c" ? "" : "_" + sfx;
    if (f == "esa_filter")
    {
        static const char *const kind[7] = {"ads4", "ads2", "ads2", "ads1", "ads2", "ads2", "ads1"};
        return std::string("pixel_") + kind[size] + tail;
    }
    if (size < 0)
        return "pixel_" + f + tail;
    std::string base = f;
    if (f == "sad_aligned")
        base = sfx == "sse2" && size <= PIXEL_16x8 ? "sad_aligned" : "sad";
    return "pixel_" + base + "_" + kSizes[size] + tail;
}

std::vector<std::string> split(const std::string &s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string t; in >> t;)
        out.push_back(t);
    return out;
}

/* Every distinct form that some table word installs in a family, with the
 * size of an entry that holds it. */
template <class Fn>
std::vector<std::pair<int, Fn>> forms_of(const std::string &family, bool b_simd_only = true)
{
    std::vector<std::pair<int, Fn>> out;
    std::set<const void *> seen;
    for (const Word &w : words())
    {
        if (!runs_here(w.cpu))
            continue;
        ovra_pixel_functions_t pf;
        ovra_pixel_init(w.cpu, &pf);
        ovra_pixel_functions_t portable;
        ovra_pixel_init(0, &portable);
        auto ref = entries(portable, family);
        auto e = entries(pf, family);
        for (size_t i = 0; i < e.size(); i++)
            if (e[i].second && (!b_simd_only || e[i].second != ref[i].second) && seen.insert(e[i].second).second)
                out.push_back({e[i].first, (Fn)e[i].second});
    }
    return out;
}

const ovra_pixel_functions_t &portable()
{
    static const ovra_pixel_functions_t pf = [] {
        ovra_pixel_functions_t t;
        ovra_pixel_init(0, &t);
        return t;
    }();
    return pf;
}

std::string name_of(const void *fn)
{
    const char *n = ovra_kernel_name(fn);
    return n ? n : "(unnamed)";
}

}  // namespace

/* ---- the ladder ------------------------------------------------------------ */

TEST(PixelSimd, EverySlotHoldsTheFormTheLadderNames)
{
    for (const Word &w : words())
    {
        ovra_pixel_functions_t pf;
        ovra_pixel_init(w.cpu, &pf);
        for (const char *f : kFamilies)
        {
            auto it = w.forms.find(f);
            ASSERT_NE(it, w.forms.end()) << w.name << ": no expectation for " << f;
            std::vector<std::string> sfx = split(it->second);
            auto e = entries(pf, f);
            ASSERT_EQ(sfx.size(), e.size()) << w.name << " " << f;
            for (size_t i = 0; i < e.size(); i++)
            {
                std::string got = e[i].second ? name_of(e[i].second) : "(empty)";
                EXPECT_EQ(got, expected_name(f, e[i].first, sfx[i]))
                    << w.name << ": " << f << (e[i].first >= 0 ? std::string(" ") + kSizes[e[i].first] : "");
            }
        }
        /* what neither a rung nor a portable form fills */
        for (int i : {PIXEL_16x8, PIXEL_8x16})
        {
            EXPECT_EQ(pf.satd8[i], nullptr) << w.name;
            EXPECT_EQ(pf.var[i], nullptr) << w.name;
        }
        EXPECT_EQ(pf.mb_cmp[PIXEL_16x16], nullptr) << w.name;
        EXPECT_EQ(pf.intra_mb_cmp_x3_16x16, nullptr) << w.name;
    }
}

/* The words the general equivalence check runs (kcheck::cpu_levels) meet
 * every SIMD form that the ladder can install, so each is compared with
 * the portable form there. */
TEST(PixelSimd, TheCheckedLevelsReachEveryForm)
{
    std::set<std::string> ladder, levels;
    for (const Word &w : words())
        if (runs_here(w.cpu))
        {
            ovra_pixel_functions_t pf;
            ovra_pixel_init(w.cpu, &pf);
            for (const char *f : kFamilies)
                for (auto &e : entries(pf, f))
                    if (e.second)
                        ladder.insert(name_of(e.second));
        }
    for (const kcheck::CpuLevel &l : kcheck::cpu_levels())
    {
        ovra_pixel_functions_t pf;
        ovra_pixel_init(l.flags, &pf);
        for (const char *f : kFamilies)
            for (auto &e : entries(pf, f))
                if (e.second)
                    levels.insert(name_of(e.second));
    }
    for (const std::string &n : ladder)
        if (n.find("intra") == std::string::npos)
        {
            EXPECT_TRUE(levels.count(n)) << n << " is installed by no checked level";
        }
}

/* ---- intra three-mode forms ---------------------------------------------- */

namespace {

/* The defined result: the portable metric of the source against the V, H
 * and DC predictions of the intra predictors (both neighbours present). */
template <int N, bool SATD>
void ref_intra(const uint8_t *fenc, const uint8_t *fdec, int res[3])
{
    static ovra_predict_t p16[OVRA_PRED_16x16_COUNT], pc[OVRA_PRED_CHROMA_COUNT], p4[OVRA_PRED_4x4_COUNT];
    static bool b_init = [] {
        ovra_predict_16x16_init(0, p16);
        ovra_predict_8x8c_init(0, pc);
        ovra_predict_4x4_init(0, p4);
        return true;
    }();
    (void)b_init;
    alignas(16) uint8_t buf[32 * 18];
    uint8_t *p = buf + 32 + 8;
    /* the row above (with the corner and what lies right of it) and the
     * left column */
    memcpy(p - 33, fdec - 33, N + 9);
    for (int y = 0; y < N; y++)
        p[32 * y - 1] = fdec[32 * y - 1];
    const int size = N == 16 ? PIXEL_16x16 : N == 8 ? PIXEL_8x8 : PIXEL_4x4;
    ovra_pixel_cmp_t cmp = SATD ? portable().satd[size] : portable().sad[size];
    ovra_predict_t modes[3];
    if (N == 16)
        modes[0] = p16[PRED_16x16_V], modes[1] = p16[PRED_16x16_H], modes[2] = p16[PRED_16x16_DC];
    else if (N == 8)
        modes[0] = pc[PRED_CHROMA_DC], modes[1] = pc[PRED_CHROMA_H], modes[2] = pc[PRED_CHROMA_V];
    else
        modes[0] = p4[PRED_4x4_V], modes[1] = p4[PRED_4x4_H], modes[2] = p4[PRED_4x4_DC];
    for (int m = 0; m < 3; m++)
    {
        modes[m](p);
        res[m] = cmp(fenc, 16, p, 32);
    }
}

/* fenc in the encode buffer; fdec inside a neighbourhood of the row above
 * and eight columns either side, all filled by the pattern: the forms may
 * read columns -8..-1 of every row, nothing else outside the block's row
 * above and left column */
template <int N>
auto intra_body()
{
    return [](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        int mis = N == 16 ? 8 : g.uniform(0, 15);
        int col = N == 16 ? 0 : N * g.uniform(0, 16 / N - 1);
        uint8_t *fenc = a.plane(N, N, 16, Access::In, {.border_y = 1, .misalign = col});
        uint8_t *area = a.plane(N + 16, N + 1, 32, Access::In, {.border_y = 1, .misalign = mis});
        g.pixels(fenc, N, N, 16);
        g.pixels(area, N + 16, N + 1, 32);
        int *res = a.array<int>(3, Access::Out);
        call((const uint8_t *)fenc, (const uint8_t *)(area + 32 + 8), res);
    };
}

}  // namespace

TEST(PixelSimd, IntraFormsMatchThePredictions)
{
    const kcheck::Options opt = {.iterations = 48};
    struct Case
    {
        const char *family;
        ovra_pixel_intra_x3_t ref;
        std::function<void(const char *, ovra_pixel_intra_x3_t, ovra_pixel_intra_x3_t)> run;
    };
    auto runner = [&](auto body) {
        return [=](const char *what, ovra_pixel_intra_x3_t ref, ovra_pixel_intra_x3_t test) {
            EXPECT_TRUE(kcheck::check(what, ref, test, body, opt));
        };
    };
    const Case cases[] = {
        {"intra_sad_x3_16x16", ref_intra<16, false>, runner(intra_body<16>())},
        {"intra_satd_x3_16x16", ref_intra<16, true>, runner(intra_body<16>())},
        {"intra_sad_x3_8x8c", ref_intra<8, false>, runner(intra_body<8>())},
        {"intra_satd_x3_8x8c", ref_intra<8, true>, runner(intra_body<8>())},
        {"intra_sad_x3_4x4", ref_intra<4, false>, runner(intra_body<4>())},
        {"intra_satd_x3_4x4", ref_intra<4, true>, runner(intra_body<4>())},
    };
    int n = 0;
    for (const Case &c : cases)
        for (auto &f : forms_of<ovra_pixel_intra_x3_t>(c.family))
        {
            c.run(c.family, c.ref, f.second);
            n++;
        }
    if (runs_here(kSse4Word))
    {
        EXPECT_EQ(n, 12);   /* six MMX2, one SSE2, five SSSE3 forms */
    }
}

/* Values stated for the kernels, taken by every form. */
TEST(PixelSimd, IntraStatedValues)
{
    alignas(16) uint8_t fenc[16 * 16];
    alignas(16) uint8_t dec[32 * 18];
    uint8_t *fdec = dec + 32 + 16;
    int res[3];

    /* 16x16: above 255, left 0, source 128: dc 128 */
    memset(dec, 0, sizeof(dec));
    memset(fdec - 32, 255, 16);
    memset(fenc, 128, sizeof(fenc));
    for (auto &f : forms_of<ovra_pixel_intra_x3_t>("intra_sad_x3_16x16"))
    {
        f.second(fenc, fdec, res);
        kcheck::clear_simd_state();
        EXPECT_EQ(res[0], 32512) << name_of((void *)f.second);
        EXPECT_EQ(res[1], 32768) << name_of((void *)f.second);
        EXPECT_EQ(res[2], 0) << name_of((void *)f.second);
    }

    /* 4x4: the top sum 3 rounds the DC to 0, 4 to 1; a source equal to its
     * V prediction */
    for (int top_sum : {3, 4})
    {
        memset(dec, 0, sizeof(dec));
        fdec[-32] = (uint8_t)(top_sum - 2);
        fdec[-31] = 2;
        int dc = top_sum == 3 ? 0 : 1;
        memset(fenc, 0, sizeof(fenc));
        for (int y = 0; y < 4; y++)
            memcpy(fenc + 16 * y, fdec - 32, 4);
        for (auto &f : forms_of<ovra_pixel_intra_x3_t>("intra_sad_x3_4x4"))
        {
            f.second(fenc, fdec, res);
            kcheck::clear_simd_state();
            EXPECT_EQ(res[0], 0) << name_of((void *)f.second);
            EXPECT_EQ(res[2], 4 * (abs(fdec[-32] - dc) + abs(2 - dc) + 2 * dc)) << name_of((void *)f.second);
        }
    }

    /* chroma: only top[4..7] = 255 gives quadrant DCs 0, 255, 0, 128, and a
     * source of that pattern costs nothing in the DC entry, res[0] */
    memset(dec, 0, sizeof(dec));
    memset(fdec - 32 + 4, 255, 4);
    memset(fenc, 0, sizeof(fenc));
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            fenc[16 * y + x] = y < 4 ? (x < 4 ? 0 : 255) : (x < 4 ? 0 : 128);
    for (const char *fam : {"intra_sad_x3_8x8c", "intra_satd_x3_8x8c"})
        for (auto &f : forms_of<ovra_pixel_intra_x3_t>(fam))
        {
            f.second(fenc, fdec, res);
            kcheck::clear_simd_state();
            EXPECT_EQ(res[0], 0) << name_of((void *)f.second);
            EXPECT_GT(res[2], 0) << name_of((void *)f.second);
        }
}

/* ---- references at every offset in a cache line --------------------------- */

namespace {

auto cache_sad_body(int w, int h, int offset, int stride)
{
    return [=](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        uint8_t *fenc = a.plane(w, h, 16, Access::In, {.border_y = 1});
        uint8_t *ref = a.plane(w, h, stride, Access::In,
                               {.border_x = 16, .border_y = 1, .align = 64, .misalign = offset});
        g.pixels(fenc, w, h, 16);
        g.pixels(ref, w, h, stride);
        return call((const uint8_t *)fenc, 16, (const uint8_t *)ref, stride);
    };
}

/* candidate k at offset offsets[k], each in a plane of its own */
template <int N>
auto cache_multi_body(int w, int h, std::array<int, 4> offsets, int stride)
{
    return [=](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        uint8_t *fenc = a.plane(w, h, 16, Access::In, {.border_y = 1});
        g.pixels(fenc, w, h, 16);
        const uint8_t *ref[4];
        for (int k = 0; k < N; k++)
        {
            uint8_t *r = a.plane(w, h, stride, Access::In,
                                 {.border_x = 16, .border_y = 1, .align = 64, .misalign = offsets[k]});
            g.pixels(r, w, h, stride);
            ref[k] = r;
        }
        int *scores = a.array<int>(N, Access::Out);
        if constexpr (N == 3)
            call((const uint8_t *)fenc, ref[0], ref[1], ref[2], stride, scores);
        else
            call((const uint8_t *)fenc, ref[0], ref[1], ref[2], ref[3], stride, scores);
    };
}

}  // namespace

/* The cache-line forms at every offset of the first row in a 64-byte line
 * (stride 64), and around the edges of both split tests with strides 48
 * and 80, whose later rows lie at other offsets; the other SAD forms at
 * every offset modulo 16, which is all their loads can see. */
TEST(PixelSimd, SadAtEveryCacheLineOffset)
{
    const kcheck::Options opt = {.iterations = 8};
    const ovra_pixel_functions_t &ref = portable();
    auto cache64 = [](const void *fn) { return name_of(fn).find("cache64") != std::string::npos; };
    const auto sad = forms_of<ovra_pixel_cmp_t>("sad");
    const auto sad_x3 = forms_of<ovra_pixel_cmp_x3_t>("sad_x3");
    const auto sad_x4 = forms_of<ovra_pixel_cmp_x4_t>("sad_x4");
    for (int stride : {48, 64, 80})
        for (int o = 0; o < 64; o++)
        {
            SCOPED_TRACE("offset " + std::to_string(o) + ", stride " + std::to_string(stride));
            static const std::set<int> edges = {0, 7, 8, 15, 16, 47, 48, 49, 54, 55, 56, 57, 62, 63};
            if (stride != 64 && !edges.count(o))
                continue;
            bool b_all = stride == 64 && o < 16;
            std::array<int, 4> offs = {o, (o + 23) & 63, (o + 41) & 63, (o + 57) & 63};
            for (auto &f : sad)
                if (b_all || cache64((void *)f.second))
                {
                    int w = ovra_pixel_size[f.first][0], h = ovra_pixel_size[f.first][1];
                    ASSERT_TRUE(kcheck::check("sad", ref.sad[f.first], f.second, cache_sad_body(w, h, o, stride),
                                              opt));
                }
            for (auto &f : sad_x3)
                if (b_all || cache64((void *)f.second))
                {
                    int w = ovra_pixel_size[f.first][0], h = ovra_pixel_size[f.first][1];
                    ASSERT_TRUE(kcheck::check("sad_x3", ref.sad_x3[f.first], f.second,
                                              cache_multi_body<3>(w, h, offs, stride), opt));
                }
            for (auto &f : sad_x4)
                if (b_all || cache64((void *)f.second))
                {
                    int w = ovra_pixel_size[f.first][0], h = ovra_pixel_size[f.first][1];
                    ASSERT_TRUE(kcheck::check("sad_x4", ref.sad_x4[f.first], f.second,
                                              cache_multi_body<4>(w, h, offs, stride), opt));
                }
        }
}

/* One splitting candidate among plain ones, and the offsets on either side
 * of each split test's edges. */
TEST(PixelSimd, CacheLineEdges)
{
    const kcheck::Options opt = {.iterations = 16};
    const ovra_pixel_functions_t &ref = portable();
    const std::array<int, 4> cases[] = {
        {0, 57, 16, 32}, {48, 49, 55, 56}, {56, 57, 63, 8}, {7, 15, 23, 31},
    };
    for (const auto &offs : cases)
    {
        for (auto &f : forms_of<ovra_pixel_cmp_x4_t>("sad_x4"))
        {
            int w = ovra_pixel_size[f.first][0], h = ovra_pixel_size[f.first][1];
            EXPECT_TRUE(kcheck::check("sad_x4", ref.sad_x4[f.first], f.second, cache_multi_body<4>(w, h, offs, 64),
                                      opt));
        }
        for (auto &f : forms_of<ovra_pixel_cmp_x3_t>("sad_x3"))
        {
            int w = ovra_pixel_size[f.first][0], h = ovra_pixel_size[f.first][1];
            EXPECT_TRUE(kcheck::check("sad_x3", ref.sad_x3[f.first], f.second, cache_multi_body<3>(w, h, offs, 48),
                                      opt));
        }
    }
}

/* ---- candidate filter -------------------------------------------------------- */

namespace {

int (*g_ads_portable[3])(const int[4], const uint16_t *, int, const uint16_t *, int16_t *, int, int);

/* the portable filter with the threshold the SIMD forms see */
template <int K>
int ads_mod16(const int d[4], const uint16_t *s, int dl, const uint16_t *c, int16_t *m, int w, int t)
{
    return g_ads_portable[K](d, s, dl, c, m, w, t & 0xffff);
}

/* rows of up to 2600 candidates (several scratch chunks); thresholds past
 * 65535 when b_big_thresh */
auto wide_ads_body(bool b_big_thresh)
{
    return [=](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        int width = 4 * (g.bits() & 1 ? g.uniform(1, 650) : g.uniform(250, 260));
        int delta = g.uniform(width + 8, width + 40);
        int nsums = width + 12 + delta + 8;
        int *enc_dc = a.array<int>(4, Access::In);
        uint16_t *sums = a.array<uint16_t>((size_t)nsums, Access::In);
        uint16_t *cost = a.array<uint16_t>((size_t)width + 12, Access::In);
        int16_t *mvs = a.array<int16_t>((size_t)width + 1, Access::Out);
        g.fill(enc_dc, 4, 0, 16320);
        g.fill(sums, (size_t)nsums, 0, 16320);
        g.fill(cost, (size_t)width + 12, 0, 3000);
        int thresh = g.uniform(0, 40000) + (b_big_thresh ? 65536 * g.uniform(1, 3) : 0);
        int n = call((const int *)enc_dc, (const uint16_t *)sums, delta, (const uint16_t *)cost, mvs, width, thresh);
        a.set_free(mvs + n, (size_t)(width + 1 - n) * 2);
        return n;
    };
}

}  // namespace

TEST(PixelSimd, EsaFilterWideRowsAndLargeThresholds)
{
    const ovra_pixel_functions_t &ref = portable();
    g_ads_portable[0] = ref.esa_filter[PIXEL_16x16];
    g_ads_portable[1] = ref.esa_filter[PIXEL_16x8];
    g_ads_portable[2] = ref.esa_filter[PIXEL_8x8];
    const ovra_pixel_ads_t mod16[3] = {ads_mod16<0>, ads_mod16<1>, ads_mod16<2>};
    const kcheck::Options opt = {.iterations = 24};
    int n = 0;
    for (auto &f : forms_of<ovra_pixel_ads_t>("esa_filter"))
    {
        int k = f.first == PIXEL_16x16 ? 0 : f.first == PIXEL_8x8 || f.first == PIXEL_4x4 ? 2 : 1;
        EXPECT_TRUE(kcheck::check("esa_filter", g_ads_portable[k], f.second, wide_ads_body(false), opt));
        EXPECT_TRUE(kcheck::check("esa_filter, threshold past 65535", mod16[k], f.second, wide_ads_body(true), opt));
        n++;
    }
    if (runs_here(kSse4Word))
    {
        EXPECT_EQ(n, 9);
    }
}

/* The stated cases: the index the SIMD forms leave after the last passing
 * candidate, and a saturated cost that no threshold lets through. */
TEST(PixelSimd, EsaFilterStatedCases)
{
    alignas(16) int enc_dc[4] = {100, 200, 300, 400};
    std::vector<uint16_t> sums(256), cost(64);
    int16_t mvs[32];
    for (auto &f : forms_of<ovra_pixel_ads_t>("esa_filter"))
    {
        std::string what = name_of((void *)f.second);
        /* width 4, all pass */
        std::fill(sums.begin(), sums.end(), 0);
        std::fill(cost.begin(), cost.end(), 0);
        memset(mvs, 0x55, sizeof(mvs));
        EXPECT_EQ(f.second(enc_dc, sums.data(), 32, cost.data(), mvs, 4, 65535), 4) << what;
        EXPECT_EQ(std::vector<int16_t>(mvs, mvs + 5), (std::vector<int16_t>{0, 1, 2, 3, 7})) << what;

        /* width 12, only candidate 9 passes */
        std::fill(cost.begin(), cost.end(), 60000);
        cost[9] = 0;
        memset(mvs, 0x55, sizeof(mvs));
        EXPECT_EQ(f.second(enc_dc, sums.data(), 32, cost.data(), mvs, 12, 2000), 1) << what;
        EXPECT_EQ(mvs[0], 9) << what;
        EXPECT_EQ(mvs[1], 15) << what;

        /* a cost of 65535 saturates: never below a threshold under 65536 */
        std::fill(cost.begin(), cost.end(), 0);
        cost[2] = 65535;
        int got = f.second(enc_dc, sums.data(), 32, cost.data(), mvs, 8, 65535);
        EXPECT_EQ(got, 7) << what;
        for (int i = 0; i < got; i++)
            EXPECT_NE(mvs[i], 2) << what;
        kcheck::clear_simd_state();
    }
}

/* ---- strides the callers rely on ---------------------------------------------- */

namespace {

/* candidates walked upwards: each pointer at its block's last row */
template <int N>
auto negative_stride_body(int w, int h)
{
    return [=](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        const int pw = 48, ph = 40, s = 16 * g.uniform(4, 5);
        uint8_t *fenc = a.plane(w, h, 16, Access::In, {.border_y = 1});
        uint8_t *plane = a.plane(pw, ph, s, Access::In, {.border_x = 16, .border_y = 1});
        int *scores = a.array<int>(N, Access::Out);
        g.pixels(fenc, w, h, 16);
        g.pixels(plane, pw, ph, s);
        const uint8_t *ref[4];
        for (int k = 0; k < N; k++)
            ref[k] = plane + g.uniform(0, pw - w) + (g.uniform(0, ph - h) + h - 1) * s;
        if constexpr (N == 3)
            call((const uint8_t *)fenc, ref[0], ref[1], ref[2], -s, scores);
        else
            call((const uint8_t *)fenc, ref[0], ref[1], ref[2], ref[3], -s, scores);
    };
}

/* every row of the first block against one row */
auto zero_stride_body(int w, int h)
{
    return [=](kcheck::Arena &a, kcheck::Gen &g, auto call) {
        uint8_t *p1 = a.plane(w, h, 16, Access::In, {.border_y = 1});
        uint8_t *p2 = a.plane(w, 1, 64, Access::In, {.border_x = 16, .border_y = 1});
        g.pixels(p1, w, h, 16);
        g.pixels(p2, w, 1, 64);
        return call((const uint8_t *)p1, 16, (const uint8_t *)p2, 0);
    };
}

}  // namespace

TEST(PixelSimd, NegativeCandidateStridesAndZeroStrides)
{
    const kcheck::Options opt = {.iterations = 24};
    const ovra_pixel_functions_t &ref = portable();
    for (auto &f : forms_of<ovra_pixel_cmp_x3_t>("sad_x3"))
    {
        int w = ovra_pixel_size[f.first][0], h = ovra_pixel_size[f.first][1];
        EXPECT_TRUE(kcheck::check("sad_x3", ref.sad_x3[f.first], f.second, negative_stride_body<3>(w, h), opt));
    }
    for (auto &f : forms_of<ovra_pixel_cmp_x4_t>("sad_x4"))
    {
        int w = ovra_pixel_size[f.first][0], h = ovra_pixel_size[f.first][1];
        EXPECT_TRUE(kcheck::check("sad_x4", ref.sad_x4[f.first], f.second, negative_stride_body<4>(w, h), opt));
    }
    for (auto &f : forms_of<ovra_pixel_cmp_t>("sad"))
    {
        int w = ovra_pixel_size[f.first][0], h = ovra_pixel_size[f.first][1];
        EXPECT_TRUE(kcheck::check("sad, stride 0", ref.sad[f.first], f.second, zero_stride_body(w, h), opt));
    }
}

/* ---- the limits of the 16-bit lanes -------------------------------------------- */

namespace {

/* Differences of +-255 whose signs form an inner-product pattern: all
 * sixteen Hadamard coefficients of every 4x4 block have magnitude 1020, the
 * largest SATD a 4x4 block can have (8160). */
void bent_blocks(uint8_t *p1, uint8_t *p2, int stride, int w, int h)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
        {
            bool neg = __builtin_popcount((x & 3) & (y & 3)) & 1;
            p1[y * stride + x] = neg ? 0 : 255;
            p2[y * stride + x] = neg ? 255 : 0;
        }
}

}  // namespace

TEST(PixelSimd, LanesAtTheirLimits)
{
    alignas(16) uint8_t a[16 * 32], b[16 * 32];
    const ovra_pixel_functions_t &ref = portable();

    /* the largest SATD of every size: 8160 per 4x4 block (65280 for 16x8,
     * which the narrowest totals must still carry) */
    bent_blocks(a, b, 32, 16, 16);
    for (auto &f : forms_of<ovra_pixel_cmp_t>("satd"))
    {
        int w = ovra_pixel_size[f.first][0], h = ovra_pixel_size[f.first][1];
        EXPECT_EQ(f.second(a, 32, b, 32), 8160 * (w / 4) * (h / 4)) << name_of((void *)f.second);
        kcheck::clear_simd_state();
    }
    for (auto &f : forms_of<ovra_pixel_cmp_x4_t>("satd_x4"))
    {
        int w = ovra_pixel_size[f.first][0], h = ovra_pixel_size[f.first][1];
        alignas(16) uint8_t e[16 * 16];
        for (int y = 0; y < 16; y++)
            memcpy(e + 16 * y, a + 32 * y, 16);
        int sc[4];
        f.second(e, b, b, b, b, 32, sc);
        kcheck::clear_simd_state();
        EXPECT_EQ(sc[3], 8160 * (w / 4) * (h / 4)) << name_of((void *)f.second);
    }

    /* SATD8 16x16 with 255 in columns 0-6 and 0 in column 7 against the
     * complement: every form gives the portable 40800 (these forms total the
     * four 8x8 blocks in 32 bits, so no lane saturates) */
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
        {
            a[32 * y + x] = (x & 7) < 7 ? 255 : 0;
            b[32 * y + x] = (uint8_t)(255 - a[32 * y + x]);
        }
    EXPECT_EQ(ref.satd8[PIXEL_16x16](a, 32, b, 32), 40800);
    for (auto &f : forms_of<ovra_pixel_cmp_t>("satd8"))
        if (f.first == PIXEL_16x16)
        {
            EXPECT_EQ(f.second(a, 32, b, 32), 40800) << name_of((void *)f.second);
        }

    /* Hadamard AC: rows alternating between a 0/255 pattern and its
     * complement fill one 8x8-energy lane in all four blocks */
    static const uint8_t row[8] = {255, 255, 0, 255, 255, 0, 255, 0};
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            a[32 * y + x] = y & 1 ? (uint8_t)(255 - row[x & 7]) : row[x & 7];
    uint64_t want16 = ref.hadamard_ac[PIXEL_16x16](a, 32), want8 = ref.hadamard_ac[PIXEL_16x8](a, 32);
    EXPECT_EQ(want16 >> 32, 20400u);
    EXPECT_EQ(want8 >> 32, 10200u);
    for (auto &f : forms_of<uint64_t (*)(const uint8_t *, int)>("hadamard_ac"))
    {
        uint64_t got = f.second(a, 32);
        kcheck::clear_simd_state();
        EXPECT_EQ(got, ref.hadamard_ac[f.first](a, 32)) << name_of((void *)f.second);
    }

    /* var_diff with every difference -255: q - s^2/64 = 0, q = 4161600 */
    memset(a, 0, sizeof(a));
    memset(b, 255, sizeof(b));
    for (auto &f : forms_of<int (*)(const uint8_t *, int, const uint8_t *, int, uint32_t *)>("var_diff_8x8"))
    {
        uint32_t ssd = 0;
        EXPECT_EQ(f.second(a, 32, b, 32, &ssd), 0) << name_of((void *)f.second);
        EXPECT_EQ(ssd, 4161600u) << name_of((void *)f.second);
    }
    /* block sums of 255s */
    for (auto &f : forms_of<uint64_t (*)(const uint8_t *, int)>("var"))
        if (f.first == PIXEL_16x16)
        {
            uint64_t v = f.second(b, 32);
            kcheck::clear_simd_state();
            EXPECT_EQ(v, 65280u | (16646400ull << 32)) << name_of((void *)f.second);
        }
}

/* ---- whole encodes ---------------------------------------------------------- */

namespace {

struct Stream
{
    bool ok = false;
    std::vector<uint8_t> bytes;
    std::string log;
};

void log_to_string(void *p, int i_level, const char *fmt, va_list arg)
{
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, arg);
    if (i_level <= OVRA_LOG_WARNING)
        *static_cast<std::string *>(p) += buf;
}

/* Intra frames at a constant QP with the analysis that uses the most
 * metrics (SATD decisions, intra three-mode slots, psychovisual costs). */
Stream encode_intra(uint32_t cpu, int b_cabac)
{
    const int w = 96, h = 64, frames = 3;
    Stream s;
    ovra_param_t p;
    ovra_param_default(&p);
    p.cpu = cpu;
    p.i_width = w;
    p.i_height = h;
    p.i_threads = 1;
    p.i_bframes = 0;
    p.b_cabac = b_cabac;
    p.rc.i_rc_method = OVRA_RC_CQP;
    p.rc.i_qp_constant = 24;
    p.i_log_level = OVRA_LOG_WARNING;
    p.p_log_callback = log_to_string;
    p.p_log_data = &s.log;
    ovra_encoder_t *enc = ovra_encoder_open(&p);
    EXPECT_TRUE(enc) << s.log;
    if (!enc)
        return s;
    ovra_picture_t pic, out;
    ovra_picture_alloc(&pic, OVRA_CSP_I420, w, h);
    ovra_nal_t *nal;
    int i_nal, size = 0;
    auto take = [&] {
        if (size > 0)
            s.bytes.insert(s.bytes.end(), nal[0].p_payload, nal[0].p_payload + size);
    };
    for (int n = 0; n < frames && size >= 0; n++)
    {
        /* flat, smooth and textured macroblocks, so that every block size
         * and prediction mode wins somewhere */
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
            {
                int kind = (x / 16 + 2 * (y / 16) + n) % 3;
                int v = kind == 0 ? 60 + 8 * (x / 8) : kind == 1 ? 2 * x + y + 3 * n : (x * x / 7 + y * 3) ^ (x * y >> 4);
                pic.img.plane[0][y * pic.img.i_stride[0] + x] = (uint8_t)v;
            }
        for (int c = 1; c < 3; c++)
            for (int y = 0; y < h / 2; y++)
                for (int x = 0; x < w / 2; x++)
                    pic.img.plane[c][y * pic.img.i_stride[c] + x] = (uint8_t)(96 + ((x * c + y + n) & 63));
        pic.i_type = OVRA_TYPE_I;
        pic.i_pts = n;
        size = ovra_encoder_encode(enc, &nal, &i_nal, &pic, &out);
        take();
    }
    while (size >= 0 && ovra_encoder_delayed_frames(enc))
    {
        size = ovra_encoder_encode(enc, &nal, &i_nal, nullptr, &out);
        take();
    }
    ovra_picture_clean(&pic);
    ovra_encoder_close(enc);
    s.ok = size >= 0;
    return s;
}

}  // namespace

/* The SIMD metrics return the portable values, so choosing them changes no
 * decision: intra encodes give the same stream whatever forms the flag word
 * selects.  The comparison is against the MMX2 word, the first to fill the
 * intra three-mode slots: with those slots the analysis takes its
 * three-mode path (which stops early on a zero cost), without them it
 * measures mode by mode, so a word without MMX2 is compared with the
 * portable word 0 instead. */
TEST(PixelSimd, IntraEncodesAreTheSameForEveryFlagWord)
{
    const uint32_t words[] = {
        kcheck::host_cpu(),
        SSE2 | OVRA_CPU_SSE2SLOW,
        SSE2 | OVRA_CPU_SSE2FAST | OVRA_CPU_CACHE64,
        SSE2 | OVRA_CPU_CACHE64 | OVRA_CPU_SSE3 | OVRA_CPU_SSSE3,
        kSse4Word | OVRA_CPU_SLOW_MOD4_STACK,
    };
    for (int b_cabac : {1, 0})
    {
        Stream base = encode_intra(MMX2, b_cabac);
        ASSERT_TRUE(base.ok) << base.log;
        EXPECT_FALSE(base.bytes.empty());
        const char *coder = b_cabac ? "CABAC" : "CAVLC";
        for (uint32_t cpu : words)
        {
            if (!runs_here(cpu))
                continue;
            Stream t = encode_intra(cpu, b_cabac);
            ASSERT_TRUE(t.ok) << t.log;
            EXPECT_TRUE(t.bytes == base.bytes) << coder << ", flags " << std::hex << cpu << ": the streams differ";
        }
        Stream plain = encode_intra(0, b_cabac), mmx = encode_intra(OVRA_CPU_MMX, b_cabac);
        ASSERT_TRUE(plain.ok && mmx.ok) << plain.log << mmx.log;
        EXPECT_TRUE(plain.bytes == mmx.bytes) << coder << ": the MMX word's stream differs from the portable one";
    }
}
