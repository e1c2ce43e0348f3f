/* ebml.cpp: the EBML writer under the Matroska output. */
#include "output/ebml.h"

#include <string.h>
#include <sys/stat.h>

#include <new>

// Turns coded frames into a Matroska stream by nesting byte buffers and writing them out through
// the root. The order is mkv_create_writer, mkv_write_header, then for each frame mkv_start_frame
// with its data and flags, and last mkv_close_writer. A frame stays pending until the next one
// starts or the writer closes; mkv_flush_frame then makes it a block of the open cluster. A
// cluster goes to the file in one piece, since its size precedes its data.
static const uint32_t ID_EBML = 0x1a45dfa3, ID_SEGMENT = 0x18538067, ID_INFO = 0x1549a966,
                      ID_TRACKS = 0x1654ae6b, ID_TRACKENTRY = 0xae, ID_VIDEO = 0xe0, ID_CLUSTER = 0x1f43b675,
                      ID_TIMECODE = 0xe7, ID_SIMPLEBLOCK = 0xa3, ID_DURATION = 0x4489;

/* Cluster data beyond this is written out. */
static const size_t CLUSTER_LIMIT = 1048576;

// Prefers a released element, whose buffer keeps its capacity after clear(). An allocation failure
// leaves as std::bad_alloc, which both callers catch.
static mkv_element_t *take_element(mkv_writer_t *w)
{
    mkv_element_t *el;
    if (!w->free_list.empty()) {
        el = w->free_list.back();
        w->free_list.pop_back();
    } else {
        w->elements.push_back(std::make_unique<mkv_element_t>());
        el = w->elements.back().get();
    }
    el->parent = nullptr;
    el->writer = w;
    el->id = 0;
    el->data.clear();
    return el;
}

// The writer's elements list still owns the object. The caller must drop its pointer, as the next
// mkv_open_element may hand it out again.
static void release_element(mkv_element_t *el)
{
    el->data.clear();
    el->writer->free_list.push_back(el);
}

