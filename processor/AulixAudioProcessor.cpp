#include "processor/AulixAudioProcessor.h"

#include "editor/AulixAudioProcessorEditor.h"

#include "processor/RoomConfigReader.h"

#include <cmath>
#include <limits>
#include <set>
#include <thread>

const juce::Identifier AulixAudioProcessor::stateType { "PARAMETERS_v1" };
const juce::Identifier AulixAudioProcessor::legacyStateType { "PARAMETERS" };

namespace
{
const juce::String posXId { "moveablePosX" };
const juce::String posYId { "moveablePosY" };
const juce::String inputMuteId { "inputMute" };

// Point 0 has no number; points 1..63 carry theirs.
juce::String pointId (const juce::String& base, int point)
{
    return point == 0 ? base : base + juce::String (point);
}

const juce::Identifier roomDirectoryPathProperty { "RoomDirectoryPath" };
const juce::Identifier roomScenarioProperty { "RoomScenario" };
const juce::Identifier numInputsProperty { "numInputs" };
const juce::Identifier numOutputsProperty { "numOutputs" };
const juce::Identifier hideControlsProperty { "hideControls" };

const juce::Identifier paramChildType { "PARAM" };
const juce::Identifier paramIdProperty { "id" };
const juce::Identifier paramValueProperty { "value" };

std::unique_ptr<juce::AudioParameterFloat> makeFloat (const juce::String& id, const juce::String& name,
                                                      juce::NormalisableRange<float> range, float defaultValue,
                                                      const juce::String& label = {})
{
    return std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id }, name, range, defaultValue,
                                                        juce::AudioParameterFloatAttributes().withLabel (label));
}

// A saved PARAM value that is not a finite number would reach the raw values as NaN or
// infinity: such entries are dropped. Every parameter without an entry then gets one with
// its current value, so it keeps that value (the tree would otherwise reset it to its default).
void keepCurrentValuesWhereUnusable (juce::ValueTree& tree, juce::AudioProcessorValueTreeState& parameters,
                                     const juce::Array<juce::AudioProcessorParameter*>& all)
{
    std::set<juce::String> present;
    for (int i = tree.getNumChildren(); --i >= 0;)
    {
        auto child = tree.getChild (i);
        if (! child.hasType (paramChildType))
            continue;

        const auto value = (double) child.getProperty (paramValueProperty);
        if (child.hasProperty (paramValueProperty) && std::isfinite (value) && std::isfinite ((float) value))
            present.insert (child.getProperty (paramIdProperty).toString());
        else
            tree.removeChild (i, nullptr);
    }

    for (auto* parameter : all)
    {
        const auto id = static_cast<juce::RangedAudioParameter*> (parameter)->getParameterID();
        if (present.count (id) == 0)
            tree.appendChild (juce::ValueTree (paramChildType, { { paramIdProperty, id },
                                                                 { paramValueProperty, parameters.getRawParameterValue (id)->load() } }),
                              nullptr);
    }
}

// Reads an integer property and stores it back clamped into [low, high]; an absent
// property is added with `fallback`.
int clampIntProperty (juce::ValueTree& tree, const juce::Identifier& name, int fallback, int low, int high)
{
    const auto* stored = tree.getPropertyPointer (name);
    auto value = fallback;
    if (stored != nullptr)
    {
        const auto asDouble = (double) *stored;
        value = std::isfinite (asDouble) ? (int) juce::jlimit ((double) low, (double) high, asDouble) : low;
    }
    value = juce::jlimit (low, high, value);

    if (stored == nullptr || ! stored->isInt() || (int) *stored != value)
        tree.setProperty (name, value, nullptr);
    return value;
}
} // namespace

//==============================================================================
juce::AudioProcessor::BusesProperties AulixAudioProcessor::makeBusesProperties()
{
    // Each direction's four buses default to third-order ambisonics.
    BusesProperties buses;
    for (int i = 0; i < 4; ++i)
        buses = buses.withInput ("Input", juce::AudioChannelSet::ambisonic (3), true);
    for (int i = 0; i < 4; ++i)
        buses = buses.withOutput ("Output", juce::AudioChannelSet::ambisonic (3), true);
    return buses;
}

