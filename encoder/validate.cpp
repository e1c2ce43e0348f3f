/* validate.cpp: checking and correcting a parameter record at open, and applying a changed one to a running encoder. */
#include "common/common.h"
#include "common/param.h"
#include "encoder/encoder.h"
#include "encoder/set.h"
#include "encoder/lookahead.h"
#include "encoder/ratecontrol.h"
#include "encoder/slicetype.h"
#include "encoder/weightp.h"
#include "encoder/macroblock.h"
#include "encoder/analyse.h"
#include "encoder/bitcount.h"
#include <atomic>
#include <errno.h>
#include <float.h>
#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "encoder/encoder_internal.h"

/* ==== ranges ================================================================ */

/* The largest frame of any level: 139264 macroblocks, at most 1055
 * (sqrt(8 x 139264)) of them across or down.  Beyond it the stream names a
 * level that does not hold it, and decoders run out of their own limits. */
static constexpr int OVRA_FRAME_MBS_MAX = 139264;
static constexpr int OVRA_FRAME_SIDE_MBS_MAX = 1055;

/* Rates and buffer sizes in kbit(/s) become bit counts of 32-bit fields,
 * keyframe distances are added to frame numbers and scaled: the tops keep
 * that arithmetic inside its types, far above every level's limits. */
static constexpr double OVRA_RATE_MAX = 2000000;
static constexpr double OVRA_KEYINT_MAX = 100000000;

/* Motion searches stop at the vectors' limits, which lie within 2^15
 * pixels of a block: a wider range finds nothing more, and its scaled
 * steps leave the search's ints. */
static constexpr double OVRA_ME_RANGE_MAX = 65536;

/* Every level holds vectors of at most 512 lines: a longer range fails
 * every level alike, and beyond this its length in the sequence parameter
 * set leaves its int. */
static constexpr int OVRA_MV_RANGE_MAX = 1 << 20;

/* A QP moves at most 51 from frame to frame or row to row: larger steps
 * overflow the row limits' arithmetic. */
static constexpr double OVRA_QP_STEP_MAX = 51;

/* The second pass blurs its qscales over 4 x qblur frames around each
 * frame, at every step of its search: beyond this the filter's width leaves
 * its int and the pass its time. */
static constexpr double OVRA_QBLUR_MAX = 100;

/* One row of the table: what the program and the library show of it, and
 * where the setting lies in a record.  used says whether the record's
 * other settings use it (none: always). */
typedef struct
{
    ovra_param_range_t pub;
    double (*get)(const ovra_param_t *p);
    bool (*used)(const ovra_param_t *p);
} range_row_t;

#define INF HUGE_VAL
#define ANY -INF, INF
#define NO_CLIP -INF, INF
#define GET(expr) [](const ovra_param_t *p) { return (double)(expr); }
#define WHEN(expr) [](const ovra_param_t *p) { return (bool)(expr); }

/* The range of every numeric option, the one place for each: the program's
 * refusals and warnings read it, and so do open's refusals, validation's
 * clipping and reconfiguration.  The rows the program warns of come first,
 * in the order of its warnings.  Columns: name; what the option takes
 * (min, max); what the encoder uses (lo, hi); the words of the first, of
 * its top where they leave it out, and of the second where they differ;
 * whether open refuses what lies outside min..max; whether the program
 * warns of a change. */
