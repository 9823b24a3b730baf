#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>
#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/AlignedFloats.h"
#include "engine/CrossfadeRamp.h"
#include "engine/PartitionQueue.h"
#include "engine/ResultAccumulator.h"
#include "engine/RealFft.h"
#include "engine/ResponseSets.h"
#include "engine/WakeUpEvent.h"

// One stage of MonoToMultiConv: the convolution of the convolver's input with one
// contiguous piece of a multichannel impulse response, cut into partitions of equal size,
// by overlap-add in the frequency domain with a frequency-domain delay line.
//
// The first stage (offset 0) is driven by the convolver on the audio thread, also while its
// partition is only partly filled. Every later stage hands each complete partition to its
// PartitionQueue and computes it in work units: unit 0 transforms the partition's input,
// unit 1 + c computes output channel c (all spectrum products, the inverse transform, the
// cross-fade, the overlap) and adds it into the convolver's ResultAccumulator, then the
// partition is published (`publishedEnd`). Its "MatrixConvolutionProcessor"
// thread computes whole partitions, a unit at a time; in single-thread mode the calling
// thread spreads the units of each partition evenly over the blocks from the one that
// completes it to the one that reads its first output sample, so no block carries a whole
// long partition. In multi-thread mode a stage whose output is due too soon after its
// partition completes for a worker to be woken reliably has the calling thread behind its
// worker: a block later on the same schedule, it computes the units the worker has not.
//
// The audio thread and a worker never touch the same samples, a worker that falls behind
// computes the partitions it missed in order, and whatever it finishes after its output
// time is never heard. When the worker of such a stage is held up in the middle of a
// partition, holding the lock, as the partition's output falls due, the calling thread
// delivers the output of the channels the worker has not delivered from its own copy of the
// work, without the lock; each channel's output is delivered once, by whoever claims it
// first, and the worker still computes every unit, since it owns the stage's state.
class MonoToMultiConvEngine : private juce::Thread
{
public:
    // The stage reads the convolver's input ring and adds its results into laterResults.
    MonoToMultiConvEngine (const juce::AudioBuffer<float>& masterInputRing, ResultAccumulator& laterResults);
    ~MonoToMultiConvEngine() override;

    MonoToMultiConvEngine (const MonoToMultiConvEngine&) = delete;
    MonoToMultiConvEngine& operator= (const MonoToMultiConvEngine&) = delete;

    // priority: 0 (lowest) to 10 (highest), ignored for the first stage, which has no worker.
    // maxBlockSize: the longest block the convolver hands to process (its first partition size).
    // spreadPhase: 0 to 1, where in the interval between two of its units the calling thread's
    // spread begins (see spreadDelay).
    void setup (const juce::dsp::ProcessSpec& spec, int numOutputs, int offset, int partitionSize,
                int numPartitions, float maxCrossfadeSeconds, int priority, int maxBlockSize,
                double spreadPhase);

    // Back to sample clock zero: delay line, partial results and queues cleared, a running
    // cross-fade ended on the incoming response, a staged response adopted at once.
    // Waits while a worker finishes the partition it is computing.
    void reset();

    //==============================================================================
    // Audio thread.

    // Ramp length, fade start and fade end. A later stage does them only when its worker
    // is not computing (otherwise they wait for the next block), and ends a fade only
    // between partitions.
    void blockHousekeeping();

    // First stage: adds the output of numSamples new input samples, written from
    // inputWritePos on in the master input ring, into blockOutput from sample 0 on.
    void processFirstStage (int inputWritePos, int numSamples, juce::AudioBuffer<float>& blockOutput);

    // Later stage: numSamples new input samples have been written from inputWritePos on,
    // the first of them at sample clock blockStart; the caller's block ends at callEnd.
    // Queues a completed partition; in single-thread mode computes this block's share of the
    // waiting partitions' units, otherwise wakes the worker, computes the partition here when
    // its output is due before the caller's block ends, and behind the worker of a short stage
    // computes the units that the worker has not done by their block-late schedule.
    void advance (std::int64_t blockStart, int inputWritePos, int numSamples, std::int64_t callEnd, bool singleThread);

    // Later stage, multi-thread mode, after the first stage's work: computes the units due by
    // blockEnd that the worker has not done (results due in this block, or the block-late
    // schedule of a short stage whose worker advance found busy), unless the worker is in the
    // middle of a unit right then; never waits for it.
    void catchUp (std::int64_t blockEnd);

