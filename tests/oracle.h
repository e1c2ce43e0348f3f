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
 * natural_clip() cuts real camera footage from the sample media folder
 * (OVRA_MEDIA_DIR) into small I420 clips with the FFmpeg build's ffmpeg,
 * cached like the lavfi clips; without the folder it is empty and
 * SKIP_WITHOUT_MEDIA() skips.  camera_clip() cuts any file of the folder
 * to any size in the same way.
 *
 * Where the standard's reference decoder is present (OVRA_JM_DECODER, or
 * OVRA_JM_LDECOD in the environment),
 * encode_and_check() decodes the stream with it as well, unless the check
 * says otherwise: it must exit cleanly and write the dump again frame for
 * frame (streams with more slices in a picture than it holds excepted).
 * Every "internal error" line the library logs fails the check, unless
 * the check expects them.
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

/* Skips the current test where the sample camera clips are missing. */
#define SKIP_WITHOUT_MEDIA()                                                                    \
    do                                                                                          \
    {                                                                                           \
        if (!oracle::media_available())                                                         \
            GTEST_SKIP() << "no sample camera clips (tools/deps.sh --media): natural video skipped"; \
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

/* Cuts of real camera footage, at fixed sizes (width x height, at most
 * frames long):
 *   Ball     - 320x240, 80: a ball thrown across a classroom, hand-held
 *              shake, strong lights; every third frame of a high-rate clip
 *   Cockatoo - 352x192, 60: a bird close up, camera moving, soft detail
 *   Bike     - 352x288, 16: a cyclist in front of bare trees, noisy tape
 *              footage, unscaled
 *   Phone    - 320x180, 40: a phone clip of a dog, sensor noise, a size
 *              that is no multiple of 16
 *   SceneCut - 320x240, 32: a hand-held pan over plants, then the cyclist:
 *              one scene cut at half the length
 * Fewer frames than the cut holds take its first frames (a SceneCut of n
 * frames cuts at n / 2).  Empty without the media folder or FFmpeg. */
enum class Natural { Ball, Cockatoo, Bike, Phone, SceneCut };
Clip natural_clip(Natural kind, int frames);
const char *natural_name(Natural kind);
int natural_max_frames(Natural kind);
bool media_available();

/* The same cut, or where the build has none the generated clip of the
 * given motion at the cut's size and that length. */
Clip natural_clip_or(Motion fallback, Natural kind, int frames);

/* Frames [start, start + frames) of one sample camera clip of the media
 * folder (e.g. "cockatoo.mp4"), scaled to width x height and cached like
 * the natural clips; empty without the folder, the file or FFmpeg. */
Clip camera_clip(const std::string &file, int width, int height, int frames, int start = 0);

/* The same camera clip, or where the build has none the generated clip of
 * the given motion at that size and length. */
Clip camera_clip_or(Motion fallback, const std::string &file, int width, int height, int frames, int start = 0);

/* Defaults plus options set by name, as the command line would; a single
 * thread unless the options say otherwise.  An option the library rejects
 * is a test failure. */
using Options = std::vector<std::pair<std::string, std::string>>;
ovra_param_t params(const Options &opts, const char *preset = nullptr);

struct Result
{
    bool encoded = false;       /* open, every encode call and close worked */
    bool refused = false;       /* the encoder would not open with the parameters */
    std::string error;          /* the first thing that went wrong, if any */
    std::string log;            /* the library's warnings and errors */
    std::string info;           /* its informational messages (statistics at close) */
    std::vector<uint8_t> stream;
    size_t bytes = 0;
    int frames = 0;             /* frames of the clip */
    int frames_decoded = 0;
    int mismatches = 0;         /* decoded frames that differ from the dump */
    int internal_errors = 0;    /* "internal error" lines in the library's log */
    bool jm_run = false;        /* the reference decoder decoded the stream too */
    int slices_per_picture = 0; /* the most slices of one picture */
    int jm_frames = 0;          /* frames it wrote */
    int source_mismatches = 0;  /* decoded frames that differ from the source */
    double psnr_y = 0, psnr_u = 0, psnr_v = 0;
    double psnr = 0;            /* over all samples of all planes */

    bool ok() const { return encoded && error.empty() && mismatches == 0 && frames_decoded == frames; }
    double bits_per_frame() const { return frames ? 8.0 * bytes / frames : 0; }
};

/* Where the machine has the reference decoder, it must have decoded an
 * encoded stream (one of more slices in a picture than it holds fails). */
void expect_reference_decoder_ran(const Result &r, const std::string &where = "");

/* The count of B frames in the statistics the library prints at close
 * (Result::info). */
int b_frames_of(const std::string &info);

/* The picture type to hand in with frame n (OVRA_TYPE_AUTO lets the
 * encoder decide), as a qpfile or the caller forces types. */
using FrameTypeFn = std::function<int(int n)>;

/* The QP to force on frame n (as a qpfile does), or -1 for none. */
using FrameQpFn = std::function<int(int n)>;

/* The timestamp of frame n in the parameters' timebase, as a timecode file
 * gives them. */
using FramePtsFn = std::function<int64_t(int n)>;

struct Check
{
    FrameTypeFn frame_type;     /* none: every frame OVRA_TYPE_AUTO */
    FrameQpFn frame_qp;         /* none: no forced QP */
    FramePtsFn frame_pts;       /* none: frame n at n */
    bool reference_decoder = true;  /* also decode with JM where it is present */
    /* called with the open encoder before its first frame, for a test that
     * sets one of the library's internal knobs */
    std::function<void(ovra_encoder_t *)> on_open;
    /* a test that provokes a recovery on purpose: its "internal error"
     * lines do not fail the check (Result::internal_errors counts them) */
    bool internal_errors_expected = false;
};

/* Encodes every frame of the clip with the parameters (size and the dump
 * file are set from the clip), decodes and compares as described above. */
Result encode_and_check(const ovra_param_t &param, const Clip &clip, const Check &check);
Result encode_and_check(const ovra_param_t &param, const Clip &clip, const FrameTypeFn &frame_type = nullptr);

/* The decoding half of encode_and_check, for a stream written another way
 * (by the program, say) with its dump (the clip's frames back to back):
 * decodes it with both decoders, compares them with the dump and the dump
 * with the clip.  The result holds the stream and fills the fields of the
 * decoding and the error as encode_and_check does; encoded is set. */
Result check_stream(const std::vector<uint8_t> &stream, const std::vector<uint8_t> &dump, const Clip &clip,
                    const Check &check = Check());

/* The same in a child process: an encoder that crashes or aborts fails
 * the check with its signal, and the test program goes on. */
Result encode_and_check_isolated(const ovra_param_t &param, const Clip &clip, const Check &check);

/* encode_and_check_isolated in two halves, to run several at once: start
 * the child, read from fd whenever poll() says so until read_some() says
 * the child's output has ended, then finish. */
struct Child
{
    int pid = -1;
    int fd = -1;
    int frames = 0;
    std::string received;
    std::string stderr_file;  /* where the child's standard error goes */

    bool read_some();  /* true at the end of the child's output */
};
Child start_isolated(const ovra_param_t &param, const Clip &clip, const Check &check);
Result finish_isolated(Child &child);

/* Decodes an Annex B stream with libavcodec's H.264 decoder: the frames in
 * output order, planes packed as I420 at width x height.  error receives the
 * first problem: the decoder's complaints, a rejected packet, or a frame of
 * another size or format. */
std::vector<std::vector<uint8_t>> decode(const std::vector<uint8_t> &stream, int width, int height,
                                         std::string &error);

/* Decodes an Annex B stream with the reference decoder into I420 frames
 * in display order.  False, with the reason in error (its exit status and
 * the last lines it printed), when it is missing, rejects the stream,
 * prints an error line, does not report the frames decoded or writes a
 * size that is no whole number of frames. */
bool jm_decode(const std::vector<uint8_t> &stream, int width, int height, std::vector<uint8_t> &frames,
               std::string &error);

/* The reference decoder's path: OVRA_JM_LDECOD from the environment when
 * set, else the one the build found in shared/tools; "" when there is
 * none. */
std::string jm_path();
bool jm_available();

/* The reference decoder holds at most this many slices of one picture; it
 * stops without a word on more, so the oracle leaves such streams to
 * FFmpeg's decoder alone. */
constexpr int jm_max_slices = 49;

/* The most slices any picture of an Annex B stream has. */
int max_slices_per_picture(const std::vector<uint8_t> &stream);

/* The NAL unit type of the first slice of each coded picture (a slice
 * whose first macroblock is 0 starts a picture), in coding order. */
std::vector<int> stream_pictures(const std::vector<uint8_t> &stream);

/* How many of those pictures are IDR pictures. */
int idr_pictures(const std::vector<int> &pictures);

bool available();

/* The mean absolute difference of the luma of frames a and b of a clip:
 * how much the picture changes between them. */
double mean_abs_luma_diff(const Clip &c, int a, int b);

/* PSNR of a sum of squared errors over n samples; 100 for no error. */
double psnr(double sse, double n);

} // namespace oracle

#endif
