#pragma once

#include <cstdint>

// The spectral work the calling thread has done, in floating-point operations as they are
// usually counted: 2.5 N log2 N for a real transform of size N, 4 N for the product of two
// packed spectra of size N (N / 2 complex multiply-adds). Benchmarks read it around a block to
// tell a block that computed too much from one the machine held up: the thread's CPU clock
// cannot, since on a virtual machine it also runs while the host has the processor.
// Counting is one add per channel result.
struct ComputeTally
{
    std::int64_t operations = 0;

    void addTransforms (int size, int count = 1) noexcept
    {
        int log2Size = 0;
        while ((1 << (log2Size + 1)) <= size)
            ++log2Size;
        operations += (std::int64_t) count * 5 * size * log2Size / 2;
    }

    void addProducts (int size, int count) noexcept { operations += (std::int64_t) count * 4 * size; }

    static ComputeTally& ofThisThread() noexcept
    {
        static thread_local ComputeTally tally;
        return tally;
    }
};
