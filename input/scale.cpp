/* scale.cpp: conversion of decoded pictures to planar 4:2:0 (libswscale). */
#ifdef HAVE_LAVF
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "input/scale.h"

/* The converter's chroma planes for an odd size; 0, or -1 when there is no
 * memory for them. */
static int scaler_alloc_chroma(input_scaler_t *s)
{
    // The buffer is made once and kept for later frames without comparing sizes, so the output
    // size must not change between the first odd-sized conversion and input_scaler_close.
    if (s->chroma[0])
        return 0;
    // Rounded up, as a 4:2:0 plane of an odd size needs: 5x3 output gives 3x2 chroma, 12 bytes for
    // both planes.
    int w = (s->i_dst_width + 1) / 2, h = (s->i_dst_height + 1) / 2;
    s->chroma[0] = (uint8_t *)malloc(2 * (size_t)w * h);
    if (!s->chroma[0])
        return -1;
    s->chroma[1] = s->chroma[0] + (size_t)w * h;
    s->i_chroma_stride = w;
    return 0;
}

// Converts one decoded picture to the output size, keeping the swscale context from call to call
// while the source size and format stay the same. Returns 0, or -1 after a message.
int input_scale(input_scaler_t *s, const char *module, const uint8_t *const src[4], const int src_stride[4],
                int i_width, int i_height, int i_pix_fmt, ovra_picture_t *pic, int i_frame)
{
    // Only the source side is compared: after a change in mid-stream, pictures are still scaled to
    // the same output size.
    if (s->ctx && (s->i_width != i_width || s->i_height != i_height || s->i_pix_fmt != i_pix_fmt)) {
        sws_freeContext(s->ctx);
        s->ctx = NULL;
        const char *name = av_get_pix_fmt_name((AVPixelFormat)i_pix_fmt);
        input_warn(s->b_quiet, module, "stream properties changed to %dx%d, %s at frame %d  \n", i_width,
                   i_height, name ? name : "unknown", i_frame);
    }
    if (!s->ctx) {
        s->i_width = i_width;
        s->i_height = i_height;
        s->i_pix_fmt = i_pix_fmt;
        if (i_width > 0 && i_height > 0 && i_pix_fmt >= 0)
            s->ctx = sws_getContext(i_width, i_height, (AVPixelFormat)i_pix_fmt, s->i_dst_width, s->i_dst_height,
                                    AV_PIX_FMT_YUV420P, SWS_BICUBIC, NULL, NULL, NULL);
        if (!s->ctx) {
            fprintf(stderr, "%s [error]: could not open swscale context\n", module);
            return -1;
        }
    }
    uint8_t *dst[4] = { pic->img.plane[0], pic->img.plane[1], pic->img.plane[2], NULL };
    int dst_stride[4] = { pic->img.i_stride[0], pic->img.i_stride[1], pic->img.i_stride[2], 0 };
    // The lowest bit of the OR is set when either dimension is odd.
    int b_odd = (s->i_dst_width | s->i_dst_height) & 1;
    if (b_odd) {
        if (scaler_alloc_chroma(s)) {
            fprintf(stderr, "%s [error]: malloc failed\n", module);
            return -1;
        }
        // Luma still goes straight into the picture; only chroma takes the detour. At 5x3 the copy
        // below keeps 2 columns and 1 row of each 3x2 plane.
        dst[1] = s->chroma[0];
        dst[2] = s->chroma[1];
        dst_stride[1] = dst_stride[2] = s->i_chroma_stride;
    }
    if (sws_scale(s->ctx, src, src_stride, 0, i_height, dst, dst_stride) <= 0) {
        fprintf(stderr, "%s [error]: could not convert frame %d\n", module, i_frame);
        return -1;
    }
    /* the picture's chroma planes hold half the size rounded down */
    if (b_odd)
        for (int p = 0; p < 2; p++)
            for (int y = 0; y < s->i_dst_height / 2; y++)
                memcpy(pic->img.plane[1 + p] + (size_t)y * pic->img.i_stride[1 + p],
                       s->chroma[p] + (size_t)y * s->i_chroma_stride, s->i_dst_width / 2);
    return 0;
}

void input_scaler_close(input_scaler_t *s)
{
    if (s->ctx)
        sws_freeContext(s->ctx);
    s->ctx = NULL;
    // This releases both planes, since chroma[1] points into the same block.
    free(s->chroma[0]);
    s->chroma[0] = s->chroma[1] = NULL;
}
#endif
