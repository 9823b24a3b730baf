// Loads Aulix.vst3 through JUCE's VST3 hosting, restores a state that points at a room
// directory (or keeps the bundle's default room), renders an audio file offline and writes
// the main output as a 32-bit float WAV.
//
// Usage: aulix_renderhost <Aulix.vst3> <input audio> <output.wav> [options]
//   --room DIR          room directory stored in the restored state
//   --param ID=VALUE    plain parameter value stored in the restored state (repeatable)
//   --outputs N         main output channels: 4, 9 or 16 (default 4)
//   --block N           block size (default 512)
// Exit code 0 when the file was written.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include "tools/hoststate/HostSupport.h"

#include <iostream>

namespace
{
int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

int fail (const juce::String& message)
{
    std::cerr << "aulix_renderhost: " << message << std::endl;
    return 1;
}

juce::AudioChannelSet outputSet (int channels)
{
    if (channels == 16)
        return juce::AudioChannelSet::discreteChannels (16);
    return juce::AudioChannelSet::ambisonic (channels == 9 ? 2 : 1);
}

} // namespace

int main (int argc, char** argv)
{
    if (argc < 4)
        return fail ("usage: aulix_renderhost <Aulix.vst3> <input audio> <output.wav> [--room DIR] [--param ID=VALUE]... "
                     "[--outputs N] [--block N]");
    XSetErrorHandler (ignoreXErrors);

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto bundle = cwd.getChildFile (argv[1]);
    const auto inputFile = cwd.getChildFile (argv[2]);
    const auto outputFile = cwd.getChildFile (argv[3]);
    juce::File room;
    juce::StringPairArray values;
    int outputs = 4, blockSize = 512;

    for (int i = 4; i + 1 < argc; i += 2)
    {
        const juce::String option (argv[i]), value (argv[i + 1]);
        if (option == "--room")
            room = cwd.getChildFile (value);
        else if (option == "--param" && value.contains ("="))
            values.set (value.upToFirstOccurrenceOf ("=", false, false), value.fromFirstOccurrenceOf ("=", false, false));
        else if (option == "--outputs")
            outputs = value.getIntValue();
        else if (option == "--block")
            blockSize = juce::jlimit (1, 65536, value.getIntValue());
        else
            return fail ("unknown option " + option);
    }

    juce::ScopedJuceInitialiser_GUI juceGui;

    juce::AudioFormatManager audioFormats;
    audioFormats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (audioFormats.createReaderFor (inputFile));
    if (reader == nullptr)
        return fail ("cannot read " + inputFile.getFullPathName());
    const auto sampleRate = reader->sampleRate;
    const auto length = (int) reader->lengthInSamples;
    juce::AudioBuffer<float> input ((int) reader->numChannels, length);
    reader->read (&input, 0, length, 0, true, true);

    juce::String error;
    auto instance = hoststate::createInstance (bundle, sampleRate, blockSize, error);
    if (instance == nullptr)
        return fail (error);

    // Main input with the file's channels, main output as asked, the other buses off.
    if (! hoststate::setMainBuses (*instance, juce::AudioChannelSet::canonicalChannelSet (input.getNumChannels()),
                                   outputSet (outputs)))
        return fail ("bus layout refused");

    if (! hoststate::restoreState (*instance, room, values))
        return fail ("the plug-in's state could not be read");

    // Offline: the plug-in completes its room load before the first block.
    instance->setNonRealtime (true);
    instance->prepareToPlay (sampleRate, blockSize);

    const int numIn = instance->getTotalNumInputChannels();
    const int numOut = instance->getTotalNumOutputChannels();
    juce::AudioBuffer<float> block (juce::jmax (numIn, numOut), blockSize);
    juce::AudioBuffer<float> output (numOut, length);
    juce::MidiBuffer midi;
    for (int pos = 0; pos < length; pos += blockSize)
    {
        const int n = juce::jmin (blockSize, length - pos);
        block.setSize (block.getNumChannels(), n, false, false, true);
        block.clear();
        for (int c = 0; c < juce::jmin (numIn, input.getNumChannels()); ++c)
            block.copyFrom (c, 0, input, c, pos, n);
        instance->processBlock (block, midi);
        for (int c = 0; c < numOut; ++c)
            output.copyFrom (c, pos, block, c, 0, n);
    }
    instance->releaseResources();
    instance.reset();

    outputFile.deleteFile();
    std::unique_ptr<juce::OutputStream> stream (outputFile.createOutputStream());
    if (stream == nullptr)
        return fail ("cannot write " + outputFile.getFullPathName());
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, (unsigned int) numOut,
                                                                          32, {}, 0));
    if (writer == nullptr)
        return fail ("no WAV writer");
    stream.release();
    writer->writeFromAudioSampleBuffer (output, 0, length);
    std::cout << "rendered " << length << " samples, " << numOut << " channels" << std::endl;
    return 0;
}
