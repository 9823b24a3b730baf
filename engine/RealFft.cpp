#include "engine/RealFft.h"

#include <fftw3.h>

#include <mutex>
#include <stdexcept>

namespace
{
// FFTW's planner is not thread-safe; executing plans is.
std::mutex& plannerMutex()
{
    static std::mutex mutex;
    return mutex;
}
} // namespace

RealFft::RealFft (int n)
    : size (n), complexScratch ((std::size_t) n + 2)
{
    if (n < 2 || (n & (n - 1)) != 0)
        throw std::invalid_argument ("RealFft: size must be a power of two of at least 2");

    AlignedFloats time ((std::size_t) n);
    std::lock_guard<std::mutex> lock (plannerMutex());
    auto* bins = reinterpret_cast<fftwf_complex*> (complexScratch.get());
    forwardPlan = fftwf_plan_dft_r2c_1d (n, time.get(), bins, FFTW_ESTIMATE);
    inversePlan = fftwf_plan_dft_c2r_1d (n, bins, time.get(), FFTW_ESTIMATE);
    if (forwardPlan == nullptr || inversePlan == nullptr)
        throw std::runtime_error ("RealFft: FFTW planning failed");
}

RealFft::~RealFft()
{
    std::lock_guard<std::mutex> lock (plannerMutex());
    fftwf_destroy_plan (static_cast<fftwf_plan> (forwardPlan));
    fftwf_destroy_plan (static_cast<fftwf_plan> (inversePlan));
}

void RealFft::forward (const float* time, float* packed) noexcept
{
    auto* bins = complexScratch.get();
    // FFTW does not write an out-of-place r2c input.
    fftwf_execute_dft_r2c (static_cast<fftwf_plan> (forwardPlan), const_cast<float*> (time),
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
    bins[1] = 0.0f;
    bins[size] = packed[size];
    bins[size + 1] = 0.0f;
    fftwf_execute_dft_c2r (static_cast<fftwf_plan> (inversePlan),
                           reinterpret_cast<fftwf_complex*> (bins), time);
}
