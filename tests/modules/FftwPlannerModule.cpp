// A module holding a planner of its own, as the plug-in does: loaded, set measuring and
// unloaded by FftwPlannerTest.
#include "engine/FftwPlanner.h"

extern "C" __attribute__ ((visibility ("default"))) int aulixStartMeasuring (const char* folder)
{
    // The module's planner, destroyed when the module is unloaded.
    FftwPlanner::setInstanceFolderBeforeFirstUse (folder);
    auto& planner = FftwPlanner::getInstance();
    // Sizes without wisdom: estimate plans now, measured by the planner's job.
    int estimated = 0;
    for (int n : { 32768, 65536 })
        estimated += planner.getPlans (n)->measured ? 0 : 1;
    return estimated;
}
