// The audio callback paced in real time, as a host runs it: a 16-channel room of 2 s
// responses, blocks of 256 at 48 kHz, 1 to 16 inputs, in both convolution modes (crossfade
// convolutions, interpolated responses) and both thread modes. The audio thread runs at
// real-time priority where the system permits (SCHED_FIFO) and sleeps to the next period
// after every block. Prints the worst block against the period, the blocks over the period
// and the output samples the convolvers delivered late. Each block over the period is put in
// one of three kinds: it computed for longer than the period (the blocks that did the same
// spectral work took longer than the period too), it waited (switched voluntarily: gave up the
// processor), or neither, so the time went to the machine (preempted, stalled, slowed down).
// The audio thread's CPU clock cannot tell the first from the last on a virtual machine, where
// it also runs while the host has the processor; it is printed beside, with the CPU of the
// whole process per block (workers included). Then threads and resident memory
// with 16 and 64 inputs. First, as a yardstick for the machine, a fixed job paced the same
// way: on a virtual machine whose processors are themselves scheduled by a host, it shows the
// stalls no code running in the guest can avoid.
// Usage: processor_bench [--estimate-plans] [seconds of audio per case, default 5]
//                        [crossfade|interpolate inputs: that case alone, no memory figures]
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/FftwPlansOption.h"
#include "bench/ThreadClocks.h"
#include "engine/ComputeTally.h"
#include "processor/AulixAudioProcessor.h"
#include "tools/roomfixture/RoomFixture.h"

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
constexpr int inputChannels = 64;
constexpr int outputChannels = 16;

roomfixture::RoomSpec benchRoom()
{
    roomfixture::RoomSpec spec;
    spec.width = 10.0;
    spec.height = 8.0;
    roomfixture::Scenario s;
    s.name = "bench";
    s.sourceLocked = false; // each input's source moves on its own
    s.fixed.resize (1);
    s.fixed[0].position = { 5.0, 7.0, 0.0 };
    s.nodes = roomfixture::gridNodes (3, 3, 1.5, { 3.0, 2.0, 0.0 });
    s.format = { 16, (int) (2.0 * sampleRate), sampleRate, roomfixture::AudioFileType::wavFloat32 };
    spec.scenarios.push_back (s);
    return spec;
}

// A /proc/self/status field in its own unit (kB for memory).
long statusField (const char* name)
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    const std::string key = std::string (name) + ":";
    while (std::getline (status, line))
        if (line.compare (0, key.size(), key) == 0)
            return std::atol (line.c_str() + key.size());
    return -1;
}

long availableMemoryKb()
{
    std::ifstream meminfo ("/proc/meminfo");
    std::string line;
    while (std::getline (meminfo, line))
        if (line.compare (0, 13, "MemAvailable:") == 0)
            return std::atol (line.c_str() + 13);
    return -1;
}

std::int64_t sum (const std::map<int, std::int64_t>& perStage)
{
    std::int64_t total = 0;
    for (auto& [size, samples] : perStage)
        total += samples;
    return total;
}

const auto period = std::chrono::duration<double> (blockSize / sampleRate);

// Sleeps to the start of each next period, as a host's audio callback comes.
class Pacer
{
public:
    void waitForNextPeriod()
    {
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (period);
        std::this_thread::sleep_until (next);
    }

private:
    std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
};

// The time that the given fraction of the blocks stays under, as a fraction of the period.
double percentileOfPeriod (std::vector<double> times, double fraction)
{
    if (times.empty())
        return 0.0;
    std::sort (times.begin(), times.end());
    const auto index = std::min (times.size() - 1, (std::size_t) ((double) times.size() * fraction));
    return times[index] / period.count();
}

// The calling thread's own CPU time and voluntary context switches so far (getrusage's times
// cannot time one block: a 2 ms busy loop paced like the blocks showed a third of its time).
struct ThreadUsage
{
    double cpuSeconds = 0.0;
    long voluntarySwitches = 0;

    static ThreadUsage now() { return { threadCpuSeconds(), voluntarySwitchesOfThisThread() }; }
};

// One paced block on the audio thread.
struct BlockRecord
{
    double seconds;    // wall time inside processBlock
    double cpuSeconds; // the audio thread's CPU clock over it
    long switches;     // voluntary context switches in it
    double operations; // the spectral work it did (ComputeTally)
};

// What a block's work takes on this run: the median time of the blocks whose spectral work was
// the same within 2 %. A block held up by the machine is measured against the same work done
// undisturbed; work that no other block did counts as taking the block's own time.
class SameWorkTimes
{
public:
    explicit SameWorkTimes (const std::vector<BlockRecord>& blocks) : sorted (blocks)
    {
        std::sort (sorted.begin(), sorted.end(), [] (const BlockRecord& a, const BlockRecord& b) { return a.operations < b.operations; });
    }

