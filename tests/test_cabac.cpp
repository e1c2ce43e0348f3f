/* The CABAC coder against a bit-serial encoder written the way the standard
 * describes it (RenormE, PutBit, bitsOutstanding, EncodeFlush). */
#include <gtest/gtest.h>

#include <stddef.h>

#include <math.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"

namespace {

/* rangeTabLPS[pStateIdx][qCodIRangeIdx] and transIdxLPS, in the standard's
 * own form. */
const uint8_t std_range_lps[64][4] = {
    { 128, 176, 208, 240 }, { 128, 167, 197, 227 }, { 128, 158, 187, 216 }, { 123, 150, 178, 205 },
    { 116, 142, 169, 195 }, { 111, 135, 160, 185 }, { 105, 128, 152, 175 }, { 100, 122, 144, 166 },
    { 95, 116, 137, 158 },  { 90, 110, 130, 150 },  { 85, 104, 123, 142 },  { 81, 99, 117, 135 },
    { 77, 94, 111, 128 },   { 73, 89, 105, 122 },   { 69, 85, 100, 116 },   { 66, 80, 95, 110 },
    { 62, 76, 90, 104 },    { 59, 72, 86, 99 },     { 56, 69, 81, 94 },     { 53, 65, 77, 89 },
    { 51, 62, 73, 85 },     { 48, 59, 69, 80 },     { 46, 56, 66, 76 },     { 43, 53, 63, 72 },
    { 41, 50, 59, 69 },     { 39, 48, 56, 65 },     { 37, 45, 54, 62 },     { 35, 43, 51, 59 },
    { 33, 41, 48, 56 },     { 32, 39, 46, 53 },     { 30, 37, 43, 50 },     { 29, 35, 41, 48 },
    { 27, 33, 39, 45 },     { 26, 31, 37, 43 },     { 24, 30, 35, 41 },     { 23, 28, 33, 39 },
    { 22, 27, 32, 37 },     { 21, 26, 30, 35 },     { 20, 24, 29, 33 },     { 19, 23, 27, 31 },
    { 18, 22, 26, 30 },     { 17, 21, 25, 28 },     { 16, 20, 23, 27 },     { 15, 19, 22, 25 },
    { 14, 18, 21, 24 },     { 14, 17, 20, 23 },     { 13, 16, 19, 22 },     { 12, 15, 18, 21 },
    { 12, 14, 17, 20 },     { 11, 14, 16, 19 },     { 11, 13, 15, 18 },     { 10, 12, 15, 17 },
    { 10, 12, 14, 16 },     { 9, 11, 13, 15 },      { 9, 11, 12, 14 },      { 8, 10, 12, 14 },
    { 8, 9, 11, 13 },       { 7, 9, 11, 12 },       { 7, 9, 10, 12 },       { 7, 8, 10, 11 },
    { 6, 8, 9, 11 },        { 6, 7, 9, 10 },        { 6, 7, 8, 9 },         { 2, 2, 2, 2 },
};
// Next state after a less probable bin, by pStateIdx. State 0 maps to itself because the coder
// swaps the more probable value there instead; state 63 maps to itself too.
const uint8_t std_trans_lps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
};
// A more probable bin moves the state up by one and saturates at 62: 61 gives 62, 62 gives 62, and
// 63 stays where it is.
int std_trans_mps(int p) { return p < 62 ? p + 1 : p; }

/* The bit-serial encoder of the standard. */
struct SerialEncoder
{
    uint32_t low = 0, range = 510;
    // The first bit put out is dropped: low plus range starts at 510, so that bit can only be a 0.
    // outstanding counts bits whose value still waits on a possible carry.
    int first_bit = 1, outstanding = 0;
    std::string bits;
    int long_carries = 0; /* a 1 resolving at least a byte's worth of outstanding bits */
    struct Ctx { int p, mps; };
    std::vector<Ctx> ctx;

