/*
 * mb_syntax.h: what the CABAC and the CAVLC macroblock writers share: the
 * standard's codes of the program's prediction modes, the lists each
 * partition and sub-partition uses, the 8x8 transform permission and the
 * reference choices of a list.
 */
#ifndef OVRA_ENCODER_MB_SYNTAX_H
#define OVRA_ENCODER_MB_SYNTAX_H

#include "common/common.h"

namespace ovra_mb_syntax {

/* The standard's codes of the program's prediction modes. */
inline constexpr int8_t pred16x16_code[7] = {0, 1, 2, 3, 2, 2, 2};
inline constexpr int8_t pred_chroma_code[7] = {0, 1, 2, 3, 0, 0, 0};
inline int pred4x4_code(int m) { return m < 0 ? -1 : m > 8 ? 2 : m; }

/* Partitions that use each list, by type: [list 0 first, list 0 second,
 * list 1 first, list 1 second]. */
inline constexpr uint8_t part_use[OVRA_MB_TYPE_COUNT][4] = {
    {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, /* intra */
    {1, 1, 0, 0}, {0, 0, 0, 0}, {1, 1, 0, 0},               /* P_L0, P_8X8, P_SKIP */
    {0, 0, 0, 0},                                           /* B_DIRECT */
    {1, 1, 0, 0}, {1, 0, 0, 1}, {1, 1, 0, 1},               /* L0_L0, L0_L1, L0_BI */
    {0, 1, 1, 0}, {0, 0, 1, 1}, {0, 1, 1, 1},               /* L1_L0, L1_L1, L1_BI */
    {1, 1, 1, 0}, {1, 0, 1, 1}, {1, 1, 1, 1},               /* BI_L0, BI_L1, BI_BI */
    {0, 0, 0, 0}, {0, 0, 0, 0},                             /* B_8X8, B_SKIP */
};

inline int sub_uses_list0(int s) { return s <= OVRA_SUB_L0_8X8 || (s >= OVRA_SUB_BI_4X4 && s <= OVRA_SUB_BI_8X8); }
inline int sub_uses_list1(int s) { return s >= OVRA_SUB_L1_4X4 && s <= OVRA_SUB_BI_8X8; }

/* 8x8 transform allowed by type: 0 never, 1 always, 2 when every
 * sub-partition is 8x8. */
inline constexpr uint8_t transform_8x8_allowed[OVRA_MB_TYPE_COUNT] = {0, 0, 0, 0, 1, 2, 0, 1, 1, 1,
                                                                      1, 1, 1, 1, 1, 1, 1, 1, 0};

/* Whether an inter macroblock may code transform_size_8x8_flag. */
inline int inter_transform_8x8_allowed(const ovra_mb_t *mb)
{
    const int b_allowed = transform_8x8_allowed[mb->i_type];
    if (b_allowed != 2)
        return b_allowed;
    return mb->i_sub_partition[0] == OVRA_SUB_L0_8X8 && mb->i_sub_partition[1] == OVRA_SUB_L0_8X8 &&
           mb->i_sub_partition[2] == OVRA_SUB_L0_8X8 && mb->i_sub_partition[3] == OVRA_SUB_L0_8X8;
}

/* Reference indices a macroblock of the list can choose from: a field
 * macroblock of a frame picture sees two fields per frame, so an index is
 * coded even with a single active frame. */
inline int ref_choices(ovra_encoder_t *h, int i_list)
{
    const int n = i_list ? h->sh.i_num_ref_idx_l1_active : h->sh.i_num_ref_idx_l0_active;
    return n << h->mb.b_interlaced;
}

} // namespace ovra_mb_syntax

#endif
