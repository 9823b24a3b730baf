#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "engine/AlignedFloats.h"

// The whole input partitions of one later convolution stage that wait to be computed, oldest
// first. The audio thread is the only producer; whoever holds the stage's lock (its worker,
// or the audio thread) computes them, in order.
//
// Invariants:
// - partitions [done, queued) wait; `queued` only grows (audio thread, release) and `done`
//   only grows (lock holder, release), so each side sees the other's data complete;
// - the input of partition j lies in slot j % numSlots when that slot's index is j; the
//   producer writes a slot only while done shows it free, so a slot is never written while
//   it is read. When the queue is full the input is dropped and the partition counts as
//   silence (the consumer sees another index in its slot); push tells the producer, whose
//   output from that input is then wrong.
class PartitionQueue
{
public:
    static constexpr int numSlots = 3;

    void prepare (int newPartitionSize)
    {
        partitionSize = newPartitionSize;
        slots.allocate ((std::size_t) numSlots * (std::size_t) partitionSize);
        reset();
    }

    // Not concurrent with a consumer.
    void reset() noexcept
    {
        std::fill (std::begin (index), std::end (index), (std::int64_t) -1);
        queuedCount.store (0);
        doneCount.store (0);
    }

    //==============================================================================
    // Producer (audio thread).

    // Partition j's input, in two spans of the input ring (numFirst + the rest of the partition).
    // False when the queue was full and the input was dropped.
    bool push (std::int64_t j, const float* first, int numFirst, const float* second) noexcept
    {
        const bool fits = j - done() < numSlots;
        if (fits)
        {
            const int slot = (int) (j % numSlots);
            float* dest = slots.get() + (std::size_t) slot * (std::size_t) partitionSize;
            std::memcpy (dest, first, (std::size_t) numFirst * sizeof (float));
            std::memcpy (dest + numFirst, second, (std::size_t) (partitionSize - numFirst) * sizeof (float));
            index[slot] = j;
        }
        queuedCount.store (j + 1, std::memory_order_release);
        return fits;
    }

    //==============================================================================
    std::int64_t queued() const noexcept { return queuedCount.load (std::memory_order_acquire); }
    std::int64_t done() const noexcept { return doneCount.load (std::memory_order_acquire); }
    bool hasWaiting() const noexcept { return done() < queued(); }

    //==============================================================================
    // Consumer (the stage's lock held).

    // The input of waiting partition j, or null when it was dropped.
    const float* inputOf (std::int64_t j) const noexcept
    {
        const int slot = (int) (j % numSlots);
        return index[slot] == j ? slots.get() + (std::size_t) slot * (std::size_t) partitionSize : nullptr;
    }

    void markDone (std::int64_t j) noexcept { doneCount.store (j + 1, std::memory_order_release); }

    std::size_t bytesHeld() const noexcept { return slots.bytes(); }

private:
    int partitionSize = 0;
    AlignedFloats slots;
    std::int64_t index[numSlots] {};
    std::atomic<std::int64_t> queuedCount { 0 };
    std::atomic<std::int64_t> doneCount { 0 };
};
