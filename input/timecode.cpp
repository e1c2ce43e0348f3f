/* timecode.cpp: the timecode-file wrapper, which gives the frames of the
 * wrapped input the timestamps of a v1 or v2 timecode file. */
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <numeric>

#include "input/input.h"

#define TC_ERR(...) fprintf(stderr, "timecode [error]: " __VA_ARGS__)

/* Longest line of a timecode file, its newline not counted. */
#define TC_MAX_LINE 255
/* Largest number of frames a file may describe when the input's length is
 * unknown: the table of times is allocated for all of them. */
#define TC_MAX_FRAMES (1 << 26)
/* The correction's search stops at a match within this of the mantissa. */
#define TC_FPS_EPSILON 5e-6
/* Timestamps are refused from this many ticks on: below it a time in
 * seconds converts to ticks exactly, and the encoder and the muxers have
 * room to add and scale them. */
#define TC_MAX_TICKS 9007199254740992.0   /* 2^53 */

typedef struct
{
    input_module_t input;       /* the wrapped module */
    hnd_t p_handle;             /* and its handle */
    int frame_total;            /* its frame count, 0 = unknown */
    int auto_timebase_num;
    int auto_timebase_den;
    int64_t timebase_num;       /* kept within 1 .. INT_MAX */
    int64_t timebase_den;
    int seek;
    int stored_pts_num;         /* timestamps in pts, frames from seek on */
    int64_t *pts;               /* the table, first entry 0; none once used up */
    int64_t pts_base;           /* the seek frame's time in timebase units */
    double assume_fps;          /* rate of the frames past the table */
    double last_timecode;       /* seconds, of the last frame timed */
    int b_missing_reported;
    int b_quiet;                /* the input options' switch */
} timecode_input_t;

/* One line of the file, read with its length bounded. */
typedef struct
{
    FILE *fh;
    int line_no;                /* of the line in buf, from 1 */
    char buf[TC_MAX_LINE + 2];
} tc_reader_t;

/* Reads the next line into r->buf (newline kept); 1 when there is one, 0 at
 * the end of the file, -1 after a message for a line that is too long. */
static int tc_read_line(tc_reader_t *r)
{
    if (!fgets(r->buf, sizeof(r->buf), r->fh))
        return 0;
    r->line_no++;
    size_t len = strlen(r->buf);
    if (len == sizeof(r->buf) - 1 && r->buf[len - 1] != '\n') {
        TC_ERR("line %d of the tcfile is longer than %d characters\n", r->line_no, TC_MAX_LINE);
        return -1;
    }
    return 1;
}

static int tc_is_comment(const char *line)
{
    return line[0] == '#' || line[0] == '\n' || line[0] == '\r';
}

/* The next line that is not a comment, as tc_read_line; TDecimate's "last
 * frame" comment found on the way goes to *last_frame when that is given. */
static int tc_next_data_line(tc_reader_t *r, int *last_frame, int *b_last_frame)
{
    for (;;) {
        int ret = tc_read_line(r);
        if (ret <= 0)
            return ret;
        if (!tc_is_comment(r->buf))
            return 1;
        int n;
        if (last_frame && sscanf(r->buf, "# TDecimate Mode 3:  Last Frame = %d", &n) == 1) {
            *last_frame = n;
            *b_last_frame = 1;
        }
    }
}

/* Reads a rate or time that must be finite; 0 when the text holds none. */
static int tc_parse_double(const char *s, double *v)
{
    char *end;
    errno = 0;
    double d = strtod(s, &end);
    if (end == s || errno == ERANGE || !isfinite(d))
        return 0;
    *v = d;
    return 1;
}

/* "%d,%d,%lf" with the numbers range-checked; 0 when the line is no range. */
static int tc_parse_range(const char *line, int *start, int *end, double *fps)
{
    char *p;
    errno = 0;
    long a = strtol(line, &p, 10);
    if (p == line || *p != ',' || errno || a < INT_MIN || a > INT_MAX)
        return 0;
    const char *q = p + 1;
    long b = strtol(q, &p, 10);
    if (p == q || *p != ',' || errno || b < INT_MIN || b > INT_MAX)
        return 0;
    if (!tc_parse_double(p + 1, fps))
        return 0;
    *start = (int)a;
    *end = (int)b;
    return 1;
}