    // Later stage: whether its results are published (or delivered around a worker held up)
    // up to blockEnd; the samples of the
    // block blockEnd - numSamples .. blockEnd that are not are counted as late (and are
    // never heard: the accumulator takes nothing below what has been read), and so are those
    // computed from the silence of a partition whose input was dropped.
    bool isPublishedFor (std::int64_t blockEnd, int numSamples) noexcept;
    // The block went out without any later stage's results (a late stage was adding into it
    // right then): counts its samples as late where isPublishedFor did not.
    void countSkippedBlock (std::int64_t blockEnd, int numSamples) noexcept;

    // The lane of the convolver's ResultAccumulator its worker adds into (set before reset).
    void setResultLane (int lane) noexcept { resultLane = lane; }
    int getResultLane() const noexcept { return resultLane; }

    // Cross-fade length in samples; the ramp follows at the next housekeeping or reset.
    void setCrossfadeLength (int numSamples) noexcept;

    //==============================================================================
    // Loading side.

    bool isResponsePending() const noexcept { return responses.isPending(); }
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
    // Multi-thread mode: the calling thread computes what the worker has not done in time.
    bool isBackedByCaller() const noexcept { return backedByCaller; }
    // Multi-thread mode too leaves its partitions to the calling thread.
    bool isComputedByCaller() const noexcept { return computedByCaller; }
    juce::Thread::Priority getWorkerPriority() const noexcept { return workerPriority; }
    std::int64_t getLateSamples() const noexcept { return lateSamples.load (std::memory_order_relaxed); }
    // Forward and inverse transforms computed since set-up, on any thread.
    std::int64_t getTransformCount() const noexcept { return transformCount.load (std::memory_order_relaxed); }
    // Partitions handed to the worker so far (multi-thread mode), counted from set-up or reset.
    std::int64_t getPartitionsHandedOver() const noexcept { return handedOverEnd.load (std::memory_order_relaxed); }
    // Waits until the worker has computed every partition handed to it (none for a stage the caller computes).
    bool waitUntilIdle (int timeoutMs);
    std::size_t getBytesHeld() const noexcept;
    // Test hook: holding this from another thread looks like a worker busy with a partition.
    juce::CriticalSection& getLockForTesting() noexcept { return engineLock; }
    // Test hook: a worker held off computes nothing, as one that is never scheduled.
    void holdOffWorkerForTesting (bool holdOff) noexcept
    {
        workerHeldOff.store (holdOff, std::memory_order_release);
        if (! holdOff)
            inputReady.signal();
    }
    // Test hook: the worker stops before this unit of the next partition it computes that
    // far, holding the stage lock, as one preempted in the middle of a partition, until
    // released with -1. Which partition it stopped in, or -1 while it has not.
    void stallWorkerForTesting (int unit) noexcept;
    std::int64_t getStalledPartitionForTesting() const noexcept { return stalledPartition.load (std::memory_order_acquire); }
   #if AULIX_ENGINE_TEST_HOOKS
    WakeUpEvent& getWakeUpForTesting() noexcept { return inputReady; }
   #endif

    // Maps the 0..10 priority scale onto JUCE 7's five thread priorities.
    static juce::Thread::Priority toThreadPriority (int priority) noexcept;

private:
    void run() override;

    // The spectrum of the input samples (two spans, the second may be empty; a null span is
    // silence) goes into spectrum, by the given transform with time as its scratch; the rest of
    // the transform input is zero. transformInput puts it into the delay line's newest slot.
    void transform (const float* first, int numFirst, const float* second, int numSecond,
                    RealFft& transformer, float* time, float* spectrum) noexcept;
    void transformInput (const float* first, int numFirst, const float* second, int numSecond);
    // One transform of the stage's size done, on the calling thread.
    void countTransform() noexcept;
    void getInputFromMaster (int readPos, int numSamples);
    // What a channel's result is computed from and into: the newest partition's spectrum (in
    // the delay line's slot newestSlot, or a copy of it), the older ones from the delay line;
    // scratch of the thread that computes; the overlap of the previous partition, and where a
    // complete partition leaves its own (null: nowhere).
    struct ChannelWork
    {
        const float* newest;
        int newestSlot;
        RealFft& fft;
        float* accumulator;
        float* time;
        float* timeIncoming;
        const float* overlapIn;
        float* overlapOut;
    };
    // The stage's own: its delay line as it stands, its scratch, the overlap rows of partition j.
    ChannelWork ownWork (std::int64_t j) noexcept;

