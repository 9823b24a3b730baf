// What a host or the editor asks for while "RoomLoader" runs a pass: nothing is lost or
// applied stale, and the processor can be destroyed in the middle of a pass.

#include "ProcessorHarness.h"

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace harness;

namespace
{
// Rooms whose pass takes long enough to be caught in the middle: 16-channel responses of a
// quarter second.
struct TwoRooms
{
    TwoRooms()
    {
        EXPECT_EQ (roomfixture::writeRoom (gridRoom (16, false, 1, 12000), a.dir), juce::String());
        EXPECT_EQ (roomfixture::writeRoom (gridRoom (4, false, 1, 2000), b.dir), juce::String());
    }
    roomfixture::TemporaryDirectory a, b;
};

struct Playing
{
    explicit Playing (const TwoRooms& rooms)
    {
        EXPECT_TRUE (setLayout (*p, juce::AudioChannelSet::quadraphonic(), juce::AudioChannelSet::ambisonic (3)));
        EXPECT_TRUE (p->loadRoom (rooms.a.dir)) << p->getStatusMessage();
        p->setNumberOfAuralizers (2);
        prepare (*p, 48000.0, 256);
        EXPECT_TRUE (settle (*p));
    }

    // Reloads room A and returns once an auralizer of the pass prepares its nodes.
    bool startPass (const TwoRooms& rooms)
    {
        if (! p->loadRoom (rooms.a.dir))
            return false;
        silentBlock (*p, 256); // wakes the loader
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        while (std::chrono::steady_clock::now() < end)
        {
            {
                const AuralizerPool::Reader pool (p->auralizers);
                for (auto* a : pool)
                    if (a->preparingNodes)
                        return true;
            }
            std::this_thread::yield();
        }
        return false;
    }

    std::unique_ptr<AulixAudioProcessor> p = std::make_unique<AulixAudioProcessor>();
};

juce::MemoryBlock stateNaming (const juce::File& room)
{
    AulixAudioProcessor other;
    EXPECT_TRUE (other.loadRoom (room));
    juce::MemoryBlock block;
    other.getStateInformation (block);
    return block;
}
} // namespace

TEST (RequestsDuringAPass, AreRunAfterItAgainstTheLatestRequest)
{
    const TwoRooms rooms;
    const auto stateOfB = stateNaming (rooms.b.dir);

    struct Case
    {
        const char* what;
        std::function<void (AulixAudioProcessor&)> request;
        std::function<void (AulixAudioProcessor&)> check;
    };
    const Case cases[] = {
        { "re-activation at a new block size",
          [] (AulixAudioProcessor& p) { prepare (p, 48000.0, 512); },
          [&rooms] (AulixAudioProcessor& p)
          {
              const AuralizerPool::WaitingReader pool (p.auralizers);
              ASSERT_EQ (pool.size(), 2);
              for (auto* a : pool)
              {
                  EXPECT_EQ (a->spec.maximumBlockSize, 512u);
                  EXPECT_EQ (a->getNumIrChannels(), 16);
              }
              EXPECT_EQ (p.getLoadedRoomDirectory(), rooms.a.dir);
          } },
        { "restore of a state naming another room",
          [&stateOfB] (AulixAudioProcessor& p) { p.setStateInformation (stateOfB.getData(), (int) stateOfB.getSize()); },
          [&rooms] (AulixAudioProcessor& p)
          {
              EXPECT_EQ (p.getLoadedRoomDirectory(), rooms.b.dir);
              EXPECT_EQ (p.getRoomDirectoryPath(), rooms.b.dir);
              const AuralizerPool::WaitingReader pool (p.auralizers);
              ASSERT_GE (pool.size(), 1);
              EXPECT_EQ (pool[0]->getNumIrChannels(), 4);
          } },
        { "input count 2 -> 4 -> 2 before the next pass",
          [] (AulixAudioProcessor& p)
          {
              p.setNumberOfAuralizers (4);
              p.setNumberOfAuralizers (2);
          },
          [] (AulixAudioProcessor& p)
          {
              EXPECT_EQ (AuralizerPool::WaitingReader (p.auralizers).size(), 2);
              EXPECT_EQ ((int) p.parameters.state.getProperty ("numInputs"), 2);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Playing playing (rooms);
        ASSERT_TRUE (playing.startPass (rooms));
        c.request (*playing.p);
        ASSERT_TRUE (settle (*playing.p, 256, 60000));
        c.check (*playing.p);

        // And it plays.
        const auto out = render (*playing.p, noise (4, 4096, 7), 256);
        EXPECT_GT (out.getMagnitude (0, 0, out.getNumSamples()), 0.0f);
    }
}

// The destructor asks the loader to stop and waits for it; it never kills it in the middle
// of a pass (which then went on with a pool being freed under it).
TEST (RequestsDuringAPass, DestroyingTheProcessorWaitsForThePass)
{
    const TwoRooms rooms;
    for (int round = 0; round < 3; ++round)
    {
        Playing playing (rooms);
        playing.p->setNumberOfAuralizers (4);
        ASSERT_TRUE (settle (*playing.p, 256, 60000));
        ASSERT_TRUE (playing.startPass (rooms));
        juce::Thread::sleep (round * 50);
        playing.p.reset();
    }
}

// A pass that fails (here by a thrown exception, as an allocation that fails) while another
// thread loads a room: that load has reported success, so it is neither dropped with the
// failed pass's request nor emptied from the store; the next pass brings it to the auralizers.
TEST (RequestsDuringAPass, ALoadMadeDuringAPassThatFailsIsKeptAndServed)
{
    const TwoRooms rooms;
    Playing playing (rooms);
    auto& p = *playing.p;

    std::atomic<bool> loadedDuringPass { false }, failed { false };
    p.loadPassHookForTesting = [&]
    {
        if (failed.exchange (true))
            return;
        std::thread ([&] { loadedDuringPass = p.loadRoom (rooms.b.dir); }).join();
        throw std::runtime_error ("a pass that fails");
    };
    ASSERT_TRUE (p.loadRoom (rooms.a.dir));
    ASSERT_TRUE (settle (p));

    EXPECT_TRUE (loadedDuringPass.load());
    EXPECT_TRUE (p.getRoomSummary().isLoaded()) << "the room loaded during the failed pass was emptied";
    EXPECT_EQ (p.getLoadedRoomDirectory(), rooms.b.dir);
    {
        const AuralizerPool::WaitingReader pool (p.auralizers);
        ASSERT_GT (pool.size(), 0);
        EXPECT_EQ (pool[0]->getNumIrChannels(), 4) << "the auralizers never got the room loaded during the failed pass";
    }
    const auto out = render (p, noise (4, 8192, 9), 256);
    EXPECT_GT (out.getMagnitude (0, 0, out.getNumSamples()), 0.0f);
}
