// A room in the window: shown however it was loaded, live selection, folder load and drop,
// scenario and output lists, the status texts.

#include "EditorWindowHarness.h"

#include <algorithm>
#include <cmath>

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
    // The label says why, as far as it can in one line; the tooltip holds the whole reason.
    const auto reason = processor->getStatusMessage();
    ASSERT_TRUE (reason.isNotEmpty());
    EXPECT_EQ (e.roomPathLabel.getText(), broken.getFullPathName() + " (could not be loaded: "
                                              + reason.upToFirstOccurrenceOf ("\n", false, false) + ")");
    EXPECT_EQ (e.roomPathLabel.getTooltip(), reason);
    EXPECT_FALSE (e.roomComponent.plan.isValid());
}

// A session reopened without its room folder: the log says so, and so does the window, in
// the label's own text (a host may show no tooltips).
TEST_F (EditorTest, StoredRoomThatIsMissingIsExplainedInTheLogAndTheWindow)
{
    const auto missing = temp.dir.getChildFile ("moved away");
    AulixAudioProcessor source;
    source.parameters.state.setProperty ("RoomDirectoryPath", missing.getFullPathName(), nullptr);
    juce::MemoryBlock saved;
    source.getStateInformation (saved);

    harness::CapturedLog log;
    processor->setStateInformation (saved.getData(), (int) saved.getSize());
    harness::prepare (*processor, 48000.0, 256);

    auto& e = openEditor();
    runMessages (80);
    EXPECT_TRUE (log.text().contains ("Aulix: The stored room directory " + missing.getFullPathName() + " does not exist."))
        << log.text();
    EXPECT_TRUE (e.roomPathLabel.getText().startsWith (missing.getFullPathName() + " (could not be loaded: "))
        << e.roomPathLabel.getText();
    EXPECT_TRUE (e.roomPathLabel.getText().contains ("does not exist")) << e.roomPathLabel.getText();
    EXPECT_FALSE (e.roomComponent.plan.isValid());
}

// Every failed load is logged: a folder refused by the window's chooser as well.
TEST_F (EditorTest, FolderRefusedByTheWindowIsLogged)
{
    harness::prepare (*processor, 48000.0, 256);
    auto& e = openEditor();
    auto empty = temp.dir.getChildFile ("empty");
    ASSERT_TRUE (empty.createDirectory());

    harness::CapturedLog log;
    e.roomChosen (empty);
    runMessages (20);
    EXPECT_TRUE (log.text().startsWith ("Aulix: ")) << log.text();
    EXPECT_TRUE (log.text().contains ("config.xml")) << log.text();
}

// A plan that is no picture: everything else of the room is shown, the view has no plan.
TEST_F (EditorTest, PlanThatIsNotAnImage)
{
    const auto dir = writeRoom (roomWithScenarios (2));
    ASSERT_TRUE (dir.getChildFile ("room.jpg").replaceWithText ("not a picture"));
    prepareWithRoom (dir);

    auto& e = openEditor();
    runMessages (80);
    EXPECT_FALSE (e.roomComponent.plan.isValid());
    EXPECT_EQ (e.roomPathLabel.getText(), dir.getFullPathName());
    EXPECT_EQ (e.scenarioComboBox.getNumItems(), 2);
    EXPECT_EQ (e.roomComponent.gridPositions.size(), 9u);
    EXPECT_TRUE (e.roomComponent.moveableHandles[0].isVisible());
    // Without a plan the view takes its whole slot and ignores the mouse.
    EXPECT_EQ (e.roomComponent.getBounds(), juce::Rectangle<int> (5, 5, 285, 475));
    e.roomComponent.mouseDown (editorharness::mouseEvent (e.roomComponent, { 20.0f, 20.0f }));
    EXPECT_EQ (e.roomComponent.selectedIndex, 0);
}

