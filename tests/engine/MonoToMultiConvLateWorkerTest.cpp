#include <algorithm>
#include <gtest/gtest.h>

#include "engine/MonoToMultiConv.h"
#include "ConvolverTestSupport.h"

#include <atomic>
#include <thread>

namespace
{
// Holds a stage's lock from another thread, as a worker stuck in a long partition would:
// neither the worker nor the audio thread can compute that stage meanwhile.
struct StalledStage
{
    std::atomic<bool> locked { false }, release { false };
    std::thread holder;

    explicit StalledStage (juce::CriticalSection& lock)
        : holder ([this, &lock]
          {
              const juce::ScopedLock sl (lock);
              locked = true;
              while (! release)
                  std::this_thread::sleep_for (std::chrono::microseconds (100));
          })
    {
        while (! locked)
            std::this_thread::yield();
    }
    ~StalledStage()
    {
        release = true;
        holder.join();
    }
};

// A stage whose partitions come too late (the third, which has a worker; the second is the
// calling thread's own in every mode): the samples already played go out without them,
// nothing of them is heard later (no echo a ring length on), the partitions that waited are
// computed in order, so once the stage has caught up the output is exact again. A stall
// longer than the queue loses partitions; the output is then exact again one response later.
TEST (ConvolverLateWorker, LateResultsAreNeverHeardLaterAndTheStageCatchesUp)
{
    struct Case { int stallBlocks; int exactAfter; };
    for (auto c : { Case { 6, 2 * 256 }, Case { 24, 8000 + 1024 } })
    {
        SCOPED_TRACE (c.stallBlocks);
        const int block = 256, irLength = 8000, channels = 2, length = 160 * block;
        MonoToMultiConv conv;
        const auto ir = convtest::prepareWithRandomResponse (conv, block, channels, irLength, 31);
        const auto input = convtest::testInput (12000, 12000, 0, block, 4);
        const auto x = convtest::toSignal (input, length);

        std::vector<std::vector<float>> out ((std::size_t) channels, std::vector<float> ((std::size_t) length));
        juce::AudioBuffer<float> buffer (channels, block);
        const int stallStart = 9, stallEnd = stallStart + c.stallBlocks;
        std::unique_ptr<StalledStage> stall;
        for (int b = 0; b * block < length; ++b)
        {
            if (b == stallStart)
                stall = std::make_unique<StalledStage> (conv.getStageLockForTesting (2));
            if (b == stallEnd)
                stall.reset();
            buffer.clear();
            buffer.copyFrom (0, 0, x.data() + b * block, block);
            conv.process (buffer, false);
            if (stall == nullptr)
                conv.waitForWorkers();
            for (int ch = 0; ch < channels; ++ch)
                std::copy (buffer.getReadPointer (ch), buffer.getReadPointer (ch) + block, out[(std::size_t) ch].begin() + b * block);
        }
        EXPECT_GT (conv.getStages()[2].lateSamples, 0);

        const int from = stallEnd * block + c.exactAfter;
        for (int ch = 0; ch < channels; ++ch)
        {
            const auto ref = convtest::directConvolution (input, ir, ch, length);
            std::vector<float> tail (out[(std::size_t) ch].begin() + from, out[(std::size_t) ch].end());
            std::vector<double> refTail (ref.begin() + from, ref.end());
            EXPECT_LE (convtest::relativeError (tail, refTail), 1e-5) << "channel " << ch;
            // Before the stall every partition was in time.
            std::vector<float> head (out[(std::size_t) ch].begin(), out[(std::size_t) ch].begin() + stallStart * block);
            std::vector<double> refHead (ref.begin(), ref.begin() + stallStart * block);
            EXPECT_LE (convtest::relativeError (head, refHead), 1e-5) << "channel " << ch;
        }
    }
}

// A worker held up in the middle of a partition (preempted, or its processor stalled by the
// machine) keeps the stage lock past the partition's output time. For a stage the calling
// thread backs up, the calling thread delivers the channels the worker has not, from its own
// copy of the work: nothing is late and the output is what a worker on time gives, also while
// a new response fades in; released, the worker finishes the partition without adding twice.
TEST (ConvolverLateWorker, AWorkerHeldUpInAPartitionDoesNotSilenceItsStage)
{
    const int block = 256, channels = 4, irLength = 7680, length = 120 * block; // stages of 256, 512, 1024 and 2048
    const auto first = convtest::randomResponse (channels, irLength, 51);
    const auto second = convtest::randomResponse (channels, irLength, 52);
    const auto input = convtest::testInput (length - irLength, 8000, 30, block, 17);
    const auto x = convtest::toSignal (input, length);
    const int fadeAt = 30, stallFrom = 36;

    // stall: the worker stops before its second channel of a partition it reaches from block
    // stallFrom on, and is let go just before the next partition completes.
    // transforms: those the stage computed, on any thread; mostInABlock: the most the calling
    // thread computed for it in one block while the worker was held up.
    auto render = [&] (bool fading, bool stall, std::int64_t& stalledPartition, std::int64_t& transforms,
                       std::int64_t& mostInABlock)
    {
        MonoToMultiConv conv;
        conv.prepare ({ 48000.0, (juce::uint32) block, 1 }, channels, block, 32768, irLength, 2, 1.0f);
        auto& stage = conv.getStageForTesting (3);
        EXPECT_TRUE (stage.isBackedByCaller());
        const int P = stage.getPartitionSize();
        auto ir = first;
        EXPECT_TRUE (conv.setImpulseResponse (ir));
        conv.reset();
        conv.setCrossfadeTime (0.2f); // the backed stage fades over several partitions

        std::vector<std::vector<float>> out ((std::size_t) channels, std::vector<float> ((std::size_t) length));
        juce::AudioBuffer<float> buffer (channels, block);
        stalledPartition = -1;
        bool held = false;
        for (int b = 0; b * block < length; ++b)
        {
            if (fading && b == fadeAt)
            {
                auto next = second;
                EXPECT_TRUE (conv.setImpulseResponse (next));
            }
            if (stall && b == stallFrom)
            {
                stage.stallWorkerForTesting (2);
                held = true;
            }
            if (held && stalledPartition >= 0 && (std::int64_t) (b + 1) * block >= (stalledPartition + 2) * P)
            {
                stage.stallWorkerForTesting (-1);
                held = false;
                EXPECT_TRUE (conv.waitForWorkers());
            }
            buffer.clear();
            buffer.copyFrom (0, 0, x.data() + b * block, block);
            const auto transformsBefore = stage.getTransformCount();
            conv.process (buffer, false);
            if (held && stalledPartition >= 0)
                mostInABlock = std::max (mostInABlock, stage.getTransformCount() - transformsBefore);
            // A partition of the stage has just completed: its worker reaches the stall as soon
            // as it is scheduled (the calling thread computes no unit before the next block).
            if (held && stalledPartition < 0 && (b + 1) * block % P == 0)
                for (int wait = 0; wait < 5000 && stalledPartition < 0; ++wait)
                {
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
                    stalledPartition = stage.getStalledPartitionForTesting();
                }
            if (! held)
                conv.waitForWorkers();
            for (int ch = 0; ch < channels; ++ch)
                std::copy (buffer.getReadPointer (ch), buffer.getReadPointer (ch) + block, out[(std::size_t) ch].begin() + b * block);
        }
        EXPECT_FALSE (held);
        EXPECT_EQ (conv.getLateSamples(), 0);
        transforms = stage.getTransformCount();
        return out;
    };

    for (bool fading : { false, true })
    {
        SCOPED_TRACE (fading ? "fading" : "steady");
        std::int64_t stalledPartition = -1, unused = -1, referenceTransforms = 0, transforms = 0, mostInABlock = 0;
        const auto reference = render (fading, false, unused, referenceTransforms, unused);
        const auto out = render (fading, true, stalledPartition, transforms, mostInABlock);
        ASSERT_GE (stalledPartition, 0) << "the worker never reached the stall";
        // The delivery transforms the partition's input once more; the channels it delivers are
        // not computed again by the worker, which takes their overlap from the delivery.
        EXPECT_EQ (transforms, referenceTransforms + 1);
        // The channels the worker left are delivered over the blocks before the output is due,
        // not all in the block that reads it.
        const int inversesPerChannel = fading ? 2 : 1;
        EXPECT_GT (mostInABlock, 0);
        EXPECT_LT (mostInABlock, 1 + (channels - 1) * inversesPerChannel);
        for (int ch = 0; ch < channels; ++ch)
        {
            const std::vector<double> ref (reference[(std::size_t) ch].begin(), reference[(std::size_t) ch].end());
            EXPECT_LE (convtest::relativeError (out[(std::size_t) ch], ref), 1e-6) << "channel " << ch;
            if (! fading)
                EXPECT_LE (convtest::relativeError (out[(std::size_t) ch], convtest::directConvolution (input, first, ch, length)), 1e-5)
                    << "channel " << ch;
        }
    }
}
} // namespace

