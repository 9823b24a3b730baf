/*
 * Checks the pure text and number helpers of EditorTexts with fixed cases: the status message
 * built from a rate mismatch and a pre-processing flag, the normalisation gain in dB, the scenario
 * value and index mapping, the output count, the update time line and the room-not-loaded message.
 */
#include <gtest/gtest.h>

#include "editor/EditorTexts.h"

namespace
{
TEST (EditorTexts, StatusMessage)
{
    EXPECT_EQ (EditorTexts::statusMessage (false, 48000.0, 48000.0, false), "");
    EXPECT_EQ (EditorTexts::statusMessage (true, 48000.0, 44100.0, false),
               "DAW and RIR sample rates do not match!\n DAW sample rate = 48000 Hz, RIR sample rate = 44100 Hz");
    EXPECT_EQ (EditorTexts::statusMessage (false, 48000.0, 48000.0, true),
               "\n\nAuralizer is pre-processing RIRs. Please wait.");
    // With both flags set, the mismatch text comes first and the pre-processing text follows it.
    EXPECT_EQ (EditorTexts::statusMessage (true, 96000.0, 22050.0, true),
               "DAW and RIR sample rates do not match!\n DAW sample rate = 96000 Hz, RIR sample rate = 22050 Hz"
               "\n\nAuralizer is pre-processing RIRs. Please wait.");
}

TEST (EditorTexts, NormalisationGain)
{
    struct Case
    {
        bool on;
        float gain;
        const char* text;
    };
    // Off shows "-- dB"; zero, negative and tiny gains all read "-100.0 dB". Otherwise the text is
    // 20·log10(gain) to one decimal: 0.5 gives -6.02, shown as "-6.0 dB".
    const Case cases[] = {
        { false, 0.5f, "-- dB" }, { true, 0.5f, "-6.0 dB" },     { true, 0.0f, "-100.0 dB" },
        { true, -1.0f, "-100.0 dB" }, { true, 1e-9f, "-100.0 dB" }, { true, 1.0f, "0.0 dB" },
        { true, 3.16227766f, "10.0 dB" }, { true, 0.1f, "-20.0 dB" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (EditorTexts::normalisationGain (c.on, c.gain), c.text) << c.gain;
}

TEST (EditorTexts, ScenarioValueAndIndex)
{
    // Indices spread evenly over 0..1: index 2 of 5 gives 2 / 4 = 0.5.
    EXPECT_FLOAT_EQ (EditorTexts::scenarioValue (2, 5), 0.5f); // third of five
    EXPECT_FLOAT_EQ (EditorTexts::scenarioValue (0, 1), 0.0f);
    EXPECT_FLOAT_EQ (EditorTexts::scenarioValue (4, 5), 1.0f);
    // scenarioIndex must invert scenarioValue for every index of every count from 1 to 7.
    for (int count = 1; count <= 7; ++count)
        for (int i = 0; i < count; ++i)
            EXPECT_EQ (EditorTexts::scenarioIndex (EditorTexts::scenarioValue (i, count), count), i);
}

TEST (EditorTexts, OutputCount)
{
    // The first two cases match value × (count − 1): 0.2 × 15 = 3 and 1.0 × 15 = 15. A count of 0
    // can give -1.
    EXPECT_EQ (EditorTexts::outputCount (0.2f, 16), 3);
    EXPECT_EQ (EditorTexts::outputCount (1.0f, 16), 15);
    EXPECT_EQ (EditorTexts::outputCount (0.4f, 0), 0);
    EXPECT_EQ (EditorTexts::outputCount (0.5f, 0), -1);
}

TEST (EditorTexts, UpdateTime) { EXPECT_EQ (EditorTexts::rirUpdateTime (42), "RIR update time: 42 ms"); }
} // namespace

TEST (EditorTexts, RoomNotLoaded)
{
    const juce::File folder ("/rooms/hall");
    // With an empty reason, no colon is added.
    EXPECT_EQ (EditorTexts::roomNotLoaded (folder, {}), "/rooms/hall (could not be loaded)");
    EXPECT_EQ (EditorTexts::roomNotLoaded (folder, "No config.xml file in this directory! Room was not loaded."),
               "/rooms/hall (could not be loaded: No config.xml file in this directory! Room was not loaded.)");
    // Only the first line of a longer reason.
    EXPECT_EQ (EditorTexts::roomNotLoaded (folder, "The stored room directory /rooms/hall does not exist.\nThe room was not loaded."),
               "/rooms/hall (could not be loaded: The stored room directory /rooms/hall does not exist.)");
}
