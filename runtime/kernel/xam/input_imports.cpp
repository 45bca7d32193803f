// The controller imports: the pad record from the host, the synthetic script or a neutral
// pad; every poll also ticks what must run on a guest thread in step with input.
#include "runtime/kernel/xam/input_imports.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/imports.h"
#include "runtime/cpu/hooks/hooks.h"
#include "runtime/host/host.h"
#include "runtime/kernel/xam/kbm/input.h"
#include "runtime/kernel/xam/synthetic_input.h"

namespace {
constexpr uint64_t kRumbleRecorded = 1ull << 32;
// Per user the last motor pair traced; starts with nothing recorded.
std::array<std::atomic<uint64_t>, 2> g_lastRumble{};

void CopyPad(const HostPadState& pad, GuestInputState& state) {
  state.packet = pad.packet;
  state.pad.buttons = pad.buttons;
  state.pad.leftTrigger = pad.leftTrigger;
  state.pad.rightTrigger = pad.rightTrigger;
  state.pad.leftX = pad.leftX;
  state.pad.leftY = pad.leftY;
  state.pad.rightX = pad.rightX;
  state.pad.rightY = pad.rightY;
}

// The guest-thread work of every poll. `delivered` is user 0's record when it was filled.
void PollWork(PPCContext& ctx, uint8_t* base, uint32_t user, GuestInputState* delivered) {
  NativeKbm_Pump(ctx, base);
  if (Host_ConsumeDebugJumpPressed()) DebugTunables_RequestDebugJump(ctx, base);
  if (Host_ConsumeDebugEnterPressed()) DebugTunables_RequestDebugEnter(ctx, base);
  if (Host_ConsumeDebugMenuPressed()) DebugTunables_ToggleFullDebugMenu(ctx, base);
  DebugTunables_PumpPendingScreen(ctx, base);
  DebugTunables_PumpAutoWade(ctx, base);
  DebugTunables_PumpDebugMenu(ctx, base);
  uint32_t buttons = 0;
  if (user == 0 && delivered) {
    buttons = delivered->pad.buttons;
    // The PC options panel takes the pad; the title keeps seeing the same packet.
    if (Settings_OverlayVisible()) delivered->pad = GuestGamepad{};
  }
  if (user == 0) buttons |= NativeKbm_PanelButtons();
  PcOptions_Pump(ctx, base, buttons);
}
}  // namespace

uint32_t XamInputGetState_x(uint32_t user, uint32_t, GuestInputState* state) {
  if (!state) return kInputInvalidParameter;
  std::memset(state, 0, sizeof *state);
  if (user > 1) return kInputNotConnected;
  HostPadState pad;
  if (SyntheticInput_Settings().startMs > 0) {
    if (user == 1) return kInputNotConnected;
    SyntheticInput_Poll(pad);
    CopyPad(pad, *state);
    return kInputOk;
  }
  // Without a published pad (no window yet) users 0 and 1 still read as connected.
  if (Host_PadState(user, pad))
    CopyPad(pad, *state);
  else
    state->packet = 1;
  return kInputOk;
}

uint32_t XamInputSetState_x(uint32_t user, uint32_t, GuestInputVibration* vibration) {
  if (user > 1) return kInputNotConnected;
  if (!vibration) return kInputOk;
  uint16_t left = vibration->left;
  uint16_t right = vibration->right;
  static const bool trace = Env_Present("TG_RUMBLE_TRACE");
  uint64_t pair = kRumbleRecorded | uint64_t(left) << 16 | right;
  if (g_lastRumble[user].exchange(pair) != pair && trace)
    std::fprintf(stderr, "[kernel] XamInputSetState(user=%u, motors %u/%u)\n", user, unsigned(left),
                 unsigned(right));
  Host_PadRumble(user, left, right);
  return kInputOk;
}

TG_IMPORT(XamInputGetState) {
  GuestArgs args{ctx, base};
  uint32_t user = args.U32(1);
  auto* state = args.Ptr<GuestInputState>(3);
  uint32_t result = XamInputGetState_x(user, args.U32(2), state);
  // The pumps run guest code, so r3 is set only after them.
  PollWork(ctx, base, user, result == kInputOk ? state : nullptr);
  GuestResult(ctx, result);
}

TG_IMPORT(XamInputGetCapabilities) {
  GuestArgs args{ctx, base};
  uint32_t user = args.U32(1);
  auto* caps = args.Ptr<GuestInputCapabilities>(3);
  if (!caps) return GuestResult(ctx, kInputInvalidParameter);
  std::memset(caps, 0, sizeof *caps);
  if (user > 1) return GuestResult(ctx, kInputNotConnected);
  caps->type = 1;
  caps->subType = 1;
  GuestGamepad& pad = caps->pad;
  pad.buttons = 0xFFFF;
  pad.leftTrigger = 0xFF;
  pad.rightTrigger = 0xFF;
  pad.leftX = pad.leftY = pad.rightX = pad.rightY = int16_t(0xFFC0);
  caps->leftMotor = 0x00FF;
  caps->rightMotor = 0x00FF;
  GuestResult(ctx, kInputOk);
}

TG_IMPORT(XamInputSetState) {
  GuestArgs args{ctx, base};
  // A user out of range answers before the record is touched, whatever r5 holds.
  GuestResult(ctx, XamInputSetState_x(args.U32(1), args.U32(2), args.Ptr<GuestInputVibration>(3)));
}

TG_IMPORT(XamInputGetKeystrokeEx) {
  GuestArgs args{ctx, base};
  auto* keystroke = args.Ptr<GuestInputKeystroke>(3);
  if (!keystroke) return GuestResult(ctx, kInputEmpty);
  std::memset(keystroke, 0, sizeof *keystroke);
  if (!NativeKbm_Active()) return GuestResult(ctx, kInputEmpty);
  GuestResult(ctx, NativeKbm_HandleKeystroke(ctx, base));
}
