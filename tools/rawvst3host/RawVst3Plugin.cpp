/*
 * Loads a VST3 module with dlopen, takes the first audio-effect class from its factory, and
 * creates that class's component, audio processor and edit controller, each initialised with a
 * null host context and connected to each other through their connection points. create performs
 * every step and returns null with a message at the first failure. The destructor undoes the steps
 * in reverse: it disconnects, terminates and releases the controller, releases the processor,
 * terminates and releases the component, then calls ModuleExit. getState and setState move state
 * through in-memory streams, and the component's bytes also reach the controller through
 * setComponentState.
 */
#include "RawVst3Plugin.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <public.sdk/source/common/memorystream.h>

#include <dlfcn.h>

using namespace Steinberg;

namespace
{
// Returns null for a null object or for any answer other than kResultOk; on success the caller
// holds one reference and must release it.
template <typename Interface>
Interface* queryInterface (FUnknown* object, const TUID iid)
{
    Interface* result = nullptr;
    if (object == nullptr || object->queryInterface (iid, reinterpret_cast<void**> (&result)) != kResultOk)
        return nullptr;
    return result;
}

// Links the two objects both ways only when both expose IConnectionPoint; the references taken
// here are released on every path, whether or not a connection was made.
void connectionPoints (Vst::IComponent* component, Vst::IEditController* controller, bool connect)
{
    auto* a = queryInterface<Vst::IConnectionPoint> (component, Vst::IConnectionPoint::iid);
    auto* b = queryInterface<Vst::IConnectionPoint> (controller, Vst::IConnectionPoint::iid);
    if (a != nullptr && b != nullptr)
    {
        if (connect)
            a->connect (b), b->connect (a);
        else
            a->disconnect (b), b->disconnect (a);
    }
    if (a != nullptr)
        a->release();
    if (b != nullptr)
        b->release();
}
} // namespace

std::unique_ptr<RawVst3Plugin> RawVst3Plugin::create (const std::string& moduleFile, std::string& error)
{
    // Never closed: the plug-in's framework may still have threads or handlers registered
    // when the last instance goes, and the process ends soon after.
    void* module = dlopen (moduleFile.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
    {
        error = std::string ("cannot load ") + moduleFile + ": " + dlerror();
        return nullptr;
    }
    auto entry = reinterpret_cast<bool (*) (void*)> (dlsym (module, "ModuleEntry"));
    auto exit = reinterpret_cast<bool (*)()> (dlsym (module, "ModuleExit"));
    auto getFactory = reinterpret_cast<IPluginFactory* (*) ()> (dlsym (module, "GetPluginFactory"));
    // ModuleEntry receives the dlopen handle; if it returns false, the module stays loaded and
    // ModuleExit is not called.
    if (entry == nullptr || exit == nullptr || getFactory == nullptr || ! entry (module))
    {
        error = "the module's entry points are missing or failed";
        return nullptr;
    }

    std::unique_ptr<RawVst3Plugin> plugin (new RawVst3Plugin());
    // Stored before anything else can fail, so that every later failure, through the plug-in's
    // destructor, balances the successful ModuleEntry with ModuleExit.
    plugin->moduleExit = exit;

    auto* factory = getFactory();
    if (factory == nullptr)
    {
        error = "GetPluginFactory returned nothing";
        return nullptr;
    }
    // Stops at the first class that yields a component. Classes of another category, and failed
    // createInstance calls, are skipped.
    for (int32 i = 0; i < factory->countClasses() && plugin->componentPtr == nullptr; ++i)
    {
        PClassInfo info;
        if (factory->getClassInfo (i, &info) == kResultOk && std::string (info.category) == kVstAudioEffectClass)
            factory->createInstance (info.cid, Vst::IComponent::iid, reinterpret_cast<void**> (&plugin->componentPtr));
    }
    if (plugin->componentPtr == nullptr || plugin->componentPtr->initialize (nullptr) != kResultOk)
    {
        factory->release();
        error = "no audio component could be created and initialised";
        return nullptr;
    }
    // A second reference on the component's object, released separately in the destructor.
    plugin->processorPtr = queryInterface<Vst::IAudioProcessor> (plugin->componentPtr, Vst::IAudioProcessor::iid);

    TUID controllerId;
    if (plugin->componentPtr->getControllerClassId (controllerId) == kResultOk)
        factory->createInstance (controllerId, Vst::IEditController::iid, reinterpret_cast<void**> (&plugin->controllerPtr));
    factory->release();
    if (plugin->processorPtr == nullptr || plugin->controllerPtr == nullptr
        || plugin->controllerPtr->initialize (nullptr) != kResultOk)
    {
        error = "no audio processor or edit controller";
        return nullptr;
    }
    // Only reached when all three interfaces exist and both initialise calls succeeded.
    connectionPoints (plugin->componentPtr, plugin->controllerPtr, true);
    // Lets the destructor disconnect only what was actually connected.
    plugin->connected = true;
    return plugin;
}

// Tears down in the reverse order of create; each step is guarded because create may have failed
// partway.
RawVst3Plugin::~RawVst3Plugin()
{
    if (connected)
        connectionPoints (componentPtr, controllerPtr, false);
    if (controllerPtr != nullptr)
        controllerPtr->terminate(), controllerPtr->release();
    if (processorPtr != nullptr)
        processorPtr->release();
    if (componentPtr != nullptr)
        componentPtr->terminate(), componentPtr->release();
    if (moduleExit != nullptr)
        moduleExit();
}

// Returns an empty vector both when getState fails and when the component writes no bytes.
std::vector<char> RawVst3Plugin::getState()
{
    MemoryStream stream;
    if (componentPtr->getState (&stream) != kResultOk)
        return {};
    return { stream.getData(), stream.getData() + stream.getSize() };
}

bool RawVst3Plugin::setState (const std::vector<char>& state, tresult* controllerResult)
{
    // Two streams over the same bytes, so each reader starts at position 0 instead of where the
    // other stopped.
    MemoryStream forComponent (const_cast<char*> (state.data()), (TSize) state.size());
    MemoryStream forController (const_cast<char*> (state.data()), (TSize) state.size());
    const bool componentOk = componentPtr->setState (&forComponent) == kResultOk;
    // The controller's answer is not a verdict here (an SDK controller without state answers
    // kNotImplemented); a host that reads more into it gets it.
    const auto answer = controllerPtr->setComponentState (&forController);
    if (controllerResult != nullptr)
        *controllerResult = answer;
    return componentOk;
}
