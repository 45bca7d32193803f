// System time, interrupt time, the performance-counter rate and calendar conversion.
#include <chrono>

#include "runtime/cpu/core/imports.h"
#include "runtime/kernel/rtl.h"

namespace {
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kTicksPerDay = 86'400 * kTicksPerSecond;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134'774;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}
}  // namespace

uint64_t KernelSystemTime() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return uint64_t(ns / 100) + kFileTimeUnixEpoch;
}

// Interrupt time counts from process start, not from its first reading: a first reading of 0
// would write a zero interrupt time into the time-stamp bundle the title checks.
const auto g_interruptOrigin = std::chrono::steady_clock::now();

uint64_t KernelInterruptTime() {
  if (tg_timebase::deterministic) {
    unsigned __int128 t =
        (unsigned __int128)__atomic_load_n(&tg_timebase::virtual_ticks, __ATOMIC_RELAXED) *
        uint64_t(kTicksPerSecond);
    return uint64_t(t / tg_timebase::kGuestHz);
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                 g_interruptOrigin)
                .count();
  return uint64_t(ns / 100);
}

// Times before 1601 use floor division, so every field stays in its usual range.
void RtlTimeToTimeFields_x(int64_t time, _XTIME_FIELDS* fields) {
  int64_t days = FloorDiv(time, kTicksPerDay);
  int64_t rest = time - days * kTicksPerDay;
  int64_t seconds = rest / kTicksPerSecond;
  int64_t y, m, d;
  CivilFromDays(days - kDays1601To1970, y, m, d);
  fields->Year = int16_t(y);
  fields->Month = int16_t(m);
  fields->Day = int16_t(d);
  fields->Hour = int16_t(seconds / 3600);
  fields->Minute = int16_t(seconds / 60 % 60);
  fields->Second = int16_t(seconds % 60);
  fields->Milliseconds = int16_t(rest % kTicksPerSecond / 10'000);
  fields->Weekday = int16_t(days + 1 - FloorDiv(days + 1, 7) * 7);
}

// Fields outside their usual range enter the arithmetic as they are: month 13 is January
// of the next year, day 0 the last day of the month before.
int64_t RtlTimeFieldsToTime_x(const _XTIME_FIELDS* fields) {
  int64_t month0 = int64_t(fields->Month) - 1;
  int64_t year = int64_t(fields->Year) + FloorDiv(month0, 12);
  int64_t month = month0 - FloorDiv(month0, 12) * 12 + 1;
  int64_t days = DaysFromCivil(year, month, 1) + kDays1601To1970 + int64_t(fields->Day) - 1;
  int64_t seconds =
      int64_t(fields->Hour) * 3600 + int64_t(fields->Minute) * 60 + int64_t(fields->Second);
  // Unsigned arithmetic: extreme years wrap instead of overflowing.
  uint64_t t = (uint64_t(days) * 86'400u + uint64_t(seconds)) * uint64_t(kTicksPerSecond) +
               uint64_t(int64_t(fields->Milliseconds) * 10'000);
  return int64_t(t);
}

TG_IMPORT(KeQuerySystemTime) {
  if (auto* out = GuestArgs{ctx, base}.Ptr<be<uint64_t>>(1)) *out = KernelSystemTime();
}

TG_IMPORT(KeQueryPerformanceFrequency) { GuestResult(ctx, uint32_t(tg_timebase::kGuestHz)); }

TG_IMPORT(RtlTimeToTimeFields) {
  GuestArgs a{ctx, base};
  auto* time = a.Ptr<be<uint64_t>>(1);
  auto* fields = a.Ptr<_XTIME_FIELDS>(2);
  if (time != nullptr && fields != nullptr) RtlTimeToTimeFields_x(int64_t(time->get()), fields);
}

TG_IMPORT(RtlTimeFieldsToTime) {
  GuestArgs a{ctx, base};
  auto* fields = a.Ptr<_XTIME_FIELDS>(1);
  auto* time = a.Ptr<be<uint64_t>>(2);
  if (fields == nullptr || time == nullptr) {
    GuestResult(ctx, 0);
    return;
  }
  *time = uint64_t(RtlTimeFieldsToTime_x(fields));
  GuestResult(ctx, 1);
}
