// Frame timing at the frame end: per-frame wall, walk and sleep times, the slowest frames,
// the frame trace, and the frame-rate window's "[fps]" and "[fencewait]" lines.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/cpu/core/clock.h"
#include "runtime/cpu/core/env.h"
#include "runtime/cpu/hooks/entry/entry.h"
#include "runtime/cpu/thread_budget.h"
#include "runtime/cpu/threads.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/frame_timing_internal.h"
#include "runtime/gpu/vulkan/numeric_switches_internal.h"
#include "runtime/gpu/vulkan/profile_internal.h"
#include "runtime/host/host.h"

namespace frametiming {

// Turns running totals into per-frame and per-window figures. OnFrame reads the clock and the
// Sources, subtracts the previous readings, offers the frame to the slow table and writes a trace
// row; once the window is long enough it calls Window, which prints the lines and starts the next
// window. Each use of the draw path totals keeps its own baseline: `prevDp_` per frame,
// `prevRowDp_` per trace row and `prevWindowDp_` per window. Only the slow table is touched under
// a lock here, so OnFrame needs a single calling thread.
void OfferSlow(SlowTable& table, const SlowFrame& f) {
  size_t min = 0;
  for (size_t i = 1; i < table.size(); ++i)
    if (table[i].wallUs < table[min].wallUs) min = i;
  // Replaces the fastest entry only when the new frame is strictly slower: with 20, 15 and 30 ms
  // held, 18 ms pushes out the 15, while another 15 is dropped.
  if (f.wallUs > table[min].wallUs) table[min] = f;
}

// n counts entry 0, which stays out of the sort. For n = 4 this is index 2, the middle of 1 to 3;
// for n = 5 it is 3, the upper of the two middle ones.
size_t MedianIndex(size_t n) { return (n + 1) / 2; }
// For n = 101 this is index 99, leaving one slower frame above it. Up to n = 100 it is the last
// entry, so p99 equals the worst frame.
size_t P99Index(size_t n) { return n - (n - 1) / 100 - 1; }

// Sorts both vectors in place, so their frame order is lost to the caller. With fewer than two
// samples or no frames it returns the default figures. `windowMs` is a divisor's counterpart here
// and must be above zero for a finite rate.
WindowFigures ComputeWindow(std::vector<uint32_t>& us, std::vector<uint32_t>& draws,
                            uint64_t frames, double windowMs) {
  WindowFigures w;
  const size_t n = us.size();
  if (n < 2 || frames == 0) return w;
  // The first frame of a window carries the gap since the last window's print.
  std::sort(us.begin() + 1, us.end());
  // The means come from the window's whole length and so include the first frame, which the
  // median, p99 and worst leave out. 120 frames in 2000 ms give 60 fps and 16.67 ms.
  w.meanFps = double(frames) * 1000.0 / windowMs;
  w.meanMs = windowMs / double(frames);
  const uint32_t med = us[std::min(MedianIndex(n), n - 1)];
  w.medianMs = med / 1000.0;
  w.medianFps = med ? 1e6 / med : 0;
  w.p99Ms = us[P99Index(n)] / 1000.0;
  w.worstMs = us[n - 1] / 1000.0;
  size_t over = 0;
  // The comparison is strict, and 2ull keeps the doubling from wrapping in 32 bits. With a median
  // of 16000 us, 32000 is not counted and 32001 is.
  for (size_t i = 1; i < n; ++i)
    if (us[i] > 2ull * med) ++over;
  w.over2xPct = double(over) * 100.0 / double(n - 1);
  if (!draws.empty()) {
    std::sort(draws.begin(), draws.end());
    w.drawMed = draws[draws.size() / 2];
    w.drawMin = draws.front();
    w.drawMax = draws.back();
  }
  return w;
}

// Only a number above 1 is taken: "2.5" gives 2.5, while "0.5", a word, NaN or no text gives 1.
// The negated test is what catches NaN.
double ProfilePeriodSeconds(const char* text) {
  if (!text) return 1;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || !(v > 1)) return 1;
  return v;
}

