#include "engine/MonoToMultiConvEngine.h"

#include "engine/ComputeTally.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if JUCE_LINUX
 #include <sys/resource.h>
 #include <sys/syscall.h>
 #include <unistd.h>
#endif

namespace
{
int nextPowerOfTwo (int n) noexcept
{
    int p = 1;
    while (p < n)
        p *= 2;
    return p;
}

// y = x * h, or with accumulate y = t + x * h (t may be y itself), on packed spectra of
// size n (n + 1 floats): complex products of bins 0 .. n/2 - 1 in the two halves, the real
// Nyquist product at index n.
template <bool accumulate>
void spectrumProduct (const float* __restrict x, const float* __restrict h, const float* t, float* y, int n) noexcept
{
    const int half = n / 2;
    const float* xr = x;
    const float* xi = x + half;
    const float* hr = h;
    const float* hi = h + half;
    float* yr = y;
    float* yi = y + half;
    for (int k = 0; k < half; ++k)
    {
        float re, im;
        if constexpr (accumulate)
        {
            re = t[k] + xr[k] * hr[k] - xi[k] * hi[k];
            im = t[half + k] + xr[k] * hi[k] + xi[k] * hr[k];
        }
        else
        {
            re = xr[k] * hr[k] - xi[k] * hi[k];
            im = xr[k] * hi[k] + xi[k] * hr[k];
        }
        yr[k] = re;
        yi[k] = im;
    }
    y[n] = accumulate ? t[n] + x[n] * h[n] : x[n] * h[n];
}

void multiply (const float* x, const float* h, float* y, int n) noexcept { spectrumProduct<false> (x, h, nullptr, y, n); }
void multiplyAdd (const float* x, const float* h, const float* t, float* y, int n) noexcept { spectrumProduct<true> (x, h, t, y, n); }

int wrap (std::int64_t clock, int length) noexcept
{
    const auto r = (int) (clock % (std::int64_t) length);
    return r < 0 ? r + length : r;
}
} // namespace

MonoToMultiConvEngine::MonoToMultiConvEngine (const juce::AudioBuffer<float>& inputRing, ResultAccumulator& results)
    : juce::Thread ("MatrixConvolutionProcessor"), masterInputRing (inputRing), laterResults (results)
{
}

MonoToMultiConvEngine::~MonoToMultiConvEngine()
{
    if (! isFirst)
    {
        // Never killed: a killed worker would be freed with the stage in the middle of a unit.
        // It looks at the exit flag between units, so the wait is one unit at most.
        signalThreadShouldExit();
        inputReady.signal();
        waitForThreadToExit (-1);
    }
}

juce::Thread::Priority MonoToMultiConvEngine::toThreadPriority (int priority) noexcept
{
    // The 0..10 scale had 5 as the default: 10 is highest, 8-9 high, 5-7 normal,
    // 2-4 low and 0-1 background, so the second stage (9) runs high and the priority
    // drops a step every few stages as the partitions, and their deadlines, grow.
    if (priority >= 10) return juce::Thread::Priority::highest;
    if (priority >= 8)  return juce::Thread::Priority::high;
    if (priority >= 5)  return juce::Thread::Priority::normal;
    if (priority >= 2)  return juce::Thread::Priority::low;
    return juce::Thread::Priority::background;
}

