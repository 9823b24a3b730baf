// The triangulation against a plain transcription of the lifting and the hull
// algorithm that draws from the C library's own generator, as a single-threaded
// process on Linux would: same triangles, same order, same vertex order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/ConvexHull.h"
#include "engine/DelaunayTriangulation.h"
#include "tests/engine/TestNodeLayouts.h"

namespace
{
// m is a row-major 4x4 matrix.
double det4Reference (const double m[16])
{
    // Cofactor expansion along row 0, as in any textbook.
    double sum = 0.0;
    for (int j = 0; j < 4; ++j)
    {
        double minor[9];
        int k = 0;
        for (int row = 1; row < 4; ++row)
            for (int col = 0; col < 4; ++col)
                if (col != j)
                    minor[k++] = m[row * 4 + col];
        // Each 3x3 minor leaves out row 0 and column j, and its sign alternates with j.
        sum += ((j % 2 == 0) ? 1.0 : -1.0) * m[j] * det_NxN (minor, 3);
    }
    return sum;
}

// Faces are stored as three vertex indices each, with a normal of three values and one offset per
// face, in the same order.
struct ReferenceHull
{
    std::vector<int> faces;
    std::vector<double> normals, offsets;
};

// The hull of n points in 3 dimensions, transcribed step by step.
ReferenceHull referenceHull (const std::vector<double>& input, int n)
{
    const int d = 3;
    // Reseeding on every call gives equal input equal jitter, and leaves the generator at a place
    // that depends only on n.
    std::srand (1);
    std::vector<double> p ((size_t) (n * 4));
    for (int i = 0; i < n; ++i)
    {
        for (int j = 0; j < d; ++j)
            p[(size_t) (i * 4 + j)] = input[(size_t) (i * 3 + j)] + (std::rand() * 1e-7) / 2147483647.0;
        p[(size_t) (i * 4 + 3)] = 1.0;
    }

    // The span of each axis later scales the distances from the mean, so that no axis dominates.
    double span[3];
    for (int j = 0; j < d; ++j)
    {
        double hi = -2.23e13, lo = 2.23e13;
        for (int i = 0; i < n; ++i)
        {
            hi = std::max (hi, p[(size_t) (i * 4 + j)]);
            lo = std::min (lo, p[(size_t) (i * 4 + j)]);
        }
        span[j] = hi - lo;
    }

    std::vector<int> faces;
    std::vector<double> normals, offsets;
    // plane_nd fits the face's three points (x, y, z only) and gives the normal c and the offset.
    auto plane = [&] (const int* f, double* c, double* off) {
        double coords[9];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                coords[i * 3 + j] = p[(size_t) (f[i] * 4 + j)];
        plane_nd (3, coords, c, off);
    };
    // This is the determinant of the face's three points and q, with rows (x, y, z, 1). Its sign
    // tells on which side of the oriented face q lies.
    auto det = [&] (const int* f, int q) {
        double m[16];
        for (int row = 0; row < 4; ++row)
            for (int j = 0; j < 4; ++j)
                m[row * 4 + j] = p[(size_t) ((row < 3 ? f[row] : q) * 4 + j)];  // coordinates, then the homogeneous 1
        return det4Reference (m);
    };
    // Swapping the last two vertices reverses the face, so the normal and the offset are negated
    // to match.
    auto flip = [&] (size_t k) {
        std::swap (faces[k * 3 + 1], faces[k * 3 + 2]);
        for (int j = 0; j < 3; ++j)
            normals[k * 3 + (size_t) j] = -normals[k * 3 + (size_t) j];
        offsets[k] = -offsets[k];
    };
    auto append = [&] (const int* f) {
        double c[3], off;
        plane (f, c, &off);
        faces.insert (faces.end(), f, f + 3);
        normals.insert (normals.end(), c, c + 3);
        offsets.push_back (off);
    };

    // The first four points form the starting simplex. Face i holds the other three points in
    // ascending order; for example, face 1 is {0, 2, 3}.
    for (int i = 0; i <= d; ++i)
    {
        int f[3], k = 0;
        for (int j = 0; j <= d; ++j)
            if (j != i)
                f[k++] = j;
        append (f);
    }
    // Each face is oriented so that its determinant with the point it leaves out is not negative.
    for (int i = 0; i <= d; ++i)
        if (det (&faces[(size_t) (i * 3)], i) < 0)
            flip ((size_t) i);

    // Each record holds two doubles: the squared, span-scaled distance from the mean, and the
    // point index stored as a double.
    std::vector<double> records;
    double mean[3] = { 0, 0, 0 };
    for (int i = d + 1; i < n; ++i)
        for (int j = 0; j < d; ++j)
            mean[j] += p[(size_t) (i * 4 + j)];
    // The mean is taken over the points past the first four. The tests start at n = 5, so the
    // divisor is at least 1.
    for (int j = 0; j < d; ++j)
        mean[j] /= (n - d - 1);
    for (int i = d + 1; i < n; ++i)
    {
        double r = 0;
        for (int j = 0; j < d; ++j)
        {
            const double s = (p[(size_t) (i * 4 + j)] - mean[j]) / span[j];
            r += s * s;
        }
        records.push_back (r);
        records.push_back (i);
    }
    // qsort sorts each pair of doubles as one element, so the index always moves with its
    // distance.
    std::qsort (records.data(), records.size() / 2, 2 * sizeof (double), cmp_desc_float);

    for (size_t rec = 0; rec < records.size() / 2; ++rec)
    {
        const int q = (int) records[rec * 2 + 1];
        const size_t numFaces = offsets.size();
        std::vector<bool> seen (numFaces);
        bool any = false;
        for (size_t k = 0; k < numFaces; ++k)
        {
            double dot = 0;
            for (int j = 0; j < 3; ++j)
                dot += normals[k * 3 + (size_t) j] * p[(size_t) (q * 4 + j)];
            // A face is visible from q when q lies strictly above its plane.
            seen[k] = dot + offsets[k] > 0;
            any = any || seen[k];
        }
        // A point inside all faces, or on them, is skipped and leaves the hull unchanged.
        if (! any)
            continue;

        std::vector<int> ridges;
        for (size_t v = 0; v < numFaces; ++v)
        {
            if (! seen[v])
                continue;
            int sortedV[3] = { faces[v * 3], faces[v * 3 + 1], faces[v * 3 + 2] };
            std::qsort (sortedV, 3, sizeof (int), cmp_asc_int);
            for (size_t k = 0; k < numFaces; ++k)
            {
                if (seen[k])
                    continue;
                int count = 0;
                for (int j = 0; j < 3; ++j)
                    count += std::bsearch (&faces[k * 3 + (size_t) j], sortedV, 3, sizeof (int), cmp_asc_int) != nullptr;
                // A hidden face that shares exactly two vertices with a visible face borders it
                // along a horizon ridge. Those two vertices are pushed as a pair, in the hidden
                // face's order.
                if (count == d - 1)
                    for (int j = 0; j < 3; ++j)
                        if (std::bsearch (&faces[k * 3 + (size_t) j], sortedV, 3, sizeof (int), cmp_asc_int) != nullptr)
                            ridges.push_back (faces[k * 3 + (size_t) j]);
            }
        }

        // The hidden faces keep their relative order, and the new faces go at the end. The test
        // compares the exact order, so this order counts.
        std::vector<int> keptFaces;
        std::vector<double> keptNormals, keptOffsets;
        for (size_t k = 0; k < numFaces; ++k)
            if (! seen[k])
            {
                keptFaces.insert (keptFaces.end(), faces.begin() + (long) k * 3, faces.begin() + (long) k * 3 + 3);
                keptNormals.insert (keptNormals.end(), normals.begin() + (long) k * 3, normals.begin() + (long) k * 3 + 3);
                keptOffsets.push_back (offsets[k]);
            }
        faces = keptFaces;
        normals = keptNormals;
        offsets = keptOffsets;

        const size_t firstNew = offsets.size();
        for (size_t r = 0; r < ridges.size() / 2; ++r)
        {
            // Each ridge pair, closed by q, becomes a new face.
            const int f[3] = { ridges[r * 2], ridges[r * 2 + 1], q };
            append (f);
        }
        const int numAfter = (int) offsets.size();
        // Each new face is oriented by the first point that is not one of its vertices and has a
        // nonzero determinant; a negative determinant flips the face.
        for (size_t k = firstNew; k < offsets.size(); ++k)
            for (int candidate = 0; candidate < numAfter && candidate < n; ++candidate)
            {
                const int* f = &faces[k * 3];
                if (f[0] == candidate || f[1] == candidate || f[2] == candidate)
                    continue;
                const double value = det (f, candidate);
                if (value == 0.0)
                    continue;
                if (value < 0)
                    flip (k);
                break;
            }
    }
    return { faces, normals, offsets };
}

std::vector<std::vector<size_t>> referenceTriangles (const std::vector<Point3<double>>& nodes)
{
    const int n = (int) nodes.size();
    std::vector<double> lifted;
    for (const auto& node : nodes)
    {
        const float x = (float) node.x, y = (float) node.y;
        // These draws continue the C generator from where the previous referenceHull left it, or
        // from the test's srand (1) on the first run. Before each draw, the coordinates pass
        // through float, so they carry float rounding.
        const double lx = (double) x + (std::rand() * 1e-7) / 2147483647.0;
        const double ly = (double) y + (std::rand() * 1e-7) / 2147483647.0;
        // The lifted z is x² + y² of the jittered coordinates.
        lifted.insert (lifted.end(), { lx, ly, (0 + lx * lx) + ly * ly });
    }
    const auto hull = referenceHull (lifted, n);

    int top = 0;
    // maxW is kept as a float, so each comparison is made against the rounded maximum.
    float maxW = (float) -2.23e13;
    for (int i = 0; i < n; ++i)
        if (lifted[(size_t) (i * 3 + 2)] > (double) maxW)
        {
            maxW = (float) lifted[(size_t) (i * 3 + 2)];
            top = i;
        }
    const double x0 = lifted[(size_t) (top * 3)], y0 = lifted[(size_t) (top * 3 + 1)];
    const double wOpt = lifted[(size_t) (top * 3 + 2)] - ((0 + (x0 * x0 + x0 * x0)) + (y0 * y0 + y0 * y0));
    // wLow is wOpt pushed down by 1000 times its size. For example, wOpt = 2 gives -1998, and wOpt
    // = -3 gives -3003.
    const double wLow = std::abs (wOpt) * -1000 + wOpt;

    std::vector<std::vector<size_t>> triangles;
    // Only the faces that the point (0, 0, wLow) sees are kept as triangles, with their vertex
    // order unchanged.
    for (size_t k = 0; k < hull.offsets.size(); ++k)
        if (((0 + hull.normals[k * 3] * 0) + hull.normals[k * 3 + 1] * 0) + hull.normals[k * 3 + 2] * wLow + hull.offsets[k] > 0)
            triangles.push_back ({ (size_t) hull.faces[k * 3], (size_t) hull.faces[k * 3 + 1], (size_t) hull.faces[k * 3 + 2] });
    return triangles;
}
} // namespace

