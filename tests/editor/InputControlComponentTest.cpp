#include <gtest/gtest.h>

#include "editor/InputControlComponent.h"
#include "processor/AulixAudioProcessor.h"
#include "EditorTestSupport.h"

#include <thread>

using editortest::pumpMessages;

namespace
{
// The panel as the editor sets it up: 150 x 300, toggle i bound to inputMute<i>.
struct MutePanelFixture
{
    MutePanelFixture()
    {
        window.setSize (400, 400);
        window.addAndMakeVisible (panel);
        panel.centreWithSize (150, 300);
        for (int i = 0; i < InputControlComponent::numChannels; ++i)
            panel.muteAttachments[(size_t) i] = std::make_unique<ButtonBinding> (
                *processor.parameters.getParameter ("inputMute" + juce::String (i)), panel.channelToggles[(size_t) i]);
    }

    float mute (int i) const { return processor.inputMuteParameters[(size_t) i]->load(); }

    // Scrolls toggle i into view and finds what a click on the middle of its row would reach.
    juce::Component* componentUnderRow (int i)
    {
        auto& toggle = panel.channelToggles[(size_t) i];
        panel.channelViewport.setViewPosition (0, toggle.getY());
        const auto centre = panel.getLocalPoint (&toggle, toggle.getLocalBounds().getCentre());
        return panel.getComponentAt (centre);
    }

    AulixAudioProcessor processor;
    juce::Component window;
    InputControlComponent panel;
};
} // namespace

TEST (InputControlComponent, TextsAndTickColour)
{
    InputControlComponent panel;
    EXPECT_EQ (panel.muteLabel.getText(), "Mute");
    EXPECT_TRUE (panel.muteLabel.getFont().isBold());
    EXPECT_EQ (panel.closeButton.getButtonText(), "X");
    for (int i = 0; i < InputControlComponent::numChannels; ++i)
    {
        const auto& toggle = panel.channelToggles[(size_t) i];
        EXPECT_EQ (toggle.getButtonText(), "Ch. " + juce::String (i + 1));
        EXPECT_EQ (toggle.findColour (juce::ToggleButton::tickColourId).getARGB(), 0xffff4040u);
    }
}

// 64 rows of 4 px could be neither read nor clicked: the rows scroll at 20 px, in order,
// while the panel keeps its size, heading and close button.
TEST (InputControlComponent, RowsAreReadableAndEveryOneCanBeClicked)
{
    MutePanelFixture f;
    EXPECT_EQ (f.panel.getWidth(), 150);
    EXPECT_EQ (f.panel.getHeight(), 300);
    EXPECT_EQ (f.panel.closeButton.getBounds(), juce::Rectangle<int> (120, 10, 20, 20));
    EXPECT_EQ (f.panel.muteLabel.getBounds(), juce::Rectangle<int> (30, 10, 90, 20));
    EXPECT_EQ (f.panel.channelViewport.getBounds(), juce::Rectangle<int> (10, 30, 130, 260));

    for (int i = 0; i < InputControlComponent::numChannels; ++i)
    {
        const auto& toggle = f.panel.channelToggles[(size_t) i];
        EXPECT_GE (toggle.getHeight(), InputControlComponent::minimumRowHeight) << i;
        EXPECT_GE (toggle.getWidth(), 100) << i;
        if (i > 0)
        {
            EXPECT_EQ (toggle.getY(), f.panel.channelToggles[(size_t) i - 1].getBottom()) << i;
        }
    }

    for (int i : { 0, 1, 12, 13, 40, 62, 63 })
        EXPECT_EQ (f.componentUnderRow (i), &f.panel.channelToggles[(size_t) i]) << "Ch. " << i + 1;

    // A panel big enough for every row at 20 px has nothing to scroll.
    f.panel.setSize (150, 64 * 20 + 40);
    EXPECT_EQ (f.panel.channelList.getHeight(), f.panel.channelViewport.getHeight());
    EXPECT_EQ (f.panel.channelToggles[63].getBottom(), f.panel.channelViewport.getHeight());
}

