// A VST3 host without JUCE, on the VST3 interfaces and Xlib only, whose X error handler is
// fatal as GTK's is (it prints the error and exits): what Ardour and other GTK hosts do when an
// X error reaches them. JUCE-based hosts install a handler that ignores every error, which
// hides the errors that end real hosts.
//
//   aulix_x11host [--count] [--cycles N] --case NAME <Aulix.vst3>
//
// Every cycle (5 by default) opens the plug-in's window in a top-level window of the host's own
// (the view is attached to a child of it, as a GTK socket holds it), runs the host's run loop
// for the view (Linux::IRunLoop: registered descriptors polled, onFDIsSet called, timers
// fired), then destroys the top-level under the view and moves another of the host's windows
// before the view is removed, and pumps the run loop: the plug-in's own X connection then meets
// windows that are gone (its view's window after a root ConfigureNotify, then inside
// removed()). The case says how the host handles its X errors and its plug-ins:
//
//   before         the host's handler is set before the plug-in is made (a GTK host)
//   trap           as before, and the host traps X errors round the instance's creation: it
//                  sets a trap handler of its own, makes the component and the controller,
//                  then sets its handler back
//   after          the host sets its handler only once the instance exists (a toolkit set up
//                  after a first instance)
//   two-instances  two instances at once, each with its window
//   init-threads   the host calls XInitThreads before it opens its display
//   two-lives      the plug-in made, used and released twice in one process (JUCE closes its
//                  connection and opens another)
//   stacked        the host stacks a second handler of its own on the first once the first
//                  window is open; it hands every error down; two lives
//
// In every case: no error of the plug-in's connection reaches a handler of the host; an error
// the host makes on its own connection reaches its handler, inside a trap (as
// gdk_error_trap_push/pop) and outside one; and whenever the host looks (the instance made, a
// window open, the instance released) the current handler is the one the host set last.
//
// --count  count the errors that reach the host's handlers instead of exiting at the first
//
// Exit code 0 when every check passed.

#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/rawvst3host/HostObject.h"
#include "tools/rawvst3host/RawVst3Plugin.h"

namespace Steinberg
{
DEF_CLASS_IID (IPlugView)
DEF_CLASS_IID (IPlugFrame)
namespace Linux
{
DEF_CLASS_IID (IRunLoop)
DEF_CLASS_IID (IEventHandler)
DEF_CLASS_IID (ITimerHandler)
} // namespace Linux
} // namespace Steinberg

using namespace Steinberg;
using Clock = std::chrono::steady_clock;

