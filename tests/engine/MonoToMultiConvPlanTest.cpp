/*
 * Checks the stage plan that MonoToMultiConv::prepare builds for a response length, stage by stage
 * (partition size and count, start offset, transform size, worker), along with the total length,
 * the input ring length and the worker priorities. It also checks that process outputs silence
 * before prepare and with an empty plan.
 */
#include <gtest/gtest.h>

#include "engine/MonoToMultiConv.h"
#include "ConvolverTestSupport.h"

namespace
{
// One expected plan. Each stage starts where the previous one ends, so totalLength is the sum of
// size times count over the stages.
struct PlanCase
{
    const char* name;
    int firstPartition;
    int irLength;
    std::vector<std::array<int, 3>> stages; // partition size, partitions, offset
    int totalLength;
};

void PrintTo (const PlanCase& c, std::ostream* os) { *os << c.name; }

class PartitionPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P (PartitionPlan, StagesFollowTheDoublingPlan)
{
    const auto& c = GetParam();
    MonoToMultiConv conv;
    conv.prepare ({ 48000.0, (juce::uint32) c.firstPartition, 1 }, 2, c.firstPartition, 32768, c.irLength, 2, 1.0f);
    const auto stages = conv.getStages();
    ASSERT_EQ (stages.size(), c.stages.size());
    for (std::size_t k = 0; k < stages.size(); ++k)
    {
        SCOPED_TRACE (k);
        EXPECT_EQ (stages[k].partitionSize, c.stages[k][0]);
        EXPECT_EQ (stages[k].numPartitions, c.stages[k][1]);
        EXPECT_EQ (stages[k].offset, c.stages[k][2]);
        // Twice the next power of two of the partition: no circular wrap.
        int pow2 = 1;
        // For a partition of 480 this gives 512 and a transform of 1024; for 512 the transform is
        // also 1024.
        while (pow2 < c.stages[k][0])
            pow2 *= 2;
        EXPECT_EQ (stages[k].transformSize, 2 * pow2);
        EXPECT_EQ (stages[k].hasWorker, k > 0);
    }
    EXPECT_EQ (conv.getTotalLength(), c.totalLength);
    EXPECT_EQ (conv.getMaxPartitionSize(), 32768);
}

// Each stage but the last holds two partitions of twice the previous size (512·2 = 1024 at offset
// 1024, then 3072, 7168 and so on). The last stage takes as many as the remaining length needs:
// ceil((96000 − 64512) / 32768) = 1 gives 97280, and for 200000 it is 5, giving 228352. A length
// of 1025 needs one 1024 partition past the first stage. Starting from 480, the doubling reaches
// 61440.
INSTANTIATE_TEST_SUITE_P (Convolver, PartitionPlan, ::testing::Values (
    PlanCase { "response96000", 512, 96000,
               { { 512, 2, 0 }, { 1024, 2, 1024 }, { 2048, 2, 3072 }, { 4096, 2, 7168 },
                 { 8192, 2, 15360 }, { 16384, 2, 31744 }, { 32768, 1, 64512 } }, 97280 },
    PlanCase { "response1024", 512, 1024, { { 512, 2, 0 } }, 1024 },
    PlanCase { "response1025", 512, 1025, { { 512, 2, 0 }, { 1024, 1, 1024 } }, 2048 },
    PlanCase { "response200000", 512, 200000,
               { { 512, 2, 0 }, { 1024, 2, 1024 }, { 2048, 2, 3072 }, { 4096, 2, 7168 },
                 { 8192, 2, 15360 }, { 16384, 2, 31744 }, { 32768, 5, 64512 } }, 228352 },
    PlanCase { "firstPartition480", 480, 200000,
               { { 480, 2, 0 }, { 960, 2, 960 }, { 1920, 2, 2880 }, { 3840, 2, 6720 }, { 7680, 2, 14400 },
                 { 15360, 2, 29760 }, { 30720, 2, 60480 }, { 61440, 2, 121920 } }, 244800 },
    PlanCase { "lengthZero", 512, 0, {}, 0 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (Convolver, WorkerPrioritiesCountDownFromTheSecondStage)
{
    // Sampled points of the level-to-priority mapping: 10 is highest, 9 high, 5 normal, 4 low and
    // 0 background.
    EXPECT_EQ (MonoToMultiConvEngine::toThreadPriority (10), juce::Thread::Priority::highest);
    EXPECT_EQ (MonoToMultiConvEngine::toThreadPriority (9), juce::Thread::Priority::high);
    EXPECT_EQ (MonoToMultiConvEngine::toThreadPriority (5), juce::Thread::Priority::normal);
    EXPECT_EQ (MonoToMultiConvEngine::toThreadPriority (4), juce::Thread::Priority::low);
    EXPECT_EQ (MonoToMultiConvEngine::toThreadPriority (0), juce::Thread::Priority::background);

    MonoToMultiConv conv;
    conv.prepare ({ 48000.0, 512, 1 }, 1, 512, 32768, 96000, 2, 1.0f);
    const auto stages = conv.getStages();
    ASSERT_EQ (stages.size(), 7u);
    // Stage k gets level 10 − k, as the trailing numbers show.
    EXPECT_EQ (stages[1].priority, juce::Thread::Priority::high);   // 9
    EXPECT_EQ (stages[2].priority, juce::Thread::Priority::high);   // 8
    EXPECT_EQ (stages[3].priority, juce::Thread::Priority::normal); // 7
    EXPECT_EQ (stages[6].priority, juce::Thread::Priority::low);    // 4
}

TEST (Convolver, RingsCoverTheLongestPartitionAndABlock)
{
    MonoToMultiConv conv;
    conv.prepare ({ 48000.0, 512, 1 }, 16, 512, 32768, 96000, 2, 1.0f);
    // The input history only needs the longest partition plus the block that completes it.
    EXPECT_EQ (conv.getInputRingLength(), 32768 + 512);
}

TEST (Convolver, SilentBeforePrepareAndWithoutStages)
{
    juce::AudioBuffer<float> buffer (2, 256);
    buffer.setSample (0, 0, 1.0f);
    buffer.setSample (1, 3, 1.0f);
    MonoToMultiConv conv;
    // Before prepare, process zeroes every channel instead of passing the input through.
    conv.process (buffer, true);
    EXPECT_EQ (buffer.getMagnitude (0, 256), 0.0f);

    // A length of 0 gives no stages; setting a response still succeeds and the output stays
    // silent.
    conv.prepare ({ 48000.0, 256, 1 }, 2, 256, 32768, 0, 2, 1.0f);
    EXPECT_TRUE (conv.getStages().empty());
    auto ir = convtest::randomResponse (2, 100, 1);
    EXPECT_TRUE (conv.setImpulseResponse (ir)) << "with no stages there is nothing to refuse";
    buffer.setSample (0, 0, 1.0f);
    conv.process (buffer, false);
    EXPECT_EQ (buffer.getMagnitude (0, 256), 0.0f);
}
} // namespace
