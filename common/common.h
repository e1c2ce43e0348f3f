/*
 * common.h: the library's internal umbrella header.
 *
 * Small shared helpers, the foundation's services (logging, memory, time),
 * and the encoder context ovra_encoder_t, whose members follow the order in
 * which the pipeline copies them between thread contexts.
 */
#ifndef OVRA_COMMON_COMMON_H
#define OVRA_COMMON_COMMON_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ovra.h"
#include "common/osdep.h"

/* ---- small helpers ------------------------------------------------------ */

#define OVRA_MIN(a, b) ((a) < (b) ? (a) : (b))
#define OVRA_MAX(a, b) ((a) > (b) ? (a) : (b))
#define OVRA_MIN3(a, b, c) OVRA_MIN((a), OVRA_MIN((b), (c)))
#define OVRA_MAX3(a, b, c) OVRA_MAX((a), OVRA_MAX((b), (c)))
#define OVRA_ARRAY_ELEMS(a) (sizeof(a) / sizeof((a)[0]))

#define OVRA_COST_MAX (1 << 28)
#define OVRA_THREAD_MAX 128
#define OVRA_BFRAME_MAX 16
#define OVRA_REF_MAX 16

static inline int ovra_clip3(int v, int i_min, int i_max)
{
    return v < i_min ? i_min : v > i_max ? i_max : v;
}
static inline double ovra_clip3f(double v, double f_min, double f_max)
{
    return v < f_min ? f_min : v > f_max ? f_max : v;
}
static inline uint8_t ovra_clip_uint8(int x)
{
    return x & (~255) ? (uint8_t)((-x) >> 31) : (uint8_t)x;
}
static inline int ovra_median(int a, int b, int c)
{
    int t = (a - b) & ((a - b) >> 31);
    a -= t;
    b += t;
    b -= (b - c) & ((b - c) >> 31);
    b += (a - b) & ((a - b) >> 31);
    return b;
}

#include <math.h>
static inline float ovra_qp_to_qscale(float qp) { return 0.85f * powf(2.0f, (qp - 12.0f) / 6.0f); }
static inline float ovra_qscale_to_qp(float qscale) { return 12.0f + 6.0f * log2f(qscale / 0.85f); }

#ifdef __cplusplus
extern "C" {
#endif

/* ---- foundation services ------------------------------------------------ */

void  ovra_log(ovra_encoder_t *h, int i_level, const char *psz_fmt, ...) __attribute__((format(printf, 3, 4)));
void  ovra_log_default(void *p_unused, int i_level, const char *psz_fmt, va_list arg);
void *ovra_malloc(int i_size);
void  ovra_free(void *p);
int64_t ovra_time_us(void);
char *ovra_read_whole_file(const char *psz_name);
void  ovra_reduce_fraction(int *n, int *d);
int   ovra_cpu_num_processors(void);
char *ovra_param_to_string(ovra_param_t *p, int b_res);

#ifdef __cplusplus
}
#endif

#include "common/kernel_names.h"
#include "common/bitstream.h"
#include "common/cabac.h"
#include "common/cpu.h"
#include "common/vlc.h"
#include "common/pixel.h"
#include "common/mc.h"
#include "common/dct.h"
#include "common/quant.h"
#include "common/predict.h"
#include "common/deblock.h"
#include "common/frame.h"
#include "common/macroblock.h"
#include "common/set.h"
#include "encoder/set.h"

/* ---- the encoder context ------------------------------------------------ */

struct ovra_encoder_t
{
    /* The parameter record comes first, so a context also serves as a
     * record wherever only the parameters are read (logging, kernel setup). */
    ovra_param_t param;

    /* Filled in by the frame pipeline: threads, output buffers, counters,
     * parameter sets, quant tables, slice header, coder state, frames,
     * macroblock state, rate control, statistics, kernel tables. */

    ovra_cabac_t cabac;
    ovra_mb_t mb;

    /* kernel tables, filled at open from param.cpu */
    ovra_predict_functions_t predict;
    ovra_pixel_functions_t pixel;
    ovra_mc_functions_t mc;
    ovra_dct_functions_t dct;
    ovra_zigzag_functions_t zigzag;
    ovra_quant_functions_t quant;
    ovra_deblock_functions_t deblock;
};

#endif
