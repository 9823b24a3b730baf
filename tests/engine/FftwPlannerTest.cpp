#include <gtest/gtest.h>

#include <juce_dsp/juce_dsp.h>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "engine/FftwPlanner.h"
#include "engine/RealFft.h"

namespace
{
class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        char name[] = "/tmp/aulix-wisdom-XXXXXX";
        path = ::mkdtemp (name) != nullptr ? name : "";
    }
    ~TemporaryFolder() { std::system (("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

std::string readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

void writeFile (const std::string& path, const std::string& text)
{
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out << text;
}

int countThreads()
{
    // ThreadSanitizer's runtime starts a thread of its own with the first thread the process
    // makes: one made and joined first keeps it out of the difference.
    static const bool runtimeThreadsStarted = [] { std::thread ([] {}).join(); return true; }();
    (void) runtimeThreadsStarted;

    int n = 0;
    if (auto* dir = ::opendir ("/proc/self/task"))
    {
        while (auto* entry = ::readdir (dir))
            n += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir (dir);
    }
    return n;
}

int countEntries (const std::string& folder)
{
    int n = 0;
    if (auto* dir = ::opendir (folder.c_str()))
    {
        while (auto* entry = ::readdir (dir))
            n += entry->d_name[0] != '.' || (entry->d_name[1] != '\0' && entry->d_name[1] != '.') ? 1 : 0;
        ::closedir (dir);
    }
    return n;
}

// Round trip through the packed spectrum: the inverse is unscaled.
void expectRoundTrip (RealFft& fft)
{
    const int n = fft.getSize();
    AlignedFloats time ((std::size_t) n), packed ((std::size_t) RealFft::packedLength (n)), back ((std::size_t) n);
    std::mt19937 rng (5);
    std::uniform_real_distribution<float> v (-1.0f, 1.0f);
    for (int i = 0; i < n; ++i)
        time.get()[i] = v (rng);
    fft.forward (time.get(), packed.get());
    fft.inverse (packed.get(), back.get());
    for (int i = 0; i < n; ++i)
        ASSERT_NEAR (back.get()[i] / (float) n, time.get()[i], 1e-5f) << "size " << n << ", sample " << i;
}

constexpr int smallSize = 64; // patient planning of it takes a moment

// Measures smallSize into folder's wisdom file with a planner of its own.
std::string measureInto (const std::string& folder)
{
    FftwPlanner::forgetAllWisdom();
    FftwPlanner planner (folder);
    EXPECT_FALSE (planner.getPlans (smallSize)->measured);
    EXPECT_TRUE (planner.waitUntilIdle (60000));
    EXPECT_EQ (planner.getNumMeasured(), 1);
    return readFile (planner.getWisdomFile());
}
} // namespace

TEST (FftwPlannerTest, WisdomFolderFollowsXdgCacheHome)
{
    struct Case { const char* xdg; const char* home; const char* expected; };
    const Case cases[] = {
        { "/var/cache/u", "/home/u", "/var/cache/u/Aulix" },
        { nullptr, "/home/u", "/home/u/.cache/Aulix" },
        { "", "/home/u", "/home/u/.cache/Aulix" },
        { "relative/cache", "/home/u", "/home/u/.cache/Aulix" }, // invalid for XDG: ignored
        { nullptr, nullptr, "" },
        { nullptr, "relative", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (FftwPlanner::defaultWisdomFolder (c.xdg, c.home), c.expected)
            << (c.xdg != nullptr ? c.xdg : "(unset)") << ", " << (c.home != nullptr ? c.home : "(unset)");
}

TEST (FftwPlannerTest, EstimatesAtOnceThenMeasuresSavesAndReloadsWisdom)
{
    TemporaryFolder folder;
    const auto wisdom = measureInto (folder.path + "/nested/Aulix");
    EXPECT_NE (wisdom.find ("fftwf_wisdom"), std::string::npos);
    // Saved by renaming a complete file: nothing else left in the folder.
    EXPECT_EQ (countEntries (folder.path + "/nested/Aulix"), 1);

    // A later session: the wisdom file alone gives measured plans at once, and no job runs.
    FftwPlanner::forgetAllWisdom();
    FftwPlanner next (folder.path + "/nested/Aulix");
    RealFft fft (smallSize, next);
    EXPECT_TRUE (fft.usesMeasuredPlans());
    expectRoundTrip (fft);
    EXPECT_TRUE (next.waitUntilIdle (0));
    EXPECT_EQ (next.getNumMeasured(), 0);

    // Transforms of one size share their plans; the estimate ones keep working after the
    // job replaced them with measured ones.
    RealFft other (smallSize, next);
    EXPECT_TRUE (other.usesMeasuredPlans());
}

TEST (FftwPlannerTest, EstimatePlansStayValidWhileTheJobReplacesThem)
{
    TemporaryFolder folder;
    FftwPlanner::forgetAllWisdom();
    FftwPlanner planner (folder.path);
    RealFft early (smallSize, planner);
    EXPECT_FALSE (early.usesMeasuredPlans());
    ASSERT_TRUE (planner.waitUntilIdle (60000));
    RealFft late (smallSize, planner);
    EXPECT_TRUE (late.usesMeasuredPlans());
    expectRoundTrip (early);
    expectRoundTrip (late);
}

TEST (FftwPlannerTest, DamagedOrForeignWisdomIsIgnoredAndReplaced)
{
    TemporaryFolder source;
    const auto valid = measureInto (source.path);
    ASSERT_GT (valid.size(), 40u);

    std::string doublePrecision = valid;
    doublePrecision.replace (doublePrecision.find ("fftwf_wisdom"), 12, "fftw_wisdom");
    std::string otherBuild = valid; // same precision, another FFTW build's signature
    otherBuild[otherBuild.find ("#x") + 2] = otherBuild[otherBuild.find ("#x") + 2] == '1' ? '2' : '1';
    std::string garbage (5000, '\0');
    std::mt19937 rng (3);
    for (auto& ch : garbage)
        ch = (char) (rng() & 0xff);

    struct Case { const char* name; std::string text; };
    const Case cases[] = {
        { "garbage", garbage },
        { "truncated", valid.substr (0, valid.size() / 2) },
        { "without its closing parenthesis", valid.substr (0, valid.rfind (')')) },
        { "double-precision wisdom", doublePrecision },
        { "another build's wisdom", otherBuild },
        { "empty", "" },
        { "text", "(not wisdom at all)\n" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryFolder folder;
        writeFile (folder.path + "/fftwf.wisdom", c.text);
        FftwPlanner::forgetAllWisdom();
        FftwPlanner planner (folder.path);
        RealFft fft (smallSize, planner);
        EXPECT_FALSE (fft.usesMeasuredPlans());
        expectRoundTrip (fft);
        // Measured again and saved over the damaged file.
        ASSERT_TRUE (planner.waitUntilIdle (60000));
        EXPECT_EQ (planner.getNumMeasured(), 1);
        FftwPlanner::forgetAllWisdom();
        FftwPlanner next (folder.path);
        EXPECT_TRUE (next.getPlans (smallSize)->measured);
    }
}

TEST (FftwPlannerTest, UnwritableFolderKeepsEstimatePlans)
{
    TemporaryFolder folder;
    writeFile (folder.path + "/file", "x"); // a file where the folder should be
    FftwPlanner::forgetAllWisdom();
    FftwPlanner planner (folder.path + "/file/Aulix");
    RealFft fft (smallSize, planner);
    EXPECT_FALSE (fft.usesMeasuredPlans());
    EXPECT_TRUE (planner.waitUntilIdle (60000));
    expectRoundTrip (fft);
}

TEST (FftwPlannerTest, NoFolderMeansEstimatePlansAndNoThread)
{
    FftwPlanner::forgetAllWisdom();
    const int threads = countThreads();
    FftwPlanner planner ({});
    RealFft fft (smallSize, planner);
    EXPECT_FALSE (fft.usesMeasuredPlans());
    EXPECT_EQ (countThreads(), threads);
    expectRoundTrip (fft);
}

// JUCE's FFT is built into the same module, with a plan lock of its own: it must still
// wait for the one planner lock, as do our own plans of a size not planned yet.
TEST (FftwPlannerTest, EveryPlannerCallTakesThePlannerLock)
{
    FftwPlanner planner ({});
    for (int which = 0; which < 2; ++which)
    {
        SCOPED_TRACE (which == 0 ? "juce::dsp::FFT" : "RealFft");
        std::atomic<bool> planned { false };
        std::unique_lock<std::recursive_mutex> held (FftwPlanner::plannerLock());
        std::thread planning ([&]
        {
            if (which == 0)
                juce::dsp::FFT fft (11);
            else
                RealFft fft (1 << 11, planner);
            planned = true;
        });
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        EXPECT_FALSE (planned.load());
        held.unlock();
        planning.join();
        EXPECT_TRUE (planned.load());
    }
}

TEST (FftwPlannerTest, DestroyingThePlannerStopsItsJob)
{
    TemporaryFolder folder;
    FftwPlanner::forgetAllWisdom();
    const int threads = countThreads();
    {
        FftwPlanner planner (folder.path);
        for (int n = 1 << 12; n <= 1 << 16; n *= 2)
            planner.getPlans (n);
        // Past the quiet wait: measuring.
        EXPECT_FALSE (planner.waitUntilIdle (FftwPlanner::quietMilliseconds + 200));
    }
    EXPECT_EQ (countThreads(), threads);
}

// A host may unload the module while its planner measures: the unload must wait for the
// job, which runs in the module's code.
TEST (FftwPlannerTest, UnloadingTheModuleWhileItMeasuresStopsTheJob)
{
    TemporaryFolder folder;
    const int threads = countThreads();
    void* module = ::dlopen (AULIX_FFTW_PLANNER_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (module, nullptr) << ::dlerror();
    using Start = int (*) (const char*);
    auto start = reinterpret_cast<Start> (::dlsym (module, "aulixStartMeasuring"));
    ASSERT_NE (start, nullptr);
    EXPECT_EQ (start (folder.path.c_str()), 2);
    EXPECT_EQ (countThreads(), threads + 1);
    // Past the quiet wait: inside FFTW's planner by now.
    std::this_thread::sleep_for (std::chrono::milliseconds (FftwPlanner::quietMilliseconds + 200));
    EXPECT_EQ (::dlclose (module), 0);
    EXPECT_EQ (::dlopen (AULIX_FFTW_PLANNER_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the module stayed loaded";
    EXPECT_EQ (countThreads(), threads);
    // A thread left running in the unmapped code would have crashed the process by now.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
}