AulixAudioProcessor::AulixAudioProcessor()
    : AudioProcessor (makeBusesProperties()),
      juce::Thread ("RoomLoader"),
      parameters (*this, nullptr, stateType, createParameterLayout())
{
    for (int k = 0; k < maxAuralizers; ++k)
    {
        parameters.addParameterListener (pointId (posXId, k), this);
        parameters.addParameterListener (pointId (posYId, k), this);
    }
    for (const auto* id : { "masterGain", "crossfade", "interpMode", "gridMode", "gainExponent", "knnRadius",
                            "knnNumber", "normRirs", "scenarioSelect", "numOutputs" })
        parameters.addParameterListener (id, this);

    moveablePosXParameters.resize ((size_t) maxAuralizers);
    moveablePosYParameters.resize ((size_t) maxAuralizers);
    for (int k = 0; k < maxAuralizers; ++k)
    {
        moveablePosXParameters[(size_t) k] = parameters.getRawParameterValue (pointId (posXId, k));
        moveablePosYParameters[(size_t) k] = parameters.getRawParameterValue (pointId (posYId, k));
    }
    masterGainParameter = parameters.getRawParameterValue ("masterGain");
    crossfadeParameter = parameters.getRawParameterValue ("crossfade");
    interpModeParameter = parameters.getRawParameterValue ("interpMode");
    gridModeParameter = parameters.getRawParameterValue ("gridMode");
    useSingleThreadParameter = parameters.getRawParameterValue ("useSingleThread");
    gainExponentParameter = parameters.getRawParameterValue ("gainExponent");
    knnRadiusParameter = parameters.getRawParameterValue ("knnRadius");
    knnNumberParameter = parameters.getRawParameterValue ("knnNumber");
    normRirsParameter = parameters.getRawParameterValue ("normRirs");
    inputMuteParameters.resize ((size_t) maxAuralizers);
    for (int i = 0; i < maxAuralizers; ++i)
        inputMuteParameters[(size_t) i] = parameters.getRawParameterValue (inputMuteId + juce::String (i));
    scenarioSelectParameter = parameters.getRawParameterValue ("scenarioSelect");
    numOutputsParameter = parameters.getRawParameterValue ("numOutputs");

    // Given in single precision on purpose: the ramp is 440 samples at 44.1 kHz, not 441.
    masterGainProcessor.setRampDurationSeconds ((double) 0.01f);

    auto& state = parameters.state;
    state.setProperty (roomDirectoryPathProperty, juce::String(), nullptr);
    state.setProperty (roomScenarioProperty, juce::String(), nullptr);
    state.setProperty (numInputsProperty, 1, nullptr);
    state.setProperty (numOutputsProperty, 1, nullptr);
    state.setProperty (hideControlsProperty, false, nullptr);

    state.addListener (&stateMirror);
    readStateMirrors();
    hostInputChannels = getTotalNumInputChannels();

    // The first auralizer; no room yet. The loader thread is started by the first
    // prepareToPlay, restore or reset, on the message thread: started here it would race a
    // subclass's constructor over the object's vtable.
    resizeAuralizers (1);
}

void AulixAudioProcessor::startLoaderThread()
{
    // Persistent: once running it sleeps on its event between passes and is never restarted.
    if (! isThreadRunning())
        startThread (juce::Thread::Priority::high);
}

AulixAudioProcessor::~AulixAudioProcessor()
{
    stopThread (2000);
    parameters.state.removeListener (&stateMirror);
    outputCountWriter.cancelPendingUpdate();
    roomStateWriter.cancelPendingUpdate();
}

//==============================================================================
juce::AudioProcessorValueTreeState::ParameterLayout AulixAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    const juce::NormalisableRange<float> unitRange { 0.0f, 1.0f, 0.0f, 1.0f };
    const juce::NormalisableRange<float> selectorRange { 0.0f, 1.0f, 0.0001f, 1.0f };

    layout.add (makeFloat (posXId, "Pos X", unitRange, 0.1f));
    layout.add (makeFloat (posYId, "Pos Y", unitRange, 0.1f));
    for (int i = 1; i < maxAuralizers; ++i)
    {
        layout.add (makeFloat (pointId (posXId, i), "Pos X " + juce::String (i), unitRange, 0.1f));
        layout.add (makeFloat (pointId (posYId, i), "Pos Y " + juce::String (i), unitRange, 0.1f));
    }

    layout.add (makeFloat ("masterGain", "Gain", { -30.0f, 10.0f, 0.1f, 1.0f }, 0.0f, "dB"));
    layout.add (makeFloat ("crossfade", "Crossfade Time", { 1.0f, 1000.0f, 0.1f, 1.0f }, 50.0f, "ms"));
    layout.add (std::make_unique<juce::AudioParameterChoice> (
        juce::ParameterID { "interpMode" }, "Interpolation Mode",
        juce::StringArray { "Crossfade Convolutions", "Interpolate IRs" }, 0));
    layout.add (std::make_unique<juce::AudioParameterChoice> (
        juce::ParameterID { "gridMode" }, "Grid Mode", juce::StringArray { "Delaunay", "KNN" }, 0));
    layout.add (std::make_unique<juce::AudioParameterChoice> (
        juce::ParameterID { "useSingleThread" }, "Convolution Thread Mode",
        juce::StringArray { "Single-thread Conv", "Multi-thread conv" }, 0));
    layout.add (makeFloat ("gainExponent", "Gain Exponent", { 0.0f, 5.0f, 0.1f, 1.0f }, 1.0f));
    layout.add (makeFloat ("knnRadius", "KNN Radius", { 0.1f, 20.0f, 0.1f, 1.0f }, 5.0f));
    layout.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID { "knnNumber" }, "KNN Number", 1, 3, 3));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "normRirs" }, "Normalise RIRs", false));

    for (int i = 0; i < maxAuralizers; ++i)
        layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { inputMuteId + juce::String (i) },
                                                                "Input Mute " + juce::String (i + 1), false));

    layout.add (makeFloat ("scenarioSelect", "Scenario", selectorRange, 0.0f));
    layout.add (makeFloat ("numOutputs", "Normalised Num. Outputs", selectorRange, 0.0f));
    return layout;
}

//==============================================================================
const juce::String AulixAudioProcessor::getName() const { return "Aulix"; }

void AulixAudioProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    startLoaderThread();

    // A stored directory that has gone loads nothing and does not fall back to the default.
    auto directory = getRoomDirectoryPath();
    if (directory == juce::File())
        directory = getDefaultRoomDirectory (juce::File::getSpecialLocation (juce::File::currentApplicationFile));
    if (directory != juce::File() && directory.isDirectory())
        loadRoom (directory);

    const auto blockSize = juce::jmax (0, maximumExpectedSamplesPerBlock);
    {
        const juce::SpinLock::ScopedLockType locked (specLock);
        spec = { sampleRate, (juce::uint32) blockSize, (juce::uint32) getTotalNumOutputChannels() };
    }
    hostInputChannels = getTotalNumInputChannels();
    if (sampleRate > 0.0)
        masterGainProcessor.prepare (getSpec());
    inputBuffer.setSize (getTotalNumInputChannels(), blockSize);
    outputBuffer.setSize (getTotalNumOutputChannels(), blockSize);

    {
        auto s = getSpec();
        const PoolWait pool (*this);
        for (auto* a : auralizers)
            a->prepare (s);
    }
    reset();
}

