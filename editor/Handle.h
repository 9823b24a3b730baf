#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// A round marker on the room plan: a disc, a ring, an optional orientation arrow and a
// short label. It takes no mouse clicks: the room view does its own hit testing.
class Handle : public juce::Component
{
public:
    Handle();
    ~Handle() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    void setFillColour (juce::Colour colour);
    void setHighlightColour (juce::Colour colour);
    // Changes both alphas only when `fill` differs from the current fill alpha.
    void setAlphas (float fill, float outline);
    void setSelected (bool shouldBeSelected);
    void setShowOrientation (bool shouldShow);
    void setLabel (const juce::String& text);
    // Arrow direction from three rotation angles (radians) applied in `rotationOrder`
    // ("xyz" ... "zyx", any case; anything else counts as "zyx"). Does not repaint.
    void setOrientation (float rotX, float rotY, float rotZ, juce::String rotationOrder);

    // Area the label is drawn in: the left half when the arrow is shown, else everything.
    juce::Rectangle<float> getLabelArea() const;
    // The bold default font, shrunk until `text` fits `availableWidth`, so that labels such as
    // "10" to "64" keep both digits in a small marker.
    static juce::Font fittedLabelFont (const juce::String& text, float availableWidth);

    juce::Colour fillColour { 0x00000000 };
    juce::Colour highlightColour { juce::Colours::darkgrey };
    float fillAlpha = 0.0f;
    float outlineAlpha = 0.5f;
    bool selected = false;
    bool showOrientation = false;
    juce::String label;
    float azimuth = 0.0f;      // radians, counter-clockwise from +x with y up the screen
    float planarLength = 1.0f; // cosine of the elevation

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Handle)
};
