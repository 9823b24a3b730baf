#include "engine/Room.h"
