/*
 * Checks that ResponseFileReader::open reports the frames a response file really contains rather
 * than the sizes its header declares, and that anything that is not a readable audio file opens as
 * a null reader with length zero. Each case writes hand-built bytes into a temporary directory,
 * opens them through one shared ResponseFileReader, and compares every sample read against the
 * intended content. Further cases truncate or compress files written by the room fixture.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine/ResponseFileReader.h"
#include "tests/engine/HandWrittenAudioFiles.h"
#include "tools/roomfixture/RoomFixture.h"

using namespace handwritten;
using namespace roomfixture;

// The length of a response is what the file really holds, whatever its header claims;
// the samples read are the file's own.
TEST (ResponseFileReader, LengthIsWhatTheFileHolds)
{
    TemporaryDirectory temp;

    // One hand-built file: content is what a correct reader must return, bytes is the whole file
    // image, and sixteenBit selects whether expected samples are quantised to 16 bits before
    // comparing.
    struct Case
    {
        const char* name;
        const char* fileName;
        juce::AudioBuffer<float> content; // what the file holds
        juce::MemoryBlock bytes;
        bool sixteenBit;
    };
    std::vector<Case> cases;
    {
        // 2048 bytes, 44 of them header: 1002 mono 16-bit frames, claiming 2 GB.
        auto c = ramps (1, 1002);
        cases.push_back ({ "2 KB WAV claiming 2 GB", "claims2gb.wav", c, wav (c, Encoding::int16, 0x7ffffff8u, 0x7ffffff0u), true });
    }
    {
        auto c = ramps (4, 300);
        cases.push_back ({ "WAV written to a pipe (0xFFFFFFFF sizes)", "pipe.wav", c, wav (c, Encoding::float32, 0xffffffffu, 0xffffffffu), false });
    }
    {
        auto c = ramps (2, 500);
        cases.push_back ({ "WAV claiming a million frames", "million.wav", c, wav (c, Encoding::float32, 36 + 8000000u, 8000000u), false });
    }
    {
        // Written whole (2000 frames, honest sizes), then cut after 777 frames.
        auto whole = ramps (3, 2000);
        // Only the first 777 frames of each of the three channels survive the cut, so that is the
        // content the reader must return; at 6 bytes per frame, 4662 bytes of data remain.
        juce::AudioBuffer<float> c (3, 777);
        for (int ch = 0; ch < 3; ++ch)
            c.copyFrom (ch, 0, whole, ch, 0, 777);
        // Sized for all 2000 frames, so the header describes the uncut file and only the byte
        // count on disk shows the truncation.
        const auto size = wavDataSize (3, 2000, Encoding::int16);
        cases.push_back ({ "truncated WAV copy", "truncated.wav", c, wav (whole, Encoding::int16, 36 + size, size, 777), true });
    }
    {
        auto c = ramps (2, 600);
        cases.push_back ({ "AIFF claiming a billion frames", "claims.aiff", c, aiff16 (c, 1000000000u, 0x7ffffff0u, 0x7ffffff8u), true });
    }
    {
        auto whole = ramps (1, 1000);
        juce::AudioBuffer<float> c (1, 400);
        c.copyFrom (0, 0, whole, 0, 0, 400);
        // The SSND chunk body holds 8 bytes of offset and block size ahead of the samples, plus
        // 1000 mono 16-bit frames at 2 bytes each.
        const std::uint32_t ssnd = 8 + 2000;
        // The FORM size adds the 4-byte form type, the 26-byte COMM chunk (8 header plus 18 body)
        // and the 8-byte SSND chunk header to the SSND size; the trailing 400 is the frame count
        // kept in the file.
        cases.push_back ({ "truncated AIFF copy", "truncated.aif", c, aiff16 (whole, 1000, ssnd, 4 + 26 + 8 + ssnd, 400), true });
    }
    {
        auto c = ramps (2, 256);
        const auto size = wavDataSize (2, 256, Encoding::float32);
        cases.push_back ({ "honest WAV", "honest.wav", c, wav (c, Encoding::float32, 36 + size, size), false });
    }

    // The same reader instance opens every case in turn, so each open must stand on its own.
    ResponseFileReader files;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = temp.dir.getChildFile (c.fileName);
        ASSERT_TRUE (file.replaceWithData (c.bytes.getData(), c.bytes.getSize()));

        auto opened = files.open (file);
        ASSERT_NE (opened.reader, nullptr);
        EXPECT_EQ ((int) opened.reader->numChannels, c.content.getNumChannels());
        // ASSERT rather than EXPECT, because the buffer size and the sample loop below both depend
        // on this length.
        ASSERT_EQ (opened.length, c.content.getNumSamples());

        juce::AudioBuffer<float> read (c.content.getNumChannels(), opened.length);
        // Cleared first, so any frame the reader fails to fill stays zero instead of holding
        // leftover memory.
        read.clear();
        ASSERT_TRUE (opened.reader->read (read.getArrayOfWritePointers(), read.getNumChannels(), 0, opened.length));
        for (int ch = 0; ch < read.getNumChannels(); ++ch)
            for (int i = 0; i < opened.length; ++i)
            {
                // A 16-bit file can only hold the quantised value, so the expectation is toInt16
                // of the intended sample scaled back by 32768; float files must match bit for bit.
                const float expected = c.sixteenBit ? (float) toInt16 (c.content.getSample (ch, i)) / 32768.0f
                                                    : c.content.getSample (ch, i);
                ASSERT_EQ (read.getSample (ch, i), expected) << "channel " << ch << " sample " << i;
            }
    }

    // A truncated copy of a file the framework wrote: as long as what is left of its data.
    const auto written = temp.dir.getChildFile ("written.wav");
    const auto content = ramps (2, 3000);
    ASSERT_EQ (writeAudioFile (written, content, 48000.0, AudioFileType::wavFloat32), "");
    // Two float32 channels take 8 bytes per frame, so the header is the file size minus 24000 data
    // bytes.
    const auto header = written.getSize() - 3000 * 2 * 4;
    // Leaves the header plus 1234 × 8 = 9872 data bytes, which is exactly 1234 whole frames.
    ASSERT_EQ (truncate (written.getFullPathName().toRawUTF8(), header + 1234 * 2 * 4), 0);
    EXPECT_EQ (files.open (written).length, 1234);

    // Compressed files keep the length they declare.
    const auto flac = temp.dir.getChildFile ("r.flac");
    ASSERT_EQ (writeAudioFile (flac, content, 48000.0, AudioFileType::flac16), "");
    EXPECT_EQ (files.open (flac).length, 3000);
}

// What is no regular audio file opens as nothing, without blocking on a FIFO.
TEST (ResponseFileReader, NonFilesOpenAsNothing)
{
    TemporaryDirectory temp;
    const auto fifo = temp.dir.getChildFile ("fifo.wav");
    // A FIFO with no writer would block a plain open for reading, so reaching the checks below
    // shows that open does not wait on it.
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto garbage = temp.dir.getChildFile ("garbage.wav");
    // Starts like a RIFF WAVE header, but no usable chunks follow it.
    ASSERT_TRUE (garbage.replaceWithText ("RIFF....WAVEnothing"));

    ResponseFileReader files;
    // Covers a FIFO, an undecodable file, a directory, a path that does not exist and an endless
    // character device.
    for (const auto& f : { fifo, garbage, temp.dir, temp.dir.getChildFile ("missing.wav"), juce::File ("/dev/zero") })
    {
        SCOPED_TRACE (f.getFullPathName());
        const auto opened = files.open (f);
        EXPECT_EQ (opened.reader, nullptr);
        EXPECT_EQ (opened.length, 0);
    }
}
