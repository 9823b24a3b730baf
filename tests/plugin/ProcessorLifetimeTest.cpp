// Hosts on Linux destroy the plug-in on a thread of their own while JUCE's message thread
// runs its timers: the parameter tree's flush on the message thread must end before the
// destructor frees what it writes, and the destructor must not wait for a message thread
// that is busy elsewhere.

#include "ProcessorHarness.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace harness;

namespace
{
// Pauses the message thread once inside the flush of a parameter value into the tree, and
// tells the test that it is there.
struct PausingListener : juce::ValueTree::Listener
{
    void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override
    {
        if (! tree.hasType ("PARAM") || property != juce::Identifier ("value") || paused.exchange (true))
            return;
        insideFlush.signal();
        // Long enough for a destructor that does not wait to free the tree under the flush.
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
    }

    std::atomic<bool> paused { false };
    juce::WaitableEvent insideFlush;
};

bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        pumpMessages();
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}
} // namespace

TEST (ProcessorLifetime, DestroyedOnAHostThreadWhileTheMessageThreadFlushesTheTree)
{
    auto* p = new AulixAudioProcessor();
    PausingListener listener;
    p->parameters.state.addListener (&listener);
    setParameter (*p, "masterGain", -6.0f);

    std::atomic<bool> destroyed { false };
    std::thread host ([&]
    {
        listener.insideFlush.wait (20000);
        delete p;
        destroyed = true;
    });

    // The flush comes from a timer of the message thread (this one): pump until the host
    // thread has destroyed the instance; the listener pauses inside the flush meanwhile.
    EXPECT_TRUE (pumpUntil ([&] { return destroyed.load(); }, 20000));
    host.join();
    EXPECT_TRUE (listener.paused.load()) << "the tree was never flushed";
}

// The message thread stays blocked (it is this thread, waiting for the host thread): the
// destruction must not need it.
TEST (ProcessorLifetime, DestroyedOnAHostThreadWhileTheMessageThreadIsBlocked)
{
    auto* p = new AulixAudioProcessor();
    setParameter (*p, "masterGain", -3.0f);
    pumpMessages();

    std::atomic<bool> destroyed { false };
    std::thread host ([&]
    {
        delete p;
        destroyed = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (! destroyed && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    EXPECT_TRUE (destroyed.load()) << "the destructor waited for the message thread";
    if (! destroyed)
        pumpUntil ([&] { return destroyed.load(); }, 60000);
    host.join();
    pumpMessages(); // what the destructor left for the message thread
}

// Destroyed on the message thread itself while a flush is due: no wait on itself.
TEST (ProcessorLifetime, DestroyedOnTheMessageThread)
{
    for (int i = 0; i < 3; ++i)
    {
        auto p = std::make_unique<AulixAudioProcessor>();
        setParameter (*p, "crossfade", 100.0f + (float) i);
        std::this_thread::sleep_for (std::chrono::milliseconds (120));
        p.reset();
        pumpMessages();
    }
}
