#include <gtest/gtest.h>

#include "engine/MonoToMultiConv.h"
#include "ConvolverTestSupport.h"

#include <random>
#include <string>

namespace
{
struct ExactCase
{
    int irLength;
    int block;        // 0: random sizes from 1 to the first partition size
    int channels;
    bool singleThread;
    int firstPartition = 512;
};

std::string caseName (const ExactCase& c)
{
    return "ir" + std::to_string (c.irLength) + "_block" + (c.block == 0 ? std::string ("Random") : std::to_string (c.block))
         + "_ch" + std::to_string (c.channels) + (c.singleThread ? "_single" : "_multi")
         + (c.firstPartition != 512 ? "_first" + std::to_string (c.firstPartition) : std::string());
}

std::vector<ExactCase> exactnessCases()
{
    std::vector<ExactCase> cases;
    const int channelCounts[] = { 1, 4, 16 };
    int rotate = 0;
    // Short responses: every block size, in both modes; the channel count rotates.
    for (int ir : { 1, 511, 512, 1023, 1024, 1025, 3071, 3072 })
        for (int block : { 1, 7, 64, 480, 512, 0 })
            for (bool single : { true, false })
                cases.push_back ({ ir, block, channelCounts[rotate++ % 3], single });
    // Long responses reach every stage up to 32768; sampled block sizes keep the run short.
    for (int ir : { 64512, 64513, 96000 })
        for (int block : { 64, 512, 0 })
            for (bool single : { true, false })
                cases.push_back ({ ir, block, channelCounts[rotate++ % 3], single });
    cases.push_back ({ 96000, 7, 1, false });
    cases.push_back ({ 96000, 1, 1, true });
    // A first partition that is not a power of two.
    for (int block : { 480, 100, 0 })
        for (bool single : { true, false })
            cases.push_back ({ 8000, block, 4, single, 480 });
    return cases;
}

void PrintTo (const ExactCase& c, std::ostream* os) { *os << caseName (c); }

class ConvolverExactness : public ::testing::TestWithParam<ExactCase> {};

TEST_P (ConvolverExactness, MatchesDirectConvolution)
{
    const auto& c = GetParam();
    MonoToMultiConv conv;
    conv.prepare ({ 48000.0, (juce::uint32) c.firstPartition, 1 }, c.channels, c.firstPartition, 32768, c.irLength, 2, 1.0f);
    auto ir = convtest::randomResponse (c.channels, c.irLength, (std::uint32_t) c.irLength * 7u + (std::uint32_t) c.channels);
    ASSERT_TRUE (conv.setImpulseResponse (ir));
    conv.reset(); // adopts the staged response without a fade

    // Long enough for the whole response to ring out after the last input.
    const int inputLength = std::min (c.irLength, 4096) + 2 * c.firstPartition;
    const int length = inputLength + c.irLength + 2 * c.firstPartition;
    const int dense = c.irLength <= 4096 ? inputLength : 300;
    const auto input = convtest::testInput (inputLength, dense, 24, c.firstPartition, 11);
    auto x = convtest::toSignal (input, length);
    if (c.irLength > 4096) // isolated impulses also across the whole response
        for (int p = 5000; p < length - c.irLength; p += 9973)
            x[(std::size_t) p] = 0.5f;
    std::vector<convtest::Impulse> all;
    for (int i = 0; i < length; ++i)
        if (x[(std::size_t) i] != 0.0f)
            all.push_back ({ i, x[(std::size_t) i] });

    std::vector<int> blocks;
    if (c.block > 0)
        blocks = { c.block };
    else
    {
        std::mt19937 rng (5);
        std::uniform_int_distribution<int> size (1, c.firstPartition);
        for (int i = 0; i < 997; ++i)
            blocks.push_back (size (rng));
    }

    const auto out = convtest::run (conv, x, c.channels, blocks, c.singleThread);
    for (int ch = 0; ch < c.channels; ++ch)
    {
        const auto ref = convtest::directConvolution (all, ir, ch, length);
        EXPECT_LE (convtest::relativeError (out[(std::size_t) ch], ref), 1e-5) << "channel " << ch;
    }
    EXPECT_EQ (conv.getLateSamples(), 0);
}

INSTANTIATE_TEST_SUITE_P (Convolver, ConvolverExactness, ::testing::ValuesIn (exactnessCases()),
                          [] (const auto& info) { return caseName (info.param); });

// A single input impulse gives back each response channel, with no seam where one stage
// hands over to the next.
TEST (Convolver, ImpulseReturnsTheResponseWithoutSeams)
{
    const int channels = 3, length = 20000;
    for (bool single : { true, false })
    {
        SCOPED_TRACE (single ? "single-thread" : "multi-thread");
        MonoToMultiConv conv;
        conv.prepare ({ 48000.0, 512, 1 }, channels, 512, 32768, length, 2, 1.0f);
        auto ir = convtest::randomResponse (channels, length, 3);
        ASSERT_TRUE (conv.setImpulseResponse (ir));
        conv.reset();
        std::vector<float> x ((std::size_t) length + 512, 0.0f);
        x[0] = 1.0f;
        const auto out = convtest::run (conv, x, channels, { 512 }, single);
        for (int c = 0; c < channels; ++c)
            for (int boundary : { 1024, 3072, 7168, 15360 })
                for (int i = boundary - 2; i <= boundary + 1; ++i)
                    EXPECT_NEAR (out[(std::size_t) c][(std::size_t) i], ir.getSample (c, i), 1e-5f)
                        << "channel " << c << " sample " << i;
    }
}

// Output channels beyond the response's channels stay silent, caller channels beyond the
// convolver's outputs come back zero, response channels beyond its outputs are ignored.
TEST (Convolver, ChannelCountsDoNotMatch)
{
    MonoToMultiConv conv;
    conv.prepare ({ 48000.0, 256, 1 }, 3, 256, 32768, 2000, 2, 1.0f);
    auto twoChannels = convtest::randomResponse (2, 2000, 9);
    ASSERT_TRUE (conv.setImpulseResponse (twoChannels));
    conv.reset();
    std::vector<float> x (3000, 0.0f);
    x[10] = 1.0f;
    auto out = convtest::run (conv, x, 5, { 256 }, true);
    EXPECT_NEAR (out[1][10 + 1500], twoChannels.getSample (1, 1500), 1e-5f);
    for (int c : { 2, 3, 4 })
        for (float v : out[(std::size_t) c])
            ASSERT_EQ (v, 0.0f) << "channel " << c;

    MonoToMultiConv narrow;
    narrow.prepare ({ 48000.0, 256, 1 }, 1, 256, 32768, 2000, 2, 1.0f);
    ASSERT_TRUE (narrow.setImpulseResponse (twoChannels));
    narrow.reset();
    out = convtest::run (narrow, x, 2, { 256 }, false);
    EXPECT_NEAR (out[0][10 + 1500], twoChannels.getSample (0, 1500), 1e-5f);
    for (float v : out[1])
        ASSERT_EQ (v, 0.0f);
}

// Blocks longer than the first partition are cut, not overrun; degenerate arguments are clamped.
TEST (Convolver, LongBlocksAndDegenerateArguments)
{
    struct Degenerate { int firstPartition, maxPartitionsPerEngine, block; };
    // A partition count of 0 or 1 per stage would make stage k's results due before its
    // input is complete; it is taken as 2.
    for (auto d : { Degenerate { 256, 2, 1500 }, Degenerate { 256, 2, 4096 }, Degenerate { 0, 2, 37 },
                    Degenerate { 64, 0, 100 }, Degenerate { 64, 1, 64 } })
    {
        SCOPED_TRACE (testing::Message() << "first " << d.firstPartition << " perEngine " << d.maxPartitionsPerEngine
                                         << " block " << d.block);
        for (bool single : { true, false })
        {
            const int irLength = 3000;
            MonoToMultiConv conv;
            conv.prepare ({ 48000.0, 512, 1 }, 2, d.firstPartition, 32768, irLength, d.maxPartitionsPerEngine, 1.0f);
            auto ir = convtest::randomResponse (2, irLength, 4);
            ASSERT_TRUE (conv.setImpulseResponse (ir));
            conv.reset();
            const auto input = convtest::testInput (900, 900, 0, 64, 8);
            const auto x = convtest::toSignal (input, 4500);
            const auto out = convtest::run (conv, x, 2, { d.block }, single);
            for (int c = 0; c < 2; ++c)
            {
                const auto ref = convtest::directConvolution (input, ir, c, 4500);
                EXPECT_LE (convtest::relativeError (out[(std::size_t) c], ref), 1e-5);
            }
        }
    }
}
} // namespace
