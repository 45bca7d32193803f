// The settings half of the machine description.
#include "runtime/host/bug_report_internal.h"
#include "runtime/host/host.h"
#include "runtime/kernel/online/qnet_glue.h"

namespace BugReport {
// Writes only the display, graphics and sign-in fields, leaving os, cpu, threads and ramMb as the
// caller set them.
void FillSettings(BugReportMachine& m) {
  unsigned width = 0, height = 0;
  Settings_InternalRes(width, height);
  m.resW = width;
  m.resH = height;
  m.displayMode = int(Settings_DisplayMode());
  m.msaa = Settings_Msaa();
  m.vsync = Settings_VSync();
  m.fpsCap = Settings_FpsCap();
  m.shadowTier = Settings_ShadowTier();
  m.fov = Settings_Fov();
  // The sign-in state comes from the online glue, not the settings store.
  m.signedIn = TgQnet_SignedIn();
}
}  // namespace BugReport
