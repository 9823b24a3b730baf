#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <memory>

#include "engine/Room.h"
#include "engine/SharedValue.h"

// The loaded room and what came with it: scenario names, the directory, the loaded scenario,
// the scenario selection last acted on, status messages, and the few numbers the audio
// thread needs.
//
// Whole loads are serialised by the load lock, whichever thread runs them. A load builds
// the new room outside every other lock and swaps it in under the room lock, so readers see
// the old room or the new one, never a mix. Readers copy (the room by its shared pointer,
// which keeps it whole for as long as they hold it). The audio thread only ever tries the
// room lock and copies the summary, which is published without a lock (a writer preempted
// halfway holds no reader up).
class RoomStore
{
public:
    // What the audio thread needs of the room.
    struct Summary
    {
        double width = 0.0;
        double height = 0.0;
        Point3<double> origin { 0.0, 0.0, 0.0 };
        RoomMoveableType moveableType = sourceLocked;
        int numFixed = 1;
        bool hasRirFiles = false;

        bool isLoaded() const noexcept { return width > 0.0 && height > 0.0; }
        bool isReadyForAudio() const noexcept { return isLoaded() && hasRirFiles; }
    };

    // The room with the name of the scenario it holds.
    struct Snapshot
    {
        std::shared_ptr<const Room> room;
        juce::String scenario;
    };

    RoomStore();

    // Held for a whole load.
    juce::CriticalSection& getLoadLock() noexcept { return loadLock; }

    // A new room from `directory`, with its names and loaded scenario.
    void adoptRoom (std::shared_ptr<const Room> room, juce::StringArray names, const juce::File& directory,
                    const juce::String& scenario);
    // Another scenario of the loaded room.
    void adoptScenario (std::shared_ptr<const Room> room, const juce::String& scenario);
    // A room that could not be loaded: readers see none. Only while the store still holds
    // that room (a null one matches whatever the store holds): a room adopted since stays.
    void clearRoomIf (const std::shared_ptr<const Room>& failedRoom);

    // The scenario selection last acted on, loaded or not (so a failed one is not retried on
    // every block).
    void setHandledSelection (const juce::String& scenario);
    juce::String getHandledSelection() const;

    // Never waits (audio thread): true when the selection designates another scenario than
    // the one last acted on; false also when the store is busy (asked again next block).
    bool selectionChanged (float selectValue) const noexcept;

    Snapshot getSnapshot() const;
    std::shared_ptr<const Room> getRoom() const;
    juce::StringArray getScenarioNames() const;
    juce::File getLoadedDirectory() const;
    juce::String getScenario() const;
    Summary getSummary() const noexcept;

    // Status messages are kept per calling thread: each caller reads the message of its own
    // last load, or a later one that no caller asked for (a scenario switch by the loader).
    void setStatusMessage (const juce::String& message);
    void setSharedStatusMessage (const juce::String& message);
    juce::String getStatusMessage() const;

private:
    void publishSummary (const Room& room);

    juce::CriticalSection loadLock;
    mutable juce::CriticalSection roomLock;
    std::shared_ptr<const Room> room;
    juce::StringArray scenarioNames;
    juce::File loadedDirectory;
    juce::String scenario;
    juce::String handledSelection;

    struct Message
    {
        juce::String text;
        juce::uint64 order = 0;
    };
    std::map<juce::Thread::ThreadID, Message> messages;
    Message sharedMessage;
    juce::uint64 messageOrder = 0;

    SharedValue<Summary> summary;

    JUCE_DECLARE_NON_COPYABLE (RoomStore)
};
