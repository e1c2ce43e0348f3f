/*
 * NAL packing: start codes and length prefixes, header bytes, emulation
 * prevention, and the growth of the unit array and of the packed buffer.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/common.h"
#include "encoder/encoder.h"
#include "test_encoder_bitreader.h"

namespace {

// Encodes one payload on its own, without an encoder context, and returns exactly the bytes
// written. Escaping adds at most one byte for every two of payload, and the prefix and header take
// at most five, so twice the payload plus 8 leaves room: { 0, 0, 1 } gets 14 bytes and uses 8 or
// 9.
std::vector<uint8_t> pack(const std::vector<uint8_t> &payload, int b_annexb, int b_long, int type = 1, int ref = 2)
{
    std::vector<uint8_t> src = payload;
    ovra_nal_t nal = { ref, type, (int)src.size(), src.data() };
    std::vector<uint8_t> dst(src.size() * 2 + 8);
    int n = ovra_nal_encode(dst.data(), &nal, b_annexb, b_long);
    dst.resize(n);
    return dst;
}

TEST(NalEncode, EscapesStartCodeEmulation)
{
    struct Case
    {
        std::vector<uint8_t> in, out;
    };
    // A byte of 0 to 3 after two zeros gets a 3 put before it, and the count of zeros then
    // restarts with that byte. So in the second case the third zero is escaped, counts as the
    // first of a new pair, and the 1 is escaped again. A 4 passes unchanged, and zeros at the very
    // end stay bare because nothing follows them.
    const Case cases[] = {
        { { 0, 0, 0, 1 }, { 0, 0, 3, 0, 1 } },
        { { 0, 0, 0, 0, 1 }, { 0, 0, 3, 0, 0, 3, 1 } },
        { { 0, 0, 4 }, { 0, 0, 4 } },
        { { 0, 0, 3 }, { 0, 0, 3, 3 } },
        { { 0, 0, 2, 0, 0, 1 }, { 0, 0, 3, 2, 0, 0, 3, 1 } },
        { { 0x12, 0, 0 }, { 0x12, 0, 0 } },
        { { 0, 0 }, { 0, 0 } },
        { {}, {} },
    };
    for (const Case &c : cases)
    {
        std::vector<uint8_t> got = pack(c.in, 1, 1, 5, 3);
        // Long start code, then the header byte: reference priority 3 above the five type bits,
        // here 0x65.
        std::vector<uint8_t> want = { 0, 0, 0, 1, (3 << 5) | 5 };
        want.insert(want.end(), c.out.begin(), c.out.end());
        EXPECT_EQ(got, want) << "payload of " << c.in.size() << " bytes";
    }
}

TEST(NalEncode, EscapedPayloadRoundTripsAndNeverEmulatesAStartCode)
{
    std::mt19937 rng(7);
    for (int iter = 0; iter < 200; iter++)
    {
        /* mostly zeros and small values, the bytes that need escaping */
        std::vector<uint8_t> in(rng() % 64 + 1);
        // Two bytes in three are forced to zero and the rest range over 0 to 4, so runs of zeros
        // meet values on both sides of the escape limit.
        for (uint8_t &b : in)
            b = rng() % 3 ? 0 : (uint8_t)(rng() % 5);
        in.back() |= 0x80;  /* payloads end in their trailing bits */
        std::vector<uint8_t> got = pack(in, 1, 0);
        // Three bytes of start code and one of header; the unsigned subtraction of 4 below relies
        // on this.
        ASSERT_GE(got.size(), 4u);
        // The scan begins after the unit's own start code. Two zeros followed by 0, 1 or 2 are
        // forbidden, while 0 0 3 is allowed because that is the escape itself.
        for (size_t i = 4; i + 2 < got.size(); i++)
            ASSERT_FALSE(!got[i] && !got[i + 1] && got[i + 2] <= 3 && got[i + 2] != 3)
                << "start code emulated at " << i;
        EXPECT_EQ(unescape(got.data() + 4, got.size() - 4), in);
    }
}

TEST(NalEncode, StartCodeAndLengthPrefix)
{
    std::vector<uint8_t> payload = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
    std::vector<uint8_t> shortsc = pack(payload, 1, 0, 12, 0);
    ASSERT_EQ(shortsc.size(), 3u + 1 + 10);
    EXPECT_EQ(shortsc[2], 1);
    EXPECT_EQ(shortsc[3], 12);

    // Without Annex B the prefix is a four-byte big-endian length that does not count itself: 15
    // bytes in all, 11 of them announced.
    std::vector<uint8_t> prefixed = pack(payload, 0, 1, 7, 3);
    ASSERT_EQ(prefixed.size(), 15u);
    EXPECT_EQ(prefixed[0], 0);
    EXPECT_EQ(prefixed[1], 0);
    EXPECT_EQ(prefixed[2], 0);
    EXPECT_EQ(prefixed[3], 11);   /* header byte plus 10 */
    EXPECT_EQ(prefixed[4], (3 << 5) | 7);

    /* the length counts the escaped bytes */
    std::vector<uint8_t> escaped = pack({ 0, 0, 1 }, 0, 0, 1, 0);
    // The payload becomes 0 0 3 1, four bytes, plus the header.
    EXPECT_EQ(escaped[3], 5);
}

