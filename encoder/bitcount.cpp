/* bitcount.cpp: the CABAC rate-distortion tables and the rate-distortion cost of one 8x8 partition. */
#include "common/common.h"
#include "encoder/bitcount.h"
#include "encoder/macroblock.h"
#include "encoder/rdo.h"

#include <mutex>
#include <stddef.h>

uint16_t rd_prefix_cost[15][128];
uint8_t rd_prefix_state[15][128];
uint16_t rd_five_ones_cost[128];
uint8_t rd_five_ones_state[128];

static void rd_tables_fill(void)
{
    for (int n = 0; n < 15; n++)
        for (int s = 0; s < 128; s++)
        {
            int state = s;
            int cost = 0;
            for (int i = 1; i < n; i++)
            {
                cost += ovra_cabac_entropy[state][1];
                state = ovra_cabac_transition[state][1];
            }
            if (n >= 1 && n <= 13)
            {
                cost += ovra_cabac_entropy[state][0];
                state = ovra_cabac_transition[state][0];
            }
            rd_prefix_cost[n][s] = (uint16_t)(cost + 256);
            rd_prefix_state[n][s] = (uint8_t)state;
        }
    for (int s = 0; s < 128; s++)
    {
        int state = s;
        int cost = 0;
        for (int i = 0; i < 5; i++)
        {
            cost += ovra_cabac_entropy[state][1];
            state = ovra_cabac_transition[state][1];
        }
        rd_five_ones_cost[s] = (uint16_t)(cost + 256);
        rd_five_ones_state[s] = (uint8_t)state;
    }
}

void ovra_rd_init_tables(void)
{
    static std::once_flag once;
    std::call_once(once, rd_tables_fill);
}

void ovra_cabac_copy_counter(ovra_encoder_t *h, ovra_cabac_t *dst, const ovra_cabac_t *src)
{
    const size_t offset = offsetof(ovra_cabac_t, f8_bits_encoded);
    const size_t size = offsetof(ovra_cabac_t, state) + OVRA_CABAC_CONTEXTS - offset;
    h->mc.memcpy_aligned((uint8_t *)dst + offset, (const uint8_t *)src + offset, size);
}

/* The 8x8 partition's cost is the partition cost of that size: encode with
 * chroma, distortion with the psy term and the weighted chroma SSD, the
 * partition count times lambda2 in 64 bits. */
uint64_t ovra_rd_cost_8x8(ovra_encoder_t *h, int i_lambda2, int i4)
{
    return ovra_rd_cost_part(h, i_lambda2, i4, PIXEL_8x8);
}
