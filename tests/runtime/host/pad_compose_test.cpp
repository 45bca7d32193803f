#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/host/pad_compose_internal.h"

using namespace PadCompose;

namespace {

struct Keys {
  uint8_t state[SDL_NUM_SCANCODES] = {};
  Keys(std::initializer_list<SDL_Scancode> held) {
    for (SDL_Scancode k : held) state[k] = 1;
  }
};

struct ControllerAxes {
  bool present = false;
  int16_t lx = 0, ly = 0, rx = 0, ry = 0, lt = 0, rt = 0;
  SDL_GameControllerButton button = SDL_CONTROLLER_BUTTON_INVALID;
};

struct Case {
  const char* name;
  std::initializer_list<SDL_Scancode> keys;
  ControllerAxes controller;
  int16_t leftX, leftY, rightX, rightY;
  uint8_t leftTrigger, rightTrigger;
  uint16_t buttons;
};

// Inputs with keyboard focus and the given keys; the keys must outlive the inputs.
PadInputs Focused(const Keys& keys, bool captured = false) {
  PadInputs in;
  in.kbm.keys = keys.state;
  in.kbm.keyCount = SDL_NUM_SCANCODES;
  in.kbm.focus = true;
  in.kbm.captured = captured;
  return in;
}

Composed ComposeCase(const Case& c, bool focus = true) {
  Keys keys(c.keys);
  PadInputs in = Focused(keys);
  in.kbm.focus = focus;
  in.controller.present = c.controller.present;
  in.controller.axis[SDL_CONTROLLER_AXIS_LEFTX] = c.controller.lx;
  in.controller.axis[SDL_CONTROLLER_AXIS_LEFTY] = c.controller.ly;
  in.controller.axis[SDL_CONTROLLER_AXIS_RIGHTX] = c.controller.rx;
  in.controller.axis[SDL_CONTROLLER_AXIS_RIGHTY] = c.controller.ry;
  in.controller.axis[SDL_CONTROLLER_AXIS_TRIGGERLEFT] = c.controller.lt;
  in.controller.axis[SDL_CONTROLLER_AXIS_TRIGGERRIGHT] = c.controller.rt;
  if (c.controller.button != SDL_CONTROLLER_BUTTON_INVALID)
    in.controller.button[c.controller.button] = true;
  MouseCamera camera;
  return Compose(in, camera);
}

ControllerAxes Stick(int16_t lx, int16_t ly = 0, int16_t rx = 0, int16_t ry = 0) {
  ControllerAxes a;
  a.present = true;
  a.lx = lx;
  a.ly = ly;
  a.rx = rx;
  a.ry = ry;
  return a;
}

}  // namespace

