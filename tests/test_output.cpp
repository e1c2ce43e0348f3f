/* The container outputs: files read back by FFmpeg's demuxers and decoder,
 * by mkvtoolnix and (MP4) by a browser, and the ways a run can fail. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "frontend.h"
#include "oracle.h"
#include "output/avcc.h"
#include "output/ebml.h"
#include "test_cli_decode.h"
#include "test_cli_util.h"

using namespace cli_test;

namespace {

#ifdef OVRA_DEPS_PREFIX
const std::string deps_bin = std::string(OVRA_DEPS_PREFIX) + "/bin/";
#else
const std::string deps_bin;
#endif

/* Runs a shell command; its standard output, the status in *status. */
std::string run_cmd(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

/* A program on PATH, or "". */
std::string find_program(const std::string &name)
{
    std::string out = run_cmd("command -v " + name + " 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

/* ---- the encode, with what the encoder returned -------------------------- */

struct Frame
{
    int64_t pts, dts;
    bool key;
    int type;
    std::vector<uint8_t> data;      /* length-prefixed units */
};

struct Recording
{
    ovra_param_t param;             /* as the output was configured */
    std::vector<uint8_t> sps, pps, sei;
    std::vector<Frame> frames;
    int64_t largest = -2, second = -2;
    int close_ret = 1;
};

Recording *g_rec;
output_module_t g_inner;

int rec_open(const char *name, hnd_t *h)
{
    return g_inner.open(name, h);
}
int rec_configure(hnd_t h, ovra_param_t *p)
{
    g_rec->param = *p;
    return g_inner.configure(h, p);
}
int rec_write_headers(hnd_t h, ovra_nal_t *nal)
{
    g_rec->sps.assign(nal[0].p_payload, nal[0].p_payload + nal[0].i_payload);
    g_rec->pps.assign(nal[1].p_payload, nal[1].p_payload + nal[1].i_payload);
    g_rec->sei.assign(nal[2].p_payload, nal[2].p_payload + nal[2].i_payload);
    return g_inner.write_headers(h, nal);
}
int rec_write_frame(hnd_t h, uint8_t *data, int size, ovra_picture_t *pic)
{
    g_rec->frames.push_back({ pic->i_pts, pic->i_dts, pic->b_keyframe != 0, pic->i_type,
                              std::vector<uint8_t>(data, data + size) });
    return g_inner.write_frame(h, data, size, pic);
}
int rec_close(hnd_t h, int64_t largest, int64_t second)
{
    g_rec->largest = largest;
    g_rec->second = second;
    return g_rec->close_ret = g_inner.close(h, largest, second);
}
const output_module_t recorder = { rec_open, rec_configure, rec_write_headers, rec_write_frame, rec_close };

/* An input of clip frames, with timestamps of its own when pts is set. */
struct MemInput
{
    const oracle::Clip *clip;
    std::vector<int64_t> pts;
    int fail_at = -1;               /* a read error at this frame */
};

int mem_frames(hnd_t h)
{
    return ((MemInput *)h)->clip->frames;
}
int mem_alloc(ovra_picture_t *pic, int csp, int w, int h)
{
    return ovra_picture_alloc(pic, csp, w, h);
}
int mem_read(ovra_picture_t *pic, hnd_t h, int i)
{
    MemInput *in = (MemInput *)h;
    if (i == in->fail_at)
        return OVRA_INPUT_READ_ERROR;
    if (i >= in->clip->frames)
        return 1;
    const int w = in->clip->width, hh = in->clip->height;
    const uint8_t *src = in->clip->frame(i);
    for (int p = 0; p < 3; p++) {
        int pw = p ? w / 2 : w, ph = p ? hh / 2 : hh;
        for (int y = 0; y < ph; y++)
            memcpy(pic->img.plane[p] + (size_t)y * pic->img.i_stride[p], src + (size_t)y * pw, pw);
        src += (size_t)pw * ph;
    }
    if (!in->pts.empty())
        pic->i_pts = in->pts[i];
    return 0;
}
int mem_close(hnd_t)
{
    return 0;
}
const input_module_t mem_input = { nullptr, mem_frames, mem_alloc, mem_read, nullptr, ovra_picture_clean, mem_close };

struct Encoded
{
    int ret = -1;
    Recording rec;
    std::string file, dump;
};

/* Runs the program's own steps (options, output selection, encode loop) on
 * the clip, writing to out.<ext> in the directory, with the output module
 * wrapped so that what the encoder returned is kept. */
Encoded encode_to(const TempDir &dir, const std::string &ext, std::vector<std::string> opts,
                  const oracle::Clip &clip, const std::vector<int64_t> &pts = {}, int tb_num = 0, int tb_den = 0,
                  int fail_at = -1)
{
    Encoded e;
    e.file = dir.file("out." + ext);
    e.dump = dir.file("rec.yuv");
    std::vector<std::string> args = { "ovra", "--qp", "26", "--no-progress", "--quiet", "--dump-yuv", e.dump };
    args.insert(args.end(), opts.begin(), opts.end());
    args.insert(args.end(), { "-o", e.file, "clip" });
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);

    static ovra_param_t param;
    static cli_opts_t cli;
    if (parse_options((int)args.size(), argv.data(), &param, &cli) || select_output(&param, &cli)) {
        free(param.psz_dump_yuv);
        param.psz_dump_yuv = nullptr;
        return e;
    }
    g_rec = &e.rec;
    g_inner = current_output;
    current_output = recorder;

    MemInput in;
    in.clip = &clip;
    in.pts = pts;
    in.fail_at = fail_at;
    current_input = mem_input;
    cli.opt.input_handle = &in;
    param.i_csp = OVRA_CSP_I420;
    param.i_width = clip.width;
    param.i_height = clip.height;
    param.b_vfr_input = !pts.empty();
    if (param.b_vfr_input) {
        param.i_timebase_num = tb_num;
        param.i_timebase_den = tb_den;
    } else {
        param.i_timebase_num = param.i_fps_den;
        param.i_timebase_den = param.i_fps_num;
    }
    e.ret = run_encode(&param, &cli.opt);
    if (cli.opt.qpfile)
        fclose(cli.opt.qpfile);
    free(param.psz_dump_yuv);   /* the option's copy, which the program keeps to its end */
    param.psz_dump_yuv = nullptr;
    g_rec = nullptr;
    return e;
}

/* ---- reading the file back ----------------------------------------------- */

struct Probe
{
    std::map<std::string, std::string> stream;
    std::vector<std::map<std::string, std::string>> packets;
    double duration = 0;        /* of the file, seconds */
    int status = -1;
};

/* ffprobe's view of the video stream and its packets (compact form, one
 * "section|key=value|..." line each). */
Probe ffprobe(const std::string &file)
{
    Probe pr;
    std::string out = run_cmd("'" + deps_bin + "ffprobe' -v error -select_streams v:0 -count_packets "
                              "-show_entries stream=codec_name,width,height,sample_aspect_ratio,avg_frame_rate,"
                              "r_frame_rate,nb_read_packets,field_order:packet=pts,dts,flags,pts_time:format=duration -of compact '" +
                                  file + "' 2>&1",
                              &pr.status);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, std::string> m;
        std::istringstream fields(line);
        std::string section, kv;
        std::getline(fields, section, '|');
        while (std::getline(fields, kv, '|')) {
            size_t eq = kv.find('=');
            if (eq != std::string::npos)
                m[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        if (section == "packet")
            pr.packets.push_back(m);
        else if (section == "stream")
            pr.stream = m;
        else if (section == "format")
            pr.duration = atof(m["duration"].c_str());
        else
            pr.status = -2;     /* a complaint */
    }
    return pr;
}

double fraction(const std::string &s)
{
    double n = 0, d = 1;
    if (sscanf(s.c_str(), "%lf/%lf", &n, &d) != 2 || !d)
        return 0;
    return n / d;
}

/* The NAL units of an Annex B stream, without their start codes. */
std::vector<std::string> split_annexb(const std::string &s)
{
    std::vector<std::string> units;
    size_t i = 0, start = std::string::npos;
    while (i + 2 < s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && s[end - 1] == 0)
                    end--;
                units.push_back(s.substr(start, end - start));
            }
            i += 3;
            start = i;
        } else
            i++;
    }
    if (start != std::string::npos)
        units.push_back(s.substr(start));
    return units;
}