namespace
{
int failures = 0;

void check (bool ok, const std::string& what)
{
    std::cout << (ok ? "ok:     " : "FAILED: ") << what << std::endl;
    failures += ok ? 0 : 1;
}

//==============================================================================
// How the host handles its X errors and its plug-ins.
struct HostCase
{
    const char* name;
    int lives = 1;
    int instances = 1;
    bool trapRoundCreation = false;
    bool handlerAfterInstance = false;
    bool initThreads = false;
    bool stackAfterFirstWindow = false;
};

// Fields in order: name, lives, instances, trap round creation, handler after the instance,
// XInitThreads, a handler stacked after the first window.
const HostCase hostCases[] = {
    { "before" },
    { "trap", 2, 1, true },
    { "after", 1, 1, false, true },
    { "two-instances", 1, 2 },
    { "init-threads", 1, 1, false, false, true },
    { "two-lives", 2 },
    { "stacked", 2, 1, false, false, false, true },
};

//==============================================================================
// The host's X error handling, as GTK's: errors on the host's connection inside a trap are
// counted, every other error ends the process (or, with --count, is counted), but for the
// untrapped error the host makes on purpose to see that it arrives. Xlib calls a handler on
// the thread that reads the error: the plug-in's connection may be read on its own message
// thread before the view joins the host's run loop.
Display* hostDisplay = nullptr;
bool countOnly = false;
std::atomic<int> trapDepth { 0 };
std::atomic<int> trappedErrors { 0 };
std::atomic<int> expectingUntrappedError { 0 };
std::atomic<int> expectedUntrappedErrors { 0 };
std::atomic<int> errorsFromThePlugin { 0 };
std::atomic<int> unexpectedHostErrors { 0 };
std::mutex errorTableLock;
std::map<int, int> pluginErrorsByRequest;

// Any handler of the host that meets an error of another connection: the plug-in's reached it.
int pluginErrorReachedTheHost (Display* display, XErrorEvent* event, const char* handler)
{
    ++errorsFromThePlugin;
    {
        const std::lock_guard<std::mutex> lock (errorTableLock);
        ++pluginErrorsByRequest[event->request_code * 1000 + event->error_code];
    }
    char text[128] = {};
    XGetErrorText (display, event->error_code, text, sizeof (text));
    if (countOnly)
    {
        if (errorsFromThePlugin <= 5)
            std::cerr << "X error on another (the plug-in's) connection in the host's " << handler << ": " << text
                      << " (request_code " << (int) event->request_code << ")" << std::endl;
        return 0;
    }
    std::fprintf (stderr,
                  "The program 'aulix_x11host' received an X Window System error on another (the plug-in's) connection"
                  " in its %s.\nThe error was '%s'.\n  (Details: serial %lu error_code %d request_code %d minor_code %d)\n",
                  handler, text, event->serial, (int) event->error_code, (int) event->request_code,
                  (int) event->minor_code);
    std::fflush (stderr);
    _exit (1);
}

int hostErrorHandler (Display* display, XErrorEvent* event)
{
    if (display != hostDisplay)
        return pluginErrorReachedTheHost (display, event, "handler");
    if (trapDepth > 0)
    {
        ++trappedErrors;
        return 0;
    }
    if (expectingUntrappedError > 0)
    {
        ++expectedUntrappedErrors;
        return 0;
    }
    ++unexpectedHostErrors;
    std::cerr << "an untrapped X error on the host's own connection (request_code " << (int) event->request_code << ")"
              << std::endl;
    if (! countOnly)
        _exit (1);
    return 0;
}

// The handler the host sets round a plug-in's creation: it notes every error and lets none end
// the process.
int creationTrapHandler (Display* display, XErrorEvent* event)
{
    if (display != hostDisplay)
        return pluginErrorReachedTheHost (display, event, "trap round the plug-in's creation");
    ++trappedErrors;
    return 0;
}

// A second handler of the host's, stacked on its first: it hands every error down.
XErrorHandler belowStackedHandler = nullptr;

int stackedHandler (Display* display, XErrorEvent* event)
{
    if (display != hostDisplay)
        return pluginErrorReachedTheHost (display, event, "stacked handler");
    return belowStackedHandler != nullptr ? belowStackedHandler (display, event) : 0;
}

// The handler the host set last, as it keeps track of it.
XErrorHandler hostsHandler = nullptr;

void setHostHandler (XErrorHandler handler)
{
    XSetErrorHandler (handler);
    hostsHandler = handler;
}

XErrorHandler currentHandler()
{
    // Xlib has no getter: set one and put it back.
    const auto current = XSetErrorHandler (hostErrorHandler);
    XSetErrorHandler (current);
    return current;
}

// An error the host makes on its own connection (mapping a window that does not exist), inside
// a trap as gdk_error_trap_push/pop make one, or outside: true when its handler saw it.
bool hostErrorReachesItsHandler (bool trapped)
{
    auto& seen = trapped ? trappedErrors : expectedUntrappedErrors;
    auto& expecting = trapped ? trapDepth : expectingUntrappedError;
    const int before = seen;
    expecting = 1;
    XMapWindow (hostDisplay, 0x7fffffe0);
    XSync (hostDisplay, False);
    expecting = 0;
    return seen == before + 1;
}

// What the host must find whenever it looks.
void checkTheHostsHandling (const std::string& when)
{
    check (currentHandler() == hostsHandler, when + ", the handler the host set last is the current one");
    check (hostErrorReachesItsHandler (true) && hostErrorReachesItsHandler (false),
           when + ", the host's own errors reach its handler, trapped and untrapped");
}

//==============================================================================
// The host's main loop, which the plug-in's views join through their frames.
class HostRunLoop : public HostObject<Linux::IRunLoop>
{
public:
    tresult PLUGIN_API registerEventHandler (Linux::IEventHandler* handler, Linux::FileDescriptor fd) override
    {
        if (handler == nullptr)
            return kInvalidArgument;
        handler->addRef();
        handlers.push_back ({ handler, fd });
        return kResultOk;
    }
    tresult PLUGIN_API unregisterEventHandler (Linux::IEventHandler* handler) override
    {
        dropRegistrations (handlers, handler);
        return kResultOk;
    }
    tresult PLUGIN_API registerTimer (Linux::ITimerHandler* handler, Linux::TimerInterval ms) override
    {
        if (handler == nullptr || ms == 0)
            return kInvalidArgument;
        handler->addRef();
        timers.push_back ({ handler, std::chrono::milliseconds (ms), Clock::now() + std::chrono::milliseconds (ms) });
        return kResultOk;
    }
    tresult PLUGIN_API unregisterTimer (Linux::ITimerHandler* handler) override
    {
        dropRegistrations (timers, handler);
        return kResultOk;
    }

