// Frame timing at the frame end: per-frame wall, walk and sleep times, the slowest frames,
// the frame trace, and the frame-rate window's "[fps]" and "[fencewait]" lines.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/cpu/core/clock.h"
#include "runtime/cpu/hooks/entry/entry.h"
#include "runtime/cpu/thread_budget.h"
#include "runtime/cpu/threads.h"
#include "runtime/gpu/renderer.h"
#include "runtime/gpu/vulkan/frame_timing_internal.h"
#include "runtime/host/host.h"

namespace frametiming {

void OfferSlow(SlowTable& table, const SlowFrame& f) {
  size_t min = 0;
  for (size_t i = 1; i < table.size(); ++i)
    if (table[i].wallUs < table[min].wallUs) min = i;
  if (f.wallUs > table[min].wallUs) table[min] = f;
}

size_t MedianIndex(size_t n) { return (n + 1) / 2; }
size_t P99Index(size_t n) { return n - (n - 1) / 100 - 1; }

WindowFigures ComputeWindow(std::vector<uint32_t>& us, std::vector<uint32_t>& draws,
                            uint64_t frames, double windowMs) {
  WindowFigures w;
  const size_t n = us.size();
  if (n < 2 || frames == 0) return w;
  // The first frame of a window carries the gap since the last window's print.
  std::sort(us.begin() + 1, us.end());
  w.meanFps = double(frames) * 1000.0 / windowMs;
  w.meanMs = windowMs / double(frames);
  const uint32_t med = us[std::min(MedianIndex(n), n - 1)];
  w.medianMs = med / 1000.0;
  w.medianFps = med ? 1e6 / med : 0;
  w.p99Ms = us[P99Index(n)] / 1000.0;
  w.worstMs = us[n - 1] / 1000.0;
  size_t over = 0;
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

double ProfilePeriodSeconds(const char* text) {
  if (!text) return 1;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || !(v > 1)) return 1;
  return v;
}

long StatsEvery(const char* text) {
  if (!text) return 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text) return 1;  // a word: every frame
  return v < 2 ? 1 : v;
}

bool StatsDue(uint64_t frame, long every) { return every > 0 && frame % uint64_t(every) == 0; }

namespace {
int64_t ThreadCpuNs() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return -1;
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
void Pump(uint64_t* sleepNs, uint64_t* walkNs, uint64_t* walkStartNs) {
  const RendererPumpTimes t = Pm4_PumpTimes();
  *sleepNs = t.sleepNs;
  *walkNs = t.walkNs;
  *walkStartNs = t.walkStartNs;
}
double WalkCpu() { return Pm4_PumpTimes().walkCpuSeconds; }
double GuestCpu(const char* name) { return GuestThread::CpuSecondsOf(name); }
void FenceWait(uint64_t out[12]) {
  const FenceWaitStats s = FenceWait_Stats();
  std::memcpy(out, &s, sizeof s);
}
}  // namespace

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
  return s;
}

Timer::Timer(const Config& c, const Sources& s, FILE* lines) : cfg_(c), src_(s), out_(lines) {}

void Timer::OnFrame(const FrameInput& in) {
  if (!On()) return;
  const int64_t now = src_.steadyNs();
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
  if (walkStart != 0 && int64_t(walkStart) < now) walkNs += uint64_t(now - int64_t(walkStart));
  uint32_t sleepUs = 0, walkUs = 0;
  if (havePump_) {
    sleepUs = uint32_t((sleepNs >= prevSleep_ ? sleepNs - prevSleep_ : 0) / 1000);
    walkUs = uint32_t((walkNs >= prevWalk_ ? walkNs - prevWalk_ : 0) / 1000);
  }
  havePump_ = true;
  prevSleep_ = sleepNs;
  prevWalk_ = walkNs;

  SlowFrame f;
  f.frame = in.frame;
  f.wallUs = wallUs;
  f.draws = in.draws;
  f.walkUs = walkUs;
  f.sleepUs = sleepUs;
  f.residualUs = int32_t(int64_t(wallUs) - walkUs - sleepUs);
  f.gpuUs = in.gpuUs;
  {
    std::lock_guard<std::mutex> g(slowLock_);
    OfferSlow(slow_, f);
  }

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
  if (src_.markPressed && src_.markPressed()) {
    ++marks_;
    std::fprintf(out_,
                 "[vk] ** MARK %llu — operator flagged a stutter at frame %llu (%.1f ms: CPUrec "
                 "%.1f, fence %.1f, sleep %.1f, GPU %.1f; %u draws, %llu tex)\n",
                 (unsigned long long)marks_, (unsigned long long)in.frame, wallUs / 1000.0,
                 (walkUs - f.fenceUs) / 1000.0, f.fenceUs / 1000.0, sleepUs / 1000.0,
                 in.gpuUs / 1000.0, in.draws, (unsigned long long)texSinceRow_);
    if (trace_)
      std::fprintf(trace_, "# MARK %llu frame %llu\n", (unsigned long long)marks_,
                   (unsigned long long)in.frame);
  }
  if (trace_) {
    // The texture, pipeline and profiler-phase columns stay 0 until the draw path fills them.
    std::fprintf(trace_, "%llu %u %u %u %d %llu %u %d %llu %llu %llu %llu %llu %llu",
                 (unsigned long long)in.frame, in.draws, wallUs, walkUs,
                 int32_t(walkUs - f.fenceUs), (unsigned long long)f.fenceUs, sleepUs, f.residualUs,
                 (unsigned long long)in.gpuUs, 0ull, 0ull, 0ull, 0ull, 0ull);
    for (int i = 0; i < 21; ++i) std::fputs(" 0", trace_);
    std::fputc('\n', trace_);
    std::fflush(trace_);
    texSinceRow_ = 0;
  }
  if (cfg_.fpsLogSeconds > 0 && double(now - windowStart_) >= cfg_.fpsLogSeconds * 1e9 &&
      frames_ > 1)
    Window(now);
}

void Timer::Window(int64_t now) {
  const double windowMs = double(now - windowStart_) / 1e6;
  const WindowFigures w = ComputeWindow(us_, draws_, frames_, windowMs);
  const int64_t cpu = src_.threadCpuNs ? src_.threadCpuNs() : -1;
  double pumpMs = 0, pumpPct = 0;
  if (prevThreadCpu_ >= 0 && cpu >= prevThreadCpu_) {
    pumpMs = double(cpu - prevThreadCpu_) / 1e6 / double(frames_);
    pumpPct = windowMs > 0 ? double(cpu - prevThreadCpu_) / 1e6 * 100.0 / windowMs : 0;
  }
  prevThreadCpu_ = cpu;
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
  ThreadBudget_PinSweep();
  if (src_.fenceWait) {
    uint64_t f[12];
    src_.fenceWait(f);
    double d[12];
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
  windowStart_ = now;
  frames_ = 0;
  us_.clear();
  draws_.clear();
}

Timer& Global() {
  static Timer t = [] {
    Config c;
    if (const char* v = std::getenv("TG_FPS_LOG")) c.fpsLogSeconds = std::strtod(v, nullptr);
    if (const char* v = std::getenv("TG_VK_FRAME_TRACE")) c.tracePath = v;
    return Timer(c, DefaultSources(), stderr);
  }();
  return t;
}

}  // namespace frametiming
