#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <atomic>

#include "engine/MonoToMultiConv.h"

// One convolution slot of an auralizer: the response of one selected node and its gain.
// Everything but `gain`, `gainProcessor` and `convolver` belongs to the auralizer's
// loading side; the audio path reads `gain` and runs `gainProcessor` and `convolver`.
struct AuralizationNode
{
    // The slot's neighbour gain; 0 when its node is not selected. Written by the
    // loading side while the audio path reads it.
    std::atomic<double> gain { 0.0 };
    // Smooths `gain` in crossfade mode.
    juce::dsp::Gain<float> gainProcessor;
    MonoToMultiConv convolver;
    // Node whose response the slot holds (index into the room's nodes); -1 for none.
    int nodeIndex = -1;
    // The slot's response, kept for the composite in interpolate mode.
    juce::AudioBuffer<float> rir;
    // The response must be (re)loaded.
    bool changed = false;
};
