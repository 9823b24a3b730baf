#pragma once

// The fixture scene that aulix_roomview_render draws and its test checks: a 12 m x 8 m room
// with a 4 x 3 grid of measured receiver positions, ten fixed sources along the far wall and
// one moving receiver inside the Delaunay triangle of nodes 5, 6 and 9. The same room is also
// drawn on a plan stretched to another aspect than the room's width : height.

#include "tools/roomfixture/RoomFixture.h"

namespace roomviewscene
{
constexpr double roomWidth = 12.0, roomHeight = 8.0;
constexpr double originX = 0.5, originY = 0.25;
constexpr int viewWidth = 600, viewHeight = 400; // the plan's aspect, as the editor sizes it
constexpr int gridCols = 4, gridRows = 3;
constexpr double gridSpacing = 2.5, gridFirstX = 1.5, gridFirstY = 1.25;
constexpr int numFixed = 10;
constexpr double fixedFirstX = 0.5, fixedSpacing = 1.1, fixedY = 7.0;
constexpr double receiverX = 4.6, receiverY = 4.3; // metres
constexpr int stretchedViewWidth = 600, stretchedViewHeight = 250; // 12 : 5 for a 12 : 8 room
constexpr int triangleNodes[3] = { 5, 6, 9 };
// Their gains: 0 dB, -6 dB and -26 dB, which the view shows as an opaque, a 0.7 and an empty disc.
constexpr double triangleNodeGains[3] = { 1.0, 0.5, 0.05 };
constexpr double knnRadiusMetres = 2.2;

// Node n of the grid, row-major.
inline Point3<double> nodePosition (int n)
{
    return { gridFirstX + (n % gridCols) * gridSpacing, gridFirstY + (n / gridCols) * gridSpacing, 0.0 };
}

inline Point3<double> fixedPosition (int f) { return { fixedFirstX + f * fixedSpacing, fixedY, 0.0 }; }

// The room as its config.xml would describe it; angles in degrees.
inline roomfixture::RoomSpec roomSpec()
{
    roomfixture::RoomSpec spec;
    spec.width = roomWidth;
    spec.height = roomHeight;
    spec.origin = { originX, originY, 0.0 };
    spec.planPixelsPerMetre = 40.0;

    roomfixture::Scenario s;
    s.name = "render";
    s.sourceLocked = true;
    for (int n = 0; n < gridCols * gridRows; ++n)
    {
        roomfixture::Element e;
        e.position = nodePosition (n);
        // A turn of 30 degrees per node; the last row tilted up by 60 degrees (half-length arrows).
        e.orientation = { 0.0, n >= 8 ? -60.0 : 0.0, 30.0 * n };
        s.nodes.push_back (e);
    }
    for (int f = 0; f < numFixed; ++f)
    {
        roomfixture::Element e;
        e.position = fixedPosition (f);
        e.orientation = { 0.0, 0.0, -90.0 }; // facing into the room
        s.fixed.push_back (e);
    }
    spec.scenarios.push_back (s);
    return spec;
}
} // namespace roomviewscene
