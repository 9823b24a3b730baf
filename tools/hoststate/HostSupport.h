#pragma once

// What the host programs share: loading the bundle, setting its main buses, and handing the
// plug-in its own saved state back with the room and some parameter values replaced, through
// the host's state call, as a host restoring a session does.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

#include "tools/testhost/HostedState.h"

namespace hoststate
{
// The first plug-in of a VST3 bundle; null with `error` set when there is none.
inline std::unique_ptr<juce::AudioPluginInstance> createInstance (const juce::File& bundle, double sampleRate,
                                                                  int blockSize, juce::String& error)
{
    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VST3PluginFormat());
    juce::OwnedArray<juce::PluginDescription> types;
    juce::VST3PluginFormat vst3;
    vst3.findAllTypesForFile (types, bundle.getFullPathName());
    if (types.isEmpty())
    {
        error = "no plug-in in " + bundle.getFullPathName();
        return nullptr;
    }
    auto instance = formats.createPluginInstance (*types[0], sampleRate, blockSize, error);
    if (instance == nullptr)
        error = "cannot create the instance: " + error;
    return instance;
}

// Main input and output as given, every other bus off.
inline bool setMainBuses (juce::AudioPluginInstance& instance, const juce::AudioChannelSet& input,
                          const juce::AudioChannelSet& output)
{
    auto layout = instance.getBusesLayout();
    for (int i = 0; i < layout.inputBuses.size(); ++i)
        layout.inputBuses.getReference (i) = i == 0 ? input : juce::AudioChannelSet::disabled();
    for (int i = 0; i < layout.outputBuses.size(); ++i)
        layout.outputBuses.getReference (i) = i == 0 ? output : juce::AudioChannelSet::disabled();
    return instance.setBusesLayout (layout);
}

// The plug-in's own state (its chunk) with the room directory and some parameters replaced;
// `values` maps parameter IDs to plain values. Empty when the chunk cannot be read.
inline juce::MemoryBlock editedChunk (const void* chunk, size_t size, const juce::File& room,
                                      const juce::StringPairArray& values)
{
    auto xml = juce::AudioProcessor::getXmlFromBinary (chunk, (int) size);
    if (xml == nullptr)
        return {};

    if (room != juce::File())
        xml->setAttribute ("RoomDirectoryPath", room.getFullPathName());

    for (auto* child : xml->getChildWithTagNameIterator ("PARAM"))
    {
        const auto id = child->getStringAttribute ("id");
        if (values.containsKey (id))
            child->setAttribute ("value", values[id]);
    }

    juce::MemoryBlock edited;
    juce::AudioProcessor::copyXmlToBinary (*xml, edited);
    return edited;
}

// Hands the plug-in its own state back through the host's state call, edited as above.
// False when the state could not be read.
inline bool restoreState (juce::AudioPluginInstance& instance, const juce::File& room,
                          const juce::StringPairArray& values)
{
    const auto chunk = hostedstate::readChunk (instance);
    const auto newChunk = editedChunk (chunk.getData(), chunk.getSize(), room, values);
    return ! newChunk.isEmpty() && hostedstate::restoreChunk (instance, newChunk);
}
} // namespace hoststate
