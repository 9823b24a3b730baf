// Loads the built Aulix.vst3 through JUCE's VST3 hosting and checks what a host sees:
// identity, parameters, buses and layouts, audio processing and state between two instances.
// Usage: aulix_testhost <path to Aulix.vst3>. Exit code 0 when every check passes.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cmath>
#include <cstdint>
#include <iostream>

#include "FactoryCheck.h"
#include "tests/support/HostParameterId.h"

namespace
{
// Counts failed checks across the whole run; `main` stops right after the bundle check if it is
// already above zero, and turns it into the exit code at the end.
int failures = 0;

void check (bool ok, const juce::String& what)
{
    std::cout << (ok ? "ok    " : "FAIL  ") << what << std::endl;
    // Only failures are counted, so a run with no checks at all would still end with exit code 0.
    if (! ok)
        ++failures;
}

template <typename A, typename B>
void checkEqual (const A& actual, const B& expected, const juce::String& what)
{
    // Both values must convert to `juce::String`. The expected value is printed only on a
    // mismatch, e.g. "parameter count (203 and the client's Bypass): 203, expected 204".
    check (actual == expected, what + ": " + juce::String (actual) + (actual == expected ? "" : ", expected " + juce::String (expected)));
}

// JUCE installs no X error handler outside a standalone app; the first harmless X error
// would end the process otherwise.
int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

// Builds the order a host should see. Indices 0–127 are the 64 position pairs, with the first pair
// unnumbered and the rest numbered 1–63. Indices 128–136 are the nine settings, 137–200 are the
// mutes numbered 1–64, and 201–203 are Scenario, outputs and Bypass.
juce::StringArray expectedParameterNames()
{
    juce::StringArray names { "Pos X", "Pos Y" };
    for (int i = 1; i <= 63; ++i)
        names.add ("Pos X " + juce::String (i)), names.add ("Pos Y " + juce::String (i));
    names.addArray ({ "Gain", "Crossfade Time", "Interpolation Mode", "Grid Mode", "Convolution Thread Mode",
                      "Gain Exponent", "KNN Radius", "KNN Number", "Normalise RIRs" });
    for (int i = 1; i <= 64; ++i)
        names.add ("Input Mute " + juce::String (i));
    names.addArray ({ "Scenario", "Normalised Num. Outputs", "Bypass" });
    return names;
}

// Holds 203 IDs in the same order as the names, with no entry for Bypass. Mute IDs count from 0
// while mute names count from 1, so index 137 is "inputMute0" and "Input Mute 1".
juce::StringArray expectedParameterIds()
{
    juce::StringArray ids { "moveablePosX", "moveablePosY" };
    for (int i = 1; i <= 63; ++i)
        ids.add ("moveablePosX" + juce::String (i)), ids.add ("moveablePosY" + juce::String (i));
    ids.addArray ({ "masterGain", "crossfade", "interpMode", "gridMode", "useSingleThread", "gainExponent",
                    "knnRadius", "knnNumber", "normRirs" });
    for (int i = 0; i < 64; ++i)
        ids.add ("inputMute" + juce::String (i));
    ids.addArray ({ "scenarioSelect", "numOutputs" });
    return ids;
}

std::unique_ptr<juce::AudioPluginInstance> createInstance (juce::AudioPluginFormatManager& formats,
                                                           const juce::PluginDescription& description)
{
    juce::String error;
    // Uses the same 48 kHz and 512-sample block that `checkProcessing` prepares with.
    auto instance = formats.createPluginInstance (description, 48000.0, 512, error);
    // A null instance is recorded as a failure here, so callers only need to return early.
    check (instance != nullptr, "instance created" + (error.isEmpty() ? juce::String() : ": " + error));
    return instance;
}

void checkParameters (juce::AudioPluginInstance& instance)
{
    const auto names = expectedParameterNames();
    const auto ids = expectedParameterIds();
    const auto& params = instance.getParameters();
    checkEqual (params.size(), 204, "parameter count (203 and the client's Bypass)");

    int wrongNames = 0, wrongIds = 0;
    // Stops at the shorter of the two lists, so a short parameter list cannot index past the
    // expected names.
    for (int i = 0; i < juce::jmin (params.size(), names.size()); ++i)
    {
        const auto name = params[i]->getName (1024);
        // The `&&` counts every mismatch but prints only the first five.
        if (name != names[i] && ++wrongNames <= 5)
            std::cout << "      parameter " << i << " is named \"" << name << "\", expected \"" << names[i] << "\"\n";

        // A parameter that is not a hosted VST3 parameter has no host ID and counts as wrong.
        auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (params[i]);
        // Index 203 is past the ID list, so the bypass's own host ID is expected there. Each ID is
        // compared as the decimal text of its 64-bit value.
        const auto expectedId = juce::String ((juce::int64) (i < ids.size() ? hostParameterId (ids[i])
                                                                             : bypassHostParameterId));
        if ((hosted == nullptr || hosted->getParameterID() != expectedId) && ++wrongIds <= 5)
            std::cout << "      parameter " << i << " has host ID " << (hosted ? hosted->getParameterID() : "none")
                      << ", expected " << expectedId << "\n";
    }
    checkEqual (wrongNames, 0, "parameters with a wrong name");
    checkEqual (wrongIds, 0, "parameters with a wrong host ID");
    check (instance.getBypassParameter() == params.getLast(), "the last parameter is the host bypass");

    // Index 128 is "Gain" and index 129 is "Crossfade Time", per `expectedParameterNames`.
    auto* gain = params[128];
    checkEqual (gain->getText (gain->getDefaultValue(), 64), juce::String ("0.0"), "masterGain default as text");
    checkEqual (gain->getLabel(), juce::String ("dB"), "masterGain unit");
    checkEqual (params[129]->getLabel(), juce::String ("ms"), "crossfade unit");
}

void checkBuses (juce::AudioPluginInstance& instance)
{
    for (bool isInput : { true, false })
    {
        const juce::String dir = isInput ? "input" : "output";
        checkEqual (instance.getBusCount (isInput), 4, dir + " bus count");
        for (int i = 0; i < instance.getBusCount (isInput); ++i)
        {
            auto* bus = instance.getBus (isInput, i);
            checkEqual (bus->getName(), juce::String (isInput ? "Input" : "Output"), dir + " bus " + juce::String (i) + " name");
            // Third-order ambisonics has (3+1)² = 16 channels, so four such buses give the 64
            // channels that `main` expects by default.
            check (bus->getCurrentLayout() == juce::AudioChannelSet::ambisonic (3),
                   dir + " bus " + juce::String (i) + " default layout third-order ambisonics: "
                       + bus->getCurrentLayout().getDescription());
        }
    }
    checkEqual (instance.getLatencySamples(), 0, "latency");
    checkEqual (instance.getTailLengthSeconds(), 0.0, "tail");

    // Starts from the current layout, so only the main buses change and the other three keep their
    // layouts.
    auto layout = instance.getBusesLayout();
    layout.inputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    layout.outputBuses.getReference (0) = juce::AudioChannelSet::ambisonic (1);
    check (instance.setBusesLayout (layout), "stereo in, first-order ambisonic out is accepted");
    checkEqual (instance.getChannelCountOfBus (true, 0), 2, "main input channels after the change");

    layout.outputBuses.getReference (0) = juce::AudioChannelSet::create5point1();
    check (! instance.setBusesLayout (layout), "5.1 out is refused");
    // A refused layout must leave the previous one in place: first-order ambisonics has (1+1)² = 4
    // channels.
    checkEqual (instance.getChannelCountOfBus (false, 0), 4, "main output channels after the refusal");

    layout.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    check (instance.setBusesLayout (layout), "stereo in, stereo out (a stereo track) is accepted");
    checkEqual (instance.getChannelCountOfBus (false, 0), 2, "main output channels of a stereo track");
}

void checkProcessing (juce::AudioPluginInstance& instance)
{
    instance.enableAllBuses();
    instance.prepareToPlay (48000.0, 512);
    // Sized to the larger of the input and output totals because `processBlock` works in place on
    // one buffer.
    const int channels = juce::jmax (instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer (channels, 512);
    juce::MidiBuffer midi;
    bool silent = true, finite = true;
    for (int block = 0; block < 20; ++block)
    {
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < 512; ++i)
                buffer.setSample (c, i, 0.5f * std::sin (0.01f * (float) (block * 512 + i) * (float) (c + 1)));
        instance.processBlock (buffer, midi);
        // Only output channels are inspected. The input signal left in any extra channels is not
        // output.
        for (int c = 0; c < instance.getTotalNumOutputChannels(); ++c)
            for (int i = 0; i < 512; ++i)
            {
                const auto s = buffer.getSample (c, i);
                finite = finite && std::isfinite (s);
                // Silence means exactly zero, not merely small.
                silent = silent && s == 0.0f;
            }
    }
    instance.releaseResources();
    check (finite, "processed 20 blocks of 64 channels, output finite");
    check (silent, "output silent with no room loaded");
}

void checkStateRoundTrip (juce::AudioPluginFormatManager& formats, const juce::PluginDescription& description,
                          juce::AudioPluginInstance& first)
{
    // Pairs of parameter index and normalised value. 15 is "Pos Y 7", 135 is "KNN Number", 142 is
    // "Input Mute 6", and 201 and 202 are Scenario and outputs. Setting 130 to 1.0 is what the
    // interpolation-mode text check at the end relies on.
    const std::pair<int, float> changes[] = { { 0, 0.37f }, { 15, 0.81f }, { 128, 0.25f }, { 129, 0.6f }, { 130, 1.0f },
                                              { 135, 0.5f }, { 136, 1.0f }, { 142, 1.0f }, { 201, 0.5f }, { 202, 0.2f } };
    for (auto [index, value] : changes)
        first.getParameters()[index]->setValueNotifyingHost (value);

    juce::MemoryBlock state;
    first.getStateInformation (state);
    // Requiring more than eight bytes rejects an empty or near-empty state.
    check (state.getSize() > 8, "state saved: " + juce::String ((int) state.getSize()) + " bytes");

    auto second = createInstance (formats, description);
    if (second == nullptr)
        return;
    second->setStateInformation (state.getData(), (int) state.getSize());

    int differences = 0;
    // Stops at 203, so the host bypass at index 203 is not compared.
    for (int i = 0; i < 203; ++i)
    {
        const auto a = first.getParameters()[i]->getValue(), b = second->getParameters()[i]->getValue();
        // The tolerance of 1e-6 allows for rounding in the save and restore of normalised values.
        if (std::abs (a - b) > 1.0e-6f && ++differences <= 5)
            std::cout << "      parameter " << i << ": " << a << " saved, " << b << " restored\n";
    }
    checkEqual (differences, 0, "parameters that differ after the round trip");
    // Index 130 is "Interpolation Mode", which was set to 1.0 before saving.
    checkEqual (second->getParameters()[130]->getCurrentValueAsText(), juce::String ("Interpolate IRs"),
                "restored interpolation mode");
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: aulix_testhost <path to Aulix.vst3>\n";
        // Exit code 2 marks a usage error, distinct from the 1 used for failed checks.
        return 2;
    }
    // Set before any X connection is used, so an X error during scanning or loading cannot end the
    // process.
    XSetErrorHandler (ignoreXErrors);

