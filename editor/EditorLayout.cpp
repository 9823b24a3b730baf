/*
 * Computes every rectangle of the editor window from its size alone. The title band is cut from
 * the bottom, and then a fixed-width control column from the right unless controls are hidden. The
 * room view fills what remains above a legend row, keeping the plan image's aspect ratio, centred
 * horizontally and top-aligned. Control rows are stacked top to bottom in the column with a margin
 * between them.
 */
#include "editor/EditorLayout.h"

namespace
{
constexpr int margin = 5;
constexpr int rowHeight = 30;
constexpr int labelWidth = 110;
constexpr int legendHeight = 20;

// Cuts the next row off the top of `column`, leaving a margin above every row but the first.
juce::Rectangle<int> nextRow (juce::Rectangle<int>& column, int height, bool first = false)
{
    if (! first)
        column.removeFromTop (margin);
    return column.removeFromTop (height);
}

// As juce::Component::centreWithSize inside a parent of width x height.
juce::Rectangle<int> centred (int width, int height, int w, int h)
{
    return { width / 2 - w / 2, height / 2 - h / 2, w, h };
}

// Gives the first 110 px to the label and the rest of the row to the control.
EditorLayout::Row splitRow (juce::Rectangle<int> row)
{
    EditorLayout::Row r;
    r.label = row.removeFromLeft (labelWidth);
    r.control = row;
    return r;
}
} // namespace

EditorLayout EditorLayout::compute (int width, int height, int titleHeight, bool hideControls, int planWidth,
                                    int planHeight)
{
    EditorLayout l;

    juce::Rectangle<int> area (0, 0, width, height);
    l.titleBand = area.removeFromBottom (titleHeight);
    l.versionBox = { width - 150, height - 25, 140, 20 };
    l.titleBox = { width / 2 - 100, height - titleHeight, 200, titleHeight };
    area = area.reduced (margin);

    // With controls hidden, `column` stays empty, so every control rectangle below has zero size
    // and the room takes the full width.
    if (! hideControls)
    {
        l.column = area.removeFromRight (columnWidth);
        area.removeFromRight (margin);
    }

    l.roomSlot = area.withTrimmedBottom (legendHeight);
    l.room = l.roomSlot;

    if (planWidth > 0 && planHeight > 0)
    {
        // A 400 x 300 slot and an 800 x 400 plan give s = min (0.5, 0.75) = 0.5, so the room is
        // 400 x 200 at the slot's top.
        const double s = juce::jmin ((double) l.roomSlot.getWidth() / planWidth,
                                     (double) l.roomSlot.getHeight() / planHeight);
        const int w = (int) (planWidth * s);
        const int h = (int) (planHeight * s);
        l.room = { l.roomSlot.getX() + l.roomSlot.getWidth() / 2 - w / 2, l.roomSlot.getY(), w, h };
    }

    // The legend sits a margin below the scaled room, not the slot, so it follows the room's
    // height.
    juce::Rectangle<int> legend (l.room.getX(), l.room.getBottom() + margin, l.room.getWidth(), legendHeight);
    // Cut from the right first and capped at the room's width, so it never overhangs a narrow
    // room.
    l.showHideButton = legend.removeFromRight (juce::jmin (l.room.getWidth(), 80));
    l.sourceLegendHandle = legend.removeFromLeft (20).reduced (1);
    l.sourceLegendLabel = legend.removeFromLeft (40);
    l.receiverLegendHandle = legend.removeFromLeft (20).reduced (1);
    l.receiverLegendLabel = legend.removeFromLeft (40);
    l.roomPathLabel = legend;

    auto column = l.column;
    {
        auto row = nextRow (column, rowHeight, true);
        l.loadConfigButton = row.removeFromLeft (150).reduced (margin, 0);
        l.impulseButton = row.reduced (margin, 0);
    }
    l.scenario = splitRow (nextRow (column, rowHeight));
    {
        auto row = nextRow (column, rowHeight);
        l.normaliseToggle = row.removeFromLeft (150);
        l.normaliseGainLabel = row;
    }
    l.interpolation = splitRow (nextRow (column, rowHeight));
    l.nodeSelection = splitRow (nextRow (column, rowHeight));
    l.knnRadius = splitRow (nextRow (column, rowHeight));
    l.knnNumber = splitRow (nextRow (column, rowHeight));
    l.gainExponent = splitRow (nextRow (column, rowHeight));
    l.crossfade = splitRow (nextRow (column, rowHeight));
    {
        auto row = nextRow (column, rowHeight);
        l.muteButton = row.removeFromRight (30);
        l.numInputs = splitRow (row);
    }
    l.outputChannels = splitRow (nextRow (column, rowHeight));
    l.gain = splitRow (nextRow (column, rowHeight));
    l.threading = splitRow (nextRow (column, rowHeight));
    l.rirUpdateTimeLabel = nextRow (column, 15);
    l.lockedElementLabel = nextRow (column, 15);

    l.messageWindow = centred (width, height, (int) (width * 0.7), juce::jmin (height, 150));
    l.inputControl = centred (width, height, 150, 300);
    return l;
}
