// Host automation on the audio thread while the window is open, opened and closed: the audio
// thread must neither allocate nor post to the message queue, whatever the window binds.

#include "EditorWindowHarness.h"
#include "support/CountingAllocator.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace
{
// JUCE's Linux message queue announces every posted message with a one-byte write(2) to its
// socket, so a write by the audio thread is a post (the audio thread writes no file). The
// binary's own write() takes the symbol over and hands each call on to the next definition
// (libc's, or a sanitizer's), looked up before any counted thread runs.
using WriteFunction = ssize_t (*) (int, const void*, size_t);
WriteFunction findNextWrite() { return reinterpret_cast<WriteFunction> (dlsym (RTLD_NEXT, "write")); }
const WriteFunction nextWrite = findNextWrite();
std::atomic<long> audioThreadWrites { 0 };
} // namespace

extern "C" ssize_t write (int fd, const void* data, size_t size)
{
    if (countAllocations)
        audioThreadWrites.fetch_add (1, std::memory_order_relaxed);
    // Another file's static initialiser may write before this file's have run.
    static const WriteFunction next = nextWrite != nullptr ? nextWrite : findNextWrite();
    return next (fd, data, size);
}

namespace
{
using editorharness::EditorTest;
using editorharness::runMessages;

TEST_F (EditorTest, HostAutomationWithTheWindowOpenPostsAndAllocatesNothing)
{
    ASSERT_NE (nextWrite, nullptr);
    constexpr int blockSize = 256;
    harness::prepare (*processor, 48000.0, blockSize);

    const auto& parameters = processor->getParameters();
    juce::AudioBuffer<float> buffer (harness::bufferChannels (*processor), blockSize);
    juce::MidiBuffer midi;

    std::atomic<bool> stop { false };
    std::atomic<long> blocks { 0 };
    audioThreadAllocations = 0;
    audioThreadWrites = 0;

    // The host's audio thread: every block it delivers a new value of every parameter, as
    // JUCE's VST3 client does before processBlock, then runs the block.
    std::thread audio ([&] {
        countAllocations = true;
        for (long block = 0; ! stop.load(); ++block)
        {
            for (int i = 0; i < parameters.size(); ++i)
                parameters[i]->setValueNotifyingHost (std::fmod (0.37f * (float) block + 0.01f * (float) i, 1.0f));
            buffer.clear();
            processor->processBlock (buffer, midi);
            blocks.fetch_add (1);
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        countAllocations = false;
    });

    // The window opens, follows the automation for a while and closes, three times over; the
    // third time the automation stops while the window is open.
    for (int round = 0; round < 3; ++round)
    {
        openEditor();
        runMessages (150);
        if (round < 2)
        {
            closeEditor();
            runMessages (20);
        }
    }
    stop = true;
    audio.join();

    // What the audio thread left is what the window shows.
    runMessages (80);
    auto* gain = processor->parameters.getParameter ("masterGain");
    EXPECT_NEAR (editor->gainSlider.getValue(), gain->convertFrom0to1 (gain->getValue()), 1e-3);
    auto* interpolation = processor->parameters.getParameter ("interpMode");
    EXPECT_EQ (editor->interpolationComboBox.getSelectedItemIndex(), interpolation->getValue() >= 0.5f ? 1 : 0);
    for (int i : { 0, 63 })
        EXPECT_EQ (editor->inputControlComponent.channelToggles[(size_t) i].getToggleState(),
                   processor->inputMuteParameters[(size_t) i]->load() >= 0.5f) << i;

    EXPECT_GT (blocks.load(), 30);
    EXPECT_EQ (audioThreadWrites.load(), 0) << "messages posted by the audio thread";
    EXPECT_EQ (audioThreadAllocations.load(), 0) << "allocations by the audio thread";
}
} // namespace
