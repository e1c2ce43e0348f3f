/*
 * natural_video.h: camera clips, the strict reference decoder and a look at
 * the stream's pictures, for the tests that check coding on real footage.
 *
 * camera_clip() cuts frames out of one of the sample camera clips that
 * set-up fetches (tools/deps.sh --media), scaled with the project's FFmpeg
 * build and cached under the test build directory.  jm_decode() runs the
 * standard's reference decoder (jm-ldecod) when the machine has it: it
 * refuses streams that FFmpeg's decoder tolerates.  stream_pictures() lists
 * the coded pictures of an Annex B stream with their NAL unit types, so a
 * test can see where the IDR pictures are.
 */
#ifndef OVRA_TESTS_NATURAL_VIDEO_H
#define OVRA_TESTS_NATURAL_VIDEO_H

#include <stdint.h>

#include <string>
#include <vector>

#include "oracle.h"

namespace natural_video {

/* Frames [start, start + frames) of the sample clip `file` (e.g. "g1.avi")
 * at width x height; empty when the build knows no media folder or FFmpeg
 * cannot read the file. */
oracle::Clip camera_clip(const std::string &file, int width, int height, int frames, int start = 0);

/* The reference decoder's path, or "" when the machine has none. It is
 * looked for in OVRA_JM_LDECOD, then in shared/tools/ beside any folder
 * above the source tree. */
std::string jm_path();

/* Decodes an Annex B stream file with the reference decoder, running in
 * the folder work_dir (it writes its logs there): true and the frames in
 * display order, packed I420, when it accepts the stream; false and what
 * it printed otherwise. */
bool jm_decode(const std::string &stream_file, const std::string &work_dir, std::vector<uint8_t> &yuv,
               std::string &error);

/* For a stream that FFmpeg's decoder decodes cleanly: "" when the
 * reference decoder is absent or gives the same frames, else what went
 * wrong (its complaint, or the first frame that differs). */
std::string jm_agrees(const std::vector<uint8_t> &stream, int width, int height);

/* The NAL unit type of the first slice of each coded picture (a slice
 * whose first macroblock is 0 starts a picture), in coding order. */
std::vector<int> stream_pictures(const std::vector<uint8_t> &stream);

} // namespace natural_video

#endif