void MonoToMultiConvEngine::setup (const juce::dsp::ProcessSpec& newSpec, int newNumOutputs, int newOffset,
                                   int newPartitionSize, int newNumPartitions, float maxCrossfadeSeconds,
                                   int priority, int maxBlockSize, double spreadPhase)
{
    spec = newSpec;
    numOutputs = std::max (0, newNumOutputs);
    offset = std::max (0, newOffset);
    partitionSize = std::max (1, newPartitionSize);
    numPartitions = std::max (1, newNumPartitions);
    isFirst = (offset == 0);
    maxBlockSize = std::max (1, maxBlockSize);

    const int maxCrossfadeLength = std::max (0, juce::roundToInt ((float) spec.sampleRate * maxCrossfadeSeconds));
    crossfadeLength = std::min (crossfadeLength.load(), maxCrossfadeLength);
    ramp.setMaxLength (maxCrossfadeLength);
    ramp.setLength (crossfadeLength.load());
    crossfadeLengthChanged = false;

    fftSize = 2 * nextPowerOfTwo (partitionSize);
    specStride = AlignedFloats::alignedStride (RealFft::packedLength (fftSize));
    fft = std::make_unique<RealFft> (fftSize);
    irFft = std::make_unique<RealFft> (fftSize);

    const auto row = (std::size_t) specStride;
    const auto outs = (std::size_t) numOutputs;
    const auto parts = (std::size_t) numPartitions;
    inputSpectra.allocate (parts * row);
    responses.prepare (parts * outs * row);
    // Only the first stage, which computes its partition again at every sub-block, keeps the
    // older partitions' products; a later stage sums them when it computes a channel.
    const bool keepsTails = isFirst && numPartitions > 1;
    tailCurrent.allocate (keepsTails ? outs * row : 0);
    tailIncoming.allocate (keepsTails ? outs * row : 0);
    accumulator.allocate (row);
    timeCurrent.allocate ((std::size_t) fftSize);
    timeIncoming.allocate ((std::size_t) fftSize);
    overlapRows = 1;
    callerFft.reset();
    deliveredUpTo.reset();
    if (isFirst)
        overlap.allocate (outs * (std::size_t) partitionSize);
    else
    {
        queue.prepare (partitionSize);
        spreadWindow = std::max (0, std::min (offset - partitionSize, partitionSize - 2 * maxBlockSize));
        spreadBlock = maxBlockSize;
        spreadDelay = (int) (juce::jlimit (0.0, 1.0, spreadPhase) * spreadWindow / (numOutputs + 2));
        // From a partition's completion to the read of its first output sample a worker has
        // offset - P samples plus a block. A woken worker typically runs within 40 to 90 us,
        // but on a virtual machine it took up to 6 ms when idle and 18 ms among many busy
        // threads: where that can miss the deadline, the calling thread backs the worker up.
        // Busy workers of long stages, all woken at once when their partitions complete in
        // step across convolvers, also preempt a short stage's worker in the middle of a unit,
        // so the stages with the shortest deadlines are not handed to a worker at all. Nor are
        // the next ones up to 20 ms: a worker's wake-up and sleep per partition cost more CPU
        // than their spread work on the calling thread (on a virtual machine each context
        // switch costs tens of microseconds of CPU).
        const int deadline = offset - partitionSize + maxBlockSize;
        const double deadlineSeconds = (double) deadline / std::max (1.0, spec.sampleRate);
        computedByCaller = deadlineSeconds < callerComputesDeadlineSeconds;
        backedByCaller = ! computedByCaller && deadlineSeconds < backedDeadlineSeconds;
        // The partitions of every convolver's long stages complete in the same block: their
        // workers, all woken at once, would take every processor for a block or two and slow
        // the audio thread down (caches, memory, a virtual machine's host). Each is woken at a
        // phase of its own within the first half of its time instead.
        wakeDelay = computedByCaller || backedByCaller
                      ? 0
                      : (int) (juce::jlimit (0.0, 1.0, spreadPhase) * std::max (0, std::min (deadline / 2, partitionSize - maxBlockSize)));
        deliveredUpTo = std::make_unique<std::atomic<std::int64_t>[]> (outs);
        if (backedByCaller)
        {
            overlapRows = 2;
            callerFft = std::make_unique<RealFft> (fftSize);
            callerSpectrum.allocate (row);
            callerAccumulator.allocate (row);
            callerTime.allocate ((std::size_t) fftSize);
            callerTimeIncoming.allocate ((std::size_t) fftSize);
            callerOverlap.allocate (outs * (std::size_t) partitionSize);
        }
        overlap.allocate ((std::size_t) overlapRows * outs * (std::size_t) partitionSize);
        workerPriority = toThreadPriority (priority);
        workerNice = juce::jlimit (0, 19, 2 * (9 - priority));
        // A short stage's worker runs in real time at the lowest priority where the system
        // permits: above every normal thread, so long stages completing together cannot hold
        // it up in the middle of a partition, and below any host's audio thread.
        juce::Thread::RealtimeOptions lowestRealtime;
        lowestRealtime.priority = 0;
        if (! (backedByCaller && startRealtimeThread (lowestRealtime)))
            startThread (workerPriority);
    }
}

void MonoToMultiConvEngine::setCrossfadeLength (int numSamples) noexcept
{
    if (numSamples != crossfadeLength.load())
    {
        crossfadeLength = numSamples;
        crossfadeLengthChanged = true;
    }
}

