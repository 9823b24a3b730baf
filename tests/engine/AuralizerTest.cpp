#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <array>
#include <random>
#include <set>
#include <thread>

#include "engine/Auralizer.h"
#include "tests/engine/HandWrittenAudioFiles.h"
#include "tools/roomfixture/RoomFixture.h"

using namespace roomfixture;

namespace
{
constexpr double sampleRate = 48000.0;

// Four nodes whose Delaunay triangulation is unique: D lies inside A B C, giving the
// triangles A B D, B C D and C A D. Responses in four formats, channel counts and lengths.
enum Node { A = 0, B = 1, C = 2, D = 3 };
const Point3<double> nodeA { 1.0, 1.0, 0.0 }, nodeB { 7.0, 1.5, 0.0 }, nodeC { 4.0, 7.0, 0.0 }, nodeD { 4.0, 3.0, 0.0 };

RoomSpec fourNodeRoom (bool sourceLocked = false, int numFixed = 1)
{
    RoomSpec spec;
    spec.width = 8.0;
    spec.height = 8.0;
    Scenario s;
    s.name = "four nodes";
    s.sourceLocked = sourceLocked;
    s.fixed.resize ((size_t) numFixed);
    for (auto p : { nodeA, nodeB, nodeC, nodeD })
        s.nodes.push_back ({ p, {}, {} });
    s.nodes[A].format = ResponseFormat { 4, 3000, sampleRate, AudioFileType::wavFloat32 };
    s.nodes[B].format = ResponseFormat { 6, 2500, sampleRate, AudioFileType::flac24 };
    s.nodes[C].format = ResponseFormat { 4, 1200, sampleRate, AudioFileType::wavInt24 };
    s.nodes[D].format = ResponseFormat { 8, 3100, sampleRate, AudioFileType::wavFloat32 };
    spec.scenarios.push_back (s);
    return spec;
}

std::vector<float> noise (int length, unsigned seed)
{
    std::mt19937 engine (seed);
    std::uniform_real_distribution<float> d (-0.5f, 0.5f);
    std::vector<float> x ((size_t) length);
    for (auto& v : x)
        v = d (engine);
    return x;
}

// Σ gᵢ · (x ∗ rᵢ), in double precision, channels below numCh; rᵢ limited to numOutputs channels.
std::vector<std::vector<double>> directCrossfadeMix (const std::vector<float>& x,
                                                     const std::vector<std::pair<double, juce::AudioBuffer<float>>>& terms,
                                                     int numCh, int length)
{
    std::vector<std::vector<double>> y ((size_t) numCh, std::vector<double> ((size_t) length, 0.0));
    for (const auto& [g, r] : terms)
        for (int c = 0; c < numCh && c < r.getNumChannels(); ++c)
        {
            const float* h = r.getReadPointer (c);
            for (int t = 0; t < length; ++t)
            {
                double acc = 0.0;
                const int kMin = std::max (0, t - r.getNumSamples() + 1);
                for (int k = kMin; k <= t && k < (int) x.size(); ++k)
                    acc += (double) x[(size_t) k] * h[t - k];
                y[(size_t) c][(size_t) t] += g * acc;
            }
        }
    return y;
}

// x ∗ Σ gᵢ rᵢ, the composite formed first (in single precision, as a response is).
std::vector<std::vector<double>> directCompositeMix (const std::vector<float>& x,
                                                     const std::vector<std::pair<double, juce::AudioBuffer<float>>>& terms,
                                                     int numCh, int length)
{
    int longest = 0;
    for (const auto& t : terms)
        longest = std::max (longest, t.second.getNumSamples());
    juce::AudioBuffer<float> composite (numCh, longest);
    composite.clear();
    for (const auto& [g, r] : terms)
        for (int c = 0; c < numCh && c < r.getNumChannels(); ++c)
            composite.addFrom (c, 0, r, c, 0, r.getNumSamples(), (float) g);
    return directCrossfadeMix (x, { { 1.0, composite } }, numCh, length);
}

// Feeds x (then silence) through the auralizer in blocks of the given pattern; returns
// `length` samples of every channel.
juce::AudioBuffer<float> render (Auralizer& a, const std::vector<float>& x, int channels, int length,
                                 const std::vector<int>& blockPattern)
{
    juce::AudioBuffer<float> out (channels, length);
    juce::AudioBuffer<float> block (channels, 512);
    int pos = 0;
    for (size_t b = 0; pos < length; ++b)
    {
        const int n = std::min (blockPattern[b % blockPattern.size()], length - pos);
        block.setSize (channels, n, false, false, true);
        block.clear();
        for (int i = 0; i < n; ++i)
            block.setSample (0, i, pos + i < (int) x.size() ? x[(size_t) (pos + i)] : 0.0f);
        a.process (block, true);
        for (int c = 0; c < channels; ++c)
            out.copyFrom (c, pos, block, c, 0, n);
        pos += n;
    }
    return out;
}

void expectMatches (const juce::AudioBuffer<float>& out, const std::vector<std::vector<double>>& reference,
                    int numCh, const std::string& what)
{
    SCOPED_TRACE (what);
    ASSERT_GE (out.getNumChannels(), numCh);
    for (int c = 0; c < out.getNumChannels(); ++c)
    {
        if (c >= numCh)
        {
            EXPECT_EQ (out.getMagnitude (c, 0, out.getNumSamples()), 0.0f) << "channel " << c << " should be silent";
            continue;
        }
        const auto& ref = reference[(size_t) c];
        double peak = 0.0, worst = 0.0;
        int worstAt = 0;
        for (double v : ref)
            peak = std::max (peak, std::abs (v));
        for (int t = 0; t < out.getNumSamples(); ++t)
        {
            const double e = std::abs ((double) out.getSample (c, t) - ref[(size_t) t]);
            if (e > worst)
            {
                worst = e;
                worstAt = t;
            }
        }
        ASSERT_GT (peak, 0.0) << "channel " << c;
        EXPECT_LE (worst, 1e-5 * peak) << "channel " << c << " sample " << worstAt << " peak " << peak;
    }
}

// Processes silent blocks (which also wake the loader thread) until `done` holds and
// the loader is idle with nothing pending.
bool settle (Auralizer& a, int channels, const std::function<bool()>& done, int timeoutMs = 20000)
{
    juce::AudioBuffer<float> block (channels, 256);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (std::chrono::steady_clock::now() < until)
    {
        block.clear();
        a.process (block, true);
        if (done() && ! a.needsUpdate && ! a.paramsChanged && ! a.isLoading && a.nodesPrepared && ! a.preparingNodes)
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return false;
}

// Silence long enough for every earlier input, fade and gain ramp to have passed.
void flush (Auralizer& a, int channels)
{
    render (a, {}, channels, 8192, { 256 });
}

// reset() never waits for a pass of the auralizer's thread (it leaves its work to that
// thread then); these tests want its synchronous selection, so they wait for the pass.
void resetAfterPass (Auralizer& a)
{
    const juce::ScopedLock sl (a.lock);
    a.reset();
}

// Marks every slot for loading and stages its response, as a pass does; with nothing
// processed the responses stay pending, so the next staging is refused.
void stageEverySlot (Auralizer& a)
{
    const juce::ScopedLock sl (a.lock);
    for (auto& slot : a.auralizationNodes)
        slot.changed = true;
    a.updateNodesAudioFiles();
}

std::set<size_t> asSet (const std::vector<size_t>& v) { return { v.begin(), v.end() }; }

// Barycentric gains of p in triangle (i, j, k), scaled to unit norm.
std::vector<double> triangleGains (Point3<double> p, Point3<double> i, Point3<double> j, Point3<double> k)
{
    const double det = (j.y - k.y) * (i.x - k.x) + (k.x - j.x) * (i.y - k.y);
    const double l0 = ((j.y - k.y) * (p.x - k.x) + (k.x - j.x) * (p.y - k.y)) / det;
    const double l1 = ((k.y - i.y) * (p.x - k.x) + (i.x - k.x) * (p.y - k.y)) / det;
    const double l2 = 1.0 - l0 - l1;
    const double norm = std::sqrt (l0 * l0 + l1 * l1 + l2 * l2);
    return { l0 / norm, l1 / norm, l2 / norm };
}

struct Rig
{
    explicit Rig (const RoomSpec& roomSpec, int inputIndex = 0, int outputs = 4, int mode = 1,
                  juce::uint32 maxBlock = 256, int bufferChannels = 6)
        : spec (roomSpec), channels (bufferChannels)
    {
        const auto error = writeRoom (spec, temp.dir);
        EXPECT_EQ (error, "");
        room = toRoom (spec, 0, temp.dir);
        a = std::make_unique<Auralizer>();
        a->crossfadeConvolutions = mode;
        a->requestedNumOutputs = outputs;
        a->neighborSelector.knnRadius = 6.5;
        a->loadRoom (room, inputIndex);
        processSpec = { sampleRate, maxBlock, (juce::uint32) bufferChannels };
        a->prepare (processSpec);
    }

    juce::AudioBuffer<float> response (int fixed, int node) const
    {
        return readAudioFile (room.rirFiles[(size_t) room.rirIndex (fixed, node)]);
    }

    TemporaryDirectory temp;
    RoomSpec spec;
    Room room;
    juce::dsp::ProcessSpec processSpec {};
    int channels;
    std::unique_ptr<Auralizer> a;
};
} // namespace

TEST (Auralizer, NewAuralizerIsSilentAndReportsNoChannels)
{
    Auralizer a;
    EXPECT_EQ (a.getNumIrChannels(), 0);
    EXPECT_FALSE (a.nodesPrepared);
    juce::AudioBuffer<float> block (4, 128);
    block.clear();
    block.setSample (0, 0, 1.0f);
    block.setSample (2, 5, 1.0f);
    a.process (block, true);
    EXPECT_EQ (block.getMagnitude (0, 128), 0.0f);

    // Prepared without a room: still silent, still nothing to report.
    juce::dsp::ProcessSpec spec { sampleRate, 128, 4 };
    a.prepare (spec);
    block.setSample (0, 0, 1.0f);
    a.process (block, true);
    EXPECT_EQ (block.getMagnitude (0, 128), 0.0f);
    EXPECT_EQ (a.getNumIrChannels(), 0);
}

TEST (Auralizer, LoadingDurationWarning)
{
    EXPECT_EQ (Auralizer::loadingDurationWarning (4999), "");
    EXPECT_EQ (Auralizer::loadingDurationWarning (6200),
               "WARNING: IR loading duration (6.20s) above safeguard thread stop duration (5.00s), "
               "consider increasing the latter. \n");
    EXPECT_TRUE (Auralizer::loadingDurationWarning (5000).startsWith ("WARNING: IR loading duration (5.00s)"));
}

// Output from the first block after prepare equals the direct convolution with the
// selected nodes' responses: a position inside a triangle and one found by radius search,
// in both modes, with irregular block sizes and a buffer wider than the responses.
TEST (Auralizer, OutputEqualsDirectConvolutionOfTheSelection)
{
    struct Case
    {
        const char* name;
        int mode; // crossfadeConvolutions
        Point3<double> position;
        bool triangle;
        int maxBlock;
        float rirGain;
    };
    const Case cases[] = {
        { "crossfade, triangle", 1, { 4.0, 2.0, 0.0 }, true, 256, 1.0f },
        { "crossfade, radius", 1, { 7.5, 7.5, 0.0 }, false, 256, 0.5f },
        { "interpolate, triangle", 0, { 4.0, 2.0, 0.0 }, true, 256, 0.25f },
        { "interpolate, radius", 0, { 7.5, 7.5, 0.0 }, false, 128, 1.0f },
    };
    const auto spec = fourNodeRoom();
    const auto x = noise (2000, 7);
    const int length = 6000;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto roomSpec = spec;
        Rig rig (roomSpec, 0, 4, c.mode, (juce::uint32) c.maxBlock);
        rig.a->rirGain = c.rirGain; // applied to each response as it is read: all read again
        rig.a->paramsChanged = true;
        rig.a->setPosition (c.position);
        resetAfterPass (*rig.a); // selects at the position and adopts the responses at once

        const auto selection = rig.a->getSelection();
        std::vector<std::pair<double, juce::AudioBuffer<float>>> terms;
        if (c.triangle)
        {
            ASSERT_EQ (selection.pointSelectionMode, NeighborSelector::delaunay);
            ASSERT_EQ (asSet (selection.neighbors), (std::set<size_t> { A, B, D }));
            const auto g = triangleGains (c.position, nodeA, nodeB, nodeD);
            terms = { { g[0], rig.response (0, A) }, { g[1], rig.response (0, B) }, { g[2], rig.response (0, D) } };
        }
        else
        {
            // Within 6.5 m of (7.5, 7.5): C, D and B; gains 1 / distance, unit norm.
            ASSERT_EQ (selection.pointSelectionMode, NeighborSelector::knn);
            ASSERT_EQ (asSet (selection.neighbors), (std::set<size_t> { B, C, D }));
            auto inv = [&] (Point3<double> n) { return 1.0 / std::hypot (n.x - c.position.x, n.y - c.position.y); };
            const double gb = inv (nodeB), gc = inv (nodeC), gd = inv (nodeD);
            const double norm = std::sqrt (gb * gb + gc * gc + gd * gd);
            terms = { { gb / norm, rig.response (0, B) }, { gc / norm, rig.response (0, C) }, { gd / norm, rig.response (0, D) } };
        }
        for (auto& term : terms)
            term.first *= c.rirGain;
        // Output channels: min(buffer 6, outputs 4, smallest file 4).
        EXPECT_EQ (rig.a->getNumIrChannels(), 4);
        const auto reference = c.mode == 1 ? directCrossfadeMix (x, terms, 4, length)
                                           : directCompositeMix (x, terms, 4, length);
        const auto out = render (*rig.a, x, rig.channels, length, { 256, 100, 37, 1, 119, 256, 64 });
        expectMatches (out, reference, 4, c.name);
    }
}