static const range_row_t ranges[] = {
    { { "crf", 0, INF, 0, 51, "0 to 51", NULL, NULL, 0, 1 },
      GET(p->rc.f_crf), WHEN(p->rc.i_rc_method == OVRA_RC_CRF) },
    { { "qp", 0, INF, 0, 51, "0 to 51", NULL, NULL, 0, 1 },
      GET(p->rc.i_qp_constant), WHEN(p->rc.i_rc_method == OVRA_RC_CQP) },
    { { "subme", 0, INF, 0, 10, "0 to 10", NULL, NULL, 0, 1 }, GET(p->analyse.i_subme), NULL },
    { { "keyint", 0, OVRA_KEYINT_MAX, 1, OVRA_KEYINT_MAX, "1 or more", "at most 100000000", NULL, 1, 1 },
      GET(p->i_keyint), NULL },
    { { "bframes", 0, INF, 0, OVRA_BFRAME_MAX, "0 to 16", NULL, NULL, 0, 1 }, GET(p->i_bframes), NULL },
    { { "ref", 0, INF, 1, 16, "1 to 16", NULL, NULL, 0, 1 }, GET(p->i_frameref), NULL },
    { { "threads", 0, INF, 1, OVRA_THREAD_MAX, "auto, 0 (automatic) or more", NULL, "0 (automatic) to 128", 0, 1 },
      GET(p->i_threads), WHEN(p->i_threads != 0) },
    { { "rc-lookahead", 0, INF, 0, 250, "0 to 250", NULL, NULL, 0, 1 }, GET(p->rc.i_lookahead), NULL },
    { { "merange", 0, INF, 4, OVRA_ME_RANGE_MAX, "4 or more", NULL, "4 to 65536", 0, 1 },
      GET(p->analyse.i_me_range), NULL },
    { { "trellis", ANY, 0, 2, "0 to 2", NULL, NULL, 0, 1 }, GET(p->analyse.i_trellis), NULL },
    { { "weightp", ANY, 0, 2, "0 to 2", NULL, NULL, 0, 1 }, GET(p->analyse.i_weightp), NULL },
    { { "aq-mode", ANY, 0, 2, "0 to 2", NULL, NULL, 0, 1 }, GET(p->rc.i_aq_mode), NULL },
    { { "aq-strength", 0, INF, 0, 3, "0 to 3", NULL, NULL, 0, 1 }, GET(p->rc.f_aq_strength), NULL },
    { { "qcomp", ANY, 0, 1, "0 to 1", NULL, NULL, 0, 1 }, GET(p->rc.f_qcomp), NULL },
    { { "b-bias", ANY, -90, 100, "-90 to 100", NULL, NULL, 0, 1 }, GET(p->i_b_bias), NULL },
    { { "deadzone-inter", ANY, 0, 32, "0 to 32", NULL, NULL, 0, 1 }, GET(p->analyse.i_deadzone[0]), NULL },
    { { "deadzone-intra", ANY, 0, 32, "0 to 32", NULL, NULL, 0, 1 }, GET(p->analyse.i_deadzone[1]), NULL },
    { { "deblock", ANY, -6, 6, "-6 to 6", NULL, NULL, 0, 1 }, GET(p->i_deblock_alpha), NULL },
    { { "deblock", ANY, -6, 6, "-6 to 6", NULL, NULL, 0, 1 }, GET(p->i_deblock_beta), NULL },
    { { "qpstep", 0, INF, 0, OVRA_QP_STEP_MAX, "0 or more", NULL, "0 to 51", 0, 1 }, GET(p->rc.i_qp_step), NULL },
    { { "qblur", ANY, 0, OVRA_QBLUR_MAX, "a number", NULL, "0 to 100", 0, 1 }, GET(p->rc.f_qblur), NULL },
    { { "bitrate", 1, OVRA_RATE_MAX, NO_CLIP, "1 or more (kbit/s)", "at most 2000000 (kbit/s)", NULL, 1, 0 },
      GET(p->rc.i_bitrate), WHEN(p->rc.i_rc_method == OVRA_RC_ABR) },
    { { "vbv-maxrate", 0, OVRA_RATE_MAX, NO_CLIP, "0 (none) or more (kbit/s)", "at most 2000000 (kbit/s)", NULL, 1, 0 },
      GET(p->rc.i_vbv_maxrate), NULL },
    { { "vbv-bufsize", 0, OVRA_RATE_MAX, NO_CLIP, "0 (none) or more (kbit)", "at most 2000000 (kbit)", NULL, 1, 0 },
      GET(p->rc.i_vbv_bufsize), NULL },
    { { "crf-max", ANY, NO_CLIP, "a number", NULL, NULL, 0, 0 }, GET(p->rc.f_crf_max), NULL },
    { { "qpmin", 0, INF, 0, 51, "0 to 51", NULL, NULL, 0, 0 }, GET(p->rc.i_qp_min), NULL },
    { { "qpmax", 0, INF, 0, 51, "0 to 51", NULL, NULL, 0, 0 }, GET(p->rc.i_qp_max), NULL },
    { { "min-keyint", 0, INF, NO_CLIP, "0 (automatic) or more", NULL, NULL, 0, 0 }, GET(p->i_keyint_min), NULL },
    { { "scenecut", 0, INF, 0, INF, "0 (off) or more", NULL, NULL, 0, 0 }, GET(p->i_scenecut), NULL },
    { { "b-adapt", 0, 2, NO_CLIP, "0 to 2 (or a word for 0 and 1)", NULL, NULL, 1, 0 }, GET(p->i_b_adapt), NULL },
    { { "cabac-idc", ANY, 0, 2, "0 to 2", NULL, NULL, 0, 0 }, GET(p->i_cabac_idc), NULL },
    { { "slices", 0, INF, NO_CLIP, "0 (automatic) or more", NULL, NULL, 0, 0 }, GET(p->i_slices), NULL },
    { { "slice-max-size", 0, INF, 0, INF, "0 (no limit) or more (bytes)", NULL, NULL, 0, 0 },
      GET(p->i_slice_max_size), NULL },
    { { "slice-max-mbs", 0, INF, 0, INF, "0 (no limit) or more", NULL, NULL, 0, 0 }, GET(p->i_slice_max_mbs), NULL },
    { { "chroma-qp-offset", ANY, -12, 12, "-12 to 12", NULL, NULL, 0, 0 }, GET(p->analyse.i_chroma_qp_offset), NULL },
    { { "psy-rd", ANY, 0, 10, "0 to 10", NULL, NULL, 0, 0 }, GET(p->analyse.f_psy_rd), NULL },
    { { "psy-rd", ANY, 0, 10, "0 to 10", NULL, NULL, 0, 0 }, GET(p->analyse.f_psy_trellis), NULL },
    { { "nr", 0, INF, 0, 1 << 16, "0 or more", NULL, NULL, 0, 0 }, GET(p->analyse.i_nr), NULL },
    { { "ratetol", ANY, NO_CLIP, "a number", NULL, NULL, 0, 0 }, GET(p->rc.f_ratetol), NULL },
    { { "vbv-init", ANY, NO_CLIP, "a number", NULL, NULL, 0, 0 }, GET(p->rc.f_vbv_init), NULL },
    /* the ratios become QP offsets through their logarithms */
    { { "ipratio", FLT_TRUE_MIN, FLT_MAX, NO_CLIP, "a finite number above 0", NULL, NULL, 1, 0 },
      GET(p->rc.f_ip_ratio), NULL },
    { { "pbratio", FLT_TRUE_MIN, FLT_MAX, NO_CLIP, "a finite number above 0", NULL, NULL, 1, 0 },
      GET(p->rc.f_pb_ratio), NULL },
    { { "cplxblur", ANY, 0, INF, "a number", NULL, NULL, 0, 0 }, GET(p->rc.f_cplxblur), NULL },
    /* the stream's chroma sample location types */
    { { "chromaloc", 0, 5, NO_CLIP, "0 to 5", NULL, NULL, 1, 0 }, GET(p->vui.i_chromaloc), NULL },
};
/* the program keeps a bit for each row of a setting the user gave */
static_assert(sizeof(ranges) / sizeof(ranges[0]) <= 64, "the program's given-option mask");
static_assert(OVRA_THREAD_MAX == 128 && OVRA_BFRAME_MAX == 16, "the words of the threads and bframes rows");

#undef INF
#undef ANY
#undef NO_CLIP
#undef GET
#undef WHEN

#define RANGE_COUNT (int)(sizeof(ranges) / sizeof(ranges[0]))

const ovra_param_range_t *ovra_param_range(int i)
{
    return i >= 0 && i < RANGE_COUNT ? &ranges[i].pub : NULL;
}

double ovra_param_range_value(const ovra_param_range_t *range, const ovra_param_t *param)
{
    const range_row_t *r = (const range_row_t *)range;
    return !r->used || r->used(param) ? r->get(param) : NAN;
}

