#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>
#if AULIX_ENGINE_TEST_HOOKS
 #include <thread>
#endif

#include "engine/AlignedFloats.h"

// The summed results of a convolver's later stages, per output channel, laid on the sample
// clock: each stage adds its partitions' results where they will be read, and the audio
// thread reads each block once, whatever the number of stages. Results the workers compute
// go into worker lanes, results the audio thread computes itself into a ring of its own, so
// the audio thread never needs what a worker holds. Lane 0 is shared by the workers of the
// stages nobody backs up; a stage the audio thread backs up has a lane of its own, whose one
// writer, a real-time worker, never waits for another (niced) worker to finish its add.
//
// Invariants:
// - one writer at a time in a lane: the shared lane's writers hold `writerToken` while they
//   add, a dedicated lane has one writer. A writer marks the clock it adds from in the lane's
//   `addingFrom` and takes `readEnd` before it claims the output it adds (so whoever sees the
//   claim sees the add under way, or its samples, from where the audio thread had read when
//   it was claimed); the audio thread's ring is its own;
// - nothing is added below `readEnd`, the end of the last block the audio thread has taken
//   (read, or skipped): a result that comes after its time is never heard, not even a ring
//   later. The audio thread stores `readEnd` before it looks at `addingFrom`, a worker stores
//   `addingFrom` before it looks at `readEnd` (both sequentially consistent): so either the
//   worker keeps clear of the block, or the audio thread sees the add in progress and leaves
//   that lane out of the block; it never waits;
// - a lane's ring is cut into segments of one first partition; `segmentLap` tells which
//   stretch of the clock a segment holds. The first add of a new lap clears the segment (the
//   lane's writer), and the audio thread reads a segment only when it holds the block's lap,
//   so it never clears anything and a block it left out is never heard;
// - each ring is longer than its writers' partitions reach ahead of the output clock plus two
//   blocks, so what is added never lands on a span not yet read.
class ResultAccumulator
{
public:
    static constexpr int sharedLane = 0;

    // laneReach: per lane (lane 0 the shared one), the clock span its writers reach ahead of
    // the block being read; ownReach the same for the audio thread's ring. segment: the
    // longest block (the first partition size).
    void prepare (int newNumOutputs, const std::vector<int>& laneReach, int ownReach, int segment)
    {
        numOutputs = newNumOutputs;
        segmentSize = std::max (1, segment);
        lanes.clear();
        jassert (laneReach.size() <= 32); // readBlock reports lanes as bits
        for (int reach : laneReach)
        {
            auto lane = std::make_unique<Lane>();
            lane->numSegments = segmentsFor (reach);
            lane->length = lane->numSegments * segmentSize;
            lane->ring.allocate ((std::size_t) numOutputs * (std::size_t) lane->length);
            lane->segmentLap = std::make_unique<std::atomic<std::int64_t>[]> ((std::size_t) lane->numSegments);
            lanes.push_back (std::move (lane));
        }
        ownLength = segmentsFor (ownReach) * segmentSize;
        ownRing.allocate ((std::size_t) numOutputs * (std::size_t) ownLength);
        reset();
    }

    // Not concurrent with process; waits for a worker that is still adding in the shared lane.
    void reset() noexcept
    {
        const juce::ScopedLock sl (writerToken);
        ownRing.clear();
        for (auto& lane : lanes)
        {
            lane->ring.clear();
            for (int i = 0; i < lane->numSegments; ++i)
                lane->segmentLap[(std::size_t) i].store (-1);
        }
        readEnd.store (0);
    }

    int getNumLanes() const noexcept { return (int) lanes.size(); }

    //==============================================================================
    // The lane's writer (for the shared lane this takes the writer token): adds count samples
    // of one channel from clock on, if claim() answers true. The claim is made after the add is
    // marked and readEnd taken, so the audio thread that sees it claimed also sees the add
    // under way, or its samples.
    template <typename Claim>
    void add (int laneIndex, int channel, std::int64_t clock, const float* samples, int count, Claim&& claim) noexcept
    {
        std::optional<juce::ScopedLock> token;
        if (laneIndex == sharedLane)
            token.emplace (writerToken);
        auto& lane = *lanes[(std::size_t) laneIndex];
        lane.addingFrom.store (clock);
        // readEnd before the claim: an audio thread that finds the channel claimed skips it and
        // may then move readEnd into the span; the add must still cover what it read before.
        const std::int64_t from = std::max (clock, readEnd.load());
       #if AULIX_ENGINE_TEST_HOOKS
        pauseIfAskedForTesting (lane, channel, clock);
       #endif
        if (! claim())
        {
            lane.addingFrom.store (idle, std::memory_order_release);
            return;
        }
        for (std::int64_t at = from; at < clock + count;)
        {
            const std::int64_t lap = at / segmentSize;
            const int segment = (int) (lap % lane.numSegments);
            const int pieceEnd = (int) (std::min<std::int64_t> ((lap + 1) * segmentSize, clock + count) - at);
            if (lane.segmentLap[(std::size_t) segment].load (std::memory_order_relaxed) != lap)
            {
                for (int c = 0; c < numOutputs; ++c)
                    juce::FloatVectorOperations::clear (channelRing (lane.ring, lane.length, c) + segment * segmentSize, segmentSize);
                lane.segmentLap[(std::size_t) segment].store (lap, std::memory_order_release);
            }
            juce::FloatVectorOperations::add (channelRing (lane.ring, lane.length, channel) + position (at, lane.length),
                                              samples + (at - clock), pieceEnd);
            at += pieceEnd;
        }
        lane.addingFrom.store (idle, std::memory_order_release);
    }