/* A context with only what packing uses. */
struct PackContext
{
    ovra_encoder_t *h;
    std::vector<std::vector<uint8_t>> payloads;

    explicit PackContext(int i_capacity, int i_nal_buffer, int b_annexb = 1)
    {
        // Zeroed memory stands for every field not set here. The destructor reads the buffers back
        // through h, so it frees the current ones even after a test has made them grow.
        h = (ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t));
        h->param.b_annexb = b_annexb;
        h->out.i_nal_capacity = i_capacity;
        h->out.nal_units = (ovra_nal_t *)ovra_malloc(i_capacity * (int)sizeof(ovra_nal_t));
        h->out.i_bitstream_size = 1 << 16;
        h->out.bitstream = (uint8_t *)ovra_malloc(h->out.i_bitstream_size);
        ovra_bs_init(&h->out.bit_writer, h->out.bitstream, h->out.i_bitstream_size);
        h->nal_buffer_size = i_nal_buffer;
        h->nal_buffer = (uint8_t *)ovra_malloc(i_nal_buffer);
    }
    ~PackContext()
    {
        ovra_free(h->out.nal_units);
        ovra_free(h->out.bitstream);
        ovra_free(h->nal_buffer);
        free(h);
    }
    /* writes one unit through the bit writer, as the encoder does */
    int add(int type, const std::vector<uint8_t> &bytes)
    {
        // The order matters: the unit is opened first, and the flush puts out bits still held in
        // the writer before nal_end closes the unit and its size is taken. payloads keeps the same
        // index as nal_units.
        ovra_encoder_nal_start(h, type, type == 5 || type == 7 || type == 8 ? 3 : 0);
        ovra_bs_realign(&h->out.bit_writer);
        for (uint8_t b : bytes)
            ovra_bs_write(&h->out.bit_writer, 8, b);
        ovra_bs_flush(&h->out.bit_writer);
        payloads.push_back(bytes);
        return ovra_encoder_nal_end(h);
    }
};

TEST(NalPacking, LongStartCodesForTheFirstUnitAndParameterSets)
{
    PackContext c(8, 4096);
    const int types[] = { 9, 7, 8, 6, 5, 1, 12 };
    // No payload here has a zero byte, so nothing is escaped and the packed size is start code,
    // header and four bytes: 9 for the first unit, 8 for type 6.
    for (int t : types)
        ASSERT_EQ(c.add(t, { 0x11, 0x22, (uint8_t)t, 0x80 }), 0);
    int size = ovra_encoder_nals_encapsulate(c.h, 0);
    ASSERT_GT(size, 0);

    std::vector<ParsedNal> nals = split_annexb(c.h->nal_buffer, (size_t)size);
    ASSERT_EQ(nals.size(), 7u);
    for (size_t i = 0; i < nals.size(); i++)
    {
        int t = types[i];
        EXPECT_EQ(nals[i].type, t);
        // Type 9 gets the long code only because it comes first; types 5 and 1 show that a slice
        // later on gets the short one.
        EXPECT_EQ(nals[i].start_code, i == 0 || t == 7 || t == 8 ? 4 : 3) << "unit " << i;
        EXPECT_EQ(nals[i].rbsp, c.payloads[i]);
        /* each unit record now describes its packed form */
        EXPECT_EQ(c.h->out.nal_units[i].i_payload, nals[i].start_code + 1 + 4);
    }
}

TEST(NalPacking, UnitArrayDoublesWithoutLosingUnits)
{
    PackContext c(3, 64);
    // Each payload needs one escape, so the packed units take 11 + 39 * 10 = 401 bytes, far more
    // than the 64 provided.
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(c.add(i % 2 ? 1 : 12, { (uint8_t)(i + 1), 0, 0, 1, 0x80 }), 0);
    EXPECT_EQ(c.h->out.i_nal_count, 40);
    // Doubling from 3 goes 6, 12, 24, 48.
    EXPECT_EQ(c.h->out.i_nal_capacity, 48);

    /* the small packed buffer is replaced by a large enough one */
    int size = ovra_encoder_nals_encapsulate(c.h, 0);
    ASSERT_GT(size, 0);
    EXPECT_GE(c.h->nal_buffer_size, size);
    std::vector<ParsedNal> nals = split_annexb(c.h->nal_buffer, (size_t)size);
    ASSERT_EQ(nals.size(), 40u);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(nals[i].rbsp, c.payloads[i]) << "unit " << i;
}

