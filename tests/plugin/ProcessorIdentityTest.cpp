/*
 * Checks what a freshly built AulixAudioProcessor reports to a host, and how it behaves before any
 * room is loaded. The tests cover its name, MIDI and tail flags, its single unnamed program, four
 * third-order ambisonic buses in each direction, the default properties of the state tree, the
 * master gain ramp, which bus layouts it accepts, silence without a room, and creating its own
 * editor. Each test builds its own processor, so no state passes between tests. Only the ramp test
 * and the silence test prepare one, and no test loads a room.
 */
#include <gtest/gtest.h>

#include "editor/AulixAudioProcessorEditor.h"
#include "processor/AulixAudioProcessor.h"

#include <vector>

namespace
{
using Set = juce::AudioChannelSet;

// The program calls are expected to do nothing: after setting program 3 and renaming program 0
// there is still one program with current index 0, and every index read back, including the
// out-of-range -1 and 3, gives an empty name.
TEST (ProcessorIdentity, NameMidiTailAndPrograms)
{
    AulixAudioProcessor processor;
    EXPECT_EQ (processor.getName(), "Aulix");
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (processor.getLatencySamples(), 0);
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_FALSE (processor.supportsDoublePrecisionProcessing());
    EXPECT_EQ (processor.getBypassParameter(), nullptr);

    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    processor.setCurrentProgram (3);
    processor.changeProgramName (0, "renamed");
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    for (int index : { -1, 0, 1, 3 })
        EXPECT_EQ (processor.getProgramName (index), juce::String());
}

// Every bus starts as third-order ambisonics, which is 16 channels, so four buses each way give
// the 64 total channels checked at the end, and neither direction can add or remove a bus.
TEST (ProcessorIdentity, FourAmbisonicBusesEachWayNoneAddable)
{
    AulixAudioProcessor processor;
    for (bool isInput : { true, false })
    {
        // ASSERT rather than EXPECT because the loop below reads getBus for indices 0 to 3 and
        // dereferences the result.
        ASSERT_EQ (processor.getBusCount (isInput), 4);
        for (int i = 0; i < 4; ++i)
        {
            const auto* bus = processor.getBus (isInput, i);
            EXPECT_EQ (bus->getName(), isInput ? "Input" : "Output");
            EXPECT_EQ (bus->getDefaultLayout(), Set::ambisonic (3));
            EXPECT_EQ (bus->getCurrentLayout(), Set::ambisonic (3));
            EXPECT_TRUE (bus->isEnabledByDefault());
        }
        EXPECT_FALSE (processor.canAddBus (isInput));
        EXPECT_FALSE (processor.canRemoveBus (isInput));
    }
    EXPECT_EQ (processor.getTotalNumInputChannels(), 64);
    EXPECT_EQ (processor.getTotalNumOutputChannels(), 64);
}

// After construction the state tree holds exactly five properties: two empty room strings,
// numInputs and numOutputs stored as the int 1, and hideControls stored as a bool false;
// editorWidth is not among them.
TEST (ProcessorIdentity, ConstructionLeavesDefaultsAndNoRoom)
{
    AulixAudioProcessor processor;
    const auto& state = processor.parameters.state;
    EXPECT_EQ (state.getType().toString(), "PARAMETERS_v1");
    EXPECT_EQ (state.getProperty ("RoomDirectoryPath").toString(), "");
    EXPECT_EQ (state.getProperty ("RoomScenario").toString(), "");
    EXPECT_TRUE (state.getProperty ("numInputs").isInt());
    EXPECT_EQ ((int) state.getProperty ("numInputs"), 1);
    EXPECT_EQ ((int) state.getProperty ("numOutputs"), 1);
    EXPECT_TRUE (state.getProperty ("hideControls").isBool());
    EXPECT_FALSE ((bool) state.getProperty ("hideControls"));
    EXPECT_FALSE (state.hasProperty ("editorWidth"));
    EXPECT_EQ (state.getNumProperties(), 5);

    // No room is loaded, and every request and status flag the loader uses starts false.
    EXPECT_FALSE (processor.getRoom()->isLoaded());
    EXPECT_FALSE (processor.loading.load());
    EXPECT_FALSE (processor.loadRequested.load());
    EXPECT_FALSE (processor.resizeRequested.load());
    EXPECT_FALSE (processor.newRoomLoaded.load());
    EXPECT_FALSE (processor.impulseRequested.load());
    // Before prepareToPlay the spec holds 44.1 kHz, 512 samples and one channel, and both working
    // buffers have no channels; the silence test below shows prepareToPlay resizing them.
    EXPECT_EQ (processor.spec.sampleRate, 44100.0);
    EXPECT_EQ (processor.spec.maximumBlockSize, 512u);
    EXPECT_EQ (processor.spec.numChannels, 1u);
    EXPECT_EQ (processor.inputBuffer.getNumChannels(), 0);
    EXPECT_EQ (processor.outputBuffer.getNumChannels(), 0);
    EXPECT_EQ (processor.rirPeak, 0.0f);
    EXPECT_TRUE (processor.getScenarioNames().isEmpty());
    EXPECT_TRUE (processor.getStatusMessage().isEmpty());
}

// The ramp is set as 0.01 in single precision: 440 samples at 44.1 kHz, 479 at 48 kHz.
TEST (ProcessorIdentity, MasterGainRampLength)
{
    for (auto [rate, expectedRamp] : std::vector<std::pair<double, int>> { { 44100.0, 440 }, { 48000.0, 479 } })
    {
        AulixAudioProcessor processor;
        auto& gain = processor.masterGainProcessor;
        // Setting 0 and then resetting makes the gain start at 0 with no ramp; setting 1
        // afterwards starts a ramp from 0 to 1, and the all-ones block records each step of it.
        gain.prepare ({ rate, 1024, 1 });
        gain.setGainLinear (0.0f);
        gain.reset();
        gain.setGainLinear (1.0f);

        juce::AudioBuffer<float> ones (1, 1024);
        for (int i = 0; i < 1024; ++i)
            ones.setSample (0, i, 1.0f);
        juce::dsp::AudioBlock<float> block (ones);
        gain.process (juce::dsp::ProcessContextReplacing<float> (block));

        // The first sample that is exactly 1.0 is the last step of the ramp, so its index plus one
        // is the ramp length; at 44.1 kHz index 439 gives 440.
        int firstAtTarget = -1;
        for (int i = 0; i < 1024 && firstAtTarget < 0; ++i)
            if (ones.getSample (0, i) == 1.0f)
                firstAtTarget = i;
        EXPECT_EQ (firstAtTarget + 1, expectedRamp) << rate;
        EXPECT_LT (ones.getSample (0, expectedRamp - 2), 1.0f) << rate;
    }
}

// One row of the layout table: a label printed on failure, the input and output sets in bus order
// with the main bus first, and whether the layout should be accepted.
struct LayoutCase
{
    const char* what;
    std::vector<Set> inputs;
    std::vector<Set> outputs;
    bool accepted;
};

// Copies the sets exactly as given and does not pad the list to four buses, so a row with one set
// per direction describes a layout with fewer buses than the processor has.
juce::AudioProcessor::BusesLayout makeLayout (const LayoutCase& c)
{
    juce::AudioProcessor::BusesLayout layout;
    for (auto& s : c.inputs)
        layout.inputBuses.add (s);
    for (auto& s : c.outputs)
        layout.outputBuses.add (s);
    return layout;
}

// The table shows that the channel set itself decides, not just its size. Quadraphonic input is
// accepted but four discrete input channels are not, and third-order input is accepted but 16
// discrete input channels are not. For outputs, first- to third-order ambisonics, 16 discrete,
// stereo and mono pass. A main bus that is disabled or missing fails, while auxiliary buses are
// ignored.
TEST (ProcessorIdentity, AcceptedBusLayouts)
{
    const auto a3 = Set::ambisonic (3), a2 = Set::ambisonic (2), a1 = Set::ambisonic (1);
    const std::vector<LayoutCase> cases {
        { "default", { a3, a3, a3, a3 }, { a3, a3, a3, a3 }, true },
        { "16 discrete out, 64 discrete in", { Set::discreteChannels (64) }, { Set::discreteChannels (16) }, true },
        { "mono in, first-order out", { Set::mono() }, { a1 }, true },
        { "stereo in, second-order out", { Set::stereo() }, { a2 }, true },
        { "quadraphonic in", { Set::quadraphonic() }, { a3 }, true },
        { "hexagonal in", { Set::hexagonal() }, { a3 }, true },
        { "octagonal in", { Set::octagonal() }, { a3 }, true },
        { "second-order in", { a2 }, { a1 }, true },
        { "first-order in", { a1 }, { a3 }, true },
        { "auxiliary buses are not examined", { Set::mono(), Set::create5point1() }, { a1, Set::stereo() }, true },
        { "stereo in, stereo out (a stereo track)", { Set::stereo() }, { Set::stereo() }, true },
        { "mono in, stereo out", { Set::mono() }, { Set::stereo() }, true },
        { "mono in, mono out", { Set::mono() }, { Set::mono() }, true },
        { "64 discrete in, stereo out", { Set::discreteChannels (64) }, { Set::stereo() }, true },
        { "2 discrete out", { Set::stereo() }, { Set::discreteChannels (2) }, false },
        { "1 discrete out", { Set::mono() }, { Set::discreteChannels (1) }, false },
        { "5.1 out", { Set::stereo() }, { Set::create5point1() }, false },
        { "stereo out, 5.1 in", { Set::create5point1() }, { Set::stereo() }, false },
        { "5.1 in", { Set::create5point1() }, { a3 }, false },
        { "4 discrete in", { Set::discreteChannels (4) }, { a3 }, false },
        { "16 discrete in", { Set::discreteChannels (16) }, { a3 }, false },
        { "63 discrete in", { Set::discreteChannels (63) }, { a3 }, false },
        { "9 discrete out", { Set::mono() }, { Set::discreteChannels (9) }, false },
        { "4 discrete out", { Set::mono() }, { Set::discreteChannels (4) }, false },
        { "fourth-order out", { Set::mono() }, { Set::ambisonic (4) }, false },
        { "zeroth-order in", { Set::ambisonic (0) }, { a3 }, false },
        { "main output disabled", { Set::mono() }, { Set::disabled(), a3 }, false },
        { "main input disabled", { Set::disabled() }, { a3 }, false },
        { "no output bus", { Set::mono() }, {}, false },
        { "no input bus", {}, { a3 }, false },
    };

    AulixAudioProcessor processor;
    for (const auto& c : cases)
        EXPECT_EQ (processor.isBusesLayoutSupported (makeLayout (c)), c.accepted) << c.what;
}

// setBusesLayout applies the same rule: the stereo-in, first-order-out layout sets the main buses
// to 2 and 4 channels, and the rejected 5.1 input returns false and leaves the input at 2
// channels.
TEST (ProcessorIdentity, HostLayoutChangesFollowTheRule)
{
    AulixAudioProcessor processor;
    EXPECT_TRUE (processor.setBusesLayout (makeLayout ({ "", { Set::stereo(), Set::ambisonic (3), Set::ambisonic (3), Set::ambisonic (3) },
                                                         { Set::ambisonic (1), Set::ambisonic (3), Set::ambisonic (3), Set::ambisonic (3) }, true })));
    EXPECT_EQ (processor.getChannelCountOfBus (true, 0), 2);
    EXPECT_EQ (processor.getChannelCountOfBus (false, 0), 4);

    EXPECT_FALSE (processor.setBusesLayout (makeLayout ({ "", { Set::create5point1(), Set::ambisonic (3), Set::ambisonic (3), Set::ambisonic (3) },
                                                          { Set::ambisonic (1), Set::ambisonic (3), Set::ambisonic (3), Set::ambisonic (3) }, false })));
    EXPECT_EQ (processor.getChannelCountOfBus (true, 0), 2);
}

// prepareToPlay sizes the input buffer to the 64 default bus channels and the output buffer to the
// block size. Without a room, a block filled with 0.5 is expected back silent on all 64 channels.
TEST (ProcessorIdentity, BlocksAreSilentWithoutARoom)
{
    AulixAudioProcessor processor;
    processor.prepareToPlay (48000.0, 256);
    EXPECT_EQ (processor.inputBuffer.getNumChannels(), 64);
    EXPECT_EQ (processor.outputBuffer.getNumSamples(), 256);

    juce::AudioBuffer<float> buffer (64, 256);
    for (int c = 0; c < 64; ++c)
        for (int i = 0; i < 256; ++i)
            buffer.setSample (c, i, 0.5f);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    for (int c = 0; c < 64; ++c)
        EXPECT_EQ (buffer.getMagnitude (c, 0, 256), 0.0f) << c;
    processor.releaseResources();
}

// The editor is owned by the test's unique_ptr and must be an AulixAudioProcessorEditor;
// editorBeingDeleted is called before the editor is destroyed.
TEST (ProcessorIdentity, EditorCanBeCreatedAndDeleted)
{
    AulixAudioProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    ASSERT_NE (editor, nullptr);
    EXPECT_NE (dynamic_cast<AulixAudioProcessorEditor*> (editor.get()), nullptr);
    processor.editorBeingDeleted (editor.get());
    editor.reset();
}
} // namespace
