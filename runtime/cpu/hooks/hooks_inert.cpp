// Hooks not built yet stay inert: no thread ever parks on a fence.
#include "runtime/cpu/hooks/hooks.h"

namespace fencewait {
int g_parked = 0;
void Wake(uint8_t*, uint32_t) {}
}  // namespace fencewait
