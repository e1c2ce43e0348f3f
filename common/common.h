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
static inline double ovra_qp_to_qscale(double qp) { return 0.85 * pow(2.0, (qp - 12.0) / 6.0); }
static inline double ovra_qscale_to_qp(double qscale) { return 12.0 + 6.0 * log2(qscale / 0.85); }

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

/* ---- the slice header ---------------------------------------------------- */

typedef struct ovra_slice_header_t
{
    ovra_sps_t *sps;
    ovra_pps_t *pps;

    int i_type;                 /* OVRA_SLICE_TYPE_* */
    int i_first_mb;
    int i_last_mb;

    int i_pps_id;

    int i_frame_num;

    int b_mbaff;                /* macroblock rows are coded as field pairs */
    int b_field_pic;
    int b_bottom_field;

    int i_idr_pic_id;           /* -1 when the slice is not IDR */

    int i_poc_lsb;
    int i_delta_poc_bottom;
    int i_delta_poc[2];
    int i_redundant_pic_cnt;

    int b_direct_spatial;

    int b_num_ref_idx_override;
    int i_num_ref_idx_l0_active;
    int i_num_ref_idx_l1_active;

    int b_ref_pic_list_reordering_l0;
    int b_ref_pic_list_reordering_l1;
    struct
    {
        int idc;
        int arg;
    } ref_pic_list_order[2][16];

    int i_mmco_remove_from_end;
    int i_mmco_count;
    struct
    {
        int i_difference_of_pic_nums;
        int i_poc;
    } mmco[16];

    int i_cabac_init_idc;

    int i_qp;
    int i_qp_delta;
    int b_sp_for_switch;
    int i_qs_delta;

    int i_disable_deblock;      /* 0 filter on, 1 off */
    int i_alpha_c0_offset;      /* twice the parameter value */
    int i_beta_offset;

    /* explicit weights per list-0 entry and plane (Y, U, V); a record
     * without kernels is not weighted */
    ovra_weight_t weight[32][3];
} ovra_slice_header_t;

/* ---- statistics ---------------------------------------------------------- */

/* What the slice writer and rate control count while one frame is coded. */
typedef struct ovra_frame_stats_t
{
    int i_mv_bits;
    int i_tex_bits;
    int i_misc_bits;
    int i_mb_count[19];         /* per macroblock type */
    int i_mb_count_i;
    int i_mb_count_p;
    int i_mb_count_skip;
    int i_mb_count_8x8dct[2];
    int i_mb_count_ref[2][32];
    int i_mb_partition[17];
    int i_mb_cbp[6];
    int i_mb_pred_mode[3][13];
    int i_direct_score[2];
    /* everything above is summed over slice threads */
    int64_t i_ssd[3];
    double f_ssim;
} ovra_frame_stats_t;

/* The run's totals; per-type arrays are indexed by slice type (P, B, I, SP, SI). */
typedef struct ovra_run_stats_t
{
    int i_frame_count[5];
    int64_t i_frame_size[5];
    double f_frame_qp[5];
    int i_bframe_runs[OVRA_BFRAME_MAX + 1];
    int64_t i_ssd_global[5];
    double f_psnr_average[5];
    double f_psnr_mean_y[5];
    double f_psnr_mean_u[5];
    double f_psnr_mean_v[5];
    double f_ssim_mean_y[5];
    int64_t i_mb_count[5][19];
    int64_t i_mb_partition[2][17];
    int64_t i_mb_count_8x8dct[2];
    int64_t i_mb_count_ref[2][2][32];
    int64_t i_mb_cbp[6];
    int64_t i_mb_pred_mode[3][13];
    int i_direct_score[2];
    int i_direct_frames[2];
    int i_wpred[3];
} ovra_run_stats_t;

typedef struct ovra_lookahead_t ovra_lookahead_t;
typedef struct ovra_ratecontrol_t ovra_ratecontrol_t;

/* ---- the encoder context ------------------------------------------------ */

/* Members are in the order of the pipeline: each frame thread's context is
 * brought up to date from the previous one by copying the stretch from
 * i_coded_frame up to the per-macroblock arrays of mb (see encoder.cpp). */
struct ovra_encoder_t
{
    /* The parameter record comes first, so a context also serves as a
     * record wherever only the parameters are read (logging, kernel setup). */
    ovra_param_t param;

    /* [0] the handle, [1 .. i_threads-1] further frame or slice threads,
     * [i_threads] the lookahead thread's context when it runs */
    ovra_encoder_t *thread[OVRA_THREAD_MAX + 1];
    pthread_t thread_handle;
    int b_thread_running;       /* read and written atomically */
    int i_thread_result;        /* result of the thread body, read after join */
    /* the members the next frame's context takes over, saved before this
     * context's frame thread starts (the thread changes some of them) */
    uint8_t *handoff;

