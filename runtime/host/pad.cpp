// Pad 0 composed from the controller, the keyboard and the mouse once per loop iteration and
// published for the title's polls; the native keyboard feed.
#include <chrono>
#include <cstdio>
#include <mutex>

#include "overlay/overlay.h"
#include "runtime/cpu/core/env.h"
#include "runtime/host/controller_internal.h"
#include "runtime/host/pad_compose_internal.h"
#include "runtime/host/window_state_internal.h"
#include "runtime/kernel/xam/kbm/input.h"

namespace {
using Clock = std::chrono::steady_clock;

// Guards g_pads, which PublishPad writes and Host_PadState reads. The camera and key state below
// are used without it, so the functions that touch them must not run concurrently with themselves.
std::mutex g_padMutex;
HostPadState g_pads[2];
const Clock::time_point g_inputEpoch = Clock::now();
PadCompose::MouseCamera g_camera;
uint32_t g_functionKeysHeld = 0;
// Movement keys now held: W 1, S 2, A 4, D 8, so W with A is 5.
uint32_t g_wasd = 0;

// On unless the variable's value starts with '0'. It is read once, so later changes to the
// environment have no effect.
bool NativeDpad() {
  static const bool on = Env_Value("TG_KBM_DPAD")[0] != '0';
  return on;
}

// Without a controller the default sample is returned, with `present` not set here.
PadCompose::ControllerSample SampleController() {
  PadCompose::ControllerSample s;
  SDL_GameController* c = Host_Controller();
  if (c == nullptr) return s;
  s.present = true;
  for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b)
    s.button[b] = SDL_GameControllerGetButton(c, SDL_GameControllerButton(b)) != 0;
  for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a)
    s.axis[a] = SDL_GameControllerGetAxis(c, SDL_GameControllerAxis(a));
  return s;
}

// The tests are independent, so several keys pressed in the same pass each raise their request.
void RaiseFunctionKeys(uint32_t edges) {
  using namespace PadCompose;
  if (edges & kKeyF2) Host_RequestDebugJump();
  if (edges & kKeyF3) Host_RequestDebugEnter();
  if (edges & kKeyF4) Host_RequestDebugMenu();
  if (edges & kKeyF7) Host_RequestMark();
  if (edges & kKeyF8) Host_RequestBurstDump();
  if (edges & kKeyF9) Host_RequestSnapDump();
}
}  // namespace

void PublishPad(uint32_t pad, const HostPadState& state) {
  if (pad > 1) return;
  HostPadState stored;
  {
    std::lock_guard<std::mutex> lock(g_padMutex);
    // When PublishInto reports false, nothing is traced either.
    if (!PadCompose::PublishInto(g_pads[pad], state)) return;
    // Copied under the lock so that the slow trace output below runs without holding up readers of
    // the pads.
    stored = g_pads[pad];
  }
  if (!HostWindow::g_inputTrace) return;
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_inputEpoch).count();
  std::fprintf(stderr,
               "[input] t=%lld.%03llds pad %u packet %u  %-24s | buttons=%04X triggers=%u/%u "
               "L=(%d,%d) R=(%d,%d)\n",
               ms / 1000, ms % 1000, pad, stored.packet, PadCompose::TraceNames(stored).c_str(),
               stored.buttons, stored.leftTrigger, stored.rightTrigger, stored.leftX, stored.leftY,
               stored.rightX, stored.rightY);
}

// On false `out` is left untouched, so the caller must check the result.
bool Host_PadState(uint32_t pad, HostPadState& out) {
  if (!HostWindow::g_active.load() || pad > 1) return false;
  std::lock_guard<std::mutex> lock(g_padMutex);
  out = g_pads[pad];
  return true;
}

// Samples all devices once, lets PadCompose::Compose merge them, passes mouse look to the native
// input path and then publishes both pads.
void ComposeAndPublishPads() {
  using namespace HostWindow;
  int keyCount = 0;
  const uint8_t* keys = SDL_GetKeyboardState(&keyCount);
  const bool focus = !g_focusLost;
  RaiseFunctionKeys(PadCompose::FunctionKeyEdges(keys, keyCount, focus, g_functionKeysHeld));

  PadCompose::PadInputs in;
  in.controller = SampleController();
  PadCompose::KbmSample& k = in.kbm;
  k.keys = keys;
  k.keyCount = keyCount;
  k.focus = focus;
  k.debugMenuVisible = Host_DebugMenuVisible();
  k.overlayOpen = TgOverlay_Open();
  k.settingsPanelVisible = Settings_OverlayVisible();
  k.nativeActive = NativeKbm_Active();
  k.nativeDpad = NativeDpad();
  k.captured = g_relativeMouse;
  k.mouseButtons = SDL_GetMouseState(nullptr, nullptr);
  // exchange takes the motion and clears the counter in one step, so movement arriving meanwhile
  // is kept for the next pass. When the condition fails, the counters are not drained here.
  if (k.captured && focus && !k.debugMenuVisible && !k.overlayOpen) {
    k.mouseDX = g_mouseDX.exchange(0);
    k.mouseDY = g_mouseDY.exchange(0);
  }
  k.mouseSens = Settings_MouseSens();
  k.now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();

  // g_camera outlives the call and carries the mouse camera's state from one pass to the next.
  PadCompose::Composed r = PadCompose::Compose(in, g_camera);
  if (r.controllerInUse) NativeKbm_NoteDeviceInput(true);
  if (r.nativeLook) {
    NativeKbm_AddMouseLook(r.lookDX, r.lookDY);
    if (r.surplusX != 0 || r.surplusY != 0) NativeKbm_CameraSurplus(r.surplusX, r.surplusY);
  }
  PublishPad(0, r.pad);
  // Pad 1 has no device behind it; it is published in its default state, so polling it still
  // succeeds.
  PublishPad(1, HostPadState{});
}

// Feeds one key event to the native keyboard path. Keys without a virtual-key mapping are dropped
// before any state changes.
void NativeKbmKeyEvent(const SDL_KeyboardEvent& key, bool down) {
  const SDL_Scancode sc = key.keysym.scancode;
  const uint16_t vk = PadCompose::ScancodeToVk(sc);
  if (vk == 0) return;
  uint32_t bit = 0;
  if (sc == SDL_SCANCODE_W) bit = 1;
  if (sc == SDL_SCANCODE_S) bit = 2;
  if (sc == SDL_SCANCODE_A) bit = 4;
  if (sc == SDL_SCANCODE_D) bit = 8;
  if (bit != 0) {
    // Updated ahead of the focus and panel checks below, so a key released while a panel is open
    // still clears its bit and movement does not stick.
    g_wasd = down ? (g_wasd | bit) : (g_wasd & ~bit);
    NativeKbm_MoveKeys(g_wasd);
  }
  NativeKbm_PanelKeyLevel(vk, down);
  if (HostWindow::g_focusLost || Host_DebugMenuVisible() || Settings_OverlayVisible() ||
      TgOverlay_Open())
    return;
  // Only presses mark the keyboard as the device in use; releases are still pushed below.
  if (down) NativeKbm_NoteDeviceInput(false);
  // SDL gives keys without a character, such as the arrows, codes far above 127, so they send 0.
  // The A key sends 97 even with Shift held, as modifiers travel separately.
  const uint16_t ch = key.keysym.sym >= 0 && key.keysym.sym < 128 ? uint16_t(key.keysym.sym) : 0;
  NativeKbm_PushKey(vk, ch, down, key.repeat != 0, PadCompose::NativeModifiers(key.keysym.mod));
}
