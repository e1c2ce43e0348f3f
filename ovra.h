/*
 * ovra.h: public interface of the ovra H.264 encoder library.
 *
 * A plain C interface: records filled field by field and functions returning
 * 0 (or a count) on success and a negative value on failure.
 */
#ifndef OVRA_OVRA_H
#define OVRA_OVRA_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CPU capability flags */
#define OVRA_CPU_CACHE32         0x000001
#define OVRA_CPU_CACHE64         0x000002
#define OVRA_CPU_ALTIVEC         0x000004
#define OVRA_CPU_MMX             0x000008
#define OVRA_CPU_MMXEXT          0x000010
#define OVRA_CPU_SSE             0x000020
#define OVRA_CPU_SSE2            0x000040
#define OVRA_CPU_SSE2SLOW        0x000080
#define OVRA_CPU_SSE2FAST        0x000100
#define OVRA_CPU_SSE3            0x000200
#define OVRA_CPU_SSSE3           0x000400
#define OVRA_CPU_FASTSHUFFLE     0x000800
#define OVRA_CPU_SLOW_MOD4_STACK 0x001000
#define OVRA_CPU_SSE4            0x002000
#define OVRA_CPU_SSE42           0x004000
#define OVRA_CPU_SSEMISALIGN     0x008000
#define OVRA_CPU_LZCNT           0x010000
#define OVRA_CPU_ARMV6           0x020000
#define OVRA_CPU_NEON            0x040000
#define OVRA_CPU_FAST_NEON_MRC   0x080000

/* Analysis partitions */
#define OVRA_ANALYSE_I4X4 0x0001
#define OVRA_ANALYSE_I8X8 0x0002
#define OVRA_ANALYSE_P8X8 0x0010
#define OVRA_ANALYSE_P4X4 0x0020
#define OVRA_ANALYSE_B8X8 0x0100

#define OVRA_DIRECT_NONE     0
#define OVRA_DIRECT_SPATIAL  1
#define OVRA_DIRECT_TEMPORAL 2
#define OVRA_DIRECT_AUTO     3

#define OVRA_ME_DIA  0
#define OVRA_ME_HEX  1
#define OVRA_ME_UMH  2
#define OVRA_ME_ESA  3
#define OVRA_ME_TESA 4

#define OVRA_CQM_FLAT   0
#define OVRA_CQM_JVT    1
#define OVRA_CQM_CUSTOM 2

#define OVRA_RC_CQP 0
#define OVRA_RC_CRF 1
#define OVRA_RC_ABR 2

#define OVRA_AQ_NONE         0
#define OVRA_AQ_VARIANCE     1
#define OVRA_AQ_AUTOVARIANCE 2

#define OVRA_B_ADAPT_NONE    0
#define OVRA_B_ADAPT_FAST    1
#define OVRA_B_ADAPT_OPTIMAL 2

#define OVRA_WEIGHTP_NONE  0
#define OVRA_WEIGHTP_BLIND 1
#define OVRA_WEIGHTP_SMART 2

#define OVRA_B_PYRAMID_NONE   0
#define OVRA_B_PYRAMID_STRICT 1
#define OVRA_B_PYRAMID_NORMAL 2

#define OVRA_NAL_HRD_NONE 0
#define OVRA_NAL_HRD_VBR  1
#define OVRA_NAL_HRD_CBR  2

/* Colour spaces: low 8 bits the layout, plus a flag for bottom-up storage. */
#define OVRA_CSP_MASK  0x00ff
#define OVRA_CSP_I420  0x0001
#define OVRA_CSP_YV12  0x0004
#define OVRA_CSP_VFLIP 0x1000

/* Picture types */
#define OVRA_TYPE_AUTO 0
#define OVRA_TYPE_IDR  1
#define OVRA_TYPE_I    2
#define OVRA_TYPE_P    3
#define OVRA_TYPE_BREF 4
#define OVRA_TYPE_B    5

/* Log levels */
#define OVRA_LOG_NONE    (-1)
#define OVRA_LOG_ERROR   0
#define OVRA_LOG_WARNING 1
#define OVRA_LOG_INFO    2
#define OVRA_LOG_DEBUG   3

/* Value words of the enumerated settings, in index order, each list ended by
 * a null entry.  An empty word marks an index that has no name. */
extern const char * const ovra_direct_pred_names[];
extern const char * const ovra_motion_est_names[];
extern const char * const ovra_b_pyramid_names[];
extern const char * const ovra_overscan_names[];
extern const char * const ovra_vidformat_names[];
extern const char * const ovra_fullrange_names[];
extern const char * const ovra_colorprim_names[];
extern const char * const ovra_transfer_names[];
extern const char * const ovra_colmatrix_names[];
extern const char * const ovra_nal_hrd_names[];

