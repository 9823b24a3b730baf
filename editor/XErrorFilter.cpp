#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/XErrorFilter.h"

#include <X11/Xproto.h>
#include <dlfcn.h>

namespace
{
// libX11's hook for turning an error read off one connection into an XErrorEvent
// (XESetWireToError, InitExt.c). _XError (XlibInt.c) calls it, with the connection locked,
// before the process-wide handler, and drops the error when it answers False.
using WireToError = Bool (*) (Display*, XErrorEvent*, xError*);
using SetWireToError = WireToError (*) (Display*, int, WireToError);

Bool dropError (Display*, XErrorEvent*, xError*)
{
    return False;
}

// JUCE opens libX11 itself and the module does not link it: the setter is looked up in the
// library that JUCE's own Xlib functions come from, each time (libX11 may be unloaded and
// loaded again with JUCE's next connection, where no host keeps it).
SetWireToError findSetWireToError()
{
    Dl_info info {};
    auto* xlibFunction = reinterpret_cast<void*> (juce::X11Symbols::getInstance()->xSync);
    if (dladdr (xlibFunction, &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    void* xlib = dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (xlib == nullptr)
        return nullptr;
    auto setter = reinterpret_cast<SetWireToError> (dlsym (xlib, "XESetWireToError"));
    dlclose (xlib); // JUCE holds its own reference while its connection is open
    return setter;
}
} // namespace

void XErrorFilter::coverPluginDisplay()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    if (windowSystem == nullptr || ! windowSystem->isX11Available() || windowSystem->getDisplay() == nullptr)
        return;
    const auto setWireToError = findSetWireToError();
    if (setWireToError == nullptr)
        return;

    // The one error JUCE itself must see on this connection is its MIT-SHM probe
    // (XSHMHelpers::isShmAvailable: a temporary process-wide handler catches the error of an
    // XShmAttach that the server cannot do, as on a remote display). In JUCE 7.0.5 the probe
    // runs once, inside initialiseXDisplay, while the window system is being made: before
    // getInstanceWithoutCreating returns it, so before this hook. A hook in place before the
    // probe would make JUCE draw through shared memory the server cannot attach, into a blank
    // window. No other JUCE code of a plug-in traps X errors.
    //
    // libX11 (1.8 on) gives every connection its lock when it loads, and the setter takes it:
    // the hook may go in while JUCE's message thread or the host's run loop reads the
    // connection. Holding the display's lock across the whole table makes it go in at once,
    // so no error is converted with half of the codes hooked.
    auto* display = windowSystem->getDisplay();
    const juce::XWindowSystemUtilities::ScopedXLock xLock;
    for (int errorCode = 0; errorCode < 256; ++errorCode)
        setWireToError (display, errorCode, dropError);
}
