// The floor: one forward transform per partition shared by the outputs, the products, one
// inverse transform per output, nothing else (see ZeroLatencyFloor).
// Prints CPU cost, audio-thread load and memory of MonoToMultiConv next to zita-convolver,
// juce::dsp::Convolution and a minimal zero-latency floor, for one input, a 96000-sample
// response at 48 kHz, C outputs and host blocks of B samples. Every peer's output is first
// checked against a direct convolution in double precision.
// Usage: convolver_bench [--estimate-plans] [seconds of input, default 4]
#include <juce_dsp/juce_dsp.h>
#include <zita-convolver.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/FftwPlansOption.h"
#include "bench/ThreadClocks.h"
#include "engine/MonoToMultiConv.h"
#include "engine/RealFft.h"

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int irLength = 96000;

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

// A paced run: blocks of B samples at the pace of real time, the calling thread at real-time
// priority where permitted (as hosts run their audio thread), sleeping to the next period.
struct PacedFigures
{
    bool realtime = false;
    double worst = 0.0, p999 = 0.0, mean = 0.0; // fractions of the period
    double processCpu = 0.0, threadCpu = 0.0, insideProcess = 0.0; // ns per input sample per output channel
};

PacedFigures runPaced (const std::function<void (juce::AudioBuffer<float>&)>& process, int channels, int block, double seconds)
{
    PacedFigures figures;
    figures.realtime = enterRealtime();
    juce::AudioBuffer<float> buffer (channels, block);
    std::mt19937 rng (9);
    std::uniform_real_distribution<float> v (-1.0f, 1.0f);
    const auto period = std::chrono::duration<double> ((double) block / sampleRate);
    const int numBlocks = (int) (seconds * sampleRate / block);
    double sum = 0.0;
    std::vector<double> times;
    auto next = std::chrono::steady_clock::now();
    const double cpu0 = processCpuSeconds();
    const double thread0 = threadCpuSeconds();
    for (int b = 0; b < numBlocks; ++b)
    {
        buffer.clear();
        for (int i = 0; i < block; ++i)
            buffer.setSample (0, i, v (rng));
        const auto t0 = std::chrono::steady_clock::now();
        process (buffer);
        const double t = std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();
        times.push_back (t);
        figures.worst = std::max (figures.worst, t);
        sum += t;
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (period);
        std::this_thread::sleep_until (next);
    }
    const double perSample = 1e9 / ((double) numBlocks * block * channels);
    figures.processCpu = (processCpuSeconds() - cpu0) * perSample;
    figures.threadCpu = (threadCpuSeconds() - thread0) * perSample;
    figures.insideProcess = sum * perSample;
    if (figures.realtime)
        leaveRealtime();
    std::sort (times.begin(), times.end());
    figures.p999 = times[(std::size_t) ((double) (times.size() - 1) * 0.999)] / period.count();
    figures.worst /= period.count();
    figures.mean = sum / numBlocks / period.count();
    return figures;
}

