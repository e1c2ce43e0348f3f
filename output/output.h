/*
 * output.h: the front end's output modules.
 *
 * Calling order: open; configure; write_headers unless SPS and PPS are
 * repeated in the stream; write_frame for every frame the encoder returns;
 * close.  A failed configure is followed by close with -1 and -1.
 */
#ifndef OVRA_OUTPUT_OUTPUT_H
#define OVRA_OUTPUT_OUTPUT_H

#include "common/common.h"

#ifndef OVRA_HND_T_DEFINED
#define OVRA_HND_T_DEFINED
typedef void *hnd_t;
#endif

typedef struct
{
    /* "-" is standard output where the module allows it; 0 on success. */
    int (*open)(const char *psz_filename, hnd_t *p_handle);
    /* Takes the encoder's final parameters; 0 on success. */
    int (*configure)(hnd_t handle, ovra_param_t *p_param);
    /* SPS, PPS and SEI, payloads back to back from the first; returns the
     * bytes accounted for or a negative value. */
    int (*write_headers)(hnd_t handle, ovra_nal_t *p_nal);
    /* All NAL units of one frame back to back; returns the bytes written or
     * a negative value. */
    int (*write_frame)(hnd_t handle, uint8_t *p_nal, int i_size, ovra_picture_t *p_picture);
    /* The largest and second-largest pts handed to the encoder, in its final
     * timebase (both -1 when no frame was read); 0 on success. */
    int (*close)(hnd_t handle, int64_t i_largest_pts, int64_t i_second_largest_pts);
} output_module_t;

#ifdef __cplusplus
extern "C" {
#endif

/* The module that the encode loop writes through; written only by main. */
extern output_module_t current_output;

extern const output_module_t raw_output;
extern const output_module_t mkv_output;
extern const output_module_t flv_output;
extern const output_module_t mp4_output;

#ifdef __cplusplus
}
#endif

#endif
