// A VST3 host without JUCE, on the VST3 interfaces and Xlib only, whose X error handler is
// fatal as GTK's is (it prints the error and exits): what Ardour and other GTK hosts do when an
// X error reaches them. JUCE-based hosts install a handler that ignores every error, which
// hides the errors that end real hosts.
//
//   aulix_x11host [--count] [--stacked-handler] [--cycles N] <Aulix.vst3>
//
// The plug-in lives twice in the process (made, used, released), as when a host releases every
// instance and later makes new ones. In each life every cycle (5 by default) opens the
// plug-in's window in a top-level window of the host's own (the view is attached to a child
// of it, as a GTK socket holds it), runs the host's run loop for the view
// (Linux::IRunLoop: registered descriptors polled, onFDIsSet called, timers fired), then
// destroys the top-level under the view and moves another of the host's windows before the
// view is removed, and pumps the run loop: the plug-in's own X connection then meets windows
// that are gone (its view's window after a root ConfigureNotify, then inside removed()).
// Errors on that connection must never reach the host's handler. An error the host makes on
// its own connection, trapped as GDK's error traps do, must still reach it, and once the
// plug-in is released the host's handler must be the current one again.
//
// --count           count the errors that reach the handler instead of exiting at the first
// --stacked-handler install a second handler on top of the plug-in's once its first window is
//                   open (as another library in the process may); it hands its errors down the
//                   chain and stays. After each release it must still be current, the chain must
//                   still lead to the host's handler, the plug-in's module must stay loaded, and
//                   in the second life the plug-in's new connection must be covered as well.
//
// Exit code 0 when every check passed.

#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
// The host's X error handling, as GTK's: errors on the host's connection inside a trap are
// counted, every other error ends the process (or, with --count, is counted). Xlib calls the
// handler on the thread that reads the error: the plug-in's connection may be read on its own
// message thread before the view joins the host's run loop.
Display* hostDisplay = nullptr;
bool countOnly = false;
std::atomic<int> trapDepth { 0 };
std::atomic<int> trappedErrors { 0 };
std::atomic<int> errorsFromThePlugin { 0 };
std::atomic<int> untrappedHostErrors { 0 };
std::mutex errorTableLock;
std::map<int, int> pluginErrorsByRequest;

int hostErrorHandler (Display* display, XErrorEvent* event)
{
    if (display == hostDisplay && trapDepth > 0)
    {
        ++trappedErrors;
        return 0;
    }

    char text[128] = {};
    XGetErrorText (display, event->error_code, text, sizeof (text));
    const bool fromHost = display == hostDisplay;
    (fromHost ? untrappedHostErrors : errorsFromThePlugin) += 1;
    if (! fromHost)
    {
        const std::lock_guard<std::mutex> lock (errorTableLock);
        ++pluginErrorsByRequest[event->request_code * 1000 + event->error_code];
    }
    if (countOnly)
    {
        if (errorsFromThePlugin + untrappedHostErrors <= 5)
            std::cerr << "X error on " << (fromHost ? "the host's" : "another (the plug-in's)") << " connection: " << text
                      << " (request_code " << (int) event->request_code << ")" << std::endl;
        return 0;
    }
    std::fprintf (stderr,
                  "The program 'aulix_x11host' received an X Window System error on %s connection.\n"
                  "The error was '%s'.\n  (Details: serial %lu error_code %d request_code %d minor_code %d)\n",
                  fromHost ? "its own" : "another (the plug-in's)", text, event->serial, (int) event->error_code,
                  (int) event->request_code, (int) event->minor_code);
    std::fflush (stderr);
    _exit (1);
}

// The handler another library might put on top of the plug-in's: counts, then hands down.
XErrorHandler belowStackedHandler = nullptr;
std::atomic<int> stackedHandlerCalls { 0 };

int stackedHandler (Display* display, XErrorEvent* event)
{
    ++stackedHandlerCalls;
    return belowStackedHandler != nullptr ? belowStackedHandler (display, event) : 0;
}