/* The first row of an option. */
static const range_row_t *find_range(const char *name)
{
    for (const range_row_t &r : ranges)
        if (!strcmp(r.pub.psz_name, name))
            return &r;
    return NULL;
}

/* The words of what a row takes, for a value outside it. */
static const char *range_words(const ovra_param_range_t *r, double v)
{
    return v > r->f_max && r->psz_above ? r->psz_above : r->psz_takes;
}

const char *ovra_param_range_check(const char *name, const char *value)
{
    const range_row_t *r = name && value ? find_range(name) : NULL;
    if (!r)
        return NULL;
    const char *v = value[0] == '=' ? value + 1 : value;
    int b_error = 0;
    double d = ovra_param_parse_float(v, &b_error);
    if (b_error)
    {
        /* integers in hexadecimal or octal */
        b_error = 0;
        d = ovra_param_parse_int(v, &b_error);
        if (b_error)
            return NULL;
    }
    if (d >= r->pub.f_min && d <= r->pub.f_max)
        return NULL;
    return range_words(&r->pub, d);
}

/* Clips a setting to the range its (first) row gives the encoder. */
static int clip_int(const char *name, int v)
{
    const range_row_t *r = find_range(name);
    ovra_assert(r);
    return v < r->pub.f_lo ? (int)r->pub.f_lo : v > r->pub.f_hi ? (int)r->pub.f_hi : v;
}

static float clip_float(const char *name, float v)
{
    const range_row_t *r = find_range(name);
    ovra_assert(r);
    return (float)ovra_clip3f(v, r->pub.f_lo, r->pub.f_hi);
}

/* Refuses a record that holds NaN in any row, or a value outside what a
 * row takes where open refuses it; -1 after the message. */
static int refuse_out_of_range(ovra_encoder_t *h, const ovra_param_t *p)
{
    for (const range_row_t &r : ranges)
    {
        const double v = r.get(p);
        const bool b_outside = r.pub.b_open && (!r.used || r.used(p)) && (v < r.pub.f_min || v > r.pub.f_max);
        if (isnan(v) || b_outside)
        {
            ovra_log(h, OVRA_LOG_ERROR, "%s %.10g is out of range: it takes %s\n", r.pub.psz_name, v,
                     range_words(&r.pub, v));
            return -1;
        }
    }
    return 0;
}

/* Refuses what no encoder can code from a record, whether it opens or
 * runs: a picture the stream cannot hold, a colour space, frame rate or
 * timebase it cannot carry, a direct mode that does not exist, a value
 * outside its range.  -1 after the message. */
static int refuse_unusable(ovra_encoder_t *h, const ovra_param_t *p)
{
    if (p->i_width <= 0 || p->i_height <= 0)
    {
        ovra_log(h, OVRA_LOG_ERROR, "invalid width x height (%dx%d)\n", p->i_width, p->i_height);
        return -1;
    }
    if (p->i_width % 2 || p->i_height % 2)
    {
        ovra_log(h, OVRA_LOG_ERROR, "width or height not divisible by 2 (%dx%d)\n", p->i_width, p->i_height);
        return -1;
    }
    /* Field pictures crop in units of four lines: any other height would
     * decode taller than the input. */
    if (p->b_interlaced && p->i_height % 4)
    {
        ovra_log(h, OVRA_LOG_ERROR, "interlaced height not divisible by 4 (%dx%d)\n", p->i_width, p->i_height);
        return -1;
    }
    const int64_t i_mb_width = (p->i_width + 15) / 16, i_mb_height = (p->i_height + 15) / 16;
    if (i_mb_width > OVRA_FRAME_SIDE_MBS_MAX || i_mb_height > OVRA_FRAME_SIDE_MBS_MAX ||
        i_mb_width * i_mb_height > OVRA_FRAME_MBS_MAX)
    {
        ovra_log(h, OVRA_LOG_ERROR,
                 "picture too large (%dx%d): every level holds at most %d macroblocks, %d across or down\n",
                 p->i_width, p->i_height, OVRA_FRAME_MBS_MAX, OVRA_FRAME_SIDE_MBS_MAX);
        return -1;
    }
    int i_csp = p->i_csp & OVRA_CSP_MASK;
    if (i_csp != OVRA_CSP_I420 && i_csp != OVRA_CSP_YV12)
    {
        ovra_log(h, OVRA_LOG_ERROR, "invalid CSP (only I420/YV12 supported)\n");
        return -1;
    }
    if (p->i_fps_num <= 0 || p->i_fps_den <= 0)
    {
        ovra_log(h, OVRA_LOG_ERROR, "invalid frame rate %d/%d: both terms must be above 0\n", p->i_fps_num,
                 p->i_fps_den);
        return -1;
    }
    /* a zero term takes the timebase from the frame rate */
    if (p->i_timebase_num < 0 || p->i_timebase_den < 0)
    {
        ovra_log(h, OVRA_LOG_ERROR, "invalid timebase %d/%d: a term below 0\n", p->i_timebase_num,
                 p->i_timebase_den);
        return -1;
    }
    if (p->analyse.i_direct < OVRA_DIRECT_NONE || p->analyse.i_direct > OVRA_DIRECT_AUTO)
    {
        ovra_log(h, OVRA_LOG_ERROR, "direct %d is out of range: it takes 0 (none) to 3 (auto)\n",
                 p->analyse.i_direct);
        return -1;
    }
    /* Codes of the video usability information, which the program takes
     * by their names: the sequence parameter set writes them into fields of
     * a few bits (a format above 5 and a colour code beyond the stream's
     * tables as undefined), where a negative one would spill into the bits
     * before it. */
    const struct
    {
        const char *name;
        int v, max;
        const char *takes;
    } codes[] = {
        { "overscan", p->vui.i_overscan, 2, "0 (undef) to 2 (crop)" },
        { "videoformat", p->vui.i_videoformat, INT_MAX, "0 or more (above 5: undef)" },
        { "colorprim", p->vui.i_colorprim, INT_MAX, "0 or more (above 9: undef)" },
        { "transfer", p->vui.i_transfer, INT_MAX, "0 or more (above 11: undef)" },
        { "colormatrix", p->vui.i_colormatrix, INT_MAX, "0 or more (above 9: undef)" },
    };
    for (const auto &c : codes)
        if (c.v < 0 || c.v > c.max)
        {
            ovra_log(h, OVRA_LOG_ERROR, "%s %d is out of range: it takes %s\n", c.name, c.v, c.takes);
            return -1;
        }
    return refuse_out_of_range(h, p);
}

