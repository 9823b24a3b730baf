// Two instances of Aulix.vst3 with their windows open side by side in one JUCE host on an X
// server (run it under Xvfb); the first window is closed, and the second must keep working:
// it follows a host parameter change and a pointer drag of its moving marker. Hosts hand all
// of a plug-in's views one run loop, through which the plug-in's windows get their events,
// timers and repaints.
//
// Usage: aulix_two_windows <Aulix.vst3> <room directory>
// The room is tools/roomfixture's demo room (8 m x 6 m, receiver locked). Exit code 0 when
// every check passed.

#include "EditorHostSupport.h"
#include "XInput.h"
#include "tools/hoststate/HostSupport.h"

#include <memory>

using namespace editorhost;

namespace
{
// One instance playing silence, its window open at `position` on the screen.
struct OpenInstance
{
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<AudioThread> audio;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    std::unique_ptr<HostWindow> window;

    bool open (const juce::File& bundle, const juce::File& room, juce::Point<int> position)
    {
        juce::String error;
        instance = hoststate::createInstance (bundle, 48000.0, 256, error);
        if (instance == nullptr)
        {
            std::cerr << error << std::endl;
            return false;
        }
        hoststate::setMainBuses (*instance, juce::AudioChannelSet::mono(), juce::AudioChannelSet::ambisonic (1));
        juce::StringPairArray values;
        values.set ("moveablePosX", "0.1");
        values.set ("moveablePosY", "0.9");
        if (! hoststate::restoreState (*instance, room, values))
            return false;
        instance->prepareToPlay (48000.0, 256);
        audio = std::make_unique<AudioThread> (*instance, 256);
        audio->startThread();

        editor.reset (instance->createEditorIfNeeded());
        if (editor == nullptr)
            return false;
        window = std::make_unique<HostWindow> (*editor);
        window->addToDesktop (0);
        window->setTopLeftPosition (position);
        window->setVisible (true);
        return true;
    }

    void closeWindow()
    {
        if (window != nullptr)
            window->removeChildComponent (editor.get());
        editor.reset();
        window.reset();
    }

    void close()
    {
        closeWindow();
        audio.reset(); // stops the thread
        if (instance != nullptr)
            instance->releaseResources();
        instance.reset();
    }

    juce::Image grab (XInput& x) const { return x.grab (window->getScreenBounds()); }
    juce::Point<int> toScreen (juce::Point<int> p) const { return p + window->getScreenPosition(); }
};

// Waits for the window to draw the source marker at (x, y) m, as the plug-in repaints it.
bool markerShownAt (const OpenInstance& i, XInput& x, const EditorLayout& l, double metresX, double metresY)
{
    for (int attempt = 0; attempt < 40; ++attempt)
    {
        runMessages (50);
        if (showsSourceMarker (i.grab (x), metresToScreen (l, metresX, metresY)))
            return true;
    }
    return false;
}

// Sets the position parameters from the host, as automation does.
void setPositionFromHost (juce::AudioPluginInstance& instance, double metresX, double metresY)
{
    auto& params = instance.getParameters();
    params[0]->setValueNotifyingHost ((float) (metresX / roomWidth));
    params[1]->setValueNotifyingHost ((float) (metresY / roomHeight));
}

juce::String position (juce::AudioPluginInstance& instance)
{
    auto& params = instance.getParameters();
    return "(" + juce::String (params[0]->getValue() * roomWidth, 2) + ", "
           + juce::String (params[1]->getValue() * roomHeight, 2) + ") m";
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: aulix_two_windows <Aulix.vst3> <room directory>" << std::endl;
        return 2;
    }
    XSetErrorHandler (ignoreXErrors);

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto bundle = cwd.getChildFile (argv[1]);
    const auto room = cwd.getChildFile (argv[2]);

    juce::ScopedJuceInitialiser_GUI juceGui;
    XInput x;
    if (! x.isOpen())
    {
        std::cerr << "no X display" << std::endl;
        return 2;
    }

    OpenInstance first, second;
    if (! first.open (bundle, room, { 0, 0 }) || ! second.open (bundle, room, { 660, 0 }))
    {
        std::cerr << "cannot open both windows" << std::endl;
        return 2;
    }
    runMessages (2000);

    const auto l = EditorLayout::compute (600, 535, 30, false, planWidth, planHeight);
    auto between = [] { runMessages (30); };

    // Both windows work while both are open.
    setPositionFromHost (*first.instance, 2.0, 2.0);
    setPositionFromHost (*second.instance, 6.0, 2.0);
    check (markerShownAt (first, x, l, 2.0, 2.0), "first window follows the host to (2, 2) m");
    check (markerShownAt (second, x, l, 6.0, 2.0), "second window follows the host to (6, 2) m");

    first.closeWindow();
    runMessages (500);

    // After the first window closed, the second still follows the host...
    setPositionFromHost (*second.instance, 5.0, 4.0);
    check (markerShownAt (second, x, l, 5.0, 4.0), "second window follows the host to (5, 4) m after the first closed");

    // ... and the pointer: the marker dragged to (3, 3) m moves the plug-in's position, which
    // the host sees, and is drawn there.
    x.drag (second.toScreen (metresToScreen (l, 5.0, 4.0)), second.toScreen (metresToScreen (l, 3.0, 3.0)), 12, between);
    bool followed = false;
    for (int attempt = 0; attempt < 40 && ! followed; ++attempt)
    {
        runMessages (50);
        auto& params = second.instance->getParameters();
        followed = std::abs (params[0]->getValue() * roomWidth - 3.0) < 0.15
                   && std::abs (params[1]->getValue() * roomHeight - 3.0) < 0.15;
    }
    check (followed, "dragging in the second window moves its position to " + position (*second.instance));
    check (markerShownAt (second, x, l, 3.0, 3.0), "second window draws the dragged marker at (3, 3) m");

    second.close();
    first.close();
    std::cout << (failures() == 0 ? "all checks passed" : juce::String (failures()) + " checks failed") << std::endl;
    return failures() == 0 ? 0 : 1;
}
