#include "processor/AulixAudioProcessor.h"

#include "editor/AulixAudioProcessorEditor.h"
#include "editor/XErrorFilter.h"
#include "engine/ResponseFileReader.h"
#include "processor/ArdourRevision.h"
#include "processor/BoundedXmlParser.h"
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

const juce::String notEnoughMemoryMessage ("Not enough memory to load the room.\nThe room was not loaded.");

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

// The stored form of copyXmlToBinary ("VC2!", the text length, the text), read as
// getXmlFromBinary does, but parsed so that a hostile text cannot exhaust the stack.
std::unique_ptr<juce::XmlElement> readStoredXml (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != 0x21324356)
        return nullptr;

    const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    if (length <= 0)
        return nullptr;

    juce::String error;
    return BoundedXmlParser::parse (juce::String::fromUTF8 (static_cast<const char*> (data) + 8,
                                                            juce::jmin (sizeInBytes - 8, length)),
                                    error);
}

// Non-finite samples become silence; the rest is limited to +-limit.
void keepFinite (float* samples, int numSamples, float limit) noexcept
{
    for (int i = 0; i < numSamples; ++i)
        if (! (std::abs (samples[i]) <= limit))
            samples[i] = std::isfinite (samples[i]) ? std::copysign (limit, samples[i]) : 0.0f;
}

// Far above any audio signal (+100 dBFS), low enough that a convolution stays finite.
constexpr float maxInputMagnitude = 1.0e5f;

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
    BusesProperties buses;
    for (int i = 0; i < 4; ++i)
        buses = buses.withInput ("Input", declaredBusLayout(), true);
    for (int i = 0; i < 4; ++i)
        buses = buses.withOutput ("Output", declaredBusLayout(), true);
    return buses;
}

juce::AudioChannelSet AulixAudioProcessor::declaredBusLayout()
{
    // Each direction's four buses default to third-order ambisonics.
    return juce::AudioChannelSet::ambisonic (3);
}

AulixAudioProcessor::AulixAudioProcessor()
    : AudioProcessor (makeBusesProperties()),
      juce::Thread ("RoomLoader"),
      parameters (*this, nullptr, stateType, createParameterLayout())
{
    // JUCE has opened the plug-in's X connection by now: an error on it must never end the host.
    XErrorFilter::coverPluginDisplay();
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

    for (auto* p : getParameters())
    {
        auto* ranged = static_cast<juce::RangedAudioParameter*> (p);
        const auto& id = ranged->getParameterID();
        const bool listened = ! (id.startsWith (inputMuteId) || id == "useSingleThread");
        parameterMirrors.push_back ({ ranged, parameters.getRawParameterValue (id), listened });
    }

    // Given in single precision on purpose: the ramp is 440 samples at 44.1 kHz, not 441.
    masterGainProcessor.setRampDurationSeconds ((double) 0.01f);

    {
        const juce::ScopedLock locked (stateLock);
        auto& state = parameters.state;
        state.setProperty (roomDirectoryPathProperty, juce::String(), nullptr);
        state.setProperty (roomScenarioProperty, juce::String(), nullptr);
        state.setProperty (numInputsProperty, 1, nullptr);
        state.setProperty (numOutputsProperty, 1, nullptr);
        state.setProperty (hideControlsProperty, false, nullptr);

        state.addListener (&stateMirror);
        stateMirror.read (state);
    }
    hostInputChannels = getTotalNumInputChannels();

    busesKeepDeclaredChannelCounts = aulixHostIsArdourBefore74();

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
    // A flush running on the message thread ends before anything it writes goes.
    treeFlusher.detach();
    stateHandOver.close();
    // Never killed: a thread killed in the middle of a pass would leave the pool to be freed
    // under it. Each step of the pass looks at the exit flag, so the wait is short.
    signalThreadShouldExit(); // also wakes the thread (loaderWakeUp)
    waitForThreadToExit (-1);
}

void AulixAudioProcessor::StateMirror::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    if (property == numInputsProperty || property == numOutputsProperty)
        read (tree);
}

