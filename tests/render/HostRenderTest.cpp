// The built bundle in a host: aulix_renderhost restores a state that points at a fixture
// room, renders a file offline and writes a WAV, which must equal a direct convolution of
// the input with the response of the node at the moving source's position.

#include <gtest/gtest.h>

#include "tools/roomfixture/RoomFixture.h"

#include <cmath>
#include <cstdlib>

namespace
{
using namespace roomfixture;

RoomSpec renderRoom()
{
    RoomSpec spec;
    spec.width = 10.0;
    spec.height = 8.0;
    Scenario s;
    s.name = "render";
    s.sourceLocked = false; // the receiver is fixed, the source moves
    s.fixed.resize (1);
    s.fixed[0].position = { 5.0, 7.0, 0.0 };
    s.nodes = gridNodes (3, 3, 1.0, { 3.0, 2.0, 0.0 });
    s.format = { 4, 3000, 48000.0, AudioFileType::wavFloat32 };
    spec.scenarios.push_back (s);
    return spec;
}

juce::String run (const juce::StringArray& args)
{
    juce::ChildProcess process;
    if (! process.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return "could not start " + args[0];
    const auto output = process.readAllProcessOutput();
    process.waitForProcessToFinish (120000);
    return process.getExitCode() == 0 ? juce::String() : "exit " + juce::String (process.getExitCode()) + ": " + output;
}
} // namespace

TEST (HostRender, OfflineRenderEqualsDirectConvolution)
{
    const auto spec = renderRoom();
    TemporaryDirectory dir;
    const auto roomDir = dir.dir.getChildFile ("room");
    ASSERT_EQ (writeRoom (spec, roomDir), juce::String());

    // 0.1 s of silence, then 0.4 s of noise, then the tail.
    const int length = 48000 / 2 + 3000;
    juce::AudioBuffer<float> input (1, length);
    input.clear();
    juce::Random random (7);
    for (int i = 4800; i < 24000; ++i)
        input.setSample (0, i, random.nextFloat() - 0.5f);
    const auto inputFile = dir.dir.getChildFile ("in.wav");
    ASSERT_EQ (writeAudioFile (inputFile, input, 48000.0, AudioFileType::wavFloat32), juce::String());

    // The bundle keeps its FFTW wisdom in the XDG cache folder: a temporary one, not the user's.
    ::setenv ("XDG_CACHE_HOME", dir.dir.getChildFile ("cache").getFullPathName().toRawUTF8(), 1);

    // KNN with one neighbour, the source on node 4 at (4 m, 3 m): that node's response alone.
    const auto outputFile = dir.dir.getChildFile ("out.wav");
    ASSERT_EQ (run ({ AULIX_RENDERHOST, AULIX_VST3_BUNDLE, inputFile.getFullPathName(), outputFile.getFullPathName(),
                      "--room", roomDir.getFullPathName(), "--param", "gridMode=1", "--param", "knnNumber=1", "--param", "moveablePosX=0.4", "--param", "moveablePosY=0.375",
                      "--outputs", "4", "--block", "480" }),
               juce::String());

    double rate = 0.0;
    const auto rendered = readAudioFile (outputFile, &rate);
    ASSERT_EQ (rendered.getNumChannels(), 4);
    ASSERT_EQ (rendered.getNumSamples(), length);
    EXPECT_EQ (rate, 48000.0);

    const auto response = expectedResponse (spec.scenarios[0], 0, 4);
    const float* x = input.getReadPointer (0);
    double worst = 0.0, peak = 0.0;
    for (int c = 0; c < 4; ++c)
    {
        const float* h = response.getReadPointer (c);
        for (int t = 0; t < length; ++t)
        {
            double acc = 0.0;
            for (int k = juce::jmax (0, t - response.getNumSamples() + 1); k <= t; ++k)
                acc += (double) x[k] * h[t - k];
            worst = std::max (worst, std::abs (acc - (double) rendered.getSample (c, t)));
            peak = std::max (peak, std::abs (acc));
        }
    }
    EXPECT_GT (peak, 0.1);
    EXPECT_LT (worst, 1e-4);
}
