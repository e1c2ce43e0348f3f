/* api_cases.c: the library in a C caller's hands: misuses, timestamps, flush, reconfiguration and ranges, case by case. */
/*
 * Usage: api_cases MODE DIR
 *   cases    each misuse of the tables gives the return it must, with a
 *            message, and the encoder goes on where it should; the streams
 *            of the runs that go on are left in DIR as NAME.264 with the
 *            encoder's dump NAME.yuv, for the caller to decode
 *   threads  two encoders on two threads at once give the bytes each gives
 *            alone, while a third thread opens and closes encoders
 *   delayed  pictures that carry records of their own and are still delayed
 *            at close give each record back through its param_free
 * Prints a line for each check that failed and exits 1 if any did.
 */
#define _POSIX_C_SOURCE 200809L

#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ovra.h"

/* Both sides are multiples of 16, so a picture is 4 x 3 macroblocks and needs no cropping. The
   reconfiguration table spells this size out ("64x48 to 80x48"), so a change here must be carried
   into that text. */
#define WIDTH 64
#define HEIGHT 48

/* Counted by CHECK alone. The functions that run on threads of their own, encode_alone and churn,
   make no CHECK and report through their records instead, which is why a plain int is enough. */
static int failures;
static const char *out_dir = ".";

/* Evaluates cond exactly once, so callers put the tested call itself inside it; the message
   arguments are evaluated only on failure. A failed check is counted and the case goes on. The
   do/while form makes it one statement, which the unbraced if/else in open_ranges relies on. */
#define CHECK(cond, ...)                                      \
    do                                                        \
    {                                                         \
        if (!(cond))                                          \
        {                                                     \
            printf("FAIL %s:%d: ", __FILE__, __LINE__);       \
            printf(__VA_ARGS__);                              \
            printf("\n");                                     \
            failures++;                                       \
        }                                                     \
    } while (0)

/* ---- the library's messages ------------------------------------------------ */

/* The last error message, the number of errors and the first error, per
 * record that logs here (one encoder at a time in the single-thread
 * cases). */
typedef struct
{
    char last_error[512];
    int errors;
    char first_error[512];  /* the reason, where a summary follows it */
} log_t;

/* Keeps errors and drops warnings, although base_param lets warnings through, so a case that
   merely causes corrections still counts as having no errors. The text is stored as formatted, its
   newline included, and cut at 511 characters. */
static void log_capture(void *data, int level, const char *fmt, va_list arg)
{
    log_t *log = (log_t *)data;
    if (level == OVRA_LOG_ERROR)
    {
        vsnprintf(log->last_error, sizeof(log->last_error), fmt, arg);
        /* Copied rather than formatted again, because vsnprintf has already consumed the va_list.
           Later errors overwrite last_error but leave this one, so the first reason stays
           readable. */
        if (!log->errors)
            memcpy(log->first_error, log->last_error, sizeof(log->first_error));
        log->errors++;
    }
}

/* An error logged since the mark, whose text holds want. */
static int logged(log_t *log, int errors_before, const char *want)
{
    /* The count is compared first because last_error keeps its text: without that, a message from
       an earlier step could pass for the one expected now. Callers take the mark from log.errors
       just before the call they test. */
    return log->errors > errors_before && strstr(log->last_error, want) != NULL;
}

/* ---- records, pictures, runs ------------------------------------------------ */

static void base_param(ovra_param_t *p, const char *preset, log_t *log)
{
    /* The preset comes first because it resets the whole record; any field set before it would be
       lost. For the same reason callers make their own changes after base_param returns. */
    ovra_param_apply_preset(p, preset, NULL);
    p->i_width = WIDTH;
    p->i_height = HEIGHT;
    p->i_fps_num = 25;
    p->i_fps_den = 1;
    /* A fixed single thread rather than 0, which would let the library choose. Cases that are
       about frame threads overwrite it afterwards. */
    p->i_threads = 1;
    p->i_log_level = OVRA_LOG_WARNING;
    p->p_log_callback = log_capture;
    p->p_log_data = log;
}

/* Frame n of a picture that moves, so every frame type has work to do. */
static void fill(ovra_picture_t *pic, int n)
{
    /* The picture depends on n alone, so two runs fed the same numbers get the same input, which
       the byte comparison in two_threads needs. Luma wraps at 256: at x = 0, y = 0 frame 0 gives 0
       and frame 1 gives 3 * 5 + 1 * 3 = 18. */
    int x, y;
    for (y = 0; y < HEIGHT; y++)
        for (x = 0; x < WIDTH; x++)
            pic->img.plane[0][y * pic->img.i_stride[0] + x] =
                (uint8_t)(((x + 3 * n) * 5 + ((y + n) ^ x) * 3) & 0xff);
    /* The chroma planes have half the width and height. Their values stay in narrow bands, 128 to
       159 in plane 1 and 100 to 163 in plane 2, and drift with n. */
    for (y = 0; y < HEIGHT / 2; y++)
        for (x = 0; x < WIDTH / 2; x++)
        {
            pic->img.plane[1][y * pic->img.i_stride[1] + x] = (uint8_t)(128 + ((x + n) & 31));
            pic->img.plane[2][y * pic->img.i_stride[2] + x] = (uint8_t)(100 + ((y + 2 * n) & 63));
        }
}

/* One encoder's run: what came out of it. */
typedef struct
{
    ovra_encoder_t *h;
    ovra_picture_t pic;
    FILE *stream;           /* or none */
    uint8_t *bytes;         /* or none: the stream kept in memory */
    /* A capacity above 0 is what switches the copy in memory on. run_open leaves it at 0; a caller
       that wants the bytes sets it after opening. */
    size_t size, capacity;
    char dump[1024];        /* the dump's name, which the encoder keeps pointing at */
    int frames_in, frames_out;
    /* Kept in the order the encoder hands frames out, which with B-frames is not display order.
       Only the first 64 frames are recorded, while frames_out goes on counting. */
    int64_t pts[64], dts[64];
    double hrd[64][4];      /* the HRD times of the pictures out */
} run_t;

/* Opens the encoder and, when name is given, the stream and dump files under out_dir. Returns 0 or
   a negative value, and after either the caller must call run_close: if the picture's allocation
   fails, the encoder is already open. The run_t must stay where it is until then, since the
   encoder is given a pointer to its dump name. */
static int run_open(run_t *r, ovra_param_t *p, const char *name)
{
    char path[1024];
    /* Cleared before anything can fail, so that run_close finds null pointers for whatever was not
       reached and frames_out reads 0 after a failed open. */
    memset(r, 0, sizeof(*r));
    if (name)
    {
        snprintf(r->dump, sizeof(r->dump), "%s/%s.yuv", out_dir, name);
        p->psz_dump_yuv = r->dump;
    }
    r->h = ovra_encoder_open(p);
    /* Taken out of the record again, so a record that is used for another open does not carry a
       pointer into this run. */
    p->psz_dump_yuv = NULL;
    if (!r->h)
        return -1;
    if (name)
    {
        snprintf(path, sizeof(path), "%s/%s.264", out_dir, name);
        r->stream = fopen(path, "wb");
    }
    return ovra_picture_alloc(&r->pic, OVRA_CSP_I420, WIDTH, HEIGHT);
}

/* Collects one finished frame. It must run before the next call on the encoder, because the units
   belong to the encoder and last only until then; the bytes are therefore written or copied here. */
