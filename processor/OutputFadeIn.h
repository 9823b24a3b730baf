#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

// Fades the output in after it was held silent while a room loaded: the auralizers come
// back with empty convolution memory, so without a fade the first block starts with a
// hard edge at full level. Audio thread only.
class OutputFadeIn
{
public:
    void prepare (double sampleRate) noexcept { rate = sampleRate > 0.0 ? sampleRate : 0.0; }

    // The output was held silent: the next audible output starts a fade of `seconds`
    // (10 ms when 0 or less).
    void outputHeldSilent (float seconds) noexcept;

    // Applies the fade to samples [start, start + numSamples) of the first numChannels
    // channels. A fade waits for the first block that sounds, since auralizers may take a
    // few blocks after a load before they do; it is dropped when the input fell silent
    // meanwhile (the output then starts from silence with the input, no edge).
    void process (juce::AudioBuffer<float>& buffer, int numChannels, int start, int numSamples,
                  bool inputSilent) noexcept;

    // Waiting for the first block that sounds: the caller then tells whether its input is silent.
    bool isWaiting() const noexcept { return armed; }

private:
    double rate = 0.0;
    float pendingSeconds = 0.0f;
    bool armed = false;
    int length = 0, remaining = 0;
};
