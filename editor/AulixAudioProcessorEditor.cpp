/*
 * The processor's editor window: it builds the controls, binds them to the processor's parameters,
 * lays them out through EditorLayout and draws the plan of the room that plays. A 30 ms timer
 * polls the bindings, follows the processor's playing room through readout, and refreshes the
 * neighbour display, status messages and output-count list. A room picked by the user, through the
 * chooser or by a drop, goes through loadRoomFromUser: it is checked first, then the processor
 * loads it, and only then does loadRoom rebuild the view. Hide-controls, input count and window
 * size are kept as properties in the processor's state, and StateFollower reapplies them on the
 * message thread after a restore or a property change.
 */
#include "editor/AulixAudioProcessorEditor.h"

#include "editor/EditorLayout.h"
#include "editor/EditorTexts.h"
#include "processor/AulixAudioProcessor.h"

#include <cmath>

namespace
{
// Keys of properties kept in the processor's state next to the parameters; StateFollower reacts to
// changes of the first two.
const juce::Identifier hideControlsProperty { "hideControls" };
const juce::Identifier numInputsProperty { "numInputs" };
const juce::Identifier editorWidthProperty { "editorWidth" };
const juce::Identifier editorHeightProperty { "editorHeight" };

void setUpNameLabel (juce::Label& label, const juce::String& text)
{
    label.setText (text, juce::dontSendNotification);
    label.setJustificationType (juce::Justification::centredLeft);
    label.setFont (juce::Font().boldened());
}

// Converts the stored value to int and clamps it to minimum … EditorLayout::maxSize: a stored 0,
// the default when nothing was stored, gives the minimum, e.g. width 0 → EditorLayout::minWidth.
int clampedSize (const juce::var& stored, int minimum)
{
    return juce::jlimit (minimum, EditorLayout::maxSize, (int) stored);
}
} // namespace