/* The units of length-prefixed data. */
void split_prefixed(const std::vector<uint8_t> &d, std::vector<std::string> &units)
{
    size_t i = 0;
    while (i + 4 <= d.size()) {
        size_t n = (size_t)d[i] << 24 | d[i + 1] << 16 | d[i + 2] << 8 | d[i + 3];
        units.push_back(std::string((const char *)d.data() + i + 4, std::min(n, d.size() - i - 4)));
        i += 4 + n;
    }
}

std::string hex(const std::vector<uint8_t> &d)
{
    std::string s;
    char b[3];
    for (uint8_t c : d) {
        snprintf(b, sizeof(b), "%02x", c);
        s += b;
    }
    return s;
}

int64_t gcd(int64_t a, int64_t b)
{
    return b ? gcd(b, a % b) : a;
}

/* The packet times a demuxer of the container should report for a frame
 * the encoder stamped (pts, dts) in its timebase; no dts for Matroska,
 * which stores none. */
struct Times
{
    int64_t pts, dts;
};
Times container_times(const std::string &ext, const ovra_param_t &p, const Frame &f, int64_t first_pts)
{
    const double num = p.i_timebase_num, den = p.i_timebase_den;
    if (ext == "mkv")
        return { (int64_t)(f.pts * num * 1000000000 / den + 0.5) / 50000, INT64_MIN };
    if (ext == "flv")
        return { (int64_t)(f.pts * 1000 * num / den + 0.5), (int64_t)(f.dts * 1000 * num / den + 0.5) };
    /* MP4's timeline starts with the first frame */
    return { (f.pts - first_pts) * p.i_timebase_num, (f.dts - first_pts) * p.i_timebase_num };
}

/* A number of FLV's onMetaData, found by its key; NaN when missing. */
double flv_meta(const std::string &file, const std::string &key)
{
    std::string data = read_file(file);
    std::string k = std::string(1, '\0') + (char)key.size() + key + '\0';
    size_t at = data.find(k);
    if (at == std::string::npos || at + k.size() + 8 > data.size())
        return NAN;
    uint64_t u = 0;
    for (int i = 0; i < 8; i++)
        u = u << 8 | (uint8_t)data[at + k.size() + i];
    double d;
    memcpy(&d, &u, 8);
    return d;
}

bool have_tools()
{
    return !deps_bin.empty() && oracle::available();
}