// No text means off (0). "60" gives every 60th frame; "0", "1" and negative numbers all give every
// frame.
long StatsEvery(const char* text) {
  if (!text) return 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text) return 1;  // a word: every frame
  return v < 2 ? 1 : v;
}

// Testing `every` first keeps the modulo from dividing by zero. Frame 0 is due for every positive
// period.
bool StatsDue(uint64_t frame, long every) { return every > 0 && frame % uint64_t(every) == 0; }

namespace {
// Returns -1 when the clock cannot be read, which Window takes as no reading.
int64_t ThreadCpuNs() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return -1;
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
void Pump(uint64_t* sleepNs, uint64_t* walkNs, uint64_t* walkStartNs) {
  // One call supplies all three values, so they belong to the same reading.
  const RendererPumpTimes t = Pm4_PumpTimes();
  *sleepNs = t.sleepNs;
  *walkNs = t.walkNs;
  *walkStartNs = t.walkStartNs;
}
double WalkCpu() { return Pm4_PumpTimes().walkCpuSeconds; }
double GuestCpu(const char* name) { return GuestThread::CpuSecondsOf(name); }
void FenceWait(uint64_t out[12]) {
  const FenceWaitStats s = FenceWait_Stats();
  // The struct's field order is the index order that Window prints by, and its size must not
  // exceed twelve 64-bit words.
  std::memcpy(out, &s, sizeof s);
}
bool GuestWaits(const char* name, uint64_t ns[4], uint64_t calls[4]) {
  GuestThread::WaitStats* w = GuestThread::WaitStatsOf(name);
  // No record for that name: the outputs stay untouched and the caller must not use them.
  if (!w) return false;
  for (int k = 0; k < 4; ++k) {
    ns[k] = w->nanoseconds[k].load(std::memory_order_relaxed);
    calls[k] = w->calls[k].load(std::memory_order_relaxed);
  }
  return true;
}
// The scope totals fill the first kScopes entries and the count of closed scopes comes after them,
// so kPhaseSlots must leave room for that extra one.
void ProfPhases(uint64_t out[kPhaseSlots]) {
  static_assert(sizeof(g_prof.phase) / sizeof(g_prof.phase[0]) == kScopes);
  for (int i = 0; i < kScopes; ++i)
    out[i] = std::atomic_ref<uint64_t>(g_prof.phase[i]).load(std::memory_order_relaxed);
  out[kScopes] = std::atomic_ref<uint64_t>(g_prof.scopesClosed).load(std::memory_order_relaxed);
}
// A total that went backwards gives 0 instead of a huge unsigned difference.
uint64_t Delta(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }
}  // namespace

// Timer checks the other entries before calling them, but `steadyNs` is called unconditionally and
// must be set.
Sources DefaultSources() {
  Sources s;
  s.steadyNs = SteadyNs;
  s.threadCpuNs = ThreadCpuNs;
  s.pump = Pump;
  s.guestCpuSeconds = GuestCpu;
  s.walkCpuSeconds = WalkCpu;
  s.markPressed = Host_ConsumeMarkPressed;
  s.fenceWait = FenceWait;
  s.fenceParks = FenceWait_Enabled;
  s.guestWaits = GuestWaits;
  s.drawPath = DrawPathStats_Read;
  s.split = Pm4_SplitFigures;
  s.regRunCensus = Pm4_RegRunCensusReport;
  s.profPhases = ProfPhases;
  return s;
}

Timer::Timer(const Config& c, const Sources& s, FILE* lines) : cfg_(c), src_(s), out_(lines) {}

