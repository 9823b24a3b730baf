// The processor under fire: a paced audio thread with blocks of random length (longer
// than prepared too) and host automation of the output count, an automation thread changing
// every parameter, and the message thread resizing the pool, reloading rooms, switching
// output counts and polling what the editor reads every 30 ms. Run it under TSan
// (build-tsan). Every allocation (new or malloc) made on the audio thread after the first
// block is counted and must stay at zero.
//
// AULIX_STRESS_SECONDS sets the duration (default 3 s; 30 s for a soak).

#include <gtest/gtest.h>

#include "support/CountingAllocator.h"
#include "support/StressDuration.h"
#include "plugin/ProcessorHarness.h"
#include "processor/AulixAudioProcessor.h"
#include "tools/roomfixture/RoomFixture.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

namespace
{
using namespace roomfixture;
using Clock = std::chrono::steady_clock;

RoomSpec stressRoom (bool sourceLocked, int channels)
{
    RoomSpec spec;
    spec.width = 9.0;
    spec.height = 7.0;
    spec.origin = { 0.5, 0.5, 0.0 };
    for (const auto* name : { "first", "second" })
    {
        Scenario s;
        s.name = name;
        s.sourceLocked = sourceLocked;
        s.fixed.resize (sourceLocked ? 3 : 1);
        for (size_t f = 0; f < s.fixed.size(); ++f)
            s.fixed[f].position = { 1.0 + (double) f, 6.0, 0.0 };
        s.nodes = gridNodes (3, 3, 1.5, { 2.0, 1.5, 0.0 });
        s.format = { channels, 2400, 48000.0, AudioFileType::wavFloat32 };
        s.folder = juce::String ("rirs_") + name;
        spec.scenarios.push_back (s);
    }
    return spec;
}

struct Lcg
{
    juce::uint32 state;
    juce::uint32 next() noexcept { return state = state * 1664525u + 1013904223u; }
    float unit() noexcept { return (float) (next() >> 8) / 16777216.0f; }
};

// What the editor reads on its timer.
double pollEditorFields (AulixAudioProcessor& p)
{
    double sum = p.loading ? 1.0 : 0.0;
    sum += p.impulseRequested ? 1.0 : 0.0;
    sum += p.rirPeak.load();
    sum += p.getStatusMessage().length() + p.getScenarioNames().size() + p.getRoomScenario().length();
    sum += p.getRoomDirectoryPath().getFullPathName().length();
    if (auto room = p.getRoom())
        sum += room->width + (double) room->rirFiles.size();
    sum += p.knnRadiusParameter->load() + p.normRirsParameter->load() + p.numOutputsParameter->load();
    sum += (int) p.parameters.state.getProperty ("numInputs") + (int) p.parameters.state.getProperty ("numOutputs");
    sum += p.getNumOutputsFromParameter();

    const AuralizerPool::Reader pool (p.auralizers);
    if (pool)
        for (auto* a : pool)
        {
            sum += a->nodesPrepared + a->preparingNodes + (double) a->lastLoadDurationMs.load();
            sum += a->irSampleRate.load() + a->minIrChannels.load() + a->rirGain.load() + a->getNumIrChannels();
            const auto selection = a->getSelection();
            sum += (double) selection.neighbors.size() + (double) selection.gains.size();
            sum += a->getPosition().x;
        }
    return sum;
}
} // namespace

