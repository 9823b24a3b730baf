/*
 * Checks AulixLookAndFeel's named colour fields, the colour IDs it sets for widgets and dialogs,
 * and that IDs it leaves alone match a plain LookAndFeel_V4. Tables of ColourCase entries go
 * through one helper, expectColours, which compares each ID's resolved ARGB value. The last test
 * puts two instances on separate component trees, one holding the editor panels, closes one tree,
 * and checks that the other keeps its colours and that the process-wide default is never replaced.
 */
#include <gtest/gtest.h>

#include "editor/AulixLookAndFeel.h"
#include "editor/InputControlComponent.h"
#include "editor/MessageWindow.h"
#include "editor/RoomComponent.h"

#include <memory>

namespace
{
// One expectation: a JUCE colour ID and the exact ARGB value the look-and-feel must resolve it to.
struct ColourCase
{
    int id;
    juce::uint32 argb;
};

// Expected scheme for widget IDs; entries with alpha 00, such as the text box and combo box
// backgrounds, are fully transparent, so those parts draw nothing over the window background.
const ColourCase colourTable[] = {
    { juce::Slider::thumbColourId, 0xff87cefa },
    { juce::Slider::trackColourId, 0xff70abd0 },
    { juce::Slider::backgroundColourId, 0xff000000 },
    { juce::Slider::rotarySliderFillColourId, 0xff8ed6f3 },
    { juce::Slider::rotarySliderOutlineColourId, 0xff000000 },
    { juce::Slider::textBoxBackgroundColourId, 0x00000000 },
    { juce::Slider::textBoxHighlightColourId, 0x00000000 },
    { juce::Slider::textBoxOutlineColourId, 0x00000000 },
    { juce::ComboBox::outlineColourId, 0xff808080 },
    { juce::ComboBox::backgroundColourId, 0x00000000 },
    { juce::ComboBox::buttonColourId, 0xff000000 },
    { juce::PopupMenu::backgroundColourId, 0xcc000000 },
    { juce::PopupMenu::highlightedBackgroundColourId, 0xcc87cefa },
    { juce::TextButton::buttonOnColourId, 0xff6a6a6a },
    { juce::TextButton::buttonColourId, 0x00000000 },
    { juce::TextEditor::backgroundColourId, 0xff000000 },
    { juce::TextEditor::focusedOutlineColourId, 0xffa9dcfb },
    { juce::TextEditor::outlineColourId, 0xff87cefa },
    { juce::ToggleButton::tickColourId, 0xff87cefa },
    { juce::ToggleButton::tickDisabledColourId, 0xff808080 },
    { juce::ComboBox::textColourId, 0xffdfdfdf },
    { juce::PopupMenu::textColourId, 0xffdfdfdf },
    { juce::TextButton::textColourOffId, 0xffdfdfdf },
    { juce::ToggleButton::textColourId, 0xffdfdfdf },
    { juce::Label::textColourId, 0xffdfdfdf },
};

// Taking the array by reference with n deduced lets tables of any length pass without decaying to
// a pointer, so both colourTable and the local dialogColours use it.
template <size_t n>
void expectColours (const juce::LookAndFeel& lf, const ColourCase (&cases)[n])
{
    for (const auto& c : cases)
        EXPECT_EQ (lf.findColour (c.id).getARGB(), c.argb) << std::hex << "colour ID 0x" << c.id;
}
} // namespace

TEST (AulixLookAndFeel, NamedFieldsAndColourTable)
{
    AulixLookAndFeel lf;
    EXPECT_EQ (lf.titleHeight, 30);
    EXPECT_EQ (lf.backgroundColour.getARGB(), 0xff2c2c2cu);
    EXPECT_EQ (lf.accentColour.getARGB(), 0xff87cefau);
    EXPECT_EQ (lf.outlineColour.getARGB(), 0xff808080u);
    EXPECT_EQ (lf.textColour.getARGB(), 0xffdfdfdfu);
    EXPECT_EQ (lf.sourceColour.getARGB(), 0xffff4040u);
    expectColours (lf, colourTable);
}

// The reference is a fresh LookAndFeel_V4 rather than fixed numbers, so these IDs must equal
// whatever the base class gives.
TEST (AulixLookAndFeel, ColoursOutsideTheTableKeepTheV4Scheme)
{
    AulixLookAndFeel lf;
    juce::LookAndFeel_V4 plain;
    for (int id : { (int) juce::ComboBox::arrowColourId, (int) juce::Slider::textBoxTextColourId,
                    (int) juce::TextButton::textColourOnId, (int) juce::ScrollBar::thumbColourId })
        EXPECT_EQ (lf.findColour (id), plain.findColour (id)) << std::hex << "colour ID 0x" << id;
}

