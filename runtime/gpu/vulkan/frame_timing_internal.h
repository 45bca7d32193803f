// Frame timing at the frame end: the slowest-frames table, the frame-rate window's order
// statistics and its lines, the frame trace and the statistics-report cadence.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/gpu/draw_stats.h"
#include "runtime/gpu/vulkan/report_sections_internal.h"

namespace frametiming {

// Indices of the profiler's phase accumulators (nanoseconds) in `g_prof.phase`, and the
// counts kept beside them.
enum Phase : int {
  kConst,
  kConstVs,
  kConstVsCopy,
  kConstVsPatch,
  kConstPs,
  kConstShared,
  kStreams,
  kStreamGuard,
  kTextures,
  kRecord,
  kRecState,
  kRecVertex,
  kRecIndex,
  kOther,
  kOtherKey,
  kOtherPipeline,
  kOtherFetch,
  kOtherShader,
  kOtherBegin,
  kOtherTail,
  kSubmit,
  kSubmitCall,
  kGpuWait,
  kReadback,
  kFrameStats,
  kRayTracing,
  kDrawCount,  // a count, not a time
  kPipeCount,  // a count
  kPipeNs,
  kScopes,  // closed scopes (the clock reads are twice this)
  kPhaseSlots
};
// The trace's 21 phase columns, in header order.
constexpr Phase kTracePhases[21] = {
    kRecord,     kStreams,   kStreamGuard, kConst,    kTextures,      kReadback,    kRecState,
    kRecVertex,  kRecIndex,  kOther,       kOtherKey, kOtherPipeline, kOtherFetch,  kOtherShader,
    kOtherBegin, kOtherTail, kConstVs,     kConstPs,  kConstShared,   kConstVsCopy, kConstVsPatch};

// One kept slow frame; the statistics report reads the table.
struct SlowFrame {
  uint64_t frame = 0;
  uint32_t wallUs = 0, draws = 0, texUploads = 0, pipes = 0, texKB = 0, texUpUs = 0, walkUs = 0,
           sleepUs = 0;
  int32_t residualUs = 0;
  uint32_t fenceUs = 0, gpuUs = 0, texDecUs = 0;
};
constexpr size_t kSlowTop = 12;
using SlowTable = std::array<SlowFrame, kSlowTop>;
// Replaces the fastest kept entry (the first on ties) only when `f` is slower.
void OfferSlow(SlowTable& table, const SlowFrame& f);

// Index rules of the window's order statistics over n frame times (entry 0 is left out).
size_t MedianIndex(size_t n);
size_t P99Index(size_t n);

struct WindowFigures {
  double meanFps = 0, meanMs = 0, medianFps = 0, medianMs = 0, p99Ms = 0, worstMs = 0,
         over2xPct = 0;
  uint32_t drawMed = 0, drawMin = 0, drawMax = 0;
};
// Sorts entries 1..n-1 of `us` in place and all of `draws`; needs n >= 2.
WindowFigures ComputeWindow(std::vector<uint32_t>& us, std::vector<uint32_t>& draws,
                            uint64_t frames, double windowMs);

// The profiler window in seconds from TG_VK_PROFILE's text: at least 1.
double ProfilePeriodSeconds(const char* text);
// True when the full report is due at `frame` for TG_VK_STATS = `every` (0 = off).
bool StatsDue(uint64_t frame, long every);
// TG_VK_STATS's text as a cadence: a number, below 2 every frame, a word every frame, unset 0.
long StatsEvery(const char* text);

// What the block reads outside itself; tests replace it.
struct Sources {
  int64_t (*steadyNs)() = nullptr;
  int64_t (*threadCpuNs)() = nullptr;
  // Cumulative pump sleep and walk nanoseconds and the running walk's start (0 for none).
  void (*pump)(uint64_t* sleepNs, uint64_t* walkNs, uint64_t* walkStartNs) = nullptr;
  // Seconds of CPU of the named guest thread, below 0 when unknown.
  double (*guestCpuSeconds)(const char* name) = nullptr;
  // Seconds of CPU of the thread walking the command stream, below 0 when unknown.
  double (*walkCpuSeconds)() = nullptr;
  bool (*markPressed)() = nullptr;
  // The fence-wait counters and whether waits park (otherwise they spin).
  void (*fenceWait)(uint64_t out[12]) = nullptr;
  bool (*fenceParks)() = nullptr;
  // Wait nanoseconds and calls by kind (single, multi, sleep, fence) of a named guest thread;
  // false when it keeps none.
  bool (*guestWaits)(const char* name, uint64_t ns[4], uint64_t calls[4]) = nullptr;
  DrawPathFigures (*drawPath)() = nullptr;
  // The two-thread split's counters; false while it is off.
  bool (*split)(uint64_t counters[22], uint32_t unmetAddress[4], uint64_t unmetCount[4]) = nullptr;
  void (*regRunCensus)() = nullptr;
  // The profiler's accumulators (kPhaseSlots values); null while profiling is off.
  void (*profPhases)(uint64_t out[kPhaseSlots]) = nullptr;
};
Sources DefaultSources();

struct Config {
  double fpsLogSeconds = 0;  // <= 0 off
  std::string tracePath;     // empty off
};

// The frame's figures that come from the renderer.
struct FrameInput {
  uint64_t frame = 0;
  uint32_t draws = 0;
  uint32_t gpuUs = 0;
};

class Timer {
 public:
  Timer(const Config& c, const Sources& s, FILE* lines);
  bool On() const { return cfg_.fpsLogSeconds > 0 || !cfg_.tracePath.empty(); }
  void OnFrame(const FrameInput& in);
  // A copy, safe from any thread while the frame end runs.
  SlowTable SlowCopy() const {
    std::lock_guard<std::mutex> g(slowLock_);
    return slow_;
  }
  uint64_t Marks() const { return marks_; }

