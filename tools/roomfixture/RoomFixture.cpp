/*
 * Builds test room directories on disk and describes them for the code under test. A RoomSpec
 * becomes a config.xml, a room.jpg floor plan, and one response audio file for each fixed element
 * and node pair, whose samples come from a deterministic generator. relativeResponsePath is the
 * single place that names response files, so the XML, the written files and toRoom's file list
 * always match. toRoom turns one scenario into a Room with orientations in radians. Helpers give
 * unique temporary directories that delete themselves, and read audio files back for comparison.
 */
#include "tools/roomfixture/RoomFixture.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>

#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace roomfixture
{

namespace
{
// One row per AudioFileType: its command-line name, file extension and the bits per sample passed
// to the writer.
struct TypeInfo
{
    AudioFileType type;
    const char* name;
    const char* extension;
    int bits;
};

const TypeInfo typeInfos[] = {
    { AudioFileType::wavFloat32, "wav-float", ".wav", 32 },
    { AudioFileType::wavInt16, "wav16", ".wav", 16 },
    { AudioFileType::wavInt24, "wav24", ".wav", 24 },
    { AudioFileType::aiffInt24, "aiff24", ".aiff", 24 },
    { AudioFileType::flac16, "flac16", ".flac", 16 },
    { AudioFileType::flac24, "flac24", ".flac", 24 },
    { AudioFileType::oggVorbis, "ogg", ".ogg", 32 },
};

// Falls back to the first row (32-bit float WAV) for a value not found in the table.
const TypeInfo& infoOf (AudioFileType type)
{
    for (const auto& info : typeInfos)
        if (info.type == type)
            return info;
    return typeInfos[0];
}

// Returns null for a value outside the listed enumerators.
std::unique_ptr<juce::AudioFormat> formatFor (AudioFileType type)
{
    switch (type)
    {
        case AudioFileType::wavFloat32:
        case AudioFileType::wavInt16:
        case AudioFileType::wavInt24:  return std::make_unique<juce::WavAudioFormat>();
        case AudioFileType::aiffInt24: return std::make_unique<juce::AiffAudioFormat>();
        case AudioFileType::flac16:
        case AudioFileType::flac24:    return std::make_unique<juce::FlacAudioFormat>();
        case AudioFileType::oggVorbis: return std::make_unique<juce::OggVorbisAudioFormat>();
    }
    return {};
}

// Small deterministic generator so that every run writes the same files.
struct Lcg
{
    // The seed is scrambled first, so that neighbouring seeds such as 1 and 2 do not start from
    // neighbouring states.
    explicit Lcg (juce::uint32 seed) : state (seed * 2654435761u + 12345u) {}
    float next() // in [-1, 1)
    {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^23 give [0, 2), and subtracting 1 gives [-1, 1). For
        // example, state 0xFFFFFF00 gives 0xFFFFFF / 2^23 − 1, just under 1.
        return (float) (state >> 8) / (float) (1u << 23) - 1.0f;
    }
    juce::uint32 state;
};

constexpr double degreesToRadians = 0.017453292519943295;

// The position attributes take the prefix ("src_x" or "rcv_x"), but the rotation attributes are
// always written as rot_z, rot_y and rot_x.
void setPosition (juce::XmlElement& e, const char* prefix, const Element& element)
{
    e.setAttribute (juce::String (prefix) + "_x", element.position.x);
    e.setAttribute (juce::String (prefix) + "_y", element.position.y);
    e.setAttribute (juce::String (prefix) + "_z", element.position.z);
    e.setAttribute ("rot_z", element.orientation.rotZ);
    e.setAttribute ("rot_y", element.orientation.rotY);
    e.setAttribute ("rot_x", element.orientation.rotX);
}

// An empty list gets one default Element. A receiver-locked scenario keeps only its first fixed
// element. So three fixed elements give 3 when the source is locked and 1 otherwise.
std::vector<Element> fixedElementsOf (const Scenario& scenario)
{
    auto fixed = scenario.fixed;
    if (fixed.empty())
        fixed.push_back ({});
    if (! scenario.sourceLocked)
        fixed.resize (1);
    return fixed;
}

std::unique_ptr<juce::XmlElement> configXml (const RoomSpec& spec)
{
    auto root = std::make_unique<juce::XmlElement> ("aulix_room");
    auto* room = root->createNewChildElement ("room");
    room->setAttribute ("width", spec.width);
    room->setAttribute ("height", spec.height);
    room->setAttribute ("origin_x", spec.origin.x);
    room->setAttribute ("origin_y", spec.origin.y);
    room->setAttribute ("origin_z", spec.origin.z);
    if (spec.rotationOrder.isNotEmpty())
        room->setAttribute ("rot_order", spec.rotationOrder);

    for (const auto& scenario : spec.scenarios)
    {
        auto* s = root->createNewChildElement ("scenario");
        s->setAttribute ("name", scenario.name);
        s->setAttribute ("locked", scenario.sourceLocked ? "source" : "receiver");
        const auto fixed = fixedElementsOf (scenario);

        if (scenario.sourceLocked)
        {
            // One fixed source with singleSourceElement set gives unnumbered "source" and
            // "file_name". Otherwise names are numbered from 1: source_1, file_name_1,
            // file_name_2, and so on.
            const bool single = scenario.singleSourceElement && fixed.size() == 1;
            for (size_t f = 0; f < fixed.size(); ++f)
            {
                auto* e = s->createNewChildElement (single ? juce::String ("source")
                                                           : "source_" + juce::String ((int) f + 1));
                setPosition (*e, "src", fixed[f]);
            }
            auto* container = s->createNewChildElement ("receivers");
            for (size_t n = 0; n < scenario.nodes.size(); ++n)
            {
                auto* e = container->createNewChildElement ("receiver");
                // Each receiver lists one response file per fixed source, in the same order as the
                // source elements above.
                for (size_t f = 0; f < fixed.size(); ++f)
                    e->setAttribute (single ? juce::String ("file_name") : "file_name_" + juce::String ((int) f + 1),
                                     relativeResponsePath (scenario, (int) f, (int) n));
                setPosition (*e, "rcv", scenario.nodes[n]);
            }
        }
        else
        {
            // Receiver-locked: the single fixed element is the receiver, and each node is a source
            // with one file whose fixed index is 0.
            setPosition (*s->createNewChildElement ("receiver"), "rcv", fixed[0]);
            auto* container = s->createNewChildElement ("sources");
            for (size_t n = 0; n < scenario.nodes.size(); ++n)
            {
                auto* e = container->createNewChildElement ("source");
                e->setAttribute ("file_name", relativeResponsePath (scenario, 0, (int) n));
                setPosition (*e, "src", scenario.nodes[n]);
            }
        }
    }
    return root;
}

// manager comes first, so the jpeg_error_mgr pointer libjpeg hands back can be cast to the whole
// struct.
struct JpegError
{
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void onJpegError (j_common_ptr info)
{
    // Replaces libjpeg's default error exit, which would end the process, with a jump back to
    // writePlanImage's setjmp.
    std::longjmp (reinterpret_cast<JpegError*> (info->err)->jump, 1);
}
} // namespace

juce::String extensionFor (AudioFileType type) { return infoOf (type).extension; }
juce::String nameOf (AudioFileType type) { return infoOf (type).name; }

std::optional<AudioFileType> audioFileTypeFromName (const juce::String& name)
{
    for (const auto& info : typeInfos)
        if (name == info.name)
            return info.type;
    return std::nullopt;
}

// Row-major, with x growing by column, y by row, and z held at first.z. cols 3, rows 2, spacing 1
// and first (0,0,1) give six nodes, where index 4 is (1,1,1).
std::vector<Element> gridNodes (int cols, int rows, double spacing, Point3<double> first)
{
    std::vector<Element> nodes;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
        {
            Element e;
            e.position = { first.x + c * spacing, first.y + r * spacing, first.z };
            nodes.push_back (e);
        }
    return nodes;
}

// A node's own format overrides the scenario's. at() throws for an index outside nodes.
ResponseFormat formatOf (const Scenario& scenario, int nodeIndex)
{
    const auto& node = scenario.nodes.at ((size_t) nodeIndex);
    return node.format ? *node.format : scenario.format;
}

juce::AudioBuffer<float> expectedResponse (const Scenario& scenario, int fixedIndex, int nodeIndex)
{
    const auto format = formatOf (scenario, nodeIndex);
    // A negative length or channel count is clamped to 0, which gives an empty or silent buffer.
    const int length = juce::jmax (0, format.length);
    juce::AudioBuffer<float> buffer (juce::jmax (0, format.numChannels), length);
    buffer.clear();
    if (length == 0)
        return buffer;

    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        auto* d = buffer.getWritePointer (c);
        // Spike position, varied by node, channel and fixed index and kept inside the first 97
        // samples. For node 2, channel 1, fixed 0 and length 480: (14 + 3) % 97 = 17.
        const int first = (nodeIndex * 7 + c * 3 + fixedIndex * 13) % juce::jmin (length, 97);
        const double phase = nodeIndex * 0.6180339887 + c * 0.3772 + fixedIndex * 0.2113;
        // Amplitude from the fractional part of phase, in [0.5, 0.9). Node 2, channel 1: phase ≈
        // 1.6133, giving 0.5 + 0.4 × 0.6133 ≈ 0.745.
        const float amplitude = 0.5f + 0.4f * (float) (phase - std::floor (phase));
        d[first] += amplitude;

        // Negative echo in the second half. Same example: 240 + (10 + 11) % 120 = 261. For length
        // 1, both first and second are 0, so the echo is skipped.
        const int second = length / 2 + (nodeIndex * 5 + c * 11 + fixedIndex * 3) % juce::jmax (1, length / 4);
        if (second > first && second < length)
            d[second] -= 0.25f * amplitude;

        // Seeded from the indices, so each channel gets its own repeatable noise tail, which
        // decays as exp(−8·(i − first)/length) after the spike.
        Lcg noise ((juce::uint32) (fixedIndex * 1000003 + nodeIndex * 1009 + c * 31 + 1));
        for (int i = first + 1; i < length; ++i)
            d[i] += 0.03f * (float) std::exp (-8.0 * (i - first) / length) * noise.next();
    }
    return buffer;
}

juce::String relativeResponsePath (const Scenario& scenario, int fixedIndex, int nodeIndex)
{
    const auto format = formatOf (scenario, nodeIndex);
    // Folder "rirs", scenario "Hall", fixed 0, node 5, WAV gives "rirs/Hall/f1_n005.wav". The node
    // number is padded to at least three digits, so node 1234 stays "1234".
    return scenario.folder + "/" + juce::File::createLegalFileName (scenario.name) + "/f"
           + juce::String (fixedIndex + 1) + "_n" + juce::String (nodeIndex).paddedLeft ('0', 3)
           + extensionFor (format.type);
}

juce::String writeAudioFile (const juce::File& file, const juce::AudioBuffer<float>& content,
                             double sampleRate, AudioFileType type)
{
    if (content.getNumChannels() <= 0)
        return "no channels to write to " + file.getFullPathName();
    // Removes any old file first, so a shorter new file leaves no stale tail.
    if (! file.getParentDirectory().createDirectory())
        return "cannot create " + file.getParentDirectory().getFullPathName();
    file.deleteFile();

    auto format = formatFor (type);
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (! stream->openedOk())
        return "cannot write " + file.getFullPathName();

    const int quality = type == AudioFileType::oggVorbis ? 10 : 0; // the highest bit rate
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format->createWriterFor (stream.get(), sampleRate, (unsigned int) content.getNumChannels(),
                                 infoOf (type).bits, {}, quality));
    if (writer == nullptr)
        return "no " + nameOf (type) + " writer for " + juce::String (content.getNumChannels())
               + " channels at " + juce::String (sampleRate) + " Hz: " + file.getFullPathName();
    // On the failure return above, the stream was still owned here and was freed. From this point
    // the writer frees it.
    stream.release(); // the writer owns it now

    if (! writer->writeFromAudioSampleBuffer (content, 0, content.getNumSamples()))
        return "writing failed: " + file.getFullPathName();
    // Closes the writer, and with it the stream it owns, before returning success.
    writer.reset();
    return {};
}

