// Room loading figures: how long loadRoom and a scenario switch take for a large room, and
// what the audio thread pays per block for the scenario check and the room summary.
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>

#include "processor/AulixAudioProcessor.h"

namespace
{
// A room with `sources` fixed sources and `nodes` receiver positions in two scenarios; the
// response files are placeholders, which is all that checking and loading look at.
juce::File writeLargeRoom (const juce::File& directory, int sources, int nodes)
{
    // The directory is created without checking the result; the later file writes and loadRoom
    // depend on it.
    directory.createDirectory();
    // The plan image is written as text, just like the response files below.
    directory.getChildFile ("room.jpg").replaceWithText ("plan");
    juce::MemoryOutputStream xml;
    xml << "<config><room width=\"40\" height=\"30\" origin_x=\"1\" origin_y=\"1\" origin_z=\"0\"/>";

    // Both scenarios have the same sources and receivers and differ only in name, so a switch from
    // "first" to "second" loads the same amount of data as the first load.
    for (auto* name : { "first", "second" })
    {
        xml << "<scenario name=\"" << name << "\" locked=\"source\">";
        for (int k = 1; k <= sources; ++k)
            xml << "<source_" << k << " src_x=\"" << k << "\" src_y=\"1\" src_z=\"1\" rot_z=\"0\" rot_y=\"0\" rot_x=\"0\"/>";
        xml << "<receivers>";
        for (int n = 0; n < nodes; ++n)
        {
            xml << "<r";
            for (int k = 1; k <= sources; ++k)
                xml << " file_name_" << k << "=\"rirs\\s" << k << "\\n" << n << ".wav\"";
            // Receivers are laid out in rows of 40: node 85 sits at x 5, y 2, and 400 nodes fill
            // rows 0 to 9.
            xml << " rcv_x=\"" << (n % 40) << "\" rcv_y=\"" << (n / 40) << "\" rcv_z=\"1.2\" rot_z=\"0\" rot_y=\"0\" rot_x=\"0\"/>";
        }
        xml << "</receivers></scenario>";
    }
    xml << "</config>";
    directory.getChildFile ("config.xml").replaceWithText (xml.toString());

    for (int k = 1; k <= sources; ++k)
    {
        auto folder = directory.getChildFile ("rirs").getChildFile ("s" + juce::String (k));
        folder.createDirectory();
        for (int n = 0; n < nodes; ++n)
            folder.getChildFile ("n" + juce::String (n) + ".wav").replaceWithText ("x");
    }
    return directory;
}

// Wall time of a single call of f, in milliseconds, from JUCE's high-resolution millisecond
// counter.
template <typename Function>
double millisecondsFor (Function&& f)
{
    const auto start = juce::Time::getMillisecondCounterHiRes();
    f();
    return juce::Time::getMillisecondCounterHiRes() - start;
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto directory = juce::File::getSpecialLocation (juce::File::tempDirectory)
                               .getNonexistentChildFile ("aulix-bench-room", "", false);
    const int sources = 16, nodes = 400;
    writeLargeRoom (directory, sources, nodes);
    std::printf ("room: %d sources x %d nodes = %d response files per scenario, config.xml %lld bytes\n", sources,
                 nodes, sources * nodes, (long long) directory.getChildFile ("config.xml").getSize());

    {
        AulixAudioProcessor processor;
        bool loaded = false;
        // The result of this first load is discarded; only the timed second load reports "loaded"
        // or "refused".
        processor.loadRoom (directory); // warm the file system caches
        const auto loadMs = millisecondsFor ([&] { loaded = processor.loadRoom (directory); });
        const auto checkMs = millisecondsFor ([&] { processor.checkRoomDirectory (directory); });
        std::printf ("loadRoom: %.1f ms (%s), checkRoomDirectory alone: %.1f ms\n", loadMs, loaded ? "loaded" : "refused",
                     checkMs);

        // A normalised 1.0 is the top of the parameter's range. The following
        // checkAndUpdateScenario picks up the request, so the timed loadRequestedScenario does
        // only the switch itself.
        processor.parameters.getParameter ("scenarioSelect")->setValueNotifyingHost (1.0f);
        processor.checkAndUpdateScenario();
        const auto switchMs = millisecondsFor ([&] { processor.loadRequestedScenario(); });
        std::printf ("scenario switch on the loader thread: %.1f ms (now '%s')\n", switchMs,
                     processor.getRoomScenario().toRawUTF8());

        const int calls = 1000000;
        // The total in milliseconds times 1e6, divided by the number of calls, gives nanoseconds
        // per call: 5 ms for a million calls is 5 ns each.
        const auto checkNs = millisecondsFor ([&] {
                                 for (int i = 0; i < calls; ++i)
                                     processor.checkAndUpdateScenario();
                             })
                             * 1.0e6 / calls;
        // The widths are summed into sink and printed only as 1 or 0, so the repeated
        // getRoomSummary calls produce a value that is used.
        double sink = 0.0;
        const auto summaryNs = millisecondsFor ([&] {
                                   for (int i = 0; i < calls; ++i)
                                       sink += processor.getRoomSummary().width;
                               })
                               * 1.0e6 / calls;
        std::printf ("per audio block, nothing changed: checkAndUpdateScenario %.1f ns, getRoomSummary %.1f ns (%g)\n",
                     checkNs, summaryNs, sink > 0.0 ? 1.0 : 0.0);
    }

    // The generated room is removed after the processor's scope has ended.
    directory.deleteRecursively();
    return 0;
}
