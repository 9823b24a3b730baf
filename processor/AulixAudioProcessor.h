#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/Auralizer.h"
#include "engine/Room.h"
#include "engine/WakeUpEvent.h"
#include "processor/AuralizerPool.h"
#include "processor/OutputFadeIn.h"
#include "processor/ParameterTreeFlusher.h"
#include "processor/RoomStore.h"
#include "processor/StateHandOver.h"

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
    // Set at construction when the host passes every bus with the channel count it had when
    // the host loaded the plug-in, whatever layout it negotiated later (Ardour before 7.4):
    // then no bus may change its channel count. Tests set it themselves.
    bool busesKeepDeclaredChannelCounts = false;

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
    static float measureRirPeak (const std::vector<juce::File>& files, const std::function<bool()>& shouldStop = {});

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

    // A property of the state tree (the window's size and layout), read and written under the
    // state lock: a restore may replace the tree on a host thread meanwhile.
    juce::var getStateProperty (const juce::Identifier& name, const juce::var& fallback) const;
    void setStateProperty (const juce::Identifier& name, const juce::var& value);
    // A listener of the state tree, added and removed under the same lock.
    void addStateListener (juce::ValueTree::Listener* listener);
    void removeStateListener (juce::ValueTree::Listener* listener);

    // For the editor and any thread but the audio thread; none of them waits on a load or
    // on the loader.
    std::shared_ptr<const Room> getRoom() const { return roomStore.getRoom(); }
    RoomStore::Snapshot getRoomSnapshot() const { return roomStore.getSnapshot(); }
    juce::StringArray getScenarioNames() const { return roomStore.getScenarioNames(); }
    // The message of the caller's last load (or of a later scenario switch).
    juce::String getStatusMessage() const { return roomStore.getStatusMessage(); }
    juce::File getLoadedRoomDirectory() const { return roomStore.getLoadedDirectory(); }
    // A load pass runs or an auralizer prepares its nodes (or the pool is being resized).
    bool isBusy() const noexcept { return loading || auralizers.isAnyPreparingNodes (true); }
    // Empty while the loader adds or removes an auralizer.
    std::optional<std::vector<AuralizerPool::AuralizerStatus>> getAuralizerStatus() const
    {
        return auralizers.readStatus();
    }

    using RoomSummary = RoomStore::Summary;
    RoomSummary getRoomSummary() const noexcept { return roomStore.getSummary(); }
    // The rate the processor was last prepared at, readable from any thread (JUCE's
    // getSampleRate is a plain field that a host thread rewrites when it re-activates).
    double getPreparedSampleRate() const { return getSpec().sampleRate; }

    // Test hook: run by a load pass once the auralizers are prepared (may throw, as a failing
    // pass does). Set while no pass runs.
    std::function<void()> loadPassHookForTesting;

private:
    // Mirrors `numInputs` and `numOutputs` of the tree for threads that may not read it. It
    // reads them only when one of the two is written (on the writer's thread, under the
    // writer's lock), never for the parameter values that the tree's timer flushes. Declared
    // before `parameters`: it is never removed from the tree one by one (that raced with the
    // tree's other threads), it goes with it.
    class StateMirror : public juce::ValueTree::Listener
    {
    public:
        void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
        void valueTreeRedirected (juce::ValueTree& tree) override { read (tree); }
        void read (const juce::ValueTree& tree);

        std::atomic<int> numInputs { 1 };
        std::atomic<int> numOutputs { 1 };
    };
    StateMirror stateMirror;
    // Every write of `parameters.state`, the restore's and the save's copy included, holds it.
    mutable juce::CriticalSection stateLock;

