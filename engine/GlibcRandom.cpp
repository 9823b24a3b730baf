#include "engine/GlibcRandom.h"

GlibcRandom::GlibcRandom() noexcept
{
    seed (1);
}

void GlibcRandom::seed (unsigned int seedValue) noexcept
{
    // glibc maps seed 0 to 1 and fills the table with the 16807 Park-Miller sequence,
    // computed by Schrage's method so that nothing overflows 31 bits.
    if (seedValue == 0)
        seedValue = 1;

    state[0] = seedValue;
    std::int64_t word = (std::int32_t) seedValue;

    for (int i = 1; i < degree; ++i)
    {
        const std::int64_t hi = word / 127773;
        const std::int64_t lo = word % 127773;
        word = 16807 * lo - 2836 * hi;

        if (word < 0)
            word += 2147483647;

        state[i] = (std::uint32_t) word;
    }

    front = separation;
    rear = 0;

    for (int i = 0; i < degree * 10; ++i)
        next();
}

int GlibcRandom::next() noexcept
{
    const std::uint32_t value = state[front] += state[rear];

    if (++front >= degree)
        front = 0;

    if (++rear >= degree)
        rear = 0;

    return (int) (value >> 1);
}
