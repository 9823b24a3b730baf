#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

// Writes the parameters' values into the parameter tree on the message thread, in place of
// the tree's own timer, and runs one more job of the owner's on each tick.
//
// The tree's own timer cannot be stopped safely from another thread: JUCE's stopTimer does
// not wait for a callback that is running, and the tree's callback restarts its timer when
// it ends. A host that destroys the processor on its own thread while the message thread is
// inside that callback frees the tree under it. This timer's callback runs under a lock that
// detach() takes, so once detach() has returned no tick touches the owner, whatever thread
// called it, and the timer object itself is released on the message thread.
class ParameterTreeFlusher
{
public:
    // Takes the tree's timer out of service at once (the tree is constructed just before).
    ParameterTreeFlusher (juce::AudioProcessorValueTreeState& tree, std::function<void()> afterFlush);
    ~ParameterTreeFlusher();

    // Waits for a tick that is running, then no tick runs again. Any thread; never waits for
    // the message thread itself.
    void detach();

private:
    class Ticker;
    juce::ReferenceCountedObjectPtr<Ticker> ticker;

    JUCE_DECLARE_NON_COPYABLE (ParameterTreeFlusher)
};