void Timer::OnFrame(const FrameInput& in) {
  if (!On()) return;
  const int64_t now = src_.steadyNs();
  // The first call only sets the starting points, so its wall time is 0.
  if (!started_) {
    started_ = true;
    windowStart_ = last_ = now;
  }
  ++frames_;
  const uint32_t wallUs = uint32_t(std::max<int64_t>(0, now - last_) / 1000);
  us_.push_back(wallUs);
  draws_.push_back(in.draws);
  last_ = now;

  uint64_t sleepNs = 0, walkNs = 0, walkStart = 0;
  if (src_.pump) src_.pump(&sleepNs, &walkNs, &walkStart);
  // A walk still running is not in the total yet, so its elapsed part is added: 50 ms finished
  // plus a walk begun 3 ms ago reads 53. Without it, a long walk would be charged wholly to the
  // frame in which it ends.
  if (walkStart != 0 && int64_t(walkStart) < now) walkNs += uint64_t(now - int64_t(walkStart));
  uint32_t sleepUs = 0, walkUs = 0;
  // The first reading serves only as a baseline; otherwise one frame would show everything since
  // the start.
  if (havePump_) {
    sleepUs = uint32_t((sleepNs >= prevSleep_ ? sleepNs - prevSleep_ : 0) / 1000);
    walkUs = uint32_t((walkNs >= prevWalk_ ? walkNs - prevWalk_ : 0) / 1000);
  }
  havePump_ = true;
  prevSleep_ = sleepNs;
  prevWalk_ = walkNs;

  const DrawPathFigures dp = src_.drawPath ? src_.drawPath() : DrawPathFigures{};
  // Both baselines begin at the first reading, so work done before it is not charged to the first
  // frame or the first trace row.
  if (!haveDp_) {
    haveDp_ = true;
    prevDp_ = prevRowDp_ = dp;
  }
  SlowFrame f;
  f.frame = in.frame;
  f.texUploads = uint32_t(Delta(dp.texUploads, prevDp_.texUploads));
  f.texKB = uint32_t(Delta(dp.texBytes, prevDp_.texBytes) / 1024);
  f.texUpUs = uint32_t(Delta(dp.texUploadNs, prevDp_.texUploadNs) / 1000);
  f.texDecUs = uint32_t(Delta(dp.texDecodeNs, prevDp_.texDecodeNs) / 1000);
  f.pipes = uint32_t(Delta(dp.pipesCreated, prevDp_.pipesCreated));
  prevDp_ = dp;
  f.wallUs = wallUs;
  f.draws = in.draws;
  f.walkUs = walkUs;
  f.sleepUs = sleepUs;
  // Computed in 64 bits and kept signed, because walk and sleep can add up to more than the wall
  // time. 16600 us with 12000 walking and 3000 asleep leaves 1600.
  f.residualUs = int32_t(int64_t(wallUs) - walkUs - sleepUs);
  f.gpuUs = in.gpuUs;
  {
    std::lock_guard<std::mutex> g(slowLock_);
    OfferSlow(slow_, f);
  }

  // The file is tried once. After a failure `trace_` stays null and the run goes on without rows.
  if (!cfg_.tracePath.empty() && !traceTried_) {
    traceTried_ = true;
    trace_ = std::fopen(cfg_.tracePath.c_str(), "w");
    std::fprintf(out_, "[vk] TG_VK_FRAME_TRACE: %s -> %s\n", cfg_.tracePath.c_str(),
                 trace_ ? "open, one row per presented frame" : "FAILED TO OPEN");
    if (!trace_)
      std::fprintf(out_, "[vk] TG_VK_FRAME_TRACE: CANNOT WRITE %s\n", cfg_.tracePath.c_str());
    else
      std::fputs(
          "frame draws wallUs walkUs recordUs fenceUs sleepUs residualUs gpuUs texUploads texKB "
          "texUpUs texDecUs pipes recPhUs strUs strGuardUs constUs texPhUs readbackUs "
          "recStateUs recVertUs recIdxUs drawOtherUs oKeyUs oPipeUs oFetchUs oShaderUs oBeginUs "
          "oTailUs cVsUs cPsUs cShrUs cVsCpUs cVsPaUs\n",
          trace_);
  }
  // Handled ahead of the row, so the "# MARK" line stands directly above the row of the frame it
  // names.
  if (src_.markPressed && src_.markPressed()) {
    ++marks_;
    std::fprintf(out_,
                 "[vk] ** MARK %llu — operator flagged a stutter at frame %llu (%.1f ms: CPUrec "
                 "%.1f, fence %.1f, sleep %.1f, GPU %.1f; %u draws, %llu tex)\n",
                 (unsigned long long)marks_, (unsigned long long)in.frame, wallUs / 1000.0,
                 (walkUs - f.fenceUs) / 1000.0, f.fenceUs / 1000.0, sleepUs / 1000.0,
                 in.gpuUs / 1000.0, in.draws,
                 (unsigned long long)Delta(dp.texUploads, prevRowDp_.texUploads));
    if (trace_)
      std::fprintf(trace_, "# MARK %llu frame %llu\n", (unsigned long long)marks_,
                   (unsigned long long)in.frame);
  }
  if (trace_) {
    std::fprintf(trace_, "%llu %u %u %u %d %llu %u %d %llu %llu %llu %llu %llu %llu",
                 (unsigned long long)in.frame, in.draws, wallUs, walkUs,
                 int32_t(walkUs - f.fenceUs), (unsigned long long)f.fenceUs, sleepUs, f.residualUs,
                 (unsigned long long)in.gpuUs,
                 (unsigned long long)Delta(dp.texUploads, prevRowDp_.texUploads),
                 (unsigned long long)(Delta(dp.texBytes, prevRowDp_.texBytes) / 1024),
                 (unsigned long long)(Delta(dp.texUploadNs, prevRowDp_.texUploadNs) / 1000),
                 (unsigned long long)(Delta(dp.texDecodeNs, prevRowDp_.texDecodeNs) / 1000),
                 (unsigned long long)Delta(dp.pipesCreated, prevRowDp_.pipesCreated));
    uint64_t phases[kPhaseSlots] = {};
    if (src_.profPhases) src_.profPhases(phases);
    // A total that fell (the profiler window reset it) reads 0.
    for (Phase p : kTracePhases)
      std::fprintf(trace_, " %llu", (unsigned long long)(Delta(phases[p], prevPhases_[p]) / 1000));
    std::memcpy(prevPhases_, phases, sizeof phases);
    std::fputc('\n', trace_);
    // Flushed after every row, so the rows written so far survive if the process dies.
    std::fflush(trace_);
    prevRowDp_ = dp;
  }
  // At least two frames are required, since ComputeWindow sets the first sample aside.
  if (cfg_.fpsLogSeconds > 0 && double(now - windowStart_) >= cfg_.fpsLogSeconds * 1e9 &&
      frames_ > 1)
    Window(now);
}

