#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <utility>

#include "engine/Room.h"

// Reading and checking a room directory's config.xml. Everything here works on a
// document parsed once, so a file that changes while a room loads cannot make the
// checks and the reading disagree. No function here touches processor state.
namespace RoomConfigReader
{
    // (false, first name the element has no attribute of) or (true, "").
    // Attribute names are case-sensitive; an empty list never looks at the element.
    std::pair<bool, juce::String> containsAllAttributes (const juce::XmlElement* element,
                                                         const juce::StringArray& names);

    // The same over the child elements' tags, ignoring case.
    std::pair<bool, juce::String> containsAllChildren (const juce::XmlElement* element,
                                                       const juce::StringArray& names);

    // True when something exists at the path and it is a regular file (or a link to one):
    // directories, FIFOs and devices count as missing.
    bool isRegularFile (const juce::File& file);

    // A path from config.xml: backslashes and slashes become the platform's separator,
    // then it is resolved against the room directory (absolute paths stay as given).
    juce::File resolveFile (const juce::File& directory, const juce::String& path);

    // Checks the whole directory: config.xml and room.jpg present, config.xml parses,
    // the room element and every scenario with their files. Returns the parsed
    // document, or null with the user message in `message`.
    std::unique_ptr<juce::XmlElement> readRoomDirectory (const juce::File& directory,
                                                         juce::String& message);

    // Parses the directory's config.xml (which must be a regular file), for loading a
    // scenario of a room that was checked before. Null with the user message on failure.
    std::unique_ptr<juce::XmlElement> parseConfig (const juce::File& directory, juce::String& message);

    // Checks one scenario element of a parsed document (and that its files exist).
    bool checkScenario (const juce::XmlElement& scenario, const juce::File& directory,
                        juce::String& message);

    // Width, height, origin and rotation order from the document's room element.
    void readRoomElement (const juce::XmlElement& root, Room& room);

    // The name of every scenario element in document order; equal names are kept.
    juce::StringArray readScenarioNames (const juce::XmlElement& root);

    // Finds the scenario called `name` (the first child of any tag carrying it), checks it
    // (unless it is a scenario element of a document that readRoomDirectory accepted) and
    // fills the fixed elements, nodes and files of `room`. On failure `room` is left as it
    // was and `message` says why.
    bool readScenario (const juce::XmlElement& root, const juce::File& directory, const juce::String& name,
                       Room& room, juce::String& message, bool documentWasChecked = false);

    // Index of the scenario that a scenarioSelect value designates among `count`
    // scenarios, in single precision; may lie outside [0, count) for odd values.
    int scenarioIndex (float selectValue, int count) noexcept;
}
