// A host restoring states from a thread of its own while the plug-in's message thread (the
// test's main thread here, as JUCE's own message thread is on Linux until an editor brings a
// run loop) writes the state tree, the audio thread plays, and the instance is then destroyed
// by the host thread: what opening a project or stepping through presets does. Run it under
// TSan (build-tsan): no report. Afterwards the good state brings back its parameters and
// room and plays.
//
// AULIX_STRESS_SECONDS sets the duration (default 3 s).

#include <gtest/gtest.h>

#include "support/StressDuration.h"
#include "plugin/ProcessorHarness.h"
#include "processor/AulixAudioProcessor.h"
#include "tools/roomfixture/RoomFixture.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

namespace
{
using namespace roomfixture;
using Clock = std::chrono::steady_clock;

RoomSpec smallRoom (int channels)
{
    RoomSpec spec;
    spec.width = 6.0;
    spec.height = 5.0;
    Scenario s;
    s.name = "only";
    s.fixed.resize (1);
    s.fixed[0].position = { 1.0, 4.0, 0.0 };
    s.nodes = gridNodes (2, 2, 1.0, { 2.0, 1.5, 0.0 });
    s.format = { channels, 256, 48000.0, AudioFileType::wavFloat32 };
    spec.scenarios.push_back (s);
    return spec;
}

bool stereoToFirstOrder (AulixAudioProcessor& p)
{
    return harness::setLayout (p, juce::AudioChannelSet::stereo(), juce::AudioChannelSet::ambisonic (1));
}

juce::MemoryBlock stored (const juce::String& xml)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (xml), block);
    return block;
}

} // namespace