/* Every check of one written file against what the encoder returned. */
void check_file(const TempDir &dir, const std::string &ext, const Encoded &e, const oracle::Clip &clip,
                int sar_w, int sar_h, bool interlaced, const std::vector<int64_t> &vfr_ms)
{
    const Recording &r = e.rec;
    const ovra_param_t &p = r.param;
    const int n = (int)r.frames.size();
    ASSERT_EQ(n, clip.frames);

    /* the stream as FFmpeg's demuxer sees it */
    Probe pr = ffprobe(e.file);
    ASSERT_EQ(pr.status, 0);
    EXPECT_EQ(pr.stream["codec_name"], "h264");
    EXPECT_EQ(pr.stream["width"], std::to_string(clip.width));
    EXPECT_EQ(pr.stream["height"], std::to_string(clip.height));
    if (sar_w) {
        EXPECT_EQ(pr.stream["sample_aspect_ratio"], std::to_string(sar_w) + ":" + std::to_string(sar_h));
    } else {
        /* none in the stream: Matroska's display size still says square */
        EXPECT_EQ(pr.stream["sample_aspect_ratio"], ext == "mkv" ? "1:1" : "N/A");
    }
    EXPECT_EQ(pr.stream["nb_read_packets"], std::to_string(n));
    EXPECT_EQ(pr.stream["field_order"], interlaced ? "tt" : "progressive");
    if (!p.b_vfr_input) {
        double fps = (double)p.i_fps_num / p.i_fps_den;
        /* FLV keeps the rate as a double, which the demuxer approximates */
        EXPECT_NEAR(fraction(pr.stream["avg_frame_rate"]), fps, fps * 2e-4) << pr.stream["avg_frame_rate"];
    }
    /* the last frame lasts as long as the one before it; the MP4 timeline
     * starts at the first frame, the others at 0 */
    double duration = (double)n * p.i_fps_den / p.i_fps_num;
    if (p.b_vfr_input)
        duration = (2.0 * vfr_ms[n - 1] - vfr_ms[n - 2] - (ext == "mp4" ? vfr_ms[0] : 0)) / 1000;
    EXPECT_NEAR(pr.duration, duration, 1.5e-3);
    if (ext == "flv") {
        /* the metadata patched at close */
        struct stat st;
        ASSERT_EQ(stat(e.file.c_str(), &st), 0);
        EXPECT_EQ(flv_meta(e.file, "width"), clip.width);
        EXPECT_EQ(flv_meta(e.file, "height"), clip.height);
        EXPECT_NEAR(flv_meta(e.file, "duration"), duration, 1e-9);
        EXPECT_EQ(flv_meta(e.file, "filesize"), (double)st.st_size);
        EXPECT_NEAR(flv_meta(e.file, "videodatarate"), st.st_size * 8 / (duration * 1000), 1e-6);
        EXPECT_NEAR(flv_meta(e.file, "framerate"), p.b_vfr_input ? n / duration : (double)p.i_fps_num / p.i_fps_den,
                    1e-9);
    }
    if (ext == "mp4") {
        /* the track's display size, 16.16: the wider side stretched by the SAR */
        std::string data = read_file(e.file);
        size_t at = data.find("tkhd");
        ASSERT_NE(at, std::string::npos);
        ASSERT_LE(at + 4 + 84, data.size());
        auto be32 = [&](size_t i) {
            return (uint32_t)(uint8_t)data[i] << 24 | (uint32_t)(uint8_t)data[i + 1] << 16 |
                   (uint32_t)(uint8_t)data[i + 2] << 8 | (uint8_t)data[i + 3];
        };
        double g = sar_w ? (double)sar_w / sar_h : 1;
        uint32_t dw = g > 1 ? (uint32_t)(clip.width * 65536.0 * g) : (uint32_t)clip.width << 16;
        uint32_t dh = g > 1 ? (uint32_t)clip.height << 16 : (uint32_t)(clip.height * 65536.0 / g);
        EXPECT_EQ(be32(at + 4 + 76), dw);
        EXPECT_EQ(be32(at + 4 + 80), dh);
    }
    ASSERT_EQ((int)pr.packets.size(), n);
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE("packet " + std::to_string(i));
        Times t = container_times(ext, p, r.frames[i], r.frames[0].pts);
        EXPECT_EQ(pr.packets[i]["pts"], std::to_string(t.pts));
        if (t.dts != INT64_MIN) {
            EXPECT_EQ(pr.packets[i]["dts"], std::to_string(t.dts));
        }
        EXPECT_EQ(pr.packets[i]["flags"][0] == 'K', r.frames[i].key);
    }

    /* copied out as a raw stream: the units the encoder returned, with the
     * parameter sets of the configuration record before the keyframes (the
     * filter is named: FFmpeg only guesses it when the first packet does
     * not happen to begin like a start code) */
    std::string raw = dir.file("copy.264");
    int st;
    run_cmd("'" + deps_bin + "ffmpeg' -v error -y -i '" + e.file + "' -c copy -bsf:v h264_mp4toannexb -f h264 '" +
                raw + "'",
            &st);
    ASSERT_EQ(st, 0);
    std::vector<std::string> got = split_annexb(read_file(raw)), headers, want, got_units;
    split_prefixed(r.sps, headers);
    split_prefixed(r.pps, headers);
    ASSERT_EQ(headers.size(), 2u);
    split_prefixed(r.sei, want);
    for (auto &f : r.frames)
        split_prefixed(f.data, want);
    size_t first_slice = got.size(), first_sps = got.size(), first_pps = got.size();
    for (size_t i = 0; i < got.size(); i++) {
        int type = got[i].empty() ? -1 : got[i][0] & 0x1f;
        if (type == 7 || type == 8) {
            EXPECT_EQ(got[i], headers[type - 7]);
            (type == 7 ? first_sps : first_pps) = std::min(type == 7 ? first_sps : first_pps, i);
        } else {
            if (type == 1 || type == 5)
                first_slice = std::min(first_slice, i);
            got_units.push_back(got[i]);
        }
    }
    EXPECT_LT(first_sps, first_slice);
    EXPECT_LT(first_pps, first_slice);
    EXPECT_TRUE(got_units == want) << got_units.size() << " units against " << want.size();

    /* decoded straight from the container: the reconstruction */
    std::vector<DecodedFrame> frames;
    ASSERT_TRUE(decode_h264(e.file, frames, nullptr));
    ASSERT_EQ((int)frames.size(), n);
    std::string rec = read_file(e.dump);
    const size_t fs = clip.frame_size();
    ASSERT_EQ(rec.size(), fs * n);
    for (int i = 0; i < n; i++)
        EXPECT_TRUE(frames[i].yuv == rec.substr(i * fs, fs)) << "frame " << i;
}

/* mkvtoolnix's view: track, codec private data, default duration and
 * display size. */
