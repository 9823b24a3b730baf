/*
 * Checks the processor's saved state: its byte form (the "VC2!" magic, a little-endian 32-bit text
 * length, one-line UTF-8 XML and a trailing zero byte), a round trip into a fresh instance, the
 * accepted root-tag variants and how damaged or out-of-range input is handled. storedForm builds a
 * block by hand and xmlText reads the text back out. Together they let a test save, edit the XML
 * text and restore it again. Bad input is checked by comparing a copyState snapshot taken before
 * and after a restore.
 */
#include <gtest/gtest.h>

#include "processor/AulixAudioProcessor.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
juce::MemoryBlock save (AulixAudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return block;
}

void restore (AulixAudioProcessor& processor, const juce::MemoryBlock& block)
{
    processor.setStateInformation (block.getData(), (int) block.getSize());
}

// The stored form: "VC2!", the text length (little-endian 32 bit), the text, a zero byte.
juce::MemoryBlock storedForm (const juce::String& text)
{
    juce::MemoryBlock block;
    // With false, the stream writes from the start of the empty block rather than appending to it.
    juce::MemoryOutputStream out (block, false);
    out.write ("VC2!", 4);
    // The length counts UTF-8 bytes, not characters, so non-ASCII text keeps the header and
    // payload in step.
    out.writeInt ((int) text.getNumBytesAsUTF8());
    out.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
    // The trailing zero is not included in the stored length: a 10-byte text gives a block of 4 +
    // 4 + 10 + 1 = 19 bytes.
    out.writeByte (0);
    // Flushing makes the block's size match the bytes written before it is returned.
    out.flush();
    return block;
}

juce::String xmlText (const juce::MemoryBlock& block)
{
    // Expects a block made by save or storedForm: the length sits at bytes 4 to 7 and the text
    // starts at byte 8.
    const auto length = (size_t) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (block.getData(), 4));
    return juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) length);
}

float value (AulixAudioProcessor& processor, const juce::String& id)
{
    // The raw value is the plain, unnormalised one, for example -12.3 for masterGain, which is
    // what the tests compare against.
    return processor.parameters.getRawParameterValue (id)->load();
}

void setValue (AulixAudioProcessor& processor, const juce::String& id, float plainValue)
{
    auto* p = processor.parameters.getParameter (id);
    // Callers pass plain values. convertTo0to1 maps them into the parameter's normalised range
    // before they are set.
    p->setValueNotifyingHost (p->convertTo0to1 (plainValue));
}

// Parameters and properties of the current state, for before/after comparisons.
juce::String snapshot (AulixAudioProcessor& processor)
{
    // copyState is used instead of state because it first writes the current parameter values into
    // the tree, so the snapshot reflects what a save would store.
    return processor.parameters.copyState().toXmlString();
}

// Moves parameters and tree properties away from their defaults so a round trip that drops any of
// them shows up. The last six are written straight into the tree, not through parameters.
void changeAMix (AulixAudioProcessor& processor)
{
    setValue (processor, "moveablePosX7", 0.37f);
    setValue (processor, "moveablePosY", 0.81f);
    setValue (processor, "masterGain", -12.3f);
    setValue (processor, "crossfade", 250.5f);
    setValue (processor, "interpMode", 1.0f);
    setValue (processor, "gridMode", 1.0f);
    setValue (processor, "useSingleThread", 1.0f);
    setValue (processor, "knnNumber", 2.0f);
    setValue (processor, "knnRadius", 7.3f);
    setValue (processor, "normRirs", 1.0f);
    setValue (processor, "inputMute5", 1.0f);
    setValue (processor, "inputMute63", 1.0f);
    setValue (processor, "scenarioSelect", 0.5f);
    setValue (processor, "numOutputs", 0.2f);
    auto& state = processor.parameters.state;
    state.setProperty ("RoomScenario", "Hall", nullptr);
    state.setProperty ("numInputs", 3, nullptr);
    state.setProperty ("numOutputs", 4, nullptr);
    state.setProperty ("hideControls", true, nullptr);
    state.setProperty ("editorWidth", 900, nullptr);
    state.setProperty ("editorHeight", 700, nullptr);
}