// With the sources locked, input i plays the responses of fixed source i.
TEST (Auralizer, SourceLockedInputPlaysItsOwnFixedSource)
{
    const auto spec = fourNodeRoom (true, 3);
    Rig rig (spec, 2, 4, 1);
    EXPECT_EQ (rig.a->fixedIndex, 2);
    rig.a->setPosition ({ 4.0, 2.0, 0.0 });
    resetAfterPass (*rig.a);

    const auto g = triangleGains ({ 4.0, 2.0, 0.0 }, nodeA, nodeB, nodeD);
    const auto x = noise (1000, 3);
    const auto reference = directCrossfadeMix (
        x, { { g[0], rig.response (2, A) }, { g[1], rig.response (2, B) }, { g[2], rig.response (2, D) } }, 4, 4500);
    expectMatches (render (*rig.a, x, rig.channels, 4500, { 256 }), reference, 4, "fixed source 3");

    // Receiver locked: every input listens through fixed element 0.
    Rig receiverRig (fourNodeRoom(), 5);
    EXPECT_EQ (receiverRig.a->fixedIndex, 0);
}

// Moving the position makes the loader thread select again; the slots whose node stays
// selected keep it, the new node goes to the freed slot, and after the fade the output
// is the new mix.
TEST (Auralizer, MoveCrossfadesToTheNewNodes)
{
    for (int mode : { 1, 0 })
    {
        SCOPED_TRACE (mode == 1 ? "crossfade" : "interpolate");
        Rig rig (fourNodeRoom(), 0, 4, mode);
        rig.a->crossfadeTime = 0.01f;
        const Point3<double> from { 4.0, 2.0, 0.0 }, to { 4.5, 4.0, 0.0 }; // triangle A B D, then B C D
        rig.a->setPosition (from);
        resetAfterPass (*rig.a);
        int slotOfB = -1, slotOfD = -1;
        for (int s = 0; s < 3; ++s)
        {
            if (rig.a->auralizationNodes[(size_t) s].nodeIndex == B) slotOfB = s;
            if (rig.a->auralizationNodes[(size_t) s].nodeIndex == D) slotOfD = s;
        }
        ASSERT_GE (slotOfB, 0);
        ASSERT_GE (slotOfD, 0);

        const auto x = noise (3000, 11);
        render (*rig.a, x, rig.channels, 3000, { 256 });

        rig.a->setPosition (to);
        ASSERT_TRUE (settle (*rig.a, rig.channels, [&] { return asSet (rig.a->getSelection().neighbors) == std::set<size_t> { B, C, D }; }));
        EXPECT_EQ (rig.a->auralizationNodes[(size_t) slotOfB].nodeIndex, B) << "kept";
        EXPECT_EQ (rig.a->auralizationNodes[(size_t) slotOfD].nodeIndex, D) << "kept";
        EXPECT_EQ (rig.a->auralizationNodes[(size_t) (3 - slotOfB - slotOfD)].nodeIndex, C) << "freed slot";
        EXPECT_EQ (rig.a->getPosition().y, 4.0);

        flush (*rig.a, rig.channels);
        const auto g = triangleGains (to, nodeB, nodeC, nodeD);
        const std::vector<std::pair<double, juce::AudioBuffer<float>>> terms {
            { g[0], rig.response (0, B) }, { g[1], rig.response (0, C) }, { g[2], rig.response (0, D) }
        };
        const auto y = noise (1500, 12);
        const auto reference = mode == 1 ? directCrossfadeMix (y, terms, 4, 4700) : directCompositeMix (y, terms, 4, 4700);
        expectMatches (render (*rig.a, y, rig.channels, 4700, { 256, 17, 239 }), reference, 4, "after the move");
    }
}

