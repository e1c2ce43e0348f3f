/*
 * ebml.h: the EBML writer under the Matroska output.
 *
 * Elements are built in memory: each has a buffer that its coded children
 * go into, and closing it moves its ID, size and data into its parent's
 * buffer (the root's data goes to the file).  The writer lays out one
 * video track: EBML header, a Segment of unknown size, Info, Tracks, then
 * Clusters of SimpleBlocks; the Info's Duration is patched at close when
 * the file can be seeked.  Every operation returns 0, or -1 when a write
 * or an allocation failed.
 */
#ifndef OVRA_OUTPUT_EBML_H
#define OVRA_OUTPUT_EBML_H

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <vector>

struct mkv_writer_t;

struct mkv_element_t
{
    mkv_element_t *parent;      /* none for the root and for frame data */
    mkv_writer_t *writer;
    uint32_t id;                /* 0: no header of its own */
    std::vector<uint8_t> data;
};

struct mkv_writer_t
{
    FILE *fp;
    int64_t duration_ptr;       /* file position of the Duration value, 0 = none */
    mkv_element_t *root;
    mkv_element_t *cluster;     /* the open cluster, or none */
    mkv_element_t *frame;       /* the pending frame's data */
    std::vector<std::unique_ptr<mkv_element_t>> elements;   /* owns every element */
    std::vector<mkv_element_t *> free_list;
    int64_t def_duration;       /* ns */
    int64_t timescale;          /* ns per tick */
    int64_t cluster_tc_scaled;  /* the cluster's timecode, ticks */
    int64_t frame_tc;           /* the pending frame's timecode, ns */
    int64_t max_frame_tc;       /* ns */
    bool b_keyframe, b_discardable;
    bool b_header_written;
    bool b_frame_pending;
    bool b_cluster_written;     /* some cluster was opened */
};

/* Opens the file for writing ("-": standard output); none on failure. */
mkv_writer_t *mkv_create_writer(const char *filename);

/* Writes the EBML header, the Segment's start, Info and Tracks, and flushes
 * them; only once per writer. */
int mkv_write_header(mkv_writer_t *w, const char *writing_app, const char *codec_id,
                     const std::vector<uint8_t> &codec_private, int64_t default_frame_duration,
                     int width, int height, int d_width, int d_height);

/* A new frame (the pending one is written out first); data and flags go to
 * the pending frame. */
int mkv_start_frame(mkv_writer_t *w);
int mkv_add_frame_data(mkv_writer_t *w, const void *data, size_t size);
int mkv_set_frame_flags(mkv_writer_t *w, int64_t timestamp, bool keyframe, bool discardable);

/* Finishes the file with the last frame's duration (ns, used when there is
 * no default duration), closes the stream and frees the writer. */
int mkv_close_writer(mkv_writer_t *w, int64_t last_delta);

/* Element helpers */
mkv_element_t *mkv_open_element(mkv_element_t *parent, uint32_t id);
int mkv_close_element(mkv_element_t *el, int64_t *pos);
int mkv_flush_element(mkv_element_t *el);
int mkv_append_data(mkv_element_t *el, const void *data, size_t size);
int mkv_put_id(mkv_element_t *el, uint32_t id);
int mkv_put_size(mkv_element_t *el, uint64_t size);
int mkv_put_uint(mkv_element_t *el, uint32_t id, uint64_t val);
int mkv_put_string(mkv_element_t *el, uint32_t id, const char *str);
int mkv_put_bin(mkv_element_t *el, uint32_t id, const void *data, size_t size);
int mkv_put_float(mkv_element_t *el, uint32_t id, float f);
int mkv_flush_frame(mkv_writer_t *w);
int mkv_close_cluster(mkv_writer_t *w);
void mkv_free_elements(mkv_writer_t *w);

#endif