void AulixAudioProcessor::releaseResources() {}

void AulixAudioProcessor::numChannelsChanged()
{
    hostInputChannels = getTotalNumInputChannels();
}

void AulixAudioProcessor::reset()
{
    startLoaderThread();
    checkAndUpdateScenario();

    masterGainTarget = juce::Decibels::decibelsToGain (masterGainParameter->load());
    masterGainProcessor.setGainLinear (masterGainTarget.load());
    masterGainProcessor.reset();

    {
        const auto summary = getRoomSummary();
        const PoolWait pool (*this);
        for (int i = 0; i < auralizers.size(); ++i)
        {
            applyPositionTo (*auralizers.getUnchecked (i), i, summary);
            auralizers.getUnchecked (i)->reset();
        }
    }

    samplesRendered = 0.0;
    inputBuffer.clear();
    outputBuffer.clear();

    if (isNonRealtime())
        waitForLoaderPass();
}

void AulixAudioProcessor::kickLoader()
{
    if (loadRequested && ! loading)
    {
        loading = true;
        notify();
    }
    if (resizeRequested)
        notify();
}

void AulixAudioProcessor::waitForLoaderPass()
{
    // Offline renders start with the requested room and pool in place.
    for (;;)
    {
        kickLoader();
        if (! isThreadRunning() || threadShouldExit())
            return;
        if (! passRunning && ! loadRequested && ! resizeRequested && ! loading)
            return;
        juce::Thread::sleep (10);
    }
}

juce::dsp::ProcessSpec AulixAudioProcessor::getSpec() const
{
    const juce::SpinLock::ScopedLockType locked (specLock);
    return spec;
}

void AulixAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    // The host's buffer may hold fewer channels than the buses say: only what is there is used.
    const int numIn = juce::jmin (getTotalNumInputChannels(), buffer.getNumChannels());
    const int numOut = juce::jmin (getTotalNumOutputChannels(), buffer.getNumChannels());
    const int numSamples = buffer.getNumSamples();

    checkAndUpdateScenario();
    if (pendingEffects.load() != 0)
        applyToPool (0);
    masterGainProcessor.setGainLinear (masterGainTarget.load());

    kickLoader();

    if (isNonRealtime())
    {
        const auto now = juce::Time::getMillisecondCounterHiRes();
        const auto rate = getSampleRate();
        if (samplesRendered > 0.0)
        {
            // A rate that is not positive leaves the render unpaced.
            if (rate > 0.0)
            {
                const auto ahead = samplesRendered * 1000.0 / rate + renderStartMs - now;
                if (ahead > 0.0 && std::isfinite (ahead))
                    pacingEvent.wait ((int) std::ceil (juce::jmin (ahead, 60000.0)));
            }
        }
        else
        {
            renderStartMs = now;
        }
        samplesRendered += numSamples;
    }

    const auto capacity = juce::jmin (inputBuffer.getNumSamples(), outputBuffer.getNumSamples());
    if (! getRoomSummary().isReadyForAudio() || capacity <= 0)
    {
        buffer.clear();
        return;
    }

    for (int c = numIn; c < buffer.getNumChannels(); ++c)
        buffer.clear (c, 0, numSamples);

    if (impulseRequested && numIn > 0 && numSamples > 0)
    {
        buffer.setSample (0, 0, 1.0f);
        impulseRequested = false;
    }

    const bool singleThread = isNonRealtime() || (int) useSingleThreadParameter->load() != 1;

    // Blocks longer than prepared are auralized in pieces the work buffers can hold.
    for (int start = 0; start < numSamples; start += capacity)
        processChunk (buffer, start, juce::jmin (capacity, numSamples - start), numIn, numOut, singleThread);
}

void AulixAudioProcessor::processChunk (juce::AudioBuffer<float>& buffer, int start, int numSamples, int numIn,
                                        int numOut, bool singleThread)
{
    {
        auto block = juce::dsp::AudioBlock<float> (buffer).getSubBlock ((size_t) start, (size_t) numSamples);
        juce::dsp::ProcessContextReplacing<float> context (block);
        masterGainProcessor.process (context);
    }

    const PoolReader pool (*this);
    const int poolSize = pool ? auralizers.size() : 0;
    const int n = juce::jmin (numIn, poolSize, inputBuffer.getNumChannels(), maxAuralizers);

    inputBuffer.clear (0, numSamples);
    for (int ch = 0; ch < n; ++ch)
        if (inputMuteParameters[(size_t) ch]->load() == 0.0f)
            inputBuffer.copyFrom (ch, 0, buffer, ch, start, numSamples);

    for (int c = 0; c < buffer.getNumChannels(); ++c)
        buffer.clear (c, start, numSamples);

    const bool busy = loading || resizeRequested;
    if (! busy)
        outputBuffer.setSize (outputBuffer.getNumChannels(), numSamples, false, false, true);
    outputBuffer.clear();

    if (busy || outputBuffer.getNumChannels() == 0 || outputBuffer.getNumSamples() != numSamples)
        return;

    const int outputs = juce::jmin (numOut, outputBuffer.getNumChannels());
    for (int ch = 0; ch < n; ++ch)
    {
        outputBuffer.copyFrom (0, 0, inputBuffer, ch, 0, numSamples);
        auralizers.getUnchecked (ch)->process (outputBuffer, singleThread);
        for (int c = 0; c < outputs; ++c)
            buffer.addFrom (c, start, outputBuffer, c, 0, numSamples);
    }
}

double AulixAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool AulixAudioProcessor::acceptsMidi() const { return false; }
bool AulixAudioProcessor::producesMidi() const { return false; }
bool AulixAudioProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* AulixAudioProcessor::createEditor()
{
    return new AulixAudioProcessorEditor (*this, parameters);
}

bool AulixAudioProcessor::hasEditor() const { return true; }

int AulixAudioProcessor::getNumPrograms() { return 1; }
int AulixAudioProcessor::getCurrentProgram() { return 0; }
void AulixAudioProcessor::setCurrentProgram (int) {}
const juce::String AulixAudioProcessor::getProgramName (int) { return {}; }
void AulixAudioProcessor::changeProgramName (int, const juce::String&) {}

//==============================================================================
bool AulixAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    using Set = juce::AudioChannelSet;

    const auto mainOutput = layouts.getMainOutputChannelSet();
    const bool outputAccepted = mainOutput == Set::ambisonic (3) || mainOutput == Set::ambisonic (2)
                                || mainOutput == Set::ambisonic (1) || mainOutput == Set::discreteChannels (16);
    if (! outputAccepted)
        return false;

    const auto mainInput = layouts.getMainInputChannelSet();
    return mainInput == Set::mono() || mainInput == Set::stereo() || mainInput == Set::quadraphonic()
           || mainInput == Set::hexagonal() || mainInput == Set::octagonal() || mainInput == Set::ambisonic (3)
           || mainInput == Set::ambisonic (2) || mainInput == Set::ambisonic (1)
           || mainInput == Set::discreteChannels (64);
}

//==============================================================================
void AulixAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // copyState writes every parameter's value into its child under the tree's lock.
    const auto state = parameters.copyState();
    if (const auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void AulixAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    startLoaderThread();
    if (data == nullptr || sizeInBytes < 9)
        return;

    const auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr)
        return;

    const auto tag = xml->getTagName();
    const bool legacy = tag.equalsIgnoreCase (legacyStateType.toString());

    // Compared with the current type, never with the type of a state restored before: a legacy
    // root is adopted under the current type, so later saves write "PARAMETERS_v1" and later
    // restores are not treated as legacy again.
    if (legacy || tag.equalsIgnoreCase (stateType.toString()))
    {
        juce::ValueTree restored (stateType);
        restored.copyPropertiesAndChildrenFrom (juce::ValueTree::fromXml (*xml), nullptr);
        keepCurrentValuesWhereUnusable (restored, parameters, getParameters());
        parameters.replaceState (restored);
    }

    if (legacy)
        parameters.getParameterAsValue ("normRirs") = true;

    const auto directory = getRoomDirectoryPath();
    if (directory != juce::File())
        loadRoom (directory);

    auto& state = parameters.state;
    const auto numInputs = clampIntProperty (state, numInputsProperty, 1, 1, maxAuralizers);
    clampIntProperty (state, numOutputsProperty, 1, 1, maxAuralizers);
    setNumberOfAuralizers (numInputs);
}

//==============================================================================
// Parameter effects.
//
// Threads: the listener runs on the audio thread (host automation), the message thread
// (controller, editor, restore) and the loader thread. It walks the pool only with a
// PoolReader; when the loader is adding or removing an entry the effect stays pending and
// is applied by the loader right after the change or by the next audio block. Tree writes
// (`numOutputs`) from other threads than the message thread are handed to it.

bool AulixAudioProcessor::tryEnterPool() const noexcept
{
    auto s = poolState.load();
    while ((s & 1) == 0)
        if (poolState.compare_exchange_weak (s, s + 2))
            return true;
    return false;
}

void AulixAudioProcessor::leavePool() const noexcept { poolState.fetch_sub (2); }

void AulixAudioProcessor::beginPoolChange() noexcept
{
    // Only the loader thread (or the constructor) changes the pool; readers never wait on it.
    poolState.fetch_or (1);
    while (poolState.load() != 1)
        std::this_thread::yield();
}

void AulixAudioProcessor::endPoolChange() noexcept
{
    poolState.fetch_and (~1);
    if (pendingEffects.load() != 0)
        applyEffects (pendingEffects.exchange (0));
}

AulixAudioProcessor::PoolWait::PoolWait (const AulixAudioProcessor& p) : processor (p)
{
    while (! processor.tryEnterPool())
        std::this_thread::yield();
}

AulixAudioProcessor::PoolWait::~PoolWait() { processor.leavePool(); }

void AulixAudioProcessor::applyToPool (juce::uint32 effects)
{
    // Pending first: a reader that then fails has left them for the loader's endPoolChange.
    pendingEffects.fetch_or (effects);
    const PoolReader pool (*this);
    if (pool)
        applyEffects (pendingEffects.exchange (0));
}

void AulixAudioProcessor::applyEffects (juce::uint32 effects)
{
    if (effects == 0)
        return;

    const auto summary = getRoomSummary();
    for (int i = 0; i < auralizers.size(); ++i)
    {
        auto& a = *auralizers.getUnchecked (i);
        if ((effects & positionEffect) != 0)
            applyPositionTo (a, i, summary);
        applySettingsTo (a, effects);
    }

    if ((effects & numOutputsParameterEffect) != 0 && firstIrChannels() >= 1)
        setOutputCount (outputsFromParameter (firstIrChannels()));
    if ((effects & outputCountEffect) != 0)
        setOutputCount (requestedOutputCount.load());
}

