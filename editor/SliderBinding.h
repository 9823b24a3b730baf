#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/ParameterBinding.h"

// A slider bound to a parameter: the slider takes the parameter's range, text conversions
// and default, a drag is one host gesture, and the window's poll shows the parameter's
// changes (see ParameterBinding). Destroy it before the slider.
class SliderBinding : private juce::Slider::Listener
{
public:
    SliderBinding (juce::RangedAudioParameter& parameter, juce::Slider& slider, juce::UndoManager* undoManager = nullptr);
    ~SliderBinding() override;

    void poll() { binding.poll(); }

private:
    void show (float value);
    void sliderValueChanged (juce::Slider*) override;
    void sliderDragStarted (juce::Slider*) override { binding.beginGesture(); }
    void sliderDragEnded (juce::Slider*) override { binding.endGesture(); }

    juce::Slider& slider;
    ParameterBinding binding;
    bool ignoreCallbacks = false;

    JUCE_DECLARE_NON_COPYABLE (SliderBinding)
};
