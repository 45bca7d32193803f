// The settings half of the machine description.
#include "runtime/host/bug_report.h"
#include "runtime/kernel/qnet_glue.h"

namespace BugReport {
// Until the settings store is linked in, the description carries the store's defaults.
void FillSettings(BugReportMachine& m) {
  m.resW = 1280;
  m.resH = 800;
  m.displayMode = 1;
  m.msaa = 2;
  m.vsync = false;
  m.fpsCap = 0;
  m.shadowTier = 2;
  m.fov = 0;
  m.signedIn = TgQnet_SignedIn();
}
}  // namespace BugReport
