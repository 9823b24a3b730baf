/*
 * Tests the room view's mouse handling, parameter writes, host sync and marker layout against a
 * real processor. RoomViewFixture builds a view with a blank plan and a 10 m wide room, and binds
 * all moveable points to the processor's position parameters. A host change becomes visible only
 * in two steps: set the parameter, then call pollBindings, which setHostValue does together.
 * RecordingHost logs the gesture begin, change and end events for the position parameters. Tests
 * drain it with take() after setup, so the check sees only what the action under test sent.
 */
#include <gtest/gtest.h>

#include "editor/RoomComponent.h"
#include "processor/AulixAudioProcessor.h"
#include "tools/roomfixture/RoomFixture.h"
#include "EditorTestSupport.h"

#include <cmath>
#include <mutex>
#include <thread>

using editortest::mouseAt;
using editortest::pumpMessages;

namespace
{
// Point 0's IDs carry no suffix and every other point appends its number: xId (0) is
// "moveablePosX", xId (5) is "moveablePosX5".
juce::String xId (int point) { return point == 0 ? juce::String ("moveablePosX") : "moveablePosX" + juce::String (point); }
juce::String yId (int point) { return point == 0 ? juce::String ("moveablePosY") : "moveablePosY" + juce::String (point); }

// What the host hears of the position parameters, in order.
class RecordingHost : public juce::AudioProcessorListener
{
public:
    // Listening starts in the constructor and stops in the destructor, so a recorder must be
    // destroyed before its processor. Declaring it after the fixture or processor gives that
    // order.
    explicit RecordingHost (AulixAudioProcessor& p) : processor (p) { processor.addListener (this); }
    ~RecordingHost() override { processor.removeListener (this); }

    // A change carries its value; the gesture callbacks below pass -1 so that record leaves the
    // value out.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        record (index, "change", value);
    }
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { record (index, "begin", -1.0f); }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override { record (index, "end", -1.0f); }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

    // Returns everything recorded since the last call and leaves the list empty. Calling it once
    // after setup discards the events that setup produced.
    std::vector<juce::String> take()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return std::exchange (events, {});
    }

private:
    // The cast yields null for parameters without an ID; those and any ID not starting with
    // "moveablePos" are dropped. Values print with four decimals, giving entries such as "change
    // moveablePosY 0.7500". The lock is needed because tests call setValueNotifyingHost from a
    // second thread.
    void record (int index, const char* what, float value)
    {
        auto* p = dynamic_cast<juce::AudioProcessorParameterWithID*> (processor.getParameters()[index]);
        if (p == nullptr || ! p->paramID.startsWith ("moveablePos"))
            return;
        auto text = juce::String (what) + " " + p->paramID;
        // Zero passes this check, so a real change to 0.0 still prints its value; only the -1 of
        // gesture events is omitted.
        if (value >= 0.0f)
            text << " " << juce::String (value, 4);
        const std::lock_guard<std::mutex> lock (mutex);
        events.push_back (text);
    }

    juce::AudioProcessor& processor;
    std::mutex mutex;
    std::vector<juce::String> events;
};

// Counts relayouts: the attachments' callbacks relayout through resized().
class CountingRoomComponent : public RoomComponent
{
public:
    // Counting calls lets a test check that one host change relayouts exactly once and that a
    // repeated identical value relayouts not at all.
    void resized() override
    {
        ++relayouts;
        RoomComponent::resized();
    }
    int relayouts = 0;
};

// A room view as the editor shows it: plan, geometry, all 64 points bound.
struct RoomViewFixture
{
    // With the defaults the room is 10 m by 7.5 m, matching the 400 x 300 plan, so both axes share
    // 40 px per metre.
    explicit RoomViewFixture (int width = 400, int height = 300)
    {
        view.setBounds (0, 0, width, height);
        // The plan must be present: WithoutAPlanTheMouseChangesNothing shows that a view without
        // one ignores the mouse.
        view.plan = juce::Image (juce::Image::RGB, width, height, true);
        view.roomWidth = 10.0;
        view.roomHeight = 10.0 * height / width;
        // All maxMoveable points are bound, so a test can drive any index up to 63 without further
        // setup.
        for (int i = 0; i < RoomComponent::maxMoveable; ++i)
            view.attachToParameters (*parameter (xId (i)), *parameter (yId (i)), i);
    }

    juce::RangedAudioParameter* parameter (const juce::String& id) { return processor.parameters.getParameter (id); }

    // A host change, and the window's next poll that shows it.
    void setHostValue (const juce::String& id, float value)
    {
        // setValueNotifyingHost alone does not move the marker; pollBindings stands in for the
        // window's periodic poll that applies it.
        parameter (id)->setValueNotifyingHost (value);
        view.pollBindings();
    }

    // Writes and polls x first and then y, so the view relayouts for each coordinate.
    void placePoint (int point, float x, float y)
    {
        setHostValue (xId (point), x);
        setHostValue (yId (point), y);
    }

    // The count is set before the type, because the type change decides which moving markers are
    // visible, as MoveableTypeSetsColoursVisibilityAndLabels shows.
    void showMoving (RoomMoveableType type, int count)
    {
        view.numMoveable = count;
        view.setSourceReceiverMoveable (type);
    }

    // Bounds of a marker centred at (x, y): truncated toward zero.
    static juce::Rectangle<int> markerAt (double x, double y) { return { (int) (x - 12.5), (int) (y - 12.5), 25, 25 }; }

