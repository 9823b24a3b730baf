#pragma once

#include "engine/Point3.h"
#include "engine/SharedValue.h"

// A position written from any thread (the audio thread under host automation among
// them) and read whole, without anyone waiting for another thread.
using SharedPosition = SharedValue<Point3<double>>;
