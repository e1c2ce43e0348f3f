/*
 * test_encoder_bitreader.h: a small H.264 bit reader for the tests that
 * parse what the encoder writes (NAL unit splitting, emulation prevention
 * removal, u(n), ue(v), se(v)).
 */
#ifndef OVRA_TEST_ENCODER_BITREADER_H
#define OVRA_TEST_ENCODER_BITREADER_H

#include <stdint.h>
#include <string>
#include <vector>

/* Turns an encoder's raw byte stream into values that tests can compare. split_annexb cuts the
   stream at start codes and passes each unit's payload through unescape, and parse_sps then walks
   such a payload with a BitReader. The reader's bit position is the shared state: every read moves
   it on, so fields must be read in exact bitstream order, and one wrong width shifts everything
   after it. Reads past the end set a sticky flag instead of failing, and the closing trailing_ok
   check shows whether the walk ended exactly where the data does. */
struct BitReader
{
    /* Borrowed, not copied: the buffer must outlive the reader, and a source vector must not
       reallocate meanwhile. */
    const uint8_t *data;
    size_t size;
    size_t pos = 0; /* in bits */
    /* Once set it is never cleared, so one check after a series of reads covers them all. */
    bool overrun = false;

    BitReader(const uint8_t *d, size_t n) : data(d), size(n) {}
    explicit BitReader(const std::vector<uint8_t> &v) : data(v.data()), size(v.size()) {}
    explicit BitReader(std::vector<uint8_t> &&) = delete;  /* would read a dead temporary */

    /* Reads n bits, most significant first; n may be 0 (gives 0) up to 32, the width of the
       result. */
    uint32_t u(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++)
        {
            /* At the end, returns the bits gathered so far and leaves pos where it is, so later
               reads of one or more bits also stop here. */
            if (pos >= size * 8)
            {
                overrun = true;
                return v;
            }
            /* The top bit of each byte comes first: at pos 10 this takes byte 1 and shifts right
               by 5. */
            v = (v << 1) | ((data[pos >> 3] >> (7 - (pos & 7))) & 1);
            pos++;
        }
        return v;
    }
    /* Counts zeros up to the first 1, then reads that many more bits. For 00101, zeros is 2 and
       the last two bits give 1, so the result is 3 + 1 = 4. */
    uint32_t ue()
    {
        int zeros = 0;
        while (!u(1))
        {
            /* Past the end u(1) returns 0, which looks like another leading zero, so the overrun
               test is what ends the loop on exhausted data. */
            if (overrun || ++zeros > 32)
            {
                overrun = true;
                return 0;
            }
        }
        return zeros ? ((1u << zeros) - 1 + u(zeros)) : 0;
    }
    /* Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2. */
    int32_t se()
    {
        uint32_t k = ue();
        return k & 1 ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
    }
    bool byte_aligned() const { return !(pos & 7); }
    size_t bits_left() const { return size * 8 - pos; }
    /* rbsp_trailing_bits: a 1 and zeros to the byte end, nothing after */
    bool trailing_ok()
    {
        /* Consumes bits, so call it once, after the last field. A payload ending on a byte
           boundary needs a final 0x80. */
        if (u(1) != 1)
            return false;
        while (!byte_aligned())
            if (u(1))
                return false;
        return pos == size * 8 && !overrun;
    }
};

/* Removes emulation prevention bytes (00 00 03 -> 00 00). */
static inline std::vector<uint8_t> unescape(const uint8_t *p, size_t n)
{
    std::vector<uint8_t> out;
    int zeros = 0;
    for (size_t i = 0; i < n; i++)
    {
        /* The zero count follows the input: 00 00 03 01 becomes 00 00 01, whatever byte comes
           after the 03. */
        if (zeros >= 2 && p[i] == 3)
        {
            /* The dropped byte breaks the run of zeros, so a following 03 is kept unless two new
               zeros precede it. */
            zeros = 0;
            continue;
        }
        out.push_back(p[i]);
        zeros = p[i] ? 0 : zeros + 1;
    }
    return out;
}

