/*
 * Builds the editor's status strings and converts between parameter values and list indices; each
 * function works only from its arguments.
 */
#include "editor/EditorTexts.h"

#include <cmath>
#include <cstdio>

namespace EditorTexts
{
namespace
{
// General notation with six significant digits: 44100 Hz reads "44100".
juce::String rateText (double rate)
{
    char buffer[64];
    // %g gives six significant digits and drops trailing zeros, so 48000.0 reads "48000".
    std::snprintf (buffer, sizeof (buffer), "%g", rate);
    return buffer;
}
} // namespace

juce::String rirUpdateTime (juce::int64 milliseconds)
{
    return "RIR update time: " + juce::String ((int) milliseconds) + " ms";
}

juce::String statusMessage (bool rateMismatch, double hostRate, double rirRate, bool busy)
{
    juce::String text;
    if (rateMismatch)
        text << "DAW and RIR sample rates do not match!\n DAW sample rate = " << rateText (hostRate)
             << " Hz, RIR sample rate = " << rateText (rirRate) << " Hz";
    if (busy)
        text << "\n\nAuralizer is pre-processing RIRs. Please wait.";
    return text;
}

juce::String normalisationGain (bool normalise, float gain)
{
    if (! normalise)
        return "-- dB";
    // Clamps at -100 dB, which also covers zero or negative gains; a gain of 0.5 gives about -6.0
    // dB.
    const float db = gain > 0.0f ? juce::jmax (20.0f * std::log10 (gain), -100.0f) : -100.0f;
    // One decimal, halves away from zero.
    const float rounded = std::round (db * 10.0f) / 10.0f;
    return juce::String (rounded, 1) + " dB";
}

int scenarioIndex (float value, int count)
{
    // With 3 names, a value of 0.5 rounds 0.5 * 2 to index 1.
    return (int) std::round (value * (float) (count - 1));
}

float scenarioValue (int index, int count)
{
    // Below two items every index maps to 0, which avoids dividing by zero.
    return count < 2 ? 0.0f : (float) index / (float) (count - 1);
}

int outputCount (float value, int irChannels)
{
    return (int) std::round (value * (float) (irChannels - 1));
}

juce::String roomNotLoaded (const juce::File& directory, const juce::String& reason)
{
    // Only the first line of the reason is shown, trimmed; an empty one drops the colon as well.
    const auto firstLine = reason.upToFirstOccurrenceOf ("\n", false, false).trim();
    if (firstLine.isEmpty())
        return directory.getFullPathName() + " (could not be loaded)";
    return directory.getFullPathName() + " (could not be loaded: " + firstLine + ")";
}
} // namespace EditorTexts
