/*
 * Whole encodes through the public interface, decoded by FFmpeg's H.264
 * decoder: every decoded frame must equal the reconstruction dump, in every
 * thread mode, and the same settings must give the same stream every run.
 *
 * The tests skip themselves while the library is built without its
 * macroblock coder (encode then reports that frames cannot be coded).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdio.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "ovra.h"

#ifdef HAVE_LAVF
extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

/* Messages may come from several encoder threads at once. */
struct Log
{
    // Held while text is appended, because cb can run on several encoder threads.
    std::mutex lock;
    std::string text;
    // Formats into a local buffer before taking the lock, so threads wait only for the append.
    // vsnprintf cuts a message at 2047 characters.
    static void cb(void *p, int i_level, const char *fmt, va_list arg)
    {
        char buf[2048];
        vsnprintf(buf, sizeof(buf), fmt, arg);
        Log *log = static_cast<Log *>(p);
        std::lock_guard<std::mutex> g(log->lock);
        // Lower numbers are more severe, so warnings and errors are kept. An empty text therefore
        // means a run without complaints, which check_decodes_to_dump asks for.
        if (i_level <= OVRA_LOG_WARNING)
            log->text += buf;
    }
};

struct Settings
{
    const char *name;
    int threads, sliced, sync_lookahead, slices, slice_max_mbs, cabac;
};

// Both sizes are multiples of 16, giving 8 x 6 = 48 macroblocks and no cropping. One packed 4:2:0
// frame is 128 * 96 * 3 / 2 = 18432 bytes.
const int W = 128, H = 96;

/* a moving pattern with some texture, different in every frame */
void fill_picture(ovra_picture_t *pic, int n)
{
    // The cast keeps the low 8 bits. For x = 10, y = 4, n = 1 the sample is 43 ^ (47 & 31) = 43 ^
    // 15 = 36.
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            pic->img.plane[0][y * pic->img.i_stride[0] + x] =
                (uint8_t)((x * 3 + y * 2 + n * 5) ^ ((x * y + n * 7) & 31));
    // Chroma stays within 128 to 143. The factor p makes the two planes differ: at x = 1, y = 2, n
    // = 3 they hold 134 and 136.
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < H / 2; y++)
            for (int x = 0; x < W / 2; x++)
                pic->img.plane[p][y * pic->img.i_stride[p] + x] = (uint8_t)(128 + ((x + y * p + n) & 15));
}

// What one encode leaves behind. ok stays false when opening or coding failed, and then the dump
// is empty.
struct Encoded
{
    bool ok = false;
    std::vector<uint8_t> stream;
    std::vector<uint8_t> dump;
    int frames_out = 0;
    std::string log;
};

