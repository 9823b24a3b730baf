#include "processor/StateHandOver.h"

#include <cstring>

const juce::Identifier StateHandOver::roomDirectoryPathProperty { "RoomDirectoryPath" };
const juce::Identifier StateHandOver::roomScenarioProperty { "RoomScenario" };
const juce::Identifier StateHandOver::numOutputsProperty { "numOutputs" };
const juce::String StateHandOver::numOutputsParameterId { "numOutputs" };

namespace
{
juce::uint64 packOutputCount (int count, float value) noexcept
{
    juce::uint32 bits;
    std::memcpy (&bits, &value, sizeof (bits));
    return ((juce::uint64) (juce::uint32) count << 32) | bits;
}

std::pair<int, float> unpackOutputCount (juce::uint64 packed) noexcept
{
    const auto bits = (juce::uint32) (packed & 0xffffffffu);
    float value;
    std::memcpy (&value, &bits, sizeof (value));
    return { (int) (juce::uint32) (packed >> 32), value };
}
} // namespace

StateHandOver::StateHandOver (juce::AudioProcessorValueTreeState& p, juce::CriticalSection& lock)
    : parameters (p), stateLock (lock), delivery (new Delivery())
{
    delivery->target = this;
}

StateHandOver::~StateHandOver() { close(); }

void StateHandOver::close()
{
    const juce::ScopedLock locked (delivery->lock);
    delivery->target = nullptr;
}

void StateHandOver::postRoomDirectory (const juce::String& path)
{
    {
        const juce::SpinLock::ScopedLockType locked (pendingLock);
        roomDirectory = path;
    }
    post();
}

void StateHandOver::postScenario (const juce::String& name)
{
    {
        const juce::SpinLock::ScopedLockType locked (pendingLock);
        scenario = name;
    }
    post();
}

void StateHandOver::postOutputCount (int count, float parameterValue, bool mayPost) noexcept
{
    outputCount = packOutputCount (count, parameterValue);
    if (mayPost)
        post();
}

void StateHandOver::deliverPending()
{
    if (outputCount.load() == noOutputCount && ! pendingRoomDirectory() && ! pendingScenario())
        return;
    writePending();
}

std::optional<juce::String> StateHandOver::pendingRoomDirectory() const
{
    const juce::SpinLock::ScopedLockType locked (pendingLock);
    return roomDirectory;
}

std::optional<juce::String> StateHandOver::pendingScenario() const
{
    const juce::SpinLock::ScopedLockType locked (pendingLock);
    return scenario;
}

std::optional<int> StateHandOver::pendingOutputCount() const noexcept
{
    const auto packed = outputCount.load();
    if (packed == noOutputCount)
        return std::nullopt;
    return unpackOutputCount (packed).first;
}

void StateHandOver::discardPending()
{
    {
        const juce::SpinLock::ScopedLockType locked (pendingLock);
        roomDirectory.reset();
        scenario.reset();
    }
    outputCount = noOutputCount;
}

void StateHandOver::mergeInto (juce::ValueTree& copy) const
{
    if (auto path = pendingRoomDirectory())
        copy.setProperty (roomDirectoryPathProperty, *path, nullptr);
    if (auto name = pendingScenario())
        copy.setProperty (roomScenarioProperty, *name, nullptr);

    const auto packed = outputCount.load();
    if (packed == noOutputCount)
        return;
    const auto [count, value] = unpackOutputCount (packed);
    copy.setProperty (numOutputsProperty, count, nullptr);

    const auto child = copy.getChildWithProperty ("id", numOutputsParameterId);
    if (child.isValid())
        copy.getChild (copy.indexOf (child)).setProperty ("value", value, nullptr);
}

void StateHandOver::post() noexcept
{
    // On the message thread the write happens now; elsewhere one message carries every
    // value posted until it is delivered.
    // (Only when the state lock is free or already ours: a caller that holds a lock which a
    // restore takes after the state lock must not wait for it here.)
    // The caller is a call into the processor, so the hand-over is alive: no delivery lock.
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager != nullptr && messageManager->isThisTheMessageThread() && stateLock.tryEnter())
    {
        writePendingLocked();
        stateLock.exit();
        return;
    }

    if (! delivery->posted.exchange (true))
        if (! delivery->post())
            delivery->posted = false;
}

void StateHandOver::Delivery::messageCallback()
{
    posted = false; // a value posted while writing brings another delivery
    const juce::ScopedLock locked (lock);
    if (target != nullptr)
        target->writePending();
}

void StateHandOver::writePending()
{
    const juce::ScopedLock locked (stateLock);
    writePendingLocked();
}

void StateHandOver::writePendingLocked()
{
    std::optional<juce::String> path, name;
    {
        const juce::SpinLock::ScopedLockType pending (pendingLock);
        path = roomDirectory;
        name = scenario;
    }

    auto& state = parameters.state;
    if (path)
        state.setProperty (roomDirectoryPathProperty, *path, nullptr);
    if (name)
        state.setProperty (roomScenarioProperty, *name, nullptr);

    // The readers answer from the pending values until the tree holds them; a value posted
    // meanwhile stays pending for the next write.
    {
        const juce::SpinLock::ScopedLockType pending (pendingLock);
        if (path && roomDirectory == path)
            roomDirectory.reset();
        if (name && scenario == name)
            scenario.reset();
    }

    const auto packed = outputCount.exchange (noOutputCount);
    if (packed != noOutputCount)
    {
        const auto [count, value] = unpackOutputCount (packed);
        state.setProperty (numOutputsProperty, count, nullptr);
        // Notifies the host and, when the value changes, the processor's listener.
        parameters.getParameterAsValue (numOutputsParameterId) = value;
    }
}
