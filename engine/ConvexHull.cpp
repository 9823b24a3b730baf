/*
 * Builds the convex hull of 3- or 4-dimensional points one point at a time. convhull_nd_build
 * jitters the points into a work array with a homogeneous 1 column, starts from the simplex of the
 * first d + 1 points, then inserts the rest in order of falling scaled distance from their mean.
 * HullBuilder keeps face indices, normals and offsets in three parallel flat arrays that always
 * grow and shrink together. Each insertion marks the faces the point sees, collects the horizon
 * ridges between seen and unseen faces, drops the seen faces and fans new faces from those ridges
 * to the point, orienting each against an already inserted point. Results are copied to malloc'd
 * arrays only when every insertion stayed under the face cap.
 */
#include "engine/ConvexHull.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace
{
// Closed form of a 4 x 4 determinant (row-major), by the 2 x 2 minors of the
// first two and the last two rows.
double det4 (const double* m)
{
    // s0 to s5 are the 2 x 2 minors of rows 0 and 1 over the column pairs (0,1), (0,2), (0,3),
    // (1,2), (1,3), (2,3); c5 down to c0 are the minors of rows 2 and 3 over the complementary
    // pairs, so s0 meets c5, s1 meets c4, and so on.
    const double s0 = m[0] * m[5] - m[4] * m[1];
    const double s1 = m[0] * m[6] - m[4] * m[2];
    const double s2 = m[0] * m[7] - m[4] * m[3];
    const double s3 = m[1] * m[6] - m[5] * m[2];
    const double s4 = m[1] * m[7] - m[5] * m[3];
    const double s5 = m[2] * m[7] - m[6] * m[3];

    const double c5 = m[10] * m[15] - m[14] * m[11];
    const double c4 = m[9] * m[15] - m[13] * m[11];
    const double c3 = m[9] * m[14] - m[13] * m[10];
    const double c2 = m[8] * m[15] - m[12] * m[11];
    const double c1 = m[8] * m[14] - m[12] * m[10];
    const double c0 = m[8] * m[13] - m[12] * m[9];

    // Laplace expansion along the first two rows: the products for column pairs (0,2) and (1,3)
    // carry a minus sign.
    return s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
}

// Squared scaled distance of a remaining point from the remaining points' mean, with that point's
// index; qsort orders these records farthest first.
struct DistanceRecord
{
    double r; // first member: cmp_desc_float reads it
    int index;
};

// Each non-null output is set to the empty result, so every early return in convhull_nd_build
// leaves null arrays and a count of 0.
void setEmptyResult (int** faces, double** normals, double** offsets, int* nFaces)
{
    if (faces != nullptr)
        *faces = nullptr;
    if (normals != nullptr)
        *normals = nullptr;
    if (offsets != nullptr)
        *offsets = nullptr;
    if (nFaces != nullptr)
        *nFaces = 0;
}

template <typename T>
T* copyToMalloc (const std::vector<T>& values)
{
    // The caller owns the returned block and releases it with free().
    auto* result = static_cast<T*> (std::malloc (values.size() * sizeof (T)));
    std::memcpy (result, values.data(), values.size() * sizeof (T));
    return result;
}

// The hull under construction: faces, normals and offsets always change together.
struct HullBuilder
{
    // n is the number of input points and d the dimension (3 or 4); the face arrays use a stride
    // of d, work a stride of d + 1.
    int n, d;
    std::vector<double> work;       // n x (d + 1): jittered coordinates and a homogeneous 1
    std::vector<int> faceIndices;   // F x d
    std::vector<double> faceNormals; // F x d
    std::vector<double> faceOffsets; // F
    std::vector<char> inserted;     // points taken in so far: all lie inside the hull
    std::vector<char> touched;      // per point, during one insertion: a vertex of a seen face

    const double* point (int index) const { return work.data() + (size_t) index * (size_t) (d + 1); }
    int numFaces() const { return (int) faceOffsets.size(); }

    void appendFace (const int* indices)
    {
        // Only the first d coordinates of each point go to plane_nd; the homogeneous column is
        // left out.
        std::vector<double> coordinates ((size_t) (d * d));
        for (int i = 0; i < d; ++i)
            std::copy (point (indices[i]), point (indices[i]) + d, coordinates.begin() + i * d);

        // Four entries cover the largest dimension; plane_nd writes d of them.
        double normal[4];
        double offset = 0.0;
        plane_nd (d, coordinates.data(), normal, &offset);

        faceIndices.insert (faceIndices.end(), indices, indices + d);
        faceNormals.insert (faceNormals.end(), normal, normal + d);
        faceOffsets.push_back (offset);
    }

    // Determinant of the face's points followed by point q, rows in homogeneous form.
    double orientationDeterminant (int face, int q) const
    {
        // 25 entries hold the largest matrix, 5 x 5 for d = 4; the sign of the result tells which
        // side of the face's ordered points q lies on.
        double m[25];
        const int size = d + 1;
        for (int row = 0; row < size; ++row)
        {
            const int index = row < d ? faceIndices[(size_t) (face * d + row)] : q;
            std::copy (point (index), point (index) + d, m + row * size);
            m[row * size + d] = 1.0;
        }
        return d == 3 ? det4 (m) : det_NxN (m, size);
    }

    void flipFace (int face)
    {
        // Swapping two indices swaps two rows of the orientation determinant and negates it; the
        // normal and offset are negated to match, so sees() keeps agreeing with the index order.
        std::swap (faceIndices[(size_t) (face * d + d - 2)], faceIndices[(size_t) (face * d + d - 1)]);
        for (int j = 0; j < d; ++j)
            faceNormals[(size_t) (face * d + j)] = -faceNormals[(size_t) (face * d + j)];
        faceOffsets[(size_t) face] = -faceOffsets[(size_t) face];
    }

    bool faceContains (int face, int index) const
    {
        const int* f = faceIndices.data() + face * d;
        return std::find (f, f + d, index) != f + d;
    }

    // Orients a new face against the first inserted point off its plane, taken in
    // ascending index order below the face count.
    void orientNewFace (int face)
    {
        const int limit = std::min (numFaces(), n);
        for (int candidate = 0; candidate < limit; ++candidate)
        {
            if (! inserted[(size_t) candidate] || faceContains (face, candidate))
                continue;

            // A zero determinant means the candidate is coplanar with the face and fixes no side,
            // so the next candidate is tried.
            const double det = orientationDeterminant (face, candidate);
            if (det == 0.0)
                continue;

            // The rule matches the initial simplex: an inserted point must give a positive
            // determinant, so a negative one reverses the face.
            if (det < 0.0)
                flipFace (face);
            return;
        }
        // Every inserted point lies on the face's plane: keep the orientation.
    }

    bool sees (int face, const double* p) const
    {
        const double* normal = faceNormals.data() + face * d;
        double distance = 0.0;
        for (int j = 0; j < d; ++j)
            distance += normal[j] * p[j];
        // Strictly positive: a point lying exactly on a face's plane does not see it.
        return distance + faceOffsets[(size_t) face] > 0.0;
    }

    // The horizon: for each seen face V and each unseen face K (seen faces outer,
    // unseen inner, both in list order) that share exactly d - 1 indices, the shared
    // indices in K's order. Pairs are found through the ridges of the seen faces
    // instead of by testing every seen face against every unseen one: a horizon
    // ridge is one of the d ridges of K, so each pair is met exactly once.
    std::vector<int> horizonRidges (const std::vector<char>& seen)
    {
        using RidgeKey = std::array<int, 3>;
        struct RidgeHash
        {
            size_t operator() (const RidgeKey& key) const noexcept
            {
                // The three indices are packed into one 64-bit value by a multiply and two shifts
                // and then hashed; the map still compares keys whole, so a collision only costs a
                // longer bucket.
                return std::hash<std::uint64_t>() (((std::uint64_t) (std::uint32_t) key[0] * 0x9E3779B97F4A7C15ull)
                                                   ^ ((std::uint64_t) (std::uint32_t) key[1] << 21)
                                                   ^ ((std::uint64_t) (std::uint32_t) key[2] << 42));
            }
        };

        // Sorted (d - 1)-index key of the ridge of face f that leaves out position skip.
        auto ridgeKey = [this] (const int* f, int skip) {
            // For d = 3 only two slots are filled and key[2] stays -1, so one key type serves both
            // dimensions.
            RidgeKey key { -1, -1, -1 };
            int k = 0;
            for (int j = 0; j < d; ++j)
                if (j != skip)
                    key[(size_t) k++] = f[j];
            // Insertion sort of at most three entries: the same ridge reached from two faces gets
            // one key whatever order the faces list it in.
            for (int a = 1; a < k; ++a)
                for (int b = a; b > 0 && key[(size_t) b - 1] > key[(size_t) b]; --b)
                    std::swap (key[(size_t) b - 1], key[(size_t) b]);
            return key;
        };

        const int numFacesNow = numFaces();
        // Every ridge of every seen face, mapped to that face; a ridge between two seen faces is
        // stored twice, but no unseen face ever looks it up.
        std::unordered_multimap<RidgeKey, int, RidgeHash> seenRidges;
        touched.resize ((size_t) n, 0);
        for (int v = 0; v < numFacesNow; ++v)
            if (seen[(size_t) v])
                for (int skip = 0; skip < d; ++skip)
                {
                    seenRidges.emplace (ridgeKey (faceIndices.data() + v * d, skip), v);
                    touched[(size_t) faceIndices[(size_t) (v * d + skip)]] = 1;
                }

        std::vector<std::pair<int, int>> pairs; // (seen face, unseen face)
        for (int k = 0; k < numFacesNow; ++k)
        {
            if (seen[(size_t) k])
                continue;

            const int* f = faceIndices.data() + k * d;
            // An unseen face can share a ridge with a seen face only if at least d - 1 of its
            // vertices belong to seen faces, so faces away from the visible region skip the
            // lookups.
            int numTouched = 0;
            for (int j = 0; j < d; ++j)
                numTouched += touched[(size_t) f[j]];
            if (numTouched < d - 1)
                continue;

            for (int skip = 0; skip < d; ++skip)
            {
                const auto range = seenRidges.equal_range (ridgeKey (f, skip));
                for (auto it = range.first; it != range.second; ++it)
                    if (sharedCount (it->second, k) == d - 1)
                        pairs.emplace_back (it->second, k);
            }
        }
        // Sorting restores seen-outer, unseen-inner list order, so the new faces come out the same
        // whatever the hash map's iteration order.
        std::sort (pairs.begin(), pairs.end());

        // Only the entries set above are cleared, leaving touched all zero for the next insertion
        // without a full pass over n.
        for (int v = 0; v < numFacesNow; ++v)
            if (seen[(size_t) v])
                for (int j = 0; j < d; ++j)
                    touched[(size_t) faceIndices[(size_t) (v * d + j)]] = 0;

        std::vector<int> ridges;
        for (const auto& pair : pairs)
        {
            // Each pair adds exactly d - 1 indices, which insert() relies on when it divides the
            // total by d - 1.
            const int* f = faceIndices.data() + pair.second * d;
            for (int j = 0; j < d; ++j)
                if (faceContains (pair.first, f[j]))
                    ridges.push_back (f[j]);
        }
        return ridges;
    }

    int sharedCount (int faceA, int faceB) const
    {
        int shared = 0;
        // Counts faceB's indices that also appear in faceA, d x d comparisons.
        for (int j = 0; j < d; ++j)
            shared += faceContains (faceA, faceIndices[(size_t) (faceB * d + j)]) ? 1 : 0;
        return shared;
    }

    // Returns false when the face cap is exceeded.
    bool insert (int p)
    {
        const int numBefore = numFaces();
        std::vector<char> seen ((size_t) numBefore, 0);
        bool anySeen = false;
        for (int k = 0; k < numBefore; ++k)
        {
            seen[(size_t) k] = sees (k, point (p)) ? 1 : 0;
            anySeen = anySeen || seen[(size_t) k];
        }

        // A point that sees no face lies inside or on the hull and changes nothing; the caller
        // still marks it inserted.
        if (! anySeen)
            return true;

        const std::vector<int> ridges = horizonRidges (seen);

        // Drop the seen faces; the others keep their order.
        int kept = 0;
        // Unseen faces are packed toward the front in place, keeping their order, before the three
        // arrays are shrunk together.
        for (int k = 0; k < numBefore; ++k)
        {
            if (seen[(size_t) k])
                continue;
            if (kept != k)
            {
                std::copy_n (faceIndices.begin() + k * d, d, faceIndices.begin() + kept * d);
                std::copy_n (faceNormals.begin() + k * d, d, faceNormals.begin() + kept * d);
                faceOffsets[(size_t) kept] = faceOffsets[(size_t) k];
            }
            ++kept;
        }
        faceIndices.resize ((size_t) (kept * d));
        faceNormals.resize ((size_t) (kept * d));
        faceOffsets.resize ((size_t) kept);

        const int firstNew = kept;
        const int numRidges = (int) ridges.size() / (d - 1);
        int newFace[4];
        for (int r = 0; r < numRidges; ++r)
        {
            // Checked before each append, so the hull never holds more than convhullMaxFaces
            // faces; on false, convhull_nd_build returns with the empty result it set at the
            // start.
            if (numFaces() > convhullMaxFaces - 1)
                return false;

            // Each new face is a horizon ridge with p last; its orientation is settled once all
            // new faces exist.
            std::copy_n (ridges.begin() + r * (d - 1), d - 1, newFace);
            newFace[d - 1] = p;
            appendFace (newFace);
        }

        for (int face = firstNew; face < numFaces(); ++face)
            orientNewFace (face);

        return true;
    }
};
} // namespace

