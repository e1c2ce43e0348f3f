/* Logging, aligned memory, time, whole-file reading, fractions, processors. */
#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/common.h"

namespace {

struct Logged
{
    int level;
    void *data;
    std::string text;
};

static void record_log(void *p_data, int i_level, const char *psz_fmt, va_list arg)
{
    auto *out = static_cast<std::vector<Logged> *>(p_data);
    char buf[256];
    vsnprintf(buf, sizeof(buf), psz_fmt, arg);
    out->push_back({ i_level, p_data, buf });
}

struct EncoderDeleter
{
    void operator()(ovra_encoder_t *h) const { free(h); }
};
using EncoderPtr = std::unique_ptr<ovra_encoder_t, EncoderDeleter>;

static EncoderPtr make_context(int i_log_level, std::vector<Logged> *sink)
{
    EncoderPtr h((ovra_encoder_t *)calloc(1, sizeof(ovra_encoder_t)));
    h->param.i_log_level = i_log_level;
    h->param.p_log_callback = record_log;
    h->param.p_log_data = sink;
    return h;
}

/* With a context, a message is passed on exactly when its level is at most
 * the record's level; the callback gets the private pointer and the
 * formatted arguments. */
TEST(Log, ContextFiltersByLevelAndUsesItsCallback)
{
    for (int i_log_level = OVRA_LOG_NONE; i_log_level <= OVRA_LOG_DEBUG; i_log_level++)
    {
        std::vector<Logged> sink;
        EncoderPtr h = make_context(i_log_level, &sink);
        for (int lvl = OVRA_LOG_ERROR; lvl <= OVRA_LOG_DEBUG; lvl++)
            ovra_log(h.get(), lvl, "level %d of %s\n", lvl, "test");
        ASSERT_EQ((int)sink.size(), i_log_level + 1) << "record level " << i_log_level;
        for (size_t i = 0; i < sink.size(); i++)
        {
            EXPECT_EQ(sink[i].level, (int)i);
            EXPECT_EQ(sink[i].data, &sink);
            EXPECT_EQ(sink[i].text, "level " + std::to_string(i) + " of test\n");
        }
    }
}

/* Without a context every level reaches the default handler; the prefix
 * names the level, and unknown levels say so. */
TEST(Log, NoContextPrintsEveryLevelWithItsWord)
{
    struct { int level; const char *word; } cases[] = {
        { OVRA_LOG_ERROR, "error" }, { OVRA_LOG_WARNING, "warning" }, { OVRA_LOG_INFO, "info" },
        { OVRA_LOG_DEBUG, "debug" }, { 7, "unknown" }, { -1, "unknown" },
    };
    for (auto &c : cases)
    {
        testing::internal::CaptureStderr();
        ovra_log(NULL, c.level, "x=%d\n", 42);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("ovra [") + c.word + "]: x=42\n");
    }
}

TEST(Log, ClearedCallbackFallsBackToDefault)
{
    std::vector<Logged> sink;
    EncoderPtr h = make_context(OVRA_LOG_INFO, &sink);
    h->param.p_log_callback = NULL;
    testing::internal::CaptureStderr();
    ovra_log(h.get(), OVRA_LOG_WARNING, "careful\n");
    ovra_log(h.get(), OVRA_LOG_DEBUG, "dropped\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ovra [warning]: careful\n");
}

/* Blocks are 16-byte aligned, writable over their whole size, and freed
 * through the address kept before them. */
TEST(Malloc, AlignedUsableBlocks)
{
    std::vector<void *> blocks;
    for (int size : { 0, 1, 15, 16, 17, 100, 4096, 1 << 20 })
    {
        for (int k = 0; k < 8; k++)
        {
            uint8_t *p = (uint8_t *)ovra_malloc(size);
            ASSERT_NE(p, nullptr) << size;
            EXPECT_EQ((uintptr_t)p % 16, 0u) << size;
            memset(p, 0xa5, size);
            blocks.push_back(p);
        }
    }
    for (void *p : blocks)
        ovra_free(p);
    ovra_free(NULL);
}

/* Negative sizes (and the ones that would wrap when the header is added in
 * 32 bits) fail with the message instead of handing out a small block. */
TEST(Malloc, RefusesNegativeSizesWithMessage)
{
    for (int size : { -1, -27, -16, INT_MIN, INT_MIN + 20 })
    {
        testing::internal::CaptureStderr();
        void *p = ovra_malloc(size);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p, nullptr) << size;
        EXPECT_EQ(err, "ovra [error]: malloc of size " + std::to_string(size) + " failed\n");
    }
}

