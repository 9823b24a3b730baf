#pragma once

#include <juce_dsp/juce_dsp.h>

#include <cstddef>
#include <vector>

#include "engine/GlibcRandom.h"
#include "engine/Point3.h"

// Delaunay triangles of a set of nodes in the plane, with one barycentric matrix each.
struct DelaunayTriangles
{
    // Three node indices per triangle.
    std::vector<std::vector<size_t>> simplices;
    // Same order: 3 x 3, column k = (x, y, 1) of the triangle's k-th vertex.
    std::vector<juce::dsp::Matrix<double>> simplexMatrices;
};

// Triangulates the nodes' (x, y) by lifting them onto a paraboloid and keeping the
// hull faces seen from far below. The lift's jitter continues `random` from where it
// stands; the hull then reseeds it. z is ignored. Fewer than four nodes give no triangle.
// Nodes on one straight edge of the outline can add degenerate (collinear)
// triangles; their matrices are singular or nearly so.
DelaunayTriangles triangulateNodes (const std::vector<Point3<double>>& nodes, GlibcRandom& random);
