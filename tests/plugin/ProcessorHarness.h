#pragma once

// Drives AulixAudioProcessor as a host would, on the test's (message) thread: fixture rooms,
// bus layouts, blocks, and waiting until the loader and the auralizers have settled.

#include <gtest/gtest.h>

#include "processor/AulixAudioProcessor.h"
#include "tools/roomfixture/RoomFixture.h"

#include <chrono>
#include <thread>
#include <vector>

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace harness
{
// Collects what is written to juce::Logger while it is installed.
struct CapturedLog : juce::Logger
{
    CapturedLog() { juce::Logger::setCurrentLogger (this); }
    ~CapturedLog() override { juce::Logger::setCurrentLogger (nullptr); }
    void logMessage (const juce::String& message) override
    {
        const juce::ScopedLock locked (lock);
        lines.add (message);
    }
    bool contains (const juce::String& text) const
    {
        const juce::ScopedLock locked (lock);
        for (auto& line : lines)
            if (line.contains (text))
                return true;
        return false;
    }
    juce::String text() const
    {
        const juce::ScopedLock locked (lock);
        return lines.joinIntoString ("\n");
    }
    juce::CriticalSection lock;
    juce::StringArray lines;
};

inline void pumpMessages()
{
    for (int i = 0; i < 100 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
    {
    }
}

// A room with `cols` x `rows` nodes one metre apart and `channels`-channel responses.
inline roomfixture::RoomSpec gridRoom (int channels, bool sourceLocked, int numFixed, int length = 256,
                                       int cols = 3, int rows = 3)
{
    roomfixture::RoomSpec spec;
    spec.width = 10.0;
    spec.height = 8.0;
    roomfixture::Scenario s;
    s.name = "grid";
    s.sourceLocked = sourceLocked;
    s.fixed.resize ((size_t) numFixed);
    for (int f = 0; f < numFixed; ++f)
        s.fixed[(size_t) f].position = { 1.0 + f, 7.0, 0.0 };
    s.nodes = roomfixture::gridNodes (cols, rows, 1.0, { 3.0, 2.0, 0.0 });
    s.format = { channels, length, 48000.0, roomfixture::AudioFileType::wavFloat32 };
    spec.scenarios.push_back (s);
    return spec;
}

inline void setParameter (AulixAudioProcessor& p, const juce::String& id, float plainValue)
{
    auto* parameter = p.parameters.getParameter (id);
    ASSERT_NE (parameter, nullptr) << id;
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
}

// Host layout: main input and output with the given channel counts, the other buses off.
inline bool setLayout (AulixAudioProcessor& p, const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (in);
    layout.outputBuses.add (out);
    for (int i = 1; i < 4; ++i)
    {
        layout.inputBuses.add (juce::AudioChannelSet::disabled());
        layout.outputBuses.add (juce::AudioChannelSet::disabled());
    }
    return p.setBusesLayout (layout);
}

inline int bufferChannels (AulixAudioProcessor& p)
{
    return juce::jmax (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels());
}

inline void silentBlock (AulixAudioProcessor& p, int numSamples)
{
    juce::AudioBuffer<float> buffer (bufferChannels (p), numSamples);
    buffer.clear();
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
}

inline bool auralizersSettled (AulixAudioProcessor& p)
{
    const AuralizerPool::Reader pool (p.auralizers);
    if (! pool)
        return false;
    // Without a room an auralizer keeps its flags until it gets one.
    const bool withRoom = p.getRoomSummary().isReadyForAudio();
    for (auto* a : pool)
    {
        if (a->isLoading || a->preparingNodes)
            return false;
        if (withRoom && (! a->nodesPrepared || a->needsUpdate || a->paramsChanged
                         || a->requestedNumOutputs != a->numOutputs))
            return false;
    }
    return true;
}

// Channel sets the plug-in accepts for a count of host inputs.
inline juce::AudioChannelSet inputSet (int channels)
{
    switch (channels)
    {
        case 1: return juce::AudioChannelSet::mono();
        case 2: return juce::AudioChannelSet::stereo();
        case 4: return juce::AudioChannelSet::quadraphonic();
        case 16: return juce::AudioChannelSet::ambisonic (3);
        default: return juce::AudioChannelSet::discreteChannels (64);
    }
}

// As hosts do: the rate and block size first, then prepareToPlay.
inline void prepare (AulixAudioProcessor& p, double sampleRate, int blockSize)
{
    p.setRateAndBufferSizeDetails (sampleRate, blockSize);
    p.prepareToPlay (sampleRate, blockSize);
}

// Runs silent blocks (which wake the loader and the auralizers) and pumps messages until
// nothing is pending; then a reset clears the convolvers' memory. The time-out is generous:
// 64 auralizers under the thread sanitizer on a busy machine take tens of seconds.
inline bool settle (AulixAudioProcessor& p, int blockSize = 256, int timeoutMs = 90000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    int quiet = 0;
    while (std::chrono::steady_clock::now() < end)
    {
        silentBlock (p, blockSize);
        pumpMessages();
        const bool idle = ! p.loading && ! p.loadRequested && ! p.resizeRequested && auralizersSettled (p);
        quiet = idle ? quiet + 1 : 0;
        if (quiet >= 5)
        {
            p.reset();
            return true;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return false;
}

// A mono track with a first-order output playing `room`, prepared and settled.
inline bool playMono (AulixAudioProcessor& p, const juce::File& room, int blockSize = 256)
{
    return setLayout (p, juce::AudioChannelSet::mono(), juce::AudioChannelSet::ambisonic (1)) && p.loadRoom (room)
           && (prepare (p, 48000.0, blockSize), settle (p, blockSize));
}

// Feeds `input` (channels x samples) in blocks and returns the host buffer's output channels.
inline juce::AudioBuffer<float> render (AulixAudioProcessor& p, const juce::AudioBuffer<float>& input, int blockSize)
{
    const int channels = bufferChannels (p);
    const int length = input.getNumSamples();
    juce::AudioBuffer<float> out (p.getTotalNumOutputChannels(), length);
    juce::AudioBuffer<float> block (channels, blockSize);
    juce::MidiBuffer midi;
    for (int pos = 0; pos < length; pos += blockSize)
    {
        const int n = juce::jmin (blockSize, length - pos);
        block.setSize (channels, n, false, false, true);
        block.clear();
        for (int c = 0; c < juce::jmin (input.getNumChannels(), p.getTotalNumInputChannels()); ++c)
            block.copyFrom (c, 0, input, c, pos, n);
        p.processBlock (block, midi);
        for (int c = 0; c < out.getNumChannels(); ++c)
            out.copyFrom (c, pos, block, c, 0, n);
    }
    return out;
}

inline juce::AudioBuffer<float> noise (int channels, int length, juce::uint32 seed)
{
    juce::Random random ((juce::int64) seed);
    juce::AudioBuffer<float> b (channels, length);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < length; ++i)
            b.setSample (c, i, random.nextFloat() - 0.5f);
    return b;
}

inline float maxAbsDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    float worst = 0.0f;
    for (int c = 0; c < juce::jmin (a.getNumChannels(), b.getNumChannels()); ++c)
        for (int i = 0; i < juce::jmin (a.getNumSamples(), b.getNumSamples()); ++i)
            worst = juce::jmax (worst, std::abs (a.getSample (c, i) - b.getSample (c, i)));
    return worst;
}
} // namespace harness
