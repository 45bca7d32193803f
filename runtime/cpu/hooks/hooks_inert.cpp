// Title hooks are not built yet: the pumps do nothing and no thread ever parks.
#include "runtime/cpu/hooks/hooks.h"

void FeProbe_Report() {}
void GapProbe_Report() {}
void PcOptions_Pump(PPCContext&, uint8_t*, uint32_t) {}
void DebugTunables_RequestDebugJump(PPCContext&, uint8_t*) {}
void DebugTunables_RequestDebugEnter(PPCContext&, uint8_t*) {}
void DebugTunables_ToggleFullDebugMenu(PPCContext&, uint8_t*) {}
void DebugTunables_PumpPendingScreen(PPCContext&, uint8_t*) {}
void DebugTunables_PumpAutoWade(PPCContext&, uint8_t*) {}
void DebugTunables_PumpDebugMenu(PPCContext&, uint8_t*) {}
int DebugTunables_ScreenRequestsServiced() { return 0; }
bool DebugTunables_WantAutoBack() { return false; }

namespace fencewait {
int g_parked = 0;
void Wake(uint8_t*, uint32_t) {}
}  // namespace fencewait