    double medianFor (double operations) const
    {
        const auto byWork = [] (const BlockRecord& b, double ops) { return b.operations < ops; };
        const auto from = std::lower_bound (sorted.begin(), sorted.end(), operations * 0.98, byWork);
        const auto to = std::lower_bound (sorted.begin(), sorted.end(), operations * 1.02 + 1.0, byWork);
        std::vector<double> times;
        for (auto it = from; it != to; ++it)
            times.push_back (it->seconds);
        if (times.empty())
            return 0.0;
        std::nth_element (times.begin(), times.begin() + (std::ptrdiff_t) (times.size() / 2), times.end());
        return times[times.size() / 2];
    }

    // The largest median time of any amount of work done in five blocks or more.
    double slowestCommonWork() const
    {
        double slowest = 0.0;
        for (std::size_t i = 0; i < sorted.size();)
        {
            std::size_t j = i;
            while (j < sorted.size() && sorted[j].operations <= sorted[i].operations * 1.02 + 1.0)
                ++j;
            if (j - i >= 5)
                slowest = std::max (slowest, medianFor (sorted[i].operations));
            i = j;
        }
        return slowest;
    }

private:
    std::vector<BlockRecord> sorted;
};

// Why the blocks over the period took so long.
struct OverrunKinds
{
    int computed = 0; // its work takes longer than the period also where nothing held it up
    int waited = 0;   // it gave up the processor (a lock, a sleep, a blocking call) in the block
    int machine = 0;  // neither: work that other blocks did within the period ran slowly or not at all

    void add (const BlockRecord& block, double sameWorkSeconds)
    {
        if (sameWorkSeconds > period.count())
            ++computed;
        else if (block.switches > 0)
            ++waited;
        else
            ++machine;
    }
};

enum class Mode { crossfade, interpolate };
const char* modeName (Mode m) { return m == Mode::crossfade ? "crossfade  " : "interpolate"; }

