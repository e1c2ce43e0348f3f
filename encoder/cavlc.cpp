/*
 * cavlc.cpp: the CAVLC macroblock-layer writer and its bit-counting forms.
 *
 * Writes macroblock_layer() of one analysed and encoded macroblock with
 * Exp-Golomb codes and CAVLC residual blocks.  The syntax is a template over
 * its bit sink: the writer puts codes into the slice's bit writer, the
 * counter adds their lengths to the writer's i_bits_encoded.  Both replace
 * the non-zero flags of the blocks they code with the blocks' coefficient
 * counts, which the nC of later blocks reads.
 */
#include "common/common.h"
#include "encoder/bitcount.h"
#include "encoder/macroblock.h"
#include "encoder/mb_syntax.h"

namespace {

using namespace ovra_mb_syntax;

// Codes one macroblock's type, prediction data and coefficients from h->mb and h->residual through
// constant code tables. cavlc_write_mb_body fixes the syntax order and hands each part to a
// smaller template, down to cavlc_write_residual for a single block. These steps share the
// non_zero_count cache: an entry says on entry whether its block is empty and afterwards holds its
// coefficient count, so left and top neighbours have to be coded before the blocks that read them.
// Among the counting entry points, the whole-macroblock and partition forms restart
// i_bits_encoded, while the smaller ones add to it or return a table length.
struct vlc_t
{
    // The code value, right-aligned in i_size bits. Table entries list the value first and the
    // length second, so {5, 6} is the six bits 000101.
    uint8_t i_bits;
    // Code length in bits. An entry of {0, 0} marks a combination that cannot occur, such as two
    // trailing ones in a block with one coefficient.
    uint8_t i_size;
};

/* coeff_token of TotalCoeff 0 by table class */
const vlc_t coeff0_token[5] = {{1, 1}, {3, 2}, {15, 4}, {3, 6}, {1, 2}};
/* coeff_token [class][TotalCoeff - 1][TrailingOnes] */
const vlc_t coeff_token[5][16][4] = {
    {
        {{5, 6}, {1, 2}, {0, 0}, {0, 0}},
        {{7, 8}, {4, 6}, {1, 3}, {0, 0}},
        {{7, 9}, {6, 8}, {5, 7}, {3, 5}},
        {{7, 10}, {6, 9}, {5, 8}, {3, 6}},
        {{7, 11}, {6, 10}, {5, 9}, {4, 7}},
        {{15, 13}, {6, 11}, {5, 10}, {4, 8}},
        {{11, 13}, {14, 13}, {5, 11}, {4, 9}},
        {{8, 13}, {10, 13}, {13, 13}, {4, 10}},
        {{15, 14}, {14, 14}, {9, 13}, {4, 11}},
        {{11, 14}, {10, 14}, {13, 14}, {12, 13}},
        {{15, 15}, {14, 15}, {9, 14}, {12, 14}},
        {{11, 15}, {10, 15}, {13, 15}, {8, 14}},
        {{15, 16}, {1, 15}, {9, 15}, {12, 15}},
        {{11, 16}, {14, 16}, {13, 16}, {8, 15}},
        {{7, 16}, {10, 16}, {9, 16}, {12, 16}},
        {{4, 16}, {6, 16}, {5, 16}, {8, 16}},
    },
    {
        {{11, 6}, {2, 2}, {0, 0}, {0, 0}},
        {{7, 6}, {7, 5}, {3, 3}, {0, 0}},
        {{7, 7}, {10, 6}, {9, 6}, {5, 4}},
        {{7, 8}, {6, 6}, {5, 6}, {4, 4}},
        {{4, 8}, {6, 7}, {5, 7}, {6, 5}},
        {{7, 9}, {6, 8}, {5, 8}, {8, 6}},
        {{15, 11}, {6, 9}, {5, 9}, {4, 6}},
        {{11, 11}, {14, 11}, {13, 11}, {4, 7}},
        {{15, 12}, {10, 11}, {9, 11}, {4, 9}},
        {{11, 12}, {14, 12}, {13, 12}, {12, 11}},
        {{8, 12}, {10, 12}, {9, 12}, {8, 11}},
        {{15, 13}, {14, 13}, {13, 13}, {12, 12}},
        {{11, 13}, {10, 13}, {9, 13}, {12, 13}},
        {{7, 13}, {11, 14}, {6, 13}, {8, 13}},
        {{9, 14}, {8, 14}, {10, 14}, {1, 13}},
        {{7, 14}, {6, 14}, {5, 14}, {4, 14}},
    },
    {
        {{15, 6}, {14, 4}, {0, 0}, {0, 0}},
        {{11, 6}, {15, 5}, {13, 4}, {0, 0}},
        {{8, 6}, {12, 5}, {14, 5}, {12, 4}},
        {{15, 7}, {10, 5}, {11, 5}, {11, 4}},
        {{11, 7}, {8, 5}, {9, 5}, {10, 4}},
        {{9, 7}, {14, 6}, {13, 6}, {9, 4}},
        {{8, 7}, {10, 6}, {9, 6}, {8, 4}},
        {{15, 8}, {14, 7}, {13, 7}, {13, 5}},
        {{11, 8}, {14, 8}, {10, 7}, {12, 6}},
        {{15, 9}, {10, 8}, {13, 8}, {12, 7}},
        {{11, 9}, {14, 9}, {9, 8}, {12, 8}},
        {{8, 9}, {10, 9}, {13, 9}, {8, 8}},
        {{13, 10}, {7, 9}, {9, 9}, {12, 9}},
        {{9, 10}, {12, 10}, {11, 10}, {10, 10}},
        {{5, 10}, {8, 10}, {7, 10}, {6, 10}},
        {{1, 10}, {4, 10}, {3, 10}, {2, 10}},
    },
    {
        {{0, 6}, {1, 6}, {2, 6}, {3, 6}},
        {{4, 6}, {5, 6}, {6, 6}, {7, 6}},
        {{8, 6}, {9, 6}, {10, 6}, {11, 6}},
        {{12, 6}, {13, 6}, {14, 6}, {15, 6}},
        {{16, 6}, {17, 6}, {18, 6}, {19, 6}},
        {{20, 6}, {21, 6}, {22, 6}, {23, 6}},
        {{24, 6}, {25, 6}, {26, 6}, {27, 6}},
        {{28, 6}, {29, 6}, {30, 6}, {31, 6}},
        {{32, 6}, {33, 6}, {34, 6}, {35, 6}},
        {{36, 6}, {37, 6}, {38, 6}, {39, 6}},
        {{40, 6}, {41, 6}, {42, 6}, {43, 6}},
        {{44, 6}, {45, 6}, {46, 6}, {47, 6}},
        {{48, 6}, {49, 6}, {50, 6}, {51, 6}},
        {{52, 6}, {53, 6}, {54, 6}, {55, 6}},
        {{56, 6}, {57, 6}, {58, 6}, {59, 6}},
        {{60, 6}, {61, 6}, {62, 6}, {63, 6}},
    },
    {
        {{7, 6}, {1, 1}, {0, 0}, {0, 0}},
        {{4, 6}, {6, 6}, {1, 3}, {0, 0}},
        {{3, 6}, {3, 7}, {2, 7}, {5, 6}},
        {{2, 6}, {3, 8}, {2, 8}, {0, 7}},
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
    },
};
/* total_zeros of 4x4 blocks [TotalCoeff - 1][total_zeros] */
const vlc_t total_zeros[15][16] = {
    {{1, 1}, {3, 3}, {2, 3}, {3, 4}, {2, 4}, {3, 5}, {2, 5}, {3, 6}, {2, 6}, {3, 7}, {2, 7}, {3, 8}, {2, 8}, {3, 9}, {2, 9}, {1, 9}},
    {{7, 3}, {6, 3}, {5, 3}, {4, 3}, {3, 3}, {5, 4}, {4, 4}, {3, 4}, {2, 4}, {3, 5}, {2, 5}, {3, 6}, {2, 6}, {1, 6}, {0, 6}},
    {{5, 4}, {7, 3}, {6, 3}, {5, 3}, {4, 4}, {3, 4}, {4, 3}, {3, 3}, {2, 4}, {3, 5}, {2, 5}, {1, 6}, {1, 5}, {0, 6}},
    {{3, 5}, {7, 3}, {5, 4}, {4, 4}, {6, 3}, {5, 3}, {4, 3}, {3, 4}, {3, 3}, {2, 4}, {2, 5}, {1, 5}, {0, 5}},
    {{5, 4}, {4, 4}, {3, 4}, {7, 3}, {6, 3}, {5, 3}, {4, 3}, {3, 3}, {2, 4}, {1, 5}, {1, 4}, {0, 5}},
    {{1, 6}, {1, 5}, {7, 3}, {6, 3}, {5, 3}, {4, 3}, {3, 3}, {2, 3}, {1, 4}, {1, 3}, {0, 6}},
    {{1, 6}, {1, 5}, {5, 3}, {4, 3}, {3, 3}, {3, 2}, {2, 3}, {1, 4}, {1, 3}, {0, 6}},
    {{1, 6}, {1, 4}, {1, 5}, {3, 3}, {3, 2}, {2, 2}, {2, 3}, {1, 3}, {0, 6}},
    {{1, 6}, {0, 6}, {1, 4}, {3, 2}, {2, 2}, {1, 3}, {1, 2}, {1, 5}},
    {{1, 5}, {0, 5}, {1, 3}, {3, 2}, {2, 2}, {1, 2}, {1, 4}},
    {{0, 4}, {1, 4}, {1, 3}, {2, 3}, {1, 1}, {3, 3}},
    {{0, 4}, {1, 4}, {1, 2}, {1, 1}, {1, 3}},
    {{0, 3}, {1, 3}, {1, 1}, {1, 2}},
    {{0, 2}, {1, 2}, {1, 1}},
    {{0, 1}, {1, 1}},
};
/* total_zeros of chroma DC [TotalCoeff - 1][total_zeros] */
const vlc_t total_zeros_2x2_dc[3][4] = {{{1, 1}, {1, 2}, {1, 3}, {0, 3}}, {{1, 1}, {1, 2}, {0, 2}}, {{1, 1}, {0, 1}}};
/* run_before [min(zerosLeft, 7) - 1][run] */
const vlc_t run_before[7][16] = {
    {{1, 1}, {0, 1}},
    {{1, 1}, {1, 2}, {0, 2}},
    {{3, 2}, {2, 2}, {1, 2}, {0, 2}},
    {{3, 2}, {2, 2}, {1, 2}, {1, 3}, {0, 3}},
    {{3, 2}, {2, 2}, {3, 3}, {2, 3}, {1, 3}, {0, 3}},
    {{3, 2}, {0, 3}, {1, 3}, {3, 3}, {2, 3}, {5, 3}, {4, 3}},
    {{7, 3}, {6, 3}, {5, 3}, {4, 3}, {3, 3}, {2, 3}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}, {1, 11}},
};