static void run_output(run_t *r, int size, const ovra_nal_t *nal, int n, const ovra_picture_t *out)
{
    int i;
    /* With 0 no frame is finished yet and with a negative value the call failed; in both cases
       nal, n and out describe nothing and are left unread. */
    if (size <= 0)
        return;
    if (r->frames_out < 64)
    {
        r->pts[r->frames_out] = out->i_pts;
        r->dts[r->frames_out] = out->i_dts;
        memcpy(r->hrd[r->frames_out], out->hrd_timing, sizeof(r->hrd[0]));
    }
    r->frames_out++;
    for (i = 0; i < n; i++)
    {
        if (r->stream)
            fwrite(nal[i].p_payload, 1, (size_t)nal[i].i_payload, r->stream);
        if (r->bytes || r->capacity)
        {
            if (r->size + (size_t)nal[i].i_payload > r->capacity)
            {
                /* Grows to twice what is needed now, so that most units fit without another move.
                   From capacity 1, a first unit of 30 bytes gives 60; a second of 40 needs 70 and
                   gives 140. */
                r->capacity = 2 * (r->size + (size_t)nal[i].i_payload);
                r->bytes = (uint8_t *)realloc(r->bytes, r->capacity);
            }
            memcpy(r->bytes + r->size, nal[i].p_payload, (size_t)nal[i].i_payload);
            r->size += (size_t)nal[i].i_payload;
        }
    }
}

/* Hands frame n in with the given pts; the encoder's return. */
static int run_picture(run_t *r, int n, int64_t pts)
{
    /* Refills the planes of the one picture on each call, which is possible because the encoder
       copies its input before returning. The other fields of r->pic, such as i_type and param, go
       in as the caller left them. A return of 0 means the picture was taken and is still delayed. */
    ovra_nal_t *nal;
    int i_nal;
    ovra_picture_t out;
    int size;
    fill(&r->pic, n);
    r->pic.i_pts = pts;
    size = ovra_encoder_encode(r->h, &nal, &i_nal, &r->pic, &out);
    if (size >= 0)
        r->frames_in++;
    run_output(r, size, nal, i_nal, &out);
    return size;
}

/* Drains as the header says: stops at 0 delayed frames or a failure. */
static int run_drain(run_t *r)
{
    /* Bounds the loop: if the delayed count does not reach 0 within 1000 calls, the drain ends
       with -1 and shows up as a failed check instead of a test that hangs. A call that returns 0
       is no reason to stop, since frames may still be in flight. */
    int guard = 0;
    while (ovra_encoder_delayed_frames(r->h) > 0)
    {
        ovra_nal_t *nal;
        int i_nal;
        ovra_picture_t out;
        int size = ovra_encoder_encode(r->h, &nal, &i_nal, NULL, &out);
        if (size < 0)
            return size;
        run_output(r, size, nal, i_nal, &out);
        if (++guard > 1000)
            return -1;
    }
    return 0;
}

/* Serves runs at any stage, including those whose open failed. The handle is tested because the
   library does not check for null, and so is the stream, as fclose takes no null; free does. A
   caller that wants to keep the bytes must take the pointer out of the run first. */
static void run_close(run_t *r)
{
    ovra_picture_clean(&r->pic);
    if (r->h)
        ovra_encoder_close(r->h);
    if (r->stream)
        fclose(r->stream);
    free(r->bytes);
    r->h = NULL;
    r->stream = NULL;
    r->bytes = NULL;
}

/* ---- open: the ranges ---------------------------------------------------- */

typedef struct
{
    const char *name;
    /* Runs after base_param, so it changes just the fields under test and the rest of the record
       stays valid. */
    void (*set)(ovra_param_t *p);
    const char *error;      /* the message open logs, or none: it opens */
    int (*kept)(const ovra_param_t *p); /* or none: what the open encoder holds */
} open_case_t;

/* Sets method and rate together, so that the rate is the setting in use. The cases below try 0, -5
   and 2000000000, which are refused, and 2000000, the last value accepted. */
static void abr(ovra_param_t *p, int kbit)
{
    p->rc.i_rc_method = OVRA_RC_ABR;
    p->rc.i_bitrate = kbit;
}
static void set_abr_0(ovra_param_t *p) { abr(p, 0); }
static void set_abr_neg(ovra_param_t *p) { abr(p, -5); }
static void set_abr_2e9(ovra_param_t *p) { abr(p, 2000000000); }
static void set_abr_top(ovra_param_t *p) { abr(p, 2000000); }
static void set_maxrate_2e9(ovra_param_t *p)
{
    /* A rate in range and a buffer size are set as well, so the peak rate is the one value left
       for open to refuse. */
    abr(p, 1000);
    p->rc.i_vbv_maxrate = 2000000000;
    p->rc.i_vbv_bufsize = 1000;
}
static void set_fps_0_1(ovra_param_t *p) { p->i_fps_num = 0; p->i_fps_den = 1; }
static void set_fps_25_0(ovra_param_t *p) { p->i_fps_num = 25; p->i_fps_den = 0; }
static void set_fps_neg(ovra_param_t *p) { p->i_fps_num = -25; p->i_fps_den = 1; }
static void set_fps_ntsc(ovra_param_t *p) { p->i_fps_num = 30000; p->i_fps_den = 1001; }
static void set_timebase_neg(ovra_param_t *p) { p->i_timebase_num = 1; p->i_timebase_den = -25; }
static void set_timebase_fine(ovra_param_t *p)
{
    /* Compression multiplies timestamps by 2 or 3, as the table in timestamps shows. Twice this
       denominator is already 4000000000, more than an int holds, so open must refuse the pair even
       though the timebase alone is valid. */
    p->b_dts_compress = 1;
    p->i_bframes = 3;
    p->i_timebase_num = 1;
    p->i_timebase_den = 2000000000;
}
static void set_wide(ovra_param_t *p) { p->i_width = 1048576; p->i_height = 16; }
/* 46342 * 46342 is 2147580964, just above INT_MAX, so a size check that multiplied in 32 bits
   would see a negative area and let it pass. */
static void set_huge(ovra_param_t *p) { p->i_width = 46342; p->i_height = 46342; }
/* 1055 macroblocks wide, the widest that opens here; the next case adds one macroblock, 16896, and
   must be refused. The pair pins the limit from both sides. */
static void set_widest(ovra_param_t *p) { p->i_width = 16880; p->i_height = 16; }
static void set_too_wide(ovra_param_t *p) { p->i_width = 16896; p->i_height = 16; }
/* NaN compares false with both ends of a range, so a check written as below the minimum or above
   the maximum would accept it. It needs a case of its own. */
static void set_crf_nan(ovra_param_t *p) { p->rc.f_crf = NAN; }
static void set_qcomp_nan(ovra_param_t *p) { p->rc.f_qcomp = NAN; }
static void set_keyint_max(ovra_param_t *p) { p->i_keyint = INT_MAX; }
static void set_keyint_top(ovra_param_t *p) { p->i_keyint = 100000000; }
static void set_direct_17(ovra_param_t *p) { p->analyse.i_direct = 17; }
static void set_b_adapt_5(ovra_param_t *p) { p->i_b_adapt = 5; }
/* the ratios become QP offsets through their logarithms */
static void set_ipratio_0(ovra_param_t *p) { p->rc.f_ip_ratio = 0; }
static void set_ipratio_neg(ovra_param_t *p) { p->rc.f_ip_ratio = -1.4f; }
static void set_pbratio_neg(ovra_param_t *p) { p->rc.f_pb_ratio = -1.3f; }
static void set_pbratio_inf(ovra_param_t *p) { p->rc.f_pb_ratio = INFINITY; }
/* Finite and above 0, so it is in range, yet its base-2 logarithm is about -100. The record must
   open and the frames must still encode with an offset that large. */
