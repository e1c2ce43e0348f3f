/* avs.cpp: Avisynth input ("avs"), the frame server loaded at run time. */
#include <dlfcn.h>
#include <stdlib.h>
#include <strings.h>

#include "input/avs.h"
#include "input/input.h"

#if UINTPTR_MAX >= 0xffffffffffffffff
// These structures cross the library boundary, the value even by copy, so another size would
// garble arguments and fields.
static_assert(sizeof(AVS_Value) == 16 && sizeof(AVS_VideoInfo) == 48, "the library's 64-bit layout");
#endif

// Needs a fail label in the calling function and a string literal as first argument, which is
// joined to the prefix. C++ forbids a goto past an initialised variable into its scope, so new
// variables in such a function belong in inner blocks.
#define AVS_FAIL(...)                                   \
    do {                                                \
        fprintf(stderr, "avs [error]: " __VA_ARGS__);   \
        goto fail;                                      \
    } while (0)

// The handle owns the clip, the environment and the library. It starts zeroed, so avs_free can
// tell which of them were obtained.
typedef struct
{
    AVS_Clip *clip;
    AVS_ScriptEnvironment *env;
    void *library;
    int num_frames;
    int width, height;
    // Entry points inside the loaded library, which are valid only until dlclose. Each member
    // bears the exact symbol name, as LOAD derives one from the other.
    struct
    {
        avs_clip_get_error_func avs_clip_get_error;
        avs_create_script_environment_func avs_create_script_environment;
        avs_delete_script_environment_func avs_delete_script_environment; /* may be absent */
        avs_get_error_func avs_get_error;
        avs_get_frame_func avs_get_frame;
        avs_get_version_func avs_get_version;
        avs_get_video_info_func avs_get_video_info;
        avs_function_exists_func avs_function_exists;
        avs_invoke_func avs_invoke;
        avs_release_clip_func avs_release_clip;
        avs_release_value_func avs_release_value;
        avs_release_video_frame_func avs_release_video_frame;
        avs_take_clip_func avs_take_clip;
        avs_get_read_ptr_p_func avs_get_read_ptr_p;
        avs_get_pitch_p_func avs_get_pitch_p;
        avs_get_row_size_p_func avs_get_row_size_p;
        avs_get_height_p_func avs_get_height_p;
    } func;
} avs_input_t;

// Borrows the text without copying it, so s must outlive the value.
static AVS_Value avs_string(const char *s)
{
    AVS_Value v;
    memset(&v, 0, sizeof(v));
    v.type = 's';
    v.array_size = 1;
    v.d.string = s;
    return v;
}

static AVS_Value avs_bool(int b)
{
    AVS_Value v;
    memset(&v, 0, sizeof(v));
    v.type = 'b';
    v.array_size = 1;
    // Reduced to 0 or 1 before the narrowing, as 256 cast straight to char would become 0.
    v.d.boolean = (char)!!b;
    return v;
}

// Borrows the elements, which must stay alive during the call that takes the array; n has to fit a
// short.
static AVS_Value avs_array(const AVS_Value *elements, int n)
{
    AVS_Value v;
    memset(&v, 0, sizeof(v));
    v.type = 'a';
    v.array_size = (short)n;
    v.d.array = elements;
    return v;
}

/* Loads the library and its entry points; a failure prints the loader's
 * reason when b_report, else nothing. */