    // Down and up at one point with no drag in between, so the click selects without moving
    // anything.
    void click (float x, float y)
    {
        view.mouseDown (mouseAt (view, x, y));
        view.mouseUp (mouseAt (view, x, y));
    }

    // Members are destroyed in reverse order, so the view and its attachments go before the
    // processor whose parameters they hold.
    AulixAudioProcessor processor;
    CountingRoomComponent view;
};
} // namespace

// Before any click, marker 0 already carries the selection ring. All 64 moving markers start
// hidden, 25 px square at the origin and kept on top.
TEST (RoomComponent, ConstructedState)
{
    RoomComponent view;
    EXPECT_EQ (view.selectedIndex, 0);
    EXPECT_TRUE (view.moveableHandles[0].selected);
    EXPECT_FALSE (view.moveableHandles[1].selected);
    EXPECT_FALSE (view.triangle.isVisible());
    EXPECT_FALSE (view.radiusHandle.isVisible());
    EXPECT_EQ (view.sourceColour.getARGB(), 0xffff4040u);
    EXPECT_EQ (view.receiverColour.getARGB(), 0xff007dffu);
    for (int i = 0; i < RoomComponent::maxMoveable; ++i)
    {
        const auto& h = view.moveableHandles[(size_t) i];
        EXPECT_FALSE (h.isVisible());
        EXPECT_TRUE (h.isAlwaysOnTop());
        EXPECT_EQ (h.getBounds(), juce::Rectangle<int> (0, 0, 25, 25));
        EXPECT_EQ (h.highlightColour.getARGB(), 0xff323232u);
    }
    // Marker 0 is drawn in front of marker 1, the fixed markers behind both.
    EXPECT_GT (view.getIndexOfChildComponent (&view.moveableHandles[0]), view.getIndexOfChildComponent (&view.moveableHandles[1]));
    // A higher child index is painted later and so appears in front.
    EXPECT_LT (view.getIndexOfChildComponent (&view.fixedHandles[63]), view.getIndexOfChildComponent (&view.radiusHandle));
}

// A 25 px marker is hit only when the click is less than 12.5 px from its centre on each axis. At
// 201 px the centre is 100.5, so 113 and 88 miss. The click at (89, 112) is 11.5 px off on both
// axes and hits even though it lies 16.3 px away diagonally, so the hit area is a square, not a
// circle.
TEST (RoomComponent, ClickHitsWithinHalfAMarker)
{
    struct Case
    {
        int viewSize; // the marker at (0.5, 0.5) is centred at half of it
        int x, y;
        bool hit;
    };
    const Case cases[] = {
        { 200, 112, 100, true },  { 200, 88, 100, true },   { 200, 100, 112, true }, { 200, 100, 88, true },
        { 200, 113, 100, false }, { 200, 100, 113, false }, { 200, 87, 100, false },
        // Centre at 100.5: 12.5 px away on either axis is outside.
        { 201, 113, 100, false }, { 201, 88, 100, false },  { 201, 100, 113, false }, { 201, 100, 88, false },
        { 201, 112, 100, true },  { 201, 89, 112, true },
    };
    for (const auto& c : cases)
    {
        RoomViewFixture f (c.viewSize, c.viewSize);
        f.showMoving (sourceLocked, 1);
        f.placePoint (0, 0.5f, 0.5f);
        f.click ((float) c.x, (float) c.y);
        // A miss leaves no selection, which the view marks with -1.
        EXPECT_EQ (f.view.selectedIndex, c.hit ? 0 : -1) << c.viewSize << " px view, click at " << c.x << ", " << c.y;
        EXPECT_EQ (f.view.moveableHandles[0].selected, c.hit);
    }
}

// Markers 2 and 3 both sit at (200, 150) in the 400 x 300 view, and (203, 148) falls within both.
// The lower index wins and is also painted in front, so the ring the user sees belongs to the
// marker that was chosen.
TEST (RoomComponent, OverlappingMarkersSelectTheLowerIndex)
{
    RoomViewFixture f;
    f.showMoving (receiverLocked, 4);
    f.placePoint (0, 0.9f, 0.9f);
    f.placePoint (1, 0.1f, 0.9f);
    f.placePoint (2, 0.5f, 0.5f);
    f.placePoint (3, 0.5f, 0.5f);
    f.click (203.0f, 148.0f);
    EXPECT_EQ (f.view.selectedIndex, 2);
    EXPECT_TRUE (f.view.moveableHandles[2].selected);
    EXPECT_FALSE (f.view.moveableHandles[3].selected);
    EXPECT_GT (f.view.getIndexOfChildComponent (&f.view.moveableHandles[2]),
               f.view.getIndexOfChildComponent (&f.view.moveableHandles[3]));
}

// Marker 1 would be at (100, 150), where the mouse goes down. Because it is hidden, the press and
// drag must select nothing and write nothing, and its x stays at 0.25.
TEST (RoomComponent, HiddenMarkerIsNeverHit)
{
    RoomViewFixture f;
    RecordingHost host (f.processor);
    f.showMoving (sourceLocked, 5); // one shared receiver: markers 1 to 63 hidden
    f.placePoint (0, 0.9f, 0.9f);
    f.placePoint (1, 0.25f, 0.5f);
    // Discards the events from placing the points so that the emptiness check below sees only the
    // mouse's effect.
    host.take();
    EXPECT_FALSE (f.view.moveableHandles[1].isVisible());
    f.view.mouseDown (mouseAt (f.view, 100.0f, 150.0f));
    f.view.mouseDrag (mouseAt (f.view, 300.0f, 50.0f));
    f.view.mouseUp (mouseAt (f.view, 300.0f, 50.0f));
    EXPECT_EQ (f.view.selectedIndex, -1);
    EXPECT_TRUE (host.take().empty());
    EXPECT_EQ (f.parameter ("moveablePosX1")->getValue(), 0.25f);
}

