/*
 * Lays out, draws and drags the markers of a room plan. Moving markers sit at fractions of the
 * view, and node and fixed markers go through metresToPixels. resized repositions every marker,
 * the radius ring and the triangle, so the setters that change positions or scales call it. A
 * press picks a visible moving marker under the cursor and opens a host gesture on its two
 * parameter bindings. Drags and double clicks move that marker and report the new fractions, and
 * mouseUp closes the gesture. gestureIndex is the state that ties each begin to its end.
 */
#include "editor/RoomComponent.h"

#include <algorithm>
#include <cmath>

namespace
{
// Truncation toward zero of a pixel coordinate, kept inside int for far-off positions.
int truncateToInt (double v)
{
    // NaN or infinity maps to 0. Finite values are clamped to ±1e9 before the cast so that it
    // stays within int; for example, 3e12 becomes 1000000000.
    if (! std::isfinite (v))
        return 0;
    return (int) juce::jlimit (-1.0e9, 1.0e9, v);
}

bool isIndexInRange (int index, int size)
{
    return index >= 0 && index < size;
}
} // namespace

RoomComponent::RoomComponent()
{
    // Every moving marker starts at the centre of the view until a binding supplies its parameter
    // values.
    moveablePositions.fill ({ 0.5, 0.5, 0.0 });

    // Added hidden; only updateDelaunayTriangle makes it visible.
    addChildComponent (triangle);

    for (auto& handle : fixedHandles)
    {
        addAndMakeVisible (handle);
        handle.setAlphas (1.0f, 1.0f);
        // A fully transparent highlight, so a fixed marker never shows a selection ring.
        handle.setHighlightColour (juce::Colour (0x00000000));
    }

    // Added hidden; placeRadiusHandle sizes it and centres it on the selected marker.
    addChildComponent (radiusHandle);

    // Added from the last to the first, so that marker 0 is drawn in front, as the hit test
    // also prefers the lower index.
    for (int i = maxMoveable - 1; i >= 0; --i)
    {
        auto& handle = moveableHandles[(size_t) i];
        handle.setAlwaysOnTop (true);
        addChildComponent (handle);
        handle.setFillColour (juce::Colours::blue);
        handle.setAlphas (1.0f, 1.0f);
        handle.setHighlightColour (juce::Colour (0xff323232));
        // This box matches handleSize's default of 25. resized replaces it once roomWidth is
        // positive.
        handle.setBounds (0, 0, 25, 25);
    }
    // Matches selectedIndex's initial value of 0, so marker 0 shows as selected from the start.
    moveableHandles[0].setSelected (true);
}

RoomComponent::~RoomComponent()
{
    // An open gesture would otherwise stay open in the host.
    if (isIndexInRange (gestureIndex, maxMoveable))
    {
        if (auto& x = xAttachments[(size_t) gestureIndex]) x->endGesture();
        if (auto& y = yAttachments[(size_t) gestureIndex]) y->endGesture();
    }
}

//==============================================================================
juce::Point<double> RoomComponent::metresToPixels (const Point3<double>& p) const
{
    const auto w = (double) getWidth();
    const auto h = (double) getHeight();
    // origin shifts the point before scaling. For example, with roomWidth 10 m in a 500-pixel-wide
    // view, x = 2 m at origin 0 lands at 100 px.
    const auto px = ((p.x + origin.x) * w) / roomWidth;
    // y is flipped so that metres grow upward. Without a room height, y uses the width's scale: y
    // = 1 m in a 500 × 300 view of a 10 m room lands at 300 - 50 = 250.
    const auto py = roomHeight > 0.0 ? h - ((p.y + origin.y) * h) / roomHeight
                                     : h - ((p.y + origin.y) * w) / roomWidth;
    return { px, py };
}

juce::Rectangle<int> RoomComponent::handleBoundsCentredAt (double x, double y) const
{
    // Centres a handleSize square on (x, y) with truncation. For example, size 25 at (100, 40)
    // gives a box at (87, 27), because 87.5 and 27.5 both truncate down.
    const auto half = handleSize / 2.0;
    const auto size = truncateToInt (handleSize);
    return { truncateToInt (x - half), truncateToInt (y - half), size, size };
}

void RoomComponent::placeRadiusHandle (int index)
{
    // The ring's box is twice each radius, so radiusPixels 30 gives a width of 60. A negative
    // radius gives a size of 0.
    const auto width = 2 * juce::jmax (0, truncateToInt ((double) radiusPixels));
    const auto height = 2 * juce::jmax (0, truncateToInt ((double) radiusPixelsVertical));
    radiusHandle.setSize (width, height);
    radiusHandle.setCentrePosition (moveableHandles[(size_t) index].getBounds().getCentre());
}

