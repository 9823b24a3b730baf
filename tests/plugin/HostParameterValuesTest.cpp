// The audio path follows the value the host set on a parameter even when the tree's raw
// value was left behind (JUCE's VST3 client, fed by the host from two threads, can leave it
// so: each thread's listener stores what it read after the other thread's write).

#include "ProcessorHarness.h"

#include <functional>

using namespace harness;

namespace
{
// The stale state, made on purpose: the raw value says `raw`, the parameter itself `value`.
void leaveRawValueBehind (AulixAudioProcessor& p, const juce::String& id, float raw, float value)
{
    auto* parameter = p.parameters.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (raw));
    parameter->setValue (parameter->convertTo0to1 (value)); // what the host holds; no listener hears it
}
} // namespace

TEST (HostParameterValues, TheAudioPathFollowsTheParameterNotAStaleRawValue)
{
    roomfixture::TemporaryDirectory dir;
    ASSERT_EQ (roomfixture::writeRoom (gridRoom (2, false, 1, 256), dir.dir), juce::String());

    struct Case
    {
        const char* id;
        float stale, hostValue;
        std::function<void (AulixAudioProcessor&, const juce::AudioBuffer<float>&)> check;
    };
    const Case cases[] = {
        { "inputMute0", 1.0f, 0.0f, [] (AulixAudioProcessor&, const juce::AudioBuffer<float>& out)
          { EXPECT_GT (out.getMagnitude (0, out.getNumSamples()), 0.0f) << "still muted"; } },
        { "masterGain", -100.0f, 0.0f, [] (AulixAudioProcessor&, const juce::AudioBuffer<float>& out)
          { EXPECT_GT (out.getMagnitude (0, out.getNumSamples()), 1e-3f) << "still at the stale gain"; } },
        { "moveablePosX", 0.9f, 0.35f, [] (AulixAudioProcessor& p, const juce::AudioBuffer<float>&)
          {
              const AuralizerPool::WaitingReader pool (p.auralizers);
              EXPECT_DOUBLE_EQ (pool[0]->getPosition().x, p.getMoveablePosition (0).x);
              EXPECT_NEAR (pool[0]->getPosition().x, 10.0 * 0.35, 1e-5) << "position of the stale value";
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        AulixAudioProcessor p;
        ASSERT_TRUE (playMono (p, dir.dir)) << p.getStatusMessage();

        leaveRawValueBehind (p, c.id, c.stale, c.hostValue);
        const auto out = render (p, noise (1, 8192, 5), 256);
        EXPECT_FLOAT_EQ (p.parameters.getRawParameterValue (c.id)->load(), c.hostValue);
        c.check (p, out);
    }
}

// The audio path repairs a stale raw value without the tree hearing of it; the tree may still
// hold the stale value from its last flush. A save stores what the host set.
TEST (HostParameterValues, TheSaveStoresTheHostsValueNotAStaleOne)
{
    struct Case
    {
        const char* id;
        float stale, hostValue;
    };
    const Case cases[] = { { "knnRadius", 12.0f, 3.0f }, { "interpMode", 1.0f, 0.0f }, { "inputMute3", 1.0f, 0.0f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        AulixAudioProcessor p;
        prepare (p, 48000.0, 256);
        auto* parameter = p.parameters.getParameter (c.id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (c.stale));
        juce::MemoryBlock flushed;
        p.getStateInformation (flushed); // the tree now holds the stale value

        leaveRawValueBehind (p, c.id, c.stale, c.hostValue);
        silentBlock (p, 256); // repairs the raw value
        ASSERT_FLOAT_EQ (p.parameters.getRawParameterValue (c.id)->load(), c.hostValue);

        juce::MemoryBlock saved;
        p.getStateInformation (saved);
        const auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
        ASSERT_NE (xml, nullptr);
        const auto* child = xml->getChildByAttribute ("id", c.id);
        ASSERT_NE (child, nullptr);
        EXPECT_FLOAT_EQ ((float) child->getDoubleAttribute ("value"), c.hostValue);

        // Restored into another instance, the host's value comes back.
        AulixAudioProcessor other;
        other.setStateInformation (saved.getData(), (int) saved.getSize());
        EXPECT_FLOAT_EQ (other.parameters.getRawParameterValue (c.id)->load(), c.hostValue);
    }
}
