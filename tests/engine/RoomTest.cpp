/*
 * Checks a default Room: no size, rotation order zyx, sourceLocked, one fixed element and the
 * origin at zero. Then it checks that, with nodes present, isLoaded needs both a width and a
 * height. Last, it checks how rirIndex turns a fixed element and a node into one flat index.
 */
#include <gtest/gtest.h>

#include "engine/Room.h"

TEST (Room, DefaultIsNotLoaded)
{
    Room room;
    EXPECT_EQ (room.width, 0.0);
    EXPECT_EQ (room.height, 0.0);
    EXPECT_FALSE (room.isLoaded());
    EXPECT_EQ (room.rotationOrder, "zyx");
    EXPECT_EQ (room.moveableType, sourceLocked);
    EXPECT_EQ (room.numFixed, 1);
    EXPECT_EQ (room.origin.x, 0.0);
    EXPECT_EQ (room.origin.y, 0.0);
    EXPECT_EQ (room.origin.z, 0.0);

    room.nodePositions.resize (3);
    room.width = 5.0;
    EXPECT_FALSE (room.isLoaded()) << "a room needs both a width and a height";
    room.height = 4.0;
    EXPECT_TRUE (room.isLoaded());
}

TEST (Room, RirFilesAreFixedElementMajor)
{
    struct Case { int numFixed; int nodes; int fixed; int node; int index; };
    // The index is fixed * nodes + node. For example, 1 * 12 + 5 = 17 and 2 * 12 + 11 = 35. With
    // one fixed element, fixed is 0, so the index is the node index.
    const Case cases[] = {
        { 1, 12, 0, 5, 5 },  // receiver locked: the index is the node index
        { 3, 12, 1, 5, 17 }, // source 2 (fixed index 1), node 5
        { 3, 12, 2, 11, 35 },
    };
    for (const auto& c : cases)
    {
        Room room;
        room.numFixed = c.numFixed;
        room.nodePositions.resize ((size_t) c.nodes);
        EXPECT_EQ (room.rirIndex (c.fixed, c.node), c.index);
    }
}
