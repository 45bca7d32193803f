// Audio is not built yet.
#include "runtime/kernel/audio/audio.h"

bool Audio_Init() { return false; }
