// Shows the plug-in window with a room on an X server (run it under Xvfb) and grabs the
// screen around it into PNG files, to look at:
//   aulix_window_screens <output folder>
// writes window-knn-stretched.png (the KNN search area around the receiver on a plan drawn
// with another aspect than the room's width : height; the nodes lit are the auralizer's own
// selection), window-error-box.png (a folder without config.xml chosen) and
// window-folder-chooser.png ("Load config" where the desktop has no native chooser).

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "editor/AulixAudioProcessorEditor.h"
#include "processor/AulixAudioProcessor.h"
#include "tools/roomview-render/RoomViewScene.h"

// After JUCE: the X headers' macros (None, Status, ...) would break its declarations.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

int fail (const juce::String& message)
{
    std::cerr << "aulix_window_screens: " << message << std::endl;
    return 1;
}

void runMessages (int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);
    do
    {
        for (int i = 0; i < 100 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
        {
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    } while (std::chrono::steady_clock::now() < end);
}

// Silent blocks, as a playing host sends them, until the loader and the auralizers are done.
bool settle (AulixAudioProcessor& p)
{
    juce::AudioBuffer<float> buffer (juce::jmax (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels()), 256);
    juce::MidiBuffer midi;
    int quiet = 0;
    for (int i = 0; i < 20000 && quiet < 20; ++i)
    {
        buffer.clear();
        p.processBlock (buffer, midi);
        runMessages (1);
        quiet = p.isBusy() || p.loadRequested || p.resizeRequested ? 0 : quiet + 1;
    }
    return quiet >= 20;
}

// What the X server shows in `area` of the screen.
juce::Image grabScreen (juce::Rectangle<int> area)
{
    juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), true);
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return {};
    if (auto* x = XGetImage (display, DefaultRootWindow (display), area.getX(), area.getY(), (unsigned) area.getWidth(),
                             (unsigned) area.getHeight(), AllPlanes, ZPixmap))
    {
        for (int py = 0; py < area.getHeight(); ++py)
            for (int px = 0; px < area.getWidth(); ++px)
            {
                const auto pixel = XGetPixel (x, px, py);
                image.setPixelAt (px, py, juce::Colour ((juce::uint8) ((pixel & x->red_mask) >> 16),
                                                        (juce::uint8) ((pixel & x->green_mask) >> 8),
                                                        (juce::uint8) (pixel & x->blue_mask)));
            }
        XDestroyImage (x);
    }
    XCloseDisplay (display);
    return image;
}

bool writePng (const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    const bool ok = image.isValid() && out.openedOk() && png.writeImageToStream (image, out);
    std::cout << (ok ? "" : "FAILED ") << file.getFullPathName() << std::endl;
    return ok;
}

void setParameter (AulixAudioProcessor& p, const juce::String& id, float plainValue)
{
    if (auto* parameter = p.parameters.getParameter (id))
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
        return fail ("usage: aulix_window_screens <output folder>");
    XSetErrorHandler (ignoreXErrors);
    juce::ScopedJuceInitialiser_GUI juceGui;

    using namespace roomviewscene;
    const auto outputFolder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    const auto roomFolder = outputFolder.getChildFile ("window-room");
    roomFolder.deleteRecursively();
    if (const auto error = roomfixture::writeRoom (roomSpec(), roomFolder); error.isNotEmpty())
        return fail (error);

    // The plan stretched to 12 : 5 for a room of 12 x 8 m.
    {
        const auto planFile = roomFolder.getChildFile ("room.jpg");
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
    settle (*processor);
    runMessages (500);

    // A margin around the window: a box or chooser outside it would show.
    const auto around = window.getScreenBounds().expanded (120, 100).getIntersection ({ 0, 0, 1280, 1024 });
    bool ok = writePng (grabScreen (around), outputFolder.getChildFile ("window-knn-stretched.png"));

    const auto empty = outputFolder.getChildFile ("not-a-room");
    empty.createDirectory();
    window.roomChosen (empty);
    runMessages (500);
    ok = writePng (grabScreen (around), outputFolder.getChildFile ("window-error-box.png")) && ok;

    for (int i = juce::TopLevelWindow::getNumTopLevelWindows(); --i >= 0;)
        if (auto* box = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            box->exitModalState (0);
    runMessages (200);

    if (juce::FileChooser::isPlatformDialogAvailable())
        std::cout << "a native chooser is installed: it runs as a program of its own and is not grabbed" << std::endl;
    else
    {
        window.buttonClicked (&window.loadConfigButton);
        runMessages (700);
        ok = writePng (grabScreen (around), outputFolder.getChildFile ("window-folder-chooser.png")) && ok;
    }

    processor->editorBeingDeleted (editor.get());
    editor.reset();
    runMessages (100);
    processor.reset();
    return ok ? 0 : 1;
}