//==============================================================================
float RoomComponent::alphaForGain (double gain, double rangeDb)
{
    // Gains of zero or less, and levels under -rangeDb, clamp to -rangeDb. With rangeDb 20: gain
    // 0.1 (-20 dB) gives alpha 0, gain 0.316 (about -10 dB) gives 0.5, and gain 1 gives 1.
    const double level = gain > 0.0 ? juce::jmax (20.0 * std::log10 (gain), -rangeDb) : -rangeDb;
    return (float) ((level + rangeDb) / rangeDb);
}

bool RoomComponent::showNeighbours (const std::vector<size_t>& indices, const std::vector<double>& gains)
{
    // Comparing both vectors with the stored ones lets a poll that repeats the current selection
    // return before any marker or the triangle is touched.
    const bool fits = std::all_of (indices.begin(), indices.end(), [this] (size_t i) { return i < gridPositions.size(); });
    if (! fits || (indices == neighbourIndices && gains == neighbourGains))
        return false;

    neighbourIndices = indices;
    neighbourGains = gains;
    // The triangle is rebuilt from the new indices before the markers are relit.
    updateDelaunayTriangle();

    // Every node first gets an empty disc, a half-alpha ring and no selection, so nodes that
    // dropped out of the selection go dark.
    for (auto* handle : gridHandles)
    {
        handle->setAlphas (0.0f, 0.5f);
        handle->setSelected (false);
    }

    // Pairs run to the shorter vector, so an index without a gain stays dark.
    for (size_t k = 0; k < indices.size() && k < gains.size(); ++k)
    {
        // fits was checked against gridPositions; this checks gridHandles, which the index into
        // the OwnedArray relies on.
        if (indices[k] >= (size_t) gridHandles.size())
            continue;
        const auto alpha = alphaForGain (gains[k], gainRangeDb);
        auto* handle = gridHandles[(int) indices[k]];
        // The ring alpha runs from 0.5 when the disc is empty up to 1 when it is opaque.
        handle->setAlphas (alpha, 0.5f * alpha + 0.5f);
        handle->setSelected (true);
    }
    return true;
}

void RoomComponent::setSearchRadius (double metres)
{
    // Without a positive room width there is no scale; the negated test also rejects NaN.
    if (! (roomWidth > 0.0))
        return;

    // The same scales as metresToPixels: y by the room's height, or by its width without one.
    const auto horizontal = (float) ((getWidth() * metres) / roomWidth);
    const auto vertical = roomHeight > 0.0 ? (float) ((getHeight() * metres) / roomHeight) : horizontal;
    // Calls resized only when a pixel radius changes, which also re-places the ring. For example,
    // 1 m in a 500-pixel view of a 10 m room is 50 px.
    if (horizontal != radiusPixels || vertical != radiusPixelsVertical)
    {
        radiusPixels = horizontal;
        radiusPixelsVertical = vertical;
        resized();
    }
}

//==============================================================================
void RoomComponent::attachToParameters (juce::RangedAudioParameter& x, juce::RangedAudioParameter& y, int index)
{
    if (! isIndexInRange (index, maxMoveable))
        return;

    const auto i = (size_t) index;
    // Each binding's callback writes one coordinate of this marker. sendInitialUpdate then pulls
    // in the parameter's current value at once.
    xAttachments[i] = std::make_unique<ParameterBinding> (
        x, [this, index] (float v) { setMoveableCoordinate (index, true, v); }, nullptr);
    xAttachments[i]->sendInitialUpdate();
    yAttachments[i] = std::make_unique<ParameterBinding> (
        y, [this, index] (float v) { setMoveableCoordinate (index, false, v); }, nullptr);
    yAttachments[i]->sendInitialUpdate();
}

void RoomComponent::pollBindings()
{
    // Walks every slot of both arrays; empty slots are skipped.
    for (auto* bindings : { &xAttachments, &yAttachments })
        for (auto& binding : *bindings)
            if (binding != nullptr)
                binding->poll();
}

void RoomComponent::setMoveableCoordinate (int index, bool isX, float value)
{
    // No range check here: only bindings made by attachToParameters call this, and only with an
    // index it accepted.
    auto& p = moveablePositions[(size_t) index];
    auto& coordinate = isX ? p.x : p.y;
    // An unchanged value skips resized, so polls that report the same parameter value cost no
    // layout.
    if (coordinate != (double) value)
    {
        coordinate = (double) value;
        resized();
    }
}

