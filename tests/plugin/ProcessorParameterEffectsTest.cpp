/*
 * Checks how parameter changes reach the auralizers of a processor that is playing a fixture room.
 * Positions move only the auralizers they address, settings are copied into every auralizer and
 * raise or leave its flags, normalisation requests a reload, the output count follows the room's
 * response channels, and master gain scales the output. PlayingRoom writes the fixture to a
 * temporary directory, sets a host layout, loads the room, sizes the pool and settles it before
 * any test reads the pool. Tests read auralizers through AuralizerPool::WaitingReader, and
 * clearFlags lets each parameter change be judged on the flags it raises alone.
 */
#include "ProcessorHarness.h"

using namespace harness;

namespace
{
// A processor playing a fixture room, with `inputs` host inputs and a pool of `pool`.
struct PlayingRoom
{
    // With 16 outputs the main output bus is 16 discrete channels; any other value gives
    // first-order ambisonics. The pool size is set after the room loads and before prepare, and
    // settle must succeed before the tests inspect auralizer flags.
    PlayingRoom (const roomfixture::RoomSpec& spec, int inputs, int pool, int outputs = 16)
    {
        EXPECT_EQ (roomfixture::writeRoom (spec, dir.dir), juce::String());
        EXPECT_TRUE (setLayout (p, inputSet (inputs),
                                outputs == 16 ? juce::AudioChannelSet::discreteChannels (16)
                                              : juce::AudioChannelSet::ambisonic (1)));
        EXPECT_TRUE (p.loadRoom (dir.dir)) << p.getStatusMessage();
        p.setNumberOfAuralizers (pool);
        prepare (p, 48000.0, 256);
        EXPECT_TRUE (settle (p));
    }

    // Clears only needsUpdate and paramsChanged on every auralizer, so the next check sees just
    // what the following change raised.
    void clearFlags()
    {
        for (auto* a : AuralizerPool::WaitingReader (p.auralizers))
        {
            a->needsUpdate = false;
            a->paramsChanged = false;
        }
    }

    // dir is declared before p, so the processor is destroyed before the temporary directory
    // holding its room is removed.
    roomfixture::TemporaryDirectory dir;
    AulixAudioProcessor p;
};

// Positions are reported relative to this origin; for example, an x parameter of 0.5 in the
// 10-metre-wide room gives 0.5 × 10 − 1 = 4.
roomfixture::RoomSpec withOrigin (roomfixture::RoomSpec spec)
{
    spec.origin = { 1.0, 2.0, 1.5 };
    return spec;
}
} // namespace

// With the source locked and four inputs, the unsuffixed position parameters move all four
// auralizers together.
TEST (ProcessorParameterEffects, SharedPositionMovesEveryAuralizerOnlyWhenItChanges)
{
    // Source locked: one moving receiver for every input.
    PlayingRoom room (withOrigin (gridRoom (2, true, 4)), 4, 4);
    ASSERT_EQ (AuralizerPool::WaitingReader (room.p.auralizers).size(), 4);
    room.clearFlags();

    setParameter (room.p, "moveablePosX", 0.5f);
    for (auto* a : AuralizerPool::WaitingReader (room.p.auralizers))
    {
        // x is 0.5 × width 10 − origin 1 = 4; y follows a value of 0.1f × height 8 − origin 2, and
        // z is minus the origin's 1.5.
        EXPECT_DOUBLE_EQ (a->getPosition().x, 4.0);
        EXPECT_DOUBLE_EQ (a->getPosition().y, 8.0 * (double) 0.1f - 2.0);
        EXPECT_DOUBLE_EQ (a->getPosition().z, -1.5);
        EXPECT_TRUE (a->needsUpdate.load());
    }

    room.clearFlags();
    // Neither point 7's parameter nor repeating moveablePosX's current value moves x or raises
    // needsUpdate on any auralizer.
    setParameter (room.p, "moveablePosX7", 0.9f);
    setParameter (room.p, "moveablePosX", 0.5f); // the value it has
    for (auto* a : AuralizerPool::WaitingReader (room.p.auralizers))
    {
        EXPECT_DOUBLE_EQ (a->getPosition().x, 4.0);
        EXPECT_FALSE (a->needsUpdate.load());
    }
}