/* ==== validation ============================================================ */

/* Under a bitrate target the automatic thread count gives each frame thread
 * at least this many frames of a clip of known length. */
static constexpr int OVRA_SHORT_CLIP_FRAMES_PER_THREAD = 8;

void ovra_encoder_sar_reduce(ovra_encoder_t *h, ovra_param_t *param, int b_verbose)
{
    if (param->vui.i_sar_width <= 0 || param->vui.i_sar_height <= 0)
        return;
    int w = param->vui.i_sar_width;
    int hh = param->vui.i_sar_height;
    ovra_reduce_fraction(&w, &hh);
    while (w > 65535 || hh > 65535)
    {
        w /= 2;
        hh /= 2;
    }
    ovra_reduce_fraction(&w, &hh);
    if (w == h->param.vui.i_sar_width && hh == h->param.vui.i_sar_height && !b_verbose)
        return;
    h->param.vui.i_sar_width = 0;
    h->param.vui.i_sar_height = 0;
    if (w && hh)
    {
        ovra_log(h, b_verbose ? OVRA_LOG_INFO : OVRA_LOG_DEBUG, "using SAR=%d/%d\n", w, hh);
        h->param.vui.i_sar_width = w;
        h->param.vui.i_sar_height = hh;
    }
    else
        ovra_log(h, OVRA_LOG_WARNING, "cannot create valid sample aspect ratio\n");
}