static void set_ipratio_tiny(ovra_param_t *p) { p->rc.f_ip_ratio = 1e-30f; }
/* a ratio below 1 puts the intra-refresh column above the frame's QP */
static void set_ipratio_refresh(ovra_param_t *p)
{
    p->rc.f_ip_ratio = 0.5f;
    p->rc.i_rc_method = OVRA_RC_CQP;
    /* One step below H.264's highest QP of 51. On that scale halving the step size is worth 6 QP,
       so the raised column would land at about 56 unless the encoder limits it. */
    p->rc.i_qp_constant = 50;
    p->b_intra_refresh = 1;
    p->analyse.b_psy = 0;
}
/* steps and blurs the encoder clips to what its arithmetic holds */
static void set_qpstep_max(ovra_param_t *p) { p->rc.i_qp_step = INT_MAX; }
/* Readers like this one are given the record fetched back from the open encoder. They prove that
   the value was clipped to the end of its range, not merely tolerated. */
static int qpstep_51(const ovra_param_t *p) { return p->rc.i_qp_step == 51; }
static void set_qpstep_min(ovra_param_t *p) { p->rc.i_qp_step = INT_MIN; }
static int qpstep_0(const ovra_param_t *p) { return p->rc.i_qp_step == 0; }
static void set_qblur_huge(ovra_param_t *p) { p->rc.f_qblur = 1e9f; }
static int qblur_100(const ovra_param_t *p) { return p->rc.f_qblur == 100; }
static void set_merange_max(ovra_param_t *p)
{
    p->analyse.i_me = OVRA_ME_UMH;
    p->analyse.i_me_range = INT_MAX;
}
static int merange_65536(const ovra_param_t *p) { return p->analyse.i_me_range == 65536; }
static void set_mvrange_max(ovra_param_t *p) { p->analyse.i_mv_range = INT_MAX; }
/* codes of the video usability information the stream cannot carry, and
 * those it carries as undefined */
static void set_videoformat_neg(ovra_param_t *p) { p->vui.i_videoformat = -1; }
static void set_colorprim_neg(ovra_param_t *p) { p->vui.i_colorprim = -1; }
static void set_transfer_neg(ovra_param_t *p) { p->vui.i_transfer = -2; }
static void set_colormatrix_neg(ovra_param_t *p) { p->vui.i_colormatrix = INT_MIN; }
static void set_overscan_3(ovra_param_t *p) { p->vui.i_overscan = 3; }
static void set_chromaloc_6(ovra_param_t *p) { p->vui.i_chromaloc = 6; }
static void set_chromaloc_neg(ovra_param_t *p) { p->vui.i_chromaloc = -1; }
static void set_vui_undef(ovra_param_t *p)
{
    /* Each code lies above the last one its table names: 7 over 5, 200 over 9, 12 over 11 and 10
       over 9. All four must be accepted, in contrast to the negative codes above. */
    p->vui.i_videoformat = 7;
    p->vui.i_colorprim = 200;
    p->vui.i_transfer = 12;
    p->vui.i_colormatrix = 10;
}
/* zones: a bitrate factor leaves a QP only when finite and above 0, a
 * caller's forced QP lies in the QP range, and the options of a zone are
 * those reconfiguration takes */
static void set_zone_text_inf(ovra_param_t *p) { p->rc.psz_zones = (char *)"0,10,b=inf"; }
/* Two zones separated by a slash, with the bad factor in the second, so the check has to reach
   past the first zone. */
static void set_zone_text_nan(ovra_param_t *p) { p->rc.psz_zones = (char *)"0,2/3,10,b=nan"; }
static void set_zone_text_ipratio(ovra_param_t *p) { p->rc.psz_zones = (char *)"0,2/3,10,ipratio=0"; }
/* A rate factor below 1 means lossless coding, which can be set up at open only. A zone's options
   take effect during the run, so open must refuse this one in advance. */
static void set_zone_text_crf(ovra_param_t *p) { p->rc.psz_zones = (char *)"3,10,b=2,crf=0.5"; }
/* At file scope because the record only points at it: open reads the zone after the setter has
   returned, and open_ranges opens the same record twice. Each zone case overwrites it. */
static ovra_zone_t zone;
/* The cases vary one of the two values and keep the other harmless: factor 1, which means none,
   beside a forced QP, and QP 0 with b_force_qp clear beside a factor. The message then has a
   single possible cause. */
static void set_zone(ovra_param_t *p, int b_force_qp, int qp, float factor)
{
    zone.i_start = 0;
    zone.i_end = 10;
    zone.b_force_qp = b_force_qp;
    zone.i_qp = qp;
    zone.f_bitrate_factor = factor;
    zone.p_param = NULL;
    p->rc.zones = &zone;
    p->rc.i_zones = 1;
}
static void set_zone_inf(ovra_param_t *p) { set_zone(p, 0, 0, INFINITY); }
static void set_zone_qp_52(ovra_param_t *p) { set_zone(p, 1, 52, 1); }
static void set_zone_qp_neg(ovra_param_t *p) { set_zone(p, 1, INT_MIN, 1); }
static void set_zone_qp_51(ovra_param_t *p) { set_zone(p, 1, 51, 1); }
static void set_zone_tiny(ovra_param_t *p) { set_zone(p, 0, 0, 1e-30f); }

/* The texts are searched for inside the message, so they may stop early. Ratios appear as the
   nearest float printed to ten digits: -1.4f reads -1.399999976. A row with a null text must open,
   and one at the normal size must also encode four frames. */