AulixAudioProcessorEditor::AulixAudioProcessorEditor (AulixAudioProcessor& p,
                                                      juce::AudioProcessorValueTreeState& parameterTree)
    : juce::AudioProcessorEditor (p), audioProcessor (p), valueTreeState (parameterTree), readout (p)
{
    // This window's own look: another plug-in window in the same process keeps its own.
    setLookAndFeel (&lookAndFeel);

    // Read before any layout is done, because hideControls changes what EditorLayout::compute
    // returns.
    hideControls = (bool) audioProcessor.getStateProperty (hideControlsProperty, false);
    setResizable (true, true);

    const auto storedWidth = audioProcessor.getStateProperty (editorWidthProperty, 0);
    const auto storedHeight = audioProcessor.getStateProperty (editorHeightProperty, 0);
    // The smallest allowed height includes the title bar drawn above the room and the controls.
    const int minHeight = EditorLayout::minRoomAndControlsHeight + lookAndFeel.titleHeight;
    setResizeLimits (EditorLayout::minWidth, minHeight, EditorLayout::maxSize, EditorLayout::maxSize);
    // On a first open, with no size stored, both stored values are 0 and the window opens at its
    // minimum size.
    setSize (clampedSize (storedWidth, EditorLayout::minWidth), clampedSize (storedHeight, minHeight));

    loadConfigButton.setButtonText ("Load config");
    loadConfigButton.addListener (this);
    addAndMakeVisible (loadConfigButton);

    addAndMakeVisible (roomComponent);

    // Shared setup for each slider row. The binding is made only when the parameter ID exists, so
    // an unknown ID leaves the slider unbound and its attachment null; pollBindings skips null
    // attachments.
    auto setUpSlider = [this] (juce::Slider& slider, juce::Label& label, std::unique_ptr<SliderBinding>& attachment,
                               const juce::String& parameterID, const juce::String& suffix, const juce::String& name)
    {
        addAndMakeVisible (slider);
        addAndMakeVisible (label);
        if (auto* parameter = valueTreeState.getParameter (parameterID))
            attachment = std::make_unique<SliderBinding> (*parameter, slider, valueTreeState.undoManager);
        slider.setSliderStyle (juce::Slider::LinearHorizontal);
        slider.setTextBoxStyle (juce::Slider::TextBoxLeft, false, sliderTextBoxWidth, sliderTextBoxHeight);
        slider.setTextValueSuffix (suffix);
        setUpNameLabel (label, name);
    };

    auto setUpChoice = [this] (juce::ComboBox& combo, juce::Label& label, std::unique_ptr<ComboBoxBinding>& attachment,
                               const juce::String& parameterID, const juce::StringArray& items, const juce::String& name)
    {
        addAndMakeVisible (combo);
        addAndMakeVisible (label);
        // Item IDs start at 1, so the item at index i has ID i + 1.
        combo.addItemList (items, 1);
        setUpNameLabel (label, name);
        // After the items: the attachment selects the parameter's current choice.
        if (auto* parameter = valueTreeState.getParameter (parameterID))
            attachment = std::make_unique<ComboBoxBinding> (*parameter, combo, valueTreeState.undoManager);
    };

    setUpSlider (gainSlider, gainLabel, gainAttachment, "masterGain", " dB", "Gain");

    // Not bound to a parameter: its items come from the loaded room, and a choice goes through
    // comboBoxChanged.
    addAndMakeVisible (scenarioComboBox);
    addAndMakeVisible (scenarioLabel);
    scenarioComboBox.addListener (this);
    setUpNameLabel (scenarioLabel, "Scenario");

    setUpSlider (crossfadeSlider, crossfadeLabel, crossfadeAttachment, "crossfade", " ms", "Crossfade Time");
    setUpChoice (interpolationComboBox, interpolationLabel, interpolationAttachment, "interpMode",
                 { "Interpolate Convolved Buffers", "Interpolate IRs" }, "Interpolation");
    setUpChoice (nodeSelectionComboBox, nodeSelectionLabel, nodeSelectionAttachment, "gridMode", { "Delaunay", "KNN" },
                 "Node Selection");

    addAndMakeVisible (roomPathLabel);
    roomPathLabel.setText ("No room loaded", juce::dontSendNotification);
    roomPathLabel.setJustificationType (juce::Justification::centred);

    addAndMakeVisible (numInputsComboBox);
    addAndMakeVisible (numInputsLabel);
    // Each item's ID equals its input count, so the stored count selects its item directly; a
    // stored 0 matches no ID and leaves nothing selected.
    for (int i = 1; i <= AulixAudioProcessor::maxAuralizers; ++i)
        numInputsComboBox.addItem (juce::String (i), i);
    setUpNameLabel (numInputsLabel, "Num. Inputs");
    numInputsComboBox.setSelectedId ((int) audioProcessor.getStateProperty (numInputsProperty, 0), juce::dontSendNotification);

    addAndMakeVisible (outputChannelComboBox);
    addAndMakeVisible (outputChannelLabel);
    setUpNameLabel (outputChannelLabel, "Num. Out Ch");
    // Bound without a control: when the parameter changes, the callback reselects the output
    // list's item through showOutputCount.
    if (auto* numOutputs = valueTreeState.getParameter ("numOutputs"))
        numOutputsAttachment = std::make_unique<ParameterBinding> (
            *numOutputs, [this] (float) { showOutputCount(); }, nullptr);
    updateOutputChannelComboBox();

    setUpChoice (threadingComboBox, threadingLabel, threadingAttachment, "useSingleThread",
                 { "Single-thread Conv.", "Multi-thread Conv." }, "Conv. Threading");

    addAndMakeVisible (rirUpdateTimeLabel);
    addAndMakeVisible (lockedElementLabel);
    lockedElementLabel.setJustificationType (juce::Justification::centredLeft);

    setUpSlider (gainExponentSlider, gainExponentLabel, gainExponentAttachment, "gainExponent", {}, "Gain Exponent");
    setUpSlider (knnRadiusSlider, knnRadiusLabel, knnRadiusAttachment, "knnRadius", " m", "KNN Radius");
    setUpSlider (knnNumberSlider, knnNumberLabel, knnNumberAttachment, "knnNumber", {}, "KNN Number");

    addAndMakeVisible (normaliseToggle);
    normaliseToggle.setButtonText ("Normalise RIR Peak");
    if (auto* normRirs = valueTreeState.getParameter ("normRirs"))
        normaliseAttachment = std::make_unique<ButtonBinding> (*normRirs, normaliseToggle, valueTreeState.undoManager);
    addAndMakeVisible (normaliseGainLabel);
    normaliseGainLabel.setJustificationType (juce::Justification::centredRight);

    // Whatever room the processor plays (loaded before the window opened, restored, or
    // the default room) is shown at once.
    followPlayingRoom();
    // Does nothing yet when followPlayingRoom showed no plan.
    refreshRoomDynamicComponents();

    impulseButton.setButtonText ("Impulse");
    impulseButton.addListener (this);
    addAndMakeVisible (impulseButton);

    muteButton.setButtonText ("M");
    muteButton.addListener (this);
    addAndMakeVisible (muteButton);

    // Added hidden; the mute button shows and hides it.
    addChildComponent (inputControlComponent);
    // Mute parameters are numbered from 0 ("inputMute0"), unlike the position parameters, where
    // input 0 has no suffix.
    for (int i = 0; i < AulixAudioProcessor::maxAuralizers; ++i)
        if (auto* mute = valueTreeState.getParameter ("inputMute" + juce::String (i)))
            inputControlComponent.muteAttachments[(size_t) i] = std::make_unique<ButtonBinding> (
                *mute, inputControlComponent.channelToggles[(size_t) i], valueTreeState.undoManager);

    showHideButton.setButtonText ("Show/Hide");
    showHideButton.addListener (this);
    addAndMakeVisible (showHideButton);

    sourceLegendHandle.setFillColour (roomComponent.sourceColour);
    sourceLegendHandle.setSelected (false);
    sourceLegendHandle.setAlphas (1.0f, 1.0f);
    receiverLegendHandle.setFillColour (roomComponent.receiverColour);
    receiverLegendHandle.setSelected (false);
    receiverLegendHandle.setAlphas (1.0f, 1.0f);
    sourceLegendLabel.setText ("Src", juce::dontSendNotification);
    receiverLegendLabel.setText ("Rcv", juce::dontSendNotification);
    addAndMakeVisible (sourceLegendHandle);
    addAndMakeVisible (receiverLegendHandle);
    addAndMakeVisible (sourceLegendLabel);
    addAndMakeVisible (receiverLegendLabel);

    addChildComponent (messageWindow);
    // Sized to 70% of the window's width and at most 150 high; resized later replaces these bounds
    // with the layout's.
    messageWindow.centreWithSize ((int) (getWidth() * 0.7), juce::jmin (getHeight(), 150));

    // The state listener is added first, then resized lays out the children and writes the size to
    // the state, and the 30 ms timer starts polling.
    audioProcessor.addStateListener (&stateFollower);
    resized();
    startTimer (30);
}