    // The host's main loop for `ms`: its own X events, the plug-in's descriptors and timers.
    void run (int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds (ms);
        while (Clock::now() < end)
        {
            while (XPending (hostDisplay) > 0)
            {
                XEvent event;
                XNextEvent (hostDisplay, &event);
            }

            std::vector<pollfd> fds;
            for (auto& h : handlers)
                fds.push_back ({ h.fd, POLLIN, 0 });
            fds.push_back ({ ConnectionNumber (hostDisplay), POLLIN, 0 });
            poll (fds.data(), (nfds_t) fds.size(), 5);

            // A callback may register or unregister handlers: call those ready from a copy.
            std::vector<Registration> ready;
            for (size_t i = 0; i < handlers.size() && i < fds.size(); ++i)
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                    ready.push_back (handlers[i]);
            for (auto& r : ready)
                if (isRegistered (r))
                    r.handler->onFDIsSet (r.fd);

            const auto now = Clock::now();
            for (size_t i = 0; i < timers.size(); ++i)
            {
                if (timers[i].due <= now)
                {
                    timers[i].due = now + timers[i].interval;
                    auto* handler = timers[i].handler;
                    handler->onTimer();
                }
            }
        }
    }

    bool hasHandlers() const { return ! handlers.empty(); }

private:
    struct Registration
    {
        Linux::IEventHandler* handler;
        Linux::FileDescriptor fd;
    };
    struct TimerRegistration
    {
        Linux::ITimerHandler* handler;
        std::chrono::milliseconds interval;
        Clock::time_point due;
    };

    template <typename Registrations, typename Handler>
    static void dropRegistrations (Registrations& registrations, Handler* handler)
    {
        for (auto it = registrations.begin(); it != registrations.end();)
        {
            if (it->handler == handler)
            {
                it->handler->release();
                it = registrations.erase (it);
            }
            else
                ++it;
        }
    }

    bool isRegistered (const Registration& r) const
    {
        return std::any_of (handlers.begin(), handlers.end(),
                            [&] (const Registration& h) { return h.handler == r.handler && h.fd == r.fd; });
    }

