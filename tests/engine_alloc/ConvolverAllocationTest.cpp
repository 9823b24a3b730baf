/*
 * Counts every heap allocation of the process, through replacements of the global operator new and
 * delete. The count is active only while a flag is set. The test prepares a convolver and loads a
 * response while counting is off. Then it runs 600 blocks of changing size, mode and crossfade
 * time while counting, and swaps in other responses along the way. It expects the count to stay at
 * zero.
 */
#include <gtest/gtest.h>

#include "engine/MonoToMultiConv.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Every heap allocation of the process is counted while `counting` is set.
namespace
{
std::atomic<bool> counting { false };
std::atomic<long> allocations { 0 };

void* countedAlloc (std::size_t size)
{
    if (counting.load (std::memory_order_relaxed))
        allocations.fetch_add (1, std::memory_order_relaxed);
    // A zero-byte request becomes one byte, so new still returns a non-null pointer. If malloc
    // fails, the call throws bad_alloc.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return countedAlloc (size); }
void* operator new[] (std::size_t size) { return countedAlloc (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    // The nothrow forms turn that throw into nullptr.
    try { return countedAlloc (size); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAlloc (size); } catch (...) { return nullptr; }
}
// Each delete form hands the memory straight back to free and counts nothing.
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }

namespace
{
juce::AudioBuffer<float> response (int channels, int length, float gain)
{
    juce::AudioBuffer<float> ir (channels, length);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < length; ++i)
            ir.setSample (c, i, gain * (float) ((i * 7 + c) % 13 - 6) / (float) (i + 1));
    return ir;
}

// process allocates nothing after prepare: in both modes, with blocks of every size up to
// and beyond the first partition, through fade starts, ramp rebuilds and fade ends.
TEST (ConvolverAllocation, ProcessAllocatesNothing)
{
    MonoToMultiConv conv;
    conv.prepare ({ 48000.0, 256, 1 }, 4, 256, 32768, 40000, 2, 1.0f);
    auto first = response (4, 40000, 1.0f);
    auto second = response (4, 40000, 0.5f);
    ASSERT_TRUE (conv.setImpulseResponse (first));

    juce::AudioBuffer<float> buffer (6, 1024);
    allocations = 0;
    counting = true;
    int staged = 0;
    juce::AudioBuffer<float>* toStage = nullptr;
    for (int b = 0; b < 600; ++b)
    {
        // Every 31st block is 1000 samples long; the others are 1 + (b * 37) % 256. For example, b
        // = 1 gives 38 and b = 7 gives 4.
        const int n = b % 31 == 0 ? 1000 : 1 + (b * 37) % 256;
        // The last argument asks JUCE to avoid reallocating, so sizes within the first 1024
        // samples reuse the buffer's memory.
        buffer.setSize (6, n, false, false, true);
        buffer.clear();
        buffer.setSample (0, 0, 1.0f);
        conv.setCrossfadeTime (b < 300 ? 0.005f : 0.02f);
        // The mode flag flips every 50 blocks.
        conv.process (buffer, (b / 50) % 2 == 0);
        if (b == 200 || b == 400)
            toStage = b == 200 ? &second : &first;
        if (toStage != nullptr)
        {
            counting = false; // staging belongs to the loading side; it retries until taken
            if (conv.setImpulseResponse (*toStage))
                toStage = nullptr, ++staged;
            counting = true;
        }
    }
    counting = false;
    // The workers are awaited only after counting stops, so any allocation they make while
    // finishing is not counted.
    conv.waitForWorkers();
    EXPECT_EQ (staged, 2);
    EXPECT_EQ (allocations.load(), 0);
}
} // namespace