void AulixAudioProcessor::applyPositionTo (Auralizer& a, int index, const RoomSummary& summary)
{
    // The source locked: one moving receiver for every input; the receiver locked: each
    // input's source moves on its own point.
    int point = -1;
    if (summary.moveableType == sourceLocked)
        point = 0;
    else if (summary.moveableType == receiverLocked)
        point = index;

    if (! juce::isPositiveAndBelow (point, maxAuralizers))
        return;

    const auto p = getMoveablePosition (point);
    const auto current = a.getPosition();
    if (! (p.x == current.x && p.y == current.y && p.z == current.z))
        a.setPosition (p);
}

void AulixAudioProcessor::applySettingsTo (Auralizer& a, juce::uint32 effects)
{
    auto& selector = a.neighborSelector;

    if ((effects & gridModeEffect) != 0)
    {
        // Raises the flag even when unchanged.
        const auto c = (int) gridModeParameter->load();
        if (c == 0 || c == 1)
        {
            selector.useDelaunay = c == 0 ? 1 : 0;
            a.paramsChanged = true;
        }
    }

    if ((effects & interpModeEffect) != 0)
    {
        const auto c = (int) interpModeParameter->load();
        if (c == 0 || c == 1)
        {
            const int wanted = c == 0 ? 1 : 0;
            if (a.crossfadeConvolutions != wanted)
            {
                a.crossfadeConvolutions = wanted;
                a.paramsChanged = true;
            }
        }
    }

    if ((effects & crossfadeEffect) != 0)
        a.crossfadeTime = crossfadeParameter->load() / 1000.0f;

    // Compared in single precision: a value that went through float once never counts as new.
    const auto updateDouble = [&a] (std::atomic<double>& stored, float v)
    {
        if (! ((float) stored.load() == v))
        {
            stored = (double) v;
            a.paramsChanged = true;
        }
    };
    if ((effects & gainExponentEffect) != 0)
        updateDouble (selector.gainExponent, gainExponentParameter->load());
    if ((effects & knnRadiusEffect) != 0)
        updateDouble (selector.knnRadius, knnRadiusParameter->load());

    if ((effects & knnNumberEffect) != 0)
    {
        const auto n = (int) knnNumberParameter->load();
        if (selector.knnNumber != n)
        {
            selector.knnNumber = n;
            a.paramsChanged = true;
        }
    }
}

void AulixAudioProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    if (parameterID.contains (posXId) || parameterID.contains (posYId))
        applyToPool (positionEffect);
    else if (parameterID == "masterGain")
        masterGainTarget = juce::Decibels::decibelsToGain (newValue); // the audio thread ramps to it
    else if (parameterID == "crossfade")
        applyToPool (crossfadeEffect);
    else if (parameterID == "interpMode")
        applyToPool (interpModeEffect);
    else if (parameterID == "gridMode")
        applyToPool (gridModeEffect);
    else if (parameterID == "gainExponent")
        applyToPool (gainExponentEffect);
    else if (parameterID == "knnRadius")
        applyToPool (knnRadiusEffect);
    else if (parameterID == "knnNumber")
        applyToPool (knnNumberEffect);
    else if (parameterID == "normRirs")
        loadRequested = true;
    else if (parameterID == "scenarioSelect")
        checkAndUpdateScenario();
    else if (parameterID == "numOutputs")
        applyToPool (numOutputsParameterEffect);
}

Point3<double> AulixAudioProcessor::getMoveablePosition (int point) const
{
    point = juce::jlimit (0, maxAuralizers - 1, point);
    const auto summary = getRoomSummary();
    const auto x = (double) moveablePosXParameters[(size_t) point]->load();
    const auto y = (double) moveablePosYParameters[(size_t) point]->load();
    return { summary.width * x - summary.origin.x, summary.height * y - summary.origin.y, 0.0 - summary.origin.z };
}

int AulixAudioProcessor::firstIrChannels() const
{
    return auralizers.isEmpty() ? 0 : auralizers.getUnchecked (0)->getNumIrChannels();
}

int AulixAudioProcessor::getNumOutputsFromParameter()
{
    int channels = 0;
    {
        const PoolReader pool (*this);
        if (pool)
            channels = firstIrChannels();
    }
    return outputsFromParameter (channels);
}

int AulixAudioProcessor::outputsFromParameter (int channels) const
{
    // Halves round away from zero.
    const float scaled = numOutputsParameter->load() * (float) (channels - 1);
    return (int) std::lround (scaled) + 1;
}

void AulixAudioProcessor::setNumberOfOutputChannels (int numOutputs)
{
    requestedOutputCount = numOutputs;
    applyToPool (outputCountEffect);
}

void AulixAudioProcessor::setOutputCount (int numOutputs)
{
    const auto channels = firstIrChannels();
    if (channels < 1)
        return;

    const auto w = (float) (numOutputs - 1) / (float) (channels - 1);
    writeOutputCountToState (numOutputs, w < 1.0f ? w : 1.0f);

    for (auto* a : auralizers)
        if (a->requestedNumOutputs != numOutputs)
            a->requestedNumOutputs = numOutputs;
}

void AulixAudioProcessor::writeOutputCountToState (int numOutputs, float parameterValue)
{
    numOutputsInState = numOutputs;
    {
        const juce::SpinLock::ScopedLockType locked (pendingOutputLock);
        pendingOutputCount = numOutputs;
        pendingOutputParameter = parameterValue;
    }

    // The tree is the message thread's: other threads leave the write to it.
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager != nullptr && messageManager->isThisTheMessageThread())
        writePendingOutputCount();
    else
        outputCountWriter.triggerAsyncUpdate();
}

