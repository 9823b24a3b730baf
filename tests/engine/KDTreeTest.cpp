#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/KDTree.h"

namespace
{
std::vector<size_t> indicesOf (const KDTree::PointIndexArr& found)
{
    std::vector<size_t> indices;
    for (const auto& entry : found)
        indices.push_back (entry.second);
    return indices;
}

std::vector<size_t> sorted (std::vector<size_t> v)
{
    std::sort (v.begin(), v.end());
    return v;
}

std::vector<size_t> bruteForce (const std::vector<std::vector<double>>& points, const std::vector<double>& query, double radius)
{
    std::vector<size_t> found;
    for (size_t i = 0; i < points.size(); ++i)
    {
        double distanceSquared = 0.0;
        for (size_t j = 0; j < points[i].size(); ++j)
            distanceSquared += (points[i][j] - query[j]) * (points[i][j] - query[j]);
        if (distanceSquared <= radius * radius)
            found.push_back (i);
    }
    return found;
}

std::vector<size_t> search (const KDTree& tree, const std::vector<double>& query, double radius)
{
    return indicesOf (KDTree::neighborhood_ (tree.root, query, radius, 0));
}

std::shared_ptr<KDNode> node (size_t index, std::vector<double> x, std::shared_ptr<KDNode> left, std::shared_ptr<KDNode> right)
{
    return std::make_shared<KDNode> (index, std::move (x), std::move (left), std::move (right));
}
} // namespace

TEST (KDTree, EmptyAndSinglePointTrees)
{
    const KDTree empty (std::vector<std::vector<double>> {});
    ASSERT_NE (empty.root, nullptr);
    EXPECT_TRUE (empty.root->x.empty());
    EXPECT_TRUE (search (empty, { 0, 0, 0 }, 100.0).empty());

    const KDTree single ({ { 3.0, 4.0, 0.0 } });
    EXPECT_EQ (single.root->index, 0u);
    EXPECT_EQ (single.root->left, single.leaf);
    EXPECT_EQ (single.root->right, single.leaf);

    struct Case { double radius; bool found; };
    for (const auto& c : { Case { 4.999, false }, Case { 5.0, true }, Case { 5.001, true }, Case { 0.0, false } })
        EXPECT_EQ (search (single, { 0, 0, 0 }, c.radius).size(), c.found ? 1u : 0u) << "radius " << c.radius;
}

TEST (KDTree, MedianSplitsAndChildAxes)
{
    // Four points: the root is the one at offset 2 of the x order, two left, one right.
    const KDTree tree ({ { 4, 0, 0 }, { 1, 5, 0 }, { 3, 1, 0 }, { 2, 9, 0 } });
    EXPECT_EQ (tree.root->index, 2u);
    ASSERT_FALSE (tree.root->left->x.empty());
    EXPECT_TRUE (tree.root->left->left->x.empty() || tree.root->left->right->x.empty());
    EXPECT_EQ (tree.root->right->index, 0u);
    EXPECT_EQ (tree.root->right->left, tree.leaf);

    // The left pair splits on y: the upper median of (1, 5) and (2, 9) is (2, 9).
    EXPECT_EQ (tree.root->left->index, 3u);
    EXPECT_EQ (tree.root->left->left->index, 1u);
}

TEST (KDTree, ResultOrderIsNodeThenNearThenFarSide)
{
    // Root (2, 0) with the query at x = 2 (offset 0): right side first, then left.
    const KDTree tree ({ { 1, 0 }, { 2, 0 }, { 3, 0 } });
    ASSERT_EQ (tree.root->index, 1u);
    EXPECT_EQ (search (tree, { 2, 0 }, 1.5), (std::vector<size_t> { 1, 2, 0 }));
    // Query left of the root: the left side is near.
    EXPECT_EQ (search (tree, { 1.9, 0 }, 1.5), (std::vector<size_t> { 1, 0, 2 }));
}

