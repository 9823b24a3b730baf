#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// JUCE's VST3 host wraps the plug-in's own state (its chunk) in an XML of its own, base64 in
// an element "IComponent". These reach the plug-in's chunk through that wrapping, so a host
// program can read, edit and hand back exactly what the plug-in's setStateInformation gets.
namespace hostedstate
{
// The plug-in's chunk as the host last saved it; empty when the host's state has no chunk.
juce::MemoryBlock readChunk (juce::AudioPluginInstance& instance);

// Hands `chunk` to the plug-in through the host's state call. False when the host's own
// state could not be read.
bool restoreChunk (juce::AudioPluginInstance& instance, const juce::MemoryBlock& chunk);
} // namespace hostedstate
