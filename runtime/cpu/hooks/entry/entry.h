// The title hooks' entry points that folders below the hooks call: the reports of the
// window's quit path and the exit signals, and the renderer's frame-capture queries. They
// are declared here, low, and defined by the hooks above the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

void FeProbe_Report();
void GapProbe_Report();

extern "C" {
// Fills `xyz` and `ageMs` (each when non-null); 0 when no player position is known.
int TG_DebugPlayerPos(float* xyz, int64_t* ageMs);
// Writes the player object into `out` within `budget` bytes; its guest address, 0 for none.
uint32_t TG_DebugWritePlayerObject(FILE* out, size_t budget);
}