    std::vector<Registration> handlers;
    std::vector<TimerRegistration> timers;
};

HostRunLoop runLoop;

::Window makeWindow (::Window parent, int x, int y, int width, int height)
{
    const auto w = XCreateSimpleWindow (hostDisplay, parent, x, y, (unsigned) width, (unsigned) height, 0,
                                        BlackPixel (hostDisplay, DefaultScreen (hostDisplay)),
                                        WhitePixel (hostDisplay, DefaultScreen (hostDisplay)));
    XMapWindow (hostDisplay, w);
    return w;
}

// The host's window that holds one view: a top-level with a child the view is attached to.
// Owned by the cycle that made it, which outlives the view's use of it.
class Frame : public HostObject<IPlugFrame>
{
public:
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (iid, Linux::IRunLoop::iid))
            return runLoop.queryInterface (iid, obj);
        return HostObject<IPlugFrame>::queryInterface (iid, obj);
    }

    tresult PLUGIN_API resizeView (IPlugView* view, ViewRect* size) override
    {
        if (view == nullptr || size == nullptr)
            return kInvalidArgument;
        if (topLevel != 0 && size->getWidth() > 0 && size->getHeight() > 0)
        {
            XResizeWindow (hostDisplay, topLevel, (unsigned) size->getWidth(), (unsigned) size->getHeight());
            XResizeWindow (hostDisplay, socket, (unsigned) size->getWidth(), (unsigned) size->getHeight());
            XFlush (hostDisplay);
        }
        view->onSize (size);
        return kResultOk;
    }

    // Opens the view in a new top-level; false when the plug-in made no X11 view.
    bool open (Vst::IEditController& controller, int x)
    {
        const auto root = DefaultRootWindow (hostDisplay);
        topLevel = makeWindow (root, x, 40, 700, 560);
        socket = makeWindow (topLevel, 0, 0, 700, 560);
        XSync (hostDisplay, False);

        view = controller.createView (Vst::ViewType::kEditor);
        if (view == nullptr || view->isPlatformTypeSupported (kPlatformTypeX11EmbedWindowID) != kResultTrue)
            return false;
        view->setFrame (this);
        attached = view->attached (reinterpret_cast<void*> (socket), kPlatformTypeX11EmbedWindowID) == kResultTrue;
        ViewRect size;
        if (view->getSize (&size) == kResultTrue)
            resizeView (view, &size);
        return true;
    }

    // The host's top-level goes away under the view.
    void loseTopLevel()
    {
        XDestroyWindow (hostDisplay, topLevel);
        topLevel = socket = 0;
    }

    void removeView()
    {
        if (view == nullptr)
            return;
        view->removed();
        runLoop.run (100);
        view->release();
        view = nullptr;
    }

    bool attached = false;

private:
    IPlugView* view = nullptr;
    ::Window topLevel = 0, socket = 0;
};

// One cycle over every instance; false when a view could not be opened.
bool openAndLoseWindows (std::vector<std::unique_ptr<RawVst3Plugin>>& plugins, ::Window mover, int cycle,
                         bool stackHandler, bool firstCycleOfTheCase)
{
    std::vector<std::unique_ptr<Frame>> frames;
    for (size_t i = 0; i < plugins.size(); ++i)
    {
        frames.push_back (std::make_unique<Frame>());
        if (! frames.back()->open (plugins[i]->controller(), 40 + 10 * cycle + 420 * (int) i))
        {
            check (false, "the plug-in makes an X11 view");
            return false;
        }
    }
    if (firstCycleOfTheCase)
        check (std::all_of (frames.begin(), frames.end(), [] (auto& f) { return f->attached; }) && runLoop.hasHandlers(),
               "the view attaches to the host's window and registers with its run loop");
    runLoop.run (400);

    if (stackHandler)
    {
        belowStackedHandler = XSetErrorHandler (stackedHandler);
        hostsHandler = stackedHandler;
    }
    if (firstCycleOfTheCase || stackHandler)
        checkTheHostsHandling (std::string ("with the plug-in's window open") + (stackHandler ? " and a handler stacked" : ""));

    // The host's top-levels go away under the views, and another window moves, before removed().
    for (auto& frame : frames)
        frame->loseTopLevel();
    XSync (hostDisplay, False);
    for (int i = 0; i < 8; ++i)
    {
        XMoveWindow (hostDisplay, mover, 600 + 7 * (i % 2), 300 + cycle % 5);
        XSync (hostDisplay, False);
        runLoop.run (15);
    }
    runLoop.run (150);

    for (auto& frame : frames)
        frame->removeView();
    runLoop.run (100);
    return true;
}

