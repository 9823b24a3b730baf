#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include "engine/AuralizationNode.h"
#include "engine/NeighborSelector.h"
#include "engine/Point3.h"
#include "engine/Room.h"
#include "engine/SharedPosition.h"
#include "engine/WakeUpEvent.h"

// One input channel auralized at a moving position in the loaded room.
//
// The audio thread calls process(); everything slow (triangulation, file scans, reading
// responses and handing them to the convolvers) runs on the auralizer's own thread
// "RoomRirLoading" or synchronously in prepare() and reset() on the caller's thread.
//
// Sharing rules:
// - Flags, counters and settings are atomics.
// - The loading side never rebuilds, resets or resizes what process() uses while
//   process() runs: it first closes a gate that process() enters without waiting
//   (a block that finds the gate closed comes out silent) and waits until the audio
//   thread has left it.
// - `lock` (recursive) serialises the loading side only: passes, prepare, reset,
//   loadRoom. It is held across file reads, so nothing else may take it.
// - `neighbors`, `gains` and `pointSelectionMode` are replaced under a short spin lock;
//   other threads read them through getSelection().
class Auralizer : public juce::Thread
{
public:
    // A consistent copy of the current selection.
    struct Selection
    {
        std::vector<size_t> neighbors;
        std::vector<double> gains;
        NeighborSelector::PointSelectionMode pointSelectionMode = NeighborSelector::knn;
    };

    Auralizer();
    ~Auralizer() override;

    // Copies the room. Takes `lock`, so it waits for a running pass, which it asks to
    // stop early. Follow it with prepare().
    void loadRoom (Room& newRoom, int inputIndex);
    // Stops early, between files and between slots, when the calling juce::Thread is asked
    // to exit or shouldStop answers true; the auralizer is then left unprepared.
    void prepare (juce::dsp::ProcessSpec& newSpec, std::function<bool()> shouldStop = {});
    // Never waits for a pass: when one holds `lock`, the output count is adopted at once,
    // process() stays silent, and the thread performs the rest of the reset before its
    // next selection.
    void reset();
    // Light enough for a host's processing thread: adopts the output count, resets what the
    // audio path plays from (only when no rebuild holds it; otherwise the rebuild does it
    // and the audio path stays silent until then) and leaves selecting, reading responses,
    // building the composite and the convolvers for the count to the auralizer's thread.
    // Allocates nothing, reads no file, never waits for the loading side.
    void requestReset();
    void run() override;

    // Wakes the thread for a pass; it sleeps on its own event, not on juce::Thread's, whose
    // signal may wait for the woken thread.
    void notify() noexcept { wakeUp.signal(); }

    void setPosition (const Point3<double>& p);
    Point3<double> getPosition() const { return position.load(); }
    int getNumIrChannels() const;

    // Audio thread only. Channel 0 holds the input; on return every channel holds the
    // output, or silence when the auralizer is not ready.
    void process (juce::AudioBuffer<float>& buffer, bool singleThread);

    // Loading side; each takes `lock` for its whole body.
    void prepareAuralizationNodes();
    void conservativeUpdateOfAuralizationNodes();
    bool updateNodesAudioFiles();
    bool updateCompositeConvolver();

    // For the editor's poll: never blocks on the loading side.
    Selection getSelection() const;

    // The console line of a pass that took longer than the destructor waits for the
    // thread; empty below that.
    static juce::String loadingDurationWarning (juce::int64 durationMs);

    // The duration the console warning compares a pass with. The destructor waits for the
    // thread without a limit (a thread killed in the middle of a pass would go on with the
    // members freed under it); a pass ends early when asked, between files, pieces of a file,
    // slots and staging tries.
    static constexpr int threadStopTimeoutMs = 5000;
    static constexpr int maxStagingTries = 100;
    static constexpr int stagingWaitMs = 10;

    std::atomic<bool> needsUpdate { false };
    std::atomic<bool> nodesPrepared { false };
    std::atomic<bool> isLoading { false };
    std::atomic<bool> paramsChanged { false };
    std::atomic<bool> preparingNodes { false };
    // Node preparation or a pass ran out of memory: not prepared, and not tried again
    // until the next loadRoom() or prepare().
    std::atomic<bool> preparationFailed { false };
    std::atomic<juce::int64> lastLoadDurationMs { 0 };
    std::atomic<int> numOutputs { 1 };
    std::atomic<int> requestedNumOutputs { 1 };
    // 1: the three slots are convolved and summed with their gains; 0: one composite
    // response in slot 0.
    std::atomic<int> crossfadeConvolutions { 1 };
    NeighborSelector neighborSelector;
    std::atomic<int> maxIrLength { -1 };
    std::atomic<int> minIrChannels { 0 };
    std::atomic<double> irSampleRate { -1.0 };
    std::atomic<float> rirGain { 1.0f };
    int maxPartitionSize = 32768;
    int fixedIndex = 0;
    // Loading side; others use getSelection().
    std::vector<size_t> neighbors;
    std::vector<double> gains;
    NeighborSelector::PointSelectionMode pointSelectionMode = NeighborSelector::knn;
    std::array<AuralizationNode, 3> auralizationNodes;
    Room room;
    SharedPosition position;
    juce::dsp::ProcessSpec spec { 44100.0, 512, 1 };
    juce::AudioBuffer<float> convolutionBuffer;
    juce::AudioBuffer<float> sumBuffer;
    // Seconds.
    std::atomic<float> crossfadeTime { 0.05f };
    juce::CriticalSection lock;

