#include "engine/Auralizer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <thread>

#include <juce_audio_formats/juce_audio_formats.h>

#include "engine/DelaunayTriangulation.h"
#include "engine/KDTree.h"
#include "engine/MonoToMultiConvEngine.h"

namespace
{
juce::int64 monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}

constexpr int loaderPriority = 10;
} // namespace

//==============================================================================
//==============================================================================
Auralizer::AudioGate::ScopedClosure::ScopedClosure (AudioGate& g) : gate (g)
{
    gate.state.fetch_add (closure);
    // A block already inside finishes; no new one enters.
    while ((gate.state.load() & audioInside) != 0)
        std::this_thread::yield();
}

Auralizer::AudioGate::ScopedClosure::~ScopedClosure()
{
    gate.state.fetch_sub (closure);
}

//==============================================================================
Auralizer::Auralizer() : juce::Thread ("RoomRirLoading")
{
    startThread (MonoToMultiConvEngine::toThreadPriority (loaderPriority));
}

Auralizer::~Auralizer()
{
    stopThread (threadStopTimeoutMs);
}

void Auralizer::setPosition (const Point3<double>& p)
{
    position.store (p);
    needsUpdate = true;
}

int Auralizer::getNumIrChannels() const
{
    return nodesPrepared ? minIrChannels.load() : 0;
}

Auralizer::Selection Auralizer::getSelection() const
{
    Selection copy;
    copy.neighbors.reserve (3);
    copy.gains.reserve (3);
    const juce::SpinLock::ScopedLockType sl (selectionLock);
    copy.neighbors.assign (neighbors.begin(), neighbors.end());
    copy.gains.assign (gains.begin(), gains.end());
    copy.pointSelectionMode = pointSelectionMode;
    return copy;
}

juce::String Auralizer::loadingDurationWarning (juce::int64 durationMs)
{
    if (durationMs < threadStopTimeoutMs)
        return {};
    char line[256];
    std::snprintf (line, sizeof (line),
                   "WARNING: IR loading duration (%.2fs) above safeguard thread stop duration (%.2fs), "
                   "consider increasing the latter. \n",
                   (double) ((float) durationMs / 1000.0f), (double) threadStopTimeoutMs / 1000.0);
    return line;
}

bool Auralizer::passShouldStop() const
{
    return threadShouldExit() || roomChangesWaiting.load() > 0;
}

//==============================================================================
void Auralizer::loadRoom (Room& newRoom, int inputIndex)
{
    nodesPrepared = false;
    roomChangesWaiting.fetch_add (1);
    {
        const juce::ScopedLock sl (lock);
        room = newRoom;
        fixedIndex = newRoom.moveableType == sourceLocked ? inputIndex : 0;
        numRoomFiles = (int) room.rirFiles.size();
        roomLoaded = room.width > 0.0 && room.height > 0.0;
        nodesPrepared = false;
    }
    roomChangesWaiting.fetch_sub (1);
}

void Auralizer::prepare (juce::dsp::ProcessSpec& newSpec)
{
    const juce::ScopedLock sl (lock);
    juce::uint32 oldBlockSize = 0;
    {
        const AudioGate::ScopedClosure closure (audioGate);
        oldBlockSize = spec.maximumBlockSize;
        spec = newSpec;
    }
    // The convolvers are built once, for the count that reset() would adopt anyway.
    numOutputs = requestedNumOutputs.load();

    prepareAuralizationNodes();

    {
        const AudioGate::ScopedClosure closure (audioGate);
        for (auto& slot : auralizationNodes)
            slot.gainProcessor.prepare (spec);
        sumBuffer.setSize ((int) spec.numChannels, (int) spec.maximumBlockSize, false, true, false);
        blockCapacity = juce::jmin (convolutionCapacitySamples, sumBuffer.getNumSamples());
    }

    if (! nodesPrepared || spec.maximumBlockSize != oldBlockSize)
        notify();

    reset();
}

