/* param.cpp: parameter defaults, value-name lists, picture allocation and
 * the option parser. */
#include "common/param.h"

#include <ctype.h>
#include <errno.h>
#include <float.h>
#include <limits.h>
#include <math.h>
#include <strings.h>

/* ---- value-name lists --------------------------------------------------- */

const char * const ovra_direct_pred_names[] = { "none", "spatial", "temporal", "auto", 0 };
// Here and in the lists below, a word's position is the value stored in the parameter, and the
// null entry ends the search in ovra_param_parse_enum. Inserting or reordering words therefore
// changes what existing settings mean: "umh" is index 2 because "dia" and "hex" come before it.
const char * const ovra_motion_est_names[] = { "dia", "hex", "umh", "esa", "tesa", 0 };
const char * const ovra_b_pyramid_names[] = { "none", "strict", "normal", 0 };
const char * const ovra_overscan_names[] = { "undef", "show", "crop", 0 };
const char * const ovra_vidformat_names[] = { "component", "pal", "ntsc", "secam", "mac", "undef", 0 };
const char * const ovra_fullrange_names[] = { "off", "on", 0 };
// The empty words keep later names at their numeric positions, so "undef" stays at 2 and "bt470m"
// at 4. Removing a placeholder would shift the names after it.
const char * const ovra_colorprim_names[] = { "", "bt709", "undef", "", "bt470m", "bt470bg", "smpte170m",
                                              "smpte240m", "film", 0 };
const char * const ovra_transfer_names[] = { "", "bt709", "undef", "", "bt470m", "bt470bg", "smpte170m",
                                             "smpte240m", "linear", "log100", "log316", 0 };
const char * const ovra_colmatrix_names[] = { "GBR", "bt709", "undef", "", "fcc", "bt470bg", "smpte170m",
                                              "smpte240m", "YCgCo", 0 };
const char * const ovra_nal_hrd_names[] = { "none", "vbr", "cbr", 0 };

// Shared by the input and output defaults set in ovra_param_default. It has static storage, so a
// pointer to it must not be passed to a free function or written through.
const char ovra_stat_default_name[] = "ovra_2pass.log";

/* ---- defaults ----------------------------------------------------------- */

void ovra_param_default(ovra_param_t *param)
{
    // Clearing the whole structure first gives fields not assigned below a value of zero or null,
    // among them the deblock offsets, the slice limits, b_sliced_threads and the text pointers for
    // the cqm file, the yuv dump and the zones.
    memset(param, 0, sizeof(*param));

    param->cpu = ovra_cpu_detect();
    param->i_threads = 0;
    param->b_deterministic = 1;
    // The option parser stores this same -1 for "sync-lookahead=auto", just as the 0 in i_threads
    // is what "threads=auto" stores.
    param->i_sync_lookahead = -1;

    param->i_csp = OVRA_CSP_I420;
    param->i_level_idc = -1;
    param->i_nal_hrd = OVRA_NAL_HRD_NONE;

    param->vui.i_overscan = 0;
    // An index into ovra_vidformat_names, where 5 is "undef". The value 2 used for the three
    // colour fields below is likewise "undef" in each of their lists.
    param->vui.i_videoformat = 5;
    param->vui.b_fullrange = 0;
    param->vui.i_colorprim = 2;
    param->vui.i_transfer = 2;
    param->vui.i_colormatrix = 2;
    param->vui.i_chromaloc = 0;

    param->i_fps_num = 25;
    param->i_fps_den = 1;

    param->i_frameref = 3;
    param->i_keyint = 250;
    param->i_keyint_min = 0;
    param->i_scenecut = 40;
    param->b_intra_refresh = 0;
    param->i_bframes = 3;
    param->i_b_adapt = OVRA_B_ADAPT_FAST;
    param->i_b_bias = 0;
    param->i_b_pyramid = OVRA_B_PYRAMID_NORMAL;

    param->b_deblock = 1;
    param->b_cabac = 1;
    param->i_cabac_idc = 0;

    param->i_cqm_preset = OVRA_CQM_FLAT;
    // memset can fill these tables because their entries are single bytes. Each coefficient of the
    // six tables becomes 16, so they hold uniform values even before a custom list overwrites
    // them.
    memset(param->cqm_4iy, 16, sizeof(param->cqm_4iy));
    memset(param->cqm_4ic, 16, sizeof(param->cqm_4ic));
    memset(param->cqm_4py, 16, sizeof(param->cqm_4py));
    memset(param->cqm_4pc, 16, sizeof(param->cqm_4pc));
    memset(param->cqm_8iy, 16, sizeof(param->cqm_8iy));
    memset(param->cqm_8py, 16, sizeof(param->cqm_8py));

    param->p_log_callback = ovra_log_default;
    param->p_log_data = NULL;
    param->i_log_level = OVRA_LOG_INFO;

    param->analyse.intra = OVRA_ANALYSE_I4X4 | OVRA_ANALYSE_I8X8;
    param->analyse.inter = OVRA_ANALYSE_I4X4 | OVRA_ANALYSE_I8X8 | OVRA_ANALYSE_P8X8 | OVRA_ANALYSE_B8X8;
    param->analyse.b_8x8dct = 1;
    param->analyse.i_weightp = OVRA_WEIGHTP_SMART;
    param->analyse.b_weightb = 1;
    param->analyse.i_direct = OVRA_DIRECT_SPATIAL;
    param->analyse.i_chroma_qp_offset = 0;
    param->analyse.i_me = OVRA_ME_HEX;
    param->analyse.i_me_range = 16;
    param->analyse.i_mv_range = -1;
    param->analyse.i_mv_range_thread = -1;
    param->analyse.i_subme = 7;
    param->analyse.b_chroma_me = 1;
    param->analyse.b_mixed_refs = 1;
    param->analyse.i_trellis = 1;
    param->analyse.b_fast_pskip = 1;
    param->analyse.b_dct_decimate = 1;
    param->analyse.i_nr = 0;
    param->analyse.f_psy_rd = 1.0f;
    param->analyse.f_psy_trellis = 0.0f;
    param->analyse.b_psy = 1;
    param->analyse.i_deadzone[0] = 21;
    param->analyse.i_deadzone[1] = 11;
    param->analyse.b_psnr = 0;
    param->analyse.b_ssim = 0;

    param->rc.i_rc_method = OVRA_RC_CRF;
    param->rc.i_qp_constant = 23;
    param->rc.i_qp_min = 10;
    param->rc.i_qp_max = 51;
    param->rc.i_qp_step = 4;
    param->rc.i_bitrate = 0;
    param->rc.f_crf = 23.0f;
    param->rc.f_crf_max = 0.0f;
    param->rc.f_ratetol = 1.0f;
    param->rc.i_vbv_maxrate = 0;
    param->rc.i_vbv_bufsize = 0;
    param->rc.f_vbv_init = 0.9f;
    param->rc.f_ip_ratio = 1.4f;
    param->rc.f_pb_ratio = 1.3f;
    param->rc.i_aq_mode = OVRA_AQ_VARIANCE;
    param->rc.f_aq_strength = 1.0f;
    param->rc.b_mbtree = 1;
    param->rc.i_lookahead = 40;
    param->rc.b_stat_write = 0;
    // The cast only fits the constant default into a non-const field. An option replaces this
    // pointer with a heap copy, so code that releases the text has to tell the two cases apart.
    param->rc.psz_stat_out = const_cast<char *>(ovra_stat_default_name);
    param->rc.b_stat_read = 0;
    param->rc.psz_stat_in = const_cast<char *>(ovra_stat_default_name);
    param->rc.f_qcomp = 0.6f;
    param->rc.f_qblur = 0.5f;
    param->rc.f_cplxblur = 20.0f;

    param->b_aud = 0;
    param->b_repeat_headers = 1;
    param->b_annexb = 1;
    param->i_sps_id = 0;
    param->b_vfr_input = 1;
    param->b_dts_compress = 0;
    param->b_tff = 1;
    param->b_pic_struct = 0;
}

