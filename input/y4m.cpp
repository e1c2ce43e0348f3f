/* y4m.cpp: YUV4MPEG2 input ("y4m"), 4:2:0 only. */
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <string.h>

#include "input/input.h"
#include "input/y4m.h"

#define Y4M_MAGIC "YUV4MPEG2"
#define Y4M_FRAME_MAGIC "FRAME"
/* Longest frame-header parameter text, newline included. */
#define Y4M_MAX_FRAME_PARAMS 80

/* Reads a positive decimal int at *pp and moves *pp past it; 0 when there is
 * none or it does not fit. */
static int read_positive_int(const char **pp)
{
    const char *p = *pp;
    if (*p < '0' || *p > '9')
        return 0;
    errno = 0;
    char *end;
    long v = strtol(p, &end, 10);
    *pp = end;
    if (errno || v <= 0 || v > INT_MAX)
        return 0;
    return (int)v;
}

/* "%d:%d" with both numbers positive; 0 when the value is not such a pair. */
static int read_ratio(const char *p, int *num, int *den)
{
    int n = read_positive_int(&p);
    if (!n || *p != ':')
        return 0;
    p++;
    int d = read_positive_int(&p);
    if (!d)
        return 0;
    *num = n;
    *den = d;
    return 1;
}

/* 4:2:0 with 8-bit samples, the only layout read: "420" alone or with one
 * of its chroma-siting suffixes.  Deeper samples ("420p10", ...) are
 * another layout on disk and are refused. */
static int is_420(const char *p)
{
    static const char *const names[] = { "420", "420jpeg", "420mpeg2", "420paldv" };
    size_t len = 0;
    while (p[len] && p[len] != ' ' && p[len] != '\n')
        len++;
    for (const char *name : names)
        if (len == strlen(name) && !strncasecmp(p, name, len))
            return 1;
    return 0;
}

static const char *skip_value(const char *p)
{
    while (*p && *p != ' ' && *p != '\n')
        p++;
    return p;
}

/* Up to max bytes of a text for a message, each byte that is no printable
 * character written as \xNN. */
static const char *printable(char *buf, size_t size, const char *p, size_t len, size_t max)
{
    size_t n = 0;
    for (size_t i = 0; i < len && i < max && n + 5 < size; i++) {
        unsigned char c = (unsigned char)p[i];
        if (c >= 0x20 && c <= 0x7e && c != '\\' && c != '"')
            buf[n++] = (char)c;
        else
            n += snprintf(buf + n, size - n, "\\x%02x", c);
    }
    buf[n] = 0;
    return buf;
}

/* The colour space refused, named as the header writes it, and the ones
 * read. */
static void csp_unhandled(const char *tag, const char *value)
{
    char buf[200];
    fprintf(stderr,
            "y4m [error]: colorspace unhandled: %s%s; only 4:2:0 with 8-bit samples is read (C420, C420jpeg, "
            "C420mpeg2, C420paldv)\n",
            tag, printable(buf, sizeof(buf), value, skip_value(value) - value, 32));
}

int y4m_parse_stream_header(y4m_input_t *h, const char *header, input_props_t *props)
{
    const char *csp_tag = NULL;   /* the value of the C tag */
    const char *yscss = NULL;     /* the value of an XYSCSS= tag */

    h->width = h->height = 0;
    for (const char *p = header + strlen(Y4M_MAGIC) + 1; *p && *p != '\n'; ) {
        int num, den;
        switch (*p++) {
            case 'W':
                h->width = read_positive_int(&p);
                break;
            case 'H':
                h->height = read_positive_int(&p);
                break;
            case 'F':
                if (read_ratio(p, &num, &den)) {
                    ovra_reduce_fraction(&num, &den);
                    props->i_fps_num = num;
                    props->i_fps_den = den;
                }
                p = skip_value(p);
                break;
            case 'A':
                if (read_ratio(p, &num, &den)) {
                    ovra_reduce_fraction(&num, &den);
                    props->i_sar_width = num;
                    props->i_sar_height = den;
                }
                p = skip_value(p);
                break;
            case 'I':
                /* t and b give the field order; m (mixed) and any other
                 * letter but p leave it as it was preset */
                if (*p && *p != 'p' && *p != ' ' && *p != '\n') {
                    props->b_interlaced = 1;
                    if (*p == 't' || *p == 'b')
                        props->b_tff = *p == 't';
                }
                p = skip_value(p);
                break;
            case 'C':
                csp_tag = p;
                p = skip_value(p);
                break;
            case 'X':
                if (!strncmp(p, "YSCSS=", 6))
                    yscss = p + 6;
                else if (!strncmp(p, "COLORRANGE=", 11)) {
                    if (!strncmp(p + 11, "FULL", 4))
                        props->b_fullrange = 1;
                    else if (!strncmp(p + 11, "LIMITED", 7))
                        props->b_fullrange = 0;
                }
                p = skip_value(p);
                break;
            default:
                break;
        }
    }

    if (csp_tag ? !is_420(csp_tag) : yscss && !is_420(yscss)) {
        if (csp_tag)
            csp_unhandled("C", csp_tag);
        else
            csp_unhandled("XYSCSS=", yscss);
        return -1;
    }
    if (!input_frame_size_ok(h->width, h->height)) {
        fprintf(stderr, "y4m [error]: invalid frame size %dx%d\n", h->width, h->height);
        return -1;
    }
    props->i_width = h->width;
    props->i_height = h->height;
    return 0;
}

