// Restores hostile saved states into the built Aulix.vst3 through JUCE's VST3 hosting, as a
// host does when it opens damaged projects or steps through presets while playing: garbage,
// truncated and deeply nested states, rooms at hostile paths (devices, /proc, FIFOs, link
// loops, the root folder, rooms whose files are FIFOs or links to devices), re-activation
// in between, all while an audio thread plays. Then the good state must play again with its
// parameters and room, and the instance must go away cleanly. Every wait is bounded: a step
// that hangs ends the program with a failure.
//
// Usage: aulix_hostile_restore <path to Aulix.vst3> [rounds]. Exit code 0 when every check passes.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "HostedState.h"
#include "tools/roomfixture/RoomFixture.h"

namespace juce
{
// Declared here so pumpMessages can dispatch queued messages one at a time without entering JUCE's
// blocking message loop.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
using Clock = std::chrono::steady_clock;

// Only main-thread code calls check, so a plain int is enough. main's exit code is 1 whenever this
// is non-zero.
int failures = 0;

void check (bool ok, const juce::String& what)
{
    std::cout << (ok ? "ok    " : "FAIL  ") << what << std::endl;
    if (! ok)
        ++failures;
}

// Installed in main so that X protocol errors raised while the plug-in runs do not end the
// process. Returning 0 ignores the error.
int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

// JUCE's host forwards parameter changes through the message thread: pumped between steps.
void pumpMessages (int milliseconds)
{
    // The do-while runs at least one pass, so pumpMessages (1) still dispatches pending messages
    // once.
    const auto end = Clock::now() + std::chrono::milliseconds (milliseconds);
    do
    {
        // Passing true makes each dispatch return at once when the queue is empty. At most 100
        // messages are handled per pass before the 1 ms sleep.
        for (int i = 0; i < 100 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
        {
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    } while (Clock::now() < end);
}

// Ends the process when a step takes longer than it may: a restore that blocks (a FIFO opened
// for reading, a lock never released) must fail the test, not hang it.
class Watchdog
{
public:
    // The watching thread starts in the initializer list. This works only because thread is the
    // last member, so the mutex, the condition variable and the flags are already constructed when
    // watch() begins.
    Watchdog()
        : thread ([this] { watch(); })
    {
    }

    // quit is set under the lock, so the watcher cannot miss it between its check and its wait.
    // The notify wakes it without waiting for the 100 ms timeout.
    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            quit = true;
        }
        wake.notify_all();
        thread.join();
    }

    // Each call replaces the step name and restarts the clock. For example, arm (step, 20.0) gives
    // a deadline 20,000 ms from now, whatever an earlier arm set.
    void arm (const juce::String& step, double seconds)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        current = step;
        deadline = Clock::now() + std::chrono::milliseconds ((int) (seconds * 1000.0));
        armed = true;
    }

    void disarm()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        armed = false;
    }

