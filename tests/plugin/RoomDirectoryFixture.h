#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include "tools/roomfixture/RoomFixture.h"

#include <initializer_list>
#include <memory>

// A room directory written by a test into a temporary folder that is deleted with it.
class RoomDirectoryFixture
{
public:
    RoomDirectoryFixture()
        : directory (roomfixture::createUniqueTemporaryDirectory ("aulix-room"))
    {
    }

    ~RoomDirectoryFixture()
    {
        directory.deleteRecursively();

        for (auto& f : filesOutside)
            f.deleteFile();
    }

    RoomDirectoryFixture (const RoomDirectoryFixture&) = delete;
    RoomDirectoryFixture& operator= (const RoomDirectoryFixture&) = delete;

    juce::File file (const juce::String& relativePath) const { return directory.getChildFile (relativePath); }

    void writeConfig (const juce::String& xml) const { writeText ("config.xml", xml); }

    void writeText (const juce::String& relativePath, const juce::String& text) const
    {
        auto f = file (relativePath);
        f.getParentDirectory().createDirectory();
        f.replaceWithText (text);
    }

    // The plan image only has to exist for the checks; its content is not looked at.
    void writePlan() const { writeText ("room.jpg", "plan"); }

    // A short mono 48 kHz WAV file with a unit impulse.
    void writeResponse (const juce::String& relativePath) const { writeWav (file (relativePath)); }

    void writeResponses (std::initializer_list<const char*> relativePaths) const
    {
        for (auto* path : relativePaths)
            writeResponse (path);
    }

    static void writeWav (const juce::File& target)
    {
        target.getParentDirectory().createDirectory();
        target.deleteFile();
        auto stream = target.createOutputStream();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 48000.0, 1, 24, {}, 0));

        if (writer == nullptr)
            return;

        stream.release(); // the writer owns it now
        juce::AudioBuffer<float> response (1, 16);
        response.clear();
        response.setSample (0, 0, 1.0f);
        writer->writeFromAudioSampleBuffer (response, 0, response.getNumSamples());
    }

    // Writes a response beside the room directory (deleted with the fixture), for paths that leave the room.
    juce::File writeResponseOutside (const juce::String& name) const
    {
        auto target = directory.getSiblingFile (name);
        writeWav (target);
        filesOutside.add (target);
        return target;
    }

    const juce::File directory;

private:
    mutable juce::Array<juce::File> filesOutside;
};
