/*
 * Tests the n-dimensional convex hull routines: the determinant, the two qsort comparators, the
 * plane through d points, and convhull_nd_build on degenerate, simplex, random and curve inputs.
 * buildHull calls the C-style build, which hands back arrays through out-parameters. It copies
 * them into a Hull and releases them with std::free. randomPoints supplies seeded uniform
 * coordinates. expectAllPointsInside checks that each normal has unit length and that no input
 * point lies outside any face.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "engine/ConvexHull.h"

namespace
{
// Owned copy of one build's result: faces holds count rows of d point indices, normals holds count
// rows of d components, and offsets holds one value per face.
struct Hull
{
    std::vector<int> faces;
    std::vector<double> normals;
    std::vector<double> offsets;
    int count = 0;
    // True when the build set all three output pointers to null.
    bool nullArrays = false;
};

Hull buildHull (const std::vector<double>& points, int d, GlibcRandom& random)
{
    // Out-parameters start as non-null sentinels and count starts at -1, so nullArrays and count
    // only report null and zero if the build actually wrote them.
    int* faces = reinterpret_cast<int*> (1);
    double* normals = reinterpret_cast<double*> (1);
    double* offsets = reinterpret_cast<double*> (1);
    int count = -1;
    // Integer division counts whole points only; a trailing partial point would be dropped.
    const int n = (int) points.size() / d;
    // Empty input passes a null pointer rather than the data() of an empty vector.
    convhull_nd_build (points.empty() ? nullptr : points.data(), n, d, &faces, &normals, &offsets, &count, random);

    Hull hull;
    hull.count = count;
    hull.nullArrays = faces == nullptr && normals == nullptr && offsets == nullptr;
    // Copies only when faces exist; for example, count 4 with d 3 copies 12 indices, 12 normal
    // components and 4 offsets.
    if (count > 0)
    {
        hull.faces.assign (faces, faces + count * d);
        hull.normals.assign (normals, normals + count * d);
        hull.offsets.assign (offsets, offsets + count);
    }
    // Runs even when count is 0; std::free does nothing on a null pointer.
    std::free (faces);
    std::free (normals);
    std::free (offsets);
    return hull;
}

Hull buildHull (const std::vector<double>& points, int d)
{
    // A fresh generator on each call keeps calls made without one independent of each other.
    GlibcRandom random;
    return buildHull (points, d, random);
}

std::vector<double> randomPoints (int n, int d, unsigned int seed)
{
    // The fixed seed makes each point set reproducible, with coordinates uniform in [-3, 5).
    std::mt19937 engine (seed);
    std::uniform_real_distribution<double> coordinate (-3.0, 5.0);
    std::vector<double> points ((size_t) (n * d));
    for (auto& value : points)
        value = coordinate (engine);
    return points;
}

// Every input point lies on the inner side of every face, up to the jitter.
void expectAllPointsInside (const Hull& hull, const std::vector<double>& points, int d)
{
    // The tolerance grows with sqrt(d); for d = 4 it is 2e-7 + 1e-12.
    const double tolerance = std::sqrt ((double) d) * 1e-7 + 1e-12;
    for (int k = 0; k < hull.count; ++k)
    {
        double length = 0.0;
        for (int j = 0; j < d; ++j)
            length += hull.normals[(size_t) (k * d + j)] * hull.normals[(size_t) (k * d + j)];
        // Unit normals make the signed value below a Euclidean distance.
        ASSERT_NEAR (length, 1.0, 1e-12) << "face " << k;

        for (size_t q = 0; q < points.size() / (size_t) d; ++q)
        {
            // The signed distance is offset plus normal dot point; a positive value means the
            // point is outside the face.
            double distance = hull.offsets[(size_t) k];
            for (int j = 0; j < d; ++j)
                distance += hull.normals[(size_t) (k * d + j)] * points[q * (size_t) d + (size_t) j];
            ASSERT_LE (distance, tolerance) << "face " << k << ", point " << q;
        }
    }
}
} // namespace

TEST (ConvexHull, DeterminantsAndComparators)
{
    // The determinant of the empty matrix is 1, the product of no factors.
    EXPECT_EQ (det_NxN (nullptr, 0), 1.0);
    const double single[] = { -2.5 };
    EXPECT_EQ (det_NxN (single, 1), -2.5);

    const double identity4[] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };
    EXPECT_EQ (det_NxN (identity4, 4), 1.0);

    const double m3[] = { 2, -3, 1, 2, 0, -1, 1, 4, 5 }; // det = 49
    EXPECT_DOUBLE_EQ (det_NxN (m3, 3), 49.0);

    // Swapping two rows of a 5 x 5 matrix negates its determinant; scaling a row scales it.
    std::vector<double> m5 = randomPoints (5, 5, 3);
    const double det = det_NxN (m5.data(), 5);
    // Exchanges elements 0..4 with 5..9, that is, rows 0 and 1.
    std::swap_ranges (m5.begin(), m5.begin() + 5, m5.begin() + 5);
    EXPECT_NEAR (det_NxN (m5.data(), 5), -det, 1e-9 * std::abs (det));
    // Row 4 occupies elements 20..24; tripling it after the swap gives -3 times the original
    // determinant.
    for (int j = 0; j < 5; ++j)
        m5[(size_t) (20 + j)] *= 3.0;
    EXPECT_NEAR (det_NxN (m5.data(), 5), -3.0 * det, 3e-9 * std::abs (det));

    double values[] = { 3.0, 1.0, 2.0 };
    std::qsort (values, 3, sizeof (double), cmp_desc_float);
    EXPECT_EQ (values[0], 3.0);
    EXPECT_EQ (values[1], 2.0);
    EXPECT_EQ (values[2], 1.0);
    // NaN compares as equal in either order, so it never ranks above or below a number.
    const double nan = std::nan ("");
    EXPECT_EQ (cmp_desc_float (&nan, &values[0]), 0);
    EXPECT_EQ (cmp_desc_float (&values[0], &nan), 0);

    int ints[] = { 4, -1, 3 };
    // cmp_asc_int sorts ascending, the opposite direction from the double comparator.
    std::qsort (ints, 3, sizeof (int), cmp_asc_int);
    EXPECT_EQ (ints[0], -1);
    EXPECT_EQ (ints[2], 4);
}

TEST (ConvexHull, PlaneThroughPoints)
{
    // Plane z = 2 through three points in counter-clockwise order seen from above.
    const double p3[] = { 0, 0, 2, 1, 0, 2, 0, 1, 2 };
    double c[4];
    double offset = 0.0;
    // The normal's sign follows the point order: counter-clockwise seen from above gives +z, and
    // then offset = -(c·p) = -2.
    plane_nd (3, p3, c, &offset);
    EXPECT_DOUBLE_EQ (c[0], 0.0);
    EXPECT_DOUBLE_EQ (c[1], 0.0);
    EXPECT_DOUBLE_EQ (c[2], 1.0);
    EXPECT_DOUBLE_EQ (offset, -2.0);

    // Hyperplane w = -1 in four dimensions.
    const double p4[] = { 0, 0, 0, -1, 1, 0, 0, -1, 0, 1, 0, -1, 0, 0, 1, -1 };
    plane_nd (4, p4, c, &offset);
    EXPECT_DOUBLE_EQ (std::abs (c[3]), 1.0);
    EXPECT_DOUBLE_EQ (c[0], 0.0);
    EXPECT_DOUBLE_EQ (c[3] * -1.0 + offset, 0.0);
}

TEST (ConvexHull, TooFewPointsGiveTheEmptyResult)
{
    struct Case { int n; int d; };
    // For each pair of point count and dimension, the expected outcome is count 0 with all arrays
    // null.
    for (const auto& c : { Case { 0, 3 }, Case { 1, 3 }, Case { 3, 3 }, Case { 4, 4 }, Case { 6, 2 }, Case { 6, 5 } })
    {
        const auto hull = buildHull (randomPoints (c.n, c.d, 1), c.d);
        EXPECT_EQ (hull.count, 0) << c.n << " points, d = " << c.d;
        EXPECT_TRUE (hull.nullArrays);
    }
}

TEST (ConvexHull, SimplexInteriorPointAndRepeatability)
{
    for (int d : { 3, 4 })
    {
        // A simplex whose first point is the origin, plus its centroid as an extra point.
        std::vector<double> simplex ((size_t) ((d + 1) * d), 0.0);
        for (int i = 0; i < d; ++i)
            simplex[(size_t) ((i + 1) * d + i)] = 2.0;

        const auto hull = buildHull (simplex, d);
        // A d-dimensional simplex has d + 1 facets.
        ASSERT_EQ (hull.count, d + 1);
        // Face i leaves out point i (possibly with its last two indices swapped).
        for (int i = 0; i <= d; ++i)
        {
            std::vector<int> face (hull.faces.begin() + i * d, hull.faces.begin() + (i + 1) * d);
            EXPECT_EQ (std::count (face.begin(), face.end(), i), 0);
        }
        expectAllPointsInside (hull, simplex, d);

        auto withInner = simplex;
        for (int j = 0; j < d; ++j)
            withInner.push_back (2.0 / (d + 1));
        const auto same = buildHull (withInner, d);
        // Equality is exact: the extra inner point must leave the output bit-for-bit identical.
        EXPECT_EQ (same.faces, hull.faces) << "an inner point changes nothing, d = " << d;
        EXPECT_EQ (same.normals, hull.normals);
        EXPECT_EQ (same.offsets, hull.offsets);
    }

    // Whatever state the generator is in, every build restarts its sequence.
    const auto points = randomPoints (300, 3, 11);
    GlibcRandom random;
    const auto first = buildHull (points, 3, random);
    // Advances the generator 17 steps between the two builds.
    for (int i = 0; i < 17; ++i)
        random.next();
    const auto second = buildHull (points, 3, random);
    EXPECT_EQ (first.faces, second.faces);
    EXPECT_EQ (first.normals, second.normals);
}

TEST (ConvexHull, RandomPointSetsGiveClosedOutwardHulls)
{
    struct Case { int n; int d; unsigned int seed; };
    const Case cases[] = { { 5, 3, 1 }, { 20, 3, 2 }, { 200, 3, 3 }, { 1000, 3, 4 },
                           { 6, 4, 5 }, { 40, 4, 6 }, { 150, 4, 7 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.n << " points, d = " << c.d);
        const auto points = randomPoints (c.n, c.d, c.seed);
        const auto hull = buildHull (points, c.d);
        // More than d faces means at least the d + 1 of a simplex.
        ASSERT_GT (hull.count, c.d);
        expectAllPointsInside (hull, points, c.d);

        // A closed, consistently oriented surface: every oriented ridge appears once,
        // and its reverse (the neighbour's view) once too.
        std::map<std::vector<int>, int> ridges;
        for (int k = 0; k < hull.count; ++k)
        {
            const int* face = hull.faces.data() + k * c.d;
            // A face of d vertices has d ridges, each one leaving out one vertex.
            for (int leave = 0; leave < c.d; ++leave)
            {
                // Oriented ridge: the face's cyclic/alternating order, made canonical
                // by sorting and counting the permutation's parity.
                std::vector<int> ridge;
                for (int j = 0; j < c.d; ++j)
                    if (j != leave)
                        ridge.push_back (face[j]);
                // Example: with d = 3, face (5, 2, 7) and leave = 1, the ridge is (5, 7) with
                // parity 1 and no inversions, giving the key (5, 7, 1).
                int parity = (c.d - 1 - leave) % 2;
                for (size_t a = 0; a < ridge.size(); ++a)
                    for (size_t b = a + 1; b < ridge.size(); ++b)
                        if (ridge[a] > ridge[b])
                            parity ^= 1;
                std::sort (ridge.begin(), ridge.end());
                ridge.push_back (parity);
                ++ridges[ridge];
            }
        }
        for (const auto& entry : ridges)
        {
            // Each oriented ridge occurs once, and its reverse must also exist, so every ridge is
            // shared by two faces that see it with opposite orientations.
            ASSERT_EQ (entry.second, 1);
            auto reversed = entry.first;
            // Flipping the parity bit gives the same vertices in the opposite orientation.
            reversed.back() ^= 1;
            ASSERT_EQ (ridges.count (reversed), 1u);
        }
    }
}

// Points on the curve (cos t, sin t, cos 2t, sin 2t) span a neighbourly polytope with
// n (n - 3) / 2 facets: 200 points stay below the face cap, 330 would need 53955 faces.
TEST (ConvexHull, TooManyFacesGiveTheEmptyResult)
{
    auto curve = [] (int n) {
        std::vector<double> points;
        for (int i = 0; i < n; ++i)
        {
            // Spacing t evenly over one full turn gives n distinct points on the curve.
            const double t = 2.0 * 3.141592653589793 * i / n;
            points.insert (points.end(), { std::cos (t), std::sin (t), std::cos (2 * t), std::sin (2 * t) });
        }
        return points;
    };

    const auto below = buildHull (curve (200), 4);
    // n (n - 3) / 2 with n = 200 is 200 * 197 / 2 = 19700 facets.
    EXPECT_EQ (below.count, 200 * 197 / 2);

    const auto above = buildHull (curve (330), 4);
    // Exceeding the cap gives the same result as having too few points: count 0 with null arrays.
    EXPECT_EQ (above.count, 0);
    EXPECT_TRUE (above.nullArrays);
}