/* ---- pictures ----------------------------------------------------------- */

int ovra_picture_alloc(ovra_picture_t *pic, int i_csp, int i_width, int i_height)
{
    pic->img.i_csp = i_csp;
    pic->i_type = OVRA_TYPE_AUTO;
    pic->i_qpplus1 = 0;
    pic->img.i_plane = 3;

    /* One block holds the three planes; its size is computed in 64 bits and
     * must fit the allocator's signed 32-bit size. */
    int64_t i_luma = (int64_t)i_width * i_height;
    // The layout is one full-size luma plane plus two chroma planes of a quarter of its size. For
    // 1920x1080, luma is 2073600 bytes and the block is 3110400, with the chroma planes starting
    // at offsets 2073600 and 2592000.
    int64_t i_size = i_luma * 3 / 2;
    // A refused size returns before plane[0] is assigned, so the plane pointers still hold
    // whatever the caller had there. They must not be treated as an allocation after a -1 from
    // this path.
    if (i_width <= 0 || i_height <= 0 || i_size > INT_MAX)
    {
        ovra_log(NULL, OVRA_LOG_ERROR, "invalid picture size %dx%d\n", i_width, i_height);
        return -1;
    }
    pic->img.plane[0] = (uint8_t *)ovra_malloc((int)i_size);
    if (!pic->img.plane[0])
        return -1;
    pic->img.i_stride[0] = i_width;
    pic->param = NULL;
    pic->i_pic_struct = 0;
    // Both chroma pointers point into the block owned by plane[0] and must not be freed on their
    // own.
    pic->img.plane[1] = pic->img.plane[0] + i_luma;
    pic->img.plane[2] = pic->img.plane[1] + i_luma / 4;
    pic->img.i_stride[1] = i_width / 2;
    pic->img.i_stride[2] = i_width / 2;
    return 0;
}

// Releases the block through plane[0], which covers the three planes, then zeroes the structure so
// that no pointer into the freed block remains. The structure itself stays the caller's.
void ovra_picture_clean(ovra_picture_t *pic)
{
    ovra_free(pic->img.plane[0]);
    memset(pic, 0, sizeof(*pic));
}

/* ---- value readers ------------------------------------------------------ */

