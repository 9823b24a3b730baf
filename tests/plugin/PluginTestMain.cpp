#include <gtest/gtest.h>

#include "engine/FftwPlanner.h"
#include "support/JuceGuiEnvironment.h"

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    // Never the user's cache: estimate plans, no wisdom.
    FftwPlanner::setInstanceFolderBeforeFirstUse ({});
    ::testing::AddGlobalTestEnvironment (new JuceGuiEnvironment());
    return RUN_ALL_TESTS();
}