void MonoToMultiConvEngine::reset()
{
    const juce::ScopedLock sl (engineLock);
    fill = 0;
    fdlIndex = 0;
    inputReady.reset();
    queue.reset();
    publishedEnd = offset;
    lateSamples = 0;
    numDroppedSpans = 0;
    lateInLastBlock = 0;
    unitsDone = 0;
    lastBlockSingleThread = false;
    callerPartitionsEnd = 0;
    handOverPending = false;
    partitionsHandedOver = false;
    handedOverEnd = 0;
    wakeAt = -1;
    callerWaiting = false;
    if (deliveredUpTo != nullptr)
        for (int c = 0; c < numOutputs; ++c)
            deliveredUpTo[(std::size_t) c].store (0);
    capturedPartition = -1;
    callerDeliveredEnd = 0;
    callerSpectrumPartition = -1;

    inputSpectra.clear();
    tailCurrent.clear();
    tailIncoming.clear();
    accumulator.clear();
    overlap.clear();
    timeCurrent.clear();
    timeIncoming.clear();

    if (crossfadeLengthChanged.exchange (false))
        ramp.setLength (crossfadeLength.load());
    if (responses.adoptAtOnce (crossfading.load()))
        releaseSpareOffThisThread();
    crossfadePos = offset;
    crossfading = false;
}

void MonoToMultiConvEngine::endCrossfade() noexcept
{
    crossfading = false;
    if (responses.endFade())
        releaseSpareOffThisThread();
    tailCurrent.swap (tailIncoming);
}

void MonoToMultiConvEngine::releaseSpareOffThisThread() noexcept
{
    // The worker frees it; the first stage's small set stays for the next staging.
    if (! isFirst)
    {
        spareToRelease.store (true, std::memory_order_release);
        inputReady.signal();
    }
}

void MonoToMultiConvEngine::blockHousekeeping()
{
    // The worker holds the lock while it computes; never wait for it here.
    const juce::ScopedTryLock sl (engineLock);
    if (! sl.isLocked())
        return;

    // A partition already begun keeps the ramp and fade state it began with.
    if (crossfadeLengthChanged.exchange (false))
        ramp.setLength (crossfadeLength.load());

    if (! crossfading && responses.startFade())
    {
        // The incoming path's first partition has no tail of its own yet: it uses the current one.
        if (tailCurrent.size() > 0)
            std::memcpy (tailIncoming.get(), tailCurrent.get(), tailCurrent.bytes());
        crossfading = true;
        crossfadePos = offset;
    }

    if (crossfading && unitsDone == 0 && crossfadePos >= ramp.getLength())
        endCrossfade();
    if (! crossfading && responses.giveBack())
        releaseSpareOffThisThread();
}

void MonoToMultiConvEngine::transformInput (const float* first, int numFirst, const float* second, int numSecond)
{
    // timeIncoming is free between channel results.
    transform (first, numFirst, second, numSecond, *fft, timeIncoming.get(),
               inputSpectra.get() + (std::size_t) fdlIndex * (std::size_t) specStride);
}

void MonoToMultiConvEngine::transform (const float* first, int numFirst, const float* second, int numSecond,
                                       RealFft& transformer, float* time, float* spectrum) noexcept
{
    int n = 0;
    if (numFirst > 0 && first != nullptr)
        std::memcpy (time, first, (std::size_t) numFirst * sizeof (float)), n = numFirst;
    if (numSecond > 0 && second != nullptr)
        std::memcpy (time + n, second, (std::size_t) numSecond * sizeof (float)), n += numSecond;
    std::memset (time + n, 0, (std::size_t) (fftSize - n) * sizeof (float));
    transformer.forward (time, spectrum);
    countTransform();
}

void MonoToMultiConvEngine::countTransform() noexcept
{
    transformCount.fetch_add (1, std::memory_order_relaxed);
    ComputeTally::ofThisThread().addTransforms (fftSize);
}

void MonoToMultiConvEngine::getInputFromMaster (int readPos, int numSamples)
{
    const int ringLength = masterInputRing.getNumSamples();
    const float* ring = masterInputRing.getReadPointer (0);
    const int firstPart = std::min (numSamples, ringLength - readPos);
    transformInput (ring + readPos, firstPart, ring, numSamples - firstPart);
}

bool MonoToMultiConvEngine::sumProducts (const float* set, int c, const float* tail, const ChannelWork& work) noexcept
{
    if (set == nullptr)
    {
        // A silent response; its tail, if any, was computed from silence too.
        return false;
    }
    float* acc = work.accumulator;
    ComputeTally::ofThisThread().addProducts (fftSize, isFirst ? 1 : numPartitions);
    if (tail != nullptr)
        multiplyAdd (work.newest, spectrumOf (set, 0, c), tail, acc, fftSize);
    else
        multiply (work.newest, spectrumOf (set, 0, c), acc, fftSize);
    if (! isFirst)
        for (int p = 1; p < numPartitions; ++p)
            multiplyAdd (delayLineEntry (work.newestSlot, p), spectrumOf (set, p, c), acc, acc, fftSize);
    return true;
}

