/*
 * Reads a room directory's config.xml and turns it into a Room. readRoomDirectory checks that
 * config.xml and room.jpg are regular files. It parses the XML through BoundedXmlParser, then
 * validates the room element and every scenario, stopping at the first problem with its text in
 * message. readRoomElement and readScenario then copy values into a Room. A scenario's locked
 * attribute picks a layout that says which children are the fixed elements and the entries, and
 * which attributes name the response files.
 */
#include "processor/RoomConfigReader.h"

#include "processor/BoundedXmlParser.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

namespace RoomConfigReader
{
namespace
{
// Appended to most refusal messages so the user learns nothing was loaded.
const juce::String roomNotLoaded ("\nThe room was not loaded.");
constexpr double degreesToRadians = 0.017453292519943295;
// Upper bound of the source_k search: source_65 and beyond are never looked for.
constexpr int maxFixedSources = 64;

bool hasTag (const juce::XmlElement& element, const juce::String& tag)
{
    // XmlElement::hasTagName asserts on a case mismatch; tags here match in any case.
    return ! element.isTextElement() && element.getTagName().equalsIgnoreCase (tag);
}

// Returns the first child whose tag matches in any case, or null; later children with the same tag
// are ignored.
const juce::XmlElement* firstChild (const juce::XmlElement& parent, const juce::String& tag)
{
    for (auto* child : parent.getChildIterator())
        if (hasTag (*child, tag))
            return child;

    return nullptr;
}

// A missing attribute reads as 0.0, which lets optional coordinates default to 0; present text
// goes through JUCE's number reader, and firstNonFiniteAttribute tests that result.
double readNumber (const juce::XmlElement& element, const juce::String& attribute)
{
    if (! element.hasAttribute (attribute))
        return 0.0;

    auto text = element.getStringAttribute (attribute).getCharPointer();
    return juce::CharacterFunctions::readDoubleValue (text);
}

// The first of `names` that the element carries with a value that is not a finite number.
juce::String firstNonFiniteAttribute (const juce::XmlElement& element, const juce::StringArray& names)
{
    // Only attributes that are present are tested, so a missing one never counts as non-finite.
    for (auto& name : names)
        if (element.hasAttribute (name) && ! std::isfinite (readNumber (element, name)))
            return name;

    return {};
}

Point3<double> readPosition (const juce::XmlElement& element, const juce::String& prefix)
{
    return { readNumber (element, prefix + "_x"), readNumber (element, prefix + "_y"),
             readNumber (element, prefix + "_z") };
}

// The attributes are in degrees; e.g. rot_z="90" gives about 1.5708 radians.
Orientation3<double> readOrientation (const juce::XmlElement& element)
{
    return { readNumber (element, "rot_x") * degreesToRadians,
             readNumber (element, "rot_y") * degreesToRadians,
             readNumber (element, "rot_z") * degreesToRadians };
}

// The order here decides which missing attribute a check reports first; e.g. "src" gives src_x,
// src_y, src_z, rot_z, rot_y, rot_x.
juce::StringArray coordinateNames (const juce::String& prefix)
{
    return { prefix + "_x", prefix + "_y", prefix + "_z", "rot_z", "rot_y", "rot_x" };
}

// What a scenario's `locked` value asks of it.
struct ScenarioLayout
{
    // other covers any locked value except exactly "source" or "receiver" (case-sensitive); such
    // scenarios pass checkScenario unchecked and are read with empty node lists.
    enum class Kind { sourceLocked, receiverLocked, other };

    Kind kind = Kind::other;
    int numFixed = 1;
    juce::StringArray requiredChildren;  // fixed element (first), container (second), further sources
    juce::String fixedPrefix, entryPrefix; // "src" or "rcv"
    juce::StringArray fileAttributes;     // in the order of the fixed elements