static const open_case_t open_cases[] = {
    { "abr bitrate 0", set_abr_0, "bitrate 0 is out of range: it takes 1 or more (kbit/s)", NULL },
    { "abr bitrate below 0", set_abr_neg, "bitrate -5 is out of range: it takes 1 or more (kbit/s)", NULL },
    { "abr bitrate 2e9", set_abr_2e9, "bitrate 2000000000 is out of range: it takes at most 2000000 (kbit/s)", NULL },
    { "abr bitrate at the top", set_abr_top, NULL, NULL },
    { "vbv maxrate 2e9", set_maxrate_2e9, "vbv-maxrate 2000000000 is out of range", NULL },
    { "fps 0/1", set_fps_0_1, "invalid frame rate 0/1", NULL },
    { "fps 25/0", set_fps_25_0, "invalid frame rate 25/0", NULL },
    { "fps -25/1", set_fps_neg, "invalid frame rate -25/1", NULL },
    { "fps 30000/1001", set_fps_ntsc, NULL, NULL },
    { "timebase 1/-25", set_timebase_neg, "invalid timebase 1/-25", NULL },
    { "timebase too fine for dts compression", set_timebase_fine, "too fine for DTS compression", NULL },
    { "1048576x16", set_wide, "picture too large (1048576x16)", NULL },
    { "46342x46342", set_huge, "picture too large (46342x46342)", NULL },
    { "16896x16", set_too_wide, "picture too large (16896x16)", NULL },
    { "16880x16", set_widest, NULL, NULL },
    { "crf nan", set_crf_nan, "crf nan is out of range: it takes 0 to 51", NULL },
    { "qcomp nan", set_qcomp_nan, "qcomp nan is out of range", NULL },
    { "keyint INT_MAX", set_keyint_max, "keyint 2147483647 is out of range: it takes at most 100000000", NULL },
    { "keyint at the top", set_keyint_top, NULL, NULL },
    { "direct 17", set_direct_17, "direct 17 is out of range", NULL },
    { "b-adapt 5", set_b_adapt_5, "b-adapt 5 is out of range", NULL },
    { "ipratio 0", set_ipratio_0, "ipratio 0 is out of range: it takes a finite number above 0", NULL },
    { "ipratio below 0", set_ipratio_neg, "ipratio -1.399999976 is out of range", NULL },
    { "pbratio below 0", set_pbratio_neg, "pbratio -1.299999952 is out of range", NULL },
    { "pbratio inf", set_pbratio_inf, "pbratio inf is out of range: it takes a finite number above 0", NULL },
    { "ipratio 1e-30", set_ipratio_tiny, NULL, NULL },
    { "ipratio 0.5 with intra refresh at qp 50", set_ipratio_refresh, NULL, NULL },
    { "qpstep INT_MAX", set_qpstep_max, NULL, qpstep_51 },
    { "qpstep INT_MIN", set_qpstep_min, NULL, qpstep_0 },
    { "qblur 1e9", set_qblur_huge, NULL, qblur_100 },
    { "merange INT_MAX", set_merange_max, NULL, merange_65536 },
    { "mvrange INT_MAX", set_mvrange_max, NULL, NULL },
    { "videoformat -1", set_videoformat_neg, "videoformat -1 is out of range: it takes 0 or more (above 5: undef)", NULL },
    { "colorprim -1", set_colorprim_neg, "colorprim -1 is out of range: it takes 0 or more (above 9: undef)", NULL },
    { "transfer -2", set_transfer_neg, "transfer -2 is out of range: it takes 0 or more (above 11: undef)", NULL },
    { "colormatrix INT_MIN", set_colormatrix_neg, "colormatrix -2147483648 is out of range", NULL },
    { "overscan 3", set_overscan_3, "overscan 3 is out of range: it takes 0 (undef) to 2 (crop)", NULL },
    { "chromaloc 6", set_chromaloc_6, "chromaloc 6 is out of range: it takes 0 to 5", NULL },
    { "chromaloc -1", set_chromaloc_neg, "chromaloc -1 is out of range: it takes 0 to 5", NULL },
    { "video usability codes above their tables", set_vui_undef, NULL, NULL },
    { "zone text, factor inf", set_zone_text_inf, "invalid zone: bitrate_factor=inf", NULL },
    { "zone text, factor nan", set_zone_text_nan, "invalid zone: bitrate_factor=nan", NULL },
    { "zone text, ipratio 0", set_zone_text_ipratio, "ipratio 0 is out of range", NULL },
    { "zone text, crf 0.5", set_zone_text_crf, "crf 0.5 cannot be set while encoding", NULL },
    { "zone, factor inf", set_zone_inf, "invalid zone: bitrate_factor=inf", NULL },
    { "zone, qp 52", set_zone_qp_52, "invalid zone: qp=52 (it takes 0 to 51)", NULL },
    { "zone, qp INT_MIN", set_zone_qp_neg, "invalid zone: qp=-2147483648", NULL },
    { "zone, qp 51", set_zone_qp_51, NULL, NULL },
    { "zone, factor 1e-30", set_zone_tiny, NULL, NULL },
};

static void open_ranges(void)
{
    size_t i;
    for (i = 0; i < sizeof(open_cases) / sizeof(open_cases[0]); i++)
    {
        const open_case_t *c = &open_cases[i];
        log_t log = { "", 0, "" };
        ovra_param_t p;
        ovra_encoder_t *h;
        /* Record and log are built afresh for each row, so neither settings nor errors pass from
           one case to the next. */
        base_param(&p, "veryfast", &log);
        c->set(&p);
        h = ovra_encoder_open(&p);
        /* Either message may hold the reason. Where a more general error follows the specific one,
           last_error has only the summary and first_error is the one that matches. */
        if (c->error)
            CHECK(!h && (logged(&log, 0, c->error) || strstr(log.first_error, c->error)),
                  "open %s: handle %p, message \"%s\"", c->name, (void *)h, log.first_error);
        else
            CHECK(h && !log.errors, "open %s: no handle (\"%s\")", c->name, log.last_error);
        if (h && c->kept)
        {
            ovra_param_t q;
            ovra_encoder_parameters(h, &q);
            CHECK(c->kept(&q), "open %s: the encoder holds another value", c->name);
        }
        if (!h)
            continue;
        ovra_encoder_close(h);
        /* run_open allocates a WIDTH x HEIGHT picture and fill writes no more than that, so an
           encoder opened for any other size would read past the planes. Such cases end with the
           open. */
        if (p.i_width == WIDTH && p.i_height == HEIGHT)
        {
            /* what opens encodes (the sizes of the size cases aside) */
            run_t r;
            int n;
            /* Opens the same record a second time, which works because open takes a copy. If this
               open failed, frames_out would be 0 and the check below would report it. */
            if (run_open(&r, &p, NULL) == 0)
            {
                for (n = 0; n < 4; n++)
                    run_picture(&r, n, n);
                run_drain(&r);
            }
            CHECK(r.frames_out == 4 && !log.errors, "open %s: %d frames of 4 out (\"%s\")", c->name, r.frames_out,
                  log.last_error);
            run_close(&r);
        }
    }

    /* numbers that do not fit their option are bad values, not others */
    {
        ovra_param_t p;
        ovra_param_default(&p);
        /* The parser judges only whether the text is a number that fits the option's type. INT_MAX
           and inf therefore parse with 0 although the encoder may clip or refuse them later, while
           99999999999999 and NaN do not. */
        CHECK(ovra_param_parse(&p, "bframes", "99999999999999") == OVRA_PARAM_BAD_VALUE, "bframes 99999999999999");
        CHECK(ovra_param_parse(&p, "keyint", "-3000000000") == OVRA_PARAM_BAD_VALUE, "keyint -3000000000");
        CHECK(ovra_param_parse(&p, "crf", "nan") == OVRA_PARAM_BAD_VALUE, "crf nan");
        CHECK(ovra_param_parse(&p, "qcomp", "nan") == OVRA_PARAM_BAD_VALUE, "qcomp nan");
        CHECK(ovra_param_parse(&p, "bframes", "2147483647") == 0, "bframes 2147483647 is a number");
        CHECK(ovra_param_parse(&p, "crf", "inf") == 0, "crf inf is a number");
    }
    /* every range open refuses outside it, open refuses with the words the
     * program's check gives for the same text */
    {
        const ovra_param_range_t *row;
        int i, side, rows = 0;
        /* Tries one value below and one above each range that open enforces: side 0 takes f_min -
           1 and side 1 takes f_max + 1, so a range of 0 to 3 is tried with -1 and 4. */
        for (i = 0; (row = ovra_param_range(i)); i++)
            for (side = 0; side < 2 && row->b_open; side++)
            {
                log_t log = { "", 0, "" };
                ovra_param_t p;
                ovra_encoder_t *h;
                char text[32], want[200];
                const char *takes;
                int parsed;
                snprintf(text, sizeof(text), "%.0f", side ? row->f_max + 1 : row->f_min - 1);
                /* At a top as large as a float's, adding 1 is lost in rounding and the text would
                   name a value inside the range. Infinity is the value above it that remains. */
                if (side && row->f_max + 1 == row->f_max)
                    strcpy(text, "inf"); /* above a float's top */
                base_param(&p, "veryfast", &log);
                takes = ovra_param_range_check(row->psz_name, text);
                parsed = ovra_param_parse(&p, row->psz_name, text);
                CHECK(takes && (parsed == 0 || parsed == OVRA_PARAM_BAD_VALUE), "%s %s", row->psz_name, text);
                /* Happens for instance where the value just past the end no longer fits 32 bits.
                   The record then holds nothing definite for the option, so there is nothing to
                   open. */
                if (parsed)
                    continue; /* the parser refuses it as well: the open cases set such records */
                /* Built to match the whole message, newline included, unlike the table of cases.
                   The same words must come from the range check and from open, so a difference in
                   either wording fails here. */
                snprintf(want, sizeof(want), "%s %s is out of range: it takes %s\n", row->psz_name, text,
                         takes ? takes : "?");
                h = ovra_encoder_open(&p);
                CHECK(!h && !strcmp(log.last_error, want), "open %s %s: \"%s\", not \"%s\"", row->psz_name, text,
                      log.last_error, want);
                if (h)
                    ovra_encoder_close(h);
                rows++;
            }
        /* Without a minimum, an empty table or one with no b_open rows would pass by testing
           nothing. Ends that the parser refused are not counted. */
        CHECK(rows >= 8, "only %d ends of ranges open refuses", rows);
    }
    /* the table's check reads numbers as the parser does */
    CHECK(ovra_param_range_check("crf", "-5") && !strcmp(ovra_param_range_check("crf", "-5"), "0 to 51"), "crf -5");
    /* Shows the two ranges of a row apart: 60 is above the 51 that the encoder uses, but still
       within what the option accepts. */
    CHECK(ovra_param_range_check("crf", "60") == NULL, "crf 60 is clipped, not refused");
    CHECK(ovra_param_range_check("threads", "auto") == NULL, "words are the parser's");
    /* Covers three things at once: the leading '=' is skipped, hexadecimal is read, and 2147483647
       lies above the top, so the separate words for too large a value are returned. */
    CHECK(ovra_param_range_check("bitrate", "=0x7fffffff") &&
              !strcmp(ovra_param_range_check("bitrate", "=0x7fffffff"), "at most 2000000 (kbit/s)"),
          "bitrate above the top");
    CHECK(ovra_param_range_check("no-such-option", "-1") == NULL, "no range");
}

