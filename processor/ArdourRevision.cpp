/*
 * Looks up libardour's exported revision string in the running process and parses its leading
 * major and minor numbers. From these it tells whether the host is older than 7.4.
 * `aulixHostIsArdourBefore74` computes that answer once per process. Without the symbol, or off
 * Linux and BSD, no revision is found and the answer is false.
 */
#include "processor/ArdourRevision.h"

#if JUCE_LINUX || JUCE_BSD
 #include <dlfcn.h>
#endif

std::optional<ArdourRevision> ArdourRevision::ofHostProcess()
{
   #if JUCE_LINUX || JUCE_BSD
    // `ARDOUR::revision`, a `const char*` that libardour exports; Ardour's programs (the window,
    // the headless Lua session, the session tools) all load that library into the process.
    if (const auto* revision = static_cast<const char* const*> (dlsym (RTLD_DEFAULT, "_ZN6ARDOUR8revisionE")))
        if (*revision != nullptr)
            return parse (juce::String::fromUTF8 (*revision));
   #endif
    return std::nullopt;
}

std::optional<ArdourRevision> ArdourRevision::parse (const juce::String& revision)
{
    const auto majorText = revision.initialSectionContainingOnly ("0123456789");
    const auto rest = revision.substring (majorText.length());
    // More than six digits is refused, so getIntValue stays within int. For "8.12-rc", major is 8
    // and the rest ".12-rc" gives minor 12.
    if (majorText.isEmpty() || majorText.length() > 6 || ! rest.startsWithChar ('.'))
        return std::nullopt;
    const auto minorText = rest.substring (1).initialSectionContainingOnly ("0123456789");
    if (minorText.isEmpty() || minorText.length() > 6)
        return std::nullopt;
    return ArdourRevision { majorText.getIntValue(), minorText.getIntValue() };
}

bool ArdourRevision::passesLoadTimeChannelCounts() const noexcept
{
    // 7.3 and 6.9 answer true; 7.4 and 8.0 answer false.
    return major < 7 || (major == 7 && minor < 4);
}

bool aulixHostIsArdourBefore74()
{
    // A function-local static is initialised once, even when first called from several threads at
    // once.
    static const bool before = []
    {
        const auto ardour = ArdourRevision::ofHostProcess();
        return ardour.has_value() && ardour->passesLoadTimeChannelCounts();
    }();
    return before;
}
