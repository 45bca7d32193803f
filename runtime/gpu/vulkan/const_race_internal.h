// The constant-race check at the end of recording: every draw's constant windows against the
// copies taken when it was recorded.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "runtime/gpu/draw_stats.h"

namespace constrace {
inline constexpr uint32_t kWindowBytes = 4096;
struct State {
  bool reported = false;  // the first change of the run was printed
};
// Checks one frame's references and adds to `race` (ConstRace order); with `poison` the last
// reference's vertex window is altered first, so a working check must fire. Empties `refs`.
void Check(uint64_t frame, std::vector<ConstRaceRef>& refs, bool poison,
           std::atomic<uint64_t> race[kRaceCount], State& state, FILE* out);
// TG_VK_CONST_RACE_POISON set at all; read once, announced on the first read when set.
bool Poison();
// At the end of recording: the draw path's references of this frame, when the detector is armed.
void EndOfRecording(uint64_t frame);
}  // namespace constrace
