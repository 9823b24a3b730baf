#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#if AULIX_ENGINE_TEST_HOOKS
 #include <thread>
#endif

#include "engine/AlignedFloats.h"

// The summed results of a convolver's later stages, per output channel, laid on the sample
// clock: each stage adds its partitions' results where they will be read, and the audio
// thread reads each block once, whatever the number of stages. Results the workers compute
// go into one ring, results the audio thread computes itself into another, so the audio
// thread never needs what a worker holds.
//
// Invariants:
// - one writer at a time in the workers' ring: a worker holds `writerToken` while it adds,
//   and marks the clock it adds from in `addingFrom` and takes `readEnd` before it claims the
//   output it adds (so whoever sees the claim sees the add under way, or its samples, from
//   where the audio thread had read when it was claimed); the audio thread's ring is its own;
// - nothing is added below `readEnd`, the end of the last block the audio thread has taken
//   (read, or skipped): a result that comes after its time is never heard, not even a ring
//   later. The audio thread stores `readEnd` before it looks at `addingFrom`, a worker stores
//   `addingFrom` before it looks at `readEnd` (both sequentially consistent): so either the
//   worker keeps clear of the block, or the audio thread sees the add in progress and leaves
//   the workers' ring out of that block; it never waits;
// - the workers' ring is cut into segments of one first partition; `segmentLap` tells which
//   stretch of the clock a segment holds. The first add of a new lap clears the segment (a
//   worker, holding the token), and the audio thread reads a segment only when it holds the
//   block's lap, so it never clears anything and a block it left out is never heard;
// - the rings are longer than any partition reaches ahead of the output clock plus two
//   blocks, so what is added never lands on a span not yet read.
class ResultAccumulator
{
public:
    // segment: the longest block (the first partition size).
    void prepare (int newNumOutputs, int minLength, int segment)
    {
        numOutputs = newNumOutputs;
        segmentSize = std::max (1, segment);
        numSegments = std::max (1, (minLength + segmentSize - 1) / segmentSize + 1);
        length = numSegments * segmentSize;
        workerRing.allocate ((std::size_t) numOutputs * (std::size_t) length);
        ownRing.allocate ((std::size_t) numOutputs * (std::size_t) length);
        segmentLap = std::make_unique<std::atomic<std::int64_t>[]> ((std::size_t) numSegments);
        reset();
    }

    // Not concurrent with process; waits for a worker that is still adding.
    void reset() noexcept
    {
        const juce::ScopedLock sl (writerToken);
        workerRing.clear();
        ownRing.clear();
        if (segmentLap != nullptr)
            for (int i = 0; i < numSegments; ++i)
                segmentLap[(std::size_t) i].store (-1);
        readEnd.store (0);
    }

    juce::CriticalSection& getWriterToken() noexcept { return writerToken; }

    //==============================================================================
    // A worker, holding the token: adds count samples of one channel from clock on, if
    // claim() answers true. The claim is made after the add is marked and readEnd taken, so
    // the audio thread that sees it claimed also sees the add under way, or its samples.
    template <typename Claim>
    void add (int channel, std::int64_t clock, const float* samples, int count, Claim&& claim) noexcept
    {
        addingFrom.store (clock);
        // readEnd before the claim: an audio thread that finds the channel claimed skips it and
        // may then move readEnd into the span; the add must still cover what it read before.
        const std::int64_t from = std::max (clock, readEnd.load());
       #if AULIX_ENGINE_TEST_HOOKS
        pauseIfAskedForTesting (channel, clock);
       #endif
        if (! claim())
        {
            addingFrom.store (idle, std::memory_order_release);
            return;
        }
        for (std::int64_t at = from; at < clock + count;)
        {
            const std::int64_t lap = at / segmentSize;
            const int segment = (int) (lap % numSegments);
            const int pieceEnd = (int) (std::min<std::int64_t> ((lap + 1) * segmentSize, clock + count) - at);
            if (segmentLap[(std::size_t) segment].load (std::memory_order_relaxed) != lap)
            {
                for (int c = 0; c < numOutputs; ++c)
                    juce::FloatVectorOperations::clear (channelRing (workerRing, c) + segment * segmentSize, segmentSize);
                segmentLap[(std::size_t) segment].store (lap, std::memory_order_release);
            }
            juce::FloatVectorOperations::add (channelRing (workerRing, channel) + position (at), samples + (at - clock), pieceEnd);
            at += pieceEnd;
        }
        addingFrom.store (idle, std::memory_order_release);
    }

