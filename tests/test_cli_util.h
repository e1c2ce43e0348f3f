/* test_cli_util.h: running the ovra program, making small input files and reading what it printed. */
#ifndef OVRA_TESTS_TEST_CLI_UTIL_H
#define OVRA_TESTS_TEST_CLI_UTIL_H

#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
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
        /* Raw inputs take their size from the first "NxM" in their path, so
         * a random part such as "a3x9Qz" would give files here a size:
         * draw again until the name holds none. */
        for (int attempt = 0; attempt < 100; attempt++) {
            char tmpl[] = "/tmp/ovra_cli_XXXXXX";
            const char *p = mkdtemp(tmpl);
            if (!p)
                break;
            if (!has_size_text(p)) {
                path = p;
                return;
            }
            rmdir(p);
        }
        path = "/tmp";
    }
    static bool has_size_text(const char *s)
    {
        for (; s[0] && s[1] && s[2]; s++)
            if (isdigit((unsigned char)s[0]) && s[1] == 'x' && isdigit((unsigned char)s[2]))
                return true;
        return false;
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

/* How often `what` occurs in text. */
inline int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

inline void write_file(const std::string &name, const std::string &data)
{
    std::ofstream f(name, std::ios::binary);
    f << data;
}

/* What a path is, without following a link or opening anything that is
 * not a regular file (a pipe would block): its kind and, for a regular
 * file, a checksum of its contents, for a link its target. */
struct FileState
{
    char kind = 0;      /* 0 absent, 'f' regular, 'd' directory, 'l' link, 'p' FIFO, 'c', 'b', 's' */
    uint64_t sum = 0;
    std::string target;
    bool operator==(const FileState &o) const { return kind == o.kind && sum == o.sum && target == o.target; }
};

inline FileState file_state(const std::string &name)
{
    FileState s;
    struct stat st;
    if (lstat(name.c_str(), &st))
        return s;
    s.kind = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISFIFO(st.st_mode) ? 'p'
           : S_ISCHR(st.st_mode) ? 'c' : S_ISBLK(st.st_mode) ? 'b' : 's';
    if (s.kind == 'f') {
        s.sum = 14695981039346656037ull;    /* FNV-1a */
        for (unsigned char c : read_file(name))
            s.sum = (s.sum ^ c) * 1099511628211ull;
    } else if (s.kind == 'l') {
        char buf[4096];
        ssize_t n = readlink(name.c_str(), buf, sizeof(buf));
        s.target.assign(buf, n > 0 ? (size_t)n : 0);
    }
    return s;
}

inline std::ostream &operator<<(std::ostream &os, const FileState &s)
{
    if (!s.kind)
        return os << "absent";
    os << s.kind;
    if (s.kind == 'f')
        os << " " << std::hex << s.sum << std::dec;
    if (s.kind == 'l')
        os << " -> " << s.target;
    return os;
}

/* The state of every path below a directory, by its name relative to it;
 * names that start with "." (the runs' captured output) are left out. */
inline std::map<std::string, FileState> dir_state(const std::string &dir, const std::string &prefix = "")
{
    std::map<std::string, FileState> m;
    DIR *d = opendir((dir + "/" + prefix).c_str());
    if (!d)
        return m;
    while (const struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string name = prefix + e->d_name;
        FileState s = file_state(dir + "/" + name);
        m[name] = s;
        if (s.kind == 'd')
            for (auto &kv : dir_state(dir, name + "/"))
                m[kv.first] = kv.second;
    }
    closedir(d);
    return m;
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

/* The program running with its standard input (and, when asked for, its
 * standard output) on pipes of the test. */
struct Child
{
    pid_t pid = -1;
    int in_fd = -1;     /* write end of the program's standard input */
    int out_fd = -1;    /* read end of its standard output, when piped */
    std::string err_name;

    Child(const TempDir &dir, const std::vector<std::string> &args, bool pipe_stdout = false)
    {
        int in[2], out[2] = { -1, -1 };
        if (pipe(in) || (pipe_stdout && pipe(out)))
            return;
        err_name = dir.file(".stderr");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        if (pipe_stdout) {
            posix_spawn_file_actions_adddup2(&fa, out[1], 1);
            posix_spawn_file_actions_addclose(&fa, out[0]);
        } else
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&fa, dir.path.c_str());
        std::vector<char *> argv;
        argv.push_back((char *)OVRA_BIN_PATH);
        for (auto &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, OVRA_BIN_PATH, &fa, nullptr, argv.data(), environ))
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        in_fd = in[1];
        if (pipe_stdout) {
            close(out[1]);
            out_fd = out[0];
        }
    }
    bool write_all(const std::string &data)
    {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = write(in_fd, data.data() + done, data.size() - done);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }
    void close_input()
    {
        if (in_fd >= 0)
            close(in_fd);
        in_fd = -1;
    }
    /* Waits for the end; the exit status, or 128 + signal. */
    int wait()
    {
        close_input();
        int st = 0;
        if (pid > 0)
            waitpid(pid, &st, 0);
        pid = -1;
        if (out_fd >= 0)
            close(out_fd);
        out_fd = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            wait();
        }
    }
};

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
