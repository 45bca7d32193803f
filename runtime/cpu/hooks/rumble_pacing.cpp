// The title advances its vibration effects once per rendered frame and counts their
// durations in 30 fps ticks: the tick is let through at a fixed rate of real time instead.
// The motor setter and stop-all only trace who drives the motors.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "runtime/cpu/core/env.h"
#include "runtime/cpu/core/guest_code.h"
#include "runtime/cpu/hooks/hooks_internal.h"

PPC_EXTERN_FUNC(sub_828003D8);
PPC_EXTERN_FUNC(sub_82801130);
PPC_EXTERN_FUNC(sub_82801210);

double Rumble_TickHzSwitch() {
  const double v = Env_Float("TG_RUMBLE_TICK_HZ", 30.0, -DBL_MAX, DBL_MAX);
  return v > 0 ? v : 0.0;
}

namespace {
using Clock = std::chrono::steady_clock;
std::atomic<Clock::time_point (*)()> g_clock{Clock::now};

// The tick's rate in Hz; 0 lets every call through.
double Rate() {
  static const double hz = [] {
    if (!Env_Present("TG_RUMBLE_TICK_HZ")) return 30.0;
    const std::string text = Env_Value("TG_RUMBLE_TICK_HZ");
    const double v = Rumble_TickHzSwitch();
    const bool paced = v > 0;
    std::fprintf(stderr, "[rumble] TG_RUMBLE_TICK_HZ=%s: the title's rumble tick runs %s\n",
                 text.c_str(),
                 paced ? "at that rate of real time" : "ONCE PER FRAME (the control arm)");
    return paced ? v : 0.0;
  }();
  return hz;
}

// Touched only by the thread that runs the tick.
struct Pacing {
  bool started = false;
  Clock::time_point previous{};
  double accumulated = 0;
  bool announced = false;
} g_pacing;

bool TraceOn() { return TG_ENV_CACHED(Env_Present, "TG_RUMBLE_TRACE"); }

struct Trace {
  bool started = false;
  Clock::time_point t0{};
  // (caller, motor limited to 2, level class) -> calls.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint64_t> setters;
  std::map<uint32_t, uint64_t> stops;
  std::map<uint32_t, float> last[2];
  double windowStart = 0;
  uint32_t windowLines = 0;
  uint64_t suppressed = 0;
  double nextReport = 0;
};
std::mutex g_traceMutex;
Trace g_trace;

// Seconds since the first traced call. Under the trace mutex.
double TraceTime() {
  const auto now = g_clock.load()();
  if (!g_trace.started) {
    g_trace.started = true;
    g_trace.t0 = now;
  }
  return std::chrono::duration<double>(now - g_trace.t0).count();
}

// Whether a change line may print at `t`: twenty a second. Under the trace mutex.
bool LineAllowed(double t) {
  if (t - g_trace.windowStart >= 1.0) {
    g_trace.windowStart = t;
    g_trace.windowLines = 1;
    return true;
  }
  if (g_trace.windowLines < 20) {
    ++g_trace.windowLines;
    return true;
  }
  ++g_trace.suppressed;
  return false;
}

const char* ClassName(uint32_t c) { return c == 0 ? "zero" : c == 1 ? "lvl" : "odd"; }

// Every ten seconds, who called the setter and stop-all, on one line. Under the trace mutex.
void MaybeReport(double t) {
  if (t < g_trace.nextReport) return;
  g_trace.nextReport = t + 10;
  char piece[96];
  std::snprintf(piece, sizeof piece,
                "[rumble-guest] %.0f s: setter callers (caller motor class=count)", t);
  std::string line = piece;
  for (const auto& [key, count] : g_trace.setters) {
    std::snprintf(piece, sizeof piece, "  %08X m%u %s=%llu", std::get<0>(key), std::get<1>(key),
                  ClassName(std::get<2>(key)), static_cast<unsigned long long>(count));
    line += piece;
  }
  for (const auto& [caller, count] : g_trace.stops) {
    std::snprintf(piece, sizeof piece, "  StopAll<-%08X=%llu", caller,
                  static_cast<unsigned long long>(count));
    line += piece;
  }
  std::snprintf(piece, sizeof piece, "  | change lines suppressed so far: %llu\n",
                static_cast<unsigned long long>(g_trace.suppressed));
  line += piece;
  std::fputs(line.c_str(), stderr);
  g_trace.setters.clear();
  g_trace.stops.clear();
}
}  // namespace

void RumblePacing_SetClockForTest(Clock::time_point (*now)()) {
  g_clock.store(now != nullptr ? now : Clock::now);
}

void RumblePacing_ResetForTest() {
  g_pacing = Pacing{};
  std::lock_guard lock(g_traceMutex);
  g_trace = Trace{};
}

// The title's rumble tick.
PPC_FUNC(sub_828003D8) {
  const double hz = Rate();
  if (hz == 0) {
    __imp__sub_828003D8(ctx, base);
    return;
  }
  const auto now = g_clock.load()();
  if (!g_pacing.started) {
    g_pacing.started = true;
    g_pacing.previous = now;
  }
  g_pacing.accumulated += std::chrono::duration<double>(now - g_pacing.previous).count();
  g_pacing.previous = now;
  const double period = 1.0 / hz;
  if (g_pacing.accumulated < period) return;
  // At most one further period is carried: a long stall never releases a burst of ticks.
  g_pacing.accumulated = std::min(period, g_pacing.accumulated - period);
  if (!g_pacing.announced) {
    g_pacing.announced = true;
    std::fprintf(stderr,
                 "[rumble] the title's rumble tick (sub_828003D8) runs at %.0f Hz of real time; "
                 "effect durations are counts of 30 fps frames\n",
                 hz);
  }
  __imp__sub_828003D8(ctx, base);
}

// The motor setter: r3 = pad, r4 = motor, f1 = level.
PPC_FUNC(sub_82801130) {
  if (TraceOn()) {
    const uint32_t pad = ctx.r3.u32, motor = ctx.r4.u32, caller = uint32_t(ctx.lr);
    const float level = float(ctx.f1.f64);
    const uint32_t cls = level == 0.0f ? 0 : (level > 0.0f && level <= 1.0f) ? 1 : 2;
    std::lock_guard lock(g_traceMutex);
    const double t = TraceTime();
    ++g_trace.setters[{caller, std::min(motor, 2u), cls}];
    if (motor <= 1) {
      float& last = g_trace.last[motor].try_emplace(pad, 0.0f).first->second;
      if (level != last) {  // NaN always differs
        last = level;
        if (LineAllowed(t))
          std::fprintf(stderr, "[rumble-guest] t=%.3f pad@%08X SetMotor(%u, %.3f) from %08X\n", t,
                       pad, motor, double(level), caller);
      }
    }
    MaybeReport(t);
  }
  __imp__sub_82801130(ctx, base);
}

// Stop all motors.
PPC_FUNC(sub_82801210) {
  if (TraceOn()) {
    const uint32_t caller = uint32_t(ctx.lr);
    std::lock_guard lock(g_traceMutex);
    const double t = TraceTime();
    ++g_trace.stops[caller];
    if (LineAllowed(t))
      std::fprintf(stderr, "[rumble-guest] t=%.3f StopAll from %08X\n", t, caller);
    MaybeReport(t);
  }
  __imp__sub_82801210(ctx, base);
}