void check_mkvtoolnix(const Encoded &e, int d_w, int d_h)
{
    const Recording &r = e.rec;
    int st;
    std::string json = run_cmd("mkvmerge -J '" + e.file + "'", &st);
    EXPECT_EQ(st, 0) << json;
    std::vector<uint8_t> avcc;
    ovra_nal_t sps = { 0, 7, (int)r.sps.size(), (uint8_t *)r.sps.data() };
    ovra_nal_t pps = { 0, 8, (int)r.pps.size(), (uint8_t *)r.pps.data() };
    ASSERT_TRUE(avcc_build(avcc, &sps, &pps));
    EXPECT_NE(json.find("\"codec_id\": \"V_MPEG4/ISO/AVC\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"codec_private_data\": \"" + hex(avcc) + "\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"pixel_dimensions\": \"" + std::to_string(r.param.i_width) + "x" +
                        std::to_string(r.param.i_height) + "\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"errors\": []"), std::string::npos) << json;
    if (!r.param.b_vfr_input) {
        int64_t dd = (int64_t)r.param.i_fps_den * 1000000000 / r.param.i_fps_num;
        EXPECT_NE(json.find("\"default_duration\": " + std::to_string(dd) + ","), std::string::npos) << json;
    } else
        EXPECT_EQ(json.find("default_duration"), std::string::npos) << json;

    std::string info = run_cmd("mkvinfo '" + e.file + "'", &st);
    EXPECT_EQ(st, 0) << info;
    EXPECT_NE(info.find("Codec ID: V_MPEG4/ISO/AVC"), std::string::npos) << info;
    EXPECT_NE(info.find("Codec's private data: size " + std::to_string(avcc.size())), std::string::npos) << info;
    EXPECT_NE(info.find("Display width: " + std::to_string(d_w) + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Display height: " + std::to_string(d_h) + "\n"), std::string::npos) << info;
}

/* A qpfile that forces I b B b P ... so that B frames are reordered: one
 * referenced B in the middle of each group of three. */
std::string forced_b_qpfile(int frames)
{
    std::string q;
    const char pattern[] = "bBbP";
    for (int i = 0; i < frames; i++) {
        char type = i == 0 ? 'I' : i == frames - 1 ? 'P' : pattern[(i - 1) % 4];
        q += std::to_string(i) + " " + type + " -1\n";
    }
    return q;
}

} // namespace

TEST(OutputContainers, ReadBackMatchesTheEncoder)
{
    if (!have_tools())
        GTEST_SKIP() << "needs the dependency build";
    const bool mkvtools = !find_program("mkvmerge").empty() && !find_program("mkvinfo").empty();
    ASSERT_TRUE(mkvtools) << "mkvmerge and mkvinfo are needed (tools/deps.sh installs them)";
    const oracle::Clip clip = oracle::lavfi_clip("testsrc2", 64, 48, 10);
    ASSERT_FALSE(clip.empty());
    TempDir dir;
    write_file(dir.file("b.qp"), forced_b_qpfile(clip.frames));

    /* variable frame rate: the caller's own timestamps, milliseconds, from
     * 0 and from later on */
    const std::vector<int64_t> vfr = { 0, 40, 80, 100, 140, 200, 233, 266, 300, 400 };
    std::vector<int64_t> vfr_late;
    for (int64_t t : vfr)
        vfr_late.push_back(t + 1000);
    struct Case
    {
        const char *name;
        std::vector<std::string> opts;
        std::vector<int64_t> vfr;   /* none: constant frame rate */
        int sar_w, sar_h;           /* given to the encoder, 0 = none */
        int d_w, d_h;               /* Matroska's display size */
        bool interlaced;
    } cases[] = {
        { "no B frames, 25 fps", { "--bframes", "0", "--fps", "25" }, {}, 0, 0, 4, 3, false },
        { "B pyramid, 24000/1001", { "--bframes", "3", "--b-pyramid", "normal", "--fps", "24000/1001" }, {}, 0, 0,
          4, 3, false },
        { "sar 4:3", { "--bframes", "0", "--sar", "4:3" }, {}, 4, 3, 16, 9, false },
        { "interlaced", { "--bframes", "0", "--interlaced" }, {}, 0, 0, 4, 3, true },
        { "variable frame rate from 1 s", { "--bframes", "0" }, vfr_late, 0, 0, 4, 3, false },
        /* B frames forced by a qpfile */
        { "variable frame rate, B pyramid",
          { "--bframes", "3", "--b-pyramid", "normal", "--qpfile", dir.file("b.qp") }, vfr, 0, 0, 4, 3, false },
    };
    for (const char *ext : { "mkv", "flv", "mp4" })
        for (auto &c : cases) {
            SCOPED_TRACE(std::string(ext) + ": " + c.name);
            Encoded e = encode_to(dir, ext, c.opts, clip, c.vfr, 1, 1000);
            ASSERT_EQ(e.ret, 0);
            ASSERT_EQ(e.rec.close_ret, 0);
            /* B frames, decided or forced, come out reordered */
            bool reordered = false;
            for (size_t i = 1; i < e.rec.frames.size(); i++)
                reordered |= e.rec.frames[i].pts < e.rec.frames[i - 1].pts;
            EXPECT_EQ(reordered, c.opts[1] == "3");
            check_file(dir, ext, e, clip, c.sar_w, c.sar_h, c.interlaced, c.vfr);
            if (!strcmp(ext, "mkv"))
                check_mkvtoolnix(e, c.d_w, c.d_h);
        }
}

namespace {

/* The units of a real encoder's headers and first frame, for driving the
 * modules directly. */
struct Units
{
    ovra_param_t param;
    std::vector<uint8_t> headers, frame;
    ovra_nal_t nal[3];
    ovra_picture_t out;
    bool ok = false;

    Units()
    {
        param = oracle::params({ { "qp", "26" }, { "annexb", "0" }, { "repeat-headers", "0" } });
        param.i_width = 64;
        param.i_height = 48;
        param.i_timebase_num = 1;
        param.i_timebase_den = 25;
        param.b_vfr_input = 0;
        param.i_log_level = OVRA_LOG_WARNING;
        ovra_encoder_t *h = ovra_encoder_open(&param);
        if (!h)
            return;
        ovra_encoder_parameters(h, &param);
        ovra_nal_t *n;
        int i_nal;
        if (ovra_encoder_headers(h, &n, &i_nal) >= 0 && i_nal >= 3) {
            int size = n[0].i_payload + n[1].i_payload + n[2].i_payload;
            headers.assign(n[0].p_payload, n[0].p_payload + size);
            for (int i = 0, at = 0; i < 3; at += n[i].i_payload, i++)
                nal[i] = { n[i].i_ref_idc, n[i].i_type, n[i].i_payload, headers.data() + at };
        }
        ovra_picture_t pic;
        ovra_picture_alloc(&pic, OVRA_CSP_I420, 64, 48);
        memset(pic.img.plane[0], 100, 64 * 48 * 3 / 2);
        pic.i_pts = 0;
        int size = ovra_encoder_encode(h, &n, &i_nal, &pic, &out);
        while (size == 0 && ovra_encoder_delayed_frames(h) > 0)
            size = ovra_encoder_encode(h, &n, &i_nal, nullptr, &out);
        if (size > 0) {
            frame.assign(n[0].p_payload, n[0].p_payload + size);
            ok = !headers.empty();
        }
        ovra_picture_clean(&pic);
        ovra_encoder_close(h);
    }
};

const output_module_t *module_of(const std::string &ext)
{
    return ext == "mkv" ? &mkv_output : ext == "flv" ? &flv_output : &mp4_output;
}

const char *const containers[] = { "mkv", "flv", "mp4" };

} // namespace

/* What the program prints and returns when the output cannot be written,
 * for each container; none of these may pass for a finished file. */
TEST(OutputContainers, WriteFailuresEndWithAnError)
{
    if (!have_tools())
        GTEST_SKIP() << "needs the dependency build";
    TempDir dir;
    write_file(dir.file("clip.y4m"), make_y4m(64, 48, 10));
    mkfifo(dir.file("fifo.mp4").c_str(), 0600);
    const std::string bin = OVRA_BIN_PATH;
    const std::string failed = "ovra [error]: writing the output file failed\n";

    for (const char *ext : containers) {
        SCOPED_TRACE(ext);
        const std::string name = std::string("o.") + ext, mp4 = !strcmp(ext, "mp4") ? "mp4" : "";
        auto not_regular = [&](const std::string &file) {
            return "mp4 [error]: MP4 output is incompatible with non-regular file `" + file +
                   "'\novra [error]: could not open output file `" + file + "'\n";
        };

        /* a directory that is not there */
        RunResult r = run_ovra(dir, { "--qp", "26", "--quiet", "-o", "no/dir/" + name, "clip.y4m" });
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("ovra [error]: could not open output file `no/dir/" + name + "'\n"), std::string::npos)
            << r.err;

        /* a full device; MP4 refuses what it cannot seek in */
        r = run_ovra(dir, { "--qp", "26", "--quiet", "--no-progress", "--muxer", ext, "-o", "/dev/full", "clip.y4m" });
        EXPECT_EQ(r.status, 255);
        if (mp4.empty()) {
            EXPECT_NE(r.err.find(failed), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find(not_regular("/dev/full")), std::string::npos) << r.err;
        }

        /* a full disk: a file size limit that the headers fit in and the
         * frames do not */
        int st;
        std::string err = run_cmd("cd '" + dir.path + "' && trap '' XFSZ && ulimit -f 2 && '" + bin +
                                      "' --qp 26 --quiet --no-progress -o full." + ext + " clip.y4m 2>&1 >/dev/null",
                                  &st);
        EXPECT_EQ(st, 255);
        EXPECT_NE(err.find(failed), std::string::npos) << err;

        /* standard output, a reader that went away; MP4 takes no pipe and
         * no FIFO (and must not wait for a reader to open it) */
        signal(SIGPIPE, SIG_IGN);
        Child child(dir, { "--qp", "26", "--quiet", "--no-progress", "--muxer", ext, "-o", "-", "clip.y4m" }, true);
        close(child.out_fd);
        child.out_fd = -1;
        EXPECT_EQ(child.wait(), 255);
        err = read_file(child.err_name);
        if (mp4.empty()) {
            EXPECT_NE(err.find(failed), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find(not_regular("-")), std::string::npos) << err;
            EXPECT_FALSE(std::ifstream(dir.file("-")).good()) << "a file named - was created";
            err = run_cmd("cd '" + dir.path + "' && timeout 20 '" + bin +
                              "' --qp 26 --quiet -o fifo.mp4 clip.y4m 2>&1 >/dev/null",
                          &st);
            EXPECT_EQ(st, 255);
            EXPECT_NE(err.find(not_regular("fifo.mp4")), std::string::npos) << err;
        }
    }
}

