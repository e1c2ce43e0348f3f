/* y4m.h: state and readers of the YUV4MPEG2 input. */
#ifndef OVRA_INPUT_Y4M_H
#define OVRA_INPUT_Y4M_H

#include "input/input.h"

/* Longest stream header accepted, newline included. */
#define Y4M_MAX_HEADER 1024

typedef struct
{
    FILE *fh;
    int width, height;
    int next_frame;         /* number of the next frame in the stream */
    int seq_header_len;     /* stream header, newline included */
    int frame_header_len;   /* last frame header, newline included */
} y4m_input_t;

/* Parses the tags of a stream header (a text beginning with "YUV4MPEG2 ")
 * into the state and the properties; 0, or -1 after a message. */
int y4m_parse_stream_header(y4m_input_t *h, const char *header, input_props_t *props);

/* Reads and parses the stream header from h->fh; -1 (without a message)
 * when the stream does not start with one. */
int y4m_read_stream_header(y4m_input_t *h, input_props_t *props);

/* Reads one frame (frame header and planes); 0, 1 at the clean end of the
 * stream, OVRA_INPUT_READ_ERROR after a message. */
int y4m_read_frame(y4m_input_t *h, uint8_t *plane[3], int i_frame);

#endif
