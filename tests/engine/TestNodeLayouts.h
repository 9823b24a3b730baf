/*
 * Builds node layouts for the engine tests: a regular grid in the z = 0 plane, and uniformly
 * random points from a seed, so a run can be repeated. A helper passes a layout to a
 * NeighborSelector.
 */
#pragma once

#include <random>
#include <vector>

#include "engine/DelaunayTriangulation.h"
#include "engine/KDTree.h"
#include "engine/NeighborSelector.h"
#include "engine/Point3.h"

namespace testlayouts
{
inline std::vector<Point3<double>> grid (int columns, int rows, double x0, double y0, double spacing = 1.0)
{
    std::vector<Point3<double>> nodes;
    // The grid is row-major: node r * columns + c sits at (x0 + c * spacing, y0 + r * spacing).
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            nodes.push_back ({ x0 + c * spacing, y0 + r * spacing, 0.0 });
    return nodes;
}

inline std::vector<Point3<double>> randomNodes (int n, unsigned int seed, double size = 10.0)
{
    std::mt19937 engine (seed);
    std::uniform_real_distribution<double> coordinate (0.0, size);
    std::vector<Point3<double>> nodes ((size_t) n);
    // Each node draws x and then y from [0, size), so one seed always gives the same layout.
    for (auto& node : nodes)
        node = { coordinate (engine), coordinate (engine), 0.0 };
    return nodes;
}

// Fills the selector as node preparation does: nodes in the plane, their tree and triangles.
inline void prepareSelector (NeighborSelector& selector, std::vector<Point3<double>> nodes)
{
    // The nodes are taken by value and moved in, so the caller's vector is left as it was.
    selector.setNodes (std::move (nodes));
}
} // namespace testlayouts