/* ---- encode: pictures that are refused -------------------------------------- */

/* A run of 12 pictures with one misuse at frame 8: the call returns a
 * negative value with a message, the picture is not taken, and the run
 * goes on to give out every picture it took. */
static void refused_picture(const char *name, const char *preset, int threads, void (*spoil)(ovra_picture_t *),
                            const char *message)
{
    log_t log = { "", 0, "" };
    ovra_param_t p;
    run_t r;
    int n, delayed, size, errors;
    base_param(&p, preset, &log);
    p.i_threads = threads;
    if (run_open(&r, &p, name) < 0)
    {
        CHECK(0, "%s: open", name);
        run_close(&r);
        return;
    }
    for (n = 0; n < 12; n++)
    {
        if (n == 8)
        {
            /* Copies the record but not the samples, so the plane pointers are shared. Restoring
               it undoes what spoil changed; the planes themselves are filled again when
               run_picture sends the real frame 8. */
            ovra_picture_t keep = r.pic;
            delayed = ovra_encoder_delayed_frames(r.h);
            errors = log.errors;
            spoil(&r.pic);
            fill(&r.pic, 99);
            {
                /* Calls the encoder directly instead of through run_picture, so the altered
                   picture is not counted as taken and its result does not reach the stream. */
                ovra_nal_t *nal;
                int i_nal;
                ovra_picture_t out;
                size = ovra_encoder_encode(r.h, &nal, &i_nal, &r.pic, &out);
            }
            CHECK(size < 0 && logged(&log, errors, message), "%s: returned %d, message \"%s\"", name, size,
                  log.last_error);
            /* The delayed count must be the same as before the refusal. A picture that was queued
               despite the negative return would raise it, and would also bring the total at the
               end to 13. */
            CHECK(ovra_encoder_delayed_frames(r.h) == delayed, "%s: the picture was taken", name);
            r.pic = keep;
        }
        CHECK(run_picture(&r, n, n) >= 0, "%s: frame %d after the refusal", name, n);
    }
    CHECK(run_drain(&r) == 0, "%s: drain", name);
    CHECK(r.frames_out == 12, "%s: %d frames out of 12", name, r.frames_out);
    run_close(&r);
}

/* One above OVRA_TYPE_B, the first value past the accepted types; type_minus_1 is the one just
   below OVRA_TYPE_AUTO. */
static void type_6(ovra_picture_t *pic) { pic->i_type = 6; }
static void type_99(ovra_picture_t *pic) { pic->i_type = 99; }
static void type_minus_1(ovra_picture_t *pic) { pic->i_type = -1; }
static void csp_2(ovra_picture_t *pic) { pic->img.i_csp = 2; }

static void refused_pictures(void)
{
    refused_picture("type6", "medium", 1, type_6, "invalid picture type 6");
    refused_picture("type99", "veryfast", 3, type_99, "invalid picture type 99");
    refused_picture("type-1", "slow", 1, type_minus_1, "invalid picture type -1");
    /* with frames in flight on frame threads a refusal must not skip a context */
    refused_picture("csp", "ultrafast", 3, csp_2, "invalid CSP");
}

/* pts beyond the range, then timestamps near its end through close */
static void far_timestamps(void)
{
    log_t log = { "", 0, "" };
    ovra_param_t p;
    run_t r;
    /* The last accepted pts. Multiplied by 3 it is about 3.5e18, still below the 9.2e18 that
       int64_t holds, so compressed timestamps at the very end of the range can be represented. */
    const int64_t top = (int64_t)1 << 60;
    int n, errors;
    base_param(&p, "medium", &log);
    p.b_dts_compress = 1; /* timestamps times 3 */
    if (run_open(&r, &p, NULL) < 0)
    {
        CHECK(0, "far timestamps: open");
        run_close(&r);
        return;
    }
    errors = log.errors;
    CHECK(run_picture(&r, 0, INT64_MAX) < 0 && logged(&log, errors, "pts 9223372036854775807 is out of range"),
          "pts INT64_MAX: \"%s\"", log.last_error);
    CHECK(run_picture(&r, 0, -top - 1) < 0, "pts -2^60 - 1");
    /* Runs from 2^60 - 9 up to 2^60 itself, so the end of the range is included. Both refusals
       above must leave the encoder able to take these. */
    for (n = 0; n < 10; n++)
        CHECK(run_picture(&r, n, top - 9 + n) >= 0, "pts 2^60 - %d", 9 - n);
    CHECK(run_drain(&r) == 0 && r.frames_out == 10, "far timestamps: %d frames out", r.frames_out);
    /* The pts handed back carries the factor of 3, so the first picture out reads 3 * (2^60 - 9). */
    CHECK(r.frames_out > 0 && r.pts[0] == 3 * (top - 9), "far timestamps: first pts %lld", (long long)r.pts[0]);
    run_close(&r); /* its statistics add up the timestamps */
}

/* ---- durations beyond 32 bits ---------------------------------------------------- */

/* Timestamps far apart on a fine timebase give a frame more field periods
 * than 32 bits hold.  A gap of 2000 s at 1/1000000 goes through the first
 * pass's statistics into the second pass that reads them. */
static void long_gap_two_passes(void)
{
    char stats[1024], text[4096] = "";
    int pass, n;
    snprintf(stats, sizeof(stats), "%s/gap.log", out_dir);
    for (pass = 1; pass <= 2; pass++)
    {
        log_t log = { "", 0, "" };
        ovra_param_t p;
        run_t r;
        base_param(&p, "medium", &log);
        p.b_vfr_input = 1;
        p.i_timebase_num = 1;
        p.i_timebase_den = 1000000;
        abr(&p, 300);
        p.rc.b_stat_write = pass == 1;
        p.rc.b_stat_read = pass == 2;
        /* One file for both directions: the first pass writes what the second reads. The array
           lives outside the loop, so the name stays valid over both encoders. */
        p.rc.psz_stat_out = p.rc.psz_stat_in = stats;
        if (run_open(&r, &p, pass == 2 ? "gap" : NULL) < 0)
        {
            CHECK(0, "gap, pass %d: open (\"%s\")", pass, log.last_error);
            run_close(&r);
            return;
        }
        /* Frames are 40000 ticks apart, 0.04 s, until frame 12 jumps. Frame 11 then lasts 40000 +
           2000000000 ticks, and counted in fields, two per tick, that is the 4000080000 looked for
           below, more than a signed 32-bit count holds. */
        for (n = 0; n < 24; n++)
            run_picture(&r, n, n * 40000 + (n >= 12 ? 2000000000 : 0));
        CHECK(run_drain(&r) == 0 && r.frames_out == 24, "gap, pass %d: %d frames out", pass, r.frames_out);
        CHECK(!log.errors, "gap, pass %d: \"%s\"", pass, log.last_error);
        run_close(&r);
        /* Read only after run_close, because closing the encoder is what finishes the statistics
           file. If the file cannot be opened, text stays empty and the search below fails. */
        if (pass == 1)
        {
            FILE *f = fopen(stats, "rb");
            if (f)
            {
                text[fread(text, 1, sizeof(text) - 1, f)] = 0;
                fclose(f);
            }
            CHECK(strstr(text, " dur:4000080000 cpbdur:4000080000 ") != NULL, "gap: statistics \"%.200s\"", text);
        }
    }
}