// Two rings at once would show two selections: a miss clears the previous one.
TEST (RoomComponent, ClickThatMissesClearsThePreviousRing)
{
    // The markers sit at (100, 150) and (300, 150); (200, 20) is far from both.
    RoomViewFixture f;
    f.showMoving (receiverLocked, 2);
    f.placePoint (0, 0.25f, 0.5f);
    f.placePoint (1, 0.75f, 0.5f);
    f.click (100.0f, 150.0f);
    ASSERT_EQ (f.view.selectedIndex, 0);
    f.click (200.0f, 20.0f);
    EXPECT_EQ (f.view.selectedIndex, -1);
    EXPECT_FALSE (f.view.moveableHandles[0].selected);
    f.click (300.0f, 150.0f);
    EXPECT_EQ (f.view.selectedIndex, 1);
    EXPECT_FALSE (f.view.moveableHandles[0].selected);
    EXPECT_TRUE (f.view.moveableHandles[1].selected);
}

// Covers the first, a middle and the last index. The drag from (100, 150) to (200, 75) gives x =
// 200 / 400 = 0.5 and y = 1 - 75 / 300 = 0.75, with y measured up from the bottom. Both gestures
// open before either value changes and close after both.
TEST (RoomComponent, DragWritesBothParametersInsideGestures)
{
    for (int point : { 0, 5, 63 })
    {
        RoomViewFixture f;
        RecordingHost host (f.processor);
        f.showMoving (receiverLocked, point + 1);
        f.placePoint (point, 0.25f, 0.5f); // alone; the others wait at (0.1, 0.1)
        host.take();

        f.view.mouseDown (mouseAt (f.view, 100.0f, 150.0f));
        f.view.mouseDrag (mouseAt (f.view, 200.0f, 75.0f));
        f.view.mouseUp (mouseAt (f.view, 200.0f, 75.0f));

        const std::vector<juce::String> expected = {
            "begin " + xId (point), "begin " + yId (point),
            "change " + xId (point) + " 0.5000", "change " + yId (point) + " 0.7500",
            "end " + xId (point), "end " + yId (point),
        };
        EXPECT_EQ (host.take(), expected) << "point " << point;
        EXPECT_EQ (f.view.selectedIndex, point);
        // The marker follows the drag: centred at (200, 75), its bounds start at (187, 62).
        EXPECT_EQ (f.view.moveableHandles[(size_t) point].getBounds(), RoomViewFixture::markerAt (200, 75));
    }
}

// The drag to (-50, 420) maps to x = -0.125 and y = 1 - 1.4 = -0.4, both pinned to 0. The drag to
// (1000, -30) maps to x = 2.5 and y = 1.1, both pinned to 1.
TEST (RoomComponent, DragBeyondTheEdgesPinsAtZeroAndOne)
{
    RoomViewFixture f;
    f.showMoving (sourceLocked, 1);
    f.placePoint (0, 0.5f, 0.5f);
    f.view.mouseDown (mouseAt (f.view, 200.0f, 150.0f));

    f.view.mouseDrag (mouseAt (f.view, -50.0f, 420.0f));
    EXPECT_EQ (f.parameter ("moveablePosX")->getValue(), 0.0f);
    EXPECT_EQ (f.parameter ("moveablePosY")->getValue(), 0.0f);

    f.view.mouseDrag (mouseAt (f.view, 1000.0f, -30.0f));
    EXPECT_EQ (f.parameter ("moveablePosX")->getValue(), 1.0f);
    EXPECT_EQ (f.parameter ("moveablePosY")->getValue(), 1.0f);
    f.view.mouseUp (mouseAt (f.view, 1000.0f, -30.0f));
}

// The double click at (205, 145) uses the same mapping as a drag: x = 0.5125 and y = 1 - 145 /
// 300, about 0.5167.
TEST (RoomComponent, DoubleClickMovesTheMarkerLikeADragStep)
{
    RoomViewFixture f;
    f.showMoving (sourceLocked, 1);
    f.placePoint (0, 0.5f, 0.5f);
    f.view.mouseDown (mouseAt (f.view, 205.0f, 145.0f, 2));
    f.view.mouseDoubleClick (mouseAt (f.view, 205.0f, 145.0f, 2));
    f.view.mouseUp (mouseAt (f.view, 205.0f, 145.0f, 2));
    EXPECT_FLOAT_EQ (f.parameter ("moveablePosX")->getValue(), 205.0f / 400.0f);
    EXPECT_FLOAT_EQ (f.parameter ("moveablePosY")->getValue(), 1.0f - 145.0f / 300.0f);
}

// With the plan cleared, the press, drag and double click send the host nothing. The selection
// stays at its constructed value of 0.
TEST (RoomComponent, WithoutAPlanTheMouseChangesNothing)
{
    RoomViewFixture f;
    RecordingHost host (f.processor);
    f.showMoving (sourceLocked, 1);
    f.placePoint (0, 0.5f, 0.5f);
    host.take();
    f.view.plan = {};
    f.view.mouseDown (mouseAt (f.view, 200.0f, 150.0f));
    f.view.mouseDrag (mouseAt (f.view, 20.0f, 20.0f));
    f.view.mouseDoubleClick (mouseAt (f.view, 20.0f, 20.0f, 2));
    f.view.mouseUp (mouseAt (f.view, 20.0f, 20.0f));
    EXPECT_TRUE (host.take().empty());
    EXPECT_EQ (f.view.selectedIndex, 0);
    EXPECT_EQ (f.parameter ("moveablePosX")->getValue(), 0.5f);
}

