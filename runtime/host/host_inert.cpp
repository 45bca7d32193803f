// Host-shell entry points whose parts have not landed: no window (start-up then runs
// headless), no launcher, no progress screen.
#include <cstdio>

#include "runtime/host/host.h"

bool Host_RunLauncher() { return true; }

bool Host_WindowInit() { return false; }
void Host_WindowRun() {}
void Host_RequestQuit(const char*) {}
bool Host_WindowActive() { return false; }
