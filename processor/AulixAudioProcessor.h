#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "engine/Auralizer.h"
#include "engine/Room.h"
#include "processor/OutputFadeIn.h"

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
    // Loader thread (and construction): makes the pool follow the pool rule.
    void resizeAuralizers (int numAuralizers);

    // Position in metres of moveable point 0..63 under the loaded room's plan and origin.
    Point3<double> getMoveablePosition (int point) const;
    // Output-channel count that the `numOutputs` parameter stands for under auralizer 0's
    // response channel count.
    int getNumOutputsFromParameter();
    // Makes n the output count of the state, the parameter and every auralizer.
    void setNumberOfOutputChannels (int numOutputs);

    // "default_config" beside the plug-in bundle (the `.vst3` folder that holds the module),
    // or beside the file itself when it is not inside a bundle.
    static juce::File getDefaultRoomDirectory (const juce::File& applicationFile);

    // Linear gain the auralizers apply to each response: 1 with normalisation off or when the
    // peak is too low to measure (at most -100 dB), else what brings the peak to -10 dBFS.
    static float computeRirGain (bool normalise, float peak) noexcept;
    // Largest absolute sample over every readable file; unreadable files are skipped.
    static float measureRirPeak (const std::vector<juce::File>& files);

    // Shared read access to `auralizers`: never waits. While the loader thread adds or removes
    // an entry it fails; the caller then skips the pool (the audio thread for a block).
    class PoolReader
    {
    public:
        explicit PoolReader (const AulixAudioProcessor& p) noexcept : processor (p), entered (p.tryEnterPool()) {}
        ~PoolReader() { if (entered) processor.leavePool(); }
        explicit operator bool() const noexcept { return entered; }
        PoolReader (const PoolReader&) = delete;
        PoolReader& operator= (const PoolReader&) = delete;

    private:
        const AulixAudioProcessor& processor;
        const bool entered;
    };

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

    // Entry i auralizes input channel i. Only the loader thread (and the constructor) adds or
    // removes entries; every other reader holds a PoolReader while it uses the pool.
    juce::OwnedArray<Auralizer> auralizers;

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

    // Written by the loader pass, read by the editor.
    std::atomic<float> rirPeak { 0.0f };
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
    void runLoaderPass();
    void startLoaderThread();
    void numChannelsChanged() override;

    // Parameter effects that touch every auralizer. A change that finds the pool busy (the
    // loader adding or removing an entry) is kept as a pending bit and applied by the next
    // reader: the loader right after its change, or the audio thread at the next block.
    enum PoolEffect : juce::uint32
    {
        positionEffect = 1u << 0,
        crossfadeEffect = 1u << 1,
        interpModeEffect = 1u << 2,
        gridModeEffect = 1u << 3,
        gainExponentEffect = 1u << 4,
        knnRadiusEffect = 1u << 5,
        knnNumberEffect = 1u << 6,
        numOutputsParameterEffect = 1u << 7,
        outputCountEffect = 1u << 8
    };
    void applyToPool (juce::uint32 effects);
    void applyEffects (juce::uint32 effects); // caller has pool access or is the loader
    void applySettingsTo (Auralizer& a, juce::uint32 effects);
    void applyPositionTo (Auralizer& a, int index, const RoomSummary& summary);
    int firstIrChannels() const; // caller has pool access or is the loader
    void setOutputCount (int numOutputs); // caller has pool access or is the loader
    void writeOutputCountToState (int numOutputs, float parameterValue);
    void writePendingOutputCount();
    void setGainOfEveryAuralizer (float gain, const juce::dsp::ProcessSpec& s);
    void kickLoader();
    void waitForLoaderPass();
    juce::dsp::ProcessSpec getSpec() const;
    void processChunk (juce::AudioBuffer<float>& buffer, int start, int numSamples, int numIn, int numOut,
                       bool singleThread);
    int preparedBlockSize = 0;  // capacity of inputBuffer and outputBuffer (message thread, prepareToPlay)
    OutputFadeIn outputFadeIn;  // audio thread

    // Message-thread read access that waits while the loader changes the pool (never the
    // audio thread's, and never held while waiting for anything else).
    class PoolWait
    {
    public:
        explicit PoolWait (const AulixAudioProcessor& p);
        ~PoolWait();

    private:
        const AulixAudioProcessor& processor;
    };
    int outputsFromParameter (int channels) const;
    bool tryEnterPool() const noexcept;
    void leavePool() const noexcept;
    void beginPoolChange() noexcept;
    void endPoolChange() noexcept;
    // Bit 0: the loader is changing the pool; the rest counts readers (steps of 2).
    mutable std::atomic<int> poolState { 0 };
    std::atomic<juce::uint32> pendingEffects { 0 };
    std::atomic<int> requestedOutputCount { 1 };

    // Mirrors of state properties and host figures for threads that may not read the tree.
    std::atomic<int> numInputsInState { 1 };
    std::atomic<int> numOutputsInState { 1 };
    std::atomic<int> hostInputChannels { 0 };
    std::atomic<float> masterGainTarget { 1.0f };
    mutable juce::SpinLock specLock;

    // Loader requests: counted, so that a request made during a pass starts another pass.
    std::atomic<int> resizeRequests { 0 };
    std::atomic<bool> passRunning { false };

    // Hands the loader's (and the audio thread's) writes of `numOutputs` to the message thread.
    class OutputCountWriter : public juce::AsyncUpdater
    {
    public:
        explicit OutputCountWriter (AulixAudioProcessor& p) : processor (p) {}
        ~OutputCountWriter() override { cancelPendingUpdate(); }
        void handleAsyncUpdate() override { processor.writePendingOutputCount(); }

    private:
        AulixAudioProcessor& processor;
    };
    juce::SpinLock pendingOutputLock;
    int pendingOutputCount = -1;
    float pendingOutputParameter = 1.0f;

    // Keeps the mirrors above in step with the tree, whoever writes it (editor bindings too).
    class StateMirror : public juce::ValueTree::Listener
    {
    public:
        explicit StateMirror (AulixAudioProcessor& p) : processor (p) {}
        void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override { processor.readStateMirrors(); }
        void valueTreeRedirected (juce::ValueTree&) override { processor.readStateMirrors(); }

    private:
        AulixAudioProcessor& processor;
    };
    void readStateMirrors();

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
    static void logFailedLoad (const juce::String& message);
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
    OutputCountWriter outputCountWriter { *this };
    StateMirror stateMirror { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AulixAudioProcessor)
};
