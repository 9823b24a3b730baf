#pragma once

// Rotation angles about the x, y and z axes, in radians.
template <typename T>
struct Orientation3
{
    T rotX;
    T rotY;
    T rotZ;
};
