#pragma once

// Keeps X errors on the plug-in's own X connection away from the host's X error handler.
//
// JUCE opens an X connection of its own inside the plug-in and, outside a standalone app,
// installs no error handler, while Xlib keeps one handler for the whole process: the host's.
// An error on our connection (a window that the window manager or the host has just
// destroyed, asked about by JUCE after a focus change or a root ConfigureNotify) then reaches
// the host's handler, and GTK's prints it and exits: the host vanishes with its unsaved
// session. Xlib also lets a program hook the conversion of each error on one connection;
// when the hook answers False the error goes no further. The filter is that hook, on JUCE's
// connection only: the host's handler is never replaced, so the order in which the host sets
// its handler, traps errors round plug-in calls or stacks handlers makes no difference, and
// the hook goes away with the connection.
namespace XErrorFilter
{
// Drops every error of JUCE's open X connection from now until JUCE closes it. In a plug-in
// JUCE opens its connection before the first instance is made: call it from the instance's
// constructor (again for every instance: JUCE's next connection, after every instance has
// gone, needs it too; on a covered connection it changes nothing). It does nothing while JUCE
// has no connection (a program that has not used the window system).
void coverPluginDisplay();
} // namespace XErrorFilter