// Every line printed from here divides by `frames_`, so the counters and sample lists are reset
// only at the very end.
void Timer::Window(int64_t now) {
  const double windowMs = double(now - windowStart_) / 1e6;
  const WindowFigures w = ComputeWindow(us_, draws_, frames_, windowMs);
  const int64_t cpu = src_.threadCpuNs ? src_.threadCpuNs() : -1;
  double pumpMs = 0, pumpPct = 0;
  // Needs two good readings, otherwise both figures stay 0. 300 ms of CPU in a 1000 ms window of
  // 60 frames gives 5.00 ms/frame and 30% of a core.
  if (prevThreadCpu_ >= 0 && cpu >= prevThreadCpu_) {
    pumpMs = double(cpu - prevThreadCpu_) / 1e6 / double(frames_);
    pumpPct = windowMs > 0 ? double(cpu - prevThreadCpu_) / 1e6 * 100.0 / windowMs : 0;
  }
  prevThreadCpu_ = cpu;
  // Gives -1 when either reading is missing, and that is what gets printed. `prev` is overwritten
  // even by a failed reading, so the next good one only starts a new baseline. Going from 2.0 to
  // 2.6 s over 60 frames gives 10 ms.
  auto perFrame = [&](double& prev, double nowSec) {
    double v = -1;
    if (prev >= 0 && nowSec >= 0) v = (nowSec - prev) * 1000.0 / double(frames_);
    prev = nowSec;
    return v;
  };
  const double mainMs =
      perFrame(prevMain_, src_.guestCpuSeconds ? src_.guestCpuSeconds("Main Thread") : -1);
  const double drawMs =
      perFrame(prevDraw_, src_.guestCpuSeconds ? src_.guestCpuSeconds("Draw Thread") : -1);
  const double walkCpu = perFrame(prevWalkCpu_, src_.walkCpuSeconds ? src_.walkCpuSeconds() : -1);
  std::fprintf(out_,
               "[fps] %.1f fps mean (%.2f ms) | %.1f fps median (%.2f ms) | p99 %.2f ms | worst "
               "%.2f ms | >2x med %.1f%% | %llu frames in %.1f s | draws med %u (%u..%u) | pump "
               "cpu %.2f ms/frame (%.0f%% of a core) | walk cpu %.2f | guest main %.2f draw "
               "%.2f ms/frame\n",
               w.meanFps, w.meanMs, w.medianFps, w.medianMs, w.p99Ms, w.worstMs, w.over2xPct,
               (unsigned long long)frames_, windowMs / 1000.0, w.drawMed, w.drawMin, w.drawMax,
               pumpMs, pumpPct, walkCpu, mainMs, drawMs);
  GuestWaitLine();
  ThreadBudget_PinSweep();
  DrawPathLines();
  if (src_.regRunCensus) src_.regRunCensus();
  SplitLines();
  if (src_.fenceWait) {
    uint64_t f[12];
    src_.fenceWait(f);
    double d[12];
    // The first window has no baseline and prints zeros; a counter that fell also reads 0.
    for (int i = 0; i < 12; ++i)
      d[i] = haveFence_ && f[i] >= prevFence_[i] ? double(f[i] - prevFence_[i]) / double(frames_)
                                                 : 0.0;
    // Counter order: body, ready, spin-resolved, parks, woken, timeouts, missed, retries,
    // contended, passthrough, wake calls, store checks.
    std::fprintf(out_,
                 "[fencewait] per frame: body %.1f | ready %.1f | spin-resolved %.1f | parks %.1f "
                 "(woken %.1f timeouts %.1f MISSED %.1f eagain %.1f) | contended %.1f passthrough "
                 "%.1f | stores seen %.1f wakes %.1f%s\n",
                 d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[11], d[10],
                 src_.fenceParks && !src_.fenceParks() ? " [TG_FENCE_PARK=0: spinning]" : "");
    std::memcpy(prevFence_, f, sizeof f);
    haveFence_ = true;
  }
  // `last_` is left alone, so the time spent printing lands in the next frame's wall time.
  windowStart_ = now;
  frames_ = 0;
  us_.clear();
  draws_.clear();
}

