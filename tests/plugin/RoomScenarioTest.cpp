/*
 * Tests how the processor switches between scenarios of one loaded room and keeps that switch
 * consistent across threads. loadRoom parses the room and the selected scenario in one call. For a
 * changed scenarioSelect, checkAndUpdateScenario (the audio-thread step) only notices the change,
 * while loadRequestedScenario (the loader-thread step) parses and swaps the room, and only a
 * successful swap raises loadRequested for the auralizers. The loading flag marks a load in
 * progress, and the RoomScenario property reaches the state tree through the message queue, which
 * the tests drain with dispatchPendingMessages.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "processor/AulixAudioProcessor.h"
#include "tests/plugin/RoomConfigSnippets.h"
#include "tests/plugin/RoomDirectoryFixture.h"
#include "tests/support/StressDuration.h"

namespace juce
{
// Declared here so the tests can pump JUCE's message queue themselves without running a message
// loop.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

using namespace RoomConfigSnippets;

namespace
{
// A room with three scenarios, each with its own response file, so the loaded one shows.
class ThreeScenarioRoom : public RoomDirectoryFixture
{
public:
    // config is a default member initializer, so it is already built when the constructor body
    // writes it.
    ThreeScenarioRoom()
    {
        writePlan();
        writeResponses ({ "a.wav", "b.wav", "c.wav" });
        writeConfig (config);
    }

    // A and B are source-locked and C is receiver-locked, each with its own response file. Kept as
    // a member so tests can rewrite altered copies of it.
    const juce::String config = document (sourceScenario ("A", fixedElement ("source_1"), entry ("file_name_1=\"a.wav\""))
                                          + sourceScenario ("B", fixedElement ("source_1"), entry ("file_name_1=\"b.wav\""))
                                          + receiverScenario ("C", entry ("file_name=\"c.wav\"", "src")));
};

void setScenarioSelect (AulixAudioProcessor& processor, float value)
{
    processor.parameters.getParameter ("scenarioSelect")->setValueNotifyingHost (value);
}

// Name of the first response file, or an empty string when the room has none.
juce::String loadedFile (const AulixAudioProcessor& processor)
{
    const auto room = processor.getRoom();
    return room->rirFiles.empty() ? juce::String() : room->rirFiles.front().getFileName();
}

void dispatchPendingMessages()
{
    // With true, the call returns false once nothing is pending, so the loop also handles messages
    // posted by the ones it dispatches.
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
}

// What the audio callback and the loader thread do about a scenario selection.
void audioBlockThenLoaderPass (AulixAudioProcessor& processor)
{
    // The check runs first, as an audio block would, so the loader pass finds the change it
    // recorded.
    processor.checkAndUpdateScenario();
    processor.loadRequestedScenario();
}
} // namespace

TEST (RoomScenarios, LoadRoomStoresPathScenarioAndRaisesTheFlags)
{
    ThreeScenarioRoom dir;
    AulixAudioProcessor processor;
    setScenarioSelect (processor, 0.25f); // of three scenarios: index 1 (0.5 rounds up)

    for (int pass = 0; pass < 2; ++pass) // loading the same room again raises the flags again
    {
        // Both flags are cleared so that each pass shows loadRoom itself raised them.
        processor.loadRequested = false;
        processor.newRoomLoaded = false;
        ASSERT_TRUE (processor.loadRoom (dir.directory)) << processor.getStatusMessage();
        EXPECT_TRUE (processor.loadRequested);
        EXPECT_TRUE (processor.newRoomLoaded);
        EXPECT_EQ (processor.getScenarioNames(), juce::StringArray ("A", "B", "C"));
        EXPECT_EQ (processor.getRoomScenario(), "B");
        EXPECT_EQ (loadedFile (processor), "b.wav");
        EXPECT_EQ (processor.getRoomDirectoryPath(), dir.directory);
        // For a direct loadRoom call the path and scenario are in the state tree at once, with no
        // message dispatch in between.
        EXPECT_EQ (processor.parameters.state.getProperty ("RoomDirectoryPath").toString(), dir.directory.getFullPathName());
        EXPECT_EQ (processor.parameters.state.getProperty ("RoomScenario").toString(), "B");
        EXPECT_TRUE (processor.getStatusMessage().isEmpty());
        EXPECT_TRUE (processor.getRoomSummary().isReadyForAudio());
    }

    // With three scenarios, 0.2 gives 0.4, which rounds to index 0 (A); 1.0 gives index 2 (C).
    for (auto [select, file] : { std::pair (0.2f, "a.wav"), std::pair (1.0f, "c.wav") })
    {
        setScenarioSelect (processor, select);
        ASSERT_TRUE (processor.loadRoom (dir.directory));
        EXPECT_EQ (loadedFile (processor), file) << select;
    }

    const auto summary = processor.getRoomSummary();
    // The summary reflects the last load, scenario C, which is receiver-locked.
    EXPECT_EQ (summary.moveableType, receiverLocked);
    EXPECT_EQ (summary.width, 10.0);
    EXPECT_EQ (summary.origin.y, 2.0);
}

// The audio thread only notices the change; the loader thread parses and swaps the room.
TEST (RoomScenarios, SelectionChangeIsLoadedByTheLoaderPass)
{
    ThreeScenarioRoom dir;
    AulixAudioProcessor processor;
    ASSERT_TRUE (processor.loadRoom (dir.directory));
    processor.loadRequested = false;
    // Kept to show, by identity, that noticing a change swaps no room.
    const auto before = processor.getRoom();

    processor.checkAndUpdateScenario();
    EXPECT_FALSE (processor.loadRequested) << "an unchanged selection asks for nothing";

    setScenarioSelect (processor, 1.0f);
    processor.checkAndUpdateScenario();
    EXPECT_FALSE (processor.loadRequested) << "the loader tries the switch before it silences anything";
    EXPECT_EQ (processor.getRoom(), before) << "noticing a change must not load it";
    EXPECT_EQ (processor.getRoomScenario(), "A");

    processor.newRoomLoaded = false;
    // A select of 1.0 over three scenarios is index 2, so the loader pass switches to C and
    // returns true.
    EXPECT_TRUE (processor.loadRequestedScenario());
    EXPECT_TRUE (processor.loadRequested) << "the new scenario goes to the auralizers";
    EXPECT_EQ (processor.getRoomScenario(), "C");
    EXPECT_EQ (loadedFile (processor), "c.wav");
    EXPECT_EQ (processor.getRoom()->moveableType, receiverLocked);
    EXPECT_EQ (processor.getRoom()->width, 10.0) << "the room's size stays";
    EXPECT_FALSE (processor.newRoomLoaded) << "a scenario of the same room is no new room";
    EXPECT_FALSE (processor.loadRequestedScenario()) << "one request, one load";
}

TEST (RoomScenarios, ChangeDuringALoadAppliesAfterIt)
{
    ThreeScenarioRoom dir;
    AulixAudioProcessor processor;
    ASSERT_TRUE (processor.loadRoom (dir.directory));
    processor.loadRequested = false;

    // Simulates a load in progress: while loading is set, the check records no request and the
    // loader pass loads nothing.
    processor.loading = true;
    setScenarioSelect (processor, 0.5f);
    processor.checkAndUpdateScenario();
    EXPECT_FALSE (processor.loadRequested);
    EXPECT_FALSE (processor.loadRequestedScenario());
    EXPECT_EQ (loadedFile (processor), "a.wav");

    processor.loading = false;
    // Once loading clears, the still-changed selection is noticed and loaded: 0.5 of three gives
    // 1.0, index 1, which is B.
    audioBlockThenLoaderPass (processor);
    EXPECT_EQ (loadedFile (processor), "b.wav");
    EXPECT_EQ (processor.getRoomScenario(), "B");
}

// config.xml is read once per load: a file that changes afterwards cannot half-change the room.
TEST (RoomScenarios, AScenarioThatBrokeAfterLoadingLeavesTheRoomAndSaysWhy)
{
    ThreeScenarioRoom dir;
    AulixAudioProcessor processor;

    // Each case names the breakage, the config written after a good load, the selection that then
    // triggers a pass, and the exact status expected; an empty config turns config.xml into a
    // directory.
    struct Case { const char* what; juce::String config; float select; juce::String message; };
    // In the renamed case a select of 1.0 means index 2, named C in the last good load; the reread
    // file has no C, so the lookup by name fails.
    const Case cases[] = {
        { "file no longer parses", "<config><room", 0.5f, "Error parsing config.xml: unmatched tags" },
        { "scenario lost its receivers",
          document (simpleScenario ("A") + "<scenario name=\"B\" locked=\"source\">" + fixedElement ("source_1") + "</scenario>"),
          0.5f, "Scenario 'B' in config.xml missing child-element: receivers\nThe room was not loaded." },
        { "response file deleted", dir.config.replace ("b.wav", "gone.wav"), 0.5f,
          "File " + dir.file ("gone.wav").getFullPathName() + " in config.xml does not exist.\nThe room was not loaded." },
        { "scenario renamed", document (simpleScenario ("A") + simpleScenario ("B2") + simpleScenario ("C2")), 1.0f,
          "Scenario 'C' is not in config.xml.\nThe scenario was not loaded." },
        { "config.xml replaced by a directory", {}, 1.0f,
          "No config.xml file in this directory! Room was not loaded." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // deleteRecursively also removes a directory left by the previous case, so a fresh
        // config.xml can be written.
        dir.file ("config.xml").deleteRecursively();
        dir.writeConfig (dir.config);
        setScenarioSelect (processor, 0.0f);
        // Every case starts from scenario A of the intact file.
        ASSERT_TRUE (processor.loadRoom (dir.directory)) << processor.getStatusMessage();
        const auto before = processor.getRoom();

        if (c.config.isEmpty())
        {
            dir.file ("config.xml").deleteFile();
            dir.file ("config.xml").createDirectory();
        }
        else
        {
            dir.writeConfig (c.config);
        }

        processor.loadRequested = false;
        // Messages queued by the reload are handled before the switch is made, so they cannot land
        // after the checks below.
        dispatchPendingMessages();
        setScenarioSelect (processor, c.select);
        EXPECT_FALSE (processor.loadRequested) << "a switch silences nothing before it has loaded";
        audioBlockThenLoaderPass (processor);

        // Same room object as before: the failed parse swapped nothing.
        EXPECT_EQ (processor.getRoom(), before);
        EXPECT_EQ (loadedFile (processor), "a.wav");
        EXPECT_EQ (processor.getStatusMessage(), c.message);
        EXPECT_FALSE (processor.loadRequested) << "nothing new for the auralizers";

        // The loaded scenario's name stays, for the editor and in a save.
        dispatchPendingMessages();
        EXPECT_EQ (processor.getRoomScenario(), "A");
        EXPECT_EQ (processor.getRoomSnapshot().scenario, "A");
        EXPECT_EQ (processor.parameters.copyState().getProperty ("RoomScenario").toString(), "A");

        // The failed selection is not tried again on every block.
        processor.checkAndUpdateScenario();
        EXPECT_FALSE (processor.loadRequested);
    }
}

TEST (RoomScenarios, LoadScenarioByNameLoadsTheFirstOfThatName)
{
    ThreeScenarioRoom dir;
    AulixAudioProcessor processor;
    ASSERT_TRUE (processor.loadRoom (dir.directory));
    processor.loadRequested = false;

    // Loads by name rather than by selection; success raises loadRequested just as a selection
    // change does.
    processor.loadScenario (dir.directory, "C");
    EXPECT_TRUE (processor.loadRequested);
    EXPECT_EQ (processor.getRoomScenario(), "C");
    EXPECT_EQ (loadedFile (processor), "c.wav");

    // A name that matches nothing (names compare case-sensitively) leaves the room.
    processor.loadRequested = false;
    processor.loadScenario (dir.directory, "c");
    EXPECT_FALSE (processor.loadRequested);
    EXPECT_EQ (loadedFile (processor), "c.wav");
    EXPECT_EQ (processor.getStatusMessage(), "Scenario 'c' is not in config.xml.\nThe scenario was not loaded.");
}

// The loader thread does not touch the state tree: the message thread writes RoomScenario,
// and the getter answers the new name at once.
TEST (RoomScenarios, ScenarioStateIsWrittenOnTheMessageThread)
{
    ThreeScenarioRoom dir;
    AulixAudioProcessor processor;
    ASSERT_TRUE (processor.loadRoom (dir.directory));
    setScenarioSelect (processor, 0.5f);
    processor.checkAndUpdateScenario();

    // The join makes sure the loader pass has finished, and no message it posted has been
    // dispatched yet.
    std::thread loader ([&processor] { processor.loadRequestedScenario(); });
    loader.join();

    EXPECT_EQ (processor.getRoomScenario(), "B");
    // The getter already answers B, but the tree keeps A until the queued write is dispatched.
    EXPECT_EQ (processor.parameters.state.getProperty ("RoomScenario").toString(), "A");
    dispatchPendingMessages();
    EXPECT_EQ (processor.parameters.state.getProperty ("RoomScenario").toString(), "B");
    EXPECT_EQ (processor.getRoomScenario(), "B");
}

// A restored state names the room to load; the restore then loads it with the saved selection.
TEST (RoomScenarios, RestoredStateLoadsItsRoomAndScenario)
{
    ThreeScenarioRoom dir;
    juce::MemoryBlock saved;
    {
        AulixAudioProcessor processor;
        // A select of 1.0 over three scenarios makes the saved scenario C.
        setScenarioSelect (processor, 1.0f);
        ASSERT_TRUE (processor.loadRoom (dir.directory));
        processor.getStateInformation (saved);
    }

    AulixAudioProcessor restored;
    // Restoring alone loads the room and the saved scenario; loadRoom is never called on restored.
    restored.setStateInformation (saved.getData(), (int) saved.getSize());
    EXPECT_EQ (restored.getRoomDirectoryPath(), dir.directory);
    EXPECT_EQ (restored.getRoomScenario(), "C");
    EXPECT_EQ (loadedFile (restored), "c.wav");
}

// The message thread loads rooms and reads what the editor reads, a host thread loads rooms
// too, the audio thread checks the selection and reads the summary on every "block", and the
// loader thread loads the requested scenarios. Every reader sees whole rooms only; the
// sanitizer runs check that nothing races.
TEST (RoomScenarios, LoadsAndReadsFromAllThreadsStayConsistent)
{
    ThreeScenarioRoom small;
    RoomDirectoryFixture large;
    large.writePlan();
    large.writeResponses ({ "a.wav", "b.wav" });
    // Two sources times two receiver entries give four response files for L1, and the 20 by 16
    // size tells this room apart from the small one.
    large.writeConfig (document (sourceScenario ("L1", fixedElement ("source_1") + fixedElement ("source_2"),
                                                 entry (R"(file_name_1="a.wav" file_name_2="b.wav")")
                                                     + entry (R"(file_name_1="b.wav" file_name_2="a.wav")", "rcv", 2, 2))
                                     + simpleScenario ("L2"),
                                 R"(<room width="20" height="16" origin_x="0" origin_y="0" origin_z="0"/>)"));

    AulixAudioProcessor processor;
    std::atomic<bool> stop { false };
    std::atomic<int> inconsistencies { 0 }, blocks { 0 }, passes { 0 };

    // A room counts as whole when its size matches one of the two rooms (or it is unloaded), it
    // has one file per node and fixed element, and it has one orientation per node.
    auto consistent = [] (const Room& room) {
        const bool sized = (room.width == 10.0 && room.height == 8.0) || (room.width == 20.0 && room.height == 16.0)
                           || ! room.isLoaded();
        const bool filesMatch = room.fixedPositions.empty()
                                || room.rirFiles.size() == room.nodePositions.size() * (size_t) room.numFixed;
        return sized && filesMatch && room.nodeOrientations.size() == room.nodePositions.size();
    };

    // Stands in for the audio callback: it checks the selection and reads only the summary, never
    // loading.
    std::thread audio ([&] {
        while (! stop)
        {
            processor.checkAndUpdateScenario();
            const auto summary = processor.getRoomSummary();
            if (summary.isLoaded() && ! ((summary.width == 10.0 && summary.height == 8.0)
                                         || (summary.width == 20.0 && summary.height == 16.0)))
                ++inconsistencies;
            ++blocks;
        }
    });

    std::thread loader ([&] {
        while (! stop)
        {
            // exchange consumes the request, so each request is served once; loading is held true
            // for the pass, as in ChangeDuringALoadAppliesAfterIt.
            if (processor.loadRequested.exchange (false))
            {
                processor.loading = true;
                processor.loadRequestedScenario();
                if (! consistent (*processor.getRoom()))
                    ++inconsistencies;
                processor.loading = false;
                ++passes;
            }
            std::this_thread::yield();
        }
    });

    // A host thread reloads the large room every 3 ms, racing the loads made on the message
    // thread.
    std::thread host ([&] {
        while (! stop)
        {
            processor.loadRoom (large.directory);
            std::this_thread::sleep_for (std::chrono::milliseconds (3));
        }
    });

    // A fixed seed keeps the sequence of selections the same on every run.
    juce::Random random (7);
    const auto end = juce::Time::getMillisecondCounterHiRes() + stressSeconds (0.5) * 1000.0;

    // Runs for the stress time and at least 20 iterations, so both rooms get loaded: iterations 0,
    // 10 and 20 load the small room, 5 and 15 the large one.
    for (int i = 0; juce::Time::getMillisecondCounterHiRes() < end || i < 20; ++i)
    {
        setScenarioSelect (processor, random.nextFloat());
        if (i % 5 == 0)
            processor.loadRoom (i % 10 == 0 ? small.directory : large.directory);

        const auto names = processor.getScenarioNames();
        const auto room = processor.getRoom();
        // A loaded room must be seen together with its scenario names.
        if (! consistent (*room) || (room->isLoaded() && names.isEmpty()))
            ++inconsistencies;
        (void) processor.getStatusMessage();
        (void) processor.getRoomScenario();
        (void) processor.getRoomDirectoryPath();
        (void) processor.checkRoomDirectory (small.directory);
        // Handles state writes posted by the loads and the loader, as the message thread would
        // between the editor's reads.
        dispatchPendingMessages();
    }

    stop = true;
    audio.join();
    loader.join();
    host.join();
    // A last drain applies the writes queued before the threads stopped, so the state can be
    // compared with the getters.
    dispatchPendingMessages();

    EXPECT_EQ (inconsistencies, 0);
    EXPECT_GT (blocks, 0);
    EXPECT_GT (passes, 0);
    // Once everything has settled, the state holds what the getters report.
    EXPECT_EQ (processor.parameters.state.getProperty ("RoomScenario").toString(), processor.getRoomScenario());
    EXPECT_EQ (juce::File (processor.parameters.state.getProperty ("RoomDirectoryPath").toString()),
               processor.getRoomDirectoryPath());
}

// config.xml rewritten in place (so a load may read half a file) while rooms load: every load
// either succeeds with names and files from one version of the file, or is refused with a
// message and leaves the room as it was; never a false result with no message.
TEST (RoomScenarios, AFileRewrittenDuringLoadsNeverHalfChangesTheRoom)
{
    ThreeScenarioRoom dir;
    // The third version has a scenario without receivers and never loads, so refusals do not
    // depend on catching a half-written file.
    const juce::String versions[] = {
        dir.config,
        document (sourceScenario ("P", fixedElement ("source_1"), entry ("file_name_1=\"b.wav\""))
                  + sourceScenario ("Q", fixedElement ("source_1"), entry ("file_name_1=\"c.wav\""))),
        document ("<scenario name=\"A\" locked=\"source\">" + fixedElement ("source_1") + "</scenario>"),
    };
    // The names a successful load may report: one whole version's list, never a mix.
    const juce::StringArray namesOf[] = { { "A", "B", "C" }, { "P", "Q" } };

    std::atomic<bool> stop { false };
    std::thread writer ([&] {
        for (int i = 0; ! stop; ++i)
        {
            // In place, without the temporary file of replaceWithText: readers may see any prefix.
            juce::FileOutputStream out (dir.file ("config.xml"));
            // FileOutputStream appends to an existing file, so the position is reset and the file
            // truncated before each write.
            out.setPosition (0);
            out.truncate();
            out.writeText (versions[i % 3], false, false, nullptr);
        }
    });

    AulixAudioProcessor processor;
    const auto end = juce::Time::getMillisecondCounterHiRes() + stressSeconds (0.3) * 1000.0;
    int loaded = 0, refused = 0;

    const auto giveUp = end + 20000.0;

    // Runs until the stress time is up, then keeps going until at least one load and one refusal
    // have been seen, giving up 20 seconds past the end.
    for (auto now = juce::Time::getMillisecondCounterHiRes(); now < end || ((loaded == 0 || refused == 0) && now < giveUp);
         now = juce::Time::getMillisecondCounterHiRes())
    {
        const auto before = processor.getRoom();

        if (processor.loadRoom (dir.directory))
        {
            ++loaded;
            const auto names = processor.getScenarioNames();
            ASSERT_TRUE (names == namesOf[0] || names == namesOf[1]) << names.joinIntoString (",");
            ASSERT_TRUE (processor.getStatusMessage().isEmpty());
            // With the selection at 0 the first scenario loads: A uses a.wav and P uses b.wav.
            ASSERT_EQ (loadedFile (processor), names[0] == "A" ? "a.wav" : "b.wav");
        }
        else
        {
            ++refused;
            ASSERT_TRUE (processor.getStatusMessage().isNotEmpty());
            // A refusal keeps the same room object and always comes with a status message.
            ASSERT_EQ (processor.getRoom(), before);
        }
    }

    stop = true;
    writer.join();
    EXPECT_GT (loaded, 0);
    EXPECT_GT (refused, 0);
}