/* r = mantissa × power of ten, the mantissa in [1, 10). */
static double split_decimal_exponent(double r, double *p)
{
    *p = pow(10, floor(log10(r)));
    return r / *p;
}

/* Moves the rate to the nearest fraction d / e with e a multiple of the
 * timebase numerator, and with an automatic denominator gathers the least
 * common multiple of the d; -1 after a message when no such fraction fits. */
static int timecode_correct_fps(timecode_input_t *h, double fps, double *corrected)
{
    double p, m = split_decimal_exponent(fps, &p);
    int64_t num = 0, den = 0;
    for (int64_t i = 1;; i++) {
        den = i * h->timebase_num;
        double d = round((double)den * m) * p;
        /* d must stay a 64-bit integer; the search ends by itself once e
         * passes 1 / epsilon, but a rate below 1 whose d truncates to 0
         * could keep it going far longer */
        if (!(d < 9e18) || den > INT_MAX || i > 200000) {
            num = -1;
            break;
        }
        num = (int64_t)d;
        if (num > 0 && fabs((double)num / ((double)den * p) - m) < TC_FPS_EPSILON)
            break;
    }
    if (num <= 0) {
        TC_ERR("tcfile fps correction failed.\n"
               "                  Specify an appropriate timebase manually or remake tcfile.\n");
        return -1;
    }
    if (h->auto_timebase_den) {
        /* the least common multiple in 64 bits; a denominator beyond 32
         * bits gives the automatic denominator up */
        int64_t lcm = h->timebase_den ? h->timebase_den / std::gcd(h->timebase_den, num) : 1;
        if ((h->timebase_den && lcm > INT_MAX / num) || (lcm *= num) > INT_MAX) {
            h->auto_timebase_den = 0;
            h->timebase_den = 0;
        } else
            h->timebase_den = lcm;
    }
    *corrected = (double)num / den;
    return 0;
}

/* The frame period of a rate in nanoseconds, to the precision of its
 * mantissa. */
static int64_t tc_period_ns(double fps)
{
    double p, m = split_decimal_exponent(fps, &p);
    double period = round(1e9 / m) / p;
    /* 0 (no period) for a rate so low that it has none in 64 bits */
    return period >= 1 && period < 9e18 ? (int64_t)period : 0;
}

/* The numerator when the automatic denominator had to be given up: the
 * timebase becomes a divisor of every frame period in nanoseconds.  -1 after
 * a message when there is none. */
static int timecode_derive_timebase_num(timecode_input_t *h, const double *fps, int n)
{
    int64_t g = 0;
    for (int i = 0; i < n; i++) {
        int64_t period = tc_period_ns(fps[i]);
        if (period <= 0) {
            g = 0;
            break;
        }
        g = std::gcd(period, g);
    }
    if (g <= 0 || g > INT_MAX) {
        TC_ERR("automatic timebase generation failed.\n"
               "                  Specify timebase manually.\n");
        return -1;
    }
    h->timebase_den = 1000000000;
    h->timebase_num = g;
    return 0;
}

/* The rate whose period is the nanosecond period of fps. */
static double tc_rate_of_period(double fps)
{
    double p, m = split_decimal_exponent(fps, &p);
    return p * 1e9 / round(1e9 / m);
}

/* The table of times for count frames from the seek on, which goes to
 * *p_times; frames past the input's end need no time, so the table stops
 * there.  The number of entries, or -1 after a message. */
