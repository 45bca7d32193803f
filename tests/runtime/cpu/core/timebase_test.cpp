#include <cstdlib>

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
  uint64_t c0 = tg_timebase::host_rdtsc();
  uint64_t t0 = tg_timebase::guest_ticks();
  while (tg_timebase::host_rdtsc() - c0 < tg_timebase::host_hz / 50) {
  }
  uint64_t t1 = tg_timebase::guest_ticks();
  uint64_t c1 = tg_timebase::host_rdtsc();
  // Between the two reads lies at least 20 ms of counter (997,500 guest ticks) and no more
  // than the counter advanced in all.
  double atMost = double(c1 - c0) * 49'875'000.0 / double(tg_timebase::host_hz);
  EXPECT_GE(double(t1 - t0), 997'500.0 * 0.999);
  EXPECT_LE(double(t1 - t0), atMost * 1.001);
}

TEST(FloatingPointModes, RoundingTablesRoundTrip) {
  for (uint32_t rn = 0; rn < 4; ++rn) {
    PPCFPSCRRegister f{_mm_getcsr()};
    uint32_t saved = f.csr;
    f.storeFromGuest(rn);
    EXPECT_EQ(f.loadFromHost(), rn);
    EXPECT_EQ(_mm_getcsr() & PPCFPSCRRegister::kRoundMask, PPCFPSCRRegister::GuestToHost[rn]);
    _mm_setcsr(saved);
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
