#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/MonoToMultiConv.h"

namespace convtest
{
// A multichannel response of random values with a gentle decay, so late partitions matter
// but do not dominate.
inline juce::AudioBuffer<float> randomResponse (int channels, int length, std::uint32_t seed)
{
    juce::AudioBuffer<float> ir (channels, std::max (length, 0));
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < length; ++i)
            ir.setSample (c, i, dist (rng) * std::exp (-2.0f * (float) i / (float) std::max (length, 1)));
    return ir;
}

// The chain the auralizer builds for blocks of `block` samples at 48 kHz, holding a random
// response of the given length (returned), at clock zero.
inline juce::AudioBuffer<float> prepareWithRandomResponse (MonoToMultiConv& conv, int block, int channels, int irLength,
                                                            std::uint32_t seed)
{
    conv.prepare ({ 48000.0, (juce::uint32) block, 1 }, channels, block, 32768, irLength, 2, 1.0f);
    auto ir = randomResponse (channels, irLength, seed);
    auto staged = ir;
    const bool accepted = conv.setImpulseResponse (staged);
    jassert (accepted);
    juce::ignoreUnused (accepted);
    conv.reset();
    return ir;
}

// Nonzero input samples, for a direct convolution that stays cheap with long responses.
struct Impulse { int position; float value; };

// Dense noise for the first denseLength samples, then isolated impulses, some of them placed
// on and around the partition boundaries of a chain with first partition firstPartition.
inline std::vector<Impulse> testInput (int length, int denseLength, int numSparse, int firstPartition, std::uint32_t seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<Impulse> input;
    for (int i = 0; i < std::min (denseLength, length); ++i)
        input.push_back ({ i, dist (rng) });
    std::vector<int> positions;
    for (int boundary = firstPartition; boundary < length; boundary *= 2)
        for (int d : { -1, 0, 1 })
            positions.push_back (boundary + d);
    std::uniform_int_distribution<int> pos (denseLength, std::max (denseLength, length - 1));
    for (int i = 0; i < numSparse; ++i)
        positions.push_back (pos (rng));
    std::sort (positions.begin(), positions.end());
    positions.erase (std::unique (positions.begin(), positions.end()), positions.end());
    for (int p : positions)
        if (p >= denseLength && p < length)
            input.push_back ({ p, dist (rng) });
    return input;
}

inline std::vector<float> toSignal (const std::vector<Impulse>& input, int length)
{
    std::vector<float> x ((std::size_t) length, 0.0f);
    for (auto& s : input)
        x[(std::size_t) s.position] = s.value;
    return x;
}

// Direct convolution in double precision, the first `length` output samples of one channel.
inline std::vector<double> directConvolution (const std::vector<Impulse>& input, const juce::AudioBuffer<float>& ir,
                                              int channel, int length)
{
    std::vector<double> y ((std::size_t) length, 0.0);
    if (channel >= ir.getNumChannels())
        return y;
    const float* h = ir.getReadPointer (channel);
    for (auto& s : input)
        for (int k = 0; k < ir.getNumSamples() && s.position + k < length; ++k)
            y[(std::size_t) (s.position + k)] += (double) s.value * (double) h[k];
    return y;
}

// Feeds x through the convolver in blocks of the given sizes (cycled), returning every
// output channel. In multi-thread mode waitForWorkers() after each block stands in for
// workers that keep their deadlines.
inline std::vector<std::vector<float>> run (MonoToMultiConv& conv, const std::vector<float>& x, int bufferChannels,
                                            const std::vector<int>& blockSizes, bool singleThread, bool waitForWorkers = true)
{
    std::vector<std::vector<float>> out ((std::size_t) bufferChannels, std::vector<float> (x.size(), 0.0f));
    const int maxBlock = *std::max_element (blockSizes.begin(), blockSizes.end());
    juce::AudioBuffer<float> buffer (bufferChannels, maxBlock);
    std::size_t pos = 0, blockIndex = 0;
    while (pos < x.size())
    {
        const int n = (int) std::min<std::size_t> ((std::size_t) blockSizes[blockIndex++ % blockSizes.size()], x.size() - pos);
        buffer.setSize (bufferChannels, n, false, false, true);
        buffer.clear();
        buffer.copyFrom (0, 0, x.data() + pos, n);
        conv.process (buffer, singleThread);
        if (! singleThread && waitForWorkers)
            conv.waitForWorkers();
        for (int c = 0; c < bufferChannels; ++c)
            std::copy (buffer.getReadPointer (c), buffer.getReadPointer (c) + n, out[(std::size_t) c].begin() + (std::ptrdiff_t) pos);
        pos += (std::size_t) n;
    }
    return out;
}

// Largest deviation relative to the reference's peak.
inline double relativeError (const std::vector<float>& y, const std::vector<double>& ref)
{
    double peak = 0.0, err = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i)
    {
        peak = std::max (peak, std::abs (ref[i]));
        err = std::max (err, std::abs ((double) y[i] - ref[i]));
    }
    return peak > 0.0 ? err / peak : err;
}
} // namespace convtest