/* Wall-clock microseconds, counted in whole milliseconds. */
TEST(Time, MillisecondResolution)
{
    int64_t a = ovra_time_us();
    usleep(20000);
    int64_t b = ovra_time_us();
    EXPECT_EQ(a % 1000, 0);
    EXPECT_EQ(b % 1000, 0);
    EXPECT_GE(b - a, 15000);
    EXPECT_LT(b - a, 5000000);
}

class WholeFile : public ::testing::Test
{
protected:
    std::string path(const char *name) { return testing::TempDir() + "ovra_wf_" + std::to_string(getpid()) + "_" + name; }
    std::string write(const char *name, const std::string &content)
    {
        std::string p = path(name);
        FILE *f = fopen(p.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        files.push_back(p);
        return p;
    }
    void TearDown() override
    {
        for (auto &p : files)
            remove(p.c_str());
    }
    std::vector<std::string> files;
};

/* The text comes back whole, with a final line feed added only when missing
 * and a NUL after it; embedded NULs are kept. */
TEST_F(WholeFile, ContentsWithFinalLineFeed)
{
    struct { std::string in, out; } cases[] = {
        { "a", "a\n" },
        { "ab\n", "ab\n" },
        { "\n", "\n" },
        { "line1\nline2", "line1\nline2\n" },
        { std::string("x\0y", 3), std::string("x\0y\n", 4) },
        { std::string(100000, 'q'), std::string(100000, 'q') + "\n" },
    };
    int k = 0;
    for (auto &c : cases)
    {
        char name[16];
        snprintf(name, sizeof(name), "c%d", k++);
        std::string p = write(name, c.in);
        char *buf = ovra_read_whole_file(p.c_str());
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(std::string(buf, c.out.size()), c.out);
        EXPECT_EQ(buf[c.out.size()], 0);
        EXPECT_EQ((uintptr_t)buf % 16, 0u);
        ovra_free(buf);
    }
}

TEST_F(WholeFile, EmptyMissingAndUnreadableGiveNone)
{
    EXPECT_EQ(ovra_read_whole_file(write("empty", "").c_str()), nullptr);
    EXPECT_EQ(ovra_read_whole_file(path("does_not_exist").c_str()), nullptr);
    /* a directory opens but cannot be read as a file */
    EXPECT_EQ(ovra_read_whole_file(testing::TempDir().c_str()), nullptr);
}

/* A length that does not fit the allocator's size (with the line feed and
 * the NUL) is refused before anything is allocated or read; a sparse file
 * gives the length without using the space. */
TEST_F(WholeFile, TooLongForTheAllocatorGivesNone)
{
    for (off_t len : { (off_t)INT_MAX - 1, (off_t)INT_MAX, (off_t)INT_MAX + 1, (off_t)1 << 32 })
    {
        std::string p = write("sparse", "");
        ASSERT_EQ(truncate(p.c_str(), len), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ovra_read_whole_file(p.c_str()), nullptr) << len;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << len;
    }
}

/* Positive terms are reduced by their greatest common divisor; zero and
 * negative terms leave the fraction as it is (no division by zero and no
 * overflow of INT_MIN / -1). */
TEST(ReduceFraction, Table)
{
    struct { int n, d, rn, rd; } cases[] = {
        { 50, 2, 25, 1 },
        { 30000, 1001, 30000, 1001 },
        { 60000, 2002, 30000, 1001 },
        { 48, 36, 4, 3 },
        { 7, 7, 1, 1 },
        { 1, INT_MAX, 1, INT_MAX },
        { INT_MAX, INT_MAX, 1, 1 },
        { 1073741824, 536870912, 2, 1 },
        { 0, 5, 0, 5 },
        { 5, 0, 5, 0 },
        { 0, 0, 0, 0 },
        { -4, 2, -4, 2 },
        { 4, -2, 4, -2 },
        { INT_MIN, -1, INT_MIN, -1 },
        { -1, INT_MIN, -1, INT_MIN },
    };
    for (auto &c : cases)
    {
        int n = c.n, d = c.d;
        ovra_reduce_fraction(&n, &d);
        EXPECT_EQ(n, c.rn) << c.n << "/" << c.d;
        EXPECT_EQ(d, c.rd) << c.n << "/" << c.d;
    }
}

TEST(Processors, CountsTheAffinityMask)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    EXPECT_EQ(ovra_cpu_num_processors(), CPU_COUNT(&set));
    EXPECT_GE(ovra_cpu_num_processors(), 1);
}

}
