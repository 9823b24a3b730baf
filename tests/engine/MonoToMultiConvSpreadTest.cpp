#include <gtest/gtest.h>

#include "engine/MonoToMultiConv.h"
#include "ConvolverTestSupport.h"

#include <random>

namespace
{
// Single-thread mode spreads each later stage's partition work (one forward transform, one
// inverse per output channel) over the blocks between the partition's completion and its
// first output sample. Counted in transforms, per block: a stage whose window spans at
// least four blocks never does more than a quarter of a partition in one block, and all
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
            EXPECT_LE (worst[k], unitsPerPartition) << "stage of " << s.partitionSize;
        }
        EXPECT_LE (worstTotal, 3 * unitsPerPartition);

        for (int ch : { 0, 7, 15 })
            EXPECT_LE (convtest::relativeError (out[(std::size_t) ch], convtest::directConvolution (input, ir, ch, length)), 1e-5)
                << "channel " << ch;
        EXPECT_EQ (conv.getLateSamples(), 0);
    }
}
} // namespace
