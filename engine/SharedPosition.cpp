#include "engine/SharedPosition.h"

#include <thread>

SharedPosition::SharedPosition() noexcept = default;

void SharedPosition::store (const Point3<double>& p) noexcept
{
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
        cell.x.store (p.x);
        cell.y.store (p.y);
        cell.z.store (p.z);
        cell.sequence.fetch_add (1);
        current.store (i);
        cell.claimed.store (false);
        return;
    }
}

Point3<double> SharedPosition::load() const noexcept
{
    for (;;)
    {
        const auto& cell = cells[(size_t) current.load()];
        const auto before = cell.sequence.load();
        if ((before & 1u) == 0)
        {
            Point3<double> p { cell.x.load(), cell.y.load(), cell.z.load() };
            if (cell.sequence.load() == before)
                return p;
        }
        // The cell was current when taken and is being refilled: a newer one has been
        // published meanwhile.
    }
}