void AulixAudioProcessor::StateMirror::read (const juce::ValueTree& tree)
{
    numInputs = (int) tree.getProperty (numInputsProperty, 1);
    numOutputs = (int) tree.getProperty (numOutputsProperty, 1);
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
    const auto roomBefore = getRoom();

    try
    {
        loadStoredRoom (true);

        const auto blockSize = juce::jmax (0, maximumExpectedSamplesPerBlock);
        {
            const juce::SpinLock::ScopedLockType locked (specLock);
            spec = { sampleRate, (juce::uint32) blockSize, (juce::uint32) getTotalNumOutputChannels() };
        }
        // A pass running now prepares with the process spec it took: it prepares again after it.
        specGeneration.fetch_add (1);
        hostInputChannels = getTotalNumInputChannels();
        if (sampleRate > 0.0)
            masterGainProcessor.prepare (getSpec());
        inputBuffer.setSize (getTotalNumInputChannels(), blockSize);
        outputBuffer.setSize (getTotalNumOutputChannels(), blockSize);
        preparedBlockSize = blockSize;
        outputFadeIn.prepare (sampleRate);

        {
            auto s = getSpec();
            const AuralizerPool::WaitingReader pool (auralizers);
            for (auto* a : pool)
                a->prepare (s);
            if (recoverIfPreparationFailed (pool, roomBefore))
                return;
        }
        reset();
    }
    catch (...)
    {
        // The callback stays silent with no buffer to work in.
        inputBuffer = {};
        outputBuffer = {};
        preparedBlockSize = 0;
        recoverFromFailedLoad (describeCurrentException(), roomBefore);
    }
}

