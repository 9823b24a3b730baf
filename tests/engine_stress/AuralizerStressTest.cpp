// Auralizers under fire: a paced audio thread processes random block sizes while other
// threads move the position, change every setting and the output count, load other
// rooms, prepare, reset, destroy and recreate auralizers, and poll the selection like the
// editor. Run it under TSan (build-tsan). Every allocation made on the audio thread
// inside process() is counted and must stay at zero.
//
// AULIX_STRESS_SECONDS sets the duration (default 3 s; 30 s or more for a real soak).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <shared_mutex>
#include <thread>

#include "engine/Auralizer.h"
#include "tools/roomfixture/RoomFixture.h"

#include "support/CountingAllocator.h"

namespace
{
using namespace roomfixture;
using Clock = std::chrono::steady_clock;

// A value that atof reads as zero or less, such as "0", "-5" or non-numeric text, falls back to
// the 3 s default, while "30" gives a 30 s soak.
double stressSeconds()
{
    if (const char* s = std::getenv ("AULIX_STRESS_SECONDS"))
        if (std::atof (s) > 0.0)
            return std::atof (s);
    return 3.0;
}

// Builds a one-scenario room spec at 48 kHz with the given channel count, response length and file
// type; a source-locked scenario gets two fixed entries, otherwise one.
RoomSpec gridRoom (bool sourceLocked, int channels, int length, AudioFileType type)
{
    RoomSpec spec;
    spec.width = 6.0;
    spec.height = 5.0;
    spec.origin = { 0.5, 0.5, 0.0 };
    Scenario s;
    s.sourceLocked = sourceLocked;
    s.fixed.resize (sourceLocked ? 2 : 1);
    s.nodes = gridNodes (3, 3, 1.7, { 0.3, 0.2, 0.0 });
    s.format = { channels, length, 48000.0, type };
    spec.scenarios.push_back (s);
    return spec;
}

// Keeps the audio thread out of the pool while the owner swaps auralizers, as the
// processor keeps it silent while its pool is resized.
struct Pool
{
    // Two slots, so each pass of the audio thread calls process on up to two auralizers per block.
    static constexpr int size = 2;
    std::array<std::unique_ptr<Auralizer>, size> owned;
    // What the audio thread reads; it is set to the owned pointer before and after each swap, so
    // audio never sees a pointer that owned no longer holds.
    std::array<std::atomic<Auralizer*>, size> live {};
    // Bit 0 is set while the audio thread is inside; each excluder adds 2, so gate is odd exactly
    // while audio is inside, and one excluder waiting on audio gives 3.
    std::atomic<int> gate { 0 }; // 1: audio inside, 2 per excluder
    std::shared_mutex membership; // control threads: shared to use, unique to swap

    // Succeeds only from exactly 0: with any excluder registered (2, 4, ...) the exchange fails
    // and the audio thread skips the block rather than wait.
    bool audioEnter()
    {
        int expected = 0;
        return gate.compare_exchange_strong (expected, 1);
    }
    void audioLeave() { gate.fetch_sub (1); }
    // The 2 is added before waiting, so from then on audioEnter cannot succeed; the loop then
    // waits only for a block already inside to finish.
    void exclude()
    {
        gate.fetch_add (2);
        while ((gate.load() & 1) != 0)
            std::this_thread::yield();
    }
    void include() { gate.fetch_sub (2); }
};
} // namespace