/* Names accepted by ovra_param_apply_preset and ovra_param_apply_profile. */
extern const char * const ovra_preset_names[];
extern const char * const ovra_tune_names[];
extern const char * const ovra_profile_names[];

/* Build number of the library, and the revision text that follows it */
#define OVRA_BUILD 93
#define OVRA_REVISION ""

/* Results of ovra_param_parse */
#define OVRA_PARAM_BAD_NAME  (-1)
#define OVRA_PARAM_BAD_VALUE (-2)

typedef struct ovra_param_t ovra_param_t;

/* One rate-control zone. */
typedef struct ovra_zone_t
{
    int i_start;            /* first frame of the zone */
    int i_end;              /* last frame of the zone */
    int b_force_qp;
    int i_qp;
    float f_bitrate_factor; /* 1.0 = none */
    ovra_param_t *p_param;  /* parameters with the zone's own options applied, or none */
} ovra_zone_t;

typedef void (*ovra_log_callback_t)(void *p_data, int i_level, const char *psz_fmt, va_list arg);

/* Every setting of an encoding; filled by ovra_param_default, presets,
 * tunings, profiles and ovra_param_parse, then copied by ovra_encoder_open. */
struct ovra_param_t
{
    unsigned int cpu;       /* capability flag word selecting the SIMD kernels */
    int i_threads;          /* encoding threads; 0 = auto */
    int b_sliced_threads;   /* threads share the slices of one frame */
    int b_deterministic;    /* results do not depend on thread timing */
    int i_sync_lookahead;   /* frames buffered for the threaded lookahead; -1 = auto */

    int i_width, i_height;  /* picture size in pixels */
    int i_csp;              /* colour space of input pictures */
    int i_level_idc;        /* level times ten; -1 = auto */
    int i_frame_total;      /* frames to encode when known; 0 = unknown */
    int i_nal_hrd;          /* OVRA_NAL_HRD_* */

    /* video usability information */
    struct
    {
        int i_sar_height;   /* sample aspect ratio; 0/0 = unspecified */
        int i_sar_width;
        int i_overscan;     /* 0 undef, 1 show, 2 crop */
        int i_videoformat;  /* 0 component .. 5 undef */
        int b_fullrange;
        int i_colorprim;
        int i_transfer;
        int i_colormatrix;
        int i_chromaloc;    /* chroma sample location 0..5 */
    } vui;

    int i_fps_num, i_fps_den;

    int i_frameref;         /* reference frames */
    int i_keyint;           /* maximum distance between key frames */
    int i_keyint_min;       /* minimum distance; 0 = auto */
    int i_scenecut;         /* scene-cut threshold; 0 = no adaptive I frames */
    int b_intra_refresh;

    int i_bframes;          /* maximum consecutive B frames */
    int i_b_adapt;          /* OVRA_B_ADAPT_* */
    int i_b_bias;
    int i_b_pyramid;        /* OVRA_B_PYRAMID_* */

    int b_deblock;
    int i_deblock_alpha, i_deblock_beta;

    int b_cabac;
    int i_cabac_idc;

    int b_interlaced;
    int b_constrained_intra;

    int i_cqm_preset;       /* OVRA_CQM_* */
    char *psz_cqm_file;     /* owned */
    uint8_t cqm_4iy[16];    /* custom scaling lists, raster order */
    uint8_t cqm_4ic[16];
    uint8_t cqm_4py[16];
    uint8_t cqm_4pc[16];
    uint8_t cqm_8iy[64];
    uint8_t cqm_8py[64];

    ovra_log_callback_t p_log_callback;
    void *p_log_data;
    int i_log_level;

    char *psz_dump_yuv;     /* owned: file for the reconstructed-frame dump */

    /* analysis settings */
    struct
    {
        unsigned int intra; /* OVRA_ANALYSE_I4X4 | OVRA_ANALYSE_I8X8 */
        unsigned int inter; /* OVRA_ANALYSE_* */

        int b_8x8dct;
        int i_weightp;      /* OVRA_WEIGHTP_* */
        int b_weightb;
        int i_direct;       /* OVRA_DIRECT_* */
        int i_chroma_qp_offset;

