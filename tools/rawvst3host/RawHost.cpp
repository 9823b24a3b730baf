// Drives the built Aulix.vst3 through the raw VST3 interfaces, where a JUCE host cannot show
// what the plug-in's VST3 client does:
//
//   aulix_rawhost long-blocks <Aulix.vst3> <room directory>
//     Blocks longer than the maximum announced in setupProcessing (up to 19 times longer),
//     on every bus as a host that activates all of them: the output must equal that of an
//     instance fed blocks within the announced size (run it under ASan: the client must not
//     write past its buffers). A block of negative length must be ignored.
//   aulix_rawhost preset-recall <Aulix.vst3> <room directory>
//     A preset recalled as Ardour 7.3 does: component and controller state set while the
//     host holds a non-recursive process lock that its restartComponent also takes. The
//     plug-in asks the process for Ardour's version, and this host answers as Ardour 7.3's
//     library does. The restart must come after the host's call has returned (never from
//     inside it, where it would deadlock), and must let the host read the recalled values back.
//     Like Ardour 7.3 the host keeps a shadow copy of every parameter, which it updates inside
//     its call only when the controller accepted the state with kResultOk, and compares again
//     when the restart comes: Ardour marks the preset as modified for any value that changed
//     after its call, so none may.
//
// Exit code 0 when every check passed.

#include <juce_audio_processors/juce_audio_processors.h>

#include <pluginterfaces/vst/ivsteditcontroller.h>

#include "HostObject.h"
#include "RawVst3Plugin.h"
#include "tools/hoststate/HostSupport.h"
#include "tests/support/HostParameterId.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

using namespace Steinberg;

// Ardour's library exports its version under this name; the program exports its symbols
// (ENABLE_EXPORTS), so the plug-in finds it. Set only where this host acts as Ardour 7.3.
namespace ARDOUR
{
extern const char* revision;
const char* revision = nullptr;
}

namespace
{
int failures = 0;

std::string figure (double value)
{
    std::ostringstream s;
    s << value;
    return s.str();
}

void check (bool ok, const std::string& what)
{
    std::cout << (ok ? "ok:     " : "FAILED: ") << what << std::endl;
    failures += ok ? 0 : 1;
}

std::unique_ptr<RawVst3Plugin> createPlugin (const juce::File& bundle)
{
    std::string error;
    auto plugin = RawVst3Plugin::create (bundle.getChildFile ("Contents/x86_64-linux/Aulix.so").getFullPathName().toStdString(), error);
    if (plugin == nullptr)
        std::cerr << error << std::endl;
    return plugin;
}

// The plug-in's own state with the room and some parameters (plain values) replaced.
std::vector<char> editedState (RawVst3Plugin& plugin, const juce::File& room, const juce::StringPairArray& values)
{
    const auto saved = plugin.getState();
    const auto edited = hoststate::editedChunk (saved.data(), saved.size(), room, values);
    return { (const char*) edited.getData(), (const char*) edited.getData() + edited.getSize() };
}

//==============================================================================
// One instance's buses as a host that activates all of them and gives each bus the channel
// count the plug-in reports for it.
class BusBuffers
{
public:
    BusBuffers (RawVst3Plugin& plugin, Vst::BusDirection direction, int capacity)
    {
        const auto count = plugin.component().getBusCount (Vst::kAudio, direction);
        buses.resize ((size_t) count);
        channels.resize ((size_t) count);
        pointers.resize ((size_t) count);
        for (int32 b = 0; b < count; ++b)
        {
            Vst::BusInfo info {};
            plugin.component().getBusInfo (Vst::kAudio, direction, b, info);
            plugin.component().activateBus (Vst::kAudio, direction, b, true);
            channels[(size_t) b].assign ((size_t) info.channelCount, std::vector<float> ((size_t) capacity));
            for (auto& c : channels[(size_t) b])
                pointers[(size_t) b].push_back (c.data());
            buses[(size_t) b].numChannels = info.channelCount;
            buses[(size_t) b].silenceFlags = 0;
            buses[(size_t) b].channelBuffers32 = pointers[(size_t) b].data();
        }
    }

    int32 count() const { return (int32) buses.size(); }
    Vst::AudioBusBuffers* data() { return buses.data(); }
    std::vector<float>& channel (size_t bus, size_t c) { return channels[bus][c]; }
    size_t numChannels (size_t bus) const { return channels[bus].size(); }