// Paced to real time in multi-thread mode: the audio thread's longest block as a fraction of the
// block period, and the CPU of the whole process. The same paced run in single-thread mode gives
// the CPU to compare it with: every sleep and wake-up costs CPU, a great deal on a virtual
// machine, so a paced figure is not comparable with one of blocks run back to back.
// zita: the same paced, if given. The runs take turns in rounds of about a second, so that the
// machine's drifts (its CPU per wake-up changes by half from one minute to the next) fall on
// all of them alike; the ratios are those of the totals, with each round's beside.
void audioThreadLoad (MonoToMultiConv& conv, int channels, int block, double seconds, Peer* zita = nullptr)
{
    const int rounds = std::max (1, (int) std::lround (seconds));
    std::vector<PacedFigures> single, multi, paced;
    std::int64_t late = 0;
    std::vector<std::pair<int, std::int64_t>> lateByStage;
    std::vector<float*> out ((std::size_t) channels);
    for (int r = 0; r < rounds; ++r)
    {
        conv.reset();
        single.push_back (runPaced ([&conv] (juce::AudioBuffer<float>& b) { conv.process (b, true); }, channels, block, seconds / rounds));
        conv.reset();
        multi.push_back (runPaced ([&conv] (juce::AudioBuffer<float>& b) { conv.process (b, false); }, channels, block, seconds / rounds));
        late += conv.getLateSamples();
        for (auto& stage : conv.getStages())
            if (stage.lateSamples > 0)
                lateByStage.emplace_back (stage.partitionSize, stage.lateSamples);
        if (zita != nullptr)
            paced.push_back (runPaced ([zita, &out, channels] (juce::AudioBuffer<float>& b)
                                       {
                                           for (int c = 0; c < channels; ++c)
                                               out[(std::size_t) c] = b.getWritePointer (c);
                                           zita->processBlock (b.getReadPointer (0), out, b.getNumSamples());
                                       }, channels, block, seconds / rounds));
    }
    const auto total = [] (const std::vector<PacedFigures>& runs)
    {
        PacedFigures sum;
        for (auto& f : runs)
        {
            sum.realtime = f.realtime;
            sum.worst = std::max (sum.worst, f.worst);
            sum.p999 = std::max (sum.p999, f.p999);
            sum.mean += f.mean / (double) runs.size();
            sum.processCpu += f.processCpu / (double) runs.size();
            sum.threadCpu += f.threadCpu / (double) runs.size();
            sum.insideProcess += f.insideProcess / (double) runs.size();
        }
        return sum;
    };
    const auto perRound = [] (const std::vector<PacedFigures>& a, const std::vector<PacedFigures>& b)
    {
        std::string ratios;
        for (std::size_t r = 0; r < a.size() && r < b.size(); ++r)
        {
            char text[16];
            std::snprintf (text, sizeof (text), "%s%.2f", r == 0 ? "" : " ", a[r].processCpu / b[r].processCpu);
            ratios += text;
        }
        return ratios;
    };
    const auto s = total (single), m = total (multi);
    std::printf ("    multi-thread, paced (%s audio thread, %d rounds): audio thread worst block %.1f %% of the period (99.9th pct %.1f %%, "
                 "mean %.2f %%), late output samples %lld, CPU incl. workers %.1f ns/sample/channel (audio thread CPU incl. its "
                 "sleeps %.1f, wall time inside process %.1f)\n",
                 m.realtime ? "SCHED_FIFO" : "SCHED_OTHER", rounds, 100.0 * m.worst, 100.0 * m.p999, 100.0 * m.mean,
                 (long long) late, m.processCpu, m.threadCpu, m.insideProcess);
    for (auto& [size, samples] : lateByStage)
        std::printf ("      late in the stage of %d-sample partitions: %lld samples\n", size, (long long) samples);
    std::printf ("    single-thread, paced the same way: CPU %.1f ns (audio thread worst block %.1f %% of the period); "
                 "multi-thread/single-thread CPU %.2f (rounds %s)\n",
                 s.processCpu, 100.0 * s.worst, m.processCpu / s.processCpu, perRound (multi, single).c_str());
    if (zita != nullptr)
    {
        const auto z = total (paced);
        std::printf ("    zita-convolver, paced the same way: CPU incl. its threads %.1f ns; multi-thread/zita %.2f (rounds %s), "
                     "single-thread/zita %.2f\n",
                     z.processCpu, m.processCpu / z.processCpu, perRound (multi, paced).c_str(), s.processCpu / z.processCpu);
    }
}

//==============================================================================
// The least work a zero-latency partitioned convolution of one input into C outputs needs,
// on the same partition plan as the convolver (so the ratio shows what the convolver adds
// on top, not a different plan): for each partition, one forward transform shared by the
// outputs, the spectrum products of every partition of its stage, one inverse transform per
// output, added into an output ring where the result is due. Computed in the block that
// completes the partition, on one thread; no cross-fade, no staging, no hand-over.
class ZeroLatencyFloor
{
public:
    ZeroLatencyFloor (const juce::AudioBuffer<float>& ir, int block, const std::vector<MonoToMultiConv::StageInfo>& plan)
        : channels (ir.getNumChannels())
    {
        int longest = block, end = 0;
        for (const auto& info : plan)
        {
            stages.push_back (std::make_unique<Stage> (ir, info));
            longest = std::max (longest, info.partitionSize);
            end = std::max (end, info.offset + 2 * info.partitionSize);
        }
        inputRing.assign ((std::size_t) nextPowerOfTwo (2 * longest), 0.0f);
        outputLength = nextPowerOfTwo (end + block);
        outputRing.assign ((std::size_t) channels * (std::size_t) outputLength, 0.0f);
    }