void Auralizer::reset()
{
    const juce::ScopedLock sl (lock);
    numOutputs = requestedNumOutputs.load();

    const bool canSelect = nodesPrepared && ! preparingNodes;
    // The convolvers follow the output count at once, not only at the next pass.
    if (canSelect && convolverNumOutputs != juce::jmin (numOutputs.load(), minIrChannels.load()))
    {
        prepareConvolvers();
        paramsChanged = true;
    }

    {
        const AudioGate::ScopedClosure closure (audioGate);
        for (auto& slot : auralizationNodes)
        {
            slot.gainProcessor.setRampDurationSeconds (0.01);
            slot.gainProcessor.reset();
            slot.convolver.reset();
        }
    }

    if (canSelect)
    {
        bool ok = true;
        selectionPass (ok);
        if (! ok)
            needsUpdate = true; // a refused response is retried by the next pass
    }

    const AudioGate::ScopedClosure closure (audioGate);
    for (auto& slot : auralizationNodes)
    {
        // The first block after a reset plays the selection at its full gain.
        slot.gainProcessor.setGainLinear ((float) slot.gain.load());
        slot.gainProcessor.reset();
        slot.convolver.reset();
        slot.convolver.setCrossfadeTime (crossfadeTime.load());
    }
    convolutionBuffer.clear();
    sumBuffer.clear();
}

//==============================================================================
void Auralizer::run()
{
    for (;;)
    {
        if (threadShouldExit())
            return;
        wait (-1);
        if (threadShouldExit())
            return;

        isLoading = true;
        needsUpdate = false;
        const auto start = monotonicMs();

        {
            // Under the lock, the checks see what a prepare or reset that ran meanwhile left.
            const juce::ScopedLock sl (lock);
            if (numOutputs != requestedNumOutputs)
            {
                numOutputs = requestedNumOutputs.load();
                prepareAuralizationNodes();
            }
            else if (! nodesPrepared)
            {
                prepareAuralizationNodes();
            }

            if (nodesPrepared)
            {
                bool ok = true;
                selectionPass (ok);
                if (! ok)
                    needsUpdate = true;
            }
            else if (passShouldStop())
            {
                needsUpdate = true;
            }
        }

        isLoading = false;

        const auto duration = monotonicMs() - start;
        lastLoadDurationMs = duration;
        const auto warning = loadingDurationWarning (duration);
        if (warning.isNotEmpty())
        {
            std::printf ("%s", warning.toRawUTF8());
            std::fflush (stdout);
        }
    }
}

void Auralizer::selectionPass (bool& ok)
{
    const juce::ScopedLock sl (lock);
    buildSlotConvolversForMode();
    // A setting written after this point is for the next pass, even if it lands before
    // the slot assignment below.
    reloadAllSlots = paramsChanged.exchange (false);
    settingsTaken = true;
    selectNodes();
    conservativeUpdateOfAuralizationNodes();
    if (! updateNodesAudioFiles())
        ok = false;
    if (crossfadeConvolutions == 0 && ! updateCompositeConvolver())
        ok = false;
}

void Auralizer::selectNodes()
{
    const juce::ScopedLock sl (lock);
    // The selector leaves its outputs untouched when it has no nodes.
    auto newNeighbors = neighbors;
    auto newGains = gains;
    auto mode = pointSelectionMode;
    neighborSelector.getNeighborsAndInterpGains (position.load(), newNeighbors, newGains, mode);

    const juce::SpinLock::ScopedLockType sel (selectionLock);
    neighbors.swap (newNeighbors);
    gains.swap (newGains);
    pointSelectionMode = mode;
}