    void clear()
    {
        for (auto& bus : channels)
            for (auto& c : bus)
                std::fill (c.begin(), c.end(), 0.0f);
    }

private:
    std::vector<Vst::AudioBusBuffers> buses;
    std::vector<std::vector<std::vector<float>>> channels;
    std::vector<std::vector<float*>> pointers;
};

// An instance set up for blocks of at most `announced` samples and fed blocks of any length.
class Player
{
public:
    Player (RawVst3Plugin& p, int announced, int capacity)
        : plugin (p), inputs (p, Vst::kInput, capacity), outputs (p, Vst::kOutput, capacity)
    {
        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, announced, 48000.0 };
        plugin.processor().setupProcessing (setup);
        plugin.component().setActive (true);
        plugin.processor().setProcessing (true);
    }

    ~Player()
    {
        plugin.processor().setProcessing (false);
        plugin.component().setActive (false);
    }

    // Mono input signal into channel 0 of the main input; returns the main output's channels.
    std::vector<std::vector<float>> play (const float* input, int numSamples)
    {
        inputs.clear();
        outputs.clear();
        std::copy (input, input + numSamples, inputs.channel (0, 0).begin());
        process (numSamples);

        std::vector<std::vector<float>> result;
        for (size_t c = 0; c < outputs.numChannels (0); ++c)
            result.emplace_back (outputs.channel (0, c).begin(), outputs.channel (0, c).begin() + numSamples);
        return result;
    }

    // The buffers as they are, with the sample count given (which may be nonsense).
    void process (int numSamples)
    {
        Vst::ProcessData data {};
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = numSamples;
        data.numInputs = inputs.count();
        data.numOutputs = outputs.count();
        data.inputs = inputs.data();
        data.outputs = outputs.data();
        plugin.processor().process (data);
    }

private:
    RawVst3Plugin& plugin;
    BusBuffers inputs, outputs;
};

// Plays `signal` in blocks whose lengths cycle through `blockSizes`, appending the main
// output's channels to `out`.
void playInBlocks (Player& player, const std::vector<float>& signal, const std::vector<int>& blockSizes,
                   std::vector<std::vector<float>>& out)
{
    size_t next = 0;
    for (int start = 0; start < (int) signal.size();)
    {
        const int n = std::min (blockSizes[next++ % blockSizes.size()], (int) signal.size() - start);
        const auto block = player.play (signal.data() + start, n);
        out.resize (std::max (out.size(), block.size()));
        for (size_t c = 0; c < block.size(); ++c)
            out[c].insert (out[c].end(), block[c].begin(), block[c].end());
        start += n;
    }
}

// Impulses until the room answers (it loads in the background), then silence past its tail.
bool waitUntilAuralizing (Player& player, const std::vector<int>& blockSizes)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    std::vector<float> probe (4800, 0.0f);
    probe[0] = 1.0f;
    bool heard = false;
    while (! heard && std::chrono::steady_clock::now() < deadline)
    {
        std::vector<std::vector<float>> out;
        playInBlocks (player, probe, blockSizes, out);
        for (auto& c : out)
            for (auto s : c)
                heard = heard || s != 0.0f;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    std::vector<std::vector<float>> tail;
    playInBlocks (player, std::vector<float> (96000, 0.0f), blockSizes, tail);
    return heard;
}

int longBlocks (const juce::File& bundle, const juce::File& room)
{
    constexpr int announced = 256;
    const std::vector<int> withinAnnounced { 250 };
    // Longer than announced by a little, by whole multiples and by odd amounts, with short
    // blocks between.
    const std::vector<int> longerThanAnnounced { 1000, 257, 4864, 1, 256, 3001 };

    auto reference = createPlugin (bundle);
    auto tested = createPlugin (bundle);
    if (reference == nullptr || tested == nullptr)
        return 2;

    // The room, with all convolution on the calling thread, so that both instances compute
    // the same sums whatever the timing.
    juce::StringPairArray values;
    values.set ("moveablePosX", "0.4");
    values.set ("moveablePosY", "0.45");
    values.set ("useSingleThread", "0");
    for (auto* p : { reference.get(), tested.get() })
        check (p->setState (editedState (*p, room, values)), "state with the room restored");

    Player referencePlayer (*reference, announced, announced);
    Player testedPlayer (*tested, announced, 4864);
    check (waitUntilAuralizing (referencePlayer, withinAnnounced), "reference instance auralizes");
    check (waitUntilAuralizing (testedPlayer, longerThanAnnounced), "instance fed long blocks auralizes");

    std::mt19937 random (19);
    std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
    std::vector<float> signal (48000);
    for (auto& s : signal)
        s = noise (random);

    std::vector<std::vector<float>> expected, actual;
    playInBlocks (referencePlayer, signal, withinAnnounced, expected);
    playInBlocks (testedPlayer, signal, longerThanAnnounced, actual);

    check (expected.size() == actual.size() && ! expected.empty(), "same main output channel count");
    double peak = 0.0, worst = 0.0;
    bool finite = true;
    for (size_t c = 0; c < std::min (expected.size(), actual.size()); ++c)
        for (size_t i = 0; i < signal.size(); ++i)
        {
            finite = finite && std::isfinite (actual[c][i]);
            peak = std::max (peak, (double) std::abs (expected[c][i]));
            worst = std::max (worst, (double) std::abs (expected[c][i] - actual[c][i]));
        }
    check (finite, "output finite");
    check (peak > 1.0e-3, "reference output audible (peak " + figure (peak) + ")");
    check (worst <= 1.0e-5 * peak, "long blocks give the same output as announced ones (largest difference "
                                       + figure (worst) + ", peak " + figure (peak) + ")");

    // A negative length is no block at all: nothing is read or written, and the instance plays on.
    testedPlayer.process (-4864);
    std::vector<std::vector<float>> after;
    playInBlocks (testedPlayer, std::vector<float> (signal.begin(), signal.begin() + 4864), longerThanAnnounced, after);
    bool audible = false;
    for (auto& c : after)
        for (auto v : c)
            audible = audible || (v != 0.0f && std::isfinite (v));
    check (audible, "after a block of negative length the instance still plays");
    return failures == 0 ? 0 : 1;
}

