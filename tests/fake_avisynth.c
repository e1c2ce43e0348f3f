/* fake_avisynth.c: a stand-in AviSynth+ for what the real library cannot be made to do.
 *
 * Its records have the real library's layout.  "Import" reads a script of
 * "key=value" lines: width, height, frames, mt (what GetMTMode returns),
 * bad_frame (reading it fails), short_frame (its planes are half the
 * clip's height).  Frames hold a pattern of the frame number in planes with
 * padded pitches, V before U.  FFmpegSource2 exists and fails.
 *
 * The environment is refused with an error, not a null pointer, when the
 * caller asks for an interface version below 6 or above the library's own
 * (FAKE_AVS_INTERFACE, default 11).  Built with FAKE_AVS_NO_PLANE_CALLS it
 * lacks the plane calls, as a library older than the input needs.  Two
 * threads inside the calls that get or release frames and clips at the
 * same time abort the process. */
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
    const char *env_error;
};

struct AVS_Clip
{
    int refs;
    AVS_VideoInfo vi;
    int bad_frame, short_frame;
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
    c.bad_frame = -1;
    c.short_frame = -1;
    env->mt_mode = 0;
    char line[256];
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
        else if (!strcmp(key, "mt"))
            env->mt_mode = atoi(val);
        else if (!strcmp(key, "bad_frame"))
            c.bad_frame = atoi(val);
        else if (!strcmp(key, "short_frame"))
            c.short_frame = atoi(val);
    }
    fclose(f);
    return clip_value(new_clip(&c));
}

EXPORT AVS_ScriptEnvironment *avs_create_script_environment(int version)
{
    const char *own = getenv("FAKE_AVS_INTERFACE");
    int max_version = own ? atoi(own) : 11;
    AVS_ScriptEnvironment *env = calloc(1, sizeof(AVS_ScriptEnvironment));
    if (version < 6)
        env->env_error = "fake avisynth: interface versions below 6 are not offered";
    else if (version > max_version)
        env->env_error = "fake avisynth: this interface version is too new for the library";
    return env;
}

EXPORT const char *avs_get_error(AVS_ScriptEnvironment *env)
{
    return env->env_error;
}

EXPORT void avs_delete_script_environment(AVS_ScriptEnvironment *env)
{
    free(env);
}

EXPORT int avs_function_exists(AVS_ScriptEnvironment *env, const char *name)
{
    const char *known[] = { "Import", "GetMTMode", "Distributor", "ConvertToYV12", "FFmpegSource2", NULL };
    if (env->env_error)
        abort();
    for (int i = 0; known[i]; i++)
        if (!strcasecmp(name, known[i]))
            return 1;
    return 0;
}

EXPORT AVS_Value avs_invoke(AVS_ScriptEnvironment *env, const char *name, AVS_Value args, const char **arg_names)
{
    if (env->env_error)
        abort();        /* the real library dereferences its missing core */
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
    (void)c;
    return 11;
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
    if (c->last_error) {
        leave();
        return NULL;
    }
    int w = c->vi.width, h = c->vi.height;
    if (n == c->short_frame)
        h /= 2;
    int pitch = (w + 63) & ~31, pitch_uv = (w / 2 + 47) & ~15;
    AVS_VideoFrame *f = calloc(1, sizeof(*f));
    f->refcount = 1;
    f->vfb = calloc(1, sizeof(*f->vfb));
    f->vfb->refcount = 1;
    f->vfb->data_size = pitch * h + 2 * pitch_uv * (h / 2) + 64;
    f->vfb->data = calloc(1, f->vfb->data_size);
    f->pitch = pitch;
    f->row_size = w;
    f->height = h;
    f->pitchUV = pitch_uv;
    f->row_sizeUV = w / 2;
    f->heightUV = h / 2;
    f->pixel_type = c->vi.pixel_type;
    f->offset = 16;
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
    if (f && --f->refcount == 0) {
        free(f->vfb->data);
        free(f->vfb);
        free(f);
    }
    leave();
}

#ifndef FAKE_AVS_NO_PLANE_CALLS
EXPORT const uint8_t *avs_get_read_ptr_p(const AVS_VideoFrame *f, int plane)
{
    int offset = plane == AVS_PLANAR_U ? f->offsetU : plane == AVS_PLANAR_V ? f->offsetV : f->offset;
    return f->vfb->data + offset;
}

EXPORT int avs_get_pitch_p(const AVS_VideoFrame *f, int plane)
{
    return plane == AVS_PLANAR_U || plane == AVS_PLANAR_V ? f->pitchUV : f->pitch;
}

EXPORT int avs_get_row_size_p(const AVS_VideoFrame *f, int plane)
{
    return plane == AVS_PLANAR_U || plane == AVS_PLANAR_V ? f->row_sizeUV : f->row_size;
}

EXPORT int avs_get_height_p(const AVS_VideoFrame *f, int plane)
{
    return plane == AVS_PLANAR_U || plane == AVS_PLANAR_V ? f->heightUV : f->height;
}
#endif
