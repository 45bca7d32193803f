// Host-shell entry points whose parts have not landed: no window (start-up then runs
// headless).
#include <cstdio>

#include "runtime/host/host.h"

bool Host_WindowInit() { return false; }
void Host_WindowRun() {}
void Host_RequestQuit(const char*) {}
bool Host_WindowActive() { return false; }

// Weak, so that the window and keyboard layers replace them by linking in.
__attribute__((weak)) bool Host_DisplaySize(uint32_t*, uint32_t*) { return false; }
__attribute__((weak)) bool NativeKbm_Active() { return false; }
