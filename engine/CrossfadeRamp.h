#pragma once

#include <algorithm>

// The linear cross-fade from the current to the incoming response of one convolution stage.
//
// Values are computed where they are used, from the ramp index and the length, so a change
// of the cross-fade time costs nothing: fade-in at index r is r / (L - 1) below L and 1 from
// L on (the fade-out is 1 minus that). Lengths 0 and 1 switch at once (1 would divide by
// zero); a length above the maximum fades over the maximum.
//
// Invariant: 0 <= length <= maxLength, and a fade whose position has reached `getLength()`
// is over. The owner changes the length only where no partition is half computed with the
// old one (a stage latches a copy for the partition in progress).
class CrossfadeRamp
{
public:
    void setMaxLength (int newMaxLength) noexcept
    {
        maxLength = std::max (0, newMaxLength);
        setLength (length);
    }

    void setLength (int requested) noexcept
    {
        length = std::clamp (requested, 0, maxLength);
        denominator = (float) (length - 1);
    }

    int getLength() const noexcept { return length; }
    int getMaxLength() const noexcept { return maxLength; }

    float fadeIn (int index) const noexcept
    {
        return index < length && length > 1 ? (float) index / denominator : 1.0f;
    }

    // result[i] = result[i] * (1 - in) + incoming[i] * in for i in [from, to), where in is
    // the fade-in at ramp index rampBase + i.
    void mix (float* result, const float* incoming, int from, int to, int rampBase) const noexcept
    {
        // Up to the ramp's end the fade runs; from there on only the incoming response sounds.
        const int rampEnd = std::clamp (length > 1 ? length - rampBase : 0, from, to);
        for (int i = from; i < rampEnd; ++i)
        {
            const float in = (float) (rampBase + i) / denominator;
            result[i] = result[i] * (1.0f - in) + incoming[i] * in;
        }
        std::copy (incoming + rampEnd, incoming + to, result + rampEnd);
    }

private:
    int maxLength = 0;
    int length = 0;
    float denominator = -1.0f;
};
