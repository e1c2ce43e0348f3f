/* mp4.cpp: MP4 output, one AVC track through the ISO media writer. */
#include "output/avcc.h"
#include "output/isom.h"
#include "output/output.h"

#include <sys/stat.h>

#include <new>

#define MP4_LOG_ERROR(...) fprintf(stderr, "mp4 [error]: " __VA_ARGS__)

struct mp4_output_t
{
    isom_file_t *p_file;
    std::vector<uint8_t> sample;        /* the sample being gathered (the SEI before the first) */
    uint32_t i_track;
    uint32_t i_descidx;
    uint32_t i_time_res;                /* media timescale: the timebase's denominator */
    int64_t i_time_inc;                 /* media units per tick of the encoder's timebase */
    int64_t i_numframe;
    int64_t i_init_delay;               /* the first frame's decoding time, negated */
    int64_t i_first_pts;
    int i_fps_num, i_fps_den;
};

/* Only a regular file can be seeked back into to finish the movie: "-" and
 * anything that exists and is no regular file (a pipe, a device) are
 * refused before they are opened, so that opening a FIFO cannot block. */
static int mp4_open(const char *psz_filename, hnd_t *p_handle)
{
    *p_handle = NULL;
    struct stat st;
    FILE *fh = NULL;
    bool b_regular = strcmp(psz_filename, "-") && (stat(psz_filename, &st) || S_ISREG(st.st_mode));
    if (b_regular) {
        if (!(fh = fopen(psz_filename, "wb")))
            return -1;
        if (fstat(fileno(fh), &st) || !S_ISREG(st.st_mode)) {
            fclose(fh);
            b_regular = false;
        }
    }
    if (!b_regular) {
        MP4_LOG_ERROR("MP4 output is incompatible with non-regular file `%s'\n", psz_filename);
        return -1;
    }

    mp4_output_t *p = new (std::nothrow) mp4_output_t();
    if (!p || !(p->p_file = isom_open(fh))) {
        fclose(fh);
        delete p;
        return -1;
    }
    isom_set_brand_info(p->p_file, isom_fourcc("avc1"), 0);
    *p_handle = p;
    return 0;
}

