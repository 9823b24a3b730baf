#pragma once

// What the editor host does to the X server directly, on a connection of its own: real
// pointer input (XTest), screen grabs, and a file drop by the XDND protocol.

#include <juce_graphics/juce_graphics.h>

#include <X11/Xlib.h>

#include <functional>

class XInput
{
public:
    XInput();
    ~XInput();
    bool isOpen() const noexcept { return display != nullptr; }

    void moveTo (juce::Point<int> screenPosition);
    void press();
    void release();
    // Press at `from`, move in steps to `to`, release; `between` runs after every step.
    void drag (juce::Point<int> from, juce::Point<int> to, int steps, const std::function<void()>& between);
    void click (juce::Point<int> at, const std::function<void()>& between);

    juce::Image grab (juce::Rectangle<int> screenArea);

    // Drops `file` at a screen position onto the deepest window there that takes drops.
    // `between` runs the host's message loop while the target answers. True when the target
    // said it has finished.
    bool dropFile (const juce::File& file, juce::Point<int> at, const std::function<void()>& between);

private:
    ::Window findDropTarget (juce::Point<int> at);
    void sendClientMessage (::Window target, Atom type, long l0, long l1, long l2, long l3, long l4);
    void answerSelectionRequests (const juce::String& uriList);

    Display* display = nullptr;
    ::Window source = 0;
    bool dropFinished = false;
};
