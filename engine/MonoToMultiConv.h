#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>
#include <juce_dsp/juce_dsp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/MonoToMultiConvEngine.h"
#include "engine/ResultAccumulator.h"

// Zero-latency convolution of one input channel with a multichannel impulse response:
// response channel c feeds output channel c. The response is cut into partitions grouped
// into stages whose partition size doubles from stage to stage; the first stage runs on the
// calling thread in every block, the later ones on their own worker threads, or in
// single-thread mode on the calling thread, each partition's work spread over the blocks
// before its output is due. The later stages add their results into one accumulator that
// each block reads once. A new response is staged by the loading side and faded in by process.
class MonoToMultiConv
{
public:
    MonoToMultiConv();
    ~MonoToMultiConv();

    MonoToMultiConv (const MonoToMultiConv&) = delete;
    MonoToMultiConv& operator= (const MonoToMultiConv&) = delete;

    // Builds the stages and rings for responses of up to irLength samples and resets.
    // A first partition size below 1 is taken as 1, a partition count per stage below 2 as 2.
    void prepare (juce::dsp::ProcessSpec spec, int numOutputs, int firstPartitionSize, int maxPartitionSize,
                  int irLength, int maxPartitionsPerEngine, float maxCrossfadeSeconds);
    void reset();
    // Channel 0 of buffer is the input; on return channels below numOutputs hold the outputs
    // and every other channel is zero. Blocks longer than the first partition size are cut.
    void process (juce::AudioBuffer<float>& buffer, bool singleThread);
    // Stages a new response; false (nothing changed) while a staged one is not yet being faded in,
    // and false when the memory for the response could not be had (stages already staged keep it).
    bool setImpulseResponse (juce::AudioBuffer<float>& impulseResponse);
    void setCrossfadeTime (float seconds);

    //==============================================================================
    // Inspection, benchmarks and tests.
    // transforms: forward and inverse transforms the stage has computed since it was set up.
    struct StageInfo { int partitionSize, numPartitions, offset, transformSize; bool hasWorker; juce::Thread::Priority priority;
                       std::int64_t lateSamples, transforms; };
    std::vector<StageInfo> getStages() const;
    int getFirstPartitionSize() const noexcept { return firstPartitionSize; }
    int getMaxPartitionSize() const noexcept { return maxPartitionSize; }
    int getTotalLength() const noexcept { return totalLength; }
    int getNumOutputs() const noexcept { return numOutputs; }
    int getInputRingLength() const noexcept { return inputRing.getNumSamples(); }
    bool isCrossfading() const noexcept;
    // Output samples (per stage) whose partition came too late, since the last reset.
    std::int64_t getLateSamples() const noexcept;
    // Test hook: waits until every worker has computed every partition handed to it.
    bool waitForWorkers (int timeoutMs = 10000);
    std::size_t getBytesHeld() const noexcept;
    // Test hook: the lock a stage's worker holds while it computes.
    juce::CriticalSection& getStageLockForTesting (int stage) { return engines[(std::size_t) stage]->getLockForTesting(); }
    MonoToMultiConvEngine& getStageForTesting (int stage) { return *engines[(std::size_t) stage]; }
   #if AULIX_ENGINE_TEST_HOOKS
    ResultAccumulator& getResultsForTesting() noexcept { return laterResults; }
   #endif

private:
    void processSubBlock (const float* input, int numSamples, std::int64_t callEnd, bool singleThread);

    juce::dsp::ProcessSpec spec { 44100.0, 512, 1 };
    int firstPartitionSize = 512;
    int maxPartitionSize = 8192;
    int totalLength = 44100;
    int numOutputs = 0;
    juce::AudioBuffer<float> inputRing;   // input history, long enough for the longest partition plus a block
    juce::AudioBuffer<float> blockOutput; // numOutputs x firstPartitionSize: the output being gathered
    int inputWritePos = 0;
    std::int64_t sampleClock = 0;         // samples processed since the last reset
    bool prepared = false;
    ResultAccumulator laterResults;       // what the later stages add, read once per sub-block
    std::vector<std::unique_ptr<MonoToMultiConvEngine>> engines; // after laterResults: they add into it
    juce::CriticalSection stagingLock;    // one staging at a time
};