/* nC table class by nC 0..16. */
const uint8_t nc_class[17] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3};

/* Coefficients of a block by category: a block with fewer codes
 * total_zeros. */
const uint8_t cat_count[5] = {16, 15, 16, 4, 15};

/* Level magnitudes above which the suffix length grows, by suffix length. */
const int suffix_threshold[7] = {0, 3, 6, 12, 24, 48, 65535};

/* coded_block_pattern (chroma << 4 | luma) to codeNum, from the codeNum to
 * cbp tables of intra 4x4/8x8 and of inter macroblocks. */
constexpr uint8_t cbp_of_code[2][48] = {
    {47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46, 16, 3,  5,  10, 12, 19, 21, 26,
     28, 35, 37, 42, 44, 1,  2,  4,  8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41},
    {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13, 14, 6,  9,  31, 35, 37, 42, 44,
     33, 34, 36, 40, 39, 43, 45, 46, 17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41},
};
// Inverse of cbp_of_code, built at compile time so that the writer and ovra_cavlc_size_cbp can
// look up a codeNum directly.
struct cbp_code_table
{
    // First index 0 for intra 4x4/8x8 and 1 for inter, second index chroma << 4 | luma.
    uint8_t code[2][48];
    constexpr cbp_code_table() : code{}
    {
        // Each row of cbp_of_code holds the values 0..47 once, so every slot gets filled. A
        // pattern of 0 sits at index 3 of the intra row and index 0 of the inter row, which gives
        // code[0][0] = 3 and code[1][0] = 0.
        for (int t = 0; t < 2; t++)
            for (int i = 0; i < 48; i++)
                code[t][cbp_of_code[t][i]] = (uint8_t)i;
    }
};
/* [0] intra 4x4/8x8, [1] inter */
constexpr cbp_code_table cbp_code;

