#include "engine/FftwPlanner.h"

#include "engine/AlignedFloats.h"

#include <fftw3.h>

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <system_error>

// Exported by FFTW since 3.3.5 but not declared in fftw3.h: the hooks that
// fftwf_make_planner_thread_safe installs around every plan creation and destruction. That
// function's own mutex cannot be held around the wisdom import and export, which FFTW does
// not hook, so the hooks take our lock instead.
extern "C" void fftwf_set_planner_hooks (void (*before)(), void (*after)());

namespace
{
// Never destroyed (plans may still be destroyed during static destruction, and their hooks
// lock it), and not on the heap, so unloading the module leaves nothing behind.
std::recursive_mutex& theLock()
{
    alignas (std::recursive_mutex) static unsigned char storage[sizeof (std::recursive_mutex)];
    static auto* lock = new (storage) std::recursive_mutex();
    return *lock;
}

std::atomic<int> livePlans { 0 };

void lockPlanner() { theLock().lock(); }
void unlockPlanner() { theLock().unlock(); }

void installPlannerHooks()
{
    static std::once_flag once;
    std::call_once (once, [] { fftwf_set_planner_hooks (lockPlanner, unlockPlanner); });
}

// At load, before anything in the module can plan (JUCE's FFT included).
const bool hooksInstalledAtLoad = (installPlannerHooks(), true);

constexpr const char* wisdomFileName = "fftwf.wisdom";
// A wisdom file of every size we use is a few kB; anything much larger is not ours.
constexpr long maxWisdomBytes = 1 << 20;

std::mutex& instanceFolderMutex()
{
    static std::mutex m;
    return m;
}

struct InstanceFolder
{
    bool overridden = false;
    std::string folder;
};

InstanceFolder& instanceFolder()
{
    static InstanceFolder f;
    return f;
}

bool readSmallFile (const std::string& path, std::string& text)
{
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat (fd, &st) == 0 && S_ISREG (st.st_mode) && st.st_size > 0 && st.st_size <= maxWisdomBytes;
    if (ok)
    {
        text.assign ((std::size_t) st.st_size, '\0');
        std::size_t done = 0;
        while (done < text.size())
        {
            const auto n = ::read (fd, &text[done], text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += (std::size_t) n;
        }
        text.resize (done);
        ok = done > 0;
    }
    ::close (fd);
    return ok;
}

bool makeFolders (const std::string& folder)
{
    for (std::size_t pos = 1; pos <= folder.size(); ++pos)
    {
        if (pos < folder.size() && folder[pos] != '/')
            continue;
        const auto part = folder.substr (0, pos);
        if (::mkdir (part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st {};
    return ::stat (folder.c_str(), &st) == 0 && S_ISDIR (st.st_mode);
}

// Written beside the target and renamed over it: readers see the old file or the new one.
bool writeAtomically (const std::string& folder, const std::string& path, const std::string& text)
{
    if (! makeFolders (folder))
        return false;
    static std::atomic<unsigned> counter { 0 };
    const auto temp = folder + "/." + wisdomFileName + ".tmp-" + std::to_string ((long) ::getpid()) + "-"
                      + std::to_string (counter.fetch_add (1));
    const int fd = ::open (temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size())
    {
        const auto n = ::write (fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            ok = false;
            break;
        }
        done += (std::size_t) n;
    }
    ok = ::fsync (fd) == 0 && ok;
    ok = ::close (fd) == 0 && ok;
    if (ok && ::rename (temp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink (temp.c_str());
    return false;
}

// Both plans of size n made with flags, or none.
std::shared_ptr<const FftwPlanner::Plans> makePlans (int n, unsigned flags, bool measured)
{
    AlignedFloats time ((std::size_t) n);
    AlignedFloats bins ((std::size_t) n + 2);
    auto* complexBins = reinterpret_cast<fftwf_complex*> (bins.get());
    auto* forward = fftwf_plan_dft_r2c_1d (n, time.get(), complexBins, flags);
    auto* inverse = forward != nullptr ? fftwf_plan_dft_c2r_1d (n, complexBins, time.get(), flags) : nullptr;
    if (forward == nullptr || inverse == nullptr)
    {
        if (forward != nullptr)
            fftwf_destroy_plan (forward);
        return nullptr;
    }
    return std::make_shared<const FftwPlanner::Plans> (forward, inverse, measured);
}
} // namespace

FftwPlanner::Plans::Plans (void* forwardPlan, void* inversePlan, bool isMeasured) noexcept
    : forward (forwardPlan), inverse (inversePlan), measured (isMeasured)
{
    ++livePlans;
}

FftwPlanner::Plans::~Plans()
{
    --livePlans;
    fftwf_destroy_plan (static_cast<fftwf_plan> (forward));
    fftwf_destroy_plan (static_cast<fftwf_plan> (inverse));
}

std::recursive_mutex& FftwPlanner::plannerLock()
{
    installPlannerHooks();
    return theLock();
}

FftwPlanner::FftwPlanner (std::string folder)
    : wisdomFolder (std::move (folder)),
      wisdomFile (wisdomFolder.empty() ? std::string() : wisdomFolder + "/" + wisdomFileName)
{
    (void) hooksInstalledAtLoad;
    installPlannerHooks();
    {
        // Bounds how long a measurement holds the planner; estimate plans ignore it.
        const std::lock_guard<std::recursive_mutex> lock (plannerLock());
        fftwf_set_timelimit (measureTimeLimitSeconds);
    }
    loadWisdom();
}

FftwPlanner::~FftwPlanner()
{
    std::thread finishing;
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        stopRequested = true;
        finishing = std::move (job);
    }
    wakeJob.notify_all();
    if (finishing.joinable())
        finishing.join();
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        plans.clear();
    }
    // The module's planner goes when the module is unloaded (or the process ends): FFTW's
    // own memory (wisdom, planner) would otherwise stay behind in the host with every
    // unload. Only when no plan of ours is left; nothing else in the module keeps FFTW
    // plans beyond its instances (juce::dsp::FFT is not held by any static).
    if (isProcessWide && livePlans.load() == 0)
    {
        const std::lock_guard<std::recursive_mutex> lock (plannerLock());
        fftwf_cleanup();
    }
}

FftwPlanner& FftwPlanner::getInstance()
{
    static FftwPlanner instance ([]
    {
        const std::lock_guard<std::mutex> lock (instanceFolderMutex());
        auto& f = instanceFolder();
        return f.overridden ? f.folder : defaultWisdomFolder();
    }());
    static const bool marked = (instance.isProcessWide = true);
    (void) marked;
    return instance;
}

void FftwPlanner::setInstanceFolderBeforeFirstUse (std::string folder)
{
    const std::lock_guard<std::mutex> lock (instanceFolderMutex());
    instanceFolder().overridden = true;
    instanceFolder().folder = std::move (folder);
}

void FftwPlanner::forgetAllWisdom()
{
    const std::lock_guard<std::recursive_mutex> lock (plannerLock());
    fftwf_forget_wisdom();
}

std::string FftwPlanner::defaultWisdomFolder (const char* xdgCacheHome, const char* home)
{
    // XDG: a relative XDG_CACHE_HOME is invalid and ignored.
    if (xdgCacheHome != nullptr && xdgCacheHome[0] == '/')
        return std::string (xdgCacheHome) + "/Aulix";
    if (home != nullptr && home[0] == '/')
        return std::string (home) + "/.cache/Aulix";
    return {};
}

std::string FftwPlanner::defaultWisdomFolder()
{
    const char* home = std::getenv ("HOME");
    if (home == nullptr || home[0] != '/')
    {
        // getpwuid_r: the host may call getpwuid itself on another thread.
        struct passwd entry {};
        struct passwd* result = nullptr;
        static thread_local char buffer[4096];
        if (::getpwuid_r (::getuid(), &entry, buffer, sizeof (buffer), &result) == 0 && result != nullptr)
            home = result->pw_dir;
    }
    return defaultWisdomFolder (std::getenv ("XDG_CACHE_HOME"), home);
}

void FftwPlanner::loadWisdom()
{
    std::string text;
    if (wisdomFile.empty() || ! readSmallFile (wisdomFile, text))
        return;
    // FFTW checks the header (precision, version, build) and every entry; a file it refuses
    // is refused whole and leaves the wisdom as it was.
    const std::lock_guard<std::recursive_mutex> lock (plannerLock());
    fftwf_import_wisdom_from_string (text.c_str());
}

void FftwPlanner::saveWisdom()
{
    std::string text;
    {
        const std::lock_guard<std::recursive_mutex> lock (plannerLock());
        // Keep what another process saved meanwhile.
        std::string onDisk;
        if (readSmallFile (wisdomFile, onDisk))
            fftwf_import_wisdom_from_string (onDisk.c_str());
        if (char* exported = fftwf_export_wisdom_to_string())
        {
            text = exported;
            std::free (exported);
        }
    }
    if (! text.empty())
        writeAtomically (wisdomFolder, wisdomFile, text);
}

std::shared_ptr<const FftwPlanner::Plans> FftwPlanner::getPlans (int n)
{
    if (n < 2 || (n & (n - 1)) != 0)
        throw std::invalid_argument ("FftwPlanner: size must be a power of two of at least 2");
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        const auto it = plans.find (n);
        if (it != plans.end())
            return it->second;
    }

    std::shared_ptr<const Plans> made;
    if (! wisdomFile.empty())
        made = makePlans (n, FFTW_MEASURE | FFTW_WISDOM_ONLY, true);
    if (made == nullptr)
        made = makePlans (n, FFTW_ESTIMATE, false);
    if (made == nullptr)
        throw std::runtime_error ("FftwPlanner: FFTW planning failed");

    std::shared_ptr<const Plans> result;
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        result = plans.emplace (n, made).first->second; // another thread's, if it was first
        lastNewPlan = std::chrono::steady_clock::now();
    }
    if (! result->measured)
        requestMeasurement (n);
    return result;
}

void FftwPlanner::requestMeasurement (int n)
{
    const std::lock_guard<std::mutex> lock (stateMutex);
    if (wisdomFile.empty() || stopRequested || attempted.count (n) != 0 || ! pending.insert (n).second)
        return;
    if (jobRunning)
        return;
    if (job.joinable())
        job.join(); // the last job has left its loop: this returns at once
    try
    {
        job = std::thread ([this] { runJob(); });
        jobRunning = true;
    }
    catch (const std::system_error&)
    {
        pending.clear(); // no thread to be had: estimate plans it is
    }
}

void FftwPlanner::runJob()
{
    pthread_setname_np (pthread_self(), "AulixFftwWisdom");
    // Left at normal priority: while it measures it holds the planner lock, which a
    // prepare may be waiting for, and a lowered priority would stretch that wait.
    for (;;)
    {
        int n = 0;
        {
            const std::lock_guard<std::mutex> lock (stateMutex);
            if (stopRequested || pending.empty())
            {
                pending.clear();
                jobRunning = false;
                idle.notify_all();
                return;
            }
            n = *pending.begin(); // smallest first: quick to measure
        }
        if (! waitForQuiet())
            continue; // stopping
        const bool measured = measure (n);
        {
            const std::lock_guard<std::mutex> lock (stateMutex);
            pending.erase (n);
            attempted.insert (n);
        }
        if (measured)
            saveWisdom();
    }
}

bool FftwPlanner::measure (int n)
{
    const auto stopping = [this]
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        return stopRequested;
    };
    // The planner records what it measures as wisdom; the plans themselves are not needed.
    // Planning overwrites the arrays, which are the job's own.
    AlignedFloats time ((std::size_t) n);
    AlignedFloats bins ((std::size_t) n + 2);
    auto* complexBins = reinterpret_cast<fftwf_complex*> (bins.get());
    std::shared_ptr<const Plans> fromWisdom;
    for (const unsigned rigour : { n <= patientUpToSize ? (unsigned) FFTW_PATIENT : (unsigned) FFTW_MEASURE,
                                   (unsigned) FFTW_MEASURE })
    {
        if (stopping())
            return false;
        if (auto* forward = fftwf_plan_dft_r2c_1d (n, time.get(), complexBins, rigour))
            fftwf_destroy_plan (forward);
        if (stopping())
            return false;
        if (auto* inverse = fftwf_plan_dft_c2r_1d (n, complexBins, time.get(), rigour))
            fftwf_destroy_plan (inverse);
        fromWisdom = makePlans (n, FFTW_MEASURE | FFTW_WISDOM_ONLY, true);
        if (fromWisdom != nullptr || rigour == FFTW_MEASURE)
            break; // a plan that ran into the time limit leaves no wisdom: try MEASURE once
    }
    if (fromWisdom == nullptr)
        return false;
    std::shared_ptr<const Plans> replaced;
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        auto& slot = plans[n];
        replaced = std::move (slot);
        slot = std::move (fromWisdom);
        ++numMeasured;
    }
    return true; // `replaced` is destroyed here, outside the state lock, unless a RealFft still holds it
}

bool FftwPlanner::waitForQuiet()
{
    std::unique_lock<std::mutex> lock (stateMutex);
    for (;;)
    {
        if (stopRequested)
            return false;
        const auto quietFrom = lastNewPlan + std::chrono::milliseconds (quietMilliseconds);
        if (std::chrono::steady_clock::now() >= quietFrom)
            return true;
        wakeJob.wait_until (lock, quietFrom);
    }
}

bool FftwPlanner::waitUntilIdle (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (stateMutex);
    return idle.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return ! jobRunning; });
}

int FftwPlanner::getNumMeasured() const
{
    const std::lock_guard<std::mutex> lock (stateMutex);
    return numMeasured;
}