/* A run that ends on an input error, or on no input at all, still leaves a
 * finished file that reads and decodes. */
TEST(OutputContainers, FilesEndedEarlyAreFinished)
{
    if (!have_tools())
        GTEST_SKIP() << "needs the dependency build";
    TempDir dir;
    std::string y4m = make_y4m(64, 48, 6, "F25:1");
    write_file(dir.file("bad.y4m"), y4m.substr(0, y4m.rfind("FRAME")) + "FRAMX\n" + make_frame(64, 48, 5));
    write_file(dir.file("empty.y4m"), "YUV4MPEG2 W64 H48 F25:1\n");
    write_file(dir.file("one.y4m"), make_y4m(64, 48, 1, "F25:1"));

    for (const char *ext : containers) {
        SCOPED_TRACE(ext);
        const std::string out = std::string("bad.") + ext;
        RunResult r = run_ovra(dir, { "--qp", "26", "--no-progress", "--dump-yuv", "rec.yuv", "-o", out, "bad.y4m" });
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("ovra [error]: the input ended on a read error"), std::string::npos) << r.err;
        Probe pr = ffprobe(dir.file(out));
        EXPECT_EQ(pr.status, 0);
        EXPECT_EQ(pr.stream["nb_read_packets"], "5");
        EXPECT_NEAR(pr.duration, 0.2, 1e-3);
        std::vector<DecodedFrame> frames;
        ASSERT_TRUE(decode_h264(dir.file(out), frames, nullptr));
        ASSERT_EQ(frames.size(), 5u);
        std::string rec = read_file(dir.file("rec.yuv"));
        for (size_t i = 0; i < frames.size(); i++)
            EXPECT_TRUE(frames[i].yuv == rec.substr(i * 64 * 48 * 3 / 2, 64 * 48 * 3 / 2)) << "frame " << i;

        /* one frame lasts one frame period */
        const std::string one = std::string("one.") + ext;
        r = run_ovra(dir, { "--qp", "26", "--quiet", "-o", one, "one.y4m" });
        EXPECT_EQ(r.status, 0) << r.err;
        pr = ffprobe(dir.file(one));
        EXPECT_EQ(pr.status, 0);
        EXPECT_EQ(pr.packets.size(), 1u);
        EXPECT_NEAR(pr.duration, 0.04, 1e-3);

        /* no frame at all: an empty but well-formed file */
        const std::string empty = std::string("empty.") + ext;
        r = run_ovra(dir, { "--qp", "26", "--quiet", "-o", empty, "empty.y4m" });
        EXPECT_EQ(r.status, 0) << r.err;
        pr = ffprobe(dir.file(empty));
        EXPECT_EQ(pr.status, 0);
        EXPECT_EQ(pr.stream["codec_name"], "h264");
        EXPECT_TRUE(pr.packets.empty());
        EXPECT_TRUE(pr.stream["nb_read_packets"] == "0" || pr.stream["nb_read_packets"] == "N/A")
            << pr.stream["nb_read_packets"];
    }
}

