/*
 * bitstream.h: the bit writer.
 *
 * Bits are gathered, oldest highest, in a 64-bit register and stored to
 * memory only as whole big-endian 32-bit words at 4-byte aligned addresses.
 * The writer checks no space: callers keep the worst case plus 4 spare bytes
 * between p and p_end.
 */
#ifndef OVRA_COMMON_BITSTREAM_H
#define OVRA_COMMON_BITSTREAM_H

#include <stdint.h>
#include <string.h>

typedef struct ovra_bitstream_t
{
    uint8_t *p_start;   /* start of the buffer, rounded down to a multiple of 4 */
    uint8_t *p;         /* next word to store; aligned between writes except right after a flush */
    uint8_t *p_end;     /* end of the buffer (for the callers; the writer never checks) */
    uint64_t cur_bits;  /* the held bits are its low 64 - i_left bits */
    int i_left;         /* free positions of the 64-bit window: 33..64 between operations */
    int i_bits_encoded; /* bit counter of the size-counting writers; untouched here */
} ovra_bitstream_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Entry x: the length of the Exp-Golomb code whose value plus one is x,
 * 2 * floor(log2 x) + 1 (1 for x = 0). */
extern const uint8_t ovra_ue_size_tab[256];

#ifdef __cplusplus
}
#endif

static inline void ovra_bs_store_word(uint8_t *p, uint32_t word)
{
    word = __builtin_bswap32(word);
    memcpy(p, &word, 4);
}