    void reset()
    {
        clock = 0;
        std::fill (inputRing.begin(), inputRing.end(), 0.0f);
        std::fill (outputRing.begin(), outputRing.end(), 0.0f);
        for (auto& stage : stages)
        {
            stage->fill = 0;
            stage->newest = 0;
            stage->inputSpectra.clear();
        }
    }

    // n: a whole number of samples that divides every partition size (the block size).
    void process (const float* in, std::vector<float*>& out, int n)
    {
        const int inputLength = (int) inputRing.size();
        const int inputStart = (int) (clock % inputLength); // n divides the ring's length
        std::copy (in, in + n, inputRing.data() + inputStart);
        for (auto& stage : stages)
        {
            stage->fill += n;
            if (stage->fill == stage->info.partitionSize)
            {
                stage->fill = 0;
                computePartition (*stage, clock + n - stage->info.partitionSize);
            }
        }
        const int outputStart = (int) (clock % outputLength);
        for (int c = 0; c < channels; ++c)
        {
            float* span = outputRing.data() + (std::size_t) c * (std::size_t) outputLength + outputStart;
            std::copy (span, span + n, out[(std::size_t) c]);
            std::fill (span, span + n, 0.0f);
        }
        clock += n;
    }

private:
    struct Stage
    {
        Stage (const juce::AudioBuffer<float>& ir, const MonoToMultiConv::StageInfo& stageInfo)
            : info (stageInfo), numChannels (ir.getNumChannels()), size (2 * stageInfo.partitionSize), stride (AlignedFloats::alignedStride (RealFft::packedLength (size))),
              fft (size), inputSpectra ((std::size_t) info.numPartitions * (std::size_t) stride),
              responseSpectra ((std::size_t) info.numPartitions * (std::size_t) ir.getNumChannels() * (std::size_t) stride),
              accumulator ((std::size_t) stride), time ((std::size_t) size)
        {
            const float scale = 1.0f / (float) size; // the inverse is unscaled
            for (int p = 0; p < info.numPartitions; ++p)
                for (int c = 0; c < ir.getNumChannels(); ++c)
                {
                    std::fill (time.get(), time.get() + size, 0.0f);
                    const int start = info.offset + p * info.partitionSize;
                    for (int i = 0; i < info.partitionSize && start + i < ir.getNumSamples(); ++i)
                        time.get()[i] = ir.getSample (c, start + i) * scale;
                    fft.forward (time.get(), response (p, c));
                }
        }
        float* response (int p, int c) { return responseSpectra.get() + ((std::size_t) p * (std::size_t) numChannels + (std::size_t) c) * (std::size_t) stride; }
        float* input (int age) { return inputSpectra.get() + (std::size_t) ((newest + age) % info.numPartitions) * (std::size_t) stride; }

        MonoToMultiConv::StageInfo info;
        int numChannels, size, stride;
        RealFft fft;
        AlignedFloats inputSpectra, responseSpectra, accumulator, time;
        int fill = 0, newest = 0;
    };

    static int nextPowerOfTwo (int n) { int p = 1; while (p < n) p *= 2; return p; }