// One processor playing the bench room with `inputs` moving sources.
class Session
{
public:
    Session (const juce::File& room, int numInputs, Mode mode) : inputs (numInputs)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::discreteChannels (inputChannels));
        layout.outputBuses.add (juce::AudioChannelSet::discreteChannels (outputChannels));
        for (int i = 1; i < 4; ++i)
        {
            layout.inputBuses.add (juce::AudioChannelSet::disabled());
            layout.outputBuses.add (juce::AudioChannelSet::disabled());
        }
        processor.setBusesLayout (layout);
        processor.parameters.getParameter ("interpMode")->setValueNotifyingHost (mode == Mode::interpolate ? 1.0f : 0.0f);
        for (int k = 0; k < inputs; ++k)
        {
            // Sources spread over the grid.
            processor.parameters.getParameter (k == 0 ? juce::String ("moveablePosX") : "moveablePosX" + juce::String (k))
                ->setValueNotifyingHost (0.3f + 0.03f * (float) (k % 8));
            processor.parameters.getParameter (k == 0 ? juce::String ("moveablePosY") : "moveablePosY" + juce::String (k))
                ->setValueNotifyingHost (0.25f + 0.04f * (float) ((k / 8) % 8));
        }
        processor.loadRoom (room);
        processor.setNumberOfAuralizers (inputs);
        processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
        processor.prepareToPlay (sampleRate, blockSize);
    }

    bool settle()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (300);
        while (! settled() && std::chrono::steady_clock::now() < deadline)
        {
            buffer.clear();
            processor.processBlock (buffer, midi);
            while (juce::dispatchNextMessageOnSystemQueue (true))
            {
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        return settled();
    }

    // Late samples per stage partition size, summed over every convolver.
    std::map<int, std::int64_t> lateSamplesByStage() const
    {
        std::map<int, std::int64_t> late;
        const AuralizerPool::Reader pool (processor.auralizers);
        if (pool)
            for (auto* a : pool)
                for (auto& node : a->auralizationNodes)
                    for (auto& stage : node.convolver.getStages())
                        late[stage.partitionSize] += stage.lateSamples;
        return late;
    }

    void setMultiThread (bool multi)
    {
        processor.parameters.getParameter ("useSingleThread")->setValueNotifyingHost (multi ? 1.0f : 0.0f);
    }

    // Paced blocks; the worst one, the blocks over the period and the convolvers' late samples.
    void runPaced (const char* label, double seconds)
    {
        juce::Random random (1);
        const int numBlocks = (int) (seconds * sampleRate / blockSize);
        double worst = 0.0, total = 0.0, worstCpu = 0.0, totalCpu = 0.0;
        int overruns = 0, blocksThatWaited = 0;
        // Past the first blocks after a mode switch, paced like the rest: blocks back to back
        // would run the clock ahead of the workers' time.
        Pacer pacer;
        for (int b = 0; b < 16; ++b)
        {
            buffer.clear();
            processor.processBlock (buffer, midi);
            pacer.waitForNextPeriod();
        }
        auto lateBefore = lateSamplesByStage();
        std::vector<double> times;
        times.reserve ((std::size_t) numBlocks);
        std::vector<BlockRecord> records;
        records.reserve ((std::size_t) numBlocks);
        const auto& tally = ComputeTally::ofThisThread();
        const double processCpuBefore = processCpuSeconds();
        for (int b = 0; b < numBlocks; ++b)
        {
            for (int c = 0; c < inputs; ++c)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample (c, i, random.nextFloat() - 0.5f);
            for (int c = inputs; c < buffer.getNumChannels(); ++c)
                buffer.clear (c, 0, blockSize);
            const auto usageBefore = ThreadUsage::now();
            const auto operationsBefore = tally.operations;
            const auto start = std::chrono::steady_clock::now();
            processor.processBlock (buffer, midi);
            const double t = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
            const auto operations = (double) (tally.operations - operationsBefore);
            const auto usageAfter = ThreadUsage::now();
            const double cpu = usageAfter.cpuSeconds - usageBefore.cpuSeconds;
            const long switches = usageAfter.voluntarySwitches - usageBefore.voluntarySwitches;
            total += t;
            totalCpu += cpu;
            times.push_back (t);
            records.push_back ({ t, cpu, switches, operations });
            worst = std::max (worst, t);
            worstCpu = std::max (worstCpu, cpu);
            blocksThatWaited += switches > 0 ? 1 : 0;
            overruns += t > period.count() ? 1 : 0;
            pacer.waitForNextPeriod();
        }
        const SameWorkTimes sameWork (records);
        OverrunKinds kinds;
        for (auto& r : records)
            if (r.seconds > period.count())
                kinds.add (r, sameWork.medianFor (r.operations));
        const double processCpu = processCpuSeconds() - processCpuBefore;
        const auto lateAfter = lateSamplesByStage();
        std::printf ("%s inputs %2d, %s: worst block %5.2f of the period (99 %% under %4.2f), mean %.3f, %4d of %d blocks over the period, "
                     "late samples %lld\n",
                     label, inputs, processor.parameters.getRawParameterValue ("useSingleThread")->load() >= 0.5f ? "multi-thread " : "single-thread",
                     worst / period.count(), percentileOfPeriod (times, 0.99), total / numBlocks / period.count(), overruns, numBlocks,
                     (long long) (sum (lateAfter) - sum (lateBefore)));
        std::printf ("    over the period: %d computed for longer than the period, %d waited, %d neither (the machine); "
                     "audio thread CPU per block mean %.3f, worst %.2f of the period; %d blocks switched voluntarily; "
                     "process CPU incl. workers %.3f of the period per block\n",
                     kinds.computed, kinds.waited, kinds.machine, totalCpu / numBlocks / period.count(), worstCpu / period.count(),
                     blocksThatWaited, processCpu / numBlocks / period.count());
        std::printf ("    the audio thread's slowest work (done in 5 blocks or more) took %.2f of the period at the median\n",
                     sameWork.slowestCommonWork() / period.count());
        int listed = 0;
        for (std::size_t b = 0; b < records.size() && listed < 6; ++b)
            if (records[b].seconds > period.count())
            {
                ++listed;
                std::printf ("      block %zu: %.2f of the period, CPU clock %.2f%s; %.1f Mflop, which takes %.2f at the median\n", b,
                             records[b].seconds / period.count(), records[b].cpuSeconds / period.count(),
                             records[b].switches > 0 ? ", switched" : "", records[b].operations * 1e-6,
                             sameWork.medianFor (records[b].operations) / period.count());
            }
        for (auto& [size, samples] : lateAfter)
            if (samples > lateBefore[size])
                std::printf ("    late in the stages of %d-sample partitions: %lld samples\n", size, (long long) (samples - lateBefore[size]));
        std::fflush (stdout);
    }

private:
    bool settled() const
    {
        const AuralizerPool::Reader pool (processor.auralizers);
        if (! pool || processor.loading || processor.loadRequested || processor.resizeRequested)
            return false;
        for (auto* a : pool)
            if (a->isLoading || a->preparingNodes || ! a->nodesPrepared || a->needsUpdate || a->paramsChanged)
                return false;
        return true;
    }

    AulixAudioProcessor processor;
    int inputs;
    juce::AudioBuffer<float> buffer { inputChannels, blockSize };
    juce::MidiBuffer midi;
};

