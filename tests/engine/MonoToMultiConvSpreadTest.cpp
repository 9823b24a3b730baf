#include <gtest/gtest.h>

#include "engine/MonoToMultiConv.h"
#include "ConvolverTestSupport.h"

#include <random>

namespace
{
// Single-thread mode spreads each later stage's partition work (one forward transform, one
// inverse per output channel) over the blocks from the one that completes the partition to
// the one that reads its first output sample. Counted in transforms, per block: with blocks
// of the first partition size no stage does more than half a partition in one block (the
// second stage, whose output is due right after its partition, shares it between those
// two blocks); a stage whose window spans at least four blocks never does more than a
// quarter of a partition in one block, and all
// stages together stay within a few partitions' worth of one stage, where doing every
// stage's partition in its completion block would pile them all up at the boundaries of the
// longest partition. The output stays exact throughout.
TEST (ConvolverSpread, SingleThreadWorkPerBlockIsBounded)
{
    struct Case { int firstPartition; int block; }; // block 0: random sizes up to the first partition
    for (auto c : { Case { 64, 64 }, Case { 256, 256 }, Case { 256, 0 }, Case { 480, 480 } })
    {
        SCOPED_TRACE (testing::Message() << "first partition " << c.firstPartition << " block " << c.block);
        const int channels = 16, irLength = 96000;
        MonoToMultiConv conv;
        conv.prepare ({ 48000.0, (juce::uint32) c.firstPartition, 1 }, channels, c.firstPartition, 32768, irLength, 2, 1.0f);
        auto ir = convtest::randomResponse (channels, irLength, 77);
        ASSERT_TRUE (conv.setImpulseResponse (ir));
        conv.reset();

        const auto stages = conv.getStages();
        const int unitsPerPartition = 1 + channels;
        std::vector<std::int64_t> before (stages.size(), 0);
        std::vector<int> worst (stages.size(), 0);
        int worstTotal = 0;

        // Three partitions of the longest stage, and sparse impulses to check the output by.
        const int length = 3 * 32768 + irLength;
        std::vector<convtest::Impulse> input;
        for (int p = 17; p < 3 * 32768; p += 4099)
            input.push_back ({ p, 0.25f + 0.5f * (float) ((p / 4099) % 3) });
        const auto x = convtest::toSignal (input, length);
        std::vector<std::vector<float>> out ((std::size_t) channels, std::vector<float> ((std::size_t) length));

        std::mt19937 rng (3);
        std::uniform_int_distribution<int> randomBlock (1, c.firstPartition);
        juce::AudioBuffer<float> buffer (channels, c.firstPartition);
        for (int pos = 0; pos < length;)
        {
            const int n = std::min (c.block > 0 ? c.block : randomBlock (rng), length - pos);
            buffer.setSize (channels, n, false, false, true);
            buffer.clear();
            buffer.copyFrom (0, 0, x.data() + pos, n);
            conv.process (buffer, true);
            for (int ch = 0; ch < channels; ++ch)
                std::copy (buffer.getReadPointer (ch), buffer.getReadPointer (ch) + n, out[(std::size_t) ch].begin() + pos);
            pos += n;

            const auto now = conv.getStages();
            int total = 0;
            for (std::size_t k = 1; k < now.size(); ++k)
            {
                const int done = (int) (now[k].transforms - before[k]);
                before[k] = now[k].transforms;
                worst[k] = std::max (worst[k], done);
                total += done;
            }
            worstTotal = std::max (worstTotal, total);
        }

        for (std::size_t k = 1; k < stages.size(); ++k)
        {
            const auto& s = stages[k];
            const int window = std::min (s.offset - s.partitionSize, s.partitionSize - 2 * c.firstPartition);
            if (window >= 4 * c.firstPartition)
            {
                EXPECT_LE (worst[k], (unitsPerPartition + 3) / 4) << "stage of " << s.partitionSize;
            }
            if (c.block == c.firstPartition)
            {
                EXPECT_LE (worst[k], (unitsPerPartition + 1) / 2) << "stage of " << s.partitionSize;
            }
            EXPECT_LE (worst[k], unitsPerPartition) << "stage of " << s.partitionSize;
        }
        EXPECT_LE (worstTotal, 3 * unitsPerPartition);

        for (int ch : { 0, 7, 15 })
            EXPECT_LE (convtest::relativeError (out[(std::size_t) ch], convtest::directConvolution (input, ir, ch, length)), 1e-5)
                << "channel " << ch;
        EXPECT_EQ (conv.getLateSamples(), 0);
    }
}

// In multi-thread mode the stages whose output is due within a few blocks of their partition's
// completion do not depend on a worker being scheduled in time: the second stage (due right
// after its partition) is spread by the calling thread, and the calling thread keeps up, a
// block behind the same schedule, with the units of the next stage that its worker has not
// computed. With that worker held off and blocks coming back to back, the output is exact
// and nothing is late, and the held-off stage's work is still spread over several blocks;
// released, the worker finishes the partitions the calling thread has begun.
TEST (ConvolverSpread, ShortStagesDoNotWaitForAWorker)
{
    const int block = 256, channels = 4, irLength = 7680; // stages of 256, 512, 1024 and 2048 samples
    MonoToMultiConv conv;
    conv.prepare ({ 48000.0, (juce::uint32) block, 1 }, channels, block, 32768, irLength, 2, 1.0f);
    ASSERT_EQ (conv.getStages().size(), 4u);
    EXPECT_TRUE (conv.getStageForTesting (1).isComputedByCaller());
    EXPECT_TRUE (conv.getStageForTesting (2).isComputedByCaller());
    const int backed = 3;
    EXPECT_TRUE (conv.getStageForTesting (backed).isBackedByCaller());
    auto ir = convtest::randomResponse (channels, irLength, 41);
    ASSERT_TRUE (conv.setImpulseResponse (ir));
    conv.reset();

    const int length = 120 * block;
    const auto input = convtest::testInput (length - irLength, 2000, 30, block, 13);
    const auto x = convtest::toSignal (input, length);
    std::vector<std::vector<float>> out ((std::size_t) channels, std::vector<float> ((std::size_t) length));
    juce::AudioBuffer<float> buffer (channels, block);
    const int unitsPerPartition = 1 + channels;
    std::int64_t transformsBefore = 0;
    int worstHeldOff = 0;
    const int releaseAt = 70;
    conv.getStageForTesting (backed).holdOffWorkerForTesting (true);
    for (int b = 0; b * block < length; ++b)
    {
        if (b == releaseAt)
            conv.getStageForTesting (backed).holdOffWorkerForTesting (false);
        buffer.clear();
        buffer.copyFrom (0, 0, x.data() + b * block, block);
        conv.process (buffer, false);
        if (b >= releaseAt)
        {
            EXPECT_TRUE (conv.waitForWorkers());
        }
        for (int ch = 0; ch < channels; ++ch)
            std::copy (buffer.getReadPointer (ch), buffer.getReadPointer (ch) + block, out[(std::size_t) ch].begin() + b * block);
        const auto transforms = conv.getStages()[(std::size_t) backed].transforms;
        if (b < releaseAt)
            worstHeldOff = std::max (worstHeldOff, (int) (transforms - transformsBefore));
        transformsBefore = transforms;
    }
    EXPECT_LE (worstHeldOff, (unitsPerPartition + 1) / 2);
    for (int ch = 0; ch < channels; ++ch)
        EXPECT_LE (convtest::relativeError (out[(std::size_t) ch], convtest::directConvolution (input, ir, ch, length)), 1e-5)
            << "channel " << ch;
    EXPECT_EQ (conv.getLateSamples(), 0);
}
// Convolvers run in step (every input's convolvers complete their partitions in the same
// blocks), and a long stage's unit is one large transform: two convolvers prepared one after
// the other start their spread at different points between units, so the long stages' units
// of the two mostly land in different blocks. Each stays exact.
TEST (ConvolverSpread, ConvolversInStepComputeLongStagesInDifferentBlocks)
{
    const int block = 256, channels = 4, irLength = 96000;
    auto ir = convtest::randomResponse (channels, irLength, 19);
    MonoToMultiConv convs[2];
    for (auto& conv : convs)
    {
        conv.prepare ({ 48000.0, (juce::uint32) block, 1 }, channels, block, 32768, irLength, 2, 1.0f);
        ASSERT_TRUE (conv.setImpulseResponse (ir));
        conv.reset();
    }
    const auto stages = convs[0].getStages();

    const int length = 3 * 32768 + irLength;
    std::vector<convtest::Impulse> input;
    for (int p = 33; p < 3 * 32768; p += 7001)
        input.push_back ({ p, 0.5f });
    const auto x = convtest::toSignal (input, length);
    std::vector<float> out[2] = { std::vector<float> ((std::size_t) length), std::vector<float> ((std::size_t) length) };

    // Per stage: blocks in which either convolver computed a unit of it, and in which both did.
    std::vector<int> active (stages.size(), 0), together (stages.size(), 0);
    std::vector<std::int64_t> before[2] = { std::vector<std::int64_t> (stages.size(), 0), std::vector<std::int64_t> (stages.size(), 0) };
    juce::AudioBuffer<float> buffer (channels, block);
    for (int pos = 0; pos + block <= length; pos += block)
    {
        bool did[2][16] {};
        for (int i = 0; i < 2; ++i)
        {
            buffer.clear();
            buffer.copyFrom (0, 0, x.data() + pos, block);
            convs[i].process (buffer, true);
            std::copy (buffer.getReadPointer (1), buffer.getReadPointer (1) + block, out[i].begin() + pos);
            const auto now = convs[i].getStages();
            for (std::size_t k = 1; k < now.size(); ++k)
            {
                did[i][k] = now[k].transforms > before[i][k];
                before[i][k] = now[k].transforms;
            }
        }
        for (std::size_t k = 1; k < stages.size(); ++k)
        {
            active[k] += (did[0][k] || did[1][k]) ? 1 : 0;
            together[k] += (did[0][k] && did[1][k]) ? 1 : 0;
        }
    }

    int checked = 0;
    for (std::size_t k = 1; k < stages.size(); ++k)
    {
        const auto& s = stages[k];
        const int window = std::min (s.offset - s.partitionSize, s.partitionSize - 2 * block);
        // Units at least eight blocks apart: room to fall between the other convolver's units.
        if (window / (channels + 2) < 8 * block)
            continue;
        ++checked;
        EXPECT_GT (active[k], 0);
        EXPECT_LE (together[k] * 4, active[k]) << "stage of " << s.partitionSize;
    }
    EXPECT_GE (checked, 2);

    const auto reference = convtest::directConvolution (input, ir, 1, length);
    for (auto& y : out)
        EXPECT_LE (convtest::relativeError (y, reference), 1e-5);
}
} // namespace
