/*
 * Renders audio through the processor and checks what is heard: linearity across inputs, muting,
 * the test impulse, silence without a room or while loading, block chunking, offline pacing and
 * where the default room lives. Player builds a processor with a given input count and pool, loads
 * and settles a room when one is given, and prepares at 48 kHz with 256-sample blocks.
 * TwoSourceRoom writes a room to a temporary directory that Players load. Separate Players are
 * used wherever results are compared so no convolution state carries over between renders.
 */
#include "ProcessorHarness.h"

#include <chrono>

using namespace harness;

namespace
{
struct Player
{
    explicit Player (const juce::File& room, int inputs = 2, int pool = 2)
    {
        EXPECT_TRUE (setLayout (p, inputSet (inputs), juce::AudioChannelSet::ambisonic (1)));
        // An empty File means no room: loading and settling are skipped and the processor stays
        // roomless.
        if (room != juce::File())
            EXPECT_TRUE (p.loadRoom (room)) << p.getStatusMessage();
        p.setNumberOfAuralizers (pool);
        prepare (p, 48000.0, 256);
        if (room != juce::File())
            EXPECT_TRUE (settle (p));
    }
    AulixAudioProcessor p;
};

bool isSilent (const juce::AudioBuffer<float>& b)
{
    // Silence here means every sample exactly zero, not merely quiet.
    return b.getMagnitude (0, b.getNumSamples()) == 0.0f;
}

juce::AudioBuffer<float> onlyChannel (const juce::AudioBuffer<float>& input, int keep)
{
    juce::AudioBuffer<float> copy (input);
    for (int c = 0; c < copy.getNumChannels(); ++c)
        if (c != keep)
            copy.clear (c, 0, copy.getNumSamples());
    return copy;
}

// Receiver locked: two inputs, each with its own moving source.
struct TwoSourceRoom
{
    TwoSourceRoom() { EXPECT_EQ (roomfixture::writeRoom (gridRoom (4, false, 1, 600), dir.dir), juce::String()); }
    roomfixture::TemporaryDirectory dir;
};
} // namespace

TEST (ProcessorAudio, TwoInputsGiveTheSumOfEachAlone)
{
    TwoSourceRoom room;
    const auto input = noise (2, 3000, 11);
    // Three processors so each render starts from empty convolution state; sharing one would mix
    // the tails.
    Player first (room.dir.dir), second (room.dir.dir), both (room.dir.dir);
    const auto a = render (first.p, onlyChannel (input, 0), 256);
    const auto b = render (second.p, onlyChannel (input, 1), 256);
    const auto sum = render (both.p, input, 256);

    juce::AudioBuffer<float> expected (a);
    for (int c = 0; c < expected.getNumChannels(); ++c)
        expected.addFrom (c, 0, b, c, 0, b.getNumSamples());
    // Both parts must be audible, otherwise the sum check would pass trivially.
    EXPECT_GT (a.getMagnitude (0, a.getNumSamples()), 0.01f);
    EXPECT_GT (b.getMagnitude (0, b.getNumSamples()), 0.01f);
    EXPECT_LT (maxAbsDifference (sum, expected), 1e-5f);
}

TEST (ProcessorAudio, MutedInputsAndInputsWithoutAuralizerAreNotHeard)
{
    TwoSourceRoom room;
    const auto input = noise (2, 1024, 5);
    {
        Player player (room.dir.dir);
        setParameter (player.p, "inputMute0", 1.0f);
        EXPECT_TRUE (isSilent (render (player.p, onlyChannel (input, 0), 256)));
        EXPECT_FALSE (isSilent (render (player.p, onlyChannel (input, 1), 256)));
    }
    {
        // Only one auralizer, so input 1 has no slot and must produce nothing.
        Player player (room.dir.dir, 2, 1); // one auralizer: input 1 has none
        ASSERT_EQ (AuralizerPool::WaitingReader (player.p.auralizers).size(), 1);
        EXPECT_TRUE (isSilent (render (player.p, onlyChannel (input, 1), 256)));
    }
}

TEST (ProcessorAudio, TestImpulsePlaysLikeAnImpulseOnInputZero)
{
    TwoSourceRoom room;
    Player withRequest (room.dir.dir), withInput (room.dir.dir);
    juce::AudioBuffer<float> silence (2, 1024), impulse (2, 1024);
    silence.clear();
    impulse.clear();
    impulse.setSample (0, 0, 1.0f);

    withRequest.p.impulseRequested = true;
    // The request must replace silence with a unit sample on channel 0 at sample 0, matching the
    // reference input exactly, and be cleared once played.
    const auto requested = render (withRequest.p, silence, 256);
    EXPECT_FALSE (withRequest.p.impulseRequested.load());
    const auto reference = render (withInput.p, impulse, 256);
    EXPECT_GT (reference.getMagnitude (0, 1024), 0.1f);
    EXPECT_LT (maxAbsDifference (requested, reference), 1e-6f);
}

