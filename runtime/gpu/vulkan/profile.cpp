// CPU profile scopes: nested phases charge their own time, not their children's.
#include <chrono>
#include <cstdio>

#include "runtime/gpu/vulkan/profile_internal.h"

ProfCounters g_prof;
bool g_profileOn = false;
uint64_t g_profNowNs10 = 0;
thread_local ProfScope* ProfScope::current = nullptr;

int64_t ProfNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Scopes must close in the reverse order of opening, since this puts outer back as current. The
// parent's nested grows by the whole elapsed time: a 100 ns scope around a 60 ns one that holds
// one of 20 ns books 40, 40 and 20.
void ProfScope::Close() {
  if (!g_profileOn || !acc) return;
  const int64_t elapsed = ProfNowNs() - start;
  *acc += uint64_t(elapsed - nested);
  if (outer) outer->nested += elapsed;
  current = outer;
  // Makes the destructor's call do nothing after an explicit Close.
  acc = nullptr;
  g_prof.scopesClosed++;
}

void CalibrateProfNow() {
  int64_t best = INT64_MAX;
  for (int trial = 0; trial < 32; ++trial) {
    const int64_t a = ProfNowNs();
    volatile int64_t sink = 0;
    for (int i = 0; i < 1000; ++i) sink = ProfNowNs();
    (void)sink;
    const int64_t b = ProfNowNs();
    if (b - a < best) best = b - a;
  }
  // A best trial of 25,000 ns for 1000 reads gives 250 tenths, or 25.0 ns each.
  g_profNowNs10 = uint64_t((best + 50) / 100);
  std::fprintf(
      stderr,
      "[vkprof] a clock read costs %.1f ns; every ProfScope makes TWO and their cost lands "
      "in the residual of the scope AROUND them (see g_profNowNs10)\n",
      double(g_profNowNs10) / 10.0);
}
