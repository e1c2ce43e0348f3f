/* avs.h: the C interface of the AviSynth+ library, as much as the avs input uses. */
#ifndef OVRA_INPUT_AVS_H
#define OVRA_INPUT_AVS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The file name of the library, found through the loader's search path. */
#define AVS_LIBRARY_NAME "libavisynth.so"

/* The interface version asked of the library.  The colour spaces,
 * image-type bits and frame calls below are those of version 6 and later. */
#define AVS_INTERFACE_VERSION 6

typedef struct AVS_Clip AVS_Clip;
typedef struct AVS_ScriptEnvironment AVS_ScriptEnvironment;

/* A tagged value: 'c' clip, 'b' boolean, 'i' integer, 'f' float, 's'
 * string, 'a' array (array_size elements), 'e' error (its text in the
 * string member), 'v' none.  The payload is one pointer wide: 16 bytes in
 * all on a 64-bit system, 8 on a 32-bit one.  The library's 64-bit integer
 * and double tags are never asked for here. */
typedef struct AVS_Value
{
    short type;
    short array_size;
    union {
        void *clip; /* only through avs_take_clip */
        char boolean;
        int integer;
        float floating_pt;
        const char *string;
        const struct AVS_Value *array;
        void *pointer_width;
    } d;
} AVS_Value;

/* Pixel types: bit 31 planar, 30 interleaved, 29 YUV, 28 BGR; for planar
 * YUV bit 3 marks V stored before U (YV12), bit 4 U before V (I420). */
#define AVS_CS_BGR24 0x50000001
#define AVS_CS_BGR32 0x50000002
#define AVS_CS_YUY2  0x60000004
#define AVS_CS_YV12  ((int)0xA0000008u)
#define AVS_CS_I420  ((int)0xA0000010u)

/* Image-type bits; the bits above FIELDBASED hold the audio channel mask. */
#define AVS_IT_BFF        0x1
#define AVS_IT_TFF        0x2
#define AVS_IT_FIELDBASED 0x4

/* Planes of a frame, for the avs_get_*_p calls. */
#define AVS_PLANAR_Y 1
#define AVS_PLANAR_U 2
#define AVS_PLANAR_V 4

/* A clip's description: 48 bytes on x86-64.  The audio members lie between
 * the pixel type and the image type. */
typedef struct AVS_VideoInfo
{
    int width, height; /* width 0: no video */
    unsigned fps_numerator, fps_denominator;
    int num_frames;
    int pixel_type;
    int audio_samples_per_second; /* 0: no audio */
    int sample_type;
    int64_t num_audio_samples;
    int nchannels;
    int image_type;
} AVS_VideoInfo;

/* The library's frame records.  The input reaches the planes only through
 * the avs_get_*_p calls; the layout is here for the stand-in library of the
 * tests, which builds such frames itself, and the tests check it against
 * the real library's calls. */
typedef struct AVS_VideoFrameBuffer
{
    uint8_t *data;
    int data_size;
    volatile long sequence_number;
    volatile long refcount;
    void *device;
} AVS_VideoFrameBuffer;

typedef struct AVS_VideoFrame
{
    volatile long refcount;
    AVS_VideoFrameBuffer *vfb;
    int offset;
    int pitch, row_size, height;
    int offsetU, offsetV; /* from the start of the buffer */
    int pitchUV;
    int row_sizeUV, heightUV;
    int offsetA;
    int pitchA, row_sizeA;
    void *properties;
    int pixel_type;
} AVS_VideoFrame;

typedef const char *(*avs_clip_get_error_func)(AVS_Clip *);
typedef AVS_ScriptEnvironment *(*avs_create_script_environment_func)(int version);
typedef void (*avs_delete_script_environment_func)(AVS_ScriptEnvironment *);
typedef const char *(*avs_get_error_func)(AVS_ScriptEnvironment *);
typedef AVS_VideoFrame *(*avs_get_frame_func)(AVS_Clip *, int n);
typedef int (*avs_get_version_func)(AVS_Clip *);
typedef const AVS_VideoInfo *(*avs_get_video_info_func)(AVS_Clip *);
typedef int (*avs_function_exists_func)(AVS_ScriptEnvironment *, const char *name);
typedef AVS_Value (*avs_invoke_func)(AVS_ScriptEnvironment *, const char *name, AVS_Value args,
                                     const char **arg_names);
typedef void (*avs_release_clip_func)(AVS_Clip *);
typedef void (*avs_release_value_func)(AVS_Value);
typedef void (*avs_release_video_frame_func)(AVS_VideoFrame *);
typedef AVS_Clip *(*avs_take_clip_func)(AVS_Value, AVS_ScriptEnvironment *);
typedef const uint8_t *(*avs_get_read_ptr_p_func)(const AVS_VideoFrame *, int plane);
typedef int (*avs_get_pitch_p_func)(const AVS_VideoFrame *, int plane);
typedef int (*avs_get_row_size_p_func)(const AVS_VideoFrame *, int plane);
typedef int (*avs_get_height_p_func)(const AVS_VideoFrame *, int plane);

#ifdef __cplusplus
}
#endif

#endif
