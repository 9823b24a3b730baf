/*
 * Builds a k-d tree over finite points by recursive median splits, with the split axis cycling
 * through the dimensions. Each node keeps its point's position in the input list. A radius query
 * walks the tree from a given branch and collects every point whose squared distance is at most
 * the squared radius. A subtree is skipped only when its splitting plane is already farther away
 * than the radius.
 */
#include "engine/KDTree.h"

#include <algorithm>
#include <cmath>

KDTree::KDTree (const std::vector<std::vector<double>>& points)
{
    // Nodes without a left or right subtree point at this shared sentinel. An empty range in
    // make_tree returns a fresh empty node instead, so an all-filtered input gets a leaf as its
    // root.
    leaf = std::make_shared<KDNode>();

    // A point with a NaN or infinite coordinate is never within a finite radius, and
    // as a split node it would break the ordering the search prunes by: leave it out.
    PointIndexArr work;
    work.reserve (points.size());
    for (size_t i = 0; i < points.size(); ++i)
        if (std::all_of (points[i].begin(), points[i].end(), [] (double v) { return std::isfinite (v); }))
            work.emplace_back (points[i], i);

    root = make_tree (work.begin(), work.end(), work.size(), 0);
}

std::shared_ptr<KDNode> KDTree::make_tree (const PointIndexArr::iterator& begin,
                                           const PointIndexArr::iterator& end,
                                           const size_t& length,
                                           const size_t& level)
{
    if (begin == end)
        return std::make_shared<KDNode>();

    const size_t dimensions = begin->first.size();
    // The median sits at length / 2. For length 5 that is index 2, with 2 points on each side. For
    // length 4 it is index 2, leaving 2 points left and 1 right.
    const auto middle = begin + (std::ptrdiff_t) (length / 2);

    if (length >= 2)
    {
        const comparer compare (level);
        std::nth_element (begin, middle, end,
                          [&compare] (const PointIndex& a, const PointIndex& b) { return compare.compare_idx (a, b); });
    }

    std::shared_ptr<KDNode> leftChild = leaf;
    std::shared_ptr<KDNode> rightChild = leaf;

    // With zero-dimensional points both children stay the sentinel, and the node itself has no
    // coordinates, so it reads as a leaf.
    if (dimensions > 0)
    {
        // For 3D points, level 2 wraps to axis 0.
        const size_t nextLevel = (level + 1) % dimensions;
        const size_t leftLength = length / 2;
        const size_t rightLength = length - length / 2 - 1;

        if (length >= 2)
            leftChild = make_tree (begin, middle, leftLength, nextLevel);
        if (rightLength > 0)
            rightChild = make_tree (middle + 1, end, rightLength, nextLevel);
    }

    return std::make_shared<KDNode> (middle->second, middle->first, std::move (leftChild), std::move (rightChild));
}

KDTree::PointIndexArr KDTree::neighborhood_ (const std::shared_ptr<KDNode>& branch,
                                             const std::vector<double>& point,
                                             const double& radius,
                                             const size_t& level)
{
    PointIndexArr result;
    if (branch != nullptr)
        collect (*branch, point, radius * radius, level, result);
    return result;
}

void KDTree::collect (const KDNode& branch, const std::vector<double>& point,
                      double radiusSquared, size_t level, PointIndexArr& result)
{
    if (branch.isLeaf())
        return;

    double distanceSquared = 0.0;
    for (size_t i = 0; i < branch.x.size(); ++i)
    {
        // at() throws std::out_of_range if the query has fewer coordinates than the node.
        const double difference = branch.x[i] - point.at (i);
        distanceSquared += difference * difference;
    }

    const double offset = branch.x.at (level) - point.at (level);

    if (radiusSquared >= distanceSquared)
        result.emplace_back (branch.x, branch.index);

    // A positive offset means the query lies below the node on this axis, so the left subtree is
    // nearer. A zero offset descends right first; the far-side test then always passes, because 0
    // <= r².
    const bool nearIsLeft = offset > 0;
    const size_t nextLevel = (level + 1) % point.size();

    if (const auto& near = nearIsLeft ? branch.left : branch.right)
        collect (*near, point, radiusSquared, nextLevel, result);

    // Inclusive like the distance test: every point on the far side is at least
    // |offset| away on this axis, so it can lie at exactly the radius only when
    // radius^2 == offset^2.
    if (radiusSquared >= offset * offset)
        if (const auto& far = nearIsLeft ? branch.right : branch.left)
            collect (*far, point, radiusSquared, nextLevel, result);
}