AulixAudioProcessorEditor::~AulixAudioProcessorEditor()
{
    // The timer is stopped first, so no callback runs while members are being destroyed.
    stopTimer();
    // The box is about this window and uses its look-and-feel: it goes with it.
    delete loadErrorBox.getComponent();
    audioProcessor.removeStateListener (&stateFollower);
    // Clearing the look-and-feel keeps the window from pointing at the lookAndFeel member once
    // that member is destroyed.
    setLookAndFeel (nullptr);
}

//==============================================================================
void AulixAudioProcessorEditor::paint (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    // The plan size is passed as 0, 0: only the version and title boxes are read here.
    const auto layout = EditorLayout::compute (w, h, lookAndFeel.titleHeight, hideControls, 0, 0);

    // Vertical gradient from the background colour at the top to a 20% darker shade at the bottom.
    g.setGradientFill (juce::ColourGradient (lookAndFeel.backgroundColour, 0.0f, 0.0f,
                                             lookAndFeel.backgroundColour.darker (0.2f), 0.0f, (float) h, false));
    g.fillAll();

    g.setColour (lookAndFeel.textColour);
    g.drawText ("v" + juce::String (JucePlugin_VersionString), layout.versionBox.toFloat(),
                juce::Justification::bottomRight, false);

    g.setColour (lookAndFeel.textColour.brighter (0.4f));
    g.setFont (juce::Font ((float) lookAndFeel.titleHeight).boldened());
    g.drawText (JucePlugin_Name, layout.titleBox.toFloat(), juce::Justification::centred, true);
}

void AulixAudioProcessorEditor::resized()
{
    const auto& plan = roomComponent.plan;
    // Without a valid plan the layout gets a plan size of 0, 0.
    const auto l = EditorLayout::compute (getWidth(), getHeight(), lookAndFeel.titleHeight, hideControls,
                                          plan.isValid() ? plan.getWidth() : 0, plan.isValid() ? plan.getHeight() : 0);

    roomComponent.setBounds (l.room);
    showHideButton.setBounds (l.showHideButton);
    sourceLegendHandle.setBounds (l.sourceLegendHandle);
    sourceLegendLabel.setBounds (l.sourceLegendLabel);
    receiverLegendHandle.setBounds (l.receiverLegendHandle);
    receiverLegendLabel.setBounds (l.receiverLegendLabel);
    roomPathLabel.setBounds (l.roomPathLabel);

    auto place = [] (const EditorLayout::Row& row, juce::Component& label, juce::Component& control)
    {
        label.setBounds (row.label);
        control.setBounds (row.control);
    };

    loadConfigButton.setBounds (l.loadConfigButton);
    impulseButton.setBounds (l.impulseButton);
    place (l.scenario, scenarioLabel, scenarioComboBox);
    normaliseToggle.setBounds (l.normaliseToggle);
    normaliseGainLabel.setBounds (l.normaliseGainLabel);
    place (l.interpolation, interpolationLabel, interpolationComboBox);
    place (l.nodeSelection, nodeSelectionLabel, nodeSelectionComboBox);
    place (l.knnRadius, knnRadiusLabel, knnRadiusSlider);
    place (l.knnNumber, knnNumberLabel, knnNumberSlider);
    place (l.gainExponent, gainExponentLabel, gainExponentSlider);
    place (l.crossfade, crossfadeLabel, crossfadeSlider);
    muteButton.setBounds (l.muteButton);
    place (l.numInputs, numInputsLabel, numInputsComboBox);
    place (l.outputChannels, outputChannelLabel, outputChannelComboBox);
    place (l.gain, gainLabel, gainSlider);
    place (l.threading, threadingLabel, threadingComboBox);
    rirUpdateTimeLabel.setBounds (l.rirUpdateTimeLabel);
    lockedElementLabel.setBounds (l.lockedElementLabel);

    messageWindow.setBounds (l.messageWindow);
    inputControlComponent.setBounds (l.inputControl);

    // Registered here rather than in the constructor, after the constructor's setSelectedId. JUCE
    // keeps each listener only once, so the repeated calls on every resize add nothing.
    numInputsComboBox.addListener (this);
    outputChannelComboBox.addListener (this);

    // Every resize writes the size to the state, so the window reopens at its last size.
    audioProcessor.setStateProperty (editorWidthProperty, getWidth());
    audioProcessor.setStateProperty (editorHeightProperty, getHeight());
}