// With the receiver locked, a suffix N addresses auralizer N, and the unsuffixed parameters
// address auralizer 0.
TEST (ProcessorParameterEffects, PerInputPositionsMoveOnlyTheirAuralizer)
{
    // Receiver locked: each input's source moves on its own point.
    PlayingRoom room (gridRoom (2, false, 1), 2, 2);
    ASSERT_EQ (AuralizerPool::WaitingReader (room.p.auralizers).size(), 2);
    room.clearFlags();
    const auto before0 = AuralizerPool::WaitingReader (room.p.auralizers)[0]->getPosition();

    setParameter (room.p, "moveablePosY1", 0.75f);
    // With no origin, y is 0.75 × height 8 = 6; later 0.25 × 8 gives 2 for auralizer 0.
    EXPECT_DOUBLE_EQ (AuralizerPool::WaitingReader (room.p.auralizers)[1]->getPosition().y, 6.0);
    EXPECT_TRUE (AuralizerPool::WaitingReader (room.p.auralizers)[1]->needsUpdate.load());
    EXPECT_FALSE (AuralizerPool::WaitingReader (room.p.auralizers)[0]->needsUpdate.load());
    EXPECT_DOUBLE_EQ (AuralizerPool::WaitingReader (room.p.auralizers)[0]->getPosition().y, before0.y);

    room.clearFlags();
    setParameter (room.p, "moveablePosX5", 0.3f); // no auralizer for point 5
    EXPECT_FALSE (AuralizerPool::WaitingReader (room.p.auralizers)[0]->needsUpdate.load());
    EXPECT_FALSE (AuralizerPool::WaitingReader (room.p.auralizers)[1]->needsUpdate.load());

    setParameter (room.p, "moveablePosY", 0.25f);
    EXPECT_DOUBLE_EQ (AuralizerPool::WaitingReader (room.p.auralizers)[0]->getPosition().y, 2.0);
    EXPECT_TRUE (AuralizerPool::WaitingReader (room.p.auralizers)[0]->needsUpdate.load());
    EXPECT_FALSE (AuralizerPool::WaitingReader (room.p.auralizers)[1]->needsUpdate.load());
}