// Opens an encoder, feeds n_frames pictures, drains the delayed ones, closes, and only then reads
// the dump back from dump_name.
Encoded encode(const Settings &s, int n_frames, const char *dump_name)
{
    Encoded e;
    // The encoder keeps a pointer to this log through p_log_data, so it has to live until the
    // encoder is closed.
    Log log;
    ovra_param_t p;
    ovra_param_default(&p);
    p.i_width = W;
    p.i_height = H;
    p.i_threads = s.threads;
    p.b_sliced_threads = s.sliced;
    p.i_sync_lookahead = s.sync_lookahead;
    p.i_slices = s.slices;
    p.i_slice_max_mbs = s.slice_max_mbs;
    p.b_cabac = s.cabac;
    // Two B-frames in a row and no pyramid match the picture types forced in the loop below.
    p.i_bframes = 2;
    p.i_b_pyramid = OVRA_B_PYRAMID_NONE;
    p.rc.i_rc_method = OVRA_RC_CQP;
    p.rc.i_qp_constant = 28;
    p.i_log_level = OVRA_LOG_WARNING;
    p.p_log_callback = Log::cb;
    p.p_log_data = &log;
    std::string dump = dump_name;
    p.psz_dump_yuv = dump.data();

    ovra_encoder_t *h = ovra_encoder_open(&p);
    // EXPECT and a plain return, since the ASSERT macros work only in functions returning void.
    EXPECT_TRUE(h) << s.name << ": " << log.text;
    if (!h)
        return e;
    ovra_picture_t pic, out;
    ovra_picture_alloc(&pic, OVRA_CSP_I420, W, H);
    ovra_nal_t *nal;
    int i_nal;
    // Collects the output of the latest encode call. The units of a frame lie back to back, so
    // size bytes from the first payload cover them all. A size of zero means that no frame came
    // out yet, and a negative one is left to the caller.
    auto take = [&](int size) {
        if (size > 0)
        {
            e.stream.insert(e.stream.end(), nal[0].p_payload, nal[0].p_payload + size);
            e.frames_out++;
        }
    };
    bool failed = false;
    for (int i = 0; i < n_frames && !failed; i++)
    {
        fill_picture(&pic, i);
        // Timestamps count frames in display order. With 12 frames the types are AUTO B B P B B P
        // B B P B P: frame 11 would be a B-frame by its remainder, but it is the last.
        pic.i_pts = i;
        /* every third frame an anchor, two B-frames before it; the last
         * frame is an anchor too, so no B-frame is left without one */
        pic.i_type = i == 0 ? OVRA_TYPE_AUTO : i % 3 && i != n_frames - 1 ? OVRA_TYPE_B : OVRA_TYPE_P;
        int size = ovra_encoder_encode(h, &nal, &i_nal, &pic, &out);
        failed = size < 0;
        take(size);
    }
    // A null picture asks for frames still held inside the encoder. A failure also ends the loop,
    // as the delayed count may then stay above zero.
    while (!failed && ovra_encoder_delayed_frames(h))
    {
        int size = ovra_encoder_encode(h, &nal, &i_nal, nullptr, &out);
        failed = size < 0;
        take(size);
    }
    ovra_picture_clean(&pic);
    ovra_encoder_close(h);
    e.log = log.text;
    // Tested only after the picture and the encoder are released, so the failing path frees them
    // too.
    if (failed)
    {
        ADD_FAILURE() << s.name << ": encoding failed: " << log.text;
        return e;
    }
    FILE *f = fopen(dump_name, "rb");
    if (f)
    {
        // Reads at most the expected size, then shrinks to the bytes really read, so a short or
        // missing dump shows up as a wrong size in the caller.
        e.dump.resize((size_t)n_frames * W * H * 3 / 2);
        e.dump.resize(fread(e.dump.data(), 1, e.dump.size(), f));
        fclose(f);
    }
    e.ok = true;
    return e;
}

/* Decodes a stream; the frames in output order, planes packed. */
std::vector<std::vector<uint8_t>> decode(const std::vector<uint8_t> &stream)
{
    std::vector<std::vector<uint8_t>> frames;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);

    // One packet may yield no frame or several, so frames are taken until the decoder reports that
    // it needs input or has ended.
    auto receive = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0)
        {
            std::vector<uint8_t> planes;
            for (int p = 0; p < 3; p++)
            {
                // Chroma planes of 4:2:0 have half the width and height. Rows are copied without
                // the padding in linesize, which gives the packed layout of the dump.
                int w = p ? frame->width / 2 : frame->width, hh = p ? frame->height / 2 : frame->height;
                for (int y = 0; y < hh; y++)
                    planes.insert(planes.end(), frame->data[p] + y * frame->linesize[p],
                                  frame->data[p] + y * frame->linesize[p] + w);
            }
            EXPECT_EQ(frame->width, W);
            EXPECT_EQ(frame->height, H);
            frames.push_back(planes);
        }
    };
    /* the parser reads ahead of its input: a zeroed tail, as FFmpeg asks */
    std::vector<uint8_t> padded(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::copy(stream.begin(), stream.end(), padded.begin());
    const uint8_t *data = padded.data();
    size_t left = stream.size();
    while (left > 0)
    {
        // The parser may swallow input without completing a packet; pkt->size is then zero and the
        // loop goes on with the rest.
        int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, data, (int)left, AV_NOPTS_VALUE,
                                    AV_NOPTS_VALUE, 0);
        data += used;
        left -= used;
        if (pkt->size)
        {
            EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
            receive();
        }
    }
    // The end of an access unit is known only when the next one begins, so an empty input is
    // needed to get the last one out.
    av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (pkt->size)
    {
        avcodec_send_packet(ctx, pkt);
        receive();
    }
    // A null packet starts draining, which releases the frames the decoder held back for
    // reordering.
    avcodec_send_packet(ctx, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    return frames;
}

