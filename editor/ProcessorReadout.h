#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>
#include <vector>

#include "engine/Room.h"
#include "processor/AuralizerPool.h"

class AulixAudioProcessor;

// What the editor reads of the processor and its auralizers, in one place. Every read is
// race-free and never waits for the loader or the audio thread: when a read cannot be made
// at once (the auralizer pool is being changed) it reports nothing and the caller tries
// again at its next poll.
class ProcessorReadout
{
public:
    explicit ProcessorReadout (AulixAudioProcessor& processor);

    struct RoomView
    {
        std::shared_ptr<const Room> room; // never null
        juce::String scenario;            // name of the scenario `room` holds
        juce::File directory;             // folder `room` came from; empty when none is loaded
    };
    RoomView getRoom() const;

    juce::StringArray getScenarioNames() const;
    // The message left by the last load or check this editor asked for.
    juce::String getStatusMessage() const;
    // The room folder the saved state names, loaded or not.
    juce::File getStoredRoomDirectory() const;
    // The host's sample rate the processor was last prepared at.
    double getHostSampleRate() const;

    using AuralizerView = AuralizerPool::AuralizerStatus;

    struct PoolView
    {
        int size = 0;
        bool busy = false;                  // loading, or an auralizer preparing its nodes
        std::optional<AuralizerView> first; // auralizer 0
        std::optional<AuralizerView> selected;
    };
    // Empty while the pool is being changed.
    std::optional<PoolView> getPool (int selectedIndex) const;

private:
    AulixAudioProcessor& processor;
};
