#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "engine/AlignedFloats.h"

// The time-domain results of one later convolution stage, per output channel, laid on the
// convolver's sample clock in a ring; the audio thread adds into its block only what the
// stage has published.
//
// Invariants:
// - results for every clock below `publishedEnd` are complete; the writer fills a span, then
//   publishes its end (release), and the reader reads only below what it acquired;
// - a partition's results reach at most offset + one block beyond the reader's clock when
//   they are written, and the ring is that long, so a span being written never aliases a
//   span being read;
// - what is published after its clock has been read is never heard (counted as late), so a
//   late stage can never be heard a ring length later.
class PublishedResults
{
public:
    void prepare (int newNumOutputs, int newLength)
    {
        numOutputs = newNumOutputs;
        length = std::max (1, newLength);
        ring.allocate ((std::size_t) numOutputs * (std::size_t) length);
    }

    // Not concurrent with a writer or the reader.
    void reset (std::int64_t firstClock) noexcept
    {
        ring.clear();
        publishedEnd.store (firstClock);
        lateSamples.store (0);
    }

    //==============================================================================
    // Writer (the stage's lock held).

    void write (int channel, std::int64_t clock, const float* samples, int count) noexcept
    {
        const int start = wrap (clock);
        float* dest = ring.get() + (std::size_t) channel * (std::size_t) length;
        const int firstPart = std::min (count, length - start);
        std::memcpy (dest + start, samples, (std::size_t) firstPart * sizeof (float));
        std::memcpy (dest, samples + firstPart, (std::size_t) (count - firstPart) * sizeof (float));
    }

    void publish (std::int64_t end) noexcept { publishedEnd.store (end, std::memory_order_release); }
    std::int64_t getPublishedEnd() const noexcept { return publishedEnd.load (std::memory_order_acquire); }

    //==============================================================================
    // Reader (audio thread).

    // Adds the published results for clocks blockStart .. blockStart + n into blockOutput.
    void addInto (std::int64_t blockStart, int n, juce::AudioBuffer<float>& blockOutput) noexcept
    {
        const std::int64_t end = std::min (blockStart + n, getPublishedEnd());
        if (end < blockStart + n)
            lateSamples.fetch_add (blockStart + n - std::max (end, blockStart), std::memory_order_relaxed);
        const int count = (int) (end - blockStart);
        if (count <= 0)
            return;
        const int start = wrap (blockStart);
        const int firstPart = std::min (count, length - start);
        for (int c = 0; c < numOutputs; ++c)
        {
            const float* src = ring.get() + (std::size_t) c * (std::size_t) length;
            float* out = blockOutput.getWritePointer (c);
            juce::FloatVectorOperations::add (out, src + start, firstPart);
            if (count > firstPart)
                juce::FloatVectorOperations::add (out + firstPart, src, count - firstPart);
        }
    }

    std::int64_t getLateSamples() const noexcept { return lateSamples.load (std::memory_order_relaxed); }
    std::size_t bytesHeld() const noexcept { return ring.bytes(); }

private:
    int wrap (std::int64_t clock) const noexcept
    {
        const auto r = (int) (clock % (std::int64_t) length);
        return r < 0 ? r + length : r;
    }

    int numOutputs = 0;
    int length = 1;
    AlignedFloats ring;
    std::atomic<std::int64_t> publishedEnd { 0 };
    std::atomic<std::int64_t> lateSamples { 0 };
};
