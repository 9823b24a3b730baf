#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/ParameterBinding.h"

// A combo box bound to a parameter: item index i stands for the parameter's normalised value
// i / (number of items - 1); a selection is one complete host gesture, and the window's poll
// shows the parameter's changes (see ParameterBinding). Make it after the items are added,
// since it selects the parameter's current choice; destroy it before the combo box.
class ComboBoxBinding : private juce::ComboBox::Listener
{
public:
    ComboBoxBinding (juce::RangedAudioParameter& parameter, juce::ComboBox& comboBox,
                     juce::UndoManager* undoManager = nullptr);
    ~ComboBoxBinding() override;

    void poll() { binding.poll(); }

private:
    void show (float value);
    void comboBoxChanged (juce::ComboBox*) override;

    juce::ComboBox& comboBox;
    juce::RangedAudioParameter& parameter;
    ParameterBinding binding;
    bool ignoreCallbacks = false;

    JUCE_DECLARE_NON_COPYABLE (ComboBoxBinding)
};
