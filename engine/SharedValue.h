#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

// A small value written from any thread (the audio thread among them) and read whole,
// without anyone waiting for another thread.
//
// The value lives in one of a few cells; `current` names the cell that holds the latest
// complete value. A writer claims a cell that is neither claimed nor current, fills it,
// publishes it as current and releases it: it never waits for another writer, as long as
// fewer writers than cells minus one write at the same moment. A reader copies the current
// cell and checks that the cell's sequence number did not change meanwhile; it retries only
// when a newer value has been published since, so a writer preempted halfway holds nobody up
// (its half-filled cell is not current). The value is kept as atomic words, so no access races.
template <typename T>
class SharedValue
{
    static_assert (std::is_trivially_copyable_v<T>, "copied word by word");

public:
    SharedValue() noexcept : SharedValue (T {}) {}
    explicit SharedValue (const T& initial) noexcept { store (initial); }

    void store (const T& value) noexcept
    {
        Words words {};
        std::memcpy (words.data(), &value, sizeof (T));
        // A cell found claimed belongs to another writer; the current one to the readers.
        for (int i = (current.load() + 1) % numCells;; i = (i + 1) % numCells)
        {
            auto& cell = cells[(size_t) i];
            if (cell.claimed.exchange (true))
                continue;
            // Only the claimer of a cell publishes it, so this answer cannot change while
            // the cell is claimed.
            if (current.load() == i)
            {
                cell.claimed.store (false);
                continue;
            }
            cell.sequence.fetch_add (1);
            for (int w = 0; w < numWords; ++w)
                cell.words[(size_t) w].store (words[(size_t) w]);
            cell.sequence.fetch_add (1);
            current.store (i);
            cell.claimed.store (false);
            return;
        }
    }

    T load() const noexcept
    {
        for (;;)
        {
            const auto& cell = cells[(size_t) current.load()];
            const auto before = cell.sequence.load();
            if ((before & 1u) == 0)
            {
                Words words {};
                for (int w = 0; w < numWords; ++w)
                    words[(size_t) w] = cell.words[(size_t) w].load();
                if (cell.sequence.load() == before)
                {
                    T value;
                    std::memcpy (&value, words.data(), sizeof (T));
                    return value;
                }
            }
            // The cell was current when taken and is being refilled: a newer one has been
            // published meanwhile.
        }
    }

private:
    static constexpr int numWords = (int) ((sizeof (T) + sizeof (std::uint64_t) - 1) / sizeof (std::uint64_t));
    using Words = std::array<std::uint64_t, (size_t) numWords>;

    struct Cell
    {
        std::atomic<bool> claimed { false };
        // Odd while the cell is being filled.
        std::atomic<unsigned> sequence { 0 };
        std::array<std::atomic<std::uint64_t>, (size_t) numWords> words {};
    };

    static constexpr int numCells = 8;
    std::array<Cell, numCells> cells;
    std::atomic<int> current { 0 };
};