    // The audio thread: the same into its own ring, which it clears as it reads.
    void addOnAudioThread (int channel, std::int64_t clock, const float* samples, int count) noexcept
    {
        const std::int64_t from = std::max (clock, readEnd.load (std::memory_order_relaxed));
        for (std::int64_t at = from; at < clock + count;)
        {
            const int n = (int) std::min<std::int64_t> (clock + count - at, ownLength - position (at, ownLength));
            juce::FloatVectorOperations::add (channelRing (ownRing, ownLength, channel) + position (at, ownLength),
                                              samples + (at - clock), n);
            at += n;
        }
    }

    //==============================================================================
    // Audio thread: adds clocks blockStart .. blockStart + n (n at most a segment) into
    // blockOutput. Returns the lanes left out (bit i for lane i): a worker was adding into the
    // block right then.
    std::uint32_t readBlock (std::int64_t blockStart, int n, juce::AudioBuffer<float>& blockOutput) noexcept
    {
        const std::int64_t end = blockStart + n;
        readEnd.store (end);
       #if AULIX_ENGINE_TEST_HOOKS
        releasePausedAddForTesting (end);
       #endif
        for (std::int64_t at = blockStart; at < end;)
        {
            const int count = (int) std::min<std::int64_t> (end - at, ownLength - position (at, ownLength));
            for (int c = 0; c < numOutputs; ++c)
            {
                float* src = channelRing (ownRing, ownLength, c) + position (at, ownLength);
                juce::FloatVectorOperations::add (blockOutput.getWritePointer (c, (int) (at - blockStart)), src, count);
                juce::FloatVectorOperations::clear (src, count);
            }
            at += count;
        }

        std::uint32_t leftOut = 0;
        for (std::size_t i = 0; i < lanes.size(); ++i)
        {
            auto& lane = *lanes[i];
            if (lane.addingFrom.load() < end)
            {
                leftOut |= 1u << i;
                continue;
            }
            for (std::int64_t at = blockStart; at < end;)
            {
                const std::int64_t lap = at / segmentSize;
                const int count = (int) (std::min<std::int64_t> ((lap + 1) * segmentSize, end) - at);
                // A segment no worker has added to in this lap holds nothing of this block.
                if (lane.segmentLap[(std::size_t) (lap % lane.numSegments)].load (std::memory_order_acquire) == lap)
                    for (int c = 0; c < numOutputs; ++c)
                        juce::FloatVectorOperations::add (blockOutput.getWritePointer (c, (int) (at - blockStart)),
                                                          channelRing (lane.ring, lane.length, c) + position (at, lane.length), count);
                at += count;
            }
        }
        return leftOut;
    }

    std::size_t bytesHeld() const noexcept
    {
        std::size_t bytes = ownRing.bytes();
        for (auto& lane : lanes)
            bytes += lane->ring.bytes();
        return bytes;
    }

   #if AULIX_ENGINE_TEST_HOOKS
    // Tests: the next worker add of this channel stops between its look at readEnd and its
    // claim of the output, until the audio thread has moved readEnd into the add's span; that
    // block then reads on only once the add is over: the worst moment for a worker to be
    // preempted.
    void pauseNextAddForTesting (int channel) noexcept { pausedChannel.store (channel); }
    // Tests: held from another thread, it looks like a worker of the shared lane in its add.
    juce::CriticalSection& getWriterTokenForTesting() noexcept { return writerToken; }
    bool isAddPausedForTesting() const noexcept { return addPaused.load(); }
   #endif

private:
    static constexpr std::int64_t idle = std::numeric_limits<std::int64_t>::max();

    struct Lane
    {
        AlignedFloats ring;
        int length = 1;
        int numSegments = 1;
        std::unique_ptr<std::atomic<std::int64_t>[]> segmentLap;
        std::atomic<std::int64_t> addingFrom { idle };
    };

    int segmentsFor (int reach) const noexcept { return std::max (1, (reach + segmentSize - 1) / segmentSize + 1); }
    float* channelRing (AlignedFloats& ring, int ringLength, int channel) noexcept
    {
        return ring.get() + (std::size_t) channel * (std::size_t) ringLength;
    }
    static int position (std::int64_t clock, int ringLength) noexcept { return (int) (clock % (std::int64_t) ringLength); }

   #if AULIX_ENGINE_TEST_HOOKS
    void pauseIfAskedForTesting (Lane& lane, int channel, std::int64_t clock) noexcept
    {
        int asked = channel;
        if (! pausedChannel.compare_exchange_strong (asked, -1))
            return;
        pausedLane.store (&lane);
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
        while (pausedLane.load()->addingFrom.load() != idle)
            std::this_thread::yield();
    }
    std::atomic<int> pausedChannel { -1 };
    std::atomic<Lane*> pausedLane { nullptr };
    std::atomic<std::int64_t> pausedClock { 0 };
    std::atomic<bool> addPaused { false };
   #endif

    int numOutputs = 0;
    int segmentSize = 1;
    int ownLength = 1;
    AlignedFloats ownRing;
    std::vector<std::unique_ptr<Lane>> lanes;
    std::atomic<std::int64_t> readEnd { 0 };
    juce::CriticalSection writerToken; // the shared lane's writers take turns
};