/* mb_type offsets of the slice types P, B, I; the intra codes follow. */
const uint8_t mb_type_offset[3] = {5, 23, 0};
/* P sub_mb_type by sub-partition code 0..3 (4x4, 8x4, 4x8, 8x8). */
const uint8_t p_sub_mb_type[4] = {3, 1, 2, 0};
/* B sub_mb_type by sub-partition code 0..12. */
const uint8_t b_sub_mb_type[13] = {10, 4, 5, 1, 11, 6, 7, 2, 12, 8, 9, 3, 0};
/* B mb_type by partition (16x8, 8x16, 16x16) and type - B_L0_L0; the
 * 16x16 partition exists only for L0_L0, L1_L1 and BI_BI. */
const uint8_t b_mb_type[3][9] = {
    {4, 8, 12, 10, 6, 14, 16, 18, 20},
    {5, 9, 13, 11, 7, 15, 17, 19, 21},
    {1, 0, 0, 0, 2, 0, 0, 0, 3},
};

/* ---- bit sinks ----------------------------------------------------------- */

struct cavlc_writer
{
    // Lets the shared templates drop, at compile time, work that belongs to only one sink:
    // statistics and the QP change when writing, the overflow penalty when counting.
    static const bool b_counting = false;
    ovra_bitstream_t *s;
    void put(int n, uint32_t v) { ovra_bs_write(s, n, v); }
    void put(vlc_t v) { ovra_bs_write(s, v.i_size, v.i_bits); }
    void put1(uint32_t b) { ovra_bs_write1(s, b); }
    void ue(uint32_t v) { ovra_bs_write_ue(s, v); }
    void se(int v) { ovra_bs_write_se(s, v); }
    void te(int i_max, uint32_t v) { ovra_bs_write_te(s, i_max, v); }
    // Position in bits. Differences between two calls split the macroblock's size into header and
    // texture statistics.
    int pos() const { return ovra_bs_pos(s); }
};

// Has the same interface as cavlc_writer, so the templates take the same path for both and a count
// matches what would be written. Only lengths matter here; the code values are ignored.
struct cavlc_counter
{
    static const bool b_counting = true;
    // The counter lives in the slice's bit writer, not in this object, so several short-lived
    // counters can add to one total.
    ovra_bitstream_t *s;
    void put(int n, uint32_t) { s->i_bits_encoded += n; }
    void put(vlc_t v) { s->i_bits_encoded += v.i_size; }
    void put1(uint32_t) { s->i_bits_encoded++; }
    void ue(uint32_t v) { s->i_bits_encoded += ovra_bs_size_ue_big(v); }
    void se(int v) { s->i_bits_encoded += ovra_bs_size_se(v); }
    void te(int i_max, uint32_t v) { s->i_bits_encoded += ovra_bs_size_te(i_max, v); }
    // There is no position while counting; code that uses position differences for statistics has
    // to be guarded by b_counting.
    int pos() const { return 0; }
};

/* ---- residual ------------------------------------------------------------- */

/* A level outside -64..63, coded value i_level at suffix length s; returns
 * the next suffix length. */
