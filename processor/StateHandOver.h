#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

// Writes of the parameter tree that threads other than the message thread decide (the
// loader's or the audio thread's output count, a room or scenario loaded on a host thread or
// the loader) are kept here and written by the message thread. Every write of the tree,
// whoever makes it, happens under `stateLock`, which the restore and the save hold too.
//
// Until a value is written, the owner reads it from here (pendingRoomDirectory, ...) and a
// save merges it into what it stores. An output count decided on a thread that may not post
// (the audio thread: posting takes the message queue's lock and allocates) is only stored,
// in one atomic, and written when the message thread calls deliverPending().
class StateHandOver
{
public:
    StateHandOver (juce::AudioProcessorValueTreeState& parameters, juce::CriticalSection& stateLock);
    // Waits for a write in progress; a delivery that arrives later does nothing.
    ~StateHandOver();

    void postRoomDirectory (const juce::String& path);
    void postScenario (const juce::String& name);
    // With `mayPost` false: stored only, no lock, no allocation, no system call.
    void postOutputCount (int count, float parameterValue, bool mayPost) noexcept;
    // Message thread: writes what is waiting (the output count stored without a post).
    void deliverPending();

    std::optional<juce::String> pendingRoomDirectory() const;
    std::optional<juce::String> pendingScenario() const;
    std::optional<int> pendingOutputCount() const noexcept;

    // A restored tree brings its own values: the ones still waiting are dropped.
    void discardPending();

    // Into a copy of the tree: the values not written yet.
    void mergeInto (juce::ValueTree& copy) const;

    // Stops writing: the destructor's first step, before anything the writes reach goes.
    void close();

    static const juce::Identifier roomDirectoryPathProperty;
    static const juce::Identifier roomScenarioProperty;
    static const juce::Identifier numOutputsProperty;
    static const juce::String numOutputsParameterId;

private:
    // The message the hand-over posts; it outlives the hand-over while it sits in the queue.
    class Delivery : public juce::MessageManager::MessageBase
    {
    public:
        void messageCallback() override;

        juce::CriticalSection lock; // held while writing, and by close()
        StateHandOver* target = nullptr;
        std::atomic<bool> posted { false };
    };

    void post() noexcept;
    void writePending();       // message thread, under the delivery's lock
    void writePendingLocked(); // message thread, `stateLock` held

    juce::AudioProcessorValueTreeState& parameters;
    juce::CriticalSection& stateLock;
    const juce::ReferenceCountedObjectPtr<Delivery> delivery;

    mutable juce::SpinLock pendingLock; // for the two texts; never taken by the audio thread
    std::optional<juce::String> roomDirectory, scenario;
    // Count in the high half, the parameter value's bits in the low half; none when all ones.
    static constexpr juce::uint64 noOutputCount = ~(juce::uint64) 0;
    std::atomic<juce::uint64> outputCount { noOutputCount };

    JUCE_DECLARE_NON_COPYABLE (StateHandOver)
};
