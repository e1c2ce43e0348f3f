/* raw.cpp: raw planar YUV 4:2:0 input ("yuv"), the size from an argument or
 * from the file name. */
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <inttypes.h>

#include "input/input.h"

#define FAIL_IF_ERROR(cond, ...)                              \
    do {                                                      \
        if (cond) {                                           \
            fprintf(stderr, "yuv [error]: " __VA_ARGS__);     \
            return -1;                                        \
        }                                                     \
    } while (0)

typedef struct
{
    FILE *fh;
    int width, height;
    int next_frame;
    int b_quiet;            /* the input options' switch */
} yuv_input_t;

/* Reads "%ux%u" at str: two decimal numbers joined by an x; where they
 * end, or NULL when str does not start so.  Numbers too large for an int
 * read as 0, which the caller refuses. */
static const char *yuv_parse_resolution(const char *str, unsigned *pw, unsigned *ph)
{
    char *end;
    if (!isdigit((unsigned char)*str))
        return NULL;
    errno = 0;
    unsigned long w = strtoul(str, &end, 10);
    if (*end != 'x' || !isdigit((unsigned char)end[1]))
        return NULL;
    unsigned long h = strtoul(end + 1, &end, 10);
    if (errno)
        return NULL;
    *pw = w > 0x7fffffff ? 0 : (unsigned)w;
    *ph = h > 0x7fffffff ? 0 : (unsigned)h;
    return end;
}

/* The first position of the name that holds a digit and from which a
 * resolution can be read. */
static void yuv_resolution_from_name(const char *psz_filename, unsigned *pw, unsigned *ph)
{
    for (const char *p = psz_filename; *p; p++)
        if (isdigit((unsigned char)*p) && yuv_parse_resolution(p, pw, ph))
            return;
}

static int yuv_open(const char *psz_filename, hnd_t *p_handle, input_props_t *props, input_opts_t *opts)
{
    unsigned w = 0, h = 0;
    if (opts && opts->resolution) {
        /* the whole argument: a second file name is no resolution, even
         * where it starts like one */
        const char *end = yuv_parse_resolution(opts->resolution, &w, &h);
        FAIL_IF_ERROR(!end || *end,
                      "the argument `%s' is not a resolution (WxH): only a raw input's resolution may follow "
                      "the input file\n",
                      opts->resolution);
    } else
        yuv_resolution_from_name(psz_filename, &w, &h);
    props->i_width = w;
    props->i_height = h;
    FAIL_IF_ERROR(!w || !h, "rawyuv input requires a resolution.\n");
    FAIL_IF_ERROR(!input_frame_size_ok(w, h), "resolution %ux%u is too large\n", w, h);

    yuv_input_t *hnd = (yuv_input_t *)calloc(1, sizeof(yuv_input_t));
    if (!hnd)
        return -1;
    hnd->width = w;
    hnd->height = h;
    hnd->b_quiet = opts && opts->b_quiet;
    props->b_vfr = 0;

    if (!strcmp(psz_filename, "-"))
        hnd->fh = stdin;
    else
        hnd->fh = fopen(psz_filename, "rb");
    if (!hnd->fh) {
        free(hnd);
        return -1;
    }
    *p_handle = hnd;
    return 0;
}

static int yuv_get_frame_count(hnd_t handle)
{
    yuv_input_t *h = (yuv_input_t *)handle;
    if (!is_regular_file(h->fh))
        return 0;
    if (fseeko(h->fh, 0, SEEK_END))
        return 0;
    int64_t i_size = ftello(h->fh);
    fseeko(h->fh, 0, SEEK_SET);
    if (i_size <= 0)
        return 0;
    /* A partial frame at the end counts, so that reading it reports where
     * the input ends; a size that is no multiple of the frame size usually
     * means a wrong resolution, so say so at once. */
    const int64_t i_frame_bytes = input_frame_size(h->width, h->height);
    int64_t i_count = i_size / i_frame_bytes, i_rest = i_size % i_frame_bytes;
    if (i_rest) {
        input_warn(h->b_quiet, "yuv", "%" PRId64 " bytes at the end of the input make no whole %dx%d frame; "
                   "is the resolution right?\n",
                   i_rest, h->width, h->height);
        i_count++;
    }
    return i_count > 0x7fffffff ? 0x7fffffff : (int)i_count;
}

/* Reads one plane; 0 when it was read whole, 1 at a clean end of the input
 * (nothing of the plane read at the end of the stream), else a read error
 * after its message. */
static int yuv_read_plane(yuv_input_t *h, uint8_t *dst, size_t i_size, int i_frame, int b_first)
{
    size_t i_read = fread(dst, 1, i_size, h->fh);
    if (i_read == i_size)
        return 0;
    if (ferror(h->fh)) {
        fprintf(stderr, "yuv [error]: read error at frame %d: %s\n", i_frame, strerror(errno));
        return OVRA_INPUT_READ_ERROR;
    }
    if (b_first && !i_read)
        return 1;
    fprintf(stderr, "yuv [error]: incomplete frame %d: the input ends within it\n", i_frame);
    return OVRA_INPUT_READ_ERROR;
}

static int yuv_read_frame(yuv_input_t *h, uint8_t *plane[3], int i_frame)
{
    size_t i_luma = (size_t)h->width * h->height;
    size_t i_chroma = i_luma / 4;
    int ret = yuv_read_plane(h, plane[0], i_luma, i_frame, 1);
    if (!ret)
        ret = yuv_read_plane(h, plane[1], i_chroma, i_frame, 0);
    if (!ret)
        ret = yuv_read_plane(h, plane[2], i_chroma, i_frame, 0);
    return ret;
}

static int yuv_read_picture(ovra_picture_t *pic, hnd_t handle, int i_frame)
{
    yuv_input_t *h = (yuv_input_t *)handle;

    if (i_frame > h->next_frame) {
        if (is_regular_file(h->fh)) {
            if (fseeko(h->fh, (int64_t)i_frame * input_frame_size(h->width, h->height), SEEK_SET)) {
                fprintf(stderr, "yuv [error]: cannot seek to frame %d\n", i_frame);
                return OVRA_INPUT_READ_ERROR;
            }
        } else {
            while (i_frame > h->next_frame) {
                int ret = yuv_read_frame(h, pic->img.plane, h->next_frame);
                if (ret)
                    return ret;
                h->next_frame++;
            }
        }
    }

    int ret = yuv_read_frame(h, pic->img.plane, i_frame);
    if (ret)
        return ret;
    h->next_frame = i_frame + 1;
    return 0;
}

static int yuv_close(hnd_t handle)
{
    yuv_input_t *h = (yuv_input_t *)handle;
    if (!h)
        return 0;
    fclose(h->fh);
    free(h);
    return 0;
}

extern "C" const input_module_t yuv_input = { yuv_open, yuv_get_frame_count, ovra_picture_alloc, yuv_read_picture,
                                             NULL, ovra_picture_clean, yuv_close };
