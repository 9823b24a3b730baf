#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <thread>
#include <vector>

#include "engine/SharedPosition.h"

namespace
{
// Set by the signal handler while it keeps the interrupted writer frozen.
std::atomic<bool> writerFrozen { false };

void freezeWriter (int)
{
    writerFrozen.store (true);
    timespec pause { 0, 150 * 1000 * 1000 };
    nanosleep (&pause, nullptr);
    writerFrozen.store (false);
}

bool consistent (const Point3<double>& p)
{
    // Every writer stores (v, 2v, -v).
    return p.y == 2.0 * p.x && p.z == -p.x;
}
} // namespace

// A writer preempted in the middle of a write (frozen here by a signal handler) must
// not hold up another writer (the audio thread under host automation) nor a reader:
// both finish their calls while it is still frozen, and every position read is whole.
TEST (SharedPosition, NeitherWriterNorReaderWaitsForAPreemptedWriter)
{
    SharedPosition position;
    position.store ({ 1.0, 2.0, -1.0 });

    struct sigaction action {};
    action.sa_handler = freezeWriter;
    sigemptyset (&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ (sigaction (SIGUSR1, &action, &previous), 0);

    std::atomic<bool> stop { false };
    std::thread writer ([&]
    {
        for (long i = 1; ! stop; ++i)
        {
            const double v = (double) (i % 1000) + 0.5;
            position.store ({ v, 2.0 * v, -v });
            if ((i & 63) == 0)
                std::this_thread::yield();
        }
    });

    // The audio thread's share: writes and reads while the other writer is frozen. It
    // exists before the rounds, so that no thread is created while one is frozen.
    std::atomic<int> go { 0 }, done { 0 }, roundsBlocked { 0 }, torn { 0 };
    std::atomic<bool> roundFrozen { false };
    std::thread audio ([&]
    {
        for (int round = 1;; ++round)
        {
            while (go.load() < round)
            {
                if (go.load() < 0)
                    return;
                std::this_thread::yield();
            }
            for (int i = 0; i < 200; ++i)
            {
                const double v = 2000.0 + i;
                position.store ({ v, 2.0 * v, -v });
                if (! consistent (position.load()))
                    torn.fetch_add (1);
            }
            if (roundFrozen && ! writerFrozen)
                roundsBlocked.fetch_add (1);
            done = round;
        }
    });

    int roundsFrozen = 0;
    for (int round = 1; round <= 40; ++round)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
        pthread_kill (writer.native_handle(), SIGUSR1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (1);
        while (! writerFrozen && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        roundFrozen = writerFrozen.load();
        if (roundFrozen)
            ++roundsFrozen;
        go = round;
        while (done.load() < round)
            std::this_thread::yield();
        while (writerFrozen)
            std::this_thread::yield();
    }
    go = -1;
    audio.join();
    stop = true;
    writer.join();
    sigaction (SIGUSR1, &previous, nullptr);

    EXPECT_GT (roundsFrozen, 0);
    EXPECT_EQ (roundsBlocked.load(), 0) << "calls waited until the frozen writer went on";
    EXPECT_EQ (torn.load(), 0);
    EXPECT_TRUE (consistent (position.load()));
}

// Many writers and readers at once: every read is one of the values written, whole.
TEST (SharedPosition, ConcurrentWritersAndReadersNeverTear)
{
    SharedPosition position;
    position.store ({ 0.5, 1.0, -0.5 });
    std::atomic<bool> stop { false };
    std::atomic<long> torn { 0 }, reads { 0 };
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w)
        threads.emplace_back ([&, w]
        {
            for (long i = 0; ! stop; ++i)
            {
                const double v = w * 100000.0 + (double) (i % 100000) + 0.25;
                position.store ({ v, 2.0 * v, -v });
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back ([&]
        {
            while (! stop)
            {
                if (! consistent (position.load()))
                    torn.fetch_add (1);
                reads.fetch_add (1);
            }
        });
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ (torn.load(), 0);
    EXPECT_GT (reads.load(), 0);

    // Single-threaded: the last store is what is read.
    position.store ({ 3.0, 6.0, -3.0 });
    const auto p = position.load();
    EXPECT_EQ (p.x, 3.0);
    EXPECT_EQ (p.y, 6.0);
    EXPECT_EQ (p.z, -3.0);
}
