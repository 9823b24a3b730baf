#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/AulixLookAndFeel.h"

// A framed panel with one red, bold, centred text: the editor's warning and wait messages.
class MessageWindow : public juce::Component
{
public:
    MessageWindow();
    ~MessageWindow() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    juce::Label label;
    AulixLookAndFeel lookAndFeel; // colours only; never set on a component

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MessageWindow)
};
