/*
 * input.h: the front end's input modules.
 *
 * Every input format is read by a module: a table of functions with an
 * opaque handle.  main chooses and opens one and copies its table into
 * current_input; the encode loop calls only through that copy.  A wrapper
 * (timecode file, threaded input) is a module itself that holds another
 * module inside: it copies current_input into its own handle at open and
 * takes over the wrapped module's alloc_picture and free_picture.
 */
#ifndef OVRA_INPUT_INPUT_H
#define OVRA_INPUT_INPUT_H

#include <stdio.h>
#include <sys/stat.h>

#include "common/common.h"

#ifndef OVRA_HND_T_DEFINED
#define OVRA_HND_T_DEFINED
typedef void *hnd_t;
#endif

/* Options that main hands to an input module's open. */
typedef struct
{
    char *index_file;       /* --index */
    char *resolution;       /* the argument after the input file name */
    char *timebase;         /* --timebase */
    int seek;               /* --seek: first input frame to encode */
    int b_quiet;            /* a quiet run: the modules' warnings and notes, and
                             * FFmpeg's own messages short of errors, are left out */
    int b_index_progress;   /* FFMS2's indexing shows its progress */
    int b_demuxer_named;    /* the user named the input module (--demuxer): a
                             * module that cannot work there says why, where a
                             * probe among several would pass over it silently */
} input_opts_t;

/* Properties of the input.  main presets colour space, frame rate,
 * interlacing, SAR, field order, the variable-frame-rate flag and the
 * colour range from the parameter record and zeroes the rest; each module
 * overwrites what it knows. */
typedef struct
{
    int i_csp;              /* OVRA_CSP_I420 or OVRA_CSP_YV12 */
    int i_fps_num;
    int i_fps_den;
    int i_height;
    int b_interlaced;
    int i_sar_width;        /* 0 = unknown */
    int i_sar_height;
    int b_tff;              /* top field first */
    int i_timebase_num;     /* timebase of the pts that read_picture sets */
    int i_timebase_den;     /* (meaningful when b_vfr is 1) */
    int b_vfr;              /* the input supplies a timestamp for each frame */
    int i_width;
    int b_fullrange;        /* samples use the full 0..255 range */
} input_props_t;

/* read_picture's result for a frame that could not be read because the
 * input is damaged or a read failed (the module has printed why), as opposed
 * to any other nonzero result, which is the end of the input. */
#define OVRA_INPUT_READ_ERROR 2

typedef struct
{
    /* Opens the named input; 0 on success (the handle is written),
     * nonzero on failure after the module's own message where it has one. */
    int (*open)(const char *psz_filename, hnd_t *p_handle, input_props_t *props, input_opts_t *opts);
    /* Frames in the input, 0 when unknown. */
    int (*get_frame_count)(hnd_t handle);
    /* Prepares the picture that the encode loop reads into; 0 on success. */
    int (*alloc_picture)(ovra_picture_t *pic, int i_csp, int i_width, int i_height);
    /* Reads frame i_frame (counted from the start of the input, the seek
     * included) into the picture; 0 on success, nonzero when the frame
     * cannot be had (OVRA_INPUT_READ_ERROR for a failure, anything else at
     * the end of the input). */
    int (*read_picture)(ovra_picture_t *pic, hnd_t handle, int i_frame);
    /* May be empty: gives back what read_picture holds for the picture. */
    int (*release_picture)(ovra_picture_t *pic, hnd_t handle);
    /* Frees what alloc_picture prepared. */
    void (*free_picture)(ovra_picture_t *pic);
    /* Closes the input and frees the handle; 0. */
    int (*close)(hnd_t handle);
} input_module_t;

#ifdef __cplusplus
extern "C" {
#endif

/* The module that the encode loop reads through; written only by main. */
extern input_module_t current_input;

extern const input_module_t yuv_input;
extern const input_module_t y4m_input;
/* Avisynth is loaded when the module opens; libavformat and FFMS2 exist in
 * builds that found them (HAVE_LAVF, HAVE_FFMS). */
extern const input_module_t avs_input;
#ifdef HAVE_LAVF
extern const input_module_t lavf_input;
#endif
#ifdef HAVE_FFMS
extern const input_module_t ffms_input;
#endif

/* The wrappers: open with the pointer to the current handle, which they
 * replace by their own after taking the wrapped one.  Their open fills
 * their alloc_picture and free_picture slots with the wrapped module's, so
 * main copies the table only after a successful open. */
extern input_module_t timecode_input;
extern input_module_t thread_input;

/* Prints "module [warning]: " and the message, unless b_quiet (the
 * input options' switch, which each module keeps from its open). */
void input_warn(int b_quiet, const char *module, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#ifdef HAVE_FFMS
/* FFMS2's progress callback while it indexes: prints the share done each
 * time it reaches another tenth of a percent; 0 (go on).  priv: none. */
int ffms_index_progress(int64_t i_current, int64_t i_total, void *priv);
#endif

#ifdef __cplusplus
}
#endif

/* True when the stream's descriptor is a regular file. */
static inline int is_regular_file(FILE *fh)
{
    struct stat file_stat;
    if (fstat(fileno(fh), &file_stat))
        return 0;
    return S_ISREG(file_stat.st_mode);
}

/* Bytes of one planar 4:2:0 frame: Y, then U and V of a quarter each. */
static inline int64_t input_frame_size(int i_width, int i_height)
{
    return (int64_t)i_width * i_height + 2 * ((int64_t)i_width * i_height / 4);
}

/* Frames larger than this (in bytes) are refused: the picture allocator
 * computes width * 3 * height in 32 bits. */
static inline int input_frame_size_ok(int64_t i_width, int64_t i_height)
{
    return i_width > 0 && i_height > 0 && i_height <= 0x7fffffff / 3 / i_width;
}

#endif
