/*
 * Drives the processor's background loading pass through a shared test harness and checks its
 * results: pool size, normalisation gain, peak measurement, output channel count and requests that
 * arrive mid-pass. The Loaded fixture writes a room to a temporary directory, fixes the bus
 * layout, loads the room, asks for a pool size, prepares at 48 kHz with 256-sample blocks and
 * waits with settle until the pass is done. Tests then read the pool through
 * AuralizerPool::WaitingReader and the processor's atomics. Each parameter change or resize must
 * be followed by settle before its effect is read.
 */
#include "ProcessorHarness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

using namespace harness;

namespace
{
// Rescales every response file of the room so that the loudest sample of all is `peak`.
void scaleResponses (const roomfixture::RoomSpec& spec, const juce::File& dir, float peak)
{
    // Only the first scenario is rescaled; the loudest sample is found over every fixed source and
    // node pair before any file is rewritten, so a single gain keeps the files' relative levels.
    const auto& s = spec.scenarios[0];
    float loudest = 0.0f;
    for (int n = 0; n < (int) s.nodes.size(); ++n)
        for (int f = 0; f < (int) s.fixed.size(); ++f)
        {
            const auto r = roomfixture::expectedResponse (s, f, n);
            loudest = juce::jmax (loudest, r.getMagnitude (0, r.getNumSamples()));
        }
    for (int n = 0; n < (int) s.nodes.size(); ++n)
        for (int f = 0; f < (int) s.fixed.size(); ++f)
        {
            auto r = roomfixture::expectedResponse (s, f, n);
            // With peak 0 the gain is 0/loudest, which turns the responses into an all-zero room.
            r.applyGain (peak / loudest);
            ASSERT_EQ (roomfixture::writeAudioFile (dir.getChildFile (roomfixture::relativeResponsePath (s, f, n)), r,
                                                    48000.0, roomfixture::AudioFileType::wavFloat32),
                       juce::String());
        }
}

// Members are built in declaration order, so the directory exists before the processor and is
// destroyed after it; the room files outlive every pass.
struct Loaded
{
    Loaded (const roomfixture::RoomSpec& spec, const juce::AudioChannelSet& inputs, int pool)
    {
        EXPECT_EQ (roomfixture::writeRoom (spec, dir.dir), juce::String());
        // The output stays first-order ambisonic; only the input bus varies between tests, and the
        // pool size depends on it.
        EXPECT_TRUE (setLayout (p, inputs, juce::AudioChannelSet::ambisonic (1)));
        EXPECT_TRUE (p.loadRoom (dir.dir));
        p.setNumberOfAuralizers (pool);
        prepare (p, 48000.0, 256);
        EXPECT_TRUE (settle (p));
    }
    roomfixture::TemporaryDirectory dir;
    AulixAudioProcessor p;
};
} // namespace

TEST (LoaderPass, PoolFollowsHostInputsFixedSourcesAndTheCap)
{
    {
        // Four auralizers are requested but the stereo input allows two; the request itself is
        // still stored as numInputs 4.
        Loaded l (gridRoom (2, false, 1), juce::AudioChannelSet::stereo(), 4);
        EXPECT_EQ ((int) l.p.parameters.state.getProperty ("numInputs"), 4);
        EXPECT_EQ (AuralizerPool::WaitingReader (l.p.auralizers).size(), 2);
    }
    {
        // With 16 inputs and 8 requested, the pool stops at 3, the limit this room's fixed sources
        // set.
        Loaded l (gridRoom (2, true, 3), inputSet (16), 8);
        EXPECT_EQ (AuralizerPool::WaitingReader (l.p.auralizers).size(), 3);
        // Down to 1 and up again: the new ones get the room.
        l.p.setNumberOfAuralizers (1);
        ASSERT_TRUE (settle (l.p));
        EXPECT_EQ (AuralizerPool::WaitingReader (l.p.auralizers).size(), 1);
        l.p.setNumberOfAuralizers (3);
        ASSERT_TRUE (settle (l.p));
        ASSERT_EQ (AuralizerPool::WaitingReader (l.p.auralizers).size(), 3);
        // A slot added after shrinking to one must load the current room: its response has 2
        // channels rather than 0.
        EXPECT_EQ (AuralizerPool::WaitingReader (l.p.auralizers)[2]->getNumIrChannels(), 2);
    }
    {
        // 64 inputs and a request for 100 are both above the processor's cap, so the pool size
        // equals maxAuralizers.
        Loaded l (gridRoom (1, false, 1, 64, 2, 2), juce::AudioChannelSet::discreteChannels (64), 100);
        EXPECT_EQ (AuralizerPool::WaitingReader (l.p.auralizers).size(), AulixAudioProcessor::maxAuralizers);
    }
}

