#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

#include "engine/AlignedFloats.h"

// The summed results of a convolver's later stages, per output channel, laid on the sample
// clock in one ring: each stage adds its partitions' results where they will be read, and
// the audio thread reads each block once, whatever the number of stages.
//
// Invariants:
// - one writer at a time: a writer holds `writerToken` while it adds (workers wait for it,
//   the audio thread only tries it), and marks the clock it adds from in `addingFrom`;
// - nothing is added below `readEnd`, the end of the last block the audio thread has taken
//   (read, or skipped): a result that comes after its time is never heard, not even a ring
//   later. The audio thread stores `readEnd` before it looks at `addingFrom`, a writer stores
//   `addingFrom` before it looks at `readEnd` (both sequentially consistent): so either the
//   writer keeps clear of the block, or the audio thread sees the add in progress and skips
//   the block; it never waits;
// - every clock below `cleanEnd` has been read or skipped and cleared, so each ring span
//   holds only its own lap; a skipped span is cleared at the next read;
// - the ring is longer than any partition reaches ahead of the output clock plus a block, so
//   what is added never lands on a span not yet read.
class ResultAccumulator
{
public:
    void prepare (int newNumOutputs, int newLength)
    {
        numOutputs = newNumOutputs;
        length = std::max (1, newLength);
        ring.allocate ((std::size_t) numOutputs * (std::size_t) length);
        reset();
    }

    // Not concurrent with process; waits for a writer that is still adding.
    void reset() noexcept
    {
        const juce::ScopedLock sl (writerToken);
        ring.clear();
        readEnd.store (0);
        cleanEnd = 0;
    }

    juce::CriticalSection& getWriterToken() noexcept { return writerToken; }

    //==============================================================================
    // Writer, holding the token: adds count samples of one channel from clock on.
    void add (int channel, std::int64_t clock, const float* samples, int count) noexcept
    {
        addingFrom.store (clock);
        const std::int64_t from = std::max (clock, readEnd.load());
        const int skip = (int) std::min<std::int64_t> (from - clock, count);
        forEachSpan (from, count - skip, [&] (int start, int n, int done)
        {
            juce::FloatVectorOperations::add (ring.get() + (std::size_t) channel * (std::size_t) length + start,
                                              samples + skip + done, n);
        });
        addingFrom.store (idle, std::memory_order_release);
    }

    //==============================================================================
    // Audio thread: adds clocks blockStart .. blockStart + n into blockOutput and clears them.
    // False when the block had to be skipped: a late stage was adding into it right then.
    bool readBlock (std::int64_t blockStart, int n, juce::AudioBuffer<float>& blockOutput) noexcept
    {
        const std::int64_t end = blockStart + n;
        readEnd.store (end);
        if (addingFrom.load() < end)
            return false;

        const std::int64_t skippedFrom = std::max (cleanEnd, end - length);
        if (skippedFrom < blockStart)
            forEachSpan (skippedFrom, (int) (blockStart - skippedFrom), [&] (int start, int count, int)
            {
                for (int c = 0; c < numOutputs; ++c)
                    juce::FloatVectorOperations::clear (ring.get() + (std::size_t) c * (std::size_t) length + start, count);
            });
        forEachSpan (blockStart, n, [&] (int start, int count, int done)
        {
            for (int c = 0; c < numOutputs; ++c)
            {
                float* src = ring.get() + (std::size_t) c * (std::size_t) length + start;
                juce::FloatVectorOperations::add (blockOutput.getWritePointer (c, done), src, count);
                juce::FloatVectorOperations::clear (src, count);
            }
        });
        cleanEnd = end;
        return true;
    }

    std::size_t bytesHeld() const noexcept { return ring.bytes(); }

private:
    // Calls f (ringStart, count, doneBefore) for the one or two ring spans of clocks [clock, clock + n).
    template <typename F>
    void forEachSpan (std::int64_t clock, int n, F&& f) const
    {
        if (n <= 0)
            return;
        auto start = (int) (clock % (std::int64_t) length);
        if (start < 0)
            start += length;
        const int first = std::min (n, length - start);
        f (start, first, 0);
        if (n > first)
            f (0, n - first, first);
    }

    static constexpr std::int64_t idle = std::numeric_limits<std::int64_t>::max();

    int numOutputs = 0;
    int length = 1;
    AlignedFloats ring;
    std::atomic<std::int64_t> readEnd { 0 };
    std::atomic<std::int64_t> addingFrom { idle };
    std::int64_t cleanEnd = 0; // audio thread (and reset)
    juce::CriticalSection writerToken;
};
