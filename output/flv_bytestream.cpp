/* flv_bytestream.cpp: the byte writer under the FLV output. */
#include "output/flv_bytestream.h"

#include <string.h>

#include <new>

// Builds big-endian FLV bytes in memory and moves them to a stdio stream on request. The put
// functions all funnel into flv_append, whose -1 on a failed allocation is passed back up. Three
// bytes can be changed while they are still in the buffer; after flv_flush a double can only be
// overwritten through the file itself.
uint64_t double_bits(double d)
{
    uint64_t u;
    memcpy(&u, &d, 8);
    return u;
}

flv_buffer *flv_create_writer(const char *filename)
{
    flv_buffer *c = new (std::nothrow) flv_buffer();
    if (!c)
        return nullptr;
    if (!strcmp(filename, "-"))
        c->fp = stdout;
    else if (!(c->fp = fopen(filename, "wb"))) {
        delete c;
        return nullptr;
    }
    return c;
}

int flv_append(flv_buffer *c, const void *data, size_t size)
{
    try {
        const uint8_t *p = (const uint8_t *)data;
        c->data.insert(c->data.end(), p, p + size);
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int flv_put_byte(flv_buffer *c, uint8_t b)
{
    return flv_append(c, &b, 1);
}

// The highest byte goes first: 0x010203 with 3 bytes is shifted by 16, 8 and 0 and gives 01 02 03.
// Bits above the requested width are dropped, and bytes must not exceed 8.
static int put_be(flv_buffer *c, uint64_t val, int bytes)
{
    uint8_t b[8];
    for (int i = 0; i < bytes; i++)
        b[i] = (uint8_t)(val >> (8 * (bytes - 1 - i)));
    return flv_append(c, b, bytes);
}

int flv_put_be16(flv_buffer *c, uint16_t val) { return put_be(c, val, 2); }
int flv_put_be24(flv_buffer *c, uint32_t val) { return put_be(c, val, 3); }
int flv_put_be32(flv_buffer *c, uint32_t val) { return put_be(c, val, 4); }
int flv_put_be64(flv_buffer *c, uint64_t val) { return put_be(c, val, 8); }

int flv_put_text(flv_buffer *c, const char *str)
{
    return flv_append(c, str, strlen(str));
}

int flv_put_amf_string(flv_buffer *c, const char *str)
{
    size_t len = strlen(str);
    // Checked before anything is appended, so a string too long for the 16-bit length leaves the
    // buffer unchanged.
    if (len > 0xffff)
        return -1;
    return flv_put_be16(c, (uint16_t)len) || flv_append(c, str, len) ? -1 : 0;
}

int flv_put_amf_double(flv_buffer *c, double d)
{
    return flv_put_byte(c, 0) || flv_put_be64(c, double_bits(d)) ? -1 : 0;
}

void flv_rewrite_be24(flv_buffer *c, size_t pos, uint32_t val)
{
    c->data[pos] = (uint8_t)(val >> 16);
    c->data[pos + 1] = (uint8_t)(val >> 8);
    c->data[pos + 2] = (uint8_t)val;
}

int flv_rewrite_double(FILE *fp, uint64_t pos, double d)
{
    uint64_t u = double_bits(d);
    uint8_t b[8];
    for (int i = 0; i < 8; i++)
        b[i] = (uint8_t)(u >> (56 - 8 * i));
    if (fseeko(fp, (off_t)pos, SEEK_SET) || fwrite(b, 8, 1, fp) != 1)
        return -1;
    return 0;
}

int flv_flush(flv_buffer *c)
{
    // fwrite returns 0 for a zero-sized item, which the test below would take for a failure.
    if (c->data.empty())
        return 0;
    if (fwrite(c->data.data(), c->data.size(), 1, c->fp) != 1)
        return -1;
    c->d_total += c->data.size();
    c->data.clear();
    return 0;
}
