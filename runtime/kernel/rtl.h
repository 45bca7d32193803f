// Time, string and formatting services of the kernel: the host clocks behind the
// console's time stamps, calendar conversion, bounded guest strings and the printf
// engine over the guest's register-and-stack arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/cpu/core/guest_code.h"

// FILETIME of 1970-01-01 00:00:00 UTC: 100 ns units since 1601-01-01.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

// Host wall-clock time as a FILETIME.
uint64_t KernelSystemTime();
// 100 ns units of the host steady clock since the first call (virtual under the
// deterministic clock).
uint64_t KernelInterruptTime();

// The guest's calendar record, all fields big-endian.
struct _XTIME_FIELDS {
  be<int16_t> Year;
  be<int16_t> Month;
  be<int16_t> Day;
  be<int16_t> Hour;
  be<int16_t> Minute;
  be<int16_t> Second;
  be<int16_t> Milliseconds;
  be<int16_t> Weekday;
};
static_assert(sizeof(_XTIME_FIELDS) == 16);

void RtlTimeToTimeFields_x(int64_t time, _XTIME_FIELDS* fields);
int64_t RtlTimeFieldsToTime_x(const _XTIME_FIELDS* fields);
uint32_t RtlNtStatusToDosError_x(uint32_t status);

// GuestFormat, the printf engine, is declared with the guest code contract (guest_code.h).