// The size drops to zero between the press and the drag, leaving no width or height to map a pixel
// against. The parameters are expected unchanged.
TEST (RoomComponent, ZeroSizeViewIgnoresDrags)
{
    RoomViewFixture f;
    f.showMoving (sourceLocked, 1);
    f.placePoint (0, 0.5f, 0.5f);
    f.view.mouseDown (mouseAt (f.view, 200.0f, 150.0f));
    f.view.setBounds (0, 0, 0, 0);
    f.view.mouseDrag (mouseAt (f.view, 10.0f, 10.0f));
    f.view.mouseUp (mouseAt (f.view, 10.0f, 10.0f));
    EXPECT_EQ (f.parameter ("moveablePosX")->getValue(), 0.5f);
    EXPECT_EQ (f.parameter ("moveablePosY")->getValue(), 0.5f);
}

// Setting y to 0.25 places the marker 225 px from the top, because 300 - 0.25 x 300 = 225, so its
// bounds start at (187, 212). Sending the same value again must not relayout.
TEST (RoomComponent, HostChangeMovesTheMarkerAndAnIdenticalValueRelaysNothing)
{
    RoomViewFixture f;
    RecordingHost host (f.processor);
    f.showMoving (sourceLocked, 1);
    f.placePoint (0, 0.5f, 0.5f);

    // Resets the count so that only the relayouts from the host changes below are counted.
    f.view.relayouts = 0;
    f.setHostValue ("moveablePosY", 0.25f);
    EXPECT_EQ (f.view.relayouts, 1);
    EXPECT_EQ (f.view.moveableHandles[0].getBounds(), RoomViewFixture::markerAt (200, 225)); // 0.75 x 300 from the top
    EXPECT_EQ (f.view.moveablePositions[0].y, 0.25);

    f.setHostValue ("moveablePosY", 0.25f);
    EXPECT_EQ (f.view.relayouts, 1);

    // A drag step onto the marker's own position sends the host nothing.
    f.view.mouseDown (mouseAt (f.view, 200.0f, 225.0f));
    // Discards any gesture-begin events from the press, so only the drag step is judged.
    host.take();
    // Dragging to (200, 225) maps back to exactly 0.5 and 0.25, the current values, so no change
    // is sent.
    f.view.mouseDrag (mouseAt (f.view, 200.0f, 225.0f));
    EXPECT_TRUE (host.take().empty());
    f.view.mouseUp (mouseAt (f.view, 200.0f, 225.0f));

    // Automation from another thread arrives with the next poll.
    std::thread automation ([&] { f.parameter ("moveablePosX")->setValueNotifyingHost (0.75f); });
    // Joining first ensures the value is written before the poll reads it; the marker then moves
    // to x = 0.75 x 400 = 300.
    automation.join();
    f.view.pollBindings();
    EXPECT_EQ (f.view.moveableHandles[0].getBounds(), RoomViewFixture::markerAt (300, 225));
}

// The view is destroyed mid-drag while an unpolled change is pending. The check expects the
// automation's change, then gesture ends for both coordinates.
TEST (RoomComponent, DestroyedWithAChangeQueuedAndADragOpen)
{
    AulixAudioProcessor processor;
    RecordingHost host (processor);
    auto* x = processor.parameters.getParameter ("moveablePosX");
    auto* y = processor.parameters.getParameter ("moveablePosY");
    // The point is set to the centre before binding, so the view finds its marker at (200, 150),
    // where the press lands.
    x->setValueNotifyingHost (0.5f);
    y->setValueNotifyingHost (0.5f);

    auto view = std::make_unique<RoomComponent>();
    view->setBounds (0, 0, 400, 300);
    view->plan = juce::Image (juce::Image::RGB, 400, 300, true);
    view->roomWidth = 10.0;
    view->attachToParameters (*x, *y, 0);
    view->setSourceReceiverMoveable (sourceLocked);
    view->mouseDown (mouseAt (*view, 200.0f, 150.0f));
    // Drops the setup writes and whatever the press sent, keeping only what follows.
    host.take();

    // Automation moves the marker's parameter on another thread; then the view goes with its
    // editor in mid-drag, before any poll. Nothing reaches the destroyed view, and the host
    // sees the gesture end.
    std::thread automation ([&] { y->setValueNotifyingHost (0.3f); });
    automation.join();
    view.reset();
    // Delivers anything posted to the message loop, so events sent asynchronously during teardown
    // are recorded before the check.
    pumpMessages();
    EXPECT_EQ (host.take(), (std::vector<juce::String> { "change moveablePosY 0.3000", "end moveablePosX", "end moveablePosY" }));
}