TEST (Auralizer, SlotAssignmentKeepsSlotsWhoseNodeStaysSelected)
{
    struct Case
    {
        const char* name;
        std::array<int, 3> slotNodes;
        std::vector<size_t> neighbors;
        std::vector<double> gains;
        bool paramsChanged;
        std::array<int, 3> expectedNodes;
        std::array<double, 3> expectedGains;
        std::array<bool, 3> expectedChanged;
    };
    const Case cases[] = {
        { "one new node", { 4, 7, 9 }, { 7, 2, 9 }, { 0.1, 0.2, 0.3 }, false, { 2, 7, 9 }, { 0.2, 0.1, 0.3 }, { true, false, false } },
        { "one node kept", { 5, 8, 3 }, { 5 }, { 1.0 }, false, { 5, 8, 3 }, { 1.0, 0.0, 0.0 }, { false, false, false } },
        { "settings changed", { 5, 8, 3 }, { 3, 5, 8 }, { 0.6, 0.8, 0.0 }, true, { 5, 8, 3 }, { 0.8, 0.0, 0.6 }, { true, true, true } },
        { "all new", { -1, -1, -1 }, { 1, 2 }, { 0.6, 0.8 }, false, { 1, 2, -1 }, { 0.6, 0.8, 0.0 }, { true, true, false } },
        { "oversized selection", { 0, 1, 2 }, { 3, 4, 5, 6 }, { 0.5, 0.5, 0.5, 0.5 }, false, { 3, 4, 5 }, { 0.5, 0.5, 0.5 }, { true, true, true } },
    };
    Auralizer a;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        for (int s = 0; s < 3; ++s)
        {
            a.auralizationNodes[(size_t) s].nodeIndex = c.slotNodes[(size_t) s];
            a.auralizationNodes[(size_t) s].changed = false;
        }
        a.neighbors = c.neighbors;
        a.gains = c.gains;
        a.paramsChanged = c.paramsChanged;
        a.conservativeUpdateOfAuralizationNodes();
        for (int s = 0; s < 3; ++s)
        {
            const auto& slot = a.auralizationNodes[(size_t) s];
            EXPECT_EQ (slot.nodeIndex, c.expectedNodes[(size_t) s]) << "slot " << s;
            EXPECT_EQ (slot.gain.load(), c.expectedGains[(size_t) s]) << "slot " << s;
            EXPECT_EQ (slot.changed, c.expectedChanged[(size_t) s]) << "slot " << s;
        }
        EXPECT_FALSE (a.paramsChanged);
    }
}

