#pragma once

#include <juce_core/juce_core.h>

// The texts and little sums of the editor's status poll.
namespace EditorTexts
{
juce::String rirUpdateTime (juce::int64 milliseconds);
// Empty when neither applies.
juce::String statusMessage (bool rateMismatch, double hostRate, double rirRate, bool busy);
// "-- dB" with normalisation off.
juce::String normalisationGain (bool normalise, float gain);
// What the `scenarioSelect` value stands for: the index into a list of `count` names.
int scenarioIndex (float value, int count);
// The `scenarioSelect` value that chooses item `index` of `count`.
float scenarioValue (int index, int count);
// Output count the raw `numOutputs` value stands for under `irChannels` response channels.
int outputCount (float value, int irChannels);
// The path label's text for a stored room folder that did not load, with the first line of
// the reason when there is one.
juce::String roomNotLoaded (const juce::File& directory, const juce::String& reason);
} // namespace EditorTexts