void AulixAudioProcessor::writePendingOutputCount()
{
    int count;
    float value;
    {
        const juce::SpinLock::ScopedLockType locked (pendingOutputLock);
        count = pendingOutputCount;
        value = pendingOutputParameter;
        pendingOutputCount = -1;
    }
    if (count < 0)
        return;

    parameters.state.setProperty (numOutputsProperty, count, nullptr);
    // Notifies the host and, when the value changes, this processor's listener.
    parameters.getParameterAsValue ("numOutputs") = value;
}

void AulixAudioProcessor::readStateMirrors()
{
    numInputsInState = (int) parameters.state.getProperty (numInputsProperty, 1);
    numOutputsInState = (int) parameters.state.getProperty (numOutputsProperty, 1);
}

//==============================================================================
// The pool and the loader thread "RoomLoader".

void AulixAudioProcessor::setNumberOfAuralizers (int numAuralizers)
{
    int poolSize;
    {
        const PoolWait pool (*this);
        poolSize = auralizers.size();
    }
    if (poolSize != numAuralizers)
    {
        // Stored uncapped (the pool rule caps it); counted before the flag so a pass running
        // now cannot clear it unseen.
        parameters.state.setProperty (numInputsProperty, numAuralizers, nullptr);
        resizeRequests.fetch_add (1);
        resizeRequested = true;
    }
}

void AulixAudioProcessor::resizeAuralizers (int numAuralizers)
{
    const auto summary = getRoomSummary();
    auto n = juce::jmin (numAuralizers, hostInputChannels.load(), maxAuralizers);
    if (summary.moveableType == sourceLocked)
        n = juce::jmin (n, summary.numFixed);
    n = juce::jmax (0, n);

    while (auralizers.size() > n)
    {
        beginPoolChange();
        std::unique_ptr<Auralizer> removed (auralizers.removeAndReturn (auralizers.size() - 1));
        endPoolChange();
        // Destroyed outside: its destructor stops its thread.
    }

    if (auralizers.size() >= n)
        return;

    auto s = getSpec();
    std::shared_ptr<const Room> currentRoom;
    if (summary.isLoaded())
        currentRoom = getRoom();
    const auto gain = computeRirGain (normRirsParameter->load() != 0.0f, rirPeak.load());

    while (auralizers.size() < n)
    {
        const int i = auralizers.size();
        auto* a = new Auralizer();
        beginPoolChange();
        auralizers.add (a);
        endPoolChange();

        a->prepare (s);
        applySettingsTo (*a, gridModeEffect | interpModeEffect | crossfadeEffect);
        if (a->requestedNumOutputs != numOutputsInState.load())
            a->requestedNumOutputs = numOutputsInState.load();
        applySettingsTo (*a, gainExponentEffect | knnRadiusEffect | knnNumberEffect);

        if (currentRoom != nullptr)
        {
            Room copy (*currentRoom);
            a->loadRoom (copy, i);
            a->rirGain = gain;
            applyPositionTo (*a, i, summary);
            a->reset();
        }
    }
}

float AulixAudioProcessor::computeRirGain (bool normalise, float peak) noexcept
{
    if (! normalise)
        return 1.0f;
    const auto level = juce::Decibels::gainToDecibels (peak);
    const auto divisor = juce::Decibels::decibelsToGain (level);
    // Silent or near-silent responses cannot be measured: they keep their level.
    if (! (divisor > 0.0f) || ! std::isfinite (divisor))
        return 1.0f;
    return juce::Decibels::decibelsToGain (-10.0f) / divisor;
}

float AulixAudioProcessor::measureRirPeak (const std::vector<juce::File>& files)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    juce::AudioBuffer<float> work;
    float peak = 0.0f;

    for (const auto& file : files)
    {
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        // An unreadable file does not stop the measurement: it is skipped.
        if (reader == nullptr || reader->numChannels <= 0 || reader->lengthInSamples <= 0
            || reader->lengthInSamples > std::numeric_limits<int>::max())
            continue;

        const auto length = (int) reader->lengthInSamples;
        work.setSize ((int) reader->numChannels, length, false, false, false);
        work.clear();
        if (! reader->read (&work, 0, length, 0, true, true))
            continue;
        const auto filePeak = work.getMagnitude (0, length);
        if (std::isfinite (filePeak))
            peak = juce::jmax (peak, filePeak);
    }
    return peak;
}

void AulixAudioProcessor::setGainOfEveryAuralizer (float gain, const juce::dsp::ProcessSpec& s)
{
    for (auto* a : auralizers)
    {
        auto copy = s;
        a->rirGain = gain;
        a->prepare (copy);
        a->reset();
    }
}

void AulixAudioProcessor::run()
{
    // One persistent thread: it sleeps until the audio callback (or an offline reset) wakes
    // it, then runs passes until no request is left.
    while (! threadShouldExit())
    {
        wait (-1);
        while (! threadShouldExit())
        {
            passRunning = true;
            runLoaderPass();
            passRunning = false;
            if (! loadRequested && resizeRequests.load() == 0)
                break;
        }
    }
}

