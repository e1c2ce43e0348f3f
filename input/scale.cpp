/* scale.cpp: conversion of decoded pictures to planar 4:2:0 (libswscale). */
#ifdef HAVE_LAVF
extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "input/scale.h"

int input_scale(input_scaler_t *s, const char *module, const uint8_t *const src[4], const int src_stride[4],
                int i_width, int i_height, int i_pix_fmt, ovra_picture_t *pic, int i_frame)
{
    if (s->ctx && (s->i_width != i_width || s->i_height != i_height || s->i_pix_fmt != i_pix_fmt)) {
        sws_freeContext(s->ctx);
        s->ctx = NULL;
        const char *name = av_get_pix_fmt_name((AVPixelFormat)i_pix_fmt);
        input_warn(module, "stream properties changed to %dx%d, %s at frame %d  \n", i_width, i_height,
                   name ? name : "unknown", i_frame);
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
    if (sws_scale(s->ctx, src, src_stride, 0, i_height, pic->img.plane, pic->img.i_stride) <= 0) {
        fprintf(stderr, "%s [error]: could not convert frame %d\n", module, i_frame);
        return -1;
    }
    return 0;
}

void input_scaler_close(input_scaler_t *s)
{
    if (s->ctx)
        sws_freeContext(s->ctx);
    s->ctx = NULL;
}
#endif