/* On 1/2000000000 the HRD's counts pass 2^31 within 14 frames, and every
 * picture still leaves the buffer at its time on the caller's time line. */
static void fine_timebase_hrd(void)
{
    log_t log = { "", 0, "" };
    ovra_param_t p;
    run_t r;
    int n, k;
    base_param(&p, "medium", &log);
    p.b_vfr_input = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = 2000000000;
    p.i_scenecut = 0; /* one buffering period */
    abr(&p, 300);
    /* A NAL HRD describes a buffer and the rate that fills it, so both are set. The peak rate
       equals the bitrate and the buffer holds two seconds. */
    p.rc.i_vbv_maxrate = 300;
    p.rc.i_vbv_bufsize = 600;
    p.i_nal_hrd = OVRA_NAL_HRD_VBR;
    if (run_open(&r, &p, "hrd-fine") < 0)
    {
        CHECK(0, "fine HRD: open (\"%s\")", log.last_error);
        run_close(&r);
        return;
    }
    /* 80000000 ticks of 1/2000000000 s are 0.04 s. Counted in fields a frame is 160000000, and 14
       of them make 2240000000, above 2^31. */
    for (n = 0; n < 24; n++)
        run_picture(&r, n, (int64_t)n * 80000000);
    CHECK(run_drain(&r) == 0 && r.frames_out == 24, "fine HRD: %d frames out", r.frames_out);
    /* the first picture out has pts 0 */
    for (k = 0; k < r.frames_out; k++)
    {
        /* Compares two intervals, both measured from the first picture: the time between DPB
           outputs and the time between pts values. The constant start-up delay cancels out, and a
           count that wrapped at 32 bits would show as an error of a second or more. */
        const double late = r.hrd[k][3] - r.hrd[0][3] - r.pts[k] / 2e9;
        CHECK(r.pts[0] == 0 && fabs(late) < 1e-6, "fine HRD: pts %lld output at %.6f s, %.6f s after the first",
              (long long)r.pts[k], r.hrd[k][3], r.hrd[k][3] - r.hrd[0][3]);
        /* Entry 2 is the removal from the coded picture buffer and entry 3 the output. A picture
           cannot be shown before it has been taken out and decoded. */
        CHECK(r.hrd[k][3] >= r.hrd[k][2], "fine HRD: pts %lld output at %g, before its removal at %g",
              (long long)r.pts[k], r.hrd[k][3], r.hrd[k][2]);
    }
    CHECK(!log.errors, "fine HRD: \"%s\"", log.last_error);
    run_close(&r);
}

/* ---- flush ---------------------------------------------------------------------- */

static void flush_is_final(void)
{
    log_t log = { "", 0, "" };
    ovra_param_t p;
    run_t r;
    int n, errors, delayed;
    base_param(&p, "medium", &log);
    p.i_threads = 2;
    if (run_open(&r, &p, "flush") < 0)
    {
        CHECK(0, "flush: open");
        run_close(&r);
        return;
    }
    for (n = 0; n < 8; n++)
        run_picture(&r, n, n);
    {
        ovra_nal_t *nal;
        int i_nal;
        ovra_picture_t out;
        /* This call may already return a finished frame, so its output has to be collected like
           any other; otherwise the total of 8 at the end would come out short. */
        int size = ovra_encoder_encode(r.h, &nal, &i_nal, NULL, &out);
        CHECK(size >= 0, "flush: the first call without a picture");
        run_output(&r, size, nal, i_nal, &out);
    }
    /* Taken after the flush call, which may itself have lowered the count. The refused picture
       must leave it at this value. */
    delayed = ovra_encoder_delayed_frames(r.h);
    errors = log.errors;
    CHECK(run_picture(&r, 8, 8) < 0 && logged(&log, errors, "flushing is final"), "flush: a picture after it (\"%s\")",
          log.last_error);
    CHECK(ovra_encoder_delayed_frames(r.h) == delayed, "flush: the picture was taken");
    CHECK(run_drain(&r) == 0, "flush: the drain loop ends");
    CHECK(r.frames_out == 8, "flush: %d frames out of 8", r.frames_out);
    run_close(&r);
}

/* ---- reconfiguration ---------------------------------------------------------- */

typedef struct
{
    const char *name;
    void (*change)(ovra_param_t *q);
    const char *error;
} reconfig_case_t;

static void crf_0(ovra_param_t *q) { q->rc.f_crf = 0; }
static void crf_half(ovra_param_t *q) { q->rc.f_crf = 0.5f; }
static void crf_minus_10(ovra_param_t *q) { q->rc.f_crf = -10; }
static void crf_nan(ovra_param_t *q) { q->rc.f_crf = NAN; }
/* Clears the log callback in the caller's record too, yet the message is still expected in log:
   the encoder has to report through its own record. The size, 0x0 against 64x48, is the reason it
   must give. */
static void all_zero(ovra_param_t *q) { memset(q, 0, sizeof(*q)); }
static void new_size(ovra_param_t *q) { q->i_width += 16; }
static void direct_17(ovra_param_t *q) { q->analyse.i_direct = 17; }
static void interlaced(ovra_param_t *q) { q->b_interlaced = 1; }

static const reconfig_case_t reconfig_cases[] = {
    { "crf 0", crf_0, "below 1 it is lossless coding" },
    { "crf 0.5", crf_half, "below 1 it is lossless coding" },
    { "crf -10", crf_minus_10, "below 1 it is lossless coding" },
    { "crf nan", crf_nan, "crf nan is out of range" },
    { "all-zero record", all_zero, "the picture size cannot change" },
    { "new size", new_size, "the picture size cannot change while encoding (64x48 to 80x48)" },
    { "direct 17", direct_17, "direct 17 is out of range" },
    { "interlaced", interlaced, "interlaced coding cannot be switched on" },
};

/* Every change above is refused with the encoder unchanged, a good one is
 * taken, and the run goes on. */
