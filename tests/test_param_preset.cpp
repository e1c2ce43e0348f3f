/*
 * Checks what presets, tunings, profiles and the fast first pass do to an encoder parameter
 * record. Table entries pair a name with the fields expected to differ from the defaults;
 * expect_record rebuilds that expectation from ovra_param_default and compares whole records, so a
 * field changed by accident fails just like one left unchanged. Tests of token lists, combined
 * names and error paths also look at single fields, and stderr_of captures the messages.
 * ovra_param_apply_preset fills in the record itself, whereas the profile and first-pass calls
 * adjust a record that already holds values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/common.h"

namespace {

using Change = std::function<void(ovra_param_t &)>;

// ovra_param_to_string takes a non-const pointer, hence the cast. The result is copied before the
// block is released, and a null result becomes an empty text.
static std::string options_text(const ovra_param_t &p)
{
    char *s = ovra_param_to_string(const_cast<ovra_param_t *>(&p), 0);
    std::string t = s ? s : "";
    ovra_free(s);
    return t;
}

/* The record after an operation equals the defaults with exactly the listed
 * changes, byte for byte. */
static void expect_record(const ovra_param_t &got, const Change &change)
{
    // want starts as raw stack memory, so the comparison relies on ovra_param_default writing the
    // whole structure, padding included. memcmp also compares pointer members by address and
    // floats by bit pattern. If the check fails while both printed texts look alike, the
    // difference is in something the text omits or rounds.
    ovra_param_t want;
    ovra_param_default(&want);
    change(want);
    EXPECT_EQ(memcmp(&got, &want, sizeof(want)), 0)
        << "got  " << options_text(got) << "\nwant " << options_text(want);
}

