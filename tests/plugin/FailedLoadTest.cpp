// Loads that fail: no exception reaches the host, no flag stays set, the loader lives on, the
// message reaches the log, and a stored room path is never replaced by the default room.

#include "ProcessorHarness.h"
#include "RoomDirectoryFixture.h"

#include <sys/resource.h>

#include <cstring>
#include <functional>

using namespace harness;

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Makes a WAV file's header claim `claimedBytes` of sample data it does not hold.
bool claimMoreData (const juce::File& wav, juce::uint32 claimedBytes)
{
    juce::MemoryBlock bytes;
    if (! wav.loadFileAsData (bytes))
        return false;
    auto* data = static_cast<char*> (bytes.getData());
    for (size_t i = 12; i + 8 <= bytes.getSize(); ++i)
    {
        if (std::memcmp (data + i, "data", 4) == 0)
        {
            const auto size = juce::ByteOrder::swapIfBigEndian (claimedBytes);
            std::memcpy (data + i + 4, &size, 4);
            const auto riff = juce::ByteOrder::swapIfBigEndian ((juce::uint32) (claimedBytes + i));
            std::memcpy (data + 4, &riff, 4);
            return wav.replaceWithData (bytes.getData(), bytes.getSize());
        }
    }
    return false;
}

// Caps the process's address space for a scope, so that a huge allocation fails at once
// instead of taking the machine's memory.
struct AddressSpaceCap
{
    explicit AddressSpaceCap (juce::int64 headroomBytes)
    {
        getrlimit (RLIMIT_AS, &previous);
        // The first figure of statm is the address space in use, in pages.
        const auto pages = juce::File ("/proc/self/statm").loadFileAsString().upToFirstOccurrenceOf (" ", false, false).getLargeIntValue();
        rlimit capped = previous;
        capped.rlim_cur = (rlim_t) (pages * 4096 + headroomBytes);
        setrlimit (RLIMIT_AS, &capped);
    }
    ~AddressSpaceCap() { setrlimit (RLIMIT_AS, &previous); }
    rlimit previous {};
};

juce::MemoryBlock stateNaming (const juce::String& roomPath)
{
    AulixAudioProcessor other;
    other.parameters.state.setProperty ("RoomDirectoryPath", roomPath, nullptr);
    juce::MemoryBlock block;
    other.getStateInformation (block);
    return block;
}
} // namespace

// Rooms that fail to fit or only seem not to: a response whose header claims 2 GB that the
// file does not hold loads (sizes come from what the file can deliver) and plays; a response
// of 8M samples under a 96 MB address-space cap runs the preparation out of memory, and that
// is a failed load, whichever way it was loaded: not loaded, not busy, a message in the status
// and in the log. Nothing escapes into the host, nothing stays set, and a good room loads and
// plays afterwards.
TEST (FailedLoads, ARoomTooLargeForMemoryIsAFailedLoadAndOneThatOnlyClaimsToBeLoads)
{
    if (sanitized)
        GTEST_SKIP() << "needs allocations to fail against an address-space cap, which sanitizers reserve beyond";

    roomfixture::TemporaryDirectory claiming, huge, good;
    const auto claimingSpec = gridRoom (1, false, 1, 256);
    ASSERT_EQ (roomfixture::writeRoom (claimingSpec, claiming.dir), juce::String());
    for (int n = 0; n < (int) claimingSpec.scenarios[0].nodes.size(); ++n)
        ASSERT_TRUE (claimMoreData (claiming.dir.getChildFile (roomfixture::relativeResponsePath (claimingSpec.scenarios[0], 0, n)),
                                    0x7ffffff0u));
    ASSERT_EQ (roomfixture::writeRoom (gridRoom (1, false, 1, 8 * 1024 * 1024, 1, 1), huge.dir), juce::String());
    ASSERT_EQ (roomfixture::writeRoom (gridRoom (2, false, 1, 256), good.dir), juce::String());

    struct Subject
    {
        const char* what;
        const juce::File* dir;
        juce::int64 headroomBytes;
        bool fits;
    };
    const Subject rooms[] = { { "header claiming 2 GB", &claiming.dir, 1ll << 30, true },
                           { "8M samples in 96 MB", &huge.dir, 96ll << 20, false } };

    struct Case
    {
        const char* what;
        std::function<void (AulixAudioProcessor&, const juce::File&)> load;
    };
    const Case cases[] = {
        { "loader pass", [] (AulixAudioProcessor& p, const juce::File& dir) { p.loadRoom (dir); silentBlock (p, 256); } },
        { "re-activation", [] (AulixAudioProcessor& p, const juce::File& dir)
          {
              p.loadRoom (dir);
              prepare (p, 48000.0, 512);
          } },
        { "restore", [] (AulixAudioProcessor& p, const juce::File& dir)
          {
              const auto state = stateNaming (dir.getFullPathName());
              p.setStateInformation (state.getData(), (int) state.getSize());
              silentBlock (p, 256);
          } },
    };

    for (const auto& room : rooms)
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (room.what) + ", " + c.what);
            CapturedLog log;
            AulixAudioProcessor p;
            ASSERT_TRUE (setLayout (p, juce::AudioChannelSet::mono(), juce::AudioChannelSet::ambisonic (1)));
            prepare (p, 48000.0, 256);
            {
                const AddressSpaceCap cap (room.headroomBytes);
                EXPECT_NO_THROW (c.load (p, *room.dir));
                EXPECT_TRUE (settle (p, 256, 60000)) << "a flag stayed set or the loader is gone";
            }
            EXPECT_FALSE (p.isBusy());
            if (room.fits)
            {
                EXPECT_TRUE (p.getRoomSummary().isLoaded());
                EXPECT_TRUE (p.getStatusMessage().isEmpty()) << p.getStatusMessage();
                const auto out = render (p, noise (1, 4096, 3), 256);
                EXPECT_GT (out.getMagnitude (0, 0, out.getNumSamples()), 0.0f) << "the room plays";
            }
            else
            {
                EXPECT_FALSE (p.getRoomSummary().isLoaded()) << "a room that did not fit is reported loaded";
                EXPECT_TRUE (p.getStatusMessage().contains ("Not enough memory")) << p.getStatusMessage();
                EXPECT_TRUE (log.contains ("Aulix: Not enough memory")) << log.lines.joinIntoString ("\n");
            }

            ASSERT_TRUE (p.loadRoom (good.dir)) << p.getStatusMessage();
            ASSERT_TRUE (settle (p, 256, 60000));
            EXPECT_TRUE (p.getStatusMessage().isEmpty()) << p.getStatusMessage();
            const auto out = render (p, noise (1, 4096, 3), 256);
            EXPECT_GT (out.getMagnitude (0, 0, out.getNumSamples()), 0.0f) << "a later load plays";
        }
}

