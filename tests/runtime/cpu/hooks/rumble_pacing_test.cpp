// The rumble tick on an injected clock: which calls of a frame rate reach the title's tick,
// the first call held back and a stall that releases no burst; the switches and the motor
// trace (each in a fresh program).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generated/ppc_recomp_shared.h"
#include "runtime/cpu/hooks/hooks_internal.h"
#include "tests/runtime/cpu/hooks/hooks_sandbox.h"
#include "tests/support/capture.h"
#include "tests/support/text.h"

namespace {
using namespace std::chrono_literals;
uint64_t g_nowNs = 0;
std::chrono::steady_clock::time_point FakeNow() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_nowNs));
}

struct Rumble {
  HooksSandbox s;
  Rumble() {
    g_nowNs = 1'000'000'000'000ull;
    RumblePacing_SetClockForTest(FakeNow);
    RumblePacing_ResetForTest();
  }
  ~Rumble() { RumblePacing_SetClockForTest(nullptr); }
  // One tick call after `stepNs`; whether it reached the title's tick.
  bool Tick(uint64_t stepNs) {
    g_nowNs += stepNs;
    const uint32_t before = s.g.U32(standin_hooks::kRumbleTicks);
    sub_828003D8(s.g.ctx, s.g.base);
    return s.g.U32(standin_hooks::kRumbleTicks) != before;
  }
  void Set(uint32_t pad, uint32_t motor, double level, uint32_t lr) {
    s.g.ctx.r3.u64 = pad;
    s.g.ctx.r4.u64 = motor;
    s.g.ctx.f1.f64 = level;
    // The link register stands for the caller: the trace prints it after "from" and groups its
    // counts by it.
    s.g.ctx.lr = lr;
    sub_82801130(s.g.ctx, s.g.base);
  }
  void StopAll(uint32_t lr) {
    s.g.ctx.lr = lr;
    sub_82801210(s.g.ctx, s.g.base);
  }
};

// Frame times in nanoseconds, with 60 and 144 fps rounded up. Two 60 fps steps make 33,333,334 ns,
// just over a thirtieth of a second; rounded down they would make 33,333,332 and fall short of the
// second call's tick.
constexpr uint64_t kAt60 = 16'666'667, kAt144 = 6'944'445, kAt20 = 50'000'000;

TEST(RumblePacing, FrameRatesReachTheTitleAtThirtyTicksOfRealTime) {
  struct Case {
    const char* name;
    uint64_t step;
    int calls;
    int fewest, most;
  };
  // The first call only starts the clock, so 61 calls are 60 steps. At 144 fps a period is 4.8
  // steps, so ticks fall unevenly and the thirtieth may land just past the end. At 20 fps a step
  // is longer than a period, yet a call gives at most one tick, hence 20 and not 30.
  const Case cases[] = {
      {"60 fps: every second call", kAt60, 61, 30, 30},
      {"144 fps: about 30 a second", kAt144, 145, 29, 30},
      {"20 fps: every call after the first", kAt20, 21, 20, 20},
  };
  for (const Case& c : cases) {
    Rumble r;
    std::vector<bool> through;
    const std::string err = CaptureStderr([&] {
      through.push_back(r.Tick(0));
      for (int i = 1; i < c.calls; ++i) through.push_back(r.Tick(c.step));
    });
    EXPECT_FALSE(through[0]) << c.name << ": the first call is held back";
    const int n = int(std::count(through.begin(), through.end(), true));
    EXPECT_GE(n, c.fewest) << c.name;
    EXPECT_LE(n, c.most) << c.name;
    if (c.step == kAt60)
      for (size_t i = 1; i < through.size(); ++i) EXPECT_EQ(through[i], i % 2 == 0) << i;
    if (c.step == kAt20)
      for (size_t i = 1; i < through.size(); ++i) EXPECT_TRUE(through[i]) << i;
    // Full equality means the notice is printed once over all the calls; it appears again for the
    // next case because a new Rumble resets the pacing.
    EXPECT_EQ(err,
              "[rumble] the title's rumble tick (sub_828003D8) runs at 30 Hz of real time; "
              "effect durations are counts of 30 fps frames\n")
        << c.name;
  }
}

