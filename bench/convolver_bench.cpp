// Prints CPU cost, audio-thread load and memory of MonoToMultiConv next to zita-convolver and
// juce::dsp::Convolution, for one input, a 96000-sample response at 48 kHz, C outputs and
// host blocks of B samples. Every peer's output is first checked against a direct
// convolution in double precision.
#include <juce_dsp/juce_dsp.h>
#include <zita-convolver.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "engine/MonoToMultiConv.h"

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int irLength = 96000;

double cpuSeconds (clockid_t clock)
{
    timespec ts {};
    clock_gettime (clock, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

double processCpuSeconds() { return cpuSeconds (CLOCK_PROCESS_CPUTIME_ID); }

juce::AudioBuffer<float> makeResponse (int channels)
{
    juce::AudioBuffer<float> ir (channels, irLength);
    std::mt19937 rng (42);
    std::normal_distribution<float> noise (0.0f, 1.0f);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < irLength; ++i)
            ir.setSample (c, i, 0.1f * noise (rng) * std::exp (-6.9f * (float) i / (float) irLength));
    return ir;
}

// One convolver under test: feeds a block of B input samples, returns C output channels.
struct Peer
{
    const char* name;
    std::function<void (const float* in, std::vector<float*>& out, int n)> processBlock;
    std::function<void()> reset;
    int latency = 0;
};

// Sparse input (isolated impulses), so the direct reference stays cheap.
struct Check { std::vector<float> x; std::vector<std::vector<double>> ref; };

Check makeCheck (const juce::AudioBuffer<float>& ir, int length)
{
    Check check;
    check.x.assign ((std::size_t) length, 0.0f);
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> v (-1.0f, 1.0f);
    for (int p = 0; p < length - irLength / 2; p += 997 + (int) (rng() % 4096))
        check.x[(std::size_t) p] = v (rng);
    check.ref.assign ((std::size_t) ir.getNumChannels(), std::vector<double> ((std::size_t) length, 0.0));
    for (int c = 0; c < ir.getNumChannels(); ++c)
        for (int p = 0; p < length; ++p)
            if (check.x[(std::size_t) p] != 0.0f)
                for (int k = 0; k < irLength && p + k < length; ++k)
                    check.ref[(std::size_t) c][(std::size_t) (p + k)] += (double) check.x[(std::size_t) p] * ir.getSample (c, k);
    return check;
}

std::vector<std::vector<float>> runPeer (Peer& peer, const std::vector<float>& x, int channels, int block)
{
    std::vector<std::vector<float>> out ((std::size_t) channels, std::vector<float> (x.size(), 0.0f));
    std::vector<float*> ptrs ((std::size_t) channels);
    for (std::size_t pos = 0; pos + (std::size_t) block <= x.size(); pos += (std::size_t) block)
    {
        for (int c = 0; c < channels; ++c)
            ptrs[(std::size_t) c] = out[(std::size_t) c].data() + pos;
        peer.processBlock (x.data() + pos, ptrs, block);
    }
    return out;
}

// Relative error after removing the peer's latency; finds the latency if it is not zero.
double checkPeer (Peer& peer, const Check& check, int channels, int block)
{
    peer.reset();
    const auto out = runPeer (peer, check.x, channels, block);
    const auto errorAt = [&] (int lag)
    {
        double peak = 0.0, err = 0.0;
        for (int c = 0; c < channels; ++c)
            for (std::size_t i = 0; i + (std::size_t) lag < check.x.size(); ++i)
            {
                peak = std::max (peak, std::abs (check.ref[(std::size_t) c][i]));
                err = std::max (err, std::abs ((double) out[(std::size_t) c][i + (std::size_t) lag] - check.ref[(std::size_t) c][i]));
            }
        return err / peak;
    };
    // A peer with latency starts its output later than the reference: align the first onsets.
    const auto onset = [] (const auto& signal)
    {
        double peak = 0.0;
        for (auto v : signal)
            peak = std::max (peak, (double) std::abs (v));
        for (std::size_t i = 0; i < signal.size(); ++i)
            if (std::abs ((double) signal[i]) > 0.05 * peak)
                return (int) i;
        return 0;
    };
    peer.latency = std::max (0, onset (out[0]) - onset (check.ref[0]));
    double best = errorAt (peer.latency);
    return best;
}

// CPU nanoseconds per input sample per output channel, all threads of the process included.
double cpuCost (Peer& peer, int channels, int block, int numSamples)
{
    std::vector<float> x ((std::size_t) numSamples);
    std::mt19937 rng (3);
    std::uniform_real_distribution<float> v (-1.0f, 1.0f);
    for (auto& s : x)
        s = v (rng);
    // Outputs go to one block of scratch: no page faults or copies of the harness in the figure.
    std::vector<std::vector<float>> out ((std::size_t) channels, std::vector<float> ((std::size_t) block, 0.0f));
    std::vector<float*> ptrs;
    for (auto& o : out)
        ptrs.push_back (o.data());
    peer.reset();
    for (int b = 0; b < 8; ++b) // warm-up
        peer.processBlock (x.data() + b * block, ptrs, block);
    const int numBlocks = numSamples / block;
    const double t0 = processCpuSeconds();
    for (int b = 0; b < numBlocks; ++b)
        peer.processBlock (x.data() + (std::size_t) b * (std::size_t) block, ptrs, block);
    const double t1 = processCpuSeconds();
    return (t1 - t0) * 1e9 / ((double) numBlocks * block * (double) channels);
}

//==============================================================================
Peer makeProject (MonoToMultiConv& conv, juce::AudioBuffer<float>& scratch, bool singleThread, int channels)
{
    return { "MonoToMultiConv", [&conv, &scratch, singleThread, channels] (const float* in, std::vector<float*>& out, int n)
             {
                 scratch.setSize (channels, n, false, false, true);
                 scratch.copyFrom (0, 0, in, n);
                 conv.process (scratch, singleThread);
                 if (! singleThread)
                     conv.waitForWorkers();
                 for (int c = 0; c < channels; ++c)
                     std::copy (scratch.getReadPointer (c), scratch.getReadPointer (c) + n, out[(std::size_t) c]);
             },
             [&conv] { conv.reset(); } };
}

struct Zita
{
    Convproc proc;
    int channels, block;

    Zita (const juce::AudioBuffer<float>& ir, int block_) : channels (ir.getNumChannels()), block (block_)
    {
        if (proc.configure (1, (uint32_t) channels, irLength, (uint32_t) block, (uint32_t) block, Convproc::MAXPART, 1.0f) != 0)
            std::printf ("zita-convolver: configure failed\n");
        for (int c = 0; c < channels; ++c)
            proc.impdata_create (0, (uint32_t) c, 1, const_cast<float*> (ir.getReadPointer (c)), 0, irLength);
        if (proc.start_process (0, SCHED_OTHER) != 0)
            std::printf ("zita-convolver: start_process failed\n");
    }
    ~Zita()
    {
        proc.stop_process();
        for (int i = 0; i < 500 && ! proc.check_stop(); ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        if (proc.state() == Convproc::ST_STOP)
            proc.cleanup();
        else
            std::printf ("    (zita-convolver did not report its threads stopped; left as it is)\n");
    }
    Peer peer()
    {
        return { "zita-convolver", [this] (const float* in, std::vector<float*>& out, int n)
                 {
                     std::copy (in, in + n, proc.inpdata (0));
                     proc.process (true); // waits for the later levels: complete results, all their CPU counted
                     for (int c = 0; c < channels; ++c)
                         std::copy (proc.outdata ((uint32_t) c), proc.outdata ((uint32_t) c) + n, out[(std::size_t) c]);
                 },
                 [] {} }; // a fresh instance is used for the check; the CPU run does not need a clean state
    }
};

struct JuceConvolutions
{
    std::vector<std::unique_ptr<juce::dsp::Convolution>> convs;
    juce::AudioBuffer<float> mono;

    JuceConvolutions (const juce::AudioBuffer<float>& ir, int block, int headSize)
    {
        const juce::dsp::ProcessSpec spec { sampleRate, (juce::uint32) block, 1 };
        for (int c = 0; c < ir.getNumChannels(); ++c)
        {
            auto conv = headSize > 0 ? std::make_unique<juce::dsp::Convolution> (juce::dsp::Convolution::NonUniform { headSize })
                                     : std::make_unique<juce::dsp::Convolution> (juce::dsp::Convolution::Latency { 0 });
            conv->prepare (spec);
            juce::AudioBuffer<float> channel (1, irLength);
            channel.copyFrom (0, 0, ir, c, 0, irLength);
            conv->loadImpulseResponse (std::move (channel), sampleRate, juce::dsp::Convolution::Stereo::no,
                                       juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);
            convs.push_back (std::move (conv));
        }
        // The response is built on a background thread and swapped in by process.
        mono.setSize (1, block);
        for (auto& conv : convs)
        {
            for (int i = 0; i < 20000 && conv->getCurrentIRSize() != irLength; ++i)
            {
                mono.clear();
                juce::dsp::AudioBlock<float> b (mono);
                conv->process (juce::dsp::ProcessContextReplacing<float> (b));
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            }
            for (int i = 0; i < (int) sampleRate / block; ++i) // past the swap's cross-fade
            {
                mono.clear();
                juce::dsp::AudioBlock<float> b (mono);
                conv->process (juce::dsp::ProcessContextReplacing<float> (b));
            }
        }
    }

    Peer peer (const char* name)
    {
        return { name, [this] (const float* in, std::vector<float*>& out, int n)
                 {
                     for (std::size_t c = 0; c < convs.size(); ++c)
                     {
                         juce::dsp::AudioBlock<const float> input (&in, 1, (size_t) n);
                         juce::dsp::AudioBlock<float> output (&out[c], 1, (size_t) n);
                         convs[c]->process (juce::dsp::ProcessContextNonReplacing<float> (input, output));
                     }
                 },
                 [this] { for (auto& conv : convs) conv->reset(); } };
    }
};

// Paced to real time in multi-thread mode: the audio thread's longest block as a fraction of the block period.
void audioThreadLoad (MonoToMultiConv& conv, int channels, int block, double seconds)
{
    conv.reset();
    // Hosts run their audio thread in real time; do the same if the system lets us.
    sched_param rt {};
    rt.sched_priority = 70;
    const bool realtime = pthread_setschedparam (pthread_self(), SCHED_FIFO, &rt) == 0;
    juce::AudioBuffer<float> buffer (channels, block);
    std::mt19937 rng (9);
    std::uniform_real_distribution<float> v (-1.0f, 1.0f);
    const auto period = std::chrono::duration<double> ((double) block / sampleRate);
    const int numBlocks = (int) (seconds * sampleRate / block);
    double worst = 0.0, sum = 0.0;
    std::vector<double> times;
    auto next = std::chrono::steady_clock::now();
    const double cpu0 = processCpuSeconds();
    const double thread0 = cpuSeconds (CLOCK_THREAD_CPUTIME_ID);
    for (int b = 0; b < numBlocks; ++b)
    {
        buffer.clear();
        for (int i = 0; i < block; ++i)
            buffer.setSample (0, i, v (rng));
        const auto t0 = std::chrono::steady_clock::now();
        conv.process (buffer, false);
        const double t = std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();
        times.push_back (t);
        worst = std::max (worst, t);
        sum += t;
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (period);
        std::this_thread::sleep_until (next);
    }
    const double cpu = processCpuSeconds() - cpu0;
    const double audioThreadCpu = cpuSeconds (CLOCK_THREAD_CPUTIME_ID) - thread0;
    if (realtime)
    {
        sched_param normal {};
        pthread_setschedparam (pthread_self(), SCHED_OTHER, &normal);
    }
    std::sort (times.begin(), times.end());
    const double p999 = times[(std::size_t) ((double) (times.size() - 1) * 0.999)];
    std::printf ("    multi-thread, paced (%s audio thread): audio thread worst block %.1f %% of the period (99.9th pct %.1f %%, mean %.2f %%), "
                 "late output samples %lld, CPU incl. workers %.1f ns/sample/channel (audio thread CPU incl. its sleeps %.1f, "
                 "wall time inside process %.1f)\n",
                 realtime ? "SCHED_FIFO" : "SCHED_OTHER", 100.0 * worst / period.count(), 100.0 * p999 / period.count(), 100.0 * sum / numBlocks / period.count(),
                 (long long) conv.getLateSamples(), cpu * 1e9 / ((double) numBlocks * block * channels),
                 audioThreadCpu * 1e9 / ((double) numBlocks * block * channels), sum * 1e9 / ((double) numBlocks * block * channels));
    for (auto& stage : conv.getStages())
        if (stage.lateSamples > 0)
            std::printf ("      late in the stage of %d-sample partitions: %lld samples\n", stage.partitionSize, (long long) stage.lateSamples);
}

// Single-thread mode, blocks fed back to back: the longest block as a fraction of the block
// period. Each block is timed on the thread's own CPU clock, so preemption does not count.
struct WorstBlock { double worst, p999; };

WorstBlock worstSingleThreadBlock (MonoToMultiConv& conv, int channels, int block, double seconds)
{
    conv.reset();
    juce::AudioBuffer<float> buffer (channels, block);
    std::mt19937 rng (5);
    std::uniform_real_distribution<float> v (-1.0f, 1.0f);
    const int numBlocks = std::max (1, (int) (seconds * sampleRate / block));
    std::vector<double> times;
    for (int b = 0; b < numBlocks; ++b)
    {
        for (int i = 0; i < block; ++i)
            buffer.setSample (0, i, v (rng));
        const double t0 = cpuSeconds (CLOCK_THREAD_CPUTIME_ID);
        conv.process (buffer, true);
        times.push_back (cpuSeconds (CLOCK_THREAD_CPUTIME_ID) - t0);
    }
    std::sort (times.begin(), times.end());
    const double period = block / sampleRate;
    return { times.back() / period, times[(std::size_t) ((double) (times.size() - 1) * 0.999)] / period };
}

// Bytes the convolver holds per response sample per output channel.
double bytesPerResponseSample (const MonoToMultiConv& conv, int channels)
{
    return (double) conv.getBytesHeld() / ((double) irLength * (double) channels);
}

// The figures of single-thread mode that matter for real time: CPU, worst block, memory.
// Memory is shown once the response is adopted, and again after a second response has
// been faded in (a response set may then be kept for the next staging).
void printSingleThreadFigures (int channels, int block, double seconds)
{
    auto ir = makeResponse (channels);
    MonoToMultiConv conv;
    conv.prepare ({ sampleRate, (juce::uint32) block, 1 }, channels, block, 32768, irLength, 2, 1.0f);
    conv.setImpulseResponse (ir);
    conv.reset();
    const double adopted = bytesPerResponseSample (conv, channels);
    juce::AudioBuffer<float> scratch (channels, block);
    auto single = makeProject (conv, scratch, true, channels);
    // The least of three runs: other processes on the machine only ever add to the figure.
    double cpu = 1e30;
    for (int run = 0; run < 3; ++run)
        cpu = std::min (cpu, cpuCost (single, channels, block, (int) (seconds * sampleRate)));
    const auto worst = worstSingleThreadBlock (conv, channels, block, seconds);
    auto second = makeResponse (channels);
    second.applyGain (0.5f);
    conv.setImpulseResponse (second);
    juce::AudioBuffer<float> buffer (channels, block);
    for (int b = 0; b < (int) (2.0 * sampleRate) / block; ++b) // past the fade
    {
        buffer.clear();
        conv.process (buffer, true);
    }
    std::printf ("    single-thread: CPU %.1f ns/sample/channel, worst block %.3f of the period (99.9th pct %.3f), "
                 "%.1f bytes per response sample per channel (%.1f after a second response)\n",
                 cpu, worst.worst, worst.p999, adopted, bytesPerResponseSample (conv, channels));
}

// Bytes the data model as first laid out would hold: every spectrum at 2N floats, three
// response sets plus accumulators, tails and time buffers per output per stage, an output
// ring of twice the covered length and an input ring of four maximum partitions.
std::size_t layoutAsFirstDesigned (const MonoToMultiConv& conv, int channels, double maxCrossfadeSeconds)
{
    std::size_t floats = 4 * (std::size_t) conv.getMaxPartitionSize() + (std::size_t) channels * 2 * (std::size_t) conv.getTotalLength();
    for (auto& s : conv.getStages())
    {
        const std::size_t S = 2 * (std::size_t) s.transformSize;
        floats += (std::size_t) s.numPartitions * S                                  // delay line
                + 3 * (std::size_t) s.numPartitions * (std::size_t) channels * S     // current, incoming, staged
                + 6 * (std::size_t) channels * S                                     // acc, tail, time x 2
                + (std::size_t) channels * (std::size_t) s.partitionSize             // overlap
                + 2 * ((std::size_t) (sampleRate * maxCrossfadeSeconds) + (std::size_t) s.transformSize); // ramps
    }
    return floats * sizeof (float);
}
} // namespace

int main (int argc, char** argv)
{
    std::setvbuf (stdout, nullptr, _IOLBF, 0);
    const double seconds = argc > 1 ? std::atof (argv[1]) : 4.0;
    const int cpuSamples = (int) (seconds * sampleRate);
    if (argc > 3) // profiling aid: only this convolver, single-thread, C = argv[2], B = argv[3]
    {
        const int channels = std::atoi (argv[2]), block = std::atoi (argv[3]);
        std::printf ("MonoToMultiConv, C = %d, B = %d:\n", channels, block);
        if (argc > 4) // the paced multi-thread run instead
        {
            auto ir = makeResponse (channels);
            MonoToMultiConv conv;
            conv.prepare ({ sampleRate, (juce::uint32) block, 1 }, channels, block, 32768, irLength, 2, 1.0f);
            conv.setImpulseResponse (ir);
            conv.reset();
            audioThreadLoad (conv, channels, block, seconds);
        }
        else
            printSingleThreadFigures (channels, block, seconds);
        return 0;
    }
    std::printf ("Convolver benchmark: 1 input, response %d samples at %.0f Hz, CPU over %.1f s of input\n",
                 irLength, sampleRate, seconds);
    std::printf ("CPU = process CPU time (all threads) per input sample per output channel, in ns\n\n");

    for (int channels : { 4, 16 })
    {
        const auto ir = makeResponse (channels);
        for (int block : { 64, 256, 1024 })
        {
            std::printf ("C = %d, B = %d\n", channels, block);
            const auto check = makeCheck (ir, 120 * 1024); // a whole number of every block size

            MonoToMultiConv conv;
            conv.prepare ({ sampleRate, (juce::uint32) block, 1 }, channels, block, 32768, irLength, 2, 1.0f);
            auto irCopy = ir;
            conv.setImpulseResponse (irCopy);
            conv.reset();
            juce::AudioBuffer<float> scratch (channels, block);

            auto single = makeProject (conv, scratch, true, channels);
            auto multi = makeProject (conv, scratch, false, channels);
            const double errSingle = checkPeer (single, check, channels, block);
            const double errMulti = checkPeer (multi, check, channels, block);
            const double project = cpuCost (single, channels, block, cpuSamples);
            std::printf ("    MonoToMultiConv: error %.2e (single-thread), %.2e (multi-thread), CPU %.1f ns\n",
                         errSingle, errMulti, project);

            {
                Zita zita (ir, block);
                auto peer = zita.peer();
                const double err = checkPeer (peer, check, channels, block);
                const double cpu = cpuCost (peer, channels, block, cpuSamples);
                std::printf ("    zita-convolver (quantum = minpart = %d, maxpart %d): latency %d, error %.2e, CPU %.1f ns, "
                             "project/peer %.2f\n", block, (int) Convproc::MAXPART, peer.latency, err, cpu, project / cpu);
            }
            for (int head : { 0, 4096 })
            {
                JuceConvolutions juceConv (ir, block, head);
                auto peer = juceConv.peer (head == 0 ? "uniform" : "NonUniform");
                const double err = checkPeer (peer, check, channels, block);
                const double cpu = cpuCost (peer, channels, block, std::min (cpuSamples, (int) sampleRate));
                std::printf ("    %d x juce::dsp::Convolution, %s%s: latency %d, error %.2e, CPU %.1f ns, project/peer %.2f\n",
                             channels, head == 0 ? "uniform" : "NonUniform head ", head == 0 ? "" : std::to_string (head).c_str(),
                             peer.latency, err, cpu, project / cpu);
            }

            printSingleThreadFigures (channels, block, seconds);
            audioThreadLoad (conv, channels, block, std::min (seconds, 3.0));
            std::printf ("\n");
        }
    }

    MonoToMultiConv conv;
    conv.prepare ({ sampleRate, 512, 1 }, 16, 512, 32768, irLength, 2, 1.0f);
    std::printf ("Memory of one convolver, 96000 samples x 16 channels, first partition 512: %zu bytes "
                 "(%.1f MB; the layout with 2N-float spectra and a 2 x length output ring: %.1f MB)\n",
                 conv.getBytesHeld(), conv.getBytesHeld() / 1048576.0, layoutAsFirstDesigned (conv, 16, 1.0) / 1048576.0);
    return 0;
}
