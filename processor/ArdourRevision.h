#pragma once

#include <juce_core/juce_core.h>

#include <optional>

// The release of Ardour whose library (libardour) runs the host process, read from the
// revision text the library exports: "7.3.0~ds0-1" in Debian's builds, "8.12" or
// "8.12-34-g0123abc" in Ardour's own.
class ArdourRevision
{
public:
    // Ardour's release in this process; nothing when no libardour is loaded (any other host)
    // or its revision does not start with a release number.
    static std::optional<ArdourRevision> ofHostProcess();
    // Nothing unless the text starts with "<major>.<minor>".
    static std::optional<ArdourRevision> parse (const juce::String& revision);

    // Ardour before 7.4 negotiates the bus arrangements with the plug-in but keeps handing
    // process() every bus with the channel count it read when it loaded the plug-in.
    bool passesLoadTimeChannelCounts() const noexcept;

    int major = 0;
    int minor = 0;
};

// Whether the host process is Ardour before 7.4, read once. JUCE's VST3 client (patched, see
// cmake/patches) asks it too: that Ardour holds its process lock around setComponentState and
// takes it again in restartComponent.
bool aulixHostIsArdourBefore74();
