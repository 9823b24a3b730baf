/*
 * Tests the room fixture writer. The response files from writeRoom must read back through JUCE's
 * basic formats with the declared channel counts, lengths, rates and samples. The synthesised
 * responses must differ for every fixed element, node and channel. config.xml and the Room built
 * by toRoom must describe each scenario, and the floor plan must be a baseline colour JPEG of the
 * expected pixel size. A format the encoder cannot hold must make writeRoom return an error
 * string. The anonymous-namespace helpers supply a per-type error tolerance and decode the plan
 * with libjpeg, using setjmp and longjmp to recover from decode errors.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <csetjmp>
#include <jpeglib.h>

#include "tools/roomfixture/RoomFixture.h"

using namespace roomfixture;

namespace
{
// Largest absolute error allowed after a round trip: zero for float, one 16-bit step (2^-15) or
// one 24-bit step (2^-23) for integer encodings, and -1 as a marker that tells the caller to use
// the lossy checks instead.
double quantisationStep (AudioFileType type)
{
    switch (type)
    {
        case AudioFileType::wavFloat32: return 0.0;
        case AudioFileType::wavInt16:
        case AudioFileType::flac16:     return 1.0 / 32768.0;
        case AudioFileType::wavInt24:
        case AudioFileType::aiffInt24:
        case AudioFileType::flac24:     return 1.0 / 8388608.0;
        case AudioFileType::oggVorbis:  return -1.0; // lossy
    }
    // Reached only for a value outside the listed enumerators.
    return 0.0;
}

// ok stays false unless every scanline decodes; progressive starts true, so only a fully decoded
// baseline image sets it false.
struct JpegInfo
{
    bool ok = false;
    int width = 0, height = 0, components = 0;
    bool progressive = true;
};

// The manager must be the first member, so the jpeg_error_mgr pointer libjpeg stores in info->err
// can be cast back to the whole JpegError to reach the jump buffer.
struct JpegError { jpeg_error_mgr manager; std::jmp_buf jump; };
// Replaces libjpeg's default error_exit, which ends the process, with a jump back into decodeJpeg.
void onJpegError (j_common_ptr info) { std::longjmp (reinterpret_cast<JpegError*> (info->err)->jump, 1); }

JpegInfo decodeJpeg (const juce::File& file)
{
    JpegInfo result;
    std::FILE* in = std::fopen (file.getFullPathName().toRawUTF8(), "rb");
    if (in == nullptr)
        return result;
    jpeg_decompress_struct info {};
    JpegError error {};
    info.err = jpeg_std_error (&error.manager);
    error.manager.error_exit = onJpegError;
    // setjmp returns 0 when first called and nonzero when onJpegError jumps here, in which case
    // the decoder and file are released and result comes back with ok false.
    if (setjmp (error.jump) != 0)
    {
        jpeg_destroy_decompress (&info);
        std::fclose (in);
        return result;
    }
    jpeg_create_decompress (&info);
    jpeg_stdio_src (&info, in);
    jpeg_read_header (&info, TRUE);
    jpeg_start_decompress (&info);
    // One output row of width × components bytes, reused for every scanline; the pixels are
    // discarded, because reading them all is what exposes corrupt data beyond the header.
    std::vector<unsigned char> row ((size_t) info.output_width * (size_t) info.output_components);
    while (info.output_scanline < info.output_height)
    {
        JSAMPROW r = row.data();
        jpeg_read_scanlines (&info, &r, 1);
    }
    // Read after decoding has started, when libjpeg has filled the header fields.
    result.progressive = info.progressive_mode != 0;
    result.width = (int) info.output_width;
    result.height = (int) info.output_height;
    result.components = info.output_components;
    jpeg_finish_decompress (&info);
    jpeg_destroy_decompress (&info);
    std::fclose (in);
    result.ok = true;
    return result;
}
} // namespace

// Every format, with per-node channel counts, lengths and rates, reads back through the
// basic formats with the content that was meant.
TEST (RoomFixture, ResponsesReadBackThroughTheBasicFormats)
{
    TemporaryDirectory temp;
    RoomSpec spec;
    spec.width = 6.0;
    spec.height = 4.0;
    spec.origin = { 0.5, 0.25, 1.2 };
    Scenario s;
    s.name = "mixed formats";
    s.nodes = gridNodes (4, 2, 1.0, { 1.0, 1.0, 0.0 });
    // Node 0 keeps this scenario-wide format, while nodes 1 to 7 override it with their own
    // encodings, channel counts, lengths and rates.
    s.format = { 4, 1500, 48000.0, AudioFileType::wavFloat32 };
    s.nodes[1].format = ResponseFormat { 16, 3000, 48000.0, AudioFileType::wavInt16 };
    s.nodes[2].format = ResponseFormat { 9, 777, 96000.0, AudioFileType::wavInt24 };
    s.nodes[3].format = ResponseFormat { 2, 1024, 44100.0, AudioFileType::aiffInt24 };
    s.nodes[4].format = ResponseFormat { 8, 2000, 48000.0, AudioFileType::flac24 };
    s.nodes[5].format = ResponseFormat { 1, 400, 22050.0, AudioFileType::flac16 };
    s.nodes[6].format = ResponseFormat { 4, 4800, 48000.0, AudioFileType::oggVorbis };
    s.nodes[7].format = ResponseFormat { 16, 2400, 44100.0, AudioFileType::oggVorbis };
    spec.scenarios.push_back (s);
    ASSERT_EQ (writeRoom (spec, temp.dir), "");

    juce::AudioFormatManager manager;
    manager.registerBasicFormats();
    for (int n = 0; n < (int) s.nodes.size(); ++n)
    {
        SCOPED_TRACE ("node " + std::to_string (n));
        // The format expected for node n: its own override, or the scenario default.
        const auto format = formatOf (s, n);
        const auto file = temp.dir.getChildFile (relativeResponsePath (s, 0, n));
        std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (file));
        ASSERT_NE (reader, nullptr) << file.getFullPathName();
        EXPECT_EQ ((int) reader->numChannels, format.numChannels);
        EXPECT_EQ ((int) reader->lengthInSamples, format.length);
        EXPECT_EQ (reader->sampleRate, format.sampleRate);

        const auto expected = expectedResponse (s, 0, n);
        const auto actual = readAudioFile (file);
        ASSERT_EQ (actual.getNumChannels(), expected.getNumChannels());
        ASSERT_EQ (actual.getNumSamples(), expected.getNumSamples());
        const double step = quantisationStep (format.type);
        for (int c = 0; c < expected.getNumChannels(); ++c)
        {
            const float* e = expected.getReadPointer (c);
            const float* a = actual.getReadPointer (c);
            // Lossless and quantised types get a worst-case absolute error bound; lossy types fall
            // through to a peak-position and correlation check.
            if (step >= 0.0)
            {
                double worst = 0.0;
                for (int i = 0; i < expected.getNumSamples(); ++i)
                    worst = std::max (worst, (double) std::abs (e[i] - a[i]));
                EXPECT_LE (worst, step) << "channel " << c;
            }
            else
            {
                // Lossy: the main impulse stays where it was and the waveform correlates.
                int ePeak = 0, aPeak = 0;
                double dot = 0, ee = 0, aa = 0;
                for (int i = 0; i < expected.getNumSamples(); ++i)
                {
                    // Strict comparisons keep the earliest index when samples tie.
                    if (std::abs (e[i]) > std::abs (e[ePeak])) ePeak = i;
                    if (std::abs (a[i]) > std::abs (a[aPeak])) aPeak = i;
                    dot += e[i] * a[i]; ee += e[i] * e[i]; aa += a[i] * a[i];
                }
                EXPECT_NEAR (aPeak, ePeak, 1) << "channel " << c;
                // Normalised correlation (cosine similarity) of the two waveforms; if either
                // channel is silent, ee × aa is 0, the ratio is NaN and the check fails.
                EXPECT_GT (dot / std::sqrt (ee * aa), 0.9) << "channel " << c;
            }
        }
    }
}

TEST (RoomFixture, ContentIsDistinctPerNodeFixedElementAndChannel)
{
    Scenario s;
    s.sourceLocked = true;
    s.fixed.resize (3);
    s.nodes = gridNodes (3, 3, 1.0, { 0.0, 0.0, 0.0 });
    s.format = { 4, 512, 48000.0, AudioFileType::wavFloat32 };

    // 3 fixed elements × 9 nodes × 4 channels give 108 channel vectors, and each is compared with
    // all the ones before it.
    std::vector<std::vector<float>> seen;
    for (int f = 0; f < 3; ++f)
        for (int n = 0; n < 9; ++n)
        {
            auto r = expectedResponse (s, f, n);
            for (int c = 0; c < 4; ++c)
            {
                std::vector<float> samples (r.getReadPointer (c), r.getReadPointer (c) + r.getNumSamples());
                // Each channel's peak absolute value must stay below 1.0, that is, within full
                // scale.
                EXPECT_LT (r.getMagnitude (c, 0, r.getNumSamples()), 1.0f);
                for (const auto& other : seen)
                    EXPECT_NE (samples, other) << "f " << f << " n " << n << " c " << c;
                seen.push_back (samples);
            }
        }
}

// config.xml follows the room directory format: both locking kinds, the single-source
// form, positions and angles that read back exactly, and file names that resolve.
TEST (RoomFixture, ConfigXmlDescribesEveryScenario)
{
    TemporaryDirectory temp;
    RoomSpec spec;
    spec.width = 7.5;
    spec.height = 5.25;
    spec.origin = { 0.1, 0.2, 1.3 };
    spec.rotationOrder = "xyz";

    Scenario receiver;
    receiver.name = "moving source";
    // One fixed receiver at (2, 1.5, 0), rotated 10°, 20° and 90°; the moving nodes become the
    // sources.
    receiver.fixed = { { { 2.0, 1.5, 0.0 }, { 10.0, 20.0, 90.0 }, {} } };
    receiver.nodes = { { { 0.3, 0.7, 0.0 }, { 0.0, 0.0, 45.0 }, {} }, { { 1.1, 2.2, 0.0 }, {}, {} } };
    receiver.format = { 2, 64, 48000.0, AudioFileType::wavInt24 };

    Scenario sources;
    sources.name = "three sources";
    sources.sourceLocked = true;
    sources.fixed.resize (3);
    sources.fixed[2].position = { -1.0, 0.5, 0.25 };
    sources.nodes = gridNodes (2, 2, 0.5, { 1.0, 1.0, 0.0 });
    sources.format = { 1, 32, 48000.0, AudioFileType::flac16 };

    // A copy of the three-source scenario cut down to one fixed element, flagged to use the
    // single-source XML form.
    Scenario single = sources;
    single.name = "one source";
    single.fixed.resize (1);
    single.singleSourceElement = true;

    spec.scenarios = { receiver, sources, single };
    ASSERT_EQ (writeRoom (spec, temp.dir), "");

    auto xml = juce::XmlDocument::parse (temp.dir.getChildFile ("config.xml"));
    ASSERT_NE (xml, nullptr);
    auto* room = xml->getChildByName ("room");
    ASSERT_NE (room, nullptr);
    EXPECT_EQ (room->getDoubleAttribute ("width"), 7.5);
    EXPECT_EQ (room->getDoubleAttribute ("height"), 5.25);
    EXPECT_EQ (room->getDoubleAttribute ("origin_x"), 0.1);
    EXPECT_EQ (room->getDoubleAttribute ("origin_z"), 1.3);
    EXPECT_EQ (room->getStringAttribute ("rot_order"), "xyz");

    std::vector<juce::XmlElement*> scenarios;
    for (auto* e : xml->getChildWithTagNameIterator ("scenario"))
        scenarios.push_back (e);
    ASSERT_EQ (scenarios.size(), 3u);

    auto* s0 = scenarios[0];
    EXPECT_EQ (s0->getStringAttribute ("name"), "moving source");
    EXPECT_EQ (s0->getStringAttribute ("locked"), "receiver");
    auto* fixedReceiver = s0->getChildByName ("receiver");
    ASSERT_NE (fixedReceiver, nullptr);
    // The fixed element carries a position and three rotations, listed z, y, x.
    for (auto* a : { "rcv_x", "rcv_y", "rcv_z", "rot_z", "rot_y", "rot_x" })
        EXPECT_TRUE (fixedReceiver->hasAttribute (a)) << a;
    // Angles stay in degrees in the XML; toRoom converts them below.
    EXPECT_EQ (fixedReceiver->getDoubleAttribute ("rot_z"), 90.0);
    auto* srcs = s0->getChildByName ("sources");
    ASSERT_NE (srcs, nullptr);
    ASSERT_EQ (srcs->getNumChildElements(), 2);
    auto* entry = srcs->getChildElement (0);
    // The written attribute text is parsed directly, so the check is that the digits on disk read
    // back exactly as 0.3.
    auto text = entry->getStringAttribute ("src_x").getCharPointer();
    EXPECT_EQ (juce::CharacterFunctions::readDoubleValue (text), 0.3);
    EXPECT_EQ (entry->getDoubleAttribute ("src_y"), 0.7);
    EXPECT_EQ (entry->getDoubleAttribute ("rot_z"), 45.0);
    EXPECT_TRUE (temp.dir.getChildFile (entry->getStringAttribute ("file_name")).existsAsFile());

    auto* s1 = scenarios[1];
    EXPECT_EQ (s1->getStringAttribute ("locked"), "source");
    // Source elements are numbered from 1, one per fixed element.
    for (auto* tag : { "source_1", "source_2", "source_3", "receivers" })
        EXPECT_NE (s1->getChildByName (tag), nullptr) << tag;
    EXPECT_EQ (s1->getChildByName ("source_3")->getDoubleAttribute ("src_x"), -1.0);
    auto* rcvs = s1->getChildByName ("receivers");
    // Four receivers from the 2 × 2 grid, each naming one response file per source through
    // file_name_1 to file_name_3.
    ASSERT_EQ (rcvs->getNumChildElements(), 4);
    for (auto* e : rcvs->getChildIterator())
    {
        for (auto* a : { "file_name_1", "file_name_2", "file_name_3", "rcv_x", "rcv_y", "rcv_z", "rot_z", "rot_y", "rot_x" })
            EXPECT_TRUE (e->hasAttribute (a)) << a;
        for (int k = 1; k <= 3; ++k)
            EXPECT_TRUE (temp.dir.getChildFile (e->getStringAttribute ("file_name_" + juce::String (k))).existsAsFile());
    }

    auto* s2 = scenarios[2];
    EXPECT_NE (s2->getChildByName ("source"), nullptr);
    // With singleSourceElement set, the unnumbered source and file_name forms replace the numbered
    // ones.
    EXPECT_EQ (s2->getChildByName ("source_1"), nullptr);
    EXPECT_TRUE (s2->getChildByName ("receivers")->getChildElement (0)->hasAttribute ("file_name"));

    // The Room a loader builds from it: index rule, radians, fixed count.
    const auto r1 = toRoom (spec, 1, temp.dir);
    EXPECT_EQ (r1.moveableType, sourceLocked);
    EXPECT_EQ (r1.numFixed, 3);
    // 3 fixed sources × 4 receiver nodes give 12 response files.
    ASSERT_EQ (r1.rirFiles.size(), 12u);
    // The Room indexes fixed elements from 0, so fixed index 2 with node 1 must land on the second
    // receiver's file_name_3.
    EXPECT_EQ (r1.rirFiles[(size_t) r1.rirIndex (2, 1)],
               temp.dir.getChildFile (rcvs->getChildElement (1)->getStringAttribute ("file_name_3")));
    const auto r0 = toRoom (spec, 0, temp.dir);
    EXPECT_EQ (r0.moveableType, receiverLocked);
    EXPECT_EQ (r0.rotationOrder, "xyz");
    // 90° becomes π/2 radians.
    EXPECT_DOUBLE_EQ (r0.fixedOrientations[0].rotZ, 1.5707963267948966);
    // 10° multiplied by π/180.
    EXPECT_DOUBLE_EQ (r0.fixedOrientations[0].rotX, 10.0 * 0.017453292519943295);
    EXPECT_EQ (r0.nodePositions[1].y, 2.2);
}

TEST (RoomFixture, PlanIsABaselineJpeg)
{
    TemporaryDirectory temp;
    RoomSpec spec;
    spec.width = 12.0;
    spec.height = 6.5;
    spec.planPixelsPerMetre = 50.0;
    Scenario s;
    s.nodes = gridNodes (2, 2, 1.0, { 1.0, 1.0, 0.0 });
    // A length of 16 keeps the audio tiny, since only the plan image is checked.
    s.format.length = 16;
    spec.scenarios.push_back (s);
    ASSERT_EQ (writeRoom (spec, temp.dir), "");

    const auto jpg = temp.dir.getChildFile ("room.jpg");
    juce::MemoryBlock bytes;
    ASSERT_TRUE (jpg.loadFileAsData (bytes));
    const auto* b = static_cast<const unsigned char*> (bytes.getData());
    ASSERT_GT (bytes.getSize(), 4u);
    EXPECT_EQ (b[0], 0xFF);
    EXPECT_EQ (b[1], 0xD8); // start of image
    bool baselineFrame = false;
    for (size_t i = 0; i + 1 < bytes.getSize(); ++i)
        baselineFrame |= b[i] == 0xFF && b[i + 1] == 0xC0;
    EXPECT_TRUE (baselineFrame);

    const auto info = decodeJpeg (jpg);
    ASSERT_TRUE (info.ok);
    EXPECT_FALSE (info.progressive);
    // 12 m × 50 px/m gives 600 pixels wide, and 6.5 m × 50 gives 325 pixels high.
    EXPECT_EQ (info.width, 600);
    EXPECT_EQ (info.height, 325);
    // Three components, so the plan is a colour image rather than greyscale.
    EXPECT_EQ (info.components, 3);
}

TEST (RoomFixture, ImpossibleFormatIsReportedNotWritten)
{
    TemporaryDirectory temp;
    RoomSpec spec;
    Scenario s;
    s.nodes = gridNodes (1, 1, 1.0, { 1.0, 1.0, 0.0 });
    s.format = { 16, 64, 48000.0, AudioFileType::flac24 }; // FLAC stops at 8 channels
    spec.scenarios.push_back (s);
    // A non-empty string from writeRoom is its error report; the other tests expect an empty
    // string on success.
    EXPECT_NE (writeRoom (spec, temp.dir), "");
}
