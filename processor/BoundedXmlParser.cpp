/*
 * Refuses text that declares entities or nests elements past maxNestingDepth, then parses the rest
 * with JUCE's XmlDocument. The depth comes from one forward scan for '<' that counts opening and
 * closing tags and steps over markup that holds no elements.
 */
#include "processor/BoundedXmlParser.h"

#include <string_view>

std::unique_ptr<juce::XmlElement> BoundedXmlParser::parse (const juce::String& text, juce::String& error)
{
    // A plain substring test with case ignored: the marker anywhere refuses the text, even inside
    // a comment or an attribute value.
    if (text.containsIgnoreCase ("<!ENTITY"))
    {
        error = "entity declarations are not supported";
        return nullptr;
    }

    // With the limit passed, the scan stops once the limit is exceeded, returning at most limit +
    // 1, which still fails this test.
    if (nestingDepth (text, maxNestingDepth) > maxNestingDepth)
    {
        error = "elements are nested too deeply";
        return nullptr;
    }

    // Parsed from the text alone: no input source, so a DOCTYPE's SYSTEM identifier cannot
    // make the parser read another file (a device or a FIFO would never end).
    juce::XmlDocument document (text);
    auto root = document.getDocumentElement();

    if (root == nullptr)
        error = document.getLastParseError();

    return root;
}

int BoundedXmlParser::nestingDepth (const juce::String& text, int limit)
{
    const std::string_view xml (text.toRawUTF8());
    int depth = 0, deepest = 0;
    size_t i = 0;

    auto skipPast = [&xml, &i] (std::string_view end, size_t from) {
        const auto found = xml.find (end, from);
        i = found == std::string_view::npos ? xml.size() : found + end.size();
    };

    while ((i = xml.find ('<', i)) != std::string_view::npos && deepest <= limit)
    {
        const auto rest = xml.substr (i);

        if (rest.substr (0, 4) == "<!--")
            skipPast ("-->", i + 4);
        else if (rest.substr (0, 9) == "<![CDATA[")
            skipPast ("]]>", i + 9);
        else if (rest.substr (0, 2) == "<?")
            skipPast ("?>", i + 2);
        else if (rest.substr (0, 2) == "<!")
            skipPast (">", i + 2); // a DOCTYPE's internal subset holds only declarations
        else
        {
            const bool closing = rest.substr (0, 2) == "</";
            char quote = 0;

            // Walks to the tag's closing '>' but ignores any '>' inside a quoted value, so <a
            // t="x>y"> ends at its last character.
            for (++i; i < xml.size() && (quote != 0 || xml[i] != '>'); ++i)
                if (quote != 0 ? xml[i] == quote : (xml[i] == '"' || xml[i] == '\''))
                    quote = quote != 0 ? 0 : xml[i];

            if (closing)
                --depth;
            else if (xml[i - 1] != '/')
                deepest = juce::jmax (deepest, ++depth);

            ++i;
        }
    }

    return deepest;
}
