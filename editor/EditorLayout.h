#pragma once

#include <juce_graphics/juce_graphics.h>

// Where every part of the editor window goes for a given window size: pure arithmetic, so
// that the window's resized() and the tests share it.
struct EditorLayout
{
    static constexpr int minWidth = 600;
    static constexpr int minRoomAndControlsHeight = 505; // plus the title band
    static constexpr int maxSize = 10000;
    static constexpr int columnWidth = 300;

    struct Row
    {
        juce::Rectangle<int> label, control;
    };

    juce::Rectangle<int> titleBand, versionBox, titleBox;
    juce::Rectangle<int> column, roomSlot, room;

    // Legend row below the room view.
    juce::Rectangle<int> showHideButton, sourceLegendHandle, sourceLegendLabel, receiverLegendHandle,
        receiverLegendLabel, roomPathLabel;

    // Control column, top to bottom.
    juce::Rectangle<int> loadConfigButton, impulseButton;
    Row scenario;
    juce::Rectangle<int> normaliseToggle, normaliseGainLabel;
    Row interpolation, nodeSelection, knnRadius, knnNumber, gainExponent, crossfade;
    juce::Rectangle<int> muteButton;
    Row numInputs, outputChannels, gain, threading;
    juce::Rectangle<int> rirUpdateTimeLabel, lockedElementLabel;

    juce::Rectangle<int> messageWindow, inputControl;

    // `planWidth` x `planHeight`: size of the plan image, or 0 x 0 without one.
    static EditorLayout compute (int width, int height, int titleHeight, bool hideControls, int planWidth,
                                 int planHeight);
};