static inline uint32_t ovra_bs_load_bytes(const uint8_t *p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

/* Starts writing at p_data; the bytes between the aligned word start and
 * p_data are held so that the first store rewrites them unchanged. */
static inline void ovra_bs_init(ovra_bitstream_t *s, void *p_data, int i_data)
{
    int offset = (int)((uintptr_t)p_data & 3);
    s->p = s->p_start = (uint8_t *)p_data - offset;
    s->p_end = (uint8_t *)p_data + i_data;
    s->i_left = 64 - 8 * offset;
    s->cur_bits = ovra_bs_load_bytes(s->p, offset);
}

/* Bits written so far. */
static inline int ovra_bs_pos(const ovra_bitstream_t *s)
{
    return (int)(8 * (s->p - s->p_start) + 64 - s->i_left);
}

/* Stores the held bits (fewer than 32) as one word padded with zeros and
 * moves p to the first free byte, which may leave it unaligned. */
static inline void ovra_bs_flush(ovra_bitstream_t *s)
{
    ovra_bs_store_word(s->p, (uint32_t)(s->cur_bits << (s->i_left - 32)));
    s->p += 8 - s->i_left / 8;
    s->i_left = 64;
}

/* After a flush: steps p back to its word boundary and holds the bytes
 * already written there, so that writing continues seamlessly. */
static inline void ovra_bs_realign(ovra_bitstream_t *s)
{
    int offset = (int)((uintptr_t)s->p & 3);
    if (offset)
    {
        s->p -= offset;
        s->i_left = 64 - 8 * offset;
        s->cur_bits = ovra_bs_load_bytes(s->p, offset);
    }
}

/* n in 0..32 bits, the value already masked to n bits. */
static inline void ovra_bs_write(ovra_bitstream_t *s, int i_count, uint32_t i_bits)
{
    s->cur_bits = (s->cur_bits << i_count) | i_bits;
    s->i_left -= i_count;
    if (s->i_left <= 32)
    {
        ovra_bs_store_word(s->p, (uint32_t)((s->cur_bits << s->i_left) >> 32));
        s->p += 4;
        s->i_left += 32;
    }
}

static inline void ovra_bs_write1(ovra_bitstream_t *s, uint32_t i_bit)
{
    s->cur_bits = (s->cur_bits << 1) | i_bit;
    s->i_left--;
    if (s->i_left == 32)
    {
        ovra_bs_store_word(s->p, (uint32_t)s->cur_bits);
        s->p += 4;
        s->i_left = 64;
    }
}

static inline void ovra_bs_write32(ovra_bitstream_t *s, uint32_t i_bits)
{
    ovra_bs_write(s, 16, i_bits >> 16);
    ovra_bs_write(s, 16, i_bits & 0xffff);
}

/* One-bits up to the next byte boundary. */
static inline void ovra_bs_align_1(ovra_bitstream_t *s)
{
    int n = s->i_left & 7;
    ovra_bs_write(s, n, (1u << n) - 1);
}

/* Zero-bits up to the next byte boundary. */
static inline void ovra_bs_align_0(ovra_bitstream_t *s)
{
    ovra_bs_write(s, s->i_left & 7, 0);
}

/* rbsp_trailing_bits: the stop bit, then zeros to the byte boundary. */
static inline void ovra_bs_rbsp_trailing(ovra_bitstream_t *s)
{
    ovra_bs_write1(s, 1);
    ovra_bs_write(s, s->i_left & 7, 0);
}

/* ue(v) for any v in 0 .. 0xFFFFFFFE: M zeros, then v + 1 in M + 1 bits,
 * with M = floor(log2(v + 1)). */
static inline void ovra_bs_write_ue_big(ovra_bitstream_t *s, uint32_t val)
{
    int size = 0;
    uint32_t tmp = ++val;
    if (tmp >= 0x10000)
    {
        size = 32;
        tmp >>= 16;
    }
    if (tmp >= 0x100)
    {
        size += 16;
        tmp >>= 8;
    }
    size += ovra_ue_size_tab[tmp];
    ovra_bs_write(s, size >> 1, 0);
    ovra_bs_write(s, (size >> 1) + 1, val);
}

/* ue(v), written in one piece for v < 255. */
static inline void ovra_bs_write_ue(ovra_bitstream_t *s, uint32_t val)
{
    if (val < 255)
        ovra_bs_write(s, ovra_ue_size_tab[val + 1], val + 1);
    else
        ovra_bs_write_ue_big(s, val);
}

/* se(v): the code of 2v - 1 for v > 0 and of -2v for v <= 0.  One write of
 * x = codeNum + 1 for |v| <= 32767; larger values go through ue(v). */
static inline void ovra_bs_write_se(ovra_bitstream_t *s, int val)
{
    uint32_t x = val > 0 ? 2u * (uint32_t)val : 1u + 2u * (0u - (uint32_t)val);
    if (x <= 0xff)
        ovra_bs_write(s, ovra_ue_size_tab[x], x);
    else if (x <= 0xffff)
        ovra_bs_write(s, ovra_ue_size_tab[x >> 8] + 16, x);
    else
        ovra_bs_write_ue_big(s, x - 1);
}

/* te(v) with the syntax element's range: one inverted bit when the range is
 * 1, ue(v) otherwise. */
static inline void ovra_bs_write_te(ovra_bitstream_t *s, int i_max, uint32_t val)
{
    if (i_max == 1)
        ovra_bs_write1(s, !val);
    else
        ovra_bs_write_ue(s, val);
}

/* Code lengths, for the bit-counting writers: ovra_bs_size_ue for
 * v < 65535, the others for every value their writers take. */
static inline int ovra_bs_size_ue(uint32_t val)
{
    return val < 255 ? ovra_ue_size_tab[val + 1] : ovra_ue_size_tab[(val + 1) >> 8] + 16;
}

static inline int ovra_bs_size_ue_big(uint32_t val)
{
    uint32_t x = val + 1;
    if (x < 0x100)
        return ovra_ue_size_tab[x];
    if (x < 0x10000)
        return ovra_ue_size_tab[x >> 8] + 16;
    if (x < 0x1000000)
        return ovra_ue_size_tab[x >> 16] + 32;
    return ovra_ue_size_tab[x >> 24] + 48;
}

static inline int ovra_bs_size_se(int val)
{
    uint32_t x = val > 0 ? 2u * (uint32_t)val : 1u + 2u * (0u - (uint32_t)val);
    return ovra_bs_size_ue_big(x - 1);
}

static inline int ovra_bs_size_te(int i_max, uint32_t val)
{
    return i_max == 1 ? 1 : ovra_bs_size_ue_big(val);
}

#endif