juce::String writePlanImage (const RoomSpec& spec, const juce::File& file)
{
    // 40 pixels per metre unless the spec sets a positive value. A 5 m width at 40 gives 200
    // pixels. Each side is clamped to 16–4096.
    const double ppm = spec.planPixelsPerMetre > 0.0 ? spec.planPixelsPerMetre : 40.0;
    const int width = juce::jlimit (16, 4096, (int) std::lround (spec.width * ppm));
    const int height = juce::jlimit (16, 4096, (int) std::lround (spec.height * ppm));

    // Three bytes per pixel, row by row, starting light grey. plot ignores points outside the
    // image.
    std::vector<unsigned char> rgb ((size_t) width * (size_t) height * 3, 245);
    auto plot = [&] (int x, int y, unsigned char r, unsigned char g, unsigned char b)
    {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return;
        auto* p = &rgb[((size_t) y * (size_t) width + (size_t) x) * 3];
        p[0] = r; p[1] = g; p[2] = b;
    };

    const double sx = width / juce::jmax (spec.width, 1e-9);
    const double sy = height / juce::jmax (spec.height, 1e-9);
    // Grey grid lines at every whole metre, drawn before the dark border, so the border covers the
    // lines that fall on the edge.
    for (int m = 0; m <= (int) std::ceil (spec.width); ++m)
        for (int y = 0; y < height; ++y)
            plot ((int) std::lround (m * sx), y, 180, 180, 190);
    for (int m = 0; m <= (int) std::ceil (spec.height); ++m)
        for (int x = 0; x < width; ++x)
            plot (x, (int) std::lround (m * sy), 180, 180, 190);
    for (int x = 0; x < width; ++x) { plot (x, 0, 40, 40, 40); plot (x, height - 1, 40, 40, 40); }
    for (int y = 0; y < height; ++y) { plot (0, y, 40, 40, 40); plot (width - 1, y, 40, 40, 40); }

    // Only the first scenario's nodes are drawn, each as a 5×5 blue square.
    if (! spec.scenarios.empty())
        for (const auto& node : spec.scenarios.front().nodes)
        {
            const int cx = (int) std::lround ((node.position.x + spec.origin.x) * sx);
            // The room's y grows up the plan, as the editor draws it.
            const int cy = (int) std::lround (height - (node.position.y + spec.origin.y) * sy);
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    plot (cx + dx, cy + dy, 30, 90, 200);
        }

    if (! file.getParentDirectory().createDirectory())
        return "cannot create " + file.getParentDirectory().getFullPathName();
    std::FILE* out = std::fopen (file.getFullPathName().toRawUTF8(), "wb");
    if (out == nullptr)
        return "cannot write " + file.getFullPathName();

    jpeg_compress_struct info {};
    JpegError error {};
    info.err = jpeg_std_error (&error.manager);
    error.manager.error_exit = onJpegError;
    // setjmp returns non-zero when onJpegError jumps back. The struct and file are then released
    // here.
    if (setjmp (error.jump) != 0)
    {
        jpeg_destroy_compress (&info);
        std::fclose (out);
        return "JPEG encoding failed: " + file.getFullPathName();
    }

    jpeg_create_compress (&info);
    jpeg_stdio_dest (&info, out);
    info.image_width = (JDIMENSION) width;
    info.image_height = (JDIMENSION) height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults (&info); // baseline sequential, Huffman coded
    jpeg_set_quality (&info, 90, TRUE);
    jpeg_start_compress (&info, TRUE);
    while (info.next_scanline < info.image_height)
    {
        // Rows are fed one at a time, from the top, straight out of the RGB buffer.
        JSAMPROW row = &rgb[(size_t) info.next_scanline * (size_t) width * 3];
        jpeg_write_scanlines (&info, &row, 1);
    }
    jpeg_finish_compress (&info);
    jpeg_destroy_compress (&info);
    return std::fclose (out) == 0 ? juce::String() : "cannot write " + file.getFullPathName();
}