// A different output count reaches the convolvers through reset at once, and through
// the loader thread when only requested (the blocks in between are silent).
TEST (Auralizer, OutputCountChange)
{
    Rig rig (fourNodeRoom(), 0, 2, 1);
    const Point3<double> p { 4.0, 2.0, 0.0 };
    rig.a->setPosition (p);
    resetAfterPass (*rig.a);
    const auto g = triangleGains (p, nodeA, nodeB, nodeD);
    const std::vector<std::pair<double, juce::AudioBuffer<float>>> terms {
        { g[0], rig.response (0, A) }, { g[1], rig.response (0, B) }, { g[2], rig.response (0, D) }
    };
    const auto x = noise (1000, 5);
    expectMatches (render (*rig.a, x, rig.channels, 4200, { 256 }), directCrossfadeMix (x, terms, 2, 4200), 2, "2 outputs");

    rig.a->requestedNumOutputs = 3;
    resetAfterPass (*rig.a);
    EXPECT_EQ (rig.a->numOutputs.load(), 3);
    expectMatches (render (*rig.a, x, rig.channels, 4200, { 256 }), directCrossfadeMix (x, terms, 3, 4200), 3,
                   "3 outputs after reset");

    // Requested only: the next block is silent and wakes the loader, which rebuilds.
    rig.a->requestedNumOutputs = 4;
    juce::AudioBuffer<float> block (rig.channels, 256);
    block.clear();
    block.setSample (0, 0, 1.0f);
    rig.a->process (block, true);
    EXPECT_EQ (block.getMagnitude (0, 256), 0.0f);
    ASSERT_TRUE (settle (*rig.a, rig.channels, [&] { return rig.a->numOutputs == 4; }));
    flush (*rig.a, rig.channels);
    expectMatches (render (*rig.a, x, rig.channels, 4200, { 256 }), directCrossfadeMix (x, terms, 4, 4200), 4,
                   "4 outputs after the loader pass");
}

