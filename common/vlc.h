/* vlc.h: the CAVLC level-code table */
#ifndef OVRA_COMMON_VLC_H
#define OVRA_COMMON_VLC_H

#include <stdint.h>

/* One level's code at one suffix length. */
typedef struct ovra_level_token_t
{
    uint16_t i_bits;      /* the code, written in i_code_size bits, most significant first */
    uint8_t i_code_size;
    uint8_t i_next;       /* suffix length for the next level */
} ovra_level_token_t;

#ifdef __cplusplus
extern "C" {
#endif

/* [suffix length 0..6][level + 64] for levels -64..63: level_prefix and
 * level_suffix of each level (with the escapes of level_prefix 14 and 15),
 * shared by every encoder.  Levels outside the range take the writer's own
 * escape.  The entry of level 0 is never used. */
extern ovra_level_token_t ovra_level_token[7][128];

/* Fills the table; cheap after the first call, and safe from several
 * threads at once. */
void ovra_cavlc_level_table_init(void);

#ifdef __cplusplus
}
#endif

#endif
