/* preset.cpp: speed presets, tunings, the fast first pass and profiles. */
#include "common/param.h"

#include <strings.h>

// Turns preset, tuning and profile names into changes of a parameter structure.
// ovra_param_apply_preset starts from the defaults, applies the preset and then the tunings, some
// of which build on the preset's values. The fast first pass and the profile functions overwrite
// single fields of a structure that is already filled, so they belong after it. An unknown name
// returns -1, but fields changed before that stay changed. The name lists end with a null pointer.
const char * const ovra_preset_names[] = { "ultrafast", "superfast", "veryfast", "faster", "fast", "medium",
                                           "slow", "slower", "veryslow", "placebo", 0 };
// Matching uses tune_table instead, so a new tuning has to be added there and in the enum as well.
const char * const ovra_tune_names[] = { "film", "animation", "grain", "stillimage", "psnr", "ssim",
                                         "fastdecode", "zerolatency", "touhou", 0 };
const char * const ovra_profile_names[] = { "baseline", "main", "high", 0 };

// Compares whole names, ignoring case. Fields a branch does not set keep their values from
// ovra_param_default.
static int param_apply_preset(ovra_param_t *param, const char *preset)
{
    if (!strcasecmp(preset, "ultrafast"))
    {
        param->i_frameref = 1;
        param->i_scenecut = 0;
        param->b_deblock = 0;
        param->b_cabac = 0;
        param->i_bframes = 0;
        param->analyse.intra = 0;
        param->analyse.inter = 0;
        param->analyse.b_8x8dct = 0;
        param->analyse.i_me = OVRA_ME_DIA;
        param->analyse.i_subme = 0;
        param->rc.i_aq_mode = 0;
        param->analyse.b_mixed_refs = 0;
        param->analyse.i_trellis = 0;
        param->i_b_adapt = 0;
        param->rc.b_mbtree = 0;
        param->analyse.i_weightp = OVRA_WEIGHTP_NONE;
    }
    else if (!strcasecmp(preset, "superfast"))
    {
        // A plain assignment drops every other partition flag, whereas the slower presets add P4X4
        // with |=.
        param->analyse.inter = OVRA_ANALYSE_I8X8 | OVRA_ANALYSE_I4X4;
        param->analyse.i_me = OVRA_ME_DIA;
        param->analyse.i_subme = 1;
        param->i_frameref = 1;
        param->analyse.b_mixed_refs = 0;
        param->analyse.i_trellis = 0;
        param->rc.b_mbtree = 0;
        param->analyse.i_weightp = OVRA_WEIGHTP_NONE;
    }
    else if (!strcasecmp(preset, "veryfast"))
    {
        param->analyse.i_me = OVRA_ME_HEX;
        param->analyse.i_subme = 2;
        param->i_frameref = 1;
        param->analyse.b_mixed_refs = 0;
        param->analyse.i_trellis = 0;
        param->rc.b_mbtree = 0;
        param->analyse.i_weightp = OVRA_WEIGHTP_NONE;
    }
    else if (!strcasecmp(preset, "faster"))
    {
        param->analyse.b_mixed_refs = 0;
        param->i_frameref = 2;
        param->analyse.i_subme = 4;
        param->analyse.i_weightp = OVRA_WEIGHTP_BLIND;
        param->rc.i_lookahead = 20;
    }
    else if (!strcasecmp(preset, "fast"))
    {
        param->i_frameref = 2;
        param->analyse.i_subme = 6;
        param->rc.i_lookahead = 30;
    }
    else if (!strcasecmp(preset, "medium"))
    {
        /* the defaults */
    }
    else if (!strcasecmp(preset, "slow"))
    {
        param->analyse.i_me = OVRA_ME_UMH;
        param->analyse.i_subme = 8;
        param->i_frameref = 5;
        param->i_b_adapt = OVRA_B_ADAPT_OPTIMAL;
        param->analyse.i_direct = OVRA_DIRECT_AUTO;
        param->rc.i_lookahead = 50;
    }
    else if (!strcasecmp(preset, "slower"))
    {
        param->analyse.i_me = OVRA_ME_UMH;
        param->analyse.i_subme = 9;
        param->i_frameref = 8;
        param->i_b_adapt = OVRA_B_ADAPT_OPTIMAL;
        param->analyse.i_direct = OVRA_DIRECT_AUTO;
        param->analyse.inter |= OVRA_ANALYSE_P4X4;
        param->analyse.i_trellis = 2;
        param->rc.i_lookahead = 60;
    }
    else if (!strcasecmp(preset, "veryslow"))
    {
        param->analyse.i_me = OVRA_ME_UMH;
        param->analyse.i_subme = 10;
        param->analyse.i_me_range = 24;
        param->i_frameref = 16;
        param->i_b_adapt = OVRA_B_ADAPT_OPTIMAL;
        param->analyse.i_direct = OVRA_DIRECT_AUTO;
        param->analyse.inter |= OVRA_ANALYSE_P4X4;
        param->analyse.i_trellis = 2;
        param->i_bframes = 8;
        param->rc.i_lookahead = 60;
    }
    else if (!strcasecmp(preset, "placebo"))
    {
        param->analyse.i_me = OVRA_ME_TESA;
        param->analyse.i_subme = 10;
        param->analyse.i_me_range = 24;
        param->i_frameref = 16;
        param->i_b_adapt = OVRA_B_ADAPT_OPTIMAL;
        param->analyse.i_direct = OVRA_DIRECT_AUTO;
        param->analyse.inter |= OVRA_ANALYSE_P4X4;
        param->analyse.b_fast_pskip = 0;
        param->analyse.i_trellis = 2;
        param->i_bframes = 16;
        param->rc.i_lookahead = 60;
    }
    else
    {
        ovra_log(NULL, OVRA_LOG_ERROR, "invalid preset '%s'\n", preset);
        return -1;
    }
    return 0;
}

