#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

// The ID under which a VST3 host sees a parameter: h = 31 h + code point over the
// parameter's string ID in 32-bit arithmetic, masked to 31 bits.
inline std::uint32_t hostParameterId (const juce::String& id)
{
    std::uint32_t h = 0;
    for (auto p = id.getCharPointer(); ! p.isEmpty();)
        h = 31u * h + (std::uint32_t) p.getAndAdvance();
    return h & 0x7FFFFFFFu;
}

// The VST3 client's own bypass parameter: the four-character code 'byps'.
constexpr std::uint32_t bypassHostParameterId = ('b' << 24) | ('y' << 16) | ('p' << 8) | 's';