/* The writes that finish a file at close (the rest of the buffered data,
 * the patched duration and sizes, the movie box) are reported when they
 * fail, after everything else went through. */
TEST(OutputContainers, CloseReportsFailedFinishingWrites)
{
    Units u;
    ASSERT_TRUE(u.ok) << "the library cannot encode a picture";
    TempDir dir;
    for (const char *ext : containers) {
        SCOPED_TRACE(ext);
        const output_module_t *m = module_of(ext);
        const std::string name = dir.file(std::string("c.") + ext);
        for (bool sabotage : { false, true }) {
            /* the descriptor that the module's stream will get */
            int probe = open("/dev/null", O_RDONLY);
            ASSERT_GE(probe, 0);
            close(probe);
            hnd_t h = nullptr;
            ASSERT_EQ(m->open(name.c_str(), &h), 0);
            ASSERT_EQ(m->configure(h, &u.param), 0);
            ASSERT_GT(m->write_headers(h, u.nal), 0);
            ASSERT_EQ(m->write_frame(h, u.frame.data(), (int)u.frame.size(), &u.out), (int)u.frame.size());
            if (sabotage) {
                /* from now on the file can only be read */
                int ro = open(name.c_str(), O_RDONLY);
                ASSERT_GE(ro, 0);
                ASSERT_EQ(dup2(ro, probe), probe);
                close(ro);
            }
            EXPECT_EQ(m->close(h, 0, -1), sabotage ? -1 : 0);
            if (!sabotage) {
                Probe pr = ffprobe(name);
                if (have_tools()) {
                    EXPECT_EQ(pr.status, 0);
                    EXPECT_EQ(pr.stream["nb_read_packets"], "1");
                }
            }
        }
    }
}

/* The MP4 file plays in a browser: headless Chromium loads it from a local
 * page, reports its size and duration and seeks to its last frame. */
TEST(OutputContainers, Mp4PlaysInABrowser)
{
    if (!have_tools())
        GTEST_SKIP() << "needs the dependency build";
    const std::string chromium = find_program("chromium");
    ASSERT_FALSE(chromium.empty()) << "chromium is not on PATH (tools/deps.sh installs it)";
    const oracle::Clip clip = oracle::lavfi_clip("testsrc2", 64, 48, 10);
    ASSERT_FALSE(clip.empty());
    TempDir dir;
    write_file(dir.file("b.qp"), forced_b_qpfile(clip.frames));

    struct Case
    {
        std::string file;
        std::vector<std::string> opts;
        double period;
    } cases[] = {
        { "cfr.mp4", { "--bframes", "0", "--fps", "25" }, 0.04 },
        { "bpyramid.mp4", { "--bframes", "3", "--b-pyramid", "normal", "--fps", "24000/1001", "--qpfile",
                            dir.file("b.qp") }, 1001.0 / 24000 },
    };
    std::string script = "var out = document.getElementById('out');\n"
                         "function check(name, seek_to) {\n"
                         "  var v = document.createElement('video'), r = { name: name };\n"
                         "  v.muted = true; v.preload = 'auto';\n"
                         "  v.addEventListener('loadeddata', function () {\n"
                         "    r.w = v.videoWidth; r.h = v.videoHeight; r.d = v.duration; v.currentTime = seek_to; });\n"
                         "  v.addEventListener('seeked', function () {\n"
                         "    r.t = v.currentTime; out.textContent += 'PLAY' + 'ED ' + JSON.stringify(r) + '\\n'; });\n"
                         "  v.addEventListener('error', function () {\n"
                         "    out.textContent += 'FAIL' + 'ED ' + name + ' ' + (v.error ? v.error.code : '') + '\\n'; });\n"
                         "  v.src = name; document.body.appendChild(v);\n"
                         "}\n";
    for (auto &c : cases) {
        Encoded e = encode_to(dir, "mp4", c.opts, clip);
        ASSERT_EQ(e.ret, 0);
        ASSERT_EQ(rename(e.file.c_str(), dir.file(c.file).c_str()), 0);
        char seek[64];
        snprintf(seek, sizeof(seek), "%.6f", (clip.frames - 0.5) * c.period);
        script += "check('" + c.file + "', " + seek + ");\n";
    }
    write_file(dir.file("page.html"),
               "<html><body><pre id=\"out\"></pre><script>\n" + script + "</script></body></html>\n");

    /* Virtual time runs on while the media pipeline works on its own
     * threads, so a loaded machine can dump the page before the players
     * got anywhere: a few attempts, each with a profile of its own. */
    std::string dom;
    for (int attempt = 0; attempt < 4; attempt++) {
        std::string profile = dir.file("profile" + std::to_string(attempt));
        std::string cmd = "'" + chromium + "'" + (geteuid() == 0 ? " --no-sandbox" : "") +
                          " --headless=new --disable-gpu --disable-background-networking --disable-component-update"
                          " --disable-sync --no-first-run --user-data-dir='" + profile +
                          "' --autoplay-policy=no-user-gesture-required --virtual-time-budget=5000"
                          " --dump-dom 'file://" + dir.file("page.html") + "' 2>/dev/null";
        int st;
        dom = run_cmd(cmd, &st);
        EXPECT_EQ(st, 0);
        size_t done = 0;
        for (auto &c : cases)
            done += dom.find("PLAYED {\"name\":\"" + c.file + "\"") != std::string::npos;
        if (done == std::size(cases) || dom.find("FAILED") != std::string::npos)
            break;
    }
    EXPECT_EQ(dom.find("FAILED"), std::string::npos) << dom;
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        size_t at = dom.find("PLAYED {\"name\":\"" + c.file + "\"");
        ASSERT_NE(at, std::string::npos) << dom;
        int w = 0, h = 0;
        double d = 0, t = 0;
        ASSERT_EQ(sscanf(dom.c_str() + at + c.file.size() + 17, ",\"w\":%d,\"h\":%d,\"d\":%lf,\"t\":%lf", &w, &h, &d,
                         &t),
                  4)
            << dom.substr(at, 200);
        EXPECT_EQ(w, clip.width);
        EXPECT_EQ(h, clip.height);
        EXPECT_NEAR(d, clip.frames * c.period, 1e-3);
        EXPECT_NEAR(t, (clip.frames - 0.5) * c.period, 1e-3);
    }
}

