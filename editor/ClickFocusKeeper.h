#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Keeps the keyboard focus on the component that a click inside `owner` gave it to, when
// JUCE's peer then hands it back to the component that had it before the click.
//
// Embedded in a host's window on Linux (Ardour's plug-in window, say), the view loses the X
// input focus at every click: the window manager focuses the host's top-level window, whose
// toolkit keeps the focus on a window of its own. JUCE's peer notes its focused component
// then (ComponentPeer::handleFocusLoss); the click focuses another one and sets the X focus
// back on the view; and when that comes in as a FocusIn, ComponentPeer::handleFocusGain makes
// the noted component the focused one again, without telling the clicked one. Keys then went
// to the older component (the file list, a button) while the clicked text box, which never
// learnt it lost the focus, still showed its caret.
//
// Only a change to another component inside `owner`, before the clicked one has seen a key,
// and while the view holds the X focus, is undone: focus leaving the view (to another window,
// to a pop-up menu) and focus moved by keys (Tab) stay as they are.
class ClickFocusKeeper : private juce::MouseListener,
                         private juce::FocusChangeListener,
                         private juce::KeyListener
{
public:
    explicit ClickFocusKeeper (juce::Component& owner);
    ~ClickFocusKeeper() override;

    // The component the last click focused, while it is kept; nullptr otherwise.
    juce::Component* getKeptComponent() const noexcept { return clicked.get(); }

private:
    void mouseDown (const juce::MouseEvent&) override { noteClick(); }
    void mouseUp (const juce::MouseEvent&) override { noteClick(); }
    void globalFocusChanged (juce::Component* focused) override;
    bool keyPressed (const juce::KeyPress&, juce::Component*) override;

    void noteClick();
    void keep (juce::Component* component);

    juce::Component& owner;
    juce::WeakReference<juce::Component> clicked;

    JUCE_DECLARE_NON_COPYABLE (ClickFocusKeeper)
};
