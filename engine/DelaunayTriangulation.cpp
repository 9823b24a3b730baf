/*
 * Triangulates nodes by lifting each jittered (x, y) onto the paraboloid z = x² + y² and building
 * the 3D convex hull of the lifted points. Only faces facing a viewpoint far below the lifted set
 * are kept. Each kept face yields three node indices and a matrix built from the nodes' unjittered
 * coordinates.
 */
#include "engine/DelaunayTriangulation.h"

#include <cmath>
#include <cstdlib>

#include "engine/ConvexHull.h"

DelaunayTriangles triangulateNodes (const std::vector<Point3<double>>& nodes, GlibcRandom& random)
{
    DelaunayTriangles result;
    const int n = (int) nodes.size();
    if (n < 1)
        return result;

    std::vector<double> lifted ((size_t) n * 3);
    for (int i = 0; i < n; ++i)
    {
        // Coordinates are narrowed to float before jitter is added. Each jitter is r * 1e-7 /
        // 2147483647 with r in 0 ... 2147483647, so at most 1e-7; r = 2147483647 adds exactly
        // 1e-7.
        const float plan[2] = { (float) nodes[(size_t) i].x, (float) nodes[(size_t) i].y };
        for (int j = 0; j < 2; ++j)
        {
            const int r = random.next();
            lifted[(size_t) (i * 3 + j)] = (double) plan[j] + (r * 1e-7) / 2147483647.0;
        }
        const double x = lifted[(size_t) (i * 3)];
        const double y = lifted[(size_t) (i * 3 + 1)];
        // The lifted coordinate uses the jittered x and y.
        lifted[(size_t) (i * 3 + 2)] = (0.0 + x * x) + y * y;
    }

    int* faces = nullptr;
    double* normals = nullptr;
    double* offsets = nullptr;
    int numFaces = 0;
    convhull_nd_build (lifted.data(), n, 3, &faces, &normals, &offsets, &numFaces, random);

    // The highest lifted point, kept in single precision as it is compared.
    int highest = 0;
    float maxW = (float) -2.23e13;
    for (int i = 0; i < n; ++i)
    {
        // The strict > keeps the first index among equal lifted values.
        if (lifted[(size_t) (i * 3 + 2)] > (double) maxW)
        {
            maxW = (float) lifted[(size_t) (i * 3 + 2)];
            highest = i;
        }
    }

    const double x0 = lifted[(size_t) (highest * 3)];
    const double y0 = lifted[(size_t) (highest * 3 + 1)];
    const double w0 = lifted[(size_t) (highest * 3 + 2)];
    // s is 2(x0² + y0²), so wOpt is -w0. With x0 = 3 and y0 = 4, w0 = 25, wOpt = -25 and wLow =
    // -25 - 25000 = -25025. A highest point at the origin gives wLow = 0.
    const double s = (0.0 + (x0 * x0 + x0 * x0)) + (y0 * y0 + y0 * y0);
    const double wOpt = w0 - s;
    const double wLow = std::abs (wOpt) * -1000.0 + wOpt;

    // The faces whose outer side holds the viewpoint (0, 0, wLow): the lower hull.
    for (int k = 0; k < numFaces; ++k)
    {
        const double* normal = normals + k * 3;
        // The viewpoint's x and y are zero, so only the normal's third component counts. A NaN sum
        // fails the test and the face is skipped.
        const double side = ((0.0 + normal[0] * 0.0) + normal[1] * 0.0) + normal[2] * wLow;
        if (! (side + offsets[k] > 0.0))
            continue;

        std::vector<size_t> triangle (3);
        juce::dsp::Matrix<double> matrix (3, 3);
        for (size_t v = 0; v < 3; ++v)
        {
            triangle[v] = (size_t) faces[k * 3 + (int) v];
            // Columns take the original nodes, not the jittered lifted ones.
            matrix (0, v) = nodes[triangle[v]].x;
            matrix (1, v) = nodes[triangle[v]].y;
            matrix (2, v) = 1.0;
        }
        result.simplices.push_back (std::move (triangle));
        result.simplexMatrices.push_back (std::move (matrix));
    }

    // The hull's three arrays are released here after their contents have been copied out.
    std::free (faces);
    std::free (normals);
    std::free (offsets);
    return result;
}
