#include <gtest/gtest.h>

#include "engine/MonoToMultiConv.h"
#include "engine/WakeUpEvent.h"
#include "ConvolverTestSupport.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace
{
bool eventually (const std::function<bool()>& condition, int ms = 5000)
{
    for (int i = 0; i < ms && ! condition(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    return condition();
}

long voluntarySwitchesOfThisThread()
{
    rusage usage {};
    getrusage (RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// Auto-reset, signals that do not queue, a dropped signal, a timeout, a wake-up across threads
// and a thread asked to exit.
TEST (WakeUpEvent, BehavesAsAnAutoResetEvent)
{
    WakeUpEvent event;
    EXPECT_FALSE (event.wait (0));
    EXPECT_FALSE (event.wait (5));

    event.signal();
    event.signal();
    EXPECT_TRUE (event.wait (0));
    EXPECT_FALSE (event.wait (0)) << "signals queued";

    event.signal();
    event.reset();
    EXPECT_FALSE (event.wait (0));

    std::atomic<int> woken { 0 };
    std::thread waiter ([&] { while (event.wait (-1) && woken.fetch_add (1) < 2) {} });
    for (int round = 1; round <= 3; ++round)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (5)); // asleep by now, most likely
        event.signal();
        EXPECT_TRUE (eventually ([&] { return woken.load() >= round; })) << "round " << round;
    }
    waiter.join();

    struct Sleeper : juce::Thread
    {
        Sleeper() : juce::Thread ("WakeUpEventTest") {}
        void run() override { while (! threadShouldExit()) wakeUp.wait (-1); }
        WakeUpEvent wakeUp { *this };
    } sleeper;
    ASSERT_TRUE (sleeper.startThread());
    std::this_thread::sleep_for (std::chrono::milliseconds (5));
    EXPECT_TRUE (sleeper.stopThread (5000)) << "the request to exit did not wake the thread";
}

// The woken thread is held where an event built on a mutex holds its lock (as a niced thread
// preempted right after waking would be): the signals that follow return at once, without
// a voluntary context switch of the signalling thread.
TEST (WakeUpEvent, ASignalNeverWaitsForTheWokenThread)
{
    WakeUpEvent event;
    std::atomic<bool> stop { false };
    std::thread woken ([&] { while (! stop) event.wait (-1); });
    event.holdWokenSideForTesting (true);
    // A signal given before the thread sleeps is taken without sleeping, past the hold: signal
    // again until one has woken it from its sleep.
    ASSERT_TRUE (eventually ([&] { event.signal(); return event.isWokenSideHeldForTesting(); }));

    std::atomic<bool> done { false };
    std::atomic<long> switches { -1 };
    std::thread audio ([&]
    {
        const long before = voluntarySwitchesOfThisThread();
        for (int i = 0; i < 1000; ++i)
            event.signal();
        switches = voluntarySwitchesOfThisThread() - before;
        done = true;
    });
    const bool returnedWhileHeld = eventually ([&] { return done.load(); }, 1000);
    event.holdWokenSideForTesting (false);
    audio.join();
    stop = true;
    event.signal();
    woken.join();
    EXPECT_TRUE (returnedWhileHeld) << "the signal waited for the woken thread";
    EXPECT_EQ (switches.load(), 0);
}

// The same for the convolver's wake-ups of its workers: every block of a long stage's worker
// held right after waking returns, and the output comes out once the worker is let go.
TEST (WakeUpEvent, TheConvolverNeverWaitsForAWorkerItWakes)
{
    const int block = 256, channels = 2, irLength = 40000;
    MonoToMultiConv conv;
    convtest::prepareWithRandomResponse (conv, block, channels, irLength, 3);
    const int last = (int) conv.getStages().size() - 1;
    auto& wakeUp = conv.getStageForTesting (last).getWakeUpForTesting();
    const int P = conv.getStages()[(std::size_t) last].partitionSize;

    juce::AudioBuffer<float> buffer (channels, block);
    auto processBlocks = [&] (int count)
    {
        for (int b = 0; b < count; ++b)
        {
            buffer.clear();
            buffer.setSample (0, 0, 1.0f);
            conv.process (buffer, false);
        }
    };
    processBlocks (4);
    wakeUp.holdWokenSideForTesting (true);
    processBlocks (P / block - 4); // the last one completes the stage's first partition
    // Its worker is woken then, or a phase of its own later, before the next partition completes.
    for (int b = 0; b < P / block && ! eventually ([&] { return wakeUp.isWokenSideHeldForTesting(); }, 20); ++b)
        processBlocks (1);
    if (! wakeUp.isWokenSideHeldForTesting())
    {
        wakeUp.holdWokenSideForTesting (false); // or the worker, woken at last, would hold the convolver's destruction
        FAIL() << "the worker was not woken within a partition";
    }

    std::atomic<bool> done { false };
    std::thread audio ([&] { processBlocks (2 * P / block); done = true; });
    const bool returnedWhileHeld = eventually ([&] { return done.load(); }, 2000);
    wakeUp.holdWokenSideForTesting (false);
    audio.join();
    EXPECT_TRUE (returnedWhileHeld) << "a block waited for the woken worker";
    EXPECT_TRUE (conv.waitForWorkers());
}
} // namespace