TEST (TriangulationReference, HullFacesEqualAPlainTranscription)
{
    // Each size is also used as its own seed.
    for (int n : { 5, 12, 60, 300 })
    {
        const auto nodes = testlayouts::randomNodes (n, (unsigned int) n);
        std::vector<double> points;
        for (const auto& node : nodes)
            points.insert (points.end(), { node.x, node.y, node.x * node.x + node.y * node.y });

        // The engine's hull draws from GlibcRandom, while the reference reseeds and draws from
        // std::rand. Equal faces, in order and orientation, need both to give the same numbers.
        GlibcRandom random;
        int* faces = nullptr;
        int count = 0;
        convhull_nd_build (points.data(), n, 3, &faces, nullptr, nullptr, &count, random);
        // The result holds count faces of three indices each. It is copied here, and then the
        // buffer is released with std::free.
        const std::vector<int> built (faces, faces + count * 3);
        std::free (faces);
        EXPECT_EQ (built, referenceHull (points, n).faces) << n << " points";
    }
}

// Run after run, as the auralizer's node preparations follow each other: the lifting
// continues the sequence the previous hull left.
TEST (TriangulationReference, ConsecutiveTriangulationsFollowTheCLibrarySequence)
{
    // The test expects a fresh GlibcRandom to stand where srand (1) leaves the C library.
    std::srand (1);
    GlibcRandom random;
    // The last layout repeats the one before it, so the same nodes are triangulated again from a
    // later point in the sequence.
    const std::vector<std::vector<Point3<double>>> layouts { testlayouts::grid (5, 4, 0.5, 0.5),
                                                             testlayouts::randomNodes (200, 3),
                                                             testlayouts::grid (12, 9, -3.0, -2.0, 0.5),
                                                             testlayouts::grid (12, 9, -3.0, -2.0, 0.5) };
    for (const auto& nodes : layouts)
    {
        const auto triangles = triangulateNodes (nodes, random).simplices;
        ASSERT_FALSE (triangles.empty());
        EXPECT_EQ (triangles, referenceTriangles (nodes)) << nodes.size() << " nodes";
        // Comparing the two generators draws one value from each, so both still move forward in
        // step.
        EXPECT_EQ (random.next(), std::rand()) << "both generators stand at the same place";
    }
}