template <class B>
int cavlc_write_level_escape(ovra_encoder_t *h, B &b, int s, int i_level)
{
    // The sign moves into the lowest bit of the code: positive levels give even codes and negative
    // ones odd codes. A coded value of 70 gives 138 and -70 gives 139.
    const int i_abs = i_level < 0 ? -i_level : i_level;
    int i_code = 2 * i_abs - 2 + (i_level < 0);
    const int i_prefix = i_code >> s;

    // A short prefix: i_prefix zeros, a one and s suffix bits in a single write. A coded value of
    // 70 at s = 4 has code 138, prefix 8 and suffix 10, so 13 bits are written. At s = 0 this
    // branch is not reached, since codes here start at 124.
    if (i_prefix < 15)
        b.put(i_prefix + 1 + s, (1u << s) | (i_code & ((1 << s) - 1)));
    else
    {
        // Remove what the shorter prefixes already cover. At s = 0 another 15 goes, because there
        // prefix 14 carries a 4-bit suffix and covers 16 codes. A coded value of 64 at s = 0 has
        // code 126, which leaves 96 for the 12-bit suffix.
        i_code -= 15 << s;
        if (s == 0)
            i_code -= 15;
        if (i_code >= 4096 && h->sps->i_profile_idc >= 100)
        {
            /* level_prefix 16 and up, each with a wider suffix */
            int p = 15;
            // Each longer prefix p covers 1 << (p - 3) codes, which are subtracted before moving
            // on. A remainder of 5000 loses 4096 and stops at p = 16, giving 16 zeros, a one and
            // 904 in 13 bits.
            while (i_code >= 1 << (p - 3))
            {
                i_code -= 1 << (p - 3);
                p++;
            }
            // The p zeros and the closing one form the prefix; the suffix of p - 3 bits follows.
            b.put(p, 0);
            b.put1(1);
            b.put(p - 3, (uint32_t)i_code);
        }
        else
        {
            if (i_code >= 4096)
            {
                /* Main and Baseline end at level_prefix 15: the writer clips
                 * the level, and a decision must never choose it */
                if constexpr (B::b_counting)
                    b.put(1000000, 0);
                else
                    ovra_log(h, OVRA_LOG_WARNING, "OVERFLOW levelcode=%d is only allowed in High Profile\n", i_code);
                // Clip to the top of the 12-bit suffix but keep the lowest bit, which carries the
                // sign: 5001 becomes 4095 and 5000 becomes 4094.
                i_code = 4094 + (i_code & 1);
            }
            // Prefix 15, which is fifteen zeros and a one, followed by a fixed 12-bit suffix
            // whatever s is.
            b.put(16, 1);
            b.put(12, (uint32_t)i_code);
        }
    }

    // The suffix length never stays 0 after a level. i_abs may be one less than the real level,
    // but it is at least 63 here and so exceeds every threshold except the last; the length thus
    // grows from 0 to 2, otherwise by one, and stops at 6.
    int s_next = s ? s : 1;
    if (i_abs > suffix_threshold[s_next])
        s_next++;
    return s_next;
}

/* residual_block_cavlc of a block with at least one coefficient; returns
 * its coefficient count. */
template <class B>
int cavlc_write_residual(ovra_encoder_t *h, B &b, int i_cat, const int16_t *l, int i_class)
{
    ovra_runlevel_t runlevel;
    // These presets end the trailing-one scan below in blocks with only one or two coefficients,
    // where the slots would otherwise hold no level of this block.
    runlevel.level[1] = 2;
    runlevel.level[2] = 2;
    const int i_total = h->quant.coeff_level_run[i_cat](l, &runlevel);
    // Zeros below the highest non-zero coefficient. With the last one at scan position 5 and three
    // coefficients, 5 + 1 - 3 = 3 zeros remain to be placed by total_zeros and run_before.
    int i_total_zero = runlevel.last + 1 - i_total;

    /* trailing ones among the first three levels (the presets stop the
     * count in shorter blocks) and their signs, first level first */
    int i_trailing = 0;
    uint32_t i_sign = 0;
    for (int i = 0; i < 3; i++)
    {
        const int v = runlevel.level[i];
        if (v != 1 && v != -1)
            break;
        i_trailing++;
        i_sign = i_sign << 1 | (v < 0);
    }

    // i_total indexes from 1, which is why callers handle empty blocks themselves with
    // coeff0_token.
    b.put(coeff_token[i_class][i_total - 1][i_trailing]);
    // One sign bit per trailing one, 1 for negative. Levels 1, -1, 1 give the three bits 010.
    b.put(i_trailing, i_sign);

    // Blocks with many coefficients start with a longer suffix, unless three trailing ones suggest
    // small levels.
    int s = i_total > 10 && i_trailing < 3;
    for (int i = i_trailing; i < i_total; i++)
    {
        const int i_level = runlevel.level[i];
        int i_coded = i_level;
        // With fewer than three trailing ones, the next level cannot be 1 or -1, or it would have
        // been counted among them. Its magnitude is therefore sent one smaller: 2 is coded as 1
        // and -5 as -4.
        if (i == i_trailing && i_trailing < 3)
            i_coded -= i_level > 0 ? 1 : -1;
        // The unsigned compare tests -64..63 in one step. It tests the real level, which indexes
        // the table below; the coded value is never further from zero and so fits as well.
        if ((unsigned)(i_level + 64) < 128)
        {
            const ovra_level_token_t *t = &ovra_level_token[s][i_coded + 64];
            b.put(t->i_code_size, t->i_bits);
            // The next suffix length follows the real level, not the reduced value that was coded.
            s = ovra_level_token[s][i_level + 64].i_next;
        }
        else
            s = cavlc_write_level_escape(h, b, s, i_coded);
    }

    // A full block has no zeros to describe, so total_zeros is left out. The limit depends on the
    // category: 15 coefficients fill an AC block but not a 4x4 one.
    if (i_total < cat_count[i_cat])
    {
        if (i_cat == BLOCK_CHROMA_DC)
            b.put(total_zeros_2x2_dc[i_total - 1][i_total_zero]);
        else
            b.put(total_zeros[i_total - 1][i_total_zero]);
    }
    // The run of the final coefficient is implied by the zeros that remain, so at most i_total - 1
    // runs are sent, and none once the zeros are used up.
    for (int i = 0; i < i_total - 1 && i_total_zero > 0; i++)
    {
        const int run = runlevel.run[i];
        // The table row depends on the zeros still left, and seven or more share the last row.
        // With 9 zeros left and a run of 2, row 6 gives {5, 3}, and 7 zeros remain for the next
        // run.
        b.put(run_before[OVRA_MIN(i_total_zero, 7) - 1][run]);
        i_total_zero -= run;
    }
    return i_total;
}

/* nC of the block at cache position pos from its left and top counts; an
 * unavailable neighbour reads 0x80. */
inline int block_nc(const uint8_t *nnz, int pos)
{
    // Counts are at most 16, so a sum of 0x80 or more means that at least one neighbour is
    // unavailable. Counts 3 and 4 average up to 4; 0x80 and 5 sum to 0x85, and the mask leaves 5;
    // two unavailable neighbours sum to 0x100, which masks to 0.
    const int sum = nnz[pos - 1] + nnz[pos - OVRA_CACHE_STRIDE];
    return sum < 0x80 ? (sum + 1) >> 1 : sum & 0x7f;
}

