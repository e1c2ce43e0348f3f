/* scale.h: conversion of decoded pictures to planar 4:2:0 at a fixed size,
 * shared by the libavformat and FFMS2 inputs. */
#ifndef OVRA_INPUT_SCALE_H
#define OVRA_INPUT_SCALE_H

#include "input/input.h"

struct SwsContext;

typedef struct
{
    struct SwsContext *ctx;     /* or none */
    int i_width, i_height;      /* what it was made for */
    int i_pix_fmt;
    int i_dst_width, i_dst_height; /* the first frame's size */
    int b_quiet;                /* the input options' switch */
    /* An odd width or height: the converter writes chroma planes of half the
     * size rounded up, one row or column more than a picture of that size
     * holds; they go here first (none until needed). */
    uint8_t *chroma[2];
    int i_chroma_stride;
} input_scaler_t;

/* Converts one picture of the given size and pixel format into pic's planes,
 * rebuilding the scaler (with a warning) when size or format changed since
 * the last call; 0, or -1 after a message under the module's name.  The
 * picture is one of ovra_picture_alloc's for the scaler's destination size. */
int input_scale(input_scaler_t *s, const char *module, const uint8_t *const src[4], const int src_stride[4],
                int i_width, int i_height, int i_pix_fmt, ovra_picture_t *pic, int i_frame);

void input_scaler_close(input_scaler_t *s);

#endif