void Timer::GuestWaitLine() {
  if (!src_.guestWaits) return;
  static const char* const kKinds[4] = {"single", "multi", "sleep", "fence"};
  static const char* const kThreads[2] = {"Main Thread", "Draw Thread"};
  static const char* const kShort[2] = {"main", "draw"};
  std::string text;
  for (int t = 0; t < 2; ++t) {
    uint64_t ns[4] = {}, calls[4] = {};
    // A thread that is not there is left out of the line and keeps its old baseline.
    if (!src_.guestWaits(kThreads[t], ns, calls)) continue;
    if (!text.empty()) text += " | ";
    text += kShort[t];
    text += ':';
    Waits& prev = prevWaits_[t];
    // The first sighting of a thread only stores its totals, so its name is printed without
    // figures.
    if (prev.have)
      for (int k = 0; k < 4; ++k) {
        char part[64];
        // Each pair is milliseconds and calls per frame: 30 ms in 120 calls over 60 frames prints
        // 0.50/2.0.
        std::snprintf(part, sizeof part, " %s %.2f/%.1f", kKinds[k],
                      double(Delta(ns[k], prev.ns[k])) / 1e6 / double(frames_),
                      double(Delta(calls[k], prev.calls[k])) / double(frames_));
        text += part;
      }
    prev.have = true;
    std::memcpy(prev.ns, ns, sizeof ns);
    std::memcpy(prev.calls, calls, sizeof calls);
  }
  if (text.size() > 255) text.resize(255);
  if (!text.empty()) std::fprintf(out_, "[guestwait] ms/frame / calls/frame: %s\n", text.c_str());
}

