/*
 * Arms a fade when told the output was held silent, waits through silent blocks, then ramps the
 * gain linearly from 0 to 1 across blocks until the fade's samples run out.
 */
#include "processor/OutputFadeIn.h"

#include <cmath>

void OutputFadeIn::outputHeldSilent (float seconds) noexcept
{
    pendingSeconds = seconds > 0.0f && std::isfinite (seconds) ? seconds : 0.01f;
    armed = true;
    remaining = 0;
}

void OutputFadeIn::process (juce::AudioBuffer<float>& buffer, int numChannels, int start, int numSamples,
                            bool inputSilent) noexcept
{
    numChannels = juce::jmin (numChannels, buffer.getNumChannels());
    if (numSamples <= 0)
        return;

    if (armed)
    {
        bool silent = true;
        for (int c = 0; c < numChannels && silent; ++c)
            silent = buffer.getMagnitude (c, start, numSamples) == 0.0f;
        if (silent)
        {
            armed = ! inputSilent;
            return;
        }

        armed = false;
        // E.g. 0.01 s at 48000 Hz gives 480 samples; a 256-sample block then ramps from 0 to
        // 256/480, and the next block continues from there.
        length = juce::jmax (1, (int) std::ceil (pendingSeconds * rate));
        remaining = length;
    }

    if (remaining <= 0)
        return;

    const int n = juce::jmin (numSamples, remaining);
    const auto startGain = (float) (length - remaining) / (float) length;
    const auto endGain = (float) (length - remaining + n) / (float) length;
    for (int c = 0; c < numChannels; ++c)
        buffer.applyGainRamp (c, start, n, startGain, endGain);
    remaining -= n;
}
