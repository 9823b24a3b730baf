#include "editor/InputControlComponent.h"

InputControlComponent::InputControlComponent()
{
    addAndMakeVisible (channelViewport);
    channelViewport.setViewedComponent (&channelList, false);
    channelViewport.setScrollBarsShown (true, false);

    for (int i = 0; i < numChannels; ++i)
    {
        auto& toggle = channelToggles[(size_t) i];
        channelList.addAndMakeVisible (toggle);
        toggle.setButtonText ("Ch. " + juce::String (i + 1));
        toggle.setColour (juce::ToggleButton::tickColourId, lookAndFeel.sourceColour);
    }

    addAndMakeVisible (muteLabel);
    muteLabel.setText ("Mute", juce::dontSendNotification);
    muteLabel.setFont (juce::Font().boldened());
    muteLabel.setJustificationType (juce::Justification::centred);

    addAndMakeVisible (closeButton);
    closeButton.setButtonText ("X");
    closeButton.addListener (this);
}

InputControlComponent::~InputControlComponent()
{
    closeButton.removeListener (this);
}

void InputControlComponent::paint (juce::Graphics& g)
{
    g.fillAll (lookAndFeel.backgroundColour);
    g.setColour (lookAndFeel.accentColour);
    g.drawRect (getLocalBounds().toFloat(), 1.0f);
}

void InputControlComponent::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();
    closeButton.setBounds (w - 30, 10, 20, 20);

    // The heading row is as high as the close button, which sits at its right end, so that the
    // button covers neither the list's scroll bar nor the end of its first row; the heading
    // keeps clear of the button on both sides and stays centred.
    juce::Rectangle<int> area (10, 10, juce::jmax (w - 20, 0), juce::jmax (h - 20, 0));
    const auto heading = area.removeFromTop (juce::jmin (closeButton.getBottom() - area.getY(), area.getHeight()));
    muteLabel.setBounds (heading.reduced (closeButton.getWidth(), 0));
    channelViewport.setBounds (area);

    // One row per channel, a sixty-fourth of the list's height when that is readable.
    const auto rowHeight = juce::jmax (minimumRowHeight, juce::roundToInt ((float) area.getHeight() * 0.015625f));
    const auto listHeight = rowHeight * numChannels;
    const auto listWidth = juce::jmax (0, area.getWidth()
                                              - (listHeight > area.getHeight() ? channelViewport.getScrollBarThickness() : 0));
    channelList.setSize (listWidth, listHeight);
    for (int i = 0; i < numChannels; ++i)
        channelToggles[(size_t) i].setBounds (0, i * rowHeight, listWidth, rowHeight);
}

void InputControlComponent::buttonClicked (juce::Button* button)
{
    if (button == &closeButton)
        setVisible (false);
}

void InputControlComponent::pollBindings()
{
    for (auto& binding : muteAttachments)
        if (binding != nullptr)
            binding->poll();
}