int ovra_encoder_validate_parameters(ovra_encoder_t *h)
{
    ovra_param_t *p = &h->param;

    if (!(ovra_cpu_detect() & OVRA_CPU_SSE))
    {
        ovra_log(h, OVRA_LOG_ERROR, "your cpu does not support SSE1, but ovra was compiled with asm support\n");
        ovra_log(h, OVRA_LOG_ERROR, "to run ovra, recompile without asm support (configure --disable-asm)\n");
        return -1;
    }

    if (refuse_unusable(h, p) < 0)
        return -1;

    /* threads */
    const bool b_auto_threads = p->i_threads == 0;
    if (b_auto_threads)
        p->i_threads = ovra_cpu_num_processors() * (p->b_sliced_threads ? 2 : 3) / 2;
    p->i_threads = clip_int("threads", p->i_threads);
    if (p->i_threads == 1)
        p->b_sliced_threads = 0;
    if (p->b_sliced_threads && p->i_threads > 1)
        p->i_threads = OVRA_MAX(OVRA_MIN(p->i_threads, (p->i_height + 15) / 64), 1);
    /* under a bitrate target on a clip of known length, several frames per automatic thread, so feedback arrives */
    if (b_auto_threads && !p->b_sliced_threads && p->rc.i_rc_method == OVRA_RC_ABR && p->i_frame_total > 0)
    {
        const int i_cap = OVRA_MAX(1, p->i_frame_total / OVRA_SHORT_CLIP_FRAMES_PER_THREAD);
        if (p->i_threads > i_cap)
        {
            ovra_log(h, OVRA_LOG_INFO, "using %d frame threads for a short clip (%d frames)\n", i_cap,
                     p->i_frame_total);
            p->i_threads = i_cap;
        }
    }
    h->i_thread_frames = p->b_sliced_threads || p->i_threads == 1 ? 1 : p->i_threads;

    if (p->b_interlaced)
    {
        if (p->analyse.i_me >= OVRA_ME_ESA)
        {
            ovra_log(h, OVRA_LOG_WARNING, "interlace + me=esa is not implemented\n");
            p->analyse.i_me = OVRA_ME_UMH;
        }
        if (p->analyse.i_weightp)
        {
            ovra_log(h, OVRA_LOG_WARNING, "interlace + weightp is not implemented\n");
            p->analyse.i_weightp = OVRA_WEIGHTP_NONE;
        }
    }

    /* settings that look like another program's defaults */
    int i_foreign = (p->rc.i_qp_step == 3) + (p->analyse.i_me_range == 0) + (p->i_keyint == 12) +
                    (p->rc.i_qp_min == 2) + (p->rc.i_qp_max == 31) + (p->rc.f_qcomp == 0.5f) +
                    (fabsf(p->rc.f_ip_ratio - 1.25f) < 0.01f) + (fabsf(p->rc.f_pb_ratio - 1.25f) < 0.01f) +
                    (p->analyse.inter == 0 && p->analyse.i_subme == 8);
    if (i_foreign > 4)
    {
        ovra_log(h, OVRA_LOG_ERROR, "broken ffmpeg default settings detected\n");
        ovra_log(h, OVRA_LOG_ERROR, "use an encoding preset (vpre)\n");
        return -1;
    }

    if (p->rc.i_rc_method < 0 || p->rc.i_rc_method > 2)
    {
        ovra_log(h, OVRA_LOG_ERROR, "no ratecontrol method specified\n");
        return -1;
    }
    p->rc.i_qp_constant = clip_int("qp", p->rc.i_qp_constant);
    p->rc.f_crf = clip_float("crf", p->rc.f_crf);
    if (p->rc.i_rc_method == OVRA_RC_CRF)
    {
        p->rc.i_bitrate = 0;
        p->rc.i_qp_constant = (int)p->rc.f_crf;
    }

    if ((p->rc.i_rc_method == OVRA_RC_CQP || p->rc.i_rc_method == OVRA_RC_CRF) && p->rc.i_qp_constant == 0)
    {
        h->mb.b_lossless = 1;
        p->i_cqm_preset = OVRA_CQM_FLAT;
        p->psz_cqm_file = NULL;
        p->rc.i_rc_method = OVRA_RC_CQP;
        p->rc.f_ip_ratio = 1;
        p->rc.f_pb_ratio = 1;
        p->analyse.f_psy_rd = 0;
        p->analyse.b_psnr = 0;
        p->analyse.b_ssim = 0;
        p->analyse.i_chroma_qp_offset = 0;
        p->analyse.i_trellis = 0;
        p->analyse.b_fast_pskip = 0;
        p->analyse.i_nr = 0;
        p->i_bframes = 0;
        if (!p->b_cabac)
            p->analyse.b_8x8dct = 0;
    }

    if (p->rc.i_rc_method == OVRA_RC_CQP)
    {
        float qp_p = (float)p->rc.i_qp_constant;
        float qp_i = qp_p - 6 * log2f(p->rc.f_ip_ratio);
        float qp_b = qp_p + 6 * log2f(p->rc.f_pb_ratio);
        p->rc.i_aq_mode = 0;
        p->rc.b_mbtree = 0;
        p->rc.i_qp_min = clip_int("qpmin", (int)OVRA_MIN3(qp_p, qp_i, qp_b));
        p->rc.i_qp_max = clip_int("qpmax", (int)(OVRA_MAX3(qp_p, qp_i, qp_b) + .999f));
    }
    p->rc.i_qp_max = clip_int("qpmax", p->rc.i_qp_max);
    p->rc.i_qp_min = OVRA_MIN(clip_int("qpmin", p->rc.i_qp_min), p->rc.i_qp_max);
    p->rc.i_qp_step = clip_int("qpstep", p->rc.i_qp_step);

    if (!p->rc.i_vbv_bufsize)
    {
        if (p->rc.i_vbv_maxrate)
        {
            ovra_log(h, OVRA_LOG_WARNING, "VBV maxrate specified, but no bufsize, ignored\n");
            p->rc.i_vbv_maxrate = 0;
        }
    }
    else if (p->rc.i_rc_method == OVRA_RC_CQP)
    {
        ovra_log(h, OVRA_LOG_WARNING, "VBV is incompatible with constant QP, ignored.\n");
        p->rc.i_vbv_maxrate = 0;
        p->rc.i_vbv_bufsize = 0;
    }
    else if (!p->rc.i_vbv_maxrate)
    {
        if (p->rc.i_rc_method == OVRA_RC_ABR)
        {
            ovra_log(h, OVRA_LOG_WARNING, "VBV maxrate unspecified, assuming CBR\n");
            p->rc.i_vbv_maxrate = p->rc.i_bitrate;
        }
        else
        {
            ovra_log(h, OVRA_LOG_WARNING, "VBV bufsize set but maxrate unspecified, ignored\n");
            p->rc.i_vbv_bufsize = 0;
        }
    }
    else if (p->rc.i_vbv_maxrate < p->rc.i_bitrate && p->rc.i_rc_method == OVRA_RC_ABR)
    {
        ovra_log(h, OVRA_LOG_WARNING, "max bitrate less than average bitrate, assuming CBR\n");
        p->rc.i_vbv_maxrate = p->rc.i_bitrate;
    }

    int i_slice_rows = (p->i_height + (16 << p->b_interlaced) - 1) / (16 << p->b_interlaced);
    /* the size and macroblock limits split slices within each slice thread
     * too, so they are checked the same way with slice threads */
    p->i_slice_max_size = clip_int("slice-max-size", p->i_slice_max_size);
    p->i_slice_max_mbs = clip_int("slice-max-mbs", p->i_slice_max_mbs);
    if (p->b_interlaced && p->i_slice_max_size)
    {
        ovra_log(h, OVRA_LOG_WARNING, "interlaced + slice-max-size is not implemented\n");
        p->i_slice_max_size = 0;
    }
    if (p->b_interlaced && p->i_slice_max_mbs)
    {
        ovra_log(h, OVRA_LOG_WARNING, "interlaced + slice-max-mbs is not implemented\n");
        p->i_slice_max_mbs = 0;
    }
    if (!p->b_sliced_threads)
    {
        p->i_slices = ovra_clip3(p->i_slices, 0, i_slice_rows);
        if (p->i_slice_max_mbs || p->i_slice_max_size)
            p->i_slices = 0;
    }
    else
        p->i_slices = ovra_clip3(p->i_threads, 0, i_slice_rows);

    p->i_frameref = clip_int("ref", p->i_frameref);
    p->i_keyint = clip_int("keyint", p->i_keyint);
    p->i_scenecut = clip_int("scenecut", p->i_scenecut);

    if (!p->analyse.i_subme && (p->analyse.i_direct == OVRA_DIRECT_TEMPORAL || p->analyse.i_direct == OVRA_DIRECT_AUTO))
    {
        ovra_log(h, OVRA_LOG_WARNING, "subme=0 + direct=temporal is not supported\n");
        p->analyse.i_direct = OVRA_DIRECT_SPATIAL;
    }

    p->i_bframes = clip_int("bframes", p->i_bframes);
    if (p->i_keyint == 1)
    {
        p->i_bframes = 0;
        p->b_intra_refresh = 0;
    }
    p->i_b_bias = clip_int("b-bias", p->i_b_bias);
    if (p->i_bframes <= 1)
        p->i_b_pyramid = OVRA_B_PYRAMID_NONE;
    else
        p->i_b_pyramid = ovra_clip3(p->i_b_pyramid, OVRA_B_PYRAMID_NONE, OVRA_B_PYRAMID_NORMAL);
    if (!p->i_bframes)
    {
        p->i_b_adapt = 0;
        p->analyse.i_direct = OVRA_DIRECT_NONE;
        p->analyse.b_weightb = 0;
    }

    if (p->b_intra_refresh)
    {
        if (p->i_b_pyramid == OVRA_B_PYRAMID_NORMAL)
        {
            ovra_log(h, OVRA_LOG_WARNING, "b-pyramid normal + intra-refresh is not supported\n");
            p->i_b_pyramid = OVRA_B_PYRAMID_STRICT;
        }
        if (p->i_frameref > 1)
        {
            ovra_log(h, OVRA_LOG_WARNING, "ref > 1 + intra-refresh is not supported\n");
            p->i_frameref = 1;
        }
    }

    if (!p->i_keyint_min)
        p->i_keyint_min = p->i_keyint / 10;
    p->i_keyint_min = OVRA_MIN(p->i_keyint_min, p->i_keyint / 2 + 1);
    if (p->i_keyint_min <= 0)
        p->i_keyint_min = 1;

    p->rc.i_lookahead = clip_int("rc-lookahead", p->rc.i_lookahead);
    {
        float fps = p->i_fps_num > 0 && p->i_fps_den > 0 ? (float)p->i_fps_num / p->i_fps_den : 25.0f;
        int i_maxrate = OVRA_MAX(p->rc.i_bitrate, p->rc.i_vbv_maxrate);
        float bufsec = i_maxrate ? (float)p->rc.i_vbv_bufsize / i_maxrate : 0.0f;
        p->rc.i_lookahead = (int)OVRA_MIN((float)p->rc.i_lookahead, OVRA_MAX(fps * bufsec, (float)p->i_keyint));
    }

    if (!p->i_timebase_num || !p->i_timebase_den)
    {
        p->i_timebase_num = p->i_fps_den;
        p->i_timebase_den = p->i_fps_num;
    }

    p->rc.f_qcomp = clip_float("qcomp", p->rc.f_qcomp);
    if (!p->rc.i_lookahead || p->i_keyint == 1 || p->rc.f_qcomp == 1)
        p->rc.b_mbtree = 0;
    if (p->rc.b_stat_read)
        p->rc.i_lookahead = 0;

    if (p->i_sync_lookahead)
    {
        int i_min = p->i_bframes + h->i_thread_frames;
        p->i_sync_lookahead = p->i_sync_lookahead < i_min ? i_min : OVRA_MIN(p->i_sync_lookahead, 250);
    }
    if (p->rc.b_stat_read || h->i_thread_frames == 1)
        p->i_sync_lookahead = 0;

    p->i_deblock_alpha = clip_int("deblock", p->i_deblock_alpha);
    p->i_deblock_beta = clip_int("deblock", p->i_deblock_beta);
    p->analyse.i_deadzone[0] = clip_int("deadzone-inter", p->analyse.i_deadzone[0]);
    p->analyse.i_deadzone[1] = clip_int("deadzone-intra", p->analyse.i_deadzone[1]);
    p->i_cabac_idc = clip_int("cabac-idc", p->i_cabac_idc);
    if (p->i_cqm_preset < OVRA_CQM_FLAT || p->i_cqm_preset > OVRA_CQM_CUSTOM)
        p->i_cqm_preset = OVRA_CQM_FLAT;
    if (p->i_cqm_preset == OVRA_CQM_CUSTOM && ovra_cqm_check_lists(h) < 0)
        return -1;

    if (p->analyse.i_me < OVRA_ME_DIA || p->analyse.i_me > OVRA_ME_TESA)
        p->analyse.i_me = OVRA_ME_HEX;
    p->analyse.i_me_range = clip_int("merange", p->analyse.i_me_range);
    if (p->analyse.i_me_range > 16 && p->analyse.i_me <= OVRA_ME_HEX)
        p->analyse.i_me_range = 16;
    if (p->analyse.i_me == OVRA_ME_TESA && (h->mb.b_lossless || p->analyse.i_subme <= 1))
        p->analyse.i_me = OVRA_ME_ESA;
    p->analyse.i_subme = clip_int("subme", p->analyse.i_subme);

    p->analyse.b_mixed_refs = p->analyse.b_mixed_refs && p->i_frameref > 1;
    p->analyse.intra &= OVRA_ANALYSE_I4X4 | OVRA_ANALYSE_I8X8;
    p->analyse.inter &= OVRA_ANALYSE_I4X4 | OVRA_ANALYSE_I8X8 | OVRA_ANALYSE_P8X8 | OVRA_ANALYSE_P4X4 |
                        OVRA_ANALYSE_B8X8;
    if (!(p->analyse.inter & OVRA_ANALYSE_P8X8))
        p->analyse.inter &= ~OVRA_ANALYSE_P4X4;
    if (!p->analyse.b_8x8dct)
    {
        p->analyse.inter &= ~OVRA_ANALYSE_I8X8;
        p->analyse.intra &= ~OVRA_ANALYSE_I8X8;
    }

    p->analyse.i_chroma_qp_offset = clip_int("chroma-qp-offset", p->analyse.i_chroma_qp_offset);
    if (!p->b_cabac)
        p->analyse.i_trellis = 0;
    p->analyse.i_trellis = clip_int("trellis", p->analyse.i_trellis);
    if (!p->analyse.b_psy)
    {
        p->analyse.f_psy_rd = 0;
        p->analyse.f_psy_trellis = 0;
    }
    if (!p->analyse.i_trellis)
        p->analyse.f_psy_trellis = 0;
    p->analyse.f_psy_rd = clip_float("psy-rd", p->analyse.f_psy_rd);
    p->analyse.f_psy_trellis = clip_float("psy-rd", p->analyse.f_psy_trellis);
    if (p->analyse.i_subme < 6)
    {
        p->analyse.f_psy_rd = 0;
        h->mb.i_psy_rd = 0;
    }
    else
    {
        h->mb.i_psy_rd = (int)(p->analyse.f_psy_rd * 256 + 0.5f);
        if (h->mb.i_psy_rd)
            p->analyse.i_chroma_qp_offset -= p->analyse.f_psy_rd < 0.25f ? 1 : 2;
    }
    h->mb.i_psy_trellis = (int)(p->analyse.f_psy_trellis * 64 + 0.5f);
    if (h->mb.i_psy_trellis)
        p->analyse.i_chroma_qp_offset -= p->analyse.f_psy_trellis < 0.25f ? 1 : 2;
    p->analyse.i_chroma_qp_offset = clip_int("chroma-qp-offset", p->analyse.i_chroma_qp_offset);

    p->rc.i_aq_mode = clip_int("aq-mode", p->rc.i_aq_mode);
    p->rc.f_aq_strength = clip_float("aq-strength", p->rc.f_aq_strength);
    if (p->rc.f_aq_strength == 0)
        p->rc.i_aq_mode = 0;
    if (!p->rc.i_aq_mode && p->rc.b_mbtree)
    {
        p->rc.i_aq_mode = 1;
        p->rc.f_aq_strength = 0;
    }

    p->analyse.i_nr = clip_int("nr", p->analyse.i_nr);
    if (p->analyse.i_subme == 10 && (p->analyse.i_trellis != 2 || !p->rc.i_aq_mode))
        p->analyse.i_subme = 9;

    p->analyse.i_mv_range = OVRA_MIN(p->analyse.i_mv_range, OVRA_MV_RANGE_MAX);
    if (p->i_level_idc < 0)
    {
        int i_maxrate_bak = p->rc.i_vbv_maxrate;
        if (p->rc.i_rc_method == OVRA_RC_ABR && p->rc.i_vbv_bufsize <= 0)
            p->rc.i_vbv_maxrate = (int)OVRA_MIN((int64_t)p->rc.i_bitrate * 2, INT_MAX);
        h->sps = h->sps_array;
        ovra_sps_setup(h->sps, p->i_sps_id, p);
        /* the first level whose limits hold, else the highest */
        for (const ovra_level_t *l = ovra_levels; l->level_idc; l++)
        {
            p->i_level_idc = h->sps->i_level_idc = l->level_idc;
            if (!ovra_level_check(h, 0))
                break;
        }
        p->rc.i_vbv_maxrate = i_maxrate_bak;
    }
    else if (!ovra_level_find(p->i_level_idc)->level_idc)
    {
        ovra_log(h, OVRA_LOG_ERROR, "invalid level_idc: %d\n", p->i_level_idc);
        return -1;
    }

    if (p->analyse.i_mv_range <= 0)
        p->analyse.i_mv_range = ovra_level_find(p->i_level_idc)->mv_range >> p->b_interlaced;
    else if (p->analyse.i_mv_range < 32)
        p->analyse.i_mv_range = 32;
    else
        p->analyse.i_mv_range = OVRA_MIN(p->analyse.i_mv_range, 512 >> p->b_interlaced);

    p->analyse.i_weightp = clip_int("weightp", p->analyse.i_weightp);
    if (!p->analyse.i_weightp && p->rc.b_mbtree && p->analyse.b_psy && !p->b_interlaced)
        p->analyse.i_weightp = -1;

    if (h->i_thread_frames > 1)
    {
        int r = p->analyse.i_mv_range_thread;
        if (r <= 0)
            r = ((p->i_height + 24) / h->i_thread_frames - 24) / 2;
        r = OVRA_MIN(OVRA_MAX(r, p->analyse.i_me_range), p->analyse.i_mv_range);
        /* a field macroblock gets half of these frame rows, in its own rows:
         * that half keeps the search window around the zero vector */
        if (p->b_interlaced)
            r = OVRA_MAX(r, 2 * OVRA_ME_FPEL_MARGIN);
        /* up to the next value of the form 16k + 8 */
        r = ((r + 7) & ~15) + 8;
        ovra_log(h, OVRA_LOG_DEBUG, "using mv_range_thread = %d\n", r);
        p->analyse.i_mv_range_thread = r;
    }

    p->rc.f_qblur = clip_float("qblur", p->rc.f_qblur);
    p->rc.f_cplxblur = clip_float("cplxblur", p->rc.f_cplxblur);
    p->i_sps_id &= 31;
    if (p->i_log_level < OVRA_LOG_INFO)
    {
        p->analyse.b_psnr = 0;
        p->analyse.b_ssim = 0;
    }
    if (p->b_interlaced)
        p->b_pic_struct = 1;

    if (p->i_nal_hrd && !p->rc.i_vbv_bufsize)
    {
        ovra_log(h, OVRA_LOG_WARNING, "NAL HRD parameters require VBV parameters\n");
        p->i_nal_hrd = OVRA_NAL_HRD_NONE;
    }
    if (p->i_nal_hrd == OVRA_NAL_HRD_CBR && (p->rc.i_bitrate != p->rc.i_vbv_maxrate || !p->rc.i_bitrate))
    {
        ovra_log(h, OVRA_LOG_WARNING, "CBR HRD requires constant bitrate\n");
        p->i_nal_hrd = OVRA_NAL_HRD_VBR;
    }

#define BOOLIFY(x) (x) = !!(x)
    BOOLIFY(p->b_cabac);
    BOOLIFY(p->b_constrained_intra);
    BOOLIFY(p->b_deblock);
    BOOLIFY(p->b_deterministic);
    BOOLIFY(p->b_sliced_threads);
    BOOLIFY(p->b_interlaced);
    BOOLIFY(p->b_intra_refresh);
    BOOLIFY(p->b_aud);
    BOOLIFY(p->b_repeat_headers);
    BOOLIFY(p->b_annexb);
    BOOLIFY(p->b_vfr_input);
    BOOLIFY(p->b_pic_struct);
    BOOLIFY(p->analyse.b_8x8dct);
    BOOLIFY(p->analyse.b_weightb);
    BOOLIFY(p->analyse.b_chroma_me);
    BOOLIFY(p->analyse.b_mixed_refs);
    BOOLIFY(p->analyse.b_fast_pskip);
    BOOLIFY(p->analyse.b_dct_decimate);
    BOOLIFY(p->analyse.b_psy);
    BOOLIFY(p->analyse.b_psnr);
    BOOLIFY(p->analyse.b_ssim);
    BOOLIFY(p->rc.b_stat_write);
    BOOLIFY(p->rc.b_stat_read);
    BOOLIFY(p->rc.b_mbtree);
#undef BOOLIFY

    return 0;
}