    int i_phase;                /* handle only: context that takes the next frame */
    int b_flushed;              /* handle only: a call without a picture came; no picture may follow */

    int i_band_first_row;       /* macroblock rows this context codes */
    int i_band_end_row;

    struct
    {
        int i_nal_count;
        int i_nal_capacity;
        ovra_nal_t *nal_units;
        int i_bitstream_size;
        uint8_t *bitstream;
        ovra_bitstream_t bit_writer;
    } out;

    uint8_t *nal_buffer;
    int nal_buffer_size;

    /* ---- copied between frame threads from here ---- */
    int i_coded_frame;          /* -1 before the first */
    int i_frame_num;
    int i_thread_frames;
    int i_slice_nal_type;
    int i_slice_nal_priority;

    /* frame-type decision counters, in field periods (64 bits: see the
     * frame's durations) but for the input number */
    int64_t disp_fields;
    int disp_fields_last_frame;
    int64_t prev_duration;
    int64_t coded_fields;
    int64_t cpb_delay;
    int64_t coded_fields_la;
    int64_t cpb_delay_la;

    ovra_sps_t sps_array[1];
    ovra_sps_t *sps;
    ovra_pps_t pps_array[1];
    ovra_pps_t *pps;
    int i_idr_pic_id;
    int i_dts_compress_multiplier;

    /* quantisation tables, per list and QP */
    uint16_t (*quant4_mf[4])[16];
    uint16_t (*quant8_mf[2])[64];
    uint16_t (*quant4_bias[4])[16];
    uint16_t (*quant8_bias[2])[64];
    int (*dequant4_mf[4])[16];
    int (*dequant8_mf[2])[64];
    int (*unquant4_mf[4])[16];
    int (*unquant8_mf[2])[64];

    /* motion-vector cost tables by lambda */
    uint16_t *mv_cost_tables[92];
    uint16_t *mv_cost_fpel_tables[92][4];

    /* chroma QP by luma QP, offset already applied; valid for -12 .. 63 */
    const uint8_t *chroma_qp_table;

    ovra_slice_header_t sh;

    ovra_cabac_t cabac;

    struct
    {
        ovra_frame_t **current;          /* decided frames in coding order */
        ovra_frame_t **free_frames[2];   /* by kind: input, reconstruction */
        ovra_frame_t **free_holders;     /* weighted-prediction duplicates */
        ovra_frame_t *references[OVRA_REF_MAX + 2];

        int i_last_keyframe;
        int i_input_count;
        int i_max_dpb;
        int i_max_ref0;
        int i_max_ref1;
        int i_delay;
        int i_dts_lag;
        int64_t i_dts_lag_pts;  /* pts of input frame i_dts_lag (of frame 0 until that one comes) */
        int64_t i_dts_first_step;
        int64_t dts_ring[2];
        int64_t i_max_pts;
        int64_t i_prev_max_pts;
        int b_have_lowres;
        int b_p4x4_at_open;
    } frames;

    ovra_frame_t *fenc;
    ovra_frame_t *fdec;
    int i_ref0;
    ovra_frame_t *ref_list0[OVRA_REF_MAX + 3];
    int i_ref1;
    ovra_frame_t *ref_list1[OVRA_REF_MAX + 3];
    int b_reorder_needed[2];

    int initial_cpb_removal_delay;
    int initial_cpb_removal_delay_offset;
    int64_t i_first_pts;

    /* quantised levels of the current macroblock, in scan order */
    struct
    {
        OVRA_ALIGNED_16(int16_t luma_dc[16]);
        OVRA_ALIGNED_16(int16_t chroma_dc[2][4]);
        OVRA_ALIGNED_16(int16_t luma8x8[4][64]);
        OVRA_ALIGNED_16(int16_t block4x4[24][16]);
    } residual;

    ovra_mb_t mb;
    /* ---- up to here (the per-macroblock arrays of mb excluded) ---- */

    ovra_ratecontrol_t *rc;

    struct
    {
        ovra_frame_stats_t frame_stats;
        ovra_run_stats_t run_stats;
    } stats;

    /* noise reduction: [0] 4x4 blocks, [1] 8x8 blocks */
    uint32_t nr_sum[2][64];
    uint32_t nr_count[2];
    uint16_t nr_offset[2][64];

    uint8_t *scratch_buffer;

    /* integral images of reference frames also hold 4x4 block sums (set at
     * open from the 4x4 inter partitions); frame creation sizes them */
    int b_integral_4x4;

    /* kernel tables, filled at open from param.cpu */
    ovra_predict_functions_t predict;
    ovra_pixel_functions_t pixel;
    ovra_mc_functions_t mc;
    ovra_dct_functions_t dct;
    ovra_zigzag_functions_t zigzag;
    ovra_quant_functions_t quant;
    ovra_deblock_functions_t deblock;

    ovra_lookahead_t *lookahead;
};

#endif
