#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <atomic>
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

    // Room directory of the state, or an empty File when none (or no absolute path) is stored.
    juce::File getRoomDirectoryPath() const;
    juce::String getRoomScenario() const;

    bool loadRoom (juce::File directory);

    //==============================================================================
    juce::AudioProcessorValueTreeState parameters;

    // The pool of auralizers (`juce::OwnedArray<Auralizer> auralizers`, entry i for input i)
    // goes here, between the parameters and the room flags.

    std::atomic<bool> newRoomLoaded { false };
    Room room;
    juce::StringArray scenarioNames;
    juce::String statusMessage;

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

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AulixAudioProcessor)
};