/* One unit of an Annex B stream: start-code length, type, ref_idc and the
 * unescaped payload after the header byte. */
struct ParsedNal
{
    int start_code;
    int type;
    int ref_idc;
    std::vector<uint8_t> rbsp;
};

/* Bytes before the first start code are skipped; input under three bytes gives an empty list. */
static inline std::vector<ParsedNal> split_annexb(const uint8_t *p, size_t n)
{
    std::vector<ParsedNal> nals;
    size_t i = 0;
    while (i + 3 <= n)
    {
        int sc = 0;
        /* The four-byte form is tested first; otherwise its leading zero would be skipped and the
           unit reported with length 3. */
        if (i + 4 <= n && !p[i] && !p[i + 1] && !p[i + 2] && p[i + 3] == 1)
            sc = 4;
        else if (!p[i] && !p[i + 1] && p[i + 2] == 1)
            sc = 3;
        if (!sc)
        {
            i++;
            continue;
        }
        size_t start = i + sc;
        size_t end = start;
        /* Stops at the first zero of the next start code in either form, so the extra zero of a
           four-byte code stays out of this payload. */
        while (end + 3 <= n && !(!p[end] && !p[end + 1] && (p[end + 2] == 1 || (p[end + 2] == 0 && end + 3 < n && p[end + 3] == 1))))
            end++;
        /* No further start code was found, so the last unit runs to the end of the buffer. */
        if (end + 3 > n)
            end = n;
        ParsedNal nal;
        nal.start_code = sc;
        /* A header byte of 0x67 gives type 7 and ref_idc 3. */
        nal.type = p[start] & 31;
        nal.ref_idc = (p[start] >> 5) & 3;
        nal.rbsp = unescape(p + start + 1, end - start - 1);
        nals.push_back(nal);
        /* Resumes on the next start code itself, so its length is measured afresh. */
        i = end;
    }
    return nals;
}

/* The SPS as a decoder reads it. */

struct ParsedSps
{
    /* Members without an initializer are indeterminate until parse_sps fills them. */
    int profile, c0, c1, c2, reserved, level, id;
    /* These defaults stand for profiles below 100, where the fields are absent from the stream. */
    int chroma_format = 1, bit_depth_luma = 8, bit_depth_chroma = 8, transform_bypass = 0, scaling_matrix = 0;
    int log2_max_frame_num, poc_type, log2_max_poc_lsb;
    int num_ref_frames, gaps, mb_width, map_height, frame_mbs_only, mbaff = 0, direct8x8;
    int crop = 0, crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    int vui;
    int ar_present = 0, ar_idc = 0, sar_w = 0, sar_h = 0;
    int signal_present = 0, video_format = 5, full_range = 0, colour_present = 0;
    int timing = 0;
    uint32_t units_in_tick = 0, time_scale = 0;
    int fixed_rate = 0;
    int nal_hrd = 0, vcl_hrd = 0, low_delay = 0;
    int hrd_cpb_cnt = 0, hrd_bit_rate_scale = 0, hrd_cpb_size_scale = 0, hrd_bit_rate_value = 0, hrd_cpb_size_value = 0;
    int hrd_cbr = 0, hrd_initial_delay_length = 0, hrd_removal_delay_length = 0, hrd_output_delay_length = 0;
    int hrd_time_offset_length = 0;
    int pic_struct = 0, restriction = 0, mv_over_boundaries = 0, max_bytes_per_pic_denom = 0, max_bits_per_mb_denom = 0;
    int mv_log2_h = 0, mv_log2_v = 0, reorder = 0, max_dec = 0;
    bool trailing_ok;
};

/* Expects the payload after the header byte, already unescaped. Fields coded as "minus 4", "minus
   8" or "minus 1" are stored with the offset added back. */