// A worker held up (here waiting for its stage's lock, which another thread holds for longer
// than any time limit a destructor might set) is waited for when the convolver is destroyed,
// never killed and freed under: the destruction ends only after the holder let go.
TEST (ConvolverLateWorker, DestructionWaitsForAHeldUpWorkerWithoutATimeLimit)
{
    const int block = 256, irLength = 8000, channels = 2;
    auto conv = std::make_unique<MonoToMultiConv>();
    conv->prepare ({ 48000.0, (juce::uint32) block, 1 }, channels, block, 32768, irLength, 2, 1.0f);
    auto ir = convtest::randomResponse (channels, irLength, 37);
    ASSERT_TRUE (conv->setImpulseResponse (ir));
    conv->reset();

    std::atomic<bool> locked { false }, released { false };
    std::thread holder ([&]
    {
        const juce::ScopedLock sl (conv->getStageLockForTesting (3));
        locked = true;
        std::this_thread::sleep_for (std::chrono::milliseconds (1500));
        released = true;
    });
    while (! locked)
        std::this_thread::yield();

    // Partitions of the stage complete and its worker is woken: it waits for the lock.
    juce::AudioBuffer<float> buffer (channels, block);
    juce::Random random (3);
    for (int b = 0; b < 100; ++b)
    {
        for (int i = 0; i < block; ++i)
            buffer.setSample (0, i, random.nextFloat() - 0.5f);
        conv->process (buffer, false);
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    ASSERT_FALSE (released.load()) << "the machine was too slow to hold the lock long enough";

    conv.reset();
    EXPECT_TRUE (released.load()) << "destroyed while its worker still waited";
    holder.join();
}

namespace
{
// A stage held up for longer than its queue holds partitions loses the input of those it had no
// room for, and with it every output sample that input reaches (its own partition, the overlap
// and the later partitions whose delay line it feeds). Whatever comes out wrong is counted
// late, block by block, however long after the stall it is read.
TEST (ConvolverLateWorker, EveryWrongSampleOfADroppedPartitionIsCountedLate)
{
    struct Case { int stallBlocks; int stage; };
    for (auto c : { Case { 24, 2 }, Case { 40, 3 } })
    {
        SCOPED_TRACE (testing::Message() << c.stallBlocks << " blocks, stage " << c.stage);
        const int block = 256, irLength = 8000, channels = 2, length = 200 * block;
        MonoToMultiConv conv;
        const auto ir = convtest::prepareWithRandomResponse (conv, block, channels, irLength, 37);
        const auto input = convtest::testInput (length, length, 0, block, 5);
        const auto x = convtest::toSignal (input, length);
        std::vector<std::vector<double>> ref;
        double peak = 0.0;
        for (int ch = 0; ch < channels; ++ch)
        {
            ref.push_back (convtest::directConvolution (input, ir, ch, length));
            for (double v : ref.back())
                peak = std::max (peak, std::abs (v));
        }

        juce::AudioBuffer<float> buffer (channels, block);
        const int stallStart = 9, stallEnd = stallStart + c.stallBlocks;
        std::unique_ptr<StalledStage> stall;
        int wrongBlocks = 0;
        for (int b = 0; b * block < length; ++b)
        {
            if (b == stallStart)
                stall = std::make_unique<StalledStage> (conv.getStageLockForTesting (c.stage));
            if (b == stallEnd)
                stall.reset();
            buffer.clear();
            buffer.copyFrom (0, 0, x.data() + b * block, block);
            const auto lateBefore = conv.getLateSamples();
            conv.process (buffer, false);
            const auto late = conv.getLateSamples() - lateBefore;
            if (stall == nullptr)
                conv.waitForWorkers();

            int wrong = 0;
            for (int i = 0; i < block; ++i)
            {
                bool sampleWrong = false;
                for (int ch = 0; ch < channels; ++ch)
                    sampleWrong = sampleWrong || std::abs ((double) buffer.getSample (ch, i) - ref[(std::size_t) ch][(std::size_t) (b * block + i)]) > 1e-5 * peak;
                wrong += sampleWrong ? 1 : 0;
            }
            wrongBlocks += wrong > 0 ? 1 : 0;
            EXPECT_LE (wrong, late) << "block " << b;
        }
        EXPECT_GT (wrongBlocks, 0);
    }
}
} // namespace
