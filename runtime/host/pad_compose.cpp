/*
 * Turns one sample of controller, keyboard and mouse into a single virtual pad state. Compose asks
 * ControllerPart and KbmPart for a full pad apiece, then Merge settles them field by field;
 * PublishInto stores a pad under a new packet number if its input changed. The mouse smoothing,
 * the stored pad and the held function keys live with the caller, who must pass the same objects
 * back on the next call. The remaining functions format a pad as text and translate SDL keys.
 */
#include <algorithm>
#include <cstdlib>

#include "runtime/host/pad_compose_internal.h"

namespace PadCompose {
namespace {

struct ButtonMap {
  SDL_GameControllerButton sdl;
  uint16_t pad;
};
constexpr ButtonMap kControllerButtons[] = {
    {SDL_CONTROLLER_BUTTON_A, kPadA},
    {SDL_CONTROLLER_BUTTON_B, kPadB},
    {SDL_CONTROLLER_BUTTON_X, kPadX},
    {SDL_CONTROLLER_BUTTON_Y, kPadY},
    {SDL_CONTROLLER_BUTTON_BACK, kPadBack},
    {SDL_CONTROLLER_BUTTON_START, kPadStart},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, kPadLeftThumb},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kPadRightThumb},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kPadLB},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kPadRB},
    {SDL_CONTROLLER_BUTTON_DPAD_UP, kPadDpadUp},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kPadDpadDown},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kPadDpadLeft},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kPadDpadRight},
};

struct KeyMap {
  SDL_Scancode key;
  uint16_t pad;
};
// Classic mode's buttons; the sticks and triggers follow below.
constexpr KeyMap kClassicKeys[] = {
    {SDL_SCANCODE_RETURN, kPadStart},
    {SDL_SCANCODE_KP_ENTER, kPadStart},
    {SDL_SCANCODE_BACKSPACE, kPadBack},
    {SDL_SCANCODE_SPACE, kPadA},
    {SDL_SCANCODE_LSHIFT, kPadB},
    {SDL_SCANCODE_E, kPadX},
    {SDL_SCANCODE_Q, kPadY},
    {SDL_SCANCODE_Z, kPadLB},
    {SDL_SCANCODE_C, kPadRB},
    {SDL_SCANCODE_F, kPadLeftThumb},
    {SDL_SCANCODE_G, kPadRightThumb},
    {SDL_SCANCODE_UP, kPadDpadUp},
    {SDL_SCANCODE_DOWN, kPadDpadDown},
    {SDL_SCANCODE_LEFT, kPadDpadLeft},
    {SDL_SCANCODE_RIGHT, kPadDpadRight},
};

bool Down(const KbmSample& k, SDL_Scancode sc) {
  return k.keys != nullptr && int(sc) < k.keyCount && k.keys[sc] != 0;
}

// One key pushes the axis to its end; both or neither leave it centred.
int16_t KeyAxis(bool positive, bool negative) {
  if (positive && !negative) return 32767;
  if (negative && !positive) return -32768;
  return 0;
}

// The limits are symmetric, and clamping happens in double before the cast, since converting an
// out-of-range double to int16_t is undefined.
int16_t ClampStick(double v) { return int16_t(std::clamp(v, -32767.0, 32767.0)); }

bool HasInput(const HostPadState& p) {
  return p.buttons != 0 || p.leftTrigger != 0 || p.rightTrigger != 0 || p.leftX != 0 ||
         p.leftY != 0 || p.rightX != 0 || p.rightY != 0;
}

void ClassicCamera(const KbmSample& k, MouseCamera& cam, HostPadState& p) {
  if (!cam.haveLast) {
    cam.haveLast = true;
    cam.last = k.now;
  }
  double dt = k.now - cam.last;
  // The first call gives dt 0, and a pause leaves a long gap; both fall back to 4 ms, which also
  // keeps the divisions below from hitting zero.
  if (dt <= 0 || dt > 0.25) dt = 0.004;
  cam.last = k.now;
  if (k.mouseDX == 0 && k.mouseDY == 0) {
    // Without motion the average halves per call, whatever the time passed, so the stick glides
    // back to centre instead of snapping.
    cam.emaX *= 0.5f;
    cam.emaY *= 0.5f;
  } else {
    // At sensitivity 5 the gain is 62.5. One count in 4 ms gives a target of 62.5 / 0.004 = 15625
    // and alpha 0.18, so the average rises from 0 to about 2812. From about 22 ms on, alpha is 1.
    const float alpha = float(std::min(dt * 45.0, 1.0));
    const float gain = float(k.mouseSens * k.mouseSens) * 2.5f;
    const float tx = float(gain * k.mouseDX / dt);
    const float ty = float(gain * k.mouseDY / dt);
    cam.emaX += alpha * (tx - cam.emaX);
    cam.emaY += alpha * (ty - cam.emaY);
  }
  if (cam.emaX != 0) p.rightX = ClampStick(double(p.rightX) + cam.emaX);
  // Moving the mouse down pushes the stick down.
  if (cam.emaY != 0) p.rightY = ClampStick(double(p.rightY) - cam.emaY);
}

}  // namespace