TEST (ProcessorParameterEffects, EveryListenedParameterHasItsEffect)
{
    // 64 inputs, 64 auralizers, receiver locked: each of the 128 position parameters moves
    // exactly its own auralizer; then the ten settings, one by one.
    PlayingRoom room (gridRoom (1, false, 1, 64, 2, 2), 64, 64);
    ASSERT_EQ (AuralizerPool::WaitingReader (room.p.auralizers).size(), 64);

    for (int k = 0; k < 64; ++k)
        for (const auto* axis : { "moveablePosX", "moveablePosY" })
        {
            // Point 0's parameters carry no suffix, while point k's carry k (for example
            // moveablePosY12); each value differs from 0.5 so every set is a change.
            const juce::String id = k == 0 ? juce::String (axis) : juce::String (axis) + juce::String (k);
            room.clearFlags();
            setParameter (room.p, id, 0.5f + 0.004f * (float) k);
            for (int i = 0; i < 64; ++i)
                EXPECT_EQ (AuralizerPool::WaitingReader (room.p.auralizers)[i]->needsUpdate.load(), i == k) << id << " auralizer " << i;
        }

    // The settings below are read on the last auralizer of the pool.
    auto* a = AuralizerPool::WaitingReader (room.p.auralizers)[63];
    // crossfade is set in milliseconds and arrives in seconds: 1000 gives 1.0 and 1 gives 0.001.
    setParameter (room.p, "crossfade", 1000.0f);
    EXPECT_FLOAT_EQ (a->crossfadeTime.load(), 1.0f);
    setParameter (room.p, "crossfade", 1.0f);
    EXPECT_FLOAT_EQ (a->crossfadeTime.load(), 0.001f);

    // interpMode 1 sets crossfadeConvolutions to 0 and gridMode 1 sets useDelaunay to 0, while the
    // KNN values are copied across unchanged.
    setParameter (room.p, "interpMode", 1.0f);
    EXPECT_EQ (a->crossfadeConvolutions.load(), 0);
    setParameter (room.p, "gridMode", 1.0f);
    EXPECT_EQ (a->neighborSelector.useDelaunay.load(), 0);
    setParameter (room.p, "gainExponent", 2.5f);
    EXPECT_DOUBLE_EQ (a->neighborSelector.gainExponent.load(), 2.5);
    setParameter (room.p, "knnRadius", 3.0f);
    EXPECT_DOUBLE_EQ (a->neighborSelector.knnRadius.load(), 3.0);
    setParameter (room.p, "knnNumber", 2.0f);
    EXPECT_EQ (a->neighborSelector.knnNumber.load(), 2);

    // normRirs requests a reload pass whichever way it is switched, so loadRequested is cleared
    // before each check.
    room.p.loadRequested = false;
    setParameter (room.p, "normRirs", 1.0f);
    EXPECT_TRUE (room.p.loadRequested.load());
    room.p.loadRequested = false;
    setParameter (room.p, "normRirs", 0.0f); // off requests a pass too
    EXPECT_TRUE (room.p.loadRequested.load());
    room.p.loadRequested = false;

    // One scenario only: any selection designates it, so nothing is requested.
    setParameter (room.p, "scenarioSelect", 0.7f);
    EXPECT_FALSE (room.p.loadRequested.load());

    // One response channel: every value stands for one output.
    a->requestedNumOutputs = 5;
    // The planted request of 5 must come back as 1, the room's only response channel; messages are
    // pumped before the check.
    setParameter (room.p, "numOutputs", 0.3f);
    pumpMessages();
    EXPECT_EQ (a->requestedNumOutputs.load(), 1);

    // Master gain: -6 dB scales what is played after a reset.
    const auto input = noise (64, 512, 3);
    // settle ends with a reset, so both renders start from cleared convolver memory and can be
    // compared sample by sample; −6 dB is a factor of about 0.501.
    ASSERT_TRUE (settle (room.p));
    const auto reference = render (room.p, input, 256);
    setParameter (room.p, "masterGain", -6.0f);
    const auto factor = juce::Decibels::decibelsToGain (-6.0f);
    ASSERT_TRUE (settle (room.p));
    const auto halved = render (room.p, input, 256);
    float worst = 0.0f, peak = 0.0f;
    // Only the 16 output channels are compared. The tolerance scales with the reference peak,
    // which must exceed 0.01 so that a silent render cannot pass.
    for (int c = 0; c < 16; ++c)
        for (int i = 0; i < 512; ++i)
        {
            worst = juce::jmax (worst, std::abs (halved.getSample (c, i) - factor * reference.getSample (c, i)));
            peak = juce::jmax (peak, std::abs (reference.getSample (c, i)));
        }
    EXPECT_GT (peak, 0.01f);
    EXPECT_LT (worst, 1e-4f * peak + 1e-6f);
}

TEST (ProcessorParameterEffects, FlagRules)
{
    PlayingRoom room (gridRoom (2, true, 2), 2, 2);
    ASSERT_EQ (AuralizerPool::WaitingReader (room.p.auralizers).size(), 2);

    struct Case
    {
        const char* id;
        float value;
        bool raises;
    };
    // Each value is set first (a change flags as usual); then the listener is called again
    // with the value the parameter already has.
    const Case cases[] = {
        { "gridMode", 0.0f, true },     // unchanged, flags anyway
        { "interpMode", 0.0f, false },
        { "knnNumber", 3.0f, false },
        { "gainExponent", 1.0f, false },
        { "knnRadius", 0.1f, false },   // 0.1 stored once as a double compares equal afterwards
        { "knnNumber", 1.0f, false },
        { "interpMode", 1.0f, false },
        { "crossfade", 300.0f, false },
        { "moveablePosX", 0.3f, false },
    };
    for (const auto& c : cases)
    {
        setParameter (room.p, c.id, c.value);
        room.clearFlags();
        // Calling parameterChanged directly repeats the current value. Of the cases, only gridMode
        // raises paramsChanged, and none raises needsUpdate, not even moveablePosX.
        room.p.parameterChanged (c.id, c.value);
        for (auto* a : AuralizerPool::WaitingReader (room.p.auralizers))
        {
            EXPECT_EQ (a->paramsChanged.load(), c.raises) << c.id << " " << c.value;
            EXPECT_FALSE (a->needsUpdate.load()) << c.id;
        }
    }

    // A change flags every auralizer.
    room.clearFlags();
    // 0.2 differs from the 0.1 stored above, so this is a real change and every auralizer is
    // flagged.
    setParameter (room.p, "knnRadius", 0.2f);
    for (auto* a : AuralizerPool::WaitingReader (room.p.auralizers))
        EXPECT_TRUE (a->paramsChanged.load());
}