TEST(PadCompose, Table) {
  using S = SDL_Scancode;
  ControllerAxes triggers = Stick(0);
  triggers.lt = 12800;  // 100 after >> 7
  triggers.rt = -5;
  ControllerAxes buttonB = Stick(0);
  buttonB.button = SDL_CONTROLLER_BUTTON_B;
  const Case cases[] = {
      {"nothing", {}, {}, 0, 0, 0, 0, 0, 0, 0},
      {"W and S cancel", {SDL_SCANCODE_W, SDL_SCANCODE_S}, {}, 0, 0, 0, 0, 0, 0, 0},
      {"W alone", {SDL_SCANCODE_W}, {}, 0, 32767, 0, 0, 0, 0, 0},
      {"S alone", {SDL_SCANCODE_S}, {}, 0, -32768, 0, 0, 0, 0, 0},
      {"A and D cancel", {SDL_SCANCODE_A, SDL_SCANCODE_D}, {}, 0, 0, 0, 0, 0, 0, 0},
      {"J alone", {SDL_SCANCODE_J}, {}, 0, 0, -32768, 0, 0, 0, 0},
      {"I alone", {SDL_SCANCODE_I}, {}, 0, 0, 0, 32767, 0, 0, 0},
      {"1 and 3 are the triggers",
       {S(SDL_SCANCODE_1), S(SDL_SCANCODE_3)},
       {},
       0,
       0,
       0,
       0,
       255,
       255,
       0},
      {"buttons",
       {SDL_SCANCODE_RETURN, SDL_SCANCODE_SPACE, SDL_SCANCODE_Z, SDL_SCANCODE_UP},
       {},
       0,
       0,
       0,
       0,
       0,
       0,
       uint16_t(kPadStart | kPadA | kPadLB | kPadDpadUp)},
      {"resting stick alone passes", {}, Stick(5000), 5000, 0, 0, 0, 0, 0, 0},
      {"resting stick gives way to a key on its axis",
       {SDL_SCANCODE_D},
       Stick(5000),
       32767,
       0,
       0,
       0,
       0,
       0,
       0},
      {"resting stick zeroed by a key elsewhere",
       {SDL_SCANCODE_W},
       Stick(5000),
       0,
       32767,
       0,
       0,
       0,
       0,
       0},
      {"dead zone edge +7848", {SDL_SCANCODE_W}, Stick(7848), 0, 32767, 0, 0, 0, 0, 0},
      {"dead zone edge -7848", {SDL_SCANCODE_W}, Stick(-7848), 0, 32767, 0, 0, 0, 0, 0},
      {"outside the dead zone stays", {SDL_SCANCODE_W}, Stick(7849), 7849, 32767, 0, 0, 0, 0, 0},
      {"a button alone zeroes the resting stick",
       {SDL_SCANCODE_SPACE},
       Stick(-7000),
       0,
       0,
       0,
       0,
       0,
       0,
       kPadA},
      {"-32768 outweighs 32767", {SDL_SCANCODE_L}, Stick(0, 0, -32768), 0, 0, -32768, 0, 0, 0, 0},
      {"keyboard -32768 outweighs 32767",
       {SDL_SCANCODE_J},
       Stick(0, 0, 32767),
       0,
       0,
       -32768,
       0,
       0,
       0,
       0},
      {"controller Y is negated and capped",
       {},
       Stick(0, -32768, 0, 32767),
       0,
       32767,
       0,
       -32767,
       0,
       0,
       0},
      {"controller triggers shift, negative is 0",
       {S(SDL_SCANCODE_3)},
       triggers,
       0,
       0,
       0,
       0,
       100,
       255,
       0},
      {"buttons are OR'ed",
       {SDL_SCANCODE_SPACE},
       buttonB,
       0,
       0,
       0,
       0,
       0,
       0,
       uint16_t(kPadA | kPadB)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPadState p = ComposeCase(c).pad;
    EXPECT_EQ(p.leftX, c.leftX);
    EXPECT_EQ(p.leftY, c.leftY);
    EXPECT_EQ(p.rightX, c.rightX);
    EXPECT_EQ(p.rightY, c.rightY);
    EXPECT_EQ(p.leftTrigger, c.leftTrigger);
    EXPECT_EQ(p.rightTrigger, c.rightTrigger);
    EXPECT_EQ(p.buttons, c.buttons);
  }
}

TEST(PadCompose, EqualMagnitudesKeepTheController) {
  HostPadState c, k;
  c.rightX = 20000;
  k.rightX = -20000;
  c.leftY = -32768;
  k.leftY = -32768;
  HostPadState m = Merge(c, k);
  EXPECT_EQ(m.rightX, 20000);
  EXPECT_EQ(m.leftY, -32768);
}

TEST(PadCompose, WithoutFocusOnlyTheControllerCounts) {
  ControllerAxes a = Stick(3000);
  const Case c{"", {SDL_SCANCODE_W, SDL_SCANCODE_SPACE}, a, 0, 0, 0, 0, 0, 0, 0};
  HostPadState p = ComposeCase(c, /*focus=*/false).pad;
  EXPECT_EQ(p.leftX, 3000);  // no key input, so the resting stick is not zeroed
  EXPECT_EQ(p.leftY, 0);
  EXPECT_EQ(p.buttons, 0);
}

TEST(PadCompose, OverlayAndDebugMenuSilenceTheirParts) {
  Keys keys({SDL_SCANCODE_W});
  PadInputs in = Focused(keys);
  in.controller.present = true;
  in.controller.button[SDL_CONTROLLER_BUTTON_A] = true;
  MouseCamera cam;
  in.kbm.debugMenuVisible = true;
  HostPadState p = Compose(in, cam).pad;
  EXPECT_EQ(p.leftY, 0);
  EXPECT_EQ(p.buttons, kPadA);
  in.kbm.debugMenuVisible = false;
  in.kbm.overlayOpen = true;
  Composed r = Compose(in, cam);
  EXPECT_EQ(r.pad.leftY, 0);
  EXPECT_EQ(r.pad.buttons, 0);
  EXPECT_FALSE(r.controllerInUse);
}

TEST(PadCompose, RightMouseButtonAimsWithTheLeftTrigger) {
  Keys keys({});
  PadInputs in = Focused(keys, /*captured=*/true);
  in.kbm.mouseButtons = SDL_BUTTON_RMASK | SDL_BUTTON_LMASK | SDL_BUTTON_X2MASK;
  MouseCamera cam;
  HostPadState p = Compose(in, cam).pad;
  EXPECT_EQ(p.leftTrigger, 255);
  EXPECT_EQ(p.rightTrigger, 0);
  EXPECT_EQ(p.buttons, kPadX | kPadRB);
  // Not captured: the mouse adds nothing.
  in.kbm.captured = false;
  EXPECT_EQ(Compose(in, cam).pad.leftTrigger, 0);
}

TEST(PadCompose, ClassicCameraSmoothsAndDecays) {
  Keys keys({});
  PadInputs in = Focused(keys, /*captured=*/true);
  in.kbm.mouseSens = 5;
  in.kbm.now = 100.0;
  in.kbm.mouseDX = 10;
  in.kbm.mouseDY = 4;
  MouseCamera cam;
  // First composition: dt falls back to 4 ms; alpha 0.18, gain 62.5, target 156250 and 62500.
  HostPadState p = Compose(in, cam).pad;
  EXPECT_EQ(p.rightX, 28125);
  EXPECT_EQ(p.rightY, -11250);  // mouse down pushes the stick down
  in.kbm.mouseDX = in.kbm.mouseDY = 0;
  in.kbm.now = 100.01;
  p = Compose(in, cam).pad;
  EXPECT_EQ(p.rightX, 14062);
  EXPECT_EQ(p.rightY, -5625);
}

TEST(PadCompose, NativeModeKeepsOnlyItsKeysAndDrivesTheCamera) {
  Keys keys({SDL_SCANCODE_W, SDL_SCANCODE_1, SDL_SCANCODE_3, SDL_SCANCODE_E, SDL_SCANCODE_SPACE,
             SDL_SCANCODE_LEFT, SDL_SCANCODE_I});
  PadInputs in = Focused(keys);
  in.kbm.nativeActive = true;
  in.kbm.captured = true;
  in.kbm.mouseSens = 5;
  in.kbm.mouseDX = 100;  // 100 * 8750 is far past the stick's end
  in.kbm.mouseDY = -2;
  in.kbm.mouseButtons = SDL_BUTTON_MMASK | SDL_BUTTON_RMASK;
  MouseCamera cam;
  Composed r = Compose(in, cam);
  EXPECT_EQ(r.pad.leftY, 32767);
  EXPECT_EQ(r.pad.buttons, kPadLB | kPadRB | kPadDpadLeft | kPadRightThumb);
  EXPECT_EQ(r.pad.rightX, 32767);
  EXPECT_EQ(r.pad.rightY, 17500);
  EXPECT_EQ(r.pad.leftTrigger, 255);
  EXPECT_EQ(r.pad.rightTrigger, 0);
  EXPECT_TRUE(r.nativeLook);
  EXPECT_EQ(r.lookDX, 100);
  EXPECT_NEAR(r.surplusX, (875000.0 - 32767.0) / 32767.0, 1e-3);
  EXPECT_EQ(r.surplusY, 0.0f);

  in.kbm.nativeDpad = false;
  EXPECT_EQ(Compose(in, cam).pad.buttons & kPadDpadLeft, 0);
  // The settings panel brings the classic map back.
  in.kbm.settingsPanelVisible = true;
  EXPECT_EQ(Compose(in, cam).pad.buttons & (kPadX | kPadA), kPadX | kPadA);
}

TEST(PadCompose, ControllerInUseNeedsRealDeflection) {
  ControllerSample c;
  c.present = true;
  bool inUse = true;
  c.axis[SDL_CONTROLLER_AXIS_LEFTX] = 8000;
  c.axis[SDL_CONTROLLER_AXIS_TRIGGERLEFT] = 40 << 7;
  ControllerPart(c, false, &inUse);
  EXPECT_FALSE(inUse);
  c.axis[SDL_CONTROLLER_AXIS_LEFTX] = 8001;
  ControllerPart(c, false, &inUse);
  EXPECT_TRUE(inUse);
}

TEST(PadCompose, PublishingCountsOnlyChanges) {
  HostPadState stored;
  HostPadState next;
  EXPECT_FALSE(PublishInto(stored, next));
  EXPECT_EQ(stored.packet, 0u);
  next.buttons = kPadA;
  next.packet = 77;  // the caller's packet is not what counts
  EXPECT_TRUE(PublishInto(stored, next));
  EXPECT_EQ(stored.packet, 1u);
  EXPECT_FALSE(PublishInto(stored, next));
  EXPECT_EQ(stored.packet, 1u);
  next.rightY = -1;
  EXPECT_TRUE(PublishInto(stored, next));
  EXPECT_EQ(stored.packet, 2u);
}

TEST(PadCompose, TraceNames) {
  HostPadState p;
  EXPECT_EQ(TraceNames(p), "NONE (released)");
  p.buttons = kPadRB | kPadA | kPadDpadUp;
  p.leftY = 16384;
  p.rightX = -16384;
  p.leftY = 16384;
  p.rightTrigger = 128;
  p.leftTrigger = 127;
  EXPECT_EQ(TraceNames(p), "A,UP,RB,LSUP,RSLEFT,RT");
}

TEST(PadCompose, FunctionKeysFireOnTheEdgeAndSurviveAFocusChange) {
  uint8_t keys[SDL_NUM_SCANCODES] = {};
  uint32_t held = 0;
  keys[SDL_SCANCODE_F9] = 1;
  EXPECT_EQ(FunctionKeyEdges(keys, SDL_NUM_SCANCODES, true, held), uint32_t(kKeyF9));
  EXPECT_EQ(FunctionKeyEdges(keys, SDL_NUM_SCANCODES, true, held), 0u);
  // Held through a focus loss and back: no second request.
  EXPECT_EQ(FunctionKeyEdges(keys, SDL_NUM_SCANCODES, false, held), 0u);
  EXPECT_EQ(FunctionKeyEdges(keys, SDL_NUM_SCANCODES, true, held), 0u);
  keys[SDL_SCANCODE_F9] = 0;
  keys[SDL_SCANCODE_F2] = 1;
  keys[SDL_SCANCODE_F8] = 1;
  EXPECT_EQ(FunctionKeyEdges(keys, SDL_NUM_SCANCODES, true, held), uint32_t(kKeyF2 | kKeyF8));
  keys[SDL_SCANCODE_F2] = keys[SDL_SCANCODE_F8] = 0;
  EXPECT_EQ(FunctionKeyEdges(keys, SDL_NUM_SCANCODES, true, held), 0u);
  keys[SDL_SCANCODE_F9] = 1;
  EXPECT_EQ(FunctionKeyEdges(keys, SDL_NUM_SCANCODES, true, held), uint32_t(kKeyF9));
}

TEST(PadCompose, VirtualKeysAndModifiers) {
  const struct {
    SDL_Scancode sc;
    uint16_t vk;
  } rows[] = {{SDL_SCANCODE_A, 65},    {SDL_SCANCODE_Z, 90},       {SDL_SCANCODE_1, 49},
              {SDL_SCANCODE_9, 57},    {SDL_SCANCODE_0, 48},       {SDL_SCANCODE_KP_ENTER, 13},
              {SDL_SCANCODE_KP_0, 96}, {SDL_SCANCODE_KP_9, 105},   {SDL_SCANCODE_COMMA, 188},
              {SDL_SCANCODE_UP, 38},   {SDL_SCANCODE_RSHIFT, 161}, {SDL_SCANCODE_LALT, 164},
              {SDL_SCANCODE_F1, 0},    {SDL_SCANCODE_MINUS, 0}};
  for (const auto& r : rows) EXPECT_EQ(ScancodeToVk(r.sc), r.vk) << SDL_GetScancodeName(r.sc);
  EXPECT_EQ(NativeModifiers(KMOD_LSHIFT), 8);
  EXPECT_EQ(NativeModifiers(KMOD_RCTRL | KMOD_LSHIFT), 24);
  EXPECT_EQ(NativeModifiers(KMOD_RALT), 0x20);
  EXPECT_EQ(NativeModifiers(KMOD_NUM), 0);
}