void ovra_encoder_mbcmp_init(ovra_encoder_t *h)
{
    int b_satd = !h->mb.b_lossless && h->param.analyse.i_subme > 1;
    memcpy(h->pixel.mb_cmp, b_satd ? h->pixel.satd : h->pixel.sad_aligned, sizeof(h->pixel.mb_cmp));
    memcpy(h->pixel.mb_cmp_unaligned, b_satd ? h->pixel.satd : h->pixel.sad, sizeof(h->pixel.mb_cmp_unaligned));
    h->pixel.intra_mb_cmp_x3_16x16 = b_satd ? h->pixel.intra_satd_x3_16x16 : h->pixel.intra_sad_x3_16x16;
    h->pixel.intra_mb_cmp_x3_8x8c = b_satd ? h->pixel.intra_satd_x3_8x8c : h->pixel.intra_sad_x3_8x8c;
    h->pixel.intra_mb_cmp_x3_4x4 = b_satd ? h->pixel.intra_satd_x3_4x4 : h->pixel.intra_sad_x3_4x4;
    b_satd &= h->param.analyse.i_me == OVRA_ME_TESA;
    memcpy(h->pixel.fullpel_cmp, b_satd ? h->pixel.satd : h->pixel.sad, sizeof(h->pixel.fullpel_cmp));
    memcpy(h->pixel.fullpel_cmp_x3, b_satd ? h->pixel.satd_x3 : h->pixel.sad_x3, sizeof(h->pixel.fullpel_cmp_x3));
    memcpy(h->pixel.fullpel_cmp_x4, b_satd ? h->pixel.satd_x4 : h->pixel.sad_x4, sizeof(h->pixel.fullpel_cmp_x4));
}

