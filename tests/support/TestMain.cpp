#include <gtest/gtest.h>

#include "engine/FftwPlanner.h"

// Engine tests need no message manager: juce_core works without one.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    // Never the user's cache: estimate plans, no wisdom (the planner tests make their own).
    FftwPlanner::setInstanceFolderBeforeFirstUse ({});
    return RUN_ALL_TESTS();
}