//==============================================================================
void AulixAudioProcessorEditor::loadRoom (juce::File directory)
{
    // A room folder is shown only if it holds room.jpg; without it the view stays as it was.
    const auto planFile = directory.getChildFile ("room.jpg");
    if (! planFile.existsAsFile())
        return; // nothing is shown of it, so nothing names it either

    // The room's data comes from readout, not from the folder. shownRoom, shownDirectory and
    // lastScenario record what is displayed, so followPlayingRoom can compare against them.
    const auto view = readout.getRoom();
    shownRoom = view.room;
    shownDirectory = directory;
    lastScenario = view.scenario;

    const auto& room = *view.room;

    // Every handle is shown here; refreshRoomDynamicComponents then hides the ones beyond the
    // moveable count.
    for (auto& handle : roomComponent.moveableHandles)
        handle.setVisible (true);

    roomComponent.plan = juce::ImageFileFormat::loadFrom (planFile);
    roomComponent.roomWidth = room.width;
    roomComponent.roomHeight = room.height;
    roomComponent.origin = room.origin;
    roomComponent.repaint();

    roomPathLabel.setText (directory.getFullPathName(), juce::dontSendNotification);
    roomPathLabel.setTooltip ({});

    roomComponent.setPotentialGridPointPositionsAndOrientations (room.nodePositions, room.nodeOrientations,
                                                                 room.rotationOrder);
    roomComponent.setNonMoveablePositions (room.fixedPositions, room.fixedOrientations, room.rotationOrder);
    roomComponent.setSourceReceiverMoveable (room.moveableType);
    updateLockedElementLabelText();

    // Binds handle i to its position parameters. Input 0 uses the names without a suffix, and
    // input 2, for example, uses "moveablePosX2" and "moveablePosY2".
    for (int i = 0; i < AulixAudioProcessor::maxAuralizers; ++i)
    {
        const auto suffix = i == 0 ? juce::String() : juce::String (i);
        auto* x = valueTreeState.getParameter ("moveablePosX" + suffix);
        auto* y = valueTreeState.getParameter ("moveablePosY" + suffix);
        if (x != nullptr && y != nullptr)
            roomComponent.attachToParameters (*x, *y, i);
    }

    refreshRoomDynamicComponents();

    const auto names = readout.getScenarioNames();
    scenarioComboBox.clear (juce::dontSendNotification);
    scenarioComboBox.addItemList (names, 1);
    // The first item is the default; it is replaced below when the playing scenario is in the
    // list.
    scenarioComboBox.setSelectedId (1, juce::dontSendNotification);

    // The scenario that plays, which a restored state may have chosen.
    if (const int index = names.indexOf (view.scenario); index >= 0)
        scenarioComboBox.setSelectedItemIndex (index, juce::dontSendNotification);

    // The output list depends on the new room's response channels, and resized runs because the
    // room area depends on the plan's size.
    updateOutputChannelComboBox();
    resized();
}

