/*
 * Guards the auralizer array with one atomic word: each reader adds 2 while bit 0 is clear, and a
 * change sets bit 0, then yields until the reader count drains, so the array never changes under a
 * reader. A Reader enters in its constructor and leaves in its destructor only if it got in.
 * append and removeLast close the pool around one array change.
 */
#include "processor/AuralizerPool.h"

#include <thread>

// Each removeLast closes the pool for one removal, and its returned pointer is dropped at once, so
// each auralizer is destroyed after the pool reopens.
AuralizerPool::~AuralizerPool()
{
    // Last to first, each stopping its own threads.
    while (! entries.isEmpty())
        entries.removeLast();
}

AuralizerPool::Reader::Reader (const AuralizerPool& p) noexcept : Reader (p, false) {}

// The lambda runs in the initializer so entered can be const; a failed tryEnter means the pool is
// closed, and only the waiting form tries again.
AuralizerPool::Reader::Reader (const AuralizerPool& p, bool waitForChange) noexcept
    : pool (p),
      entered ([&p, waitForChange]
               {
                   for (;;)
                   {
                       if (p.tryEnter())
                           return true;
                       if (! waitForChange)
                           return false;
                       std::this_thread::yield();
                   }
               }())
{
}

AuralizerPool::Reader::~Reader()
{
    if (entered)
        pool.leave();
}

int AuralizerPool::Reader::size() const noexcept { return entered ? pool.entries.size() : 0; }

Auralizer* AuralizerPool::Reader::operator[] (int index) const noexcept
{
    return entered ? pool.entries[index] : nullptr;
}

Auralizer* const* AuralizerPool::Reader::begin() const noexcept { return entered ? pool.entries.begin() : nullptr; }

Auralizer* const* AuralizerPool::Reader::end() const noexcept { return entered ? pool.entries.end() : nullptr; }

bool AuralizerPool::tryEnter() const noexcept
{
    auto s = state.load();
    // A failed weak exchange reloads s, so the loop retries while readers come and go and gives up
    // only once bit 0 is set; e.g. 4 (two readers) becomes 6.
    while ((s & 1) == 0)
        if (state.compare_exchange_weak (s, s + 2))
            return true;
    return false;
}

void AuralizerPool::leave() const noexcept { state.fetch_sub (2); }

void AuralizerPool::close() noexcept
{
    state.fetch_or (1);
    // 1 means closed with no reader left; the caller must not hold a reader, or this never ends.
    while (state.load() != 1)
        std::this_thread::yield();
}

void AuralizerPool::open() noexcept { state.fetch_and (~1); }

void AuralizerPool::append (std::unique_ptr<Auralizer> auralizer)
{
    entries.ensureStorageAllocated (entries.size() + 1); // may throw: before the pool closes
    close();
    entries.add (auralizer.release());
    open();
}

std::unique_ptr<Auralizer> AuralizerPool::removeLast()
{
    if (entries.isEmpty())
        return {};
    close();
    std::unique_ptr<Auralizer> removed (entries.removeAndReturn (entries.size() - 1));
    open();
    return removed; // destroyed by the caller, outside the closed window
}

std::optional<std::vector<AuralizerPool::AuralizerStatus>> AuralizerPool::readStatus() const
{
    const Reader pool (*this);
    if (! pool)
        return std::nullopt;

    std::vector<AuralizerStatus> result;
    result.reserve ((size_t) pool.size());
    for (auto* a : pool)
    {
        AuralizerStatus s;
        s.selection = a->getSelection();
        s.lastLoadDurationMs = a->lastLoadDurationMs.load();
        s.responseSampleRate = a->irSampleRate.load();
        s.responseChannels = a->getNumIrChannels();
        s.rirGain = a->rirGain.load();
        result.push_back (std::move (s));
    }
    return result;
}

bool AuralizerPool::isAnyPreparingNodes (bool whileChanging) const noexcept
{
    const Reader pool (*this);
    if (! pool)
        return whileChanging;
    for (auto* a : pool)
        if (a->preparingNodes)
            return true;
    return false;
}