HostPadState ControllerPart(const ControllerSample& c, bool overlayOpen, bool* inUse) {
  HostPadState p;
  // Cleared ahead of the early return, so an absent controller or an open overlay reports an idle
  // device along with the neutral pad.
  if (inUse != nullptr) *inUse = false;
  if (!c.present || overlayOpen) return p;
  for (const ButtonMap& m : kControllerButtons)
    if (c.button[m.sdl]) p.buttons |= m.pad;
  // SDL's Y grows downwards; the pad's grows upwards.
  auto up = [](int16_t v) { return int16_t(std::min(-int32_t(v), 32767)); };
  // Scales 0..32767 to 0..255 by dropping seven bits: 32767 becomes 255, and 127 or less becomes
  // 0.
  auto trigger = [](int16_t v) { return uint8_t(v < 0 ? 0 : v >> 7); };
  p.leftX = c.axis[SDL_CONTROLLER_AXIS_LEFTX];
  // Negating -32768 gives 32768, which int16_t can't hold, so up works in 32 bits and caps at
  // 32767.
  p.leftY = up(c.axis[SDL_CONTROLLER_AXIS_LEFTY]);
  p.rightX = c.axis[SDL_CONTROLLER_AXIS_RIGHTX];
  p.rightY = up(c.axis[SDL_CONTROLLER_AXIS_RIGHTY]);
  p.leftTrigger = trigger(c.axis[SDL_CONTROLLER_AXIS_TRIGGERLEFT]);
  p.rightTrigger = trigger(c.axis[SDL_CONTROLLER_AXIS_TRIGGERRIGHT]);
  if (inUse != nullptr) {
    // These limits just decide whether the controller counts as used, so slight stick drift
    // doesn't claim it; the pad keeps the undamped values.
    auto deflected = [](int16_t v) { return v < -8000 || v > 8000; };
    *inUse = p.buttons != 0 || p.leftTrigger > 40 || p.rightTrigger > 40 || deflected(p.leftX) ||
             deflected(p.leftY) || deflected(p.rightX) || deflected(p.rightY);
  }
  return p;
}