static void reconfig_run(const char *name, const char *preset, const char *option, const char *value)
{
    log_t log = { "", 0, "" };
    ovra_param_t p, before, q, after;
    run_t r;
    size_t i;
    int n;
    base_param(&p, preset, &log);
    if (option)
        ovra_param_parse(&p, option, value);
    if (run_open(&r, &p, name) < 0)
    {
        CHECK(0, "%s: open", name);
        run_close(&r);
        return;
    }
    for (n = 0; n < 4; n++)
        run_picture(&r, n, n);
    for (i = 0; i < sizeof(reconfig_cases) / sizeof(reconfig_cases[0]); i++)
    {
        const reconfig_case_t *c = &reconfig_cases[i];
        int errors = log.errors, ret;
        /* The record is fetched before each change and again after the refusal. Comparing all of
           it also catches a field that was applied before the refusing check was reached. */
        ovra_encoder_parameters(r.h, &before);
        q = before;
        c->change(&q);
        ret = ovra_encoder_reconfig(r.h, &q);
        ovra_encoder_parameters(r.h, &after);
        CHECK(ret < 0 && logged(&log, errors, c->error), "%s, %s: returned %d, message \"%s\"", name, c->name, ret,
              log.last_error);
        CHECK(!memcmp(&before, &after, sizeof(before)), "%s, %s: the encoder changed", name, c->name);
        /* Encodes one picture after every refusal, so harm that the record does not show can
           surface in the run. With the 4 before the loop and the 8 cases, n is 12 when it ends. */
        run_picture(&r, n, n);
        n++;
    }
    ovra_encoder_parameters(r.h, &q);
    /* A value that is taken at once in the encoder's record, which the next fetch must show. It
       also proves that the refusals did not leave reconfiguration blocked. */
    q.rc.f_crf = 30;
    CHECK(ovra_encoder_reconfig(r.h, &q) == 0, "%s: crf 30 refused (\"%s\")", name, log.last_error);
    ovra_encoder_parameters(r.h, &after);
    CHECK(after.rc.f_crf == 30, "%s: crf %g after reconfiguring to 30", name, after.rc.f_crf);
    for (; n < 16; n++)
        CHECK(run_picture(&r, n, n) >= 0, "%s: frame %d", name, n);
    CHECK(run_drain(&r) == 0 && r.frames_out == 16, "%s: %d frames out of 16", name, r.frames_out);
    run_close(&r);
}

static void reconfigs(void)
{
    reconfig_run("reconfig-veryfast", "veryfast", NULL, NULL);
    reconfig_run("reconfig-medium", "medium", NULL, NULL);
    reconfig_run("reconfig-slow", "slow", NULL, NULL);
    /* These two variants take away the B-frames and the lookahead, so reconfiguration is also
       tried on encoders that hold back fewer frames than the presets do. */
    reconfig_run("reconfig-no-bframes", "medium", "bframes", "0");
    reconfig_run("reconfig-no-lookahead", "medium", "rc-lookahead", "0");
}

/* ---- a picture's own record --------------------------------------------------- */

static int records_freed;
static void record_free(void *p)
{
    records_freed++;
    free(p);
}

/* Makes a heap copy of the encoder's record, one per picture, since record_free frees it. The
   callback is set last because ovra_encoder_parameters overwrites the whole record. */
static ovra_param_t *record_of(ovra_encoder_t *h)
{
    ovra_param_t *q = (ovra_param_t *)malloc(sizeof(ovra_param_t));
    ovra_encoder_parameters(h, q);
    q->param_free = record_free;
    return q;
}

/* A record reconfiguration refuses is refused with the picture (the caller
 * keeps it); taken ones go to their param_free once coded. */
static void picture_records(void)
{
    log_t log = { "", 0, "" };
    ovra_param_t p, *bad, *good;
    run_t r;
    int n, errors;
    base_param(&p, "medium", &log);
    if (run_open(&r, &p, "records") < 0)
    {
        CHECK(0, "records: open");
        run_close(&r);
        return;
    }
    records_freed = 0;
    for (n = 0; n < 3; n++)
        run_picture(&r, n, n);
    bad = record_of(r.h);
    bad->i_height += 16;
    r.pic.param = bad;
    errors = log.errors;
    CHECK(run_picture(&r, n, n) < 0 && logged(&log, errors, "the picture size cannot change"),
          "records: a new size (\"%s\")", log.last_error);
    CHECK(records_freed == 0, "records: the refused record went to param_free");
    /* The refused record still belongs to this function, so it is freed directly. Going through
       record_free would count it and spoil the total checked at the end. */
    free(bad);
    good = record_of(r.h);
    good->rc.f_crf = 30;
    r.pic.param = good;
    CHECK(run_picture(&r, n, n) >= 0, "records: a good record");
    /* The encoder owns the good record from here on and frees it once the frame is coded. Leaving
       the pointer in place would hand the same record in again with every later picture. */
    r.pic.param = NULL;
    /* The refused picture and the good one both used n = 3, so counting goes on from 4 and 12
       pictures are taken in all. */
    for (n++; n < 12; n++)
        run_picture(&r, n, n);
    CHECK(run_drain(&r) == 0 && r.frames_out == 12, "records: %d frames out of 12", r.frames_out);
    CHECK(records_freed == 1, "records: %d records freed, not 1", records_freed);
    run_close(&r);
}

/* ---- decoding timestamps from any start ----------------------------------------- */

typedef struct
{
    const char *name;
    int64_t start, step;
} start_t;

typedef struct
{
    const char *name;
    int bframes, pyramid, compress;
    /* lag is how many frames the first dts may lie before the first pts, and multiplier is the
       factor that compression puts on every timestamp. They are expected results and are not
       passed to the encoder. */
    int lag, multiplier;    /* what the settings give */
} reorder_t;

static void timestamps(void)
{
    static const start_t starts[] = {
        { "from 0", 0, 1 },
        { "from 1000", 1000, 1 },
        { "from 123456 by 3600", 123456, 3600 },
        { "from -5000", -5000, 1 },
        { "from -2^40 by 1001", -((int64_t)1 << 40), 1001 },
    };
    static const reorder_t reorders[] = {
        { "b-frames", 2, OVRA_B_PYRAMID_NONE, 0, 1, 1 },
        { "pyramid", 3, OVRA_B_PYRAMID_NORMAL, 0, 2, 1 },
        { "compressed b-frames", 2, OVRA_B_PYRAMID_NONE, 1, 1, 2 },
        { "compressed pyramid", 3, OVRA_B_PYRAMID_NORMAL, 1, 2, 3 },
        { "no b-frames", 0, OVRA_B_PYRAMID_NONE, 0, 0, 1 },
    };
    size_t s, o;
    for (s = 0; s < sizeof(starts) / sizeof(starts[0]); s++)
        for (o = 0; o < sizeof(reorders) / sizeof(reorders[0]); o++)
        {
            const start_t *st = &starts[s];
            const reorder_t *ro = &reorders[o];
            log_t log = { "", 0, "" };
            ovra_param_t p;
            run_t r;
            int n, k, b_reordered = 0;
            const int64_t m = ro->multiplier;
            base_param(&p, "medium", &log);
            p.i_bframes = ro->bframes;
            p.i_b_adapt = OVRA_B_ADAPT_NONE; /* every run of B-frames as long as it may be */
            p.i_b_pyramid = ro->pyramid;
            p.b_dts_compress = ro->compress;
            if (run_open(&r, &p, NULL) < 0)
            {
                CHECK(0, "%s, %s: open", st->name, ro->name);
                run_close(&r);
                continue;
            }
            for (n = 0; n < 20; n++)
                run_picture(&r, n, st->start + n * st->step);
            run_drain(&r);
            CHECK(r.frames_out == 20, "%s, %s: %d frames out", st->name, ro->name, r.frames_out);
            /* Walks the frames in coding order. Each dts must not exceed its own pts, must not
               fall, and may rise by at most one frame step, so a jump from a start near 0 to the
               caller's time line would be caught. */
            for (k = 0; k < r.frames_out && k < 64; k++)
            {
                CHECK(r.dts[k] <= r.pts[k], "%s, %s: frame %d dts %lld after its pts %lld", st->name, ro->name, k,
                      (long long)r.dts[k], (long long)r.pts[k]);
                if (k > 0)
                {
                    CHECK(r.dts[k] >= r.dts[k - 1], "%s, %s: dts %lld after %lld", st->name, ro->name,
                          (long long)r.dts[k], (long long)r.dts[k - 1]);
                    CHECK(r.dts[k] - r.dts[k - 1] <= m * st->step, "%s, %s: dts jumps from %lld to %lld", st->name,
                          ro->name, (long long)r.dts[k - 1], (long long)r.dts[k]);
                    /* Notes whether any pts went down from one frame to the next. With B-frames
                       enabled this must happen, since without real reordering the timestamp checks
                       would be met too easily; with none enabled it must not. */
                    b_reordered |= r.pts[k] < r.pts[k - 1];
                }
            }
            /* the first dts lies on the caller's time line, at most the lag before it */
            CHECK(r.frames_out > 0 && r.dts[0] <= m * st->start && r.dts[0] >= m * st->start - ro->lag * m * st->step,
                  "%s, %s: first dts %lld for a first pts %lld", st->name, ro->name, (long long)r.dts[0],
                  (long long)(m * st->start));
            CHECK(b_reordered == (ro->bframes > 0), "%s, %s: frames %sreordered", st->name, ro->name,
                  b_reordered ? "" : "not ");
            CHECK(!log.errors, "%s, %s: \"%s\"", st->name, ro->name, log.last_error);
            run_close(&r);
        }
}