TEST (LoaderPass, ResizeOnlyPassLoadsNothing)
{
    // No room: the empty room counts as one fixed source, so the pool stays at one.
    AulixAudioProcessor p;
    ASSERT_TRUE (setLayout (p, juce::AudioChannelSet::stereo(), juce::AudioChannelSet::ambisonic (1)));
    prepare (p, 48000.0, 256);
    p.setNumberOfAuralizers (2);
    ASSERT_TRUE (settle (p));
    // The request for 2 is recorded, but with no room the one fixed source limits the pool to a
    // single auralizer with no response channels and no pass left running.
    EXPECT_EQ (AuralizerPool::WaitingReader (p.auralizers).size(), 1);
    EXPECT_EQ ((int) p.parameters.state.getProperty ("numInputs"), 2);
    EXPECT_FALSE (p.loading.load());
    EXPECT_EQ (AuralizerPool::WaitingReader (p.auralizers)[0]->getNumIrChannels(), 0);
}

TEST (LoaderPass, NormalisationBringsThePeakToMinusTenDecibels)
{
    const auto spec = gridRoom (2, true, 2);
    Loaded l (spec, juce::AudioChannelSet::stereo(), 2);
    // The loudest sample becomes 0.5, so the target gain is 10^(-10/20) / 0.5 = 0.3162 / 0.5 =
    // 0.6325.
    scaleResponses (spec, l.dir.dir, 0.5f);

    setParameter (l.p, "normRirs", 1.0f);
    ASSERT_TRUE (settle (l.p));
    EXPECT_NEAR (l.p.rirPeak.load(), 0.5f, 1e-6f);
    for (auto* a : AuralizerPool::WaitingReader (l.p.auralizers))
        EXPECT_NEAR (a->rirGain.load(), 0.6325f, 1e-4f);

    // The peak is still measured with normalisation off; only the gain returns to exactly 1.
    setParameter (l.p, "normRirs", 0.0f);
    ASSERT_TRUE (settle (l.p));
    EXPECT_NEAR (l.p.rirPeak.load(), 0.5f, 1e-6f);
    for (auto* a : AuralizerPool::WaitingReader (l.p.auralizers))
        EXPECT_EQ (a->rirGain.load(), 1.0f);
}

TEST (LoaderPass, GainStaysFiniteForSilentOrUnreadableResponses)
{
    // A zero or near-zero peak, or normalisation off, gives gain 1 instead of a huge or infinite
    // gain.
    EXPECT_EQ (AulixAudioProcessor::computeRirGain (true, 0.0f), 1.0f);
    EXPECT_EQ (AulixAudioProcessor::computeRirGain (true, 1e-6f), 1.0f);
    EXPECT_EQ (AulixAudioProcessor::computeRirGain (false, 0.5f), 1.0f);
    EXPECT_NEAR (AulixAudioProcessor::computeRirGain (true, 0.5f), 0.6325f, 1e-4f);

    roomfixture::TemporaryDirectory dir;
    const auto broken = dir.dir.getChildFile ("broken.wav");
    broken.replaceWithText ("RIFF but not audio");
    const auto good = dir.dir.getChildFile ("good.wav");
    juce::AudioBuffer<float> r (2, 100);
    r.clear();
    r.setSample (1, 40, -0.25f);
    ASSERT_EQ (roomfixture::writeAudioFile (good, r, 48000.0, roomfixture::AudioFileType::wavFloat32), juce::String());
    // The unreadable and missing files are skipped; the peak is the magnitude of the one nonzero
    // sample, |-0.25|.
    EXPECT_FLOAT_EQ (AulixAudioProcessor::measureRirPeak ({ broken, dir.dir.getChildFile ("missing.wav"), good }), 0.25f);

    // An all-zero room with normalisation on plays at gain 1.
    auto spec = gridRoom (1, true, 1);
    Loaded l (spec, juce::AudioChannelSet::mono(), 1);
    scaleResponses (spec, l.dir.dir, 0.0f);
    setParameter (l.p, "normRirs", 1.0f);
    ASSERT_TRUE (settle (l.p));
    EXPECT_EQ (l.p.rirPeak.load(), 0.0f);
    EXPECT_EQ (AuralizerPool::WaitingReader (l.p.auralizers)[0]->rirGain.load(), 1.0f);
}

