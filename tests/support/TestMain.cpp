#include <gtest/gtest.h>

// Engine tests need no message manager: juce_core works without one.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
