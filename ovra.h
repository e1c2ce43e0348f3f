/*
 * ovra.h: public interface of the ovra H.264 encoder library.
 *
 * A plain C interface (C99 or C++): records filled field by field and
 * functions returning 0 (or a count) on success and a negative value on
 * failure.  Every function and table declared here is exported from the
 * shared library; nothing else is.
 *
 * A typical run:
 *
 *     ovra_param_t param;
 *     ovra_param_apply_preset(&param, "medium", NULL);   // defaults + preset
 *     param.i_width = 1280; param.i_height = 720;
 *     ovra_encoder_t *h = ovra_encoder_open(&param);
 *     ovra_picture_t pic, out;
 *     ovra_picture_alloc(&pic, OVRA_CSP_I420, 1280, 720);
 *     for each frame: fill pic.img.plane[0..2], set pic.i_pts,
 *         size = ovra_encoder_encode(h, &nal, &n, &pic, &out);  // write nal[0..n-1]
 *     while (ovra_encoder_delayed_frames(h) > 0)                // drain: no picture may follow
 *         if ((size = ovra_encoder_encode(h, &nal, &n, NULL, &out)) < 0)
 *             break;
 *     ovra_picture_clean(&pic);
 *     ovra_encoder_close(h);
 *
 * Threads: the library runs threads of its own (frame, slice and lookahead
 * threads), but one handle must be used by one caller thread at a time;
 * different handles may be used from different threads at once.  The
 * parameter and picture calls touch only the record they are given.
 *
 * Null arguments: unless a comment says otherwise, every pointer argument
 * must point at a valid object; a null handle or record is not checked.
 */
#ifndef OVRA_OVRA_H
#define OVRA_OVRA_H

#include <stdarg.h>
#include <stdint.h>

/* Marks what the shared library exports; everything else stays inside. */
#if defined(__GNUC__)
#define OVRA_API __attribute__((visibility("default")))
#else
#define OVRA_API
#endif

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
OVRA_API extern const char * const ovra_direct_pred_names[];
OVRA_API extern const char * const ovra_motion_est_names[];
OVRA_API extern const char * const ovra_b_pyramid_names[];
OVRA_API extern const char * const ovra_overscan_names[];
OVRA_API extern const char * const ovra_vidformat_names[];
OVRA_API extern const char * const ovra_fullrange_names[];
OVRA_API extern const char * const ovra_colorprim_names[];
OVRA_API extern const char * const ovra_transfer_names[];
OVRA_API extern const char * const ovra_colmatrix_names[];
OVRA_API extern const char * const ovra_nal_hrd_names[];

/* Names accepted by ovra_param_apply_preset and ovra_param_apply_profile. */
OVRA_API extern const char * const ovra_preset_names[];
OVRA_API extern const char * const ovra_tune_names[];
OVRA_API extern const char * const ovra_profile_names[];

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
    int i_qp;               /* 0 .. 51 */
    float f_bitrate_factor; /* finite, above 0; 1.0 = none */
    ovra_param_t *p_param;  /* parameters with the zone's own options applied, or none */
} ovra_zone_t;

typedef void (*ovra_log_callback_t)(void *p_data, int i_level, const char *psz_fmt, va_list arg);

/* Every setting of an encoding; filled by ovra_param_default, presets,
 * tunings, profiles and ovra_param_parse, then copied by ovra_encoder_open. */