// A damaged file and a missing file: the scan leaves them out, their slots stay silent,
// the other nodes play.
TEST (Auralizer, DamagedAndMissingFilesLeaveTheirSlotsSilent)
{
    for (int mode : { 1, 0 })
    {
        SCOPED_TRACE (mode == 1 ? "crossfade" : "interpolate");
        TemporaryDirectory temp;
        auto spec = fourNodeRoom();
        ASSERT_EQ (writeRoom (spec, temp.dir), "");
        auto room = toRoom (spec, 0, temp.dir);
        const auto responseA = readAudioFile (room.rirFiles[A]);
        const auto responseD = readAudioFile (room.rirFiles[D]);
        // B: deleted. C: garbage under its WAV name.
        ASSERT_TRUE (room.rirFiles[B].deleteFile());
        ASSERT_TRUE (room.rirFiles[C].replaceWithText ("RIFF not really a wave file"));

        Auralizer a;
        a.crossfadeConvolutions = mode;
        a.requestedNumOutputs = 4;
        a.loadRoom (room, 0);
        juce::dsp::ProcessSpec ps { sampleRate, 256, 4 };
        a.prepare (ps);
        EXPECT_TRUE (a.nodesPrepared);
        EXPECT_EQ (a.getNumIrChannels(), 4); // from A (4) and D (8) only
        EXPECT_EQ (a.maxIrLength.load(), 3100);

        const Point3<double> p { 4.0, 2.0, 0.0 }; // triangle A B D; B is missing
        a.setPosition (p);
        resetAfterPass (a);
        const auto g = triangleGains (p, nodeA, nodeB, nodeD);
        const auto x = noise (1000, 9);
        expectMatches (render (a, x, 4, 4500, { 256 }),
                       mode == 1 ? directCrossfadeMix (x, { { g[0], responseA }, { g[2], responseD } }, 4, 4500)
                                 : directCompositeMix (x, { { g[0], responseA }, { g[2], responseD } }, 4, 4500),
                       4, "B silent");
        for (const auto& slot : a.auralizationNodes)
            EXPECT_FALSE (slot.changed) << "an unreadable file is not retried forever";
    }

    // Nothing readable at all: prepared, but no channel and no sound.
    TemporaryDirectory temp;
    auto spec = fourNodeRoom();
    ASSERT_EQ (writeRoom (spec, temp.dir), "");
    auto room = toRoom (spec, 0, temp.dir);
    for (auto& f : room.rirFiles)
        f.deleteFile();
    Auralizer a;
    a.loadRoom (room, 0);
    juce::dsp::ProcessSpec ps { sampleRate, 256, 4 };
    a.prepare (ps);
    EXPECT_EQ (a.getNumIrChannels(), 0);
    juce::AudioBuffer<float> block (4, 256);
    block.clear();
    block.setSample (0, 3, 1.0f);
    a.process (block, true);
    EXPECT_EQ (block.getMagnitude (0, 256), 0.0f);
}

// A convolver that keeps refusing: false after 100 tries, and the slot stays marked
// so that a later pass loads it.
TEST (Auralizer, RefusedStagingMarksTheSlotForReloading)
{
    Rig rig (fourNodeRoom(), 0, 4, 1);
    rig.a->setPosition ({ 4.0, 2.0, 0.0 });
    resetAfterPass (*rig.a);

    // Nothing is processed, so a staged response stays pending and the next is refused.
    const juce::ScopedLock sl (rig.a->lock); // the loading side's, as a pass holds it
    auto& slot = rig.a->auralizationNodes[0];
    slot.changed = true;
    EXPECT_TRUE (rig.a->updateNodesAudioFiles());
    EXPECT_FALSE (slot.changed);
    slot.changed = true;
    EXPECT_FALSE (rig.a->updateNodesAudioFiles());
    EXPECT_TRUE (slot.changed) << "the slot does not play its node's response yet";

    // Once the audio path has taken the pending response, the retry succeeds.
    render (*rig.a, {}, rig.channels, 512, { 256 });
    EXPECT_TRUE (rig.a->updateNodesAudioFiles());
    EXPECT_FALSE (slot.changed);
}

// Destroying an auralizer whose loader is in the middle of a long pass does not wait
// for the pass: the pass stops between tries.
TEST (Auralizer, DestructionStopsARunningPass)
{
    auto rig = std::make_unique<Rig> (fourNodeRoom(), 0, 4, 1);
    rig->a->setPosition ({ 4.0, 2.0, 0.0 });
    resetAfterPass (*rig->a);
    // Stage without processing, then ask for another: the pass would retry for a second.
    stageEverySlot (*rig->a);
    rig->a->paramsChanged = true;
    rig->a->notify();
    const auto waitStart = std::chrono::steady_clock::now();
    while (! rig->a->isLoading && std::chrono::steady_clock::now() - waitStart < std::chrono::seconds (5))
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    ASSERT_TRUE (rig->a->isLoading);
    std::this_thread::sleep_for (std::chrono::milliseconds (50));

    const auto start = std::chrono::steady_clock::now();
    rig->a.reset();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
    EXPECT_LT (ms, 900) << "a refusing pass lasts over a second unless it stops when asked";
}

// loadRoom waits for a running pass instead of replacing the room under it, and the
// pass ends early for it.
TEST (Auralizer, LoadRoomDuringAPass)
{
    Rig rig (fourNodeRoom(), 0, 4, 1);
    rig.a->setPosition ({ 4.0, 2.0, 0.0 });
    resetAfterPass (*rig.a);
    stageEverySlot (*rig.a);
    rig.a->paramsChanged = true;
    rig.a->notify();
    while (! rig.a->isLoading)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    auto other = fourNodeRoom (true, 2);
    TemporaryDirectory temp;
    ASSERT_EQ (writeRoom (other, temp.dir), "");
    auto otherRoom = toRoom (other, 0, temp.dir);
    const auto start = std::chrono::steady_clock::now();
    rig.a->loadRoom (otherRoom, 1);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
    EXPECT_LT (ms, 900);
    EXPECT_FALSE (rig.a->nodesPrepared);
    EXPECT_EQ (rig.a->fixedIndex, 1);

    rig.a->prepare (rig.processSpec);
    EXPECT_TRUE (rig.a->nodesPrepared);
    EXPECT_EQ (rig.a->room.rirFiles.size(), 8u);
}