/* A 4x4-sized block numbered idx (0..23): empty, or coded with its count
 * stored. */
template <class B>
void cavlc_write_block(ovra_encoder_t *h, B &b, int i_cat, int idx, const int16_t *l)
{
    uint8_t *nnz = h->mb.cache.non_zero_count;
    const int pos = OVRA_CACHE_INDEX[idx];
    const int i_class = nc_class[block_nc(nnz, pos)];
    // On entry the value is only a flag. The class has been taken from the neighbours before this
    // entry is replaced by the count, which later blocks to the right and below will read.
    if (!nnz[pos])
        b.put(coeff0_token[i_class]);
    else
        nnz[pos] = (uint8_t)cavlc_write_residual(h, b, i_cat, l, i_class);
}

/* A chroma DC block; its flag sits at cache position 45 or 46. */
template <class B>
void cavlc_write_chroma_dc(ovra_encoder_t *h, B &b, int i_plane)
{
    uint8_t *nnz = h->mb.cache.non_zero_count;
    // Chroma DC does not look at its neighbours: it uses the fixed table class 4.
    const int pos = 45 + i_plane;
    if (!nnz[pos])
        b.put(coeff0_token[4]);
    else
        nnz[pos] = (uint8_t)cavlc_write_residual(h, b, BLOCK_CHROMA_DC, h->residual.chroma_dc[i_plane], 4);
}

/* The luma of 8x8 blocks i_first..i_last whose cbp bit is set: with the
 * 8x8 transform each is first split into four interleaved 4x4 lists. */
template <class B>
void cavlc_write_luma8x8(ovra_encoder_t *h, B &b, int i_first, int i_last)
{
    ovra_mb_t *mb = &h->mb;
    if (mb->b_transform_8x8)
    {
        // Indexed by the absolute 8x8 block number, so all four slots exist even when only one
        // block is requested.
        OVRA_ALIGNED_16(int16_t lists[4][4][16]);
        for (int i8 = i_first; i8 <= i_last; i8++)
            if (mb->i_cbp_luma & (1 << i8))
                h->zigzag.interleave_8x8_cavlc(lists[i8], h->residual.luma8x8[i8],
                                               &mb->cache.non_zero_count[OVRA_CACHE_INDEX[4 * i8]]);
        // cavlc_write_block looks at each 4x4 block's own flag, so those flags have to match the
        // four interleaved lists by now.
        for (int i8 = i_first; i8 <= i_last; i8++)
            if (mb->i_cbp_luma & (1 << i8))
                for (int i4 = 0; i4 < 4; i4++)
                    cavlc_write_block(h, b, BLOCK_LUMA_4x4, 4 * i8 + i4, lists[i8][i4]);
    }
    else
        for (int i8 = i_first; i8 <= i_last; i8++)
            if (mb->i_cbp_luma & (1 << i8))
                for (int i4 = 0; i4 < 4; i4++)
                    cavlc_write_block(h, b, BLOCK_LUMA_4x4, 4 * i8 + i4, h->residual.block4x4[4 * i8 + i4]);
}

// Blocks 16..19 belong to one chroma plane and 20..23 to the other. The + 1 skips the DC
// coefficient, which cavlc_write_chroma_dc codes separately.
template <class B>
void cavlc_write_chroma_ac(ovra_encoder_t *h, B &b)
{
    for (int i = 16; i < 24; i++)
        cavlc_write_block(h, b, BLOCK_CHROMA_AC, i, h->residual.block4x4[i] + 1);
}

/* ---- prediction syntax ----------------------------------------------------- */

template <class B>
void cavlc_write_mvd(ovra_encoder_t *h, B &b, int i_list, int idx, int i_width)
{
    const int pos = OVRA_CACHE_INDEX[idx];
    int16_t mvp[2];
    // The cache has to hold the final vectors at this point, because the difference is taken
    // between the cached vector and its prediction. Width is in units of 4x4 blocks.
    ovra_mb_mv_predict(h, i_list, idx, i_width, mvp);
    b.se(h->mb.cache.mv[i_list][pos][0] - mvp[0]);
    b.se(h->mb.cache.mv[i_list][pos][1] - mvp[1]);
}

/* The mvds of one P 8x8 by its sub-partition. */
template <class B>
void cavlc_write_sub8x8_mvd(ovra_encoder_t *h, B &b, int i8)
{
    const int i4 = 4 * i8;
    switch (h->mb.i_sub_partition[i8])
    {
    case OVRA_SUB_L0_8X8:
        cavlc_write_mvd(h, b, 0, i4, 2);
        break;
    case OVRA_SUB_L0_8X4:
        // Blocks inside an 8x8 are numbered left to right, then down: + 2 is the lower half and +
        // 1 in the 4x8 case below is the right half.
        cavlc_write_mvd(h, b, 0, i4 + 0, 2);
        cavlc_write_mvd(h, b, 0, i4 + 2, 2);
        break;
    case OVRA_SUB_L0_4X8:
        cavlc_write_mvd(h, b, 0, i4 + 0, 1);
        cavlc_write_mvd(h, b, 0, i4 + 1, 1);
        break;
    case OVRA_SUB_L0_4X4:
        for (int k = 0; k < 4; k++)
            cavlc_write_mvd(h, b, 0, i4 + k, 1);
        break;
    default:
        break;
    }
}

inline int ref_of(ovra_encoder_t *h, int i_list, int idx)
{
    return h->mb.cache.ref[i_list][OVRA_CACHE_INDEX[idx]];
}

/* First block and width of the partitions of P_L0 and the B 16x16, 16x8
 * and 8x16 types. */
