// Keys typed in a JUCE window inside a host: the character must arrive without the plug-in
// touching the host's process-wide locale. JUCE switched the whole process to the environment's
// locale around every XLookupString; a host thread writing numbers meanwhile (a session file)
// wrote "0,5" under a comma locale, and setlocale races with every other thread's locale use.

#include <gtest/gtest.h>

#include "plugin/ProcessorHarness.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <thread>

namespace
{
std::atomic<bool> watchingSetlocale { false };
std::atomic<int> localeChangesSeen { 0 };
} // namespace

// Every setlocale call of this process, JUCE's included, passes here: a change made while a
// test watches is counted, however short it lasts.
extern "C" char* setlocale (int category, const char* locale) noexcept
{
    using Setlocale = char* (*) (int, const char*);
    static const auto real = reinterpret_cast<Setlocale> (dlsym (RTLD_NEXT, "setlocale"));

    if (locale != nullptr && watchingSetlocale)
        ++localeChangesSeen;

    return real (category, locale);
}

namespace
{
void runMessagesUntil (std::function<bool()> done, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);
    while (! done() && std::chrono::steady_clock::now() < end)
    {
        harness::pumpMessages();
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}

struct View : juce::Component
{
    View()
    {
        addAndMakeVisible (field);
        field.setBounds (10, 10, 200, 24);
        setSize (220, 44);
    }

    juce::TextEditor field;
};

class KeyLocaleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        display = XOpenDisplay (nullptr);
        ASSERT_NE (display, nullptr);
        int major = 0, minor = 0, eventBase = 0, errorBase = 0;
        ASSERT_TRUE (XTestQueryExtension (display, &eventBase, &errorBase, &major, &minor));

        // A host whose global locale is "C" in a UTF-8 environment: JUCE's setlocale (LC_ALL, "")
        // would be a real change.
        ASSERT_STREQ (std::setlocale (LC_ALL, "C"), "C");
        ASSERT_EQ (setenv ("LC_ALL", "C.UTF-8", 1), 0);

        view.addToDesktop (juce::ComponentPeer::windowIsTemporary);
        view.setVisible (true);
        view.toFront (true);
        runMessagesUntil ([this]
        {
            view.toFront (true);
            return view.getPeer() != nullptr && view.getPeer()->isFocused();
        }, 5000);
        ASSERT_TRUE (view.getPeer() != nullptr && view.getPeer()->isFocused()) << "the view never got the X focus";
        view.field.grabKeyboardFocus();
        runMessagesUntil ([this] { return view.field.hasKeyboardFocus (false); }, 1000);
        ASSERT_TRUE (view.field.hasKeyboardFocus (false));
    }

    void TearDown() override
    {
        watchingSetlocale = false;
        view.removeFromDesktop();

        if (display != nullptr)
        {
            if (keycode != 0)
            {
                KeySym none = NoSymbol;
                XChangeKeyboardMapping (display, keycode, 1, &none, 1);
            }

            XCloseDisplay (display);
        }

        unsetenv ("LC_ALL");
    }

    // A real key press and release, through the server, of a spare keycode mapped to `sym`.
    void typeKeySym (KeySym sym)
    {
        if (keycode == 0)
        {
            int minKeycode = 0, maxKeycode = 0, perKeycode = 0;
            XDisplayKeycodes (display, &minKeycode, &maxKeycode);
            auto* map = XGetKeyboardMapping (display, (KeyCode) minKeycode, maxKeycode - minKeycode + 1, &perKeycode);

            for (int k = maxKeycode; k >= minKeycode && keycode == 0; --k)
            {
                bool unused = true;
                for (int i = 0; i < perKeycode; ++i)
                    unused = unused && map[(k - minKeycode) * perKeycode + i] == NoSymbol;
                if (unused)
                    keycode = k;
            }

            XFree (map);
            ASSERT_NE (keycode, 0) << "no spare keycode";
        }

        XChangeKeyboardMapping (display, keycode, 1, &sym, 1);
        XSync (display, False);
        // JUCE's connection learns the new mapping.
        runMessagesUntil ([] { return false; }, 200);

        const auto before = view.field.getText().length();
        XTestFakeKeyEvent (display, (unsigned) keycode, True, CurrentTime);
        XTestFakeKeyEvent (display, (unsigned) keycode, False, CurrentTime);
        XSync (display, False);
        runMessagesUntil ([this, before] { return view.field.getText().length() > before; }, 2000);
    }

    Display* display = nullptr;
    int keycode = 0;
    View view;
};

// A Latin-1 keysym (libX11 gives bytes in the locale's charset) and one outside Latin-1 (no
// bytes at all in a "C" locale): both must arrive as typed, and the global locale never moves.
TEST_F (KeyLocaleTest, NonAsciiKeysArriveWithoutChangingTheProcessLocale)
{
    localeChangesSeen = 0;
    watchingSetlocale = true;
    typeKeySym (XK_eacute);
    typeKeySym (XK_Cyrillic_a);
    watchingSetlocale = false;

    EXPECT_EQ (view.field.getText(), juce::String (juce::CharPointer_UTF8 ("\xc3\xa9\xd0\xb0")));
    EXPECT_EQ (localeChangesSeen.load(), 0) << "the process-wide locale was set while keys were handled";
    EXPECT_STREQ (std::setlocale (LC_ALL, nullptr), "C");
}
} // namespace
