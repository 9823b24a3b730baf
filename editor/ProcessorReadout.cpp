/*
 * Forwards the editor's reads to the processor and packs them into plain view structs. getRoom
 * turns the processor's room snapshot into a RoomView, and getPool turns the auralizer status into
 * a PoolView; every other method passes a single processor value straight through.
 */
#include "editor/ProcessorReadout.h"

#include "processor/AulixAudioProcessor.h"

ProcessorReadout::ProcessorReadout (AulixAudioProcessor& p) : processor (p) {}

ProcessorReadout::RoomView ProcessorReadout::getRoom() const
{
    auto snapshot = processor.getRoomSnapshot();
    RoomView view;
    // A snapshot without a room gets an empty Room, so callers can dereference view.room without a
    // check.
    view.room = snapshot.room != nullptr ? std::move (snapshot.room) : std::make_shared<const Room>();
    view.scenario = snapshot.scenario;
    // The directory is only asked for when the room is loaded; otherwise it stays an empty File.
    if (view.room->isLoaded())
        view.directory = processor.getLoadedRoomDirectory();
    return view;
}

juce::StringArray ProcessorReadout::getScenarioNames() const { return processor.getScenarioNames(); }

juce::String ProcessorReadout::getStatusMessage() const { return processor.getStatusMessage(); }

juce::File ProcessorReadout::getStoredRoomDirectory() const { return processor.getRoomDirectoryPath(); }

double ProcessorReadout::getHostSampleRate() const { return processor.getPreparedSampleRate(); }

std::optional<ProcessorReadout::PoolView> ProcessorReadout::getPool (int selectedIndex) const
{
    auto status = processor.getAuralizerStatus();
    if (! status)
        return std::nullopt;

    PoolView view;
    view.size = (int) status->size();
    view.busy = processor.isBusy();
    if (view.size > 0)
        view.first = status->front();
    // isPositiveAndBelow rejects negative indices and those at or past size: in a pool of 3, index
    // 3 or -1 leaves selected empty.
    if (juce::isPositiveAndBelow (selectedIndex, view.size))
        view.selected = (*status)[(size_t) selectedIndex];
    return view;
}
