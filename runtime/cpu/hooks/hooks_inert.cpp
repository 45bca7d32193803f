// Hooks not built yet stay inert: the debug menu does nothing, the probes have nothing
// to report and no thread ever parks on a fence.
#include "runtime/cpu/hooks/hooks.h"

void FeProbe_Report() {}
void GapProbe_Report() {}
void DebugTunables_ToggleFullDebugMenu(PPCContext&, uint8_t*) {}
void DebugTunables_PumpDebugMenu(PPCContext&, uint8_t*) {}

namespace fencewait {
int g_parked = 0;
void Wake(uint8_t*, uint32_t) {}
}  // namespace fencewait
