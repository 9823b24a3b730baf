#pragma once

#include <atomic>
#include <cstddef>

#include "engine/AlignedFloats.h"

// The response spectra of one convolution stage: the current set, the incoming set while a
// cross-fade runs, and the staged set that the loading side fills. An empty set stands for a
// silent response, so a stage holds no spectra before its first response.
//
// Invariants:
// - `staged` belongs to the loading side while `pending` is clear and to the audio side
//   while it is set; the audio side clears `pending` only after it has taken the set.
// - `spare` is empty and the audio side's while `spareState` is `free`; a set that a fade has
//   left behind goes there (`held`), and then one thread off the audio thread claims it
//   (`claimed`, by compare-and-swap): the loading side, to stage into it instead of
//   allocating, or the stage's worker, to free it. Memory is freed only off the audio thread
//   (or in prepare).
// - `current` and `incoming` are the audio side's (the stage's lock): swapped, never freed.
class ResponseSets
{
public:
    // Frees every set; each holds floatsPerSet floats once it is filled. Not concurrent with anything.
    void prepare (std::size_t newFloatsPerSet)
    {
        floatsPerSet = newFloatsPerSet;
        current.allocate (0);
        incoming.allocate (0);
        staged.allocate (0);
        spare.allocate (0);
        allocatedBytes.store (0);
        pending.store (false);
        spareState.store (free);
    }

    //==============================================================================
    // Loading side.

    bool isPending() const noexcept { return pending.load (std::memory_order_acquire); }

    // The staged set to write into, while not pending: a set given back, or a new one.
    float* beginStaging()
    {
        if (claimSpare())
        {
            if (staged.size() == 0)
                staged.swap (spare);
            freeSet (spare); // a surplus set is freed here, off the audio thread
            spareState.store (free, std::memory_order_release);
        }
        if (staged.size() != floatsPerSet)
        {
            freeSet (staged);
            staged.allocate (floatsPerSet);
            allocatedBytes.fetch_add (staged.bytes(), std::memory_order_relaxed);
        }
        return staged.get();
    }

    void publishStaged() noexcept { pending.store (true, std::memory_order_release); }

    //==============================================================================
    // The stage's worker: frees a set given back, so an idle stage holds one set.
    void releaseSpare() noexcept
    {
        if (claimSpare())
        {
            freeSet (spare);
            spareState.store (free, std::memory_order_release);
        }
    }

    //==============================================================================
    // Audio side, holding the stage's lock.

    // Takes the staged set as the incoming one; false when none is pending.
    bool startFade() noexcept
    {
        if (! pending.load (std::memory_order_acquire))
            return false;
        // What incoming held (empty, or a set not yet given back) goes to the loading side.
        incoming.swap (staged);
        pending.store (false, std::memory_order_release);
        return true;
    }

    // The incoming set becomes current; the old current is handed over when it can be (true).
    bool endFade() noexcept
    {
        current.swap (incoming);
        return giveBack();
    }

    // Hands a set left in `incoming` over to be reused or freed, if the spare place is free.
    // True when a set was handed over.
    bool giveBack() noexcept
    {
        if (incoming.size() == 0 || spareState.load (std::memory_order_acquire) != free)
            return false;
        spare.swap (incoming);
        spareState.store (held, std::memory_order_release);
        return true;
    }

    // reset: a running fade ends on the incoming set, then a staged set is adopted at once.
    bool adoptAtOnce (bool fading) noexcept
    {
        if (fading)
            current.swap (incoming);
        if (pending.load (std::memory_order_acquire))
        {
            current.swap (staged);
            pending.store (false, std::memory_order_release);
        }
        return giveBack();
    }

    // Null for a silent (empty) set.
    const float* getCurrent() const noexcept { return current.get(); }
    const float* getIncoming() const noexcept { return incoming.get(); }

    // Any thread: the sets allocated and not yet freed.
    std::size_t bytesHeld() const noexcept { return allocatedBytes.load (std::memory_order_relaxed); }

private:
    std::size_t floatsPerSet = 0;
    AlignedFloats current, incoming, staged, spare;
    std::atomic<bool> pending { false };
    std::atomic<std::size_t> allocatedBytes { 0 };
    enum SpareState { free, held, claimed };
    std::atomic<int> spareState { free };

    void freeSet (AlignedFloats& set) noexcept
    {
        allocatedBytes.fetch_sub (set.bytes(), std::memory_order_relaxed);
        set.allocate (0);
    }

    bool claimSpare() noexcept
    {
        int expected = held;
        return spareState.compare_exchange_strong (expected, claimed, std::memory_order_acq_rel);
    }
};