TEST (SavedState, FreshStateByteFormat)
{
    AulixAudioProcessor processor;
    const auto block = save (processor);
    const auto* bytes = static_cast<const unsigned char*> (block.getData());

    // At least the 8-byte header, one text byte and the trailing zero are needed.
    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (std::memcmp (bytes, "VC2!", 4), 0);
    const auto length = juce::ByteOrder::littleEndianInt (bytes + 4);
    // For example, a text length of 5000 must give a block of 5009 bytes.
    EXPECT_EQ (block.getSize(), 8u + length + 1u);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);

    const auto text = xmlText (block);
    EXPECT_EQ (text.getNumBytesAsUTF8(), length);
    EXPECT_FALSE (text.containsChar ('\n'));
    // Fixes the attribute order and the defaults of a fresh instance: no room, no scenario, one
    // input, one output and controls shown.
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMETERS_v1 RoomDirectoryPath=\"\" "
                                  "RoomScenario=\"\" numInputs=\"1\" numOutputs=\"1\" hideControls=\"0\">"))
        << text.substring (0, 200);
    EXPECT_TRUE (text.endsWith ("</PARAMETERS_v1>"));

    const auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getNumAttributes(), 5);
    // There is one PARAM child for each of the processor's 203 parameters. Each one is checked
    // against a real parameter and its current value.
    EXPECT_EQ (xml->getNumChildElements(), 203);
    for (auto* child : xml->getChildIterator())
    {
        EXPECT_EQ (child->getTagName(), "PARAM");
        ASSERT_EQ (child->getNumAttributes(), 2);
        EXPECT_EQ (child->getAttributeName (0), "id");
        EXPECT_EQ (child->getAttributeName (1), "value");
        const auto id = child->getStringAttribute ("id");
        ASSERT_NE (processor.parameters.getParameter (id), nullptr) << id;
        EXPECT_FLOAT_EQ ((float) child->getDoubleAttribute ("value"), value (processor, id)) << id;
    }
}

TEST (SavedState, RoundTripIntoAFreshInstance)
{
    AulixAudioProcessor original;
    changeAMix (original);
    const auto block = save (original);

    AulixAudioProcessor restored;
    restore (restored, block);

    for (auto* p : original.getParameters())
    {
        const auto id = dynamic_cast<juce::RangedAudioParameter*> (p)->getParameterID();
        EXPECT_EQ (value (restored, id), value (original, id)) << id;
    }
    const auto& state = restored.parameters.state;
    EXPECT_EQ (state.getType().toString(), "PARAMETERS_v1");
    // changeAMix loads no room, so the path comes back empty.
    EXPECT_EQ (state.getProperty ("RoomDirectoryPath").toString(), "");
    EXPECT_EQ (state.getProperty ("RoomScenario").toString(), "Hall");
    EXPECT_EQ ((int) state.getProperty ("numInputs"), 3);
    EXPECT_EQ ((int) state.getProperty ("numOutputs"), 4);
    EXPECT_TRUE ((bool) state.getProperty ("hideControls"));
    EXPECT_EQ ((int) state.getProperty ("editorWidth"), 900);
    EXPECT_EQ ((int) state.getProperty ("editorHeight"), 700);
    EXPECT_TRUE (restored.resizeRequested.load()); // 3 inputs asked for, one auralizer so far

    // Saving the restored instance must give the same bytes, so nothing the save writes is lost or
    // reordered by the restore.
    EXPECT_EQ (save (restored), block);
}

TEST (SavedState, RootTagDifferingOnlyInCaseIsAccepted)
{
    AulixAudioProcessor original;
    changeAMix (original);
    const auto text = xmlText (save (original)).replace ("PARAMETERS_v1", "parameters_V1");

    AulixAudioProcessor restored;
    // The lowercase root has to be accepted on restore.
    restore (restored, storedForm (text));
    EXPECT_FLOAT_EQ (value (restored, "masterGain"), -12.3f);
    EXPECT_EQ (restored.parameters.state.getProperty ("RoomScenario").toString(), "Hall");
    // 39 is the length of the XML declaration plus its following space. The resave therefore
    // starts with the canonical root, whatever case was read.
    EXPECT_EQ (xmlText (save (restored)).indexOf ("<PARAMETERS_v1 "), 39);
}

TEST (SavedState, LegacyRootSwitchesNormalisationOnAndIsNotKept)
{
    AulixAudioProcessor original;
    changeAMix (original);
    // Normalisation is switched off first so the forced value from the legacy root can be seen.
    setValue (original, "normRirs", 0.0f);
    const auto currentText = xmlText (save (original));
    const auto legacyText = currentText.replace ("PARAMETERS_v1", "PARAMETERS");

    AulixAudioProcessor restored;
    restore (restored, storedForm (legacyText));
    EXPECT_FLOAT_EQ (value (restored, "masterGain"), -12.3f);
    EXPECT_FLOAT_EQ (value (restored, "moveablePosX7"), 0.37f);
    EXPECT_EQ (restored.parameters.state.getProperty ("RoomScenario").toString(), "Hall");
    // The legacy root turns normalisation on even though the stored value is 0.
    EXPECT_EQ (value (restored, "normRirs"), 1.0f);

    // Later saves carry the current root; later restores are not legacy any more.
    EXPECT_EQ (restored.parameters.state.getType().toString(), "PARAMETERS_v1");
    EXPECT_TRUE (xmlText (save (restored)).contains ("<PARAMETERS_v1 "));
    EXPECT_FALSE (xmlText (save (restored)).contains ("<PARAMETERS "));

    setValue (original, "masterGain", 3.0f);
    // A restore with the current root keeps the stored normRirs of 0, so the legacy rule no longer
    // applies.
    restore (restored, storedForm (xmlText (save (original))));
    EXPECT_FLOAT_EQ (value (restored, "masterGain"), 3.0f);
    EXPECT_EQ (value (restored, "normRirs"), 0.0f);
}

