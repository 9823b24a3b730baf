#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>

// How long a stress test runs: AULIX_STRESS_SECONDS when set, else the test's short default.
inline double stressSeconds (double defaultSeconds)
{
    if (auto* seconds = std::getenv ("AULIX_STRESS_SECONDS"))
        return juce::jmax (0.0, juce::String (seconds).getDoubleValue());
    return defaultSeconds;
}