void AulixAudioProcessor::runLoaderPass()
{
    loadRequestedScenario();

    // Requests are taken now: one made during the pass starts the next pass.
    const bool load = loadRequested.exchange (false);
    const bool resize = resizeRequests.exchange (0) > 0 || resizeRequested;
    const int numIn = numInputsInState.load();
    const int numOut = numOutputsInState.load();

    if (resize || load)
    {
        resizeAuralizers (numIn);
        resizeRequested = false;
        if (resizeRequests.load() > 0)
            resizeRequested = true;
    }

    if (! load)
    {
        // A kick that raced the end of the previous pass may have set `loading` again.
        loading = loadRequested.load();
        return;
    }

    loading = true;
    const bool roomIsNew = newRoomLoaded.exchange (false);
    const auto currentRoom = getRoom(); // stays whole even if a load swaps in another now
    const auto summary = getRoomSummary();
    auto s = getSpec();
    const int previousChannels = firstIrChannels();

    for (int i = 0; i < auralizers.size() && ! threadShouldExit(); ++i)
    {
        auto* a = auralizers.getUnchecked (i);
        Room copy (*currentRoom);
        a->loadRoom (copy, i);
        if (summary.moveableType == sourceLocked)
            a->setPosition (getMoveablePosition (0));
        else if (summary.moveableType == receiverLocked)
            a->setPosition (getMoveablePosition (i));
        a->prepare (s);
    }

    const int newChannels = firstIrChannels();
    int count;
    if (newChannels >= numOut && previousChannels != 0 && ! roomIsNew)
    {
        count = numOut;
        const auto w = (float) (numOut - 1) / (float) (newChannels - 1);
        writeOutputCountToState (count, w < 1.0f ? w : 1.0f);
    }
    else
    {
        count = newChannels;
        writeOutputCountToState (count, 1.0f);
    }

    for (auto* a : auralizers)
    {
        if (a->requestedNumOutputs != count)
            a->requestedNumOutputs = count;
        a->prepare (s);
    }

    const bool normalise = normRirsParameter->load() != 0.0f;
    if (normalise)
        rirPeak = measureRirPeak (currentRoom->rirFiles);

    setGainOfEveryAuralizer (computeRirGain (normalise, rirPeak.load()), s);

    // A load asked for meanwhile keeps the callback silent until its own pass.
    loading = loadRequested.load();
}

//==============================================================================
// Room directories and scenarios.
//
// Threads: loads run on the message thread (editor, restore, prepareToPlay) or on the
// loader thread (scenario switches), one at a time under loadLock. Each builds the new room
// from one parse of config.xml outside every lock and swaps it in under roomLock, so readers
// see the old room or the new one, never a mix. The audio thread takes no lock it could wait
// on: it tries roomLock to compare the scenario selection and copies the summary under a spin
// lock held only for that copy. State properties are written on the message thread.

namespace
{
const juce::String refusedWhilePreparing ("The auralizer is scanning due to a previous load request. Please wait "
                                          "until it is finished and try again.\nThe room was not loaded.");
}

bool AulixAudioProcessor::checkRoomDirectory (juce::File directory)
{
    return readCheckedRoomDirectory (directory) != nullptr;
}

std::pair<bool, juce::String> AulixAudioProcessor::xmlElementContainsAllAttributes (juce::XmlElement* element,
                                                                                    const juce::StringArray& names)
{
    return RoomConfigReader::containsAllAttributes (element, names);
}

std::pair<bool, juce::String> AulixAudioProcessor::xmlElementContainsAllChildren (juce::XmlElement* element,
                                                                                  const juce::StringArray& names)
{
    return RoomConfigReader::containsAllChildren (element, names);
}

std::unique_ptr<juce::XmlElement> AulixAudioProcessor::readCheckedRoomDirectory (const juce::File& directory)
{
    // A directory that is not there leaves an earlier message in place.
    if (directory.getFullPathName().isEmpty() || ! directory.exists())
        return nullptr;

    juce::String message;
    auto document = RoomConfigReader::readRoomDirectory (directory, message);
    setStatusMessage (message);
    return document;
}

bool AulixAudioProcessor::loadRoom (juce::File directory)
{
    const juce::ScopedLock serialised (loadLock);

    if (isAnyAuralizerPreparingNodes())
    {
        setStatusMessage (refusedWhilePreparing);
        return false;
    }

    const auto document = readCheckedRoomDirectory (directory);

    if (document == nullptr)
        return false;

    auto newRoom = std::make_shared<Room>();
    newRoom->origin = { 0.0, 0.0, 0.0 };
    RoomConfigReader::readRoomElement (*document, *newRoom);
    auto names = RoomConfigReader::readScenarioNames (*document);
    const auto name = selectedScenarioName (names);
    juce::String message;

    if (! RoomConfigReader::readScenario (*document, directory, name, *newRoom, message, true))
    {
        setStatusMessage (message);
        return false;
    }

    std::shared_ptr<const Room> adopted (std::move (newRoom));
    {
        const juce::ScopedLock locked (roomLock);
        adoptRoom (adopted);
        scenarioNames.swapWith (names);
        loadedRoomDirectory = directory;
        handledScenario = name;
        statusMessage.clear();
        directoryPathPending = scenarioPending = true;
    }

    newRoomLoaded = true;
    loadRequested = true;
    publishRoomState();
    return true; // the previous room and names are released here, outside the lock
}

void AulixAudioProcessor::loadScenario (juce::File directory, juce::String scenarioName)
{
    const juce::ScopedLock serialised (loadLock);
    auto newRoom = std::make_shared<Room> (*getRoom()); // the room's size and origin stay
    juce::String message;
    bool loaded = false;

    if (auto document = RoomConfigReader::parseConfig (directory, message))
        loaded = RoomConfigReader::readScenario (*document, directory, scenarioName, *newRoom, message);

    std::shared_ptr<const Room> adopted (std::move (newRoom));
    {
        const juce::ScopedLock locked (roomLock);

        // Marked as handled even when it failed, so the selection is not retried on every block.
        handledScenario = scenarioName;
        scenarioPending = true;

        if (loaded)
            adoptRoom (adopted);
        else
            statusMessage = message;
    }

    if (loaded)
        loadRequested = true;

    publishRoomState();
}

