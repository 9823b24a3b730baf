/*
 * Mirrors a parameter in a combo box by spreading the normalised range evenly over the item
 * indices; polls select the matching item, and a user's selection writes back as one gesture.
 */
#include "editor/ComboBoxBinding.h"

ComboBoxBinding::ComboBoxBinding (juce::RangedAudioParameter& p, juce::ComboBox& c, juce::UndoManager* undoManager)
    : comboBox (c), parameter (p), binding (p, [this] (float value) { show (value); }, undoManager)
{
    binding.sendInitialUpdate();
    comboBox.addListener (this);
}

ComboBoxBinding::~ComboBoxBinding()
{
    comboBox.removeListener (this);
}

void ComboBoxBinding::show (float value)
{
    const auto normalised = parameter.convertTo0to1 (value);
    // With 5 items, normalised 0.5 gives index roundToInt (0.5 * 4) = 2.
    const auto index = juce::roundToInt (normalised * (float) (comboBox.getNumItems() - 1));
    // An unchanged item is left alone, so nothing is reselected.
    if (index == comboBox.getSelectedItemIndex())
        return;

    const juce::ScopedValueSetter<bool> showing (ignoreCallbacks, true);
    comboBox.setSelectedItemIndex (index, juce::sendNotificationSync);
}

void ComboBoxBinding::comboBoxChanged (juce::ComboBox*)
{
    if (ignoreCallbacks)
        return;

    const auto numItems = comboBox.getNumItems();
    const auto selected = (float) comboBox.getSelectedItemIndex();
    // A single item maps to 0, which avoids dividing by zero.
    const auto normalised = numItems > 1 ? selected / (float) (numItems - 1) : 0.0f;
    binding.setValueAsCompleteGesture (parameter.convertFrom0to1 (normalised));
}