// The cases run in order on one view, so each starts from the state the previous one left. With
// sourceLocked, fixed markers take the source colour and only one unlabelled moving marker shows.
// With receiverLocked, the colours swap and all five moving markers show, numbered from 1.
// bothMoveable and the out-of-range 7 leave colours, visibility and labels untouched, but
// moveableType still records the value given.
TEST (RoomComponent, MoveableTypeSetsColoursVisibilityAndLabels)
{
    RoomComponent view;
    // Three nodes and two fixed elements give the node and fixed markers something to colour.
    view.setPotentialGridPointPositionsAndOrientations ({ { 1, 1, 0 }, { 2, 1, 0 }, { 1, 2, 0 } }, { {}, {}, {} }, "zyx");
    view.setNonMoveablePositions ({ { 5, 5, 0 }, { 6, 5, 0 } }, { {}, {} }, "zyx");
    view.numMoveable = 5;

    struct Case
    {
        RoomMoveableType type;
        juce::uint32 fixed, moving, nodes;
        int visibleMoving;
        bool numbered;
    };
    const Case cases[] = {
        { sourceLocked, 0xffff4040, 0xff007dff, 0xff48a2ff, 1, false },
        { receiverLocked, 0xff007dff, 0xffff4040, 0xffff7676, 5, true },
        { bothMoveable, 0xff007dff, 0xffff4040, 0xffff7676, 5, true }, // leaves them as they were
        { (RoomMoveableType) 7, 0xff007dff, 0xffff4040, 0xffff7676, 5, true },
    };
    for (const auto& c : cases)
    {
        view.setSourceReceiverMoveable (c.type);
        SCOPED_TRACE ("type " + juce::String ((int) c.type));
        EXPECT_EQ (view.moveableType, c.type);
        EXPECT_EQ (view.fixedColour.getARGB(), c.fixed);
        for (auto& h : view.fixedHandles)
            EXPECT_EQ (h.fillColour.getARGB(), c.fixed);
        for (int i = 0; i < RoomComponent::maxMoveable; ++i)
        {
            const auto& h = view.moveableHandles[(size_t) i];
            EXPECT_EQ (h.fillColour.getARGB(), c.moving);
            EXPECT_EQ (h.isVisible(), i < c.visibleMoving) << i;
            EXPECT_EQ (h.label, c.numbered ? juce::String (i + 1) : juce::String()) << i;
        }
        for (auto* h : view.gridHandles)
            EXPECT_EQ (h->fillColour.getARGB(), c.nodes);
    }
}

// A single fixed element gets an arrow but no number. Several are numbered from 1, so the third
// reads "3".
TEST (RoomComponent, FixedMarkersAreLabelledAndCappedAt64)
{
    RoomViewFixture f;
    auto& view = f.view;
    auto positions = [] (int n)
    {
        std::vector<Point3<double>> p;
        for (int i = 0; i < n; ++i)
            p.push_back ({ 0.1 * i, 1.0, 0.0 });
        return p;
    };

    view.setNonMoveablePositions (positions (1), { {} }, "zyx");
    EXPECT_TRUE (view.fixedHandles[0].isVisible());
    EXPECT_TRUE (view.fixedHandles[0].showOrientation);
    EXPECT_EQ (view.fixedHandles[0].label, "");
    EXPECT_FALSE (view.fixedHandles[1].isVisible());

    view.setNonMoveablePositions (positions (3), { {}, {}, {} }, "zyx");
    for (int i = 0; i < 64; ++i)
    {
        EXPECT_EQ (view.fixedHandles[(size_t) i].isVisible(), i < 3) << i;
        EXPECT_EQ (view.fixedHandles[(size_t) i].showOrientation, i < 3) << i;
    }
    EXPECT_EQ (view.fixedHandles[2].label, "3");

    // A room that claims more fixed elements than there are markers.
    view.setNonMoveablePositions (positions (70), {}, "zyx");
    EXPECT_EQ (view.fixedPositions.size(), 64u);
    EXPECT_TRUE (view.fixedHandles[63].isVisible());
    EXPECT_EQ (view.fixedHandles[63].label, "64");

    // An empty list hides every fixed marker.
    view.setNonMoveablePositions ({}, {}, "zyx");
    for (auto& h : view.fixedHandles)
        EXPECT_FALSE (h.isVisible());
}

TEST (RoomComponent, MetricPositionsMapWithOriginAndPlanScale)
{
    // A plan of the room's aspect: one scale for both axes.
    RoomComponent view;
    view.setBounds (0, 0, 500, 400);
    view.roomWidth = 10.0;
    view.roomHeight = 8.0;
    view.origin = { 1.0, 2.0, 0.0 };
    view.setPotentialGridPointPositionsAndOrientations ({ { 4.0, 3.0, 0.0 } }, { {} }, "zyx");
    EXPECT_EQ (view.gridHandles[0]->getBounds(), juce::Rectangle<int> (237, 137, 25, 25)); // centre (250, 150)

    // A zero room width lays nothing out.
    RoomComponent empty;
    empty.setBounds (0, 0, 500, 400);
    empty.setPotentialGridPointPositionsAndOrientations ({ { 4.0, 3.0, 0.0 } }, { {} }, "zyx");
    empty.setNonMoveablePositions ({ { 4.0, 3.0, 0.0 } }, { {} }, "zyx");
    EXPECT_TRUE (empty.gridHandles[0]->getBounds().isEmpty());
    EXPECT_TRUE (empty.fixedHandles[0].getBounds().isEmpty());
}

