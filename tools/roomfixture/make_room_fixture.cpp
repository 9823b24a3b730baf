// Writes a test room directory: config.xml, room.jpg and the impulse-response files.
//
//   make_room_fixture --out DIR [--width 10] [--height 8] [--origin x,y,z] [--rot-order zyx]
//                     [--name scenario] [--locked receiver|source] [--fixed "x,y,z;x,y,z"]
//                     [--nodes "x,y,z;..."] [--grid COLSxROWS] [--spacing 1] [--first x,y,z]
//                     [--channels 4] [--length 2048] [--rate 48000] [--format wav-float]
//                     [--node-format INDEX=CHANNELS,LENGTH,RATE,FORMAT]...
//
// Formats: wav-float, wav16, wav24, aiff24, flac16, flac24 (at most 8 channels), ogg.

#include "tools/roomfixture/RoomFixture.h"

#include <iostream>

namespace
{
// Prints the message after the tool's name and exits with code 2, so callers can treat it as never
// returning.
[[noreturn]] void fail (const juce::String& message)
{
    std::cerr << "make_room_fixture: " << message << "\n";
    std::exit (2);
}

// Requires exactly `expected` comma-separated fields, each non-empty and made only of digits,
// signs, points and exponent letters. For example, "1,2.5,-3" with 3 gives {1, 2.5, -3}, while
// "1,2" or "1,a,3" ends the process.
std::vector<double> numbers (const juce::String& text, int expected)
{
    auto parts = juce::StringArray::fromTokens (text, ",", "");
    if (parts.size() != expected)
        fail ("expected " + juce::String (expected) + " comma-separated numbers: " + text);
    std::vector<double> values;
    for (auto& p : parts)
    {
        if (! p.trim().containsOnly ("0123456789+-.eE") || p.trim().isEmpty())
            fail ("not a number: " + p);
        values.push_back (p.getDoubleValue());
    }
    return values;
}

Point3<double> point (const juce::String& text)
{
    auto v = numbers (text, 3);
    return { v[0], v[1], v[2] };
}

// Gives one element per semicolon-separated point, so "1,1,0;2,1,0" yields two. Blank items are
// skipped, and orientation and format keep their defaults.
std::vector<roomfixture::Element> elements (const juce::String& text)
{
    std::vector<roomfixture::Element> result;
    for (auto& item : juce::StringArray::fromTokens (text, ";", ""))
        if (item.trim().isNotEmpty())
        {
            roomfixture::Element e;
            e.position = point (item);
            result.push_back (e);
        }
    return result;
}

// Ends the process on any name that audioFileTypeFromName does not know.
roomfixture::AudioFileType fileType (const juce::String& name)
{
    auto type = roomfixture::audioFileTypeFromName (name);
    if (! type)
        fail ("unknown format " + name);
    return *type;
}
} // namespace

