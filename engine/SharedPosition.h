#pragma once

#include <array>
#include <atomic>

#include "engine/Point3.h"

// A position written from any thread (the audio thread under host automation among
// them) and read whole, without anyone waiting for another thread.
//
// The value lives in one of a few cells; `current` names the cell that holds the
// latest complete position. A writer claims a cell that is neither claimed nor current,
// fills it, publishes it as current and releases it: it never waits for another writer,
// as long as fewer writers than cells minus one write at the same moment. A reader
// copies the current cell and checks that the cell's sequence number did not change
// meanwhile; it retries only when a newer position has been published since, so a
// writer preempted halfway holds nobody up (its half-filled cell is not current).
class SharedPosition
{
public:
    SharedPosition() noexcept;

    void store (const Point3<double>& p) noexcept;
    Point3<double> load() const noexcept;

private:
    struct Cell
    {
        std::atomic<bool> claimed { false };
        // Odd while the cell is being filled.
        std::atomic<unsigned> sequence { 0 };
        std::atomic<double> x { 0.0 }, y { 0.0 }, z { 0.0 };
    };

    static constexpr int numCells = 8;
    std::array<Cell, numCells> cells;
    std::atomic<int> current { 0 };
};
