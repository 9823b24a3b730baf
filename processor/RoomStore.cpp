/*
 * Keeps the current room, its scenario names, directory and selection behind one room lock, plus a
 * lock-free summary copy for the audio thread. Each adopt or clear swaps the new shared room in
 * under the lock and republishes the summary in the same step, so the summary always matches a
 * room the store held. Status messages carry a running order number, shared by per-thread and
 * shared messages, that decides which one a reader sees.
 */
#include "processor/RoomStore.h"

#include "processor/RoomConfigReader.h"

// The store never holds a null room: it starts with a default Room, and clearing goes back to one.
RoomStore::RoomStore() : room (std::make_shared<const Room>()) {}

void RoomStore::adoptRoom (std::shared_ptr<const Room> newRoom, juce::StringArray names, const juce::File& directory,
                           const juce::String& newScenario)
{
    {
        const juce::ScopedLock locked (roomLock);
        std::swap (room, newRoom);
        scenarioNames.swapWith (names);
        loadedDirectory = directory;
        scenario = newScenario;
        handledSelection = newScenario;
        publishSummary (*room);
    }
    // The previous room and names are released here, outside the lock.
}

void RoomStore::adoptScenario (std::shared_ptr<const Room> newRoom, const juce::String& newScenario)
{
    const juce::ScopedLock locked (roomLock);
    // The swapped-out room leaves with the parameter, after the lock is released.
    std::swap (room, newRoom);
    scenario = newScenario;
    handledSelection = newScenario;
    publishSummary (*room);
}

void RoomStore::clearRoomIf (const std::shared_ptr<const Room>& failedRoom)
{
    // Allocated before locking; after the swap it holds the old room, which is freed once the lock
    // is gone.
    auto empty = std::make_shared<const Room>();
    const juce::ScopedLock locked (roomLock);
    // A null failedRoom clears whatever is held; otherwise only that same pointer is cleared.
    if (failedRoom != nullptr && room != failedRoom)
        return;
    std::swap (room, empty);
    publishSummary (*room);
}

void RoomStore::setHandledSelection (const juce::String& selection)
{
    const juce::ScopedLock locked (roomLock);
    handledSelection = selection;
}

juce::String RoomStore::getHandledSelection() const
{
    const juce::ScopedLock locked (roomLock);
    return handledSelection;
}

bool RoomStore::selectionChanged (float selectValue) const noexcept
{
    const juce::ScopedTryLock locked (roomLock);
    if (! locked.isLocked() || scenarioNames.isEmpty())
        return false;

    // Compared by reference: nothing is allocated.
    const auto index = RoomConfigReader::scenarioIndex (selectValue, scenarioNames.size());
    // An index outside the names counts as a change only if something was handled: with 3 names,
    // index 3 gives true unless handledSelection is empty.
    return juce::isPositiveAndBelow (index, scenarioNames.size()) ? scenarioNames.getReference (index) != handledSelection
                                                                  : handledSelection.isNotEmpty();
}

RoomStore::Snapshot RoomStore::getSnapshot() const
{
    const juce::ScopedLock locked (roomLock);
    return { room, scenario };
}

std::shared_ptr<const Room> RoomStore::getRoom() const
{
    const juce::ScopedLock locked (roomLock);
    return room;
}

juce::StringArray RoomStore::getScenarioNames() const
{
    const juce::ScopedLock locked (roomLock);
    return scenarioNames;
}

juce::File RoomStore::getLoadedDirectory() const
{
    const juce::ScopedLock locked (roomLock);
    return loadedDirectory;
}

juce::String RoomStore::getScenario() const
{
    const juce::ScopedLock locked (roomLock);
    return scenario;
}

RoomStore::Summary RoomStore::getSummary() const noexcept
{
    return summary.load();
}

void RoomStore::publishSummary (const Room& r)
{
    Summary s;
    s.width = r.width;
    s.height = r.height;
    s.origin = r.origin;
    s.moveableType = r.moveableType;
    s.numFixed = r.numFixed;
    s.hasRirFiles = ! r.rirFiles.empty();

    summary.store (s);
}

void RoomStore::setStatusMessage (const juce::String& message)
{
    const juce::ScopedLock locked (roomLock);
    // Host threads come and go: keep the table small.
    if (messages.size() >= 32)
        messages.clear();
    // Each message gets a larger order than every message before it, shared ones included.
    messages[juce::Thread::getCurrentThreadId()] = { message, ++messageOrder };
}

void RoomStore::setSharedStatusMessage (const juce::String& message)
{
    const juce::ScopedLock locked (roomLock);
    sharedMessage = { message, ++messageOrder };
}

juce::String RoomStore::getStatusMessage() const
{
    const juce::ScopedLock locked (roomLock);
    const auto own = messages.find (juce::Thread::getCurrentThreadId());
    // Own message wins only when newer: own order 5 against shared order 7 returns the shared
    // text.
    if (own != messages.end() && own->second.order > sharedMessage.order)
        return own->second.text;
    return sharedMessage.text;
}