/* ==== reconfiguration ======================================================= */

int ovra_encoder_reconfig_refusal(ovra_encoder_t *h, const ovra_param_t *param)
{
    const ovra_param_t *p = &h->param;
    if (param->i_width != p->i_width || param->i_height != p->i_height)
    {
        ovra_log(h, OVRA_LOG_ERROR, "the picture size cannot change while encoding (%dx%d to %dx%d)\n", p->i_width,
                 p->i_height, param->i_width, param->i_height);
        return -1;
    }
    if (!!param->b_interlaced != p->b_interlaced)
    {
        ovra_log(h, OVRA_LOG_ERROR, "interlaced coding cannot be switched %s while encoding\n",
                 p->b_interlaced ? "off" : "on");
        return -1;
    }
    /* a rate factor below 1 codes losslessly, which changes the profile,
     * the matrices and the frame types that open set up */
    if (p->rc.i_rc_method == OVRA_RC_CRF && param->rc.f_crf < 1)
    {
        ovra_log(h, OVRA_LOG_ERROR, "crf %g cannot be set while encoding: below 1 it is lossless coding\n",
                 param->rc.f_crf);
        return -1;
    }
    return refuse_unusable(h, param);
}

int ovra_encoder_reconfig(ovra_encoder_t *h, ovra_param_t *param)
{
    /* the context that takes the next frame; only the handle keeps the phase */
    h = h->thread[h->thread[0]->i_phase];
    if (ovra_encoder_reconfig_refusal(h, param) < 0)
        return -1;
    int b_rc_changed = 0;
    /* a reconfiguration that validation refuses is not applied */
    ovra_param_t *backup = (ovra_param_t *)ovra_malloc(sizeof(ovra_param_t));
    if (!backup)
        return -1;
    memcpy(backup, &h->param, sizeof(ovra_param_t));

    ovra_encoder_sar_reduce(h, param, 0);

#define COPY(field) h->param.field = param->field
    COPY(i_frameref);
    COPY(i_b_bias);
    if (h->param.i_scenecut)
        COPY(i_scenecut);
    COPY(b_deblock);
    COPY(i_deblock_alpha);
    COPY(i_deblock_beta);
    COPY(analyse.intra);
    COPY(analyse.inter);
    COPY(analyse.i_direct);
    if (h->param.analyse.i_me < OVRA_ME_ESA || param->analyse.i_me_range < h->param.analyse.i_me_range)
        COPY(analyse.i_me_range);
    COPY(analyse.i_nr);
    if (h->param.analyse.i_subme)
        COPY(analyse.i_subme);
    COPY(analyse.b_chroma_me);
    COPY(analyse.b_dct_decimate);
    COPY(analyse.b_fast_pskip);
    COPY(analyse.b_mixed_refs);
    COPY(analyse.i_trellis);
    COPY(analyse.f_psy_rd);
    COPY(analyse.f_psy_trellis);
    if (h->param.analyse.i_me >= OVRA_ME_ESA || param->analyse.i_me < OVRA_ME_ESA)
        COPY(analyse.i_me);
    if (h->param.analyse.i_me >= OVRA_ME_ESA && !h->frames.b_p4x4_at_open)
        h->param.analyse.inter &= ~OVRA_ANALYSE_P4X4;
    if (h->pps->b_transform_8x8_mode)
        COPY(analyse.b_8x8dct);
    if (h->frames.i_max_ref1 > 1)
        COPY(i_b_pyramid);
    COPY(i_slice_max_size);
    COPY(i_slice_max_mbs);
    COPY(i_slices);
    if (h->param.rc.i_vbv_maxrate > 0 && h->param.rc.i_vbv_bufsize > 0 &&
        param->rc.i_vbv_maxrate > 0 && param->rc.i_vbv_bufsize > 0)
    {
        COPY(rc.i_vbv_maxrate);
        COPY(rc.i_vbv_bufsize);
        COPY(rc.i_bitrate);
        b_rc_changed = 1;
    }
    if (h->param.rc.f_crf != param->rc.f_crf)
    {
        COPY(rc.f_crf);
        b_rc_changed = 1;
    }
    if (h->param.rc.f_crf_max != param->rc.f_crf_max)
    {
        COPY(rc.f_crf_max);
        b_rc_changed = 1;
    }
#undef COPY

    ovra_encoder_mbcmp_init(h);
    int ret = ovra_encoder_validate_parameters(h);
    if (ret)
    {
        memcpy(&h->param, backup, sizeof(ovra_param_t));
        ovra_encoder_validate_parameters(h);
        ovra_encoder_mbcmp_init(h);
    }
    else if (b_rc_changed)
        ovra_ratecontrol_setup_vbv(h, 0);
    /* Validation takes the psy share off the chroma QP offset again, but
     * the offset the stream uses went into the picture parameter set at
     * open; the deblocking filter reads it from here and must agree. */
    h->param.analyse.i_chroma_qp_offset = backup->analyse.i_chroma_qp_offset;
    ovra_free(backup);
    return ret;
}
