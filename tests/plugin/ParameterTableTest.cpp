/*
 * Pins the processor's host-facing parameter list: order, IDs, names, labels, types, ranges,
 * defaults, host IDs and value snapping. expectedTable builds the reference list in host order and
 * each test compares a fresh processor against it, so any change to the parameter layout must be
 * mirrored there. The table holds 2 + 2 x 63 position parameters, nine controls, 64 input mutes
 * and two normalised selectors, 203 in all. Raw value pointers cached by the processor are checked
 * against the parameter tree lookups.
 */
#include <gtest/gtest.h>

#include "processor/AulixAudioProcessor.h"
#include "tests/support/HostParameterId.h"

#include <cstdint>
#include <set>
#include <vector>

namespace
{
// Picks which JUCE parameter class an entry must be and which range fields are compared.
enum class Kind { floating, choice, integer, boolean };

struct ExpectedParameter
{
    juce::String id;
    juce::String name;
    Kind kind;
    // Choice and boolean entries still fill these fields only to reach the later members
    // positionally.
    float start = 0, end = 1, interval = 0, skew = 1; // float: range; int: start..end
    // Compared after converting the default back from 0..1 into this range.
    float defaultValue = 0;                           // in the parameter's own range
    juce::String label;
    bool listened = true;                             // the processor is its listener
    juce::StringArray choices;
};

ExpectedParameter position (const juce::String& id, const juce::String& name)
{
    // Positions are continuous (interval 0) over 0..1 with default 0.1 and no label.
    return { id, name, Kind::floating, 0.0f, 1.0f, 0.0f, 1.0f, 0.1f };
}

// The host order, written out from the parameter table of the plug-in's contract.
std::vector<ExpectedParameter> expectedTable()
{
    std::vector<ExpectedParameter> t;
    t.push_back (position ("moveablePosX", "Pos X"));
    t.push_back (position ("moveablePosY", "Pos Y"));
    // Extra positions are suffixed 1..63, while the first pair carries no number.
    for (int i = 1; i <= 63; ++i)
    {
        t.push_back (position ("moveablePosX" + juce::String (i), "Pos X " + juce::String (i)));
        t.push_back (position ("moveablePosY" + juce::String (i), "Pos Y " + juce::String (i)));
    }
    t.push_back ({ "masterGain", "Gain", Kind::floating, -30.0f, 10.0f, 0.1f, 1.0f, 0.0f, "dB" });
    t.push_back ({ "crossfade", "Crossfade Time", Kind::floating, 1.0f, 1000.0f, 0.1f, 1.0f, 50.0f, "ms" });
    t.push_back ({ "interpMode", "Interpolation Mode", Kind::choice, 0, 1, 1, 1, 0.0f, {}, true,
                   { "Crossfade Convolutions", "Interpolate IRs" } });
    t.push_back ({ "gridMode", "Grid Mode", Kind::choice, 0, 1, 1, 1, 0.0f, {}, true, { "Delaunay", "KNN" } });
    t.push_back ({ "useSingleThread", "Convolution Thread Mode", Kind::choice, 0, 1, 1, 1, 0.0f, {}, false,
                   { "Single-thread Conv", "Multi-thread conv" } });
    t.push_back ({ "gainExponent", "Gain Exponent", Kind::floating, 0.0f, 5.0f, 0.1f, 1.0f, 1.0f });
    t.push_back ({ "knnRadius", "KNN Radius", Kind::floating, 0.1f, 20.0f, 0.1f, 1.0f, 5.0f });
    t.push_back ({ "knnNumber", "KNN Number", Kind::integer, 1.0f, 3.0f, 1.0f, 1.0f, 3.0f });
    t.push_back ({ "normRirs", "Normalise RIRs", Kind::boolean, 0, 1, 1, 1, 0.0f });
    // Mute IDs count from 0 but their names from 1: inputMute0 is shown as Input Mute 1.
    for (int i = 0; i < 64; ++i)
        t.push_back ({ "inputMute" + juce::String (i), "Input Mute " + juce::String (i + 1), Kind::boolean,
                       0, 1, 1, 1, 0.0f, {}, false });
    t.push_back ({ "scenarioSelect", "Scenario", Kind::floating, 0.0f, 1.0f, 0.0001f, 1.0f, 0.0f });
    t.push_back ({ "numOutputs", "Normalised Num. Outputs", Kind::floating, 0.0f, 1.0f, 0.0001f, 1.0f, 0.0f });
    return t;
}

TEST (ParameterTable, EveryParameterInHostOrder)
{
    AulixAudioProcessor processor;
    const auto expected = expectedTable();
    const auto& params = processor.getParameters();
    // 2 + 126 + 9 + 64 + 2 = 203 entries.
    ASSERT_EQ (expected.size(), 203u);
    ASSERT_EQ (params.size(), 203);

    for (int index = 0; index < 203; ++index)
    {
        const auto& e = expected[(size_t) index];
        SCOPED_TRACE (juce::String (index) + " " + e.id);
        // Every entry must be ranged so its normalisable range and default can be compared.
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (params[index]);
        ASSERT_NE (ranged, nullptr);
        EXPECT_EQ (ranged->getParameterIndex(), index);
        EXPECT_EQ (ranged->getParameterID(), e.id);
        EXPECT_EQ (ranged->getVersionHint(), 0);
        EXPECT_EQ (ranged->getName (1024), e.name);
        EXPECT_EQ (ranged->getLabel(), e.label);
        EXPECT_EQ (ranged->getCategory(), juce::AudioProcessorParameter::genericParameter);
        EXPECT_TRUE (ranged->isAutomatable());
        // The tree lookup by ID must return the very object at this host index.
        EXPECT_EQ (processor.parameters.getParameter (e.id), ranged);

        const auto& range = ranged->getNormalisableRange();
        switch (e.kind)
        {
            case Kind::floating:
                ASSERT_NE (dynamic_cast<juce::AudioParameterFloat*> (ranged), nullptr);
                EXPECT_EQ (range.start, e.start);
                EXPECT_EQ (range.end, e.end);
                EXPECT_EQ (range.interval, e.interval);
                EXPECT_EQ (range.skew, e.skew);
                // Every float entry uses skew 1 with one-sided skew.
                EXPECT_FALSE (range.symmetricSkew);
                break;
            case Kind::choice:
            {
                auto* choice = dynamic_cast<juce::AudioParameterChoice*> (ranged);
                ASSERT_NE (choice, nullptr);
                EXPECT_EQ (choice->choices, e.choices);
                break;
            }
            case Kind::integer:
            {
                auto* integer = dynamic_cast<juce::AudioParameterInt*> (ranged);
                ASSERT_NE (integer, nullptr);
                EXPECT_EQ (integer->getRange().getStart(), (int) e.start);
                EXPECT_EQ (integer->getRange().getEnd(), (int) e.end);
                break;
            }
            case Kind::boolean:
                ASSERT_NE (dynamic_cast<juce::AudioParameterBool*> (ranged), nullptr);
                break;
        }

        // The default is compared twice: via the parameter's own conversion and via the raw atomic
        // the processor reads.
        EXPECT_FLOAT_EQ (ranged->convertFrom0to1 (ranged->getDefaultValue()), e.defaultValue);
        EXPECT_FLOAT_EQ (processor.parameters.getRawParameterValue (e.id)->load(), e.defaultValue);
    }
}

TEST (ParameterTable, HostIdsAreDistinctAndMatchTheClientsHash)
{
    AulixAudioProcessor processor;
    // Starts from the bypass parameter's ID so a clash with it is caught as well.
    std::set<std::uint32_t> ids { bypassHostParameterId };
    for (const auto& e : expectedTable())
    {
        const auto id = hostParameterId (e.id);
        EXPECT_TRUE (ids.insert (id).second) << e.id;
        // The VST3 client derives the host ID from the JUCE string hash.
        EXPECT_EQ ((std::uint32_t) e.id.hashCode() & 0x7FFFFFFFu, id) << e.id;
    }
    // 203 table IDs plus bypass, all distinct.
    EXPECT_EQ (ids.size(), 204u);
}

TEST (ParameterTable, RawValuePointersMatchTheirIds)
{
    AulixAudioProcessor processor;
    auto raw = [&] (const juce::String& id) { return processor.parameters.getRawParameterValue (id); };
    // Positions and mutes are cached as 64-entry arrays; index 0 of the position arrays maps to
    // the unsuffixed IDs.
    ASSERT_EQ (processor.moveablePosXParameters.size(), 64u);
    ASSERT_EQ (processor.moveablePosYParameters.size(), 64u);
    ASSERT_EQ (processor.inputMuteParameters.size(), 64u);
    EXPECT_EQ (processor.moveablePosXParameters[0], raw ("moveablePosX"));
    EXPECT_EQ (processor.moveablePosYParameters[0], raw ("moveablePosY"));
    for (int k = 1; k < 64; ++k)
    {
        EXPECT_EQ (processor.moveablePosXParameters[(size_t) k], raw ("moveablePosX" + juce::String (k))) << k;
        EXPECT_EQ (processor.moveablePosYParameters[(size_t) k], raw ("moveablePosY" + juce::String (k))) << k;
    }
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ (processor.inputMuteParameters[(size_t) i], raw ("inputMute" + juce::String (i))) << i;

    const std::vector<std::pair<std::atomic<float>*, const char*>> singles {
        { processor.masterGainParameter, "masterGain" },       { processor.crossfadeParameter, "crossfade" },
        { processor.interpModeParameter, "interpMode" },       { processor.gridModeParameter, "gridMode" },
        { processor.useSingleThreadParameter, "useSingleThread" }, { processor.gainExponentParameter, "gainExponent" },
        { processor.knnRadiusParameter, "knnRadius" },         { processor.knnNumberParameter, "knnNumber" },
        { processor.normRirsParameter, "normRirs" },           { processor.scenarioSelectParameter, "scenarioSelect" },
        { processor.numOutputsParameter, "numOutputs" },
    };
    // Each cached pointer must be set and equal the tree's atomic for its ID.
    for (auto [pointer, id] : singles)
    {
        EXPECT_NE (pointer, nullptr) << id;
        EXPECT_EQ (pointer, raw (id)) << id;
    }
}

// Host values between steps snap to start + k * interval; positions are continuous.
TEST (ParameterTable, HostValuesSnapToTheirSteps)
{
    struct Case
    {
        const char* id;
        float normalised;
        float expected;
    };
    // Each value is start + normalised x span, then snapped; e.g. masterGain: -30 + 0.4013 x 40 =
    // -13.948, snapped to the 0.1 grid gives -13.9; knnNumber: 1 + 0.4 x 2 = 1.8, rounded to 2.
    const std::vector<Case> cases {
        { "masterGain", 0.4013f, -13.9f },                   // -13.948 dB
        { "masterGain", 0.0f, -30.0f },
        { "masterGain", 1.0f, 10.0f },
        { "crossfade", 0.0503f, 51.2f },                     // 51.2497 ms
        { "knnRadius", 0.52f, 10.4f },                       // 10.448 m
        { "gainExponent", 0.333f, 1.7f },                    // 1.665
        { "scenarioSelect", 0.123456f, 0.1235f },
        { "knnNumber", 0.4f, 2.0f },
        { "moveablePosX", 0.123456f, 0.123456f },
        { "moveablePosY63", 0.987654f, 0.987654f },
    };
    AulixAudioProcessor processor;
    for (const auto& c : cases)
    {
        // Setting through the host path applies the range's snapping before the raw value is
        // stored.
        processor.parameters.getParameter (c.id)->setValueNotifyingHost (c.normalised);
        EXPECT_NEAR (processor.parameters.getRawParameterValue (c.id)->load(), c.expected, 1.0e-4f) << c.id;
    }
}
} // namespace
