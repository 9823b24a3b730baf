#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>
#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/AlignedFloats.h"
#include "engine/RealFft.h"

// One stage of MonoToMultiConv: the convolution of the convolver's input with one
// contiguous piece of a multichannel impulse response, cut into partitions of equal size,
// by overlap-add in the frequency domain with a frequency-domain delay line.
//
// The first stage (offset 0) is driven by the convolver on the audio thread, also while its
// partition is only partly filled. Every later stage computes whole partitions on its own
// "MatrixConvolutionProcessor" thread, or on the calling thread in single-thread mode and
// when a partition's output is due in the very block that completes it.
//
// A later stage keeps its own input partitions (a small queue the audio thread fills when a
// partition completes) and its own result ring; the audio thread adds the part of that ring
// the stage has published into the block it outputs. So the audio thread and a worker never
// touch the same samples, a worker that falls behind computes the partitions it missed in
// order, and whatever it finishes after its output time is simply never heard.
class MonoToMultiConvEngine : private juce::Thread
{
public:
    explicit MonoToMultiConvEngine (const juce::AudioBuffer<float>& masterInputRing);
    ~MonoToMultiConvEngine() override;

    MonoToMultiConvEngine (const MonoToMultiConvEngine&) = delete;
    MonoToMultiConvEngine& operator= (const MonoToMultiConvEngine&) = delete;

    // priority: 0 (lowest) to 10 (highest), ignored for the first stage, which has no worker.
    // maxBlockSize: the longest block the convolver hands to process (its first partition size).
    void setup (const juce::dsp::ProcessSpec& spec, int numOutputs, int offset, int partitionSize,
                int numPartitions, float maxCrossfadeSeconds, int priority, int maxBlockSize);

    // Back to sample clock zero: delay line, partial results and queues cleared, a running
    // cross-fade ended on the incoming response, a staged response adopted at once.
    // Waits while a worker finishes the partition it is computing.
    void reset();

    //==============================================================================
    // Audio thread.

    // Ramp rebuild, fade start and fade end. A later stage does them only when its worker
    // is not computing; otherwise they wait for the next block.
    void blockHousekeeping();

    // First stage: adds the output of numSamples new input samples, written from
    // inputWritePos on in the master input ring, into blockOutput from sample 0 on.
    void processFirstStage (int inputWritePos, int numSamples, juce::AudioBuffer<float>& blockOutput);

    // Later stage: numSamples new input samples have been written from inputWritePos on,
    // the first of them at sample clock blockStart; the caller's block ends at callEnd.
    // Completes partitions and hands them to the worker, or computes them here in
    // single-thread mode or when their output is due before the caller's block ends.
    void advance (std::int64_t blockStart, int inputWritePos, int numSamples, std::int64_t callEnd, bool singleThread);

    // Later stage: when results up to neededEnd are not published yet and their partitions
    // still wait in the queue (the worker has not been scheduled), computes them here, as
    // long as the worker is not busy; never waits for it.
    void catchUp (std::int64_t neededEnd);

    // Later stage: adds the published results for clocks blockStart .. blockStart + numSamples
    // into blockOutput; samples not yet published are counted as late.
    void addPublishedOutput (std::int64_t blockStart, int numSamples, juce::AudioBuffer<float>& blockOutput);

    // Cross-fade length in samples; the ramps follow at the next housekeeping or reset.
    void setCrossfadeLength (int numSamples) noexcept;

    //==============================================================================
    // Loading side.

    bool isResponsePending() const noexcept { return newIrPending.load (std::memory_order_acquire); }
    // Transforms the stage's part of the response into the staging set and publishes it.
    void stageResponse (const juce::AudioBuffer<float>& impulseResponse);

    //==============================================================================
    // Inspection and tests.

    int getPartitionSize() const noexcept { return partitionSize; }
    int getNumPartitions() const noexcept { return numPartitions; }
    int getOffset() const noexcept { return offset; }
    int getTransformSize() const noexcept { return fftSize; }
    int getCrossfadeLength() const noexcept { return crossfadeLength.load(); }
    bool isCrossfading() const noexcept { return crossfading.load(); }
    bool hasWorker() const noexcept { return ! isFirst; }
    juce::Thread::Priority getWorkerPriority() const noexcept { return workerPriority; }
    std::int64_t getLateSamples() const noexcept { return lateSamples.load (std::memory_order_relaxed); }
    // Waits until the worker has computed every partition handed to it.
    bool waitUntilIdle (int timeoutMs);
    std::size_t getBytesHeld() const noexcept;
    // Test hook: holding this from another thread looks like a worker busy with a partition.
    juce::CriticalSection& getLockForTesting() noexcept { return engineLock; }