TEST (LoaderPass, RequestsMadeDuringAPassAreNotLost)
{
    // Long responses keep the pass busy while the further requests below arrive.
    Loaded l (gridRoom (2, false, 1, 20000, 4, 4), juce::AudioChannelSet::stereo(), 1);
    // A pass is started; while it runs, a resize and a normalisation switch arrive.
    setParameter (l.p, "normRirs", 1.0f);
    silentBlock (l.p, 256);
    // Resize, off and on again all come while the pass runs; the settled state must reflect the
    // last of each: two auralizers and normalisation on, hence a gain below 1.
    l.p.setNumberOfAuralizers (2);
    setParameter (l.p, "normRirs", 0.0f);
    setParameter (l.p, "normRirs", 1.0f);
    ASSERT_TRUE (settle (l.p));
    EXPECT_EQ (AuralizerPool::WaitingReader (l.p.auralizers).size(), 2);
    EXPECT_GT (l.p.rirPeak.load(), 0.0f);
    for (auto* a : AuralizerPool::WaitingReader (l.p.auralizers))
        EXPECT_LT (a->rirGain.load(), 1.0f);
}

TEST (LoaderPass, NewRoomTakesItsFullChannelCount)
{
    Loaded l (gridRoom (16, true, 1), juce::AudioChannelSet::mono(), 1);
    // Message-thread updates of the parameter state are delivered before they are read.
    pumpMessages();
    EXPECT_EQ ((int) l.p.parameters.state.getProperty ("numOutputs"), 16);
    // The normalised numOutputs parameter sits at its top, 1.0, when the full count of 16 is used.
    EXPECT_EQ (l.p.parameters.getParameter ("numOutputs")->getValue(), 1.0f);
    EXPECT_EQ (AuralizerPool::WaitingReader (l.p.auralizers)[0]->requestedNumOutputs.load(), 16);

    // A saved state with 4 restores its room as new: back to the full count.
    l.p.setNumberOfOutputChannels (4);
    juce::MemoryBlock saved;
    l.p.getStateInformation (saved);
    AulixAudioProcessor restored;
    ASSERT_TRUE (setLayout (restored, juce::AudioChannelSet::mono(), juce::AudioChannelSet::ambisonic (1)));
    // The saved count of 4 is not kept: restoring loads the room as new, which sets the count back
    // to 16.
    restored.setStateInformation (saved.getData(), (int) saved.getSize());
    prepare (restored, 48000.0, 256);
    ASSERT_TRUE (settle (restored));
    pumpMessages();
    EXPECT_EQ ((int) restored.parameters.state.getProperty ("numOutputs"), 16);
}

// A response swapped for a FIFO after the room was checked must not block the pass (a FIFO
// opened for reading waits for a writer forever); links to devices are skipped too.
TEST (LoaderPass, PeakMeasurementOpensNoFifoOrDevice)
{
    roomfixture::TemporaryDirectory dir;
    const auto fifo = dir.dir.getChildFile ("fifo.wav");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto zero = dir.dir.getChildFile ("zero.wav");
    ASSERT_EQ (::symlink ("/dev/zero", zero.getFullPathName().toRawUTF8()), 0);
    const auto good = dir.dir.getChildFile ("good.wav");
    juce::AudioBuffer<float> r (1, 100);
    r.clear();
    r.setSample (0, 10, 0.5f);
    ASSERT_EQ (roomfixture::writeAudioFile (good, r, 48000.0, roomfixture::AudioFileType::wavFloat32), juce::String());

    // The measurement runs on its own thread so that a blocking open can be caught by the timeout
    // instead of hanging the test.
    auto measured = std::async (std::launch::async, [&] {
        return AulixAudioProcessor::measureRirPeak ({ fifo, zero, juce::File ("/dev/urandom"), good });
    });
    const bool finished = measured.wait_for (std::chrono::seconds (10)) == std::future_status::ready;
    if (! finished)
    {
        // Lets the blocked reader go: a writer opens the FIFO and closes it again (end of file).
        const auto fd = ::open (fifo.getFullPathName().toRawUTF8(), O_RDWR);
        ::close (fd);
    }
    EXPECT_TRUE (finished) << "the measurement opened the FIFO";
    // Only the regular file counts: the FIFO, the link to /dev/zero and /dev/urandom contribute
    // nothing to the 0.5 peak.
    EXPECT_FLOAT_EQ (measured.get(), 0.5f);
}