//==============================================================================
void Auralizer::prepareAuralizationNodes()
{
    const juce::ScopedLock sl (lock);
    if (! (room.height > 0.0) || ! (room.width > 0.0))
        return;

    preparingNodes = true;
    for (auto& slot : auralizationNodes)
        slot.nodeIndex = -1;

    neighborSelector.setNodes (room.nodePositions);
    if (room.nodePositions.empty())
    {
        // No nodes: no selection may survive from the previous room.
        const juce::SpinLock::ScopedLockType sel (selectionLock);
        neighbors.clear();
        gains.clear();
    }

    // Header scan. A file without a reader or without channels is left out.
    int longest = -1;
    int fewestChannels = INT_MAX;
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        for (const auto& file : room.rirFiles)
        {
            if (passShouldStop())
            {
                // Ended early (destruction, or a new room waiting): prepared for nothing.
                preparingNodes = false;
                nodesPrepared = false;
                return;
            }
            std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
            if (reader == nullptr || reader->numChannels == 0 || reader->lengthInSamples < 0)
                continue;
            longest = juce::jmax (longest, (int) juce::jmin (reader->lengthInSamples, (juce::int64) INT_MAX));
            fewestChannels = juce::jmin (fewestChannels, (int) reader->numChannels);
            irSampleRate = reader->sampleRate;
        }
    }
    if (longest < 0)
    {
        longest = 0;
        fewestChannels = 0;
    }
    maxIrLength = longest;
    minIrChannels = fewestChannels;

    prepareConvolvers();

    preparingNodes = false;
    nodesPrepared = true;
    paramsChanged = true;
}

void Auralizer::prepareSlotConvolver (AuralizationNode& slot, int outputs, int irLength)
{
    slot.convolver.prepare (spec, outputs, (int) spec.maximumBlockSize, maxPartitionSize, irLength, 2, 1.0f);
    slot.convolver.reset();
    slot.convolver.setCrossfadeTime (crossfadeTime.load());
}

void Auralizer::prepareConvolvers()
{
    const juce::ScopedLock sl (lock);
    const int outputs = juce::jmax (0, juce::jmin (numOutputs.load(), minIrChannels.load()));
    const int blockSize = (int) spec.maximumBlockSize;
    // Interpolate mode convolves in slot 0 only; the other two stay empty until needed.
    const int fullSlots = crossfadeConvolutions != 0 ? 3 : 1;

    const AudioGate::ScopedClosure closure (audioGate);
    for (int s = 0; s < 3; ++s)
        prepareSlotConvolver (auralizationNodes[(size_t) s], outputs, s < fullSlots ? maxIrLength.load() : 0);
    slotsWithConvolver = fullSlots;
    // process() never needs more channels than the convolvers deliver.
    convolutionCapacityChannels = juce::jmin ((int) spec.numChannels, outputs);
    convolutionCapacitySamples = blockSize;
    convolutionBuffer.setSize (convolutionCapacityChannels, convolutionCapacitySamples, false, true, false);
    blockCapacity = juce::jmin (convolutionCapacitySamples, sumBuffer.getNumSamples());
    convolverNumOutputs = outputs;
}

void Auralizer::buildSlotConvolversForMode()
{
    const juce::ScopedLock sl (lock);
    const int wanted = crossfadeConvolutions != 0 ? 3 : 1;
    if (convolverNumOutputs < 0 || wanted == slotsWithConvolver)
        return;

    {
        // Slot 0 plays on meanwhile.
        const AudioGate::ScopedClosure closure (extraSlotsGate);
        for (int s = 1; s < 3; ++s)
            prepareSlotConvolver (auralizationNodes[(size_t) s], convolverNumOutputs, wanted == 3 ? maxIrLength.load() : 0);
    }
    slotsWithConvolver = wanted;
    paramsChanged = true; // every slot loads again for the new mode
}

