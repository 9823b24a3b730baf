#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "engine/FftwPlanner.h"
#include "support/JuceGuiEnvironment.h"

namespace
{
// JUCE installs its X error handlers only in a standalone application; without one the
// first harmless error (a BadAtom, say) would end the process.
int ignoreXErrors (Display*, XErrorEvent*) { return 0; }
} // namespace

int main (int argc, char** argv)
{
    XSetErrorHandler (ignoreXErrors);
    ::testing::InitGoogleTest (&argc, argv);
    // Never the user's cache: estimate plans, no wisdom.
    FftwPlanner::setInstanceFolderBeforeFirstUse ({});
    ::testing::AddGlobalTestEnvironment (new JuceGuiEnvironment());
    return RUN_ALL_TESTS();
}
