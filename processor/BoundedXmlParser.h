#pragma once

#include <juce_core/juce_core.h>

#include <memory>

// Parses XML text that may come from anywhere (a room's config.xml, a host's saved state)
// without letting the text decide how much stack or memory the parse takes: JUCE's parser
// recurses once per nesting level and expands entity declarations without limit, so texts
// that nest too deeply or declare entities are refused before parsing.
class BoundedXmlParser
{
public:
    // Deeper than any document of this plug-in (room descriptions need four levels, saved
    // states two) and far below what overflows a thread's stack.
    static constexpr int maxNestingDepth = 256;

    // The root element, or null with the reason in `error` (the parser's own text when the
    // XML is malformed).
    static std::unique_ptr<juce::XmlElement> parse (const juce::String& text, juce::String& error);

    // Deepest element nesting of the text, found by a light scan that skips comments, CDATA,
    // processing instructions, declarations and quoted attribute values. Stops past `limit`.
    static int nestingDepth (const juce::String& text, int limit);
};
