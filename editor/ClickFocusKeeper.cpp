#include "editor/ClickFocusKeeper.h"

ClickFocusKeeper::ClickFocusKeeper (juce::Component& ownerToWatch) : owner (ownerToWatch)
{
    owner.addMouseListener (this, true);
    juce::Desktop::getInstance().addFocusChangeListener (this);
}

ClickFocusKeeper::~ClickFocusKeeper()
{
    keep (nullptr);
    juce::Desktop::getInstance().removeFocusChangeListener (this);
    owner.removeMouseListener (this);
}

// Called after the clicked component's own handlers, so a focus they moved on purpose (a
// dialog opened by a button, a label's editor shown on mouse-up) is the one kept.
void ClickFocusKeeper::noteClick()
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    keep (focused != nullptr && owner.isParentOf (focused) ? focused : nullptr);
}

void ClickFocusKeeper::keep (juce::Component* component)
{
    if (component == clicked.get())
        return;

    if (auto* previous = clicked.get())
        previous->removeKeyListener (this);

    clicked = component;

    if (component != nullptr)
        component->addKeyListener (this);
}

// The clicked component has its first key: focus moved from now on is the user's doing.
bool ClickFocusKeeper::keyPressed (const juce::KeyPress&, juce::Component*)
{
    keep (nullptr);
    return false;
}

// Desktop calls this asynchronously after any focus change in the process, so `focused` may
// be stale; the current state is read again.
void ClickFocusKeeper::globalFocusChanged (juce::Component*)
{
    auto* wanted = clicked.get();
    auto* focused = juce::Component::getCurrentlyFocusedComponent();

    if (wanted == nullptr || focused == wanted || focused == nullptr || ! owner.isParentOf (focused))
        return;

    auto* peer = owner.getPeer();

    if (peer == nullptr || ! peer->isFocused() || ! wanted->isShowing() || ! wanted->getWantsKeyboardFocus()
        || wanted->isCurrentlyBlockedByAnotherModalComponent())
    {
        keep (nullptr);
        return;
    }

    wanted->grabKeyboardFocus();
}
