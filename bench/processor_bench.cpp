// Audio-callback cost of the processor: processBlock CPU per second of audio for 1, 4 and 16
// inputs playing a 16-channel room with 2 s responses, blocks of 256 at 48 kHz, in both
// convolution thread modes, and the worst block as a fraction of the block period.
// Usage: processor_bench [seconds of audio per case, default 5]
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "processor/AulixAudioProcessor.h"
#include "tools/roomfixture/RoomFixture.h"

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;

double processCpuSeconds()
{
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    return (double) usage.ru_utime.tv_sec + (double) usage.ru_stime.tv_sec
           + 1e-6 * (double) (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

roomfixture::RoomSpec benchRoom()
{
    roomfixture::RoomSpec spec;
    spec.width = 10.0;
    spec.height = 8.0;
    roomfixture::Scenario s;
    s.name = "bench";
    s.sourceLocked = false; // each input's source moves on its own
    s.fixed.resize (1);
    s.fixed[0].position = { 5.0, 7.0, 0.0 };
    s.nodes = roomfixture::gridNodes (3, 3, 1.5, { 3.0, 2.0, 0.0 });
    s.format = { 16, (int) (2.0 * sampleRate), sampleRate, roomfixture::AudioFileType::wavFloat32 };
    spec.scenarios.push_back (s);
    return spec;
}

bool settled (AulixAudioProcessor& p)
{
    const AuralizerPool::Reader pool (p.auralizers);
    if (! pool || p.loading || p.loadRequested || p.resizeRequested)
        return false;
    for (auto* a : pool)
        if (a->isLoading || a->preparingNodes || ! a->nodesPrepared || a->needsUpdate || a->paramsChanged)
            return false;
    return true;
}

void runCase (const juce::File& room, int inputs, bool multiThread, double seconds)
{
    AulixAudioProcessor p;
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::ambisonic (3));
    layout.outputBuses.add (juce::AudioChannelSet::discreteChannels (16));
    for (int i = 1; i < 4; ++i)
    {
        layout.inputBuses.add (juce::AudioChannelSet::disabled());
        layout.outputBuses.add (juce::AudioChannelSet::disabled());
    }
    p.setBusesLayout (layout);
    p.parameters.getParameter ("useSingleThread")->setValueNotifyingHost (multiThread ? 1.0f : 0.0f);
    for (int k = 0; k < inputs; ++k)
    {
        // Sources spread over the grid.
        p.parameters.getParameter (k == 0 ? juce::String ("moveablePosX") : "moveablePosX" + juce::String (k))
            ->setValueNotifyingHost (0.3f + 0.03f * (float) (k % 8));
        p.parameters.getParameter (k == 0 ? juce::String ("moveablePosY") : "moveablePosY" + juce::String (k))
            ->setValueNotifyingHost (0.25f + 0.04f * (float) (k / 8));
    }
    p.loadRoom (room);
    p.setNumberOfAuralizers (inputs);
    p.setRateAndBufferSizeDetails (sampleRate, blockSize);
    p.prepareToPlay (sampleRate, blockSize);

    juce::AudioBuffer<float> buffer (16, blockSize);
    juce::MidiBuffer midi;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (120);
    while (! settled (p) && std::chrono::steady_clock::now() < deadline)
    {
        buffer.clear();
        p.processBlock (buffer, midi);
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    if (! settled (p))
    {
        std::printf ("inputs %2d: the room did not settle\n", inputs);
        return;
    }

    juce::Random random (1);
    const int numBlocks = (int) (seconds * sampleRate / blockSize);
    const double periodUs = 1e6 * blockSize / sampleRate;
    double totalUs = 0.0, worstUs = 0.0;
    const auto cpuStart = processCpuSeconds();
    auto next = std::chrono::steady_clock::now();
    for (int b = 0; b < numBlocks; ++b)
    {
        for (int c = 0; c < 16; ++c)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample (c, i, random.nextFloat() - 0.5f);
        const auto start = std::chrono::steady_clock::now();
        p.processBlock (buffer, midi);
        const auto us = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();
        totalUs += us;
        worstUs = std::max (worstUs, us);
        // Paced as a real-time host: the stage threads get the time a host leaves them.
        next += std::chrono::microseconds ((long) periodUs);
        std::this_thread::sleep_until (next);
    }
    const auto cpu = processCpuSeconds() - cpuStart;
    const double audioSeconds = numBlocks * (double) blockSize / sampleRate;
    std::printf ("inputs %2d, %s: processBlock %.3f s CPU per s of audio (audio thread), process CPU %.3f s per s, "
                 "worst block %.2f of the %.2f ms period\n",
                 inputs, multiThread ? "multi-thread conv " : "single-thread conv", totalUs * 1e-6 / audioSeconds,
                 cpu / audioSeconds, worstUs / periodUs, periodUs / 1000.0);
    std::fflush (stdout);
}
} // namespace

int main (int argc, char** argv)
{
    const double seconds = argc > 1 ? juce::jmax (0.5, std::atof (argv[1])) : 5.0;
    juce::ScopedJuceInitialiser_GUI juce;
    roomfixture::TemporaryDirectory dir;
    const auto error = roomfixture::writeRoom (benchRoom(), dir.dir);
    if (error.isNotEmpty())
    {
        std::printf ("cannot write the room: %s\n", error.toRawUTF8());
        return 1;
    }
    std::printf ("16-channel room, 2 s responses, 9 nodes, B = %d at %.0f Hz, %.1f s of audio per case\n", blockSize,
                 sampleRate, seconds);
    for (bool multiThread : { false, true })
        for (int inputs : { 1, 4, 16 })
            runCase (dir.dir, inputs, multiThread, seconds);
    return 0;
}