juce::String writeRoom (const RoomSpec& spec, const juce::File& directory)
{
    if (! directory.createDirectory())
        return "cannot create " + directory.getFullPathName();

    // Checked before anything is written, so a rejected spec leaves only the directory behind.
    for (const auto& scenario : spec.scenarios)
        if (scenario.sourceLocked && scenario.fixed.size() > 64)
            return "a scenario holds at most 64 fixed sources";

    if (! configXml (spec)->writeTo (directory.getChildFile ("config.xml")))
        return "cannot write config.xml in " + directory.getFullPathName();

    // Files are written in order: config.xml, room.jpg, then the audio files. The first error
    // stops the run and leaves the files written so far.
    auto error = writePlanImage (spec, directory.getChildFile ("room.jpg"));
    if (error.isNotEmpty())
        return error;

    for (const auto& scenario : spec.scenarios)
    {
        const auto fixed = fixedElementsOf (scenario);
        for (int f = 0; f < (int) fixed.size(); ++f)
            for (int n = 0; n < (int) scenario.nodes.size(); ++n)
            {
                const auto format = formatOf (scenario, n);
                error = writeAudioFile (directory.getChildFile (relativeResponsePath (scenario, f, n)),
                                        expectedResponse (scenario, f, n), format.sampleRate, format.type);
                if (error.isNotEmpty())
                    return error;
            }
    }
    return {};
}