// Without focus, or with the debug menu or overlay up, the pad is neutral and camera and out stay
// untouched. out may be null; it is filled in native mode with the mouse captured.
HostPadState KbmPart(const KbmSample& k, MouseCamera& camera, Composed* out) {
  HostPadState p;
  if (!k.focus || k.debugMenuVisible || k.overlayOpen) return p;
  p.leftX = KeyAxis(Down(k, SDL_SCANCODE_D), Down(k, SDL_SCANCODE_A));
  p.leftY = KeyAxis(Down(k, SDL_SCANCODE_W), Down(k, SDL_SCANCODE_S));
  const bool left = (k.mouseButtons & SDL_BUTTON_LMASK) != 0;
  const bool middle = (k.mouseButtons & SDL_BUTTON_MMASK) != 0;
  const bool right = (k.mouseButtons & SDL_BUTTON_RMASK) != 0;

  // An open settings panel brings back the classic keys even in native mode.
  if (!k.nativeActive || k.settingsPanelVisible) {
    for (const KeyMap& m : kClassicKeys)
      if (Down(k, m.key)) p.buttons |= m.pad;
    p.rightX = KeyAxis(Down(k, SDL_SCANCODE_L), Down(k, SDL_SCANCODE_J));
    p.rightY = KeyAxis(Down(k, SDL_SCANCODE_I), Down(k, SDL_SCANCODE_K));
    if (Down(k, SDL_SCANCODE_1)) p.leftTrigger = 255;
    if (Down(k, SDL_SCANCODE_3)) p.rightTrigger = 255;
    if (k.captured) {
      ClassicCamera(k, camera, p);
      if (left) p.buttons |= kPadX;
      if (middle) p.buttons |= kPadY;
      if (k.mouseButtons & SDL_BUTTON_X1MASK) p.buttons |= kPadLB;
      if (k.mouseButtons & SDL_BUTTON_X2MASK) p.buttons |= kPadRB;
      // The right button aims: the title's aim is on the left trigger.
      if (right) p.leftTrigger = 255;
    }
    return p;
  }

  // Native mode: the title reads every other key itself.
  if (Down(k, SDL_SCANCODE_1)) p.buttons |= kPadLB;
  if (Down(k, SDL_SCANCODE_2) || Down(k, SDL_SCANCODE_3)) p.buttons |= kPadRB;
  if (k.nativeDpad) {
    if (Down(k, SDL_SCANCODE_LEFT)) p.buttons |= kPadDpadLeft;
    if (Down(k, SDL_SCANCODE_RIGHT)) p.buttons |= kPadDpadRight;
  }
  if (k.captured) {
    // No smoothing here: sensitivity 5 gives 8750 per count, so 4 counts ask for 35000. The stick
    // takes 32767 and surplusX carries the rest, 2233 / 32767 or about 0.068 of a full deflection.
    // lookDY keeps SDL's sign, while surplusY follows the flipped stick.
    const double gain = double(k.mouseSens * k.mouseSens) * 350.0;
    const double fx = gain * k.mouseDX;
    const double fy = gain * -double(k.mouseDY);
    p.rightX = ClampStick(fx);
    p.rightY = ClampStick(fy);
    if (out != nullptr) {
      out->nativeLook = true;
      out->lookDX = k.mouseDX;
      out->lookDY = k.mouseDY;
      out->surplusX = float((fx - std::clamp(fx, -32767.0, 32767.0)) / 32767.0);
      out->surplusY = float((fy - std::clamp(fy, -32767.0, 32767.0)) / 32767.0);
    }
    if (left) p.buttons |= kPadX;
    if (middle) p.buttons |= kPadRightThumb;
    if (right) p.leftTrigger = 255;
  }
  return p;
}

HostPadState Merge(const HostPadState& c, const HostPadState& k) {
  HostPadState p;
  p.buttons = uint16_t(c.buttons | k.buttons);
  p.leftTrigger = std::max(c.leftTrigger, k.leftTrigger);
  p.rightTrigger = std::max(c.rightTrigger, k.rightTrigger);
  // A resting stick must not mask the keys.
  const bool keysActive = HasInput(k);
  auto axis = [keysActive](int16_t cv, int16_t kv) -> int16_t {
    // Keyboard or mouse input of any kind, even a single button, zeroes a controller axis within
    // ±7848: with Space held in classic mode, a resting 5000 becomes 0 although no key moves that
    // axis.
    if (keysActive && cv >= -7848 && cv <= 7848) cv = 0;
    // Magnitudes are compared in 32 bits because 32768 does not fit int16_t; a key's -32768
    // therefore beats a controller's 32767.
    return std::abs(int32_t(kv)) > std::abs(int32_t(cv)) ? kv : cv;
  };
  p.leftX = axis(c.leftX, k.leftX);
  p.leftY = axis(c.leftY, k.leftY);
  p.rightX = axis(c.rightX, k.rightX);
  p.rightY = axis(c.rightY, k.rightY);
  return p;
}

Composed Compose(const PadInputs& in, MouseCamera& camera) {
  Composed out;
  HostPadState c = ControllerPart(in.controller, in.kbm.overlayOpen, &out.controllerInUse);
  HostPadState k = KbmPart(in.kbm, camera, &out);
  out.pad = Merge(c, k);
  return out;
}

bool PublishInto(HostPadState& stored, const HostPadState& next) {
  if (stored.buttons == next.buttons && stored.leftTrigger == next.leftTrigger &&
      stored.rightTrigger == next.rightTrigger && stored.leftX == next.leftX &&
      stored.leftY == next.leftY && stored.rightX == next.rightX && stored.rightY == next.rightY)
    return false;
  // The number is taken before the assignment, which would overwrite it with next.packet; that
  // field is ignored both here and in the comparison.
  const uint32_t packet = stored.packet + 1;
  stored = next;
  stored.packet = packet;
  return true;
}