// A fixed job of about a tenth of a period, paced like the blocks: what the machine itself
// adds to a block's time.
void printMachineReference (double seconds)
{
    const int numBlocks = (int) (seconds * sampleRate / blockSize);
    std::vector<double> times;
    times.reserve ((std::size_t) numBlocks);
    std::vector<float> data (4096, 0.5f);
    Pacer pacer;
    for (int b = 0; b < numBlocks; ++b)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int pass = 0; pass < 40; ++pass)
            for (std::size_t i = 1; i < data.size(); ++i)
                data[i] = data[i] * 0.999f + data[i - 1] * 0.001f;
        times.push_back (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
        pacer.waitForNextPeriod();
    }
    const double median = percentileOfPeriod (times, 0.5), worst = percentileOfPeriod (times, 1.0);
    std::printf ("machine: a fixed job paced like the blocks took %.2f of the period at the median, %.2f at the worst "
                 "(%.0f times the median; %.1f s)\n",
                 median, worst, worst / median, seconds);
}

void printFootprint (const juce::File& room, int inputs, Mode mode, long perInputKb)
{
    const long rssBefore = statusField ("VmRSS");
    if (perInputKb > 0)
    {
        const long needed = perInputKb * inputs, available = availableMemoryKb();
        if (available > 0 && needed > available / 2)
        {
            std::printf ("%s inputs %2d: not run: needs about %.1f GiB, %.1f GiB available\n", modeName (mode), inputs,
                         needed / 1048576.0, available / 1048576.0);
            return;
        }
    }
    Session session (room, inputs, mode);
    if (! session.settle())
    {
        std::printf ("%s inputs %2d: the room did not settle\n", modeName (mode), inputs);
        return;
    }
    const long rss = statusField ("VmRSS");
    std::printf ("%s inputs %2d: %ld threads, RSS %.0f MiB (%.0f MiB more than before the processor was made)\n",
                 modeName (mode), inputs, statusField ("Threads"), rss / 1024.0, (rss - rssBefore) / 1024.0);
    std::fflush (stdout);
}
} // namespace

int main (int argc, char** argv)
{
    std::setvbuf (stdout, nullptr, _IOLBF, 0);
    prepareFftwPlans (argc, argv);
    const double seconds = argc > 1 ? juce::jmax (0.5, std::atof (argv[1])) : 5.0;
    juce::ScopedJuceInitialiser_GUI juce;
    roomfixture::TemporaryDirectory dir;
    const auto error = roomfixture::writeRoom (benchRoom(), dir.dir);
    if (error.isNotEmpty())
    {
        std::printf ("cannot write the room: %s\n", error.toRawUTF8());
        return 1;
    }
    std::printf ("16-channel room, 2 s responses, 9 nodes, B = %d at %.0f Hz, %.1f s of audio per case\n", blockSize,
                 sampleRate, seconds);
    const bool oneCase = argc > 3;
    const Mode onlyMode = oneCase && std::string (argv[2]) == "interpolate" ? Mode::interpolate : Mode::crossfade;
    const int onlyInputs = oneCase ? juce::jlimit (1, inputChannels, std::atoi (argv[3])) : 0;

    // Memory first, while the process is fresh; the 16-input figure scales the 64-input check.
    // A single case skips them.
    if (! oneCase)
    {
        std::printf ("\nThreads and resident memory after the room has settled:\n");
        for (auto mode : { Mode::interpolate, Mode::crossfade })
        {
            const long before = statusField ("VmRSS");
            long perInput = 0;
            {
                Session session (dir.dir, 16, mode);
                if (session.settle())
                {
                    const long rss = statusField ("VmRSS");
                    perInput = (rss - before) / 16;
                    std::printf ("%s inputs 16: %ld threads, RSS %.0f MiB (%.0f MiB more than before the processor was made)\n",
                                 modeName (mode), statusField ("Threads"), rss / 1024.0, (rss - before) / 1024.0);
                }
            }
            printFootprint (dir.dir, 64, mode, perInput + perInput / 8);
        }
    }

    const bool realtime = enterRealtime();
    std::printf ("\nPaced in real time, audio thread %s:\n", realtime ? "SCHED_FIFO" : "SCHED_OTHER (real-time priority not permitted)");
    printMachineReference (oneCase ? seconds : 4 * seconds);
    for (auto mode : { Mode::crossfade, Mode::interpolate })
        for (int inputs : { 1, 2, 4, 8, 16 })
        {
            if (oneCase && (mode != onlyMode || inputs != onlyInputs))
                continue;
            Session session (dir.dir, inputs, mode);
            if (! session.settle())
            {
                std::printf ("%s inputs %2d: the room did not settle\n", modeName (mode), inputs);
                continue;
            }
            for (bool multi : { false, true })
            {
                session.setMultiThread (multi);
                session.runPaced (modeName (mode), seconds);
            }
        }
    if (realtime)
        leaveRealtime();
    return 0;
}