// Interpolate mode convolves in slot 0 only, so slots 1 and 2 hold no response length;
// switching modes while playing builds them again, and each mode then plays its mix.
TEST (Auralizer, ModeSwitchBuildsOnlyTheConvolversTheModeUses)
{
    Rig rig (fourNodeRoom(), 0, 4, 0);
    rig.a->crossfadeTime = 0.01f;
    const Point3<double> p { 4.0, 2.0, 0.0 };
    rig.a->setPosition (p);
    resetAfterPass (*rig.a);
    EXPECT_GT (rig.a->auralizationNodes[0].convolver.getTotalLength(), 3000);
    EXPECT_EQ (rig.a->auralizationNodes[1].convolver.getTotalLength(), 0);
    EXPECT_EQ (rig.a->auralizationNodes[2].convolver.getTotalLength(), 0);

    const auto g = triangleGains (p, nodeA, nodeB, nodeD);
    const std::vector<std::pair<double, juce::AudioBuffer<float>>> terms {
        { g[0], rig.response (0, A) }, { g[1], rig.response (0, B) }, { g[2], rig.response (0, D) }
    };
    const auto x = noise (1200, 21);
    for (int mode : { 1, 0, 1 })
    {
        SCOPED_TRACE (mode == 1 ? "to crossfade" : "to interpolate");
        rig.a->crossfadeConvolutions = mode;
        rig.a->paramsChanged = true;
        ASSERT_TRUE (settle (*rig.a, rig.channels, [] { return true; }));
        for (int s = 1; s < 3; ++s)
            EXPECT_EQ (rig.a->auralizationNodes[(size_t) s].convolver.getTotalLength() > 0, mode == 1) << "slot " << s;
        for (const auto& slot : rig.a->auralizationNodes)
            EXPECT_EQ (slot.rir.getNumSamples() > 0, mode == 0) << "responses are kept for the composite only";
        flush (*rig.a, rig.channels);
        expectMatches (render (*rig.a, x, rig.channels, 4400, { 256, 77 }),
                       mode == 1 ? directCrossfadeMix (x, terms, 4, 4400) : directCompositeMix (x, terms, 4, 4400), 4,
                       "after the switch");
    }
}

// A room without nodes prepares (nothing to play) and leaves no selection of the
// previous room behind for the editor to draw against the new one.
TEST (Auralizer, RoomWithoutNodesClearsTheSelection)
{
    Rig rig (fourNodeRoom(), 0, 4, 1);
    rig.a->setPosition ({ 4.0, 2.0, 0.0 });
    resetAfterPass (*rig.a);
    ASSERT_EQ (rig.a->getSelection().neighbors.size(), 3u);

    Room empty;
    empty.width = 5.0;
    empty.height = 5.0;
    rig.a->loadRoom (empty, 0);
    rig.a->prepare (rig.processSpec);
    EXPECT_TRUE (rig.a->nodesPrepared);
    EXPECT_EQ (rig.a->getNumIrChannels(), 0);
    EXPECT_TRUE (rig.a->getSelection().neighbors.empty());
    EXPECT_TRUE (rig.a->getSelection().gains.empty());
    juce::AudioBuffer<float> block (rig.channels, 256);
    block.clear();
    block.setSample (0, 0, 1.0f);
    rig.a->process (block, true);
    EXPECT_EQ (block.getMagnitude (0, 256), 0.0f);
}

// A file that grew after the scan is read only up to the scanned length: no overrun, and
// the response plays truncated there.
TEST (Auralizer, FileLongerThanTheScanIsTruncated)
{
    for (int mode : { 1, 0 })
    {
        SCOPED_TRACE (mode == 1 ? "crossfade" : "interpolate");
        Rig rig (fourNodeRoom(), 0, 4, mode);
        ASSERT_EQ (rig.a->maxIrLength.load(), 3100);

        Scenario longer;
        longer.nodes = { { nodeA, {}, ResponseFormat { 6, 9000, sampleRate, AudioFileType::wavFloat32 } } };
        const auto grown = expectedResponse (longer, 0, 0);
        ASSERT_EQ (writeAudioFile (rig.room.rirFiles[A], grown, sampleRate, AudioFileType::wavFloat32), "");

        const Point3<double> p { 4.0, 2.0, 0.0 };
        rig.a->setPosition (p);
        rig.a->paramsChanged = true; // read every selected file again
        resetAfterPass (*rig.a);

        juce::AudioBuffer<float> truncated (6, 3100);
        for (int c = 0; c < 6; ++c)
            truncated.copyFrom (c, 0, grown, c, 0, 3100);
        const auto g = triangleGains (p, nodeA, nodeB, nodeD);
        const std::vector<std::pair<double, juce::AudioBuffer<float>>> terms {
            { g[0], truncated }, { g[1], rig.response (0, B) }, { g[2], rig.response (0, D) }
        };
        const auto x = noise (800, 31);
        expectMatches (render (*rig.a, x, rig.channels, 4500, { 256 }),
                       mode == 1 ? directCrossfadeMix (x, terms, 4, 4500) : directCompositeMix (x, terms, 4, 4500), 4,
                       "grown file");
    }
}