TEST(RumblePacing, AStallCarriesOnePeriodAndNoBurst) {
  Rumble r;
  CaptureStderr([&] {
    r.Tick(0);
    // Ten steps are five whole periods, so almost nothing is left over when the stall begins.
    for (int i = 0; i < 10; ++i) r.Tick(kAt60);
    // Two seconds hold 60 periods, but this call gives one tick and carries only one more. That
    // one lets the next call through after just 16.7 ms.
    EXPECT_TRUE(r.Tick(2'000'000'000)) << "after the stall";
    EXPECT_TRUE(r.Tick(kAt60)) << "one full period was carried";
    int next = 0;
    // Back to every second call, about five of ten. Had the whole stall been carried, all ten
    // would pass.
    for (int i = 0; i < 10; ++i) next += r.Tick(kAt60) ? 1 : 0;
    EXPECT_LE(next, 6);
    EXPECT_GE(next, 4);
  });
}

// Cases run in a fresh program, each under its own environment (TG_TEST_HOOK_CASE names it).
const std::map<std::string, std::function<void(Rumble&)>>& Cases() {
  static const std::map<std::string, std::function<void(Rumble&)>> cases = {
      {"hz-0",
       [](Rumble& r) {
         const std::string err = CaptureStderr([&] {
           // With pacing off even the first call passes, with no time elapsed.
           EXPECT_TRUE(r.Tick(0));
           for (int i = 0; i < 5; ++i) EXPECT_TRUE(r.Tick(kAt144));
         });
         EXPECT_EQ(err,
                   "[rumble] TG_RUMBLE_TICK_HZ=0: the title's rumble tick runs ONCE PER FRAME "
                   "(the control arm)\n");
       }},
      {"hz-60",
       [](Rumble& r) {
         const std::string err = CaptureStderr([&] {
           EXPECT_FALSE(r.Tick(0));
           for (int i = 0; i < 5; ++i) EXPECT_TRUE(r.Tick(kAt60));
           // The period is now one 60 fps frame, so a step of 6.9 ms is too short.
           EXPECT_FALSE(r.Tick(kAt144));
         });
         EXPECT_EQ(err,
                   "[rumble] TG_RUMBLE_TICK_HZ=60: the title's rumble tick runs at that rate of "
                   "real time\n"
                   "[rumble] the title's rumble tick (sub_828003D8) runs at 60 Hz of real time; "
                   "effect durations are counts of 30 fps frames\n");
       }},
      {"trace",
       [](Rumble& r) {
         constexpr uint32_t kPadA = 0x40001000, kPadB = 0x40002000;
         constexpr uint32_t kX = 0x82800010, kY = 0x82800020, kZ = 0x82800030;
         const std::string err = CaptureStderr([&] {
           // The first call prints its change line and the first summary, after which the counts
           // start again. The repeat prints nothing, as the level is unchanged, but it is counted:
           // with the 0.25 at the end it makes lvl=2 in the second summary.
           r.Set(kPadA, 1, 0.5, kX);
           r.Set(kPadA, 1, 0.5, kX);
           r.Set(kPadA, 1, 0.0, kX);
           // Motor 7 gets no change line and is counted under class m2.
           r.Set(kPadA, 7, 0.5, kX);
           // NaN is unequal to itself, so the second identical call is a change too and prints
           // again. NaN, 2.0 and -1.0 are counted as odd.
           r.Set(kPadA, 0, std::nan(""), kX);
           r.Set(kPadA, 0, std::nan(""), kX);
           r.Set(kPadB, 0, 2.0, kZ);
           r.Set(kPadB, 0, -1.0, kZ);
           for (int i = 0; i < 15; ++i) r.StopAll(kY);
           // Ten seconds on, a new second of change lines opens and the next summary falls due.
           g_nowNs += 10'000'000'000ull;
           r.Set(kPadA, 1, 0.25, kX);
         });
         std::string want =
             "[rumble-guest] t=0.000 pad@40001000 SetMotor(1, 0.500) from 82800010\n"
             "[rumble-guest] 0 s: setter callers (caller motor class=count)  82800010 m1 lvl=1  "
             "| change lines suppressed so far: 0\n"
             "[rumble-guest] t=0.000 pad@40001000 SetMotor(1, 0.000) from 82800010\n"
             "[rumble-guest] t=0.000 pad@40001000 SetMotor(0, nan) from 82800010\n"
             "[rumble-guest] t=0.000 pad@40001000 SetMotor(0, nan) from 82800010\n"
             "[rumble-guest] t=0.000 pad@40002000 SetMotor(0, 2.000) from 82800030\n"
             "[rumble-guest] t=0.000 pad@40002000 SetMotor(0, -1.000) from 82800030\n";
         // Six change lines so far: fourteen stop lines fill the second, the fifteenth waits.
         for (int i = 0; i < 14; ++i) want += "[rumble-guest] t=0.000 StopAll from 82800020\n";
         want +=
             "[rumble-guest] t=10.000 pad@40001000 SetMotor(1, 0.250) from 82800010\n"
             "[rumble-guest] 10 s: setter callers (caller motor class=count)  82800010 m0 odd=2  "
             "82800010 m1 zero=1  82800010 m1 lvl=2  82800010 m2 lvl=1  82800030 m0 odd=2  "
             "StopAll<-82800020=15  | change lines suppressed so far: 1\n";
         EXPECT_EQ(err, want);
         // The trace holds back lines, not calls: all nine reach the title, with the repeat and
         // motor 7 among them.
         EXPECT_EQ(r.s.g.U32(standin_hooks::kMotorCalls), 9u);
         EXPECT_EQ(r.s.g.U32(standin_hooks::kStopCalls), 15u);
       }},
  };
  return cases;
}

TEST(RumblePacingChild, Case) {
  const char* name = std::getenv("TG_TEST_HOOK_CASE");
  if (name == nullptr) GTEST_SKIP() << "run by RumblePacingEnvironment";
  Rumble r;
  Cases().at(name)(r);
}

TEST(RumblePacingEnvironment, EachCaseUnderItsOwnSwitches) {
  const HookEnvCases env = {
      {"hz-0", {{"TG_RUMBLE_TICK_HZ", "0"}}},
      {"hz-60", {{"TG_RUMBLE_TICK_HZ", "60"}}},
      {"trace", {{"TG_RUMBLE_TRACE", "1"}}},
  };
  // The names must match as well: a child given a name that Cases() lacks fails in at().
  ASSERT_EQ(env.size(), Cases().size());
  ExpectEachCaseInAChild("RumblePacingChild.Case", env, {"TG_RUMBLE_TICK_HZ", "TG_RUMBLE_TRACE"});
}
}  // namespace
