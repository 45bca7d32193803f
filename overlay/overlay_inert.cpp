// The overlay's input is not built yet: it consumes nothing.
#include "overlay/overlay.h"

bool TgOverlay_QueueSdlEvent(const SDL_Event&) { return false; }
bool TgOverlay_Open() { return false; }
void TgOverlay_SetWindowSize(int, int) {}
void TgOverlay_SyncTextInput() {}