Room toRoom (const RoomSpec& spec, int scenarioIndex, const juce::File& directory)
{
    const auto& scenario = spec.scenarios.at ((size_t) scenarioIndex);
    const auto fixed = fixedElementsOf (scenario);
    auto radians = [] (const Orientation3<double>& o)
    {
        return Orientation3<double> { o.rotX * degreesToRadians, o.rotY * degreesToRadians,
                                      o.rotZ * degreesToRadians };
    };

    Room room;
    room.width = spec.width;
    room.height = spec.height;
    room.origin = spec.origin;
    if (spec.rotationOrder.isNotEmpty())
        room.rotationOrder = spec.rotationOrder;
    room.moveableType = scenario.sourceLocked ? sourceLocked : receiverLocked;
    // A receiver-locked room always has one fixed element, which matches fixedElementsOf.
    room.numFixed = scenario.sourceLocked ? (int) fixed.size() : 1;
    for (const auto& f : fixed)
    {
        room.fixedPositions.push_back (f.position);
        room.fixedOrientations.push_back (radians (f.orientation));
    }
    for (const auto& n : scenario.nodes)
    {
        room.nodePositions.push_back (n.position);
        room.nodeOrientations.push_back (radians (n.orientation));
    }
    // rirFiles is fixed-major: the file for fixed f and node n sits at f × nodeCount + n.
    for (int f = 0; f < (int) fixed.size(); ++f)
        for (int n = 0; n < (int) scenario.nodes.size(); ++n)
            room.rirFiles.push_back (directory.getChildFile (relativeResponsePath (scenario, f, n)));
    return room;
}

