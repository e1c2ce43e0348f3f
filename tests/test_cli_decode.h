/* test_cli_decode.h: decoding the program's H.264 output with libavcodec. */
#ifndef OVRA_TESTS_TEST_CLI_DECODE_H
#define OVRA_TESTS_TEST_CLI_DECODE_H

#ifdef HAVE_LAVF
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/video_enc_params.h>
}
#endif

#include <string>
#include <vector>

namespace cli_test {

struct DecodedFrame
{
    int width = 0, height = 0;
    std::string yuv;        /* planar 4:2:0, no padding */
    char type = '?';        /* 'I', 'P', 'B' */
    bool key = false;
    int qp = -1;            /* QP of the first macroblock (slice QP plus its delta) */
    bool interlaced = false, tff = false;   /* as the decoder flags the frame */
    double time = -1;       /* its timestamp in a container, seconds; -1 for none */
};

/* Skips the rest of the current test in a build without libavcodec, at the
 * point where it needs to decode; the checks before it still count. */
#ifdef HAVE_LAVF
#define SKIP_WITHOUT_DECODER() \
    do {                       \
    } while (0)
#else
#define SKIP_WITHOUT_DECODER() GTEST_SKIP() << "built without libavcodec: cannot decode"
#endif

/* Decodes a raw H.264 file (with format null: any file libavformat
 * recognises); false when it cannot be read or decoding fails. */
inline bool decode_h264(const std::string &name, std::vector<DecodedFrame> &frames, const char *format = "h264")
{
#ifdef HAVE_LAVF
    AVFormatContext *fmt = nullptr;
    const AVInputFormat *h264 = format ? av_find_input_format(format) : nullptr;
    if (avformat_open_input(&fmt, name.c_str(), h264, nullptr) < 0)
        return false;
    bool ok = avformat_find_stream_info(fmt, nullptr) >= 0 && fmt->nb_streams == 1;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = ok ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx) {
        avcodec_parameters_to_context(ctx, fmt->streams[0]->codecpar);
        ctx->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
        ctx->thread_count = 1;
        ctx->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
        ok = avcodec_open2(ctx, codec, nullptr) >= 0;
    } else
        ok = false;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    auto drain = [&]() {
        int ret;
        while ((ret = avcodec_receive_frame(ctx, frame)) >= 0) {
            DecodedFrame d;
            d.width = frame->width;
            d.height = frame->height;
            for (int p = 0; p < 3; p++) {
                int w = p ? frame->width / 2 : frame->width, h = p ? frame->height / 2 : frame->height;
                for (int y = 0; y < h; y++)
                    d.yuv.append((const char *)frame->data[p] + (size_t)y * frame->linesize[p], w);
            }
            d.type = av_get_picture_type_char(frame->pict_type);
            d.key = frame->flags & AV_FRAME_FLAG_KEY;
            d.interlaced = frame->flags & AV_FRAME_FLAG_INTERLACED;
            d.tff = frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST;
            if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
                d.time = frame->best_effort_timestamp * av_q2d(fmt->streams[0]->time_base);
            AVFrameSideData *sd = av_frame_get_side_data(frame, AV_FRAME_DATA_VIDEO_ENC_PARAMS);
            if (sd) {
                AVVideoEncParams *par = (AVVideoEncParams *)sd->data;
                d.qp = par->qp + (par->nb_blocks ? av_video_enc_params_block(par, 0)->delta_qp : 0);
            }
            frames.push_back(std::move(d));
            av_frame_unref(frame);
        }
        return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF;
    };
    while (ok && av_read_frame(fmt, pkt) >= 0) {
        ok = avcodec_send_packet(ctx, pkt) >= 0 && drain();
        av_packet_unref(pkt);
    }
    if (ok)
        ok = avcodec_send_packet(ctx, nullptr) >= 0 && drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return ok;
#else
    (void)name;
    (void)frames;
    (void)format;
    return false;
#endif
}

} // namespace cli_test

#endif
