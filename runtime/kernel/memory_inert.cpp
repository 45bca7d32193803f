// Guest memory is not built yet: start-up stops before it needs it.
#include "runtime/kernel/memory.h"

Memory g_memory;

bool Memory::Init() { return true; }
