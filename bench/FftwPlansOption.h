#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "engine/FftwPlanner.h"

// The benchmarks' FFTW plans. With --estimate-plans (taken out of argv): estimate plans only,
// as before plans were measured. Otherwise the wisdom in the user's cache, every transform
// size a convolver uses measured before anything is timed, so no measuring runs meanwhile.
inline void prepareFftwPlans (int& argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string (argv[i]) == "--estimate-plans")
        {
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            FftwPlanner::setInstanceFolderBeforeFirstUse ({});
            std::printf ("FFTW plans: estimate\n");
            return;
        }
    auto& planner = FftwPlanner::getInstance();
    for (int n = 128; n <= 65536; n *= 2)
        planner.getPlans (n);
    const auto t0 = std::chrono::steady_clock::now();
    const bool idle = planner.waitUntilIdle (600000);
    std::printf ("FFTW plans: measured, wisdom in %s (%d sizes measured now, in %.0f s)%s\n", planner.getWisdomFile().c_str(),
                 planner.getNumMeasured(), std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count(),
                 idle ? "" : "; measuring not finished");
    int estimated = 0;
    for (int n = 128; n <= 65536; n *= 2)
        estimated += planner.getPlans (n)->measured ? 0 : 1;
    if (estimated > 0)
        std::printf ("    %d of the sizes 128 .. 65536 keep estimate plans (their measurement ran into the time limit)\n", estimated);
}
