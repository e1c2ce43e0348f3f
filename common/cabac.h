/*
 * cabac.h: the binary arithmetic coder of CABAC with its 460 context states.
 *
 * The coder works byte by byte: i_low gathers the bits of the interval's low
 * end until a whole byte is ready, bytes of 0xFF are held back as outstanding
 * until it is known whether a carry reaches them, and a carry is added to the
 * byte written before them.  The output is that of the bit-serial encoder of
 * the standard (RenormE, PutBit with bitsOutstanding, EncodeFlush).
 *
 * A context state s (0..127; 1..126 after initialisation) is the standard's
 * preCtxState: the most probable symbol is s >> 6 and pStateIdx is 63 - s
 * for s <= 63, s - 64 for s >= 64.
 */
#ifndef OVRA_COMMON_CABAC_H
#define OVRA_COMMON_CABAC_H

#include <stdint.h>

#include "ovra.h"
#include "common/osdep.h"

#define OVRA_CABAC_CONTEXTS 460

typedef struct ovra_cabac_t
{
    int i_low;                  /* i_queue + 10 pending bits, at most one carry above */
    int i_range;                /* 256..510 between operations */
    int i_queue;                /* pending bits beyond the 10 of the range; -1 after init */
    int i_bytes_outstanding;    /* 0xFF bytes produced but not written yet */

    uint8_t *p_start;
    uint8_t *p;
    uint8_t *p_end;             /* for the callers; the coder never checks it */

    /* From here on the record is what the bit-counting forms copy: the
     * counter (1/256 bit) and the states, 464 contiguous bytes starting on
     * a 16-byte boundary. */
    OVRA_ALIGNED_16(int f8_bits_encoded);
    uint8_t state[OVRA_CABAC_CONTEXTS];
} ovra_cabac_t;

#ifdef __cplusplus
extern "C" {
#endif

/* rangeTabLPS by state and (i_range >> 6) - 4; rows s and 127 - s agree. */
extern const uint8_t ovra_cabac_range_lps[128][4];
/* The state after coding bin b in state s (with the switch of the most
 * probable symbol at pStateIdx 0). */
extern const uint8_t ovra_cabac_transition[128][2];
/* Entry i: the left shift that brings a range of 8i..8i+7 to 256 or more. */
extern const uint8_t ovra_cabac_renorm_shift[64];
/* (m, n) initialisation values: I slices, and P/B slices by cabac_init_idc.
 * Indices a slice kind does not use hold (0, 0). */
extern const int8_t ovra_cabac_context_init_I[OVRA_CABAC_CONTEXTS][2];
extern const int8_t ovra_cabac_context_init_PB[3][OVRA_CABAC_CONTEXTS][2];
/* Cost in 1/256 bit of coding bin b in state s: -log2 of the bin's
 * probability, rounded. */
extern const uint16_t ovra_cabac_entropy[128][2];

/* Slice type 2 is I; anything else takes the P/B table of i_cabac_init_idc. */
void ovra_cabac_context_init(ovra_cabac_t *cb, int i_slice_type, int i_qp, int i_cabac_init_idc);
/* Starts the coder at p_data.  The byte before p_data must be addressable
 * when a carry can reach it: never for the first byte of a slice. */
void ovra_cabac_encode_init(ovra_cabac_t *cb, uint8_t *p_data, uint8_t *p_end);
void ovra_cabac_encode_decision(ovra_cabac_t *cb, int i_ctx, int b);
void ovra_cabac_encode_bypass(ovra_cabac_t *cb, int b);
/* The k-th order Exp-Golomb suffix of val (UEGk), as bypass bins. */
void ovra_cabac_encode_ue_bypass(ovra_cabac_t *cb, int i_exp_bits, int val);
/* The terminating bin with value 0. */
void ovra_cabac_encode_terminate(ovra_cabac_t *cb);
/* The terminating bin with value 1, the stop bit and the alignment zeros;
 * afterwards every byte is written and p is the end of the data. */
void ovra_cabac_encode_flush(ovra_encoder_t *h, ovra_cabac_t *cb);

#ifdef __cplusplus
}
#endif

/* The coding operations, inline for the syntax writers that code many bins
 * in a row; the functions above are these same operations out of line. */
static inline void ovra_cabac_put_byte_inline(ovra_cabac_t *cb)
{
    if (cb->i_queue >= 8)
    {
        int out = cb->i_low >> (cb->i_queue + 2);
        cb->i_low &= (4 << cb->i_queue) - 1;
        cb->i_queue -= 8;

        if ((out & 0xff) == 0xff)
            cb->i_bytes_outstanding++;
        else
        {
            int carry = out >> 8;
            int bytes_outstanding = cb->i_bytes_outstanding;
            /* The carry goes into the byte before the outstanding run; for
             * the first byte of the data it is always 0 and the byte before
             * the data is left alone. */
            if (carry)
                cb->p[-1]++;
            while (bytes_outstanding > 0)
            {
                *(cb->p++) = (uint8_t)(carry - 1);
                bytes_outstanding--;
            }
            *(cb->p++) = (uint8_t)out;
            cb->i_bytes_outstanding = 0;
        }
    }
}

static inline void ovra_cabac_renorm_inline(ovra_cabac_t *cb)
{
    int shift = ovra_cabac_renorm_shift[cb->i_range >> 3];
    cb->i_range <<= shift;
    cb->i_low <<= shift;
    cb->i_queue += shift;
    ovra_cabac_put_byte_inline(cb);
}

static inline void ovra_cabac_encode_decision_inline(ovra_cabac_t *cb, int i_ctx, int b)
{
    int i_state = cb->state[i_ctx];
    int i_range_lps = ovra_cabac_range_lps[i_state][(cb->i_range >> 6) - 4];
    cb->i_range -= i_range_lps;
    if (b != (i_state >> 6))
    {
        cb->i_low += cb->i_range;
        cb->i_range = i_range_lps;
    }
    cb->state[i_ctx] = ovra_cabac_transition[i_state][b];
    ovra_cabac_renorm_inline(cb);
}

static inline void ovra_cabac_encode_bypass_inline(ovra_cabac_t *cb, int b)
{
    cb->i_low <<= 1;
    cb->i_low += -b & cb->i_range;
    cb->i_queue += 1;
    ovra_cabac_put_byte_inline(cb);
}

static inline void ovra_cabac_encode_ue_bypass_inline(ovra_cabac_t *cb, int i_exp_bits, int val)
{
    /* With w = val + 2^k and K = floor(log2 w): K - k ones, a zero, then the
     * low K bits of w; N = 2K - k + 1 bins in all. */
    uint64_t w = (uint64_t)val + ((uint64_t)1 << i_exp_bits);
    int k = 63 - __builtin_clzll(w);
    uint64_t x = ((((uint64_t)1 << (k - i_exp_bits)) - 1) << (k + 1)) | (w - ((uint64_t)1 << k));
    int i_bins = 2 * k - i_exp_bits + 1;
    int i_chunk = (i_bins - 1) % 8 + 1;
    do
    {
        i_bins -= i_chunk;
        cb->i_low <<= i_chunk;
        cb->i_low += (int)((x >> i_bins) & ((1u << i_chunk) - 1)) * cb->i_range;
        cb->i_queue += i_chunk;
        ovra_cabac_put_byte_inline(cb);
        i_chunk = 8;
    } while (i_bins > 0);
}

static inline void ovra_cabac_encode_terminate_inline(ovra_cabac_t *cb)
{
    cb->i_range -= 2;
    ovra_cabac_renorm_inline(cb);
}

#endif
