/* common.cpp: logging, aligned memory, time, file reading, fractions and the
 * processor count. */
#include "common/common.h"

#include <limits.h>
#include <sched.h>
#include <sys/types.h>
#include <time.h>

void ovra_assert_fail(const char *expr, const char *file, int line)
{
    fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    abort();
}

/* ---- logging ------------------------------------------------------------ */

void ovra_log(ovra_encoder_t *h, int i_level, const char *psz_fmt, ...)
{
    va_list arg;
    va_start(arg, psz_fmt);
    if (!h)
        ovra_log_default(NULL, i_level, psz_fmt, arg);
    else if (i_level <= h->param.i_log_level)
    {
        /* A record whose callback was cleared still gets its messages out. */
        ovra_log_callback_t cb = h->param.p_log_callback ? h->param.p_log_callback : ovra_log_default;
        cb(h->param.p_log_data, i_level, psz_fmt, arg);
    }
    va_end(arg);
}

void ovra_log_default(void *p_unused, int i_level, const char *psz_fmt, va_list arg)
{
    (void)p_unused;
    const char *psz_prefix;
    switch (i_level)
    {
    case OVRA_LOG_ERROR:   psz_prefix = "error";   break;
    case OVRA_LOG_WARNING: psz_prefix = "warning"; break;
    case OVRA_LOG_INFO:    psz_prefix = "info";    break;
    case OVRA_LOG_DEBUG:   psz_prefix = "debug";   break;
    default:               psz_prefix = "unknown"; break;
    }
    fprintf(stderr, "ovra [%s]: ", psz_prefix);
    vfprintf(stderr, psz_fmt, arg);
}

/* ---- aligned memory ------------------------------------------------------ */

/* Room asked beyond the block: 16 - 1 bytes to reach the alignment plus the
 * 8-byte slot before the block that holds the allocator's own address. */
#define OVRA_MALLOC_PAD 27

void *ovra_malloc(int i_size)
{
    uint8_t *align_buf = NULL;
    /* The total is computed in 64 bits; a negative size is refused rather
     * than turned into a small block. */
    if (i_size >= 0)
    {
        int64_t i_total = (int64_t)i_size + OVRA_MALLOC_PAD;
        uint8_t *buf = (uint8_t *)malloc((size_t)i_total);
        if (buf)
        {
            align_buf = (uint8_t *)(((uintptr_t)buf + OVRA_MALLOC_PAD) & ~(uintptr_t)15);
            memcpy(align_buf - sizeof(void *), &buf, sizeof(void *));
        }
    }
    if (!align_buf)
        ovra_log(NULL, OVRA_LOG_ERROR, "malloc of size %d failed\n", i_size);
    return align_buf;
}

void ovra_free(void *p)
{
    if (!p)
        return;
    void *buf;
    memcpy(&buf, (uint8_t *)p - sizeof(void *), sizeof(void *));
    free(buf);
}

/* ---- time ---------------------------------------------------------------- */

int64_t ovra_time_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t i_ms = (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    return i_ms * 1000;
}

/* ---- whole files --------------------------------------------------------- */

char *ovra_read_whole_file(const char *psz_name)
{
    FILE *fh = fopen(psz_name, "rb");
    if (!fh)
        return NULL;

    char *buf = NULL;
    off_t i_length = -1;
    if (!fseeko(fh, 0, SEEK_END))
    {
        i_length = ftello(fh);
        if (fseeko(fh, 0, SEEK_SET))
            i_length = -1;
    }
    /* The buffer holds the file, a possible line feed and the NUL, and has
     * to fit the allocator's signed 32-bit size. */
    if (i_length > 0 && i_length <= (off_t)INT_MAX - 2)
    {
        buf = (char *)ovra_malloc((int)i_length + 2);
        if (buf)
        {
            size_t i_read = fread(buf, 1, (size_t)i_length, fh);
            if (i_read < (size_t)i_length)
            {
                ovra_free(buf);
                buf = NULL;
            }
            else
            {
                size_t i_end = i_read;
                if (buf[i_end - 1] != '\n')
                    buf[i_end++] = '\n';
                buf[i_end] = 0;
            }
        }
    }
    fclose(fh);
    return buf;
}

/* ---- fractions ------------------------------------------------------------ */

void ovra_reduce_fraction(int *n, int *d)
{
    int a = *n, b = *d;
    /* Only positive terms are reduced: a zero would divide by zero and a
     * negative one could overflow (INT_MIN / -1). */
    if (a <= 0 || b <= 0)
        return;
    int g = b, r = a % g;
    while (r)
    {
        int t = r;
        r = g % r;
        g = t;
    }
    *n = a / g;
    *d = b / g;
}

/* ---- processors ------------------------------------------------------------ */

int ovra_cpu_num_processors(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set))
        return 1;
    int i_count = CPU_COUNT(&set);
    return i_count > 0 ? i_count : 1;
}