/* Tunings in the order tokens are matched against them; a token selects
 * the first whose name equals its leading characters over the length given
 * here (so "stillness" selects stillimage).  Psy tunings exclude each other. */
enum { TUNE_FILM, TUNE_ANIMATION, TUNE_GRAIN, TUNE_STILLIMAGE, TUNE_PSNR, TUNE_SSIM, TUNE_FASTDECODE,
       TUNE_ZEROLATENCY, TUNE_TOUHOU };
// Entries must stand in the order of the TUNE_ enum, as tune_find returns an index that tune_apply
// treats as an enum value.
static const struct
{
    const char *name;
    size_t len;
    // Also set for psnr and ssim, so "grain,psnr" applies just grain.
    int b_psy;
} tune_table[] = {
    { "film", 4, 1 },       { "animation", 9, 1 },    { "grain", 5, 1 },
    { "stillimage", 5, 1 }, { "psnr", 4, 1 },         { "ssim", 4, 1 },
    { "fastdecode", 10, 0 }, { "zerolatency", 11, 0 }, { "touhou", 6, 1 },
};

static int tune_find(const char *tok)
{
    // Extra characters after the compared length are ignored, so "filmgrain" means film, but
    // "fast" fails because fastdecode needs all 10 characters.
    for (int i = 0; i < (int)OVRA_ARRAY_ELEMS(tune_table); i++)
        if (!strncasecmp(tok, tune_table[i].name, tune_table[i].len))
            return i;
    return -1;
}

/* A reference count that a tuning doubles: doubled above 1, else 1. */
static int doubled_refs(int i_frameref)
{
    return i_frameref > 1 ? i_frameref * 2 : 1;
}

// animation and touhou build on the present values, so the order in the string matters:
// "zerolatency,animation" ends with 2 B-frames, "animation,zerolatency" with 0.
static void tune_apply(ovra_param_t *param, int tune)
{
    switch (tune)
    {
    case TUNE_FILM:
        param->i_deblock_alpha = -1;
        param->i_deblock_beta = -1;
        param->analyse.f_psy_trellis = 0.15f;
        break;
    case TUNE_ANIMATION:
        param->i_frameref = doubled_refs(param->i_frameref);
        param->i_deblock_alpha = 1;
        param->i_deblock_beta = 1;
        param->analyse.f_psy_rd = 0.4f;
        param->rc.f_aq_strength = 0.6f;
        param->i_bframes += 2;
        break;
    case TUNE_GRAIN:
        param->i_deblock_alpha = -2;
        param->i_deblock_beta = -2;
        param->analyse.f_psy_trellis = 0.25f;
        param->analyse.b_dct_decimate = 0;
        param->rc.f_pb_ratio = 1.1f;
        param->rc.f_ip_ratio = 1.1f;
        param->rc.f_aq_strength = 0.5f;
        param->analyse.i_deadzone[0] = 6;
        param->analyse.i_deadzone[1] = 6;
        param->rc.f_qcomp = 0.8f;
        break;
    case TUNE_STILLIMAGE:
        param->i_deblock_alpha = -3;
        param->i_deblock_beta = -3;
        param->analyse.f_psy_rd = 2.0f;
        param->analyse.f_psy_trellis = 0.7f;
        param->rc.f_aq_strength = 1.2f;
        break;
    case TUNE_PSNR:
        param->rc.i_aq_mode = OVRA_AQ_NONE;
        param->analyse.b_psy = 0;
        break;
    case TUNE_SSIM:
        param->rc.i_aq_mode = OVRA_AQ_AUTOVARIANCE;
        param->analyse.b_psy = 0;
        break;
    case TUNE_FASTDECODE:
        param->b_deblock = 0;
        param->b_cabac = 0;
        param->analyse.b_weightb = 0;
        param->analyse.i_weightp = OVRA_WEIGHTP_NONE;
        break;
    case TUNE_ZEROLATENCY:
        param->rc.i_lookahead = 0;
        param->i_sync_lookahead = 0;
        param->i_bframes = 0;
        param->b_sliced_threads = 1;
        param->b_vfr_input = 0;
        break;
    case TUNE_TOUHOU:
        param->i_frameref = doubled_refs(param->i_frameref);
        param->i_deblock_alpha = -1;
        param->i_deblock_beta = -1;
        param->analyse.f_psy_trellis = 0.2f;
        param->rc.f_aq_strength = 1.3f;
        // P4X4 is added only where P8X8 is already on; after ultrafast, which sets inter to 0,
        // nothing changes here.
        if (param->analyse.inter & OVRA_ANALYSE_P8X8)
            param->analyse.inter |= OVRA_ANALYSE_P4X4;
        break;
    }
}

