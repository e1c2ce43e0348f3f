/* Raw YUV and YUV4MPEG2 inputs, and the raw stream output. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "input/input.h"
#include "input/y4m.h"
#include "output/output.h"
#include "test_cli_util.h"

using namespace cli_test;

namespace {

// The presets differ from what a zeroed struct would hold, so a test can tell a field the module
// set from one it left alone: 24/1 must survive a raw open, while b_vfr must drop from 1 to 0.
// Width, height, aspect, interlacing and range start as 0 through the memset.
input_props_t preset_props()
{
    input_props_t p;
    memset(&p, 0, sizeof(p));
    p.i_csp = OVRA_CSP_I420;
    p.i_fps_num = 24;
    p.i_fps_den = 1;
    p.b_tff = 1;
    p.b_vfr = 1;
    return p;
}

/* An opened input module with the picture to read into. */
struct Input
{
    const input_module_t *m;
    hnd_t h = nullptr;
    // Handed to open as the preset values and then overwritten in place with what the module
    // finds, so expectations read it after open.
    input_props_t props = preset_props();
    input_opts_t opts;
    ovra_picture_t pic;
    // Set only once alloc_picture has succeeded, so the destructor never frees a picture that was
    // not allocated.
    bool have_pic = false;

    explicit Input(const input_module_t *module) : m(module)
    {
        memset(&opts, 0, sizeof(opts));
        memset(&pic, 0, sizeof(pic));
    }
    // Any resolution must be put into opts before this call. The picture can be allocated only
    // after the module's open, because that is what fills in the width and height. The module's
    // own result is returned, so tests can expect a refusal.
    int open(const std::string &name)
    {
        int ret = m->open(name.c_str(), &h, &props, &opts);
        if (!ret && m->alloc_picture(&pic, props.i_csp, props.i_width, props.i_height) == 0)
            have_pic = true;
        return ret;
    }
    // Gives 0 for a whole frame, OVRA_INPUT_READ_ERROR for a damaged or cut one, and another
    // non-zero value at a clean end. Frame numbers count from 0, and a number beyond the next
    // frame makes the module skip ahead.
    int read(int n) { return m->read_picture(&pic, h, n); }
    std::string frame() const
    {
        // In 4:2:0 each chroma plane has a quarter of the luma samples: 16x8 gives 128 + 32 + 32 =
        // 192 bytes. Each plane is copied as one run, so this relies on rows lying next to each
        // other without padding.
        size_t l = (size_t)props.i_width * props.i_height, c = l / 4;
        return std::string((char *)pic.img.plane[0], l) + std::string((char *)pic.img.plane[1], c) +
               std::string((char *)pic.img.plane[2], c);
    }
    ~Input()
    {
        if (have_pic)
            m->free_picture(&pic);
        // The handle starts as null, so an Input that was never opened closes nothing.
        if (h)
            m->close(h);
    }
};

/* Writes data into a named pipe from a thread of its own, so that the
 * module reads a stream it cannot seek in. */
struct PipeWriter
{
    std::string name;
    std::thread t;
    // The data is copied into the thread's closure, so the caller's string may be a temporary. The
    // name is a member because the thread reads it through this, which is why the object must stay
    // in place while the thread runs.
    PipeWriter(const TempDir &dir, const std::string &data) : name(dir.file("pipe"))
    {
        // The pipe must exist before the thread starts: opening a missing name with "wb" would
        // create an ordinary file, which can be seeked in.
        mkfifo(name.c_str(), 0600);
        t = std::thread([this, data] {
            // Opening a pipe for writing blocks until somebody opens it for reading, which is why
            // this cannot run on the test's own thread. With empty data the pipe is opened and
            // closed again, so the reader meets the end at once.
            FILE *f = fopen(name.c_str(), "wb");
            if (f) {
                fwrite(data.data(), 1, data.size(), f);
                fclose(f);
            }
        });
    }
    // The join returns only after the pipe has been opened for reading, so each test using this
    // must open it. Declare the Input after the PipeWriter: it is then destroyed first and closes
    // the reading end before the join.
    ~PipeWriter() { t.join(); }
};

} // namespace

