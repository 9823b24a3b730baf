#pragma once

#include <juce_core/juce_core.h>

// Small pieces of config.xml text for room directory tests.
namespace RoomConfigSnippets
{
inline const juce::String roomElement = R"(<room width="10" height="8" origin_x="1" origin_y="2" origin_z="0.5"/>)";

inline juce::String document (const juce::String& body, const juce::String& room = roomElement)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n" + room + "\n" + body + "\n</config>\n";
}

// A fixed element: tag `source_1`, `source`, `receiver`...; prefix "src" or "rcv".
inline juce::String fixedElement (const juce::String& tag, const juce::String& prefix = "src",
                                  double x = 1.0, double y = 2.0, double z = 0.5, double rotZ = 0.0)
{
    return "<" + tag + " " + prefix + "_x=\"" + juce::String (x) + "\" " + prefix + "_y=\"" + juce::String (y) + "\" "
           + prefix + "_z=\"" + juce::String (z) + "\" rot_z=\"" + juce::String (rotZ)
           + "\" rot_y=\"0\" rot_x=\"0\"/>";
}

// An entry (a node) with the given file attributes, e.g. `file_name_1="a.wav"`.
inline juce::String entry (const juce::String& fileAttributes, const juce::String& prefix = "rcv",
                           double x = 1.0, double y = 1.0, double rotX = 0.0, double rotY = 0.0, double rotZ = 0.0)
{
    return "<node " + fileAttributes + " " + prefix + "_x=\"" + juce::String (x) + "\" " + prefix + "_y=\""
           + juce::String (y) + "\" " + prefix + "_z=\"0\" rot_z=\"" + juce::String (rotZ) + "\" rot_y=\""
           + juce::String (rotY) + "\" rot_x=\"" + juce::String (rotX) + "\"/>";
}

inline juce::String sourceScenario (const juce::String& name, const juce::String& fixedElements,
                                    const juce::String& entries)
{
    return "<scenario name=\"" + name + "\" locked=\"source\">" + fixedElements + "<receivers>" + entries
           + "</receivers></scenario>";
}

inline juce::String receiverScenario (const juce::String& name, const juce::String& entries)
{
    return "<scenario name=\"" + name + "\" locked=\"receiver\">" + fixedElement ("receiver", "rcv")
           + "<sources>" + entries + "</sources></scenario>";
}

// One fixed source_1 and one node using a.wav: the smallest valid scenario.
inline juce::String simpleScenario (const juce::String& name = "S")
{
    return sourceScenario (name, fixedElement ("source_1"), entry ("file_name_1=\"a.wav\""));
}
} // namespace RoomConfigSnippets
