// The window: size, bindings of the control column, "Show/Hide", look-and-feel, restores.

#include "EditorWindowHarness.h"

#include <atomic>
#include <thread>

namespace
{
using editorharness::EditorTest;
using editorharness::runMessages;

TEST_F (EditorTest, OpensAtTheStoredSizeWithinTheLimits)
{
    struct Case
    {
        juce::var width, height;
        int expectedWidth, expectedHeight;
    };
    const Case cases[] = {
        { {}, {}, 600, 535 },          // nothing stored
        { 800, 700, 800, 700 },        // a stored size comes back
        { 500, 400, 600, 535 },        // below the minimum
        { 20000, 12000, 10000, 10000 } // beyond the maximum
    };

    for (const auto& c : cases)
    {
        auto& state = processor->parameters.state;
        state.setProperty ("editorWidth", c.width, nullptr);
        state.setProperty ("editorHeight", c.height, nullptr);
        auto& e = openEditor();
        EXPECT_EQ (e.getWidth(), c.expectedWidth);
        EXPECT_EQ (e.getHeight(), c.expectedHeight);
        // The size is stored at once, so a save holds it.
        EXPECT_EQ ((int) state.getProperty ("editorWidth"), c.expectedWidth);
        EXPECT_EQ ((int) state.getProperty ("editorHeight"), c.expectedHeight);
        closeEditor();
    }
}

// Every part of the window at 1000 x 600 without a plan, worked out by hand: the column
// (695, 5, 300, 560) with rows at y = 5, 40, ... 425, then the two 15 px rows at 460 and 480;
// the room view (5, 5, 685, 540) with the legend row at y = 550.
TEST_F (EditorTest, ControlsSitWhereTheLayoutPutsThem)
{
    auto& e = openEditor();
    e.setSize (1000, 600);

    using R = juce::Rectangle<int>;
    const std::pair<juce::Component*, R> parts[] = {
        { &e.roomComponent, R (5, 5, 685, 540) },
        { &e.showHideButton, R (610, 550, 80, 20) },
        { &e.sourceLegendHandle, R (6, 551, 18, 18) },
        { &e.sourceLegendLabel, R (25, 550, 40, 20) },
        { &e.receiverLegendHandle, R (66, 551, 18, 18) },
        { &e.receiverLegendLabel, R (85, 550, 40, 20) },
        { &e.roomPathLabel, R (125, 550, 485, 20) },
        { &e.loadConfigButton, R (700, 5, 140, 30) },
        { &e.impulseButton, R (850, 5, 140, 30) },
        { &e.scenarioLabel, R (695, 40, 110, 30) },
        { &e.scenarioComboBox, R (805, 40, 190, 30) },
        { &e.normaliseToggle, R (695, 75, 150, 30) },
        { &e.normaliseGainLabel, R (845, 75, 150, 30) },
        { &e.interpolationLabel, R (695, 110, 110, 30) },
        { &e.interpolationComboBox, R (805, 110, 190, 30) },
        { &e.nodeSelectionLabel, R (695, 145, 110, 30) },
        { &e.nodeSelectionComboBox, R (805, 145, 190, 30) },
        { &e.knnRadiusLabel, R (695, 180, 110, 30) },
        { &e.knnRadiusSlider, R (805, 180, 190, 30) },
        { &e.knnNumberLabel, R (695, 215, 110, 30) },
        { &e.knnNumberSlider, R (805, 215, 190, 30) },
        { &e.gainExponentLabel, R (695, 250, 110, 30) },
        { &e.gainExponentSlider, R (805, 250, 190, 30) },
        { &e.crossfadeLabel, R (695, 285, 110, 30) },
        { &e.crossfadeSlider, R (805, 285, 190, 30) },
        { &e.numInputsLabel, R (695, 320, 110, 30) },
        { &e.numInputsComboBox, R (805, 320, 160, 30) },
        { &e.muteButton, R (965, 320, 30, 30) },
        { &e.outputChannelLabel, R (695, 355, 110, 30) },
        { &e.outputChannelComboBox, R (805, 355, 190, 30) },
        { &e.gainLabel, R (695, 390, 110, 30) },
        { &e.gainSlider, R (805, 390, 190, 30) },
        { &e.threadingLabel, R (695, 425, 110, 30) },
        { &e.threadingComboBox, R (805, 425, 190, 30) },
        { &e.rirUpdateTimeLabel, R (695, 460, 300, 15) },
        { &e.lockedElementLabel, R (695, 480, 300, 15) },
        { &e.inputControlComponent, R (425, 150, 150, 300) },
        { &e.messageWindow, R (150, 225, 700, 150) },
    };
    for (const auto& [component, bounds] : parts)
        EXPECT_EQ (component->getBounds(), bounds) << component->getName() << " / " << component->getComponentID()
                                                    << " at " << component->getBounds().toString();
    EXPECT_EQ ((int) processor->parameters.state.getProperty ("editorWidth"), 1000);
    EXPECT_EQ ((int) processor->parameters.state.getProperty ("editorHeight"), 600);
}

TEST_F (EditorTest, TextsOfTheControls)
{
    auto& e = openEditor();
    EXPECT_EQ (e.loadConfigButton.getButtonText(), "Load config");
    EXPECT_EQ (e.impulseButton.getButtonText(), "Impulse");
    EXPECT_EQ (e.showHideButton.getButtonText(), "Show/Hide");
    EXPECT_EQ (e.muteButton.getButtonText(), "M");
    EXPECT_EQ (e.normaliseToggle.getButtonText(), "Normalise RIR Peak");
    EXPECT_EQ (e.roomPathLabel.getText(), "No room loaded");
    EXPECT_EQ (e.gainLabel.getText(), "Gain");
    EXPECT_EQ (e.crossfadeLabel.getText(), "Crossfade Time");
    EXPECT_NE (e.numOutputsAttachment, nullptr);
    EXPECT_EQ (e.interpolationComboBox.getItemText (1), "Interpolate IRs");
    EXPECT_EQ (e.threadingComboBox.getItemText (0), "Single-thread Conv.");
    EXPECT_EQ (e.numInputsComboBox.getNumItems(), 64);
    EXPECT_EQ (e.numInputsComboBox.getSelectedId(), 1);
    EXPECT_EQ (e.gainSlider.getTextValueSuffix(), " dB");
    EXPECT_EQ (e.knnRadiusSlider.getTextValueSuffix(), " m");
    EXPECT_EQ (e.gainSlider.getTextBoxWidth(), 70);
    EXPECT_FALSE (e.inputControlComponent.isVisible());
    EXPECT_FALSE (e.messageWindow.isVisible());
}

TEST_F (EditorTest, EveryControlIsBoundBothWays)
{
    auto& e = openEditor();

    const std::pair<juce::Slider*, const char*> sliders[] = {
        { &e.gainSlider, "masterGain" },       { &e.crossfadeSlider, "crossfade" },
        { &e.gainExponentSlider, "gainExponent" }, { &e.knnRadiusSlider, "knnRadius" },
        { &e.knnNumberSlider, "knnNumber" },
    };
    for (auto [slider, id] : sliders)
    {
        auto* p = processor->parameters.getParameter (id);
        p->setValueNotifyingHost (0.25f);
        runMessages (70); // two polls
        EXPECT_NEAR (slider->getValue(), p->convertFrom0to1 (0.25f), 1e-3) << id;

        const double target = p->convertFrom0to1 (0.75f);
        slider->setValue (target, juce::sendNotificationSync);
        EXPECT_NEAR (p->convertFrom0to1 (p->getValue()), target, 0.051) << id;
    }

    const std::pair<juce::ComboBox*, const char*> combos[] = {
        { &e.interpolationComboBox, "interpMode" },
        { &e.nodeSelectionComboBox, "gridMode" },
        { &e.threadingComboBox, "useSingleThread" },
    };
    for (auto [combo, id] : combos)
    {
        auto* p = processor->parameters.getParameter (id);
        p->setValueNotifyingHost (1.0f);
        runMessages (70); // two polls
        EXPECT_EQ (combo->getSelectedItemIndex(), 1) << id;
        combo->setSelectedItemIndex (0, juce::sendNotificationSync);
        EXPECT_EQ (p->getValue(), 0.0f) << id;
    }

    const std::pair<juce::Button*, juce::String> toggles[] = {
        { &e.normaliseToggle, "normRirs" },
        { &e.inputControlComponent.channelToggles[0], "inputMute0" },
        { &e.inputControlComponent.channelToggles[63], "inputMute63" },
    };
    for (auto [toggle, id] : toggles)
    {
        auto* p = processor->parameters.getParameter (id);
        p->setValueNotifyingHost (1.0f);
        runMessages (70); // two polls
        EXPECT_TRUE (toggle->getToggleState()) << id;
        toggle->setToggleState (false, juce::sendNotificationSync);
        EXPECT_EQ (p->getValue(), 0.0f) << id;
    }
}

TEST_F (EditorTest, ShowHideTwiceRestoresTheLayout)
{
    auto& e = openEditor();
    e.setSize (1000, 600);
    const auto before = e.roomComponent.getBounds();
    const auto column = e.gainSlider.getBounds();

    e.buttonClicked (&e.showHideButton);
    EXPECT_TRUE (e.hideControls);
    EXPECT_TRUE ((bool) processor->parameters.state.getProperty ("hideControls"));
    EXPECT_EQ (e.roomComponent.getBounds(), juce::Rectangle<int> (5, 5, 990, 540));
    EXPECT_TRUE (e.gainSlider.getBounds().isEmpty());
    EXPECT_TRUE (e.gainSlider.isVisible());

    e.buttonClicked (&e.showHideButton);
    EXPECT_FALSE (e.hideControls);
    EXPECT_FALSE ((bool) processor->parameters.state.getProperty ("hideControls"));
    EXPECT_EQ (e.roomComponent.getBounds(), before);
    EXPECT_EQ (e.gainSlider.getBounds(), column);

    // A reopened window keeps the collapsed column.
    e.buttonClicked (&e.showHideButton);
    closeEditor();
    EXPECT_TRUE (openEditor().hideControls);
}

TEST_F (EditorTest, MuteButtonOpensAndClosesThePanel)
{
    auto& e = openEditor();
    e.buttonClicked (&e.muteButton);
    EXPECT_TRUE (e.inputControlComponent.isVisible());
    e.buttonClicked (&e.muteButton);
    EXPECT_FALSE (e.inputControlComponent.isVisible());
}

TEST_F (EditorTest, ImpulseButtonRequestsAnImpulse)
{
    auto& e = openEditor();
    processor->impulseRequested = false;
    e.buttonClicked (&e.impulseButton);
    EXPECT_TRUE (processor->impulseRequested.load());
}

TEST_F (EditorTest, LookAndFeelIsTheWindowsOwn)
{
    auto& e = openEditor();
    EXPECT_EQ (&e.getLookAndFeel(), &e.lookAndFeel);
    EXPECT_EQ (&e.gainSlider.getLookAndFeel(), &e.lookAndFeel);
    EXPECT_NE (&juce::LookAndFeel::getDefaultLookAndFeel(), &e.lookAndFeel);
    closeEditor();
    EXPECT_EQ (dynamic_cast<AulixLookAndFeel*> (&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);
}

TEST_F (EditorTest, TwoWindowsOfTwoInstancesKeepTheirColours)
{
    auto other = std::make_unique<AulixAudioProcessor>();
    auto& first = openEditor();
    auto second = std::make_unique<AulixAudioProcessorEditor> (*other, other->parameters);
    const auto accent = first.lookAndFeel.accentColour;

    closeEditor(); // the first window goes; the second must keep its look

    EXPECT_EQ (&second->getLookAndFeel(), &second->lookAndFeel);
    EXPECT_EQ (second->gainSlider.findColour (juce::Slider::thumbColourId), accent);
    EXPECT_EQ (second->muteButton.findColour (juce::TextButton::textColourOffId), second->lookAndFeel.textColour);
    // Painting the whole window after the other one went must not touch freed memory.
    const auto image = second->createComponentSnapshot (second->getLocalBounds());
    EXPECT_EQ (image.getPixelAt (1, 1).getRed(), second->lookAndFeel.backgroundColour.getRed());

    other->editorBeingDeleted (second.get());
    second.reset();
}

TEST_F (EditorTest, PaintsTitleAndVersionInTheBottomBand)
{
    auto& e = openEditor();
    const auto image = e.createComponentSnapshot (e.getLocalBounds());
    // Background gradient at the top, darker at the bottom.
    EXPECT_EQ (image.getPixelAt (300, 0).getARGB(), 0xff2c2c2cu);
    // Some text pixels are light in the title box (200, 505, 200, 30).
    int light = 0;
    for (int y = 505; y < 535; ++y)
        for (int x = 200; x < 400; ++x)
            light += image.getPixelAt (x, y).getBrightness() > 0.6f ? 1 : 0;
    EXPECT_GT (light, 50);
}

TEST_F (EditorTest, RestoredStateWhileOpenIsFollowed)
{
    auto& e = openEditor();
    EXPECT_FALSE (e.hideControls);

    // A state saved by another instance with other window settings.
    AulixAudioProcessor source;
    auto& s = source.parameters.state;
    s.setProperty ("hideControls", true, nullptr);
    s.setProperty ("numInputs", 3, nullptr);
    s.setProperty ("editorWidth", 900, nullptr);
    s.setProperty ("editorHeight", 650, nullptr);
    juce::MemoryBlock saved;
    source.getStateInformation (saved);

    processor->setStateInformation (saved.getData(), (int) saved.getSize());
    runMessages (100);

    EXPECT_TRUE (e.hideControls);
    EXPECT_EQ (e.numInputsComboBox.getSelectedId(), 3);
    EXPECT_EQ (e.getWidth(), 900);
    EXPECT_EQ (e.getHeight(), 650);
    EXPECT_TRUE (e.gainSlider.getBounds().isEmpty());

    // Later changes of the new tree reach the window too.
    processor->parameters.state.setProperty ("numInputs", 5, nullptr);
    runMessages (50);
    EXPECT_EQ (e.numInputsComboBox.getSelectedId(), 5);
    e.buttonClicked (&e.showHideButton);
    EXPECT_FALSE ((bool) processor->parameters.state.getProperty ("hideControls"));
}

// A host may restore a state on its own thread while the window is open and the user resizes
// it or shows and hides the controls: the window's state writes and reads take the processor's
// state lock, so they never touch a tree being replaced (the thread sanitizer watches this),
// and the last restore wins once the window has caught up.
TEST_F (EditorTest, WindowWritesDuringRestoresOnAHostThread)
{
    auto& e = openEditor();
    AulixAudioProcessor source;
    source.parameters.state.setProperty ("editorWidth", 800, nullptr);
    source.parameters.state.setProperty ("editorHeight", 600, nullptr);
    source.parameters.state.setProperty ("hideControls", false, nullptr);
    juce::MemoryBlock saved;
    source.getStateInformation (saved);

    std::atomic<bool> done { false };
    std::thread host ([&]
    {
        for (int i = 0; i < 40; ++i)
            processor->setStateInformation (saved.getData(), (int) saved.getSize());
        done = true;
    });
    for (int i = 0; ! done; ++i)
    {
        e.setSize (700 + (i % 5) * 20, 560);
        e.buttonClicked (&e.showHideButton);
        runMessages (1);
    }
    host.join();

    processor->setStateInformation (saved.getData(), (int) saved.getSize());
    runMessages (100);
    EXPECT_EQ (e.getWidth(), 800);
    EXPECT_EQ (e.getHeight(), 600);
    EXPECT_FALSE (e.hideControls);
    EXPECT_EQ ((int) processor->getStateProperty ("editorWidth", 0), 800);
}
} // namespace

// The output list follows the `numOutputs` parameter, never the state tree: a host that
// restores states on its own thread while the window is open replaces the tree under it
// (the sanitizers watch this), and the list ends on the count that plays.
TEST_F (EditorTest, OutputListFollowsRestoresOnAHostThread)
{
    ASSERT_TRUE (harness::setLayout (*processor, juce::AudioChannelSet::mono(), juce::AudioChannelSet::ambisonic (1)));
    auto room = temp.dir.getChildFile ("room");
    ASSERT_TRUE (roomfixture::writeRoom (editorharness::roomWithScenarios (1, 4), room).isEmpty());
    prepareWithRoom (room);
    auto& e = openEditor();
    runMessages (50);
    ASSERT_EQ (e.outputChannelComboBox.getNumItems(), 4);

    // Two states of the same room, with two and with three output channels.
    std::vector<juce::MemoryBlock> states (2);
    for (int i = 0; i < 2; ++i)
    {
        processor->setNumberOfOutputChannels (i + 2);
        ASSERT_TRUE (harness::settle (*processor));
        processor->getStateInformation (states[(size_t) i]);
        ASSERT_EQ ((int) processor->parameters.state.getProperty ("numOutputs"), i + 2);
    }

    std::atomic<bool> done { false };
    std::thread host ([&]
    {
        for (int i = 0; i < 3000; ++i)
        {
            const auto& state = states[(size_t) (i % 2)];
            processor->setStateInformation (state.getData(), (int) state.getSize());
        }
        done = true;
    });
    // The message loop runs flat out, so that the window's work meets every restore.
    while (! done)
        harness::pumpMessages();
    host.join();

    const auto& last = states[1];
    processor->setStateInformation (last.getData(), (int) last.getSize());
    ASSERT_TRUE (harness::settle (*processor));
    // The restored room is loaded again, whose pass sets the count that plays: the list shows it.
    const auto playing = [&] { return (int) processor->getStateProperty ("numOutputs", 0); };
    EXPECT_TRUE (editorharness::runMessagesUntil ([&] { return e.outputChannelComboBox.getSelectedId() == playing(); }))
        << e.outputChannelComboBox.getSelectedId() << " / " << playing();
}
