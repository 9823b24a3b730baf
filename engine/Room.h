#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

#include "engine/Orientation3.h"
#include "engine/Point3.h"

// Which element moved over the measured nodes.
enum RoomMoveableType : std::int32_t
{
    sourceLocked = 0,   // fixed sources, moving receiver shared by all inputs
    receiverLocked = 1, // fixed receiver, one moving source per input
    bothMoveable = 2    // never loaded; treated like receiverLocked by the engine
};

// One loaded scenario of a measured room.
struct Room
{
    Room() = default;

    double width = 0.0;
    double height = 0.0;
    // Fixed-element-major: the file of fixed element f and node n is at f * nodes + n.
    std::vector<juce::File> rirFiles;
    std::vector<Point3<double>> nodePositions;
    std::vector<Orientation3<double>> nodeOrientations;
    std::vector<Point3<double>> fixedPositions;
    std::vector<Orientation3<double>> fixedOrientations;
    Point3<double> origin {};
    juce::String rotationOrder { "zyx" };
    RoomMoveableType moveableType = sourceLocked;
    int numFixed = 1;

    bool isLoaded() const noexcept { return width > 0.0 && height > 0.0; }

    int numNodes() const noexcept { return (int) nodePositions.size(); }

    // Index into rirFiles of the response between fixed element f and node n.
    int rirIndex (int fixedIndex, int nodeIndex) const noexcept
    {
        return fixedIndex * numNodes() + nodeIndex;
    }
};