MonoToMultiConvEngine::ChannelWork MonoToMultiConvEngine::ownWork (std::int64_t j) noexcept
{
    return { delayLineEntry (fdlIndex, 0), fdlIndex, *fft, accumulator.get(), timeCurrent.get(), timeIncoming.get(),
             overlapRow (j), overlapRow (j + 1) };
}

void MonoToMultiConvEngine::convolutionTail()
{
    if (tailCurrent.size() == 0)
        return; // a single partition: no tail
    const bool fading = crossfading.load();
    const float* current = responses.getCurrent();
    const float* incoming = responses.getIncoming();
    const int setsSummed = (current != nullptr ? 1 : 0) + (fading && incoming != nullptr ? 1 : 0);
    ComputeTally::ofThisThread().addProducts (fftSize, setsSummed * numOutputs * (numPartitions - 1));
    for (int c = 0; c < numOutputs; ++c)
    {
        float* tail = tailCurrent.get() + (std::size_t) c * (std::size_t) specStride;
        float* tailIn = tailIncoming.get() + (std::size_t) c * (std::size_t) specStride;
        std::memset (tail, 0, (std::size_t) specStride * sizeof (float));
        if (fading)
            std::memset (tailIn, 0, (std::size_t) specStride * sizeof (float));
        for (int p = 1; p < numPartitions; ++p)
        {
            if (current != nullptr)
                multiplyAdd (delayLineEntry (fdlIndex, p), spectrumOf (current, p, c), tail, tail, fftSize);
            if (fading && incoming != nullptr)
                multiplyAdd (delayLineEntry (fdlIndex, p), spectrumOf (incoming, p, c), tailIn, tailIn, fftSize);
        }
    }
}

const float* MonoToMultiConvEngine::channelResult (int c, int from, int to, bool complete, bool fading,
                                                   const CrossfadeRamp& fadeRamp, int rampBase, const ChannelWork& work) noexcept
{
    const auto row = (std::size_t) c * (std::size_t) specStride;
    const bool hasTails = tailCurrent.size() > 0;
    float* acc = work.accumulator;
    float* result = work.time;
    const int P = partitionSize;

    if (sumProducts (responses.getCurrent(), c, hasTails ? tailCurrent.get() + row : nullptr, work))
    {
        work.fft.inverse (acc, result);
        countTransform();
    }
    else
        std::memset (result, 0, (std::size_t) fftSize * sizeof (float));

    if (fading)
    {
        float* incoming = work.timeIncoming;
        if (sumProducts (responses.getIncoming(), c, hasTails ? tailIncoming.get() + row : nullptr, work))
        {
            work.fft.inverse (acc, incoming);
            countTransform();
        }
        else
            std::memset (incoming, 0, (std::size_t) fftSize * sizeof (float));
        // The samples the caller uses are [from, to) and, on a complete partition, P .. 2P - 1.
        fadeRamp.mix (result, incoming, from, complete ? 2 * P : to, rampBase);
    }

    const float* ov = work.overlapIn + (std::size_t) c * (std::size_t) P;
    for (int i = from; i < to; ++i)
        result[i] += ov[i];
    if (complete && work.overlapOut != nullptr)
        std::memcpy (work.overlapOut + (std::size_t) c * (std::size_t) P, result + P, (std::size_t) P * sizeof (float));
    return result + from;
}

void MonoToMultiConvEngine::processFirstStage (int inputWritePos, int n, juce::AudioBuffer<float>& blockOutput)
{
    const int ringLength = masterInputRing.getNumSamples();
    const int P = partitionSize;
    int done = 0;
    while (done < n)
    {
        const int chunk = std::min (P - fill, n - done);
        const int readPos = wrap (inputWritePos + done - fill, ringLength);
        getInputFromMaster (readPos, fill + chunk);
        const bool complete = (fill + chunk == P);
        const bool fading = crossfading.load();
        const auto work = ownWork (0);
        // Result sample `fill` lands on the next output sample, whose ramp index is crossfadePos.
        for (int c = 0; c < numOutputs; ++c)
            juce::FloatVectorOperations::add (blockOutput.getWritePointer (c, done),
                                              channelResult (c, fill, fill + chunk, complete, fading, ramp, crossfadePos - fill, work),
                                              chunk);
        if (fading)
            crossfadePos += chunk;
        if (complete)
        {
            fdlIndex = fdlIndex == 0 ? numPartitions - 1 : fdlIndex - 1;
            convolutionTail();
        }
        fill = complete ? 0 : fill + chunk;
        done += chunk;
    }
}