void AulixAudioProcessor::loadStoredRoom (bool fallBackToDefault)
{
    // The room stored now is the one to play: a load deferred for an earlier state is dropped.
    {
        const juce::ScopedLock serialised (roomStore.getLoadLock());
        deferredRoomPending = false;
    }

    const auto pending = stateHandOver.pendingRoomDirectory();
    const juce::String stored = pending ? *pending : getStateProperty (roomDirectoryPathProperty, {}).toString();

    if (stored.isEmpty())
    {
        if (! fallBackToDefault)
            return;
        const auto fallback = getDefaultRoomDirectory (juce::File::getSpecialLocation (juce::File::currentApplicationFile));
        if (fallback != juce::File() && fallback.isDirectory())
            loadRoomOrDefer (fallback);
        return;
    }

    // A stored path is never replaced by the default room: one that cannot be loaded stays
    // stored (and says why), so a later session with the folder back in place loads it.
    if (! juce::File::isAbsolutePath (stored))
    {
        setLoadStatus ("The stored room directory " + stored + " is not an absolute path.\nThe room was not loaded.", true);
        return;
    }

    const juce::File directory (stored);
    if (directory.isDirectory())
        loadRoomOrDefer (directory);
    else
        setLoadStatus ("The stored room directory " + stored + " does not exist.\nThe room was not loaded.", true);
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

    try
    {
        const auto summary = getRoomSummary();
        const AuralizerPool::WaitingReader pool (auralizers);
        // In real time a host may call this on its processing thread, which expects it light:
        // the selection, file reads and responses are left to each auralizer's thread. An
        // offline render starts only once everything is in place, as its loader wait does.
        const bool offline = isNonRealtime();
        for (int i = 0; i < pool.size(); ++i)
        {
            applyPositionTo (*pool[i], i, summary);
            if (offline)
                pool[i]->reset();
            else
                pool[i]->requestReset();
        }
    }
    catch (...)
    {
        recoverFromFailedLoad (describeCurrentException(), getRoom());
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
    // A scenario switch is tried first and silences nothing unless it loads.
    if (resizeRequested || scenarioChangeRequested || deferredRoomPending)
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
        if (! passRunning && ! hasLoaderWork() && ! resizeRequested && ! loading)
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
    followHostParameterValues();

    // The host's buffer may hold fewer channels than the buses say: only what is there is used.
    const int numIn = juce::jmin (getTotalNumInputChannels(), buffer.getNumChannels());
    const int numOut = juce::jmin (getTotalNumOutputChannels(), buffer.getNumChannels());
    const int numSamples = buffer.getNumSamples();

    checkAndUpdateScenario();
    if (auralizers.hasPendingEffects())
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

    // The work buffer's sample count follows each piece; its capacity stays the prepared size.
    const auto capacity = juce::jmin (inputBuffer.getNumSamples(), preparedBlockSize);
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

    const AuralizerPool::Reader pool (auralizers);
    const int poolSize = pool.size();
    const int n = juce::jmin (numIn, poolSize, inputBuffer.getNumChannels(), maxAuralizers);

    inputBuffer.clear (0, numSamples);
    for (int ch = 0; ch < n; ++ch)
        if (inputMuteParameters[(size_t) ch]->load() == 0.0f)
        {
            inputBuffer.copyFrom (ch, 0, buffer, ch, start, numSamples);
            keepFinite (inputBuffer.getWritePointer (ch), numSamples, maxInputMagnitude);
        }

    for (int c = 0; c < buffer.getNumChannels(); ++c)
        buffer.clear (c, start, numSamples);

    const bool busy = loading || resizeRequested;
    if (! busy)
        outputBuffer.setSize (outputBuffer.getNumChannels(), numSamples, false, false, true);
    outputBuffer.clear();

    if (busy)
        outputFadeIn.outputHeldSilent (crossfadeParameter->load() / 1000.0f);
    if (busy || outputBuffer.getNumChannels() == 0 || outputBuffer.getNumSamples() != numSamples)
        return;

    const int outputs = juce::jmin (numOut, outputBuffer.getNumChannels());
    for (int ch = 0; ch < n; ++ch)
    {
        outputBuffer.copyFrom (0, 0, inputBuffer, ch, 0, numSamples);
        pool[ch]->process (outputBuffer, singleThread);
        for (int c = 0; c < outputs; ++c)
            buffer.addFrom (c, start, outputBuffer, c, 0, numSamples);
    }

    // A response or an input far out of range may overflow the convolution: never passed on.
    for (int c = 0; c < outputs; ++c)
        keepFinite (buffer.getWritePointer (c, start), numSamples, std::numeric_limits<float>::max());
    bool inputSilent = true;
    for (int ch = 0; ch < n && inputSilent && outputFadeIn.isWaiting(); ++ch)
        inputSilent = inputBuffer.getMagnitude (ch, 0, numSamples) == 0.0f;
    outputFadeIn.process (buffer, outputs, start, numSamples, inputSilent);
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

    // Mono and stereo take the auralization's first one or two channels: the tracks most
    // hosts offer by default then play.
    const auto mainOutput = layouts.getMainOutputChannelSet();
    const bool outputAccepted = mainOutput == Set::ambisonic (3) || mainOutput == Set::ambisonic (2)
                                || mainOutput == Set::ambisonic (1) || mainOutput == Set::discreteChannels (16)
                                || mainOutput == Set::mono() || mainOutput == Set::stereo();
    if (! outputAccepted)
        return false;

    const auto mainInput = layouts.getMainInputChannelSet();
    const bool inputAccepted = mainInput == Set::mono() || mainInput == Set::stereo() || mainInput == Set::quadraphonic()
                               || mainInput == Set::hexagonal() || mainInput == Set::octagonal()
                               || mainInput == Set::ambisonic (3) || mainInput == Set::ambisonic (2)
                               || mainInput == Set::ambisonic (1) || mainInput == Set::discreteChannels (64);
    if (! inputAccepted)
        return false;

    // A host that hands every bus over with the channel count of its load, whatever it
    // negotiated later, would meet buffers that JUCE's VST3 client refuses (it then plays
    // silence): there no bus may change its channel count, only be switched off. Such a host
    // maps a track's channels onto the buses' first pins.
    if (busesKeepDeclaredChannelCounts)
        for (const auto* buses : { &layouts.inputBuses, &layouts.outputBuses })
            for (int i = 0; i < buses->size(); ++i)
            {
                const auto& set = buses->getReference (i);
                const bool mainBus = i == 0;
                if (set.size() != declaredBusLayout().size() && (mainBus || ! set.isDisabled()))
                    return false;
            }

    return true;
}

//==============================================================================
void AulixAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // copyState writes every parameter's value into its child under the tree's lock; values
    // still on their way to the tree are merged into the copy.
    juce::ValueTree state;
    {
        const juce::ScopedLock locked (stateLock);
        state = parameters.copyState();
        storeParameterValuesInto (state);
        stateHandOver.mergeInto (state);
    }
    if (const auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void AulixAudioProcessor::storeParameterValuesInto (juce::ValueTree& copy) const
{
    // What the host set is the parameter's own value. The tree holds what the raw value said
    // at its last flush, and the audio thread repairs a stale raw value without the tree
    // hearing of it (followHostParameterValues): the tree may still hold the stale value.
    for (auto child : copy)
    {
        if (! child.hasType (paramChildType))
            continue;
        auto* parameter = parameters.getParameter (child.getProperty (paramIdProperty).toString());
        if (parameter == nullptr)
            continue;
        const auto value = parameter->convertFrom0to1 (parameter->getValue());
        if (std::isfinite (value) && (float) child.getProperty (paramValueProperty) != value)
            child.setProperty (paramValueProperty, value, nullptr);
    }
}

void AulixAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    startLoaderThread();
    const auto roomBefore = getRoom();
    try
    {
        restoreState (data, sizeInBytes);
    }
    catch (...)
    {
        recoverFromFailedLoad (describeCurrentException(), roomBefore);
    }
}

void AulixAudioProcessor::restoreState (const void* data, int sizeInBytes)
{
    // The tree's one lock: the message thread's hand-over and every other writer wait for it.
    const juce::ScopedLock locked (stateLock);
    if (data == nullptr || sizeInBytes < 9)
        return;

    const auto xml = readStoredXml (data, sizeInBytes);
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
        stateHandOver.discardPending();
        stateMirror.read (parameters.state);
    }

    if (legacy)
        parameters.getParameterAsValue ("normRirs") = true;

    loadStoredRoom (false);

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

void AulixAudioProcessor::applyToPool (juce::uint32 effects)
{
    // Pending first: a reader that then fails has left them for the loader, which applies
    // them right after its pool change.
    auralizers.addPendingEffects (effects);
    const AuralizerPool::Reader pool (auralizers);
    if (pool)
        applyEffects (pool, auralizers.takePendingEffects());
}

void AulixAudioProcessor::applyPendingEffects()
{
    if (! auralizers.hasPendingEffects())
        return;
    const AuralizerPool::WaitingReader pool (auralizers);
    applyEffects (pool, auralizers.takePendingEffects());
}

void AulixAudioProcessor::applyEffects (const AuralizerPool::Reader& pool, juce::uint32 effects)
{
    if (effects == 0)
        return;

    const auto summary = getRoomSummary();
    for (int i = 0; i < pool.size(); ++i)
    {
        auto& a = *pool[i];
        if ((effects & positionEffect) != 0)
            applyPositionTo (a, i, summary);
        applySettingsTo (a, effects);
    }

    if ((effects & numOutputsParameterEffect) != 0 && firstIrChannels (pool) >= 1)
        setOutputCount (pool, outputsFromParameter (firstIrChannels (pool)));
    if ((effects & outputCountEffect) != 0)
        setOutputCount (pool, requestedOutputCount.load());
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

void AulixAudioProcessor::followHostParameterValues()
{
    // JUCE's VST3 client sets a parameter from the host's automation on the audio thread and
    // from the host's controller on another; the tree's listener of each reads the value
    // after the other thread set it and stores what it read, so the raw value can end up
    // holding the value the host left (e.g. a mute at 1 while the host holds 0), and the
    // client then drops the host's next write of the same value. The parameter's own value
    // is the host's: the raw value follows it, with its effect. No allocation.
    for (auto& m : parameterMirrors)
    {
        const auto value = m.parameter->convertFrom0to1 (m.parameter->getValue());
        if (m.raw->load() == value || value != value)
            continue;
        m.raw->store (value);
        if (m.listened)
            parameterChanged (m.parameter->paramID, value);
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

int AulixAudioProcessor::firstIrChannels (const AuralizerPool::Reader& pool)
{
    return pool.size() == 0 ? 0 : pool[0]->getNumIrChannels();
}

int AulixAudioProcessor::getNumOutputsFromParameter()
{
    const AuralizerPool::Reader pool (auralizers);
    return outputsFromParameter (firstIrChannels (pool));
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

void AulixAudioProcessor::setOutputCount (const AuralizerPool::Reader& pool, int numOutputs)
{
    const auto channels = firstIrChannels (pool);
    if (channels < 1)
        return;

    const auto w = (float) (numOutputs - 1) / (float) (channels - 1);
    writeOutputCountToState (numOutputs, w < 1.0f ? w : 1.0f);

    for (auto* a : pool)
        if (a->requestedNumOutputs != numOutputs)
            a->requestedNumOutputs = numOutputs;
}

void AulixAudioProcessor::writeOutputCountToState (int numOutputs, float parameterValue)
{
    // The mirror at once, the tree on the message thread: posted from the loader and the
    // message thread, left for the flusher's next tick by the audio thread (host automation of
    // `numOutputs`) and any other host thread.
    stateMirror.numOutputs = numOutputs;
    stateHandOver.postOutputCount (numOutputs, parameterValue, mayPostFromThisThread());
}

//==============================================================================
// The pool and the loader thread "RoomLoader".

void AulixAudioProcessor::setNumberOfAuralizers (int numAuralizers)
{
    // Compared with the last request, not with the pool, which follows only at the next
    // pass: 2 -> 4 -> 2 before it must end at 2.
    if (requestedInputCount.exchange (numAuralizers) != numAuralizers)
    {
        // Stored uncapped (the pool rule caps it); counted before the flag so a pass running
        // now cannot clear it unseen.
        {
            const juce::ScopedLock locked (stateLock);
            parameters.state.setProperty (numInputsProperty, numAuralizers, nullptr);
        }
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

    // Only this thread changes the pool, so its size cannot change under it.
    const auto poolSize = [this] { return AuralizerPool::WaitingReader (auralizers).size(); };

    while (poolSize() > n)
    {
        auralizers.removeLast(); // destroyed outside the closed window: it stops its thread
        applyPendingEffects();
    }

    if (poolSize() >= n)
        return;

    auto s = getSpec();
    std::shared_ptr<const Room> currentRoom;
    if (summary.isLoaded())
        currentRoom = getRoom();
    const auto gain = computeRirGain (normRirsParameter->load() != 0.0f, rirPeak.load());

    for (int i = poolSize(); i < n; ++i)
    {
        auto owned = std::make_unique<Auralizer>();
        auto* a = owned.get();
        auralizers.append (std::move (owned));
        applyPendingEffects();

        a->prepare (s);
        applySettingsTo (*a, gridModeEffect | interpModeEffect | crossfadeEffect);
        if (a->requestedNumOutputs != stateMirror.numOutputs.load())
            a->requestedNumOutputs = stateMirror.numOutputs.load();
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

float AulixAudioProcessor::measureRirPeak (const std::vector<juce::File>& files, const std::function<bool()>& shouldStop)
{
    ResponseFileReader responses;
    float peak = 0.0f;

    for (const auto& file : files)
    {
        if (shouldStop != nullptr && shouldStop())
            break;
        // An unreadable file does not stop the measurement: it is skipped. The length is what
        // the file can deliver, never a header's larger claim; it is read piecewise.
        auto opened = responses.open (file);
        if (opened.reader == nullptr || opened.length <= 0)
            continue;

        auto& reader = *opened.reader;
        std::vector<juce::Range<float>> levels (reader.numChannels);
        constexpr int piece = 1 << 16;
        for (int start = 0; start < opened.length; start += piece)
        {
            reader.readMaxLevels (start, juce::jmin (piece, opened.length - start), levels.data(), (int) reader.numChannels);
            for (const auto& range : levels)
            {
                const auto filePeak = juce::jmax (std::abs (range.getStart()), std::abs (range.getEnd()));
                if (std::isfinite (filePeak))
                    peak = juce::jmax (peak, filePeak);
            }
        }
    }
    return peak;
}

void AulixAudioProcessor::setGainOfEveryAuralizer (const AuralizerPool::Reader& pool, float gain,
                                                   const juce::dsp::ProcessSpec& s)
{
    for (auto* a : pool)
    {
        if (threadShouldExit())
            return;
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
        loaderWakeUp.wait (-1);
        while (! threadShouldExit())
        {
            passRunning = true;
            try
            {
                runLoaderPass();
            }
            catch (...)
            {
                // Nothing of a failed pass may end this thread or leave its flags set. The pass
                // took the requests it served at its start: one made meanwhile stays for the
                // next pass.
                if (roomOfPass != nullptr)
                    recoverFromFailedLoad (describeCurrentException(), roomOfPass);
                else
                    setLoadStatus (describeCurrentException(), true);
            }
            roomOfPass = nullptr;
            // A load asked for meanwhile keeps the callback silent until its own pass.
            loading = loadRequested.load();
            passRunning = false;
            if (! hasLoaderWork())
                break;
        }
    }
}

bool AulixAudioProcessor::hasLoaderWork() const noexcept
{
    return loadRequested || resizeRequests.load() > 0 || scenarioChangeRequested || deferredRoomPending;
}

void AulixAudioProcessor::runLoaderPass()
{
    const auto generation = specGeneration.load();
    runDeferredRoomLoad();
    loadRequestedScenario();

    // Requests are taken now: one made during the pass starts the next pass.
    const bool load = loadRequested.exchange (false);
    const bool resize = resizeRequests.exchange (0) > 0 || resizeRequested;
    const int numIn = stateMirror.numInputs.load();
    const int numOut = stateMirror.numOutputs.load();

    if (resize || load)
    {
        resizeAuralizers (numIn);
        resizeRequested = false;
        if (resizeRequests.load() > 0)
            resizeRequested = true;
    }

    if (load)
        loadIntoAuralizers (numOut);

    if (resize || load)
        prepareAgainForNewSpec (generation);
}

void AulixAudioProcessor::loadIntoAuralizers (int numOut)
{
    loading = true;
    const bool roomIsNew = newRoomLoaded.exchange (false);
    const auto currentRoom = getRoom(); // stays whole even if a load swaps in another now
    roomOfPass = currentRoom;
    const auto summary = getRoomSummary();
    auto s = getSpec();
    const AuralizerPool::WaitingReader pool (auralizers); // nobody else changes it
    const int previousChannels = firstIrChannels (pool);

    // The destructor waits for this thread: every step looks at the exit flag.
    for (int i = 0; i < pool.size(); ++i)
    {
        if (threadShouldExit())
            return;
        auto* a = pool[i];
        Room copy (*currentRoom);
        a->loadRoom (copy, i);
        if (summary.moveableType == sourceLocked)
            a->setPosition (getMoveablePosition (0));
        else if (summary.moveableType == receiverLocked)
            a->setPosition (getMoveablePosition (i));
        a->prepare (s);
    }
    if (recoverIfPreparationFailed (pool, currentRoom))
        return;
    if (loadPassHookForTesting != nullptr)
        loadPassHookForTesting();

    const int newChannels = firstIrChannels (pool);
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

    for (auto* a : pool)
    {
        if (threadShouldExit())
            return;
        if (a->requestedNumOutputs != count)
            a->requestedNumOutputs = count;
        a->prepare (s);
    }

    const bool normalise = normRirsParameter->load() != 0.0f;
    if (normalise)
    {
        const auto peak = measureRirPeak (currentRoom->rirFiles, [this] { return threadShouldExit(); });
        if (threadShouldExit())
            return;
        rirPeak = peak;
    }

    setGainOfEveryAuralizer (pool, computeRirGain (normalise, rirPeak.load()), s);
    recoverIfPreparationFailed (pool, currentRoom);
}

void AulixAudioProcessor::prepareAgainForNewSpec (juce::uint32 generation)
{
    // A re-activation during the pass prepared the auralizers while the pass went on with
    // the process spec it had taken: they get the new one now.
    while (specGeneration.load() != generation && ! threadShouldExit())
    {
        generation = specGeneration.load();
        auto s = getSpec();
        const AuralizerPool::WaitingReader pool (auralizers);
        for (auto* a : pool)
        {
            if (threadShouldExit())
                return;
            a->prepare (s);
            a->reset();
        }
    }
}

bool AulixAudioProcessor::isLoaderThread() const noexcept
{
    return juce::Thread::getCurrentThreadId() == getThreadId();
}

bool AulixAudioProcessor::mayPostFromThisThread() const noexcept
{
    if (isLoaderThread())
        return true;
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}

juce::String AulixAudioProcessor::describeCurrentException()
{
    try
    {
        throw;
    }
    catch (const std::bad_alloc&)
    {
        return notEnoughMemoryMessage;
    }
    catch (const std::exception& e)
    {
        return "Loading the room failed: " + juce::String (e.what()) + "\nThe room was not loaded.";
    }
    catch (...)
    {
        return "Loading the room failed.\nThe room was not loaded.";
    }
}

void AulixAudioProcessor::setLoadStatus (const juce::String& message, bool shared)
{
    // A load the editor (or another caller) made tells that caller; the loads made for the
    // host (restore, re-activation) and by the loader tell whoever asks next.
    if (shared || isLoaderThread())
        roomStore.setSharedStatusMessage (message);
    else
        roomStore.setStatusMessage (message);
    // Until the editor shows it, the log is where the user finds it.
    if (message.isNotEmpty())
        juce::Logger::writeToLog ("Aulix: " + message);
}

bool AulixAudioProcessor::recoverIfPreparationFailed (const AuralizerPool::Reader& pool,
                                                      const std::shared_ptr<const Room>& preparedRoom)
{
    // An auralizer that runs out of memory while it prepares keeps playing nothing and says
    // so only in its flag: for the user that room failed to load.
    bool failed = false;
    for (auto* a : pool)
        failed = failed || a->preparationFailed.load();
    if (! failed)
        return false;
    recoverFromFailedLoad (notEnoughMemoryMessage, preparedRoom);
    return true;
}

void AulixAudioProcessor::recoverFromFailedLoad (const juce::String& message,
                                                 const std::shared_ptr<const Room>& failedRoom) noexcept
{
    try
    {
        // A room another load adopted meanwhile (and reported loaded) stays: its own pass
        // gives it to the auralizers.
        roomStore.clearRoomIf (failedRoom);
        setLoadStatus (message, true);

        // No auralizer keeps a room it could not prepare, nor a flag a failed preparation left.
        const AuralizerPool::WaitingReader pool (auralizers);
        for (int i = 0; i < pool.size(); ++i)
        {
            auto* a = pool[i];
            Room none;
            a->loadRoom (none, i);
            const juce::ScopedLock locked (a->lock);
            a->preparingNodes = false;
        }
    }
    catch (...)
    {
        // Memory may still be short: the flags above are what matters, and they are set.
    }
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
    return readCheckedRoomDirectory (directory, false) != nullptr;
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

std::unique_ptr<juce::XmlElement> AulixAudioProcessor::readCheckedRoomDirectory (const juce::File& directory, bool sharedStatus)
{
    // A directory that is not there leaves an earlier message in place.
    if (directory.getFullPathName().isEmpty() || ! directory.exists())
        return nullptr;

    juce::String message;
    auto document = RoomConfigReader::readRoomDirectory (directory, message);
    setLoadStatus (message, sharedStatus);
    return document;
}

bool AulixAudioProcessor::loadRoom (juce::File directory)
{
    try
    {
        return loadRoom (directory, RoomRequest::refuseWhileBusy);
    }
    catch (...)
    {
        // Thrown before the new room was adopted (parsing, building it): the room before it
        // stays, as for any refused directory.
        setLoadStatus (describeCurrentException(), false);
        return false;
    }
}

bool AulixAudioProcessor::loadRoomOrDefer (const juce::File& directory)
{
    return loadRoom (directory, RoomRequest::deferWhileBusy);
}

void AulixAudioProcessor::runDeferredRoomLoad()
{
    // Under the load lock, so a newer load that drops this one cannot slip in between.
    const juce::ScopedLock serialised (roomStore.getLoadLock());
    if (! deferredRoomPending.exchange (false))
        return;
    juce::File directory;
    {
        const juce::SpinLock::ScopedLockType locked (deferredRoomLock);
        directory = deferredRoom;
    }
    loadRoom (directory, RoomRequest::loadNow);
}

bool AulixAudioProcessor::loadRoom (const juce::File& directory, RoomRequest request)
{
    {
        const juce::ScopedLock serialised (roomStore.getLoadLock());

        if (request != RoomRequest::loadNow && isAnyAuralizerPreparingNodes())
        {
            if (request == RoomRequest::deferWhileBusy)
            {
                // A host's restore or re-activation is not lost: the loader runs it after its pass.
                {
                    const juce::SpinLock::ScopedLockType locked (deferredRoomLock);
                    deferredRoom = directory;
                }
                deferredRoomPending = true;
                notify();
                return false;
            }
            setLoadStatus (refusedWhilePreparing, false);
            return false;
        }
        // This load is newer than any the loader still holds for later: that one is dropped.
        if (request != RoomRequest::loadNow)
            deferredRoomPending = false;

        const bool sharedStatus = request != RoomRequest::refuseWhileBusy;
        const auto document = readCheckedRoomDirectory (directory, sharedStatus);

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
            setLoadStatus (message, sharedStatus);
            return false;
        }

        roomStore.adoptRoom (std::move (newRoom), std::move (names), directory, name);
        setLoadStatus ({}, sharedStatus);
        newRoomLoaded = true;
        loadRequested = true;
    }
    // Outside the load lock: on the message thread the hand-over writes at once, under the
    // state lock, which a restore takes before the load lock.
    stateHandOver.postRoomDirectory (directory.getFullPathName());
    stateHandOver.postScenario (roomStore.getScenario());
    return true;
}

void AulixAudioProcessor::loadScenario (juce::File directory, juce::String scenarioName)
{
    const juce::ScopedLock serialised (roomStore.getLoadLock());
    auto newRoom = std::make_shared<Room> (*getRoom()); // the room's size and origin stay
    juce::String message;
    bool loaded = false;

    if (auto document = RoomConfigReader::parseConfig (directory, message))
        loaded = RoomConfigReader::readScenario (*document, directory, scenarioName, *newRoom, message);

    // A scenario that fails changes nothing and loads nothing: the loaded scenario stays.
    // It counts as handled, so the selection is not tried again on every block.
    if (! loaded)
    {
        roomStore.setHandledSelection (scenarioName);
        setLoadStatus (message, true);
        return;
    }

    roomStore.adoptScenario (std::move (newRoom), scenarioName);
    loadRequested = true;
    stateHandOver.postScenario (scenarioName);
}

void AulixAudioProcessor::checkAndUpdateScenario()
{
    if (loading)
        return;

    // Busy with a load or a reader: the next block looks again. The loader tries the switch
    // first; only a switch that succeeds asks for a load pass.
    if (roomStore.selectionChanged (scenarioSelectParameter->load()))
        scenarioChangeRequested = true;
}

bool AulixAudioProcessor::loadRequestedScenario()
{
    if (! scenarioChangeRequested.exchange (false))
        return false;

    const juce::ScopedLock serialised (roomStore.getLoadLock());

    // Decided afresh: a room loaded since the request brings its own names and selection.
    const auto names = roomStore.getScenarioNames();
    if (names.isEmpty())
        return false;

    const auto name = selectedScenarioName (names);
    if (name == roomStore.getHandledSelection())
        return false;

    loadScenario (roomStore.getLoadedDirectory(), name);
    return true;
}

juce::String AulixAudioProcessor::selectedScenarioName (const juce::StringArray& names) const
{
    const auto index = RoomConfigReader::scenarioIndex (scenarioSelectParameter->load(), names.size());
    return juce::isPositiveAndBelow (index, names.size()) ? names[index] : juce::String();
}

juce::var AulixAudioProcessor::getStateProperty (const juce::Identifier& name, const juce::var& fallback) const
{
    const juce::ScopedLock locked (stateLock);
    return parameters.state.getProperty (name, fallback);
}

void AulixAudioProcessor::setStateProperty (const juce::Identifier& name, const juce::var& value)
{
    const juce::ScopedLock locked (stateLock);
    parameters.state.setProperty (name, value, nullptr);
}

void AulixAudioProcessor::addStateListener (juce::ValueTree::Listener* listener)
{
    const juce::ScopedLock locked (stateLock);
    parameters.state.addListener (listener);
}

void AulixAudioProcessor::removeStateListener (juce::ValueTree::Listener* listener)
{
    const juce::ScopedLock locked (stateLock);
    parameters.state.removeListener (listener);
}

juce::File AulixAudioProcessor::getRoomDirectoryPath() const
{
    auto path = stateHandOver.pendingRoomDirectory();
    if (! path)
        path = getStateProperty (roomDirectoryPathProperty, {}).toString();

    if (path->isEmpty() || ! juce::File::isAbsolutePath (*path))
        return {};
    return juce::File (*path);
}

juce::String AulixAudioProcessor::getRoomScenario() const
{
    if (auto name = stateHandOver.pendingScenario())
        return *name;
    return getStateProperty (roomScenarioProperty, {}).toString();
}

bool AulixAudioProcessor::isAnyAuralizerPreparingNodes() const
{
    const AuralizerPool::WaitingReader pool (auralizers);
    for (auto* a : pool)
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
