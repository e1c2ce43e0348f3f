/* isom.cpp: a small ISO base media file writer for one AVC video track. */
#include "output/isom.h"

#include <string.h>

#include <new>

namespace {

/* Boxes are built in memory; open() and close() nest them. */
struct box_writer
{
    // Positions in here are remembered as indexes, which stay valid when the vector reallocates.
    std::vector<uint8_t> b;
    // A stack of the start indexes of unclosed boxes, innermost last; every open() needs its
    // matching close().
    std::vector<size_t> open_at;

    void u8(uint32_t v) { b.push_back((uint8_t)v); }
    // The wider writers split their value and send the high half first, down to u8, which keeps
    // the low eight bits: u16(0x1234) gives 12 34.
    void u16(uint32_t v)
    {
        u8(v >> 8);
        u8(v);
    }
    void u32(uint32_t v)
    {
        u16(v >> 16);
        u16(v);
    }
    void u64(uint64_t v)
    {
        u32((uint32_t)(v >> 32));
        u32((uint32_t)v);
    }
    void zeros(size_t n) { b.insert(b.end(), n, 0); }
    void bytes(const void *p, size_t n) { b.insert(b.end(), (const uint8_t *)p, (const uint8_t *)p + n); }
    void open(uint32_t type)
    {
        open_at.push_back(b.size());
        // The size is not known yet; this zero holds its place until close() overwrites it.
        u32(0);
        u32(type);
    }
    void open_full(uint32_t type, int version, uint32_t flags)
    {
        open(type);
        // Version in the top byte, flags in the lower 24 bits: version 1 with flags 7 gives
        // 0x01000007.
        u32((uint32_t)version << 24 | flags);
    }
    // Closes the innermost box. The size counts from the box's own size field, so it covers the
    // header and all nested boxes: opened at index 40 and closed at 60, it gets 20.
    void close()
    {
        size_t at = open_at.back();
        open_at.pop_back();
        uint32_t size = (uint32_t)(b.size() - at);
        b[at] = (uint8_t)(size >> 24);
        b[at + 1] = (uint8_t)(size >> 16);
        b[at + 2] = (uint8_t)(size >> 8);
        b[at + 3] = (uint8_t)size;
    }
    void matrix()
    {
        // The first two columns of each row are 16.16 fixed point and the last is 2.30, so 0x10000
        // and 0x40000000 both mean 1.0.
        static const uint32_t unity[9] = { 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000 };
        for (uint32_t v : unity)
            u32(v);
    }
};

/* a × to / from, rounded to the nearest, in 64 bits */
uint64_t rescale(uint64_t a, uint32_t to, uint32_t from)
{
    // The media timescale is zero as long as no track exists; such a file gets duration 0 instead
    // of a division by zero.
    if (!from)
        return 0;
    // The product is taken in 128 bits so that long durations cannot overflow it. With a = 2002,
    // to = 1000 and from = 30000: (2002000 + 15000) / 30000 = 67.
    return (uint64_t)(((unsigned __int128)a * to + from / 2) / from);
}

// A failure is sticky: once b_failed is set, every later call returns false, even if its own write
// succeeds. Size 0 is skipped because fwrite would report 0 items for it.
bool write_all(isom_file_t *f, const void *data, size_t size)
{
    if (size && fwrite(data, size, 1, f->fp) != 1)
        f->b_failed = true;
    return !f->b_failed;
}

/* ftyp, then the header of an mdat box whose 64-bit size is patched at close. */
bool start_mdat(isom_file_t *f)
{
    // Both isom_add_sample and isom_close come here, so a file without samples gets its ftyp and
    // mdat too. Calls after the first only report whether a write has failed.
    if (f->b_mdat_started)
        return !f->b_failed;
    f->b_mdat_started = true;
    box_writer w;
    w.open(isom_fourcc("ftyp"));
    w.u32(f->major_brand);
    w.u32(f->minor_version);
    // The compatible brands start here: the major brand itself, then isom unless that would list
    // it twice.
    w.u32(f->major_brand);
    if (f->major_brand != isom_fourcc("isom"))
        w.u32(isom_fourcc("isom"));
    w.close();
    // Only ftyp precedes mdat, so its size is the position of mdat: 24 bytes, or 20 when the major
    // brand is isom. This relies on the stream being at offset 0.
    f->mdat_pos = w.b.size();
    // A 32-bit size of 1 announces a 64-bit size after the type. It starts as 16, the length of
    // this header alone.
    w.u32(1);
    w.u32(isom_fourcc("mdat"));
    w.u64(16);
    return write_all(f, w.b.data(), w.b.size());
}

// The gap to the next sample, in media units. The last sample has no next one: it takes the
// duration set by the caller, else the previous gap, else 0. Decoding times 0, 10, 25 with nothing
// set give 10, 15, 15.
uint32_t sample_duration(const isom_file_t *f, size_t i)
{
    if (i + 1 < f->samples.size())
        return (uint32_t)(f->samples[i + 1].dts - f->samples[i].dts);
    if (f->b_last_duration_set)
        return f->last_sample_duration;
    /* as long as the one before it */
    return i ? (uint32_t)(f->samples[i].dts - f->samples[i - 1].dts) : 0;
}

void write_stbl(const isom_file_t *f, box_writer &w, uint64_t chunk_offset)
{
    const std::vector<isom_sample_t> &s = f->samples;
    w.open(isom_fourcc("stbl"));

    w.open_full(isom_fourcc("stsd"), 0, 0);
    // The entry count has to agree with the avc1 box below, which is written only after
    // isom_avc_config_new.
    w.u32(f->b_config ? 1 : 0);
    if (f->b_config) {
        w.open(isom_fourcc("avc1"));
        w.zeros(6);
        w.u16(1);               /* data reference index */
        w.zeros(16);
        w.u16(f->width);
        w.u16(f->height);
        w.u32(0x480000);        /* 72 dpi */
        w.u32(0x480000);
        w.u32(0);
        w.u16(1);               /* frames per sample */
        w.zeros(32);            /* compressor name */
        w.u16(0x18);
        w.u16(0xffff);
        w.open(isom_fourcc("avcC"));
        w.bytes(f->avcc.data(), f->avcc.size());
        w.close();
        if (f->hspacing && f->vspacing) {
            w.open(isom_fourcc("pasp"));
            w.u32(f->hspacing);
            w.u32(f->vspacing);
            w.close();
        }
        if (f->max_bitrate || f->avg_bitrate) {
            w.open(isom_fourcc("btrt"));
            w.u32(f->buffer_size_db);
            w.u32(f->max_bitrate);
            w.u32(f->avg_bitrate);
            w.close();
        }
        w.close();
    }
    w.close();

    /* decoding time deltas, run-length coded */
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    // Each run is a count and a duration. Decoding times 0, 10, 20, 35 give durations 10, 10, 15,
    // 15 and so the runs (2, 10) and (2, 15).
    for (size_t i = 0; i < s.size(); i++) {
        uint32_t d = sample_duration(f, i);
        if (!runs.empty() && runs.back().second == d)
            runs.back().first++;
        else
            runs.push_back({ 1, d });
    }
    w.open_full(isom_fourcc("stts"), 0, 0);
    w.u32((uint32_t)runs.size());
    for (auto &r : runs) {
        w.u32(r.first);
        w.u32(r.second);
    }
    w.close();

    // Both tables are optional: without ctts, composition times equal decoding times, and without
    // stss every sample counts as a sync sample.
    bool any_offset = false, all_sync = true;
    for (auto &x : s) {
        any_offset |= x.cts_offset != 0;
        all_sync &= x.rap;
    }
    if (any_offset) {
        runs.clear();
        for (auto &x : s) {
            if (!runs.empty() && runs.back().second == x.cts_offset)
                runs.back().first++;
            else
                runs.push_back({ 1, x.cts_offset });
        }
        w.open_full(isom_fourcc("ctts"), 0, 0);
        w.u32((uint32_t)runs.size());
        for (auto &r : runs) {
            w.u32(r.first);
            w.u32(r.second);
        }
        w.close();
    }
    // When no sample is a sync sample the table is still written, with zero entries, since leaving
    // it out would mean the opposite.
    if (!all_sync) {
        uint32_t n = 0;
        for (auto &x : s)
            n += x.rap;
        w.open_full(isom_fourcc("stss"), 0, 0);
        w.u32(n);
        // Sample numbers in the table count from 1.
        for (size_t i = 0; i < s.size(); i++)
            if (s[i].rap)
                w.u32((uint32_t)i + 1);
        w.close();
    }

    /* all samples lie back to back in one chunk */
    w.open_full(isom_fourcc("stsc"), 0, 0);
    w.u32(s.empty() ? 0 : 1);
    if (!s.empty()) {
        // First chunk 1, the number of samples in it, and sample description 1.
        w.u32(1);
        w.u32((uint32_t)s.size());
        w.u32(1);
    }
    w.close();

    w.open_full(isom_fourcc("stsz"), 0, 0);
    // A common size of 0 tells the reader that one size per sample follows; it finds each sample
    // by adding these sizes to the chunk offset.
    w.u32(0);
    w.u32((uint32_t)s.size());
    for (auto &x : s)
        w.u32(x.size);
    w.close();

    bool large = chunk_offset > 0xffffffffu;
    w.open_full(large ? isom_fourcc("co64") : isom_fourcc("stco"), 0, 0);
    w.u32(s.empty() ? 0 : 1);
    if (!s.empty()) {
        if (large)
            w.u64(chunk_offset);
        else
            w.u32((uint32_t)chunk_offset);
    }
    w.close();

    w.close();
}

/* A full box of version 1 when a time does not fit 32 bits. */
int time_version(uint64_t t)
{
    return t > 0xffffffffu ? 1 : 0;
}

// The version must be the one in the box's header, because a reader derives the width of the time
// fields from it.
void put_time(box_writer &w, int version, uint64_t t)
{
    if (version)
        w.u64(t);
    else
        w.u32((uint32_t)t);
}

void write_moov(const isom_file_t *f, box_writer &w, uint64_t chunk_offset)
{
    uint64_t media_duration = f->samples.empty() ? 0 : isom_get_media_duration((isom_file_t *)f, 1);
    uint64_t duration = 0;      /* movie timescale */
    // Edits decide what is played, so their sum replaces the media duration; they are already in
    // movie units and need no rescaling.
    if (!f->edits.empty())
        for (auto &e : f->edits)
            duration += e.duration;
    else
        duration = rescale(media_duration, f->movie_timescale, f->media_timescale);

    w.open(isom_fourcc("moov"));

    // The same version serves tkhd below, which repeats this duration.
    int v = time_version(duration);
    w.open_full(isom_fourcc("mvhd"), v, 0);
    put_time(w, v, 0);          /* creation and modification times */
    put_time(w, v, 0);
    w.u32(f->movie_timescale);
    put_time(w, v, duration);
    w.u32(0x10000);             /* rate 1.0 */
    w.u16(0x100);               /* volume 1.0 */
    w.zeros(10);
    w.matrix();
    w.zeros(24);
    w.u32(f->b_track ? 2 : 1);  /* next track ID */
    w.close();

    if (f->visual_pl != 0xff) {
        w.open_full(isom_fourcc("iods"), 0, 0);
        w.u8(0x10);             /* initial object descriptor */
        // The number of bytes that follow: two for the ID and flags, five for the profile levels.
        w.u8(7);
        w.u16(1 << 6 | 0x0f);   /* ID 1, no URL, no inline profiles */
        w.u8(0xff);             /* OD, scene, audio profile levels: none */
        w.u8(0xff);
        w.u8(0xff);
        w.u8(f->visual_pl);
        w.u8(0xff);             /* graphics */
        w.close();
    }

    if (f->b_track) {
        w.open(isom_fourcc("trak"));

        // Bit 0 marks the track as enabled; bits 1 and 2, in the movie and in the preview, are set
        // in both cases.
        w.open_full(isom_fourcc("tkhd"), v, f->b_enabled ? 7 : 6);
        put_time(w, v, 0);
        put_time(w, v, 0);
        w.u32(1);               /* track ID */
        w.u32(0);
        put_time(w, v, duration);
        w.zeros(8);
        w.u16(0);               /* layer */
        w.u16(0);               /* alternate group */
        w.u16(0);               /* volume */
        w.u16(0);
        w.matrix();
        // Without a layout size the visual size is moved to 16.16: 640 becomes 0x02800000. The
        // cast binds before the shift, which keeps large widths out of the sign bit of an int.
        w.u32(f->layout_width ? f->layout_width : (uint32_t)f->width << 16);
        w.u32(f->layout_height ? f->layout_height : (uint32_t)f->height << 16);
        w.close();

        if (!f->edits.empty()) {
            // One version covers the whole table, so a single large time widens every entry. A
            // negative media time counts as 0 here because -1 keeps its meaning when cut to 32
            // bits.
            int ev = 0;
            for (auto &e : f->edits)
                ev |= time_version(e.duration) | time_version((uint64_t)(e.media_time < 0 ? 0 : e.media_time));
            w.open(isom_fourcc("edts"));
            w.open_full(isom_fourcc("elst"), ev, 0);
            w.u32((uint32_t)f->edits.size());
            for (auto &e : f->edits) {
                put_time(w, ev, e.duration);
                put_time(w, ev, (uint64_t)e.media_time);
                w.u16(1);       /* rate 1.0 */
                w.u16(0);
            }
            w.close();
            w.close();
        }

        w.open(isom_fourcc("mdia"));
        // Chosen separately from the movie's version, since the same length can fit 32 bits in one
        // timescale and not in the other.
        int mv = time_version(media_duration);
        w.open_full(isom_fourcc("mdhd"), mv, 0);
        put_time(w, mv, 0);
        put_time(w, mv, 0);
        w.u32(f->media_timescale);
        put_time(w, mv, media_duration);
        // The language "und", five bits per letter: 21, 14 and 4 pack to 0x55c4.
        w.u16(('u' - 0x60) << 10 | ('n' - 0x60) << 5 | ('d' - 0x60));
        w.u16(0);
        w.close();

        w.open_full(isom_fourcc("hdlr"), 0, 0);
        w.u32(0);
        w.u32(isom_fourcc("vide"));
        w.zeros(12);
        // Twelve characters and the terminating zero.
        w.bytes("VideoHandler", 13);
        w.close();

        w.open(isom_fourcc("minf"));
        w.open_full(isom_fourcc("vmhd"), 0, 1);
        w.zeros(8);
        w.close();
        w.open(isom_fourcc("dinf"));
        w.open_full(isom_fourcc("dref"), 0, 0);
        w.u32(1);
        w.open_full(isom_fourcc("url "), 0, 1); /* the data is in this file */
        w.close();
        w.close();
        w.close();
        write_stbl(f, w, chunk_offset);
        w.close();              /* minf */
        w.close();              /* mdia */
        w.close();              /* trak */
    }
    w.close();
}

} // namespace