inline void partition_blocks(int i_partition, int idx[2], int *i_width)
{
    idx[0] = 0;
    // The second 16x8 partition starts at block 8, the lower half, and the second 8x16 one at
    // block 4, the right half. For 16x16 this entry is set but not used, since only one partition
    // is walked.
    idx[1] = i_partition == OVRA_PART_16X8 ? 8 : 4;
    *i_width = i_partition == OVRA_PART_8X16 ? 2 : 4;
}

template <class B>
void cavlc_write_intra_modes(ovra_encoder_t *h, B &b)
{
    ovra_mb_t *mb = &h->mb;
    const int8_t *modes = mb->cache.intra4x4_pred_mode;
    // An 8x8 block has one mode for its four 4x4 positions, so only the first position of each is
    // coded.
    const int di = mb->i_type == OVRA_MB_I_8X8 ? 4 : 1;
    for (int i = 0; i < 16; i += di)
    {
        const int pos = OVRA_CACHE_INDEX[i];
        const int m = OVRA_MIN(pred4x4_code(modes[pos - 1]), pred4x4_code(modes[pos - OVRA_CACHE_STRIDE]));
        // A negative minimum means that a neighbour offers no mode, and the prediction then falls
        // back to DC.
        const int i_pred = m < 0 ? PRED_4x4_DC : m;
        const int i_mode = pred4x4_code(modes[pos]);
        if (i_mode == i_pred)
            b.put1(1);
        else
            b.put(4, (uint32_t)(i_mode - (i_mode > i_pred)));
    }
}

template <class B>
void cavlc_write_qp_delta(ovra_encoder_t *h, B &b)
{
    ovra_mb_t *mb = &h->mb;
    int i_dqp = mb->i_qp - mb->i_last_qp;

    /* An intra 16x16 macroblock without any coded coefficient keeps the
     * previous QP. */
    if (mb->i_type == OVRA_MB_I_16X16 && !(mb->i_cbp_luma | mb->i_cbp_chroma) &&
        !mb->cache.non_zero_count[OVRA_CACHE_INDEX[24]])
    {
        // Only the real write changes the macroblock's QP; a count has to leave the decision state
        // as it found it.
        if (!B::b_counting)
            mb->i_qp = mb->i_last_qp;
        i_dqp = 0;
    }
    // QP differences wrap modulo 52 into -26..25. Going from 50 to 10 gives -40, which is sent as
    // 12, since 50 + 12 - 52 = 10.
    if (i_dqp < -26)
        i_dqp += 52;
    else if (i_dqp > 25)
        i_dqp -= 52;
    b.se(i_dqp);
}

/* Everything after mb_skip_run: mb_field_decoding_flag, mb_type, the
 * prediction syntax, coded_block_pattern, transform_size_8x8_flag, the QP
 * delta and the residual. */