// Each line appears only when its counters show that the feature was in use, so an ordinary run
// prints none of them.
void Timer::DrawPathLines() {
  const DrawPathFigures dp = src_.drawPath ? src_.drawPath() : DrawPathFigures{};
  const DrawPathFigures& was = prevWindowDp_;
  const double frames = double(frames_);
  if (dp.nodrawTotal != 0)
    std::fprintf(out_,
                 "[nododraw] DESTRUCTIVE: %llu draws skipped in total, %u this frame — the walk "
                 "ran, the draws did not. Read the pump thread's CPU, never this run's wall "
                 "time.\n",
                 (unsigned long long)dp.nodrawTotal, dp.nodrawFrame);
  if (dp.prezeroHits != 0 || dp.prezeroInline != 0) {
    // The percentage covers this window alone: 300 hits and 100 inline fallbacks give 75.0%.
    const uint64_t hits = Delta(dp.prezeroHits, was.prezeroHits);
    const uint64_t inl = Delta(dp.prezeroInline, was.prezeroInline);
    constexpr double kMiB = 1024.0 * 1024.0;
    std::fprintf(out_,
                 "[prezero] %.1f%% of draws served pre-zeroed (%llu hits, %llu inline fallbacks "
                 "this window) | %.2f MB/frame moved off the pump, %.2f MB/frame still inline | "
                 "worker %.3f ms/frame, pump drain %.3f ms/frame | past watermark %llu | "
                 "overflow %llu\n",
                 hits + inl ? double(hits) * 100.0 / double(hits + inl) : 0.0,
                 (unsigned long long)hits, (unsigned long long)inl,
                 double(Delta(dp.prezeroBytesOff, was.prezeroBytesOff)) / kMiB / frames,
                 double(Delta(dp.prezeroBytesInline, was.prezeroBytesInline)) / kMiB / frames,
                 double(Delta(dp.prezeroWorkerNs, was.prezeroWorkerNs)) / 1e6 / frames,
                 double(Delta(dp.prezeroDrainNs, was.prezeroDrainNs)) / 1e6 / frames,
                 (unsigned long long)dp.prezeroPastWatermark,
                 (unsigned long long)dp.prezeroOverflow);
  }
  // Skipping a window without draws also keeps the division below from being by zero. 100 draws
  // with 109600 bytes give 1096 bytes each, 50.0% of the block.
  if (const uint64_t draws = Delta(dp.sharedZeroDraws, was.sharedZeroDraws); draws != 0) {
    constexpr unsigned kBlock = 2192;
    const double perDraw = double(Delta(dp.sharedZeroBytes, was.sharedZeroBytes)) / double(draws);
    std::fprintf(out_,
                 "[sharedzero] %llu draws, %.0f bytes/draw not written (%.1f%% of the "
                 "%u-byte block)\n",
                 (unsigned long long)draws, perDraw, perDraw * 100.0 / kBlock, kBlock);
  }
  // Must stay last: `was` refers to this member, so storing earlier would turn the deltas above
  // into zeros.
  prevWindowDp_ = dp;
}

