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

// `values` maps parameter IDs to plain values. False when the state could not be read.
inline bool restoreState (juce::AudioPluginInstance& instance, const juce::File& room,
                          const juce::StringPairArray& values)
{
    const auto chunk = hostedstate::readChunk (instance);
    auto xml = juce::AudioProcessor::getXmlFromBinary (chunk.getData(), (int) chunk.getSize());
    if (xml == nullptr)
        return false;

    if (room != juce::File())
        xml->setAttribute ("RoomDirectoryPath", room.getFullPathName());

    for (auto* child : xml->getChildWithTagNameIterator ("PARAM"))
    {
        const auto id = child->getStringAttribute ("id");
        if (values.containsKey (id))
            child->setAttribute ("value", values[id]);
    }

    juce::MemoryBlock newChunk;
    juce::AudioProcessor::copyXmlToBinary (*xml, newChunk);
    return hostedstate::restoreChunk (instance, newChunk);
}
} // namespace hoststate