struct ovra_param_t
{
    unsigned int cpu;       /* capability flag word selecting the SIMD kernels */
    int i_threads;          /* encoding threads; 0 = auto (under a bitrate target with
                             * i_frame_total known: at least 8 frames per frame thread) */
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
        int i_sar_height;   /* sample aspect ratio; a term below 1 = unspecified */
        int i_sar_width;
        int i_overscan;     /* 0 undef, 1 show, 2 crop */
        int i_videoformat;  /* 0 component .. 5 undef (above 5 too) */
        int b_fullrange;
        int i_colorprim;    /* the stream's colour codes, 0 or more: above 9, 11 */
        int i_transfer;     /* and 9 the stream says undefined (2) */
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

/* A picture handed into encode or filled by it.  The planes of a picture
 * handed in must hold its width x height samples (half of each for the
 * chroma planes) at its strides; the library cannot check that, and reads
 * past a short buffer, a small stride or a null plane. */
typedef struct ovra_picture_t
{
    int i_type;             /* in: forced type, OVRA_TYPE_AUTO .. OVRA_TYPE_B (any other value is
                             * refused); out: the coded type */
    int i_qpplus1;          /* in: forced QP plus 1, 0 = none; out: frame QP plus 1 */
    int i_pic_struct;       /* 0 auto, 1 progressive .. 9 frame tripling (others: auto) */
    int b_keyframe;         /* out */
    int64_t i_pts;          /* in: at most 2^60 either side of 0 */
    int64_t i_dts;          /* out */
    ovra_param_t *param;    /* parameters that apply from this picture on, or none */
    ovra_image_t img;
    double hrd_timing[4];   /* out, seconds: CPB initial and final arrival, CPB removal, DPB output */
    void *opaque;           /* the caller's own */
} ovra_picture_t;

typedef struct ovra_encoder_t ovra_encoder_t;

/* ---- Parameters ---------------------------------------------------------
 * A parameter record belongs to the caller (on its stack or heap).  Text
 * options (file names, zones, quant matrices) are copied by ovra_param_parse
 * into blocks the record points at; the library never frees them, so they
 * live as long as the process (a record filled once per encoding leaks
 * nothing that matters; one parsed in a loop grows by the copies). */

/* Sets every field to its default (zeroing the rest) and detects the CPU;
 * may switch the calling thread into the processor's misaligned-SSE mode. */
OVRA_API void ovra_param_default(ovra_param_t *param);

/* Sets the option of the given name (as on the command line, without the
 * dashes; '-' and '_' are interchangeable, "no-" negates a flag) from a text
 * value; a null value means "true".  Returns 0, OVRA_PARAM_BAD_NAME for an
 * unknown or null name, or OVRA_PARAM_BAD_VALUE for a value the option does
 * not take: no number of its kind, an integer beyond 32 bits, NaN (what the
 * option's fields then hold is unspecified).  Ranges are open's to check. */
OVRA_API int ovra_param_parse(ovra_param_t *param, const char *name, const char *value);

/* Resets the record to the defaults, then applies a preset and tunings
 * (either may be null for none; tunings are comma-separated).  Returns 0, or
 * -1 after logging an unknown name; the record then holds what was applied
 * so far. */
OVRA_API int ovra_param_apply_preset(ovra_param_t *param, const char *preset, const char *tune);

/* Lowers the analysis settings for a first pass that only writes
 * statistics (writes but does not read them); otherwise changes nothing.
 * Always returns 0. */
OVRA_API int ovra_param_apply_fast_first_pass(ovra_param_t *param);

/* Restricts the record to a profile ("baseline", "main", "high"; null
 * applies none); call it after every other setting.  Returns 0, or -1 after
 * logging an unknown profile or a setting the profile cannot hold
 * (interlacing in baseline, lossless coding below high 4:4:4). */
OVRA_API int ovra_param_apply_profile(ovra_param_t *param, const char *profile);

/* ---- Ranges -----------------------------------------------------------------
 * One table holds the range of every numeric option.  A value outside
 * f_min .. f_max (or NaN) means nothing: the program refuses it, and so do
 * open and reconfiguration where b_open is set (NaN everywhere).  Inside,
 * the encoder clips a value to f_lo .. f_hi, and may change it further to
 * fit the other settings.  Rows that share a name hold the numbers of one
 * option in order ("deblock": alpha, beta; "psy-rd": rd, trellis). */
typedef struct ovra_param_range_t
{
    const char *psz_name;   /* the option, as ovra_param_parse names it */
    double f_min, f_max;    /* what the option takes */
    double f_lo, f_hi;      /* what the encoder uses */
    const char *psz_takes;  /* f_min .. f_max in words, for messages ("0 to 51") */
    const char *psz_above;  /* the words for a value above f_max, where psz_takes leaves the top
                             * out; or null */
    const char *psz_uses;   /* f_lo .. f_hi in words, where they differ from psz_takes; or null */
    int b_open;             /* open refuses a value outside f_min .. f_max as well */
    int b_warn;             /* the program warns when the encoder changes a value it was given */
} ovra_param_range_t;

/* The i-th row of the table (from 0), or null past the last. */
OVRA_API const ovra_param_range_t *ovra_param_range(int i);

/* The setting a row describes, read from a record; NaN where the record's
 * other settings leave it unused (the CRF under another rate-control
 * method, an automatic thread count).  range must come from
 * ovra_param_range. */
OVRA_API double ovra_param_range_value(const ovra_param_range_t *range, const ovra_param_t *param);

/* Checks an option's value text against the option's range, reading
 * numbers as ovra_param_parse does (a leading '=' skipped).  Returns null
 * when the option has no range, the text is no number (words are the
 * parser's to judge) or the number lies in the range; else the words of
 * what the option takes (psz_above for a number above the top, where set). */
OVRA_API const char *ovra_param_range_check(const char *name, const char *value);

/* ---- Pictures -------------------------------------------------------------
 * ovra_picture_alloc gives the picture one block holding three planes of
 * planar 4:2:0 (strides width, width/2, width/2); ovra_picture_clean frees
 * it.  The caller may instead point the planes at memory of its own and
 * never call either. */

/* Returns 0, or -1 when the block cannot be allocated (plane 0 is then
 * null and nothing needs freeing). */
OVRA_API int  ovra_picture_alloc(ovra_picture_t *pic, int i_csp, int i_width, int i_height);
/* Frees the block of ovra_picture_alloc and zeroes the record; a picture
 * whose allocation failed is only zeroed. */
OVRA_API void ovra_picture_clean(ovra_picture_t *pic);

/* ---- Encoder ------------------------------------------------------------ */

/* Validates a copy of the record (correcting what can be corrected, with
 * warnings through the record's log callback) and opens an encoder.
 * Returns the handle, or null after logging why (a picture size that is
 * odd or larger than any level holds, the colour space, a frame rate term
 * below 1 or a timebase term below 0, a value outside its range (see
 * ovra_param_range) or NaN, a direct mode outside 0 .. 3, a code of the
 * video usability information below 0 (or an overscan above 2), a zone
 * whose bitrate factor is not finite and above 0 or whose QP lies outside
 * 0 .. 51, the rate-control method, the level, files that cannot be read
 * or written, a processor without SSE, ...).  The caller's record is not
 * kept: it may be changed or freed afterwards; when its param_free is set,
 * open calls it on the record once the copy is taken. */
OVRA_API ovra_encoder_t *ovra_encoder_open(ovra_param_t *param);

/* Applies a changed record from the next frame on; start it from
 * ovra_encoder_parameters.  It takes these fields: i_frameref, i_b_bias,
 * i_scenecut (unless the encoder's is 0), the deblocking switch
 * and offsets, analyse.intra and analyse.inter, analyse.i_direct,
 * analyse.i_me_range (with exhaustive search only a smaller one),
 * analyse.i_me (not to exhaustive search from another method),
 * analyse.i_subme (unless the encoder's is 0), analyse.i_nr, b_chroma_me,
 * b_dct_decimate, b_fast_pskip, b_mixed_refs, i_trellis, f_psy_rd and
 * f_psy_trellis, analyse.b_8x8dct (when open allowed the transform),
 * i_b_pyramid (when open allowed two backward references), i_slices,
 * i_slice_max_size, i_slice_max_mbs, the sample aspect ratio,
 * rc.f_crf and rc.f_crf_max, and rc.i_vbv_maxrate, rc.i_vbv_bufsize and
 * rc.i_bitrate (when both records set a buffer), then clips them as open
 * does.  Every other field keeps the encoder's value.  It refuses, with a
 * negative return and the encoder unchanged, a record that open would
 * refuse, a new picture size, interlacing switched on or off, and under
 * the CRF method a rate factor below 1 (which means lossless coding, set
 * up at open only); 0 when the record was taken. */
OVRA_API int  ovra_encoder_reconfig(ovra_encoder_t *h, ovra_param_t *param);

/* Copies the encoder's current (validated) record into the caller's. */
OVRA_API void ovra_encoder_parameters(ovra_encoder_t *h, ovra_param_t *param);

/* Writes SPS, PPS and the version SEI as three packed NAL units and stores
 * the unit array and its count.  Returns the number of bytes of the three
 * units (back to back from the first unit's payload), or -1 on failure.
 * The units belong to the encoder and stay valid until the next call of
 * ovra_encoder_headers, ovra_encoder_encode or ovra_encoder_close on h. */
OVRA_API int  ovra_encoder_headers(ovra_encoder_t *h, ovra_nal_t **pp_nal, int *pi_nal);

/* Encodes one picture, or with pic_in null flushes one delayed frame.
 * The first call with pic_in null is final: from then on a picture is
 * refused, and each call hands out one more frame until
 * ovra_encoder_delayed_frames is 0.
 * pic_in is copied before the call returns (its planes may be reused at
 * once); its i_type, i_qpplus1 and param may force a type, a QP or new
 * settings (param is taken as ovra_encoder_reconfig takes a record, when
 * the frame is coded; its param_free, when set, is then called on it, or at
 * close for a frame still delayed).
 * Returns the size in bytes of one finished frame's NAL units (back to back
 * from the first unit's payload); 0 when no frame is finished yet; or a
 * negative value on failure.  With a frame, encode writes these fields of
 * pic_out: i_type, b_keyframe, i_qpplus1, i_pts, i_dts, hrd_timing, and of
 * img i_plane, i_stride[0..2] and plane[0..2] (the reconstruction); with
 * none, only i_type (OVRA_TYPE_AUTO).  The other fields (i_pic_struct,
 * param, img.i_csp, opaque) keep what the caller put there.  The planes
 * of a frame that is no reference (a B frame that is not one, every frame
 * with i_keyint 1) are not deblocked unless a dump file (psz_dump_yuv) is
 * written, and PSNR and SSIM are measured on them so.
 * Failures: a picture with a type outside OVRA_TYPE_AUTO .. OVRA_TYPE_B, a
 * colour space other than I420 or YV12, a pts beyond 2^60 either side of
 * 0 or a param record that reconfiguration refuses, and any picture after
 * the flush, is refused with a message: it is not taken (nor its param),
 * and the encoder goes on as before.  Any other failure (memory, a thread,
 * a statistics file) loses a frame: close the encoder then.
 * The units and pic_out's planes belong to the encoder and stay valid until
 * the next call of ovra_encoder_encode, ovra_encoder_headers or
 * ovra_encoder_close on h.  pp_nal, pi_nal and pic_out must not be null. */
OVRA_API int  ovra_encoder_encode(ovra_encoder_t *h, ovra_nal_t **pp_nal, int *pi_nal,
                                  ovra_picture_t *pic_in, ovra_picture_t *pic_out);

/* The number of frames the encoder still holds: after the last picture,
 * call ovra_encoder_encode with a null pic_in while this is above 0 (and
 * stop on a negative return). */
OVRA_API int  ovra_encoder_delayed_frames(ovra_encoder_t *h);

/* Joins the encoder's threads, finishes its statistics files, prints the
 * run statistics through the log callback and frees the handle and
 * everything it returned.  Frames still delayed are dropped (the param
 * records they carry go to their param_free). */
OVRA_API void ovra_encoder_close(ovra_encoder_t *h);

#ifdef __cplusplus
}
#endif

#endif
