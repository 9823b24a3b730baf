/*
 * Ties a slider to a parameter through ParameterBinding. The slider takes the parameter's text
 * conversions, default value and normalisable range. Parameter changes reach the slider through
 * show, and the slider's changes go back as gesture values. ignoreCallbacks stops a value shown
 * from the parameter being sent back to it.
 */
#include "editor/SliderBinding.h"

SliderBinding::SliderBinding (juce::RangedAudioParameter& parameter, juce::Slider& s, juce::UndoManager* undoManager)
    : slider (s), binding (parameter, [this] (float value) { show (value); }, undoManager)
{
    // Text goes through the parameter's own conversions in normalised form, so typed and displayed
    // values match the host's text.
    auto* p = &parameter;
    slider.valueFromTextFunction = [p] (const juce::String& text)
    { return (double) p->convertFrom0to1 (p->getValueForText (text)); };
    slider.textFromValueFunction = [p] (double value) { return p->getText (p->convertTo0to1 ((float) value), 0); };
    // A double click returns the slider to the parameter's default, converted out of 0..1.
    slider.setDoubleClickReturnValue (true, parameter.convertFrom0to1 (parameter.getDefaultValue()));

    // The slider maps through the parameter's own range (skew, interval, custom mappings),
    // moved to whatever start and end the slider is given.
    auto range = parameter.getNormalisableRange();
    auto convertFrom0To1 = [range] (double start, double end, double normalised) mutable
    {
        range.start = (float) start;
        range.end = (float) end;
        return (double) range.convertFrom0to1 ((float) normalised);
    };
    auto convertTo0To1 = [range] (double start, double end, double mapped) mutable
    {
        range.start = (float) start;
        range.end = (float) end;
        return (double) range.convertTo0to1 ((float) mapped);
    };
    auto snapToLegalValue = [range] (double start, double end, double mapped) mutable
    {
        range.start = (float) start;
        range.end = (float) end;
        return (double) range.snapToLegalValue ((float) mapped);
    };
    // Copying interval, skew and symmetricSkew gives the slider the same snapping and curve as the
    // parameter.
    juce::NormalisableRange<double> sliderRange { (double) range.start, (double) range.end, std::move (convertFrom0To1),
                                                  std::move (convertTo0To1), std::move (snapToLegalValue) };
    sliderRange.interval = range.interval;
    sliderRange.skew = range.skew;
    sliderRange.symmetricSkew = range.symmetricSkew;
    slider.setNormalisableRange (sliderRange);

    // The initial value is shown before addListener, so it is never reported back as a change.
    binding.sendInitialUpdate();
    slider.valueChanged();
    slider.addListener (this);
}

SliderBinding::~SliderBinding()
{
    slider.removeListener (this);
}

void SliderBinding::show (float value)
{
    // Any sliderValueChanged that this synchronous setValue raises sees the flag set, and does not
    // send the value back.
    const juce::ScopedValueSetter<bool> showing (ignoreCallbacks, true);
    slider.setValue (value, juce::sendNotificationSync);
}

void SliderBinding::sliderValueChanged (juce::Slider*)
{
    if (! ignoreCallbacks)
        binding.setValueAsPartOfGesture ((float) slider.getValue());
}