void AulixAudioProcessorEditor::refreshRoomDynamicComponents()
{
    auto& view = roomComponent;
    if (! view.plan.isValid())
        return;

    // Reads the pool for the handle currently selected.
    const auto pool = readout.getPool (view.selectedIndex);
    if (! pool)
        return; // the pool is being changed: the next poll looks again

    if (pool->selected)
    {
        const auto& selection = pool->selected->selection;
        view.showNeighbours (selection.neighbors, selection.gains);

        // Mode 0 shows the radius handle and mode 1 the triangle. The view is laid out again only
        // when the mode changes.
        const int mode = (int) selection.pointSelectionMode;
        if (mode != view.selectionMode)
        {
            view.selectionMode = mode;
            view.radiusHandle.setVisible (mode == 0);
            view.triangle.setVisible (mode == 1);
            view.resized();
        }

        // The search radius is read from the processor's atomic parameter on every refresh.
        view.setSearchRadius ((double) audioProcessor.knnRadiusParameter->load());
    }

    const auto room = readout.getRoom().room;
    // With the receiver locked there is one handle per pool entry; otherwise there is one. A
    // selected index past the new count falls back to 0.
    const int count = room->moveableType == receiverLocked ? pool->size : 1;
    if (count != view.numMoveable)
    {
        view.numMoveable = count;
        for (int i = 0; i < (int) view.moveableHandles.size(); ++i)
            view.moveableHandles[(size_t) i].setVisible (i < count);
        if (view.selectedIndex >= count)
            view.selectedIndex = 0;
        view.repaint();
    }
}

void AulixAudioProcessorEditor::updateLockedElementLabelText()
{
    juce::String text;
    switch (readout.getRoom().room->moveableType)
    {
        case sourceLocked: text = "Source locked, receiver moveable"; break;
        case receiverLocked: text = "Source moveable, receiver locked"; break;
        case bothMoveable: text = "Source moveable, receiver moveable"; break;
        // Any other type leaves the label's text unchanged.
        default: return;
    }
    lockedElementLabel.setText (text, juce::dontSendNotification);
}

//==============================================================================
void AulixAudioProcessorEditor::buttonClicked (juce::Button* button)
{
    if (button == &loadConfigButton)
    {
        // The chooser opens in the parent of the stored room folder when that folder exists,
        // otherwise in the home directory.
        const auto stored = audioProcessor.getRoomDirectoryPath();
        const auto start = stored.getFullPathName().isNotEmpty() && stored.exists()
                               ? stored.getParentDirectory()
                               : juce::File::getSpecialLocation (juce::File::userHomeDirectory);
        // With this window as its parent JUCE's own chooser (used where the desktop has no
        // native one) opens inside the window, in its look, and closes with it; a native
        // chooser ignores the parent.
        fileChooser = std::make_unique<juce::FileChooser> ("Please select the directory containing the room", start,
                                                           juce::String(), true, false, this);
        // Asynchronous: the result reaches roomChosen later, and the fileChooser member keeps the
        // chooser alive until then.
        fileChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                                  [this] (const juce::FileChooser& chooser) { roomChosen (chooser.getResult()); });
        // JUCE builds that chooser before it has a parent, so it took its background and the
        // colours of its path and file-name boxes from the default look: set them again.
        for (auto* child : getChildren())
            if (auto* dialog = dynamic_cast<juce::FileChooserDialogBox*> (child))
            {
                dialog->setBackgroundColour (lookAndFeel.backgroundColour);
                dialog->sendLookAndFeelChange();
            }
    }
    else if (button == &impulseButton)
    {
        // Only sets the processor's flag.
        audioProcessor.impulseRequested = true;
    }
    else if (button == &muteButton)
    {
        inputControlComponent.setVisible (! inputControlComponent.isVisible());
    }
    else if (button == &showHideButton)
    {
        hideControls = ! hideControls;
        // Stored in the state so it lasts across sessions; resized runs because the layout depends
        // on hideControls.
        audioProcessor.setStateProperty (hideControlsProperty, hideControls);
        resized();
    }
}

void AulixAudioProcessorEditor::roomChosen (const juce::File& directory)
{
    // A cancelled chooser returns an empty File, whose empty path is ignored here.
    if (directory.getFullPathName().isEmpty() || ! directory.exists())
        return;
    // false: the scenario already selected stays selected.
    loadRoomFromUser (directory, false);
}

// Every drag is accepted; filesDropped sorts out the paths.
bool AulixAudioProcessorEditor::isInterestedInFileDrag (const juce::StringArray&) { return true; }

void AulixAudioProcessorEditor::filesDropped (const juce::StringArray& files, int, int)
{
    if (files.isEmpty() || files[0].isEmpty())
        return;

    // Only the first dropped path is used. getChildFile returns an absolute path as it is and
    // resolves a relative one against the working directory.
    auto f = juce::File::getCurrentWorkingDirectory().getChildFile (files[0]);
    // Dropping a config.xml loads the folder that holds it.
    if (f.getFileName().equalsIgnoreCase ("config.xml"))
        f = f.getParentDirectory();

    if (f.getFullPathName().isEmpty() || ! f.exists())
        return;

    // The dropped room's first scenario plays.
    loadRoomFromUser (f, true);
}

