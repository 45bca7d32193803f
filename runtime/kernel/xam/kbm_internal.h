// The native keyboard-and-mouse pieces among themselves: the title's input tables, the
// phase of the feature, the splice and the key-to-source table the feed reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kbm {
// The title's input-command tables (guest addresses of the loaded image).
inline constexpr uint32_t kCommandNames = 0x829EF930;
inline constexpr uint32_t kTokenNames = 0x82A0A860;
inline constexpr uint32_t kTokenVk = 0x82A0A9E0;
inline constexpr uint32_t kTokenMouse = 0x82A0AB60;
inline constexpr uint32_t kRowsPointer = 0x82AF0EC4;
inline constexpr uint32_t kRowCount = 0x82AF0EC8;
inline constexpr uint32_t kControllerPointer = 0x82AF07B0;
inline constexpr uint32_t kSetSource = 0x827FF3A0;
inline constexpr uint32_t kCommands = 316;
inline constexpr uint32_t kTokens = 95;
inline constexpr uint32_t kRowBytes = 24;

enum Phase : uint32_t { kUnverified = 0, kWaiting = 1, kLive = 2, kDeclined = 3 };
extern std::atomic<uint32_t> g_phase;
// Host virtual key to keyboard token; 0 = unmapped. Complete before the phase goes live.
extern uint16_t g_vkToSrc[256];
// Bindings written by the last ApplySplice.
extern std::atomic<uint32_t> g_lastApplied;

uint32_t Load32(const uint8_t* base, uint32_t guest);
void Store32(uint8_t* base, uint32_t guest, uint32_t value);
// A name of the title's tables; empty for a pointer into the null page.
std::string_view TitleName(const uint8_t* base, uint32_t pointer);
bool IsKeyboardToken(const uint8_t* base, uint32_t token);
// The first token named `name`, or -1.
int FindToken(const uint8_t* base, std::string_view name);

// One resolved key binding: command in bits 0..15, then source 1, mode 1, source 2, mode 2
// and combiner a byte each.
struct MapParse {
  std::vector<uint64_t> bindings;
  int folded = 0;
  int bad = 0;
  std::string log;  // the per-line messages, in order
};
// Parses key-binding text against the title's names.
MapParse ParseMap(const uint8_t* base, std::string_view text);
void BuildSplice(uint8_t* base);
uint32_t ApplySplice(uint8_t* base);
int LookupMode(std::string_view name);

// Back to the state of a fresh process (tests).
void ResetSpliceForTests();
}  // namespace kbm

extern const char kKbmDefaultMap[];

namespace kbm {
// The device the player used last is the controller (keyboard prompts and mouse look
// follow it); false also while keyboard prompts are switched off.
bool PadInUse();
struct TestKey {
  long ms;
  uint16_t vk;
};
// A TG_KBM_TEST_KEYS list: "ms:vk" items (ms decimal, vk hexadecimal) separated by commas,
// up to the first character that begins no item.
std::vector<TestKey> ParseTestKeys(std::string_view text);
// Back to the state of a fresh process (tests): the feeds, the carry, the accumulators
// and the device in use.
void ResetFeedForTests();
void ResetPromptsForTests();
}  // namespace kbm
