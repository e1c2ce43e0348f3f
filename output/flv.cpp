/* flv.cpp: FLV output, one H.264 stream with millisecond timestamps. */
#include "output/avcc.h"
#include "output/flv_bytestream.h"
#include "output/output.h"

#include <inttypes.h>
#include <sys/stat.h>

#include <new>

// Writes an H.264 stream as FLV tags, one for each frame. The file header, the metadata, the
// decoder configuration and the frames must come in that order, because the time base and the held
// SEI pass from call to call in flv_output_t. start_tag and end_tag bracket a tag in memory, and
// the buffer is flushed only between tags. flv_close goes back to fill in metadata values that
// were unknown at the start.
#define FLV_TAG_TYPE_VIDEO 9
#define FLV_TAG_TYPE_META 18
#define FLV_CODECID_H264 7
#define FLV_FRAME_KEY 0x10
#define FLV_FRAME_INTER 0x20

struct flv_output_t
{
    flv_buffer *c;
    std::vector<uint8_t> sei;           /* held for the first frame */
    int i_fps_num, i_fps_den;
    int64_t i_framenum;
    // File positions of the metadata values that flv_close patches; 0 means there is nothing to
    // patch.
    uint64_t i_framerate_pos, i_duration_pos, i_filesize_pos, i_bitrate_pos;
    // In time base ticks, not milliseconds, so the warnings can work out the unrounded rate.
    int64_t i_prev_dts, i_prev_cts;
    int64_t i_timebase_num, i_timebase_den;
    int b_vfr_input;
    size_t start;                       /* where the current tag's data begins */
};

static int flv_open(const char *psz_filename, hnd_t *p_handle)
{
    *p_handle = NULL;
    flv_output_t *p = new (std::nothrow) flv_output_t();
    if (!p)
        return -1;
    if (!(p->c = flv_create_writer(psz_filename))) {
        delete p;
        return -1;
    }
    flv_buffer *c = p->c;
    // Nine bytes of file header, then a zero where later tags are preceded by the size of the tag
    // before them.
    if (flv_put_text(c, "FLV") || flv_put_byte(c, 1) || flv_put_byte(c, 1) || flv_put_be32(c, 9) ||
        flv_put_be32(c, 0) || flv_flush(c)) {
        if (c->fp != stdout)
            fclose(c->fp);
        delete c;
        delete p;
        return -1;
    }
    *p_handle = p;
    return 0;
}

/* A tag's header with a size to be filled in by end_tag. */
static int start_tag(flv_output_t *p, int type, int64_t timestamp)
{
    flv_buffer *c = p->c;
    // Eleven bytes: type, size, the low 24 bits of the timestamp, its high 8 bits, and three zero
    // bytes. Timestamp 0x01234567 goes out as 23 45 67 01.
    if (flv_put_byte(c, (uint8_t)type) || flv_put_be24(c, 0) || flv_put_be24(c, (uint32_t)(timestamp & 0xffffff)) ||
        flv_put_byte(c, (uint8_t)((timestamp >> 24) & 0xff)) || flv_put_be24(c, 0))
        return -1;
    p->start = c->data.size();
    return 0;
}

static int end_tag(flv_output_t *p)
{
    flv_buffer *c = p->c;
    size_t length = c->data.size() - p->start;
    if (length > 0xffffff)
        return -1;
    // The size field begins one byte into the 11-byte header, hence start - 10. The trailing size
    // counts the header too: 100 bytes of data give 100 here and 111 there. The tag must still be
    // in the buffer.
    flv_rewrite_be24(c, p->start - 10, (uint32_t)length);
    return flv_put_be32(c, (uint32_t)(length + 11));
}

/* A number entry of the metadata; *pos (when given) receives the file
 * position of its eight bytes. */
static int put_meta(flv_buffer *c, const char *key, double value, uint64_t *pos)
{
    if (flv_put_amf_string(c, key))
        return -1;
    // Flushed plus buffered bytes give the file position; the 1 skips the type byte ahead of the
    // number.
    if (pos)
        *pos = c->d_total + c->data.size() + 1;
    return flv_put_amf_double(c, value);
}