    // Test hook: the next this many slot convolver builds fail the way an allocation does.
    std::atomic<int> failingConvolverBuildsForTesting { 0 };
   #if AULIX_ENGINE_TEST_HOOKS
    WakeUpEvent& getWakeUpForTesting() noexcept { return wakeUp; }
   #endif

private:
    // A door the audio thread passes without waiting: it enters only when the door is
    // open and otherwise skips what lies behind it. The loading side closes it and waits
    // until the audio thread has left; closings nest.
    class AudioGate
    {
    public:
        bool tryEnter() noexcept
        {
            int expected = 0;
            return state.compare_exchange_strong (expected, audioInside);
        }
        void leave() noexcept { state.fetch_sub (audioInside); }

        class ScopedClosure
        {
        public:
            explicit ScopedClosure (AudioGate& gate);
            ~ScopedClosure();

        private:
            AudioGate& gate;
        };

    private:
        static constexpr int audioInside = 1;
        static constexpr int closure = 2;
        std::atomic<int> state { 0 };
    };

    void selectNodes();
    void prepareSlotConvolver (AuralizationNode& slot, int outputs, int irLength);
    void buildSlotConvolversForMode();
    // Node preparation's body; false when it stopped early.
    bool prepareNodesAndConvolvers();
    void selectionPass (bool& ok);
    // False when stopped before all three slots were built.
    bool prepareConvolvers();
    bool stageResponse (MonoToMultiConv& convolver, juce::AudioBuffer<float>& response);
    // The first `length` samples of `channels` channels; false when asked to stop first.
    bool readInPieces (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& destination, int channels, int length);
    // reset() with `lock` held: the output count, the convolvers for it, the selection.
    void resetHoldingLock();
    // Gain processors, convolvers and work buffers to their start; audioPartLock held and
    // the audio gate closed.
    void resetAudioPart();
    // Performs a reset that reset() could not, when the audio part is free.
    void performRequestedReset();
    int wantedConvolverOutputs() const;
    // After an allocation failure: unprepared, reported, and holding as little as possible.
    void markPreparationFailed();
    bool passShouldStop() const;
    bool slotLoadsShouldStop() const;
    void processCrossfade (juce::AudioBuffer<float>& buffer, int numCh, bool singleThread);

    // A change of what process() uses: taken by the loading side and by reset() (which only
    // tries it), so that the two never change it at once; the gate keeps process() out.
    class AudioPartChange
    {
    public:
        AudioPartChange (Auralizer& owner, AudioGate& gate);
        ~AudioPartChange();

    private:
        Auralizer& owner;
        std::optional<AudioGate::ScopedClosure> closure;
    };

    // Closed while anything process() uses is rebuilt, reset or resized.
    AudioGate audioGate;
    // Closed while the convolvers of slots 1 and 2 are rebuilt for a mode change; process()
    // then plays slot 0 alone. Only passed inside audioGate.
    AudioGate extraSlotsGate;
    // What process() needs of the room, published by loadRoom().
    std::atomic<bool> roomLoaded { false };
    std::atomic<int> numRoomFiles { 0 };
    // Raised while loadRoom() waits for `lock`: a running pass ends early.
    std::atomic<int> roomChangesWaiting { 0 };
    // A reset() found the audio part busy: process() is silent until it is performed.
    std::atomic<bool> resetRequested { false };
    // Held for every change of what process() uses (see AudioPartChange); after `lock`.
    juce::CriticalSection audioPartLock;
    // The caller's stop request while prepare() runs (loading side, under lock).
    std::function<bool()> stopRequest;
    // Output count the slot convolvers were prepared for (loading side, under lock).
    int convolverNumOutputs = -1;
    // Slots whose convolver holds the full response length: 3 in crossfade mode, 1 in
    // interpolate mode, which convolves only in slot 0 (loading side, under lock).
    int slotsWithConvolver = 0;
    // paramsChanged as the running selection pass took it, before it selected.
    bool reloadAllSlots = false;
    bool settingsTaken = false;
    // What process() may use of convolutionBuffer and the longest piece it hands to the
    // convolvers and buffers; changed only with the audio thread excluded.
    int convolutionCapacityChannels = 0;
    int convolutionCapacitySamples = 0;
    int blockCapacity = 0;
    mutable juce::SpinLock selectionLock;
    // What the thread sleeps on: process() and prepare() wake it, and so does a request to exit.
    WakeUpEvent wakeUp { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Auralizer)
};
