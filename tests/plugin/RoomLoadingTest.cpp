/*
 * Checks how AulixAudioProcessor reads a room directory's config.xml into a Room. Each test writes
 * a config and its response files through RoomDirectoryFixture, loads them into a fresh processor
 * with a chosen scenarioSelect value, and compares the copied Room, the scenario names and the
 * order of the response files with what the config describes. The last test calls
 * RoomConfigReader::scenarioIndex directly; that rule turns the normalized selection into a
 * scenario index.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "processor/AulixAudioProcessor.h"
#include "processor/RoomConfigReader.h"
#include "tests/plugin/RoomConfigSnippets.h"
#include "tests/plugin/RoomDirectoryFixture.h"

using namespace RoomConfigSnippets;

namespace
{
// Everything one load reports, copied out so that it outlives the processor that produced it.
struct LoadedRoom
{
    bool ok = false;
    juce::String message;
    Room room;
    juce::StringArray scenarioNames;
};

// The value is normalized from 0 to 1, and loadRoom turns it into a scenario index by the rule
// tested in ScenarioIndexRule.
void setScenarioSelect (AulixAudioProcessor& processor, float value)
{
    processor.parameters.getParameter ("scenarioSelect")->setValueNotifyingHost (value);
}

// Loads a directory into a fresh processor with scenarioSelect at `selectValue`.
LoadedRoom load (const juce::File& directory, float selectValue = 0.0f)
{
    // Each call builds a new processor, so no room, selection or status from an earlier load can
    // leak into the result.
    AulixAudioProcessor processor;
    setScenarioSelect (processor, selectValue);
    LoadedRoom result;
    result.ok = processor.loadRoom (directory);
    result.message = processor.getStatusMessage();
    // Dereferences the room and copies it into the result, so the result stays valid after the
    // processor is destroyed at return.
    result.room = *processor.getRoom();
    result.scenarioNames = processor.getScenarioNames();
    return result;
}

// Joins each file's path relative to the room directory with single spaces, so a subdirectory
// shows as sub/c.wav and the whole order fits in one string.
juce::String fileNames (const std::vector<juce::File>& files, const juce::File& directory)
{
    juce::StringArray names;
    for (auto& f : files)
        names.add (f.getRelativePathFrom (directory));
    return names.joinIntoString (" ");
}
} // namespace

TEST (RoomLoading, SourceScenarioFilesAreFixedElementMajor)
{
    RoomDirectoryFixture dir;
    juce::String entries;

    // Builds four receiver nodes, each listing three response files named sKnN, with node n at x =
    // n and y = 2n, so node 4 sits at (4, 8).
    for (int n = 1; n <= 4; ++n)
    {
        juce::String files;
        for (int k = 1; k <= 3; ++k)
        {
            const auto name = "s" + juce::String (k) + "n" + juce::String (n) + ".wav";
            files << "file_name_" << k << "=\"" << name << "\" ";
            dir.writeResponse (name);
        }
        entries << entry (files.trim(), "rcv", n, 2.0 * n);
    }

    dir.writeConfig (document (sourceScenario ("Three sources",
                                               fixedElement ("source_1", "src", 1, 1, 1) + fixedElement ("source_2", "src", 2, 2, 2)
                                                   + fixedElement ("source_3", "src", 3, 3, 3),
                                               entries)));
    dir.writePlan();

    const auto loaded = load (dir.directory);
    ASSERT_TRUE (loaded.ok) << loaded.message;
    const auto& room = loaded.room;
    EXPECT_EQ (room.moveableType, sourceLocked);
    EXPECT_EQ (room.numFixed, 3);
    ASSERT_EQ (room.fixedPositions.size(), 3u);
    EXPECT_EQ (room.fixedPositions[2].x, 3.0);
    ASSERT_EQ (room.nodePositions.size(), 4u);
    EXPECT_EQ (room.nodePositions[3].x, 4.0);
    EXPECT_EQ (room.nodePositions[3].y, 8.0);
    EXPECT_EQ (room.nodeOrientations.size(), 4u);
    // Files are grouped by fixed element, then by node: all four nodes of source 1 come before any
    // of source 2, even though the config lists them node by node; source 2, node 3 is therefore
    // at 1 * 4 + 2 = 6.
    EXPECT_EQ (fileNames (room.rirFiles, dir.directory),
               "s1n1.wav s1n2.wav s1n3.wav s1n4.wav s2n1.wav s2n2.wav s2n3.wav s2n4.wav "
               "s3n1.wav s3n2.wav s3n3.wav s3n4.wav");
    // The room's index rule lands on the file of source 2, node 3.
    EXPECT_EQ (room.rirFiles[(size_t) room.rirIndex (1, 2)].getFileName(), "s2n3.wav");
}

TEST (RoomLoading, GeometryAnglesAndKindsOfScenario)
{
    RoomDirectoryFixture dir;
    dir.writeResponses ({ "a.wav", "b.wav", "sub/c.wav" });
    dir.writePlan();
    dir.writeConfig (document (
        sourceScenario ("Single", fixedElement ("source", "src", 1.5, 2.5, 1.25, 90.0),
                        entry ("file_name=\"a.wav\"", "rcv", 3, 4, 180.0, -45.0, 90.0)
                            + entry ("file_name=\"sub\\c.wav\"", "rcv", 5, 6))
            + receiverScenario ("Receiver", entry ("file_name=\"b.wav\"", "src", 7, 8) + entry ("file_name=\"a.wav\"", "src", 9, 1)),
        R"(<room width="12.5" height="7" origin_x="-1" origin_y="2.5" origin_z="1.2"/>)"));

    // With two scenarios, select 0 gives index 0, Single; the select of 1 below gives index 1,
    // Receiver.
    const auto single = load (dir.directory, 0.0f);
    ASSERT_TRUE (single.ok) << single.message;
    EXPECT_EQ (single.scenarioNames, juce::StringArray ("Single", "Receiver"));
    EXPECT_EQ (single.room.width, 12.5);
    EXPECT_EQ (single.room.height, 7.0);
    EXPECT_EQ (single.room.origin.x, -1.0);
    EXPECT_EQ (single.room.origin.y, 2.5);
    EXPECT_EQ (single.room.origin.z, 1.2);
    EXPECT_EQ (single.room.rotationOrder, "zyx") << "no rot_order keeps the default";
    EXPECT_EQ (single.room.numFixed, 1);
    EXPECT_EQ (single.room.moveableType, sourceLocked);
    EXPECT_EQ (single.room.fixedPositions[0].z, 1.25);
    // Angles are written in degrees and stored in radians: 90 becomes pi/2, 180 becomes pi and -45
    // becomes -45 times pi/180.
    EXPECT_EQ (single.room.fixedOrientations[0].rotZ, 1.5707963267948966);
    EXPECT_EQ (single.room.nodeOrientations[0].rotX, M_PI);
    EXPECT_EQ (single.room.nodeOrientations[0].rotY, -45.0 * 0.017453292519943295);
    EXPECT_EQ (single.room.nodeOrientations[0].rotZ, 1.5707963267948966);
    // The backslash in sub\\c.wav is read as a directory separator, which gives the relative path
    // sub/c.wav.
    EXPECT_EQ (fileNames (single.room.rirFiles, dir.directory), "a.wav sub/c.wav");

    const auto receiver = load (dir.directory, 1.0f);
    ASSERT_TRUE (receiver.ok) << receiver.message;
    // In a receiver-locked scenario the moving nodes are the two source entries, while one fixed
    // element remains; files follow the entry order, b.wav then a.wav.
    EXPECT_EQ (receiver.room.moveableType, receiverLocked);
    EXPECT_EQ (receiver.room.numFixed, 1);
    EXPECT_EQ (receiver.room.fixedPositions.size(), 1u);
    EXPECT_EQ (receiver.room.nodePositions.size(), 2u);
    EXPECT_EQ (receiver.room.nodePositions[1].x, 9.0);
    EXPECT_EQ (fileNames (receiver.room.rirFiles, dir.directory), "b.wav a.wav");
}

TEST (RoomLoading, RotationOrderIsKeptAsWritten)
{
    RoomDirectoryFixture dir;
    dir.writeResponse ("a.wav");
    dir.writePlan();
    // The attribute is spliced into the shared room element; its value is stored exactly as
    // written, with no check of case or axes.
    dir.writeConfig (document (simpleScenario(), roomElement.replace ("/>", R"( rot_order="XZY-anything"/>)")));
    const auto loaded = load (dir.directory);
    ASSERT_TRUE (loaded.ok) << loaded.message;
    EXPECT_EQ (loaded.room.rotationOrder, "XZY-anything");
}

TEST (RoomLoading, DuplicateScenarioNamesAreListedAndTheFirstIsLoaded)
{
    RoomDirectoryFixture dir;
    dir.writeResponses ({ "a.wav", "b.wav" });
    dir.writePlan();
    dir.writeConfig (document (sourceScenario ("Same", fixedElement ("source_1"), entry ("file_name_1=\"a.wav\""))
                               + sourceScenario ("Same", fixedElement ("source_1"), entry ("file_name_1=\"b.wav\""))));

    // A select of 1.0 over two scenarios gives index 1, yet both loads use a.wav: the scenario is
    // found by name, and the first scenario named Same wins.
    for (float select : { 0.0f, 1.0f })
    {
        const auto loaded = load (dir.directory, select);
        ASSERT_TRUE (loaded.ok) << loaded.message;
        EXPECT_EQ (loaded.scenarioNames, juce::StringArray ("Same", "Same"));
        EXPECT_EQ (fileNames (loaded.room.rirFiles, dir.directory), "a.wav");
    }
}

TEST (RoomLoading, ScenarioIndexRule)
{
    // Each case gives a value, a scenario count and the expected index. The index is value *
    // (count - 1) rounded half away from zero, so 0.75 of 3 gives 1.5, which rounds to 2, and with
    // a single scenario every value gives 0.
    struct Case { float value; int count; int index; };
    const Case cases[] = {
        { 0.25f, 3, 1 }, // 0.5 rounds away from zero
        { 0.2f, 3, 0 },  { 1.0f, 3, 2 }, { 0.0f, 3, 0 }, { 0.75f, 3, 2 },
        { 0.0f, 1, 0 },  { 0.6f, 1, 0 }, { 1.0f, 1, 0 },
        { 0.5f, 2, 1 },  { 0.49f, 2, 0 },
        { 1.0f / 3.0f, 4, 1 }, { 0.5f, 4, 2 }, // 1.5 rounds up
    };

    for (const auto& c : cases)
        EXPECT_EQ (RoomConfigReader::scenarioIndex (c.value, c.count), c.index) << c.value << " of " << c.count;

    // NaN yields -1, meaning no index, rather than being clamped into range.
    EXPECT_EQ (RoomConfigReader::scenarioIndex (std::nanf (""), 3), -1);
}