int main (int argc, char** argv)
{
    roomfixture::RoomSpec spec;
    roomfixture::Scenario scenario;
    juce::File out;
    int gridCols = 0, gridRows = 0;
    double spacing = 1.0;
    Point3<double> first { 1.0, 1.0, 0.0 };
    // Node formats wait until after the loop because their indices may point at grid nodes, which
    // exist only once the grid is appended.
    std::vector<std::pair<int, roomfixture::ResponseFormat>> nodeFormats;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        // Consumes the next argument by advancing i, so the loop skips it. An option given last,
        // with no value, ends the process.
        auto value = [&]() -> juce::String
        {
            if (i + 1 >= argc)
                fail ("missing value after " + arg);
            return juce::String (argv[++i]);
        };

        // A repeated option overwrites the earlier value, and a relative output path resolves
        // against the working directory.
        if (arg == "--out") out = juce::File::getCurrentWorkingDirectory().getChildFile (value());
        else if (arg == "--width") spec.width = value().getDoubleValue();
        else if (arg == "--height") spec.height = value().getDoubleValue();
        else if (arg == "--origin") spec.origin = point (value());
        else if (arg == "--rot-order") spec.rotationOrder = value();
        else if (arg == "--name") scenario.name = value();
        else if (arg == "--locked")
        {
            auto v = value();
            if (v != "source" && v != "receiver")
                fail ("--locked takes source or receiver");
            scenario.sourceLocked = v == "source";
        }
        else if (arg == "--fixed") scenario.fixed = elements (value());
        else if (arg == "--nodes") scenario.nodes = elements (value());
        else if (arg == "--grid")
        {
            auto v = value();
            // "4x3" gives 4 columns and 3 rows. Without an "x" the part after it is empty, so rows
            // become 0 and the check below rejects it.
            gridCols = v.upToFirstOccurrenceOf ("x", false, false).getIntValue();
            gridRows = v.fromFirstOccurrenceOf ("x", false, false).getIntValue();
            if (gridCols <= 0 || gridRows <= 0)
                fail ("--grid takes COLSxROWS");
        }
        else if (arg == "--spacing") spacing = value().getDoubleValue();
        else if (arg == "--first") first = point (value());
        else if (arg == "--channels") scenario.format.numChannels = value().getIntValue();
        else if (arg == "--length") scenario.format.length = value().getIntValue();
        else if (arg == "--rate") scenario.format.sampleRate = value().getDoubleValue();
        else if (arg == "--format") scenario.format.type = fileType (value());
        else if (arg == "--node-format")
        {
            auto v = value();
            // Fields are taken from after the first "=", so "2=8,4096,44100,flac24" sets node 2 to
            // 8 channels, 4096 samples, 44100 Hz, flac24. Without "=" the field list is empty and
            // the size check fails.
            auto fields = juce::StringArray::fromTokens (v.fromFirstOccurrenceOf ("=", false, false), ",", "");
            if (! v.contains ("=") || fields.size() != 4)
                fail ("--node-format takes INDEX=CHANNELS,LENGTH,RATE,FORMAT");
            roomfixture::ResponseFormat f { fields[0].getIntValue(), fields[1].getIntValue(),
                                            fields[2].getDoubleValue(), fileType (fields[3]) };
            nodeFormats.emplace_back (v.upToFirstOccurrenceOf ("=", false, false).getIntValue(), f);
        }
        else if (arg == "--help" || arg == "-h")
        {
            // Returns at once, so arguments after --help are never checked.
            std::cout << "usage: make_room_fixture --out DIR [options]; see the source for the options\n";
            return 0;
        }
        else
            fail ("unknown argument " + arg);
    }

    if (out == juce::File())
        fail ("--out DIR is required");
    if (spec.width <= 0.0 || spec.height <= 0.0)
        fail ("width and height must be positive");
    // A length of zero passes and gives empty responses.
    if (scenario.format.numChannels <= 0 || scenario.format.length < 0 || scenario.format.sampleRate <= 0.0)
        fail ("channels and rate must be positive, length not negative");
    if (gridCols > 0)
    {
        auto grid = roomfixture::gridNodes (gridCols, gridRows, spacing, first);
        // Grid nodes follow any nodes from --nodes, so node-format indices count that list first,
        // then the grid row by row.
        scenario.nodes.insert (scenario.nodes.end(), grid.begin(), grid.end());
    }
    for (auto& [index, format] : nodeFormats)
    {
        // Indices are checked only now, against the final node list.
        if (index < 0 || index >= (int) scenario.nodes.size())
            fail ("--node-format index out of range: " + juce::String (index));
        scenario.nodes[(size_t) index].format = format;
    }

    spec.scenarios.push_back (scenario);
    // An empty string means success; any message becomes exit code 2 through fail.
    auto error = roomfixture::writeRoom (spec, out);
    if (error.isNotEmpty())
        fail (error);
    std::cout << "wrote " << out.getFullPathName() << ": " << scenario.nodes.size() << " nodes\n";
    return 0;
}
