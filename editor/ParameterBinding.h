#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

// Binds a parameter to something the window shows, without listening to the parameter: a
// parameter's listeners run on whatever thread changes it, which for host automation is the
// audio thread, and a listener that hands the change to the message thread posts a message
// there (the queue's lock, maybe its allocation), while adding and removing a listener takes
// the parameter's listener lock that the audio thread takes on every change. Instead the
// window's poll calls `poll()`, which shows the value when it differs from the one last
// shown. Edits go to the parameter inside a host gesture, and are shown at once.
//
// Message thread only.
class ParameterBinding
{
public:
    // `show` receives the parameter's value in its own (denormalised) range, from
    // `sendInitialUpdate` and whenever a poll or an edit finds it changed since then.
    ParameterBinding (juce::RangedAudioParameter& parameter, std::function<void (float)> show,
                      juce::UndoManager* undoManager = nullptr);

    // Shows the parameter's current value.
    void sendInitialUpdate();
    // Shows the parameter's value if it changed since it was last shown.
    void poll();

    // Edits, each given in the parameter's own range; a value equal to the parameter's
    // sends the host nothing.
    void setValueAsCompleteGesture (float newDenormalisedValue);
    void beginGesture();
    void setValueAsPartOfGesture (float newDenormalisedValue);
    void endGesture();

private:
    void setNormalised (float normalised);
    void showNormalised (float normalised);

    juce::RangedAudioParameter& parameter;
    juce::UndoManager* undoManager;
    std::function<void (float)> show;
    float shownValue; // normalised, as the parameter reports it

    JUCE_DECLARE_NON_COPYABLE (ParameterBinding)
};
