// Hooks not built yet stay inert: the debug menu does nothing and the probes have nothing
// to report.
#include "runtime/cpu/hooks/hooks.h"

void FeProbe_Report() {}
void GapProbe_Report() {}
void DebugTunables_ToggleFullDebugMenu(PPCContext&, uint8_t*) {}
void DebugTunables_PumpDebugMenu(PPCContext&, uint8_t*) {}
