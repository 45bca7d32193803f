// The statistics report's census sections that print changes since their previous line (the
// palette and reuse censuses), and the two switches the report reads.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "runtime/gpu/draw_stats.h"

namespace reusecensus {
// Prints the window from `base` to `now` and, when `move`, makes `now` the base. Nothing (and no
// move) when no frame or no draw was counted in the window. True when it printed.
bool PrintWindow(FILE* out, const uint64_t now[kCount], std::atomic<uint64_t> base[kCount],
                 const char* suffix, bool move);
// The draw path's census against the run's base, on the renderer's thread (moves the base).
void Print(const char* suffix);
extern std::atomic<uint64_t> g_base[kCount];
}  // namespace reusecensus

namespace palcensus {
// The palette section over the copies since `last`; `last` takes `now` when `move`. Nothing
// when no dynamic copy was counted since. True when it printed.
bool PrintSection(FILE* out, const uint64_t now[kCount], std::atomic<uint64_t> last[kCount],
                  uint32_t highWater, bool move);
extern std::atomic<uint64_t> g_last[kCount];
}  // namespace palcensus

// The shader-declared texture dimensions by name, as the dimension census prints them.
inline constexpr const char* kDimName[4] = {"1D", "2D", "3D", "Cube"};
// The name of a declared dimension; "?" for any other value.
inline const char* DimName(int dim) { return dim >= 0 && dim < 4 ? kDimName[dim] : "?"; }

// TG_VK_GATHER_POISON set at all; read once, announced on the first read when set.
bool ConstGatherPoison();
// The highest vertex constant register the guest wrote: the split stream's figure while the
// two-thread split runs, the packet processor's otherwise.
uint32_t DrawVsPaletteHighWater();
