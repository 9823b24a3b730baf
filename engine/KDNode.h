#pragma once

#include <cstddef>
#include <memory>
#include <vector>

// One node of a KDTree. A node without coordinates is the leaf sentinel that
// stands for a missing subtree.
struct KDNode
{
    // Position of the point in the list the tree was built from.
    size_t index {};
    std::vector<double> x;
    // Points not greater / not smaller than this one on the node's split axis.
    std::shared_ptr<KDNode> left;
    std::shared_ptr<KDNode> right;

    KDNode() = default;
    KDNode (size_t pointIndex, std::vector<double> coordinates,
            std::shared_ptr<KDNode> leftChild, std::shared_ptr<KDNode> rightChild)
        : index (pointIndex), x (std::move (coordinates)),
          left (std::move (leftChild)), right (std::move (rightChild))
    {
    }

    bool isLeaf() const noexcept { return x.empty(); }
};
