// Pad composition as pure functions of sampled input: the controller part, the keyboard and
// mouse part in classic and native modes, the merge, publication and the key maps.
#pragma once

#include <cstdint>
#include <string>

#include <SDL.h>

#include "runtime/host/host.h"

namespace PadCompose {

// SDL's game-controller readings; absent when no controller is open.
struct ControllerSample {
  bool present = false;
  bool button[SDL_CONTROLLER_BUTTON_MAX] = {};
  int16_t axis[SDL_CONTROLLER_AXIS_MAX] = {};
};

// Keyboard and mouse as the loop sees them at one composition.
struct KbmSample {
  const uint8_t* keys = nullptr;  // SDL's keyboard state, indexed by scancode
  int keyCount = 0;
  bool focus = false;
  bool debugMenuVisible = false;
  bool overlayOpen = false;
  bool settingsPanelVisible = false;
  bool nativeActive = false;
  bool nativeDpad = true;     // native mode: Left/Right arrows press the D-pad
  bool captured = false;      // the mouse camera is captured
  uint32_t mouseButtons = 0;  // SDL_BUTTON masks
  int32_t mouseDX = 0;        // motion since the last composition (drained by the caller)
  int32_t mouseDY = 0;
  int mouseSens = 5;
  double now = 0;  // seconds on a steady clock, for the classic camera's smoothing
};

struct PadInputs {
  ControllerSample controller;
  KbmSample kbm;
};

// The classic mouse camera's smoothing, carried from one composition to the next.
struct MouseCamera {
  float emaX = 0;
  float emaY = 0;
  bool haveLast = false;
  double last = 0;
};

struct Composed {
  HostPadState pad;              // packet left at 0
  bool controllerInUse = false;  // report the controller as the device used last
  bool nativeLook = false;       // native mode moved the camera: pass look and surplus on
  int32_t lookDX = 0;
  int32_t lookDY = 0;
  float surplusX = 0;
  float surplusY = 0;
};

HostPadState ControllerPart(const ControllerSample& c, bool overlayOpen, bool* inUse);
HostPadState KbmPart(const KbmSample& k, MouseCamera& camera, Composed* out);
// Buttons OR'ed, triggers the larger; a resting controller stick gives way to the keys; each
// axis the larger magnitude, the controller on a tie.
HostPadState Merge(const HostPadState& controller, const HostPadState& kbm);
Composed Compose(const PadInputs& in, MouseCamera& camera);

// Stores next into stored when it differs in buttons, triggers or sticks; the packet counts on.
bool PublishInto(HostPadState& stored, const HostPadState& next);
// "A,START,LSUP,LT" or "NONE (released)", at most 191 characters.
std::string TraceNames(const HostPadState& pad);

// The function keys F2, F3, F4, F7, F8, F9 as bits 0..5.
enum FunctionKey : uint32_t {
  kKeyF2 = 1,
  kKeyF3 = 2,
  kKeyF4 = 4,
  kKeyF7 = 8,
  kKeyF8 = 16,
  kKeyF9 = 32,
};
// The keys that went down since the last read with focus; without focus none, and the memory
// of what was held stays as it was.
uint32_t FunctionKeyEdges(const uint8_t* keys, int keyCount, bool focus, uint32_t& held);

// The Windows virtual-key code of a scancode, 0 for keys the native feed ignores.
uint16_t ScancodeToVk(SDL_Scancode sc);
// Shift 8, Control 16, both 24, plus 0x20 for Alt.
uint16_t NativeModifiers(uint16_t sdlMod);

}  // namespace PadCompose