void RoomComponent::setPotentialGridPointPositionsAndOrientations (std::vector<Point3<double>> positions,
                                                                   std::vector<Orientation3<double>> orientations,
                                                                   juce::String rotationOrder)
{
    // Each orientation as its marker shows it.
    orientations.resize (positions.size(), Orientation3<double> { 0.0, 0.0, 0.0 });

    // The same nodes again (a room loaded anew as it was, which every re-activation does):
    // the markers stay, and so do the nodes in use lit. The poll would not light them again
    // while no moving marker is selected.
    const auto samePoint = [] (const Point3<double>& a, const Point3<double>& b)
    { return a.x == b.x && a.y == b.y && a.z == b.z; };
    const auto sameOrientation = [] (const Orientation3<double>& a, const Orientation3<double>& b)
    { return a.rotX == b.rotX && a.rotY == b.rotY && a.rotZ == b.rotZ; };
    // The early return needs the marker count, rotation order, positions and orientations all to
    // match. The two-range std::equal also compares the lengths.
    if ((size_t) gridHandles.size() == positions.size() && rotationOrder == gridRotationOrder
        && std::equal (positions.begin(), positions.end(), gridPositions.begin(), gridPositions.end(), samePoint)
        && std::equal (orientations.begin(), orientations.end(), gridOrientations.begin(), gridOrientations.end(),
                       sameOrientation))
        return;

    // The old triangle and neighbour indices refer to the old node list, so both are dropped
    // before it is replaced.
    triangle.setVisible (false);
    if (! triangle.vertices.empty())
    {
        triangle.vertices.clear();
        triangle.repaint();
    }

    neighbourIndices.clear();
    gridPositions = std::move (positions);
    gridOrientations = std::move (orientations);
    gridRotationOrder = rotationOrder;
    // The OwnedArray deletes the old markers; as Components, they leave this parent when deleted.
    gridHandles.clear();

    for (size_t i = 0; i < gridPositions.size(); ++i)
    {
        auto* handle = gridHandles.add (new Handle());
        addAndMakeVisible (handle);
        handle->setFillColour (juce::Colours::grey);
        handle->setShowOrientation (true);
        const auto& o = gridOrientations[i];
        handle->setOrientation ((float) o.rotX, (float) o.rotY, (float) o.rotZ, rotationOrder);
    }

    // New markers get their bounds here. While roomWidth is not positive they stay unplaced until
    // a later resized.
    updateGridHandles();
}

void RoomComponent::setNonMoveablePositions (std::vector<Point3<double>> positions,
                                             std::vector<Orientation3<double>> orientations,
                                             juce::String rotationOrder)
{
    if (positions.size() > (size_t) maxFixed)
        positions.resize ((size_t) maxFixed);
    fixedPositions = std::move (positions);
    const auto n = fixedPositions.size();

    for (size_t i = 0; i < (size_t) maxFixed; ++i)
    {
        auto& handle = fixedHandles[i];
        if (i < n)
        {
            // A fixed element without an orientation is shown with zero rotation.
            const auto o = i < orientations.size() ? orientations[i] : Orientation3<double> { 0.0, 0.0, 0.0 };
            handle.setVisible (true);
            handle.setShowOrientation (true);
            handle.setOrientation ((float) o.rotX, (float) o.rotY, (float) o.rotZ, rotationOrder);
            // A single fixed element needs no number.
            handle.setLabel (n == 1 ? juce::String() : juce::String ((int) i + 1));
        }
        else
        {
            // Spare slots of the fixed-size array are hidden rather than removed.
            handle.setVisible (false);
            handle.setShowOrientation (false);
        }
    }

    // resized places only the first fixedPositions.size() markers.
    resized();
}

void RoomComponent::setSourceReceiverMoveable (RoomMoveableType type)
{
    moveableType = type;

    // Other types leave the moving and node markers as they are, and the fixed markers take the
    // current fixedColour.
    if (type == sourceLocked || type == receiverLocked)
    {
        // receiverLocked means the source moves: up to numMoveable numbered source markers.
        // sourceLocked shows a single receiver marker, marker 0.
        const bool sourceMoves = type == receiverLocked;
        fixedColour = sourceMoves ? receiverColour : sourceColour;
        const auto movingColour = sourceMoves ? sourceColour : receiverColour;

        for (int i = 0; i < maxMoveable; ++i)
        {
            auto& handle = moveableHandles[(size_t) i];
            handle.setFillColour (movingColour);
            handle.setVisible (sourceMoves ? i < numMoveable : i == 0);
            // Sources carry the number of their input.
            handle.setLabel (sourceMoves ? juce::String (i + 1) : juce::String());
        }

        // Nodes take a lighter shade of the moving marker's colour.
        for (auto* handle : gridHandles)
            handle->setFillColour (movingColour.brighter (0.4f));
    }

    for (auto& handle : fixedHandles)
        handle.setFillColour (fixedColour);
}

