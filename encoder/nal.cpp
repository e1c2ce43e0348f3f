/* nal.cpp: starting, ending and packing the NAL units of a frame or of the headers. */
#include "common/common.h"
#include "encoder/encoder.h"
#include "encoder/set.h"
#include "encoder/lookahead.h"
#include "encoder/ratecontrol.h"
#include "encoder/slicetype.h"
#include "encoder/weightp.h"
#include "encoder/macroblock.h"
#include "encoder/analyse.h"
#include "encoder/bitcount.h"
#include <atomic>
#include <errno.h>
#include <math.h>
#include <stddef.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "encoder/encoder_internal.h"

/* ==== NAL units ============================================================= */

void ovra_encoder_nal_start(ovra_encoder_t *h, int i_type, int i_ref_idc)
{
    // The open unit sits at index i_nal_count and is not counted until ovra_encoder_nal_end, so a
    // free slot must already exist here.
    ovra_nal_t *nal = &h->out.nal_units[h->out.i_nal_count];
    nal->i_ref_idc = i_ref_idc;
    nal->i_type = i_type;
    nal->i_payload = 0;
    // The division drops a partial byte, so the bit writer must be byte-aligned both here and when
    // the unit ends.
    nal->p_payload = h->out.bit_writer.p_start + ovra_bs_pos(&h->out.bit_writer) / 8;
}

int ovra_encoder_nal_array_grow(ovra_encoder_t *h)
{
    if (h->out.i_nal_count < h->out.i_nal_capacity)
        return 0;
    int i_capacity = h->out.i_nal_capacity * 2;
    ovra_nal_t *units = (ovra_nal_t *)ovra_malloc(i_capacity * (int)sizeof(ovra_nal_t));
    if (!units)
        return -1;
    // On allocation failure the old array is still in place; on success it moves, so pointers to
    // its elements must not be kept across this call.
    memcpy(units, h->out.nal_units, h->out.i_nal_capacity * sizeof(ovra_nal_t));
    ovra_free(h->out.nal_units);
    h->out.nal_units = units;
    h->out.i_nal_capacity = i_capacity;
    return 0;
}

int ovra_encoder_nal_end(ovra_encoder_t *h)
{
    ovra_nal_t *nal = &h->out.nal_units[h->out.i_nal_count];
    nal->i_payload = (int)(h->out.bit_writer.p_start + ovra_bs_pos(&h->out.bit_writer) / 8 - nal->p_payload);
    h->out.i_nal_count++;
    // Growing now secures the slot that the next ovra_encoder_nal_start writes without a check.
    return ovra_encoder_nal_array_grow(h);
}

int ovra_nal_encode(uint8_t *dst, const ovra_nal_t *nal, int b_annexb, int b_long_startcode)
{
    uint8_t *p = dst;
    if (b_annexb)
    {
        if (b_long_startcode)
            *p++ = 0x00;
        *p++ = 0x00;
        *p++ = 0x00;
        *p++ = 0x01;
    }
    else
        p += 4;     /* the length goes here */

    *p++ = (uint8_t)((nal->i_ref_idc << 5) | nal->i_type);

    const uint8_t *src = nal->p_payload;
    const uint8_t *end = src + nal->i_payload;
    int i_zeros = 0;
    while (src < end)
    {
        uint8_t b = *src++;
        // A 03 byte breaks up two zeros followed by 00 to 03, so the payload cannot imitate a
        // start code: 00 00 01 becomes 00 00 03 01.
        if (i_zeros == 2 && b <= 0x03)
        {
            *p++ = 0x03;
            i_zeros = 0;
        }
        *p++ = b;
        // The byte just written counts towards the next run: 00 00 00 00 becomes 00 00 03 00 00,
        // leaving the count at 2.
        i_zeros = b ? 0 : i_zeros + 1;
    }

    int i_size = (int)(p - dst);
    if (!b_annexb)
    {
        // The big-endian length covers the header byte and escapes but not itself: 300 payload
        // bytes without escapes give 301, stored as 00 00 01 2D.
        int i_len = i_size - 4;
        dst[0] = (uint8_t)(i_len >> 24);
        dst[1] = (uint8_t)(i_len >> 16);
        dst[2] = (uint8_t)(i_len >> 8);
        dst[3] = (uint8_t)i_len;
    }
    return i_size;
}

int ovra_encoder_nals_encapsulate(ovra_encoder_t *h, int start)
{
    // Units before start are already packed back to back from the start of nal_buffer, so their
    // sizes add up to the write offset.
    int64_t packed = 0, raw = 0;
    for (int i = 0; i < start; i++)
        packed += h->out.nal_units[i].i_payload;
    for (int i = start; i < h->out.i_nal_count; i++)
        raw += h->out.nal_units[i].i_payload;

    /* escaping adds at most one byte in three, each unit at most 5 */
    int64_t need = packed + raw * 3 / 2 + 4 * (int64_t)h->out.i_nal_count;
    if (h->nal_buffer_size < need)
    {
        int64_t size = packed + raw * 2 + 4 * (int64_t)h->out.i_nal_count;
        if (size > INT32_MAX)
            return -1;
        uint8_t *buf = (uint8_t *)ovra_malloc((int)size);
        if (!buf)
            return -1;
        if (packed)
            memcpy(buf, h->nal_buffer, (size_t)packed);
        /* the packed units keep their place relative to the buffer start */
        for (int i = 0; i < start; i++)
            h->out.nal_units[i].p_payload = buf + (h->out.nal_units[i].p_payload - h->nal_buffer);
        // The old buffer goes only after the packed pointers are rebased, since their offsets are
        // measured from its address.
        ovra_free(h->nal_buffer);
        h->nal_buffer = buf;
        h->nal_buffer_size = (int)size;
    }

    uint8_t *nal_start = h->nal_buffer + packed;
    uint8_t *p = nal_start;
    for (int i = start; i < h->out.i_nal_count; i++)
    {
        ovra_nal_t *nal = &h->out.nal_units[i];
        // Types 7 and 8 are the H.264 sequence and picture parameter sets; without Annex B the
        // flag has no effect.
        int b_long = i == 0 || nal->i_type == 7 || nal->i_type == 8;
        int i_size = ovra_nal_encode(p, nal, h->param.b_annexb, b_long);
        // Size and pointer now describe the packed form, so packing a unit again would escape it
        // twice.
        nal->i_payload = i_size;
        nal->p_payload = p;
        p += i_size;
    }
    return (int)(p - nal_start);
}