// The processor turns the position parameters into metres with the room's width and height;
// the nodes are drawn the same way, so a marker dropped on a drawn node is on that node even
// when the plan's aspect is not the room's.
TEST (RoomComponent, MarkerDraggedOntoADrawnNodeIsAtThatNode)
{
    // Builds a 10 m x 8 m room on disk with a 3 x 3 grid spaced 1.5 m from (2.5, 1.5), so the
    // middle node, index 4, is at (4, 3).
    roomfixture::TemporaryDirectory temp;
    roomfixture::RoomSpec spec;
    spec.width = 10.0;
    spec.height = 8.0;
    spec.origin = { 1.0, 2.0, 0.0 };
    roomfixture::Scenario s;
    s.sourceLocked = true;
    s.nodes = roomfixture::gridNodes (3, 3, 1.5, { 2.5, 1.5, 0.0 }); // node 4 at (4, 3)
    s.format = { 1, 16, 48000.0, roomfixture::AudioFileType::wavFloat32 };
    spec.scenarios.push_back (s);
    ASSERT_EQ (roomfixture::writeRoom (spec, temp.dir), "");

    // Here x has 50 px per metre and y 31.25, so a shared scale would put the node elsewhere than
    // the processor's conversion does.
    RoomViewFixture f (500, 250); // a plan twice as wide as high
    ASSERT_TRUE (f.processor.loadRoom (temp.dir));
    const auto room = f.processor.getRoom();
    // The view takes the loaded room's size, origin and nodes, as the editor would.
    f.view.roomWidth = room->width;
    f.view.roomHeight = room->height;
    f.view.origin = room->origin;
    f.view.setPotentialGridPointPositionsAndOrientations (room->nodePositions, room->nodeOrientations, room->rotationOrder);
    f.showMoving (room->moveableType, 1);
    f.placePoint (0, 0.5f, 0.5f);

    const auto node = f.view.gridHandles[4]->getBounds().getCentre();
    // x = (4 + 1) x 50 = 250; y = 250 - (3 + 2) x 31.25 = 93.75.
    EXPECT_EQ (f.view.gridHandles[4]->getBounds(), RoomViewFixture::markerAt (250, 93.75)); // 250 - 5 x 250 / 8
    // The marker starts at (250, 125), the centre that values of 0.5 map to in this view.
    f.view.mouseDown (mouseAt (f.view, 250.0f, 125.0f));
    f.view.mouseDrag (mouseAt (f.view, (float) node.x, (float) node.y));
    f.view.mouseUp (mouseAt (f.view, (float) node.x, (float) node.y));

    const auto p = f.processor.getMoveablePosition (0);
    // Within the pixel and a half that the marker's integer centre may be off.
    EXPECT_NEAR (p.x, 4.0, 1.5 * 10.0 / 500.0);
    EXPECT_NEAR (p.y, 3.0, 1.5 * 8.0 / 250.0);
}

// At 50 px per metre, the triangle's nodes span x 50 to 150 and y 350 to 450 from the top. Its
// vertices are fractions of those bounds, with y pointing down, so node 0 at (1, 1) becomes (0,
// 1). Each case first shows a valid triangle, so an invisible result also proves the triangle was
// hidden again.
TEST (RoomComponent, DelaunayTriangleCases)
{
    // Nodes 0 to 2 make a triangle; 4 lies on the row of 0 and 1, 5 on the diagonal of 0 and 3.
    const std::vector<Point3<double>> nodes = { { 1, 1, 0 }, { 3, 1, 0 }, { 1, 3, 0 }, { 3, 3, 0 }, { 5, 1, 0 }, { 2, 2, 0 } };
    struct Case
    {
        const char* name;
        std::vector<size_t> indices;
        int mode;
        size_t numNodes;
        double roomWidth;
        bool visible;
    };
    const Case cases[] = {
        { "triangle", { 0, 1, 2 }, 1, 6, 10.0, true },
        { "two indices", { 0, 1 }, 1, 6, 10.0, false },
        { "KNN mode", { 0, 1, 2 }, 0, 6, 10.0, false },
        { "two nodes", { 0, 1, 1 }, 1, 2, 10.0, false },
        { "collinear on a row", { 0, 1, 4 }, 1, 6, 10.0, false },
        { "collinear on a diagonal", { 0, 5, 3 }, 1, 6, 10.0, false },
        { "one point three times", { 2, 2, 2 }, 1, 6, 10.0, false },
        { "index beyond the nodes", { 0, 1, 9 }, 1, 6, 10.0, false },
        { "zero room width", { 0, 1, 2 }, 1, 6, 0.0, false },
    };
    for (const auto& c : cases)
    {
        RoomComponent view;
        view.setBounds (0, 0, 500, 500);
        view.roomWidth = 10.0;
        view.roomHeight = 10.0;
        view.setPotentialGridPointPositionsAndOrientations ({ nodes.begin(), nodes.begin() + (long) c.numNodes }, {}, "zyx");
        // A triangle shown before must go when the selection stops making one.
        view.neighbourIndices = { 0, 1, 2 };
        view.selectionMode = 1;
        // With only two nodes, the preliminary triangle cannot be drawn, so this case checks only
        // the final call.
        if (c.numNodes >= 3)
            view.updateDelaunayTriangle();

        view.roomWidth = c.roomWidth;
        view.neighbourIndices = c.indices;
        view.selectionMode = c.mode;
        view.updateDelaunayTriangle();
        EXPECT_EQ (view.triangle.isVisible(), c.visible) << c.name;
        if (c.visible)
        {
            EXPECT_EQ (view.triangle.getBounds(), juce::Rectangle<int> (50, 350, 100, 100)) << c.name;
            ASSERT_EQ (view.triangle.vertices.size(), 3u);
            EXPECT_EQ (view.triangle.vertices[0].x, 0.0);
            EXPECT_EQ (view.triangle.vertices[0].y, 1.0);
            EXPECT_EQ (view.triangle.vertices[1].x, 1.0);
            EXPECT_EQ (view.triangle.vertices[2].y, 0.0);
        }
    }
}