static int flv_configure(hnd_t handle, ovra_param_t *p_param)
{
    flv_output_t *p = (flv_output_t *)handle;
    flv_buffer *c = p->c;

    // The 7 is the number of entries that follow, with framerate counted once for either branch;
    // it must change with them.
    if (start_tag(p, FLV_TAG_TYPE_META, 0) || flv_put_byte(c, 2) || flv_put_amf_string(c, "onMetaData") ||
        flv_put_byte(c, 8) || flv_put_be32(c, 7) || put_meta(c, "width", p_param->i_width, NULL) ||
        put_meta(c, "height", p_param->i_height, NULL))
        return -1;
    // With a variable frame rate the average is known only at the end, so a zero holds its place.
    if (p_param->b_vfr_input) {
        if (put_meta(c, "framerate", 0, &p->i_framerate_pos))
            return -1;
    } else if (put_meta(c, "framerate", (double)p_param->i_fps_num / p_param->i_fps_den, NULL))
        return -1;
    if (put_meta(c, "videocodecid", FLV_CODECID_H264, NULL) || put_meta(c, "duration", 0, &p->i_duration_pos) ||
        put_meta(c, "filesize", 0, &p->i_filesize_pos) || put_meta(c, "videodatarate", 0, &p->i_bitrate_pos) ||
        flv_put_amf_string(c, "") || flv_put_byte(c, 9) || end_tag(p))
        return -1;

    p->i_fps_num = p_param->i_fps_num;
    p->i_fps_den = p_param->i_fps_den;
    p->i_timebase_num = p_param->i_timebase_num;
    p->i_timebase_den = p_param->i_timebase_den;
    p->b_vfr_input = p_param->b_vfr_input;
    return 0;
}

