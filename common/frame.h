/*
 * frame.h: frames, frame lists, borders and row progress.
 *
 * ovra_frame_t is the encoder's internal picture: three padded planes, the
 * optional half-pel and half-resolution planes, the per-macroblock results
 * later frames read back, the lookahead's and rate control's per-frame data,
 * explicit weights, a reference count and a row-progress counter guarded by
 * a mutex and a condition variable.
 *
 * Frames come from a pool per kind (input, reconstruction) and return to it
 * when their last reference is released; records are destroyed only when
 * the encoder closes.  A duplicate holder is a shallow copy of a reference
 * frame that shares its pixel buffers but carries other explicit weights.
 *
 * Included through common/common.h, after common/mc.h (ovra_weight_t).
 */
#ifndef OVRA_COMMON_FRAME_H
#define OVRA_COMMON_FRAME_H

#include <pthread.h>
#include <stdint.h>

#include "ovra.h"

typedef struct ovra_frame_t ovra_frame_t;

/* List-0 entries of a slice reach 32 with field coding (16 frames, two
 * fields each): every per-reference array of the frame holds that many. */
#define OVRA_FRAME_REF_MAX 32

/* Lookahead distances: B-frame count + 2 entries per dimension. */
#define OVRA_FRAME_DIST_MAX 18

/* Frame types planned ahead by the lookahead. */
#define OVRA_FRAME_PLAN_MAX 251

/* Kinds of frame, the index of the free lists. */
enum
{
    OVRA_FRAME_INPUT = 0,
    OVRA_FRAME_RECON = 1,
};

/* Value a finished reference publishes as its row progress: above every row
 * a reader can wait for. */
#define OVRA_FRAME_LINES_END 10000

struct ovra_frame_t
{
    int i_poc;              /* picture order count; -1 at creation */
    int i_type;             /* OVRA_TYPE_* from the picture, later the decided type */
    int i_qp_plus1;         /* QP forced by the caller plus one; 0 = none */
    int64_t i_pts;
    int64_t i_coded_pts;    /* timestamp carried in coding order */
    /* in field periods of the timebase: 64 bits, as a fine timebase of a
     * long clip counts more of them than 32 bits hold */
    int64_t i_duration;
    int64_t i_cpb_duration;
    int64_t i_cpb_removal_delay;
    int64_t i_dpb_output_delay;
    ovra_param_t *p_param;  /* parameters that came with the picture, or none */
    int i_input_number;     /* input order; -1 at creation */
    int i_coded_number;     /* coding order */
    int64_t i_display_fields;   /* running count of display fields; -1 at creation */
    int i_frame_num;        /* H.264 frame_num; -1 at creation */
    int b_reference;        /* serves as a reference; only such frames publish rows */
    int i_pic_struct;       /* 0 automatic */
    int b_keyframe;
    uint8_t b_recon;        /* kind: OVRA_FRAME_INPUT or OVRA_FRAME_RECON */
    uint8_t b_last_b_of_group;
    uint8_t i_b_before;     /* B frames placed before it */
    float f_avg_qp_rc;
    float f_avg_qp_aq;
    int i_poc_first_ref0;

    /* geometry */
    int i_planes;           /* always 3 */
    int i_stride[3];        /* bytes */
    int i_width[3];         /* luma rounded up to 16, chroma half of it */
    int i_lines[3];         /* luma rounded up to 16 (32 with field coding) */
    int i_stride_half;
    int i_width_half;
    int i_lines_half;

    uint8_t *plane[3];      /* first pixel of each plane */
    uint8_t *hpel[4];       /* full-pel plane (= plane[0]) and the H, V, C half-pel planes */
    uint8_t *half[4];       /* half-resolution plane and its three half-pel phases */
    uint16_t *integral;     /* 8x8 block sums, then (optionally) 4x4 block sums */

    uint8_t *alloc[4];      /* owned buffers: luma (with half-pel planes), U, V, integral */
    uint8_t *alloc_half[4]; /* owned buffer of the half-resolution planes (first entry) */

    /* explicit weights per list-0 reference index and plane; all zero when
     * the frame leaves the pool */
    ovra_weight_t weights[OVRA_FRAME_REF_MAX][3];
    uint8_t *weighted_luma[OVRA_FRAME_REF_MAX];

    int b_duplicate;        /* a holder sharing another frame's buffers */
    ovra_frame_t *source;   /* the frame whose buffers and row progress are used */

    /* per-macroblock results (reconstruction frames) */
    int8_t *mb_types;
    uint8_t *mb_partitions;
    int16_t (*mvs[2])[2];   /* 16 vectors per macroblock; list 1 only with B frames */

    /* half-resolution analysis (input frames with half-resolution planes) */
    int16_t (*half_mvs[2][OVRA_FRAME_DIST_MAX - 1])[2];
    uint16_t *half_costs[OVRA_FRAME_DIST_MAX][OVRA_FRAME_DIST_MAX];
    uint8_t *half_inter_types[OVRA_FRAME_DIST_MAX][OVRA_FRAME_DIST_MAX];
    int *half_mv_costs[2][OVRA_FRAME_DIST_MAX - 1];

    int8_t *refs[2];        /* reference index per 8x8 block; list 1 only with B frames */
    int i_ref_count[2];     /* reference counts of the slice that coded the frame */
    int ref_pocs[2][OVRA_FRAME_REF_MAX];
    int16_t inv_ref_dist[2][OVRA_FRAME_REF_MAX];   /* per field parity: 256 / distance */