// Encodes twice with the same settings, compares the first stream with its own dump through the
// decoder, and then compares the two streams.
void check_decodes_to_dump(const Settings &s, int n_frames)
{
    char name[] = "/tmp/ovra_recon_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return;
    // Only the unique name is needed here; encode and the encoder open the file by that name.
    close(fd);
    Encoded e = encode(s, n_frames, name);
    // The second run may overwrite the file, because the first dump is already in memory.
    Encoded again = e.ok ? encode(s, n_frames, name) : Encoded();
    unlink(name);
    EXPECT_TRUE(e.ok) << s.name;
    EXPECT_EQ(e.frames_out, n_frames) << s.name;
    EXPECT_EQ(e.log, "") << s.name;
    EXPECT_EQ(e.dump.size(), (size_t)n_frames * W * H * 3 / 2) << s.name;
    if (!e.ok || e.dump.size() != (size_t)n_frames * W * H * 3 / 2)
        return;

    std::vector<std::vector<uint8_t>> frames = decode(e.stream);
    EXPECT_EQ((int)frames.size(), n_frames) << s.name;
    if ((int)frames.size() != n_frames)
        return;
    // Frame i of the dump starts at i * 18432 bytes. The vectors are compared inside EXPECT_TRUE
    // so that a mismatch does not print every byte.
    for (int i = 0; i < n_frames; i++)
        EXPECT_TRUE(frames[i] == std::vector<uint8_t>(e.dump.begin() + (size_t)i * W * H * 3 / 2,
                                                      e.dump.begin() + (size_t)(i + 1) * W * H * 3 / 2))
            << s.name << ": decoded frame " << i << " differs from the reconstruction";

    EXPECT_TRUE(again.ok);
    EXPECT_TRUE(e.stream == again.stream) << s.name << ": two runs gave different streams";
}

// The numbers follow the field order of Settings. With 48 macroblocks in a picture, the limit of
// 20 needs at least three slices.
const Settings modes[] = {
    { "single thread", 1, 0, 0, 0, 0, 1 },
    { "single thread, cavlc, 3 slices", 1, 0, 0, 3, 0, 0 },
    { "single thread, 20-macroblock slices", 1, 0, 0, 0, 20, 1 },
    { "2 frame threads", 2, 0, 0, 0, 0, 1 },
    { "4 frame threads", 4, 0, 0, 0, 0, 1 },
    { "8 frame threads", 8, 0, 0, 0, 0, 1 },
    { "8 frame threads, cavlc", 8, 0, 0, 0, 0, 0 },
    { "4 frame threads with lookahead thread", 4, 0, -1, 0, 0, 1 },
    { "3 slice threads", 3, 1, 0, 0, 0, 1 },
};

TEST(ThreadEncoderDecode, EveryThreadModeDecodesToTheDumpAndIsRepeatable)
{
    for (const Settings &s : modes)
    {
        SCOPED_TRACE(s.name);
        check_decodes_to_dump(s, 12);
    }
}

TEST(ThreadEncoderDecode, ManyShortEncodesNeverHang)
{
    // Nine modes and five lengths share no factor, so the 24 runs are different pairs. Some are
    // shorter than the thread count: run 5 codes one frame with 8 frame threads.
    for (int i = 0; i < 24; i++)
    {
        const Settings &s = modes[i % (sizeof(modes) / sizeof(modes[0]))];
        char name[] = "/tmp/ovra_recon_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        Encoded e = encode(s, 1 + i % 5, name);
        unlink(name);
        ASSERT_TRUE(e.ok) << s.name;
        EXPECT_EQ(e.frames_out, 1 + i % 5) << s.name;
    }
}

} // namespace
#endif
