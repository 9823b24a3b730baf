#include "editor/ParameterBinding.h"

ParameterBinding::ParameterBinding (juce::RangedAudioParameter& p, std::function<void (float)> showValue,
                                    juce::UndoManager* um)
    : parameter (p), undoManager (um), show (std::move (showValue)), shownValue (p.getValue())
{
}

void ParameterBinding::sendInitialUpdate()
{
    showNormalised (parameter.getValue());
}

void ParameterBinding::poll()
{
    // getValue() reads the parameter's atomic: the audio thread may write it meanwhile, and a
    // value missed now is seen at the next poll.
    const float value = parameter.getValue();
    if (value != shownValue)
        showNormalised (value);
}

void ParameterBinding::setValueAsCompleteGesture (float newDenormalisedValue)
{
    const float normalised = parameter.convertTo0to1 (newDenormalisedValue);
    if (parameter.getValue() == normalised)
        return;

    beginGesture();
    setNormalised (normalised);
    endGesture();
}

void ParameterBinding::beginGesture()
{
    if (undoManager != nullptr)
        undoManager->beginNewTransaction();
    parameter.beginChangeGesture();
}

void ParameterBinding::setValueAsPartOfGesture (float newDenormalisedValue)
{
    const float normalised = parameter.convertTo0to1 (newDenormalisedValue);
    if (parameter.getValue() != normalised)
        setNormalised (normalised);
}

void ParameterBinding::endGesture()
{
    parameter.endChangeGesture();
}

void ParameterBinding::setNormalised (float normalised)
{
    parameter.setValueNotifyingHost (normalised);
    // Shown at once, as a value the control sent and snapped by the parameter's range.
    showNormalised (normalised);
    shownValue = parameter.getValue();
}

void ParameterBinding::showNormalised (float normalised)
{
    shownValue = normalised;
    if (show != nullptr)
        show (parameter.convertFrom0to1 (normalised));
}