    // Unpacks the coder's one-byte states: 0 to 63 mean a more probable bin of 0 with p = 63 -
    // state, 64 to 127 a more probable bin of 1 with p = state - 64. State 60 gives p 3 and 0,
    // state 67 gives p 3 and 1.
    explicit SerialEncoder(const uint8_t *state)
    {
        for (int i = 0; i < OVRA_CABAC_CONTEXTS; i++)
            ctx.push_back(state[i] <= 63 ? Ctx{ 63 - state[i], 0 } : Ctx{ state[i] - 64, 1 });
    }
    // Writes a bit that is now certain, then the outstanding ones as its complement: with 3
    // outstanding, a 1 becomes 1000 and a 0 becomes 0111.
    void put_bit(int b)
    {
        if (first_bit)
            first_bit = 0;
        else
            bits += b ? '1' : '0';
        // Has to come before the loop below, which empties the counter.
        if (b && outstanding >= 8)
            long_carries++;
        for (; outstanding > 0; outstanding--)
            bits += b ? '0' : '1';
    }
    // Doubles low and range until range is at least 256. A low under 256 settles a 0, one from 512
    // on settles a 1, and one in between can still go either way, so it is only counted.
    void renorm()
    {
        while (range < 256)
        {
            if (low < 256)
                put_bit(0);
            else if (low >= 512)
            {
                low -= 512;
                put_bit(1);
            }
            else
            {
                low -= 256;
                outstanding++;
            }
            range <<= 1;
            low <<= 1;
        }
    }
    // The more probable bin keeps the lower part of the interval and the other takes the upper
    // part, so only the less probable bin moves low.
    void decision(int i, int bin)
    {
        Ctx &c = ctx[i];
        // Bits 6 and 7 of range pick the table column: range 400 gives (400 >> 6) & 3 = 2.
        uint32_t lps = std_range_lps[c.p][(range >> 6) & 3];
        range -= lps;
        if (bin != c.mps)
        {
            low += range;
            range = lps;
            if (c.p == 0)
                c.mps = 1 - c.mps;
            c.p = std_trans_lps[c.p];
        }
        else
            c.p = std_trans_mps(c.p);
        renorm();
    }
    // Doubles low instead of halving range, so range stays as it is and the thresholds are twice
    // those of renorm: 512 and 1024 in place of 256 and 512.
    void bypass(int bin)
    {
        low <<= 1;
        if (bin)
            low += range;
        if (low >= 1024)
        {
            put_bit(1);
            low -= 1024;
        }
        else if (low < 512)
            put_bit(0);
        else
        {
            low -= 512;
            outstanding++;
        }
    }
    // With k 0 and v 5: 5 >= 1 codes a 1 and leaves 4, 4 >= 2 codes a 1 and leaves 2 with k at 2,
    // then the 0 and the two bits 10 complete 11010.
    void ue_bypass(int k, int v)
    {
        /* the UEGk suffix by its definition */
        while (v >= (1 << k))
        {
            bypass(1);
            v -= 1 << k;
            k++;
        }
        bypass(0);
        while (k--)
            bypass((v >> k) & 1);
    }
    // The terminating bin owns a fixed interval of 2 at the top of the range. A 0 only
    // renormalises; a 1 ends the slice and pads it to whole bytes, which bytes() relies on when it
    // divides the bit count by 8.
    void terminate(int bin)
    {
        range -= 2;
        if (bin)
        {
            low += range;
            /* EncodeFlush */
            range = 2;
            // Range 2 needs seven doublings to reach 256, so seven bits of low are settled or
            // counted here before the last two are written by hand.
            renorm();
            put_bit((low >> 9) & 1);
            bits += ((low >> 8) & 1) ? '1' : '0';
            bits += '1'; /* the stop bit */
            while (bits.size() % 8)
                bits += '0'; /* alignment zero bits */
        }
        else
            renorm();
    }
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> out(bits.size() / 8);
        for (size_t i = 0; i < bits.size(); i++)
            if (bits[i] == '1')
                out[i / 8] |= 0x80 >> (i % 8);
        return out;
    }
    // Inverse of the unpacking in the constructor, so that final states can be compared byte for
    // byte.
    uint8_t state_of(int i) const { return ctx[i].mps ? 64 + ctx[i].p : 63 - ctx[i].p; }
};

