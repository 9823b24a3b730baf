/*
 * Runs the event on one atomic int that is also the futex word. A signal exchanges in `signalled`
 * and makes the wake system call only when the old state was `sleeping`. A waiter either takes
 * `signalled` back to `clear`, or marks `clear` as `sleeping` and sleeps on the word. `reset`
 * drops only a pending signal. The constructor that takes a thread registers as its listener, so
 * an exit request signals the event.
 */
#include "engine/WakeUpEvent.h"

#include <chrono>
#include <climits>
#include <thread>

#if JUCE_LINUX
 #include <linux/futex.h>
 #include <sys/syscall.h>
 #include <unistd.h>
 #include <ctime>
#else
 #error "WakeUpEvent needs a wait on an address that the signal can wake without a lock (a futex on Linux)"
#endif

namespace
{
// The kernel compares and sleeps on a plain int, so the atomic's own storage must be exactly that
// int.
static_assert (sizeof (std::atomic<int>) == sizeof (int) && std::atomic<int>::is_always_lock_free,
               "the futex word is the atomic itself");

int* futexWord (std::atomic<int>& a) noexcept { return reinterpret_cast<int*> (&a); }

void futexWait (std::atomic<int>& word, int expected, const timespec* relativeTimeout) noexcept
{
    // The kernel returns at once when the word no longer equals `expected`, so a signal stored
    // just before this call is not slept through; early or spurious returns loop back in wait.
    syscall (SYS_futex, futexWord (word), FUTEX_WAIT_PRIVATE, expected, relativeTimeout, nullptr, 0);
}

void futexWakeAll (std::atomic<int>& word) noexcept
{
    // INT_MAX wakes every sleeper, since the state does not count waiters.
    syscall (SYS_futex, futexWord (word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
} // namespace

WakeUpEvent::WakeUpEvent() noexcept = default;

WakeUpEvent::WakeUpEvent (juce::Thread& ownerThread) : owner (&ownerThread)
{
    owner->addListener (this);
}

WakeUpEvent::~WakeUpEvent()
{
    if (owner != nullptr)
        owner->removeListener (this);
}

void WakeUpEvent::signal() noexcept
{
    // Only a waiter that marked `sleeping` can be in the kernel; from `clear` or `signalled` no
    // system call is needed.
    if (state.exchange (signalled, std::memory_order_acq_rel) == sleeping)
        futexWakeAll (state);
}

void WakeUpEvent::reset() noexcept
{
    // Only a pending signal: a sleeper's mark must stay, or the next signal would not wake it.
    int expected = signalled;
    state.compare_exchange_strong (expected, clear, std::memory_order_acq_rel);
}

bool WakeUpEvent::wait (int timeoutMs) noexcept
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds (std::max (0, timeoutMs));
    for (;;)
    {
        int s = state.load (std::memory_order_acquire);
        if (s == signalled)
        {
            if (state.compare_exchange_weak (s, clear, std::memory_order_acq_rel))
                return true;
            continue;
        }
        // A state already `sleeping` (another waiter's mark) is slept on as it is.
        if (s == clear && ! state.compare_exchange_weak (s, sleeping, std::memory_order_acq_rel))
            continue;

        // Several waiters are all woken; those that find the signal taken mark the state again.
        if (timeoutMs < 0)
            futexWait (state, sleeping, nullptr);
        else
        {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds> (deadline - Clock::now()).count();
            // With timeoutMs 0 the first pass marks `sleeping` and returns false here; a later
            // signal then makes one wake call that finds nobody.
            if (left <= 0)
                return false;
            // Splits the nanoseconds left: 1500000000 gives 1 s and 500000000 ns.
            const timespec timeout { (time_t) (left / 1000000000), (long) (left % 1000000000) };
            futexWait (state, sleeping, &timeout);
        }
       #if AULIX_ENGINE_TEST_HOOKS
        holdIfAskedForTesting();
       #endif
    }
}

#if AULIX_ENGINE_TEST_HOOKS
void WakeUpEvent::holdIfAskedForTesting() noexcept
{
    if (! holdWoken.load())
        return;
    wokenHeld.store (true);
    while (holdWoken.load())
        std::this_thread::yield();
    wokenHeld.store (false);
}
#endif
