#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// FFTW plans for RealFft, shared by every transform of one size, and the wisdom that lets
// them be measured plans without measuring while a convolver is prepared.
//
// getPlans never measures: a size with wisdom gets its measured plans at once, any other
// size gets estimate plans at once and is handed to a background job that measures it
// (FFTW_PATIENT for small sizes, FFTW_MEASURE above) and saves the wisdom to the cache
// folder, so later requests (the next prepare, the next session) get the measured plans.
// Plans already handed out stay valid: a RealFft keeps the pair it got.
//
// FFTW's planner is not thread-safe, and juce::dsp::FFT plans through the same FFTW (it
// is linked into the same module) behind a lock of its own. So FFTW's planner hooks take
// one process-wide lock (see plannerLock) around every plan creation and destruction, JUCE's
// included, and the wisdom import and export take it too. Executing plans needs no lock.
//
// Lifetime: the job runs on a thread of its own; the destructor stops it (it finishes at
// most the plan it is measuring) and joins it, so the process-wide planner, destroyed when
// the module is unloaded, leaves no thread running in unloaded code.
class FftwPlanner
{
public:
    // One forward (real to complex) and one inverse (complex to real) plan of size n, made
    // out of place on 64-byte aligned arrays; executed with FFTW's new-array functions on
    // arrays of the same kind.
    struct Plans
    {
        Plans (void* forwardPlan, void* inversePlan, bool isMeasured) noexcept;
        ~Plans();
        Plans (const Plans&) = delete;
        Plans& operator= (const Plans&) = delete;

        void* const forward;
        void* const inverse;
        const bool measured; // from wisdom (measured or patient), not estimated
    };

    // wisdomFolder: where the wisdom file lives; empty: no wisdom, estimate plans only and
    // no background job.
    explicit FftwPlanner (std::string wisdomFolder);
    ~FftwPlanner();

    FftwPlanner (const FftwPlanner&) = delete;
    FftwPlanner& operator= (const FftwPlanner&) = delete;

    // The process-wide planner, with its wisdom in the user's cache folder.
    static FftwPlanner& getInstance();

    // The plans for real transforms of size n (a power of two of at least 2). Never waits
    // for a measurement beyond the planner lock, which a measurement holds for at most
    // measureTimeLimitSeconds per plan. Throws std::runtime_error if FFTW cannot plan.
    std::shared_ptr<const Plans> getPlans (int n);

    // Test and benchmark hooks.
    // True once the job has nothing left to measure (or timeoutMs passed: false).
    bool waitUntilIdle (int timeoutMs);
    // Sizes the job has measured and saved since construction.
    int getNumMeasured() const;
    const std::string& getWisdomFile() const noexcept { return wisdomFile; }
    // The folder the process-wide planner will use, set before its first use: tests keep
    // it out of the user's cache ("" = no wisdom); benchmarks may compare estimate plans.
    static void setInstanceFolderBeforeFirstUse (std::string folder);
    // FFTW's wisdom is process-wide: tests start from none.
    static void forgetAllWisdom();
    // The lock every planner call takes (also through FFTW's hooks): holding it from a test
    // shows which planner calls wait for it.
    static std::recursive_mutex& plannerLock();

    // $XDG_CACHE_HOME/Aulix if that variable holds an absolute path, else ~/.cache/Aulix;
    // empty if there is no home folder.
    static std::string defaultWisdomFolder (const char* xdgCacheHome, const char* home);
    static std::string defaultWisdomFolder();

    // A plan measured for longer than this gives up (and the size keeps estimate plans in
    // this process): other planner calls wait at most this long.
    static constexpr double measureTimeLimitSeconds = 1.0;
    // Up to this size FFTW_PATIENT pays (it plans in well under the limit); above, FFTW_MEASURE.
    static constexpr int patientUpToSize = 512;
    // The job measures only after this long without a new size being planned, so a prepare
    // planning its sizes one after another is not made to wait for a measurement each time.
    static constexpr int quietMilliseconds = 500;

private:
    void loadWisdom();
    void saveWisdom();
    void requestMeasurement (int n);
    void runJob();
    bool measure (int n);
    // False if asked to stop meanwhile.
    bool waitForQuiet();

    bool isProcessWide = false; // getInstance's: releases FFTW's memory when destroyed
    const std::string wisdomFolder;
    const std::string wisdomFile;

    mutable std::mutex stateMutex; // guards everything below
    std::map<int, std::shared_ptr<const Plans>> plans;
    std::set<int> pending;         // sizes the job is still to measure
    std::set<int> attempted;       // sizes measured or given up, never queued again
    int numMeasured = 0;
    bool jobRunning = false;
    bool stopRequested = false;
    std::chrono::steady_clock::time_point lastNewPlan;
    std::condition_variable idle;
    std::condition_variable wakeJob; // stop requested
    std::thread job;
};
