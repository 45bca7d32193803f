#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/cpu/core/guest_code.h"

namespace {
TEST(Timebase, DeterministicClockStepsPerPresentedFrame) {
  setenv("TG_DETERMINISTIC_CLOCK", "", 1);  // present, even empty, switches it on
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tg_timebase::init());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[timebase] TG_DETERMINISTIC_CLOCK: the guest clock advances 831250 ticks"),
            std::string::npos);
  EXPECT_EQ(tg_timebase::guest_ticks(), 498'750'000u);
  for (int i = 0; i < 3; ++i) tg_timebase::AdvanceFrame();
  EXPECT_EQ(tg_timebase::guest_ticks(), 501'243'750u);
  unsetenv("TG_DETERMINISTIC_CLOCK");
  tg_timebase::deterministic = false;
}

TEST(Timebase, RealClockRunsAtTheGuestRate) {
  unsetenv("TG_DETERMINISTIC_CLOCK");
  tg_timebase::deterministic = false;
  ASSERT_TRUE(tg_timebase::init());
  // A time-stamp counter between 100 MHz and 10 GHz; anything else is a broken calibration.
  EXPECT_GT(tg_timebase::host_hz, 100'000'000u);
  EXPECT_LT(tg_timebase::host_hz, 10'000'000'000u);
  // Against the monotonic clock, which knows nothing of the calibration: over a measured
  // interval the guest clock advances 49,875,000 ticks a second, within 2 %.
  using Steady = std::chrono::steady_clock;
  const Steady::time_point a0 = Steady::now();
  const uint64_t t0 = tg_timebase::guest_ticks();
  const Steady::time_point a1 = Steady::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Steady::time_point b0 = Steady::now();
  const uint64_t t1 = tg_timebase::guest_ticks();
  const Steady::time_point b1 = Steady::now();
  const double shortest = std::chrono::duration<double>(b0 - a1).count();
  const double longest = std::chrono::duration<double>(b1 - a0).count();
  EXPECT_GE(double(t1 - t0), shortest * 49'875'000.0 * 0.98);
  EXPECT_LE(double(t1 - t0), longest * 49'875'000.0 * 1.02);
}

// Each guest rounding mode is checked by what it does to values, not by the table that
// maps it: nearest-even, toward zero, toward +infinity, toward -infinity.
TEST(FloatingPointModes, RoundingTablesRoundTrip) {
  const double values[4] = {2.5, -2.5, 2.7, -2.7};
  const int want[4][4] = {{2, -2, 3, -3}, {2, -2, 2, -2}, {3, -2, 3, -2}, {2, -3, 2, -3}};
  for (uint32_t rn = 0; rn < 4; ++rn) {
    PPCFPSCRRegister f{_mm_getcsr()};
    uint32_t saved = f.csr;
    f.storeFromGuest(rn);
    EXPECT_EQ(f.loadFromHost(), rn);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(_mm_cvtsd_si32(_mm_set_sd(values[i])), want[rn][i])
          << "mode " << rn << ", " << values[i];
    // Single precision rounds by the same mode. The float nearest 1/3 lies above it, so
    // rounding up gives it and rounding down or toward zero gives the float below.
    volatile float one = 1.0f, three = 3.0f;
    const float third = one / three;
    _mm_setcsr(saved);
    const float nearest = 1.0f / 3.0f;
    if (rn == 0 || rn == 2) EXPECT_EQ(third, nearest) << "mode " << rn;
    if (rn == 1 || rn == 3) EXPECT_LT(third, nearest) << "mode " << rn;
  }
}

TEST(FloatingPointModes, ScalarCodeLeavesFlushModeOff) {
  uint32_t saved = _mm_getcsr();
  PPCFPSCRRegister f{saved};
  f.enableFlushMode();  // as after vector code
  EXPECT_EQ(_mm_getcsr() & PPCFPSCRRegister::kDenormalMask, PPCFPSCRRegister::kDenormalMask);
  f.disableFlushMode();  // entering scalar code
  EXPECT_EQ(_mm_getcsr() & PPCFPSCRRegister::kDenormalMask, 0u);
  EXPECT_EQ(f.csr, _mm_getcsr());
  _mm_setcsr(saved);
}
}  // namespace
