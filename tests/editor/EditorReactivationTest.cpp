// The host re-activates the plug-in on its own processing thread (Ardour 7.3 does so when an
// export starts and ends) while the window polls and opens and closes: the window and the
// sound keep the selection of the position, which did not change.

#include "EditorWindowHarness.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace
{
using editorharness::EditorTest;
using editorharness::roomWithScenarios;
using editorharness::runMessages;
using editorharness::runMessagesUntil;

// The nodes the view lights (selected ring and a visible disc), in index order.
std::vector<size_t> litNodes (const RoomComponent& view)
{
    std::vector<size_t> lit;
    for (int i = 0; i < view.gridHandles.size(); ++i)
        if (view.gridHandles[i]->selected && view.gridHandles[i]->fillAlpha > 0.0f)
            lit.push_back ((size_t) i);
    return lit;
}

std::vector<size_t> sorted (std::vector<size_t> v)
{
    std::sort (v.begin(), v.end());
    return v;
}

// A click that hits no moving marker leaves none selected, and the poll then shows no
// auralizer's selection anew. A re-activation loads the room again, the same nodes: the nodes
// in use must stay lit and the triangle drawn.
TEST_F (EditorTest, NodesInUseStayLitWhenTheRoomIsLoadedAgainWithNoMarkerSelected)
{
    prepareWithRoom (writeRoom (roomWithScenarios (1)));
    harness::setParameter (*processor, "moveablePosX", 0.43f);
    harness::setParameter (*processor, "moveablePosY", 0.425f);
    ASSERT_TRUE (harness::settle (*processor));

    auto& e = openEditor();
    e.setSize (1000, 600);
    auto& view = e.roomComponent;
    std::vector<size_t> selected;
    {
        const AuralizerPool::Reader pool (processor->auralizers);
        ASSERT_TRUE (pool);
        selected = sorted (pool[0]->getSelection().neighbors);
    }
    ASSERT_EQ (selected.size(), 3u);
    ASSERT_TRUE (runMessagesUntil ([&] { return litNodes (view) == selected && view.triangle.isVisible(); }));

    // A click on the plan far from every marker.
    const juce::Point<float> miss (5.0f, 5.0f);
    view.mouseDown (editorharness::mouseEvent (view, miss));
    view.mouseUp (editorharness::mouseEvent (view, miss));
    ASSERT_EQ (view.selectedIndex, -1);

    const auto before = processor->getRoomSnapshot().room;
    harness::prepare (*processor, 48000.0, 256);
    ASSERT_TRUE (harness::settle (*processor));
    ASSERT_NE (processor->getRoomSnapshot().room, before); // loaded again
    runMessages (200);

    EXPECT_EQ (litNodes (view), selected);
    EXPECT_TRUE (view.triangle.isVisible());
    EXPECT_EQ (view.gridPositions.size(), 9u);
}

TEST_F (EditorTest, ReactivationOnTheHostsProcessingThreadKeepsTheSelectionShownAndPlayed)
{
    prepareWithRoom (writeRoom (roomWithScenarios (1)));
    // Inside the grid of nodes (3..5 m x 2..4 m), inside one triangle: (4.3, 3.4) m.
    harness::setParameter (*processor, "moveablePosX", 0.43f);
    harness::setParameter (*processor, "moveablePosY", 0.425f);
    ASSERT_TRUE (harness::settle (*processor));

    std::mutex processing; // held by the host around each block and each re-activation
    std::atomic<bool> stop { false };
    std::atomic<bool> paused { false };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (harness::bufferChannels (*processor), 256);
        juce::MidiBuffer midi;
        while (! stop)
        {
            if (! paused)
            {
                const std::lock_guard<std::mutex> held (processing);
                buffer.clear();
                processor->processBlock (buffer, midi);
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });

    const auto reactivate = [&] (bool offline)
    {
        std::atomic<bool> done { false };
        std::thread host ([&] {
            const std::lock_guard<std::mutex> held (processing);
            processor->releaseResources();
            processor->setNonRealtime (offline);
            processor->setRateAndBufferSizeDetails (48000.0, 256);
            processor->prepareToPlay (48000.0, 256);
            done = true;
        });
        runMessagesUntil ([&] { return done.load(); }, 60000);
        host.join();
    };

    auto* e = &openEditor();
    e->setSize (1000, 600);

    for (int cycle = 0; cycle < 12; ++cycle)
    {
        SCOPED_TRACE (cycle);
        if (cycle % 3 == 1)
        {
            closeEditor();
            runMessages (20);
            e = &openEditor();
            e->setSize (1000, 600);
        }

        // An export: offline, some blocks, back to real time; each switch re-activates.
        reactivate (true);
        runMessages (60);
        reactivate (false);
        if (cycle % 2 == 1)
        {
            // The host delivers no block for a while: the window polls on.
            paused = true;
            runMessages (300);
            const AuralizerPool::Reader pool (processor->auralizers);
            ASSERT_TRUE (pool);
            const auto selection = pool[0]->getSelection();
            EXPECT_EQ (selection.neighbors.size(), 3u);
            EXPECT_EQ (e->roomComponent.neighbourIndices, selection.neighbors);
            EXPECT_EQ (sorted (selection.neighbors), litNodes (e->roomComponent));
            paused = false;
        }

        const auto settledAndShown = [&] {
            if (! harness::auralizersSettled (*processor) || processor->loading || processor->loadRequested)
                return false;
            const AuralizerPool::Reader pool (processor->auralizers);
            if (! pool || pool.size() == 0)
                return false;
            const auto selection = pool[0]->getSelection();
            return selection.neighbors.size() == 3 && e->roomComponent.neighbourIndices == selection.neighbors
                   && sorted (selection.neighbors) == litNodes (e->roomComponent)
                   && e->roomComponent.triangle.isVisible();
        };
        EXPECT_TRUE (runMessagesUntil (settledAndShown, 20000));
        if (HasFailure())
            break;

        // The sound: every selected node sits in a slot with its gain.
        const AuralizerPool::Reader pool (processor->auralizers);
        ASSERT_TRUE (pool);
        auto& a = *pool[0];
        const juce::ScopedLock loadingSide (a.lock);
        const auto selection = a.getSelection();
        for (size_t k = 0; k < selection.neighbors.size(); ++k)
        {
            bool held = false;
            for (auto& slot : a.auralizationNodes)
                held = held || (slot.nodeIndex == (int) selection.neighbors[k] && ! slot.changed
                                && slot.gain.load() == selection.gains[k]);
            EXPECT_TRUE (held) << "node " << selection.neighbors[k];
        }
    }

    stop = true;
    audio.join();
}
} // namespace
