// Guest critical sections and spin locks: ownership by one compare-and-swap on the
// guest structure, contention backing off from pause to yield to a parking bucket, with one
// waiter of a section spinning while its other waiters sleep.
#pragma once

#include <cstdint>

#include "runtime/cpu/core/guest_code.h"

// The title's critical section (28 bytes). The owner and recursion words are kept in
// host byte order; everything else is big-endian.
struct _XRTL_CRITICAL_SECTION {
  uint8_t Type;
  uint8_t SpinCount;  // units of 256 iterations
  uint8_t Reserved[14];
  be<int32_t> LockCount;
  uint32_t RecursionCount;
  uint32_t OwningThread;
};
static_assert(sizeof(_XRTL_CRITICAL_SECTION) == 28);

// Back-off stages of a contended enter, by round number.
inline constexpr uint32_t kCsPauseRounds = 64;
inline constexpr uint32_t kCsParkRound = 320;
inline constexpr uint32_t kCsParkBuckets = 64;

inline uint32_t CsParkBucket(uint32_t section) { return (section >> 4) & (kCsParkBuckets - 1); }

void CsEnter(_XRTL_CRITICAL_SECTION* section);
bool CsTryEnter(_XRTL_CRITICAL_SECTION* section);
void CsLeave(_XRTL_CRITICAL_SECTION* section);

// The section whose one waiter is spinning in `section`'s bucket (0: none).
uint32_t CsSpinningSection(uint32_t section);