    // acc = the products of the delay line with one response set for output channel c: the
    // first stage takes partition 0's product plus its precomputed tail, a later stage all
    // partitions. False (acc untouched) when the result is silent.
    bool sumProducts (const float* set, int c, const float* tail, const ChannelWork& work) noexcept;
    // First stage: tails of the next partition, products of delay-line entries 1 .. numPartitions - 1.
    void convolutionTail();
    // Output channel c of the partition work.newest holds, back in time in work.time: samples
    // [from, to) with the overlap added and, while fading, cross-faded at ramp index
    // rampBase + i. A complete partition leaves its second half as the overlap.
    const float* channelResult (int c, int from, int to, bool complete, bool fading,
                                const CrossfadeRamp& fadeRamp, int rampBase, const ChannelWork& work) noexcept;

    // Later stages, stage lock held: runs units of the oldest waiting partition up to
    // targetUnits; true when that partition is complete and published. A worker takes the
    // accumulator's writer token for each channel it adds; the audio thread adds into its own ring.
    bool runUnits (int targetUnits, bool onAudioThread);
    int numUnits() const noexcept { return 1 + numOutputs; }
    // The units due by blockEnd of the partitions below endPartition, on the calling thread: all
    // of single-thread mode's, or behind a worker (multi-thread mode) those a block-late schedule asks for.
    void runDueUnits (std::int64_t blockEnd, bool behindWorker, std::int64_t endPartition);
    // How many units of the oldest waiting partition the calling thread's schedule (or, behind a
    // worker, the block-late schedule) has done by blockEnd.
    int unitsDueBy (std::int64_t blockEnd, bool behindWorker) const noexcept;
    void drainQueue();
    // Audio thread: the waiting partitions are the worker's now; wakes it.
    void handOverToWorker() noexcept;
    // Whoever claims channel c of partition j first delivers its output; false: already delivered.
    bool claimChannel (int c, std::int64_t j) noexcept;
    // Audio thread, the worker holding the lock: delivers the output of the channels of the
    // waiting partition that the block-late schedule has due by blockEnd (all of them in the
    // block that reads its first output) and the worker has not delivered, from the calling
    // thread's own transform and scratch, reading only what the worker does not write.
    void deliverAroundWorker (std::int64_t blockEnd) noexcept;
    // Results complete (published by the stage, or delivered around its worker) below this clock.
    std::int64_t deliveredEnd() const noexcept;
    // Audio thread: partition j's input was dropped (queue full), so every output its input
    // reaches is wrong: counted late as it is read.
    void noteDroppedPartition (std::int64_t j) noexcept;
    std::int64_t countDroppedOutput (std::int64_t from, std::int64_t to) noexcept;
    void endCrossfade() noexcept;
    void releaseSpareOffThisThread() noexcept;

    float* spectrumOf (float* set, int partition, int channel) const noexcept
    {
        return set + ((std::size_t) partition * (std::size_t) numOutputs + (std::size_t) channel) * (std::size_t) specStride;
    }
    const float* spectrumOf (const float* set, int partition, int channel) const noexcept
    {
        return set + ((std::size_t) partition * (std::size_t) numOutputs + (std::size_t) channel) * (std::size_t) specStride;
    }
    const float* delayLineEntry (int newestSlot, int q) const noexcept
    {
        int slot = newestSlot + q;
        if (slot >= numPartitions)
            slot -= numPartitions;
        return inputSpectra.get() + (std::size_t) slot * (std::size_t) specStride;
    }
    // Every partition moves the newest slot one down, from slot 0 for partition 0 on.
    int slotOf (std::int64_t j) const noexcept { return (int) ((numPartitions - j % numPartitions) % numPartitions); }
    float* overlapRow (std::int64_t j) noexcept
    {
        return overlap.get() + (std::size_t) (j & (overlapRows - 1)) * (std::size_t) numOutputs * (std::size_t) partitionSize;
    }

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
    // Spread by the calling thread: samples from a partition's completion to its first output
    // sample, whose block computes the last units. Short enough that every partition is complete
    // a block before the next one completes (housekeeping then finds none half done).
    int spreadWindow = 0;
    int spreadBlock = 1;           // the longest block: the spread's step
    // The spread starts this many samples (less than the interval between two units) after
    // the partition completes. Convolvers run in step, so without it the units of their long
    // stages, each a large transform, would all land in the same blocks.
    int spreadDelay = 0;
    // Its first output is due too soon after a partition completes for a worker to be woken
    // reliably: in multi-thread mode the calling thread keeps up with the spread, a block
    // behind, and computes whatever the worker has not done by then.
    bool backedByCaller = false;
    static constexpr double backedDeadlineSeconds = 0.04;
    // Shorter still: the calling thread spreads its partitions in multi-thread mode too.
    bool computedByCaller = false;
    static constexpr double callerComputesDeadlineSeconds = 0.02;
    juce::Thread::Priority workerPriority = juce::Thread::Priority::normal;
    int workerNice = 0;            // the priority as a Linux nice value: 0 for the second stage

