#include "processor/AulixAudioProcessor.h"

#include "processor/RoomConfigReader.h"

#include <cmath>
#include <set>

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

    // The first auralizer of the pool is created here, before the loader thread starts.

    startThread (juce::Thread::Priority::high);
}

AulixAudioProcessor::~AulixAudioProcessor()
{
    stopThread (2000);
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
    const auto blockSize = juce::jmax (0, maximumExpectedSamplesPerBlock);
    spec = { sampleRate, (juce::uint32) blockSize, (juce::uint32) getTotalNumOutputChannels() };
    if (sampleRate > 0.0)
        masterGainProcessor.prepare (spec);
    inputBuffer.setSize (getTotalNumInputChannels(), blockSize);
    outputBuffer.setSize (getTotalNumOutputChannels(), blockSize);
    reset();
}

void AulixAudioProcessor::releaseResources() {}

void AulixAudioProcessor::reset()
{
    inputBuffer.clear();
    outputBuffer.clear();
}

void AulixAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    // Silent until the auralizer pool is in place.
    buffer.clear();
}

double AulixAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool AulixAudioProcessor::acceptsMidi() const { return false; }
bool AulixAudioProcessor::producesMidi() const { return false; }
bool AulixAudioProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* AulixAudioProcessor::createEditor()
{
    // Stand-in until the plug-in's own editor exists.
    return new juce::GenericAudioProcessorEditor (*this);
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
void AulixAudioProcessor::parameterChanged (const juce::String&, float) {}

void AulixAudioProcessor::setNumberOfAuralizers (int numAuralizers)
{
    numAuralizers = juce::jmin (numAuralizers, maxAuralizers);
    if (getPoolSize() != numAuralizers)
    {
        parameters.state.setProperty (numInputsProperty, numAuralizers, nullptr);
        resizeRequested = true;
    }
}

void AulixAudioProcessor::run()
{
    // Nothing to load or resize yet: the pass ends at once.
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
    // Reads every auralizer's preparingNodes once the pool is in place.
    return false;
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new AulixAudioProcessor();
}