// Showing a folder whose plan has gone changes nothing: the window keeps naming the room it shows.
TEST_F (EditorTest, ShowingAFolderWithoutAPlanChangesNothing)
{
    const auto shown = writeRoom (roomWithScenarios (2), "shown");
    const auto other = writeRoom (roomWithScenarios (3), "other");
    ASSERT_TRUE (other.getChildFile ("room.jpg").deleteFile());
    prepareWithRoom (shown);
    auto& e = openEditor();
    runMessages (50);
    const auto scenario = e.lastScenario;

    e.loadRoom (other);
    runMessages (80);
    EXPECT_EQ (e.roomPathLabel.getText(), shown.getFullPathName());
    EXPECT_EQ (e.lastScenario, scenario);
    EXPECT_EQ (e.scenarioComboBox.getNumItems(), 2);
    EXPECT_TRUE (e.roomComponent.plan.isValid());
}

TEST_F (EditorTest, LockedElementTexts)
{
    for (const auto& [sourceLocked, text] : { std::pair { true, "Source locked, receiver moveable" },
                                              std::pair { false, "Source moveable, receiver locked" } })
    {
        processor = std::make_unique<AulixAudioProcessor>();
        prepareWithRoom (writeRoom (roomWithScenarios (1, 2, 48000.0, sourceLocked), sourceLocked ? "src" : "rcv"));
        auto& e = openEditor();
        EXPECT_EQ (e.lockedElementLabel.getText(), text);
        closeEditor();
    }
}

// The inputs list sets the number of auralizers; with the receiver locked each input has its
// own moving source, and a marker that goes away takes the selection back to the first.
TEST_F (EditorTest, InputsListSetsTheAuralizersAndTheMarkersFollow)
{
    ASSERT_TRUE (harness::setLayout (*processor, juce::AudioChannelSet::quadraphonic(), juce::AudioChannelSet::ambisonic (1)));
    prepareWithRoom (writeRoom (roomWithScenarios (1)));
    auto& e = openEditor();
    auto& view = e.roomComponent;
    ASSERT_EQ (e.lockedElementLabel.getText(), "Source moveable, receiver locked");

    auto markersShown = [&]
    {
        int n = 0;
        for (auto& handle : view.moveableHandles)
            n += handle.isVisible() ? 1 : 0;
        return n;
    };
    auto poolSize = [&]
    {
        const AuralizerPool::Reader pool (processor->auralizers);
        return pool ? pool.size() : -1;
    };

    e.numInputsComboBox.setSelectedId (4, juce::sendNotificationSync);
    ASSERT_TRUE (harness::settle (*processor));
    EXPECT_EQ (poolSize(), 4);
    EXPECT_EQ ((int) processor->parameters.state.getProperty ("numInputs"), 4);
    EXPECT_TRUE (editorharness::runMessagesUntil ([&] { return view.numMoveable == 4; }));
    EXPECT_EQ (markersShown(), 4);

    // Select the fourth source, then go down to two inputs.
    view.selectedIndex = 3;
    e.numInputsComboBox.setSelectedId (2, juce::sendNotificationSync);
    ASSERT_TRUE (harness::settle (*processor));
    EXPECT_EQ (poolSize(), 2);
    EXPECT_TRUE (editorharness::runMessagesUntil ([&] { return view.numMoveable == 2; }));
    EXPECT_EQ (markersShown(), 2);
    EXPECT_FALSE (view.moveableHandles[2].isVisible());
    EXPECT_FALSE (view.moveableHandles[3].isVisible());
    EXPECT_EQ (view.selectedIndex, 0);
}

// With a single host output the list holds "1", and that is what it shows as chosen.
TEST_F (EditorTest, OutputListOfAOneOutputInstanceShowsTheCountThatPlays)
{
    ASSERT_TRUE (harness::setLayout (*processor, juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono()));
    prepareWithRoom (writeRoom (roomWithScenarios (1, 4)));
    processor->parameters.getParameter ("numOutputs")->setValueNotifyingHost (1.0f);
    auto& e = openEditor();
    runMessages (80);
    ASSERT_EQ (e.outputChannelComboBox.getNumItems(), 1);
    EXPECT_EQ (e.outputChannelComboBox.getSelectedId(), 1);

    processor->parameters.getParameter ("numOutputs")->setValueNotifyingHost (0.5f);
    runMessages (80);
    EXPECT_EQ (e.outputChannelComboBox.getSelectedId(), 1);
}

