// A room in the window: shown however it was loaded, live selection, folder load and drop,
// scenario and output lists, the status texts.

#include "EditorWindowHarness.h"

namespace
{
using editorharness::alertWindows;
using editorharness::EditorTest;
using editorharness::roomWithScenarios;
using editorharness::runMessages;
using editorharness::runMessagesUntil;

TEST_F (EditorTest, RoomLoadedBeforeTheWindowOpensIsShown)
{
    const auto dir = writeRoom (roomWithScenarios (3));
    prepareWithRoom (dir);

    auto& e = openEditor();
    EXPECT_TRUE (e.roomComponent.plan.isValid());
    EXPECT_EQ (e.roomComponent.roomWidth, 10.0);
    EXPECT_EQ (e.roomComponent.gridPositions.size(), 9u);
    EXPECT_EQ (e.roomPathLabel.getText(), dir.getFullPathName());
    EXPECT_EQ (e.lockedElementLabel.getText(), "Source moveable, receiver locked");
    ASSERT_EQ (e.scenarioComboBox.getNumItems(), 3);
    EXPECT_EQ (e.scenarioComboBox.getItemText (2), "s3");
    EXPECT_EQ (e.scenarioComboBox.getItemId (2), 3);
    EXPECT_EQ (e.scenarioComboBox.getSelectedId(), 1);
    // The view keeps the plan's aspect (400 x 320 px for 10 x 8 m) in its 285 x 475 slot.
    EXPECT_EQ (e.roomComponent.getBounds(), juce::Rectangle<int> (5, 5, 285, 228));
}

TEST_F (EditorTest, RoomLoadedAfterTheWindowOpenedIsShown)
{
    const auto dir = writeRoom (roomWithScenarios (2));
    auto& e = openEditor();
    EXPECT_FALSE (e.roomComponent.plan.isValid());

    prepareWithRoom (dir);
    EXPECT_TRUE (runMessagesUntil ([&] { return e.roomComponent.plan.isValid(); }));
    EXPECT_EQ (e.roomPathLabel.getText(), dir.getFullPathName());
    EXPECT_EQ (e.scenarioComboBox.getNumItems(), 2);
}

TEST_F (EditorTest, ChoosingTheThirdOfFiveScenariosWritesAHalf)
{
    const auto dir = writeRoom (roomWithScenarios (5));
    prepareWithRoom (dir);
    auto& e = openEditor();

    e.scenarioComboBox.setSelectedItemIndex (2, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (processor->scenarioSelectParameter->load(), 0.5f);

    ASSERT_TRUE (harness::settle (*processor));
    EXPECT_TRUE (runMessagesUntil ([&] { return e.lastScenario == "s3"; }));
    EXPECT_EQ (e.scenarioComboBox.getSelectedItemIndex(), 2);
}

TEST_F (EditorTest, ScenarioSwitchedByTheHostIsFollowed)
{
    const auto dir = writeRoom (roomWithScenarios (5));
    prepareWithRoom (dir);
    auto& e = openEditor();

    harness::setParameter (*processor, "scenarioSelect", 1.0f);
    ASSERT_TRUE (harness::settle (*processor));
    EXPECT_TRUE (runMessagesUntil ([&] { return e.lastScenario == "s5"; }));
    EXPECT_EQ (e.scenarioComboBox.getSelectedItemIndex(), 4);
    EXPECT_EQ (processor->getRoomScenario(), "s5");
}

TEST_F (EditorTest, OutputListOfA16ChannelRoomWithFourHostOutputs)
{
    ASSERT_TRUE (harness::setLayout (*processor, juce::AudioChannelSet::mono(), juce::AudioChannelSet::ambisonic (1)));
    prepareWithRoom (writeRoom (roomWithScenarios (1, 16)));
    auto& e = openEditor();

    ASSERT_EQ (e.outputChannelComboBox.getNumItems(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (e.outputChannelComboBox.getItemText (i), juce::String (i + 1));

    processor->parameters.getParameter ("numOutputs")->setValueNotifyingHost (0.2f);
    runMessages (50);
    EXPECT_EQ (e.outputChannelComboBox.getSelectedId(), 4); // 0.2 x 15 rounded, plus one

    // Choosing an item sets the processor's output count.
    e.outputChannelComboBox.setSelectedId (2, juce::sendNotificationSync);
    runMessages (50);
    EXPECT_EQ ((int) processor->parameters.state.getProperty ("numOutputs"), 2);
}

TEST_F (EditorTest, OutputListIsEmptyWithoutResponses)
{
    auto& e = openEditor();
    EXPECT_EQ (e.outputChannelComboBox.getNumItems(), 0);
    const auto stored = processor->parameters.state.getProperty ("numOutputs");
    runMessages (100);
    EXPECT_EQ (processor->parameters.state.getProperty ("numOutputs"), stored);
}

TEST_F (EditorTest, SampleRateMismatchAndBusyTexts)
{
    prepareWithRoom (writeRoom (roomWithScenarios (1, 2, 44100.0)), 48000.0);
    auto& e = openEditor();
    runMessages (80);
    EXPECT_TRUE (e.messageWindow.isVisible());
    EXPECT_EQ (e.messageWindow.label.getText(),
               "DAW and RIR sample rates do not match!\n DAW sample rate = 48000 Hz, RIR sample rate = 44100 Hz");
    EXPECT_TRUE (e.loadConfigButton.isEnabled());

    processor->loading = true;
    runMessages (80);
    EXPECT_EQ (e.messageWindow.label.getText(),
               "DAW and RIR sample rates do not match!\n DAW sample rate = 48000 Hz, RIR sample rate = 44100 Hz"
               "\n\nAuralizer is pre-processing RIRs. Please wait.");
    EXPECT_FALSE (e.loadConfigButton.isEnabled());
    EXPECT_FALSE (e.scenarioComboBox.isEnabled());
    EXPECT_FALSE (e.normaliseToggle.isEnabled());
    EXPECT_TRUE (e.gainSlider.isEnabled());

    processor->loading = false;
    runMessages (80);
    EXPECT_TRUE (e.loadConfigButton.isEnabled());
}

TEST_F (EditorTest, NoMessageWhenTheRatesMatch)
{
    prepareWithRoom (writeRoom (roomWithScenarios (1)), 48000.0);
    auto& e = openEditor();
    runMessages (80);
    EXPECT_FALSE (e.messageWindow.isVisible());
    EXPECT_EQ (e.messageWindow.label.getText(), "");
    EXPECT_TRUE (e.rirUpdateTimeLabel.getText().startsWith ("RIR update time: "));
}

TEST_F (EditorTest, NormalisationReadout)
{
    auto& e = openEditor();
    runMessages (80);
    EXPECT_EQ (e.normaliseGainLabel.getText(), "-- dB");

    processor->normRirsParameter->store (1.0f);
    for (auto [gain, text] : { std::pair { 0.5f, "-6.0 dB" }, std::pair { 0.0f, "-100.0 dB" } })
    {
        {
            const AuralizerPool::Reader pool (processor->auralizers);
            ASSERT_TRUE (pool);
            pool[0]->rirGain = gain;
        }
        runMessages (80);
        EXPECT_EQ (e.normaliseGainLabel.getText(), text);
    }
}

TEST_F (EditorTest, MuteButtonColourFollowsTheLastInput)
{
    auto& e = openEditor();
    auto* mute = processor->parameters.getParameter ("inputMute63");
    mute->setValueNotifyingHost (1.0f);
    runMessages (80);
    EXPECT_EQ (e.muteButton.findColour (juce::TextButton::buttonColourId), juce::Colour (0xffff4040));
    mute->setValueNotifyingHost (0.0f);
    runMessages (80);
    EXPECT_EQ (e.muteButton.findColour (juce::TextButton::buttonColourId), juce::Colours::transparentBlack);
}

TEST_F (EditorTest, FolderChosenLoadsOrExplains)
{
    harness::prepare (*processor, 48000.0, 256);
    const auto good = writeRoom (roomWithScenarios (2), "good");
    auto& e = openEditor();

    e.roomChosen (good);
    EXPECT_TRUE (e.roomComponent.plan.isValid());
    EXPECT_EQ (e.roomPathLabel.getText(), good.getFullPathName());

    // A folder without config.xml: the box says why; the room shown stays.
    auto bad = temp.dir.getChildFile ("empty");
    bad.createDirectory();
    e.roomChosen (bad);
    runMessages (50);
    const auto alerts = alertWindows ("Error Loading Room");
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_TRUE (alerts[0]->getDescription().contains ("config.xml")) << alerts[0]->getDescription();
    EXPECT_EQ (e.roomPathLabel.getText(), good.getFullPathName());

    // Cancelled or vanished: nothing.
    editorharness::closeAlertWindows();
    e.roomChosen (juce::File());
    e.roomChosen (temp.dir.getChildFile ("not-there"));
    runMessages (50);
    EXPECT_EQ (alertWindows ("Error Loading Room").size(), 0);
}

TEST_F (EditorTest, DroppedFolders)
{
    harness::prepare (*processor, 48000.0, 256);
    const auto first = writeRoom (roomWithScenarios (3), "first");
    const auto second = writeRoom (roomWithScenarios (2), "second");
    auto& e = openEditor();
    EXPECT_TRUE (e.isInterestedInFileDrag ({ "anything" }));

    // Two folders: only the first counts.
    e.filesDropped ({ first.getFullPathName(), second.getFullPathName() }, 10, 10);
    EXPECT_EQ (e.roomPathLabel.getText(), first.getFullPathName());
    EXPECT_EQ (e.scenarioComboBox.getNumItems(), 3);

    // Play the third scenario, then drop config.xml (any case) of the other room: its first scenario plays.
    harness::setParameter (*processor, "scenarioSelect", 1.0f);
    e.filesDropped ({ second.getChildFile ("CONFIG.XML").getFullPathName() }, 0, 0);
    EXPECT_EQ (processor->scenarioSelectParameter->load(), 0.0f);
    EXPECT_EQ (e.roomPathLabel.getText(), second.getFullPathName());
    EXPECT_EQ (processor->getRoomScenario(), "s1");

    // A refused drop changes nothing, the scenario selection included, and says why.
    harness::setParameter (*processor, "scenarioSelect", 1.0f);
    auto broken = temp.dir.getChildFile ("broken");
    broken.createDirectory();
    broken.getChildFile ("config.xml").replaceWithText ("<room width=\"oops\"");
    e.filesDropped ({ broken.getFullPathName() }, 0, 0);
    runMessages (50);
    const auto alerts = alertWindows ("Error Loading Room");
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_TRUE (alerts[0]->getDescription().length() > juce::String ("Error Loading Room. ").length() + 3)
        << alerts[0]->getDescription();
    EXPECT_EQ (processor->scenarioSelectParameter->load(), 1.0f);
    EXPECT_EQ (e.roomPathLabel.getText(), second.getFullPathName());

    // A valid room dropped while the auralizers prepare is refused, and changes nothing either.
    editorharness::closeAlertWindows();
    {
        const AuralizerPool::Reader pool (processor->auralizers);
        ASSERT_TRUE (pool);
        pool[0]->preparingNodes = true;
    }
    e.filesDropped ({ first.getFullPathName() }, 0, 0);
    {
        const AuralizerPool::Reader pool (processor->auralizers);
        pool[0]->preparingNodes = false;
    }
    runMessages (50);
    ASSERT_EQ (alertWindows ("Error Loading Room").size(), 1);
    EXPECT_TRUE (alertWindows ("Error Loading Room")[0]->getDescription().contains ("Please wait"));
    EXPECT_EQ (processor->scenarioSelectParameter->load(), 1.0f);
    EXPECT_EQ (e.roomPathLabel.getText(), second.getFullPathName());

    // Nothing there, or nothing dropped: nothing happens.
    editorharness::closeAlertWindows();
    e.filesDropped ({}, 0, 0);
    e.filesDropped ({ temp.dir.getChildFile ("gone").getFullPathName() }, 0, 0);
    runMessages (50);
    EXPECT_EQ (alertWindows ("Error Loading Room").size(), 0);
}

TEST_F (EditorTest, StoredRoomThatDidNotLoadIsNamed)
{
    auto broken = temp.dir.getChildFile ("broken room");
    broken.createDirectory();
    broken.getChildFile ("config.xml").replaceWithText ("<nothing/>");

    AulixAudioProcessor source;
    source.parameters.state.setProperty ("RoomDirectoryPath", broken.getFullPathName(), nullptr);
    juce::MemoryBlock saved;
    source.getStateInformation (saved);
    processor->setStateInformation (saved.getData(), (int) saved.getSize());

    auto& e = openEditor();
    runMessages (80);
    EXPECT_EQ (e.roomPathLabel.getText(), broken.getFullPathName() + " (could not be loaded)");
    EXPECT_TRUE (e.roomPathLabel.getTooltip().isNotEmpty());
    EXPECT_FALSE (e.roomComponent.plan.isValid());
}

TEST_F (EditorTest, DraggedMarkerLightsTheNodeItReaches)
{
    prepareWithRoom (writeRoom (roomWithScenarios (1)));
    auto& e = openEditor();
    e.setSize (1000, 600);
    auto& view = e.roomComponent;
    ASSERT_EQ (view.getBounds(), juce::Rectangle<int> (10, 5, 675, 540));
    ASSERT_TRUE (harness::settle (*processor));

    // The marker starts near the lower left corner, (1, 0.8) m, far from node 4 at (4, 3) m.
    ASSERT_TRUE (runMessagesUntil ([&] { return view.neighbourIndices.size() == 3; }));
    EXPECT_LT (view.gridHandles[4]->fillAlpha, 0.9f);

    // Drag it onto the node at (4, 3) m (index 4): 0.4 of the width, 0.375 of the height from the bottom.
    const auto start = view.moveableHandles[0].getBounds().getCentre().toFloat();
    const juce::Point<float> target (0.4f * 675.0f, 0.625f * 540.0f);
    view.mouseDown (editorharness::mouseEvent (view, start));
    view.mouseDrag (editorharness::mouseEvent (view, (start + target) * 0.5f));
    view.mouseDrag (editorharness::mouseEvent (view, target));
    view.mouseUp (editorharness::mouseEvent (view, target));
    EXPECT_NEAR (processor->moveablePosXParameters[0]->load(), 0.4f, 0.002f);
    EXPECT_NEAR (processor->moveablePosYParameters[0]->load(), 0.375f, 0.002f);

    ASSERT_TRUE (harness::settle (*processor));
    EXPECT_TRUE (runMessagesUntil ([&] { return view.gridHandles[4]->selected && view.gridHandles[4]->fillAlpha > 0.9f; }));
    EXPECT_FALSE (view.gridHandles[8]->selected);
    EXPECT_EQ (view.neighbourIndices.size(), 3u);
}

TEST_F (EditorTest, KnnRadiusCircleFollowsTheParameter)
{
    prepareWithRoom (writeRoom (roomWithScenarios (1)));
    auto& e = openEditor();
    e.setSize (1000, 600); // the view is 675 px wide for a 10 m room
    harness::setParameter (*processor, "gridMode", 1.0f);
    harness::setParameter (*processor, "knnRadius", 2.0f);
    ASSERT_TRUE (harness::settle (*processor));
    ASSERT_TRUE (runMessagesUntil ([&] { return e.roomComponent.selectionMode == 0; }));
    EXPECT_FLOAT_EQ (e.roomComponent.radiusPixels, 135.0f);
    EXPECT_TRUE (e.roomComponent.radiusHandle.isVisible());
    EXPECT_FALSE (e.roomComponent.triangle.isVisible());
}
} // namespace