/* ---- two encoders on two threads -------------------------------------------------- */

typedef struct
{
    const char *preset;
    int qp;
    int frames;
    int threads;
    uint8_t *bytes;
    size_t size;
    int ok;
} solo_t;

/* Called directly and as a thread's start routine, so it keeps its log and run on its own stack
   and reports through the solo_t. The caller receives the bytes and must free them; after a failed
   open they stay null. */
static void *encode_alone(void *arg)
{
    solo_t *s = (solo_t *)arg;
    log_t log = { "", 0, "" };
    ovra_param_t p;
    run_t r;
    int n;
    char qp[16];
    base_param(&p, s->preset, &log);
    p.i_threads = s->threads;
    snprintf(qp, sizeof(qp), "%d", s->qp);
    ovra_param_parse(&p, "qp", qp);
    s->ok = 0;
    if (run_open(&r, &p, NULL) < 0)
    {
        run_close(&r);
        return NULL;
    }
    /* Set after run_open, which clears the run. The non-zero capacity starts the copying in
       run_output, and the one-byte block gives realloc something to grow. */
    r.capacity = 1;
    r.bytes = (uint8_t *)malloc(1);
    for (n = 0; n < s->frames; n++)
        run_picture(&r, n, n);
    s->ok = run_drain(&r) == 0 && r.frames_out == s->frames;
    s->bytes = r.bytes;
    s->size = r.size;
    /* Ownership has just passed to s, and run_close would otherwise free the block. */
    r.bytes = NULL;
    run_close(&r);
    return NULL;
}

/* Opens and closes short encoders with other QP ranges for as long as the
 * flag is clear: each open builds its cost tables while the others code. */
static volatile int churn_stop;
static void *churn(void *arg)
{
    int i;
    (void)arg;
    for (i = 0; i < 200 && !__atomic_load_n(&churn_stop, __ATOMIC_ACQUIRE); i++)
    {
        /* The QP cycles through 10 to 49: round 0 uses 10, round 39 uses 49 and round 40 starts
           again at 10. */
        solo_t s = { "veryfast", 10 + i % 40, 2, 1, NULL, 0, 0 };
        encode_alone(&s);
        free(s.bytes);
    }
    return NULL;
}

static void two_threads(void)
{
    solo_t alone[2] = { { "medium", 24, 24, 2, NULL, 0, 0 }, { "slow", 35, 24, 3, NULL, 0, 0 } };
    solo_t together[2];
    pthread_t t[3];
    int i;
    for (i = 0; i < 2; i++)
    {
        /* The reference runs finish one after the other before any thread starts, so nothing in
           this process can disturb them. */
        encode_alone(&alone[i]);
        together[i] = alone[i];
        /* The structure copy also brought over the reference's buffer. Clearing it keeps the two
           results apart, so that the second run is not compared with itself and no block is freed
           twice. The copied ok needs no reset, as encode_alone clears it. */
        together[i].bytes = NULL;
        together[i].size = 0;
    }
    churn_stop = 0;
    pthread_create(&t[2], NULL, churn, NULL);
    for (i = 0; i < 2; i++)
        pthread_create(&t[i], NULL, encode_alone, &together[i]);
    for (i = 0; i < 2; i++)
        pthread_join(t[i], NULL);
    /* Raised only after both encoders have been joined, so the opening and closing beside them is
       not cut short by this flag while they work. */
    __atomic_store_n(&churn_stop, 1, __ATOMIC_RELEASE);
    pthread_join(t[2], NULL);
    for (i = 0; i < 2; i++)
    {
        CHECK(alone[i].ok && together[i].ok, "encoder %d did not finish", i);
        CHECK(alone[i].size == together[i].size &&
                  (!alone[i].size || !memcmp(alone[i].bytes, together[i].bytes, alone[i].size)),
              "encoder %d: %zu bytes alone, %zu beside the other", i, alone[i].size, together[i].size);
        free(alone[i].bytes);
        free(together[i].bytes);
    }
}

/* ---- records still delayed at close ----------------------------------------------- */

static void delayed_records(void)
{
    log_t log = { "", 0, "" };
    ovra_param_t p;
    run_t r;
    int n, threads;
    /* Runs with 1 and then 3 threads, as a picture waiting at close may be held in different
       places when frame threads are in use. */
    for (threads = 1; threads <= 3; threads += 2)
    {
        base_param(&p, "medium", &log);
        p.i_threads = threads;
        if (run_open(&r, &p, NULL) < 0)
        {
            CHECK(0, "delayed: open");
            run_close(&r);
            return;
        }
        records_freed = 0;
        for (n = 0; n < 6; n++)
        {
            ovra_param_t *q = record_of(r.h);
            /* Cycles through 1, 2 and 3 reference frames, a field that reconfiguration takes, so
               successive records differ and are all acceptable. */
            q->i_frameref = 1 + n % 3;
            r.pic.param = q;
            /* Demands exactly 0, not merely success: if a frame came out here, its record could
               already have been freed and the counts of 6 below would not test the close. */
            CHECK(run_picture(&r, n, n) == 0, "delayed: picture %d came out at once", n);
        }
        r.pic.param = NULL;
        CHECK(ovra_encoder_delayed_frames(r.h) == 6, "delayed: %d frames delayed", ovra_encoder_delayed_frames(r.h));
        /* Closes without draining, on purpose, since that is the path under test. The count is
           read afterwards, when all six records must have been returned once. */
        run_close(&r);
        CHECK(records_freed == 6, "delayed, %d threads: %d of 6 records freed at close", threads, records_freed);
    }
}

int main(int argc, char **argv)
{
    /* Wrong usage and an unknown mode exit with 2, which keeps them apart from failed checks. */
    if (argc < 3)
    {
        fprintf(stderr, "usage: api_cases cases|threads|delayed DIR\n");
        return 2;
    }
    out_dir = argv[2];
    if (!strcmp(argv[1], "cases"))
    {
        open_ranges();
        refused_pictures();
        far_timestamps();
        long_gap_two_passes();
        fine_timebase_hrd();
        flush_is_final();
        reconfigs();
        picture_records();
        timestamps();
    }
    else if (!strcmp(argv[1], "threads"))
        two_threads();
    else if (!strcmp(argv[1], "delayed"))
        delayed_records();
    else
    {
        fprintf(stderr, "api_cases: unknown mode %s\n", argv[1]);
        return 2;
    }
    printf("%s: %d failed\n", argv[1], failures);
    /* Reduced to 0 or 1 because an exit status keeps only its low eight bits: 256 failures
       returned as they are would look like success. */
    return failures ? 1 : 0;
}
