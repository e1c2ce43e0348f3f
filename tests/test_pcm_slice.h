/* test_pcm_slice.h: a one-row slice of I_PCM macroblocks put together by hand from the library's own headers. */
#ifndef OVRA_TESTS_TEST_PCM_SLICE_H
#define OVRA_TESTS_TEST_PCM_SLICE_H

#include <functional>
#include <string>
#include <vector>

#include "common/common.h"
#include "encoder/encoder.h"
#include "oracle.h"

/* Open() starts the stream with the encoder's parameter sets and writes an
 * I slice header into the encoder's bit writer; load() puts one
 * macroblock's samples into the encode buffer and into the picture the
 * decoder must give back; finish() packs the slice, closes the encoder and
 * decodes the stream. */
struct PcmSlice
{
    static constexpr int W = 48, H = 16;
    ovra_encoder_t *h = nullptr;
    std::vector<uint8_t> stream;
    std::vector<uint8_t> buf = std::vector<uint8_t>(8192);
    std::vector<uint8_t> expect = std::vector<uint8_t>((size_t)W * H * 3 / 2);

    ~PcmSlice()
    {
        if (h)
            ovra_encoder_close(h);
    }

    bool open(const oracle::Options &opts)
    {
        ovra_param_t p = oracle::params(opts);
        p.i_width = W;
        p.i_height = H;
        p.i_log_level = OVRA_LOG_ERROR;
        h = ovra_encoder_open(&p);
        if (!h)
            return false;
        ovra_nal_t *nal;
        int i_nal;
        const int i_headers = ovra_encoder_headers(h, &nal, &i_nal);
        if (i_headers <= 0)
            return false;
        stream.assign(nal[0].p_payload, nal[0].p_payload + i_headers);

        h->sh.i_type = OVRA_SLICE_TYPE_I;
        ovra_encoder_slice_header_init(h, &h->sh, h->sps, h->pps, 0, 0, 26);
        h->sh.i_type = OVRA_SLICE_TYPE_I;
        ovra_bs_init(&h->out.bit_writer, buf.data(), (int)buf.size());
        ovra_encoder_slice_header_write(&h->out.bit_writer, &h->sh, 3);

        ovra_mb_t *mb = &h->mb;
        mb->p_enc[0] = mb->enc_buf;
        mb->p_enc[1] = mb->enc_buf + 16 * OVRA_MB_ENC_STRIDE;
        mb->p_enc[2] = mb->enc_buf + 16 * OVRA_MB_ENC_STRIDE + 8;
        return true;
    }

    /* Macroblock i of the row gets sample(plane, x, y) and becomes I_PCM. */
    void load(int i, const std::function<uint8_t(int, int, int)> &sample)
    {
        ovra_mb_t *mb = &h->mb;
        for (int pl = 0; pl < 3; pl++)
        {
            const int n = pl ? 8 : 16;
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++)
                {
                    const uint8_t v = sample(pl, x, y);
                    mb->p_enc[pl][y * OVRA_MB_ENC_STRIDE + x] = v;
                    const size_t o = pl == 0 ? 0 : (size_t)W * H + (pl - 1) * (size_t)(W / 2) * (H / 2);
                    expect[o + (size_t)y * (pl ? W / 2 : W) + n * i + x] = v;
                }
        }
        mb->i_type = OVRA_MB_I_PCM;
        mb->i_mb_x = i;
        mb->i_mb_y = 0;
    }

    /* The slice holds the first bytes bytes of buf. */
    std::vector<std::vector<uint8_t>> finish(int bytes, std::string &error)
    {
        ovra_nal_t slice = {3, 5, bytes, buf.data()};
        std::vector<uint8_t> packed(2 * buf.size());
        packed.resize(ovra_nal_encode(packed.data(), &slice, 1, 1));
        stream.insert(stream.end(), packed.begin(), packed.end());
        ovra_encoder_close(h);
        h = nullptr;
        return oracle::decode(stream, W, H, error);
    }
};

#endif