int y4m_read_stream_header(y4m_input_t *h, input_props_t *props)
{
    char header[Y4M_MAX_HEADER + 1];
    int n = 0, c = EOF;
    /* Byte by byte, so that nothing of the first frame is consumed. */
    while (n < Y4M_MAX_HEADER && (c = getc(h->fh)) != EOF) {
        header[n++] = (char)c;
        if (c == '\n')
            break;
    }
    if (c == EOF && ferror(h->fh)) {
        fprintf(stderr, "y4m [error]: read error in the stream header: %s\n", strerror(errno));
        return -1;
    }
    if (!n) {
        if (is_regular_file(h->fh))
            fprintf(stderr, "y4m [error]: the file is empty\n");
        else
            fprintf(stderr, "y4m [error]: the input ended before its first byte: nothing was written into it "
                            "(did the program that feeds it fail?)\n");
        return -1;
    }
    size_t magic_len = strlen(Y4M_MAGIC), len = OVRA_MIN((size_t)n, magic_len);
    if (strncmp(header, Y4M_MAGIC, len)) {
        char buf[64];
        fprintf(stderr, "y4m [error]: not a YUV4MPEG2 stream: it begins with \"%s\", where \"%s\" belongs\n",
                printable(buf, sizeof(buf), header, len, len), Y4M_MAGIC);
        return -1;
    }
    if (c != '\n') {
        if (n == Y4M_MAX_HEADER)
            fprintf(stderr, "y4m [error]: the stream header has no line end within its first %d bytes\n", n);
        else
            fprintf(stderr, "y4m [error]: the input ends within the stream header, after %d bytes and before "
                            "its line end\n", n);
        return -1;
    }
    header[n] = 0;
    /* A zero byte inside the header would end the text early. */
    if (memchr(header, 0, n)) {
        fprintf(stderr, "y4m [error]: the stream header holds a zero byte\n");
        return -1;
    }
    h->seq_header_len = n;
    return y4m_parse_stream_header(h, header, props);
}

static int y4m_open(const char *psz_filename, hnd_t *p_handle, input_props_t *props, input_opts_t *)
{
    y4m_input_t *h = (y4m_input_t *)calloc(1, sizeof(y4m_input_t));
    if (!h)
        return -1;
    props->b_vfr = 0;
    h->next_frame = 0;
    h->frame_header_len = strlen(Y4M_FRAME_MAGIC) + 1;

    if (!strcmp(psz_filename, "-"))
        h->fh = stdin;
    else
        h->fh = fopen(psz_filename, "rb");
    if (!h->fh) {
        free(h);
        return -1;
    }
    if (y4m_read_stream_header(h, props)) {
        fclose(h->fh);
        free(h);
        return -1;
    }
    *p_handle = h;
    return 0;
}

static int y4m_get_frame_count(hnd_t handle)
{
    y4m_input_t *h = (y4m_input_t *)handle;
    if (!is_regular_file(h->fh))
        return 0;
    int64_t i_pos = ftello(h->fh);
    if (i_pos < 0 || fseeko(h->fh, 0, SEEK_END))
        return 0;
    int64_t i_size = ftello(h->fh);
    fseeko(h->fh, i_pos, SEEK_SET);
    if (i_size <= h->seq_header_len)
        return 0;
    /* A partial frame at the end counts, so that reading it reports where
     * the input ends instead of the run stopping short without a word. */
    const int64_t i_frame_bytes = input_frame_size(h->width, h->height) + h->frame_header_len;
    int64_t i_count = (i_size - h->seq_header_len + i_frame_bytes - 1) / i_frame_bytes;
    return i_count > INT_MAX ? INT_MAX : (int)i_count;
}

