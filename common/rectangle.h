/*
 * rectangle.h: rectangle fills of the 8-wide macroblock cache.
 *
 * Each fill stores one value into every entry of a w x h rectangle of 4x4
 * blocks inside a cache array whose rows are 8 entries apart.  There are
 * three families by entry size: vectors (4 bytes), vector differences
 * (2 bytes) and reference indices (1 byte).  A rectangle's slot in the
 * tables is w + 2*h - 3.
 */
#ifndef OVRA_COMMON_RECTANGLE_H
#define OVRA_COMMON_RECTANGLE_H

#include "common/common.h"

/* ---- packing and unaligned-safe access ---------------------------------- */

static inline uint32_t ovra_pack16to32(int a, int b)
{
    return (uint32_t)(uint16_t)a | ((uint32_t)(uint16_t)b << 16);
}
static inline uint16_t ovra_pack8to16(int a, int b)
{
    return (uint16_t)((uint8_t)a | ((uint16_t)(uint8_t)b << 8));
}
static inline uint32_t ovra_pack8to32(int a, int b, int c, int d)
{
    return (uint32_t)(uint8_t)a | ((uint32_t)(uint8_t)b << 8) |
           ((uint32_t)(uint8_t)c << 16) | ((uint32_t)(uint8_t)d << 24);
}

static inline uint16_t ovra_load16(const void *p) { uint16_t v; memcpy(&v, p, 2); return v; }
static inline uint32_t ovra_load32(const void *p) { uint32_t v; memcpy(&v, p, 4); return v; }
static inline uint64_t ovra_load64(const void *p) { uint64_t v; memcpy(&v, p, 8); return v; }
static inline void ovra_store16(void *p, uint16_t v) { memcpy(p, &v, 2); }
static inline void ovra_store32(void *p, uint32_t v) { memcpy(p, &v, 4); }
static inline void ovra_store64(void *p, uint64_t v) { memcpy(p, &v, 8); }

/* A packed vector as stored in the cache and the frame arrays. */
static inline uint32_t ovra_mv_load(const int16_t mv[2]) { return ovra_load32(mv); }
static inline void ovra_mv_store(int16_t mv[2], uint32_t v) { ovra_store32(mv, v); }

/* ---- the generic fill --------------------------------------------------- */

/* Fills w x h entries of `size` bytes each; rows are 8 entries apart.  The
 * rows are written with one wide store where the row allows it. */
static inline void ovra_fill_rectangle(void *p_dst, int w, int h, int size, uint32_t val)
{
    uint8_t *d = (uint8_t *)p_dst;
    const int stride = OVRA_CACHE_STRIDE * size;
    const int row = w * size;
    uint64_t v64;
    if (size == 1)
        val = (val & 0xff) * 0x01010101u;
    else if (size == 2)
        val = (val & 0xffff) * 0x00010001u;
    v64 = val * 0x0000000100000001ull;
    for (int y = 0; y < h; y++, d += stride)
    {
        switch (row)
        {
        case 1: *d = (uint8_t)val; break;
        case 2: ovra_store16(d, (uint16_t)val); break;
        case 4: ovra_store32(d, val); break;
        case 8: ovra_store64(d, v64); break;
        case 16: ovra_store64(d, v64); ovra_store64(d + 8, v64); break;
        default:
            for (int i = 0; i < row; i += 4)
                ovra_store32(d + i, val);
            break;
        }
    }
}

/* ---- vector fills (4-byte entries; value a packed vector) --------------- */

static inline void ovra_mb_cache_fill_mv_1x1(void *p, uint32_t v) { ovra_fill_rectangle(p, 1, 1, 4, v); }
static inline void ovra_mb_cache_fill_mv_2x1(void *p, uint32_t v) { ovra_fill_rectangle(p, 2, 1, 4, v); }
static inline void ovra_mb_cache_fill_mv_1x2(void *p, uint32_t v) { ovra_fill_rectangle(p, 1, 2, 4, v); }
static inline void ovra_mb_cache_fill_mv_2x2(void *p, uint32_t v) { ovra_fill_rectangle(p, 2, 2, 4, v); }
static inline void ovra_mb_cache_fill_mv_4x2(void *p, uint32_t v) { ovra_fill_rectangle(p, 4, 2, 4, v); }
static inline void ovra_mb_cache_fill_mv_2x4(void *p, uint32_t v) { ovra_fill_rectangle(p, 2, 4, 4, v); }
static inline void ovra_mb_cache_fill_mv_4x4(void *p, uint32_t v) { ovra_fill_rectangle(p, 4, 4, 4, v); }

/* ---- vector-difference fills (2-byte entries; value in the low 16 bits) -- */

