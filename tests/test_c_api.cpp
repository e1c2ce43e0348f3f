/* test_c_api.cpp: a C program linked against the shared library encodes, and its stream decodes to its dump. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "oracle.h"

namespace {

std::vector<uint8_t> slurp(const std::string &path)
{
    std::vector<uint8_t> data;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

} // namespace

TEST(CApi, SharedLibraryProgramStreamDecodesToItsDump)
{
    if (!oracle::available())
        GTEST_SKIP() << "built without libavcodec: cannot decode";
    const int w = 96, h = 64, frames = 12;
    for (const char *threads : {"1", "3"})
    {
        const std::string base = std::string(OVRA_TEST_BINARY_DIR) + "/c_api_" + threads + "_" + std::to_string(getpid());
        const std::string cmd = std::string(OVRA_C_API_BIN) + " " + base + ".264 " + base + ".yuv " + threads;
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        std::vector<uint8_t> stream = slurp(base + ".264"), dump = slurp(base + ".yuv");
        unlink((base + ".264").c_str());
        unlink((base + ".yuv").c_str());
        const size_t frame_size = (size_t)w * h * 3 / 2;
        ASSERT_EQ(dump.size(), frame_size * frames) << threads;
        std::string error;
        std::vector<std::vector<uint8_t>> decoded = oracle::decode(stream, w, h, error);
        EXPECT_TRUE(error.empty()) << error;
        ASSERT_EQ((int)decoded.size(), frames) << threads;
        for (int i = 0; i < frames; i++)
            EXPECT_TRUE(std::equal(decoded[i].begin(), decoded[i].end(), dump.begin() + i * frame_size))
                << "frame " << i << " with " << threads << " threads";
    }
}