void Auralizer::conservativeUpdateOfAuralizationNodes()
{
    const juce::ScopedLock sl (lock);

    std::vector<int> freeSlots;
    for (int s = 0; s < (int) auralizationNodes.size(); ++s)
    {
        const int node = auralizationNodes[(size_t) s].nodeIndex;
        if (std::find (neighbors.begin(), neighbors.end(), (size_t) node) == neighbors.end() || node < 0)
            freeSlots.push_back (s);
    }

    std::vector<size_t> newNodes;
    for (auto n : neighbors)
    {
        bool held = false;
        for (auto& slot : auralizationNodes)
            held = held || (slot.nodeIndex >= 0 && (size_t) slot.nodeIndex == n);
        if (! held)
            newNodes.push_back (n);
    }

    // A selection never has more nodes than slots; should one, the surplus is dropped.
    for (size_t j = 0; j < newNodes.size() && j < freeSlots.size(); ++j)
    {
        auto& slot = auralizationNodes[(size_t) freeSlots[j]];
        slot.nodeIndex = (int) newNodes[j];
        slot.changed = true;
    }

    bool reloadAll = false;
    if (settingsTaken)
        reloadAll = reloadAllSlots;
    else
        reloadAll = paramsChanged.exchange (false);
    settingsTaken = false;
    for (auto& slot : auralizationNodes)
    {
        double g = 0.0;
        for (size_t k = 0; k < neighbors.size(); ++k)
            if (slot.nodeIndex >= 0 && neighbors[k] == (size_t) slot.nodeIndex)
            {
                g = k < gains.size() ? gains[k] : 0.0;
                break;
            }
        slot.gain = g;
        if (reloadAll)
            slot.changed = true;
    }
}

bool Auralizer::stageResponse (MonoToMultiConv& convolver, juce::AudioBuffer<float>& response)
{
    for (int attempt = 0; attempt < maxStagingTries; ++attempt)
    {
        if (passShouldStop())
            return false;
        const bool accepted = convolver.setImpulseResponse (response);
        wait (stagingWaitMs);
        if (accepted)
            return true;
    }
    return false;
}

bool Auralizer::updateNodesAudioFiles()
{
    const juce::ScopedLock sl (lock);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    bool result = true;

    const int numFiles = (int) room.rirFiles.size();
    const int numNodes = (int) room.nodePositions.size();
    const int longest = juce::jmax (0, maxIrLength.load());

    for (int s = 0; s < 3; ++s)
    {
        auto& slot = auralizationNodes[(size_t) s];
        if (! slot.changed || slot.nodeIndex < 0 || slot.nodeIndex >= numFiles)
            continue;
        if (passShouldStop())
            return false; // the slots left keep `changed`

        const bool crossfade = crossfadeConvolutions != 0;
        if (crossfade && s >= slotsWithConvolver)
        {
            // The mode changed after this pass built the convolvers: the next pass builds.
            result = false;
            continue;
        }
        const int fileIndex = fixedIndex * numNodes + slot.nodeIndex;
        // An unreadable file leaves the slot silent rather than playing another node.
        juce::AudioBuffer<float> response;
        std::unique_ptr<juce::AudioFormatReader> reader (
            fileIndex >= 0 && fileIndex < numFiles ? formats.createReaderFor (room.rirFiles[(size_t) fileIndex])
                                                   : nullptr);
        if (reader != nullptr && reader->numChannels > 0)
        {
            const int channels = juce::jmax (0, juce::jmin (numOutputs.load(), (int) reader->numChannels));
            // Never more than the scan found: a file that grew since must not overrun.
            const int length = (int) juce::jlimit ((juce::int64) 0, (juce::int64) longest, reader->lengthInSamples);
            response.setSize (channels, crossfade ? longest : length);
            response.clear();
            if (channels > 0 && length > 0)
                reader->read (response.getArrayOfWritePointers(), channels, 0, length);
            response.applyGain (rirGain.load());
        }
        reader.reset();

        if (crossfade)
        {
            if (! stageResponse (slot.convolver, response))
            {
                // The slot does not play this node yet: retry it at the next pass.
                result = false;
                continue;
            }
        }
        else
        {
            slot.rir = std::move (response);
        }
        if (crossfade)
            slot.rir = {}; // kept only for the composite
        slot.changed = false;
    }
    return result;
}

bool Auralizer::updateCompositeConvolver()
{
    const juce::ScopedLock sl (lock);
    const int channels = juce::jmax (0, juce::jmin (numOutputs.load(), minIrChannels.load()));
    const int longest = juce::jmax (0, maxIrLength.load());
    juce::AudioBuffer<float> composite (channels, longest);
    composite.clear();

    for (auto& slot : auralizationNodes)
    {
        const auto g = (float) slot.gain.load();
        if (! (g > 0.0f))
            continue;
        const int n = juce::jmin (slot.rir.getNumSamples(), longest);
        for (int c = 0; c < juce::jmin (channels, slot.rir.getNumChannels()); ++c)
            composite.addFrom (c, 0, slot.rir, c, 0, n, g);
    }
    return stageResponse (auralizationNodes[0].convolver, composite);
}