void RoomComponent::updateGridHandles()
{
    if (! (roomWidth > 0.0))
        return;

    // Uses the shorter of the two sizes, so a mismatch never indexes past either one.
    const auto count = juce::jmin ((size_t) gridHandles.size(), gridPositions.size());
    for (size_t i = 0; i < count; ++i)
    {
        const auto c = metresToPixels (gridPositions[i]);
        gridHandles.getUnchecked ((int) i)->setBounds (handleBoundsCentredAt (c.x, c.y));
    }
}

void RoomComponent::updateDelaunayTriangle()
{
    const auto hide = [this] { triangle.setVisible (false); };

    // Only KNN-free Delaunay mode (selectionMode 1) with exactly three neighbours draws; return
    // hide() just calls the lambda.
    if (selectionMode != 1 || neighbourIndices.size() != 3 || gridPositions.size() < 3 || ! (roomWidth > 0.0))
        return hide();

    std::array<Point3<double>, 3> points {};
    for (size_t k = 0; k < 3; ++k)
    {
        const auto index = neighbourIndices[k];
        if (index >= gridPositions.size())
            return hide();
        const auto& node = gridPositions[index];
        const auto c = metresToPixels (node);
        // z is scaled with the width's scale and carried along; Triangle never draws it.
        points[k] = { c.x, c.y, ((node.z + origin.z) * (double) getWidth()) / roomWidth };
    }

    const auto minX = juce::jmin (points[0].x, points[1].x, points[2].x);
    const auto maxX = juce::jmax (points[0].x, points[1].x, points[2].x);
    const auto minY = juce::jmin (points[0].y, points[1].y, points[2].y);
    const auto maxY = juce::jmax (points[0].y, points[1].y, points[2].y);
    const auto boxWidth = maxX - minX;
    const auto boxHeight = maxY - minY;

    // Nodes on one line (or one point) make no triangle, and a flat box cannot normalise it.
    const auto doubledArea = std::abs ((points[1].x - points[0].x) * (points[2].y - points[0].y)
                                       - (points[2].x - points[0].x) * (points[1].y - points[0].y));
    // The area test is relative to the box. Pixels (0,0), (10,10) and (20,20) give a doubledArea
    // of 0 inside a 20 × 20 box, so the triangle is hidden.
    if (! (boxWidth > 0.0 && boxHeight > 0.0) || ! std::isfinite (boxWidth) || ! std::isfinite (boxHeight)
        || ! std::isfinite (minX) || ! std::isfinite (minY) || doubledArea <= 1.0e-9 * boxWidth * boxHeight)
        return hide();

    // The component covers the triangle's rounded bounding box, and the vertices become fractions
    // of that box.
    triangle.setBounds (juce::roundToInt (minX), juce::roundToInt (minY),
                        juce::roundToInt (boxWidth), juce::roundToInt (boxHeight));

    // For example, points (100,50), (200,50) and (100,150) become (0,0), (1,0) and (0,1).
    std::vector<Point3<double>> vertices;
    for (const auto& p : points)
        vertices.push_back ({ (p.x - minX) / boxWidth, (p.y - minY) / boxHeight, p.z });

    triangle.setVisible (true);

    const auto same = [] (const Point3<double>& a, const Point3<double>& b)
    {
        return a.x == b.x && a.y == b.y && a.z == b.z;
    };
    // Repainting only when the vertices change keeps the frequent calls from resized cheap.
    if (! std::equal (vertices.begin(), vertices.end(), triangle.vertices.begin(), triangle.vertices.end(), same))
    {
        triangle.vertices = std::move (vertices);
        triangle.repaint();
    }
}

//==============================================================================
void RoomComponent::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();

    g.setColour (juce::Colours::white);
    g.drawRoundedRectangle (getLocalBounds().toFloat(), 1.0f, 3.0f);

    if (plan.isValid())
    {
        g.drawImageAt (plan, 0, 0);
        g.drawImageWithin (plan, 0, 0, w, h, juce::RectanglePlacement::centred);
    }
    else
    {
        g.setColour (juce::Colours::white);
        g.setFont (24.0f);
        g.drawFittedText ("No room loaded", 0, 0, w, h, juce::Justification::centred, 1);
    }
}