TEST (ProcessorStress, AutomationResizesReloadsAndPollsWhilePlaying)
{
    TemporaryDirectory dir;
    const auto roomA = dir.dir.getChildFile ("a"), roomB = dir.dir.getChildFile ("b");
    ASSERT_EQ (writeRoom (stressRoom (false, 4), roomA), juce::String());
    ASSERT_EQ (writeRoom (stressRoom (true, 2), roomB), juce::String());

    AulixAudioProcessor p;
    ASSERT_TRUE (harness::setLayout (p, juce::AudioChannelSet::quadraphonic(), juce::AudioChannelSet::ambisonic (1)));
    ASSERT_TRUE (p.loadRoom (roomA));
    p.setNumberOfAuralizers (3);
    constexpr int preparedBlock = 256;
    p.setRateAndBufferSizeDetails (48000.0, preparedBlock);
    p.prepareToPlay (48000.0, preparedBlock);

    const auto seconds = stressSeconds (3.0);
    std::atomic<bool> stop { false };
    std::atomic<long> blocks { 0 }, nonFinite { 0 };

    auto* numOutputsParameter = p.parameters.getParameter ("numOutputs");
    std::thread audio ([&]
    {
        Lcg random { 1 };
        juce::AudioBuffer<float> buffer (4, 4 * preparedBlock);
        juce::MidiBuffer midi;
        auto next = Clock::now();
        bool first = true;
        while (! stop)
        {
            // Mostly the prepared size or less, sometimes longer (processed in pieces).
            const auto r = random.next() % 10;
            const int n = r == 0 ? (int) (preparedBlock + random.next() % (3 * preparedBlock))
                                 : (int) (1 + random.next() % preparedBlock);
            buffer.setSize (4, n, false, false, true);
            for (int c = 0; c < 4; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, random.unit() - 0.5f);

            countAllocations = ! first;
            // Host automation of the output count, delivered on this thread just before the
            // block as JUCE's VST3 client does.
            if (random.next() % 4 == 0)
                numOutputsParameter->setValueNotifyingHost (random.unit());
            p.processBlock (buffer, midi);
            countAllocations = false;
            first = false;

            for (int c = 0; c < 4; ++c)
                for (int i = 0; i < n; ++i)
                    if (! std::isfinite (buffer.getSample (c, i)))
                        nonFinite.fetch_add (1);
            blocks.fetch_add (1);
            next += std::chrono::microseconds ((long) n * 1000000 / 48000);
            std::this_thread::sleep_until (next);
        }
    });

    // Host automation from two threads, as JUCE's VST3 client delivers it (the processing
    // thread and the controller's), every parameter.
    const auto automate = [&] (juce::uint32 seed)
    {
        Lcg random { seed };
        const auto& all = p.getParameters();
        while (! stop)
        {
            for (auto* parameter : all)
            {
                // Keep the room playing most of the time: mutes and the scenario less often.
                auto value = random.unit();
                auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);
                const auto id = ranged != nullptr ? ranged->getParameterID() : juce::String();
                if (id.startsWith ("inputMute"))
                    value = random.next() % 8 == 0 ? 1.0f : 0.0f;
                // The client's rule: a value equal to the parameter's is not set again.
                if (parameter->getValue() != value)
                    parameter->setValueNotifyingHost (value);
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (3));
        }
    };
    std::thread automation ([&] { automate (2); });
    std::thread controller ([&] { automate (4); });

    // The message thread: resizes, reloads, output counts, the editor's poll, and the
    // messages the other threads hand over.
    Lcg random { 3 };
    double polled = 0.0;
    const auto end = Clock::now() + std::chrono::duration<double> (seconds);
    auto nextPoll = Clock::now(), nextAction = Clock::now();
    int actions = 0;
    while (Clock::now() < end)
    {
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }
        const auto now = Clock::now();
        if (now >= nextPoll)
        {
            polled += pollEditorFields (p);
            nextPoll += std::chrono::milliseconds (30);
        }
        if (now >= nextAction)
        {
            switch (random.next() % 5)
            {
                case 0: p.setNumberOfAuralizers (1 + (int) (random.next() % 4)); break;
                case 1: p.loadRoom (random.next() % 2 == 0 ? roomA : roomB); break;
                case 2: p.setNumberOfOutputChannels (1 + (int) (random.next() % 4)); break;
                case 3: p.impulseRequested = true; break;
                default: p.setNumberOfAuralizers ((int) (random.next() % 70)); break;
            }
            ++actions;
            nextAction = now + std::chrono::milliseconds (40 + random.next() % 80);
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    stop = true;
    audio.join();
    automation.join();
    controller.join();
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }

    // The host's last values, set as the client sets them (not again when equal to the
    // parameter's): after one block the values the audio path works from are the host's.
    for (auto* parameter : p.getParameters())
    {
        const auto id = static_cast<juce::RangedAudioParameter*> (parameter)->getParameterID();
        const auto last = id.startsWith ("inputMute") || id == "numOutputs" ? 0.0f : 0.5f;
        if (parameter->getValue() != last)
            parameter->setValueNotifyingHost (last);
    }
    {
        juce::AudioBuffer<float> buffer (4, preparedBlock);
        buffer.clear();
        juce::MidiBuffer midi;
        p.processBlock (buffer, midi);
    }
    int outOfStep = 0;
    for (auto* parameter : p.getParameters())
    {
        auto* ranged = static_cast<juce::RangedAudioParameter*> (parameter);
        const auto value = ranged->convertFrom0to1 (ranged->getValue());
        if (p.parameters.getRawParameterValue (ranged->getParameterID())->load() != value)
            ++outOfStep;
    }
    EXPECT_EQ (outOfStep, 0) << "parameters whose raw value the audio path uses is not the host's";

    std::cout << "blocks " << blocks.load() << ", message-thread actions " << actions << ", poll sum " << polled
              << std::endl;
    EXPECT_GT (blocks.load(), 10);
    EXPECT_EQ (nonFinite.load(), 0);
    EXPECT_EQ (audioThreadAllocations.load(), 0) << "allocations in processBlock after the first block";
}