/* Runs f with standard error captured and returns what it printed. */
static std::string stderr_of(const std::function<void()> &f)
{
    // GoogleTest allows one stderr capture at a time, so calls to this helper must not be nested.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// One table row: the name handed to the library and the edits that turn a default record into the
// expected one.
struct NamedChange
{
    const char *name;
    Change change;
};

// The edits are relative to the defaults, not to the neighbouring preset. A field missing from an
// entry must therefore keep its default, and the empty medium entry says that this preset is the
// default record.
static const NamedChange presets[] = {
    { "ultrafast", [](ovra_param_t &p) {
          p.i_frameref = 1; p.i_scenecut = 0; p.b_deblock = 0; p.b_cabac = 0; p.i_bframes = 0;
          p.analyse.intra = 0; p.analyse.inter = 0; p.analyse.b_8x8dct = 0; p.analyse.i_me = OVRA_ME_DIA;
          p.analyse.i_subme = 0; p.rc.i_aq_mode = 0; p.analyse.b_mixed_refs = 0; p.analyse.i_trellis = 0;
          p.i_b_adapt = 0; p.rc.b_mbtree = 0; p.analyse.i_weightp = 0; } },
    { "superfast", [](ovra_param_t &p) {
          // inter is assigned here, not or-ed: the default 0x113 shrinks to 0x3, while intra keeps
          // its default.
          p.analyse.inter = 0x3; p.analyse.i_me = OVRA_ME_DIA; p.analyse.i_subme = 1; p.i_frameref = 1;
          p.analyse.b_mixed_refs = 0; p.analyse.i_trellis = 0; p.rc.b_mbtree = 0; p.analyse.i_weightp = 0; } },
    { "veryfast", [](ovra_param_t &p) {
          p.analyse.i_me = OVRA_ME_HEX; p.analyse.i_subme = 2; p.i_frameref = 1; p.analyse.b_mixed_refs = 0;
          p.analyse.i_trellis = 0; p.rc.b_mbtree = 0; p.analyse.i_weightp = 0; } },
    { "faster", [](ovra_param_t &p) {
          p.analyse.b_mixed_refs = 0; p.i_frameref = 2; p.analyse.i_subme = 4; p.analyse.i_weightp = 1;
          p.rc.i_lookahead = 20; } },
    { "fast", [](ovra_param_t &p) { p.i_frameref = 2; p.analyse.i_subme = 6; p.rc.i_lookahead = 30; } },
    { "medium", [](ovra_param_t &) {} },
    { "slow", [](ovra_param_t &p) {
          p.analyse.i_me = OVRA_ME_UMH; p.analyse.i_subme = 8; p.i_frameref = 5; p.i_b_adapt = 2;
          p.analyse.i_direct = 3; p.rc.i_lookahead = 50; } },
    { "slower", [](ovra_param_t &p) {
          // Or-ing 0x20 keeps the default bits, so inter goes from 0x113 to 0x133.
          p.analyse.i_me = OVRA_ME_UMH; p.analyse.i_subme = 9; p.i_frameref = 8; p.i_b_adapt = 2;
          p.analyse.i_direct = 3; p.analyse.inter |= 0x20; p.analyse.i_trellis = 2; p.rc.i_lookahead = 60; } },
    { "veryslow", [](ovra_param_t &p) {
          p.analyse.i_me = OVRA_ME_UMH; p.analyse.i_subme = 10; p.analyse.i_me_range = 24; p.i_frameref = 16;
          p.i_b_adapt = 2; p.analyse.i_direct = 3; p.analyse.inter |= 0x20; p.analyse.i_trellis = 2;
          p.i_bframes = 8; p.rc.i_lookahead = 60; } },
    { "placebo", [](ovra_param_t &p) {
          p.analyse.i_me = OVRA_ME_TESA; p.analyse.i_subme = 10; p.analyse.i_me_range = 24; p.i_frameref = 16;
          p.i_b_adapt = 2; p.analyse.i_direct = 3; p.analyse.inter |= 0x20; p.analyse.b_fast_pskip = 0;
          p.analyse.i_trellis = 2; p.i_bframes = 16; p.rc.i_lookahead = 60; } },
};

// These are the results of a tuning applied without a preset. Values that depend on the starting
// record are written out for the defaults: animation and touhou turn 3 references into 6, and
// animation turns 3 B-frames into 5. On top of another preset the numbers differ, see
// TuningsOnAPreset.
static const NamedChange tunes[] = {
    { "film", [](ovra_param_t &p) { p.i_deblock_alpha = -1; p.i_deblock_beta = -1; p.analyse.f_psy_trellis = 0.15f; } },
    { "animation", [](ovra_param_t &p) {
          p.i_deblock_alpha = 1; p.i_deblock_beta = 1; p.analyse.f_psy_rd = 0.4f; p.rc.f_aq_strength = 0.6f;
          p.i_bframes = 5; p.i_frameref = 6; } },
    { "grain", [](ovra_param_t &p) {
          p.i_deblock_alpha = -2; p.i_deblock_beta = -2; p.analyse.f_psy_trellis = 0.25f;
          p.analyse.b_dct_decimate = 0; p.rc.f_pb_ratio = 1.1f; p.rc.f_ip_ratio = 1.1f; p.rc.f_aq_strength = 0.5f;
          p.analyse.i_deadzone[0] = 6; p.analyse.i_deadzone[1] = 6; p.rc.f_qcomp = 0.8f; } },
    { "stillimage", [](ovra_param_t &p) {
          p.i_deblock_alpha = -3; p.i_deblock_beta = -3; p.analyse.f_psy_rd = 2.0f; p.analyse.f_psy_trellis = 0.7f;
          p.rc.f_aq_strength = 1.2f; } },
    { "psnr", [](ovra_param_t &p) { p.rc.i_aq_mode = 0; p.analyse.b_psy = 0; } },
    { "ssim", [](ovra_param_t &p) { p.rc.i_aq_mode = 2; p.analyse.b_psy = 0; } },
    { "fastdecode", [](ovra_param_t &p) {
          p.b_deblock = 0; p.b_cabac = 0; p.analyse.b_weightb = 0; p.analyse.i_weightp = 0; } },
    { "zerolatency", [](ovra_param_t &p) {
          p.rc.i_lookahead = 0; p.i_sync_lookahead = 0; p.i_bframes = 0; p.b_sliced_threads = 1;
          p.b_vfr_input = 0; } },
    { "touhou", [](ovra_param_t &p) {
          p.i_deblock_alpha = -1; p.i_deblock_beta = -1; p.analyse.f_psy_trellis = 0.2f; p.rc.f_aq_strength = 1.3f;
          p.i_frameref = 6; p.analyse.inter |= 0x20; } },
};

TEST(ParamPreset, EveryPresetGivesItsRecord)
{
    for (const NamedChange &c : presets)
    {
        SCOPED_TRACE(c.name);
        ovra_param_t p;
        // The junk fill makes a byte that the preset call fails to write show up in the
        // comparison, so the result cannot depend on what the record held before.
        memset(&p, 0x5a, sizeof(p));
        EXPECT_EQ(ovra_param_apply_preset(&p, c.name, NULL), 0);
        expect_record(p, c.change);
    }
}

TEST(ParamPreset, EveryTuningGivesItsRecord)
{
    for (const NamedChange &c : tunes)
    {
        SCOPED_TRACE(c.name);
        // The record is deliberately not given defaults first; the preset call has to do that even
        // when the preset is NULL.
        ovra_param_t p;
        EXPECT_EQ(ovra_param_apply_preset(&p, NULL, c.name), 0);
        expect_record(p, c.change);
    }
}

TEST(ParamPreset, NamesAreCaseInsensitive)
{
    ovra_param_t p;
    EXPECT_EQ(ovra_param_apply_preset(&p, "VeryFast", NULL), 0);
    EXPECT_EQ(p.analyse.i_me, OVRA_ME_HEX);
    EXPECT_EQ(p.analyse.i_subme, 2);
    EXPECT_EQ(p.i_frameref, 1);

    // The same record is reused, so this call must start over from the defaults. It also fixes the
    // order of work: placebo asks for 16 B-frames and zerolatency for 0, and the 0 survives
    // because the tuning is applied after the preset.
    EXPECT_EQ(ovra_param_apply_preset(&p, "PLACEBO", "ZeroLatency"), 0);
    EXPECT_EQ(p.analyse.i_me, OVRA_ME_TESA);
    EXPECT_EQ(p.i_bframes, 0);
}

TEST(ParamPreset, NoPresetNoTuneGivesTheDefaults)
{
    ovra_param_t p;
    memset(&p, 0xff, sizeof(p));
    EXPECT_EQ(ovra_param_apply_preset(&p, NULL, NULL), 0);
    expect_record(p, [](ovra_param_t &) {});
}

TEST(ParamPreset, UnknownPresetFailsWithTheDefaults)
{
    ovra_param_t p;
    int r = 0;
    // The valid film tuning shows that an unknown preset stops the call before tunings are looked
    // at: film would have set both deblock offsets to -1, but the record must equal the defaults.
    // The return value leaves through r because stderr_of hands back just the text.
    std::string err = stderr_of([&] { r = ovra_param_apply_preset(&p, "ludicrous", "film"); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, "ovra [error]: invalid preset 'ludicrous'\n");
    expect_record(p, [](ovra_param_t &) {});
}

/* A token selects a tuning by its leading characters; the list splits at any
 * of ",./-+" and skips empty tokens. */
TEST(ParamPreset, TuningTokens)
{
    ovra_param_t p;
    // Neither token is an exact name: "stillness" shares the start "still" with stillimage, and
    // "films" is film with a letter added.
    EXPECT_EQ(ovra_param_apply_preset(&p, NULL, "stillness"), 0);
    EXPECT_EQ(p.i_deblock_alpha, -3);
    EXPECT_EQ(ovra_param_apply_preset(&p, NULL, "films"), 0);
    // Exact float comparison works because both sides come from the same constant rounded to
    // float.
    EXPECT_EQ(p.analyse.f_psy_trellis, 0.15f);

    // Of these three just psnr uses up the single psy slot, so they combine without a warning and
    // the expected record is the union of their edits.
    std::string err = stderr_of([&] { EXPECT_EQ(ovra_param_apply_preset(&p, NULL, "fastdecode+zerolatency+psnr"), 0); });
    EXPECT_EQ(err, "");
    expect_record(p, [](ovra_param_t &q) {
        q.b_deblock = 0; q.b_cabac = 0; q.analyse.b_weightb = 0; q.analyse.i_weightp = 0;
        q.rc.i_lookahead = 0; q.i_sync_lookahead = 0; q.i_bframes = 0; q.b_sliced_threads = 1; q.b_vfr_input = 0;
        q.rc.i_aq_mode = 0; q.analyse.b_psy = 0;
    });

    // Splitting leaves one non-empty token, ssim, which sets the AQ mode to 2.
    EXPECT_EQ(ovra_param_apply_preset(&p, NULL, ",,ssim..//-"), 0);
    EXPECT_EQ(p.rc.i_aq_mode, 2);
    EXPECT_EQ(ovra_param_apply_preset(&p, NULL, ""), 0);
    expect_record(p, [](ovra_param_t &) {});
}

/* Only the first psy tuning applies; later ones are reported and counted. */
TEST(ParamPreset, OnePsyTuningOnly)
{
    ovra_param_t p;
    // An ignored tuning is a warning, not a failure, so the call still returns 0. The film values
    // stay, and b_dct_decimate remains 1 where grain would have cleared it.
    std::string err = stderr_of([&] { EXPECT_EQ(ovra_param_apply_preset(&p, NULL, "film,grain"), 0); });
    EXPECT_EQ(err, "ovra [warning]: only 1 psy tuning can be used: ignoring tune grain\n");
    EXPECT_EQ(p.i_deblock_alpha, -1);
    EXPECT_EQ(p.i_deblock_beta, -1);
    EXPECT_EQ(p.analyse.f_psy_trellis, 0.15f);
    EXPECT_EQ(p.analyse.b_dct_decimate, 1);

    // psnr takes the psy slot, fastdecode still applies because it is not a psy tuning, and the
    // two later psy tunings each give their own warning. Hence AQ mode 0 rather than the 2 of
    // ssim, and 3 references rather than the 6 of touhou.
    err = stderr_of([&] { EXPECT_EQ(ovra_param_apply_preset(&p, NULL, "psnr/fastdecode/ssim/touhou"), 0); });
    EXPECT_EQ(err, "ovra [warning]: only 1 psy tuning can be used: ignoring tune ssim\n"
                   "ovra [warning]: only 1 psy tuning can be used: ignoring tune touhou\n");
    EXPECT_EQ(p.rc.i_aq_mode, 0);
    EXPECT_EQ(p.b_cabac, 0);
    EXPECT_EQ(p.i_frameref, 3);
}

TEST(ParamPreset, UnknownTuningFailsKeepingWhatCameBefore)
{
    ovra_param_t p;
    int r = 0;
    // Tokens are handled from left to right and nothing is rolled back: the 2 references of fast
    // and the cleared CABAC flag of fastdecode remain, while psnr, after the bad token, is never
    // reached and b_psy stays 1.
    std::string err = stderr_of([&] { r = ovra_param_apply_preset(&p, "fast", "fastdecode,cartoon,psnr"); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, "ovra [error]: invalid tune 'cartoon'\n");
    EXPECT_EQ(p.i_frameref, 2);
    EXPECT_EQ(p.b_cabac, 0);
    EXPECT_EQ(p.analyse.b_psy, 1);
}

/* Doubling tunings keep a single reference at 1, and touhou adds P4x4 only
 * where P8x8 is searched. */
TEST(ParamPreset, TuningsOnAPreset)
{
    ovra_param_t p;
    // veryfast has 1 reference, which animation does not double, but its B-frames still go from 3
    // to 5.
    EXPECT_EQ(ovra_param_apply_preset(&p, "veryfast", "animation"), 0);
    EXPECT_EQ(p.i_frameref, 1);
    EXPECT_EQ(p.i_bframes, 5);
    // superfast leaves inter at 0x3, without the 0x110 bits of the default, so touhou must not add
    // 0x20.
    EXPECT_EQ(ovra_param_apply_preset(&p, "superfast", "touhou"), 0);
    EXPECT_EQ(p.i_frameref, 1);
    EXPECT_EQ(p.analyse.inter, 0x3u);
    // Here both rules take effect: 5 references double to 10, and 0x113 gains 0x20 to become
    // 0x133.
    EXPECT_EQ(ovra_param_apply_preset(&p, "slow", "touhou"), 0);
    EXPECT_EQ(p.i_frameref, 10);
    EXPECT_EQ(p.analyse.inter, 0x133u);
}

TEST(ParamPreset, FastFirstPass)
{
    // The reduction applies when statistics are written and not read. Subpel effort is capped at 2
    // rather than set to it: 7 becomes 2, while 1 stays 1. In the last three rows the record must
    // come back untouched.
    const struct { int write, read, subme, want_subme; bool changes; } cases[] = {
        { 1, 0, 7, 2, true }, { 1, 0, 1, 1, true }, { 1, 0, 2, 2, true },
        { 1, 2, 7, 7, false }, { 0, 0, 7, 7, false }, { 0, 2, 7, 7, false },
    };
    for (auto c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.write << "/" << c.read << " subme " << c.subme);
        ovra_param_t p;
        ovra_param_default(&p);
        p.rc.b_stat_write = c.write;
        p.rc.b_stat_read = c.read;
        p.analyse.i_subme = c.subme;
        EXPECT_EQ(ovra_param_apply_fast_first_pass(&p), 0);
        expect_record(p, [&](ovra_param_t &q) {
            // expect_record starts from plain defaults, so the inputs set above have to be
            // repeated in the expectation.
            q.rc.b_stat_write = c.write;
            q.rc.b_stat_read = c.read;
            q.analyse.i_subme = c.want_subme;
            if (c.changes)
            {
                q.i_frameref = 1; q.analyse.inter = 0; q.analyse.b_8x8dct = 0;
                q.analyse.i_me = OVRA_ME_DIA; q.analyse.i_trellis = 0;
            }
        });
    }
}

TEST(ParamProfile, ProfilesRestrictTheRecord)
{
    // setup prepares the record before the call; change is the full expected difference from the
    // defaults afterwards. A setup edit that survives must thus appear in both: high keeps its
    // matrix preset, while main and baseline reset it, so their change omits it. Failing rows
    // still list the restrictions, because an error does not undo them, and messages repeat the
    // caller's spelling, as in HIGH.
    const struct { const char *profile; Change setup; Change change; int result; const char *err; } cases[] = {
        { NULL, [](ovra_param_t &) {}, [](ovra_param_t &) {}, 0, "" },
        { "high", [](ovra_param_t &) {}, [](ovra_param_t &) {}, 0, "" },
        { "High", [](ovra_param_t &p) { p.i_cqm_preset = 1; }, [](ovra_param_t &p) { p.i_cqm_preset = 1; }, 0, "" },
        { "main", [](ovra_param_t &p) { p.i_cqm_preset = 2; },
          [](ovra_param_t &p) { p.analyse.b_8x8dct = 0; }, 0, "" },
        { "BASELINE", [](ovra_param_t &p) { p.i_cqm_preset = 1; },
          [](ovra_param_t &p) { p.analyse.b_8x8dct = 0; p.b_cabac = 0; p.i_bframes = 0; p.analyse.i_weightp = 0; },
          0, "" },
        { "baseline", [](ovra_param_t &p) { p.b_interlaced = 1; },
          [](ovra_param_t &p) {
              p.b_interlaced = 1; p.analyse.b_8x8dct = 0; p.b_cabac = 0; p.i_bframes = 0; p.analyse.i_weightp = 0; },
          -1, "ovra [error]: baseline profile doesn't support interlacing\n" },
        { "main", [](ovra_param_t &p) { p.rc.f_crf = 0; },
          [](ovra_param_t &p) { p.rc.f_crf = 0; p.analyse.b_8x8dct = 0; },
          -1, "ovra [error]: main profile doesn't support lossless\n" },
        { "HIGH", [](ovra_param_t &p) { p.rc.i_rc_method = OVRA_RC_CQP; p.rc.i_qp_constant = 0; },
          [](ovra_param_t &p) { p.rc.i_rc_method = OVRA_RC_CQP; p.rc.i_qp_constant = 0; },
          -1, "ovra [error]: HIGH profile doesn't support lossless\n" },
        /* a zero rate factor is lossless only under CRF, QP 0 only under CQP */
        { "high", [](ovra_param_t &p) { p.rc.i_rc_method = OVRA_RC_ABR; p.rc.f_crf = 0; p.rc.i_qp_constant = 0; },
          [](ovra_param_t &p) { p.rc.i_rc_method = OVRA_RC_ABR; p.rc.f_crf = 0; p.rc.i_qp_constant = 0; }, 0, "" },
        { "extended", [](ovra_param_t &) {}, [](ovra_param_t &) {}, -1, "ovra [error]: invalid profile: extended\n" },
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.profile ? c.profile : "(none)");
        ovra_param_t p;
        // Unlike a preset, a profile narrows an existing record, so defaults and setup have to
        // come first.
        ovra_param_default(&p);
        c.setup(p);
        int r = 0;
        std::string err = stderr_of([&] { r = ovra_param_apply_profile(&p, c.profile); });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(err, c.err);
        expect_record(p, c.change);
    }
}

TEST(ParamProfile, NameListsMatchTheAcceptedNames)
{
    // The name lists end with a null entry, which stops these loops.
    for (int i = 0; ovra_preset_names[i]; i++)
    {
        ovra_param_t p;
        EXPECT_EQ(ovra_param_apply_preset(&p, ovra_preset_names[i], NULL), 0) << ovra_preset_names[i];
    }
    for (int i = 0; ovra_tune_names[i]; i++)
    {
        ovra_param_t p;
        EXPECT_EQ(ovra_param_apply_preset(&p, NULL, ovra_tune_names[i]), 0) << ovra_tune_names[i];
    }
    for (int i = 0; ovra_profile_names[i]; i++)
    {
        ovra_param_t p;
        ovra_param_default(&p);
        EXPECT_EQ(ovra_param_apply_profile(&p, ovra_profile_names[i]), 0) << ovra_profile_names[i];
    }
}

} // namespace