/* Timestamps at the edges of the containers' units: Matroska's block
 * timecodes are 16-bit offsets from their cluster's, so a long gap opens a
 * new cluster; FLV counts milliseconds, so frames closer than that share
 * one, with a warning. */
TEST(OutputContainers, TimestampEdges)
{
    if (!have_tools())
        GTEST_SKIP() << "needs the dependency build";
    const oracle::Clip clip = oracle::lavfi_clip("testsrc2", 64, 48, 5);
    ASSERT_FALSE(clip.empty());
    TempDir dir;

    /* 2 s at 50 us ticks is beyond a cluster's reach */
    Encoded e = encode_to(dir, "mkv", { "--bframes", "0" }, clip, { 0, 1000, 2000, 3000, 3040 }, 1, 1000);
    ASSERT_EQ(e.ret, 0);
    Probe pr = ffprobe(e.file);
    ASSERT_EQ(pr.packets.size(), 5u);
    const char *pts[] = { "0", "20000", "40000", "60000", "60800" };
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(pr.packets[i]["pts"], pts[i]) << i;
    std::string info = run_cmd("mkvinfo --all '" + e.file + "'");
    size_t clusters = 0;
    for (size_t at = 0; (at = info.find("+ Cluster\n", at)) != std::string::npos; at++)
        clusters++;
    EXPECT_EQ(clusters, 2u) << info;

    /* frames 0.2 ms apart */
    testing::internal::CaptureStderr();
    e = encode_to(dir, "flv", { "--bframes", "0" }, clip, { 0, 2, 4, 6, 30 }, 1, 10000);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(e.ret, 0);
    EXPECT_NE(err.find("flv [warning]: duplicate DTS 0 generated by rounding\n"
                       "               current internal decoding framerate: 5000.000000 fps\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("flv [warning]: duplicate CTS 0 generated by rounding\n"), std::string::npos) << err;
    pr = ffprobe(e.file);
    ASSERT_EQ(pr.packets.size(), 5u);
    const char *ms[] = { "0", "0", "0", "1", "3" };
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(pr.packets[i]["dts"], ms[i]) << i;
        EXPECT_EQ(pr.packets[i]["pts"], ms[i]) << i;
    }
}

/* The EBML codings: IDs in their natural length, sizes in the shortest
 * form whose all-ones value they do not reach, unsigned integers without
 * leading zero bytes. */
TEST(MatroskaWriter, ElementCodings)
{
    TempDir dir;
    mkv_writer_t *w = mkv_create_writer(dir.file("e.mkv").c_str());
    ASSERT_TRUE(w);
    mkv_element_t *el = mkv_open_element(w->root, 0);
    ASSERT_TRUE(el);
    auto bytes = [&]() {
        std::string s((const char *)el->data.data(), el->data.size());
        el->data.clear();
        return s;
    };
    struct Size
    {
        uint64_t size;
        std::string coded;
    } sizes[] = {
        { 0, "\x80" },
        { 126, "\xfe" },
        { 127, std::string("\x40\x7f", 2) },
        { 16382, "\x7f\xfe" },
        { 16383, std::string("\x20\x3f\xff", 3) },
        { 2097150, "\x3f\xff\xfe" },
        { 2097151, std::string("\x10\x1f\xff\xff", 4) },
        { 268435454, "\x1f\xff\xff\xfe" },
        { 268435455, std::string("\x08\x0f\xff\xff\xff", 5) },
    };
    for (auto &c : sizes) {
        ASSERT_EQ(mkv_put_size(el, c.size), 0);
        EXPECT_EQ(bytes(), c.coded) << c.size;
    }
    struct Id
    {
        uint32_t id;
        std::string coded;
    } ids[] = {
        { 0xa3, "\xa3" }, { 0x4286, "\x42\x86" }, { 0x2ad7b1, "\x2a\xd7\xb1" }, { 0x1a45dfa3, "\x1a\x45\xdf\xa3" },
    };
    for (auto &c : ids) {
        ASSERT_EQ(mkv_put_id(el, c.id), 0);
        EXPECT_EQ(bytes(), c.coded) << c.id;
    }
    ASSERT_EQ(mkv_put_uint(el, 0xd7, 0), 0);
    EXPECT_EQ(bytes(), std::string("\xd7\x81\x00", 3));
    ASSERT_EQ(mkv_put_uint(el, 0xd7, 0x10000), 0);
    EXPECT_EQ(bytes(), std::string("\xd7\x83\x01\x00\x00", 5));
    ASSERT_EQ(mkv_put_string(el, 0x86, "V_X"), 0);
    EXPECT_EQ(bytes(), "\x86\x83V_X");
    ASSERT_EQ(mkv_put_float(el, 0x4489, 1.5f), 0);
    EXPECT_EQ(bytes(), std::string("\x44\x89\x84\x3f\xc0\x00\x00", 7));

    /* a header goes out once; frames need a pending frame */
    std::vector<uint8_t> priv = { 1, 2, 3 };
    EXPECT_EQ(mkv_add_frame_data(w, "x", 1), -1);
    EXPECT_EQ(mkv_set_frame_flags(w, 0, true, false), -1);
    ASSERT_EQ(mkv_write_header(w, "t", "V_MPEG4/ISO/AVC", priv, 40000000, 16, 16, 1, 1), 0);
    EXPECT_EQ(mkv_write_header(w, "t", "V_MPEG4/ISO/AVC", priv, 40000000, 16, 16, 1, 1), -1);
    EXPECT_EQ(mkv_close_writer(w, 0), 0);
}

/* A cluster is closed once it holds more than a megabyte, and when a
 * block's timecode lies out of its 16-bit reach. */
TEST(MatroskaWriter, ClustersCloseAtTheirLimits)
{
    TempDir dir;
    const std::string name = dir.file("c.mkv");
    mkv_writer_t *w = mkv_create_writer(name.c_str());
    ASSERT_TRUE(w);
    std::vector<uint8_t> priv = { 1, 100, 0, 10, 0xff, 0xe0, 0 };
    ASSERT_EQ(mkv_write_header(w, "t", "V_TEST", priv, 0, 16, 16, 1, 1), 0);
    std::vector<uint8_t> big(400000, 0x55);
    /* 400 kB blocks 40 ms apart: a new cluster after the third; then a
     * gap of 2 s */
    const int64_t times[] = { 0, 40000000, 80000000, 120000000, 160000000, 2160000000 };
    for (int64_t t : times) {
        ASSERT_EQ(mkv_start_frame(w), 0);
        ASSERT_EQ(mkv_add_frame_data(w, big.data(), big.size()), 0);
        ASSERT_EQ(mkv_set_frame_flags(w, t, t == 0, false), 0);
    }
    EXPECT_EQ(mkv_close_writer(w, 40000000), 0);
    std::string info = run_cmd("mkvinfo --all '" + name + "' 2>&1");
    size_t n = 0;
    for (size_t at = 0; (at = info.find("+ Cluster\n", at)) != std::string::npos; at++)
        n++;
    EXPECT_EQ(n, 3u) << info;
    EXPECT_NE(info.find("Cluster timestamp: 00:00:00.120000000"), std::string::npos) << info;
    EXPECT_NE(info.find("Cluster timestamp: 00:00:02.160000000"), std::string::npos) << info;
}

/* Matroska and FLV go to standard output as well: a pipe cannot be seeked,
 * so what close patches in a file (Matroska's duration, FLV's duration,
 * size and rate) stays zero, and the stream still reads. */
TEST(OutputContainers, StandardOutputIsNotPatched)
{
    if (!have_tools())
        GTEST_SKIP() << "needs the dependency build";
    TempDir dir;
    write_file(dir.file("clip.y4m"), make_y4m(64, 48, 4));
    for (const char *ext : { "mkv", "flv" }) {
        SCOPED_TRACE(ext);
        Child child(dir, { "--qp", "26", "--quiet", "--no-progress", "--muxer", ext, "-o", "-", "clip.y4m" }, true);
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = read(child.out_fd, buf, sizeof(buf))) > 0)
            out.append(buf, n);
        EXPECT_EQ(child.wait(), 0) << read_file(child.err_name);
        const std::string file = dir.file(std::string("piped.") + ext);
        write_file(file, out);
        Probe pr = ffprobe(file);
        EXPECT_EQ(pr.status, 0);
        EXPECT_EQ(pr.packets.size(), 4u);
        if (!strcmp(ext, "flv")) {
            EXPECT_EQ(flv_meta(file, "duration"), 0);
            EXPECT_EQ(flv_meta(file, "filesize"), 0);
            EXPECT_EQ(flv_meta(file, "videodatarate"), 0);
        } else {
            EXPECT_NE(run_cmd("mkvinfo '" + file + "'").find("Duration: 00:00:00.000000000"), std::string::npos);
        }
    }
}

