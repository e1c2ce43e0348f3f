/*
 * ratecontrol.h: rate control, the quantiser of every frame and macroblock.
 *
 * Every thread context has one record; the records of one encoder are one
 * array, record 0 being the handle's.  Fields that other threads read while
 * their owner may write them (frame_size_predicted, frame_size_target,
 * buffer_rate, buffer_fill_real) are accessed through ovra_atomic_*.
 * Under the deterministic setting a frame reads of the others only what
 * the order of frames and rows fixes: the values the frames in flight
 * started with, a reference's rows as far as its row wait made them
 * certain, and the other slice threads' predictions row by row.
 */
#ifndef OVRA_ENCODER_RATECONTROL_H
#define OVRA_ENCODER_RATECONTROL_H

#include "common/common.h"

/* A linear size predictor: size = (coef * var + offset) / (q * count). */
typedef struct ovra_predictor_t
{
    double coef;
    double count;
    double decay;
    double offset;
} ovra_predictor_t;

/* One frame of a first pass's statistics. */
typedef struct ovra_ratecontrol_entry_t
{
    int slice_type;
    int frame_type;
    int b_reference;
    double qscale;
    int mv_bits;
    int tex_bits;
    int misc_bits;
    uint64_t expected_bits;
    double expected_fill;
    double new_qscale;
    int new_qp;
    int imb;
    int pmb;
    int smb;
    float blurred_cplx;
    char direct;
    int16_t w_scale;
    int16_t w_offset;
    int16_t w_denom;
    int ref_count[16];
    int ref_used;
    int64_t dur;        /* field periods, as the frame's durations */
    int64_t cpbdur;
} ovra_ratecontrol_entry_t;

typedef struct ovra_band_sync_t ovra_band_sync_t;

struct ovra_ratecontrol_t
{
    int b_one_pass;
    int b_two_pass;
    int b_vbv;
    int b_cbr;
    double fps;
    double bitrate;
    double ratetol;
    double qcomp;
    int mb_count;
    int const_qp[5];            /* by slice type */

    ovra_ratecontrol_entry_t *cur_entry;    /* none outside a second pass */

    int frame_qp;
    int cur_row_qp;
    float qp_float;
    float qp_sum_rc;
    float qp_sum_aq;
    float qp_novbv;
    int forced_qp;

    double buffer_size;
    double buffer_fill_real;    /* thread 0's record only */
    double buffer_fill_planned;
    double buffer_rate;
    double vbv_rate;
    ovra_predictor_t *frame_preds;
    int b_single_frame_vbv;
    double crf_max_step;

    int last_cost;
    double last_rate_eq;
    double cplx_ratio_sum;
    double expected_bits_sum;
    double target_bits_window;
    double abr_decay;
    double short_cplx_sum;
    double short_cplx_count;
    double crf_rate_factor;
    double ip_qp_offset;
    double pb_qp_offset;

    /* statistics files */
    FILE *p_stat_file_out;
    char *psz_stat_file_tmpname;
    FILE *p_mbtree_stat_file_out;
    char *psz_mbtree_stat_file_tmpname;
    char *psz_mbtree_stat_file_name;
    FILE *p_mbtree_stat_file_in;

    int num_entries;
    ovra_ratecontrol_entry_t *entries;

    double prev_qscale;
    double prev_qscale_by_type[5];
    int last_anchor_type;
    double p_qp_accum;
    double p_qp_weight;
    double p_qp_weight_last;
    double qscale_min[5];
    double qscale_max[5];
    double qscale_step;

    uint16_t *mbtree_buf[2];
    int mbtree_buf_pos;

    float frame_size_predicted;
    /* the larger of frame_size_predicted and frame_size_target as they
     * stood when the frame started: what the other frame threads count it
     * at under the deterministic setting, whatever its rows have got to */
    double frame_size_planned;
    /* the first reference of list 0 and of list 1 had finished when the
     * frame started: all its rows' QPs and bits are final */
    int b_ref_finished[2];
    double frame_size_limit;
    double frame_size_target;
    double slice_size_target;
    double row_error_margin;
    ovra_predictor_t *row_pred_cur;
    ovra_predictor_t row_preds[5][2];
    ovra_predictor_t *b_from_p_pred;
    ovra_band_sync_t *band_sync;    /* slice threads with VBV: the bands' posted predictions */
    int b_run;
    int b_run_bits;

    int zone_count;
    ovra_zone_t *zone_list;
    ovra_zone_t *zone_prev;

    int cpb_delay_init;
    int cpb_delay_offset_init;
    double first_removal_time;
    double prev_final_arrival;
};

