// The title hooks' entry points that folders below the hooks call: the reports of the
// window's quit path and the exit signals, the renderer's frame-capture queries and the
// fence-wait statistics of its frame line. They are declared here, low, and defined by the
// hooks above the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

void FeProbe_Report();
void GapProbe_Report();

// Whether the Draw Thread's fence wait parks on a futex (unless TG_FENCE_PARK starts with
// '0'); the first call prints the mode.
bool FenceWait_Enabled();
// The fence-wait counters, in this order.
struct FenceWaitStats {
  uint64_t bodyCalls;
  uint64_t readyAtEntry;
  uint64_t spinResolved;
  uint64_t parks;
  uint64_t parksWoken;
  uint64_t parkTimeouts;
  uint64_t parksMissed;
  uint64_t parkRetries;  // the word changed before the sleep
  uint64_t contended;
  uint64_t passthrough;
  uint64_t wakeCalls;
  uint64_t storeChecks;
};
static_assert(sizeof(FenceWaitStats) == 12 * sizeof(uint64_t));
FenceWaitStats FenceWait_Stats();

extern "C" {
// Fills `xyz` and `ageMs` (each when non-null); 0 when no player position is known.
int TG_DebugPlayerPos(float* xyz, int64_t* ageMs);
// Writes the player object into `out` within `budget` bytes; its guest address, 0 for none.
uint32_t TG_DebugWritePlayerObject(FILE* out, size_t budget);
}