TEST (AuralizerStress, ConcurrentUseStaysRaceFreeAndAllocationFree)
{
    TemporaryDirectory dirA, dirB;
    const auto specA = gridRoom (false, 4, 1500, AudioFileType::wavFloat32);
    const auto specB = gridRoom (true, 8, 900, AudioFileType::flac16);
    ASSERT_EQ (writeRoom (specA, dirA.dir), "");
    ASSERT_EQ (writeRoom (specB, dirB.dir), "");
    const std::array<Room, 2> rooms { toRoom (specA, 0, dirA.dir), toRoom (specB, 0, dirB.dir) };
    // A damaged file in room B.
    ASSERT_TRUE (rooms[1].rirFiles[4].replaceWithText ("fLaC and nothing else"));

    constexpr int outputChannels = 8;
    constexpr int maxHostBlock = 256;
    // Shared maximum block size: the loader may change it to 64..512 while the host keeps sending
    // blocks of up to 256, so a prepare can announce less than the audio thread then sends.
    std::atomic<juce::uint32> specBlock { 256 };

    Pool pool;
    // Builds, loads and prepares an auralizer entirely off the audio thread, so it enters the pool
    // fully prepared; used for the initial pool and for every recreation.
    auto makeAuralizer = [&] (int index, int roomIndex)
    {
        auto a = std::make_unique<Auralizer>();
        a->requestedNumOutputs = 4;
        Room room = rooms[(size_t) roomIndex];
        a->loadRoom (room, index);
        a->setPosition ({ 1.5, 1.5, 0.0 });
        juce::dsp::ProcessSpec spec { 48000.0, specBlock.load(), (juce::uint32) outputChannels };
        a->prepare (spec);
        return a;
    };
    for (int i = 0; i < Pool::size; ++i)
    {
        pool.owned[(size_t) i] = makeAuralizer (i, 0);
        pool.live[(size_t) i] = pool.owned[(size_t) i].get();
    }

    std::atomic<bool> stop { false };
    std::atomic<long> blocks { 0 }, nonFinite { 0 }, silentSkips { 0 }, audibleBlocks { 0 };
    std::atomic<long> roomLoads { 0 }, resets { 0 }, prepares { 0 }, recreations { 0 };

    std::thread audio ([&]
    {
        std::mt19937 rng (1);
        // Allocated once at the full block size, so the later setSize calls with avoidReallocating
        // set only change the used length and keep process() free of allocations.
        juce::AudioBuffer<float> buffer (outputChannels, maxHostBlock);
        auto next = Clock::now();
        while (! stop)
        {
            const int n = std::uniform_int_distribution<int> (1, maxHostBlock) (rng);
            buffer.setSize (outputChannels, n, false, false, true);
            // About one block in four asks process() for single-threaded work.
            const bool singleThread = (rng() & 3) == 0;
            if (pool.audioEnter())
            {
                // Only allocations made between these two flag writes, all inside the gate, count
                // against the audio thread.
                countAllocations = true;
                for (auto& slot : pool.live)
                {
                    // Channel 0 is refilled for each slot because the previous process() overwrote
                    // the buffer in place.
                    for (int i = 0; i < n; ++i)
                        buffer.setSample (0, i, (float) std::uniform_real_distribution<double> (-0.5, 0.5) (rng));
                    if (auto* a = slot.load())
                    {
                        if ((rng() % 64) == 0) // host automation moves the position
                        {
                            const Point3<double> p { std::uniform_real_distribution<double> (-1.0, 6.0) (rng), 2.0, 0.0 };
                            // The position is set only when x changes, so automation that repeats
                            // a value does not call setPosition.
                            if (a->getPosition().x != p.x)
                                a->setPosition (p);
                        }
                        a->process (buffer, singleThread);
                        if (buffer.getMagnitude (0, n) > 0.0f)
                            audibleBlocks.fetch_add (1);
                    }
                    // All channels are checked even for an empty slot; a sample that is non-finite
                    // or above 1000 in magnitude counts as a failure.
                    for (int c = 0; c < outputChannels; ++c)
                        for (int i = 0; i < n; ++i)
                            if (! std::isfinite (buffer.getSample (c, i)) || std::abs (buffer.getSample (c, i)) > 1000.0f)
                                nonFinite.fetch_add (1);
                }
                countAllocations = false;
                pool.audioLeave();
            }
            else
            {
                silentSkips.fetch_add (1);
            }
            blocks.fetch_add (1);
            // Half the block's duration at 48 kHz keeps the pace at twice real time: a 256-sample
            // block advances next by 2666 µs.
            next += std::chrono::microseconds ((long) (n * 1e6 / 48000.0 / 2)); // twice real time
            std::this_thread::sleep_until (next);
            if (Clock::now() > next + std::chrono::milliseconds (50))
                next = Clock::now(); // a sanitizer build falls behind; do not burst to catch up
        }
    });

    // The processor's loader: rooms, prepare, reset, pool resizing.
    std::thread loader ([&]
    {
        std::mt19937 rng (2);
        while (! stop)
        {
            // rng() % 10 picks the operation: 0–2 load a room (30 %), 3–4 reset (20 %), 5 new
            // block size (10 %), 6 recreate (10 %), and 7–9 only sleep.
            const int op = (int) (rng() % 10);
            const int i = (int) (rng() % Pool::size);
            if (op < 3)
            {
                // The shared lock keeps a recreation from swapping this slot between the two loads
                // of its pointer.
                std::shared_lock<std::shared_mutex> use (pool.membership);
                Room room = rooms[rng() % 2];
                pool.live[(size_t) i].load()->loadRoom (room, i);
                juce::dsp::ProcessSpec spec { 48000.0, specBlock.load(), (juce::uint32) outputChannels };
                pool.live[(size_t) i].load()->prepare (spec);
                roomLoads.fetch_add (1);
            }
            else if (op < 5)
            {
                std::shared_lock<std::shared_mutex> use (pool.membership);
                pool.live[(size_t) i].load()->reset();
                resets.fetch_add (1);
            }
            else if (op < 6)
            {
                // New maximum block size, possibly below the host's blocks.
                const juce::uint32 sizes[] = { 64, 128, 256, 512 };
                // Stored before taking the lock, so a recreation running elsewhere may already
                // prepare with the new size.
                specBlock = sizes[rng() % 4];
                std::shared_lock<std::shared_mutex> use (pool.membership);
                juce::dsp::ProcessSpec spec { 48000.0, specBlock.load(), (juce::uint32) outputChannels };
                if ((rng() & 1) == 0)
                {
                    pool.live[(size_t) i].load()->prepare (spec);
                }
                else
                {
                    // Stopped somewhere between files and slots, as a loader being stopped does.
                    const int allowed = (int) (rng() % 12);
                    int checks = 0;
                    pool.live[(size_t) i].load()->prepare (spec, [&] { return ++checks > allowed; });
                }
                prepares.fetch_add (1);
            }
            else if (op < 7)
            {
                // Built before any lock is taken, so loading and preparing the new auralizer holds
                // off neither the message thread nor the audio thread.
                auto fresh = makeAuralizer (i, (int) (rng() % 2));
                // Order matters: the unique lock waits out control threads using the old pointer,
                // exclude waits out the audio block, and only then do live and owned change
                // together.
                std::unique_lock<std::shared_mutex> swap (pool.membership);
                pool.exclude();
                pool.live[(size_t) i] = fresh.get();
                std::swap (pool.owned[(size_t) i], fresh);
                pool.include();
                // The old auralizer dies after include, so the audio thread may already be
                // processing its replacement, while the unique lock still keeps control threads
                // out.
                fresh.reset(); // destroyed while its loader may be mid-pass
                recreations.fetch_add (1);
            }
            // Sleeps 5 to 44 ms between operations.
            std::this_thread::sleep_for (std::chrono::milliseconds (5 + rng() % 40));
        }
    });

    // The message thread: positions and settings; the editor's poll.
    std::thread message ([&]
    {
        std::mt19937 rng (3);
        std::uniform_real_distribution<double> coordinate (-1.0, 6.5);
        while (! stop)
        {
            {
                // One shared lock covers a whole pass, so both slots stay valid while settings
                // change and the poll runs.
                std::shared_lock<std::shared_mutex> use (pool.membership);
                for (auto& slot : pool.live)
                {
                    auto* a = slot.load();
                    // Cases 0–4 change one setting each; 5, 6 and 7 fall to the default and move
                    // the position, three times in eight.
                    switch (rng() % 8)
                    {
                        case 0: a->crossfadeConvolutions = (int) (rng() % 2); a->paramsChanged = true; break;
                        case 1: a->crossfadeTime = (float) std::uniform_real_distribution<double> (0.001, 0.2) (rng); break;
                        case 2: a->rirGain = (float) std::uniform_real_distribution<double> (0.1, 2.0) (rng); a->paramsChanged = true; break;
                        case 3:
                            a->neighborSelector.knnRadius = std::uniform_real_distribution<double> (0.1, 20.0) (rng);
                            a->neighborSelector.knnNumber = 1 + (int) (rng() % 3);
                            a->neighborSelector.gainExponent = std::uniform_real_distribution<double> (0.0, 5.0) (rng);
                            a->neighborSelector.useDelaunay = (int) (rng() % 2);
                            a->paramsChanged = true;
                            break;
                        case 4: a->requestedNumOutputs = 1 + (int) (rng() % outputChannels); break;
                        default: a->setPosition ({ coordinate (rng), coordinate (rng), 0.0 }); break;
                    }
                    // The editor's poll.
                    const auto selection = a->getSelection();
                    // The poll must always see a consistent selection: as many gains as
                    // neighbours, and never more neighbours than the largest knnNumber set above.
                    EXPECT_EQ (selection.neighbors.size(), selection.gains.size());
                    EXPECT_LE (selection.neighbors.size(), 3u);
                    (void) a->getNumIrChannels();
                    (void) a->lastLoadDurationMs.load();
                    (void) a->irSampleRate.load();
                    (void) a->preparingNodes.load();
                }
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (1 + rng() % 10));
        }
    });

    // The main thread only waits; the three workers run concurrently for the whole duration.
    std::this_thread::sleep_for (std::chrono::duration<double> (stressSeconds()));
    stop = true;
    audio.join();
    loader.join();
    message.join();

    // The allocation count is read only after every thread has joined.
    EXPECT_EQ (audioThreadAllocations.load(), 0) << "allocations on the audio thread";
    EXPECT_EQ (nonFinite.load(), 0);
    EXPECT_GT (blocks.load(), 10);
    EXPECT_GT (audibleBlocks.load(), 0) << "the auralizers never played";
    std::printf ("stress: %ld blocks (%ld auralizer blocks audible, %ld skipped while the pool was swapped);"
                 " %ld room loads, %ld prepares, %ld resets, %ld auralizers recreated\n",
                 blocks.load(), audibleBlocks.load(), silentSkips.load(), roomLoads.load(), prepares.load(),
                 resets.load(), recreations.load());

    // The audio thread has already joined; gate is left excluded while the owned auralizers are
    // destroyed slot by slot.
    pool.exclude();
    for (auto& a : pool.owned)
        a.reset();
}