static int tc_alloc_times(timecode_input_t *h, int64_t count, double **p_times)
{
    if (h->frame_total > 0 && count > (int64_t)h->frame_total - h->seek)
        count = (int64_t)h->frame_total - h->seek;
    if (count < 1)
        count = 1;
    if (count + h->seek > TC_MAX_FRAMES) {
        TC_ERR("the tcfile describes %" PRId64 " frames, more than the %d allowed\n", count + h->seek,
               TC_MAX_FRAMES);
        return -1;
    }
    h->stored_pts_num = (int)count;
    int n = h->seek + h->stored_pts_num;
    *p_times = (double *)malloc(n * sizeof(double));
    if (!*p_times) {
        TC_ERR("malloc failed\n");
        return -1;
    }
    return n;
}

/* Second pass over the ranges of a v1 file: the times of all frames of the
 * table.  The rates are corrected, or with b_ns taken at their nanosecond
 * periods.  -1 after a message. */
static int tc_v1_times(timecode_input_t *h, tc_reader_t *r, long ranges_pos, int ranges_line, double assume,
                       double *times, int n, int b_ns)
{
    if (fseek(r->fh, ranges_pos, SEEK_SET)) {
        TC_ERR("can't read the tcfile again\n");
        return -1;
    }
    r->line_no = ranges_line;
    times[0] = 0;
    int num = 0;
    for (;;) {
        int ret = tc_next_data_line(r, NULL, NULL);
        if (ret < 0)
            return -1;
        int start, end;
        double fps;
        if (!ret || !tc_parse_range(r->buf, &start, &end, &fps))
            break;
        if (b_ns)
            fps = tc_rate_of_period(fps);
        else if (timecode_correct_fps(h, fps, &fps))
            return -1;
        for (; num < start && num < n - 1; num++)
            times[num + 1] = times[num] + 1 / assume;
        /* ranges may overlap the one before: the later one holds */
        for (num = OVRA_MIN(start, num); num <= end && num < n - 1; num++)
            times[num + 1] = times[num] + 1 / fps;
        if (num >= n - 1)
            break;
    }
    for (; num < n - 1; num++)
        times[num + 1] = times[num] + 1 / assume;
    return 0;
}

/* A v1 file: an assumed rate and frame ranges of their own rates.  The
 * times of frames 0 .. seek + stored - 1 go to *p_times. */
static int parse_tcfile_v1(timecode_input_t *h, tc_reader_t *r, double **p_times)
{
    int ret = tc_next_data_line(r, NULL, NULL);
    if (ret < 0)
        return -1;
    double assume = 0;
    if (!ret || (strncmp(r->buf, "assume ", 7) && strncmp(r->buf, "Assume ", 7))) {
        TC_ERR("tcfile parsing error: assumed fps not found\n");
        return -1;
    }
    if (!tc_parse_double(r->buf + 7, &assume) || assume <= 0) {
        TC_ERR("invalid assumed fps %.6f\n", assume);
        return -1;
    }
    long ranges_pos = ftell(r->fh);
    int ranges_line = r->line_no;

    /* First pass: check the ranges and find the last frame. */
    int last_frame = 0, b_last_frame = 0;
    int prev_start = -1, prev_end = -1, n_ranges = 0;
    int last_range_end = h->seek;
    for (;;) {
        ret = tc_next_data_line(r, &last_frame, &b_last_frame);
        if (ret < 0)
            return -1;
        if (!ret)
            break;
        int start, end;
        double fps;
        if (!tc_parse_range(r->buf, &start, &end, &fps)) {
            TC_ERR("invalid input tcfile\n");
            return -1;
        }
        if (start < 0 || start > end || start <= prev_start || end <= prev_end || fps <= 0) {
            r->buf[strcspn(r->buf, "\r\n")] = 0;
            TC_ERR("invalid input tcfile at line %d: %s\n", r->line_no, r->buf);
            return -1;
        }
        prev_start = start;
        prev_end = last_range_end = end;
        n_ranges++;
    }
    int64_t count;
    if (b_last_frame)
        count = (int64_t)last_frame - h->seek + 1;
    else
        count = n_ranges ? (int64_t)last_range_end - h->seek + 1 : 1;
    int n = tc_alloc_times(h, count, p_times);
    if (n < 0)
        return -1;
    double *times = *p_times;

    double assume_corrected;
    if (timecode_correct_fps(h, assume, &assume_corrected) ||
        tc_v1_times(h, r, ranges_pos, ranges_line, assume_corrected, times, n, 0))
        return -1;

    if (h->auto_timebase_num && !h->auto_timebase_den) {
        /* every rate as given, the assumed one first */
        double *rates = (double *)malloc((n_ranges + 1) * sizeof(double));
        if (!rates) {
            TC_ERR("malloc failed\n");
            return -1;
        }
        int k = 0;
        rates[k++] = assume;
        fseek(r->fh, ranges_pos, SEEK_SET);
        r->line_no = ranges_line;
        int start, end;
        double fps;
        while (k <= n_ranges && tc_next_data_line(r, NULL, NULL) > 0 && tc_parse_range(r->buf, &start, &end, &fps))
            rates[k++] = fps;
        ret = timecode_derive_timebase_num(h, rates, k);
        free(rates);
        if (ret)
            return -1;
        assume_corrected = tc_rate_of_period(assume);
        if (tc_v1_times(h, r, ranges_pos, ranges_line, assume_corrected, times, n, 1))
            return -1;
    }
    h->assume_fps = assume_corrected;
    h->last_timecode = times[n - 1];
    return 0;
}