    // The audio thread: the same into its own ring, which it clears as it reads.
    void addOnAudioThread (int channel, std::int64_t clock, const float* samples, int count) noexcept
    {
        const std::int64_t from = std::max (clock, readEnd.load (std::memory_order_relaxed));
        for (std::int64_t at = from; at < clock + count;)
        {
            const int n = (int) std::min<std::int64_t> (clock + count - at, length - position (at));
            juce::FloatVectorOperations::add (channelRing (ownRing, channel) + position (at), samples + (at - clock), n);
            at += n;
        }
    }

    //==============================================================================
    // Audio thread: adds clocks blockStart .. blockStart + n (n at most a segment) into
    // blockOutput. False when the workers' results had to be left out: a late stage's worker
    // was adding into the block right then.
    bool readBlock (std::int64_t blockStart, int n, juce::AudioBuffer<float>& blockOutput) noexcept
    {
        const std::int64_t end = blockStart + n;
        readEnd.store (end);
       #if AULIX_ENGINE_TEST_HOOKS
        releasePausedAddForTesting (end);
       #endif
        for (std::int64_t at = blockStart; at < end;)
        {
            const int count = (int) std::min<std::int64_t> (end - at, length - position (at));
            for (int c = 0; c < numOutputs; ++c)
            {
                float* src = channelRing (ownRing, c) + position (at);
                juce::FloatVectorOperations::add (blockOutput.getWritePointer (c, (int) (at - blockStart)), src, count);
                juce::FloatVectorOperations::clear (src, count);
            }
            at += count;
        }
        if (addingFrom.load() < end)
            return false;

        for (std::int64_t at = blockStart; at < end;)
        {
            const std::int64_t lap = at / segmentSize;
            const int count = (int) (std::min<std::int64_t> ((lap + 1) * segmentSize, end) - at);
            // A segment no worker has added to in this lap holds nothing of this block.
            if (segmentLap[(std::size_t) (lap % numSegments)].load (std::memory_order_acquire) == lap)
                for (int c = 0; c < numOutputs; ++c)
                    juce::FloatVectorOperations::add (blockOutput.getWritePointer (c, (int) (at - blockStart)),
                                                      channelRing (workerRing, c) + position (at), count);
            at += count;
        }
        return true;
    }

    std::size_t bytesHeld() const noexcept { return workerRing.bytes() + ownRing.bytes(); }

   #if AULIX_ENGINE_TEST_HOOKS
    // Tests: the next worker add of this channel stops between its look at readEnd and its
    // claim of the output, until the audio thread has moved readEnd into the add's span; that
    // block then reads on only once the add is over: the worst moment for a worker to be
    // preempted.
    void pauseNextAddForTesting (int channel) noexcept { pausedChannel.store (channel); }
    bool isAddPausedForTesting() const noexcept { return addPaused.load(); }
   #endif

private:
    float* channelRing (AlignedFloats& ring, int channel) noexcept
    {
        return ring.get() + (std::size_t) channel * (std::size_t) length;
    }
    int position (std::int64_t clock) const noexcept { return (int) (clock % (std::int64_t) length); }

    static constexpr std::int64_t idle = std::numeric_limits<std::int64_t>::max();

   #if AULIX_ENGINE_TEST_HOOKS
    void pauseIfAskedForTesting (int channel, std::int64_t clock) noexcept
    {
        int asked = channel;
        if (! pausedChannel.compare_exchange_strong (asked, -1))
            return;
        pausedClock.store (clock);
        addPaused.store (true);
        while (addPaused.load())
            std::this_thread::yield();
    }
    void releasePausedAddForTesting (std::int64_t end) noexcept
    {
        if (! addPaused.load() || pausedClock.load() >= end)
            return;
        addPaused.store (false);
        while (addingFrom.load() != idle)
            std::this_thread::yield();
    }
    std::atomic<int> pausedChannel { -1 };
    std::atomic<std::int64_t> pausedClock { 0 };
    std::atomic<bool> addPaused { false };
   #endif

    int numOutputs = 0;
    int segmentSize = 1;
    int numSegments = 1;
    int length = 1;
    AlignedFloats workerRing, ownRing;
    std::unique_ptr<std::atomic<std::int64_t>[]> segmentLap;
    std::atomic<std::int64_t> readEnd { 0 };
    std::atomic<std::int64_t> addingFrom { idle };
    juce::CriticalSection writerToken;
};