std::string TraceNames(const HostPadState& p) {
  static constexpr struct {
    uint16_t bit;
    const char* name;
  } kNames[] = {{kPadA, "A"},
                {kPadB, "B"},
                {kPadX, "X"},
                {kPadY, "Y"},
                {kPadStart, "START"},
                {kPadBack, "BACK"},
                {kPadDpadUp, "UP"},
                {kPadDpadDown, "DOWN"},
                {kPadDpadLeft, "LEFT"},
                {kPadDpadRight, "RIGHT"},
                {kPadLeftThumb, "LTHUMB"},
                {kPadRightThumb, "RTHUMB"},
                {kPadLB, "LB"},
                {kPadRB, "RB"}};
  std::string out;
  auto add = [&out](const char* name) {
    if (!out.empty()) out += ',';
    out += name;
  };
  for (const auto& n : kNames)
    if (p.buttons & n.bit) add(n.name);
  auto stick = [&add](int16_t v, const char* pos, const char* neg) {
    // A direction is named from about half deflection on: 16384 counts, 16383 does not.
    if (v > 16383) add(pos);
    if (v < -16383) add(neg);
  };
  stick(p.leftX, "LSRIGHT", "LSLEFT");
  stick(p.leftY, "LSUP", "LSDOWN");
  stick(p.rightX, "RSRIGHT", "RSLEFT");
  stick(p.rightY, "RSUP", "RSDOWN");
  if (p.leftTrigger >= 128) add("LT");
  if (p.rightTrigger >= 128) add("RT");
  if (out.empty()) return "NONE (released)";
  if (out.size() > 191) out.resize(191);
  return out;
}

uint32_t FunctionKeyEdges(const uint8_t* keys, int keyCount, bool focus, uint32_t& held) {
  if (!focus || keys == nullptr) return 0;
  static constexpr SDL_Scancode kKeys[] = {SDL_SCANCODE_F2, SDL_SCANCODE_F3, SDL_SCANCODE_F4,
                                           SDL_SCANCODE_F7, SDL_SCANCODE_F8, SDL_SCANCODE_F9};
  uint32_t now = 0;
  for (int i = 0; i < 6; ++i)
    if (int(kKeys[i]) < keyCount && keys[kKeys[i]] != 0) now |= 1u << i;
  // Keeps the keys that are down now but were not before: held F2 = 1 and now F2 with F4 = 5 leave
  // 4. A key pressed while focus was away and still down on return counts as an edge.
  const uint32_t edges = now & ~held;
  held = now;
  return edges;
}

uint16_t ScancodeToVk(SDL_Scancode sc) {
  // Letters run consecutively in both numberings, so an offset is enough: D is 65 + 3 = 68. SDL
  // puts 0 after 9, which is why both zeros are cases of the switch.
  if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return uint16_t(65 + (sc - SDL_SCANCODE_A));
  if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9) return uint16_t(49 + (sc - SDL_SCANCODE_1));
  if (sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_9)
    return uint16_t(97 + (sc - SDL_SCANCODE_KP_1));
  switch (sc) {
    case SDL_SCANCODE_0:
      return 48;
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_KP_ENTER:
      return 13;
    case SDL_SCANCODE_ESCAPE:
      return 27;
    case SDL_SCANCODE_TAB:
      return 9;
    case SDL_SCANCODE_SPACE:
      return 32;
    case SDL_SCANCODE_COMMA:
      return 188;
    case SDL_SCANCODE_PERIOD:
      return 190;
    case SDL_SCANCODE_RIGHT:
      return 39;
    case SDL_SCANCODE_LEFT:
      return 37;
    case SDL_SCANCODE_DOWN:
      return 40;
    case SDL_SCANCODE_UP:
      return 38;
    case SDL_SCANCODE_KP_0:
      return 96;
    case SDL_SCANCODE_LCTRL:
      return 162;
    case SDL_SCANCODE_LSHIFT:
      return 160;
    case SDL_SCANCODE_LALT:
      return 164;
    case SDL_SCANCODE_RCTRL:
      return 163;
    case SDL_SCANCODE_RSHIFT:
      return 161;
    case SDL_SCANCODE_RALT:
      return 165;
    default:
      return 0;
  }
}

uint16_t NativeModifiers(uint16_t mod) {
  uint16_t out = 0;
  // These KMOD masks cover the left and right keys together, so either side sets the bit.
  if (mod & KMOD_SHIFT) out |= 8;
  if (mod & KMOD_CTRL) out |= 16;
  if (mod & KMOD_ALT) out |= 0x20;
  return out;
}

}  // namespace PadCompose
