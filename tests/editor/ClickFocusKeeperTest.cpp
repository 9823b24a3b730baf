// A click's keyboard focus in a view whose host takes the X input focus at every click
// (Ardour 7.3's plug-in window): JUCE's peer hands the focus back to the component focused
// before the click when the X focus returns, and ClickFocusKeeper keeps the clicked one.
// The host's part is played on the peer as the X events drive it: the focus lost before the
// click is handled (FocusOut), the focus gained after it (the FocusIn of the view's own
// XSetInputFocus).

#include <gtest/gtest.h>

#include "editor/ClickFocusKeeper.h"
#include "plugin/ProcessorHarness.h"

#include <chrono>
#include <memory>
#include <thread>

namespace
{
void runMessages (int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);
    while (std::chrono::steady_clock::now() < end)
    {
        harness::pumpMessages();
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}

struct View : juce::Component
{
    View()
    {
        addAndMakeVisible (field);
        addAndMakeVisible (button);
        field.setBounds (10, 10, 200, 24);
        button.setBounds (10, 50, 100, 24);
        setSize (240, 100);
    }

    juce::TextEditor field;
    juce::TextButton button { "button" };
};

class ClickFocusKeeperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        view.addToDesktop (juce::ComponentPeer::windowIsTemporary);
        view.setVisible (true);
        view.toFront (true);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (5);
        while (! (peer() != nullptr && peer()->isFocused()) && std::chrono::steady_clock::now() < end)
        {
            runMessages (10);
            view.toFront (true);
        }
        ASSERT_TRUE (peer() != nullptr && peer()->isFocused()) << "the view never got the X focus";
        ASSERT_TRUE (view.button.getWantsKeyboardFocus());
    }

    void TearDown() override { view.removeFromDesktop(); }

    juce::ComponentPeer* peer() { return view.getPeer(); }

    void click (juce::Component& target)
    {
        const auto at = target.getBounds().getCentre().toFloat();
        const auto time = juce::Time::currentTimeMillis();
        peer()->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, at, juce::ModifierKeys::leftButtonModifier,
                                  juce::MouseInputSource::defaultPressure, 0.0f, time);
        peer()->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, at, juce::ModifierKeys(),
                                  juce::MouseInputSource::defaultPressure, 0.0f, time + 50);
        runMessages (300); // no double-click with the next one
    }

    // A click on `target` while the button has the focus, as the host's window takes the X
    // focus at the click and the view takes it back.
    void clickWithHostTakingFocus (juce::Component& target)
    {
        view.button.grabKeyboardFocus();
        runMessages (20);
        ASSERT_TRUE (view.button.hasKeyboardFocus (false));
        peer()->handleFocusLoss();
        click (target);
        peer()->handleFocusGain();
        runMessages (50);
    }

    void type (const juce::String& text)
    {
        for (auto c : text)
            peer()->handleKeyPress (juce::KeyPress ((int) c, {}, c));
        runMessages (20);
    }

    View view;
};

// Without the keeper: what JUCE does, and why text typed into Ardour's plug-in window got lost.
TEST_F (ClickFocusKeeperTest, JuceAloneGivesTheFocusBackToTheOlderComponent)
{
    clickWithHostTakingFocus (view.field);
    EXPECT_TRUE (view.button.hasKeyboardFocus (false));
    type ("abc");
    EXPECT_EQ (view.field.getText(), "");
}

TEST_F (ClickFocusKeeperTest, TheClickedTextBoxKeepsTheFocusAndGetsTheKeys)
{
    ClickFocusKeeper keeper (view);
    clickWithHostTakingFocus (view.field);
    EXPECT_TRUE (view.field.hasKeyboardFocus (false));
    type ("/tmp/room");
    EXPECT_EQ (view.field.getText(), "/tmp/room");
    EXPECT_EQ (keeper.getKeptComponent(), nullptr); // a key ends the keeping
}

TEST_F (ClickFocusKeeperTest, FocusMovedAfterAKeyOrLeavingTheViewIsNotUndone)
{
    ClickFocusKeeper keeper (view);
    clickWithHostTakingFocus (view.field);
    ASSERT_TRUE (view.field.hasKeyboardFocus (false));
    type ("x");

    // Moved by the user (Tab) or the program once the field had its key: it stays.
    view.button.grabKeyboardFocus();
    runMessages (50);
    EXPECT_TRUE (view.button.hasKeyboardFocus (false));

    // The view loses the focus to another window after a click: the keeper takes nothing back.
    click (view.field);
    ASSERT_TRUE (view.field.hasKeyboardFocus (false));
    ASSERT_EQ (keeper.getKeptComponent(), &view.field);
    peer()->handleFocusLoss();
    runMessages (50);
    EXPECT_EQ (juce::Component::getCurrentlyFocusedComponent(), nullptr);
}
} // namespace