    void computePartition (Stage& stage, std::int64_t partitionStart)
    {
        const int P = stage.info.partitionSize, N = stage.size, half = N / 2;
        const int inputLength = (int) inputRing.size();
        const int inputStart = (int) (partitionStart % inputLength); // P divides the ring's length
        float* time = stage.time.get();
        std::copy (inputRing.data() + inputStart, inputRing.data() + inputStart + P, time);
        std::fill (time + P, time + N, 0.0f);
        stage.newest = (stage.newest + stage.info.numPartitions - 1) % stage.info.numPartitions;
        stage.fft.forward (time, stage.input (0));

        const int writeStart = (int) ((partitionStart + stage.info.offset) % outputLength);
        const int firstSpan = std::min (N - 1, outputLength - writeStart);
        for (int c = 0; c < channels; ++c)
        {
            float* acc = stage.accumulator.get();
            std::fill (acc, acc + N + 1, 0.0f);
            for (int p = 0; p < stage.info.numPartitions; ++p)
            {
                const float* __restrict x = stage.input (p);
                const float* __restrict h = stage.response (p, c);
                float* __restrict ar = acc;
                float* __restrict ai = acc + half;
                for (int k = 0; k < half; ++k)
                {
                    ar[k] += x[k] * h[k] - x[half + k] * h[half + k];
                    ai[k] += x[k] * h[half + k] + x[half + k] * h[k];
                }
                acc[N] += x[N] * h[N];
            }
            stage.fft.inverse (acc, time);
            float* ring = outputRing.data() + (std::size_t) c * (std::size_t) outputLength;
            juce::FloatVectorOperations::add (ring + writeStart, time, firstSpan);
            juce::FloatVectorOperations::add (ring, time + firstSpan, N - 1 - firstSpan);
        }
    }

    int channels;
    std::vector<std::unique_ptr<Stage>> stages;
    std::vector<float> inputRing, outputRing;
    int outputLength = 0;
    std::int64_t clock = 0;
};

Peer makeFloorPeer (ZeroLatencyFloor& floor)
{
    return { "zero-latency floor", [&floor] (const float* in, std::vector<float*>& out, int n) { floor.process (in, out, n); },
             [&floor] { floor.reset(); } };
}

// The convolver's partition plan with at most perStage partitions per stage below the
// longest partition: partitions of B, 2B, 4B, ... up to 32768, which takes the rest.
std::vector<MonoToMultiConv::StageInfo> partitionPlan (int block, int perStage)
{
    std::vector<MonoToMultiConv::StageInfo> plan;
    for (int remaining = irLength, P = block, offset = 0; remaining > 0; P *= 2)
    {
        int count = (remaining + P - 1) / P;
        if (P < 32768)
            count = std::min (count, perStage);
        plan.push_back ({ P, count, offset, 2 * P, offset > 0, juce::Thread::Priority::normal, 0 });
        offset += count * P;
        remaining -= count * P;
    }
    return plan;
}

// The floor next to the convolver: on the convolver's own plan and on plans with more
// partitions per stage (fewer, longer transforms, more products); each checked against
// the direct convolution. The ratio is against the cheapest.
void printFloor (const juce::AudioBuffer<float>& ir, const MonoToMultiConv& conv, const Check& check, int channels,
                 int block, int cpuSamples, double project)
{
    double cheapest = 0.0;
    for (int perStage : { 0, 4, 8 })
    {
        ZeroLatencyFloor floor (ir, block, perStage == 0 ? conv.getStages() : partitionPlan (block, perStage));
        auto peer = makeFloorPeer (floor);
        const double err = checkPeer (peer, check, channels, block);
        const double cpu = cpuCost (peer, channels, block, cpuSamples);
        cheapest = cheapest == 0.0 ? cpu : std::min (cheapest, cpu);
        std::printf ("    zero-latency floor, %s: latency %d, error %.2e, CPU %.1f ns\n",
                     perStage == 0 ? "the convolver's plan" : perStage == 4 ? "4 partitions per stage" : "8 partitions per stage",
                     peer.latency, err, cpu);
    }
    std::printf ("    project/floor %.2f (against the cheapest floor)\n", project / cheapest);
}

// Single-thread mode, unpaced: the longest block, in the calling thread's CPU time and in
// wall time, as a fraction of the block period.
void printWorstSingleThreadBlock (MonoToMultiConv& conv, int channels, int block, double seconds)
{
    conv.reset();
    juce::AudioBuffer<float> buffer (channels, block);
    std::mt19937 rng (11);
    std::uniform_real_distribution<float> v (-1.0f, 1.0f);
    const double period = (double) block / sampleRate;
    // At least two cycles of the longest partition, so its completion is seen.
    int longest = block;
    for (auto& stage : conv.getStages())
        longest = std::max (longest, stage.partitionSize);
    const int numBlocks = std::max ((int) (seconds * sampleRate / block), 2 * longest / block + 2);
    double worstCpu = 0.0, worstWall = 0.0;
    int overPeriod = 0;
    for (int b = 0; b < numBlocks; ++b)
    {
        for (int i = 0; i < block; ++i)
            buffer.setSample (0, i, v (rng));
        const double c0 = threadCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        conv.process (buffer, true);
        const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();
        const double cpu = threadCpuSeconds() - c0;
        worstCpu = std::max (worstCpu, cpu);
        worstWall = std::max (worstWall, wall);
        overPeriod += cpu > period ? 1 : 0;
    }
    std::printf ("    single-thread worst block: %.2f of the period in thread CPU (%.2f in wall time); %d of %d blocks over the period\n",
                 worstCpu / period, worstWall / period, overPeriod, numBlocks);
}

