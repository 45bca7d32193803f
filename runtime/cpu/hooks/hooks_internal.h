// What the title hooks share among themselves, and the seams their tests use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "generated/ppc_context.h"
#include "runtime/cpu/core/memory.h"

// One of the title's tunable bytes.
struct TunableRow {
  const char* name;
  uint32_t address;
  uint32_t readers;
};
std::span<const TunableRow> DebugTunables_Table();
// The row named exactly `name`, or null.
const TunableRow* DebugTunables_Find(std::string_view name);
// Walks a TG_DEBUG_TUNABLES list, writing the bytes in guest memory at `base`; how many
// were written.
size_t DebugTunables_ApplyList(std::string_view list, uint8_t* base);

// True when the transition in `ctx` goes to the Visuals screen, which opened the host
// settings panel instead: the transition must not run.
bool PcOptions_FilterScreenTransition(PPCContext& ctx, uint8_t* base);

// What the options panel calls outside the settings store; tests replace it.
struct PcOptionsOutputs {
  std::chrono::steady_clock::time_point (*now)();
  int (*displayModes)(uint32_t* pairs, int max);
  int (*msaaSamples)();
  void (*requestInternalRes)(uint32_t width, uint32_t height);
  void (*requestSwapchainRebuild)();
  void (*setFpsCapLive)(int cap);
};
// Null restores the real ones.
void PcOptions_SetOutputsForTest(const PcOptionsOutputs* outputs);

// The widening factor the camera getter uses; null restores the renderer's.
void CameraFov_SetFactorForTest(float (*factor)());

// --- checked guest reads of the diagnostic hooks ---
// Title pointers the hooks follow come from guest memory: a field whose bytes touch the
// no-access null page or run past 4 GiB reads as 0, never as a fault.
inline const uint8_t* HookField(uint8_t* base, uint64_t address, uint32_t bytes) {
  if (address > 0xFFFFFFFFull) return nullptr;
  return MmGetHostRange(uint32_t(address), bytes, base);
}
inline uint8_t HookU8(uint8_t* base, uint64_t address) {
  const uint8_t* p = HookField(base, address, 1);
  return p == nullptr ? 0 : *p;
}
inline uint16_t HookU16(uint8_t* base, uint64_t address) {
  const uint8_t* p = HookField(base, address, 2);
  return p == nullptr ? 0 : uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t HookU32(uint8_t* base, uint64_t address) {
  const uint8_t* p = HookField(base, address, 4);
  if (p == nullptr) return 0;
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint64_t HookU64(uint8_t* base, uint64_t address) {
  const uint8_t* p = HookField(base, address, 8);
  if (p == nullptr) return 0;
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline float HookF32(uint8_t* base, uint64_t address) {
  const uint32_t bits = HookU32(base, address);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
// The text at `address`: bytes in [lo, hi], at most `max`, ending at the first other byte or
// at an unreadable one; empty for an address in the null page.
std::string HookText(uint8_t* base, uint32_t address, size_t max, uint8_t lo, uint8_t hi);

// --- the debug menu ---
// What the menu calls of the window; tests replace it (null restores the window's).
struct DebugMenuOutputs {
  void (*setItems)(const std::vector<std::string>& items);
  void (*setVisible)(bool visible);
  bool (*consumeAction)(uint32_t& index, int& action);
};
void DebugMenu_SetOutputsForTest(const DebugMenuOutputs* outputs);
// Pins TG_DEBUG_MENU and TG_DEBUG_MENU_DUMP (1 set, 0 unset, -1 the environment again) and
// forgets every captured and shown list, as at program start.
void DebugMenu_ResetForTest(int menu, int dump);

// --- the guest log ---
// The log threshold a TG_GUEST_LOG value gives (null: unset).
int GuestLog_ParseThreshold(const char* value);
// Pins the threshold and the seat-trace switch (-1: the environment again).
void GuestLog_SetForTest(int threshold, int seat);
void GuestLogLine(PPCContext& ctx, uint8_t* base, int level, const char* tag);
// Runs on the waiting thread after it published its fence word and before it re-reads it;
// null removes it.
void FenceWait_SetBeforeRereadForTest(void (*hook)());

// The clock of the leaderboard trace's 30-second line; null restores the real one.
void TitleTweaks_SetClockForTest(std::chrono::steady_clock::time_point (*now)());

// The clock of the rumble tick and its trace; null restores the real one.
void RumblePacing_SetClockForTest(std::chrono::steady_clock::time_point (*now)());
// Forgets the tick's pacing and the trace's histograms, pads, limiter and report time, as
// at the start of the process.
void RumblePacing_ResetForTest();

// TG_RUMBLE_TICK_HZ read afresh: 30 when unset or unusable, 0 (no pacing) for a value not
// above 0.
double Rumble_TickHzSwitch();
// TG_HAVOK_WORKERS read afresh: the physics worker count, 0..6; 2 when unset or unusable.
uint32_t TitleTweaks_HavokWorkersSwitch();