void AulixAudioProcessor::checkAndUpdateScenario()
{
    if (loading)
        return;

    const juce::ScopedTryLock locked (roomLock);

    // Busy with a load or a reader: the next block looks again.
    if (! locked.isLocked() || scenarioNames.isEmpty())
        return;

    const auto index = RoomConfigReader::scenarioIndex (scenarioSelectParameter->load(), scenarioNames.size());
    const bool changed = juce::isPositiveAndBelow (index, scenarioNames.size())
                             ? scenarioNames.getReference (index) != handledScenario
                             : handledScenario.isNotEmpty();

    if (changed)
    {
        scenarioChangeRequested = true;
        loadRequested = true;
    }
}

bool AulixAudioProcessor::loadRequestedScenario()
{
    if (! scenarioChangeRequested.exchange (false))
        return false;

    const juce::ScopedLock serialised (loadLock);
    juce::File directory;
    juce::String name;
    {
        // Decided afresh: a room loaded since the request brings its own names and selection.
        const juce::ScopedLock locked (roomLock);

        if (scenarioNames.isEmpty())
            return false;

        name = selectedScenarioName (scenarioNames);

        if (name == handledScenario)
            return false;

        directory = loadedRoomDirectory;
    }

    loadScenario (directory, name);
    return true;
}

juce::String AulixAudioProcessor::selectedScenarioName (const juce::StringArray& names) const
{
    const auto index = RoomConfigReader::scenarioIndex (scenarioSelectParameter->load(), names.size());
    return juce::isPositiveAndBelow (index, names.size()) ? names[index] : juce::String();
}

juce::File AulixAudioProcessor::getRoomDirectoryPath() const
{
    juce::String path;
    {
        const juce::ScopedLock locked (roomLock);
        path = directoryPathPending ? loadedRoomDirectory.getFullPathName()
                                    : parameters.state.getProperty (roomDirectoryPathProperty).toString();
    }

    if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
        return {};
    return juce::File (path);
}

juce::String AulixAudioProcessor::getRoomScenario() const
{
    const juce::ScopedLock locked (roomLock);
    return scenarioPending ? handledScenario : parameters.state.getProperty (roomScenarioProperty).toString();
}

std::shared_ptr<const Room> AulixAudioProcessor::getRoom() const
{
    const juce::ScopedLock locked (roomLock);
    return room;
}

juce::StringArray AulixAudioProcessor::getScenarioNames() const
{
    const juce::ScopedLock locked (roomLock);
    return scenarioNames;
}

juce::String AulixAudioProcessor::getStatusMessage() const
{
    const juce::ScopedLock locked (roomLock);
    return statusMessage;
}

AulixAudioProcessor::RoomSummary AulixAudioProcessor::getRoomSummary() const noexcept
{
    const juce::SpinLock::ScopedLockType locked (summaryLock);
    return roomSummary;
}

void AulixAudioProcessor::setStatusMessage (const juce::String& message)
{
    const juce::ScopedLock locked (roomLock);
    statusMessage = message;
}

void AulixAudioProcessor::adoptRoom (std::shared_ptr<const Room>& newRoom)
{
    std::swap (room, newRoom);

    RoomSummary summary;
    summary.width = room->width;
    summary.height = room->height;
    summary.origin = room->origin;
    summary.moveableType = room->moveableType;
    summary.numFixed = room->numFixed;
    summary.hasRirFiles = ! room->rirFiles.empty();

    const juce::SpinLock::ScopedLockType locked (summaryLock);
    roomSummary = summary;
}

void AulixAudioProcessor::publishRoomState()
{
    // The state tree is the message thread's: other threads leave the write to it.
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();

    if (messageManager == nullptr || messageManager->isThisTheMessageThread())
        writeRoomStateProperties();
    else
        roomStateWriter.triggerAsyncUpdate();
}

void AulixAudioProcessor::writeRoomStateProperties()
{
    juce::String path, scenario;
    bool writePath, writeScenario;
    {
        const juce::ScopedLock locked (roomLock);
        writePath = directoryPathPending;
        writeScenario = scenarioPending;
        path = loadedRoomDirectory.getFullPathName();
        scenario = handledScenario;
    }

    if (writePath)
        parameters.state.setProperty (roomDirectoryPathProperty, path, nullptr);
    if (writeScenario)
        parameters.state.setProperty (roomScenarioProperty, scenario, nullptr);

    // The getters answer from the members until the state holds the same values; a load
    // that came in meanwhile keeps its value pending for the next write.
    const juce::ScopedLock locked (roomLock);
    if (writePath && loadedRoomDirectory.getFullPathName() == path)
        directoryPathPending = false;
    if (writeScenario && handledScenario == scenario)
        scenarioPending = false;
}

bool AulixAudioProcessor::isAnyAuralizerPreparingNodes() const
{
    const PoolWait pool (*this);
    for (auto* a : auralizers)
        if (a->preparingNodes)
            return true;
    return false;
}

juce::File AulixAudioProcessor::getDefaultRoomDirectory (const juce::File& applicationFile)
{
    // On Linux the module is Aulix.vst3/Contents/x86_64-linux/Aulix.so.
    for (auto f = applicationFile; f != f.getParentDirectory(); f = f.getParentDirectory())
        if (f.getFileExtension().equalsIgnoreCase (".vst3") && f.isDirectory())
            return f.getSiblingFile ("default_config");
    return applicationFile.getSiblingFile ("default_config");
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new AulixAudioProcessor();
}
