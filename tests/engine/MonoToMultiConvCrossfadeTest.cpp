#include <gtest/gtest.h>

#include "engine/MonoToMultiConv.h"
#include "ConvolverTestSupport.h"

#include <chrono>
#include <thread>

namespace
{
juce::AudioBuffer<float> impulse (int channels, int length, float gain)
{
    juce::AudioBuffer<float> ir (channels, length);
    ir.clear();
    for (int c = 0; c < channels; ++c)
        ir.setSample (c, 0, gain);
    return ir;
}

// A convolver on a constant input of 1 with the unit impulse adopted: its output is the
// response's gain, so a cross-fade shows up as the ramp itself.
struct FadeFixture
{
    MonoToMultiConv conv;
    std::int64_t clock = 0;

    explicit FadeFixture (float crossfadeSeconds, int irLength = 512, int firstPartition = 512)
    {
        conv.prepare ({ 44100.0, (juce::uint32) firstPartition, 1 }, 1, firstPartition, 32768, irLength, 2, 1.0f);
        auto old = impulse (1, irLength, 1.0f);
        EXPECT_TRUE (conv.setImpulseResponse (old));
        conv.reset();
        conv.setCrossfadeTime (crossfadeSeconds);
        run (2048, 512); // steady state on the old response
    }

    std::vector<float> run (int numSamples, int block)
    {
        std::vector<float> out;
        juce::AudioBuffer<float> buffer (1, block);
        for (int done = 0; done < numSamples; done += block)
        {
            const int n = std::min (block, numSamples - done);
            buffer.setSize (1, n, false, false, true);
            juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 1.0f, n);
            conv.setCrossfadeTime (fadeSeconds);
            conv.process (buffer, true);
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + n);
            clock += n;
        }
        return out;
    }

    float fadeSeconds = -1.0f;
};

float expectedRamp (int r, int length)
{
    const float in = r < length && length > 1 ? (float) r / (float) (length - 1) : 1.0f;
    return (1.0f - in) * 1.0f + in * 0.5f;
}

// Old response a unit impulse, new one half of it: the output follows one smooth ramp from
// 1 to 0.5 over the cross-fade length, starting at the first block after staging, whatever
// the block size (blocks shorter than the partition included).
TEST (ConvolverCrossfade, OutputFollowsTheRamp)
{
    for (int block : { 512, 64, 7, 100 })
    {
        SCOPED_TRACE (block);
        FadeFixture f (0.05f); // 2205 samples
        f.fadeSeconds = 0.05f;
        auto half = impulse (1, 512, 0.5f);
        ASSERT_TRUE (f.conv.setImpulseResponse (half));
        const auto out = f.run (4096, block);
        for (int i = 0; i < (int) out.size(); ++i)
            ASSERT_NEAR (out[(std::size_t) i], expectedRamp (i, 2205), 2e-6f) << "sample " << i;
        EXPECT_FALSE (f.conv.isCrossfading());
    }
}

// Blocks of 512 with the default 2205 samples: five faded blocks, the fade ends at the sixth.
TEST (ConvolverCrossfade, EndsAtTheHousekeepingAfterTheLastFadedBlock)
{
    FadeFixture f (0.05f);
    f.fadeSeconds = 0.05f;
    auto half = impulse (1, 512, 0.5f);
    ASSERT_TRUE (f.conv.setImpulseResponse (half));
    f.run (5 * 512, 512);
    EXPECT_TRUE (f.conv.isCrossfading());
    f.run (512, 512);
    EXPECT_FALSE (f.conv.isCrossfading());
}

// Degenerate lengths: 0 and 1 switch at once (1 would divide by zero); a length above the
// maximum fades over the maximum.
TEST (ConvolverCrossfade, DegenerateLengths)
{
    struct Case { float seconds; int effectiveLength; };
    for (auto c : { Case { 0.0f, 0 }, Case { 1.0f / 44100.0f, 1 }, Case { 5.0f, 44100 }, Case { -1.0f, 0 } })
    {
        SCOPED_TRACE (c.seconds);
        FadeFixture f (c.seconds);
        f.fadeSeconds = c.seconds;
        auto half = impulse (1, 512, 0.5f);
        ASSERT_TRUE (f.conv.setImpulseResponse (half));
        const auto out = f.run (50000, 512);
        for (int i = 0; i < (int) out.size(); ++i)
            ASSERT_NEAR (out[(std::size_t) i], expectedRamp (i, c.effectiveLength), 2e-6f) << "sample " << i;
    }
}

