#pragma once

// One instance of a VST3 plug-in driven through the raw VST3 interfaces, as a host does
// that is not built on JUCE: the module's factory creates the audio component and its edit
// controller, which are initialised and connected to each other. Test hosts use it where
// they need to control exactly what the plug-in's VST3 client is called with (its own
// component handler, blocks of any length).

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <memory>
#include <string>
#include <vector>

class RawVst3Plugin
{
public:
    // The first audio component of the module file (the .so inside the bundle); null with
    // `error` set on failure. The module stays loaded for the rest of the process.
    static std::unique_ptr<RawVst3Plugin> create (const std::string& moduleFile, std::string& error);
    ~RawVst3Plugin();

    Steinberg::Vst::IComponent& component() { return *componentPtr; }
    Steinberg::Vst::IAudioProcessor& processor() { return *processorPtr; }
    Steinberg::Vst::IEditController& controller() { return *controllerPtr; }

    // The component's state as the host would store it; empty on failure.
    std::vector<char> getState();

    // A stored state handed back as a host recalls a preset: to the component, then to the
    // controller. False when the component refused it; the controller's answer goes to
    // `controllerResult` when given.
    bool setState (const std::vector<char>& state, Steinberg::tresult* controllerResult = nullptr);

private:
    RawVst3Plugin() = default;

    Steinberg::Vst::IComponent* componentPtr = nullptr;
    Steinberg::Vst::IAudioProcessor* processorPtr = nullptr;
    Steinberg::Vst::IEditController* controllerPtr = nullptr;
    bool (*moduleExit)() = nullptr;
    bool connected = false;
};