// For three points the normal is the cross product of p1 - p0 and p2 - p1, scaled to unit length;
// the offset makes p0 satisfy c . p0 + dOut = 0.
void plane_nd (int Nd, const double* p, double* c, double* dOut)
{
    if (Nd == 3)
    {
        const double a[3] = { p[3] - p[0], p[4] - p[1], p[5] - p[2] };
        const double b[3] = { p[6] - p[3], p[7] - p[4], p[8] - p[5] };
        const double normal[3] = { a[1] * b[2] - a[2] * b[1],
                                   a[2] * b[0] - a[0] * b[2],
                                   a[0] * b[1] - a[1] * b[0] };
        const double length = std::sqrt (normal[2] * normal[2] + (normal[1] * normal[1] + (normal[0] * normal[0] + 0.0)));
        for (int i = 0; i < 3; ++i)
            c[i] = normal[i] / length;
        *dOut = 0.0 - c[0] * p[0] - c[1] * p[1] - c[2] * p[2];
        return;
    }

    // Nd == 4: cofactors of the 3 x 4 matrix of edge vectors.
    double edges[12];
    // Row i of edges is p(i+1) - p(i); each normal component is a signed 3 x 3 minor that drops
    // one column, which makes the vector orthogonal to all three edges.
    for (int row = 0; row < 3; ++row)
        for (int j = 0; j < 4; ++j)
            edges[row * 4 + j] = p[(row + 1) * 4 + j] - p[row * 4 + j];

    double length = 0.0;
    for (int i = 0; i < 4; ++i)
    {
        double minor[9];
        int m = 0;
        for (int row = 0; row < 3; ++row)
            for (int j = 0; j < 4; ++j)
                if (j != i)
                    minor[m++] = edges[row * 4 + j];

        c[i] = ((i % 2 == 0) ? 1.0 : -1.0) * det_NxN (minor, 3);
        length += c[i] * c[i];
    }
    length = std::sqrt (length);

    double offset = 0.0;
    for (int i = 0; i < 4; ++i)
    {
        c[i] /= length;
        // The offset is taken from the first point, so c . p0 + dOut = 0.
        offset -= c[i] * p[i];
    }
    *dOut = offset;
}

