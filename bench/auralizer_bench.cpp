// Auralizer figures: process() cost per block for 1 and 4 auralizers (16 outputs, 2 s
// responses, 256-sample blocks at 48 kHz) in both modes, the time from setPosition to the
// end of the cross-fade, and prepare() time and memory for a 100-node, 16-channel room.
//
//   auralizer_bench [--quick] [--keep DIR]
//
// --quick shortens every measurement (and uses 0.5 s responses for the 100-node room);
// --keep writes the rooms to DIR and reuses them on the next run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>
#include <thread>
#include <unistd.h>

#include "bench/ThreadClocks.h"
#include "engine/Auralizer.h"
#include "tools/roomfixture/RoomFixture.h"

namespace
{
using Clock = std::chrono::steady_clock;
// Every auralizer here runs 256-sample blocks at 48 kHz with 16 outputs, which gives a block
// budget of 256 / 48000 s = 5333 us.
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
constexpr int channels = 16;

// Resident set size in MiB: the second field of /proc/self/statm (resident pages) times the page
// size. If the file cannot be opened or parsed, the result is 0.
double residentMiB()
{
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen ("/proc/self/statm", "r"))
    {
        if (std::fscanf (f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose (f);
    }
    return (double) resident * (double) sysconf (_SC_PAGESIZE) / (1024.0 * 1024.0);
}

double mib (std::size_t bytes) { return (double) bytes / (1024.0 * 1024.0); }

// What an auralizer holds in buffers: its convolvers, slot responses and work buffers.
std::size_t bytesHeld (const Auralizer& a)
{
    // Only the slots' convolvers and responses and the two work buffers are counted on top of the
    // object itself, so these figures cover just the buffers listed here.
    std::size_t bytes = sizeof (Auralizer);
    for (const auto& slot : a.auralizationNodes)
        bytes += slot.convolver.getBytesHeld()
                 + (std::size_t) slot.rir.getNumChannels() * (std::size_t) slot.rir.getNumSamples() * sizeof (float);
    bytes += (std::size_t) a.convolutionBuffer.getNumChannels() * (std::size_t) a.convolutionBuffer.getNumSamples() * sizeof (float);
    bytes += (std::size_t) a.sumBuffer.getNumChannels() * (std::size_t) a.sumBuffer.getNumSamples() * sizeof (float);
    return bytes;
}

// One scenario whose nodes form a cols x rows grid spaced 2 m apart from (1, 1, 0) inside a room 2
// m per cell: 3 x 3 gives a 6 x 6 m room.
roomfixture::RoomSpec gridRoom (int cols, int rows, int length)
{
    roomfixture::RoomSpec spec;
    spec.width = cols * 2.0;
    spec.height = rows * 2.0;
    roomfixture::Scenario s;
    s.nodes = roomfixture::gridNodes (cols, rows, 2.0, { 1.0, 1.0, 0.0 });
    s.format = { channels, length, sampleRate, roomfixture::AudioFileType::wavFloat32 };
    spec.scenarios.push_back (s);
    return spec;
}

// The room in `dir`, written unless an earlier run left it there.
Room ensureRoom (const juce::File& dir, int cols, int rows, int length)
{
    const auto spec = gridRoom (cols, rows, length);
    // Only the presence of config.xml decides whether the room is written. A room left by an
    // earlier run is reused as it is, while the returned Room is always built from the current
    // spec.
    if (! dir.getChildFile ("config.xml").existsAsFile())
    {
        const auto error = roomfixture::writeRoom (spec, dir);
        if (error.isNotEmpty())
        {
            std::fprintf (stderr, "cannot write the room: %s\n", error.toRawUTF8());
            std::exit (1);
        }
    }
    return roomfixture::toRoom (spec, 0, dir);
}

// Mode and output count are set before loadRoom, and the position before prepare, so that prepare
// already does the first selection and loads.
std::unique_ptr<Auralizer> makeAuralizer (Room room, int mode, Point3<double> position)
{
    auto a = std::make_unique<Auralizer>();
    a->crossfadeConvolutions = mode;
    a->requestedNumOutputs = channels;
    a->loadRoom (room, 0);
    a->setPosition (position);
    juce::dsp::ProcessSpec spec { sampleRate, (juce::uint32) blockSize, (juce::uint32) channels };
    a->prepare (spec);
    return a;
}

// True while the convolver of any slot is still cross-fading.
bool fading (Auralizer& a)
{
    for (auto& slot : a.auralizationNodes)
        if (slot.convolver.isCrossfading())
            return true;
    return false;
}

// Only channel 0 receives fresh noise; the other channels keep whatever the previous process call
// left in them.
void fillNoise (juce::AudioBuffer<float>& b, std::mt19937& rng)
{
    std::uniform_real_distribution<float> d (-0.5f, 0.5f);
    for (int i = 0; i < b.getNumSamples(); ++i)
        b.setSample (0, i, d (rng));
}

struct Stats
{
    double mean = 0, p99 = 0, max = 0;
};

// Takes the vector by value, so sorting leaves the caller's data untouched. The p99 index is
// floor((n - 1) * 0.99), for example 989 for 1000 blocks. An empty vector gives all zeros.
Stats stats (std::vector<double> v)
{
    Stats s;
    if (v.empty())
        return s;
    std::sort (v.begin(), v.end());
    s.mean = std::accumulate (v.begin(), v.end(), 0.0) / (double) v.size();
    s.p99 = v[(size_t) ((double) (v.size() - 1) * 0.99)];
    s.max = v.back();
    return s;
}

void benchProcess (const Room& room, int numBlocks)
{
    const double budgetUs = blockSize / sampleRate * 1e6;
    std::printf ("\nprocess() per %d-sample block, %d outputs, 2 s responses (budget %.0f us per block)\n",
                 blockSize, channels, budgetUs);
    // Mode 1 is printed as "crossfade" and mode 0 as "interpolate".
    for (int mode : { 1, 0 })
        for (int count : { 1, 4 })
        {
            std::vector<std::unique_ptr<Auralizer>> pool;
            for (int i = 0; i < count; ++i)
                pool.push_back (makeAuralizer (room, mode, { 1.6 + 0.3 * i, 1.5 + 0.2 * i, 0.0 }));
            juce::AudioBuffer<float> buffer (channels, blockSize);
            std::mt19937 rng (1);

            // The same pool runs multi-thread first and then single-thread, so the second run
            // starts from the state the first one left.
            for (bool singleThread : { false, true })
            {
                // One host block runs every auralizer of the pool in turn on the same buffer,
                // refilled with noise before each one.
                auto runBlock = [&]
                {
                    for (auto& a : pool)
                    {
                        fillNoise (buffer, rng);
                        a->process (buffer, singleThread);
                    }
                };
                // 200 untimed blocks first, so the timed blocks start from a running state.
                for (int b = 0; b < 200; ++b)
                    runBlock();

                std::vector<double> wall;
                wall.reserve ((size_t) numBlocks);
                // Process CPU time includes the workers' threads. The single-thread runs go back
                // to back with no sleeps, so their per-block CPU is not paced like the
                // multi-thread figure.
                const double cpu0 = processCpuSeconds();
                auto next = Clock::now();
                for (int b = 0; b < numBlocks; ++b)
                {
                    const auto t0 = Clock::now();
                    runBlock();
                    wall.push_back (std::chrono::duration<double, std::micro> (Clock::now() - t0).count());
                    if (! singleThread)
                    {
                        // Real-time pacing, so the stage workers run as they would in a host.
                        next += std::chrono::microseconds ((long) budgetUs);
                        std::this_thread::sleep_until (next);
                    }
                }
                // CPU per block over the 5333 us budget gives the share of one core: 1333 us per
                // block prints as 25 %.
                const double cpuPerBlockUs = (processCpuSeconds() - cpu0) / numBlocks * 1e6;
                const auto s = stats (wall);
                std::printf ("  %-11s %d auralizer%s %-13s audio thread mean %7.1f us  p99 %7.1f us  max %7.1f us;"
                             "  CPU of all threads %7.1f us per block (%.1f%% of one core)\n",
                             mode == 1 ? "crossfade" : "interpolate", count, count == 1 ? ", " : "s,",
                             singleThread ? "single-thread" : "multi-thread", s.mean, s.p99, s.max, cpuPerBlockUs,
                             100.0 * cpuPerBlockUs / budgetUs);
            }
        }
}

void benchMove (const Room& room, int numMoves)
{
    std::printf ("\nsetPosition to the end of the cross-fade (blocks paced in real time, cross-fade 50 ms,"
                 " moves between neighbouring grid cells)\n");
    // The moves alternate between two points: even moves go to the second point, odd moves back to
    // the first.
    const Point3<double> positions[] = { { 1.6, 1.5, 0.0 }, { 3.6, 3.5, 0.0 } };
    for (int mode : { 1, 0 })
    {
        auto a = makeAuralizer (room, mode, positions[0]);
        juce::AudioBuffer<float> buffer (channels, blockSize);
        std::mt19937 rng (2);
        std::vector<double> loaded, faded, reads;
        for (int m = 0; m < numMoves; ++m)
        {
            const auto target = positions[(m + 1) % 2];
            // The loader pass counts as done at the first block with no update pending, no load
            // running and a neighbour set that differs from this one. A move that leaves the
            // neighbours unchanged therefore runs into the 20 s limit.
            const auto before = a->getSelection().neighbors;
            const auto t0 = Clock::now();
            a->setPosition (target);
            auto next = t0;
            double tLoaded = -1.0;
            for (;;)
            {
                fillNoise (buffer, rng);
                a->process (buffer, false);
                const double ms = std::chrono::duration<double, std::milli> (Clock::now() - t0).count();
                if (tLoaded < 0 && ! a->needsUpdate && ! a->isLoading && a->getSelection().neighbors != before)
                    tLoaded = ms;
                if (tLoaded >= 0 && ! fading (*a))
                {
                    loaded.push_back (tLoaded);
                    faded.push_back (ms);
                    break;
                }
                // A move that hits the limit adds nothing to loaded or faded, so those statistics
                // can cover fewer moves than reads.
                if (ms > 20000)
                {
                    std::printf ("  no cross-fade end within 20 s\n");
                    break;
                }
                next += std::chrono::microseconds ((long) (blockSize / sampleRate * 1e6));
                std::this_thread::sleep_until (next);
            }
            // The loader's own duration is recorded for every move, including moves that timed
            // out.
            reads.push_back ((double) a->lastLoadDurationMs.load());
            // Settle before the next move.
            for (int b = 0; b < 20; ++b)
                a->process (buffer, false);
        }
        const auto l = stats (loaded), f = stats (faded), r = stats (reads);
        std::printf ("  %-11s loader pass %6.1f ms mean (%6.1f max, lastLoadDurationMs %5.1f);"
                     "  cross-fade over %6.1f ms mean (%6.1f max) after setPosition\n",
                     mode == 1 ? "crossfade" : "interpolate", l.mean, l.max, r.mean, f.mean, f.max);
    }
}

void benchPrepare (const Room& room, int length)
{
    std::printf ("\nprepare() and memory, %d nodes, %d channels, %.2f s responses, %d outputs\n",
                 (int) room.nodePositions.size(), channels, length / sampleRate, channels);
    for (int mode : { 1, 0 })
    {
        // The resident size is read before this mode's auralizer exists, so the growth covers
        // loadRoom, setPosition and prepare.
        const double rss0 = residentMiB();
        auto a = std::make_unique<Auralizer>();
        a->crossfadeConvolutions = mode;
        a->requestedNumOutputs = channels;
        Room copy = room;
        a->loadRoom (copy, 0);
        a->setPosition ({ 5.5, 5.5, 0.0 });
        juce::dsp::ProcessSpec spec { sampleRate, (juce::uint32) blockSize, (juce::uint32) channels };
        // Only prepare is timed; loadRoom and setPosition above are outside the figure.
        const auto t0 = Clock::now();
        a->prepare (spec);
        const double ms = std::chrono::duration<double, std::milli> (Clock::now() - t0).count();
        const double rss1 = residentMiB();
        std::size_t convolverBytes = 0, rirBytes = 0;
        for (auto& slot : a->auralizationNodes)
        {
            convolverBytes += slot.convolver.getBytesHeld();
            rirBytes += (std::size_t) slot.rir.getNumChannels() * (std::size_t) slot.rir.getNumSamples() * sizeof (float);
        }
        std::printf ("  %-11s prepare %7.1f ms (file scan, triangulation, convolvers, first selection and loads);"
                     " held %7.1f MiB (convolvers %7.1f, slot responses %5.1f); resident growth %7.1f MiB\n",
                     mode == 1 ? "crossfade" : "interpolate", ms, mib (bytesHeld (*a)), mib (convolverBytes),
                     mib (rirBytes), rss1 - rss0);
        // Held MiB times 64 / 1024 gives GiB for 64 inputs. The second figure replaces all
        // convolver bytes with three times the bytes of slot 0's convolver.
        std::printf ("              x 64 inputs: %.2f GiB; with all three convolvers built for the response"
                     " length: %.1f MiB per auralizer\n",
                     mib (bytesHeld (*a)) * 64.0 / 1024.0,
                     mib (bytesHeld (*a) - convolverBytes + 3 * a->auralizationNodes[0].convolver.getBytesHeld()));
    }
}
} // namespace

int main (int argc, char** argv)
{
    bool quick = false;
    juce::File keep;
    // Unknown arguments are ignored, and so is a --keep that has no directory after it. The
    // directory is taken relative to the working directory.
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        if (arg == "--quick")
            quick = true;
        else if (arg == "--keep" && i + 1 < argc)
            keep = juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]);
    }

    // createTempFile only supplies an unused name here; the rooms are written as children of that
    // path.
    const auto base = keep != juce::File() ? keep : juce::File::createTempFile ("aulix_auralizer_bench");
    const int smallLength = (int) (2.0 * sampleRate);
    // --quick shortens only the 100-node room; the 3 x 3 room always has 2 s responses.
    const int largeLength = quick ? (int) (0.5 * sampleRate) : smallLength;
    std::printf ("auralizer_bench: writing rooms to %s\n", base.getFullPathName().toRawUTF8());
    // The directory names carry grid, channel count and length, so a kept quick room and a kept
    // full room are never taken for each other.
    const auto small = ensureRoom (base.getChildFile ("grid3x3_16ch_2s"), 3, 3, smallLength);
    const auto large = ensureRoom (base.getChildFile (quick ? "grid10x10_16ch_05s" : "grid10x10_16ch_2s"), 10, 10, largeLength);

    // First, while the allocator still returns freed memory to the system.
    benchPrepare (large, largeLength);
    benchProcess (small, quick ? 200 : 1000);
    benchMove (small, quick ? 3 : 10);

    // Only the temporary base is deleted; a --keep directory stays for the next run.
    if (keep == juce::File())
        base.deleteRecursively();
    return 0;
}
