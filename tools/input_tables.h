// Writes the title's input-command tables (command names, source tokens with their
// virtual keys and mouse-side flags) at their guest addresses: into the stand-in image
// and into the guest memory of tests. The rows and controller pointers are left 0.
#pragma once

#include <cstdint>

namespace inputtables {
inline constexpr uint32_t kCommandNames = 0x829EF930;
inline constexpr uint32_t kTokenNames = 0x82A0A860;
inline constexpr uint32_t kTokenVk = 0x82A0A9E0;
inline constexpr uint32_t kTokenMouse = 0x82A0AB60;
inline constexpr uint32_t kRowsPointer = 0x82AF0EC4;
inline constexpr uint32_t kRowCount = 0x82AF0EC8;
inline constexpr uint32_t kController = 0x82AF07B0;
// Where the name strings go (inside the image's data section).
inline constexpr uint32_t kNameArea = 0x82A20000;
inline constexpr uint32_t kCommands = 316;
inline constexpr uint32_t kTokens = 95;

// Writes every table; guest address A goes to `at` + (A − `guestOfAt`).
void Write(uint8_t* at, uint32_t guestOfAt);
// The token and command numbers of a name, or -1.
int Token(const char* name);
int Command(const char* name);
}  // namespace inputtables