namespace
{
// Runs `work` on a thread of its own, as a host's audio or processing thread, and returns
// what it allocated while armed. A few unarmed rounds first: a thread's first calls may set
// up what it keeps (thread-local storage of the libraries).
long allocationsOnAThread (const std::function<void (bool armed)>& work)
{
    const auto before = audioThreadAllocations.load();
    std::atomic<bool> done { false };
    std::thread thread ([&]
    {
        for (int i = 0; i < 3; ++i)
            work (false);
        countAllocations = true;
        work (true);
        countAllocations = false;
        done = true;
    });
    // The message thread (this one) runs meanwhile, as in a host: whatever the work left for
    // it is delivered, so a later hand-over has to be made again.
    while (! done)
    {
        harness::pumpMessages();
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    thread.join();
    return audioThreadAllocations.load() - before;
}
} // namespace

// Host automation arrives on the audio thread just before a block (JUCE's VST3 client sets
// the parameters there). An output count decided from it has a tree write that belongs to
// the message thread: the audio thread neither posts it (the message queue's lock, an
// allocation, a system call) nor allocates anything else; the message thread writes it later.
TEST (ProcessorStress, HostAutomationOnTheAudioThreadAllocatesNothing)
{
    TemporaryDirectory dir;
    ASSERT_EQ (writeRoom (stressRoom (false, 4), dir.dir), juce::String());
    AulixAudioProcessor p;
    ASSERT_TRUE (harness::playMono (p, dir.dir)) << p.getStatusMessage();

    const float values[] = { 0.0f, 1.0f / 3.0f, 1.0f, 2.0f / 3.0f };
    const char* automated[] = { "numOutputs", "masterGain", "moveablePosX", "knnRadius", "crossfade" };
    std::vector<juce::RangedAudioParameter*> parameters;
    for (const auto* id : automated)
        parameters.push_back (p.parameters.getParameter (id));
    juce::AudioBuffer<float> buffer (harness::bufferChannels (p), 256);
    juce::MidiBuffer midi;
    int block = 0;
    const auto allocations = allocationsOnAThread ([&] (bool armed)
    {
        for (int i = 0; i < (armed ? 40 : 2); ++i, ++block)
        {
            for (size_t k = 0; k < parameters.size(); ++k)
            {
                auto* parameter = parameters[k];
                const auto value = values[(size_t) (block + (int) k) % 4];
                if (parameter->getValue() != value)
                    parameter->setValueNotifyingHost (value);
            }
            buffer.clear();
            p.processBlock (buffer, midi);
            std::this_thread::sleep_for (std::chrono::milliseconds (2)); // a period, roughly
        }
    });
    EXPECT_EQ (allocations, 0) << "allocations on the audio thread";

    // The count decided last reaches the tree through the message thread.
    const auto expected = (int) std::lround (p.numOutputsParameter->load() * 3.0f) + 1;
    const auto end = Clock::now() + std::chrono::seconds (10);
    while (Clock::now() < end && (int) p.getStateProperty ("numOutputs", 0) != expected)
    {
        harness::pumpMessages();
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    EXPECT_EQ ((int) p.getStateProperty ("numOutputs", 0), expected);
}

// A host may reset the plug-in on its processing thread (VST3 setProcessing). In real time
// that only marks the work: no selection, file read, composite or staging wait on that thread,
// so nothing is allocated there, in either mode; the auralizers' threads do the work, and a
// position changed before the reset is followed.
TEST (ProcessorStress, ResetInRealTimeLeavesTheWorkToTheAuralizers)
{
    TemporaryDirectory dir;
    ASSERT_EQ (writeRoom (stressRoom (true, 4), dir.dir), juce::String()); // one moving receiver

    for (const float interpolate : { 0.0f, 1.0f })
    {
        SCOPED_TRACE (interpolate != 0.0f ? "interpolate mode" : "cross-fade mode");
        AulixAudioProcessor p;
        ASSERT_TRUE (harness::setLayout (p, juce::AudioChannelSet::quadraphonic(), juce::AudioChannelSet::ambisonic (1)));
        ASSERT_TRUE (p.loadRoom (dir.dir));
        p.setNumberOfAuralizers (3);
        harness::setParameter (p, "interpMode", interpolate);
        harness::prepare (p, 48000.0, 256);
        ASSERT_TRUE (harness::settle (p));

        auto* position = p.parameters.getParameter ("moveablePosX");
        int round = 0;
        const auto allocations = allocationsOnAThread ([&] (bool)
        {
            position->setValueNotifyingHost (position->convertTo0to1 (0.2f + 0.15f * (float) (round++ % 4)));
            p.reset();
        });
        EXPECT_EQ (allocations, 0) << "work done by reset on the host's thread";

        ASSERT_TRUE (harness::settle (p));
        const AuralizerPool::WaitingReader pool (p.auralizers);
        ASSERT_EQ (pool.size(), 3);
        for (auto* a : pool)
        {
            EXPECT_DOUBLE_EQ (a->getPosition().x, p.getMoveablePosition (0).x);
            EXPECT_FALSE (a->getSelection().neighbors.empty());
        }
        const auto out = harness::render (p, harness::noise (4, 8192, 11), 256);
        EXPECT_GT (out.getMagnitude (0, 0, out.getNumSamples()), 0.0f);
    }
}
