// The graphics-interrupt pump's tick, with its clock and rest injectable so tests can
// step it without a real thread or real time.
#pragma once

#include <cstdint>

#include "generated/ppc_context.h"

struct PumpConfig {
  int tickUs = 100;
  bool eager = true;
  bool fastHeld = true;
  bool tickCountMode = false;
};

struct PumpEnv {
  int64_t (*nowNs)() = nullptr;
  void (*nap)(int microseconds) = nullptr;
  void (*yield)() = nullptr;
  // Runs one walk and answers whether the read cursor moved; null walks the real ring.
  bool (*walk)(uint8_t* base) = nullptr;
  // Delivers one vblank; null calls the title's callback.
  void (*vblank)(uint8_t* base) = nullptr;
};

struct PumpTicker {
  PumpConfig config;
  PumpEnv env;
  uint8_t* base = nullptr;
  PPCContext* ctx = nullptr;
  int64_t deadlineNs = 0;
  int napUs = 100;
  uint64_t vblanks = 0;
  int64_t accumulatorUs = 0;
  uint32_t lastCursor = 0xFFFFFFFFu;
  bool lastProductive = false;
  uint64_t tickNumber = 0;
  int64_t lastRestNs = 0;

  // Step 9 of the start-up: the first deadline is now, the nap is one tick.
  void Begin();
  // One pass of the tick; true when it delivered a vblank.
  bool Tick();
};

// The vblank cadence of trace lines in vblanks: about once a second, at least every one.
inline uint64_t PumpTraceCadence(int cadenceMs) {
  int q = cadenceMs > 0 ? 1000 / cadenceMs : 1000;
  return uint64_t(q < 1 ? 1 : q);
}
// The ring tick for a cadence, from TG_PM4_TICK_MS and TG_PM4_TICK_US.
int PumpTickUs(int cadenceMs);
// The pump's configuration switches.
PumpConfig PumpConfigFromEnvironment();
// Forgets the cached vblank period (tests).
void Vd_ResetPeriodForTesting();