// Values of 0.5 put the marker's bounds at (187, 137), giving an integer centre of (199, 149). The
// 30.7 px radius spans 30 px on each side: 199 - 30 = 169, 149 - 30 = 119, and the size is 60.
TEST (RoomComponent, KnnCircleIsCentredOnTheSelectedMarker)
{
    RoomViewFixture f;
    f.showMoving (sourceLocked, 1);
    f.placePoint (0, 0.5f, 0.5f);
    f.view.selectionMode = 0;
    f.view.radiusPixels = 30.7f;
    f.view.resized();
    // Centred on the marker's integer centre (187 + 12, 137 + 12).
    EXPECT_EQ (f.view.radiusHandle.getBounds(), juce::Rectangle<int> (169, 119, 60, 60));
}

// Counts pixels brighter than 0.8 in the band where the message is drawn; more than 100 shows that
// text was painted without a plan.
TEST (RoomComponent, PaintsItsTextWithoutAPlan)
{
    RoomComponent view;
    view.setBounds (0, 0, 300, 200);
    const auto image = editortest::snapshot (view);
    int light = 0;
    for (int y = 80; y < 120; ++y)
        for (int x = 50; x < 250; ++x)
            light += image.getPixelAt (x, y).getBrightness() > 0.8f ? 1 : 0;
    EXPECT_GT (light, 100); // "No room loaded" in white
    EXPECT_EQ (image.getPixelAt (150, 0).getARGB(), 0xffffffffu); // the frame
}

// Gains to node markers: opaque at 0 dB, empty at -20 dB or below, linear in dB between; the
// ring of every node in use in the highlight colour.
TEST (RoomComponent, NodeGainsLightTheirMarkers)
{
    // Five nodes, of which 0, 3 and 4 are given gains and 1 and 2 are left unlit.
    RoomViewFixture f;
    f.view.setPotentialGridPointPositionsAndOrientations (
        { { 1.0, 1.0, 0.0 }, { 2.0, 1.0, 0.0 }, { 1.0, 2.0, 0.0 }, { 2.0, 2.0, 0.0 }, { 3.0, 3.0, 0.0 } }, {}, "zyx");

    struct Case
    {
        size_t node;
        double gain;
        float alpha;
    };
    // Fill alpha is 1 + dB / 20, clamped to 0 to 1. A gain of 0.5 is -6.0206 dB, so 1 - 0.30103 =
    // 0.69897. The ring's alpha is 0.5 x fill + 0.5, so a selected node keeps at least a
    // half-visible ring.
    const Case cases[] = {
        { 3, 1.0, 1.0f },
        { 0, 0.5, 0.69897f }, // -6.02 dB
        { 4, 0.05, 0.0f },    // -26 dB: clamped at -20 dB
    };
    std::vector<size_t> indices;
    std::vector<double> gains;
    for (const auto& c : cases)
    {
        indices.push_back (c.node);
        gains.push_back (c.gain);
    }

    // Returns true when the shown selection changed.
    EXPECT_TRUE (f.view.showNeighbours (indices, gains));
    for (const auto& c : cases)
    {
        const auto& handle = *f.view.gridHandles[(int) c.node];
        EXPECT_NEAR (handle.fillAlpha, c.alpha, 1.0e-5f) << "gain " << c.gain;
        EXPECT_NEAR (handle.outlineAlpha, 0.5f * c.alpha + 0.5f, 1.0e-5f) << "gain " << c.gain;
        EXPECT_TRUE (handle.selected) << "gain " << c.gain;
    }
    for (int n : { 1, 2 })
    {
        EXPECT_EQ (f.view.gridHandles[n]->fillAlpha, 0.0f);
        EXPECT_FALSE (f.view.gridHandles[n]->selected);
    }
    // A zero gain, minus infinity in dB, still maps to an alpha of 0.
    EXPECT_EQ (RoomComponent::alphaForGain (0.0, 20.0), 0.0f);

    // The same selection again, or one naming a node that is not shown, changes nothing.
    EXPECT_FALSE (f.view.showNeighbours (indices, gains));
    // Node 7 does not exist among the five, so the whole call is rejected and the earlier
    // selection stays as it was.
    EXPECT_FALSE (f.view.showNeighbours ({ 1, 7 }, { 1.0, 1.0 }));
    EXPECT_EQ (f.view.neighbourIndices, indices);
    EXPECT_FALSE (f.view.gridHandles[1]->selected);

    // A new selection clears the old one.
    EXPECT_TRUE (f.view.showNeighbours ({ 1 }, { 1.0 }));
    EXPECT_TRUE (f.view.gridHandles[1]->selected);
    EXPECT_FALSE (f.view.gridHandles[3]->selected);
    EXPECT_EQ (f.view.gridHandles[3]->fillAlpha, 0.0f);
}