    std::atomic<bool> crossfadeLengthChanged { false };
    std::atomic<int> crossfadeLength { 2205 };
    CrossfadeRamp ramp;
    int crossfadePos = 0;          // ramp index of the next output sample this stage delivers
    std::atomic<bool> crossfading { false };
    ResponseSets responses;

    std::unique_ptr<RealFft> fft;   // the stage's own processing
    std::unique_ptr<RealFft> irFft; // staging, on the loading side
    WakeUpEvent inputReady;         // auto-reset; the audio thread's signal never waits
    std::atomic<std::int64_t> transformCount { 0 };

    AlignedFloats inputSpectra;     // numPartitions rows
    AlignedFloats tailCurrent, tailIncoming; // first stage with several partitions: numOutputs rows each
    AlignedFloats accumulator;      // one row
    // numOutputs x P: second half of the last partition's result. A stage the calling thread
    // backs up keeps two rows, partition j reading row j % 2 and writing the other, so the
    // calling thread can read a partition's overlap while the worker writes the next one.
    AlignedFloats overlap;
    int overlapRows = 1;
    AlignedFloats timeCurrent, timeIncoming; // N samples each; timeIncoming is also the forward transform's input

    // Later stages: the hand-off to and from whoever computes the partitions.
    PartitionQueue queue;
    ResultAccumulator& laterResults;
    int resultLane = ResultAccumulator::sharedLane;
    std::atomic<std::int64_t> publishedEnd { 0 }; // results are complete below this clock
    std::atomic<std::int64_t> lateSamples { 0 };
    // Audio thread: output spans computed from a dropped partition's silence, oldest first, not
    // yet read; and what isPublishedFor counted late of the block it looked at.
    struct ClockSpan { std::int64_t from, to; };
    static constexpr int maxDroppedSpans = 4;
    ClockSpan droppedSpans[maxDroppedSpans] {};
    int numDroppedSpans = 0;
    std::int64_t lateInLastBlock = 0;
    int unitsDone = 0;                                 // the oldest waiting partition's progress
    bool lastBlockSingleThread = false;                // audio thread
    std::int64_t callerPartitionsEnd = 0;              // audio thread: partitions below it are its own to finish
    bool handOverPending = false;                      // audio thread: waiting partitions not yet handed over
    // A long stage's worker is woken this many samples after its partition completes, and
    // is due to be woken at wakeAt (audio thread; -1: no wake-up waits).
    int wakeDelay = 0;
    std::int64_t wakeAt = -1;
    std::atomic<std::int64_t> handedOverEnd { 0 };     // partitions below it were handed to the worker
    std::atomic<bool> spareToRelease { false };        // a response set waits for the worker to free it
    std::atomic<bool> partitionsHandedOver { false };  // the audio thread left waiting partitions to the worker
    std::atomic<bool> callerWaiting { false };         // the audio thread found the lock busy with units due
    std::atomic<bool> workerHeldOff { false };         // tests
    std::atomic<int> stallAtUnit { -1 };               // tests
    std::atomic<std::int64_t> stalledPartition { -1 }; // tests

    // Delivery around a worker held up in the middle of a partition (stages the caller backs up).
    // Per output channel: partitions below it have had that channel's output delivered (claimed).
    std::unique_ptr<std::atomic<std::int64_t>[]> deliveredUpTo;
    // The fade state the oldest waiting partition began with, published by whoever began it:
    // housekeeping may start a fade or change the ramp while it is half done, and it is finished
    // (or delivered around its worker) as it began.
    struct PartitionFade
    {
        bool fading;
        int rampPos;
        CrossfadeRamp ramp;
    };
    PartitionFade capturedFade() const noexcept;
    std::atomic<std::int64_t> capturedPartition { -1 };
    std::atomic<bool> capturedFading { false };
    std::atomic<int> capturedRampPos { 0 };
    std::atomic<int> capturedRampLength { 0 };
    std::int64_t callerDeliveredEnd = 0;   // audio thread
    std::int64_t callerSpectrumPartition = -1; // audio thread: the partition callerSpectrum holds
    std::unique_ptr<RealFft> callerFft;    // audio thread: its own transform and scratch
    AlignedFloats callerSpectrum, callerAccumulator, callerTime, callerTimeIncoming;
    AlignedFloats callerOverlap;           // numOutputs x P: the overlap left by the channels it delivered

    juce::CriticalSection engineLock; // held for partition work, housekeeping and reset
};
