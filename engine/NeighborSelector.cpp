#include "engine/NeighborSelector.h"
#include "engine/DelaunayTriangulation.h"

#include <algorithm>
#include <cmath>

namespace
{
// A position this far outside a triangle (in barycentric terms) still counts as inside.
constexpr double insideTolerance = -1e-5;
// Gain of a node exactly at the position, instead of 1 / 0.
constexpr double maxInverseDistance = 1000.0;
// A triangle whose doubled area is below this share of its longest edge squared is flat:
// collinear nodes whose determinant is only a rounding residue.
constexpr double flatTriangleRatio = 1e-9;

bool isFlat (const juce::dsp::Matrix<double>& m)
{
    const double ax = m (0, 0), ay = m (1, 0);
    const double bx = m (0, 1), by = m (1, 1);
    const double cx = m (0, 2), cy = m (1, 2);
    const double doubledArea = std::abs ((bx - ax) * (cy - ay) - (by - ay) * (cx - ax));
    auto squared = [] (double dx, double dy) { return dx * dx + dy * dy; };
    const double longest = std::max ({ squared (bx - ax, by - ay), squared (cx - bx, cy - by), squared (ax - cx, ay - cy) });
    return ! (doubledArea > flatTriangleRatio * longest);
}
} // namespace

NeighborSelector::NeighborSelector() = default;
NeighborSelector::~NeighborSelector() = default;

void NeighborSelector::setNodes (std::vector<Point3<double>> nodePositions)
{
    if (nodePositions.empty())
    {
        tree = KDTree();
        simplices.clear();
        simplexMatrices.clear();
        nodes.clear();
        return;
    }

    std::vector<std::vector<double>> coordinates;
    coordinates.reserve (nodePositions.size());
    for (auto& p : nodePositions)
    {
        p.z = 0.0;
        coordinates.push_back ({ p.x, p.y, 0.0 });
    }
    tree = KDTree (coordinates);
    auto triangles = triangulateNodes (nodePositions, triangulationRandom);
    simplices = std::move (triangles.simplices);
    simplexMatrices = std::move (triangles.simplexMatrices);
    nodes = std::move (nodePositions);
}

int NeighborSelector::findTriangle (const Point3<double>& position, double (&lambda)[3]) const
{
    juce::dsp::Matrix<double> b (3, 1);

    for (size_t t = 0; t < simplexMatrices.size(); ++t)
    {
        b (0, 0) = position.x;
        b (1, 0) = position.y;
        b (2, 0) = 1.0;

        if (isFlat (simplexMatrices[t]) || ! simplexMatrices[t].solve (b))
            continue;

        // Written so that NaN coordinates (a NaN or infinite position) reject the triangle.
        if (b (0, 0) >= insideTolerance && b (1, 0) >= insideTolerance && b (2, 0) >= insideTolerance)
        {
            for (size_t k = 0; k < 3; ++k)
                lambda[k] = b (k, 0);
            return (int) t;
        }
    }
    return -1;
}

double NeighborSelector::distanceTo (size_t node, const Point3<double>& position) const
{
    const double dx = nodes[node].x - position.x;
    const double dy = nodes[node].y - position.y;
    const double dz = nodes[node].z - position.z;
    return std::sqrt (dz * dz + (dy * dy + dx * dx));
}

void NeighborSelector::getNeighborsAndInterpGains (Point3<double> position,
                                                   std::vector<size_t>& neighbors,
                                                   std::vector<double>& gains,
                                                   PointSelectionMode& mode)
{
    if (nodes.empty())
        return;

    // One reading of each setting, so that the whole call uses the same ones.
    const double radius = knnRadius.load();
    const int maxNeighbors = knnNumber.load();
    const double exponent = gainExponent.load();
    const bool triangles = useDelaunay.load() == 1;

    std::vector<size_t> selected;
    std::vector<double> selectedGains;

    // A NaN or infinite coordinate selects nothing, z included although the triangle
    // test ignores it: no gains come from a position that is not in the room.
    if (! (std::isfinite (position.x) && std::isfinite (position.y) && std::isfinite (position.z)))
    {
        mode = knn;
        neighbors.clear();
        gains.clear();
        return;
    }

    if (triangles)
    {
        mode = delaunay;
        double lambda[3] {};
        const int t = findTriangle (position, lambda);
        if (t >= 0)
        {
            selected = simplices[(size_t) t];
            for (double coordinate : lambda)
                selectedGains.push_back (juce::jlimit (0.0, 1.0, coordinate));
        }
    }

    if (selected.empty())
    {
        mode = knn;
        const auto found = KDTree::neighborhood_ (tree.root, { position.x, position.y, position.z }, radius, 0);

        std::vector<double> distances;
        distances.reserve (found.size());
        for (const auto& entry : found)
            distances.push_back (distanceTo (entry.second, position));

        for (size_t i : sortedValueIndices (distances))
            selected.push_back (found[i].second);

        if (maxNeighbors >= 0 && selected.size() > (size_t) maxNeighbors)
            selected.resize ((size_t) maxNeighbors);

        for (size_t node : selected)
            selectedGains.push_back (std::min (maxInverseDistance, 1.0 / distanceTo (node, position)));
    }

    double sumOfSquares = 0.0;
    for (auto& gain : selectedGains)
    {
        gain = std::pow (gain, exponent);
        sumOfSquares += gain * gain;
    }
    const double norm = std::sqrt (sumOfSquares);
    if (norm > 0.0)
        for (auto& gain : selectedGains)
            gain /= norm;

    neighbors = std::move (selected);
    gains = std::move (selectedGains);
}