// A response whose header claims far more than the file holds (written to a pipe, or a
// gigabyte claim) sizes nothing from the claim: the auralizer plays what the file holds.
TEST (Auralizer, LyingHeadersDoNotSizeTheConvolvers)
{
    using namespace handwritten;
    struct Case
    {
        const char* name;
        const char* fileName;
        bool aiff;
    };
    for (const auto& c : { Case { "WAV with 0xFFFFFFFF sizes", "liar.wav", false }, Case { "AIFF claiming a billion frames", "liar.aiff", true } })
    {
        SCOPED_TRACE (c.name);
        TemporaryDirectory temp;
        auto spec = fourNodeRoom();
        ASSERT_EQ (writeRoom (spec, temp.dir), "");
        auto room = toRoom (spec, 0, temp.dir);

        const int held = 3500; // longer than every other response of the room
        const auto content = ramps (4, held);
        const auto bytes = c.aiff ? aiff16 (content, 1000000000u, 0x7ffffff0u, 0x7ffffff8u)
                                  : wav (content, Encoding::float32, 0xffffffffu, 0xffffffffu);
        room.rirFiles[A] = temp.dir.getChildFile (c.fileName);
        ASSERT_TRUE (room.rirFiles[A].replaceWithData (bytes.getData(), bytes.getSize()));
        juce::AudioBuffer<float> responseA (4, held);
        for (int ch = 0; ch < 4; ++ch)
            for (int i = 0; i < held; ++i)
                responseA.setSample (ch, i, c.aiff ? (float) toInt16 (content.getSample (ch, i)) / 32768.0f : content.getSample (ch, i));

        Auralizer a;
        a.requestedNumOutputs = 4;
        a.loadRoom (room, 0);
        juce::dsp::ProcessSpec ps { sampleRate, 256, 4 };
        a.prepare (ps);
        ASSERT_TRUE (a.nodesPrepared);
        EXPECT_EQ (a.maxIrLength.load(), held);
        for (const auto& slot : a.auralizationNodes)
            EXPECT_LT (slot.convolver.getBytesHeld(), (size_t) 64 << 20);

        const Point3<double> p { 4.0, 2.0, 0.0 };
        a.setPosition (p);
        resetAfterPass (a);
        const auto g = triangleGains (p, nodeA, nodeB, nodeD);
        const auto x = noise (800, 41);
        const std::vector<std::pair<double, juce::AudioBuffer<float>>> terms {
            { g[0], responseA }, { g[1], readAudioFile (room.rirFiles[B]) }, { g[2], readAudioFile (room.rirFiles[D]) }
        };
        expectMatches (render (a, x, 4, 4400, { 256 }), directCrossfadeMix (x, terms, 4, 4400), 4, "what the file holds");
    }
}

namespace
{
bool isSilent (Auralizer& a, int channels)
{
    juce::AudioBuffer<float> block (channels, 256);
    for (int b = 0; b < 8; ++b)
    {
        block.clear();
        block.setSample (0, 3, 1.0f);
        a.process (block, true);
        if (block.getMagnitude (0, 256) != 0.0f)
            return false;
    }
    return true;
}

bool waitFor (const std::function<bool()>& done, int timeoutMs = 10000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! done())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}
} // namespace

// Running out of memory while building the convolvers, in prepare on the caller's thread,
// in the auralizer's own pass and in reset: nothing escapes, no flag stays set, the
// auralizer reports itself unprepared and silent, and the next load plays.
TEST (Auralizer, AllocationFailureLeavesItUnpreparedAndReadyForTheNextLoad)
{
    TemporaryDirectory temp;
    const auto spec = fourNodeRoom();
    ASSERT_EQ (writeRoom (spec, temp.dir), "");
    auto room = toRoom (spec, 0, temp.dir);
    const int channels = 4;
    juce::dsp::ProcessSpec ps { sampleRate, 256, (juce::uint32) channels };

    Auralizer a;
    a.requestedNumOutputs = 4;
    a.setPosition ({ 4.0, 2.0, 0.0 });
    a.loadRoom (room, 0);

    auto expectFailedAndIdle = [&] (const char* where)
    {
        SCOPED_TRACE (where);
        EXPECT_TRUE (a.preparationFailed);
        EXPECT_FALSE (a.nodesPrepared);
        EXPECT_FALSE (a.preparingNodes);
        EXPECT_TRUE (waitFor ([&] { return ! a.isLoading; }));
        EXPECT_EQ (a.getNumIrChannels(), 0);
        EXPECT_TRUE (isSilent (a, channels));
        EXPECT_FALSE (a.isLoading) << "a failed preparation is not retried block after block";
    };
    auto expectPlays = [&] (const char* where)
    {
        SCOPED_TRACE (where);
        EXPECT_TRUE (settle (a, channels, [] { return true; }));
        EXPECT_FALSE (a.preparationFailed);
        EXPECT_EQ (a.getNumIrChannels(), 4);
        flush (a, channels);
        EXPECT_FALSE (isSilent (a, channels));
    };

    // prepare() on this thread.
    a.failingConvolverBuildsForTesting = 2;
    EXPECT_NO_THROW (a.prepare (ps));
    expectFailedAndIdle ("prepare");
    a.failingConvolverBuildsForTesting = 0;
    a.loadRoom (room, 0);
    a.prepare (ps);
    expectPlays ("prepare after the failure");

    // The auralizer's own thread, rebuilding for a new output count.
    a.failingConvolverBuildsForTesting = 1;
    a.requestedNumOutputs = 2;
    juce::AudioBuffer<float> block (channels, 256);
    ASSERT_TRUE (waitFor ([&] { block.clear(); a.process (block, true); return a.preparationFailed.load(); }));
    expectFailedAndIdle ("the thread's pass");
    // The thread lives on: a new load and an output-count change are its work again.
    a.loadRoom (room, 0);
    a.prepare (ps);
    a.requestedNumOutputs = 3;
    ASSERT_TRUE (settle (a, channels, [&] { return a.numOutputs == 3 && a.getNumIrChannels() == 4; }));
    expectPlays ("the thread after the failure");

    // reset() rebuilding for a new output count.
    a.failingConvolverBuildsForTesting = 1;
    a.requestedNumOutputs = 4;
    {
        const juce::ScopedLock sl (a.lock); // its synchronous path
        EXPECT_NO_THROW (a.reset());
    }
    expectFailedAndIdle ("reset");
    a.loadRoom (room, 0);
    a.prepare (ps);
    expectPlays ("reset after the failure");
}

