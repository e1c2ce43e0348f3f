/* test_cli_util.h: running the ovra program and making small input files. */
#ifndef OVRA_TESTS_TEST_CLI_UTIL_H
#define OVRA_TESTS_TEST_CLI_UTIL_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace cli_test {

/* A directory of its own for each test, removed at the end. */
struct TempDir
{
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/ovra_cli_XXXXXX";
        const char *p = mkdtemp(tmpl);
        path = p ? p : "/tmp";
    }
    ~TempDir()
    {
        if (path != "/tmp") {
            std::string cmd = "rm -rf '" + path + "'";
            if (system(cmd.c_str())) {
            }
        }
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

inline std::string read_file(const std::string &name)
{
    std::ifstream f(name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &name, const std::string &data)
{
    std::ofstream f(name, std::ios::binary);
    f << data;
}

struct RunResult
{
    int status;         /* exit status, or 128 + signal */
    std::string out;
    std::string err;
};

/* Runs the program with the arguments; standard input from a file ("" for
 * /dev/null); waits for it. */
inline RunResult run_ovra(const TempDir &dir, const std::vector<std::string> &args,
                          const std::string &stdin_file = "")
{
    std::string out_name = dir.file(".stdout"), err_name = dir.file(".stderr");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir.path.c_str());
    std::vector<char *> argv;
    argv.push_back((char *)OVRA_BIN_PATH);
    for (auto &a : args)
        argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    pid_t pid;
    RunResult r = { -1, "", "" };
    if (posix_spawn(&pid, OVRA_BIN_PATH, &fa, nullptr, argv.data(), environ) == 0) {
        int st;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = read_file(out_name);
    r.err = read_file(err_name);
    return r;
}

/* A frame of planar 4:2:0 whose samples depend on the frame number, so that
 * a wrong or repeated frame shows. */
inline std::string make_frame(int w, int h, int n)
{
    std::string f((size_t)w * h * 3 / 2, 0);
    for (size_t i = 0; i < f.size(); i++)
        f[i] = (char)((i * 7 + n * 31) & 0xff);
    return f;
}

inline std::string make_yuv(int w, int h, int frames)
{
    std::string s;
    for (int n = 0; n < frames; n++)
        s += make_frame(w, h, n);
    return s;
}

inline std::string make_y4m(int w, int h, int frames, const std::string &tags = "F25:1")
{
    std::string s = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + (tags.empty() ? "" : " " + tags) + "\n";
    for (int n = 0; n < frames; n++)
        s += "FRAME\n" + make_frame(w, h, n);
    return s;
}

} // namespace cli_test

#endif