TEST(InputYuv, ResolutionFromArgumentOrFileName)
{
    struct Case
    {
        // A null resolution leaves the file name as the only source of the size. In
        // take12_3_64x48.yuv the runs 12 and 3 are followed by an underscore, so 64x48 is the
        // first match.
        const char *name, *resolution;
        int w, h;
    } cases[] = {
        { "clip_1920x1080.yuv", nullptr, 1920, 1080 },
        { "take12_3_64x48.yuv", nullptr, 64, 48 },   /* digit runs without an x are passed over */
        { "a320x240b.yuv", nullptr, 320, 240 },
        { "clip_1920x1080.yuv", "32x16", 32, 16 },   /* the argument wins */
        { "plain.yuv", "640x360", 640, 360 },
    };
    TempDir dir;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The file has no content, so the size can come only from the name or the argument.
        write_file(dir.file(c.name), "");
        Input in(&yuv_input);
        in.opts.resolution = (char *)c.resolution;
        ASSERT_EQ(in.open(dir.file(c.name)), 0);
        EXPECT_EQ(in.props.i_width, c.w);
        EXPECT_EQ(in.props.i_height, c.h);
        EXPECT_EQ(in.props.b_vfr, 0);
        EXPECT_EQ(in.props.i_fps_num, 24);   /* rate and aspect stay as preset */
    }
}