// prepare() ends early, unprepared, when its thread is asked to exit (the processor's
// loader being stopped) or the caller's stop request says so; a later prepare works.
TEST (Auralizer, PrepareStopsWhenAsked)
{
    TemporaryDirectory temp;
    const auto spec = fourNodeRoom();
    ASSERT_EQ (writeRoom (spec, temp.dir), "");
    auto room = toRoom (spec, 0, temp.dir);
    juce::dsp::ProcessSpec ps { sampleRate, 256, 4 };

    struct Preparer : juce::Thread
    {
        Preparer (Auralizer& au, juce::dsp::ProcessSpec s) : juce::Thread ("RoomLoader"), a (au), spec (s) {}
        void run() override
        {
            while (! threadShouldExit()) // as a loader pass being stopped sees it
                wait (1);
            a.prepare (spec);
            done = true;
        }
        Auralizer& a;
        juce::dsp::ProcessSpec spec;
        std::atomic<bool> done { false };
    };

    {
        Auralizer a;
        a.requestedNumOutputs = 4;
        a.setPosition ({ 4.0, 2.0, 0.0 });
        a.loadRoom (room, 0);
        Preparer preparer (a, ps);
        preparer.startThread();
        preparer.signalThreadShouldExit();
        ASSERT_TRUE (waitFor ([&] { return preparer.done.load(); }));
        preparer.stopThread (1000);
        EXPECT_FALSE (a.nodesPrepared) << "stopped before preparing";
        EXPECT_FALSE (a.preparingNodes);
        EXPECT_TRUE (a.getSelection().neighbors.empty()) << "no selection pass after stopping";
    }

    // A stop request: once after the first file, once after the scan (between slots).
    for (int allowedChecks : { 1, 5 })
    {
        SCOPED_TRACE (allowedChecks);
        Auralizer a;
        a.requestedNumOutputs = 4;
        a.setPosition ({ 4.0, 2.0, 0.0 });
        a.loadRoom (room, 0);
        int checks = 0;
        a.prepare (ps, [&] { return ++checks > allowedChecks; });
        EXPECT_GT (checks, allowedChecks);
        EXPECT_FALSE (a.nodesPrepared);
        EXPECT_FALSE (a.preparingNodes);
        EXPECT_TRUE (a.getSelection().neighbors.empty());

        a.prepare (ps);
        EXPECT_TRUE (a.nodesPrepared);
        EXPECT_EQ (a.getSelection().neighbors.size(), 3u);
    }
}

// reset() during a long pass (its responses refused for a second) does not wait for the
// pass: it returns at once, the output count is adopted at once, no tail of the earlier
// input sounds afterwards, and the pass after it plays the new count.
TEST (Auralizer, ResetDoesNotWaitForAPass)
{
    Rig rig (fourNodeRoom(), 0, 4, 1);
    const Point3<double> p { 4.0, 2.0, 0.0 };
    rig.a->setPosition (p);
    resetAfterPass (*rig.a);

    // Input whose tail is still in the convolvers.
    render (*rig.a, noise (1000, 51), rig.channels, 1024, { 256 });

    // Stage without processing, then ask for another load: the pass retries for a second.
    stageEverySlot (*rig.a);
    rig.a->paramsChanged = true;
    rig.a->notify();
    ASSERT_TRUE (waitFor ([&] { return rig.a->isLoading.load(); }));
    std::this_thread::sleep_for (std::chrono::milliseconds (30));

    rig.a->requestedNumOutputs = 3;
    const auto start = std::chrono::steady_clock::now();
    rig.a->reset();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
    EXPECT_LT (ms, 300) << "reset waited for the pass";
    EXPECT_EQ (rig.a->numOutputs.load(), 3);

    const auto afterReset = render (*rig.a, {}, rig.channels, 4096, { 256 });
    EXPECT_EQ (afterReset.getMagnitude (0, afterReset.getNumSamples()), 0.0f) << "an old tail sounded after reset";

    ASSERT_TRUE (settle (*rig.a, rig.channels, [&]
    {
        const juce::ScopedLock sl (rig.a->lock);
        return rig.a->auralizationNodes[0].convolver.getNumOutputs() == 3;
    }));
    flush (*rig.a, rig.channels);
    const auto g = triangleGains (p, nodeA, nodeB, nodeD);
    const std::vector<std::pair<double, juce::AudioBuffer<float>>> terms {
        { g[0], rig.response (0, A) }, { g[1], rig.response (0, B) }, { g[2], rig.response (0, D) }
    };
    const auto y = noise (1000, 52);
    expectMatches (render (*rig.a, y, rig.channels, 4200, { 256 }), directCrossfadeMix (y, terms, 3, 4200), 3,
                   "3 outputs after the pass");
}

#if AULIX_ENGINE_TEST_HOOKS
// The audio path wakes the auralizer's thread for every block while a position change waits.
// With that thread held right after waking (where an event on a mutex holds its lock, as a
// preempted thread would), the audio path's next wake-ups return at once.
TEST (Auralizer, TheAudioPathNeverWaitsForTheThreadItWakes)
{
    Rig rig (fourNodeRoom(), 0, 4, 1);
    rig.a->setPosition ({ 4.0, 2.0, 0.0 });
    resetAfterPass (*rig.a);
    flush (*rig.a, rig.channels);
    auto& wakeUp = rig.a->getWakeUpForTesting();
    wakeUp.holdWokenSideForTesting (true);
    rig.a->setPosition ({ 3.0, 2.5, 0.0 });
    juce::AudioBuffer<float> block (rig.channels, 256);
    block.clear();
    rig.a->process (block, true);
    ASSERT_TRUE (waitFor ([&] { return wakeUp.isWokenSideHeldForTesting(); }));
    ASSERT_FALSE (rig.a->isLoading) << "the pass must not have begun: the update stays pending";

    std::atomic<bool> done { false };
    std::thread audio ([&]
    {
        for (int b = 0; b < 4; ++b)
        {
            block.clear();
            rig.a->process (block, true);
        }
        done = true;
    });
    bool returnedWhileHeld = false;
    for (int i = 0; i < 1000 && ! (returnedWhileHeld = done.load()); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    wakeUp.holdWokenSideForTesting (false);
    audio.join();
    EXPECT_TRUE (returnedWhileHeld) << "a block waited for the woken thread";
    EXPECT_TRUE (settle (*rig.a, rig.channels, [&] { return ! rig.a->needsUpdate && ! rig.a->isLoading; }));
}
#endif
