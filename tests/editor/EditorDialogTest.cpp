// The window's dialogs: the "Error Loading Room" box and JUCE's own folder chooser open over
// the plug-in window, in its colours, and go when the window closes.

#include "EditorWindowHarness.h"

#include <functional>

namespace
{
using editorharness::alertWindows;
using editorharness::EditorTest;
using editorharness::runMessages;

juce::FileChooserDialogBox* chooserIn (juce::Component& window)
{
    for (auto* child : window.getChildren())
        if (auto* dialog = dynamic_cast<juce::FileChooserDialogBox*> (child))
            return dialog;
    return nullptr;
}

// The share of the box's pixels, away from its text and icon, that have `colour`.
float shareOfColour (juce::Component& c, juce::Rectangle<int> area, juce::Colour colour)
{
    const auto image = c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f).convertedToFormat (juce::Image::ARGB);
    int same = 0, all = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x, ++all)
            same += image.getPixelAt (x, y).withAlpha (1.0f) == colour ? 1 : 0;
    return all > 0 ? (float) same / (float) all : 0.0f;
}

TEST_F (EditorTest, ErrorBoxIsCentredOverTheWindowInItsColours)
{
    harness::prepare (*processor, 48000.0, 256);
    auto& e = openEditor();
    // Far from the screen's centre, where a box of its own would go.
    e.setTopLeftPosition (0, 0);

    auto empty = temp.dir.getChildFile ("empty");
    ASSERT_TRUE (empty.createDirectory());
    e.roomChosen (empty);
    runMessages (50);

    const auto alerts = alertWindows ("Error Loading Room");
    ASSERT_EQ (alerts.size(), 1);
    auto& box = *alerts[0];
    EXPECT_TRUE (box.getDescription().contains ("config.xml")) << box.getDescription();
    EXPECT_EQ (&box.getLookAndFeel(), &e.lookAndFeel);
    EXPECT_EQ (box.findColour (juce::AlertWindow::backgroundColourId), e.lookAndFeel.backgroundColour);

    const auto windowCentre = e.localPointToGlobal (e.getLocalBounds().getCentre());
    const auto boxCentre = box.getScreenBounds().getCentre();
    EXPECT_LE (std::abs (boxCentre.x - windowCentre.x), 2) << boxCentre.toString() << " / " << windowCentre.toString();
    EXPECT_LE (std::abs (boxCentre.y - windowCentre.y), 2) << boxCentre.toString() << " / " << windowCentre.toString();

    // Painted in the window's background colour (0xff2c2c2c), not JUCE's dark blue: the
    // strip under the text, left of the button.
    const auto strip = juce::Rectangle<int> (10, box.getHeight() - 30, box.getWidth() / 3, 20);
    EXPECT_GT (shareOfColour (box, strip, juce::Colour (0xff2c2c2c)), 0.9f);
    // The button is drawn by the window's look as well: no filled button background.
    for (auto* child : box.getChildren())
    {
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
        {
            EXPECT_EQ (button->findColour (juce::TextButton::buttonColourId), juce::Colours::transparentBlack);
        }
    }
}

TEST_F (EditorTest, ErrorBoxClosesWithTheWindow)
{
    harness::prepare (*processor, 48000.0, 256);
    auto& e = openEditor();
    auto empty = temp.dir.getChildFile ("empty");
    ASSERT_TRUE (empty.createDirectory());

    // A second failure replaces the first box.
    e.roomChosen (empty);
    e.roomChosen (empty);
    runMessages (50);
    EXPECT_EQ (alertWindows ("Error Loading Room").size(), 1);

    closeEditor();
    runMessages (50);
    EXPECT_EQ (alertWindows ("Error Loading Room").size(), 0);
}

TEST_F (EditorTest, FolderChooserOpensInsideTheWindowInItsColours)
{
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "a native chooser (zenity or kdialog) is installed: JUCE's own one is not used";

    auto& e = openEditor();
    e.setSize (800, 600);
    e.buttonClicked (&e.loadConfigButton);
    runMessages (50);

    auto* dialog = chooserIn (e);
    ASSERT_NE (dialog, nullptr) << "the chooser is not a part of the window";
    EXPECT_TRUE (dialog->isVisible());
    EXPECT_FALSE (dialog->isOnDesktop());
    EXPECT_TRUE (e.getLocalBounds().contains (dialog->getBounds())) << dialog->getBounds().toString();
    EXPECT_EQ (&dialog->getLookAndFeel(), &e.lookAndFeel);
    EXPECT_EQ (dialog->getBackgroundColour(), e.lookAndFeel.backgroundColour);
    // Its path box too, whose colour JUCE copies from the look when it is made.
    std::function<juce::ComboBox* (juce::Component&)> findPathBox = [&] (juce::Component& c) -> juce::ComboBox*
    {
        for (auto* child : c.getChildren())
        {
            if (auto* combo = dynamic_cast<juce::ComboBox*> (child))
                return combo;
            if (auto* found = findPathBox (*child))
                return found;
        }
        return nullptr;
    };
    auto* pathBox = findPathBox (*dialog);
    ASSERT_NE (pathBox, nullptr);
    EXPECT_EQ (pathBox->findColour (juce::ComboBox::backgroundColourId), juce::Colours::black);

    // Clicking again replaces it; closing the window closes it.
    e.buttonClicked (&e.loadConfigButton);
    runMessages (20);
    int choosers = 0;
    for (auto* child : e.getChildren())
        choosers += dynamic_cast<juce::FileChooserDialogBox*> (child) != nullptr ? 1 : 0;
    EXPECT_EQ (choosers, 1);
    closeEditor();
    runMessages (20);
}
} // namespace
