/* avs.h: the interface of the Avisynth library as the avs input uses it. */
#ifndef OVRA_INPUT_AVS_H
#define OVRA_INPUT_AVS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The file name of the library, found through the loader's search path. */
#define AVS_LIBRARY_NAME "libavisynth.so"
#define AVS_INTERFACE_VERSION 2

typedef struct AVS_Clip AVS_Clip;
typedef struct AVS_ScriptEnvironment AVS_ScriptEnvironment;

/* A tagged value: 'c' clip, 'b' boolean, 'i' integer, 's' string, 'a'
 * array, 'e' error (its text in the string member), 'v' none. */
typedef struct AVS_Value
{
    short type;
    short array_size;
    union {
        void *clip;
        char boolean;
        int integer;
        const char *string;
        const struct AVS_Value *array;
    } d;
} AVS_Value;

/* Pixel types. */
#define AVS_CS_BGR24 0x1
#define AVS_CS_BGR32 0x2
#define AVS_CS_YUY2  0x3
#define AVS_CS_YV12  0x4
#define AVS_CS_I420  0x5

/* Image-type flags. */
#define AVS_IT_BFF        0x1
#define AVS_IT_TFF        0x2
#define AVS_IT_FIELDBASED 0x4

typedef struct
{
    int width, height;
    unsigned fps_numerator, fps_denominator;
    int num_frames;
    int pixel_type;
    int image_type;
} AVS_VideoInfo;

typedef struct
{
    uint8_t *data;
    int data_size;
} AVS_VideoFrameBuffer;

typedef struct
{
    AVS_VideoFrameBuffer *vfb;
    int offset, pitch;          /* Y */
    int offsetU, offsetV;
    int pitchUV;
} AVS_VideoFrame;

typedef const char *(*avs_clip_get_error_func)(AVS_Clip *);
typedef AVS_ScriptEnvironment *(*avs_create_script_environment_func)(int version);
typedef void (*avs_delete_script_environment_func)(AVS_ScriptEnvironment *);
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

#ifdef __cplusplus
}
#endif

#endif
