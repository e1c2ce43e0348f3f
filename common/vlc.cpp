/* vlc.cpp: the CAVLC level-code table. */
#include "common/common.h"

#include <mutex>

// Tabulates the code bits, code length and next suffix length for levels -64 to 63 at suffix
// lengths 0 to 6. ovra_cavlc_level_table_init must have returned before the table is read; later
// calls leave it unchanged.
ovra_level_token_t ovra_level_token[7][128];

static void level_table_fill(void)
{
    for (int i_suffix = 0; i_suffix < 7; i_suffix++)
        for (int16_t level = -64; level < 64; level++)
        {
            ovra_level_token_t *vlc = &ovra_level_token[i_suffix][level + 64];
            int mask = level >> 15; /* -1 for negative levels */
            int abs_level = (level ^ mask) - mask;
            // Interleaves the signs: levels 1, -1, 2, -2 become codes 0, 1, 2, 3.
            int i_level_code = 2 * abs_level - 2 - mask;
            int suffix_mask = (1 << i_suffix) - 1;

            if ((i_level_code >> i_suffix) < 14)
            {
                // Leading zeros, a 1, then the suffix. Level 3 at suffix length 1 has code 4: size
                // 4, bits 2, written 0010.
                vlc->i_code_size = (uint8_t)(i_suffix + 1 + (i_level_code >> i_suffix));
                vlc->i_bits = (uint16_t)((1 << i_suffix) + (i_level_code & suffix_mask));
            }
            else if (i_suffix == 0 && i_level_code < 30)
            {
                /* level_prefix 14 with a 4-bit suffix */
                vlc->i_code_size = 19;
                vlc->i_bits = (uint16_t)(16 + (i_level_code - 14));
            }
            else if (i_suffix > 0 && (i_level_code >> i_suffix) == 14)
            {
                vlc->i_code_size = (uint8_t)(15 + i_suffix);
                vlc->i_bits = (uint16_t)((1 << i_suffix) + (i_level_code & suffix_mask));
            }
            else
            {
                /* level_prefix 15 with a 12-bit suffix */
                i_level_code -= 15 << i_suffix;
                // At suffix length 0, prefix 14 already covers codes 14 to 29, so level 16 (code
                // 30) starts the escape at 0.
                if (i_suffix == 0)
                    i_level_code -= 15;
                vlc->i_code_size = 28;
                vlc->i_bits = (uint16_t)(4096 + i_level_code);
            }

            if (i_suffix == 0)
                vlc->i_next = abs_level > 3 ? 2 : 1;
            else
                vlc->i_next = (uint8_t)(i_suffix + (abs_level > (3 << (i_suffix - 1)) && i_suffix < 6));
        }
}

void ovra_cavlc_level_table_init(void)
{
    static std::once_flag once;
    // Threads that arrive during the fill wait here until it is complete.
    std::call_once(once, level_table_fill);
}
