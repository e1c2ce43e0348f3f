/* test_c_api.cpp: C programs linked against the shared library encode, misuse it and share it between threads; their streams decode to their dumps. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "oracle.h"
#include "test_cli_util.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

/* The stream decodes, in FFmpeg's decoder and the reference decoder, to
 * the dump the encoder wrote beside it, frame for frame.  The programs
 * make their own pictures: the dump stands in for the source. */
void expect_decodes_to_dump(const std::string &stream_file, const std::string &dump_file, int w, int h,
                            int frames)
{
    SCOPED_TRACE(stream_file);
    oracle::Clip clip;
    clip.name = stream_file;
    clip.width = w;
    clip.height = h;
    clip.frames = frames;
    clip.data = bytes_of(cli_test::read_file(dump_file));
    const oracle::Result r = oracle::check_stream(bytes_of(cli_test::read_file(stream_file)), clip.data, clip);
    EXPECT_TRUE(r.ok()) << r.error;
    oracle::expect_reference_decoder_ran(r);
}

/* Runs a C program of the interface tests; its exit status and output. */
cli_test::RunResult run_c_program(const cli_test::TempDir &dir, const char *program,
                                  const std::vector<std::string> &args)
{
    std::string cmd = program;
    for (const std::string &a : args)
        cmd += " '" + a + "'";
    cmd += " >" + dir.file("out.txt") + " 2>" + dir.file("err.txt");
    cli_test::RunResult r;
    const int status = system(cmd.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = cli_test::read_file(dir.file("out.txt"));
    r.err = cli_test::read_file(dir.file("err.txt"));
    return r;
}

} // namespace

TEST(CApi, SharedLibraryProgramStreamDecodesToItsDump)
{
    SKIP_WITHOUT_ORACLE();
    for (const char *threads : {"1", "3"})
    {
        cli_test::TempDir dir;
        const cli_test::RunResult r =
            run_c_program(dir, OVRA_C_API_BIN, {dir.file("c.264"), dir.file("c.yuv"), threads});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        expect_decodes_to_dump(dir.file("c.264"), dir.file("c.yuv"), 96, 64, 12);
    }
}

/* Each misuse of the tables in api_cases.c (forced types that are none,
 * reconfiguration to what cannot be carried out, a picture after the flush,
 * values open refuses, timestamps from any start, durations beyond 32 bits)
 * gives its return and message; the runs that go on after a refusal, and
 * those of long durations, write streams that decode to their dumps. */
TEST(CApi, MisusesAreRefusedAndTheEncoderGoesOn)
{
    cli_test::TempDir dir;
    const cli_test::RunResult r = run_c_program(dir, OVRA_API_CASES_BIN, {"cases", dir.path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("cases: 0 failed"), std::string::npos) << r.out;

    SKIP_WITHOUT_ORACLE();
    int streams = 0;
    DIR *d = opendir(dir.path.c_str());
    ASSERT_TRUE(d);
    while (const dirent *e = readdir(d))
    {
        const std::string name = e->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".264"))
            continue;
        const std::string base = dir.file(name.substr(0, name.size() - 4));
        const size_t frames = cli_test::read_file(base + ".yuv").size() / (64 * 48 * 3 / 2);
        expect_decodes_to_dump(base + ".264", base + ".yuv", 64, 48, (int)frames);
        streams++;
    }
    closedir(d);
    EXPECT_EQ(streams, 13) << "streams of the runs that go on";
}

/* Two encoders coding on two threads at once, while a third thread opens
 * and closes encoders, give the bytes each gives alone; ThreadSanitizer
 * watches the tables they share. */
TEST(ThreadCApi, TwoEncodersOnTwoThreadsAtOnce)
{
    cli_test::TempDir dir;
    const cli_test::RunResult r = run_c_program(dir, OVRA_API_CASES_BIN, {"threads", dir.path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("threads: 0 failed"), std::string::npos) << r.out;
}

/* Pictures with records of their own, still delayed at close, give each
 * record to its param_free; LeakSanitizer sees the rest. */
TEST(CApi, RecordsOfDelayedPicturesAreFreedAtClose)
{
    cli_test::TempDir dir;
    const cli_test::RunResult r = run_c_program(dir, OVRA_API_CASES_BIN, {"delayed", dir.path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("delayed: 0 failed"), std::string::npos) << r.out;
}