//==============================================================================
// A component handler like Ardour 7.3's: the host holds `processLock` (not recursive) while
// it hands a preset to the plug-in, and its restartComponent takes the same lock. A restart
// on the thread that holds it would wait for itself: it is counted instead of waited for.
// It keeps Ardour's shadow copy of the parameters (single precision, as Ardour stores it):
// its state call updates it only when the controller answered kResultOk, directly or when
// handed the component's state once more (Ardour's load_state and synchronize_states); a
// restart that announces changed values compares every parameter with it, and each one that
// differs is a value Ardour takes for an edit after the recall.
class LockingComponentHandler final : public HostObject<Vst::IComponentHandler>
{
public:
    explicit LockingComponentHandler (Vst::IEditController& c) : controller (c) {}

    tresult PLUGIN_API beginEdit (Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit (Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    tresult PLUGIN_API endEdit (Vst::ParamID) override { return kResultOk; }

    tresult PLUGIN_API restartComponent (int32 flags) override
    {
        if (lockHolder.load() == std::this_thread::get_id())
        {
            ++callsThatWouldDeadlock;
            return kResultOk;
        }
        std::lock_guard<std::mutex> process (processLock);
        std::lock_guard<std::mutex> record (recordLock);
        if ((flags & Vst::kParamValuesChanged) != 0)
        {
            // The first such restart's; a host that hands the state over twice (below) may get two.
            if (readBack.empty())
                for (auto id : watched)
                    readBack.push_back (controller.getParamNormalized (id));
            for (auto& [id, value] : shadow)
            {
                const auto now = controller.getParamNormalized (id);
                if ((double) value != now)
                    changedAfterCall.push_back ({ id, value, now });
                value = (float) now;
            }
        }
        recorded.notify_all();
        return kResultOk;
    }

    // The host's view of every parameter, as Ardour takes it when it adds the plug-in.
    void takeShadow()
    {
        const auto count = controller.getParameterCount();
        for (int32 i = 0; i < count; ++i)
        {
            Vst::ParameterInfo info {};
            if (controller.getParameterInfo (i, info) == kResultOk)
            {
                shadow[info.id] = (float) controller.getParamNormalized (info.id);
                titles[info.id] = juce::String (juce::CharPointer_UTF16 ((const juce::CharPointer_UTF16::CharType*) info.title));
            }
        }
    }

    // Hands the preset over under the process lock, as Ardour 7.3's load_state does.
    bool recall (RawVst3Plugin& plugin, const std::vector<char>& preset)
    {
        std::lock_guard<std::mutex> process (processLock);
        lockHolder = std::this_thread::get_id();
        tresult controllerAnswer = kNotImplemented;
        const bool ok = plugin.setState (preset, &controllerAnswer);
        bool synced = controllerAnswer == kResultOk;
        if (ok && ! synced)
        {
            const auto state = plugin.getState();
            tresult again = kNotImplemented;
            synced = ! state.empty() && plugin.setState (state, &again) && again == kResultOk;
        }
        if (ok && synced)
        {
            std::lock_guard<std::mutex> record (recordLock);
            for (auto& [id, value] : shadow)
                value = (float) controller.getParamNormalized (id);
            shadowUpdatedInCall = true;
        }
        lockHolder = std::thread::id();
        return ok;
    }

    // The values read back by the first restart that announced changed values; empty when
    // none came within the time.
    std::vector<double> waitForReadBack (std::chrono::seconds timeout)
    {
        std::unique_lock<std::mutex> record (recordLock);
        recorded.wait_for (record, timeout, [this] { return ! readBack.empty(); });
        return readBack;
    }

    struct Change
    {
        Vst::ParamID id;
        float shadow;
        double now;
    };

    std::vector<Change> changesAfterCall()
    {
        std::lock_guard<std::mutex> record (recordLock);
        return changedAfterCall;
    }

    std::vector<Vst::ParamID> watched;
    std::map<Vst::ParamID, juce::String> titles;
    std::atomic<int> callsThatWouldDeadlock { 0 };
    bool shadowUpdatedInCall = false;

private:
    Vst::IEditController& controller;
    std::mutex processLock, recordLock;
    std::condition_variable recorded;
    std::atomic<std::thread::id> lockHolder {};
    std::vector<double> readBack;
    std::map<Vst::ParamID, float> shadow;
    std::vector<Change> changedAfterCall;
};

int presetRecall (const juce::File& bundle, const juce::File& room)
{
    ARDOUR::revision = "7.3.0~ds0-1";
    auto plugin = createPlugin (bundle);
    if (plugin == nullptr)
        return 2;

    LockingComponentHandler host (plugin->controller());
    plugin->controller().setComponentHandler (&host);

    // Unit-range parameters, so that the stored plain values are the normalised ones too.
    const std::pair<const char*, double> recalled[] = { { "moveablePosX", 0.25 }, { "moveablePosY", 0.75 },
                                                         { "inputMute3", 1.0 }, { "normRirs", 1.0 } };
    juce::StringPairArray values;
    for (auto [id, value] : recalled)
    {
        values.set (id, juce::String (value));
        host.watched.push_back (hostParameterId (id));
        check (plugin->controller().getParamNormalized (hostParameterId (id)) != value,
               std::string (id) + " differs from the preset before the recall");
    }
    const auto preset = editedState (*plugin, room, values);
    check (! preset.empty(), "preset made from the plug-in's state");
    host.takeShadow();

    const auto start = std::chrono::steady_clock::now();
    check (host.recall (*plugin, preset), "preset handed to component and controller");
    check (host.callsThatWouldDeadlock == 0,
           "no restart from inside the host's state call (" + std::to_string (host.callsThatWouldDeadlock.load())
               + " would have deadlocked)");

    const auto readBack = host.waitForReadBack (std::chrono::seconds (10));
    const auto ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    check (readBack.size() == std::size (recalled),
           "the host is told of the new values after its call returned (" + figure (ms) + " ms)");
    for (size_t i = 0; i < std::min (readBack.size(), std::size (recalled)); ++i)
        check (std::abs (readBack[i] - recalled[i].second) < 1.0e-6,
               std::string ("host reads back ") + recalled[i].first + " = " + figure (readBack[i]));

    // Ardour 7.3 marks the recalled preset as modified for every value its restart handler
    // finds changed since its own shadow update, which it makes inside its call only when
    // the controller accepted the state.
    check (host.shadowUpdatedInCall, "the controller accepts the state, so the host updates its shadow copy inside its call");
    const auto changes = host.changesAfterCall();
    for (const auto& c : changes)
        std::cout << "        changed after the host's call: " << host.titles[c.id] << " (" << c.id << ") "
                  << figure (c.shadow) << " -> " << figure (c.now) << std::endl;
    check (changes.empty(), "the restart finds no value changed after the host's call (" + std::to_string (changes.size())
                                + " changed: the preset would show as modified)");

    // What plays is what was recalled: the component's own state holds the preset's values.
    const auto now = plugin->getState();
    auto xml = juce::AudioProcessor::getXmlFromBinary (now.data(), (int) now.size());
    check (xml != nullptr && xml->getStringAttribute ("RoomDirectoryPath") == room.getFullPathName(),
           "the processor holds the recalled room");
    int differing = 0;
    if (xml != nullptr)
        for (auto* child : xml->getChildWithTagNameIterator ("PARAM"))
            if (values.containsKey (child->getStringAttribute ("id"))
                && std::abs (child->getDoubleAttribute ("value") - values[child->getStringAttribute ("id")].getDoubleValue()) > 1.0e-6)
                ++differing;
    check (differing == 0, "the processor holds the recalled values");

    plugin->controller().setComponentHandler (nullptr);
    return failures == 0 ? 0 : 1;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 4)
    {
        std::cerr << "usage: aulix_rawhost long-blocks|preset-recall <Aulix.vst3> <room directory>" << std::endl;
        return 2;
    }
    const juce::String mode (argv[1]);
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto bundle = cwd.getChildFile (argv[2]);
    const auto room = cwd.getChildFile (argv[3]);

    const int result = mode == "long-blocks" ? longBlocks (bundle, room)
                     : mode == "preset-recall" ? presetRecall (bundle, room)
                                               : 2;
    std::cout << (result == 0 ? "all checks passed" : "checks failed") << std::endl;
    return result;
}