bool MonoToMultiConvEngine::runUnits (int targetUnits, bool onAudioThread)
{
    const std::int64_t j = queue.done();
    const int P = partitionSize;
    const std::int64_t firstOutput = j * P + offset;
    if (unitsDone == 0)
    {
        jassert (fdlIndex == slotOf (j));
        capturedFading.store (crossfading.load(), std::memory_order_relaxed);
        capturedRampPos.store (crossfadePos, std::memory_order_relaxed);
        capturedRampLength.store (ramp.getLength(), std::memory_order_relaxed);
        capturedPartition.store (j, std::memory_order_release);
    }
    const auto fade = capturedFade();
    const auto work = ownWork (j);
    for (; unitsDone < std::min (targetUnits, numUnits()); ++unitsDone)
    {
        if (unitsDone == 0)
        {
            transformInput (queue.inputOf (j), P, nullptr, 0); // a dropped input counts as silence
            continue;
        }
        const int c = unitsDone - 1;
        if (deliveredUpTo[(std::size_t) c].load (std::memory_order_acquire) > j)
        {
            // The calling thread delivered this channel around the worker (only a delivery claims
            // a channel before its unit has run): its overlap is all that is left to take.
            std::memcpy (work.overlapOut + (std::size_t) c * (std::size_t) P,
                         callerOverlap.get() + (std::size_t) c * (std::size_t) P, (std::size_t) P * sizeof (float));
            continue;
        }
        const float* result = channelResult (c, 0, P, true, fade.fading, fade.ramp, fade.rampPos, work);
        if (onAudioThread)
        {
            if (claimChannel (c, j))
                laterResults.addOnAudioThread (c, firstOutput, result, P);
        }
        else
        {
            laterResults.add (resultLane, c, firstOutput, result, P, [this, c, j] { return claimChannel (c, j); });
        }
    }
    if (unitsDone < numUnits())
        return false;

    if (fade.fading)
        crossfadePos += P;
    fdlIndex = fdlIndex == 0 ? numPartitions - 1 : fdlIndex - 1;
    unitsDone = 0;
    publishedEnd.store (firstOutput + P, std::memory_order_release);
    queue.markDone (j);
    return true;
}

int MonoToMultiConvEngine::unitsDueBy (std::int64_t blockEnd, bool behindWorker) const noexcept
{
    // The oldest waiting partition completed at `completion`; its first output sample is due
    // spreadWindow samples later and read by the block that reaches past it, which computes its
    // units before reading. Units go in step with the clock over the blocks from the completing
    // one (spreadDelay later, so that convolvers in step take turns) to that one, all of them by
    // then. Behind a worker the schedule starts a block after the completion, so a worker on
    // time leaves nothing to do.
    const int units = numUnits();
    const std::int64_t completion = (queue.done() + 1) * partitionSize;
    const std::int64_t elapsed = std::max ((std::int64_t) 0, blockEnd - completion);
    const std::int64_t ahead = behindWorker ? 0 : spreadBlock;
    const std::int64_t delay = behindWorker ? 0 : spreadDelay;
    const std::int64_t span = (std::int64_t) spreadWindow - delay + spreadBlock + ahead;
    const std::int64_t started = elapsed - delay + ahead;
    return elapsed > spreadWindow ? units
         : started <= 0          ? 0
                                 : (int) std::min<std::int64_t> (units, (units * started + span - 1) / span);
}

void MonoToMultiConvEngine::runDueUnits (std::int64_t blockEnd, bool behindWorker, std::int64_t endPartition) // audio thread, stage lock held
{
    while (queue.hasWaiting() && queue.done() < endPartition)
    {
        const int target = unitsDueBy (blockEnd, behindWorker);
        if (target <= unitsDone || ! runUnits (target, true))
            return;
    }
}