private:
    // Wakes at least every 100 ms, so an overrun is noticed within about 100 ms of the deadline.
    // _Exit skips destructors and atexit handlers, so hung plug-in threads cannot block the exit,
    // and code 3 keeps a hang apart from check failures (1) and usage errors (2).
    void watch()
    {
        std::unique_lock<std::mutex> lock (mutex);
        while (! quit)
        {
            wake.wait_for (lock, std::chrono::milliseconds (100));
            if (armed && Clock::now() > deadline)
            {
                std::cout << "FAIL  hung in: " << current << std::endl;
                std::_Exit (3);
            }
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    juce::String current;
    Clock::time_point deadline;
    bool armed = false, quit = false;
    std::thread thread;
};

// The host's audio thread: plays noise through the instance until stopped and notes whether
// it ever got a non-finite sample and when it last heard something.
class BackgroundPlayer
{
public:
    // One buffer carries input and output, so it is sized to the larger channel count: one input
    // and four outputs give four channels. The thread starts in the body, after every member is
    // constructed.
    BackgroundPlayer (juce::AudioPluginInstance& i, int blockSize)
        : instance (i), block (juce::jmax (i.getTotalNumInputChannels(), i.getTotalNumOutputChannels()), blockSize)
    {
        thread = std::thread ([this] { play(); });
    }

    // The join waits for the current processBlock to return. Destroying a player is therefore the
    // way callers make sure no audio call overlaps releaseResources, prepareToPlay or destruction.
    ~BackgroundPlayer()
    {
        running = false;
        thread.join();
    }

    // Sound on every output channel: the good room has four-channel responses, the other
    // room of the storm one-channel ones.
    bool heardSoundSince (Clock::time_point t) const { return lastSound.load() > t.time_since_epoch().count(); }
    int nonFiniteBlocks() const { return nonFinite.load(); }

private:
    void play()
    {
        // The fixed seed makes the noise the same in every run. Samples stay within ±0.25.
        juce::Random random (42);
        juce::MidiBuffer midi;
        const int numIn = instance.getTotalNumInputChannels(), numOut = instance.getTotalNumOutputChannels();
        while (running)
        {
            // Clearing also zeroes the channels beyond the inputs, so any non-zero output there
            // comes from the plug-in.
            block.clear();
            for (int c = 0; c < numIn; ++c)
                for (int s = 0; s < block.getNumSamples(); ++s)
                    block.setSample (c, s, 0.5f * (random.nextFloat() - 0.5f));
            instance.processBlock (block, midi);

            // sound starts false when there are no outputs. Otherwise it stays true only if every
            // output channel has at least one non-zero sample in this block.
            bool finite = true, sound = numOut > 0;
            for (int c = 0; c < numOut; ++c)
            {
                bool channelSound = false;
                for (int s = 0; s < block.getNumSamples(); ++s)
                {
                    const auto v = block.getSample (c, s);
                    finite = finite && std::isfinite (v);
                    channelSound = channelSound || v != 0.0f;
                }
                sound = sound && channelSound;
            }
            if (! finite)
                ++nonFinite;
            // A block with any non-finite sample never counts as sound. The time is kept as
            // steady_clock ticks, which is what heardSoundSince compares against.
            if (sound && finite)
                lastSound = Clock::now().time_since_epoch().count();
            // Real time for a 512-sample block at 48 kHz is ~10 ms; a little faster keeps the
            // restores and the blocks well interleaved.
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    }

    juce::AudioPluginInstance& instance;
    juce::AudioBuffer<float> block;
    std::atomic<bool> running { true };
    std::atomic<int> nonFinite { 0 };
    // Kept as a raw tick count so it fits a lock-free std::atomic. Zero means no sound has been
    // heard yet.
    std::atomic<Clock::rep> lastSound { 0 };
    std::thread thread;
};

// Builds the binary state form by hand: a four-byte header, an int length, the UTF-8 text and a
// zero byte. A non-negative declaredLength replaces the real length, so a state can claim more
// bytes than it has. Passing 0x80000000 through the (int) cast yields a negative length.
juce::MemoryBlock storedForm (const juce::String& text, juce::int64 declaredLength = -1)
{
    juce::MemoryBlock block;
    // false means the stream writes from the start of block instead of appending. flush makes sure
    // block holds every byte before it is returned.
    juce::MemoryOutputStream out (block, false);
    out.write ("VC2!", 4);
    out.writeInt ((int) (declaredLength >= 0 ? declaredLength : (juce::int64) text.getNumBytesAsUTF8()));
    out.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
    out.writeByte (0);
    out.flush();
    return block;
}

// A room folder beside the good one, with some of its files replaced by `make`.
juce::File hostileCopy (const juce::File& good, const juce::File& parent, const juce::String& name,
                        const std::function<void (const juce::File& room)>& make)
{
    // The whole good room is copied first, so only the files that make replaces differ from the
    // good one.
    const auto room = parent.getChildFile (name);
    good.copyDirectoryTo (room);
    make (room);
    return room;
}

// A FIFO that is opened for reading with no writer blocks. That is the hang the watchdog is there
// to catch.
void replaceWithFifo (const juce::File& f)
{
    f.deleteFile();
    ::mkfifo (f.getFullPathName().toRawUTF8(), 0600);
}

void replaceWithLink (const juce::File& f, const char* target)
{
    f.deleteFile();
    [[maybe_unused]] const auto r = ::symlink (target, f.getFullPathName().toRawUTF8());
}

// Not recursive and files only: each response file directly inside rirs is passed to f.
void forEachResponse (const juce::File& room, const std::function<void (const juce::File&)>& f)
{
    for (const auto& entry : juce::RangedDirectoryIterator (room.getChildFile ("rirs"), false, "*", juce::File::findFiles))
        f (entry.getFile());
}

struct HostileStates
{
    std::vector<std::pair<juce::String, juce::MemoryBlock>> list;

    void add (const juce::String& what, juce::MemoryBlock b) { list.emplace_back (what, std::move (b)); }
};

// The edit runs on the parsed XML, so good must be a chunk that getXmlFromBinary can parse.
juce::MemoryBlock editedChunk (const juce::MemoryBlock& good, const std::function<void (juce::XmlElement&)>& edit)
{
    auto xml = juce::AudioProcessor::getXmlFromBinary (good.getData(), (int) good.getSize());
    edit (*xml);
    juce::MemoryBlock b;
    juce::AudioProcessor::copyXmlToBinary (*xml, b);
    return b;
}

HostileStates makeHostileStates (const juce::MemoryBlock& good, const juce::File& goodRoom, const juce::File& otherRoom,
                                 const juce::File& work)
{
    HostileStates s;
    // The fixed seed gives the same garbage states in every round.
    juce::Random random (2024);
    // The other room's state keeps the good parameters but points at the other room and asks for
    // one input.
    const auto other = editedChunk (good, [&otherRoom] (juce::XmlElement& x) {
        x.setAttribute ("RoomDirectoryPath", otherRoom.getFullPathName());
        x.setAttribute ("numInputs", 1);
    });

    // Garbage and truncation.
    for (int i = 0; i < 60; ++i)
    {
        // Sizes run from 1 to 8,999 bytes, because the range excludes its end.
        juce::MemoryBlock b ((size_t) random.nextInt ({ 1, 9000 }));
        random.fillBitsRandomly (b.getData(), b.getSize());
        // Every third block (i = 0, 3, 6, …) of at least 8 bytes starts with the header, so the
        // reader gets past the header check and on to the length and text.
        if (i % 3 == 0 && b.getSize() >= 8)
            std::memcpy (b.getData(), "VC2!", 4);
        s.add ("random bytes " + juce::String (i), b);
    }
    // Truncations are taken every 97 bytes, starting with an empty block. A 500-byte chunk gives
    // lengths 0, 97, 194, 291, 388 and 485.
    for (size_t n = 0; n < good.getSize(); n += 97)
        s.add ("truncated to " + juce::String ((int) n), juce::MemoryBlock (good.getData(), n));
    s.add ("declared length past the end", storedForm ("<PARAMETERS_v1 numInputs=\"2\"/>", 0x7fffffff));
    s.add ("negative declared length", storedForm ("<PARAMETERS_v1/>", 0x80000000LL));
    s.add ("not XML", storedForm ("nothing to see here"));
    {
        // 200,000 nested elements test whether the XML parser recurses once per level.
        juce::String deep ("<PARAMETERS_v1 numInputs=\"3\">");
        deep << juce::String::repeatedString ("<a>", 200000) << juce::String::repeatedString ("</a>", 200000)
             << "</PARAMETERS_v1>";
        s.add ("elements nested 200,000 deep", storedForm (deep));
        s.add ("elements nested 200,000 deep, never closed",
               storedForm ("<PARAMETERS_v1>" + juce::String::repeatedString ("<a x='1'>", 200000)));
    }
    // Each entity level multiplies the text by eight: a is 10 characters, b is 80 and c is 640.
    s.add ("entity expansion", storedForm ("<!DOCTYPE p [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
                                           "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><PARAMETERS_v1 RoomScenario=\"&c;\"/>"));
    s.add ("external entity", storedForm ("<!DOCTYPE p SYSTEM \"/dev/zero\"><PARAMETERS_v1/>"));

    // Hostile values in an otherwise good state.
    s.add ("counts out of range", editedChunk (good, [] (juce::XmlElement& x) {
               x.setAttribute ("numInputs", "1000000000");
               x.setAttribute ("numOutputs", "-7");
           }));
    s.add ("counts not numbers", editedChunk (good, [] (juce::XmlElement& x) {
               x.setAttribute ("numInputs", "nan");
               x.setAttribute ("numOutputs", "inf");
           }));
    s.add ("parameter values not finite", editedChunk (good, [] (juce::XmlElement& x) {
               int i = 0;
               for (auto* p : x.getChildWithTagNameIterator ("PARAM"))
                   p->setAttribute ("value", (++i % 2) ? "nan" : "-inf");
           }));
    s.add ("other parameter values", editedChunk (good, [] (juce::XmlElement& x) {
               for (auto* p : x.getChildWithTagNameIterator ("PARAM"))
                   p->setAttribute ("value", "0.73");
           }));

    // Rooms at hostile paths.
    const auto fifo = work.getChildFile ("fifo");
    ::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600);
    // a and b are symlinks pointing at each other, so resolving either one loops.
    const auto loop = work.getChildFile ("loop");
    loop.createDirectory();
    [[maybe_unused]] auto r1 = ::symlink ("b", loop.getChildFile ("a").getFullPathName().toRawUTF8());
    [[maybe_unused]] auto r2 = ::symlink ("a", loop.getChildFile ("b").getFullPathName().toRawUTF8());

    // These paths include an empty string, a relative path, a path of 5,001 characters and a path
    // that climbs out of the good room into /dev.
    juce::StringArray paths { "/dev", "/proc/self", "/proc/self/fd", "/", "/dev/zero", "/dev/urandom",
                              fifo.getFullPathName(), loop.getChildFile ("a").getFullPathName(),
                              goodRoom.getChildFile ("config.xml").getFullPathName(), "relative/room", "",
                              "/" + juce::String::repeatedString ("x", 5000), goodRoom.getFullPathName() + "/../../../../../dev" };

    // Copies of the good room in which config.xml, the plan image or every response file is a
    // FIFO, a link to a device, a link to itself or an invalid WAV header.
    paths.add (hostileCopy (goodRoom, work, "configFifo", [] (const juce::File& r) { replaceWithFifo (r.getChildFile ("config.xml")); }).getFullPathName());
    paths.add (hostileCopy (goodRoom, work, "configZero", [] (const juce::File& r) { replaceWithLink (r.getChildFile ("config.xml"), "/dev/zero"); }).getFullPathName());
    paths.add (hostileCopy (goodRoom, work, "configLoop", [] (const juce::File& r) { replaceWithLink (r.getChildFile ("config.xml"), "config.xml"); }).getFullPathName());
    paths.add (hostileCopy (goodRoom, work, "planFifo", [] (const juce::File& r) { replaceWithFifo (r.getChildFile ("room.jpg")); }).getFullPathName());
    paths.add (hostileCopy (goodRoom, work, "responsesFifo", [] (const juce::File& r) { forEachResponse (r, replaceWithFifo); }).getFullPathName());
    paths.add (hostileCopy (goodRoom, work, "responsesZero", [] (const juce::File& r) {
                   forEachResponse (r, [] (const juce::File& f) { replaceWithLink (f, "/dev/zero"); }); }).getFullPathName());
    paths.add (hostileCopy (goodRoom, work, "responsesRandom", [] (const juce::File& r) {
                   forEachResponse (r, [] (const juce::File& f) { replaceWithLink (f, "/dev/urandom"); }); }).getFullPathName());
    paths.add (hostileCopy (goodRoom, work, "responsesGarbage", [] (const juce::File& r) {
                   forEachResponse (r, [] (const juce::File& f) { f.replaceWithText ("RIFF\xff\xff\xff\xffWAVEfmt garbage"); }); }).getFullPathName());

    // Each path becomes a good state that points at it. The label is cut to 80 characters because
    // one of the paths has 5,001.
    for (const auto& path : paths)
        s.add ("room at " + path.substring (0, 80), editedChunk (good, [&path] (juce::XmlElement& x) {
                   x.setAttribute ("RoomDirectoryPath", path);
               }));

    // Another valid room between the hostile ones: loads start while others run.
    HostileStates mixed;
    // The other room goes in front of every tenth hostile state, starting at index 0, so the
    // result always begins with the other room, which the restore after the storm relies on. For
    // example, 100 hostile states give 110 entries.
    for (size_t i = 0; i < s.list.size(); ++i)
    {
        if (i % 10 == 0)
            mixed.add ("the other room", other);
        // Moving the entries empties s's copies, and s is not used after this loop.
        mixed.list.push_back (std::move (s.list[i]));
    }
    return mixed;
}

// Normalised values, in the instance's parameter order, so two lists taken from the same instance
// can be compared index by index.
std::vector<float> parameterValues (juce::AudioPluginInstance& instance)
{
    std::vector<float> values;
    for (auto* p : instance.getParameters())
        values.push_back (p->getValue());
    return values;
}

// Reads the room path from the chunk the plug-in now saves. Returns an empty string when there is
// no chunk or it is not XML.
juce::String storedRoom (juce::AudioPluginInstance& instance)
{
    const auto chunk = hostedstate::readChunk (instance);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (chunk.getData(), (int) chunk.getSize());
    return xml != nullptr ? xml->getStringAttribute ("RoomDirectoryPath") : juce::String();
}

// The watchdog gets 30 s more than the wait itself, so it fires only when pumping or the plug-in
// hangs, not when the sound simply never comes.
bool waitForSound (const BackgroundPlayer& player, Watchdog& watchdog, const juce::String& what, double seconds)
{
    watchdog.arm (what, seconds + 30.0);
    const auto since = Clock::now();
    const auto end = since + std::chrono::milliseconds ((int) (seconds * 1000.0));
    while (Clock::now() < end)
    {
        pumpMessages (20);
        if (player.heardSoundSince (since))
            return true;
    }
    return false;
}

// Created at 48 kHz with 512-sample blocks, matching prepareToPlay and the players below.
std::unique_ptr<juce::AudioPluginInstance> createInstance (juce::AudioPluginFormatManager& formats,
                                                           const juce::PluginDescription& description)
{
    juce::String error;
    auto instance = formats.createPluginInstance (description, 48000.0, 512, error);
    if (instance == nullptr)
    {
        check (false, "instance created: " + error);
        return nullptr;
    }

    // Only the first bus of each direction stays on: mono in and first-order ambisonic (four
    // channels) out. Every further bus is disabled.
    auto layout = instance->getBusesLayout();
    for (int i = 0; i < layout.inputBuses.size(); ++i)
        layout.inputBuses.getReference (i) = i == 0 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::disabled();
    for (int i = 0; i < layout.outputBuses.size(); ++i)
        layout.outputBuses.getReference (i) = i == 0 ? juce::AudioChannelSet::ambisonic (1) : juce::AudioChannelSet::disabled();
    check (instance->setBusesLayout (layout), "mono in, first-order out");
    return instance;
}

// One round: a fresh instance plays the good room, takes the storm while playing (with
// re-activations in between), gets the good state back, must play it, and is destroyed.
void runRound (int round, juce::AudioPluginFormatManager& formats, const juce::PluginDescription& description,
               const juce::File& goodRoom, const juce::File& otherRoom, const juce::File& work, Watchdog& watchdog)
{
    const auto tag = "round " + juce::String (round) + ": ";
    watchdog.arm (tag + "creating the instance", 30.0);
    auto instance = createInstance (formats, description);
    if (instance == nullptr)
        return;

    watchdog.arm (tag + "restoring the good room", 30.0);
    // The fresh instance's own chunk is the template, so the good state keeps the plug-in's own
    // layout and only the room path and four parameters change.
    const auto fresh = hostedstate::readChunk (*instance);
    const auto goodChunk = editedChunk (fresh, [&goodRoom] (juce::XmlElement& x) {
        x.setAttribute ("RoomDirectoryPath", goodRoom.getFullPathName());
        for (auto* p : x.getChildWithTagNameIterator ("PARAM"))
        {
            const auto id = p->getStringAttribute ("id");
            if (id == "masterGain")
                p->setAttribute ("value", -3.0);
            else if (id == "crossfade")
                p->setAttribute ("value", 20.0);
            else if (id == "moveablePosX")
                p->setAttribute ("value", 0.42);
            else if (id == "knnRadius")
                p->setAttribute ("value", 7.5);
        }
    });
    check (hostedstate::restoreChunk (*instance, goodChunk), tag + "the host's state holds the plug-in's chunk");
    // prepareToPlay comes after the restore and before any player starts, so processBlock never
    // runs unprepared.
    instance->prepareToPlay (48000.0, 512);

    bool played = false;
    {
        // The player is scoped, so its thread has stopped before the parameters and chunk are
        // read.
        BackgroundPlayer player (*instance, 512);
        played = waitForSound (player, watchdog, tag + "waiting for the good room", 20.0);
    }
    check (played, tag + "the good room plays on all four channels");
    const auto goodValues = parameterValues (*instance);
    const auto good = hostedstate::readChunk (*instance);
    check (storedRoom (*instance) == goodRoom.getFullPathName(), tag + "the good room is stored");

    // Each round builds its FIFOs, links and room copies in a folder of its own.
    const auto states = makeHostileStates (good, goodRoom, otherRoom, work.getChildFile ("round" + juce::String (round)));
    int nonFinite = 0, restored = 0;
    {
        auto player = std::make_unique<BackgroundPlayer> (*instance, 512);
        for (const auto& [what, chunk] : states.list)
        {
            watchdog.arm (tag + "restoring " + what, 20.0);
            hostedstate::restoreChunk (*instance, chunk);
            pumpMessages (1);

            // Every 40th restore re-activates the instance. The player is stopped first, after its
            // non-finite count is saved. restored = 40 gives odd, so the instance is prepared at
            // 44.1 kHz with 256-sample blocks; restored = 80 prepares twice at 48 kHz with
            // 512-sample blocks. Both cases end at 48 kHz and 512, which matches the new player's
            // block.
            if (++restored % 40 == 0)
            {
                // Re-activation, as a host does on a rate or buffer size change.
                watchdog.arm (tag + "re-activating after " + what, 30.0);
                nonFinite += player->nonFiniteBlocks();
                player.reset();
                instance->releaseResources();
                const bool odd = (restored / 40) % 2 == 1;
                instance->prepareToPlay (odd ? 44100.0 : 48000.0, odd ? 256 : 512);
                instance->releaseResources();
                instance->prepareToPlay (48000.0, 512);
                player = std::make_unique<BackgroundPlayer> (*instance, 512);
            }
        }

        // The good state right after another room, while that room's load pass runs.
        watchdog.arm (tag + "restoring the good state after the storm", 30.0);
        // The first entry is always the other room, so its load is still running when the good
        // state arrives 5 ms later.
        hostedstate::restoreChunk (*instance, states.list.front().second);
        pumpMessages (5);
        hostedstate::restoreChunk (*instance, good);
        played = waitForSound (*player, watchdog, tag + "waiting for the good state to play again", 30.0);
        nonFinite += player->nonFiniteBlocks();
    }
    check (played, tag + "the good state plays again on all four channels after " + juce::String (restored)
                       + " hostile restores");
    check (nonFinite == 0, tag + "blocks with non-finite samples: " + juce::String (nonFinite));

    const auto values = parameterValues (*instance);
    int differences = 0;
    // Only the shared length is compared. Every difference is counted, but only the first five are
    // printed.
    for (size_t i = 0; i < juce::jmin (values.size(), goodValues.size()); ++i)
        if (std::abs (values[i] - goodValues[i]) > 1.0e-6f && ++differences <= 5)
            std::cout << "      parameter " << i << ": " << goodValues[i] << " good, " << values[i] << " now\n";
    check (differences == 0, tag + "parameters back to the good state's (differences: " + juce::String (differences) + ")");
    const auto storedAfter = storedRoom (*instance);
    check (storedAfter == goodRoom.getFullPathName(), tag + "the good room is stored again (stored: \"" + storedAfter + "\")");

    // A host opening another project destroys the instance right after restoring into it.
    watchdog.arm (tag + "restores while playing, then destruction", 60.0);
    {
        // Even steps restore the hostile state at index i × 7 modulo the list size, and odd steps
        // restore the good state, so the last restore (i = 29) is the good one. The player stops
        // at the end of the scope, before releaseResources and destruction.
        BackgroundPlayer player (*instance, 512);
        for (int i = 0; i < 30; ++i)
            hostedstate::restoreChunk (*instance, i % 2 == 0 ? states.list[(size_t) i * 7 % states.list.size()].second : good);
    }
    instance->releaseResources();
    instance.reset();
    // Disarmed only after destruction, so a hang while the instance is being destroyed also ends
    // the program.
    watchdog.disarm();
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: aulix_hostile_restore <path to Aulix.vst3> [rounds]\n";
        return 2;
    }
    XSetErrorHandler (ignoreXErrors);
    // Rounds are clamped to between 1 and 1,000. A non-numeric argument reads as 0 and becomes 1,
    // and the default is 3.
    const auto rounds = argc > 2 ? juce::jlimit (1, 1000, juce::String (argv[2]).getIntValue()) : 3;
    // A relative bundle path is resolved against the working directory. An absolute one stays as
    // it is.
    const juce::File bundle (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));

    juce::ScopedJuceInitialiser_GUI juceGui;
    // Declared after the JUCE initialiser, so it is destroyed first, and it outlives everything in
    // the block below.
    Watchdog watchdog;
    {
        const auto work = roomfixture::createUniqueTemporaryDirectory ("aulix-hostile");
        const auto goodRoom = work.getChildFile ("good");
        roomfixture::RoomSpec spec;
        roomfixture::Scenario scenario;
        scenario.name = "good";
        scenario.fixed.resize (1);
        scenario.fixed[0].position = { 1.0, 7.0, 0.0 };
        scenario.nodes = roomfixture::gridNodes (3, 3, 1.0, { 3.0, 2.0, 0.0 });
        // Four-channel float responses, matching the four output channels that the good room must
        // sound on.
        scenario.format = { 4, 600, 48000.0, roomfixture::AudioFileType::wavFloat32 };
        spec.scenarios.push_back (scenario);
        auto written = roomfixture::writeRoom (spec, goodRoom);
        check (written.isEmpty(), "good room written " + written);

        const auto otherRoom = work.getChildFile ("other");
        // The other room reuses the same spec with a width of 12 and one-channel 16-bit responses.
        spec.width = 12.0;
        spec.scenarios[0].name = "other";
        spec.scenarios[0].format = { 1, 3000, 48000.0, roomfixture::AudioFileType::wavInt16 };
        // written collects the errors from both rooms, so any failure in either one stops every
        // round.
        written += roomfixture::writeRoom (spec, otherRoom);
        check (written.isEmpty(), "other room written " + written);

        juce::AudioPluginFormatManager formats;
        formats.addFormat (new juce::VST3PluginFormat());
        juce::OwnedArray<juce::PluginDescription> types;
        juce::VST3PluginFormat vst3;
        vst3.findAllTypesForFile (types, bundle.getFullPathName());
        check (types.size() == 1, "one plug-in in " + bundle.getFullPathName());

        // No round runs unless exactly one plug-in type was found and both rooms were written
        // without error.
        for (int round = 1; round <= rounds && ! types.isEmpty() && written.isEmpty(); ++round)
            runRound (round, formats, *types[0], goodRoom, otherRoom, work, watchdog);

        // Removes the whole work folder, including every round's FIFOs, links and room copies.
        work.deleteRecursively();
    }

    std::cout << (failures == 0 ? "all checks passed" : juce::String (failures) + " checks failed") << std::endl;
    return failures == 0 ? 0 : 1;
}
