#include "engine/MonoToMultiConv.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

namespace
{
double fractionOf (double x) { return x - std::floor (x); }
} // namespace

MonoToMultiConv::MonoToMultiConv() = default;

MonoToMultiConv::~MonoToMultiConv()
{
    while (! engines.empty())
        engines.pop_back();
}

void MonoToMultiConv::prepare (juce::dsp::ProcessSpec newSpec, int newNumOutputs, int newFirstPartitionSize,
                               int newMaxPartitionSize, int irLength, int maxPartitionsPerEngine,
                               float maxCrossfadeSeconds)
{
    prepared = false;
    spec = newSpec;
    firstPartitionSize = std::max (1, newFirstPartitionSize);
    numOutputs = std::max (0, newNumOutputs);
    maxPartitionSize = 1;
    while (maxPartitionSize < newMaxPartitionSize)
        maxPartitionSize *= 2;
    totalLength = 0;
    // With one partition per stage a partition's result would be due before its input is
    // complete (stage k starts P_k - P_0 samples in): two keep the chain free of latency.
    maxPartitionsPerEngine = std::max (2, maxPartitionsPerEngine);

    // Last stage first: each stops its worker.
    while (! engines.empty())
        engines.pop_back();

    int longestPartition = firstPartitionSize;
    if (irLength > 0)
    {
        int remaining = irLength;
        int P = firstPartitionSize;
        int offset = 0;
        int priority = 10;
        // Every convolver and every stage starts its spread elsewhere in the interval between units.
        static std::atomic<unsigned> convolversPrepared { 0 };
        double spreadPhase = fractionOf (0.6180339887 * convolversPrepared.fetch_add (1, std::memory_order_relaxed));
        while (remaining > 0)
        {
            int count = std::max (1, (int) std::ceil ((float) remaining / (float) P));
            if (P < maxPartitionSize)
                count = std::min (count, maxPartitionsPerEngine);

            auto engine = std::make_unique<MonoToMultiConvEngine> (inputRing, laterResults);
            engine->setup (spec, numOutputs, offset, P, count, maxCrossfadeSeconds, std::max (priority, 0),
                           firstPartitionSize, spreadPhase);
            spreadPhase = fractionOf (spreadPhase + 0.4142135624);
            engines.push_back (std::move (engine));

            longestPartition = P;
            totalLength += count * P;
            offset += count * P;
            remaining -= count * P;
            P *= 2;
            priority -= 1;
        }
    }

    // A later stage copies its partition out right after the block that completes it.
    inputRing.setSize (1, longestPartition + firstPartitionSize, false, true, false);
    // A later stage's partition reaches at most its offset plus a block beyond the block being
    // read when it is added; the last stage's offset is the largest.
    const int lastOffset = engines.empty() ? 0 : engines.back()->getOffset();
    const int reach = lastOffset + 2 * firstPartitionSize;
    // A stage the calling thread backs up has a real-time worker: it gets a lane of its own, so
    // it never waits for a niced worker's add. The others share lane 0.
    std::vector<int> laneReach { reach };
    for (std::size_t k = 1; k < engines.size(); ++k)
    {
        if (engines[k]->isBackedByCaller())
        {
            engines[k]->setResultLane ((int) laneReach.size());
            laneReach.push_back (engines[k]->getOffset() + 2 * firstPartitionSize);
        }
    }
    laterResults.prepare (engines.size() > 1 ? numOutputs : 0, laneReach, reach, firstPartitionSize);
    blockOutput.setSize (numOutputs, firstPartitionSize, false, true, false);
    prepared = true;
    reset();
}

void MonoToMultiConv::reset()
{
    inputWritePos = 0;
    sampleClock = 0;
    inputRing.clear();
    blockOutput.clear();
    for (auto& engine : engines)
        engine->reset();
    laterResults.reset();
}

void MonoToMultiConv::process (juce::AudioBuffer<float>& buffer, bool singleThread)
{
    const juce::ScopedNoDenormals noDenormals;
    if (! prepared || buffer.getNumChannels() == 0)
    {
        buffer.clear();
        return;
    }

    const int total = buffer.getNumSamples();
    const int numCh = std::min (buffer.getNumChannels(), numOutputs);
    for (int done = 0; done < total;)
    {
        const int n = std::min (firstPartitionSize, total - done);
        processSubBlock (buffer.getReadPointer (0, done), n, sampleClock + (total - done), singleThread);
        // Channel 0's input up to here has been consumed: the output may replace it.
        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            if (c < numCh)
                buffer.copyFrom (c, done, blockOutput, c, 0, n);
            else
                buffer.clear (c, done, n);
        }
        done += n;
    }
}