template <class B>
void cavlc_write_mb_body(ovra_encoder_t *h, B &b)
{
    ovra_mb_t *mb = &h->mb;
    const int i_type = mb->i_type;
    const int i_offset = mb_type_offset[h->sh.i_type];
    const int i_pos_start = b.pos();

    // The field flag belongs to a macroblock pair. The top macroblock sends it, and the bottom one
    // does so only if the top one was skipped and so carried none.
    if (h->sh.b_mbaff &&
        (!(mb->i_mb_y & 1) || OVRA_MB_IS_SKIP(mb->mb_types[mb->i_mb_xy - mb->i_mb_stride])))
        b.put1(mb->b_interlaced);

    if (i_type == OVRA_MB_I_PCM)
    {
        if (B::b_counting)
            return;
        ovra_bitstream_t *s = &h->out.bit_writer;
        b.ue(i_offset + 25);
        const int i_pos_header = b.pos();
        h->stats.frame_stats.i_mv_bits += i_pos_header - i_pos_start;
        // PCM samples start on a byte boundary and are copied straight to s->p, so pending bits
        // have to be aligned and flushed first.
        ovra_bs_align_0(s);
        ovra_bs_flush(s);
        for (int y = 0; y < 16; y++)
            memcpy(s->p + 16 * y, mb->p_enc[0] + y * OVRA_MB_ENC_STRIDE, 16);
        for (int p = 1; p < 3; p++)
            for (int y = 0; y < 8; y++)
                memcpy(s->p + 256 + 64 * (p - 1) + 8 * y, mb->p_enc[p] + y * OVRA_MB_ENC_STRIDE, 8);
        // 256 luma bytes and two chroma planes of 64 each. The pointer was moved behind the
        // writer's back, so its state is set up again before any further bits.
        s->p += 384;
        ovra_bs_realign(s);
        h->stats.frame_stats.i_tex_bits += b.pos() - i_pos_header;
        return;
    }

    if (i_type == OVRA_MB_I_4X4 || i_type == OVRA_MB_I_8X8)
    {
        b.ue(i_offset);
        // Intra 4x4 and 8x8 share one mb_type, and this flag tells them apart. It comes before the
        // modes because it decides how many of them follow.
        if (h->pps->b_transform_8x8_mode)
            b.put1(mb->b_transform_8x8);
        cavlc_write_intra_modes(h, b);
        b.ue(pred_chroma_code[mb->i_chroma_pred_mode]);
    }
    else if (i_type == OVRA_MB_I_16X16)
    {
        // Intra 16x16 folds its coded block pattern into mb_type, so none is written later. In a P
        // slice with mode code 2, chroma 1 and coded luma, the value is 5 + 1 + 2 + 4 + 12 = 24.
        b.ue(i_offset + 1 + pred16x16_code[mb->i_i16x16_mode] + 4 * mb->i_cbp_chroma + 12 * (mb->i_cbp_luma != 0));
        b.ue(pred_chroma_code[mb->i_chroma_pred_mode]);
    }
    else if (i_type == OVRA_MB_P_8X8)
    {
        const int i_refs = ref_choices(h, 0);
        // When all four references are 0, mb_type 4 says so and the reference indices are left
        // out.
        const int b_ref0 = !ref_of(h, 0, 0) && !ref_of(h, 0, 4) && !ref_of(h, 0, 8) && !ref_of(h, 0, 12);
        b.ue(b_ref0 ? 4 : 3);
        for (int i = 0; i < 4; i++)
            b.ue(p_sub_mb_type[mb->i_sub_partition[i]]);
        if (!b_ref0)
            for (int i = 0; i < 4; i++)
                b.te(i_refs - 1, ref_of(h, 0, 4 * i));
        for (int i = 0; i < 4; i++)
            cavlc_write_sub8x8_mvd(h, b, i);
    }
    else if (i_type == OVRA_MB_B_8X8)
    {
        b.ue(22);
        for (int i = 0; i < 4; i++)
            b.ue(b_sub_mb_type[mb->i_sub_partition[i]]);
        const int i_refs[2] = {ref_choices(h, 0), ref_choices(h, 1)};
        // The syntax groups by kind, not by block: all references of list 0, then of list 1, then
        // the vectors in the same order. A list with a single choice sends no index.
        for (int l = 0; l < 2; l++)
            if (i_refs[l] > 1)
                for (int i = 0; i < 4; i++)
                    if (l ? sub_uses_list1(mb->i_sub_partition[i]) : sub_uses_list0(mb->i_sub_partition[i]))
                        b.te(i_refs[l] - 1, ref_of(h, l, 4 * i));
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 4; i++)
                if (l ? sub_uses_list1(mb->i_sub_partition[i]) : sub_uses_list0(mb->i_sub_partition[i]))
                    cavlc_write_mvd(h, b, l, 4 * i, 2);
    }
    else if (i_type == OVRA_MB_B_DIRECT)
        b.ue(0);
    else
    {
        /* P_L0 and the B 16x16, 16x8 and 8x16 types */
        int idx[2], i_width;
        partition_blocks(mb->i_partition, idx, &i_width);
        const int i_parts = mb->i_partition == OVRA_PART_16X16 ? 1 : 2;
        if (i_type == OVRA_MB_P_L0)
            b.ue(mb->i_partition == OVRA_PART_16X16 ? 0 : mb->i_partition == OVRA_PART_16X8 ? 1 : 2);
        else
            b.ue(b_mb_type[mb->i_partition - OVRA_PART_16X8][i_type - OVRA_MB_B_L0_L0]);
        // Entry 2 * l + p tells whether partition p predicts from list l.
        const uint8_t *use = part_use[i_type];
        const int i_refs[2] = {ref_choices(h, 0), ref_choices(h, 1)};
        for (int l = 0; l < 2; l++)
            if (i_refs[l] > 1)
                for (int p = 0; p < i_parts; p++)
                    if (use[2 * l + p])
                        b.te(i_refs[l] - 1, ref_of(h, l, idx[p]));
        for (int l = 0; l < 2; l++)
            for (int p = 0; p < i_parts; p++)
                if (use[2 * l + p])
                    cavlc_write_mvd(h, b, l, idx[p], i_width);
    }

    const int i_pos_header = b.pos();
    // Header statistics cover mb_type and the prediction syntax; everything from the coded block
    // pattern on is added to the texture bits at the end.
    if (!B::b_counting)
        h->stats.frame_stats.i_mv_bits += i_pos_header - i_pos_start;

    const int b_intra = OVRA_MB_IS_INTRA(i_type);
    if (i_type != OVRA_MB_I_16X16)
    {
        b.ue(cbp_code.code[!b_intra][mb->i_cbp_chroma << 4 | mb->i_cbp_luma]);
        // Inter macroblocks send the transform flag only after the pattern, because it is needed
        // only when luma is coded. Intra ones sent theirs before the modes.
        if (h->pps->b_transform_8x8_mode && mb->i_cbp_luma && !b_intra && inter_transform_8x8_allowed(mb))
            b.put1(mb->b_transform_8x8);
    }

    // Intra 16x16 sends a QP delta and its luma DC block even when the pattern is 0; other types
    // stop here without coefficients.
    if (mb->i_cbp_luma || mb->i_cbp_chroma || i_type == OVRA_MB_I_16X16)
    {
        cavlc_write_qp_delta(h, b);

        if (i_type == OVRA_MB_I_16X16)
        {
            uint8_t *nnz = mb->cache.non_zero_count;
            // The DC block takes its nC from the neighbours of block 0 but stores its count in its
            // own entry, 24.
            const int i_class = nc_class[block_nc(nnz, OVRA_CACHE_INDEX[0])];
            const int pos_dc = OVRA_CACHE_INDEX[24];
            if (!nnz[pos_dc])
                b.put(coeff0_token[i_class]);
            else
                nnz[pos_dc] = (uint8_t)cavlc_write_residual(h, b, BLOCK_LUMA_DC, h->residual.luma_dc, i_class);
            if (mb->i_cbp_luma)
                for (int i = 0; i < 16; i++)
                    cavlc_write_block(h, b, BLOCK_LUMA_AC, i, h->residual.block4x4[i] + 1);
        }
        else
            cavlc_write_luma8x8(h, b, 0, 3);

        // Pattern 1 means DC only and 2 means DC and AC. Both DC blocks come before any AC block.
        if (mb->i_cbp_chroma)
        {
            cavlc_write_chroma_dc(h, b, 0);
            cavlc_write_chroma_dc(h, b, 1);
            if (mb->i_cbp_chroma == 2)
                cavlc_write_chroma_ac(h, b);
        }
    }

    if (!B::b_counting)
        h->stats.frame_stats.i_tex_bits += b.pos() - i_pos_header;
}

} // namespace