// make_context allocates with calloc, so the memory has to go back through free and not delete.
struct EncoderDeleter
{
    void operator()(ovra_encoder_t *h) const { free(h); }
};
using EncoderPtr = std::unique_ptr<ovra_encoder_t, EncoderDeleter>;
// A zeroed context in which only the coded-frame counter is set, the one value these tests vary
// for the flush.
EncoderPtr make_context(int i_coded_frame)
{
    EncoderPtr h((ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t)));
    h->i_coded_frame = i_coded_frame;
    return h;
}

enum Op { DECISION, BYPASS, TERMINATE, UE_BYPASS };

/* Codes one random stream with both encoders and compares the bytes and the
 * final states.  Skewed contexts make long runs of 0xFF and carries likely. */
void run_random(uint32_t seed, int n_ops, int i_coded_frame, int *long_carries)
{
    std::mt19937 rng(seed);
    ovra_cabac_t cb;
    memset(&cb, 0, sizeof(cb));
    ovra_cabac_context_init(&cb, rng() % 3, rng() % 52, rng() % 3);
    // Built after the context states are initialised and before any bin is coded, so both encoders
    // start from the same states.
    SerialEncoder ref(cb.state);

    // Eight bytes per operation leave ample room: the longest, an escape with k 0 of a value below
    // 70000, takes 16 + 1 + 16 = 33 bins.
    std::vector<uint8_t> mem(n_ops * 8 + 64, 0x3c);
    uint8_t *start = mem.data() + 17; /* unaligned, with a known byte before */
    ovra_cabac_encode_init(&cb, start, mem.data() + mem.size());

    /* per-context bias of the bins, from near-certain to even */
    std::vector<double> bias(OVRA_CABAC_CONTEXTS);
    for (auto &b : bias)
        b = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    // Mode 0 keeps to eight contexts, so their states travel far; mode 1 spreads the bins over the
    // whole set; mode 2 makes nearly every context bin, and every single bypass bin, a 1.
    int mode = rng() % 3;
    for (int op = 0; op < n_ops; op++)
    {
        int kind = rng() % 100;
        if (kind < 75)
        {
            int c = mode == 0 ? rng() % 8 : rng() % OVRA_CABAC_CONTEXTS;
            int bin = std::bernoulli_distribution(mode == 2 ? 0.999 : bias[c])(rng);
            ovra_cabac_encode_decision(&cb, c, bin);
            ref.decision(c, bin);
        }
        else if (kind < 90)
        {
            int bin = mode == 2 ? 1 : rng() & 1;
            ovra_cabac_encode_bypass(&cb, bin);
            ref.bypass(bin);
        }
        else if (kind < 95)
        {
            ovra_cabac_encode_terminate(&cb);
            ref.terminate(0);
        }
        else
        {
            int k = rng() % 6;
            int v = rng() % 4 == 0 ? (int)(rng() % 70000) : (int)(rng() % 40);
            ovra_cabac_encode_ue_bypass(&cb, k, v);
            ref.ue_bypass(k, v);
        }
        // Each operation must leave the range renormalised, because the next decision takes its
        // table column from it.
        ASSERT_GE(cb.i_range, 256);
        ASSERT_LE(cb.i_range, 510);
    }
    EncoderPtr h = make_context(i_coded_frame);
    // The flush codes the terminating bin itself, so the reference needs terminate(1) to arrive at
    // the same bytes.
    ovra_cabac_encode_flush(h.get(), &cb);
    ref.terminate(1);

    std::vector<uint8_t> expect = ref.bytes();
    ASSERT_EQ((size_t)(cb.p - start), expect.size()) << "seed " << seed;
    ASSERT_EQ(memcmp(start, expect.data(), expect.size()), 0) << "seed " << seed;
    // A carry adds one to a byte already written, so a coder that carried past the start of the
    // slice would change start[-1].
    EXPECT_EQ(start[-1], 0x3c);
    EXPECT_EQ(start[expect.size()], 0x3c);
    EXPECT_EQ(cb.i_bytes_outstanding, 0);
    for (int i = 0; i < OVRA_CABAC_CONTEXTS; i++)
        ASSERT_EQ(cb.state[i], ref.state_of(i)) << i;
    *long_carries += ref.long_carries;
}