// A room with 16 response channels sets numOutputs to 16 and the parameter to 1.0. The normalised
// value maps counts as (n − 1) / 15, so 4 becomes 0.2, and 0.5 gives 1 + 7.5, rounded to 9.
TEST (ProcessorParameterEffects, OutputCountFollowsTheRoomAndTheEditor)
{
    PlayingRoom room (gridRoom (16, true, 2), 2, 2);
    pumpMessages();
    auto& state = room.p.parameters.state;
    auto* parameter = room.p.parameters.getParameter ("numOutputs");

    EXPECT_EQ (AuralizerPool::WaitingReader (room.p.auralizers)[0]->getNumIrChannels(), 16);
    EXPECT_EQ ((int) state.getProperty ("numOutputs"), 16);
    EXPECT_FLOAT_EQ (parameter->getValue(), 1.0f);
    EXPECT_EQ (room.p.getNumOutputsFromParameter(), 16);

    // The editor's call updates the state, the parameter and every auralizer's request together.
    room.p.setNumberOfOutputChannels (4);
    EXPECT_EQ ((int) state.getProperty ("numOutputs"), 4);
    EXPECT_NEAR (parameter->getValue(), 0.2f, 1e-4f);
    EXPECT_EQ (room.p.getNumOutputsFromParameter(), 4);
    for (auto* a : AuralizerPool::WaitingReader (room.p.auralizers))
        EXPECT_EQ (a->requestedNumOutputs.load(), 4);

    // A pass of the same room (a normalisation switch) keeps the count.
    setParameter (room.p, "normRirs", 1.0f);
    // After the reload the count of 4 set by the editor is kept rather than reset to the room's
    // 16.
    ASSERT_TRUE (settle (room.p));
    pumpMessages();
    EXPECT_EQ ((int) state.getProperty ("numOutputs"), 4);
    EXPECT_NEAR (parameter->getValue(), 0.2f, 1e-4f);

    // Host automation of the parameter: 0.5 of 15 channels rounds to 9.
    setParameter (room.p, "numOutputs", 0.5f);
    pumpMessages();
    EXPECT_EQ ((int) state.getProperty ("numOutputs"), 9);
    for (auto* a : AuralizerPool::WaitingReader (room.p.auralizers))
        EXPECT_EQ (a->requestedNumOutputs.load(), 9);
}

// Without a loaded room neither path changes the count: the state and the request of auralizer 0,
// which exists after prepare alone, stay at 1, while the parameter keeps the 0.6 it was given.
TEST (ProcessorParameterEffects, OutputCountIsLeftAloneWithoutResponses)
{
    AulixAudioProcessor p;
    prepare (p, 48000.0, 256);
    setParameter (p, "numOutputs", 0.6f);
    p.setNumberOfOutputChannels (3);
    EXPECT_EQ ((int) p.parameters.state.getProperty ("numOutputs"), 1);
    EXPECT_EQ (AuralizerPool::WaitingReader (p.auralizers)[0]->requestedNumOutputs.load(), 1);
    EXPECT_NEAR (p.parameters.getParameter ("numOutputs")->getValue(), 0.6f, 1e-4f);
}

TEST (ProcessorParameterEffects, PositionRuleWithoutRoomAndForAllPoints)
{
    AulixAudioProcessor p;
    // No room: width, height and origin are 0.
    setParameter (p, "moveablePosX3", 0.5f);
    const auto q = p.getMoveablePosition (3);
    EXPECT_EQ (q.x, 0.0);
    EXPECT_EQ (q.y, 0.0);
    EXPECT_EQ (q.z, 0.0);
}