void MonoToMultiConvEngine::advance (std::int64_t blockStart, int inputWritePos, int n, std::int64_t callEnd,
                                     bool singleThread)
{
    const int P = partitionSize;
    fill += n;
    bool completed = false;
    bool dueNow = false;
    if (fill >= P)
    {
        fill -= P;
        const int ringLength = masterInputRing.getNumSamples();
        const int readPos = wrap (inputWritePos + n - fill - P, ringLength);
        const std::int64_t partitionStart = blockStart + n - fill - P;
        const float* ring = masterInputRing.getReadPointer (0);
        if (! queue.push (partitionStart / P, ring + readPos, std::min (P, ringLength - readPos), ring))
            noteDroppedPartition (partitionStart / P);
        completed = true;
        // Output due before this call returns (the second stage after a first stage of two
        // partitions, or any stage in a block longer than the first partition) cannot wait
        // for the worker.
        dueNow = partitionStart + offset < callEnd;
    }

    // After a switch to multi-thread mode, the partitions begun in single-thread mode whose
    // output is due soon stay the calling thread's and keep their spread: handed over, every
    // stage's remaining units would land on the workers together, some a few blocks before
    // they are due. Those with more time go to the worker.
    if (singleThread)
        wakeAt = -1; // the calling thread spreads whatever is waiting
    if (std::exchange (lastBlockSingleThread, singleThread) && ! singleThread)
    {
        callerPartitionsEnd = queue.done();
        const std::int64_t begunEnd = queue.queued() - (completed ? 1 : 0);
        const auto soon = (std::int64_t) (backedDeadlineSeconds * spec.sampleRate);
        while (callerPartitionsEnd < begunEnd && callerPartitionsEnd * P + offset - (blockStart + n) < soon)
            ++callerPartitionsEnd;
        handOverPending = true;
    }
    if (! queue.hasWaiting())
    {
        wakeAt = -1;
        return;
    }

    const bool callerSpreadsAll = singleThread || computedByCaller;
    const bool spreadHere = callerSpreadsAll || queue.done() < callerPartitionsEnd;
    if (spreadHere || dueNow || backedByCaller)
    {
        // The worker takes the lock for one unit at a time.
        const juce::ScopedTryLock sl (engineLock);
        if (sl.isLocked())
        {
            if (spreadHere)
                runDueUnits (blockStart + n, false, callerSpreadsAll ? queue.queued() : callerPartitionsEnd);
            else if (dueNow)
                while (queue.hasWaiting())
                    runUnits (numUnits(), true);
            else
                runDueUnits (blockStart + n, true, queue.queued());
            callerWaiting.store (false, std::memory_order_release);
        }
        else if (! spreadHere && backedByCaller && blockStart + n > (queue.done() + 1) * (std::int64_t) partitionSize)
        {
            // The worker is in the middle of a unit of a partition whose units are falling due:
            // it pauses after that unit, and catchUp takes over later in this block.
            callerWaiting.store (true, std::memory_order_release);
        }
        if (callerSpreadsAll || ! queue.hasWaiting())
            return;
        if (queue.done() < callerPartitionsEnd)
        {
            // The worker computes in order: it gets the later partitions once these are done.
            handOverPending = true;
            return;
        }
    }
    if (completed && wakeDelay > 0 && wakeAt < 0)
        wakeAt = blockStart + n - fill + wakeDelay;
    if (wakeAt >= 0)
    {
        if (blockStart + n < wakeAt)
            return;
        wakeAt = -1;
        handOverPending = false;
        handOverToWorker();
    }
    else if (completed || std::exchange (handOverPending, false))
        handOverToWorker();
}

void MonoToMultiConvEngine::handOverToWorker() noexcept
{
    handedOverEnd.store (queue.queued(), std::memory_order_relaxed);
    partitionsHandedOver.store (true, std::memory_order_release);
    inputReady.signal();
}

void MonoToMultiConvEngine::catchUp (std::int64_t blockEnd)
{
    if (! callerWaiting.load (std::memory_order_acquire)
        && (deliveredEnd() >= blockEnd || ! queue.hasWaiting()))
        return;
    {
        const juce::ScopedTryLock sl (engineLock);
        if (sl.isLocked())
            runDueUnits (blockEnd, true, queue.queued());
        else
            deliverAroundWorker (blockEnd); // the worker is held up in the middle of a unit (preempted, or its processor stalled)
    }
    // The worker pauses while the flag is set: let it go on with whatever is left.
    if (callerWaiting.exchange (false, std::memory_order_acq_rel))
        inputReady.signal();
}

bool MonoToMultiConvEngine::claimChannel (int c, std::int64_t j) noexcept
{
    auto& delivered = deliveredUpTo[(std::size_t) c];
    for (std::int64_t seen = delivered.load(); seen <= j;)
        if (delivered.compare_exchange_weak (seen, j + 1))
            return true;
    return false;
}

