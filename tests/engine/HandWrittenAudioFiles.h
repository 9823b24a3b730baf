#pragma once

// WAV and AIFF files written byte by byte, with whatever sizes their headers should
// claim: the real-world liars (truncated copies, files written to a pipe with the
// 0xFFFFFFFF placeholder, headers claiming gigabytes) that no audio writer produces.

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <cmath>
#include <cstdint>

namespace handwritten
{
enum class Encoding { int16, float32 };

inline void appendLE (juce::MemoryOutputStream& out, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.writeByte ((char) ((v >> (8 * i)) & 0xff));
}

inline void appendBE (juce::MemoryOutputStream& out, std::uint32_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.writeByte ((char) ((v >> (8 * i)) & 0xff));
}

// The value a 16-bit file holds for x.
inline std::int16_t toInt16 (float x)
{
    return (std::int16_t) juce::jlimit (-32768.0f, 32767.0f, std::round (x * 32768.0f));
}

// A WAV with the frames of `content` (all of them, or the first `framesWritten`), and the
// RIFF and data sizes given.
inline juce::MemoryBlock wav (const juce::AudioBuffer<float>& content, Encoding encoding, std::uint32_t riffSize,
                              std::uint32_t dataSize, int framesWritten = -1)
{
    const int channels = content.getNumChannels();
    const int bytesPerSample = encoding == Encoding::int16 ? 2 : 4;
    const int frames = framesWritten < 0 ? content.getNumSamples() : framesWritten;
    juce::MemoryOutputStream out;
    out.write ("RIFF", 4);
    appendLE (out, riffSize, 4);
    out.write ("WAVEfmt ", 8);
    appendLE (out, 16, 4);
    appendLE (out, encoding == Encoding::int16 ? 1 : 3, 2);
    appendLE (out, (std::uint32_t) channels, 2);
    appendLE (out, 48000, 4);
    appendLE (out, (std::uint32_t) (48000 * channels * bytesPerSample), 4);
    appendLE (out, (std::uint32_t) (channels * bytesPerSample), 2);
    appendLE (out, (std::uint32_t) (8 * bytesPerSample), 2);
    out.write ("data", 4);
    appendLE (out, dataSize, 4);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
        {
            const float x = content.getSample (c, i);
            if (encoding == Encoding::int16)
                appendLE (out, (std::uint16_t) toInt16 (x), 2);
            else
            {
                std::uint32_t bits;
                std::memcpy (&bits, &x, 4);
                appendLE (out, bits, 4);
            }
        }
    return out.getMemoryBlock();
}

// The honest sizes of a 16-bit or float WAV of `frames` frames.
inline std::uint32_t wavDataSize (int channels, int frames, Encoding encoding)
{
    return (std::uint32_t) (channels * frames * (encoding == Encoding::int16 ? 2 : 4));
}

// A 16-bit AIFF at 48 kHz with the frames of `content` (all, or the first
// `framesWritten`), its COMM chunk claiming `claimedFrames` and its SSND chunk `ssndSize`.
inline juce::MemoryBlock aiff16 (const juce::AudioBuffer<float>& content, std::uint32_t claimedFrames,
                                 std::uint32_t ssndSize, std::uint32_t formSize, int framesWritten = -1)
{
    const int channels = content.getNumChannels();
    const int frames = framesWritten < 0 ? content.getNumSamples() : framesWritten;
    juce::MemoryOutputStream out;
    out.write ("FORM", 4);
    appendBE (out, formSize, 4);
    out.write ("AIFFCOMM", 8);
    appendBE (out, 18, 4);
    appendBE (out, (std::uint32_t) channels, 2);
    appendBE (out, claimedFrames, 4);
    appendBE (out, 16, 2);
    // 48000 as an 80-bit extended float.
    const unsigned char rate[10] = { 0x40, 0x0e, 0xbb, 0x80, 0, 0, 0, 0, 0, 0 };
    out.write (rate, 10);
    out.write ("SSND", 4);
    appendBE (out, ssndSize, 4);
    appendBE (out, 0, 4); // offset
    appendBE (out, 0, 4); // block size
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            appendBE (out, (std::uint16_t) toInt16 (content.getSample (c, i)), 2);
    return out.getMemoryBlock();
}

// Deterministic content below full scale, different on every channel.
inline juce::AudioBuffer<float> ramps (int channels, int frames)
{
    juce::AudioBuffer<float> b (channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            b.setSample (c, i, 0.5f * std::sin (0.01f * (float) (i + 1) * (float) (c + 1)) * std::exp (-0.001f * (float) i));
    return b;
}
} // namespace handwritten
