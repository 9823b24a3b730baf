#pragma once

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <numeric>
#include <vector>

#include "engine/GlibcRandom.h"
#include "engine/KDTree.h"
#include "engine/Point3.h"

// Picks the measured nodes around a position and their gains: the corners of the
// containing Delaunay triangle (barycentric weights) or, failing that, the nearest
// nodes within a radius (inverse-distance weights); then an exponent and unit
// Euclidean norm.
//
// The settings are written by the processor without the auralizer's lock, hence
// atomic; the structures below them are replaced by node preparation and read by
// the selection, both under that lock.
class NeighborSelector
{
public:
    enum PointSelectionMode : int
    {
        knn = 0,
        delaunay = 1
    };

    NeighborSelector();
    ~NeighborSelector();

    // Radius of the fallback search in metres, inclusive.
    std::atomic<double> knnRadius { 5.0 };
    // Most nodes the fallback search keeps (negative: all).
    std::atomic<int> knnNumber { 3 };
    // Over the nodes (x, y, 0), node i carrying index i.
    KDTree tree;
    std::atomic<double> gainExponent { 1.0 };
    std::vector<std::vector<size_t>> simplices;
    std::vector<juce::dsp::Matrix<double>> simplexMatrices;
    // Node positions with z = 0.
    std::vector<Point3<double>> nodes;
    // 1: look for a containing triangle first; anything else: radius search only.
    std::atomic<int> useDelaunay { 1 };
    // The jitter sequence of this selector's triangulations (triangulateNodes), so
    // that it depends on nothing another auralizer does.
    GlibcRandom triangulationRandom;

    // Node preparation: takes the nodes into the plane (z = 0) and builds the tree and
    // the Delaunay triangles over them; no nodes leaves every structure empty.
    void setNodes (std::vector<Point3<double>> nodePositions);

    // Leaves the outputs untouched when there are no nodes. A position that is NaN
    // or infinite gives an empty selection in knn mode.
    void getNeighborsAndInterpGains (Point3<double> position,
                                     std::vector<size_t>& neighbors,
                                     std::vector<double>& gains,
                                     PointSelectionMode& mode);

    // Indices ordered by ascending value; equal values keep ascending index order.
    template <typename T>
    static std::vector<size_t> sortedValueIndices (const std::vector<T>& values)
    {
        std::vector<size_t> indices (values.size());
        std::iota (indices.begin(), indices.end(), size_t { 0 });
        std::stable_sort (indices.begin(), indices.end(),
                          [&values] (size_t a, size_t b) { return values[a] < values[b]; });
        return indices;
    }

private:
    // Index of the first triangle accepting the position, with its barycentric
    // coordinates; -1 when none does.
    int findTriangle (const Point3<double>& position, double (&lambda)[3]) const;

    double distanceTo (size_t node, const Point3<double>& position) const;
};