/* A v2 file: one time per frame in milliseconds. */
static int parse_tcfile_v2(timecode_input_t *h, tc_reader_t *r, input_props_t *props, double **p_times)
{
    /* First pass: count the timestamps. */
    long data_pos = ftell(r->fh);
    int data_line = r->line_no;
    int64_t lines = 0;
    int ret;
    while ((ret = tc_next_data_line(r, NULL, NULL)) > 0)
        lines++;
    if (ret < 0)
        return -1;
    if (!lines) {
        TC_ERR("input tcfile doesn't have any timecodes!\n");
        return -1;
    }
    if (lines <= h->seek) {
        TC_ERR("--seek %d is at or past the end of the tcfile, which has %" PRId64 " timecodes\n", h->seek, lines);
        return -1;
    }
    int n = tc_alloc_times(h, lines - h->seek, p_times);
    if (n < 0)
        return -1;
    double *times = *p_times;

    if (fseek(r->fh, data_pos, SEEK_SET)) {
        TC_ERR("can't read the tcfile again\n");
        return -1;
    }
    r->line_no = data_line;
    for (int i = 0; i < n; i++) {
        double t;
        ret = tc_next_data_line(r, NULL, NULL);
        if (ret < 0)
            return -1;
        if (!ret || !tc_parse_double(r->buf, &t) || t < 0 || (i && t / 1000 <= times[i - 1])) {
            TC_ERR("invalid input tcfile for frame %d\n", i);
            return -1;
        }
        times[i] = t / 1000;
    }

    if (n == 1) {
        h->timebase_den = props->i_fps_num;
        h->assume_fps = (double)props->i_fps_num / props->i_fps_den;
    } else {
        if (h->auto_timebase_den) {
            for (int i = 0; i < n - 1 && h->auto_timebase_den; i++) {
                double fps;
                if (timecode_correct_fps(h, 1 / (times[i + 1] - times[i]), &fps))
                    return -1;
            }
            if (h->auto_timebase_num && !h->auto_timebase_den) {
                double *rates = (double *)malloc((n - 1) * sizeof(double));
                if (!rates) {
                    TC_ERR("malloc failed\n");
                    return -1;
                }
                for (int i = 0; i < n - 1; i++)
                    rates[i] = 1 / (times[i + 1] - times[i]);
                ret = timecode_derive_timebase_num(h, rates, n - 1);
                free(rates);
                if (ret)
                    return -1;
            }
        }
        h->assume_fps = 1 / (times[n - 1] - times[n - 2]);
    }
    h->last_timecode = times[n - 1];
    return 0;
}