// Writes the macroblock into the slice and updates the frame statistics. It also replaces the
// cached flags with counts.
void ovra_cavlc_write_mb(ovra_encoder_t *h)
{
    cavlc_writer b{&h->out.bit_writer};
    cavlc_write_mb_body(h, b);
}

/* ---- counting forms -------------------------------------------------------- */

void ovra_cavlc_size_mb(ovra_encoder_t *h)
{
    cavlc_counter b{&h->out.bit_writer};
    // Starts from zero, so the result left in i_bits_encoded is the size of this macroblock alone.
    // PCM returns early and leaves out its type and samples.
    h->out.bit_writer.i_bits_encoded = 0;
    cavlc_write_mb_body(h, b);
}

// Returns the bits of the vectors and coefficients of one partition that starts at 8x8 block i8.
// The reference indices, mb_type and coded block pattern are not included; the sub type is counted
// for P 8x8 only.
int ovra_cavlc_size_partition(ovra_encoder_t *h, int i8, int i_pixel)
{
    ovra_mb_t *mb = &h->mb;
    cavlc_counter b{&h->out.bit_writer};
    h->out.bit_writer.i_bits_encoded = 0;
    const int i_type = mb->i_type;

    if (i_type == OVRA_MB_P_8X8)
    {
        cavlc_write_sub8x8_mvd(h, b, i8);
        b.ue(p_sub_mb_type[mb->i_sub_partition[i8]]);
    }
    else if (i_type == OVRA_MB_P_L0)
        cavlc_write_mvd(h, b, 0, 4 * i8, i_pixel == PIXEL_8x16 ? 2 : 4);
    else if (i_type == OVRA_MB_B_8X8)
    {
        const int s = mb->i_sub_partition[i8];
        if (sub_uses_list0(s))
            cavlc_write_mvd(h, b, 0, 4 * i8, 2);
        if (sub_uses_list1(s))
            cavlc_write_mvd(h, b, 1, 4 * i8, 2);
    }
    else if (i_type >= OVRA_MB_B_L0_L0 && i_type <= OVRA_MB_B_BI_BI)
    {
        // A partition that does not start at block 0 is the second one.
        const int p = i8 != 0;
        const int i_width = i_pixel == PIXEL_8x16 ? 2 : 4;
        for (int l = 0; l < 2; l++)
            if (part_use[i_type][2 * l + p])
                cavlc_write_mvd(h, b, l, 4 * i8, i_width);
    }

    // A 16x8 partition covers blocks i8 and i8 + 1, while 8x16 covers i8 and i8 + 2: starting at
    // 1, that is 1 and 3. An 8x8 partition covers just its own block.
    const int i_step = i_pixel == PIXEL_16x8 ? 1 : 2;
    const int i_parts = i_pixel == PIXEL_8x8 ? 1 : 2;
    for (int j = 0, k = i8; j < i_parts; j++, k += i_step)
    {
        cavlc_write_luma8x8(h, b, k, k);
        // Each 8x8 luma block goes with one 4x4 AC block in each chroma plane.
        cavlc_write_block(h, b, BLOCK_CHROMA_AC, 16 + k, h->residual.block4x4[16 + k] + 1);
        cavlc_write_block(h, b, BLOCK_CHROMA_AC, 20 + k, h->residual.block4x4[20 + k] + 1);
    }
    return h->out.bit_writer.i_bits_encoded;
}

// Returns the coefficient count, not the size; the bits are added to i_bits_encoded, which the
// caller has to reset. The block needs at least one coefficient; ovra_cavlc_size_empty gives the
// cost of an empty one.
int ovra_cavlc_size_residual(ovra_encoder_t *h, int i_cat, const int16_t *l, int i_class)
{
    cavlc_counter b{&h->out.bit_writer};
    return cavlc_write_residual(h, b, i_cat, l, i_class);
}

// Adds to the running total and replaces the flags of the coded blocks with counts, so nC values
// asked for afterwards see this choice.
void ovra_cavlc_size_luma8x8(ovra_encoder_t *h, int i_first, int i_last)
{
    cavlc_counter b{&h->out.bit_writer};
    cavlc_write_luma8x8(h, b, i_first, i_last);
}

// Adds both vector components to the running total without resetting it.
void ovra_cavlc_size_mvd(ovra_encoder_t *h, int i_list, int idx, int i_width)
{
    cavlc_counter b{&h->out.bit_writer};
    cavlc_write_mvd(h, b, i_list, idx, i_width);
}

// Gives the class that ovra_cavlc_size_residual and ovra_cavlc_size_empty expect. The left and top
// entries must already hold counts, not just flags.
int ovra_cavlc_nc_class(ovra_encoder_t *h, int idx)
{
    return nc_class[block_nc(h->mb.cache.non_zero_count, OVRA_CACHE_INDEX[idx])];
}

int ovra_cavlc_size_empty(int i_class)
{
    return coeff0_token[i_class].i_size;
}

// Takes the pattern as chroma << 4 | luma and returns its length directly, without touching the
// running total.
int ovra_cavlc_size_cbp(int b_intra, int i_cbp)
{
    return ovra_bs_size_ue(cbp_code.code[!b_intra][i_cbp]);
}

// Adds the chroma mode and the chroma coefficients in the order cavlc_write_mb_body uses, so
// chroma modes can be compared without counting luma again.
void ovra_cavlc_size_chroma_intra(ovra_encoder_t *h)
{
    ovra_mb_t *mb = &h->mb;
    cavlc_counter b{&h->out.bit_writer};
    b.ue(pred_chroma_code[mb->i_chroma_pred_mode]);
    if (mb->i_cbp_chroma)
    {
        cavlc_write_chroma_dc(h, b, 0);
        cavlc_write_chroma_dc(h, b, 1);
        if (mb->i_cbp_chroma == 2)
            cavlc_write_chroma_ac(h, b);
    }
}