/* Timestamps from a timecode file reach every container: each frame is
 * presented at the time the file gives it. */
TEST(OutputContainers, TimecodeFileTimestamps)
{
    if (!have_tools())
        GTEST_SKIP() << "needs the dependency build";
    TempDir dir;
    write_file(dir.file("clip.y4m"), make_y4m(64, 48, 6));
    const double ms[] = { 0, 40, 80, 100, 140, 200 };
    std::string tc = "# timecode format v2\n";
    for (double t : ms)
        tc += std::to_string(t) + "\n";
    write_file(dir.file("tc.txt"), tc);
    for (const char *ext : containers) {
        SCOPED_TRACE(ext);
        const std::string out = std::string("tc.") + ext;
        RunResult r = run_ovra(dir, { "--qp", "26", "--quiet", "--no-progress", "--bframes", "0", "--tcfile-in",
                                      "tc.txt", "-o", out, "clip.y4m" });
        if (r.err.find("is not available yet") != std::string::npos)
            GTEST_SKIP() << r.err;
        ASSERT_EQ(r.status, 0) << r.err;
        Probe pr = ffprobe(dir.file(out));
        ASSERT_EQ(pr.packets.size(), std::size(ms));
        for (size_t i = 0; i < std::size(ms); i++)
            EXPECT_NEAR(atof(pr.packets[i]["pts_time"].c_str()), ms[i] / 1000, 1e-3) << i;
        /* the last frame lasts as long as the one before it */
        EXPECT_NEAR(pr.duration, 0.26, 1.5e-3);
    }
}