/* 1 for a true word, 0 for a false word, -1 for anything else. */
static int bool_word(const char *str)
{
    // The comparison is exact and case-sensitive, so "True" or "on" is neither true nor false and
    // yields -1. Callers use that third result to fall back to another reading of the text.
    if (!strcmp(str, "1") || !strcmp(str, "true") || !strcmp(str, "yes"))
        return 1;
    if (!strcmp(str, "0") || !strcmp(str, "false") || !strcmp(str, "no"))
        return 0;
    return -1;
}

// Sets *b_error on an unknown word but does not clear it on success, so the caller must start it
// at 0 and can let several reads accumulate into one flag. A bad word returns 0, the same result
// as false.
int ovra_param_parse_bool(const char *str, int *b_error)
{
    int b = bool_word(str);
    if (b < 0)
    {
        *b_error = 1;
        return 0;
    }
    return b;
}

static int saturate_int32(long long v)
{
    return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : (int)v;
}

// Base 0 lets the prefix choose the radix: "0x10" gives 16 and "010" gives 8. Empty text or
// trailing characters set *b_error, yet the value read so far is still returned, so "12ab" gives
// 12 with the error set. A number too large for int32 is clamped without an error.
int ovra_param_parse_int(const char *str, int *b_error)
{
    char *end;
    long long v = strtoll(str, &end, 0);
    if (end == str || *end != '\0')
        *b_error = 1;
    return saturate_int32(v);
}

// strtod also accepts words such as "inf" and "nan", which pass here without an error. Callers
// that cannot use them must check the result, as option_float does for NaN.
double ovra_param_parse_float(const char *str, int *b_error)
{
    char *end;
    double v = strtod(str, &end);
    if (end == str || *end != '\0')
        *b_error = 1;
    return v;
}

// Stores the index of the matching word in *dst and returns 0; the return value is a status, not
// the index. The match is case-sensitive, and *dst is left alone on a mismatch, which lets a
// caller try another format next.
int ovra_param_parse_enum(const char *str, const char * const *names, int *dst)
{
    /* The lists hold empty words for unnamed indices; an empty value would
     * pick one of those, so it matches nothing. */
    if (!str[0])
        return -1;
    for (int i = 0; names[i]; i++)
        if (!strcmp(str, names[i]))
        {
            *dst = i;
            return 0;
        }
    return -1;
}

/* Reads a decimal integer (leading white space and a sign allowed) into *v,
 * saturated to int32; returns the text after it, or none when no digit. */
static const char *scan_int(const char *str, int *v)
{
    char *end;
    // Base 10 is deliberate to the format here: "010" reads as ten, unlike in option_int, where
    // the leading zero selects octal.
    long long x = strtoll(str, &end, 10);
    if (end == str)
        return NULL;
    *v = saturate_int32(x);
    return end;
}

/* Two decimal integers separated by exactly the character sep; text after
 * the second is ignored.  Returns 1 when both were read. */
static int scan_int_pair(const char *str, char sep, int *a, int *b)
{
    // The numbers go into locals first, so the caller's variables change only when both were read.
    // That lets callers try one separator after another: "16/11" fails with ':' because the
    // character after 16 is '/', then succeeds with '/'.
    int x, y;
    const char *s = scan_int(str, &x);
    if (!s || *s != sep || !scan_int(s + 1, &y))
        return 0;
    *a = x;
    *b = y;
    return 1;
}

static const char *scan_float(const char *str, float *v)
{
    char *end;
    float x = strtof(str, &end);
    if (end == str)
        return NULL;
    *v = x;
    return end;
}

static int scan_float_pair(const char *str, char sep, float *a, float *b)
{
    // Follows the same all-or-nothing rule as scan_int_pair. A NaN counts as a number here, so the
    // caller has to test for it.
    float x, y;
    const char *s = scan_float(str, &x);
    if (!s || *s != sep || !scan_float(s + 1, &y))
        return 0;
    *a = x;
    *b = y;
    return 1;
}

// Reads n comma-separated coefficients, each from 1 to 255, and returns 0 once the nth is stored;
// text after it is ignored. Since the count is tested after the store, n must be at least 1.
// Entries are written as they are read, so a list that fails halfway leaves the earlier ones
// changed.
int ovra_param_parse_cqm(const char *str, uint8_t *cqm, int n)
{
    for (int i = 0;;)
    {
        int coef;
        const char *end = scan_int(str, &coef);
        if (!end || coef < 1 || coef > 255)
            return -1;
        cqm[i++] = (uint8_t)coef;
        if (i >= n)
            return 0;
        // Searching for the next comma skips whatever follows the number, such as spaces or a line
        // break. With n = 16, a list of 15 numbers finds no comma after the last one and fails.
        str = strchr(end, ',');
        if (!str)
            return -1;
        str++;
    }
}

/* Narrows a double to a float field; magnitudes beyond the float range
 * become infinities, as the hardware conversion gives them. */
static float to_float(double v)
{
    // C++ leaves the conversion of a double outside the float range undefined, hence the explicit
    // limits. NaN fails both comparisons and passes through the cast as NaN.
    if (v > FLT_MAX)
        return HUGE_VALF;
    if (v < -FLT_MAX)
        return -HUGE_VALF;
    return (float)v;
}

