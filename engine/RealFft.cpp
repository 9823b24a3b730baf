/*
 * Adapts FFTW's single-precision real transforms to the packed split layout through a private
 * scratch buffer. forward runs the r2c plan into scratch, then splits the interleaved bins into
 * real and imaginary halves; inverse does the reverse, then runs the c2r plan.
 */
#include "engine/RealFft.h"

#include <fftw3.h>

#include <stdexcept>

RealFft::RealFft (int n) : RealFft (n, FftwPlanner::getInstance()) {}

// The scratch holds N/2 + 1 interleaved complex bins, which is N + 2 floats.
RealFft::RealFft (int n, FftwPlanner& planner)
    : size (n), complexScratch ((std::size_t) n + 2)
{
    // n & (n - 1) clears the lowest set bit, so only powers of two give zero: 8 & 7 = 0, but 12 &
    // 11 = 8.
    if (n < 2 || (n & (n - 1)) != 0)
        throw std::invalid_argument ("RealFft: size must be a power of two of at least 2");
    plans = planner.getPlans (n);
}

// The plans are released by the last transform of their size (or the planner) under the planner lock.
RealFft::~RealFft() = default;

void RealFft::forward (const float* time, float* packed) noexcept
{
    auto* bins = complexScratch.get();
    // FFTW does not write an out-of-place r2c input.
    fftwf_execute_dft_r2c (static_cast<fftwf_plan> (plans->forward), const_cast<float*> (time),
                           reinterpret_cast<fftwf_complex*> (bins));
    const int half = size / 2;
    float* re = packed;
    float* im = packed + half;
    for (int k = 0; k < half; ++k)
    {
        re[k] = bins[2 * k];
        im[k] = bins[2 * k + 1];
    }
    im[0] = 0.0f;
    // Bin N/2 sits at interleaved index 2 * (N/2) = N.
    packed[size] = bins[size];
}

void RealFft::inverse (const float* packed, float* time) noexcept
{
    auto* bins = complexScratch.get();
    const int half = size / 2;
    const float* re = packed;
    const float* im = packed + half;
    for (int k = 0; k < half; ++k)
    {
        bins[2 * k] = re[k];
        bins[2 * k + 1] = im[k];
    }
    // Both imaginary parts are zeroed, whatever the packed slots hold, because bins 0 and N/2 of a
    // real signal are real.
    bins[1] = 0.0f;
    bins[size] = packed[size];
    bins[size + 1] = 0.0f;
    fftwf_execute_dft_c2r (static_cast<fftwf_plan> (plans->inverse),
                           reinterpret_cast<fftwf_complex*> (bins), time);
}