double det_NxN (const double* m, int n)
{
    // An empty matrix has determinant 1; single entries end the recursion.
    if (n <= 0)
        return 1.0;
    if (n == 1)
        return m[0];

    const int size = n - 1;
    double stackMinor[36];
    std::vector<double> heapMinor;
    double* minor = stackMinor;
    // A minor of up to 6 x 6 fits the 36-entry stack buffer; the 5 x 5 matrices used here need
    // only 4 x 4 minors, so the heap path is taken only for larger sizes.
    if (size > 6)
    {
        heapMinor.resize ((size_t) (size * size));
        minor = heapMinor.data();
    }

    double sum = 0.0;
    for (int j = 0; j < n; ++j)
    {
        int k = 0;
        for (int row = 1; row < n; ++row)
            for (int col = 0; col < n; ++col)
                if (col != j)
                    minor[k++] = m[row * n + col];

        const double sign = (j % 2 == 0) ? 1.0 : -1.0;
        sum += (sign * m[j]) * det_NxN (minor, size);
    }
    return sum;
}

int cmp_asc_int (const void* a, const void* b)
{
    const int x = *static_cast<const int*> (a);
    const int y = *static_cast<const int*> (b);
    // Compares instead of subtracting, so extreme values cannot overflow the result.
    return x < y ? -1 : (x > y ? 1 : 0);
}

