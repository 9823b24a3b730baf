// Times the triangulation of measured-node layouts and the selection of nodes and gains.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "engine/DelaunayTriangulation.h"
#include "engine/KDTree.h"
#include "engine/NeighborSelector.h"
#include "tests/engine/TestNodeLayouts.h"

namespace
{
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change to the wall clock during a run does not distort the timing.
double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

// A measurement grid with a little placement error, as rooms are measured.
std::vector<Point3<double>> gridNodes (int n, unsigned int seed)
{
    std::mt19937 engine (seed);
    std::uniform_real_distribution<double> error (-0.05, 0.05);
    // columns ends as the smallest whole number whose square is at least n: for n = 1000 it is 32
    // (32 × 32 = 1024), so the last row is only partly filled.
    int columns = 1;
    while (columns * columns < n)
        ++columns;
    std::vector<Point3<double>> nodes;
    for (int i = 0; i < n; ++i)
        nodes.push_back ({ 0.5 * (i % columns) + error (engine), 0.5 * (i / columns) + error (engine), 0.0 });
    return nodes;
}

// An exact grid: every cell's corners are cocircular.
std::vector<Point3<double>> exactGrid (int n)
{
    int columns = 1;
    while (columns * columns < n)
        ++columns;
    std::vector<Point3<double>> nodes;
    for (int i = 0; i < n; ++i)
        nodes.push_back ({ 0.5 * (i % columns), 0.5 * (i / columns), 0.0 });
    return nodes;
}
} // namespace

int main()
{
    std::printf ("triangulation (best of 3 runs)\n");
    for (int n : { 100, 1000, 2500 })
    {
        struct Layout { const char* name; std::vector<Point3<double>> nodes; };
        const Layout layouts[] = { { "random", testlayouts::randomNodes (n, 1, 25.0) },
                                   { "jittered grid", gridNodes (n, 2) },
                                   { "exact grid", exactGrid (n) } };
        for (const auto& layout : layouts)
        {
            // Starts above any real time, so the first run always replaces it.
            double best = 1e30;
            size_t triangles = 0;
            for (int run = 0; run < 3; ++run)
            {
                // Constructed before the start time is taken, so its setup is not part of the
                // measured time.
                GlibcRandom random;
                const auto start = Clock::now();
                const auto result = triangulateNodes (layout.nodes, random);
                // Only the fastest of the three runs is reported; the triangle count is taken from
                // the last run.
                best = std::min (best, secondsSince (start));
                triangles = result.simplices.size();
            }
            std::printf ("  %5d nodes, %-13s %9.2f ms  (%zu triangles)\n", n, layout.name, best * 1000.0, triangles);
        }
    }

    const int numNodes = 2500;
    // 2500 nodes make a 50 × 50 grid whose x and y run from about 0 to 24.5.
    const auto nodes = gridNodes (numNodes, 3);
    NeighborSelector selector;
    testlayouts::prepareSelector (selector, nodes);

    std::mt19937 engine (4);
    // Positions run from -1 to 26, a little past the grid on every side, so some queries fall
    // outside every triangle.
    std::uniform_real_distribution<double> coordinate (-1.0, 26.0);
    std::vector<Point3<double>> positions;
    for (int i = 0; i < 10000; ++i)
        positions.push_back ({ coordinate (engine), coordinate (engine), 0.0 });

    std::vector<size_t> neighbors;
    std::vector<double> gains;
    // Both passes use knn mode; only useDelaunay differs between them.
    NeighborSelector::PointSelectionMode mode = NeighborSelector::knn;
    std::printf ("10000 selections over %d nodes (%zu triangles)\n", numNodes, selector.simplices.size());
    for (int useDelaunay : { 1, 0 })
    {
        selector.useDelaunay = useDelaunay;
        size_t found = 0;
        const auto start = Clock::now();
        for (const auto& position : positions)
        {
            selector.getNeighborsAndInterpGains (position, neighbors, gains, mode);
            // Sums the neighbour counts of all 10000 queries, so the two passes' results can be
            // compared in the output.
            found += neighbors.size();
        }
        const double seconds = secondsSince (start);
        // Time per query in microseconds is seconds × 1e6 / 10000.
        std::printf ("  %-24s %9.2f ms  (%.1f us each, %zu neighbours)\n",
                     useDelaunay == 1 ? "triangle, else radius:" : "radius search only:",
                     seconds * 1000.0, seconds * 1e6 / 10000.0, found);
    }
    return 0;
}
