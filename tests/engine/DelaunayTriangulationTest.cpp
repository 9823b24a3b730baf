/*
 * Checks the triangulation that triangulateNodes builds from node layouts with a GlibcRandom
 * generator, using helpers that work only on the x and y of each node. The helpers compute twice a
 * signed triangle area, triangle areas, the area of the convex hull, and how many delivered
 * triangles are not degenerate. The tests pin triangle counts on tiny and collinear layouts, check
 * that grids around the origin split into half cells, and check that each simplex matrix holds its
 * corners. They also check that equal generator states give equal triangles, and that random
 * layouts keep empty circumcircles and tile their hull.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "engine/DelaunayTriangulation.h"
#include "tests/engine/TestNodeLayouts.h"

using testlayouts::grid;
using testlayouts::randomNodes;

namespace
{
// Each call gets a fresh generator, so repeated calls on the same nodes see the same jitter.
DelaunayTriangles triangulate (const std::vector<Point3<double>>& nodes)
{
    GlibcRandom random;
    return triangulateNodes (nodes, random);
}

// Twice the signed area of o, a, b: positive when b lies counterclockwise of the ray o to a, e.g.
// o (0,0), a (1,0), b (0,1) gives 1.
double cross (const Point3<double>& o, const Point3<double>& a, const Point3<double>& b)
{
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// t holds three indices into nodes.
double triangleArea (const std::vector<Point3<double>>& nodes, const std::vector<size_t>& t)
{
    return 0.5 * std::abs (cross (nodes[t[0]], nodes[t[1]], nodes[t[2]]));
}

// Area of the convex hull by Andrew's monotone chain: independent of the lifting.
double hullArea (std::vector<Point3<double>> nodes)
{
    // Sorting by x and then y gives the order in which the lower chain sweeps left to right.
    std::sort (nodes.begin(), nodes.end(), [] (const auto& a, const auto& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    // Room for both chains, since each pushes at most one entry per node.
    std::vector<Point3<double>> hull (2 * nodes.size());
    size_t k = 0;
    for (size_t i = 0; i < nodes.size(); ++i)
    {
        // A turn that is clockwise or collinear (<= 0) pops the last vertex, so the chain keeps
        // only strict counterclockwise turns.
        while (k >= 2 && cross (hull[k - 2], hull[k - 1], nodes[i]) <= 0)
            --k;
        hull[k++] = nodes[i];
    }
    // The upper chain walks back from the second-to-last node, and lower = k + 1 keeps its pops
    // out of the finished lower chain. Its last entry is nodes[0] again, which closes the polygon.
    for (size_t i = nodes.size() - 1, lower = k + 1; i-- > 0;)
    {
        while (k >= lower && cross (hull[k - 2], hull[k - 1], nodes[i]) <= 0)
            --k;
        hull[k++] = nodes[i];
    }
    // Shoelace sum over consecutive vertices: the repeated first vertex supplies the closing edge.
    double area = 0.0;
    for (size_t i = 0; i + 1 < k; ++i)
        area += hull[i].x * hull[i + 1].y - hull[i + 1].x * hull[i].y;
    return 0.5 * std::abs (area);
}

// An area below 1e-9 counts as degenerate, for instance three collinear nodes.
bool isDegenerate (const std::vector<Point3<double>>& nodes, const std::vector<size_t>& t)
{
    return triangleArea (nodes, t) < 1e-9;
}

size_t countProper (const std::vector<Point3<double>>& nodes, const DelaunayTriangles& triangles)
{
    return (size_t) std::count_if (triangles.simplices.begin(), triangles.simplices.end(),
                                   [&] (const auto& t) { return ! isDegenerate (nodes, t); });
}
} // namespace

TEST (DelaunayTriangulation, TriangleCountsOfSmallLayouts)
{
    struct Case
    {
        const char* name;
        std::vector<Point3<double>> nodes;
        size_t triangles;  // all delivered, degenerate ones included
        // Triangles with area of at least 1e-9.
        size_t proper;
    };
    // Three nodes give no triangle at all, and four collinear nodes give two, both degenerate.
    const Case cases[] = {
        { "one node", { { 1, 1, 0 } }, 0, 0 },
        { "two nodes", { { 1, 1, 0 }, { 2, 1, 0 } }, 0, 0 },
        { "three nodes", { { 1, 1, 0 }, { 2, 1, 0 }, { 1, 2, 0 } }, 0, 0 },
        { "rectangle", { { 1, 1, 0 }, { 4, 1, 0 }, { 4, 3, 0 }, { 1, 3, 0 } }, 2, 2 },
        { "one node inside three", { { 0, 0, 0 }, { 6, 0, 0 }, { 0, 6, 0 }, { 1, 1, 0 } }, 3, 3 },
        // The origin lies beyond the left and the bottom edge: one degenerate triangle each.
        { "3 x 3 grid from (0.5, 0.5)", grid (3, 3, 0.5, 0.5), 10, 8 },
        { "four nodes on a line off the origin", { { 1, 1, 0 }, { 2, 2, 0 }, { 3, 3, 0 }, { 4, 4, 0 } }, 2, 0 },
    };

    for (const auto& c : cases)
    {
        const auto result = triangulate (c.nodes);
        EXPECT_EQ (result.simplices.size(), c.triangles) << c.name;
        // Exactly one matrix per simplex.
        EXPECT_EQ (result.simplexMatrices.size(), result.simplices.size()) << c.name;
        EXPECT_EQ (countProper (c.nodes, result), c.proper) << c.name;
    }

    // The inner node is a corner of every triangle.
    const std::vector<Point3<double>> inner { { 0, 0, 0 }, { 6, 0, 0 }, { 0, 6, 0 }, { 1, 1, 0 } };
    // Index 3 is the inner node (1, 1).
    for (const auto& t : triangulate (inner).simplices)
        EXPECT_EQ (std::count (t.begin(), t.end(), size_t { 3 }), 1);
}

TEST (DelaunayTriangulation, GridAroundTheOriginSplitsEveryCell)
{
    struct Case { int columns, rows; double x0, y0; };
    // With unit spacing, each origin falls inside a cell and off every node: 3 x 3 from (-1.3,
    // -0.7) has x at -1.3, -0.3, 0.7 and y at -0.7, 0.3, 1.3.
    const Case cases[] = { { 2, 2, -0.5, -0.5 }, { 3, 3, -1.3, -0.7 }, { 4, 3, -2.2, -1.1 }, { 7, 5, -3.5, -2.5 }, { 20, 20, -9.75, -9.25 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.columns << " x " << c.rows);
        const auto nodes = grid (c.columns, c.rows, c.x0, c.y0);
        const auto result = triangulate (nodes);
        // (columns - 1) * (rows - 1) cells, two triangles each: 7 x 5 gives 48.
        ASSERT_EQ (result.simplices.size(), (size_t) (2 * (c.columns - 1) * (c.rows - 1)));

        // Each triangle is half a cell: area 0.5, sides of length 1, 1 and sqrt 2.
        for (const auto& t : result.simplices)
            EXPECT_NEAR (triangleArea (nodes, t), 0.5, 1e-12);
    }
}

TEST (DelaunayTriangulation, MatricesHoldTheExactVertexCoordinates)
{
    const auto nodes = randomNodes (50, 21);
    const auto result = triangulate (nodes);
    ASSERT_FALSE (result.simplices.empty());
    for (size_t t = 0; t < result.simplices.size(); ++t)
    {
        const auto& m = result.simplexMatrices[t];
        // Column k is corner k written as (x, y, 1).
        ASSERT_EQ (m.getNumRows(), 3u);
        ASSERT_EQ (m.getNumColumns(), 3u);
        for (size_t k = 0; k < 3; ++k)
        {
            const auto& node = nodes[result.simplices[t][k]];
            // Exact equality: the coordinates must match the nodes bit for bit.
            EXPECT_EQ (m (0, k), node.x);
            EXPECT_EQ (m (1, k), node.y);
            EXPECT_EQ (m (2, k), 1.0);
        }
    }
}

TEST (DelaunayTriangulation, RepeatsWithTheSameGeneratorState)
{
    // A grid is full of cocircular cells: only the jitter decides their diagonals.
    const auto nodes = grid (6, 5, -2.0, -2.5);
    // Two fresh generators start in the same state.
    GlibcRandom first, second;
    const auto a = triangulateNodes (nodes, first);
    const auto b = triangulateNodes (nodes, second);
    EXPECT_EQ (a.simplices, b.simplices);

    // The lifting continues the sequence the previous hull build left, like the C
    // library's generator; a fresh generator starts where a fresh process would.
    const auto again = triangulateNodes (nodes, first);
    // Both generators have now made exactly one earlier build, so their states still agree.
    const auto againToo = triangulateNodes (nodes, second);
    EXPECT_EQ (again.simplices, againToo.simplices);
}

TEST (DelaunayTriangulation, RandomNodesSatisfyTheDelaunayProperty)
{
    struct Case { int n; unsigned int seed; };
    // From the smallest layout that yields triangles up to 2000 nodes.
    const Case cases[] = { { 4, 1 }, { 5, 2 }, { 10, 3 }, { 30, 4 }, { 100, 5 }, { 400, 6 }, { 2000, 7 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.n << " nodes");
        const auto nodes = randomNodes (c.n, c.seed);
        const auto result = triangulate (nodes);
        ASSERT_FALSE (result.simplices.empty());

        double area = 0.0;
        for (const auto& t : result.simplices)
        {
            // ASSERT ends this case at the first sliver.
            ASSERT_FALSE (isDegenerate (nodes, t));
            area += triangleArea (nodes, t);

            // Empty circumcircle: the in-circle determinant of every other node has the
            // sign of "outside", up to a tolerance for rounding and the jitter.
            const auto& a = nodes[t[0]];
            const auto& b = nodes[t[1]];
            const auto& p = nodes[t[2]];
            // Multiplying by the winding sign makes a positive product mean "inside", whichever
            // way the corners turn.
            const double orientation = cross (a, b, p) > 0 ? 1.0 : -1.0;
            const std::set<size_t> corners (t.begin(), t.end());
            for (size_t q = 0; q < nodes.size(); ++q)
            {
                if (corners.count (q) != 0)
                    continue;
                const auto& d = nodes[q];
                const double adx = a.x - d.x, ady = a.y - d.y;
                const double bdx = b.x - d.x, bdy = b.y - d.y;
                const double cdx = p.x - d.x, cdy = p.y - d.y;
                // The in-circle determinant with d subtracted from each corner: positive when d is
                // inside and a, b, p are counterclockwise.
                const double inCircle = (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy)
                                      - (bdx * bdx + bdy * bdy) * (adx * cdy - cdx * ady)
                                      + (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
                // Rounding to single precision and the jitter move nodes by up to ~1e-6.
                const double reach = std::max ({ std::hypot (adx, ady), std::hypot (bdx, bdy), std::hypot (cdx, cdy) });
                // The determinant has degree four in the coordinates, so a shift of about 1e-6
                // changes it by roughly reach cubed times 1e-6. The bound allows about ten times
                // that.
                ASSERT_LE (orientation * inCircle, 1e-5 * reach * reach * reach) << "node " << q << " inside a circumcircle";
            }
        }
        // The triangles tile the convex hull, so their areas sum to the hull area within a
        // relative 1e-9.
        EXPECT_NEAR (area, hullArea (nodes), 1e-9 * hullArea (nodes));
    }
}
