/*
 * Loads a VST3 module with dlopen, runs its entry point and compares what its plug-in factory
 * reports with a fixed set of expected values, collecting one message for each mismatch rather
 * than stopping at the first one. Small helpers build the expected 16-byte class IDs from four
 * 32-bit words, pack four characters into one word, copy a TUID into an array that can be
 * compared, print bytes as hex and append text or number mismatches to the shared error list.
 * checkFactoryIdentity calls things in a set order: entry point, then factory queries, then a
 * release of every interface it obtained, and finally the exit function.
 */
#include "FactoryCheck.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <dlfcn.h>

#include <array>
#include <cstring>

namespace
{
using namespace Steinberg;

using Bytes = std::array<unsigned char, 16>;

// A class ID of four 32-bit words, laid out as on every non-Windows platform: each word
// most significant byte first.
Bytes classId (uint32 w1, uint32 w2, uint32 w3, uint32 w4)
{
    Bytes b {};
    const uint32 words[] = { w1, w2, w3, w4 };
    // Worked example: the word 0xABCDEF01 fills four bytes in order, giving b[0] = 0xAB (shift
    // 24), b[1] = 0xCD, b[2] = 0xEF and b[3] = 0x01 (shift 0).
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i)
            b[(size_t) (4 * w + i)] = (unsigned char) (words[w] >> (24 - 8 * i));
    return b;
}

constexpr uint32 fourCC (const char* s)
{
    // Each character goes through unsigned char first, so a byte above 0x7F cannot sign-extend
    // into the higher bits. The first character ends up in the top byte.
    return ((uint32) (unsigned char) s[0] << 24) | ((uint32) (unsigned char) s[1] << 16)
           | ((uint32) (unsigned char) s[2] << 8) | (uint32) (unsigned char) s[3];
}

// A TUID is a raw 16-char array, which cannot be compared with ==. Copying it into std::array
// makes the comparison in the class loop possible.
Bytes toBytes (const TUID id)
{
    Bytes b {};
    std::memcpy (b.data(), id, 16);
    return b;
}

std::string hex (const Bytes& b)
{
    // Prints the high nibble first, so the byte 0xAB becomes "AB" and 16 bytes become 32
    // characters.
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (auto c : b)
        s += { digits[c >> 4], digits[c & 15] };
    return s;
}

void expectText (std::vector<std::string>& errors, const char* what, const char* actual, const char* expected)
{
    // Both strings must be non-null and NUL-terminated, which holds for the fixed-size char arrays
    // in the SDK info structs.
    if (std::strcmp (actual, expected) != 0)
        errors.push_back (std::string (what) + ": \"" + actual + "\", expected \"" + expected + "\"");
}

void expectNumber (std::vector<std::string>& errors, const char* what, long long actual, long long expected)
{
    if (actual != expected)
        errors.push_back (std::string (what) + ": " + std::to_string (actual) + ", expected " + std::to_string (expected));
}
} // namespace

