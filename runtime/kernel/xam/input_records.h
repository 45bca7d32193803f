// The console's controller records as the title lays them out in guest memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/cpu/core/guest_code.h"

// XINPUT_GAMEPAD: buttons, triggers and sticks, in the state and in the capabilities.
struct GuestGamepad {
  be<uint16_t> buttons;
  uint8_t leftTrigger;
  uint8_t rightTrigger;
  be<int16_t> leftX;
  be<int16_t> leftY;
  be<int16_t> rightX;
  be<int16_t> rightY;
};
static_assert(sizeof(GuestGamepad) == 12);
static_assert(offsetof(GuestGamepad, leftTrigger) == 2);
static_assert(offsetof(GuestGamepad, leftX) == 4);
static_assert(offsetof(GuestGamepad, rightY) == 10);

// XINPUT_STATE: the packet number changes whenever the gamepad changes.
struct GuestInputState {
  be<uint32_t> packet;
  GuestGamepad pad;
};
static_assert(sizeof(GuestInputState) == 16);
static_assert(offsetof(GuestInputState, pad) == 4);

// XINPUT_CAPABILITIES: which controls exist and their resolution.
struct GuestInputCapabilities {
  uint8_t type;
  uint8_t subType;
  be<uint16_t> flags;
  GuestGamepad pad;
  be<uint16_t> leftMotor;
  be<uint16_t> rightMotor;
};
static_assert(sizeof(GuestInputCapabilities) == 20);
static_assert(offsetof(GuestInputCapabilities, pad) == 4);
static_assert(offsetof(GuestInputCapabilities, leftMotor) == 16);

// XINPUT_VIBRATION: motor speeds.
struct GuestInputVibration {
  be<uint16_t> left;
  be<uint16_t> right;
};
static_assert(sizeof(GuestInputVibration) == 4);
static_assert(offsetof(GuestInputVibration, right) == 2);

// XINPUT_KEYSTROKE.
struct GuestInputKeystroke {
  be<uint16_t> virtualKey;
  be<uint16_t> unicode;
  be<uint16_t> flags;
  uint8_t userIndex;
  uint8_t hidCode;
};
static_assert(sizeof(GuestInputKeystroke) == 8);
static_assert(offsetof(GuestInputKeystroke, flags) == 4);
static_assert(offsetof(GuestInputKeystroke, userIndex) == 6);
static_assert(offsetof(GuestInputKeystroke, hidCode) == 7);

inline constexpr uint32_t kInputOk = 0;
inline constexpr uint32_t kInputNotConnected = 1167;
inline constexpr uint32_t kInputEmpty = 1168;
inline constexpr uint32_t kInputInvalidParameter = 0xC000000D;
