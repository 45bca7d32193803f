// Host-shell entry points whose parts have not landed: no launcher, no progress screen,
// no debug menu, no window icon and no bug-report captures.
#include "runtime/host/host.h"

bool Host_RunLauncher() { return true; }

bool Host_ProgressBegin(const char*) { return false; }
void Host_ProgressUpdate(const char*, float) {}
void Host_ProgressEnd() {}
void Host_DiagVideo() {}

bool Host_DebugMenuVisible() { return false; }
void Host_DebugMenuKeyDown(int) {}
void DrawDebugOverlay(SDL_Renderer*, int, int) {}

void ApplyGameIcon(SDL_Window*) {}

void BugReport_Init() {}
void BugReport_Shutdown() {}
void BugReport_Request(const char*, unsigned) {}