std::vector<std::string> checkFactoryIdentity (const std::string& moduleFile)
{
    std::vector<std::string> errors;
    // RTLD_NOW resolves every symbol at load time, so a module with an unresolved import fails
    // here with dlerror's text and not later inside a call.
    void* module = dlopen (moduleFile.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        return { std::string ("cannot load ") + moduleFile + ": " + dlerror() };

    using EntryFunction = bool (*) (void*);
    using ExitFunction = bool (*) ();
    using FactoryFunction = IPluginFactory* (*) ();
    auto entry = reinterpret_cast<EntryFunction> (dlsym (module, "ModuleEntry"));
    auto exit = reinterpret_cast<ExitFunction> (dlsym (module, "ModuleExit"));
    auto getFactory = reinterpret_cast<FactoryFunction> (dlsym (module, "GetPluginFactory"));
    // All three exports are needed. The handle is closed before returning, because the entry point
    // has not run yet.
    if (entry == nullptr || exit == nullptr || getFactory == nullptr)
    {
        dlclose (module);
        return { "ModuleEntry, ModuleExit or GetPluginFactory is not exported" };
    }
    // The entry point gets the dlopen handle. If it fails, the exit function is not called, since
    // the module never started.
    if (! entry (module))
    {
        dlclose (module);
        return { "ModuleEntry failed" };
    }

    // The three expected IDs share the same last two words and differ only in the first two.
    const uint32 qelt = fourCC ("Qelt"), w490 = fourCC ("W490");
    const auto componentId = classId (0xABCDEF01, 0x9182FAEB, qelt, w490);
    const auto controllerId = classId (0xABCDEF01, 0x1234ABCD, qelt, w490);
    const auto linkId = classId (0x0101ABAB, 0xABCDEF01, qelt, w490);

    // If there is no factory, the code still reaches the exit call below, so the module is shut
    // down on both paths.
    if (auto* factory = getFactory())
    {
        PFactoryInfo info;
        factory->getFactoryInfo (&info);
        expectText (errors, "factory vendor", info.vendor, "QELT");
        expectText (errors, "factory URL", info.url, "");
        expectText (errors, "factory e-mail", info.email, "");
        // Flags must equal kUnicode exactly, so any additional flag bit counts as a difference.
        expectNumber (errors, "factory flags", info.flags, PFactoryInfo::kUnicode);
        expectNumber (errors, "class count", factory->countClasses(), 2);

        IPluginFactory2* factory2 = nullptr;
        // A successful queryInterface hands over a reference, and the release after the class loop
        // gives it back.
        if (factory->queryInterface (IPluginFactory2_iid, reinterpret_cast<void**> (&factory2)) != kResultOk
            || factory2 == nullptr)
        {
            errors.push_back ("the factory has no IPluginFactory2");
        }
        else
        {
            const struct
            {
                const char* category;
                Bytes id;
            } expected[] = { { "Audio Module Class", componentId }, { "Component Controller Class", controllerId } };

            // Order matters: index 0 must be the audio component and index 1 the controller. A
            // module that reports them swapped shows up as category and ID mismatches.
            for (int index = 0; index < 2; ++index)
            {
                PClassInfo2 c;
                factory2->getClassInfo2 (index, &c);
                expectText (errors, "class category", c.category, expected[index].category);
                if (toBytes (c.cid) != expected[index].id)
                    errors.push_back (std::string ("class ID of ") + c.category + ": " + hex (toBytes (c.cid))
                                      + ", expected " + hex (expected[index].id));
                expectText (errors, "class name", c.name, "Aulix");
                expectNumber (errors, "class cardinality", c.cardinality, PClassInfo::kManyInstances);
                expectNumber (errors, "class flags", c.classFlags, 0);
                expectText (errors, "sub-categories", c.subCategories, "Fx|Spatial");
                expectText (errors, "class vendor", c.vendor, "QELT");
                expectText (errors, "class version", c.version, "1.0.4");
                expectText (errors, "SDK version", c.sdkVersion, "VST 3.7.2");
            }
            factory2->release();

            // The component answers to the identifier of the link object it shares with the controller.
            TUID component {}, funknown {}, link {};
            // TUIDs are arrays that cannot be assigned, so the expected IDs and the FUnknown IID
            // are copied into local TUIDs for the SDK calls.
            std::memcpy (component, componentId.data(), 16);
            std::memcpy (funknown, FUnknown_iid, 16);
            std::memcpy (link, linkId.data(), 16);
            FUnknown* instance = nullptr;
            if (factory->createInstance (component, funknown, reinterpret_cast<void**> (&instance)) != kResultOk
                || instance == nullptr)
            {
                errors.push_back ("the factory does not create the audio component");
            }
            else
            {
                FUnknown* linked = nullptr;
                // Asking the created component for the link ID checks that it answers to that
                // identifier too. The reference obtained is released at once.
                if (instance->queryInterface (link, reinterpret_cast<void**> (&linked)) != kResultOk || linked == nullptr)
                    errors.push_back ("the component does not answer to the link object's identifier " + hex (linkId));
                else
                    linked->release();
                instance->release();
            }
        }
        factory->release();
    }
    else
    {
        errors.push_back ("GetPluginFactory returned nothing");
    }

    // The exit call runs only after every factory and instance reference taken above has been
    // released.
    exit();
    // The module stays loaded: the JUCE host loads it again next.
    return errors;
}
