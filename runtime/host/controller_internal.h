// The one open game controller of the process, shared by the launcher and the game window.
// Main thread only.
#pragma once

#include <SDL.h>

// Opens joystick device `index` when no controller is open and SDL sees a game controller.
void OpenController(int index);
// Closes the open controller when `instance` is its joystick instance id.
void CloseController(SDL_JoystickID instance);
// The open controller, or null; its instance id, or -1.
SDL_GameController* Host_Controller();
SDL_JoystickID Host_ControllerId();
