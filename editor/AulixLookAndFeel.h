#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The editor's dark scheme with a light-blue accent. Widgets are drawn by LookAndFeel_V4
// with the recoloured IDs; the named colours are read by the editor's own painting code.
// The window's dialogs (alert box, JUCE's folder chooser) are recoloured too.
//
// Each editor sets its own instance on its component tree (Component::setLookAndFeel) and
// clears it before the instance goes: the process-wide default is never touched, so two
// plug-in windows open at once keep their colours whichever closes first.
class AulixLookAndFeel : public juce::LookAndFeel_V4
{
public:
    AulixLookAndFeel();
    ~AulixLookAndFeel() override;

    int titleHeight;
    juce::Colour backgroundColour;
    juce::Colour accentColour;
    juce::Colour outlineColour;
    juce::Colour textColour;
    juce::Colour sourceColour;

    // LookAndFeel_V4's box, drawn with this look-and-feel: a box is a window of its own, which
    // would otherwise take the process-wide default look. The box's owner deletes it before
    // this look-and-feel goes.
    juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message,
                                          const juce::String& button1, const juce::String& button2,
                                          const juce::String& button3, juce::MessageBoxIconType iconType,
                                          int numButtons, juce::Component* associatedComponent) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AulixLookAndFeel)
};
