/* natural_video.cpp: camera clips, the reference decoder, stream pictures. */
#include "natural_video.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Supplies test footage and a second opinion on encoded streams by running outside programs and
// reading back the files they write. camera_clip() has ffmpeg cut raw frames into a cache folder,
// so later calls can load them from disk. jm_agrees() decodes one stream twice, through
// oracle::decode() and jm_decode(), and compares the frames byte by byte. Both paths use run_in()
// to start a program and read_all() to load its output.
extern char **environ;

namespace natural_video {

namespace {

// Replaces out with the file's contents. An empty file still gives true, so callers that need a
// certain length compare the size themselves.
bool read_all(const std::string &name, std::vector<uint8_t> &out)
{
    out.clear();
    FILE *f = fopen(name.c_str(), "rb");
    if (!f)
        return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return true;
}

/* Runs a program (no shell) in a folder, its output to a file; the exit
 * status, or -1 when it could not run or was killed. */
int run_in(const std::vector<std::string> &args, const std::string &dir, const std::string &out_file)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // File actions run in the order they were added, so a relative out_file is opened from the
    // caller's folder, before this change takes effect.
    if (!dir.empty())
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid;
    // posix_spawn does not search PATH, so args[0] must be a path to the program.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool is_executable(const std::string &path)
{
    struct stat st;
    // Folders can pass the X_OK test too, hence the check for a regular file.
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

} // namespace

oracle::Clip camera_clip(const std::string &file, int width, int height, int frames, int start)
{
    oracle::Clip c;
    c.name = file;
    c.width = width;
    c.height = height;
    c.frames = frames;
#if defined(OVRA_DEPS_PREFIX) && defined(OVRA_MEDIA_DIR)
    std::string safe;
    for (char ch : file)
        safe += isalnum((unsigned char)ch) ? ch : '_';
    const std::string dir = std::string(OVRA_TEST_BINARY_DIR) + "/clips";
    mkdir(dir.c_str(), 0777);
    // Start, size and frame count are in the name, so cuts that differ in them get separate files:
    // 16 frames of g1.avi from 0 at 352x288 become camera_g1_avi_0_352x288_16.yuv.
    const std::string cached = dir + "/camera_" + safe + "_" + std::to_string(start) + "_" + std::to_string(width) +
                               "x" + std::to_string(height) + "_" + std::to_string(frames) + ".yuv";
    const size_t size = c.frame_size() * frames;
    if (read_all(cached, c.data) && c.data.size() == size)
        return c;
    // Written under a name of this process and renamed when complete, so a test running in
    // parallel never loads a half-written cache file.
    const std::string tmp = cached + ".tmp" + std::to_string(getpid());
    /* the cut starts at time 0, or the constant-rate output would repeat
     * its first frame to fill the time before it */
    const std::string filter =
        "trim=start_frame=" + std::to_string(start) + ",setpts=PTS-STARTPTS,scale=" + std::to_string(width) + ":" +
        std::to_string(height);
    int rc = run_in({std::string(OVRA_DEPS_PREFIX) + "/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                     "-y", "-i", std::string(OVRA_MEDIA_DIR) + "/" + file, "-vf", filter, "-frames:v",
                     std::to_string(frames), "-pix_fmt", "yuv420p", "-f", "rawvideo", tmp},
                    "", "/dev/null");
    // Exit status 0 is not enough: a source that ends early yields fewer frames, which the size
    // reveals.
    if (rc == 0 && read_all(tmp, c.data) && c.data.size() == size)
    {
        rename(tmp.c_str(), cached.c_str());
        return c;
    }
    unlink(tmp.c_str());
#endif
    c.data.clear();
    return c;
}

std::string jm_path()
{
    const char *env = getenv("OVRA_JM_LDECOD");
    // A set variable decides alone: if it names no executable, the folders are not searched.
    if (env && *env)
        return is_executable(env) ? env : "";
    std::string dir = OVRA_TEST_SOURCE_DIR;
    while (!dir.empty())
    {
        const std::string candidate = dir + "/shared/tools/jm-ldecod";
        if (is_executable(candidate))
            return candidate;
        size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos)
            break;
        // Moves up one folder: /w/proj/tests, then /w/proj, then /w; the next cut leaves an empty
        // string, which ends the loop.
        dir.erase(slash);
    }
    return "";
}

bool jm_decode(const std::string &stream_file, const std::string &work_dir, std::vector<uint8_t> &yuv,
               std::string &error)
{
    yuv.clear();
    error.clear();
    const std::string jm = jm_path();
    if (jm.empty())
    {
        error = "no reference decoder";
        return false;
    }
    const std::string out = work_dir + "/jm_out.yuv", log = work_dir + "/jm_log.txt";
    // Output left by an earlier run in this folder must not pass for this run's.
    unlink(out.c_str());
    // The decoder starts inside work_dir, so relative stream_file and out paths would be resolved
    // from there.
    int rc = run_in({jm, "-i", stream_file, "-o", out}, work_dir, log);
    std::vector<uint8_t> text;
    read_all(log, text);
    const std::string printed(text.begin(), text.end());
    if (rc != 0 || printed.find("frames are decoded") == std::string::npos || !read_all(out, yuv))
    {
        error = "reference decoder exit " + std::to_string(rc) + ": " + printed.substr(0, 2000);
        return false;
    }
    return true;
}

std::string jm_agrees(const std::vector<uint8_t> &stream, int width, int height)
{
    if (jm_path().empty())
        return "";
    std::string error;
    const std::vector<std::vector<uint8_t>> frames = oracle::decode(stream, width, height, error);
    if (!error.empty())
        return "FFmpeg: " + error;
    char tmpl[] = "/tmp/ovra_jm_XXXXXX";
    if (!mkdtemp(tmpl))
        return "no scratch folder";
    const std::string dir = tmpl, file = dir + "/stream.264";
    FILE *f = fopen(file.c_str(), "wb");
    bool b_written = f && fwrite(stream.data(), 1, stream.size(), f) == stream.size();
    if (f)
        fclose(f);
    std::vector<uint8_t> yuv;
    if (!b_written)
        error = "cannot write the stream";
    else if (jm_decode(file, dir, yuv, error))
    {
        const size_t size = (size_t)width * height * 3 / 2;
        // Comparing total bytes also catches a trailing partial frame, and equal totals keep the
        // memcmp below within yuv.
        if (yuv.size() != size * frames.size())
            error = "the reference decoder gave " + std::to_string(yuv.size() / size) + " frames, FFmpeg " +
                    std::to_string(frames.size());
        for (size_t i = 0; error.empty() && i < frames.size(); i++)
            if (frames[i].size() != size || memcmp(frames[i].data(), yuv.data() + i * size, size))
                error = "the reference decoder's frame " + std::to_string(i) + " differs from FFmpeg's";
    }
    const std::string cmd = "rm -rf '" + dir + "'";
    // A failed removal does not change the verdict.
    if (system(cmd.c_str()))
    {
    }
    return error;
}

std::vector<int> stream_pictures(const std::vector<uint8_t> &s)
{
    std::vector<int> pictures;
    for (size_t i = 0; i + 4 < s.size(); i++)
    {
        // Matches the three-byte start code; a four-byte one matches from its second zero.
        if (s[i] || s[i + 1] || s[i + 2] != 1)
            continue;
        const int type = s[i + 3] & 0x1f;
        /* first_mb_in_slice is the first field, ue(v): a leading 1 bit is 0 */
        if ((type == 1 || type == 5) && (s[i + 4] & 0x80))
            pictures.push_back(type);
        // With the loop's own step this moves on 4 bytes, past start code and NAL header. For 00
        // 00 01 65 88, type 5 is recorded and the scan resumes at 88.
        i += 3;
    }
    return pictures;
}

} // namespace natural_video