TEST (RestoreStress, HostThreadRestoresWhileThePluginsMessageThreadWritesThenDestroys)
{
    TemporaryDirectory dir;
    const auto good = dir.dir.getChildFile ("good"), other = dir.dir.getChildFile ("other");
    ASSERT_EQ (writeRoom (smallRoom (4), good), juce::String());
    ASSERT_EQ (writeRoom (smallRoom (2), other), juce::String());
    const auto fifoRoom = dir.dir.getChildFile ("fifo");
    ASSERT_EQ (writeRoom (smallRoom (2), fifoRoom), juce::String());
    fifoRoom.getChildFile ("config.xml").deleteFile();
    ASSERT_EQ (mkfifo (fifoRoom.getChildFile ("config.xml").getFullPathName().toRawUTF8(), 0600), 0);
    const auto loop = dir.dir.getChildFile ("loop");
    ASSERT_TRUE (loop.createSymbolicLink (loop, true));

    // The good state: a room, its parameters.
    juce::MemoryBlock goodState;
    {
        AulixAudioProcessor p;
        ASSERT_TRUE (p.loadRoom (good));
        p.parameters.getParameter ("masterGain")->setValueNotifyingHost (0.6f);
        p.parameters.getParameter ("moveablePosX")->setValueNotifyingHost (0.4f);
        p.parameters.getParameter ("knnRadius")->setValueNotifyingHost (0.25f);
        p.setNumberOfAuralizers (2);
        p.getStateInformation (goodState);
    }

    // Garbage, truncated and hostile states.
    std::vector<juce::MemoryBlock> states { goodState };
    states.push_back (juce::MemoryBlock (goodState.getData(), goodState.getSize() / 2));
    juce::Random random (23);
    for (int i = 0; i < 8; ++i)
    {
        juce::MemoryBlock garbage ((size_t) (1 + random.nextInt (600)));
        random.fillBitsRandomly (garbage.getData(), garbage.getSize());
        if (i % 2 == 0)
            std::memcpy (garbage.getData(), "VC2!", juce::jmin ((size_t) 4, garbage.getSize()));
        states.push_back (garbage);
    }
    for (const auto& path : { juce::String ("/dev"), juce::String ("/proc/self"), juce::String ("/"),
                              fifoRoom.getFullPathName(), loop.getFullPathName(), other.getFullPathName(),
                              juce::String ("relative/room") })
        states.push_back (stored ("<PARAMETERS_v1 RoomDirectoryPath=\"" + path + "\" numInputs=\"3\" numOutputs=\"40\"/>"));
    juce::String open, close;
    for (int i = 0; i < 500; ++i)
    {
        open << "<a>";
        close << "</a>";
    }
    states.push_back (stored ("<PARAMETERS_v1 numInputs=\"2\">" + open + close + "</PARAMETERS_v1>"));

    const auto seconds = stressSeconds (3.0);
    const auto end = Clock::now() + std::chrono::duration<double> (seconds);
    int rounds = 0;
    long restores = 0;

    while (rounds < 3 || Clock::now() < end)
    {
        auto p = std::make_unique<AulixAudioProcessor>();
        ASSERT_TRUE (stereoToFirstOrder (*p));
        p->setRateAndBufferSizeDetails (48000.0, 256);
        p->prepareToPlay (48000.0, 256);

        std::atomic<bool> stop { false }, messageThreadLetGo { false }, destroyed { false };
        std::thread audio ([&]
        {
            juce::AudioBuffer<float> buffer (4, 256);
            juce::MidiBuffer midi;
            while (! stop)
            {
                buffer.clear();
                buffer.setSample (0, 0, 0.5f);
                p->processBlock (buffer, midi);
                std::this_thread::sleep_for (std::chrono::microseconds (500));
            }
        });

        // The host's own thread: restores, a re-activation now and then, then the end of the instance.
        std::thread host ([&, round = rounds]
        {
            juce::Random r (round);
            for (int i = 0; i < 120; ++i)
            {
                const auto& s = states[(size_t) r.nextInt ((int) states.size())];
                p->setStateInformation (s.getData(), (int) s.getSize());
                ++restores;
                if (i % 40 == 39)
                {
                    juce::MemoryBlock saved;
                    p->getStateInformation (saved);
                }
            }
            stop = true;
            audio.join();
            while (! messageThreadLetGo)
                std::this_thread::yield();
            p.reset();
            destroyed = true;
        });

        // The plug-in's message thread: hand-overs, and the editor's calls.
        while (! destroyed)
        {
            harness::pumpMessages();
            if (stop)
                messageThreadLetGo = true; // it goes on dispatching while the host destroys
            else
                p->setNumberOfOutputChannels (1 + rounds % 4);
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        host.join();
        harness::pumpMessages();
        ++rounds;
    }
    std::cout << rounds << " rounds, " << restores << " restores" << std::endl;

    // After all that, the good state restores its parameters and room and plays.
    AulixAudioProcessor p;
    ASSERT_TRUE (stereoToFirstOrder (p));
    p.setRateAndBufferSizeDetails (48000.0, 256);
    p.prepareToPlay (48000.0, 256);
    for (const auto& s : states)
        p.setStateInformation (s.getData(), (int) s.getSize());
    p.setStateInformation (goodState.getData(), (int) goodState.getSize());
    p.prepareToPlay (48000.0, 256);

    juce::AudioBuffer<float> buffer (4, 256);
    juce::MidiBuffer midi;
    float peak = 0.0f;
    for (int block = 0; block < 4000 && peak == 0.0f; ++block)
    {
        harness::pumpMessages();
        buffer.clear();
        for (int i = 0; i < 256; i += 64)
            buffer.setSample (0, i, 0.5f);
        p.processBlock (buffer, midi);
        peak = buffer.getMagnitude (0, 256);
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    EXPECT_GT (peak, 0.0f) << "the good state plays again";
    EXPECT_EQ (p.getLoadedRoomDirectory(), good);
    EXPECT_NEAR (p.parameters.getParameter ("masterGain")->getValue(), 0.6f, 1e-3);
    EXPECT_NEAR (p.parameters.getParameter ("moveablePosX")->getValue(), 0.4f, 1e-6);
    EXPECT_EQ ((int) p.parameters.state.getProperty ("numInputs"), 2);
}
