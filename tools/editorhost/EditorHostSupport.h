#pragma once

// What the editor host programs share: their checks, pumping the host's message loop,
// real-time blocks of silence, the host's window around a plug-in editor, and the room
// fixture's geometry on screen.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include "editor/EditorLayout.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace editorhost
{
// JUCE installs no X error handler outside a standalone app; the first harmless X error
// would end the process otherwise.
inline int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

// tools/roomfixture's demo room: 8 m x 6 m, its plan 320 x 240 px (40 px per metre).
constexpr double roomWidth = 8.0, roomHeight = 6.0;
constexpr int planWidth = 320, planHeight = 240;

inline int& failures()
{
    static int count = 0;
    return count;
}

inline void check (bool ok, const juce::String& what)
{
    std::cout << (ok ? "ok:     " : "FAILED: ") << what << std::endl;
    failures() += ok ? 0 : 1;
}

// False when the file could not be written.
inline bool savePng (const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    return image.isValid() && out.openedOk() && png.writeImageToStream (image, out);
}

inline void runMessages (int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);
    do
    {
        for (int i = 0; i < 50 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
        {
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    } while (std::chrono::steady_clock::now() < end);
}

// Real-time blocks of silence, as a playing host sends them: they start the plug-in's loader
// and wake its auralizers.
class AudioThread : public juce::Thread
{
public:
    AudioThread (juce::AudioPluginInstance& p, int blockSize) : juce::Thread ("audio"), instance (p), block (blockSize) {}
    ~AudioThread() override { stopThread (5000); }

    void run() override
    {
        const int channels = juce::jmax (instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
        juce::AudioBuffer<float> buffer (channels, block);
        juce::MidiBuffer midi;
        while (! threadShouldExit())
        {
            buffer.clear();
            instance.processBlock (buffer, midi);
            wait (5);
        }
    }

private:
    juce::AudioPluginInstance& instance;
    const int block;
};

// The host's window: the plug-in's editor at its top left, following the editor's size.
class HostWindow : public juce::Component
{
public:
    explicit HostWindow (juce::AudioProcessorEditor& e) : editor (e)
    {
        addAndMakeVisible (editor);
        setSize (editor.getWidth(), editor.getHeight());
    }
    void childBoundsChanged (juce::Component*) override { setSize (editor.getWidth(), editor.getHeight()); }

private:
    juce::AudioProcessorEditor& editor;
};

// A point of the room in the editor's coordinates.
inline juce::Point<int> metresToScreen (const EditorLayout& l, double x, double y)
{
    const auto r = l.room;
    return { r.getX() + (int) std::lround (x / roomWidth * r.getWidth()),
             r.getY() + (int) std::lround ((1.0 - y / roomHeight) * r.getHeight()) };
}

inline bool isClose (juce::Colour a, juce::Colour b, int tolerance = 12)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
           && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

// The moving source marker's fill, looked for just left of its centre.
inline bool showsSourceMarker (const juce::Image& window, juce::Point<int> centre)
{
    return isClose (window.getPixelAt (centre.x - 6, centre.y), juce::Colour (0xffff4040), 30);
}

inline juce::String describe (juce::Colour c) { return "#" + c.toDisplayString (false); }
} // namespace editorhost
