/*
 * Tests NeighborSelector::getNeighborsAndInterpGains, which picks nodes around a position and
 * gives each one a gain. When triangles are enabled and a stored triangle holds the position, its
 * three corners are weighted by their barycentric coordinates (mode delaunay). Otherwise a radius
 * search keeps the nearest nodes, at most knnNumber of them within knnRadius, weighted by inverse
 * distance (mode knn). In both modes the weights are raised to gainExponent and scaled to a unit
 * sum of squares. The selector is filled through prepareSelector, or its simplices and matrices
 * are set directly, and then worked gains, degenerate and non-finite layouts and concurrent use
 * are checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "engine/NeighborSelector.h"
#include "tests/engine/TestNodeLayouts.h"

using testlayouts::grid;
using testlayouts::prepareSelector;
using testlayouts::randomNodes;

namespace
{
// The outputs of one call: neighbour indices into the node list, their gains in the same order,
// and the mode that produced them.
struct Selection
{
    std::vector<size_t> neighbors;
    std::vector<double> gains;
    NeighborSelector::PointSelectionMode mode = NeighborSelector::delaunay;
};

// Runs one selection into fresh outputs, whose mode starts as delaunay.
Selection select (NeighborSelector& selector, Point3<double> position)
{
    Selection s;
    selector.getNeighborsAndInterpGains (position, s.neighbors, s.gains, s.mode);
    return s;
}

// Nodes with exactly one stored triangle over the first three of them.
void prepareOneTriangle (NeighborSelector& selector, const std::vector<Point3<double>>& nodes)
{
    prepareSelector (selector, nodes);
    // Each column holds one corner as (x, y, 1), so solving this matrix against (px, py, 1) yields
    // the position's barycentric coordinates. The nodes' z does not enter it.
    juce::dsp::Matrix<double> m (3, 3);
    for (size_t k = 0; k < 3; ++k)
    {
        m (0, k) = nodes[k].x;
        m (1, k) = nodes[k].y;
        m (2, k) = 1.0;
    }
    // Replacing whatever prepareSelector triangulated leaves this one triangle, so any position
    // outside it falls to the radius search.
    selector.simplices = { { 0, 1, 2 } };
    selector.simplexMatrices = { m };
}

double distance (const Point3<double>& a, const Point3<double>& b)
{
    return std::sqrt ((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// The invariants every selection here must keep: one gain per neighbour, at most three neighbours,
// finite non-negative gains and, unless the selection is empty, a sum of squares of 1.
void expectUnitNormAndFinite (const Selection& s)
{
    ASSERT_EQ (s.gains.size(), s.neighbors.size());
    ASSERT_LE (s.neighbors.size(), 3u);
    double sum = 0.0;
    for (double g : s.gains)
    {
        ASSERT_TRUE (std::isfinite (g));
        ASSERT_GE (g, 0.0);
        sum += g * g;
    }
    if (! s.gains.empty())
    {
        EXPECT_NEAR (sum, 1.0, 1e-12);
    }
}

// Knn results: the nearest node at distance 1, two more at distance 2.
const std::vector<Point3<double>> knnNodes { { 1, 0, 0 }, { 0, 2, 0 }, { -2, 0, 0 }, { 9, 9, 0 } };
// A right triangle with legs of 4. A point (x, y) inside it has barycentric coordinates (1 − x/4 −
// y/4, x/4, y/4); for example, (1.2, 2) gives (0.2, 0.3, 0.5).
const std::vector<Point3<double>> triangleNodes { { 0, 0, 0 }, { 4, 0, 0 }, { 0, 4, 0 } };
} // namespace

TEST (NeighborSelector, GainExamples)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* name;
        bool oneTriangle;
        std::vector<Point3<double>> nodes;
        int useDelaunay;
        int knnNumber;
        double exponent;
        Point3<double> position;
        std::vector<size_t> neighbors; // empty: not checked (search order decides)
        std::vector<double> gains;
        NeighborSelector::PointSelectionMode mode;
    };
    // c is the gain of three equal weights after scaling, 1/√3. Exponent 0 turns every weight into
    // 1, even for corner (0, 4), whose coordinate is 0 for the position (2, 0) on the opposite
    // edge.
    const double c = 1.0 / std::sqrt (3.0);
    // Knn weights are inverse distances raised to the exponent. Distances 1 and 2 give 1 and 0.5,
    // norm √1.25, gains 0.8944 and 0.4472; with exponent 2 they give 1 and 0.25, gains 0.9701 and
    // 0.2425. A node at distance 0 is weighted 1000 times one at distance 1. With only three nodes
    // the expected mode is knn even at (1, 1) inside them: the distances √2, √10 and √10 give
    // 0.8452, 0.3780 and 0.3780.
    const Case cases[] = {
        // Barycentric (0.2, 0.3, 0.5): 0.2 a + 0.3 b + 0.5 c = (1.2, 2).
        { "barycentric", true, triangleNodes, 1, 3, 1.0, { 1.2, 2.0, 0 }, { 0, 1, 2 }, { 0.3244, 0.4867, 0.8111 }, NeighborSelector::delaunay },
        { "centroid", true, triangleNodes, 1, 3, 1.0, { 4.0 / 3, 4.0 / 3, 0 }, { 0, 1, 2 }, { 0.5774, 0.5774, 0.5774 }, NeighborSelector::delaunay },
        { "exponent 0 lifts a clamped corner", true, triangleNodes, 1, 3, 0.0, { 2, 0, 0 }, { 0, 1, 2 }, { c, c, c }, NeighborSelector::delaunay },
        { "distances 1, 2, 2 keep two", false, knnNodes, 0, 2, 1.0, { 0, 0, 0 }, {}, { 0.8944, 0.4472 }, NeighborSelector::knn },
        { "distances 0 and 1", false, { { 0, 0, 0 }, { 1, 0, 0 } }, 1, 3, 1.0, { 0, 0, 0 }, { 0, 1 },
          { 1000 / std::sqrt (1000001.0), 1 / std::sqrt (1000001.0) }, NeighborSelector::knn },
        { "exponent 2, distances 1 and 2", false, { { 1, 0, 0 }, { -2, 0, 0 } }, 1, 3, 2.0, { 0, 0, 0 }, { 0, 1 }, { 0.9701, 0.2425 }, NeighborSelector::knn },
        { "exponent 0 in the radius search", false, knnNodes, 0, 3, 0.0, { 0, 0, 0 }, {}, { c, c, c }, NeighborSelector::knn },
        { "triangles off inside a triangle", true, triangleNodes, 0, 1, 1.0, { 1, 1, 0 }, { 0 }, { 1.0 }, NeighborSelector::knn },
        { "outside the triangle", true, triangleNodes, 1, 1, 1.0, { -1, -1, 0 }, { 0 }, { 1.0 }, NeighborSelector::knn },
        { "nothing within the radius", true, triangleNodes, 1, 3, 1.0, { 30, 30, 0 }, {}, {}, NeighborSelector::knn },
        { "fewer than four nodes", false, triangleNodes, 1, 3, 1.0, { 1, 1, 0 }, { 0 }, { 0.8452, 0.3780, 0.3780 }, NeighborSelector::knn },
        { "NaN position", true, triangleNodes, 1, 3, 1.0, { nan, 1, 0 }, {}, {}, NeighborSelector::knn },
        { "NaN height inside the triangle", true, triangleNodes, 1, 3, 1.0, { 1, 1, nan }, {}, {}, NeighborSelector::knn },
    };

    for (const auto& tc : cases)
    {
        SCOPED_TRACE (tc.name);
        NeighborSelector selector;
        if (tc.oneTriangle)
            prepareOneTriangle (selector, tc.nodes);
        else
            prepareSelector (selector, tc.nodes);
        // With useDelaunay 0 the stored triangle is ignored, so the nearest node (0, 0, 0) is
        // taken alone. A position outside every triangle, such as (−1, −1), falls back to the
        // radius search, and (30, 30), with no node in range, gets empty outputs with mode knn.
        selector.useDelaunay = tc.useDelaunay;
        selector.knnNumber = tc.knnNumber;
        selector.gainExponent = tc.exponent;

        // Outputs are replaced as a whole, also by an empty selection.
        Selection s { { 7, 7, 7, 7 }, { 1, 1, 1, 1 }, NeighborSelector::delaunay };
        selector.getNeighborsAndInterpGains (tc.position, s.neighbors, s.gains, s.mode);

        // Only the first three cases end in delaunay mode; the rest, including the empty NaN
        // selections, report knn.
        EXPECT_EQ (s.mode, tc.mode);
        // Where equal distances leave the order to the tree, only the first neighbour is checked.
        if (tc.neighbors.size() == 1 && ! s.neighbors.empty())
        {
            EXPECT_EQ (s.neighbors[0], tc.neighbors[0]);
        }
        else if (! tc.neighbors.empty())
        {
            EXPECT_EQ (s.neighbors, tc.neighbors);
        }
        // Gains are compared position by position. Where neighbours tie, their expected gains are
        // equal, so the tree's order does not affect this check.
        ASSERT_EQ (s.gains.size(), tc.gains.size());
        for (size_t k = 0; k < tc.gains.size(); ++k)
            EXPECT_NEAR (s.gains[k], tc.gains[k], 1e-4) << "gain " << k;
        expectUnitNormAndFinite (s);
    }
}

TEST (NeighborSelector, EqualDistancesKeepTheSearchOrder)
{
    NeighborSelector selector;
    prepareSelector (selector, knnNodes);
    selector.useDelaunay = 0;
    selector.knnNumber = 2;

    // Of B and C, both at distance 2, the one the tree returns first is kept.
    size_t first = 99;
    // Reads the tree's own neighbourhood order within a radius of 5, which the selector is
    // expected to keep for tied nodes.
    for (const auto& entry : KDTree::neighborhood_ (selector.tree.root, { 0, 0, 0 }, 5.0, 0))
        if (entry.second == 1 || entry.second == 2)
        {
            first = entry.second;
            break;
        }
    // With knnNumber 2 the nearest node 0 comes first, followed by only one of the tied pair.
    EXPECT_EQ (select (selector, { 0, 0, 0 }).neighbors, (std::vector<size_t> { 0, first }));

    // Indices sorted by ascending value, with ties kept in input order: 0.5 at index 3, then 1.0
    // at index 1, then the two 2.0 values at 0 and 2.
    EXPECT_EQ (NeighborSelector::sortedValueIndices (std::vector<double> { 2.0, 1.0, 2.0, 0.5 }),
               (std::vector<size_t> { 3, 1, 0, 2 }));

    // A negative count keeps all.
    selector.knnNumber = -1;
    // Only three nodes lie within the radius; (9, 9, 0) is about 12.7 away.
    EXPECT_EQ (select (selector, { 0, 0, 0 }).neighbors.size(), 3u);
    // A count of 0 keeps no node.
    selector.knnNumber = 0;
    EXPECT_TRUE (select (selector, { 0, 0, 0 }).neighbors.empty());
}

TEST (NeighborSelector, TriangleBoundaries)
{
    // A square split along one diagonal: a point on it lies in both triangles.
    NeighborSelector selector;
    prepareSelector (selector, { { 1, 1, 0 }, { 3, 1, 0 }, { 3, 3, 0 }, { 1, 3, 0 } });
    // The four corners of a square triangulate into exactly two triangles that share one diagonal.
    ASSERT_EQ (selector.simplices.size(), 2u);
    std::vector<size_t> shared;
    // Collects the vertices both triangles hold, which are the ends of the diagonal.
    for (size_t v : selector.simplices[0])
        if (std::count (selector.simplices[1].begin(), selector.simplices[1].end(), v) != 0)
            shared.push_back (v);
    ASSERT_EQ (shared.size(), 2u);
    const auto& a = selector.nodes[shared[0]];
    const auto& b = selector.nodes[shared[1]];
    const auto onEdge = select (selector, { (a.x + b.x) / 2, (a.y + b.y) / 2, 0 });
    EXPECT_EQ (onEdge.mode, NeighborSelector::delaunay);
    EXPECT_EQ (onEdge.neighbors, selector.simplices[0]) << "the first stored triangle wins";
    // At the diagonal's midpoint the third corner's barycentric coordinate is 0.
    for (size_t k = 0; k < 3; ++k)
        if (std::count (shared.begin(), shared.end(), onEdge.neighbors[k]) == 0)
        {
            EXPECT_EQ (onEdge.gains[k], 0.0) << "the corner off the edge";
        }

    // Just outside (barycentric -0.000005) still counts, with gain 0; further out does not.
    NeighborSelector one;
    // Corners (0, 0), (1, 0) and (0, 1): the barycentric coordinate of (0, 1) equals the
    // position's y.
    prepareOneTriangle (one, { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } });
    // With a count of 1, the fallback for a position outside keeps only the nearest node.
    one.knnNumber = 1;
    // The tolerance lies between the two offsets tried here, 5e-6 and 2e-5.
    const auto justOutside = select (one, { 0.5, -0.000005, 0 });
    EXPECT_EQ (justOutside.mode, NeighborSelector::delaunay);
    EXPECT_EQ (justOutside.gains[2], 0.0);
    EXPECT_EQ (select (one, { 0.5, -0.00002, 0 }).mode, NeighborSelector::knn);
}

TEST (NeighborSelector, RadiusSearchIsThreeDimensional)
{
    // Nodes lie at z = 0; a position at height 4 reaches a node 3 m away in the plan
    // only with a radius of at least 5.
    NeighborSelector selector;
    prepareSelector (selector, { { 3, 0, 0 }, { 50, 50, 0 } });
    selector.knnRadius = 5.0;
    // The distance is √(9 + 16) = 5 exactly, so a node at the radius is kept, while a radius of
    // 4.99 finds nothing.
    EXPECT_EQ (select (selector, { 0, 0, 4 }).neighbors, (std::vector<size_t> { 0 }));
    selector.knnRadius = 4.99;
    EXPECT_TRUE (select (selector, { 0, 0, 4 }).neighbors.empty());
}

TEST (NeighborSelector, NoNodesLeavesTheOutputsAlone)
{
    NeighborSelector selector;
    Selection s { { 4 }, { 1.0 }, NeighborSelector::delaunay };
    // With no nodes prepared the call returns without touching its outputs, unlike a non-finite
    // position, which clears them and sets knn.
    selector.getNeighborsAndInterpGains ({ 1, 1, 0 }, s.neighbors, s.gains, s.mode);
    EXPECT_EQ (s.neighbors, (std::vector<size_t> { 4 }));
    EXPECT_EQ (s.gains, (std::vector<double> { 1.0 }));
    EXPECT_EQ (s.mode, NeighborSelector::delaunay);
}

TEST (NeighborSelector, NonFinitePositionsGiveAnEmptySelection)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    NeighborSelector selector;
    prepareSelector (selector, grid (4, 4, 0.0, 0.0));
    // Each axis is tried with NaN and with an infinity, because z enters the three-dimensional
    // radius search as well.
    for (const Point3<double>& p : { Point3<double> { nan, 1, 0 }, { 1, nan, 0 }, { 1, 1, nan }, { inf, 1, 0 },
                                     { 1, -inf, 0 }, { 1, 1, inf }, { nan, nan, nan } })
    {
        const auto s = select (selector, p);
        EXPECT_TRUE (s.neighbors.empty());
        EXPECT_TRUE (s.gains.empty());
        EXPECT_EQ (s.mode, NeighborSelector::knn);
    }
}

// Layouts a room may well have: nothing must crash, every selection is finite with
// unit norm, and positions near nodes still find them.
TEST (NeighborSelector, DegenerateLayoutsFallBackSensibly)
{
    // The grid with every node appended a second time, so each place holds two coincident nodes.
    auto duplicated = grid (3, 3, 0.5, 0.5);
    const auto copy = duplicated;
    duplicated.insert (duplicated.end(), copy.begin(), copy.end());

    struct Case { const char* name; std::vector<Point3<double>> nodes; };
    // Each layout has too few nodes, collinear nodes or coincident nodes.
    const Case cases[] = {
        { "one node", { { 2, 2, 0 } } },
        { "two nodes", { { 1, 1, 0 }, { 3, 2, 0 } } },
        { "line off the origin", { { 1, 1, 0 }, { 2, 2, 0 }, { 3, 3, 0 }, { 4, 4, 0 }, { 5, 5, 0 } } },
        { "line through the origin", { { -2, 0, 0 }, { -1, 0, 0 }, { 0, 0, 0 }, { 1, 0, 0 }, { 2, 0, 0 } } },
        { "line with a far node", { { 0.1, 0.3, 0 }, { 0.2, 0.6, 0 }, { 0.3, 0.9, 0 }, { 0.4, 1.2, 0 }, { 0.7, 2.1, 0 } } },
        { "all nodes in one place", { { 2, 2, 0 }, { 2, 2, 0 }, { 2, 2, 0 }, { 2, 2, 0 }, { 2, 2, 0 } } },
        { "every node twice", duplicated },
    };

    std::mt19937 engine (5);
    std::uniform_real_distribution<double> offset (-1.0, 1.0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        NeighborSelector selector;
        prepareSelector (selector, c.nodes);
        for (const auto& node : c.nodes)
        {
            for (int i = 0; i < 20; ++i)
            {
                // Offsets of up to 0.3 in x and y keep each position within 0.3·√2 ≈ 0.42 of its
                // node, hence the 0.5 m in the message below.
                const Point3<double> position { node.x + 0.3 * offset (engine), node.y + 0.3 * offset (engine), 0.0 };
                const auto s = select (selector, position);
                expectUnitNormAndFinite (s);
                ASSERT_FALSE (s.neighbors.empty()) << "a node lies within 0.5 m";
                // Every chosen node lies within 5 of the position, whichever mode chose it.
                for (size_t n : s.neighbors)
                    EXPECT_LE (distance (c.nodes[n], position), 5.0);
            }
            // A position exactly on a node, where a distance of 0 or a coordinate of 1 arises,
            // must also give a finite, unit-norm result.
            expectUnitNormAndFinite (select (selector, node));
        }
    }
}

// Inside the nodes' hull every position finds a triangle, and its barycentric
// coordinates (the gains before shaping, recovered from exponent 1 and unit norm)
// reproduce the position.
TEST (NeighborSelector, BarycentricGainsReproduceThePosition)
{
    struct Case { int n; unsigned int seed; };
    for (const auto& c : { Case { 4, 1 }, Case { 10, 2 }, Case { 100, 3 }, Case { 1000, 4 } })
    {
        SCOPED_TRACE (testing::Message() << c.n << " nodes");
        NeighborSelector selector;
        const auto nodes = randomNodes (c.n, c.seed);
        prepareSelector (selector, nodes);

        std::mt19937 engine (c.seed + 100);
        std::uniform_real_distribution<double> coordinate (0.0, 10.0);
        int inside = 0;
        for (int q = 0; q < 400; ++q)
        {
            const Point3<double> position { coordinate (engine), coordinate (engine), 0.0 };
            const auto s = select (selector, position);
            expectUnitNormAndFinite (s);
            // Positions outside every triangle use the radius search and are only checked for the
            // invariants.
            if (s.mode != NeighborSelector::delaunay)
                continue;

            ++inside;
            ASSERT_EQ (s.neighbors.size(), 3u);
            double sum = 0.0;
            // With exponent 1 the gains are the barycentric coordinates times one common factor,
            // so dividing by their sum recovers them.
            for (double g : s.gains)
                sum += g;
            Point3<double> reproduced { 0, 0, 0 };
            double weightSum = 0.0;
            for (size_t k = 0; k < 3; ++k)
            {
                const double lambda = s.gains[k] / sum;
                weightSum += lambda;
                reproduced.x += lambda * nodes[s.neighbors[k]].x;
                reproduced.y += lambda * nodes[s.neighbors[k]].y;
            }
            if (std::count (s.gains.begin(), s.gains.end(), 0.0) != 0)
                continue; // a clamped coordinate within the tolerance outside
            EXPECT_NEAR (weightSum, 1.0, 1e-12);
            EXPECT_NEAR (reproduced.x, position.x, 1e-9);
            EXPECT_NEAR (reproduced.y, position.y, 1e-9);
        }

        // Positions inside the hull must all have found a triangle: compare with the
        // share of the square the hull covers, bounded below by the triangles' area.
        double area = 0.0;
        for (const auto& t : selector.simplices)
        {
            const auto& a = nodes[t[0]];
            const auto& b = nodes[t[1]];
            const auto& p = nodes[t[2]];
            // Half the absolute cross product of two edge vectors is the triangle's area.
            area += 0.5 * std::abs ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x));
        }
        if (c.n >= 100)
        {
            // inside / 400 is the share of positions, drawn uniformly over the 10 × 10 square of
            // area 100, that found a triangle.
            EXPECT_NEAR (inside / 400.0, area / 100.0, 0.1);
        }
    }
}

TEST (NeighborSelector, RadiusSelectionMatchesBruteForce)
{
    NeighborSelector selector;
    const auto nodes = randomNodes (500, 9);
    prepareSelector (selector, nodes);
    selector.useDelaunay = 0;

    std::mt19937 engine (10);
    std::uniform_real_distribution<double> coordinate (-2.0, 12.0);
    std::uniform_real_distribution<double> radius (0.1, 2.0);
    for (int q = 0; q < 1000; ++q)
    {
        // Every third position sits at z = 0.3 instead of 0, so three-dimensional distance
        // decides.
        const Point3<double> position { coordinate (engine), coordinate (engine), q % 3 == 0 ? 0.3 : 0.0 };
        selector.knnRadius = radius (engine);
        // Counts cycle through 1, 2 and 3 and radii run from 0.1 to 2, so some positions find
        // fewer nodes than the count, or none.
        selector.knnNumber = 1 + q % 3;

        std::vector<double> distances;
        for (const auto& node : nodes)
            distances.push_back (distance (node, position));
        std::vector<double> within;
        for (double d : distances)
            if (d <= selector.knnRadius.load())
                within.push_back (d);
        std::sort (within.begin(), within.end());
        // The reference is every node within the radius, sorted by distance and cut to the count.
        within.resize (std::min (within.size(), (size_t) selector.knnNumber.load()));

        const auto s = select (selector, position);
        ASSERT_EQ (s.neighbors.size(), within.size());
        for (size_t k = 0; k < within.size(); ++k)
            EXPECT_NEAR (distances[s.neighbors[k]], within[k], 1e-12);
        expectUnitNormAndFinite (s);
    }
}

// A node position that is NaN or infinite (a damaged room description) must not
// break the selection among the others.
TEST (NeighborSelector, NonFiniteNodesDoNotBreakTheOthers)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (size_t at : { 0, 2, 7, 15 })
    {
        SCOPED_TRACE (testing::Message() << "bad nodes at " << at);
        auto nodes = grid (4, 4, 0.25, 0.25);
        nodes[at] = { nan, 1.0, 0.0 };
        // A second bad node, with an infinite y, five places further along the list.
        nodes[(at + 5) % nodes.size()] = { 2.0, inf, 0.0 };
        NeighborSelector selector;
        prepareSelector (selector, nodes);
        for (size_t i = 0; i < nodes.size(); ++i)
        {
            if (! std::isfinite (nodes[i].x) || ! std::isfinite (nodes[i].y))
                continue;
            const Point3<double> position { nodes[i].x + 0.1, nodes[i].y + 0.05, 0.0 };
            selector.useDelaunay = 1;
            expectUnitNormAndFinite (select (selector, position));

            selector.useDelaunay = 0;
            const auto s = select (selector, position);
            std::vector<double> nearest;
            // A NaN distance fails the ≤ 5 test and an infinite one exceeds it, so both bad nodes
            // drop out. The 5 and the 3 below stand for the radius and count, which this test
            // leaves unchanged.
            for (const auto& node : nodes)
                if (distance (node, position) <= 5.0)
                    nearest.push_back (distance (node, position));
            std::sort (nearest.begin(), nearest.end());
            nearest.resize (std::min<size_t> (3, nearest.size()));
            ASSERT_EQ (s.neighbors.size(), nearest.size());
            for (size_t k = 0; k < nearest.size(); ++k)
                EXPECT_EQ (distance (nodes[s.neighbors[k]], position), nearest[k]);
            expectUnitNormAndFinite (s);
        }
    }
}

// The processor writes the settings without the auralizer's lock while a selection
// may be running: each selection sees whole values and gives a consistent result.
TEST (NeighborSelector, SettingsChangeWhileSelecting)
{
    NeighborSelector selector;
    prepareSelector (selector, grid (8, 8, -3.5, -3.5));
    std::atomic<bool> done { false };

    // The writer cycles the radius from 0.5 to 6.5, the count from 1 to 3, the exponent from 0 to
    // 2 and triangles on and off, yielding between rounds of writes.
    std::thread writer ([&] {
        for (int i = 0; ! done.load(); ++i)
        {
            selector.knnRadius = 0.5 + (i % 7);
            selector.knnNumber = 1 + i % 3;
            selector.gainExponent = (i % 5) * 0.5;
            selector.useDelaunay = i % 2;
            std::this_thread::yield();
        }
    });

    std::mt19937 engine (12);
    std::uniform_real_distribution<double> coordinate (-5.0, 5.0);
    // Each selection must keep the invariants whatever mix of settings it reads.
    for (int q = 0; q < 2000; ++q)
        expectUnitNormAndFinite (select (selector, { coordinate (engine), coordinate (engine), 0.0 }));

    done = true;
    writer.join();
}

// Each selector draws its jitter from its own generator, so triangulations running at
// the same time on several loader threads give what each would give alone.
TEST (NeighborSelector, ConcurrentTriangulationsAreIndependent)
{
    const auto nodes = grid (15, 12, -7.0, -5.5);
    NeighborSelector alone;
    prepareSelector (alone, nodes);

    NeighborSelector selectors[4];
    std::vector<std::thread> threads;
    // Each selector is triangulated on its own thread while the others run.
    for (auto& selector : selectors)
        threads.emplace_back ([&selector, &nodes] { prepareSelector (selector, nodes); });
    for (auto& thread : threads)
        thread.join();

    // The triangles must match the single-threaded result index for index.
    for (const auto& selector : selectors)
        EXPECT_EQ (selector.simplices, alone.simplices);
}

// Collinear boundary nodes can give the triangulation a flat triangle whose matrix is
// singular only up to rounding: it must be skipped as a singular one is, not accepted
// with all weight on a corner far from the position. Positions on the grid's edge line
// x = 0.35, inside and outside the grid, against a brute-force reference: inside, a
// real triangle whose barycentric gains reproduce the position; outside, the radius
// search's nearest nodes.
TEST (NeighborSelector, FlatTrianglesAreSkipped)
{
    struct Case
    {
        const char* name;
        std::vector<Point3<double>> nodes;
        std::vector<double> ys; // positions (0.35, y)
    };
    // Steps of 0.175, a quarter of the 0.7 spacing, from below the grid to above it; repeated
    // addition drifts slightly, hence the 1e-9 margins below.
    std::vector<double> alongTheEdge;
    for (double y = -1.05; y <= 4.2; y += 0.175)
        alongTheEdge.push_back (y);
    const Case cases[] = {
        { "three on a line and one beside", { { 0.35, 0.35, 0 }, { 0.35, 1.05, 0 }, { 0.35, 1.75, 0 }, { 1.05, 1.05, 0 } }, { -0.35, 2.45, 1.05 } },
        { "grid of 0.7 m", grid (5, 5, 0.35, 0.35, 0.7), alongTheEdge },
        { "grid of 0.7 m, two columns", grid (2, 6, 0.35, 0.35, 0.7), alongTheEdge },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        NeighborSelector selector;
        prepareSelector (selector, c.nodes);
        double minY = 1e9, maxY = -1e9;
        for (const auto& n : c.nodes)
        {
            minY = std::min (minY, n.y);
            maxY = std::max (maxY, n.y);
        }

        for (double y : c.ys)
        {
            const Point3<double> position { 0.35, y, 0.0 };
            SCOPED_TRACE (testing::Message() << "y = " << y);
            const auto s = select (selector, position);
            expectUnitNormAndFinite (s);

            // The four-node layout has only a flat strip at x = 0.35: no real triangle
            // holds any point of that line but the three nodes themselves.
            const bool onlyFlat = c.nodes.size() == 4;
            // Within the grid's y range, real triangles cover the grid's edge line; the four-node
            // layout never counts as inside.
            const bool inside = ! onlyFlat && y >= minY - 1e-9 && y <= maxY + 1e-9;
            if (inside)
            {
                ASSERT_EQ (s.mode, NeighborSelector::delaunay);
                ASSERT_EQ (s.neighbors.size(), 3u);
                const auto& a = c.nodes[s.neighbors[0]];
                const auto& b = c.nodes[s.neighbors[1]];
                const auto& d = c.nodes[s.neighbors[2]];
                // A grid triangle has area 0.7 · 0.7 / 2 = 0.245, so 0.1 separates it from a flat
                // one of near-zero area.
                const double area = 0.5 * std::abs ((b.x - a.x) * (d.y - a.y) - (b.y - a.y) * (d.x - a.x));
                EXPECT_GT (area, 0.1) << "a real triangle of the grid";
                double sum = 0.0;
                for (double g : s.gains)
                    sum += g;
                Point3<double> reproduced { 0, 0, 0 };
                for (size_t k = 0; k < 3; ++k)
                {
                    reproduced.x += s.gains[k] / sum * c.nodes[s.neighbors[k]].x;
                    reproduced.y += s.gains[k] / sum * c.nodes[s.neighbors[k]].y;
                }
                EXPECT_NEAR (reproduced.x, position.x, 1e-9);
                EXPECT_NEAR (reproduced.y, position.y, 1e-9);
                continue;
            }
            if (onlyFlat && (std::abs (y - 0.35) < 1e-9 || std::abs (y - 1.05) < 1e-9 || std::abs (y - 1.75) < 1e-9))
                continue; // on a node: a triangle through it may hold it with gain 1 there

            // Outside the grid the position must fall back to the radius search and match the
            // three nearest nodes within the radius.
            ASSERT_EQ (s.mode, NeighborSelector::knn);
            std::vector<double> distances;
            for (const auto& node : c.nodes)
                distances.push_back (distance (node, position));
            auto sorted = distances;
            std::sort (sorted.begin(), sorted.end());
            std::vector<double> expected;
            for (double d : sorted)
                if (d <= selector.knnRadius.load() && expected.size() < 3)
                    expected.push_back (d);
            ASSERT_EQ (s.neighbors.size(), expected.size());
            for (size_t k = 0; k < expected.size(); ++k)
                EXPECT_NEAR (distances[s.neighbors[k]], expected[k], 1e-12);
        }
    }
}
