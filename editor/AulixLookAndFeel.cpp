/*
 * Builds the editor's colour scheme and makes its alert boxes use it. The constructor first fills
 * the named colour members, then maps them onto LookAndFeel_V4 colour IDs for sliders, combo
 * boxes, menus, buttons, labels and the dialog widgets. createAlertWindow lets the base class
 * build the box, then attaches this instance to it so the box's own window does not fall back to
 * another look-and-feel.
 */
#include "editor/AulixLookAndFeel.h"

// The initialiser list follows the members' declaration order, so each named colour is set before
// the body reads it.
AulixLookAndFeel::AulixLookAndFeel()
    : titleHeight (30),
      backgroundColour (juce::Colours::darkgrey.darker (0.9f)),
      accentColour (juce::Colours::lightskyblue),
      outlineColour (juce::Colours::grey),
      textColour (juce::Colours::lightgrey.brighter (0.4f)),
      sourceColour (0xffff4040)
{
    setColour (juce::Slider::thumbColourId, accentColour);
    setColour (juce::Slider::trackColourId, accentColour.darker (0.2f));
    // Black track under the accent-coloured thumb and fill.
    setColour (juce::Slider::backgroundColourId, juce::Colours::black);
    setColour (juce::Slider::rotarySliderFillColourId, juce::Colour (0xff8ed6f3));
    setColour (juce::Slider::rotarySliderOutlineColourId, juce::Colours::black);
    // Slider value boxes draw no fill, highlight or outline, so the number sits directly on
    // whatever lies behind the slider.
    setColour (juce::Slider::textBoxBackgroundColourId, juce::Colours::transparentBlack);
    setColour (juce::Slider::textBoxHighlightColourId, juce::Colours::transparentBlack);
    setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    setColour (juce::ComboBox::outlineColourId, outlineColour);
    setColour (juce::ComboBox::backgroundColourId, juce::Colours::transparentBlack);
    setColour (juce::ComboBox::buttonColourId, juce::Colours::black);
    // Menus and their highlighted row are drawn at alpha 0xcc out of 0xff, so what lies under the
    // popup shows through faintly.
    setColour (juce::PopupMenu::backgroundColourId, juce::Colours::black.withAlpha ((juce::uint8) 0xcc));
    setColour (juce::PopupMenu::highlightedBackgroundColourId, accentColour.withAlpha ((juce::uint8) 0xcc));
    setColour (juce::TextButton::buttonOnColourId, juce::Colours::grey.darker (0.2f));
    // An off TextButton has no fill of its own; only an on button gets the dark grey from the line
    // above.
    setColour (juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    setColour (juce::TextEditor::backgroundColourId, juce::Colours::black);
    setColour (juce::TextEditor::focusedOutlineColourId, accentColour.brighter (0.4f));
    setColour (juce::TextEditor::outlineColourId, accentColour);
    setColour (juce::ToggleButton::tickColourId, accentColour);
    setColour (juce::ToggleButton::tickDisabledColourId, outlineColour);
    setColour (juce::ComboBox::textColourId, textColour);
    setColour (juce::PopupMenu::textColourId, textColour);
    setColour (juce::TextButton::textColourOffId, textColour);
    setColour (juce::ToggleButton::textColourId, textColour);
    setColour (juce::Label::textColourId, textColour);

    // The window's dialogs, the "Error Loading Room" box and JUCE's own folder chooser, in the
    // window's colours rather than the base scheme's dark blue.
    setColour (juce::AlertWindow::backgroundColourId, backgroundColour);
    setColour (juce::AlertWindow::textColourId, textColour);
    setColour (juce::AlertWindow::outlineColourId, accentColour);
    setColour (juce::ResizableWindow::backgroundColourId, backgroundColour);
    setColour (juce::FileChooserDialogBox::titleTextColourId, textColour);
    setColour (juce::ListBox::backgroundColourId, juce::Colours::black);
    setColour (juce::ListBox::outlineColourId, outlineColour);
    setColour (juce::DirectoryContentsDisplayComponent::textColourId, textColour);
    setColour (juce::DirectoryContentsDisplayComponent::highlightColourId, accentColour.withAlpha ((juce::uint8) 0xcc));
    // A highlighted file row gets black text on the translucent accent, not the light text colour,
    // which would fade into it.
    setColour (juce::DirectoryContentsDisplayComponent::highlightedTextColourId, juce::Colours::black);
    setColour (juce::FileBrowserComponent::currentPathBoxBackgroundColourId, juce::Colours::black);
    setColour (juce::FileBrowserComponent::currentPathBoxTextColourId, textColour);
    setColour (juce::FileBrowserComponent::currentPathBoxArrowColourId, textColour);
    setColour (juce::FileBrowserComponent::filenameBoxBackgroundColourId, juce::Colours::black);
    setColour (juce::FileBrowserComponent::filenameBoxTextColourId, textColour);
}

AulixLookAndFeel::~AulixLookAndFeel() = default;

juce::AlertWindow* AulixLookAndFeel::createAlertWindow (const juce::String& title, const juce::String& message,
                                                        const juce::String& button1, const juce::String& button2,
                                                        const juce::String& button3, juce::MessageBoxIconType iconType,
                                                        int numButtons, juce::Component* associatedComponent)
{
    // The base class builds and lays out the box under its own colours and padding.
    auto* box = LookAndFeel_V4::createAlertWindow (title, message, button1, button2, button3, iconType, numButtons,
                                                   associatedComponent);
    // Setting the look lays the box out again: it gets back the padding LookAndFeel_V4 adds.
    const auto createdBounds = box->getBounds();
    box->setLookAndFeel (this);
    box->setBounds (createdBounds);
    // Only TextButton children are moved, each by 25 px right and 40 px down from where the
    // relayout put it; the message text and icon keep their positions.
    for (auto* child : box->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
            button->setBounds (button->getBounds() + juce::Point<int> (25, 40));
    // The caller gets a raw pointer and owns the box from here on.
    return box;
}
