/* Threading of frames: the synchronized frame lists under several producers
 * and consumers, and row progress between a coding thread and readers. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "test_frame_env.h"

namespace {

using namespace std::chrono_literals;

/* A missing wait or wake-up shows as a hang: stop the run with a message
 * instead of waiting for the harness's timeout. */
class Watchdog
{
public:
    explicit Watchdog(const char *what, std::chrono::seconds limit = 60s)
        : thread_([this, what, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; }))
              {
                  fprintf(stderr, "watchdog: %s did not finish (lost wake-up?)\n", what);
                  abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

/* Polls until pred holds or the deadline passes. */
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20000ms)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

/* The pipeline's removal: take the first frame under the mutex, then wake
 * the writers waiting for room. */
ovra_frame_t *take_first_locked(ovra_sync_frame_list_t *s)
{
    ovra_frame_t *f = ovra_frame_list_take_first(s->list);
    s->i_size--;
    return f;
}

TEST(ThreadSyncFrameList, AppendBlocksWhileFullAndResumesAtTheNewEnd)
{
    Watchdog dog("append on a full list");
    char tokens[4];
    auto tok = [&](int i) { return reinterpret_cast<ovra_frame_t *>(&tokens[i]); };
    ovra_sync_frame_list_t s;
    ASSERT_EQ(ovra_sync_frame_list_init(&s, 2), 0);
    ovra_sync_frame_list_append(&s, tok(0));
    ovra_sync_frame_list_append(&s, tok(1));

    std::atomic<bool> appended{false};
    std::thread writer([&] {
        ovra_sync_frame_list_append(&s, tok(2));
        appended = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(appended.load());
    pthread_mutex_lock(&s.mutex);
    EXPECT_EQ(s.i_size, 2);
    EXPECT_EQ(take_first_locked(&s), tok(0));
    pthread_mutex_unlock(&s.mutex);
    pthread_cond_broadcast(&s.cv_empty);
    writer.join();

    EXPECT_TRUE(appended.load());
    pthread_mutex_lock(&s.mutex);
    EXPECT_EQ(s.i_size, 2);
    EXPECT_EQ(s.list[0], tok(1));
    EXPECT_EQ(s.list[1], tok(2));
    EXPECT_EQ(s.list[2], nullptr);
    take_first_locked(&s);
    take_first_locked(&s);
    pthread_mutex_unlock(&s.mutex);
    ovra_sync_frame_list_destroy(&s);
}

TEST(ThreadSyncFrameList, ManyProducersAndConsumersLoseNothing)
{
    Watchdog dog("producers and consumers of a synchronized list");
    constexpr int PRODUCERS = 4, CONSUMERS = 3, PER_PRODUCER = 1500, CAPACITY = 3;
    constexpr int TOTAL = PRODUCERS * PER_PRODUCER;
    std::vector<char> tokens(TOTAL);
    auto tok = [&](int i) { return reinterpret_cast<ovra_frame_t *>(&tokens[(size_t)i]); };
    auto index = [&](ovra_frame_t *f) { return (int)(reinterpret_cast<char *>(f) - tokens.data()); };

    ovra_sync_frame_list_t s;
    ASSERT_EQ(ovra_sync_frame_list_init(&s, CAPACITY), 0);
    int taken = 0;               /* guarded by s.mutex */
    std::atomic<int> overfull{0};

    std::vector<std::vector<int>> received(CONSUMERS);
    std::vector<std::thread> threads;
    for (int c = 0; c < CONSUMERS; c++)
        threads.emplace_back([&, c] {
            for (;;)
            {
                pthread_mutex_lock(&s.mutex);
                while (!s.i_size && taken < TOTAL)
                    pthread_cond_wait(&s.cv_fill, &s.mutex);
                if (s.i_size > s.i_max_size || s.list[s.i_size])
                    overfull++;
                if (!s.i_size)
                {
                    pthread_mutex_unlock(&s.mutex);
                    break;
                }
                received[(size_t)c].push_back(index(take_first_locked(&s)));
                const bool last = ++taken == TOTAL;
                pthread_mutex_unlock(&s.mutex);
                pthread_cond_broadcast(&s.cv_empty);
                if (last)   /* release the consumers still waiting for frames */
                    pthread_cond_broadcast(&s.cv_fill);
            }
        });
    for (int p = 0; p < PRODUCERS; p++)
        threads.emplace_back([&, p] {
            for (int i = 0; i < PER_PRODUCER; i++)
                ovra_sync_frame_list_append(&s, tok(p * PER_PRODUCER + i));
        });
    for (auto &t : threads)
        t.join();

    EXPECT_EQ(overfull.load(), 0);
    std::vector<int> seen(TOTAL, 0);
    for (const auto &r : received)
    {
        /* the list is first in, first out: each producer's frames reach a
         * consumer in the order they were appended */
        std::vector<int> last(PRODUCERS, -1);
        for (int i : r)
        {
            seen[(size_t)i]++;
            EXPECT_GT(i, last[(size_t)(i / PER_PRODUCER)]);
            last[(size_t)(i / PER_PRODUCER)] = i;
        }
    }
    for (int i = 0; i < TOTAL; i++)
        ASSERT_EQ(seen[(size_t)i], 1) << "frame " << i;
    EXPECT_EQ(s.i_size, 0);
    ovra_sync_frame_list_destroy(&s);
}

TEST(ThreadRowProgress, WakesExactlyTheWaitersWhoseRowsAreFinal)
{
    Watchdog dog("row-progress waiters");
    FrameEnv env(32, 96);
    ovra_frame_t *f = ovra_frame_create(env.h, OVRA_FRAME_RECON);
    ASSERT_NE(f, nullptr);
    const int mb_height = 6;
    /* targets between, on and beyond the published values; the last lies
     * beyond the picture and only the final value releases it */
    const std::vector<int> targets = {0, 8, 9, 24, 40, 41, 72, 128, 16 * mb_height + 32};
    const size_t n = targets.size();
    std::vector<std::atomic<int>> seen(n);
    std::vector<std::atomic<bool>> done(n);
    for (size_t i = 0; i < n; i++)
    {
        seen[i] = 0;
        done[i] = false;
    }
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < n; i++)
        waiters.emplace_back([&, i] {
            seen[i] = ovra_frame_wait_lines(f, targets[i]);
            done[i] = true;
        });

    std::vector<int> values;
    for (int y = 1; y <= mb_height; y++)
        values.push_back(16 * y - 24);
    values.push_back(16 * mb_height + OVRA_FRAME_LINES_END);

    auto check_released = [&](int value) {
        for (size_t i = 0; i < n; i++)
            if (targets[i] <= value)
            {
                EXPECT_TRUE(eventually([&] { return done[i].load(); }))
                    << "waiter for " << targets[i] << " not woken at " << value;
                EXPECT_GE(seen[i].load(), targets[i]);
            }
        /* give wrongly woken waiters the chance to show */
        std::this_thread::sleep_for(10ms);
        for (size_t i = 0; i < n; i++)
            if (targets[i] > value)
            {
                EXPECT_FALSE(done[i].load()) << "waiter for " << targets[i] << " woken at " << value;
            }
    };
    check_released(-1);
    for (int v : values)
    {
        ovra_frame_publish_lines(f, v);
        EXPECT_EQ(ovra_frame_lines_done(f), v);
        check_released(v);
    }
    for (auto &t : waiters)
        t.join();
    /* a wait for rows already final returns at once */
    EXPECT_EQ(ovra_frame_wait_lines(f, 40), 16 * mb_height + OVRA_FRAME_LINES_END);
    ovra_frame_destroy(f);
}

/* The protocol as frame threads use it: the coding thread writes a band of
 * rows and then publishes; readers wait for rows, or read the counter
 * without the lock, and then read the pixels.  Every pixel a reader sees
 * below the counter must be final (a data race here is the sanitizer's to
 * report). */
TEST(ThreadRowProgress, ReadersSeeEveryPublishedRowFinal)
{
    Watchdog dog("row-progress readers");
    const int mb_height = 12, width = 48;
    FrameEnv env(width, 16 * mb_height);
    ovra_frame_t *f = ovra_frame_create(env.h, OVRA_FRAME_RECON);
    ASSERT_NE(f, nullptr);
    const int stride = f->i_stride[0];
    auto row_value = [](int pass, int row) { return (uint8_t)(pass * 37 + row); };

    for (int pass = 1; pass <= 3; pass++)
    {
        ovra_frame_publish_lines(f, -1);   /* the frame starts being coded anew */
        std::atomic<int> bad{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; r++)
            readers.emplace_back([&, r] {
                for (int target = r * 8; target <= 16 * mb_height; target += 24)
                {
                    int lines = r & 1 ? ovra_frame_wait_lines(f, target) : 0;
                    if (!(r & 1))
                    {
                        while ((lines = ovra_frame_lines_done(f)) < target)
                            std::this_thread::yield();
                    }
                    const int rows = OVRA_MIN(lines, 16 * mb_height);
                    for (int y = 0; y < rows; y++)
                        for (int x = 0; x < width; x++)
                            if (f->plane[0][y * stride + x] != row_value(pass, y))
                                bad++;
                }
            });
        std::thread coder([&] {
            for (int y = 1; y <= mb_height; y++)
            {
                for (int row = 16 * (y - 1); row < 16 * y; row++)
                    memset(f->plane[0] + row * stride, row_value(pass, row), (size_t)width);
                ovra_frame_publish_lines(f, y == mb_height ? 16 * y + OVRA_FRAME_LINES_END : 16 * y - 24);
            }
        });
        coder.join();
        for (auto &t : readers)
            t.join();
        EXPECT_EQ(bad.load(), 0) << "pass " << pass;
    }
    ovra_frame_destroy(f);
}

} // namespace