void PrintSplit(FILE* out, const uint64_t d[22], const uint32_t addr[4], const uint64_t count[4],
                uint64_t frameCount) {
  // A frame count of 0 is treated as 1, so the divisions stay finite.
  const double f = double(std::max<uint64_t>(frameCount, 1));
  // Counter order: records, draws, stores executed, stores enqueued, interrupts reached, swaps,
  // register dwords, runs, run extensions, producer waits, draw-thread parks, interrupt wait
  // ns, interrupts delivered, idle ns, unmet waits, unmet with our store pending, met by a
  // pending store, idle ns after none/draw/store/interrupt/swap.
  std::fprintf(out,
               "[split] per frame: ops %.0f draws %.0f stores %.0f irq %.1f logdw %.0f (%.0f runs "
               "+ %.0f merged) | wspace %llu dempty %llu irqwait %.2f ms/frame (%.0f us each) | "
               "didle %.2f ms/frame | waits unmet %.1f/frame of which on OUR store %.1f, "
               "run-ahead %.1f\n",
               d[0] / f, d[1] / f, d[2] / f, d[4] / f, d[6] / f, d[7] / f, d[8] / f,
               (unsigned long long)d[9], (unsigned long long)d[10], d[11] / 1e6 / f,
               d[12] ? d[11] / 1e3 / double(d[12]) : 0.0, d[13] / 1e6 / f, d[14] / f, d[15] / f,
               d[16] / f);
  std::fprintf(out,
               "[split]   D idle after: draw %.2f store %.2f irq %.2f swap %.2f other %.2f "
               "ms/frame | unmet by word: %08X %.1f  %08X %.1f  %08X %.1f  %08X %.1f /frame\n",
               d[18] / 1e6 / f, d[19] / 1e6 / f, d[20] / 1e6 / f, d[21] / 1e6 / f, d[17] / 1e6 / f,
               addr[0], count[0] / f, addr[1], count[1] / f, addr[2], count[2] / f, addr[3],
               count[3] / f);
}

void Timer::SplitLines() {
  if (!src_.split) return;
  uint64_t c[22] = {}, count[4] = {};
  uint32_t addr[4] = {};
  // Without figures nothing is printed and the baseline is kept, so the next successful call
  // covers the longer span.
  if (!src_.split(c, addr, count)) return;
  uint64_t d[22], dc[4];
  // The first call has no baseline and therefore reports the totals since counting began.
  for (int i = 0; i < 22; ++i) d[i] = Delta(c[i], prevSplit_.have ? prevSplit_.c[i] : 0);
  // A word's count is a delta only while the same word holds the slot.
  for (int i = 0; i < 4; ++i)
    dc[i] = prevSplit_.have && prevSplit_.addr[i] == addr[i] ? Delta(count[i], prevSplit_.count[i])
                                                             : count[i];
  PrintSplit(out_, d, addr, dc, frames_);
  prevSplit_.have = true;
  std::memcpy(prevSplit_.c, c, sizeof c);
  std::memcpy(prevSplit_.addr, addr, sizeof addr);
  std::memcpy(prevSplit_.count, count, sizeof count);
}

// Built on the first call, so the environment is read once and later changes to it have no effect.
Timer& Global() {
  static Timer t = [] {
    Config c;
    c.fpsLogSeconds = FrameTiming_FpsLogSwitch();
    // When the variable is unset the path stays empty, and OnFrame then never tries to open a
    // trace.
    if (const char* v = std::getenv("TG_VK_FRAME_TRACE")) c.tracePath = v;
    // Returned as a temporary so that it is constructed in place: the mutex member makes a Timer
    // impossible to copy or move.
    return Timer(c, DefaultSources(), stderr);
  }();
  return t;
}

}  // namespace frametiming
