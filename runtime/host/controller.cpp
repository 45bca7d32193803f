/*
 * Keeps at most one SDL game controller open, setting and clearing its handle and instance id
 * together so that both accessors agree.
 */
#include <cstdio>

#include "runtime/host/controller_internal.h"

namespace {
SDL_GameController* g_controller = nullptr;
SDL_JoystickID g_controllerId = -1;
}  // namespace

void OpenController(int index) {
  if (g_controller != nullptr || !SDL_IsGameController(index)) return;
  SDL_GameController* c = SDL_GameControllerOpen(index);
  if (c == nullptr) {
    std::fprintf(stderr, "[host] SDL_GameControllerOpen(%d) failed: %s\n", index, SDL_GetError());
    return;
  }
  g_controller = c;
  // SDL opens by device index but identifies an open joystick by instance id, so the id is saved
  // here for CloseController to compare.
  g_controllerId = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c));
  const char* name = SDL_GameControllerName(c);
  std::fprintf(stderr, "[host] controller attached: %s (instance %d)\n", name ? name : "?",
               int(g_controllerId));
}

void CloseController(SDL_JoystickID instance) {
  if (g_controller == nullptr || instance != g_controllerId) return;
  std::fprintf(stderr, "[host] controller detached (instance %d)\n", int(instance));
  SDL_GameControllerClose(g_controller);
  // Clearing the handle lets a later OpenController succeed.
  g_controller = nullptr;
  g_controllerId = -1;
}

SDL_GameController* Host_Controller() { return g_controller; }
SDL_JoystickID Host_ControllerId() { return g_controllerId; }
