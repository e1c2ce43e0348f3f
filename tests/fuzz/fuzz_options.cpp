/* Fuzzes the command-line parser: the input is split at newlines into the
 * arguments.  Files that options name are not opened while fuzzing. */
#include <dlfcn.h>
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "frontend.h"

static int b_fake_files = 0;

/* While the parser runs, every file it opens is an empty stream in memory,
 * so that fuzzed names create or read nothing. */
extern "C" FILE *fopen(const char *name, const char *mode)
{
    static FILE *(*real_fopen)(const char *, const char *) =
        (FILE * (*)(const char *, const char *)) dlsym(RTLD_NEXT, "fopen");
    if (!b_fake_files)
        return real_fopen(name, mode);
    static char empty[1];
    return fmemopen(empty, 1, mode);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> args(1, "ovra");
    std::string cur;
    for (size_t i = 0; i < size && args.size() < 64; i++) {
        if (data[i] == '\n') {
            args.push_back(cur);
            cur.clear();
        } else if (data[i])
            cur += (char)data[i];
    }
    if (!cur.empty())
        args.push_back(cur);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    /* texts that the option parser duplicates belong to the record for the
     * whole run; it is kept so that they stay reachable */
    static ovra_param_t param;
    cli_opts_t cli;
    opterr = 0;
    b_fake_files = 1;
    parse_options((int)args.size(), argv.data(), &param, &cli);
    b_fake_files = 0;
    if (cli.opt.qpfile)
        fclose(cli.opt.qpfile);
    if (cli.opt.timecode_out)
        fclose(cli.opt.timecode_out);
    return 0;
}
