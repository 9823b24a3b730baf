#pragma once

#include "engine/GlibcRandom.h"

// Incremental convex hull of n points in d dimensions (d = 3 or 4), in the C style
// of its callers: flat row-major arrays, results allocated with malloc for the
// caller to free().
//
// points:  n x d coordinates.
// faces:   receives nFaces x d point indices; the order of a face's indices fixes
//          its orientation.
// normals: receives the outward unit normals, nFaces x d (may be null: not returned).
// offsets: receives the offsets, nFaces (may be null: not returned);
//          normals[k] . q + offsets[k] is the signed distance of q from face k.
// The points are jittered by less than 1e-7 per coordinate with `random`, reseeded
// with 1 at every call, to break exact coplanarities; the generator is left where
// the jitter ended so that a caller may continue the sequence.
// No points, n <= d, an unsupported d or more than convhullMaxFaces faces give the
// empty result: null arrays and a count of 0.
void convhull_nd_build (const double* points, int n, int d,
                        int** faces, double** normals, double** offsets, int* nFaces,
                        GlibcRandom& random);

constexpr int convhullMaxFaces = 50000;

// Unit normal c and offset dOut of the hyperplane through Nd points (Nd = 3 or 4),
// given as Nd x Nd row-major coordinates.
void plane_nd (int Nd, const double* p, double* c, double* dOut);

// Determinant of an n x n row-major matrix by cofactor expansion along row 0.
double det_NxN (const double* m, int n);

// qsort comparators: ints ascending; doubles descending (0 for NaN).
int cmp_asc_int (const void* a, const void* b);
int cmp_desc_float (const void* a, const void* b);
