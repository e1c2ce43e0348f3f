/*
 * oracle.h: encode a clip, decode it with FFmpeg's H.264 decoder, compare.
 *
 * encode_and_check() encodes a clip through the public interface (ovra.h)
 * with the reconstruction dump switched on, decodes the stream in-process
 * with libavcodec's H.264 decoder (from the project's own FFmpeg build) and
 * compares every decoded frame byte for byte with the encoder's dump of
 * the same frame.  It also measures the dump against the source, so a
 * stream that decodes to what the encoder meant but is garbage shows up as
 * a poor PSNR.
 *
 *     oracle::Clip clip = oracle::lavfi_clip("testsrc2", 176, 144, 3);
 *     ovra_param_t p = oracle::params({{"qp", "26"}, {"keyint", "1"}});
 *     oracle::Result r = oracle::encode_and_check(p, clip);
 *     EXPECT_TRUE(r.ok()) << r.error;     // every frame decodes to the dump
 *     EXPECT_GT(r.psnr_y, 38.0);          // and the dump is close to the source
 *
 * Clips are raw I420, frame after frame.  lavfi_clip() renders one of the
 * FFmpeg build's lavfi sources ("testsrc2", "mandelbrot", "gradients",
 * "smptebars", ...) and caches it under the test build directory, so later
 * runs read the file; pattern_clip() builds hand-made extremes (flat
 * planes, checkerboards, noise) from a sample function.  Both accept any
 * even size, including sizes that are not multiples of 16.
 *
 * Without libavcodec (HAVE_LAVF undefined) available() is false and
 * encode_and_check() reports that it cannot decode; tests skip then.
 */
#ifndef OVRA_TESTS_ORACLE_H
#define OVRA_TESTS_ORACLE_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ovra.h"

/* Skips the current test in a build without the decoder. */
#define SKIP_WITHOUT_ORACLE()                                          \
    do                                                                 \
    {                                                                  \
        if (!oracle::available())                                      \
            GTEST_SKIP() << "built without libavcodec: cannot decode"; \
    } while (0)

namespace oracle {

struct Clip
{
    std::string name;
    int width = 0;
    int height = 0;
    int frames = 0;
    std::vector<uint8_t> data;  /* I420 frames back to back */

    size_t frame_size() const { return (size_t)width * height + 2 * (size_t)(width / 2) * (height / 2); }
    const uint8_t *frame(int i) const { return data.data() + (size_t)i * frame_size(); }
    bool empty() const { return data.empty(); }
};

/* A lavfi source ("testsrc2", "mandelbrot", ...; filter options may follow
 * after '=' as in "testsrc2=alpha=0") rendered at width x height for the
 * given number of frames at 25 fps.  Empty when FFmpeg cannot make it. */
Clip lavfi_clip(const std::string &source, int width, int height, int frames);

/* A clip whose sample of plane p (0 luma, 1 Cb, 2 Cr) at (x, y) in frame
 * n is fn(p, x, y, n). */
using SampleFn = std::function<uint8_t(int p, int x, int y, int n)>;
Clip pattern_clip(const std::string &name, int width, int height, int frames, const SampleFn &fn);

/* Flat planes, a luma checkerboard of the given cell size (chroma flat),
 * and uniform noise from a fixed seed. */
Clip flat_clip(int width, int height, int frames, uint8_t y, uint8_t u, uint8_t v);
Clip checkerboard_clip(int width, int height, int frames, int cell);
Clip noise_clip(int width, int height, int frames, uint32_t seed);

/* Generated clips with real motion over a detailed, smoothly varying
 * picture (value noise on top of slow waves), sampled at sub-pel
 * positions so vectors come out fractional:
 *   SlowPan   - the picture drifts by (1.25, 0.5) pixels a frame
 *   FastPan   - by (7.75, -3.25) pixels a frame
 *   Zoom      - scales about the centre, 2% a frame
 *   Objects   - three textured blocks crossing a still noise background
 *   Fade      - the slow pan fading linearly to a quarter of its brightness
 *   SceneCuts - three unrelated pictures, each for a third of the clip,
 *               each panning slowly
 * The same arguments always give the same samples. */
enum class Motion { SlowPan, FastPan, Zoom, Objects, Fade, SceneCuts };
Clip motion_clip(Motion kind, int width, int height, int frames);
const char *motion_name(Motion kind);

/* Defaults plus options set by name, as the command line would; a single
 * thread unless the options say otherwise.  An option the library rejects
 * is a test failure. */
using Options = std::vector<std::pair<std::string, std::string>>;
ovra_param_t params(const Options &opts, const char *preset = nullptr);

struct Result
{
    bool encoded = false;       /* open, every encode call and close worked */
    std::string error;          /* the first thing that went wrong, if any */
    std::string log;            /* the library's warnings and errors */
    std::string info;           /* its informational messages (statistics at close) */
    std::vector<uint8_t> stream;
    size_t bytes = 0;
    int frames = 0;             /* frames of the clip */
    int frames_decoded = 0;
    int mismatches = 0;         /* decoded frames that differ from the dump */
    int source_mismatches = 0;  /* decoded frames that differ from the source */
    double psnr_y = 0, psnr_u = 0, psnr_v = 0;
    double psnr = 0;            /* over all samples of all planes */

    bool ok() const { return encoded && error.empty() && mismatches == 0 && frames_decoded == frames; }
    double bits_per_frame() const { return frames ? 8.0 * bytes / frames : 0; }
};

/* The picture type to hand in with frame n (OVRA_TYPE_AUTO lets the
 * encoder decide), as a qpfile or the caller forces types. */
using FrameTypeFn = std::function<int(int n)>;

/* Encodes every frame of the clip with the parameters (size and the dump
 * file are set from the clip), decodes and compares as described above. */
Result encode_and_check(const ovra_param_t &param, const Clip &clip, const FrameTypeFn &frame_type = nullptr);

/* Decodes an Annex B stream with libavcodec's H.264 decoder: the frames in
 * output order, planes packed as I420 at width x height.  error receives the
 * first problem: the decoder's complaints, a rejected packet, or a frame of
 * another size or format. */
std::vector<std::vector<uint8_t>> decode(const std::vector<uint8_t> &stream, int width, int height,
                                         std::string &error);

bool available();

/* PSNR of a sum of squared errors over n samples; 100 for no error. */
double psnr(double sse, double n);

} // namespace oracle

#endif
