/* mkv.cpp: Matroska output, one H.264 track through the EBML writer. */
#include "output/avcc.h"
#include "output/ebml.h"
#include "output/output.h"

#include <new>
#include <numeric>

// Turns the encoder's headers and pictures into calls on the Matroska writer, keeping in the
// handle what must last between them. The module table at the end exposes the steps: open,
// configure, headers, frames, close. Configure must precede the headers, which need its
// dimensions. The headers leave a frame open with the SEI in it, and the first picture completes
// that frame instead of starting another.
struct mkv_output_t
{
    mkv_writer_t *w;
    int width, height, d_width, d_height;
    int64_t frame_duration;     /* ns; 0 for variable frame rate */
    bool b_writing_frame;       /* a frame started by the headers still wants its data */
    int64_t i_timebase_num, i_timebase_den;
    int i_fps_num, i_fps_den;
};

/* Nanoseconds of a timestamp in the encoder's timebase. */
static int64_t to_ns(const mkv_output_t *p, int64_t ts)
{
    // The cast makes the whole expression floating point, since the product could exceed 64 bits.
    // Adding 0.5 rounds a non-negative time to the nearest: one tick of 1001/30000 gives 33366667.
    return (int64_t)((double)ts * p->i_timebase_num * 1000000000 / p->i_timebase_den + 0.5);
}

static int mkv_open(const char *psz_filename, hnd_t *p_handle)
{
    *p_handle = NULL;
    mkv_output_t *p = new (std::nothrow) mkv_output_t();
    if (!p)
        return -1;
    if (!(p->w = mkv_create_writer(psz_filename))) {
        delete p;
        return -1;
    }
    *p_handle = p;
    return 0;
}

static int mkv_configure(hnd_t handle, ovra_param_t *p_param)
{
    mkv_output_t *p = (mkv_output_t *)handle;
    int64_t dw = p_param->i_width, dh = p_param->i_height;

    // Whole nanoseconds, cut off: 25 frames per second give 40000000.
    if (p_param->i_fps_num > 0 && !p_param->b_vfr_input)
        p->frame_duration = (int64_t)p_param->i_fps_den * 1000000000 / p_param->i_fps_num;
    else
        p->frame_duration = 0;
    p->width = p_param->i_width;
    p->height = p_param->i_height;
    if (p_param->vui.i_sar_width && p_param->vui.i_sar_height) {
        dw *= p_param->vui.i_sar_width;
        dh *= p_param->vui.i_sar_height;
    }
    // The display size is kept as a reduced ratio, not in pixels: 720x576 with a sample aspect of
    // 16:15 gives 11520:8640, which becomes 4:3.
    if (dw > 0 && dh > 0) {
        int64_t g = std::gcd(dw, dh);
        dw /= g;
        dh /= g;
    }
    p->d_width = (int)dw;
    p->d_height = (int)dh;
    p->i_timebase_num = p_param->i_timebase_num;
    p->i_timebase_den = p_param->i_timebase_den;
    p->i_fps_num = p_param->i_fps_num;
    p->i_fps_den = p_param->i_fps_den;
    return 0;
}

static int mkv_write_headers(hnd_t handle, ovra_nal_t *p_nal)
{
    mkv_output_t *p = (mkv_output_t *)handle;
    int sps_size = p_nal[0].i_payload, pps_size = p_nal[1].i_payload, sei_size = p_nal[2].i_payload;

    // These are still zero if configure has not run.
    if (!p->width || !p->height || !p->d_width || !p->d_height)
        return -1;
    try {
        std::vector<uint8_t> avcc;
        if (!avcc_build(avcc, &p_nal[0], &p_nal[1]))
            return -1;
        char app[64];
        snprintf(app, sizeof(app), "ovra 0.%d%s", OVRA_BUILD, OVRA_REVISION);
        if (mkv_write_header(p->w, app, "V_MPEG4/ISO/AVC", avcc, p->frame_duration, p->width, p->height,
                             p->d_width, p->d_height))
            return -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
    /* the SEI travels at the start of the first frame's block */
    if (mkv_start_frame(p->w) || mkv_add_frame_data(p->w, p_nal[2].p_payload, sei_size))
        return -1;
    p->b_writing_frame = true;
    // Four bytes each of the SPS and PPS are left out of the count: payloads of 30, 8 and 700
    // return 730.
    return sps_size + pps_size + sei_size - 8;
}

static int mkv_write_frame(hnd_t handle, uint8_t *p_nalu, int i_size, ovra_picture_t *p_picture)
{
    mkv_output_t *p = (mkv_output_t *)handle;
    // Starting a new frame here after the headers would separate the SEI from the picture it
    // belongs to.
    if (!p->b_writing_frame) {
        if (mkv_start_frame(p->w))
            return -1;
    } else
        p->b_writing_frame = false;
    if (mkv_add_frame_data(p->w, p_nalu, i_size))
        return -1;
    if (mkv_set_frame_flags(p->w, to_ns(p, p_picture->i_pts), p_picture->b_keyframe,
                            p_picture->i_type == OVRA_TYPE_B))
        return -1;
    return i_size;
}

static int mkv_close(hnd_t handle, int64_t i_largest_pts, int64_t i_second_largest_pts)
{
    mkv_output_t *p = (mkv_output_t *)handle;
    if (!p)
        return 0;
    /* the last frame lasts as long as the one before it, or one frame
     * period when it is the only one */
    int64_t last_delta = 0;
    // A negative timestamp means there is no pair to subtract. The checks on the denominator and
    // the frame rate also prevent a division by zero when configure never ran. With a timebase of
    // 1/25, timestamps 10 and 9 give 40000000.
    if (p->i_timebase_den > 0 && i_largest_pts >= 0 && i_second_largest_pts >= 0)
        last_delta = to_ns(p, i_largest_pts - i_second_largest_pts);
    else if (p->i_fps_num > 0)
        last_delta = (int64_t)p->i_fps_den * 1000000000 / p->i_fps_num;
    /* no frame came after the headers: the SEI alone makes no block */
    if (p->b_writing_frame)
        p->w->b_frame_pending = false;
    int ret = mkv_close_writer(p->w, last_delta);
    // The handle is freed whatever the writer returned, so it must not be used again after a
    // failed close.
    delete p;
    return ret;
}

extern "C" const output_module_t mkv_output = { mkv_open, mkv_configure, mkv_write_headers, mkv_write_frame,
                                                mkv_close };
