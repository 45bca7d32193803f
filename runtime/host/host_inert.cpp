// Host-shell entry points whose parts have not landed: no window (start-up then runs
// headless), no launcher, no progress screen.
#include <cstdio>

#include "runtime/host/host.h"

bool Host_RunLauncher() { return true; }

bool Host_ProgressBegin(const char*) { return false; }
void Host_ProgressUpdate(const char*, float) {}
void Host_ProgressEnd() {}
void Host_DiagVideo() {}

bool Host_WindowInit() { return false; }
void Host_WindowRun() {}
void Host_RequestQuit(const char*) {}

void BugReport_Init() {}
void BugReport_Shutdown() {}
