/*
 * Drives the X server on its own connection: XTest fakes pointer motion and button 1, grabs copy
 * root-window pixels into a JUCE RGB image, and dropFile runs the XDND exchange from a 1x1 source
 * window made at construction. In a drop, findDropTarget picks the window under the point,
 * sendClientMessage sends Enter, Position and Drop, and answerSelectionRequests, run between those
 * messages, serves the URI list and notes XdndFinished. Every method but isOpen uses the display,
 * so isOpen must be true first.
 */
#include "XInput.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

XInput::XInput() : display (XOpenDisplay (nullptr))
{
    if (display != nullptr)
        source = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1, 1, 0, 0, 0);
}

XInput::~XInput()
{
    if (display != nullptr)
    {
        XDestroyWindow (display, source);
        XCloseDisplay (display);
    }
}

void XInput::moveTo (juce::Point<int> p)
{
    // Screen -1 means the current screen, so the position is in root-window coordinates.
    XTestFakeMotionEvent (display, -1, p.x, p.y, CurrentTime);
    XFlush (display);
}

void XInput::press()
{
    // Button 1 is the left button; True presses it, release sends False.
    XTestFakeButtonEvent (display, 1, True, CurrentTime);
    XFlush (display);
}

void XInput::release()
{
    XTestFakeButtonEvent (display, 1, False, CurrentTime);
    XFlush (display);
}

void XInput::drag (juce::Point<int> from, juce::Point<int> to, int steps, const std::function<void()>& between)
{
    moveTo (from);
    // Running `between` after each event lets the host handle it before the next one arrives.
    between();
    press();
    between();
    for (int i = 1; i <= steps; ++i)
    {
        // Multiplying before dividing makes the last step land exactly on `to`: from 0 to 100 in
        // 12 steps, step 1 is 100/12 = 8 and step 12 is 100.
        moveTo (from + (to - from) * i / steps);
        between();
    }
    release();
    between();
}

void XInput::click (juce::Point<int> at, const std::function<void()>& between)
{
    moveTo (at);
    between();
    press();
    between();
    release();
    between();
}

juce::Image XInput::grab (juce::Rectangle<int> area)
{
    juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), true);
    auto* x = XGetImage (display, DefaultRootWindow (display), area.getX(), area.getY(), (unsigned) area.getWidth(),
                         (unsigned) area.getHeight(), AllPlanes, ZPixmap);
    // When the grab fails, the cleared, black image is returned.
    if (x == nullptr)
        return image;

    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);
    for (int py = 0; py < area.getHeight(); ++py)
        for (int px = 0; px < area.getWidth(); ++px)
        {
            const auto v = XGetPixel (x, px, py);
            // The shifts fit masks of 8 bits each at bits 16, 8 and 0, as a 24-bit TrueColor
            // visual has.
            pixels.setPixelColour (px, py, juce::Colour ((juce::uint8) ((v & x->red_mask) >> 16),
                                                         (juce::uint8) ((v & x->green_mask) >> 8),
                                                         (juce::uint8) (v & x->blue_mask)));
        }
    XDestroyImage (x);
    return image;
}

::Window XInput::findDropTarget (juce::Point<int> at)
{
    const auto aware = XInternAtom (display, "XdndAware", False);
    const auto root = DefaultRootWindow (display);
    ::Window window = root, found = 0;

    // Each pass descends one level to the child under the point and ends when there is none; a
    // later XdndAware window overwrites `found`, so the deepest one wins.
    for (;;)
    {
        int lx = 0, ly = 0;
        ::Window child = 0;
        if (! XTranslateCoordinates (display, root, window, at.x, at.y, &lx, &ly, &child) || child == 0)
            break;
        window = child;

        int count = 0;
        if (auto* properties = XListProperties (display, window, &count))
        {
            for (int i = 0; i < count; ++i)
                if (properties[i] == aware)
                    found = window;
            XFree (properties);
        }
    }
    return found;
}

void XInput::sendClientMessage (::Window target, Atom type, long l0, long l1, long l2, long l3, long l4)
{
    XEvent e {};
    e.xclient.type = ClientMessage;
    e.xclient.display = display;
    e.xclient.window = target;
    e.xclient.message_type = type;
    // Format 32 makes the payload five longs.
    e.xclient.format = 32;
    e.xclient.data.l[0] = l0;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent (display, target, False, NoEventMask, &e);
    XFlush (display);
}

void XInput::answerSelectionRequests (const juce::String& uriList)
{
    const auto finished = XInternAtom (display, "XdndFinished", False);

    // Drains every pending event on this connection; any event other than a selection request or
    // XdndFinished is dropped.
    while (XPending (display) > 0)
    {
        XEvent e;
        XNextEvent (display, &e);

        if (e.type == SelectionRequest)
        {
            const auto& r = e.xselectionrequest;
            // The URI list goes into the property the requestor named, in the target type it asked
            // for; the SelectionNotify then tells it the data is there.
            XChangeProperty (display, r.requestor, r.property, r.target, 8, PropModeReplace,
                             reinterpret_cast<const unsigned char*> (uriList.toRawUTF8()),
                             (int) uriList.getNumBytesAsUTF8());
            XEvent reply {};
            reply.xselection.type = SelectionNotify;
            reply.xselection.display = display;
            reply.xselection.requestor = r.requestor;
            reply.xselection.selection = r.selection;
            reply.xselection.target = r.target;
            reply.xselection.property = r.property;
            reply.xselection.time = r.time;
            XSendEvent (display, r.requestor, False, NoEventMask, &reply);
            XFlush (display);
        }
        else if (e.type == ClientMessage && e.xclient.message_type == finished)
        {
            dropFinished = true;
        }
    }
}

bool XInput::dropFile (const juce::File& file, juce::Point<int> at, const std::function<void()>& between)
{
    const auto target = findDropTarget (at);
    if (target == 0)
        return false;

    auto atom = [this] (const char* name) { return XInternAtom (display, name, False); };
    // Entries of a text/uri-list end in CR LF.
    const auto uriList = juce::URL (file).toString (false) + "\r\n";
    dropFinished = false;

    XSetSelectionOwner (display, atom ("XdndSelection"), source, CurrentTime);
    auto step = [&]
    {
        // One step serves requests and runs the host loop ten times, so the target can answer.
        for (int i = 0; i < 10; ++i)
        {
            answerSelectionRequests (uriList);
            between();
        }
    };

    // Version 3, one type given in the message itself.
    sendClientMessage (target, atom ("XdndEnter"), (long) source, 3L << 24, (long) atom ("text/uri-list"), 0, 0);
    step();
    // The point is packed x in the high 16 bits, y in the low: (100, 50) gives 100 << 16 | 50 =
    // 6553650.
    sendClientMessage (target, atom ("XdndPosition"), (long) source, 0, ((long) at.x << 16) | (long) at.y, CurrentTime,
                       (long) atom ("XdndActionCopy"));
    step();
    sendClientMessage (target, atom ("XdndDrop"), (long) source, 0, CurrentTime, 0, 0);

    // Up to 30 more steps wait for XdndFinished; false if it never comes.
    for (int i = 0; i < 30 && ! dropFinished; ++i)
        step();
    return dropFinished;
}
