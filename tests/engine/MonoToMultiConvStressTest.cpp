#include <gtest/gtest.h>

#include "engine/MonoToMultiConv.h"
#include "ConvolverTestSupport.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

namespace
{
double stressSeconds()
{
    if (const char* s = std::getenv ("AULIX_STRESS_SECONDS"))
        return std::max (0.05, std::atof (s));
    return 0.5;
}

// The audio thread runs blocks of random sizes (some longer than the first partition),
// switches between single- and multi-thread mode and changes the cross-fade time, unpaced,
// so workers fall behind and partitions are skipped or late; a loading thread stages random
// responses as fast as they are taken. Under TSan this must report nothing; everywhere the
// output must stay finite and bounded.
TEST (ConvolverStress, RandomStagingWhileProcessing)
{
    struct Config { int firstPartition, irLength, channels; };
    for (auto cfg : { Config { 128, 20000, 4 }, Config { 64, 3000, 2 } })
    {
        SCOPED_TRACE (cfg.firstPartition);
        MonoToMultiConv conv;
        conv.prepare ({ 48000.0, (juce::uint32) cfg.firstPartition, 1 }, cfg.channels, cfg.firstPartition, 4096,
                      cfg.irLength, 2, 0.5f);
        conv.setCrossfadeTime (0.01f);

        std::atomic<bool> stop { false };
        std::atomic<int> staged { 0 };
        std::thread loader ([&]
        {
            std::mt19937 rng (1);
            std::uniform_int_distribution<int> length (0, cfg.irLength + 500);
            std::uniform_int_distribution<int> chans (1, cfg.channels + 1);
            while (! stop)
            {
                // Random responses of at most unit peak: the output bound below holds for any of them.
                auto ir = convtest::randomResponse (chans (rng), length (rng), rng());
                ir.applyGain (1.0f / (float) std::max (1, ir.getNumSamples()));
                while (! stop && ! conv.setImpulseResponse (ir))
                    std::this_thread::sleep_for (std::chrono::microseconds (200));
                ++staged;
            }
        });

        std::mt19937 rng (2);
        std::uniform_int_distribution<int> block (1, cfg.firstPartition);
        std::uniform_real_distribution<float> sample (-1.0f, 1.0f);
        juce::AudioBuffer<float> buffer (cfg.channels + 1, 3 * cfg.firstPartition);
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double> (stressSeconds());
        int blocks = 0;
        float peak = 0.0f;
        while (std::chrono::steady_clock::now() < end || staged < 3)
        {
            const int n = (blocks % 17 == 0) ? 3 * cfg.firstPartition - blocks % 5 : block (rng);
            buffer.setSize (cfg.channels + 1, n, false, false, true);
            buffer.clear();
            for (int i = 0; i < n; ++i)
                buffer.setSample (0, i, sample (rng));
            if (blocks % 50 == 0)
                conv.setCrossfadeTime ((float) (blocks % 7) * 0.2f - 0.1f); // negative, zero, above the maximum
            conv.process (buffer, (blocks / 40) % 3 == 0);
            peak = std::max (peak, buffer.getMagnitude (0, n));
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                for (int i = 0; i < n; ++i)
                    ASSERT_TRUE (std::isfinite (buffer.getSample (c, i)));
            ++blocks;
        }
        stop = true;
        loader.join();
        // Each response has a sum of magnitudes of at most 1 and a fade mixes two of them.
        EXPECT_LE (peak, 2.0f);
        EXPECT_GT (staged.load(), 2);
    }
}
} // namespace
