// Clock and caller helpers the kernel paths share.
#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/cpu/core/guest_code.h"

// Nanoseconds of the monotonic clock.
inline int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The calling guest code's link register and r13, or 0 outside guest code.
inline uint32_t CallerLr() { return g_ppcContext != nullptr ? uint32_t(g_ppcContext->lr) : 0; }
inline uint32_t CallerR13() { return g_ppcContext != nullptr ? g_ppcContext->r13.u32 : 0; }