TEST (ProcessorAudio, SilentWithoutRoomAndWhileLoading)
{
    const auto input = noise (2, 512, 9);
    {
        Player player ({});
        player.p.impulseRequested = true;
        EXPECT_TRUE (isSilent (render (player.p, input, 256)));
        EXPECT_TRUE (player.p.impulseRequested.load()); // waits for a room
    }
    {
        TwoSourceRoom room;
        Player player (room.dir.dir);
        player.p.loading = true; // as while a pass runs
        player.p.impulseRequested = true;
        juce::AudioBuffer<float> block (input);
        juce::MidiBuffer midi;
        // Calls processBlock directly so the block is the one just flagged as loading.
        player.p.processBlock (block, midi);
        EXPECT_TRUE (isSilent (block));
        EXPECT_FALSE (player.p.impulseRequested.load()); // consumed, not heard
        player.p.loading = false;
    }
}

TEST (ProcessorAudio, OddBlocksAndChannelCountsStayInsideThePreparedBuffers)
{
    TwoSourceRoom room;
    Player chunked (room.dir.dir), plain (room.dir.dir);
    const auto input = noise (2, 2048, 21);
    // Blocks of 1000 against a prepared maximum of 256: processed in pieces, same result.
    const auto a = render (chunked.p, input, 1000);
    const auto b = render (plain.p, input, 256);
    EXPECT_LT (maxAbsDifference (a, b), 1e-5f);

    // Buffers with fewer and more channels than the buses: nothing is read past them.
    juce::MidiBuffer midi;
    // No assertions: the check is that processing zero, fewer, or more channels than the buses
    // completes without touching memory outside the buffers.
    for (int channels : { 0, 1, 3, 80 })
    {
        juce::AudioBuffer<float> block (channels, 300);
        block.clear();
        if (channels > 0)
            block.setSample (0, 0, 1.0f);
        chunked.p.processBlock (block, midi);
    }
}

TEST (ProcessorAudio, OfflineRenderIsPacedToRealTime)
{
    AulixAudioProcessor p;
    p.setNonRealtime (true);
    prepare (p, 48000.0, 480);
    std::vector<double> startMs;
    // 480 samples at 48 kHz are 10 ms of audio per block.
    juce::AudioBuffer<float> block (p.getTotalNumOutputChannels(), 480);
    juce::MidiBuffer midi;
    for (int k = 0; k < 15; ++k)
    {
        startMs.push_back (juce::Time::getMillisecondCounterHiRes());
        block.clear();
        p.processBlock (block, midi);
    }
    for (int k = 1; k < 15; ++k)
        EXPECT_GE (startMs[(size_t) k] + 1.0 /* the start of block k is taken before the wait */,
                   startMs[0] + 10.0 * (k - 1)) << k;
    const auto total = juce::Time::getMillisecondCounterHiRes() - startMs[0];
    // Fifteen blocks leave at least 14 waits of 10 ms finished, 140 ms, less 1 ms of tolerance.
    EXPECT_GE (total, 139.0);

    // Real time: the counters stay still.
    AulixAudioProcessor live;
    prepare (live, 48000.0, 480);
    juce::AudioBuffer<float> liveBlock (live.getTotalNumOutputChannels(), 480);
    live.processBlock (liveBlock, midi);
    // The sample counter used for pacing only advances in non-realtime mode.
    EXPECT_EQ (live.samplesRendered, 0.0);

    // A sample rate that is not positive disables the pacing.
    AulixAudioProcessor odd;
    odd.setNonRealtime (true);
    prepare (odd, 0.0, 480);
    const auto begin = juce::Time::getMillisecondCounterHiRes();
    for (int k = 0; k < 50; ++k)
        odd.processBlock (liveBlock, midi);
    // Fifty blocks finish well under the 490 ms pacing would need if it stayed on.
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - begin, 400.0);
}

TEST (ProcessorAudio, DefaultRoomIsBesideTheBundle)
{
    roomfixture::TemporaryDirectory dir;
    const auto module = dir.dir.getChildFile ("Aulix.vst3/Contents/x86_64-linux/Aulix.so");
    module.getParentDirectory().createDirectory();
    module.replaceWithText ("not a module");
    // The module sits in Aulix.vst3/Contents/x86_64-linux, so the room directory is placed beside
    // the bundle, not inside it.
    EXPECT_EQ (AulixAudioProcessor::getDefaultRoomDirectory (module), dir.dir.getChildFile ("default_config"));
    // Not inside a bundle (a test program): beside the file.
    const auto program = dir.dir.getChildFile ("bin/program");
    EXPECT_EQ (AulixAudioProcessor::getDefaultRoomDirectory (program), dir.dir.getChildFile ("bin/default_config"));
}
