#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

// A zero-initialised float array on a 64-byte boundary, so that FFTW plans made on
// one such array run on any other with their SIMD paths. Swapping exchanges the
// storage without copying or allocating, which is what the cross-fade exchanges need.
class AlignedFloats
{
public:
    static constexpr std::size_t alignment = 64;

    AlignedFloats() = default;
    explicit AlignedFloats (std::size_t numFloats) { allocate (numFloats); }
    ~AlignedFloats() { std::free (data); }

    AlignedFloats (AlignedFloats&& other) noexcept { swap (other); }
    AlignedFloats& operator= (AlignedFloats&& other) noexcept { swap (other); return *this; }
    AlignedFloats (const AlignedFloats&) = delete;
    AlignedFloats& operator= (const AlignedFloats&) = delete;

    void allocate (std::size_t numFloats)
    {
        std::free (data);
        data = nullptr;
        count = numFloats;
        if (numFloats == 0)
            return;
        const auto bytes = (numFloats * sizeof (float) + alignment - 1) / alignment * alignment;
        data = static_cast<float*> (std::aligned_alloc (alignment, bytes));
        if (data == nullptr)
            throw std::bad_alloc();
        clear();
    }

    void clear() noexcept
    {
        if (data != nullptr)
            std::memset (data, 0, count * sizeof (float));
    }

    void swap (AlignedFloats& other) noexcept
    {
        std::swap (data, other.data);
        std::swap (count, other.count);
    }

    float* get() noexcept { return data; }
    const float* get() const noexcept { return data; }
    std::size_t size() const noexcept { return count; }
    std::size_t bytes() const noexcept { return count * sizeof (float); }

    // Rounds a per-row float count up so that every row starts on an aligned boundary.
    static constexpr int alignedStride (int numFloats) noexcept
    {
        constexpr int perLine = (int) (alignment / sizeof (float));
        return (numFloats + perLine - 1) / perLine * perLine;
    }

private:
    float* data = nullptr;
    std::size_t count = 0;
};