// A selection the list missed (the pool could not be read just then) is put right by the poll.
TEST_F (EditorTest, OutputListCatchesUpWithAMissedChange)
{
    ASSERT_TRUE (harness::setLayout (*processor, juce::AudioChannelSet::mono(), juce::AudioChannelSet::ambisonic (1)));
    prepareWithRoom (writeRoom (roomWithScenarios (1, 16)));
    auto& e = openEditor();
    processor->parameters.getParameter ("numOutputs")->setValueNotifyingHost (0.2f);
    runMessages (50);
    ASSERT_EQ (e.outputChannelComboBox.getSelectedId(), 4);

    e.outputChannelComboBox.setSelectedId (1, juce::dontSendNotification);
    runMessages (80);
    EXPECT_EQ (e.outputChannelComboBox.getSelectedId(), 4);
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
    EXPECT_EQ (e.roomComponent.radiusHandle.getWidth(), 270);

    // A larger radius draws a larger circle at the next poll.
    harness::setParameter (*processor, "knnRadius", 3.0f);
    EXPECT_TRUE (runMessagesUntil ([&] { return e.roomComponent.radiusHandle.getWidth() == 404; }))
        << e.roomComponent.radiusHandle.getWidth();
}

// On a plan drawn with another aspect than the room's, the search area is drawn to each
// axis's own scale: exactly the nodes within the radius are inside it, the auralizer's
// selection among them.
TEST_F (EditorTest, KnnSearchAreaOnAStretchedPlanHoldsExactlyTheSelectedNodes)
{
    const auto dir = writeRoom (roomWithScenarios (1));
    editorharness::stretchPlan (dir, 400, 160); // 10 x 8 m drawn 2.5 : 1
    prepareWithRoom (dir);
    auto& e = openEditor();
    e.setSize (1000, 600);
    auto& view = e.roomComponent;
    ASSERT_EQ (view.getWidth(), 685);
    ASSERT_EQ (view.getHeight(), 274);

    // The receiver on the middle node (4, 3) m; a radius of 1.2 m reaches the four nodes one
    // metre away and not the four diagonal ones.
    const Point3<double> receiver { 4.0, 3.0, 0.0 };
    const double radius = 1.2;
    harness::setParameter (*processor, "moveablePosX", 0.4f);
    harness::setParameter (*processor, "moveablePosY", 0.375f);
    harness::setParameter (*processor, "gridMode", 1.0f);
    harness::setParameter (*processor, "knnRadius", (float) radius);
    ASSERT_TRUE (harness::settle (*processor));
    ASSERT_TRUE (runMessagesUntil ([&] { return view.selectionMode == 0 && view.neighbourIndices.size() == 3; }))
        << view.neighbourIndices.size();

    const auto area = view.radiusHandle.getBounds().toDouble();
    EXPECT_NEAR (area.getWidth(), 2.0 * 685 * 1.2 / 10.0, 2.0);
    EXPECT_NEAR (area.getHeight(), 2.0 * 274 * 1.2 / 8.0, 2.0);

    for (int n = 0; n < view.gridHandles.size(); ++n)
    {
        const auto c = view.gridHandles[n]->getBounds().toDouble().getCentre();
        const auto dx = (c.x - area.getCentreX()) / (0.5 * area.getWidth());
        const auto dy = (c.y - area.getCentreY()) / (0.5 * area.getHeight());
        const bool inside = dx * dx + dy * dy <= 1.0;
        const auto& p = view.gridPositions[(size_t) n];
        const bool withinRadius = std::hypot (p.x - receiver.x, p.y - receiver.y) <= radius;
        EXPECT_EQ (inside, withinRadius) << "node " << n << " at " << c.toString();
        const bool selected = std::find (view.neighbourIndices.begin(), view.neighbourIndices.end(), (size_t) n)
                              != view.neighbourIndices.end();
        if (selected)
        {
            EXPECT_TRUE (inside) << "node " << n << " at " << c.toString();
        }
    }
}
} // namespace
