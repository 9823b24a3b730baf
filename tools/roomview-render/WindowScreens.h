#pragma once

#include <juce_core/juce_core.h>

// The window mode of aulix_roomview_render: shows the whole plug-in window with the fixture
// room on the X server (run it under Xvfb) and grabs the screen around it into PNG files in
// `outputFolder`: window-knn-stretched.png (the KNN search area around the receiver on a plan
// drawn with another aspect than the room's width : height; the nodes lit are the
// auralizer's own selection), window-error-box.png (a folder without config.xml chosen),
// window-mute-panel.png ("M") and window-folder-chooser.png ("Load config" where the desktop
// has no native chooser).
// Returns the exit code.
int renderWindowScreens (const juce::File& outputFolder);
