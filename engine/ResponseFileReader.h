#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

// Opens impulse-response files with the basic formats and tells how many samples each
// really holds. The length comes from what the reader can deliver, not from what the
// header claims: a WAV or AIFF header may claim far more than the file holds (a truncated
// copy, a file written to a pipe with the 0xFFFFFFFF size placeholder), and sizing
// buffers from such a claim would allocate without bound.
class ResponseFileReader
{
public:
    ResponseFileReader();

    struct Opened
    {
        // Null when the file is not a regular file, no format reads it, or it has no channel.
        std::unique_ptr<juce::AudioFormatReader> reader;
        // Samples the reader can deliver, 0 to INT_MAX.
        int length = 0;
    };

    Opened open (const juce::File& file);

private:
    // Samples an uncompressed file holds after its header; the header's claim when the
    // format is not an uncompressed one.
    juce::int64 deliverableLength (const juce::File& file, juce::AudioFormatReader& reader);

    juce::AudioFormatManager formats;
};