isom_file_t *isom_open(FILE *fp)
{
    // The parentheses zero the plain fields, so only defaults other than zero are set below. On
    // failure the stream stays with the caller.
    isom_file_t *f = new (std::nothrow) isom_file_t();
    if (!f)
        return nullptr;
    f->fp = fp;
    f->major_brand = isom_fourcc("isom");
    f->movie_timescale = 1000;
    f->visual_pl = 0xff;
    return f;
}

int isom_set_brand_info(isom_file_t *f, uint32_t major_brand, uint32_t minor_version)
{
    // The brands are part of ftyp, which is already in the file once the first sample has been
    // added.
    if (f->b_mdat_started)
        return -1;
    f->major_brand = major_brand;
    f->minor_version = minor_version;
    return 0;
}

uint32_t isom_new_track(isom_file_t *f, uint32_t media_timescale)
{
    // A second track is refused, and so is a zero timescale, which rescale would have to divide
    // by.
    if (f->b_track || !media_timescale)
        return 0;
    f->b_track = true;
    f->media_timescale = media_timescale;
    return 1;
}

void isom_set_track_enabled(isom_file_t *f, uint32_t, bool enabled)
{
    f->b_enabled = enabled;
}

uint32_t isom_avc_config_new(isom_file_t *f, uint32_t track)
{
    if (!f->b_track || track != 1)
        return 0;
    f->b_config = true;
    return 1;
}

