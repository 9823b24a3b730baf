// What hosts do that the processor must survive or follow: stereo and mono tracks, blocks
// shorter or longer than announced, garbage in the input, and loads while playing.

#include "ProcessorHarness.h"

#include <chrono>
#include <cmath>
#include <limits>

using namespace harness;

namespace
{
using Set = juce::AudioChannelSet;

struct FourChannelRoom
{
    FourChannelRoom() { EXPECT_EQ (roomfixture::writeRoom (gridRoom (4, false, 1, 600), dir.dir), juce::String()); }
    roomfixture::TemporaryDirectory dir;
};

struct Player
{
    Player (const juce::File& room, const Set& in, const Set& out, int blockSize = 256)
    {
        EXPECT_TRUE (setLayout (p, in, out)) << in.getDescription() << " -> " << out.getDescription();
        EXPECT_TRUE (p.loadRoom (room)) << p.getStatusMessage();
        p.setNumberOfAuralizers (in.size());
        prepare (p, 48000.0, blockSize);
        EXPECT_TRUE (settle (p));
    }
    AulixAudioProcessor p;
};

bool allFinite (const juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            if (! std::isfinite (b.getSample (c, i)))
                return false;
    return true;
}

float peak (const juce::AudioBuffer<float>& b, int start, int length)
{
    float m = 0.0f;
    for (int c = 0; c < b.getNumChannels(); ++c)
        m = juce::jmax (m, b.getMagnitude (c, start, juce::jmin (length, b.getNumSamples() - start)));
    return m;
}
} // namespace

// A stereo track (and a mono track with a stereo insert) hears the first one or two channels
// of what a first-order output carries.
TEST (HostContract, MonoAndStereoOutputsCarryTheFirstChannels)
{
    FourChannelRoom room;
    const auto input = noise (2, 4096, 5);
    Player reference (room.dir.dir, Set::stereo(), Set::ambisonic (1));
    const auto expected = render (reference.p, input, 256);
    ASSERT_GT (peak (expected, 0, 4096), 0.01f);

    for (const auto& [in, out] : { std::pair { Set::stereo(), Set::stereo() }, std::pair { Set::mono(), Set::stereo() },
                                   std::pair { Set::mono(), Set::mono() } })
    {
        const auto what = in.getDescription() + " -> " + out.getDescription();
        Player player (room.dir.dir, in, out);
        ASSERT_EQ (player.p.getTotalNumOutputChannels(), out.size()) << what;

        juce::AudioBuffer<float> only (input);
        if (in.size() == 1)
            only.clear (1, 0, only.getNumSamples());
        Player monoReference (room.dir.dir, in, Set::ambisonic (1));
        const auto wanted = in.size() == 1 ? render (monoReference.p, only, 256) : expected;

        const auto got = render (player.p, only, 256);
        EXPECT_GT (peak (got, 0, 4096), 0.01f) << what;
        juce::AudioBuffer<float> firstChannels (out.size(), 4096);
        for (int c = 0; c < out.size(); ++c)
            firstChannels.copyFrom (c, 0, wanted, c, 0, 4096);
        EXPECT_LT (maxAbsDifference (got, firstChannels), 1e-5f) << what;
    }
}

// One short block must not cut every later block into pieces of its size.
TEST (HostContract, AShortBlockLeavesTheFullBlockSize)
{
    FourChannelRoom room;
    Player player (room.dir.dir, Set::stereo(), Set::ambisonic (1));
    render (player.p, noise (2, 3, 3), 1);
    render (player.p, noise (2, 512, 4), 256);
    EXPECT_EQ (player.p.outputBuffer.getNumSamples(), 256);
}

