#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "engine/KDNode.h"

// K-d tree over a list of points of equal dimension, answering which points lie
// within a radius of a query point. The split axis cycles through the coordinates,
// starting with coordinate 0 at the root.
class KDTree
{
public:
    using PointIndex = std::pair<std::vector<double>, size_t>;
    using PointIndexArr = std::vector<PointIndex>;

    // Holds no nodes; a search of it finds nothing.
    KDTree() = default;
    // Node indices are the points' positions in the list. Points with a NaN or
    // infinite coordinate are left out: no search with a finite radius could find them.
    explicit KDTree (const std::vector<std::vector<double>>& points);

    std::shared_ptr<KDNode> root;
    // The one sentinel every missing child points to.
    std::shared_ptr<KDNode> leaf;

    // Every point of the subtree at squared distance <= radius * radius from point
    // (so exactly what a brute-force inclusive search finds), as (coordinates, index):
    // the node itself, then the side of its split the query lies on, then the other
    // side, recursively.
    // level is the split axis of branch; a search of the whole tree passes root and 0.
    // A NaN or infinite query finds nothing.
    static PointIndexArr neighborhood_ (const std::shared_ptr<KDNode>& branch,
                                        const std::vector<double>& point,
                                        const double& radius,
                                        const size_t& level);

    // Builds the subtree of a range of the work list (reordering it), splitting on
    // axis level at the upper median.
    std::shared_ptr<KDNode> make_tree (const PointIndexArr::iterator& begin,
                                       const PointIndexArr::iterator& end,
                                       const size_t& length,
                                       const size_t& level);

private:
    static void collect (const KDNode& branch, const std::vector<double>& point,
                         double radiusSquared, size_t level, PointIndexArr& result);
};

// Orders work-list entries on one coordinate.
struct comparer
{
    size_t idx;

    explicit comparer (size_t axis) : idx (axis) {}

    bool compare_idx (const KDTree::PointIndex& a, const KDTree::PointIndex& b) const
    {
        return a.first.at (idx) < b.first.at (idx);
    }
};