void AulixAudioProcessorEditor::loadRoomFromUser (juce::File directory, bool firstScenario)
{
    // Checked before anything changes, so a refused folder leaves the session as it was.
    if (! audioProcessor.checkRoomDirectory (directory))
    {
        showLoadError (readout.getStatusMessage());
        return;
    }

    // Kept so that a refused load can put the earlier scenario back.
    const float previousScenario = audioProcessor.scenarioSelectParameter->load();
    if (firstScenario)
        setScenarioSelect (0.0f);

    if (audioProcessor.loadRoom (directory))
    {
        // The view is rebuilt only after the processor has accepted the room.
        loadRoom (directory);
        return;
    }

    // Refused after all (the auralizers were busy, or the folder changed meanwhile).
    if (firstScenario)
        setScenarioSelect (previousScenario);
    showLoadError (readout.getStatusMessage());
}

void AulixAudioProcessorEditor::setScenarioSelect (float value)
{
    // Set on the parameter itself: the tree's copy of a value the host has just changed is
    // only brought up to date by the tree's timer, and assigning a value equal to that stale
    // copy would be dropped.
    if (auto* parameter = valueTreeState.getParameter ("scenarioSelect"))
    {
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        parameter->endChangeGesture();
    }
}

void AulixAudioProcessorEditor::showLoadError (const juce::String& message)
{
    // One box at a time: a newer failure replaces the older box.
    delete loadErrorBox.getComponent();

    // Centred over this window and drawn with its look-and-feel; deleted with the window.
    auto* box = lookAndFeel.createAlertWindow ("Error Loading Room",
                                               message.isNotEmpty() ? message : "The room could not be loaded.",
                                               "OK", {}, {}, juce::MessageBoxIconType::WarningIcon, 1, this);
    loadErrorBox = box;
    // Modal, without a callback, and deleted by itself when dismissed. loadErrorBox then reads
    // null, so the next delete of it does nothing.
    box->enterModalState (true, nullptr, true);
}

void AulixAudioProcessorEditor::comboBoxChanged (juce::ComboBox* comboBox)
{
    if (comboBox == &scenarioComboBox)
    {
        // Reads -1 when nothing is selected, e.g. right after the list is cleared.
        const int index = scenarioComboBox.getSelectedItemIndex();
        if (index < 0)
            return;
        const int count = readout.getScenarioNames().size();
        // EditorTexts converts the index into the parameter's value for the given scenario count,
        // and the host's display is refreshed.
        setScenarioSelect (EditorTexts::scenarioValue (index, count));
        audioProcessor.updateHostDisplay();
    }
    else if (comboBox == &outputChannelComboBox)
    {
        // An ID of 0 means nothing is selected; the item IDs equal the channel counts.
        if (const int id = outputChannelComboBox.getSelectedId(); id >= 1)
        {
            audioProcessor.setNumberOfOutputChannels (id);
            audioProcessor.updateHostDisplay();
        }
    }
    else if (comboBox == &numInputsComboBox)
    {
        if (const int id = numInputsComboBox.getSelectedId(); id >= 1)
        {
            audioProcessor.setNumberOfAuralizers (id);
            audioProcessor.updateHostDisplay();
        }
    }
}

void AulixAudioProcessorEditor::showOutputCount()
{
    const auto pool = readout.getPool (-1);
    if (! pool)
        return; // the poll selects it once the pool can be read

    // A pool with no first entry counts as 0 channels.
    const int channels = pool->first ? pool->first->responseChannels : 0;
    if (outputChannelComboBox.getNumItems() > 0)
        outputChannelComboBox.setSelectedId (outputCountItemId (channels), juce::dontSendNotification);
}

int AulixAudioProcessorEditor::outputCountItemId (int irChannels) const
{
    // The count that plays: the parameter's, but never more than the list holds (the host's
    // outputs), and at least one.
    const int m = EditorTexts::outputCount (audioProcessor.numOutputsParameter->load(), irChannels);
    // The chosen item's ID is m + 1, clamped to 1 … numItems, and it stays 1 even when the list is
    // empty: with 4 items and m = 5, the 6 is clamped to 4.
    return juce::jlimit (1, juce::jmax (1, outputChannelComboBox.getNumItems()), m + 1);
}

void AulixAudioProcessorEditor::updateOutputChannelComboBox()
{
    const auto pool = readout.getPool (-1);
    if (! pool)
        return; // the poll rebuilds the list once the pool can be read

    const int channels = pool->first ? pool->first->responseChannels : 0;

    // The list is not bound to the state's property: a choice goes through the processor
    // (comboBoxChanged), which writes the state under its lock, and the list follows the
    // parameter (valueChanged).
    const int n = juce::jmin (audioProcessor.getTotalNumOutputChannels(), channels);
    outputChannelComboBox.clear (juce::sendNotificationAsync);

    // When the host or the room has no channels, the list stays empty.
    if (n <= 0)
        return;

    for (int i = 1; i <= n; ++i)
        outputChannelComboBox.addItem (juce::String (i), i);

    outputChannelComboBox.setSelectedId (outputCountItemId (channels), juce::dontSendNotification);
}

