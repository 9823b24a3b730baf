/*
 * Mirrors a parameter in a toggle button: polled values show as the toggle state, and each click
 * writes 0 or 1 back as one gesture.
 */
#include "editor/ButtonBinding.h"

ButtonBinding::ButtonBinding (juce::RangedAudioParameter& parameter, juce::Button& b, juce::UndoManager* undoManager)
    : button (b), binding (parameter, [this] (float value) { show (value); }, undoManager)
{
    binding.sendInitialUpdate();
    button.addListener (this);
}

ButtonBinding::~ButtonBinding()
{
    button.removeListener (this);
}

void ButtonBinding::show (float value)
{
    // Stops the synchronous click callback from writing a shown value back to the parameter.
    const juce::ScopedValueSetter<bool> showing (ignoreCallbacks, true);
    button.setToggleState (value >= 0.5f, juce::sendNotificationSync);
}

void ButtonBinding::buttonClicked (juce::Button*)
{
    if (! ignoreCallbacks)
        binding.setValueAsCompleteGesture (button.getToggleState() ? 1.0f : 0.0f);
}
