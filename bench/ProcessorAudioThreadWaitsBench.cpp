// What the audio thread waits on while a host plays, automates every parameter and the user
// opens, resizes and closes the window again and again (a state restored with the window open
// every fourth time). Per block it counts the audio thread's voluntary context switches
// (getrusage RUSAGE_THREAD) and the time it spent off the processor (wall time minus thread
// CPU time), separately for the delivery of the host's automation (what JUCE's VST3 client
// does before each block: setValueNotifyingHost on the audio thread, which takes each
// parameter's listener lock and runs its listeners, the window's attachments among them) and
// for processBlock. A block "waited" when it switched voluntarily and was off the processor
// for more than half a period.
//
// Usage: ProcessorAudioThreadWaitsBench [cycles] [block size]

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/ThreadClocks.h"
#include "processor/AulixAudioProcessor.h"
#include "tools/roomfixture/RoomFixture.h"

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
using Clock = std::chrono::steady_clock;

void runMessages (int ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds (ms);
    do
    {
        for (int i = 0; i < 50 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
        {
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    } while (Clock::now() < end);
}

// One phase of a block: how often and how long the thread was off the processor in it.
struct Phase
{
    long blocksWaited = 0, blocksSwitched = 0;
    double worstOffCpuMs = 0.0;

    template <typename Work>
    void measure (double periodMs, Work&& work)
    {
        const auto switches = voluntarySwitchesOfThisThread();
        const auto cpuMs = threadCpuSeconds() * 1000.0;
        const auto start = Clock::now();
        work();
        const auto wallMs = std::chrono::duration<double, std::milli> (Clock::now() - start).count();
        const auto offCpu = wallMs - (threadCpuSeconds() * 1000.0 - cpuMs);
        const bool switched = voluntarySwitchesOfThisThread() > switches;
        blocksSwitched += switched ? 1 : 0;
        blocksWaited += switched && offCpu > 0.5 * periodMs ? 1 : 0;
        if (switched)
            worstOffCpuMs = std::max (worstOffCpuMs, offCpu);
    }
};
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceInitialised;
    const int cycles = argc > 1 ? juce::jmax (1, std::atoi (argv[1])) : 20;
    const int blockSize = argc > 2 ? juce::jmax (16, std::atoi (argv[2])) : 256;
    const double rate = 48000.0, periodMs = 1000.0 * blockSize / rate;

    roomfixture::TemporaryDirectory dir;
    roomfixture::RoomSpec spec;
    spec.width = 8.0;
    spec.height = 6.0;
    roomfixture::Scenario s;
    s.name = "demo";
    s.fixed.resize (1);
    s.fixed[0].position = { 2.0, 5.0, 0.0 };
    s.nodes = roomfixture::gridNodes (4, 3, 1.5, { 1.5, 1.0, 0.0 });
    s.format = { 2, 24000, rate, roomfixture::AudioFileType::wavFloat32 };
    spec.scenarios.push_back (s);
    if (const auto error = roomfixture::writeRoom (spec, dir.dir); error.isNotEmpty())
    {
        std::printf ("room: %s\n", error.toRawUTF8());
        return 1;
    }

    AulixAudioProcessor p;
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::stereo());
    layout.outputBuses.add (juce::AudioChannelSet::ambisonic (1));
    for (int i = 1; i < 4; ++i)
    {
        layout.inputBuses.add (juce::AudioChannelSet::disabled());
        layout.outputBuses.add (juce::AudioChannelSet::disabled());
    }
    if (! p.setBusesLayout (layout) || ! p.loadRoom (dir.dir))
    {
        std::printf ("could not set up the plug-in: %s\n", p.getStatusMessage().toRawUTF8());
        return 1;
    }
    p.setRateAndBufferSizeDetails (rate, blockSize);
    p.prepareToPlay (rate, blockSize);
    juce::MemoryBlock state;
    p.getStateInformation (state);

    std::atomic<bool> stop { false };
    Phase automation, processing;
    long blocks = 0;
    std::thread audio ([&]
    {
        const int channels = juce::jmax (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels());
        juce::AudioBuffer<float> buffer (channels, blockSize);
        juce::MidiBuffer midi;
        const auto& parameters = p.getParameters();
        std::vector<bool> isMute;
        for (auto* parameter : parameters)
            isMute.push_back (static_cast<juce::RangedAudioParameter*> (parameter)->getParameterID().startsWith ("inputMute"));
        auto next = Clock::now();
        for (long b = 0; ! stop; ++b)
        {
            // Every parameter moves a little each block, mutes stay off.
            automation.measure (periodMs, [&]
            {
                for (int i = 0; i < parameters.size(); ++i)
                {
                    auto* parameter = parameters[i];
                    const auto value = isMute[(std::size_t) i] ? 0.0f : 0.5f + 0.4f * (float) std::sin (0.01 * (double) (b + i));
                    if (parameter->getValue() != value)
                        parameter->setValueNotifyingHost (value);
                }
            });
            buffer.clear();
            processing.measure (periodMs, [&] { p.processBlock (buffer, midi); });
            ++blocks;
            next += std::chrono::microseconds ((long) (periodMs * 1000.0));
            std::this_thread::sleep_until (next);
        }
    });

    runMessages (500);
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (p.createEditor());
        runMessages (100);
        editor->setSize (editor->getWidth() + 120, editor->getHeight() + 80);
        runMessages (100);
        if (cycle % 4 == 3)
        {
            p.setStateInformation (state.getData(), (int) state.getSize());
            runMessages (100);
        }
        p.editorBeingDeleted (editor.get());
        editor.reset();
        runMessages (50);
    }
    stop = true;
    audio.join();

    std::printf ("blocks %ld of %.2f ms, %d window cycles\n", blocks, periodMs, cycles);
    std::printf ("automation delivery: %ld blocks switched voluntarily, %ld waited (> half a period off the "
                 "processor), worst %.2f periods\n",
                 automation.blocksSwitched, automation.blocksWaited, automation.worstOffCpuMs / periodMs);
    std::printf ("processBlock:        %ld blocks switched voluntarily, %ld waited, worst %.2f periods\n",
                 processing.blocksSwitched, processing.blocksWaited, processing.worstOffCpuMs / periodMs);
    return 0;
}
