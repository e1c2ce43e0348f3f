/* fake_avisynth.c: a stand-in frame server for the avs input's tests.
 *
 * "Import" reads a script of "key=value" lines: width, height, frames,
 * fps (num/den), pixel (yv12, i420, rgb24), fieldbased, order (tff, bff),
 * version (the interface version it reports), mt (what GetMTMode returns),
 * error (Import fails with this text), bad_frame (reading it fails),
 * noclip (Import returns an integer).  Frames hold a pattern of the frame
 * number in planes with padded pitches.  Two threads inside the calls that
 * get or release frames and clips at the same time abort the process. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "input/avs.h"

#define EXPORT __attribute__((visibility("default")))

struct AVS_ScriptEnvironment
{
    int mt_mode;
    char error[256];
};

struct AVS_Clip
{
    int refs;
    AVS_VideoInfo vi;
    int version;
    int bad_frame;
    int last_error;
};

/* Calls inside the frame calls; each lingers, so that two on different
 * threads meet. */
static atomic_int busy;

static void enter(const char *what)
{
    if (atomic_fetch_add(&busy, 1)) {
        fprintf(stderr, "fake avisynth: %s while another thread is inside the library\n", what);
        abort();
    }
}

static void leave(void)
{
    struct timespec ts = { 0, 2000000 };
    nanosleep(&ts, NULL);
    atomic_fetch_sub(&busy, 1);
}

static AVS_Value clip_value(AVS_Clip *c)
{
    AVS_Value v;
    memset(&v, 0, sizeof(v));
    v.type = 'c';
    v.array_size = 1;
    v.d.clip = c;
    return v;
}

static AVS_Value error_value(AVS_ScriptEnvironment *env, const char *text)
{
    AVS_Value v;
    memset(&v, 0, sizeof(v));
    snprintf(env->error, sizeof(env->error), "%s", text);
    v.type = 'e';
    v.d.string = env->error;
    return v;
}

static AVS_Clip *new_clip(const AVS_Clip *from)
{
    AVS_Clip *c = calloc(1, sizeof(*c));
    if (from)
        *c = *from;
    c->refs = 1;
    return c;
}

static void unref_clip(AVS_Clip *c)
{
    if (c && --c->refs == 0)
        free(c);
}

static AVS_Value import(AVS_ScriptEnvironment *env, const char *name)
{
    FILE *f = fopen(name, "r");
    if (!f)
        return error_value(env, "Import: couldn't open the script");
    AVS_Clip c;
    memset(&c, 0, sizeof(c));
    c.vi.fps_numerator = 25;
    c.vi.fps_denominator = 1;
    c.vi.pixel_type = AVS_CS_YV12;
    c.version = 3;
    c.bad_frame = -1;
    env->mt_mode = 0;
    char line[256], error[200] = "";
    int noclip = 0;
    while (fgets(line, sizeof(line), f)) {
        char key[64], val[180];
        if (sscanf(line, "%63[^=]=%179[^\n]", key, val) != 2)
            continue;
        if (!strcmp(key, "width"))
            c.vi.width = atoi(val);
        else if (!strcmp(key, "height"))
            c.vi.height = atoi(val);
        else if (!strcmp(key, "frames"))
            c.vi.num_frames = atoi(val);
        else if (!strcmp(key, "fps"))
            sscanf(val, "%u/%u", &c.vi.fps_numerator, &c.vi.fps_denominator);
        else if (!strcmp(key, "pixel"))
            c.vi.pixel_type = !strcmp(val, "rgb24") ? AVS_CS_BGR24 : !strcmp(val, "i420") ? AVS_CS_I420 : AVS_CS_YV12;
        else if (!strcmp(key, "fieldbased"))
            c.vi.image_type |= atoi(val) ? AVS_IT_FIELDBASED : 0;
        else if (!strcmp(key, "order"))
            c.vi.image_type |= !strcmp(val, "tff") ? AVS_IT_TFF : AVS_IT_BFF;
        else if (!strcmp(key, "version"))
            c.version = atoi(val);
        else if (!strcmp(key, "mt"))
            env->mt_mode = atoi(val);
        else if (!strcmp(key, "bad_frame"))
            c.bad_frame = atoi(val);
        else if (!strcmp(key, "error"))
            snprintf(error, sizeof(error), "%s", val);
        else if (!strcmp(key, "noclip"))
            noclip = 1;
    }
    fclose(f);
    if (error[0])
        return error_value(env, error);
    if (noclip) {
        AVS_Value v;
        memset(&v, 0, sizeof(v));
        v.type = 'i';
        v.d.integer = 1;
        return v;
    }
    return clip_value(new_clip(&c));
}

EXPORT AVS_ScriptEnvironment *avs_create_script_environment(int version)
{
    if (version != AVS_INTERFACE_VERSION)
        return NULL;
    return calloc(1, sizeof(AVS_ScriptEnvironment));
}

