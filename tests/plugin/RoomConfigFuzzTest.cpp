/*
 * Fuzzes the config.xml reader. A seed document with three-source, single-source, receiver-locked
 * and empty receiver scenarios is changed one to three times per iteration: cut short, an
 * attribute or element removed, a value replaced, an element doubled, a stretch upper-cased or
 * markup debris inserted. Each result is written into a room directory that holds a plan and three
 * responses, then checked and loaded by one processor. The check and the load must agree, a
 * refusal must keep the earlier room and message, and an accepted room must have finite sizes and
 * self-consistent scenarios. Two further tests expect exact refusals for DOCTYPE tricks and for
 * nesting that is too deep.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "processor/AulixAudioProcessor.h"
#include "processor/RoomConfigReader.h"
#include "tests/plugin/RoomConfigSnippets.h"
#include "tests/plugin/RoomDirectoryFixture.h"
#include "tests/support/StressDuration.h"

using namespace RoomConfigSnippets;

namespace
{
// A valid room with every kind of scenario, as the seed of the mutations.
juce::String seedDocument()
{
    // Four entries for three fixed sources, each naming three responses (one with a backslash
    // path). Entry n gets x = n, y = n + 1 and rot_x = 90 * n, so n = 2 gives x 2, y 3 and rot_x
    // 180.
    juce::String threeSourceEntries;
    for (int n = 0; n < 4; ++n)
        threeSourceEntries << entry (R"(file_name_1="a.wav" file_name_2="b.wav" file_name_3="sub\c.wav")", "rcv", n, n + 1, 90 * n);

    // The three-source scenario gives its second and third sources distinct coordinates. The
    // receiver scenario mixes a slash path with a plain name. The "Empty" scenario has a fixed
    // receiver and an empty sources element, so mutations can reach every scenario kind and the
    // empty-container case.
    return document (sourceScenario ("Three", fixedElement ("source_1") + fixedElement ("source_2", "src", 2, 3)
                                                  + fixedElement ("source_3", "src", 4, 5),
                                     threeSourceEntries)
                         + sourceScenario ("Single", fixedElement ("source"),
                                           entry ("file_name=\"a.wav\"") + entry ("file_name=\"b.wav\"", "rcv", 3, 3))
                         + receiverScenario ("Receiver", entry ("file_name=\"sub/c.wav\"", "src") + entry ("file_name=\"a.wav\"", "src", 2, 2))
                         + "<scenario name=\"Empty\" locked=\"receiver\">" + fixedElement ("receiver", "rcv")
                         + "<sources/></scenario>",
                     R"(<room width="10" height="8" origin_x="1" origin_y="2" origin_z="0.5" rot_order="zyx"/>)");
}

// Character ranges [start, end) of every ` name="value"` in the text.
juce::Array<juce::Range<int>> attributeRanges (const juce::String& text)
{
    // Each match of =" is taken as an attribute. The range starts at the last space before it and
    // ends just past the next quote, so in `<a b="1"/>` it covers ` b="1"`. A match with no
    // earlier space or no closing quote is skipped.
    juce::Array<juce::Range<int>> ranges;
    for (int i = text.indexOf ("=\""); i >= 0; i = text.indexOf (i + 2, "=\""))
    {
        const auto start = text.substring (0, i).lastIndexOfChar (' ');
        const auto end = text.indexOf (i + 2, "\"");
        if (start >= 0 && end > i)
            ranges.add ({ start, end + 1 });
    }
    return ranges;
}

// Only the text between the opening and closing quote is covered. An empty value gives an empty
// range at i + 2, so a replacement there inserts text instead of replacing it.
juce::Array<juce::Range<int>> valueRanges (const juce::String& text)
{
    juce::Array<juce::Range<int>> ranges;
    for (int i = text.indexOf ("=\""); i >= 0; i = text.indexOf (i + 2, "=\""))
        if (const auto end = text.indexOf (i + 2, "\""); end > i)
            ranges.add ({ i + 2, end });
    return ranges;
}

// Takes only self-closing elements: a '<' counts only when its first following "/>" comes before
// the next '<'. An opening tag with children therefore never counts, and the last '<' of the text
// never counts either, since indexOfChar then returns -1.
juce::Array<juce::Range<int>> elementRanges (const juce::String& text)
{
    juce::Array<juce::Range<int>> ranges;
    for (int i = text.indexOfChar ('<'); i >= 0; i = text.indexOfChar (i + 1, '<'))
        if (const auto end = text.indexOf (i, "/>"); end > i && text.indexOfChar (i + 1, '<') > end)
            ranges.add ({ i, end + 2 });
    return ranges;
}

// Picks one of seven mutations with equal chance and returns the changed copy. Ranges are found
// again in the current text on each call, so a second mutation sees the first one's result.
juce::String mutate (juce::String text, juce::Random& random)
{
    // Replacement values: text, NaN and infinities, numbers that overflow to infinity, an empty
    // value, zero and a negative, leading spaces, hex and comma forms, path pieces, existing and
    // missing file names, and words used as tags or locked values.
    static const char* const values[] = { "abc", "nan", "NaN", "inf", "-inf", "1e999", "-1e999", "1e308", "",
                                          "0", "-5", "1e-320", "  7", "0x10", "3,5", "..", "/", "\\", "a.wav",
                                          "sub", "missing.wav", "source", "receiver", "Same", "1.0e+400" };
    // Debris inserted by the default case: lone brackets, ampersand and quote, a CDATA end, a
    // comment start, a stray opening tag, a stray closing scenario tag, an entity reference and
    // two bytes outside ASCII.
    static const char* const inserts[] = { "<", ">", "&", "\"", "]]>", "<!--", "<x>", "</scenario>", "&amp;", "\xc3\xa9" };
    // Replaces one randomly picked range by what `replacement` makes of its text.
    auto replaceOne = [&text, &random] (const juce::Array<juce::Range<int>>& ranges, auto replacement) {
        // If nothing can be picked, for example after a truncation left no attribute, the text
        // comes back unchanged.
        if (ranges.isEmpty())
            return text;
        const auto r = ranges[random.nextInt (ranges.size())];
        // The picked range's own text goes to `replacement`, so `nothing` deletes it and
        // duplication writes it twice in a row.
        return text.replaceSection (r.getStart(), r.getLength(), replacement (text.substring (r.getStart(), r.getEnd())));
    };
    auto nothing = [] (const juce::String&) { return juce::String(); };

    // nextInt (7) yields 0 to 6; 6 falls to the default branch.
    switch (random.nextInt (7))
    {
        case 0: // truncate
            // Cuts at any position from 0 to the full length, so the result may be empty or the
            // whole text.
            return text.substring (0, random.nextInt (text.length() + 1));
        case 1: // remove an attribute
            // Removes the leading space, the name and the quoted value together, leaving the
            // element otherwise well formed.
            return replaceOne (attributeRanges (text), nothing);
        case 2: // replace a value
            // The old value is ignored; one value is drawn from the list above.
            return replaceOne (valueRanges (text), [&random] (const juce::String&) {
                return juce::String (values[random.nextInt ((int) std::size (values))]);
            });
        case 3: // remove an element
            return replaceOne (elementRanges (text), nothing);
        case 4: // duplicate an element
            // Doubles a self-closing element such as room, a fixed source or a node, which tests
            // duplicates.
            return replaceOne (elementRanges (text), [] (const juce::String& element) { return element + element; });
        case 5: // change the case of a stretch
        {
            // start lies in 0..length and the stretch is 0 to 11 characters, clipped at the end.
            // With length 10, start 8 and a draw of 11, end is jmin (10, 19) = 10, so two
            // characters are upper-cased. This can change tag and attribute names.
            const auto start = random.nextInt (text.length() + 1);
            const auto end = juce::jmin (text.length(), start + random.nextInt (12));
            return text.replaceSection (start, end - start, text.substring (start, end).toUpperCase());
        }
        default: // insert markup debris
            // Inserts at any position from 0 to length, replacing nothing.
            return text.replaceSection (random.nextInt (text.length() + 1), 0, inserts[random.nextInt ((int) std::size (inserts))]);
    }

    return text;
}
} // namespace

// Every mutated config.xml either passes and then loads every scenario consistently,
// or is refused with a message; nothing crashes or hangs. Longer runs: AULIX_STRESS_SECONDS.
TEST (RoomConfigFuzz, MutatedConfigsPassAndLoadOrGiveAMessage)
{
    RoomDirectoryFixture dir;
    dir.writePlan();
    // These are the three responses the seed names. The seed's `sub\c.wav` finds `sub/c.wav` only
    // because backslashes resolve as folder separators.
    dir.writeResponses ({ "a.wav", "b.wav", "sub/c.wav" });
    const auto seed = seedDocument();
    // A fixed seed makes every run draw the same mutations, so a failing text can be reproduced.
    juce::Random random (20261214);
    AulixAudioProcessor processor;
    const auto endTime = juce::Time::getMillisecondCounterHiRes() + stressSeconds (0.0) * 1000.0;
    int passed = 0, refused = 0;

    // Runs at least 1000 iterations, then keeps going until the end time taken from stressSeconds
    // (0.0).
    for (int iteration = 0; iteration < 1000 || juce::Time::getMillisecondCounterHiRes() < endTime; ++iteration)
    {
        auto text = seed;
        // m starts at 1 to 3, and the pre-decrement loop runs its body exactly m times.
        for (int m = 1 + random.nextInt (3); --m >= 0;)
            text = mutate (text, random);

        dir.writeConfig (text);
        const bool checked = processor.checkRoomDirectory (dir.directory);
        const auto message = processor.getStatusMessage();
        // A passing check must leave an empty status message, and a failing one a non-empty
        // message. The mutated text is printed on failure.
        ASSERT_EQ (checked, message.isEmpty()) << text;

        const auto before = processor.getRoom();
        // The load must succeed exactly when the check passed and must leave the same message.
        ASSERT_EQ (processor.loadRoom (dir.directory), checked) << text;
        ASSERT_EQ (processor.getStatusMessage(), message) << text;

        if (! checked)
        {
            ++refused;
            // A refused load must leave getRoom() equal to what it returned before the load.
            ASSERT_EQ (processor.getRoom(), before) << text;
            continue;
        }

        ++passed;
        const auto room = processor.getRoom();
        // The accepted room must count as loaded and have finite width and height, even when
        // values such as 1e999 or nan were mutated in.
        ASSERT_TRUE (room->isLoaded() && std::isfinite (room->width) && std::isfinite (room->height)) << text;

        // Every scenario loads, each consistent with itself.
        for (auto& name : processor.getScenarioNames())
        {
            // Loads each named scenario from the same directory. It must become the current
            // scenario without changing the status, which is empty because the check passed.
            processor.loadScenario (dir.directory, name);
            ASSERT_EQ (processor.getRoomScenario(), name);
            ASSERT_EQ (processor.getStatusMessage(), message) << text;
            const auto scenario = processor.getRoom();
            const auto nodes = scenario->nodePositions.size();
            ASSERT_EQ (scenario->nodeOrientations.size(), nodes);
            // Node positions and orientations must have equal counts, and so must fixed positions
            // and orientations.
            ASSERT_EQ (scenario->fixedOrientations.size(), scenario->fixedPositions.size());

            if (! scenario->fixedPositions.empty())
            {
                ASSERT_EQ (scenario->fixedPositions.size(), (size_t) scenario->numFixed) << text;
                // A scenario with fixed elements needs numFixed of them and one response per node
                // per fixed element; 4 nodes with 3 fixed sources give 12 files.
                ASSERT_EQ (scenario->rirFiles.size(), nodes * (size_t) scenario->numFixed) << text;
            }

            // Every response named by an accepted scenario must be a regular file, not a directory
            // or FIFO.
            for (auto& file : scenario->rirFiles)
                ASSERT_TRUE (RoomConfigReader::isRegularFile (file)) << text;

            for (auto& p : scenario->nodePositions)
                ASSERT_TRUE (std::isfinite (p.x) && std::isfinite (p.y) && std::isfinite (p.z)) << text;
        }
    }

    // The mutations must exercise both outcomes, or the test proves little.
    EXPECT_GT (passed, 50);
    // Both outcomes must occur often enough, otherwise the mutations are not reaching the checks.
    EXPECT_GT (refused, 500);
}

// Entity declarations could recurse or grow without bound, and a DOCTYPE's SYSTEM identifier
// could make the parser read a device or FIFO forever: neither may hang the host.
TEST (RoomConfigFuzz, DoctypesCannotHangOrInflateTheParser)
{
    struct Case { const char* text; const char* message; };
    // Each case pairs a document with the exact status it must produce. The first two declare
    // entities, one recursive and one that expands tenfold, including one declared with lower-case
    // `entity`; both are refused outright. The last two name /dev/zero as a SYSTEM identifier: one
    // must fail only on its undeclared &x; width and the other on having no room element.
    const Case cases[] = {
        { R"(<!DOCTYPE c [<!ENTITY a "&a;">]><c><room width="&a;" height="1" origin_x="0" origin_y="0" origin_z="0"/></c>)",
          "Error parsing config.xml: entity declarations are not supported" },
        { R"(<!DOCTYPE c [<!entity a "1"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><c><room width="&b;"/></c>)",
          "Error parsing config.xml: entity declarations are not supported" },
        { R"(<!DOCTYPE c SYSTEM "/dev/zero"><c><room width="&x;" height="1" origin_x="0" origin_y="0" origin_z="0"/></c>)",
          "The 'room' element in config.xml does not contain a number greater than 0 in the attribute: width\nThe room was not loaded." },
        { R"(<!DOCTYPE c SYSTEM "/dev/zero"><c/>)",
          "The config.xml file does not contain a 'room' element.\nThe room was not loaded." },
    };

    // One processor serves all cases, so each message must come from that case's own check.
    AulixAudioProcessor processor;

    for (const auto& c : cases)
    {
        // A fresh directory with a plan for each case, so only config.xml differs.
        RoomDirectoryFixture dir;
        dir.writePlan();
        dir.writeConfig (c.text);
        EXPECT_FALSE (processor.checkRoomDirectory (dir.directory)) << c.text;
        EXPECT_EQ (processor.getStatusMessage(), c.message) << c.text;
    }
}

// The parser recurses once per nesting level: a file nested deeper than any room description
// could overflow the stack of whichever host thread loads it (or keep the parser busy for
// minutes); comments, CDATA and quoted '>' do not count as nesting.
TEST (RoomConfigFuzz, DeepNestingIsRefusedWithAMessage)
{
    // Builds `levels` nested <a> elements. Each one carries a '>' inside a quoted value, a comment
    // containing <b> and a CDATA section containing <c>, none of which may add a level. `closed`
    // appends the matching </a> tags.
    auto nested = [] (int levels, bool closed) {
        std::string text;
        for (int i = 0; i < levels; ++i)
            text += "<a x=\"1>2\"><!-- <b> --><![CDATA[<c>]]>";
        for (int i = 0; closed && i < levels; ++i)
            text += "</a>";
        return juce::String (text);
    };

    struct Case { int levels; bool closed; const char* message; };
    // With the enclosing <config>, depth 256 (255 levels) parses and fails only for lacking a room
    // element. Depth 258 (257 levels) and deeper are refused, whether the document is closed or
    // cut off unclosed.
    const Case cases[] = {
        { 200000, false, "Error parsing config.xml: elements are nested too deeply" },
        { 5000, true, "Error parsing config.xml: elements are nested too deeply" },
        { 257, true, "Error parsing config.xml: elements are nested too deeply" },
        { 255, true, "The config.xml file does not contain a 'room' element.\nThe room was not loaded." },
    };

    AulixAudioProcessor processor;

    for (const auto& c : cases)
    {
        RoomDirectoryFixture dir;
        dir.writePlan();
        // </config> is added only when the nesting is closed, so the 200000-level case is also
        // unterminated.
        dir.writeConfig ("<config>" + nested (c.levels, c.closed) + (c.closed ? "</config>" : ""));
        EXPECT_FALSE (processor.checkRoomDirectory (dir.directory));
        // On failure the level count is printed, since the text is too long to show.
        EXPECT_EQ (processor.getStatusMessage(), c.message) << c.levels;
    }
}