    int i_cost_estimate[OVRA_FRAME_DIST_MAX][OVRA_FRAME_DIST_MAX];      /* -1 = not computed */
    int i_cost_estimate_aq[OVRA_FRAME_DIST_MAX][OVRA_FRAME_DIST_MAX];
    int i_frame_cost;
    int i_intra_count[OVRA_FRAME_DIST_MAX];
    int *row_costs[OVRA_FRAME_DIST_MAX][OVRA_FRAME_DIST_MAX];    /* per macroblock row */
    int *row_cost;          /* the row_costs entry chosen for the frame */
    int *row_bits;          /* per macroblock row (reconstruction frames) */
    float *row_qp;
    float *qp_offset;       /* per macroblock, with adaptive quantisation */
    float *qp_offset_aq;
    int b_intra_cost_done;
    uint16_t *intra_cost;   /* = half_costs[0][0] */
    uint16_t *propagate_cost;
    uint16_t *inv_qscale_factor;    /* 8.8 fixed point */
    int b_scenecut;
    float weighted_cost_ratio[OVRA_FRAME_DIST_MAX];
    int i_luma_sum;
    int64_t i_luma_ssd;
    double hrd_times[4];
    uint8_t planned_types[OVRA_FRAME_PLAN_MAX];
    int planned_costs[OVRA_FRAME_PLAN_MAX];
    double planned_durations[OVRA_FRAME_PLAN_MAX];
    int64_t i_plan_fields;
    int64_t i_plan_cpb_delay;

    /* Row progress: luma rows of the reconstruction that are final.  Written
     * only under mutex (ovra_frame_publish_lines); read under it or with
     * ovra_frame_lines_done, never as a plain field. */
    int i_lines_done;
    int i_weighted_lines;
    int i_reference_count;
    pthread_mutex_t mutex;
    pthread_cond_t cv_progress;

    float f_refresh_pos;
    int i_refresh_first_col;
    int i_refresh_last_col;
};

/* Synchronized frame list: bounded, guarded by a mutex, with a condition
 * broadcast after frames were added (cv_fill) and one broadcast after frames
 * were removed (cv_empty).  list and i_size are touched only under mutex. */
typedef struct ovra_sync_frame_list_t
{
    ovra_frame_t **list;    /* i_max_size + 1 entries, null after the used ones */
    int i_max_size;
    int i_size;
    pthread_mutex_t mutex;
    pthread_cond_t cv_fill;
    pthread_cond_t cv_empty;
} ovra_sync_frame_list_t;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- frame pool --------------------------------------------------------- */

ovra_frame_t *ovra_frame_create(ovra_encoder_t *h, int b_recon);
void ovra_frame_destroy(ovra_frame_t *frame);
ovra_frame_t *ovra_frame_get_free(ovra_encoder_t *h, int b_recon);
void ovra_frame_release(ovra_encoder_t *h, ovra_frame_t *frame);
ovra_frame_t *ovra_frame_get_holder(ovra_encoder_t *h);
void ovra_frame_release_holder(ovra_encoder_t *h, ovra_frame_t *frame);
int  ovra_frame_copy_picture(ovra_encoder_t *h, ovra_frame_t *frame, ovra_picture_t *picture);

/* ---- plain frame lists (null-terminated arrays; no lock) ---------------- */

void ovra_frame_list_append(ovra_frame_t **list, ovra_frame_t *frame);
void ovra_frame_list_prepend(ovra_frame_t **list, ovra_frame_t *frame);
ovra_frame_t *ovra_frame_list_take_last(ovra_frame_t **list);
ovra_frame_t *ovra_frame_list_take_first(ovra_frame_t **list);
void ovra_frame_list_destroy(ovra_frame_t **list);
void ovra_frame_list_sort(ovra_frame_t **list, int b_by_type);

/* ---- synchronized frame lists ------------------------------------------- */

int  ovra_sync_frame_list_init(ovra_sync_frame_list_t *slist, int i_max_size);
void ovra_sync_frame_list_append(ovra_sync_frame_list_t *slist, ovra_frame_t *frame);
void ovra_sync_frame_list_destroy(ovra_sync_frame_list_t *slist);

/* ---- row progress ------------------------------------------------------- */

/* Blocks until the frame has published at least i_line rows; returns the
 * published value seen (read under the frame's mutex), which a reader uses
 * to bound its search instead of reading i_lines_done itself. */
int  ovra_frame_wait_lines(ovra_frame_t *frame, int i_line);
/* Stores the row progress under the frame's mutex and wakes every waiter;
 * also how the pipeline resets it to -1 when it starts coding the frame. */
void ovra_frame_publish_lines(ovra_frame_t *frame, int i_lines);
/* The published row progress, read atomically. */
int  ovra_frame_lines_done(ovra_frame_t *frame);

/* ---- borders, padding and weighted planes ------------------------------- */

void ovra_plane_extend_border(uint8_t *pix, int i_stride, int i_width, int i_height,
                              int i_padh, int i_padv, int b_top, int b_bottom);
void ovra_frame_extend_border_row(ovra_encoder_t *h, ovra_frame_t *frame, int mb_y, int b_last);
void ovra_frame_extend_border_hpel(ovra_encoder_t *h, ovra_frame_t *frame, int mb_y, int b_last);
void ovra_frame_extend_border_half(ovra_frame_t *frame);
void ovra_frame_pad_to_mb_multiple(ovra_encoder_t *h, ovra_frame_t *frame);
void ovra_weight_plane(ovra_encoder_t *h, uint8_t *dst, int i_dst_stride, const uint8_t *src, int i_src_stride,
                       int i_width, int i_height, const ovra_weight_t *weight);

/* ---- half-pel, integral and half-resolution planes ---------------------- */

void ovra_frame_filter(ovra_encoder_t *h, ovra_frame_t *frame, int mb_y, int b_end);
void ovra_frame_init_lowres(ovra_encoder_t *h, ovra_frame_t *frame);

#ifdef __cplusplus
}
#endif

#endif
