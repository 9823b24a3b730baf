#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "tools/roomfixture/RoomFixture.h"
#include "tools/roomview-render/RoomViewScene.h"

// Runs aulix_roomview_render and checks its pictures at places worked out from the scene:
// metres to pixels by hand, 50 px per metre on both axes, y from the bottom.
namespace
{
using namespace roomviewscene;

double toPixelX (double x) { return (x + originX) * viewWidth / roomWidth; }
double toPixelY (double y) { return viewHeight - (y + originY) * viewHeight / roomHeight; }

// Pixel (dx, dy) inside the 25 px marker centred at (x, y).
juce::Point<int> inMarker (double x, double y, int dx, int dy) { return { (int) (x - 12.5) + dx, (int) (y - 12.5) + dy }; }

struct Rendered
{
    juce::Image delaunay, knn;
};

const Rendered& rendered()
{
    static const Rendered images = []
    {
        Rendered r;
        roomfixture::TemporaryDirectory out;
        juce::ChildProcess tool;
        EXPECT_TRUE (tool.start (juce::StringArray { AULIX_ROOMVIEW_RENDER, out.dir.getFullPathName() }));
        const auto output = tool.readAllProcessOutput();
        EXPECT_TRUE (tool.waitForProcessToFinish (60000));
        EXPECT_EQ (tool.getExitCode(), 0u) << output;
        r.delaunay = juce::ImageFileFormat::loadFrom (out.dir.getChildFile ("roomview-delaunay.png"));
        r.knn = juce::ImageFileFormat::loadFrom (out.dir.getChildFile ("roomview-knn.png"));
        return r;
    }();
    return images;
}

::testing::AssertionResult colourNear (const juce::Image& image, juce::Point<int> p, juce::uint32 expected, int tolerance)
{
    const auto c = image.getPixelAt (p.x, p.y);
    const auto e = juce::Colour (expected);
    if (std::abs (c.getRed() - e.getRed()) <= tolerance && std::abs (c.getGreen() - e.getGreen()) <= tolerance
        && std::abs (c.getBlue() - e.getBlue()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel " << p.x << ", " << p.y << " is " << c.toDisplayString (false)
                                         << ", expected " << e.toDisplayString (false);
}
} // namespace

TEST (RoomViewRender, PicturesHaveTheViewSize)
{
    for (const auto* image : { &rendered().delaunay, &rendered().knn })
    {
        ASSERT_TRUE (image->isValid());
        EXPECT_EQ (image->getWidth(), viewWidth);
        EXPECT_EQ (image->getHeight(), viewHeight);
    }
}

TEST (RoomViewRender, MarkersHaveTheirFillColours)
{
    for (const auto* image : { &rendered().delaunay, &rendered().knn })
    {
        ASSERT_TRUE (image->isValid());
        // The selected moving receiver: plain fill at its centre.
        EXPECT_TRUE (colourNear (*image, inMarker (toPixelX (receiverX), toPixelY (receiverY), 12, 12), 0xff007dff, 2));
        // Fixed sources, right of their label and above their downward arrow.
        for (int f = 0; f < numFixed; ++f)
        {
            const auto p = fixedPosition (f);
            EXPECT_TRUE (colourNear (*image, inMarker (toPixelX (p.x), toPixelY (p.y), 18, 7), 0xffff4040, 2)) << "source " << f + 1;
        }
    }
    // The node in use at full gain, on the side away from its arrow (150 degrees).
    const auto node = nodePosition (triangleNodes[0]);
    EXPECT_TRUE (colourNear (rendered().delaunay, inMarker (toPixelX (node.x), toPixelY (node.y), 18, 16), 0xff48a2ff, 2));
}

TEST (RoomViewRender, TriangleIsGreyOverThePlanAndTheKnnImageShowsTheCircleInstead)
{
    const auto& r = rendered();
    ASSERT_TRUE (r.delaunay.isValid() && r.knn.isValid());
    // Inside the triangle of nodes 5, 6 and 9, clear of markers and metre lines.
    const juce::Point<int> inside { (int) toPixelX (5.3), (int) toPixelY (4.5) };
    EXPECT_TRUE (colourNear (r.delaunay, inside, 0xffbababa, 6)); // plan 245 under half-alpha grey
    EXPECT_TRUE (colourNear (r.knn, inside, 0xfff5f5f5, 6));

    // The circle's ring straight above the receiver, knnRadiusMetres away.
    const juce::Point<int> ring { (int) toPixelX (receiverX), (int) (toPixelY (receiverY) - knnRadiusMetres * 50.0 + 1.5) };
    EXPECT_LT (r.knn.getPixelAt (ring.x, ring.y).getRed(), 150);
    EXPECT_TRUE (colourNear (r.delaunay, ring, 0xfff5f5f5, 6));
}

TEST (RoomViewRender, PlanIsVisible)
{
    const auto& image = rendered().delaunay;
    ASSERT_TRUE (image.isValid());
    EXPECT_TRUE (colourNear (image, { 30, 380 }, 0xfff5f5f5, 6)); // the plan's paper
    int darkest = 255;                                          // its one-metre line at x = 1 m
    for (int x = 47; x <= 53; ++x)
        darkest = juce::jmin (darkest, (int) image.getPixelAt (x, 380).getRed());
    EXPECT_LT (darkest, 225);
}
