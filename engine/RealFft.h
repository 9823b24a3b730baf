#pragma once

#include "engine/AlignedFloats.h"
#include "engine/FftwPlanner.h"

#include <memory>

// Real transform of size N (a power of two) on FFTW, planned once on aligned buffers.
//
// Spectra use the packed layout of N + 1 floats: the real parts of bins 0 to N/2 - 1 at
// indices 0 to N/2 - 1, 0 (the imaginary part of bin 0) at N/2, the imaginary parts of
// bins 1 to N/2 - 1 at N/2 + 1 to N - 1, and the real part of bin N/2 at N. Real and
// imaginary parts thus lie in two contiguous halves, which the spectrum products run over.
//
// The inverse is not scaled: a round trip multiplies by N. Every pointer handed in must be
// 64-byte aligned (AlignedFloats rows). One instance is used by one thread at a time; its
// scratch is its own. The plans are shared with every other transform of the same size
// (FftwPlanner): measured ones when the wisdom has them, estimated ones until then.
class RealFft
{
public:
    explicit RealFft (int size);
    RealFft (int size, FftwPlanner& planner);
    ~RealFft();

    RealFft (const RealFft&) = delete;
    RealFft& operator= (const RealFft&) = delete;

    int getSize() const noexcept { return size; }

    // time: N samples (read only). packed: N + 1 floats (written).
    void forward (const float* time, float* packed) noexcept;
    // packed: N + 1 floats (read only). time: N samples (written).
    void inverse (const float* packed, float* time) noexcept;

    static int packedLength (int size) noexcept { return size + 1; }

    // The plans came from wisdom (measured), not from an estimate.
    bool usesMeasuredPlans() const noexcept { return plans->measured; }

private:
    int size;
    AlignedFloats complexScratch; // N/2 + 1 interleaved bins
    std::shared_ptr<const FftwPlanner::Plans> plans;
};