    // A relative path is resolved against the working directory; an absolute one is taken as it
    // is.
    const juce::File bundle (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    std::cout << "bundle " << bundle.getFullPathName() << std::endl;
    check (bundle.isDirectory(), "the bundle exists");
    if (failures > 0)
        return 1;

    // The shared object sits in the bundle's x86_64 Linux folder.
    const auto moduleFile = bundle.getChildFile ("Contents/x86_64-linux/Aulix.so");
    const auto factoryErrors = checkFactoryIdentity (moduleFile.getFullPathName().toStdString());
    for (const auto& e : factoryErrors)
        std::cout << "      " << e << "\n";
    // `checkFactoryIdentity` returns one message per problem, so an empty list means a pass.
    check (factoryErrors.empty(), "factory identity (vendor, classes, class IDs, link object, versions)");

    // Must exist before instances are made. The inner block makes the format manager and instances
    // go away before it does.
    juce::ScopedJuceInitialiser_GUI juceGui;
    {
        juce::AudioPluginFormatManager formats;
        // The manager takes ownership of the format it is given.
        formats.addFormat (new juce::VST3PluginFormat());
        juce::OwnedArray<juce::PluginDescription> types;
        juce::VST3PluginFormat vst3;
        // A separate format object is used for scanning the bundle, apart from the one the manager
        // owns.
        vst3.findAllTypesForFile (types, bundle.getFullPathName());
        checkEqual (types.size(), 1, "plug-in types in the bundle");
        if (types.isEmpty())
            return 1;

        const auto& d = *types[0];
        checkEqual (d.name, juce::String ("Aulix"), "name");
        checkEqual (d.manufacturerName, juce::String ("QELT"), "vendor");
        checkEqual (d.version, juce::String ("1.0.4"), "version");
        checkEqual (d.category, juce::String ("Fx|Spatial"), "sub-categories");
        checkEqual (d.pluginFormatName, juce::String ("VST3"), "format");
        check (! d.isInstrument, "not an instrument");
        checkEqual (d.numInputChannels, 64, "input channels by default");
        checkEqual (d.numOutputChannels, 64, "output channels by default");

        // `checkBuses` leaves stereo main buses in place, so `checkProcessing` runs on that
        // layout. The state round trip runs before any layout change.
        if (auto instance = createInstance (formats, d))
        {
            checkEqual (instance->getName(), juce::String ("Aulix"), "instance name");
            check (instance->hasEditor(), "has an editor");
            // With a single program the client offers no program list to the host.
            checkEqual (instance->getNumPrograms(), 0, "programs the host sees");
            checkParameters (*instance);
            checkStateRoundTrip (formats, d, *instance);
            checkBuses (*instance);
            checkProcessing (*instance);
        }
    }

    std::cout << (failures == 0 ? "all checks passed" : juce::String (failures) + " checks failed") << std::endl;
    // Returns 0 only when no check failed.
    return failures == 0 ? 0 : 1;
}