juce::File createUniqueTemporaryDirectory (const juce::String& prefix)
{
    static std::atomic<int> counter { 0 };
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
    for (;;)
    {
        // Name is prefix-pid-counter-first 8 characters of a UUID. On EEXIST, the loop tries again
        // with the next counter value and a new UUID.
        const auto candidate = temp.getChildFile (prefix + "-" + juce::String ((int) ::getpid()) + "-"
                                                  + juce::String (counter++) + "-"
                                                  + juce::Uuid().toString().substring (0, 8));
        // mkdir fails on an existing path, so two processes can never take the same one.
        if (::mkdir (candidate.getFullPathName().toRawUTF8(), 0700) == 0)
            return candidate;
        // Any other mkdir error gives an empty File.
        if (errno != EEXIST)
            return {};
    }
}

TemporaryDirectory::TemporaryDirectory() : dir (createUniqueTemporaryDirectory ("aulix_room"))
{
}

TemporaryDirectory::~TemporaryDirectory()
{
    dir.deleteRecursively();
}

juce::AudioBuffer<float> readAudioFile (const juce::File& file, double* sampleRate)
{
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (file));
    // An unreadable file or one with no channels gives an empty buffer, and in that case
    // sampleRate is left untouched.
    if (reader == nullptr || reader->numChannels == 0)
        return {};
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    buffer.clear();
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    if (sampleRate != nullptr)
        *sampleRate = reader->sampleRate;
    return buffer;
}

} // namespace roomfixture