void MonoToMultiConv::processSubBlock (const float* input, int n, std::int64_t callEnd, bool singleThread)
{
    const int ringLength = inputRing.getNumSamples();
    const int firstPart = std::min (n, ringLength - inputWritePos);
    inputRing.copyFrom (0, inputWritePos, input, firstPart);
    if (n > firstPart)
        inputRing.copyFrom (0, 0, input + firstPart, n - firstPart);

    for (int c = 0; c < numOutputs; ++c)
        blockOutput.clear (c, 0, n);

    // Later stages first, so their workers wake while this thread computes the first stage.
    for (std::size_t k = 1; k < engines.size(); ++k)
    {
        engines[k]->blockHousekeeping();
        engines[k]->advance (sampleClock, inputWritePos, n, callEnd, singleThread);
    }
    if (! engines.empty())
    {
        engines[0]->blockHousekeeping();
        engines[0]->processFirstStage (inputWritePos, n, blockOutput);
    }
    for (std::size_t k = 1; k < engines.size(); ++k)
    {
        // A second chance for the short stages, after the first stage's work: a worker that
        // was in the middle of a unit when advance looked has finished it by now. A long
        // stage's partition would cost this thread more than a block period.
        if (! singleThread && engines[k]->isBackedByCaller())
            engines[k]->catchUp (sampleClock + n);
    }
    if (engines.size() > 1)
    {
        for (std::size_t k = 1; k < engines.size(); ++k)
            engines[k]->isPublishedFor (sampleClock + n, n);
        if (const auto leftOut = laterResults.readBlock (sampleClock, n, blockOutput))
            for (std::size_t k = 1; k < engines.size(); ++k)
                if ((leftOut >> engines[k]->getResultLane()) & 1u)
                    engines[k]->countSkippedBlock (sampleClock + n, n);
    }

    inputWritePos += n;
    if (inputWritePos >= ringLength)
        inputWritePos -= ringLength;
    sampleClock += n;
}

bool MonoToMultiConv::setImpulseResponse (juce::AudioBuffer<float>& impulseResponse)
{
    const juce::ScopedNoDenormals noDenormals;
    const juce::ScopedTryLock sl (stagingLock);
    if (! sl.isLocked())
        return false;

    for (auto& engine : engines)
        if (engine->isResponsePending())
            return false;

    bool allStaged = true;
    for (auto& engine : engines)
    {
        // Stages publish one by one, so short partitions can start fading while long ones are staged.
        if (engine->isResponsePending())
            allStaged = false;
        else
        {
            // Spectra are allocated when staged, on this (loading) side.
            try
            {
                engine->stageResponse (impulseResponse);
            }
            catch (const std::bad_alloc&)
            {
                return false;
            }
        }
    }
    return allStaged;
}

void MonoToMultiConv::setCrossfadeTime (float seconds)
{
    const int length = juce::roundToInt ((float) spec.sampleRate * seconds);
    for (auto& engine : engines)
        engine->setCrossfadeLength (length);
}

std::vector<MonoToMultiConv::StageInfo> MonoToMultiConv::getStages() const
{
    std::vector<StageInfo> stages;
    for (auto& e : engines)
        stages.push_back ({ e->getPartitionSize(), e->getNumPartitions(), e->getOffset(), e->getTransformSize(),
                            e->hasWorker(), e->getWorkerPriority(), e->getLateSamples(), e->getTransformCount() });
    return stages;
}

bool MonoToMultiConv::isCrossfading() const noexcept
{
    for (auto& e : engines)
        if (e->isCrossfading() || e->isResponsePending())
            return true;
    return false;
}

std::int64_t MonoToMultiConv::getLateSamples() const noexcept
{
    std::int64_t late = 0;
    for (auto& e : engines)
        late += e->getLateSamples();
    return late;
}

bool MonoToMultiConv::waitForWorkers (int timeoutMs)
{
    bool idle = true;
    for (auto& e : engines)
        idle = e->waitUntilIdle (timeoutMs) && idle;
    return idle;
}

std::size_t MonoToMultiConv::getBytesHeld() const noexcept
{
    std::size_t bytes = sizeof (*this)
        + (std::size_t) inputRing.getNumSamples() * (std::size_t) inputRing.getNumChannels() * sizeof (float)
        + (std::size_t) blockOutput.getNumSamples() * (std::size_t) blockOutput.getNumChannels() * sizeof (float)
        + laterResults.bytesHeld();
    for (auto& e : engines)
        bytes += e->getBytesHeld();
    return bytes;
}
