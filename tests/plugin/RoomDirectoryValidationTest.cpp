/*
 * Table-driven tests of room directory validation. Each row writes a config.xml, a plan image and
 * the responses a.wav, b.wav, c.wav and sub/d.wav into a fresh directory, optionally changes it,
 * and then expects checkRoomDirectory either to pass or to set an exact message. The same
 * processor then loads a known room and tries the row's directory: success must follow the check,
 * and a refusal must keep the earlier room, scenario list, path and scenario. Smaller tests cover
 * directories that do not exist, the static path resolution of RoomConfigReader and the helpers
 * that report the first missing attribute or child.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "processor/AulixAudioProcessor.h"
#include "processor/RoomConfigReader.h"
#include "tests/plugin/RoomConfigSnippets.h"
#include "tests/plugin/RoomDirectoryFixture.h"

using namespace RoomConfigSnippets;

namespace
{
// One table row; `what` labels it in SCOPED_TRACE output, and an empty `extra` is skipped.
struct ValidationRow
{
    const char* what;
    juce::String config;                                    // config.xml text
    std::function<void (const RoomDirectoryFixture&)> extra; // run after the standard files are written
    juce::String expected;                                  // "" for success; $DIR stands for the room's path
};

// Suffix of most refusal messages. The room-element missing-attribute messages and the
// directory-file messages do not use it.
const juce::String notLoaded = "\nThe room was not loaded.";

// The leading space keeps `name` from matching inside `file_name_1`. start + length + 3 skips the
// space, the name, '=' and the opening quote, so the search finds the value's closing quote even
// when the value is empty. Removing width from roomElement turns `<room width="10" height=...`
// into `<room height=...`.
juce::String withoutAttribute (const juce::String& text, const juce::String& attribute)
{
    // Removes the first ` attribute="..."` of the text.
    const auto start = text.indexOf (" " + attribute + "=\"");
    jassert (start >= 0);
    const auto valueEnd = text.indexOf (start + attribute.length() + 3, "\"");
    return text.substring (0, start) + text.substring (valueEnd + 1);
}

// roomElement has width 10 and height 8. Any attribute other than width is looked for with the
// value 8, which matches only height, so roomWith ("height", "nan") gives height="nan".
juce::String roomWith (const juce::String& attribute, const juce::String& value)
{
    return roomElement.replace (attribute + "=\"" + (attribute == "width" ? "10" : "8") + "\"",
                                attribute + "=\"" + value + "\"");
}

// Message for a room size that is missing as a number, zero or negative, NaN or infinite, as the
// rows using it show.
juce::String badNumber (const juce::String& attribute)
{
    return "The 'room' element in config.xml does not contain a number greater than 0 in the attribute: " + attribute
           + notLoaded;
}

// Deletes whatever is at the path, file or directory, and makes a FIFO readable and writable by
// the owner. If mkfifo fails, the ASSERT records a fatal failure and returns from this helper
// only.
void makeFifo (const juce::File& file)
{
    file.deleteRecursively();
    ASSERT_EQ (::mkfifo (file.getFullPathName().toRawUTF8(), 0600), 0);
}

// Builds the rows in display order. Each row later runs in its own directory, so rows do not
// affect one another.
std::vector<ValidationRow> validationRows()
{
    const auto source1 = fixedElement ("source_1");
    const auto entryA = entry ("file_name_1=\"a.wav\"");
    const auto entryB = entry ("file_name_1=\"b.wav\"");
    // Reusable pieces: `simple` is one fixed source_1 plus one node using a.wav. entryA and entryB
    // name a.wav and b.wav as file_name_1.
    const auto simple = simpleScenario();

    // The rows also fix the order of checks: the directory's files before parsing, the room before
    // scenarios, attributes in their listed order (width before height, name before locked), and
    // an earlier scenario's fault before a later one's. Under source_1, an entry with only
    // file_name reads file_name_1 as empty, which resolves to the directory itself, hence the bare
    // $DIR message.
    return {
        // The directory's own files.
        { "missing config.xml", document (simple), [] (auto& r) { r.file ("config.xml").deleteFile(); },
          "No config.xml file in this directory! Room was not loaded." },
        { "config.xml is a directory", document (simple),
          [] (auto& r) { r.file ("config.xml").deleteFile(); r.file ("config.xml").createDirectory(); },
          "No config.xml file in this directory! Room was not loaded." },
        { "config.xml is a FIFO", document (simple), [] (auto& r) { makeFifo (r.file ("config.xml")); },
          "No config.xml file in this directory! Room was not loaded." },
        { "missing room.jpg", document (simple), [] (auto& r) { r.file ("room.jpg").deleteFile(); },
          "No room.jpg file in this directory! Room was not loaded." },
        { "room.jpg is a directory", document (simple),
          [] (auto& r) { r.file ("room.jpg").deleteFile(); r.file ("room.jpg").createDirectory(); },
          "No room.jpg file in this directory! Room was not loaded." },
        { "room.jpg is a FIFO", document (simple), [] (auto& r) { makeFifo (r.file ("room.jpg")); },
          "No room.jpg file in this directory! Room was not loaded." },
        { "unterminated document", "<config><room width=\"1\">", {},
          "Error parsing config.xml: unmatched tags" },
        { "empty config.xml", "", {}, "Error parsing config.xml: not enough input" },

        // The room element.
        { "no room element", "<config>" + simple + "</config>", {},
          "The config.xml file does not contain a 'room' element." + notLoaded },
        { "room without width", document (simple, withoutAttribute (roomElement, "width")), {},
          "The 'room' element in config.xml does not contain the required attribute: width" },
        { "room without height", document (simple, withoutAttribute (roomElement, "height")), {},
          "The 'room' element in config.xml does not contain the required attribute: height" },
        { "room without origin_x", document (simple, withoutAttribute (roomElement, "origin_x")), {},
          "The 'room' element in config.xml does not contain the required attribute: origin_x" },
        { "room without origin_y", document (simple, withoutAttribute (roomElement, "origin_y")), {},
          "The 'room' element in config.xml does not contain the required attribute: origin_y" },
        { "room without origin_z", document (simple, withoutAttribute (roomElement, "origin_z")), {},
          "The 'room' element in config.xml does not contain the required attribute: origin_z" },
        { "room without width and height names width",
          document (simple, withoutAttribute (withoutAttribute (roomElement, "width"), "height")), {},
          "The 'room' element in config.xml does not contain the required attribute: width" },
        { "attribute names are case-sensitive", document (simple, roomElement.replace ("width=", "Width=")), {},
          "The 'room' element in config.xml does not contain the required attribute: width" },

        // Sizes that would load a silent room and break the plan's scaling.
        { "width is text", document (simple, roomWith ("width", "wide")), {}, badNumber ("width") },
        { "width is empty", document (simple, roomWith ("width", "")), {}, badNumber ("width") },
        { "width is 0", document (simple, roomWith ("width", "0")), {}, badNumber ("width") },
        { "width is negative", document (simple, roomWith ("width", "-3")), {}, badNumber ("width") },
        { "height is NaN", document (simple, roomWith ("height", "nan")), {}, badNumber ("height") },
        { "height is infinite", document (simple, roomWith ("height", "inf")), {}, badNumber ("height") },
        { "width overflows to infinity", document (simple, roomWith ("width", "1e999")), {}, badNumber ("width") },
        { "origin is NaN", document (simple, roomElement.replace ("origin_y=\"2\"", "origin_y=\"NaN\"")), {},
          "The 'room' element in config.xml does not contain a finite number in the attribute: origin_y" + notLoaded },
        { "a huge finite size passes", document (simple, roomWith ("width", "1e300")), {}, {} },
        { "a number followed by text reads its number", document (simple, roomWith ("width", "12.5m")), {}, {} },

        // Scenarios.
        { "no scenario", document ("<other/>"), {},
          "The config.xml file does not contain any 'scenario' elements." + notLoaded },
        { "scenario without name", document (withoutAttribute (simple, "name")), {},
          "Scenario '' in config.xml does not contain the required attribute: name" + notLoaded },
        { "scenario without name and locked names locked",
          document (withoutAttribute (withoutAttribute (simple, "name"), "locked")), {},
          "Scenario '' in config.xml does not contain the required attribute: locked" + notLoaded },
        { "scenario without locked", document (withoutAttribute (simple, "locked")), {},
          "Scenario 'S' in config.xml does not contain the required attribute: locked" + notLoaded },
        { "locked values are case-sensitive: Source is accepted unchecked",
          document ("<scenario name=\"S\" locked=\"Source\"/>"), {}, {} },

        // Fixed sources and containers.
        { "source numbering with a gap",
          document (sourceScenario ("S", source1 + fixedElement ("source_2") + fixedElement ("source_4"),
                                    entry ("file_name_1=\"a.wav\" file_name_2=\"b.wav\" file_name_3=\"c.wav\""))),
          {}, "Scenario 'S' in config.xml missing child-element: source_3" + notLoaded },
        { "source_2 without source_1",
          document (sourceScenario ("S", fixedElement ("source_2"), entry ("file_name_1=\"a.wav\" file_name_2=\"b.wav\""))),
          {}, "Scenario 'S' in config.xml missing child-element: source_1" + notLoaded },
        { "no fixed source at all", document (sourceScenario ("S", "", entryA)), {},
          "Scenario 'S' in config.xml missing child-element: source_1" + notLoaded },
        { "source_65 is ignored", document (sourceScenario ("S", source1 + fixedElement ("source_65"), entryA)), {},
          {} },
        { "single source without receivers",
          document ("<scenario name=\"S\" locked=\"source\">" + fixedElement ("source") + "</scenario>"), {},
          "Scenario 'S' in config.xml missing child-element: receivers" + notLoaded },
        { "receiver scenario without sources",
          document ("<scenario name=\"R\" locked=\"receiver\">" + fixedElement ("receiver", "rcv") + "</scenario>"),
          {}, "Scenario 'R' in config.xml missing child-element: sources" + notLoaded },
        { "receiver scenario without receiver",
          document ("<scenario name=\"R\" locked=\"receiver\"><sources/></scenario>"), {},
          "Scenario 'R' in config.xml missing child-element: receiver" + notLoaded },
        { "fixed source missing rot_x", document (sourceScenario ("S", withoutAttribute (source1, "rot_x"), entryA)),
          {},
          "Element 'source_1' in scenario 'S' in config.xml does not contain the required attribute : rot_x"
              + notLoaded },
        { "single source missing src_z",
          document (sourceScenario ("S", withoutAttribute (fixedElement ("source"), "src_z"),
                                    entry ("file_name=\"a.wav\""))),
          {},
          "Element 'source' in scenario 'S' in config.xml does not contain the required attribute : src_z"
              + notLoaded },
        { "fixed receiver missing rcv_y",
          document ("<scenario name=\"R\" locked=\"receiver\">" + withoutAttribute (fixedElement ("receiver", "rcv"), "rcv_y")
                    + "<sources/></scenario>"),
          {},
          "Element 'receiver' in scenario 'R' in config.xml does not contain the required attribute : rcv_y"
              + notLoaded },
        { "second fixed source with an infinite coordinate",
          document (sourceScenario ("S", source1 + fixedElement ("source_2").replace ("src_y=\"2\"", "src_y=\"-inf\""),
                                    entry ("file_name_1=\"a.wav\" file_name_2=\"b.wav\""))),
          {},
          "Element 'source_2' in scenario 'S' in config.xml does not contain a finite number in the attribute : src_y"
              + notLoaded },
        { "second fixed source may leave out coordinates",
          document (sourceScenario ("S", source1 + "<source_2/>", entry ("file_name_1=\"a.wav\" file_name_2=\"b.wav\""))),
          {}, {} },

        // Entries.
        { "third entry missing rcv_y",
          document (sourceScenario ("S", source1, entryA + entryB + withoutAttribute (entryA, "rcv_y"))), {},
          "Entry '3' of element 'receivers' in scenario 'S' in config.xml does not contain the required attribute : rcv_y"
              + notLoaded },
        { "entry with neither file attribute",
          document (sourceScenario ("S", fixedElement ("source"), entry ("x=\"1\""))), {},
          "Entry '1' of element 'receivers' in scenario 'S' in config.xml does not contain the required attribute : file_name_1"
              + notLoaded },
        { "single source entry with file_name passes",
          document (sourceScenario ("S", fixedElement ("source"), entry ("file_name=\"a.wav\""))), {}, {} },
        { "single source entry with file_name but no rcv_y",
          document (sourceScenario ("S", fixedElement ("source"), withoutAttribute (entry ("file_name=\"a.wav\""), "rcv_y"))),
          {},
          "Entry '1' of element 'receivers' in scenario 'S' in config.xml does not contain the required attribute : rcv_y"
              + notLoaded },
        { "source_1 entry with only file_name fails on the file",
          document (sourceScenario ("S", source1, entry ("file_name=\"a.wav\""))), {},
          "File $DIR in config.xml does not exist." + notLoaded },
        { "two sources: entry missing file_name_2",
          document (sourceScenario ("S", source1 + fixedElement ("source_2"), entryA)), {},
          "Entry '1' of element 'receivers' in scenario 'S' in config.xml does not contain the required attribute : file_name_2"
              + notLoaded },
        { "receiver scenario entry missing src_x", document (receiverScenario ("R", withoutAttribute (entry ("file_name=\"a.wav\"", "src"), "src_x"))),
          {},
          "Entry '1' of element 'sources' in scenario 'R' in config.xml does not contain the required attribute : src_x"
              + notLoaded },
        { "entry with a NaN angle",
          document (sourceScenario ("S", source1, entryA.replace ("rot_y=\"0\"", "rot_y=\"nan\""))), {},
          "Entry '1' of element 'receivers' in scenario 'S' in config.xml does not contain a finite number in the attribute : rot_y"
              + notLoaded },

        // Response files.
        { "missing response file",
          document (sourceScenario ("S", source1, entryA + entry ("file_name_1=\"gone.wav\""))), {},
          "File $DIR/gone.wav in config.xml does not exist." + notLoaded },
        { "second source's file missing",
          document (sourceScenario ("S", source1 + fixedElement ("source_2"),
                                    entry ("file_name_1=\"a.wav\" file_name_2=\"gone.wav\""))),
          {}, "File $DIR/gone.wav in config.xml does not exist." + notLoaded },
        { "response path names a directory", document (sourceScenario ("S", source1, entry ("file_name_1=\"sub\""))),
          {}, "File $DIR/sub in config.xml does not exist." + notLoaded },
        { "response path names a FIFO", document (sourceScenario ("S", source1, entry ("file_name_1=\"pipe.wav\""))),
          [] (auto& r) { makeFifo (r.file ("pipe.wav")); }, "File $DIR/pipe.wav in config.xml does not exist." + notLoaded },
        { "backslash path into a subfolder", document (sourceScenario ("S", source1, entry ("file_name_1=\"sub\\d.wav\""))),
          {}, {} },
        { "forward-slash path into a subfolder",
          document (sourceScenario ("S", source1, entry ("file_name_1=\"sub/d.wav\""))), {}, {} },
        { "backslash path to a missing file names it with slashes",
          document (sourceScenario ("S", source1, entry ("file_name_1=\"sub\\none.wav\""))), {},
          "File $DIR/sub/none.wav in config.xml does not exist." + notLoaded },
        { "path outside the room (a shared response)",
          document (sourceScenario ("S", source1, entry ("file_name_1=\"../shared-$NAME.wav\""))),
          [] (auto& r) { r.writeResponseOutside ("shared-" + r.directory.getFileName() + ".wav"); },
          {} },

        // Letter case, empty containers, several scenarios.
        { "upper-case tags",
          "<CONFIG>" + roomElement.replace ("<room", "<ROOM")
              + "<Scenario name=\"S\" locked=\"source\">" + fixedElement ("SOURCE_1") + fixedElement ("Source_2")
              + "<RECEIVERS>" + entry ("file_name_1=\"a.wav\" file_name_2=\"b.wav\"") + "</RECEIVERS></Scenario></CONFIG>",
          {}, {} },
        { "empty receivers", document (sourceScenario ("S", source1, "")), {}, {} },
        { "empty sources", document (receiverScenario ("R", "")), {}, {} },
        { "fault in the second scenario after a clean first",
          document (simpleScenario ("First") + sourceScenario ("Second", source1, entry ("file_name_1=\"gone.wav\""))),
          {}, "File $DIR/gone.wav in config.xml does not exist." + notLoaded },
        { "the first scenario's fault is reported before the second's",
          document (sourceScenario ("First", withoutAttribute (source1, "src_x"), entryA)
                    + withoutAttribute (simpleScenario ("Second"), "locked")),
          {},
          "Element 'source_1' in scenario 'First' in config.xml does not contain the required attribute : src_x"
              + notLoaded },
        { "two valid scenarios of both kinds",
          document (simpleScenario ("Sources") + receiverScenario ("Receiver", entry ("file_name=\"b.wav\"", "src"))), {},
          {} },
    };
}
} // namespace

// Each row is checked, then loaded: a load succeeds exactly when the check passes, and a
// refused load leaves the same message and the room loaded before it.
TEST (RoomDirectoryValidation, EveryRowGivesItsExactMessageOrPasses)
{
    // `previous` is a valid room with one scenario, "Previous". It is reloaded before every row so
    // that a refused row can be compared against it.
    AulixAudioProcessor processor;
    RoomDirectoryFixture previous;
    previous.writeConfig (document (simpleScenario ("Previous")));
    previous.writePlan();
    previous.writeResponse ("a.wav");

    for (const auto& row : validationRows())
    {
        SCOPED_TRACE (row.what);
        RoomDirectoryFixture room;
        // $NAME becomes the directory's own name, so ../shared-$NAME.wav points beside this room
        // at the file that the row's writeResponseOutside call writes.
        room.writeConfig (row.config.replace ("$NAME", room.directory.getFileName()));
        room.writePlan();
        // Standard files are written before `extra`, so a row can delete them or replace them with
        // a directory or FIFO.
        room.writeResponses ({ "a.wav", "b.wav", "c.wav", "sub/d.wav" });

        if (row.extra)
            row.extra (room);

        // $DIR becomes the room's full path; an empty expected string means the row must pass.
        const auto expected = row.expected.replace ("$DIR", room.directory.getFullPathName());
        EXPECT_EQ (processor.checkRoomDirectory (room.directory), expected.isEmpty());
        // The check alone must already set the exact message, before any load is tried.
        EXPECT_EQ (processor.getStatusMessage(), expected);

        // ASSERT ends the whole test if the known room ever fails to load, because later rows
        // would compare against the wrong state.
        ASSERT_TRUE (processor.loadRoom (previous.directory)) << processor.getStatusMessage();
        const auto before = processor.getRoom();
        // A load must succeed exactly when the check passes and must repeat the check's message.
        EXPECT_EQ (processor.loadRoom (room.directory), expected.isEmpty());
        EXPECT_EQ (processor.getStatusMessage(), expected);

        if (expected.isNotEmpty())
        {
            // A refusal must leave the room equal to the earlier one and keep its scenario list,
            // directory and current scenario.
            EXPECT_EQ (processor.getRoom(), before);
            EXPECT_EQ (processor.getScenarioNames(), juce::StringArray ("Previous"));
            EXPECT_EQ (processor.getRoomDirectoryPath(), previous.directory);
            EXPECT_EQ (processor.getRoomScenario(), "Previous");
        }
        else
        {
            // An accepted row must switch the stored directory to the row's room and leave a
            // loaded room.
            EXPECT_EQ (processor.getRoomDirectoryPath(), room.directory);
            EXPECT_TRUE (processor.getRoom()->isLoaded());
        }
    }
}

// An empty directory first sets the no-config message. A child that does not exist and a default
// juce::File are then refused by both check and load without replacing that message, and no room
// directory is ever stored.
TEST (RoomDirectoryValidation, AMissingDirectoryKeepsTheEarlierMessage)
{
    AulixAudioProcessor processor;
    RoomDirectoryFixture empty;
    EXPECT_FALSE (processor.checkRoomDirectory (empty.directory));
    const auto message = processor.getStatusMessage();
    EXPECT_EQ (message, "No config.xml file in this directory! Room was not loaded.");

    // Both an absent child path and a default juce::File must be refused the same way.
    for (const auto& missing : { empty.directory.getChildFile ("not-there"), juce::File() })
    {
        EXPECT_FALSE (processor.checkRoomDirectory (missing));
        EXPECT_FALSE (processor.loadRoom (missing));
        EXPECT_EQ (processor.getStatusMessage(), message);
    }

    // Nothing was loaded, so the stored directory stays a default juce::File.
    EXPECT_EQ (processor.getRoomDirectoryPath(), juce::File());
}

TEST (RoomDirectoryValidation, BackslashAndSlashPathsResolveToTheSameFile)
{
    RoomDirectoryFixture room;
    // A backslash in a relative path acts as a folder separator, the same as a slash.
    EXPECT_EQ (RoomConfigReader::resolveFile (room.directory, "sub\\deeper\\a.wav"),
               RoomConfigReader::resolveFile (room.directory, "sub/deeper/a.wav"));
    // Each slash-separated part becomes one nested child of the room directory.
    EXPECT_EQ (RoomConfigReader::resolveFile (room.directory, "sub/deeper/a.wav"),
               room.directory.getChildFile ("sub").getChildFile ("deeper").getChildFile ("a.wav"));
    // Absolute paths are the room author's own and stay as written.
    EXPECT_EQ (RoomConfigReader::resolveFile (room.directory, "/srv/responses/a.wav"), juce::File ("/srv/responses/a.wav"));
    // An absent attribute reads as "": the directory itself, which is no file.
    EXPECT_EQ (RoomConfigReader::resolveFile (room.directory, ""), room.directory);
    // The directory that an empty name resolves to is not a regular file, so an absent file
    // attribute fails the file-existence check.
    EXPECT_FALSE (RoomConfigReader::isRegularFile (room.directory));
}

TEST (RoomDirectoryValidation, ElementHelpersReportTheFirstMissingName)
{
    auto element = juce::parseXML (R"(<scenario name="A" Locked="x"><Receivers/><source_1/></scenario>)");
    // ASSERT stops here if the literal fails to parse, since the helpers are then called with this
    // element.
    ASSERT_NE (element, nullptr);

    using Result = std::pair<bool, juce::String>;
    // Attribute names are matched with case: `Locked` does not count as `locked`. Only the first
    // missing name in list order is returned, even though `other` is missing too.
    EXPECT_EQ (AulixAudioProcessor::xmlElementContainsAllAttributes (element.get(), { "name", "locked", "other" }),
               Result (false, "locked"));
    EXPECT_EQ (AulixAudioProcessor::xmlElementContainsAllAttributes (element.get(), { "name", "Locked" }),
               Result (true, {}));
    // Child names are matched without case: SOURCE_1 finds source_1 and receivers finds Receivers,
    // so `sources` is the first missing child.
    EXPECT_EQ (AulixAudioProcessor::xmlElementContainsAllChildren (element.get(), { "SOURCE_1", "receivers", "sources", "x" }),
               Result (false, "sources"));
    EXPECT_EQ (AulixAudioProcessor::xmlElementContainsAllChildren (element.get(), { "receivers" }), Result (true, {}));
    // An empty list never looks at the element.
    EXPECT_EQ (AulixAudioProcessor::xmlElementContainsAllAttributes (nullptr, {}), Result (true, {}));
    EXPECT_EQ (AulixAudioProcessor::xmlElementContainsAllChildren (nullptr, {}), Result (true, {}));
}