void RoomComponent::resized()
{
    if (! (roomWidth > 0.0))
        return;

    const auto w = (double) getWidth();
    const auto h = (double) getHeight();
    // Moving markers use view fractions with y flipped: (0.5, 0.25) in a 400 × 200 view centres at
    // (200, 150).
    for (size_t i = 0; i < (size_t) maxMoveable; ++i)
    {
        const auto& p = moveablePositions[i];
        moveableHandles[i].setBounds (handleBoundsCentredAt (w * p.x, (1.0 - p.y) * h));
    }

    // The radius ring follows the selection only in KNN mode.
    if (selectionMode == 0 && isIndexInRange (selectedIndex, maxMoveable))
        placeRadiusHandle (selectedIndex);

    updateGridHandles();
    updateDelaunayTriangle();

    for (size_t i = 0; i < fixedPositions.size() && i < (size_t) maxFixed; ++i)
    {
        const auto c = metresToPixels (fixedPositions[i]);
        fixedHandles[i].setBounds (handleBoundsCentredAt (c.x, c.y));
    }
}

//==============================================================================
void RoomComponent::mouseDown (const juce::MouseEvent& e)
{
    // Without a plan, presses change neither the selection nor any gesture.
    if (! plan.isValid())
        return;

    const auto previous = selectedIndex;
    // Cleared before the hit test, so a miss leaves nothing selected.
    selectedIndex = -1;

    const auto position = e.getEventRelativeTo (this).getPosition();
    const auto w = (double) getWidth();
    const auto h = (double) getHeight();
    const auto half = handleSize / 2.0;

    int hit = -1;
    // The loop stops at the first hit, so overlapping markers resolve to the lowest index.
    for (int i = 0; i < maxMoveable && hit < 0; ++i)
    {
        const auto& p = moveablePositions[(size_t) i];
        // Hidden markers cannot be picked. The hit box is the handleSize square around the
        // marker's centre, with open edges.
        if (moveableHandles[(size_t) i].isVisible()
            && std::abs ((double) position.x - w * p.x) < half
            && std::abs ((double) position.y - h * (1.0 - p.y)) < half)
            hit = i;
    }

    // A miss clears the previous ring too: a ring left on a marker that is no longer the
    // selection would show two selections after the next hit.
    if (isIndexInRange (previous, maxMoveable))
        moveableHandles[(size_t) previous].setSelected (false);

    if (hit < 0)
        return;

    selectedIndex = hit;
    moveableHandles[(size_t) hit].setSelected (true);

    if (isIndexInRange (gestureIndex, maxMoveable))
        mouseUp (e); // a press without its release: close that gesture first
    gestureIndex = hit;
    if (auto& x = xAttachments[(size_t) hit]) x->beginGesture();
    if (auto& y = yAttachments[(size_t) hit]) y->beginGesture();

    if (selectionMode == 0)
        placeRadiusHandle (hit);
}

void RoomComponent::moveSelectedTo (const juce::MouseEvent& e)
{
    if (! plan.isValid() || ! isIndexInRange (selectedIndex, maxMoveable))
        return;

    const auto w = (double) getWidth();
    const auto h = (double) getHeight();
    // A view with no area would divide by zero below.
    if (! (w > 0.0 && h > 0.0))
        return;

    const auto position = e.getEventRelativeTo (this).getPosition();
    // The cursor is clamped to the view, so the fractions stay in 0..1; x = -20 in a 400-wide view
    // gives 0.
    const auto ex = juce::jlimit (0.0, w, (double) position.x);
    const auto ey = juce::jlimit (0.0, h, (double) position.y);
    const auto index = (size_t) selectedIndex;
    moveablePositions[index] = { ex / w, 1.0 - ey / h, 0.0 };
    // The marker moves first, and then both parameters take its fractions.
    resized();

    // The bindings then show the position it already has.
    if (auto& x = xAttachments[index]) x->setValueAsPartOfGesture ((float) moveablePositions[index].x);
    if (auto& y = yAttachments[index]) y->setValueAsPartOfGesture ((float) moveablePositions[index].y);
}

void RoomComponent::mouseDrag (const juce::MouseEvent& e)
{
    moveSelectedTo (e);
}

void RoomComponent::mouseDoubleClick (const juce::MouseEvent& e)
{
    moveSelectedTo (e);
}

void RoomComponent::mouseUp (const juce::MouseEvent&)
{
    // Ends the gesture that mouseDown began, even when the selection or the plan has changed
    // in between, so that the host never keeps a parameter in an edit.
    if (! isIndexInRange (gestureIndex, maxMoveable))
        return;

    const auto index = (size_t) gestureIndex;
    gestureIndex = -1;
    if (auto& x = xAttachments[index]) x->endGesture();
    if (auto& y = yAttachments[index]) y->endGesture();
}
