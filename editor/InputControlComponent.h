#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

#include "editor/AulixLookAndFeel.h"
#include "editor/ButtonBinding.h"

// The floating input-mute panel: 64 toggles "Ch. 1" to "Ch. 64" under a "Mute" heading,
// with a close button "X". Toggle i is bound by its owner to the parameter inputMute<i>.
// The toggles sit in a scrolling list, at least 20 px per row, so that every one of them
// can be read and clicked in the panel's small size.
class InputControlComponent : public juce::Component,
                              private juce::Button::Listener
{
public:
    static constexpr int numChannels = 64;
    static constexpr int minimumRowHeight = 20;

    InputControlComponent();
    ~InputControlComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    // Shows the mute parameters' changes in the toggles (the owner's poll calls it).
    void pollBindings();

    AulixLookAndFeel lookAndFeel; // colours only; never set on a component
    juce::TextButton closeButton;
    juce::Viewport channelViewport;
    juce::Component channelList; // the toggles, scrolled by channelViewport
    std::array<juce::ToggleButton, numChannels> channelToggles;
    // Declared after the toggles, so that each goes before the toggle it binds.
    std::array<std::unique_ptr<ButtonBinding>, numChannels> muteAttachments;
    juce::Label muteLabel;

private:
    void buttonClicked (juce::Button* button) override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InputControlComponent)
};
