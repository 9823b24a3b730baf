#include "editor/ProcessorReadout.h"

#include "processor/AulixAudioProcessor.h"

ProcessorReadout::ProcessorReadout (AulixAudioProcessor& p) : processor (p) {}

ProcessorReadout::RoomView ProcessorReadout::getRoom() const
{
    RoomView view;
    view.room = processor.getRoom();
    view.scenario = processor.getRoomScenario();
    if (view.room->isLoaded())
        view.directory = processor.getRoomDirectoryPath();
    return view;
}

juce::StringArray ProcessorReadout::getScenarioNames() const { return processor.getScenarioNames(); }

juce::String ProcessorReadout::getStatusMessage() const { return processor.getStatusMessage(); }

juce::File ProcessorReadout::getStoredRoomDirectory() const
{
    const auto path = processor.parameters.state.getProperty ("RoomDirectoryPath").toString();
    return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}

namespace
{
ProcessorReadout::AuralizerView read (const Auralizer& a)
{
    ProcessorReadout::AuralizerView v;
    v.selection = a.getSelection();
    v.lastLoadDurationMs = a.lastLoadDurationMs.load();
    v.irSampleRate = a.irSampleRate.load();
    v.irChannels = a.getNumIrChannels();
    v.rirGain = a.rirGain.load();
    return v;
}
} // namespace

std::optional<ProcessorReadout::PoolView> ProcessorReadout::getPool (int selectedIndex) const
{
    const AulixAudioProcessor::PoolReader pool (processor);
    if (! pool)
        return std::nullopt;

    PoolView view;
    view.size = processor.auralizers.size();
    view.busy = processor.loading.load();

    for (auto* a : processor.auralizers)
        if (view.busy || a->preparingNodes)
        {
            view.busy = true;
            break;
        }

    if (view.size > 0)
        view.first = read (*processor.auralizers.getUnchecked (0));
    if (juce::isPositiveAndBelow (selectedIndex, view.size))
        view.selected = read (*processor.auralizers.getUnchecked (selectedIndex));
    return view;
}
