#include "engine/Auralizer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include <juce_audio_formats/juce_audio_formats.h>

#include "engine/DelaunayTriangulation.h"
#include "engine/KDTree.h"
#include "engine/MonoToMultiConvEngine.h"
#include "engine/ResponseFileReader.h"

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

Auralizer::AudioPartChange::AudioPartChange (Auralizer& a, AudioGate& gate) : owner (a)
{
    owner.audioPartLock.enter();
    closure.emplace (gate);
}

Auralizer::AudioPartChange::~AudioPartChange()
{
    closure.reset();
    owner.audioPartLock.exit();
    // A reset() that found the audio part busy left it to this change's end. After an
    // exception the failure handling leaves the auralizer unprepared instead.
    if (std::uncaught_exceptions() == 0)
        owner.performRequestedReset();
}

//==============================================================================
Auralizer::Auralizer() : juce::Thread ("RoomRirLoading")
{
    startThread (MonoToMultiConvEngine::toThreadPriority (loaderPriority));
}

Auralizer::~Auralizer()
{
    signalThreadShouldExit(); // also wakes the thread (wakeUp)
    waitForThreadToExit (-1);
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
    // The calling thread's exit covers a prepare() on the processor's loader being stopped.
    return threadShouldExit() || juce::Thread::currentThreadShouldExit() || roomChangesWaiting.load() > 0
           || (stopRequest != nullptr && stopRequest());
}

bool Auralizer::slotLoadsShouldStop() const
{
    return passShouldStop() || resetRequested.load();
}

//==============================================================================
void Auralizer::loadRoom (Room& newRoom, int inputIndex)
{
    nodesPrepared = false;
    roomChangesWaiting.fetch_add (1);
    struct Arrived
    {
        std::atomic<int>& waiting;
        ~Arrived() { waiting.fetch_sub (1); }
    } arrived { roomChangesWaiting };

    const juce::ScopedLock sl (lock);
    try
    {
        room = newRoom;
    }
    catch (const std::exception&)
    {
        room = Room {}; // out of memory: no room rather than half of one
    }
    fixedIndex = newRoom.moveableType == sourceLocked ? inputIndex : 0;
    numRoomFiles = (int) room.rirFiles.size();
    roomLoaded = room.width > 0.0 && room.height > 0.0;
    nodesPrepared = false;
    preparationFailed = false;
}

void Auralizer::prepare (juce::dsp::ProcessSpec& newSpec, std::function<bool()> shouldStop)
{
    const juce::ScopedLock sl (lock);
    stopRequest = std::move (shouldStop);
    struct StopRequestEnd
    {
        std::function<bool()>& request;
        ~StopRequestEnd() { request = nullptr; }
    } stopRequestEnd { stopRequest };
    preparationFailed = false;

    try
    {
        juce::uint32 oldBlockSize = 0;
        {
            const AudioPartChange change (*this, audioGate);
            oldBlockSize = spec.maximumBlockSize;
            spec = newSpec;
        }
        // The convolvers are built once, for the count that reset() would adopt anyway.
        numOutputs = requestedNumOutputs.load();

        prepareAuralizationNodes();
        if (passShouldStop() || preparationFailed)
            return; // left unprepared

        {
            const AudioPartChange change (*this, audioGate);
            for (auto& slot : auralizationNodes)
                slot.gainProcessor.prepare (spec);
            sumBuffer.setSize ((int) spec.numChannels, (int) spec.maximumBlockSize, false, true, false);
            blockCapacity = juce::jmin (convolutionCapacitySamples, sumBuffer.getNumSamples());
        }

        if (! nodesPrepared || spec.maximumBlockSize != oldBlockSize)
            notify();

        resetHoldingLock();
    }
    catch (const std::exception&)
    {
        markPreparationFailed();
    }
}

void Auralizer::reset()
{
    // Adopted at once, also when a pass holds the loading side.
    numOutputs = requestedNumOutputs.load();

    {
        const juce::ScopedTryLock sl (lock);
        if (sl.isLocked())
        {
            try
            {
                resetHoldingLock();
            }
            catch (const std::exception&)
            {
                markPreparationFailed();
            }
            return;
        }
    }

    // A pass or a prepare holds the loading side: reset what the audio path owns now (or,
    // while a rebuild holds it, when that ends), and let the next pass select again and
    // build the convolvers for the output count.
    needsUpdate = true;
    resetRequested = true;
    performRequestedReset();
}

void Auralizer::requestReset()
{
    const int requested = requestedNumOutputs.load();
    const bool countChanged = numOutputs.exchange (requested) != requested;
    resetRequested = true;
    performRequestedReset();
    // The audio path plays the current selection from its start. A new output count needs
    // the thread's pass now (convolvers for it, then a selection); a new position or setting
    // is already flagged, and the audio path wakes the thread for it.
    if (countChanged || needsUpdate || paramsChanged)
        notify();
}