static inline void ovra_mb_cache_fill_mvd_1x1(void *p, uint32_t v) { ovra_fill_rectangle(p, 1, 1, 2, v); }
static inline void ovra_mb_cache_fill_mvd_2x1(void *p, uint32_t v) { ovra_fill_rectangle(p, 2, 1, 2, v); }
static inline void ovra_mb_cache_fill_mvd_1x2(void *p, uint32_t v) { ovra_fill_rectangle(p, 1, 2, 2, v); }
static inline void ovra_mb_cache_fill_mvd_2x2(void *p, uint32_t v) { ovra_fill_rectangle(p, 2, 2, 2, v); }
static inline void ovra_mb_cache_fill_mvd_4x2(void *p, uint32_t v) { ovra_fill_rectangle(p, 4, 2, 2, v); }
static inline void ovra_mb_cache_fill_mvd_2x4(void *p, uint32_t v) { ovra_fill_rectangle(p, 2, 4, 2, v); }
static inline void ovra_mb_cache_fill_mvd_4x4(void *p, uint32_t v) { ovra_fill_rectangle(p, 4, 4, 2, v); }

/* ---- reference fills (1-byte entries) ----------------------------------- */

/* References are kept per 8x8 block, so a 1-wide rectangle is a caller's
 * error. */
static inline void ovra_mb_cache_fill_ref_1x1(void *p, uint32_t v) { (void)p; (void)v; ovra_assert(0); }
static inline void ovra_mb_cache_fill_ref_1x2(void *p, uint32_t v) { (void)p; (void)v; ovra_assert(0); }
static inline void ovra_mb_cache_fill_ref_2x1(void *p, uint32_t v) { ovra_fill_rectangle(p, 2, 1, 1, v); }
static inline void ovra_mb_cache_fill_ref_2x2(void *p, uint32_t v) { ovra_fill_rectangle(p, 2, 2, 1, v); }
static inline void ovra_mb_cache_fill_ref_4x2(void *p, uint32_t v) { ovra_fill_rectangle(p, 4, 2, 1, v); }
static inline void ovra_mb_cache_fill_ref_2x4(void *p, uint32_t v) { ovra_fill_rectangle(p, 2, 4, 1, v); }
static inline void ovra_mb_cache_fill_ref_4x4(void *p, uint32_t v) { ovra_fill_rectangle(p, 4, 4, 1, v); }

/* ---- the tables, indexed by w + 2*h - 3 (slots 4, 6, 8 unused) ---------- */

typedef void (*ovra_mb_cache_fill_t)(void *p, uint32_t v);

static ovra_mb_cache_fill_t const ovra_mb_cache_fill_mv[10] =
{
    ovra_mb_cache_fill_mv_1x1, ovra_mb_cache_fill_mv_2x1, ovra_mb_cache_fill_mv_1x2,
    ovra_mb_cache_fill_mv_2x2, NULL, ovra_mb_cache_fill_mv_4x2, NULL,
    ovra_mb_cache_fill_mv_2x4, NULL, ovra_mb_cache_fill_mv_4x4,
};
static ovra_mb_cache_fill_t const ovra_mb_cache_fill_mvd[10] =
{
    ovra_mb_cache_fill_mvd_1x1, ovra_mb_cache_fill_mvd_2x1, ovra_mb_cache_fill_mvd_1x2,
    ovra_mb_cache_fill_mvd_2x2, NULL, ovra_mb_cache_fill_mvd_4x2, NULL,
    ovra_mb_cache_fill_mvd_2x4, NULL, ovra_mb_cache_fill_mvd_4x4,
};
static ovra_mb_cache_fill_t const ovra_mb_cache_fill_ref[10] =
{
    ovra_mb_cache_fill_ref_1x1, ovra_mb_cache_fill_ref_2x1, ovra_mb_cache_fill_ref_1x2,
    ovra_mb_cache_fill_ref_2x2, NULL, ovra_mb_cache_fill_ref_4x2, NULL,
    ovra_mb_cache_fill_ref_2x4, NULL, ovra_mb_cache_fill_ref_4x4,
};

/* Convenience forms taking the rectangle size. */
static inline void ovra_mb_cache_rect_mv(int16_t (*mv)[2], int w, int h, uint32_t v)
{
    ovra_fill_rectangle(mv, w, h, 4, v);
}
static inline void ovra_mb_cache_rect_mvd(uint8_t (*mvd)[2], int w, int h, uint32_t v)
{
    ovra_fill_rectangle(mvd, w, h, 2, v);
}
static inline void ovra_mb_cache_rect_ref(int8_t *ref, int w, int h, int v)
{
    ovra_assert(w >= 2);
    ovra_fill_rectangle(ref, w, h, 1, (uint32_t)(uint8_t)v);
}

#endif