TEST(Cabac, RandomStreamsMatchSerialEncoder)
{
    int long_carries = 0;
    // The streams grow from 3200 to 15000 operations while the coded-frame counter runs from -1 to
    // 58.
    for (uint32_t seed = 1; seed <= 60; seed++)
        run_random(seed, 3000 + 200 * seed, (int)seed - 2, &long_carries);
    /* the streams did carry through runs of 0xFF bytes */
    EXPECT_GT(long_carries, 0);
}

/* Every flush length and counter value: the slice ends on a byte boundary
 * with zero alignment bits, whatever the coded-frame counter holds. */
TEST(Cabac, FlushEndsSliceWithZeroAlignment)
{
    for (int counter : { -1, 0, 1, 5, 31, 32, 1000, 0x7fffffff })
        for (int n = 0; n < 40; n++)
        {
            ovra_cabac_t cb;
            memset(&cb, 0, sizeof(cb));
            ovra_cabac_context_init(&cb, 2, 26, 0);
            SerialEncoder ref(cb.state);
            uint8_t buf[128];
            memset(buf, 0xaa, sizeof(buf));
            ovra_cabac_encode_init(&cb, buf + 1, buf + sizeof(buf));
            for (int i = 0; i < n; i++)
            {
                // (i * 7) % 3 is the same as i % 3, so every third bin is a 1, spread over
                // contexts 3 to 10.
                ovra_cabac_encode_decision(&cb, 3 + i % 8, (i * 7) % 3 == 0);
                ref.decision(3 + i % 8, (i * 7) % 3 == 0);
            }
            EncoderPtr h = make_context(counter);
            ovra_cabac_encode_flush(h.get(), &cb);
            ref.terminate(1);
            std::vector<uint8_t> expect = ref.bytes();
            ASSERT_EQ((size_t)(cb.p - (buf + 1)), expect.size());
            ASSERT_EQ(memcmp(buf + 1, expect.data(), expect.size()), 0) << counter << " " << n;
            EXPECT_EQ(buf[0], 0xaa);
        }
}

/* A run of 0xFF bytes followed by a carry becomes 0x00 bytes and the byte
 * before the run goes up by one.  Bypass bins chosen from the serial
 * encoder's low keep every bit outstanding for a while, then one bin carries. */
TEST(Cabac, CarryThroughRunOfFF)
{
    for (int run = 1; run < 12; run++)
    {
        ovra_cabac_t cb;
        memset(&cb, 0, sizeof(cb));
        // State 63 is p 0 in every context. Only bypass bins and the flush follow, so these states
        // do not move.
        memset(cb.state, 63, sizeof(cb.state));
        SerialEncoder ref(cb.state);
        uint8_t buf[512];
        memset(buf, 0, sizeof(buf));
        ovra_cabac_encode_init(&cb, buf + 1, buf + sizeof(buf));
        // These bins settle the first bits, so the run does not begin at the very start of the
        // slice. They leave low at 342 with 4 bits outstanding.
        for (int i = 0; i < 12; i++)
        {
            ovra_cabac_encode_bypass(&cb, i & 1);
            ref.bypass(i & 1);
        }
        while (ref.outstanding < 8 * run + 4)
        {
            // Picks the bin that puts the doubled low into 512 to 1023, which adds an outstanding
            // bit: from 342 a 0 gives 684 and leaves 172, from 172 a 1 gives 344 + 510 = 854 and
            // leaves 342 again.
            int b = ref.low < 256;
            ovra_cabac_encode_bypass(&cb, b);
            ref.bypass(b);
        }
        while (!ref.long_carries)
        {
            // The loop above stops at an even count, where low is 342. The first bin here is
            // therefore a 1, and 684 + 510 = 1194 carries through all the outstanding bits.
            int b = ref.low >= 257;
            ovra_cabac_encode_bypass(&cb, b);
            ref.bypass(b);
        }
        EncoderPtr h = make_context(0);
        ovra_cabac_encode_flush(h.get(), &cb);
        ref.terminate(1);
        std::vector<uint8_t> expect = ref.bytes();
        ASSERT_EQ((size_t)(cb.p - (buf + 1)), expect.size());
        ASSERT_EQ(memcmp(buf + 1, expect.data(), expect.size()), 0) << run;
        /* the carried run is a run of zero bytes after a non-0xFF byte */
        int zeros = 0, best = 0;
        for (uint8_t byte : expect)
        {
            zeros = byte == 0 ? zeros + 1 : 0;
            best = std::max(best, zeros);
        }
        EXPECT_GE(best, run) << run;
        EXPECT_EQ(buf[0], 0);
    }
}