// A response staged during a fade waits; reset ends the fade on the incoming response and
// then adopts the staged one at once.
TEST (ConvolverCrossfade, RefusesWhilePendingAndResetAdopts)
{
    FadeFixture f (0.05f, 3000, 256); // several stages, with workers
    f.fadeSeconds = 0.05f;
    auto half = impulse (1, 3000, 0.5f);
    auto quarter = impulse (1, 3000, 0.25f);
    ASSERT_TRUE (f.conv.setImpulseResponse (half));
    EXPECT_FALSE (f.conv.setImpulseResponse (quarter)) << "the first is not yet being faded in";
    f.run (256, 256); // every stage begins its fade
    EXPECT_TRUE (f.conv.setImpulseResponse (quarter));
    EXPECT_FALSE (f.conv.setImpulseResponse (half));

    f.conv.reset();
    const auto out = f.run (1024, 256);
    for (float v : out)
        ASSERT_NEAR (v, 0.25f, 1e-6f);
    EXPECT_FALSE (f.conv.isCrossfading());
    EXPECT_TRUE (f.conv.setImpulseResponse (half));
}

// While a response is pending in multi-thread mode, workers keep computing and the new
// response becomes exact once its fade is over, in every stage.
TEST (ConvolverCrossfade, AdoptedResponseIsExactAfterTheFade)
{
    for (bool single : { true, false })
    {
        SCOPED_TRACE (single ? "single-thread" : "multi-thread");
        const int irLength = 9000, channels = 2;
        MonoToMultiConv conv;
        conv.prepare ({ 48000.0, 256, 1 }, channels, 256, 32768, irLength, 2, 1.0f);
        conv.setCrossfadeTime (0.01f);
        auto first = convtest::randomResponse (channels, irLength, 21);
        auto second = convtest::randomResponse (channels, irLength, 22);
        ASSERT_TRUE (conv.setImpulseResponse (first));
        const auto input = convtest::testInput (4000, 4000, 0, 256, 2);
        auto x = convtest::toSignal (input, 4000 + irLength);
        convtest::run (conv, x, channels, { 256 }, single); // fades to the first
        ASSERT_TRUE (conv.setImpulseResponse (second));
        std::vector<float> silence ((std::size_t) irLength + 1024, 0.0f);
        convtest::run (conv, silence, channels, { 256 }, single); // fades to the second, rings out
        ASSERT_FALSE (conv.isCrossfading());

        const auto out = convtest::run (conv, x, channels, { 256 }, single);
        for (int c = 0; c < channels; ++c)
            EXPECT_LE (convtest::relativeError (out[(std::size_t) c], convtest::directConvolution (input, second, c, (int) x.size())), 1e-5);
    }
}
} // namespace

namespace
{
// Response spectra are held once staged, and the set a fade leaves behind is given back
// (freed off the audio thread), so a convolver holds about one set between fades, however
// often its response changes.
TEST (ConvolverCrossfade, ResponseSetsAreGivenBackAfterEachFade)
{
    for (bool single : { true, false })
    {
        SCOPED_TRACE (single ? "single-thread" : "multi-thread");
        MonoToMultiConv conv;
        conv.prepare ({ 48000.0, 256, 1 }, 4, 256, 32768, 40000, 2, 1.0f);
        conv.setCrossfadeTime (0.01f);
        const auto empty = conv.getBytesHeld();
        auto first = convtest::randomResponse (4, 40000, 5);
        ASSERT_TRUE (conv.setImpulseResponse (first));
        conv.reset();
        const auto oneSet = conv.getBytesHeld();
        ASSERT_GT (oneSet, empty + 4 * 40000 * sizeof (float));

        std::vector<float> silence (48000, 0.0f);
        for (int change = 0; change < 4; ++change)
        {
            auto next = convtest::randomResponse (4, 40000, 6 + (std::uint32_t) change);
            ASSERT_TRUE (conv.setImpulseResponse (next));
            convtest::run (conv, silence, 4, { 256 }, single); // well past every stage's fade
            ASSERT_FALSE (conv.isCrossfading());
            // The stages' workers free the old sets; the first stage keeps its small one for the next staging.
            for (int wait = 0; wait < 500 && conv.getBytesHeld() > oneSet + (oneSet - empty) / 10; ++wait)
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            EXPECT_LE (conv.getBytesHeld(), oneSet + (oneSet - empty) / 10) << "after change " << change;
        }
    }
}
} // namespace
