// What the title hooks share among themselves, and the seams their tests use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "generated/ppc_context.h"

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
