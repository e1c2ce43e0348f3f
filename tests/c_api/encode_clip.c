/* encode_clip.c: a plain C user of the library, for the interface tests. */
/*
 * Usage: encode_clip OUT.264 DUMP.yuv [THREADS]
 * Encodes 12 frames of a generated 96x64 moving picture at constant QP 26,
 * writes the stream to OUT.264 and the encoder's reconstruction to
 * DUMP.yuv, and exits 0 when every call worked.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ovra.h"

#define WIDTH 96
#define HEIGHT 64
#define FRAMES 12

static int write_nals(FILE *f, const ovra_nal_t *nal, int n)
{
    int i;
    for (i = 0; i < n; i++)
        if (fwrite(nal[i].p_payload, 1, (size_t)nal[i].i_payload, f) != (size_t)nal[i].i_payload)
            return -1;
    return 0;
}

int main(int argc, char **argv)
{
    ovra_param_t param;
    ovra_picture_t pic, out;
    ovra_encoder_t *h;
    ovra_nal_t *nal;
    int n, frame, x, y, size;
    FILE *f;

    if (argc < 3)
    {
        fprintf(stderr, "usage: encode_clip OUT.264 DUMP.yuv [THREADS]\n");
        return 2;
    }
    ovra_param_default(&param);
    param.i_width = WIDTH;
    param.i_height = HEIGHT;
    param.i_fps_num = 25;
    param.i_fps_den = 1;
    param.psz_dump_yuv = argv[2]; /* the library never frees a record's texts */
    if (ovra_param_parse(&param, "qp", "26") ||
        ovra_param_parse(&param, "threads", argc > 3 ? argv[3] : "1") ||
        ovra_param_parse(&param, "no-such-option", "1") != OVRA_PARAM_BAD_NAME)
    {
        fprintf(stderr, "encode_clip: option parsing failed\n");
        return 1;
    }
    h = ovra_encoder_open(&param);
    if (!h)
    {
        fprintf(stderr, "encode_clip: the encoder did not open\n");
        return 1;
    }
    f = fopen(argv[1], "wb");
    if (!f || ovra_picture_alloc(&pic, OVRA_CSP_I420, WIDTH, HEIGHT) < 0)
        return 1;

    for (frame = 0; frame < FRAMES; frame++)
    {
        for (y = 0; y < HEIGHT; y++)
            for (x = 0; x < WIDTH; x++)
                pic.img.plane[0][y * pic.img.i_stride[0] + x] =
                    (unsigned char)(((x + 2 * frame) * 5 + ((y + frame) ^ x) * 3) & 0xff);
        for (y = 0; y < HEIGHT / 2; y++)
            for (x = 0; x < WIDTH / 2; x++)
            {
                pic.img.plane[1][y * pic.img.i_stride[1] + x] = (unsigned char)(128 + ((x + frame) & 31));
                pic.img.plane[2][y * pic.img.i_stride[2] + x] = (unsigned char)(100 + (y & 63));
            }
        pic.i_pts = frame;
        size = ovra_encoder_encode(h, &nal, &n, &pic, &out);
        if (size < 0 || (size > 0 && write_nals(f, nal, n) < 0))
            return 1;
    }
    while (ovra_encoder_delayed_frames(h) > 0)
    {
        size = ovra_encoder_encode(h, &nal, &n, NULL, &out);
        if (size < 0 || (size > 0 && write_nals(f, nal, n) < 0))
            return 1;
    }
    ovra_picture_clean(&pic);
    ovra_encoder_close(h);
    if (fclose(f))
        return 1;
    return 0;
}
