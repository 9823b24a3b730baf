#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/XErrorFilter.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace
{
using ErrorHandler = int (*) (Display*, XErrorEvent*);
using SetErrorHandler = ErrorHandler (*) (ErrorHandler);

// Xlib calls the handler on whichever thread reads the error, the host's included: what it reads
// is atomic. The rest belongs to installing and removing, under chainLock.
std::atomic<const Display*> ownDisplay { nullptr };
std::atomic<ErrorHandler> replaced { nullptr };
std::atomic<bool> inChain { false };
std::mutex chainLock;
// libX11's XSetErrorHandler, kept from the first install: at unload JUCE's symbol table is gone.
SetErrorHandler setErrorHandler = nullptr;

int filterXError (Display* display, XErrorEvent* event)
{
    const Display* own = ownDisplay.load (std::memory_order_acquire);
    if (own != nullptr && event->display == own)
        return 0;

    // The first install learns the handler it replaced only once Xlib has handed it over.
    ErrorHandler next = replaced.load (std::memory_order_acquire);
    while (next == nullptr && inChain.load (std::memory_order_acquire))
    {
        std::this_thread::yield();
        next = replaced.load (std::memory_order_acquire);
    }
    return next != nullptr ? next (display, event) : 0;
}

// Called with chainLock held, like removeLocked.
void installLocked (const Display* display, SetErrorHandler setHandler)
{
    ownDisplay.store (display, std::memory_order_release);
    // Still in the chain below another handler from an earlier connection: only the
    // connection changes (installing again would make that handler and ours call each other).
    if (inChain.load())
        return;
    setErrorHandler = setHandler;
    inChain.store (true, std::memory_order_release);
    replaced.store (setErrorHandler (filterXError), std::memory_order_release);
}

void removeLocked()
{
    if (inChain.load())
    {
        // Xlib has no getter: putting the filter on top (a no-op when it is there) tells what was.
        const ErrorHandler current = setErrorHandler (filterXError);
        if (current == filterXError)
        {
            setErrorHandler (replaced.load());
            inChain.store (false, std::memory_order_release);
        }
        else
        {
            setErrorHandler (current);
            // Another handler may hand errors down to the filter at any time: its code must stay.
            Dl_info info {};
            if (dladdr (reinterpret_cast<void*> (&filterXError), &info) != 0 && info.dli_fname != nullptr)
                dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
    }
    ownDisplay.store (nullptr, std::memory_order_release);
}

// Lives from the first instance until JUCE closes its connection: JUCE deletes its
// DeletedAtShutdown objects in reverse order of creation, and the window system (which owns
// the connection) existed before this.
class ConnectionCloseWatch : public juce::DeletedAtShutdown
{
public:
    explicit ConnectionCloseWatch (::Display* d) : display (d) {}

    ~ConnectionCloseWatch() override
    {
        {
            // Errors of requests already sent (the destroyed windows of a closed view, say)
            // arrive with the next reply: let them reach the filter, not the host.
            juce::XWindowSystemUtilities::ScopedXLock xLock;
            juce::X11Symbols::getInstance()->xSync (display, False);
        }
        const std::lock_guard<std::mutex> lock (chainLock);
        removeLocked();
        current = nullptr;
    }

    // The watch of the open connection, under chainLock.
    static inline ConnectionCloseWatch* current = nullptr;

private:
    ::Display* const display;
};

// A module unloaded while JUCE still held its connection (a host that never released the
// plug-in) must not leave the host's handler chain pointing into unmapped code.
struct UnloadGuard
{
    ~UnloadGuard()
    {
        const std::lock_guard<std::mutex> lock (chainLock);
        removeLocked();
    }
} unloadGuard;
} // namespace

void XErrorFilter::coverPluginDisplay()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    if (windowSystem == nullptr || ! windowSystem->isX11Available() || windowSystem->getDisplay() == nullptr)
        return;

    const std::lock_guard<std::mutex> lock (chainLock);
    if (ConnectionCloseWatch::current != nullptr)
        return;
    installLocked (windowSystem->getDisplay(), juce::X11Symbols::getInstance()->xSetErrorHandler);
    ConnectionCloseWatch::current = new ConnectionCloseWatch (windowSystem->getDisplay());
}