static inline ParsedSps parse_sps(const std::vector<uint8_t> &rbsp)
{
    BitReader r(rbsp);
    ParsedSps s;
    s.profile = r.u(8);
    s.c0 = r.u(1);
    s.c1 = r.u(1);
    s.c2 = r.u(1);
    s.reserved = r.u(5);
    s.level = r.u(8);
    s.id = r.ue();
    if (s.profile >= 100)
    {
        s.chroma_format = r.ue();
        s.bit_depth_luma = r.ue() + 8;
        s.bit_depth_chroma = r.ue() + 8;
        s.transform_bypass = r.u(1);
        s.scaling_matrix = r.u(1);
    }
    s.log2_max_frame_num = r.ue() + 4;
    s.poc_type = r.ue();
    s.log2_max_poc_lsb = r.ue() + 4;
    s.num_ref_frames = r.ue();
    s.gaps = r.u(1);
    s.mb_width = r.ue() + 1;
    s.map_height = r.ue() + 1;
    s.frame_mbs_only = r.u(1);
    if (!s.frame_mbs_only)
        s.mbaff = r.u(1);
    s.direct8x8 = r.u(1);
    s.crop = r.u(1);
    if (s.crop)
    {
        /* Kept as coded, in crop units rather than luma samples. */
        s.crop_left = r.ue();
        s.crop_right = r.ue();
        s.crop_top = r.ue();
        s.crop_bottom = r.ue();
    }
    s.vui = r.u(1);
    if (s.vui)
    {
        s.ar_present = r.u(1);
        if (s.ar_present)
        {
            s.ar_idc = r.u(8);
            /* 255 means the ratio is written out explicitly; for other values sar_w and sar_h stay
               0. */
            if (s.ar_idc == 255)
            {
                s.sar_w = r.u(16);
                s.sar_h = r.u(16);
            }
        }
        /* Read and discarded, here and in similar spots below, purely to keep the position right
           for later fields. */
        if (r.u(1))
            r.u(1);
        s.signal_present = r.u(1);
        if (s.signal_present)
        {
            s.video_format = r.u(3);
            s.full_range = r.u(1);
            s.colour_present = r.u(1);
            if (s.colour_present)
                r.u(24);
        }
        if (r.u(1))
        {
            r.ue();
            r.ue();
        }
        s.timing = r.u(1);
        if (s.timing)
        {
            s.units_in_tick = r.u(32);
            s.time_scale = r.u(32);
            s.fixed_rate = r.u(1);
        }
        s.nal_hrd = r.u(1);
        if (s.nal_hrd)
        {
            s.hrd_cpb_cnt = r.ue() + 1;
            s.hrd_bit_rate_scale = r.u(4);
            s.hrd_cpb_size_scale = r.u(4);
            for (int i = 0; i < s.hrd_cpb_cnt; i++)
            {
                /* Each pass overwrites the previous one, so the values of the last entry are what
                   remain. */
                s.hrd_bit_rate_value = r.ue() + 1;
                s.hrd_cpb_size_value = r.ue() + 1;
                s.hrd_cbr = r.u(1);
            }
            s.hrd_initial_delay_length = r.u(5) + 1;
            s.hrd_removal_delay_length = r.u(5) + 1;
            s.hrd_output_delay_length = r.u(5) + 1;
            /* Unlike the three lengths above, this one is coded directly, without an offset of 1. */
            s.hrd_time_offset_length = r.u(5);
        }
        s.vcl_hrd = r.u(1);
        if (s.nal_hrd || s.vcl_hrd)
            s.low_delay = r.u(1);
        s.pic_struct = r.u(1);
        s.restriction = r.u(1);
        if (s.restriction)
        {
            s.mv_over_boundaries = r.u(1);
            s.max_bytes_per_pic_denom = r.ue();
            s.max_bits_per_mb_denom = r.ue();
            s.mv_log2_h = r.ue();
            s.mv_log2_v = r.ue();
            s.reorder = r.ue();
            s.max_dec = r.ue();
        }
    }
    /* Must come after all other reads. It is also how truncated input shows up, since an overrun
       makes it false. */
    s.trailing_ok = r.trailing_ok();
    return s;
}

#endif