// Until the editor shows it, a failed load's message goes to the log.
TEST (FailedLoads, EveryMessageIsLogged)
{
    RoomDirectoryFixture empty;
    roomfixture::TemporaryDirectory room;
    auto spec = gridRoom (1, false, 1, 64);
    spec.scenarios.push_back (spec.scenarios[0]);
    spec.scenarios[1].name = "broken";
    spec.scenarios[1].folder = "rirs_broken";
    ASSERT_EQ (roomfixture::writeRoom (spec, room.dir), juce::String());

    struct Case
    {
        const char* what;
        std::function<void (AulixAudioProcessor&)> load;
        juce::String logged;
    };
    const Case cases[] = {
        { "directory without config.xml", [&] (AulixAudioProcessor& p) { p.loadRoom (empty.directory); },
          "No config.xml file in this directory!" },
        { "scenario whose files are gone", [&] (AulixAudioProcessor& p)
          {
              ASSERT_TRUE (p.loadRoom (room.dir));
              prepare (p, 48000.0, 256);
              room.dir.getChildFile ("rirs_broken").deleteRecursively();
              setParameter (p, "scenarioSelect", 1.0f);
              settle (p);
          },
          "does not exist." },
        { "relative stored path", [] (AulixAudioProcessor& p)
          {
              const auto state = stateNaming ("rooms/hall");
              p.setStateInformation (state.getData(), (int) state.getSize());
              prepare (p, 48000.0, 256);
          },
          "rooms/hall" },
        { "stored folder that is gone", [] (AulixAudioProcessor& p)
          {
              const auto state = stateNaming ("/nonexistent/aulix/room");
              p.setStateInformation (state.getData(), (int) state.getSize());
              prepare (p, 48000.0, 256);
          },
          "The stored room directory /nonexistent/aulix/room does not exist." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        CapturedLog log;
        AulixAudioProcessor p;
        c.load (p);
        EXPECT_TRUE (log.contains (c.logged)) << log.lines.joinIntoString ("\n");
        EXPECT_TRUE (p.getStatusMessage().contains (c.logged)) << p.getStatusMessage();
    }
}

// A stored path that cannot be loaded (relative, or gone) stays stored: re-activation does
// not replace it by the default room, and a save keeps it.
TEST (FailedLoads, AStoredPathIsNeverReplaced)
{
    for (const juce::String path : { "rooms/hall", "/nonexistent/aulix/room" })
    {
        SCOPED_TRACE (path);
        AulixAudioProcessor p;
        const auto state = stateNaming (path);
        p.setStateInformation (state.getData(), (int) state.getSize());
        prepare (p, 48000.0, 256);
        settle (p);
        juce::MemoryBlock saved;
        p.getStateInformation (saved);
        const auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getStringAttribute ("RoomDirectoryPath"), path);
        EXPECT_FALSE (p.getRoomSummary().isLoaded());
    }
}

// Each caller reads the message of its own last load; what a restore or the loader reported
// (loads made for the host, not for a caller) is read by whoever asks after it.
TEST (FailedLoads, StatusMessageBelongsToTheCallersLastLoad)
{
    RoomDirectoryFixture empty;
    roomfixture::TemporaryDirectory good;
    ASSERT_EQ (roomfixture::writeRoom (gridRoom (1, false, 1, 64), good.dir), juce::String());
    const juce::String noConfig ("No config.xml file in this directory!");

    AulixAudioProcessor p;
    EXPECT_FALSE (p.loadRoom (empty.directory));
    ASSERT_TRUE (p.getStatusMessage().contains (noConfig));

    // Another caller's load that succeeds does not clear this caller's message.
    std::thread ([&] { EXPECT_TRUE (p.loadRoom (good.dir)); EXPECT_TRUE (p.getStatusMessage().isEmpty()); }).join();
    EXPECT_TRUE (p.getStatusMessage().contains (noConfig));

    // A restore made on a host thread that fails: every caller sees it.
    const auto state = stateNaming (empty.directory.getFullPathName());
    std::thread ([&] { p.setStateInformation (state.getData(), (int) state.getSize()); }).join();
    EXPECT_TRUE (p.getStatusMessage().contains (noConfig));
    EXPECT_TRUE (p.loadRoom (good.dir));
    EXPECT_TRUE (p.getStatusMessage().isEmpty());
    std::thread ([&] { EXPECT_TRUE (p.getStatusMessage().contains (noConfig)) << "a caller without a later load of its own"; }).join();
}