void Auralizer::resetHoldingLock()
{
    const juce::ScopedLock sl (lock);
    numOutputs = requestedNumOutputs.load();

    // The convolvers follow the output count at once, not only at the next pass.
    if (nodesPrepared && ! preparingNodes && convolverNumOutputs != wantedConvolverOutputs())
    {
        if (prepareConvolvers())
            paramsChanged = true;
        else
            nodesPrepared = false; // stopped halfway: built again by a later preparation
    }

    {
        const AudioPartChange change (*this, audioGate);
        resetAudioPart();
    }

    if (nodesPrepared && ! preparingNodes)
    {
        bool ok = true;
        selectionPass (ok);
        if (! ok)
            needsUpdate = true; // a refused response is retried by the next pass
    }

    // The first block after a reset plays the selection at its full gain.
    const AudioPartChange change (*this, audioGate);
    resetAudioPart();
}

void Auralizer::resetAudioPart()
{
    for (auto& slot : auralizationNodes)
    {
        slot.gainProcessor.setRampDurationSeconds (0.01);
        slot.gainProcessor.setGainLinear ((float) slot.gain.load());
        slot.gainProcessor.reset();
        slot.convolver.reset();
        slot.convolver.setCrossfadeTime (crossfadeTime.load());
    }
    convolutionBuffer.clear();
    sumBuffer.clear();
    // No old tail is left to silence.
    resetRequested = false;
}

void Auralizer::performRequestedReset()
{
    if (! resetRequested)
        return;
    // Busy: whoever holds it performs the reset when its change ends.
    const juce::ScopedTryLock part (audioPartLock);
    if (! part.isLocked() || ! resetRequested)
        return;
    const AudioGate::ScopedClosure closure (audioGate);
    resetAudioPart();
}

int Auralizer::wantedConvolverOutputs() const
{
    return juce::jmax (0, juce::jmin (numOutputs.load(), minIrChannels.load()));
}

void Auralizer::markPreparationFailed()
{
    const juce::ScopedLock sl (lock);
    nodesPrepared = false;
    preparingNodes = false;
    preparationFailed = true;
    needsUpdate = false;
    resetRequested = false; // nothing plays until prepared again
    convolverNumOutputs = -1;
    slotsWithConvolver = 0;
    try
    {
        const AudioPartChange change (*this, audioGate);
        for (auto& slot : auralizationNodes)
        {
            slot.convolver.prepare (spec, 0, (int) spec.maximumBlockSize, maxPartitionSize, 0, 2, 1.0f);
            slot.nodeIndex = -1;
            slot.rir = {};
        }
        convolutionCapacityChannels = 0;
        convolutionBuffer.setSize (0, 0);
    }
    catch (const std::exception&)
    {
        // Still unprepared; whatever is held is freed by the next preparation.
    }
}

