// The in-game overlay as the window and bug reports use it.
#pragma once

#include <SDL.h>

bool TgOverlay_QueueSdlEvent(const SDL_Event& event);
bool TgOverlay_Open();
void TgOverlay_SetWindowSize(int width, int height);
void TgOverlay_SyncTextInput();
bool TgOverlay_Notify(const char* text, double seconds, const char* id);
