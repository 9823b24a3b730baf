/*
 * Draws the look-and-feel's background and a 1 px accent frame, and keeps the single label
 * covering the whole panel so that its centred text stays in the middle at any size.
 */
#include "editor/MessageWindow.h"

MessageWindow::MessageWindow()
{
    addAndMakeVisible (label);
    label.setColour (juce::Label::textColourId, juce::Colours::red);
    label.setJustificationType (juce::Justification::centred);
    label.setFont (juce::Font().boldened());
}

MessageWindow::~MessageWindow() = default;

void MessageWindow::paint (juce::Graphics& g)
{
    g.fillAll (lookAndFeel.backgroundColour);
    g.setColour (lookAndFeel.accentColour);
    g.drawRect (getLocalBounds().toFloat(), 1.0f);
}

void MessageWindow::resized()
{
    label.setBounds (getLocalBounds());
}