/* An option's integer: as ovra_param_parse_int reads it, but a number
 * beyond the int32 range is a bad value rather than its nearer end, so a
 * count that does not fit never stands in for another. */
static int option_int(const char *str, int *b_error)
{
    char *end;
    // strtoll sets errno on overflow but does not reset it on success, so a stale ERANGE from an
    // earlier call would otherwise reject a good number.
    errno = 0;
    long long v = strtoll(str, &end, 0);
    // For example, "4294967297" is an error here, while ovra_param_parse_int would return
    // 2147483647 for it.
    if (end == str || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
    {
        *b_error = 1;
        return 0;
    }
    return (int)v;
}

/* An option's floating-point number: NaN is no value of any setting. */
static float option_float(const char *str, int *b_error)
{
    // NaN is replaced by 0 and flagged, but infinity is accepted, whether written as "inf" or
    // reached by narrowing a value such as 1e300.
    double v = ovra_param_parse_float(str, b_error);
    if (isnan(v))
    {
        *b_error = 1;
        return 0;
    }
    return to_float(v);
}

/* Truncates a double to int; NaN and values beyond int32 are an error. */
static int to_int(double v, int *b_error)
{
    // The test is written as a negated range so that NaN, which fails every comparison, lands in
    // the error branch. The bounds are one beyond the int limits because the cast drops the
    // fraction: 2147483647.9 still becomes 2147483647.
    if (!(v > (double)INT_MIN - 1.0 && v < (double)INT_MAX + 1.0))
    {
        *b_error = 1;
        return 0;
    }
    return (int)v;
}

// The copy comes from strdup and belongs to whoever receives it; a failed allocation sets *b_error
// and returns null.
static char *dup_text(const char *str, int *b_error)
{
    char *s = strdup(str);
    if (!s)
        *b_error = 1;
    return s;
}

/* Sets *field to a fresh copy of str; on failure keeps the old text. */
static void set_text(char **field, const char *str, int *b_error)
{
    // The copy is made before the field is touched, so a failed allocation cannot leave a null in
    // place of the old text. The old pointer is not freed, and it may be the static default name,
    // for which freeing would be invalid.
    char *s = dup_text(str, b_error);
    if (s)
        *field = s;
}

static uint32_t default_cpu_detect(void) { return ovra_cpu_detect(); }
// Replaceable detection hook. Only the final check in parse_asm goes through it; "auto" and the
// true words call ovra_cpu_detect directly.
uint32_t (*ovra_param_cpu_detect_fn)(void) = default_cpu_detect;

/* The value of option asm: a flag word, "auto", a boolean word or a
 * comma-separated list of capability names. */
static void parse_asm(ovra_param_t *p, const char *value, int *b_error, int *b_missing_ok)
{
    // Digits are tested before the boolean words, so "0" and "1" are taken as flag words here, not
    // as false and true.
    if (isdigit((unsigned char)value[0]))
        p->cpu = (uint32_t)ovra_param_parse_int(value, b_error);
    else if (!strcmp(value, "auto"))
        p->cpu = ovra_cpu_detect();
    else if (bool_word(value) >= 0)
    {
        // A true word means the detected capabilities and a false word none, which is also how
        // "no-asm" clears the flags.
        p->cpu = bool_word(value) ? ovra_cpu_detect() : 0;
        *b_missing_ok = 1;
    }
    else
    {
        *b_missing_ok = 1;
        // A list replaces the detected set instead of adding to it: the flags start empty and each
        // recognised name is ORed in.
        p->cpu = 0;
        int b_any = 0;
        for (const char *tok = value; *tok;)
        {
            // The token length is measured without copying, and an empty token, as in "a,,b", is
            // skipped without an error.
            size_t len = strcspn(tok, ",");
            if (len)
            {
                int i;
                // An entry with zero flags ends the table. The lengths must be equal because
                // strncasecmp over len characters alone would let a short token match the start of
                // a longer name. strnlen bounds the read to the name array.
                for (i = 0; ovra_cpu_names[i].flags; i++)
                    if (strnlen(ovra_cpu_names[i].name, sizeof(ovra_cpu_names[i].name)) == len &&
                        !strncasecmp(tok, ovra_cpu_names[i].name, len))
                        break;
                // An unknown name flags an error but does not stop the loop, so the known names in
                // the list still take effect.
                if (ovra_cpu_names[i].flags)
                {
                    p->cpu |= ovra_cpu_names[i].flags;
                    b_any = 1;
                }
                else
                    *b_error = 1;
            }
            tok += len;
            if (*tok == ',')
                tok++;
        }
        // Catches a list with no usable name at all, such as "," or an empty value, which the loop
        // passes without setting an error.
        if (!b_any)
            *b_error = 1;
    }

    /* Setting the mode bit on a processor without the mode faults, so a
     * user-forced flag switches the calling thread only when it is real. */
    if ((p->cpu & OVRA_CPU_SSEMISALIGN) && (ovra_param_cpu_detect_fn() & OVRA_CPU_SSEMISALIGN))
        ovra_cpu_mask_misalign();
}

/* ---- the option parser -------------------------------------------------- */

int ovra_param_parse(ovra_param_t *p, const char *name, const char *value)
{
    /* Longer names match no option; a short copy suffices. */
    char name_buf[64];
    // b_error gathers failures from the readers, and b_missing_ok is set by options that may be
    // given without a value. Both are judged together after the option chain, so a branch need not
    // return early.
    int b_error = 0;
    int b_missing_ok = 0;

    if (!name)
        return OVRA_PARAM_BAD_NAME;
    // Recorded before the substitution below, since afterwards a missing value can't be told from
    // an explicit "true".
    int b_no_value = !value;
    if (!value)
        value = "true";
    // Lets a caller pass the text from the equals sign onwards, so "=5" reads as "5". A single
    // sign is dropped.
    if (value[0] == '=')
        value++;

    // The option chain spells names with hyphens, so "me_range" has to become "me-range" to match.
    // The loop runs to i <= len to copy the terminator too, which is why a length of 64 is already
    // too long.
    if (strchr(name, '_'))
    {
        size_t len = strlen(name);
        if (len >= sizeof(name_buf))
            return OVRA_PARAM_BAD_NAME;
        for (size_t i = 0; i <= len; i++)
            name_buf[i] = name[i] == '_' ? '-' : name[i];
        name = name_buf;
    }

    // Both "no-cabac" and "nocabac" become "cabac" with the boolean value inverted, so
    // "no-cabac=false" turns it on. The prefix is stripped before the lookup, so an option whose
    // own name began with "no" could not be reached.
    if (!strncmp(name, "no", 2))
    {
        name += name[2] == '-' ? 3 : 2;
        value = ovra_param_parse_bool(value, &b_error) ? "false" : "true";
    }

// These macros build one long else-if chain, started by the if (0) below, and rely on the local
// variables name, value, b_error and b_missing_ok. The first match wins.
#define OPT(STR) else if (!strcmp(name, STR))
#define OPT2(STR0, STR1) else if (!strcmp(name, STR0) || !strcmp(name, STR1))
// The do/while wrapper makes the two statements one, so the macro can stand without braces between
// the else-if branches. The same holds for the other multi-statement macros.
#define BOOL(dst) \
    do { (dst) = ovra_param_parse_bool(value, &b_error); b_missing_ok = 1; } while (0)
#define NOT_BOOL(dst) \
    do { (dst) = !ovra_param_parse_bool(value, &b_error); b_missing_ok = 1; } while (0)
// The destination is assigned even when the text is bad, in which case it becomes 0 and b_error is
// set; FLOAT behaves likewise. ENUM instead leaves its field unchanged on a mismatch.
#define INT(dst) ((dst) = option_int(value, &b_error))
#define FLOAT(dst) ((dst) = option_float(value, &b_error))
#define ENUM(dst, names) \
    do { if (ovra_param_parse_enum(value, names, &(dst)) < 0) b_error = 1; } while (0)
#define CQM(dst, n) \
    do { if (ovra_param_parse_cqm(value, dst, n) < 0) b_error = 1; } while (0)

    if (0)
        ;
    OPT("asm")
        parse_asm(p, value, &b_error, &b_missing_ok);
    OPT("threads")
    {
        if (!strcmp(value, "auto"))
            p->i_threads = 0;
        else
            INT(p->i_threads);
    }
    OPT("sliced-threads")
        BOOL(p->b_sliced_threads);
    OPT("sync-lookahead")
    {
        if (!strcmp(value, "auto"))
            p->i_sync_lookahead = -1;
        else
            INT(p->i_sync_lookahead);
    }
    // "non-deterministic" arrives here as "n-deterministic", because the "no" prefix was already
    // stripped and the value inverted.
    OPT2("deterministic", "n-deterministic")
        BOOL(p->b_deterministic);
    OPT2("level", "level-idc")
    {
        // A level may be written as a decimal or as its tenfold integer. "4.1" is below 6, so 4.1
        // * 10 + .5 is about 41.5 and truncates to 41; "41" is read directly as an integer. The
        // added half keeps an inexact product from truncating to 40.
        double f = ovra_param_parse_float(value, &b_error);
        if (f >= 6)
            INT(p->i_level_idc);
        else
        {
            // A separate flag lets an unrepresentable result, NaN included, skip the store and
            // keep the old level.
            int b_range = 0;
            int i_level = to_int(f * 10 + .5, &b_range);
            if (b_range)
                b_error = 1;
            else
                p->i_level_idc = i_level;
        }
    }
    OPT("sar")
    {
        int w, h;
        if (scan_int_pair(value, ':', &w, &h) || scan_int_pair(value, '/', &w, &h))
        {
            p->vui.i_sar_width = w;
            p->vui.i_sar_height = h;
        }
        else
            b_error = 1;
    }
    OPT("overscan")
        ENUM(p->vui.i_overscan, ovra_overscan_names);
    OPT("videoformat")
        ENUM(p->vui.i_videoformat, ovra_vidformat_names);
    // Despite being a flag, this takes the words "off" and "on", not the boolean words.
    OPT("fullrange")
        ENUM(p->vui.b_fullrange, ovra_fullrange_names);
    OPT("colorprim")
        ENUM(p->vui.i_colorprim, ovra_colorprim_names);
    OPT("transfer")
        ENUM(p->vui.i_transfer, ovra_transfer_names);
    OPT("colormatrix")
        ENUM(p->vui.i_colormatrix, ovra_colmatrix_names);
    OPT("chromaloc")
    {
        int b_unused = 0;
        p->vui.i_chromaloc = ovra_param_parse_int(value, &b_unused);
        b_error |= p->vui.i_chromaloc < 0 || p->vui.i_chromaloc > 5;
    }
    OPT("fps")
    {
        /* The rate becomes a divisor downstream: a non-positive one is
         * refused and leaves the rate as it was. */
        int num, den;
        if (scan_int_pair(value, '/', &num, &den))
        {
            if (num > 0 && den > 0)
            {
                p->i_fps_num = num;
                p->i_fps_den = den;
            }
            else
                b_error = 1;
        }
        else
        {
            // A plain rate becomes a fraction over 1000: "29.97" gives 29970/1000, whereas
            // "30000/1001" is kept exactly by the pair form above.
            float fps = to_float(ovra_param_parse_float(value, &b_error));
            double v = (double)(fps * 1000.0f) + .5;
            // The rounded numerator must be at least 1 and fit an int. "0.0004" gives about 0.9
            // and is refused, as are NaN and infinity.
            if (v >= 1.0 && v < (double)INT_MAX + 1.0)
            {
                p->i_fps_num = (int)v;
                p->i_fps_den = 1000;
            }
            else
                b_error = 1;
        }
    }
    OPT2("ref", "frameref")
        INT(p->i_frameref);
    OPT("keyint")
    {
        INT(p->i_keyint);
        // Keeps the minimum interval from exceeding the maximum, with the option given last
        // winning. From the default 250, "min-keyint=300" raises keyint to 300, and a later
        // "keyint=100" lowers both to 100.
        if (p->i_keyint_min > p->i_keyint)
            p->i_keyint_min = p->i_keyint;
    }
    OPT2("min-keyint", "keyint-min")
    {
        INT(p->i_keyint_min);
        if (p->i_keyint < p->i_keyint_min)
            p->i_keyint = p->i_keyint_min;
    }
    OPT("scenecut")
    {
        b_missing_ok = 1;
        // False words are handled apart so that "no-scenecut" works; other text must be an
        // integer, so the word "true" is an error.
        if (bool_word(value) == 0)
            p->i_scenecut = 0;
        else
            INT(p->i_scenecut);
    }
    OPT("intra-refresh")
        BOOL(p->b_intra_refresh);
    OPT("bframes")
        INT(p->i_bframes);
    OPT("b-adapt")
    {
        b_missing_ok = 1;
        // Boolean words map to 0 and 1, and a number such as "2" goes through INT.
        if (bool_word(value) >= 0)
            p->i_b_adapt = bool_word(value);
        else
            INT(p->i_b_adapt);
    }
    OPT("b-bias")
        INT(p->i_b_bias);
    OPT("b-pyramid")
    {
        // Names are tried first and numbers second, so "normal" and "2" store the same value.
        if (ovra_param_parse_enum(value, ovra_b_pyramid_names, &p->i_b_pyramid) < 0)
            INT(p->i_b_pyramid);
    }
    OPT("nf")
        NOT_BOOL(p->b_deblock);
    OPT2("filter", "deblock")
    {
        int a, b;
        // Numbers are tried before boolean words, so "0" and "1" are offsets and switch the filter
        // on. "1:-1" sets alpha 1 and beta -1, while "2" sets both to 2. Only text that doesn't
        // start with a number, such as the "false" from "no-deblock", reaches the boolean reader.
        if (scan_int_pair(value, ':', &a, &b) || scan_int_pair(value, ',', &a, &b))
        {
            p->i_deblock_alpha = a;
            p->i_deblock_beta = b;
            p->b_deblock = 1;
        }
        else if (scan_int(value, &a))
        {
            p->i_deblock_alpha = a;
            p->i_deblock_beta = a;
            p->b_deblock = 1;
        }
        else
            BOOL(p->b_deblock);
    }
    OPT("slice-max-size")
        INT(p->i_slice_max_size);
    OPT("slice-max-mbs")
        INT(p->i_slice_max_mbs);
    OPT("slices")
        INT(p->i_slices);
    OPT("cabac")
        BOOL(p->b_cabac);
    OPT("cabac-idc")
        INT(p->i_cabac_idc);
    OPT("interlaced")
        BOOL(p->b_interlaced);
    OPT("tff")
    {
        BOOL(p->b_interlaced);
        // Field order follows the flag just read, so this must come after BOOL. "bff" below uses
        // the same flag with the order inverted.
        p->b_tff = p->b_interlaced;
    }
    OPT("bff")
    {
        BOOL(p->b_interlaced);
        p->b_tff = !p->b_interlaced;
    }
    OPT("constrained-intra")
        BOOL(p->b_constrained_intra);
    OPT("cqm")
    {
        // Text naming neither preset is kept as a file path, and i_cqm_preset is not changed in
        // that case.
        if (strstr(value, "flat"))
            p->i_cqm_preset = OVRA_CQM_FLAT;
        else if (strstr(value, "jvt"))
            p->i_cqm_preset = OVRA_CQM_JVT;
        else
            set_text(&p->psz_cqm_file, value, &b_error);
    }
    OPT("cqmfile")
        set_text(&p->psz_cqm_file, value, &b_error);
    OPT("cqm4")
    {
        // The same 16-entry list is parsed once into each of the four tables. The preset switches
        // to custom before parsing, so it stays switched even if the list is bad.
        p->i_cqm_preset = OVRA_CQM_CUSTOM;
        CQM(p->cqm_4iy, 16);
        CQM(p->cqm_4ic, 16);
        CQM(p->cqm_4py, 16);
        CQM(p->cqm_4pc, 16);
    }
    OPT("cqm8")
    {
        p->i_cqm_preset = OVRA_CQM_CUSTOM;
        CQM(p->cqm_8iy, 64);
        CQM(p->cqm_8py, 64);
    }
    OPT("cqm4i")
    {
        p->i_cqm_preset = OVRA_CQM_CUSTOM;
        CQM(p->cqm_4iy, 16);
        CQM(p->cqm_4ic, 16);
    }
    OPT("cqm4p")
    {
        p->i_cqm_preset = OVRA_CQM_CUSTOM;
        CQM(p->cqm_4py, 16);
        CQM(p->cqm_4pc, 16);
    }
    OPT("cqm4iy")
    {
        p->i_cqm_preset = OVRA_CQM_CUSTOM;
        CQM(p->cqm_4iy, 16);
    }
    OPT("cqm4ic")
    {
        p->i_cqm_preset = OVRA_CQM_CUSTOM;
        CQM(p->cqm_4ic, 16);
    }
    OPT("cqm4py")
    {
        p->i_cqm_preset = OVRA_CQM_CUSTOM;
        CQM(p->cqm_4py, 16);
    }
    OPT("cqm4pc")
    {
        p->i_cqm_preset = OVRA_CQM_CUSTOM;
        CQM(p->cqm_4pc, 16);
    }
    OPT("cqm8i")
    {
        p->i_cqm_preset = OVRA_CQM_CUSTOM;
        CQM(p->cqm_8iy, 64);
    }
    OPT("cqm8p")
    {
        p->i_cqm_preset = OVRA_CQM_CUSTOM;
        CQM(p->cqm_8py, 64);
    }
    OPT("log")
        INT(p->i_log_level);
    OPT("dump-yuv")
        set_text(&p->psz_dump_yuv, value, &b_error);
    OPT2("analyse", "partitions")
    {
        // The value replaces the whole set, so partitions not named are turned off, and a word
        // such as "none" leaves it empty without an error.
        p->analyse.inter = 0;
        if (strstr(value, "all"))
            p->analyse.inter = ~0u;
        else
        {
            if (strstr(value, "i4x4"))
                p->analyse.inter |= OVRA_ANALYSE_I4X4;
            if (strstr(value, "i8x8"))
                p->analyse.inter |= OVRA_ANALYSE_I8X8;
            if (strstr(value, "p8x8"))
                p->analyse.inter |= OVRA_ANALYSE_P8X8;
            if (strstr(value, "p4x4"))
                p->analyse.inter |= OVRA_ANALYSE_P4X4;
            if (strstr(value, "b8x8"))
                p->analyse.inter |= OVRA_ANALYSE_B8X8;
        }
    }
    OPT("8x8dct")
        BOOL(p->analyse.b_8x8dct);
    OPT2("weightb", "weight-b")
        BOOL(p->analyse.b_weightb);
    OPT("weightp")
        INT(p->analyse.i_weightp);
    OPT2("direct", "direct-pred")
        ENUM(p->analyse.i_direct, ovra_direct_pred_names);
    OPT("chroma-qp-offset")
        INT(p->analyse.i_chroma_qp_offset);
    OPT("me")
        ENUM(p->analyse.i_me, ovra_motion_est_names);
    OPT2("merange", "me-range")
        INT(p->analyse.i_me_range);
    OPT2("mvrange", "mv-range")
        INT(p->analyse.i_mv_range);
    OPT2("mvrange-thread", "mv-range-thread")
        INT(p->analyse.i_mv_range_thread);
    OPT2("subme", "subq")
        INT(p->analyse.i_subme);
    OPT("psy-rd")
    {
        float rd, trellis;
        // Three separators are accepted for the pair. A single number sets the first strength and
        // zeroes the second, and text that isn't a number zeroes both.
        if (scan_float_pair(value, ':', &rd, &trellis) || scan_float_pair(value, ',', &rd, &trellis) ||
            scan_float_pair(value, '|', &rd, &trellis))
        {
            p->analyse.f_psy_rd = rd;
            p->analyse.f_psy_trellis = trellis;
            b_error |= isnan(rd) || isnan(trellis);
        }
        else if (scan_float(value, &rd))
        {
            p->analyse.f_psy_rd = rd;
            p->analyse.f_psy_trellis = 0;
            b_error |= isnan(rd);
        }
        else
        {
            p->analyse.f_psy_rd = 0;
            p->analyse.f_psy_trellis = 0;
        }
    }
    OPT("psy")
        BOOL(p->analyse.b_psy);
    OPT("chroma-me")
        BOOL(p->analyse.b_chroma_me);
    OPT("mixed-refs")
        BOOL(p->analyse.b_mixed_refs);
    OPT("trellis")
        INT(p->analyse.i_trellis);
    OPT("fast-pskip")
        BOOL(p->analyse.b_fast_pskip);
    OPT("dct-decimate")
        BOOL(p->analyse.b_dct_decimate);
    OPT("deadzone-inter")
        INT(p->analyse.i_deadzone[0]);
    OPT("deadzone-intra")
        INT(p->analyse.i_deadzone[1]);
    OPT("nr")
        INT(p->analyse.i_nr);
    OPT("bitrate")
    {
        INT(p->rc.i_bitrate);
        // "bitrate", "qp" and "crf" each select their rate-control method as well as their value,
        // so the last of them given decides the method.
        p->rc.i_rc_method = OVRA_RC_ABR;
    }
    OPT2("qp", "qp-constant")
    {
        INT(p->rc.i_qp_constant);
        p->rc.i_rc_method = OVRA_RC_CQP;
    }
    OPT("crf")
    {
        FLOAT(p->rc.f_crf);
        p->rc.i_rc_method = OVRA_RC_CRF;
    }
    OPT("crf-max")
        FLOAT(p->rc.f_crf_max);
    OPT("rc-lookahead")
        INT(p->rc.i_lookahead);
    OPT2("qpmin", "qp-min")
        INT(p->rc.i_qp_min);
    OPT2("qpmax", "qp-max")
        INT(p->rc.i_qp_max);
    OPT2("qpstep", "qp-step")
        INT(p->rc.i_qp_step);
    OPT("ratetol")
    {
        // Stores a large finite number in place of the infinity the float reader would return for
        // "inf".
        if (!strncmp(value, "inf", 3))
            p->rc.f_ratetol = 1e9f;
        else
            FLOAT(p->rc.f_ratetol);
    }
    OPT("vbv-maxrate")
        INT(p->rc.i_vbv_maxrate);
    OPT("vbv-bufsize")
        INT(p->rc.i_vbv_bufsize);
    OPT("vbv-init")
        FLOAT(p->rc.f_vbv_init);
    OPT2("ipratio", "ip-factor")
        FLOAT(p->rc.f_ip_ratio);
    OPT2("pbratio", "pb-factor")
        FLOAT(p->rc.f_pb_ratio);
    OPT("aq-mode")
        INT(p->rc.i_aq_mode);
    OPT("aq-strength")
        FLOAT(p->rc.f_aq_strength);
    OPT("pass")
    {
        // The pass number works as two bits after clamping to 0..3: 1 writes statistics, 2 reads
        // them, 3 does both, and 5 is clamped to 3. b_stat_read receives 2, not 1, so test it for
        // non-zero.
        int pass = ovra_clip3(ovra_param_parse_int(value, &b_error), 0, 3);
        p->rc.b_stat_write = pass & 1;
        p->rc.b_stat_read = pass & 2;
    }
    OPT("stats")
    {
        // Two separate copies are made, so the input and output names never share one allocation.
        set_text(&p->rc.psz_stat_in, value, &b_error);
        set_text(&p->rc.psz_stat_out, value, &b_error);
    }
    OPT("qcomp")
        FLOAT(p->rc.f_qcomp);
    OPT("mbtree")
        BOOL(p->rc.b_mbtree);
    OPT("qblur")
        FLOAT(p->rc.f_qblur);
    OPT2("cplxblur", "cplx-blur")
        FLOAT(p->rc.f_cplxblur);
    OPT("zones")
        set_text(&p->rc.psz_zones, value, &b_error);
    OPT("psnr")
        BOOL(p->analyse.b_psnr);
    OPT("ssim")
        BOOL(p->analyse.b_ssim);
    OPT("aud")
        BOOL(p->b_aud);
    OPT("sps-id")
        INT(p->i_sps_id);
    // Writes the same field as "repeat-headers" with the opposite sense, so the later of the two
    // options takes effect.
    OPT("global-header")
        NOT_BOOL(p->b_repeat_headers);
    OPT("repeat-headers")
        BOOL(p->b_repeat_headers);
    OPT("annexb")
        BOOL(p->b_annexb);
    OPT("force-cfr")
        NOT_BOOL(p->b_vfr_input);
    OPT("nal-hrd")
        ENUM(p->i_nal_hrd, ovra_nal_hrd_names);
    OPT("pic-struct")
        BOOL(p->b_pic_struct);
    else
        return OVRA_PARAM_BAD_NAME;

#undef OPT
#undef OPT2
#undef BOOL
#undef NOT_BOOL
#undef INT
#undef FLOAT
#undef ENUM
#undef CQM

    // Rejects options that need a value but got none. "dump-yuv" without a value would otherwise
    // succeed with "true" as its file name, since a text option accepts the substituted word.
    if (b_no_value && !b_missing_ok)
        b_error = 1;
    // A bad-value result doesn't mean the parameters are untouched, since many branches store
    // before the error is known. A caller needing the old settings must keep its own copy.
    return b_error ? OVRA_PARAM_BAD_VALUE : 0;
}