/* The UEGk suffix: the bins of the examples and their counts. */
TEST(Cabac, UeBypassBins)
{
    struct { int k, v; std::string bins; } cases[] = {
        { 0, 0, "0" }, { 3, 8, "100000" }, { 0, 5, "11010" }, { 0, 1, "100" }, { 3, 0, "0000" },
        { 3, 7, "0111" }, { 1, 2, "1000" }, { 0, 13, "1110110" },
    };
    for (auto &c : cases)
    {
        /* coding the bins one by one must give the same bytes */
        ovra_cabac_t a, b;
        memset(&a, 0, sizeof(a));
        memset(&b, 0, sizeof(b));
        uint8_t ba[64], bb[64];
        ovra_cabac_encode_init(&a, ba, ba + 64);
        ovra_cabac_encode_init(&b, bb, bb + 64);
        // One bin ahead of the suffix, the same for both coders, so the suffix does not meet a
        // fresh engine.
        ovra_cabac_encode_bypass(&a, 1);
        ovra_cabac_encode_bypass(&b, 1);
        ovra_cabac_encode_ue_bypass(&a, c.k, c.v);
        for (char ch : c.bins)
            ovra_cabac_encode_bypass(&b, ch == '1');
        // Comparing the registers before the flush also covers bins that have not yet reached a
        // byte.
        EXPECT_EQ(a.i_low, b.i_low) << c.k << " " << c.v;
        EXPECT_EQ(a.i_queue, b.i_queue) << c.k << " " << c.v;
        EncoderPtr h = make_context(0);
        ovra_cabac_encode_flush(h.get(), &a);
        ovra_cabac_encode_flush(h.get(), &b);
        ASSERT_EQ(a.p - ba, b.p - bb);
        EXPECT_EQ(memcmp(ba, bb, a.p - ba), 0);
    }
}

TEST(Cabac, EngineStartAndTables)
{
    // cb is not cleared first, so the values checked below have to come from the init call alone.
    ovra_cabac_t cb;
    uint8_t buf[8];
    ovra_cabac_encode_init(&cb, buf + 2, buf + 8);
    EXPECT_EQ(cb.i_low, 0);
    EXPECT_EQ(cb.i_range, 510);
    EXPECT_EQ(cb.i_queue, -1);
    EXPECT_EQ(cb.i_bytes_outstanding, 0);
    EXPECT_EQ(cb.p_start, buf + 2);
    EXPECT_EQ(cb.p, buf + 2);
    EXPECT_EQ(cb.p_end, buf + 8);

    for (int s = 0; s < 128; s++)
    {
        // States s and 127 - s share the same p with opposite more probable bins, such as 60 and
        // 67 with p 3, which is why their ranges must be equal.
        int p = s <= 63 ? 63 - s : s - 64;
        for (int q = 0; q < 4; q++)
        {
            EXPECT_EQ(ovra_cabac_range_lps[s][q], std_range_lps[p][q]) << s;
            EXPECT_EQ(ovra_cabac_range_lps[s][q], ovra_cabac_range_lps[127 - s][q]) << s;
        }
        int mps = s >> 6;
        int next_mps = s <= 63 ? 63 - std_trans_mps(p) : 64 + std_trans_mps(p);
        // A less probable bin at p 0 changes sides, 63 to 64 and 64 to 63; elsewhere the side
        // stays and p follows std_trans_lps.
        int next_lps = p == 0 ? (mps ? 63 : 64) : (mps ? 64 + std_trans_lps[p] : 63 - std_trans_lps[p]);
        EXPECT_EQ(ovra_cabac_transition[s][mps], next_mps) << s;
        EXPECT_EQ(ovra_cabac_transition[s][!mps], next_lps) << s;
    }
    EXPECT_EQ(ovra_cabac_transition[63][1], 64);
    EXPECT_EQ(ovra_cabac_transition[64][0], 63);
    for (int i = 0; i < 64; i++)
    {
        // One entry serves eight neighbouring ranges, so it must suit both r and r + 7. Entry 5
        // covers 40 to 47, where a shift of 3 gives 320 to 376.
        int r = 8 * i, shift = ovra_cabac_renorm_shift[i];
        if (i > 0)
        {
            EXPECT_GE(r << shift, 256) << i;
            EXPECT_LT((r + 7) << shift, 1024) << i;
            EXPECT_TRUE(shift == 0 || (((r + 7) << (shift - 1)) < 256)) << i;
        }
    }
    // Entry 0 covers ranges below 8. The smallest less probable ranges for p up to 62 are 6 and 7,
    // and a shift of 6 takes them to 384 and 448.
    EXPECT_EQ(ovra_cabac_renorm_shift[0], 6);
}