static int mp4_configure(hnd_t handle, ovra_param_t *p_param)
{
    mp4_output_t *p = (mp4_output_t *)handle;

    if (p_param->i_timebase_num <= 0 || p_param->i_timebase_den <= 0)
        return -1;
    p->i_time_res = (uint32_t)p_param->i_timebase_den;
    p->i_time_inc = p_param->i_timebase_num;
    p->i_fps_num = p_param->i_fps_num;
    p->i_fps_den = p_param->i_fps_den;

    if (!(p->i_track = isom_new_track(p->p_file, p->i_time_res)) ||
        !(p->i_descidx = isom_avc_config_new(p->p_file, p->i_track)))
        return -1;
    isom_set_track_enabled(p->p_file, p->i_track, true);
    if (isom_set_visual_info(p->p_file, p->i_track, p->i_descidx, p_param->i_width, p_param->i_height))
        return -1;

    if (p_param->vui.i_sar_width && p_param->vui.i_sar_height) {
        double sar = (double)p_param->vui.i_sar_width / p_param->vui.i_sar_height;
        uint64_t dw, dh;
        if (sar > 1.0) {
            dw = (uint64_t)(p_param->i_width * 65536.0 * sar);
            dh = (uint64_t)p_param->i_height << 16;
        } else {
            dw = (uint64_t)p_param->i_width << 16;
            dh = (uint64_t)(p_param->i_height * 65536.0 / sar);
        }
        if (dw > 0xffffffffu || dh > 0xffffffffu)
            return -1;
        isom_set_pixel_aspect_ratio(p->p_file, p->i_track, p->i_descidx, p_param->vui.i_sar_width,
                                    p_param->vui.i_sar_height);
        isom_set_track_layout_info(p->p_file, p->i_track, (uint32_t)dw, (uint32_t)dh);
    }

    try {
        p->sample.reserve((size_t)p_param->i_width * p_param->i_height * 3 / 2);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

static int mp4_write_headers(hnd_t handle, ovra_nal_t *p_nal)
{
    mp4_output_t *p = (mp4_output_t *)handle;
    int sps_size = p_nal[0].i_payload - 4, pps_size = p_nal[1].i_payload - 4, sei_size = p_nal[2].i_payload;

    try {
        std::vector<uint8_t> avcc;
        if (!avcc_build(avcc, &p_nal[0], &p_nal[1]) ||
            isom_avc_config_update(p->p_file, p->i_track, 1, avcc))
            return -1;
        /* the SEI becomes the start of the first sample */
        p->sample.assign(p_nal[2].p_payload, p_nal[2].p_payload + sei_size);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return sps_size + pps_size + sei_size;
}

static int mp4_write_frame(hnd_t handle, uint8_t *p_nalu, int i_size, ovra_picture_t *p_picture)
{
    mp4_output_t *p = (mp4_output_t *)handle;

    try {
        p->sample.insert(p->sample.end(), p_nalu, p_nalu + i_size);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (!p->i_numframe) {
        p->i_init_delay = -p_picture->i_dts;
        p->i_first_pts = p_picture->i_pts;
    }
    int64_t dts = (p_picture->i_dts + p->i_init_delay) * p->i_time_inc;
    int64_t cts_offset = (p_picture->i_pts - p_picture->i_dts) * p->i_time_inc;
    if (dts < 0 || cts_offset < 0 || cts_offset > 0xffffffff || p->sample.size() > 0xffffffffu)
        return -1;
    if (isom_add_sample(p->p_file, p->i_track, p->i_descidx, p->sample.data(), (uint32_t)p->sample.size(),
                        (uint64_t)dts, (uint32_t)cts_offset, p_picture->b_keyframe))
        return -1;
    p->sample.clear();
    p->i_numframe++;
    return i_size;
}

/* Largest bytes in a one-second window of decoding time, largest sample,
 * total bytes, stored as bits per second with the sample description. */
static void mp4_set_bitrates(mp4_output_t *p)
{
    uint32_t count = isom_get_sample_count(p->p_file, p->i_track);
    uint64_t media_duration = isom_get_media_duration(p->p_file, p->i_track);
    if (!count || !media_duration)
        return;
    uint64_t total = 0, window = 0, max_window = 0, window_start = 0;
    uint32_t max_size = 0;
    for (uint32_t i = 1; i <= count; i++) {
        isom_sample_t s;
        if (!isom_get_sample_info(p->p_file, p->i_track, i, &s)) {
            MP4_LOG_ERROR("failure reading back frame %u\n", i - 1);
            break;
        }
        if (max_size < s.size)
            max_size = s.size;
        total += s.size;
        window += s.size;
        if (s.dts - window_start > p->i_time_res) {
            if (max_window < window)
                max_window = window;
            window = 0;
            window_start = s.dts;
        }
    }
    if (max_window < window)
        max_window = window;
    double avg = (double)total * 8 * p->i_time_res / media_duration;
    double max = (double)max_window * 8;
    isom_set_bitrate(p->p_file, p->i_track, p->i_descidx, max_size, max > 0xffffffffu ? 0xffffffffu : (uint32_t)max,
                     avg > 0xffffffffu ? 0xffffffffu : (uint32_t)avg);
}

static int mp4_close(hnd_t handle, int64_t i_largest_pts, int64_t i_second_largest_pts)
{
    mp4_output_t *p = (mp4_output_t *)handle;
    if (!p)
        return 0;
    int ret = 0;

    if (p->i_numframe && i_largest_pts >= 0) {
        /* the end of the last frame, which lasts as long as the one before
         * it (one frame period when it is the only one), in media units
         * from the first frame: the decoding times, moved by the initial
         * delay to start at 0, step through the presentation times from
         * the first frame's on */
        int64_t last_delta = i_second_largest_pts >= 0 ? i_largest_pts - i_second_largest_pts : 0;
        if (last_delta <= 0 && p->i_fps_num > 0)
            last_delta = OVRA_MAX((int64_t)p->i_fps_den * p->i_time_res / ((int64_t)p->i_fps_num * p->i_time_inc), 1);
        last_delta = OVRA_MAX(last_delta, 1);
        int64_t end = (i_largest_pts + last_delta - p->i_first_pts) * p->i_time_inc;
        int64_t last_dts = (int64_t)isom_get_sample_dts(p->p_file, p->i_track, (uint32_t)p->i_numframe);
        int64_t last_duration = end > last_dts ? end - last_dts : last_delta * p->i_time_inc;
        if (last_duration > 0xffffffff ||
            isom_set_last_sample_duration(p->p_file, p->i_track, (uint32_t)last_duration))
            ret = -1;

        /* playback starts at the first frame's presentation time */
        isom_sample_t first;
        if (isom_get_sample_info(p->p_file, p->i_track, 1, &first) && first.cts_offset) {
            uint64_t movie = (uint64_t)(((unsigned __int128)OVRA_MAX(end, 0) * isom_get_timescale(p->p_file) +
                                         p->i_time_res / 2) /
                                        p->i_time_res);
            if (isom_append_edit_segment(p->p_file, p->i_track, movie, first.cts_offset))
                ret = -1;
        }
        mp4_set_bitrates(p);
    }
    isom_set_pl_indication(p->p_file, 0x15);
    if (isom_close(p->p_file))
        ret = -1;
    delete p;
    return ret;
}

extern "C" const output_module_t mp4_output = { mp4_open, mp4_configure, mp4_write_headers, mp4_write_frame,
                                                mp4_close };