// A node at exactly the radius behind a split whose offset equals the radius: the
// distance test accepts it, so the side holding it must be searched too.
TEST (KDTree, FindsNodesAtExactlyTheRadiusBehindASplit)
{
    // Hand-built: root B = (1, 9) splitting on x, C = (1, 0) on its right side (equal x).
    const auto leaf = std::make_shared<KDNode>();
    const auto c = node (2, { 1, 0 }, leaf, leaf);
    const auto a = node (0, { 0.5, 9 }, leaf, leaf);
    const auto b = node (1, { 1, 9 }, a, c);
    EXPECT_EQ (indicesOf (KDTree::neighborhood_ (b, { 0, 0 }, 1.0, 0)), (std::vector<size_t> { 2 }));

    // Radius 0: every node equal to the query is returned, on either side of a split.
    const auto right = node (4, { 2, 3 }, leaf, leaf);
    const auto left = node (3, { 2, 3 }, leaf, leaf);
    const auto root = node (5, { 2, 3 }, left, right);
    EXPECT_EQ (sorted (indicesOf (KDTree::neighborhood_ (root, { 2, 3 }, 0.0, 0))), (std::vector<size_t> { 3, 4, 5 }));
    EXPECT_TRUE (KDTree::neighborhood_ (root, { 2, 3.5 }, 0.0, 0).empty());
}

TEST (KDTree, NonFiniteQueriesFindNothing)
{
    const KDTree tree ({ { 0, 0, 0 }, { 1, 1, 0 }, { 2, 0, 0 }, { 5, 5, 0 } });
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& query : { std::vector<double> { nan, 0, 0 }, { 0, nan, 0 }, { 0, 0, nan }, { inf, 0, 0 }, { 0, -inf, 0 } })
        EXPECT_TRUE (search (tree, query, 20.0).empty());
}

// The search returns exactly the points a brute-force inclusive scan returns, on
// random real points and on integer grids with duplicates, where many points lie at
// exactly the radius (3-4-5 triangles, axis-aligned ties).
TEST (KDTree, EqualsBruteForce)
{
    struct Case { int n; unsigned int seed; bool integerGrid; };
    const Case cases[] = { { 4, 1, false }, { 13, 2, true }, { 100, 3, false }, { 400, 4, true }, { 2000, 5, false }, { 2000, 6, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.n << " points" << (c.integerGrid ? " on an integer grid" : ""));
        std::mt19937 engine (c.seed);
        std::uniform_real_distribution<double> real (0.0, 10.0);
        // About five points per grid position, so duplicates and exact ties abound.
        std::uniform_int_distribution<int> integer (0, (int) std::sqrt (c.n / 5.0) + 1);

        std::vector<std::vector<double>> points;
        for (int i = 0; i < c.n; ++i)
            points.push_back (c.integerGrid ? std::vector<double> { (double) integer (engine), (double) integer (engine), 0.0 }
                                            : std::vector<double> { real (engine), real (engine), 0.0 });
        const KDTree tree (points);

        for (int q = 0; q < 1000; ++q)
        {
            std::vector<double> query;
            double radius;
            if (c.integerGrid)
            {
                query = { (double) integer (engine), (double) integer (engine), (double) (integer (engine) % 3) };
                radius = (double) (integer (engine) % 6) * (q % 2 == 0 ? 1.0 : 0.5);
            }
            else if (q % 2 == 0)
            {
                // At exactly the distance of some point, computed as the search computes it.
                query = { real (engine), real (engine), 0.0 };
                const auto& target = points[(size_t) q % points.size()];
                double distanceSquared = 0.0;
                for (size_t j = 0; j < 3; ++j)
                    distanceSquared += (target[j] - query[j]) * (target[j] - query[j]);
                radius = std::sqrt (distanceSquared);
            }
            else
            {
                query = { real (engine) * 1.2 - 1.0, real (engine) * 1.2 - 1.0, 0.0 };
                radius = real (engine) * 0.5;
            }

            const auto found = KDTree::neighborhood_ (tree.root, query, radius, 0);
            ASSERT_EQ (sorted (indicesOf (found)), bruteForce (points, query, radius))
                << "query (" << query[0] << ", " << query[1] << ", " << query[2] << "), radius " << radius;
            for (const auto& entry : found)
                ASSERT_EQ (entry.first, points[entry.second]);
        }
    }
}