/* The timebase text: "num/den" fixes both, a single number the numerator. */
static int tc_parse_timebase(timecode_input_t *h, const char *text, const input_props_t *props)
{
    h->auto_timebase_num = h->auto_timebase_den = 1;
    h->timebase_num = props->i_fps_den;
    h->timebase_den = 0;
    if (text) {
        char *end;
        errno = 0;
        long num = strtol(text, &end, 10), den = 0;
        int b_den = 0;
        if (end != text && *end == '/') {
            const char *s = end + 1;
            den = strtol(s, &end, 10);
            b_den = end != s;
        }
        if (errno || num <= 0 || num > INT_MAX || (b_den && (den <= 0 || den > INT_MAX))) {
            TC_ERR("invalid argument: timebase = %s\n", text);
            return -1;
        }
        h->timebase_num = num;
        h->auto_timebase_num = 0;
        if (b_den) {
            h->timebase_den = den;
            h->auto_timebase_den = 0;
        }
    }
    if (h->timebase_num <= 0 || h->timebase_num > INT_MAX) {
        TC_ERR("the input's frame rate %d/%d gives no timebase; use --timebase\n", props->i_fps_num,
               props->i_fps_den);
        return -1;
    }
    return 0;
}

/* A time in seconds as ticks of the state's timebase, rounded; -1 after a
 * message when it is out of range, for frame i_frame. */
static int tc_to_ticks(const timecode_input_t *h, double seconds, int i_frame, int64_t *ticks)
{
    double v = seconds * ((double)h->timebase_den / h->timebase_num) + 0.5;
    if (!(v >= 0 && v < TC_MAX_TICKS)) {
        TC_ERR("the timecode of frame %d (%g s) is out of range for the timebase %" PRId64 "/%" PRId64 "\n",
               i_frame, seconds, h->timebase_num, h->timebase_den);
        return -1;
    }
    *ticks = (int64_t)v;
    return 0;
}

/* Reads the file into the state's table; -1 after a message. */
static int parse_tcfile(timecode_input_t *h, FILE *fh, input_props_t *props)
{
    tc_reader_t r;
    r.fh = fh;
    r.line_no = 0;
    int ret = tc_read_line(&r);
    if (ret < 0)
        return -1;
    int version = 0;
    if (!ret || sscanf(r.buf, "# timecode format v%d", &version) != 1 || (version != 1 && version != 2)) {
        TC_ERR("unsupported timecode format\n");
        return -1;
    }

    double *times = NULL;
    int b_auto = h->auto_timebase_num || h->auto_timebase_den;
    ret = version == 1 ? parse_tcfile_v1(h, &r, &times) : parse_tcfile_v2(h, &r, props, &times);

    if (!ret && b_auto) {
        if (h->timebase_num < 1 || h->timebase_den < 1 || h->timebase_num > INT_MAX || h->timebase_den > INT_MAX) {
            TC_ERR("automatic timebase generation failed.\n"
                   "                  Specify an appropriate timebase manually.\n");
            ret = -1;
        } else {
            int num = (int)h->timebase_num, den = (int)h->timebase_den;
            ovra_reduce_fraction(&num, &den);
            h->timebase_num = num;
            h->timebase_den = den;
            fprintf(stderr, "timecode [info]: automatic timebase generation %d/%d\n", num, den);
        }
    } else if (!ret && (h->timebase_den < 1 || h->timebase_den > INT_MAX)) {
        TC_ERR("automatic timebase generation failed.\n"
               "                  Specify an appropriate timebase manually.\n");
        ret = -1;
    }

    if (!ret) {
        h->pts = (int64_t *)malloc(h->stored_pts_num * sizeof(int64_t));
        if (!h->pts) {
            TC_ERR("malloc failed\n");
            ret = -1;
        }
    }
    if (!ret) {
        /* every time and the base in range, so that no difference of them
         * can overflow */
        ret = tc_to_ticks(h, times[h->seek], h->seek, &h->pts_base);
        h->pts[0] = 0;
        for (int l = 1; !ret && l < h->stored_pts_num; l++) {
            int64_t v;
            if ((ret = tc_to_ticks(h, times[h->seek + l], h->seek + l, &v)))
                break;
            h->pts[l] = v - h->pts_base;
            if (h->pts[l] <= h->pts[l - 1]) {
                TC_ERR("invalid timebase or timecode for frame %d\n", l);
                ret = -1;
            }
        }
    }
    if (!ret && !(h->assume_fps > 0 && isfinite(h->assume_fps))) {
        TC_ERR("invalid assumed fps %.6f\n", h->assume_fps);
        ret = -1;
    }
    free(times);
    if (ret) {
        free(h->pts);
        h->pts = NULL;
    }
    return ret;
}