//==============================================================================
void Auralizer::process (juce::AudioBuffer<float>& buffer, bool singleThread)
{
    if (! audioGate.tryEnter())
    {
        // The loading side is rebuilding: not ready.
        buffer.clear();
        return;
    }
    struct GateExit
    {
        AudioGate& gate;
        ~GateExit() { gate.leave(); }
    } gateExit { audioGate };

    const bool ready = nodesPrepared && ! preparingNodes && numRoomFiles > 0;
    if (! ready)
    {
        // Only unprepared nodes are the loader's to mend; preparing ones are under way.
        if (roomLoaded && ! isLoading && ! nodesPrepared)
            notify();
        buffer.clear();
        return;
    }

    const float fade = crossfadeTime.load();
    auralizationNodes[0].convolver.setCrossfadeTime (fade);

    const int numCh = juce::jmin (buffer.getNumChannels(), numOutputs.load(), minIrChannels.load());

    if ((needsUpdate || paramsChanged) && ! isLoading)
    {
        notify();
    }
    else if (requestedNumOutputs != numOutputs && ! isLoading)
    {
        notify();
        buffer.clear();
        return;
    }

    const int n = buffer.getNumSamples();
    if (buffer.getNumChannels() == 0 || n == 0)
        return;
    if (blockCapacity <= 0)
    {
        buffer.clear();
        return;
    }

    if (crossfadeConvolutions == 0)
    {
        auto& convolver = auralizationNodes[0].convolver;
        if (n <= blockCapacity)
        {
            convolver.process (buffer, singleThread);
            return;
        }
        // Longer than the prepared block: in pieces the convolver can take.
        for (int start = 0; start < n; start += blockCapacity)
        {
            juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start,
                                            juce::jmin (blockCapacity, n - start));
            convolver.process (piece, singleThread);
        }
        return;
    }

    processCrossfade (buffer, juce::jmin (numCh, convolutionCapacityChannels, sumBuffer.getNumChannels()),
                      singleThread);
}

void Auralizer::processCrossfade (juce::AudioBuffer<float>& buffer, int numCh, bool singleThread)
{
    const int n = buffer.getNumSamples();
    if (numCh <= 0)
    {
        buffer.clear();
        return;
    }

    // Slots 1 and 2 sit out the blocks in which their convolvers are rebuilt.
    const bool extraSlots = extraSlotsGate.tryEnter();
    struct GateExit
    {
        AudioGate& gate;
        bool entered;
        ~GateExit() { if (entered) gate.leave(); }
    } gateExit { extraSlotsGate, extraSlots };
    const int numSlots = extraSlots ? 3 : 1;
    for (int s = 1; s < numSlots; ++s)
        auralizationNodes[(size_t) s].convolver.setCrossfadeTime (crossfadeTime.load());

    for (int start = 0; start < n; start += blockCapacity)
    {
        const int m = juce::jmin (blockCapacity, n - start);
        sumBuffer.clear (0, m);

        for (int s = 0; s < numSlots; ++s)
        {
            auto& slot = auralizationNodes[(size_t) s];
            slot.gainProcessor.setGainLinear ((float) slot.gain.load());
            convolutionBuffer.setSize (numCh, m, false, false, true);
            convolutionBuffer.copyFrom (0, 0, buffer, 0, start, m);
            slot.convolver.process (convolutionBuffer, singleThread);

            juce::dsp::AudioBlock<float> block (convolutionBuffer);
            slot.gainProcessor.process (juce::dsp::ProcessContextReplacing<float> (block));

            for (int c = 0; c < numCh; ++c)
                sumBuffer.addFrom (c, 0, convolutionBuffer, c, 0, m);
        }

        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            if (c < numCh)
                buffer.copyFrom (c, start, sumBuffer, c, 0, m);
            else
                buffer.clear (c, start, m);
        }
    }
}
