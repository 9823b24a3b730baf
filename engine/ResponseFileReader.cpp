#include "engine/ResponseFileReader.h"

#include <climits>
#include <filesystem>
#include <system_error>

ResponseFileReader::ResponseFileReader()
{
    formats.registerBasicFormats();
}

ResponseFileReader::Opened ResponseFileReader::open (const juce::File& file)
{
    Opened opened;
    // A FIFO would block the open; a device is no response.
    std::error_code error;
    if (! std::filesystem::is_regular_file (file.getFullPathName().toStdString(), error))
        return opened;

    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr || reader->numChannels == 0 || reader->lengthInSamples < 0)
        return opened;

    const auto length = juce::jmin (reader->lengthInSamples, deliverableLength (file, *reader));
    opened.length = (int) juce::jlimit ((juce::int64) 0, (juce::int64) INT_MAX, length);
    opened.reader = std::move (reader);
    return opened;
}

juce::int64 ResponseFileReader::deliverableLength (const juce::File& file, juce::AudioFormatReader& reader)
{
    auto* format = formats.findFormatForFileExtension (file.getFileExtension());
    const bool uncompressed = format != nullptr
                              && (dynamic_cast<juce::WavAudioFormat*> (format) != nullptr
                                  || dynamic_cast<juce::AiffAudioFormat*> (format) != nullptr)
                              // A WAV may wrap Ogg Vorbis, which its own reader decodes.
                              && reader.getFormatName() == format->getFormatName();
    if (! uncompressed)
        return reader.lengthInSamples;

    // The mapping is cut at the file's end, so it covers exactly the frames present.
    std::unique_ptr<juce::MemoryMappedAudioFormatReader> mapped (format->createMemoryMappedReader (file));
    if (mapped != nullptr && mapped->mapEntireFile())
        return mapped->getMappedSection().getEnd();

    // Not mappable: at most the file's size in frames.
    const auto bytesPerFrame = (juce::int64) reader.numChannels * (juce::int64) reader.bitsPerSample / 8;
    return bytesPerFrame > 0 ? file.getSize() / bytesPerFrame : 0;
}