 private:
  void Window(int64_t now);
  void GuestWaitLine();
  void DrawPathLines();
  void SplitLines();
  Config cfg_;
  Sources src_;
  FILE* out_;
  bool started_ = false;
  int64_t windowStart_ = 0, last_ = 0;
  uint64_t frames_ = 0;
  std::vector<uint32_t> us_, draws_;
  uint64_t prevSleep_ = 0, prevWalk_ = 0;
  bool havePump_ = false;
  int64_t prevThreadCpu_ = -1;
  double prevMain_ = -1, prevDraw_ = -1, prevWalkCpu_ = -1;
  SlowTable slow_{};
  mutable std::mutex slowLock_;
  uint64_t marks_ = 0;
  FILE* trace_ = nullptr;
  bool traceTried_ = false;
  uint64_t prevFence_[12] = {};
  bool haveFence_ = false;
  struct Waits {
    bool have = false;
    uint64_t ns[4] = {}, calls[4] = {};
  } prevWaits_[2];
  DrawPathFigures prevDp_{}, prevRowDp_{}, prevWindowDp_{};
  bool haveDp_ = false;
  uint64_t prevPhases_[kPhaseSlots] = {};
  struct Split {
    bool have = false;
    uint64_t c[22] = {};
    uint32_t addr[4] = {};
    uint64_t count[4] = {};
  } prevSplit_;
};

// The "[split]" lines over a window's deltas of the split's counters.
void PrintSplit(FILE* out, const uint64_t d[22], const uint32_t addr[4], const uint64_t count[4],
                uint64_t frames);

// The renderer's timer, built from the switches at first use.
Timer& Global();

// What the statistics report reads besides the slowest frames.
struct StatsFigures {
  uint64_t passCount = 0, passDraws = 0, passMax = 0, passHist[15] = {}, passHistDraws[15] = {};
  uint64_t gpuFrames = 0, gpuFrameNs = 0, fenceWaitNs = 0;
  bool timestamps = false;
  uint64_t barriers = 0, barriersWide = 0;
  uint64_t skyFrames = 0, skyFlips = 0;
  double skyAbsSum = 0, skyStepSum = 0, skyStepMax = 0;
  DrawPathFigures draw;
  bool noStencil = false, noPolyOffset = false, noHookFold = false, noFlatCache = false;
  bool pipelineCache = true;
  void (*regRunCensus)() = nullptr;  // the command processor's own lines, when its census ran
  void (*aluWriteCensus)() = nullptr;
  std::vector<std::pair<std::string, uint64_t>> counters;  // in byte order of name
  // The palette and reuse censuses print changes since their bases; only the report on the
  // renderer's thread moves the bases (`moveBases`).
  bool paletteOn = false, reuseOn = false, moveBases = false;
  uint64_t palette[palcensus::kCount] = {}, reuse[reusecensus::kCount] = {};
  std::atomic<uint64_t>* paletteLast = nullptr;
  std::atomic<uint64_t>* reuseBase = nullptr;
  uint32_t paletteHighWater = 0;
  bool raceOn = false;  // the constant-race detector is armed
  uint64_t race[kRaceCount] = {};
  // The pipeline-build worst frames, copied after the periodic report closed the tally.
  std::array<PipeTopRecord, kPipeTopRecords> pipeTop = {};
  // The measuring sections' figures.
  report::Figures more;
};
void PrintReport(FILE* out, uint64_t frame, const SlowTable& slow, const StatsFigures& s);
// The report at the TG_VK_STATS cadence, on the renderer's thread: it also moves the palette
// and reuse bases (the exit paths' VkRenderer_DumpStats only reads).
void DumpStatsPeriodic();

}  // namespace frametiming