#ifdef __cplusplus
extern "C" {
#endif

int  ratecontrol_init(ovra_encoder_t *h);
void ovra_ratecontrol_free(ovra_encoder_t *h);

/* ---- frame QP ---- */

void ovra_ratecontrol_predictor_update(ovra_predictor_t *p, double q, double var, double bits);

void ovra_ratecontrol_frame_start(ovra_encoder_t *h, int forced_qp_plus1, int overhead);
int  ovra_ratecontrol_frame_qp(ovra_encoder_t *h);
float ovra_ratecontrol_estimate_qscale(ovra_encoder_t *h);
double ovra_ratecontrol_qscale_from_complexity(ovra_encoder_t *h, ovra_ratecontrol_entry_t *rce, double rate_factor,
                                               int frame_num);
/* The zone that holds a frame (the last matching one of the table), or none. */
ovra_zone_t *ovra_ratecontrol_get_zone(ovra_encoder_t *h, int frame_num);

/* ---- macroblock and row control, frame end ---- */
void ovra_ratecontrol_mb_qp(ovra_encoder_t *h);
void ovra_ratecontrol_mb_done(ovra_encoder_t *h, int bits);
double ovra_ratecontrol_predict_frame_size(ovra_encoder_t *h, int y, int qp);
int  ratecontrol_end(ovra_encoder_t *h, int bits, int *filler);
int  ovra_ratecontrol_cpb_fullness(ovra_encoder_t *h);

void ovra_ratecontrol_frame_threads_sync(ovra_encoder_t *cur, ovra_encoder_t *prev, ovra_encoder_t *next);
void ovra_ratecontrol_slices_distribute(ovra_encoder_t *h);
void ovra_ratecontrol_slices_normalise(ovra_encoder_t *h);
void ovra_ratecontrol_slices_merge(ovra_encoder_t *h);
/* Slice threads with VBV under the deterministic setting: the bands' row
 * controls read each other's predictions row by row.  band_done is called
 * for every band when its thread stops, whether or not it reached its last
 * row, and for a band whose thread could not start. */
int  ovra_ratecontrol_band_sync_init(ovra_encoder_t *h);
void ovra_ratecontrol_band_sync_free(ovra_band_sync_t *s);
void ovra_ratecontrol_band_done(ovra_encoder_t *h);

/* VBV, level and QP-range clipping of a proposed qscale. */
double ovra_ratecontrol_clip_qscale(ovra_encoder_t *h, int slice_type, double q);

/* VBV, HRD and rate-factor values from the parameters; at open with b_init,
 * and when a reconfiguration changed them. */
void ovra_ratecontrol_setup_vbv(ovra_encoder_t *h, int b_init);

void ovra_ratecontrol_print_summary(ovra_encoder_t *h);

/* ---- adaptive quantisation ---- */
void ovra_ratecontrol_aq_frame(ovra_encoder_t *h, ovra_frame_t *frame);
uint32_t ovra_ratecontrol_mb_energy(ovra_encoder_t *h, int mb_x, int mb_y, ovra_frame_t *frame);

/* ---- statistics files and zones ---- */
int  ovra_ratecontrol_zones_init(ovra_encoder_t *h);
int  ovra_ratecontrol_stats_init(ovra_encoder_t *h);
void ovra_ratecontrol_stats_close(ovra_encoder_t *h);
void ovra_ratecontrol_zones_free(ovra_encoder_t *h);
int  ovra_ratecontrol_stats_write(ovra_encoder_t *h);
/* The statistics entry of an input frame, or none past the table's end. */
ovra_ratecontrol_entry_t *ovra_ratecontrol_entry(ovra_encoder_t *h, int frame_num);
int  ovra_ratecontrol_stats_slice_type(ovra_encoder_t *h, int frame_num);
int  ovra_ratecontrol_stats_ref_order(ovra_encoder_t *h);
int  ovra_ratecontrol_mbtree_read(ovra_encoder_t *h, ovra_frame_t *frame);
void ovra_ratecontrol_apply_stats_weights(ovra_encoder_t *h, ovra_frame_t *frame);
int  ovra_ratecontrol_file_is_regular(FILE *file);
char *ovra_ratecontrol_strcat_alloc(const char *a, const char *b);
/* Parses statistics text into rc->entries (second pass); 0 or -1. */
int  ovra_ratecontrol_stats_parse(ovra_encoder_t *h, char *stats_buf);

/* ---- second-pass plan ---- */
double ovra_ratecontrol_qscale_to_bits(const ovra_ratecontrol_entry_t *rce, double q);
int  ovra_ratecontrol_pass2_init(ovra_encoder_t *h);
int  ovra_ratecontrol_vbv_pass2_search(ovra_encoder_t *h, double *fills, int *t0, int *t1, int over);

/* Prediction of a size predictor at qscale q for complexity var. */
static inline double ovra_ratecontrol_predict_size(const ovra_predictor_t *p, double q, double var)
{
    return (p->coef * var + p->offset) / (q * p->count);
}

#ifdef __cplusplus
}
#endif

#endif