int cmp_desc_float (const void* a, const void* b)
{
    const double x = *static_cast<const double*> (a);
    const double y = *static_cast<const double*> (b);
    // Larger values sort first, which puts the farthest points at the front of the insertion
    // order.
    if (x > y)
        return -1;
    if (y > x)
        return 1;
    return 0;
}

void convhull_nd_build (const double* points, int n, int d,
                        int** faces, double** normals, double** offsets, int* nFaces,
                        GlibcRandom& random)
{
    // Clearing first means every return below, including the face-cap one, leaves a consistent
    // empty result.
    setEmptyResult (faces, normals, offsets, nFaces);

    if (points == nullptr || faces == nullptr || nFaces == nullptr || (d != 3 && d != 4) || n <= d)
        return;

    // Reseeding makes the jitter, and with it the hull, the same for the same input on every call.
    random.seed (1);

    HullBuilder hull { n, d, {}, {}, {}, {}, {}, {} };
    const int stride = d + 1;
    hull.work.resize ((size_t) n * (size_t) stride);
    for (int i = 0; i < n; ++i)
    {
        for (int j = 0; j < d; ++j)
        {
            const int r = random.next();
            // The caller's points are only read; all hull work uses the jittered copy.
            hull.work[(size_t) (i * stride + j)] = points[(size_t) (i * d + j)] + (r * 1e-7) / 2147483647.0;
        }
        hull.work[(size_t) (i * stride + d)] = 1.0;
    }

    // The per-axis range scales the distances below, so an axis with a large range does not
    // dominate the insertion order.
    double span[4];
    for (int j = 0; j < d; ++j)
    {
        double maxValue = -2.23e13;
        double minValue = 2.23e13;
        for (int i = 0; i < n; ++i)
        {
            maxValue = std::max (maxValue, hull.work[(size_t) (i * stride + j)]);
            minValue = std::min (minValue, hull.work[(size_t) (i * stride + j)]);
        }
        span[j] = maxValue - minValue;
    }

    // Initial simplex of the first d + 1 points: face i leaves out point i.
    hull.inserted.assign ((size_t) n, 0);
    for (int i = 0; i <= d; ++i)
    {
        int face[4];
        int k = 0;
        for (int j = 0; j <= d; ++j)
            if (j != i)
                face[k++] = j;
        hull.appendFace (face);
        hull.inserted[(size_t) i] = 1;
    }
    // Point i is the one face i leaves out, so it lies on the inner side; a negative determinant
    // against it means the face is ordered the wrong way.
    for (int i = 0; i <= d; ++i)
        if (hull.orientationDeterminant (i, i) < 0.0)
            hull.flipFace (i);

    // Far points first: they make the hull large early, so fewer points see faces.
    const int numRemaining = n - d - 1;
    std::vector<DistanceRecord> order ((size_t) numRemaining);
    if (numRemaining > 0)
    {
        double mean[4] = { 0.0, 0.0, 0.0, 0.0 };
        for (int i = d + 1; i < n; ++i)
            for (int j = 0; j < d; ++j)
                mean[j] += hull.work[(size_t) (i * stride + j)];
        for (int j = 0; j < d; ++j)
            mean[j] /= numRemaining;

        for (int i = d + 1; i < n; ++i)
        {
            double r = 0.0;
            for (int j = 0; j < d; ++j)
            {
                // Example: d = 3, a point 2 from the mean along x with an x span of 4 and on the
                // mean in y and z gives r = 0.25.
                const double scaled = (hull.work[(size_t) (i * stride + j)] - mean[j]) / span[j];
                r += scaled * scaled;
            }
            order[(size_t) (i - d - 1)] = { r, i };
        }
        // qsort is not stable, so points at equal distance may be inserted in either order.
        std::qsort (order.data(), order.size(), sizeof (DistanceRecord), cmp_desc_float);
    }

    for (const auto& record : order)
    {
        if (! hull.insert (record.index))
            return;
        // Marked after insertion so that orientNewFace never orients a face against its own apex.
        hull.inserted[(size_t) record.index] = 1;
    }

    *nFaces = hull.numFaces();
    *faces = copyToMalloc (hull.faceIndices);
    if (normals != nullptr)
        *normals = copyToMalloc (hull.faceNormals);
    if (offsets != nullptr)
        *offsets = copyToMalloc (hull.faceOffsets);
}