TEST(NalPacking, AppendedUnitKeepsEarlierPackedUnitsValidWhenTheBufferGrows)
{
    /* room for the first two packed units only */
    PackContext c(4, 40);
    ASSERT_EQ(c.add(5, std::vector<uint8_t>(10, 0x42)), 0);
    ASSERT_EQ(c.add(1, std::vector<uint8_t>(10, 0x43)), 0);
    int first = ovra_encoder_nals_encapsulate(c.h, 0);
    // The first unit has a four-byte start code, the second a three-byte one.
    ASSERT_EQ(first, 15 + 14);

    /* a filler unit packed alone after them needs a larger buffer */
    ASSERT_EQ(c.add(12, std::vector<uint8_t>(30, 0xff)), 0);
    // The second argument is the index of the first unit to pack, and the result counts only the
    // bytes added. The unit still gets a short start code, since it is not unit 0. 29 + 34 = 63
    // bytes exceed the 40 available.
    int added = ovra_encoder_nals_encapsulate(c.h, c.h->out.i_nal_count - 1);
    ASSERT_EQ(added, 3 + 1 + 30);

    /* all three units lie back to back in the new buffer */
    const ovra_nal_t *u = c.h->out.nal_units;
    // Units packed by the earlier call must be pointed into the new buffer too, or they would
    // refer to the replaced one.
    EXPECT_EQ(u[0].p_payload, c.h->nal_buffer);
    EXPECT_EQ(u[1].p_payload, u[0].p_payload + u[0].i_payload);
    EXPECT_EQ(u[2].p_payload, u[1].p_payload + u[1].i_payload);
    std::vector<ParsedNal> nals = split_annexb(u[0].p_payload, (size_t)(first + added));
    ASSERT_EQ(nals.size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(nals[i].rbsp, c.payloads[i]);
}

// Plain memcpy in the form of the mc.memcpy_aligned hook, which the zeroed context leaves null.
static void *copy_aligned(void *dst, const void *src, size_t n)
{
    return memcpy(dst, src, n);
}

TEST(NalBitstream, GrowthMovesWritersAndUnitsAndFailureKeepsTheBuffer)
{
    PackContext c(4, 4096);
    c.h->mc.memcpy_aligned = copy_aligned;
    ASSERT_EQ(c.add(7, { 1, 2, 3, 0x80 }), 0);
    /* an open unit with bits already written */
    ovra_encoder_nal_start(c.h, 1, 2);
    ovra_bs_write(&c.h->out.bit_writer, 8, 0xab);
    ovra_bs_write(&c.h->out.bit_writer, 4, 0xc);
    // No arithmetic coding takes place; the pointers are planted at known offsets just to see that
    // growth moves each by the same distance.
    c.h->cabac.p_start = c.h->out.bitstream + 8;
    c.h->cabac.p = c.h->out.bitstream + 12;
    c.h->cabac.p_end = c.h->out.bitstream + c.h->out.i_bitstream_size;
    const int pos = ovra_bs_pos(&c.h->out.bit_writer);
    uint8_t *old = c.h->out.bitstream;

    ASSERT_EQ(ovra_encoder_bitstream_grow(c.h), 0);
    uint8_t *buf = c.h->out.bitstream;
    EXPECT_NE(buf, old);
    EXPECT_EQ(c.h->out.i_bitstream_size, (1 << 16) + 100000);
    EXPECT_EQ(ovra_bs_pos(&c.h->out.bit_writer), pos);
    EXPECT_EQ(c.h->out.bit_writer.p_end, buf + c.h->out.i_bitstream_size);
    EXPECT_EQ(c.h->cabac.p_start, buf + 8);
    EXPECT_EQ(c.h->cabac.p, buf + 12);
    EXPECT_EQ(c.h->cabac.p_end, buf + c.h->out.i_bitstream_size);
    EXPECT_EQ(c.h->out.nal_units[0].p_payload, buf);
    // The open unit starts after the four bytes of the first.
    EXPECT_EQ(c.h->out.nal_units[1].p_payload, buf + 4);
    EXPECT_EQ(buf[2], 3);

    /* writing goes on seamlessly in the new buffer */
    ovra_bs_write(&c.h->out.bit_writer, 4, 0xd);
    ovra_bs_flush(&c.h->out.bit_writer);
    ASSERT_EQ(ovra_encoder_nal_end(c.h), 0);
    EXPECT_EQ(c.h->out.nal_units[1].i_payload, 2);
    EXPECT_EQ(buf[4], 0xab);
    EXPECT_EQ(buf[5], 0xcd);

    /* a size that cannot grow fails and leaves the buffer as it was, so
     * that close frees it once */
    const int size = c.h->out.i_bitstream_size;
    // Only the recorded size is changed, not the allocation: adding 100000 to it would pass the
    // int range. The true value is put back afterwards so that the field matches the buffer again.
    c.h->out.i_bitstream_size = INT32_MAX - 1000;
    EXPECT_EQ(ovra_encoder_bitstream_grow(c.h), -1);
    EXPECT_EQ(c.h->out.bitstream, buf);
    EXPECT_EQ(c.h->out.nal_units[0].p_payload, buf);
    c.h->out.i_bitstream_size = size;
}

} // namespace