static int avs_load_library(avs_input_t *h, int b_report)
{
    // RTLD_NOW resolves the library's symbols here, so a missing dependency fails the load and not
    // a later call.
    h->library = dlopen(AVS_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (!h->library) {
        const char *reason = dlerror();
        if (b_report)
            fprintf(stderr, "avs [error]: %s\n", reason ? reason : "the library does not load");
        return -1;
    }
// The first dlerror clears an old message, so the one read after a failed dlsym belongs to this
// symbol.
#define LOAD(name, b_required)                                                                 \
    do {                                                                                       \
        dlerror();                                                                             \
        *(void **)&h->func.name = dlsym(h->library, #name);                                    \
        if (b_required && !h->func.name) {                                                     \
            const char *reason = dlerror();                                                    \
            fprintf(stderr, "avs [error]: %s\n", reason ? reason : "missing entry point " #name); \
            goto fail;                                                                         \
        }                                                                                      \
    } while (0)
    LOAD(avs_clip_get_error, 1);
    LOAD(avs_create_script_environment, 1);
    // Optional: avs_free tests the pointer before it calls it.
    LOAD(avs_delete_script_environment, 0);
    LOAD(avs_get_error, 1);
    LOAD(avs_get_frame, 1);
    LOAD(avs_get_version, 1);
    LOAD(avs_get_video_info, 1);
    LOAD(avs_function_exists, 1);
    LOAD(avs_invoke, 1);
    LOAD(avs_release_clip, 1);
    LOAD(avs_release_value, 1);
    LOAD(avs_release_video_frame, 1);
    LOAD(avs_take_clip, 1);
    LOAD(avs_get_read_ptr_p, 1);
    LOAD(avs_get_pitch_p, 1);
    LOAD(avs_get_row_size_p, 1);
    LOAD(avs_get_height_p, 1);
#undef LOAD
    return 0;
fail:
    dlclose(h->library);
    // Cleared so that avs_free, which the caller may still run, does not close the library again.
    h->library = NULL;
    return -1;
}

/* The clip of a new value replaces the current one (and the value the
 * old). */
static void avs_replace_clip(avs_input_t *h, AVS_Value *res, AVS_Value new_res, const AVS_VideoInfo **vi)
{
    // Takes over new_res, which the caller must not release afterwards. The information is fetched
    // anew because the old pointer belonged to the clip released here.
    h->func.avs_release_clip(h->clip);
    h->clip = h->func.avs_take_clip(new_res, h->env);
    h->func.avs_release_value(*res);
    *res = new_res;
    *vi = h->func.avs_get_video_info(h->clip);
}

// Returns the text after the last dot: "clip.avs" gives "avs". A name without a dot comes back
// whole, so a file called just "avs" counts as a script.
static const char *avs_extension(const char *filename)
{
    const char *ext = filename + strlen(filename);
    while (*ext != '.' && ext > filename)
        ext--;
    ext += *ext == '.';
    return ext;
}

// Works on a partly filled handle. The clip goes before its environment, and the library last
// because the release functions live in it.
static void avs_free(avs_input_t *h)
{
    if (h->clip)
        h->func.avs_release_clip(h->clip);
    if (h->env && h->func.avs_delete_script_environment)
        h->func.avs_delete_script_environment(h->env);
    if (h->library)
        dlclose(h->library);
    free(h);
}

// Opens a script through Import or another file through the first source filter that works, then
// brings the clip to progressive-sized frames in YV12. On success the handle keeps only the clip,
// environment and library; on failure everything obtained so far is released at the fail label.
static int avs_input_open(const char *psz_filename, hnd_t *p_handle, input_props_t *props, input_opts_t *opts)
{
    // Opened only to check its kind; the frame server later opens the file itself by name, which a
    // pipe would not survive.
    FILE *fh = fopen(psz_filename, "rb");
    if (!fh)
        return -1;
    int b_regular = is_regular_file(fh);
    fclose(fh);
    if (!b_regular) {
        fprintf(stderr, "avs [error]: AVS input is incompatible with non-regular file `%s'\n", psz_filename);
        return -1;
    }

    avs_input_t *h = (avs_input_t *)calloc(1, sizeof(avs_input_t));
    // res stays uninitialised until b_have_res is set, and the fail path relies on that flag. arg
    // borrows the file name for the whole function.
    AVS_Value res, arg = avs_string(psz_filename);
    const AVS_VideoInfo *vi;
    const char *ext = avs_extension(psz_filename);
    int b_have_res = 0;
    if (!h)
        return -1;
    /* Without the library the module only does not apply to a file that is
     * no script, which the probe then passes over in silence; a script, or
     * a file the user gave to this module, says why it cannot be read. */
    int b_report = (opts && opts->b_demuxer_named) || !strcasecmp(ext, "avs") || !strcasecmp(ext, "d2v") ||
                   !strcasecmp(ext, "dga");
    if (avs_load_library(h, b_report)) {
        if (!b_report) {
            // A plain free is enough, as a failed load leaves no library behind.
            free(h);
            return -1;
        }
        AVS_FAIL("failed to load avisynth\n");
    }
    /* A failed environment is no null pointer but one that carries an
     * error; only its deletion is still allowed. */
    h->env = h->func.avs_create_script_environment(AVS_INTERFACE_VERSION);
    if (!h->env)
        AVS_FAIL("failed to initiate avisynth\n");
    if (const char *err = h->func.avs_get_error(h->env)) {
        // Printed at once, since the text comes from the environment that the fail path deletes.
        fprintf(stderr, "avs [error]: %s\n", err);
        AVS_FAIL("failed to initiate avisynth\n");
    }

    if (!strcasecmp(ext, "avs")) {
        res = h->func.avs_invoke(h->env, "Import", arg, NULL);
        // Set before the type test because an error value has to be released too; its message is
        // printed before the jump.
        b_have_res = 1;
        if (res.type == 'e')
            AVS_FAIL("%s\n", res.d.string);
        /* a multithreaded build wants its frames through the distributor */
        AVS_Value mt = h->func.avs_invoke(h->env, "GetMTMode", avs_bool(0), NULL);
        // A server without this function returns an error value, which fails the type test and
        // leaves res alone. Should Distributor fail, its error value lands in res and the clip
        // test below catches it.
        if (mt.type == 'i' && mt.d.integer > 0 && mt.d.integer < 5) {
            AVS_Value dist = h->func.avs_invoke(h->env, "Distributor", res, NULL);
            h->func.avs_release_value(res);
            res = dist;
        }
        h->func.avs_release_value(mt);
    } else {
        /* the source filters, each tried in turn */
        const char *filters[] = { "AVISource", "MPEG2Source", "AVCSource", "FFmpegSource2", "DSS2",
                                  "DirectShowSource", NULL };
        // Runs parallel to the first three filters, so both lists must keep their order. A "d2v"
        // file skips AVISource, tries MPEG2Source, skips AVCSource and then goes on to the general
        // filters.
        const char *only_for[] = { "avi", "d2v", "dga" };
        int b_opened = 0;
        for (int i = 0; filters[i] && !b_opened; i++) {
            if (i < 3 && strcasecmp(ext, only_for[i]))
                continue;
            fprintf(stderr, "avs [info]: trying %s... ", filters[i]);
            if (!h->func.avs_function_exists(h->env, filters[i])) {
                fprintf(stderr, "not found\n");
                continue;
            }
            if (!strncasecmp(filters[i], "FFmpegSource", 12)) {
                fprintf(stderr, "indexing... ");
                fflush(stderr);
            }
            res = h->func.avs_invoke(h->env, filters[i], arg, NULL);
            if (res.type == 'e') {
                fprintf(stderr, "failed\n");
                // Released here with b_have_res still 0, so the fail path does not release it a
                // second time.
                h->func.avs_release_value(res);
                continue;
            }
            fprintf(stderr, "succeeded\n");
            b_opened = b_have_res = 1;
        }
        if (!b_opened)
            AVS_FAIL("unable to find source filter to open `%s'\n", psz_filename);
    }

    // Also stops scripts that end in a number or text instead of a clip.
    if (res.type != 'c')
        AVS_FAIL("`%s' didn't return a video clip\n", psz_filename);
    // The clip is a reference of its own beside res. res is kept as well, since Weave and
    // ConvertToYV12 take it as their argument.
    h->clip = h->func.avs_take_clip(res, h->env);
    {
        int avs_version = h->func.avs_get_version(h->clip);
        vi = h->func.avs_get_video_info(h->clip);
        // A width of 0 means a clip without video, such as sound only.
        if (!vi || !vi->width)
            AVS_FAIL("`%s' has no video data\n", psz_filename);
        // Each frame of such a clip is a single field. Weaving changes height and frame count, so
        // the size checks come after it.
        if (vi->image_type & AVS_IT_FIELDBASED) {
            fprintf(stderr, "avs [warning]: detected fieldbased (separated) input, weaving to frames\n");
            AVS_Value woven = h->func.avs_invoke(h->env, "Weave", res, NULL);
            if (woven.type == 'e' || woven.type != 'c') {
                h->func.avs_release_value(woven);
                AVS_FAIL("couldn't weave fields into frames\n");
            }
            avs_replace_clip(h, &res, woven, &vi);
        }
        // 4:2:0 chroma has half the width and height, and the read function halves both without
        // rounding.
        if (!vi || (vi->width & 1) || (vi->height & 1))
            AVS_FAIL("input clip width or height not divisible by 2 (%dx%d)\n", vi ? vi->width : 0,
                     vi ? vi->height : 0);
        if (!input_frame_size_ok(vi->width, vi->height))
            AVS_FAIL("input clip size %dx%d is too large\n", vi->width, vi->height);
        // Only exactly one of the two flags tells the field order; with none or both, props stays
        // as it was. This has to precede the conversion, which is told whether the clip is
        // interlaced.
        int bff = !!(vi->image_type & AVS_IT_BFF), tff = !!(vi->image_type & AVS_IT_TFF);
        if (bff != tff) {
            props->b_interlaced = 1;
            props->b_tff = tff;
        }
        int b_yv12 = vi->pixel_type == AVS_CS_YV12 || vi->pixel_type == AVS_CS_I420;
        if (!b_yv12 || avs_version >= 5) {
            fprintf(stderr, "avs %s\n", !b_yv12 ? "[warning]: converting input clip to YV12"
                                                : "[info]: avisynth 2.6+ detected, forcing conversion to YV12");
            // The names run parallel to the values: NULL makes the clip positional, and the second
            // value is passed as "interlaced".
            AVS_Value args[2] = { res, avs_bool(props->b_interlaced) };
            const char *names[2] = { NULL, "interlaced" };
            AVS_Value converted = h->func.avs_invoke(h->env, "ConvertToYV12", avs_array(args, 2), names);
            if (converted.type != 'c') {
                h->func.avs_release_value(converted);
                AVS_FAIL("couldn't convert input clip to YV12\n");
            }
            avs_replace_clip(h, &res, converted, &vi);
            // The converted clip is a new one, so its size is checked afresh before it is handed
            // on.
            if (!vi || vi->width <= 0 || vi->height <= 0 || (vi->width & 1) || (vi->height & 1) ||
                !input_frame_size_ok(vi->width, vi->height))
                AVS_FAIL("the converted clip has no usable size\n");
        }
    }
    // The clip keeps its own reference and vi comes from it, so both stay usable. b_have_res
    // remains set, so no jump to fail may be added below this line.
    h->func.avs_release_value(res);

    props->i_width = vi->width;
    props->i_height = vi->height;
    // A rate that is zero or does not fit an int leaves the caller's values in props.
    if (vi->fps_numerator > 0 && vi->fps_denominator > 0 && vi->fps_numerator <= 0x7fffffff &&
        vi->fps_denominator <= 0x7fffffff) {
        props->i_fps_num = (int)vi->fps_numerator;
        props->i_fps_den = (int)vi->fps_denominator;
    }
    // A negative count becomes 0, and the first read then reports the end of input.
    h->num_frames = OVRA_MAX(vi->num_frames, 0);
    h->width = vi->width;
    h->height = vi->height;
    props->i_csp = OVRA_CSP_YV12;
    props->b_vfr = 0;
    *p_handle = h;
    return 0;

fail:
    // The value is released first, while its environment and library still exist.
    if (b_have_res && h->func.avs_release_value)
        h->func.avs_release_value(res);
    avs_free(h);
    return -1;
}

static int avs_input_get_frame_count(hnd_t handle)
{
    return ((avs_input_t *)handle)->num_frames;
}

// Allocates no pixels: the plane pointers are set on each read and point into the server's frame.
static int avs_input_alloc_picture(ovra_picture_t *pic, int i_csp, int, int)
{
    memset(pic, 0, sizeof(*pic));
    pic->img.i_csp = i_csp;
    pic->img.i_plane = 3;
    pic->param = NULL;
    pic->i_pic_struct = 0;
    return 0;
}

// Lends the frame's planes to pic without copying; they hold until avs_input_release_picture. Past
// the last frame it returns -1, while a failed or unfit frame gives OVRA_INPUT_READ_ERROR.
static int avs_input_read_picture(ovra_picture_t *pic, hnd_t handle, int i_frame)
{
    avs_input_t *h = (avs_input_t *)handle;
    if (i_frame >= h->num_frames)
        return -1;
    AVS_VideoFrame *frm = h->func.avs_get_frame(h->clip, i_frame);
    pic->opaque = frm;
    // Errors are recorded on the clip, so a frame may come back together with one; it is then
    // released all the same.
    const char *err = h->func.avs_clip_get_error(h->clip);
    if (err || !frm) {
        fprintf(stderr, "avs [error]: %s occurred while reading frame %d\n", err ? err : "no frame", i_frame);
        if (frm)
            h->func.avs_release_video_frame(frm);
        pic->opaque = NULL;
        return OVRA_INPUT_READ_ERROR;
    }
    /* Y, V, U: the YV12 colour space reads planes 1 and 2 as U and V */
    static const int planes[3] = { AVS_PLANAR_Y, AVS_PLANAR_V, AVS_PLANAR_U };
    for (int i = 0; i < 3; i++) {
        int w = i ? h->width / 2 : h->width, hh = i ? h->height / 2 : h->height;
        const uint8_t *p = h->func.avs_get_read_ptr_p(frm, planes[i]);
        int pitch = h->func.avs_get_pitch_p(frm, planes[i]);
        // Each plane must cover the size found at opening, or the encoder would read past its end.
        // For 720x576 the chroma planes need 360x288.
        if (!p || pitch < w || h->func.avs_get_row_size_p(frm, planes[i]) < w ||
            h->func.avs_get_height_p(frm, planes[i]) < hh) {
            fprintf(stderr, "avs [error]: frame %d is no %dx%d 4:2:0 picture\n", i_frame, h->width, h->height);
            h->func.avs_release_video_frame(frm);
            // Cleared so that a later release of the picture does not give the frame back twice.
            pic->opaque = NULL;
            return OVRA_INPUT_READ_ERROR;
        }
        // The cast only fits the picture's type; this is the frame's read pointer, so the pixels
        // must not be written.
        pic->img.plane[i] = (uint8_t *)p;
        pic->img.i_stride[i] = pitch;
    }
    return 0;
}

// Gives the frame back, after which the plane pointers are stale. Clearing opaque makes a second
// call harmless.
static int avs_input_release_picture(ovra_picture_t *pic, hnd_t handle)
{
    avs_input_t *h = (avs_input_t *)handle;
    if (pic->opaque)
        h->func.avs_release_video_frame((AVS_VideoFrame *)pic->opaque);
    pic->opaque = NULL;
    return 0;
}

// Only wipes the record, so a frame still held must be released first or its reference is lost.
static void avs_input_free_picture(ovra_picture_t *pic)
{
    memset(pic, 0, sizeof(*pic));
}

// Unloads the library, so every picture has to be released before this.
static int avs_input_close(hnd_t handle)
{
    avs_free((avs_input_t *)handle);
    return 0;
}

// The initialisers are positional and must follow the member order of input_module_t.
extern "C" const input_module_t avs_input = { avs_input_open, avs_input_get_frame_count, avs_input_alloc_picture,
                                             avs_input_read_picture, avs_input_release_picture,
                                             avs_input_free_picture, avs_input_close };