TEST(InputYuv, RefusesMissingOrAbsurdResolution)
{
    struct Case
    {
        // An argument that is no WxH is refused even if the file name holds a good size, as with
        // v_64x48.yuv. 99999999999 does not fit an int and counts as no resolution, whereas
        // 65536x65536 has sides that fit but 2^32 luma samples, so it is named as too large.
        const char *name, *resolution, *message;
    } cases[] = {
        { "v2x.yuv", nullptr, "yuv [error]: rawyuv input requires a resolution.\n" },
        { "plain.yuv", "1920",
          "yuv [error]: the argument `1920' is not a resolution (WxH): only a raw input's resolution may follow the "
          "input file\n" },
        { "v_64x48.yuv", "64x48.yuv",
          "yuv [error]: the argument `64x48.yuv' is not a resolution (WxH): only a raw input's resolution may follow "
          "the input file\n" },
        { "plain.yuv", "0x480", "yuv [error]: rawyuv input requires a resolution.\n" },
        { "plain.yuv", "99999999999x2", "yuv [error]: rawyuv input requires a resolution.\n" },
        { "plain.yuv", "65536x65536", "yuv [error]: resolution 65536x65536 is too large\n" },
        { "plain.yuv", "2147483647x2147483647", "yuv [error]: resolution 2147483647x2147483647 is too large\n" },
    };
    TempDir dir;
    for (auto &c : cases) {
        SCOPED_TRACE(c.resolution ? c.resolution : c.name);
        write_file(dir.file(c.name), "");
        Input in(&yuv_input);
        in.opts.resolution = (char *)c.resolution;
        // Capturing starts before open, since the whole text on stderr is compared: an extra or
        // repeated message fails the case too.
        testing::internal::CaptureStderr();
        EXPECT_NE(in.open(dir.file(c.name)), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST(InputYuv, CountsFramesAndSeeksInAFile)
{
    TempDir dir;
    const int w = 16, h = 8;
    /* five frames and a partial sixth */
    write_file(dir.file("c.yuv"), make_yuv(w, h, 5) + make_frame(w, h, 5).substr(0, 50));
    Input in(&yuv_input);
    in.opts.resolution = (char *)"16x8";
    ASSERT_EQ(in.open(dir.file("c.yuv")), 0);
    /* the partial frame counts, so that reading it says where the input
     * ends, and the leftover bytes are named at once */
    testing::internal::CaptureStderr();
    // A 16x8 frame takes 192 bytes, so the file holds 5 * 192 + 50 = 1010 bytes, and the count
    // rounds up to 6.
    EXPECT_EQ(in.m->get_frame_count(in.h), 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "yuv [warning]: 50 bytes at the end of the input make no whole 16x8 frame; is the resolution right?\n");

    ASSERT_EQ(in.read(3), 0);   /* a seek */
    EXPECT_EQ(in.frame(), make_frame(w, h, 3));
    // Follows directly on frame 3, so this checks that the position after a seek is right for
    // plain sequential reading.
    ASSERT_EQ(in.read(4), 0);
    EXPECT_EQ(in.frame(), make_frame(w, h, 4));

    testing::internal::CaptureStderr();
    // Only 50 of the 192 bytes are there, which must be told apart from an input that ends between
    // two frames.
    EXPECT_EQ(in.read(5), OVRA_INPUT_READ_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "yuv [error]: incomplete frame 5: the input ends within it\n");
}

TEST(InputYuv, CleanEndIsNotAnError)
{
    TempDir dir;
    write_file(dir.file("c_16x8.yuv"), make_yuv(16, 8, 2));
    Input in(&yuv_input);
    ASSERT_EQ(in.open(dir.file("c_16x8.yuv")), 0);
    // Frame 1 is the last one, so the next read starts exactly at the end of the file.
    ASSERT_EQ(in.read(1), 0);
    testing::internal::CaptureStderr();
    int ret = in.read(2);
    EXPECT_NE(ret, 0);
    // A caller tells the normal end from damage by this value alone, and the normal end must print
    // nothing.
    EXPECT_NE(ret, OVRA_INPUT_READ_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(InputYuv, SeekInAPipeReadsAndDropsFrames)
{
    TempDir dir;
    PipeWriter pipe(dir, make_yuv(16, 8, 6));
    Input in(&yuv_input);
    in.opts.resolution = (char *)"16x8";
    ASSERT_EQ(in.open(pipe.name), 0);
    // The length of a pipe cannot be known ahead, and 0 stands for that.
    EXPECT_EQ(in.m->get_frame_count(in.h), 0);
    // Frames 0 to 3, 4 * 192 = 768 bytes, have to be read and thrown away to get here. Nothing can
    // bring them back, so frame numbers may only rise on a pipe.
    ASSERT_EQ(in.read(4), 0);
    EXPECT_EQ(in.frame(), make_frame(16, 8, 4));
    ASSERT_EQ(in.read(5), 0);
    EXPECT_EQ(in.frame(), make_frame(16, 8, 5));
    EXPECT_EQ(in.read(6), 1);
}

TEST(InputY4m, StreamHeaderTags)
{
    struct Case
    {
        const char *tags;
        int w, h, fps_num, fps_den, sar_w, sar_h, interlaced, fullrange;
        // The default lets a row leave out the last value when its tags do not settle the field
        // order; only It and Ib do so here.
        int tff = -1;           /* -1: as preset */
    } cases[] = {
        /* preset: 24/1, SAR 0:0, progressive, limited range; either field order */
        { "W720 H576 F25:1 It A16:15 C420jpeg", 720, 576, 25, 1, 16, 15, 1, 0, 1 },
        { "W16 H16 F0:0 A0:1", 16, 16, 24, 1, 0, 0, 0, 0 },    /* zero terms keep the preset */
        { "W16 H16 F50:2 A32:30", 16, 16, 25, 1, 16, 15, 0, 0 }, /* reduced */
        { "W16 H16 F30000:1001 Ip", 16, 16, 30000, 1001, 0, 0, 0, 0 },
        { "W16 H16 Ib", 16, 16, 24, 1, 0, 0, 1, 0, 0 },
        { "W16 H16 Im", 16, 16, 24, 1, 0, 0, 1, 0 },           /* mixed: the order stays as preset */
        { "W16 H16 I?", 16, 16, 24, 1, 0, 0, 1, 0 },
        { "W16 H16 XYSCSS=420JPEG", 16, 16, 24, 1, 0, 0, 0, 0 },
        { "W16 H16 C420mpeg2 XYSCSS=444", 16, 16, 24, 1, 0, 0, 0, 0 }, /* C wins over X */
        { "W16 H16 XCOLORRANGE=FULL", 16, 16, 24, 1, 0, 0, 0, 1 },
        { "W1920 H1080 F30000:1001 Ip A1:1 C420jpeg XYSCSS=420JPEG XCOLORRANGE=FULL", 1920, 1080, 30000, 1001, 1,
          1, 0, 1 },
        { "H16 W32 Zxx F25:1", 32, 16, 25, 1, 0, 0, 0, 0 },    /* unknown tags are skipped */
    };
    // Each header is parsed with both field orders preset. With one alone, a parser that always
    // stored that same value would pass the rows where the preset must stay.
    for (auto &c : cases)
        for (int preset_tff : { 0, 1 }) {
            SCOPED_TRACE(std::string(c.tags) + (preset_tff ? ", preset tff" : ", preset bff"));
            y4m_input_t h;
            memset(&h, 0, sizeof(h));
            input_props_t props = preset_props();
            props.b_tff = preset_tff;
            std::string header = std::string("YUV4MPEG2 ") + c.tags + "\n";
            // The parser is called directly with a zeroed module state, so no file is needed; the
            // header is passed with its line end.
            ASSERT_EQ(y4m_parse_stream_header(&h, header.c_str(), &props), 0);
            EXPECT_EQ(props.i_width, c.w);
            EXPECT_EQ(props.i_height, c.h);
            // Ratios are expected in lowest terms: 50:2 becomes 25/1 and an aspect of 32:30
            // becomes 16:15. A ratio with a zero term is ignored, so F0:0 leaves 24/1.
            EXPECT_EQ(props.i_fps_num, c.fps_num);
            EXPECT_EQ(props.i_fps_den, c.fps_den);
            EXPECT_EQ(props.i_sar_width, c.sar_w);
            EXPECT_EQ(props.i_sar_height, c.sar_h);
            EXPECT_EQ(props.b_interlaced, c.interlaced);
            EXPECT_EQ(props.b_tff, c.tff < 0 ? preset_tff : c.tff);
            EXPECT_EQ(props.b_fullrange, c.fullrange);
        }
}

TEST(InputY4m, RefusedStreamHeaders)
{
    struct Case
    {
        // Strings rather than char pointers, because some data holds zero bytes and needs an
        // explicit length: 16 for the PNG start, 25 for the header with a zero before its line
        // end. A missing or unrepresentable width shows as 0 in the message. 40000x40000 has sides
        // that fit an int, but its 2400000000 bytes per frame do not.
        std::string data, message;
    } cases[] = {
        { "YUV4MPEG2 W16 H16 C444\nFRAME\n",
          "y4m [error]: colorspace unhandled: C444; only 4:2:0 with 8-bit samples is read (C420, C420jpeg, "
          "C420mpeg2, C420paldv)\n" },
        { "YUV4MPEG2 W16 H16 XYSCSS=422\nFRAME\n",
          "y4m [error]: colorspace unhandled: XYSCSS=422; only 4:2:0 with 8-bit samples is read (C420, C420jpeg, "
          "C420mpeg2, C420paldv)\n" },
        { "YUV4MPEG2 W16 H16 C420p10\x01\x9b\nFRAME\n",
          "y4m [error]: colorspace unhandled: C420p10\\x01\\x9b; only 4:2:0 with 8-bit samples is read (C420, "
          "C420jpeg, C420mpeg2, C420paldv)\n" },
        { "YUV4MPEG2 H16\nFRAME\n", "y4m [error]: invalid frame size 0x16\n" },
        { "YUV4MPEG2 W99999999999 H16\nFRAME\n", "y4m [error]: invalid frame size 0x16\n" },
        { "YUV4MPEG2 W40000 H40000\nFRAME\n", "y4m [error]: invalid frame size 40000x40000\n" },
        { "YUV4MPEG2 W2000000000 H2000000003\nFRAME\n", "y4m [error]: invalid frame size 2000000000x2000000003\n" },
        /* not a stream header: what is wrong with it */
        { "YUV4MPEG W16 H16\nFRAME\n",
          "y4m [error]: not a YUV4MPEG2 stream: it begins with \"YUV4MPEG \", where \"YUV4MPEG2\" belongs\n" },
        { std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
          "y4m [error]: not a YUV4MPEG2 stream: it begins with \"\\x89PNG\\x0d\\x0a\", where "
          "\"YUV4MPEG2\" belongs\n" },
        { "\"YUV", "y4m [error]: not a YUV4MPEG2 stream: it begins with \"\\x22YUV\", where \"YUV4MPEG2\" belongs\n" },
        { "YUV4MPEG2 W16 H16",
          "y4m [error]: the input ends within the stream header, after 17 bytes and before its line end\n" },
        { "YUV4", "y4m [error]: the input ends within the stream header, after 4 bytes and before its line end\n" },
        { "", "y4m [error]: the file is empty\n" },
        { "YUV4MPEG2 W16" + std::string(2000, ' ') + "H16\nFRAME\n",
          "y4m [error]: the stream header has no line end within its first 1024 bytes\n" },
        { std::string("YUV4MPEG2 W16 H16\0\nFRAME\n", 25), "y4m [error]: the stream header holds a zero byte\n" },
    };
    TempDir dir;
    for (auto &c : cases) {
        // Cut to 40 characters so that the header padded with 2000 spaces does not flood a
        // failure's output.
        SCOPED_TRACE(c.data.substr(0, 40));
        write_file(dir.file("s.y4m"), c.data);
        Input in(&y4m_input);
        testing::internal::CaptureStderr();
        EXPECT_NE(in.open(dir.file("s.y4m")), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    /* a pipe that its writer closed without a byte */
    PipeWriter pipe(dir, "");
    Input in(&y4m_input);
    testing::internal::CaptureStderr();
    // An empty pipe gets a different message from the empty file above, since the cause lies with
    // the program writing into it.
    EXPECT_NE(in.open(pipe.name), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "y4m [error]: the input ended before its first byte: nothing was written into it (did the program "
              "that feeds it fail?)\n");
}

TEST(InputY4m, FramesCountAndSeek)
{
    TempDir dir;
    const int w = 16, h = 8;
    write_file(dir.file("c.y4m"), make_y4m(w, h, 5));
    Input in(&y4m_input);
    ASSERT_EQ(in.open(dir.file("c.y4m")), 0);
    // The rate in the stream header replaces the preset 24.
    EXPECT_EQ(in.props.i_fps_num, 25);
    EXPECT_EQ(in.m->get_frame_count(in.h), 5);
    ASSERT_EQ(in.read(2), 0);
    EXPECT_EQ(in.frame(), make_frame(w, h, 2));
    ASSERT_EQ(in.read(3), 0);
    EXPECT_EQ(in.frame(), make_frame(w, h, 3));
    ASSERT_EQ(in.read(4), 0);
    EXPECT_EQ(in.read(5), 1);   /* the clean end */
}

TEST(InputY4m, LongerFrameHeadersAreSkipped)
{
    TempDir dir;
    const int w = 16, h = 8;
    // This header is 17 bytes long, the number subtracted in the expected count below.
    std::string s = "YUV4MPEG2 W16 H8\n";
    for (int n = 0; n < 4; n++)
        s += "FRAME Ixyz\n" + make_frame(w, h, n);
    write_file(dir.file("c.y4m"), s);
    Input in(&y4m_input);
    ASSERT_EQ(in.open(dir.file("c.y4m")), 0);
    /* counted with 6-byte frame headers before any was read, a partial
     * frame's worth rounding up (reading past the end is a clean end) */
    int64_t frame = input_frame_size(w, h);
    // The four frames take 4 * (11 + 192) = 812 bytes after the stream header. Divided by the
    // assumed 6 + 192 = 198 and rounded up that gives 5, one more than there are, so the count is
    // an estimate here.
    EXPECT_EQ(in.m->get_frame_count(in.h), (int)((s.size() - 17 + frame + 5) / (frame + 6)));
    // Frame 0 must be read first, as this is how the module learns that frame headers are 11 bytes
    // long. Frame 2 then lies at 17 + 2 * 203 = 423; with 6-byte headers the seek would land at
    // 413, inside frame 1.
    ASSERT_EQ(in.read(0), 0);
    EXPECT_EQ(in.frame(), make_frame(w, h, 0));
    /* the seek uses the length of the last header seen */
    ASSERT_EQ(in.read(2), 0);
    EXPECT_EQ(in.frame(), make_frame(w, h, 2));
}

TEST(InputY4m, DamagedFramesAreReadErrors)
{
    const int w = 16, h = 8;
    std::string head = "YUV4MPEG2 W16 H8\n";
    struct Case
    {
        // The tail stands where frame 1 should begin. The hex number in a bad-magic message is the
        // first four bytes read as a little-endian value: GARB is 47 41 52 42 and prints as
        // 42524147. Unprintable bytes show as dots, and a leading zero is not printed.
        std::string tail, message;
    } cases[] = {
        { "GARBAGE\n", "y4m [error]: bad header magic (42524147 <=> GARBA)\n" },
        { std::string("FR\x01\x02Mx\n", 8), "y4m [error]: bad header magic (2015246 <=> FR..M)\n" },
        { "FRA", "y4m [error]: incomplete frame header at frame 1\n" },
        { "FRAME" + std::string(100, 'x') + "\n", "y4m [error]: bad frame header!\n" },
        { "FRAME", "y4m [error]: bad frame header!\n" },
        { "FRAME\n" + make_frame(w, h, 1).substr(0, 100), "y4m [error]: incomplete frame 1: the input ends within it\n" },
    };
    TempDir dir;
    for (auto &c : cases) {
        SCOPED_TRACE(c.message);
        // Frame 0 is whole, so opening and the first read must succeed and the damage must surface
        // only when frame 1 is reached.
        write_file(dir.file("d.y4m"), head + "FRAME\n" + make_frame(w, h, 0) + c.tail);
        Input in(&y4m_input);
        ASSERT_EQ(in.open(dir.file("d.y4m")), 0);
        ASSERT_EQ(in.read(0), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(in.read(1), OVRA_INPUT_READ_ERROR);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST(InputY4m, SeekInAPipeReadsAndDropsFrames)
{
    TempDir dir;
    std::string s = "YUV4MPEG2 W16 H8 F30:1\n";
    // Even frames get a 9-byte header and odd ones a 6-byte header, so skipping by one fixed
    // length would lose its place; each dropped frame's header has to be parsed for its own line
    // end.
    for (int n = 0; n < 5; n++)
        s += (n % 2 ? "FRAME\n" : "FRAME Ip\n") + make_frame(16, 8, n);
    PipeWriter pipe(dir, s);
    Input in(&y4m_input);
    ASSERT_EQ(in.open(pipe.name), 0);
    EXPECT_EQ(in.m->get_frame_count(in.h), 0);
    ASSERT_EQ(in.read(3), 0);
    EXPECT_EQ(in.frame(), make_frame(16, 8, 3));
    ASSERT_EQ(in.read(4), 0);
    EXPECT_EQ(in.frame(), make_frame(16, 8, 4));
    EXPECT_EQ(in.read(5), 1);
}

TEST(OutputRaw, WritesUnitsUnchanged)
{
    TempDir dir;
    hnd_t h;
    ASSERT_EQ(raw_output.open(dir.file("o.264").c_str(), &h), 0);
    // Three units back to back, of 7, 5 and 6 bytes, with both 4-byte and 3-byte start codes. The
    // mix shows that the output neither adds nor rewrites start codes.
    uint8_t buf[] = { 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 1, 6, 5, 9 };
    ovra_nal_t nal[3] = { { 3, 7, 7, buf }, { 3, 8, 5, buf + 7 }, { 0, 6, 6, buf + 12 } };
    EXPECT_EQ(raw_output.configure(h, nullptr), 0);
    // The result is the number of bytes written for all three units: 7 + 5 + 6 = 18.
    EXPECT_EQ(raw_output.write_headers(h, nal), 18);
    uint8_t frame[] = { 0, 0, 1, 0x65, 0x88, 0x84 };
    ovra_picture_t pic;
    memset(&pic, 0, sizeof(pic));
    EXPECT_EQ(raw_output.write_frame(h, frame, 6, &pic), 6);
    EXPECT_EQ(raw_output.close(h, 10, 9), 0);
    // Compared only after close, because written bytes may sit in the stream's buffer until then.
    EXPECT_EQ(read_file(dir.file("o.264")), std::string((char *)buf, 18) + std::string((char *)frame, 6));
}

TEST(OutputRaw, WriteAndCloseFailuresAreReported)
{
    std::string big(1 << 20, 'x'), small(16, 'y');
    ovra_picture_t pic;
    memset(&pic, 0, sizeof(pic));

    /* a write larger than the stream's buffer fails at once */
    hnd_t h;
    // On Linux /dev/full opens normally, but every write to it fails as if the disk were full.
    ASSERT_EQ(raw_output.open("/dev/full", &h), 0);
    EXPECT_LT(raw_output.write_frame(h, (uint8_t *)big.data(), (int)big.size(), &pic), 0);
    raw_output.close(h, -1, -1);

    /* a buffered one fails when the stream is closed */
    ASSERT_EQ(raw_output.open("/dev/full", &h), 0);
    // The 16 bytes only reach the buffer, so the write reports success. A caller therefore has to
    // check the result of close as well to know that the file is complete.
    EXPECT_EQ(raw_output.write_frame(h, (uint8_t *)small.data(), (int)small.size(), &pic), 16);
    EXPECT_NE(raw_output.close(h, -1, -1), 0);

    TempDir dir;
    // The directories in the path do not exist and open does not create them, so it has to fail.
    EXPECT_NE(raw_output.open(dir.file("no/such/dir.264").c_str(), &h), 0);
}