public:
    //==============================================================================
    juce::AudioProcessorValueTreeState parameters;

    // Entry i auralizes input channel i; reached through AuralizerPool::Reader.
    AuralizerPool auralizers;

    std::atomic<bool> newRoomLoaded { false };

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
    static juce::AudioChannelSet declaredBusLayout();

    void run() override;
    // "RoomLoader" sleeps on loaderWakeUp, not on juce::Thread's own event, whose signal may
    // wait for the woken thread: the audio thread wakes it.
    void notify() noexcept { loaderWakeUp.signal(); }
    // Also signalled when the thread is asked to exit.
    WakeUpEvent loaderWakeUp { *this };
    void runLoaderPass();
    void loadIntoAuralizers (int numOutputs);
    void prepareAgainForNewSpec (juce::uint32 generation);
    bool hasLoaderWork() const noexcept;
    bool isLoaderThread() const noexcept;
    // The loader and the message thread may post to the message queue; the audio thread and
    // threads the processor does not know may not.
    bool mayPostFromThisThread() const noexcept;
    void startLoaderThread();
    void numChannelsChanged() override;

    // Failures of a load, whatever thread it runs on: the status message, the log, and for an
    // exception an empty room and auralizers without the room they could not take.
    static juce::String describeCurrentException(); // inside a catch block
    void setLoadStatus (const juce::String& message, bool shared);
    // Empties the room store only while it still holds `failedRoom`.
    void recoverFromFailedLoad (const juce::String& message, const std::shared_ptr<const Room>& failedRoom) noexcept;
    // True (and recovered) when an auralizer of the pool ran out of memory preparing.
    bool recoverIfPreparationFailed (const AuralizerPool::Reader& pool, const std::shared_ptr<const Room>& preparedRoom);
    // The room the running pass hands to the auralizers ("RoomLoader" only).
    std::shared_ptr<const Room> roomOfPass;

    void restoreState (const void* data, int sizeInBytes);
    // Into a copy of the tree being saved: every parameter's own value.
    void storeParameterValuesInto (juce::ValueTree& copy) const;
    // The room the state names (or, when it names none and asked to, the default room).
    void loadStoredRoom (bool fallBackToDefault);

    // Host parameters whose value and raw value a host can leave out of step (automation from
    // two threads): the audio thread brings the raw value back to the parameter's own.
    struct ParameterMirror
    {
        juce::RangedAudioParameter* parameter = nullptr;
        std::atomic<float>* raw = nullptr;
        bool listened = false;
    };
    std::vector<ParameterMirror> parameterMirrors;
    void followHostParameterValues();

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
    void applyEffects (const AuralizerPool::Reader& pool, juce::uint32 effects);
    void applySettingsTo (Auralizer& a, juce::uint32 effects);
    void applyPositionTo (Auralizer& a, int index, const RoomSummary& summary);
    static int firstIrChannels (const AuralizerPool::Reader& pool);
    void setOutputCount (const AuralizerPool::Reader& pool, int numOutputs);
    void writeOutputCountToState (int numOutputs, float parameterValue);
    void setGainOfEveryAuralizer (const AuralizerPool::Reader& pool, float gain, const juce::dsp::ProcessSpec& s);
    void kickLoader();
    void waitForLoaderPass();
    juce::dsp::ProcessSpec getSpec() const;
    void processChunk (juce::AudioBuffer<float>& buffer, int start, int numSamples, int numIn, int numOut,
                       bool singleThread);
    int preparedBlockSize = 0;  // capacity of inputBuffer and outputBuffer (message thread, prepareToPlay)
    OutputFadeIn outputFadeIn;  // audio thread

    int outputsFromParameter (int channels) const;
    void applyPendingEffects(); // after the loader's pool change
    std::atomic<int> requestedOutputCount { 1 };
    std::atomic<int> requestedInputCount { 1 };
    // Counts re-activations, so a pass knows when the process spec it took has been replaced.
    std::atomic<juce::uint32> specGeneration { 0 };

    // Host figures and the master gain's target for the threads that use them.
    std::atomic<int> hostInputChannels { 0 };
    std::atomic<float> masterGainTarget { 1.0f };
    mutable juce::SpinLock specLock;

    // Loader requests: counted, so that a request made during a pass starts another pass.
    std::atomic<int> resizeRequests { 0 };
    std::atomic<bool> passRunning { false };

    //==============================================================================
    // Room directories and scenarios.
    std::unique_ptr<juce::XmlElement> readCheckedRoomDirectory (const juce::File& directory, bool sharedStatus);
    juce::String selectedScenarioName (const juce::StringArray& names) const;
    bool isAnyAuralizerPreparingNodes() const;

    enum class RoomRequest
    {
        refuseWhileBusy, // the editor's: refused with a message while an auralizer prepares
        deferWhileBusy,  // a host's restore or re-activation: run by the loader after its pass
        loadNow          // the loader's
    };
    bool loadRoom (const juce::File& directory, RoomRequest request);
    bool loadRoomOrDefer (const juce::File& directory);
    void runDeferredRoomLoad();
    juce::SpinLock deferredRoomLock;
    juce::File deferredRoom;
    std::atomic<bool> deferredRoomPending { false };

    RoomStore roomStore;
    std::atomic<bool> scenarioChangeRequested { false };
    // Hands the tree writes of other threads to the message thread.
    StateHandOver stateHandOver { parameters, stateLock };
    // Flushes parameter values into the tree on the message thread (the tree's own timer is
    // out of service) and delivers the values other threads left for the tree. Detached first
    // in the destructor, whatever thread runs it.
    ParameterTreeFlusher treeFlusher { parameters, [this] { stateHandOver.deliverPending(); } };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AulixAudioProcessor)
};