static int flv_write_headers(hnd_t handle, ovra_nal_t *p_nal)
{
    flv_output_t *p = (flv_output_t *)handle;
    flv_buffer *c = p->c;
    int sps_size = p_nal[0].i_payload, pps_size = p_nal[1].i_payload, sei_size = p_nal[2].i_payload;

    try {
        p->sei.assign(p_nal[2].p_payload, p_nal[2].p_payload + sei_size);
        std::vector<uint8_t> avcc;
        if (!avcc_build(avcc, &p_nal[0], &p_nal[1]))
            return -1;
        if (start_tag(p, FLV_TAG_TYPE_VIDEO, 0) || flv_put_byte(c, FLV_FRAME_KEY | FLV_CODECID_H264) ||
            flv_put_byte(c, 0) || flv_put_be24(c, 0) || flv_append(c, avcc.data(), avcc.size()) || end_tag(p) ||
            flv_flush(c))
            return -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
    // Counts the units as they came in, not the tag's bytes. The SEI is included here, so
    // flv_write_frame leaves it out of its result.
    return sei_size + sps_size + pps_size;
}

static int flv_write_frame(hnd_t handle, uint8_t *p_nalu, int i_size, ovra_picture_t *p_picture)
{
    flv_output_t *p = (flv_output_t *)handle;
    flv_buffer *c = p->c;
    double e = (double)p->i_timebase_num / p->i_timebase_den;
    // Ticks to milliseconds, with 0.5 added for rounding: at a time base of 1001/30000, tick 1
    // becomes 33 and tick 3 becomes 100.
    int64_t dts = (int64_t)(p_picture->i_dts * 1000 * e + 0.5);
    int64_t cts = (int64_t)(p_picture->i_pts * 1000 * e + 0.5);
    int64_t offset = cts - dts;

    if (p->i_framenum) {
        int64_t prev_dts = (int64_t)(p->i_prev_dts * 1000 * e + 0.5);
        int64_t prev_cts = (int64_t)(p->i_prev_cts * 1000 * e + 0.5);
        // Ticks shorter than a millisecond can collide: at 1/4000, ticks 4 and 5 both become 1.
        // The frame is written all the same.
        if (prev_dts == dts)
            fprintf(stderr,
                    "flv [warning]: duplicate DTS %" PRId64 " generated by rounding\n"
                    "               current internal decoding framerate: %.6f fps\n",
                    dts, (double)p->i_timebase_den / ((double)(p_picture->i_dts - p->i_prev_dts) * p->i_timebase_num));
        if (prev_cts == cts)
            fprintf(stderr,
                    "flv [warning]: duplicate CTS %" PRId64 " generated by rounding\n"
                    "               current internal composition framerate: %.6f fps\n",
                    cts, (double)p->i_timebase_den / ((double)(p_picture->i_pts - p->i_prev_cts) * p->i_timebase_num));
    }
    p->i_prev_dts = p_picture->i_dts;
    p->i_prev_cts = p_picture->i_pts;

    if (start_tag(p, FLV_TAG_TYPE_VIDEO, dts) ||
        flv_put_byte(c, (p_picture->b_keyframe ? FLV_FRAME_KEY : FLV_FRAME_INTER) | FLV_CODECID_H264) ||
        flv_put_byte(c, 1) || flv_put_be24(c, (uint32_t)(offset & 0xffffff)))
        return -1;
    if (!p->sei.empty()) {
        if (flv_append(c, p->sei.data(), p->sei.size()))
            return -1;
        // Emptied so that later frames do not repeat it.
        p->sei.clear();
        p->sei.shrink_to_fit();
    }
    if (flv_append(c, p_nalu, i_size) || end_tag(p) || flv_flush(c))
        return -1;
    p->i_framenum++;
    return i_size;
}

/* Patches the metadata of a seekable file; the stream is closed in every
 * case, and any failure on the way is reported. */
static int flv_close(hnd_t handle, int64_t i_largest_pts, int64_t i_second_largest_pts)
{
    flv_output_t *p = (flv_output_t *)handle;
    if (!p)
        return 0;
    flv_buffer *c = p->c;
    int ret = flv_flush(c);

    struct stat st;
    // A pipe cannot be patched, and the time base is still 0 when flv_configure did not finish.
    if (!ret && !fstat(fileno(c->fp), &st) && S_ISREG(st.st_mode) && p->i_timebase_den > 0) {
        /* the last frame lasts as long as the one before it, or one frame
         * period when it is the only one */
        double total_duration = 0;
        // With a time base of 1/25 and largest timestamps 49 and 48, this is 50 ticks, or 2
        // seconds.
        if (i_largest_pts >= 0 && i_second_largest_pts >= 0)
            total_duration = (double)(2 * i_largest_pts - i_second_largest_pts) * p->i_timebase_num / p->i_timebase_den;
        else if (i_largest_pts >= 0 && p->i_fps_num > 0)
            total_duration = (double)i_largest_pts * p->i_timebase_num / p->i_timebase_den +
                             (double)p->i_fps_den / p->i_fps_num;
        // Read after the flush, so it covers the last bytes; the patches overwrite in place and do
        // not change it.
        double filesize = (double)c->d_total;
        if (p->i_framerate_pos && total_duration > 0 &&
            flv_rewrite_double(c->fp, p->i_framerate_pos, p->i_framenum / total_duration))
            ret = -1;
        /* no positions when the metadata was never written */
        if (p->i_duration_pos &&
            (flv_rewrite_double(c->fp, p->i_duration_pos, total_duration) ||
             flv_rewrite_double(c->fp, p->i_filesize_pos, filesize) ||
             flv_rewrite_double(c->fp, p->i_bitrate_pos,
                                total_duration > 0 ? filesize * 8 / (total_duration * 1000) : 0)))
            ret = -1;
    }
    if (fclose(c->fp))
        ret = -1;
    delete c;
    delete p;
    return ret;
}

// The functions above are static, so other code reaches them through this table; the entries must
// keep the order of output_module_t.
extern "C" const output_module_t flv_output = { flv_open, flv_configure, flv_write_headers, flv_write_frame,
                                                flv_close };