void MonoToMultiConvEngine::deliverAroundWorker (std::int64_t blockEnd) noexcept
{
    const int P = partitionSize;
    const std::int64_t j = queue.done();
    const std::int64_t firstOutput = j * P + offset;
    // Only the one waiting partition, once the worker has begun it (its fade state is known):
    // the worker then writes only that partition's slot of the delay line and the other
    // overlap row, and no later partition's input has come yet.
    if (callerDeliveredEnd > firstOutput || queue.queued() != j + 1
        || capturedPartition.load (std::memory_order_acquire) != j)
        return;
    // The channels due by now on the block-late schedule, so that a worker held up for several
    // blocks does not leave the whole partition to the block that reads its first output.
    const int dueChannels = std::min (numOutputs, unitsDueBy (blockEnd, true) - 1);
    if (dueChannels <= 0)
        return;

    const auto fade = capturedFade();
    if (callerSpectrumPartition != j)
    {
        // The partition's own spectrum, from the input this thread queued.
        transform (queue.inputOf (j), P, nullptr, 0, *callerFft, callerTimeIncoming.get(), callerSpectrum.get());
        callerSpectrumPartition = j;
    }

    // The overlap each channel leaves goes to callerOverlap, written before the channel is claimed:
    // the worker takes it from there for the channels this thread claims, instead of computing them again.
    const ChannelWork work { callerSpectrum.get(), slotOf (j), *callerFft, callerAccumulator.get(), callerTime.get(),
                             callerTimeIncoming.get(), overlapRow (j), callerOverlap.get() };
    for (int c = 0; c < dueChannels; ++c)
    {
        if (deliveredUpTo[(std::size_t) c].load() > j)
            continue;
        const float* result = channelResult (c, 0, P, true, fade.fading, fade.ramp, fade.rampPos, work);
        if (claimChannel (c, j))
            laterResults.addOnAudioThread (c, firstOutput, result, P);
    }
    if (dueChannels == numOutputs)
        callerDeliveredEnd = firstOutput + P;
}

MonoToMultiConvEngine::PartitionFade MonoToMultiConvEngine::capturedFade() const noexcept
{
    // The captures are read by the lock holder, or after capturedPartition (acquire).
    PartitionFade fade { capturedFading.load (std::memory_order_relaxed), capturedRampPos.load (std::memory_order_relaxed), {} };
    fade.ramp.setMaxLength (ramp.getMaxLength());
    fade.ramp.setLength (capturedRampLength.load (std::memory_order_relaxed));
    return fade;
}

std::int64_t MonoToMultiConvEngine::deliveredEnd() const noexcept
{
    return std::max (publishedEnd.load (std::memory_order_acquire), callerDeliveredEnd);
}

void MonoToMultiConvEngine::noteDroppedPartition (std::int64_t j) noexcept
{
    // The input reaches its own partition's result, the overlap it leaves, and the results of
    // the next numPartitions - 1 partitions through the delay line.
    const ClockSpan span { j * partitionSize + offset, (j + numPartitions + 1) * partitionSize + offset };
    if (numDroppedSpans > 0 && span.from <= droppedSpans[numDroppedSpans - 1].to)
        droppedSpans[numDroppedSpans - 1].to = std::max (droppedSpans[numDroppedSpans - 1].to, span.to);
    else if (numDroppedSpans < maxDroppedSpans)
        droppedSpans[numDroppedSpans++] = span;
    else
        droppedSpans[numDroppedSpans - 1].to = span.to; // the gap in between is counted too: never less
}

std::int64_t MonoToMultiConvEngine::countDroppedOutput (std::int64_t from, std::int64_t to) noexcept
{
    std::int64_t count = 0;
    int kept = 0;
    for (int i = 0; i < numDroppedSpans; ++i)
    {
        const auto span = droppedSpans[i];
        count += std::max ((std::int64_t) 0, std::min (span.to, to) - std::max (span.from, from));
        if (span.to > to)
            droppedSpans[kept++] = span; // still to be read
    }
    numDroppedSpans = kept;
    return count;
}

bool MonoToMultiConvEngine::isPublishedFor (std::int64_t blockEnd, int n) noexcept
{
    const std::int64_t published = deliveredEnd();
    const std::int64_t onTimeEnd = std::max (std::min (published, blockEnd), blockEnd - n);
    // Late: what is not published yet, and what was published from a dropped partition's silence.
    lateInLastBlock = (blockEnd - onTimeEnd) + countDroppedOutput (blockEnd - n, onTimeEnd);
    lateSamples.fetch_add (lateInLastBlock, std::memory_order_relaxed);
    return published >= blockEnd;
}

void MonoToMultiConvEngine::countSkippedBlock (std::int64_t blockEnd, int n) noexcept
{
    // What isPublishedFor counted already is not counted twice.
    lateSamples.fetch_add (n - lateInLastBlock, std::memory_order_relaxed);
}

