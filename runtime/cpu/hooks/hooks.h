// Title hooks and diagnostics as the core, the window, input and the GPU use them.
#pragma once

#include <atomic>
#include <cstdint>

#include "generated/ppc_context.h"
#include "runtime/cpu/hooks/entry/entry.h"

void PcOptions_Pump(PPCContext& ctx, uint8_t* base, uint32_t buttons);

void DebugTunables_RequestDebugJump(PPCContext& ctx, uint8_t* base);
void DebugTunables_RequestDebugEnter(PPCContext& ctx, uint8_t* base);
void DebugTunables_ToggleFullDebugMenu(PPCContext& ctx, uint8_t* base);
void DebugTunables_PumpPendingScreen(PPCContext& ctx, uint8_t* base);
void DebugTunables_PumpAutoWade(PPCContext& ctx, uint8_t* base);
void DebugTunables_PumpDebugMenu(PPCContext& ctx, uint8_t* base);
int DebugTunables_ScreenRequestsServiced();
// Starts the one-shot frontend report thread when TG_FE_AUTOREPORT asks for it (at program
// start); whether it started.
bool FeAutoReport_Start();
bool DebugTunables_WantAutoBack();

namespace fencewait {
// Non-zero while a guest thread is parked, or about to park, on a fence word: a store site
// reads it (relaxed) and calls Wake only then.
extern std::atomic<uint32_t> g_parked;
// After a GPU store of the big-endian word at `guestAddress`: wakes the thread parked on it.
void Wake(uint8_t* base, uint32_t guestAddress);
}  // namespace fencewait
