// The controller imports' typed bodies, for the tests and the other imports.
#pragma once

#include <cstdint>

#include "runtime/kernel/xam/input_records.h"

// Fills the record of `user` (cleared first); the result code of XamInputGetState.
uint32_t XamInputGetState_x(uint32_t user, uint32_t flags, GuestInputState* state);
// Passes the title's motor speeds to the host pad; the result code of XamInputSetState.
uint32_t XamInputSetState_x(uint32_t user, uint32_t flags, GuestInputVibration* vibration);