void MonoToMultiConvEngine::drainQueue()
{
    // One unit per lock, and none while the audio thread waits to take over the units that
    // are due: it never waits for the lock, so it must find it free.
    while (! threadShouldExit() && queue.hasWaiting())
    {
        if (workerHeldOff.load (std::memory_order_acquire))
        {
            inputReady.wait (-1); // woken when let go
            continue;
        }
        // The audio thread clears the flag and wakes this thread later in the same block
        // (catchUp), whether or not it took the units over: no timed polling.
        if (callerWaiting.load (std::memory_order_acquire))
        {
            inputReady.wait (-1);
            continue;
        }
        const juce::ScopedLock sl (engineLock);
        if (queue.hasWaiting())
        {
            if (unitsDone == stallAtUnit.load (std::memory_order_acquire))
            {
                stalledPartition.store (queue.done(), std::memory_order_release);
                while (stallAtUnit.load (std::memory_order_acquire) >= 0 && ! threadShouldExit())
                    juce::Thread::sleep (1);
            }
            runUnits (unitsDone + 1, false);
        }
    }
}

void MonoToMultiConvEngine::stallWorkerForTesting (int unit) noexcept
{
    if (unit >= 0)
        stalledPartition.store (-1, std::memory_order_release);
    stallAtUnit.store (unit, std::memory_order_release);
}

void MonoToMultiConvEngine::run()
{
    const juce::ScopedNoDenormals noDenormals;
   #if JUCE_LINUX
    // JUCE runs every non-realtime thread on Linux at the same weight, whatever its priority:
    // a nice value per step down the scale lets the long stages, which have more time, give
    // way to the short ones when all their partitions complete at once. Raising a thread's
    // own nice value needs no privilege.
    setpriority (PRIO_PROCESS, (id_t) syscall (SYS_gettid), workerNice);
   #endif
    while (! threadShouldExit())
    {
        inputReady.wait (-1);
        if (threadShouldExit())
            return;
        if (spareToRelease.exchange (false, std::memory_order_acquire))
            responses.releaseSpare();
        // Only partitions handed over are the worker's: in single-thread mode the calling
        // thread spreads their work itself.
        if (partitionsHandedOver.exchange (false, std::memory_order_acquire))
            drainQueue();
    }
}

bool MonoToMultiConvEngine::waitUntilIdle (int timeoutMs)
{
    // The calling thread computes such a stage's partitions over the next blocks: no worker to wait for.
    if (isFirst || computedByCaller)
        return true;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) std::max (0, timeoutMs);
    while (queue.hasWaiting() && queue.done() < handedOverEnd.load (std::memory_order_relaxed))
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::Thread::sleep (0);
    }
    return true;
}

void MonoToMultiConvEngine::stageResponse (const juce::AudioBuffer<float>& impulseResponse)
{
    const juce::ScopedNoDenormals noDenormals;
    float* staged = responses.beginStaging();
    const int length = impulseResponse.getNumSamples();
    const int channels = std::min (impulseResponse.getNumChannels(), numOutputs);
    // The inverse transform is unscaled: fold its 1/N into the response spectra.
    const float scale = 1.0f / (float) fftSize;
    AlignedFloats stagingTime ((std::size_t) fftSize); // the loading side's own
    float* time = stagingTime.get();
    for (int p = 0; p < numPartitions; ++p)
    {
        const int start = offset + p * partitionSize;
        const int m = std::min (partitionSize, length - start);
        for (int c = 0; c < numOutputs; ++c)
        {
            float* dest = spectrumOf (staged, p, c);
            if (c >= channels || m <= 0)
            {
                std::memset (dest, 0, (std::size_t) specStride * sizeof (float));
                continue;
            }
            std::memset (time, 0, (std::size_t) fftSize * sizeof (float));
            const float* src = impulseResponse.getReadPointer (c, start);
            for (int i = 0; i < m; ++i)
                time[i] = src[i] * scale;
            irFft->forward (time, dest);
        }
    }
    responses.publishStaged();
}

std::size_t MonoToMultiConvEngine::getBytesHeld() const noexcept
{
    std::size_t bytes = sizeof (*this)
        + inputSpectra.bytes() + responses.bytesHeld()
        + tailCurrent.bytes() + tailIncoming.bytes() + accumulator.bytes() + overlap.bytes()
        + timeCurrent.bytes() + timeIncoming.bytes()
        + callerSpectrum.bytes() + callerAccumulator.bytes() + callerTime.bytes() + callerTimeIncoming.bytes() + callerOverlap.bytes()
        + queue.bytesHeld();
    // Each transform's own scratch (FFTW's plan memory is not counted).
    if (fft != nullptr)
        bytes += 2 * ((std::size_t) fftSize + 2) * sizeof (float);
    if (callerFft != nullptr)
        bytes += ((std::size_t) fftSize + 2) * sizeof (float);
    return bytes;
}
