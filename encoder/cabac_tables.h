/*
 * cabac_tables.h: the CABAC residual contexts that the writer, its counting
 * forms and the trellis quantiser share.
 *
 * Offsets are indexed by block category (ovra_block_cat_t, the 8x8 luma
 * category 5 included); the 8x8 tables give the context increment of each
 * scan position, frame and field.
 */
#ifndef OVRA_ENCODER_CABAC_TABLES_H
#define OVRA_ENCODER_CABAC_TABLES_H

#include <stdint.h>

/* significant_coeff_flag, frame and field macroblocks */
inline constexpr int16_t ovra_cabac_significant_offset[2][6] = {
    {105, 120, 134, 149, 152, 402},
    {277, 292, 306, 321, 324, 436},
};
/* last_significant_coeff_flag, frame and field macroblocks */
inline constexpr int16_t ovra_cabac_last_offset[2][6] = {
    {166, 181, 195, 210, 213, 417},
    {338, 353, 367, 382, 385, 451},
};
inline constexpr int16_t ovra_cabac_level_offset[6] = {227, 237, 247, 257, 266, 426};

/* Increments of the 8x8 significance map by scan position (frame, field)
 * and of its last flag; the final position codes neither. */
inline constexpr uint8_t ovra_cabac_significant_8x8[2][63] = {
    {0, 1, 2, 3, 4, 5, 5, 4, 4, 3, 3, 4, 4, 4, 5, 5,
     4, 4, 4, 4, 3, 3, 6, 7, 7, 7, 8, 9, 10, 9, 8, 7,
     7, 6, 11, 12, 13, 11, 6, 7, 8, 9, 14, 10, 9, 8, 6, 11,
     12, 13, 11, 6, 9, 14, 10, 9, 11, 12, 13, 11, 14, 10, 12},
    {0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 7, 7, 7, 8, 4, 5,
     6, 9, 10, 10, 8, 11, 12, 11, 9, 9, 10, 10, 8, 11, 12, 11,
     9, 9, 10, 10, 8, 11, 12, 11, 9, 9, 10, 10, 8, 13, 13, 9,
     9, 10, 10, 8, 13, 13, 9, 9, 10, 10, 14, 14, 14, 14, 14},
};
inline constexpr uint8_t ovra_cabac_last_8x8[63] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4,
    5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8,
};

/* coeff_abs_level_minus1: the class of the levels coded so far (0 none
 * yet, 1-3 that many ones, 4-7 one to four or more above one), the context
 * of a level's first bin and of its further bins in each class, and the
 * class after a level of one [0] or above one [1]. */
inline constexpr uint8_t ovra_cabac_level1_ctx[8] = {1, 2, 3, 4, 0, 0, 0, 0};
inline constexpr uint8_t ovra_cabac_levelgt1_ctx[8] = {5, 5, 5, 5, 6, 7, 8, 9};
inline constexpr uint8_t ovra_cabac_level_transition[2][8] = {
    {1, 2, 3, 3, 4, 5, 6, 7},
    {4, 4, 4, 4, 5, 6, 7, 7},
};

#endif
