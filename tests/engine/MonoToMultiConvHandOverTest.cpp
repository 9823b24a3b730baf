#include <gtest/gtest.h>

#include "engine/MonoToMultiConv.h"
#include "ConvolverTestSupport.h"

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace
{
const int block = 256, channels = 4, irLength = 7680; // stages of 256, 512, 1024 and 2048; the fourth is backed

struct Rendered
{
    std::vector<std::vector<float>> out;
    std::int64_t lateSamples = 0;
};

// Blocks of `block` samples in multi-thread mode; waitForWorkers after every block stands in
// for workers on time, except while `heldUp` says a worker is held where a test put it.
template <typename BeforeBlock, typename HeldUp>
Rendered render (const std::vector<float>& x, const juce::AudioBuffer<float>& ir, BeforeBlock&& beforeBlock,
                 HeldUp&& heldUp)
{
    MonoToMultiConv conv;
    conv.prepare ({ 48000.0, (juce::uint32) block, 1 }, channels, block, 32768, irLength, 2, 1.0f);
    auto response = ir;
    EXPECT_TRUE (conv.setImpulseResponse (response));
    conv.reset();

    Rendered r;
    r.out.assign ((std::size_t) channels, std::vector<float> (x.size()));
    juce::AudioBuffer<float> buffer (channels, block);
    for (int b = 0; (std::size_t) (b + 1) * block <= x.size(); ++b)
    {
        beforeBlock (conv, b);
        buffer.clear();
        buffer.copyFrom (0, 0, x.data() + b * block, block);
        conv.process (buffer, false);
        if (! heldUp (conv, b))
            EXPECT_TRUE (conv.waitForWorkers());
        for (int ch = 0; ch < channels; ++ch)
            std::copy (buffer.getReadPointer (ch), buffer.getReadPointer (ch) + block, r.out[(std::size_t) ch].begin() + b * block);
    }
    r.lateSamples = conv.getLateSamples();
    return r;
}

bool waitFor (const std::function<bool()>& condition)
{
    for (int i = 0; i < 5000 && ! condition(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    return condition();
}

// Convolvers play in step, so the partitions of their long stages complete in the same block.
// Their workers are woken each at a phase of its own, within the first half of the time to the
// partition's first output, and the output stays that of single-thread mode, never late.
TEST (ConvolverHandOver, LongStagesOfConvolversInStepAreHandedOverAtPhasesOfTheirOwn)
{
    const int blockSize = 256, numChannels = 2, length = 40000, numConvolvers = 8;
    const int longStage = 4; // 4096-sample partitions, first output 3840 samples after the first completes
    std::vector<std::unique_ptr<MonoToMultiConv>> convs;
    for (int k = 0; k < numConvolvers; ++k)
    {
        convs.push_back (std::make_unique<MonoToMultiConv>());
        convtest::prepareWithRandomResponse (*convs.back(), blockSize, numChannels, length, 5);
    }
    MonoToMultiConv reference;
    convtest::prepareWithRandomResponse (reference, blockSize, numChannels, length, 5);
    const auto stage = convs[0]->getStages()[(std::size_t) longStage];
    ASSERT_EQ (stage.partitionSize, 4096);
    ASSERT_FALSE (convs[0]->getStageForTesting (longStage).isBackedByCaller());
    const int completion = stage.partitionSize, firstOutput = stage.offset + blockSize;

    std::vector<int> handedOverAt ((std::size_t) numConvolvers, -1);
    juce::AudioBuffer<float> buffer (numChannels, blockSize), expected (numChannels, blockSize);
    float largestDifference = 0.0f;
    juce::Random random (3);
    for (int b = 0; (b + 1) * blockSize <= 2 * firstOutput; ++b)
    {
        expected.clear();
        for (int i = 0; i < blockSize; ++i)
            expected.setSample (0, i, random.nextFloat() - 0.5f);
        buffer.makeCopyOf (expected);
        reference.process (expected, true);
        for (int k = 0; k < numConvolvers; ++k)
        {
            auto& conv = *convs[(std::size_t) k];
            juce::AudioBuffer<float> out (buffer);
            conv.process (out, false);
            EXPECT_TRUE (conv.waitForWorkers());
            if (handedOverAt[(std::size_t) k] < 0 && conv.getStageForTesting (longStage).getPartitionsHandedOver() > 0)
                handedOverAt[(std::size_t) k] = (b + 1) * blockSize;
            for (int c = 0; c < numChannels; ++c)
                for (int i = 0; i < blockSize; ++i)
                    largestDifference = std::max (largestDifference, std::abs (out.getSample (c, i) - expected.getSample (c, i)));
        }
    }

    std::set<int> distinct;
    for (int k = 0; k < numConvolvers; ++k)
    {
        const int at = handedOverAt[(std::size_t) k];
        EXPECT_GE (at, completion) << "convolver " << k;
        EXPECT_LE (at, completion + (firstOutput - completion) / 2 + blockSize) << "convolver " << k;
        distinct.insert (at);
        EXPECT_EQ (convs[(std::size_t) k]->getLateSamples(), 0) << "convolver " << k;
    }
    EXPECT_GE ((int) distinct.size(), numConvolvers / 2) << "the long stages' workers were woken in the same blocks";
    EXPECT_LT (largestDifference, 1.0e-4f);
}

#if AULIX_ENGINE_TEST_HOOKS
// A backed stage's worker that has begun adding one channel of a partition is preempted at the
// worst moment, between its look at how far the audio thread has read and its claim of the
// channel, until its partition's output is due. The audio thread delivers the partition around
// it and reads the block while the worker finishes: every channel is heard once and complete,
// exactly what a worker on time gives, and nothing is late.
TEST (ConvolverHandOver, AWorkerPreemptedInItsAddLosesNoOutput)
{
    const int length = 80 * block;
    const auto ir = convtest::randomResponse (channels, irLength, 61);
    const auto input = convtest::testInput (length - irLength, 6000, 20, block, 23);
    const auto x = convtest::toSignal (input, length);

    const auto reference = render (x, ir, [] (MonoToMultiConv&, int) {}, [] (MonoToMultiConv&, int) { return false; });
    EXPECT_EQ (reference.lateSamples, 0);

    for (int channel = 0; channel < channels; ++channel)
    {
        SCOPED_TRACE (channel);
        const int armAt = 30;
        bool paused = false, released = false;
        const auto held = render (x, ir,
            [&] (MonoToMultiConv& conv, int b)
            {
                if (b == armAt)
                    conv.getResultsForTesting().pauseNextAddForTesting (channel);
            },
            [&] (MonoToMultiConv& conv, int b)
            {
                auto& results = conv.getResultsForTesting();
                auto& stage = conv.getStageForTesting (3);
                // The worker reaches the pause as soon as it runs after its partition completed.
                if (b >= armAt && ! paused && (b + 1) * block % stage.getPartitionSize() == 0)
                    paused = waitFor ([&] { return results.isAddPausedForTesting(); });
                if (paused && ! released && ! results.isAddPausedForTesting())
                    released = true;
                return paused && ! released;
            });
        EXPECT_TRUE (paused);
        EXPECT_TRUE (released);
        EXPECT_EQ (held.lateSamples, 0);
        for (int ch = 0; ch < channels; ++ch)
        {
            const std::vector<double> ref (reference.out[(std::size_t) ch].begin(), reference.out[(std::size_t) ch].end());
            EXPECT_LE (convtest::relativeError (held.out[(std::size_t) ch], ref), 1e-6) << "channel " << ch;
        }
    }
}
#endif
} // namespace

namespace
{
#if AULIX_ENGINE_TEST_HOOKS
// A niced worker of a long stage preempted in the middle of its add (held here by another
// thread holding the token those workers take turns with) must not hold up the real-time
// worker of a backed stage: it keeps computing and adding its partitions, on time.
TEST (ConvolverHandOver, ABackedWorkerNeverWaitsForANicedWorkersAdd)
{
    const int blockSize = 256, numChannels = 4, length = 40000; // backed stage 3, long ones after it
    MonoToMultiConv conv;
    convtest::prepareWithRandomResponse (conv, blockSize, numChannels, length, 71);
    auto& backed = conv.getStageForTesting (3);
    ASSERT_TRUE (backed.isBackedByCaller());
    ASSERT_FALSE (conv.getStageForTesting (4).isBackedByCaller());

    juce::AudioBuffer<float> buffer (numChannels, blockSize);
    auto processBlock = [&] (int b)
    {
        buffer.clear();
        buffer.setSample (0, b % 7, 0.5f);
        conv.process (buffer, false);
    };
    int b = 0;
    for (; b < 40; ++b)
    {
        processBlock (b);
        EXPECT_TRUE (conv.waitForWorkers());
    }

    std::atomic<bool> held { false }, release { false };
    std::thread nicedWorker ([&]
    {
        const juce::ScopedLock token (conv.getResultsForTesting().getWriterTokenForTesting());
        held = true;
        while (! release)
            std::this_thread::sleep_for (std::chrono::microseconds (100));
    });
    while (! held)
        std::this_thread::yield();
    int stuck = 0;
    for (const int end = b + 3 * backed.getPartitionSize() / blockSize; b < end; ++b)
    {
        processBlock (b);
        stuck += backed.waitUntilIdle (2000) ? 0 : 1;
    }
    release = true;
    nicedWorker.join();
    EXPECT_EQ (stuck, 0) << "the backed stage's worker waited for the token";
    EXPECT_EQ (conv.getStages()[3].lateSamples, 0);
    EXPECT_TRUE (conv.waitForWorkers());
}
#endif
} // namespace
