/* Copying a packed I420 frame into an encoder picture, for the benchmarks that code clips held in memory. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ovra.h"

/* f holds w x h luma samples followed by the two w/2 x h/2 chroma planes. */
static inline void bench_picture_load(ovra_picture_t *pic, const uint8_t *f, int w, int h)
{
    for (int y = 0; y < h; y++)
        memcpy(pic->img.plane[0] + y * pic->img.i_stride[0], f + (size_t)y * w, (size_t)w);
    for (int k = 0; k < 2; k++)
        for (int y = 0; y < h / 2; y++)
            memcpy(pic->img.plane[1 + k] + y * pic->img.i_stride[1 + k],
                   f + (size_t)w * h + (size_t)k * (w / 2) * (h / 2) + (size_t)y * (w / 2), (size_t)w / 2);
}