// Bytes the convolver holds per response sample per output channel: once its response is
// adopted, and again once a second response has been faded in (the old one given back).
void printBytesPerResponseSample (int channels, int block)
{
    auto ir = makeResponse (channels);
    MonoToMultiConv conv;
    conv.prepare ({ sampleRate, (juce::uint32) block, 1 }, channels, block, 32768, irLength, 2, 1.0f);
    conv.setImpulseResponse (ir);
    conv.reset();
    const auto perSample = [&] { return (double) conv.getBytesHeld() / ((double) irLength * (double) channels); };
    const double adopted = perSample();
    ir.applyGain (0.5f);
    conv.setImpulseResponse (ir);
    juce::AudioBuffer<float> buffer (channels, block);
    for (int b = 0; b < (int) (2.0 * sampleRate) / block; ++b) // past the fade
    {
        buffer.clear();
        conv.process (buffer, true);
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (100)); // the stages' workers free the old set
    std::printf ("    memory: %.1f bytes per response sample per channel (%.1f after a second response)\n",
                 adopted, perSample());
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
    prepareFftwPlans (argc, argv);
    const double seconds = argc > 1 ? std::atof (argv[1]) : 4.0;
    const int cpuSamples = (int) (seconds * sampleRate);
    if (argc > 3) // profiling aid: only this convolver, single-thread, C = argv[2], B = argv[3]; with a fifth
                  // argument the paced comparison alone
    {
        const int channels = std::atoi (argv[2]), block = std::atoi (argv[3]);
        auto ir = makeResponse (channels);
        MonoToMultiConv conv;
        conv.prepare ({ sampleRate, (juce::uint32) block, 1 }, channels, block, 32768, irLength, 2, 1.0f);
        conv.setImpulseResponse (ir);
        conv.reset();
        juce::AudioBuffer<float> scratch (channels, block);
        auto single = makeProject (conv, scratch, true, channels);
        if (argc > 4) // the paced runs instead: single- and multi-thread, and zita-convolver
        {
            Zita zita (ir, block);
            auto zitaPeer = zita.peer();
            audioThreadLoad (conv, channels, block, seconds, zitaPeer.processBlock ? &zitaPeer : nullptr);
        }
        else
        {
            std::printf ("MonoToMultiConv, C = %d, B = %d: CPU %.1f ns\n", channels, block, cpuCost (single, channels, block, cpuSamples));
            printWorstSingleThreadBlock (conv, channels, block, seconds);
            printBytesPerResponseSample (channels, block);
        }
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

            auto zita = std::make_unique<Zita> (ir, block);
            auto zitaPeer = zita->peer();
            {
                const double err = checkPeer (zitaPeer, check, channels, block);
                const double cpu = cpuCost (zitaPeer, channels, block, cpuSamples);
                std::printf ("    zita-convolver (quantum = minpart = %d, maxpart %d): latency %d, error %.2e, CPU %.1f ns, "
                             "project/peer %.2f\n", block, (int) Convproc::MAXPART, zitaPeer.latency, err, cpu, project / cpu);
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

            printFloor (ir, conv, check, channels, block, cpuSamples, project);
            printWorstSingleThreadBlock (conv, channels, block, std::min (seconds, 3.0));
            printBytesPerResponseSample (channels, block);
            audioThreadLoad (conv, channels, block, std::min (seconds, 3.0), zitaPeer.processBlock ? &zitaPeer : nullptr);
            zita.reset(); // its threads stop before the next configuration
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
