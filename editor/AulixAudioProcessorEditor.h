#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>

#include "editor/AulixLookAndFeel.h"
#include "editor/ButtonBinding.h"
#include "editor/ClickFocusKeeper.h"
#include "editor/ComboBoxBinding.h"
#include "editor/Handle.h"
#include "editor/InputControlComponent.h"
#include "editor/MessageWindow.h"
#include "editor/ParameterBinding.h"
#include "editor/ProcessorReadout.h"
#include "editor/RoomComponent.h"
#include "editor/SliderBinding.h"

class AulixAudioProcessor;

// The plug-in window: the room plan with its legend row, the control column bound to the
// parameters, the input-mute panel, and a 30 ms poll of the processor's status.
class AulixAudioProcessorEditor : public juce::AudioProcessorEditor,
                                  public juce::Button::Listener,
                                  public juce::ComboBox::Listener,
                                  private juce::Timer,
                                  public juce::FileDragAndDropTarget
{
public:
    AulixAudioProcessorEditor (AulixAudioProcessor& processor, juce::AudioProcessorValueTreeState& parameterTree);
    ~AulixAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void buttonClicked (juce::Button* button) override;
    void comboBoxChanged (juce::ComboBox* comboBox) override;
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    // Shows the room the processor has loaded from `directory`.
    void loadRoom (juce::File directory);
    void refreshRoomDynamicComponents();
    void updateLockedElementLabelText();
    void updateOutputChannelComboBox();
    // The folder chooser's result: loads it, or shows why not.
    void roomChosen (const juce::File& directory);

private:
    void timerCallback() override;
    // Selects the output count that plays in the output list.
    void showOutputCount();
    // Shows the parameters' changes in the controls bound to them.
    void pollBindings();

    void loadRoomFromUser (juce::File directory, bool firstScenario);
    void showLoadError (const juce::String& message);
    int outputCountItemId (int irChannels) const;
    void setScenarioSelect (float value);
    void followPlayingRoom();
    void showScenario (const Room& room, const juce::String& scenario);
    void showNoRoom();
    void updateRoomPathLabel();
    void readStateProperties();
    void bindToState();

public:
    AulixAudioProcessor& audioProcessor;
    juce::AudioProcessorValueTreeState& valueTreeState;
    AulixLookAndFeel lookAndFeel;

    juce::TextButton loadConfigButton;
    RoomComponent roomComponent;
    juce::Slider gainSlider;
    juce::Label gainLabel;
    juce::ComboBox scenarioComboBox;
    juce::Label scenarioLabel;
    juce::TextButton impulseButton;
    juce::Slider crossfadeSlider;
    juce::Label crossfadeLabel;
    juce::ComboBox interpolationComboBox;
    juce::Label interpolationLabel;
    juce::ComboBox nodeSelectionComboBox;
    juce::Label nodeSelectionLabel;
    juce::Label roomPathLabel;
    juce::ComboBox threadingComboBox;
    juce::Label threadingLabel;
    juce::Label rirUpdateTimeLabel;
    MessageWindow messageWindow;
    juce::Label lockedElementLabel;
    juce::Slider gainExponentSlider;
    juce::Label gainExponentLabel;
    juce::Slider knnRadiusSlider;
    juce::Label knnRadiusLabel;
    juce::Slider knnNumberSlider;
    juce::Label knnNumberLabel;
    juce::ComboBox numInputsComboBox;
    juce::Label numInputsLabel;
    juce::ComboBox outputChannelComboBox;
    juce::Label outputChannelLabel;
    juce::ToggleButton normaliseToggle;
    juce::Label normaliseGainLabel;
    juce::TextButton showHideButton;

    bool hideControls = false;
    int sliderTextBoxWidth = 70, sliderTextBoxHeight = 30;

    // The controls' bindings follow the parameters through the 30 ms poll, never as
    // parameter listeners (see ParameterBinding).
    std::unique_ptr<SliderBinding> gainAttachment, crossfadeAttachment;
    std::unique_ptr<ComboBoxBinding> interpolationAttachment, nodeSelectionAttachment, threadingAttachment;
    std::unique_ptr<SliderBinding> gainExponentAttachment, knnRadiusAttachment, knnNumberAttachment;
    std::unique_ptr<ButtonBinding> normaliseAttachment;

    Handle sourceLegendHandle, receiverLegendHandle;
    juce::Label sourceLegendLabel, receiverLegendLabel;
    juce::TextButton muteButton;
    InputControlComponent inputControlComponent;
    std::unique_ptr<juce::FileChooser> fileChooser;
    // Follows the `numOutputs` parameter itself, never the state tree, which a host may
    // replace on its own thread while the window is open.
    std::unique_ptr<ParameterBinding> numOutputsAttachment;
    juce::String lastScenario;
    // The open "Error Loading Room" box; it closes with the window.
    juce::Component::SafePointer<juce::AlertWindow> loadErrorBox;

private:
    // Follows the state tree when the host restores a state while the window is open: the
    // tree object is replaced then, and bindings to the old one would go stale.
    class StateFollower : public juce::ValueTree::Listener, private juce::AsyncUpdater
    {
    public:
        explicit StateFollower (AulixAudioProcessorEditor& e) : editor (e) {}
        ~StateFollower() override { cancelPendingUpdate(); }
        void valueTreeRedirected (juce::ValueTree&) override;
        void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;

    private:
        void handleAsyncUpdate() override;
        AulixAudioProcessorEditor& editor;
        std::atomic<bool> redirected { false };
    };

    ProcessorReadout readout;
    std::shared_ptr<const Room> shownRoom;   // the room snapshot the view shows
    juce::File shownDirectory;               // and the folder it came from
    StateFollower stateFollower { *this };
    juce::TooltipWindow tooltipWindow { this };
    // A click's focus holds against JUCE's restore of the older one when the host window
    // takes the X focus at the click (Ardour 7.3): the text boxes then get the keys.
    ClickFocusKeeper clickFocusKeeper { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AulixAudioProcessorEditor)
};
