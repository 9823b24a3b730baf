#pragma once

// A point in space: metres in the room model, plan fractions in the editor.
template <typename T>
struct Point3
{
    T x;
    T y;
    T z;
};
