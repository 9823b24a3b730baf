#pragma once

// An AulixAudioProcessor with its editor, driven on the test's (message) thread.

#include <gtest/gtest.h>

#include "editor/AulixAudioProcessorEditor.h"
#include "plugin/ProcessorHarness.h"

#include <chrono>
#include <memory>
#include <thread>

namespace editorharness
{
// Runs the message loop (the editor's 30 ms poll, async updates) for `ms` milliseconds.
inline void runMessages (int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);
    while (std::chrono::steady_clock::now() < end)
    {
        harness::pumpMessages();
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}

// Pumps until `done` holds or the time is up.
template <typename Condition>
bool runMessagesUntil (Condition done, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (std::chrono::steady_clock::now() < end)
    {
        harness::pumpMessages();
        if (done())
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return done();
}

inline juce::MouseEvent mouseEvent (juce::Component& c, juce::Point<float> position)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, {},
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, now, position,
                             now, 1, false);
}

// The alert windows on screen with the given title.
inline juce::Array<juce::AlertWindow*> alertWindows (const juce::String& title)
{
    juce::Array<juce::AlertWindow*> found;
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* w = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            if (w->getName() == title)
                found.add (w);
    return found;
}

inline void closeAlertWindows()
{
    for (int i = juce::TopLevelWindow::getNumTopLevelWindows(); --i >= 0;)
        if (auto* w = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            w->exitModalState (0);
    runMessages (20);
}

// A room with `numScenarios` scenarios named "s1", "s2", ... of a 3 x 3 grid.
inline roomfixture::RoomSpec roomWithScenarios (int numScenarios, int channels = 2, double rate = 48000.0,
                                                bool sourceLocked = false)
{
    auto spec = harness::gridRoom (channels, sourceLocked, 1, 256);
    spec.scenarios[0].format.sampleRate = rate;
    auto first = spec.scenarios[0];
    spec.scenarios.clear();
    for (int i = 0; i < numScenarios; ++i)
    {
        auto s = first;
        s.name = "s" + juce::String (i + 1);
        s.folder = "rirs" + juce::String (i + 1);
        spec.scenarios.push_back (s);
    }
    return spec;
}

// Replaces the room's plan by the same picture stretched to `width` x `height` pixels, so that
// the plan is drawn with another aspect than the room's width : height.
inline void stretchPlan (const juce::File& room, int width, int height)
{
    const auto file = room.getChildFile ("room.jpg");
    const auto plan = juce::ImageFileFormat::loadFrom (file);
    ASSERT_TRUE (plan.isValid());
    ASSERT_TRUE (file.deleteFile());
    juce::FileOutputStream out (file);
    juce::JPEGImageFormat jpeg;
    ASSERT_TRUE (out.openedOk() && jpeg.writeImageToStream (plan.rescaled (width, height), out));
}

class EditorTest : public ::testing::Test
{
protected:
    void SetUp() override { processor = std::make_unique<AulixAudioProcessor>(); }

    void TearDown() override
    {
        closeAlertWindows();
        closeEditor();
        processor.reset();
    }

    AulixAudioProcessorEditor& openEditor()
    {
        editor = std::make_unique<AulixAudioProcessorEditor> (*processor, processor->parameters);
        return *editor;
    }

    void closeEditor()
    {
        if (editor != nullptr)
        {
            processor->editorBeingDeleted (editor.get());
            editor.reset();
        }
    }

    juce::File writeRoom (const roomfixture::RoomSpec& spec, const juce::String& name = "room")
    {
        auto dir = temp.dir.getChildFile (name);
        const auto error = roomfixture::writeRoom (spec, dir);
        EXPECT_TRUE (error.isEmpty()) << error;
        return dir;
    }

    // Prepared as a host would, with the room loaded and every auralizer ready.
    void prepareWithRoom (const juce::File& dir, double rate = 48000.0)
    {
        harness::prepare (*processor, rate, 256);
        ASSERT_TRUE (processor->loadRoom (dir)) << processor->getStatusMessage();
        ASSERT_TRUE (harness::settle (*processor));
    }

    float parameter (const juce::String& id) { return processor->parameters.getParameter (id)->getValue(); }

    roomfixture::TemporaryDirectory temp;
    std::unique_ptr<AulixAudioProcessor> processor;
    std::unique_ptr<AulixAudioProcessorEditor> editor;
};
} // namespace editorharness