// The "X" sits in the heading row: it covers neither the list's scroll bar nor the end of its
// first row, and the heading keeps clear of it.
TEST (InputControlComponent, CloseButtonCoversNoRowAndNoScrollBar)
{
    MutePanelFixture f;
    for (auto [w, h] : { std::pair { 150, 300 }, std::pair { 220, 500 }, std::pair { 150, 64 * 20 + 40 } })
    {
        f.panel.setSize (w, h);
        const auto close = f.panel.closeButton.getBounds();
        EXPECT_FALSE (close.intersects (f.panel.channelViewport.getBounds())) << w << " x " << h;
        EXPECT_FALSE (close.intersects (f.panel.muteLabel.getBounds())) << w << " x " << h;
        EXPECT_EQ (f.panel.muteLabel.getBounds().getCentreX(), w / 2) << w << " x " << h;

        // The top right corner of the list (the scroll bar's top, or the end of Ch. 1) and the
        // "X" each get their own clicks.
        f.panel.channelViewport.setViewPosition (0, 0);
        const auto listCorner = f.panel.channelViewport.getBounds().getTopRight() + juce::Point<int> (-2, 2);
        const auto* hit = f.panel.getComponentAt (listCorner);
        EXPECT_TRUE (hit == &f.panel.channelToggles[0] || hit == f.panel.channelViewport.getVerticalScrollBar().getParentComponent()
                     || hit == &f.panel.channelViewport.getVerticalScrollBar())
            << w << " x " << h << ": " << (hit != nullptr ? hit->getName() : juce::String ("nothing"));
        EXPECT_NE (hit, &f.panel.closeButton);
        EXPECT_EQ (f.panel.getComponentAt (close.getCentre()), &f.panel.closeButton);
    }
}

TEST (InputControlComponent, TinyPanelGetsAnEmptyArea)
{
    InputControlComponent panel;
    panel.setSize (20, 20);
    EXPECT_EQ (panel.closeButton.getBounds(), juce::Rectangle<int> (-10, 10, 20, 20));
    EXPECT_TRUE (panel.muteLabel.getBounds().isEmpty());
    EXPECT_TRUE (panel.channelViewport.getBounds().isEmpty());
}

TEST (InputControlComponent, TogglesAndMuteParametersFollowEachOther)
{
    MutePanelFixture f;

    // Panel to parameter: Ch. 1 is inputMute0, Ch. 64 is inputMute63.
    for (int i : { 0, 5, 63 })
    {
        f.panel.channelToggles[(size_t) i].setToggleState (true, juce::sendNotificationSync);
        EXPECT_EQ (f.mute (i), 1.0f) << i;
    }
    for (int i = 0; i < InputControlComponent::numChannels; ++i)
        if (i != 0 && i != 5 && i != 63)
        {
            EXPECT_EQ (f.mute (i), 0.0f) << i;
        }
    f.panel.channelToggles[5].setToggleState (false, juce::sendNotificationSync);
    EXPECT_EQ (f.mute (5), 0.0f);

    // Parameter to panel, from the message thread and from the audio thread, shown by the
    // owner's next poll.
    auto* mute9 = f.processor.parameters.getParameter ("inputMute9");
    mute9->setValueNotifyingHost (1.0f);
    f.panel.pollBindings();
    EXPECT_TRUE (f.panel.channelToggles[9].getToggleState());
    std::thread automation ([&] { f.processor.parameters.getParameter ("inputMute62")->setValueNotifyingHost (1.0f); });
    automation.join();
    f.panel.pollBindings();
    EXPECT_TRUE (f.panel.channelToggles[62].getToggleState());
    EXPECT_FALSE (f.panel.channelToggles[61].getToggleState());
}

TEST (InputControlComponent, CloseButtonHidesWithoutChangingAnyMute)
{
    MutePanelFixture f;
    f.panel.channelToggles[3].setToggleState (true, juce::sendNotificationSync);
    ASSERT_TRUE (f.panel.isVisible());

    f.panel.closeButton.triggerClick();
    pumpMessages();
    EXPECT_FALSE (f.panel.isVisible());
    for (int i = 0; i < InputControlComponent::numChannels; ++i)
    {
        EXPECT_EQ (f.mute (i), i == 3 ? 1.0f : 0.0f) << i;
        EXPECT_EQ (f.panel.channelToggles[(size_t) i].getToggleState(), i == 3) << i;
    }
}
