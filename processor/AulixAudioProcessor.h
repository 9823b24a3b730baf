#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "engine/Room.h"

// The host-facing audio processor: buses, the 203 parameters, saved state, the room and
// its own loader thread "RoomLoader".
class AulixAudioProcessor : public juce::AudioProcessor,
                            public juce::AudioProcessorValueTreeState::Listener,
                            private juce::Thread
{
public:
    // Positions and mutes exist for this many moveable points and inputs, so the pool of
    // auralizers and the stored input count never exceed it.
    static constexpr int maxAuralizers = 64;

    static const juce::Identifier stateType;         // "PARAMETERS_v1"
    static const juce::Identifier legacyStateType;   // "PARAMETERS"

    AulixAudioProcessor();
    ~AulixAudioProcessor() override;

    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;

    using AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    void reset() override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void parameterChanged (const juce::String& parameterID, float newValue) override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    // Stores the requested number of auralizers; the loader thread resizes the pool.
    void setNumberOfAuralizers (int numAuralizers);

    //==============================================================================
    // Room directories and scenarios.

    // Checks a room directory; on failure its user message is left in the status message.
    bool checkRoomDirectory (juce::File directory);
    static std::pair<bool, juce::String> xmlElementContainsAllAttributes (juce::XmlElement* element,
                                                                          const juce::StringArray& names);
    static std::pair<bool, juce::String> xmlElementContainsAllChildren (juce::XmlElement* element,
                                                                        const juce::StringArray& names);

    // Checks and loads a room directory and its selected scenario. The room changes only
    // when everything succeeds; then the loader thread is asked to hand it to the auralizers.
    bool loadRoom (juce::File directory);
    // Loads one scenario of the directory into the room (the room stays as it was on failure).
    void loadScenario (juce::File directory, juce::String scenarioName);
    // Notices a changed scenario selection and asks the loader thread to load it; never
    // parses and never waits, so the audio thread may call it on every block.
    void checkAndUpdateScenario();
    // Loader thread, at the start of its pass: loads the scenario that checkAndUpdateScenario
    // asked for. True when it tried.
    bool loadRequestedScenario();

    // Room directory of the state (or of a load whose state write is still on its way to the
    // message thread), or an empty File when none (or no absolute path) is stored.
    juce::File getRoomDirectoryPath() const;
    juce::String getRoomScenario() const;

    // The loaded room and what came with it, safe to call from any thread but the audio
    // thread: the room is shared read-only, the rest is copied under a short lock.
    std::shared_ptr<const Room> getRoom() const;
    juce::StringArray getScenarioNames() const;
    juce::String getStatusMessage() const;

    // What the audio thread needs of the room, copied under a spin lock that is only ever
    // held to copy these few numbers.
    struct RoomSummary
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
    RoomSummary getRoomSummary() const noexcept;

    //==============================================================================
    juce::AudioProcessorValueTreeState parameters;

    // The pool of auralizers (`juce::OwnedArray<Auralizer> auralizers`, entry i for input i)
    // goes here, between the parameters and the room flags.

    std::atomic<bool> newRoomLoaded { false };
    // The room, its scenario names and the status message are private below (room region).

    juce::AudioBuffer<float> inputBuffer;
    juce::AudioBuffer<float> outputBuffer;

    std::vector<std::atomic<float>*> moveablePosXParameters;
    std::vector<std::atomic<float>*> moveablePosYParameters;
    std::atomic<float>* masterGainParameter = nullptr;
    std::atomic<float>* crossfadeParameter = nullptr;
    std::atomic<float>* interpModeParameter = nullptr;
    std::atomic<float>* gridModeParameter = nullptr;
    std::atomic<float>* useSingleThreadParameter = nullptr;
    std::atomic<float>* gainExponentParameter = nullptr;
    std::atomic<float>* knnRadiusParameter = nullptr;
    std::atomic<float>* knnNumberParameter = nullptr;
    std::atomic<float>* normRirsParameter = nullptr;
    std::atomic<float>* scenarioSelectParameter = nullptr;
    std::atomic<float>* numOutputsParameter = nullptr;
    std::vector<std::atomic<float>*> inputMuteParameters;

    float rirPeak = 0.0f;
    juce::dsp::Gain<float> masterGainProcessor;

    std::atomic<bool> impulseRequested { false };
    std::atomic<bool> loading { false };
    std::atomic<bool> loadRequested { false };
    std::atomic<bool> resizeRequested { false };

    juce::dsp::ProcessSpec spec { 44100.0, 512, 1 };
    double samplesRendered = 0.0;
    double renderStartMs = 0.0;
    juce::WaitableEvent pacingEvent;

private:
    static BusesProperties makeBusesProperties();

    void run() override;

    // Size of the auralizer pool, which holds the one auralizer of construction until
    // the pool can be resized.
    int getPoolSize() const noexcept { return 1; }

    //==============================================================================
    // Room directories and scenarios.

    // Writes the room state properties on the message thread when loads happen elsewhere.
    class RoomStateWriter : public juce::AsyncUpdater
    {
    public:
        explicit RoomStateWriter (AulixAudioProcessor& p) : processor (p) {}
        ~RoomStateWriter() override { cancelPendingUpdate(); }
        void handleAsyncUpdate() override { processor.writeRoomStateProperties(); }

    private:
        AulixAudioProcessor& processor;
    };

    std::unique_ptr<juce::XmlElement> readCheckedRoomDirectory (const juce::File& directory);
    juce::String selectedScenarioName (const juce::StringArray& names) const;
    void setStatusMessage (const juce::String& message);
    void adoptRoom (std::shared_ptr<const Room>& newRoom); // caller holds roomLock
    void publishRoomState();
    void writeRoomStateProperties();
    bool isAnyAuralizerPreparingNodes() const;

    // Serialises whole loads, whichever thread runs them (message, host or loader thread).
    juce::CriticalSection loadLock;
    // Guards the members below up to the summary. Writers build outside and hold it only to
    // swap in; the audio thread only ever tries it.
    mutable juce::CriticalSection roomLock;
    std::shared_ptr<const Room> room { std::make_shared<const Room>() };
    juce::StringArray scenarioNames;
    juce::String statusMessage;
    juce::File loadedRoomDirectory;  // the directory `room` and `scenarioNames` came from
    juce::String handledScenario;    // the scenario selection last acted on (RoomScenario)
    bool directoryPathPending = false, scenarioPending = false; // not yet written to the state
    mutable juce::SpinLock summaryLock;
    RoomSummary roomSummary;
    std::atomic<bool> scenarioChangeRequested { false };
    RoomStateWriter roomStateWriter { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AulixAudioProcessor)
};