mkv_element_t *mkv_open_element(mkv_element_t *parent, uint32_t id)
{
    try {
        mkv_element_t *el = take_element(parent->writer);
        el->parent = parent;
        el->id = id;
        return el;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int mkv_append_data(mkv_element_t *el, const void *data, size_t size)
{
    try {
        const uint8_t *p = (const uint8_t *)data;
        el->data.insert(el->data.end(), p, p + size);
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

// The ID constants already contain their length marker, so the bytes go out unchanged without
// leading zeros: 0x4286 gives 42 86, 0xae one byte.
int mkv_put_id(mkv_element_t *el, uint32_t id)
{
    uint8_t c[4] = { (uint8_t)(id >> 24), (uint8_t)(id >> 16), (uint8_t)(id >> 8), (uint8_t)id };
    int n = id >= 0x1000000 ? 4 : c[1] ? 3 : c[2] ? 2 : 1;
    return mkv_append_data(el, c + 4 - n, n);
}

// The highest set bit of the first byte tells a reader the length. Each limit leaves out the value
// of all ones, which means unknown size: 126 becomes fe, but 127 takes two bytes, 40 7f, and 500
// becomes 41 f4.
int mkv_put_size(mkv_element_t *el, uint64_t size)
{
    uint8_t c[5];
    int n;
    if (size < 0x7f) {
        c[0] = (uint8_t)(0x80 | size);
        n = 1;
    } else if (size < 0x3fff) {
        c[0] = (uint8_t)(0x40 | (size >> 8));
        c[1] = (uint8_t)size;
        n = 2;
    } else if (size < 0x1fffff) {
        c[0] = (uint8_t)(0x20 | (size >> 16));
        c[1] = (uint8_t)(size >> 8);
        c[2] = (uint8_t)size;
        n = 3;
    } else if (size < 0x0fffffff) {
        c[0] = (uint8_t)(0x10 | (size >> 24));
        c[1] = (uint8_t)(size >> 16);
        c[2] = (uint8_t)(size >> 8);
        c[3] = (uint8_t)size;
        n = 4;
    } else {
        c[0] = 0x08;
        c[1] = (uint8_t)(size >> 24);
        c[2] = (uint8_t)(size >> 16);
        c[3] = (uint8_t)(size >> 8);
        c[4] = (uint8_t)size;
        n = 5;
    }
    return mkv_append_data(el, c, n);
}

// Drops leading zero bytes but keeps the last byte, so 0 still takes one byte; 50000 gives c3 50.
// The count must be known before the bytes go out.
int mkv_put_uint(mkv_element_t *el, uint32_t id, uint64_t val)
{
    uint8_t c[8];
    int n = 0;
    for (int i = 7; i >= 0; i--)
        if (n || (val >> (8 * i)) & 0xff || !i)
            c[n++] = (uint8_t)(val >> (8 * i));
    if (mkv_put_id(el, id) || mkv_put_size(el, n))
        return -1;
    return mkv_append_data(el, c, n);
}

int mkv_put_bin(mkv_element_t *el, uint32_t id, const void *data, size_t size)
{
    if (mkv_put_id(el, id) || mkv_put_size(el, size))
        return -1;
    return mkv_append_data(el, data, size);
}

int mkv_put_string(mkv_element_t *el, uint32_t id, const char *str)
{
    return mkv_put_bin(el, id, str, strlen(str));
}

static void float_bytes(uint8_t c[4], float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    c[0] = (uint8_t)(u >> 24);
    c[1] = (uint8_t)(u >> 16);
    c[2] = (uint8_t)(u >> 8);
    c[3] = (uint8_t)u;
}

int mkv_put_float(mkv_element_t *el, uint32_t id, float f)
{
    uint8_t c[4];
    float_bytes(c, f);
    return mkv_put_bin(el, id, c, 4);
}

/* Writes the element's data to the file and empties it (the root). */
int mkv_flush_element(mkv_element_t *el)
{
    FILE *fp = el->writer->fp;
    // fwrite returns 0 for a zero size, which would look like a failure, so an empty buffer skips
    // it. After a failed write the data stays buffered.
    if (!el->data.empty() && fwrite(el->data.data(), el->data.size(), 1, fp) != 1)
        return -1;
    el->data.clear();
    return 0;
}

/* Moves the element into its parent: ID, size, data.  *pos, an offset
 * inside the element's data, becomes the matching offset inside the
 * parent's. */
int mkv_close_element(mkv_element_t *el, int64_t *pos)
{
    mkv_element_t *parent = el->parent;
    if (!parent)
        return mkv_flush_element(el);
    if (mkv_put_id(parent, el->id) || mkv_put_size(parent, el->data.size()))
        return -1;
    // The parent's buffer now ends right behind the ID and size, which is where the element's data
    // will begin. After the append below, its length would be too large.
    if (pos)
        *pos += parent->data.size();
    if (mkv_append_data(parent, el->data.data(), el->data.size()))
        return -1;
    release_element(el);
    return 0;
}

void mkv_free_elements(mkv_writer_t *w)
{
    w->free_list.clear();
    w->elements.clear();
    w->root = w->cluster = w->frame = nullptr;
}

mkv_writer_t *mkv_create_writer(const char *filename)
{
    mkv_writer_t *w = new (std::nothrow) mkv_writer_t();
    if (!w)
        return nullptr;
    try {
        // Neither is given a parent: root collects what goes to the file, frame only lends its
        // buffer to mkv_flush_frame.
        w->root = take_element(w);
        w->frame = take_element(w);
    } catch (const std::bad_alloc &) {
        delete w;
        return nullptr;
    }
    w->timescale = 1000000;
    if (!strcmp(filename, "-"))
        w->fp = stdout;
    else if (!(w->fp = fopen(filename, "wb"))) {
        delete w;
        return nullptr;
    }
    return w;
}

int mkv_write_header(mkv_writer_t *w, const char *writing_app, const char *codec_id,
                     const std::vector<uint8_t> &codec_private, int64_t default_frame_duration,
                     int width, int height, int d_width, int d_height)
{
    // A second header would spoil duration_ptr, which relies on the root buffer starting at file
    // position 0.
    if (w->b_header_written)
        return -1;
    // Ticks of 50000 ns: a frame at 40000000 ns gets timecode 800.
    w->timescale = 50000;
    w->def_duration = default_frame_duration;

    mkv_element_t *root = w->root, *c, *ti, *v;
    if (!(c = mkv_open_element(root, ID_EBML)) || mkv_put_uint(c, 0x4286, 1) || mkv_put_uint(c, 0x42f7, 1) ||
        mkv_put_uint(c, 0x42f2, 4) || mkv_put_uint(c, 0x42f3, 8) || mkv_put_string(c, 0x4282, "matroska") ||
        mkv_put_uint(c, 0x4287, 2) || mkv_put_uint(c, 0x4285, 2) || mkv_close_element(c, nullptr))
        return -1;

    /* the Segment's size is unknown: its children follow at the root */
    if (mkv_put_id(root, ID_SEGMENT))
        return -1;
    // All value bits set: the one-byte code for unknown size that mkv_put_size avoids.
    uint8_t unknown = 0xff;
    if (mkv_append_data(root, &unknown, 1))
        return -1;

    if (!(c = mkv_open_element(root, ID_INFO)) || mkv_put_string(c, 0x4d80, "Mervo Matroska Writer b0") ||
        mkv_put_string(c, 0x5741, writing_app) || mkv_put_uint(c, 0x2ad7b1, w->timescale))
        return -1;
    uint8_t zero[4] = { 0, 0, 0, 0 };
    if (mkv_put_id(c, ID_DURATION) || mkv_put_size(c, 4))
        return -1;
    // Offset of the four value bytes inside Info; mkv_close_element turns it into one inside the
    // root. Nothing has been flushed yet, so that is also the file position.
    int64_t pos = c->data.size();
    if (mkv_append_data(c, zero, 4) || mkv_close_element(c, &pos))
        return -1;
    w->duration_ptr = pos;

    if (!(c = mkv_open_element(root, ID_TRACKS)) || !(ti = mkv_open_element(c, ID_TRACKENTRY)) ||
        mkv_put_uint(ti, 0xd7, 1) || mkv_put_uint(ti, 0x73c5, 1) || mkv_put_uint(ti, 0x83, 1) ||
        mkv_put_uint(ti, 0x9c, 0) || mkv_put_string(ti, 0x86, codec_id))
        return -1;
    if (!codec_private.empty() && mkv_put_bin(ti, 0x63a2, codec_private.data(), codec_private.size()))
        return -1;
    // Left out when zero; mkv_close_writer then takes last_delta as the final frame's duration.
    if (default_frame_duration && mkv_put_uint(ti, 0x23e383, default_frame_duration))
        return -1;
    if (!(v = mkv_open_element(ti, ID_VIDEO)) || mkv_put_uint(v, 0xb0, width) || mkv_put_uint(v, 0xba, height) ||
        mkv_put_uint(v, 0x54b0, d_width) || mkv_put_uint(v, 0x54ba, d_height) || mkv_close_element(v, nullptr) ||
        mkv_close_element(ti, nullptr) || mkv_close_element(c, nullptr))
        return -1;

    if (mkv_flush_element(root))
        return -1;
    w->b_header_written = true;
    return 0;
}

int mkv_close_cluster(mkv_writer_t *w)
{
    if (!w->cluster)
        return 0;
    mkv_element_t *cluster = w->cluster;
    w->cluster = nullptr;
    if (mkv_close_element(cluster, nullptr) || mkv_flush_element(w->root))
        return -1;
    return 0;
}

int mkv_flush_frame(mkv_writer_t *w)
{
    if (!w->b_frame_pending)
        return 0;

    // A block stores its time as a signed 16-bit distance from the cluster's timecode. At 50
    // microseconds a tick that reaches about 1.6 s forward, and a frame beyond it starts a new
    // cluster. Without an open cluster, delta is replaced below.
    int64_t delta = w->frame_tc / w->timescale - w->cluster_tc_scaled;
    if ((delta > 32767 || delta < -32768) && mkv_close_cluster(w))
        return -1;
    if (!w->cluster) {
        w->cluster_tc_scaled = w->frame_tc / w->timescale;
        if (!(w->cluster = mkv_open_element(w->root, ID_CLUSTER)) ||
            mkv_put_uint(w->cluster, ID_TIMECODE, w->cluster_tc_scaled))
            return -1;
        w->b_cluster_written = true;
        delta = 0;
    }

    const std::vector<uint8_t> &data = w->frame->data;
    // The block's own header, the 4 added to the size below: track, distance high byte first (-2
    // gives ff fe), flags.
    uint8_t head[4] = { 0x81, (uint8_t)(delta >> 8), (uint8_t)delta,
                        (uint8_t)((w->b_keyframe ? 0x80 : 0) | (w->b_discardable ? 0x01 : 0)) };
    if (mkv_put_id(w->cluster, ID_SIMPLEBLOCK) || mkv_put_size(w->cluster, data.size() + 4) ||
        mkv_append_data(w->cluster, head, 4) || mkv_append_data(w->cluster, data.data(), data.size()))
        return -1;
    w->frame->data.clear();
    w->b_frame_pending = false;

    if (w->cluster->data.size() > CLUSTER_LIMIT && mkv_close_cluster(w))
        return -1;
    return 0;
}

int mkv_start_frame(mkv_writer_t *w)
{
    // The previous frame must go out before its flags are reset. frame_tc is not reset, so each
    // frame needs its own mkv_set_frame_flags call before the next start or the close.
    if (mkv_flush_frame(w))
        return -1;
    w->b_frame_pending = true;
    w->b_keyframe = false;
    w->b_discardable = false;
    return 0;
}

int mkv_add_frame_data(mkv_writer_t *w, const void *data, size_t size)
{
    if (!w->b_frame_pending)
        return -1;
    return mkv_append_data(w->frame, data, size);
}

int mkv_set_frame_flags(mkv_writer_t *w, int64_t timestamp, bool keyframe, bool discardable)
{
    if (!w->b_frame_pending)
        return -1;
    w->frame_tc = timestamp;
    w->b_keyframe = keyframe;
    w->b_discardable = discardable;
    // The largest timestamp, not the latest, since timestamps may step back between frames; the
    // duration depends on it.
    if (w->max_frame_tc < timestamp)
        w->max_frame_tc = timestamp;
    return 0;
}

int mkv_close_writer(mkv_writer_t *w, int64_t last_delta)
{
    int ret = 0;
    if (mkv_flush_frame(w) || mkv_close_cluster(w))
        ret = -1;
    /* a file without frames still gets a cluster, an empty one, which
     * readers look for before they report the track */
    if (!ret && w->b_header_written && !w->b_cluster_written) {
        mkv_element_t *c = mkv_open_element(w->root, ID_CLUSTER);
        if (!c || mkv_put_uint(c, ID_TIMECODE, 0) || mkv_close_element(c, nullptr) || mkv_flush_element(w->root))
            ret = -1;
    }

    struct stat st;
    if (!ret && w->b_header_written && !fstat(fileno(w->fp), &st) && S_ISREG(st.st_mode)) {
        // The end of the frame shown last: 40000000 ns after a largest timestamp of 960000000 ns
        // makes 1000000000 ns, stored as 20000 ticks.
        int64_t total = (w->def_duration ? w->def_duration : last_delta) + w->max_frame_tc;
        uint8_t c[4];
        float_bytes(c, (float)((double)total / w->timescale));
        // The flushes above left the root buffer empty, so exactly the four placeholder bytes are
        // overwritten.
        if (fseeko(w->fp, (off_t)w->duration_ptr, SEEK_SET) || mkv_append_data(w->root, c, 4) ||
            mkv_flush_element(w->root))
            ret = -1;
    }

    mkv_free_elements(w);
    // Buffered output may fail only now, so this result counts. The writer is freed either way.
    if (fclose(w->fp))
        ret = -1;
    delete w;
    return ret;
}
