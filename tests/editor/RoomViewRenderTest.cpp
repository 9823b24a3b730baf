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
    juce::Image delaunay, knn, knnStretched;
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
        r.knnStretched = juce::ImageFileFormat::loadFrom (out.dir.getChildFile ("roomview-knn-stretched.png"));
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

// The render lights the triangle's nodes by the view's own mapping from their gains (1.0,
// 0.5 and 0.05): the -6 dB node's disc is blended at alpha 0.699 over the plan, the -26 dB
// node's disc is empty.
TEST (RoomViewRender, NodeDiscsFollowTheirGains)
{
    const auto& image = rendered().delaunay;
    ASSERT_TRUE (image.isValid());
    const auto half = nodePosition (triangleNodes[1]);
    const auto quiet = nodePosition (triangleNodes[2]);
    // 0xff48a2ff at 0.699 over the paper's 245: (124, 187, 252).
    EXPECT_TRUE (colourNear (image, inMarker (toPixelX (half.x), toPixelY (half.y), 18, 8), 0xff7cbbfc, 6));
    EXPECT_TRUE (colourNear (image, inMarker (toPixelX (quiet.x), toPixelY (quiet.y), 18, 16), 0xfff5f5f5, 12));
}

// On a plan stretched to 600 x 250 px for the 12 x 8 m room the search area is an ellipse:
// 2.2 m are 110 px across and 68 px up and down.
TEST (RoomViewRender, KnnAreaOnAStretchedPlanIsAnEllipse)
{
    const auto& image = rendered().knnStretched;
    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (image.getWidth(), stretchedViewWidth);
    EXPECT_EQ (image.getHeight(), stretchedViewHeight);

    // The receiver's marker centre, as the view truncates it.
    const int cx = (int) ((receiverX + originX) * stretchedViewWidth / roomWidth - 12.5) + 12;
    const int cy = (int) (stretchedViewHeight - (receiverY + originY) * stretchedViewHeight / roomHeight - 12.5) + 12;
    const int across = (int) (stretchedViewWidth * knnRadiusMetres / roomWidth);
    const int upDown = (int) (stretchedViewHeight * knnRadiusMetres / roomHeight);
    ASSERT_EQ (upDown, 68);

    // The ring, 1.5 px inside the area's edge, above, below and right of the receiver.
    EXPECT_LT (image.getPixelAt (cx + 1, cy - upDown + 2).getRed(), 150);
    EXPECT_LT (image.getPixelAt (cx + 1, cy + upDown - 2).getRed(), 150);
    EXPECT_LT (image.getPixelAt (cx + across - 2, cy).getRed(), 150);
    // Outside it, the paper.
    EXPECT_TRUE (colourNear (image, { cx + 1, cy - upDown - 4 }, 0xfff5f5f5, 8));
    EXPECT_TRUE (colourNear (image, { cx + across + 3, cy }, 0xfff5f5f5, 8));
}