static int param_apply_tune(ovra_param_t *param, const char *tune)
{
    size_t len = strlen(tune);
    // Keeps the int size with its extra byte for the terminator from overflowing.
    if (len >= INT32_MAX)
        return -1;
    char *tmp = (char *)ovra_malloc((int)len + 1);
    if (!tmp)
        return -1;
    // strtok_r writes into the string it splits, so it needs this copy.
    memcpy(tmp, tune, len + 1);

    int psy_tuning_used = 0;
    char *saveptr = NULL;
    // Runs of separators count as one. An empty string has no tokens, so param stays unchanged and
    // the result is 0.
    for (char *tok = strtok_r(tmp, ",./-+", &saveptr); tok; tok = strtok_r(NULL, ",./-+", &saveptr))
    {
        int t = tune_find(tok);
        // Earlier tokens are already applied: "film,foo" returns -1 with the film settings in
        // param.
        if (t < 0)
        {
            ovra_log(NULL, OVRA_LOG_ERROR, "invalid tune '%s'\n", tok);
            ovra_free(tmp);
            return -1;
        }
        // The counter moves only for psy tunings and is 0 at the first, which goes through.
        // "film,fastdecode,grain" applies the first two and skips grain with a warning, still
        // returning 0.
        if (tune_table[t].b_psy && psy_tuning_used++)
        {
            ovra_log(NULL, OVRA_LOG_WARNING, "only 1 psy tuning can be used: ignoring tune %s\n", tok);
            continue;
        }
        tune_apply(param, t);
    }
    ovra_free(tmp);
    return 0;
}

int ovra_param_apply_preset(ovra_param_t *param, const char *preset, const char *tune)
{
    // Settings the caller wants to keep have to be made after this call.
    ovra_param_default(param);
    if (preset && param_apply_preset(param, preset) < 0)
        return -1;
    // Has to follow the preset: slow with animation gives 5 * 2 = 10 reference frames.
    if (tune && param_apply_tune(param, tune) < 0)
        return -1;
    return 0;
}

int ovra_param_apply_fast_first_pass(ovra_param_t *param)
{
    // Statistics written but not read mark the first of several passes; in other cases param stays
    // as it is.
    if (param->rc.b_stat_write && !param->rc.b_stat_read)
    {
        param->i_frameref = 1;
        param->analyse.b_8x8dct = 0;
        param->analyse.inter = 0;
        param->analyse.i_me = OVRA_ME_DIA;
        // Lowers but never raises the value: 9 becomes 2, 1 stays 1.
        param->analyse.i_subme = OVRA_MIN(2, param->analyse.i_subme);
        param->analyse.i_trellis = 0;
    }
    return 0;
}

int ovra_param_apply_profile(ovra_param_t *param, const char *profile)
{
    // Without a profile nothing is checked, not even the lossless case below.
    if (!profile)
        return 0;

    if (!strcasecmp(profile, "baseline"))
    {
        // Baseline has none of these tools, so they are switched off without a message, whatever
        // the preset or tuning chose.
        param->analyse.b_8x8dct = 0;
        param->b_cabac = 0;
        param->i_cqm_preset = OVRA_CQM_FLAT;
        param->i_bframes = 0;
        param->analyse.i_weightp = OVRA_WEIGHTP_NONE;
        // Interlacing is refused rather than switched off, and the fields above have already
        // changed when -1 is returned.
        if (param->b_interlaced)
        {
            ovra_log(NULL, OVRA_LOG_ERROR, "baseline profile doesn't support interlacing\n");
            return -1;
        }
    }
    else if (!strcasecmp(profile, "main"))
    {
        param->analyse.b_8x8dct = 0;
        param->i_cqm_preset = OVRA_CQM_FLAT;
    }
    else if (!strcasecmp(profile, "high"))
    {
        /* no restriction */
    }
    else
    {
        ovra_log(NULL, OVRA_LOG_ERROR, "invalid profile: %s\n", profile);
        return -1;
    }

    // Checked for all three profiles, high included: H.264 allows lossless coding only in its High
    // 4:4:4 Predictive profile. Only exactly 0 counts, so a CRF of 0.5 passes.
    if ((param->rc.i_rc_method == OVRA_RC_CQP && param->rc.i_qp_constant == 0) ||
        (param->rc.i_rc_method == OVRA_RC_CRF && param->rc.f_crf == 0))
    {
        ovra_log(NULL, OVRA_LOG_ERROR, "%s profile doesn't support lossless\n", profile);
        return -1;
    }
    return 0;
}
