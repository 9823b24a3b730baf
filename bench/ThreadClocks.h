#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

// The clocks the benchmarks time their blocks with, and the scheduling they run them at.

inline double clockSeconds (clockid_t clock)
{
    timespec ts {};
    clock_gettime (clock, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

// All of the process's threads.
inline double processCpuSeconds() { return clockSeconds (CLOCK_PROCESS_CPUTIME_ID); }
// The calling thread's CPU clock: it times one block, where getrusage's user and system times
// of a running thread advance only at the scheduler's ticks and switches.
inline double threadCpuSeconds() { return clockSeconds (CLOCK_THREAD_CPUTIME_ID); }

// The times the calling thread gave up the processor so far (a lock, a sleep, a blocking call).
inline long voluntarySwitchesOfThisThread()
{
    rusage usage {};
    getrusage (RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// Hosts run their audio thread in real time; so do the benchmarks where the system lets them.
inline bool enterRealtime()
{
    sched_param rt {};
    rt.sched_priority = 70;
    return pthread_setschedparam (pthread_self(), SCHED_FIFO, &rt) == 0;
}

inline void leaveRealtime()
{
    sched_param normal {};
    pthread_setschedparam (pthread_self(), SCHED_OTHER, &normal);
}
