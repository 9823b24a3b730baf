#include "processor/ParameterTreeFlusher.h"

namespace
{
// The tree inherits its timer privately; a C-style cast is the one conversion the language
// allows to an inaccessible base. Only its flush and its interval are used, on the message
// thread (or before any tick can run).
juce::Timer& timerOf (juce::AudioProcessorValueTreeState& tree) noexcept
{
    return (juce::Timer&) tree;
}
} // namespace

class ParameterTreeFlusher::Ticker : public juce::ReferenceCountedObject,
                                     private juce::Timer
{
public:
    Ticker (juce::AudioProcessorValueTreeState& t, std::function<void()> after)
        : tree (&t), afterFlush (std::move (after))
    {
        // The tree's own timer, started by its constructor, never runs a callback from here on
        // (should one have begun meanwhile and restarted it, the first tick stops it again).
        timerOf (t).stopTimer();
        startTimer (flushIntervalMs);
    }

    void detach()
    {
        const juce::ScopedLock locked (lock);
        if (tree != nullptr)
            timerOf (*tree).stopTimer();
        tree = nullptr;
        afterFlush = nullptr;
        stopTimer();
    }

private:
    void timerCallback() override
    {
        const juce::ScopedLock locked (lock);
        if (tree == nullptr)
        {
            stopTimer();
            return;
        }

        // The tree's callback flushes every changed value under the tree's own lock and sets
        // its next interval (short after a change, longer while nothing changes): this timer
        // takes that interval over and the tree's timer stays stopped. Both happen on this
        // thread, so the tree's timer cannot fire in between.
        auto& treeTimer = timerOf (*tree);
        treeTimer.timerCallback();
        const auto interval = juce::jmax (1, treeTimer.getTimerInterval());
        treeTimer.stopTimer();

        if (afterFlush != nullptr)
            afterFlush();

        if (interval != getTimerInterval())
            startTimer (interval);
    }

    static constexpr int flushIntervalMs = 100; // the tree's own first interval

    juce::CriticalSection lock;
    juce::AudioProcessorValueTreeState* tree;
    std::function<void()> afterFlush;
};

ParameterTreeFlusher::ParameterTreeFlusher (juce::AudioProcessorValueTreeState& tree, std::function<void()> afterFlush)
    : ticker (new Ticker (tree, std::move (afterFlush)))
{
}

ParameterTreeFlusher::~ParameterTreeFlusher()
{
    detach();
}

void ParameterTreeFlusher::detach()
{
    if (ticker == nullptr)
        return;
    ticker->detach();

    // A timer is destroyed where its callbacks run: JUCE's timer thread may have picked it
    // for a callback just before it was stopped. Released here when there is no message
    // thread (then no callback can come either).
    auto last = std::move (ticker);
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && ! mm->isThisTheMessageThread())
        juce::MessageManager::callAsync ([released = std::move (last)] {});
}
