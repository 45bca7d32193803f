// The profiler window: every TG_VK_PROFILE seconds while profiling is on, the "[vkprof]"
// lines over the window's deltas, then the phase totals start again from 0.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/frame_timing_internal.h"

namespace frametiming {

// Everything the lines read, taken at a window's end.
struct ProfSnapshot {
  int64_t nowNs = 0;
  uint64_t frame = 0;
  uint64_t phases[kPhaseSlots] = {};
  RendererPumpTicks pump;
  uint64_t fence[12] = {};
  bool parks = true;
  int64_t threadCpuNs = -1;
  uint64_t packets = 0, types[4] = {}, opcodes[256] = {};
  uint64_t regWrites = 0, regBulk = 0, regMismatches = 0, censusMismatches = 0, walkers = 0;
  bool verifyCounters = false;
  uint64_t fillerRuns = 0, fillerRing = 0, fillerHist[8] = {};
  uint64_t rptrMidwalk = 0, replayRestores = 0, tileOffsetDraws = 0;
  uint64_t memoHits = 0, memoMisses = 0, memoEvictions = 0, memoCollisions = 0, memoMismatches = 0;
  DrawPathFigures draw;
  double clockReadNs = 0;
  // The swapchain path's extent, mode and counts.
  bool swapchain = false, mailbox = false;
  uint32_t swapWidth = 0, swapHeight = 0;
  uint64_t presented = 0, dropped = 0, rebuilds = 0, suboptimal = 0;
  // The draw path's and the stream store's counters (see DrawProf).
  uint64_t prof[kDrawProfCount] = {};
  // The rewritten streams of the window, taken only when the window prints.
  std::vector<StreamRewrite> rewrites;
};

// Prints the lines of the window from `was` to `now`; `second` from the second window on
// (the lines that need a previous window's thread CPU time).
void PrintProfiler(FILE* out, const ProfSnapshot& was, const ProfSnapshot& now, bool second);

struct ProfilerSources {
  void (*snapshot)(ProfSnapshot* out) = nullptr;
  void (*resetPhases)() = nullptr;
  std::vector<StreamRewrite> (*takeRewrites)() = nullptr;
};
ProfilerSources DefaultProfilerSources();

class Profiler {
 public:
  Profiler(double periodSeconds, const ProfilerSources& s, FILE* out)
      : period_(periodSeconds), src_(s), out_(out) {}
  // At the end of every frame while profiling is on.
  void OnFrame(uint64_t frame);
  uint64_t Windows() const { return windows_; }

 private:
  double period_;
  ProfilerSources src_;
  FILE* out_;
  bool started_ = false;
  uint64_t windows_ = 0;
  ProfSnapshot start_;
};

// The renderer's profiler window (TG_VK_PROFILE read at first use); nothing while profiling
// is off.
void ProfilerFrame(uint64_t frame);

}  // namespace frametiming