EXPORT void avs_delete_script_environment(AVS_ScriptEnvironment *env)
{
    free(env);
}

EXPORT int avs_function_exists(AVS_ScriptEnvironment *env, const char *name)
{
    (void)env;
    const char *known[] = { "Import", "GetMTMode", "Distributor", "Weave", "ConvertToYV12", "FFmpegSource2", NULL };
    for (int i = 0; known[i]; i++)
        if (!strcasecmp(name, known[i]))
            return 1;
    return 0;
}

EXPORT AVS_Value avs_invoke(AVS_ScriptEnvironment *env, const char *name, AVS_Value args, const char **arg_names)
{
    if (!strcmp(name, "Import") && args.type == 's')
        return import(env, args.d.string);
    if (!strcmp(name, "GetMTMode")) {
        AVS_Value v;
        memset(&v, 0, sizeof(v));
        v.type = 'i';
        v.d.integer = env->mt_mode;
        return v;
    }
    if (!strcmp(name, "FFmpegSource2"))
        return error_value(env, "FFmpegSource2: can't open the file");
    if (!strcmp(name, "Distributor") && args.type == 'c')
        return clip_value(new_clip(args.d.clip));
    if (!strcmp(name, "Weave") && args.type == 'c') {
        AVS_Clip *c = new_clip(args.d.clip);
        c->vi.image_type &= ~AVS_IT_FIELDBASED;
        c->vi.height *= 2;
        c->vi.num_frames /= 2;
        return clip_value(c);
    }
    if (!strcmp(name, "ConvertToYV12") && args.type == 'a' && args.array_size == 2 && args.d.array[0].type == 'c' &&
        args.d.array[1].type == 'b' && arg_names && !arg_names[0] && !strcmp(arg_names[1], "interlaced")) {
        AVS_Clip *c = new_clip(args.d.array[0].d.clip);
        c->vi.pixel_type = AVS_CS_YV12;
        return clip_value(c);
    }
    return error_value(env, "no such function or wrong arguments");
}

EXPORT AVS_Clip *avs_take_clip(AVS_Value v, AVS_ScriptEnvironment *env)
{
    (void)env;
    AVS_Clip *c = v.d.clip;
    c->refs++;
    return c;
}

EXPORT void avs_release_clip(AVS_Clip *c)
{
    enter("avs_release_clip");
    unref_clip(c);
    leave();
}

EXPORT void avs_release_value(AVS_Value v)
{
    if (v.type == 'c')
        unref_clip(v.d.clip);
}

EXPORT int avs_get_version(AVS_Clip *c)
{
    return c->version;
}

EXPORT const AVS_VideoInfo *avs_get_video_info(AVS_Clip *c)
{
    return &c->vi;
}

EXPORT const char *avs_clip_get_error(AVS_Clip *c)
{
    return c->last_error ? "fake read error" : NULL;
}

/* Sample of plane p (0 Y, 1 U, 2 V) at (x, y) of frame n. */
EXPORT int fake_avs_sample(int p, int x, int y, int n)
{
    return (x * (3 + p) + y * 5 + n * 11 + p * 60) & 0xff;
}

EXPORT AVS_VideoFrame *avs_get_frame(AVS_Clip *c, int n)
{
    enter("avs_get_frame");
    c->last_error = n == c->bad_frame;
    int w = c->vi.width, h = c->vi.height;
    int pitch = (w + 63) & ~31, pitch_uv = (w / 2 + 47) & ~15;
    AVS_VideoFrame *f = calloc(1, sizeof(*f));
    f->vfb = calloc(1, sizeof(*f->vfb));
    f->vfb->data_size = pitch * h + 2 * pitch_uv * (h / 2) + 64;
    f->vfb->data = calloc(1, f->vfb->data_size);
    f->pitch = pitch;
    f->pitchUV = pitch_uv;
    f->offset = 16;
    /* V before U, as the library keeps them */
    f->offsetV = f->offset + pitch * h;
    f->offsetU = f->offsetV + pitch_uv * (h / 2);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            f->vfb->data[f->offset + y * pitch + x] = (uint8_t)fake_avs_sample(0, x, y, n);
    for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++) {
            f->vfb->data[f->offsetU + y * pitch_uv + x] = (uint8_t)fake_avs_sample(1, x, y, n);
            f->vfb->data[f->offsetV + y * pitch_uv + x] = (uint8_t)fake_avs_sample(2, x, y, n);
        }
    leave();
    return f;
}

EXPORT void avs_release_video_frame(AVS_VideoFrame *f)
{
    enter("avs_release_video_frame");
    if (f) {
        free(f->vfb->data);
        free(f->vfb);
        free(f);
    }
    leave();
}
