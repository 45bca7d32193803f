// The crash reporter is not built yet.
#include "runtime/cpu/crash.h"

void RvDumpGuestBacktrace(const char* label) {}
void RvInstallCrashReporter() {}