std::unique_ptr<RawVst3Plugin> makePlugin (const std::string& moduleFile, bool trapRoundCreation)
{
    // A host's trap round the call: its own handler for the time of the call, then the old one back.
    const XErrorHandler old = trapRoundCreation ? XSetErrorHandler (creationTrapHandler) : nullptr;
    std::string error;
    auto plugin = RawVst3Plugin::create (moduleFile, error);
    if (trapRoundCreation)
        XSetErrorHandler (old);
    if (plugin == nullptr)
        std::cerr << error << std::endl;
    return plugin;
}
} // namespace

int main (int argc, char** argv)
{
    int cycles = 5;
    std::string bundle, caseName;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--count")
            countOnly = true;
        else if (arg == "--cycles" && i + 1 < argc)
            cycles = std::max (1, std::atoi (argv[++i]));
        else if (arg == "--case" && i + 1 < argc)
            caseName = argv[++i];
        else
            bundle = arg;
    }
    const auto* hostCase = std::find_if (std::begin (hostCases), std::end (hostCases),
                                         [&] (const HostCase& c) { return caseName == c.name; });
    if (bundle.empty() || hostCase == std::end (hostCases))
    {
        std::cerr << "usage: aulix_x11host [--count] [--cycles N] --case NAME <Aulix.vst3>\n  cases:";
        for (const auto& c : hostCases)
            std::cerr << ' ' << c.name;
        std::cerr << std::endl;
        return 2;
    }
    std::cout << "-- the host's case: " << hostCase->name << std::endl;

    if (hostCase->initThreads && XInitThreads() == 0)
    {
        std::cerr << "XInitThreads failed" << std::endl;
        return 2;
    }
    hostDisplay = XOpenDisplay (nullptr);
    if (hostDisplay == nullptr)
    {
        std::cerr << "no X display" << std::endl;
        return 2;
    }
    if (! hostCase->handlerAfterInstance)
        setHostHandler (hostErrorHandler);
    // The host's other window, which moves while the plug-in's view is being lost.
    const ::Window mover = makeWindow (DefaultRootWindow (hostDisplay), 600, 300, 120, 60);
    XSync (hostDisplay, False);

    const std::string moduleFile = bundle + "/Contents/x86_64-linux/Aulix.so";
    for (int life = 1; life <= hostCase->lives; ++life)
    {
        if (hostCase->lives > 1)
            std::cout << "-- the plug-in's life " << life << std::endl;
        std::vector<std::unique_ptr<RawVst3Plugin>> plugins;
        for (int i = 0; i < hostCase->instances; ++i)
        {
            plugins.push_back (makePlugin (moduleFile, hostCase->trapRoundCreation));
            if (plugins.back() == nullptr)
                return 1;
        }
        if (hostCase->handlerAfterInstance && hostsHandler == nullptr)
            setHostHandler (hostErrorHandler);
        checkTheHostsHandling ("with the plug-in made");

        errorsFromThePlugin = 0;
        pluginErrorsByRequest.clear();
        for (int cycle = 0; cycle < cycles; ++cycle)
            if (! openAndLoseWindows (plugins, mover, cycle,
                                      hostCase->stackAfterFirstWindow && life == 1 && cycle == 0, life == 1 && cycle == 0))
                break;

        check (errorsFromThePlugin == 0, "no error on the plug-in's connection reached a handler of the host in "
                                             + std::to_string (cycles) + " cycles (" + std::to_string (errorsFromThePlugin.load()) + ")");
        for (auto [request, count] : pluginErrorsByRequest)
            std::cout << "        request_code " << request / 1000 << ", error_code " << request % 1000 << ": " << count
                      << " error(s) on the plug-in's connection" << std::endl;
        check (unexpectedHostErrors == 0, "the host's own requests made no error it did not expect");

        plugins.clear();
        runLoop.run (100);
        checkTheHostsHandling ("with the plug-in released");
    }

    XDestroyWindow (hostDisplay, mover);
    XCloseDisplay (hostDisplay);
    std::cout << (failures == 0 ? "all checks passed" : std::to_string (failures) + " check(s) failed") << std::endl;
    return failures == 0 ? 0 : 1;
}
