/*
 * Reaches the plug-in's chunk through the host's XML wrapping. hostState asks the instance for its
 * whole state and parses it back into XML. readChunk decodes the base64 text of the IComponent
 * child, and restoreChunk swaps that text and hands the rewritten wrapper back through
 * setStateInformation.
 */
#include "HostedState.h"

namespace hostedstate
{
namespace
{
std::unique_ptr<juce::XmlElement> hostState (juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock saved;
    instance.getStateInformation (saved);
    return juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
}
} // namespace

juce::MemoryBlock readChunk (juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock chunk;
    const auto wrapper = hostState (instance);
    if (auto* component = wrapper != nullptr ? wrapper->getChildByName ("IComponent") : nullptr)
        chunk.fromBase64Encoding (component->getAllSubText());
    return chunk;
}

bool restoreChunk (juce::AudioPluginInstance& instance, const juce::MemoryBlock& chunk)
{
    const auto wrapper = hostState (instance);
    auto* component = wrapper != nullptr ? wrapper->getChildByName ("IComponent") : nullptr;
    if (component == nullptr)
        return false;

    // The old text is removed first, so the new base64 replaces it instead of being appended to
    // it.
    component->deleteAllTextElements();
    component->addTextElement (chunk.toBase64Encoding());
    juce::MemoryBlock state;
    juce::AudioProcessor::copyXmlToBinary (*wrapper, state);
    instance.setStateInformation (state.getData(), (int) state.getSize());
    return true;
}
} // namespace hostedstate