    // Maps the 0..10 priority scale onto JUCE 7's five thread priorities.
    static juce::Thread::Priority toThreadPriority (int priority) noexcept;

private:
    void run() override;

    // The spectrum of the input samples (two spans, the second may be empty) goes into
    // the delay line's newest slot; the rest of the transform input is zero.
    void transformInput (const float* first, int numFirst, const float* second, int numSecond);
    void getInputFromMaster (int readPos, int numSamples);
    // Tails of the next partition: products of delay-line entries 1 .. numPartitions - 1.
    void convolutionTail();
    // Per output channel: partition 0's product plus the tail, back to time, cross-faded,
    // plus the overlap; result samples sourceOffset .. sourceOffset + numSamples - 1 go to
    // emit (channel, samples, numSamples). On a complete partition the overlap is renewed,
    // the delay line steps and the next tails are computed.
    template <typename Emit>
    void storeOutput (int numSamples, int sourceOffset, bool partitionComplete, Emit&& emit);
    // A whole partition of a later stage (queue index j), under engineLock.
    void computePartition (std::int64_t j, const float* first, int numFirst, const float* second, int numSecond);
    void computeQueuedPartition (std::int64_t j);
    void drainQueue();
    void rebuildRamps() noexcept;
    void endCrossfade() noexcept;

    float* spectrumOf (AlignedFloats& set, int partition, int channel) noexcept
    {
        return set.get() + ((std::size_t) partition * (std::size_t) numOutputs + (std::size_t) channel) * (std::size_t) specStride;
    }

    static constexpr int queueSlots = 3;

    juce::dsp::ProcessSpec spec { 44100.0, 512, 1 };
    const juce::AudioBuffer<float>& masterInputRing;
    int numOutputs = 0;
    int fill = 0;                  // input samples of the current partition received so far
    int fdlIndex = 0;              // slot of the newest input spectrum
    int partitionSize = 512;
    int numPartitions = 0;
    int offset = 0;
    bool isFirst = true;
    int fftSize = 1024;            // N: transform size
    int specStride = 0;            // floats per packed spectrum row (N + 1, aligned)
    juce::Thread::Priority workerPriority = juce::Thread::Priority::normal;

    std::atomic<bool> crossfadeLengthChanged { false };
    std::atomic<int> crossfadeLength { 2205 };
    int maxCrossfadeLength = 44100;
    int rampLength = 0;            // crossfadeLength as the ramps hold it (clamped)
    std::vector<float> fadeIn;     // maxCrossfadeLength values, beyond: 1; the fade-out ramp is 1 - fadeIn
    int crossfadePos = 0;          // ramp index of the next output sample this stage delivers
    std::atomic<bool> crossfading { false };
    std::atomic<bool> newIrPending { false };

    std::unique_ptr<RealFft> fft;   // the stage's own processing
    std::unique_ptr<RealFft> irFft; // staging, on the loading side
    juce::WaitableEvent inputReady; // auto-reset

    AlignedFloats inputSpectra;     // numPartitions rows
    AlignedFloats irCurrent, irIncoming, irStaging; // numPartitions x numOutputs rows each
    AlignedFloats tailCurrent, tailIncoming;        // numOutputs rows each, none with a single partition
    AlignedFloats zeroTail;                         // the tails of a single-partition stage
    AlignedFloats accumulator;      // one row: partition 0's product plus the tail
    AlignedFloats overlap;          // numOutputs x P: second half of the last partition's result
    AlignedFloats timeCurrent, timeIncoming;        // N samples each
    AlignedFloats inputTime;        // N samples: transform input of the stage's processing
    AlignedFloats stagingTime;      // N samples: transform input of the staging side

    // Later stages: input partitions queued for the worker, and the results it publishes.
    AlignedFloats queuedInput;      // queueSlots x P
    std::int64_t queuedIndex[queueSlots] {};
    std::atomic<std::int64_t> partitionsSignalled { 0 };
    std::atomic<std::int64_t> partitionsDone { 0 };
    AlignedFloats resultRing;       // numOutputs x resultRingLength
    int resultRingLength = 0;
    std::atomic<std::int64_t> publishedEnd { 0 }; // results are complete up to this clock
    std::atomic<std::int64_t> lateSamples { 0 };

    juce::CriticalSection engineLock; // held for one partition, and for housekeeping and reset
};