int isom_avc_config_update(isom_file_t *f, uint32_t track, uint32_t desc, const std::vector<uint8_t> &record)
{
    if (track != 1 || desc != 1 || !f->b_config)
        return -1;
    try {
        // The record is copied and read only at close, so a later update replaces it.
        f->avcc = record;
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

int isom_set_visual_info(isom_file_t *f, uint32_t track, uint32_t desc, int width, int height)
{
    // The sample entry stores both dimensions in 16 bits.
    if (track != 1 || desc != 1 || width <= 0 || height <= 0 || width > 0xffff || height > 0xffff)
        return -1;
    f->width = (uint16_t)width;
    f->height = (uint16_t)height;
    return 0;
}

int isom_set_pixel_aspect_ratio(isom_file_t *f, uint32_t track, uint32_t desc, uint32_t hspacing, uint32_t vspacing)
{
    if (track != 1 || desc != 1)
        return -1;
    f->hspacing = hspacing;
    f->vspacing = vspacing;
    return 0;
}

int isom_set_track_layout_info(isom_file_t *f, uint32_t track, uint32_t width, uint32_t height)
{
    if (track != 1)
        return -1;
    f->layout_width = width;
    f->layout_height = height;
    return 0;
}

int isom_add_sample(isom_file_t *f, uint32_t track, uint32_t desc, const uint8_t *data, uint32_t size,
                    uint64_t dts, uint32_t cts_offset, bool rap)
{
    // Equal decoding times are refused as well as falling ones, because durations are the
    // differences between neighbours. The test comes before any write, so a refused sample leaves
    // the file as it was.
    if (track != 1 || desc != 1 || (!f->samples.empty() && dts <= f->samples.back().dts))
        return -1;
    // The data lands directly behind the previous sample; the single chunk in the tables depends
    // on nothing else being written to the stream in between.
    if (!start_mdat(f) || !write_all(f, data, size))
        return -1;
    try {
        f->samples.push_back({ size, dts, cts_offset, rap });
    } catch (const std::bad_alloc &) {
        return -1;
    }
    f->mdat_size += size;
    return 0;
}

uint32_t isom_get_sample_count(isom_file_t *f, uint32_t track)
{
    return track == 1 ? (uint32_t)f->samples.size() : 0;
}

bool isom_get_sample_info(isom_file_t *f, uint32_t track, uint32_t n, isom_sample_t *sample)
{
    if (track != 1 || n < 1 || n > f->samples.size())
        return false;
    *sample = f->samples[n - 1];
    return true;
}

uint64_t isom_get_sample_dts(isom_file_t *f, uint32_t track, uint32_t n)
{
    isom_sample_t s;
    // Returns 0 for a missing sample too, which looks the same as a sample at time 0.
    return isom_get_sample_info(f, track, n, &s) ? s.dts : 0;
}

uint64_t isom_get_media_duration(isom_file_t *f, uint32_t track)
{
    if (track != 1 || f->samples.empty())
        return 0;
    return f->samples.back().dts + sample_duration(f, f->samples.size() - 1);
}

uint32_t isom_get_media_timescale(isom_file_t *f, uint32_t track)
{
    return track == 1 ? f->media_timescale : 0;
}

uint32_t isom_get_timescale(isom_file_t *f)
{
    return f->movie_timescale;
}

int isom_set_last_sample_duration(isom_file_t *f, uint32_t track, uint32_t duration)
{
    // The value is applied to whichever sample is last when the tables are written, not to the one
    // that is last now.
    if (track != 1 || f->samples.empty())
        return -1;
    f->last_sample_duration = duration;
    f->b_last_duration_set = true;
    return 0;
}

int isom_append_edit_segment(isom_file_t *f, uint32_t track, uint64_t duration, int64_t media_time)
{
    if (track != 1)
        return -1;
    try {
        f->edits.push_back({ duration, media_time });
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

int isom_set_bitrate(isom_file_t *f, uint32_t track, uint32_t desc, uint32_t buffer_size_db, uint32_t max_bitrate,
                     uint32_t avg_bitrate)
{
    if (track != 1 || desc != 1)
        return -1;
    f->buffer_size_db = buffer_size_db;
    f->max_bitrate = max_bitrate;
    f->avg_bitrate = avg_bitrate;
    return 0;
}

int isom_set_pl_indication(isom_file_t *f, uint8_t visual_pl)
{
    f->visual_pl = visual_pl;
    return 0;
}

int isom_close(isom_file_t *f)
{
    bool ok = start_mdat(f);
    // The first sample byte follows the 16-byte mdat header: with ftyp at 24 bytes, offset 40.
    uint64_t chunk_offset = f->mdat_pos + 16;
    if (ok) {
        try {
            // The whole movie box is built before any of it is written, so running out of memory
            // leaves no partial box.
            box_writer w;
            write_moov(f, w, chunk_offset);
            ok = write_all(f, w.b.data(), w.b.size());
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    if (ok) {
        /* the media data's size, now that it is known */
        uint8_t size[8];
        // The box size includes its own header: 1000 bytes of samples give 1016.
        uint64_t total = f->mdat_size + 16;
        for (int i = 0; i < 8; i++)
            size[i] = (uint8_t)(total >> (56 - 8 * i));
        // The 64-bit size sits 8 bytes into mdat. This comes last because it moves the stream back
        // from the end, where moov had to go.
        ok = !fseeko(f->fp, (off_t)(f->mdat_pos + 8), SEEK_SET) && write_all(f, size, 8);
    }
    // Closing flushes what stdio still holds, so its failure counts as a write failure. The stream
    // is closed and f freed on every path.
    if (fclose(f->fp))
        ok = false;
    delete f;
    return ok ? 0 : -1;
}
