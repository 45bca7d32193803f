// Host-shell entry points whose parts have not landed: no launcher and no debug menu.
#include "runtime/host/host.h"

bool Host_RunLauncher() { return true; }

bool Host_DebugMenuVisible() { return false; }
void Host_DebugMenuKeyDown(int) {}
void DrawDebugOverlay(SDL_Renderer*, int, int) {}