/* Reads a frame header and the three planes of frame i_frame.  0 on
 * success; 1 at a clean end of the stream (no byte of the frame there);
 * OVRA_INPUT_READ_ERROR after a message when the frame is damaged. */
int y4m_read_frame(y4m_input_t *h, uint8_t *plane[3], int i_frame)
{
    char header[sizeof(Y4M_FRAME_MAGIC)];
    size_t slen = strlen(Y4M_FRAME_MAGIC);
    size_t i_read = fread(header, 1, slen, h->fh);
    if (i_read != slen) {
        if (ferror(h->fh)) {
            fprintf(stderr, "y4m [error]: read error at frame %d: %s\n", i_frame, strerror(errno));
            return OVRA_INPUT_READ_ERROR;
        }
        if (!i_read)
            return 1;
        fprintf(stderr, "y4m [error]: incomplete frame header at frame %d\n", i_frame);
        return OVRA_INPUT_READ_ERROR;
    }
    header[slen] = 0;
    if (strncmp(header, Y4M_FRAME_MAGIC, slen)) {
        uint32_t magic = (uint8_t)header[0] | (uint8_t)header[1] << 8 | (uint8_t)header[2] << 16 |
                         (uint32_t)(uint8_t)header[3] << 24;
        /* Printable text only, so that a binary header cannot garble the terminal. */
        for (size_t k = 0; k < slen; k++)
            if ((unsigned char)header[k] < 0x20 || (unsigned char)header[k] > 0x7e)
                header[k] = '.';
        fprintf(stderr, "y4m [error]: bad header magic (%" PRIx32 " <=> %s)\n", magic, header);
        return OVRA_INPUT_READ_ERROR;
    }

    /* The frame parameters are skipped up to and including the newline. */
    int i_params = 0, b_newline = 0;
    while (i_params < Y4M_MAX_FRAME_PARAMS) {
        int c = getc(h->fh);
        if (c == EOF)
            break;
        i_params++;
        if (c == '\n') {
            b_newline = 1;
            break;
        }
    }
    if (!b_newline) {
        fprintf(stderr, "y4m [error]: bad frame header!\n");
        return OVRA_INPUT_READ_ERROR;
    }
    h->frame_header_len = i_params + (int)slen;

    size_t i_luma = (size_t)h->width * h->height;
    size_t i_sizes[3] = { i_luma, i_luma / 4, i_luma / 4 };
    for (int k = 0; k < 3; k++) {
        if (fread(plane[k], 1, i_sizes[k], h->fh) != i_sizes[k]) {
            if (ferror(h->fh))
                fprintf(stderr, "y4m [error]: read error at frame %d: %s\n", i_frame, strerror(errno));
            else
                fprintf(stderr, "y4m [error]: incomplete frame %d: the input ends within it\n", i_frame);
            return OVRA_INPUT_READ_ERROR;
        }
    }
    return 0;
}

static int y4m_read_picture(ovra_picture_t *pic, hnd_t handle, int i_frame)
{
    y4m_input_t *h = (y4m_input_t *)handle;

    if (i_frame > h->next_frame) {
        if (is_regular_file(h->fh)) {
            int64_t i_pos = h->seq_header_len + (int64_t)i_frame * (input_frame_size(h->width, h->height) + h->frame_header_len);
            if (fseeko(h->fh, i_pos, SEEK_SET)) {
                fprintf(stderr, "y4m [error]: cannot seek to frame %d\n", i_frame);
                return OVRA_INPUT_READ_ERROR;
            }
        } else {
            while (i_frame > h->next_frame) {
                int ret = y4m_read_frame(h, pic->img.plane, h->next_frame);
                if (ret)
                    return ret;
                h->next_frame++;
            }
        }
    }

    int ret = y4m_read_frame(h, pic->img.plane, i_frame);
    if (ret)
        return ret;
    h->next_frame = i_frame + 1;
    return 0;
}

static int y4m_close(hnd_t handle)
{
    y4m_input_t *h = (y4m_input_t *)handle;
    if (!h)
        return 0;
    fclose(h->fh);
    free(h);
    return 0;
}

extern "C" const input_module_t y4m_input = { y4m_open, y4m_get_frame_count, ovra_picture_alloc, y4m_read_picture,
                                             NULL, ovra_picture_clean, y4m_close };