//==============================================================================
void AulixAudioProcessorEditor::pollBindings()
{
    // The bindings are updated only here, once per timer tick; a null entry is a parameter that
    // did not exist.
    for (auto* slider : { gainAttachment.get(), crossfadeAttachment.get(), gainExponentAttachment.get(),
                          knnRadiusAttachment.get(), knnNumberAttachment.get() })
        if (slider != nullptr)
            slider->poll();
    for (auto* combo : { interpolationAttachment.get(), nodeSelectionAttachment.get(), threadingAttachment.get() })
        if (combo != nullptr)
            combo->poll();
    if (normaliseAttachment != nullptr)
        normaliseAttachment->poll();
    if (numOutputsAttachment != nullptr)
        numOutputsAttachment->poll();
    inputControlComponent.pollBindings();
    roomComponent.pollBindings();
}

void AulixAudioProcessorEditor::timerCallback()
{
    pollBindings();
    // Follows the room first, so the refresh below sees the current plan.
    followPlayingRoom();

    if (roomComponent.plan.isValid())
        refreshRoomDynamicComponents();

    // Skipped while the pool cannot be read; the next tick tries again.
    if (const auto pool = readout.getPool (-1))
    {
        const auto* first = pool->first ? &*pool->first : nullptr;
        rirUpdateTimeLabel.setText (EditorTexts::rirUpdateTime (first != nullptr ? first->lastLoadDurationMs : 0),
                                    juce::dontSendNotification);

        const double hostRate = readout.getHostSampleRate();
        // A response rate of -1 counts as unknown and never as a mismatch.
        const bool mismatch = first != nullptr && first->responseSampleRate != -1.0 && hostRate != first->responseSampleRate;
        const bool busy = pool->busy;
        messageWindow.setVisible (mismatch || busy);
        messageWindow.label.setText (
            EditorTexts::statusMessage (mismatch, hostRate, first != nullptr ? first->responseSampleRate : -1.0, busy),
            juce::dontSendNotification);

        // Loading a room, choosing a scenario and normalisation are all disabled while the pool is
        // busy.
        scenarioComboBox.setEnabled (! busy);
        scenarioLabel.setEnabled (! busy);
        loadConfigButton.setEnabled (! busy);
        normaliseToggle.setEnabled (! busy);

        const int channels = first != nullptr ? first->responseChannels : 0;
        const int n = juce::jmin (audioProcessor.getTotalNumOutputChannels(), channels);
        // A change missed while the pool could not be read is caught up here.
        if (n != outputChannelComboBox.getNumItems())
            updateOutputChannelComboBox();
        else if (const int id = outputCountItemId (channels); n > 0 && outputChannelComboBox.getSelectedId() != id)
            outputChannelComboBox.setSelectedId (id, juce::dontSendNotification);

        const bool normalise = audioProcessor.normRirsParameter->load() != 0.0f;
        normaliseGainLabel.setText (EditorTexts::normalisationGain (normalise && first != nullptr,
                                                                    first != nullptr ? first->rirGain : 1.0f),
                                    juce::dontSendNotification);
    }

    // The mute button is coloured when any input's mute parameter is non-zero.
    const bool anyMuted = std::any_of (audioProcessor.inputMuteParameters.begin(),
                                       audioProcessor.inputMuteParameters.end(),
                                       [] (const std::atomic<float>* m) { return m->load() != 0.0f; });
    muteButton.setColour (juce::TextButton::buttonColourId,
                          anyMuted ? lookAndFeel.sourceColour : juce::Colours::transparentBlack);

    updateRoomPathLabel();
}

void AulixAudioProcessorEditor::followPlayingRoom()
{
    const auto view = readout.getRoom();
    // Compares pointers: while the same room plays, a tick changes nothing here.
    if (view.room == shownRoom)
        return;

    if (! view.room->isLoaded())
    {
        // The processor gave up its room (a load failed half-way): nothing plays, so nothing is shown.
        if (roomComponent.plan.isValid())
            showNoRoom();
        // Recorded, so the empty view is not rebuilt on every tick.
        shownRoom = view.room;
        return;
    }

    // The same folder with a valid plan means only the scenario changed, so the plan image is not
    // loaded again.
    if (view.directory != shownDirectory || ! roomComponent.plan.isValid())
        loadRoom (view.directory); // another room: plan, bindings and lists anew
    else
        showScenario (*view.room, view.scenario);

    shownRoom = view.room;
}