static int timecode_input_get_frame_count(hnd_t handle)
{
    return ((timecode_input_t *)handle)->frame_total;
}

static int timecode_input_read_picture(ovra_picture_t *pic, hnd_t handle, int i_frame)
{
    timecode_input_t *h = (timecode_input_t *)handle;
    int ret = h->input.read_picture(pic, h->p_handle, i_frame);
    if (ret)
        return ret;

    int64_t l = (int64_t)i_frame - h->seek;
    if (h->pts && l >= 0 && l < h->stored_pts_num) {
        pic->i_pts = h->pts[l];
        return 0;
    }
    if (h->pts && !h->b_quiet)
        fprintf(stderr, "timecode [info]: input timecode file missing data for frame %d and later\n"
                        "                 assuming constant fps %.6f\n",
                i_frame, h->assume_fps);
    if (h->pts) {
        free(h->pts);
        h->pts = NULL;
    }
    h->last_timecode += 1 / h->assume_fps;
    int64_t ticks;
    if (tc_to_ticks(h, h->last_timecode, i_frame, &ticks))
        return OVRA_INPUT_READ_ERROR;
    pic->i_pts = ticks - h->pts_base;
    return 0;
}

static int timecode_input_release_picture(ovra_picture_t *pic, hnd_t handle)
{
    timecode_input_t *h = (timecode_input_t *)handle;
    return h->input.release_picture ? h->input.release_picture(pic, h->p_handle) : 0;
}

static int timecode_input_close(hnd_t handle)
{
    timecode_input_t *h = (timecode_input_t *)handle;
    free(h->pts);
    h->input.close(h->p_handle);
    free(h);
    return 0;
}

static int timecode_input_open(const char *psz_filename, hnd_t *p_handle, input_props_t *props, input_opts_t *opts)
{
    timecode_input_t *h = (timecode_input_t *)calloc(1, sizeof(timecode_input_t));
    if (!h) {
        TC_ERR("malloc failed\n");
        return -1;
    }
    h->input = current_input;
    h->p_handle = *p_handle;
    h->frame_total = h->input.get_frame_count ? h->input.get_frame_count(h->p_handle) : 0;
    h->seek = opts ? OVRA_MAX(opts->seek, 0) : 0;
    h->b_quiet = opts && opts->b_quiet;
    if (tc_parse_timebase(h, opts ? opts->timebase : NULL, props)) {
        free(h);
        return -1;
    }

    FILE *fh = fopen(psz_filename, "rb");
    if (!fh) {
        TC_ERR("can't open `%s'\n", psz_filename);
        free(h);
        return -1;
    }
    if (!is_regular_file(fh)) {
        TC_ERR("tcfile input incompatible with non-regular file `%s'\n", psz_filename);
        fclose(fh);
        free(h);
        return -1;
    }
    int ret = parse_tcfile(h, fh, props);
    fclose(fh);
    if (ret) {
        free(h);
        return -1;
    }

    *p_handle = h;
    timecode_input.alloc_picture = h->input.alloc_picture;
    timecode_input.free_picture = h->input.free_picture;
    props->i_timebase_num = (int)h->timebase_num;
    props->i_timebase_den = (int)h->timebase_den;
    props->b_vfr = 1;
    return 0;
}

extern "C" {
input_module_t timecode_input = { timecode_input_open, timecode_input_get_frame_count, NULL,
                                            timecode_input_read_picture, timecode_input_release_picture, NULL,
                                            timecode_input_close };
}
