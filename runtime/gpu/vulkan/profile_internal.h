// CPU profile scopes of the renderer: an RAII scope charges a phase accumulator with its
// time minus the time of the scopes nested inside it.
#pragma once

#include <cstdint>

struct ProfCounters {
  uint64_t phase[29];  // phase accumulators, nanoseconds
  uint64_t scopesClosed;
};
extern ProfCounters g_prof;
extern bool g_profileOn;
extern uint64_t g_profNowNs10;  // one clock read, in tenths of a nanosecond

int64_t ProfNowNs();
void CalibrateProfNow();

struct ProfScope {
  uint64_t* acc = nullptr;
  int64_t start = 0;
  int64_t nested = 0;
  ProfScope* outer = nullptr;
  static thread_local ProfScope* current;

  explicit ProfScope(uint64_t* accumulator) {
    if (!g_profileOn) return;
    acc = accumulator;
    start = ProfNowNs();
    outer = current;
    current = this;
  }
  ~ProfScope() { Close(); }
  ProfScope(const ProfScope&) = delete;
  ProfScope& operator=(const ProfScope&) = delete;
  void Close();
};
