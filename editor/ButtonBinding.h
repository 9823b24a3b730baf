#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/ParameterBinding.h"

// A toggle button bound to a parameter: on from 0.5 up; a click is one complete host
// gesture, and the window's poll shows the parameter's changes (see ParameterBinding).
// Destroy it before the button.
class ButtonBinding : private juce::Button::Listener
{
public:
    ButtonBinding (juce::RangedAudioParameter& parameter, juce::Button& button, juce::UndoManager* undoManager = nullptr);
    ~ButtonBinding() override;

    void poll() { binding.poll(); }

private:
    void show (float value);
    void buttonClicked (juce::Button*) override;

    juce::Button& button;
    ParameterBinding binding;
    bool ignoreCallbacks = false;

    JUCE_DECLARE_NON_COPYABLE (ButtonBinding)
};