TEST (SavedState, MissingCountsComeBackAsOne)
{
    AulixAudioProcessor processor;
    processor.parameters.state.setProperty ("numInputs", 5, nullptr);
    processor.parameters.state.setProperty ("numOutputs", 6, nullptr);
    setValue (processor, "crossfade", 300.0f);
    // The stored text has no counts and no PARAM children at all.
    restore (processor, storedForm ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMETERS_v1 RoomScenario=\"x\"/>"));
    const auto& state = processor.parameters.state;
    // The missing counts fall back to 1, not to the 5 and 6 held before the restore.
    EXPECT_EQ (state.getProperty ("numInputs"), juce::var (1));
    EXPECT_EQ (state.getProperty ("numOutputs"), juce::var (1));
    EXPECT_EQ (state.getProperty ("RoomScenario").toString(), "x");
    // Parameters absent from the state keep their values and get their entries back.
    EXPECT_EQ (processor.parameters.copyState().getNumChildren(), 203);
    EXPECT_FLOAT_EQ (value (processor, "crossfade"), 300.0f);
    EXPECT_TRUE (xmlText (save (processor)).contains ("<PARAM id=\"crossfade\" value=\"300"));
}

TEST (SavedState, GarbageChangesNothing)
{
    AulixAudioProcessor processor;
    changeAMix (processor);
    const auto valid = save (processor);
    const auto validText = xmlText (valid);
    const auto before = snapshot (processor);

    // Copies the valid block and overwrites its length field at bytes 4 to 7, low byte first.
    auto withLength = [&] (juce::uint32 length) {
        auto block = valid;
        juce::ByteOrder::littleEndianInt (block.getData());
        auto* bytes = static_cast<unsigned char*> (block.getData());
        // Byte i gets bits 8i to 8i+7: 0x80000000 becomes 00 00 00 80, which is negative when read
        // as a signed int.
        for (int i = 0; i < 4; ++i)
            bytes[4 + i] = (unsigned char) (length >> (8 * i));
        return block;
    };
    auto badMagic = valid;
    static_cast<char*> (badMagic.getData())[0] = 'X';

    const std::vector<std::pair<const char*, juce::MemoryBlock>> cases {
        { "empty", juce::MemoryBlock() },
        { "header only", juce::MemoryBlock (valid.getData(), 8) },
        { "header and one byte", juce::MemoryBlock (valid.getData(), 9) },
        { "truncated in the middle", juce::MemoryBlock (valid.getData(), valid.getSize() / 2) },
        { "bad magic", badMagic },
        { "zero length", withLength (0) },
        { "negative length", withLength (0x80000000u) },
        { "unparsable text", storedForm ("<?xml version=\"1.0\"?> <PARAMETERS_v1 numInputs=\"3\" <<<") },
        { "not XML", storedForm ("just some words") },
        { "plain text, no header", juce::MemoryBlock (validText.toRawUTF8(), validText.getNumBytesAsUTF8()) },
        { "another root", storedForm ("<OTHER numInputs=\"7\"><PARAM id=\"masterGain\" value=\"5\"/></OTHER>") },
        { "elements nested 200,000 deep", [] {
              // 200,000 nested elements check that a deep document leaves the state as it was.
              juce::String text ("<PARAMETERS_v1 numInputs=\"3\">");
              text << juce::String::repeatedString ("<a>", 200000) << juce::String::repeatedString ("</a>", 200000)
                   << "</PARAMETERS_v1>";
              return storedForm (text); }() },
        { "entity declaration", storedForm ("<!DOCTYPE p [<!ENTITY a \"7\">]><PARAMETERS_v1 numInputs=\"&a;\"/>") },
        { "random bytes", [] { juce::MemoryBlock b (4096); juce::Random r (7); r.fillBitsRandomly (b.getData(), b.getSize()); return b; }() },
    };

    // Every case reuses the same processor, so any partial apply by an earlier case would also
    // fail the later ones.
    for (const auto& [what, block] : cases)
    {
        processor.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (snapshot (processor), before) << what;
    }
    // A null pointer must leave the state unchanged whether the size is zero or not.
    processor.setStateInformation (nullptr, 0);
    processor.setStateInformation (nullptr, 100);
    EXPECT_EQ (snapshot (processor), before);
}

