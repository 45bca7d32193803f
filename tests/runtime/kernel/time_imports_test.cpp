/*
 * Converts between 64-bit times, counted in 100 ns ticks from 1601, and calendar fields, and
 * checks both directions against each other and against the C library. Some tests call the imports
 * through guest memory, others call the functions behind them directly on a host structure. The
 * last tests read the kernel clocks, and one of them switches the process-wide timebase to a
 * virtual clock and back.
 */
#include <chrono>
#include <ctime>

#include <gtest/gtest.h>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/rtl.h"
#include "tests/support/guest_call.h"

namespace {
struct Fields {
  int year, month, day, hour, minute, second, ms, weekday;
};

// The initialiser goes by position, so this order must match the members of Fields, with the
// weekday last.
Fields Read(const _XTIME_FIELDS& f) {
  return {f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second, f.Milliseconds, f.Weekday};
}

// Uses EXPECT throughout, so one bad conversion reports all its wrong fields together.
void ExpectFields(const Fields& got, const Fields& want, const char* what) {
  EXPECT_EQ(got.year, want.year) << what;
  EXPECT_EQ(got.month, want.month) << what;
  EXPECT_EQ(got.day, want.day) << what;
  EXPECT_EQ(got.hour, want.hour) << what;
  EXPECT_EQ(got.minute, want.minute) << what;
  EXPECT_EQ(got.second, want.second) << what;
  EXPECT_EQ(got.ms, want.ms) << what;
  EXPECT_EQ(got.weekday, want.weekday) << what;
}

// Both imports through guest memory: time -> fields -> time.
TEST(TimeImports, RoundTripsThroughTheImports) {
  // Weekdays count from Sunday as 0: time 0 is a Monday and gives 1, and the Unix epoch is a
  // Thursday and gives 4.
  struct Case {
    uint64_t time;
    Fields fields;
  } cases[] = {
      {0, {1601, 1, 1, 0, 0, 0, 0, 1}},
      {kFileTimeUnixEpoch, {1970, 1, 1, 0, 0, 0, 0, 4}},
      // 2000-02-29 23:59:59.999, a Tuesday.
      {kFileTimeUnixEpoch + (951868799ull * 1000 + 999) * 10000, {2000, 2, 29, 23, 59, 59, 999, 2}},
  };
  for (const Case& c : cases) {
    GuestCall g;
    uint32_t time = g.Alloc(8), fields = g.Alloc(16), back = g.Alloc(8);
    g.Put64(time, c.time);
    g.Arg(1, time);
    g.Arg(2, fields);
    g.ctx.r3.u64 = time;
    g.Call(__imp__RtlTimeToTimeFields);
    EXPECT_EQ(g.ctx.r3.u64, time) << "r3 is left as it was";
    ExpectFields(Read(*reinterpret_cast<_XTIME_FIELDS*>(g.base + fields)), c.fields, "to fields");

    g.Arg(1, fields);
    g.Arg(2, back);
    g.Call(__imp__RtlTimeFieldsToTime);
    // Here r3 is a success flag, unlike the first import, which leaves r3 alone.
    EXPECT_EQ(g.ctx.r3.u64, 1u);
    EXPECT_EQ(g.U64(back), c.time);
  }
}

TEST(TimeImports, FieldsToTimeNeedsBothPointers) {
  GuestCall g;
  g.Arg(1, g.Alloc(16));
  g.Arg(2, 0);
  g.Call(__imp__RtlTimeFieldsToTime);
  EXPECT_EQ(g.ctx.r3.u64, 0u);
}

// Every year from 1601 to 2400 around the end of February and the year's end, against
// the C library's own calendar.
TEST(TimeImports, LeapYearSweepAgreesWithTimegm) {
  const int days[][2] = {{2, 28}, {2, 29}, {3, 1}, {12, 31}};
  for (int year = 1601; year <= 2400; ++year) {
    for (const auto& md : days) {
      std::tm tm{};
      tm.tm_year = year - 1900;
      tm.tm_mon = md[0] - 1;
      tm.tm_mday = md[1];
      tm.tm_hour = 13;
      tm.tm_min = 7;
      tm.tm_sec = 42;
      time_t unix = timegm(&tm);  // normalises Feb 29 of a common year to Mar 1
      // 11644473600 is the number of seconds from 1601 to 1970, so years before 1970, where timegm
      // is negative, still give a positive sum. The added 1230000 ticks are the 123 ms expected
      // below.
      uint64_t filetime = uint64_t((int64_t(unix) + 11644473600ll) * 10'000'000 + 1230000);
      _XTIME_FIELDS f{};
      RtlTimeToTimeFields_x(int64_t(filetime), &f);
      ExpectFields(Read(f),
                   {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 13, 7, 42, 123, tm.tm_wday},
                   std::to_string(year).c_str());
      // ASSERT ends the sweep at the first time that fails to convert back, rather than reporting
      // up to 3200 of them.
      ASSERT_EQ(uint64_t(RtlTimeFieldsToTime_x(&f)), filetime) << year << "-" << md[0];
    }
  }
}

TEST(TimeImports, OutOfRangeFieldsEnterTheArithmetic) {
  _XTIME_FIELDS f{};
  f.Year = 1999;
  f.Month = 13;
  f.Day = 0;
  f.Hour = 25;
  _XTIME_FIELDS expect{};
  // Month 13, day 0 of 1999 is 1999-12-31; hour 25 is 01:00 of 2000-01-01.
  expect.Year = 2000;
  expect.Month = 1;
  expect.Day = 1;
  expect.Hour = 1;
  EXPECT_EQ(RtlTimeFieldsToTime_x(&f), RtlTimeFieldsToTime_x(&expect));
}

TEST(TimeImports, SystemTimeIsTheWallClockAsFiletime) {
  GuestCall g;
  uint32_t out = g.Alloc(8);
  g.Arg(1, out);
  g.Call(__imp__KeQuerySystemTime);
  EXPECT_EQ(g.ctx.r3.u64, out) << "r3 is left as it was";
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t expected =
      std::chrono::duration_cast<std::chrono::microseconds>(now).count() * 10 + kFileTimeUnixEpoch;
  // A double near 1.3e17 is exact to about 16 ticks, far finer than the 5e7 allowed.
  EXPECT_NEAR(double(g.U64(out)), double(expected), 5e7);  // within 5 s

  g.Arg(1, 0);
  g.Call(__imp__KeQuerySystemTime);  // no pointer: nothing written, no fault
}

TEST(TimeImports, PerformanceFrequencyIsTheGuestTimebase) {
  GuestCall g;
  // All bits are set beforehand, so the 64-bit comparison also proves that the upper half of r3 is
  // replaced.
  g.ctx.r3.u64 = 0xFFFFFFFFFFFFFFFFull;
  g.Call(__imp__KeQueryPerformanceFrequency);
  EXPECT_EQ(g.ctx.r3.u64, 49'875'000u);
}

TEST(KernelClocks, InterruptTimeStartsNearZeroAndFollowsTheVirtualClock) {
  // Counted from process start: small, but never 0 (the title takes 0 for "no time yet").
  uint64_t first = KernelInterruptTime();
  EXPECT_GT(first, 0u);
  // The bound is ten seconds in 100 ns ticks, so this test has to start within ten seconds of the
  // process.
  EXPECT_LT(first, 100'000'000u);
  EXPECT_GE(KernelInterruptTime(), first);
  tg_timebase::deterministic = true;
  tg_timebase::virtual_ticks = tg_timebase::kDeterministicStart;
  EXPECT_EQ(KernelInterruptTime(), 100'000'000u);  // ten guest seconds
  tg_timebase::virtual_ticks += tg_timebase::kTicksPerFrame;
  // One frame is a sixtieth of a second: 10,000,000 / 60 = 166,666.67 ticks, cut to 166,666.
  EXPECT_EQ(KernelInterruptTime(), 100'166'666u);
  // The flag is shared by the whole process, and tests that run later would otherwise read the
  // virtual clock.
  tg_timebase::deterministic = false;
}

TEST(KernelClocks, SystemTimeAtTheUnixEpochConstant) {
  uint64_t t = KernelSystemTime();
  EXPECT_GT(t, kFileTimeUnixEpoch);
  _XTIME_FIELDS f{};
  RtlTimeToTimeFields_x(int64_t(t), &f);
  EXPECT_GE(int(f.Year), 2024);
}
}  // namespace
