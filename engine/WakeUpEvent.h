#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

// An auto-reset event whose signal never waits, for the wake-ups the audio thread gives a
// worker or a loader. juce::WaitableEvent signals under a mutex that the woken thread also
// takes as it wakes: a woken thread preempted there (niced, on a busy machine) would hold up
// the audio thread's next signal. Here the state is one atomic: a signal is one exchange and,
// only when a thread sleeps on the event, one futex wake, a system call that never blocks;
// nothing is allocated. Signals do not queue: a waiter woken after several takes them as one.
class WakeUpEvent : private juce::Thread::Listener
{
public:
    WakeUpEvent() noexcept;
    // Also signalled whenever `owner` is asked to exit (signalThreadShouldExit, stopThread),
    // so the owner's thread, sleeping here, sees the request.
    explicit WakeUpEvent (juce::Thread& owner);
    ~WakeUpEvent() override;

    WakeUpEvent (const WakeUpEvent&) = delete;
    WakeUpEvent& operator= (const WakeUpEvent&) = delete;

    // Sleeps until signalled and takes the signal; false when timeoutMs (>= 0) ran out first.
    bool wait (int timeoutMs = -1) noexcept;
    // Any thread, the audio thread included: never waits, never allocates.
    void signal() noexcept;
    // Drops a signal not yet taken.
    void reset() noexcept;

   #if AULIX_ENGINE_TEST_HOOKS
    // Tests: a waiter that has been woken stops before it takes the signal, where an event
    // built on a mutex holds its lock, until released.
    void holdWokenSideForTesting (bool hold) noexcept { holdWoken.store (hold); }
    bool isWokenSideHeldForTesting() const noexcept { return wokenHeld.load(); }
   #endif

private:
    void exitSignalSent() override { signal(); }

    enum State : int
    {
        clear = 0,
        signalled = 1,
        sleeping = 2 // clear, and a waiter may be asleep on it
    };
    std::atomic<int> state { clear };
    juce::Thread* owner = nullptr;

   #if AULIX_ENGINE_TEST_HOOKS
    void holdIfAskedForTesting() noexcept;
    std::atomic<bool> holdWoken { false }, wokenHeld { false };
   #endif
};
