/*
 * flv_bytestream.h: the byte writer under the FLV output.
 *
 * Bytes are appended big-endian to a buffer and reach the stream only by
 * an explicit flush; doubles already written can be overwritten in place
 * in a seekable file.
 */
#ifndef OVRA_OUTPUT_FLV_BYTESTREAM_H
#define OVRA_OUTPUT_FLV_BYTESTREAM_H

#include <stdint.h>
#include <stdio.h>

#include <vector>

struct flv_buffer
{
    std::vector<uint8_t> data;
    FILE *fp;
    uint64_t d_total;           /* bytes already written to the stream */
};

/* Opens the file for writing ("-": standard output); none on failure. */
flv_buffer *flv_create_writer(const char *filename);

/* Writes the buffer to the stream and empties it; 0, or -1 on failure. */
int flv_flush(flv_buffer *c);

/* The appending operations report a failed allocation with -1. */
int flv_append(flv_buffer *c, const void *data, size_t size);
int flv_put_byte(flv_buffer *c, uint8_t b);
int flv_put_be16(flv_buffer *c, uint16_t val);
int flv_put_be24(flv_buffer *c, uint32_t val);
int flv_put_be32(flv_buffer *c, uint32_t val);
int flv_put_be64(flv_buffer *c, uint64_t val);
int flv_put_text(flv_buffer *c, const char *str);           /* no length, no terminator */
int flv_put_amf_string(flv_buffer *c, const char *str);     /* 16-bit length and the bytes */
int flv_put_amf_double(flv_buffer *c, double d);            /* marker 0 and the double */

/* Overwrites three bytes at a position of the buffer. */
void flv_rewrite_be24(flv_buffer *c, size_t pos, uint32_t val);
/* Seeks the file and writes a double's eight bytes there; 0 or -1. */
int flv_rewrite_double(FILE *fp, uint64_t pos, double d);

uint64_t double_bits(double d);

#endif