void AulixAudioProcessorEditor::showNoRoom()
{
    // Cleared, so the next load of the same folder counts as a new room and updateRoomPathLabel no
    // longer shows the old path.
    shownDirectory = juce::File();
    lastScenario.clear();

    auto& view = roomComponent;
    view.plan = juce::Image();
    view.setPotentialGridPointPositionsAndOrientations ({}, {}, {});
    view.setNonMoveablePositions ({}, {}, {});
    for (auto& handle : view.moveableHandles)
        handle.setVisible (false);
    view.radiusHandle.setVisible (false);
    view.repaint();

    scenarioComboBox.clear (juce::dontSendNotification);
    roomPathLabel.setText ("No room loaded", juce::dontSendNotification);
    updateOutputChannelComboBox();
    resized();
}

void AulixAudioProcessorEditor::showScenario (const Room& room, const juce::String& scenario)
{
    lastScenario = scenario;

    const auto names = readout.getScenarioNames();
    int index = names.indexOf (scenario);
    // When the name is not in the list, the index is derived from the scenario parameter's value.
    if (index < 0)
        index = EditorTexts::scenarioIndex (audioProcessor.scenarioSelectParameter->load(), names.size());
    scenarioComboBox.setSelectedItemIndex (index, juce::dontSendNotification);

    roomComponent.setPotentialGridPointPositionsAndOrientations (room.nodePositions, room.nodeOrientations,
                                                                 room.rotationOrder);
    roomComponent.setNonMoveablePositions (room.fixedPositions, room.fixedOrientations, room.rotationOrder);
    roomComponent.setSourceReceiverMoveable (room.moveableType);
    updateLockedElementLabelText();
    roomComponent.repaint();
}

void AulixAudioProcessorEditor::updateRoomPathLabel()
{
    // A stored folder that differs from the shown one is a room that did not load.
    const auto stored = readout.getStoredRoomDirectory();

    // A stored room that did not load must not read like "no room chosen", and the label says
    // why: not every host shows tooltips.
    if (stored != juce::File() && stored != shownDirectory)
    {
        const auto reason = readout.getStatusMessage();
        roomPathLabel.setText (EditorTexts::roomNotLoaded (stored, reason), juce::dontSendNotification);
        roomPathLabel.setTooltip (reason);
    }
    else if (shownDirectory != juce::File())
    {
        roomPathLabel.setText (shownDirectory.getFullPathName(), juce::dontSendNotification);
        roomPathLabel.setTooltip ({});
    }
}

//==============================================================================
void AulixAudioProcessorEditor::readStateProperties()
{
    hideControls = (bool) audioProcessor.getStateProperty (hideControlsProperty, false);
    // Unlike the choice in the list, reading the stored count sends no change, so
    // setNumberOfAuralizers is not called.
    numInputsComboBox.setSelectedId ((int) audioProcessor.getStateProperty (numInputsProperty, 0), juce::dontSendNotification);
    resized();
}

void AulixAudioProcessorEditor::bindToState()
{
    const int minHeight = EditorLayout::minRoomAndControlsHeight + lookAndFeel.titleHeight;
    // Falls back to the current size when no size is stored.
    const int w = clampedSize (audioProcessor.getStateProperty (editorWidthProperty, getWidth()), EditorLayout::minWidth);
    const int h = clampedSize (audioProcessor.getStateProperty (editorHeightProperty, getHeight()), minHeight);

    updateOutputChannelComboBox();
    readStateProperties();

    // setSize runs only when the size differs, since every resize writes the size back to the
    // state.
    if (w != getWidth() || h != getHeight())
        setSize (w, h);
}

void AulixAudioProcessorEditor::StateFollower::valueTreeRedirected (juce::ValueTree&)
{
    // A restore may run on a host thread: the window follows on the message thread.
    redirected = true;
    // The flag is atomic because it is set on the restoring thread and read on the message thread.
    triggerAsyncUpdate();
}

void AulixAudioProcessorEditor::StateFollower::handleAsyncUpdate()
{
    // exchange clears the flag. bindToState also calls readStateProperties, so a redirect covers a
    // property change made at the same time.
    if (redirected.exchange (false))
        editor.bindToState();
    else
        editor.readStateProperties();
}

void AulixAudioProcessorEditor::StateFollower::valueTreePropertyChanged (juce::ValueTree& tree,
                                                                        const juce::Identifier& property)
{
    // Only the parameter tree's own state counts; changes in other trees are ignored.
    if (tree != editor.valueTreeState.state)
        return;
    // The size properties are not followed here; bindToState reads them after a restore.
    if (property == hideControlsProperty || property == numInputsProperty)
        triggerAsyncUpdate();
}
