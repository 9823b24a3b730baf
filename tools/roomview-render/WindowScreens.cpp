// The window mode of aulix_roomview_render (see WindowScreens.h).

#include <juce_gui_basics/juce_gui_basics.h>

#include <iostream>

#include "editor/AulixAudioProcessorEditor.h"
#include "processor/AulixAudioProcessor.h"
#include "tools/roomview-render/RoomViewScene.h"
#include "tools/roomview-render/WindowScreens.h"

// After JUCE: the X headers' macros (None, Status, ...) would break its declarations.
#include "tools/editorhost/EditorHostSupport.h"
#include "tools/editorhost/XInput.h"

namespace
{
int fail (const juce::String& message)
{
    std::cerr << "aulix_roomview_render: " << message << std::endl;
    return 1;
}

// Silent blocks, as a playing host sends them, until the loader and the auralizers are done.
bool settle (AulixAudioProcessor& p)
{
    // The buffer has as many channels as the larger bus, so processBlock has every channel it may
    // use. Its 256 samples match the block size prepared before settle is called.
    juce::AudioBuffer<float> buffer (juce::jmax (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels()), 256);
    juce::MidiBuffer midi;
    int quiet = 0;
    // Runs at most 20000 blocks and stops after 20 quiet ones in a row. Pending work resets the
    // count, so true means the last 20 blocks all found the processor idle.
    for (int i = 0; i < 20000 && quiet < 20; ++i)
    {
        buffer.clear();
        p.processBlock (buffer, midi);
        editorhost::runMessages (1);
        quiet = p.isBusy() || p.loadRequested || p.resizeRequested ? 0 : quiet + 1;
    }
    return quiet >= 20;
}

bool writePng (const juce::Image& image, const juce::File& file)
{
    const bool ok = editorhost::savePng (image, file);
    // Lists every path, with "FAILED " in front when the save did not succeed.
    std::cout << (ok ? "" : "FAILED ") << file.getFullPathName() << std::endl;
    return ok;
}

void setParameter (AulixAudioProcessor& p, const juce::String& id, float plainValue)
{
    // Converts a value in the parameter's own units to the 0..1 range. An unknown id is silently
    // ignored.
    if (auto* parameter = p.parameters.getParameter (id))
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
}
} // namespace

int renderWindowScreens (const juce::File& outputFolder)
{
    using namespace roomviewscene;
    XInput screen;
    if (! screen.isOpen())
        return fail ("no X display");

    const auto roomFolder = outputFolder.getChildFile ("window-room");
    // Cleared first so that no file from an earlier run stays in the room.
    roomFolder.deleteRecursively();
    if (const auto error = roomfixture::writeRoom (roomSpec(), roomFolder); error.isNotEmpty())
        return fail (error);

    // The plan stretched to 12 : 5 for a room of 12 x 8 m.
    {
        const auto planFile = roomFolder.getChildFile ("room.jpg");
        // 600 * 4 / 5 = 480 and 250 * 4 / 5 = 200, so the plan is 480 x 200, an aspect of 12 : 5
        // against the room's 12 : 8.
        const auto plan = juce::ImageFileFormat::loadFrom (planFile).rescaled (stretchedViewWidth * 4 / 5,
                                                                               stretchedViewHeight * 4 / 5);
        planFile.deleteFile();
        juce::FileOutputStream out (planFile);
        juce::JPEGImageFormat jpeg;
        if (! plan.isValid() || ! out.openedOk() || ! jpeg.writeImageToStream (plan, out))
            return fail ("cannot stretch the plan");
    }

    auto processor = std::make_unique<AulixAudioProcessor>();
    processor->setRateAndBufferSizeDetails (48000.0, 256);
    processor->prepareToPlay (48000.0, 256);
    if (! processor->loadRoom (roomFolder))
        return fail ("the room did not load: " + processor->getStatusMessage());
    // Positions are fractions of the room: (4.6 + 0.5) / 12 = 0.425 and (4.3 + 0.25) / 8 =
    // 0.56875.
    setParameter (*processor, "moveablePosX", (float) ((receiverX + originX) / roomWidth));
    setParameter (*processor, "moveablePosY", (float) ((receiverY + originY) / roomHeight));
    setParameter (*processor, "gridMode", 1.0f);
    setParameter (*processor, "knnRadius", (float) knnRadiusMetres);
    if (! settle (*processor))
        return fail ("the auralizers did not settle");

    std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditor());
    auto& window = dynamic_cast<AulixAudioProcessorEditor&> (*editor);
    window.setSize (1000, 600);
    window.setTopLeftPosition (140, 200);
    window.addToDesktop (0);
    window.setVisible (true);
    // This result goes unchecked; it and the message rounds let the opened editor settle before
    // the first grab.
    settle (*processor);
    editorhost::runMessages (500);

    // A margin around the window: a box or chooser outside it would show.
    const auto around = window.getScreenBounds().expanded (120, 100).getIntersection ({ 0, 0, 1280, 1024 });
    // If the window sits where it was placed, the area runs from 20, 100 to 1260, 900, inside the
    // clip.
    bool ok = writePng (screen.grab (around), outputFolder.getChildFile ("window-knn-stretched.png"));

    const auto empty = outputFolder.getChildFile ("not-a-room");
    empty.createDirectory();
    window.roomChosen (empty);
    editorhost::runMessages (500);
    // writePng comes before "&& ok", so one failed save does not skip the later grabs.
    ok = writePng (screen.grab (around), outputFolder.getChildFile ("window-error-box.png")) && ok;

    // Closes every alert box still open so it does not cover the following screens.
    for (int i = juce::TopLevelWindow::getNumTopLevelWindows(); --i >= 0;)
        if (auto* box = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            box->exitModalState (0);
    editorhost::runMessages (200);

    // The first click opens the mute panel and the second one, after the grab, closes it.
    window.buttonClicked (&window.muteButton);
    editorhost::runMessages (300);
    ok = writePng (screen.grab (around), outputFolder.getChildFile ("window-mute-panel.png")) && ok;
    window.buttonClicked (&window.muteButton);
    editorhost::runMessages (100);

    // A native chooser runs as a separate program, so the chooser is clicked and grabbed only when
    // there is none.
    if (juce::FileChooser::isPlatformDialogAvailable())
        std::cout << "a native chooser is installed: it runs as a program of its own and is not grabbed" << std::endl;
    else
    {
        window.buttonClicked (&window.loadConfigButton);
        editorhost::runMessages (700);
        ok = writePng (screen.grab (around), outputFolder.getChildFile ("window-folder-chooser.png")) && ok;
    }

    // The processor is told before the editor goes, and is destroyed last, once the remaining
    // messages have run.
    processor->editorBeingDeleted (editor.get());
    editor.reset();
    editorhost::runMessages (100);
    processor.reset();
    return ok ? 0 : 1;
}
