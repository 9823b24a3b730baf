#pragma once

// Keeps X errors on the plug-in's own X connection away from the host's X error handler.
//
// JUCE opens an X connection of its own inside the plug-in and, outside a standalone app,
// installs no error handler, while Xlib keeps one handler for the whole process. An error on
// our connection (a window that the window manager or the host has just destroyed, asked about
// by JUCE after a focus change or a root ConfigureNotify) then reaches the host's handler, and
// GTK's prints it and exits: the host vanishes with its unsaved session. The filter is a
// process-wide handler that drops the errors of our connection and hands every other error to
// the handler it replaced, so the host's own errors, and its error traps, work as before.
namespace XErrorFilter
{
// Filters JUCE's connection from now until JUCE closes it, when the handler it replaced is put
// back if the filter is still the current one. If another handler was installed on top in the
// meantime, that one may hand errors down to the filter at any time: the filter then stays in
// the chain, passing everything on, and the module is kept loaded so that it never dangles.
// In a plug-in JUCE opens its connection before the first instance is made: call it from the
// instance's constructor. It does nothing while the filter is in place, or while JUCE has no
// connection (a program that has not used the window system yet).
void coverPluginDisplay();
} // namespace XErrorFilter
