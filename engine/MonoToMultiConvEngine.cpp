#include "engine/MonoToMultiConvEngine.h"

#include <algorithm>
#include <cstring>

namespace
{
int nextPowerOfTwo (int n) noexcept
{
    int p = 1;
    while (p < n)
        p *= 2;
    return p;
}

// y = t + x * h on packed spectra of size n (n + 1 floats): complex products of bins
// 0 .. n/2 - 1 in the two halves, the real Nyquist product at index n. t may be y itself.
void multiplyAdd (const float* __restrict x, const float* __restrict h, const float* t, float* y, int n) noexcept
{
    const int half = n / 2;
    const float* xr = x;
    const float* xi = x + half;
    const float* hr = h;
    const float* hi = h + half;
    const float* tr = t;
    const float* ti = t + half;
    float* yr = y;
    float* yi = y + half;
    for (int k = 0; k < half; ++k)
    {
        const float re = tr[k] + xr[k] * hr[k] - xi[k] * hi[k];
        const float im = ti[k] + xr[k] * hi[k] + xi[k] * hr[k];
        yr[k] = re;
        yi[k] = im;
    }
    y[n] = t[n] + x[n] * h[n];
}

int wrap (std::int64_t clock, int length) noexcept
{
    const auto r = (int) (clock % (std::int64_t) length);
    return r < 0 ? r + length : r;
}
} // namespace

MonoToMultiConvEngine::MonoToMultiConvEngine (const juce::AudioBuffer<float>& inputRing)
    : juce::Thread ("MatrixConvolutionProcessor"), masterInputRing (inputRing)
{
}