// The nodes given again as they are shown (a room loaded anew) keep their markers, lit as they
// were, with the triangle; any other nodes, orientations or rotation order are shown afresh,
// with nothing lit until the next selection.
TEST (RoomComponent, NodesShownAgainKeepTheirHighlight)
{
    // Node 2 is turned 90 degrees about z. Each case starts with the triangle from nodes 0 to 2
    // shown in mode 1 and then gives nodes again. Only an identical set of positions, orientations
    // and rotation order keeps the highlight, gains and triangle. Anything else clears the
    // selection and rebuilds the markers to match the new count.
    const std::vector<Point3<double>> nodes = { { 1, 1, 0 }, { 3, 1, 0 }, { 1, 3, 0 }, { 3, 3, 0 } };
    const std::vector<Orientation3<double>> turned = { { 0, 0, 0 }, { 0, 0, 0 }, { 0, 0, 90 }, { 0, 0, 0 } };
    struct Case
    {
        const char* name;
        std::vector<Point3<double>> nodes;
        std::vector<Orientation3<double>> orientations;
        juce::String rotationOrder;
        bool kept;
    };
    auto moved = nodes;
    moved[3].y = 3.5;
    auto more = nodes;
    more.push_back ({ 5, 5, 0 });
    auto otherTurn = turned;
    otherTurn[2].rotZ = 45;
    const Case cases[] = {
        { "the same", nodes, turned, "zyx", true },
        { "a node moved", moved, turned, "zyx", false },
        { "one node more", more, turned, "zyx", false },
        { "one node less", { nodes.begin(), nodes.end() - 1 }, turned, "zyx", false },
        { "another orientation", nodes, otherTurn, "zyx", false },
        { "another rotation order", nodes, turned, "xyz", false },
    };
    for (const auto& c : cases)
    {
        RoomViewFixture f;
        auto& view = f.view;
        view.setPotentialGridPointPositionsAndOrientations (nodes, turned, "zyx");
        view.selectionMode = 1;
        ASSERT_TRUE (view.showNeighbours ({ 0, 1, 2 }, { 0.6, 0.6, 0.52915 }));
        ASSERT_TRUE (view.triangle.isVisible());

        view.setPotentialGridPointPositionsAndOrientations (c.nodes, c.orientations, c.rotationOrder);
        EXPECT_EQ (view.gridHandles.size(), (int) c.nodes.size()) << c.name;
        EXPECT_EQ (view.gridHandles[0]->selected, c.kept) << c.name;
        EXPECT_EQ (view.gridHandles[2]->fillAlpha > 0.0f, c.kept) << c.name;
        EXPECT_EQ (view.triangle.isVisible(), c.kept) << c.name;
        EXPECT_EQ (view.neighbourIndices.empty(), ! c.kept) << c.name;
    }

    // Orientations left out are shown unturned: the same as given unturned.
    RoomViewFixture f;
    // An omitted orientation list and four default orientations count as the same input, so the
    // node selected in between stays selected.
    f.view.setPotentialGridPointPositionsAndOrientations (nodes, {}, "zyx");
    ASSERT_TRUE (f.view.showNeighbours ({ 3 }, { 1.0 }));
    f.view.setPotentialGridPointPositionsAndOrientations (nodes, std::vector<Orientation3<double>> (4), "zyx");
    EXPECT_TRUE (f.view.gridHandles[3]->selected);
}

// The search radius in metres is drawn to each axis's own scale, as the nodes are placed.
TEST (RoomComponent, KnnAreaIsDrawnToEachAxisScale)
{
    // A 10 m wide room with a 2 m radius. At 500 x 400 both axes have 50 px per metre, giving 200
    // x 200. At 500 x 200 the y scale is 25, giving 200 x 100; at 250 x 400 the x scale is 25,
    // giving 100 x 200. With no room height, y borrows the 50 px scale of x, so in a 200 px tall
    // view the area rises to -1.
    struct Case
    {
        int width, height;
        double roomHeight;
        juce::Rectangle<int> area;
    };
    // A 10 m wide room, radius 2 m, around the marker in the middle of the view (centred on
    // the marker's integer centre, as KnnCircleIsCentredOnTheSelectedMarker shows).
    const Case cases[] = {
        { 500, 400, 8.0, { 149, 99, 200, 200 } }, // the plan's aspect is the room's: a circle
        { 500, 200, 8.0, { 149, 49, 200, 100 } }, // squeezed plan: a flat ellipse
        { 250, 400, 8.0, { 74, 99, 100, 200 } },  // narrow plan: a tall one
        { 500, 200, 0.0, { 149, -1, 200, 200 } }, // no room height: y takes the width's scale
    };
    for (const auto& c : cases)
    {
        // The fixture sets the height from the view's aspect; the case then overrides it,
        // sometimes to zero.
        RoomViewFixture f (c.width, c.height);
        f.view.roomHeight = c.roomHeight;
        f.showMoving (sourceLocked, 1);
        f.placePoint (0, 0.5f, 0.5f);
        f.view.selectionMode = 0;
        // No resized() call follows, unlike in KnnCircleIsCentredOnTheSelectedMarker; the bounds
        // are expected to be correct straight after setting the radius.
        f.view.setSearchRadius (2.0);
        EXPECT_EQ (f.view.radiusHandle.getBounds(), c.area) << c.width << " x " << c.height;

        // Points exactly on the radius in metres lie on the drawn ellipse.
        for (double angle = 0.0; angle < 6.28; angle += 0.5)
        {
            // The marker's position in metres. Without a room height, the view's height in metres
            // at the width's scale is 10 x height / width, and the marker is at half of that.
            const Point3<double> centre { 5.0, c.roomHeight > 0.0 ? c.roomHeight / 2.0 : 5.0 * c.height / c.width, 0.0 };
            const auto onRadius = f.view.metresToPixels ({ centre.x + 2.0 * std::cos (angle), centre.y + 2.0 * std::sin (angle), 0.0 });
            const auto a = c.area.toDouble();
            const auto dx = (onRadius.x - a.getCentreX()) / (0.5 * a.getWidth());
            const auto dy = (onRadius.y - a.getCentreY()) / (0.5 * a.getHeight());
            // A point on the ellipse satisfies dx² + dy² = 1 once normalised by the half-axes; the
            // tolerance covers the integer rounding of the bounds.
            EXPECT_NEAR (dx * dx + dy * dy, 1.0, 0.05) << c.width << " x " << c.height << ", angle " << angle;
        }
    }
}