//==============================================================================
void Auralizer::run()
{
    for (;;)
    {
        if (threadShouldExit())
            return;
        wakeUp.wait (-1);
        if (threadShouldExit())
            return;

        isLoading = true;
        needsUpdate = false;
        const auto start = monotonicMs();

        try
        {
            // Under the lock, the checks see what a prepare or reset that ran meanwhile left.
            const juce::ScopedLock sl (lock);
            performRequestedReset();

            // A reset() during the last pass adopted the count without building for it.
            if (numOutputs != requestedNumOutputs || (nodesPrepared && convolverNumOutputs != wantedConvolverOutputs()))
            {
                numOutputs = requestedNumOutputs.load();
                prepareAuralizationNodes();
            }
            else if (! nodesPrepared && ! preparationFailed)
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
        catch (const std::exception&)
        {
            // Out of memory: the pass ends, the thread lives on for later loads.
            markPreparationFailed();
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
    try
    {
        if (! prepareNodesAndConvolvers())
        {
            // Ended early (destruction, a new room waiting, a stop request): prepared for nothing.
            nodesPrepared = false;
            preparingNodes = false;
            return;
        }
    }
    catch (const std::exception&)
    {
        markPreparationFailed();
        return;
    }

    preparationFailed = false;
    preparingNodes = false;
    nodesPrepared = true;
    paramsChanged = true;
}

bool Auralizer::prepareNodesAndConvolvers()
{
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

    // Header scan. A file without a reader or without channels is left out; lengths are
    // what the files really hold.
    int longest = -1;
    int fewestChannels = INT_MAX;
    {
        ResponseFileReader files;
        for (const auto& file : room.rirFiles)
        {
            if (passShouldStop())
                return false;
            const auto opened = files.open (file);
            if (opened.reader == nullptr)
                continue;
            longest = juce::jmax (longest, opened.length);
            fewestChannels = juce::jmin (fewestChannels, (int) opened.reader->numChannels);
            irSampleRate = opened.reader->sampleRate;
        }
    }
    if (longest < 0)
    {
        longest = 0;
        fewestChannels = 0;
    }
    maxIrLength = longest;
    minIrChannels = fewestChannels;

    return prepareConvolvers();
}

void Auralizer::prepareSlotConvolver (AuralizationNode& slot, int outputs, int irLength)
{
    if (failingConvolverBuildsForTesting.load() > 0)
    {
        failingConvolverBuildsForTesting.fetch_sub (1);
        throw std::bad_alloc();
    }
    slot.convolver.prepare (spec, outputs, (int) spec.maximumBlockSize, maxPartitionSize, irLength, 2, 1.0f);
    slot.convolver.reset();
    slot.convolver.setCrossfadeTime (crossfadeTime.load());
}

bool Auralizer::prepareConvolvers()
{
    const juce::ScopedLock sl (lock);
    const int outputs = wantedConvolverOutputs();
    const int blockSize = (int) spec.maximumBlockSize;
    // Interpolate mode convolves in slot 0 only; the other two stay empty until needed.
    const int fullSlots = crossfadeConvolutions != 0 ? 3 : 1;

    const AudioPartChange change (*this, audioGate);
    convolverNumOutputs = -1; // until all three are built
    for (int s = 0; s < 3; ++s)
    {
        if (s > 0 && passShouldStop())
            return false;
        prepareSlotConvolver (auralizationNodes[(size_t) s], outputs, s < fullSlots ? maxIrLength.load() : 0);
    }
    slotsWithConvolver = fullSlots;
    // process() never needs more channels than the convolvers deliver.
    convolutionCapacityChannels = juce::jmin ((int) spec.numChannels, outputs);
    convolutionCapacitySamples = blockSize;
    convolutionBuffer.setSize (convolutionCapacityChannels, convolutionCapacitySamples, false, true, false);
    blockCapacity = juce::jmin (convolutionCapacitySamples, sumBuffer.getNumSamples());
    convolverNumOutputs = outputs;
    return true;
}

void Auralizer::buildSlotConvolversForMode()
{
    const juce::ScopedLock sl (lock);
    const int wanted = crossfadeConvolutions != 0 ? 3 : 1;
    if (convolverNumOutputs < 0 || wanted == slotsWithConvolver)
        return;

    {
        // Slot 0 plays on meanwhile.
        const AudioPartChange change (*this, extraSlotsGate);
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
        if (slotLoadsShouldStop())
            return false;
        const bool accepted = convolver.setImpulseResponse (response);
        wakeUp.wait (stagingWaitMs);
        if (accepted)
            return true;
    }
    return false;
}

bool Auralizer::readInPieces (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& destination, int channels,
                              int length)
{
    // A long response takes a while to read: the pass stops between pieces when asked.
    constexpr int piece = 1 << 16;
    juce::HeapBlock<float*> pointers ((size_t) channels);
    for (int start = 0; start < length; start += piece)
    {
        if (slotLoadsShouldStop())
            return false;
        for (int c = 0; c < channels; ++c)
            pointers[c] = destination.getWritePointer (c, start);
        reader.read (pointers.get(), channels, start, juce::jmin (piece, length - start));
    }
    return true;
}

bool Auralizer::updateNodesAudioFiles()
{
    const juce::ScopedLock sl (lock);
    ResponseFileReader files;
    bool result = true;

    const int numFiles = (int) room.rirFiles.size();
    const int numNodes = (int) room.nodePositions.size();
    const int longest = juce::jmax (0, maxIrLength.load());

    for (int s = 0; s < 3; ++s)
    {
        auto& slot = auralizationNodes[(size_t) s];
        if (! slot.changed || slot.nodeIndex < 0 || slot.nodeIndex >= numFiles)
            continue;
        if (slotLoadsShouldStop())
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
        auto opened = fileIndex >= 0 && fileIndex < numFiles ? files.open (room.rirFiles[(size_t) fileIndex])
                                                             : ResponseFileReader::Opened {};
        if (opened.reader != nullptr)
        {
            const int channels = juce::jmax (0, juce::jmin (numOutputs.load(), (int) opened.reader->numChannels));
            // Never more than the scan found: a file that grew since must not overrun.
            const int length = juce::jmin (longest, opened.length);
            response.setSize (channels, crossfade ? longest : length);
            response.clear();
            if (channels > 0 && length > 0 && ! readInPieces (*opened.reader, response, channels, length))
                return false; // asked to stop: the slots left keep `changed`
            response.applyGain (rirGain.load());
        }
        opened.reader.reset();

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

    if (resetRequested)
    {
        // A reset waits for the thread; until then no old tail may sound.
        if (! isLoading)
            notify();
        buffer.clear();
        return;
    }

    const bool ready = nodesPrepared && ! preparingNodes && numRoomFiles > 0;
    if (! ready)
    {
        // Only unprepared nodes are the loader's to mend; preparing ones are under way, and
        // a preparation that ran out of memory waits for the next load.
        if (roomLoaded && ! isLoading && ! nodesPrepared && ! preparationFailed)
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