TEST (SavedState, EveryPrefixOfAStateIsSafe)
{
    AulixAudioProcessor original;
    changeAMix (original);
    const auto valid = save (original);

    AulixAudioProcessor processor;
    // Every size is tried across the first 64 bytes, which covers the header and the start of the
    // text, then every 97th size after that.
    for (size_t size = 0; size <= valid.getSize(); size += (size < 64 ? 1 : 97))
    {
        processor.setStateInformation (valid.getData(), (int) size);
        for (auto* p : processor.getParameters())
        {
            const auto v = p->getValue();
            // getValue is the normalised value, so it must stay finite and within 0 to 1 for every
            // prefix.
            ASSERT_TRUE (std::isfinite (v) && v >= 0.0f && v <= 1.0f) << size;
        }
        const auto numInputs = (int) processor.parameters.state.getProperty ("numInputs");
        // The input count must stay within 1 to 64, the range CountsAreClampedIntoRange checks.
        ASSERT_TRUE (numInputs >= 1 && numInputs <= 64) << size;
    }
}

TEST (SavedState, CountsAreClampedIntoRange)
{
    struct Case
    {
        const char* stored;
        int expected;
    };
    const std::vector<Case> cases {
        { "-5", 1 }, { "0", 1 }, { "1", 1 }, { "3", 3 }, { "2.7", 2 }, { "64", 64 }, { "65", 64 },
        { "100000", 64 }, { "99999999999999", 64 }, { "-99999999999999", 1 }, { "1e300", 64 },
        { "abc", 1 }, { "", 1 }, { "nan", 1 }, { "inf", 1 },
    };
    for (const auto& c : cases)
    {
        AulixAudioProcessor processor;
        const auto text = juce::String ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMETERS_v1 numInputs=\"")
                          + c.stored + "\" numOutputs=\"" + c.stored + "\"/>";
        restore (processor, storedForm (text));
        const auto& state = processor.parameters.state;
        EXPECT_EQ (state.getProperty ("numInputs"), juce::var (c.expected)) << c.stored;
        EXPECT_EQ (state.getProperty ("numOutputs"), juce::var (c.expected)) << c.stored;
        // A resize is requested only when the restored count differs from 1.
        EXPECT_EQ (processor.resizeRequested.load(), c.expected != 1) << c.stored;
    }
}

TEST (SavedState, UnusableParameterValuesAreIgnoredOrClamped)
{
    struct Case
    {
        const char* id;
        const char* stored;
        // Non-finite values and values beyond float range (1e39) are ignored and keep the value
        // set before. Finite values are clamped: masterGain to -30 to 10 dB, positions to 0 to 1.
        // "garbage" reads as 0.
        float expected; // the value set before the restore is 0.5 (positions) or -6 dB
    };
    const std::vector<Case> cases {
        { "moveablePosX", "nan", 0.5f },     { "moveablePosX", "inf", 0.5f },   { "moveablePosX", "-inf", 0.5f },
        { "moveablePosX", "1e39", 0.5f },    { "moveablePosX", "-5", 0.0f },    { "moveablePosX", "7", 1.0f },
        { "moveablePosX", "garbage", 0.0f }, { "masterGain", "1e30", 10.0f },  { "masterGain", "-1e30", -30.0f },
        { "masterGain", "nan", -6.0f },
    };
    for (const auto& c : cases)
    {
        AulixAudioProcessor processor;
        setValue (processor, "moveablePosX", 0.5f);
        setValue (processor, "masterGain", -6.0f);
        const auto text = juce::String ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMETERS_v1><PARAM id=\"")
                          + c.id + "\" value=\"" + c.stored + "\"/></PARAMETERS_v1>";
        restore (processor, storedForm (text));
        EXPECT_FLOAT_EQ (value (processor, c.id), c.expected) << c.id << " " << c.stored;
    }
}

TEST (SavedState, RelativeOrMissingRoomPathsAreIgnored)
{
    // The list covers relative, home-relative, Windows-style and nonexistent absolute paths.
    for (const auto* path : { "rooms/hall", "./hall", "../hall", "~hall", "/nonexistent/aulix/room", "C:\\rooms\\hall" })
    {
        AulixAudioProcessor processor;
        const auto text = juce::String ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMETERS_v1 RoomDirectoryPath=\"")
                          + path + "\"/>";
        restore (processor, storedForm (text));
        const auto directory = processor.getRoomDirectoryPath();
        // Either no directory is kept or the path is kept only as text, and in every case no room
        // is loaded.
        EXPECT_TRUE (directory == juce::File() || directory.getFullPathName() == path) << path;
        EXPECT_FALSE (processor.getRoom()->isLoaded()) << path;
    }
}
} // namespace
