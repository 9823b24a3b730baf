#include <gtest/gtest.h>

#include "processor/ArdourRevision.h"
#include "processor/AulixAudioProcessor.h"

#include <vector>

// Hosts that keep passing every bus with the channel count of the load, whatever layout they
// negotiated afterwards (Ardour before 7.4): how they are recognised, and that no request of
// theirs can change a bus's channel count, neither as a whole nor through JUCE's bus-by-bus
// fallback.
namespace
{
using Set = juce::AudioChannelSet;

TEST (LoadTimeChannelCounts, ArdourRevisions)
{
    struct Case
    {
        const char* revision;
        bool parsed;
        int major, minor;
        bool passesLoadTimeCounts;
    };
    const std::vector<Case> cases {
        { "7.3.0~ds0-1", true, 7, 3, true },        // Debian 12
        { "8.12.0~ds-1", true, 8, 12, false },      // Debian 13
        { "7.3", true, 7, 3, true },                // Ardour's own builds
        { "7.4", true, 7, 4, false },               // the first that passes the negotiated counts
        { "7.3-42-g0123abc", true, 7, 3, true },
        { "7.10", true, 7, 10, false },             // minor numbers compare as numbers
        { "6.9.0", true, 6, 9, true },
        { "10.0-rc1", true, 10, 0, false },
        { "", false, 0, 0, false },
        { "7", false, 0, 0, false },
        { "7.", false, 0, 0, false },
        { ".3", false, 0, 0, false },
        { "v7.3", false, 0, 0, false },
        { "99999999999.1", false, 0, 0, false },    // no overflow into a small number
    };
    for (const auto& c : cases)
    {
        const auto revision = ArdourRevision::parse (c.revision);
        ASSERT_EQ (revision.has_value(), c.parsed) << c.revision;
        if (! revision)
            continue;
        EXPECT_EQ (revision->major, c.major) << c.revision;
        EXPECT_EQ (revision->minor, c.minor) << c.revision;
        EXPECT_EQ (revision->passesLoadTimeChannelCounts(), c.passesLoadTimeCounts) << c.revision;
    }
}

TEST (LoadTimeChannelCounts, OtherHostsNegotiateFreely)
{
    // No libardour in this process: the buses follow the usual rule.
    EXPECT_FALSE (ArdourRevision::ofHostProcess().has_value());
    AulixAudioProcessor processor;
    EXPECT_FALSE (processor.busesKeepDeclaredChannelCounts);
}

struct LayoutCase
{
    const char* what;
    std::vector<Set> inputs;
    std::vector<Set> outputs;
    bool accepted;
};

juce::AudioProcessor::BusesLayout makeLayout (const std::vector<Set>& inputs, const std::vector<Set>& outputs)
{
    juce::AudioProcessor::BusesLayout layout;
    for (auto& s : inputs)
        layout.inputBuses.add (s);
    for (auto& s : outputs)
        layout.outputBuses.add (s);
    return layout;
}

// What Ardour 7.3 asks for, as JUCE's VST3 client reads its speaker masks (bit i for each
// connected pin, a lone first pin as mono): L R C LFE for a quad track's four pins.
const auto quadTrackMask = Set::channelSetWithChannels ({ Set::left, Set::right, Set::centre, Set::LFE });

TEST (LoadTimeChannelCounts, EveryBusKeepsItsChannelCount)
{
    const auto a3 = Set::ambisonic (3), off = Set::disabled();
    const std::vector<LayoutCase> cases {
        { "declared layout", { a3, a3, a3, a3 }, { a3, a3, a3, a3 }, true },
        { "auxiliary buses switched off", { a3, off, off, off }, { a3, off, off, off }, true },
        { "auxiliary buses of another 16-channel kind", { a3, Set::discreteChannels (16) }, { a3, Set::discreteChannels (16) }, true },
        { "16 discrete main output", { a3 }, { Set::discreteChannels (16) }, true },
        { "mono track: mono in, mono out", { Set::mono(), off, off, off }, { Set::mono(), off, off, off }, false },
        { "mono track, input refused: 16 in, mono out", { a3, off, off, off }, { Set::mono(), off, off, off }, false },
        { "stereo track: stereo in, stereo out", { Set::stereo(), off, off, off }, { Set::stereo(), off, off, off }, false },
        { "stereo output alone", { a3 }, { Set::stereo() }, false },
        { "quad track's mask", { quadTrackMask }, { quadTrackMask }, false },
        { "quadraphonic input", { Set::quadraphonic() }, { a3 }, false },
        { "first-order output", { a3 }, { Set::ambisonic (1) }, false },
        { "64 discrete input", { Set::discreteChannels (64) }, { a3 }, false },
        { "a 4-channel auxiliary input", { a3, quadTrackMask }, { a3 }, false },
        { "a mono auxiliary output", { a3 }, { a3, Set::mono() }, false },
        { "main input switched off", { off }, { a3 }, false },
        { "main output switched off", { a3 }, { off }, false },
    };

    AulixAudioProcessor processor;
    processor.busesKeepDeclaredChannelCounts = true;
    for (const auto& c : cases)
        EXPECT_EQ (processor.isBusesLayoutSupported (makeLayout (c.inputs, c.outputs)), c.accepted) << c.what;

    // The same host-side requests pass where the host follows the negotiation.
    processor.busesKeepDeclaredChannelCounts = false;
    EXPECT_TRUE (processor.isBusesLayoutSupported (makeLayout ({ Set::mono() }, { Set::mono() })));
    EXPECT_TRUE (processor.isBusesLayoutSupported (makeLayout ({ Set::stereo() }, { Set::stereo() })));
}

TEST (LoadTimeChannelCounts, RefusedRequestsChangeNoBus)
{
    const auto off = Set::disabled();
    const std::vector<std::pair<const char*, juce::AudioProcessor::BusesLayout>> requests {
        { "mono track", makeLayout ({ Set::mono(), off, off, off }, { Set::mono(), off, off, off }) },
        { "stereo track", makeLayout ({ Set::stereo(), off, off, off }, { Set::stereo(), off, off, off }) },
        { "mono on every bus", makeLayout ({ Set::mono(), Set::mono(), Set::mono(), Set::mono() },
                                           { Set::mono(), Set::mono(), Set::mono(), Set::mono() }) },
        { "quad track", makeLayout ({ quadTrackMask, off, off, off }, { quadTrackMask, off, off, off }) },
    };

    for (const auto& [what, request] : requests)
    {
        AulixAudioProcessor processor;
        processor.busesKeepDeclaredChannelCounts = true;
        const auto before = processor.getBusesLayout();

        // The request as a whole, then bus by bus from the last, as JUCE's VST3 client falls
        // back when the whole is refused; every bus must keep its channel count.
        EXPECT_FALSE (processor.setBusesLayoutWithoutEnabling (request)) << what;
        auto fallback = processor.getBusesLayout();
        for (int bus = 3; bus >= 0; --bus)
            for (const auto isInput : { true, false })
                processor.getBus (isInput, bus)->isLayoutSupported (request.getChannelSet (isInput, bus), &fallback);
        processor.setBusesLayoutWithoutEnabling (fallback);

        for (const auto isInput : { true, false })
            for (int bus = 0; bus < 4; ++bus)
            {
                const auto now = processor.getChannelLayoutOfBus (isInput, bus);
                EXPECT_TRUE (now.isDisabled() || now.size() == 16) << what << (isInput ? " input " : " output ") << bus;
            }
        EXPECT_EQ (processor.getBusesLayout().getMainInputChannelSet(), before.getMainInputChannelSet()) << what;
        EXPECT_EQ (processor.getBusesLayout().getMainOutputChannelSet(), before.getMainOutputChannelSet()) << what;
    }
}
} // namespace
