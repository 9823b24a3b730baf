#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

#include "engine/AlignedFloats.h"

// The summed results of a convolver's later stages, per output channel, laid on the sample
// clock: each stage adds its partitions' results where they will be read, and the audio
// thread reads each block once, whatever the number of stages. Results the workers compute
// go into one ring, results the audio thread computes itself into another, so the audio
// thread never needs what a worker holds.
//
// Invariants:
// - one writer at a time in the workers' ring: a worker holds `writerToken` while it adds,
//   and marks the clock it adds from in `addingFrom`; the audio thread's ring is its own;
// - nothing is added below `readEnd`, the end of the last block the audio thread has taken
//   (read, or skipped): a result that comes after its time is never heard, not even a ring
//   later. The audio thread stores `readEnd` before it looks at `addingFrom`, a worker stores
//   `addingFrom` before it looks at `readEnd` (both sequentially consistent): so either the
//   worker keeps clear of the block, or the audio thread sees the add in progress and skips
//   the workers' ring for that block; it never waits;
// - every clock below `cleanEnd` has been read or skipped and cleared in the workers' ring,
//   so each span holds only its own lap; a skipped span is cleared at the next read;
// - the rings are longer than any partition reaches ahead of the output clock plus a block,
//   so what is added never lands on a span not yet read.
class ResultAccumulator
{
public:
    void prepare (int newNumOutputs, int newLength)
    {
        numOutputs = newNumOutputs;
        length = std::max (1, newLength);
        workerRing.allocate ((std::size_t) numOutputs * (std::size_t) length);
        ownRing.allocate ((std::size_t) numOutputs * (std::size_t) length);
        reset();
    }

    // Not concurrent with process; waits for a worker that is still adding.
    void reset() noexcept
    {
        const juce::ScopedLock sl (writerToken);
        workerRing.clear();
        ownRing.clear();
        readEnd.store (0);
        workerWrittenEnd.store (0);
        cleanEnd = 0;
    }

    juce::CriticalSection& getWriterToken() noexcept { return writerToken; }

    //==============================================================================
    // A worker, holding the token: adds count samples of one channel from clock on.
    void add (int channel, std::int64_t clock, const float* samples, int count) noexcept
    {
        addingFrom.store (clock);
        addClipped (workerRing, channel, clock, readEnd.load(), samples, count);
        if (clock + count > workerWrittenEnd.load (std::memory_order_relaxed))
            workerWrittenEnd.store (clock + count, std::memory_order_relaxed);
        addingFrom.store (idle, std::memory_order_release);
    }

    // The audio thread: the same into its own ring.
    void addOnAudioThread (int channel, std::int64_t clock, const float* samples, int count) noexcept
    {
        addClipped (ownRing, channel, clock, readEnd.load (std::memory_order_relaxed), samples, count);
    }

    //==============================================================================
    // Audio thread: adds clocks blockStart .. blockStart + n into blockOutput and clears them.
    // False when the workers' results had to be left out: a late stage's worker was adding
    // into the block right then.
    bool readBlock (std::int64_t blockStart, int n, juce::AudioBuffer<float>& blockOutput) noexcept
    {
        const std::int64_t end = blockStart + n;
        readEnd.store (end);
        takeBlock (ownRing, blockStart, n, blockOutput);
        if (addingFrom.load() < end)
            return false;

        // Nothing a worker added is left beyond what is clean: nothing to read or clear.
        if (workerWrittenEnd.load (std::memory_order_acquire) > cleanEnd)
        {
            const std::int64_t skippedFrom = std::max (cleanEnd, end - length);
            if (skippedFrom < blockStart)
                forEachSpan (skippedFrom, (int) (blockStart - skippedFrom), [&] (int start, int count, int)
                {
                    for (int c = 0; c < numOutputs; ++c)
                        juce::FloatVectorOperations::clear (workerRing.get() + (std::size_t) c * (std::size_t) length + start, count);
                });
            takeBlock (workerRing, blockStart, n, blockOutput);
        }
        cleanEnd = end;
        return true;
    }

    std::size_t bytesHeld() const noexcept { return workerRing.bytes() + ownRing.bytes(); }

private:
    void addClipped (AlignedFloats& ring, int channel, std::int64_t clock, std::int64_t notBelow,
                     const float* samples, int count) noexcept
    {
        const std::int64_t from = std::max (clock, notBelow);
        const int skip = (int) std::min<std::int64_t> (from - clock, count);
        forEachSpan (from, count - skip, [&] (int start, int n, int done)
        {
            juce::FloatVectorOperations::add (ring.get() + (std::size_t) channel * (std::size_t) length + start,
                                              samples + skip + done, n);
        });
    }

    // Adds the block's span of every channel into blockOutput and clears it.
    void takeBlock (AlignedFloats& ring, std::int64_t blockStart, int n, juce::AudioBuffer<float>& blockOutput) noexcept
    {
        forEachSpan (blockStart, n, [&] (int start, int count, int done)
        {
            for (int c = 0; c < numOutputs; ++c)
            {
                float* src = ring.get() + (std::size_t) c * (std::size_t) length + start;
                juce::FloatVectorOperations::add (blockOutput.getWritePointer (c, done), src, count);
                juce::FloatVectorOperations::clear (src, count);
            }
        });
    }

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
    AlignedFloats workerRing, ownRing;
    std::atomic<std::int64_t> readEnd { 0 };
    std::atomic<std::int64_t> addingFrom { idle };
    std::atomic<std::int64_t> workerWrittenEnd { 0 }; // the latest clock a worker has added up to (token held)
    std::int64_t cleanEnd = 0; // audio thread (and reset)
    juce::CriticalSection writerToken;
};