        int i_me;           /* OVRA_ME_* */
        int i_me_range;
        int i_mv_range;     /* -1 = auto */
        int i_mv_range_thread; /* -1 = auto */
        int i_subme;
        int b_chroma_me;
        int b_mixed_refs;
        int i_trellis;
        int b_fast_pskip;
        int b_dct_decimate;
        int i_nr;
        float f_psy_rd;
        float f_psy_trellis;
        int b_psy;

        int i_deadzone[2];  /* luma deadzones: [0] inter, [1] intra */

        int b_psnr;
        int b_ssim;
    } analyse;

    /* rate control */
    struct
    {
        int i_rc_method;    /* OVRA_RC_* */

        int i_qp_constant;
        int i_qp_min;
        int i_qp_max;
        int i_qp_step;

        int i_bitrate;      /* kbit/s */
        float f_crf;
        float f_crf_max;
        float f_ratetol;
        int i_vbv_maxrate;  /* kbit/s */
        int i_vbv_bufsize;  /* kbit */
        float f_vbv_init;
        float f_ip_ratio;
        float f_pb_ratio;

        int i_aq_mode;      /* OVRA_AQ_* */
        float f_aq_strength;
        int b_mbtree;
        int i_lookahead;

        int b_stat_write;
        char *psz_stat_out;
        int b_stat_read;
        char *psz_stat_in;

        float f_qcomp;
        float f_qblur;
        float f_cplxblur;
        ovra_zone_t *zones;
        int i_zones;
        char *psz_zones;    /* owned */
    } rc;

    int b_aud;
    int b_repeat_headers;
    int b_annexb;
    int i_sps_id;
    int b_vfr_input;
    int i_timebase_num;
    int i_timebase_den;
    int b_dts_compress;
    int b_tff;
    int b_pic_struct;

    int i_slice_max_size;
    int i_slice_max_mbs;
    int i_slices;

    void (*param_free)(void *);
};

/* One NAL unit returned by the encoder. */
typedef struct ovra_nal_t
{
    int i_ref_idc;          /* priority 0..3, the nal_ref_idc */
    int i_type;             /* NAL unit type */
    int i_payload;          /* size in bytes; after packing, start code or length prefix included */
    uint8_t *p_payload;
} ovra_nal_t;

typedef struct ovra_image_t
{
    int i_csp;              /* OVRA_CSP_I420 or OVRA_CSP_YV12, optionally | OVRA_CSP_VFLIP */
    int i_plane;
    int i_stride[4];        /* bytes */
    uint8_t *plane[4];
} ovra_image_t;

/* A picture handed into encode or filled by it. */
typedef struct ovra_picture_t
{
    int i_type;             /* in: forced type or OVRA_TYPE_AUTO; out: the coded type */
    int i_qpplus1;          /* in: forced QP plus 1, 0 = none; out: frame QP plus 1 */
    int i_pic_struct;       /* 0 auto, 1 progressive .. 9 frame tripling */
    int b_keyframe;         /* out */
    int64_t i_pts;
    int64_t i_dts;          /* out */
    ovra_param_t *param;    /* parameters that apply from this picture on, or none */
    ovra_image_t img;
    double hrd_timing[4];   /* out, seconds: CPB initial and final arrival, CPB removal, DPB output */
    void *opaque;           /* the caller's own */
} ovra_picture_t;

typedef struct ovra_encoder_t ovra_encoder_t;

/* Parameters */
void ovra_param_default(ovra_param_t *param);
int  ovra_param_parse(ovra_param_t *param, const char *name, const char *value);
int  ovra_param_apply_preset(ovra_param_t *param, const char *preset, const char *tune);
int  ovra_param_apply_fast_first_pass(ovra_param_t *param);
int  ovra_param_apply_profile(ovra_param_t *param, const char *profile);

/* Pictures */
int  ovra_picture_alloc(ovra_picture_t *pic, int i_csp, int i_width, int i_height);
void ovra_picture_clean(ovra_picture_t *pic);

/* Encoder */
ovra_encoder_t *ovra_encoder_open(ovra_param_t *param);
int  ovra_encoder_reconfig(ovra_encoder_t *h, ovra_param_t *param);
void ovra_encoder_parameters(ovra_encoder_t *h, ovra_param_t *param);
int  ovra_encoder_headers(ovra_encoder_t *h, ovra_nal_t **pp_nal, int *pi_nal);
int  ovra_encoder_encode(ovra_encoder_t *h, ovra_nal_t **pp_nal, int *pi_nal,
                         ovra_picture_t *pic_in, ovra_picture_t *pic_out);
int  ovra_encoder_delayed_frames(ovra_encoder_t *h);
void ovra_encoder_close(ovra_encoder_t *h);

#ifdef __cplusplus
}
#endif

#endif
