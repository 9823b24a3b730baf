// A save made while values decided on another thread are still on their way to the state
// tree (the message thread writes them) stores those values.

#include "ProcessorHarness.h"

#include <functional>

using namespace harness;

TEST (SavedStatePending, ValuesNotYetWrittenAreSaved)
{
    roomfixture::TemporaryDirectory first, second;
    ASSERT_EQ (roomfixture::writeRoom (gridRoom (4, false, 1, 128), first.dir), juce::String());
    ASSERT_EQ (roomfixture::writeRoom (gridRoom (4, false, 1, 128), second.dir), juce::String());

    struct Case
    {
        const char* what;
        std::function<void (AulixAudioProcessor&)> elsewhere; // run on a thread of its own
        juce::Identifier property;
        juce::var expected;
        float numOutputsParameter; // below 0: not checked
    };
    const Case cases[] = {
        { "room loaded on a host thread", [&] (AulixAudioProcessor& p) { p.loadRoom (second.dir); },
          "RoomDirectoryPath", second.dir.getFullPathName(), -1.0f },
        { "output count set on another thread", [] (AulixAudioProcessor& p) { p.setNumberOfOutputChannels (2); },
          "numOutputs", 2, 1.0f / 3.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        AulixAudioProcessor p;
        ASSERT_TRUE (playMono (p, first.dir)) << p.getStatusMessage();

        std::thread other ([&] { c.elsewhere (p); });
        other.join();

        // No message dispatched in between.
        juce::MemoryBlock saved;
        p.getStateInformation (saved);
        const auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getStringAttribute (c.property.toString()), c.expected.toString());
        if (c.numOutputsParameter >= 0.0f)
        {
            auto* child = xml->getChildByAttribute ("id", "numOutputs");
            ASSERT_NE (child, nullptr);
            EXPECT_NEAR (child->getDoubleAttribute ("value"), c.numOutputsParameter, 1e-4);
        }

        // Restored elsewhere, the save brings back the same.
        AulixAudioProcessor restored;
        restored.setStateInformation (saved.getData(), (int) saved.getSize());
        EXPECT_EQ (restored.parameters.copyState().getProperty (c.property).toString(), c.expected.toString());
        pumpMessages();
    }
}
