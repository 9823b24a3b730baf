#pragma once

#include <cstdint>

// The sequence of glibc's srand()/rand() (the default additive feedback generator),
// without the process-wide state: each owner gets its own reproducible sequence,
// whatever other threads draw meanwhile. A new generator is in the state glibc has
// before any srand() call, which equals srand(1).
class GlibcRandom
{
public:
    GlibcRandom() noexcept;

    void seed (unsigned int seedValue) noexcept;

    // Next value in 0 ... 2147483647, as rand() would return it.
    int next() noexcept;

private:
    static constexpr int degree = 31;
    static constexpr int separation = 3;

    std::uint32_t state[degree];
    int front = separation;
    int rear = 0;
};
