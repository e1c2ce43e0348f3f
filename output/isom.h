/*
 * isom.h: a small ISO base media file writer for one AVC video track.
 *
 * The file is written flat: ftyp, the media data as samples arrive, and the
 * movie box with the sample tables at close.  Sample data goes to the file
 * at once; the tables (sizes, decoding times, composition offsets, sync
 * samples) are kept in memory until then.  Times of samples are in the
 * track's media timescale, those of the movie and its edit list in the
 * movie timescale.
 */
#ifndef OVRA_OUTPUT_ISOM_H
#define OVRA_OUTPUT_ISOM_H

#include <stdint.h>
#include <stdio.h>

#include <vector>

struct isom_sample_t
{
    uint32_t size;
    uint64_t dts;               /* media units */
    uint32_t cts_offset;        /* composition time - decoding time, media units */
    bool rap;                   /* a sync sample */
};

struct isom_edit_t
{
    uint64_t duration;          /* movie timescale */
    int64_t media_time;         /* media units; -1: an empty edit */
};

struct isom_file_t
{
    FILE *fp;
    bool b_failed;              /* a write went wrong; close reports it */
    bool b_mdat_started;
    uint64_t mdat_pos;          /* file position of the mdat box */
    uint64_t mdat_size;         /* bytes of sample data */

    uint32_t major_brand, minor_version;
    uint32_t movie_timescale;

    /* the track */
    bool b_track;
    uint32_t media_timescale;
    bool b_enabled;
    uint16_t width, height;             /* visual size of the sample entry */
    uint32_t hspacing, vspacing;        /* pixel aspect ratio, 0 = none */
    uint32_t layout_width, layout_height; /* display size, 16.16; 0 = the visual size */
    std::vector<uint8_t> avcc;          /* the decoder configuration record */
    bool b_config;
    uint32_t buffer_size_db, max_bitrate, avg_bitrate; /* btrt, when max_bitrate or avg_bitrate is set */
    uint8_t visual_pl;                  /* 0xff = none */
    std::vector<isom_sample_t> samples;
    uint32_t last_sample_duration;
    bool b_last_duration_set;
    std::vector<isom_edit_t> edits;
};

/* Takes over a stream opened for writing (it is closed by isom_close). */
isom_file_t *isom_open(FILE *fp);

int isom_set_brand_info(isom_file_t *f, uint32_t major_brand, uint32_t minor_version);

/* The one video track; its number (1), or 0 on failure. */
uint32_t isom_new_track(isom_file_t *f, uint32_t media_timescale);
void isom_set_track_enabled(isom_file_t *f, uint32_t track, bool enabled);

/* The AVC sample description: its index (1), or 0 on failure; the record is
 * stored with the update. */
uint32_t isom_avc_config_new(isom_file_t *f, uint32_t track);
int isom_avc_config_update(isom_file_t *f, uint32_t track, uint32_t desc, const std::vector<uint8_t> &record);

int isom_set_visual_info(isom_file_t *f, uint32_t track, uint32_t desc, int width, int height);
int isom_set_pixel_aspect_ratio(isom_file_t *f, uint32_t track, uint32_t desc, uint32_t hspacing, uint32_t vspacing);
/* Display width and height in 16.16 fixed point. */
int isom_set_track_layout_info(isom_file_t *f, uint32_t track, uint32_t width, uint32_t height);

/* Writes the sample's data to the file and records it; decoding times must
 * rise.  0, or -1 when the write fails. */
int isom_add_sample(isom_file_t *f, uint32_t track, uint32_t desc, const uint8_t *data, uint32_t size,
                    uint64_t dts, uint32_t cts_offset, bool rap);

uint32_t isom_get_sample_count(isom_file_t *f, uint32_t track);
/* Sample n (1-based); false when there is none. */
bool isom_get_sample_info(isom_file_t *f, uint32_t track, uint32_t n, isom_sample_t *sample);
uint64_t isom_get_sample_dts(isom_file_t *f, uint32_t track, uint32_t n);
/* The last sample's decoding time plus its duration. */
uint64_t isom_get_media_duration(isom_file_t *f, uint32_t track);
uint32_t isom_get_media_timescale(isom_file_t *f, uint32_t track);
uint32_t isom_get_timescale(isom_file_t *f);
int isom_set_last_sample_duration(isom_file_t *f, uint32_t track, uint32_t duration);

int isom_append_edit_segment(isom_file_t *f, uint32_t track, uint64_t duration, int64_t media_time);

/* Buffer size and bit rates of the sample description (bits per second). */
int isom_set_bitrate(isom_file_t *f, uint32_t track, uint32_t desc, uint32_t buffer_size_db, uint32_t max_bitrate,
                     uint32_t avg_bitrate);
/* The visual profile-level indication of the initial object descriptor. */
int isom_set_pl_indication(isom_file_t *f, uint8_t visual_pl);

/* Writes the movie box, finishes the media data, closes the stream and
 * frees the file; 0, or -1 when anything on the way failed. */
int isom_close(isom_file_t *f);

/* A four-character code. */
constexpr uint32_t isom_fourcc(const char (&s)[5])
{
    return (uint32_t)(uint8_t)s[0] << 24 | (uint32_t)(uint8_t)s[1] << 16 | (uint32_t)(uint8_t)s[2] << 8 |
           (uint8_t)s[3];
}

#endif