// Blocks longer than announced (a contract breach hosts commit) and garbage samples: the
// output stays finite, long blocks sound as if they came in the announced size, and the
// plug-in plays on normally afterwards.
TEST (HostContract, LongBlocksAndGarbageInputsKeepTheOutputFinite)
{
    FourChannelRoom room;
    const auto input = noise (2, 3 * 8192, 11);
    Player longBlocks (room.dir.dir, Set::stereo(), Set::ambisonic (1), 512);
    Player announced (room.dir.dir, Set::stereo(), Set::ambisonic (1), 512);
    for (int size : { 4096, 8192 })
    {
        const auto got = render (longBlocks.p, input, size);
        const auto wanted = render (announced.p, input, 512);
        EXPECT_TRUE (allFinite (got)) << size;
        EXPECT_LT (maxAbsDifference (got, wanted), 1e-4f) << size;
    }

    const float garbage[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 1.0e30f, -3.0e38f,
                              std::numeric_limits<float>::denorm_min() };
    juce::AudioBuffer<float> bad (input);
    for (int i = 0; i < bad.getNumSamples(); i += 7)
        bad.setSample (i % 2, i, garbage[(i / 7) % 6]);
    EXPECT_TRUE (allFinite (render (longBlocks.p, bad, 512)));
    EXPECT_TRUE (allFinite (render (longBlocks.p, bad, 8192)));

    const auto after = render (longBlocks.p, input, 512);
    EXPECT_TRUE (allFinite (after));
    EXPECT_GT (peak (after, 8192, 8192), 0.01f) << "the convolution memory must not stay poisoned";
}

// After a load in real time the output fades in over the cross-fade time instead of
// starting with a hard edge; and again after every later load.
TEST (HostContract, OutputFadesInAfterEverySilentLoad)
{
    FourChannelRoom room;
    Player player (room.dir.dir, Set::mono(), Set::ambisonic (1));
    setParameter (player.p, "crossfade", 50.0f);
    const int fadeLength = 2400; // 50 ms at 48 kHz
    const auto steady = render (player.p, noise (1, 48000, 8), 256);
    const auto steadyPeak = peak (steady, 24000, 24000);
    ASSERT_GT (steadyPeak, 0.01f);

    for (int load = 0; load < 2; ++load)
    {
        ASSERT_TRUE (player.p.loadRoom (room.dir.dir));
        const auto input = noise (1, 256, 100 + (juce::uint32) load);
        juce::AudioBuffer<float> recorded (1, 48000 * 20);
        int written = 0, firstSound = -1;
        bool sawSilence = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        while (std::chrono::steady_clock::now() < end && written + 256 <= recorded.getNumSamples())
        {
            const auto out = render (player.p, input, 256);
            recorded.copyFrom (0, written, out, 0, 0, 256);
            const bool silent = out.getMagnitude (0, 0, 256) == 0.0f;
            sawSilence = sawSilence || silent;
            if (sawSilence && ! silent && firstSound < 0)
                for (int i = 0; i < 256 && firstSound < 0; ++i)
                    if (out.getSample (0, i) != 0.0f)
                        firstSound = written + i;
            written += 256;
            if (firstSound >= 0 && written > firstSound + 2 * fadeLength)
                break;
            pumpMessages();
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        ASSERT_TRUE (sawSilence) << load;
        ASSERT_GE (firstSound, 0) << "the output never came back after load " << load;
        // Linear from 0: the first millisecond stays below 2 % of the gain, the first 10 % of
        // the fade below 10 %, and after the fade the level is back.
        EXPECT_LT (peak (recorded, firstSound, 48), 0.05f * steadyPeak) << load;
        EXPECT_LT (peak (recorded, firstSound, fadeLength / 10), 0.25f * steadyPeak) << load;
        EXPECT_GT (peak (recorded, firstSound + fadeLength, fadeLength), 0.3f * steadyPeak) << load;
    }
}

// Until the plug-in has its own window, a failed load's message goes to the log.
TEST (HostContract, FailedLoadsAreLogged)
{
    struct Capture : juce::Logger
    {
        void logMessage (const juce::String& m) override { lines.add (m); }
        juce::StringArray lines;
    } capture;
    juce::Logger::setCurrentLogger (&capture);

    roomfixture::TemporaryDirectory dir;
    dir.dir.getChildFile ("config.xml").replaceWithText ("<aulix_room/>");
    AulixAudioProcessor p;
    EXPECT_FALSE (p.loadRoom (dir.dir));
    juce::Logger::setCurrentLogger (nullptr);

    ASSERT_EQ (capture.lines.size(), 1);
    EXPECT_EQ (capture.lines[0], "Aulix: " + p.getStatusMessage());
}