XErrorHandler currentHandler()
{
    // Xlib has no getter: set one and put it back.
    const auto current = XSetErrorHandler (hostErrorHandler);
    XSetErrorHandler (current);
    return current;
}

// An error the host makes on its own connection inside a trap, as gdk_error_trap_push/pop do:
// true when its handler saw it.
bool hostErrorReachesItsHandler()
{
    const int before = trappedErrors;
    ++trapDepth;
    XMapWindow (hostDisplay, 0x7fffffe0); // no such window
    XSync (hostDisplay, False);
    --trapDepth;
    return trappedErrors == before + 1;
}

//==============================================================================
// The frame the view lives in, which is also the host's run loop for it.
class Frame : public IPlugFrame, public Linux::IRunLoop
{
public:
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (iid, IPlugFrame::iid) || FUnknownPrivate::iidEqual (iid, FUnknown::iid))
        {
            *obj = static_cast<IPlugFrame*> (this);
            return kResultOk;
        }
        if (FUnknownPrivate::iidEqual (iid, Linux::IRunLoop::iid))
        {
            *obj = static_cast<Linux::IRunLoop*> (this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // Lives as long as the program.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    tresult PLUGIN_API resizeView (IPlugView* view, ViewRect* size) override
    {
        if (view == nullptr || size == nullptr)
            return kInvalidArgument;
        resizeHostWindows (size->getWidth(), size->getHeight());
        view->onSize (size);
        return kResultOk;
    }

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

    ::Window topLevel = 0, socket = 0;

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

    void resizeHostWindows (int width, int height)
    {
        if (topLevel == 0 || width <= 0 || height <= 0)
            return;
        XResizeWindow (hostDisplay, topLevel, (unsigned) width, (unsigned) height);
        XResizeWindow (hostDisplay, socket, (unsigned) width, (unsigned) height);
        XFlush (hostDisplay);
    }

    std::vector<Registration> handlers;
    std::vector<TimerRegistration> timers;
};

::Window makeWindow (::Window parent, int x, int y, int width, int height)
{
    const auto w = XCreateSimpleWindow (hostDisplay, parent, x, y, (unsigned) width, (unsigned) height, 0,
                                        BlackPixel (hostDisplay, DefaultScreen (hostDisplay)),
                                        WhitePixel (hostDisplay, DefaultScreen (hostDisplay)));
    XMapWindow (hostDisplay, w);
    return w;
}

// One cycle; false when the view could not be opened at all.
bool openAndLoseWindow (RawVst3Plugin& plugin, Frame& frame, ::Window mover, int cycle, bool stackHandler)
{
    const auto root = DefaultRootWindow (hostDisplay);
    frame.topLevel = makeWindow (root, 40 + 10 * cycle, 40, 700, 560);
    frame.socket = makeWindow (frame.topLevel, 0, 0, 700, 560);
    XSync (hostDisplay, False);

    IPlugView* view = plugin.controller().createView (Vst::ViewType::kEditor);
    if (view == nullptr || view->isPlatformTypeSupported (kPlatformTypeX11EmbedWindowID) != kResultTrue)
    {
        check (false, "the plug-in makes an X11 view");
        return false;
    }
    view->setFrame (&frame);
    const bool attached = view->attached (reinterpret_cast<void*> (frame.socket), kPlatformTypeX11EmbedWindowID) == kResultTrue;
    if (cycle == 0)
        check (attached && frame.hasHandlers(), "the view attaches to the host's window and registers with its run loop");
    ViewRect size;
    if (view->getSize (&size) == kResultTrue)
        frame.resizeView (view, &size);
    frame.run (400);

    if (stackHandler)
    {
        belowStackedHandler = XSetErrorHandler (stackedHandler);
        check (belowStackedHandler != hostErrorHandler, "the plug-in's window put a handler of its own in front of the host's");
    }
    if (cycle == 0)
        check (hostErrorReachesItsHandler(), "with the plug-in's window open, an error the host makes on its own connection reaches its handler");

    // The host's top-level goes away under the view, and another window moves, before removed().
    XDestroyWindow (hostDisplay, frame.topLevel);
    frame.topLevel = frame.socket = 0;
    XSync (hostDisplay, False);
    for (int i = 0; i < 8; ++i)
    {
        XMoveWindow (hostDisplay, mover, 600 + 7 * (i % 2), 300 + cycle % 5);
        XSync (hostDisplay, False);
        frame.run (15);
    }
    frame.run (150);

    view->removed();
    frame.run (100);
    view->release();
    frame.run (100);
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    bool stackHandler = false;
    int cycles = 5;
    std::string bundle;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--count")
            countOnly = true;
        else if (arg == "--stacked-handler")
            stackHandler = true;
        else if (arg == "--cycles" && i + 1 < argc)
            cycles = std::max (1, std::atoi (argv[++i]));
        else
            bundle = arg;
    }
    if (bundle.empty())
    {
        std::cerr << "usage: aulix_x11host [--count] [--stacked-handler] [--cycles N] <Aulix.vst3>" << std::endl;
        return 2;
    }

    hostDisplay = XOpenDisplay (nullptr);
    if (hostDisplay == nullptr)
    {
        std::cerr << "no X display" << std::endl;
        return 2;
    }
    XSetErrorHandler (hostErrorHandler);
    // The host's other window, which moves while the plug-in's view is being lost.
    const ::Window mover = makeWindow (DefaultRootWindow (hostDisplay), 600, 300, 120, 60);
    XSync (hostDisplay, False);

    const std::string moduleFile = bundle + "/Contents/x86_64-linux/Aulix.so";
    // Two lives of the plug-in in one process, as when a host releases every instance and later
    // makes new ones: JUCE closes its connection and opens another.
    Frame frame;
    for (int life = 1; life <= 2; ++life)
    {
        std::cout << "-- the plug-in's life " << life << std::endl;
        std::string error;
        auto plugin = RawVst3Plugin::create (moduleFile, error);
        if (plugin == nullptr)
        {
            std::cerr << error << std::endl;
            return 1;
        }

        errorsFromThePlugin = 0;
        pluginErrorsByRequest.clear();
        for (int cycle = 0; cycle < cycles; ++cycle)
            if (! openAndLoseWindow (*plugin, frame, mover, cycle, stackHandler && life == 1 && cycle == 0))
                break;

        check (errorsFromThePlugin == 0, "no error on the plug-in's connection reached the host's handler in "
                                             + std::to_string (cycles) + " windows lost (" + std::to_string (errorsFromThePlugin.load()) + ")");
        for (auto [request, count] : pluginErrorsByRequest)
            std::cout << "        request_code " << request / 1000 << ", error_code " << request % 1000 << ": " << count
                      << " error(s) on the plug-in's connection" << std::endl;
        check (untrappedHostErrors == 0, "the host's own requests made no untrapped error");

        plugin.reset();
        frame.run (100);

        if (stackHandler)
        {
            check (currentHandler() == stackedHandler, "after the release, the handler put on top of the plug-in's is still the current one");
            const int before = stackedHandlerCalls;
            check (hostErrorReachesItsHandler() && stackedHandlerCalls == before + 1,
                   "the chain from it still leads to the host's handler");
            check (dlopen (moduleFile.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr, "the plug-in's module stays loaded");
        }
        else
        {
            check (currentHandler() == hostErrorHandler, "after the release, the host's handler is the current one again");
            check (hostErrorReachesItsHandler(), "and an error on the host's connection reaches it");
        }
    }
    XSetErrorHandler (hostErrorHandler);

    XDestroyWindow (hostDisplay, mover);
    XCloseDisplay (hostDisplay);
    std::cout << (failures == 0 ? "all checks passed" : std::to_string (failures) + " check(s) failed") << std::endl;
    return failures == 0 ? 0 : 1;
}
