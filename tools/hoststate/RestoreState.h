#pragma once

// For the host programs: hands the plug-in its own saved state back, with the room and some
// parameter values replaced, through the host's state call, as a host restoring a session does.

#include <juce_audio_processors/juce_audio_processors.h>

namespace hoststate
{
// JUCE's host wraps the plug-in's chunk (base64, element "IComponent") in its own XML.
// `values` maps parameter IDs to plain values. False when the state could not be read.
inline bool restoreState (juce::AudioPluginInstance& instance, const juce::File& room,
                          const juce::StringPairArray& values)
{
    juce::MemoryBlock saved;
    instance.getStateInformation (saved);
    auto wrapper = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    auto* component = wrapper != nullptr ? wrapper->getChildByName ("IComponent") : nullptr;
    juce::MemoryBlock chunk;
    if (component == nullptr || ! chunk.fromBase64Encoding (component->getAllSubText()))
        return false;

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
    component->deleteAllTextElements();
    component->addTextElement (newChunk.toBase64Encoding());

    juce::MemoryBlock state;
    juce::AudioProcessor::copyXmlToBinary (*wrapper, state);
    instance.setStateInformation (state.getData(), (int) state.getSize());
    return true;
}
} // namespace hoststate
