/*
 * Checks EditorLayout::compute against a table of window sizes and plan shapes, then against rows
 * picked out by hand. The parameterised test runs each LayoutCase through compute and compares
 * every part with the table. The legend labels, the message box and the inputs panel are not in
 * the table: the test works them out from each case's own numbers. Separate tests check the
 * column's row tops at the minimum size, the empty rectangles left when the controls are hidden,
 * and which parts of the legend row lose their width first when the view is narrow.
 */
#include <gtest/gtest.h>

#include "editor/EditorLayout.h"

namespace
{
using R = juce::Rectangle<int>;

// One row of the table: the window's size, whether the controls are hidden, the plan's size in
// pixels (0 x 0 for no plan), then the bounds each part must get.
struct LayoutCase
{
    const char* name;
    int width, height;
    bool hideControls;
    int planWidth, planHeight;
    R column, room, showHide, roomPath, sourceHandle, receiverHandle, loadConfig, impulse, mute, lockedElement;
};

// Columns: the window, then the bounds the window's parts must get.
const LayoutCase layoutCases[] = {
    { "minimum", 600, 535, false, 0, 0, { 295, 5, 300, 495 }, { 5, 5, 285, 475 }, { 210, 485, 80, 20 },
      { 125, 485, 85, 20 }, { 6, 486, 18, 18 }, { 66, 486, 18, 18 }, { 300, 5, 140, 30 }, { 450, 5, 140, 30 },
      { 565, 320, 30, 30 }, { 295, 480, 300, 15 } },
    { "host 1000x600", 1000, 600, false, 0, 0, { 695, 5, 300, 560 }, { 5, 5, 685, 540 }, { 610, 550, 80, 20 },
      { 125, 550, 485, 20 }, { 6, 551, 18, 18 }, { 66, 551, 18, 18 }, { 700, 5, 140, 30 }, { 850, 5, 140, 30 },
      { 965, 320, 30, 30 }, { 695, 480, 300, 15 } },
    { "controls hidden", 1000, 600, true, 0, 0, {}, { 5, 5, 990, 540 }, { 915, 550, 80, 20 }, { 125, 550, 790, 20 },
      { 6, 551, 18, 18 }, { 66, 551, 18, 18 }, { 5, 0, 0, 0 }, { 5, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 } },
    { "wide plan", 1000, 600, false, 2000, 1000, { 695, 5, 300, 560 }, { 5, 5, 685, 342 }, { 610, 352, 80, 20 },
      { 125, 352, 485, 20 }, { 6, 353, 18, 18 }, { 66, 353, 18, 18 }, { 700, 5, 140, 30 }, { 850, 5, 140, 30 },
      { 965, 320, 30, 30 }, { 695, 480, 300, 15 } },
    { "tall plan", 1000, 600, false, 1000, 2000, { 695, 5, 300, 560 }, { 212, 5, 270, 540 }, { 402, 550, 80, 20 },
      { 332, 550, 70, 20 }, { 213, 551, 18, 18 }, { 273, 551, 18, 18 }, { 700, 5, 140, 30 },
      { 850, 5, 140, 30 }, { 965, 320, 30, 30 }, { 695, 480, 300, 15 } },
};

// Lets gtest name a failing case by its name rather than dumping the struct's bytes.
void PrintTo (const LayoutCase& c, std::ostream* os) { *os << c.name; }

class EditorLayoutTable : public ::testing::TestWithParam<LayoutCase>
{
};

TEST_P (EditorLayoutTable, PartsGetTheirBounds)
{
    const auto& c = GetParam();
    const auto l = EditorLayout::compute (c.width, c.height, 30, c.hideControls, c.planWidth, c.planHeight);
    EXPECT_EQ (l.column, c.column);
    EXPECT_EQ (l.room, c.room);
    EXPECT_EQ (l.showHideButton, c.showHide);
    EXPECT_EQ (l.roomPathLabel, c.roomPath);
    EXPECT_EQ (l.sourceLegendHandle, c.sourceHandle);
    EXPECT_EQ (l.receiverLegendHandle, c.receiverHandle);
    // Each legend label is 40 x 20, on the show/hide button's row, 20 or 80 px right of the view's
    // left edge; for "minimum" (room x 5, row y 485) that gives (25, 485) and (85, 485).
    EXPECT_EQ (l.sourceLegendLabel, R (c.room.getX() + 20, c.showHide.getY(), 40, 20));
    EXPECT_EQ (l.receiverLegendLabel, R (c.room.getX() + 80, c.showHide.getY(), 40, 20));
    EXPECT_EQ (l.loadConfigButton, c.loadConfig);
    EXPECT_EQ (l.impulseButton, c.impulse);
    EXPECT_EQ (l.muteButton, c.mute);
    EXPECT_EQ (l.lockedElementLabel, c.lockedElement);
    // Centred box 70 % of the window wide and 150 high; at 600 x 535 it is 420 wide, at x = 300 -
    // 210 = 90 and y = 267 - 75 = 192.
    EXPECT_EQ (l.messageWindow, R (c.width / 2 - (int) (c.width * 0.7) / 2, c.height / 2 - 75, (int) (c.width * 0.7), 150));
    // A 150 x 300 panel centred on the window; at 600 x 535 its top left is (225, 117).
    EXPECT_EQ (l.inputControl, R (c.width / 2 - 75, c.height / 2 - 150, 150, 300));
}

INSTANTIATE_TEST_SUITE_P (Windows, EditorLayoutTable, ::testing::ValuesIn (layoutCases),
                          [] (const auto& info)
                          {
                              // Test names allow only letters, digits and underscores, so "host
                              // 1000x600" becomes "host_1000x600".
                              std::string n = info.param.name;
                              for (auto& ch : n)
                                  if (! std::isalnum ((unsigned char) ch))
                                      ch = '_';
                              return n;
                          });

TEST (EditorLayout, ColumnRowsAtTheMinimumSize)
{
    const auto l = EditorLayout::compute (600, 535, 30, false, 0, 0);
    const R rows[] = { l.loadConfigButton, l.scenario.control, l.normaliseToggle, l.interpolation.control,
                       l.nodeSelection.control, l.knnRadius.control, l.knnNumber.control, l.gainExponent.control,
                       l.crossfade.control, l.numInputs.control, l.outputChannels.control, l.gain.control,
                       l.threading.control, l.rirUpdateTimeLabel, l.lockedElementLabel };
    // Rows sit 35 px apart from 5 down to 460; the locked-element label follows 20 px lower and is
    // 15 high, so it ends at 495.
    const int tops[] = { 5, 40, 75, 110, 145, 180, 215, 250, 285, 320, 355, 390, 425, 460, 480 };
    for (size_t i = 0; i < std::size (rows); ++i)
        EXPECT_EQ (rows[i].getY(), tops[i]) << "row " << i;
    EXPECT_EQ (l.lockedElementLabel.getBottom(), 495);

    // Ordinary rows: 110 px of label, 190 of control.
    EXPECT_EQ (l.scenario.label, R (295, 40, 110, 30));
    EXPECT_EQ (l.scenario.control, R (405, 40, 190, 30));
    EXPECT_EQ (l.normaliseToggle, R (295, 75, 150, 30));
    EXPECT_EQ (l.normaliseGainLabel, R (445, 75, 150, 30));
    EXPECT_EQ (l.numInputs.label, R (295, 320, 110, 30));
    // 30 px narrower than an ordinary control; that leaves x 565..595 on this row for the 30 x 30
    // mute button in the table.
    EXPECT_EQ (l.numInputs.control, R (405, 320, 160, 30));
    EXPECT_EQ (l.titleBox, R (200, 505, 200, 30));
    EXPECT_EQ (l.versionBox, R (450, 510, 140, 20));
}

TEST (EditorLayout, HiddenControlsGetNoSize)
{
    const auto l = EditorLayout::compute (1000, 600, 30, true, 0, 0);
    for (const auto& r : { l.loadConfigButton, l.impulseButton, l.scenario.label, l.scenario.control, l.normaliseToggle,
                           l.knnRadius.control, l.muteButton, l.gain.control, l.rirUpdateTimeLabel })
        EXPECT_TRUE (r.isEmpty()) << r.toString();
}

TEST (EditorLayout, NarrowLegendRowShrinksInOrder)
{
    // A plan so tall that the view is 100 px wide: the button takes 80, the markers what is left.
    const auto l = EditorLayout::compute (1000, 600, 30, false, 100, 540);
    // A 100 x 540 plan in the 685 x 540 slot keeps its scale: the view is exactly 100 px wide.
    EXPECT_EQ (l.room.getWidth(), 100);
    EXPECT_EQ (l.showHideButton.getWidth(), 80);
    EXPECT_EQ (l.sourceLegendHandle.getWidth(), 18);
    // With 2 px left after the button and the source marker, the path label and the receiver
    // marker get no width.
    EXPECT_EQ (l.roomPathLabel.getWidth(), 0);
    EXPECT_EQ (l.receiverLegendHandle.getWidth(), 0);
}
} // namespace