MonoToMultiConvEngine::~MonoToMultiConvEngine()
{
    if (! isFirst)
    {
        signalThreadShouldExit();
        inputReady.signal();
        stopThread (1000);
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
                                   int priority, int maxBlockSize)
{
    spec = newSpec;
    numOutputs = std::max (0, newNumOutputs);
    offset = std::max (0, newOffset);
    partitionSize = std::max (1, newPartitionSize);
    numPartitions = std::max (1, newNumPartitions);
    isFirst = (offset == 0);

    maxCrossfadeLength = std::max (0, juce::roundToInt ((float) spec.sampleRate * maxCrossfadeSeconds));
    crossfadeLength = std::min (crossfadeLength.load(), maxCrossfadeLength);
    fadeIn.assign ((std::size_t) maxCrossfadeLength, 1.0f);
    rebuildRamps();
    crossfadeLengthChanged = false;

    fftSize = 2 * nextPowerOfTwo (partitionSize);
    specStride = AlignedFloats::alignedStride (RealFft::packedLength (fftSize));
    fft = std::make_unique<RealFft> (fftSize);
    irFft = std::make_unique<RealFft> (fftSize);

    const auto row = (std::size_t) specStride;
    const auto outs = (std::size_t) numOutputs;
    const auto parts = (std::size_t) numPartitions;
    inputSpectra.allocate (parts * row);
    irCurrent.allocate (parts * outs * row);
    irIncoming.allocate (parts * outs * row);
    irStaging.allocate (parts * outs * row);
    // With a single partition the tails are always zero: one shared zero row stands for them.
    tailCurrent.allocate (numPartitions > 1 ? outs * row : 0);
    tailIncoming.allocate (numPartitions > 1 ? outs * row : 0);
    zeroTail.allocate (numPartitions > 1 ? 0 : row);
    accumulator.allocate (row);
    overlap.allocate (outs * (std::size_t) partitionSize);
    timeCurrent.allocate ((std::size_t) fftSize);
    timeIncoming.allocate ((std::size_t) fftSize);
    inputTime.allocate ((std::size_t) fftSize);
    stagingTime.allocate ((std::size_t) fftSize);

    if (! isFirst)
    {
        // Results reach at most offset + one block ahead of the output clock.
        resultRingLength = offset + std::max (1, maxBlockSize);
        resultRing.allocate (outs * (std::size_t) resultRingLength);
        queuedInput.allocate ((std::size_t) queueSlots * (std::size_t) partitionSize);
        workerPriority = toThreadPriority (priority);
        startThread (workerPriority);
    }
}

void MonoToMultiConvEngine::rebuildRamps() noexcept
{
    // A length of 0 or 1 switches at once (1 would divide by zero); a length above the
    // maximum is held at the maximum, as the ramps are that long.
    rampLength = juce::jlimit (0, maxCrossfadeLength, crossfadeLength.load());
    const int length = rampLength > 1 ? rampLength : 0;
    for (int i = 0; i < maxCrossfadeLength; ++i)
    {
        fadeIn[(std::size_t) i] = i < length ? (float) i / (float) (length - 1) : 1.0f;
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
    partitionsSignalled = 0;
    partitionsDone = 0;
    std::fill (std::begin (queuedIndex), std::end (queuedIndex), (std::int64_t) -1);
    publishedEnd = offset;
    lateSamples = 0;

    inputSpectra.clear();
    tailCurrent.clear();
    tailIncoming.clear();
    accumulator.clear();
    overlap.clear();
    timeCurrent.clear();
    timeIncoming.clear();
    resultRing.clear();

    if (crossfadeLengthChanged.exchange (false))
        rebuildRamps();
    if (crossfading)
        irCurrent.swap (irIncoming);
    if (newIrPending.load (std::memory_order_acquire))
    {
        irCurrent.swap (irStaging);
        newIrPending.store (false, std::memory_order_release);
    }
    crossfadePos = offset;
    crossfading = false;
}

void MonoToMultiConvEngine::endCrossfade() noexcept
{
    crossfading = false;
    irCurrent.swap (irIncoming);
    tailCurrent.swap (tailIncoming);
}

void MonoToMultiConvEngine::blockHousekeeping()
{
    // The worker holds the lock while it computes; never wait for it here.
    const juce::ScopedTryLock sl (engineLock);
    if (! sl.isLocked())
        return;

    if (crossfadeLengthChanged.exchange (false))
        rebuildRamps();

    if (newIrPending.load (std::memory_order_acquire) && ! crossfading)
    {
        irIncoming.swap (irStaging);
        // The incoming path's first partition has no tail of its own yet: it uses the current one.
        if (tailCurrent.size() > 0)
            std::memcpy (tailIncoming.get(), tailCurrent.get(), tailCurrent.bytes());
        newIrPending.store (false, std::memory_order_release);
        crossfading = true;
        crossfadePos = offset;
    }

    if (crossfading && crossfadePos >= rampLength)
        endCrossfade();
}

void MonoToMultiConvEngine::transformInput (const float* first, int numFirst, const float* second, int numSecond)
{
    float* time = inputTime.get();
    int n = 0;
    if (numFirst > 0 && first != nullptr)
        std::memcpy (time, first, (std::size_t) numFirst * sizeof (float)), n = numFirst;
    if (numSecond > 0 && second != nullptr)
        std::memcpy (time + n, second, (std::size_t) numSecond * sizeof (float)), n += numSecond;
    std::memset (time + n, 0, (std::size_t) (fftSize - n) * sizeof (float));
    fft->forward (time, inputSpectra.get() + (std::size_t) fdlIndex * (std::size_t) specStride);
}

void MonoToMultiConvEngine::getInputFromMaster (int readPos, int numSamples)
{
    const int ringLength = masterInputRing.getNumSamples();
    const float* ring = masterInputRing.getReadPointer (0);
    const int firstPart = std::min (numSamples, ringLength - readPos);
    transformInput (ring + readPos, firstPart, ring, numSamples - firstPart);
}

void MonoToMultiConvEngine::convolutionTail()
{
    if (numPartitions < 2)
        return; // the tails stay zero
    const bool fading = crossfading.load();
    for (int c = 0; c < numOutputs; ++c)
    {
        float* tail = tailCurrent.get() + (std::size_t) c * (std::size_t) specStride;
        float* tailIn = tailIncoming.get() + (std::size_t) c * (std::size_t) specStride;
        std::memset (tail, 0, (std::size_t) specStride * sizeof (float));
        if (fading)
            std::memset (tailIn, 0, (std::size_t) specStride * sizeof (float));
        for (int p = 1; p < numPartitions; ++p)
        {
            int slot = fdlIndex + p;
            if (slot >= numPartitions)
                slot -= numPartitions;
            const float* x = inputSpectra.get() + (std::size_t) slot * (std::size_t) specStride;
            multiplyAdd (x, spectrumOf (irCurrent, p, c), tail, tail, fftSize);
            if (fading)
                multiplyAdd (x, spectrumOf (irIncoming, p, c), tailIn, tailIn, fftSize);
        }
    }
}

template <typename Emit>
void MonoToMultiConvEngine::storeOutput (int numSamples, int sourceOffset, bool partitionComplete, Emit&& emit)
{
    const bool fading = crossfading.load();
    const float* x = inputSpectra.get() + (std::size_t) fdlIndex * (std::size_t) specStride;
    float* acc = accumulator.get();
    float* result = timeCurrent.get();
    float* incoming = timeIncoming.get();
    const int P = partitionSize;
    // Ramp index of result sample i is rampBase + i: result sample sourceOffset lands on
    // the next output sample, whose index is crossfadePos. The samples the caller uses are
    // sourceOffset .. sourceOffset + numSamples - 1 and, on a complete partition, P .. 2P - 1.
    const int rampBase = crossfadePos - sourceOffset;
    const int fadeEnd = partitionComplete ? 2 * P : sourceOffset + numSamples;
    const int rampSize = (int) fadeIn.size();

    for (int c = 0; c < numOutputs; ++c)
    {
        const auto row = (std::size_t) c * (std::size_t) specStride;
        const bool hasTails = tailCurrent.size() > 0;
        multiplyAdd (x, spectrumOf (irCurrent, 0, c), hasTails ? tailCurrent.get() + row : zeroTail.get(), acc, fftSize);
        fft->inverse (acc, result);

        if (fading)
        {
            multiplyAdd (x, spectrumOf (irIncoming, 0, c), hasTails ? tailIncoming.get() + row : zeroTail.get(), acc, fftSize);
            fft->inverse (acc, incoming);
            for (int i = sourceOffset; i < fadeEnd; ++i)
            {
                const int r = rampBase + i;
                if (r < rampSize)
                {
                    const float in = fadeIn[(std::size_t) r];
                    result[i] = result[i] * (1.0f - in) + incoming[i] * in; // fade-out ramp: 1 - fade-in
                }
                else
                    result[i] = incoming[i];
            }
        }

        float* ov = overlap.get() + (std::size_t) c * (std::size_t) P;
        for (int i = sourceOffset; i < sourceOffset + numSamples; ++i)
            result[i] += ov[i];
        emit (c, result + sourceOffset, numSamples);

        if (partitionComplete)
            std::memcpy (ov, result + P, (std::size_t) P * sizeof (float));
    }

    if (fading)
        crossfadePos += numSamples;

    if (partitionComplete)
    {
        fdlIndex = fdlIndex == 0 ? numPartitions - 1 : fdlIndex - 1;
        convolutionTail();
    }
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
        storeOutput (chunk, fill, complete, [&] (int c, const float* samples, int count)
        {
            juce::FloatVectorOperations::add (blockOutput.getWritePointer (c, done), samples, count);
        });
        fill = complete ? 0 : fill + chunk;
        done += chunk;
    }
}

void MonoToMultiConvEngine::computePartition (std::int64_t j, const float* first, int numFirst,
                                              const float* second, int numSecond)
{
    transformInput (first, numFirst, second, numSecond);
    const std::int64_t writeClock = j * partitionSize + offset;
    const int start = wrap (writeClock, resultRingLength);
    storeOutput (partitionSize, 0, true, [&] (int c, const float* samples, int count)
    {
        float* ring = resultRing.get() + (std::size_t) c * (std::size_t) resultRingLength;
        const int firstPart = std::min (count, resultRingLength - start);
        std::memcpy (ring + start, samples, (std::size_t) firstPart * sizeof (float));
        std::memcpy (ring, samples + firstPart, (std::size_t) (count - firstPart) * sizeof (float));
    });
    publishedEnd.store (writeClock + partitionSize, std::memory_order_release);
}

void MonoToMultiConvEngine::computeQueuedPartition (std::int64_t j)
{
    const int slot = (int) (j % queueSlots);
    if (queuedIndex[slot] == j)
        computePartition (j, queuedInput.get() + (std::size_t) slot * (std::size_t) partitionSize, partitionSize, nullptr, 0);
    else
        computePartition (j, nullptr, 0, nullptr, 0); // its input was dropped: the queue was full
}

void MonoToMultiConvEngine::advance (std::int64_t blockStart, int inputWritePos, int n, std::int64_t callEnd,
                                     bool singleThread)
{
    const int P = partitionSize;
    fill += n;
    if (fill < P)
        return;

    fill -= P;
    const int ringLength = masterInputRing.getNumSamples();
    const int readPos = wrap (inputWritePos + n - fill - P, ringLength);
    const std::int64_t partitionStart = blockStart + n - fill - P;
    const std::int64_t j = partitionStart / P;
    const float* ring = masterInputRing.getReadPointer (0);
    const int firstPart = std::min (P, ringLength - readPos);

    // Output due before this call returns (the second stage after a first stage of two
    // partitions, or any stage in a block longer than the first partition) cannot wait
    // for the worker.
    const bool dueNow = partitionStart + offset < callEnd;
    if (singleThread || dueNow)
    {
        const juce::ScopedTryLock sl (engineLock);
        if (sl.isLocked())
        {
            for (auto k = partitionsDone.load(); k < j; ++k)
            {
                computeQueuedPartition (k);
                partitionsDone.store (k + 1, std::memory_order_release);
            }
            partitionsSignalled.store (j + 1, std::memory_order_release);
            computePartition (j, ring + readPos, firstPart, ring, P - firstPart);
            partitionsDone.store (j + 1, std::memory_order_release);
            return;
        }
        // The worker is still busy with earlier partitions: queue this one behind them.
    }

    const int slot = (int) (j % queueSlots);
    if (j - partitionsDone.load (std::memory_order_acquire) < queueSlots)
    {
        float* dest = queuedInput.get() + (std::size_t) slot * (std::size_t) P;
        std::memcpy (dest, ring + readPos, (std::size_t) firstPart * sizeof (float));
        std::memcpy (dest + firstPart, ring, (std::size_t) (P - firstPart) * sizeof (float));
        queuedIndex[slot] = j;
    }
    partitionsSignalled.store (j + 1, std::memory_order_release);
    inputReady.signal();
}

void MonoToMultiConvEngine::catchUp (std::int64_t neededEnd)
{
    if (publishedEnd.load (std::memory_order_acquire) >= neededEnd
        || partitionsDone.load (std::memory_order_acquire) >= partitionsSignalled.load (std::memory_order_relaxed))
        return;
    const juce::ScopedTryLock sl (engineLock);
    if (! sl.isLocked())
        return;
    for (auto j = partitionsDone.load(); j < partitionsSignalled.load() && publishedEnd.load() < neededEnd; ++j)
    {
        computeQueuedPartition (j);
        partitionsDone.store (j + 1, std::memory_order_release);
    }
}

void MonoToMultiConvEngine::addPublishedOutput (std::int64_t blockStart, int n, juce::AudioBuffer<float>& blockOutput)
{
    const std::int64_t published = publishedEnd.load (std::memory_order_acquire);
    const std::int64_t end = std::min (blockStart + n, published);
    if (end < blockStart + n)
        lateSamples.fetch_add (blockStart + n - std::max (end, blockStart), std::memory_order_relaxed);
    const int count = (int) (end - blockStart);
    if (count <= 0)
        return;
    const int start = wrap (blockStart, resultRingLength);
    const int firstPart = std::min (count, resultRingLength - start);
    for (int c = 0; c < numOutputs; ++c)
    {
        const float* ring = resultRing.get() + (std::size_t) c * (std::size_t) resultRingLength;
        float* out = blockOutput.getWritePointer (c);
        juce::FloatVectorOperations::add (out, ring + start, firstPart);
        if (count > firstPart)
            juce::FloatVectorOperations::add (out + firstPart, ring, count - firstPart);
    }
}

void MonoToMultiConvEngine::drainQueue()
{
    while (! threadShouldExit())
    {
        const juce::ScopedLock sl (engineLock);
        const auto j = partitionsDone.load (std::memory_order_relaxed);
        if (j >= partitionsSignalled.load (std::memory_order_acquire))
            return;
        computeQueuedPartition (j);
        partitionsDone.store (j + 1, std::memory_order_release);
    }
}

void MonoToMultiConvEngine::run()
{
    const juce::ScopedNoDenormals noDenormals;
    while (! threadShouldExit())
    {
        inputReady.wait (-1);
        if (threadShouldExit())
            return;
        drainQueue();
    }
}

bool MonoToMultiConvEngine::waitUntilIdle (int timeoutMs)
{
    if (isFirst)
        return true;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) std::max (0, timeoutMs);
    while (partitionsDone.load (std::memory_order_acquire) < partitionsSignalled.load (std::memory_order_acquire))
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
    const int length = impulseResponse.getNumSamples();
    const int channels = std::min (impulseResponse.getNumChannels(), numOutputs);
    // The inverse transform is unscaled: fold its 1/N into the response spectra.
    const float scale = 1.0f / (float) fftSize;
    float* time = stagingTime.get();
    for (int p = 0; p < numPartitions; ++p)
    {
        const int start = offset + p * partitionSize;
        const int m = std::min (partitionSize, length - start);
        for (int c = 0; c < numOutputs; ++c)
        {
            float* dest = spectrumOf (irStaging, p, c);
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
    newIrPending.store (true, std::memory_order_release);
}

std::size_t MonoToMultiConvEngine::getBytesHeld() const noexcept
{
    std::size_t bytes = sizeof (*this)
        + inputSpectra.bytes() + irCurrent.bytes() + irIncoming.bytes() + irStaging.bytes()
        + tailCurrent.bytes() + tailIncoming.bytes() + zeroTail.bytes() + accumulator.bytes() + overlap.bytes()
        + timeCurrent.bytes() + timeIncoming.bytes() + inputTime.bytes() + stagingTime.bytes()
        + queuedInput.bytes() + resultRing.bytes()
        + fadeIn.capacity() * sizeof (float);
    // Each transform's own scratch (FFTW's plan memory is not counted).
    if (fft != nullptr)
        bytes += 2 * ((std::size_t) fftSize + 2) * sizeof (float);
    return bytes;
}
