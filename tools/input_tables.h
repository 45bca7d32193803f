// Writes the title's input-command tables (command names, source tokens with their
// virtual keys and mouse-side flags) at their guest addresses: into the stand-in image
// and into the guest memory of tests. The rows and controller pointers are left 0.
#pragma once

#include <cstdint>

#include "runtime/kernel/xam/kbm_internal.h"

namespace inputtables {
using kbm::kCommandNames, kbm::kTokenNames, kbm::kTokenVk, kbm::kTokenMouse, kbm::kRowsPointer,
    kbm::kRowCount, kbm::kCommands, kbm::kTokens;
inline constexpr uint32_t kController = kbm::kControllerPointer;
// Where the name strings go (inside the image's data section).
inline constexpr uint32_t kNameArea = 0x82A20000;

// Writes every table; guest address A goes to `at` + (A − `guestOfAt`).
void Write(uint8_t* at, uint32_t guestOfAt);
// The token and command numbers of a name, or -1.
int Token(const char* name);
int Command(const char* name);
}  // namespace inputtables