    // E.g. source-locked with two fixed sources: file_name_1, the six rcv coordinate names, then
    // file_name_2.
    juce::StringArray entryAttributes() const
    {
        auto names = coordinateNames (entryPrefix);
        // file_name (or file_name_1) stands first, further file names after the coordinates
        names.insert (0, kind == Kind::sourceLocked ? "file_name_1" : "file_name");
        for (int k = 2; k <= numFixed; ++k)
            names.add ("file_name_" + juce::String (k));
        return names;
    }
};

ScenarioLayout layoutOf (const juce::XmlElement& scenario)
{
    ScenarioLayout layout;
    const auto& locked = scenario.getStringAttribute ("locked");

    if (locked == "source")
    {
        layout.kind = ScenarioLayout::Kind::sourceLocked;
        layout.requiredChildren = { "source_1", "receivers" };
        layout.fixedPrefix = "src";
        layout.entryPrefix = "rcv";

        // numFixed rises for each source_k found, but the name added is the next in sequence. So
        // source_2 and source_4 without source_3 require source_3, which checkScenario then
        // reports missing.
        for (int k = 2; k <= maxFixedSources; ++k)
            if (firstChild (scenario, "source_" + juce::String (k)) != nullptr)
                layout.requiredChildren.add ("source_" + juce::String (++layout.numFixed));

        // A single fixed source may be written as `source`; its entries then name their file `file_name`.
        if (layout.numFixed == 1 && firstChild (scenario, "source_1") == nullptr
            && firstChild (scenario, "source") != nullptr)
            layout.requiredChildren.set (0, "source");

        // A single fixed element named source reads file_name, a single one named source_1 reads
        // file_name_1, and several read file_name_1 to file_name_N.
        if (layout.numFixed == 1)
            layout.fileAttributes.add (layout.requiredChildren[0] == "source" ? "file_name" : "file_name_1");
        else
            for (int k = 1; k <= layout.numFixed; ++k)
                layout.fileAttributes.add ("file_name_" + juce::String (k));
    }
    else if (locked == "receiver")
    {
        layout.kind = ScenarioLayout::Kind::receiverLocked;
        layout.requiredChildren = { "receiver", "sources" };
        layout.fixedPrefix = "rcv";
        layout.entryPrefix = "src";
        layout.fileAttributes.add ("file_name");
    }

    return layout;
}

// The fixed element f (from 0) of a checked scenario.
const juce::XmlElement* fixedElement (const juce::XmlElement& scenario, const ScenarioLayout& layout, int f)
{
    // Index 0 is whatever name the layout chose (source, source_1 or receiver); later ones are
    // source_2 onward, which all exist once checkScenario has passed.
    return firstChild (scenario, f == 0 ? layout.requiredChildren[0] : "source_" + juce::String (f + 1));
}

juce::String fixedElementName (const ScenarioLayout& layout, int f)
{
    return f == 0 ? layout.requiredChildren[0] : "source_" + juce::String (f + 1);
}

std::unique_ptr<juce::XmlElement> parseDocument (const juce::File& configFile, juce::String& message)
{
    juce::String error;
    auto root = BoundedXmlParser::parse (configFile.loadFileAsString(), error);

    if (root == nullptr)
        message = "Error parsing config.xml: " + error;

    return root;
}

bool checkRoomElement (const juce::XmlElement& root, juce::String& message)
{
    auto* room = firstChild (root, "room");

    if (room == nullptr)
    {
        message = "The config.xml file does not contain a 'room' element." + roomNotLoaded;
        return false;
    }

    auto [hasAll, missing] = containsAllAttributes (room, { "width", "height", "origin_x", "origin_y", "origin_z" });

    if (! hasAll)
    {
        message = "The 'room' element in config.xml does not contain the required attribute: " + missing;
        return false;
    }

    // A plan without a positive, finite size would load silent and break the view's scaling.
    for (auto* name : { "width", "height" })
    {
        const auto value = readNumber (*room, name);

        // Written as a negation so NaN fails too, since both tests are false for it; e.g.
        // width="0" or "-3" is refused.
        if (! (std::isfinite (value) && value > 0.0))
        {
            message = "The 'room' element in config.xml does not contain a number greater than 0 in the attribute: "
                      + juce::String (name) + roomNotLoaded;
            return false;
        }
    }

    // The origin may be zero or negative; only NaN and infinity are refused.
    const auto nonFinite = firstNonFiniteAttribute (*room, { "origin_x", "origin_y", "origin_z" });

    if (nonFinite.isNotEmpty())
    {
        message = "The 'room' element in config.xml does not contain a finite number in the attribute: "
                  + nonFinite + roomNotLoaded;
        return false;
    }

    return true;
}
} // namespace

// Returns the first missing name in the order given; element must not be null.
std::pair<bool, juce::String> containsAllAttributes (const juce::XmlElement* element, const juce::StringArray& names)
{
    for (auto& name : names)
        if (! element->hasAttribute (name))
            return { false, name };

    return { true, {} };
}

std::pair<bool, juce::String> containsAllChildren (const juce::XmlElement* element, const juce::StringArray& names)
{
    for (auto& name : names)
        if (firstChild (*element, name) == nullptr)
            return { false, name };

    return { true, {} };
}

// An empty path is refused before any file system call. The error_code overload turns failures
// into false instead of throwing. A directory, device or FIFO is not a regular file, and a
// symbolic link counts by its target.
bool isRegularFile (const juce::File& file)
{
    if (file.getFullPathName().isEmpty())
        return false;

    std::error_code error;
    return std::filesystem::is_regular_file (std::filesystem::path (file.getFullPathName().toStdString()), error);
}

juce::File resolveFile (const juce::File& directory, const juce::String& path)
{
    // Backslashes become slashes and slashes become the platform separator, so "rirs\a.wav" and
    // "rirs/a.wav" name the same file on every platform.
    return directory.getChildFile (path.replaceCharacter ('\\', '/')
                                       .replaceCharacter ('/', juce::File::getSeparatorChar()));
}

// Only checks that config.xml exists and parses; unlike readRoomDirectory, it validates neither
// the room element nor any scenario.
std::unique_ptr<juce::XmlElement> parseConfig (const juce::File& directory, juce::String& message)
{
    const auto configFile = directory.getChildFile ("config.xml");

    if (! isRegularFile (configFile))
    {
        message = "No config.xml file in this directory! Room was not loaded.";
        return nullptr;
    }

    return parseDocument (configFile, message);
}

// Checks run in this order and stop at the first failure: config.xml, room.jpg, the parse, the
// room element, at least one scenario, then each scenario with its files.
std::unique_ptr<juce::XmlElement> readRoomDirectory (const juce::File& directory, juce::String& message)
{
    if (! isRegularFile (directory.getChildFile ("config.xml")))
    {
        message = "No config.xml file in this directory! Room was not loaded.";
        return nullptr;
    }

    if (! isRegularFile (directory.getChildFile ("room.jpg")))
    {
        message = "No room.jpg file in this directory! Room was not loaded.";
        return nullptr;
    }

    auto root = parseDocument (directory.getChildFile ("config.xml"), message);

    if (root == nullptr || ! checkRoomElement (*root, message))
        return nullptr;

    if (firstChild (*root, "scenario") == nullptr)
    {
        message = "The config.xml file does not contain any 'scenario' elements." + roomNotLoaded;
        return nullptr;
    }

    // Children with other tags are skipped; scenarios are checked in document order.
    for (auto* child : root->getChildIterator())
        if (hasTag (*child, "scenario") && ! checkScenario (*child, directory, message))
            return nullptr;

    return root;
}

bool checkScenario (const juce::XmlElement& scenario, const juce::File& directory, juce::String& message)
{
    // Read before its presence is checked, so a scenario lacking a name is reported as Scenario
    // ''.
    const auto& name = scenario.getStringAttribute ("name");

    if (auto [hasAll, missing] = containsAllAttributes (&scenario, { "locked", "name" }); ! hasAll)
    {
        message = "Scenario '" + name + "' in config.xml does not contain the required attribute: " + missing
                  + roomNotLoaded;
        return false;
    }

    const auto layout = layoutOf (scenario);

    if (layout.kind == ScenarioLayout::Kind::other)
        return true;

    if (auto [hasAll, missing] = containsAllChildren (&scenario, layout.requiredChildren); ! hasAll)
    {
        message = "Scenario '" + name + "' in config.xml missing child-element: " + missing + roomNotLoaded;
        return false;
    }

    const auto fixedAttributes = coordinateNames (layout.fixedPrefix);

    // Only the first fixed element must carry all six coordinate attributes.
    if (auto [hasAll, missing] = containsAllAttributes (fixedElement (scenario, layout, 0), fixedAttributes); ! hasAll)
    {
        message = "Element '" + layout.requiredChildren[0] + "' in scenario '" + name
                  + "' in config.xml does not contain the required attribute : " + missing + roomNotLoaded;
        return false;
    }

    // Fixed sources after the first may leave out coordinates (read as 0), but none may be NaN or infinite.
    for (int f = 0; f < layout.numFixed; ++f)
    {
        const auto nonFinite = firstNonFiniteAttribute (*fixedElement (scenario, layout, f), fixedAttributes);

        if (nonFinite.isNotEmpty())
        {
            message = "Element '" + fixedElementName (layout, f) + "' in scenario '" + name
                      + "' in config.xml does not contain a finite number in the attribute : " + nonFinite
                      + roomNotLoaded;
            return false;
        }
    }

    const auto& containerName = layout.requiredChildren[1];
    const auto entryAttributes = layout.entryAttributes();
    auto entryAttributesAfterFileName = entryAttributes;
    entryAttributesAfterFileName.remove (0);
    const auto entryCoordinates = coordinateNames (layout.entryPrefix);
    int entryNumber = 0;

    // The container exists once the children check has passed; text nodes are skipped and entries
    // are numbered from 1 for messages, whatever their tag.
    for (auto* entry : firstChild (scenario, containerName)->getChildIterator())
    {
        if (entry->isTextElement())
            continue;

        const auto entryText = "Entry '" + juce::String (++entryNumber) + "' of element '" + containerName
                               + "' in scenario '" + name + "' in config.xml does not contain ";
        auto [hasAll, missing] = containsAllAttributes (entry, entryAttributes);

        // With one fixed source, `file_name` may stand in for `file_name_1`.
        if (! hasAll && missing == "file_name_1" && layout.numFixed == 1 && entry->hasAttribute ("file_name"))
            std::tie (hasAll, missing) = containsAllAttributes (entry, entryAttributesAfterFileName);

        if (! hasAll)
        {
            message = entryText + "the required attribute : " + missing + roomNotLoaded;
            return false;
        }

        const auto nonFinite = firstNonFiniteAttribute (*entry, entryCoordinates);

        if (nonFinite.isNotEmpty())
        {
            message = entryText + "a finite number in the attribute : " + nonFinite + roomNotLoaded;
            return false;
        }

        // Each file attribute the layout names must resolve, relative to the room directory, to a
        // regular file; e.g. two fixed sources need both file_name_1 and file_name_2 on disk.
        for (auto& attribute : layout.fileAttributes)
        {
            const auto file = resolveFile (directory, entry->getStringAttribute (attribute));

            if (! isRegularFile (file))
            {
                message = "File " + file.getFullPathName() + " in config.xml does not exist." + roomNotLoaded;
                return false;
            }
        }
    }

    return true;
}

void readRoomElement (const juce::XmlElement& root, Room& room)
{
    auto* element = firstChild (root, "room");

    if (element == nullptr)
        return;

    room.width = readNumber (*element, "width");
    room.height = readNumber (*element, "height");
    room.origin = { readNumber (*element, "origin_x"), readNumber (*element, "origin_y"),
                    readNumber (*element, "origin_z") };

    if (element->hasAttribute ("rot_order"))
        room.rotationOrder = element->getStringAttribute ("rot_order");
}

juce::StringArray readScenarioNames (const juce::XmlElement& root)
{
    juce::StringArray names;

    for (auto* child : root.getChildIterator())
        if (hasTag (*child, "scenario"))
            names.add (child->getStringAttribute ("name"));

    return names;
}

// The first child of any tag whose name matches exactly is taken; documentWasChecked skips the
// re-check only when that child is a scenario element.
bool readScenario (const juce::XmlElement& root, const juce::File& directory, const juce::String& name, Room& room,
                   juce::String& message, bool documentWasChecked)
{
    const juce::XmlElement* scenario = nullptr;

    for (auto* child : root.getChildIterator())
    {
        if (child->hasAttribute ("name") && child->getStringAttribute ("name") == name)
        {
            scenario = child;
            break;
        }
    }

    if (scenario == nullptr)
    {
        message = "Scenario '" + name + "' is not in config.xml.\nThe scenario was not loaded.";
        return false;
    }

    if (! (documentWasChecked && hasTag (*scenario, "scenario")) && ! checkScenario (*scenario, directory, message))
        return false;

    // Works on a copy that keeps the room-level fields and clears only the scenario lists, so a
    // scenario of kind other yields empty lists.
    Room result = room;
    result.rirFiles.clear();
    result.nodePositions.clear();
    result.nodeOrientations.clear();
    result.fixedPositions.clear();
    result.fixedOrientations.clear();

    const auto layout = layoutOf (*scenario);

    if (layout.kind != ScenarioLayout::Kind::other)
    {
        result.moveableType = layout.kind == ScenarioLayout::Kind::sourceLocked ? sourceLocked : receiverLocked;
        result.numFixed = layout.numFixed;

        for (int f = 0; f < layout.numFixed; ++f)
        {
            auto* fixed = fixedElement (*scenario, layout, f);
            result.fixedPositions.push_back (readPosition (*fixed, layout.fixedPrefix));
            result.fixedOrientations.push_back (readOrientation (*fixed));
        }

        // Collected once so positions and file lists share one entry order; with 2 fixed sources
        // and 3 receivers, rirFiles holds 6 files, the one for fixed f and node n at f*3 + n.
        juce::Array<const juce::XmlElement*> entries;

        for (auto* entry : firstChild (*scenario, layout.requiredChildren[1])->getChildIterator())
            if (! entry->isTextElement())
                entries.add (entry);

        for (auto* entry : entries)
        {
            result.nodePositions.push_back (readPosition (*entry, layout.entryPrefix));
            result.nodeOrientations.push_back (readOrientation (*entry));
        }

        // Fixed-element-major: all nodes of fixed element 0, then of fixed element 1, ...
        for (auto& attribute : layout.fileAttributes)
            for (auto* entry : entries)
                result.rirFiles.push_back (resolveFile (directory, entry->getStringAttribute (attribute)));
    }

    room = std::move (result);
    return true;
}

// Maps a selection in 0 to 1 onto count entries by rounding; e.g. 0.6 with count 5 gives
// round(2.4) = 2. The result is not clamped, so values outside 0 to 1 give indices outside the
// list.
int scenarioIndex (float selectValue, int count) noexcept
{
    const float scaled = std::roundf (selectValue * (float) (count - 1));

    // Negated so NaN also yields -1, as do magnitudes too large for int.
    if (! (std::abs (scaled) < (float) std::numeric_limits<int>::max()))
        return -1;

    return (int) scaled;
}
} // namespace RoomConfigReader
