// Opens Aulix.vst3's editor through JUCE's VST3 hosting on an X server (run it under Xvfb),
// with a room, plays silence through it in real time, drags the moving marker across the
// plan with real X pointer events, waits for the node selection to follow, and saves
// screenshots of the editor window: default size, larger, controls hidden, mute panel open,
// and the error box after dropping a folder that is not a room. Checks a few pixels of each.
//
// Usage: aulix_editorhost <Aulix.vst3> <room directory> <output folder>
// The room is expected to be 8 m x 6 m with the receiver locked and nodes at 1.5 m spacing
// from (1.5, 1) (tools/roomfixture's demo room). Exit code 0 when every check passed.

#include "EditorHostSupport.h"
#include "XInput.h"
#include "tools/hoststate/HostSupport.h"

using namespace editorhost;

namespace
{
bool isLitNode (juce::Colour c) { return c.getRed() > 225 && c.getGreen() < 215 && c.getRed() - c.getGreen() > 30; }
} // namespace

int main (int argc, char** argv)
{
    if (argc < 4)
    {
        std::cerr << "usage: aulix_editorhost <Aulix.vst3> <room directory> <output folder>" << std::endl;
        return 2;
    }
    XSetErrorHandler (ignoreXErrors);

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto bundle = cwd.getChildFile (argv[1]);
    const auto room = cwd.getChildFile (argv[2]);
    const auto outDir = cwd.getChildFile (argv[3]);
    outDir.createDirectory();

    juce::ScopedJuceInitialiser_GUI juceGui;
    XInput x;
    if (! x.isOpen())
    {
        std::cerr << "no X display" << std::endl;
        return 2;
    }

    juce::String error;
    auto instance = hoststate::createInstance (bundle, 48000.0, 256, error);
    if (instance == nullptr)
    {
        std::cerr << error << std::endl;
        return 2;
    }
    check (hoststate::setMainBuses (*instance, juce::AudioChannelSet::mono(), juce::AudioChannelSet::ambisonic (1)),
           "mono in, first-order ambisonic out");

    // The marker starts near the top left corner of the plan, far from the nodes it is dragged to.
    juce::StringPairArray values;
    values.set ("moveablePosX", "0.1");
    values.set ("moveablePosY", "0.9");
    check (hoststate::restoreState (*instance, room, values), "state with the room restored");

    instance->prepareToPlay (48000.0, 256);
    AudioThread audio (*instance, 256);
    audio.startThread();

    auto* editor = instance->createEditorIfNeeded();
    if (editor == nullptr)
    {
        std::cerr << "no editor" << std::endl;
        return 2;
    }

    {
        HostWindow window (*editor);
        window.addToDesktop (0);
        window.setTopLeftPosition (0, 0);
        window.setVisible (true);
        runMessages (2000);

        auto between = [] { runMessages (30); };
        auto grabWindow = [&] { return x.grab (window.getScreenBounds()); };

        check (window.getWidth() == 600 && window.getHeight() == 535,
               "editor opens at 600 x 535 (" + juce::String (window.getWidth()) + " x " + juce::String (window.getHeight()) + ")");

        // Default size: drag the marker to (3.5, 2.7) m; the nodes at (3, 2.5) and (4.5, 2.5) m
        // are then in use whichever way the grid's cells are split.
        auto l = EditorLayout::compute (600, 535, 30, false, planWidth, planHeight);
        const auto node = metresToScreen (l, 4.5, 2.5) - juce::Point<int> (8, 0); // left half of its disc
        const auto farNode = metresToScreen (l, 6.0, 4.0) - juce::Point<int> (8, 0);
        auto before = grabWindow();
        check (isClose (before.getPixelAt (300, 1), juce::Colour (0xff2c2c2c)), "window background at the top "
               + describe (before.getPixelAt (300, 1)));
        check (! isLitNode (before.getPixelAt (node.x, node.y)), "node at (4.5, 2.5) m unlit before the drag "
               + describe (before.getPixelAt (node.x, node.y)));

        x.drag (metresToScreen (l, 0.8, 5.4), metresToScreen (l, 3.5, 2.7), 12, between);

        juce::Image after;
        bool followed = false;
        for (int i = 0; i < 100 && ! followed; ++i)
        {
            runMessages (100);
            after = grabWindow();
            followed = isLitNode (after.getPixelAt (node.x, node.y));
        }
        check (followed, "node at (4.5, 2.5) m lit after the drag " + describe (after.getPixelAt (node.x, node.y)));
        check (! isLitNode (after.getPixelAt (farNode.x, farNode.y)), "node at (6, 4) m stays unlit");
        const auto marker = metresToScreen (l, 3.5, 2.7);
        check (showsSourceMarker (after, marker),
               "moving source marker under the pointer " + describe (after.getPixelAt (marker.x - 6, marker.y)));
        check (savePng (after, outDir.getChildFile ("editor-default.png")), "editor-default.png");

        // Larger.
        editor->setSize (1000, 700);
        runMessages (800);
        l = EditorLayout::compute (1000, 700, 30, false, planWidth, planHeight);
        auto large = grabWindow();
        check (window.getWidth() == 1000 && window.getHeight() == 700, "window follows to 1000 x 700");
        const auto lit = metresToScreen (l, 4.5, 2.5) - juce::Point<int> (8, 0);
        check (isLitNode (large.getPixelAt (lit.x, lit.y)), "node still lit at the larger size "
               + describe (large.getPixelAt (lit.x, lit.y)));
        check (savePng (large, outDir.getChildFile ("editor-large.png")), "editor-large.png");

        // Controls hidden: the plan takes the column's place.
        x.click (l.showHideButton.getCentre(), between);
        const auto hiddenLayout = EditorLayout::compute (1000, 700, 30, true, planWidth, planHeight);
        const auto inPlan = hiddenLayout.room.getCentre().translated (hiddenLayout.room.getWidth() / 4, 0);
        // Repainted within a few seconds, however loaded the machine (sanitizer builds).
        juce::Image hidden;
        bool planShown = false;
        for (int i = 0; i < 50 && ! planShown; ++i)
        {
            runMessages (100);
            hidden = grabWindow();
            planShown = hidden.getPixelAt (inPlan.x, inPlan.y).getBrightness() > 0.7f;
        }
        check (hiddenLayout.room.getRight() > l.column.getX() && inPlan.x > l.column.getX() && planShown,
               "plan where the column was " + describe (hidden.getPixelAt (inPlan.x, inPlan.y)));
        check (savePng (hidden, outDir.getChildFile ("editor-controls-hidden.png")), "editor-controls-hidden.png");
        x.click (hiddenLayout.showHideButton.getCentre(), between);
        runMessages (500);

        // Mute panel.
        x.click (l.muteButton.getCentre(), between);
        runMessages (500);
        auto mute = grabWindow();
        const auto panel = l.inputControl;
        check (isClose (mute.getPixelAt (panel.getX(), panel.getCentreY()), juce::Colour (0xff87cefa), 30),
               "mute panel's accent frame " + describe (mute.getPixelAt (panel.getX(), panel.getCentreY())));
        check (isClose (mute.getPixelAt (panel.getX() + 3, panel.getY() + 3), juce::Colour (0xff2c2c2c)),
               "mute panel's background " + describe (mute.getPixelAt (panel.getX() + 3, panel.getY() + 3)));
        check (savePng (mute, outDir.getChildFile ("editor-mute-panel.png")), "editor-mute-panel.png");
        x.click (l.muteButton.getCentre(), between);
        runMessages (300);

        // A dropped folder that is not a room: the error box, the room stays.
        auto notARoom = outDir.getChildFile ("not-a-room");
        notARoom.createDirectory();
        const auto screen = juce::Rectangle<int> (0, 0, 1280, 1024);
        auto beforeDrop = x.grab (screen);
        check (x.dropFile (notARoom, l.room.getCentre(), [] { runMessages (20); }), "drop accepted by the editor");
        runMessages (1500);
        auto afterDrop = x.grab (screen);
        int changed = 0;
        for (int py = 0; py < 1024; py += 4)
            for (int px = 0; px < 1280; px += 4)
                changed += beforeDrop.getPixelAt (px, py) != afterDrop.getPixelAt (px, py) ? 1 : 0;
        check (changed > 500, "a box appeared after the bad drop (" + juce::String (changed) + " samples changed)");
        // The box sits over the window's middle: the plan's paper near its top left corner,
        // clear of the box, shows that the room stays shown.
        const auto paper = metresToScreen (l, 0.5, 5.5);
        check (isClose (afterDrop.getPixelAt (paper.x, paper.y), juce::Colour (0xfff5f5f5), 30),
               "the room stays shown behind it " + describe (afterDrop.getPixelAt (paper.x, paper.y)));
        check (savePng (afterDrop, outDir.getChildFile ("editor-error-box.png")), "editor-error-box.png");

        window.removeChildComponent (editor);
    }

    audio.stopThread (5000);
    delete editor;
    instance->releaseResources();
    instance.reset();
    std::cout << (failures() == 0 ? "all checks passed" : juce::String (failures()) + " checks failed") << std::endl;
    return failures() == 0 ? 0 : 1;
}