// The window's dialogs take the window's background, text and accent instead of the base
// scheme's dark blue.
TEST (AulixLookAndFeel, DialogsUseTheWindowsColours)
{
    AulixLookAndFeel lf;
    const ColourCase dialogColours[] = {
        { juce::AlertWindow::backgroundColourId, 0xff2c2c2c },
        { juce::AlertWindow::textColourId, 0xffdfdfdf },
        { juce::AlertWindow::outlineColourId, 0xff87cefa },
        { juce::ResizableWindow::backgroundColourId, 0xff2c2c2c },
        { juce::FileChooserDialogBox::titleTextColourId, 0xffdfdfdf },
        { juce::ListBox::backgroundColourId, 0xff000000 },
        { juce::DirectoryContentsDisplayComponent::textColourId, 0xffdfdfdf },
        { juce::DirectoryContentsDisplayComponent::highlightColourId, 0xcc87cefa },
        { juce::FileBrowserComponent::currentPathBoxBackgroundColourId, 0xff000000 },
        { juce::FileBrowserComponent::filenameBoxTextColourId, 0xffdfdfdf },
    };
    expectColours (lf, dialogColours);
}

// Each editor sets its own instance on its own tree; closing one window must leave the other's
// widgets coloured, and nothing changes the process-wide default.
TEST (AulixLookAndFeel, TwoInstancesStayIndependent)
{
    // The default's address is taken before any instance exists and compared again once one window
    // is gone.
    auto* defaultBefore = &juce::LookAndFeel::getDefaultLookAndFeel();

    auto first = std::make_unique<AulixLookAndFeel>();
    AulixLookAndFeel second;
    // Each instance keeps its own colour table, so green set on first must not appear in second.
    first->setColour (juce::Label::textColourId, juce::Colours::green);
    EXPECT_EQ (second.findColour (juce::Label::textColourId).getARGB(), 0xffdfdfdfu);

    auto windowA = std::make_unique<juce::Component>();
    juce::Component windowB;
    juce::Label labelA, labelB;
    windowA->addAndMakeVisible (labelA);
    windowB.addAndMakeVisible (labelB);
    // Children that set no look-and-feel of their own resolve colours through their parent's, so
    // labelA takes first and labelB takes second.
    windowA->setLookAndFeel (first.get());
    windowB.setLookAndFeel (&second);

    // The panels' own instances are for reading colours only.
    RoomComponent room;
    InputControlComponent inputs;
    MessageWindow message;
    windowB.addAndMakeVisible (room);
    windowB.addAndMakeVisible (inputs);
    windowB.addAndMakeVisible (message);

    EXPECT_EQ (labelA.findColour (juce::Label::textColourId), juce::Colours::green);
    EXPECT_EQ (labelB.findColour (juce::Label::textColourId).getARGB(), 0xffdfdfdfu);
    EXPECT_EQ (&inputs.channelToggles[0].getLookAndFeel(), &second);
    EXPECT_EQ (&room.getLookAndFeel(), &second);
    EXPECT_EQ (&message.label.getLookAndFeel(), &second);

    // Window A closes as the editor will: clear its tree's look-and-feel, then destroy it.
    windowA->setLookAndFeel (nullptr);
    windowA.reset();
    // The instance is destroyed only after windowA no longer refers to it.
    first.reset();

    EXPECT_EQ (&labelB.getLookAndFeel(), &second);
    EXPECT_EQ (labelB.findColour (juce::Label::textColourId).getARGB(), 0xffdfdfdfu);
    // The toggle's tick stays 0xffff4040, the sourceColour value, rather than the table's
    // 0xff87cefa, because a colour set on the component wins over second's.
    EXPECT_EQ (inputs.channelToggles[5].findColour (juce::ToggleButton::tickColourId).getARGB(), 0xffff4040u);
    EXPECT_EQ (&juce::LookAndFeel::getDefaultLookAndFeel(), defaultBefore);

    // windowB drops its children and its look-and-feel before the locals leave scope, so no
    // component still refers to second.
    windowB.removeAllChildren();
    windowB.setLookAndFeel (nullptr);
}
