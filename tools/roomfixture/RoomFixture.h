#pragma once

// Writes room directories for tests and benchmarks: config.xml, a baseline JPEG plan
// room.jpg and one impulse-response audio file per (fixed element, node), with known
// content so that expected convolution outputs can be computed.
//
// Needs juce_core, juce_audio_basics and juce_audio_formats from whoever links it (the
// engine library or the plug-in's shared code); it compiles no JUCE module itself.

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

#include "engine/Room.h"

namespace roomfixture
{

enum class AudioFileType
{
    wavFloat32,
    wavInt16,
    wavInt24,
    aiffInt24,
    flac16,
    flac24, // FLAC holds at most 8 channels
    oggVorbis
};

juce::String extensionFor (AudioFileType type);
// "wav-float", "wav16", "wav24", "aiff24", "flac16", "flac24", "ogg"
juce::String nameOf (AudioFileType type);
std::optional<AudioFileType> audioFileTypeFromName (const juce::String& name);

struct ResponseFormat
{
    int numChannels = 4;
    int length = 2048; // samples
    double sampleRate = 48000.0;
    AudioFileType type = AudioFileType::wavFloat32;
};

struct Element
{
    Point3<double> position {};           // metres, relative to the room origin
    Orientation3<double> orientation {};  // degrees, as config.xml holds them
    std::optional<ResponseFormat> format; // nodes only: overrides the scenario's format
};

struct Scenario
{
    juce::String name { "scenario" };
    bool sourceLocked = false;        // "source": fixed sources, moving receiver
    bool singleSourceElement = false; // with one fixed source write <source>, not <source_1>
    std::vector<Element> fixed;       // fixed elements; one when the receiver is locked
    std::vector<Element> nodes;       // measured positions of the moving element
    ResponseFormat format;
    juce::String folder { "rirs" };   // responses go here, below the room directory
};

struct RoomSpec
{
    double width = 10.0;
    double height = 8.0;
    Point3<double> origin {};
    juce::String rotationOrder; // empty: the attribute is left out
    std::vector<Scenario> scenarios;
    double planPixelsPerMetre = 40.0;
};

// Nodes on a cols x rows grid with the given spacing, first node at `first`, row-major.
std::vector<Element> gridNodes (int cols, int rows, double spacing, Point3<double> first);

ResponseFormat formatOf (const Scenario& scenario, int nodeIndex);

// The response written for fixed element f and node n, before encoding: a few impulses at
// positions and amplitudes distinct per file and channel, and a short decaying tail.
juce::AudioBuffer<float> expectedResponse (const Scenario& scenario, int fixedIndex, int nodeIndex);

// Path, relative to the room directory, of the response of fixed element f and node n.
juce::String relativeResponsePath (const Scenario& scenario, int fixedIndex, int nodeIndex);

// Writes config.xml, room.jpg and every response of every scenario. Returns an empty
// string on success, otherwise what went wrong.
juce::String writeRoom (const RoomSpec& spec, const juce::File& directory);

// Writes one response file with the given content and format.
juce::String writeAudioFile (const juce::File& file, const juce::AudioBuffer<float>& content,
                             double sampleRate, AudioFileType type);

// Writes a baseline JPEG plan with a one-metre grid and the node markers of the first scenario.
juce::String writePlanImage (const RoomSpec& spec, const juce::File& file);

// The Room that loading this scenario from `directory` gives (angles in radians).
Room toRoom (const RoomSpec& spec, int scenarioIndex, const juce::File& directory);

// Creates a new, empty directory below the system's temporary folder. The name holds the
// process ID, so test processes running side by side never share one.
juce::File createUniqueTemporaryDirectory (const juce::String& prefix);

// A fresh directory below the system's temporary folder, deleted with its contents.
struct TemporaryDirectory
{
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory (const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator= (const TemporaryDirectory&) = delete;
    juce::File dir;
};

// Reads a whole audio file through the basic formats; empty buffer when unreadable.
juce::AudioBuffer<float> readAudioFile (const juce::File& file, double* sampleRate = nullptr);

} // namespace roomfixture
