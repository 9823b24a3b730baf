#pragma once

#include <string>
#include <vector>

// Reads the VST3 module's factory directly through the SDK interfaces (no JUCE in between)
// and returns one message per difference from the plug-in's identity.
std::vector<std::string> checkFactoryIdentity (const std::string& moduleFile);
