#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "engine/Auralizer.h"

// The processor's auralizers, entry i for input channel i.
//
// Only the loader thread (and the processor's constructor) adds or removes entries; every
// other thread reaches the entries through a Reader. A Reader never waits: while an entry is
// being added or removed it fails and its holder skips the pool (the audio thread for one
// block). A WaitingReader yields until the change is over; the loader never waits for
// anything while it holds the pool closed, so nobody waits for long.
//
// Effects that a thread could not apply because the pool was closed are kept as pending
// bits, taken by whoever next gets a reader (or by the loader right after its change).
class AuralizerPool
{
public:
    AuralizerPool() = default;
    ~AuralizerPool();

    class Reader
    {
    public:
        explicit Reader (const AuralizerPool& pool) noexcept;
        ~Reader();
        Reader (const Reader&) = delete;
        Reader& operator= (const Reader&) = delete;

        explicit operator bool() const noexcept { return entered; }
        // With a failed reader the pool looks empty.
        int size() const noexcept;
        Auralizer* operator[] (int index) const noexcept;
        Auralizer* const* begin() const noexcept;
        Auralizer* const* end() const noexcept;

    protected:
        Reader (const AuralizerPool& pool, bool waitForChange) noexcept;

    private:
        const AuralizerPool& pool;
        const bool entered;
    };

    class WaitingReader : public Reader
    {
    public:
        explicit WaitingReader (const AuralizerPool& pool) noexcept : Reader (pool, true) {}
    };

    // Loader thread (or construction) only; never called while the caller holds a reader.
    void append (std::unique_ptr<Auralizer> auralizer);
    std::unique_ptr<Auralizer> removeLast();

    void addPendingEffects (juce::uint32 effects) noexcept { pendingEffects.fetch_or (effects); }
    juce::uint32 takePendingEffects() noexcept { return pendingEffects.exchange (0); }
    bool hasPendingEffects() const noexcept { return pendingEffects.load() != 0; }

    // What the editor shows of each auralizer.
    struct AuralizerStatus
    {
        Auralizer::Selection selection;
        juce::int64 lastLoadDurationMs = 0;
        double responseSampleRate = -1.0;
        int responseChannels = 0;
        float rirGain = 1.0f;
    };
    // Never waits: empty while the loader adds or removes an entry.
    std::optional<std::vector<AuralizerStatus>> readStatus() const;
    // Never waits: `whileChanging` while the loader adds or removes an entry.
    bool isAnyPreparingNodes (bool whileChanging) const noexcept;

private:
    bool tryEnter() const noexcept;
    void leave() const noexcept;
    void close() noexcept;
    void open() noexcept;

    juce::OwnedArray<Auralizer> entries;
    // Bit 0: the loader is adding or removing an entry; the rest counts readers (steps of 2).
    mutable std::atomic<int> state { 0 };
    std::atomic<juce::uint32> pendingEffects { 0 };

    JUCE_DECLARE_NON_COPYABLE (AuralizerPool)
};