/* The counting forms copy the counter and the states as one aligned block. */
TEST(Cabac, CountingBlockLayout)
{
    EXPECT_EQ(offsetof(ovra_cabac_t, f8_bits_encoded) % 16, 0u);
    EXPECT_EQ(offsetof(ovra_cabac_t, state), offsetof(ovra_cabac_t, f8_bits_encoded) + 4);
    // 464 bytes are 29 blocks of 16: the 4-byte counter and 460 states.
    EXPECT_EQ(offsetof(ovra_cabac_t, state) + OVRA_CABAC_CONTEXTS - offsetof(ovra_cabac_t, f8_bits_encoded), 464u);
    EXPECT_EQ(alignof(ovra_cabac_t), 16u);
}

/* State = clip(((m * qp) >> 4) + n, 1, 126) for every table, QP and index,
 * with the arithmetic shift of negative products. */
TEST(CabacContext, InitFormulaAndTableShape)
{
    ovra_cabac_t cb;
    for (int type = 0; type < 3; type++)
        for (int idc = 0; idc < 3; idc++)
            for (int qp = 0; qp <= 51; qp++)
            {
                memset(cb.state, 0, sizeof(cb.state));
                ovra_cabac_context_init(&cb, type, qp, idc);
                const int8_t (*tab)[2] = type == 2 ? ovra_cabac_context_init_I : ovra_cabac_context_init_PB[idc];
                for (int i = 0; i < OVRA_CABAC_CONTEXTS; i++)
                {
                    // floor rounds as an arithmetic shift does: -28 * 26 = -728 is -45.5
                    // sixteenths and becomes -46, where a plain integer division would give -45.
                    int v = (int)floor(tab[i][0] * qp / 16.0) + tab[i][1];
                    v = v < 1 ? 1 : v > 126 ? 126 : v;
                    ASSERT_EQ(cb.state[i], v) << type << " " << idc << " " << qp << " " << i;
                }
            }
    /* m = -28, n = 127 at QP 26: -46 + 127 */
    ovra_cabac_context_init(&cb, 2, 26, 0);
    EXPECT_EQ(ovra_cabac_context_init_I[6][0], -28);
    EXPECT_EQ(ovra_cabac_context_init_I[6][1], 127);
    EXPECT_EQ(cb.state[6], 81);

    for (int i = 0; i < OVRA_CABAC_CONTEXTS; i++)
    {
        // Contexts 11 to 59 belong to syntax that occurs only in P and B slices, and 276 serves
        // the terminating bin, which has no adaptive state.
        bool i_unused = (i >= 11 && i <= 59) || i == 276;
        bool i_zero = !ovra_cabac_context_init_I[i][0] && !ovra_cabac_context_init_I[i][1];
        EXPECT_EQ(i_zero, i_unused) << i;
        for (int idc = 0; idc < 3; idc++)
        {
            const int8_t *pb = ovra_cabac_context_init_PB[idc][i];
            /* the mb_type contexts of I and SI slices and the QP-delta and
             * intra-mode contexts do not depend on the slice kind or idc */
            if (i <= 10 || (i >= 60 && i <= 69))
            {
                EXPECT_EQ(pb[0], ovra_cabac_context_init_I[i][0]) << idc << " " << i;
                EXPECT_EQ(pb[1], ovra_cabac_context_init_I[i][1]) << idc << " " << i;
            }
            if (i == 276)
            {
                EXPECT_TRUE(!pb[0] && !pb[1]);
            }
        }
    }
}

}
